// The deadline class: tasks and servers run under a constant-bandwidth
// discipline, each owning dl_runtime ns of every dl_period with relative
// deadline dl_deadline.
//
// Every CPU keeps its queued entities in a tree by absolute deadline and
// runs the leftmost. Running time is charged to the entity's runtime; an
// entity that runs out is throttled (taken out of the tree) until its
// replenishment timer starts its next instance. A wake-up keeps the
// current instance only if its remaining runtime still fits before its
// deadline at the reserved rate (the constant-bandwidth rule).
//
// Per CPU, running_bw sums the bandwidth of the entities that are active
// (running, runnable, or blocked before their zero-lag time: the
// "non-contending" state, ended by the inactive timer) and this_bw the
// bandwidth of every entity assigned to the CPU; reclaiming entities are
// charged less as running_bw leaves room.
//
// Across CPUs a root domain's deadline heap says where the latest earliest
// deadline runs; a CPU with a queued task that could run elsewhere is
// "overloaded" (in dlo_mask) and pushes it to a CPU where it would be the
// earliest; a CPU about to run something later pulls. Decisions taken
// from another CPU's state read without its lock are checked again once
// both run-queue locks are held.
//
// Everything runs under the run-queue lock of the CPU concerned; the two
// timers run in hard-interrupt context and take it themselves.
#include "deadline.h"

#include <korvu/init.h>
#include <korvu/ktime.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/clock.h>
#include <korvu/sched/topology.h>
#include <korvu/slab.h>
#include <korvu/topology.h>

/* Scratch mask of the later-deadline search, one per CPU. */
static DEFINE_PER_CPU(cpumask_var_t, local_cpu_mask_dl);
/* The push and pull queued to run after the current scheduling step. */
static DEFINE_PER_CPU(struct balance_callback, dl_push_head);
static DEFINE_PER_CPU(struct balance_callback, dl_pull_head);

/* A CPU tries this many targets before it leaves a push to the next
 * scheduling event. */
#define DL_MAX_TRIES 3

/* One message per boot for each lag condition; printed deferred, as the
 * run-queue lock is held. */
#define dl_printk_deferred_once(fmt, ...)                 \
	({                                                \
		static bool __printed;                    \
		if (!__printed) {                         \
			__printed = true;                 \
			printk_deferred(fmt, ##__VA_ARGS__); \
		}                                         \
	})

static inline struct rq *rq_of_dl_rq(struct dl_rq *dl_rq) { return container_of(dl_rq, struct rq, dl); }


static inline bool task_has_dl_policy(const struct task_struct *p) { return dl_policy((int)p->policy); }

/* An implicit deadline: the deadline is the period. */
static inline bool dl_is_implicit(const struct sched_dl_entity *dl_se) { return dl_se->dl_deadline == dl_se->dl_period; }

static inline bool dl_runtime_exceeded(const struct sched_dl_entity *dl_se) { return dl_se->runtime <= 0; }

/* The start of the entity's next period. */
static inline u64 dl_next_period(const struct sched_dl_entity *dl_se)
{
	return dl_se->deadline - dl_se->dl_deadline + dl_se->dl_period;
}


static inline bool is_leftmost(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	return rb_first_cached(&dl_rq->root) == &dl_se->rb_node;
}


/* Drops the reference an armed timer of a task held, when cancelled. */
static inline void dl_cancel_timer_put(struct sched_dl_entity *dl_se, struct hrtimer *timer)
{
	if (hrtimer_try_to_cancel(timer) == 1 && !dl_server(dl_se))
		put_task_struct(dl_task_of(dl_se));
}

static void push_dl_tasks_cb(struct rq *rq) { push_dl_tasks(rq); }
static void pull_dl_task_cb(struct rq *rq) { pull_dl_task(rq); }

static inline void deadline_queue_push_tasks(struct rq *rq)
{
	if (!has_pushable_dl_tasks(rq))
		return;
	queue_balance_callback(rq, &per_cpu(dl_push_head, rq->cpu), push_dl_tasks_cb);
}

static inline void deadline_queue_pull_task(struct rq *rq)
{
	queue_balance_callback(rq, &per_cpu(dl_pull_head, rq->cpu), pull_dl_task_cb);
}

static void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags);
static void wakeup_preempt_dl(struct rq *rq, struct task_struct *p, int flags);
static struct rq *find_lock_later_rq(struct task_struct *task, struct rq *rq);

