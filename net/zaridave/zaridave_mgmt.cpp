// The "NLBL_MGMT" generic netlink family: domain mappings and the default
// mapping added, removed and listed, the supported protocols and the
// protocol version; and the registration of all four families.
#include <korvu/calipso.h>
#include <korvu/cipso_ipv4.h>
#include <korvu/errno.h>
#include <korvu/genetlink.h>
#include <korvu/netlink.h>
#include <korvu/rculist.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/zaridave.h>
#include <korvu/zaridave_domainhash.h>
#include <korvu/zaridave_mgmt.h>
#include <uapi/korvu/genetlink.h>
#include <uapi/korvu/socket.h>
#include <uapi/korvu/zaridave.h>

namespace {

struct genl_family netlbl_mgmt_gnl_family;

const struct nla_policy netlbl_mgmt_genl_policy[NLBL_MGMT_A_MAX + 1] = {
	{},
	{.type = NLA_NUL_STRING},
	{.type = NLA_U32},
	{.type = NLA_U32},
	{.type = NLA_U32},
	{}, {}, {}, {}, {}, {},
	{.type = NLA_U16},
	{.type = NLA_U32},
};

struct netlbl_domhsh_walk_arg {
	struct netlink_callback *nl_cb;
	struct sk_buff *skb;
	u32 seq;
};

int netlbl_mgmt_add_common(struct genl_info *info, struct netlbl_audit *audit_info)
{
	struct nlattr **a = info->attrs;
	struct netlbl_domaddr_map *addrmap = nullptr;
	struct netlbl_domaddr4_map *map4 = nullptr;
	struct netlbl_domaddr6_map *map6 = nullptr;
	struct cipso_v4_doi *cipsov4 = nullptr;
	struct calipso_doi *calipso = nullptr;
	int ret = -ENOMEM;

	auto *entry = (struct netlbl_dom_map *)kzalloc(sizeof(struct netlbl_dom_map), GFP_KERNEL);
	if (!entry)
		return -ENOMEM;
	entry->def.type = nla_get_u32(a[NLBL_MGMT_A_PROTOCOL]);
	if (a[NLBL_MGMT_A_DOMAIN]) {
		const int len = nla_len(a[NLBL_MGMT_A_DOMAIN]);
		entry->domain = (char *)kmalloc(len > 0 ? len : 1, GFP_KERNEL);
		if (!entry->domain)
			goto out;
		nla_strscpy(entry->domain, a[NLBL_MGMT_A_DOMAIN], len > 0 ? len : 1);
	}

	ret = -EINVAL;
	switch (entry->def.type) {
	case NLBL_PROTO_UNLABELED:
		entry->family = a[NLBL_MGMT_A_FAMILY] ? nla_get_u16(a[NLBL_MGMT_A_FAMILY]) : 0;
		break;
	case NLBL_PROTO_CIPSOV4:
		if (!a[NLBL_MGMT_A_CV4DOI])
			goto out;
		cipsov4 = cipso_v4_doi_getdef(nla_get_u32(a[NLBL_MGMT_A_CV4DOI]));
		if (!cipsov4)
			goto out;
		entry->family = AF_INET;
		entry->def.cipso = cipsov4;
		break;
	case NLBL_PROTO_CALIPSO:
		if (!a[NLBL_MGMT_A_CLPDOI])
			goto out;
		calipso = calipso_doi_getdef(nla_get_u32(a[NLBL_MGMT_A_CLPDOI]));
		if (!calipso)
			goto out;
		entry->family = AF_INET6;
		entry->def.calipso = calipso;
		break;
	default:
		goto out;
	}
	if ((entry->family == AF_INET && a[NLBL_MGMT_A_IPV6ADDR]) ||
	    (entry->family == AF_INET6 && a[NLBL_MGMT_A_IPV4ADDR]))
		goto out;

	if (a[NLBL_MGMT_A_IPV4ADDR] || a[NLBL_MGMT_A_IPV6ADDR]) {
		ret = -ENOMEM;
		addrmap = (struct netlbl_domaddr_map *)kzalloc(sizeof(*addrmap), GFP_KERNEL);
		if (!addrmap)
			goto out;
		INIT_LIST_HEAD(&addrmap->list4);
		INIT_LIST_HEAD(&addrmap->list6);
	}
	if (a[NLBL_MGMT_A_IPV4ADDR]) {
		ret = -EINVAL;
		if (nla_len(a[NLBL_MGMT_A_IPV4ADDR]) != 4 || nla_len(a[NLBL_MGMT_A_IPV4MASK]) != 4)
			goto out;
		ret = -ENOMEM;
		map4 = (struct netlbl_domaddr4_map *)kzalloc(sizeof(*map4), GFP_KERNEL);
		if (!map4)
			goto out;
		__be32 addr, mask;
		memcpy(&addr, nla_data(a[NLBL_MGMT_A_IPV4ADDR]), 4);
		memcpy(&mask, nla_data(a[NLBL_MGMT_A_IPV4MASK]), 4);
		map4->list.addr = addr & mask;
		map4->list.mask = mask;
		map4->list.valid = 1;
		map4->def.type = entry->def.type;
		if (cipsov4)
			map4->def.cipso = cipsov4;
		ret = netlbl_af4list_add(&map4->list, &addrmap->list4);
		if (ret)
			goto out;
		entry->family = AF_INET;
		entry->def.type = NLBL_PROTO_ADDRSELECT;
		entry->def.addrsel = addrmap;
	} else if (a[NLBL_MGMT_A_IPV6ADDR]) {
		ret = -EINVAL;
		if (nla_len(a[NLBL_MGMT_A_IPV6ADDR]) != 16 || nla_len(a[NLBL_MGMT_A_IPV6MASK]) != 16)
			goto out;
		ret = -ENOMEM;
		map6 = (struct netlbl_domaddr6_map *)kzalloc(sizeof(*map6), GFP_KERNEL);
		if (!map6)
			goto out;
		struct in6_addr addr, mask;
		memcpy(&addr, nla_data(a[NLBL_MGMT_A_IPV6ADDR]), 16);
		memcpy(&mask, nla_data(a[NLBL_MGMT_A_IPV6MASK]), 16);
		for (int i = 0; i < 4; i++)
			map6->list.addr.s6_addr32[i] = addr.s6_addr32[i] & mask.s6_addr32[i];
		map6->list.mask = mask;
		map6->list.valid = 1;
		map6->def.type = entry->def.type;
		if (calipso)
			map6->def.calipso = calipso;
		ret = netlbl_af6list_add(&map6->list, &addrmap->list6);
		if (ret)
			goto out;
		entry->family = AF_INET6;
		entry->def.type = NLBL_PROTO_ADDRSELECT;
		entry->def.addrsel = addrmap;
	}

	ret = netlbl_domhsh_add(entry, audit_info);
	if (ret == 0)
		return 0;
out:
	/* Nothing linked: the entry, its selector and the DOI references go.
	 * A network is in the selector exactly when the type says so. */
	if (entry->def.type == NLBL_PROTO_ADDRSELECT) {
		netlbl_domhsh_free_unlinked(entry);
	} else {
		kfree(map4);
		kfree(map6);
		kfree(addrmap);
		kfree(entry->domain);
		kfree(entry);
	}
	cipso_v4_doi_putdef(cipsov4);
	calipso_doi_putdef(calipso);
	return ret;
}

/* The checks ADD and ADDDEF share; named says whether a domain must be
 * given. */
int netlbl_mgmt_add_checked(struct genl_info *info, bool named)
{
	struct nlattr **a = info->attrs;

	if ((named && !a[NLBL_MGMT_A_DOMAIN]) || !a[NLBL_MGMT_A_PROTOCOL])
		return -EINVAL;
	if (a[NLBL_MGMT_A_IPV4ADDR]) {
		if (!a[NLBL_MGMT_A_IPV4MASK] || a[NLBL_MGMT_A_IPV6ADDR] || a[NLBL_MGMT_A_IPV6MASK])
			return -EINVAL;
	} else if (a[NLBL_MGMT_A_IPV4MASK] || !a[NLBL_MGMT_A_IPV6ADDR] != !a[NLBL_MGMT_A_IPV6MASK]) {
		return -EINVAL;
	}
	struct netlbl_audit audit_info;
	netlbl_netlink_auditinfo(&audit_info);
	return netlbl_mgmt_add_common(info, &audit_info);
}

int netlbl_mgmt_add(struct sk_buff *, struct genl_info *info) { return netlbl_mgmt_add_checked(info, true); }

int netlbl_mgmt_remove(struct sk_buff *, struct genl_info *info)
{
	if (!info->attrs[NLBL_MGMT_A_DOMAIN])
		return -EINVAL;
	struct netlbl_audit audit_info;
	netlbl_netlink_auditinfo(&audit_info);
	return netlbl_domhsh_remove((const char *)nla_data(info->attrs[NLBL_MGMT_A_DOMAIN]), 0, &audit_info);
}

int netlbl_mgmt_adddef(struct sk_buff *, struct genl_info *info) { return netlbl_mgmt_add_checked(info, false); }

int netlbl_mgmt_removedef(struct sk_buff *, struct genl_info *info)
{
	struct netlbl_audit audit_info;
	netlbl_netlink_auditinfo(&audit_info);
	return netlbl_domhsh_remove_default(0, &audit_info);
}

int netlbl_mgmt_listentry(struct sk_buff *skb, struct netlbl_dom_map *entry)
{
	int ret;

	if (entry->domain) {
		ret = nla_put_string(skb, NLBL_MGMT_A_DOMAIN, entry->domain);
		if (ret)
			return ret;
	}
	ret = nla_put_u16(skb, NLBL_MGMT_A_FAMILY, entry->family);
	if (ret)
		return ret;

	switch (entry->def.type) {
	case NLBL_PROTO_ADDRSELECT: {
		struct nlattr *list = nla_nest_start_noflag(skb, NLBL_MGMT_A_SELECTORLIST);
		if (!list)
			return -ENOMEM;
		struct netlbl_domaddr4_map *m4;
		list_for_each_entry_rcu(m4, &entry->def.addrsel->list4, list.list) {
			if (!m4->list.valid)
				continue;
			struct nlattr *sel = nla_nest_start_noflag(skb, NLBL_MGMT_A_ADDRSELECTOR);
			if (!sel)
				return -ENOMEM;
			ret = nla_put(skb, NLBL_MGMT_A_IPV4ADDR, 4, &m4->list.addr);
			if (!ret)
				ret = nla_put(skb, NLBL_MGMT_A_IPV4MASK, 4, &m4->list.mask);
			if (!ret)
				ret = nla_put_u32(skb, NLBL_MGMT_A_PROTOCOL, m4->def.type);
			if (!ret && m4->def.type == NLBL_PROTO_CIPSOV4)
				ret = nla_put_u32(skb, NLBL_MGMT_A_CV4DOI, m4->def.cipso->doi);
			if (ret)
				return ret;
			nla_nest_end(skb, sel);
		}
		struct netlbl_domaddr6_map *m6;
		list_for_each_entry_rcu(m6, &entry->def.addrsel->list6, list.list) {
			if (!m6->list.valid)
				continue;
			struct nlattr *sel = nla_nest_start_noflag(skb, NLBL_MGMT_A_ADDRSELECTOR);
			if (!sel)
				return -ENOMEM;
			ret = nla_put(skb, NLBL_MGMT_A_IPV6ADDR, 16, &m6->list.addr);
			if (!ret)
				ret = nla_put(skb, NLBL_MGMT_A_IPV6MASK, 16, &m6->list.mask);
			if (!ret)
				ret = nla_put_u32(skb, NLBL_MGMT_A_PROTOCOL, m6->def.type);
			if (!ret && m6->def.type == NLBL_PROTO_CALIPSO)
				ret = nla_put_u32(skb, NLBL_MGMT_A_CLPDOI, m6->def.calipso->doi);
			if (ret)
				return ret;
			nla_nest_end(skb, sel);
		}
		nla_nest_end(skb, list);
		return 0;
	}
	case NLBL_PROTO_UNLABELED:
		return nla_put_u32(skb, NLBL_MGMT_A_PROTOCOL, entry->def.type);
	case NLBL_PROTO_CIPSOV4:
		ret = nla_put_u32(skb, NLBL_MGMT_A_PROTOCOL, entry->def.type);
		return ret ? ret : nla_put_u32(skb, NLBL_MGMT_A_CV4DOI, entry->def.cipso->doi);
	case NLBL_PROTO_CALIPSO:
		ret = nla_put_u32(skb, NLBL_MGMT_A_PROTOCOL, entry->def.type);
		return ret ? ret : nla_put_u32(skb, NLBL_MGMT_A_CLPDOI, entry->def.calipso->doi);
	}
	return 0;
}

int netlbl_mgmt_listall_cb(struct netlbl_dom_map *entry, void *arg)
{
	auto *cb_arg = (struct netlbl_domhsh_walk_arg *)arg;
	void *hdr = genlmsg_put(cb_arg->skb, NETLINK_CB(cb_arg->nl_cb->skb).portid, cb_arg->seq,
				&netlbl_mgmt_gnl_family, NLM_F_MULTI, NLBL_MGMT_C_LISTALL);
	if (!hdr)
		return -ENOMEM;
	int ret = netlbl_mgmt_listentry(cb_arg->skb, entry);
	if (ret) {
		genlmsg_cancel(cb_arg->skb, hdr);
		return ret;
	}
	cb_arg->seq++;
	genlmsg_end(cb_arg->skb, hdr);
	return 0;
}

int netlbl_mgmt_listall(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct netlbl_domhsh_walk_arg arg = {cb, skb, cb->nlh->nlmsg_seq};
	u32 skip_bkt = (u32)cb->args[0], skip_chain = (u32)cb->args[1];

	netlbl_domhsh_walk(&skip_bkt, &skip_chain, netlbl_mgmt_listall_cb, &arg);
	cb->args[0] = skip_bkt;
	cb->args[1] = skip_chain;
	return (int)skb->len;
}

int netlbl_mgmt_listdef(struct sk_buff *, struct genl_info *info)
{
	const u16 family = info->attrs[NLBL_MGMT_A_FAMILY] ? nla_get_u16(info->attrs[NLBL_MGMT_A_FAMILY]) : AF_INET;
	struct sk_buff *ans = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!ans)
		return -ENOMEM;
	void *hdr = genlmsg_put(ans, info->snd_portid, info->snd_seq, &netlbl_mgmt_gnl_family, 0,
				NLBL_MGMT_C_LISTDEF);
	int ret = -ENOMEM;
	if (!hdr)
		goto fail;
	rcu_read_lock();
	{
		struct netlbl_dom_map *entry = netlbl_domhsh_getentry(nullptr, family);
		ret = entry ? netlbl_mgmt_listentry(ans, entry) : -ENOENT;
	}
	rcu_read_unlock();
	if (ret)
		goto fail;
	genlmsg_end(ans, hdr);
	ret = genlmsg_reply(ans, info);
	return ret < 0 ? ret : 0;
fail:
	kfree_skb(ans);
	return ret;
}

