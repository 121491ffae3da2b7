// The scheduler core: run queues and their locking and clock, enqueue and
// dequeue, schedule and the context switch, wake-up, fork and start-up,
// pre-emption and its models, and task inspection.
//
// Each CPU has one run queue (runqueues); all decisions for a CPU are taken
// under its lock with interrupts and pre-emption off. A task's pi_lock comes
// before any run-queue lock.
//
// Until the scheduler's remote wake list: a wake-up always takes the
// target run queue's lock itself, whichever processor it runs on.
//
// Interrupts stay off until start_kernel turns them on, once time is set
// up. While they have never been turned on (early_boot_irqs_disabled), the
// scheduler leaves
// them off when it would enable them, and the pre-emption checks that ask
// "are interrupts disabled?" ignore that boot-time state, so that the full
// pre-emption model already acts at preempt_enable() and cond_resched().
#include <arch/topology.h>
#include <korvu/io_uring.h>
#include <korvu/blkdev.h>
#include <korvu/delayacct.h>
#include <korvu/perf_event.h>
#include <korvu/psi.h>
#include <arch/sections.h>
#include <korvu/rcutree.h>

#include "sched.h"
#include "sched_attr.h"

#include <arch/apic.h>
#include <arch/smp.h>
#include <arch/switch_to.h>
#include <arch/sync_core.h>
#include <korvu/cpuhplock.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/jiffies.h>
#include <korvu/jump_label.h>
#include <arch/tlbflush.h>
#include <korvu/kstrtox.h>
#include <korvu/kthread.h>
#include <korvu/livepatch.h>
#include <korvu/ktime.h>
#include <korvu/mm.h>
#include <korvu/moduleparam.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/rseq.h>
#include <korvu/sched/clock.h>
#include <korvu/sched/cputime.h>
#include <korvu/sched/mm.h>
#include <korvu/sched/isolation.h>
#include <korvu/sched/loadavg.h>
#include <korvu/sched/task.h>
#include <korvu/sched/topology.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/smpboot.h>
#include <korvu/string.h>
#include <korvu/tick.h>
#include <korvu/uaccess.h>
#include <korvu/wait_bit.h>
#include <korvu/workqueue.h>
#include <trace/events/sched.h>

extern "C" {

DEFINE_PER_CPU_ALIGNED(struct rq, runqueues);

int scheduler_running;
unsigned int sysctl_sched_migration_cost = 500000;

const int sched_prio_to_weight[40] = {
	88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
	9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
	1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
	110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

const u32 sched_prio_to_wmult[40] = {
	48388,	   59856,     76040,	 92818,	    118348,    147320,	  184698,    229616,	287308,	   360437,
	449829,	   563644,    704093,	 875809,    1099582,   1376151,	  1717300,   2157191,	2708050,   3363326,
	4194304,   5237765,   6557202,	 8165337,   10153587,  12820798,  15790321,  19976592,	24970740,  31350126,
	39045157,  49367440,  61356676,	 76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

} // extern "C"

/* "Interrupts are disabled" for the pre-emption checks: the boot-time state
 * does not count. */
static __always_inline bool preempt_irqs_disabled(void) { return irqs_disabled() && !early_boot_irqs_disabled; }

extern "C" {

/* --- Run-queue locking --- */

void raw_spin_rq_lock_nested(struct rq *rq, int subclass) { raw_spin_lock(&rq->__lock); }

bool raw_spin_rq_trylock(struct rq *rq) { return raw_spin_trylock(&rq->__lock); }

void raw_spin_rq_unlock(struct rq *rq) { raw_spin_unlock(&rq->__lock); }

void double_rq_lock(struct rq *rq1, struct rq *rq2)
{
	if (rq1 == rq2) {
		raw_spin_rq_lock(rq1);
	} else if (rq1->cpu < rq2->cpu) {
		raw_spin_rq_lock(rq1);
		raw_spin_rq_lock_nested(rq2, 1);
	} else {
		raw_spin_rq_lock(rq2);
		raw_spin_rq_lock_nested(rq1, 1);
	}
	rq1->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
	rq2->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
}

void double_rq_unlock(struct rq *rq1, struct rq *rq2)
{
	raw_spin_rq_unlock(rq1);
	if (rq1 != rq2)
		raw_spin_rq_unlock(rq2);
}

struct rq *__task_rq_lock(struct task_struct *p, struct rq_flags *rf)
{
	struct rq *rq;

	lockdep_assert_held(&p->pi_lock);
	for (;;) {
		rq = task_rq(p);
		raw_spin_rq_lock(rq);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) {
			rq_pin_lock(rq, rf);
			return rq;
		}
		raw_spin_rq_unlock(rq);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

struct rq *task_rq_lock(struct task_struct *p, struct rq_flags *rf)
{
	struct rq *rq;

	for (;;) {
		raw_spin_lock_irqsave(&p->pi_lock, rf->flags);
		rq = task_rq(p);
		raw_spin_rq_lock(rq);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) {
			rq_pin_lock(rq, rf);
			return rq;
		}
		raw_spin_rq_unlock(rq);
		raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

/* --- The run-queue clock --- */

void update_rq_clock(struct rq *rq)
{
	s64 delta;
	u64 clock;

	lockdep_assert_rq_held(rq);
	if (rq->clock_update_flags & RQCF_ACT_SKIP)
		return;
	rq->clock_update_flags |= RQCF_UPDATED;
	clock = rq_sched_clock(cpu_of(rq));
	delta = (s64)(clock - rq->clock);
	if (delta < 0)
		return;
	rq->clock = clock;
	rq->clock_task += delta;
	if (is_idle_task(rq->curr)) {
		rq->clock_pelt = rq->clock_task;
		rq->clock_idle = rq->clock;
		rq->clock_pelt_idle = rq->clock_pelt - rq->lost_idle_time;
	} else {
		/* Full capacity and frequency: both scales are 1024. */
		delta = (s64)(((u64)delta * 1024) >> 10);
		delta = (delta * 1024) >> 10;
		rq->clock_pelt += delta;
	}
}

/* --- Balance callbacks --- */

static void do_balance_callbacks(struct rq *rq, struct balance_callback *head)
{
	void (*func)(struct rq *rq);
	struct balance_callback *next;

	lockdep_assert_rq_held(rq);
	while (head) {
		func = head->func;
		next = head->next;
		head->next = nullptr;
		head = next;
		func(rq);
	}
}

/* Takes the whole list off the run queue before the lock is released; the
 * push callback is run and removed like any other. */
static inline void __balance_callbacks(struct rq *rq)
{
	struct balance_callback *head = rq->balance_callback;

	if (likely(!head))
		return;
	rq->balance_callback = nullptr;
	do_balance_callbacks(rq, head);
}

struct balance_callback *splice_balance_callbacks(struct rq *rq)
{
	struct balance_callback *head = rq->balance_callback;

	lockdep_assert_rq_held(rq);
	if (!head || head == &balance_push_callback)
		return nullptr;
	rq->balance_callback = nullptr;
	return head;
}

void balance_callbacks(struct rq *rq, struct balance_callback *head)
{
	unsigned long flags;

	if (unlikely(head)) {
		raw_spin_rq_lock_irqsave(rq, flags);
		do_balance_callbacks(rq, head);
		raw_spin_rq_unlock_irqrestore(rq, flags);
	}
}

/* --- Queries --- */

bool sched_task_on_rq(struct task_struct *p) { return task_on_rq_queued(p); }

/* The ids are the first CPU of the cache domain, set when the scheduling
 * domains are built; a CPU always shares with itself, domain or not. */
bool cpus_share_cache(int this_cpu, int that_cpu)
{
	if (this_cpu == that_cpu)
		return true;
	return per_cpu(sd_llc_id, this_cpu) == per_cpu(sd_llc_id, that_cpu);
}

bool cpus_share_resources(int this_cpu, int that_cpu)
{
	if (this_cpu == that_cpu)
		return true;
	return per_cpu(sd_share_id, this_cpu) == per_cpu(sd_share_id, that_cpu);
}

/* Asymmetric capacities are never detected yet. */
bool cpus_equal_capacity(int this_cpu, int that_cpu) { return true; }

/* --- Enqueue, dequeue, weights --- */

void set_load_weight(struct task_struct *p, bool update_load)
{
	int prio = p->static_prio - MAX_RT_PRIO;
	struct load_weight lw;

	if (task_has_idle_policy(p)) {
		lw.weight = 3072;
		lw.inv_weight = 1431655765;
	} else {
		lw.weight = (unsigned long)(long)(sched_prio_to_weight[prio] << 10);
		lw.inv_weight = sched_prio_to_wmult[prio];
	}
	if (update_load && p->sched_class->reweight_task)
		p->sched_class->reweight_task(task_rq(p), p, &lw);
	else
		p->se.load = lw;
}

/* Pressure accounting of an enqueue; a task still on its CPU is left to
 * the switch. A task whose dequeue was delayed only comes here migrated,
 * and still sleeps. */
static inline void psi_enqueue(struct task_struct *p, int flags)
{
	int clear = 0, set;

	if (static_branch_likely(&psi_disabled) || p->on_cpu)
		return;
	if (p->se.sched_delayed) {
		WARN_ONCE(!(flags & ENQUEUE_MIGRATED), "!(flags & ENQUEUE_MIGRATED)");
		set = 0;
		if (p->in_memstall)
			set |= TSK_MEMSTALL;
		if (p->in_iowait)
			set |= TSK_IOWAIT;
	} else if (flags & ENQUEUE_MIGRATED) {
		set = TSK_RUNNING;
		if (p->in_memstall)
			set |= TSK_MEMSTALL | TSK_MEMSTALL_RUNNING;
	} else {
		if (p->in_iowait)
			clear |= TSK_IOWAIT;
		set = TSK_RUNNING;
		if (p->in_memstall)
			set |= TSK_MEMSTALL_RUNNING;
	}
	psi_task_change(p, clear, set);
}

void enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (!(flags & ENQUEUE_NOCLOCK))
		update_rq_clock(rq);
	p->sched_class->enqueue_task(rq, p, flags);
	if (flags & ENQUEUE_RESTORE)
		return;
	psi_enqueue(p, flags);
	if (!p->sched_info.last_queued)
		p->sched_info.last_queued = rq_clock(rq);
}

bool dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (!(flags & DEQUEUE_NOCLOCK))
		update_rq_clock(rq);
	if (!(flags & DEQUEUE_SAVE) && p->sched_info.last_queued) {
		u64 delta = rq_clock(rq) - p->sched_info.last_queued;

		p->sched_info.last_queued = 0;
		p->sched_info.run_delay += delta;
		rq->rq_sched_info.run_delay += delta;
	}
	/* A migration takes the task's states off this CPU; a sleep is the
	 * switch's, or the later enqueue's, to report. */
	if (!static_branch_likely(&psi_disabled) && !(flags & (DEQUEUE_SLEEP | DEQUEUE_SAVE)))
		psi_task_change(p, (int)p->psi_flags, 0);
	return p->sched_class->dequeue_task(rq, p, flags);
}

void activate_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (task_on_rq_migrating(p))
		flags |= ENQUEUE_MIGRATED;
	if (flags & ENQUEUE_MIGRATED)
		sched_mm_cid_migrate_to(rq, p);
	enqueue_task(rq, p, flags);
	WRITE_ONCE(p->on_rq, TASK_ON_RQ_QUEUED);
}

void deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
	WARN_ONCE(flags & DEQUEUE_SLEEP, "flags & DEQUEUE_SLEEP");
	WRITE_ONCE(p->on_rq, TASK_ON_RQ_MIGRATING);
	dequeue_task(rq, p, flags);
}

static void __set_task_cpu(struct task_struct *p, unsigned int cpu)
{
	p->se.cfs_rq = &cpu_rq(cpu)->cfs;
	p->se.parent = nullptr;
	p->se.depth = 0;
	smp_wmb();
	WRITE_ONCE(p->thread_info.cpu, cpu);
	p->wake_cpu = cpu;
}

void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
	unsigned int state = READ_ONCE(p->__state);

	WARN_ON_ONCE(state != TASK_RUNNING && state != TASK_WAKING && !p->on_rq);
	WARN_ON_ONCE(state == TASK_RUNNING && p->sched_class == &fair_sched_class && p->on_rq &&
		     !task_on_rq_migrating(p));
	WARN_ON_ONCE(!cpu_online(new_cpu));
	WARN_ON_ONCE(p->migration_disabled);
	if (task_cpu(p) != new_cpu) {
		if (p->sched_class->migrate_task_rq)
			p->sched_class->migrate_task_rq(p, new_cpu);
		p->se.nr_migrations++;
		/* Its area must show the new CPU before user code runs again. */
		rseq_migrate(p);
		sched_mm_cid_migrate_from(p);
	}
	__set_task_cpu(p, new_cpu);
}

