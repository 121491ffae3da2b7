// POSIX clocks and per-process timers.
//
// Every clock id maps to a k_clock table; the system calls only look up
// the table and dispatch. Timers are k_itimer records owned by a process
// (its signal_struct), found by (process, id) in a global hash table.
// Each timer owns one preallocated signal record; a periodic timer whose
// signal is queued stays stopped until the signal is dequeued, which
// re-arms it and reports the periods missed meanwhile as overruns.
//
// Locks: it_lock (interrupts off) comes before the process's siglock;
// hash_lock is taken alone. Lookups run under RCU and are confirmed under
// it_lock by rechecking it_signal, which deletion clears; records are
// freed only after a grace period.
#include <korvu/compat.h>
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/ktime.h>
#include <korvu/pid.h>
#include <korvu/posix-timers.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/time.h>
#include <korvu/timekeeping.h>
#include <korvu/timex.h>
#include <korvu/uaccess.h>
#include <arch/ptrace.h>

/* The resolution of the tick-driven coarse clocks: one 250 Hz tick. */
#define LOW_RES_NSEC 4000000L

static struct kmem_cache *posix_timers_cache;

#define TIMER_HASH_BITS 9
static struct hlist_head posix_timers_hashtable[1 << TIMER_HASH_BITS];
static DEFINE_SPINLOCK(hash_lock);

static unsigned int timer_hash(struct signal_struct *sig, unsigned int nr)
{
	unsigned long a = (unsigned long)sig;
	u32 key = ((u32)a ^ (u32)(a >> 32)) ^ nr;

	return (key * 0x61c88647u) >> (32 - TIMER_HASH_BITS);
}

/* --- The clocks --- */

static int posix_get_hrtimer_res(clockid_t which_clock, struct timespec64 *tp)
{
	tp->tv_sec = 0;
	tp->tv_nsec = hrtimer_resolution;
	return 0;
}

static int posix_get_coarse_res(const clockid_t which_clock, struct timespec64 *tp)
{
	tp->tv_sec = 0;
	tp->tv_nsec = LOW_RES_NSEC;
	return 0;
}

static int posix_get_realtime_timespec(clockid_t which_clock, struct timespec64 *tp)
{
	ktime_get_real_ts64(tp);
	return 0;
}

static ktime_t posix_get_realtime_ktime(clockid_t which_clock) { return ktime_get_real(); }

static int posix_clock_realtime_set(const clockid_t which_clock, const struct timespec64 *tp)
{
	return do_sys_settimeofday64(tp, nullptr);
}

static int posix_clock_realtime_adj(const clockid_t which_clock, struct __kernel_timex *t)
{
	return do_adjtimex(t);
}

/* Until time namespaces: the monotonic clocks read as the host's. */
static int posix_get_monotonic_timespec(clockid_t which_clock, struct timespec64 *ts)
{
	ktime_get_ts64(ts);
	return 0;
}

static ktime_t posix_get_monotonic_ktime(clockid_t which_clock) { return ktime_get(); }

static int posix_get_monotonic_raw(clockid_t which_clock, struct timespec64 *ts)
{
	ktime_get_raw_ts64(ts);
	return 0;
}

static int posix_get_realtime_coarse(clockid_t which_clock, struct timespec64 *tp)
{
	ktime_get_coarse_real_ts64(tp);
	return 0;
}

static int posix_get_monotonic_coarse(clockid_t which_clock, struct timespec64 *ts)
{
	ktime_get_coarse_ts64(ts);
	return 0;
}

static int posix_get_boottime_timespec(const clockid_t which_clock, struct timespec64 *ts)
{
	*ts = ktime_to_timespec64(ktime_get_boottime());
	return 0;
}

static ktime_t posix_get_boottime_ktime(const clockid_t which_clock) { return ktime_get_boottime(); }

static int posix_get_tai_timespec(clockid_t which_clock, struct timespec64 *ts)
{
	*ts = ktime_to_timespec64(ktime_get_clocktai());
	return 0;
}

static ktime_t posix_get_tai_ktime(clockid_t which_clock) { return ktime_get_clocktai(); }

static int common_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	ktime_t texp = timespec64_to_ktime(*rqtp);

	return (int)hrtimer_nanosleep(texp, flags & TIMER_ABSTIME ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
				      which_clock);
}

/* Absolute times would be converted from the caller's time namespace;
 * every task is in the initial one, where they are the host's. */
static int common_nsleep_timens(const clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	return common_nsleep(which_clock, flags, rqtp);
}

/* --- hrtimer-based timers --- */

static enum hrtimer_restart posix_timer_fn(struct hrtimer *timer);

static int common_timer_create(struct k_itimer *new_timer)
{
	hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, HRTIMER_MODE_ABS);
	return 0;
}

static void common_hrtimer_rearm(struct k_itimer *timr)
{
	struct hrtimer *timer = &timr->it.real.timer;

	timr->it_overrun += (s64)hrtimer_forward(timer, timer->base->get_time(), timr->it_interval);
	hrtimer_start_expires(timer, HRTIMER_MODE_ABS);
}

