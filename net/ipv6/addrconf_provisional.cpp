/* Until IPv6 address configuration: no device has an IPv6 address, so no
 * source can be chosen and no address is local. */
#include <korvu/addrconf.h>
#include <korvu/errno.h>

extern "C" {

int ipv6_dev_get_saddr(struct net *, const struct net_device *, const struct in6_addr *, unsigned int,
		       struct in6_addr *)
{
	return -EADDRNOTAVAIL;
}

int ipv6_chk_addr(struct net *, const struct in6_addr *, const struct net_device *, int) { return 0; }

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
