/* Until address messages: nothing is announced, no address gets its
 * host route (a removed one lets go of the route it was made with), and
 * address requests and dumps are refused. */
#include <korvu/addrconf.h>
#include <korvu/errno.h>
#include <korvu/ipv6.h>
#include <korvu/netdevice.h>
#include <uapi/korvu/rtnetlink.h>

extern "C" {

void __ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp)
{
	if (event == RTM_DELADDR && ifp->rt) {
		ip6_del_rt(dev_net(ifp->idev->dev), ifp->rt, false);
		ifp->rt = nullptr;
	}
}

int inet6_rtm_newaddr(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *) { return -EOPNOTSUPP; }

int inet6_rtm_deladdr(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *) { return -EOPNOTSUPP; }

int inet6_rtm_getaddr(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *) { return -EOPNOTSUPP; }

int inet6_dump_ifaddr(struct sk_buff *, struct netlink_callback *) { return 0; }

int inet6_dump_ifmcaddr(struct sk_buff *, struct netlink_callback *) { return 0; }

int inet6_dump_ifacaddr(struct sk_buff *, struct netlink_callback *) { return 0; }

} // extern "C"
