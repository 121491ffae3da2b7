// Sleepable RCU: independent domains whose readers may sleep.
//
// Readers bump the per-CPU counter of the pair selected by the low bit of
// srcu_idx. A grace period of a domain is a per-domain state machine run
// by the domain's delayed work on "rcu_gp": first scan (wait until the pair
// new readers no longer enter balances), flip, second scan (the same for
// the other pair), end. Grace-period numbers use the common sequence
// encoding; the counter starts 100 grace periods below the wrap.
//
// A small domain has one update-side lock and keeps every callback on the
// boot CPU's record. A big one queues callbacks on the caller's CPU and
// funnels requests up a combining tree of srcu_node records (see
// srcutree_size.cpp for when a domain grows): a requester stops at the
// first node that already asked for the same grace period, so concurrent
// requesters rarely meet at the top. At a grace period's end the tree
// tells which CPUs' callbacks to run.
//
// Locks: srcu_gp_mutex, then srcu_cb_mutex, then srcu_usage->lock;
// srcu_barrier_mutex stands alone. Node locks are taken one at a time,
// child before parent, never with srcu_usage->lock; a srcu_data lock is
// released before any node lock is taken. Spinlocks are taken with
// interrupts off.
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "srcutree."

#include <korvu/bottom_half.h>
#include <korvu/bug.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/moduleparam.h>
#include <korvu/notifier.h>
#include <korvu/printk.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/srcu.h>
#include <korvu/timekeeping.h>

#include "rcu.h"
#include "rcu_invoke.h"
#include "srcutree_size.h"
#include "tree.h"

#define SRCU_STATE_IDLE 0
#define SRCU_STATE_SCAN1 1
#define SRCU_STATE_SCAN2 2

#define SRCU_INTERVAL 1	     /* jiffies between normal reader checks */
#define SRCU_MAX_INTERVAL 10 /* longest wait between reader checks */
/* Per-CPU requested numbers this far behind are refreshed at a wrap check. */
#define SRCU_NEEDED_LAG 100

static unsigned long exp_holdoff = 25000;
module_param(exp_holdoff, ulong, 0444);
static unsigned long counter_wrap_check = ULONG_MAX >> 2;
module_param(counter_wrap_check, ulong, 0444);
static unsigned long srcu_retry_check_delay = 5;
module_param(srcu_retry_check_delay, ulong, 0444);
static unsigned long srcu_max_nodelay_phase = 1000;
module_param(srcu_max_nodelay_phase, ulong, 0444);
static unsigned long srcu_max_nodelay = 1000;
module_param(srcu_max_nodelay, ulong, 0444);

/* Domains whose grace-period work was requested before srcu_init; linked
 * through their work's list entry. */
static bool srcu_init_done;
static LIST_HEAD(srcu_boot_list);

static void process_srcu(struct work_struct *work);
static void srcu_invoke_callbacks(struct work_struct *work);
static void srcu_delay_timer(struct timer_list *t);

static struct srcu_data *srcu_boot_sdp(struct srcu_struct *ssp) { return per_cpu_ptr(ssp->sda, SRCU_BOOT_CPU); }

static void init_srcu_struct_data(struct srcu_struct *ssp)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);

		spin_lock_init(&sdp->lock);
		rcu_segcblist_init(&sdp->srcu_cblist);
		sdp->srcu_cblist_invoking = false;
		sdp->srcu_gp_seq_needed = ssp->srcu_sup->srcu_gp_seq;
		sdp->srcu_gp_seq_needed_exp = ssp->srcu_sup->srcu_gp_seq;
		sdp->mynode = nullptr;
		sdp->cpu = cpu;
		INIT_WORK(&sdp->work, srcu_invoke_callbacks);
		timer_setup(&sdp->delay_work, srcu_delay_timer, 0);
		sdp->ssp = ssp;
	}
}

/* Sets a domain up; a static one keeps its statically initialised lock
 * (held by the caller) and its records. */
static int init_srcu_struct_fields(struct srcu_struct *ssp, bool is_static)
{
	struct srcu_usage *sup;

	if (!is_static) {
		ssp->srcu_sup = (struct srcu_usage *)kzalloc(sizeof(*ssp->srcu_sup), GFP_KERNEL);
		if (!ssp->srcu_sup)
			return -ENOMEM;
		spin_lock_init(&ssp->srcu_sup->lock);
	}
	sup = ssp->srcu_sup;
	sup->srcu_size_state = SRCU_SIZE_SMALL;
	sup->node = nullptr;
	mutex_init(&sup->srcu_cb_mutex);
	mutex_init(&sup->srcu_gp_mutex);
	mutex_init(&sup->srcu_barrier_mutex);
	ssp->srcu_idx = 0;
	sup->srcu_gp_seq = SRCU_GP_SEQ_INITIAL_VAL;
	sup->srcu_barrier_seq = 0;
	atomic_set(&sup->srcu_barrier_cpu_cnt, 0);
	init_completion(&sup->srcu_barrier_completion);
	INIT_DELAYED_WORK(&sup->work, process_srcu);
	sup->sda_is_static = is_static;
	if (!is_static) {
		ssp->sda = alloc_percpu(struct srcu_data);
		if (!ssp->sda) {
			kfree(sup);
			ssp->srcu_sup = nullptr;
			return -ENOMEM;
		}
	}
	init_srcu_struct_data(ssp);
	sup->srcu_gp_seq_needed_exp = SRCU_GP_SEQ_INITIAL_VAL;
	sup->srcu_last_gp_end = ktime_get_mono_fast_ns();
	if (sup->srcu_size_state == SRCU_SIZE_SMALL && srcu_sizing_policy() == SRCU_SIZING_INIT) {
		/* A static domain may be set up with interrupts off. */
		if (init_srcu_struct_nodes(ssp, GFP_ATOMIC)) {
			WRITE_ONCE(sup->srcu_size_state, SRCU_SIZE_BIG);
		} else if (!is_static) {
			free_percpu(ssp->sda);
			ssp->sda = nullptr;
			kfree(sup);
			ssp->srcu_sup = nullptr;
			return -ENOMEM;
		} else {
			/* Its first use cannot fail: it works small until a
			 * grace-period end finds the memory for its tree. */
			WRITE_ONCE(sup->srcu_size_state, SRCU_SIZE_ALLOC);
		}
	}
	sup->srcu_ssp = ssp;
	/* Marks the domain initialised. */
	smp_store_release(&sup->srcu_gp_seq_needed, SRCU_GP_SEQ_INITIAL_VAL);
	return 0;
}

