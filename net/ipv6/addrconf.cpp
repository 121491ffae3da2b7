/* A device's IPv6 record and its addresses: creating the record, adding
 * and deleting addresses in the namespace hash and the device's list,
 * the on-link prefix routes that go with them and the solicited-node
 * groups. */
#include <korvu/addrconf.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/l3mdev.h>
#include <korvu/ndisc.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/rtnetlink.h>
#include <korvu/sch_generic.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/if_arp.h>
#include <uapi/korvu/ipv6_route.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/rtnetlink.h>

#include "addrconf_internal.h"
#include "ip6_fib_internal.h"

/* The link can carry traffic: operationally up, and some transmit queue
 * is not stuck on the no-op discipline (a queue with no discipline at
 * all sends straight to the driver). */
bool addrconf_link_ready(const struct net_device *dev)
{
	if (!netif_oper_up(dev))
		return false;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		// The pointer is only compared, not followed, so rcu_access_pointer is enough and the
		// caller needs no RCU read lock.
		const struct Qdisc *q = rcu_access_pointer(netdev_get_tx_queue(dev, i)->qdisc);
		if (q != &noop_qdisc)
			return true;
	}
	// A device with no transmit queues also ends here and counts as not ready.
	return false;
}

namespace {


/* The table a device's routes go to: its layer-3 master's, or deflt. */
u32 addrconf_rt_table(const struct net_device *dev, u32 deflt)
{
	rcu_read_lock();
	// The lookup needs the RCU read lock, but the table id comes back by value and stays usable
	// after the unlock; zero means the device has no such table.
	u32 table = l3mdev_fib_table_rcu(dev);
	rcu_read_unlock();
	return table ? table : deflt;
}

// Devices for which ipv6_add_dev sets use_tempaddr to -1, overriding the namespace default.
// Loopback is recognised by its flag, whatever the device type.
bool no_tempaddr_type(const struct net_device *dev)
{
	switch (dev->type) {
	case ARPHRD_TUNNEL:
	case ARPHRD_TUNNEL6:
	case ARPHRD_SIT:
	case ARPHRD_NONE:
		return true;
	default:
		return (dev->flags & IFF_LOOPBACK) != 0;
	}
}

// Allocates all three counter blocks or none: on failure the ones already obtained are freed in
// reverse order and their pointers cleared, so ipv6_add_dev has only its own steps to undo.
int snmp6_alloc_dev(struct inet6_dev *idev)
{
	idev->stats.ipv6 = alloc_percpu_gfp(struct ipstats_mib, GFP_KERNEL_ACCOUNT);
	if (!idev->stats.ipv6)
		return -ENOMEM;
	idev->stats.icmpv6dev = static_cast<struct icmpv6_mib_device *>(
		kzalloc(sizeof(struct icmpv6_mib_device), GFP_KERNEL_ACCOUNT));
	if (!idev->stats.icmpv6dev)
		goto err_icmp;
	idev->stats.icmpv6msgdev = static_cast<struct icmpv6msg_mib_device *>(
		kzalloc(sizeof(struct icmpv6msg_mib_device), GFP_KERNEL_ACCOUNT));
	if (!idev->stats.icmpv6msgdev)
		goto err_icmpmsg;
	return 0;
err_icmpmsg:
	kfree(idev->stats.icmpv6dev);
	idev->stats.icmpv6dev = nullptr;
err_icmp:
	free_percpu(idev->stats.ipv6);
	idev->stats.ipv6 = nullptr;
	return -ENOMEM;
}

/* The address's prefix route, found as deletion and lifetime changes
 * need it: on the device, no default-router route, no gateway. */
struct fib6_info *addrconf_ifa_prefix_route(struct inet6_ifaddr *ifp, bool peer)
{
	return addrconf_get_prefix_route(peer ? &ifp->peer_addr : &ifp->addr, (int)ifp->prefix_len, ifp->idev->dev,
					 0, RTF_DEFAULT, true);
}

// The walk is the plain list walk, not the RCU one, so the caller holds addrconf_hash_lock, and
// hash must be addr's own bucket. A null dev matches the address on any device.
bool ipv6_chk_same_addr(struct net *net, const struct in6_addr *addr, const struct net_device *dev,
			unsigned int hash)
{
	struct inet6_ifaddr *ifp;

	hlist_for_each_entry (ifp, &net->ipv6.inet6_addr_lst[hash], addr_lst) {
		if (ipv6_addr_equal(&ifp->addr, addr) && (!dev || ifp->idev->dev == dev))
			return true;
	}
	return false;
}

/* Caller holds the route's table lock. */
void prefix_route_set_expires(struct fib6_info *f6i, unsigned long expires)
{
	fib6_set_expires(f6i, expires);
	fib6_add_gc_list(f6i);
}

} // namespace

