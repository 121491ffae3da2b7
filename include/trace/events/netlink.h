/* Trace events of netlink (trace system "netlink").
 *
 * netlink_extack reports the text of every extended-acknowledgement
 * message that is set, with or without a record to hold it; its one
 * field is the message as a dynamically sized string, printed as
 * "msg=%s". Until tracing: the event is a disabled flag tested at the
 * call site and at most one registered probe. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/tracepoint.h>

#define NETLINK_EXTACK_PRINT_FMT "msg=%s"

typedef void (*netlink_extack_probe_t)(void *data, const char *msg);

extern "C" {
extern struct tracepoint __tracepoint_netlink_extack;

int __traceiter_netlink_extack(void *data, const char *msg);
void __probestub_netlink_extack(void *data, const char *msg);
/* 0, or -EBUSY while another probe is registered. */
int register_trace_netlink_extack(netlink_extack_probe_t probe, void *data);
void unregister_trace_netlink_extack(netlink_extack_probe_t probe, void *data);
}

static __always_inline void trace_netlink_extack(const char *msg)
{
	if (tracepoint_enabled(&__tracepoint_netlink_extack))
		__traceiter_netlink_extack(nullptr, msg);
}
