/* What setting and reading the IPPROTO_IPV6 options share: which option
 * is a receive-option bit, which a socket flag bit, which belong to
 * multicast routing, and the membership options' entry. */
#pragma once

#include <korvu/inet_sock.h>
#include <korvu/ipv6.h>
#include <uapi/korvu/in6.h>

namespace ipv6_sockglue {

/* Options 200 to 212 belong to multicast routing, which this host does
 * not do: they are refused as unknown. */
constexpr bool is_mroute_opt(int optname) { return optname >= 200 && optname <= 212; }

/* The rxopt bit an option switches, 0 when it switches none. */
inline u16 rxopt_mask(int optname)
{
	decltype(ipv6_pinfo::rxopt) r;
	r.all = 0;
	switch (optname) {
	case IPV6_2292PKTINFO:
		r.bits.rxoinfo = 1;
		break;
	case IPV6_2292HOPOPTS:
		r.bits.ohopopts = 1;
		break;
	case IPV6_2292DSTOPTS:
		r.bits.odstopts = 1;
		break;
	case IPV6_2292RTHDR:
		r.bits.osrcrt = 1;
		break;
	case IPV6_2292HOPLIMIT:
		r.bits.rxohlim = 1;
		break;
	case IPV6_FLOWINFO:
		r.bits.rxflow = 1;
		break;
	case IPV6_RECVPKTINFO:
		r.bits.rxinfo = 1;
		break;
	case IPV6_RECVHOPLIMIT:
		r.bits.rxhlim = 1;
		break;
	case IPV6_RECVHOPOPTS:
		r.bits.hopopts = 1;
		break;
	case IPV6_RECVRTHDR:
		r.bits.srcrt = 1;
		break;
	case IPV6_RECVDSTOPTS:
		r.bits.dstopts = 1;
		break;
	case IPV6_RECVPATHMTU:
		r.bits.rxpmtu = 1;
		break;
	case IPV6_RECVTCLASS:
		r.bits.rxtclass = 1;
		break;
	case IPV6_RECVORIGDSTADDR:
		r.bits.rxorigdstaddr = 1;
		break;
	case IPV6_RECVFRAGSIZE:
		r.bits.recvfragsize = 1;
		break;
	}
	return r.all;
}

/* The inet_flags bit a boolean option sets, -1 for other options. */
inline int flag_bit(int optname)
{
	switch (optname) {
	case IPV6_MULTICAST_LOOP:
		return INET_FLAGS_MC6_LOOP;
	case IPV6_ROUTER_ALERT:
		return INET_FLAGS_RTALERT;
	case IPV6_RECVERR:
		return INET_FLAGS_RECVERR6;
	case IPV6_MULTICAST_ALL:
		return INET_FLAGS_MC6_ALL;
	case IPV6_ROUTER_ALERT_ISOLATE:
		return INET_FLAGS_RTALERT_ISOLATE;
	case IPV6_RECVERR_RFC4884:
		return INET_FLAGS_RECVERR6_RFC4884;
	case IPV6_FLOWINFO_SEND:
		return INET_FLAGS_SNDFLOW;
	case IPV6_DONTFRAG:
		return INET_FLAGS_DONTFRAG;
	case IPV6_TRANSPARENT:
		return INET_FLAGS_TRANSPARENT;
	case IPV6_FREEBIND:
		return INET_FLAGS_FREEBIND;
	}
	return -1;
}

/* The protocol-independent membership and filter options, 42 to 48;
 * caller holds the routing-netlink lock, then the socket lock. */
int mcast_setsockopt(struct sock *sk, int optname, sockptr_t optval, unsigned int optlen);

} // namespace ipv6_sockglue
