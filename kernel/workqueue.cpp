// Work queues: worker pools and the threads that run queued work items.
//
// Data model. Each possible CPU has two per-CPU pools (nice 0 and -20)
// whose kworkers are bound to it while it is online, and two soft-interrupt
// pools run from its HI and TASKLET soft interrupts by a pseudo worker.
// Unbound pools are made on demand for a set of attributes and shared
// through a hash. A workqueue reaches a pool through a pool workqueue
// (pwq), which counts the workqueue's items there by flush colour and
// limits how many are active; items beyond the limit wait on the pwq's
// inactive list. For unbound queues the limit is kept per memory node.
//
// Ownership. An item's PENDING bit is claimed by atomic test-and-set; its
// owner may write the whole data word. While queued the word points to the
// pwq, and both the store that queues and the one that dequeues happen under
// the pool lock, so a word pointing to a pwq of a locked pool proves the
// item is there.
//
// Concurrency management. A per-CPU pool keeps one runnable worker: the
// scheduler reports when a worker blocks (wq_worker_sleeping) and the pool
// wakes another if work waits. Workers with a WORKER_NOT_RUNNING flag are
// outside this accounting.
//
// Locks: wq_pool_mutex (pools, attributes, the workqueue list), then a
// workqueue's mutex (its flush state, pwqs and limits), then
// wq_pool_attach_mutex (attaching workers, CPU binding), then a pool's lock
// (raw, interrupts off: worklist, idle list, busy hash, counters), then a
// node record's lock or wq_mayday_lock.
#include <korvu/async.h>
#include <korvu/cpu.h>
#include <korvu/cpuhotplug.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/err.h>
#include <korvu/hardirq.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/irq_work.h>
#include <trace/events/workqueue.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/kthread.h>
#include <korvu/nodemask.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/time64.h>
#include <korvu/topology.h>
#include <arch/uaccess.h>
#include <korvu/wait.h>

#include "workqueue_internal.h"

DEFINE_PER_CPU(struct std_pools, cpu_worker_pools);
DEFINE_PER_CPU(struct std_pools, bh_worker_pools);
/* Round-robin position of unbound queueing, per CPU. */
static DEFINE_PER_CPU(int, wq_rr_cpu_last);

extern "C" {

DECLARE_WAIT_QUEUE_HEAD(manager_wait);

LIST_HEAD(workqueues);
DEFINE_MUTEX(wq_pool_mutex);
DEFINE_MUTEX(wq_pool_attach_mutex);
DEFINE_RAW_SPINLOCK(wq_mayday_lock);
struct idr worker_pool_idr = IDR_INIT(worker_pool_idr);
bool wq_online;
bool wq_power_efficient;
bool wq_debug_force_rr_cpu;
unsigned long wq_cpu_intensive_thresh_us = ULONG_MAX;
cpumask_var_t wq_unbound_cpumask;
cpumask_var_t wq_requested_unbound_cpumask;
cpumask_var_t wq_isolated_cpumask;
cpumask_var_t wq_online_cpumask;
struct cpumask wq_cmdline_cpumask;
bool wq_test_fail_create_worker;

struct workqueue_struct *system_wq;
struct workqueue_struct *system_percpu_wq;
struct workqueue_struct *system_highpri_wq;
struct workqueue_struct *system_long_wq;
struct workqueue_struct *system_unbound_wq;
struct workqueue_struct *system_dfl_wq;
struct workqueue_struct *system_freezable_wq;
struct workqueue_struct *system_power_efficient_wq;
struct workqueue_struct *system_freezable_power_efficient_wq;
struct workqueue_struct *system_bh_wq;
struct workqueue_struct *system_bh_highpri_wq;

} // extern "C"

static const char *pool_nice_suffix(const struct worker_pool *pool) { return pool->attrs->nice < 0 ? "H" : ""; }

/* ---- the data word ---- */

unsigned long work_data(struct work_struct *work) { return (unsigned long)atomic_long_read(&work->data); }

static void set_work_data(struct work_struct *work, unsigned long data)
{
	atomic_long_set(&work->data, (long)data);
}

static void set_work_pwq(struct work_struct *work, struct pool_workqueue *pwq, unsigned long flags)
{
	set_work_data(work, (unsigned long)pwq | WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | flags);
}

static void set_work_pool_and_keep_pending(struct work_struct *work, int pool_id, unsigned long flags)
{
	WARN_ON_ONCE(!work_pending(work));
	set_work_data(work, ((unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT) | flags | WORK_STRUCT_PENDING);
}

/* The item may be queued again as soon as this store is seen, so every
 * earlier write to it must be visible first, and the full barrier after
 * orders the store against what the caller does next. */
static void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id, unsigned long flags)
{
	WARN_ON_ONCE(!work_pending(work));
	smp_wmb();
	set_work_data(work, ((unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT) | flags);
	smp_mb();
}

static struct pool_workqueue *work_struct_pwq(unsigned long data)
{
	return (struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK);
}

struct pool_workqueue *get_work_pwq(struct work_struct *work)
{
	unsigned long data = work_data(work);

	return (data & WORK_STRUCT_PWQ) ? work_struct_pwq(data) : nullptr;
}

/* Stable only under RCU or the pool lock. */
static struct worker_pool *get_work_pool(struct work_struct *work)
{
	unsigned long data = work_data(work);

	if (data & WORK_STRUCT_PWQ)
		return work_struct_pwq(data)->pool;
	unsigned long pool_id = data >> WORK_OFFQ_POOL_SHIFT;
	if (pool_id == WORK_OFFQ_POOL_NONE)
		return nullptr;
	return (struct worker_pool *)idr_find(&worker_pool_idr, pool_id);
}

static unsigned long shift_and_mask(unsigned long v, u32 shift, u32 bits)
{
	return (v >> shift) & ((1UL << bits) - 1);
}

struct work_offq_data {
	u32 pool_id;
	u32 disable;
	u32 flags;
};

static void work_offqd_unpack(struct work_offq_data *offqd, unsigned long data)
{
	WARN_ON_ONCE(data & WORK_STRUCT_PWQ);
	offqd->pool_id = (u32)shift_and_mask(data, WORK_OFFQ_POOL_SHIFT, WORK_OFFQ_POOL_BITS);
	offqd->disable = (u32)shift_and_mask(data, WORK_OFFQ_DISABLE_SHIFT, WORK_OFFQ_DISABLE_BITS);
	offqd->flags = (u32)(data & WORK_OFFQ_FLAG_MASK);
}

static unsigned long work_offqd_pack_flags(const struct work_offq_data *offqd)
{
	return ((unsigned long)offqd->disable << WORK_OFFQ_DISABLE_SHIFT) | offqd->flags;
}

static int get_work_color(unsigned long data)
{
	return (int)((data >> WORK_STRUCT_COLOR_SHIFT) & ((1 << WORK_STRUCT_COLOR_BITS) - 1));
}

static int work_color_to_flags(int color) { return color << WORK_STRUCT_COLOR_SHIFT; }

static int work_next_color(int color) { return (color + 1) % WORK_NR_COLORS; }

static unsigned long pool_offq_flags(struct worker_pool *pool)
{
	return (pool->flags & POOL_BH) ? WORK_OFFQ_BH : 0;
}

/* ---- worker and pool predicates (pool lock held) ---- */

static bool need_more_worker(struct worker_pool *pool)
{
	return !list_empty(&pool->worklist) && !pool->nr_running;
}

static bool may_start_working(struct worker_pool *pool) { return pool->nr_idle; }

static bool keep_working(struct worker_pool *pool)
{
	return !list_empty(&pool->worklist) && pool->nr_running <= 1;
}

static bool need_to_create_worker(struct worker_pool *pool)
{
	return need_more_worker(pool) && !may_start_working(pool);
}

static bool too_many_workers(struct worker_pool *pool)
{
	return wq_too_many_workers(pool->nr_idle, pool->nr_workers, pool->flags & POOL_MANAGER_ACTIVE);
}

static void worker_set_flags(struct worker *worker, unsigned int flags)
{
	struct worker_pool *pool = worker->pool;

	if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
		pool->nr_running--;
	worker->flags |= flags;
}

static void worker_clr_flags(struct worker *worker, unsigned int flags)
{
	struct worker_pool *pool = worker->pool;
	unsigned int oflags = worker->flags;

	worker->flags &= ~flags;
	if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
		pool->nr_running++;
}

/* The worker the current task is, in task context only. */
static struct worker *current_wq_worker(void)
{
	if (in_task() && (current->flags & PF_WQ_WORKER))
		return (struct worker *)kthread_data(current);
	return nullptr;
}

extern "C" bool current_is_async(void)
{
	struct worker *worker = current_wq_worker();

	return worker && worker->current_func == async_run_entry_fn;
}

/* ---- the busy hash: executing workers by item address ---- */

static unsigned int busy_hash_key(struct work_struct *work)
{
	return (unsigned int)(((u64)(unsigned long)work * 0x61C8864680B583EBULL) >> (64 - BUSY_WORKER_HASH_ORDER));
}

static struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_struct *work)
{
	struct worker *worker;

	hlist_for_each_entry(worker, &pool->busy_hash[busy_hash_key(work)], hentry)
		if (worker->current_work == work && worker->current_func == work->func)
			return worker;
	return nullptr;
}

