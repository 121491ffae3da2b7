// CPU-time clocks and timers: clocks that count the CPU time of a thread
// or of a whole process, POSIX timers and sleeps on them, the process's
// CPU interval timers (ITIMER_PROF, ITIMER_VIRTUAL) and the CPU-time and
// real-time-timeout limits.
//
// CPU time only advances while a task runs, so expiry is driven by the
// tick: run_posix_cpu_timers compares the cached earliest expiry of each
// clock (a base's nextevt) with the current task's and its process's
// samples and, on a possible hit, queues task work. The work
// (posix_cpu_timers_work) collects the expired timers under the target's
// siglock and fires them outside it, in the task's own context.
//
// Locks: each timer's it_lock comes before the target's siglock, which
// guards the timer queues, the nextevt caches and the interval timers. A
// task's expiry mutex is held across its whole pass; a setter or deleter
// that finds a timer being fired (firing != 0) waits on that mutex instead
// of spinning. Process accounting (the atomic totals in the group's
// cputimer) runs only while timers_active is set.
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/ktime.h>
#include <korvu/pid.h>
#include <korvu/posix-timers.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/cputime.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/string.h>
#include <korvu/task_work.h>
#include <korvu/tick.h>
#include <korvu/time.h>
#include <trace/events/timer.h>
#include <uapi/korvu/resource.h>

#include "posix-cpu-timers.h"

/* The granularity of the tick-sampled user and system times. */
static constexpr u64 CPU_TICK_NSEC = NSEC_PER_SEC / HZ;

static bool deadline_task(const struct task_struct *p) { return p->prio < 0; }

/* --- Timer records --- */

static u64 cpu_timer_getexpires(struct cpu_timer *ctmr) { return (u64)ctmr->node.expires; }
static void cpu_timer_setexpires(struct cpu_timer *ctmr, u64 exp) { ctmr->node.expires = (ktime_t)exp; }

/* True when the timer became the earliest of its queue. */
static bool cpu_timer_enqueue(struct timerqueue_head *head, struct cpu_timer *ctmr)
{
	ctmr->head = head;
	return timerqueue_add(head, &ctmr->node);
}

static bool cpu_timer_dequeue(struct cpu_timer *ctmr)
{
	if (!ctmr->head)
		return false;
	timerqueue_del(ctmr->head, &ctmr->node);
	ctmr->head = nullptr;
	return true;
}

static enum pid_type clock_pid_type(const clockid_t clock)
{
	return CPUCLOCK_PERTHREAD(clock) ? PIDTYPE_PID : PIDTYPE_TGID;
}

/* Under RCU: the task whose clock the timer runs on, or NULL. */
static struct task_struct *cpu_timer_task_rcu(struct k_itimer *timer)
{
	return pid_task(timer->it.cpu.pid, clock_pid_type(timer->it_clock));
}

/* Under RCU: the pid a clock id names, or NULL when it names none the
 * caller may use. With gettime, the caller's own thread id also names its
 * process. */
static struct pid *pid_for_clock(const clockid_t clock, bool gettime)
{
	const bool thread = CPUCLOCK_PERTHREAD(clock);
	const pid_t upid = CPUCLOCK_PID(clock);
	struct pid *pid;

	if (CPUCLOCK_WHICH(clock) >= CPUCLOCK_MAX)
		return nullptr;
	if (upid == 0)
		return thread ? task_pid(current) : task_tgid(current);
	pid = find_vpid(upid);
	if (!pid)
		return nullptr;
	if (thread) {
		struct task_struct *tsk = pid_task(pid, PIDTYPE_PID);

		return tsk && same_thread_group(tsk, current) ? pid : nullptr;
	}
	if (gettime && pid == task_pid(current))
		return task_tgid(current);
	return pid_task(pid, PIDTYPE_TGID) ? pid : nullptr;
}

static int validate_clock_permissions(const clockid_t clock)
{
	int ret;

	rcu_read_lock();
	ret = pid_for_clock(clock, false) ? 0 : -EINVAL;
	rcu_read_unlock();
	return ret;
}

static struct posix_cputimer_base *timer_base(struct k_itimer *timer, struct task_struct *tsk)
{
	unsigned int which = CPUCLOCK_WHICH(timer->it_clock);

	if (CPUCLOCK_PERTHREAD(timer->it_clock))
		return tsk->posix_cputimers.bases + which;
	return tsk->signal->posix_cputimers.bases + which;
}

/* Makes the next tick re-evaluate the timer's base. */
static void trigger_base_recalc_expires(struct k_itimer *timer, struct task_struct *tsk)
{
	timer_base(timer, tsk)->nextevt = 0;
}

/* Under RCU: locks the siglock of the timer's target, or returns NULL when
 * the target is gone. */
