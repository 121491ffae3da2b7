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
// scheduler tells us when a worker blocks (wq_worker_sleeping) and the pool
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

/* The per-CPU pools of one CPU: normal, then high priority. */
struct std_pools {
	struct worker_pool pool[NR_STD_WORKER_POOLS];
};

static DEFINE_PER_CPU(struct std_pools, cpu_worker_pools);
static DEFINE_PER_CPU(struct std_pools, bh_worker_pools);
/* Round-robin position of unbound queueing, per CPU. */
static DEFINE_PER_CPU(int, wq_rr_cpu_last);

static struct kmem_cache *pwq_cache;
static struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
static struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
/* Used while CPUs come and go; under wq_pool_mutex. */
static struct workqueue_attrs *unbound_wq_update_pwq_attrs_buf;
/* Unbound pools by attribute hash; under wq_pool_mutex. */
static struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];
/* Waiters for a pool's manager to finish. */
static DECLARE_WAIT_QUEUE_HEAD(manager_wait);
static bool wq_topo_initialized;
static bool workqueue_freezing;

extern "C" {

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

static void rcu_free_pool(struct rcu_head *rcu);
static void pwq_release_workfn(struct work_struct *work);
static void idle_worker_timeout(struct timer_list *t);
static void idle_cull_fn(struct work_struct *work);
static void pool_mayday_timeout(struct timer_list *t);
static void mayday_cursor_func(struct work_struct *work);
static bool kick_pool(struct worker_pool *pool);
static void show_pwq(struct pool_workqueue *pwq);

#define for_each_std_pool(pool, pools)                                                 \
	for ((pool) = &(pools)->pool[0]; (pool) < &(pools)->pool[NR_STD_WORKER_POOLS]; \
	     (pool)++)
#define for_each_cpu_worker_pool(pool, cpu) for_each_std_pool(pool, &per_cpu(cpu_worker_pools, cpu))
#define for_each_bh_worker_pool(pool, cpu) for_each_std_pool(pool, &per_cpu(bh_worker_pools, cpu))

static const char *pool_nice_suffix(const struct worker_pool *pool) { return pool->attrs->nice < 0 ? "H" : ""; }

static struct worker_pool *std_pool(struct std_pools *pools, bool highpri) { return &pools->pool[highpri ? 1 : 0]; }

/* ---- the data word ---- */

static unsigned long work_data(struct work_struct *work) { return (unsigned long)atomic_long_read(&work->data); }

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

static struct pool_workqueue *get_work_pwq(struct work_struct *work)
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

static struct wq_node_nr_active *wq_node_nr_active(struct workqueue_struct *wq, int node)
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
	/* Pairs with the barrier of the decrement: either we see its count or
	 * it sees us on the list. */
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
	move_linked_works(work, &pwq->pool->worklist, nullptr);
	atomic_long_set(&work->data, (long)(data & ~WORK_STRUCT_INACTIVE));
}

/* Pool lock held. */
static bool pwq_activate_first_inactive(struct pool_workqueue *pwq, bool fill)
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
 * take, so releases run on a thread of their own, "pool_workqueue_release".
 * Provisional: a private queue served by that thread, until kernel-thread
 * workers exist to carry it. */
static LIST_HEAD(pwq_release_list);
static DEFINE_RAW_SPINLOCK(pwq_release_lock);
static struct task_struct *pwq_release_task;

static void queue_pwq_release(struct pool_workqueue *pwq)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&pwq_release_lock, flags);
	list_add_tail(&pwq->release_work.entry, &pwq_release_list);
	raw_spin_unlock_irqrestore(&pwq_release_lock, flags);
	if (pwq_release_task)
		wake_up_process(pwq_release_task);
}

static int pwq_release_thread(void *unused)
{
	for (;;) {
		struct work_struct *work = nullptr;

		set_current_state(TASK_IDLE);
		raw_spin_lock_irq(&pwq_release_lock);
		if (!list_empty(&pwq_release_list)) {
			work = list_first_entry(&pwq_release_list, struct work_struct, entry);
			list_del_init(&work->entry);
		}
		raw_spin_unlock_irq(&pwq_release_lock);
		if (!work) {
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		work->func(work);
		cond_resched();
	}
	return 0;
}

/* Waits for the releases queued so far. */
static void flush_pwq_releases(void)
{
	for (;;) {
		raw_spin_lock_irq(&pwq_release_lock);
		bool empty = list_empty(&pwq_release_list);
		raw_spin_unlock_irq(&pwq_release_lock);
		if (empty || !pwq_release_task)
			return;
		schedule_timeout_uninterruptible(1);
	}
}

static void get_pwq(struct pool_workqueue *pwq)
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
	queue_pwq_release(pwq);
}

static void put_pwq_unlocked(struct pool_workqueue *pwq)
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

static struct pool_workqueue *wq_cpu_pwq(struct workqueue_struct *wq, int cpu)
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

	/* Behind any inactive item, so that order survives limit changes. */
	if (list_empty(&pwq->inactive_works) && pwq_tryinc_nr_active(pwq, false)) {
		if (list_empty(&pool->worklist))
			pool->watchdog_ts = jiffies;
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

/* Claims a pending item. 1: it was pending and is now ours, off every
 * list; 0: it was idle and PENDING is now ours; -EAGAIN: it is moving,
 * try again. On 1 and 0 interrupts stay off, their state in *irq_flags. */
static int try_to_grab_pending(struct work_struct *work, u32 cflags, unsigned long *irq_flags)
{
	struct worker_pool *pool;
	struct pool_workqueue *pwq;

	local_irq_save(*irq_flags);

	if (cflags & WORK_CANCEL_DELAYED) {
		struct delayed_work *dwork = to_delayed_work(work);

		/* A timer deleted here owned PENDING; it is ours now. */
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

static struct worker *first_idle_worker(struct worker_pool *pool)
{
	return list_first_entry_or_null(&pool->idle_list, struct worker, entry);
}

static void bh_pool_kick(struct worker_pool *pool);

static bool kick_pool(struct worker_pool *pool)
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

static const struct cpumask *pool_allowed_cpus(struct worker_pool *pool)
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

static void unbind_worker(struct worker *worker)
{
	lockdep_assert_held(&wq_pool_attach_mutex);
	kthread_set_per_cpu(worker->task, -1);
	if (cpumask_intersects(wq_unbound_cpumask, cpu_active_mask))
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, wq_unbound_cpumask) < 0);
	else
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, cpu_possible_mask) < 0);
}

static void detach_worker(struct worker *worker)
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

static struct worker *create_worker(struct worker_pool *pool)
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

static void reap_dying_workers(struct list_head *cull_list)
{
	struct worker *worker, *tmp;

	list_for_each_entry_safe(worker, tmp, cull_list, entry) {
		list_del_init(&worker->entry);
		kthread_stop_put(worker->task);
		kfree(worker);
	}
}

/* Pool lock and wq_pool_attach_mutex held. */
static void set_worker_dying(struct worker *worker, struct list_head *list)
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

static void idle_worker_timeout(struct timer_list *t)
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

static void idle_cull_fn(struct work_struct *work)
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

static void pool_mayday_timeout(struct timer_list *t)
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

static void mayday_cursor_func(struct work_struct *work)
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

static unsigned int rcu_depth(void) { return (unsigned int)rcu_read_lock_nesting; }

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
	func(work);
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

static const struct cpumask *unbound_effective_cpumask(struct workqueue_struct *wq)
{
	return wq->dfl_pwq->pool->attrs->__pod_cpumask;
}

/* wq_pool_mutex held. */
static int init_rescuer(struct workqueue_struct *wq)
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

/* Provisional: another CPU's pool is reached through a cross-CPU call
 * until hard-interrupt work items exist to carry the kick. */
static void bh_pool_kick_remote(void *info)
{
	raise_bh_softirq((struct worker_pool *)info);
}