extern "C" {

/* --- Entities and utilisation --- */

void init_dl_entity(struct sched_dl_entity *dl_se)
{
	bool server_active = dl_se->dl_server_active;

	RB_CLEAR_NODE(&dl_se->rb_node);
	__dl_clear_params(dl_se);
	dl_se->dl_server_active = server_active;
	hrtimer_init(&dl_se->dl_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	dl_se->dl_timer.function = dl_task_timer;
	hrtimer_init(&dl_se->inactive_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	dl_se->inactive_timer.function = inactive_task_timer;
}

void task_contending(struct sched_dl_entity *dl_se, int flags)
{
	struct dl_rq *dl_rq = dl_rq_of_se(dl_se);

	/* A boosted task that is not a deadline task has nothing counted. */
	if (dl_se->dl_runtime == 0)
		return;
	if (flags & ENQUEUE_MIGRATED)
		add_rq_bw(dl_se, dl_rq);
	if (dl_se->dl_non_contending) {
		/* Back before its zero-lag time: still counted as running. */
		dl_se->dl_non_contending = 0;
		dl_cancel_timer_put(dl_se, &dl_se->inactive_timer);
	} else {
		add_running_bw(dl_se, dl_rq);
	}
}

/* A task done with the class gives its admitted bandwidth back to its
 * root domain and forgets its parameters. Its run-queue lock is held. */
static void dl_release_task_bw(struct task_struct *p)
{
	int cpu = (int)task_cpu(p);
	struct dl_bw *dl_b = dl_bw_of(cpu);

	raw_spin_lock(&dl_b->lock);
	__dl_sub(dl_b, p->dl.dl_bw, dl_bw_cpus(cpu));
	raw_spin_unlock(&dl_b->lock);
	__dl_clear_params(&p->dl);
}

/* runtime × period / dl_runtime, truncated towards zero. The plain
 * product overflows once runtime and period near 2^32 ns; split, both
 * products stay below 2^64, as periods are at most 2^22 µs. */
static s64 runtime_in_period(s64 runtime, u64 period, u64 dl_runtime)
{
	u64 mag = runtime < 0 ? -(u64)runtime : (u64)runtime;
	u64 scaled = (mag / dl_runtime) * period + ((mag % dl_runtime) * period) / dl_runtime;

	return runtime < 0 ? -(s64)scaled : (s64)scaled;
}

/* The entity blocks. Its bandwidth stays active until its zero-lag time,
 * when its remaining runtime at its reserved rate would have run out;
 * released at once when that time has passed. */
void task_non_contending(struct sched_dl_entity *dl_se)
{
	struct rq *rq = rq_of_dl_se(dl_se);
	struct dl_rq *dl_rq = &rq->dl;
	s64 zerolag_time;

	if (dl_se->dl_runtime == 0 || dl_entity_is_special(dl_se))
		return;
	WARN_ON(dl_se->dl_non_contending);

	zerolag_time = (s64)dl_se->deadline - runtime_in_period(dl_se->runtime, dl_se->dl_period, dl_se->dl_runtime);
	zerolag_time -= (s64)rq_clock(rq);

	if (zerolag_time < 0 || hrtimer_active(&dl_se->inactive_timer)) {
		struct task_struct *p;

		if (dl_server(dl_se)) {
			sub_running_bw(dl_se, dl_rq);
			return;
		}
		p = dl_task_of(dl_se);
		if (dl_task(p))
			sub_running_bw(dl_se, dl_rq);
		if (!dl_task(p) || READ_ONCE(p->__state) == TASK_DEAD) {
			if (READ_ONCE(p->__state) == TASK_DEAD)
				sub_rq_bw(dl_se, dl_rq);
			dl_release_task_bw(p);
		}
		return;
	}

	dl_se->dl_non_contending = 1;
	if (!dl_server(dl_se))
		get_task_struct(dl_task_of(dl_se));
	hrtimer_start(&dl_se->inactive_timer, ns_to_ktime((u64)zerolag_time), HRTIMER_MODE_REL_HARD);
}

enum hrtimer_restart inactive_task_timer(struct hrtimer *timer)
{
	struct sched_dl_entity *dl_se = container_of(timer, struct sched_dl_entity, inactive_timer);
	struct task_struct *p = nullptr;
	struct rq_flags rf;
	struct rq *rq;

	if (!dl_server(dl_se)) {
		p = dl_task_of(dl_se);
		rq = task_rq_lock(p, &rf);
	} else {
		rq = dl_se->rq;
		rq_lock(rq, &rf);
	}
	sched_clock_tick();
	update_rq_clock(rq);

	if (p && (!dl_task(p) || READ_ONCE(p->__state) == TASK_DEAD)) {
		if (READ_ONCE(p->__state) == TASK_DEAD && dl_se->dl_non_contending) {
			sub_running_bw(dl_se, &rq->dl);
			sub_rq_bw(dl_se, &rq->dl);
			dl_se->dl_non_contending = 0;
		}
		dl_release_task_bw(p);
	} else if (dl_se->dl_non_contending) {
		/* A cancel that came too late cleared the flag: nothing to do. */
		sub_running_bw(dl_se, &rq->dl);
		dl_se->dl_non_contending = 0;
	}

	if (p) {
		task_rq_unlock(rq, p, &rf);
		put_task_struct(p);
	} else {
		rq_unlock(rq, &rf);
	}
	return HRTIMER_NORESTART;
}

void dl_rq_change_utilization(struct rq *rq, struct sched_dl_entity *dl_se, u64 new_bw)
{
	if (dl_se->dl_non_contending) {
		sub_running_bw(dl_se, &rq->dl);
		dl_se->dl_non_contending = 0;
		dl_cancel_timer_put(dl_se, &dl_se->inactive_timer);
	}
	__sub_rq_bw(dl_se->dl_bw, &rq->dl);
	__add_rq_bw(new_bw, &rq->dl);
}

int sched_dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr)
{
	u64 period = attr->sched_period ?: attr->sched_deadline;
	u64 new_bw = dl_policy(policy) ? to_ratio(period, attr->sched_runtime) : 0;
	int cpu = (int)task_cpu(p);
	struct dl_bw *dl_b;
	unsigned long cap;
	int cpus, err = -1;

	if (attr->sched_flags & SCHED_FLAG_SUGOV)
		return 0;
	if (new_bw == p->dl.dl_bw && task_has_dl_policy(p))
		return 0;

	dl_b = dl_bw_of(cpu);
	raw_spin_lock(&dl_b->lock);
	cpus = dl_bw_cpus(cpu);
	cap = dl_bw_capacity(cpu);
	if (dl_policy(policy) && !task_has_dl_policy(p) && !__dl_overflow(dl_b, cap, 0, new_bw)) {
		/* It left the class recently and its bandwidth is still
		 * counted until the zero-lag time: count it once. */
		if (hrtimer_active(&p->dl.inactive_timer))
			__dl_sub(dl_b, p->dl.dl_bw, cpus);
		__dl_add(dl_b, new_bw, cpus);
		err = 0;
	} else if (dl_policy(policy) && task_has_dl_policy(p) && !__dl_overflow(dl_b, cap, p->dl.dl_bw, new_bw)) {
		__dl_sub(dl_b, p->dl.dl_bw, cpus);
		__dl_add(dl_b, new_bw, cpus);
		WARN_ON_ONCE(p->dl.flags & SCHED_FLAG_SUGOV);
		/* A queued task is dequeued and enqueued with its new
		 * bandwidth by the caller. */
		if (!task_on_rq_queued(p))
			dl_rq_change_utilization(task_rq(p), &p->dl, new_bw);
		err = 0;
	} else if (!dl_policy(policy) && task_has_dl_policy(p)) {
		/* Released at the zero-lag time. */
		err = 0;
	}
	raw_spin_unlock(&dl_b->lock);
	return err;
}

/* Greedy reclaiming: a reclaiming entity is charged at the rate the CPU's
 * active and reclaimable bandwidth leave to it, not beyond its own. */
static u64 grub_reclaim(u64 delta, struct rq *rq, struct sched_dl_entity *dl_se)
{
	u64 u_inact = rq->dl.this_bw - rq->dl.running_bw;
	u64 u_act;

	if (u_inact + rq->dl.extra_bw > rq->dl.max_bw - dl_se->dl_bw)
		u_act = dl_se->dl_bw;
	else
		u_act = rq->dl.max_bw - u_inact - rq->dl.extra_bw;
	u_act = (u_act * rq->dl.bw_ratio) >> RATIO_SHIFT;
	return (delta * u_act) >> BW_SHIFT;
}

s64 dl_scaled_delta_exec(struct rq *rq, struct sched_dl_entity *dl_se, s64 delta_exec)
{
	/* No frequency scaling is reported on this platform: full speed. */
	const unsigned long scale_freq = SCHED_CAPACITY_SCALE;
	unsigned long scale_cpu;
	u64 scaled;

	if (dl_se->flags & SCHED_FLAG_RECLAIM)
		return (s64)grub_reclaim((u64)delta_exec, rq, dl_se);
	scale_cpu = arch_scale_cpu_capacity(cpu_of(rq));
	scaled = ((u64)delta_exec * scale_freq) >> SCHED_CAPACITY_SHIFT;
	scaled = (scaled * scale_cpu) >> SCHED_CAPACITY_SHIFT;
	return (s64)scaled;
}

void dl_add_task_root_domain(struct task_struct *p)
{
	struct rq_flags rf;
	struct dl_bw *dl_b;
	struct rq *rq;

	raw_spin_lock_irqsave(&p->pi_lock, rf.flags);
	if (!dl_task(p)) {
		raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
		return;
	}
	rq = __task_rq_lock(p, &rf);
	dl_b = &rq->rd->dl_bw;
	raw_spin_lock(&dl_b->lock);
	__dl_add(dl_b, p->dl.dl_bw, (int)cpumask_weight(rq->rd->span));
	raw_spin_unlock(&dl_b->lock);
	task_rq_unlock(rq, p, &rf);
}

void __init init_sched_dl_class(void)
{
	unsigned int i;

	for_each_possible_cpu(i)
		zalloc_cpumask_var_node(&per_cpu(local_cpu_mask_dl, i), GFP_KERNEL, cpu_to_node((int)i));
}

} // extern "C"

/* --- Overload and pushable tasks --- */

static inline bool dl_overloaded(struct rq *rq) { return atomic_read(&rq->rd->dlo_count); }

static void dl_set_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	cpumask_set_cpu(rq->cpu, rq->rd->dlo_mask);
	/* The bit before the count: a puller that sees the count finds the
	 * bit. */
	smp_wmb();
	atomic_inc(&rq->rd->dlo_count);
}

