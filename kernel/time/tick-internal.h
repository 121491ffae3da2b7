/* The tick layer's shared state: the per-CPU tick devices and tick-emulation
 * records, the jiffies duty and the lock pair that guards jiffies.
 *
 * Lock order: clockevents_lock before jiffies_lock. jiffies_lock (raw,
 * interrupts off) guards every write of jiffies_64, tick_next_period and
 * last_jiffies_update, each inside a jiffies_seq write section. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/clockchips.h>
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/percpu.h>
#include <korvu/seqlock.h>
#include <korvu/spinlock.h>
#include <korvu/tick.h>

/* One tick at 250 Hz. */
#define TICK_NSEC 4000000LL

/* Bits of tick_sched.flags. */
#define TICK_SCHED_INIDLE 0x01
#define TICK_SCHED_STOPPED 0x02
#define TICK_SCHED_IDLE_ACTIVE 0x04
#define TICK_SCHED_DO_TIMER_LAST 0x08
#define TICK_SCHED_NOHZ 0x10
#define TICK_SCHED_HIGHRES 0x20

/* A CPU's tick emulation in one-shot mode; touched only on its CPU. */
struct tick_sched {
	unsigned long flags;
	unsigned int stalled_jiffies;
	unsigned long last_tick_jiffies;
	struct hrtimer sched_timer;
	ktime_t last_tick;
	ktime_t next_tick;
	unsigned long idle_jiffies;
	ktime_t idle_waketime;
	unsigned int got_idle_tick;
	seqcount_t idle_sleeptime_seq;
	ktime_t idle_entrytime;
	unsigned long last_jiffies;
	u64 timer_expires_base;
	u64 timer_expires;
	u64 next_timer;
	ktime_t idle_expires;
	unsigned long idle_calls;
	unsigned long idle_sleeps;
	ktime_t idle_exittime;
	ktime_t idle_sleeptime;
	ktime_t iowait_sleeptime;
	atomic_t tick_dep_mask; /* what needs this CPU to tick, by enum tick_dep_bits */
	unsigned long check_clocks;
};

extern "C" {
DECLARE_PER_CPU(struct tick_device, tick_cpu_device);
DECLARE_PER_CPU(struct tick_sched, tick_cpu_sched);

/* Dependencies that need every full tickless CPU to tick. */
extern atomic_t tick_dep_mask;
extern int tick_do_timer_cpu;
extern int tick_do_timer_boot_cpu;
extern ktime_t tick_next_period;
extern raw_spinlock_t jiffies_lock;
extern seqcount_t jiffies_seq;
extern bool tick_nohz_enabled;
extern unsigned long tick_nohz_active;
extern int sched_skew_tick;
extern ktime_t last_jiffies_update;

/* True when the timekeeper's clock source counts time by itself, not by
 * the tick (the jiffies source is the one that does not). */
bool timekeeping_clock_runs_alone(void);

/* Device selection and the periodic tick; the callers of the first three
 * hold clockevents_lock with interrupts off. */
void tick_check_new_device(struct clock_event_device *newdev);
bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev);
void tick_install_replacement(struct clock_event_device *newdev);
void tick_shutdown(unsigned int cpu);
void tick_setup_periodic(struct clock_event_device *dev, int broadcast);
void tick_handle_periodic(struct clock_event_device *dev);

/* One-shot operation. */
void tick_setup_oneshot(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
			ktime_t next_event);
void tick_resume_oneshot(void);
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *));
void tick_nohz_lowres_handler(struct clock_event_device *dev);
enum hrtimer_restart tick_nohz_handler(struct hrtimer *timer);
void tick_do_update_jiffies64(ktime_t now);
void tick_sched_timer_dying(int cpu);
struct tick_sched *tick_get_tick_sched(int cpu);
}

/* Tick broadcast: a global device that ticks for CPUs whose own device
 * stops in deep idle or is a dummy. */
extern "C" {
void tick_broadcast_init(void);
void tick_install_broadcast_device(struct clock_event_device *dev, int cpu);
bool tick_is_broadcast_device(struct clock_event_device *dev);
/* Non-zero: the CPU stays on broadcast and its device is left alone. */
int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu);
void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast);
int __tick_broadcast_oneshot_control(enum tick_broadcast_state state);
void tick_broadcast_switch_to_oneshot(void);
bool tick_broadcast_oneshot_available(void);
bool tick_broadcast_oneshot_active(void);
bool tick_resume_check_broadcast(void);
void tick_broadcast_offline(unsigned int cpu);
void hotplug_cpu__broadcast_tick_pull(int deadcpu);
void tick_check_oneshot_broadcast_this_cpu(void);
void tick_suspend_broadcast(void);
void tick_resume_broadcast(void);
int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq);
struct tick_device *tick_get_broadcast_device(void);
struct cpumask *tick_get_broadcast_mask(void);
struct cpumask *tick_get_broadcast_oneshot_mask(void);
struct clock_event_device *tick_get_wakeup_device(int cpu);
/* The hrtimer pseudo device, for platforms without a global one. */
void tick_setup_hrtimer_broadcast(void);
int tick_receive_broadcast(void);
}
