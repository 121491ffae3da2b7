/* Until source-address selection: no source can be chosen. */
/* Until IPv6 address configuration: no device has an IPv6 address, so no
 * address is local. */
/* Until IPv6 address configuration: no source can be chosen and no
 * address is local to the namespace-wide check; an address added for a
 * device sits on its record's list alone, where the per-device lookups
 * find it. */
#include <korvu/addrconf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/rwlock.h>
#include <korvu/slab.h>
#include <uapi/korvu/if_addr.h>

extern "C" {

int ipv6_dev_get_saddr(struct net *, const struct net_device *, const struct in6_addr *, unsigned int,
		       struct in6_addr *)
{
	return -EADDRNOTAVAIL;
}

/* Until IPv6 netconf messages: no record change is announced. */
void inet6_netconf_notify_devconf(struct net *, int, int, int, struct ipv6_devconf *) {}

/* Until routers are learnt from advertisements: there are none to purge. */
void rt6_purge_dflt_routers(struct net *) {}

/* Until device records and addresses: no device gets an IPv6 record or an
 * address, so automatic configuration never has anything to work on. */
struct workqueue_struct *addrconf_wq;
struct inet6_dev *ipv6_add_dev(struct net_device *) { return (struct inet6_dev *)ERR_PTR(-EAFNOSUPPORT); }
struct inet6_dev *ipv6_find_idev(struct net_device *) { return (struct inet6_dev *)ERR_PTR(-EAFNOSUPPORT); }
struct inet6_dev *addrconf_add_dev(struct net_device *) { return (struct inet6_dev *)ERR_PTR(-EAFNOSUPPORT); }
void addrconf_add_mroute(struct net_device *) {}
int addrconf_sysctl_register(struct inet6_dev *) { return -EAFNOSUPPORT; }
void addrconf_sysctl_unregister(struct inet6_dev *) {}
struct inet6_ifaddr *ipv6_add_addr(struct inet6_dev *, struct ifa6_config *, bool, struct netlink_ext_ack *)
{
	return (struct inet6_ifaddr *)ERR_PTR(-EAFNOSUPPORT);
}
void ipv6_del_addr(struct inet6_ifaddr *) {}
void ipv6_ifa_notify(int, struct inet6_ifaddr *) {}
void add_addr(struct inet6_dev *, const struct in6_addr *, int, int, u8) {}
void addrconf_prefix_route(const struct in6_addr *, int, u32, struct net_device *, unsigned long, u32, gfp_t) {}
struct fib6_info *addrconf_get_prefix_route(const struct in6_addr *, int, const struct net_device *, u32, u32,
					    bool)
{
	return nullptr;
}
void addrconf_join_solict(struct net_device *, const struct in6_addr *) {}
void addrconf_leave_solict(struct inet6_dev *, const struct in6_addr *) {}
struct inet6_ifaddr *ipv6_get_ifaddr(struct net *, const struct in6_addr *, struct net_device *, int)
{
	return nullptr;
}
int ipv6_get_lladdr(struct net_device *, struct in6_addr *, u32) { return -EADDRNOTAVAIL; }
void inet6_ifa_finish_destroy(struct inet6_ifaddr *) {}
int ipv6_chk_addr(struct net *, const struct in6_addr *, const struct net_device *, int) { return 0; }

/* Until IPv6 address configuration: linked to the record's list only. */
struct inet6_ifaddr *ipv6_add_addr(struct inet6_dev *idev, struct ifa6_config *cfg, bool can_block,
				   struct netlink_ext_ack *)
{
	auto *ifa = (struct inet6_ifaddr *)kzalloc(sizeof(struct inet6_ifaddr), can_block ? GFP_KERNEL : GFP_ATOMIC);
	if (!ifa)
		return (struct inet6_ifaddr *)ERR_PTR(-ENOMEM);
	ifa->addr = *cfg->pfx;
	ifa->prefix_len = cfg->plen;
	ifa->flags = cfg->ifa_flags;
	ifa->scope = cfg->scope;
	ifa->valid_lft = cfg->valid_lft;
	ifa->prefered_lft = cfg->preferred_lft;
	ifa->idev = idev;
	spin_lock_init(&ifa->lock);
	refcount_set(&ifa->refcnt, 2);
	refcount_inc(&idev->refcnt);
	write_lock_bh(&idev->lock);
	list_add_tail(&ifa->if_list, &idev->addr_list);
	write_unlock_bh(&idev->lock);
	return ifa;
}

/* Until IPv6 address configuration: unlinked and released. */
void ipv6_del_addr(struct inet6_ifaddr *ifp)
{
	write_lock_bh(&ifp->idev->lock);
	list_del_init(&ifp->if_list);
	write_unlock_bh(&ifp->idev->lock);
	if (refcount_dec_and_test(&ifp->refcnt))
		inet6_ifa_finish_destroy(ifp);
	if (refcount_dec_and_test(&ifp->refcnt))
		inet6_ifa_finish_destroy(ifp);
}

/* Until IPv6 address configuration: frees the record. */
void inet6_ifa_finish_destroy(struct inet6_ifaddr *ifp)
{
	in6_dev_put(ifp->idev);
	kfree(ifp);
}

/* Until IPv6 address configuration: the device's own list, when given. */
struct inet6_ifaddr *ipv6_get_ifaddr(struct net *, const struct in6_addr *addr, struct net_device *dev, int)
{
	struct inet6_ifaddr *found = nullptr, *ifa;

	rcu_read_lock();
	struct inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
	if (idev) {
		read_lock_bh(&idev->lock);
		list_for_each_entry (ifa, &idev->addr_list, if_list) {
			if (ipv6_addr_equal(&ifa->addr, addr) && refcount_inc_not_zero(&ifa->refcnt)) {
				found = ifa;
				break;
			}
		}
		read_unlock_bh(&idev->lock);
	}
	rcu_read_unlock();
	return found;
}

/* Until IPv6 address configuration: the first fitting link-local one. */
int ipv6_get_lladdr(struct net_device *dev, struct in6_addr *addr, u32 banned_flags)
{
	int err = -EADDRNOTAVAIL;
	struct inet6_ifaddr *ifa;

	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (idev) {
		read_lock_bh(&idev->lock);
		list_for_each_entry (ifa, &idev->addr_list, if_list) {
			if ((ipv6_addr_type(&ifa->addr) & IPV6_ADDR_LINKLOCAL) && !(ifa->flags & banned_flags)) {
				*addr = ifa->addr;
				err = 0;
				break;
			}
		}
		read_unlock_bh(&idev->lock);
	}
	rcu_read_unlock();
	return err;
}

/* Until IPv6 address configuration: the prefixes of the device's list. */
int ipv6_chk_prefix(const struct in6_addr *addr, struct net_device *dev)
{
	int onlink = 0;
	struct inet6_ifaddr *ifa;

	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (idev) {
		read_lock_bh(&idev->lock);
		list_for_each_entry (ifa, &idev->addr_list, if_list) {
			if (ipv6_prefix_equal(addr, &ifa->addr, ifa->prefix_len)) {
				onlink = 1;
				break;
			}
		}
		read_unlock_bh(&idev->lock);
	}
	rcu_read_unlock();
	return onlink;
}

/* Until IPv6 link messages: nobody is told. */
void inet6_ifinfo_notify(int, struct inet6_dev *) {}
int ipv6_chk_addr_and_flags(struct net *, const struct in6_addr *, const struct net_device *, bool, int, u32)
{
	return 0;
}

int ipv6_chk_prefix(const struct in6_addr *, struct net_device *) { return 0; }

int ipv6_get_lladdr(struct net_device *, struct in6_addr *, u32) { return -EADDRNOTAVAIL; }

/* Until address configuration: anycast addresses get no solicited-node
 * group, as there is no neighbour discovery to answer through it. */
void addrconf_join_solict(struct net_device *, const struct in6_addr *) {}

// Until address records: none is made, found or removed, and no prefix
// route goes with one.
struct inet6_dev *ipv6_find_idev(struct net_device *) { return (struct inet6_dev *)ERR_PTR(-EAFNOSUPPORT); }
struct inet6_dev *addrconf_add_dev(struct net_device *) { return (struct inet6_dev *)ERR_PTR(-EAFNOSUPPORT); }
struct inet6_ifaddr *ipv6_add_addr(struct inet6_dev *, struct ifa6_config *, bool, struct netlink_ext_ack *)
{
	return (struct inet6_ifaddr *)ERR_PTR(-EAFNOSUPPORT);
}
void ipv6_del_addr(struct inet6_ifaddr *) {}
struct inet6_ifaddr *ipv6_get_ifaddr(struct net *, const struct in6_addr *, struct net_device *, int) { return nullptr; }
void inet6_ifa_finish_destroy(struct inet6_ifaddr *) {}
void addrconf_prefix_route(const struct in6_addr *, int, u32, struct net_device *, unsigned long, u32, gfp_t) {}
struct fib6_info *addrconf_get_prefix_route(const struct in6_addr *, int, const struct net_device *, u32, u32, bool)
{
	return nullptr;
}
int modify_prefix_route(struct net *, struct inet6_ifaddr *, unsigned long, u32, bool) { return -ENOENT; }
enum cleanup_prefix_rt_t check_cleanup_prefix_route(struct inet6_ifaddr *, unsigned long *)
{
	return CLEANUP_PREFIX_RT_NOP;
}
void cleanup_prefix_route(struct inet6_ifaddr *, unsigned long, bool, bool) {}
void addrconf_leave_solict(struct inet6_dev *, const struct in6_addr *) {}

} // extern "C"