static void dl_clear_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	atomic_dec(&rq->rd->dlo_count);
	cpumask_clear_cpu(rq->cpu, rq->rd->dlo_mask);
}

static inline struct task_struct *pushable_task_of(const struct rb_node *node)
{
	return rb_entry(node, struct task_struct, pushable_dl_tasks);
}

/* The governor's worker goes first; equal deadlines queue behind. */
static bool __pushable_less(struct rb_node *a, const struct rb_node *b)
{
	const struct sched_dl_entity *dl_a = &pushable_task_of(a)->dl;

	return dl_entity_is_special(dl_a) || dl_time_before(dl_a->deadline, pushable_task_of(b)->dl.deadline);
}

static void enqueue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
	WARN_ON_ONCE(!RB_EMPTY_NODE(&p->pushable_dl_tasks));
	if (rb_add_cached(&p->pushable_dl_tasks, &rq->dl.pushable_dl_tasks_root, __pushable_less))
		rq->dl.earliest_dl.next = p->dl.deadline;
	if (!rq->dl.overloaded) {
		dl_set_overload(rq);
		rq->dl.overloaded = true;
	}
}

static void dequeue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
	struct dl_rq *dl_rq = &rq->dl;
	struct rb_node *leftmost;

	if (RB_EMPTY_NODE(&p->pushable_dl_tasks))
		return;
	leftmost = rb_erase_cached(&p->pushable_dl_tasks, &dl_rq->pushable_dl_tasks_root);
	if (leftmost)
		dl_rq->earliest_dl.next = pushable_task_of(leftmost)->dl.deadline;
	RB_CLEAR_NODE(&p->pushable_dl_tasks);
	if (!has_pushable_dl_tasks(rq) && rq->dl.overloaded) {
		dl_clear_overload(rq);
		rq->dl.overloaded = false;
	}
}

static struct task_struct *pick_next_pushable_dl_task(struct rq *rq)
{
	struct rb_node *node = rb_first_cached(&rq->dl.pushable_dl_tasks_root);
	struct task_struct *p;

	if (!node)
		return nullptr;
	p = pushable_task_of(node);
	WARN_ON_ONCE(rq->cpu != (int)task_cpu(p));
	WARN_ON_ONCE(task_current(rq, p));
	WARN_ON_ONCE(p->nr_cpus_allowed <= 1);
	WARN_ON_ONCE(!task_on_rq_queued(p));
	WARN_ON_ONCE(!dl_task(p));
	return p;
}

/* --- The deadline tree --- */

static void inc_dl_deadline(struct dl_rq *dl_rq, u64 deadline)
{
	struct rq *rq = rq_of_dl_rq(dl_rq);

	if (dl_rq->earliest_dl.curr == 0 || dl_time_before(deadline, dl_rq->earliest_dl.curr)) {
		/* Deadline work ranks above every real-time level. */
		if (dl_rq->earliest_dl.curr == 0)
			cpupri_set(&rq->rd->cpupri, rq->cpu, MAX_RT_PRIO);
		dl_rq->earliest_dl.curr = deadline;
		cpudl_set(&rq->rd->cpudl, rq->cpu, deadline);
	}
}

static void dec_dl_deadline(struct dl_rq *dl_rq)
{
	struct rq *rq = rq_of_dl_rq(dl_rq);

	if (dl_rq->dl_nr_running) {
		struct sched_dl_entity *entry = rb_entry(rb_first_cached(&dl_rq->root), struct sched_dl_entity, rb_node);

		dl_rq->earliest_dl.curr = entry->deadline;
		cpudl_set(&rq->rd->cpudl, rq->cpu, entry->deadline);
	} else {
		dl_rq->earliest_dl.curr = 0;
		dl_rq->earliest_dl.next = 0;
		cpudl_clear(&rq->rd->cpudl, rq->cpu, rq->online);
		cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio.curr);
	}
}

static bool __dl_less(struct rb_node *a, const struct rb_node *b)
{
	return dl_time_before(rb_entry(a, struct sched_dl_entity, rb_node)->deadline,
			      rb_entry(b, struct sched_dl_entity, rb_node)->deadline);
}

static void __enqueue_dl_entity(struct sched_dl_entity *dl_se)
{
	struct dl_rq *dl_rq = dl_rq_of_se(dl_se);
	struct rq *rq = rq_of_dl_rq(dl_rq);
	unsigned int before = rq->nr_running;

	WARN_ON_ONCE(!RB_EMPTY_NODE(&dl_se->rb_node));
	rb_add_cached(&dl_se->rb_node, &dl_rq->root, __dl_less);
	dl_rq->dl_nr_running++;
	add_nr_running(rq, 1);
	/* More than one runnable task: the fair balancer looks here. */
	if (before < 2 && rq->nr_running >= 2 && rq->rd)
		WRITE_ONCE(rq->rd->overloaded, true);
	inc_dl_deadline(dl_rq, dl_se->deadline);
}

/* --- Instances, replenishment and the wake-up rule --- */

/* A new instance from now with the parameters in force; a deferred
 * server waits for its zero-laxity point. */
