/* The hot-plug ladder's own records, shared by the registration side
 * (kernel/cpu.cpp), the walks that move processors (kernel/cpu_walk.cpp)
 * and the host build's simulated processors (arch/host/cpuhp_host.cpp). */
#pragma once

#include <korvu/cpuhotplug.h>
#include <korvu/list.h>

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

struct cpuhp_step_table {
	struct cpuhp_step step[CPUHP_ONLINE + 1];
};

struct cpuhp_builtin_step {
	enum cpuhp_state state;
	const char *name;
	bool cant_stop;
	cpuhp_single_cb_t startup;
	cpuhp_single_cb_t teardown;
};

/*
 * The states the ladder names from the start, each with the callbacks of
 * the subsystem that owns it: STEP(state, name, cant_stop, startup,
 * teardown). A processor passes a state without a callback without action.
 */
#define CPUHP_BUILTIN_STEPS(STEP) \
	STEP(CPUHP_OFFLINE, "offline", false, nullptr, nullptr) \
	STEP(CPUHP_CREATE_THREADS, "threads:prepare", true, smpboot_create_threads, nullptr) \
	STEP(CPUHP_PERF_PREPARE, "perf:prepare", false, nullptr, nullptr) \
	STEP(CPUHP_RANDOM_PREPARE, "random:prepare", false, random_prepare_cpu, nullptr) \
	STEP(CPUHP_WORKQUEUE_PREP, "workqueue:prepare", false, workqueue_prepare_cpu, nullptr) \
	STEP(CPUHP_HRTIMERS_PREPARE, "hrtimers:prepare", false, hrtimers_prepare_cpu, nullptr) \
	STEP(CPUHP_SMPCFD_PREPARE, "smpcfd:prepare", false, smpcfd_prepare_cpu, smpcfd_dead_cpu) \
	STEP(CPUHP_RELAY_PREPARE, "relay:prepare", false, nullptr, nullptr) \
	STEP(CPUHP_RCUTREE_PREP, "RCU/tree:prepare", false, rcutree_prepare_cpu, rcutree_dead_cpu) \
	STEP(CPUHP_TIMERS_PREPARE, "timers:prepare", false, timers_prepare_cpu, timers_dead_cpu) \
	STEP(CPUHP_BP_KICK_AP, "cpu:kick_ap", false, cpuhp_kick_ap_alive, nullptr) \
	STEP(CPUHP_BRINGUP_CPU, "cpu:bringup", true, cpuhp_bringup_ap, finish_cpu) \
	STEP(CPUHP_AP_IDLE_DEAD, "idle:dead", false, nullptr, nullptr) \
	STEP(CPUHP_AP_OFFLINE, "ap:offline", true, nullptr, nullptr) \
	STEP(CPUHP_AP_SCHED_STARTING, "sched:starting", false, sched_cpu_starting, sched_cpu_dying) \
	STEP(CPUHP_AP_RCUTREE_DYING, "RCU/tree:dying", false, nullptr, rcutree_dying_cpu) \
	STEP(CPUHP_AP_SMPCFD_DYING, "smpcfd:dying", false, nullptr, smpcfd_dying_cpu) \
	STEP(CPUHP_AP_HRTIMERS_DYING, "hrtimers:dying", false, hrtimers_cpu_starting, hrtimers_cpu_dying) \
	STEP(CPUHP_AP_TICK_DYING, "tick:dying", false, nullptr, tick_cpu_dying) \
	STEP(CPUHP_AP_ONLINE, "ap:online", false, nullptr, nullptr) \
	STEP(CPUHP_TEARDOWN_CPU, "cpu:teardown", true, nullptr, takedown_cpu) \
	STEP(CPUHP_AP_SCHED_WAIT_EMPTY, "sched:waitempty", false, nullptr, sched_cpu_wait_empty) \
	STEP(CPUHP_AP_SMPBOOT_THREADS, "smpboot/threads:online", false, smpboot_unpark_threads, smpboot_park_threads) \
	STEP(CPUHP_AP_IRQ_AFFINITY_ONLINE, "irq/affinity:online", false, irq_affinity_online_cpu, nullptr) \
	STEP(CPUHP_AP_PERF_ONLINE, "perf:online", false, nullptr, nullptr) \
	STEP(CPUHP_AP_WATCHDOG_ONLINE, "lockup_detector:online", false, lockup_detector_online_cpu, \
	     lockup_detector_offline_cpu) \
	STEP(CPUHP_AP_WORKQUEUE_ONLINE, "workqueue:online", false, workqueue_online_cpu, workqueue_offline_cpu) \
	STEP(CPUHP_AP_RANDOM_ONLINE, "random:online", false, random_online_cpu, nullptr) \
	STEP(CPUHP_AP_RCUTREE_ONLINE, "RCU/tree:online", false, rcutree_online_cpu, rcutree_offline_cpu) \
	STEP(CPUHP_AP_ACTIVE, "sched:active", false, sched_cpu_activate, sched_cpu_deactivate) \
	STEP(CPUHP_ONLINE, "online", false, nullptr, nullptr)

template <unsigned long N> consteval cpuhp_step_table cpuhp_builtin_table(const cpuhp_builtin_step (&steps)[N])
{
	cpuhp_step_table t{};

	for (const cpuhp_builtin_step &b : steps) {
		t.step[b.state].name = b.name;
		t.step[b.state].cant_stop = b.cant_stop;
		t.step[b.state].startup = b.startup;
		t.step[b.state].teardown = b.teardown;
	}
	return t;
}

/* The ladder, built at compile time from CPUHP_BUILTIN_STEPS where the
 * processors are (kernel/cpu_walk.cpp; arch/host/cpuhp_host.cpp). Guarded
 * by cpuhp_state_mutex. */
extern cpuhp_step_table cpuhp_hp_states;

static inline struct cpuhp_step *cpuhp_get_step(enum cpuhp_state state) { return &cpuhp_hp_states.step[state]; }

static inline bool cpuhp_step_empty(bool bringup, const struct cpuhp_step *step)
{
	return bringup ? !step->startup : !step->teardown;
}

/* States run by the processor concerned itself (not by a controlling one). */
static inline bool cpuhp_is_ap_state(enum cpuhp_state state)
{
	return state > CPUHP_BRINGUP_CPU && state != CPUHP_TEARDOWN_CPU;
}

/* Under the maps lock: while positive, processors neither come nor go. */
extern int cpu_hotplug_disabled;
extern bool cpu_hotplug_offline_disabled;

/* The next state of a walk towards target that has work for the direction;
 * false when the walk is over. */
bool cpuhp_next_state(bool bringup, enum cpuhp_state *state_to_run, struct cpuhp_cpu_state *st,
		      enum cpuhp_state target);
/* Hands the processor's hot-plug thread its request and waits until it is
 * done. */
void __cpuhp_kick_ap(struct cpuhp_cpu_state *st);
