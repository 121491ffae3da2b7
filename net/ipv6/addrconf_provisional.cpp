/* Until IPv6 address configuration: no source can be chosen and no
 * address is local to the namespace-wide check; an address added for a
 * device sits on its record's list alone, where the per-device lookups
 * find it. */
#include <korvu/addrconf.h>
#include <korvu/errno.h>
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

} // extern "C"