static void replenish_dl_new_period(struct sched_dl_entity *dl_se, struct rq *rq)
{
	dl_se->deadline = rq_clock(rq) + dl_se->pi_se->dl_deadline;
	dl_se->runtime = (s64)dl_se->pi_se->dl_runtime;
	if (dl_se->dl_defer && !dl_se->dl_defer_running) {
		dl_se->dl_throttled = 1;
		dl_se->dl_defer_armed = 1;
	}
}

void setup_new_dl_entity(struct sched_dl_entity *dl_se)
{
	struct rq *rq = rq_of_dl_se(dl_se);

	WARN_ON(is_dl_boosted(dl_se));
	WARN_ON(dl_time_before(rq_clock(rq), dl_se->deadline));
	/* The timer will start the instance. */
	if (dl_se->dl_throttled)
		return;
	replenish_dl_new_period(dl_se, rq);
}

/* Whether the remaining runtime no longer fits before the deadline at the
 * reserved rate: runtime / (deadline - t) > dl_runtime / dl_deadline,
 * without dividing, with DL_SCALE low bits dropped so that the products
 * fit. */
static bool dl_entity_overflow(struct sched_dl_entity *dl_se, u64 t)
{
	struct sched_dl_entity *pi_se = dl_se->pi_se;
	u64 left = (pi_se->dl_deadline >> DL_SCALE) * (u64)(dl_se->runtime >> DL_SCALE);
	u64 right = ((dl_se->deadline - t) >> DL_SCALE) * (pi_se->dl_runtime >> DL_SCALE);

	return dl_time_before(right, left);
}

/* A constrained entity waking with its deadline ahead but too little time
 * keeps the deadline and gets the runtime its density allows until then. */
static void update_dl_revised_wakeup(struct sched_dl_entity *dl_se, struct rq *rq)
{
	u64 laxity = dl_se->deadline - rq_clock(rq);

	WARN_ON(dl_time_before(dl_se->deadline, rq_clock(rq)));
	dl_se->runtime = (s64)((dl_se->dl_density * laxity) >> BW_SHIFT);
}

static void update_dl_entity(struct sched_dl_entity *dl_se)
{
	struct rq *rq = rq_of_dl_se(dl_se);
	u64 now = rq_clock(rq);

	if (dl_time_before(dl_se->deadline, now) || dl_entity_overflow(dl_se, now)) {
		if (unlikely((!dl_is_implicit(dl_se) || (dl_se->dl_defer && dl_se->dl_defer_running)) &&
			     !dl_time_before(dl_se->deadline, now) && !is_dl_boosted(dl_se))) {
			update_dl_revised_wakeup(dl_se, rq);
			return;
		}
		dl_se->dl_defer_running = 0;
		replenish_dl_new_period(dl_se, rq);
	} else if (dl_server(dl_se) && dl_se->dl_defer && !dl_se->dl_defer_running) {
		dl_se->dl_defer_armed = 1;
		dl_se->dl_throttled = 1;
	}
}

/* A constrained entity waking after its deadline but before its next
 * period would run beyond its bandwidth: it waits for the period. */
static void dl_check_constrained_dl(struct sched_dl_entity *dl_se)
{
	struct rq *rq = rq_of_dl_se(dl_se);

	if (dl_time_before(dl_se->deadline, rq_clock(rq)) && dl_time_before(rq_clock(rq), dl_next_period(dl_se))) {
		if (unlikely(is_dl_boosted(dl_se) || !start_dl_timer(dl_se)))
			return;
		dl_se->dl_throttled = 1;
		if (dl_se->runtime > 0)
			dl_se->runtime = 0;
	}
}

