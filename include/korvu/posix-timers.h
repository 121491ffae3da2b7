/* POSIX clocks and per-process timers: every clock id maps to a k_clock
 * operations table, and a timer is a k_itimer owned by its process. */
#pragma once

#include <korvu/alarmtimer.h>
#include <korvu/hrtimer.h>
#include <korvu/list.h>
#include <korvu/posix-timers_types.h>
#include <korvu/rcupdate.h>
#include <korvu/spinlock_types.h>
#include <korvu/time64.h>
#include <uapi/korvu/sigevent.h>

struct k_itimer;
struct kernel_siginfo;
struct pid;
struct sigqueue;
struct signal_struct;
struct task_struct;
struct __kernel_timex;

#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define MAX_CLOCKS 16

/* The operations of one clock; a missing member means "not supported". */
struct k_clock {
	int (*clock_getres)(const clockid_t which_clock, struct timespec64 *tp);
	int (*clock_set)(const clockid_t which_clock, const struct timespec64 *tp);
	int (*clock_get_timespec)(const clockid_t which_clock, struct timespec64 *tp);
	ktime_t (*clock_get_ktime)(const clockid_t which_clock);
	int (*clock_adj)(const clockid_t which_clock, struct __kernel_timex *tx);
	int (*timer_create)(struct k_itimer *timer);
	int (*nsleep)(const clockid_t which_clock, int flags, const struct timespec64 *req);
	/* 1: the expiry callback runs, retry. */
	int (*timer_set)(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
			 struct itimerspec64 *old_setting);
	int (*timer_del)(struct k_itimer *timr);
	void (*timer_get)(struct k_itimer *timr, struct itimerspec64 *cur_setting);
	void (*timer_rearm)(struct k_itimer *timr);
	s64 (*timer_forward)(struct k_itimer *timr, ktime_t now);
	ktime_t (*timer_remaining)(struct k_itimer *timr, ktime_t now);
	int (*timer_try_to_cancel)(struct k_itimer *timr);
	void (*timer_arm)(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none);
	void (*timer_wait_running)(struct k_itimer *timr);
};

/* A timer on a CPU-time clock, queued on its target's base (under the
 * target's siglock). */
struct cpu_timer {
	struct timerqueue_node node; /* expires: absolute ns of the clock, 0 = off */
	struct timerqueue_head *head; /* NULL when not queued */
	struct pid *pid;	      /* whose clock, counted */
	struct list_head elist;	      /* on an expiry pass's firing list */
	/* 1 while on a firing list, -1 when a setter cancelled that firing. */
	int firing;
	/* The task running this timer's expiry (read under RCU). */
	struct task_struct *handling;
};

/* One POSIX timer. it_lock guards everything but the list and hash links. */
struct k_itimer {
	struct list_head list;   /* in signal_struct.posix_timers, under siglock */
	struct hlist_node t_hash; /* in the id hash, under hash_lock */
	spinlock_t it_lock;
	const struct k_clock *kclock;
	clockid_t it_clock;
	int it_id;
	int it_active;
	s64 it_overrun;
	s64 it_overrun_last;
	/* Bumped on every arming and expiry; odd while a periodic expiry's
	 * signal is queued and waits to re-arm the timer. */
	int it_requeue_pending;
	int it_sigev_notify;
	ktime_t it_interval;
	/* NULL until published and after deletion; part of the lookup key. */
	struct signal_struct *it_signal;
	union {
		struct pid *it_pid;
		struct task_struct *it_process;
	};
	struct sigqueue *sigq;
	union {
		struct {
			struct hrtimer timer;
		} real;
		struct cpu_timer cpu;
		struct {
			struct alarm alarmtimer;
		} alarm;
	} it;
	struct rcu_head rcu;
};

extern "C" {
extern const struct k_clock clock_realtime, clock_monotonic, clock_monotonic_raw, clock_realtime_coarse,
	clock_monotonic_coarse, clock_boottime, clock_tai;
/* The CPU-time, alarm and file-descriptor clocks, where built. */
extern const struct k_clock clock_posix_cpu, clock_posix_dynamic, clock_process, clock_thread, alarm_clock;

const struct k_clock *clockid_to_kclock(const clockid_t id);

int do_timer_create(clockid_t which_clock, struct sigevent *event, int __user *created_timer_id);
int do_timer_settime(int timer_id, int flags, struct itimerspec64 *new_spec64, struct itimerspec64 *old_spec64);
int do_timer_gettime(int timer_id, struct itimerspec64 *setting);
int do_clock_adjtime(const clockid_t which_clock, struct __kernel_timex *ktx);
/* Called when the signal layer dequeues a periodic timer's signal. */
void posixtimer_rearm(struct kernel_siginfo *info);
/* With it_lock held: 1 when the signal was ignored (not queued). */
int posix_timer_queue_signal(struct k_itimer *timr);
void posix_timer_set_common(struct k_itimer *timer, struct itimerspec64 *new_setting);
/* The timer operations every clock whose timers arm through timer_arm
 * shares. */
int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
		     struct itimerspec64 *old_setting);