extern "C" {

/* Insertion point in addr_list: before the first address whose scope
 * is not wider, so wider scopes lead and equal scopes go newest first. */
void ipv6_link_dev_addr(struct inet6_dev *idev, struct inet6_ifaddr *ifp)
{
	const int scope = ipv6_addr_sort_scope(&ifp->addr);
	// p trails the walk as the last entry passed. It starts at the list head, so an empty list or
	// a new widest scope puts the address first. With sort scopes 14, 5, 2 in the list, a new 5
	// passes 14, stops at the old 5 and lands between them. The caller holds idev->lock for
	// writing.
	struct list_head *p = &idev->addr_list;
	struct inet6_ifaddr *ifa;

	list_for_each_entry (ifa, &idev->addr_list, if_list) {
		if (scope >= ipv6_addr_sort_scope(&ifa->addr))
			break;
		p = &ifa->if_list;
	}
	list_add_rcu(&ifp->if_list, p);
}

// An address may appear once per device, though several devices may have the same one. Check and
// insertion happen under one hold of the lock, so two concurrent adders cannot both succeed; the
// loser gets -EEXIST and its entry stays unlinked.
int ipv6_add_addr_hash(struct net_device *dev, struct inet6_ifaddr *ifa)
{
	struct net *net = dev_net(dev);
	const unsigned int hash = inet6_addr_hash(net, &ifa->addr);
	int err = 0;

	spin_lock_bh(&net->ipv6.addrconf_hash_lock);
	if (ipv6_chk_same_addr(net, &ifa->addr, dev, hash)) {
		netdev_dbg(dev, "ipv6_add_addr: already assigned\n");
		err = -EEXIST;
	} else {
		hlist_add_head_rcu(&ifa->addr_lst, &net->ipv6.inet6_addr_lst[hash]);
	}
	spin_unlock_bh(&net->ipv6.addrconf_hash_lock);
	return err;
}

// Builds the record completely before publishing it in dev->ip6_ptr. The caller holds RTNL and
// gets the record or an ERR_PTR, never null. The single initial reference belongs to the device,
// so a caller that keeps the record needs its own.
struct inet6_dev *ipv6_add_dev(struct net_device *dev)
{
	ASSERT_RTNL();
	// IPv6 requires links to carry 1280-byte packets: an MTU of 1279 is refused, 1280 is accepted.
	// The blackhole device is exempt, and further down it also skips the proc entry, the sysctls
	// and the multicast joins.
	if (dev->mtu < IPV6_MIN_MTU && dev != blackhole_netdev)
		return (struct inet6_dev *)ERR_PTR(-EINVAL);

	auto *ndev = static_cast<struct inet6_dev *>(kzalloc(sizeof(struct inet6_dev), GFP_KERNEL));
	if (!ndev)
		return (struct inet6_dev *)ERR_PTR(-ENOMEM);
	rwlock_init(&ndev->lock);
	ndev->dev = dev;
	INIT_LIST_HEAD(&ndev->addr_list);
	timer_setup(&ndev->rs_timer, addrconf_rs_timer, 0);
	// This is a snapshot of the namespace defaults; the overrides below change this device's copy
	// alone and must therefore come after it.
	memcpy(&ndev->cnf, dev_net(dev)->ipv6.devconf_dflt, sizeof(ndev->cnf));
	/* "default"'s directory is not this record's. */
	ndev->cnf.sysctl_header = nullptr;
	if (ndev->cnf.stable_secret.initialized)
		WRITE_ONCE(ndev->cnf.addr_gen_mode, IN6_ADDR_GEN_MODE_STABLE_PRIVACY);
	ndev->cnf.mtu6 = (int)dev->mtu;
	ndev->ra_mtu = 0;
	ndev->nd_parms = neigh_parms_alloc(dev, &nd_tbl);
	if (!ndev->nd_parms) {
		kfree(ndev);
		return (struct inet6_dev *)ERR_PTR(-ENOMEM);
	}
	if (ndev->cnf.forwarding)
		dev_disable_lro(dev);
	dev_hold(dev);

	if (snmp6_alloc_dev(ndev) < 0) {
		netdev_dbg(dev, "%s: cannot allocate memory for statistics\n", __func__);
		// Nothing is registered yet and snmp6_alloc_dev has freed its own counters, so this path
		// undoes the remaining steps by hand instead of going through err_release.
		neigh_parms_release(&nd_tbl, ndev->nd_parms);
		dev_put(dev);
		kfree(ndev);
		return (struct inet6_dev *)ERR_PTR(-ENOMEM);
	}

	int err = 0;
	if (dev != blackhole_netdev && snmp6_register_dev(ndev) < 0) {
		netdev_dbg(dev, "%s: cannot create /proc/net/dev_snmp6/%s\n", __func__, dev->name);
		err = -ENOMEM;
		goto err_release;
	}

	/* The device's reference. */
	refcount_set(&ndev->refcnt, 1);
	// Duplicate address detection depends on neighbour discovery, which these links do not
	// perform, so the copied default is overridden.
	if (dev->flags & (IFF_NOARP | IFF_LOOPBACK))
		ndev->cnf.accept_dad = -1;
	if (dev->type == ARPHRD_SIT && (dev->priv_flags & IFF_ISATAP)) {
		pr_info("IPv6: %s: Disabled Multicast RS\n", dev->name);
		ndev->cnf.rtr_solicits = 0;
	}
	INIT_LIST_HEAD(&ndev->tempaddr_list);
	ndev->desync_factor = U32_MAX;
	if (no_tempaddr_type(dev))
		ndev->cnf.use_tempaddr = -1;
	memset(&ndev->token, 0, sizeof(ndev->token));
	// The device may already be up when its record is created, so readiness is worked out here
	// from its current state.
	if (netif_running(dev) && addrconf_link_ready(dev))
		ndev->if_flags |= IDEV_READY;

	ipv6_mc_init_dev(ndev);
	ndev->tstamp = jiffies;
	if (dev != blackhole_netdev) {
		err = addrconf_sysctl_register(ndev);
		if (err) {
			// Multicast state and the proc entry exist by now and are undone here; err_release
			// handles only what both of its users have in common.
			ipv6_mc_destroy_dev(ndev);
			snmp6_unregister_dev(ndev);
			goto err_release;
		}
	}
	// From here RCU readers can find the record, so every field they may read has to be set by
	// now. The joins below come after it because they are given the device, not the record.
	rcu_assign_pointer(dev->ip6_ptr, ndev);
	if (dev != blackhole_netdev) {
		ipv6_dev_mc_inc(dev, &in6addr_interfacelocal_allnodes);
		ipv6_dev_mc_inc(dev, &in6addr_linklocal_allnodes);
		if (ndev->cnf.forwarding && (dev->flags & IFF_MULTICAST))
			ipv6_dev_mc_inc(dev, &in6addr_linklocal_allrouters);
	}
	return ndev;

err_release:
	/* The final release frees the counters and drops the device. */
	neigh_parms_release(&nd_tbl, ndev->nd_parms);
	// The record was never published, so nobody else can hold it. The final release is called
	// directly because refcnt is still zero when snmp6_register_dev was the step that failed.
	ndev->dead = 1;
	in6_dev_finish_destroy(ndev);
	return (struct inet6_dev *)ERR_PTR(err);
}

// Returns the device's record, creating it if needed; failure is an ERR_PTR, never null. On a
// device that is up, ipv6_mc_up runs on every call, also for a record that already existed.
struct inet6_dev *ipv6_find_idev(struct net_device *dev)
{
	ASSERT_RTNL();
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev) {
		idev = ipv6_add_dev(dev);
		if (IS_ERR(idev))
			return idev;
	}
	if (dev->flags & IFF_UP)
		ipv6_mc_up(idev);
	return idev;
}

