/* Until anycast addresses: a device joins none. */
#include <korvu/addrconf.h>
#include <korvu/errno.h>

extern "C" {

int __ipv6_dev_ac_inc(struct inet6_dev *, const struct in6_addr *) { return 0; }
int __ipv6_dev_ac_dec(struct inet6_dev *, const struct in6_addr *) { return -ENOENT; }

} // extern "C"
