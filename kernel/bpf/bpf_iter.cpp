/* Helpers that run a callback of the program a bounded number of times.
 * The verifier has walked the callback for every iteration it can see
 * and proven what it returns; here it is only called. */
#include <korvu/bpf.h>
#include <korvu/errno.h>
#include <korvu/string.h>


/* Calls callback(i, ctx) for i from 0 until it returns non-zero: the
 * number of calls made. */
static u64 bpf_loop(u64 nr_loops, u64 callback_fn, u64 callback_ctx, u64 flags, u64)
{
	bpf_callback_t callback = (bpf_callback_t)(unsigned long)callback_fn;
	u32 n = (u32)nr_loops;

	if (flags)
		return (u64)-EINVAL;
	if (n > BPF_MAX_LOOPS)
		return (u64)-E2BIG;
	for (u32 i = 0; i < n; i++)
		if (callback((u64)i, callback_ctx, 0, 0, 0))
			return (u64)i + 1;
	return n;
}

extern "C" const struct bpf_func_proto bpf_loop_proto = {
	.func = bpf_loop,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_ANYTHING,
	.arg2_type = ARG_PTR_TO_FUNC,
	.arg3_type = ARG_PTR_TO_STACK_OR_NULL,
	.arg4_type = ARG_ANYTHING,
};

/* No iterator target is registered yet (the registry, its link and its
 * seq_file side are not built): a program must still name one in the
 * iterator form, and then finds none. */
extern "C" bool bpf_iter_prog_supported(struct bpf_prog *prog)
{
	const char *name = prog->aux->attach_func_name;

	if (!name || strncmp(name, "bpf_iter_", 9))
		return false;
	return false;
}
