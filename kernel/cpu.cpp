// Processor hot-plug: the ladder of states every processor climbs from
// CPUHP_OFFLINE to CPUHP_ONLINE with the callbacks hung on it, the locks
// that keep the set of processors still, SMT control, and the system-wide
// processor sets.
//
// Data model. cpuhp_hp_states holds one step per state: a name (none for
// a free state), the start-up and tear-down callbacks and, for a
// multi-instance state, its instances (newest first). Each processor's
// cpuhp_cpu_state records how far up it is. A processor moves one state at
// a time: up, it increments its state and runs the new state's start-up;
// down, it runs the current state's tear-down and decrements. Only states
// with a callback for the direction cause work.
//
// Locking, outermost first:
// - cpu_add_remove_lock (the maps lock): every change of which processors
//   exist or are online, the disable count and the SMT settings;
// - cpu_hotplug_lock: read-held by whoever needs the online processors to
//   stay put (registration among them), write-held by the walks;
// - cpuhp_state_mutex: the step table and the instance lists.
//
// A callback of a target-processor state runs in that processor's
// hot-plug thread ("cpuhp/%u") once the thread exists, and directly on the
// calling processor before.
//
// The walks that move processors up and down are in kernel/cpu_walk.cpp;
// the host build's simulated processors have their own (arch/host).
//
/* Until the SMT switches' device marks: they neither mark processor
 * devices offline nor send their uevents. */
/* Until the hot-plug sysfs files: no hotplug/states,
 * cpuN/hotplug/{state,target,fail}, smt/control or smt/active files. */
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

DEFINE_TRACE(cpuhp_enter, TP_PROTO(unsigned int cpu, int target, int idx, void *fun),
		       TP_ARGS(cpu, target, idx, fun))
DEFINE_TRACE(cpuhp_multi_enter,
		       TP_PROTO(unsigned int cpu, int target, int idx, void *fun, struct hlist_node *node),
		       TP_ARGS(cpu, target, idx, fun, node))
DEFINE_TRACE(cpuhp_exit, TP_PROTO(unsigned int cpu, int state, int idx, int ret),
		       TP_ARGS(cpu, state, idx, ret))

/* Serialises every change of which processors exist or are online. */
static DEFINE_MUTEX(cpu_add_remove_lock);
/* Keeps the online processors still: readers are everyone who needs that,
 * the writer is a walk that moves a processor. Built statically, counters
 * included, so it works before any allocator does. */
static DEFINE_PER_CPU(unsigned int, cpu_hotplug_lock_read_count);
struct hotplug_lock {
	struct percpu_rw_semaphore rwsem;
};
struct hotplug_lock cpu_hotplug_lock = {{
	.rss = __RCU_SYNC_INITIALIZER(cpu_hotplug_lock.rwsem.rss),
	.read_count = &cpu_hotplug_lock_read_count,
	.writer = __RCUWAIT_INITIALIZER(cpu_hotplug_lock.rwsem.writer),
	.waiters = __WAIT_QUEUE_HEAD_INITIALIZER(cpu_hotplug_lock.rwsem.waiters),
	.block = ATOMIC_INIT(0),
}};
/* Guards the step table and the instance lists. */
static DEFINE_MUTEX(cpuhp_state_mutex);

/* Under the maps lock: while positive, processors neither come nor go. */
int cpu_hotplug_disabled;
bool cpu_hotplug_offline_disabled;
/* The current operation belongs to suspend or resume. */
bool cpuhp_tasks_frozen;


/* Only the states between the two ends take callbacks. */
static bool cpuhp_cb_check(enum cpuhp_state state) { return state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE; }

static enum cpuhp_state cpuhp_step_by(enum cpuhp_state state, int delta)
{
	return (enum cpuhp_state)((int)state + delta);
}

/* One instance's callback, between its two trace events. */
static int cpuhp_call_instance(unsigned int cpu, enum cpuhp_state state, cpuhp_multi_cb_t cb,
			       struct hlist_node *node)
{
	struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(cpu);
	int ret;

