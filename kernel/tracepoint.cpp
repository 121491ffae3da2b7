// Trace events. Until tracing: one probe each.
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/smp.h>
#include <korvu/tracepoint.h>

extern "C" {

int tracepoint_probe_register(struct tracepoint *tp, void *probe, void *data)
{
	if (tp->probe)
		return -EBUSY;
	tp->data = data;
	WRITE_ONCE(tp->probe, probe);
	WRITE_ONCE(tp->enabled, true);
	return 0;
}

int tracepoint_probe_unregister(struct tracepoint *tp, void *probe, void *data)
{
	if (tp->probe != probe || tp->data != data)
		return -ENOENT;
	WRITE_ONCE(tp->enabled, false);
	WRITE_ONCE(tp->probe, nullptr);
	tp->data = nullptr;
	return 0;
}

/* A processor that is coming up or going down is not traced. */
void *tracepoint_probe(struct tracepoint *tp)
{
	void *probe = READ_ONCE(tp->probe);

	return probe && cpu_online(raw_smp_processor_id()) ? probe : nullptr;
}

} // extern "C"
