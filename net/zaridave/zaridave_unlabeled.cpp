// Labelled networking's unlabelled traffic: static labels by arrival
// interface and source network, the accept flag, and the default
// configuration written at start-up. Readers (the packet path, the
// listing dumps) use RCU; writers hold netlbl_unlhsh_lock and free what
// they unlink after a grace period. Every entry belongs to the initial
// network namespace.
#include <korvu/audit.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/ip.h>
#include <korvu/ipv6.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/notifier.h>
#include <korvu/rculist.h>
#include <korvu/security.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/zaridave.h>
#include <korvu/zaridave_domainhash.h>
#include <korvu/zaridave_unlabeled.h>
#include <uapi/korvu/socket.h>

u8 zaridave_unlabel_acceptflg;

namespace {

constexpr int AUDIT_MAC_UNLBL_ALLOW = 1406;
constexpr int AUDIT_MAC_UNLBL_STCADD = 1416;
constexpr int AUDIT_MAC_UNLBL_STCDEL = 1417;

/* Protects the interface buckets, the default entry, every interface's
 * lists and valid flags. */
DEFINE_SPINLOCK(netlbl_unlhsh_lock);
struct netlbl_unlhsh_tbl *netlbl_unlhsh;
struct netlbl_unlhsh_iface *netlbl_unlhsh_def;

u32 netlbl_unlhsh_hash(int ifindex) { return (u32)ifindex & (rcu_dereference(netlbl_unlhsh)->size - 1); }

struct netlbl_unlhsh_iface *netlbl_unlhsh_search_iface(int ifindex)
{
	if (!rcu_dereference(netlbl_unlhsh))
		return nullptr;
	struct list_head *bkt = &rcu_dereference(netlbl_unlhsh)->tbl[netlbl_unlhsh_hash(ifindex)];
	struct netlbl_unlhsh_iface *iter;

	list_for_each_entry_rcu(iter, bkt, list)
		if (iter->valid && iter->ifindex == ifindex)
			return iter;
	return nullptr;
}

void netlbl_unlhsh_free_iface(struct rcu_head *rcu)
{
	auto *iface = container_of(rcu, struct netlbl_unlhsh_iface, rcu);
	struct netlbl_unlhsh_addr4 *a4, *t4;
	struct netlbl_unlhsh_addr6 *a6, *t6;

	list_for_each_entry_safe(a4, t4, &iface->addr4_list, list.list) {
		list_del(&a4->list.list);
		kfree(a4);
	}
	list_for_each_entry_safe(a6, t6, &iface->addr6_list, list.list) {
		list_del(&a6->list.list);
		kfree(a6);
	}
	kfree(iface);
}

/* The interface entry for an index, made when missing; NULL when it
 * cannot be made. Caller holds the RCU read lock. */
struct netlbl_unlhsh_iface *netlbl_unlhsh_add_iface(int ifindex)
{
	auto *iface = (struct netlbl_unlhsh_iface *)kzalloc(sizeof(struct netlbl_unlhsh_iface), GFP_ATOMIC);
	if (!iface)
		return nullptr;
	iface->ifindex = ifindex;
	INIT_LIST_HEAD(&iface->addr4_list);
	INIT_LIST_HEAD(&iface->addr6_list);
	INIT_LIST_HEAD(&iface->list);
	iface->valid = 1;

