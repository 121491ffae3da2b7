// Running a group's effective array for a hook, and the device program
// type: the device controller asks the programs of the current task's
// group before its own rules.
#include <korvu/bpf-cgroup.h>
#include <korvu/bpf.h>
#include <korvu/cgroup.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>

/* Every program runs whatever the others said; one that returns 0 turns
 * the verdict into -EPERM unless an error already stands. The task may
 * change processors meanwhile: no program can reach per-processor
 * storage. */
static int bpf_prog_run_array_cg(const struct cgroup_bpf *cgrp, enum cgroup_bpf_attach_type atype, const void *ctx,
				 int retval)
{
	const struct bpf_prog_array *array;
	const struct bpf_prog_array_item *item;

	rcu_read_lock();
	array = rcu_dereference(cgrp->effective[atype]);
	for (item = array ? array->items : nullptr; item && item->prog; item++) {
		u32 ret = bpf_prog_run(item->prog, ctx);

		if (!ret && !IS_ERR_VALUE((long)retval))
			retval = -EPERM;
	}
	rcu_read_unlock();
	return retval;
}

extern "C" int __cgroup_bpf_check_dev_permission(short dev_type, u32 major, u32 minor, short access,
						 enum cgroup_bpf_attach_type atype)
{
	struct bpf_cgroup_dev_ctx ctx = {
		.access_type = ((u32)(u16)access << 16) | (u16)dev_type,
		.major = major,
		.minor = minor,
	};
	struct css_set *cset;
	int ret = 0;

	rcu_read_lock();
	cset = task_css_set(current);
	/* Before the cgroup core has set the task up, no group holds it. */
	if (cset)
		ret = bpf_prog_run_array_cg(&cset->dfl_cgrp->bpf, atype, &ctx, 0);
	rcu_read_unlock();
	return ret;
}

/* No helper is offered yet: the helpers of cgroup programs need the run
 * context and storages this system does not have. */
static const struct bpf_func_proto *cgroup_dev_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	return nullptr;
}

/* Reads only, inside the record and aligned to their size; the access
 * word also a byte or half at a time. */
static bool cgroup_dev_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
				       struct bpf_insn_access_aux *info)
{
	const int field = sizeof(u32);

	if (type == BPF_WRITE)
		return false;
	if (off < 0 || size <= 0 || off + size > (int)sizeof(struct bpf_cgroup_dev_ctx))
		return false;
	if (off % size)
		return false;
	if (off < (int)(offsetof(struct bpf_cgroup_dev_ctx, access_type) + field)) {
		info->ctx_field_size = field;
		return true;
	}
	return size == field;
}

extern "C" {

const struct bpf_verifier_ops cg_dev_verifier_ops = {
	.get_func_proto = cgroup_dev_func_proto,
	.is_valid_access = cgroup_dev_is_valid_access,
};

const struct bpf_prog_ops cg_dev_prog_ops = {};

} // extern "C"