int netlbl_mgmt_protocols_cb(struct sk_buff *skb, struct netlink_callback *cb, u32 protocol)
{
	void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &netlbl_mgmt_gnl_family,
				NLM_F_MULTI, NLBL_MGMT_C_PROTOCOLS);
	if (!hdr)
		return -ENOMEM;
	int ret = nla_put_u32(skb, NLBL_MGMT_A_PROTOCOL, protocol);
	if (ret) {
		genlmsg_cancel(skb, hdr);
		return ret;
	}
	genlmsg_end(skb, hdr);
	return 0;
}

int netlbl_mgmt_protocols(struct sk_buff *skb, struct netlink_callback *cb)
{
	static constexpr u32 protocols[] = {NLBL_PROTO_UNLABELED, NLBL_PROTO_CIPSOV4, NLBL_PROTO_CALIPSO};

	for (long i = cb->args[0]; i < (long)ARRAY_SIZE(protocols); i++) {
		if (netlbl_mgmt_protocols_cb(skb, cb, protocols[i]))
			break;
		cb->args[0] = i + 1;
	}
	return (int)skb->len;
}

int netlbl_mgmt_version(struct sk_buff *, struct genl_info *info)
{
	struct sk_buff *ans = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!ans)
		return -ENOMEM;
	void *hdr = genlmsg_put(ans, info->snd_portid, info->snd_seq, &netlbl_mgmt_gnl_family, 0,
				NLBL_MGMT_C_VERSION);
	if (!hdr) {
		kfree_skb(ans);
		return -ENOMEM;
	}
	int ret = nla_put_u32(ans, NLBL_MGMT_A_VERSION, NETLBL_PROTO_VERSION);
	if (ret) {
		kfree_skb(ans);
		return ret;
	}
	genlmsg_end(ans, hdr);
	ret = genlmsg_reply(ans, info);
	return ret < 0 ? ret : 0;
}

