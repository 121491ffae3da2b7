// The maple tree's trace events: their tracepoints and probe calls, the
// records they fill and the text each record is shown as.
#include <korvu/kernel.h>
#include <korvu/trace_events.h>
#include <trace/events/maple_tree.h>

extern "C" {

/* Trace events: disabled until a probe registers. */
struct tracepoint __tracepoint_ma_op = TRACEPOINT_INIT(ma_op);
struct tracepoint __tracepoint_ma_read = TRACEPOINT_INIT(ma_read);
struct tracepoint __tracepoint_ma_write = TRACEPOINT_INIT(ma_write);

void __probestub_ma_op(void *data, const char *fn, struct ma_state *mas) {}
void __probestub_ma_read(void *data, const char *fn, struct ma_state *mas) {}
void __probestub_ma_write(void *data, const char *fn, struct ma_state *mas, unsigned long piv, void *val) {}

int __traceiter_ma_op(void *data, const char *fn, struct ma_state *mas)
{
	tracepoint_call(&__tracepoint_ma_op, fn, mas);
	return 0;
}

int __traceiter_ma_read(void *data, const char *fn, struct ma_state *mas)
{
	tracepoint_call(&__tracepoint_ma_read, fn, mas);
	return 0;
}

int __traceiter_ma_write(void *data, const char *fn, struct ma_state *mas, unsigned long piv, void *val)
{
	tracepoint_call(&__tracepoint_ma_write, fn, mas, piv, val);
	return 0;
}

int register_trace_ma_op(ma_op_probe_t probe, void *data)
{
	return tracepoint_probe_register(&__tracepoint_ma_op, (void *)probe, data);
}

int register_trace_ma_read(ma_op_probe_t probe, void *data)
{
	return tracepoint_probe_register(&__tracepoint_ma_read, (void *)probe, data);
}

int register_trace_ma_write(ma_write_probe_t probe, void *data)
{
	return tracepoint_probe_register(&__tracepoint_ma_write, (void *)probe, data);
}

void unregister_trace_ma_op(ma_op_probe_t probe, void *data)
{
	tracepoint_probe_unregister(&__tracepoint_ma_op, (void *)probe, data);
}

void unregister_trace_ma_read(ma_op_probe_t probe, void *data)
{
	tracepoint_probe_unregister(&__tracepoint_ma_read, (void *)probe, data);
}

void unregister_trace_ma_write(ma_write_probe_t probe, void *data)
{
	tracepoint_probe_unregister(&__tracepoint_ma_write, (void *)probe, data);
}

/* The state is copied: the record stays valid while the operation goes on. */
static void fill_ma_op(struct trace_event_raw_ma_op *entry, const char *fn, const struct ma_state *mas)
{
	entry->fn = fn;
	entry->min = mas->min;
	entry->max = mas->max;
	entry->index = mas->index;
	entry->last = mas->last;
	entry->node = mas->node;
}

void trace_event_raw_event_ma_op(struct trace_event_raw_ma_op *entry, const char *fn, struct ma_state *mas)
{
	fill_ma_op(entry, fn, mas);
}

void trace_event_raw_event_ma_read(struct trace_event_raw_ma_read *entry, const char *fn, struct ma_state *mas)
{
	fill_ma_op(entry, fn, mas);
}

void trace_event_raw_event_ma_write(struct trace_event_raw_ma_write *entry, const char *fn, struct ma_state *mas,
				    unsigned long piv, void *val)
{
	entry->fn = fn;
	entry->min = mas->min;
	entry->max = mas->max;
	entry->index = mas->index;
	entry->last = mas->last;
	entry->piv = piv;
	entry->val = val;
	entry->node = mas->node;
}

int trace_raw_output_ma_op(const struct trace_event_raw_ma_op *entry, char *buf, size_t size)
{
	return snprintf(buf, size, MA_OP_PRINT_FMT, entry->fn, entry->node, entry->min, entry->max, entry->index,
			entry->last);
}

int trace_raw_output_ma_read(const struct trace_event_raw_ma_read *entry, char *buf, size_t size)
{
	return trace_raw_output_ma_op(entry, buf, size);
}

int trace_raw_output_ma_write(const struct trace_event_raw_ma_write *entry, char *buf, size_t size)
{
	return snprintf(buf, size, MA_WRITE_PRINT_FMT, entry->fn, entry->node, entry->min, entry->max, entry->index,
			entry->last, entry->piv, entry->val);
}

void __bpf_trace_ma_op(void *link, const char *fn, struct ma_state *mas)
{
	bpf_trace_run2((struct bpf_raw_tp_link *)link, (u64)(unsigned long)fn, (u64)(unsigned long)mas);
}

void __bpf_trace_ma_read(void *link, const char *fn, struct ma_state *mas)
{
	bpf_trace_run2((struct bpf_raw_tp_link *)link, (u64)(unsigned long)fn, (u64)(unsigned long)mas);
}

void __bpf_trace_ma_write(void *link, const char *fn, struct ma_state *mas, unsigned long piv, void *val)
{
	bpf_trace_run4((struct bpf_raw_tp_link *)link, (u64)(unsigned long)fn, (u64)(unsigned long)mas, (u64)piv,
		       (u64)(unsigned long)val);
}

/* Until perf events: no buffer collects trace records. */
void perf_trace_ma_op(void *data, const char *fn, struct ma_state *mas) {}
void perf_trace_ma_read(void *data, const char *fn, struct ma_state *mas) {}
void perf_trace_ma_write(void *data, const char *fn, struct ma_state *mas, unsigned long piv, void *val) {}

} // extern "C"
