/* Until IPv6 address messages: address and link changes are announced to
 * no one. */
#include <korvu/addrconf.h>

extern "C" {

void __ipv6_ifa_notify(int, struct inet6_ifaddr *) {}
void inet6_ifinfo_notify(int, struct inet6_dev *) {}

} // extern "C"
