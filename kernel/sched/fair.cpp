// The fair class: ordinary tasks, scheduled by earliest eligible virtual
// deadline first. This file holds the class operations, which act on tasks
// and on the CPU's run queue; the arithmetic of one fair queue (placement,
// lag, eligibility, the timeline, per-queue enqueue, dequeue and pick) is
// in eevdf.cpp.
//
// A task's entity, and the chain of group entities above it, is queued on
// the fair queues from its own up to the CPU's root queue rq->cfs. Until
// task groups: the chain is the task's entity alone and its queue is the
// root; the walks below are written for the chain all the same. Load
// balancing is in fair_lb.cpp, fair_move.cpp and fair_nohz.cpp, wake-up
// placement in fair_wake.cpp.
//
// Until bandwidth control, NUMA balancing, energy-aware placement, the
// fair deadline server, the high-resolution tick, scheduler statistics and
// tracing: each has its hooks left empty or minimal (no queue is ever
// throttled, the deadline server is never started).
//
// Every operation runs with the CPU's run-queue lock held and its clock
// updated, as the core calls them.
#include "eevdf.h"

#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/printk.h>

extern "C" {

/* --- High-resolution tick ---
 *
 * Until the high-resolution tick: the tick never ends a slice early. */
static inline bool hrtick_enabled_fair(struct rq *rq) { return false; }

static void hrtick_start_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;

	WARN_ONCE(task_rq(p) != rq, "task_rq(p) != rq");
	if (rq->cfs.h_nr_queued > 1) {
		s64 delta = (s64)(se->slice - (se->sum_exec_runtime - se->prev_sum_exec_runtime));

		if (delta < 0 && task_current(rq, p))
			resched_curr(rq);
	}
}

static void hrtick_update(struct rq *rq)
{
	struct task_struct *donor = rq->curr;

	if (!hrtick_enabled_fair(rq) || donor->sched_class != &fair_sched_class)
		return;
	hrtick_start_fair(rq, donor);
}

/* --- Enqueue and dequeue --- */

static inline int cfs_rq_is_idle(struct cfs_rq *cfs_rq) { return cfs_rq->idle > 0; }

/* What one task counts in every queue above it. */
struct h_nr {
	int queued;
	int runnable;
	int idle;
	int delayed;
};

/* Adds (sign 1) or removes (sign -1) the counts at one level. */
static inline void account_h_nr(struct cfs_rq *cfs_rq, struct h_nr *n, int sign)
{
	cfs_rq->h_nr_queued += sign * n->queued;
	cfs_rq->h_nr_runnable += sign * n->runnable;
	cfs_rq->idle_h_nr_running += sign * n->idle;
	cfs_rq->h_nr_delayed += sign * n->delayed;
	/* Below an idle group every task counts as idle. */
	if (cfs_rq_is_idle(cfs_rq))
		n->idle = n->queued;
}

/* The CPU runs only idle-policy tasks. */
static inline bool sched_idle_rq(struct rq *rq)
{
	return unlikely(rq->nr_running == rq->cfs.idle_h_nr_running && rq->nr_running);
}

/* The shortest slice waiting on se's queue, carried to the level above
 * (nothing to carry from the root). */
static inline u64 carried_slice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return se->parent ? cfs_rq_min_slice(cfs_rq) : 0;
}

/* A group entity that stays queued while a task below it comes or goes:
 * its averages, runnable count and slice (the shortest below it) follow.
 * Returns the shortest slice of its own queue, for the level above. */
static u64 update_queued_group(struct cfs_rq *cfs_rq, struct sched_entity *se, u64 slice)
{
	update_load_avg(cfs_rq, se, UPDATE_TG);
	se_update_runnable(se);
	se->slice = slice;
	/* Its slice is part of the timeline's minima. */
	if (se != cfs_rq->curr)
		min_vruntime_cb_propagate(&se->run_node, nullptr);
	return carried_slice(cfs_rq, se);
}

