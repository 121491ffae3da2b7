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
