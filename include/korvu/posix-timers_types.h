/* The CPU-timer records embedded in tasks and thread groups, and the
 * encoding of CPU-time clock ids. Kept apart from posix-timers.h so that
 * the task and group records can hold them without the timer interfaces. */
#pragma once

#include <korvu/mutex.h>
#include <korvu/rcupdate.h>
#include <korvu/timerqueue.h>
#include <korvu/types.h>

/* A negative clock id names a CPU-time clock: the complement of a pid
 * above three low bits, the per-thread bit, and which time to count.
 * Which 3 is not a CPU clock (it marks a descriptor clock). */
#define CPUCLOCK_PROF 0	 /* user + system time */
#define CPUCLOCK_VIRT 1	 /* user time */
#define CPUCLOCK_SCHED 2 /* scheduler run time, exact */
#define CPUCLOCK_MAX 3
#define CLOCKFD CPUCLOCK_MAX
#define CPUCLOCK_PERTHREAD_MASK 4
#define CPUCLOCK_CLOCK_MASK 3

#define CPUCLOCK_PID(clock) ((pid_t)~((clock) >> 3))
#define CPUCLOCK_PERTHREAD(clock) (((clock) & (clockid_t)CPUCLOCK_PERTHREAD_MASK) != 0)
#define CPUCLOCK_WHICH(clock) ((clock) & (clockid_t)CPUCLOCK_CLOCK_MASK)
#define MAKE_PROCESS_CPUCLOCK(pid, clock) ((clockid_t)(~(unsigned int)(pid) << 3) | (clockid_t)(clock))
#define MAKE_THREAD_CPUCLOCK(tid, clock) MAKE_PROCESS_CPUCLOCK(tid, (clock) | CPUCLOCK_PERTHREAD_MASK)

/* The fixed ids 2 and 3 in this encoding: the caller's process and thread
 * run-time clocks. */
#define PROCESS_CLOCK MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED)
#define THREAD_CLOCK MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED)
static_assert(PROCESS_CLOCK == -6 && THREAD_CLOCK == -2);

/* One clock's armed timers, and the earliest time (in ns of that clock) at
 * which anything on it may need attention; all-ones: nothing. */
struct posix_cputimer_base {
	u64 nextevt;
	struct timerqueue_head tqhead;
};

/* A thread's or a process's CPU timers, under the owner's siglock. */
struct posix_cputimers {
	struct posix_cputimer_base bases[CPUCLOCK_MAX];
	/* Process instance only: the group totals are kept while set. */
	unsigned int timers_active;
	/* Process instance only: one thread is expiring the process timers. */
	unsigned int expiry_active;
};

/* The task work that expires a task's timers on its way to user mode. */
struct posix_cputimers_work {
	struct callback_head work;
	/* Held for a whole expiry pass; cancellers wait on it. */
	struct mutex mutex;
	unsigned int scheduled;
};

#define INIT_CPU_TIMERBASES                                                                        \
	{                                                                                          \
		.bases = {{.nextevt = U64_MAX, .tqhead = {}},                                     \
			  {.nextevt = U64_MAX, .tqhead = {}},                                     \
			  {.nextevt = U64_MAX, .tqhead = {}}},                                    \
		.timers_active = 0, .expiry_active = 0,                                           \
	}

static inline void posix_cputimers_init(struct posix_cputimers *pct)
{
	for (struct posix_cputimer_base &b : pct->bases) {
		b.nextevt = U64_MAX;
		timerqueue_init_head(&b.tqhead);
	}
	pct->timers_active = 0;
	pct->expiry_active = 0;
}

/* Whether any of the bases has something armed or pending. */
static inline bool expiry_cache_is_inactive(const struct posix_cputimers *pct)
{
	return !(~pct->bases[CPUCLOCK_PROF].nextevt | ~pct->bases[CPUCLOCK_VIRT].nextevt |
		 ~pct->bases[CPUCLOCK_SCHED].nextevt);
}
