// Processor hot-plug, the walks: the per-CPU hot-plug threads, the
// hand-shake with a processor that starts or stops, the ladder's own
// states that start and stop it, and the bring-up and shut-down of all
// processors at boot, restart and system sleep. Registration, the locks
// and SMT control are in kernel/cpu.cpp.
#include <arch/topology.h>
#include <korvu/bug.h>
#include <korvu/completion.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/irqdesc.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/kthread.h>
#include <korvu/nmi.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/nodemask.h>
#include <korvu/notifier.h>
#include <korvu/percpu.h>
#include <korvu/percpu-rwsem.h>
#include <korvu/printk.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>
#include <korvu/sched/hotplug.h>
#include <korvu/sched/isolation.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/smp.h>
#include <korvu/smpboot.h>
#include <korvu/stop_machine.h>
#include <korvu/string.h>
#include <korvu/clockchips.h>
#include <korvu/suspend.h>
#include <korvu/tick.h>
#include <korvu/timekeeping.h>
#include <korvu/timer.h>
#include <korvu/topology.h>
#include <korvu/random.h>
#include <korvu/workqueue.h>
#include <trace/events/cpuhp.h>
#include "time/tick-internal.h"
#include "cpu_internal.h"

/* The walk's own states, below. */
static int cpuhp_kick_ap_alive(unsigned int cpu);
static int cpuhp_bringup_ap(unsigned int cpu);
static int finish_cpu(unsigned int cpu);
static int takedown_cpu(unsigned int cpu);

#define CPUHP_STEP(state, name, cant_stop, startup, teardown) {state, name, cant_stop, startup, teardown},
constinit cpuhp_step_table cpuhp_hp_states = cpuhp_builtin_table({CPUHP_BUILTIN_STEPS(CPUHP_STEP)});
#undef CPUHP_STEP

static DEFINE_PER_CPU(struct cpuhp_cpu_state, cpuhp_state) = {.fail = CPUHP_INVALID};

extern "C" struct cpuhp_cpu_state *cpuhp_get_cpu_state(unsigned int cpu) { return per_cpu_ptr(&cpuhp_state, cpu); }

/* States from "idle:dead" up to "ap:online" run with interrupts off. */
static bool cpuhp_is_atomic_state(enum cpuhp_state state)
{
	return CPUHP_AP_IDLE_DEAD <= state && state < CPUHP_AP_ONLINE;
}

static int cpuhp_should_run(unsigned int cpu) { return cpuhp_get_cpu_state(cpu)->should_run; }

/* One step of the hot-plug thread: the single request, or the next state
 * of the walk towards the target. */
static void cpuhp_thread_fun(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(cpu);
	bool bringup = st->bringup;
	enum cpuhp_state state;

	if (WARN_ON_ONCE(!st->should_run))
		return;
	/* Pairs with the kick: the request is visible. */
	smp_mb();

	if (st->single) {
		state = st->cb_state;
		st->should_run = false;
	} else {
		st->should_run = cpuhp_next_state(bringup, &state, st, st->target);
		if (!st->should_run)
			goto next;
	}

	WARN_ON_ONCE(!cpuhp_is_ap_state(state));
	if (cpuhp_is_atomic_state(state)) {
		local_irq_disable();
		st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
		local_irq_enable();
		/* These states cannot fail. */
		WARN_ON_ONCE(st->result);
	} else {
		st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
	}
	if (st->result) {
		/* A rollback must not fail as well. */
		WARN_ON_ONCE(st->rollback);
		st->should_run = false;
	}
next:
	if (!st->should_run)
		complete(bringup ? &st->done_up : &st->done_down);
}

static struct smp_hotplug_thread cpuhp_threads = {
	.store = &cpuhp_state.thread,
	.list = LIST_HEAD_INIT(cpuhp_threads.list),
	.thread_should_run = cpuhp_should_run,
	.thread_fn = cpuhp_thread_fun,
	.create = nullptr,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = nullptr,
	.unpark = nullptr,
	.selfparking = true,
	.thread_comm = "cpuhp/%u",
};

