/* Until IPv6 multicast and anycast: devices keep no groups, so there is
 * nothing to start, stop, map or report, and socket joins fail. */
#include <korvu/addrconf.h>
#include <korvu/errno.h>

extern "C" {

void ipv6_mc_up(struct inet6_dev *) {}
void ipv6_mc_down(struct inet6_dev *) {}
void ipv6_mc_unmap(struct inet6_dev *) {}
void ipv6_mc_remap(struct inet6_dev *) {}
void ipv6_mc_destroy_dev(struct inet6_dev *) {}
void ipv6_mc_dad_complete(struct inet6_dev *) {}
int ipv6_sock_mc_join_ssm(struct sock *, int, const struct in6_addr *, unsigned int) { return -EAFNOSUPPORT; }
int ipv6_sock_mc_drop(struct sock *, int, const struct in6_addr *) { return -EADDRNOTAVAIL; }
int __ipv6_dev_ac_dec(struct inet6_dev *, const struct in6_addr *) { return -ENOENT; }
void ipv6_ac_destroy_dev(struct inet6_dev *) {}

} // extern "C"
