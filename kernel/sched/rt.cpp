// The real-time class: FIFO and round-robin tasks, and tasks boosted into
// the real-time range by priority inheritance.
//
// Each CPU keeps one FIFO list per priority (rq->rt.active) with a bitmap
// of the non-empty ones, and always runs the head of the most urgent list.
// The queue's tasks enter the run queue's nr_running as one block
// (rt_queued); every enqueue and dequeue takes the block out, changes the
// lists and puts it back.
//
// Across CPUs the class keeps the most urgent tasks running somewhere: a
// CPU with a queued real-time task that could run elsewhere is
// "overloaded" (in its root domain's rto_mask) and pushes such tasks to
// CPUs running less urgent work, found through the root domain's priority
// map; a CPU whose priority is about to drop pulls from overloaded CPUs.
// Decisions taken from another CPU's state read without its lock are
// checked again once both run-queue locks are held.
//
// There is no per-class runtime limit and no group scheduling: fair tasks
// are kept from starving by the fair deadline server.
//
// Everything here runs under the run-queue lock of the CPU concerned,
// except the settings handlers (their own mutexes) and the push work of
// the interrupt-driven mode (its own run-queue lock, from hard interrupt).
#include "sched.h"
#include "pelt.h"

#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/mutex.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/sched/topology.h>
#include <korvu/sysctl.h>
#include <korvu/time64.h>
#include <korvu/topology.h>

/* The round-robin slice, in ticks: 100 ms. */
#define RR_TIMESLICE (100 * HZ / 1000)

extern "C" {

int sched_rr_timeslice = RR_TIMESLICE;
int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
int sysctl_sched_rr_timeslice = (MSEC_PER_SEC * RR_TIMESLICE) / HZ;

} // extern "C"

/* Scratch mask of the lowest-priority search, one per CPU. */
static DEFINE_PER_CPU(cpumask_var_t, local_cpu_mask);
/* The push and pull queued to run after the current scheduling step. */
static DEFINE_PER_CPU(struct balance_callback, rt_push_head);
static DEFINE_PER_CPU(struct balance_callback, rt_pull_head);

/* A CPU tries this many targets before it leaves a push to the next
 * scheduling event. */
#define RT_MAX_TRIES 3

static inline struct task_struct *rt_task_of(struct sched_rt_entity *rt_se)
{
	return container_of(rt_se, struct task_struct, rt);
}

static inline struct rq *rq_of_rt_rq(struct rt_rq *rt_rq) { return container_of(rt_rq, struct rq, rt); }

static inline struct rt_rq *rt_rq_of_se(struct sched_rt_entity *rt_se) { return &task_rq(rt_task_of(rt_se))->rt; }

static inline bool on_rt_rq(struct sched_rt_entity *rt_se) { return rt_se->on_rq; }

/* Priorities below MAX_RT_PRIO: real-time or deadline. */
static inline bool rt_or_dl_prio(int prio) { return prio < MAX_RT_PRIO; }
static inline bool rt_range_prio(int prio) { return prio >= 0 && prio < MAX_RT_PRIO; }

static inline bool has_pushable_tasks(struct rq *rq) { return !plist_head_empty(&rq->rt.pushable_tasks); }

/* A save without a move keeps the entity's place in its list. */
static inline bool move_entity(unsigned int flags)
{
	return (flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE;
}

extern "C" {

void init_rt_rq(struct rt_rq *rt_rq)
{
	struct rt_prio_array *array = &rt_rq->active;

	for (int i = 0; i < MAX_RT_PRIO; i++) {
		INIT_LIST_HEAD(array->queue + i);
		__clear_bit(i, array->bitmap);
	}
	__set_bit(MAX_RT_PRIO, array->bitmap);
	rt_rq->rt_nr_running = 0;
	rt_rq->rr_nr_running = 0;
	rt_rq->highest_prio.curr = MAX_RT_PRIO - 1;
	rt_rq->highest_prio.next = MAX_RT_PRIO - 1;
	rt_rq->overloaded = false;
	plist_head_init(&rt_rq->pushable_tasks);
	rt_rq->rt_queued = 0;
}

} // extern "C"

static void push_rt_tasks(struct rq *rq);
static void pull_rt_task(struct rq *this_rq);

static inline void rt_queue_push_tasks(struct rq *rq)
{
	if (!has_pushable_tasks(rq))
		return;
	queue_balance_callback(rq, &per_cpu(rt_push_head, rq->cpu), push_rt_tasks);
}

static inline void rt_queue_pull_task(struct rq *rq)
{
	queue_balance_callback(rq, &per_cpu(rt_pull_head, rq->cpu), pull_rt_task);
}

/* --- Overload and pushable tasks --- */

static inline int rt_overloaded(struct rq *rq) { return atomic_read(&rq->rd->rto_count); }

static void rt_set_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	cpumask_set_cpu(rq->cpu, rq->rd->rto_mask);
	/* The bit before the count: a puller that sees the count finds the
	 * bit. */
	smp_wmb();
	atomic_inc(&rq->rd->rto_count);
}