// As ipv6_find_idev, but refuses a device with IPv6 disabled. The record stays attached to the
// device even when -EACCES is returned.
struct inet6_dev *addrconf_add_dev(struct net_device *dev)
{
	ASSERT_RTNL();
	struct inet6_dev *idev = ipv6_find_idev(dev);
	if (IS_ERR(idev))
		return idev;
	if (idev->cnf.disable_ipv6)
		return (struct inet6_dev *)ERR_PTR(-EACCES);
	/* Loopback and layer-3 masters route multicast elsewhere. */
	if (!(dev->flags & IFF_LOOPBACK) && !netif_is_l3_master(dev))
		addrconf_add_mroute(dev);
	return idev;
}

// Adds the multicast route ff00::/8 for the device: only the first destination byte is set, and
// the length of 8 covers just that byte. The result of the insertion is not passed on to
// addrconf_add_dev.
void addrconf_add_mroute(struct net_device *dev)
{
	struct fib6_config cfg = {};

	cfg.fc_table = addrconf_rt_table(dev, RT6_TABLE_LOCAL);
	cfg.fc_metric = ADDRCONF_ROUTE_METRIC;
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_dst_len = 8;
	cfg.fc_flags = RTF_UP;
	cfg.fc_type = RTN_MULTICAST;
	cfg.fc_protocol = RTPROT_KERNEL;
	cfg.fc_nlinfo.nl_net = dev_net(dev);
	cfg.fc_dst.s6_addr[0] = 0xff;
	ip6_route_add(&cfg, GFP_KERNEL, nullptr);
}

