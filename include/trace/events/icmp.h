/* Trace events of ICMP (trace system "icmp").
 *
 * icmp_send fires for every error __icmp_send is about to push, with the
 * packet it reports on; its record holds the reported packet's addresses
 * and, for a UDP packet whose header is there, its ports and length. The
 * event is a flag tested at the call site and at most one probe. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/tracepoint.h>
#include <korvu/types.h>

struct sk_buff;
struct bpf_raw_tp_link;

#define ICMP_SEND_PRINT_FMT "icmp_send: type=%d, code=%d. From %pI4:%u to %pI4:%u ulen=%d skbaddr=%p"

/* The event's entry, fields in this order. */
struct trace_event_raw_icmp_send {
	const void *skbaddr;
	int type;
	int code;
	u8 saddr[4];
	u8 daddr[4];
	u16 sport;
	u16 dport;
	u16 ulen;
};

typedef void (*icmp_send_probe_t)(void *data, const struct sk_buff *skb, int type, int code);

extern "C" {
extern struct tracepoint __tracepoint_icmp_send;

int __traceiter_icmp_send(void *data, const struct sk_buff *skb, int type, int code);
void __probestub_icmp_send(void *data, const struct sk_buff *skb, int type, int code);
void __bpf_trace_icmp_send(void *link, const struct sk_buff *skb, int type, int code);
void perf_trace_icmp_send(void *data, const struct sk_buff *skb, int type, int code);
/* Fills entry from the event's arguments. */
void trace_event_raw_event_icmp_send(struct trace_event_raw_icmp_send *entry, const struct sk_buff *skb, int type,
				     int code);
/* Formats entry into buf: the length the text needs, as snprintf. */
int trace_raw_output_icmp_send(const struct trace_event_raw_icmp_send *entry, char *buf, size_t size);
/* 0, or -EBUSY while another probe is registered. */
int register_trace_icmp_send(icmp_send_probe_t probe, void *data);
void unregister_trace_icmp_send(icmp_send_probe_t probe, void *data);
}

static __always_inline void trace_icmp_send(const struct sk_buff *skb, int type, int code)
{
	if (tracepoint_enabled(&__tracepoint_icmp_send))
		__traceiter_icmp_send(nullptr, skb, type, code);
}