static void rt_clear_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	atomic_dec(&rq->rd->rto_count);
	cpumask_clear_cpu(rq->cpu, rq->rd->rto_mask);
}

static void enqueue_pushable_task(struct rq *rq, struct task_struct *p)
{
	plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	plist_node_init(&p->pushable_tasks, p->prio);
	plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
	if (p->prio < rq->rt.highest_prio.next)
		rq->rt.highest_prio.next = p->prio;
	if (!rq->rt.overloaded) {
		rt_set_overload(rq);
		rq->rt.overloaded = true;
	}
}

static void dequeue_pushable_task(struct rq *rq, struct task_struct *p)
{
	plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	if (has_pushable_tasks(rq)) {
		p = plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks);
		rq->rt.highest_prio.next = p->prio;
	} else {
		rq->rt.highest_prio.next = MAX_RT_PRIO - 1;
		if (rq->rt.overloaded) {
			rt_clear_overload(rq);
			rq->rt.overloaded = false;
		}
	}
}

/* --- Queue counting --- */

static void inc_rt_prio(struct rt_rq *rt_rq, int prio)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);

	if (prio < rt_rq->highest_prio.curr) {
		rt_rq->highest_prio.curr = prio;
		if (rq->online)
			cpupri_set(&rq->rd->cpupri, rq->cpu, prio);
	}
}

static void dec_rt_prio(struct rt_rq *rt_rq, int prio)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);
	int prev_prio = rt_rq->highest_prio.curr;

	if (rt_rq->rt_nr_running) {
		WARN_ON(prio < prev_prio);
		if (prio == prev_prio)
			rt_rq->highest_prio.curr = (int)find_first_bit(rt_rq->active.bitmap, MAX_RT_PRIO + 1);
	} else {
		rt_rq->highest_prio.curr = MAX_RT_PRIO - 1;
	}
	if (rq->online && rt_rq->highest_prio.curr != prev_prio)
		cpupri_set(&rq->rd->cpupri, rq->cpu, rt_rq->highest_prio.curr);
}

static void inc_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	struct task_struct *p = rt_task_of(rt_se);

	WARN_ON(!rt_range_prio(p->prio));
	rt_rq->rt_nr_running++;
	if (p->policy == SCHED_RR)
		rt_rq->rr_nr_running++;
	inc_rt_prio(rt_rq, p->prio);
}

static void dec_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	struct task_struct *p = rt_task_of(rt_se);

	WARN_ON(!rt_range_prio(p->prio));
	WARN_ON(!rt_rq->rt_nr_running);
	rt_rq->rt_nr_running--;
	if (p->policy == SCHED_RR)
		rt_rq->rr_nr_running--;
	dec_rt_prio(rt_rq, p->prio);
}

/* Takes the queue's tasks out of the run queue's count; count is what the
 * queue held before the change now being made. */
static void dequeue_top_rt_rq(struct rt_rq *rt_rq, unsigned int count)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);

	if (!rt_rq->rt_queued)
		return;
	BUG_ON(!rq->nr_running);
	sub_nr_running(rq, count);
	rt_rq->rt_queued = 0;
}

