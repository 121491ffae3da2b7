// Callback offloading ("rcu_nocbs="): advancing and invoking the callbacks
// of chosen CPUs in kernel threads instead of in their soft interrupt.
//
// Possible CPUs are cut into groups of rcu_nocb_gp_stride; the first CPU
// of each group is its leader and runs the group's grace-period thread
// "rcuog/N", which flushes the members' bypass lists, requests grace
// periods and sleeps until they end; each offloaded CPU has a callback
// thread "rcuop/N" that runs its ready callbacks. Under a flood, call_rcu
// stops taking nocb_lock for each callback and queues on the bypass list
// under its own lock; lazy callbacks wait there up to jiffies_lazy_flush.
// Wake-ups of the leader from places that must not wake a task are
// deferred to its timer or to the next safe point.
//
// Locking: an offloaded CPU's cblist is protected by its nocb_lock; then
// its nocb_bypass_lock; nocb_lock before the leaf lock (the callback
// thread only try-locks the leaf). A leader's nocb_gp_lock is taken alone.
// nocb_mutex is outermost for offload changes, taken with the hot-plug
// read lock; nocb_gp_kthread_mutex serialises thread creation.
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

#include <korvu/bottom_half.h>
#include <korvu/bug.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/kthread.h>
#include <korvu/math.h>
#include <korvu/moduleparam.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/shrinker.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/swait.h>
#include <korvu/timer.h>
#include <uapi/korvu/sched/types.h>

#include "tree.h"

/* Deferred wake-up levels of a leader, rising. */
#define RCU_NOCB_WAKE_NOT 0
#define RCU_NOCB_WAKE_BYPASS 1
#define RCU_NOCB_WAKE_LAZY 2
#define RCU_NOCB_WAKE 3
#define RCU_NOCB_WAKE_FORCE 4

/* A lazy-only bypass waits this long before a grace period is asked for. */
#define RCU_LAZY_FLUSH_JIFFIES (10 * HZ)

extern "C" {
cpumask_var_t rcu_nocb_mask;
bool rcu_nocb_poll;
static unsigned long jiffies_lazy_flush = RCU_LAZY_FLUSH_JIFFIES;
int rcu_nocb_gp_stride = -1;
module_param(rcu_nocb_gp_stride, int, 0444);
int nocb_nobypass_lim_per_jiffy = 16 * 1000 / HZ;
module_param(nocb_nobypass_lim_per_jiffy, int, 0);
bool enable_rcu_lazy = true;
module_param(enable_rcu_lazy, bool, 0444);
}

/* "rcu_nocbs" alone sets offloading up with no CPU offloaded, so that
 * CPUs can be offloaded later; a list that does not parse offloads all. */
static int __init rcu_nocb_setup(char *str)
{
	alloc_bootmem_cpumask_var(&rcu_nocb_mask);
	if (*str == '=') {
		str++;
		if (cpulist_parse(str, rcu_nocb_mask)) {
			pr_warn("rcu: rcu_nocbs= bad CPU range, all CPUs set\n");
			cpumask_setall(rcu_nocb_mask);
		}
	}
	rcu_state.nocb_is_setup = true;
	return 1;
}
__setup("rcu_nocbs", rcu_nocb_setup);

static int __init parse_rcu_nocb_poll(char *arg)
{
	rcu_nocb_poll = true;
	return 1;
}
__setup("rcu_nocb_poll", parse_rcu_nocb_poll);

extern "C" {

unsigned long rcu_get_jiffies_lazy_flush(void) { return READ_ONCE(jiffies_lazy_flush); }

void rcu_set_jiffies_lazy_flush(unsigned long jif) { WRITE_ONCE(jiffies_lazy_flush, jif); }

} // extern "C"

static void rcu_segcblist_set_offloaded(struct rcu_segcblist *rsclp, bool on)
{
	if (on)
		WRITE_ONCE(rsclp->flags, rsclp->flags | CBLIST_OFFLOADED);
	else
		WRITE_ONCE(rsclp->flags, rsclp->flags & ~CBLIST_OFFLOADED);
}

/* The bypass lock is normally uncontended: only flushes from elsewhere
 * compete with its own CPU. */
static void rcu_nocb_bypass_lock(struct rcu_data *rdp)
{
	lockdep_assert_irqs_disabled();
	if (raw_spin_trylock(&rdp->nocb_bypass_lock))
		return;
	WARN_ON_ONCE((int)smp_processor_id() != rdp->cpu);
	raw_spin_lock(&rdp->nocb_bypass_lock);
}

static void rcu_nocb_bypass_unlock(struct rcu_data *rdp) { raw_spin_unlock(&rdp->nocb_bypass_lock); }

static bool rcu_nocb_bypass_trylock(struct rcu_data *rdp) { return raw_spin_trylock(&rdp->nocb_bypass_lock); }

static long rcu_cblist_n_cbs(struct rcu_cblist *rclp) { return READ_ONCE(rclp->len); }

/* Sleeps exclusively on q in state until cond() holds (or, sleeping
 * interruptibly, a signal arrives). */
template <typename Cond>
static void rcu_nocb_swait(struct swait_queue_head *q, unsigned int state, Cond cond)
{
	DECLARE_SWAITQUEUE(wait);

	for (;;) {
		prepare_to_swait_exclusive(q, &wait, state);
		if (cond())
			break;
		schedule();
		if (state == TASK_INTERRUPTIBLE && signal_pending(current))
			break;
	}
	finish_swait(q, &wait);
}

/* Wakes the leader's thread if it sleeps or force is set. Takes and
 * releases the leader's nocb_gp_lock; true if a wake-up was issued. */