static s64 common_hrtimer_forward(struct k_itimer *timr, ktime_t now)
{
	return (s64)hrtimer_forward(&timr->it.real.timer, now, timr->it_interval);
}

static ktime_t common_hrtimer_remaining(struct k_itimer *timr, ktime_t now)
{
	return ktime_sub(hrtimer_get_expires(&timr->it.real.timer), now);
}

static int common_hrtimer_try_to_cancel(struct k_itimer *timr)
{
	return hrtimer_try_to_cancel(&timr->it.real.timer);
}

static void common_hrtimer_arm(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none)
{
	struct hrtimer *timer = &timr->it.real.timer;
	enum hrtimer_mode mode = absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;

	/* A relative real-time timer runs on the monotonic base, so that
	 * setting the clock does not move it; it_clock stays, so a later
	 * absolute arming switches back. */
	if (timr->it_clock == CLOCK_REALTIME)
		timr->kclock = absolute ? &clock_realtime : &clock_monotonic;

	hrtimer_init(timer, timr->it_clock, mode);
	timer->function = posix_timer_fn;
	if (!absolute)
		expires = ktime_add_safe(expires, timer->base->get_time());
	hrtimer_set_expires(timer, expires);
	if (!sigev_none)
		hrtimer_start_expires(timer, HRTIMER_MODE_ABS);
}

static void common_timer_wait_running(struct k_itimer *timer) { cpu_relax(); }

/* --- Common timer operations --- */

extern "C" void common_timer_get(struct k_itimer *timr, struct itimerspec64 *cur_setting)
{
	const struct k_clock *kc = timr->kclock;
	ktime_t now, remaining, iv;
	bool sig_none;

	sig_none = timr->it_sigev_notify == SIGEV_NONE;
	iv = timr->it_interval;

	if (iv) {
		cur_setting->it_interval = ktime_to_timespec64(iv);
	} else if (!timr->it_active) {
		/* Expired one-shot, or disarmed: zeros, unless only polled. */
		if (!sig_none)
			return;
	}

	now = kc->clock_get_ktime(timr->it_clock);

	/* A periodic timer waiting for its signal to be taken, or one that
	 * is only polled, is moved past now; the periods skipped count. */
	if (iv && ((timr->it_requeue_pending & 1) || sig_none))
		timr->it_overrun += kc->timer_forward(timr, now);

	remaining = kc->timer_remaining(timr, now);
	if (remaining <= 0) {
		/* The signal is on its way: report a moment, not zero. */
		if (!sig_none)
			cur_setting->it_value.tv_nsec = 1;
	} else {
		cur_setting->it_value = ktime_to_timespec64(remaining);
	}
}

extern "C" void posix_timer_set_common(struct k_itimer *timer, struct itimerspec64 *new_setting)
{
	if (new_setting->it_value.tv_sec || new_setting->it_value.tv_nsec)
		timer->it_interval = timespec64_to_ktime(new_setting->it_interval);
	else
		timer->it_interval = 0;

	/* A signal queued for the old arming must not re-arm this one. */
	timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~1;
	timer->it_overrun_last = 0;
	timer->it_overrun = -1LL;
}

extern "C" int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
			    struct itimerspec64 *old_setting)
{
	const struct k_clock *kc = timr->kclock;
	bool sigev_none;
	ktime_t expires;

	if (old_setting)
		common_timer_get(timr, old_setting);

	/* Keeps a concurrently running expiry from re-arming the timer. */
	timr->it_interval = 0;
	if (kc->timer_try_to_cancel(timr) < 0)
		return 1;

	timr->it_active = 0;
	posix_timer_set_common(timr, new_setting);

	if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
		return 0;

	expires = timespec64_to_ktime(new_setting->it_value);
	sigev_none = timr->it_sigev_notify == SIGEV_NONE;

	kc->timer_arm(timr, expires, flags & TIMER_ABSTIME, sigev_none);
	timr->it_active = !sigev_none;
	return 0;
}

extern "C" int common_timer_del(struct k_itimer *timer)
{
	const struct k_clock *kc = timer->kclock;

	timer->it_interval = 0;
	if (kc->timer_try_to_cancel(timer) < 0)
		return 1;
	timer->it_active = 0;
	return 0;
}

/* --- Expiry and re-arming --- */

extern "C" int posix_timer_queue_signal(struct k_itimer *timr)
{
	int ret, si_private = 0;
	enum pid_type type;

	timr->it_active = 0;
	if (timr->it_interval)
		si_private = ++timr->it_requeue_pending;
	timr->sigq->info.si_sys_private = si_private;

	type = !(timr->it_sigev_notify & SIGEV_THREAD_ID) ? PIDTYPE_TGID : PIDTYPE_PID;
	ret = send_sigqueue(timr->sigq, timr->it_pid, type);
	/* Positive: the signal is ignored and was not queued. */
	return ret > 0;
}