static struct task_struct *timer_lock_sighand(struct k_itimer *timer, unsigned long *flags)
{
	struct task_struct *p = cpu_timer_task_rcu(timer);

	if (!p)
		return nullptr;
	if (!lock_task_sighand(p, flags)) {
		/* Release emptied the queues before dropping the handlers. */
		WARN_ON_ONCE(timer->it.cpu.head || timerqueue_node_queued(&timer->it.cpu.node));
		return nullptr;
	}
	return p;
}

extern "C" u64 bump_cpu_timer(struct k_itimer *timer, u64 now)
{
	u64 delta, incr, expires = cpu_timer_getexpires(&timer->it.cpu);
	int i;

	if (!timer->it_interval || now < expires)
		return expires;

	incr = (u64)timer->it_interval;
	delta = now + incr - expires;
	/* Whole periods by doubling and halving, without a division; the
	 * comparison is written so that doubling cannot overflow. */
	for (i = 0; incr < delta - incr; i++)
		incr <<= 1;
	for (; i >= 0; incr >>= 1, i--) {
		if (delta < incr)
			continue;
		expires += incr;
		timer->it_overrun += 1LL << i;
		delta -= incr;
	}
	cpu_timer_setexpires(&timer->it.cpu, expires);
	return expires;
}

/* --- Sampling --- */

static void store_samples(u64 *samples, u64 stime, u64 utime, u64 rtime)
{
	samples[CPUCLOCK_PROF] = stime + utime;
	samples[CPUCLOCK_VIRT] = utime;
	samples[CPUCLOCK_SCHED] = rtime;
}

static void task_sample_cputime(struct task_struct *p, u64 *samples)
{
	u64 stime, utime;

	task_cputime(p, &utime, &stime);
	store_samples(samples, stime, utime, READ_ONCE(p->se.sum_exec_runtime));
}

static void proc_sample_cputime_atomic(struct task_cputime_atomic *at, u64 *samples)
{
	store_samples(samples, (u64)atomic64_read(&at->stime), (u64)atomic64_read(&at->utime),
		      (u64)atomic64_read(&at->sum_exec_runtime));
}

/* Raises an atomic total to at least sum, never lowering it: other CPUs
 * add to it meanwhile. */
static void __update_gt_cputime(atomic64_t *cputime, u64 sum_cputime)
{
	s64 curr = atomic64_read(cputime);

	do {
		if ((u64)curr >= sum_cputime)
			break;
	} while (!atomic64_try_cmpxchg(cputime, &curr, (s64)sum_cputime));
}

static void update_gt_cputime(struct task_cputime_atomic *at, struct task_cputime *sum)
{
	__update_gt_cputime(&at->utime, sum->utime);
	__update_gt_cputime(&at->stime, sum->stime);
	__update_gt_cputime(&at->sum_exec_runtime, sum->sum_exec_runtime);
}

extern "C" void thread_group_sample_cputime(struct task_struct *tsk, u64 *samples)
{
	struct thread_group_cputimer *cputimer = &tsk->signal->cputimer;

	WARN_ON_ONCE(!tsk->signal->posix_cputimers.timers_active);
	proc_sample_cputime_atomic(&cputimer->cputime_atomic, samples);
}

/* Starts the group totals from a fresh sum when they are not kept yet. */
static void thread_group_start_cputime(struct task_struct *tsk, u64 *samples)
{
	struct thread_group_cputimer *cputimer = &tsk->signal->cputimer;
	struct posix_cputimers *pct = &tsk->signal->posix_cputimers;

	if (!READ_ONCE(pct->timers_active)) {
		struct task_cputime sum;

		thread_group_cputime(tsk, &sum);
		update_gt_cputime(&cputimer->cputime_atomic, &sum);
		/* After the totals: the accounting adds from here on. */
		smp_store_release(&pct->timers_active, 1u);
	}
	proc_sample_cputime_atomic(&cputimer->cputime_atomic, samples);
}

static u64 cpu_clock_sample(const clockid_t clkid, struct task_struct *p)
{
	u64 utime, stime;

	if (clkid == CPUCLOCK_SCHED)
		return task_sched_runtime(p);
	task_cputime(p, &utime, &stime);
	switch (clkid) {
	case CPUCLOCK_PROF:
		return utime + stime;
	case CPUCLOCK_VIRT:
		return utime;
	default:
		WARN_ON_ONCE(1);
	}
	return 0;
}

