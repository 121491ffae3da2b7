// The "NLBL_UNLBL" generic netlink family: the accept flag, and the
// static labels of the interfaces and of the default entry, added,
// removed and listed. Contexts travel as the security modules' strings.
// Every static label lives in the initial network namespace.
#include <korvu/errno.h>
#include <korvu/genetlink.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/rculist.h>
#include <korvu/security.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/zaridave.h>
#include <korvu/zaridave_mgmt.h>
#include <korvu/zaridave_unlabeled.h>
#include <uapi/korvu/genetlink.h>
#include <uapi/korvu/if.h>
#include <uapi/korvu/zaridave.h>

namespace {

struct genl_family netlbl_unlabel_gnl_family;

const struct nla_policy netlbl_unlabel_genl_policy[NLBL_UNLABEL_A_MAX + 1] = {
	{},
	{.type = NLA_U8},
	{.type = NLA_BINARY, .validation_type = NLA_VALIDATE_RANGE, .len = 0, .min = 16, .max = 16},
	{.type = NLA_BINARY, .validation_type = NLA_VALIDATE_RANGE, .len = 0, .min = 16, .max = 16},
	{.type = NLA_BINARY, .validation_type = NLA_VALIDATE_RANGE, .len = 0, .min = 4, .max = 4},
	{.type = NLA_BINARY, .validation_type = NLA_VALIDATE_RANGE, .len = 0, .min = 4, .max = 4},
	{.type = NLA_NUL_STRING, .validation_type = 0, .len = IFNAMSIZ - 1},
	{.type = NLA_BINARY},
};

struct netlbl_unlhsh_walk_arg {
	struct netlink_callback *nl_cb;
	struct sk_buff *skb;
	u32 seq;
};

/* Exactly one complete address pair: its address, mask and length. */
int netlbl_unlabel_addrinfo_get(struct genl_info *info, void **addr, void **mask, u32 *len)
{
	struct nlattr **a = info->attrs;
	const bool v4 = a[NLBL_UNLABEL_A_IPV4ADDR] && a[NLBL_UNLABEL_A_IPV4MASK];
	const bool v6 = a[NLBL_UNLABEL_A_IPV6ADDR] && a[NLBL_UNLABEL_A_IPV6MASK];

	if (v4 == v6)
		return -EINVAL;
	const int at = v4 ? NLBL_UNLABEL_A_IPV4ADDR : NLBL_UNLABEL_A_IPV6ADDR;
	const int mt = v4 ? NLBL_UNLABEL_A_IPV4MASK : NLBL_UNLABEL_A_IPV6MASK;
	*len = (u32)nla_len(a[at]);
	if (*len != (v4 ? 4u : 16u) || (u32)nla_len(a[mt]) != *len)
		return -EINVAL;
	*addr = nla_data(a[at]);
	*mask = nla_data(a[mt]);
	return 0;
}

int netlbl_unlabel_accept(struct sk_buff *, struct genl_info *info)
{
	struct nlattr *f = info->attrs[NLBL_UNLABEL_A_ACPTFLG];

	if (!f)
		return -EINVAL;
	const u8 value = nla_get_u8(f);
	if (value != 0 && value != 1)
		return -EINVAL;
	struct netlbl_audit audit_info;
	netlbl_netlink_auditinfo(&audit_info);
	netlbl_unlabel_acceptflg_set(value, &audit_info);
	return 0;
}

int netlbl_unlabel_list(struct sk_buff *, struct genl_info *info)
{
	struct sk_buff *ans = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);

	if (!ans)
		return -EINVAL;
	void *hdr = genlmsg_put(ans, info->snd_portid, info->snd_seq, &netlbl_unlabel_gnl_family, 0,
				NLBL_UNLABEL_C_LIST);
	if (!hdr) {
		kfree_skb(ans);
		return -ENOMEM;
	}
	int ret = nla_put_u8(ans, NLBL_UNLABEL_A_ACPTFLG, READ_ONCE(zaridave_unlabel_acceptflg));
	if (ret) {
		kfree_skb(ans);
		return ret;
	}
	genlmsg_end(ans, hdr);
	ret = genlmsg_reply(ans, info);
	return ret < 0 ? ret : 0;
}

/* The static add and remove commands; dev says whether the interface
 * attribute is required (it names the entry) or absent (the default). */
int netlbl_unlabel_static_change(struct genl_info *info, bool dev, bool add)
{
	struct nlattr **a = info->attrs;
	void *addr, *mask;
	u32 len;

	if ((add && !a[NLBL_UNLABEL_A_SECCTX]) || (dev && !a[NLBL_UNLABEL_A_IFACE]) ||
	    netlbl_unlabel_addrinfo_get(info, &addr, &mask, &len))
		return -EINVAL;
	const char *dev_name = dev ? (const char *)nla_data(a[NLBL_UNLABEL_A_IFACE]) : nullptr;

	struct netlbl_audit audit_info;
	netlbl_netlink_auditinfo(&audit_info);
	if (!add)
		return netlbl_unlhsh_remove(&init_net, dev_name, addr, mask, len, &audit_info);
	u32 secid;
	int ret = security_secctx_to_secid((const char *)nla_data(a[NLBL_UNLABEL_A_SECCTX]),
					   (u32)nla_len(a[NLBL_UNLABEL_A_SECCTX]), &secid);
	if (ret)
		return ret;
	return netlbl_unlhsh_add(&init_net, dev_name, addr, mask, len, secid, &audit_info);
}

