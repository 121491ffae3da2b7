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

struct request_sock;

extern "C" {
/* A SYN-ACK was sent again for a request. */
extern struct tracepoint __tracepoint_tcp_retransmit_synack;
/* A reset left for a socket (or, with no socket, for a segment). */
extern struct tracepoint __tracepoint_tcp_send_reset;
}

/* Probe: (data, sk, req). */
static __always_inline void trace_tcp_retransmit_synack(const struct sock *sk, const struct request_sock *req)
{
	net_trace_call(&__tracepoint_tcp_retransmit_synack, sk, req);
}

/* Probe: (data, sk, skb, reason). */
static __always_inline void trace_tcp_send_reset(const struct sock *sk, const struct sk_buff *skb, int reason)
{
	net_trace_call(&__tracepoint_tcp_send_reset, sk, skb, reason);
}

extern "C" {
/* A connection's congestion state is about to change. */
extern struct tracepoint __tracepoint_tcp_cong_state_set;
}

/* Probe: (data, sk, ca_state). */
static __always_inline void trace_tcp_cong_state_set(const struct sock *sk, int ca_state)
{
	net_trace_call(&__tracepoint_tcp_cong_state_set, sk, ca_state);
}
