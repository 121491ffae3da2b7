// Batched freeing after a grace period (kfree_rcu / kvfree_rcu).
//
// Each CPU collects pointers in page-sized arrays, one list of pages for
// slab objects and one for vmalloc objects, plus a plain list of objects
// threaded through their own rcu_head for when no page is at hand. Every
// page and the plain list carry a polled grace-period snapshot, so a
// monitor work item that runs a few seconds later frees at once whatever
// has already waited long enough and hands the rest to one of two batches,
// freed after one more grace period. Empty pages go to a small per-CPU
// cache refilled in the background.
//
// krc.lock (raw, interrupts off) guards the whole per-CPU record; the
// monitor, batches and refills may run on any CPU and take the lock of the
// record they work on. Freeing runs without it.
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

#include <korvu/atomic.h>
#include <korvu/bug.h>
#include <korvu/gfp.h>
#include <korvu/shrinker.h>
#include <korvu/hrtimer.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/list.h>
#include <korvu/llist.h>
#include <korvu/moduleparam.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/rcupdate_trace.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/vmalloc.h>
#include <korvu/workqueue.h>

/* One page of pointers; its header is 40 bytes, so 507 pointers fit. */
struct kvfree_rcu_bulk_data {
	struct list_head list;
	struct rcu_gp_oldstate gp_snap; /* snapshot at the last insertion */
	unsigned long nr_records;
	void *records[];
};
static_assert(sizeof(struct kvfree_rcu_bulk_data) == 40);

#define KVFREE_BULK_MAX_ENTR ((PAGE_SIZE - sizeof(struct kvfree_rcu_bulk_data)) / sizeof(void *))
static_assert(KVFREE_BULK_MAX_ENTR == 507);

#define FREE_N_CHANNELS 2 /* 0: slab pointers, 1: vmalloc pointers */
#define KFREE_N_BATCHES 2
#define KFREE_DRAIN_JIFFIES (5 * HZ)
#define RCU_DELAY_PAGE_CACHE_FILL_MAX 100000

/* The page allocation flags of refills and of headless callers: nothing
 * that adds to memory pressure. */
#define KVFREE_PAGE_GFP (GFP_KERNEL | __GFP_NORETRY | __GFP_NOMEMALLOC | __GFP_NOWARN)

struct kfree_rcu_cpu;

/* A batch: freed by kfree_rcu_work once a grace period has passed after
 * it was queued. Busy from queueing until that work takes its lists. */
struct kfree_rcu_cpu_work {
	struct rcu_work rcu_work;
	struct rcu_head *head_free;
	struct rcu_gp_oldstate head_free_gp_snap;
	struct list_head bulk_head_free[FREE_N_CHANNELS];
	struct kfree_rcu_cpu *krcp;
};

struct kfree_rcu_cpu {
	struct rcu_head *head; /* objects without a page, newest first */
	unsigned long head_gp_snap;
	atomic_t head_count;
	struct list_head bulk_head[FREE_N_CHANNELS]; /* pages, newest first */
	atomic_t bulk_count[FREE_N_CHANNELS];
	struct kfree_rcu_cpu_work krw_arr[KFREE_N_BATCHES];
	raw_spinlock_t lock;
	struct delayed_work monitor_work;
	bool initialized;
	struct delayed_work page_cache_work;
	atomic_t backoff_page_cache_fill;
	atomic_t work_in_progress;
	struct hrtimer hrtimer;
	struct llist_head bkvcache; /* empty pages; the first word links them */
	int nr_bkv_objs;
};

static DEFINE_PER_CPU(struct kfree_rcu_cpu, krc) = {
	.lock = __RAW_SPIN_LOCK_UNLOCKED(krc.lock),
};

static int rcu_min_cached_objs = 5;
module_param(rcu_min_cached_objs, int, 0444);
static int rcu_delay_page_cache_fill_msec = 5000;
module_param(rcu_delay_page_cache_fill_msec, int, 0444);

static struct workqueue_struct *rcu_reclaim_wq;