static u64 cpu_clock_sample_group(const clockid_t clkid, struct task_struct *p, bool start)
{
	struct posix_cputimers *pct = &p->signal->posix_cputimers;
	u64 samples[CPUCLOCK_MAX];

	if (!READ_ONCE(pct->timers_active)) {
		if (start) {
			thread_group_start_cputime(p, samples);
		} else {
			struct task_cputime ct;

			thread_group_cputime(p, &ct);
			store_samples(samples, ct.stime, ct.utime, ct.sum_exec_runtime);
		}
	} else {
		proc_sample_cputime_atomic(&p->signal->cputimer.cputime_atomic, samples);
	}
	return samples[clkid];
}

/* --- Clocks --- */

extern "C" {

int posix_cpu_clock_getres(const clockid_t which_clock, struct timespec64 *tp)
{
	int error = validate_clock_permissions(which_clock);

	if (!error) {
		tp->tv_sec = 0;
		/* The run time is exact; user and system time come in ticks. */
		tp->tv_nsec = CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED ? 1 : (long)CPU_TICK_NSEC;
	}
	return error;
}

int posix_cpu_clock_set(const clockid_t clock, const struct timespec64 *tp)
{
	int error = validate_clock_permissions(clock);

	return error ? error : -EPERM;
}

int posix_cpu_clock_get(const clockid_t clock, struct timespec64 *tp)
{
	const clockid_t clkid = CPUCLOCK_WHICH(clock);
	struct task_struct *tsk;
	u64 t;

	rcu_read_lock();
	tsk = pid_task(pid_for_clock(clock, true), clock_pid_type(clock));
	if (!tsk) {
		rcu_read_unlock();
		return -EINVAL;
	}
	if (CPUCLOCK_PERTHREAD(clock))
		t = cpu_clock_sample(clkid, tsk);
	else
		t = cpu_clock_sample_group(clkid, tsk, false);
	rcu_read_unlock();
	*tp = ns_to_timespec64((s64)t);
	return 0;
}

/* --- Timers --- */

int posix_cpu_timer_create(struct k_itimer *new_timer)
{
	struct pid *pid;

	rcu_read_lock();
	pid = pid_for_clock(new_timer->it_clock, false);
	if (!pid) {
		rcu_read_unlock();
		return -EINVAL;
	}
	new_timer->kclock = &clock_posix_cpu;
	timerqueue_init(&new_timer->it.cpu.node);
	new_timer->it.cpu.head = nullptr;
	new_timer->it.cpu.pid = get_pid(pid);
	rcu_read_unlock();
	return 0;
}

} // extern "C"

/* Queues the timer on its base and lowers the base's cache when it became
 * the earliest. Caller holds the target's siglock. */
static void arm_timer(struct k_itimer *timer, struct task_struct *p)
{
	struct posix_cputimer_base *base = timer_base(timer, p);
	struct cpu_timer *ctmr = &timer->it.cpu;
	u64 newexp = cpu_timer_getexpires(ctmr);

	timer->it_active = 1;
	if (!cpu_timer_enqueue(&base->tqhead, ctmr))
		return;
	if (newexp < base->nextevt)
		base->nextevt = newexp;
	if (!tick_nohz_full_enabled())
		return;
	if (CPUCLOCK_PERTHREAD(timer->it_clock))
		tick_nohz_dep_set_task(p, TICK_DEP_BIT_POSIX_TIMER);
	else
		tick_nohz_dep_set_signal(p, TICK_DEP_BIT_POSIX_TIMER);
}

/* Caller holds it_lock. */
static void cpu_timer_fire(struct k_itimer *timer)
{
	struct cpu_timer *ctmr = &timer->it.cpu;

	timer->it_active = 0;
	if (unlikely(!timer->sigq)) {
		/* A sleeper's on-stack timer: wake it. */
		wake_up_process(timer->it_process);
		cpu_timer_setexpires(ctmr, 0);
	} else if (!timer->it_interval) {
		posix_timer_queue_signal(timer);
		cpu_timer_setexpires(ctmr, 0);
	} else if (posix_timer_queue_signal(timer)) {
		/* Ignored: no dequeue will re-arm it, so re-arm here. */
		posix_cpu_timer_rearm(timer);
		++timer->it_requeue_pending;
	}
}

/* The current setting at now into itp (its value must be zero). */
static void __posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec64 *itp, u64 now)
{
	bool sigev_none = timer->it_sigev_notify == SIGEV_NONE;
	u64 expires;

	itp->it_interval = ktime_to_timespec64(timer->it_interval);
	/* A periodic timer waiting for its signal to be taken, or one that
	 * is only polled, is moved past now first. */
	if (timer->it_interval && ((timer->it_requeue_pending & 1) || sigev_none))
		expires = bump_cpu_timer(timer, now);
	else
		expires = cpu_timer_getexpires(&timer->it.cpu);

	if (now < expires)
		itp->it_value = ns_to_timespec64((s64)(expires - now));
	else if (!sigev_none)
		/* The signal is on its way: a moment, not zero. */
		itp->it_value.tv_nsec = 1;
}

