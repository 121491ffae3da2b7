// Work queues: pools, pool workqueues and workqueues themselves: creating
// and releasing them, the attributes and pods of unbound pools, limits,
// start-up, CPU hot-plug and freezing. Queueing and execution are in
// workqueue.cpp; the locking rules are at the top of that file.
#include <korvu/cpu.h>
#include <korvu/cpuhotplug.h>
#include <korvu/cpuhplock.h>
#include <korvu/errno.h>
#include <korvu/err.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/delay.h>
#include <korvu/kthread.h>
#include <korvu/nodemask.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/topology.h>
#include <korvu/wait.h>

#include "workqueue_internal.h"

// Objects are aligned to 1 << WORK_STRUCT_PWQ_SHIFT, which init_pwq checks, so that flag bits fit
// below a pwq's address.
static struct kmem_cache *pwq_cache;
// Starting attributes of new unbound queues: index 0 is normal priority, index 1 is for
// WQ_HIGHPRI. The ordered set below differs only in its ordered flag.
static struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
static struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
/* Used while CPUs come and go; under wq_pool_mutex. */
static struct workqueue_attrs *unbound_wq_update_pwq_attrs_buf;
/* Unbound pools by attribute hash; under wq_pool_mutex. */
static struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];
// Until this is set by workqueue_init_topology, wq_update_node_max_active leaves the per-node
// limits alone.
static bool wq_topo_initialized;
// Changed under wq_pool_mutex. While it is set, wq_adjust_max_active gives freezable queues a
// limit of 0.
static bool workqueue_freezing;

/* ---- pools and pool workqueues ---- */

static int init_worker_pool(struct worker_pool *pool)
{
	raw_spin_lock_init(&pool->lock);
	pool->id = -1;
	pool->cpu = -1;
	pool->node = NUMA_NO_NODE;
	// Pools start detached from any CPU. workqueue_init and rebind_workers clear the flag for CPU
	// pools; an unbound pool keeps it.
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

	// The only step that can fail comes last, so a pool with attributes is fully set up and can go
	// through put_unbound_pool, while one without them needs only kfree.
	pool->attrs = alloc_workqueue_attrs();
	if (!pool->attrs)
		return -ENOMEM;
	wqattrs_clear_for_pool(pool->attrs);
	return 0;
}

/* wq_pool_mutex held. */
static int worker_pool_assign_id(struct worker_pool *pool)
{
	// The upper end is exclusive, so no pool ever gets the number WORK_OFFQ_POOL_NONE itself.
	int ret = idr_alloc(&worker_pool_idr, pool, 0, (int)WORK_OFFQ_POOL_NONE, GFP_KERNEL);

	if (ret >= 0) {
		pool->id = ret;
		return 0;
	}
	return ret;
}

