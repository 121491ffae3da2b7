/* Tunnel metadata a packet may carry through a metadata destination. */
#pragma once

#include <korvu/byteorder.h>
#include <korvu/types.h>

struct sk_buff;

#define IP_TUNNEL_INFO_TX 0x01
#define IP_TUNNEL_INFO_IPV6 0x02

/* Tunnel flag bits. */
#define IP_TUNNEL_CSUM_BIT 0
#define IP_TUNNEL_DONT_FRAGMENT_BIT 8
#define IP_TUNNEL_OAM_BIT 9
#define IP_TUNNEL_CRIT_OPT_BIT 10
#define IP_TUNNEL_GENEVE_OPT_BIT 11
#define IP_TUNNEL_VXLAN_OPT_BIT 12
#define IP_TUNNEL_ERSPAN_OPT_BIT 14
#define IP_TUNNEL_GTP_OPT_BIT 15
#define IP_TUNNEL_PFCP_OPT_BIT 17

struct ip_tunnel_key {
	__be64 tun_id;
	union {
		struct {
			__be32 src;
			__be32 dst;
		} ipv4;
		struct {
			u8 src[16];
			u8 dst[16];
		} ipv6;
	} u;
	unsigned long tun_flags;
	u8 tos;
	u8 ttl;
	__be16 tp_src;
	__be16 tp_dst;
};

struct ip_tunnel_info {
	struct ip_tunnel_key key;
	u8 options_len;
	u8 mode;
	/* The options follow the record. */
	u8 options[];
};

extern "C" {
/* The packet's tunnel metadata made private to it, or none. */
struct ip_tunnel_info *skb_tunnel_info_unclone(struct sk_buff *skb);
/* The packet's tunnel metadata, from a metadata destination or a route's
 * light-weight tunnel state; none without. */
const struct ip_tunnel_info *skb_tunnel_info(const struct sk_buff *skb);
}
