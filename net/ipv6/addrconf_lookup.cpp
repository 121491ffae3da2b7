/* Questions the IPv6 stack asks of the configured addresses: is this
 * address local and where, is a destination on a connected prefix, which
 * link-local address has a device; and the final release of an address
 * record. */
#include <korvu/addrconf.h>
#include <korvu/bug.h>
#include <korvu/ipv6.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/if_addr.h>

#include "addrconf_internal.h"

namespace {

/* The layer-3 domain of dev: itself as a master, its master as a slave. */
const struct net_device *l3_domain(const struct net_device *dev)
{
	if (!dev)
		return nullptr;
	if (netif_is_l3_master(dev))
		return dev;
	if (netif_is_l3_slave(dev))
		return netdev_master_upper_dev_get_rcu(const_cast<struct net_device *>(dev));
	return nullptr;
}

/* Link and host scope addresses belong to their own device only. */
bool scope_is_local(const struct inet6_ifaddr *ifp)
{
	return ifp->scope & (IFA_LINK | IFA_HOST);
}

// The walks below find a record only if it was inserted under the same hash of net and address.
// Different addresses can share a bucket, so each walk still compares the full address.
struct hlist_head *addr_bucket(struct net *net, const struct in6_addr *addr)
{
	return &net->ipv6.inet6_addr_lst[inet6_addr_hash(net, addr)];
}

// RCU callback that frees the record after a grace period, so a reader still walking a bucket or a
// device's list does not touch freed memory.
void inet6_ifa_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct inet6_ifaddr, rcu));
}

} // namespace

