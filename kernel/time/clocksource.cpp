// The clock-source registry and its watchdog.
//
// Every counter the system can read time from registers here. The registry
// keeps them in a list ordered by rating (highest first, earlier
// registrations first among equals), hands the best one (or the one named by
// "clocksource=") to the timekeeper, and watches the sources that ask for
// verification against a trusted one: a source whose interval disagrees with
// the watchdog's by more than both read uncertainties is marked unstable,
// rated 0 and replaced.
//
// Locking: clocksource_mutex is the outer lock and serialises registration,
// selection, rating changes, unbinding, the sysfs files and the reselection
// thread. watchdog_lock (a spinning lock, interrupts off) nests inside it and
// guards watchdog_list, the watchdog pointer and timer, and the list links
// while sources come and go. The periodic check takes only watchdog_lock:
// it runs from a timer and never selects, because a switch of source stops
// all processors and needs a context that may sleep; it sets flags and
// queues work instead.
//
// Until the clock-source switch stops the machine: see
// timekeeping_notify.
#define pr_fmt(fmt) "clocksource: " fmt

#include <arch/page.h>
#include <korvu/atomic.h>
#include <korvu/bug.h>
#include <korvu/clocksource.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/moduleparam.h>
#include <korvu/mutex.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/tick.h>
#include <korvu/timer.h>
#include <korvu/timekeeping.h>
#include <korvu/workqueue.h>

#include <korvu/err.h>
#include <korvu/kthread.h>
#include <korvu/sched.h>

#include <arch/tsc.h>
#include <korvu/vdso_datapage.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "clocksource."

/* The check runs every half second; an interval more than twice that long
 * says the check itself was held up, not that a clock drifted. */
#define WATCHDOG_INTERVAL (HZ >> 1)
#define WATCHDOG_INTERVAL_MAX_NS ((2 * WATCHDOG_INTERVAL) * (NSEC_PER_SEC / HZ))
/* After a check skipped because the system was too busy to read the
 * clocks back to back, wait five minutes. */
#define WATCHDOG_BUSY_PAUSE (300 * HZ)
#define CS_NAME_LEN 32

/* Continuation lines of the watchdog's reports line up under the first. */
#define WD_INDENT "                      "
#define VERIFY_INDENT "        "

static LIST_HEAD(clocksource_list);
static DEFINE_MUTEX(clocksource_mutex);
static char override_name[CS_NAME_LEN];
static int finished_booting;
static struct clocksource *curr_clocksource;
static struct clocksource *suspend_clocksource;
static u64 suspend_start;

/* Protected by watchdog_lock. */
static DEFINE_SPINLOCK(watchdog_lock);
static LIST_HEAD(watchdog_list);
static struct clocksource *watchdog;
static int watchdog_running;
static s64 watchdog_max_interval;
static atomic_t watchdog_reset_pending;

static void clocksource_watchdog_work(struct work_struct *work);
static DECLARE_WORK(watchdog_work, clocksource_watchdog_work);
/* Set under watchdog_lock; the work is queued once the lock is dropped,
 * since it takes clocksource_mutex and the lock itself. */
static bool watchdog_work_wanted;

static void clocksource_watchdog(struct timer_list *unused);
static DEFINE_TIMER(watchdog_timer, clocksource_watchdog);

static int verify_n_cpus = 8;
module_param(verify_n_cpus, int, 0644);

static DEFINE_PER_CPU(u64, csnow_mid);
static cpumask_t cpus_chosen;
static cpumask_t cpus_ahead;
static cpumask_t cpus_behind;

/* A registered source sits on clocksource_list; a static record that never
 * registered has a zeroed link. */
static bool cs_on_list(const struct list_head *link) { return link->next && !list_empty(link); }

/* ---- conversion factors ---- */

extern "C" void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	u64 tmp = 0;
	u32 sft, sftacc = 32;

	/* How many bits the largest cycle count (maxsec of them) takes
	 * beyond 32 limits the multiplier's width. */
	tmp = ((u64)maxsec * from) >> 32;
	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}

	/* The largest shift whose multiplier still fits gives the best
	 * precision. Should none fit, shift 1 and its multiplier stand. */
	for (sft = 32; sft > 0; sft--) {
		tmp = (u64)to << sft;
		tmp += from / 2;
		tmp /= from;
		if ((tmp >> sftacc) == 0)
			break;
	}
	if (!sft)
		sft = 1;
	*mult = (u32)tmp;
	*shift = sft;
}

extern "C" u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc)
{
	u32 sum = mult + maxadj;
	u64 max_nsecs, max_cycles;

	/* The largest cycle count that the most adjusted multiplier can take
	 * without overflowing 64 bits, and never more than the counter
	 * holds. A sum that wraps to exactly 0 is taken at its 64-bit value. */
	max_cycles = sum ? ~0ULL / sum : ~0ULL / ((u64)mult + maxadj);
	max_cycles = min(max_cycles, mask);
	max_nsecs = clocksource_cyc2ns(max_cycles, mult - maxadj, shift);

	if (max_cyc)
		*max_cyc = max_cycles;
	/* Half of it, as a safety margin. */
	return max_nsecs >> 1;
}