	trace_cpuhp_multi_enter(cpu, st->target, state, (void *)cb, node);
	ret = cb(cpu, node);
	trace_cpuhp_exit(cpu, st->state, state, ret);
	return ret;
}

/* Undoes a failed walk over a state's instances: the first cnt instances
 * had succeeded and get the callback of the other direction. Returns err. */
static int cpuhp_rollback_instances(unsigned int cpu, enum cpuhp_state state, struct cpuhp_step *step,
				    bool bringup, int cnt, int err)
{
	cpuhp_single_cb_t undo = bringup ? step->teardown : step->startup;
	struct hlist_node *node;

	if (!undo)
		return err;
	hlist_for_each(node, &step->list) {
		if (!cnt--)
			break;
		/* Undoing must not fail; if it does there is nothing left to do. */
		WARN_ON_ONCE(cpuhp_call_instance(cpu, state, cpuhp_single_as_multi(undo), node));
	}
	return err;
}

extern "C" {

/* The system-wide processor sets; only the boot processor (0) until the
 * firmware tables name others. */
struct cpumask __cpu_possible_mask = {{1UL}};
struct cpumask __cpu_online_mask = {{1UL}};
struct cpumask __cpu_present_mask = {{1UL}};
struct cpumask __cpu_active_mask = {{1UL}};
struct cpumask __cpu_dying_mask;
/* Processors that ever ran their starting states. */
struct cpumask cpus_booted_once_mask;
atomic_t __num_online_cpus = ATOMIC_INIT(1);
int __boot_cpu_id;

/* The table behind cpumask_of, built at compile time. */
#define CPU_BIT_ROW(n) {1UL << (n)}
#define CPU_BIT_ROWS4(n) CPU_BIT_ROW(n), CPU_BIT_ROW((n) + 1), CPU_BIT_ROW((n) + 2), CPU_BIT_ROW((n) + 3)
#define CPU_BIT_ROWS16(n) CPU_BIT_ROWS4(n), CPU_BIT_ROWS4((n) + 4), CPU_BIT_ROWS4((n) + 8), CPU_BIT_ROWS4((n) + 12)
const unsigned long cpu_bit_bitmap[BITS_PER_LONG + 1][BITS_TO_LONGS(NR_CPUS)] = {
	{},
	CPU_BIT_ROWS16(0),
	CPU_BIT_ROWS16(16),
	CPU_BIT_ROWS16(32),
	CPU_BIT_ROWS16(48),
};
static_assert(BITS_PER_LONG == 64, "one row per bit of a word");
#undef CPU_BIT_ROWS16
#undef CPU_BIT_ROWS4
#undef CPU_BIT_ROW

enum cpuhp_smt_control cpu_smt_control = CPU_SMT_ENABLED;
unsigned int cpu_smt_max_threads;
unsigned int cpu_smt_num_threads = UINT_MAX;

static enum cpu_mitigations cpu_mitigations = CPU_MITIGATIONS_AUTO;

const char *cpuhp_get_state_name(enum cpuhp_state state)
{
	if (state < CPUHP_OFFLINE || state > CPUHP_ONLINE)
		return nullptr;
	return READ_ONCE(cpuhp_get_step(state)->name);
}

/* The count moves only when the bit changed. */
void set_cpu_online(unsigned int cpu, bool online)
{
	if (online) {
		if (!cpumask_test_and_set_cpu(cpu, &__cpu_online_mask))
			atomic_inc(&__num_online_cpus);
	} else {
		if (cpumask_test_and_clear_cpu(cpu, &__cpu_online_mask))
			atomic_dec(&__num_online_cpus);
	}
}

void boot_cpu_init(void)
{
	int cpu = smp_processor_id();

	set_cpu_online(cpu, true);
	set_cpu_active(cpu, true);
	set_cpu_present(cpu, true);
	set_cpu_possible(cpu, true);
	__boot_cpu_id = cpu;
}

void __init boot_cpu_hotplug_init(void)
{
	struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(smp_processor_id());

	cpumask_set_cpu(smp_processor_id(), &cpus_booted_once_mask);
	atomic_set(&st->ap_sync_state, SYNC_STATE_ONLINE);
	st->state = CPUHP_ONLINE;
	st->target = CPUHP_ONLINE;
}

/* The hot-plug lock. */

/* The count of holds changes only once the hold is had (host threads all
 * run as one task, hence the atomic steps). */
static void cpus_read_held(int delta)
{
	__atomic_fetch_add(&current->cpus_read_depth, delta, __ATOMIC_RELAXED);
}

static bool cpus_read_again(void)
{
	if (!__atomic_load_n(&current->cpus_read_depth, __ATOMIC_RELAXED))
		return false;
	percpu_down_read_again(&cpu_hotplug_lock.rwsem);
	return true;
}

void cpus_read_lock(void)
{
	if (!cpus_read_again())
		percpu_down_read(&cpu_hotplug_lock.rwsem);
	cpus_read_held(1);
}

bool cpus_read_trylock(void)
{
	if (!cpus_read_again() && !percpu_down_read_trylock(&cpu_hotplug_lock.rwsem))
		return false;
	cpus_read_held(1);
	return true;
}

void cpus_read_unlock(void)
{
	cpus_read_held(-1);
	percpu_up_read(&cpu_hotplug_lock.rwsem);
}

void cpus_write_lock(void) { percpu_down_write(&cpu_hotplug_lock.rwsem); }
void cpus_write_unlock(void) { percpu_up_write(&cpu_hotplug_lock.rwsem); }
void lockdep_assert_cpus_held(void) {}

void cpu_maps_update_begin(void) { mutex_lock(&cpu_add_remove_lock); }
void cpu_maps_update_done(void) { mutex_unlock(&cpu_add_remove_lock); }

void cpu_hotplug_disable(void)
{
	cpu_maps_update_begin();
	cpu_hotplug_disabled++;
	cpu_maps_update_done();
}

/* Caller holds the maps lock. */
void __cpu_hotplug_enable(void)
{
	if (WARN_ONCE(!cpu_hotplug_disabled, "Unbalanced cpu hotplug enable\n"))
		return;
	cpu_hotplug_disabled--;
}

void cpu_hotplug_enable(void)
{
	cpu_maps_update_begin();
	__cpu_hotplug_enable();
	cpu_maps_update_done();
}

void cpu_hotplug_disable_offlining(void)
{
	cpu_maps_update_begin();
	cpu_hotplug_offline_disabled = true;
	cpu_maps_update_done();
}

/* No processor comes or goes while the system goes to sleep. */
int cpu_hotplug_pm_callback(struct notifier_block *nb, unsigned long action, void *ptr)
{
	switch (action) {
	case PM_NOTIFY_HIBERNATION_PREPARE:
	case PM_NOTIFY_SUSPEND_PREPARE:
		cpu_hotplug_disable();
		return NOTIFY_OK;
	case PM_NOTIFY_POST_HIBERNATION:
	case PM_NOTIFY_POST_SUSPEND:
		cpu_hotplug_enable();
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

/* Running the callbacks. */

int cpuhp_invoke_callback(unsigned int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node,
			  struct hlist_node **lastp)
{
	struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(cpu);
	struct cpuhp_step *step = cpuhp_get_step(state);
	cpuhp_single_cb_t cb;
	cpuhp_multi_cb_t cbm;
	int cnt, ret;

	/* An injected failure is used up by the call it fails. */
	if (st->fail == state) {
		st->fail = CPUHP_INVALID;
		return -EAGAIN;
	}

	cb = bringup ? step->startup : step->teardown;
	if (WARN_ON_ONCE(!cb))
		return 0;

	if (!step->multi_instance) {
		WARN_ON_ONCE(lastp && *lastp);
		trace_cpuhp_enter(cpu, st->target, state, (void *)cb);
		ret = cb(cpu);
		trace_cpuhp_exit(cpu, st->state, state, ret);
		return ret;
	}
	cbm = cpuhp_single_as_multi(cb);

	if (node) {
		WARN_ON_ONCE(lastp && *lastp);
		return cpuhp_call_instance(cpu, state, cbm, node);
	}

	/* Every instance; a rollback of a walk that failed part-way stops at
	 * the instance that failed. */
	cnt = 0;
	hlist_for_each(node, &step->list) {
		if (lastp && node == *lastp)
			break;
		ret = cpuhp_call_instance(cpu, state, cbm, node);
		if (ret) {
			if (!lastp)
				return cpuhp_rollback_instances(cpu, state, step, bringup, cnt, ret);
			*lastp = node;
			return ret;
		}
		cnt++;
	}
	if (lastp)
		*lastp = nullptr;
	return 0;
}

} // extern "C"

/* The next state of a walk towards target that has work for the direction;
 * false when the walk is over. Up, the state is entered before it runs;
 * down, it is left before it runs. */
bool cpuhp_next_state(bool bringup, enum cpuhp_state *state_to_run, struct cpuhp_cpu_state *st,
		      enum cpuhp_state target)
{
	do {
		if (bringup) {
			if (st->state >= target)
				return false;
			st->state = cpuhp_step_by(st->state, 1);
			*state_to_run = st->state;
		} else {
			if (st->state <= target)
				return false;
			*state_to_run = st->state;
			st->state = cpuhp_step_by(st->state, -1);
		}
	} while (cpuhp_step_empty(bringup, cpuhp_get_step(*state_to_run)));
	return true;
}

void __cpuhp_kick_ap(struct cpuhp_cpu_state *st)
{
	if (!st->single && st->state == st->target)
		return;
	st->result = 0;
	/* The request is complete before the thread sees should_run. */
	smp_mb();
	st->should_run = true;
	wake_up_process(st->thread);
	wait_for_completion(st->bringup ? &st->done_up : &st->done_down);
}

/* A callback of a state the processor runs itself, for registration. */
static int cpuhp_invoke_ap_callback(int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node)
{
	struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(cpu);
	int ret;

	if (!cpu_online(cpu))
		return 0;
	/* Before a processor has its hot-plug thread the callback runs here;
	 * only the boot processor is online then, and it is this one. */
	if (!st->thread)
		return cpuhp_invoke_callback(cpu, state, bringup, node, nullptr);

	st->rollback = false;
	st->last = nullptr;
	st->node = node;
	st->bringup = bringup;
	st->cb_state = state;
	st->single = true;
	__cpuhp_kick_ap(st);

	/* A walk over the instances that failed part-way is undone there too. */
	ret = st->result;
	if (ret && st->last) {
		st->rollback = true;
		st->bringup = !bringup;
		__cpuhp_kick_ap(st);
	}
	/* Nothing of this request may leak into the next one. */
	st->node = st->last = nullptr;
	return ret;
}

/* Stores (with a name) or clears (without) a state's callbacks. A dynamic
 * request takes the first free slot of its range; its number is returned.
 * Caller holds cpuhp_state_mutex. */
static int cpuhp_store_callbacks(enum cpuhp_state state, const char *name, cpuhp_single_cb_t startup,
				 cpuhp_single_cb_t teardown, bool multi_instance)
{
	enum cpuhp_state end;
	struct cpuhp_step *sp;
	int ret = 0;

	if (name && (state == CPUHP_BP_PREPARE_DYN || state == CPUHP_AP_ONLINE_DYN)) {
		end = state == CPUHP_BP_PREPARE_DYN ? CPUHP_BP_PREPARE_DYN_END : CPUHP_AP_ONLINE_DYN_END;
		while (state <= end && cpuhp_get_step(state)->name)
			state = cpuhp_step_by(state, 1);
		if (state > end) {
			WARN(1, "No more dynamic states available for CPU hotplug\n");
			return -ENOSPC;
		}
		ret = state;
	}

	sp = cpuhp_get_step(state);
	if (name && sp->name)
		return -EBUSY;

	sp->startup = startup;
	sp->teardown = teardown;
	WRITE_ONCE(sp->name, name);
	sp->multi_instance = multi_instance;
	INIT_HLIST_HEAD(&sp->list);
	return ret;
}

extern "C" {

int __cpuhp_invoke_callback_range(bool bringup, unsigned int cpu, struct cpuhp_cpu_state *st,
				  enum cpuhp_state target, bool nofail)
{
	enum cpuhp_state state;
	int ret = 0;

	while (cpuhp_next_state(bringup, &state, st, target)) {
		int err = cpuhp_invoke_callback(cpu, state, bringup, nullptr, nullptr);

		if (!err)
			continue;
		if (!nofail)
			return err;
		pr_warn("CPU %u %s state %s (%d) failed (%d)\n", cpu, bringup ? "UP" : "DOWN",
			cpuhp_get_step(st->state)->name, st->state, err);
		ret = -1;
	}
	return ret;
}

enum cpuhp_state cpuhp_set_state(int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	enum cpuhp_state prev_state = st->state;
	bool bringup = st->state < target;

	st->rollback = false;
	st->last = nullptr;
	st->target = target;
	st->single = false;
	st->bringup = bringup;
	if (cpu_dying(cpu) != !bringup)
		set_cpu_dying(cpu, !bringup);
	return prev_state;
}

void cpuhp_reset_state(int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state prev_state)
{
	bool bringup = !st->bringup;

	st->target = prev_state;
	/* Already turned round: direction and state stay. */
	if (st->rollback)
		return;
	st->rollback = true;
	/* A multi-instance state that failed part-way is undone first;
	 * otherwise the undo starts at the state before the failed one. */
	if (!st->last)
		st->state = cpuhp_step_by(st->state, st->bringup ? -1 : 1);
	st->bringup = bringup;
	if (cpu_dying(cpu) != !bringup)
		set_cpu_dying(cpu, !bringup);
}

int cpuhp_issue_call(int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node)
{
	struct cpuhp_step *sp = cpuhp_get_step(state);
	int ret;

	if (cpuhp_step_empty(bringup, sp))
		return 0;
	if (cpuhp_is_ap_state(state))
		ret = cpuhp_invoke_ap_callback(cpu, state, bringup, node);
	else
		ret = cpuhp_invoke_callback(cpu, state, bringup, node, nullptr);
	/* A tear-down cannot be refused: the state would be half gone. */
	BUG_ON(ret && !bringup);
	return ret;
}

void cpuhp_rollback_install(int failedcpu, enum cpuhp_state state, struct hlist_node *node)
{
	unsigned int cpu;

	for_each_present_cpu(cpu) {
		if ((int)cpu >= failedcpu)
			break;
		if (cpuhp_get_cpu_state(cpu)->state >= state)
			cpuhp_issue_call(cpu, state, false, node);
	}
}

/* Registration. */

int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
				   int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
				   bool multi_instance)
{
	bool dynstate = state == CPUHP_BP_PREPARE_DYN || state == CPUHP_AP_ONLINE_DYN;
	unsigned int cpu;
	int ret;

	lockdep_assert_cpus_held();
	if (cpuhp_cb_check(state) || !name)
		return -EINVAL;

	mutex_lock(&cpuhp_state_mutex);
	ret = cpuhp_store_callbacks(state, name, startup, teardown, multi_instance);
	if (ret > 0 && dynstate) {
		state = (enum cpuhp_state)ret;
		ret = 0;
	}
	if (ret || !invoke || !startup)
		goto out;

	for_each_present_cpu(cpu) {
		if (cpuhp_get_cpu_state(cpu)->state < state)
			continue;
		ret = cpuhp_issue_call(cpu, state, true, nullptr);
		if (ret) {
			if (teardown)
				cpuhp_rollback_install(cpu, state, nullptr);
			cpuhp_store_callbacks(state, nullptr, nullptr, nullptr, false);
			goto out;
		}
	}
out:
	mutex_unlock(&cpuhp_state_mutex);
	if (!ret && dynstate)
		return state;
	return ret;
}

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
			int (*teardown)(unsigned int cpu), bool multi_instance)
{
	Guard<struct hotplug_lock, Read> guard(&cpu_hotplug_lock);

	return __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown, multi_instance);
}