const struct sched_class *__setscheduler_class(int policy, int prio)
{
	if (prio < 0)
		return &dl_sched_class;
	if (prio < MAX_RT_PRIO)
		return &rt_sched_class;
	return &fair_sched_class;
}

void check_class_changing(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class)
{
	if (prev_class != p->sched_class && p->sched_class->switching_to)
		p->sched_class->switching_to(rq, p);
}

void check_class_changed(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class, int oldprio)
{
	if (prev_class != p->sched_class) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, p);
		if (p->sched_class->switched_to)
			p->sched_class->switched_to(rq, p);
	} else if ((oldprio != p->prio || p->prio < 0) && p->sched_class->prio_changed) {
		/* A deadline task's parameters may have changed at one prio. */
		p->sched_class->prio_changed(rq, p, oldprio);
	}
}

/* --- Priority inheritance --- */

void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task)
{
	int prio, oldprio, queue_flag = ENQUEUE_RESTORE | ENQUEUE_MOVE | ENQUEUE_NOCLOCK;
	const struct sched_class *prev_class, *next_class;
	bool queued, running;
	struct rq_flags rf;
	struct rq *rq;

	prio = p->normal_prio;
	if (pi_task && pi_task->prio < prio)
		prio = pi_task->prio;

	/* Nothing moved: no lock needed. A deadline boost is re-evaluated
	 * every time, as the donor's deadline may have moved. */
	if (p->pi_top_task == pi_task && prio == p->prio && prio >= 0)
		return;

	rq = __task_rq_lock(p, &rf);
	update_rq_clock(rq);
	/* Written under both locks, so that either suffices to read it. */
	p->pi_top_task = pi_task;

	if (prio == p->prio && prio >= 0)
		goto out_unlock;

	/* The idle task is never boosted: it must never block on a lock. */
	if (unlikely(p == rq->idle)) {
		WARN_ON(p != rq->curr);
		WARN_ON(p->pi_blocked_on);
		goto out_unlock;
	}

	oldprio = p->prio;
	if (oldprio == prio)
		queue_flag &= ~ENQUEUE_MOVE;

	prev_class = p->sched_class;
	next_class = __setscheduler_class((int)p->policy, prio);
	sched_change_dequeue(rq, p, next_class, queue_flag, &queued, &running);

	if (dl_prio(prio)) {
		/* Boosted into the deadline class, or by an earlier deadline:
		 * it runs on the donor's parameters, replenished at once. */
		if (!dl_prio(p->normal_prio) ||
		    (pi_task && dl_prio(pi_task->prio) &&
		     ((pi_task->dl.flags & SCHED_FLAG_SUGOV) || dl_time_before(pi_task->dl.deadline, p->dl.deadline)))) {
			p->dl.pi_se = pi_task->dl.pi_se;
			queue_flag |= ENQUEUE_REPLENISH;
		} else {
			p->dl.pi_se = &p->dl;
		}
	} else if (prio < MAX_RT_PRIO) {
		if (dl_prio(oldprio))
			p->dl.pi_se = &p->dl;
		/* A de-boosted task runs before the others of its new level. */
		if (oldprio < prio)
			queue_flag |= ENQUEUE_HEAD;
	} else {
		if (dl_prio(oldprio))
			p->dl.pi_se = &p->dl;
		/* The real-time watchdog counts afresh at the next boost. */
		if (oldprio >= 0 && oldprio < MAX_RT_PRIO)
			p->rt.timeout = 0;
	}

	p->sched_class = next_class;
	p->prio = prio;
	check_class_changing(rq, p, prev_class);

	if (queued)
		enqueue_task(rq, p, queue_flag);
	if (running)
		set_next_task(rq, p);
	check_class_changed(rq, p, prev_class, oldprio);
out_unlock:
	/* The class change's push and pull run before this CPU may leave the
	 * run queue. */
	preempt_disable();
	rq_unpin_lock(rq, &rf);
	__balance_callbacks(rq);
	raw_spin_rq_unlock(rq);
	preempt_enable();
}

/* --- Pre-emption requests --- */