static u64 cpu_timer_sample(struct k_itimer *timer, struct task_struct *p, bool start)
{
	const clockid_t clkid = CPUCLOCK_WHICH(timer->it_clock);

	if (CPUCLOCK_PERTHREAD(timer->it_clock))
		return cpu_clock_sample(clkid, p);
	return cpu_clock_sample_group(clkid, p, start);
}

extern "C" {

int posix_cpu_timer_set(struct k_itimer *timer, int timer_flags, struct itimerspec64 *new_setting,
			struct itimerspec64 *old_setting)
{
	bool sigev_none = timer->it_sigev_notify == SIGEV_NONE;
	struct cpu_timer *ctmr = &timer->it.cpu;
	u64 old_expires, new_expires, now;
	struct task_struct *p;
	unsigned long flags;
	int ret = 0;

	rcu_read_lock();
	p = timer_lock_sighand(timer, &flags);
	if (!p) {
		rcu_read_unlock();
		return -ESRCH;
	}

	new_expires = (u64)timespec64_to_ns(&new_setting->it_value);
	old_expires = cpu_timer_getexpires(ctmr);

	if (unlikely(ctmr->firing)) {
		/* The expiry pass holds the timer: cancel that firing, and
		 * have the caller wait for the pass and retry. */
		ctmr->firing = -1;
		ret = 1;
	} else {
		cpu_timer_dequeue(ctmr);
		timer->it_active = 0;
	}

	now = cpu_timer_sample(timer, p, !sigev_none);

	if (old_setting) {
		old_setting->it_value = {};
		if (old_expires)
			__posix_cpu_timer_get(timer, old_setting, now);
	}

	if (unlikely(ret)) {
		unlock_task_sighand(p, &flags);
		rcu_read_unlock();
		return ret;
	}

	if (new_expires && !(timer_flags & TIMER_ABSTIME))
		new_expires = (u64)ktime_add_safe((ktime_t)new_expires, (ktime_t)now);
	cpu_timer_setexpires(ctmr, new_expires);

	if (!sigev_none) {
		if (new_expires && now < new_expires)
			arm_timer(timer, p);
		else
			trigger_base_recalc_expires(timer, p);
	}
	unlock_task_sighand(p, &flags);

	posix_timer_set_common(timer, new_setting);

	/* Already due: fire now, the target may never run again. */
	if (!sigev_none && new_expires && now >= new_expires)
		cpu_timer_fire(timer);
	rcu_read_unlock();
	return 0;
}

void posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec64 *itp)
{
	struct task_struct *p;

	rcu_read_lock();
	p = cpu_timer_task_rcu(timer);
	if (p && cpu_timer_getexpires(&timer->it.cpu))
		__posix_cpu_timer_get(timer, itp, cpu_timer_sample(timer, p, false));
	rcu_read_unlock();
}

int posix_cpu_timer_del(struct k_itimer *timer)
{
	struct cpu_timer *ctmr = &timer->it.cpu;
	struct task_struct *p;
	unsigned long flags;

	rcu_read_lock();
	p = timer_lock_sighand(timer, &flags);
	if (p) {
		if (unlikely(ctmr->firing)) {
			unlock_task_sighand(p, &flags);
			rcu_read_unlock();
			return 1;
		}
		timer->it_active = 0;
		if (cpu_timer_dequeue(ctmr)) {
			struct posix_cputimer_base *base = timer_base(timer, p);

			if (cpu_timer_getexpires(ctmr) == base->nextevt)
				base->nextevt = 0;
		}
		unlock_task_sighand(p, &flags);
	}
	rcu_read_unlock();
	put_pid(ctmr->pid);
	ctmr->pid = nullptr;
	return 0;
}

void posix_cpu_timer_rearm(struct k_itimer *timer)
{
	struct task_struct *p;
	unsigned long flags;

	rcu_read_lock();
	p = timer_lock_sighand(timer, &flags);
	if (p) {
		bump_cpu_timer(timer, cpu_timer_sample(timer, p, true));
		arm_timer(timer, p);
		unlock_task_sighand(p, &flags);
	}
	rcu_read_unlock();
}

/* Called under RCU, without it_lock: waits until the pass that fires the
 * timer has ended. */
void posix_cpu_timer_wait_running(struct k_itimer *timer)
{
	struct task_struct *tsk = rcu_dereference(timer->it.cpu.handling);

	if (!tsk)
		return;
	get_task_struct(tsk);
	rcu_read_unlock();
	mutex_lock(&tsk->posix_cputimers_work.mutex);
	mutex_unlock(&tsk->posix_cputimers_work.mutex);
	put_task_struct(tsk);
	rcu_read_lock();
}

} // extern "C"

