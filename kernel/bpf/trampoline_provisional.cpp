/* Until the trampoline manager: no program runs with a run context
 * installed on its task, so no task is ever inside one. Kernel code that
 * runs a program itself (the in-kernel test run of syscall programs)
 * enters it under tasks-trace RCU with migration disabled and the
 * program's recursion counter, and leaves it with the run statistics
 * updated; no run context is installed. */
#include <korvu/bpf.h>
#include <korvu/compiler.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate_trace.h>
#include <korvu/sched.h>
#include <korvu/sched/clock.h>

extern "C" {

__weak bool has_current_bpf_ctx(void) { return false; }

__weak u64 __bpf_prog_enter_sleepable_recur(struct bpf_prog *prog, struct bpf_tramp_run_ctx *run_ctx)
{
	u64 start;

	rcu_read_lock_trace();
	migrate_disable();
	if (__atomic_add_fetch(this_cpu_ptr(prog->active), 1, __ATOMIC_RELAXED) != 1) {
		bpf_prog_inc_misses_counter(prog);
		return 0;
	}
	if (!static_branch_unlikely(&bpf_stats_enabled_key))
		return 1;
	start = sched_clock();
	return start ? start : 1;
}

__weak void __bpf_prog_exit_sleepable_recur(struct bpf_prog *prog, u64 start, struct bpf_tramp_run_ctx *run_ctx)
{
	if (static_branch_unlikely(&bpf_stats_enabled_key) && start > 1)
		bpf_prog_update_stats(prog, start);
	__atomic_sub_fetch(this_cpu_ptr(prog->active), 1, __ATOMIC_RELAXED);
	migrate_enable();
	rcu_read_unlock_trace();
}

} // extern "C"
