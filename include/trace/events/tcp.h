/* Trace events of TCP (trace system "tcp"): each is a flag tested at the
 * call site and at most one probe, which gets the registration's data
 * first, then the event's arguments. */
#pragma once

#include <trace/events/net_trace.h>

struct sk_buff;

extern "C" {
/* A segment whose checksum failed, dropped before any socket state saw it. */
extern struct tracepoint __tracepoint_tcp_bad_csum;
}

/* Probe: (data, skb). */
static __always_inline void trace_tcp_bad_csum(const struct sk_buff *skb)
{
	net_trace_call(&__tracepoint_tcp_bad_csum, skb);
}

struct sock;

extern "C" {
/* A queued segment was sent again. */
extern struct tracepoint __tracepoint_tcp_retransmit_skb;
}

/* Probe: (data, sk, skb). */
static __always_inline void trace_tcp_retransmit_skb(const struct sock *sk, const struct sk_buff *skb)
{
	net_trace_call(&__tracepoint_tcp_retransmit_skb, sk, skb);
}