static void bh_pool_kick(struct worker_pool *pool)
{
	if (unlikely(pool->cpu != (int)smp_processor_id() && !(pool->flags & POOL_BH_DRAINING))) {
		smp_call_function_single(pool->cpu, bh_pool_kick_remote, pool, 0);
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

struct wq_barrier {
	struct work_struct work;
	struct completion done;
	struct task_struct *task;
};

static void wq_barrier_func(struct work_struct *work)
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

static bool pwq_is_empty(struct pool_workqueue *pwq)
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

/* ---- pools and pool workqueues ---- */

static int init_worker_pool(struct worker_pool *pool)
{
	raw_spin_lock_init(&pool->lock);
	pool->id = -1;
	pool->cpu = -1;
	pool->node = NUMA_NO_NODE;
	pool->flags |= POOL_DISASSOCIATED;
	pool->watchdog_ts = jiffies;
	INIT_LIST_HEAD(&pool->worklist);
	INIT_LIST_HEAD(&pool->idle_list);
	for (struct hlist_head &h : pool->busy_hash)
		INIT_HLIST_HEAD(&h);
	timer_setup(&pool->idle_timer, idle_worker_timeout, TIMER_DEFERRABLE);
	INIT_WORK(&pool->idle_cull_work, idle_cull_fn);
	timer_setup(&pool->mayday_timer, pool_mayday_timeout, 0);
	INIT_LIST_HEAD(&pool->workers);
	ida_init(&pool->worker_ida);
	INIT_HLIST_NODE(&pool->hash_node);
	pool->refcnt = 1;

	pool->attrs = alloc_workqueue_attrs();
	if (!pool->attrs)
		return -ENOMEM;
	wqattrs_clear_for_pool(pool->attrs);
	return 0;
}

/* wq_pool_mutex held. */
static int worker_pool_assign_id(struct worker_pool *pool)
{
	int ret = idr_alloc(&worker_pool_idr, pool, 0, (int)WORK_OFFQ_POOL_NONE, GFP_KERNEL);

	if (ret >= 0) {
		pool->id = ret;
		return 0;
	}
	return ret;
}

static void init_cpu_worker_pool(struct worker_pool *pool, int cpu, int nice)
{
	BUG_ON(init_worker_pool(pool));
	pool->cpu = cpu;
	cpumask_clear(pool->attrs->cpumask);
	cpumask_set_cpu((unsigned int)cpu, pool->attrs->cpumask);
	cpumask_copy(pool->attrs->__pod_cpumask, pool->attrs->cpumask);
	pool->attrs->nice = nice;
	pool->attrs->affn_strict = true;
	pool->node = cpu_to_node(cpu);

	mutex_lock(&wq_pool_mutex);
	BUG_ON(worker_pool_assign_id(pool));
	mutex_unlock(&wq_pool_mutex);
}

static void rcu_free_pool(struct rcu_head *rcu)
{
	struct worker_pool *pool = container_of(rcu, struct worker_pool, rcu);

	ida_destroy(&pool->worker_ida);
	free_workqueue_attrs(pool->attrs);
	kfree(pool);
}

/* wq_pool_mutex held. */
static void put_unbound_pool(struct worker_pool *pool)
{
	struct worker *worker;
	LIST_HEAD(cull_list);

	lockdep_assert_held(&wq_pool_mutex);
	if (--pool->refcnt)
		return;
	if (WARN_ON(!(pool->cpu < 0)) || WARN_ON(!list_empty(&pool->worklist)))
		return;

	if (pool->id >= 0)
		idr_remove(&worker_pool_idr, (unsigned long)pool->id);
	hlist_del_init(&pool->hash_node);

	/* Become the manager for good, so that no worker is created again. */
	for (;;) {
		wait_event(manager_wait, !(READ_ONCE(pool->flags) & POOL_MANAGER_ACTIVE));
		mutex_lock(&wq_pool_attach_mutex);
		raw_spin_lock_irq(&pool->lock);
		if (!(pool->flags & POOL_MANAGER_ACTIVE)) {
			pool->flags |= POOL_MANAGER_ACTIVE;
			break;
		}
		raw_spin_unlock_irq(&pool->lock);
		mutex_unlock(&wq_pool_attach_mutex);
	}

	while ((worker = first_idle_worker(pool)))
		set_worker_dying(worker, &cull_list);
	WARN_ON(pool->nr_workers || pool->nr_idle);
	raw_spin_unlock_irq(&pool->lock);

	list_for_each_entry(worker, &cull_list, entry)
		detach_worker(worker);
	mutex_unlock(&wq_pool_attach_mutex);
	reap_dying_workers(&cull_list);

	timer_delete_sync(&pool->idle_timer);
	cancel_work_sync(&pool->idle_cull_work);
	timer_delete_sync(&pool->mayday_timer);

	/* Lookups under RCU may still see it. */
	call_rcu(&pool->rcu, rcu_free_pool);
}

/* wq_pool_mutex held. */
static struct worker_pool *get_unbound_pool(const struct workqueue_attrs *attrs)
{
	struct wq_pod_type *pt = &wq_pod_types[WQ_AFFN_NUMA];
	u32 hash = wqattrs_hash(attrs);
	unsigned int bucket = (hash * 0x61C88647U) >> (32 - UNBOUND_POOL_HASH_ORDER);
	struct worker_pool *pool;
	int pod, node = NUMA_NO_NODE;

	lockdep_assert_held(&wq_pool_mutex);

	hlist_for_each_entry(pool, &unbound_pool_hash[bucket], hash_node) {
		if (wqattrs_equal(pool->attrs, attrs)) {
			pool->refcnt++;
			return pool;
		}
	}

	for (pod = 0; pod < pt->nr_pods; pod++) {
		if (cpumask_subset(attrs->__pod_cpumask, pt->pod_cpus[pod])) {
			node = pt->pod_node[pod];
			break;
		}
	}

	pool = (struct worker_pool *)kzalloc_node(sizeof(*pool), GFP_KERNEL, node);
	if (!pool || init_worker_pool(pool) < 0)
		goto fail;

	pool->node = node;
	copy_workqueue_attrs(pool->attrs, attrs);
	wqattrs_clear_for_pool(pool->attrs);

	if (worker_pool_assign_id(pool) < 0)
		goto fail;
	if (wq_online && !create_worker(pool))
		goto fail;

	hlist_add_head(&pool->hash_node, &unbound_pool_hash[bucket]);
	return pool;
fail:
	if (pool) {
		if (pool->attrs)
			put_unbound_pool(pool);
		else
			kfree(pool);
	}
	return nullptr;
}

static void rcu_free_pwq(struct rcu_head *rcu)
{
	kmem_cache_free(pwq_cache, container_of(rcu, struct pool_workqueue, rcu));
}

static void rcu_free_wq(struct rcu_head *rcu)
{
	struct workqueue_struct *wq = container_of(rcu, struct workqueue_struct, rcu);

	if (wq->flags & WQ_UNBOUND) {
		for (unsigned int node = 0; node <= nr_node_ids; node++)
			kfree(wq->node_nr_active[node]);
	}
	kfree(wq->cpu_pwq);
	free_workqueue_attrs(wq->unbound_attrs);
	kfree(wq);
}

/* pwq_release_worker: a pwq's last reference is gone. */
static void pwq_release_workfn(struct work_struct *work)
{
	struct pool_workqueue *pwq = container_of(work, struct pool_workqueue, release_work);
	struct workqueue_struct *wq = pwq->wq;
	struct worker_pool *pool = pwq->pool;
	bool is_last = false;

	if (!list_empty(&pwq->pwqs_node)) {
		mutex_lock(&wq->mutex);
		list_del_rcu(&pwq->pwqs_node);
		is_last = list_empty(&wq->pwqs);

		/* The oldest pwq of an ordered queue may start now. */
		if (!is_last && (wq->flags & __WQ_ORDERED)) {
			struct pool_workqueue *oldest = list_first_entry(&wq->pwqs, struct pool_workqueue, pwqs_node);

			raw_spin_lock_irq(&oldest->pool->lock);
			oldest->plugged = false;
			if (pwq_activate_first_inactive(oldest, true))
				kick_pool(oldest->pool);
			raw_spin_unlock_irq(&oldest->pool->lock);
		}
		mutex_unlock(&wq->mutex);
	}

	if (wq->flags & WQ_UNBOUND) {
		mutex_lock(&wq_pool_mutex);
		put_unbound_pool(pool);
		mutex_unlock(&wq_pool_mutex);
	}

	if (!list_empty(&pwq->pending_node)) {
		struct wq_node_nr_active *nna = wq_node_nr_active(wq, pool->node);

		raw_spin_lock_irq(&nna->lock);
		list_del_init(&pwq->pending_node);
		raw_spin_unlock_irq(&nna->lock);
	}

	call_rcu(&pwq->rcu, rcu_free_pwq);
	/* The last pwq goes only when the workqueue is being destroyed. */
	if (is_last)
		call_rcu(&wq->rcu, rcu_free_wq);
}

static void init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq, struct worker_pool *pool)
{
	BUG_ON((unsigned long)pwq & ~WORK_STRUCT_WQ_DATA_MASK);

	memset(pwq, 0, sizeof(*pwq));
	pwq->pool = pool;
	pwq->wq = wq;
	pwq->flush_color = -1;
	pwq->refcnt = 1;
	INIT_LIST_HEAD(&pwq->inactive_works);
	INIT_LIST_HEAD(&pwq->pending_node);
	INIT_LIST_HEAD(&pwq->pwqs_node);
	INIT_LIST_HEAD(&pwq->mayday_node);
	INIT_WORK(&pwq->release_work, pwq_release_workfn);
	INIT_WORK(&pwq->mayday_cursor, mayday_cursor_func);
	atomic_long_set(&pwq->mayday_cursor.data,
			(long)((unsigned long)pwq | WORK_STRUCT_PENDING | WORK_STRUCT_INACTIVE | WORK_STRUCT_PWQ));
}

/* wq->mutex held. */
static void link_pwq(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;

	lockdep_assert_held(&wq->mutex);
	if (!list_empty(&pwq->pwqs_node))
		return;
	pwq->work_color = wq->work_color;
	list_add_tail_rcu(&pwq->pwqs_node, &wq->pwqs);
}

/* wq_pool_mutex held. */
static struct pool_workqueue *alloc_unbound_pwq(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	struct worker_pool *pool;
	struct pool_workqueue *pwq;

	lockdep_assert_held(&wq_pool_mutex);
	pool = get_unbound_pool(attrs);
	if (!pool)
		return nullptr;
	pwq = (struct pool_workqueue *)kmem_cache_alloc_node(pwq_cache, GFP_KERNEL, pool->node);
	if (!pwq) {
		put_unbound_pool(pool);
		return nullptr;
	}
	init_pwq(pwq, wq, pool);
	return pwq;
}

/* wq_pool_mutex and wq->mutex held; returns the replaced pwq. */
static struct pool_workqueue *install_unbound_pwq(struct workqueue_struct *wq, int cpu, struct pool_workqueue *pwq)
{
	struct pool_workqueue **slot = cpu >= 0 ? &wq->cpu_pwq[cpu] : &wq->dfl_pwq;
	struct pool_workqueue *old_pwq;

	lockdep_assert_held(&wq_pool_mutex);
	lockdep_assert_held(&wq->mutex);
	link_pwq(pwq);
	old_pwq = *slot;
	rcu_assign_pointer(*slot, pwq);
	return old_pwq;
}

void wq_update_node_max_active(struct workqueue_struct *wq, int off_cpu)
{
	int min_active = READ_ONCE(wq->min_active);
	int max_active = READ_ONCE(wq->max_active);
	const struct cpumask *effective;
	int node, node_cpus, total_cpus;

	lockdep_assert_held(&wq->mutex);
	if (!wq_topo_initialized || !(wq->flags & WQ_UNBOUND))
		return;

	effective = unbound_effective_cpumask(wq);
	if (off_cpu >= 0 && !cpumask_test_cpu(off_cpu, effective))
		off_cpu = -1;

	total_cpus = (int)cpumask_weight_and(effective, cpu_online_mask);
	if (off_cpu >= 0)
		total_cpus--;

	for_each_node(node) {
		if (!total_cpus) {
			wq_node_nr_active(wq, node)->max = min_active;
			continue;
		}
		node_cpus = (int)cpumask_weight_and(effective, cpumask_of_node(node));
		if (off_cpu >= 0 && cpu_to_node(off_cpu) == node)
			node_cpus--;
		wq_node_nr_active(wq, node)->max = wq_node_max_active(max_active, min_active, node_cpus, total_cpus);
	}
	wq_node_nr_active(wq, NUMA_NO_NODE)->max = max_active;
}

/* wq->mutex held. */
static void wq_adjust_max_active(struct workqueue_struct *wq)
{
	bool activated;
	int new_max, new_min;

	lockdep_assert_held(&wq->mutex);
	if ((wq->flags & WQ_FREEZABLE) && workqueue_freezing) {
		new_max = 0;
		new_min = 0;
	} else {
		new_max = wq->saved_max_active;
		new_min = wq->saved_min_active;
	}
	if (wq->max_active == new_max && wq->min_active == new_min)
		return;

	WRITE_ONCE(wq->max_active, new_max);
	WRITE_ONCE(wq->min_active, new_min);
	if (wq->flags & WQ_UNBOUND)
		wq_update_node_max_active(wq, -1);
	if (!new_max)
		return;

	/* One item per pwq and pass keeps the activations fair. */
	do {
		struct pool_workqueue *pwq;

		activated = false;
		list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
			unsigned long irq_flags;

			raw_spin_lock_irqsave(&pwq->pool->lock, irq_flags);
			if (pwq_activate_first_inactive(pwq, true)) {
				activated = true;
				kick_pool(pwq->pool);
			}
			raw_spin_unlock_irqrestore(&pwq->pool->lock, irq_flags);
		}
	} while (activated);
}

