// zid4's trace events: each event's tracepoint, the call that runs its
// probes, its registration and its probe stub; and each class's BPF
// adapter, which hands the arguments to the runner as 64-bit values.
#include <trace/events/zid4.h>

#define ZID4_TP_DEFINE_(name, proto, args) DEFINE_TRACE(name, TP_PROTO proto, TP_ARGS args)
#define ZID4_TP_DEFINE_EVENT(name, cls) ZID4_TP_APPLY(ZID4_TP_DEFINE_, name, ZID4_TP_##cls)

ZID4_TRACE_EVENTS(ZID4_TP_DEFINE_EVENT)

static void zid4_bpf_run(void *link, u64 a) { bpf_trace_run1((struct bpf_raw_tp_link *)link, a); }
static void zid4_bpf_run(void *link, u64 a, u64 b) { bpf_trace_run2((struct bpf_raw_tp_link *)link, a, b); }
static void zid4_bpf_run(void *link, u64 a, u64 b, u64 c) { bpf_trace_run3((struct bpf_raw_tp_link *)link, a, b, c); }
static void zid4_bpf_run(void *link, u64 a, u64 b, u64 c, u64 d)
{
	bpf_trace_run4((struct bpf_raw_tp_link *)link, a, b, c, d);
}
static void zid4_bpf_run(void *link, u64 a, u64 b, u64 c, u64 d, u64 e)
{
	bpf_trace_run5((struct bpf_raw_tp_link *)link, a, b, c, d, e);
}
static void zid4_bpf_run(void *link, u64 a, u64 b, u64 c, u64 d, u64 e, u64 f)
{
	bpf_trace_run6((struct bpf_raw_tp_link *)link, a, b, c, d, e, f);
}

template <typename... T> static void zid4_bpf_adapt(void *link, T... v) { zid4_bpf_run(link, zid4_tp_arg(v)...); }

#define ZID4_TP_DEFINE_ADAPTER_(cls, proto, args)                                                             \
	extern "C" void __bpf_trace_##cls(void *__data, TP_PROTO proto) { zid4_bpf_adapt(__data, TP_ARGS args); }
#define ZID4_TP_DEFINE_ADAPTER(cls) ZID4_TP_APPLY(ZID4_TP_DEFINE_ADAPTER_, cls, ZID4_TP_##cls)

ZID4_TRACE_CLASSES(ZID4_TP_DEFINE_ADAPTER)
