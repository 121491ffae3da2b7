/* Until source-address selection: no source can be chosen. */
/* Until IPv6 address configuration: no device has an IPv6 address, so no
 * address is local. */
#include <korvu/addrconf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ip6_route.h>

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

} // extern "C"