static u32 clocksource_max_adjustment(struct clocksource *cs) { return (u32)((u64)cs->mult * 11 / 100); }

static void clocksource_update_max_deferment(struct clocksource *cs)
{
	cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask, &cs->max_cycles);
	/* A masked delta beyond seven eighths of the counter is taken as
	 * the counter having gone backwards. */
	cs->max_raw_delta = (cs->mask >> 1) + (cs->mask >> 2) + (cs->mask >> 3);
}

extern "C" void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	u64 sec;

	if (freq) {
		/* Factors valid for as long as the counter takes to wrap, but
		 * at most ten minutes for wide counters, so that precision
		 * is not spent on spans nobody idles for. */
		sec = cs->mask / freq / scale;
		if (!sec)
			sec = 1;
		else if (sec > 600 && cs->mask > U32_MAX)
			sec = 600;
		clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC / scale, (u32)(sec * scale));
	}

	if (scale && freq && !cs->uncertainty_margin) {
		u32 hz = scale * freq;

		/* One period of the counter, at least the watchdog's floor. */
		cs->uncertainty_margin = hz ? NSEC_PER_SEC / hz : 0;
		if (cs->uncertainty_margin < CLOCKSOURCE_UNCERTAINTY_MIN)
			cs->uncertainty_margin = CLOCKSOURCE_UNCERTAINTY_MIN;
	} else if (!cs->uncertainty_margin) {
		cs->uncertainty_margin = CLOCKSOURCE_UNCERTAINTY_UNKNOWN;
	}
	WARN_ON_ONCE(cs->uncertainty_margin < CLOCKSOURCE_UNCERTAINTY_MIN);

	/* NTP may move the multiplier by 11 %; trade precision for room
	 * until that cannot overflow either way. */
	cs->maxadj = clocksource_max_adjustment(cs);
	while (freq && ((cs->mult + cs->maxadj < cs->mult) || (cs->mult - cs->maxadj > cs->mult))) {
		cs->mult >>= 1;
		cs->shift--;
		cs->maxadj = clocksource_max_adjustment(cs);
	}
	WARN_ONCE(cs->mult + cs->maxadj < cs->mult, "timekeeping: Clocksource %s might overflow on 11%% adjustment\n",
		  cs->name);

	clocksource_update_max_deferment(cs);
	pr_info("%s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name, cs->mask, cs->max_cycles,
		(long long)cs->max_idle_ns);
}

extern "C" u64 cycles_to_nsec_safe(struct clocksource *cs, u64 start, u64 end)
{
	u64 delta = (end - start) & cs->mask;

	if (delta > cs->max_raw_delta)
		return 0;
	if (likely(delta <= cs->max_cycles))
		return clocksource_cyc2ns(delta, cs->mult, cs->shift);
	return (u64)(((unsigned __int128)delta * cs->mult) >> cs->shift);
}

/* ---- watchdog ---- */

/* Drops the reference readings of every watched source. Caller holds
 * watchdog_lock. */
static void clocksource_reset_watchdog(void)
{
	struct clocksource *cs;

	list_for_each_entry(cs, &watchdog_list, wd_list)
		cs->flags &= ~CLKSRC_WATCHDOG_ARMED;
}

static unsigned int first_online_cpu(void) { return cpumask_first(cpu_online_mask); }

static unsigned int next_online_cpu(unsigned int cpu)
{
	unsigned int next = cpumask_next((int)cpu, cpu_online_mask);

	return next < nr_cpu_ids ? next : first_online_cpu();
}

/* Caller holds watchdog_lock. */
static void clocksource_start_watchdog(void)
{
	if (watchdog_running || !watchdog || list_empty(&watchdog_list))
		return;
	watchdog_timer.expires = jiffies + WATCHDOG_INTERVAL;
	add_timer_on(&watchdog_timer, (int)first_online_cpu());
	watchdog_running = 1;
}

/* Caller holds watchdog_lock. */
static void clocksource_stop_watchdog(void)
{
	if (!watchdog_running || (watchdog && !list_empty(&watchdog_list)))
		return;
	timer_delete(&watchdog_timer);
	watchdog_running = 0;
}

/* Caller holds watchdog_lock. */
static void __clocksource_unstable(struct clocksource *cs)
{
	cs->flags &= ~(CLKSRC_VALID_FOR_HRES | CLKSRC_WATCHDOG_ARMED);
	cs->flags |= CLKSRC_UNSTABLE;

	/* Not registered: only the rating changes; registration sorts it. */
	if (!cs_on_list(&cs->list)) {
		cs->rating = 0;
		return;
	}
	if (cs->mark_unstable)
		cs->mark_unstable(cs);
	if (finished_booting)
		watchdog_work_wanted = true;
}


