/* The protocol-independent multicast options of IPv6 sockets (42 to 48):
 * each request is read in the native or the 32-bit layout by the readers
 * IPv4 shares, checked to name IPv6 groups and sources, and handed to the
 * socket's memberships. Setting runs with the routing-netlink lock and
 * then the socket lock held; reading a filter takes them itself. */
#include <korvu/addrconf.h>
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/igmp.h>
#include <korvu/ip.h>
#include <korvu/ipv6.h>
#include <korvu/net_namespace.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <uapi/korvu/igmp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>

#include "ipv6_sockglue_internal.h"

namespace {

const struct in6_addr *sin6_addr_of(const struct __kernel_sockaddr_storage *ss)
{
	return &((const struct sockaddr_in6 *)ss)->sin6_addr;
}

int join_leave(struct sock *sk, int optname, sockptr_t optval, int optlen, bool compat)
{
	struct group_req greq;
	int err = copy_group_req_from_sockptr(&greq, optval, optlen, compat);

	if (err)
		return err;
	if (greq.gr_group.ss_family != AF_INET6)
		return -EADDRNOTAVAIL;
	const struct in6_addr *group = sin6_addr_of(&greq.gr_group);
	if (optname == MCAST_JOIN_GROUP)
		return __ipv6_sock_mc_join(sk, (int)greq.gr_interface, group, MCAST_EXCLUDE);
	return ipv6_sock_mc_drop(sk, (int)greq.gr_interface, group);
}

int set_msfilter(struct sock *sk, sockptr_t optval, int optlen, bool compat)
{
	struct group_filter *gsf;
	int err = copy_group_filter_from_sockptr(sock_net(sk), optval, optlen, (u32)READ_ONCE(sysctl_mld_max_msf),
						 compat, false, &gsf);

	if (err)
		return err;
	err = ip6_mc_msfilter(sk, gsf, gsf->gf_slist_flex);
	kfree(gsf);
	return err;
}

/* The membership list is read under both locks setting takes. */
int locked_msfget(struct sock *sk, struct group_filter *gsf, sockptr_t optval, size_t ss_offset)
{
	rtnl_lock();
	sockopt_lock_sock(sk);
	int err = ip6_mc_msfget(sk, gsf, optval, ss_offset);
	sockopt_release_sock(sk);
	rtnl_unlock();
	return err;
}

} // namespace

int ipv6_sockglue::mcast_setsockopt(struct sock *sk, int optname, sockptr_t optval, unsigned int optlen)
{
	const bool compat = in_compat_syscall();

	switch (optname) {
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP:
		if (compat)
			return compat_ipv6_mcast_join_leave(sk, optname, optval, (int)optlen);
		return ipv6_mcast_join_leave(sk, optname, optval, (int)optlen);
	case MCAST_MSFILTER:
		if (compat)
			return compat_ipv6_set_mcast_msfilter(sk, optval, (int)optlen);
		return set_msfilter(sk, optval, (int)optlen, false);
	}
	return do_ipv6_mcast_group_source(sk, optname, optval, (int)optlen);
}

extern "C" {

int ipv6_mcast_join_leave(struct sock *sk, int optname, sockptr_t optval, int optlen)
{
	return join_leave(sk, optname, optval, optlen, false);
}

int compat_ipv6_mcast_join_leave(struct sock *sk, int optname, sockptr_t optval, int optlen)
{
	return join_leave(sk, optname, optval, optlen, true);
}

int compat_ipv6_set_mcast_msfilter(struct sock *sk, sockptr_t optval, int optlen)
{
	return set_msfilter(sk, optval, optlen, true);
}

int do_ipv6_mcast_group_source(struct sock *sk, int optname, sockptr_t optval, int optlen)
{
	struct group_source_req greqs;
	int err = copy_group_source_from_sockptr(&greqs, optval, optlen);

	if (err)
		return err;
	if (greqs.gsr_group.ss_family != AF_INET6 || greqs.gsr_source.ss_family != AF_INET6)
		return -EADDRNOTAVAIL;

	int omode = MCAST_EXCLUDE, add = 1;
	switch (optname) {
	case MCAST_BLOCK_SOURCE:
		break;
	case MCAST_UNBLOCK_SOURCE:
		add = 0;
		break;
	case MCAST_JOIN_SOURCE_GROUP:
		err = __ipv6_sock_mc_join(sk, (int)greqs.gsr_interface, sin6_addr_of(&greqs.gsr_group),
					  MCAST_INCLUDE);
		if (err && err != -EADDRINUSE)
			return err;
		omode = MCAST_INCLUDE;
		break;
	default: /* MCAST_LEAVE_SOURCE_GROUP */
		omode = MCAST_INCLUDE;
		add = 0;
		break;
	}
	return ip6_mc_source(add, omode, sk, &greqs);
}

int ipv6_get_msfilter(struct sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
	return copy_group_filter_to_sockptr(sk, optval, optlen, len, false, AF_INET6, locked_msfget);
}

int compat_ipv6_get_msfilter(struct sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
	return copy_group_filter_to_sockptr(sk, optval, optlen, len, true, AF_INET6, locked_msfget);
}

} // extern "C"
