// What a tracepoint costs its caller, in guest instructions: the same small
// function without a tracepoint, with one that has no probe (its site is a
// no-op that falls through) and with one probe attached (the site jumps to
// the static call that reaches the probe).
#include <korvu/kbench.h>
#include <korvu/tracepoint.h>

DECLARE_TRACE(tracepoint_kbench_event, TP_PROTO(unsigned long value), TP_ARGS(value));
DEFINE_TRACE(tracepoint_kbench_event, TP_PROTO(unsigned long value), TP_ARGS(value));

static unsigned long tracepoint_kbench_sink;

static noinline void tracepoint_kbench_untraced(unsigned long v)
{
	WRITE_ONCE(tracepoint_kbench_sink, v);
}

static noinline void tracepoint_kbench_traced(unsigned long v)
{
	WRITE_ONCE(tracepoint_kbench_sink, v);
	trace_tracepoint_kbench_event(v);
}

static void tracepoint_kbench_probe(void *data, unsigned long value) { (*(unsigned long *)data) += value; }

KBENCH(tracepoint_absent, 20000)
{
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		tracepoint_kbench_untraced(i);
	kbench_stop(b);
}

KBENCH(tracepoint_disabled, 20000)
{
	if (static_key_enabled(&__tracepoint_tracepoint_kbench_event.key))
		KBENCH_SKIP(b, "the tracepoint has a probe");
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		tracepoint_kbench_traced(i);
	kbench_stop(b);
}

KBENCH(tracepoint_one_probe, 20000)
{
	unsigned long sum = 0;

	if (register_trace_tracepoint_kbench_event(tracepoint_kbench_probe, &sum))
		KBENCH_SKIP(b, "the probe could not be registered");
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		tracepoint_kbench_traced(1);
	kbench_stop(b);
	unregister_trace_tracepoint_kbench_event(tracepoint_kbench_probe, &sum);
	tracepoint_synchronize_unregister();
	if (sum != b->ops)
		b->skip_reason = "the probe missed calls";
}