static struct kfree_rcu_cpu *krc_this_cpu_lock(unsigned long *flags)
{
	struct kfree_rcu_cpu *krcp;

	local_irq_save(*flags);
	krcp = this_cpu_ptr(&krc);
	raw_spin_lock(&krcp->lock);
	return krcp;
}

static void krc_this_cpu_unlock(struct kfree_rcu_cpu *krcp, unsigned long flags)
{
	raw_spin_unlock_irqrestore(&krcp->lock, flags);
}

static int krc_count(struct kfree_rcu_cpu *krcp)
{
	int sum = atomic_read(&krcp->head_count);

	for (int i = 0; i < FREE_N_CHANNELS; i++)
		sum += atomic_read(&krcp->bulk_count[i]);
	return sum;
}

/* Caller holds krcp->lock. */
static struct kvfree_rcu_bulk_data *get_cached_bnode(struct kfree_rcu_cpu *krcp)
{
	if (!krcp->nr_bkv_objs)
		return nullptr;
	WRITE_ONCE(krcp->nr_bkv_objs, krcp->nr_bkv_objs - 1);
	return (struct kvfree_rcu_bulk_data *)llist_del_first(&krcp->bkvcache);
}

/* Caller holds krcp->lock. */
static bool put_cached_bnode(struct kfree_rcu_cpu *krcp, struct kvfree_rcu_bulk_data *bnode)
{
	if (krcp->nr_bkv_objs >= rcu_min_cached_objs)
		return false;
	llist_add((struct llist_node *)bnode, &krcp->bkvcache);
	WRITE_ONCE(krcp->nr_bkv_objs, krcp->nr_bkv_objs + 1);
	return true;
}

/* Caller holds krcp->lock. */
static bool need_offload_krc(struct kfree_rcu_cpu *krcp)
{
	for (int i = 0; i < FREE_N_CHANNELS; i++)
		if (!list_empty(&krcp->bulk_head[i]))
			return true;
	return !!READ_ONCE(krcp->head);
}

static bool need_wait_for_krwp_work(struct kfree_rcu_cpu_work *krwp)
{
	for (int i = 0; i < FREE_N_CHANNELS; i++)
		if (!list_empty(&krwp->bulk_head_free[i]))
			return true;
	return !!krwp->head_free;
}

/* Arms the monitor, or brings it forward; caller holds krcp->lock. */
static void __schedule_delayed_monitor_work(struct kfree_rcu_cpu *krcp)
{
	unsigned long delay = krc_count(krcp) >= (int)KVFREE_BULK_MAX_ENTR ? 1 : KFREE_DRAIN_JIFFIES;
	long delay_left;

	if (delayed_work_pending(&krcp->monitor_work)) {
		delay_left = krcp->monitor_work.timer.expires - jiffies;
		if ((long)delay < delay_left)
			mod_delayed_work(rcu_reclaim_wq, &krcp->monitor_work, delay);
		return;
	}
	queue_delayed_work(rcu_reclaim_wq, &krcp->monitor_work, delay);
}

static void schedule_delayed_monitor_work(struct kfree_rcu_cpu *krcp)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&krcp->lock, flags);
	__schedule_delayed_monitor_work(krcp);
	raw_spin_unlock_irqrestore(&krcp->lock, flags);
}

/* Frees one page of pointers, then caches or frees the page. */
static void kvfree_rcu_bulk(struct kfree_rcu_cpu *krcp, struct kvfree_rcu_bulk_data *bnode, int idx)
{
	unsigned long flags;

	/* A page whose grace period has not ended is leaked, not freed early. */
	if (!WARN_ON_ONCE(!poll_state_synchronize_rcu_full(&bnode->gp_snap))) {
		if (idx == 0) {
			kmem_cache_free_bulk(nullptr, bnode->nr_records, bnode->records);
		} else {
			for (unsigned long i = 0; i < bnode->nr_records; i++)
				vfree(bnode->records[i]);
		}
	}
	raw_spin_lock_irqsave(&krcp->lock, flags);
	if (put_cached_bnode(krcp, bnode))
		bnode = nullptr;
	raw_spin_unlock_irqrestore(&krcp->lock, flags);
	if (bnode)
		free_page((unsigned long)bnode);
	rcu_tasks_qs(current, false);
	cond_resched();
}