extern "C" {

void replenish_dl_entity(struct sched_dl_entity *dl_se)
{
	struct sched_dl_entity *pi_se = dl_se->pi_se;
	struct rq *rq = rq_of_dl_se(dl_se);

	WARN_ON(pi_se->dl_runtime == 0);

	/* A boosted task without parameters of its own, or a deferred
	 * server that would no longer fit: start afresh. */
	if (dl_se->dl_deadline == 0 || (dl_se->dl_defer_armed && dl_entity_overflow(dl_se, rq_clock(rq)))) {
		dl_se->deadline = rq_clock(rq) + pi_se->dl_deadline;
		dl_se->runtime = (s64)pi_se->dl_runtime;
	}
	if (dl_se->dl_yielded && dl_se->runtime > 0)
		dl_se->runtime = 0;

	/* An overrun is paid from the following instances. */
	while (dl_se->runtime <= 0) {
		dl_se->deadline += pi_se->dl_period;
		dl_se->runtime += (s64)pi_se->dl_runtime;
	}

	if (dl_time_before(dl_se->deadline, rq_clock(rq))) {
		dl_printk_deferred_once("sched: DL replenish lagged too much\n");
		replenish_dl_new_period(dl_se, rq);
	}

	dl_se->dl_yielded = 0;
	dl_se->dl_throttled = 0;
	if (dl_se->dl_defer_armed) {
		dl_se->dl_defer_armed = 0;
		return;
	}
	/* A deferred server waits again for its zero-laxity point. */
	if (dl_se->dl_defer && !dl_se->dl_defer_running &&
	    dl_time_before(rq_clock(rq), dl_se->deadline - (u64)dl_se->runtime) && !is_dl_boosted(dl_se)) {
		dl_se->dl_defer_armed = 1;
		dl_se->dl_throttled = 1;
		if (!start_dl_timer(dl_se)) {
			hrtimer_try_to_cancel(&dl_se->dl_timer);
			dl_se->dl_defer_armed = 0;
			dl_se->dl_throttled = 0;
		}
	}
}

int start_dl_timer(struct sched_dl_entity *dl_se)
{
	struct hrtimer *timer = &dl_se->dl_timer;
	struct rq *rq = rq_of_dl_se(dl_se);
	ktime_t now, act;
	s64 delta;

	lockdep_assert_rq_held(rq);
	if (dl_se->dl_defer_armed) {
		WARN_ON_ONCE(!dl_se->dl_throttled);
		act = ns_to_ktime(dl_se->deadline - (u64)dl_se->runtime);
	} else {
		act = ns_to_ktime(dl_next_period(dl_se));
	}

	/* From the run-queue clock to the timer's. */
	now = timer->base->get_time();
	delta = ktime_to_ns(now) - (s64)rq_clock(rq);
	act = ktime_add_ns(act, (u64)delta);

	/* A microsecond or more in the past: the caller replenishes now. */
	if (ktime_to_ns(act) - ktime_to_ns(now) < -999)
		return 0;

	if (!hrtimer_is_queued(timer)) {
		if (!dl_server(dl_se))
			get_task_struct(dl_task_of(dl_se));
		hrtimer_start(timer, act, HRTIMER_MODE_ABS_HARD);
	}
	return 1;
}

void __dequeue_dl_entity(struct sched_dl_entity *dl_se)
{
	struct dl_rq *dl_rq = dl_rq_of_se(dl_se);
	struct rq *rq = rq_of_dl_rq(dl_rq);

	if (RB_EMPTY_NODE(&dl_se->rb_node))
		return;
	rb_erase_cached(&dl_se->rb_node, &dl_rq->root);
	RB_CLEAR_NODE(&dl_se->rb_node);
	WARN_ON(!dl_rq->dl_nr_running);
	dl_rq->dl_nr_running--;
	sub_nr_running(rq, 1);
	dec_dl_deadline(dl_rq);
}

void enqueue_dl_entity(struct sched_dl_entity *dl_se, int flags)
{
	WARN_ON_ONCE(on_dl_rq(dl_se));

	if (!dl_se->dl_throttled && !dl_is_implicit(dl_se))
		dl_check_constrained_dl(dl_se);

	if (flags & (ENQUEUE_RESTORE | ENQUEUE_MIGRATING)) {
		struct dl_rq *dl_rq = dl_rq_of_se(dl_se);

		add_rq_bw(dl_se, dl_rq);
		add_running_bw(dl_se, dl_rq);
	}

	/* Throttled: the timer queues it again. */
	if (dl_se->dl_throttled && !dl_se->dl_defer && !(flags & ENQUEUE_REPLENISH)) {
		if (flags & ENQUEUE_WAKEUP)
			task_contending(dl_se, flags);
		return;
	}

	if (flags & ENQUEUE_WAKEUP) {
		task_contending(dl_se, flags);
		update_dl_entity(dl_se);
	} else if (flags & ENQUEUE_REPLENISH) {
		replenish_dl_entity(dl_se);
	} else if ((flags & ENQUEUE_RESTORE) && !is_dl_boosted(dl_se) &&
		   dl_time_before(dl_se->deadline, rq_clock(rq_of_dl_se(dl_se)))) {
		setup_new_dl_entity(dl_se);
	}

	if (dl_se->dl_throttled) {
		if (start_dl_timer(dl_se))
			return;
		/* Its activation has passed already: run it now. */
		hrtimer_try_to_cancel(&dl_se->dl_timer);
		dl_se->dl_throttled = 0;
		dl_se->dl_defer_armed = 0;
	}
	__enqueue_dl_entity(dl_se);
}

void update_curr_dl_se(struct rq *rq, struct sched_dl_entity *dl_se, s64 delta_exec)
{
	if (unlikely(delta_exec <= 0)) {
		if (unlikely(dl_se->dl_yielded))
			goto throttle;
		return;
	}
	if (dl_server(dl_se) && dl_se->dl_throttled && !dl_se->dl_defer)
		return;
	if (dl_entity_is_special(dl_se))
		return;

	dl_se->runtime -= dl_server(dl_se) ? delta_exec : dl_scaled_delta_exec(rq, dl_se, delta_exec);

	/* A deferred server waiting for its activation consumes its budget
	 * while fair tasks run on their own; once it is gone, a new period
	 * starts with a new deferred activation. */
	if (dl_se->dl_defer && dl_se->dl_throttled && dl_runtime_exceeded(dl_se)) {
		dl_se->dl_defer_running = 0;
		hrtimer_try_to_cancel(&dl_se->dl_timer);
		replenish_dl_new_period(dl_se, dl_se->rq);
		WARN_ON_ONCE(!start_dl_timer(dl_se));
		return;
	}
	if (!dl_runtime_exceeded(dl_se) && !dl_se->dl_yielded)
		return;

throttle:
	dl_se->dl_throttled = 1;
	if (dl_runtime_exceeded(dl_se) && (dl_se->flags & SCHED_FLAG_DL_OVERRUN))
		dl_se->dl_overrun = 1;
	__dequeue_dl_entity(dl_se);
	if (!dl_server(dl_se))
		dequeue_pushable_dl_task(rq, dl_task_of(dl_se));
	if (unlikely(is_dl_boosted(dl_se) || !start_dl_timer(dl_se))) {
		if (dl_server(dl_se))
			enqueue_dl_entity(dl_se, ENQUEUE_REPLENISH);
		else
			enqueue_task_dl(rq, dl_task_of(dl_se), ENQUEUE_REPLENISH);
	}
	if (!is_leftmost(dl_se, &rq->dl))
		resched_curr(rq);
}

} // extern "C"

/* A throttled task whose CPU went down moves, with its bandwidth, to an
 * active CPU. Both run queues are locked on return; the new one is
 * returned. */
static struct rq *dl_task_offline_migration(struct rq *rq, struct task_struct *p)
{
	struct rq *later_rq;
	struct dl_bw *dl_b;

	later_rq = find_lock_later_rq(p, rq);
	if (!later_rq) {
		unsigned int cpu = cpumask_any_and(cpu_active_mask, &p->cpus_mask);

		if (cpu >= nr_cpu_ids) {
			/* Nowhere it may run: its bandwidth goes where it can. */
			WARN_ON(dl_bandwidth_enabled());
			cpu = cpumask_any(cpu_active_mask);
		}
		later_rq = cpu_rq(cpu);
		double_lock_balance(rq, later_rq);
	}

	if (p->dl.dl_non_contending || p->dl.dl_throttled) {
		sub_running_bw(&p->dl, &rq->dl);
		sub_rq_bw(&p->dl, &rq->dl);
		add_rq_bw(&p->dl, &later_rq->dl);
		add_running_bw(&p->dl, &later_rq->dl);
	} else {
		sub_rq_bw(&p->dl, &rq->dl);
		add_rq_bw(&p->dl, &later_rq->dl);
	}

	dl_b = &rq->rd->dl_bw;
	raw_spin_lock(&dl_b->lock);
	__dl_sub(dl_b, p->dl.dl_bw, (int)cpumask_weight(rq->rd->span));
	raw_spin_unlock(&dl_b->lock);
	dl_b = &later_rq->rd->dl_bw;
	raw_spin_lock(&dl_b->lock);
	__dl_add(dl_b, p->dl.dl_bw, (int)cpumask_weight(later_rq->rd->span));
	raw_spin_unlock(&dl_b->lock);

	set_task_cpu(p, (unsigned int)later_rq->cpu);
	double_unlock_balance(later_rq, rq);
	return later_rq;
}