static enum hrtimer_restart posix_timer_fn(struct hrtimer *timer)
{
	struct k_itimer *timr = container_of(timer, struct k_itimer, it.real.timer);
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	unsigned long flags;

	spin_lock_irqsave(&timr->it_lock, flags);
	if (posix_timer_queue_signal(timr) && timr->it_interval) {
		/* Ignored: no dequeue will re-arm it, so re-arm here, but at
		 * most once a tick however short the period. */
		ktime_t now = timer->base->get_time();

		if (timr->it_interval < LOW_RES_NSEC)
			now = ktime_add(now, LOW_RES_NSEC);
		timr->it_overrun += (s64)hrtimer_forward(timer, now, timr->it_interval);
		ret = HRTIMER_RESTART;
		++timr->it_requeue_pending;
		timr->it_active = 1;
	}
	spin_unlock_irqrestore(&timr->it_lock, flags);
	return ret;
}

/* --- Finding timers --- */

static struct k_itimer *__posix_timers_find(struct hlist_head *head, struct signal_struct *sig, int id)
{
	struct k_itimer *timer;

	hlist_for_each_entry_rcu(timer, head, t_hash)
	{
		if (timer->it_signal == sig && timer->it_id == id)
			return timer;
	}
	return nullptr;
}

/* Locks the caller's process's timer id: NULL when it has none such. */
static struct k_itimer *lock_timer(int timer_id, unsigned long *flags)
{
	struct signal_struct *sig = current->signal;
	struct k_itimer *timr;

	if ((unsigned int)timer_id > INT_MAX)
		return nullptr;

	rcu_read_lock();
	timr = __posix_timers_find(&posix_timers_hashtable[timer_hash(sig, timer_id)], sig, timer_id);
	if (timr) {
		spin_lock_irqsave(&timr->it_lock, *flags);
		/* A concurrent delete clears it_signal under it_lock. */
		if (timr->it_signal == sig) {
			rcu_read_unlock();
			return timr;
		}
		spin_unlock_irqrestore(&timr->it_lock, *flags);
	}
	rcu_read_unlock();
	return nullptr;
}

static void unlock_timer(struct k_itimer *timr, unsigned long flags)
{
	spin_unlock_irqrestore(&timr->it_lock, flags);
}

extern "C" void posixtimer_rearm(struct kernel_siginfo *info)
{
	struct k_itimer *timr;
	unsigned long flags;

	timr = lock_timer(info->si_tid, &flags);
	if (!timr)
		return;

	/* Only the signal of the latest arming may re-arm. */
	if (timr->it_interval && timr->it_requeue_pending == info->si_sys_private) {
		timr->kclock->timer_rearm(timr);
		timr->it_active = 1;
		timr->it_overrun_last = timr->it_overrun;
		timr->it_overrun = -1LL;
		++timr->it_requeue_pending;
		info->si_overrun = (int)min_t(s64, (s64)info->si_overrun + timr->it_overrun_last, INT_MAX);
	}
	unlock_timer(timr, flags);
}

/* --- Creating and freeing --- */

static int posix_timer_add(struct k_itimer *timer)
{
	struct signal_struct *sig = current->signal;

	for (unsigned int cnt = 0; cnt <= INT_MAX; cnt++) {
		spin_lock(&hash_lock);
		unsigned int id = sig->next_posix_timer_id;
		struct hlist_head *head = &posix_timers_hashtable[timer_hash(sig, id)];

		/* Ids count up per process, wrap after INT_MAX, and skip the
		 * ones still in use. */
		sig->next_posix_timer_id = (id + 1) & INT_MAX;
		if (!__posix_timers_find(head, sig, (int)id)) {
			hlist_add_head_rcu(&timer->t_hash, head);
			spin_unlock(&hash_lock);
			return (int)id;
		}
		spin_unlock(&hash_lock);
		cond_resched();
	}
	return -EAGAIN;
}

static void k_itimer_rcu_free(struct rcu_head *head)
{
	struct k_itimer *tmr = container_of(head, struct k_itimer, rcu);

	kmem_cache_free(posix_timers_cache, tmr);
}

static void posix_timer_unhash_and_free(struct k_itimer *tmr)
{
	spin_lock(&hash_lock);
	hlist_del_rcu(&tmr->t_hash);
	spin_unlock(&hash_lock);
	put_pid(tmr->it_pid);
	sigqueue_free(tmr->sigq);
	call_rcu(&tmr->rcu, k_itimer_rcu_free);
}

static struct pid *good_sigevent(struct sigevent *event)
{
	struct pid *pid = task_tgid(current);
	struct task_struct *rtn;

	switch (event->sigev_notify) {
	case SIGEV_SIGNAL | SIGEV_THREAD_ID:
		pid = find_vpid(event->sigev_notify_thread_id);
		rtn = pid ? pid_task(pid, PIDTYPE_PID) : nullptr;
		if (!rtn || !same_thread_group(rtn, current))
			return nullptr;
		[[fallthrough]];
	case SIGEV_SIGNAL:
	case SIGEV_THREAD:
		if (event->sigev_signo <= 0 || event->sigev_signo > _NSIG)
			return nullptr;
		[[fallthrough]];
	case SIGEV_NONE:
		return pid;
	default:
		return nullptr;
	}
}

