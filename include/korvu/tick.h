/* The tick: which clock-event device interrupts each CPU, the periodic and
 * the one-shot tick, and the CPU that advances jiffies. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/ktime.h>
#include <korvu/types.h>

struct clock_event_device;
struct cpumask;
struct hrtimer;
struct signal_struct;
struct task_struct;

enum tick_device_mode {
	TICKDEV_MODE_PERIODIC = 0,
	TICKDEV_MODE_ONESHOT = 1,
};

/* A CPU's tick device; changed only on its own CPU, under
 * clockevents_lock with interrupts off. */
struct tick_device {
	struct clock_event_device *evtdev;
	enum tick_device_mode mode;
};

/* Values of tick_do_timer_cpu besides a CPU number. */
#define TICK_DUTY_BOOT (-2)
#define TICK_DUTY_NONE (-1)

/* What can need a CPU's tick while it runs a single task: a bit of the
 * global, per-CPU, per-task or per-process dependency mask. */
enum tick_dep_bits {
	TICK_DEP_BIT_POSIX_TIMER = 0,
	TICK_DEP_BIT_PERF_EVENTS = 1,
	TICK_DEP_BIT_SCHED = 2,
	TICK_DEP_BIT_CLOCK_UNSTABLE = 3,
	TICK_DEP_BIT_RCU = 4,
	TICK_DEP_BIT_RCU_EXP = 5,
};
#define TICK_DEP_BIT_MAX TICK_DEP_BIT_RCU_EXP

/* TICK_DEP_MASK_NONE is also what a tick-stop trace names when nothing
 * held the tick. */
#define TICK_DEP_MASK_NONE 0
#define TICK_DEP_MASK_POSIX_TIMER (1 << TICK_DEP_BIT_POSIX_TIMER)
#define TICK_DEP_MASK_PERF_EVENTS (1 << TICK_DEP_BIT_PERF_EVENTS)
#define TICK_DEP_MASK_SCHED (1 << TICK_DEP_BIT_SCHED)
#define TICK_DEP_MASK_CLOCK_UNSTABLE (1 << TICK_DEP_BIT_CLOCK_UNSTABLE)
#define TICK_DEP_MASK_RCU (1 << TICK_DEP_BIT_RCU)
#define TICK_DEP_MASK_RCU_EXP (1 << TICK_DEP_BIT_RCU_EXP)

/* Broadcast control from the idle paths. */
enum tick_broadcast_state {
	TICK_BROADCAST_EXIT = 0,
	TICK_BROADCAST_ENTER = 1,
};

/* What a CPU whose tick device stops in deep idle asks of broadcast. */
enum tick_broadcast_mode {
	TICK_BROADCAST_OFF = 0,
	TICK_BROADCAST_ON = 1,
	TICK_BROADCAST_FORCE = 2,
};

extern "C" {
void tick_init(void);

/* Broadcast on or off for the calling CPU (idle drivers, C1E
 * work-around). */
void tick_broadcast_control(enum tick_broadcast_mode mode);
/* Whether this CPU is due and waits for the next broadcast to run its
 * tick (the idle loop must not sleep deeply then). */
int tick_check_broadcast_expired(void);

/* The tick device of a CPU, for the timer listing. */
struct tick_device *tick_get_device(int cpu);
int tick_is_oneshot_available(void);
int tick_broadcast_oneshot_control(enum tick_broadcast_state state);

/* One-shot operation, for the high-resolution timers. */
int tick_program_event(ktime_t expires, int force);
int tick_check_oneshot_change(int allow_nohz);
int tick_init_highres(void);
int tick_oneshot_mode_active(void);
void tick_setup_sched_timer(bool hrtimer);
void tick_clock_notify(void);
void tick_oneshot_notify(void);

/* A snapshot of jiffies and the monotonic time of its last increment. */
u64 get_jiffies_update(unsigned long *basej);

/* Hot-plug, suspend and resume. */
int tick_cpu_dying(unsigned int dying_cpu);
void tick_assert_timekeeping_handover(void);
void tick_suspend(void);
void tick_resume(void);
void tick_suspend_local(void);
void tick_resume_local(void);
}

/* The dynamic tick in idle. The idle loop calls, per idle period:
 * tick_nohz_idle_enter, possibly tick_nohz_get_sleep_length, then
 * tick_nohz_idle_stop_tick or _retain_tick, the sleep,
 * tick_nohz_idle_got_tick, possibly _restart_tick, and tick_nohz_idle_exit.
 * Interrupt entry and exit call tick_irq_enter and tick_nohz_irq_exit. */
extern "C" {
void tick_nohz_idle_enter(void);
ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next);
void tick_nohz_idle_stop_tick(void);
void tick_nohz_idle_retain_tick(void);
bool tick_nohz_idle_got_tick(void);
void tick_nohz_idle_restart_tick(void);
void tick_nohz_idle_exit(void);
void tick_irq_enter(void);
void tick_nohz_irq_exit(void);
bool tick_nohz_tick_stopped(void);
bool tick_nohz_tick_stopped_cpu(int cpu);
ktime_t tick_nohz_get_next_hrtimer(void);
unsigned long tick_nohz_get_idle_calls_cpu(int cpu);
/* Idle and I/O-wait sleep of a CPU in µs, or (u64)-1 before any CPU ran
 * the dynamic tick; *last_update_time (if given) gets the time read. */
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);
}

/* Full tickless operation: CPUs of tick_nohz_full_mask may stop the tick
 * while one task runs, unless a dependency is declared. Setting the first
 * bit of a mask kicks the CPUs concerned, so that they re-evaluate at the
 * end of an interrupt; clearing kicks nobody (the tick stops at the next
 * evaluation). Without "nohz_full=" the mask is empty and nobody is
 * kicked, but the masks still record every dependency. */
extern "C" {
extern bool tick_nohz_full_running;
extern struct cpumask *tick_nohz_full_mask;

void tick_nohz_dep_set(enum tick_dep_bits bit);
void tick_nohz_dep_clear(enum tick_dep_bits bit);
void tick_nohz_dep_set_cpu(int cpu, enum tick_dep_bits bit);
void tick_nohz_dep_clear_cpu(int cpu, enum tick_dep_bits bit);
void tick_nohz_dep_set_task(struct task_struct *tsk, enum tick_dep_bits bit);
void tick_nohz_dep_clear_task(struct task_struct *tsk, enum tick_dep_bits bit);
/* The caller holds tsk's process's signal lock. */
void tick_nohz_dep_set_signal(struct task_struct *tsk, enum tick_dep_bits bit);
void tick_nohz_dep_clear_signal(struct signal_struct *sig, enum tick_dep_bits bit);

/* Start-up: the CPUs of "nohz_full=" and the checks that follow. */
void tick_nohz_full_setup(struct cpumask *cpumask);
void tick_nohz_init(void);
/* After a context switch, the run-queue lock released. */
void __tick_nohz_task_switch(void);
/* False for the jiffies duty owner while full tickless CPUs run. */
bool tick_nohz_cpu_hotpluggable(unsigned int cpu);

/* Makes cpu re-evaluate its tick, if it is a full tickless CPU. */
void tick_nohz_full_kick_cpu(int cpu);
/* Whether cpu may run without its tick while busy. */
bool tick_nohz_full_cpu(int cpu);
}

/* A plain read: the flag is set once, at boot. */
static inline bool tick_nohz_full_enabled(void) { return tick_nohz_full_running; }
