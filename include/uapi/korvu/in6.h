/* IPv6 socket addresses. */
#pragma once

#include <uapi/korvu/in.h>

struct in6_addr {
	union {
		u8 u6_addr8[16];
		__be16 u6_addr16[8];
		__be32 u6_addr32[4];
	} in6_u;
#define s6_addr in6_u.u6_addr8
#define s6_addr16 in6_u.u6_addr16
#define s6_addr32 in6_u.u6_addr32
};

struct sockaddr_in6 {
	unsigned short sin6_family;
	__be16 sin6_port;
	__be32 sin6_flowinfo;
	struct in6_addr sin6_addr;
	u32 sin6_scope_id;
};
static_assert(sizeof(struct sockaddr_in6) == 28);

/* The address ioctls' argument. */
struct in6_ifreq {
	struct in6_addr ifr6_addr;
	u32 ifr6_prefixlen;
	int ifr6_ifindex;
};
static_assert(sizeof(struct in6_ifreq) == 24);

struct in6_pktinfo {
	struct in6_addr ipi6_addr;
	int ipi6_ifindex;
};

#define IPV6_FLOWINFO_MASK cpu_to_be32(0x0FFFFFFF)

/* ICMPv6's protocol number, for sockets and flows. */
#define IPPROTO_ICMPV6 58

/* Socket options of level IPPROTO_IPV6 and their records. */
#define IPV6_ADDRFORM 1
/* The older forms of the packet information and header
 * options. */
#define IPV6_2292PKTINFO 2
#define IPV6_2292HOPOPTS 3
#define IPV6_2292DSTOPTS 4
#define IPV6_2292RTHDR 5
#define IPV6_2292PKTOPTIONS 6
#define IPV6_2292HOPLIMIT 8
#define IPV6_FLOWINFO 11
#define IPV6_UNICAST_HOPS 16
#define IPV6_MULTICAST_IF 17
#define IPV6_MULTICAST_HOPS 18
#define IPV6_MULTICAST_LOOP 19
#define IPV6_ADD_MEMBERSHIP 20
#define IPV6_DROP_MEMBERSHIP 21
#define IPV6_JOIN_GROUP IPV6_ADD_MEMBERSHIP
#define IPV6_LEAVE_GROUP IPV6_DROP_MEMBERSHIP
#define IPV6_ROUTER_ALERT 22
#define IPV6_MTU_DISCOVER 23
#define IPV6_MTU 24
#define IPV6_RECVERR 25
#define IPV6_V6ONLY 26
#define IPV6_JOIN_ANYCAST 27
#define IPV6_LEAVE_ANYCAST 28
#define IPV6_MULTICAST_ALL 29
#define IPV6_ROUTER_ALERT_ISOLATE 30
#define IPV6_RECVERR_RFC4884 31
#define IPV6_FLOWLABEL_MGR 32
#define IPV6_FLOWINFO_SEND 33
#define IPV6_IPSEC_POLICY 34
#define IPV6_XFRM_POLICY 35
#define IPV6_RECVPKTINFO 49
#define IPV6_PKTINFO 50
#define IPV6_RECVHOPLIMIT 51
#define IPV6_HOPLIMIT 52
#define IPV6_RECVHOPOPTS 53
#define IPV6_HOPOPTS 54
#define IPV6_RTHDRDSTOPTS 55
#define IPV6_RECVRTHDR 56
#define IPV6_RTHDR 57
#define IPV6_RECVDSTOPTS 58
#define IPV6_DSTOPTS 59
#define IPV6_RECVPATHMTU 60
#define IPV6_PATHMTU 61
#define IPV6_DONTFRAG 62
#define IPV6_RECVTCLASS 66
#define IPV6_TCLASS 67
#define IPV6_AUTOFLOWLABEL 70
#define IPV6_ADDR_PREFERENCES 72
#define IPV6_MINHOPCOUNT 73
#define IPV6_ORIGDSTADDR 74
#define IPV6_RECVORIGDSTADDR IPV6_ORIGDSTADDR
#define IPV6_TRANSPARENT 75
#define IPV6_UNICAST_IF 76
#define IPV6_RECVFRAGSIZE 77
#define IPV6_FREEBIND 78

/* IPV6_MTU_DISCOVER's modes; DONT, WANT and OMIT let the stack
 * fragment its own datagrams. */
#define IPV6_PMTUDISC_DONT 0
#define IPV6_PMTUDISC_WANT 1
#define IPV6_PMTUDISC_DO 2
#define IPV6_PMTUDISC_PROBE 3
#define IPV6_PMTUDISC_INTERFACE 4
#define IPV6_PMTUDISC_OMIT 5

/* IPV6_ADDR_PREFERENCES: of TMP, PUBLIC and PUBTMP_DEFAULT at most one,
 * of COA and HOME at most one, of CGA and NONCGA at most one. */
#define IPV6_PREFER_SRC_TMP 0x0001
#define IPV6_PREFER_SRC_PUBLIC 0x0002
#define IPV6_PREFER_SRC_PUBTMP_DEFAULT 0x0100
#define IPV6_PREFER_SRC_COA 0x0004
#define IPV6_PREFER_SRC_HOME 0x0400
#define IPV6_PREFER_SRC_CGA 0x0008
#define IPV6_PREFER_SRC_NONCGA 0x0800

/* IPV6_ADD_MEMBERSHIP, IPV6_JOIN_ANYCAST and their leaving forms. */
struct ipv6_mreq {
	struct in6_addr ipv6mr_multiaddr;
	int ipv6mr_ifindex;
};
static_assert(sizeof(struct ipv6_mreq) == 20);

/* IPV6_PATHMTU's answer and the IPV6_PATHMTU control message. */
struct ip6_mtuinfo {
	struct sockaddr_in6 ip6m_addr;
	u32 ip6m_mtu;
};
static_assert(sizeof(struct ip6_mtuinfo) == 32);

/* Raw sockets: the kernel's sum at an offset of the payload, and
 * packets sent with the caller's own IPv6 header. */
#define IPV6_CHECKSUM 7
#define IPV6_HDRINCL 36

/* Flow label requests (IPV6_FLOWLABEL_MGR) and their flags. */
#define IPV6_FLOWLABEL_MGR 32
struct in6_flowlabel_req {
	struct in6_addr flr_dst;
	__be32 flr_label;
	u8 flr_action;
	u8 flr_share;
	u16 flr_flags;
	/* Seconds. */
	u16 flr_expires;
	u16 flr_linger;
	u32 __flr_pad;
};
static_assert(sizeof(struct in6_flowlabel_req) == 32);

#define IPV6_FL_A_GET 0
#define IPV6_FL_A_PUT 1
#define IPV6_FL_A_RENEW 2

#define IPV6_FL_F_CREATE 1
#define IPV6_FL_F_EXCL 2
/* The socket answers with the label of what it receives (TCP only). */
#define IPV6_FL_F_REFLECT 4
/* Report the label of the last packet received. */
#define IPV6_FL_F_REMOTE 8

/* Who may share a label: none (renewal by the administrator only), one
 * socket, one process, one user, anyone. */
#define IPV6_FL_S_NONE 0
#define IPV6_FL_S_EXCL 1
#define IPV6_FL_S_PROCESS 2
#define IPV6_FL_S_USER 3
#define IPV6_FL_S_ANY 255

/* The parts of sin6_flowinfo, in host order. */
#define IPV6_FLOWINFO_FLOWLABEL 0x000fffff
#define IPV6_FLOWINFO_PRIORITY 0x0ff00000