/* Caller has just dropped watchdog_lock. */
static void queue_watchdog_work(void)
{
	if (!READ_ONCE(watchdog_work_wanted))
		return;
	WRITE_ONCE(watchdog_work_wanted, false);
	schedule_work(&watchdog_work);
}

extern "C" void clocksource_mark_unstable(struct clocksource *cs)
{
	unsigned long flags;

	spin_lock_irqsave(&watchdog_lock, flags);
	if (!(cs->flags & CLKSRC_UNSTABLE)) {
		if (cs_on_list(&cs->list) && !cs_on_list(&cs->wd_list))
			list_add(&cs->wd_list, &watchdog_list);
		__clocksource_unstable(cs);
	}
	spin_unlock_irqrestore(&watchdog_lock, flags);
	queue_watchdog_work();
}

extern "C" void clocksource_touch_watchdog(void) { atomic_inc(&watchdog_reset_pending); }

enum wd_read_status {
	WD_READ_SUCCESS,
	WD_READ_UNSTABLE,
	WD_READ_SKIP,
};

static int watchdog_read_retries(void)
{
	unsigned int n = num_online_cpus();

	return (n ? ilog2(n) : 0) / 2 + 1;
}

/* Reads the watchdog on both sides of the source, and once more: a slow
 * source read shows as a long first gap, a busy system as a long gap
 * between the two back-to-back watchdog reads. */
static enum wd_read_status cs_watchdog_read(struct clocksource *cs, u64 *csnow, u64 *wdnow)
{
	int max_retries = watchdog_read_retries();
	u64 wd_end, wd_end2, wd_delay = 0, wd_seq_delay = 0;
	u64 md = (u64)cs->uncertainty_margin + watchdog->uncertainty_margin;
	unsigned long flags;
	int nretries;

	for (nretries = 0; nretries <= max_retries; nretries++) {
		local_irq_save(flags);
		*wdnow = watchdog->read(watchdog);
		*csnow = cs->read(cs);
		wd_end = watchdog->read(watchdog);
		wd_end2 = watchdog->read(watchdog);
		local_irq_restore(flags);

		wd_delay = cycles_to_nsec_safe(watchdog, *wdnow, wd_end);
		if (wd_delay <= md) {
			if (nretries > 1 && nretries >= max_retries)
				pr_warn("timekeeping watchdog on CPU%d: %s retried %d times before success\n",
					smp_processor_id(), watchdog->name, nretries);
			return WD_READ_SUCCESS;
		}

		wd_seq_delay = cycles_to_nsec_safe(watchdog, wd_end, wd_end2);
		if (wd_seq_delay > watchdog->uncertainty_margin) {
			pr_info("timekeeping watchdog on CPU%d: %s wd-wd read-back delay of %lldns\n",
				smp_processor_id(), watchdog->name, (long long)wd_seq_delay);
			pr_info("wd-%s-wd read-back delay of %lldns, clock-skew test skipped!\n", cs->name,
				(long long)wd_delay);
			return WD_READ_SKIP;
		}
	}

	pr_warn("timekeeping watchdog on CPU%d: wd-%s-wd excessive read-back delay of %lldns vs. limit of %ldns, wd-wd read-back delay only %lldns, attempt %d, marking %s unstable\n",
		smp_processor_id(), cs->name, (long long)wd_delay, (long)WATCHDOG_MAX_SKEW, (long long)wd_seq_delay,
		nretries, cs->name);
	return WD_READ_UNSTABLE;
}

static void report_skew(struct clocksource *cs, s64 cs_nsec, s64 wd_nsec, u64 csnow, u64 cslast, u64 wdnow,
			u64 wdlast)
{
	s64 skew = cs_nsec - wd_nsec;
	struct clocksource *cur = curr_clocksource;

	pr_warn("timekeeping watchdog on CPU%d: Marking clocksource '%s' as unstable because the skew is too large:\n",
		smp_processor_id(), cs->name);
	pr_warn(WD_INDENT "'%s' wd_nsec: %lld wd_now: %llx wd_last: %llx mask: %llx\n", watchdog->name, wd_nsec,
		wdnow, wdlast, watchdog->mask);
	pr_warn(WD_INDENT "'%s' cs_nsec: %lld cs_now: %llx cs_last: %llx mask: %llx\n", cs->name, cs_nsec, csnow,
		cslast, cs->mask);
	pr_warn(WD_INDENT "Clocksource '%s' skewed %lld ns (%lld ms) over watchdog '%s' interval of %lld ns (%lld ms)\n",
		cs->name, skew, skew / 1000000, watchdog->name, wd_nsec, wd_nsec / 1000000);
	if (cur == cs)
		pr_warn(WD_INDENT "'%s' is current clocksource.\n", cs->name);
	else if (cur)
		pr_warn(WD_INDENT "'%s' (not '%s') is current clocksource.\n", cur->name, cs->name);
	else
		pr_warn(WD_INDENT "No current clocksource.\n");
}