/* --- Expiry --- */

/* At most this many minus one timers of a base are collected per pass;
 * the rest wait for the next tick. */
#define MAX_COLLECTED 20

static u64 collect_timerqueue(struct timerqueue_head *head, struct list_head *firing, u64 now)
{
	struct timerqueue_node *next;
	int i = 0;

	while ((next = timerqueue_getnext(head))) {
		struct cpu_timer *ctmr = container_of(next, struct cpu_timer, node);
		u64 expires = cpu_timer_getexpires(ctmr);

		if (++i == MAX_COLLECTED || now < expires)
			return expires;
		ctmr->firing = 1;
		/* Cancellers wait for this task's pass to end. */
		rcu_assign_pointer(ctmr->handling, current);
		cpu_timer_dequeue(ctmr);
		list_add_tail(&ctmr->elist, firing);
	}
	return U64_MAX;
}

extern "C" void collect_posix_cputimers(struct posix_cputimers *pct, u64 *samples, struct list_head *firing)
{
	for (int i = 0; i < CPUCLOCK_MAX; i++)
		pct->bases[i].nextevt = collect_timerqueue(&pct->bases[i].tqhead, firing, samples[i]);
}

/* Sends a limit signal when time has reached limit: true when sent. */
static bool check_rlimit(u64 time, u64 limit, int signo, bool rt, bool hard)
{
	if (time < limit)
		return false;
	if (print_fatal_signals)
		pr_info("%s Watchdog Timeout (%s): %s[%d]\n", rt ? "RT" : "CPU", hard ? "hard" : "soft", current->comm,
			task_pid_nr(current));
	send_signal_locked(signo, SINFO_PRIV, current, PIDTYPE_TGID);
	return true;
}

/* A limit in seconds as ns, saturating below "nothing armed". */
static u64 limit_ns(unsigned long sec)
{
	if (sec >= (U64_MAX - 1) / NSEC_PER_SEC)
		return U64_MAX - 1;
	return (u64)sec * NSEC_PER_SEC;
}

/* Caller holds tsk's siglock. */
static void check_thread_timers(struct task_struct *tsk, struct list_head *firing)
{
	struct posix_cputimers *pct = &tsk->posix_cputimers;
	u64 samples[CPUCLOCK_MAX];
	unsigned long soft;

	if (deadline_task(tsk) && tsk->dl.dl_overrun) {
		tsk->dl.dl_overrun = 0;
		send_signal_locked(SIGXCPU, SINFO_PRIV, tsk, PIDTYPE_TGID);
	}
	if (expiry_cache_is_inactive(pct))
		return;

	task_sample_cputime(tsk, samples);
	collect_posix_cputimers(pct, samples, firing);

	/* The real-time timeout: the scheduler counts the ticks the task ran
	 * since it last slept and opens the run-time base when it passes. */
	soft = task_rlimit(tsk, RLIMIT_RTTIME);
	if (soft != RLIM_INFINITY) {
		unsigned long rttime = tsk->rt.timeout * (USEC_PER_SEC / HZ);
		unsigned long hard = task_rlimit_max(tsk, RLIMIT_RTTIME);

		if (hard != RLIM_INFINITY && check_rlimit(rttime, hard, SIGKILL, true, true))
			return;
		/* One more second before the next warning. */
		if (check_rlimit(rttime, soft, SIGXCPU, true, false))
			tsk->signal->rlim[RLIMIT_RTTIME].rlim_cur = soft + USEC_PER_SEC;
	}
	if (expiry_cache_is_inactive(pct))
		tick_nohz_dep_clear_task(tsk, TICK_DEP_BIT_POSIX_TIMER);
}

static void check_cpu_itimer(struct task_struct *tsk, struct cpu_itimer *it, u64 *expires, u64 cur_time,
			     int signo)
{
	if (!it->expires)
		return;
	/* At most once a pass, however late. */
	if (cur_time >= it->expires) {
		it->expires = it->incr ? it->expires + it->incr : 0;
		trace_itimer_expire(signo == SIGPROF ? ITIMER_PROF : ITIMER_VIRTUAL, task_tgid_nr(tsk), cur_time);
		send_signal_locked(signo, SINFO_PRIV, tsk, PIDTYPE_TGID);
	}
	if (it->expires && it->expires < *expires)
		*expires = it->expires;
}