static bool __wake_nocb_gp(struct rcu_data *rdp_gp, struct rcu_data *rdp, bool force, unsigned long flags)
{
	bool needwake = false;

	if (!READ_ONCE(rdp_gp->nocb_gp_kthread)) {
		raw_spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
		return false;
	}
	if (rdp_gp->nocb_defer_wakeup > RCU_NOCB_WAKE_NOT) {
		WRITE_ONCE(rdp_gp->nocb_defer_wakeup, RCU_NOCB_WAKE_NOT);
		timer_delete(&rdp_gp->nocb_timer);
	}
	if (force || READ_ONCE(rdp_gp->nocb_gp_sleep)) {
		WRITE_ONCE(rdp_gp->nocb_gp_sleep, false);
		needwake = true;
	}
	raw_spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
	if (needwake)
		swake_up_one_online(&rdp_gp->nocb_gp_wq);
	return needwake;
}

static bool wake_nocb_gp(struct rcu_data *rdp, bool force)
{
	unsigned long flags;
	struct rcu_data *rdp_gp = rdp->nocb_gp_rdp;

	raw_spin_lock_irqsave(&rdp_gp->nocb_gp_lock, flags);
	return __wake_nocb_gp(rdp_gp, rdp, force, flags);
}

/* Asks the leader's timer for a wake-up of the given level. */
static void wake_nocb_gp_defer(struct rcu_data *rdp, int waketype)
{
	unsigned long flags;
	struct rcu_data *rdp_gp = rdp->nocb_gp_rdp;

	raw_spin_lock_irqsave(&rdp_gp->nocb_gp_lock, flags);
	if (waketype == RCU_NOCB_WAKE_LAZY && rdp_gp->nocb_defer_wakeup == RCU_NOCB_WAKE_NOT) {
		mod_timer(&rdp_gp->nocb_timer, jiffies + rcu_get_jiffies_lazy_flush());
		WRITE_ONCE(rdp_gp->nocb_defer_wakeup, waketype);
	} else if (waketype == RCU_NOCB_WAKE_BYPASS) {
		mod_timer(&rdp_gp->nocb_timer, jiffies + 2);
		WRITE_ONCE(rdp_gp->nocb_defer_wakeup, waketype);
	} else {
		if (rdp_gp->nocb_defer_wakeup < RCU_NOCB_WAKE)
			mod_timer(&rdp_gp->nocb_timer, jiffies + 1);
		if (rdp_gp->nocb_defer_wakeup < waketype)
			WRITE_ONCE(rdp_gp->nocb_defer_wakeup, waketype);
	}
	raw_spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
}

/* Moves the bypass (and rhp, if given) into cblist's newest segment.
 * nocb_lock held. False only if rhp was given and the bypass was empty:
 * the caller then queues rhp itself. */
static bool rcu_nocb_do_flush_bypass(struct rcu_data *rdp, struct rcu_head *rhp_in, unsigned long j, bool lazy)
{
	struct rcu_cblist rcl;
	struct rcu_head *rhp = rhp_in;

	WARN_ON_ONCE(!rcu_rdp_is_offloaded(rdp));
	lockdep_assert_held(&rdp->nocb_lock);
	if (rhp && !rcu_cblist_n_cbs(&rdp->nocb_bypass)) {
		rcu_nocb_bypass_unlock(rdp);
		return false;
	}
	if (rhp)
		rcu_segcblist_inc_len(&rdp->cblist);
	/* A lazy callback stays behind the bypass's, in order. */
	if (lazy && rhp) {
		rcu_cblist_enqueue(&rdp->nocb_bypass, rhp);
		rhp = NULL;
	}
	rcu_cblist_flush_enqueue(&rcl, &rdp->nocb_bypass, rhp);
	WRITE_ONCE(rdp->lazy_len, 0);
	rcu_segcblist_insert_pend_cbs(&rdp->cblist, &rcl);
	WRITE_ONCE(rdp->nocb_bypass_first, j);
	rcu_nocb_bypass_unlock(rdp);
	return true;
}

extern "C" {

bool rcu_nocb_flush_bypass(struct rcu_data *rdp, struct rcu_head *rhp, unsigned long j, bool lazy)
{
	if (!rcu_rdp_is_offloaded(rdp))
		return true;
	rcu_nocb_bypass_lock(rdp);
	return rcu_nocb_do_flush_bypass(rdp, rhp, j, lazy);
}

void rcu_nocb_try_flush_bypass(struct rcu_data *rdp, unsigned long j)
{
	if (!rcu_rdp_is_offloaded(rdp) || !rcu_nocb_bypass_trylock(rdp))
		return;
	WARN_ON_ONCE(!rcu_nocb_do_flush_bypass(rdp, NULL, j, false));
}

} // extern "C"

/* Moves callbacks on without waking anyone, if a grace period they wait
 * for has ended since the last time this jiffy. nocb_lock held. */
static void rcu_nocb_advance_from_enqueue(struct rcu_data *rdp, unsigned long j)
{
	unsigned long cur_gp_seq;

	if (j != rdp->nocb_gp_adv_time && rcu_segcblist_nextgp(&rdp->cblist, &cur_gp_seq) &&
	    rcu_seq_done(&rdp->mynode->gp_seq, cur_gp_seq)) {
		rcu_advance_cbs_nowake(rdp->mynode, rdp);
		rdp->nocb_gp_adv_time = j;
	}
}

/* Decides whether the leader must hear about a new callback. nocb_lock
 * held; releases it (interrupts stay as the caller left them). */