/* The periodic check. Runs from the watchdog's timer, never sleeps. */
static void clocksource_watchdog(struct timer_list *unused)
{
	u64 csnow, wdnow, cslast, wdlast;
	s64 wd_nsec, cs_nsec, interval;
	unsigned long extra_wait = 0;
	struct clocksource *cs;
	int reset_pending;
	unsigned int next_cpu;

	spin_lock(&watchdog_lock);
	if (!watchdog_running)
		goto out;

	reset_pending = atomic_read(&watchdog_reset_pending);

	list_for_each_entry(cs, &watchdog_list, wd_list) {
		if (cs->flags & CLKSRC_UNSTABLE) {
			if (finished_booting)
				watchdog_work_wanted = true;
			continue;
		}

		switch (cs_watchdog_read(cs, &csnow, &wdnow)) {
		case WD_READ_UNSTABLE:
			__clocksource_unstable(cs);
			continue;
		case WD_READ_SKIP:
			clocksource_reset_watchdog();
			extra_wait = WATCHDOG_BUSY_PAUSE;
			goto walked;
		case WD_READ_SUCCESS:
			break;
		}

		/* First round, or after a resume or a long stop: only take
		 * the references. */
		if (!(cs->flags & CLKSRC_WATCHDOG_ARMED) || atomic_read(&watchdog_reset_pending)) {
			cs->flags |= CLKSRC_WATCHDOG_ARMED;
			cs->cs_last = csnow;
			cs->wd_last = wdnow;
			continue;
		}

		wd_nsec = (s64)cycles_to_nsec_safe(watchdog, cs->wd_last, wdnow);
		cs_nsec = (s64)cycles_to_nsec_safe(cs, cs->cs_last, csnow);
		wdlast = cs->wd_last;
		cslast = cs->cs_last;
		cs->cs_last = csnow;
		cs->wd_last = wdnow;

		if (atomic_read(&watchdog_reset_pending))
			continue;

		/* A stretched interval (the check was held up) compares
		 * nothing: counters that wrapped would look skewed. */
		interval = max(cs_nsec, wd_nsec);
		if (unlikely(interval > WATCHDOG_INTERVAL_MAX_NS)) {
			if (system_state > SYSTEM_SCHEDULING && interval > 2 * watchdog_max_interval) {
				watchdog_max_interval = interval;
				pr_warn("Long readout interval, skipping watchdog check: cs_nsec: %lld wd_nsec: %lld\n",
					cs_nsec, wd_nsec);
			}
			watchdog_timer.expires = jiffies;
			continue;
		}

		if ((cs_nsec > wd_nsec ? cs_nsec - wd_nsec : wd_nsec - cs_nsec) > (s64)cs->uncertainty_margin + watchdog->uncertainty_margin) {
			report_skew(cs, cs_nsec, wd_nsec, csnow, cslast, wdnow, wdlast);
			__clocksource_unstable(cs);
			continue;
		}

		if (cs == curr_clocksource && cs->tick_stable)
			cs->tick_stable(cs);

		/* A continuous source that agreed with a continuous watchdog
		 * may now drive high-resolution timers. */
		if (!(cs->flags & CLKSRC_VALID_FOR_HRES) && (cs->flags & CLKSRC_CONTINUOUS) &&
		    (watchdog->flags & CLKSRC_CONTINUOUS)) {
			cs->flags |= CLKSRC_VALID_FOR_HRES;
			if (!finished_booting)
				continue;
			if (cs != curr_clocksource) {
				cs->flags |= CLKSRC_RESELECT;
				watchdog_work_wanted = true;
			} else {
				tick_clock_notify();
			}
		}
	}
walked:
	if (reset_pending)
		atomic_dec(&watchdog_reset_pending);

	/* Visit every online CPU in turn. */
	next_cpu = next_online_cpu(smp_processor_id());
	if (!timer_pending(&watchdog_timer)) {
		watchdog_timer.expires += WATCHDOG_INTERVAL + extra_wait;
		add_timer_on(&watchdog_timer, (int)next_cpu);
	}
out:
	spin_unlock(&watchdog_lock);
	queue_watchdog_work();
}

/* Caller holds watchdog_lock. */
static void clocksource_enqueue_watchdog(struct clocksource *cs)
{
	INIT_LIST_HEAD(&cs->wd_list);
	if (cs->flags & CLKSRC_MUST_VERIFY) {
		cs->flags &= ~CLKSRC_WATCHDOG_ARMED;
		list_add(&cs->wd_list, &watchdog_list);
	} else if (cs->flags & CLKSRC_CONTINUOUS) {
		/* Trusted as it is. */
		cs->flags |= CLKSRC_VALID_FOR_HRES;
	}
}