	Guard<spinlock_t, Plain> guard(&netlbl_unlhsh_lock);
	if (ifindex > 0) {
		if (netlbl_unlhsh_search_iface(ifindex))
			goto refused;
		list_add_tail_rcu(&iface->list, &netlbl_unlhsh->tbl[netlbl_unlhsh_hash(ifindex)]);
	} else {
		if (netlbl_unlhsh_def)
			goto refused;
		rcu_assign_pointer(netlbl_unlhsh_def, iface);
	}
	return iface;
refused:
	kfree(iface);
	return nullptr;
}

void netlbl_unlhsh_audit_secid(struct audit_buffer *ab, u32 secid)
{
	char *ctx;
	u32 len;

	if (security_secid_to_secctx(secid, &ctx, &len) == 0) {
		audit_log_format(ab, " sec_obj=%.*s", (int)len, ctx);
		security_release_secctx(ctx, len);
	}
}

/* Takes the interface entry out once it holds no label. */
void netlbl_unlhsh_condremove_iface(struct netlbl_unlhsh_iface *iface)
{
	Guard<spinlock_t, Plain> guard(&netlbl_unlhsh_lock);
	struct netlbl_unlhsh_addr4 *a4;
	list_for_each_entry(a4, &iface->addr4_list, list.list)
		if (a4->list.valid)
			return;
	struct netlbl_unlhsh_addr6 *a6;
	list_for_each_entry(a6, &iface->addr6_list, list.list)
		if (a6->list.valid)
			return;
	if (!iface->valid)
		return;
	iface->valid = 0;
	if (iface->ifindex > 0)
		list_del_rcu(&iface->list);
	else
		RCU_INIT_POINTER(netlbl_unlhsh_def, nullptr);
	call_rcu(&iface->rcu, netlbl_unlhsh_free_iface);
}

/* The entry a request names: a device of the namespace or the default.
 * -ENODEV for an unknown name. Caller holds the RCU read lock. */
int netlbl_unlhsh_lookup_iface(struct net *net, const char *dev_name, int *ifindex)
{
	if (!dev_name) {
		*ifindex = 0;
		return 0;
	}
	struct net_device *dev = dev_get_by_name_rcu(net, dev_name);
	if (!dev)
		return -ENODEV;
	*ifindex = dev->ifindex;
	return 0;
}

struct netlbl_unlhsh_iface *netlbl_unlhsh_entry(int ifindex)
{
	return ifindex > 0 ? netlbl_unlhsh_search_iface(ifindex) : rcu_dereference(netlbl_unlhsh_def);
}

int netlbl_unlhsh_netdev_handler(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = static_cast<struct netdev_notifier_info *>(ptr)->dev;

	if (event != NETDEV_DOWN || !net_eq(dev_net(dev), &init_net))
		return NOTIFY_DONE;
	Guard<spinlock_t, Plain> guard(&netlbl_unlhsh_lock);
	struct netlbl_unlhsh_iface *iface = netlbl_unlhsh_search_iface(dev->ifindex);
	if (iface && iface->valid) {
		iface->valid = 0;
		list_del_rcu(&iface->list);
		call_rcu(&iface->rcu, netlbl_unlhsh_free_iface);
	}
	return NOTIFY_DONE;
}

struct notifier_block netlbl_unlhsh_netdev_notifier = {
	.notifier_call = netlbl_unlhsh_netdev_handler,
};

} // namespace

struct netlbl_unlhsh_tbl *netlbl_unlhsh_table(void) { return rcu_dereference(netlbl_unlhsh); }

struct netlbl_unlhsh_iface *netlbl_unlhsh_default(void) { return rcu_dereference(netlbl_unlhsh_def); }