void resched_curr(struct rq *rq)
{
	struct task_struct *curr = rq->curr;

	lockdep_assert_rq_held(rq);
	if (test_tsk_need_resched(curr))
		return;
	if (cpu_of(rq) == smp_processor_id()) {
		set_tsk_need_resched(curr);
		set_preempt_need_resched();
		return;
	}
	/* A remote CPU notices the flag at its next interrupt exit: send it
	 * one, which also wakes a halted idle loop. */
	set_tsk_need_resched(curr);
	if (cpu_online((unsigned int)cpu_of(rq)))
		smp_ops.smp_send_reschedule(cpu_of(rq));
}

void resched_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	raw_spin_rq_lock_irqsave(rq, flags);
	if (cpu_online(cpu) || cpu == smp_processor_id())
		resched_curr(rq);
	raw_spin_rq_unlock_irqrestore(rq, flags);
}

void wakeup_preempt(struct rq *rq, struct task_struct *p, int flags)
{
	struct task_struct *donor = rq->curr;

	if (p->sched_class == donor->sched_class)
		donor->sched_class->wakeup_preempt(rq, p, flags);
	else if (sched_class_above(p->sched_class, donor->sched_class))
		resched_curr(rq);
	if (task_on_rq_queued(donor) && test_tsk_need_resched(donor))
		rq_clock_skip_update(rq);
}

/* --- Schedule --- */

void __schedule_bug(struct task_struct *prev)
{
	if (oops_in_progress)
		return;
	pr_err("BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
	dump_stack();
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

static inline void schedule_debug(struct task_struct *prev, bool preempt)
{
	if (task_stack_end_corrupted(prev))
		panic("corrupted stack end detected inside scheduler\n");
	if (unlikely(preempt_count() != PREEMPT_DISABLE_OFFSET)) {
		__schedule_bug(prev);
		preempt_count_set(PREEMPT_DISABLED);
	}
}

/* Takes a blocking task off the run queue; false if a pending signal
 * cancelled the sleep. */
static bool try_to_block_task(struct rq *rq, struct task_struct *p, unsigned long *task_state_p)
{
	unsigned long task_state = *task_state_p;
	int flags = DEQUEUE_NOCLOCK;

	if (signal_pending_state(task_state, p)) {
		WRITE_ONCE(p->__state, TASK_RUNNING);
		*task_state_p = TASK_RUNNING;
		return false;
	}
	p->sched_contributes_to_load = (task_state & (TASK_UNINTERRUPTIBLE | TASK_NOLOAD | TASK_FROZEN)) ==
				       TASK_UNINTERRUPTIBLE;
	if (p->in_iowait)
		delayacct_blkio_start();
	if (task_state & (__TASK_STOPPED | __TASK_TRACED | TASK_PARKED | TASK_DEAD | TASK_FROZEN))
		flags |= DEQUEUE_SPECIAL;
	if (dequeue_task(rq, p, DEQUEUE_SLEEP | flags))
		__block_task(rq, p);
	return true;
}

void __block_task(struct rq *rq, struct task_struct *p)
{
	if (p->sched_contributes_to_load)
		rq->nr_uninterruptible++;
	if (p->in_iowait)
		atomic_inc(&rq->nr_iowait);
	/* From here another CPU may wake and move p. */
	smp_store_release(&p->on_rq, 0);
}

void put_prev_set_next_task(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	SCHED_WARN_ON_ONCE(rq->curr != prev);
	prev->dl_server = nullptr;
	next->dl_server = rq->dl_server;
	rq->dl_server = nullptr;
	if (next == prev)
		return;
	prev->sched_class->put_prev_task(rq, prev, next);
	next->sched_class->set_next_task(rq, next, true);
}

static void prev_balance(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	const struct sched_class *start_class = prev->sched_class;
	const struct sched_class *cls;

	if (start_class == &idle_sched_class)
		return;
	for_class_range(cls, start_class, &idle_sched_class) {
		if (cls->balance && cls->balance(rq, prev, rf))
			break;
	}
}

static struct task_struct *__pick_next_task(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	const struct sched_class *cls;
	struct task_struct *p;

	rq->dl_server = nullptr;
	if (likely(!sched_class_above(prev->sched_class, &fair_sched_class) &&
		   rq->nr_running == rq->cfs.h_nr_queued)) {
		p = pick_next_task_fair(rq, prev, rf);
		if (unlikely(p == RETRY_TASK))
			goto restart;
		if (!p) {
			p = pick_task_idle(rq);
			put_prev_set_next_task(rq, prev, p);
		}
		return p;
	}
restart:
	prev_balance(rq, prev, rf);
	for_each_class(cls) {
		if (cls->pick_next_task) {
			p = cls->pick_next_task(rq, prev);
			if (p)
				return p;
		} else if (cls->pick_task) {
			p = cls->pick_task(rq);
			if (p) {
				put_prev_set_next_task(rq, prev, p);
				return p;
			}
		}
	}
	BUG(); /* the idle cls always has a task */
}

static void fire_sched_out_preempt_notifiers(struct task_struct *curr, struct task_struct *next)
{
	struct preempt_notifier *notifier;
	struct hlist_node *pos;

	for (pos = curr->preempt_notifiers.first; pos; pos = pos->next) {
		notifier = container_of(pos, struct preempt_notifier, link);
		notifier->ops->sched_out(notifier, next);
	}
}

static void fire_sched_in_preempt_notifiers(struct task_struct *curr)
{
	struct preempt_notifier *notifier;
	struct hlist_node *pos;

	for (pos = curr->preempt_notifiers.first; pos; pos = pos->next) {
		notifier = container_of(pos, struct preempt_notifier, link);
		notifier->ops->sched_in(notifier, smp_processor_id());
	}
}

static int preempt_notifier_count;

void preempt_notifier_inc(void) { preempt_notifier_count++; }
void preempt_notifier_dec(void) { preempt_notifier_count--; }

void preempt_notifier_register(struct preempt_notifier *notifier)
{
	if (!preempt_notifier_count)
		pr_warn("registering preempt_notifier while notifiers disabled\n");
	hlist_add_head(&notifier->link, &current->preempt_notifiers);
}

void preempt_notifier_unregister(struct preempt_notifier *notifier) { hlist_del(&notifier->link); }

static void sched_info_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	u64 clock = rq->clock;

	if (prev != rq->idle) {
		rq->rq_cpu_time += clock - prev->sched_info.last_arrival;
		if (task_is_running(prev) && !prev->sched_info.last_queued)
			prev->sched_info.last_queued = clock;
	}
	if (next != rq->idle && next->sched_info.last_queued) {
		u64 delta = clock - next->sched_info.last_queued;

		next->sched_info.pcount++;
		next->sched_info.last_queued = 0;
		next->sched_info.last_arrival = clock;
		next->sched_info.run_delay += delta;
		rq->rq_sched_info.run_delay += delta;
		rq->rq_sched_info.pcount++;
	}
}

static __always_inline struct rq *finish_task_switch(struct task_struct *prev)
{
	struct rq *rq = this_rq();
	struct mm_struct *mm = rq->prev_mm;
	unsigned int prev_state;

	if (WARN_ONCE(preempt_count() != 2 * PREEMPT_DISABLE_OFFSET, "corrupted preempt_count: %s/%d/0x%x\n",
		      current->comm, current->pid, preempt_count()))
		preempt_count_set(FORK_PREEMPT_COUNT);
	rq->prev_mm = nullptr;
	prev_state = READ_ONCE(prev->__state);
	/* From here prev may run on another CPU. */
	smp_store_release(&prev->on_cpu, 0);
	__balance_callbacks(rq);
	raw_spin_rq_unlock(rq);
	local_irq_enable_if_booted();
	if (tick_nohz_full_enabled())
		__tick_nohz_task_switch();
	if (current->flags & PF_BLOCK_TS)
		current->flags &= ~PF_BLOCK_TS;
	perf_event_task_sched_in(prev, current);
	if (preempt_notifier_count)
		fire_sched_in_preempt_notifiers(current);
	if (mm) {
		/* A thread of a space registered for core serialisation may
		 * return to user mode without an interrupt return: the switch
		 * itself must serialise then. */
		if (mm == current->mm &&
		    (atomic_read(&mm->membarrier_state) & MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE))
			sync_core_before_usermode();
		mmdrop_lazy_tlb(mm);
	}
	if (unlikely(prev_state == TASK_DEAD)) {
		if (prev->sched_class->task_dead)
			prev->sched_class->task_dead(prev);
		/* The dead task's stack goes now; its record after a grace
		 * period. */
		put_task_stack(prev);
		put_task_struct_rcu_user(prev);
	}
	return rq;
}

/* Address spaces: a kernel thread borrows the previous task's address
 * space lazily (holding a lazy reference); a task with its own is switched
 * to, and the lazy reference of a kernel thread it replaces is dropped in
 * finish_task_switch. */
static __always_inline struct rq *context_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next,
						 struct rq_flags *rf)
{
	sched_info_switch(rq, prev, next);
	/* A critical section prev was in must restart. */
	rseq_preempt(prev);
	perf_event_task_sched_out(prev, next);
	if (preempt_notifier_count)
		fire_sched_out_preempt_notifiers(prev, next);
	next->on_cpu = 1;
	if (!next->mm) {
		enter_lazy_tlb(prev->active_mm, next);
		next->active_mm = prev->active_mm;
		if (prev->mm)
			mmgrab_lazy_tlb(prev->active_mm);
		else
			prev->active_mm = nullptr;
	} else {
		membarrier_switch_mm(rq, prev->active_mm, next->mm);
		switch_mm_irqs_off(prev->active_mm, next->mm, next);
		if (!prev->mm) {
			rq->prev_mm = prev->active_mm;
			prev->active_mm = nullptr;
		}
		smp_mb();
	}
	/* After the address-space switch, which orders the store of curr
	 * before the slots are read. */
	mm_cid_switch(rq, prev, next);
	rq_unpin_lock(rq, rf);
	switch_to(prev, next, prev);
	barrier();
	return finish_task_switch(prev);
}

