/* Flow descriptions: what a route lookup or a hash knows of a flow before
 * any packet is built. */
#pragma once

#include <korvu/byteorder.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>

/* What every family's flow key starts with. */
struct flowi_common {
	int flowic_oif;
	int flowic_iif;
	int flowic_l3mdev;
	u32 flowic_mark;
	u8 flowic_tos;
	u8 flowic_scope;
	u8 flowic_proto;
	u8 flowic_flags;
	u32 flowic_secid;
	u32 flowic_multipath_hash;
	/* The tunnel a received packet came through, 0 for none. */
	struct flowi_tunnel {
		__be64 tun_id;
	} flowic_tun_key;
	/* The user on whose behalf the flow is routed. */
	kuid_t flowic_uid;
};

union flowi_uli {
	struct {
		__be16 dport;
		__be16 sport;
	} ports;
	/* ICMP flows carry their type and code there. */
	struct {
		u8 type;
		u8 code;
	} icmpt;
	/* GRE flows carry their key where the ports would be. */
	__be32 gre_key;
};

/* Flow flags of an output lookup. */
#define FLOWI_FLAG_ANYSRC 0x01
#define FLOWI_FLAG_KNOWN_NH 0x02

struct flowi4 {
	struct flowi_common __fl_common;
#define flowi4_oif __fl_common.flowic_oif
#define flowi4_iif __fl_common.flowic_iif
#define flowi4_l3mdev __fl_common.flowic_l3mdev
#define flowi4_mark __fl_common.flowic_mark
#define flowi4_tos __fl_common.flowic_tos
#define flowi4_scope __fl_common.flowic_scope
#define flowi4_proto __fl_common.flowic_proto
#define flowi4_flags __fl_common.flowic_flags
#define flowi4_multipath_hash __fl_common.flowic_multipath_hash
#define flowi4_tun_key __fl_common.flowic_tun_key
#define flowi4_uid __fl_common.flowic_uid
	__be32 saddr;
	__be32 daddr;
	union flowi_uli uli;
#define fl4_sport uli.ports.sport
#define fl4_dport uli.ports.dport
#define fl4_gre_key uli.gre_key
#define fl4_icmp_type uli.icmpt.type
#define fl4_icmp_code uli.icmpt.code
};

struct flowi6 {
	struct flowi_common __fl_common;
#define flowi6_oif __fl_common.flowic_oif
#define flowi6_iif __fl_common.flowic_iif
#define flowi6_l3mdev __fl_common.flowic_l3mdev
#define flowi6_mark __fl_common.flowic_mark
#define flowi6_proto __fl_common.flowic_proto
#define flowi6_flags __fl_common.flowic_flags
#define flowi6_uid __fl_common.flowic_uid
#define flowi6_tun_key __fl_common.flowic_tun_key
	u8 daddr[16];
	u8 saddr[16];
	/* Network order, 20 bits of label under the traffic class. */
	__be32 flowlabel;
	union {
		struct {
			__be16 fl6_sport;
			__be16 fl6_dport;
		};
		/* GRE flows carry their key where the ports would be. */
		__be32 fl6_gre_key;
		/* ICMPv6 flows, their type and code. */
		struct {
			u8 fl6_icmp_type;
			u8 fl6_icmp_code;
		};
	};
	/* The flow's multipath hash once computed; 0 until then. */
	u32 mp_hash;
};

/* A flow key of either family; the common part sits first in each. */
struct flowi {
	union {
		struct flowi_common __fl_common;
		struct flowi4 ip4;
		struct flowi6 ip6;
	} u;
#define flowi_oif u.__fl_common.flowic_oif
#define flowi_iif u.__fl_common.flowic_iif
#define flowi_l3mdev u.__fl_common.flowic_l3mdev
#define flowi_mark u.__fl_common.flowic_mark
#define flowi_proto u.__fl_common.flowic_proto
#define flowi_tun_key u.__fl_common.flowic_tun_key
#define flowi_uid u.__fl_common.flowic_uid
};

static inline struct flowi *flowi4_to_flowi(struct flowi4 *fl4) { return (struct flowi *)fl4; }
static inline struct flowi *flowi6_to_flowi(struct flowi6 *fl6) { return (struct flowi *)fl6; }