/* ---- applying attributes to unbound queues ---- */

struct apply_wqattrs_ctx {
	struct workqueue_struct *wq;
	struct workqueue_attrs *attrs;
	struct list_head list;
	struct pool_workqueue *dfl_pwq;
	struct pool_workqueue *pwq_tbl[];
};

/* wq_pool_mutex held. */
static void apply_wqattrs_cleanup(struct apply_wqattrs_ctx *ctx)
{
	if (!ctx)
		return;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		put_pwq_unlocked(ctx->pwq_tbl[cpu]);
	put_pwq_unlocked(ctx->dfl_pwq);
	free_workqueue_attrs(ctx->attrs);
	kfree(ctx);
}

/* wq_pool_mutex held. Every pwq is allocated before any is installed. */
static struct apply_wqattrs_ctx *apply_wqattrs_prepare(struct workqueue_struct *wq,
						       const struct workqueue_attrs *attrs,
						       const struct cpumask *unbound_cpumask)
{
	struct apply_wqattrs_ctx *ctx;
	struct workqueue_attrs *new_attrs;
	unsigned int cpu;

	lockdep_assert_held(&wq_pool_mutex);
	if (WARN_ON(attrs->affn_scope < 0 || attrs->affn_scope >= WQ_AFFN_NR_TYPES))
		return (struct apply_wqattrs_ctx *)ERR_PTR(-EINVAL);

	ctx = (struct apply_wqattrs_ctx *)kzalloc(sizeof(*ctx) + nr_cpu_ids * sizeof(ctx->pwq_tbl[0]), GFP_KERNEL);
	new_attrs = alloc_workqueue_attrs();
	if (!ctx || !new_attrs)
		goto out_free;

	copy_workqueue_attrs(new_attrs, attrs);
	wqattrs_actualize_cpumask(new_attrs, unbound_cpumask);
	cpumask_copy(new_attrs->__pod_cpumask, new_attrs->cpumask);
	ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
	if (!ctx->dfl_pwq)
		goto out_free;

	for_each_possible_cpu(cpu) {
		if (new_attrs->ordered) {
			ctx->dfl_pwq->refcnt++;
			ctx->pwq_tbl[cpu] = ctx->dfl_pwq;
		} else {
			wq_calc_pod_cpumask(new_attrs, (int)cpu, wq_online_cpumask);
			ctx->pwq_tbl[cpu] = alloc_unbound_pwq(wq, new_attrs);
			if (!ctx->pwq_tbl[cpu])
				goto out_free;
		}
	}

	/* What the user asked, limited to the possible CPUs. */
	copy_workqueue_attrs(new_attrs, attrs);
	cpumask_and(new_attrs->cpumask, new_attrs->cpumask, cpu_possible_mask);
	cpumask_copy(new_attrs->__pod_cpumask, new_attrs->cpumask);
	ctx->attrs = new_attrs;

	/* New items of an ordered queue wait until the old pwqs drained. */
	if ((wq->flags & __WQ_ORDERED) && !list_empty(&wq->pwqs))
		ctx->dfl_pwq->plugged = true;

	ctx->wq = wq;
	return ctx;
out_free:
	free_workqueue_attrs(new_attrs);
	apply_wqattrs_cleanup(ctx);
	return (struct apply_wqattrs_ctx *)ERR_PTR(-ENOMEM);
}

