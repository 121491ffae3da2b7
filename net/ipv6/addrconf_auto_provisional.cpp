/* Until device events and autoconfiguration: no device gets an IPv6
 * record or address by itself, DAD and lifetime checks never run, and a
 * device that unregisters loses its routes, addresses and record. */
#include <korvu/addrconf.h>
#include <korvu/ip6_route.h>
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
	if (!unregister)
		return 0;
	rt6_disable_ip(dev, NETDEV_UNREGISTER);
	struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
	if (!idev)
		return 0;
	while (!list_empty(&idev->addr_list)) {
		struct inet6_ifaddr *ifa = list_first_entry(&idev->addr_list, struct inet6_ifaddr, if_list);
		in6_ifa_hold(ifa);
		ipv6_del_addr(ifa);
	}
	idev->dead = 1;
	RCU_INIT_POINTER(dev->ip6_ptr, nullptr);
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

} // extern "C"