static void __call_rcu_nocb_wake(struct rcu_data *rdp, bool was_alldone, unsigned long flags)
{
	long bypass_len;
	unsigned long j = jiffies;
	long lazy_len;
	long len;
	struct task_struct *t = READ_ONCE(rdp->nocb_gp_kthread);

	if (rcu_nocb_poll || !t) {
		raw_spin_unlock(&rdp->nocb_lock);
		return;
	}
	len = rcu_segcblist_n_cbs(&rdp->cblist);
	bypass_len = rcu_cblist_n_cbs(&rdp->nocb_bypass);
	lazy_len = READ_ONCE(rdp->lazy_len);
	if (was_alldone) {
		rdp->qlen_last_fqs_check = len;
		if (bypass_len && bypass_len == lazy_len) {
			raw_spin_unlock(&rdp->nocb_lock);
			wake_nocb_gp_defer(rdp, RCU_NOCB_WAKE_LAZY);
		} else if (!irqs_disabled_flags(flags) && cpu_online(rdp->cpu)) {
			raw_spin_unlock(&rdp->nocb_lock);
			wake_nocb_gp(rdp, false);
		} else {
			raw_spin_unlock(&rdp->nocb_lock);
			wake_nocb_gp_defer(rdp, RCU_NOCB_WAKE);
		}
	} else if (len > rdp->qlen_last_fqs_check + qhimark) {
		/* A flood: make sure the threads keep up. */
		rdp->qlen_last_fqs_check = len;
		rcu_nocb_advance_from_enqueue(rdp, j);
		smp_mb(); /* the enqueue comes before the timer-pending test */
		if ((rdp->nocb_cb_sleep || !rcu_segcblist_ready_cbs(&rdp->cblist)) &&
		    !timer_pending(&rdp->nocb_gp_rdp->nocb_timer)) {
			raw_spin_unlock(&rdp->nocb_lock);
			wake_nocb_gp_defer(rdp, RCU_NOCB_WAKE_FORCE);
		} else {
			raw_spin_unlock(&rdp->nocb_lock);
		}
	} else {
		raw_spin_unlock(&rdp->nocb_lock);
	}
}

/* Queues rhp on the bypass, or says no (false) so that the caller queues
 * it on cblist with nocb_lock held, was_alldone set. Interrupts off. */
static bool rcu_nocb_try_bypass(struct rcu_data *rdp, struct rcu_head *rhp, bool *was_alldone,
				unsigned long flags, bool lazy)
{
	unsigned long c;
	unsigned long j = jiffies;
	long ncbs = rcu_cblist_n_cbs(&rdp->nocb_bypass);
	bool bypass_is_lazy = ncbs == READ_ONCE(rdp->lazy_len);
	int lim = nocb_nobypass_lim_per_jiffy;

	lockdep_assert_irqs_disabled();

	/* Until the scheduler runs fully, bypassing buys nothing. */
	if (rcu_scheduler_active != RCU_SCHEDULER_RUNNING) {
		raw_spin_lock(&rdp->nocb_lock);
		WARN_ON_ONCE(rcu_cblist_n_cbs(&rdp->nocb_bypass));
		*was_alldone = !rcu_segcblist_pend_cbs(&rdp->cblist);
		return false;
	}

	/* Direct enqueues counted per jiffy; the excess carries over. */
	if (j == rdp->nocb_nobypass_last) {
		c = rdp->nocb_nobypass_count + 1;
	} else {
		WRITE_ONCE(rdp->nocb_nobypass_last, j);
		long carry = (long)rdp->nocb_nobypass_count - lim;

		c = (unsigned long)clamp(carry, 0L, (long)lim);
	}
	WRITE_ONCE(rdp->nocb_nobypass_count, (int)c);

	if ((long)c < lim && !lazy) {
		raw_spin_lock(&rdp->nocb_lock);
		*was_alldone = !rcu_segcblist_pend_cbs(&rdp->cblist);
		WARN_ON_ONCE(!rcu_nocb_flush_bypass(rdp, NULL, j, false));
		WARN_ON_ONCE(rcu_cblist_n_cbs(&rdp->nocb_bypass));
		return false;
	}

	/* Time, or the bypass's length, says flush rather than bypass. */
	if ((ncbs && !bypass_is_lazy && j != READ_ONCE(rdp->nocb_bypass_first)) ||
	    (ncbs && bypass_is_lazy &&
	     time_after(j, READ_ONCE(rdp->nocb_bypass_first) + rcu_get_jiffies_lazy_flush())) ||
	    ncbs >= qhimark) {
		raw_spin_lock(&rdp->nocb_lock);
		*was_alldone = !rcu_segcblist_pend_cbs(&rdp->cblist);
		if (!rcu_nocb_flush_bypass(rdp, rhp, j, lazy)) {
			WARN_ON_ONCE(rcu_cblist_n_cbs(&rdp->nocb_bypass));
			return false; /* bypass was empty: queue directly */
		}
		rcu_nocb_advance_from_enqueue(rdp, j);
		__call_rcu_nocb_wake(rdp, *was_alldone, flags);
		return true;
	}

	rcu_nocb_bypass_lock(rdp);
	ncbs = rcu_cblist_n_cbs(&rdp->nocb_bypass);
	rcu_segcblist_inc_len(&rdp->cblist); /* counted before it is queued */
	rcu_cblist_enqueue(&rdp->nocb_bypass, rhp);
	if (lazy)
		WRITE_ONCE(rdp->lazy_len, rdp->lazy_len + 1);
	if (!ncbs)
		WRITE_ONCE(rdp->nocb_bypass_first, j);
	rcu_nocb_bypass_unlock(rdp);

	/* The first bypass callback, or the first non-lazy one behind lazy
	 * ones, may need the leader to hear of it. */
	if (ncbs == 0 || (bypass_is_lazy && !lazy)) {
		raw_spin_lock(&rdp->nocb_lock);
		if (!rcu_segcblist_pend_cbs(&rdp->cblist))
			__call_rcu_nocb_wake(rdp, true, flags);
		else
			raw_spin_unlock(&rdp->nocb_lock);
	}
	return true;
}