// Sets up one of a CPU's built-in pools. Both masks hold just that CPU and the pool is strict, so
// its workers may run nowhere else. It runs only at early start-up, where a failure is fatal.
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

	// The pool leaves the id table and the hash first, so get_unbound_pool cannot hand it out
	// again while it is being taken down. A pool that failed half-way may have no id and not be
	// hashed; both steps allow for that.
	if (pool->id >= 0)
		idr_remove(&worker_pool_idr, (unsigned long)pool->id);
	hlist_del_init(&pool->hash_node);

	/* Become the manager for good, so that no worker is created again. */
	for (;;) {
		// The wait is done without locks, so another manager may step in before they are taken.
		// The flag is therefore checked again under pool->lock, and the loop starts over if it is
		// set.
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

	// With the last reference gone and no work queued, every worker should be idle, so emptying
	// the idle list empties the pool. Workers are only marked under the spin lock; they are
	// detached and reaped after it is released.
	while ((worker = first_idle_worker(pool)))
		set_worker_dying(worker, &cull_list);
	WARN_ON(pool->nr_workers || pool->nr_idle);
	raw_spin_unlock_irq(&pool->lock);

	list_for_each_entry(worker, &cull_list, entry)
		detach_worker(worker);
	mutex_unlock(&wq_pool_attach_mutex);
	reap_dying_workers(&cull_list);

	// The timers and the cull work live inside the pool, so they must have finished before its
	// memory is handed to RCU.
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
	// Multiplying spreads the hash and the shift keeps its top UNBOUND_POOL_HASH_ORDER bits, so
	// the bucket always lies within the table.
	unsigned int bucket = (hash * 0x61C88647U) >> (32 - UNBOUND_POOL_HASH_ORDER);
	struct worker_pool *pool;
	int pod, node = NUMA_NO_NODE;

	lockdep_assert_held(&wq_pool_mutex);

	// Queues with equal attributes share one pool, each pwq holding a reference. Two queues with
	// the same nice value and masks thus end up with the same workers.
	hlist_for_each_entry(pool, &unbound_pool_hash[bucket], hash_node) {
		if (wqattrs_equal(pool->attrs, attrs)) {
			pool->refcnt++;
			return pool;
		}
	}

	// Picks the node whose CPUs cover the whole pod mask, for local memory. If node 0 has CPUs
	// 0-3, a pod of 2-3 gets node 0, while a pod of 2-5 fits no single node and keeps
	// NUMA_NO_NODE.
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
	// Clearing does not upset the bucket chosen above: wqattrs_hash ignores the scope and the
	// ordered flag, and ignores cpumask when the pool is strict.
	wqattrs_clear_for_pool(pool->attrs);

	if (worker_pool_assign_id(pool) < 0)
		goto fail;
	// Before wq_online is set, workqueue_init creates the first worker by walking the hash table.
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

// The node table has nr_node_ids + 1 entries, the last being for NUMA_NO_NODE, hence the <= in the
// loop. Only unbound queues were allocated with room for it.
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
static void pwq_release_workfn(struct kthread_work *work)
{
	struct pool_workqueue *pwq = container_of(work, struct pool_workqueue, release_work);
	struct workqueue_struct *wq = pwq->wq;
	struct worker_pool *pool = pwq->pool;
	bool is_last = false;

	// A pwq that was prepared but never installed is not on the list. It then leaves is_last
	// false, so dropping it cannot free the workqueue.
	if (!list_empty(&pwq->pwqs_node)) {
		mutex_lock(&wq->mutex);
		list_del_rcu(&pwq->pwqs_node);
		is_last = list_empty(&wq->pwqs);

		/* The oldest pwq of an ordered queue may start now. */
		if (!is_last && (wq->flags & __WQ_ORDERED)) {
			// link_pwq adds at the tail, so the first entry is the oldest. apply_wqattrs_prepare
			// plugged it to hold new items back while older pwqs still had work.
			struct pool_workqueue *oldest = list_first_entry(&wq->pwqs, struct pool_workqueue, pwqs_node);

			raw_spin_lock_irq(&oldest->pool->lock);
			oldest->plugged = false;
			if (pwq_activate_first_inactive(oldest, true))
				kick_pool(oldest->pool);
			raw_spin_unlock_irq(&oldest->pool->lock);
		}
		mutex_unlock(&wq->mutex);
	}

	// Only unbound pools are reference counted. wq->mutex was released above because elsewhere it
	// is taken inside wq_pool_mutex, never around it.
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
	kthread_init_work(&pwq->release_work, pwq_release_workfn);
	INIT_WORK(&pwq->mayday_cursor, mayday_cursor_func);
	atomic_long_set(&pwq->mayday_cursor.data,
			(long)((unsigned long)pwq | WORK_STRUCT_PENDING | WORK_STRUCT_INACTIVE | WORK_STRUCT_PWQ));
}

/* wq->mutex held. */
static void link_pwq(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;

	lockdep_assert_held(&wq->mutex);
	// The default pwq can be installed in many CPU slots, once for each CPU of an ordered queue,
	// but must be on the list only once.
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
		// Gives back the reference that get_unbound_pool took.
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
	// The pwq is linked, and so has its colour, before the slot makes it visible to RCU readers.
	// The caller must drop the returned pwq's reference.
	link_pwq(pwq);
	old_pwq = *slot;
	rcu_assign_pointer(*slot, pwq);
	return old_pwq;
}

// Splits max_active over the nodes by their share of the queue's CPUs. With max_active 16,
// min_active 8 and nodes holding 3 and 1 of 4 CPUs, the shares are 12 and 4, and the second is
// raised to 8. The sum may thus exceed max_active. The NUMA_NO_NODE entry gets the full limit.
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
	// off_cpu is a CPU about to leave that can still be set in cpu_online_mask, so it is
	// subtracted by hand, but only if the queue could use it.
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
	// Besides saving work, this makes repeated calls harmless, for example for queues that are not
	// freezable when a freeze begins.
	if (wq->max_active == new_max && wq->min_active == new_min)
		return;

	WRITE_ONCE(wq->max_active, new_max);
	WRITE_ONCE(wq->min_active, new_min);
	if (wq->flags & WQ_UNBOUND)
		wq_update_node_max_active(wq, -1);
	// With a limit of 0 nothing may be activated; thaw_workqueues calls again with the saved
	// limits.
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
	// Before the commit this and pwq_tbl hold the new pwqs, afterwards the replaced ones, so
	// apply_wqattrs_cleanup drops the right references either way.
	struct pool_workqueue *dfl_pwq;
	struct pool_workqueue *pwq_tbl[];
};