void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_entity *se = &p->se;
	struct h_nr n = { .queued = 1, .runnable = 1, .idle = task_has_idle_policy(p), .delayed = 0 };
	bool task_new = !(flags & ENQUEUE_WAKEUP);
	unsigned int rq_h_nr_queued = rq->cfs.h_nr_queued;
	struct cfs_rq *cfs_rq;
	u64 slice = 0;

	/* A delayed task's estimate is still counted unless it only moves. */
	if (!(p->se.sched_delayed && (task_on_rq_migrating(p) || (flags & ENQUEUE_RESTORE))))
		__util_est_enqueue(&rq->cfs, p);

	if (flags & ENQUEUE_DELAYED) {
		requeue_delayed_entity(se);
		return;
	}

	/* Put back while still delayed (a move or a restore): counted as
	 * delayed, not runnable. */
	if (task_new && se->sched_delayed) {
		n.runnable = 0;
		n.delayed = 1;
	}

	for_each_sched_entity(se) {
		if (se->on_rq) {
			if (se->sched_delayed)
				requeue_delayed_entity(se);
			break;
		}
		cfs_rq = cfs_rq_of(se);
		/* A group takes the shortest slice below it. */
		if (slice) {
			se->slice = slice;
			se->custom_slice = 1;
		}
		enqueue_entity(cfs_rq, se, flags);
		slice = carried_slice(cfs_rq, se);
		account_h_nr(cfs_rq, &n, 1);
		flags = ENQUEUE_WAKEUP;
	}

	/* The levels already queued only count the task. */
	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		slice = update_queued_group(cfs_rq, se, slice);
		account_h_nr(cfs_rq, &n, 1);
	}

	/* The first fair task here: the server may be needed again. Time
	 * the CPU spent idle counts as fair time. */
	if (!rq_h_nr_queued && rq->cfs.h_nr_queued) {
		if (!rq->nr_running)
			dl_server_update_idle_time(rq, rq->curr);
		dl_server_start(&rq->fair_server);
	}
	add_nr_running(rq, 1);
	hrtick_update(rq);
}

int dequeue_entities(struct rq *rq, struct sched_entity *se, int flags)
{
	bool was_sched_idle = sched_idle_rq(rq);
	bool task_sleep = flags & DEQUEUE_SLEEP;
	bool task_delayed = flags & DEQUEUE_DELAYED;
	struct task_struct *p = nullptr;
	struct h_nr n = {};
	struct cfs_rq *cfs_rq;
	u64 slice = 0;

	if (entity_is_task(se)) {
		p = task_of(se);
		n.queued = 1;
		n.idle = task_has_idle_policy(p);
		/* Taken off while delayed, for a move or a save: it counts as
		 * delayed, not runnable. */
		if (!task_sleep && !task_delayed && se->sched_delayed)
			n.delayed = 1;
		else
			n.runnable = 1;
	}

	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		if (!dequeue_entity(cfs_rq, se, flags)) {
			if (p && &p->se == se)
				return -1;
			/* The second walk starts at this entity itself. */
			slice = cfs_rq_min_slice(cfs_rq);
			break;
		}
		account_h_nr(cfs_rq, &n, -1);

		/* The parent stays queued while its queue has other entities. */
		if (cfs_rq->load.weight) {
			slice = carried_slice(cfs_rq, se);
			se = parent_entity(se);
			/* Prefer the group of a task that went to sleep. */
			if (task_sleep && se)
				set_next_buddy(se);
			break;
		}
		flags |= DEQUEUE_SLEEP;
		flags &= ~(DEQUEUE_DELAYED | DEQUEUE_SPECIAL);
	}

	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		slice = update_queued_group(cfs_rq, se, slice);
		account_h_nr(cfs_rq, &n, -1);
	}

	sub_nr_running(rq, n.queued);
	/* Only idle-policy tasks are left: balance at once. */
	if (unlikely(!was_sched_idle && sched_idle_rq(rq)))
		rq->next_balance = jiffies;

	if (p && task_delayed) {
		SCHED_WARN_ONCE(!task_sleep, "!task_sleep");
		SCHED_WARN_ONCE(p->on_rq != 1, "p->on_rq != 1");
		hrtick_update(rq);
		/* The last access to p: from here another CPU may take it. */
		__block_task(rq, p);
	}
	return 1;
}

