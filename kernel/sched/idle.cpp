// The idle class and the idle loop.
//
// Each CPU's idle task runs do_idle() whenever nothing else is runnable.
// Until cpuidle: the loop always takes the default idle call, with the
// tick stopped whenever nothing needs it. While interrupts have never been
// turned on, nothing but the scheduler itself can make a task runnable:
// the idle routine then polls instead of halting, and lets sleepers whose
// time-out has passed go (the timer wheel takes that over).
#include "sched.h"

#include <arch/sections.h>
#include <arch/processor.h>
#include <korvu/context_tracking.h>
#include <korvu/cpu.h>
#include <korvu/cpuidle.h>
#include <korvu/livepatch.h>
#include <korvu/sched/idle.h>
#include <korvu/tick.h>

extern "C" {


void cpu_idle_poll_ctrl(bool enable)
{
	if (enable) {
		cpu_idle_force_poll++;
	} else {
		cpu_idle_force_poll--;
		WARN_ON_ONCE(cpu_idle_force_poll < 0);
	}
}

void sched_idle_set_state(void *idle_state) { this_rq()->idle_state = idle_state; }

int idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	if (rq->curr != rq->idle || rq->nr_running || rq->ttwu_pending)
		return 0;
	return 1;
}

int available_idle_cpu(int cpu) { return idle_cpu(cpu); }

struct task_struct *idle_task(int cpu) { return cpu_rq(cpu)->idle; }

bool cpu_in_idle(unsigned long pc)
{
	return pc >= (unsigned long)__cpuidle_text_start && pc < (unsigned long)__cpuidle_text_end;
}


static void cpu_idle_poll(void)
{
	local_irq_enable_if_booted();
	while (!tif_need_resched() && cpu_idle_force_poll)
		cpu_relax();
}

static void default_idle_call(void)
{
	clear_tsk_thread_flag(current, TF_POLLING);
	smp_mb();
	if (tif_need_resched()) {
		local_irq_enable_if_booted();
		return;
	}
	if (early_boot_irqs_disabled) {
		cpu_relax();
		return;
	}
	/* RCU need not wait for a halted processor: it is quiescent until
	 * an interrupt wakes it. The halt returns with interrupts off. */
	ct_idle_enter();
	arch_cpu_idle();
	ct_idle_exit();
	local_irq_enable();
}

static void do_idle(void)
{
	/* A refresh of idle CPUs' blocked load asked for on the way here. */
	nohz_run_idle_balance(smp_processor_id());
	set_tsk_thread_flag(current, TF_POLLING);
	tick_nohz_idle_enter();
	while (!tif_need_resched()) {
		/* The idle loop is a safe point of a live-patch transition. */
		if (unlikely(test_thread_flag(TF_PATCH_PENDING)))
			klp_update_patch_state(current);
		local_irq_disable();
		/* A processor taken offline parks here for good. */
		if (!cpu_online(smp_processor_id())) {
			cpuhp_report_idle_dead();
			arch_cpu_idle_dead();
		}
		arch_cpu_idle_enter();
		if (cpu_idle_force_poll) {
			/* Polling wakes up at once: keep the tick. */
			tick_nohz_idle_restart_tick();
			cpu_idle_poll();
		} else {
			/* No idle governor: stop the tick whenever it may. */
			tick_nohz_idle_stop_tick();
			default_idle_call();
		}
		set_tsk_thread_flag(current, TF_POLLING);
		if (!early_boot_irqs_disabled && irqs_disabled()) {
			WARN_ON_ONCE(1);
			local_irq_enable();
		}
	}
	tick_nohz_idle_exit();
	/* A polling wake-up sends no interrupt that would fold the request
	 * into the pre-emption count. */
	if (tif_need_resched())
		set_preempt_need_resched();
	clear_tsk_thread_flag(current, TF_POLLING);
	smp_mb();
	schedule_idle();
}

void cpu_startup_entry(enum cpuhp_state state)
{
	current->flags |= PF_IDLE;
	cpuhp_online_idle(state);
	for (;;)
		do_idle();
}

/* --- The class --- */

static int select_task_rq_idle(struct task_struct *p, int cpu, int flags) { return task_cpu(p); }

static int balance_idle(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	WARN_ON_ONCE(1);
	return 1;
}

static void wakeup_preempt_idle(struct rq *rq, struct task_struct *p, int flags) { resched_curr(rq); }

/* Idle time uses up the fair server's deferred budget as fair work would. */
static void put_prev_task_idle(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	dl_server_update_idle_time(rq, prev);
}

static void set_next_task_idle(struct rq *rq, struct task_struct *next, bool first)
{
	u64 util = rq->cfs.avg.util_sum + rq->avg_rt.util_sum + rq->avg_dl.util_sum;

	rq->sched_goidle++;
	next->se.exec_start = rq_clock_task(rq);
	/* A CPU that was always busy lost idle time the load tracking must
	 * not count. */
	if (util >= (((u64)(47742 - 1024) << 10) - 47742))
		rq->lost_idle_time += rq_clock_task(rq) - rq->clock_pelt;
	rq->clock_pelt = rq_clock_task(rq);
	rq->clock_idle = rq_clock(rq);
	rq->clock_pelt_idle = rq->clock_pelt - rq->lost_idle_time;
	if (first)
		__update_idle_core(rq);
}

struct task_struct *pick_task_idle(struct rq *rq) { return rq->idle; }

/* The idle task must never block. */
static bool dequeue_task_idle(struct rq *rq, struct task_struct *p, int flags)
{
	raw_spin_rq_unlock(rq);
	pr_err("bad: scheduling from the idle thread!\n");
	dump_stack();
	raw_spin_rq_lock(rq);
	return true;
}

static void task_tick_idle(struct rq *rq, struct task_struct *curr, int queued) {}
static void update_curr_idle(struct rq *rq) {}
static void switched_to_idle(struct rq *rq, struct task_struct *p) { BUG(); }
static void prio_changed_idle(struct rq *rq, struct task_struct *p, int oldprio) { BUG(); }

DEFINE_SCHED_CLASS(idle) = {
	.dequeue_task = dequeue_task_idle,
	.wakeup_preempt = wakeup_preempt_idle,
	.balance = balance_idle,
	.pick_task = pick_task_idle,
	.put_prev_task = put_prev_task_idle,
	.set_next_task = set_next_task_idle,
	.select_task_rq = select_task_rq_idle,
	.set_cpus_allowed = set_cpus_allowed_common,
	.task_tick = task_tick_idle,
	.switched_to = switched_to_idle,
	.prio_changed = prio_changed_idle,
	.update_curr = update_curr_idle,
};

} // extern "C"