static void hash_del_worker(struct worker *worker) { hlist_del_init(&worker->hentry); }

/* ---- active-item accounting ---- */

struct wq_node_nr_active *wq_node_nr_active(struct workqueue_struct *wq, int node)
{
	if (!(wq->flags & WQ_UNBOUND))
		return nullptr;
	if (node < 0)
		node = (int)nr_node_ids;
	return wq->node_nr_active[node];
}

static bool tryinc_node_nr_active(struct wq_node_nr_active *nna)
{
	int max = READ_ONCE(nna->max);
	int old = atomic_read(&nna->nr);

	while (old < max) {
		if (atomic_try_cmpxchg_relaxed(&nna->nr, &old, old + 1))
			return true;
	}
	return false;
}

/* Pool lock held. fill: a pass that fills free slots may take one while
 * already waiting on the node's list. */
static bool pwq_tryinc_nr_active(struct pool_workqueue *pwq, bool fill)
{
	struct workqueue_struct *wq = pwq->wq;
	struct worker_pool *pool = pwq->pool;
	struct wq_node_nr_active *nna = wq_node_nr_active(wq, pool->node);
	bool obtained = false;

	if (!nna) {
		obtained = pwq->nr_active < READ_ONCE(wq->max_active);
		goto out;
	}
	if (unlikely(pwq->plugged))
		return false;
	/* Waiting already: do not jump the line. */
	if (!list_empty(&pwq->pending_node) && likely(!fill))
		goto out;
	obtained = tryinc_node_nr_active(nna);
	if (obtained)
		goto out;

	raw_spin_lock(&nna->lock);
	if (list_empty(&pwq->pending_node))
		list_add_tail(&pwq->pending_node, &nna->pending_pwqs);
	else if (likely(!fill))
		goto out_unlock;
	/* Pairs with the barrier of the decrement: either this side sees its
	 * count or the decrement sees this pwq on the list. */
	smp_mb();
	obtained = tryinc_node_nr_active(nna);
	if (obtained && likely(!fill))
		list_del_init(&pwq->pending_node);
out_unlock:
	raw_spin_unlock(&nna->lock);
out:
	if (obtained)
		pwq->nr_active++;
	return obtained;
}

/* A chain always ends before the end of its list. */
static void move_linked_works(struct work_struct *work, struct list_head *head, struct work_struct **nextp)
{
	struct work_struct *n;

	for (;;) {
		n = list_next_entry(work, entry);
		list_move_tail(&work->entry, head);
		if (!(work_data(work) & WORK_STRUCT_LINKED))
			break;
		work = n;
	}
	if (nextp)
		*nextp = n;
}

static void __pwq_activate_work(struct pool_workqueue *pwq, struct work_struct *work)
{
	unsigned long data = work_data(work);

	WARN_ON_ONCE(!(data & WORK_STRUCT_INACTIVE));
	if (list_empty(&pwq->pool->worklist))
		pwq->pool->watchdog_ts = jiffies;
	trace_workqueue_activate_work(work);
	move_linked_works(work, &pwq->pool->worklist, nullptr);
	atomic_long_set(&work->data, (long)(data & ~WORK_STRUCT_INACTIVE));
}

/* Pool lock held. */
bool pwq_activate_first_inactive(struct pool_workqueue *pwq, bool fill)
{
	if (list_empty(&pwq->inactive_works))
		return false;
	struct work_struct *work = list_first_entry(&pwq->inactive_works, struct work_struct, entry);
	if (!pwq_tryinc_nr_active(pwq, fill))
		return false;
	__pwq_activate_work(pwq, work);
	return true;
}

/* Hands a node slot to the first waiting pwq, whose pool may be another
 * one: its lock is taken in order (pool, then node) by backing off. Caller
 * holds caller_pool's lock. */
static void node_activate_pending_pwq(struct wq_node_nr_active *nna, struct worker_pool *caller_pool)
{
	struct worker_pool *locked_pool = caller_pool;
	struct pool_workqueue *pwq;
	struct work_struct *work;

	raw_spin_lock(&nna->lock);
retry:
	pwq = list_first_entry_or_null(&nna->pending_pwqs, struct pool_workqueue, pending_node);
	if (!pwq)
		goto out_unlock;

	if (pwq->pool != locked_pool) {
		raw_spin_unlock(&locked_pool->lock);
		locked_pool = pwq->pool;
		if (!raw_spin_trylock(&locked_pool->lock)) {
			raw_spin_unlock(&nna->lock);
			raw_spin_lock(&locked_pool->lock);
			raw_spin_lock(&nna->lock);
			goto retry;
		}
	}

	work = list_first_entry_or_null(&pwq->inactive_works, struct work_struct, entry);
	if (!work) {
		list_del_init(&pwq->pending_node);
		goto retry;
	}
	if (likely(tryinc_node_nr_active(nna))) {
		pwq->nr_active++;
		__pwq_activate_work(pwq, work);
	}
	if (list_empty(&pwq->inactive_works))
		list_del_init(&pwq->pending_node);
	else
		list_move_tail(&pwq->pending_node, &nna->pending_pwqs);
	if (pwq->pool != caller_pool)
		kick_pool(pwq->pool);

out_unlock:
	raw_spin_unlock(&nna->lock);
	if (locked_pool != caller_pool) {
		raw_spin_unlock(&locked_pool->lock);
		raw_spin_lock(&caller_pool->lock);
	}
}

static void pwq_dec_nr_active(struct pool_workqueue *pwq)
{
	struct worker_pool *pool = pwq->pool;
	struct wq_node_nr_active *nna = wq_node_nr_active(pwq->wq, pool->node);

	pwq->nr_active--;
	if (!nna) {
		pwq_activate_first_inactive(pwq, false);
		return;
	}
	/* The decrement is a full barrier, pairing with the one after joining
	 * the pending list. */
	if (atomic_dec_return(&nna->nr) >= READ_ONCE(nna->max))
		return;
	if (!list_empty(&nna->pending_pwqs))
		node_activate_pending_pwq(nna, pool);
}

static void put_pwq(struct pool_workqueue *pwq);

/* Pool lock held. data: the word of the item that finished or was taken
 * off the list. */
static void pwq_dec_nr_in_flight(struct pool_workqueue *pwq, unsigned long data)
{
	int color = get_work_color(data);

	if (!(data & WORK_STRUCT_INACTIVE))
		pwq_dec_nr_active(pwq);

	pwq->nr_in_flight[color]--;
	if (likely(pwq->flush_color == color) && !pwq->nr_in_flight[color]) {
		pwq->flush_color = -1;
		if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
			complete(&pwq->wq->first_flusher->done);
	}
	put_pwq(pwq);
}

/* ---- releasing pool workqueues ----
 *
 * A released pwq may need wq_pool_mutex, which pool-lock holders cannot
 * take, so releases run on the kernel-thread worker
 * "pool_workqueue_release". No pwq loses its last reference before
 * workqueue_init makes it. */
struct kthread_worker *pwq_release_worker;

void get_pwq(struct pool_workqueue *pwq)
{
	lockdep_assert_held(&pwq->pool->lock);
	WARN_ON_ONCE(pwq->refcnt <= 0);
	pwq->refcnt++;
}

/* Pool lock held. The last reference queues the release. */
static void put_pwq(struct pool_workqueue *pwq)
{
	lockdep_assert_held(&pwq->pool->lock);
	if (likely(--pwq->refcnt))
		return;
	if (!WARN_ON_ONCE(!pwq_release_worker))
		kthread_queue_work(pwq_release_worker, &pwq->release_work);
}

void put_pwq_unlocked(struct pool_workqueue *pwq)
{
	if (!pwq)
		return;
	raw_spin_lock_irq(&pwq->pool->lock);
	put_pwq(pwq);
	raw_spin_unlock_irq(&pwq->pool->lock);
}

/* ---- queueing ---- */

static void insert_work(struct pool_workqueue *pwq, struct work_struct *work, struct list_head *head,
			unsigned long extra_flags)
{
	WARN_ON_ONCE(!work_pending(work));
	set_work_pwq(work, pwq, extra_flags);
	list_add_tail(&work->entry, head);
	get_pwq(pwq);
}