static void apply_wqattrs_commit(struct apply_wqattrs_ctx *ctx)
{
	struct workqueue_struct *wq = ctx->wq;
	unsigned int cpu;

	mutex_lock(&wq->mutex);
	copy_workqueue_attrs(wq->unbound_attrs, ctx->attrs);
	for_each_possible_cpu(cpu)
		ctx->pwq_tbl[cpu] = install_unbound_pwq(wq, (int)cpu, ctx->pwq_tbl[cpu]);
	ctx->dfl_pwq = install_unbound_pwq(wq, -1, ctx->dfl_pwq);
	wq_update_node_max_active(wq, -1);
	if (wq->rescuer)
		set_cpus_allowed_ptr(wq->rescuer->task, unbound_effective_cpumask(wq));
	mutex_unlock(&wq->mutex);
}

int apply_workqueue_attrs_locked(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	struct apply_wqattrs_ctx *ctx;

	if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
		return -EINVAL;
	ctx = apply_wqattrs_prepare(wq, attrs, wq_unbound_cpumask);
	if (IS_ERR(ctx))
		return (int)PTR_ERR(ctx);
	apply_wqattrs_commit(ctx);
	apply_wqattrs_cleanup(ctx);
	return 0;
}

int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	mutex_lock(&wq_pool_mutex);
	int ret = apply_workqueue_attrs_locked(wq, attrs);
	mutex_unlock(&wq_pool_mutex);
	return ret;
}

void unbound_wq_update_pwq(struct workqueue_struct *wq, int cpu)
{
	struct pool_workqueue *old_pwq = nullptr, *pwq;
	struct workqueue_attrs *target_attrs;

	lockdep_assert_held(&wq_pool_mutex);
	if (!(wq->flags & WQ_UNBOUND) || wq->unbound_attrs->ordered)
		return;

	target_attrs = unbound_wq_update_pwq_attrs_buf;
	copy_workqueue_attrs(target_attrs, wq->unbound_attrs);
	wqattrs_actualize_cpumask(target_attrs, wq_unbound_cpumask);
	wq_calc_pod_cpumask(target_attrs, cpu, wq_online_cpumask);
	if (wqattrs_equal(target_attrs, wq->cpu_pwq[cpu]->pool->attrs))
		return;

	pwq = alloc_unbound_pwq(wq, target_attrs);
	if (!pwq) {
		pr_warn("workqueue: allocation failed while updating CPU pod affinity of \"%s\"\n", wq->name);
		mutex_lock(&wq->mutex);
		raw_spin_lock_irq(&wq->dfl_pwq->pool->lock);
		get_pwq(wq->dfl_pwq);
		raw_spin_unlock_irq(&wq->dfl_pwq->pool->lock);
		old_pwq = install_unbound_pwq(wq, cpu, wq->dfl_pwq);
		mutex_unlock(&wq->mutex);
	} else {
		mutex_lock(&wq->mutex);
		old_pwq = install_unbound_pwq(wq, cpu, pwq);
		mutex_unlock(&wq->mutex);
	}
	put_pwq_unlocked(old_pwq);
}

/* wq_pool_mutex held. */
int workqueue_apply_unbound_cpumask(const struct cpumask *unbound_cpumask)
{
	LIST_HEAD(ctxs);
	struct workqueue_struct *wq;
	struct apply_wqattrs_ctx *ctx, *n;
	int ret = 0;

	lockdep_assert_held(&wq_pool_mutex);
	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQ_UNBOUND) || (wq->flags & __WQ_DESTROYING))
			continue;
		ctx = apply_wqattrs_prepare(wq, wq->unbound_attrs, unbound_cpumask);
		if (IS_ERR(ctx)) {
			ret = (int)PTR_ERR(ctx);
			break;
		}
		list_add_tail(&ctx->list, &ctxs);
	}
	list_for_each_entry_safe(ctx, n, &ctxs, list) {
		if (!ret)
			apply_wqattrs_commit(ctx);
		apply_wqattrs_cleanup(ctx);
	}
	if (!ret) {
		mutex_lock(&wq_pool_attach_mutex);
		cpumask_copy(wq_unbound_cpumask, unbound_cpumask);
		mutex_unlock(&wq_pool_attach_mutex);
	}
	return ret;
}

int workqueue_unbound_exclude_cpumask(const struct cpumask *exclude_cpumask)
{
	cpumask_var_t cpumask;
	int ret = 0;

	if (!zalloc_cpumask_var(&cpumask, GFP_KERNEL))
		return -ENOMEM;
	mutex_lock(&wq_pool_mutex);
	if (!cpumask_andnot(cpumask, wq_requested_unbound_cpumask, exclude_cpumask))
		cpumask_copy(cpumask, wq_requested_unbound_cpumask);
	if (!cpumask_equal(cpumask, wq_unbound_cpumask))
		ret = workqueue_apply_unbound_cpumask(cpumask);
	if (!ret)
		cpumask_copy(wq_isolated_cpumask, exclude_cpumask);
	mutex_unlock(&wq_pool_mutex);
	free_cpumask_var(cpumask);
	return ret;
}

/* ---- creating and destroying workqueues ---- */

static int alloc_and_link_pwqs(struct workqueue_struct *wq)
{
	bool highpri = wq->flags & WQ_HIGHPRI;
	unsigned int cpu;
	int ret;

	lockdep_assert_held(&wq_pool_mutex);
	wq->cpu_pwq = (struct pool_workqueue **)kcalloc(nr_cpu_ids, sizeof(wq->cpu_pwq[0]), GFP_KERNEL);
	if (!wq->cpu_pwq)
		return -ENOMEM;

	if (!(wq->flags & WQ_UNBOUND)) {
		for_each_possible_cpu(cpu) {
			struct std_pools *pools =
				(wq->flags & WQ_BH) ? &per_cpu(bh_worker_pools, cpu) : &per_cpu(cpu_worker_pools, cpu);
			struct worker_pool *pool = std_pool(pools, highpri);
			struct pool_workqueue *pwq =
				(struct pool_workqueue *)kmem_cache_alloc_node(pwq_cache, GFP_KERNEL, pool->node);

			if (!pwq)
				goto enomem;
			init_pwq(pwq, wq, pool);
			wq->cpu_pwq[cpu] = pwq;
			mutex_lock(&wq->mutex);
			link_pwq(pwq);
			mutex_unlock(&wq->mutex);
		}
		return 0;
	}

	if (wq->flags & __WQ_ORDERED) {
		struct pool_workqueue *dfl_pwq;

		ret = apply_workqueue_attrs_locked(wq, ordered_wq_attrs[highpri]);
		dfl_pwq = rcu_access_pointer(wq->dfl_pwq);
		WARN(!ret && (wq->pwqs.next != &dfl_pwq->pwqs_node || wq->pwqs.prev != &dfl_pwq->pwqs_node),
		     "ordering guarantee broken for workqueue %s\n", wq->name);
	} else {
		ret = apply_workqueue_attrs_locked(wq, unbound_std_wq_attrs[highpri]);
	}
	return ret;

enomem:
	for_each_possible_cpu(cpu) {
		struct pool_workqueue *pwq = wq->cpu_pwq[cpu];

		if (pwq)
			kmem_cache_free(pwq_cache, pwq);
	}
	kfree(wq->cpu_pwq);
	wq->cpu_pwq = nullptr;
	return -ENOMEM;
}

static void free_node_nr_active(struct workqueue_struct *wq)
{
	for (unsigned int node = 0; node <= nr_node_ids; node++) {
		kfree(wq->node_nr_active[node]);
		wq->node_nr_active[node] = nullptr;
	}
}

static int alloc_node_nr_active(struct workqueue_struct *wq)
{
	for (unsigned int node = 0; node <= nr_node_ids; node++) {
		int nid = node < nr_node_ids ? (int)node : NUMA_NO_NODE;
		struct wq_node_nr_active *nna =
			(struct wq_node_nr_active *)kzalloc_node(sizeof(*nna), GFP_KERNEL, nid);

		if (!nna) {
			free_node_nr_active(wq);
			return -ENOMEM;
		}
		nna->max = WQ_DFL_MIN_ACTIVE;
		atomic_set(&nna->nr, 0);
		raw_spin_lock_init(&nna->lock);
		INIT_LIST_HEAD(&nna->pending_pwqs);
		wq->node_nr_active[node] = nna;
	}
	return 0;
}

