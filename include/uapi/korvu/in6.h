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

/* Flow label requests (IPV6_FLOWLABEL_MGR) and their flags. */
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

/* The path-MTU report a datagram reader gets (IPV6_PATHMTU's record). */
struct ip6_mtuinfo {
	struct sockaddr_in6 ip6m_addr;
	u32 ip6m_mtu;
};
static_assert(sizeof(struct ip6_mtuinfo) == 32);
