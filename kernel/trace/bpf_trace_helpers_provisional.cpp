/* Until BPF tracing helpers: programs of the tracing kinds are offered the
 * base helpers and the stack of a task they hold; the helpers that read
 * the program's own registers wait for the kinds whose context carries
 * them. */
#include <korvu/bpf.h>

extern "C" const struct bpf_func_proto *tracing_prog_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	switch (func_id) {
	case BPF_FUNC_get_task_stack:
		return prog->sleepable ? &bpf_get_task_stack_sleepable_proto : &bpf_get_task_stack_proto;
	default:
		return bpf_base_func_proto(func_id, prog);
	}
}
