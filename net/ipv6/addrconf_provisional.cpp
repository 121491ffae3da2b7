/* Until IPv6 addressing: no device has an IPv6 address, so no address is
 * local. */
#include <korvu/ipv6.h>

extern "C" {

int ipv6_chk_addr(struct net *, const struct in6_addr *, const struct net_device *, int) { return 0; }

} // extern "C"