void __init cpuhp_threads_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(cpu);

		init_completion(&st->done_up);
		init_completion(&st->done_down);
	}
	BUG_ON(smpboot_register_percpu_thread(&cpuhp_threads));
	kthread_unpark(this_cpu_read(cpuhp_state.thread));
}


/* "cpuhp.parallel": start the processors together at boot. */
static bool __cpuhp_parallel_bringup = true;

static int __init parallel_bringup_parse_param(char *arg)
{
	return kstrtobool(arg, &__cpuhp_parallel_bringup);
}
early_param("cpuhp.parallel", parallel_bringup_parse_param);

/* A secondary thread that already booted once stays off while SMT is off
 * (its first start had to run the starting states anyway). */
static bool cpu_bootable(unsigned int cpu)
{
	if (cpu_smt_control != CPU_SMT_DISABLED && cpu_smt_control != CPU_SMT_FORCE_DISABLED)
		return true;
	if (topology_is_primary_thread(cpu))
		return true;
	return !cpumask_test_cpu(cpu, &cpus_booted_once_mask);
}

/* The hand-shake word. Before the target processor has a scheduler this
 * word is all the two sides share: the target exchanges it, the control
 * processor compares and exchanges. */

static void cpuhp_ap_update_sync_state(enum cpuhp_sync_state state)
{
	atomic_t *st = &cpuhp_get_cpu_state(smp_processor_id())->ap_sync_state;

	(void)atomic_xchg(st, state);
}

/* Waits up to ten seconds for the word to read state and swaps in next:
 * spinning through the first millisecond, then sleeping between looks. */
static bool cpuhp_wait_for_sync_state(unsigned int cpu, enum cpuhp_sync_state state,
				      enum cpuhp_sync_state next)
{
	atomic_t *st = &cpuhp_get_cpu_state(cpu)->ap_sync_state;
	ktime_t start = ktime_get(), end = start + 10 * NSEC_PER_SEC;
	int sync = atomic_read(st);

	for (;;) {
		if (sync == (int)state) {
			if (atomic_try_cmpxchg(st, &sync, (int)next))
				return true;
			continue;
		}
		ktime_t now = ktime_get();

		if (now > end)
			return false;
		if (now - start < NSEC_PER_MSEC)
			arch_cpuhp_sync_state_poll();
		else
			usleep_range_state(USEC_PER_MSEC, 2 * USEC_PER_MSEC, TASK_UNINTERRUPTIBLE);
		sync = atomic_read(st);
	}
}

extern "C" {

void cpuhp_ap_sync_alive(void)
{
	atomic_t *st = &cpuhp_get_cpu_state(smp_processor_id())->ap_sync_state;

	cpuhp_ap_update_sync_state(SYNC_STATE_ALIVE);
	/* Nothing below may run before the control processor releases this
	 * one. */
	while (atomic_read(st) != SYNC_STATE_SHOULD_ONLINE)
		cpu_relax();
}

void cpuhp_ap_report_dead(void) { cpuhp_ap_update_sync_state(SYNC_STATE_DEAD); }

} // extern "C"

/* A processor in the middle of another transition is not kicked again. */
static bool cpuhp_can_boot_ap(unsigned int cpu)
{
	atomic_t *st = &cpuhp_get_cpu_state(cpu)->ap_sync_state;
	int sync = atomic_read(st);

	do {
		if (sync != SYNC_STATE_DEAD && sync != SYNC_STATE_KICKED && sync != SYNC_STATE_ALIVE)
			return false;
	} while (!atomic_try_cmpxchg(st, &sync, SYNC_STATE_KICKED));
	return true;
}