/* Caller holds tsk's siglock. */
static void check_process_timers(struct task_struct *tsk, struct list_head *firing)
{
	struct signal_struct *const sig = tsk->signal;
	struct posix_cputimers *pct = &sig->posix_cputimers;
	u64 samples[CPUCLOCK_MAX];
	unsigned long soft;

	/* One thread at a time expires the process's timers. */
	if (!READ_ONCE(pct->timers_active) || pct->expiry_active)
		return;
	pct->expiry_active = 1;

	proc_sample_cputime_atomic(&sig->cputimer.cputime_atomic, samples);
	collect_posix_cputimers(pct, samples, firing);

	check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &pct->bases[CPUCLOCK_PROF].nextevt, samples[CPUCLOCK_PROF],
			 SIGPROF);
	check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &pct->bases[CPUCLOCK_VIRT].nextevt, samples[CPUCLOCK_VIRT],
			 SIGVTALRM);

	soft = task_rlimit(tsk, RLIMIT_CPU);
	if (soft != RLIM_INFINITY) {
		u64 softns = limit_ns(soft);
		unsigned long hard = task_rlimit_max(tsk, RLIMIT_CPU);

		/* The process is being killed: no more passes matter. */
		if (hard != RLIM_INFINITY && check_rlimit(samples[CPUCLOCK_PROF], limit_ns(hard), SIGKILL, false, true))
			return;
		/* One more second before the next warning. */
		if (check_rlimit(samples[CPUCLOCK_PROF], softns, SIGXCPU, false, false)) {
			sig->rlim[RLIMIT_CPU].rlim_cur = soft + 1;
			softns = limit_ns(soft + 1);
		}
		if (softns < pct->bases[CPUCLOCK_PROF].nextevt)
			pct->bases[CPUCLOCK_PROF].nextevt = softns;
	}

	if (expiry_cache_is_inactive(pct)) {
		WRITE_ONCE(pct->timers_active, 0u);
		tick_nohz_dep_clear_signal(sig, TICK_DEP_BIT_POSIX_TIMER);
	}
	pct->expiry_active = 0;
}

static bool task_cputimers_expired(const u64 *samples, struct posix_cputimers *pct)
{
	for (int i = 0; i < CPUCLOCK_MAX; i++) {
		if (samples[i] >= pct->bases[i].nextevt)
			return true;
	}
	return false;
}

/* Lockless: a missed update only delays expiry to a later tick. */
static bool fastpath_timer_check(struct task_struct *tsk)
{
	struct posix_cputimers *pct = &tsk->posix_cputimers;
	struct signal_struct *sig = tsk->signal;
	u64 samples[CPUCLOCK_MAX];

	if (!expiry_cache_is_inactive(pct)) {
		task_sample_cputime(tsk, samples);
		if (task_cputimers_expired(samples, pct))
			return true;
	}
	pct = &sig->posix_cputimers;
	if (READ_ONCE(pct->timers_active) && !READ_ONCE(pct->expiry_active)) {
		proc_sample_cputime_atomic(&sig->cputimer.cputime_atomic, samples);
		if (task_cputimers_expired(samples, pct))
			return true;
	}
	return deadline_task(tsk) && tsk->dl.dl_overrun;
}

extern "C" {

void run_posix_cpu_timers(void)
{
	struct task_struct *tsk = current;
	struct posix_cputimers_work *cw = &tsk->posix_cputimers_work;

	if (tsk->exit_state || READ_ONCE(cw->scheduled))
		return;
	if (!fastpath_timer_check(tsk))
		return;
	if (WARN_ON_ONCE(cw->scheduled))
		return;
	cw->scheduled = 1;
	task_work_add(tsk, &cw->work, TWA_RESUME);
}

void posix_cpu_timers_work(struct callback_head *work)
{
	struct posix_cputimers_work *cw = container_of(work, struct posix_cputimers_work, work);
	struct task_struct *tsk = container_of(cw, struct task_struct, posix_cputimers_work);
	struct k_itimer *timer, *next;
	unsigned long flags;
	LIST_HEAD(firing);

	mutex_lock(&cw->mutex);
	if (!lock_task_sighand(tsk, &flags)) {
		mutex_unlock(&cw->mutex);
		return;
	}
	check_thread_timers(tsk, &firing);
	check_process_timers(tsk, &firing);
	WRITE_ONCE(cw->scheduled, 0u);
	unlock_task_sighand(tsk, &flags);

	/* Outside siglock: firing takes each timer's lock, which comes
	 * first. A timer with firing set is neither freed nor re-armed by
	 * others until handling is cleared under its lock. */
	list_for_each_entry_safe(timer, next, &firing, it.cpu.elist)
	{
		int cpu_firing;

		spin_lock_irq(&timer->it_lock);
		list_del_init(&timer->it.cpu.elist);
		cpu_firing = timer->it.cpu.firing;
		timer->it.cpu.firing = 0;
		/* Negative: a setter cancelled this firing. */
		if (likely(cpu_firing >= 0))
			cpu_timer_fire(timer);
		rcu_assign_pointer(timer->it.cpu.handling, nullptr);
		spin_unlock_irq(&timer->it_lock);
	}
	mutex_unlock(&cw->mutex);
}

void set_process_cpu_timer(struct task_struct *tsk, unsigned int clkid, u64 *newval, u64 *oldval)
{
	u64 now, *nextevt;

	if (WARN_ON_ONCE(clkid >= CPUCLOCK_SCHED))
		return;
	nextevt = &tsk->signal->posix_cputimers.bases[clkid].nextevt;
	now = cpu_clock_sample_group((clockid_t)clkid, tsk, true);

	if (oldval) {
		/* Interval timers: relative values on both sides. */
		if (*oldval)
			*oldval = *oldval <= now ? CPU_TICK_NSEC : *oldval - now;
		if (*newval)
			*newval += now;
	}
	/* Disarming leaves 0, so the next tick recomputes the cache. */
	if (*newval < *nextevt)
		*nextevt = *newval;
	if (tick_nohz_full_enabled())
		tick_nohz_dep_set_signal(tsk, TICK_DEP_BIT_POSIX_TIMER);
}

int update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new)
{
	u64 nsecs = limit_ns(rlim_new);
	unsigned long irq_fl;

	if (!lock_task_sighand(task, &irq_fl))
		return -ESRCH;
	set_process_cpu_timer(task, CPUCLOCK_PROF, &nsecs, nullptr);
	unlock_task_sighand(task, &irq_fl);
	return 0;
}

} // extern "C"