/* A statically defined domain is completed on its first update-side use. */
static void check_init_srcu_struct(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long flags;

	if (!rcu_seq_state(smp_load_acquire(&sup->srcu_gp_seq_needed)))
		return;
	spin_lock_irqsave(&sup->lock, flags);
	if (rcu_seq_state(sup->srcu_gp_seq_needed))
		init_srcu_struct_fields(ssp, true);
	spin_unlock_irqrestore(&sup->lock, flags);
}

static bool srcu_is_initialised(struct srcu_struct *ssp)
{
	return ssp->srcu_sup && !rcu_seq_state(smp_load_acquire(&ssp->srcu_sup->srcu_gp_seq_needed));
}

extern "C" {

int init_srcu_struct(struct srcu_struct *ssp) { return init_srcu_struct_fields(ssp, false); }

int __srcu_read_lock(struct srcu_struct *ssp)
{
	int idx = READ_ONCE(ssp->srcu_idx) & 0x1;

	this_cpu_inc(ssp->sda->srcu_lock_count[idx].counter);
	smp_mb(); /* the count is seen before the section's accesses */
	return idx;
}

void __srcu_read_unlock(struct srcu_struct *ssp, int idx)
{
	smp_mb(); /* the section's accesses are done before the count */
	this_cpu_inc(ssp->sda->srcu_unlock_count[idx].counter);
}

} // extern "C"

static unsigned long srcu_readers_sum(struct srcu_struct *ssp, atomic_long_t (srcu_data::*counts)[2], int idx)
{
	unsigned long sum = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		sum += atomic_long_read(&(per_cpu_ptr(ssp->sda, cpu)->*counts)[idx]);
	return sum;
}

/* Unlocks are summed first: a reader counted in an unlock is then always
 * counted in its lock, so the sums never balance while it is inside. */
static bool srcu_readers_active_idx_check(struct srcu_struct *ssp, int idx)
{
	unsigned long unlocks = srcu_readers_sum(ssp, &srcu_data::srcu_unlock_count, idx);

	smp_mb(); /* unlock counts before lock counts */
	return srcu_readers_sum(ssp, &srcu_data::srcu_lock_count, idx) == unlocks;
}

static bool srcu_readers_active(struct srcu_struct *ssp)
{
	unsigned long sum = 0;

	for (int idx = 0; idx < 2; idx++)
		sum += srcu_readers_sum(ssp, &srcu_data::srcu_lock_count, idx) -
		       srcu_readers_sum(ssp, &srcu_data::srcu_unlock_count, idx);
	return sum != 0;
}

/* Jiffies until the next reader check: none while an expedited request
 * waits (a bounded number of times per phase), more the longer the grace
 * period has lasted. */
static unsigned long srcu_get_delay(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long jbase = SRCU_INTERVAL;
	unsigned long gpstart;
	unsigned long j;

	if (ULONG_CMP_LT(READ_ONCE(sup->srcu_gp_seq), READ_ONCE(sup->srcu_gp_seq_needed_exp)))
		jbase = 0;
	if (rcu_seq_state(READ_ONCE(sup->srcu_gp_seq))) {
		j = jiffies - 1;
		gpstart = READ_ONCE(sup->srcu_gp_start);
		if (time_after(j, gpstart))
			jbase += j - gpstart;
		if (!jbase) {
			WRITE_ONCE(sup->srcu_n_exp_nodelay, READ_ONCE(sup->srcu_n_exp_nodelay) + 1);
			if (READ_ONCE(sup->srcu_n_exp_nodelay) > srcu_max_nodelay_phase)
				jbase = 1;
		}
	}
	return jbase > SRCU_MAX_INTERVAL ? SRCU_MAX_INTERVAL : jbase;
}

/* A first scan checks once, a second twice; expedited ones once more. */
static bool try_check_zero(struct srcu_struct *ssp, int idx, int trycount)
{
	unsigned long curdelay = srcu_get_delay(ssp);

	for (;;) {
		if (srcu_readers_active_idx_check(ssp, idx))
			return true;
		if (--trycount + !curdelay <= 0)
			return false;
		udelay(srcu_retry_check_delay);
	}
}