/* A worker of wq queueing more of wq's work while it drains. */
static bool is_chained_work(struct workqueue_struct *wq)
{
	struct worker *worker = current_wq_worker();

	return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

static int wq_select_unbound_cpu(int cpu)
{
	int new_cpu;

	if (likely(!wq_debug_force_rr_cpu)) {
		if (cpumask_test_cpu(cpu, wq_unbound_cpumask))
			return cpu;
	} else {
		pr_warn_once("workqueue: round-robin CPU selection forced, expect performance impact\n");
	}

	new_cpu = __this_cpu_read(wq_rr_cpu_last);
	new_cpu = (int)cpumask_next_and(new_cpu, wq_unbound_cpumask, cpu_online_mask);
	if (unlikely(new_cpu >= (int)nr_cpu_ids)) {
		new_cpu = (int)cpumask_first_and(wq_unbound_cpumask, cpu_online_mask);
		if (unlikely(new_cpu >= (int)nr_cpu_ids))
			return cpu;
	}
	__this_cpu_write(wq_rr_cpu_last, new_cpu);
	return new_cpu;
}

struct pool_workqueue *wq_cpu_pwq(struct workqueue_struct *wq, int cpu)
{
	return rcu_dereference(wq->cpu_pwq[cpu]);
}

/* Interrupts off, PENDING owned. */
static void __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	struct pool_workqueue *pwq;
	struct worker_pool *last_pool, *pool;
	unsigned int work_flags;
	int req_cpu = cpu;

	WARN_ON_ONCE(!irqs_disabled());

	if (unlikely(wq->flags & (__WQ_DESTROYING | __WQ_DRAINING)) && WARN_ON_ONCE(!is_chained_work(wq)))
		return;
	rcu_read_lock();
retry:
	if (req_cpu == WORK_CPU_UNBOUND) {
		if (wq->flags & WQ_UNBOUND)
			cpu = wq_select_unbound_cpu(raw_smp_processor_id());
		else
			cpu = raw_smp_processor_id();
	}

	pwq = wq_cpu_pwq(wq, cpu);
	pool = pwq->pool;

	/* An item still running on its last pool is queued there, so that it
	 * never runs on two pools at once. */
	last_pool = get_work_pool(work);
	if (last_pool && last_pool != pool && !(wq->flags & __WQ_ORDERED)) {
		struct worker *worker;

		raw_spin_lock(&last_pool->lock);
		worker = find_worker_executing_work(last_pool, work);
		if (worker && worker->current_pwq->wq == wq) {
			pwq = worker->current_pwq;
			pool = pwq->pool;
			WARN_ON_ONCE(pool != last_pool);
		} else {
			raw_spin_unlock(&last_pool->lock);
			raw_spin_lock(&pool->lock);
		}
	} else {
		raw_spin_lock(&pool->lock);
	}

	if (unlikely(!pwq->refcnt)) {
		if (wq->flags & WQ_UNBOUND) {
			raw_spin_unlock(&pool->lock);
			cpu_relax();
			goto retry;
		}
		WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
	}

	if (WARN_ON(!list_empty(&work->entry)))
		goto out;

	pwq->nr_in_flight[pwq->work_color]++;
	work_flags = work_color_to_flags(pwq->work_color);
	trace_workqueue_queue_work(req_cpu, pwq, work);

	/* Behind any inactive item, so that order survives limit changes. */
	if (list_empty(&pwq->inactive_works) && pwq_tryinc_nr_active(pwq, false)) {
		if (list_empty(&pool->worklist))
			pool->watchdog_ts = jiffies;
		trace_workqueue_activate_work(work);
		insert_work(pwq, work, &pool->worklist, work_flags);
		kick_pool(pool);
	} else {
		work_flags |= WORK_STRUCT_INACTIVE;
		insert_work(pwq, work, &pwq->inactive_works, work_flags);
	}
out:
	raw_spin_unlock(&pool->lock);
	rcu_read_unlock();
}

/* A disabled item gives its PENDING back at once. */
static bool clear_pending_if_disabled(struct work_struct *work)
{
	unsigned long data = work_data(work);
	struct work_offq_data offqd;

	if (likely((data & WORK_STRUCT_PWQ) || !(data & WORK_OFFQ_DISABLE_MASK)))
		return false;
	work_offqd_unpack(&offqd, data);
	set_work_pool_and_clear_pending(work, (int)offqd.pool_id, work_offqd_pack_flags(&offqd));
	return true;
}

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	bool ret = false;
	unsigned long irq_flags;

	local_irq_save(irq_flags);
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)) && !clear_pending_if_disabled(work)) {
		__queue_work(cpu, wq, work);
		ret = true;
	}
	local_irq_restore(irq_flags);
	return ret;
}

static int select_numa_node_cpu(int node)
{
	if (node < 0 || node >= MAX_NUMNODES || !node_online(node))
		return WORK_CPU_UNBOUND;
	int cpu = raw_smp_processor_id();
	if (node == cpu_to_node(cpu))
		return cpu;
	cpu = (int)cpumask_any_and(cpumask_of_node(node), cpu_online_mask);
	return cpu < (int)nr_cpu_ids ? cpu : WORK_CPU_UNBOUND;
}

bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work)
{
	unsigned long irq_flags;
	bool ret = false;

	WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND));
	local_irq_save(irq_flags);
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)) && !clear_pending_if_disabled(work)) {
		__queue_work(select_numa_node_cpu(node), wq, work);
		ret = true;
	}
	local_irq_restore(irq_flags);
	return ret;
}

void delayed_work_timer_fn(struct timer_list *t)
{
	struct delayed_work *dwork = container_of(t, struct delayed_work, timer);
	unsigned long flags;

	local_irq_save(flags);
	__queue_work(dwork->cpu, dwork->wq, &dwork->work);
	local_irq_restore(flags);
}

static void __queue_delayed_work(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
				 unsigned long delay)
{
	struct timer_list *timer = &dwork->timer;
	struct work_struct *work = &dwork->work;

	WARN_ON_ONCE(!wq);
	WARN_ON_ONCE(timer->function != delayed_work_timer_fn);
	WARN_ON_ONCE(timer_pending(timer));
	WARN_ON_ONCE(!list_empty(&work->entry));

	/* Never wait for the next tick when no delay is asked. */
	if (!delay) {
		__queue_work(cpu, wq, &dwork->work);
		return;
	}
	dwork->wq = wq;
	dwork->cpu = cpu;
	timer->expires = jiffies + delay;
	if (cpu == WORK_CPU_UNBOUND)
		add_timer_global(timer);
	else
		add_timer_on(timer, cpu);
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	struct work_struct *work = &dwork->work;
	bool ret = false;
	unsigned long irq_flags;

	local_irq_save(irq_flags);
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)) && !clear_pending_if_disabled(work)) {
		__queue_delayed_work(cpu, wq, dwork, delay);
		ret = true;
	}
	local_irq_restore(irq_flags);
	return ret;
}

static int try_to_grab_pending(struct work_struct *work, u32 cflags, unsigned long *irq_flags);

bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	unsigned long irq_flags;
	int ret;

	do {
		ret = try_to_grab_pending(&dwork->work, WORK_CANCEL_DELAYED, &irq_flags);
	} while (unlikely(ret == -EAGAIN));

	if (!clear_pending_if_disabled(&dwork->work))
		__queue_delayed_work(cpu, wq, dwork, delay);
	local_irq_restore(irq_flags);
	return ret;
}

static void rcu_work_rcufn(struct rcu_head *rcu)
{
	struct rcu_work *rwork = container_of(rcu, struct rcu_work, rcu);
	unsigned long flags;

	local_irq_save(flags);
	__queue_work(WORK_CPU_UNBOUND, rwork->wq, &rwork->work);
	local_irq_restore(flags);
}

bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork)
{
	struct work_struct *work = &rwork->work;

	if (test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)))
		return false;
	/* A disabled item here is a misuse: give PENDING back. */
	if (WARN_ON_ONCE(clear_pending_if_disabled(work)))
		return false;
	rwork->wq = wq;
	call_rcu(&rwork->rcu, rcu_work_rcufn);
	return true;
}

int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
	if (!in_interrupt()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	schedule_work(&ew->work);
	return 1;
}

/* Claims a pending item. 1: it was pending and now belongs to the caller, off
 * every list; 0: it was idle and the caller holds PENDING; -EAGAIN: it is
 * moving, try again. On 1 and 0 interrupts stay off, their state in *irq_flags. */
static int try_to_grab_pending(struct work_struct *work, u32 cflags, unsigned long *irq_flags)
{
	struct worker_pool *pool;
	struct pool_workqueue *pwq;

	local_irq_save(*irq_flags);

	if (cflags & WORK_CANCEL_DELAYED) {
		struct delayed_work *dwork = to_delayed_work(work);

		/* A timer deleted here owned PENDING; the caller owns it now. */
		if (likely(timer_delete(&dwork->timer)))
			return 1;
	}

	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)))
		return 0;

	rcu_read_lock();
	pool = get_work_pool(work);
	if (!pool)
		goto fail;

	raw_spin_lock(&pool->lock);
	pwq = get_work_pwq(work);
	if (pwq && pwq->pool == pool) {
		unsigned long work_data_old;

		/* Linked barriers of an inactive item go to the worklist with
		 * nothing to wait behind. */
		if (work_data(work) & WORK_STRUCT_INACTIVE)
			move_linked_works(work, &pool->worklist, nullptr);
		list_del_init(&work->entry);
		work_data_old = work_data(work);
		set_work_pool_and_keep_pending(work, pool->id, pool_offq_flags(pool));
		/* An inactive item took no slot: the old word says so. */
		pwq_dec_nr_in_flight(pwq, work_data_old);
		raw_spin_unlock(&pool->lock);
		rcu_read_unlock();
		return 1;
	}
	raw_spin_unlock(&pool->lock);