static void cpuhp_bp_sync_dead(unsigned int cpu)
{
	atomic_t *st = &cpuhp_get_cpu_state(cpu)->ap_sync_state;
	int sync = atomic_read(st);

	/* A processor that already reported dead keeps that word. */
	do {
		if (sync == SYNC_STATE_DEAD)
			break;
	} while (!atomic_try_cmpxchg(st, &sync, SYNC_STATE_SHOULD_DIE));

	if (cpuhp_wait_for_sync_state(cpu, SYNC_STATE_DEAD, SYNC_STATE_DEAD))
		arch_cpuhp_cleanup_dead_cpu(cpu);
	else
		pr_err("CPU%u failed to report dead state\n", cpu);
}

static void wait_for_ap_thread(struct cpuhp_cpu_state *st, bool bringup)
{
	wait_for_completion(bringup ? &st->done_up : &st->done_down);
}

static void complete_ap_thread(struct cpuhp_cpu_state *st, bool bringup)
{
	complete(bringup ? &st->done_up : &st->done_down);
}

/* Sends the processor's thread towards target; a failure is rolled back
 * there before the first error is returned. */
static int cpuhp_kick_ap(int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	enum cpuhp_state prev_state = cpuhp_set_state(cpu, st, target);
	int ret;

	__cpuhp_kick_ap(st);
	ret = st->result;
	if (ret) {
		cpuhp_reset_state(cpu, st, prev_state);
		__cpuhp_kick_ap(st);
	}
	return ret;
}

static int cpuhp_kick_ap_work(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(cpu);
	enum cpuhp_state prev_state = st->state;
	int ret;

	trace_cpuhp_enter(cpu, st->target, prev_state, (void *)cpuhp_kick_ap_work);
	ret = cpuhp_kick_ap((int)cpu, st, st->target);
	trace_cpuhp_exit(cpu, st->state, prev_state, ret);
	return ret;
}

/* Only the states the control processor runs can be undone from here. */
static bool can_rollback_cpu(struct cpuhp_cpu_state *st) { return st->state <= CPUHP_BRINGUP_CPU; }

/* "cpu:kick_ap": start the processor on its idle task. */
static int cpuhp_kick_ap_alive(unsigned int cpu)
{
	if (!cpuhp_can_boot_ap(cpu))
		return -EAGAIN;
	return arch_cpuhp_kick_ap_alive(cpu, idle_thread_get(cpu));
}

/* "cpu:bringup": release the started processor, wait until it is online
 * and idle, then let its hot-plug thread run the rest. No interrupt is
 * allocated or freed while the processor arrives. */
static int cpuhp_bringup_ap(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(cpu);
	int ret = 0;

	irq_lock_sparse();
	if (!cpuhp_wait_for_sync_state(cpu, SYNC_STATE_ALIVE, SYNC_STATE_SHOULD_ONLINE)) {
		pr_err("CPU%u failed to report alive state\n", cpu);
		ret = -EIO;
	}
	arch_cpuhp_cleanup_kick_cpu(cpu);
	if (ret)
		goto out_unlock;

	wait_for_ap_thread(st, true);
	if (WARN_ON_ONCE(!cpu_online(cpu))) {
		ret = -ECANCELED;
		goto out_unlock;
	}
	kthread_unpark(st->thread);
	if (!cpu_bootable(cpu)) {
		ret = -ECANCELED;
		goto out_unlock;
	}
	irq_unlock_sparse();

	if (st->target <= CPUHP_AP_ONLINE_IDLE)
		return 0;
	return cpuhp_kick_ap((int)cpu, st, st->target);

out_unlock:
	irq_unlock_sparse();
	return ret;
}

/* "cpu:bringup" undone: the dead processor's idle task gives back the
 * address space it borrowed. */
static int finish_cpu(unsigned int cpu)
{
	struct task_struct *idle = idle_thread_get(cpu);
	struct mm_struct *mm;

	if (IS_ERR(idle))
		return 0;
	/* The reference its start took goes with it. */
	mm = idle->active_mm;
	if (!mm)
		return 0;
	if (mm != &init_mm)
		idle->active_mm = &init_mm;
	mmdrop_lazy_tlb(mm);
	return 0;
}