static void srcu_flip(struct srcu_struct *ssp)
{
	smp_mb(); /* the scan of the old pair is done before the flip */
	WRITE_ONCE(ssp->srcu_idx, ssp->srcu_idx + 1);
	smp_mb(); /* the flip is seen before the next scan */
}

/* Caller holds srcu_usage->lock. */
static void srcu_gp_start(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;

	WARN_ON_ONCE(ULONG_CMP_GE(sup->srcu_gp_seq, sup->srcu_gp_seq_needed));
	WRITE_ONCE(sup->srcu_gp_start, jiffies);
	WRITE_ONCE(sup->srcu_n_exp_nodelay, 0);
	smp_mb(); /* the requests are seen before the start */
	rcu_seq_start(&sup->srcu_gp_seq);
}

/* Runs sdp's callbacks on its CPU. A CPU that is not online may have no
 * workers at all (one that never came up has none), and its work would
 * wait for ever: any other CPU can run them, under the record's lock. */
static void srcu_queue_cbs_work(struct srcu_data *sdp)
{
	if (cpu_online(sdp->cpu))
		queue_work_on(sdp->cpu, rcu_gp_wq, &sdp->work);
	else
		queue_work(rcu_gp_wq, &sdp->work);
}

static void srcu_schedule_cbs_sdp(struct srcu_data *sdp, unsigned long delay)
{
	if (!delay)
		srcu_queue_cbs_work(sdp);
	else
		timer_reduce(&sdp->delay_work, jiffies + delay);
}

static void srcu_delay_timer(struct timer_list *t)
{
	srcu_queue_cbs_work(container_of(t, struct srcu_data, delay_work));
}

static void srcu_queue_gp_work(struct srcu_struct *ssp, unsigned long delay)
{
	queue_delayed_work(rcu_gp_wq, &ssp->srcu_sup->work, delay);
}

/* Requeues the grace-period work unless every request is met. */
static void srcu_reschedule(struct srcu_struct *ssp, unsigned long delay)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	bool pushgp = true;

	spin_lock_irq(&sup->lock);
	if (ULONG_CMP_GE(sup->srcu_gp_seq, sup->srcu_gp_seq_needed)) {
		if (!WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq)))
			pushgp = false;
	} else if (!rcu_seq_state(sup->srcu_gp_seq)) {
		srcu_gp_start(ssp);
	}
	spin_unlock_irq(&sup->lock);
	if (pushgp)
		srcu_queue_gp_work(ssp, delay);
}

/* Schedules the callbacks of the CPUs below a leaf whose bits are in mask. */
static void srcu_schedule_cbs_snp(struct srcu_struct *ssp, struct srcu_node *snp, unsigned long mask,
				  unsigned long delay)
{
	for (int cpu = snp->grplo; cpu <= snp->grphi; cpu++) {
		if ((mask & (1UL << (cpu - snp->grplo))) && cpu_possible(cpu))
			srcu_schedule_cbs_sdp(per_cpu_ptr(ssp->sda, cpu), delay);
	}
}

/* Marks grace period gpseq's slot dispatched in every node and schedules
 * the CPUs that have callbacks: every CPU until the slots were filled by
 * real grace periods, then only those the leaves recorded. */
static void srcu_gp_end_dispatch(struct srcu_struct *ssp, unsigned long gpseq, int ss_state, unsigned long cbdelay)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	int idx = rcu_seq_ctr(gpseq) % ARRAY_SIZE(sup->node[0].srcu_have_cbs);
	struct srcu_node *leaves = sup->level[rcu_num_lvls - 1];
	struct srcu_node *snp;

	srcu_for_each_node_breadth_first(ssp, snp) {
		unsigned long sgsne;
		unsigned long mask;
		bool cbs = false;

		spin_lock_irq(&snp->lock);
		if (snp >= leaves)
			cbs = ss_state < SRCU_SIZE_BIG || snp->srcu_have_cbs[idx] == gpseq;
		WRITE_ONCE(snp->srcu_have_cbs[idx], gpseq);
		rcu_seq_set_state(&snp->srcu_have_cbs[idx], 1);
		sgsne = snp->srcu_gp_seq_needed_exp;
		if (srcu_invl_snp_seq(sgsne) || ULONG_CMP_LT(sgsne, gpseq))
			WRITE_ONCE(snp->srcu_gp_seq_needed_exp, gpseq);
		mask = ss_state < SRCU_SIZE_BIG ? ~0UL : snp->srcu_data_have_cbs[idx];
		snp->srcu_data_have_cbs[idx] = 0;
		spin_unlock_irq(&snp->lock);
		if (cbs)
			srcu_schedule_cbs_snp(ssp, snp, mask, cbdelay);
	}
}

