// A received TCP segment for tests, in host and in-kernel tests alike:
// the peer's byte stream, where the byte at sequence s is always the
// same, in a buffer whose data begins at the TCP header.
#pragma once

#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/tcp.h>

/* The byte the peer sends at sequence s. */
inline u8 tcp_test_stream_byte(u32 s) { return (u8)((s * 2654435761U) >> 24); }

/* Fills skb (NULL passes through) with a header and len bytes of the
 * stream at seq, headroom bytes after its start. */
inline struct sk_buff *tcp_test_segment(struct sk_buff *skb, unsigned headroom, u32 seq, u32 len, u8 flags)
{
	if (!skb)
		return nullptr;
	skb_reserve(skb, (int)headroom);
	auto *th = (struct tcphdr *)skb_put(skb, sizeof(struct tcphdr));
	memset(th, 0, sizeof(*th));
	skb_reset_transport_header(skb);
	th->doff = 5;
	th->ack = !!(flags & TCPHDR_ACK);
	th->fin = !!(flags & TCPHDR_FIN);
	u8 *data = (u8 *)skb_put(skb, len);
	for (u32 i = 0; i < len; i++)
		data[i] = tcp_test_stream_byte(seq + i);
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
	memset(cb, 0, sizeof(*cb));
	cb->seq = seq;
	cb->end_seq = seq + len + !!(flags & TCPHDR_FIN);
	cb->tcp_flags = flags;
	return skb;
}
