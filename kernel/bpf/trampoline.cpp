/* The functions every trampoline calls around each program it runs:
 * a read-side section (tasks-trace RCU for sleepable programs), migration
 * disabled, the run context installed on the task (the one it replaces
 * kept in saved_run_ctx), the recursion guard for programs that may be
 * reached again from inside themselves, and the run statistics. */
#include <korvu/bpf.h>
#include <korvu/bpf_trampoline.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/rcupdate_trace.h>
#include <korvu/sched.h>
#include <korvu/sched/clock.h>

namespace {

/* The start time given to exit: 1 while statistics are off (0 means
 * skipped). */
u64 start_time(void)
{
	u64 start;

	if (!static_branch_unlikely(&bpf_stats_enabled_key))
		return 1;
	start = sched_clock();
	return start ? start : 1;
}

/* The program is already running on this processor: counted as a miss
 * and skipped. */
bool enter_recursion(struct bpf_prog *prog)
{
	if (__atomic_add_fetch(this_cpu_ptr(prog->active), 1, __ATOMIC_RELAXED) == 1)
		return false;
	bpf_prog_inc_misses_counter(prog);
	return true;
}

void update_stats(struct bpf_prog *prog, u64 start)
{
	if (static_branch_unlikely(&bpf_stats_enabled_key) && start > 1)
		bpf_prog_update_stats(prog, start);
}

void leave_recursion(struct bpf_prog *prog) { __atomic_sub_fetch(this_cpu_ptr(prog->active), 1, __ATOMIC_RELAXED); }

void save_run_ctx(struct bpf_tramp_run_ctx *run_ctx) { run_ctx->saved_run_ctx = bpf_set_run_ctx(&run_ctx->run_ctx); }

void restore_run_ctx(struct bpf_tramp_run_ctx *run_ctx) { bpf_reset_run_ctx(run_ctx->saved_run_ctx); }

/* Sleepable programs run under tasks-trace RCU, the others under RCU;
 * the guarded ones count their recursion. */
template <bool sleepable, bool recur> u64 enter(struct bpf_prog *prog, struct bpf_tramp_run_ctx *run_ctx)
{
	if (sleepable)
		rcu_read_lock_trace();
	else
		rcu_read_lock();
	migrate_disable();
	save_run_ctx(run_ctx);
	if (recur && enter_recursion(prog))
		return 0;
	return start_time();
}

template <bool sleepable, bool recur> void leave(struct bpf_prog *prog, u64 start, struct bpf_tramp_run_ctx *run_ctx)
{
	restore_run_ctx(run_ctx);
	update_stats(prog, start);
	if (recur)
		leave_recursion(prog);
	migrate_enable();
	if (sleepable)
		rcu_read_unlock_trace();
	else
		rcu_read_unlock();
}

/* The type whose rules the program runs under: an extension program's
 * is that of the program it extends. */
enum bpf_prog_type effective_type(const struct bpf_prog *prog)
{
	if (prog->type == BPF_PROG_TYPE_EXT && prog->aux && prog->aux->dst_prog)
		return prog->aux->dst_prog->type;
	return prog->type;
}

/* The shim through which a group's security-hook programs run: it is
 * made with the system-wide attach type so that it links by its hook's
 * kind, and is told apart by the slot it serves. */
bool is_cgroup_shim(const struct bpf_prog *prog)
{
	return effective_type(prog) == BPF_PROG_TYPE_HVK &&
	       (prog->expected_attach_type == BPF_HVK_CGROUP || (prog->aux && prog->aux->cgroup_atype >= 0));
}

/* Iterators, struct_ops and security-module programs are never reached
 * from inside themselves: no recursion guard. */
bool runs_unguarded(const struct bpf_prog *prog)
{
	switch (effective_type(prog)) {
	case BPF_PROG_TYPE_TRACING:
		return prog->expected_attach_type == BPF_TRACE_ITER;
	case BPF_PROG_TYPE_STRUCT_OPS:
	case BPF_PROG_TYPE_HVK:
		return true;
	default:
		return false;
	}
}

} // namespace

