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
// Provisional pieces, each replaced where it stands:
// - _cpu_up and cpu_down_maps_locked stand in for the processor walks,
//   which come with the bring-up of the other processors.
// - The SMT switches mark processor devices and send their uevents once
//   the device model has processor devices; the sysfs
//   files (hotplug/states, cpuN/hotplug/{state,target,fail}, smt/control,
//   smt/active) come with sysfs.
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

DEFINE_ONE_PROBE_EVENT(cpuhp_enter, TP_PROTO(unsigned int cpu, int target, int idx, void *fun),
		       TP_ARGS(cpu, target, idx, fun))
DEFINE_ONE_PROBE_EVENT(cpuhp_multi_enter,
		       TP_PROTO(unsigned int cpu, int target, int idx, void *fun, struct hlist_node *node),
		       TP_ARGS(cpu, target, idx, fun, node))
DEFINE_ONE_PROBE_EVENT(cpuhp_exit, TP_PROTO(unsigned int cpu, int state, int idx, int ret),
		       TP_ARGS(cpu, state, idx, ret))

/* What a processor's hand-shake word says (the bring-up code drives it). */
enum cpuhp_sync_state {
	SYNC_STATE_DEAD,
	SYNC_STATE_KICKED,
	SYNC_STATE_SHOULD_DIE,
	SYNC_STATE_ALIVE,
	SYNC_STATE_SHOULD_ONLINE,
	SYNC_STATE_ONLINE,
};

/* One rung of the ladder. */
struct cpuhp_step {
	const char *name; /* none: the state is free */
	/* For a multi-instance state these are cpuhp_multi_cb_t. */
	cpuhp_single_cb_t startup;
	cpuhp_single_cb_t teardown;
	struct hlist_head list; /* instances, newest first */
	bool cant_stop; /* a walk may not end here */
	bool multi_instance;
};

#ifndef __KORVU_HOST__
/* The walk's own states, below. */
static int cpuhp_kick_ap_alive(unsigned int cpu);
static int cpuhp_bringup_ap(unsigned int cpu);
static int finish_cpu(unsigned int cpu);
static int takedown_cpu(unsigned int cpu);
#endif

namespace {

/* Host programs simulate processors without the subsystems that follow
 * them: these callbacks exist only in the image. */
#ifdef __KORVU_HOST__
#define IMAGE_CB(fn) nullptr
#else
#define IMAGE_CB(fn) fn
#endif

struct BuiltinStep {
	enum cpuhp_state state;
	const char *name;
	bool cant_stop;
	cpuhp_single_cb_t startup = nullptr;
	cpuhp_single_cb_t teardown = nullptr;
};

/* The per-CPU threads and call queues exist only in the image; the host
 * tests drive the ladder with callbacks of their own. */
#ifdef __KORVU_HOST__
#define IMAGE_CB(fn) nullptr
#else
#define IMAGE_CB(fn) fn
#endif

/* The states this file names from the start. Their callbacks belong to the
 * subsystems that own them and join the table as those arrive; until then
 * a processor passes these states without action. */
constexpr BuiltinStep builtin_steps[] = {
	{CPUHP_OFFLINE, "offline", false},
	{CPUHP_CREATE_THREADS, "threads:prepare", true, IMAGE_CB(smpboot_create_threads), nullptr},
	{CPUHP_PERF_PREPARE, "perf:prepare", false},
	{CPUHP_RANDOM_PREPARE, "random:prepare", false, IMAGE_CB(random_prepare_cpu), nullptr},
	{CPUHP_WORKQUEUE_PREP, "workqueue:prepare", false, IMAGE_CB(workqueue_prepare_cpu)},
	{CPUHP_HRTIMERS_PREPARE, "hrtimers:prepare", false, IMAGE_CB(hrtimers_prepare_cpu), nullptr},
	{CPUHP_SMPCFD_PREPARE, "smpcfd:prepare", false, IMAGE_CB(smpcfd_prepare_cpu), IMAGE_CB(smpcfd_dead_cpu)},
	{CPUHP_RELAY_PREPARE, "relay:prepare", false},
	{CPUHP_RCUTREE_PREP, "RCU/tree:prepare", false, IMAGE_CB(rcutree_prepare_cpu), IMAGE_CB(rcutree_dead_cpu)},
	{CPUHP_TIMERS_PREPARE, "timers:prepare", false, IMAGE_CB(timers_prepare_cpu), IMAGE_CB(timers_dead_cpu)},
	{CPUHP_BP_KICK_AP, "cpu:kick_ap", false, IMAGE_CB(cpuhp_kick_ap_alive)},
	{CPUHP_BRINGUP_CPU, "cpu:bringup", true, IMAGE_CB(cpuhp_bringup_ap), IMAGE_CB(finish_cpu)},
	{CPUHP_AP_IDLE_DEAD, "idle:dead", false},
	{CPUHP_AP_OFFLINE, "ap:offline", true},
	{CPUHP_AP_SCHED_STARTING, "sched:starting", false, IMAGE_CB(sched_cpu_starting), IMAGE_CB(sched_cpu_dying)},
	{CPUHP_AP_RCUTREE_DYING, "RCU/tree:dying", false, nullptr, IMAGE_CB(rcutree_dying_cpu)},
	{CPUHP_AP_SMPCFD_DYING, "smpcfd:dying", false, nullptr, IMAGE_CB(smpcfd_dying_cpu)},
	{CPUHP_AP_HRTIMERS_DYING, "hrtimers:dying", false, IMAGE_CB(hrtimers_cpu_starting),
	 IMAGE_CB(hrtimers_cpu_dying)},
	{CPUHP_AP_TICK_DYING, "tick:dying", false, nullptr, IMAGE_CB(tick_cpu_dying)},
	{CPUHP_AP_ONLINE, "ap:online", false},
	{CPUHP_TEARDOWN_CPU, "cpu:teardown", true, nullptr, IMAGE_CB(takedown_cpu)},
	{CPUHP_AP_SCHED_WAIT_EMPTY, "sched:waitempty", false, nullptr, IMAGE_CB(sched_cpu_wait_empty)},
	{CPUHP_AP_SMPBOOT_THREADS, "smpboot/threads:online", false, IMAGE_CB(smpboot_unpark_threads),
	 IMAGE_CB(smpboot_park_threads)},
	{CPUHP_AP_IRQ_AFFINITY_ONLINE, "irq/affinity:online", false, IMAGE_CB(irq_affinity_online_cpu)},
	{CPUHP_AP_PERF_ONLINE, "perf:online", false},
	{CPUHP_AP_WATCHDOG_ONLINE, "lockup_detector:online", false},
	{CPUHP_AP_WORKQUEUE_ONLINE, "workqueue:online", false, IMAGE_CB(workqueue_online_cpu),
	 IMAGE_CB(workqueue_offline_cpu)},
	{CPUHP_AP_RANDOM_ONLINE, "random:online", false, IMAGE_CB(random_online_cpu), nullptr},
	{CPUHP_AP_RCUTREE_ONLINE, "RCU/tree:online", false, IMAGE_CB(rcutree_online_cpu),
	 IMAGE_CB(rcutree_offline_cpu)},
	{CPUHP_AP_ACTIVE, "sched:active", false, IMAGE_CB(sched_cpu_activate), IMAGE_CB(sched_cpu_deactivate)},
	{CPUHP_ONLINE, "online", false},
};

struct StepTable {
	struct cpuhp_step step[CPUHP_ONLINE + 1];
};

consteval StepTable builtin_table()
{
	StepTable t{};

	for (const BuiltinStep &b : builtin_steps) {
		t.step[b.state].name = b.name;
		t.step[b.state].cant_stop = b.cant_stop;
		t.step[b.state].startup = b.startup;
		t.step[b.state].teardown = b.teardown;
	}
	return t;
}

/* Guarded by cpuhp_state_mutex. */
constinit StepTable cpuhp_hp_states = builtin_table();

} // namespace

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
static int cpu_hotplug_disabled;
static bool cpu_hotplug_offline_disabled;