fail:
	rcu_read_unlock();
	local_irq_restore(*irq_flags);
	return -EAGAIN;
}

/* ---- workers ---- */

static void worker_enter_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) ||
	    WARN_ON_ONCE(!list_empty(&worker->entry) && (worker->hentry.next || worker->hentry.pprev)))
		return;

	worker->flags |= WORKER_IDLE;
	pool->nr_idle++;
	worker->last_active = jiffies;
	list_add(&worker->entry, &pool->idle_list);

	if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
		mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);

	/* Every worker idle while some count as running is a leak. */
	WARN_ON_ONCE(pool->nr_workers == pool->nr_idle && pool->nr_running);
}

static void worker_leave_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE)))
		return;
	worker_clr_flags(worker, WORKER_IDLE);
	pool->nr_idle--;
	list_del_init(&worker->entry);
}

struct worker *first_idle_worker(struct worker_pool *pool)
{
	return list_first_entry_or_null(&pool->idle_list, struct worker, entry);
}

static void bh_pool_kick(struct worker_pool *pool);

bool kick_pool(struct worker_pool *pool)
{
	struct worker *worker = first_idle_worker(pool);

	lockdep_assert_held(&pool->lock);
	if (!need_more_worker(pool) || !worker)
		return false;

	if (pool->flags & POOL_BH) {
		bh_pool_kick(pool);
		return true;
	}

	struct task_struct *p = worker->task;
	/* A non-strict unbound worker wakes in its pod, spread over its CPUs. */
	if (!pool->attrs->affn_strict && !cpumask_test_cpu(p->wake_cpu, pool->attrs->__pod_cpumask)) {
		struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);
		int wake_cpu = (int)cpumask_any_and_distribute(pool->attrs->__pod_cpumask, cpu_online_mask);

		if (wake_cpu < (int)nr_cpu_ids) {
			p->wake_cpu = wake_cpu;
			get_work_pwq(work)->stats[PWQ_STAT_REPATRIATED]++;
		}
	}
	wake_up_process(p);
	return true;
}

static struct worker *alloc_worker(int node)
{
	struct worker *worker = (struct worker *)kzalloc_node(sizeof(*worker), GFP_KERNEL, node);

	if (worker) {
		INIT_LIST_HEAD(&worker->entry);
		INIT_LIST_HEAD(&worker->scheduled);
		INIT_LIST_HEAD(&worker->node);
		worker->flags = WORKER_PREP;
	}
	return worker;
}

const struct cpumask *pool_allowed_cpus(struct worker_pool *pool)
{
	if (pool->cpu < 0 && pool->attrs->affn_strict)
		return pool->attrs->__pod_cpumask;
	return pool->attrs->cpumask;
}

static void worker_attach_to_pool(struct worker *worker, struct worker_pool *pool)
{
	mutex_lock(&wq_pool_attach_mutex);
	if (pool->flags & POOL_DISASSOCIATED) {
		worker->flags |= WORKER_UNBOUND;
	} else {
		WARN_ON_ONCE(pool->flags & POOL_BH);
		kthread_set_per_cpu(worker->task, pool->cpu);
	}
	if (worker->rescue_wq)
		set_cpus_allowed_ptr(worker->task, pool_allowed_cpus(pool));
	list_add_tail(&worker->node, &pool->workers);
	worker->pool = pool;
	mutex_unlock(&wq_pool_attach_mutex);
}

void unbind_worker(struct worker *worker)
{
	lockdep_assert_held(&wq_pool_attach_mutex);
	kthread_set_per_cpu(worker->task, -1);
	if (cpumask_intersects(wq_unbound_cpumask, cpu_active_mask))
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, wq_unbound_cpumask) < 0);
	else
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, cpu_possible_mask) < 0);
}

void detach_worker(struct worker *worker)
{
	lockdep_assert_held(&wq_pool_attach_mutex);
	unbind_worker(worker);
	list_del(&worker->node);
}

static void worker_detach_from_pool(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	WARN_ON_ONCE(pool->flags & POOL_BH);
	mutex_lock(&wq_pool_attach_mutex);
	detach_worker(worker);
	worker->pool = nullptr;
	mutex_unlock(&wq_pool_attach_mutex);
	worker->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
}

static int format_worker_id(char *buf, size_t size, struct worker *worker, struct worker_pool *pool)
{
	if (worker->rescue_wq)
		return scnprintf(buf, size, "kworker/R-%s", worker->rescue_wq->name);
	if (pool) {
		if (pool->cpu >= 0)
			return scnprintf(buf, size, "kworker/%d:%d%s", pool->cpu, worker->id, pool_nice_suffix(pool));
		return scnprintf(buf, size, "kworker/u%d:%d", pool->id, worker->id);
	}
	return scnprintf(buf, size, "kworker/dying");
}

static int worker_thread(void *arg);

struct worker *create_worker(struct worker_pool *pool)
{
	struct worker *worker;
	int id;

	id = ida_alloc(&pool->worker_ida, GFP_KERNEL);
	if (id < 0) {
		pr_err_once("workqueue: Failed to allocate a worker ID: %pe\n", ERR_PTR(id));
		return nullptr;
	}
	worker = alloc_worker(pool->node);
	if (!worker) {
		pr_err_once("workqueue: Failed to allocate a worker\n");
		goto fail;
	}
	worker->id = id;

	if (!(pool->flags & POOL_BH)) {
		char id_buf[WORKER_ID_LEN];

		format_worker_id(id_buf, sizeof(id_buf), worker, pool);
		if (READ_ONCE(wq_test_fail_create_worker))
			worker->task = (struct task_struct *)ERR_PTR(-ENOMEM);
		else
			worker->task = kthread_create_on_node(worker_thread, worker, pool->node, "%s", id_buf);
		if (IS_ERR(worker->task)) {
			if (PTR_ERR(worker->task) == -EINTR)
				pr_err("workqueue: Interrupted when creating a worker thread \"%s\"\n", id_buf);
			else
				pr_err_once("workqueue: Failed to create a worker thread: %pe", worker->task);
			goto fail;
		}
		set_user_nice(worker->task, pool->attrs->nice);
		kthread_bind_mask(worker->task, pool_allowed_cpus(pool));
	}

	worker_attach_to_pool(worker, pool);

	raw_spin_lock_irq(&pool->lock);
	worker->pool->nr_workers++;
	worker_enter_idle(worker);
	/* A new thread waits in its start-up until woken. */
	if (worker->task)
		wake_up_process(worker->task);
	raw_spin_unlock_irq(&pool->lock);
	return worker;

fail:
	ida_free(&pool->worker_ida, (unsigned int)id);
	kfree(worker);
	return nullptr;
}

void reap_dying_workers(struct list_head *cull_list)
{
	struct worker *worker, *tmp;

	list_for_each_entry_safe(worker, tmp, cull_list, entry) {
		list_del_init(&worker->entry);
		kthread_stop_put(worker->task);
		kfree(worker);
	}
}

/* Pool lock and wq_pool_attach_mutex held. */
void set_worker_dying(struct worker *worker, struct list_head *list)
{
	struct worker_pool *pool = worker->pool;

	lockdep_assert_held(&pool->lock);
	lockdep_assert_held(&wq_pool_attach_mutex);
	if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)) ||
	    WARN_ON(!(worker->flags & WORKER_IDLE)))
		return;

	pool->nr_workers--;
	pool->nr_idle--;
	worker->flags |= WORKER_DIE;
	list_move(&worker->entry, list);
	/* The thread may exit at once; stopping it needs the task. */
	get_task_struct(worker->task);
}

void idle_worker_timeout(struct timer_list *t)
{
	struct worker_pool *pool = container_of(t, struct worker_pool, idle_timer);
	bool do_cull = false;

	if (work_pending(&pool->idle_cull_work))
		return;

	raw_spin_lock_irq(&pool->lock);
	if (too_many_workers(pool)) {
		struct worker *worker = list_last_entry(&pool->idle_list, struct worker, entry);
		unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;

		do_cull = !time_before(jiffies, expires);
		if (!do_cull)
			mod_timer(&pool->idle_timer, expires);
	}
	raw_spin_unlock_irq(&pool->lock);

	if (do_cull)
		queue_work(system_unbound_wq, &pool->idle_cull_work);
}