/* Frees a list of objects whose heads carry the object's start in func. */
static void kvfree_rcu_list(struct rcu_head *head)
{
	struct rcu_head *next;

	for (; head; head = next) {
		void *ptr = (void *)head->func;
		unsigned long offset = (unsigned long)((char *)head - (char *)ptr);

		next = head->next;
		if (!WARN_ON_ONCE(offset >= KVFREE_RCU_OFFSET_MAX))
			kvfree(ptr);
		rcu_tasks_qs(current, false);
		cond_resched();
	}
}

/* A batch, run by its rcu_work after a grace period. */
static void kfree_rcu_work(struct work_struct *work)
{
	struct kfree_rcu_cpu_work *krwp = container_of(to_rcu_work(work), struct kfree_rcu_cpu_work, rcu_work);
	struct kfree_rcu_cpu *krcp = krwp->krcp;
	struct list_head bulk_head[FREE_N_CHANNELS];
	struct kvfree_rcu_bulk_data *bnode;
	struct kvfree_rcu_bulk_data *n;
	struct rcu_gp_oldstate head_gp_snap;
	struct rcu_head *head;
	unsigned long flags;

	raw_spin_lock_irqsave(&krcp->lock, flags);
	for (int i = 0; i < FREE_N_CHANNELS; i++) {
		INIT_LIST_HEAD(&bulk_head[i]);
		list_replace_init(&krwp->bulk_head_free[i], &bulk_head[i]);
	}
	head = krwp->head_free;
	krwp->head_free = nullptr;
	head_gp_snap = krwp->head_free_gp_snap;
	raw_spin_unlock_irqrestore(&krcp->lock, flags);

	for (int i = 0; i < FREE_N_CHANNELS; i++)
		list_for_each_entry_safe(bnode, n, &bulk_head[i], list)
			kvfree_rcu_bulk(krcp, bnode, i);
	if (head && !WARN_ON_ONCE(!poll_state_synchronize_rcu_full(&head_gp_snap)))
		kvfree_rcu_list(head);
}

/* Frees, oldest first, what has already waited a full grace period. */
static void kvfree_rcu_drain_ready(struct kfree_rcu_cpu *krcp)
{
	struct list_head bulk_ready[FREE_N_CHANNELS];
	struct kvfree_rcu_bulk_data *bnode;
	struct kvfree_rcu_bulk_data *n;
	struct rcu_head *head_ready = nullptr;
	unsigned long flags;

	raw_spin_lock_irqsave(&krcp->lock, flags);
	for (int i = 0; i < FREE_N_CHANNELS; i++) {
		INIT_LIST_HEAD(&bulk_ready[i]);
		while (!list_empty(&krcp->bulk_head[i])) {
			bnode = list_last_entry(&krcp->bulk_head[i], struct kvfree_rcu_bulk_data, list);
			if (!poll_state_synchronize_rcu_full(&bnode->gp_snap))
				break;
			atomic_sub(bnode->nr_records, &krcp->bulk_count[i]);
			list_move(&bnode->list, &bulk_ready[i]);
		}
	}
	if (krcp->head && poll_state_synchronize_rcu(krcp->head_gp_snap)) {
		head_ready = krcp->head;
		atomic_set(&krcp->head_count, 0);
		WRITE_ONCE(krcp->head, nullptr);
	}
	raw_spin_unlock_irqrestore(&krcp->lock, flags);

	for (int i = 0; i < FREE_N_CHANNELS; i++)
		list_for_each_entry_safe(bnode, n, &bulk_ready[i], list)
			kvfree_rcu_bulk(krcp, bnode, i);
	if (head_ready)
		kvfree_rcu_list(head_ready);
}

/* Hands everything queued on the CPU to its first free batch; false when
 * both batches are busy or nothing is queued. */
