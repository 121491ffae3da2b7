/* Trace events of the maple tree (trace system "maple_tree").
 *
 * ma_op reports a structural operation, ma_read a lookup and ma_write a
 * store step, each with the reporting routine's name and a snapshot of the
 * operation state. Until tracing: each event is a disabled flag tested at
 * the call site and at most one registered probe; the record
 * layouts and their text formats are fixed here for the tracing core to
 * use. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/maple_tree.h>
#include <korvu/trace_events.h>
#include <korvu/tracepoint.h>
#include <korvu/types.h>

#define TRACE_SYSTEM maple_tree

struct trace_event_raw_ma_op {
	struct trace_entry ent;
	const char *fn;
	unsigned long min;
	unsigned long max;
	unsigned long index;
	unsigned long last;
	void *node;
	char __data[];
};

#define trace_event_raw_ma_read trace_event_raw_ma_op

struct trace_event_raw_ma_write {
	struct trace_entry ent;
	const char *fn;
	unsigned long min;
	unsigned long max;
	unsigned long index;
	unsigned long last;
	unsigned long piv;
	void *val;
	void *node;
	char __data[];
};

static_assert(sizeof(struct trace_entry) == 8);
static_assert(sizeof(struct trace_event_raw_ma_op) == 56 && offsetof(struct trace_event_raw_ma_op, node) == 48);
static_assert(sizeof(struct trace_event_raw_ma_write) == 72 && offsetof(struct trace_event_raw_ma_write, piv) == 48 &&
	      offsetof(struct trace_event_raw_ma_write, val) == 56 && offsetof(struct trace_event_raw_ma_write, node) == 64);

/* Text output: fn, node, min, max, index, last [, piv, val]. */
#define MA_OP_PRINT_FMT "%s\tNode: %p (%lu %lu) range: %lu-%lu\n"
#define MA_WRITE_PRINT_FMT "%s\tNode %p (%lu %lu) range:%lu-%lu piv (%lu) val %p\n"

typedef void (*ma_op_probe_t)(void *data, const char *fn, struct ma_state *mas);
typedef void (*ma_write_probe_t)(void *data, const char *fn, struct ma_state *mas, unsigned long piv, void *val);

extern "C" {
extern struct tracepoint __tracepoint_ma_op;
extern struct tracepoint __tracepoint_ma_read;
extern struct tracepoint __tracepoint_ma_write;

int __traceiter_ma_op(void *data, const char *fn, struct ma_state *mas);
int __traceiter_ma_read(void *data, const char *fn, struct ma_state *mas);
int __traceiter_ma_write(void *data, const char *fn, struct ma_state *mas, unsigned long piv, void *val);
void __probestub_ma_op(void *data, const char *fn, struct ma_state *mas);
void __probestub_ma_read(void *data, const char *fn, struct ma_state *mas);
void __probestub_ma_write(void *data, const char *fn, struct ma_state *mas, unsigned long piv, void *val);

void __bpf_trace_ma_op(void *link, const char *fn, struct ma_state *mas);
void __bpf_trace_ma_read(void *link, const char *fn, struct ma_state *mas);
void __bpf_trace_ma_write(void *link, const char *fn, struct ma_state *mas, unsigned long piv, void *val);
void perf_trace_ma_op(void *data, const char *fn, struct ma_state *mas);
void perf_trace_ma_read(void *data, const char *fn, struct ma_state *mas);
void perf_trace_ma_write(void *data, const char *fn, struct ma_state *mas, unsigned long piv, void *val);
/* Fill entry (after its common header) from the event's arguments. */
void trace_event_raw_event_ma_op(struct trace_event_raw_ma_op *entry, const char *fn, struct ma_state *mas);
void trace_event_raw_event_ma_read(struct trace_event_raw_ma_read *entry, const char *fn, struct ma_state *mas);
void trace_event_raw_event_ma_write(struct trace_event_raw_ma_write *entry, const char *fn, struct ma_state *mas,
				    unsigned long piv, void *val);
/* Format entry into buf: the length the text needs, as snprintf. */
int trace_raw_output_ma_op(const struct trace_event_raw_ma_op *entry, char *buf, size_t size);
int trace_raw_output_ma_read(const struct trace_event_raw_ma_read *entry, char *buf, size_t size);
int trace_raw_output_ma_write(const struct trace_event_raw_ma_write *entry, char *buf, size_t size);

/* 0, or -EBUSY while another probe is registered. */
int register_trace_ma_op(ma_op_probe_t probe, void *data);
int register_trace_ma_read(ma_op_probe_t probe, void *data);
int register_trace_ma_write(ma_write_probe_t probe, void *data);
void unregister_trace_ma_op(ma_op_probe_t probe, void *data);
void unregister_trace_ma_read(ma_op_probe_t probe, void *data);
void unregister_trace_ma_write(ma_write_probe_t probe, void *data);
}

/* Call sites: a test of a flag that stays clear while nobody listens. */
static __always_inline void trace_ma_op(const char *fn, struct ma_state *mas)
{
	if (tracepoint_enabled(&__tracepoint_ma_op))
		__traceiter_ma_op(nullptr, fn, mas);
}

static __always_inline void trace_ma_read(const char *fn, struct ma_state *mas)
{
	if (tracepoint_enabled(&__tracepoint_ma_read))
		__traceiter_ma_read(nullptr, fn, mas);
}

static __always_inline void trace_ma_write(const char *fn, struct ma_state *mas, unsigned long piv, void *val)
{
	if (tracepoint_enabled(&__tracepoint_ma_write))
		__traceiter_ma_write(nullptr, fn, mas, piv, val);
}