void idle_cull_fn(struct work_struct *work)
{
	struct worker_pool *pool = container_of(work, struct worker_pool, idle_cull_work);
	LIST_HEAD(cull_list);

	mutex_lock(&wq_pool_attach_mutex);
	raw_spin_lock_irq(&pool->lock);
	while (too_many_workers(pool)) {
		struct worker *worker = list_last_entry(&pool->idle_list, struct worker, entry);
		unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;

		if (time_before(jiffies, expires)) {
			mod_timer(&pool->idle_timer, expires);
			break;
		}
		set_worker_dying(worker, &cull_list);
	}
	raw_spin_unlock_irq(&pool->lock);

	struct worker *worker;
	list_for_each_entry(worker, &cull_list, entry)
		detach_worker(worker);
	mutex_unlock(&wq_pool_attach_mutex);
	reap_dying_workers(&cull_list);
}

/* ---- rescue calls ---- */

/* wq_mayday_lock held. */
static void send_mayday(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;

	lockdep_assert_held(&wq_mayday_lock);
	if (!wq->rescuer)
		return;
	if (list_empty(&pwq->mayday_node)) {
		/* The list's reference keeps the pwq for the rescuer. */
		get_pwq(pwq);
		list_add_tail(&pwq->mayday_node, &wq->maydays);
		wake_up_process(wq->rescuer->task);
		pwq->stats[PWQ_STAT_MAYDAY]++;
	}
}

void pool_mayday_timeout(struct timer_list *t)
{
	struct worker_pool *pool = container_of(t, struct worker_pool, mayday_timer);
	struct work_struct *work;

	raw_spin_lock_irq(&pool->lock);
	raw_spin_lock(&wq_mayday_lock);
	if (need_to_create_worker(pool)) {
		list_for_each_entry(work, &pool->worklist, entry)
			send_mayday(get_work_pwq(work));
	}
	raw_spin_unlock(&wq_mayday_lock);
	raw_spin_unlock_irq(&pool->lock);

	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

/* Pool lock held; dropped while creating. */
static void maybe_create_worker(struct worker_pool *pool)
{
restart:
	raw_spin_unlock_irq(&pool->lock);
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);

	for (;;) {
		if (create_worker(pool) || !need_to_create_worker(pool))
			break;
		schedule_timeout_interruptible(CREATE_COOLDOWN);
		if (!need_to_create_worker(pool))
			break;
	}

	timer_delete_sync(&pool->mayday_timer);
	raw_spin_lock_irq(&pool->lock);
	/* The new worker may already be busy. */
	if (need_to_create_worker(pool))
		goto restart;
}

static bool manage_workers(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	if (pool->flags & POOL_MANAGER_ACTIVE)
		return false;
	pool->flags |= POOL_MANAGER_ACTIVE;
	pool->manager = worker;

	maybe_create_worker(pool);

	pool->manager = nullptr;
	pool->flags &= ~POOL_MANAGER_ACTIVE;
	wake_up(&manager_wait);
	return true;
}

/* ---- executing items ---- */

void mayday_cursor_func(struct work_struct *work)
{
	/* Only a position marker: running it means the lists are broken. */
	BUG();
}

/* Pool lock held. False when the item went elsewhere (to the worker
 * already running it) or was the rescuer's marker. */
static bool assign_work(struct work_struct *work, struct worker *worker, struct work_struct **nextp)
{
	struct worker_pool *pool = worker->pool;
	struct worker *collision;

	lockdep_assert_held(&pool->lock);

	if (unlikely(work->func == mayday_cursor_func)) {
		WARN_ON_ONCE(worker->rescue_wq);
		if (nextp)
			*nextp = list_next_entry(work, entry);
		list_del_init(&work->entry);
		return false;
	}

	collision = find_worker_executing_work(pool, work);
	if (unlikely(collision)) {
		move_linked_works(work, &collision->scheduled, nextp);
		return false;
	}
	move_linked_works(work, &worker->scheduled, nextp);
	return true;
}

static unsigned int rcu_depth(void) { return (unsigned int)rcu_preempt_depth(); }

/* Entered and left with the pool lock held. */
static void process_one_work(struct worker *worker, struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct worker_pool *pool = worker->pool;
	unsigned long work_data_old;
	unsigned int rcu_start_depth;
	work_func_t func;

	WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && raw_smp_processor_id() != pool->cpu);

	hlist_add_head(&worker->hentry, &pool->busy_hash[busy_hash_key(work)]);
	worker->current_work = work;
	worker->current_func = work->func;
	worker->current_pwq = pwq;
	if (worker->task)
		worker->current_at = worker->task->se.sum_exec_runtime;
	work_data_old = work_data(work);
	worker->current_color = (unsigned int)get_work_color(work_data_old);
	strscpy(worker->desc, pwq->wq->name, WORKER_DESC_LEN);

	list_del_init(&work->entry);

	if (unlikely(pwq->wq->flags & WQ_CPU_INTENSIVE))
		worker_set_flags(worker, WORKER_CPU_INTENSIVE);

	/* Workers outside concurrency management chain further items. */
	kick_pool(pool);

	/* The last change to the item before its function runs: from here
	 * it may be queued again. */
	set_work_pool_and_clear_pending(work, pool->id, pool_offq_flags(pool));
	pwq->stats[PWQ_STAT_STARTED]++;
	raw_spin_unlock_irq(&pool->lock);

	rcu_start_depth = rcu_depth();
	func = worker->current_func;
	trace_workqueue_execute_start(work);
	func(work);
	trace_workqueue_execute_end(work, func);
	/* The item may be freed now; only its address is used from here. */
	pwq->stats[PWQ_STAT_COMPLETED]++;

	if (unlikely((worker->task && (preempt_count() & ~PREEMPT_NEED_RESCHED)) || rcu_start_depth != rcu_depth())) {
		pr_err("BUG: workqueue leaked atomic, lock or RCU: %s[%d]\n     preempt=0x%08x lock=%d->%d RCU=%d->%d workfn=%ps\n",
		       current->comm, task_pid_nr(current), preempt_count(), 0, 0, rcu_start_depth, rcu_depth(),
		       (void *)func);
		dump_stack();
	}

	if (worker->task)
		cond_resched();

	raw_spin_lock_irq(&pool->lock);
	worker_clr_flags(worker, WORKER_CPU_INTENSIVE);
	worker->last_func = worker->current_func;
	hash_del_worker(worker);
	worker->current_work = nullptr;
	worker->current_func = nullptr;
	worker->current_pwq = nullptr;
	worker->current_color = INT_MAX;

	pwq_dec_nr_in_flight(pwq, work_data_old);
}

static void process_scheduled_works(struct worker *worker)
{
	struct work_struct *work;
	bool first = true;

	while ((work = list_first_entry_or_null(&worker->scheduled, struct work_struct, entry))) {
		if (first) {
			worker->pool->watchdog_ts = jiffies;
			first = false;
		}
		process_one_work(worker, work);
	}
}

/* Pool lock held. Takes items off the worklist while go_on() holds; the
 * worker counts as running meanwhile. */
template <typename GoOn>
static void run_worklist(struct worker *worker, GoOn go_on)
{
	struct worker_pool *pool = worker->pool;

	WARN_ON_ONCE(!list_empty(&worker->scheduled));
	worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);
	do {
		struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);

		if (assign_work(work, worker, nullptr))
			process_scheduled_works(worker);
	} while (go_on());
	worker_set_flags(worker, WORKER_PREP);
}

static void set_pf_worker(bool val)
{
	mutex_lock(&wq_pool_attach_mutex);
	if (val)
		current->flags |= PF_WQ_WORKER;
	else
		current->flags &= ~PF_WQ_WORKER;
	mutex_unlock(&wq_pool_attach_mutex);
}

static int worker_thread(void *arg)
{
	struct worker *worker = (struct worker *)arg;
	struct worker_pool *pool = worker->pool;

	set_pf_worker(true);
woke_up:
	raw_spin_lock_irq(&pool->lock);

	if (unlikely(worker->flags & WORKER_DIE)) {
		raw_spin_unlock_irq(&pool->lock);
		set_pf_worker(false);
		worker->pool = nullptr;
		ida_free(&pool->worker_ida, (unsigned int)worker->id);
		return 0;
	}

	worker_leave_idle(worker);
recheck:
	if (!need_more_worker(pool))
		goto sleep;
	if (unlikely(!may_start_working(pool)) && manage_workers(worker))
		goto recheck;

	run_worklist(worker, [pool] { return keep_working(pool); });
sleep:
	/* Wake-ups come under the pool lock or from this CPU: none is lost. */
	worker_enter_idle(worker);
	__set_current_state(TASK_IDLE);
	raw_spin_unlock_irq(&pool->lock);
	schedule();
	goto woke_up;
}

/* ---- scheduler hooks ---- */

void wq_worker_running(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);

	if (!READ_ONCE(worker->sleeping))
		return;
	preempt_disable();
	if (!(worker->flags & WORKER_NOT_RUNNING))
		worker->pool->nr_running++;
	preempt_enable();
	/* Hog detection measures from the wake-up. */
	worker->current_at = worker->task->se.sum_exec_runtime;
	WRITE_ONCE(worker->sleeping, 0);
}