static void enqueue_top_rt_rq(struct rt_rq *rt_rq)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);

	if (rt_rq->rt_queued)
		return;
	if (rt_rq->rt_nr_running) {
		unsigned int before = rq->nr_running;

		add_nr_running(rq, rt_rq->rt_nr_running);
		/* More than one runnable task: the fair balancer looks here. */
		if (before < 2 && rq->nr_running >= 2 && rq->rd)
			WRITE_ONCE(rq->rd->overloaded, true);
		rt_rq->rt_queued = 1;
	}
}

/* --- The priority lists --- */

static void __delist_rt_entity(struct sched_rt_entity *rt_se, struct rt_prio_array *array)
{
	int prio = rt_task_of(rt_se)->prio;

	list_del_init(&rt_se->run_list);
	if (list_empty(array->queue + prio))
		__clear_bit(prio, array->bitmap);
	rt_se->on_list = 0;
}

static void __enqueue_rt_entity(struct sched_rt_entity *rt_se, unsigned int flags)
{
	struct rt_rq *rt_rq = rt_rq_of_se(rt_se);
	struct rt_prio_array *array = &rt_rq->active;
	int prio = rt_task_of(rt_se)->prio;

	if (move_entity(flags)) {
		WARN_ON_ONCE(rt_se->on_list);
		if (flags & ENQUEUE_HEAD)
			list_add(&rt_se->run_list, array->queue + prio);
		else
			list_add_tail(&rt_se->run_list, array->queue + prio);
		__set_bit(prio, array->bitmap);
		rt_se->on_list = 1;
	}
	rt_se->on_rq = 1;
	inc_rt_tasks(rt_se, rt_rq);
}

static void __dequeue_rt_entity(struct sched_rt_entity *rt_se, unsigned int flags)
{
	struct rt_rq *rt_rq = rt_rq_of_se(rt_se);

	if (move_entity(flags)) {
		WARN_ON_ONCE(!rt_se->on_list);
		__delist_rt_entity(rt_se, &rt_rq->active);
	}
	rt_se->on_rq = 0;
	dec_rt_tasks(rt_se, rt_rq);
}

/* Takes the queue out of the run queue's count and the entity, if it is
 * still queued, out of its list. Without groups the stack is one entity
 * deep. */
static void dequeue_rt_stack(struct sched_rt_entity *rt_se, unsigned int flags)
{
	struct rt_rq *rt_rq = rt_rq_of_se(rt_se);

	dequeue_top_rt_rq(rt_rq, rt_rq->rt_nr_running);
	if (on_rt_rq(rt_se))
		__dequeue_rt_entity(rt_se, flags);
}

static void requeue_task_rt(struct rq *rq, struct task_struct *p, int head)
{
	struct sched_rt_entity *rt_se = &p->rt;
	struct list_head *queue = rq->rt.active.queue + p->prio;

	if (!on_rt_rq(rt_se))
		return;
	if (head)
		list_move(&rt_se->run_list, queue);
	else
		list_move_tail(&rt_se->run_list, queue);
}

/* --- Run time --- */

static void update_curr_rt(struct rq *rq)
{
	if (rq->curr->sched_class != &rt_sched_class)
		return;
	update_curr_common(rq);
}

/* --- Class operations --- */

static void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_rt_entity *rt_se = &p->rt;

	if (flags & ENQUEUE_WAKEUP)
		rt_se->timeout = 0;
	dequeue_rt_stack(rt_se, (unsigned int)flags);
	__enqueue_rt_entity(rt_se, (unsigned int)flags);
	enqueue_top_rt_rq(&rq->rt);
	if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

static bool dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	update_curr_rt(rq);
	dequeue_rt_stack(&p->rt, (unsigned int)flags);
	enqueue_top_rt_rq(&rq->rt);
	dequeue_pushable_task(rq, p);
	return true;
}

static void yield_task_rt(struct rq *rq) { requeue_task_rt(rq, rq->curr, 0); }

static int find_lowest_rq(struct task_struct *task);

/* A task woken at the priority of the current one: if only the woken one
 * can go elsewhere it will be pushed; if only the current one can, the
 * woken one goes first so that the current one is pushed away. */