extern "C" enum hrtimer_restart dl_task_timer(struct hrtimer *timer)
{
	struct sched_dl_entity *dl_se = container_of(timer, struct sched_dl_entity, dl_timer);
	struct task_struct *p;
	struct rq_flags rf;
	struct rq *rq;

	if (dl_server(dl_se))
		return dl_server_timer(timer, dl_se);

	p = dl_task_of(dl_se);
	rq = task_rq_lock(p, &rf);

	/* It left the class, is boosted (replenished as the donor's), or was
	 * replenished already. */
	if (!dl_task(p) || is_dl_boosted(dl_se) || !dl_se->dl_throttled)
		goto unlock;

	sched_clock_tick();
	update_rq_clock(rq);

	/* Throttled as it went to sleep: the wake-up queues it. */
	if (!task_on_rq_queued(p)) {
		replenish_dl_entity(dl_se);
		goto unlock;
	}

	if (unlikely(!rq->online)) {
		rq_unpin_lock(rq, &rf);
		rq = dl_task_offline_migration(rq, p);
		rq_repin_lock(rq, &rf);
		update_rq_clock(rq);
	}

	enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
	if (dl_task(rq->curr))
		wakeup_preempt_dl(rq, p, 0);
	else
		resched_curr(rq);

	dl_push_once(rq, &rf);
unlock:
	task_rq_unlock(rq, p, &rf);
	put_task_struct(p);
	return HRTIMER_NORESTART;
}

/* --- Class operations --- */

static void update_curr_dl(struct rq *rq)
{
	struct task_struct *donor = rq->curr;
	struct sched_dl_entity *dl_se = &donor->dl;

	if (!dl_task(donor) || !on_dl_rq(dl_se))
		return;
	update_curr_dl_se(rq, dl_se, update_curr_common(rq));
}

static inline bool hrtick_enabled_dl(struct rq *rq)
{
	return sched_feat(HRTICK_DL) && cpu_active((unsigned int)rq->cpu);
}

static void start_hrtick_dl(struct rq *rq, struct sched_dl_entity *dl_se) { hrtick_start(rq, (u64)dl_se->runtime); }

static void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
	if (is_dl_boosted(&p->dl)) {
		/* A boosted task runs on its donor's parameters: its own
		 * throttling does not hold it back. */
		if (p->dl.dl_throttled) {
			dl_cancel_timer_put(&p->dl, &p->dl.dl_timer);
			p->dl.dl_throttled = 0;
		}
	} else if (!dl_prio(p->normal_prio)) {
		/* De-boosted while throttled: its own class takes it. */
		p->dl.dl_throttled = 0;
		if (!(flags & ENQUEUE_REPLENISH))
			dl_printk_deferred_once("sched: DL de-boosted task PID %d: REPLENISH flag missing\n", task_pid_nr(p));
		return;
	}

	if (task_on_rq_migrating(p))
		flags |= ENQUEUE_MIGRATING;
	enqueue_dl_entity(&p->dl, flags);
	if (!task_current(rq, p) && !p->dl.dl_throttled && p->nr_cpus_allowed > 1)
		enqueue_pushable_dl_task(rq, p);
}

static bool dequeue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_dl_entity *dl_se = &p->dl;

	update_curr_dl(rq);
	if (task_on_rq_migrating(p))
		flags |= DEQUEUE_MIGRATING;
	__dequeue_dl_entity(dl_se);
	if (flags & (DEQUEUE_SAVE | DEQUEUE_MIGRATING)) {
		sub_running_bw(dl_se, &rq->dl);
		sub_rq_bw(dl_se, &rq->dl);
	}
	if (flags & DEQUEUE_SLEEP)
		task_non_contending(dl_se);
	if (!dl_se->dl_throttled)
		dequeue_pushable_dl_task(rq, p);
	return true;
}

/* The task gives up the rest of its instance. */
static void yield_task_dl(struct rq *rq)
{
	rq->curr->dl.dl_yielded = 1;
	update_rq_clock(rq);
	update_curr_dl(rq);
	/* The clock was just updated; the schedule that follows need not. */
	rq_clock_skip_update(rq);
}

/* Equal deadlines: if only the current task can go elsewhere, the woken
 * one goes first so that the current one is pushed away. */
static void check_preempt_equal_dl(struct rq *rq, struct task_struct *p)
{
	if (rq->curr->nr_cpus_allowed == 1 || !cpudl_find(&rq->rd->cpudl, rq->curr, nullptr))
		return;
	if (p->nr_cpus_allowed != 1 && cpudl_find(&rq->rd->cpudl, p, nullptr))
		return;
	resched_curr(rq);
}

static void wakeup_preempt_dl(struct rq *rq, struct task_struct *p, int flags)
{
	if (dl_entity_preempt(&p->dl, &rq->curr->dl)) {
		resched_curr(rq);
		return;
	}
	if (p->dl.deadline == rq->curr->dl.deadline && !test_tsk_need_resched(rq->curr))
		check_preempt_equal_dl(rq, p);
}

static inline bool sched_stop_runnable(struct rq *rq) { return rq->stop && task_on_rq_queued(rq->stop); }

static int balance_dl(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
	/* The CPU's earliest deadline is about to move: look for waiting
	 * work first. */
	if (!on_dl_rq(&p->dl) && rq->online && dl_task(p)) {
		rq_unpin_lock(rq, rf);
		pull_dl_task(rq);
		rq_repin_lock(rq, rf);
	}
	return sched_stop_runnable(rq) || rq->dl.dl_nr_running;
}

static struct task_struct *pick_task_dl(struct rq *rq)
{
	struct dl_rq *dl_rq = &rq->dl;

	while (dl_rq->dl_nr_running) {
		struct rb_node *left = rb_first_cached(&dl_rq->root);
		struct sched_dl_entity *dl_se;
		struct task_struct *p;

		if (WARN_ON_ONCE(!left))
			return nullptr;
		dl_se = rb_entry(left, struct sched_dl_entity, rb_node);
		if (!dl_server(dl_se))
			return dl_task_of(dl_se);
		p = dl_se->server_pick_task(dl_se);
		if (p) {
			rq->dl_server = dl_se;
			return p;
		}
		/* Nothing left for the server: it stops until work comes. */
		dl_server_stop(dl_se);
	}
	return nullptr;
}

static void put_prev_task_dl(struct rq *rq, struct task_struct *p, struct task_struct *next)
{
	update_curr_dl(rq);
	update_dl_rq_load_avg(rq_clock_pelt(rq), rq, 1);
	/* A task that still wants to run, but not here now, may go elsewhere. */
	if (on_dl_rq(&p->dl) && p->nr_cpus_allowed > 1)
		enqueue_pushable_dl_task(rq, p);
}

static void set_next_task_dl(struct rq *rq, struct task_struct *p, bool first)
{
	p->se.exec_start = rq_clock_task(rq);
	/* The running task is not pushed. */
	dequeue_pushable_dl_task(rq, p);
	if (!first)
		return;
	if (rq->curr->sched_class != &dl_sched_class)
		update_dl_rq_load_avg(rq_clock_pelt(rq), rq, 0);
	deadline_queue_push_tasks(rq);
	if (hrtick_enabled_dl(rq))
		start_hrtick_dl(rq, &p->dl);
}