/* wq_pool_mutex held. */
static void apply_wqattrs_cleanup(struct apply_wqattrs_ctx *ctx)
{
	if (!ctx)
		return;
	// Puts either the new pwqs of a change that was given up or the old ones a commit swapped out.
	// Slots never filled are null from kzalloc.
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
	// The default pwq spans every CPU the queue may use, not one pod, so it can stand in for any
	// CPU's pwq when unbound_wq_update_pwq cannot allocate.
	cpumask_copy(new_attrs->__pod_cpumask, new_attrs->cpumask);
	ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
	if (!ctx->dfl_pwq)
		goto out_free;

	for_each_possible_cpu(cpu) {
		if (new_attrs->ordered) {
			// All CPUs of an ordered queue share one pwq, since items spread over several could
			// overtake each other; each slot holds its own reference.
			ctx->dfl_pwq->refcnt++;
			ctx->pwq_tbl[cpu] = ctx->dfl_pwq;
		} else {
			// Only __pod_cpumask is rewritten for each CPU, so new_attrs can be reused through the
			// loop. CPUs of one pod get separate pwqs but the same pool.
			wq_calc_pod_cpumask(new_attrs, (int)cpu, wq_online_cpumask);
			ctx->pwq_tbl[cpu] = alloc_unbound_pwq(wq, new_attrs);
			if (!ctx->pwq_tbl[cpu])
				goto out_free;
		}
	}

	/* What the user asked, limited to the possible CPUs. */
	copy_workqueue_attrs(new_attrs, attrs);
	// The queue remembers the request, not the narrowed result. If 0-7 was asked for while the
	// unbound mask is 0-3, the pools use 0-3, and a later widening of the unbound mask brings 4-7
	// back.
	cpumask_and(new_attrs->cpumask, new_attrs->cpumask, cpu_possible_mask);
	cpumask_copy(new_attrs->__pod_cpumask, new_attrs->cpumask);
	ctx->attrs = new_attrs;

	/* New items of an ordered queue wait until the old pwqs drained. */
	if ((wq->flags & __WQ_ORDERED) && !list_empty(&wq->pwqs))
		ctx->dfl_pwq->plugged = true;

	ctx->wq = wq;
	return ctx;
out_free:
	// ctx->attrs is not set yet on any path that leads here, so new_attrs is freed once, and the
	// cleanup puts whatever pwqs were made.
	free_workqueue_attrs(new_attrs);
	apply_wqattrs_cleanup(ctx);
	return (struct apply_wqattrs_ctx *)ERR_PTR(-ENOMEM);
}

// Nothing here allocates or fails, which lets workqueue_apply_unbound_cpumask prepare every queue
// before it changes one. Each install returns the old pwq into ctx; those are put later by
// apply_wqattrs_cleanup, after wq->mutex is released.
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

// Expects wq_pool_mutex to be held. The caller keeps ownership of attrs, which are copied. On
// failure the queue is unchanged, because nothing is installed until every pwq exists.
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

