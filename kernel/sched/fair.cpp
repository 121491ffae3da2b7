// The fair class.
//
// Provisional: an ordered queue by virtual run time, the smallest first,
// correct on one processor; the earliest-eligible-virtual-deadline class
// replaces it. Waiting entities sit in the queue's tree; the running one is
// cfs_rq->curr and stays out of the tree. A task's virtual run time grows
// with its run time divided by its weight; a task that joins the queue
// starts no earlier than the queue's smallest virtual run time, less half
// a slice for a task that wakes from sleep, so a long sleep earns little
// credit and a woken task usually runs before the one that woke it.
#include "sched.h"

#include <korvu/jiffies.h>

extern "C" {

static inline unsigned long scale_load_down(unsigned long w)
{
	if (!w)
		return 0;
	return (w >> 10) > 2 ? (w >> 10) : 2;
}

static inline u64 calc_delta_fair(u64 delta, struct sched_entity *se)
{
	unsigned long w = scale_load_down(se->load.weight);

	if (w == 1024)
		return delta;
	return delta * 1024 / w;
}

static inline bool entity_before(struct sched_entity *a, struct sched_entity *b)
{
	return (s64)(a->vruntime - b->vruntime) < 0;
}

static inline struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *left = rb_first_cached(&cfs_rq->tasks_timeline);

	return left ? rb_entry(left, struct sched_entity, run_node) : nullptr;
}

/* Keeps zero_vruntime at the smallest virtual run time of the queue; it
 * never goes back. */
static void update_zero_vruntime(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	struct sched_entity *first = __pick_first_entity(cfs_rq);
	u64 v = cfs_rq->zero_vruntime;

	if (curr && curr->on_rq)
		v = curr->vruntime;
	if (first && (!(curr && curr->on_rq) || entity_before(first, curr)))
		v = first->vruntime;
	if ((s64)(v - cfs_rq->zero_vruntime) > 0)
		cfs_rq->zero_vruntime = v;
}

static void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct rb_node **link = &cfs_rq->tasks_timeline.rb_root.rb_node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	while (*link) {
		struct sched_entity *entry = rb_entry(*link, struct sched_entity, run_node);

		parent = *link;
		if (entity_before(se, entry)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&se->run_node, parent, link);
	rb_insert_color_cached(&se->run_node, &cfs_rq->tasks_timeline, leftmost);
}

static void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	rb_erase_cached(&se->run_node, &cfs_rq->tasks_timeline);
}

static void update_curr(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	u64 now;
	s64 delta;

	if (!curr)
		return;
	now = rq_clock_task(rq_of(cfs_rq));
	delta = (s64)(now - curr->exec_start);
	if (delta <= 0)
		return;
	curr->exec_start = now;
	curr->sum_exec_runtime += delta;
	curr->vruntime += calc_delta_fair(delta, curr);
	update_zero_vruntime(cfs_rq);
}

static void update_curr_fair(struct rq *rq) { update_curr(&rq->cfs); }

void init_cfs_rq(struct cfs_rq *cfs_rq)
{
	cfs_rq->tasks_timeline = RB_ROOT_CACHED;
	cfs_rq->zero_vruntime = (u64)(-(1LL << 20));
	raw_spin_lock_init(&cfs_rq->removed.lock);
}

static void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se = &p->se;

	update_curr(cfs_rq);
	if (flags & (ENQUEUE_WAKEUP | ENQUEUE_INITIAL | ENQUEUE_MIGRATED)) {
		u64 floor = cfs_rq->zero_vruntime;

		if (flags & ENQUEUE_WAKEUP)
			floor -= sysctl_sched_base_slice / 2;
		if ((s64)(se->vruntime - floor) < 0)
			se->vruntime = floor;
	}
	if (se != cfs_rq->curr)
		__enqueue_entity(cfs_rq, se);
	se->on_rq = 1;
	cfs_rq->nr_running++;
	cfs_rq->h_nr_queued++;
	cfs_rq->h_nr_runnable++;
	cfs_rq->load.weight += se->load.weight;
	if (task_has_idle_policy(p))
		cfs_rq->idle_h_nr_running++;
	list_add(&se->group_node, &rq->cfs_tasks);
	add_nr_running(rq, 1);
}

