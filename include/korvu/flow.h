/* Flow descriptions: what a route lookup or a hash knows of a flow before
 * any packet is built. */
#pragma once

#include <korvu/byteorder.h>
#include <korvu/types.h>

struct flowi6 {
	int flowi6_oif;
	u32 flowi6_mark;
	u8 flowi6_proto;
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
	};
};
