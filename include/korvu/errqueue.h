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

struct sock;
struct msghdr;

extern "C" {
/* Fills skb's record and queues it on sk with the data from payload on
 * (the tail: none); rfc4884_len >= 0 is the quoted datagram's length,
 * behind which extensions are looked for. The packet is the queue's or
 * freed. */
void sock_exterr_queue(struct sock *sk, struct sk_buff *skb, const struct sock_extended_err *ee,
		       unsigned int addr_offset, __be16 port, const u8 *payload, int rfc4884_len);
/* A report's data into msg, at most len bytes (MSG_TRUNC past that),
 * and its time stamp: the bytes copied, or the copy's error with the
 * packet freed. */
int sock_exterr_copy(struct sock *sk, struct sk_buff *skb, struct msghdr *msg, int len);
}