static void __sched __schedule(int sched_mode)
{
	bool preempt = sched_mode > SM_NONE;
	struct task_struct *prev, *next;
	unsigned long *switch_count;
	unsigned long prev_state;
	struct rq_flags rf;
	struct rq *rq;
	int cpu;

	cpu = smp_processor_id();
	rq = cpu_rq(cpu);
	prev = rq->curr;
	schedule_debug(prev, preempt);

	local_irq_disable();
	rcu_note_context_switch(preempt);
	rq_lock(rq, &rf);
	smp_mb__after_spinlock();

	rq->clock_update_flags <<= 1;
	update_rq_clock(rq);
	rq->clock_update_flags = RQCF_UPDATED;

	switch_count = &prev->nivcsw;
	prev_state = READ_ONCE(prev->__state);
	if (sched_mode == SM_IDLE) {
		if (!rq->nr_running) {
			next = prev;
			goto picked;
		}
	} else if (!preempt && prev_state) {
		try_to_block_task(rq, prev, &prev_state);
		switch_count = &prev->nvcsw;
	}

	/* A pinned task stays on this CPU while it is switched out. */
	migrate_disable_switch(rq, prev);
	next = __pick_next_task(rq, prev, &rf);
picked:
	clear_tsk_need_resched(prev);
	clear_preempt_need_resched();
	rq->last_seen_need_resched_ns = 0;

	if (likely(prev != next)) {
		rq->nr_switches++;
		WRITE_ONCE(rq->curr, next);
		++*switch_count;
		if (!static_branch_likely(&psi_disabled))
			psi_task_switch(prev, next, !task_on_rq_queued(prev) || prev->se.sched_delayed);
		trace_sched_switch(preempt, prev, next, (unsigned int)prev_state);
		rq = context_switch(rq, prev, next, &rf);
	} else {
		rq_unpin_lock(rq, &rf);
		__balance_callbacks(rq);
		raw_spin_rq_unlock(rq);
		local_irq_enable_if_booted();
	}
}

/* Switches until no reschedule is pending. */
static __always_inline void schedule_loop(int sched_mode)
{
	do {
		preempt_disable();
		__schedule(sched_mode);
		sched_preempt_enable_no_resched();
	} while (need_resched());
}

static void sched_submit_work(struct task_struct *tsk)
{
	/* A blocking kworker lets its pool wake another. */
	if (tsk->flags & (PF_WQ_WORKER | PF_IO_WORKER)) {
		preempt_disable();
		if (tsk->flags & PF_WQ_WORKER)
			wq_worker_sleeping(tsk);
		else
			io_wq_worker_sleeping(tsk);
		sched_preempt_enable_no_resched();
	}
	SCHED_WARN_ONCE(tsk->__state & TASK_RTLOCK_WAIT, "current->__state & TASK_RTLOCK_WAIT");
	/* Requests held in the task's plug must not wait for its wake-up. */
	blk_flush_plug(tsk->plug, true);
}

void rt_mutex_pre_schedule(void)
{
	/* A blocked lock waiter's pre-sleep work must not recurse into lock
	 * code between the hooks. */
	WARN_ON_ONCE(current->sched_rt_mutex);
	current->sched_rt_mutex = 1;
	sched_submit_work(current);
}

void rt_mutex_schedule(void)
{
	SCHED_WARN_ON_ONCE(!current->sched_rt_mutex);
	schedule_loop(SM_NONE);
}

void rt_mutex_post_schedule(void)
{
	WARN_ON_ONCE(!current->sched_rt_mutex);
	if (current->flags & PF_WQ_WORKER)
		wq_worker_running(current);
	else if (current->flags & PF_IO_WORKER)
		io_wq_worker_running(current);
	current->sched_rt_mutex = 0;
}

void __sched schedule(void)
{
	struct task_struct *tsk = current;

	if (!task_is_running(tsk))
		sched_submit_work(tsk);
	printk_deferred_wakeups();
	schedule_loop(SM_NONE);
	if (tsk->flags & PF_WQ_WORKER)
		wq_worker_running(tsk);
	else if (tsk->flags & PF_IO_WORKER)
		io_wq_worker_running(tsk);
}

void __sched schedule_idle(void)
{
	WARN_ON_ONCE(current->__state);
	do {
		__schedule(SM_IDLE);
	} while (need_resched());
}

void __sched schedule_preempt_disabled(void)
{
	sched_preempt_enable_no_resched();
	schedule();
	preempt_disable();
}

__noreturn void do_task_dead(void)
{
	set_special_state(TASK_DEAD);
	current->flags |= PF_NOFREEZE;
	__schedule(SM_NONE);
	BUG();
	for (;;)
		cpu_relax();
}

/* A new task's own start: besides the switch tail, a process or thread
 * asked for with a child-TID word finds its ID there (as its own PID
 * namespace numbers it) before its first instruction, and signals that
 * reached it while it was being made are noticed. */
void schedule_tail(struct task_struct *prev)
{
	finish_task_switch(prev);
	preempt_enable();
	if (current->set_child_tid)
		(void)put_user(task_pid_vnr(current), current->set_child_tid);
	calculate_sigpending();
}

/* --- Pre-emption points and models --- */

int preempt_dynamic_mode = -1;
static const char *const preempt_modes[] = { "none", "voluntary", "full" };

static void __sched preempt_schedule_common(void) { schedule_loop(SM_PREEMPT); }

/* Reached when preempt_enable() drops the count to zero with a reschedule
 * pending; it switches only in the full model. */
void __sched preempt_schedule(void)
{
	if (likely(preempt_dynamic_mode != 2))
		return;
	if (likely(preempt_count() || preempt_irqs_disabled()))
		return;
	preempt_schedule_common();
}

void __sched preempt_schedule_notrace(void) { preempt_schedule(); }

void __sched preempt_schedule_irq(void)
{
	BUG_ON(preempt_count() || !irqs_disabled());
	do {
		preempt_disable();
		local_irq_enable();
		__schedule(SM_PREEMPT);
		local_irq_disable();
		sched_preempt_enable_no_resched();
	} while (need_resched());
}

int __sched __cond_resched(void)
{
	if (should_resched(0) && !preempt_irqs_disabled()) {
		preempt_schedule_common();
		return 1;
	}
	return 0;
}

/* During a live-patch transition the voluntary points also move the
 * current task to the new code when it may: a task that never sleeps
 * nor leaves the kernel is switched there. */
static DEFINE_STATIC_KEY_FALSE(klp_sched_try_switch_key);

void sched_dynamic_klp_enable(void) { static_branch_enable(&klp_sched_try_switch_key); }

void sched_dynamic_klp_disable(void) { static_branch_disable(&klp_sched_try_switch_key); }

int __sched klp_cond_resched(void)
{
	__klp_sched_try_switch();
	return __cond_resched();
}

int __sched cond_resched(void)
{
	if (static_branch_unlikely(&klp_sched_try_switch_key))
		return klp_cond_resched();
	if (preempt_dynamic_mode == 2)
		return 0;
	return __cond_resched();
}

int __sched might_resched(void)
{
	if (static_branch_unlikely(&klp_sched_try_switch_key))
		return klp_cond_resched();
	if (preempt_dynamic_mode != 1)
		return 0;
	return __cond_resched();
}

