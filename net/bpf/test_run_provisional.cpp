/* Until the test harness of program types: a syscall program is run once
 * on a copy of the context the caller hands in, and the context is copied
 * back with the program's changes; other program types have no test run. */
#include <korvu/bpf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

extern "C" int bpf_prog_test_run_syscall(struct bpf_prog *prog, const union bpf_attr *kattr,
					 union bpf_attr __user *uattr)
{
	void __user *ctx_in = (void __user *)(unsigned long)kattr->test.ctx_in;
	u32 ctx_size_in = kattr->test.ctx_size_in;
	struct bpf_tramp_run_ctx run_ctx = {};
	void *ctx = nullptr;
	u32 retval;
	int err = 0;

	/* Only the context crosses: no packet data, repeat or processor. */
	if (kattr->test.flags || kattr->test.cpu || kattr->test.batch_size)
		return -EINVAL;
	if (kattr->test.data_in || kattr->test.data_out || kattr->test.ctx_out || kattr->test.duration ||
	    kattr->test.repeat || kattr->test.data_size_in || kattr->test.data_size_out)
		return -EINVAL;
	if (ctx_size_in < prog->aux->max_ctx_offset || ctx_size_in > U16_MAX)
		return -EINVAL;
	if (ctx_size_in) {
		ctx = memdup_user(ctx_in, ctx_size_in);
		if (IS_ERR(ctx))
			return (int)PTR_ERR(ctx);
	}

	if (!__bpf_prog_enter_sleepable_recur(prog, &run_ctx)) {
		/* Already running on this processor. */
		__bpf_prog_exit_sleepable_recur(prog, 0, &run_ctx);
		err = -EBUSY;
		goto out;
	}
	retval = bpf_prog_run(prog, ctx);
	__bpf_prog_exit_sleepable_recur(prog, 0, &run_ctx);

	if (copy_to_user(&uattr->test.retval, &retval, sizeof(retval))) {
		err = -EFAULT;
		goto out;
	}
	if (ctx_size_in && copy_to_user(ctx_in, ctx, ctx_size_in))
		err = -EFAULT;
out:
	kfree(ctx);
	return err;
}