static bool kvfree_rcu_queue_batch(struct kfree_rcu_cpu *krcp)
{
	bool queued = false;
	unsigned long flags;

	raw_spin_lock_irqsave(&krcp->lock, flags);
	for (int i = 0; i < KFREE_N_BATCHES; i++) {
		struct kfree_rcu_cpu_work *krwp = &krcp->krw_arr[i];

		if (need_wait_for_krwp_work(krwp))
			continue;
		if (need_offload_krc(krcp)) {
			for (int j = 0; j < FREE_N_CHANNELS; j++) {
				if (list_empty(&krwp->bulk_head_free[j])) {
					atomic_set(&krcp->bulk_count[j], 0);
					list_replace_init(&krcp->bulk_head[j], &krwp->bulk_head_free[j]);
				}
			}
			if (!krwp->head_free) {
				krwp->head_free = krcp->head;
				get_state_synchronize_rcu_full(&krwp->head_free_gp_snap);
				atomic_set(&krcp->head_count, 0);
				WRITE_ONCE(krcp->head, nullptr);
			}
			queued = queue_rcu_work(rcu_reclaim_wq, &krwp->rcu_work);
			WARN_ON_ONCE(!queued);
		}
		break;
	}
	raw_spin_unlock_irqrestore(&krcp->lock, flags);
	return queued;
}

static void kfree_rcu_monitor(struct work_struct *work)
{
	struct kfree_rcu_cpu *krcp = container_of(to_delayed_work(work), struct kfree_rcu_cpu, monitor_work);

	kvfree_rcu_drain_ready(krcp);
	kvfree_rcu_queue_batch(krcp);
	/* Both batches may have been busy: try again later. */
	if (need_offload_krc(krcp))
		schedule_delayed_monitor_work(krcp);
}

static void fill_page_cache_func(struct work_struct *work)
{
	struct kfree_rcu_cpu *krcp = container_of(to_delayed_work(work), struct kfree_rcu_cpu, page_cache_work);
	int nr_pages = atomic_read(&krcp->backoff_page_cache_fill) ? 1 : rcu_min_cached_objs;
	unsigned long flags;

	for (int i = READ_ONCE(krcp->nr_bkv_objs); i < nr_pages; i++) {
		auto *bnode = (struct kvfree_rcu_bulk_data *)__get_free_page(KVFREE_PAGE_GFP);
		bool pushed;

		if (!bnode)
			break;
		raw_spin_lock_irqsave(&krcp->lock, flags);
		pushed = put_cached_bnode(krcp, bnode);
		raw_spin_unlock_irqrestore(&krcp->lock, flags);
		if (!pushed) {
			free_page((unsigned long)bnode);
			break;
		}
	}
	atomic_set(&krcp->work_in_progress, 0);
	atomic_set(&krcp->backoff_page_cache_fill, 0);
}

/* Work cannot be queued under the raw lock, so a zero-delay timer does it. */
static enum hrtimer_restart schedule_page_work_fn(struct hrtimer *t)
{
	struct kfree_rcu_cpu *krcp = container_of(t, struct kfree_rcu_cpu, hrtimer);

	queue_delayed_work(system_highpri_wq, &krcp->page_cache_work, 0);
	return HRTIMER_NORESTART;
}

