/* Reading the IPPROTO_IPV6 socket options. Integer options answer with
 * at most four bytes; the sticky headers, the path MTU, the flow label
 * query, the source filter and the old packet-options form have records
 * of their own. */
#include <korvu/addrconf.h>
#include <korvu/compat.h>
#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/inet_sock.h>
#include <korvu/ipv6.h>
#include <korvu/net_namespace.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/sockptr.h>
#include <korvu/tcp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>

#include "ipv6_sockglue_internal.h"

using namespace ipv6_sockglue;

namespace {

/* The MTU of the socket's cached route, 0 when it has none. */
int cached_mtu(struct sock *sk)
{
	struct dst_entry *dst = sk_dst_get(sk);
	int mtu = 0;

	if (dst) {
		mtu = (int)dst_mtu(dst);
		dst_release(dst);
	}
	return mtu;
}

int unicast_hops(struct sock *sk)
{
	int val = READ_ONCE(inet6_sk(sk)->hop_limit);

	if (val < 0) {
		struct dst_entry *dst = sk_dst_get(sk);
		if (dst) {
			val = ip6_dst_hoplimit(dst);
			dst_release(dst);
		}
	}
	if (val < 0) {
		const struct ipv6_devconf *all = sock_net(sk)->ipv6.devconf_all;
		val = all ? READ_ONCE(all->hop_limit) : IPV6_DEFAULT_HOPLIMIT;
	}
	return val;
}

int srcprefs_value(u8 prefs)
{
	int val;

	if (prefs & IPV6_PREFER_SRC_TMP)
		val = IPV6_PREFER_SRC_TMP;
	else if (prefs & IPV6_PREFER_SRC_PUBLIC)
		val = IPV6_PREFER_SRC_PUBLIC;
	else
		val = IPV6_PREFER_SRC_PUBTMP_DEFAULT;
	return val | ((prefs & IPV6_PREFER_SRC_COA) ? IPV6_PREFER_SRC_COA : IPV6_PREFER_SRC_HOME);
}

/* One sticky header, cut to the caller's buffer; returns the bytes
 * copied. Caller holds the socket lock. */
int get_sticky_hdr(struct sock *sk, int optname, sockptr_t optval, int len)
{
	const struct ipv6_txoptions *opt = rcu_dereference_protected(inet6_sk(sk)->opt, 1);
	const struct ipv6_opt_hdr *hdr = nullptr;

	if (opt) {
		switch (optname) {
		case IPV6_HOPOPTS:
			hdr = opt->hopopt;
			break;
		case IPV6_RTHDRDSTOPTS:
			hdr = opt->dst0opt;
			break;
		case IPV6_RTHDR:
			hdr = (const struct ipv6_opt_hdr *)opt->srcrt;
			break;
		case IPV6_DSTOPTS:
			hdr = opt->dst1opt;
			break;
		}
	}
	if (!hdr || len <= 0)
		return 0;
	len = min_t(unsigned int, ipv6_optlen(hdr), (unsigned int)len);
	return copy_to_sockptr(optval, hdr, (size_t)len) ? -EFAULT : len;
}

/* IPV6_2292PKTOPTIONS: the ancillary data of the packet a stream socket
 * latched, or what its settings would give. */
int get_pktoptions(struct sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct msghdr msg = {};

	if (sk->sk_type != SOCK_STREAM)
		return -ENOPROTOOPT;
	if (sockptr_is_kernel(optval)) {
		msg.msg_control = optval.kernel;
	} else {
		msg.msg_control_user = optval.user;
		msg.msg_control_is_user = true;
	}
	msg.msg_controllen = (size_t)len;
	msg.msg_flags = in_compat_syscall() ? MSG_CMSG_COMPAT : 0;

	sockopt_lock_sock(sk);
	struct sk_buff *skb = np->pktoptions;
	if (skb)
		ip6_datagram_recv_ctl(sk, &msg, skb);
	sockopt_release_sock(sk);

	if (!skb) {
		const auto &rx = np->rxopt.bits;
		struct in6_pktinfo info;
		if (np->mcast_oif) {
			info.ipi6_ifindex = np->mcast_oif;
			memcpy(&info.ipi6_addr, &sk->sk_v6_daddr, sizeof(info.ipi6_addr));
		} else {
			info.ipi6_ifindex = np->sticky_pktinfo.ipi6_ifindex;
			info.ipi6_addr = np->sticky_pktinfo.ipi6_addr;
		}
		int hlim = READ_ONCE(np->mcast_hops);
		int tclass = ip6_tclass(np->rcv_flowinfo);
		__be32 flowinfo = np->rcv_flowinfo;
		if (rx.rxinfo)
			put_cmsg(&msg, IPPROTO_IPV6, IPV6_PKTINFO, sizeof(info), &info);
		if (rx.rxhlim)
			put_cmsg(&msg, IPPROTO_IPV6, IPV6_HOPLIMIT, sizeof(hlim), &hlim);
		if (rx.rxtclass)
			put_cmsg(&msg, IPPROTO_IPV6, IPV6_TCLASS, sizeof(tclass), &tclass);
		if (rx.rxoinfo)
			put_cmsg(&msg, IPPROTO_IPV6, IPV6_2292PKTINFO, sizeof(info), &info);
		if (rx.rxohlim)
			put_cmsg(&msg, IPPROTO_IPV6, IPV6_2292HOPLIMIT, sizeof(hlim), &hlim);
		if (rx.rxflow)
			put_cmsg(&msg, IPPROTO_IPV6, IPV6_FLOWINFO, sizeof(flowinfo), &flowinfo);
	}
	len -= (int)msg.msg_controllen;
	return copy_to_sockptr(optlen, &len, sizeof(int)) ? -EFAULT : 0;
}

int put_record(sockptr_t optval, sockptr_t optlen, const void *rec, int size)
{
	if (copy_to_sockptr(optlen, &size, sizeof(int)) || copy_to_sockptr(optval, rec, (size_t)size))
		return -EFAULT;
	return 0;
}

int get_pathmtu(struct sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
	struct ip6_mtuinfo mtuinfo = {};

	if (len < (int)sizeof(mtuinfo))
		return -EINVAL;
	mtuinfo.ip6m_mtu = (u32)cached_mtu(sk);
	if (!mtuinfo.ip6m_mtu)
		return -ENOTCONN;
	return put_record(optval, optlen, &mtuinfo, sizeof(mtuinfo));
}

int get_flowlabel(struct sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
	struct in6_flowlabel_req freq;

	if (len < (int)sizeof(freq))
		return -EINVAL;
	if (copy_from_sockptr(&freq, optval, sizeof(freq)))
		return -EFAULT;
	if (freq.flr_action != IPV6_FL_A_GET)
		return -EINVAL;
	const int flags = freq.flr_flags;
	memset(&freq, 0, sizeof(freq));
	int err = ipv6_flowlabel_opt_get(sk, &freq, flags);
	if (err)
		return err;
	return put_record(optval, optlen, &freq, sizeof(freq));
}

int get_addrform(struct sock *sk, int *val)
{
	if (sk->sk_protocol != IPPROTO_UDP && sk->sk_protocol != IPPROTO_UDPLITE && sk->sk_protocol != IPPROTO_TCP)
		return -ENOPROTOOPT;
	if (sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;
	*val = sk->sk_family;
	return 0;
}

/* The integer options; 1 when optname is not one of them. */
int get_int(struct sock *sk, int optname, int *val)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	const u16 mask = rxopt_mask(optname);
	if (mask) {
		*val = !!(READ_ONCE(np->rxopt.all) & mask);
		return 0;
	}
	const int bit = flag_bit(optname);
	if (bit >= 0) {
		*val = inet_test_bit(bit, sk);
		return 0;
	}
	switch (optname) {
	case IPV6_ADDRFORM:
		return get_addrform(sk, val);
	case IPV6_UNICAST_HOPS:
		*val = unicast_hops(sk);
		return 0;
	case IPV6_MULTICAST_IF:
		*val = READ_ONCE(np->mcast_oif);
		return 0;
	case IPV6_MULTICAST_HOPS:
		*val = READ_ONCE(np->mcast_hops);
		return 0;
	case IPV6_MTU_DISCOVER:
		*val = READ_ONCE(np->pmtudisc);
		return 0;
	case IPV6_MTU:
		*val = cached_mtu(sk);
		return *val ? 0 : -ENOTCONN;
	case IPV6_V6ONLY:
		*val = sk->sk_ipv6only;
		return 0;
	case IPV6_TCLASS:
		*val = READ_ONCE(np->tclass);
		return 0;
	case IPV6_AUTOFLOWLABEL:
		*val = ip6_autoflowlabel(sock_net(sk), sk);
		return 0;
	case IPV6_ADDR_PREFERENCES:
		*val = srcprefs_value(READ_ONCE(np->srcprefs));
		return 0;
	case IPV6_MINHOPCOUNT:
		*val = READ_ONCE(np->min_hopcount);
		return 0;
	case IPV6_UNICAST_IF:
		*val = (int)htonl((u32)READ_ONCE(np->ucast_oif));
		return 0;
	}
	return 1;
}

} // namespace