/* On the dying processor, every other online processor held in
 * stop-machine: it leaves the online set, then runs its dying states. */
static int take_cpu_down(void *unused)
{
	unsigned int cpu = smp_processor_id();
	struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(cpu);
	enum cpuhp_state target = max(st->target, CPUHP_AP_OFFLINE);
	int err;

	err = __cpu_disable();
	if (err < 0)
		return err;
	WARN_ON(st->state != CPUHP_TEARDOWN_CPU - 1);
	/* Dying states cannot fail: each failure only warns. */
	__cpuhp_invoke_callback_range(false, cpu, st, target, true);
	stop_machine_park((int)cpu);
	return 0;
}

/* "cpu:teardown" undone: take the processor out and wait until its idle
 * loop reports it dead. */
static int takedown_cpu(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(cpu);
	int err;

	kthread_park(st->thread);
	irq_lock_sparse();
	err = stop_machine_cpuslocked(take_cpu_down, nullptr, cpumask_of(cpu));
	if (err) {
		irq_unlock_sparse();
		/* The thread runs the rollback. */
		kthread_unpark(st->thread);
		return err;
	}
	BUG_ON(cpu_online(cpu));

	wait_for_ap_thread(st, false);
	BUG_ON(st->state != CPUHP_AP_IDLE_DEAD);
	irq_unlock_sparse();
	/* A broadcast timer bound to the dead processor would never fire. */
	hotplug_cpu__broadcast_tick_pull((int)cpu);

	__cpu_die(cpu);
	cpuhp_bp_sync_dead(cpu);
	tick_cleanup_dead_cpu((int)cpu);
	rcutree_migrate_callbacks((int)cpu);
	return 0;
}

static void cpuhp_complete_idle_dead(void *arg)
{
	complete_ap_thread((struct cpuhp_cpu_state *)arg, false);
}

extern "C" {

void notify_cpu_starting(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(cpu);
	enum cpuhp_state target = min(st->target, CPUHP_AP_ONLINE);

	rcutree_report_cpu_starting(cpu);
	cpumask_set_cpu(cpu, &cpus_booted_once_mask);
	/* Starting states cannot fail: each failure only warns. */
	__cpuhp_invoke_callback_range(true, cpu, st, target, true);
}

void cpuhp_online_idle(enum cpuhp_state state)
{
	struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(smp_processor_id());

	/* The boot processor enters its idle loop without a walk. */
	if (state != CPUHP_AP_ONLINE_IDLE)
		return;
	cpuhp_ap_update_sync_state(SYNC_STATE_ONLINE);
	stop_machine_unpark(smp_processor_id());
	st->state = CPUHP_AP_ONLINE_IDLE;
	complete_ap_thread(st, true);
}

void cpuhp_report_idle_dead(void)
{
	struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(smp_processor_id());

	BUG_ON(st->state != CPUHP_AP_OFFLINE);
	tick_assert_timekeeping_handover();
	rcutree_report_cpu_dead();
	st->state = CPUHP_AP_IDLE_DEAD;
	/* RCU no longer watches this processor: another one completes. */
	smp_call_function_single((int)cpumask_first(cpu_online_mask), cpuhp_complete_idle_dead, st, 0);
}

} // extern "C"

/* The control processor's part of a walk; a failure walks back to where
 * it began, as far as the control processor can. */
static int cpuhp_walk_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target, bool bringup)
{
	enum cpuhp_state prev_state = st->state;
	int ret;

	ret = __cpuhp_invoke_callback_range(bringup, cpu, st, target, false);
	if (!ret)
		return 0;
	pr_debug("CPU %s failed (%d) CPU %u state %s (%d)\n", bringup ? "UP" : "DOWN", ret, cpu,
		 cpuhp_get_step(st->state)->name, st->state);
	cpuhp_reset_state((int)cpu, st, prev_state);
	if (bringup ? can_rollback_cpu(st) : st->state < prev_state)
		WARN_ON(__cpuhp_invoke_callback_range(!bringup, cpu, st, prev_state, false));
	return ret;
}