extern "C" {

/* The offloaded path of call_rcu; interrupts off, flags as saved. */
void call_rcu_nocb(struct rcu_data *rdp, struct rcu_head *head, rcu_callback_t func, unsigned long flags,
		   bool lazy)
{
	bool was_alldone;

	if (!rcu_nocb_try_bypass(rdp, head, &was_alldone, flags, lazy)) {
		/* nocb_lock is held here. */
		rcu_segcblist_enqueue(&rdp->cblist, head);
		__call_rcu_nocb_wake(rdp, was_alldone, flags);
	}
}

} // extern "C"

/* Performs a pending deferred wake-up at or above level. */
static bool do_nocb_deferred_wakeup_common(struct rcu_data *rdp_gp, struct rcu_data *rdp, int level,
					   unsigned long flags)
{
	int ndw;

	if (!rdp_gp || READ_ONCE(rdp_gp->nocb_defer_wakeup) < level) {
		raw_spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
		return false;
	}
	ndw = rdp_gp->nocb_defer_wakeup;
	return __wake_nocb_gp(rdp_gp, rdp, ndw == RCU_NOCB_WAKE_FORCE, flags);
}

static void do_nocb_deferred_wakeup_timer(struct timer_list *t)
{
	unsigned long flags;
	struct rcu_data *rdp = container_of(t, struct rcu_data, nocb_timer);

	WARN_ON_ONCE(rdp->nocb_gp_rdp != rdp);
	raw_spin_lock_irqsave(&rdp->nocb_gp_lock, flags);
	smp_mb__after_spinlock();
	do_nocb_deferred_wakeup_common(rdp, rdp, RCU_NOCB_WAKE_BYPASS, flags);
}

extern "C" {

/* True if a deferred wake-up of level 3 or more waits for this CPU's
 * leader. */
bool rcu_nocb_need_deferred_wakeup(struct rcu_data *rdp, int level)
{
	return rdp->nocb_gp_rdp && READ_ONCE(rdp->nocb_gp_rdp->nocb_defer_wakeup) >= level;
}

bool do_nocb_deferred_wakeup(struct rcu_data *rdp)
{
	unsigned long flags;
	struct rcu_data *rdp_gp = rdp->nocb_gp_rdp;

	if (!rdp_gp || !rcu_nocb_need_deferred_wakeup(rdp, RCU_NOCB_WAKE))
		return false;
	raw_spin_lock_irqsave(&rdp_gp->nocb_gp_lock, flags);
	return do_nocb_deferred_wakeup_common(rdp_gp, rdp, RCU_NOCB_WAKE, flags);
}

void rcu_nocb_flush_deferred_wakeup(void) { do_nocb_deferred_wakeup(this_cpu_ptr(&rcu_data)); }

/* New callbacks reached an idle offloaded list: the leader must look. */
void rcu_nocb_wake_gp(struct rcu_data *rdp) { wake_nocb_gp(rdp, false); }

} // extern "C"