void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke)
{
	struct cpuhp_step *sp;
	unsigned int cpu;

	BUG_ON(cpuhp_cb_check(state));
	lockdep_assert_cpus_held();

	mutex_lock(&cpuhp_state_mutex);
	sp = cpuhp_get_step(state);
	if (sp->multi_instance) {
		/* The instances' owners must remove them first: their
		 * tear-downs are theirs to run. */
		WARN(!hlist_empty(&sp->list), "Error: Removing state %d which has instances left.\n", state);
		goto remove;
	}
	if (!invoke || !sp->teardown)
		goto remove;
	for_each_present_cpu(cpu) {
		if (cpuhp_get_cpu_state(cpu)->state >= state)
			cpuhp_issue_call(cpu, state, false, nullptr);
	}
remove:
	cpuhp_store_callbacks(state, nullptr, nullptr, nullptr, false);
	mutex_unlock(&cpuhp_state_mutex);
}

void __cpuhp_remove_state(enum cpuhp_state state, bool invoke)
{
	Guard<struct hotplug_lock, Read> guard(&cpu_hotplug_lock);

	__cpuhp_remove_state_cpuslocked(state, invoke);
}

int __cpuhp_state_add_instance_cpuslocked(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	struct cpuhp_step *sp;
	unsigned int cpu;
	int ret = -EINVAL;

	lockdep_assert_cpus_held();
	if (cpuhp_cb_check(state))
		return -EINVAL;

	mutex_lock(&cpuhp_state_mutex);
	sp = cpuhp_get_step(state);
	if (!sp->multi_instance)
		goto unlock;
	if (invoke && sp->startup) {
		for_each_present_cpu(cpu) {
			if (cpuhp_get_cpu_state(cpu)->state < state)
				continue;
			ret = cpuhp_issue_call(cpu, state, true, node);
			if (ret) {
				if (sp->teardown)
					cpuhp_rollback_install(cpu, state, node);
				goto unlock;
			}
		}
	}
	ret = 0;
	hlist_add_head(node, &sp->list);
unlock:
	mutex_unlock(&cpuhp_state_mutex);
	return ret;
}

