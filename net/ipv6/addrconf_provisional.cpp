/* Until IPv6 link attributes: changes of a device's IPv6 state are not
 * announced to the routing-netlink group of IPv6 link information; the
 * state itself changes as asked. */
#include <korvu/addrconf.h>

extern "C" {

void inet6_ifinfo_notify(int, struct inet6_dev *) {}

} // extern "C"