/* One pass of a leader's thread over its offloaded members. */
static void nocb_gp_wait(struct rcu_data *my_rdp)
{
	bool bypass = false;
	int __maybe_unused cpu = my_rdp->cpu;
	unsigned long cur_gp_seq;
	unsigned long flags;
	bool gotcbs = false;
	unsigned long j = jiffies;
	bool lazy = false;
	bool needwait_gp = false;
	bool needwake;
	bool needwake_gp;
	struct rcu_data *rdp;
	struct rcu_data *rdp_toggling = NULL;
	struct rcu_node *rnp;
	unsigned long wait_gp_seq = 0;
	bool wasempty = false;

	WARN_ON_ONCE(my_rdp->nocb_gp_rdp != my_rdp);
	list_for_each_entry(rdp, &my_rdp->nocb_head_rdp, nocb_entry_rdp) {
		long bypass_ncbs;
		bool flush_bypass = false;
		long lazy_ncbs;

		raw_spin_lock_irqsave(&rdp->nocb_lock, flags);
		bypass_ncbs = rcu_cblist_n_cbs(&rdp->nocb_bypass);
		lazy_ncbs = READ_ONCE(rdp->lazy_len);
		if (bypass_ncbs && (lazy_ncbs == bypass_ncbs) &&
		    (time_after(j, READ_ONCE(rdp->nocb_bypass_first) + rcu_get_jiffies_lazy_flush()) ||
		     bypass_ncbs > 2 * qhimark))
			flush_bypass = true;
		else if (bypass_ncbs && (lazy_ncbs != bypass_ncbs) &&
			 (time_after(j, READ_ONCE(rdp->nocb_bypass_first) + 1) || bypass_ncbs > 2 * qhimark))
			flush_bypass = true;
		else if (!bypass_ncbs && rcu_segcblist_empty(&rdp->cblist)) {
			raw_spin_unlock_irqrestore(&rdp->nocb_lock, flags);
			continue;
		}
		if (flush_bypass) {
			rcu_nocb_try_flush_bypass(rdp, j);
			bypass_ncbs = rcu_cblist_n_cbs(&rdp->nocb_bypass);
			lazy_ncbs = READ_ONCE(rdp->lazy_len);
		}
		if (bypass_ncbs) {
			if (bypass_ncbs == lazy_ncbs)
				lazy = true;
			else
				bypass = true;
		}
		rnp = rdp->mynode;

		/* Give new callbacks a grace period; move on finished ones. */
		needwake_gp = false;
		if (!rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL) ||
		    (rcu_segcblist_nextgp(&rdp->cblist, &cur_gp_seq) && rcu_seq_done(&rnp->gp_seq, cur_gp_seq))) {
			raw_spin_lock_rcu_node(rnp);
			needwake_gp = rcu_advance_cbs(rnp, rdp);
			wasempty = rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL);
			raw_spin_unlock_rcu_node(rnp);
		}
		WARN_ON_ONCE(wasempty && !rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL));
		if (rcu_segcblist_nextgp(&rdp->cblist, &cur_gp_seq)) {
			if (!needwait_gp || ULONG_CMP_LT(cur_gp_seq, wait_gp_seq))
				wait_gp_seq = cur_gp_seq;
			needwait_gp = true;
		}
		if (rcu_segcblist_ready_cbs(&rdp->cblist)) {
			needwake = READ_ONCE(rdp->nocb_cb_sleep);
			WRITE_ONCE(rdp->nocb_cb_sleep, false);
		} else {
			needwake = false;
		}
		raw_spin_unlock_irqrestore(&rdp->nocb_lock, flags);
		if (needwake) {
			swake_up_one(&rdp->nocb_cb_wq);
			gotcbs = true;
		}
		if (needwake_gp)
			rcu_gp_kthread_wake();
	}

	my_rdp->nocb_gp_bypass = bypass;
	my_rdp->nocb_gp_gp = needwait_gp;
	my_rdp->nocb_gp_seq = needwait_gp ? wait_gp_seq : 0;

	if (!rcu_nocb_poll) {
		if (lazy && !bypass)
			wake_nocb_gp_defer(my_rdp, RCU_NOCB_WAKE_LAZY);
		else if (bypass)
			wake_nocb_gp_defer(my_rdp, RCU_NOCB_WAKE_BYPASS);
	}

	if (rcu_nocb_poll) {
		if (list_empty(&my_rdp->nocb_head_rdp)) {
			raw_spin_lock_irqsave(&my_rdp->nocb_gp_lock, flags);
			if (!my_rdp->nocb_toggling_rdp)
				WRITE_ONCE(my_rdp->nocb_gp_sleep, true);
			raw_spin_unlock_irqrestore(&my_rdp->nocb_gp_lock, flags);
			rcu_nocb_swait(&my_rdp->nocb_gp_wq, TASK_INTERRUPTIBLE,
				       [&] { return !READ_ONCE(my_rdp->nocb_gp_sleep); });
		} else {
			schedule_timeout_idle(1);
		}
	} else if (!needwait_gp) {
		rcu_nocb_swait(&my_rdp->nocb_gp_wq, TASK_INTERRUPTIBLE,
			       [&] { return !READ_ONCE(my_rdp->nocb_gp_sleep); });
	} else {
		rnp = my_rdp->mynode;
		rcu_nocb_swait(&rnp->nocb_gp_wq[rcu_seq_ctr(wait_gp_seq) & 0x1], TASK_INTERRUPTIBLE, [&] {
			return rcu_seq_done(&rnp->gp_seq, wait_gp_seq) || !READ_ONCE(my_rdp->nocb_gp_sleep);
		});
	}

	if (!rcu_nocb_poll) {
		raw_spin_lock_irqsave(&my_rdp->nocb_gp_lock, flags);
		rdp_toggling = my_rdp->nocb_toggling_rdp;
		if (rdp_toggling)
			my_rdp->nocb_toggling_rdp = NULL;
		if (my_rdp->nocb_defer_wakeup > RCU_NOCB_WAKE_NOT) {
			WRITE_ONCE(my_rdp->nocb_defer_wakeup, RCU_NOCB_WAKE_NOT);
			timer_delete(&my_rdp->nocb_timer);
		}
		WRITE_ONCE(my_rdp->nocb_gp_sleep, true);
		raw_spin_unlock_irqrestore(&my_rdp->nocb_gp_lock, flags);
	} else {
		rdp_toggling = READ_ONCE(my_rdp->nocb_toggling_rdp);
		if (rdp_toggling) {
			raw_spin_lock_irqsave(&my_rdp->nocb_gp_lock, flags);
			my_rdp->nocb_toggling_rdp = NULL;
			raw_spin_unlock_irqrestore(&my_rdp->nocb_gp_lock, flags);
		}
	}

	/* Apply a pending offload switch of one member. */
	if (rdp_toggling) {
		raw_spin_lock_irqsave(&rdp_toggling->nocb_lock, flags);
		if (rcu_rdp_is_offloaded(rdp_toggling)) {
			list_del(&rdp_toggling->nocb_entry_rdp);
			rcu_segcblist_set_offloaded(&rdp_toggling->cblist, false);
		} else {
			list_add_tail(&rdp_toggling->nocb_entry_rdp, &my_rdp->nocb_head_rdp);
			rcu_segcblist_set_offloaded(&rdp_toggling->cblist, true);
		}
		raw_spin_unlock_irqrestore(&rdp_toggling->nocb_lock, flags);
		swake_up_one(&rdp_toggling->nocb_state_wq);
	}

	my_rdp->nocb_gp_seq = -1;
	WARN_ON(signal_pending(current));
	(void)gotcbs;
}

static int rcu_nocb_gp_kthread(void *arg)
{
	struct rcu_data *rdp = (struct rcu_data *)arg;

	for (;;) {
		WRITE_ONCE(rdp->nocb_gp_loops, rdp->nocb_gp_loops + 1);
		nocb_gp_wait(rdp);
		cond_resched();
	}
	return 0;
}

static bool nocb_cb_wait_cond(struct rcu_data *rdp)
{
	return !READ_ONCE(rdp->nocb_cb_sleep) || kthread_should_park();
}