int __cond_resched_lock(spinlock_t *lock)
{
	int resched = should_resched(PREEMPT_DISABLE_OFFSET);
	bool contended = false;

	if (preempt_dynamic_mode == -1)
		WARN_ON_ONCE(1);
	/* Until lock-break on contention: a waiter on the lock does not make
	 * the holder let go; only a due reschedule does. */
	if (!resched && !contended)
		return 0;
	spin_unlock(lock);
	if (!cond_resched())
		cpu_relax();
	spin_lock(lock);
	return 1;
}

bool preempt_model_none(void)
{
	WARN_ON_ONCE(preempt_dynamic_mode == -1);
	return preempt_dynamic_mode == 0;
}

bool preempt_model_voluntary(void)
{
	WARN_ON_ONCE(preempt_dynamic_mode == -1);
	return preempt_dynamic_mode == 1;
}

bool preempt_model_full(void)
{
	WARN_ON_ONCE(preempt_dynamic_mode == -1);
	return preempt_dynamic_mode == 2;
}

int sched_dynamic_mode(const char *str)
{
	for (int i = 0; i < 3; i++)
		if (!strcmp(str, preempt_modes[i]))
			return i;
	return -EINVAL;
}

/* The pre-emption points read preempt_dynamic_mode directly, so one store
 * switches all of them at once. */
void sched_dynamic_update(int mode)
{
	if (preempt_dynamic_mode != mode)
		pr_info("Dynamic Preempt: %s\n", preempt_modes[mode]);
	WRITE_ONCE(preempt_dynamic_mode, mode);
}

static int __init setup_preempt_mode(char *str)
{
	int mode = sched_dynamic_mode(str);

	if (mode < 0) {
		pr_warn("Dynamic Preempt: unsupported mode: %s\n", str);
		return 0;
	}
	sched_dynamic_update(mode);
	return 1;
}
__setup("preempt=", setup_preempt_mode);

/* --- Wake-up --- */

static inline int select_task_rq(struct task_struct *p, int cpu, int *wake_flags)
{
	if (p->nr_cpus_allowed > 1 && !p->migration_disabled) {
		cpu = p->sched_class->select_task_rq(p, cpu, *wake_flags);
		*wake_flags |= WF_RQ_SELECTED;
	} else {
		cpu = cpumask_any(p->cpus_ptr);
	}
	if (unlikely(!cpu_allowed_for_task(p, cpu)))
		cpu = select_fallback_rq((int)task_cpu(p), p);
	return cpu;
}

static void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags, struct rq_flags *rf)
{
	int en_flags = ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK;

	lockdep_assert_rq_held(rq);
	if (p->sched_contributes_to_load)
		rq->nr_uninterruptible--;
	if (wake_flags & WF_RQ_SELECTED)
		en_flags |= ENQUEUE_RQ_SELECTED;
	if (p->in_iowait)
		delayacct_blkio_end(p);
	if (wake_flags & WF_MIGRATED)
		en_flags |= ENQUEUE_MIGRATED;
	else if (p->in_iowait)
		atomic_dec(&task_rq(p)->nr_iowait);
	activate_task(rq, p, en_flags);
	wakeup_preempt(rq, p, wake_flags);
	WRITE_ONCE(p->__state, TASK_RUNNING);
	trace_sched_wakeup(p);
	if (p->sched_class->task_woken) {
		rq_unpin_lock(rq, rf);
		p->sched_class->task_woken(rq, p);
		rq_repin_lock(rq, rf);
	}
	if (rq->idle_stamp) {
		s64 delta = (s64)(rq_clock(rq) - rq->idle_stamp);
		s64 avg = (s64)rq->avg_idle;
		u64 max = 2 * rq->max_idle_balance_cost;

		avg += (delta - avg) / 8;
		rq->avg_idle = (u64)avg > max ? max : (u64)avg;
		rq->idle_stamp = 0;
	}
}

/* The wake-up of a task that is still queued: it only becomes running. */
static int ttwu_runnable(struct task_struct *p, int wake_flags)
{
	struct rq_flags rf;
	struct rq *rq;
	int ret = 0;

	rq = __task_rq_lock(p, &rf);
	if (task_on_rq_queued(p)) {
		update_rq_clock(rq);
		if (p->se.sched_delayed) {
			/* It blocked, but its dequeue was put off. */
			if (p->in_iowait)
				delayacct_blkio_end(p);
			enqueue_task(rq, p, ENQUEUE_NOCLOCK | ENQUEUE_DELAYED);
		}
		if (!task_on_cpu(rq, p))
			wakeup_preempt(rq, p, wake_flags);
		WRITE_ONCE(p->__state, TASK_RUNNING);
		ret = 1;
	}
	__task_rq_unlock(rq, &rf);
	return ret;
}

/* Until the scheduler's remote wake list: every wake-up locks the
 * target's run queue itself instead of queueing the task on the target
 * through the cross-CPU call queue. */
static bool ttwu_queue_wakelist(struct task_struct *p, int cpu, int wake_flags) { return false; }

static void ttwu_queue(struct task_struct *p, int cpu, int wake_flags)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	if (ttwu_queue_wakelist(p, cpu, wake_flags))
		return;
	rq_lock(rq, &rf);
	update_rq_clock(rq);
	ttwu_do_activate(rq, p, wake_flags, &rf);
	rq_unlock(rq, &rf);
}

static __always_inline bool ttwu_state_match(struct task_struct *p, unsigned int state, int *success)
{
	if (READ_ONCE(p->__state) & state) {
		*success = 1;
		return true;
	}
	if (p->saved_state & state) {
		p->saved_state = TASK_RUNNING;
		*success = 1;
	}
	return false;
}

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
	unsigned long flags;
	int cpu, success = 0;

	wake_flags |= WF_TTWU;
	preempt_disable();
	if (p == current) {
		WARN_ONCE(p->se.sched_delayed, "p->se.sched_delayed");
		if (!ttwu_state_match(p, state, &success))
			goto out;
		trace_sched_waking(p);
		WRITE_ONCE(p->__state, TASK_RUNNING);
		goto out;
	}

	raw_spin_lock_irqsave(&p->pi_lock, flags);
	smp_mb__after_spinlock();
	if (!ttwu_state_match(p, state, &success))
		goto unlock;
	trace_sched_waking(p);

	smp_rmb();
	if (READ_ONCE(p->on_rq) && ttwu_runnable(p, wake_flags))
		goto unlock;

	WRITE_ONCE(p->__state, TASK_WAKING);
	if (smp_load_acquire(&p->on_cpu) && ttwu_queue_wakelist(p, task_cpu(p), wake_flags))
		goto unlock;
	while (smp_load_acquire(&p->on_cpu))
		cpu_relax();

	cpu = select_task_rq(p, p->wake_cpu, &wake_flags);
	if (task_cpu(p) != (unsigned int)cpu) {
		if (p->in_iowait)
			atomic_dec(&task_rq(p)->nr_iowait);
		wake_flags |= WF_MIGRATED;
		/* Its sleep states are still charged to the old CPU. */
		if (!static_branch_likely(&psi_disabled) && p->psi_flags) {
			struct rq_flags rf;
			struct rq *old_rq = __task_rq_lock(p, &rf);

			psi_task_change(p, (int)p->psi_flags, 0);
			__task_rq_unlock(old_rq, &rf);
		}
		set_task_cpu(p, cpu);
	}
	ttwu_queue(p, cpu, wake_flags);
unlock:
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
out:
	preempt_enable();
	return success;
}

int wake_up_process(struct task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }

int wake_up_state(struct task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }

static bool __wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
	struct wake_q_node *node = &task->wake_q;
	struct wake_q_node *expected = nullptr;

	/* Only the first batch that claims the node links it. */
	if (!__atomic_compare_exchange_n(&node->next, &expected, WAKE_Q_TAIL, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_RELAXED))
		return false;
	*head->lastp = node;
	head->lastp = &node->next;
	return true;
}

void wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
	if (__wake_q_add(head, task))
		get_task_struct(task);
}

void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task)
{
	if (!__wake_q_add(head, task))
		put_task_struct(task);
}

void wake_up_q(struct wake_q_head *head)
{
	struct wake_q_node *node = head->first;

	while (node != WAKE_Q_TAIL) {
		struct task_struct *task = container_of(node, struct task_struct, wake_q);

		node = node->next;
		/* The task may join another batch from here on. */
		WRITE_ONCE(task->wake_q.next, nullptr);
		wake_up_process(task);
		put_task_struct(task);
	}
}