static void check_preempt_equal_prio(struct rq *rq, struct task_struct *p)
{
	if (rq->curr->nr_cpus_allowed == 1 || !cpupri_find(&rq->rd->cpupri, rq->curr, nullptr))
		return;
	if (p->nr_cpus_allowed != 1 && cpupri_find(&rq->rd->cpupri, p, nullptr))
		return;
	requeue_task_rt(rq, p, 1);
	resched_curr(rq);
}

static void wakeup_preempt_rt(struct rq *rq, struct task_struct *p, int flags)
{
	struct task_struct *curr = rq->curr;

	if (p->prio < curr->prio) {
		resched_curr(rq);
		return;
	}
	if (p->prio == curr->prio && !test_tsk_need_resched(curr))
		check_preempt_equal_prio(rq, p);
}

/* The real-time part of what a CPU can run, and anything above it. */
static inline bool rt_or_above_runnable(struct rq *rq)
{
	return (rq->stop && task_on_rq_queued(rq->stop)) || rq->dl.dl_nr_running || rq->rt.rt_queued > 0;
}

static int balance_rt(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
	/* The CPU's priority is about to drop: look for waiting work first. */
	if (!on_rt_rq(&p->rt) && rq->online && p->prio < rq->rt.highest_prio.curr) {
		rq_unpin_lock(rq, rf);
		pull_rt_task(rq);
		rq_repin_lock(rq, rf);
	}
	return rt_or_above_runnable(rq);
}

static struct task_struct *pick_task_rt(struct rq *rq)
{
	struct rt_prio_array *array = &rq->rt.active;
	struct list_head *queue;
	unsigned int idx;

	if (rq->rt.rt_queued <= 0)
		return nullptr;
	idx = (unsigned int)find_first_bit(array->bitmap, MAX_RT_PRIO + 1);
	BUG_ON(idx >= MAX_RT_PRIO);
	queue = array->queue + idx;
	if (WARN_ONCE(list_empty(queue), "list_empty(queue)"))
		return nullptr;
	return rt_task_of(list_first_entry(queue, struct sched_rt_entity, run_list));
}

static void put_prev_task_rt(struct rq *rq, struct task_struct *p, struct task_struct *next)
{
	update_curr_rt(rq);
	update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 1);
	/* A task that still wants to run, but not here now, may go elsewhere. */
	if (on_rt_rq(&p->rt) && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

static void set_next_task_rt(struct rq *rq, struct task_struct *p, bool first)
{
	p->se.exec_start = rq_clock_task(rq);
	/* The running task is not pushed. */
	dequeue_pushable_task(rq, p);
	if (!first)
		return;
	if (rq->curr->sched_class != &rt_sched_class)
		update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 0);
	rt_queue_push_tasks(rq);
}

/* --- Choosing CPUs --- */

static int find_lowest_rq(struct task_struct *task)
{
	struct cpumask *lowest_mask = this_cpu_read(local_cpu_mask);

	if (unlikely(!lowest_mask))
		return -1;
	if (task->nr_cpus_allowed == 1)
		return -1;
	if (!cpupri_find(&task_rq(task)->rd->cpupri, task, lowest_mask))
		return -1;
	return pick_cpu_near((int)task_cpu(task), lowest_mask);
}

static int select_task_rq_rt(struct task_struct *p, int cpu, int flags)
{
	struct task_struct *curr;

	if (!(flags & (WF_TTWU | WF_FORK)))
		return cpu;
	rcu_read_lock();
	curr = READ_ONCE(cpu_rq(cpu)->curr);
	/* Go elsewhere when the task would wait behind a real-time task that
	 * cannot move or that is at least as urgent. */
	if (curr && rt_range_prio(curr->prio) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio)) {
		int target = find_lowest_rq(p);

		if (target != -1 && p->prio < cpu_rq(target)->rt.highest_prio.curr)
			cpu = target;
	}
	rcu_read_unlock();
	return cpu;
}

/* --- Push and pull --- */

static struct task_struct *pick_next_pushable_task(struct rq *rq)
{
	struct task_struct *p;