/* One pass of a CPU's callback thread: run what is ready. */
static void nocb_cb_wait(struct rcu_data *rdp)
{
	unsigned long cur_gp_seq;
	unsigned long flags;
	bool needwake_gp = false;
	struct rcu_node *rnp = rdp->mynode;

	rcu_nocb_swait(&rdp->nocb_cb_wq, TASK_INTERRUPTIBLE, [&] { return nocb_cb_wait_cond(rdp); });
	if (kthread_should_park()) {
		if (READ_ONCE(rdp->nocb_cb_sleep)) {
			WARN_ON_ONCE(rcu_segcblist_n_cbs(&rdp->cblist));
			kthread_parkme();
		}
	} else if (READ_ONCE(rdp->nocb_cb_sleep)) {
		WARN_ON(signal_pending(current));
	}

	WARN_ON_ONCE(!rcu_rdp_is_offloaded(rdp));
	local_irq_save(flags);
	rcu_momentary_eqs();
	local_irq_restore(flags);
	local_bh_disable();
	rcu_do_batch(rdp);
	local_bh_enable();

	raw_spin_lock_irqsave(&rdp->nocb_lock, flags);
	if (rcu_segcblist_nextgp(&rdp->cblist, &cur_gp_seq) && rcu_seq_done(&rnp->gp_seq, cur_gp_seq) &&
	    raw_spin_trylock_rcu_node(rnp)) {
		needwake_gp = rcu_advance_cbs(rdp->mynode, rdp);
		raw_spin_unlock_rcu_node(rnp);
	}
	WRITE_ONCE(rdp->nocb_cb_sleep, !rcu_segcblist_ready_cbs(&rdp->cblist));
	raw_spin_unlock_irqrestore(&rdp->nocb_lock, flags);
	if (needwake_gp)
		rcu_gp_kthread_wake();
}

static int rcu_nocb_cb_kthread(void *arg)
{
	struct rcu_data *rdp = (struct rcu_data *)arg;

	for (;;) {
		nocb_cb_wait(rdp);
		cond_resched();
	}
	return 0;
}

/* Posts a member's offload switch to its leader; true if the leader's
 * thread must be woken to apply it. */
static bool rcu_nocb_queue_toggle_rdp(struct rcu_data *rdp)
{
	struct rcu_data *rdp_gp = rdp->nocb_gp_rdp;
	unsigned long flags;
	bool wake_gp = false;

	raw_spin_lock_irqsave(&rdp_gp->nocb_gp_lock, flags);
	WARN_ON_ONCE(rdp_gp->nocb_toggling_rdp);
	rdp_gp->nocb_toggling_rdp = rdp;
	if (rdp_gp->nocb_gp_sleep) {
		rdp_gp->nocb_gp_sleep = false;
		wake_gp = true;
	}
	raw_spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
	return wake_gp;
}

static bool rcu_nocb_rdp_offload_wait_cond(struct rcu_data *rdp, bool want)
{
	unsigned long flags;
	bool ret;

	raw_spin_lock_irqsave(&rdp->nocb_lock, flags);
	ret = rcu_rdp_is_offloaded(rdp) == want;
	raw_spin_unlock_irqrestore(&rdp->nocb_lock, flags);
	return ret;
}

static int rcu_nocb_rdp_deoffload(struct rcu_data *rdp)
{
	unsigned long flags;
	bool wake_gp;
	struct rcu_data *rdp_gp = rdp->nocb_gp_rdp;

	WARN_ON_ONCE(cpu_online(rdp->cpu) && rdp->cpu != (int)raw_smp_processor_id());
	pr_info("rcu: De-offloading %d\n", rdp->cpu);
	rcu_barrier(); /* nothing of its may stay behind in the threads */
	if (rdp->nocb_cb_kthread)
		kthread_park(rdp->nocb_cb_kthread);
	raw_spin_lock_irqsave(&rdp->nocb_lock, flags);
	WARN_ON_ONCE(rcu_cblist_n_cbs(&rdp->nocb_bypass));
	WARN_ON_ONCE(rcu_segcblist_n_cbs(&rdp->cblist));
	raw_spin_unlock_irqrestore(&rdp->nocb_lock, flags);
	wake_gp = rcu_nocb_queue_toggle_rdp(rdp);
	mutex_lock(&rdp_gp->nocb_gp_kthread_mutex);
	if (rdp_gp->nocb_gp_kthread) {
		if (wake_gp)
			wake_up_process(rdp_gp->nocb_gp_kthread);
		rcu_nocb_swait(&rdp->nocb_state_wq, TASK_UNINTERRUPTIBLE,
			       [&] { return rcu_nocb_rdp_offload_wait_cond(rdp, false); });
	} else {
		raw_spin_lock_irqsave(&rdp->nocb_lock, flags);
		rcu_segcblist_set_offloaded(&rdp->cblist, false);
		list_del(&rdp->nocb_entry_rdp);
		raw_spin_unlock_irqrestore(&rdp->nocb_lock, flags);
		/* No thread took the toggle: take it back. */
		raw_spin_lock_irqsave(&rdp_gp->nocb_gp_lock, flags);
		rdp_gp->nocb_toggling_rdp = NULL;
		raw_spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
	}
	mutex_unlock(&rdp_gp->nocb_gp_kthread_mutex);
	return 0;
}


static int rcu_nocb_rdp_offload(struct rcu_data *rdp)
{
	bool wake_gp;
	struct rcu_data *rdp_gp = rdp->nocb_gp_rdp;

	WARN_ON_ONCE(cpu_online(rdp->cpu));
	if (!rdp_gp)
		return -EINVAL; /* offloading was not set up at boot */
	if (WARN_ON_ONCE(!rdp_gp->nocb_gp_kthread))
		return -EINVAL;
	pr_info("rcu: Offloading %d\n", rdp->cpu);
	WARN_ON_ONCE(rcu_cblist_n_cbs(&rdp->nocb_bypass));
	WARN_ON_ONCE(rcu_segcblist_n_cbs(&rdp->cblist));
	wake_gp = rcu_nocb_queue_toggle_rdp(rdp);
	if (wake_gp)
		wake_up_process(rdp_gp->nocb_gp_kthread);
	rcu_nocb_swait(&rdp->nocb_state_wq, TASK_UNINTERRUPTIBLE,
		       [&] { return rcu_nocb_rdp_offload_wait_cond(rdp, true); });
	if (rdp->nocb_cb_kthread)
		kthread_unpark(rdp->nocb_cb_kthread);
	return 0;
}