extern "C" int do_timer_create(clockid_t which_clock, struct sigevent *event, int __user *created_timer_id)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct k_itimer *new_timer;
	unsigned long flags;
	int error, new_timer_id;

	if (!kc)
		return -EINVAL;
	if (!kc->timer_create)
		return -EOPNOTSUPP;

	new_timer = (struct k_itimer *)kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL);
	if (!new_timer)
		return -EAGAIN;
	spin_lock_init(&new_timer->it_lock);
	new_timer->sigq = sigqueue_alloc();
	if (!new_timer->sigq) {
		kmem_cache_free(posix_timers_cache, new_timer);
		return -EAGAIN;
	}
	clear_siginfo(&new_timer->sigq->info);

	new_timer_id = posix_timer_add(new_timer);
	if (new_timer_id < 0) {
		sigqueue_free(new_timer->sigq);
		kmem_cache_free(posix_timers_cache, new_timer);
		return new_timer_id;
	}

	new_timer->it_id = new_timer_id;
	new_timer->it_clock = which_clock;
	new_timer->kclock = kc;
	new_timer->it_overrun = -1LL;

	if (event) {
		rcu_read_lock();
		new_timer->it_pid = get_pid(good_sigevent(event));
		rcu_read_unlock();
		if (!new_timer->it_pid) {
			error = -EINVAL;
			goto out;
		}
		new_timer->it_sigev_notify = event->sigev_notify;
		new_timer->sigq->info.si_signo = event->sigev_signo;
		new_timer->sigq->info.si_value = event->sigev_value;
	} else {
		new_timer->it_sigev_notify = SIGEV_SIGNAL;
		new_timer->sigq->info.si_signo = SIGALRM;
		memset(&new_timer->sigq->info.si_value, 0, sizeof(sigval_t));
		new_timer->sigq->info.si_value.sival_int = new_timer->it_id;
		new_timer->it_pid = get_pid(task_tgid(current));
	}

	new_timer->sigq->info.si_tid = new_timer->it_id;
	new_timer->sigq->info.si_code = SI_TIMER;

	if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
		error = -EFAULT;
		goto out;
	}
	error = kc->timer_create(new_timer);
	if (error)
		goto out;

	/* Published: only now can lookups find it. */
	spin_lock_irqsave(&new_timer->it_lock, flags);
	spin_lock(&current->sighand->siglock);
	WRITE_ONCE(new_timer->it_signal, current->signal);
	list_add(&new_timer->list, &current->signal->posix_timers);
	spin_unlock(&current->sighand->siglock);
	spin_unlock_irqrestore(&new_timer->it_lock, flags);
	return 0;

out:
	posix_timer_unhash_and_free(new_timer);
	return error;
}

/* --- Setting, reading, deleting --- */

/* Drops the lock and waits for a running expiry; the caller looks the
 * timer up again, since it may have been deleted meanwhile. */
static void timer_wait_running(struct k_itimer *timer, unsigned long *flags)
{
	const struct k_clock *kc = READ_ONCE(timer->kclock);

	rcu_read_lock();
	unlock_timer(timer, *flags);
	if (!WARN_ON_ONCE(!kc || !kc->timer_wait_running))
		kc->timer_wait_running(timer);
	rcu_read_unlock();
}

extern "C" int do_timer_settime(int timer_id, int tmr_flags, struct itimerspec64 *new_spec64,
				struct itimerspec64 *old_spec64)
{
	const struct k_clock *kc;
	struct k_itimer *timr;
	unsigned long flags;
	int error;

	if (!timespec64_valid(&new_spec64->it_interval) || !timespec64_valid(&new_spec64->it_value))
		return -EINVAL;
	if (old_spec64)
		memset(old_spec64, 0, sizeof(*old_spec64));

	timr = lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	if (old_spec64)
		old_spec64->it_interval = ktime_to_timespec64(timr->it_interval);

	for (;;) {
		kc = timr->kclock;
		if (WARN_ON_ONCE(!kc || !kc->timer_set))
			error = -EINVAL;
		else
			error = kc->timer_set(timr, tmr_flags, new_spec64, old_spec64);
		if (error != 1)
			break;
		/* The old setting is already filled. */
		old_spec64 = nullptr;
		timer_wait_running(timr, &flags);
		timr = lock_timer(timer_id, &flags);
		if (!timr)
			return -EINVAL;
	}
	unlock_timer(timr, flags);
	return error;
}