int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	Guard<struct hotplug_lock, Read> guard(&cpu_hotplug_lock);

	return __cpuhp_state_add_instance_cpuslocked(state, node, invoke);
}

int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	struct cpuhp_step *sp;
	unsigned int cpu;
	int ret = 0;

	BUG_ON(cpuhp_cb_check(state));

	Guard<struct hotplug_lock, Read> guard(&cpu_hotplug_lock);
	mutex_lock(&cpuhp_state_mutex);
	sp = cpuhp_get_step(state);
	if (!sp->multi_instance) {
		ret = -EINVAL;
		goto unlock;
	}
	/* An instance never added (or already removed) has nothing to undo. */
	if (hlist_unhashed(node)) {
		ret = -ENOENT;
		goto unlock;
	}
	if (invoke && sp->teardown) {
		for_each_present_cpu(cpu) {
			if (cpuhp_get_cpu_state(cpu)->state >= state)
				cpuhp_issue_call(cpu, state, false, node);
		}
	}
	hlist_del_init(node);
unlock:
	mutex_unlock(&cpuhp_state_mutex);
	return ret;
}

} // extern "C"


extern "C" {

/* SMT control. */

bool cpu_smt_possible(void)
{
	return cpu_smt_control != CPU_SMT_FORCE_DISABLED && cpu_smt_control != CPU_SMT_NOT_SUPPORTED;
}

void cpu_smt_disable(bool force)
{
	if (!cpu_smt_possible())
		return;
	if (force) {
		pr_info("SMT: Force disabled\n");
		cpu_smt_control = CPU_SMT_FORCE_DISABLED;
	} else {
		pr_info("SMT: disabled\n");
		cpu_smt_control = CPU_SMT_DISABLED;
	}
	cpu_smt_num_threads = 1;
}

/* Called once by the architecture when it knows the thread count. */
void cpu_smt_set_num_threads(unsigned int num_threads, unsigned int max_threads)
{
	WARN_ON(!num_threads || num_threads > max_threads);
	if (max_threads == 1)
		cpu_smt_control = CPU_SMT_NOT_SUPPORTED;
	cpu_smt_max_threads = max_threads;
	/* Switched off on the command line: one thread whatever the count. */
	if (cpu_smt_control != CPU_SMT_ENABLED)
		cpu_smt_num_threads = 1;
	else if (num_threads < cpu_smt_num_threads)
		cpu_smt_num_threads = num_threads;
}

int cpuhp_smt_disable(enum cpuhp_smt_control ctrlval)
{
	unsigned int cpu;
	int ret = 0;

	cpu_maps_update_begin();
	for_each_online_cpu(cpu) {
		if (topology_is_primary_thread(cpu) || ctrlval == CPU_SMT_ENABLED)
			continue;
		ret = cpu_down_maps_locked(cpu, CPUHP_OFFLINE);
		if (ret)
			break;
		/* The processor device is marked offline here once the
		 * device model has processor devices. */
	}
	if (!ret)
		cpu_smt_control = ctrlval;
	cpu_maps_update_done();
	return ret;
}

int cpuhp_smt_enable(void)
{
	unsigned int cpu;
	int ret = 0;

	cpu_maps_update_begin();
	cpu_smt_control = CPU_SMT_ENABLED;
	for_each_present_cpu(cpu) {
		/* Processors of offline memory nodes come up with their node. */
		if (cpu_online(cpu) || !node_online(cpu_to_node(cpu)))
			continue;
		ret = _cpu_up(cpu, 0, CPUHP_ONLINE);
		if (ret)
			break;
		/* The processor device is marked online here once the device
		 * model has processor devices. */
	}
	cpu_maps_update_done();
	return ret;
}

bool cpu_mitigations_off(void) { return cpu_mitigations == CPU_MITIGATIONS_OFF; }
bool cpu_mitigations_auto_nosmt(void) { return cpu_mitigations == CPU_MITIGATIONS_AUTO_NOSMT; }

} // extern "C"

static struct notifier_block cpu_hotplug_pm_nb = {.notifier_call = cpu_hotplug_pm_callback};

static int __init cpu_hotplug_pm_sync_init(void)
{
	return register_pm_notifier(&cpu_hotplug_pm_nb);
}
core_initcall(cpu_hotplug_pm_sync_init);

static int __init smt_cmdline_disable(char *str)
{
	cpu_smt_disable(str && !strcmp(str, "force"));
	return 0;
}
early_param("nosmt", smt_cmdline_disable);

static int __init mitigations_parse_cmdline(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strcmp(arg, "off"))
		cpu_mitigations = CPU_MITIGATIONS_OFF;
	else if (!strcmp(arg, "auto"))
		cpu_mitigations = CPU_MITIGATIONS_AUTO;
	else if (!strcmp(arg, "auto,nosmt"))
		cpu_mitigations = CPU_MITIGATIONS_AUTO_NOSMT;
	else
		pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
	return 0;
}
early_param("mitigations", mitigations_parse_cmdline);