int common_timer_del(struct k_itimer *timer);
void common_timer_get(struct k_itimer *timr, struct itimerspec64 *cur_setting);
/* Deletes every timer of the task's process: last thread's exit, exec. */
void exit_itimers(struct task_struct *tsk);
int init_posix_timers(void);

/* --- CPU-time clocks and timers --- */
struct task_cputime;
struct task_struct;
struct restart_block;

int posix_cpu_clock_getres(const clockid_t which_clock, struct timespec64 *tp);
int posix_cpu_clock_set(const clockid_t clock, const struct timespec64 *tp);
int posix_cpu_clock_get(const clockid_t clock, struct timespec64 *tp);
int posix_cpu_timer_create(struct k_itimer *new_timer);
int posix_cpu_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp);
long posix_cpu_nsleep_restart(struct restart_block *restart_block);
int posix_cpu_timer_set(struct k_itimer *timer, int timer_flags, struct itimerspec64 *new_setting,
			struct itimerspec64 *old_setting);
int posix_cpu_timer_del(struct k_itimer *timer);
void posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec64 *itp);
void posix_cpu_timer_rearm(struct k_itimer *timer);
void posix_cpu_timer_wait_running(struct k_itimer *timer);
int process_cpu_clock_getres(const clockid_t which_clock, struct timespec64 *tp);
int process_cpu_clock_get(const clockid_t which_clock, struct timespec64 *tp);
int process_cpu_timer_create(struct k_itimer *timer);
int process_cpu_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp);
int thread_cpu_clock_getres(const clockid_t which_clock, struct timespec64 *tp);
int thread_cpu_clock_get(const clockid_t which_clock, struct timespec64 *tp);
int thread_cpu_timer_create(struct k_itimer *timer);

/* From the tick, interrupts off: schedules the expiry work when a CPU
 * timer of the current task or its process may have expired. */
void run_posix_cpu_timers(void);
/* The task work of an expiry pass. */
void posix_cpu_timers_work(struct callback_head *work);
/* Arms the process's profiling or virtual expiry cache for an interval
 * timer (oldval given: newval relative, both returned relative) or the
 * CPU limit (oldval NULL: newval absolute). Caller holds siglock. */
void set_process_cpu_timer(struct task_struct *task, unsigned int clkid, u64 *newval, u64 *oldval);
int update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new);
/* The group totals kept while process timers are active: prof, virt, sched. */
void thread_group_sample_cputime(struct task_struct *tsk, u64 *samples);

/* Process-layer hooks: fork of a process, fork of every task, release
 * and exec, and the boot task. */
void posix_cputimers_group_init(struct posix_cputimers *pct, u64 cpu_limit);
void clear_posix_cputimers_work(struct task_struct *p);
void posix_cpu_timers_exit(struct task_struct *task);
void posix_cpu_timers_exit_group(struct task_struct *task);
void posix_cputimers_init_work(void);

/* --- Interval timers --- */
int do_getitimer(int which, struct itimerspec64 *value);
int do_setitimer(int which, struct itimerspec64 *value, struct itimerspec64 *ovalue);
enum hrtimer_restart it_real_fn(struct hrtimer *timer);
void clear_itimer(void);

/* Sleeps until the time on the clock: 0, or an error when interrupted. */
long hrtimer_nanosleep(ktime_t rqtp, const enum hrtimer_mode mode, const clockid_t clockid);

long ksys_clock_gettime(clockid_t which_clock, struct __kernel_timespec __user *tp);
long ksys_clock_getres(clockid_t which_clock, struct __kernel_timespec __user *tp);
long ksys_clock_nanosleep(clockid_t which_clock, int flags, const struct __kernel_timespec __user *rqtp,
			  struct __kernel_timespec __user *rmtp);
long ksys_timer_create(clockid_t which_clock, struct sigevent __user *timer_event_spec,
		       int __user *created_timer_id);
long ksys_timer_settime(int timer_id, int flags, const struct __kernel_itimerspec __user *new_setting,
			struct __kernel_itimerspec __user *old_setting);
long ksys_timer_gettime(int timer_id, struct __kernel_itimerspec __user *setting);
long ksys_timer_getoverrun(int timer_id);
long ksys_timer_delete(int timer_id);
}
