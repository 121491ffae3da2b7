/* Neighbour entries: a next hop's link-layer address as the link layer
 * reads it when it builds or caches a header. */
#pragma once

#include <korvu/netdevice.h>

struct neighbour {
	struct net_device *dev;
	u8 nud_state;
	u8 type;
	unsigned char ha[ALIGN(MAX_ADDR_LEN, sizeof(unsigned long))];
	struct hh_cache hh;
	/* Sends a packet to this next hop. */
	int (*output)(struct neighbour *n, struct sk_buff *skb);
};
