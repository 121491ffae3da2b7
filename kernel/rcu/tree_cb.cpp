// Queueing callbacks and invoking them, and rcu_barrier.
//
// call_rcu puts a callback into segment 3 of this CPU's list with
// interrupts off and no lock. Core processing, run from the RCU soft
// interrupt, gives new callbacks a grace period, moves them on as grace
// periods end and invokes the ready ones in batches limited in number and
// time, so that a flood of callbacks never starves other soft interrupts.
// rcu_barrier entrains one callback behind the last one queued on each CPU
// and waits until all have run.
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

#include <korvu/bottom_half.h>
#include <korvu/bug.h>
#include <korvu/context_tracking.h>
#include <korvu/errno.h>
#include <korvu/hardirq.h>
#include <korvu/interrupt.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/moduleparam.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/sched.h>
#include <korvu/sched/clock.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/smpboot.h>
#include <korvu/sprintf.h>
#include <korvu/tick.h>

#include "tree.h"

/* Batch limit while a queue that passed qhimark drains. */
#define DEFAULT_MAX_RCU_BLIMIT 10000
/* Batches above this many callbacks also have a time limit. */
#define RCU_BATCH_TIMED_MIN 100

extern "C" {

/* Wakes this CPU's "rcuc" thread for core processing. */
static void invoke_rcu_core_kthread(void)
{
	unsigned long flags;
	struct task_struct *t;

	local_irq_save(flags);
	__this_cpu_write(rcu_data.rcu_cpu_has_work, 1);
	t = __this_cpu_read(rcu_data.rcu_cpu_kthread_task);
	/* A yielding thread is woken only from idle. */
	if (t && t != current &&
	    (__this_cpu_read(rcu_data.rcu_cpu_kthread_status) != RCU_KTHREAD_YIELDING || is_idle_task(current)))
		wake_up_process(t);
	local_irq_restore(flags);
}

void invoke_rcu_core(void)
{
	if (!cpu_online(smp_processor_id()))
		return;
	if (use_softirq)
		raise_softirq(RCU_SOFTIRQ);
	else
		invoke_rcu_core_kthread();
}

static void check_cb_ovld(struct rcu_data *rdp)
{
	struct rcu_node *const rnp = rdp->mynode;

	if (qovld_calc <= 0 ||
	    ((rcu_segcblist_n_cbs(&rdp->cblist) >= qovld_calc) == !!(READ_ONCE(rnp->cbovldmask) & rdp->grpmask)))
		return;
	raw_spin_lock_rcu_node(rnp);
	if (rcu_segcblist_n_cbs(&rdp->cblist) >= qovld_calc)
		WRITE_ONCE(rnp->cbovldmask, rnp->cbovldmask | rdp->grpmask);
	else
		WRITE_ONCE(rnp->cbovldmask, rnp->cbovldmask & ~rdp->grpmask);
	raw_spin_unlock_rcu_node(rnp);
}

/* A long queue pushes for a grace period, or for a faster end of the one
 * that runs. Interrupts off. */
static void __call_rcu_core(struct rcu_data *rdp, struct rcu_head *head, unsigned long flags)
{
	if (irqs_disabled_flags(flags) || !cpu_online(smp_processor_id()))
		return;
	if (unlikely(rcu_segcblist_n_cbs(&rdp->cblist) > rdp->qlen_last_fqs_check + qhimark)) {
		note_gp_changes(rdp);
		if (!rcu_seq_state(rcu_seq_current(&rcu_state.gp_seq))) {
			rcu_accelerate_cbs_unlocked(rdp->mynode, rdp);
		} else {
			rdp->blimit = DEFAULT_MAX_RCU_BLIMIT;
			if (READ_ONCE(rcu_state.n_force_qs) == rdp->n_force_qs_snap &&
			    rcu_segcblist_first_pend_cb(&rdp->cblist) != head)
				rcu_force_quiescent_state();
			rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
			rdp->qlen_last_fqs_check = rcu_segcblist_n_cbs(&rdp->cblist);
		}
	}
}

static void __call_rcu_common(struct rcu_head *head, rcu_callback_t func, bool lazy_in)
{
	unsigned long flags;
	bool lazy;
	struct rcu_data *rdp;

	WARN_ON_ONCE((unsigned long)head & (sizeof(void *) - 1));
	if (WARN_ON_ONCE(!func))
		return;
	head->func = func;
	head->next = NULL;
	local_irq_save(flags);
	rdp = this_cpu_ptr(&rcu_data);
	lazy = lazy_in && !rcu_async_should_hurry();

	if (unlikely(!rcu_segcblist_is_enabled(&rdp->cblist))) {
		/* Very early boot, before rcu_init. */
		WARN_ON_ONCE(rcu_scheduler_active != 0);
		WARN_ON_ONCE(!rcu_is_watching());
		if (rcu_segcblist_empty(&rdp->cblist))
			rcu_segcblist_init(&rdp->cblist);
	}
	if (rdp->mynode)
		check_cb_ovld(rdp);
	if (unlikely(rcu_rdp_is_offloaded(rdp))) {
		call_rcu_nocb(rdp, head, func, flags, lazy);
		local_irq_restore(flags);
		return;
	}
	rcu_segcblist_enqueue(&rdp->cblist, head);
	if (!rcu_is_watching())
		invoke_rcu_core();
	if (rdp->mynode)
		__call_rcu_core(rdp, head, flags);
	local_irq_restore(flags);
}

void call_rcu(struct rcu_head *head, rcu_callback_t func) { __call_rcu_common(head, func, enable_rcu_lazy); }

void call_rcu_hurry(struct rcu_head *head, rcu_callback_t func) { __call_rcu_common(head, func, false); }

} // extern "C"

