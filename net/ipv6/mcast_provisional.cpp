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

} // extern "C"