int netlbl_unlabel_staticadd(struct sk_buff *, struct genl_info *info)
{
	return netlbl_unlabel_static_change(info, true, true);
}

int netlbl_unlabel_staticadddef(struct sk_buff *, struct genl_info *info)
{
	return netlbl_unlabel_static_change(info, false, true);
}

int netlbl_unlabel_staticremove(struct sk_buff *, struct genl_info *info)
{
	return netlbl_unlabel_static_change(info, true, false);
}

int netlbl_unlabel_staticremovedef(struct sk_buff *, struct genl_info *info)
{
	return netlbl_unlabel_static_change(info, false, false);
}

int netlbl_unlabel_staticlist_gen(u32 cmd, const struct netlbl_unlhsh_iface *iface,
				  const struct netlbl_unlhsh_addr4 *addr4, const struct netlbl_unlhsh_addr6 *addr6,
				  struct netlbl_unlhsh_walk_arg *cb_arg)
{
	int ret = -ENOMEM;
	void *hdr = genlmsg_put(cb_arg->skb, NETLINK_CB(cb_arg->nl_cb->skb).portid, cb_arg->seq,
				&netlbl_unlabel_gnl_family, NLM_F_MULTI, (u8)cmd);
	if (!hdr)
		return -ENOMEM;

	if (iface->ifindex > 0) {
		struct net_device *dev = dev_get_by_index_rcu(&init_net, iface->ifindex);
		if (!dev) {
			ret = -ENODEV;
			goto cancel;
		}
		ret = nla_put_string(cb_arg->skb, NLBL_UNLABEL_A_IFACE, dev->name);
		if (ret)
			goto cancel;
	}
	u32 secid;
	if (addr4) {
		ret = nla_put(cb_arg->skb, NLBL_UNLABEL_A_IPV4ADDR, 4, &addr4->list.addr);
		if (ret == 0)
			ret = nla_put(cb_arg->skb, NLBL_UNLABEL_A_IPV4MASK, 4, &addr4->list.mask);
		secid = addr4->secid;
	} else {
		ret = nla_put(cb_arg->skb, NLBL_UNLABEL_A_IPV6ADDR, 16, &addr6->list.addr);
		if (ret == 0)
			ret = nla_put(cb_arg->skb, NLBL_UNLABEL_A_IPV6MASK, 16, &addr6->list.mask);
		secid = addr6->secid;
	}
	if (ret)
		goto cancel;
	{
		char *ctx;
		u32 ctx_len;
		ret = security_secid_to_secctx(secid, &ctx, &ctx_len);
		if (ret)
			goto cancel;
		ret = nla_put(cb_arg->skb, NLBL_UNLABEL_A_SECCTX, (int)ctx_len, ctx);
		security_release_secctx(ctx, ctx_len);
		if (ret)
			goto cancel;
	}
	cb_arg->seq++;
	genlmsg_end(cb_arg->skb, hdr);
	return 0;
cancel:
	genlmsg_cancel(cb_arg->skb, hdr);
	return ret;
}

/* Sends an interface's labels from the saved positions; on failure the
 * positions name the label that failed (IPv6 failures count all the
 * IPv4 labels as sent). */
int netlbl_unlabel_iface_send(u32 cmd, const struct netlbl_unlhsh_iface *iface, long *skip4, long *skip6,
			      struct netlbl_unlhsh_walk_arg *arg)
{
	long n4 = 0, n6 = 0;
	const struct netlbl_unlhsh_addr4 *a4;
	list_for_each_entry_rcu(a4, &iface->addr4_list, list.list) {
		if (!a4->list.valid)
			continue;
		if (n4 >= *skip4 && netlbl_unlabel_staticlist_gen(cmd, iface, a4, nullptr, arg)) {
			*skip4 = n4;
			*skip6 = 0;
			return -1;
		}
		n4++;
	}
	const struct netlbl_unlhsh_addr6 *a6;
	list_for_each_entry_rcu(a6, &iface->addr6_list, list.list) {
		if (!a6->list.valid)
			continue;
		if (n6 >= *skip6 && netlbl_unlabel_staticlist_gen(cmd, iface, nullptr, a6, arg)) {
			*skip4 = n4;
			*skip6 = n6;
			return -1;
		}
		n6++;
	}
	*skip4 = n4;
	*skip6 = n6;
	return 0;
}