/* Invokes one callback; the record's func is NULL while it runs, so that a
 * second queueing of the same record shows. */
static void rcu_invoke_one(struct rcu_head *rhp)
{
	rcu_callback_t f = rhp->func;

	if (unlikely(!f)) {
		/* Queued twice: nothing to call, say what the object is. */
		kmem_dump_obj(rhp);
		return;
	}
	WRITE_ONCE(rhp->func, (rcu_callback_t)0L);
	if (rcu_head_is_kvfree_offset(f))
		kvfree((char *)rhp - ((unsigned long)f - 1));
	else
		f(rhp);
}

extern "C" {

void rcu_do_batch(struct rcu_data *rdp)
{
	long bl;
	long count = 0;
	unsigned long flags;
	long pending;
	long tlimit = 0;
	struct rcu_head *rhp;
	struct rcu_cblist rcl = RCU_CBLIST_INITIALIZER(rcl);
	const bool in_si = in_serving_softirq();

	if (!rcu_segcblist_ready_cbs(&rdp->cblist))
		return;

	rcu_nocb_lock_irqsave(rdp, flags);
	WARN_ON_ONCE(!cpu_online(smp_processor_id()));
	pending = rcu_segcblist_get_seglen(&rdp->cblist, RCU_DONE_TAIL);
	{
		int div = READ_ONCE(rcu_divisor);

		div = div < 0 ? 7 : div > (int)sizeof(long) * 8 - 2 ? (int)sizeof(long) * 8 - 2 : div;
		bl = max(rdp->blimit, pending >> div);
	}
	if ((in_si || rdp->rcu_cpu_kthread_status == RCU_KTHREAD_RUNNING) && bl > RCU_BATCH_TIMED_MIN) {
		long rrn = READ_ONCE(rcu_resched_ns);

		rrn = rrn < NSEC_PER_MSEC ? NSEC_PER_MSEC : rrn > NSEC_PER_SEC ? NSEC_PER_SEC : rrn;
		tlimit = (long)local_clock() + rrn;
	}
	/* The list's count keeps the extracted callbacks until they have run,
	 * so rcu_barrier stays conservative. */
	rcu_segcblist_extract_done_cbs(&rdp->cblist, &rcl);
	if (rcu_rdp_is_offloaded(rdp))
		rdp->qlen_last_fqs_check = rcu_segcblist_n_cbs(&rdp->cblist);
	rcu_nocb_unlock_irqrestore(rdp, flags);
	/* A tick-less CPU keeps ticking while a long batch runs. */
	tick_nohz_dep_set_task(current, TICK_DEP_BIT_RCU);

	for (rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl)) {
		rcu_invoke_one(rhp);
		count++;
		if (in_si) {
			/* Stop once the limit is reached and others need the CPU. */
			if (count >= bl && (need_resched() || !is_idle_task(current)))
				break;
			if (tlimit && !(count & 31) && (long)local_clock() >= tlimit)
				break;
		} else {
			local_bh_enable();
			cond_resched();
			local_bh_disable();
			if (rdp->rcu_cpu_kthread_status == RCU_KTHREAD_RUNNING && tlimit && !(count & 31) &&
			    (long)local_clock() >= tlimit) {
				rdp->rcu_cpu_has_work = 1;
				break;
			}
		}
	}

	rcu_nocb_lock_irqsave(rdp, flags);
	rdp->n_cbs_invoked += count;
	rcu_segcblist_insert_done_cbs(&rdp->cblist, &rcl);
	rcu_segcblist_add_len(&rdp->cblist, -count);

	count = rcu_segcblist_n_cbs(&rdp->cblist);
	if (rdp->blimit >= DEFAULT_MAX_RCU_BLIMIT && count <= qlowmark)
		rdp->blimit = blimit;
	if (count == 0 && rdp->qlen_last_fqs_check != 0) {
		rdp->qlen_last_fqs_check = 0;
		rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
	} else if (count < rdp->qlen_last_fqs_check - qhimark) {
		rdp->qlen_last_fqs_check = count;
	}
	WARN_ON_ONCE(count == 0 && !rcu_segcblist_empty(&rdp->cblist));
	WARN_ON_ONCE(count == 0 && rcu_segcblist_n_segment_cbs(&rdp->cblist) != 0);
	WARN_ON_ONCE(!rcu_segcblist_empty(&rdp->cblist) && rcu_segcblist_n_segment_cbs(&rdp->cblist) == 0);
	rcu_nocb_unlock_irqrestore(rdp, flags);
	tick_nohz_dep_clear_task(current, TICK_DEP_BIT_RCU);
}

