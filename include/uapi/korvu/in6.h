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
