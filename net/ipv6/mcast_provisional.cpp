/* Until IPv6 multicast: a device's groups are kept on its list with a
 * user count, and nothing is ever reported or filtered; anycast
 * addresses are not kept. */
#include <korvu/addrconf.h>
#include <korvu/errno.h>
#include <korvu/ipv6.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>

extern "C" {

int sysctl_mld_max_msf = 64;
int sysctl_mld_qrv = 2;

void ipv6_mc_init_dev(struct inet6_dev *idev) { mutex_init(&idev->mc_lock); }

void ipv6_mc_up(struct inet6_dev *) {}

int __ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr, unsigned int)
{
	struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
	if (!idev)
		return -EINVAL;
	for (struct ifmcaddr6 *mc = rtnl_dereference(idev->mc_list); mc; mc = rtnl_dereference(mc->next)) {
		if (ipv6_addr_equal(&mc->mca_addr, addr)) {
			mc->mca_users++;
			return 0;
		}
	}
	auto *mc = static_cast<struct ifmcaddr6 *>(kzalloc(sizeof(struct ifmcaddr6), GFP_KERNEL));
	if (!mc)
		return -ENOMEM;
	mc->mca_addr = *addr;
	mc->idev = idev;
	mc->mca_users = 1;
	refcount_set(&mc->mca_refcnt, 1);
	mc->next = idev->mc_list;
	rcu_assign_pointer(idev->mc_list, mc);
	return 0;
}

int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr) { return __ipv6_dev_mc_inc(dev, addr, 0); }

int __ipv6_dev_mc_dec(struct inet6_dev *idev, const struct in6_addr *addr)
{
	for (struct ifmcaddr6 __rcu **p = &idev->mc_list; *p; p = &(*p)->next) {
		struct ifmcaddr6 *mc = rtnl_dereference(*p);
		if (!ipv6_addr_equal(&mc->mca_addr, addr))
			continue;
		if (--mc->mca_users == 0) {
			rcu_assign_pointer(*p, mc->next);
			kfree_rcu(mc, rcu);
		}
		return 0;
	}
	return -ENOENT;
}

int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr)
{
	struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
	return idev ? __ipv6_dev_mc_dec(idev, addr) : -ENODEV;
}

void ipv6_mc_destroy_dev(struct inet6_dev *idev)
{
	struct ifmcaddr6 *mc;
	while ((mc = rtnl_dereference(idev->mc_list))) {
		rcu_assign_pointer(idev->mc_list, mc->next);
		kfree_rcu(mc, rcu);
	}
}

int __ipv6_dev_ac_inc(struct inet6_dev *, const struct in6_addr *) { return 0; }

int __ipv6_dev_ac_dec(struct inet6_dev *, const struct in6_addr *) { return 0; }
/* Until IPv6 multicast and anycast: devices keep no groups, so there is
 * nothing to start, stop, map or report, and socket joins fail. */
#include <korvu/addrconf.h>
#include <korvu/errno.h>

extern "C" {

void ipv6_mc_up(struct inet6_dev *) {}
void ipv6_mc_down(struct inet6_dev *) {}
void ipv6_mc_unmap(struct inet6_dev *) {}
void ipv6_mc_remap(struct inet6_dev *) {}
void ipv6_mc_destroy_dev(struct inet6_dev *) {}
void ipv6_mc_dad_complete(struct inet6_dev *) {}
int ipv6_sock_mc_join_ssm(struct sock *, int, const struct in6_addr *, unsigned int) { return -EAFNOSUPPORT; }
int ipv6_sock_mc_drop(struct sock *, int, const struct in6_addr *) { return -EADDRNOTAVAIL; }
int __ipv6_dev_ac_dec(struct inet6_dev *, const struct in6_addr *) { return -ENOENT; }
void ipv6_ac_destroy_dev(struct inet6_dev *) {}
/* Until multicast listener discovery and anycast: queries and reports are
 * dropped unread, and no address is an anycast source. */
#include <korvu/addrconf.h>
#include <korvu/skbuff.h>

extern "C" {

void igmp6_event_query(struct sk_buff *skb) { kfree_skb(skb); }

void igmp6_event_report(struct sk_buff *skb) { kfree_skb(skb); }

bool ipv6_chk_acast_addr_src(struct net *, struct net_device *, const struct in6_addr *) { return false; }
/* Until IPv6 multicast and anycast: a device joins no group at its link
 * layer and holds no anycast address. */
#include <korvu/addrconf.h>

extern "C" {

/* Until IPv6 multicast: nothing is joined. */
int ipv6_dev_mc_inc(struct net_device *, const struct in6_addr *) { return 0; }

/* Until IPv6 multicast: nothing was joined. */
int ipv6_dev_mc_dec(struct net_device *, const struct in6_addr *) { return 0; }

/* Until IPv6 anycast: no anycast address anywhere. */
bool ipv6_chk_acast_addr(struct net *, struct net_device *, const struct in6_addr *) { return false; }
/* Until anycast addresses: a device joins none. */
#include <korvu/addrconf.h>
#include <korvu/errno.h>

extern "C" {

int __ipv6_dev_ac_inc(struct inet6_dev *, const struct in6_addr *) { return 0; }
int __ipv6_dev_ac_dec(struct inet6_dev *, const struct in6_addr *) { return -ENOENT; }

} // extern "C"