/* --- Sleeping --- */

/* With it_lock held (interrupts off): drops it to wait for the pass that
 * fires the timer. */
static void cpu_nsleep_wait_running(struct k_itimer *timer)
{
	rcu_read_lock();
	spin_unlock_irq(&timer->it_lock);
	posix_cpu_timer_wait_running(timer);
	rcu_read_unlock();
	spin_lock_irq(&timer->it_lock);
}

static int do_cpu_nanosleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	struct itimerspec64 it = {};
	struct k_itimer timer;
	u64 expires;
	int error;

	/* A sleeper: no signal record, wakes it_process. */
	memset(&timer, 0, sizeof(timer));
	spin_lock_init(&timer.it_lock);
	timer.it_clock = which_clock;
	timer.it_overrun = -1;
	if (posix_cpu_timer_create(&timer))
		return -EINVAL;
	timer.it_process = current;

	it.it_value = *rqtp;
	spin_lock_irq(&timer.it_lock);
	error = posix_cpu_timer_set(&timer, flags, &it, nullptr);
	if (error) {
		posix_cpu_timer_del(&timer);
		spin_unlock_irq(&timer.it_lock);
		return error;
	}

	while (!signal_pending(current)) {
		if (!cpu_timer_getexpires(&timer.it.cpu)) {
			/* Fired and disarmed: deleting cannot need a retry. */
			posix_cpu_timer_del(&timer);
			spin_unlock_irq(&timer.it_lock);
			return 0;
		}
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock_irq(&timer.it_lock);
		schedule();
		spin_lock_irq(&timer.it_lock);
	}

	/* Interrupted: disarm, reading what was left. */
	expires = cpu_timer_getexpires(&timer.it.cpu);
	struct itimerspec64 zero_it = {};
	error = posix_cpu_timer_set(&timer, 0, &zero_it, &it);
	if (!error) {
		posix_cpu_timer_del(&timer);
	} else {
		while (error == 1) {
			cpu_nsleep_wait_running(&timer);
			error = posix_cpu_timer_del(&timer);
		}
	}
	spin_unlock_irq(&timer.it_lock);

	/* It fired after all. */
	if (!it.it_value.tv_sec && !it.it_value.tv_nsec)
		return 0;

	struct restart_block *restart = &current->restart_block;

	restart->nanosleep.expires = expires;
	if (restart->nanosleep.type == TT_NONE)
		return -ERESTART_RESTARTBLOCK;
	error = nanosleep_copyout(restart, &it.it_value);
	return error ? error : -ERESTART_RESTARTBLOCK;
}

extern "C" {

int posix_cpu_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	struct restart_block *restart_block = &current->restart_block;
	int error;

	/* The caller's own thread clock stands still while it sleeps. */
	if (CPUCLOCK_PERTHREAD(which_clock) &&
	    (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == task_pid_vnr(current)))
		return -EINVAL;

	error = do_cpu_nanosleep(which_clock, flags, rqtp);
	if (error == -ERESTART_RESTARTBLOCK) {
		/* An absolute sleep is simply asked again. */
		if (flags & TIMER_ABSTIME)
			return -ERESTARTNOHAND;
		restart_block->nanosleep.clockid = which_clock;
		restart_block->fn = posix_cpu_nsleep_restart;
		restart_block->arch_data = current->thread_info.status;
	}
	return error;
}