bool dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	if (!(p->se.sched_delayed && (task_on_rq_migrating(p) || (flags & DEQUEUE_SAVE))))
		__util_est_dequeue(&rq->cfs, p);
	__util_est_update(&rq->cfs, p, flags & DEQUEUE_SLEEP);
	if (dequeue_entities(rq, &p->se, flags) < 0)
		return false;
	hrtick_update(rq);
	return true;
}

/* --- Picking and handing over the CPU --- */

/* The next buddy while eligible; else the EEVDF pick, unless that is a
 * delayed entity, which leaves now (none is returned: pick again). */
static __always_inline struct sched_entity *pick_next_entity(struct rq *rq, struct cfs_rq *cfs_rq)
{
	struct sched_entity *se;

	if (sched_feat(PICK_BUDDY) && cfs_rq->next && __entity_eligible(cfs_rq, cfs_rq->next)) {
		SCHED_WARN_ONCE(cfs_rq->next->sched_delayed, "cfs_rq->next->sched_delayed");
		return cfs_rq->next;
	}
	se = __pick_eevdf(cfs_rq);
	if (se->sched_delayed) {
		dequeue_entities(rq, se, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
		return nullptr;
	}
	return se;
}

/* Inline in the switch path's pick; pick_task_fair is the class's form. */
static __always_inline struct task_struct *__pick_task_fair(struct rq *rq)
{
	struct sched_entity *se;
	struct cfs_rq *cfs_rq;

again:
	cfs_rq = &rq->cfs;
	if (!cfs_rq->nr_running)
		return nullptr;
	do {
		if (cfs_rq->curr && cfs_rq->curr->on_rq)
			__update_curr(cfs_rq);
		se = pick_next_entity(rq, cfs_rq);
		if (!se)
			goto again;
		cfs_rq = group_cfs_rq(se);
	} while (cfs_rq);
	return task_of(se);
}

struct task_struct *pick_task_fair(struct rq *rq) { return __pick_task_fair(rq); }

/* What set_next_task_fair does for the task itself, after its entities. */
static __always_inline void __set_next_task_fair(struct rq *rq, struct task_struct *p, bool first)
{
	struct sched_entity *se = &p->se;

	/* Most recently run first (often it already is). */
	if (task_on_rq_queued(p) && rq->cfs_tasks.next != &se->group_node)
		list_move(&se->group_node, &rq->cfs_tasks);
	if (!first)
		return;
	SCHED_WARN_ONCE(se->sched_delayed, "se->sched_delayed");
	if (hrtick_enabled_fair(rq))
		hrtick_start_fair(rq, p);
	update_misfit_status(p, rq);
}

static void set_next_task_fair(struct rq *rq, struct task_struct *p, bool first)
{
	struct sched_entity *se = &p->se;

	for_each_sched_entity(se)
		__set_next_entity(cfs_rq_of(se), se);
	__set_next_task_fair(rq, p, first);
}

static void put_prev_task_fair(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	struct sched_entity *se = &prev->se;

	for_each_sched_entity(se)
		__put_prev_entity(cfs_rq_of(se), se);
}

/* The queue both entities are on, or none. */
static inline struct cfs_rq *is_same_group(struct sched_entity *se, struct sched_entity *pse)
{
	if (se->cfs_rq == pse->cfs_rq)
		return se->cfs_rq;
	return nullptr;
}

struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	struct sched_entity *se, *pse;
	struct task_struct *p;
	struct cfs_rq *cfs_rq;
	int new_tasks;

again:
	p = __pick_task_fair(rq);
	if (!p)
		goto idle;

	if (prev->sched_class != &fair_sched_class) {
		put_prev_set_next_task(rq, prev, p);
		return p;
	}

	prev->dl_server = nullptr;
	p->dl_server = rq->dl_server;
	rq->dl_server = nullptr;
	if (prev == p)
		return p;

	/* Put and set only the levels that change. */
	se = &p->se;
	pse = &prev->se;
	while (!(cfs_rq = is_same_group(se, pse))) {
		int se_depth = se->depth;
		int pse_depth = pse->depth;

		if (se_depth <= pse_depth) {
			put_prev_entity(cfs_rq_of(pse), pse);
			pse = parent_entity(pse);
		}
		if (se_depth >= pse_depth) {
			set_next_entity(cfs_rq_of(se), se);
			se = parent_entity(se);
		}
	}
	__put_prev_set_next_entity(cfs_rq, pse, se);
	__set_next_task_fair(rq, p, true);
	return p;

idle:
	if (!rf)
		return nullptr;
	new_tasks = sched_balance_newidle(rq, rf);
	if (new_tasks < 0)
		return RETRY_TASK;
	if (new_tasks > 0)
		goto again;
	return nullptr;
}