static void clocksource_select_watchdog(bool fallback)
{
	struct clocksource *cs, *old_wd;
	unsigned long flags;

	spin_lock_irqsave(&watchdog_lock, flags);
	old_wd = watchdog;
	if (fallback)
		watchdog = nullptr;

	list_for_each_entry(cs, &clocksource_list, list) {
		/* A source that needs checking cannot check others. */
		if (cs->flags & CLKSRC_MUST_VERIFY)
			continue;
		if (fallback && cs == old_wd)
			continue;
		if (!watchdog || cs->rating > watchdog->rating)
			watchdog = cs;
	}
	if (!watchdog)
		watchdog = old_wd;

	/* References taken against another watchdog mean nothing. */
	if (watchdog != old_wd)
		clocksource_reset_watchdog();

	clocksource_start_watchdog();
	spin_unlock_irqrestore(&watchdog_lock, flags);
}

/* Caller holds watchdog_lock. */
static void clocksource_dequeue_watchdog(struct clocksource *cs)
{
	if (cs != watchdog && (cs->flags & CLKSRC_MUST_VERIFY)) {
		list_del_init(&cs->wd_list);
		clocksource_stop_watchdog();
	}
}

static void clocksource_select(void);
static void __clocksource_select(bool skipcur);
static void clocksource_enqueue(struct clocksource *cs);

/* Reselects after the watchdog's findings; caller holds clocksource_mutex. */
static void __clocksource_watchdog_kthread(void)
{
	struct clocksource *cs, *tmp;
	unsigned long flags;
	int select = 0;

	/* A current source that broke may be out of step between CPUs:
	 * say where. */
	if (curr_clocksource && (curr_clocksource->flags & CLKSRC_UNSTABLE) &&
	    (curr_clocksource->flags & CLKSRC_VERIFY_PERCPU))
		clocksource_verify_percpu(curr_clocksource);

	spin_lock_irqsave(&watchdog_lock, flags);
	list_for_each_entry_safe(cs, tmp, &watchdog_list, wd_list) {
		if (cs->flags & CLKSRC_UNSTABLE) {
			list_del_init(&cs->wd_list);
			/* Rated 0, it sorts last. */
			list_del_init(&cs->list);
			cs->rating = 0;
			clocksource_enqueue(cs);
			select = 1;
		}
		if (cs->flags & CLKSRC_RESELECT) {
			cs->flags &= ~CLKSRC_RESELECT;
			select = 1;
		}
	}
	clocksource_stop_watchdog();
	spin_unlock_irqrestore(&watchdog_lock, flags);

	if (select)
		__clocksource_select(false);
}

static int clocksource_watchdog_kthread(void *data)
{
	mutex_lock(&clocksource_mutex);
	__clocksource_watchdog_kthread();
	mutex_unlock(&clocksource_mutex);
	return 0;
}

static void clocksource_watchdog_work(struct work_struct *work)
{
	/* Selection may stop every CPU, which the work's own context must
	 * not wait for: a thread does it. A thread that cannot be made for
	 * want of memory is tried again by the next check, which finds the
	 * unstable clock again; where there are no kernel threads at all
	 * (-ENOSYS: host programs) the body runs here. */
	struct task_struct *t = kthread_run(clocksource_watchdog_kthread, nullptr, "kwatchdog");

	if (IS_ERR(t) && PTR_ERR(t) == -ENOSYS)
		clocksource_watchdog_kthread(nullptr);
}

/* ---- per-CPU synchronisation check ---- */

static void clocksource_verify_choose_cpus(void)
{
	int cpu, i, n = verify_n_cpus;

	if (n < 0 || n >= (int)num_online_cpus()) {
		cpumask_copy(&cpus_chosen, cpu_online_mask);
		cpumask_clear_cpu(smp_processor_id(), &cpus_chosen);
		return;
	}

	cpumask_clear(&cpus_chosen);
	if (n == 0 || num_online_cpus() <= 1)
		return;

	/* Always the first CPU (or the next), then random ones: duplicates
	 * count once. */
	cpu = (int)cpumask_first(cpu_online_mask);
	if (cpu == smp_processor_id())
		cpu = (int)cpumask_next(cpu, cpu_online_mask);
	if (WARN_ON_ONCE(cpu >= (int)nr_cpu_ids))
		return;
	cpumask_set_cpu(cpu, &cpus_chosen);

	if (n > (int)nr_cpu_ids)
		n = (int)nr_cpu_ids;
	for (i = 1; i < n; i++) {
		cpu = (int)(((u64)get_random_u32() * nr_cpu_ids) >> 32);
		cpu = (int)cpumask_next(cpu - 1, cpu_online_mask);
		if (cpu >= (int)nr_cpu_ids)
			cpu = (int)cpumask_first(cpu_online_mask);
		if (!WARN_ON_ONCE(cpu >= (int)nr_cpu_ids))
			cpumask_set_cpu(cpu, &cpus_chosen);
	}
	cpumask_clear_cpu(smp_processor_id(), &cpus_chosen);
}

static void clocksource_verify_one_cpu(void *csin)
{
	struct clocksource *cs = (struct clocksource *)csin;

	this_cpu_write(csnow_mid, cs->read(cs));
}