extern "C" int do_timer_gettime(int timer_id, struct itimerspec64 *setting)
{
	const struct k_clock *kc;
	struct k_itimer *timr;
	unsigned long flags;
	int ret = 0;

	timr = lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	memset(setting, 0, sizeof(*setting));
	kc = timr->kclock;
	if (WARN_ON_ONCE(!kc || !kc->timer_get))
		ret = -EINVAL;
	else
		kc->timer_get(timr, setting);
	unlock_timer(timr, flags);
	return ret;
}

static int timer_delete_hook(struct k_itimer *timer)
{
	const struct k_clock *kc = timer->kclock;

	/* Without a delete operation there is nothing armed to stop. */
	if (WARN_ON_ONCE(!kc || !kc->timer_del))
		return 0;
	return kc->timer_del(timer);
}

extern "C" long ksys_timer_delete(int timer_id)
{
	struct k_itimer *timer;
	unsigned long flags;

	timer = lock_timer(timer_id, &flags);
	if (!timer)
		return -EINVAL;
	while (timer_delete_hook(timer) == 1) {
		timer_wait_running(timer, &flags);
		timer = lock_timer(timer_id, &flags);
		if (!timer)
			return -EINVAL;
	}

	spin_lock(&current->sighand->siglock);
	list_del(&timer->list);
	spin_unlock(&current->sighand->siglock);
	/* Lookups that raced with the deletion now fail the it_signal check. */
	WRITE_ONCE(timer->it_signal, nullptr);
	unlock_timer(timer, flags);
	posix_timer_unhash_and_free(timer);
	return 0;
}

extern "C" long ksys_timer_getoverrun(int timer_id)
{
	struct k_itimer *timr;
	unsigned long flags;
	long overrun;

	timr = lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	overrun = (long)min_t(s64, timr->it_overrun_last, INT_MAX);
	unlock_timer(timr, flags);
	return overrun;
}

/* Deletes one timer of an exiting process, which no other task can
 * delete any more. */
static void itimer_delete(struct k_itimer *timer)
{
	unsigned long flags;

	spin_lock_irqsave(&timer->it_lock, flags);
	while (timer_delete_hook(timer) == 1) {
		/* The wait is made under RCU, as for a live process. */
		rcu_read_lock();
		spin_unlock_irqrestore(&timer->it_lock, flags);
		timer->kclock->timer_wait_running(timer);
		rcu_read_unlock();
		spin_lock_irqsave(&timer->it_lock, flags);
	}
	list_del(&timer->list);
	WRITE_ONCE(timer->it_signal, nullptr);
	spin_unlock_irqrestore(&timer->it_lock, flags);
	posix_timer_unhash_and_free(timer);
}

extern "C" void exit_itimers(struct task_struct *tsk)
{
	struct list_head timers;

	if (list_empty(&tsk->signal->posix_timers))
		return;

	spin_lock_irq(&tsk->sighand->siglock);
	list_replace_init(&tsk->signal->posix_timers, &timers);
	spin_unlock_irq(&tsk->sighand->siglock);

	while (!list_empty(&timers))
		itimer_delete(list_first_entry(&timers, struct k_itimer, list));
}

/* --- The tables --- */

#define HRTIMER_TIMER_OPS                                                                          \
	.timer_create = common_timer_create, .nsleep = nullptr, .timer_set = common_timer_set,      \
	.timer_del = common_timer_del, .timer_get = common_timer_get, .timer_rearm = common_hrtimer_rearm, \
	.timer_forward = common_hrtimer_forward, .timer_remaining = common_hrtimer_remaining,      \
	.timer_try_to_cancel = common_hrtimer_try_to_cancel, .timer_arm = common_hrtimer_arm,      \
	.timer_wait_running = common_timer_wait_running

/* A clock that is only read. */
#define READ_ONLY_CLOCK(getres, get)                                                               \
	{                                                                                          \
		.clock_getres = getres, .clock_set = nullptr, .clock_get_timespec = get,            \
		.clock_get_ktime = nullptr, .clock_adj = nullptr, .timer_create = nullptr,          \
		.nsleep = nullptr, .timer_set = nullptr, .timer_del = nullptr, .timer_get = nullptr, \
		.timer_rearm = nullptr, .timer_forward = nullptr, .timer_remaining = nullptr,       \
		.timer_try_to_cancel = nullptr, .timer_arm = nullptr, .timer_wait_running = nullptr, \
	}

static constexpr struct k_clock with_nsleep(struct k_clock kc, int (*nsleep)(const clockid_t, int,
									       const struct timespec64 *))
{
	kc.nsleep = nsleep;
	return kc;
}