static struct workqueue_struct *__alloc_workqueue(const char *fmt, unsigned int flags, int max_active,
						  va_list args)
{
	struct workqueue_struct *wq;
	size_t wq_size;
	int name_len;

	if (flags & WQ_BH) {
		if (WARN_ON_ONCE(flags & ~__WQ_BH_ALLOWS))
			return nullptr;
		if (WARN_ON_ONCE(max_active))
			return nullptr;
	}

	if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
		flags |= WQ_UNBOUND;

	wq_size = sizeof(*wq);
	if (flags & WQ_UNBOUND)
		wq_size += sizeof(wq->node_nr_active[0]) * (nr_node_ids + 1);
	wq = (struct workqueue_struct *)kzalloc(wq_size, GFP_KERNEL);
	if (!wq)
		return nullptr;
	if (flags & WQ_UNBOUND) {
		wq->unbound_attrs = alloc_workqueue_attrs();
		if (!wq->unbound_attrs)
			goto err_free_wq;
	}

	name_len = vsnprintf(wq->name, sizeof(wq->name), fmt, args);
	if (name_len >= WQ_NAME_LEN)
		pr_warn_once("workqueue: name exceeds WQ_NAME_LEN. Truncating to: %s\n", wq->name);

	if (flags & WQ_BH)
		max_active = INT_MAX;
	else {
		max_active = max_active ?: WQ_DFL_ACTIVE;
		max_active = wq_clamp_max_active(max_active, flags, wq->name);
	}

	wq->flags = flags;
	wq->max_active = max_active;
	wq->min_active = min(max_active, (int)WQ_DFL_MIN_ACTIVE);
	wq->saved_max_active = wq->max_active;
	wq->saved_min_active = wq->min_active;
	mutex_init(&wq->mutex);
	atomic_set(&wq->nr_pwqs_to_flush, 0);
	INIT_LIST_HEAD(&wq->pwqs);
	INIT_LIST_HEAD(&wq->flusher_queue);
	INIT_LIST_HEAD(&wq->flusher_overflow);
	INIT_LIST_HEAD(&wq->maydays);
	INIT_LIST_HEAD(&wq->list);

	if ((flags & WQ_UNBOUND) && alloc_node_nr_active(wq) < 0)
		goto err_free_wq;

	mutex_lock(&wq_pool_mutex);
	if (alloc_and_link_pwqs(wq) < 0)
		goto err_unlock_free_node_nr_active;

	mutex_lock(&wq->mutex);
	wq_adjust_max_active(wq);
	mutex_unlock(&wq->mutex);
	list_add_tail_rcu(&wq->list, &workqueues);

	if (wq_online && init_rescuer(wq) < 0)
		goto err_unlock_destroy;
	mutex_unlock(&wq_pool_mutex);

	if ((wq->flags & WQ_SYSFS) && workqueue_sysfs_register(wq))
		goto err_destroy;
	return wq;

err_unlock_free_node_nr_active:
	mutex_unlock(&wq_pool_mutex);
	/* Releases of pwqs made for unbound queues still refer to wq. */
	if (wq->flags & WQ_UNBOUND) {
		flush_pwq_releases();
		free_node_nr_active(wq);
	}
err_free_wq:
	free_workqueue_attrs(wq->unbound_attrs);
	kfree(wq);
	return nullptr;
err_unlock_destroy:
	mutex_unlock(&wq_pool_mutex);
err_destroy:
	destroy_workqueue(wq);
	return nullptr;
}

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
	va_list args;

	va_start(args, max_active);
	struct workqueue_struct *wq = __alloc_workqueue(fmt, flags, max_active, args);
	va_end(args);
	return wq;
}

static bool pwq_busy(struct pool_workqueue *pwq)
{
	for (int i = 0; i < WORK_NR_COLORS; i++)
		if (pwq->nr_in_flight[i])
			return true;
	if (pwq != pwq->wq->dfl_pwq && pwq->refcnt > 1)
		return true;
	return !pwq_is_empty(pwq);
}

void destroy_workqueue(struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq;
	unsigned int cpu;

	workqueue_sysfs_unregister(wq);
	mutex_lock(&wq->mutex);
	wq->flags |= __WQ_DESTROYING;
	mutex_unlock(&wq->mutex);
	drain_workqueue(wq);

	if (wq->rescuer) {
		struct worker *rescuer = wq->rescuer;

		/* No more maydays; the thread serves the queued ones first. */
		raw_spin_lock_irq(&wq_mayday_lock);
		wq->rescuer = nullptr;
		raw_spin_unlock_irq(&wq_mayday_lock);
		kthread_stop(rescuer->task);
		kfree(rescuer);
	}

	mutex_lock(&wq_pool_mutex);
	mutex_lock(&wq->mutex);
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
		raw_spin_lock_irq(&pwq->pool->lock);
		if (WARN_ON(pwq_busy(pwq))) {
			pr_warn("%s: %s has the following busy pwq\n", __func__, wq->name);
			show_pwq(pwq);
			raw_spin_unlock_irq(&pwq->pool->lock);
			mutex_unlock(&wq->mutex);
			mutex_unlock(&wq_pool_mutex);
			show_one_workqueue(wq);
			return;
		}
		raw_spin_unlock_irq(&pwq->pool->lock);
	}
	mutex_unlock(&wq->mutex);
	list_del_rcu(&wq->list);
	mutex_unlock(&wq_pool_mutex);

	rcu_read_lock();
	for_each_possible_cpu(cpu) {
		put_pwq_unlocked(wq->cpu_pwq[cpu]);
		RCU_INIT_POINTER(wq->cpu_pwq[cpu], nullptr);
	}
	put_pwq_unlocked(wq->dfl_pwq);
	wq->dfl_pwq = nullptr;
	rcu_read_unlock();
}

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active)
{
	if (WARN_ON(wq->flags & (WQ_BH | __WQ_ORDERED)))
		return;
	max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);

	mutex_lock(&wq->mutex);
	wq->saved_max_active = max_active;
	if (wq->flags & WQ_UNBOUND)
		wq->saved_min_active = min(wq->saved_min_active, max_active);
	wq_adjust_max_active(wq);
	mutex_unlock(&wq->mutex);
}

void workqueue_set_min_active(struct workqueue_struct *wq, int min_active)
{
	if (WARN_ON((wq->flags & (WQ_BH | WQ_UNBOUND | __WQ_ORDERED)) != WQ_UNBOUND))
		return;
	mutex_lock(&wq->mutex);
	wq->saved_min_active = clamp(min_active, 0, wq->saved_max_active);
	wq_adjust_max_active(wq);
	mutex_unlock(&wq->mutex);
}

bool workqueue_congested(int cpu, struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq;
	bool ret;

	rcu_read_lock();
	preempt_disable();
	if (cpu == WORK_CPU_UNBOUND)
		cpu = (int)smp_processor_id();
	pwq = wq_cpu_pwq(wq, cpu);
	ret = !list_empty(&pwq->inactive_works);
	preempt_enable();
	rcu_read_unlock();
	return ret;
}

int schedule_on_each_cpu(work_func_t func)
{
	struct work_struct *works;
	unsigned int cpu;

	works = (struct work_struct *)kcalloc(nr_cpu_ids, sizeof(*works), GFP_KERNEL);
	if (!works)
		return -ENOMEM;

	cpus_read_lock();
	for_each_online_cpu(cpu) {
		INIT_WORK(&works[cpu], func);
		schedule_work_on((int)cpu, &works[cpu]);
	}
	for_each_online_cpu(cpu)
		flush_work(&works[cpu]);
	cpus_read_unlock();
	kfree(works);
	return 0;
}

struct work_for_cpu {
	struct work_struct work;
	long (*fn)(void *);
	void *arg;
	long ret;
};

static void work_for_cpu_fn(struct work_struct *work)
{
	struct work_for_cpu *wfc = container_of(work, struct work_for_cpu, work);

	wfc->ret = wfc->fn(wfc->arg);
}

