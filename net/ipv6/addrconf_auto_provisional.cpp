/* Until device events and autoconfiguration: no device gets an IPv6
 * record or address by itself, DAD and lifetime checks never run, and a
 * record made by hand is taken apart when its device unregisters. */
#include <korvu/addrconf.h>
#include <korvu/ndisc.h>
#include <korvu/neighbour.h>
#include <korvu/netdevice.h>
#include <korvu/rtnetlink.h>
#include <korvu/workqueue.h>

extern "C" {

void addrconf_dad_work(struct work_struct *) {}

void addrconf_del_dad_work(struct inet6_ifaddr *ifp)
{
	if (cancel_delayed_work(&ifp->dad_work))
		__in6_ifa_put(ifp);
}

void addrconf_rs_timer(struct timer_list *) {}

void addrconf_verify_work(struct work_struct *) {}

void addrconf_init_auto_addrs(struct net_device *) {}

int addrconf_ifdown(struct net_device *dev, bool unregister)
{
	struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
	if (!idev || !unregister)
		return 0;
	idev->dead = 1;
	RCU_INIT_POINTER(dev->ip6_ptr, nullptr);
	while (!list_empty(&idev->addr_list)) {
		struct inet6_ifaddr *ifa = list_first_entry(&idev->addr_list, struct inet6_ifaddr, if_list);
		in6_ifa_hold(ifa);
		ipv6_del_addr(ifa);
	}
	addrconf_sysctl_unregister(idev);
	ipv6_mc_destroy_dev(idev);
	snmp6_unregister_dev(idev);
	neigh_parms_release(&nd_tbl, idev->nd_parms);
	in6_dev_put(idev);
	return 0;
}

int addrconf_notify(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = static_cast<struct netdev_notifier_info *>(ptr)->dev;
	if (event == NETDEV_UNREGISTER)
		addrconf_ifdown(dev, true);
	return NOTIFY_OK;
}
/* Until IPv6 autoconfiguration: a duplicate found for an address only
 * marks it failed, and advertised prefixes configure nothing. */
#include <korvu/addrconf.h>
#include <korvu/spinlock.h>
#include <uapi/korvu/if_addr.h>

extern "C" {

/* Until duplicate-address detection: marked failed, the reference dropped. */
void addrconf_dad_failure(struct sk_buff *, struct inet6_ifaddr *ifp)
{
	spin_lock_bh(&ifp->lock);
	ifp->state = INET6_IFADDR_STATE_ERRDAD;
	ifp->flags |= IFA_F_DADFAILED;
	spin_unlock_bh(&ifp->lock);
	if (refcount_dec_and_test(&ifp->refcnt))
		inet6_ifa_finish_destroy(ifp);
}

/* Until prefix autoconfiguration: ignored. */
void addrconf_prefix_rcv(struct net_device *, u8 *, int, bool) {}
/* Until autoconfiguration: no address gets duplicate detection,
 * lifetime checks or temporary addresses, and no group is auto-joined. */
#include <korvu/addrconf.h>
#include <korvu/errno.h>

extern "C" {

int ipv6_mc_config(struct sock *, bool, const struct in6_addr *, int) { return -EAFNOSUPPORT; }
void addrconf_dad_start(struct inet6_ifaddr *) {}
void addrconf_verify_rtnl(struct net *) {}
void manage_tempaddrs(struct inet6_dev *, struct inet6_ifaddr *, u32, u32, bool, unsigned long) {}
void delete_tempaddrs(struct inet6_dev *, struct inet6_ifaddr *) {}

} // extern "C"