static struct task_struct *__pick_next_task_fair(struct rq *rq, struct task_struct *prev)
{
	return pick_next_task_fair(rq, prev, nullptr);
}

/* --- Wake-up pre-emption, yield, tick --- */

/* Brings two entities to the queue they share. */
static void find_matching_se(struct sched_entity **se, struct sched_entity **pse)
{
	int se_depth = (*se)->depth;
	int pse_depth = (*pse)->depth;

	while (se_depth > pse_depth) {
		se_depth--;
		*se = parent_entity(*se);
	}
	while (pse_depth > se_depth) {
		pse_depth--;
		*pse = parent_entity(*pse);
	}
	while (!is_same_group(*se, *pse)) {
		*se = parent_entity(*se);
		*pse = parent_entity(*pse);
	}
}

static inline void cancel_protect_slice(struct sched_entity *se)
{
	if (protect_slice(se))
		se->vlag = (s64)se->deadline + 1;
}

/* An eligible waking entity with a shorter slice ends the running one's
 * protection when it is due first or the running one is no longer
 * eligible. */
static bool do_preempt_short(struct cfs_rq *cfs_rq, struct sched_entity *pse, struct sched_entity *se)
{
	if (!sched_feat(PREEMPT_SHORT))
		return false;
	if (pse->slice >= se->slice)
		return false;
	if (!__entity_eligible(cfs_rq, pse))
		return false;
	if ((s64)(pse->deadline - se->deadline) < 0)
		return true;
	if (!__entity_eligible(cfs_rq, se))
		return true;
	return false;
}

void check_preempt_wakeup_fair(struct rq *rq, struct task_struct *p, int wake_flags)
{
	struct task_struct *donor = rq->curr;
	struct sched_entity *se = &donor->se, *pse = &p->se;
	struct cfs_rq *cfs_rq;
	int cse_is_idle, pse_is_idle;

	if (unlikely(se == pse))
		return;
	if (sched_feat(NEXT_BUDDY) && !(wake_flags & WF_FORK) && !pse->sched_delayed)
		set_next_buddy(pse);
	if (test_tsk_need_resched(donor))
		return;
	if (!sched_feat(WAKEUP_PREEMPTION))
		return;

	find_matching_se(&se, &pse);
	cse_is_idle = se_is_idle(se);
	pse_is_idle = se_is_idle(pse);
	/* Any task that is not idle pre-empts an idle one. */
	if (cse_is_idle && !pse_is_idle) {
		cancel_protect_slice(se);
		goto preempt;
	}
	if (cse_is_idle != pse_is_idle)
		return;
	/* Batch and idle tasks never pre-empt. */
	if (unlikely(p->policy != SCHED_NORMAL))
		return;

	cfs_rq = cfs_rq_of(se);
	__update_curr(cfs_rq);
	if (do_preempt_short(cfs_rq, pse, se))
		cancel_protect_slice(se);
	if (__pick_eevdf(cfs_rq) == pse)
		goto preempt;
	return;

preempt:
	resched_curr(rq);
}