void rcu_core(void)
{
	unsigned long flags;
	struct rcu_data *rdp = raw_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;

	if (!cpu_online(smp_processor_id()) || !rnp)
		return;
	WARN_ON_ONCE(!rdp->beenonline);

	if (!(preempt_count() & PREEMPT_MASK))
		rcu_preempt_deferred_qs(current);
	else if (rcu_preempt_need_deferred_qs(current)) {
		set_tsk_need_resched(current);
		set_preempt_need_resched();
	}

	note_gp_changes(rdp);
	if (rdp->core_needs_qs && !rdp->cpu_no_qs.b.norm)
		rcu_report_qs_rdp(rdp);

	if (!rcu_seq_state(rcu_seq_current(&rcu_state.gp_seq)) && rcu_segcblist_is_enabled(&rdp->cblist) &&
	    !rcu_segcblist_is_offloaded(&rdp->cblist)) {
		local_irq_save(flags);
		if (!rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL))
			rcu_accelerate_cbs_unlocked(rnp, rdp);
		local_irq_restore(flags);
	}

	if (!rcu_segcblist_is_offloaded(&rdp->cblist) && rcu_segcblist_ready_cbs(&rdp->cblist) &&
	    likely(READ_ONCE(rcu_scheduler_fully_active))) {
		rcu_do_batch(rdp);
		if (rcu_segcblist_ready_cbs(&rdp->cblist))
			invoke_rcu_core();
	}
	do_nocb_deferred_wakeup(rdp);
}

void rcu_core_si(void) { rcu_core(); }

/* The "rcuc" threads, when core processing does not run in the soft
 * interrupt: a few passes while work keeps arriving, then a short yield. */
static int rcu_cpu_kthread_should_run(unsigned int cpu) { return __this_cpu_read(rcu_data.rcu_cpu_has_work); }

static void rcu_cpu_kthread_setup(unsigned int cpu) { WRITE_ONCE(per_cpu_ptr(&rcu_data, cpu)->rcuc_activity, jiffies); }

static void rcu_cpu_kthread_park(unsigned int cpu)
{
	per_cpu_ptr(&rcu_data, cpu)->rcu_cpu_kthread_status = RCU_KTHREAD_OFFCPU;
}

#define RCU_CPU_KTHREAD_PASSES 10