/* Switches an offline CPU's offloading on or off; an online CPU's list is
 * in use and cannot change hands. */
static int rcu_nocb_cpu_switch(int cpu, bool offload)
{
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	int ret = 0;

	cpus_read_lock();
	mutex_lock(&rcu_state.nocb_mutex);
	if (rcu_rdp_is_offloaded(rdp) != offload) {
		if (rcu_rdp_cpu_online(rdp)) {
			pr_info("rcu: NOCB: Cannot CB-%s online CPU %d\n", offload ? "offload" : "deoffload", rdp->cpu);
			ret = -EINVAL;
		} else if (offload) {
			ret = rcu_nocb_rdp_offload(rdp);
			if (!ret)
				cpumask_set_cpu(cpu, rcu_nocb_mask);
		} else {
			ret = rcu_nocb_rdp_deoffload(rdp);
			if (!ret)
				cpumask_clear_cpu(cpu, rcu_nocb_mask);
		}
	}
	mutex_unlock(&rcu_state.nocb_mutex);
	cpus_read_unlock();
	return ret;
}

extern "C" {

int rcu_nocb_cpu_offload(int cpu) { return rcu_nocb_cpu_switch(cpu, true); }

int rcu_nocb_cpu_deoffload(int cpu) { return rcu_nocb_cpu_switch(cpu, false); }

void rcu_bind_current_to_nocb(void)
{
	if (cpumask_available(rcu_nocb_mask) && !cpumask_empty(rcu_nocb_mask))
		WARN_ON(set_cpus_allowed_ptr(current, rcu_nocb_mask));
}

/* Creates a CPU's callback thread and, with the first member, its
 * leader's grace-period thread. A failure sends the CPU back to the soft
 * interrupt path so that its callbacks are never stranded. */
void rcu_spawn_cpu_nocb_kthread(int cpu)
{
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	struct rcu_data *rdp_gp;
	struct task_struct *t;

	if (!rcu_scheduler_fully_active || !rcu_state.nocb_is_setup)
		return;
	if (rdp->nocb_cb_kthread)
		return;
	rdp_gp = rdp->nocb_gp_rdp;
	if (!rdp_gp)
		return;

	mutex_lock(&rdp_gp->nocb_gp_kthread_mutex);
	if (!rdp_gp->nocb_gp_kthread) {
		t = kthread_create(rcu_nocb_gp_kthread, rdp_gp, "rcuog/%d", rdp_gp->cpu);
		if (WARN_ONCE(IS_ERR(t), "%s: Could not start rcuo GP kthread, OOM is now expected behavior\n",
			      __func__)) {
			mutex_unlock(&rdp_gp->nocb_gp_kthread_mutex);
			goto err;
		}
		if (kthread_prio) {
			struct sched_param sp = {.sched_priority = kthread_prio};

			sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
		}
		WRITE_ONCE(rdp_gp->nocb_gp_kthread, t);
		wake_up_process(t);
	}
	mutex_unlock(&rdp_gp->nocb_gp_kthread_mutex);

	t = kthread_create(rcu_nocb_cb_kthread, rdp, "rcuo%c/%d", rcu_state.abbr, cpu);
	if (WARN_ONCE(IS_ERR(t), "%s: Could not start rcuo CB kthread, OOM is now expected behavior\n", __func__))
		goto err;
	if (rcu_rdp_is_offloaded(rdp))
		wake_up_process(t);
	else
		kthread_park(t);
	WRITE_ONCE(rdp->nocb_cb_kthread, t);
	WRITE_ONCE(rdp->nocb_gp_kthread, rdp_gp->nocb_gp_kthread);
	return;

err:
	WARN_ON_ONCE(system_state > SYSTEM_BOOTING && rcu_segcblist_n_cbs(&rdp->cblist));
	mutex_lock(&rcu_state.nocb_mutex);
	if (rcu_rdp_is_offloaded(rdp)) {
		rcu_nocb_rdp_deoffload(rdp);
		cpumask_clear_cpu(cpu, rcu_nocb_mask);
	}
	mutex_unlock(&rcu_state.nocb_mutex);
}

} // extern "C"

/* Groups the possible CPUs under leaders, about sqrt(nr_cpu_ids) a group,
 * and lists the offloaded ones on their leader. */
static void rcu_organize_nocb_kthreads(void)
{
	unsigned int cpu;
	bool firsttime = true;
	bool gotnocbs = false;
	bool gotnocbscbs = true;
	int ls = rcu_nocb_gp_stride;
	int nl = 0;
	struct rcu_data *rdp;
	struct rcu_data *rdp_gp = NULL;

	if (!cpumask_available(rcu_nocb_mask))
		return;
	if (ls == -1) {
		ls = (int)(nr_cpu_ids / int_sqrt(nr_cpu_ids));
		rcu_nocb_gp_stride = ls;
	}
	for_each_possible_cpu(cpu) {
		rdp = per_cpu_ptr(&rcu_data, cpu);
		if ((int)cpu >= nl) {
			/* A new group, led by this CPU. */
			gotnocbs = true;
			nl = ((int)cpu / ls + 1) * ls;
			rdp->nocb_gp_rdp = rdp;
			rdp_gp = rdp;
			INIT_LIST_HEAD(&rdp->nocb_head_rdp);
			if (dump_tree) {
				if (!firsttime)
					pr_cont("%s\n", gotnocbscbs ? "" : " (self only)");
				gotnocbscbs = false;
				firsttime = false;
				pr_alert("rcu: %s: No-CB GP kthread CPU %d:", __func__, cpu);
			}
		} else {
			gotnocbscbs = true;
			if (dump_tree)
				pr_cont(" %d", cpu);
		}
		rdp->nocb_gp_rdp = rdp_gp;
		if (cpumask_test_cpu(cpu, rcu_nocb_mask))
			list_add_tail(&rdp->nocb_entry_rdp, &rdp_gp->nocb_head_rdp);
	}
	if (gotnocbs && dump_tree)
		pr_cont("%s\n", gotnocbscbs ? "" : " (self only)");
}