void wq_worker_sleeping(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);
	struct worker_pool *pool;

	if (worker->flags & WORKER_NOT_RUNNING)
		return;
	pool = worker->pool;
	/* Pre-empted before wq_worker_running ran. */
	if (READ_ONCE(worker->sleeping))
		return;
	WRITE_ONCE(worker->sleeping, 1);
	raw_spin_lock_irq(&pool->lock);
	/* Unbinding may have set a flag meanwhile. */
	if (worker->flags & WORKER_NOT_RUNNING) {
		raw_spin_unlock_irq(&pool->lock);
		return;
	}
	pool->nr_running--;
	if (kick_pool(pool) && worker->current_pwq)
		worker->current_pwq->stats[PWQ_STAT_CM_WAKEUP]++;
	raw_spin_unlock_irq(&pool->lock);
}

void wq_worker_tick(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);
	struct pool_workqueue *pwq = worker->current_pwq;
	struct worker_pool *pool = worker->pool;

	if (!pwq)
		return;
	pwq->stats[PWQ_STAT_CPU_TIME] += USEC_PER_SEC / HZ;
	if (!wq_cpu_intensive_thresh_us)
		return;
	if ((worker->flags & WORKER_NOT_RUNNING) || READ_ONCE(worker->sleeping) ||
	    worker->task->se.sum_exec_runtime - worker->current_at < wq_cpu_intensive_thresh_us * NSEC_PER_USEC)
		return;

	raw_spin_lock(&pool->lock);
	worker_set_flags(worker, WORKER_CPU_INTENSIVE);
	pwq->stats[PWQ_STAT_CPU_INTENSIVE]++;
	if (kick_pool(pool))
		pwq->stats[PWQ_STAT_CM_WAKEUP]++;
	raw_spin_unlock(&pool->lock);
}

work_func_t wq_worker_last_func(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);

	return worker->last_func;
}

struct work_struct *current_work(void)
{
	struct worker *worker = current_wq_worker();

	return worker ? worker->current_work : nullptr;
}

bool current_is_workqueue_rescuer(void)
{
	struct worker *worker = current_wq_worker();

	return worker && worker->rescue_wq;
}

unsigned int work_busy(struct work_struct *work)
{
	struct worker_pool *pool;
	unsigned long irq_flags;
	unsigned int ret = 0;

	if (work_pending(work))
		ret |= WORK_BUSY_PENDING;

	rcu_read_lock();
	pool = get_work_pool(work);
	if (pool) {
		raw_spin_lock_irqsave(&pool->lock, irq_flags);
		if (find_worker_executing_work(pool, work))
			ret |= WORK_BUSY_RUNNING;
		raw_spin_unlock_irqrestore(&pool->lock, irq_flags);
	}
	rcu_read_unlock();
	return ret;
}

void set_worker_desc(const char *fmt, ...)
{
	struct worker *worker = current_wq_worker();
	va_list args;

	if (worker) {
		va_start(args, fmt);
		vsnprintf(worker->desc, sizeof(worker->desc), fmt, args);
		va_end(args);
	}
}

void wq_worker_comm(char *buf, size_t size, struct task_struct *task)
{
	mutex_lock(&wq_pool_attach_mutex);
	if (task->flags & PF_WQ_WORKER) {
		struct worker *worker = (struct worker *)kthread_data(task);
		struct worker_pool *pool = worker->pool;
		int off = format_worker_id(buf, size, worker, pool);

		if (pool) {
			raw_spin_lock_irq(&pool->lock);
			if (worker->desc[0] != '\0') {
				if (worker->current_work)
					scnprintf(buf + off, size - (size_t)off, "+%s", worker->desc);
				else
					scnprintf(buf + off, size - (size_t)off, "-%s", worker->desc);
			}
			raw_spin_unlock_irq(&pool->lock);
		}
	} else {
		strscpy(buf, task->comm, min(size, (size_t)TASK_COMM_LEN));
	}
	mutex_unlock(&wq_pool_attach_mutex);
}

/* ---- rescuers ---- */

/* Pool lock held. Takes the next item of pwq on the pool's worklist,
 * searching after the rescuer's marker. */
static bool assign_rescuer_work(struct pool_workqueue *pwq, struct worker *rescuer)
{
	struct worker_pool *pool = pwq->pool;
	struct work_struct *cursor = &pwq->mayday_cursor;
	struct work_struct *work, *n;

	if (!pwq->nr_active || !need_to_create_worker(pool))
		return false;

	if (list_empty(&cursor->entry))
		work = list_first_entry(&pool->worklist, struct work_struct, entry);
	else
		work = list_next_entry(cursor, entry);

	for (n = list_next_entry(work, entry); !list_entry_is_head(work, &pool->worklist, entry);
	     work = n, n = list_next_entry(n, entry)) {
		if (get_work_pwq(work) == pwq && assign_work(work, rescuer, &n)) {
			pwq->stats[PWQ_STAT_RESCUED]++;
			/* Resume after what was just taken. */
			list_del_init(&cursor->entry);
			list_add_tail(&cursor->entry, &n->entry);
			return true;
		}
	}
	return false;
}

static int rescuer_thread(void *arg)
{
	struct worker *rescuer = (struct worker *)arg;
	struct workqueue_struct *wq = rescuer->rescue_wq;
	bool should_stop;

	set_user_nice(current, RESCUER_NICE_LEVEL);
	set_pf_worker(true);
repeat:
	set_current_state(TASK_IDLE);
	/* The list is served before a stop request is obeyed, so that it is
	 * empty on exit. */
	should_stop = kthread_should_stop();

	raw_spin_lock_irq(&wq_mayday_lock);
	while (!list_empty(&wq->maydays)) {
		struct pool_workqueue *pwq = list_first_entry(&wq->maydays, struct pool_workqueue, mayday_node);
		struct worker_pool *pool = pwq->pool;
		unsigned int count = 0;

		__set_current_state(TASK_RUNNING);
		list_del_init(&pwq->mayday_node);
		raw_spin_unlock_irq(&wq_mayday_lock);

		worker_attach_to_pool(rescuer, pool);
		raw_spin_lock_irq(&pool->lock);
		WARN_ON_ONCE(!list_empty(&rescuer->scheduled));

		while (assign_rescuer_work(pwq, rescuer)) {
			process_scheduled_works(rescuer);
			if (++count > RESCUER_BATCH && !list_empty(&pwq->wq->maydays) && pwq->nr_active &&
			    need_to_create_worker(pool)) {
				/* Let the others go first; come back later. */
				raw_spin_lock(&wq_mayday_lock);
				if (wq->rescuer && list_empty(&pwq->mayday_node)) {
					get_pwq(pwq);
					list_add_tail(&pwq->mayday_node, &wq->maydays);
				}
				raw_spin_unlock(&wq_mayday_lock);
				break;
			}
		}
		if (!list_empty(&pwq->mayday_cursor.entry) && list_empty(&pwq->mayday_node))
			list_del_init(&pwq->mayday_cursor.entry);

		/* Regular workers take over what is left. */
		kick_pool(pool);
		raw_spin_unlock_irq(&pool->lock);
		worker_detach_from_pool(rescuer);

		/* The reference taken with the mayday. */
		put_pwq_unlocked(pwq);
		raw_spin_lock_irq(&wq_mayday_lock);
	}
	raw_spin_unlock_irq(&wq_mayday_lock);

	if (should_stop) {
		__set_current_state(TASK_RUNNING);
		set_pf_worker(false);
		return 0;
	}
	WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
	schedule();
	goto repeat;
}

const struct cpumask *unbound_effective_cpumask(struct workqueue_struct *wq)
{
	return wq->dfl_pwq->pool->attrs->__pod_cpumask;
}

/* wq_pool_mutex held. */
int init_rescuer(struct workqueue_struct *wq)
{
	char id_buf[WORKER_ID_LEN];
	struct worker *rescuer;
	int ret;

	lockdep_assert_held(&wq_pool_mutex);
	if (!(wq->flags & WQ_MEM_RECLAIM))
		return 0;

	rescuer = alloc_worker(NUMA_NO_NODE);
	if (!rescuer) {
		pr_err("workqueue: Failed to allocate a rescuer for wq \"%s\"\n", wq->name);
		return -ENOMEM;
	}
	rescuer->rescue_wq = wq;
	format_worker_id(id_buf, sizeof(id_buf), rescuer, nullptr);
	rescuer->task = kthread_create(rescuer_thread, rescuer, "%s", id_buf);
	if (IS_ERR(rescuer->task)) {
		ret = (int)PTR_ERR(rescuer->task);
		pr_err("workqueue: Failed to create a rescuer kthread for wq \"%s\": %pe", wq->name, ERR_PTR(ret));
		kfree(rescuer);
		return ret;
	}
	wq->rescuer = rescuer;
	if (wq->flags & WQ_UNBOUND)
		kthread_bind_mask(rescuer->task, unbound_effective_cpumask(wq));
	else
		kthread_bind_mask(rescuer->task, cpu_possible_mask);
	wake_up_process(rescuer->task);
	return 0;
}