extern "C" {

/* Caller holds the maps lock. */
int _cpu_up(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
	struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(cpu);
	int ret = 0;

	cpus_write_lock();
	if (!cpu_present(cpu)) {
		ret = -EINVAL;
		goto out;
	}
	if (st->state >= target)
		goto out;
	if (st->state == CPUHP_OFFLINE && IS_ERR(idle_thread_get(cpu))) {
		ret = -ENOMEM;
		goto out;
	}

	cpuhp_tasks_frozen = tasks_frozen;
	cpuhp_set_state((int)cpu, st, target);
	/* A bring-up that stopped in the thread states goes on there. */
	if (st->state > CPUHP_BRINGUP_CPU) {
		ret = cpuhp_kick_ap_work(cpu);
		if (ret)
			goto out;
	}
	ret = cpuhp_walk_callbacks(cpu, st, min(target, CPUHP_BRINGUP_CPU), true);
out:
	cpus_write_unlock();
	arch_smt_update();
	return ret;
}

int cpu_up(unsigned int cpu, enum cpuhp_state target)
{
	int err;

	if (!cpu_possible(cpu)) {
		pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n", cpu);
		return -EINVAL;
	}
	/* Every processor's memory node is online from start-up. */
	cpu_maps_update_begin();
	if (cpu_hotplug_disabled)
		err = -EBUSY;
	else if (!cpu_bootable(cpu))
		err = -EPERM;
	else
		err = _cpu_up(cpu, 0, target);
	cpu_maps_update_done();
	return err;
}

/* Caller holds the maps lock; runs on a processor other than cpu. */
int _cpu_down(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
	struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(cpu);
	enum cpuhp_state prev_state;
	int ret = 0;

	if (num_online_cpus() == 1)
		return -EBUSY;
	if (!cpu_present(cpu))
		return -EINVAL;

	cpus_write_lock();
	cpuhp_tasks_frozen = tasks_frozen;
	prev_state = cpuhp_set_state((int)cpu, st, target);
	/* The thread states first, on the processor itself. */
	if (st->state > CPUHP_TEARDOWN_CPU) {
		st->target = max(target, CPUHP_TEARDOWN_CPU);
		ret = cpuhp_kick_ap_work(cpu);
		if (ret)
			goto out;
		if (st->state > CPUHP_TEARDOWN_CPU)
			goto out;
		st->target = target;
	}
	ret = cpuhp_walk_callbacks(cpu, st, target, false);
	if (ret && st->state < prev_state) {
		if (st->state == CPUHP_TEARDOWN_CPU) {
			/* The processor still runs: its thread brings the
			 * thread states back. */
			cpuhp_reset_state((int)cpu, st, prev_state);
			__cpuhp_kick_ap(st);
		} else {
			WARN(1, "DEAD callback error for CPU%d", cpu);
		}
	}
out:
	cpus_write_unlock();
	arch_smt_update();
	return ret;
}

} // extern "C"

struct cpu_down_work {
	unsigned int cpu;
	enum cpuhp_state target;
};

static long __cpu_down_maps_locked(void *arg)
{
	struct cpu_down_work *work = (struct cpu_down_work *)arg;

	return _cpu_down(work->cpu, 0, work->target);
}