	if (!has_pushable_tasks(rq))
		return nullptr;
	p = plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks);
	BUG_ON(rq->cpu != (int)task_cpu(p));
	BUG_ON(task_current(rq, p));
	BUG_ON(p->nr_cpus_allowed <= 1);
	BUG_ON(!task_on_rq_queued(p));
	BUG_ON(!rt_range_prio(p->prio));
	return p;
}

/* Locks a run queue the task could be pushed to, or returns none. Both
 * locks are held on success; the own lock is held on return in any case,
 * though it was dropped meanwhile. */
static struct rq *find_lock_lowest_rq(struct task_struct *task, struct rq *rq)
{
	struct rq *lowest_rq = nullptr;

	for (int tries = 0; tries < RT_MAX_TRIES; tries++) {
		int cpu = find_lowest_rq(task);

		if (cpu == -1 || cpu == rq->cpu)
			break;
		lowest_rq = cpu_rq(cpu);
		if (lowest_rq->rt.highest_prio.curr <= task->prio) {
			/* Nothing less urgent anywhere: trying again will not help. */
			lowest_rq = nullptr;
			break;
		}
		double_lock_balance(rq, lowest_rq);
		if (unlikely(task->migration_disabled || !cpumask_test_cpu(lowest_rq->cpu, &task->cpus_mask) ||
			     task != pick_next_pushable_task(rq))) {
			double_unlock_balance(rq, lowest_rq);
			lowest_rq = nullptr;
			break;
		}
		if (lowest_rq->rt.highest_prio.curr > task->prio)
			break;
		double_unlock_balance(rq, lowest_rq);
		lowest_rq = nullptr;
	}
	return lowest_rq;
}

/* Pushes the first pushable task to a CPU running less urgent work; 1 when
 * a task moved. */
static int push_rt_task(struct rq *rq, bool pull)
{
	struct task_struct *next_task;
	struct rq *lowest_rq;
	int ret = 0;

	if (!rq->rt.overloaded)
		return 0;
	next_task = pick_next_pushable_task(rq);
	if (!next_task)
		return 0;
retry:
	/* More urgent than what runs here: it runs here. */
	if (unlikely(next_task->prio < rq->curr->prio)) {
		resched_curr(rq);
		return 0;
	}
	if (next_task->migration_disabled) {
		struct task_struct *push_task;
		int cpu;

		/* It cannot leave; the current task may, making room. */
		if (!pull || rq->push_busy || rq->curr->sched_class != &rt_sched_class)
			return 0;
		cpu = find_lowest_rq(rq->curr);
		if (cpu == -1 || cpu == rq->cpu)
			return 0;
		push_task = get_push_task(rq);
		if (push_task)
			queue_push_cpu_stop(rq, rq, push_task);
		return 0;
	}
	if (WARN_ON(next_task == rq->curr))
		return 0;

	get_task_struct(next_task);
	lowest_rq = find_lock_lowest_rq(next_task, rq);
	if (!lowest_rq) {
		struct task_struct *task;

		/* The lock was dropped: the first pushable task may have
		 * changed, and then deserves a try of its own. */
		task = pick_next_pushable_task(rq);
		if (task == next_task || !task)
			goto out;
		put_task_struct(next_task);
		next_task = task;
		goto retry;
	}
	move_queued_task_locked(rq, lowest_rq, next_task);
	resched_curr(lowest_rq);
	ret = 1;
	double_unlock_balance(rq, lowest_rq);
out:
	put_task_struct(next_task);
	return ret;
}

static void push_rt_tasks(struct rq *rq)
{
	while (push_rt_task(rq, false))
		;
}

/* --- Push by interrupt --- */

/* The next overloaded CPU of the loop, other than this one, or -1 when the
 * loop is over; a pull request that arrived meanwhile buys one more pass.
 * Called under rto_lock. */
static int rto_next_cpu(struct root_domain *rd)
{
	int this_cpu = smp_processor_id();

	for (;;) {
		unsigned int cpu = cpumask_next(rd->rto_cpu, rd->rto_mask);
		int next;

		rd->rto_cpu = (int)cpu;
		if (cpu < nr_cpu_ids) {
			if ((int)cpu == this_cpu)
				continue;
			return (int)cpu;
		}
		rd->rto_cpu = -1;
		next = atomic_read_acquire(&rd->rto_loop_next);
		if (rd->rto_loop == next)
			break;
		rd->rto_loop = next;
	}
	return -1;
}