extern "C" {

const struct k_clock clock_realtime = with_nsleep(
	{.clock_getres = posix_get_hrtimer_res, .clock_set = posix_clock_realtime_set,
	 .clock_get_timespec = posix_get_realtime_timespec, .clock_get_ktime = posix_get_realtime_ktime,
	 .clock_adj = posix_clock_realtime_adj, HRTIMER_TIMER_OPS},
	common_nsleep);

const struct k_clock clock_monotonic = with_nsleep(
	{.clock_getres = posix_get_hrtimer_res, .clock_set = nullptr,
	 .clock_get_timespec = posix_get_monotonic_timespec, .clock_get_ktime = posix_get_monotonic_ktime,
	 .clock_adj = nullptr, HRTIMER_TIMER_OPS},
	common_nsleep_timens);

const struct k_clock clock_monotonic_raw = READ_ONLY_CLOCK(posix_get_hrtimer_res, posix_get_monotonic_raw);
const struct k_clock clock_realtime_coarse = READ_ONLY_CLOCK(posix_get_coarse_res, posix_get_realtime_coarse);
const struct k_clock clock_monotonic_coarse = READ_ONLY_CLOCK(posix_get_coarse_res, posix_get_monotonic_coarse);

const struct k_clock clock_tai = with_nsleep(
	{.clock_getres = posix_get_hrtimer_res, .clock_set = nullptr, .clock_get_timespec = posix_get_tai_timespec,
	 .clock_get_ktime = posix_get_tai_ktime, .clock_adj = nullptr, HRTIMER_TIMER_OPS},
	common_nsleep);

const struct k_clock clock_boottime = with_nsleep(
	{.clock_getres = posix_get_hrtimer_res, .clock_set = nullptr,
	 .clock_get_timespec = posix_get_boottime_timespec, .clock_get_ktime = posix_get_boottime_ktime,
	 .clock_adj = nullptr, HRTIMER_TIMER_OPS},
	common_nsleep_timens);

} // extern "C"

static const struct k_clock *const posix_clocks[] = {
	[CLOCK_REALTIME] = &clock_realtime,
	[CLOCK_MONOTONIC] = &clock_monotonic,
	[CLOCK_PROCESS_CPUTIME_ID] = &clock_process,
	[CLOCK_THREAD_CPUTIME_ID] = &clock_thread,
	[CLOCK_MONOTONIC_RAW] = &clock_monotonic_raw,
	[CLOCK_REALTIME_COARSE] = &clock_realtime_coarse,
	[CLOCK_MONOTONIC_COARSE] = &clock_monotonic_coarse,
	[CLOCK_BOOTTIME] = &clock_boottime,
	[CLOCK_REALTIME_ALARM] = &alarm_clock,
	[CLOCK_BOOTTIME_ALARM] = &alarm_clock,
	[10] = nullptr,
	[CLOCK_TAI] = &clock_tai,
};

extern "C" const struct k_clock *clockid_to_kclock(const clockid_t id)
{
	clockid_t idx = id;

	if (id < 0) {
		/* Negative ids encode a CPU-time clock or a descriptor. */
		return (id & 7) == 3 ? &clock_posix_dynamic : &clock_posix_cpu;
	}
	if (id >= (clockid_t)ARRAY_SIZE(posix_clocks))
		return nullptr;
	/* Clamp the index against speculation past the check. */
	idx &= -(clockid_t)(idx < (clockid_t)ARRAY_SIZE(posix_clocks));
	barrier();
	return posix_clocks[idx];
}

extern "C" int __init init_posix_timers(void)
{
	posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(struct k_itimer), 0,
					       SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	return 0;
}
device_initcall(init_posix_timers);

/* --- System calls --- */

/* The clock calls' bodies, for either layout of the user's time record:
 * Put and Get copy a timespec64 to or from it (0 or nonzero). */
template <typename Put> static long clock_gettime_as(clockid_t which_clock, void __user *tp, Put put)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec64 kernel_tp;
	int error;

	if (!kc)
		return -EINVAL;
	error = kc->clock_get_timespec(which_clock, &kernel_tp);
	if (!error && put(&kernel_tp, tp))
		error = -EFAULT;
	return error;
}

template <typename Get> static long clock_settime_as(clockid_t which_clock, const void __user *tp, Get get)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec64 new_tp;

	if (!kc || !kc->clock_set)
		return -EINVAL;
	if (get(&new_tp, tp))
		return -EFAULT;
	return kc->clock_set(which_clock, &new_tp);
}

template <typename Put> static long clock_getres_as(clockid_t which_clock, void __user *tp, Put put)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec64 rtn_tp;
	int error;

	if (!kc)
		return -EINVAL;
	error = kc->clock_getres(which_clock, &rtn_tp);
	if (!error && tp && put(&rtn_tp, tp))
		error = -EFAULT;
	return error;
}

template <typename Get>
static long clock_nanosleep_as(clockid_t which_clock, int flags, const void __user *rqtp, void __user *rmtp,
			       enum timespec_type type, Get get)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	struct timespec64 t;

	if (!kc)
		return -EINVAL;
	if (!kc->nsleep)
		return -EOPNOTSUPP;
	if (get(&t, rqtp))
		return -EFAULT;
	if (!timespec64_valid(&t))
		return -EINVAL;
	/* An absolute sleep has no remaining time to report. */
	if (flags & TIMER_ABSTIME)
		rmtp = nullptr;
	nanosleep_prepare(rmtp, type);
	return kc->nsleep(which_clock, flags, &t);
}

