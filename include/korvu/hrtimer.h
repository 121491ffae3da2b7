/* High-resolution timers: one-shot timers with nanosecond expiry on the
 * monotonic, real, boot or TAI clock, run in hard-interrupt context or in
 * the HRTIMER soft interrupt.
 *
 * A timer has a soft expiry (the earliest time it may run) and a hard one
 * (by which it must have run); the difference is the slack its user allows,
 * which lets one interrupt serve several timers. The record belongs to its
 * user, who must see hrtimer_active() false (hrtimer_cancel) before freeing
 * it. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/percpu.h>
#include <korvu/restart_block.h>
#include <korvu/seqlock.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/timerqueue.h>
#include <korvu/types.h>

#ifndef KTIME_MAX
#define KTIME_MAX ((s64)~((u64)1 << 63))
#endif

/* The POSIX clocks the bases run on. */
typedef int clockid_t;
#ifndef CLOCK_REALTIME
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_BOOTTIME 7
#define CLOCK_TAI 11
#endif

struct hrtimer_clock_base;
struct hrtimer_cpu_base;
struct task_struct;

enum hrtimer_mode {
	HRTIMER_MODE_ABS = 0x00,
	HRTIMER_MODE_REL = 0x01,
	HRTIMER_MODE_PINNED = 0x02,
	HRTIMER_MODE_SOFT = 0x04,
	HRTIMER_MODE_HARD = 0x08,

	HRTIMER_MODE_ABS_PINNED = HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED,
	HRTIMER_MODE_REL_PINNED = HRTIMER_MODE_REL | HRTIMER_MODE_PINNED,
	HRTIMER_MODE_ABS_SOFT = HRTIMER_MODE_ABS | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_REL_SOFT = HRTIMER_MODE_REL | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_ABS_PINNED_SOFT = HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_REL_PINNED_SOFT = HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_ABS_HARD = HRTIMER_MODE_ABS | HRTIMER_MODE_HARD,
	HRTIMER_MODE_REL_HARD = HRTIMER_MODE_REL | HRTIMER_MODE_HARD,
	HRTIMER_MODE_ABS_PINNED_HARD = HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_HARD,
	HRTIMER_MODE_REL_PINNED_HARD = HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_HARD,
};

/* A callback's answer: HRTIMER_RESTART after it moved the expiry forward. */
enum hrtimer_restart {
	HRTIMER_NORESTART,
	HRTIMER_RESTART,
};

#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01

struct hrtimer {
	struct timerqueue_node node; /* node.expires: the hard expiry */
	ktime_t _softexpires;
	enum hrtimer_restart (*function)(struct hrtimer *);
	struct hrtimer_clock_base *base;
	u8 state;
	u8 is_rel;
	u8 is_soft;
	u8 is_hard;
};

struct hrtimer_sleeper {
	struct hrtimer timer;
	/* NULL once the timer fired. */
	struct task_struct *task;
};

enum hrtimer_base_type {
	HRTIMER_BASE_MONOTONIC,
	HRTIMER_BASE_REALTIME,
	HRTIMER_BASE_BOOTTIME,
	HRTIMER_BASE_TAI,
	HRTIMER_BASE_MONOTONIC_SOFT,
	HRTIMER_BASE_REALTIME_SOFT,
	HRTIMER_BASE_BOOTTIME_SOFT,
	HRTIMER_BASE_TAI_SOFT,
	HRTIMER_MAX_CLOCK_BASES,
};

struct hrtimer_clock_base {
	struct hrtimer_cpu_base *cpu_base;
	unsigned int index;
	clockid_t clockid;
	/* Bumped by two around every callback, for hrtimer_active. */
	seqcount_t seq;
	struct hrtimer *running;
	struct timerqueue_head active;
	ktime_t (*get_time)(void);
	/* Distance of this base's clock from the monotonic clock. */
	ktime_t offset;
};

struct hrtimer_cpu_base {
	/* Guards everything below and all eight queues; interrupts off. */
	raw_spinlock_t lock;
	unsigned int cpu;
	unsigned int active_bases;
	unsigned int clock_was_set_seq;
	unsigned int hres_active : 1, in_hrtirq : 1, hang_detected : 1, softirq_activated : 1, online : 1;
	unsigned int nr_events;
	unsigned short nr_retries;
	unsigned short nr_hangs;
	unsigned int max_hang_time;
	/* Monotonic time the clock-event device is (or would be) set for. */
	ktime_t expires_next;
	struct hrtimer *next_timer;
	ktime_t softirq_expires_next;
	struct hrtimer *softirq_next_timer;
	struct hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
	/* Kicks this CPU (retrigger_next_event) from a CPU going offline
	 * without waiting: the others may spin with interrupts off in the
	 * stop-machine step, so no caller may wait for it to be free. */
	call_single_data_t csd;
};

struct clock_event_device;

/* Bases whose timers move when the wall clock (real time, TAI) or the
 * boot time is set. */