static void task_tick_dl(struct rq *rq, struct task_struct *p, int queued)
{
	update_curr_dl(rq);
	update_dl_rq_load_avg(rq_clock_pelt(rq), rq, 1);
	if (hrtick_enabled_dl(rq) && queued && p->dl.runtime > 0 && is_leftmost(&p->dl, &rq->dl))
		start_hrtick_dl(rq, &p->dl);
}

/* Deadline tasks cannot fork: nothing to set up. */
static void task_fork_dl(struct task_struct *p) {}

/* --- Choosing CPUs --- */

static inline bool dl_task_fits_capacity(struct task_struct *p, int cpu)
{
	return arch_scale_cpu_capacity(cpu) >= (p->dl.dl_density >> (BW_SHIFT - SCHED_CAPACITY_SHIFT));
}

static int find_later_rq(struct task_struct *task)
{
	struct cpumask *later_mask = this_cpu_read(local_cpu_mask_dl);

	if (unlikely(!later_mask))
		return -1;
	if (task->nr_cpus_allowed == 1)
		return -1;
	if (!cpudl_find(&task_rq(task)->rd->cpudl, task, later_mask))
		return -1;
	return pick_cpu_near((int)task_cpu(task), later_mask);
}

/* p would run first on rq. */
static inline bool dl_task_is_earliest_deadline(struct task_struct *p, struct rq *rq)
{
	return !rq->dl.dl_nr_running || dl_time_before(p->dl.deadline, rq->dl.earliest_dl.curr);
}

static int select_task_rq_dl(struct task_struct *p, int cpu, int flags)
{
	struct task_struct *curr;
	bool select_rq;

	if (!(flags & WF_TTWU))
		return cpu;
	rcu_read_lock();
	curr = READ_ONCE(cpu_rq(cpu)->curr);
	/* Go elsewhere when the task would wait behind a deadline task that
	 * cannot move or that runs first. */
	select_rq = unlikely(dl_task(curr)) &&
		    (curr->nr_cpus_allowed < 2 || !dl_entity_preempt(&p->dl, &curr->dl)) && p->nr_cpus_allowed > 1;
	if (static_branch_unlikely(&sched_asym_cpucapacity))
		select_rq |= !dl_task_fits_capacity(p, cpu);
	if (select_rq) {
		int target = find_later_rq(p);

		if (target != -1 && dl_task_is_earliest_deadline(p, cpu_rq(target)))
			cpu = target;
	}
	rcu_read_unlock();
	return cpu;
}

/* A waking task leaves its CPU: its bandwidth leaves with it. */
static void migrate_task_rq_dl(struct task_struct *p, int new_cpu)
{
	struct rq_flags rf;
	struct rq *rq;

	if (READ_ONCE(p->__state) != TASK_WAKING)
		return;
	rq = task_rq(p);
	rq_lock(rq, &rf);
	if (p->dl.dl_non_contending) {
		update_rq_clock(rq);
		sub_running_bw(&p->dl, &rq->dl);
		p->dl.dl_non_contending = 0;
		dl_cancel_timer_put(&p->dl, &p->dl.inactive_timer);
	}
	sub_rq_bw(&p->dl, &rq->dl);
	rq_unlock(rq, &rf);
}

static void set_cpus_allowed_dl(struct task_struct *p, struct affinity_context *ctx)
{
	struct root_domain *src_rd = task_rq(p)->rd;

	WARN_ON_ONCE(!dl_task(p));
	/* Leaving the root domain: the destination was charged by cpusets
	 * beforehand. */
	if (!cpumask_intersects(src_rd->span, ctx->new_mask)) {
		int cpu = (int)task_cpu(p);
		struct dl_bw *src_dl_b = dl_bw_of(cpu);

		raw_spin_lock(&src_dl_b->lock);
		__dl_sub(src_dl_b, p->dl.dl_bw, dl_bw_cpus(cpu));
		raw_spin_unlock(&src_dl_b->lock);
	}
	set_cpus_allowed_common(p, ctx);
}

static void rq_online_dl(struct rq *rq)
{
	if (rq->dl.overloaded)
		dl_set_overload(rq);
	if (rq->dl.dl_nr_running > 0)
		cpudl_set(&rq->rd->cpudl, rq->cpu, rq->dl.earliest_dl.curr);
	else
		cpudl_clear(&rq->rd->cpudl, rq->cpu, true);
}

static void rq_offline_dl(struct rq *rq)
{
	if (rq->dl.overloaded)
		dl_clear_overload(rq);
	cpudl_clear(&rq->rd->cpudl, rq->cpu, false);
}

/* --- Push and pull --- */

static struct rq *find_lock_later_rq(struct task_struct *task, struct rq *rq)
{
	struct rq *later_rq = nullptr;

	for (int tries = 0; tries < DL_MAX_TRIES; tries++) {
		int cpu = find_later_rq(task);

		if (cpu == -1 || cpu == rq->cpu)
			break;
		later_rq = cpu_rq(cpu);
		if (!dl_task_is_earliest_deadline(task, later_rq)) {
			/* Its earliest deadline is the task's at best: no try helps. */
			later_rq = nullptr;
			break;
		}
		double_lock_balance(rq, later_rq);
		/* The own lock was dropped: check that the task may still be
		 * moved from here. */
		if (unlikely(task->migration_disabled || !cpumask_test_cpu(later_rq->cpu, &task->cpus_mask) ||
			     (task->dl.dl_throttled && (task_rq(task) != rq || task_on_cpu(rq, task) || !dl_task(task) ||
							!task_on_rq_queued(task))) ||
			     (!task->dl.dl_throttled && task != pick_next_pushable_dl_task(rq)))) {
			double_unlock_balance(rq, later_rq);
			later_rq = nullptr;
			break;
		}
		if (dl_task_is_earliest_deadline(task, later_rq))
			break;
		double_unlock_balance(rq, later_rq);
		later_rq = nullptr;
	}
	return later_rq;
}

extern "C" {

int push_dl_task(struct rq *rq)
{
	struct task_struct *next_task;
	struct rq *later_rq;
	int ret = 0;

	next_task = pick_next_pushable_dl_task(rq);
	if (!next_task)
		return 0;
retry:
	/* It runs before the current task, which may go elsewhere itself. */
	if (dl_task(rq->curr) && dl_time_before(next_task->dl.deadline, rq->curr->dl.deadline) &&
	    rq->curr->nr_cpus_allowed > 1) {
		resched_curr(rq);
		return 0;
	}
	if (next_task->migration_disabled)
		return 0;
	if (WARN_ON(next_task == rq->curr))
		return 0;

	get_task_struct(next_task);
	later_rq = find_lock_later_rq(next_task, rq);
	if (!later_rq) {
		struct task_struct *task;

		/* The lock was dropped: the first pushable task may have
		 * changed, and then deserves a try of its own. */
		task = pick_next_pushable_dl_task(rq);
		if (task == next_task || !task)
			goto out;
		put_task_struct(next_task);
		next_task = task;
		goto retry;
	}
	move_queued_task_locked(rq, later_rq, next_task);
	resched_curr(later_rq);
	ret = 1;
	double_unlock_balance(rq, later_rq);
out:
	put_task_struct(next_task);
	return ret;
}

void push_dl_tasks(struct rq *rq)
{
	while (push_dl_task(rq))
		;
}

} // extern "C"