static int put_ts64(const struct timespec64 *ts, void __user *u)
{
	return put_timespec64(ts, (struct __kernel_timespec __user *)u);
}

static int get_ts64(struct timespec64 *ts, const void __user *u)
{
	return get_timespec64(ts, (const struct __kernel_timespec __user *)u);
}

extern "C" {

long ksys_clock_gettime(clockid_t which_clock, struct __kernel_timespec __user *tp)
{
	return clock_gettime_as(which_clock, tp, put_ts64);
}

static long ksys_clock_settime(clockid_t which_clock, const struct __kernel_timespec __user *tp)
{
	return clock_settime_as(which_clock, tp, get_ts64);
}

long ksys_clock_getres(clockid_t which_clock, struct __kernel_timespec __user *tp)
{
	return clock_getres_as(which_clock, tp, put_ts64);
}

int do_clock_adjtime(const clockid_t which_clock, struct __kernel_timex *ktx)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);

	if (!kc)
		return -EINVAL;
	if (!kc->clock_adj)
		return -EOPNOTSUPP;
	return kc->clock_adj(which_clock, ktx);
}

static long ksys_clock_adjtime(clockid_t which_clock, struct __kernel_timex __user *utx)
{
	struct __kernel_timex ktx;
	int err;

	if (copy_from_user(&ktx, utx, sizeof(ktx)))
		return -EFAULT;
	err = do_clock_adjtime(which_clock, &ktx);
	if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx)))
		return -EFAULT;
	return err;
}

void nanosleep_prepare(void __user *rmtp, enum timespec_type type)
{
	struct restart_block *restart = &current->restart_block;

	restart->fn = do_no_restart_syscall;
	restart->nanosleep.type = rmtp ? type : TT_NONE;
	restart->nanosleep.rmtp = rmtp;
}

long ksys_clock_nanosleep(clockid_t which_clock, int flags, const struct __kernel_timespec __user *rqtp,
			  struct __kernel_timespec __user *rmtp)
{
	return clock_nanosleep_as(which_clock, flags, rqtp, rmtp, TT_NATIVE, get_ts64);
}

long ksys_timer_create(clockid_t which_clock, struct sigevent __user *timer_event_spec,
		       int __user *created_timer_id)
{
	if (timer_event_spec) {
		struct sigevent event;

		if (copy_from_user(&event, timer_event_spec, sizeof(event)))
			return -EFAULT;
		return do_timer_create(which_clock, &event, created_timer_id);
	}
	return do_timer_create(which_clock, nullptr, created_timer_id);
}

long ksys_timer_settime(int timer_id, int flags, const struct __kernel_itimerspec __user *new_setting,
			struct __kernel_itimerspec __user *old_setting)
{
	struct itimerspec64 new_spec, old_spec, *rtn = old_setting ? &old_spec : nullptr;
	int error;

	if (!new_setting)
		return -EINVAL;
	if (get_itimerspec64(&new_spec, new_setting))
		return -EFAULT;
	error = do_timer_settime(timer_id, flags, &new_spec, rtn);
	if (!error && old_setting && put_itimerspec64(&old_spec, old_setting))
		error = -EFAULT;
	return error;
}

long ksys_timer_gettime(int timer_id, struct __kernel_itimerspec __user *setting)
{
	struct itimerspec64 cur_setting;
	int ret = do_timer_gettime(timer_id, &cur_setting);

	if (!ret && put_itimerspec64(&cur_setting, setting))
		ret = -EFAULT;
	return ret;
}

long __x64_sys_clock_gettime(const struct pt_regs *regs)
{
	return ksys_clock_gettime((clockid_t)regs->di, (struct __kernel_timespec __user *)regs->si);
}

long __x64_sys_clock_settime(const struct pt_regs *regs)
{
	return ksys_clock_settime((clockid_t)regs->di, (const struct __kernel_timespec __user *)regs->si);
}

long __x64_sys_clock_getres(const struct pt_regs *regs)
{
	return ksys_clock_getres((clockid_t)regs->di, (struct __kernel_timespec __user *)regs->si);
}

long __x64_sys_clock_adjtime(const struct pt_regs *regs)
{
	return ksys_clock_adjtime((clockid_t)regs->di, (struct __kernel_timex __user *)regs->si);
}

long __x64_sys_clock_nanosleep(const struct pt_regs *regs)
{
	return ksys_clock_nanosleep((clockid_t)regs->di, (int)regs->si,
				    (const struct __kernel_timespec __user *)regs->dx,
				    (struct __kernel_timespec __user *)regs->r10);
}

long __x64_sys_timer_create(const struct pt_regs *regs)
{
	return ksys_timer_create((clockid_t)regs->di, (struct sigevent __user *)regs->si, (int __user *)regs->dx);
}

long __x64_sys_timer_settime(const struct pt_regs *regs)
{
	return ksys_timer_settime((int)regs->di, (int)regs->si,
				  (const struct __kernel_itimerspec __user *)regs->dx,
				  (struct __kernel_itimerspec __user *)regs->r10);
}

