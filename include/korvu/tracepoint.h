/* Trace events. Until tracing: in their smallest form, an event is a flag
 * tested at its call sites and at most one probe, called only on an
 * online processor. */
#pragma once

#include <korvu/compiler.h>

struct tracepoint {
	const char *name;
	bool enabled;
	void *probe;
	void *data;
};

#define TRACEPOINT_INIT(event) { #event, false, nullptr, nullptr }

extern "C" {
/* 0, or -EBUSY while another probe is registered. */
int tracepoint_probe_register(struct tracepoint *tp, void *probe, void *data);
/* 0, or -ENOENT when that probe is not the registered one. */
int tracepoint_probe_unregister(struct tracepoint *tp, void *probe, void *data);
/* The probe to call now, or NULL (none, or this processor is not online). */
void *tracepoint_probe(struct tracepoint *tp);
}