extern "C" void clocksource_verify_percpu(struct clocksource *cs)
{
	s64 cs_nsec, cs_nsec_max = 0, cs_nsec_min = S64_MAX;
	u64 csnow_begin, csnow_end;
	unsigned int cpu;
	int testcpu;
	s64 delta;

	if (verify_n_cpus == 0)
		return;
	cpumask_clear(&cpus_ahead);
	cpumask_clear(&cpus_behind);
	cpus_read_lock();
	preempt_disable();
	clocksource_verify_choose_cpus();
	if (cpumask_empty(&cpus_chosen)) {
		preempt_enable();
		cpus_read_unlock();
		pr_warn("Not enough CPUs to check clocksource '%s'.\n", cs->name);
		return;
	}
	testcpu = smp_processor_id();
	pr_info("Checking clocksource %s synchronization from CPU %d to CPUs %*pbl.\n", cs->name, testcpu,
		cpumask_pr_args(&cpus_chosen));
	for_each_cpu(cpu, &cpus_chosen) {
		if ((int)cpu == testcpu)
			continue;
		csnow_begin = cs->read(cs);
		smp_call_function_single((int)cpu, clocksource_verify_one_cpu, cs, 1);
		csnow_end = cs->read(cs);
		delta = (s64)((per_cpu(csnow_mid, cpu) - csnow_begin) & cs->mask);
		if (delta < 0)
			cpumask_set_cpu(cpu, &cpus_behind);
		delta = (s64)((csnow_end - per_cpu(csnow_mid, cpu)) & cs->mask);
		if (delta < 0)
			cpumask_set_cpu(cpu, &cpus_ahead);
		cs_nsec = (s64)cycles_to_nsec_safe(cs, csnow_begin, csnow_end);
		if (cs_nsec > cs_nsec_max)
			cs_nsec_max = cs_nsec;
		if (cs_nsec < cs_nsec_min)
			cs_nsec_min = cs_nsec;
	}
	preempt_enable();
	cpus_read_unlock();
	if (!cpumask_empty(&cpus_ahead))
		pr_warn(VERIFY_INDENT "CPUs %*pbl ahead of CPU %d for clocksource %s.\n", cpumask_pr_args(&cpus_ahead),
			testcpu, cs->name);
	if (!cpumask_empty(&cpus_behind))
		pr_warn(VERIFY_INDENT "CPUs %*pbl behind CPU %d for clocksource %s.\n", cpumask_pr_args(&cpus_behind),
			testcpu, cs->name);
	if (!cpumask_empty(&cpus_ahead) || !cpumask_empty(&cpus_behind))
		pr_warn(VERIFY_INDENT "CPU %d check durations %lldns - %lldns for clocksource %s.\n", testcpu,
			cs_nsec_min, cs_nsec_max, cs->name);
}

/* ---- suspend source ---- */

static bool clocksource_is_suspend(struct clocksource *cs) { return cs == suspend_clocksource; }

static void __clocksource_suspend_select(struct clocksource *cs)
{
	if (!(cs->flags & CLKSRC_SUSPEND_NONSTOP))
		return;
	/* A counter that never stops needs no help across suspend. */
	if (cs->suspend || cs->resume)
		pr_warn("Nonstop clocksource %s should not supply suspend/resume interfaces\n", cs->name);
	if (!suspend_clocksource || cs->rating > suspend_clocksource->rating)
		suspend_clocksource = cs;
}

/* Caller holds clocksource_mutex. */
static void clocksource_suspend_select(bool fallback)
{
	struct clocksource *cs, *old_suspend = suspend_clocksource;

	if (fallback)
		suspend_clocksource = nullptr;
	list_for_each_entry(cs, &clocksource_list, list) {
		if (fallback && cs == old_suspend)
			continue;
		__clocksource_suspend_select(cs);
	}
}

extern "C" void clocksource_start_suspend_timing(struct clocksource *cs, u64 start_cycles)
{
	if (!suspend_clocksource)
		return;
	if (clocksource_is_suspend(cs)) {
		suspend_start = start_cycles;
		return;
	}
	if (suspend_clocksource->enable && suspend_clocksource->enable(suspend_clocksource)) {
		pr_warn_once("Failed to enable the non-suspend-able clocksource.\n");
		return;
	}
	suspend_start = suspend_clocksource->read(suspend_clocksource);
}

extern "C" u64 clocksource_stop_suspend_timing(struct clocksource *cs, u64 cycle_now)
{
	u64 now, nsec = 0;

	if (!suspend_clocksource)
		return 0;
	if (clocksource_is_suspend(cs))
		now = cycle_now;
	else
		now = suspend_clocksource->read(suspend_clocksource);
	if (now > suspend_start)
		nsec = cycles_to_nsec_safe(suspend_clocksource, suspend_start, now);
	if (!clocksource_is_suspend(cs) && suspend_clocksource->disable)
		suspend_clocksource->disable(suspend_clocksource);
	return nsec;
}