/* Caller holds krcp->lock. */
static void run_page_cache_worker(struct kfree_rcu_cpu *krcp)
{
	if (!rcu_min_cached_objs || rcu_scheduler_active != RCU_SCHEDULER_RUNNING)
		return;
	if (atomic_xchg(&krcp->work_in_progress, 1))
		return;
	if (atomic_read(&krcp->backoff_page_cache_fill)) {
		queue_delayed_work(rcu_reclaim_wq, &krcp->page_cache_work,
				   msecs_to_jiffies(rcu_delay_page_cache_fill_msec));
	} else {
		hrtimer_init(&krcp->hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		krcp->hrtimer.function = schedule_page_work_fn;
		hrtimer_start(&krcp->hrtimer, 0, HRTIMER_MODE_REL);
	}
}

/* Stores ptr in a page of its channel; may drop and retake the lock to
 * allocate a page when can_alloc. The record stays the one locked on
 * entry even if the caller moved meanwhile. */
static bool add_ptr_to_bulk_krc_lock(struct kfree_rcu_cpu *krcp, unsigned long *flags, void *ptr, bool can_alloc)
{
	int idx = is_vmalloc_addr(ptr) ? 1 : 0;
	struct kvfree_rcu_bulk_data *bnode;

	bnode = list_first_entry_or_null(&krcp->bulk_head[idx], struct kvfree_rcu_bulk_data, list);
	if (!bnode || bnode->nr_records == KVFREE_BULK_MAX_ENTR) {
		bnode = get_cached_bnode(krcp);
		if (!bnode && can_alloc) {
			raw_spin_unlock_irqrestore(&krcp->lock, *flags);
			bnode = (struct kvfree_rcu_bulk_data *)__get_free_page(KVFREE_PAGE_GFP);
			raw_spin_lock_irqsave(&krcp->lock, *flags);
		}
		if (!bnode)
			return false;
		bnode->nr_records = 0;
		list_add(&bnode->list, &krcp->bulk_head[idx]);
	}
	bnode->records[bnode->nr_records++] = ptr;
	get_state_synchronize_rcu_full(&bnode->gp_snap);
	atomic_inc(&krcp->bulk_count[idx]);
	return true;
}

extern "C" {

void kvfree_call_rcu(struct rcu_head *head, void *ptr)
{
	struct kfree_rcu_cpu *krcp;
	unsigned long flags;
	bool success = false;

	if (!head)
		might_sleep();
	krcp = krc_this_cpu_lock(&flags);
	if (krcp->initialized)
		success = add_ptr_to_bulk_krc_lock(krcp, &flags, ptr, !head);
	if (!success) {
		run_page_cache_worker(krcp);
		if (!head)
			goto unlock_return;
		head->func = (rcu_callback_t)ptr;
		head->next = krcp->head;
		WRITE_ONCE(krcp->head, head);
		atomic_inc(&krcp->head_count);
		krcp->head_gp_snap = get_state_synchronize_rcu();
		success = true;
	}
	if (rcu_scheduler_active == RCU_SCHEDULER_RUNNING)
		__schedule_delayed_monitor_work(krcp);
unlock_return:
	krc_this_cpu_unlock(krcp, flags);
	/* No page and no head: the caller may sleep, so wait here. */
	if (!success) {
		synchronize_rcu();
		kvfree(ptr);
	}
}

void kvfree_rcu_barrier(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct kfree_rcu_cpu *krcp = per_cpu_ptr(&krc, cpu);

		if (!krcp->initialized)
			continue;
		/* Wait for busy batches until one takes what is left. */
		while (need_offload_krc(krcp) && !kvfree_rcu_queue_batch(krcp))
			for (int i = 0; i < KFREE_N_BATCHES; i++)
				flush_rcu_work(&krcp->krw_arr[i].rcu_work);
	}
	for_each_possible_cpu(cpu) {
		struct kfree_rcu_cpu *krcp = per_cpu_ptr(&krc, cpu);

		if (!krcp->initialized)
			continue;
		cancel_delayed_work_sync(&krcp->monitor_work);
		for (int i = 0; i < KFREE_N_BATCHES; i++)
			flush_rcu_work(&krcp->krw_arr[i].rcu_work);
	}
}

void kfree_rcu_scheduler_running(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct kfree_rcu_cpu *krcp = per_cpu_ptr(&krc, cpu);

		if (krcp->initialized && need_offload_krc(krcp))
			schedule_delayed_monitor_work(krcp);
	}
}

