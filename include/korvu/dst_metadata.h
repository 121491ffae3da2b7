/* Tunnel metadata a packet may carry through a metadata destination. */
#pragma once

#include <korvu/byteorder.h>
#include <korvu/dst.h>
#include <korvu/dst_cache.h>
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

/* options_len bytes of options follow the record (ip_tunnel_info_opts). */
struct ip_tunnel_info {
	struct ip_tunnel_key key;
	struct dst_cache dst_cache;
	u8 options_len;
	u8 mode;
};

static inline void *ip_tunnel_info_opts(const struct ip_tunnel_info *info) { return (void *)(info + 1); }

enum metadata_type {
	METADATA_IP_TUNNEL,
	METADATA_HW_PORT_MUX,
	METADATA_MACSEC,
	METADATA_XFRM,
};

struct hw_port_info {
	struct net_device *lower_dev;
	u32 port_id;
};

struct macsec_info {
	__be64 sci;
};

struct xfrm_md_info {
	u32 if_id;
	int link;
	struct dst_entry *dst_orig;
};

/* A destination that carries per-packet information instead of a route;
 * tunnel options follow the record. */
struct metadata_dst {
	struct dst_entry dst;
	enum metadata_type type;
	union {
		struct ip_tunnel_info tun_info;
		struct hw_port_info port_info;
		struct macsec_info macsec_info;
		struct xfrm_md_info xfrm_info;
	} u;
};

extern "C" {
struct metadata_dst *metadata_dst_alloc(u8 optslen, enum metadata_type type, gfp_t flags);
void metadata_dst_free(struct metadata_dst *md_dst);
struct metadata_dst __percpu *metadata_dst_alloc_percpu(u8 optslen, enum metadata_type type, gfp_t flags);
void metadata_dst_free_percpu(struct metadata_dst __percpu *md_dst);
/* The packet's tunnel metadata made private to it, or none. */
struct ip_tunnel_info *skb_tunnel_info_unclone(struct sk_buff *skb);
/* The packet's tunnel metadata, from a metadata destination or a route's
 * light-weight tunnel state; none without. */
const struct ip_tunnel_info *skb_tunnel_info(const struct sk_buff *skb);
}
