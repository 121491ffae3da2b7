/* The record an error-queue packet carries in its control block: the
 * extended error a reader receives, and where the offending address sits
 * in the packet. */
#pragma once

#include <korvu/skbuff.h>
#include <uapi/korvu/errqueue.h>

struct sock_exterr_skb {
	/* The network layer's own control block comes first. */
	u8 header[24];
	struct sock_extended_err ee;
	u16 addr_offset;
	__be16 port;
	u8 opt_stats : 1, unused : 7;
};
static_assert(sizeof(struct sock_exterr_skb) <= sizeof(((struct sk_buff *)0)->cb), "fits the control block");

#define SKB_EXT_ERR(skb) ((struct sock_exterr_skb *)((skb)->cb))
