// zid4's trace events: each event's tracepoint, the call that runs its
// probe, its registration and its probe stub.
#include <trace/events/zid4.h>

#define ZID4_TP_DEFINE_(name, proto, args)                                                                    \
	DEFINE_ONE_PROBE_EVENT(name, TP_PROTO proto, TP_ARGS args)                                            \
	extern "C" void __probestub_##name(void *data, TP_PROTO proto) {}
#define ZID4_TP_DEFINE_EVENT(name, cls) ZID4_TP_APPLY(ZID4_TP_DEFINE_, name, ZID4_TP_##cls)

ZID4_TRACE_EVENTS(ZID4_TP_DEFINE_EVENT)