extern "C" {

int do_ipv6_getsockopt(struct sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen)
{
	int len, val, err;

	(void)level;
	if (is_mroute_opt(optname))
		return -ENOPROTOOPT;
	if (copy_from_sockptr(&len, optlen, sizeof(int)))
		return -EFAULT;

	switch (optname) {
	case IPV6_2292PKTOPTIONS:
		return get_pktoptions(sk, optval, optlen, len);
	case MCAST_MSFILTER:
		if (in_compat_syscall())
			return compat_ipv6_get_msfilter(sk, optval, optlen, len);
		return ipv6_get_msfilter(sk, optval, optlen, len);
	case IPV6_HOPOPTS:
	case IPV6_RTHDRDSTOPTS:
	case IPV6_RTHDR:
	case IPV6_DSTOPTS:
		sockopt_lock_sock(sk);
		len = get_sticky_hdr(sk, optname, optval, len);
		sockopt_release_sock(sk);
		if (len < 0)
			return len;
		return copy_to_sockptr(optlen, &len, sizeof(int)) ? -EFAULT : 0;
	case IPV6_PATHMTU:
		return get_pathmtu(sk, optval, optlen, len);
	case IPV6_FLOWLABEL_MGR:
		return get_flowlabel(sk, optval, optlen, len);
	}

	err = get_int(sk, optname, &val);
	if (err)
		return err > 0 ? -ENOPROTOOPT : err;
	/* A negative length reads as a large one: four bytes. */
	len = (int)min_t(unsigned int, sizeof(int), (unsigned int)len);
	if (copy_to_sockptr(optlen, &len, sizeof(int)) || copy_to_sockptr(optval, &val, (size_t)len))
		return -EFAULT;
	return 0;
}

} // extern "C"