// Recomputes which pool serves one CPU of an unbound queue, after a change of topology, default
// scope or online CPUs. Ordered queues are left out because their single pwq must not be split.
void unbound_wq_update_pwq(struct workqueue_struct *wq, int cpu)
{
	struct pool_workqueue *old_pwq = nullptr, *pwq;
	struct workqueue_attrs *target_attrs;

	lockdep_assert_held(&wq_pool_mutex);
	if (!(wq->flags & WQ_UNBOUND) || wq->unbound_attrs->ordered)
		return;

	// A preallocated buffer, shared by all callers under wq_pool_mutex, so an allocation failure
	// cannot keep the check below from being made.
	target_attrs = unbound_wq_update_pwq_attrs_buf;
	copy_workqueue_attrs(target_attrs, wq->unbound_attrs);
	wqattrs_actualize_cpumask(target_attrs, wq_unbound_cpumask);
	wq_calc_pod_cpumask(target_attrs, cpu, wq_online_cpumask);
	// Comparing with the pool's own attributes shows whether a new pwq would land in an equal
	// pool; if so, the present one stays.
	if (wqattrs_equal(target_attrs, wq->cpu_pwq[cpu]->pool->attrs))
		return;

	pwq = alloc_unbound_pwq(wq, target_attrs);
	if (!pwq) {
		pr_warn("workqueue: allocation failed while updating CPU pod affinity of \"%s\"\n", wq->name);
		// Without memory the CPU falls back to the default pwq, which covers all of the queue's
		// CPUs: locality is lost but work still runs. The slot needs a reference of its own, taken
		// under the pool's lock.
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
	// Works in two passes so that the change reaches all queues or none: the first only prepares a
	// context for each queue, the second commits them, or just drops them if any preparation
	// failed.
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
		// The mask is changed under both mutexes, so holding either one is enough to read it.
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
	// Isolation works from the requested mask, so repeated calls do not pile up. With 0-3
	// requested, excluding 2-3 leaves 0-1; excluding 0-3 would leave nothing, so the full request
	// is used instead.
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
			// Per-CPU queues borrow the CPU's built-in pools, which exist from early start-up, and
			// take no reference on them.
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
		// A new ordered queue must have exactly one pwq: the list's first and last entry both have
		// to be the default one.
		WARN(!ret && (wq->pwqs.next != &dfl_pwq->pwqs_node || wq->pwqs.prev != &dfl_pwq->pwqs_node),
		     "ordering guarantee broken for workqueue %s\n", wq->name);
	} else {
		ret = apply_workqueue_attrs_locked(wq, unbound_std_wq_attrs[highpri]);
	}
	return ret;

enomem:
	// Reached only from the per-CPU branch. The pwqs can be freed directly because the queue was
	// never published and they hold no pool reference; slots not reached are null.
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

// The extra last entry serves pools without a node, whose span crosses nodes. On failure the
// entries made so far are freed here, so the caller must not do it again.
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
		// Bottom-half queues take no limit from the caller; further down theirs is set to INT_MAX.
		if (WARN_ON_ONCE(max_active))
			return nullptr;
	}

	// Must come before the size is computed, because an unbound queue needs room for its node
	// table behind the struct.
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
	// vsnprintf returns the length the full name would have had, so a value of WQ_NAME_LEN or more
	// means it was cut.
	if (name_len >= WQ_NAME_LEN)
		pr_warn_once("workqueue: name exceeds WQ_NAME_LEN. Truncating to: %s\n", wq->name);

	if (flags & WQ_BH)
		max_active = INT_MAX;
	else {
		// A limit of 0 asks for the default, while negative or oversized ones are clamped with a
		// warning.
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
	// Matters only for a freezable queue made during a freeze, which starts with limit 0. Since
	// this and the list insertion share one wq_pool_mutex section, a freeze or thaw cannot slip
	// between them.
	wq_adjust_max_active(wq);
	mutex_unlock(&wq->mutex);
	list_add_tail_rcu(&wq->list, &workqueues);

	// During early start-up rescuers cannot be created yet; workqueue_init makes them for every
	// queue already on the list.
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
		// The mutex was dropped first because pwq_release_workfn takes it too, and flushing while
		// holding it would deadlock.
		if (pwq_release_worker)
			kthread_flush_worker(pwq_release_worker);
		free_node_nr_active(wq);
	}
err_free_wq:
	free_workqueue_attrs(wq->unbound_attrs);
	kfree(wq);
	return nullptr;
err_unlock_destroy:
	// From here the queue is on the global list, so it has to go through destroy_workqueue, which
	// takes this mutex itself.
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

// Called with the pool's lock held. An extra reference normally means work is left, but the
// default pwq may be held by several CPU slots, so its count proves nothing.
static bool pwq_busy(struct pool_workqueue *pwq)
{
	for (int i = 0; i < WORK_NR_COLORS; i++)
		if (pwq->nr_in_flight[i])
			return true;
	if (pwq != pwq->wq->dfl_pwq && pwq->refcnt > 1)
		return true;
	return !pwq_is_empty(pwq);
}

