/* The fair queue's steps that run on every context switch and wake-up:
 * charging the running entity, load tracking, the pick, handing the queue
 * from one entity to the next, and the utilisation estimate. They are inline
 * here for the class operations (fair.cpp) and the queueing steps
 * (eevdf.cpp), which saves the calls on the switch path; eevdf.cpp also
 * holds their out-of-line forms, the interface the rest of the scheduler
 * and the tests use. All run under the run-queue lock. */
#pragma once

#include "pelt.h"

#include <korvu/cgroup.h>
#include <korvu/rbtree.h>
#include <korvu/sched/cputime.h>

extern "C" {
/* Folds in the load that left the queue without its lock (rare). */
void fold_removed_load_avg(struct cfs_rq *cfs_rq);
}

extern "C" {
/* The tree steps of entering and leaving a timeline that is not empty, or
 * leaving one with other nodes. */
void timeline_insert(struct cfs_rq *cfs_rq, struct sched_entity *se);
void timeline_erase(struct cfs_rq *cfs_rq, struct sched_entity *se);
}

static inline unsigned long avg_weight(struct sched_entity *se) { return scale_load_down(se->load.weight); }

static inline s64 entity_key(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return (s64)(se->vruntime - cfs_rq->zero_vruntime);
}

static inline void avg_vruntime_add(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	unsigned long weight = avg_weight(se);

	cfs_rq->avg_vruntime += entity_key(cfs_rq, se) * (s64)weight;
	cfs_rq->avg_load += weight;
}

static inline void avg_vruntime_sub(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	unsigned long weight = avg_weight(se);

	cfs_rq->avg_vruntime -= entity_key(cfs_rq, se) * (s64)weight;
	cfs_rq->avg_load -= weight;
}

/* An entity enters the timeline (__enqueue_entity). Into an empty tree,
 * the common case with few tasks, the node is the black root and the
 * leftmost, and no minima lie above it. */
static __always_inline void timeline_add(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct rb_root_cached *tree = &cfs_rq->tasks_timeline;
	struct rb_node *node = &se->run_node;

	avg_vruntime_add(cfs_rq, se);
	se->min_vruntime = se->vruntime;
	se->min_slice = se->slice;
	if (likely(!tree->rb_root.rb_node)) {
		node->rb_left = node->rb_right = nullptr;
		node->__rb_parent_color = 1; /* no parent, black */
		tree->rb_root.rb_node = node;
		tree->rb_leftmost = node;
		return;
	}
	timeline_insert(cfs_rq, se);
}

/* An entity leaves the timeline (__dequeue_entity). The only node leaves
 * an empty tree, with nothing to rebalance. */
static __always_inline void timeline_remove(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct rb_root_cached *tree = &cfs_rq->tasks_timeline;
	struct rb_node *node = &se->run_node;

	if (likely(tree->rb_root.rb_node == node && !node->rb_left && !node->rb_right)) {
		tree->rb_root.rb_node = nullptr;
		tree->rb_leftmost = nullptr;
	} else {
		timeline_erase(cfs_rq, se);
	}
	avg_vruntime_sub(cfs_rq, se);
}

static inline bool entity_before(const struct sched_entity *a, const struct sched_entity *b)
{
	return (s64)(a->deadline - b->deadline) < 0;
}

static inline struct sched_entity *__node_2_se(const struct rb_node *node)
{
	return rb_entry(node, struct sched_entity, run_node);
}

/* A time in ns as the entity's virtual time; the division only for a
 * weight other than nice 0. */
static __always_inline u64 __calc_delta_fair(u64 delta, struct sched_entity *se)
{
	if (unlikely(se->load.weight != NICE_0_LOAD))
		delta = calc_delta_fair(delta, se);
	return delta;
}

static __always_inline void __clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (cfs_rq->next != se)
		return;
	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		if (cfs_rq->next != se)
			break;
		cfs_rq->next = nullptr;
	}
}

static __always_inline s64 __update_curr_se(struct rq *rq, struct sched_entity *se)
{
	u64 now = rq_clock_task(rq);
	s64 delta_exec = (s64)(now - se->exec_start);

	if (unlikely(delta_exec <= 0))
		return delta_exec;
	se->exec_start = now;
	se->sum_exec_runtime += delta_exec;
	return delta_exec;
}

/* Charges the running entity for the time since the last charge: mostly
 * none has passed. */
