/* The IPv6 headers on the wire. */
#pragma once

#include <uapi/korvu/in6.h>

/* The fixed header: version, traffic class and flow label share the
 * first 32 bits. */
struct ipv6hdr {
	u8 priority : 4, version : 4;
	u8 flow_lbl[3];
	__be16 payload_len;
	u8 nexthdr;
	u8 hop_limit;
	struct in6_addr saddr;
	struct in6_addr daddr;
};
static_assert(sizeof(struct ipv6hdr) == 40);

/* Hop-by-hop and destination options: hdrlen counts 8-byte units after
 * the first eight bytes. */
struct ipv6_opt_hdr {
	u8 nexthdr;
	u8 hdrlen;
};

struct ipv6_rt_hdr {
	u8 nexthdr;
	u8 hdrlen;
	u8 type;
	u8 segments_left;
};

struct rt0_hdr {
	struct ipv6_rt_hdr rt_hdr;
	u32 reserved;
	struct in6_addr addr[];
};

struct rt2_hdr {
	struct ipv6_rt_hdr rt_hdr;
	u32 reserved;
	struct in6_addr addr;
};

struct frag_hdr {
	u8 nexthdr;
	u8 reserved;
	__be16 frag_off;
	__be32 identification;
};
static_assert(sizeof(struct frag_hdr) == 8);

#define IPV6_VERSION 6