extern "C" {

// Returns the device of the first acceptable match, or null. The pointer is handed out after the
// RCU section has ended and without a reference, so a caller that dereferences it needs protection
// of its own.
struct net_device *__ipv6_chk_addr_and_flags(struct net *net, const struct in6_addr *addr,
					     const struct net_device *dev, bool skip_dev_check, int strict,
					     u32 banned_flags)
{
	struct net_device *found = nullptr;
	struct inet6_ifaddr *ifp;

	rcu_read_lock();
	// Taken before skip_dev_check clears dev: the device test can be waived, the layer-3 domain
	// must still match. A null dev gives a null domain, which matches only devices that have none.
	const struct net_device *l3mdev = l3_domain(dev);
	if (skip_dev_check)
		dev = nullptr;
	hlist_for_each_entry_rcu (ifp, addr_bucket(net, addr), addr_lst) {
		struct net_device *ndev = ifp->idev->dev;
		if (l3_domain(ndev) != l3mdev)
			continue;
		/* An optimistic address is usable although still tentative. */
		u32 flags = READ_ONCE(ifp->flags);
		// Only the local copy changes, so a caller that bans IFA_F_TENTATIVE accepts an optimistic
		// address while the record itself stays tentative.
		if (flags & IFA_F_OPTIMISTIC)
			flags &= ~IFA_F_TENTATIVE;
		if (!ipv6_addr_equal(&ifp->addr, addr) || (flags & banned_flags))
			continue;
		// Another device's address passes only if its scope is wider than link or host and strict
		// is 0. A link-local address on one device, asked for on another, fails with either value
		// of strict; a global one passes with 0 and fails with 1.
		if (!dev || ndev == dev || !(scope_is_local(ifp) || strict)) {
			found = ndev;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

int ipv6_chk_addr(struct net *net, const struct in6_addr *addr, const struct net_device *dev, int strict)
{
	return ipv6_chk_addr_and_flags(net, addr, dev, !dev, strict, IFA_F_TENTATIVE);
}

int ipv6_chk_addr_and_flags(struct net *net, const struct in6_addr *addr, const struct net_device *dev,
			    bool skip_dev_check, int strict, u32 banned_flags)
{
	return __ipv6_chk_addr_and_flags(net, addr, dev, skip_dev_check, strict, banned_flags) != nullptr;
}

struct net_device *ipv6_dev_find(struct net *net, const struct in6_addr *addr, struct net_device *dev)
{
	return __ipv6_chk_addr_and_flags(net, addr, dev, !dev, 1, IFA_F_TENTATIVE);
}

// Returns the record with a reference that the caller drops with in6_ifa_put, or null. Flags and
// layer-3 domain are not looked at, so a tentative address is found too.
struct inet6_ifaddr *ipv6_get_ifaddr(struct net *net, const struct in6_addr *addr, struct net_device *dev,
				     int strict)
{
	struct inet6_ifaddr *ifp, *result = nullptr;

	rcu_read_lock();
	hlist_for_each_entry_rcu (ifp, addr_bucket(net, addr), addr_lst) {
		if (!ipv6_addr_equal(&ifp->addr, addr))
			continue;
		if (!dev || ifp->idev->dev == dev || !(scope_is_local(ifp) || strict)) {
			/* One whose last reference is gone is on its way out. */
			if (in6_ifa_hold_safe(ifp)) {
				result = ifp;
				break;
			}
		}
	}
	rcu_read_unlock();
	return result;
}

int ipv6_chk_home_addr(struct net *net, const struct in6_addr *addr)
{
	struct inet6_ifaddr *ifp;
	int ret = 0;

	rcu_read_lock();
	hlist_for_each_entry_rcu (ifp, addr_bucket(net, addr), addr_lst) {
		if (ipv6_addr_equal(&ifp->addr, addr) && (ifp->flags & IFA_F_HOMEADDRESS)) {
			ret = 1;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

// Returns 1 when a local segment follows a foreign one and at least two local segments came before
// it. With L for local and X for foreign, L L X L gives 1 at the fourth segment, while L X L only
// brings the count to two and gives 0.
int ipv6_chk_rpl_srh_loop(struct net *net, const struct in6_addr *segs, unsigned char nsegs)
{
	int local = 0;
	bool separated = false;

	rcu_read_lock();
	for (unsigned int i = 0; i < nsegs; i++) {
		bool is_local = false;
		struct inet6_ifaddr *ifp;
		hlist_for_each_entry_rcu (ifp, addr_bucket(net, &segs[i]), addr_lst) {
			if (ipv6_addr_equal(&ifp->addr, &segs[i])) {
				is_local = true;
				break;
			}
		}
		if (!is_local) {
			separated = true;
			continue;
		}
		/* Back here after leaving through another node. */
		if (local >= 2 && separated) {
			rcu_read_unlock();
			return 1;
		}
		local++;
		separated = false;
	}
	rcu_read_unlock();
	return 0;
}

// Compares under one length chosen by the caller, where ipv6_chk_prefix uses the length of each
// address.
bool ipv6_chk_custom_prefix(const struct in6_addr *addr, unsigned int prefix_len, struct net_device *dev)
{
	bool ret = false;

	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (idev) {
		struct inet6_ifaddr *ifa;
		list_for_each_entry_rcu (ifa, &idev->addr_list, if_list) {
			if (ipv6_prefix_equal(addr, &ifa->addr, prefix_len)) {
				ret = true;
				break;
			}
		}
	}
	rcu_read_unlock();
	return ret;
}

int ipv6_chk_prefix(const struct in6_addr *addr, struct net_device *dev)
{
	int ret = 0;

	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (idev) {
		struct inet6_ifaddr *ifa;
		list_for_each_entry_rcu (ifa, &idev->addr_list, if_list) {
			if (ipv6_prefix_equal(addr, &ifa->addr, ifa->prefix_len)) {
				ret = 1;
				break;
			}
		}
	}
	rcu_read_unlock();
	return ret;
}

// Writes *addr only on success. A device without IPv6 state and one without a permitted link-local
// address both give -EADDRNOTAVAIL.
int ipv6_get_lladdr(struct net_device *dev, struct in6_addr *addr, u32 banned_flags)
{
	int err = -EADDRNOTAVAIL;

	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (idev) {
		struct inet6_ifaddr *ifp;
		// The reverse walk follows the backward links, which RCU list traversal does not cover, so
		// the list has to be locked.
		read_lock_bh(&idev->lock);
		/* Narrowest scopes sit at the end of the list. */
		list_for_each_entry_reverse (ifp, &idev->addr_list, if_list) {
			if (ifp->scope > IFA_LINK)
				break;
			if (ifp->scope == IFA_LINK && !(ifp->flags & banned_flags)) {
				*addr = ifp->addr;
				err = 0;
				break;
			}
		}
		read_unlock_bh(&idev->lock);
	}
	rcu_read_unlock();
	return err;
}

// Expects a record that is out of the hash and in the DEAD state; one in another state is reported
// and not freed. The reference on the device's IPv6 state goes early, so ifp->idev must not be
// used after that.
void inet6_ifa_finish_destroy(struct inet6_ifaddr *ifp)
{
	WARN_ON(!hlist_unhashed(&ifp->addr_lst));
	in6_dev_put(ifp->idev);
	if (cancel_delayed_work(&ifp->dad_work))
		pr_notice("IPv6: delayed DAD work was pending while freeing ifa=%p\n", ifp);
	if (ifp->state != INET6_IFADDR_STATE_DEAD) {
		pr_warn("IPv6: Freeing alive inet6 address %p\n", ifp);
		return;
	}
	call_rcu(&ifp->rcu, inet6_ifa_free_rcu);
}

} // extern "C"