/* Empties a CPU's page cache; the number of pages freed. */
static int drain_page_cache(struct kfree_rcu_cpu *krcp)
{
	unsigned long flags;
	struct llist_node *page_list, *pos, *n;
	int freed = 0;

	if (!rcu_min_cached_objs)
		return 0;
	raw_spin_lock_irqsave(&krcp->lock, flags);
	page_list = llist_del_all(&krcp->bkvcache);
	WRITE_ONCE(krcp->nr_bkv_objs, 0);
	raw_spin_unlock_irqrestore(&krcp->lock, flags);
	llist_for_each_safe(pos, n, page_list) {
		free_page((unsigned long)pos);
		freed++;
	}
	return freed;
}

/* Memory pressure: what could be freed, and a slower refill from now on. */
static unsigned long kfree_rcu_shrink_count(struct shrinker *shrink, struct shrink_control *sc)
{
	unsigned int cpu;
	unsigned long count = 0;

	for_each_possible_cpu(cpu) {
		struct kfree_rcu_cpu *krcp = per_cpu_ptr(&krc, cpu);

		count += krc_count(krcp);
		count += READ_ONCE(krcp->nr_bkv_objs);
		atomic_set(&krcp->backoff_page_cache_fill, 1);
	}
	return count == 0 ? SHRINK_EMPTY : count;
}

/* Frees the cached pages and pushes queued objects towards their batch
 * now rather than at the monitor's next turn. */
static unsigned long kfree_rcu_shrink_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	unsigned int cpu;
	unsigned long freed = 0;

	for_each_possible_cpu(cpu) {
		struct kfree_rcu_cpu *krcp = per_cpu_ptr(&krc, cpu);
		int count = krc_count(krcp);

		count += drain_page_cache(krcp);
		kfree_rcu_monitor(&krcp->monitor_work.work);
		sc->nr_to_scan -= min_t(unsigned long, count, sc->nr_to_scan);
		freed += count;
		if (sc->nr_to_scan == 0)
			break;
	}
	return freed == 0 ? SHRINK_STOP : freed;
}

void kfree_rcu_batch_init(void)
{
	unsigned int cpu;

	rcu_reclaim_wq = alloc_workqueue("kvfree_rcu_reclaim", WQ_UNBOUND | WQ_MEM_RECLAIM, 0);
	WARN_ON(!rcu_reclaim_wq);
	if (rcu_delay_page_cache_fill_msec < 0 || rcu_delay_page_cache_fill_msec > RCU_DELAY_PAGE_CACHE_FILL_MAX) {
		rcu_delay_page_cache_fill_msec =
			clamp(rcu_delay_page_cache_fill_msec, 0, RCU_DELAY_PAGE_CACHE_FILL_MAX);
		pr_info("rcu: Adjusting rcutree.rcu_delay_page_cache_fill_msec to %d ms.\n",
			rcu_delay_page_cache_fill_msec);
	}
	for_each_possible_cpu(cpu) {
		struct kfree_rcu_cpu *krcp = per_cpu_ptr(&krc, cpu);

		for (int i = 0; i < KFREE_N_BATCHES; i++) {
			INIT_RCU_WORK(&krcp->krw_arr[i].rcu_work, kfree_rcu_work);
			krcp->krw_arr[i].krcp = krcp;
			for (int j = 0; j < FREE_N_CHANNELS; j++)
				INIT_LIST_HEAD(&krcp->krw_arr[i].bulk_head_free[j]);
		}
		for (int i = 0; i < FREE_N_CHANNELS; i++)
			INIT_LIST_HEAD(&krcp->bulk_head[i]);
		INIT_DELAYED_WORK(&krcp->monitor_work, kfree_rcu_monitor);
		INIT_DELAYED_WORK(&krcp->page_cache_work, fill_page_cache_func);
		krcp->initialized = true;
	}

	struct shrinker *kfree_rcu_shrinker = shrinker_alloc(0, "rcu-kfree");

	if (!kfree_rcu_shrinker) {
		pr_err("rcu: Failed to allocate kfree_rcu() shrinker!\n");
		return;
	}
	kfree_rcu_shrinker->count_objects = kfree_rcu_shrink_count;
	kfree_rcu_shrinker->scan_objects = kfree_rcu_shrink_scan;
	shrinker_register(kfree_rcu_shrinker);
}

} // extern "C"