#define CLOCK_SET_WALL                                                                         \
	((1U << HRTIMER_BASE_REALTIME) | (1U << HRTIMER_BASE_REALTIME_SOFT) | (1U << HRTIMER_BASE_TAI) | \
	 (1U << HRTIMER_BASE_TAI_SOFT))
#define CLOCK_SET_BOOT ((1U << HRTIMER_BASE_BOOTTIME) | (1U << HRTIMER_BASE_BOOTTIME_SOFT))

extern "C" {
DECLARE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);
extern unsigned int hrtimer_resolution;

ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs);

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode);
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, const enum hrtimer_mode mode);
/* 0 not queued, 1 dequeued, -1 its callback is running (nothing changed). */
int hrtimer_try_to_cancel(struct hrtimer *timer);
/* Waits for a running callback; never from the timer's own callback. */
int hrtimer_cancel(struct hrtimer *timer);
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
bool hrtimer_active(const struct hrtimer *timer);
ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust);

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, clockid_t clock_id, enum hrtimer_mode mode);
void hrtimer_sleeper_start_expires(struct hrtimer_sleeper *sl, enum hrtimer_mode mode);
/* 0 when the time expired, -EINTR when woken earlier. The caller sets the
 * task state first. */
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, const enum hrtimer_mode mode,
				   clockid_t clock_id);
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, const enum hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode);

struct restart_block;
struct timespec64;
/* The interruptible sleep of the nanosleep calls: 0 when the time
 * elapsed, else -ERESTART_RESTARTBLOCK (after writing the time left where
 * the task's restart block says) or -EFAULT. */
int do_nanosleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode);
int nanosleep_copyout(struct restart_block *restart, struct timespec64 *ts);
long hrtimer_nanosleep_restart(struct restart_block *restart);
/* Sets up the task's restart block for a sleep whose remaining time goes
 * to rmtp (none when NULL), in the record layout type names. */
void nanosleep_prepare(void __user *rmtp, enum timespec_type type);

/* For the tick and the timer wheel. */
void hrtimer_interrupt(struct clock_event_device *dev);
void hrtimer_run_queues(void);
void hrtimer_run_softirq(void);
u64 hrtimer_get_next_event(void);
u64 hrtimer_next_event_without(const struct hrtimer *exclude);
void retrigger_next_event(void *arg);
void hrtimers_init(void);
int hrtimers_prepare_cpu(unsigned int cpu);
int hrtimers_cpu_starting(unsigned int cpu);
/* On the dying CPU, interrupts off: hands every queued timer to the first
 * active housekeeping CPU. */
int hrtimers_cpu_dying(unsigned int cpu);
void hrtimers_resume_local(void);

/* After the real-time, TAI or boot-time offset changed (bases: bit i for
 * base i); may sleep. The delayed form is for callers holding the
 * timekeeping lock. */
void clock_was_set(unsigned int bases);
void clock_was_set_delayed(void);
/* Runs the masked bases' timers whose soft expiry is not after now; the
 * CPU base is locked, with the interrupt state flags to restore around
 * each callback. */
void __hrtimer_run_queues(struct hrtimer_cpu_base *cpu_base, ktime_t now, unsigned long flags,
			  unsigned int active_mask);
}

static inline void hrtimer_set_expires(struct hrtimer *timer, ktime_t time)
{
	timer->node.expires = time;
	timer->_softexpires = time;
}

static inline void hrtimer_set_expires_range_ns(struct hrtimer *timer, ktime_t time, u64 delta)
{
	timer->_softexpires = time;
	timer->node.expires = ktime_add_safe(time, (ktime_t)delta);
}

static inline ktime_t hrtimer_get_expires(const struct hrtimer *timer) { return timer->node.expires; }
static inline ktime_t hrtimer_get_softexpires(const struct hrtimer *timer) { return timer->_softexpires; }

static inline bool hrtimer_is_queued(const struct hrtimer *timer)
{
	return READ_ONCE(timer->state) & HRTIMER_STATE_ENQUEUED;
}

static inline bool hrtimer_callback_running(const struct hrtimer *timer)
{
	return timer->base->running == timer;
}

static inline void hrtimer_start(struct hrtimer *timer, ktime_t tim, const enum hrtimer_mode mode)
{
	hrtimer_start_range_ns(timer, tim, 0, mode);
}

static inline void hrtimer_start_expires(struct hrtimer *timer, enum hrtimer_mode mode)
{
	ktime_t soft = hrtimer_get_softexpires(timer);

	hrtimer_start_range_ns(timer, soft, (u64)(hrtimer_get_expires(timer) - soft), mode);
}

static inline ktime_t hrtimer_get_remaining(const struct hrtimer *timer)
{
	return __hrtimer_get_remaining(timer, false);
}

static inline u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval)
{
	return hrtimer_forward(timer, timer->base->get_time(), interval);
}
