/* IPv6 following its devices: the device record made at registration,
 * addresses brought up when the link is usable (permanent ones restored,
 * link-local and tunnel ones made per device type), MTU, name and type
 * changes followed, and everything torn down when the device goes down
 * or away. */
#include <korvu/addrconf.h>
#include <korvu/etherdevice.h>
#include <korvu/inetdevice.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/l3mdev.h>
#include <korvu/ndisc.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/rtnetlink.h>
#include <korvu/sch_generic.h>
#include <korvu/sock.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/if_arp.h>
#include <uapi/korvu/if_link.h>
#include <uapi/korvu/ipv6_route.h>
#include <uapi/korvu/rtnetlink.h>

#include "addrconf_auto_internal.h"
#include "addrconf_internal.h"

namespace {

/* Who made an address. */
constexpr u8 PROTO_V4_TUNNEL = 0;
constexpr u8 PROTO_LOOPBACK = 1;
constexpr u8 PROTO_LINKLOCAL = 3;

// Turns the error pointer into null, so callers need a single test.
struct inet6_dev *find_or_add_idev(struct net_device *dev, const char *who)
{
	struct inet6_dev *idev = ipv6_find_idev(dev);
	if (IS_ERR(idev)) {
		pr_debug("IPv6: %s: add_dev failed\n", who);
		return nullptr;
	}
	return idev;
}

// The setting for all devices wins unless it is 0: with -1 there and 1 on the device nothing is
// kept, with 0 there and 1 on the device addresses are.
bool keeps_addresses(const struct inet6_dev *idev, bool unregister)
{
	if (unregister || idev->cnf.disable_ipv6)
		return false;
	const struct ipv6_devconf *all = addrconf_all_cnf(dev_net(idev->dev));
	int keep = all->keep_addr_on_down ? all->keep_addr_on_down : idev->cnf.keep_addr_on_down;
	return keep > 0;
}

/* The subnet-router anycast address of ifp's prefix and its
 * solicited-node group, left when the address stops being usable. */
void leave_groups(struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;
	// For 2001:db8::5/64 the anycast address is 2001:db8::. Prefixes of 127 and 128 bits are left
	// out, and so is an all-zero prefix.
	if (idev->cnf.forwarding && ifp->prefix_len <= 126) {
		struct in6_addr pfx;
		ipv6_addr_prefix(&pfx, &ifp->addr, ifp->prefix_len);
		if (!ipv6_addr_any(&pfx))
			__ipv6_dev_ac_dec(idev, &pfx);
	}
	if (!ipv6_addr_any(&ifp->addr))
		addrconf_leave_solict(idev, &ifp->addr);
}

/* Permanent addresses come back on up with fresh routes; one whose
 * route cannot be made goes. */
void restore_permanent(struct net_device *dev)
{
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return;
	struct net *net = dev_net(dev);
	struct inet6_ifaddr *ifp, *tmp;

	write_lock_bh(&idev->lock);
	list_for_each_entry_safe(ifp, tmp, &idev->addr_list, if_list)
	{
		if (!(ifp->flags & IFA_F_PERMANENT))
			continue;
		// A kept address had its route detached by addrconf_ifdown; another may still point to a
		// route that has left the table. Both get a new one, allocated with GFP_ATOMIC because
		// idev->lock is held.
		if (!ifp->rt || !rcu_access_pointer(ifp->rt->fib6_node)) {
			struct fib6_info *f6i = addrconf_f6i_alloc(net, idev, &ifp->addr, false, GFP_ATOMIC, nullptr);
			if (IS_ERR(f6i)) {
				in6_ifa_hold(ifp);
				write_unlock_bh(&idev->lock);
				ipv6_del_addr(ifp);
				pr_info_ratelimited("IPv6: %s: Failed to add prefix route for address %pI6c; dropping\n",
						     dev->name, &ifp->addr);
				write_lock_bh(&idev->lock);
				continue;
			}
			// ifp->rt is swapped under ifp->lock so that readers see the old or the new route; the
			// old reference is dropped after unlocking.
			spin_lock(&ifp->lock);
			struct fib6_info *prev = ifp->rt;
			ifp->rt = f6i;
			spin_unlock(&ifp->lock);
			if (prev)
				fib6_info_release(prev);
		}
		if (!(ifp->flags & IFA_F_NOPREFIXROUTE))
			addrconf_prefix_route(&ifp->addr, ifp->prefix_len, ifp->rt_priority, dev, 0, 0, GFP_ATOMIC);
		// PREDAD is the state addrconf_ifdown leaves on kept addresses, so these are checked
		// again. Others keep their state.
		if (ifp->state == INET6_IFADDR_STATE_PREDAD)
			addrconf_dad_start(ifp);
	}
	write_unlock_bh(&idev->lock);
}

void init_loopback(struct net_device *dev)
{
	struct inet6_dev *idev = find_or_add_idev(dev, "init_loopback");
	if (!idev)
		return;
	add_addr(idev, &in6addr_loopback, 128, IPV6_ADDR_LOOPBACK, PROTO_LOOPBACK);
}

void sit_config(struct net_device *dev)
{
	struct inet6_dev *idev = find_or_add_idev(dev, "addrconf_sit_config");
	if (!idev)
		return;
	// ISATAP devices derive an interface identifier like other links and take no addresses from
	// add_v4_addrs.
	if (dev->priv_flags & IFF_ISATAP) {
		addrconf_addr_gen(idev, false);
		return;
	}
	add_v4_addrs(idev);
	if (dev->flags & IFF_POINTOPOINT)
		addrconf_add_mroute(dev);
}

void gre_config(struct net_device *dev)
{
	struct inet6_dev *idev = addrconf_add_dev(dev);
	if (IS_ERR(idev))
		return;
	/* A GRE device bound to no local address borrows every IPv4 one. */
	__be32 local = 0;
	// The start of an IPv4 GRE device's hardware address holds its local IPv4 endpoint. For IPv6
	// GRE local stays 0, but the type test below keeps that case out.
	if (dev->type == ARPHRD_IPGRE)
		memcpy(&local, dev->dev_addr, sizeof(local));
	if (dev->type == ARPHRD_IPGRE && !local && idev->cnf.addr_gen_mode == IN6_ADDR_GEN_MODE_EUI64)
		add_v4_addrs(idev);
	else
		addrconf_addr_gen(idev, true);
}

void dev_config(struct net_device *dev)
{
	struct inet6_dev *idev = addrconf_add_dev(dev);
	if (IS_ERR(idev))
		return;
	/* No hardware address to derive from, or an Ethernet-like one that
	 * is all zeros (a layer-3 netkit end, whose peer has the same and
	 * runs no duplicate detection): a random stable one. */
	const bool zero_mac = dev->type == ARPHRD_ETHER && dev->addr_len == ETH_ALEN && is_zero_ether_addr(dev->dev_addr);
	// The new mode is stored in the device's configuration, so it also holds for later address
	// generation, not just this call.
	if ((dev->type == ARPHRD_NONE || zero_mac) && idev->cnf.addr_gen_mode == IN6_ADDR_GEN_MODE_EUI64)
		idev->cnf.addr_gen_mode = IN6_ADDR_GEN_MODE_RANDOM;
	addrconf_addr_gen(idev, false);
}

// The prefix route is allocated with GFP_KERNEL and may sleep, so no spinlock may be held here.
void add_v4_addr(struct inet6_dev *idev, struct in6_addr *addr, int plen, int scope, u32 rt_flags)
{
	add_addr(idev, addr, plen, scope, PROTO_V4_TUNNEL);
	addrconf_prefix_route(addr, plen, 0, idev->dev, 0, rt_flags, GFP_KERNEL);
}

/* Below the minimum MTU IPv6 is gone from the device, except from the
 * namespace's loopback device, which keeps its record. */
void mtu_too_small(struct net_device *dev)
{
	// The second argument asks for full removal. An ordinary device loses its record, and
	// addrconf_notify builds a new one when the MTU grows back.
	addrconf_ifdown(dev, dev != dev_net(dev)->loopback_dev);
}

// The routes are changed while cnf.mtu6 still holds the old value; the record follows afterwards.
void set_mtu6(struct inet6_dev *idev, struct net_device *dev)
{
	rt6_mtu_change(dev, dev->mtu);
	idev->cnf.mtu6 = dev->mtu;
}

// Statistics and sysctl entries carry the device name, so both are removed and made again. If the
// statistics entry fails, the new sysctl entries are taken back before the error is returned.
int change_name(struct inet6_dev *idev)
{
	snmp6_unregister_dev(idev);
	addrconf_sysctl_unregister(idev);
	int err = addrconf_sysctl_register(idev);
	if (err)
		return notifier_from_errno(err);
	err = snmp6_register_dev(idev);
	if (err) {
		addrconf_sysctl_unregister(idev);
		return notifier_from_errno(err);
	}
	return NOTIFY_OK;
}

/* NETDEV_UP and NETDEV_CHANGE, and an MTU growing back (from_mtu). */
int dev_up(struct net_device *dev, unsigned long event, void *ptr, struct inet6_dev *idev, bool from_mtu)
{
	bool run_pending = from_mtu;

	if (idev && idev->cnf.disable_ipv6)
		return NOTIFY_OK;

	// The device asks for no automatic addresses. Multicast is still started on up, since groups
	// can be joined without them.
	if (dev->priv_flags & IFF_NO_ADDRCONF) {
		if (event == NETDEV_UP && idev && (dev->flags & IFF_UP) && (dev->flags & IFF_MULTICAST))
			ipv6_mc_up(idev);
		return NOTIFY_OK;
	}

	if (from_mtu) {
		/* The record was just rebuilt and is ready. */
	} else if (event == NETDEV_UP) {
		// Done before the link test, so permanent addresses get their routes back even when there
		// is no carrier yet.
		restore_permanent(dev);
		if (!addrconf_link_ready(dev)) {
			pr_debug("IPv6: ADDRCONF(NETDEV_UP): %s: link is not ready\n", dev->name);
			return NOTIFY_OK;
		}
		// The record can be missing because the MTU was too small earlier. A failed creation
		// becomes null, so the tests below need no IS_ERR.
		if (!idev && dev->mtu >= IPV6_MIN_MTU) {
			idev = ipv6_add_dev(dev);
			if (IS_ERR(idev))
				idev = nullptr;
		}
		if (idev) {
			// Must be set before any check starts: addrconf_dad_begin parks addresses on a device
			// that is not ready.
			idev->if_flags |= IDEV_READY;
			run_pending = true;
		}
	} else {
		if (!addrconf_link_ready(dev)) {
			rt6_sync_down_dev(dev, event);
			return NOTIFY_OK;
		}
		if (idev) {
			if (idev->if_flags & IDEV_READY) {
				/* The link stayed up; the host may have moved. */
				ipv6_mc_up(idev);
				// ptr has this type only for NETDEV_CHANGE, the one event that reaches this
				// branch.
				auto *change = static_cast<struct netdev_notifier_change_info *>(ptr);
				// Whether duplicate detection applies depends on IFF_NOARP, so a change of that
				// flag sends all addresses through it again.
				if (change->flags_changed & IFF_NOARP)
					addrconf_dad_run(idev, true);
				rt6_sync_up(dev, RTNH_F_LINKDOWN);
				return NOTIFY_OK;
			}
			idev->if_flags |= IDEV_READY;
		}
		printk(KERN_DEBUG "IPv6: ADDRCONF(NETDEV_CHANGE): %s: link becomes ready\n", dev->name);
		run_pending = true;
	}

	addrconf_init_auto_addrs(dev);

	if (idev) {
		// Kicks addresses that were parked in state DAD while the link was not ready.
		if (run_pending)
			addrconf_dad_run(idev, false);
		rt6_sync_up(dev, RTNH_F_DEAD);
		// Catches an MTU that changed while the device was down.
		if (idev->cnf.mtu6 != (int)dev->mtu && dev->mtu >= IPV6_MIN_MTU)
			set_mtu6(idev, dev);
		WRITE_ONCE(idev->tstamp, jiffies);
		inet6_ifinfo_notify(RTM_NEWLINK, idev);
		// Comes last, because it can release the record; idev must not be used after it.
		if (dev->mtu < IPV6_MIN_MTU)
			mtu_too_small(dev);
	}
	return NOTIFY_OK;
}

/* Takes every address of the device out of the hash: all of them, or
 * all but the kept permanent non-link-local ones. */
void unhash_addresses(struct net *net, struct net_device *dev, bool keep)
{
	for (int i = 0; i < IN6_ADDR_HSIZE; i++) {
		struct hlist_head *h = &net->ipv6.inet6_addr_lst[i];
		spin_lock_bh(&net->ipv6.addrconf_hash_lock);
	// Each removal restarts the bucket from its head, so the walk never continues from an unlinked
	// entry. It ends because an entry that was taken out is not met again.
	restart:
		struct inet6_ifaddr *ifa;
		hlist_for_each_entry(ifa, h, addr_lst)
		{
			if (ifa->idev->dev != dev)
				continue;
			// Pending checks are cancelled for kept addresses too; restore_permanent starts them
			// again.
			addrconf_del_dad_work(ifa);
			if (keep && (ifa->flags & IFA_F_PERMANENT) &&
			    !(ipv6_addr_type(&ifa->addr) & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK)))
				continue;
			hlist_del_init_rcu(&ifa->addr_lst);
			goto restart;
		}
		spin_unlock_bh(&net->ipv6.addrconf_hash_lock);
	}
}

} // namespace