/* The offload fields of every possible CPU, before any is used. */
void rcu_boot_init_nocb_percpu_data(struct rcu_data *rdp)
{
	init_swait_queue_head(&rdp->nocb_cb_wq);
	init_swait_queue_head(&rdp->nocb_gp_wq);
	init_swait_queue_head(&rdp->nocb_state_wq);
	raw_spin_lock_init(&rdp->nocb_lock);
	raw_spin_lock_init(&rdp->nocb_bypass_lock);
	raw_spin_lock_init(&rdp->nocb_gp_lock);
	timer_setup(&rdp->nocb_timer, do_nocb_deferred_wakeup_timer, 0);
	rcu_cblist_init(&rdp->nocb_bypass);
	WRITE_ONCE(rdp->lazy_len, 0);
	mutex_init(&rdp->nocb_gp_kthread_mutex);
	INIT_LIST_HEAD(&rdp->nocb_entry_rdp);
	INIT_LIST_HEAD(&rdp->nocb_head_rdp);
}

extern "C" {

} // extern "C"

/* Lazy callbacks may wait seconds for company; under memory pressure they
 * are flushed towards a grace period at once. Never blocks on the offload
 * mutex: while it is busy there is nothing to report. */
static bool lazy_shrinker_trylock(void)
{
	if (WARN_ON_ONCE(!cpumask_available(rcu_nocb_mask)))
		return false;
	return mutex_trylock(&rcu_state.nocb_mutex);
}

static unsigned long lazy_rcu_shrink_count(struct shrinker *shrink, struct shrink_control *sc)
{
	unsigned long count = 0;
	unsigned int cpu;

	if (!lazy_shrinker_trylock())
		return 0;
	for_each_cpu(cpu, rcu_nocb_mask)
		count += READ_ONCE(per_cpu_ptr(&rcu_data, cpu)->lazy_len);
	mutex_unlock(&rcu_state.nocb_mutex);
	return count ? count : SHRINK_EMPTY;
}

static unsigned long lazy_rcu_shrink_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	unsigned long count = 0;
	unsigned int cpu;

	if (!lazy_shrinker_trylock())
		return 0;
	for_each_cpu(cpu, rcu_nocb_mask) {
		struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
		unsigned long flags;
		long lazy;

		if (WARN_ON_ONCE(!rcu_rdp_is_offloaded(rdp)))
			continue;
		if (!READ_ONCE(rdp->lazy_len))
			continue;
		rcu_nocb_lock_irqsave(rdp, flags);
		lazy = READ_ONCE(rdp->lazy_len);
		if (!lazy) {
			rcu_nocb_unlock_irqrestore(rdp, flags);
			continue;
		}
		rcu_nocb_try_flush_bypass(rdp, jiffies);
		rcu_nocb_unlock_irqrestore(rdp, flags);
		wake_nocb_gp(rdp, false);
		sc->nr_to_scan -= min_t(unsigned long, lazy, sc->nr_to_scan);
		count += lazy;
		if (sc->nr_to_scan == 0)
			break;
	}
	mutex_unlock(&rcu_state.nocb_mutex);
	return count ? count : SHRINK_STOP;
}

extern "C" {

void rcu_init_nohz(void)
{
	unsigned int cpu;
	struct rcu_data *rdp;

	/* Full-dynticks CPUs would be offloaded too; this build has none. */
	if (!rcu_state.nocb_is_setup)
		return;

	struct shrinker *lazy_rcu_shrinker = shrinker_alloc(0, "rcu-lazy");

	if (!lazy_rcu_shrinker) {
		pr_err("rcu: Failed to allocate lazy_rcu shrinker!\n");
	} else {
		lazy_rcu_shrinker->count_objects = lazy_rcu_shrink_count;
		lazy_rcu_shrinker->scan_objects = lazy_rcu_shrink_scan;
		shrinker_register(lazy_rcu_shrinker);
	}
	if (!cpumask_subset(rcu_nocb_mask, cpu_possible_mask)) {
		pr_info("rcu: \tNote: kernel parameter 'rcu_nocbs=', 'nohz_full', or 'isolcpus=' contains nonexistent CPUs.\n");
		cpumask_and(rcu_nocb_mask, cpu_possible_mask, rcu_nocb_mask);
	}
	if (cpumask_empty(rcu_nocb_mask))
		pr_info("rcu: \tOffload RCU callbacks from CPUs: (none).\n");
	else
		pr_info("rcu: \tOffload RCU callbacks from CPUs: %*pbl.\n", cpumask_pr_args(rcu_nocb_mask));
	if (rcu_nocb_poll)
		pr_info("rcu: \tPoll for callbacks from no-CBs CPUs.\n");

	for_each_cpu(cpu, rcu_nocb_mask) {
		rdp = per_cpu_ptr(&rcu_data, cpu);
		if (rcu_segcblist_empty(&rdp->cblist))
			rcu_segcblist_init(&rdp->cblist);
		rcu_segcblist_set_offloaded(&rdp->cblist, true);
	}
	rcu_organize_nocb_kthreads();
}

} // extern "C"