/* Called with srcu_gp_mutex held; releases it. */
static void srcu_gp_end(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long cbdelay;
	unsigned long gpseq;
	unsigned int cpu;
	int ss_state;

	/* Only this grace period's callbacks are scheduled until the mutex
	 * goes, so at most one more grace period can end meanwhile. */
	mutex_lock(&sup->srcu_cb_mutex);
	spin_lock_irq(&sup->lock);
	WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq) != SRCU_STATE_SCAN2);
	cbdelay = ULONG_CMP_LT(READ_ONCE(sup->srcu_gp_seq), READ_ONCE(sup->srcu_gp_seq_needed_exp)) ? 0 : 1;
	WRITE_ONCE(sup->srcu_last_gp_end, ktime_get_mono_fast_ns());
	rcu_seq_end(&sup->srcu_gp_seq);
	gpseq = rcu_seq_current(&sup->srcu_gp_seq);
	if (ULONG_CMP_LT(sup->srcu_gp_seq_needed_exp, gpseq))
		WRITE_ONCE(sup->srcu_gp_seq_needed_exp, gpseq);
	spin_unlock_irq(&sup->lock);
	mutex_unlock(&sup->srcu_gp_mutex);

	ss_state = smp_load_acquire(&sup->srcu_size_state);
	if (ss_state < SRCU_SIZE_WAIT_BARRIER)
		srcu_schedule_cbs_sdp(srcu_boot_sdp(ssp), cbdelay);
	else
		srcu_gp_end_dispatch(ssp, gpseq, ss_state, cbdelay);

	/* Keep idle CPUs' requested numbers from falling a wrap behind. */
	if (!(gpseq & counter_wrap_check)) {
		for_each_possible_cpu(cpu) {
			struct srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);

			spin_lock_irq(&sdp->lock);
			if (ULONG_CMP_GE(gpseq, sdp->srcu_gp_seq_needed + SRCU_NEEDED_LAG))
				sdp->srcu_gp_seq_needed = gpseq;
			if (ULONG_CMP_GE(gpseq, sdp->srcu_gp_seq_needed_exp + SRCU_NEEDED_LAG))
				sdp->srcu_gp_seq_needed_exp = gpseq;
			spin_unlock_irq(&sdp->lock);
		}
	}
	/* Under srcu_cb_mutex, so that the next end neither builds a second
	 * tree while this one allocates nor repeats this step. */
	srcu_size_step_at_gp_end(ssp, ss_state);
	mutex_unlock(&sup->srcu_cb_mutex);

	spin_lock_irq(&sup->lock);
	gpseq = rcu_seq_current(&sup->srcu_gp_seq);
	if (!rcu_seq_state(gpseq) && ULONG_CMP_LT(gpseq, sup->srcu_gp_seq_needed)) {
		srcu_gp_start(ssp);
		spin_unlock_irq(&sup->lock);
		srcu_reschedule(ssp, 0);
	} else {
		spin_unlock_irq(&sup->lock);
	}
}

/* Moves the grace period on by as many phases as the readers allow. */
static void srcu_advance_state(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	int idx;

	mutex_lock(&sup->srcu_gp_mutex);
	idx = rcu_seq_state(smp_load_acquire(&sup->srcu_gp_seq));
	if (idx == SRCU_STATE_IDLE) {
		spin_lock_irq(&sup->lock);
		if (ULONG_CMP_GE(sup->srcu_gp_seq, sup->srcu_gp_seq_needed)) {
			WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq));
			spin_unlock_irq(&sup->lock);
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
		idx = rcu_seq_state(READ_ONCE(sup->srcu_gp_seq));
		if (idx == SRCU_STATE_IDLE)
			srcu_gp_start(ssp);
		spin_unlock_irq(&sup->lock);
		if (idx != SRCU_STATE_IDLE) {
			/* Someone else started it. */
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
	}

	if (rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)) == SRCU_STATE_SCAN1) {
		idx = 1 ^ (ssp->srcu_idx & 1);
		if (!try_check_zero(ssp, idx, 1)) {
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
		srcu_flip(ssp);
		spin_lock_irq(&sup->lock);
		rcu_seq_set_state(&sup->srcu_gp_seq, SRCU_STATE_SCAN2);
		sup->srcu_n_exp_nodelay = 0;
		spin_unlock_irq(&sup->lock);
	}

	if (rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)) == SRCU_STATE_SCAN2) {
		idx = 1 ^ (ssp->srcu_idx & 1);
		if (!try_check_zero(ssp, idx, 2)) {
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
		sup->srcu_n_exp_nodelay = 0;
		srcu_gp_end(ssp);
		return;
	}
	mutex_unlock(&sup->srcu_gp_mutex);
}

/* The grace-period work: advance, then requeue with an adaptive delay,
 * bounding the immediate re-runs within one jiffy. */
static void process_srcu(struct work_struct *work)
{
	struct srcu_usage *sup = container_of(to_delayed_work(work), struct srcu_usage, work);
	struct srcu_struct *ssp = sup->srcu_ssp;
	unsigned long curdelay;
	unsigned long j;

	srcu_advance_state(ssp);
	curdelay = srcu_get_delay(ssp);
	if (curdelay) {
		WRITE_ONCE(sup->reschedule_count, 0);
	} else {
		j = jiffies;
		if (READ_ONCE(sup->reschedule_jiffies) == j) {
			WRITE_ONCE(sup->reschedule_count, READ_ONCE(sup->reschedule_count) + 1);
			if (READ_ONCE(sup->reschedule_count) > srcu_max_nodelay)
				curdelay = 1;
		} else {
			WRITE_ONCE(sup->reschedule_count, 1);
			WRITE_ONCE(sup->reschedule_jiffies, j);
		}
	}
	srcu_reschedule(ssp, curdelay);
}