long work_on_cpu_key(int cpu, long (*fn)(void *), void *arg, struct lock_class_key *key)
{
	struct work_for_cpu wfc = {.fn = fn, .arg = arg, .ret = 0};

	INIT_WORK_ONSTACK(&wfc.work, work_for_cpu_fn);
	schedule_work_on(cpu, &wfc.work);
	flush_work(&wfc.work);
	return wfc.ret;
}

long work_on_cpu_safe_key(int cpu, long (*fn)(void *), void *arg, struct lock_class_key *key)
{
	long ret = -ENODEV;

	cpus_read_lock();
	if (cpu_online((unsigned int)cpu))
		ret = work_on_cpu_key(cpu, fn, arg, key);
	cpus_read_unlock();
	return ret;
}

/* ---- CPU hot-plug ---- */

int workqueue_prepare_cpu(unsigned int cpu)
{
	struct worker_pool *pool;

	for_each_cpu_worker_pool(pool, cpu) {
		if (pool->nr_workers)
			continue;
		if (!create_worker(pool))
			return -ENOMEM;
	}
	return 0;
}

/* wq_pool_mutex held. */
static void rebind_workers(struct worker_pool *pool)
{
	struct worker *worker;

	lockdep_assert_held(&wq_pool_attach_mutex);
	list_for_each_entry(worker, &pool->workers, node) {
		kthread_set_per_cpu(worker->task, pool->cpu);
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, pool_allowed_cpus(pool)) < 0);
	}

	raw_spin_lock_irq(&pool->lock);
	pool->flags &= ~POOL_DISASSOCIATED;
	list_for_each_entry(worker, &pool->workers, node) {
		unsigned int worker_flags = worker->flags;

		/* REBOUND instead of UNBOUND in one store: the worker counts
		 * again from its next cycle, without touching nr_running now. */
		WARN_ON_ONCE(!(worker_flags & WORKER_UNBOUND));
		worker_flags |= WORKER_REBOUND;
		worker_flags &= ~WORKER_UNBOUND;
		WRITE_ONCE(worker->flags, worker_flags);
	}
	raw_spin_unlock_irq(&pool->lock);
}

static void restore_unbound_workers_cpumask(struct worker_pool *pool, int cpu)
{
	static cpumask_t cpumask;
	struct worker *worker;

	lockdep_assert_held(&wq_pool_attach_mutex);
	if (!cpumask_test_cpu(cpu, pool->attrs->cpumask))
		return;
	cpumask_and(&cpumask, pool->attrs->cpumask, cpu_online_mask);
	list_for_each_entry(worker, &pool->workers, node)
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &cpumask) < 0);
}

static int online_pool_fn(int id, void *p, void *data)
{
	struct worker_pool *pool = (struct worker_pool *)p;
	int cpu = (int)(long)data;

	if (pool->flags & POOL_BH)
		return 0;
	mutex_lock(&wq_pool_attach_mutex);
	if (pool->cpu == cpu)
		rebind_workers(pool);
	else if (pool->cpu < 0)
		restore_unbound_workers_cpumask(pool, cpu);
	mutex_unlock(&wq_pool_attach_mutex);
	return 0;
}

/* Every CPU of cpu's pod gets its unbound pwqs recomputed. */
static void update_pod_pwqs(int cpu, int off_cpu)
{
	struct workqueue_struct *wq;

	list_for_each_entry(wq, &workqueues, list) {
		struct workqueue_attrs *attrs = wq->unbound_attrs;

		if (attrs) {
			const struct wq_pod_type *pt = wqattrs_pod_type(attrs);
			unsigned int tcpu;

			for_each_cpu(tcpu, pt->pod_cpus[pt->cpu_pod[cpu]])
				unbound_wq_update_pwq(wq, (int)tcpu);
			mutex_lock(&wq->mutex);
			wq_update_node_max_active(wq, off_cpu);
			mutex_unlock(&wq->mutex);
		}
	}
}

int workqueue_online_cpu(unsigned int cpu)
{
	mutex_lock(&wq_pool_mutex);
	cpumask_set_cpu(cpu, wq_online_cpumask);
	idr_for_each(&worker_pool_idr, online_pool_fn, (void *)(long)cpu);
	update_pod_pwqs((int)cpu, -1);
	mutex_unlock(&wq_pool_mutex);
	return 0;
}

static void unbind_workers(int cpu)
{
	struct worker_pool *pool;
	struct worker *worker;

	for_each_cpu_worker_pool(pool, cpu) {
		mutex_lock(&wq_pool_attach_mutex);
		raw_spin_lock_irq(&pool->lock);
		list_for_each_entry(worker, &pool->workers, node)
			worker->flags |= WORKER_UNBOUND;
		pool->flags |= POOL_DISASSOCIATED;
		/* From here the pool runs like an unbound one. */
		pool->nr_running = 0;
		kick_pool(pool);
		raw_spin_unlock_irq(&pool->lock);
		list_for_each_entry(worker, &pool->workers, node)
			unbind_worker(worker);
		mutex_unlock(&wq_pool_attach_mutex);
	}
}

int workqueue_offline_cpu(unsigned int cpu)
{
	if (WARN_ON(cpu != (unsigned int)smp_processor_id()))
		return -1;
	unbind_workers((int)cpu);

	mutex_lock(&wq_pool_mutex);
	cpumask_clear_cpu(cpu, wq_online_cpumask);
	update_pod_pwqs((int)cpu, (int)cpu);
	mutex_unlock(&wq_pool_mutex);
	return 0;
}

/* ---- freezing ---- */

void freeze_workqueues_begin(void)
{
	struct workqueue_struct *wq;

	mutex_lock(&wq_pool_mutex);
	WARN_ON_ONCE(workqueue_freezing);
	workqueue_freezing = true;
	list_for_each_entry(wq, &workqueues, list) {
		mutex_lock(&wq->mutex);
		wq_adjust_max_active(wq);
		mutex_unlock(&wq->mutex);
	}
	mutex_unlock(&wq_pool_mutex);
}

bool freeze_workqueues_busy(void)
{
	struct workqueue_struct *wq;
	struct pool_workqueue *pwq;
	bool busy = false;

	mutex_lock(&wq_pool_mutex);
	WARN_ON_ONCE(!workqueue_freezing);
	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQ_FREEZABLE))
			continue;
		rcu_read_lock();
		list_for_each_entry_rcu(pwq, &wq->pwqs, pwqs_node) {
			WARN_ON_ONCE(pwq->nr_active < 0);
			if (pwq->nr_active) {
				busy = true;
				break;
			}
		}
		rcu_read_unlock();
		if (busy)
			break;
	}
	mutex_unlock(&wq_pool_mutex);
	return busy;
}

void thaw_workqueues(void)
{
	struct workqueue_struct *wq;

	mutex_lock(&wq_pool_mutex);
	if (workqueue_freezing) {
		workqueue_freezing = false;
		list_for_each_entry(wq, &workqueues, list) {
			mutex_lock(&wq->mutex);
			wq_adjust_max_active(wq);
			mutex_unlock(&wq->mutex);
		}
	}
	mutex_unlock(&wq_pool_mutex);
}

/* ---- start-up ---- */

static void restrict_unbound_cpumask(const char *name, const struct cpumask *mask)
{
	if (!cpumask_intersects(wq_unbound_cpumask, mask)) {
		pr_warn("workqueue: Restricting unbound_cpumask (%*pb) with %s (%*pb) leaves no CPU, ignoring\n",
			cpumask_pr_args(wq_unbound_cpumask), name, cpumask_pr_args(mask));
		return;
	}
	cpumask_and(wq_unbound_cpumask, wq_unbound_cpumask, mask);
}

static bool cpus_dont_share(int cpu0, int cpu1) { return false; }

/* Provisional: no SMT sibling map exists yet, so each CPU is its own SMT
 * pod, which is what a machine without SMT has. */
static bool cpus_share_smt(int cpu0, int cpu1) { return false; }

static bool cpus_share_llc(int cpu0, int cpu1) { return cpus_share_cache(cpu0, cpu1); }

static bool cpus_share_numa(int cpu0, int cpu1) { return cpu_to_node(cpu0) == cpu_to_node(cpu1); }

static int system_pod_node(int cpu) { return NUMA_NO_NODE; }