long posix_cpu_nsleep_restart(struct restart_block *restart_block)
{
	clockid_t which_clock = restart_block->nanosleep.clockid;
	struct timespec64 t = ns_to_timespec64((s64)restart_block->nanosleep.expires);

	return do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t);
}

int process_cpu_clock_getres(const clockid_t which_clock, struct timespec64 *tp)
{
	return posix_cpu_clock_getres(PROCESS_CLOCK, tp);
}

int process_cpu_clock_get(const clockid_t which_clock, struct timespec64 *tp)
{
	return posix_cpu_clock_get(PROCESS_CLOCK, tp);
}

int process_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = PROCESS_CLOCK;
	return posix_cpu_timer_create(timer);
}

int process_cpu_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp);
}

int thread_cpu_clock_getres(const clockid_t which_clock, struct timespec64 *tp)
{
	return posix_cpu_clock_getres(THREAD_CLOCK, tp);
}

int thread_cpu_clock_get(const clockid_t which_clock, struct timespec64 *tp)
{
	return posix_cpu_clock_get(THREAD_CLOCK, tp);
}

int thread_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = THREAD_CLOCK;
	return posix_cpu_timer_create(timer);
}

/* --- Lifecycle --- */

void posix_cputimers_group_init(struct posix_cputimers *pct, u64 cpu_limit)
{
	posix_cputimers_init(pct);
	if (cpu_limit != RLIM_INFINITY) {
		pct->bases[CPUCLOCK_PROF].nextevt = limit_ns((unsigned long)cpu_limit);
		pct->timers_active = 1;
	}
}

void clear_posix_cputimers_work(struct task_struct *p)
{
	memset(&p->posix_cputimers_work.work, 0, sizeof(p->posix_cputimers_work.work));
	init_task_work(&p->posix_cputimers_work.work, posix_cpu_timers_work);
	mutex_init(&p->posix_cputimers_work.mutex);
	p->posix_cputimers_work.scheduled = 0;
}

void posix_cputimers_init_work(void) { clear_posix_cputimers_work(current); }

} // extern "C"

/* The timers stay allocated: their owners delete them later and find the
 * target gone. */
static void cleanup_timers(struct posix_cputimers *pct)
{
	for (struct posix_cputimer_base &base : pct->bases) {
		struct timerqueue_node *node;

		while ((node = timerqueue_getnext(&base.tqhead))) {
			timerqueue_del(&base.tqhead, node);
			container_of(node, struct cpu_timer, node)->head = nullptr;
		}
	}
}

extern "C" {

void posix_cpu_timers_exit(struct task_struct *tsk) { cleanup_timers(&tsk->posix_cputimers); }

void posix_cpu_timers_exit_group(struct task_struct *tsk) { cleanup_timers(&tsk->signal->posix_cputimers); }

/* --- The tables --- */

const struct k_clock clock_posix_cpu = {
	.clock_getres = posix_cpu_clock_getres,
	.clock_set = posix_cpu_clock_set,
	.clock_get_timespec = posix_cpu_clock_get,
	.clock_get_ktime = nullptr,
	.clock_adj = nullptr,
	.timer_create = posix_cpu_timer_create,
	.nsleep = posix_cpu_nsleep,
	.timer_set = posix_cpu_timer_set,
	.timer_del = posix_cpu_timer_del,
	.timer_get = posix_cpu_timer_get,
	.timer_rearm = posix_cpu_timer_rearm,
	.timer_forward = nullptr,
	.timer_remaining = nullptr,
	.timer_try_to_cancel = nullptr,
	.timer_arm = nullptr,
	.timer_wait_running = posix_cpu_timer_wait_running,
};

#define CPU_CLOCK_SHORTHAND(getres, get, create, sleep)                                            \
	{                                                                                          \
		.clock_getres = getres, .clock_set = nullptr, .clock_get_timespec = get,            \
		.clock_get_ktime = nullptr, .clock_adj = nullptr, .timer_create = create,           \
		.nsleep = sleep, .timer_set = nullptr, .timer_del = nullptr, .timer_get = nullptr,  \
		.timer_rearm = nullptr, .timer_forward = nullptr, .timer_remaining = nullptr,       \
		.timer_try_to_cancel = nullptr, .timer_arm = nullptr, .timer_wait_running = nullptr, \
	}

const struct k_clock clock_process = CPU_CLOCK_SHORTHAND(process_cpu_clock_getres, process_cpu_clock_get,
							 process_cpu_timer_create, process_cpu_nsleep);
const struct k_clock clock_thread =
	CPU_CLOCK_SHORTHAND(thread_cpu_clock_getres, thread_cpu_clock_get, thread_cpu_timer_create, nullptr);

} // extern "C"
