/* Trace events of UDP (trace system "udp"): a flag tested at the call
 * site and the probes registered on it, which get the registration's data
 * first, then the event's arguments. */
#pragma once

#include <trace/events/net_trace.h>

struct sock;
struct sk_buff;

extern "C" {
/* A datagram for a socket could not be queued to it (IPv4 and IPv6). */
extern struct tracepoint __tracepoint_udp_fail_queue_rcv_skb;
}

/* Probe: (data, rc, sk, skb), rc the queueing's negative error. */
static __always_inline void trace_udp_fail_queue_rcv_skb(int rc, struct sock *sk, struct sk_buff *skb)
{
	net_trace_call(&__tracepoint_udp_fail_queue_rcv_skb, rc, sk, skb);
}