// Picks the bucket in inet6_addr_lst. The namespace is mixed in, so the same address in two
// namespaces need not fall into the same bucket number.
u32 inet6_addr_hash(const struct net *net, const struct in6_addr *addr)
{
	return ipv6_addr_bucket(addr, net_hash_mix(net));
}

// Checks, allocates and links a new address. It returns the address with a reference the caller
// must drop, or an ERR_PTR. With can_block false it allocates atomically and skips the validator
// chain, so validators have no say over such addresses.
struct inet6_ifaddr *ipv6_add_addr(struct inet6_dev *idev, struct ifa6_config *cfg, bool can_block,
				   struct netlink_ext_ack *extack)
{
	const gfp_t gfp_flags = can_block ? GFP_KERNEL : GFP_ATOMIC;
	const int addr_type = ipv6_addr_type(cfg->pfx);
	struct net_device *dev = idev->dev;
	struct net *net = dev_net(dev);
	struct inet6_ifaddr *ifa;
	struct fib6_info *f6i;
	int err;

	// The unspecified address has type value zero, so it is tested by equality; the other types
	// are bits.
	if (addr_type == IPV6_ADDR_ANY) {
		NL_SET_ERR_MSG(extack, "ipv6: Invalid address");
		return (struct inet6_ifaddr *)ERR_PTR(-EADDRNOTAVAIL);
	}
	if ((addr_type & IPV6_ADDR_MULTICAST) && !(cfg->ifa_flags & IFA_F_MCAUTOJOIN)) {
		NL_SET_ERR_MSG(extack, "ipv6: Cannot assign multicast address without \"IFA_F_MCAUTOJOIN\" flag");
		return (struct inet6_ifaddr *)ERR_PTR(-EADDRNOTAVAIL);
	}
	if ((addr_type & IPV6_ADDR_LOOPBACK) && !(dev->flags & IFF_LOOPBACK) && !netif_is_l3_master(dev)) {
		NL_SET_ERR_MSG(extack, "ipv6: Cannot assign loopback address on this device");
		return (struct inet6_ifaddr *)ERR_PTR(-EADDRNOTAVAIL);
	}
	if (idev->dead) {
		NL_SET_ERR_MSG(extack, "ipv6: device is going away");
		return (struct inet6_ifaddr *)ERR_PTR(-ENODEV);
	}
	if (idev->cnf.disable_ipv6) {
		NL_SET_ERR_MSG(extack, "ipv6: IPv6 is disabled on this device");
		return (struct inet6_ifaddr *)ERR_PTR(-EACCES);
	}
	// Validators may sleep and may veto the address. They run before anything is allocated, so a
	// refusal leaves nothing to undo.
	if (can_block) {
		struct in6_validator_info i6vi = {};
		i6vi.i6vi_addr = *cfg->pfx;
		i6vi.i6vi_dev = idev;
		i6vi.extack = extack;
		err = inet6addr_validator_notifier_call_chain(NETDEV_UP, &i6vi);
		err = notifier_to_errno(err);
		if (err < 0)
			return (struct inet6_ifaddr *)ERR_PTR(err);
	}