void yield_task_fair(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct cfs_rq *cfs_rq = task_cfs_rq(curr);
	struct sched_entity *se = &curr->se;

	if (unlikely(rq->nr_running == 1))
		return;
	clear_buddies(cfs_rq, se);
	update_rq_clock(rq);
	update_curr(cfs_rq);
	/* The schedule that follows need not read the clock again. */
	rq_clock_skip_update(rq);
	/* Give up the rest of the request: a new one starts at its end. */
	if (__entity_eligible(cfs_rq, se)) {
		se->vruntime = se->deadline;
		update_deadline(cfs_rq, se);
	}
}

static bool yield_to_task_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;

	if (!se->on_rq)
		return false;
	set_next_buddy(se);
	yield_task_fair(rq);
	return true;
}

void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
	struct sched_entity *se = &curr->se;

	for_each_sched_entity(se) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);

		update_curr(cfs_rq);
		update_load_avg(cfs_rq, se, UPDATE_TG);
		/* From the high-resolution tick: the slice is over. */
		if (queued)
			resched_curr(rq);
	}
	update_misfit_status(curr, rq);
}

static void update_curr_fair(struct rq *rq) { update_curr(cfs_rq_of(&rq->curr->se)); }

/* New tasks are placed at their first enqueue. */
static void task_fork_fair(struct task_struct *p) { set_task_max_allowed_capacity(p); }

static void task_dead_fair(struct task_struct *p)
{
	if (p->se.sched_delayed) {
		struct rq_flags rf;
		struct rq *rq;

		rq = task_rq_lock(p, &rf);
		if (p->se.sched_delayed) {
			update_rq_clock(rq);
			dequeue_entities(rq, &p->se, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
		}
		task_rq_unlock(rq, p, &rf);
	}
	remove_entity_load_avg(&p->se);
}

/* --- Class changes, weights, affinity --- */

static void reweight_task_fair(struct rq *rq, struct task_struct *p, const struct load_weight *lw)
{
	struct sched_entity *se = &p->se;

	reweight_entity(cfs_rq_of(se), se, lw->weight);
	se->load.inv_weight = lw->inv_weight;
}

static void switched_from_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	/* Never attached: nothing of it is in the queue's averages. */
	if (!se->avg.last_update_time)
		return;
	update_load_avg(cfs_rq, se, 0);
	detach_entity_load_avg(cfs_rq, se);
}

static void switched_to_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	WARN_ONCE(p->se.sched_delayed, "p->se.sched_delayed");
	set_task_max_allowed_capacity(p);
	update_load_avg(cfs_rq, se, sched_feat(ATTACH_AGE_LOAD) ? 0 : SKIP_AGE_LOAD);
	attach_entity_load_avg(cfs_rq, se);
	if (task_on_rq_queued(p)) {
		if (task_current(rq, p))
			resched_curr(rq);
		else
			wakeup_preempt(rq, p, 0);
	}
}

static void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->cfs.nr_running == 1)
		return;
	/* The running task yields only when its priority worsened. */
	if (task_current(rq, p)) {
		if (p->prio > oldprio)
			resched_curr(rq);
	} else {
		wakeup_preempt(rq, p, 0);
	}
}

static void set_cpus_allowed_fair(struct task_struct *p, struct affinity_context *ctx)
{
	set_cpus_allowed_common(p, ctx);
	set_task_max_allowed_capacity(p);
}

/* In jiffies: a base slice below a tick reports 0. */
static unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task)
{
	if (!rq->cfs.load.weight)
		return 0;
	return (unsigned int)(task->se.slice / TICK_NSEC);
}

/* Work for the fair class, or a newly-idle balance found some. */
static int balance_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	if (rq->nr_running)
		return 1;
	return sched_balance_newidle(rq, rf) != 0;
}