void wake_up_if_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	if (!is_idle_task(READ_ONCE(rq->curr)))
		return;
	rq_lock_irqsave(rq, &rf);
	if (is_idle_task(rq->curr))
		resched_curr(rq);
	rq_unlock_irqrestore(rq, &rf);
}

/* --- Fork and new tasks --- */

static void __sched_fork(unsigned long clone_flags, struct task_struct *p)
{
	p->on_rq = 0;
	p->se.on_rq = 0;
	p->se.exec_start = 0;
	p->se.sum_exec_runtime = 0;
	p->se.prev_sum_exec_runtime = 0;
	p->se.nr_migrations = 0;
	p->se.vruntime = 0;
	p->se.vlag = 0;
	p->se.rel_deadline = 0;
	INIT_LIST_HEAD(&p->se.group_node);
	WARN_ONCE(p->se.sched_delayed, "p->se.sched_delayed");
	p->se.cfs_rq = nullptr;
	memset(&p->stats, 0, sizeof(p->stats));
	memset(&p->dl, 0, sizeof(p->dl));
	init_dl_entity(&p->dl);
	INIT_LIST_HEAD(&p->rt.run_list);
	p->rt.timeout = 0;
	p->rt.time_slice = (unsigned int)sched_rr_timeslice;
	p->rt.on_rq = 0;
	p->rt.on_list = 0;
	INIT_HLIST_HEAD(&p->preempt_notifiers);
	p->wake_entry.u_flags = CSD_TYPE_TTWU;
	p->migration_pending = nullptr;
	init_sched_mm_cid(p);
}

int sched_fork(unsigned long clone_flags, struct task_struct *p)
{
	__sched_fork(clone_flags, p);
	p->__state = TASK_NEW;
	p->prio = current->normal_prio;
	if (unlikely(p->sched_reset_on_fork)) {
		if (p->policy == SCHED_DEADLINE || p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
			p->policy = SCHED_NORMAL;
			p->static_prio = NICE_TO_PRIO(0);
			p->rt_priority = 0;
			p->timer_slack_ns = p->default_timer_slack_ns;
		} else if (p->static_prio < NICE_TO_PRIO(0)) {
			p->static_prio = NICE_TO_PRIO(0);
		}
		p->prio = p->normal_prio = p->static_prio;
		set_load_weight(p, false);
		p->se.custom_slice = 0;
		p->se.slice = sysctl_sched_base_slice;
		p->sched_reset_on_fork = 0;
	}
	if (p->prio < 0)
		return -EAGAIN;
	p->sched_class = p->prio < MAX_RT_PRIO ? &rt_sched_class : &fair_sched_class;
	init_entity_runnable_average(&p->se);
	memset(&p->sched_info, 0, sizeof(p->sched_info));
	p->on_cpu = 0;
	plist_node_init(&p->pushable_tasks, MAX_PRIO);
	RB_CLEAR_NODE(&p->pushable_dl_tasks);
	return 0;
}

/* The group set-up: the new task starts on its parent's CPU. */
void sched_cgroup_fork(struct task_struct *p)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&p->pi_lock, flags);
	rseq_migrate(p);
	__set_task_cpu(p, smp_processor_id());
	if (p->sched_class->task_fork)
		p->sched_class->task_fork(p);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

void sched_post_fork(struct task_struct *p) {}
void sched_cancel_fork(struct task_struct *p) {}

void wake_up_new_task(struct task_struct *p)
{
	int wake_flags = WF_FORK;
	struct rq_flags rf;
	struct rq *rq;

	raw_spin_lock_irqsave(&p->pi_lock, rf.flags);
	WRITE_ONCE(p->__state, TASK_RUNNING);
	p->recent_used_cpu = task_cpu(p);
	rseq_migrate(p);
	__set_task_cpu(p, select_task_rq(p, task_cpu(p), &wake_flags));
	rq = __task_rq_lock(p, &rf);
	update_rq_clock(rq);
	post_init_entity_util_avg(p);
	activate_task(rq, p, ENQUEUE_NOCLOCK | ENQUEUE_INITIAL);
	trace_sched_wakeup_new(p);
	wakeup_preempt(rq, p, wake_flags);
	if (p->sched_class->task_woken) {
		rq_unpin_lock(rq, &rf);
		p->sched_class->task_woken(rq, p);
		rq_repin_lock(rq, &rf);
	}
	task_rq_unlock(rq, p, &rf);
}

void init_idle(struct task_struct *idle, int cpu)
{
	struct affinity_context ac = { .new_mask = cpumask_of(cpu), .user_mask = nullptr, .flags = 0 };
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	raw_spin_lock_irqsave(&idle->pi_lock, flags);
	raw_spin_rq_lock(rq);
	idle->__state = TASK_RUNNING;
	idle->se.exec_start = sched_clock_cpu(cpu);
	idle->flags |= PF_KTHREAD | PF_NO_SETAFFINITY;
	kthread_set_per_cpu(idle, cpu);
	set_cpus_allowed_common(idle, &ac);
	__set_task_cpu(idle, cpu);
	rq->idle = idle;
	WRITE_ONCE(rq->curr, idle);
	idle->on_rq = TASK_ON_RQ_QUEUED;
	idle->on_cpu = 1;
	raw_spin_rq_unlock(rq);
	raw_spin_unlock_irqrestore(&idle->pi_lock, flags);

	per_cpu(pcpu_hot, cpu).preempt_count = PREEMPT_DISABLED;
	idle->sched_class = &idle_sched_class;
	snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

static void hrtick_rq_init(struct rq *rq);

/* Each run queue's scratch mask, used under its lock. */
static DEFINE_PER_CPU(cpumask_t, rq_scratch_masks);

static void __init sched_init_rq(struct rq *rq, int cpu)
{
	raw_spin_lock_init(&rq->__lock);
	rq->nr_running = 0;
	rq->calc_load_active = 0;
	rq->calc_load_update = jiffies + LOAD_FREQ;
	init_cfs_rq(&rq->cfs);
	rq->cfs.rq = rq;
	init_rt_rq(&rq->rt);
	init_dl_rq(&rq->dl);
	INIT_LIST_HEAD(&rq->leaf_cfs_rq_list);
	rq->tmp_alone_branch = &rq->leaf_cfs_rq_list;
	rq->active_balance = 0;
	rq->next_balance = jiffies;
	rq->idle_stamp = 0;
	rq->max_idle_balance_cost = sysctl_sched_migration_cost;
	rq->avg_idle = 2 * sysctl_sched_migration_cost;
	INIT_LIST_HEAD(&rq->cfs_tasks);
	rq->sd = nullptr;
	rq->rd = nullptr;
	rq->push_cpu = 0;
	rq->cpu = cpu;
	rq->online = 0;
	rq->cpu_capacity = 1024;
	/* Push mode until the CPU becomes active. */
	rq->balance_callback = &balance_push_callback;
	rq->nr_pinned = 0;
	rq->push_busy = 0;
	rq->scratch_mask = &per_cpu(rq_scratch_masks, cpu);
	rcuwait_init(&rq->hotplug_wait);
	atomic_set(&rq->nohz_flags, 0);
	rq->last_blocked_load_update_tick = jiffies;
	atomic_set(&rq->nr_iowait, 0);
	hrtick_rq_init(rq);
	fair_server_init(rq);
}

void __init sched_init(void)
{
	unsigned int i;

	if (!(&stop_sched_class < &dl_sched_class && &dl_sched_class < &rt_sched_class &&
	      &rt_sched_class < &fair_sched_class && &fair_sched_class < &idle_sched_class &&
	      __sched_class_highest == &stop_sched_class && __sched_class_lowest == &idle_sched_class + 1))
		panic("scheduling classes are out of order");

	wait_bit_init();
	init_defrootdomain();

	for_each_possible_cpu(i) {
		sched_init_rq(cpu_rq(i), i);
		rq_attach_root(cpu_rq(i), &def_root_domain);
	}
	calc_load_update = jiffies + LOAD_FREQ;
	init_sched_fair_class();
	psi_init();

	set_load_weight(&init_task, false);
	init_task.se.slice = sysctl_sched_base_slice;

	/* The boot task borrows init_mm like every kernel thread. */
	mmgrab_lazy_tlb(&init_mm);
	current->active_mm = &init_mm;
	enter_lazy_tlb(&init_mm, current);

	WARN_ON(!set_kthread_struct(current));
	__sched_fork(0, current);
	init_idle(current, smp_processor_id());
	idle_thread_set_boot_cpu();

	/* The boot processor is active: no push callback on its queue. */
	this_rq()->balance_callback = nullptr;

	if (preempt_dynamic_mode == -1)
		sched_dynamic_update(1);
	scheduler_running = 1;
}

/* The NUMA levels and the domains of the active processors; then the init
 * task may run on any CPU that takes part in domains. */
void __init sched_init_smp(void)
{
	sched_init_numa(NUMA_NO_NODE);
	cpus_read_lock();
	sched_init_domains(cpu_active_mask);
	cpus_read_unlock();
	if (set_cpus_allowed_ptr(current, housekeeping_cpumask(HK_TYPE_DOMAIN)) < 0)
		BUG();
	current->flags &= ~PF_NO_SETAFFINITY;
	sched_init_granularity();
	update_max_interval();
	init_sched_rt_class();
	init_sched_dl_class();
}

/* --- Run queues in their root domain --- */

void set_rq_online(struct rq *rq)
{
	const struct sched_class *cls;

	if (rq->online)
		return;
	cpumask_set_cpu(rq->cpu, rq->rd->online);
	rq->online = 1;
	for_each_class(cls)
		if (cls->rq_online)
			cls->rq_online(rq);
}

void set_rq_offline(struct rq *rq)
{
	const struct sched_class *cls;

	if (!rq->online)
		return;
	update_rq_clock(rq);
	for_each_class(cls)
		if (cls->rq_offline)
			cls->rq_offline(rq);
	cpumask_clear_cpu(rq->cpu, rq->rd->online);
	rq->online = 0;
}

/* A CPU's stopper runs in the stop class, above everything; it is recorded
 * as the top FIFO priority so that it reads as real-time. A replaced
 * stopper goes back to the real-time class so that it can exit. Called
 * while the new stopper sleeps in creation, before it is first woken. */
void sched_set_stop_task(int cpu, struct task_struct *stop)
{
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *old_stop = rq->stop;

	if (stop) {
		stop->policy = SCHED_FIFO;
		stop->rt_priority = MAX_RT_PRIO - 1;
		stop->normal_prio = stop->prio = 0;
		stop->sched_class = &stop_sched_class;
	}
	rq->stop = stop;
	if (old_stop)
		old_stop->sched_class = &rt_sched_class;
}

} // extern "C"