int netlbl_unlabel_staticlist(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct netlbl_unlhsh_walk_arg arg = {cb, skb, cb->nlh->nlmsg_seq};
	u32 bkt = (u32)cb->args[0];
	long skip_if = cb->args[1], skip4 = cb->args[2], skip6 = cb->args[3];

	rcu_read_lock();
	struct netlbl_unlhsh_tbl *tbl = netlbl_unlhsh_table();
	for (; bkt < tbl->size; bkt++) {
		long idx = 0;
		const struct netlbl_unlhsh_iface *iface;
		list_for_each_entry_rcu(iface, &tbl->tbl[bkt], list) {
			if (!iface->valid)
				continue;
			if (idx < skip_if) {
				idx++;
				continue;
			}
			long s4 = idx == skip_if ? skip4 : 0, s6 = idx == skip_if ? skip6 : 0;
			if (netlbl_unlabel_iface_send(NLBL_UNLABEL_C_STATICLIST, iface, &s4, &s6, &arg)) {
				cb->args[0] = bkt;
				cb->args[1] = idx;
				cb->args[2] = s4;
				cb->args[3] = s6;
				rcu_read_unlock();
				return (int)skb->len;
			}
			idx++;
		}
		skip_if = 0;
		skip4 = 0;
		skip6 = 0;
	}
	cb->args[0] = tbl->size;
	cb->args[1] = cb->args[2] = cb->args[3] = 0;
	rcu_read_unlock();
	return (int)skb->len;
}

int netlbl_unlabel_staticlistdef(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct netlbl_unlhsh_walk_arg arg = {cb, skb, cb->nlh->nlmsg_seq};

	rcu_read_lock();
	const struct netlbl_unlhsh_iface *iface = netlbl_unlhsh_default();
	if (!iface || !iface->valid) {
		cb->args[0] = cb->args[1] = 0;
	} else {
		long s4 = cb->args[0], s6 = cb->args[1];
		netlbl_unlabel_iface_send(NLBL_UNLABEL_C_STATICLISTDEF, iface, &s4, &s6, &arg);
		cb->args[0] = s4;
		cb->args[1] = s6;
	}
	rcu_read_unlock();
	return (int)skb->len;
}

constexpr u8 LENIENT = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP;

const struct genl_small_ops netlbl_unlabel_genl_ops[] = {
	{netlbl_unlabel_accept, nullptr, NLBL_UNLABEL_C_ACCEPT, 0, GENL_ADMIN_PERM, LENIENT},
	{netlbl_unlabel_list, nullptr, NLBL_UNLABEL_C_LIST, 0, 0, LENIENT},
	{netlbl_unlabel_staticadd, nullptr, NLBL_UNLABEL_C_STATICADD, 0, GENL_ADMIN_PERM, LENIENT},
	{netlbl_unlabel_staticremove, nullptr, NLBL_UNLABEL_C_STATICREMOVE, 0, GENL_ADMIN_PERM, LENIENT},
	{nullptr, netlbl_unlabel_staticlist, NLBL_UNLABEL_C_STATICLIST, 0, 0, LENIENT},
	{netlbl_unlabel_staticadddef, nullptr, NLBL_UNLABEL_C_STATICADDDEF, 0, GENL_ADMIN_PERM, LENIENT},
	{netlbl_unlabel_staticremovedef, nullptr, NLBL_UNLABEL_C_STATICREMOVEDEF, 0, GENL_ADMIN_PERM, LENIENT},
	{nullptr, netlbl_unlabel_staticlistdef, NLBL_UNLABEL_C_STATICLISTDEF, 0, 0, LENIENT},
};

} // namespace

/* One family record set up for registration: no header, not usable from
 * other namespaces, one request at a time, lenient below command 9. */
void netlbl_genl_family_setup(struct genl_family *f, const char *name, unsigned int maxattr,
			      const struct nla_policy *policy, const struct genl_small_ops *ops, unsigned char n_ops)
{
	strscpy(f->name, name, GENL_NAMSIZ);
	f->hdrsize = 0;
	f->version = NETLBL_PROTO_VERSION;
	f->maxattr = maxattr;
	f->policy = policy;
	f->netnsok = 0;
	f->parallel_ops = 0;
	f->small_ops = ops;
	f->n_small_ops = n_ops;
	f->n_mcgrps = 0;
}

extern "C" int netlbl_unlabel_genl_init(void)
{
	struct genl_family *f = &netlbl_unlabel_gnl_family;

	netlbl_genl_family_setup(f, NETLBL_NLTYPE_UNLABELED_NAME, NLBL_UNLABEL_A_MAX, netlbl_unlabel_genl_policy,
				 netlbl_unlabel_genl_ops, ARRAY_SIZE(netlbl_unlabel_genl_ops));
	f->resv_start_op = NLBL_UNLABEL_C_STATICLISTDEF + 1;
	return genl_register_family(f);
}