static void srcu_invoke_callbacks(struct work_struct *work)
{
	struct srcu_data *sdp = container_of(work, struct srcu_data, work);
	struct srcu_struct *ssp = sdp->ssp;
	struct rcu_cblist ready_cbs;
	long len;
	bool more;

	rcu_cblist_init(&ready_cbs);
	spin_lock_irq(&sdp->lock);
	WARN_ON_ONCE(!rcu_segcblist_segempty(&sdp->srcu_cblist, RCU_NEXT_TAIL));
	rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&ssp->srcu_sup->srcu_gp_seq));
	/* One invocation at a time keeps barrier callbacks behind the
	 * callbacks queued before them. */
	if (sdp->srcu_cblist_invoking || !rcu_segcblist_ready_cbs(&sdp->srcu_cblist)) {
		spin_unlock_irq(&sdp->lock);
		return;
	}
	sdp->srcu_cblist_invoking = true;
	rcu_segcblist_extract_done_cbs(&sdp->srcu_cblist, &ready_cbs);
	spin_unlock_irq(&sdp->lock);

	len = rcu_invoke_cblist(&ready_cbs, false);
	WARN_ON_ONCE(ready_cbs.len);

	spin_lock_irq(&sdp->lock);
	rcu_segcblist_add_len(&sdp->srcu_cblist, -len);
	sdp->srcu_cblist_invoking = false;
	more = rcu_segcblist_ready_cbs(&sdp->srcu_cblist);
	spin_unlock_irq(&sdp->lock);
	if (more)
		srcu_schedule_cbs_sdp(sdp, 0);
}

/* Raises the expedited request for s from snp (NULL: no tree in use) up
 * to the domain, stopping where an equal or later one is already held. */
static void srcu_funnel_exp_start(struct srcu_struct *ssp, struct srcu_node *snp, unsigned long s)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long flags;
	unsigned long sgsne;

	for (; snp; snp = snp->srcu_parent) {
		sgsne = READ_ONCE(snp->srcu_gp_seq_needed_exp);
		if (WARN_ON_ONCE(rcu_seq_done(&sup->srcu_gp_seq, s)) ||
		    (!srcu_invl_snp_seq(sgsne) && ULONG_CMP_GE(sgsne, s)))
			return;
		spin_lock_irqsave(&snp->lock, flags);
		sgsne = snp->srcu_gp_seq_needed_exp;
		if (!srcu_invl_snp_seq(sgsne) && ULONG_CMP_GE(sgsne, s)) {
			spin_unlock_irqrestore(&snp->lock, flags);
			return;
		}
		WRITE_ONCE(snp->srcu_gp_seq_needed_exp, s);
		spin_unlock_irqrestore(&snp->lock, flags);
	}
	spin_lock_irqsave_ssp_contention(ssp, &flags);
	if (ULONG_CMP_LT(sup->srcu_gp_seq_needed_exp, s))
		WRITE_ONCE(sup->srcu_gp_seq_needed_exp, s);
	spin_unlock_irqrestore(&sup->lock, flags);
}

/* Records in the tree that sdp has callbacks for grace period s and climbs
 * towards the root until a node already asked for s (the requester there
 * carries the request on) or the domain is reached, where the request is
 * raised and a grace period started if none runs. */
static void srcu_funnel_gp_start(struct srcu_struct *ssp, struct srcu_data *sdp, unsigned long s, bool do_norm)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	int idx = rcu_seq_ctr(s) % ARRAY_SIZE(sdp->mynode->srcu_have_cbs);
	struct srcu_node *snp_leaf = nullptr;
	unsigned long flags;
	unsigned long sgsne;
	unsigned long snp_seq;

	if (smp_load_acquire(&sup->srcu_size_state) >= SRCU_SIZE_WAIT_BARRIER)
		snp_leaf = sdp->mynode;

	for (struct srcu_node *snp = snp_leaf; snp; snp = snp->srcu_parent) {
		if (WARN_ON_ONCE(rcu_seq_done(&sup->srcu_gp_seq, s)) && snp != snp_leaf)
			return; /* the grace period already ended */
		spin_lock_irqsave(&snp->lock, flags);
		snp_seq = snp->srcu_have_cbs[idx];
		if (!srcu_invl_snp_seq(snp_seq) && ULONG_CMP_GE(snp_seq, s)) {
			if (snp == snp_leaf && snp_seq == s)
				snp->srcu_data_have_cbs[idx] |= sdp->grpmask;
			spin_unlock_irqrestore(&snp->lock, flags);
			if (snp == snp_leaf && snp_seq != s) {
				/* Its callbacks were dispatched already: run this CPU's. */
				srcu_schedule_cbs_sdp(sdp, do_norm ? SRCU_INTERVAL : 0);
				return;
			}
			if (!do_norm)
				srcu_funnel_exp_start(ssp, snp, s);
			return;
		}
		snp->srcu_have_cbs[idx] = s;
		if (snp == snp_leaf)
			snp->srcu_data_have_cbs[idx] |= sdp->grpmask;
		sgsne = snp->srcu_gp_seq_needed_exp;
		if (!do_norm && (srcu_invl_snp_seq(sgsne) || ULONG_CMP_LT(sgsne, s)))
			WRITE_ONCE(snp->srcu_gp_seq_needed_exp, s);
		spin_unlock_irqrestore(&snp->lock, flags);
	}

	spin_lock_irqsave_ssp_contention(ssp, &flags);
	if (ULONG_CMP_LT(sup->srcu_gp_seq_needed, s))
		smp_store_release(&sup->srcu_gp_seq_needed, s);
	if (!do_norm && ULONG_CMP_LT(sup->srcu_gp_seq_needed_exp, s))
		WRITE_ONCE(sup->srcu_gp_seq_needed_exp, s);
	if (WARN_ON_ONCE(rcu_seq_done(&sup->srcu_gp_seq, s))) {
		/* nothing to start */
	} else if (!rcu_seq_state(sup->srcu_gp_seq)) {
		WARN_ON_ONCE(ULONG_CMP_GE(sup->srcu_gp_seq, sup->srcu_gp_seq_needed));
		srcu_gp_start(ssp);
		if (likely(srcu_init_done))
			srcu_queue_gp_work(ssp, !!srcu_get_delay(ssp));
		else if (list_empty(&sup->work.work.entry))
			list_add(&sup->work.work.entry, &srcu_boot_list);
	}
	spin_unlock_irqrestore(&sup->lock, flags);
}

