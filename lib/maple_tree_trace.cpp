// The maple tree's trace events: tracepoints, records and printers from
// the event header, and the events' BPF raw-tracepoint and perf entries.
#include <korvu/trace_events.h>
#include <trace/events/maple_tree.h>
#include <korvu/trace_event_emit.h>
#include <trace/events/maple_tree.h>

static_assert(sizeof(struct trace_event_raw_ma_op) == 56 && offsetof(struct trace_event_raw_ma_op, node) == 48);
static_assert(sizeof(struct trace_event_raw_ma_write) == 72 && offsetof(struct trace_event_raw_ma_write, piv) == 48 &&
	      offsetof(struct trace_event_raw_ma_write, val) == 56 && offsetof(struct trace_event_raw_ma_write, node) == 64);

extern "C" {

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