/* ---- soft-interrupt pools ---- */

static void bh_worker(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	int nr_restarts = BH_WORKER_RESTARTS;
	unsigned long end = jiffies + BH_WORKER_JIFFIES;

	raw_spin_lock_irq(&pool->lock);
	worker_leave_idle(worker);

	if (need_more_worker(pool))
		run_worklist(worker, [&] { return keep_working(pool) && --nr_restarts && time_before(jiffies, end); });
	/* What is left raises the soft interrupt again for a later pass. */
	worker_enter_idle(worker);
	kick_pool(pool);
	raw_spin_unlock_irq(&pool->lock);
}

static struct worker *bh_pseudo_worker(struct worker_pool *pool)
{
	return list_first_entry(&pool->workers, struct worker, node);
}

void workqueue_softirq_action(bool highpri)
{
	struct worker_pool *pool = std_pool(this_cpu_ptr(&bh_worker_pools), highpri);

	if (!list_empty(&pool->workers) && need_more_worker(pool))
		bh_worker(bh_pseudo_worker(pool));
}

static void raise_bh_softirq(struct worker_pool *pool)
{
	raise_softirq_irqoff(pool->attrs->nice == HIGHPRI_NICE_LEVEL ? HI_SOFTIRQ : TASKLET_SOFTIRQ);
}

extern "C" {

void bh_pool_kick_normal(struct irq_work *irq_work)
{
	raise_softirq_irqoff(TASKLET_SOFTIRQ);
}

void bh_pool_kick_highpri(struct irq_work *irq_work)
{
	raise_softirq_irqoff(HI_SOFTIRQ);
}

} // extern "C"

/* One hard-interrupt work item per BH pool, normal then high priority:
 * queueing from another CPU raises the pool's soft interrupt on the CPU
 * that owns it. */
static DEFINE_PER_CPU(struct irq_work[NR_STD_WORKER_POOLS], bh_pool_irq_works) = {
	IRQ_WORK_INIT_HARD(bh_pool_kick_normal),
	IRQ_WORK_INIT_HARD(bh_pool_kick_highpri),
};

/* Pool lock held. While a dead CPU's pool is drained, the drain item runs
 * it here, so the soft interrupt is raised locally. */
static void bh_pool_kick(struct worker_pool *pool)
{
	bool highpri = pool->attrs->nice == HIGHPRI_NICE_LEVEL;

	if (unlikely(pool->cpu != (int)smp_processor_id() && !(pool->flags & POOL_BH_DRAINING))) {
		irq_work_queue_on(&per_cpu(bh_pool_irq_works, pool->cpu)[highpri], pool->cpu);
		return;
	}
	raise_bh_softirq(pool);
}

struct wq_drain_dead_softirq_work {
	struct work_struct work;
	struct worker_pool *pool;
	struct completion done;
};

static void drain_dead_softirq_workfn(struct work_struct *work)
{
	struct wq_drain_dead_softirq_work *dead_work = container_of(work, struct wq_drain_dead_softirq_work, work);
	struct worker_pool *pool = dead_work->pool;
	bool repeat;

	raw_spin_lock_irq(&pool->lock);
	pool->flags |= POOL_BH_DRAINING;
	raw_spin_unlock_irq(&pool->lock);

	bh_worker(bh_pseudo_worker(pool));

	raw_spin_lock_irq(&pool->lock);
	pool->flags &= ~POOL_BH_DRAINING;
	repeat = need_more_worker(pool);
	raw_spin_unlock_irq(&pool->lock);

	/* One pass at a time, so that this CPU's soft interrupts are not
	 * monopolised. */
	if (repeat) {
		if (pool->attrs->nice == HIGHPRI_NICE_LEVEL)
			queue_work(system_bh_highpri_wq, work);
		else
			queue_work(system_bh_wq, work);
	} else {
		complete(&dead_work->done);
	}
}

void workqueue_softirq_dead(unsigned int cpu)
{
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct worker_pool *pool = &per_cpu(bh_worker_pools, cpu).pool[i];
		struct wq_drain_dead_softirq_work dead_work;

		if (!need_more_worker(pool))
			continue;
		INIT_WORK_ONSTACK(&dead_work.work, drain_dead_softirq_workfn);
		dead_work.pool = pool;
		init_completion(&dead_work.done);
		if (pool->attrs->nice == HIGHPRI_NICE_LEVEL)
			queue_work(system_bh_highpri_wq, &dead_work.work);
		else
			queue_work(system_bh_wq, &dead_work.work);
		wait_for_completion(&dead_work.done);
	}
}

/* ---- flushing ---- */

void wq_barrier_func(struct work_struct *work)
{
	struct wq_barrier *barr = container_of(work, struct wq_barrier, work);

	complete(&barr->done);
}

/* Pool lock held. Runs right after target: at the head of the executing
 * worker's list, or linked behind target on its list. */
static void insert_wq_barrier(struct pool_workqueue *pwq, struct wq_barrier *barr, struct work_struct *target,
			      struct worker *worker)
{
	static constexpr unsigned long work_flags_base = WORK_STRUCT_INACTIVE;
	unsigned long work_flags = work_flags_base;
	struct list_head *head;
	int work_color;

	INIT_WORK_ONSTACK(&barr->work, wq_barrier_func);
	set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&barr->work));
	init_completion(&barr->done);
	barr->task = current;

	if (worker) {
		head = worker->scheduled.next;
		work_color = (int)worker->current_color;
	} else {
		unsigned long *bits = work_data_bits(target);

		head = target->entry.next;
		work_flags |= *bits & WORK_STRUCT_LINKED;
		work_color = get_work_color(*bits);
		__set_bit(WORK_STRUCT_LINKED_BIT, bits);
	}
	pwq->nr_in_flight[work_color]++;
	work_flags |= (unsigned long)work_color_to_flags(work_color);
	insert_work(pwq, &barr->work, head, work_flags);
}

static void check_flush_dependency(struct workqueue_struct *target_wq, struct work_struct *target_work,
				   bool from_cancel)
{
	work_func_t target_func;
	struct worker *worker;

	if (from_cancel || (target_wq->flags & WQ_MEM_RECLAIM))
		return;
	worker = current_wq_worker();
	target_func = target_work ? target_work->func : nullptr;

	WARN_ONCE(current->flags & PF_MEMALLOC, "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%ps",
		  task_pid_nr(current), current->comm, target_wq->name, (void *)target_func);
	WARN_ONCE(worker && ((worker->current_pwq->wq->flags & (WQ_MEM_RECLAIM | __WQ_LEGACY)) == WQ_MEM_RECLAIM),
		  "workqueue: WQ_MEM_RECLAIM %s:%ps is flushing !WQ_MEM_RECLAIM %s:%ps",
		  worker ? worker->current_pwq->wq->name : "", worker ? (void *)worker->current_func : nullptr,
		  target_wq->name, (void *)target_func);
}

static bool start_flush_work(struct work_struct *work, struct wq_barrier *barr, bool from_cancel)
{
	struct worker *worker = nullptr;
	struct worker_pool *pool;
	struct pool_workqueue *pwq;

	rcu_read_lock();
	pool = get_work_pool(work);
	if (!pool) {
		rcu_read_unlock();
		return false;
	}

	raw_spin_lock_irq(&pool->lock);
	pwq = get_work_pwq(work);
	if (pwq) {
		if (unlikely(pwq->pool != pool))
			goto already_gone;
	} else {
		worker = find_worker_executing_work(pool, work);
		if (!worker)
			goto already_gone;
		pwq = worker->current_pwq;
	}

	check_flush_dependency(pwq->wq, work, from_cancel);
	insert_wq_barrier(pwq, barr, work, worker);
	raw_spin_unlock_irq(&pool->lock);
	rcu_read_unlock();
	return true;
already_gone:
	raw_spin_unlock_irq(&pool->lock);
	rcu_read_unlock();
	return false;
}

static bool __flush_work(struct work_struct *work, bool from_cancel)
{
	struct wq_barrier barr;

	if (WARN_ON(!wq_online))
		return false;
	if (WARN_ON(!work->func))
		return false;
	if (!start_flush_work(work, &barr, from_cancel))
		return false;

	/* A cancelled item cannot be queued now: if it last ran on a BH pool,
	 * its barrier runs in a soft interrupt, maybe this CPU's, and must not
	 * be slept on. */
	if (from_cancel) {
		unsigned long data = work_data(work);

		if (!WARN_ON_ONCE(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_BH)) {
			while (!try_wait_for_completion(&barr.done)) {
				local_bh_disable();
				local_bh_enable();
				cpu_relax();
			}
			return true;
		}
	}
	wait_for_completion(&barr.done);
	return true;
}