extern "C" {

int netlbl_unlabel_init(u32 size)
{
	if (size == 0)
		return -EINVAL;
	auto *hsh = (struct netlbl_unlhsh_tbl *)kmalloc(sizeof(struct netlbl_unlhsh_tbl), GFP_KERNEL);
	if (!hsh)
		return -ENOMEM;
	hsh->size = 1U << size;
	hsh->tbl = (struct list_head *)kcalloc(hsh->size, sizeof(struct list_head), GFP_KERNEL);
	if (!hsh->tbl) {
		kfree(hsh);
		return -ENOMEM;
	}
	for (u32 i = 0; i < hsh->size; i++)
		INIT_LIST_HEAD(&hsh->tbl[i]);
	{
		Guard<spinlock_t, Plain> guard(&netlbl_unlhsh_lock);
		rcu_assign_pointer(netlbl_unlhsh, hsh);
	}
	register_netdevice_notifier(&netlbl_unlhsh_netdev_notifier);
	return 0;
}

void netlbl_unlabel_acceptflg_set(u8 value, struct netlbl_audit *audit_info)
{
	const u8 old = zaridave_unlabel_acceptflg;

	WRITE_ONCE(zaridave_unlabel_acceptflg, value);
	struct audit_buffer *ab = netlbl_audit_start_common(AUDIT_MAC_UNLBL_ALLOW, audit_info);
	if (ab) {
		audit_log_format(ab, " unlbl_accept=%u old=%u", value, old);
		audit_log_end(ab);
	}
}

int netlbl_unlabel_defconf(void)
{
	struct netlbl_audit audit_info = {};

	security_current_getsecid_subj(&audit_info.secid);
	audit_info.loginuid = GLOBAL_ROOT_UID;
	audit_info.sessionid = 0;

	auto *entry = (struct netlbl_dom_map *)kzalloc(sizeof(struct netlbl_dom_map), GFP_KERNEL);
	if (!entry)
		return -ENOMEM;
	entry->family = 0;
	entry->def.type = NLBL_PROTO_UNLABELED;
	int ret = netlbl_domhsh_add_default(entry, &audit_info);
	if (ret != 0) {
		kfree(entry);
		return ret;
	}
	netlbl_unlabel_acceptflg_set(1, &audit_info);
	return 0;
}

int netlbl_unlhsh_add(struct net *net, const char *dev_name, const void *addr, const void *mask, u32 addr_len,
		      u32 secid, struct netlbl_audit *audit_info)
{
	if (addr_len != sizeof(struct in_addr) && addr_len != sizeof(struct in6_addr))
		return -EINVAL;

	int ret;
	int ifindex;
	struct audit_buffer *ab;
	rcu_read_lock();
	ret = netlbl_unlhsh_lookup_iface(net, dev_name, &ifindex);
	if (ret) {
		rcu_read_unlock();
		return ret;
	}
	struct netlbl_unlhsh_iface *iface = netlbl_unlhsh_entry(ifindex);
	if (!iface)
		iface = netlbl_unlhsh_add_iface(ifindex);
	if (!iface) {
		rcu_read_unlock();
		return -ENOMEM;
	}

	ab = netlbl_audit_start_common(AUDIT_MAC_UNLBL_STCADD, audit_info);
	if (addr_len == sizeof(struct in_addr)) {
		const __be32 a = ((const struct in_addr *)addr)->s_addr;
		const __be32 m = ((const struct in_addr *)mask)->s_addr;
		auto *entry = (struct netlbl_unlhsh_addr4 *)kzalloc(sizeof(struct netlbl_unlhsh_addr4), GFP_ATOMIC);
		if (!entry) {
			ret = -ENOMEM;
		} else {
			entry->list.addr = a & m;
			entry->list.mask = m;
			entry->list.valid = 1;
			entry->secid = secid;
			Guard<spinlock_t, Plain> guard(&netlbl_unlhsh_lock);
			ret = netlbl_af4list_add(&entry->list, &iface->addr4_list);
		}
		if (ret)
			kfree(entry);
		if (ab)
			netlbl_af4list_audit_addr(ab, 1, dev_name, a, m);
	} else {
		const auto *a = (const struct in6_addr *)addr;
		const auto *m = (const struct in6_addr *)mask;
		auto *entry = (struct netlbl_unlhsh_addr6 *)kzalloc(sizeof(struct netlbl_unlhsh_addr6), GFP_ATOMIC);
		if (!entry) {
			ret = -ENOMEM;
		} else {
			for (int i = 0; i < 4; i++)
				entry->list.addr.s6_addr32[i] = a->s6_addr32[i] & m->s6_addr32[i];
			entry->list.mask = *m;
			entry->list.valid = 1;
			entry->secid = secid;
			Guard<spinlock_t, Plain> guard(&netlbl_unlhsh_lock);
			ret = netlbl_af6list_add(&entry->list, &iface->addr6_list);
		}
		if (ret)
			kfree(entry);
		if (ab)
			netlbl_af6list_audit_addr(ab, 1, dev_name, a, m);
	}
	if (ret == 0)
		atomic_inc(&zaridave_mgmt_protocount);
	rcu_read_unlock();

	if (ab) {
		netlbl_unlhsh_audit_secid(ab, secid);
		audit_log_format(ab, " res=%u", ret == 0 ? 1 : 0);
		audit_log_end(ab);
	}
	return ret;
}

int netlbl_unlhsh_remove(struct net *net, const char *dev_name, const void *addr, const void *mask, u32 addr_len,
			 struct netlbl_audit *audit_info)
{
	if (addr_len != sizeof(struct in_addr) && addr_len != sizeof(struct in6_addr))
		return -EINVAL;

	int ifindex;
	rcu_read_lock();
	int ret = netlbl_unlhsh_lookup_iface(net, dev_name, &ifindex);
	if (ret) {
		rcu_read_unlock();
		return ret;
	}
	struct netlbl_unlhsh_iface *iface = netlbl_unlhsh_entry(ifindex);
	if (!iface) {
		rcu_read_unlock();
		return -ENOENT;
	}

	struct netlbl_unlhsh_addr4 *gone4 = nullptr;
	struct netlbl_unlhsh_addr6 *gone6 = nullptr;
	{
		Guard<spinlock_t, Plain> guard(&netlbl_unlhsh_lock);
		if (addr_len == sizeof(struct in_addr)) {
			struct netlbl_af4list *l = netlbl_af4list_remove(((const struct in_addr *)addr)->s_addr,
									 ((const struct in_addr *)mask)->s_addr,
									 &iface->addr4_list);
			if (l)
				gone4 = container_of(l, struct netlbl_unlhsh_addr4, list);
		} else {
			struct netlbl_af6list *l = netlbl_af6list_remove((const struct in6_addr *)addr,
									 (const struct in6_addr *)mask,
									 &iface->addr6_list);
			if (l)
				gone6 = container_of(l, struct netlbl_unlhsh_addr6, list);
		}
	}
	const bool removed = gone4 || gone6;

	struct audit_buffer *ab = netlbl_audit_start_common(AUDIT_MAC_UNLBL_STCDEL, audit_info);
	if (ab) {
		struct net_device *dev = iface->ifindex > 0 ? dev_get_by_index_rcu(net, iface->ifindex) : nullptr;
		const char *name = dev ? dev->name : nullptr;
		if (addr_len == sizeof(struct in_addr))
			netlbl_af4list_audit_addr(ab, 1, name, ((const struct in_addr *)addr)->s_addr,
						  ((const struct in_addr *)mask)->s_addr);
		else
			netlbl_af6list_audit_addr(ab, 1, name, (const struct in6_addr *)addr,
						  (const struct in6_addr *)mask);
		if (removed)
			netlbl_unlhsh_audit_secid(ab, gone4 ? gone4->secid : gone6->secid);
		audit_log_format(ab, " res=%u", removed ? 1 : 0);
		audit_log_end(ab);
	}

	if (!removed) {
		rcu_read_unlock();
		return -ENOENT;
	}
	if (gone4)
		kfree_rcu(gone4, rcu);
	else
		kfree_rcu(gone6, rcu);
	netlbl_unlhsh_condremove_iface(iface);
	rcu_read_unlock();
	atomic_dec(&zaridave_mgmt_protocount);
	return 0;
}

int netlbl_unlabel_getattr(const struct sk_buff *skb, u16 family, struct netlbl_hvk_secattr *secattr)
{
	rcu_read_lock();
	struct netlbl_unlhsh_iface *iface = netlbl_unlhsh_search_iface(skb->skb_iif);
	if (!iface)
		iface = rcu_dereference(netlbl_unlhsh_def);
	if (iface && iface->valid) {
		struct netlbl_af4list *l4 = nullptr;
		struct netlbl_af6list *l6 = nullptr;
		if (family == AF_INET || (family == AF_INET6 && ip_hdr(skb)->version == 4))
			l4 = netlbl_af4list_search(ip_hdr(skb)->saddr, &iface->addr4_list);
		else if (family == AF_INET6)
			l6 = netlbl_af6list_search(&ipv6_hdr(skb)->saddr, &iface->addr6_list);
		if (l4 || l6) {
			secattr->attr.secid = l4 ? container_of(l4, struct netlbl_unlhsh_addr4, list)->secid
						 : container_of(l6, struct netlbl_unlhsh_addr6, list)->secid;
			secattr->flags |= NLBL_SECATTR_F_SECID;
			secattr->type = NLBL_PROTO_UNLABELED;
			rcu_read_unlock();
			return 0;
		}
	}
	rcu_read_unlock();
	if (READ_ONCE(zaridave_unlabel_acceptflg)) {
		secattr->type = NLBL_PROTO_UNLABELED;
		return 0;
	}
	return -ENOMSG;
}

} // extern "C"