	ifa = static_cast<struct inet6_ifaddr *>(kzalloc(sizeof(struct inet6_ifaddr), gfp_flags | __GFP_ACCOUNT));
	if (!ifa)
		return (struct inet6_ifaddr *)ERR_PTR(-ENOBUFS);
	// The route is only allocated here and kept in ifa->rt; this function does not insert it into
	// a table.
	f6i = addrconf_f6i_alloc(net, idev, cfg->pfx, false, gfp_flags, extack);
	if (IS_ERR(f6i)) {
		err = (int)PTR_ERR(f6i);
		kfree(ifa);
		return (struct inet6_ifaddr *)ERR_PTR(err);
	}

	/* From now on the namespace defaults no longer reach this device's
	 * neighbour settings. */
	bitmap_fill(idev->nd_parms->data_state, NEIGH_VAR_DATA_MAX);

	ifa->addr = *cfg->pfx;
	if (cfg->peer_pfx)
		ifa->peer_addr = *cfg->peer_pfx;
	spin_lock_init(&ifa->lock);
	INIT_DELAYED_WORK(&ifa->dad_work, addrconf_dad_work);
	INIT_HLIST_NODE(&ifa->addr_lst);
	ifa->scope = cfg->scope;
	ifa->prefix_len = cfg->plen;
	ifa->rt_priority = cfg->rt_priority;
	ifa->flags = cfg->ifa_flags;
	ifa->ifa_proto = cfg->ifa_proto;
	// Unless the caller opts out with IFA_F_NODAD, the address starts tentative, that is, not yet
	// known to be unique on the link.
	if (!(cfg->ifa_flags & IFA_F_NODAD))
		ifa->flags |= IFA_F_TENTATIVE;
	ifa->valid_lft = cfg->valid_lft;
	ifa->prefered_lft = cfg->preferred_lft;
	ifa->cstamp = ifa->tstamp = jiffies;
	ifa->tokenized = false;
	ifa->rt = f6i;
	ifa->idev = idev;
	// Each address pins its record; the error path below gives this reference back.
	in6_dev_hold(idev);
	refcount_set(&ifa->refcnt, 1);

	rcu_read_lock();
	err = ipv6_add_addr_hash(dev, ifa);
	if (err < 0) {
		rcu_read_unlock();
		goto out;
	}
	write_lock_bh(&idev->lock);
	ipv6_link_dev_addr(idev, ifa);
	if (ifa->flags & IFA_F_TEMPORARY) {
		list_add(&ifa->tmp_list, &idev->tempaddr_list);
		in6_ifa_hold(ifa);
	}
	// The reference for addr_list. With the caller's, an ordinary address now has two; a temporary
	// one has three, as tempaddr_list holds its own.
	in6_ifa_hold(ifa);
	write_unlock_bh(&idev->lock);
	rcu_read_unlock();
	inet6addr_notifier_call_chain(NETDEV_UP, ifa);
	return ifa;

out:
	// The hash refused the address, so no reader ever saw it and it can be freed at once, without
	// waiting for RCU.
	fib6_info_release(f6i);
	in6_dev_put(idev);
	kfree(ifa);
	return (struct inet6_ifaddr *)ERR_PTR(err);
}