constexpr u8 LENIENT = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP;

const struct genl_small_ops netlbl_mgmt_genl_ops[] = {
	{netlbl_mgmt_add, nullptr, NLBL_MGMT_C_ADD, 0, GENL_ADMIN_PERM, LENIENT},
	{netlbl_mgmt_remove, nullptr, NLBL_MGMT_C_REMOVE, 0, GENL_ADMIN_PERM, LENIENT},
	{nullptr, netlbl_mgmt_listall, NLBL_MGMT_C_LISTALL, 0, 0, LENIENT},
	{netlbl_mgmt_adddef, nullptr, NLBL_MGMT_C_ADDDEF, 0, GENL_ADMIN_PERM, LENIENT},
	{netlbl_mgmt_removedef, nullptr, NLBL_MGMT_C_REMOVEDEF, 0, GENL_ADMIN_PERM, LENIENT},
	{netlbl_mgmt_listdef, nullptr, NLBL_MGMT_C_LISTDEF, 0, 0, LENIENT},
	{nullptr, netlbl_mgmt_protocols, NLBL_MGMT_C_PROTOCOLS, 0, 0, LENIENT},
	{netlbl_mgmt_version, nullptr, NLBL_MGMT_C_VERSION, 0, 0, LENIENT},
};

} // namespace

extern "C" {

int netlbl_mgmt_genl_init(void)
{
	struct genl_family *f = &netlbl_mgmt_gnl_family;

	netlbl_genl_family_setup(f, NETLBL_NLTYPE_MGMT_NAME, NLBL_MGMT_A_MAX, netlbl_mgmt_genl_policy,
				 netlbl_mgmt_genl_ops, ARRAY_SIZE(netlbl_mgmt_genl_ops));
	f->resv_start_op = NLBL_MGMT_C_VERSION + 1;
	return genl_register_family(f);
}

int netlbl_netlink_init(void)
{
	int ret = netlbl_mgmt_genl_init();
	if (ret == 0)
		ret = netlbl_cipsov4_genl_init();
	if (ret == 0)
		ret = netlbl_calipso_genl_init();
	if (ret == 0)
		ret = netlbl_unlabel_genl_init();
	return ret;
}

} // extern "C"
