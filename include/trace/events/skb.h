/* Packet-buffer trace events: every freed buffer is either consumed
 * (consume_skb) or dropped with a reason (kfree_skb). */
#pragma once

#include <korvu/skbuff.h>
#include <trace/events/net_trace.h>

extern "C" {
extern struct tracepoint __tracepoint_consume_skb;
extern struct tracepoint __tracepoint_kfree_skb;
extern struct tracepoint __tracepoint_skb_copy_datagram_iovec;
}

/* Probe: (data, skb, location). */
static __always_inline void trace_consume_skb(struct sk_buff *skb, void *location)
{
	net_trace_call(&__tracepoint_consume_skb, skb, location);
}
/* Probe: (data, skb, location, reason, sk). */
static __always_inline void trace_kfree_skb(struct sk_buff *skb, void *location, enum skb_drop_reason reason,
					    struct sock *sk)
{
	net_trace_call(&__tracepoint_kfree_skb, skb, location, reason, sk);
}
static __always_inline void trace_skb_copy_datagram_iovec(const struct sk_buff *skb, int len)
{
	net_trace_call(&__tracepoint_skb_copy_datagram_iovec, skb, len);
}