/* Queues rhp (if any) for the next grace period and makes sure one will
 * run; returns the cookie of that grace period. */
static unsigned long srcu_gp_start_if_needed(struct srcu_struct *ssp, struct rcu_head *rhp, bool do_norm)
{
	struct srcu_data *sdp;
	unsigned long flags;
	unsigned long s;
	bool needgp = false;
	bool needexp = false;
	int ss_state;
	int idx;

	check_init_srcu_struct(ssp);
	/* A reader of the domain itself keeps the counter from wrapping
	 * past s meanwhile. */
	idx = __srcu_read_lock(ssp);
	ss_state = smp_load_acquire(&ssp->srcu_sup->srcu_size_state);
	if (ss_state < SRCU_SIZE_WAIT_CALL)
		sdp = srcu_boot_sdp(ssp);
	else
		sdp = raw_cpu_ptr(ssp->sda);
	spin_lock_irqsave_sdp_contention(sdp, &flags);
	if (rhp)
		rcu_segcblist_enqueue(&sdp->srcu_cblist, rhp);
	s = rcu_seq_snap(&ssp->srcu_sup->srcu_gp_seq);
	rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&ssp->srcu_sup->srcu_gp_seq));
	WARN_ON_ONCE(!rcu_segcblist_accelerate(&sdp->srcu_cblist, s) && rhp);
	if (ULONG_CMP_LT(sdp->srcu_gp_seq_needed, s)) {
		sdp->srcu_gp_seq_needed = s;
		needgp = true;
	}
	if (!do_norm && ULONG_CMP_LT(sdp->srcu_gp_seq_needed_exp, s)) {
		sdp->srcu_gp_seq_needed_exp = s;
		needexp = true;
	}
	spin_unlock_irqrestore(&sdp->lock, flags);

	if (needgp)
		srcu_funnel_gp_start(ssp, sdp, s, do_norm);
	else if (needexp)
		srcu_funnel_exp_start(ssp, ss_state < SRCU_SIZE_WAIT_BARRIER ? nullptr : sdp->mynode, s);
	__srcu_read_unlock(ssp, idx);
	return s;
}

static void __call_srcu(struct srcu_struct *ssp, struct rcu_head *rhp, rcu_callback_t func, bool do_norm)
{
	rhp->func = func;
	srcu_gp_start_if_needed(ssp, rhp, do_norm);
}

static void __synchronize_srcu(struct srcu_struct *ssp, bool do_norm)
{
	struct rcu_synchronize rcu;

	/* Before the scheduler there is only this context: no reader can be
	 * inside a section elsewhere. */
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
		return;
	might_sleep();
	check_init_srcu_struct(ssp);
	init_completion(&rcu.completion);
	__call_srcu(ssp, &rcu.head, wakeme_after_rcu, do_norm);
	wait_for_completion(&rcu.completion);
	smp_mb(); /* the caller's later accesses follow the grace period */
}

/* Whether a grace period may be expedited cheaply: nothing pending here,
 * the last one not just ended, and none requested or started meanwhile. */
static bool srcu_might_be_idle(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	struct srcu_data *sdp;
	unsigned long curseq;
	unsigned long flags;
	unsigned long tlast;
	unsigned long t;

	check_init_srcu_struct(ssp);
	sdp = raw_cpu_ptr(ssp->sda);
	spin_lock_irqsave(&sdp->lock, flags);
	if (rcu_segcblist_pend_cbs(&sdp->srcu_cblist)) {
		spin_unlock_irqrestore(&sdp->lock, flags);
		return false;
	}
	spin_unlock_irqrestore(&sdp->lock, flags);

	t = ktime_get_mono_fast_ns();
	tlast = READ_ONCE(sup->srcu_last_gp_end);
	if (exp_holdoff == 0 || (t - tlast < exp_holdoff))
		return false;

	curseq = rcu_seq_current(&sup->srcu_gp_seq);
	smp_mb(); /* the current number before the requests */
	if (ULONG_CMP_LT(curseq, READ_ONCE(sup->srcu_gp_seq_needed)))
		return false;
	smp_mb(); /* the requests before the re-read */
	return curseq == rcu_seq_current(&sup->srcu_gp_seq);
}

static void srcu_barrier_cb(struct rcu_head *rhp)
{
	struct srcu_data *sdp = container_of(rhp, struct srcu_data, srcu_barrier_head);
	struct srcu_usage *sup = sdp->ssp->srcu_sup;

	rhp->next = rhp; /* invoked */
	if (atomic_dec_and_test(&sup->srcu_barrier_cpu_cnt))
		complete(&sup->srcu_barrier_completion);
}