static void rcu_cpu_kthread(unsigned int cpu)
{
	unsigned int *statusp = this_cpu_ptr(&rcu_data.rcu_cpu_kthread_status);
	char work;
	char *workp = this_cpu_ptr(&rcu_data.rcu_cpu_has_work);

	for (int spincnt = 0; spincnt < RCU_CPU_KTHREAD_PASSES; spincnt++) {
		WRITE_ONCE(*this_cpu_ptr(&rcu_data.rcuc_activity), jiffies);
		local_bh_disable();
		*statusp = RCU_KTHREAD_RUNNING;
		local_irq_disable();
		work = *workp;
		WRITE_ONCE(*workp, 0);
		local_irq_enable();
		if (work)
			rcu_core();
		local_bh_enable();
		if (!READ_ONCE(*workp)) {
			*statusp = RCU_KTHREAD_WAITING;
			return;
		}
	}
	*statusp = RCU_KTHREAD_YIELDING;
	schedule_timeout_idle(2);
	*statusp = RCU_KTHREAD_WAITING;
	WRITE_ONCE(*this_cpu_ptr(&rcu_data.rcuc_activity), jiffies);
}

static struct smp_hotplug_thread rcu_cpu_thread_spec = {
	.store = &rcu_data.rcu_cpu_kthread_task,
	.thread_should_run = rcu_cpu_kthread_should_run,
	.thread_fn = rcu_cpu_kthread,
	.setup = rcu_cpu_kthread_setup,
	.park = rcu_cpu_kthread_park,
	.thread_comm = "rcuc/%u",
};

void rcu_spawn_core_kthreads(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		per_cpu_ptr(&rcu_data, cpu)->rcu_cpu_has_work = 0;
	if (use_softirq)
		return;
	WARN_ONCE(smpboot_register_percpu_thread(&rcu_cpu_thread_spec),
		  "%s: Could not start rcuc kthread, OOM is now expected behavior\n", __func__);
}

void rcu_barrier_callback(struct rcu_head *rhp)
{
	rhp->next = rhp; /* invoked */
	if (atomic_dec_and_test(&rcu_state.barrier_cpu_count))
		complete(&rcu_state.barrier_completion);
}

/* barrier_lock held. */
void rcu_barrier_entrain(struct rcu_data *rdp)
{
	unsigned long gseq = READ_ONCE(rcu_state.barrier_sequence);
	unsigned long lseq = READ_ONCE(rdp->barrier_seq_snap);
	bool was_done;
	bool wake_nocb;

	lockdep_assert_held(&rcu_state.barrier_lock);
	if (rcu_seq_state(lseq) || !rcu_seq_state(gseq) || rcu_seq_ctr(gseq) != rcu_seq_ctr(lseq))
		return;
	rdp->barrier_head.func = rcu_barrier_callback;
	rcu_nocb_lock(rdp);
	/* The barrier goes behind the bypass's callbacks too; callbacks that
	 * reach an idle offloaded list must not wait for a lazy timer. */
	was_done = rcu_rdp_is_offloaded(rdp) && !rcu_segcblist_pend_cbs(&rdp->cblist);
	WARN_ON_ONCE(!rcu_nocb_flush_bypass(rdp, NULL, jiffies, false));
	wake_nocb = was_done && rcu_segcblist_pend_cbs(&rdp->cblist);
	if (rcu_segcblist_entrain(&rdp->cblist, &rdp->barrier_head))
		atomic_inc(&rcu_state.barrier_cpu_count);
	rcu_nocb_unlock(rdp);
	if (wake_nocb)
		rcu_nocb_wake_gp(rdp);
	smp_store_release(&rdp->barrier_seq_snap, gseq);
}

static void rcu_barrier_handler(void *cpu_in)
{
	uintptr_t cpu = (uintptr_t)cpu_in;
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);

	WARN_ON_ONCE(cpu != (uintptr_t)rdp->cpu);
	WARN_ON_ONCE(cpu != (uintptr_t)smp_processor_id());
	raw_spin_lock(&rcu_state.barrier_lock);
	rcu_barrier_entrain(rdp);
	raw_spin_unlock(&rcu_state.barrier_lock);
}