static void init_system_pod_type(void)
{
	struct wq_pod_type *pt = &wq_pod_types[WQ_AFFN_SYSTEM];

	pt->nr_pods = 1;
	pt->pod_cpus = (cpumask_var_t *)kcalloc(1, sizeof(pt->pod_cpus[0]), GFP_KERNEL);
	pt->pod_node = (int *)kcalloc(1, sizeof(pt->pod_node[0]), GFP_KERNEL);
	pt->cpu_pod = (int *)kcalloc(nr_cpu_ids, sizeof(pt->cpu_pod[0]), GFP_KERNEL);
	BUG_ON(!pt->pod_cpus || !pt->pod_node || !pt->cpu_pod || !alloc_cpumask_var(&pt->pod_cpus[0], GFP_KERNEL));
	cpumask_copy(pt->pod_cpus[0], cpu_possible_mask);
	pt->pod_node[0] = system_pod_node(0);
}

/* Provisional: the soft interrupts that run tasklets run the BH pools
 * first; until tasklets exist these handlers serve the pools alone. */
static void wq_hi_softirq_action(void) { workqueue_softirq_action(true); }
static void wq_tasklet_softirq_action(void) { workqueue_softirq_action(false); }

void __init workqueue_init_early(void)
{
	static const int std_nice[NR_STD_WORKER_POOLS] = {0, HIGHPRI_NICE_LEVEL};
	unsigned int cpu;

	BUG_ON(!alloc_cpumask_var(&wq_online_cpumask, GFP_KERNEL));
	BUG_ON(!alloc_cpumask_var(&wq_unbound_cpumask, GFP_KERNEL));
	BUG_ON(!alloc_cpumask_var(&wq_requested_unbound_cpumask, GFP_KERNEL));
	BUG_ON(!zalloc_cpumask_var(&wq_isolated_cpumask, GFP_KERNEL));

	cpumask_copy(wq_online_cpumask, cpu_online_mask);
	cpumask_copy(wq_unbound_cpumask, cpu_possible_mask);
	/* No CPU is isolated from work queues or scheduler domains yet. */
	if (!cpumask_empty(&wq_cmdline_cpumask))
		restrict_unbound_cpumask("workqueue.unbound_cpus", &wq_cmdline_cpumask);
	cpumask_copy(wq_requested_unbound_cpumask, wq_unbound_cpumask);

	pwq_cache = kmem_cache_create("pool_workqueue", sizeof(struct pool_workqueue),
				      1 << WORK_STRUCT_PWQ_SHIFT, SLAB_PANIC, nullptr);
	BUG_ON(!pwq_cache);
	unbound_wq_update_pwq_attrs_buf = alloc_workqueue_attrs();
	BUG_ON(!unbound_wq_update_pwq_attrs_buf);

	init_system_pod_type();

	for_each_possible_cpu(cpu) {
		struct worker_pool *pool;
		int i = 0;

		for_each_bh_worker_pool(pool, cpu) {
			init_cpu_worker_pool(pool, (int)cpu, std_nice[i++]);
			pool->flags |= POOL_BH;
		}
		i = 0;
		for_each_cpu_worker_pool(pool, cpu)
			init_cpu_worker_pool(pool, (int)cpu, std_nice[i++]);
	}

	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct workqueue_attrs *attrs;

		BUG_ON(!(attrs = alloc_workqueue_attrs()));
		attrs->nice = std_nice[i];
		unbound_std_wq_attrs[i] = attrs;

		BUG_ON(!(attrs = alloc_workqueue_attrs()));
		attrs->nice = std_nice[i];
		attrs->ordered = true;
		ordered_wq_attrs[i] = attrs;
	}

	open_softirq(HI_SOFTIRQ, wq_hi_softirq_action);
	open_softirq(TASKLET_SOFTIRQ, wq_tasklet_softirq_action);

	system_wq = alloc_workqueue("events", 0, 0);
	system_percpu_wq = alloc_workqueue("events", 0, 0);
	system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
	system_long_wq = alloc_workqueue("events_long", 0, 0);
	system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
	system_dfl_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
	system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
	system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
	system_freezable_power_efficient_wq =
		alloc_workqueue("events_freezable_pwr_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
	system_bh_wq = alloc_workqueue("events_bh", WQ_BH, 0);
	system_bh_highpri_wq = alloc_workqueue("events_bh_highpri", WQ_BH | WQ_HIGHPRI, 0);
	BUG_ON(!system_wq || !system_percpu_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq ||
	       !system_dfl_wq || !system_freezable_wq || !system_power_efficient_wq ||
	       !system_freezable_power_efficient_wq || !system_bh_wq || !system_bh_highpri_wq);
}

static void __init wq_cpu_intensive_thresh_init(void)
{
	if (wq_cpu_intensive_thresh_us != ULONG_MAX)
		return;
	wq_cpu_intensive_thresh_us = wq_intensive_thresh_from_lpj(loops_per_jiffy);
	pr_debug("wq_cpu_intensive_thresh: lpj=%lu BogoMIPS=%lu thresh_us=%lu\n", loops_per_jiffy,
		 max(loops_per_jiffy / 500000 * HZ, 1UL), wq_cpu_intensive_thresh_us);
}

void __init workqueue_init(void)
{
	struct workqueue_struct *wq;
	struct worker_pool *pool;
	unsigned int cpu;
	int bkt;

	pwq_release_task = kthread_run(pwq_release_thread, nullptr, "pool_workqueue_release");
	BUG_ON(IS_ERR(pwq_release_task));

	wq_cpu_intensive_thresh_init();

	mutex_lock(&wq_pool_mutex);
	for_each_possible_cpu(cpu) {
		for_each_bh_worker_pool(pool, cpu)
			pool->node = cpu_to_node((int)cpu);
		for_each_cpu_worker_pool(pool, cpu)
			pool->node = cpu_to_node((int)cpu);
	}
	list_for_each_entry(wq, &workqueues, list)
		WARN(init_rescuer(wq), "workqueue: failed to create early rescuer for %s", wq->name);
	mutex_unlock(&wq_pool_mutex);

	for_each_possible_cpu(cpu) {
		for_each_bh_worker_pool(pool, cpu)
			BUG_ON(!create_worker(pool));
	}
	for_each_online_cpu(cpu) {
		for_each_cpu_worker_pool(pool, cpu) {
			pool->flags &= ~POOL_DISASSOCIATED;
			BUG_ON(!create_worker(pool));
		}
	}
	for (bkt = 0; bkt < (1 << UNBOUND_POOL_HASH_ORDER); bkt++) {
		hlist_for_each_entry(pool, &unbound_pool_hash[bkt], hash_node)
			BUG_ON(!create_worker(pool));
	}

	wq_online = true;
}

void __init workqueue_init_topology(void)
{
	struct workqueue_struct *wq;
	unsigned int cpu;

	wq_init_pod_type(&wq_pod_types[WQ_AFFN_CPU], cpus_dont_share, cpu_to_node);
	wq_init_pod_type(&wq_pod_types[WQ_AFFN_SMT], cpus_share_smt, cpu_to_node);
	wq_init_pod_type(&wq_pod_types[WQ_AFFN_CACHE], cpus_share_llc, cpu_to_node);
	wq_init_pod_type(&wq_pod_types[WQ_AFFN_NUMA], cpus_share_numa, cpu_to_node);
	wq_topo_initialized = true;

	mutex_lock(&wq_pool_mutex);
	list_for_each_entry(wq, &workqueues, list) {
		for_each_online_cpu(cpu)
			unbound_wq_update_pwq(wq, (int)cpu);
		if (wq->flags & WQ_UNBOUND) {
			mutex_lock(&wq->mutex);
			wq_update_node_max_active(wq, -1);
			mutex_unlock(&wq->mutex);
		}
	}
	mutex_unlock(&wq_pool_mutex);
}

/* ---- showing state ---- */

struct pr_cont_work_struct {
	bool comma;
	work_func_t func;
	long ctr;
};

static void pr_cont_work_flush(bool comma, work_func_t func, struct pr_cont_work_struct *pcwsp)
{
	if (!pcwsp->ctr)
		goto out_record;
	if (func == pcwsp->func) {
		pcwsp->ctr++;
		return;
	}
	if (pcwsp->ctr == 1)
		pr_cont("%s %ps", pcwsp->comma ? "," : "", (void *)pcwsp->func);
	else
		pr_cont("%s %ld*%ps", pcwsp->comma ? "," : "", pcwsp->ctr, (void *)pcwsp->func);
	pcwsp->ctr = 0;
out_record:
	if ((long)func == -1L)
		return;
	pcwsp->comma = comma;
	pcwsp->func = func;
	pcwsp->ctr = 1;
}

