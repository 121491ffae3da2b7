/* Until IPv6 link attributes and netconf messages: changes of a device's
 * IPv6 state and settings are not announced to routing-netlink listeners;
 * the state and settings themselves change as asked. */
#include <korvu/addrconf.h>

extern "C" {

void inet6_ifinfo_notify(int, struct inet6_dev *) {}

void inet6_netconf_notify_devconf(struct net *, int, int, int, struct ipv6_devconf *) {}

} // extern "C"