void rcu_barrier(void)
{
	uintptr_t cpu;
	unsigned long flags;
	unsigned long gseq;
	struct rcu_data *rdp;
	unsigned long s = rcu_seq_snap(&rcu_state.barrier_sequence);

	mutex_lock(&rcu_state.barrier_mutex);
	if (rcu_seq_done(&rcu_state.barrier_sequence, s)) {
		smp_mb(); /* another barrier did the work */
		mutex_unlock(&rcu_state.barrier_mutex);
		return;
	}

	raw_spin_lock_irqsave(&rcu_state.barrier_lock, flags);
	rcu_seq_start(&rcu_state.barrier_sequence);
	gseq = rcu_state.barrier_sequence;
	init_completion(&rcu_state.barrier_completion);
	/* The bias keeps the count above 0 while callbacks are entrained. */
	atomic_set(&rcu_state.barrier_cpu_count, 2);
	raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);

	for_each_possible_cpu(cpu) {
		rdp = per_cpu_ptr(&rcu_data, cpu);
retry:
		if (smp_load_acquire(&rdp->barrier_seq_snap) == gseq)
			continue;
		raw_spin_lock_irqsave(&rcu_state.barrier_lock, flags);
		if (!rcu_segcblist_n_cbs(&rdp->cblist)) {
			WRITE_ONCE(rdp->barrier_seq_snap, gseq);
			raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
			continue;
		}
		if (!rdp->mynode || !rcu_rdp_cpu_online(rdp)) {
			rcu_barrier_entrain(rdp);
			WARN_ON_ONCE(READ_ONCE(rdp->barrier_seq_snap) != gseq);
			raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
			continue;
		}
		raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
		if (smp_call_function_single((int)cpu, rcu_barrier_handler, (void *)cpu, 1)) {
			schedule_timeout_uninterruptible(1);
			goto retry;
		}
		WARN_ON_ONCE(READ_ONCE(rdp->barrier_seq_snap) != gseq);
	}

	if (atomic_sub_and_test(2, &rcu_state.barrier_cpu_count))
		complete(&rcu_state.barrier_completion);
	wait_for_completion(&rcu_state.barrier_completion);

	rcu_seq_end(&rcu_state.barrier_sequence);
	gseq = rcu_state.barrier_sequence;
	for_each_possible_cpu(cpu) {
		rdp = per_cpu_ptr(&rcu_data, cpu);
		WRITE_ONCE(rdp->barrier_seq_snap, gseq);
	}
	mutex_unlock(&rcu_state.barrier_mutex);
}

unsigned long rcu_barrier_rounds(void) { return rcu_seq_ctr(READ_ONCE(rcu_state.barrier_sequence)); }

} // extern "C"

/* Writers of do_rcu_barrier share barriers: one runs at most every 16
 * jiffies and the others wait for it. */
static atomic_t do_rcu_barrier_writers;
static unsigned long rcu_barrier_last_throttle;

static void rcu_barrier_throttled(void)
{
	unsigned long j = jiffies;
	unsigned long old = READ_ONCE(rcu_barrier_last_throttle);
	unsigned long s = rcu_seq_snap(&rcu_state.barrier_sequence);

	while ((time_after_eq(j, old) && time_before_eq(j, old + HZ / 16 - 1)) || cmpxchg(&rcu_barrier_last_throttle, old, j) != old) {
		schedule_timeout_idle(HZ / 16);
		if (rcu_seq_done(&rcu_state.barrier_sequence, s)) {
			smp_mb();
			return;
		}
		j = jiffies;
		old = READ_ONCE(rcu_barrier_last_throttle);
	}
	rcu_barrier();
}

static int param_set_do_rcu_barrier(const char *val, const struct kernel_param *kp)
{
	bool b;
	int ret;

	if (rcu_scheduler_active != RCU_SCHEDULER_RUNNING)
		return -EAGAIN;
	ret = kstrtobool(val, &b);
	if (!ret && b) {
		atomic_inc((atomic_t *)kp->arg);
		rcu_barrier_throttled();
		atomic_dec((atomic_t *)kp->arg);
	}
	return ret;
}

static int param_get_do_rcu_barrier(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%d\n", atomic_read((atomic_t *)kp->arg));
}

static const struct kernel_param_ops do_rcu_barrier_ops = {
	.set = param_set_do_rcu_barrier,
	.get = param_get_do_rcu_barrier,
};
module_param_cb(do_rcu_barrier, &do_rcu_barrier_ops, &do_rcu_barrier_writers, 0644);