/* Queues sdp's barrier callback behind its callbacks, if it has any. */
static void srcu_barrier_one_cpu(struct srcu_struct *ssp, struct srcu_data *sdp)
{
	struct srcu_usage *sup = ssp->srcu_sup;

	spin_lock_irq(&sdp->lock);
	atomic_inc(&sup->srcu_barrier_cpu_cnt);
	sdp->srcu_barrier_head.func = srcu_barrier_cb;
	if (!rcu_segcblist_entrain(&sdp->srcu_cblist, &sdp->srcu_barrier_head))
		atomic_dec(&sup->srcu_barrier_cpu_cnt);
	spin_unlock_irq(&sdp->lock);
}

extern "C" {

void call_srcu(struct srcu_struct *ssp, struct rcu_head *rhp, rcu_callback_t func)
{
	__call_srcu(ssp, rhp, func, true);
}

void synchronize_srcu_expedited(struct srcu_struct *ssp) { __synchronize_srcu(ssp, rcu_gp_is_normal()); }

void synchronize_srcu(struct srcu_struct *ssp)
{
	if (srcu_might_be_idle(ssp) || rcu_gp_is_expedited())
		synchronize_srcu_expedited(ssp);
	else
		__synchronize_srcu(ssp, true);
}

unsigned long get_state_synchronize_srcu(struct srcu_struct *ssp)
{
	smp_mb(); /* the caller's accesses come before the snapshot */
	return rcu_seq_snap(&ssp->srcu_sup->srcu_gp_seq);
}

unsigned long start_poll_synchronize_srcu(struct srcu_struct *ssp)
{
	return srcu_gp_start_if_needed(ssp, nullptr, true);
}

bool poll_state_synchronize_srcu(struct srcu_struct *ssp, unsigned long cookie)
{
	if (cookie != RCU_GET_STATE_COMPLETED && !rcu_seq_done(&ssp->srcu_sup->srcu_gp_seq, cookie))
		return false;
	smp_mb(); /* the grace period comes before the caller's accesses */
	return true;
}

void srcu_barrier(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long s = rcu_seq_snap(&sup->srcu_barrier_seq);
	unsigned int cpu;
	int idx;

	check_init_srcu_struct(ssp);
	mutex_lock(&sup->srcu_barrier_mutex);
	if (rcu_seq_done(&sup->srcu_barrier_seq, s)) {
		smp_mb(); /* another caller's barrier covered this one */
		mutex_unlock(&sup->srcu_barrier_mutex);
		return;
	}
	rcu_seq_start(&sup->srcu_barrier_seq);
	init_completion(&sup->srcu_barrier_completion);
	atomic_set(&sup->srcu_barrier_cpu_cnt, 1);

	idx = __srcu_read_lock(ssp);
	if (smp_load_acquire(&sup->srcu_size_state) < SRCU_SIZE_WAIT_BARRIER) {
		srcu_barrier_one_cpu(ssp, srcu_boot_sdp(ssp));
	} else {
		for_each_possible_cpu(cpu)
			srcu_barrier_one_cpu(ssp, per_cpu_ptr(ssp->sda, cpu));
	}
	__srcu_read_unlock(ssp, idx);

	if (atomic_dec_and_test(&sup->srcu_barrier_cpu_cnt))
		complete(&sup->srcu_barrier_completion);
	wait_for_completion(&sup->srcu_barrier_completion);
	rcu_seq_end(&sup->srcu_barrier_seq);
	mutex_unlock(&sup->srcu_barrier_mutex);
}

unsigned long srcu_batches_completed(struct srcu_struct *ssp) { return READ_ONCE(ssp->srcu_idx); }

void cleanup_srcu_struct(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned int cpu;

	/* A static domain never used has nothing set up to tear down. */
	if (!srcu_is_initialised(ssp))
		return;
	if (WARN_ON(!srcu_get_delay(ssp)))
		return; /* expedited work pending: leak rather than free in use */
	if (WARN_ON(srcu_readers_active(ssp)))
		return;
	flush_delayed_work(&sup->work);
	for_each_possible_cpu(cpu) {
		struct srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);

		timer_delete_sync(&sdp->delay_work);
		flush_work(&sdp->work);
		if (WARN_ON(rcu_segcblist_n_cbs(&sdp->srcu_cblist)))
			return; /* the caller forgot srcu_barrier */
	}
	if (WARN_ON(rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)) != SRCU_STATE_IDLE) ||
	    WARN_ON(rcu_seq_current(&sup->srcu_gp_seq) != sup->srcu_gp_seq_needed) ||
	    WARN_ON(srcu_readers_active(ssp))) {
		pr_info("rcu: %s: Active srcu_struct %p read state: %d gp state: %lu/%lu\n", __func__, ssp,
			rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)), rcu_seq_current(&sup->srcu_gp_seq),
			sup->srcu_gp_seq_needed);
		return;
	}
	kfree(sup->node);
	sup->node = nullptr;
	sup->srcu_size_state = SRCU_SIZE_SMALL;
	if (!sup->sda_is_static) {
		free_percpu(ssp->sda);
		ssp->sda = nullptr;
		kfree(sup);
		ssp->srcu_sup = nullptr;
	}
}

