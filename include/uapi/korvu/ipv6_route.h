/* Route flags of IPv6 routes, beyond those shared with IPv4 in route.h,
 * and the IPv6 route ioctls' request. */
#pragma once

#include <uapi/korvu/in6.h>

#define RTF_DEFAULT 0x00010000
#define RTF_ALLONLINK 0x00020000
#define RTF_ADDRCONF 0x00040000
#define RTF_PREFIX_RT 0x00080000
#define RTF_ANYCAST 0x00100000
#define RTF_NONEXTHOP 0x00200000
#define RTF_EXPIRES 0x00400000
#define RTF_ROUTEINFO 0x00800000
#define RTF_CACHE 0x01000000
#define RTF_FLOW 0x02000000
#define RTF_POLICY 0x04000000
#define RTF_PCPU 0x40000000
#define RTF_LOCAL 0x80000000

/* Router preference, bits 27-28 of the route flags. */
#define RTF_PREF(pref) ((pref) << 27)
#define RTF_PREF_MASK 0x18000000

/* The route ioctls' request on IPv6 sockets, in host order. */
struct in6_rtmsg {
	struct in6_addr rtmsg_dst;
	struct in6_addr rtmsg_src;
	struct in6_addr rtmsg_gateway;
	unsigned int rtmsg_type;
	unsigned short rtmsg_dst_len;
	unsigned short rtmsg_src_len;
	unsigned int rtmsg_metric;
	unsigned long rtmsg_info;
	unsigned int rtmsg_flags;
	int rtmsg_ifindex;
};
static_assert(sizeof(struct in6_rtmsg) == 80);

#define RTMSG_NEWDEVICE 0x11
#define RTMSG_DELDEVICE 0x12
#define RTMSG_NEWROUTE 0x21
#define RTMSG_DELROUTE 0x22