// Decides what happens to the prefix route when ifp goes, by looking at the device's other
// addresses with the same prefix and length. Take a /64: if no other address uses it, the route is
// deleted; if only addresses with limited lifetimes do, it gets an expiry; one permanent or
// IFA_F_NOPREFIXROUTE address leaves it alone. The caller holds idev->lock and has not yet
// unlinked ifp.
enum cleanup_prefix_rt_t check_cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long *expires)
{
	struct inet6_dev *idev = ifp->idev;
	enum cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_DEL;
	struct inet6_ifaddr *ifa;

	*expires = jiffies;
	list_for_each_entry (ifa, &idev->addr_list, if_list) {
		if (ifa == ifp || ifa->prefix_len != ifp->prefix_len ||
		    !ipv6_prefix_equal(&ifa->addr, &ifp->addr, ifp->prefix_len))
			continue;
		if (ifa->flags & (IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE))
			return CLEANUP_PREFIX_RT_NOP;
		// Not final: a permanent address later in the list still turns the answer into NOP, so the
		// walk goes on.
		action = CLEANUP_PREFIX_RT_EXPIRE;
		// The plain lock is enough because ipv6_del_addr already disabled bottom halves when it
		// took idev->lock.
		spin_lock(&ifa->lock);
		*expires = addrconf_later_end(*expires, ifa->tstamp, ifa->valid_lft);
		spin_unlock(&ifa->lock);
	}
	return action;
}

// Carries out the decision of check_cleanup_prefix_route: del_rt deletes the route, otherwise
// expires is applied. del_peer selects the peer address's prefix instead of the address's own.
// Finding no route is not an error.
void cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long expires, bool del_rt, bool del_peer)
{
	struct net *net = dev_net(ifp->idev->dev);
	struct fib6_info *f6i = addrconf_ifa_prefix_route(ifp, del_peer);

	if (!f6i)
		return;
	if (del_rt) {
		// ip6_del_rt takes over the reference from the lookup, so this path must not release it
		// again.
		ip6_del_rt(net, f6i, false);
		return;
	}
	// The null entry is shared by the whole namespace and must not be given an expiry. A route
	// that already has one keeps it.
	if (f6i != net->ipv6.fib6_null_entry && !(f6i->fib6_flags & RTF_EXPIRES)) {
		struct fib6_table *table = f6i->fib6_table;
		spin_lock_bh(&table->tb6_lock);
		prefix_route_set_expires(f6i, expires);
		spin_unlock_bh(&table->tb6_lock);
	}
	fib6_info_release(f6i);
}

// Removes an address and uses up the caller's reference on every path, so a caller that found it
// in a list takes a reference first. RTNL must be held.
void ipv6_del_addr(struct inet6_ifaddr *ifp)
{
	enum cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_NOP;
	struct net *net = dev_net(ifp->idev->dev);
	unsigned long expires = 0;

	ASSERT_RTNL();
	spin_lock_bh(&ifp->lock);
	// The old state decides who does the work: a second deletion of the same address finds it dead
	// and only drops its reference.
	const int state = ifp->state;
	ifp->state = INET6_IFADDR_STATE_DEAD;
	spin_unlock_bh(&ifp->lock);
	if (state == INET6_IFADDR_STATE_DEAD)
		goto out;

	spin_lock_bh(&net->ipv6.addrconf_hash_lock);
	hlist_del_init_rcu(&ifp->addr_lst);
	spin_unlock_bh(&net->ipv6.addrconf_hash_lock);

	write_lock_bh(&ifp->idev->lock);
	if (ifp->flags & IFA_F_TEMPORARY) {
		list_del(&ifp->tmp_list);
		if (ifp->ifpub) {
			in6_ifa_put(ifp->ifpub);
			ifp->ifpub = nullptr;
		}
		// This drops the reference of tempaddr_list. It cannot be the last one, since the caller's
		// is held until the end.
		__in6_ifa_put(ifp);
	}
	// Decided while idev->lock keeps the list stable, but acted on only after the unlock. For an
	// address without IFA_F_PERMANENT action stays NOP, and its prefix route is not touched here.
	if ((ifp->flags & IFA_F_PERMANENT) && !(ifp->flags & IFA_F_NOPREFIXROUTE))
		action = check_cleanup_prefix_route(ifp, &expires);
	list_del_rcu(&ifp->if_list);
	__in6_ifa_put(ifp);
	write_unlock_bh(&ifp->idev->lock);

	// Pending DAD work holds a reference of its own, which is given back here if the work could be
	// cancelled.
	addrconf_del_dad_work(ifp);
	ipv6_ifa_notify(RTM_DELADDR, ifp);
	inet6addr_notifier_call_chain(NETDEV_DOWN, ifp);
	if (action != CLEANUP_PREFIX_RT_NOP)
		cleanup_prefix_route(ifp, expires, action == CLEANUP_PREFIX_RT_DEL, false);
	/* The address may still be a route's preferred source. */
	rt6_remove_prefsrc(ifp);
out:
	in6_ifa_put(ifp);
}

