/* Until source-address selection: no source can be chosen. */
#include <korvu/addrconf.h>
#include <korvu/errno.h>
#include <korvu/ip6_route.h>

extern "C" {

int ipv6_dev_get_saddr(struct net *, const struct net_device *, const struct in6_addr *, unsigned int,
		       struct in6_addr *)
{
	return -EADDRNOTAVAIL;
}

/* Until IPv6 netconf messages: no record change is announced. */
void inet6_netconf_notify_devconf(struct net *, int, int, int, struct ipv6_devconf *) {}

/* Until routers are learnt from advertisements: there are none to purge. */
void rt6_purge_dflt_routers(struct net *) {}

} // extern "C"