static __always_inline void __update_curr(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	struct rq *rq = rq_of(cfs_rq);
	s64 delta_exec;
	bool resched;

	if (unlikely(!curr))
		return;
	delta_exec = __update_curr_se(rq, curr);
	if (unlikely(delta_exec <= 0))
		return;
	if (entity_is_task(curr)) {
		account_group_exec_runtime(task_of(curr), (u64)delta_exec);
		cgroup_account_cputime(task_of(curr), (u64)delta_exec);
	}
	/* Fair run time is the fair server's, whether it supplied the task
	 * or not. */
	if (entity_is_task(curr) && rq->fair_server.dl_server_active)
		dl_server_update(&rq->fair_server, delta_exec);
	curr->vruntime += __calc_delta_fair((u64)delta_exec, curr);
	/* update_deadline() does nothing before the deadline. */
	resched = (s64)(curr->vruntime - curr->deadline) >= 0 && update_deadline(cfs_rq, curr);

	/* A lone entity is never pre-empted from here. */
	if (cfs_rq->nr_running == 1)
		return;
	/* Past its deadline, or unprotected and no longer eligible. */
	if (resched || (sched_feat(PREEMPT_SHORT) && !protect_slice(curr) && !__entity_eligible(cfs_rq, curr))) {
		resched_curr(rq);
		__clear_buddies(cfs_rq, curr);
	}
}

/* Folds in what left the queue without its lock, then ages the queue;
 * true when anything changed. */
static __always_inline int update_cfs_rq_load_avg(u64 now, struct cfs_rq *cfs_rq)
{
	int decayed = 0;

	if (unlikely(cfs_rq->removed.nr)) {
		fold_removed_load_avg(cfs_rq);
		decayed = 1;
	}
	decayed |= __update_load_avg_cfs_rq(now, cfs_rq);
	return decayed;
}

/* Ages the entity and its queue, and attaches or detaches it as the flags
 * say (constants at every call): an update mostly finds less than one unit
 * of time gone and only returns. */
static __always_inline void __update_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	u64 now = cfs_rq_clock_pelt(cfs_rq);

	if (se->avg.last_update_time && !(flags & SKIP_AGE_LOAD))
		__update_load_avg_se(now, cfs_rq, se);
	update_cfs_rq_load_avg(now, cfs_rq);

	/* A task new to this queue joins it without being aged first. */
	if (!se->avg.last_update_time && (flags & DO_ATTACH))
		attach_entity_load_avg(cfs_rq, se);
	else if (flags & DO_DETACH)
		detach_entity_load_avg(cfs_rq, se);
}

/* The entity to run: the eligible one with the earliest deadline, or the
 * running one while it is protected. */
static __always_inline struct sched_entity *__pick_eevdf(struct cfs_rq *cfs_rq)
{
	struct rb_node *node = cfs_rq->tasks_timeline.rb_root.rb_node;
	struct rb_node *first = rb_first_cached(&cfs_rq->tasks_timeline);
	struct sched_entity *se = first ? __node_2_se(first) : nullptr;
	struct sched_entity *curr = cfs_rq->curr;
	struct sched_entity *best = nullptr;
	struct eligibility el;

	/* One entity: no choice, no eligibility test. */
	if (cfs_rq->nr_running == 1)
		return curr && curr->on_rq ? curr : se;

	/* Nothing changes the queue during the pick: its sums are taken once. */
	el = eligibility_of(cfs_rq);
	if (curr && (!curr->on_rq || !eligible_in(&el, curr->vruntime)))
		curr = nullptr;
	/* Protected: it keeps the CPU until it gets a new deadline. */
	if (sched_feat(RUN_TO_PARITY) && curr && protect_slice(curr))
		return curr;

	if (se && eligible_in(&el, se->vruntime)) {
		best = se;
		goto found;
	}
	/* The leftmost eligible node: go left while the left subtree holds an
	 * eligible entity. */
	while (node) {
		struct rb_node *left = node->rb_left;

		if (left && eligible_in(&el, __node_2_se(left)->min_vruntime)) {
			node = left;
			continue;
		}
		se = __node_2_se(node);
		if (eligible_in(&el, se->vruntime)) {
			best = se;
			break;
		}
		node = node->rb_right;
	}
found:
	if (!best || (curr && entity_before(curr, best)))
		best = curr;
	return best;
}