/* src_rq's earliest pushable task that could run on cpu now. */
static struct task_struct *pick_earliest_pushable_dl_task(struct rq *rq, int cpu)
{
	for (struct rb_node *node = rb_first_cached(&rq->dl.pushable_dl_tasks_root); node; node = rb_next(node)) {
		struct task_struct *p = pushable_task_of(node);

		if (!task_on_cpu(rq, p) && cpumask_test_cpu(cpu, &p->cpus_mask))
			return p;
	}
	return nullptr;
}

extern "C" void pull_dl_task(struct rq *this_rq)
{
	int this_cpu = this_rq->cpu;
	u64 dmin = (u64)LLONG_MAX;
	bool resched = false;
	unsigned int cpu;

	if (likely(!dl_overloaded(this_rq)))
		return;
	/* The count before the mask, as overload registration writes them the
	 * other way round. */
	smp_rmb();

	for_each_cpu(cpu, this_rq->rd->dlo_mask) {
		struct task_struct *p, *push_task = nullptr;
		struct rq *src_rq;

		if ((int)cpu == this_cpu)
			continue;
		src_rq = cpu_rq(cpu);
		/* A lockless hint: only CPUs that hold something earlier than
		 * what runs here are worth their lock. */
		if (this_rq->dl.dl_nr_running && dl_time_before(this_rq->dl.earliest_dl.curr, src_rq->dl.earliest_dl.next))
			continue;
		double_lock_balance(this_rq, src_rq);
		if (src_rq->dl.dl_nr_running <= 1)
			goto skip;
		p = pick_earliest_pushable_dl_task(src_rq, this_cpu);
		if (p && dl_time_before(p->dl.deadline, dmin) && dl_task_is_earliest_deadline(p, this_rq)) {
			WARN_ON(p == src_rq->curr);
			WARN_ON(!task_on_rq_queued(p));
			/* Never take a task that would run at once where it is. */
			if (dl_time_before(p->dl.deadline, src_rq->curr->dl.deadline))
				goto skip;
			if (p->migration_disabled) {
				push_task = get_push_task(src_rq);
			} else {
				move_queued_task_locked(src_rq, this_rq, p);
				dmin = p->dl.deadline;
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

static void task_woken_dl(struct rq *rq, struct task_struct *p)
{
	struct task_struct *curr = rq->curr;

	if (!task_on_cpu(rq, p) && !test_tsk_need_resched(curr) && p->nr_cpus_allowed > 1 && dl_task(curr) &&
	    (curr->nr_cpus_allowed < 2 || !dl_entity_preempt(&p->dl, &curr->dl)))
		push_dl_tasks(rq);
}

/* --- Class changes --- */

static void switched_from_dl(struct rq *rq, struct task_struct *p)
{
	/* Its bandwidth stays counted until the zero-lag time, when the
	 * inactive timer releases it from the root domain. */
	if (task_on_rq_queued(p) && p->dl.dl_runtime)
		task_non_contending(&p->dl);
	if (!task_on_rq_queued(p)) {
		/* It may run elsewhere in its new class: nothing of it stays
		 * on this CPU's sums. */
		if (p->dl.dl_non_contending)
			sub_running_bw(&p->dl, &rq->dl);
		sub_rq_bw(&p->dl, &rq->dl);
		/* Asleep past its zero-lag time, or never run: no timer will
		 * release its admitted bandwidth, so it goes now. */
		if (!hrtimer_active(&p->dl.inactive_timer))
			dl_release_task_bw(p);
	}
	p->dl.dl_non_contending = 0;
	/* The last deadline task left: others may have waiting work. */
	if (task_on_rq_queued(p) && !rq->dl.dl_nr_running)
		deadline_queue_pull_task(rq);
}

static void switched_to_dl(struct rq *rq, struct task_struct *p)
{
	dl_cancel_timer_put(&p->dl, &p->dl.inactive_timer);
	if (!task_on_rq_queued(p)) {
		add_rq_bw(&p->dl, &rq->dl);
		return;
	}
	if (task_current(rq, p)) {
		update_dl_rq_load_avg(rq_clock_pelt(rq), rq, 0);
		return;
	}
	if (p->nr_cpus_allowed > 1 && rq->dl.overloaded)
		deadline_queue_push_tasks(rq);
	if (dl_task(rq->curr))
		wakeup_preempt_dl(rq, p, 0);
	else
		resched_curr(rq);
}

static void prio_changed_dl(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (!rq->dl.overloaded)
		deadline_queue_pull_task(rq);
	if (task_current(rq, p)) {
		/* Its deadline may have moved behind a queued one. */
		if (dl_time_before(rq->dl.earliest_dl.curr, p->dl.deadline))
			resched_curr(rq);
	} else if (!dl_task(rq->curr) || dl_time_before(p->dl.deadline, rq->curr->dl.deadline)) {
		resched_curr(rq);
	}
}

extern "C" {

DEFINE_SCHED_CLASS(dl) = {
	.enqueue_task = enqueue_task_dl,
	.dequeue_task = dequeue_task_dl,
	.yield_task = yield_task_dl,
	.yield_to_task = nullptr,
	.wakeup_preempt = wakeup_preempt_dl,
	.balance = balance_dl,
	.pick_task = pick_task_dl,
	.pick_next_task = nullptr,
	.put_prev_task = put_prev_task_dl,
	.set_next_task = set_next_task_dl,
	.select_task_rq = select_task_rq_dl,
	.migrate_task_rq = migrate_task_rq_dl,
	.task_woken = task_woken_dl,
	.set_cpus_allowed = set_cpus_allowed_dl,
	.rq_online = rq_online_dl,
	.rq_offline = rq_offline_dl,
	.find_lock_rq = find_lock_later_rq,
	.task_tick = task_tick_dl,
	.task_fork = task_fork_dl,
	.task_dead = nullptr,
	.switching_to = nullptr,
	.switched_from = switched_from_dl,
	.switched_to = switched_to_dl,
	.reweight_task = nullptr,
	.prio_changed = prio_changed_dl,
	.get_rr_interval = nullptr,
	.update_curr = update_curr_dl,
	.task_change_group = nullptr,
};

} // extern "C"