void srcutorture_get_gp_data(struct srcu_struct *ssp, int *flags, unsigned long *gp_seq)
{
	*flags = 0;
	*gp_seq = rcu_seq_current(&ssp->srcu_sup->srcu_gp_seq);
}

} // extern "C"

extern "C" void srcu_torture_stats_print(struct srcu_struct *ssp, const char *tt, const char *tf)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	int ss_state = READ_ONCE(sup->srcu_size_state);
	long s0 = 0;
	long s1 = 0;
	int idx;
	unsigned int cpu;

	idx = ssp->srcu_idx & 0x1;
	pr_alert("rcu: %s%s Tree SRCU g%ld state %d (%s)", tt, tf, rcu_seq_current(&sup->srcu_gp_seq), ss_state,
		 srcu_size_state_name(ss_state));
	if (!ssp->sda) {
		pr_cont(" No per-CPU srcu_data structures (->sda == NULL).\n");
		return;
	}
	pr_cont(" per-CPU(idx=%d):", idx);
	for_each_possible_cpu(cpu) {
		struct srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
		long u0 = atomic_long_read(&sdp->srcu_unlock_count[!idx]);
		long u1 = atomic_long_read(&sdp->srcu_unlock_count[idx]);
		long c0;
		long c1;

		smp_rmb(); /* unlock counts before lock counts */
		c0 = atomic_long_read(&sdp->srcu_lock_count[!idx]) - u0;
		c1 = atomic_long_read(&sdp->srcu_lock_count[idx]) - u1;
		pr_cont(" %d(%ld,%ld %c)", cpu, c0, c1, "C."[rcu_segcblist_empty(&sdp->srcu_cblist)]);
		s0 += c0;
		s1 += c1;
	}
	pr_cont(" T(%ld,%ld)\n", s0, s1);
	if (srcu_sizing_policy() == SRCU_SIZING_TORTURE)
		srcu_transition_to_big(ssp);
}

extern "C" void srcu_init(void)
{
	struct srcu_usage *sup;

	srcu_size_policy_decide();
	srcu_init_done = true;
	while (!list_empty(&srcu_boot_list)) {
		sup = list_first_entry(&srcu_boot_list, struct srcu_usage, work.work.entry);
		list_del_init(&sup->work.work.entry);
		if (srcu_sizing_policy() == SRCU_SIZING_INIT && sup->srcu_size_state == SRCU_SIZE_SMALL)
			sup->srcu_size_state = SRCU_SIZE_ALLOC;
		queue_work(rcu_gp_wq, &sup->work.work);
	}
}

static int __init srcu_bootup_announce(void)
{
	pr_info("rcu: Hierarchical SRCU implementation.\n");
	if (exp_holdoff != 25000)
		pr_info("rcu: \tNon-default auto-expedite holdoff of %lu ns.\n", exp_holdoff);
	if (srcu_retry_check_delay != 5)
		pr_info("rcu: \tNon-default retry check delay of %lu us.\n", srcu_retry_check_delay);
	if (srcu_max_nodelay != 1000)
		pr_info("rcu: \tNon-default max no-delay of %lu.\n", srcu_max_nodelay);
	pr_info("rcu: \tMax phase no-delay instances is %lu.\n", srcu_max_nodelay_phase);
	return 0;
}
early_initcall(srcu_bootup_announce);

/* A module's static domains get their per-CPU records when it comes. */
static int srcu_module_coming(struct module *mod)
{
	for (unsigned int i = 0; i < mod->num_srcu_structs; i++) {
		struct srcu_struct *ssp = mod->srcu_struct_ptrs[i];

		ssp->sda = alloc_percpu(struct srcu_data);
		if (WARN_ON_ONCE(!ssp->sda)) {
			/* The loader tells only the subscribers that succeeded
			 * that the module goes: free what this call took. */
			while (i--) {
				ssp = mod->srcu_struct_ptrs[i];
				free_percpu(ssp->sda);
				ssp->sda = nullptr;
			}
			return -ENOMEM;
		}
	}
	return 0;
}

static void srcu_module_going(struct module *mod)
{
	for (unsigned int i = 0; i < mod->num_srcu_structs; i++) {
		struct srcu_struct *ssp = mod->srcu_struct_ptrs[i];

		if (srcu_is_initialised(ssp) && !WARN_ON_ONCE(!ssp->srcu_sup->sda_is_static))
			cleanup_srcu_struct(ssp);
		if (!WARN_ON(srcu_readers_active(ssp)))
			free_percpu(ssp->sda);
	}
}

static int srcu_module_notify(struct notifier_block *self, unsigned long val, void *data)
{
	struct module *mod = (struct module *)data;

	switch (val) {
	case MODULE_STATE_COMING:
		return srcu_module_coming(mod);
	case MODULE_STATE_GOING:
		srcu_module_going(mod);
		break;
	default:
		break;
	}
	return 0;
}

static struct notifier_block srcu_module_nb = {
	.notifier_call = srcu_module_notify,
	.next = nullptr,
	.priority = 0,
};

static __init int init_srcu_module_notifier(void)
{
	int ret = register_module_notifier(&srcu_module_nb);

	if (ret)
		pr_warn("rcu: Failed to register srcu module notifier\n");
	return ret;
}
late_initcall(init_srcu_module_notifier);