long __x64_sys_timer_gettime(const struct pt_regs *regs)
{
	return ksys_timer_gettime((int)regs->di, (struct __kernel_itimerspec __user *)regs->si);
}

long __x64_sys_timer_getoverrun(const struct pt_regs *regs) { return ksys_timer_getoverrun((int)regs->di); }

long __x64_sys_timer_delete(const struct pt_regs *regs) { return ksys_timer_delete((int)regs->di); }

} // extern "C"

/* --- 32-bit callers with 32-bit seconds (old_timespec32 records) --- */

static long clock_gettime32(clockid_t which_clock, void __user *tp)
{
	return clock_gettime_as(which_clock, tp, put_old_timespec32);
}

static long clock_settime32(clockid_t which_clock, const void __user *tp)
{
	return clock_settime_as(which_clock, tp, get_old_timespec32);
}

static long clock_getres_time32(clockid_t which_clock, void __user *tp)
{
	return clock_getres_as(which_clock, tp, put_old_timespec32);
}

static long clock_nanosleep_time32(clockid_t which_clock, int flags, const void __user *rqtp, void __user *rmtp)
{
	return clock_nanosleep_as(which_clock, flags, rqtp, rmtp, TT_COMPAT, get_old_timespec32);
}

static long timer_gettime32(int timer_id, struct old_itimerspec32 __user *setting)
{
	struct itimerspec64 cur_setting;
	int ret = do_timer_gettime(timer_id, &cur_setting);

	if (!ret && put_old_itimerspec32(&cur_setting, setting))
		ret = -EFAULT;
	return ret;
}

static long timer_settime32(int timer_id, int flags, const struct old_itimerspec32 __user *new_setting,
			    struct old_itimerspec32 __user *old_setting)
{
	struct itimerspec64 new_spec, old_spec, *rtn = old_setting ? &old_spec : nullptr;
	int error;

	if (!new_setting)
		return -EINVAL;
	if (get_old_itimerspec32(&new_spec, new_setting))
		return -EFAULT;
	error = do_timer_settime(timer_id, flags, &new_spec, rtn);
	if (!error && old_setting && put_old_itimerspec32(&old_spec, old_setting))
		error = -EFAULT;
	return error;
}

SYSCALL_WRAP_IA32(2, clock_gettime32, clock_gettime32, clockid_t, void __user *)
SYSCALL_WRAP_IA32(2, clock_settime32, clock_settime32, clockid_t, const void __user *)
SYSCALL_WRAP_IA32(2, clock_getres_time32, clock_getres_time32, clockid_t, void __user *)
SYSCALL_WRAP_IA32(4, clock_nanosleep_time32, clock_nanosleep_time32, clockid_t, int, const void __user *,
		  void __user *)
SYSCALL_WRAP_IA32(2, timer_gettime32, timer_gettime32, int, struct old_itimerspec32 __user *)
SYSCALL_WRAP_IA32(4, timer_settime32, timer_settime32, int, int, const struct old_itimerspec32 __user *,
		  struct old_itimerspec32 __user *)

/* 32-bit callers pass the same integers and pointers. */
SYSCALL_IA32_AS_X64(clock_gettime)
SYSCALL_IA32_AS_X64(clock_getres)
SYSCALL_IA32_AS_X64(clock_nanosleep)
SYSCALL_IA32_AS_X64(clock_settime)
SYSCALL_IA32_AS_X64(timer_gettime)
SYSCALL_IA32_AS_X64(timer_settime)
SYSCALL_IA32_AS_X64(timer_delete)
SYSCALL_IA32_AS_X64(timer_getoverrun)

/* The 64-bit-time timex record has one layout in both modes. */
SYSCALL_IA32_AS_X64(clock_adjtime)

extern "C" long __ia32_sys_clock_adjtime32(const struct pt_regs *regs);
extern "C" long __ia32_sys_clock_adjtime32(const struct pt_regs *regs)
{
	auto *utp = (struct old_timex32 __user *)(unsigned long)(u32)regs->cx;
	struct __kernel_timex ktx;
	int err = get_old_timex32(&ktx, utp);

	if (err)
		return err;
	err = do_clock_adjtime((clockid_t)(s32)regs->bx, &ktx);
	if (err >= 0 && put_old_timex32(utp, &ktx))
		return -EFAULT;
	return err;
}

/* A 32-bit program's event record: a 32-bit value, the thread id at 12. */
extern "C" long __ia32_compat_sys_timer_create(const struct pt_regs *regs)
{
	auto *uevent = (const struct compat_sigevent __user *)compat_ptr((u32)regs->cx);
	auto *created = (int __user *)compat_ptr((u32)regs->dx);
	clockid_t clock = (clockid_t)(s32)regs->bx;
	struct sigevent event;

	if (!uevent)
		return do_timer_create(clock, nullptr, created);
	if (get_compat_sigevent(&event, uevent))
		return -EFAULT;
	return do_timer_create(clock, &event, created);
}