/* --- The tick --- */

extern "C" {

/* The reschedule-latency warning, while LATENCY_WARN is on: 0 ms turns it
 * off; once set, only the first excess of a boot is reported. */
int sysctl_resched_latency_warn_ms = 100;
int sysctl_resched_latency_warn_once = 1;

} // extern "C"

static bool resched_latency_warned;

static int __init setup_resched_latency_warn_ms(char *str)
{
	int val;

	if (kstrtoint(str, 0, &val)) {
		pr_warn("Unable to set resched_latency_warn_ms\n");
		return 1;
	}
	sysctl_resched_latency_warn_ms = val;
	return 1;
}
__setup("resched_latency_warn_ms=", setup_resched_latency_warn_ms);

extern "C" {

u64 cpu_resched_latency(struct rq *rq)
{
	int latency_warn_ms = READ_ONCE(sysctl_resched_latency_warn_ms);
	u64 resched_latency, now = rq_clock(rq);

	if (sysctl_resched_latency_warn_once && resched_latency_warned)
		return 0;
	if (!test_tsk_need_resched(rq->curr) || !latency_warn_ms)
		return 0;
	if (system_state == SYSTEM_BOOTING)
		return 0;
	if (!rq->last_seen_need_resched_ns) {
		rq->last_seen_need_resched_ns = now;
		rq->ticks_without_resched = 0;
		return 0;
	}
	rq->ticks_without_resched++;
	resched_latency = now - rq->last_seen_need_resched_ns;
	if (resched_latency <= (u64)latency_warn_ms * NSEC_PER_MSEC)
		return 0;
	resched_latency_warned = true;
	return resched_latency;
}

void resched_latency_warn(int cpu, u64 latency)
{
	/* One an hour at most. */
	static DEFINE_RATELIMIT_STATE(latency_check_ratelimit, 60 * 60 * HZ, 1);

	WARN(__ratelimit(&latency_check_ratelimit),
	     "sched: CPU %d need_resched set for > %llu ns (%d ticks) without schedule\n", cpu,
	     (unsigned long long)latency, cpu_rq(cpu)->ticks_without_resched);
}

/* From the timer interrupt of this CPU, interrupts off. The class accounts
 * the running task's time and decides on pre-emption; the load average
 * samples this CPU. The frequency-scale sample, the performance-event and
 * work-queue ticks and the load-balance trigger join here with those
 * subsystems. */
void sched_tick(void)
{
	int cpu = smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *curr;
	u64 resched_latency = 0;
	struct rq_flags rf;

	sched_clock_tick();
	/* The frequency scale of the tick just ended. */
	arch_scale_freq_tick();

	rq_lock(rq, &rf);
	curr = rq->curr;
	update_rq_clock(rq);
	curr->sched_class->task_tick(rq, curr, 0);
	if (sched_feat(LATENCY_WARN))
		resched_latency = cpu_resched_latency(rq);
	calc_global_load_tick(rq);
	task_tick_mm_cid(rq, curr);
	rq_unlock(rq, &rf);

	if (curr->flags & PF_WQ_WORKER)
		wq_worker_tick(curr);

	if (sched_feat(LATENCY_WARN) && resched_latency)
		resched_latency_warn(cpu, resched_latency);
	rq->idle_balance = idle_cpu(cpu);
	sched_balance_trigger(rq);
}

/* --- The precise tick --- */

/* Ends the running task's slice: its class takes the tick as final. */
static enum hrtimer_restart hrtick(struct hrtimer *timer)
{
	struct rq *rq = container_of(timer, struct rq, hrtick_timer);
	struct rq_flags rf;

	WARN_ON_ONCE(cpu_of(rq) != smp_processor_id());
	rq_lock(rq, &rf);
	update_rq_clock(rq);
	rq->curr->sched_class->task_tick(rq, rq->curr, 1);
	rq_unlock(rq, &rf);
	return HRTIMER_NORESTART;
}

static void hrtick_rq_init(struct rq *rq)
{
	hrtimer_init(&rq->hrtick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	rq->hrtick_timer.function = hrtick;
}

static void __hrtick_restart(struct rq *rq)
{
	hrtimer_start(&rq->hrtick_timer, rq->hrtick_time, HRTIMER_MODE_ABS_PINNED_HARD);
}

/* Cross-CPU call target: arms the timer on its own CPU. */
static void __hrtick_start(void *arg)
{
	struct rq *rq = (struct rq *)arg;
	struct rq_flags rf;

	rq_lock(rq, &rf);
	__hrtick_restart(rq);
	rq_unlock(rq, &rf);
}

/* Run queue locked. Slices shorter than 10 us are not worth a timer. */
void hrtick_start(struct rq *rq, u64 delay)
{
	s64 delta = (s64)(delay > 10000 ? delay : 10000);

	rq->hrtick_time = ktime_add_ns(rq->hrtick_timer.base->get_time(), delta);
	if (rq == this_rq())
		__hrtick_restart(rq);
	else
		smp_call_function_single(cpu_of(rq), __hrtick_start, rq, 0);
}

/* --- The scheduler's answers to the tick code --- */

/* Whether this CPU may stop its tick in full tickless mode: not while
 * anything on it needs time slicing. */
bool sched_can_stop_tick(struct rq *rq)
{
	int fifo_nr_running;

	if (rq->dl.dl_nr_running)
		return false;
	/* Round-robin tasks are sliced, among each other only. */
	if (rq->rt.rr_nr_running)
		return rq->rt.rr_nr_running == 1;
	/* FIFO tasks run until they block: the fair tasks below wait anyway. */
	fifo_nr_running = (int)(rq->rt.rt_nr_running - rq->rt.rr_nr_running);
	if (fifo_nr_running)
		return true;
	if (rq->cfs.h_nr_queued > 1)
		return false;
	/* No group bandwidth limits exist, so a lone fair task runs free. */
	return true;
}

/* Where to queue a timer that need not run here. Until the idle-CPU timer
 * target: every CPU keeps its own timers, an idle one too (the nearest busy
 * CPU of its scheduling domains is not looked for). */
int get_nohz_timer_target(void) { return smp_processor_id(); }

/* Makes an idle CPU look at its timers again: its idle task gets a
 * reschedule, and the CPU the interrupt only if the idle task was not
 * polling the flag. */
static void wake_up_idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long old;

	if (cpu == smp_processor_id())
		return;
	old = __atomic_fetch_or(&task_thread_info(rq->idle)->flags, 1UL << TF_NEED_RESCHED, __ATOMIC_SEQ_CST);
	if (!(old & (1UL << TF_POLLING)))
		native_smp_send_reschedule(cpu);
}

/* After a timer was queued on cpu. A CPU in full tickless mode re-evaluates
 * its tick: another one by a kick, this one only when its tick is
 * stopped (the caller's return from the interrupt covers the rest). */
void wake_up_nohz_cpu(int cpu)
{
	/* Lost wake-ups of a dying CPU are handled where it dies. */
	if (!cpu_online(cpu))
		return;
	if (tick_nohz_full_cpu(cpu)) {
		if (cpu != smp_processor_id() || tick_nohz_tick_stopped())
			tick_nohz_full_kick_cpu(cpu);
		return;
	}
	wake_up_idle_cpu(cpu);
}

/* Cross-CPU call target of an idle-balance kick: takes the kick bits in
 * one atomic step, so a kick arriving meanwhile is either taken here or
 * stays for the next call. */
void nohz_csd_func(void *info)
{
	struct rq *rq = (struct rq *)info;
	int cpu = cpu_of(rq);
	unsigned int flags;

	flags = (unsigned int)atomic_fetch_and(~(NOHZ_KICK_MASK | NOHZ_NEWILB_KICK), &rq->nohz_flags);
	WARN_ON(!(flags & NOHZ_KICK_MASK));
	rq->idle_balance = idle_cpu(cpu);
	if (rq->idle_balance) {
		rq->nohz_idle_balance = (unsigned char)flags;
		raise_softirq_irqoff(SCHED_SOFTIRQ);
	}
}

/* The task's CPU time, with the running turn not yet accounted. A task
 * off the CPU, or leaving it, has been accounted already: its sum is read
 * without the lock (a 64-bit load is atomic). */
unsigned long long task_sched_runtime(struct task_struct *p)
{
	struct rq_flags rf;
	struct rq *rq;
	u64 ns;

	if (!READ_ONCE(p->on_cpu) || !task_on_rq_queued(p))
		return READ_ONCE(p->se.sum_exec_runtime);
	rq = task_rq_lock(p, &rf);
	if (task_current(rq, p) && task_on_rq_queued(p)) {
		update_rq_clock(rq);
		p->sched_class->update_curr(rq);
	}
	ns = p->se.sum_exec_runtime;
	task_rq_unlock(rq, p, &rf);
	return ns;
}

} // extern "C"

