/* The run loop every cgroup hook's runner inlines. */
#pragma once

#include <korvu/bpf-cgroup.h>
#include <korvu/bpf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>

typedef u32 (*bpf_prog_run_fn)(const struct bpf_prog *prog, const void *ctx);

static inline u32 bpf_prog_run_cg(const struct bpf_prog *prog, const void *ctx) { return bpf_prog_run(prog, ctx); }

/* Every program runs whatever the others said; one that returns 0 turns
 * the verdict into -EPERM unless an error already stands. With ret_flags,
 * the bits above the verdict bit are gathered there. Migration stays off,
 * so an item's per-processor storage stays the one it began with. */
static inline int bpf_prog_run_array_cg(const struct cgroup_bpf *cgrp, enum cgroup_bpf_attach_type atype, const void *ctx,
				 bpf_prog_run_fn run_prog, int retval, u32 *ret_flags)
{
	const struct bpf_prog_array *array;
	const struct bpf_prog_array_item *item;
	struct bpf_cg_run_ctx run_ctx;
	struct bpf_run_ctx *old_run_ctx;

	migrate_disable();
	rcu_read_lock();
	array = rcu_dereference(cgrp->effective[atype]);
	run_ctx.retval = retval;
	old_run_ctx = bpf_set_run_ctx(&run_ctx.run_ctx);
	for (item = array ? array->items : nullptr; item && item->prog; item++) {
		u32 ret;

		run_ctx.prog_item = item;
		ret = run_prog(item->prog, ctx);
		if (ret_flags) {
			*ret_flags |= ret >> 1;
			ret &= 1;
		}
		if (!ret && !IS_ERR_VALUE((long)run_ctx.retval))
			run_ctx.retval = -EPERM;
	}
	bpf_reset_run_ctx(old_run_ctx);
	rcu_read_unlock();
	migrate_enable();
	return run_ctx.retval;
}
