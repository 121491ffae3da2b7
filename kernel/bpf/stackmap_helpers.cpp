// The stack helpers: each takes the chain of the program's registers (or
// of another task's saved ones) with preemption disabled, since the chain
// lies in this processor's buffer, and hands it to the stack trace map or
// copies it into the program's buffer. Build ids are resolved after the
// chain is copied out.
#include <arch/ptrace.h>
#include <korvu/bpf.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/percpu.h>
#include <korvu/perf_event.h>
#include <korvu/preempt.h>
#include <arch/processor.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/stacktrace.h>
#include <korvu/string.h>

#include "stackmap_internal.h"

static u32 stack_entry_size(bool build_id) { return build_id ? sizeof(struct bpf_stack_build_id) : sizeof(u64); }

static u32 stack_max_depth(u32 size, u32 elem_size, u64 flags)
{
	u32 depth = size / elem_size + (u32)(flags & BPF_F_SKIP_FIELD_MASK);

	return depth > (u32)sysctl_perf_event_max_stack ? (u32)sysctl_perf_event_max_stack : depth;
}

/* Another task's kernel frames, saved as the task last left them. */
struct task_chain {
	u64 words[1 + PERF_MAX_STACK_DEPTH];
};
static DEFINE_PER_CPU(struct task_chain, task_chains);

extern "C" {

static u64 bpf_get_stackid(u64 r1, u64 r2, u64 flags, u64, u64)
{
	struct pt_regs *regs = (struct pt_regs *)(unsigned long)r1;
	struct bpf_map *map = (struct bpf_map *)(unsigned long)r2;
	bool user = flags & BPF_F_USER_STACK;
	struct perf_callchain_entry *trace;
	long ret;

	if (unlikely(flags & ~(BPF_F_SKIP_FIELD_MASK | BPF_F_USER_STACK | BPF_F_FAST_STACK_CMP | BPF_F_REUSE_STACKID)))
		return (u64)(s64)-EINVAL;
	preempt_disable();
	trace = get_perf_callchain(regs, !user, user,
				   stack_max_depth(map->value_size,
						   stack_entry_size(map->map_flags & BPF_F_STACK_BUILD_ID), flags),
				   false, false);
	ret = trace ? __bpf_get_stackid(map, trace, flags) : -EFAULT;
	preempt_enable();
	return (u64)ret;
}

const struct bpf_func_proto bpf_get_stackid_proto = {
	.func = bpf_get_stackid,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_CONST_MAP_PTR,
	.arg3_type = ARG_ANYTHING,
};

} // extern "C"

static long __bpf_get_stack(struct pt_regs *regs, struct task_struct *task, void *buf, u32 size, u64 flags,
			    bool may_fault)
{
	bool user = flags & BPF_F_USER_STACK, kernel = !user;
	bool crosstask = task && task != current;
	struct perf_callchain_entry *trace;
	long err;

	err = bpf_stack_check_flags(flags, size);
	if (err)
		goto clear;
	if (task && user && !user_mode(regs)) {
		err = -EFAULT;
		goto clear;
	}
	/* Another task's user stack cannot be walked from here. */
	if (crosstask && user) {
		err = -EOPNOTSUPP;
		goto clear;
	}

	{
		u32 max_depth = stack_max_depth(size, stack_entry_size(flags & BPF_F_USER_BUILD_ID), flags);

		if (may_fault)
			rcu_read_lock();
		preempt_disable();
		if (kernel && task) {
			trace = (struct perf_callchain_entry *)this_cpu_ptr(&task_chains)->words;
			trace->nr = stack_trace_save_tsk(task, (unsigned long *)trace->ip, max_depth, 0);
		} else {
			trace = get_perf_callchain(regs, kernel, user, max_depth, crosstask, false);
		}
		err = trace ? bpf_stack_copy_frames(trace, buf, size, flags) : -EFAULT;
		preempt_enable();
		if (may_fault)
			rcu_read_unlock();
	}
	if (err < 0)
		goto clear;
	if (flags & BPF_F_USER_BUILD_ID)
		stack_map_get_build_id_offset((struct bpf_stack_build_id *)buf,
					      (u32)err / sizeof(struct bpf_stack_build_id), user, may_fault);
	return err;

clear:
	memset(buf, 0, size);
	return err;
}

static long __bpf_get_task_stack(struct task_struct *task, void *buf, u32 size, u64 flags, bool may_fault)
{
	long res;

	if (!try_get_task_stack(task)) {
		memset(buf, 0, size);
		return -EFAULT;
	}
	res = __bpf_get_stack(task_pt_regs(task), task, buf, size, flags, may_fault);
	put_task_stack(task);
	return res;
}

/* The copying helpers, of the program's own stack or of a task's; the
 * sleepable forms may fault while reading build ids. */
template <bool may_fault> static u64 bpf_get_stack(u64 regs, u64 buf, u64 size, u64 flags, u64)
{
	if (may_fault)
		might_sleep();
	return (u64)__bpf_get_stack((struct pt_regs *)(unsigned long)regs, nullptr, (void *)(unsigned long)buf,
				    (u32)size, flags, may_fault);
}

template <bool may_fault> static u64 bpf_get_task_stack(u64 task, u64 buf, u64 size, u64 flags, u64)
{
	if (may_fault)
		might_sleep();
	return (u64)__bpf_get_task_stack((struct task_struct *)(unsigned long)task, (void *)(unsigned long)buf,
					 (u32)size, flags, may_fault);
}

static constexpr struct bpf_func_proto stack_copy_proto(u64 (*fn)(u64, u64, u64, u64, u64), bool of_task)
{
	struct bpf_func_proto proto = {};

	proto.func = fn;
	proto.ret_type = RET_INTEGER;
	proto.arg1_type = of_task ? ARG_PTR_TO_BTF_ID : ARG_PTR_TO_CTX;
	proto.arg2_type = ARG_PTR_TO_UNINIT_MEM;
	proto.arg3_type = ARG_CONST_SIZE_OR_ZERO;
	proto.arg4_type = ARG_ANYTHING;
	proto.arg1_btf_id = of_task ? &bpf_task_struct_btf_id : nullptr;
	return proto;
}

extern "C" {

const struct bpf_func_proto bpf_get_stack_proto = stack_copy_proto(bpf_get_stack<false>, false);
const struct bpf_func_proto bpf_get_stack_sleepable_proto = stack_copy_proto(bpf_get_stack<true>, false);
const struct bpf_func_proto bpf_get_task_stack_proto = stack_copy_proto(bpf_get_task_stack<false>, true);
const struct bpf_func_proto bpf_get_task_stack_sleepable_proto = stack_copy_proto(bpf_get_task_stack<true>, true);

} // extern "C"
