/* The icmp_send trace event: its probe call, its record and the text
 * the record is shown as. */
#include <korvu/ip.h>
#include <korvu/kernel.h>
#include <korvu/preempt.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/trace_events.h>
#include <trace/events/icmp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/udp.h>

extern "C" {

// Probes are attached to and detached from one tracepoint object, and the iterator reaches them
// through it. Separately, a record is filled from the packet's IP header and, for UDP, its ports
// and length; the text is later formatted from that record alone.
struct tracepoint __tracepoint_icmp_send = TRACEPOINT_INIT(icmp_send);

void __probestub_icmp_send(void *data, const struct sk_buff *skb, int type, int code) {}

int __traceiter_icmp_send(void *data, const struct sk_buff *skb, int type, int code)
{
	tracepoint_call(&__tracepoint_icmp_send, skb, type, code);
	return 0;
}

void __bpf_trace_icmp_send(void *link, const struct sk_buff *skb, int type, int code)
{
	// Each argument is widened to a u64 slot; a negative type or code is sign-extended.
	bpf_trace_run3((struct bpf_raw_tp_link *)link, (u64)(unsigned long)skb, (u64)type, (u64)code);
}

/* Until perf events: no buffer collects trace records. */
void perf_trace_icmp_send(void *data, const struct sk_buff *skb, int type, int code) {}

void trace_event_raw_event_icmp_send(struct trace_event_raw_icmp_send *entry, const struct sk_buff *skb, int type,
				     int code)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct udphdr _uh;
	const struct udphdr *uh = nullptr;

	// Only the address is kept and no reference is taken, so it identifies the packet but must not
	// be followed later.
	entry->skbaddr = skb;
	entry->type = type;
	entry->code = code;
	memcpy(entry->saddr, &iph->saddr, 4);
	memcpy(entry->daddr, &iph->daddr, 4);
	// Zeros remain when the packet is not UDP or its UDP header cannot be read.
	entry->sport = entry->dport = entry->ulen = 0;
	// The offset counts from skb->data: with data 20 bytes past the IP header and ihl 5, it is -20
	// + 20 = 0.
	if (iph->protocol == IPPROTO_UDP)
		uh = (const struct udphdr *)skb_header_pointer(skb, skb_network_offset(skb) + iph->ihl * 4,
							       sizeof(_uh), &_uh);
	if (uh) {
		entry->sport = ntohs(uh->source);
		entry->dport = ntohs(uh->dest);
		entry->ulen = ntohs(uh->len);
	}
}

int trace_raw_output_icmp_send(const struct trace_event_raw_icmp_send *entry, char *buf, size_t size)
{
	// A result of size or more means the text was cut short.
	return snprintf(buf, size, ICMP_SEND_PRINT_FMT, entry->type, entry->code, entry->saddr, entry->sport,
			entry->daddr, entry->dport, entry->ulen, entry->skbaddr);
}

int register_trace_icmp_send(icmp_send_probe_t probe, void *data)
{
	return tracepoint_probe_register(&__tracepoint_icmp_send, (void *)probe, data);
}

void unregister_trace_icmp_send(icmp_send_probe_t probe, void *data)
{
	tracepoint_probe_unregister(&__tracepoint_icmp_send, (void *)probe, data);
}

} // extern "C"