bool flush_work(struct work_struct *work)
{
	might_sleep();
	return __flush_work(work, false);
}

bool flush_delayed_work(struct delayed_work *dwork)
{
	local_irq_disable();
	if (timer_delete_sync(&dwork->timer))
		__queue_work(dwork->cpu, dwork->wq, &dwork->work);
	local_irq_enable();
	return flush_work(&dwork->work);
}

bool flush_rcu_work(struct rcu_work *rwork)
{
	if (test_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&rwork->work))) {
		rcu_barrier();
		flush_work(&rwork->work);
		return true;
	}
	return flush_work(&rwork->work);
}

/* Under wq->mutex. Returns whether some pwq has items of flush_color. */
static bool flush_workqueue_prep_pwqs(struct workqueue_struct *wq, int flush_color, int work_color)
{
	struct pool_workqueue *pwq;
	bool wait = false;

	if (flush_color >= 0) {
		WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
		atomic_set(&wq->nr_pwqs_to_flush, 1);
	}

	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
		struct worker_pool *pool = pwq->pool;

		raw_spin_lock_irq(&pool->lock);
		if (flush_color >= 0) {
			WARN_ON_ONCE(pwq->flush_color != -1);
			if (pwq->nr_in_flight[flush_color]) {
				pwq->flush_color = flush_color;
				atomic_inc(&wq->nr_pwqs_to_flush);
				wait = true;
			}
		}
		if (work_color >= 0) {
			WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
			pwq->work_color = work_color;
		}
		raw_spin_unlock_irq(&pool->lock);
	}

	if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
		complete(&wq->first_flusher->done);
	return wait;
}

void __flush_workqueue(struct workqueue_struct *wq)
{
	struct wq_flusher this_flusher = {
		.list = LIST_HEAD_INIT(this_flusher.list),
		.flush_color = -1,
		.done = COMPLETION_INITIALIZER(this_flusher.done),
	};
	int next_color;

	if (WARN_ON(!wq_online))
		return;

	mutex_lock(&wq->mutex);
	next_color = work_next_color(wq->work_color);

	if (next_color != wq->flush_color) {
		/* A colour is free: take the current one and advance. */
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
		this_flusher.flush_color = wq->work_color;
		wq->work_color = next_color;

		if (!wq->first_flusher) {
			WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
			wq->first_flusher = &this_flusher;
			if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
				wq->flush_color = next_color;
				wq->first_flusher = nullptr;
				goto out_unlock;
			}
		} else {
			WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
			list_add_tail(&this_flusher.list, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}
	} else {
		/* Every colour is in flight: wait for one. */
		list_add_tail(&this_flusher.list, &wq->flusher_overflow);
	}

	check_flush_dependency(wq, nullptr, false);
	mutex_unlock(&wq->mutex);

	wait_for_completion(&this_flusher.done);

	/* Only the first flusher hands on the flush. */
	if (READ_ONCE(wq->first_flusher) != &this_flusher)
		return;

	mutex_lock(&wq->mutex);
	if (wq->first_flusher != &this_flusher)
		goto out_unlock;

	WRITE_ONCE(wq->first_flusher, nullptr);
	WARN_ON_ONCE(!list_empty(&this_flusher.list));
	WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

	for (;;) {
		struct wq_flusher *next, *tmp;

		list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
			if (next->flush_color != wq->flush_color)
				break;
			list_del_init(&next->list);
			complete(&next->done);
		}

		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
		wq->flush_color = work_next_color(wq->flush_color);

		if (!list_empty(&wq->flusher_overflow)) {
			list_for_each_entry(tmp, &wq->flusher_overflow, list)
				tmp->flush_color = wq->work_color;
			wq->work_color = work_next_color(wq->work_color);
			list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}

		if (list_empty(&wq->flusher_queue)) {
			WARN_ON_ONCE(wq->flush_color != wq->work_color);
			break;
		}

		WARN_ON_ONCE(wq->flush_color == wq->work_color);
		next = list_first_entry(&wq->flusher_queue, struct wq_flusher, list);
		WARN_ON_ONCE(wq->flush_color != next->flush_color);
		list_del_init(&next->list);
		wq->first_flusher = next;
		if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
			break;
		wq->first_flusher = nullptr;
	}
out_unlock:
	mutex_unlock(&wq->mutex);
}

void __warn_flushing_systemwide_wq(void)
{
	pr_warn("WARNING: Flushing system-wide workqueues will be prohibited in near future.\n");
	dump_stack();
}

bool pwq_is_empty(struct pool_workqueue *pwq)
{
	return !pwq->nr_active && list_empty(&pwq->inactive_works);
}

void drain_workqueue(struct workqueue_struct *wq)
{
	unsigned int flush_cnt = 0;
	struct pool_workqueue *pwq;

	mutex_lock(&wq->mutex);
	if (!wq->nr_drainers++)
		wq->flags |= __WQ_DRAINING;
	mutex_unlock(&wq->mutex);
reflush:
	__flush_workqueue(wq);

	mutex_lock(&wq->mutex);
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
		bool drained;

		raw_spin_lock_irq(&pwq->pool->lock);
		drained = pwq_is_empty(pwq);
		raw_spin_unlock_irq(&pwq->pool->lock);
		if (drained)
			continue;
		if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
			pr_warn("workqueue %s: %s() isn't complete after %u tries\n", wq->name, __func__, flush_cnt);
		mutex_unlock(&wq->mutex);
		goto reflush;
	}
	if (!--wq->nr_drainers)
		wq->flags &= ~__WQ_DRAINING;
	mutex_unlock(&wq->mutex);
}

/* ---- cancelling and disabling ---- */

static void work_grab_pending(struct work_struct *work, u32 cflags, unsigned long *irq_flags, int *ret)
{
	do {
		*ret = try_to_grab_pending(work, cflags, irq_flags);
	} while (unlikely(*ret == -EAGAIN) && (cpu_relax(), true));
}

static bool __cancel_work(struct work_struct *work, u32 cflags)
{
	struct work_offq_data offqd;
	unsigned long irq_flags;
	int ret;

	work_grab_pending(work, cflags, &irq_flags, &ret);
	work_offqd_unpack(&offqd, work_data(work));
	if (cflags & WORK_CANCEL_DISABLE) {
		if (offqd.disable < (1U << WORK_OFFQ_DISABLE_BITS) - 1)
			offqd.disable++;
		else
			WARN_ONCE(true, "workqueue: work disable count overflowed\n");
	}
	set_work_pool_and_clear_pending(work, (int)offqd.pool_id, work_offqd_pack_flags(&offqd));
	local_irq_restore(irq_flags);
	return ret;
}

bool enable_work(struct work_struct *work)
{
	struct work_offq_data offqd;
	unsigned long irq_flags;
	int ret;

	work_grab_pending(work, 0, &irq_flags, &ret);
	work_offqd_unpack(&offqd, work_data(work));
	if (offqd.disable > 0)
		offqd.disable--;
	else
		WARN_ONCE(true, "workqueue: work disable count underflowed\n");
	set_work_pool_and_clear_pending(work, (int)offqd.pool_id, work_offqd_pack_flags(&offqd));
	local_irq_restore(irq_flags);
	return !offqd.disable;
}

static bool __cancel_work_sync(struct work_struct *work, u32 cflags)
{
	bool ret;

	/* Disabled meanwhile, so that it cannot queue itself again. */
	ret = __cancel_work(work, cflags | WORK_CANCEL_DISABLE);
	if (work_data(work) & WORK_OFFQ_BH)
		WARN_ON_ONCE(in_hardirq());
	else
		might_sleep();

	/* Early in start-up nothing can be running. */
	if (wq_online)
		__flush_work(work, true);
	if (!(cflags & WORK_CANCEL_DISABLE))
		enable_work(work);
	return ret;
}

bool cancel_work(struct work_struct *work) { return __cancel_work(work, 0); }
bool cancel_work_sync(struct work_struct *work) { return __cancel_work_sync(work, 0); }
bool cancel_delayed_work(struct delayed_work *dwork) { return __cancel_work(&dwork->work, WORK_CANCEL_DELAYED); }
bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
	return __cancel_work_sync(&dwork->work, WORK_CANCEL_DELAYED);
}
bool disable_work(struct work_struct *work) { return __cancel_work(work, WORK_CANCEL_DISABLE); }
bool disable_work_sync(struct work_struct *work) { return __cancel_work_sync(work, WORK_CANCEL_DISABLE); }
bool disable_delayed_work(struct delayed_work *dwork)
{
	return __cancel_work(&dwork->work, WORK_CANCEL_DELAYED | WORK_CANCEL_DISABLE);
}
bool disable_delayed_work_sync(struct delayed_work *dwork)
{
	return __cancel_work_sync(&dwork->work, WORK_CANCEL_DELAYED | WORK_CANCEL_DISABLE);
}
bool enable_delayed_work(struct delayed_work *dwork) { return enable_work(&dwork->work); }

