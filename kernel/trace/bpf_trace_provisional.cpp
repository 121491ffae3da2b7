/* Until BPF raw tracepoints: no program can be attached to a tracepoint,
 * so a runner has nothing to run. */
#include <korvu/bpf.h>
#include <korvu/trace_events.h>

extern "C" {

void bpf_trace_run1(struct bpf_raw_tp_link *link, u64 arg1) {}
void bpf_trace_run2(struct bpf_raw_tp_link *link, u64 arg1, u64 arg2) {}
void bpf_trace_run3(struct bpf_raw_tp_link *link, u64 arg1, u64 arg2, u64 arg3) {}
void bpf_trace_run4(struct bpf_raw_tp_link *link, u64 arg1, u64 arg2, u64 arg3, u64 arg4) {}
void bpf_trace_run5(struct bpf_raw_tp_link *link, u64 arg1, u64 arg2, u64 arg3, u64 arg4, u64 arg5) {}
void bpf_trace_run6(struct bpf_raw_tp_link *link, u64 arg1, u64 arg2, u64 arg3, u64 arg4, u64 arg5, u64 arg6) {}
void bpf_trace_run7(struct bpf_raw_tp_link *link, u64 arg1, u64 arg2, u64 arg3, u64 arg4, u64 arg5, u64 arg6,
		    u64 arg7)
{
}

} // extern "C"