extern "C" {

// The address is always a permanent /64 with unlimited lifetimes. If it cannot be added, for
// example because it exists already, nothing more happens.
void addrconf_add_linklocal(struct inet6_dev *idev, const struct in6_addr *addr, u32 flags)
{
	const struct ipv6_devconf *all = addrconf_all_cnf(dev_net(idev->dev));
	struct ifa6_config cfg = {};
	cfg.pfx = addr;
	cfg.plen = 64;
	cfg.ifa_flags = flags | IFA_F_PERMANENT;
	cfg.valid_lft = INFINITY_LIFE_TIME;
	cfg.preferred_lft = INFINITY_LIFE_TIME;
	cfg.scope = IPV6_ADDR_LINKLOCAL;
	cfg.ifa_proto = PROTO_LINKLOCAL;
	// A forwarding host does not use optimistic addresses, whatever the two optimistic settings
	// say.
	if ((all->optimistic_dad || idev->cnf.optimistic_dad) && !all->forwarding)
		cfg.ifa_flags |= IFA_F_OPTIMISTIC;

	struct inet6_ifaddr *ifp = ipv6_add_addr(idev, &cfg, true, nullptr);
	if (IS_ERR(ifp))
		return;
	addrconf_prefix_route(&ifp->addr, ifp->prefix_len, 0, idev->dev, 0, 0, GFP_ATOMIC);
	addrconf_dad_start(ifp);
	// Drops the reference ipv6_add_addr returned. The device's list and the queued work hold their
	// own.
	in6_ifa_put(ifp);
}

void add_v4_addrs(struct inet6_dev *idev)
{
	struct net_device *dev = idev->dev;
	struct net *net = dev_net(dev);
	struct in6_addr addr = {};
	int scope, plen;
	u32 rt_flags = 0;

	memcpy(&addr.s6_addr32[3], dev->dev_addr, 4);

	if (dev->type == ARPHRD_SIT && !(dev->flags & IFF_POINTOPOINT)) {
		scope = IPV6_ADDR_COMPATv4;
		plen = 96;
		rt_flags = RTF_NONEXTHOP;
	} else {
		// Mode NONE stops only the link-local form; the compatible form above is made regardless.
		if (idev->cnf.addr_gen_mode == IN6_ADDR_GEN_MODE_NONE)
			return;
		addr.s6_addr32[0] = htonl(0xfe800000);
		scope = IPV6_ADDR_LINKLOCAL;
		plen = 64;
	}

	// A bound tunnel gets this one address. With a zero endpoint the code goes on to use the IPv4
	// addresses of the devices that are up in the namespace.
	if (addr.s6_addr32[3]) {
		add_v4_addr(idev, &addr, plen, scope, rt_flags);
		return;
	}

	struct net_device *d;
	for_each_netdev(net, d)
	{
		struct in_device *in_dev = __in_dev_get_rtnl(d);
		if (!in_dev || !(d->flags & IFF_UP))
			continue;
		int flag = scope;
		struct in_ifaddr *ifa;
		in_dev_for_each_ifa_rtnl(ifa, in_dev)
		{
			addr.s6_addr32[3] = ifa->ifa_local;
			// Link-scope IPv4 addresses mean nothing beyond their own link, so they are skipped.
			if (ifa->ifa_scope == RT_SCOPE_LINK)
				continue;
			if (ifa->ifa_scope >= RT_SCOPE_HOST) {
				if (idev->dev->flags & IFF_POINTOPOINT)
					continue;
				flag |= IPV6_ADDR_LOOPBACK;
			}
			add_v4_addr(idev, &addr, plen, flag, rt_flags);
		}
	}
}

// Picks the address scheme by device type. Running it again on each link-up is expected, and the
// helpers find the existing record before making one.
void addrconf_init_auto_addrs(struct net_device *dev)
{
	switch (dev->type) {
	case ARPHRD_LOOPBACK:
		init_loopback(dev);
		return;
	case ARPHRD_SIT:
		sit_config(dev);
		return;
	case ARPHRD_IPGRE:
	case ARPHRD_IP6GRE:
		gre_config(dev);
		return;
	case ARPHRD_ETHER:
	case ARPHRD_ARCNET:
	case ARPHRD_IEEE1394:
	case ARPHRD_INFINIBAND:
	case ARPHRD_RAWIP:
	case ARPHRD_TUNNEL:
	case ARPHRD_TUNNEL6:
	case ARPHRD_FDDI:
	case ARPHRD_6LOWPAN:
	case ARPHRD_NONE:
		dev_config(dev);
		return;
	}
	// Other types get no automatic address, only multicast when they are up and support it.
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (idev && (dev->flags & IFF_UP) && (dev->flags & IFF_MULTICAST))
		ipv6_mc_up(idev);
}

// Runs under the RTNL lock, which keeps the record found here in place for the whole event. An
// error wrapped by notifier_from_errno is passed back to whoever raised the event.
int addrconf_notify(struct notifier_block *nb, unsigned long event, void *ptr)
{
	(void)nb;
	struct net_device *dev = static_cast<struct netdev_notifier_info *>(ptr)->dev;
	struct inet6_dev *idev = __in6_dev_get(dev);
	ASSERT_RTNL();

	switch (event) {
	case NETDEV_REGISTER:
		// The minimum is 1280 bytes, so a device registered with an MTU of 576 starts without a
		// record. It can get one later, from NETDEV_CHANGEMTU or NETDEV_UP.
		if (!idev && dev->mtu >= IPV6_MIN_MTU) {
			idev = ipv6_add_dev(dev);
			if (IS_ERR(idev))
				return notifier_from_errno(PTR_ERR(idev));
		}
		break;
	case NETDEV_CHANGEMTU:
		if (dev->mtu < IPV6_MIN_MTU) {
			mtu_too_small(dev);
			break;
		}
		if (idev) {
			set_mtu6(idev, dev);
			break;
		}
		// No record and a sufficient MTU: IPv6 starts afresh. If the device is not ready, the
		// later up or change event does the rest.
		idev = ipv6_add_dev(dev);
		if (IS_ERR(idev) || !(idev->if_flags & IDEV_READY))
			break;
		return dev_up(dev, event, ptr, idev, true);
	case NETDEV_UP:
	case NETDEV_CHANGE:
		return dev_up(dev, event, ptr, idev, false);
	case NETDEV_DOWN:
		addrconf_ifdown(dev, false);
		break;
	case NETDEV_UNREGISTER:
		addrconf_ifdown(dev, true);
		break;
	case NETDEV_CHANGENAME:
		if (idev)
			return change_name(idev);
		break;
	// The link-layer form of a multicast group depends on the device type, so the mappings are
	// undone before the change and made again after it.
	case NETDEV_PRE_TYPE_CHANGE:
		if (idev)
			ipv6_mc_unmap(idev);
		break;
	case NETDEV_POST_TYPE_CHANGE:
		if (idev)
			ipv6_mc_remap(idev);
		break;
	case NETDEV_CHANGEUPPER: {
		auto *info = static_cast<struct netdev_notifier_changeupper_info *>(ptr);
		// Joining or leaving an L3 master moves the device to another routing domain, so its
		// addresses and routes are taken down as on link-down.
		if (info->upper_dev && netif_is_l3_master(info->upper_dev))
			addrconf_ifdown(dev, false);
		break;
	}
	}
	return NOTIFY_OK;
}

// With unregister the record itself goes; without it the record stays and can be brought up again.
// Routes go first, then the hash entries, temporary links and addresses, then multicast, and last
// the sysctl and neighbour state, because the earlier steps still use the record.
int addrconf_ifdown(struct net_device *dev, bool unregister)
{
	struct net *net = dev_net(dev);
	ASSERT_RTNL();

	// Routes are removed even for a device without a record, before the -ENODEV return.
	rt6_disable_ip(dev, unregister ? NETDEV_UNREGISTER : NETDEV_DOWN);

	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return -ENODEV;

	if (unregister) {
		// Clearing ip6_ptr stops new lookups from finding the record. Readers that already have it
		// can see dead, as addrconf_dad_work does before it completes or probes.
		idev->dead = 1;
		RCU_INIT_POINTER(dev->ip6_ptr, nullptr);
		snmp6_unregister_dev(idev);
	}

	bool keep = keeps_addresses(idev, unregister);
	unhash_addresses(net, dev, keep);

	write_lock_bh(&idev->lock);
	/* The device's own reference keeps this from being the last. */
	if (timer_delete(&idev->rs_timer))
		in6_dev_put(idev);
	bool was_ready = idev->if_flags & IDEV_READY;
	if (!unregister)
		idev->if_flags &= ~(IDEV_RS_SENT | IDEV_RA_RCVD | IDEV_READY);

	// The lock is dropped in each round, so the head is read afresh every time. Each temporary
	// address gives up its reference to its public address, and then the list's reference to it is
	// dropped.
	while (!list_empty(&idev->tempaddr_list)) {
		struct inet6_ifaddr *ifa = list_first_entry(&idev->tempaddr_list, struct inet6_ifaddr, tmp_list);
		list_del(&ifa->tmp_list);
		write_unlock_bh(&idev->lock);
		spin_lock_bh(&ifa->lock);
		if (ifa->ifpub) {
			in6_ifa_put(ifa->ifpub);
			ifa->ifpub = nullptr;
		}
		spin_unlock_bh(&ifa->lock);
		in6_ifa_put(ifa);
		write_lock_bh(&idev->lock);
	}

	LIST_HEAD(del_list);
	struct inet6_ifaddr *ifa;
	// The second list lets the loop below work without idev->lock and still end: kept addresses
	// stay on addr_list, so waiting for that list to empty would never finish.
	list_for_each_entry(ifa, &idev->addr_list, if_list) list_add_tail(&ifa->if_list_aux, &del_list);
	write_unlock_bh(&idev->lock);

	while (!list_empty(&del_list)) {
		ifa = list_first_entry(&del_list, struct inet6_ifaddr, if_list_aux);
		list_del(&ifa->if_list_aux);
		addrconf_del_dad_work(ifa);

		bool kept = keep && (ifa->flags & IFA_F_PERMANENT) &&
			    !(ipv6_addr_type(&ifa->addr) & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK));
		struct fib6_info *rt = nullptr;
		int state;

		spin_lock_bh(&ifa->lock);
		if (kept) {
			/* Back to tentative: DAD runs again on the next up. */
			ifa->state = INET6_IFADDR_STATE_PREDAD;
			if (!(ifa->flags & IFA_F_NODAD))
				ifa->flags |= IFA_F_TENTATIVE;
			// The route is detached under ifa->lock, which leaves rt null for restore_permanent to
			// fill, and is deleted after the lock is released.
			rt = ifa->rt;
			ifa->rt = nullptr;
			state = INET6_IFADDR_STATE_PREDAD;
		} else {
			state = ifa->state;
			ifa->state = INET6_IFADDR_STATE_DEAD;
		}
		spin_unlock_bh(&ifa->lock);

		/* The deletion takes the address's reference with it. */
		if (rt)
			ip6_del_rt(net, rt, false);

		if (kept) {
			leave_groups(ifa);
			continue;
		}
		// An address that was already DEAD has been announced by whoever killed it, so only its
		// groups are left here. Otherwise the old state was live and the removal is notified.
		if (state != INET6_IFADDR_STATE_DEAD) {
			__ipv6_ifa_notify(RTM_DELADDR, ifa);
			inet6addr_notifier_call_chain(NETDEV_DOWN, ifa);
		} else {
			leave_groups(ifa);
		}
		write_lock_bh(&idev->lock);
		// Readers under RCU may still be on this entry, so it is unlinked with the RCU form before
		// the list's reference is dropped.
		list_del_rcu(&ifa->if_list);
		in6_ifa_put(ifa);
		write_unlock_bh(&idev->lock);
	}

	if (unregister) {
		ipv6_ac_destroy_dev(idev);
		ipv6_mc_destroy_dev(idev);
	} else if (was_ready) {
		ipv6_mc_down(idev);
	}
	WRITE_ONCE(idev->tstamp, jiffies);
	idev->ra_mtu = 0;

	if (unregister) {
		addrconf_sysctl_unregister(idev);
		neigh_parms_release(&nd_tbl, idev->nd_parms);
		neigh_ifdown(&nd_tbl, dev);
		// Drops the reference the device held. The record is released once the remaining holders
		// are gone.
		in6_dev_put(idev);
	}
	return 0;
}

// The caller holds the RTNL lock, and the socket lock is taken inside it; the opposite order
// elsewhere could deadlock. MCAST_EXCLUDE with no sources listed accepts traffic from any sender.
int ipv6_mc_config(struct sock *sk, bool join, const struct in6_addr *addr, int ifindex)
{
	ASSERT_RTNL();
	lock_sock(sk);
	int ret = join ? ipv6_sock_mc_join_ssm(sk, ifindex, addr, MCAST_EXCLUDE) : ipv6_sock_mc_drop(sk, ifindex, addr);
	release_sock(sk);
	return ret;
}

} // extern "C"