static void tell_cpu_to_push(struct rq *rq)
{
	struct root_domain *rd = rq->rd;
	int expected = 0;
	int cpu = -1;

	atomic_inc(&rd->rto_loop_next);
	/* One loop at a time; a running one sees rto_loop_next. */
	if (!atomic_try_cmpxchg_acquire(&rd->rto_loop_start, &expected, 1))
		return;
	raw_spin_lock(&rd->rto_lock);
	if (rd->rto_cpu < 0)
		cpu = rto_next_cpu(rd);
	raw_spin_unlock(&rd->rto_lock);
	atomic_set_release(&rd->rto_loop_start, 0);
	if (cpu >= 0) {
		/* The travelling work holds the root domain. */
		sched_get_rd(rd);
		irq_work_queue_on(&rd->rto_push_work, cpu);
	}
}

extern "C" {

void rto_push_irq_work_func(struct irq_work *work)
{
	struct root_domain *rd = container_of(work, struct root_domain, rto_push_work);
	struct rq *rq = this_rq();
	int cpu;

	if (has_pushable_tasks(rq)) {
		raw_spin_rq_lock(rq);
		while (push_rt_task(rq, true))
			;
		raw_spin_rq_unlock(rq);
	}
	raw_spin_lock(&rd->rto_lock);
	cpu = rto_next_cpu(rd);
	raw_spin_unlock(&rd->rto_lock);
	if (cpu < 0) {
		sched_put_rd(rd);
		return;
	}
	irq_work_queue_on(&rd->rto_push_work, cpu);
}

} // extern "C"

/* A task of rq that could run on cpu now. */
static bool pick_rt_task(struct rq *rq, struct task_struct *p, int cpu)
{
	return !task_on_cpu(rq, p) && cpumask_test_cpu(cpu, &p->cpus_mask);
}

static struct task_struct *pick_highest_pushable_task(struct rq *rq, int cpu)
{
	struct task_struct *p;

	if (!has_pushable_tasks(rq))
		return nullptr;
	plist_for_each_entry(p, &rq->rt.pushable_tasks, pushable_tasks)
		if (pick_rt_task(rq, p, cpu))
			return p;
	return nullptr;
}

static void pull_rt_task(struct rq *this_rq)
{
	int this_cpu = this_rq->cpu, rt_overload_count = rt_overloaded(this_rq);
	bool resched = false;
	unsigned int cpu;

	if (likely(!rt_overload_count))
		return;
	/* The count before the mask, as overload registration writes them the
	 * other way round. */
	smp_rmb();
	if (rt_overload_count == 1 && cpumask_test_cpu(this_cpu, this_rq->rd->rto_mask))
		return;
	if (sched_feat(RT_PUSH_IPI)) {
		tell_cpu_to_push(this_rq);
		return;
	}

	for_each_cpu(cpu, this_rq->rd->rto_mask) {
		struct task_struct *p, *push_task = nullptr;
		struct rq *src_rq;

		if ((int)cpu == this_cpu)
			continue;
		src_rq = cpu_rq(cpu);
		/* A lockless hint: only CPUs that hold something more urgent
		 * than what runs here are worth their lock. */
		if (src_rq->rt.highest_prio.next >= this_rq->rt.highest_prio.curr)
			continue;
		double_lock_balance(this_rq, src_rq);
		p = pick_highest_pushable_task(src_rq, this_cpu);
		if (p && p->prio < this_rq->rt.highest_prio.curr) {
			WARN_ON(p == src_rq->curr);
			WARN_ON(!task_on_rq_queued(p));
			/* Never take a task that would run at once where it is. */
			if (p->prio < src_rq->curr->prio)
				goto skip;
			if (p->migration_disabled) {
				push_task = get_push_task(src_rq);
			} else {
				move_queued_task_locked(src_rq, this_rq, p);
				resched = true;
			}
		}
skip:
		double_unlock_balance(this_rq, src_rq);
		if (push_task)
			queue_push_cpu_stop(this_rq, src_rq, push_task);
	}
	if (resched)
		resched_curr(this_rq);
}

