/* Socket trace events. */
#pragma once

#include <trace/events/net_trace.h>

/* Gives the socket code one inline hook per event, which hands its arguments, unchanged and in the
   same order, to net_trace_call with the address of that event's tracepoint. The tracepoints are
   only declared here, with C linkage, so each needs a single definition elsewhere. Only pointers
   to the structs are passed, so forward declarations are enough. */
struct sock;
struct sk_buff;
struct proto;

extern "C" {
extern struct tracepoint __tracepoint_sock_exceed_buf_limit;
extern struct tracepoint __tracepoint_sock_rcvqueue_full;
extern struct tracepoint __tracepoint_sk_data_ready;
extern struct tracepoint __tracepoint_sock_send_length;
extern struct tracepoint __tracepoint_sock_recv_length;
extern struct tracepoint __tracepoint_inet_sk_error_report;
}

/* Probe: (data, sk, prot, allocated, kind), with allocated as a long. */
static __always_inline void trace_sock_exceed_buf_limit(struct sock *sk, struct proto *prot, long allocated, int kind)
{
	net_trace_call(&__tracepoint_sock_exceed_buf_limit, sk, prot, allocated, kind);
}
static __always_inline void trace_sock_rcvqueue_full(struct sock *sk, struct sk_buff *skb)
{
	net_trace_call(&__tracepoint_sock_rcvqueue_full, sk, skb);
}
static __always_inline void trace_sk_data_ready(const struct sock *sk)
{
	net_trace_call(&__tracepoint_sk_data_ready, sk);
}
static __always_inline void trace_sock_send_length(struct sock *sk, int ret, int flags)
{
	net_trace_call(&__tracepoint_sock_send_length, sk, ret, flags);
}
static __always_inline void trace_sock_recv_length(struct sock *sk, int ret, int flags)
{
	net_trace_call(&__tracepoint_sock_recv_length, sk, ret, flags);
}
static __always_inline void trace_inet_sk_error_report(const struct sock *sk)
{
	net_trace_call(&__tracepoint_inet_sk_error_report, sk);
}