/* Fully decayed: nothing of the entity is left in any average. */
static bool load_avg_is_decayed(struct sched_avg *sa)
{
	if (sa->load_sum || sa->util_sum || sa->runnable_sum)
		return false;
	WARN_ONCE(sa->load_avg || sa->util_avg || sa->runnable_avg, "sa->load_avg || sa->util_avg || sa->runnable_avg");
	return true;
}

/* A task leaving an idle CPU whose clock stopped with its tick would take
 * averages as of that stop: decay them by the idle time since. Reading the
 * idle snapshots early only underestimates the time. */
static void migrate_se_pelt_lag(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq;
	struct rq *rq;
	u64 throttled, now, lut;
	bool is_idle;

	if (load_avg_is_decayed(&se->avg))
		return;
	cfs_rq = cfs_rq_of(se);
	rq = rq_of(cfs_rq);

	rcu_read_lock();
	is_idle = is_idle_task(rcu_dereference(rq->curr));
	rcu_read_unlock();
	if (!is_idle)
		return;

	throttled = READ_ONCE(cfs_rq->throttled_pelt_idle);
	if (throttled == U64_MAX)
		return;
	now = READ_ONCE(rq->clock_pelt_idle);
	smp_rmb();
	now -= throttled;
	lut = READ_ONCE(cfs_rq->avg.last_update_time);
	if (now < lut)
		now = lut;
	else
		now += sched_clock_cpu(cpu_of(rq)) - READ_ONCE(rq->clock_idle);
	__update_load_avg_blocked_se(now, se);
}

/* A task moved by a wake-up leaves its load behind as removed load; one
 * moved by the balancer was detached by its dequeue already. Either is
 * attached afresh on the new queue. */
static void migrate_task_rq_fair(struct task_struct *p, int new_cpu)
{
	struct sched_entity *se = &p->se;

	if (!task_on_rq_migrating(p)) {
		remove_entity_load_avg(se);
		migrate_se_pelt_lag(se);
	}
	se->avg.last_update_time = 0;
	se->exec_start = 0;
}

/* The base slice follows the number of CPUs on-line. */
static void rq_online_fair(struct rq *rq) { sched_init_granularity(); }
static void rq_offline_fair(struct rq *rq) { sched_init_granularity(); }

/* Task groups do not exist: a task never changes group. */
static void task_change_group_fair(struct task_struct *p) {}

/* --- Load tracking entry points that name other classes --- */

/* Task groups do not exist: the CPU's only fair queue is its root queue,
 * so the walk over the queues with load is that one queue. It is never
 * throttled and belongs to no group whose load sum is kept. */
void sched_balance_update_blocked_averages(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct rq_flags rf;
	bool decayed, done;

	rq_lock_irqsave(rq, &rf);
	WRITE_ONCE(rq->last_blocked_load_update_tick, jiffies);
	update_rq_clock(rq);

	decayed = update_other_load_avgs(rq);
	done = !READ_ONCE(rq->avg_rt.util_avg) && !READ_ONCE(rq->avg_dl.util_avg);

	if (update_cfs_rq_load_avg(cfs_rq_clock_pelt(cfs_rq), cfs_rq)) {
		if (!cfs_rq->nr_running)
			WRITE_ONCE(cfs_rq->throttled_pelt_idle,
				   cfs_rq->throttle_count ? U64_MAX : cfs_rq->throttled_clock_pelt_time);
		decayed = true;
	}
	if (cfs_rq->avg.load_avg || cfs_rq->avg.util_avg)
		done = false;
	if (done)
		rq->has_blocked_load = 0;
	/* Until frequency scaling: no governor registers a hook, so decayed
	 * has no one to tell. */
	(void)decayed;
	rq_unlock_irqrestore(rq, &rf);
}

void set_task_rq_fair(struct sched_entity *se, struct cfs_rq *prev, struct cfs_rq *next)
{
	if (!sched_feat(ATTACH_AGE_LOAD) || !se->avg.last_update_time || !prev)
		return;
	__update_load_avg_blocked_se(READ_ONCE(prev->avg.last_update_time), se);
	se->avg.last_update_time = READ_ONCE(next->avg.last_update_time);
}