static void task_woken_rt(struct rq *rq, struct task_struct *p)
{
	struct task_struct *curr = rq->curr;
	bool need_to_push = !task_on_cpu(rq, p) && !test_tsk_need_resched(curr) && p->nr_cpus_allowed > 1 &&
			    rt_or_dl_prio(curr->prio) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio);

	if (need_to_push)
		push_rt_tasks(rq);
}

static void rq_online_rt(struct rq *rq)
{
	if (rq->rt.overloaded)
		rt_set_overload(rq);
	cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio.curr);
}

static void rq_offline_rt(struct rq *rq)
{
	if (rq->rt.overloaded)
		rt_clear_overload(rq);
	cpupri_set(&rq->rd->cpupri, rq->cpu, CPUPRI_INVALID);
}

/* --- Class changes --- */

static void switched_from_rt(struct rq *rq, struct task_struct *p)
{
	/* The last real-time task left: others may have waiting work. */
	if (!task_on_rq_queued(p) || rq->rt.rt_nr_running)
		return;
	rt_queue_pull_task(rq);
}

static void switched_to_rt(struct rq *rq, struct task_struct *p)
{
	if (task_current(rq, p)) {
		update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 0);
		return;
	}
	if (!task_on_rq_queued(p))
		return;
	if (p->nr_cpus_allowed > 1 && rq->rt.overloaded)
		rt_queue_push_tasks(rq);
	if (p->prio < rq->curr->prio && cpu_online((unsigned int)cpu_of(rq)))
		resched_curr(rq);
}

static void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (task_current(rq, p)) {
		/* Less urgent now: more urgent work may wait elsewhere. */
		if (oldprio < p->prio)
			rt_queue_pull_task(rq);
		if (p->prio > rq->rt.highest_prio.curr)
			resched_curr(rq);
	} else if (p->prio < rq->curr->prio) {
		resched_curr(rq);
	}
}

/* --- The tick --- */

/* Counts the ticks a task has run since it last woke, for its "Max
 * realtime timeout" limit; past the limit the thread's run-time CPU-timer
 * base is opened, so that the tick starts the expiry pass that acts. */
static void watchdog(struct rq *rq, struct task_struct *p)
{
	unsigned long soft = task_rlimit(p, RLIMIT_RTTIME);
	unsigned long hard = task_rlimit_max(p, RLIMIT_RTTIME);

	if (soft == RLIM_INFINITY)
		return;
	if (p->rt.watchdog_stamp != jiffies) {
		p->rt.timeout++;
		p->rt.watchdog_stamp = jiffies;
	}
	/* Rounded up without the sum that could overflow a huge limit. */
	const unsigned long usec_per_tick = USEC_PER_SEC / HZ;
	unsigned long lim = soft < hard ? soft : hard;
	unsigned long max_ticks = lim / usec_per_tick + (lim % usec_per_tick != 0);

	if (p->rt.timeout > max_ticks)
		p->posix_cputimers.bases[CPUCLOCK_SCHED].nextevt = p->se.sum_exec_runtime;
}

static void task_tick_rt(struct rq *rq, struct task_struct *p, int queued)
{
	struct sched_rt_entity *rt_se = &p->rt;

	update_curr_rt(rq);
	update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 1);
	watchdog(rq, p);

	/* FIFO tasks have no slice. */
	if (p->policy != SCHED_RR)
		return;
	if (--rt_se->time_slice)
		return;
	rt_se->time_slice = (unsigned int)sched_rr_timeslice;
	/* Alone at its priority it keeps running. */
	if (rt_se->run_list.prev != rt_se->run_list.next) {
		requeue_task_rt(rq, p, 0);
		resched_curr(rq);
	}
}

static unsigned int get_rr_interval_rt(struct rq *rq, struct task_struct *task)
{
	return task->policy == SCHED_RR ? (unsigned int)sched_rr_timeslice : 0;
}