/* --- Task inspection --- */

extern "C" {

int task_curr(const struct task_struct *p) { return cpu_curr(task_cpu(p)) == p; }

/* A task running on another processor takes the reschedule interrupt and
 * so passes the kernel's exit path, where it sees its pending work (a
 * signal, a task work item) at once instead of at its next system call,
 * which a pending signal would interrupt before it did anything. One on
 * this CPU passes the exit path by itself. */
void kick_process(struct task_struct *p)
{
	preempt_disable();
	int cpu = (int)task_cpu(p);
	if (cpu != (int)smp_processor_id() && task_curr(p))
		smp_ops.smp_send_reschedule(cpu);
	preempt_enable();
}

unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state)
{
	unsigned long flags, ncsw;
	bool running, queued;
	struct rq_flags rf;
	struct rq *rq;

	for (;;) {
		while (READ_ONCE(p->on_cpu)) {
			raw_spin_lock_irqsave(&p->pi_lock, flags);
			bool match = (READ_ONCE(p->__state) & match_state) || (p->saved_state & match_state);
			raw_spin_unlock_irqrestore(&p->pi_lock, flags);
			if (!match)
				return 0;
			cpu_relax();
		}
		rq = task_rq_lock(p, &rf);
		running = p->on_cpu;
		queued = task_on_rq_queued(p);
		ncsw = 0;
		if (READ_ONCE(p->__state) & match_state) {
			ncsw = p->nvcsw | LONG_MIN;
		} else if (p->saved_state & match_state) {
			ncsw = p->nvcsw | LONG_MIN;
			queued = true;
		}
		task_rq_unlock(rq, p, &rf);
		if (!ncsw)
			return 0;
		if (unlikely(running)) {
			cpu_relax();
			continue;
		}
		if (unlikely(queued)) {
			/* Runnable but not running: let it run for a tick. */
			schedule_timeout_uninterruptible(1);
			continue;
		}
		return ncsw;
	}
}

int task_call_func(struct task_struct *p, int (*func)(struct task_struct *, void *), void *arg)
{
	struct rq *rq = nullptr;
	struct rq_flags rf;
	unsigned int state;
	int ret;

	raw_spin_lock_irqsave(&p->pi_lock, rf.flags);
	state = READ_ONCE(p->__state);
	smp_rmb();
	if (state == TASK_RUNNING || state == TASK_WAKING || READ_ONCE(p->on_rq))
		rq = __task_rq_lock(p, &rf);
	else
		while (smp_load_acquire(&p->on_cpu))
			cpu_relax();
	ret = func(p, arg);
	if (rq)
		__task_rq_unlock(rq, &rf);
	raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
	return ret;
}

unsigned long get_wchan(struct task_struct *p)
{
	unsigned long ip = 0, flags;
	unsigned int state;

	if (!p || p == current)
		return 0;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	state = READ_ONCE(p->__state);
	smp_rmb();
	if (state != TASK_RUNNING && state != TASK_WAKING && !p->on_rq)
		ip = __get_wchan(p);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return ip;
}

struct task_struct *cpu_curr_snapshot(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *t;
	struct rq_flags rf;

	rq_lock_irqsave(rq, &rf);
	t = rq->curr;
	rq_unlock_irqrestore(rq, &rf);
	smp_mb();
	return t;
}

unsigned int nr_running(void)
{
	unsigned int i, sum = 0;

	for_each_online_cpu(i)
		sum += READ_ONCE(cpu_rq(i)->nr_running);
	return sum;
}

bool single_task_running(void) { return raw_rq()->nr_running == 1; }

unsigned long long nr_context_switches_cpu(int cpu) { return cpu_rq(cpu)->nr_switches; }

unsigned long long nr_context_switches(void)
{
	unsigned long long sum = 0;
	unsigned int i;

	for_each_possible_cpu(i)
		sum += cpu_rq(i)->nr_switches;
	return sum;
}

unsigned int nr_iowait_cpu(int cpu) { return atomic_read(&cpu_rq(cpu)->nr_iowait); }

unsigned int nr_iowait(void)
{
	unsigned int sum = 0;
	unsigned int i;

	for_each_possible_cpu(i)
		sum += nr_iowait_cpu(i);
	return sum;
}

bool in_sched_functions(unsigned long addr)
{
	return in_lock_functions(addr) ||
	       (addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end);
}

static unsigned int __task_state_index(unsigned int tsk_state, unsigned int tsk_exit_state)
{
	unsigned int state = (tsk_state | tsk_exit_state) & TASK_REPORT;

	if ((tsk_state & TASK_IDLE) == TASK_IDLE)
		state = 0x80;
	if (tsk_state & (TASK_RTLOCK_WAIT | TASK_FROZEN))
		state = TASK_UNINTERRUPTIBLE;
	return state ? 32 - __builtin_clz(state) : 0;
}

char task_state_to_char(struct task_struct *tsk)
{
	static const char state_char[] = "RSDTtXZPI";

	return state_char[__task_state_index(READ_ONCE(tsk->__state), tsk->exit_state)];
}

void sched_show_task(struct task_struct *p)
{
	pr_info("task:%-15.15s state:%c", p->comm, task_state_to_char(p));
	if (task_is_running(p))
		pr_cont("  running task    ");
	pr_cont(" stack:%-5lu pid:%-5d tgid:%-5d ppid:%-6d flags:0x%08lx\n", 0UL, p->pid, p->tgid,
		p->real_parent ? p->real_parent->pid : 0, p->thread_info.flags);
	print_worker_info(KERN_INFO, p);
}

void show_state_filter(unsigned int state_filter)
{
	struct task_struct *p;

	if (!state_filter || (READ_ONCE(init_task.__state) & state_filter))
		sched_show_task(&init_task);
	list_for_each_entry(p, &init_task.tasks, tasks) {
		unsigned int state = READ_ONCE(p->__state);

		if (!state_filter ||
		    ((state & state_filter) && !(state_filter == TASK_UNINTERRUPTIBLE && (state & TASK_NOLOAD))))
			sched_show_task(p);
	}
}

void dump_cpu_task(int cpu)
{
	pr_info("Task dump for CPU %d:\n", cpu);
	sched_show_task(cpu_curr(cpu));
}

} // extern "C"