// Adds a permanent address with infinite lifetimes that is usable at once. It may sleep, and a
// failure is not reported to the caller.
void add_addr(struct inet6_dev *idev, const struct in6_addr *addr, int plen, int scope, u8 proto)
{
	struct ifa6_config cfg = {};

	cfg.pfx = addr;
	cfg.plen = (unsigned int)plen;
	cfg.ifa_flags = IFA_F_PERMANENT;
	cfg.valid_lft = INFINITY_LIFE_TIME;
	cfg.preferred_lft = INFINITY_LIFE_TIME;
	cfg.scope = (u16)scope;
	cfg.ifa_proto = proto;
	struct inet6_ifaddr *ifp = ipv6_add_addr(idev, &cfg, true, nullptr);
	if (IS_ERR(ifp))
		return;
	spin_lock_bh(&ifp->lock);
	// The configuration lacks IFA_F_NODAD, so ipv6_add_addr marked the address tentative; clearing
	// the flag here skips duplicate detection.
	ifp->flags &= ~IFA_F_TENTATIVE;
	spin_unlock_bh(&ifp->lock);
	fib6_new_sernum(dev_net(idev->dev));
	ipv6_ifa_notify(RTM_NEWADDR, ifp);
	// Only the reference returned by ipv6_add_addr is dropped; the one for addr_list keeps the
	// address alive.
	in6_ifa_put(ifp);
}

// Adds the on-link route for a prefix. pfx may be a full address, as modify_prefix_route passes
// it, with plen telling how many leading bits count. A metric of zero selects
// ADDRCONF_ROUTE_METRIC.
void addrconf_prefix_route(const struct in6_addr *pfx, int plen, u32 metric, struct net_device *dev,
			   unsigned long expires, u32 flags, gfp_t gfp_flags)
{
	struct fib6_config cfg = {};

	cfg.fc_table = addrconf_rt_table(dev, RT6_TABLE_MAIN);
	cfg.fc_metric = metric ? metric : ADDRCONF_ROUTE_METRIC;
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_expires = expires;
	cfg.fc_dst_len = plen;
	cfg.fc_flags = RTF_UP | flags;
	cfg.fc_nlinfo.nl_net = dev_net(dev);
	cfg.fc_protocol = RTPROT_KERNEL;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_dst = *pfx;
	/* A point-to-point tunnel reaches its whole prefix without
	 * neighbour resolution. */
	if (dev->type == ARPHRD_SIT && (dev->flags & IFF_POINTOPOINT))
		cfg.fc_flags |= RTF_NONEXTHOP;
	ip6_route_add(&cfg, gfp_flags, nullptr);
}

