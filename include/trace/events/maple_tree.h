/* Trace events of the maple tree (trace system "maple_tree"): ma_op
 * reports a structural operation, ma_read a lookup and ma_write a store
 * step, each with the reporting routine's name and a snapshot of the
 * operation state, so that a record stays valid while the operation goes
 * on. Defined in lib/maple_tree_trace.cpp. */
#ifndef TRACE_EVENTS_MAPLE_TREE_ONCE_H
#define TRACE_EVENTS_MAPLE_TREE_ONCE_H
struct ma_state;

extern "C" {
/* The events' arguments for BPF raw-tracepoint programs (two for ma_op and
 * ma_read, four for ma_write) and their perf entries. */
void __bpf_trace_ma_op(void *link, const char *fn, struct ma_state *mas);
void __bpf_trace_ma_read(void *link, const char *fn, struct ma_state *mas);
void __bpf_trace_ma_write(void *link, const char *fn, struct ma_state *mas, unsigned long piv, void *val);
void perf_trace_ma_op(void *data, const char *fn, struct ma_state *mas);
void perf_trace_ma_read(void *data, const char *fn, struct ma_state *mas);
void perf_trace_ma_write(void *data, const char *fn, struct ma_state *mas, unsigned long piv, void *val);
}
#endif

#if !defined(TRACE_EVENTS_MAPLE_TREE_H) || defined(TRACE_EVENT_EMIT)
#define TRACE_EVENTS_MAPLE_TREE_H

#include <korvu/maple_tree.h>
#include <korvu/trace_event_define.h>

#define MA_OP_FIELDS(F, A, S)      \
	F(const char *, fn)        \
	F(unsigned long, min)      \
	F(unsigned long, max)      \
	F(unsigned long, index)    \
	F(unsigned long, last)     \
	F(void *, node)

TRACE_EVENT_CLASS("maple_tree", ma_op, TP_PROTO(const char *fn, struct ma_state *mas), TP_ARGS(fn, mas),
		  MA_OP_FIELDS,
		  TP_ASSIGN(__entry->fn = fn; __entry->min = mas->min; __entry->max = mas->max;
			    __entry->index = mas->index; __entry->last = mas->last; __entry->node = mas->node;),
		  TP_PRINT("%s\tNode: %p (%lu %lu) range: %lu-%lu", REC->fn, (void *) REC->node,
			   (unsigned long) REC->min, (unsigned long) REC->max, (unsigned long) REC->index,
			   (unsigned long) REC->last))
TRACE_EVENT_INSTANCE(ma_op, ma_op, TP_PROTO(const char *fn, struct ma_state *mas), TP_ARGS(fn, mas))
TRACE_EVENT_INSTANCE(ma_op, ma_read, TP_PROTO(const char *fn, struct ma_state *mas), TP_ARGS(fn, mas))

#define MA_WRITE_FIELDS(F, A, S)   \
	F(const char *, fn)        \
	F(unsigned long, min)      \
	F(unsigned long, max)      \
	F(unsigned long, index)    \
	F(unsigned long, last)     \
	F(unsigned long, piv)      \
	F(void *, val)             \
	F(void *, node)

TRACE_EVENT_SINGLE("maple_tree", ma_write,
		   TP_PROTO(const char *fn, struct ma_state *mas, unsigned long piv, void *val),
		   TP_ARGS(fn, mas, piv, val), MA_WRITE_FIELDS,
		   TP_ASSIGN(__entry->fn = fn; __entry->min = mas->min; __entry->max = mas->max;
			     __entry->index = mas->index; __entry->last = mas->last; __entry->piv = piv;
			     __entry->val = val; __entry->node = mas->node;),
		   TP_PRINT("%s\tNode %p (%lu %lu) range:%lu-%lu piv (%lu) val %p", REC->fn, (void *) REC->node,
			    (unsigned long) REC->min, (unsigned long) REC->max, (unsigned long) REC->index,
			    (unsigned long) REC->last, (unsigned long) REC->piv, (void *) REC->val))

#endif
