// The lock-contention trace events.
#include <trace/events/lock.h>

extern "C" {

// Defines the tracepoints for the beginning and end of lock contention, with the functions that
// fire them and attach or detach probes. A registered probe is stored with its data pointer and
// called when the event fires.
struct tracepoint __tracepoint_contention_begin = TRACEPOINT_INIT(contention_begin);
struct tracepoint __tracepoint_contention_end = TRACEPOINT_INIT(contention_end);

void __probestub_contention_begin(void *data, void *lock, unsigned int flags) {}
void __probestub_contention_end(void *data, void *lock, int ret) {}

// The data argument is not passed on, as probes have their own from registration; the result is 0
// regardless of what they do.
int __traceiter_contention_begin(void *data, void *lock, unsigned int flags)
{
	tracepoint_call(&__tracepoint_contention_begin, lock, flags);
	return 0;
}

int __traceiter_contention_end(void *data, void *lock, int ret)
{
	tracepoint_call(&__tracepoint_contention_end, lock, ret);
	return 0;
}

int register_trace_contention_begin(contention_begin_probe_t probe, void *data)
{
	return tracepoint_probe_register(&__tracepoint_contention_begin, (void *)probe, data);
}

int register_trace_contention_end(contention_end_probe_t probe, void *data)
{
	return tracepoint_probe_register(&__tracepoint_contention_end, (void *)probe, data);
}

// Pass the same probe and data as at registration, since the pair identifies the entry.
void unregister_trace_contention_begin(contention_begin_probe_t probe, void *data)
{
	tracepoint_probe_unregister(&__tracepoint_contention_begin, (void *)probe, data);
}

void unregister_trace_contention_end(contention_end_probe_t probe, void *data)
{
	tracepoint_probe_unregister(&__tracepoint_contention_end, (void *)probe, data);
}

} // extern "C"