extern "C" void clocksource_suspend(void)
{
	struct clocksource *cs;

	list_for_each_entry_reverse(cs, &clocksource_list, list)
		if (cs->suspend)
			cs->suspend(cs);
}

extern "C" void clocksource_resume(void)
{
	struct clocksource *cs;

	list_for_each_entry(cs, &clocksource_list, list)
		if (cs->resume)
			cs->resume(cs);
	clocksource_touch_watchdog();
}

/* ---- selection ---- */

static struct clocksource *clocksource_find_best(bool oneshot, bool skipcur)
{
	struct clocksource *cs;

	if (!finished_booting || list_empty(&clocksource_list))
		return nullptr;
	/* The list is sorted: the first usable entry is the best. */
	list_for_each_entry(cs, &clocksource_list, list) {
		if (skipcur && cs == curr_clocksource)
			continue;
		if (oneshot && !(cs->flags & CLKSRC_VALID_FOR_HRES))
			continue;
		return cs;
	}
	return nullptr;
}

/* Caller holds clocksource_mutex. */
static void __clocksource_select(bool skipcur)
{
	bool oneshot = tick_oneshot_mode_active();
	struct clocksource *best, *cs;

	best = clocksource_find_best(oneshot, skipcur);
	if (!best)
		return;

	if (override_name[0]) {
		list_for_each_entry(cs, &clocksource_list, list) {
			if (skipcur && cs == curr_clocksource)
				continue;
			if (strcmp(cs->name, override_name) != 0)
				continue;
			/* In one-shot mode only a source valid for high
			 * resolution will do. */
			if (!(cs->flags & CLKSRC_VALID_FOR_HRES) && oneshot) {
				if (cs->flags & CLKSRC_UNSTABLE) {
					pr_warn("Override clocksource %s is unstable and not HRT compatible - cannot switch while in HRT/NOHZ mode\n",
						cs->name);
					override_name[0] = 0;
				} else {
					pr_info("Override clocksource %s is not currently HRT compatible - deferring\n",
						cs->name);
				}
			} else {
				best = cs;
			}
			break;
		}
	}

	if (curr_clocksource != best && !timekeeping_notify(best)) {
		pr_info("Switched to clocksource %s\n", best->name);
		curr_clocksource = best;
	}
}

static void clocksource_select(void) { __clocksource_select(false); }

static void clocksource_select_fallback(void) { __clocksource_select(true); }

extern "C" int __init clocksource_done_booting(void)
{
	/* Registers it on first use, so outside the mutex. */
	struct clocksource *def = clocksource_default_clock();

	mutex_lock(&clocksource_mutex);
	curr_clocksource = def;
	finished_booting = 1;
	/* Act on what the watchdog found during start-up, then choose. */
	__clocksource_watchdog_kthread();
	clocksource_select();
	mutex_unlock(&clocksource_mutex);
	return 0;
}
fs_initcall(clocksource_done_booting);

/* Caller holds watchdog_lock (or owns the source exclusively). */
static void clocksource_enqueue(struct clocksource *cs)
{
	struct list_head *entry = &clocksource_list;
	struct clocksource *tmp;

	/* After every source rated at least as high. */
	list_for_each_entry(tmp, &clocksource_list, list) {
		if (tmp->rating < cs->rating)
			break;
		entry = &tmp->list;
	}
	list_add(&cs->list, entry);
}

extern "C" int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	unsigned long flags;

	clocksource_arch_init(cs);

	if (WARN_ON_ONCE((unsigned int)cs->id >= CSID_MAX))
		cs->id = CSID_GENERIC;
	if (cs->vdso_clock_mode < 0 || cs->vdso_clock_mode >= VDSO_CLOCKMODE_MAX) {
		pr_warn("clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n", cs->name,
			(int)cs->vdso_clock_mode);
		cs->vdso_clock_mode = VDSO_CLOCKMODE_NONE;
	}

	__clocksource_update_freq_scale(cs, scale, freq);

	mutex_lock(&clocksource_mutex);
	spin_lock_irqsave(&watchdog_lock, flags);
	clocksource_enqueue(cs);
	clocksource_enqueue_watchdog(cs);
	spin_unlock_irqrestore(&watchdog_lock, flags);

	clocksource_select();
	clocksource_select_watchdog(false);
	__clocksource_suspend_select(cs);
	mutex_unlock(&clocksource_mutex);
	return 0;
}

extern "C" void clocksource_change_rating(struct clocksource *cs, int rating)
{
	unsigned long flags;

	mutex_lock(&clocksource_mutex);
	/* Not registered: registration sorts it by the new rating. */
	if (!cs_on_list(&cs->list)) {
		cs->rating = rating;
		mutex_unlock(&clocksource_mutex);
		return;
	}
	spin_lock_irqsave(&watchdog_lock, flags);
	list_del(&cs->list);
	cs->rating = rating;
	clocksource_enqueue(cs);
	spin_unlock_irqrestore(&watchdog_lock, flags);

	clocksource_select();
	clocksource_select_watchdog(false);
	clocksource_suspend_select(false);
	mutex_unlock(&clocksource_mutex);
}

