/* Until the test, statistics, iterator and map-binding commands: their
 * attribute bounds are checked and each is refused with -EOPNOTSUPP. A test run finds no program type with a
 * run operation (-ENOTSUPP), and no program holds a bound map. */
#include <korvu/bpf.h>
#include <korvu/compiler.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/tcx.h>

#include "syscall_internal.h"

extern "C" {

__weak int bpf_prog_test_run(const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	struct bpf_prog *prog;
	int ret = -ENOTSUPP;

	if (bpf_attr_tail_nonzero(attr, 76))
		return -EINVAL;
	if ((attr->test.ctx_size_in && !attr->test.ctx_in) || (!attr->test.ctx_size_in && attr->test.ctx_in))
		return -EINVAL;
	if ((attr->test.ctx_size_out && !attr->test.ctx_out) || (!attr->test.ctx_size_out && attr->test.ctx_out))
		return -EINVAL;
	prog = bpf_prog_get(attr->test.prog_fd);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	if (prog->aux->ops->test_run)
		ret = prog->aux->ops->test_run(prog, attr, uattr);
	bpf_prog_put(prog);
	return ret;
}

__weak int bpf_enable_stats(union bpf_attr *attr) { return bpf_attr_tail_nonzero(attr, 4) ? -EINVAL : -EOPNOTSUPP; }

__weak int bpf_iter_create(union bpf_attr *attr) { return bpf_attr_tail_nonzero(attr, 8) ? -EINVAL : -EOPNOTSUPP; }

__weak int bpf_prog_bind_map(union bpf_attr *attr) { return bpf_attr_tail_nonzero(attr, 12) ? -EINVAL : -EOPNOTSUPP; }

} // extern "C"