static bool dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se = &p->se;

	update_curr(cfs_rq);
	if (se != cfs_rq->curr)
		__dequeue_entity(cfs_rq, se);
	se->on_rq = 0;
	cfs_rq->nr_running--;
	cfs_rq->h_nr_queued--;
	cfs_rq->h_nr_runnable--;
	cfs_rq->load.weight -= se->load.weight;
	if (task_has_idle_policy(p))
		cfs_rq->idle_h_nr_running--;
	list_del_init(&se->group_node);
	sub_nr_running(rq, 1);
	return true;
}

static void yield_task_fair(struct rq *rq)
{
	struct sched_entity *curr = rq->cfs.curr;
	struct sched_entity *first = __pick_first_entity(&rq->cfs);

	/* Go behind the task that would run next. */
	if (curr && first && !entity_before(first, curr))
		return;
	if (curr && first)
		curr->vruntime = first->vruntime + 1;
}

static void check_preempt_wakeup_fair(struct rq *rq, struct task_struct *p, int wake_flags)
{
	struct task_struct *donor = rq->curr;

	if (donor == p)
		return;
	if (task_has_idle_policy(donor) && !task_has_idle_policy(p)) {
		resched_curr(rq);
		return;
	}
	update_curr(&rq->cfs);
	if (entity_before(&p->se, &donor->se))
		resched_curr(rq);
}

static void set_next_task_fair(struct rq *rq, struct task_struct *p, bool first)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se = &p->se;

	if (se->on_rq)
		__dequeue_entity(cfs_rq, se);
	cfs_rq->curr = se;
	se->exec_start = rq_clock_task(rq);
	se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

static void put_prev_task_fair(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se = &prev->se;

	update_curr(cfs_rq);
	if (se->on_rq)
		__enqueue_entity(cfs_rq, se);
	cfs_rq->curr = nullptr;
}

static struct task_struct *pick_task_fair(struct rq *rq)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *curr = cfs_rq->curr;
	struct sched_entity *first;

	if (!cfs_rq->nr_running)
		return nullptr;
	update_curr(cfs_rq);
	first = __pick_first_entity(cfs_rq);
	if (curr && !curr->on_rq)
		curr = nullptr;
	if (!first || (curr && !entity_before(first, curr)))
		return task_of(curr);
	return task_of(first);
}

struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	struct task_struct *p = pick_task_fair(rq);

	if (!p)
		return nullptr;
	put_prev_set_next_task(rq, prev, p);
	return p;
}

static struct task_struct *__pick_next_task_fair(struct rq *rq, struct task_struct *prev)
{
	return pick_next_task_fair(rq, prev, nullptr);
}

static int balance_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	return rq->cfs.nr_running != 0;
}

static int select_task_rq_fair(struct task_struct *p, int prev_cpu, int wake_flags) { return prev_cpu; }

static void task_fork_fair(struct task_struct *p)
{
	struct cfs_rq *cfs_rq = &this_rq()->cfs;

	p->se.vruntime = cfs_rq->zero_vruntime;
}

static void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued) { update_curr(&rq->cfs); }

static void reweight_task_fair(struct rq *rq, struct task_struct *p, const struct load_weight *lw)
{
	struct sched_entity *se = &p->se;

	if (se->on_rq)
		rq->cfs.load.weight += lw->weight - se->load.weight;
	se->load = *lw;
}

static void switched_to_fair(struct rq *rq, struct task_struct *p) {}
static void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio) {}

static unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task)
{
	return sysctl_sched_base_slice / (1000000000 / HZ) ?: 1;
}

DEFINE_SCHED_CLASS(fair) = {
	.enqueue_task = enqueue_task_fair,
	.dequeue_task = dequeue_task_fair,
	.yield_task = yield_task_fair,
	.wakeup_preempt = check_preempt_wakeup_fair,
	.balance = balance_fair,
	.pick_task = pick_task_fair,
	.pick_next_task = __pick_next_task_fair,
	.put_prev_task = put_prev_task_fair,
	.set_next_task = set_next_task_fair,
	.select_task_rq = select_task_rq_fair,
	.set_cpus_allowed = set_cpus_allowed_common,
	.task_tick = task_tick_fair,
	.task_fork = task_fork_fair,
	.switched_to = switched_to_fair,
	.reweight_task = reweight_task_fair,
	.prio_changed = prio_changed_fair,
	.get_rr_interval = get_rr_interval_fair,
	.update_curr = update_curr_fair,
};

} // extern "C"
