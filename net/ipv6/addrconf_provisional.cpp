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

int ipv6_chk_addr_and_flags(struct net *, const struct in6_addr *, const struct net_device *, bool, int, u32)
{
	return 0;
}

int ipv6_chk_prefix(const struct in6_addr *, struct net_device *) { return 0; }

int ipv6_get_lladdr(struct net_device *, struct in6_addr *, u32) { return -EADDRNOTAVAIL; }

/* Until address configuration: anycast addresses get no solicited-node
 * group, as there is no neighbour discovery to answer through it. */
void addrconf_join_solict(struct net_device *, const struct in6_addr *) {}

void addrconf_leave_solict(struct inet6_dev *, const struct in6_addr *) {}

} // extern "C"
