/* Until IPv6 address configuration: no device has an IPv6 address, so no
 * address is local. */
#include <korvu/addrconf.h>
#include <korvu/errno.h>

extern "C" {

int ipv6_chk_addr(struct net *, const struct in6_addr *, const struct net_device *, int) { return 0; }

} // extern "C"