bool update_other_load_avgs(struct rq *rq)
{
	u64 now = rq_clock_pelt(rq);
	const struct sched_class *curr_class = rq->curr->sched_class;
	bool decayed;

	decayed = update_rt_rq_load_avg(now, rq, curr_class == &rt_sched_class);
	decayed |= update_dl_rq_load_avg(now, rq, curr_class == &dl_sched_class);
	return decayed;
}

/* A new task's utilisation, at its first wake-up: a share of what the CPU
 * has left. */
void post_init_entity_util_avg(struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	struct sched_avg *sa = &se->avg;
	long cpu_scale = (long)arch_scale_cpu_capacity(cpu_of(rq_of(cfs_rq)));
	long cap = (cpu_scale - (long)cfs_rq->avg.util_avg) / 2;

	if (p->sched_class != &fair_sched_class) {
		/* Its averages start counting once it joins the fair class. */
		se->avg.last_update_time = cfs_rq_clock_pelt(cfs_rq);
		return;
	}
	if (cap > 0) {
		if (cfs_rq->avg.util_avg != 0) {
			sa->util_avg = cfs_rq->avg.util_avg * scale_load_down(se->load.weight);
			sa->util_avg /= cfs_rq->avg.load_avg + 1;
			if (sa->util_avg > (unsigned long)cap)
				sa->util_avg = (unsigned long)cap;
		} else {
			sa->util_avg = (unsigned long)cap;
		}
	}
	sa->runnable_avg = sa->util_avg;
}

/* --- The fair deadline server ---
 *
 * Started with the first fair task queued on the CPU; it picks from the
 * CPU's fair queue when the deadline class runs it. */

struct task_struct *fair_server_pick_task(struct sched_dl_entity *dl_se) { return pick_task_fair(dl_se->rq); }

void fair_server_init(struct rq *rq)
{
	struct sched_dl_entity *dl_se = &rq->fair_server;

	init_dl_entity(dl_se);
	dl_server_init(dl_se, rq, fair_server_pick_task);
}

/* --- Start-up --- */

/* Until the fair class's sysctl table: none is registered. */
static int __init sched_fair_sysctl_init(void) { return 0; }
late_initcall(sched_fair_sysctl_init);

static int __init setup_sched_thermal_decay_shift(char *str)
{
	pr_warn("Ignoring the deprecated sched_thermal_decay_shift= option\n");
	return 1;
}
__setup("sched_thermal_decay_shift=", setup_sched_thermal_decay_shift);

DEFINE_SCHED_CLASS(fair) = {
	.enqueue_task = enqueue_task_fair,
	.dequeue_task = dequeue_task_fair,
	.yield_task = yield_task_fair,
	.yield_to_task = yield_to_task_fair,
	.wakeup_preempt = check_preempt_wakeup_fair,
	.balance = balance_fair,
	.pick_task = pick_task_fair,
	.pick_next_task = __pick_next_task_fair,
	.put_prev_task = put_prev_task_fair,
	.set_next_task = set_next_task_fair,
	.select_task_rq = select_task_rq_fair,
	.migrate_task_rq = migrate_task_rq_fair,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_fair,
	.rq_online = rq_online_fair,
	.rq_offline = rq_offline_fair,
	.find_lock_rq = nullptr,
	.task_tick = task_tick_fair,
	.task_fork = task_fork_fair,
	.task_dead = task_dead_fair,
	.switching_to = nullptr,
	.switched_from = switched_from_fair,
	.switched_to = switched_to_fair,
	.reweight_task = reweight_task_fair,
	.prio_changed = prio_changed_fair,
	.get_rr_interval = get_rr_interval_fair,
	.update_curr = update_curr_fair,
	.task_change_group = task_change_group_fair,
};

} // extern "C"