extern "C" {

DEFINE_SCHED_CLASS(rt) = {
	.enqueue_task = enqueue_task_rt,
	.dequeue_task = dequeue_task_rt,
	.yield_task = yield_task_rt,
	.yield_to_task = nullptr,
	.wakeup_preempt = wakeup_preempt_rt,
	.balance = balance_rt,
	.pick_task = pick_task_rt,
	.pick_next_task = nullptr,
	.put_prev_task = put_prev_task_rt,
	.set_next_task = set_next_task_rt,
	.select_task_rq = select_task_rq_rt,
	.migrate_task_rq = nullptr,
	.task_woken = task_woken_rt,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = rq_online_rt,
	.rq_offline = rq_offline_rt,
	.find_lock_rq = find_lock_lowest_rq,
	.task_tick = task_tick_rt,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switching_to = nullptr,
	.switched_from = switched_from_rt,
	.switched_to = switched_to_rt,
	.reweight_task = nullptr,
	.prio_changed = prio_changed_rt,
	.get_rr_interval = get_rr_interval_rt,
	.update_curr = update_curr_rt,
	.task_change_group = nullptr,
};

void __init init_sched_rt_class(void)
{
	unsigned int i;

	for_each_possible_cpu(i)
		zalloc_cpumask_var_node(&per_cpu(local_cpu_mask, i), GFP_KERNEL, cpu_to_node((int)i));
}

/* --- Settings --- */

/* The bounds of the runtime follow the current period. */
static int sysctl_rt_runtime_min = -1;
static int sysctl_rt_period_min = 1;

struct ctl_table sched_rt_sysctls[3] = {
	{
		.procname = "sched_rt_period_us",
		.data = &sysctl_sched_rt_period,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = sched_rt_handler,
		.extra1 = &sysctl_rt_period_min,
		.extra2 = SYSCTL_INT_MAX,
	},
	{
		.procname = "sched_rt_runtime_us",
		.data = &sysctl_sched_rt_runtime,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = sched_rt_handler,
		.extra1 = &sysctl_rt_runtime_min,
		.extra2 = &sysctl_sched_rt_period,
	},
	{
		.procname = "sched_rr_timeslice_ms",
		.data = &sysctl_sched_rr_timeslice,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = sched_rr_handler,
	},
};

} // extern "C"

/* Runtimes beyond 2^44 ns do not fit the bandwidth arithmetic. */
static int sched_rt_global_validate(void)
{
	if (sysctl_sched_rt_runtime != -1 &&
	    (sysctl_sched_rt_runtime > sysctl_sched_rt_period ||
	     (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC >= (1ULL << 44)))
		return -EINVAL;
	return 0;
}

extern "C" {

int sched_rt_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	static DEFINE_MUTEX(rt_settings_mutex);
	int old_period, old_runtime;
	int ret;

	mutex_lock(&rt_settings_mutex);
	old_period = sysctl_sched_rt_period;
	old_runtime = sysctl_sched_rt_runtime;
	ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!ret && write) {
		ret = sched_rt_global_validate();
		if (!ret)
			ret = sched_dl_global_validate();
		if (!ret)
			sched_dl_do_global();
		if (ret) {
			sysctl_sched_rt_period = old_period;
			sysctl_sched_rt_runtime = old_runtime;
		}
	}
	mutex_unlock(&rt_settings_mutex);
	/* The deadline bandwidth of every root domain follows the settings. */
	rebuild_sched_domains();
	return ret;
}

int sched_rr_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	static DEFINE_MUTEX(rr_settings_mutex);
	int ret;

	mutex_lock(&rr_settings_mutex);
	ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write) {
		if (sysctl_sched_rr_timeslice <= 0) {
			sched_rr_timeslice = RR_TIMESLICE;
			sysctl_sched_rr_timeslice = (int)jiffies_to_msecs(RR_TIMESLICE);
		} else {
			sched_rr_timeslice = (int)msecs_to_jiffies((unsigned int)sysctl_sched_rr_timeslice);
		}
	}
	mutex_unlock(&rr_settings_mutex);
	return ret;
}

} // extern "C"

/* Until the real-time class's sysctl table: none is registered. */
static int __init sched_rt_sysctl_init(void) { return 0; }
late_initcall(sched_rt_sysctl_init);