extern "C" {

/* Caller holds the maps lock. The walk runs on another online processor
 * (a scheduling housekeeper): the one going down cannot take itself out. */
int cpu_down_maps_locked(unsigned int cpu, enum cpuhp_state target)
{
	struct cpu_down_work work = {.cpu = cpu, .target = target};
	unsigned int control_cpu;

	if (cpu_hotplug_offline_disabled)
		return -EOPNOTSUPP;
	if (cpu_hotplug_disabled)
		return -EBUSY;
	for_each_cpu_and(control_cpu, cpu_online_mask, housekeeping_cpumask(HK_TYPE_DOMAIN)) {
		if (control_cpu != cpu)
			return (int)work_on_cpu((int)control_cpu, __cpu_down_maps_locked, &work);
	}
	return -EBUSY;
}

int cpu_down(unsigned int cpu, enum cpuhp_state target)
{
	int err;

	cpu_maps_update_begin();
	err = cpu_down_maps_locked(cpu, target);
	cpu_maps_update_done();
	return err;
}

/* Until add_cpu through the processor device: these take the processor
 * itself all the way up or down, and its device is not told. */
int add_cpu(unsigned int cpu) { return cpu_up(cpu, CPUHP_ONLINE); }
int remove_cpu(unsigned int cpu) { return cpu_down(cpu, CPUHP_OFFLINE); }

} // extern "C"

/* cpu_up on the processors of mask in ascending order, stopping after
 * ncpus of them (those already online count); a processor that fails is
 * taken back down as far as the control processor can. */
static void __init cpuhp_bringup_mask(const struct cpumask *mask, unsigned int ncpus, enum cpuhp_state target)
{
	unsigned int cpu;

	for_each_cpu(cpu, mask) {
		struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(cpu);

		if (cpu_up(cpu, target) && can_rollback_cpu(st))
			WARN_ON(__cpuhp_invoke_callback_range(false, cpu, st, CPUHP_OFFLINE, false));
		if (!--ncpus)
			break;
	}
}

/* All processors are kicked before any is waited for; with SMT the
 * primary threads go first. */
static bool __init cpuhp_bringup_cpus_parallel(unsigned int ncpus)
{
	static struct cpumask tmp_mask __initdata;
	const struct cpumask *mask = cpu_present_mask;

	if (__cpuhp_parallel_bringup)
		__cpuhp_parallel_bringup = arch_cpuhp_init_parallel_bringup();
	if (!__cpuhp_parallel_bringup)
		return false;

	if (cpu_smt_max_threads > 1) {
		mask = &__cpu_primary_thread_mask;
		cpuhp_bringup_mask(mask, ncpus, CPUHP_BP_KICK_AP);
		cpuhp_bringup_mask(mask, ncpus, CPUHP_ONLINE);
		if (ncpus <= num_online_cpus())
			return true;
		ncpus -= num_online_cpus();
		cpumask_andnot(&tmp_mask, cpu_present_mask, mask);
		mask = &tmp_mask;
	}
	cpuhp_bringup_mask(mask, ncpus, CPUHP_BP_KICK_AP);
	cpuhp_bringup_mask(mask, ncpus, CPUHP_ONLINE);
	return true;
}

