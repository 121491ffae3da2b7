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

} // extern "C"