/* Caller holds clocksource_mutex. */
static int clocksource_unbind(struct clocksource *cs)
{
	unsigned long flags;

	if (cs == watchdog) {
		clocksource_select_watchdog(true);
		if (cs == watchdog)
			return -EBUSY;
	}
	if (cs == curr_clocksource) {
		clocksource_select_fallback();
		if (curr_clocksource == cs)
			return -EBUSY;
	}
	/* Having no suspend source afterwards is fine. */
	if (clocksource_is_suspend(cs))
		clocksource_suspend_select(true);

	spin_lock_irqsave(&watchdog_lock, flags);
	clocksource_dequeue_watchdog(cs);
	list_del_init(&cs->list);
	spin_unlock_irqrestore(&watchdog_lock, flags);
	return 0;
}

extern "C" int clocksource_unregister(struct clocksource *cs)
{
	int ret = 0;

	mutex_lock(&clocksource_mutex);
	if (cs_on_list(&cs->list))
		ret = clocksource_unbind(cs);
	mutex_unlock(&clocksource_mutex);
	return ret;
}

/* ---- sysfs files ---- */

extern "C" ssize_t current_clocksource_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	ssize_t count;

	mutex_lock(&clocksource_mutex);
	count = snprintf(buf, PAGE_SIZE, "%s\n", curr_clocksource ? curr_clocksource->name : "");
	mutex_unlock(&clocksource_mutex);
	return count;
}

extern "C" ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt)
{
	size_t ret = cnt;

	/* 0 bytes or a name that leaves no room for the terminator. */
	if (!cnt || cnt >= CS_NAME_LEN)
		return -EINVAL;
	if (buf[cnt - 1] == '\n')
		cnt--;
	if (cnt > 0)
		memcpy(dst, buf, cnt);
	dst[cnt] = 0;
	return (ssize_t)ret;
}

extern "C" ssize_t current_clocksource_store(struct device *dev, struct device_attribute *attr, const char *buf,
					     size_t count)
{
	ssize_t ret;

	mutex_lock(&clocksource_mutex);
	ret = sysfs_get_uname(buf, override_name, count);
	if (ret >= 0)
		clocksource_select();
	mutex_unlock(&clocksource_mutex);
	return ret;
}

extern "C" ssize_t unbind_clocksource_store(struct device *dev, struct device_attribute *attr, const char *buf,
					    size_t count)
{
	struct clocksource *cs;
	char name[CS_NAME_LEN];
	ssize_t ret;

	ret = sysfs_get_uname(buf, name, count);
	if (ret < 0)
		return ret;

	ret = -ENODEV;
	mutex_lock(&clocksource_mutex);
	list_for_each_entry(cs, &clocksource_list, list) {
		if (strcmp(cs->name, name))
			continue;
		ret = clocksource_unbind(cs);
		break;
	}
	mutex_unlock(&clocksource_mutex);
	return ret ? ret : (ssize_t)count;
}

/* Appends as much of s as fits below cap. */
static void buf_append(char *buf, size_t *len, size_t cap, const char *s)
{
	size_t n = strlen(s);

	if (*len >= cap)
		return;
	if (n > cap - *len)
		n = cap - *len;
	memcpy(buf + *len, s, n);
	*len += n;
}

extern "C" ssize_t available_clocksource_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct clocksource *src;
	size_t len = 0;
	bool oneshot = tick_oneshot_mode_active();

	/* One page in all, the final newline always included. */
	mutex_lock(&clocksource_mutex);
	list_for_each_entry(src, &clocksource_list, list) {
		/* In one-shot mode only the sources that could drive it. */
		if (oneshot && !(src->flags & CLKSRC_VALID_FOR_HRES))
			continue;
		buf_append(buf, &len, PAGE_SIZE - 1, src->name);
		buf_append(buf, &len, PAGE_SIZE - 1, " ");
	}
	mutex_unlock(&clocksource_mutex);
	buf_append(buf, &len, PAGE_SIZE, "\n");
	if (len < PAGE_SIZE)
		buf[len] = 0;
	return (ssize_t)len;
}

/* ---- boot options ---- */

static int __init boot_override_clocksource(char *str)
{
	mutex_lock(&clocksource_mutex);
	if (str)
		strscpy(override_name, str, sizeof(override_name));
	mutex_unlock(&clocksource_mutex);
	return 1;
}
__setup("clocksource=", boot_override_clocksource);

static int __init boot_override_clock(char *str)
{
	if (!strcmp(str, "pmtmr")) {
		pr_warn("clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
		return boot_override_clocksource((char *)"acpi_pm");
	}
	pr_warn("clock= boot option is deprecated - use clocksource=xyz\n");
	return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);
