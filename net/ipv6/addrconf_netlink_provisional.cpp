/* Until address messages: nothing is announced, no address gets its
 * host route, and address requests and dumps are refused. */
#include <korvu/addrconf.h>
#include <korvu/errno.h>
/* Until IPv6 address messages: address and link changes are announced to
 * no one. */
#include <korvu/addrconf.h>

extern "C" {

void __ipv6_ifa_notify(int, struct inet6_ifaddr *) {}

int inet6_rtm_newaddr(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *) { return -EOPNOTSUPP; }

int inet6_rtm_deladdr(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *) { return -EOPNOTSUPP; }

int inet6_rtm_getaddr(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *) { return -EOPNOTSUPP; }

int inet6_dump_ifaddr(struct sk_buff *, struct netlink_callback *) { return 0; }

int inet6_dump_ifmcaddr(struct sk_buff *, struct netlink_callback *) { return 0; }

int inet6_dump_ifacaddr(struct sk_buff *, struct netlink_callback *) { return 0; }
void inet6_ifinfo_notify(int, struct inet6_dev *) {}

} // extern "C"