#ifdef __KORVU_HOST__
/* A host program has one copy of each static per-CPU variable, whatever
 * the processor: the simulated processors get a record each here. */
namespace {
struct HostRecords {
	struct cpuhp_cpu_state cpu[NR_CPUS];

	constexpr HostRecords() : cpu{}
	{
		for (struct cpuhp_cpu_state &st : cpu)
			st.fail = CPUHP_INVALID;
	}
};
constinit HostRecords host_cpuhp_state;
} // namespace
#else
static DEFINE_PER_CPU(struct cpuhp_cpu_state, cpuhp_state) = {.fail = CPUHP_INVALID};
#endif

static struct cpuhp_step *cpuhp_get_step(enum cpuhp_state state) { return &cpuhp_hp_states.step[state]; }

static bool cpuhp_step_empty(bool bringup, const struct cpuhp_step *step)
{
	return bringup ? !step->startup : !step->teardown;
}

/* States run by the processor concerned itself (not by a controlling one). */
static bool cpuhp_is_ap_state(enum cpuhp_state state)
{
	return state > CPUHP_BRINGUP_CPU && state != CPUHP_TEARDOWN_CPU;
}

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

struct cpuhp_cpu_state *cpuhp_get_cpu_state(unsigned int cpu)
{
#ifdef __KORVU_HOST__
	return &host_cpuhp_state.cpu[cpu];
#else
	return per_cpu_ptr(&cpuhp_state, cpu);
#endif
}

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
static bool cpuhp_next_state(bool bringup, enum cpuhp_state *state_to_run, struct cpuhp_cpu_state *st,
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

/* Hands the processor's thread its request and waits until it is done. */
static void __cpuhp_kick_ap(struct cpuhp_cpu_state *st)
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

#ifndef __KORVU_HOST__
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
#endif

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

#ifdef __KORVU_HOST__
/*
 * Host programs simulate processors without threads, stop-machine or a
 * second processor to run anything: a processor below its target cannot be
 * started and none can be stopped (nothing else could run the walk).
 */
extern "C" int _cpu_up(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
	int ret = 0;

	cpus_write_lock();
	if (!cpu_present(cpu))
		ret = -EINVAL;
	else if (cpuhp_get_cpu_state(cpu)->state < target)
		ret = -ENODEV;
	cpus_write_unlock();
	return ret;
}

extern "C" int cpu_down_maps_locked(unsigned int cpu, enum cpuhp_state target)
{
	if (cpu_hotplug_offline_disabled)
		return -EOPNOTSUPP;
	return -EBUSY;
}
#else

/* The current operation belongs to suspend or resume. */
bool cpuhp_tasks_frozen;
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
	/* Nothing below may run before the control processor releases us. */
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

/* There are no processor devices yet: these take the processor itself
 * all the way up or down. */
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
#endif /* __KORVU_HOST__ */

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
