/* Until BPF programs: no program can be loaded, so none accepts buffers
 * with fragments. */
#include <korvu/bpf.h>

extern "C" bool bpf_prog_has_xdp_frags(const struct bpf_prog *prog) { return false; }

/* Nor does any task run one. */
extern "C" bool has_current_bpf_ctx(void) { return false; }

/* Nor is a flow-dissection program ever attached; one that were would
 * leave the packet to the built-in walk. */
#include <korvu/flow_dissector.h>

extern "C" u32 bpf_prog_run_flow_dissector(struct bpf_prog *prog, struct bpf_flow_dissector *ctx)
{
	(void)prog;
	(void)ctx;
	return BPF_FLOW_DISSECTOR_CONTINUE;
}