/* The running entity gives up the CPU: back into the tree if still queued. */
static __always_inline void __put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev)
{
	if (prev->on_rq) {
		__update_curr(cfs_rq);
		timeline_add(cfs_rq, prev);
		__update_load_avg(cfs_rq, prev, 0);
	}
	SCHED_WARN_ONCE(cfs_rq->curr != prev, "cfs_rq->curr != prev");
	cfs_rq->curr = nullptr;
}

/* The entity picked leaves the tree and starts running. */
static __always_inline void __set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	__clear_buddies(cfs_rq, se);
	if (se->on_rq) {
		timeline_remove(cfs_rq, se);
		__update_load_avg(cfs_rq, se, UPDATE_TG);
		/* The run-to-parity mark. */
		se->vlag = (s64)se->deadline;
	}
	se->exec_start = rq_clock_task(rq_of(cfs_rq));
	SCHED_WARN_ONCE(cfs_rq->curr, "cfs_rq->curr");
	cfs_rq->curr = se;
	se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

/* __put_prev_entity(prev) then __set_next_entity(next) on the same queue,
 * with next taken out of the tree before prev goes back in: the tree ends
 * with the same entities in the same order, and with few tasks both become
 * changes to a tree of at most one node. prev is charged first, against
 * the queue as it stands. */
static __always_inline void __put_prev_set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev,
						       struct sched_entity *next)
{
	if (prev->on_rq)
		__update_curr(cfs_rq);
	__clear_buddies(cfs_rq, next);
	if (next->on_rq)
		timeline_remove(cfs_rq, next);
	if (prev->on_rq) {
		timeline_add(cfs_rq, prev);
		__update_load_avg(cfs_rq, prev, 0);
	}
	SCHED_WARN_ONCE(cfs_rq->curr != prev, "cfs_rq->curr != prev");
	cfs_rq->curr = nullptr;
	if (next->on_rq) {
		__update_load_avg(cfs_rq, next, UPDATE_TG);
		next->vlag = (s64)next->deadline;
	}
	next->exec_start = rq_clock_task(rq_of(cfs_rq));
	cfs_rq->curr = next;
	next->prev_sum_exec_runtime = next->sum_exec_runtime;
}

#define UTIL_EST_MARGIN ((unsigned int)SCHED_CAPACITY_SCALE / 100)

/* The queue's estimate is the sum of its tasks'. */
static __always_inline void __util_est_enqueue(struct cfs_rq *cfs_rq, struct task_struct *p)
{
	unsigned int enqueued;

	if (!sched_feat(UTIL_EST))
		return;
	enqueued = cfs_rq->avg.util_est;
	enqueued += READ_ONCE(p->se.avg.util_est) & ~UTIL_AVG_UNCHANGED;
	WRITE_ONCE(cfs_rq->avg.util_est, enqueued);
}

static __always_inline void __util_est_dequeue(struct cfs_rq *cfs_rq, struct task_struct *p)
{
	unsigned int enqueued;

	if (!sched_feat(UTIL_EST))
		return;
	enqueued = cfs_rq->avg.util_est;
	enqueued -= min_t(unsigned int, enqueued, READ_ONCE(p->se.avg.util_est) & ~UTIL_AVG_UNCHANGED);
	WRITE_ONCE(cfs_rq->avg.util_est, enqueued);
}

/* At sleep: rise at once to a higher utilisation, fall by a quarter of
 * the gap, and ignore small gaps. */
static __always_inline void __util_est_update(struct cfs_rq *cfs_rq, struct task_struct *p, bool task_sleep)
{
	unsigned int ewma, dequeued, last_ewma_diff;

	if (!sched_feat(UTIL_EST) || !task_sleep)
		return;
	ewma = READ_ONCE(p->se.avg.util_est);
	if (ewma & UTIL_AVG_UNCHANGED)
		return;
	dequeued = (unsigned int)READ_ONCE(p->se.avg.util_avg);
	if (ewma <= dequeued) {
		ewma = dequeued;
		goto done;
	}
	last_ewma_diff = ewma - dequeued;
	if (last_ewma_diff < UTIL_EST_MARGIN)
		goto done;
	if (dequeued > arch_scale_cpu_capacity(cpu_of(rq_of(cfs_rq))))
		return;
	/* A task that waited more than it ran tells nothing of its need. */
	if ((dequeued + UTIL_EST_MARGIN) < READ_ONCE(p->se.avg.runnable_avg))
		goto done;
	ewma = (4 * ewma - last_ewma_diff) >> 2;
done:
	ewma |= UTIL_AVG_UNCHANGED;
	WRITE_ONCE(p->se.avg.util_est, ewma);
}