// Finds a device's route for a prefix. All bits of flags must be set in the route and none of
// noflags; no_gw also rules out routes with a gateway. The result carries a reference the caller
// must release or hand to ip6_del_rt; null means no match.
struct fib6_info *addrconf_get_prefix_route(const struct in6_addr *pfx, int plen, const struct net_device *dev,
					    u32 flags, u32 noflags, bool no_gw)
{
	struct fib6_info *rt = nullptr, *found = nullptr;
	struct fib6_table *table = fib6_get_table(dev_net(dev), addrconf_rt_table(dev, RT6_TABLE_MAIN));

	if (!table)
		return nullptr;
	rcu_read_lock();
	struct fib6_node *fn = fib6_locate(&table->tb6_root, pfx, plen, nullptr, 0, true);
	if (!fn)
		goto out;
	for (rt = rcu_dereference(fn->leaf); rt; rt = rcu_dereference(rt->fib6_next)) {
		/* Routes through a shared next-hop object are never an
		 * address's own. */
		if (rt->nh)
			continue;
		// Routes for the same prefix on different devices share this node, so the device has to be
		// compared.
		if (rt->fib6_nh->nh_common.nhc_dev->ifindex != dev->ifindex)
			continue;
		if (no_gw && rt->fib6_nh->nh_common.nhc_gw_family)
			continue;
		if ((rt->fib6_flags & flags) != flags)
			continue;
		if (rt->fib6_flags & noflags)
			continue;
		// The hold fails for a route whose last reference is already gone; the search moves on. A
		// successful hold keeps the route valid after the RCU section ends.
		if (!fib6_info_hold_safe(rt))
			continue;
		found = rt;
		break;
	}
out:
	rcu_read_unlock();
	return found;
}

// Brings an address's prefix route in line with a new metric or lifetime: a different metric
// replaces the route, otherwise its expiry is changed in place. Returns -ENOENT if there is no
// such route. It may sleep, so no spinlock may be held.
int modify_prefix_route(struct net *net, struct inet6_ifaddr *ifp, unsigned long expires, u32 flags,
			bool modify_peer)
{
	struct fib6_info *f6i = addrconf_ifa_prefix_route(ifp, modify_peer);
	// The same substitution for zero as in addrconf_prefix_route; without it, an address with
	// rt_priority 0 would have its route replaced on every call.
	const u32 prio = ifp->rt_priority ? ifp->rt_priority : ADDRCONF_ROUTE_METRIC;

	if (!f6i)
		return -ENOENT;
	if (f6i->fib6_metric != prio) {
		/* The metric is part of the route's key: replace it. */
		ip6_del_rt(net, f6i, false);
		addrconf_prefix_route(modify_peer ? &ifp->peer_addr : &ifp->addr, (int)ifp->prefix_len,
				      ifp->rt_priority, ifp->idev->dev, expires, flags, GFP_KERNEL);
		return 0;
	}
	if (f6i != net->ipv6.fib6_null_entry) {
		struct fib6_table *table = f6i->fib6_table;
		spin_lock_bh(&table->tb6_lock);
		// Without RTF_EXPIRES in flags the route becomes permanent and the expires argument is
		// ignored.
		if (!(flags & RTF_EXPIRES)) {
			fib6_clean_expires(f6i);
			/* It stays watched while it has live exceptions. */
			if (!hlist_unhashed(&f6i->gc_link)) {
				struct fib6_gc_args gc_args = {net->ipv6.sysctl.ip6_rt_gc_interval, 0};
				fib6_age_exceptions(f6i, &gc_args, jiffies);
			}
		} else {
			prefix_route_set_expires(f6i, expires);
		}
		spin_unlock_bh(&table->tb6_lock);
	}
	// Reached only when the route was kept; in the replacement case ip6_del_rt has already used up
	// the reference.
	fib6_info_release(f6i);
	return 0;
}

// The group is formed from the low 24 bits of the address, so addresses that agree in those bits
// share one. Each join therefore needs its matching addrconf_leave_solict. Devices without
// neighbour discovery are skipped.
void addrconf_join_solict(struct net_device *dev, const struct in6_addr *addr)
{
	struct in6_addr maddr;

	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP))
		return;
	addrconf_addr_solict_mult(addr, &maddr);
	ipv6_dev_mc_inc(dev, &maddr);
}

// Undoes one addrconf_join_solict, with the same device test so that the two stay balanced. It
// takes the record itself and so does not depend on dev->ip6_ptr still being set.
void addrconf_leave_solict(struct inet6_dev *idev, const struct in6_addr *addr)
{
	struct in6_addr maddr;

	if (idev->dev->flags & (IFF_LOOPBACK | IFF_NOARP))
		return;
	addrconf_addr_solict_mult(addr, &maddr);
	__ipv6_dev_mc_dec(idev, &maddr);
}

} // extern "C"