// Shuts a queue down from the outside in: its files go first, so that no write can reach it, then
// the work is drained, the rescuer stopped, and the base references dropped. The memory is not
// freed here but by pwq_release_workfn after the last pwq has gone.
void destroy_workqueue(struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq;
	unsigned int cpu;

	workqueue_sysfs_unregister(wq);
	mutex_lock(&wq->mutex);
	// Makes workqueue_apply_unbound_cpumask pass over the queue, so it does not get new pwqs while
	// it drains.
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
		// A pwq still in use makes the function give up and leave the queue allocated and listed,
		// rather than free memory that running work may touch.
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

	// Putting the last pwq can lead to the queue itself being freed. That happens through
	// call_rcu, so this read section keeps wq valid until the loop and the final store are done.
	rcu_read_lock();
	for_each_possible_cpu(cpu) {
		put_pwq_unlocked(wq->cpu_pwq[cpu]);
		RCU_INIT_POINTER(wq->cpu_pwq[cpu], nullptr);
	}
	put_pwq_unlocked(wq->dfl_pwq);
	wq->dfl_pwq = nullptr;
	rcu_read_unlock();
}

// Changes the saved limit, so during a freeze the new value waits for the thaw. The minimum
// follows downwards only: with 16 and 8, setting 4 makes both 4, and setting 16 again leaves the
// minimum at 4.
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
	// The minimum may not pass the maximum, or the clamp in wq_node_max_active would get a lower
	// bound above its upper one.
	wq->saved_min_active = clamp(min_active, 0, wq->saved_max_active);
	wq_adjust_max_active(wq);
	mutex_unlock(&wq->mutex);
}

// The answer is only a hint, as the list is read without the pool's lock and may change at once.
// It covers the pwq of one CPU, not the whole queue.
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

	// Holding off hot-plug makes both loops see the same CPUs, so each item queued is also flushed
	// before the array is freed.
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
	// The item and its result live on this stack, so the function must not return before
	// flush_work has seen the item finish.
	struct work_for_cpu wfc = {.fn = fn, .arg = arg, .ret = 0};

	INIT_WORK_ONSTACK(&wfc.work, work_for_cpu_fn);
	schedule_work_on(cpu, &wfc.work);
	flush_work(&wfc.work);
	return wfc.ret;
}

long work_on_cpu_safe_key(int cpu, long (*fn)(void *), void *arg, struct lock_class_key *key)
{
	long ret = -ENODEV;

	// Keeps the CPU from going offline between the check and the end of the call; an offline CPU
	// gives -ENODEV without running fn.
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
		// Pools keep their workers while their CPU is offline, so one is created only when a pool
		// has none.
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
		// Every worker is moved back to the CPU before any flag changes, because per-CPU
		// concurrency counting is only right once all of them run there.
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
	// Static to keep a large mask off the stack; wq_pool_attach_mutex guards it.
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

	// Bottom-half pools have no tasks to move. Returning 0 keeps idr_for_each going through the
	// remaining pools.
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

			// The whole pod is visited because one CPU can change the mask of all. In a pod of
			// 4-7, losing 7 changes nothing while 4 is online, but if 7 was the last one, all four
			// CPUs fall back to the queue's full mask.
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
	// The mask is updated before the pwqs are recomputed, since wq_calc_pod_cpumask decides by it.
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
		// Workers that block no longer wake a successor through the running count, so pending
		// items need a push here or they could stall.
		kick_pool(pool);
		raw_spin_unlock_irq(&pool->lock);
		list_for_each_entry(worker, &pool->workers, node)
			unbind_worker(worker);
		mutex_unlock(&wq_pool_attach_mutex);
	}
}

int workqueue_offline_cpu(unsigned int cpu)
{
	// The callback has to run on the CPU that is leaving, before its work can be detached from it.
	if (WARN_ON(cpu != (unsigned int)smp_processor_id()))
		return -1;
	unbind_workers((int)cpu);

	mutex_lock(&wq_pool_mutex);
	cpumask_clear_cpu(cpu, wq_online_cpumask);
	// The CPU is passed a second time as off_cpu, so that the node limits already leave it out.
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
	// Set before the walk, since wq_adjust_max_active reads it. Items already active run on, which
	// is why callers poll freeze_workqueues_busy afterwards.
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
			// Counts only active items; those held back by the zero limit do not stop a freeze.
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
		// Cleared first, so that the calls below restore the saved limits and start the items held
		// back meanwhile.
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
	// An empty unbound mask would leave unbound work nowhere to run, so such a restriction is
	// dropped with a warning.
	if (!cpumask_intersects(wq_unbound_cpumask, mask)) {
		pr_warn("workqueue: Restricting unbound_cpumask (%*pb) with %s (%*pb) leaves no CPU, ignoring\n",
			cpumask_pr_args(wq_unbound_cpumask), name, cpumask_pr_args(mask));
		return;
	}
	cpumask_and(wq_unbound_cpumask, wq_unbound_cpumask, mask);
}