extern "C" {

void __init bringup_nonboot_cpus(unsigned int max_cpus)
{
	if (!max_cpus)
		return;
	if (cpuhp_bringup_cpus_parallel(max_cpus))
		return;
	cpuhp_bringup_mask(cpu_present_mask, max_cpus, CPUHP_ONLINE);
}

/* Starts the other processors at boot. */
void __init smp_init(void)
{
	int num_nodes, num_cpus;

	idle_threads_init();
	cpuhp_threads_init();

	pr_info("smp: Bringing up secondary CPUs ...\n");
	bringup_nonboot_cpus(setup_max_cpus);

	num_nodes = num_online_nodes();
	num_cpus = num_online_cpus();
	pr_info("smp: Brought up %d node%s, %d CPU%s\n", num_nodes, num_nodes != 1 ? "s" : "", num_cpus,
		num_cpus != 1 ? "s" : "");
	smp_cpus_done(setup_max_cpus);
}

/* Before a restart: every processor but primary_cpu goes down and none
 * comes back. A processor that refuses is reported; the caller goes on
 * with the processors it has. */
void smp_shutdown_nonboot_cpus(unsigned int primary_cpu)
{
	unsigned int cpu;
	int error;

	cpu_maps_update_begin();
	if (!cpu_online(primary_cpu))
		primary_cpu = cpumask_first(cpu_online_mask);
	for_each_online_cpu(cpu) {
		if (cpu == primary_cpu)
			continue;
		error = cpu_down_maps_locked(cpu, CPUHP_OFFLINE);
		if (error) {
			pr_err("Failed to offline CPU%d - error=%d", cpu, error);
			break;
		}
	}
	cpu_hotplug_disabled++;
	cpu_maps_update_done();
}

/* Processors taken down for a system sleep, brought back on resume. */
static struct cpumask frozen_cpus;

int freeze_secondary_cpus(int primary)
{
	int cpu, error = 0;

	cpu_maps_update_begin();
	if (primary == -1) {
		primary = (int)cpumask_first(cpu_online_mask);
		if (!housekeeping_test_cpu(primary, HK_TYPE_TIMER))
			primary = (int)housekeeping_any_cpu(HK_TYPE_TIMER);
	} else if (!cpu_online((unsigned int)primary)) {
		primary = (int)cpumask_first(cpu_online_mask);
	}

	cpumask_clear(&frozen_cpus);
	pr_info("Disabling non-boot CPUs ...\n");
	for (cpu = (int)nr_cpu_ids - 1; cpu >= 0; cpu--) {
		if (!cpu_online((unsigned int)cpu) || cpu == primary)
			continue;
		if (pm_wakeup_pending()) {
			pr_info("Wakeup pending. Abort CPU freeze\n");
			error = -EBUSY;
			break;
		}
		error = _cpu_down((unsigned int)cpu, 1, CPUHP_OFFLINE);
		if (error) {
			pr_err("Error taking CPU%d down: %d\n", cpu, error);
			break;
		}
		cpumask_set_cpu((unsigned int)cpu, &frozen_cpus);
	}

	if (error)
		pr_err("Non-boot CPUs are not disabled\n");
	else
		BUG_ON(num_online_cpus() > 1);
	/* Nothing brings processors up behind the sleep; the caller always
	 * thaws, which lowers the count again. */
	cpu_hotplug_disabled++;
	cpu_maps_update_done();
	return error;
}

void thaw_secondary_cpus(void)
{
	unsigned int cpu;
	int error;

	cpu_maps_update_begin();
	__cpu_hotplug_enable();
	if (cpumask_empty(&frozen_cpus))
		goto out;

	pr_info("Enabling non-boot CPUs ...\n");
	arch_thaw_secondary_cpus_begin();
	for_each_cpu(cpu, &frozen_cpus) {
		error = _cpu_up(cpu, 1, CPUHP_ONLINE);
		if (!error) {
			pr_info("CPU%d is up\n", cpu);
			continue;
		}
		pr_warn("Error taking CPU%d up: %d\n", cpu, error);
	}
	arch_thaw_secondary_cpus_end();
	cpumask_clear(&frozen_cpus);
out:
	cpu_maps_update_done();
}

int bringup_hibernate_cpu(unsigned int sleep_cpu)
{
	int ret;

	if (cpu_online(sleep_cpu))
		return 0;
	pr_info("Hibernated on a CPU that is offline! Bringing CPU up.\n");
	ret = cpu_up(sleep_cpu, CPUHP_ONLINE);
	if (ret) {
		pr_err("Failed to bring hibernate-CPU up!\n");
		return ret;
	}
	return 0;
}

void clear_tasks_mm_cpumask(int cpu)
{
	struct task_struct *p;

	/* Only a processor that is gone can leave the masks: one still
	 * online could load an address space again at once. */
	WARN_ON(cpu_online((unsigned int)cpu));
	rcu_read_lock();
	for_each_process(p) {
		struct task_struct *t;
		bool found = false;

		/* Any thread that still has the address space will do. */
		for_each_thread(p, t) {
			task_lock(t);
			if (t->mm) {
				cpumask_clear_cpu((unsigned int)cpu, mm_cpumask(t->mm));
				found = true;
			}
			task_unlock(t);
			if (found)
				break;
		}
	}
	rcu_read_unlock();
}

} // extern "C"