static void pr_cont_work(bool comma, struct work_struct *work, struct pr_cont_work_struct *pcwsp)
{
	if (work->func == wq_barrier_func) {
		struct wq_barrier *barr = container_of(work, struct wq_barrier, work);

		pr_cont_work_flush(comma, (work_func_t)-1L, pcwsp);
		pr_cont("%s BAR(%d)", comma ? "," : "", task_pid_nr(barr->task));
	} else {
		pr_cont_work_flush(comma, work->func, pcwsp);
	}
}

static void pr_cont_pool_info(struct worker_pool *pool)
{
	pr_cont(" cpus=%*pbl", nr_cpu_ids, cpumask_bits(pool->attrs->cpumask));
	if (pool->node != NUMA_NO_NODE)
		pr_cont(" node=%d", pool->node);
	pr_cont(" flags=0x%x", pool->flags);
	if (pool->flags & POOL_BH)
		pr_cont(" bh%s", pool->attrs->nice == HIGHPRI_NICE_LEVEL ? "-hi" : "");
	else
		pr_cont(" nice=%d", pool->attrs->nice);
}

static void pr_cont_worker_id(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	if (pool->flags & POOL_BH)
		pr_cont("bh%s", pool->attrs->nice == HIGHPRI_NICE_LEVEL ? "-hi" : "");
	else
		pr_cont("%d%s", task_pid_nr(worker->task), worker->rescue_wq ? "(RESCUER)" : "");
}

/* Pool lock held. */
static void show_pwq(struct pool_workqueue *pwq)
{
	struct pr_cont_work_struct pcws = {.ctr = 0};
	struct worker_pool *pool = pwq->pool;
	struct work_struct *work;
	struct worker *worker;
	bool has_in_flight = false, has_pending = false;
	int bkt;

	pr_info("  pwq %d:", pool->id);
	pr_cont_pool_info(pool);
	pr_cont(" active=%d refcnt=%d%s\n", pwq->nr_active, pwq->refcnt, !list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

	for (bkt = 0; bkt < (1 << BUSY_WORKER_HASH_ORDER); bkt++) {
		hlist_for_each_entry(worker, &pool->busy_hash[bkt], hentry)
			if (worker->current_pwq == pwq)
				has_in_flight = true;
	}
	if (has_in_flight) {
		bool comma = false;

		pr_info("    in-flight:");
		for (bkt = 0; bkt < (1 << BUSY_WORKER_HASH_ORDER); bkt++) {
			hlist_for_each_entry(worker, &pool->busy_hash[bkt], hentry) {
				if (worker->current_pwq != pwq)
					continue;
				pr_cont(" %s", comma ? "," : "");
				pr_cont_worker_id(worker);
				pr_cont(":%ps", (void *)worker->current_func);
				list_for_each_entry(work, &worker->scheduled, entry)
					pr_cont_work(false, work, &pcws);
				pr_cont_work_flush(comma, (work_func_t)-1L, &pcws);
				comma = true;
			}
		}
		pr_cont("\n");
	}

	list_for_each_entry(work, &pool->worklist, entry) {
		if (get_work_pwq(work) == pwq) {
			has_pending = true;
			break;
		}
	}
	if (has_pending) {
		bool comma = false;

		pr_info("    pending:");
		list_for_each_entry(work, &pool->worklist, entry) {
			if (get_work_pwq(work) != pwq)
				continue;
			pr_cont_work(comma, work, &pcws);
			comma = !(work_data(work) & WORK_STRUCT_LINKED);
		}
		pr_cont_work_flush(comma, (work_func_t)-1L, &pcws);
		pr_cont("\n");
	}

	if (!list_empty(&pwq->inactive_works)) {
		bool comma = false;

		pr_info("    inactive:");
		list_for_each_entry(work, &pwq->inactive_works, entry) {
			pr_cont_work(comma, work, &pcws);
			comma = !(work_data(work) & WORK_STRUCT_LINKED);
		}
		pr_cont_work_flush(comma, (work_func_t)-1L, &pcws);
		pr_cont("\n");
	}
}

void show_one_workqueue(struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq;
	bool idle = true;
	unsigned long irq_flags;

	list_for_each_entry_rcu(pwq, &wq->pwqs, pwqs_node) {
		if (!pwq_is_empty(pwq)) {
			idle = false;
			break;
		}
	}
	if (idle)
		return;

	pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
	list_for_each_entry_rcu(pwq, &wq->pwqs, pwqs_node) {
		raw_spin_lock_irqsave(&pwq->pool->lock, irq_flags);
		if (!pwq_is_empty(pwq)) {
			/* Consoles may queue work under their own locks. */
			__printk_deferred_enter();
			show_pwq(pwq);
			__printk_deferred_exit();
		}
		raw_spin_unlock_irqrestore(&pwq->pool->lock, irq_flags);
	}
}

static void show_one_worker_pool(struct worker_pool *pool)
{
	struct worker *worker;
	bool first = true;
	unsigned long irq_flags;
	unsigned long hung = 0;

	raw_spin_lock_irqsave(&pool->lock, irq_flags);
	if (pool->nr_workers == pool->nr_idle)
		goto out;
	if (!list_empty(&pool->worklist))
		hung = jiffies_to_msecs(jiffies - pool->watchdog_ts) / 1000;

	__printk_deferred_enter();
	pr_info("pool %d:", pool->id);
	pr_cont_pool_info(pool);
	pr_cont(" hung=%lus workers=%d", hung, pool->nr_workers);
	if (pool->manager)
		pr_cont(" manager: %d", task_pid_nr(pool->manager->task));
	list_for_each_entry(worker, &pool->idle_list, entry) {
		pr_cont(" %s", first ? "idle: " : "");
		pr_cont_worker_id(worker);
		first = false;
	}
	pr_cont("\n");
	__printk_deferred_exit();
out:
	raw_spin_unlock_irqrestore(&pool->lock, irq_flags);
}

static int show_pool_fn(int id, void *p, void *data)
{
	show_one_worker_pool((struct worker_pool *)p);
	return 0;
}

void show_all_workqueues(void)
{
	struct workqueue_struct *wq;

	rcu_read_lock();
	pr_info("Showing busy workqueues and worker pools:\n");
	list_for_each_entry_rcu(wq, &workqueues, list)
		show_one_workqueue(wq);
	idr_for_each(&worker_pool_idr, show_pool_fn, nullptr);
	rcu_read_unlock();
}

void show_freezable_workqueues(void)
{
	struct workqueue_struct *wq;

	rcu_read_lock();
	pr_info("Showing freezable workqueues that are still busy:\n");
	list_for_each_entry_rcu(wq, &workqueues, list) {
		if (wq->flags & WQ_FREEZABLE)
			show_one_workqueue(wq);
	}
	rcu_read_unlock();
}

void print_worker_info(const char *log_lvl, struct task_struct *task)
{
	char name[WQ_NAME_LEN] = {};
	char desc[WORKER_DESC_LEN] = {};
	struct pool_workqueue *pwq = nullptr;
	struct workqueue_struct *wq = nullptr;
	struct worker *worker;

	if (!(task->flags & PF_WQ_WORKER))
		return;
	/* The task may be in any state: every read may fault. */
	worker = (struct worker *)kthread_probe_data(task);
	work_func_t func = nullptr;
	copy_from_kernel_nofault(&func, &worker->current_func, sizeof(func));
	copy_from_kernel_nofault(&pwq, &worker->current_pwq, sizeof(pwq));
	if (pwq)
		copy_from_kernel_nofault(&wq, &pwq->wq, sizeof(wq));
	if (wq)
		copy_from_kernel_nofault(name, wq->name, sizeof(name) - 1);
	copy_from_kernel_nofault(desc, worker->desc, sizeof(desc) - 1);

	if (func || name[0] || desc[0]) {
		printk("%sWorkqueue: %s %ps", log_lvl, name, (void *)func);
		if (strcmp(name, desc))
			pr_cont(" (%s)", desc);
		pr_cont("\n");
	}
}