extern "C" {

u64 __bpf_prog_enter_recur(struct bpf_prog *prog, struct bpf_tramp_run_ctx *run_ctx)
{
	return enter<false, true>(prog, run_ctx);
}

void __bpf_prog_exit_recur(struct bpf_prog *prog, u64 start, struct bpf_tramp_run_ctx *run_ctx)
{
	leave<false, true>(prog, start, run_ctx);
}

u64 __bpf_prog_enter(struct bpf_prog *prog, struct bpf_tramp_run_ctx *run_ctx) { return enter<false, false>(prog, run_ctx); }

void __bpf_prog_exit(struct bpf_prog *prog, u64 start, struct bpf_tramp_run_ctx *run_ctx)
{
	leave<false, false>(prog, start, run_ctx);
}

u64 __bpf_prog_enter_sleepable_recur(struct bpf_prog *prog, struct bpf_tramp_run_ctx *run_ctx)
{
	return enter<true, true>(prog, run_ctx);
}

void __bpf_prog_exit_sleepable_recur(struct bpf_prog *prog, u64 start, struct bpf_tramp_run_ctx *run_ctx)
{
	leave<true, true>(prog, start, run_ctx);
}

u64 __bpf_prog_enter_sleepable(struct bpf_prog *prog, struct bpf_tramp_run_ctx *run_ctx)
{
	return enter<true, false>(prog, run_ctx);
}

void __bpf_prog_exit_sleepable(struct bpf_prog *prog, u64 start, struct bpf_tramp_run_ctx *run_ctx)
{
	leave<true, false>(prog, start, run_ctx);
}

/* The shim's statistics belong to the group's programs it runs, and
 * they have their own recursion rules: it only holds the section and
 * the run context. */
u64 __bpf_prog_enter_hvk_cgroup(struct bpf_prog *prog, struct bpf_tramp_run_ctx *run_ctx)
{
	rcu_read_lock();
	migrate_disable();
	save_run_ctx(run_ctx);
	return 1;
}

void __bpf_prog_exit_hvk_cgroup(struct bpf_prog *prog, u64 start, struct bpf_tramp_run_ctx *run_ctx)
{
	restore_run_ctx(run_ctx);
	migrate_enable();
	rcu_read_unlock();
}

bool has_current_bpf_ctx(void) { return current->bpf_ctx != nullptr; }

bpf_trampoline_enter_t bpf_trampoline_enter(const struct bpf_prog *prog)
{
	if (is_cgroup_shim(prog))
		return __bpf_prog_enter_hvk_cgroup;
	if (runs_unguarded(prog))
		return prog->sleepable ? __bpf_prog_enter_sleepable : __bpf_prog_enter;
	return prog->sleepable ? __bpf_prog_enter_sleepable_recur : __bpf_prog_enter_recur;
}

bpf_trampoline_exit_t bpf_trampoline_exit(const struct bpf_prog *prog)
{
	if (is_cgroup_shim(prog))
		return __bpf_prog_exit_hvk_cgroup;
	if (runs_unguarded(prog))
		return prog->sleepable ? __bpf_prog_exit_sleepable : __bpf_prog_exit;
	return prog->sleepable ? __bpf_prog_exit_sleepable_recur : __bpf_prog_exit_recur;
}

void bpf_image_ksym_init(void *data, unsigned int size, struct bpf_ksym *ksym)
{
	ksym->start = (unsigned long)data;
	ksym->end = ksym->start + size;
}

void __bpf_tramp_enter(struct bpf_tramp_image *tr) { percpu_ref_get(&tr->pcref); }

void __bpf_tramp_exit(struct bpf_tramp_image *tr) { percpu_ref_put(&tr->pcref); }

} // extern "C"
