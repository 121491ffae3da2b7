/* Until BPF tracing helpers: programs of the tracing kinds are offered the
 * base helpers, the stack of a task they hold and its local storage; the
 * helpers that read the program's own registers wait for the kinds whose
 * context carries them. */
#include <korvu/bpf.h>
#include <korvu/bpf_local_storage.h>

/* Programs that never run inside a task storage operation take its
 * plain helpers; any other might (a tracing program on a function the
 * helpers call) and takes the forms that back off when busy. */
static bool task_storage_plain(const struct bpf_prog *prog)
{
	enum bpf_prog_type type = prog->type;

	if (type == BPF_PROG_TYPE_EXT && prog->aux->dst_prog)
		type = prog->aux->dst_prog->type;
	if (type == BPF_PROG_TYPE_STRUCT_OPS || type == BPF_PROG_TYPE_HVK)
		return true;
	return type == BPF_PROG_TYPE_TRACING && prog->expected_attach_type == BPF_TRACE_ITER;
}

extern "C" const struct bpf_func_proto *tracing_prog_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	switch (func_id) {
	case BPF_FUNC_get_task_stack:
		return prog->sleepable ? &bpf_get_task_stack_sleepable_proto : &bpf_get_task_stack_proto;
	case BPF_FUNC_task_storage_get:
		return task_storage_plain(prog) ? &bpf_task_storage_get_proto : &bpf_task_storage_get_recur_proto;
	case BPF_FUNC_task_storage_delete:
		return task_storage_plain(prog) ? &bpf_task_storage_delete_proto : &bpf_task_storage_delete_recur_proto;
	default:
		return bpf_base_func_proto(func_id, prog);
	}
}