// Never sharing makes wq_init_pod_type open a new pod for each CPU.
static bool cpus_dont_share(int cpu0, int cpu1) { return false; }

/* Until work-queue SMT pods: each CPU is its own SMT pod, which is what a
 * machine without SMT has. */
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
	// The zeroed array already places every CPU in pod 0, the only pod.
	pt->cpu_pod = (int *)kcalloc(nr_cpu_ids, sizeof(pt->cpu_pod[0]), GFP_KERNEL);
	BUG_ON(!pt->pod_cpus || !pt->pod_node || !pt->cpu_pod || !alloc_cpumask_var(&pt->pod_cpus[0], GFP_KERNEL));
	cpumask_copy(pt->pod_cpus[0], cpu_possible_mask);
	pt->pod_node[0] = system_pod_node(0);
}

void __init workqueue_init_early(void)
{
	// Follows the order of the pools within a set: normal first, then high priority, the same
	// index that WQ_HIGHPRI selects.
	static const int std_nice[NR_STD_WORKER_POOLS] = {0, HIGHPRI_NICE_LEVEL};
	unsigned int cpu;

	BUG_ON(!alloc_cpumask_var(&wq_online_cpumask, GFP_KERNEL));
	BUG_ON(!alloc_cpumask_var(&wq_unbound_cpumask, GFP_KERNEL));
	BUG_ON(!alloc_cpumask_var(&wq_requested_unbound_cpumask, GFP_KERNEL));
	BUG_ON(!zalloc_cpumask_var(&wq_isolated_cpumask, GFP_KERNEL));

	cpumask_copy(wq_online_cpumask, cpu_online_mask);
	cpumask_copy(wq_unbound_cpumask, cpu_possible_mask);
	/* Until work-queue isolation: the housekeeping masks of isolated
	 * CPUs do not narrow the unbound mask. */
	if (!cpumask_empty(&wq_cmdline_cpumask))
		restrict_unbound_cpumask("workqueue.unbound_cpus", &wq_cmdline_cpumask);
	// Taken after the command line has been applied, so later isolation changes start from the
	// restricted mask.
	cpumask_copy(wq_requested_unbound_cpumask, wq_unbound_cpumask);

	pwq_cache = kmem_cache_create("pool_workqueue", sizeof(struct pool_workqueue),
				      1 << WORK_STRUCT_PWQ_SHIFT, SLAB_PANIC, nullptr);
	BUG_ON(!pwq_cache);
	unbound_wq_update_pwq_attrs_buf = alloc_workqueue_attrs();
	BUG_ON(!unbound_wq_update_pwq_attrs_buf);

	// Must precede the first unbound queue, because wqattrs_pod_type falls back to this table
	// while the others are still empty.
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

	// These queues can accept work from here on, but nothing runs until workqueue_init creates the
	// workers.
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
	// Any other value was set by the user and stays. As an example, with HZ 1000 a loops_per_jiffy
	// of 1,000,000 gives 2000 BogoMIPS and a threshold of 40,000,000 / 2000 = 20,000 us.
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

	// Comes first, as dropping a pwq's last reference relies on this thread to release it.
	pwq_release_worker = kthread_create_worker(0, "pool_workqueue_release");
	BUG_ON(IS_ERR(pwq_release_worker));

	wq_cpu_intensive_thresh_init();

	mutex_lock(&wq_pool_mutex);
	for_each_possible_cpu(cpu) {
		// The node was first read very early in start-up, so it is read again before any worker is
		// created.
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
	// CPUs that are still offline get their workers from workqueue_prepare_cpu when they come up.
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

	// Set last: from now on get_unbound_pool and __alloc_workqueue create workers and rescuers
	// themselves, and before this the loops above did it for them.
	wq_online = true;
}

// Fills the pod tables that need the topology, then moves existing queues onto them. Until now
// every unbound queue used the system-wide pod; the walk splits them by their scope, and the node
// limits, skipped so far, are computed for the first time.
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

