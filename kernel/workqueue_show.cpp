// Work queues: printing their state for the show-state request, a failed
// freeze or a task report.
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/nmi.h>
#include <korvu/numa.h>
#include <korvu/kthread.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <arch/uaccess.h>

#include "workqueue_internal.h"

/* ---- showing state ---- */

struct pr_cont_work_struct {
	// Tells whether a comma goes before the held run. It is fixed when the run starts, not when it
	// is printed.
	bool comma;
	work_func_t func;
	// Length of the held run. Zero means nothing is held, and the other two fields are then
	// ignored.
	long ctr;
};

// Merges neighbouring works that share a function. A run is held back until a different function
// arrives, so every list must end with a call passing -1 to push out the last run. Works A, A, B
// and then -1 print " 2*A, B".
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
	// -1 is only the end marker: it is never recorded, so ctr stays 0 and the next list starts
	// empty.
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

		// The barrier is printed at once, so the held run has to go out first to keep the list
		// order.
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

	// A BH pool's worker is shown by pool kind, without reading worker->task for a pid.
	if (pool->flags & POOL_BH)
		pr_cont("bh%s", pool->attrs->nice == HIGHPRI_NICE_LEVEL ? "-hi" : "");
	else
		pr_cont("%d%s", task_pid_nr(worker->task), worker->rescue_wq ? "(RESCUER)" : "");
}

/* Pool lock held. */
void show_pwq(struct pool_workqueue *pwq)
{
	// Shared by all three sections below, which works because each list ends with a flush that
	// empties it.
	struct pr_cont_work_struct pcws = {.ctr = 0};
	struct worker_pool *pool = pwq->pool;
	struct work_struct *work;
	struct worker *worker;
	bool has_in_flight = false, has_pending = false;
	int bkt;

	pr_info("  pwq %d:", pool->id);
	pr_cont_pool_info(pool);
	pr_cont(" active=%d refcnt=%d%s\n", pwq->nr_active, pwq->refcnt, !list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

	// A first pass only finds out whether the heading is needed. The pool's busy workers may serve
	// other pwqs, hence the current_pwq test.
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
				// Flush per worker, or a run could merge with the next worker's works and appear
				// under the wrong one.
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
			// A linked work belongs with the one after it, so no comma separates them: a linked
			// foo followed by a barrier prints " foo BAR(12)".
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

// The caller must hold the RCU read lock, which covers both walks over the pwqs list.
void show_one_workqueue(struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq;
	bool idle = true;
	unsigned long irq_flags;

	// This pass takes no pool lock, so its answer may be stale. Each pwq is tested again under its
	// lock before it is shown.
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
		/* A long listing must not look like a lockup. */
		touch_nmi_watchdog();
	}
}

static void show_one_worker_pool(struct worker_pool *pool)
{
	struct worker *worker;
	bool first = true;
	unsigned long irq_flags;
	unsigned long hung = 0;

	raw_spin_lock_irqsave(&pool->lock, irq_flags);
	// Pools with no busy worker are skipped, but still go through the unlock at the end.
	if (pool->nr_workers == pool->nr_idle)
		goto out;
	// Whole seconds since watchdog_ts, rounded down: 2500 ms gives 2. With an empty worklist it
	// stays 0.
	if (!list_empty(&pool->worklist))
		hung = jiffies_to_msecs(jiffies - pool->watchdog_ts) / 1000;

	__printk_deferred_enter();
	pr_info("pool %d:", pool->id);
	pr_cont_pool_info(pool);
	pr_cont(" hung=%lus workers=%d", hung, pool->nr_workers);
	if (pool->manager)
		pr_cont(" manager: %d", task_pid_nr(pool->manager->task));
	list_for_each_entry(worker, &pool->idle_list, entry) {
		// Only the first idle worker gets the label, as in " idle: 12 15".
		pr_cont(" %s", first ? "idle: " : "");
		pr_cont_worker_id(worker);
		first = false;
	}
	pr_cont("\n");
	__printk_deferred_exit();
out:
	raw_spin_unlock_irqrestore(&pool->lock, irq_flags);
	touch_nmi_watchdog();
}

static int show_pool_fn(int id, void *p, void *data)
{
	show_one_worker_pool((struct worker_pool *)p);
	// A nonzero value would end the idr_for_each() walk early.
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
	// Both buffers start zeroed and are filled to one byte less than their size, so they always
	// end in a null byte.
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
	// Follows worker to pwq to wq one probed copy at a time. A pointer that could not be read
	// stays null and ends the chain.
	copy_from_kernel_nofault(&pwq, &worker->current_pwq, sizeof(pwq));
	if (pwq)
		copy_from_kernel_nofault(&wq, &pwq->wq, sizeof(wq));
	if (wq)
		copy_from_kernel_nofault(name, wq->name, sizeof(name) - 1);
	copy_from_kernel_nofault(desc, worker->desc, sizeof(desc) - 1);

	if (func || name[0] || desc[0]) {
		printk("%sWorkqueue: %s %ps", log_lvl, name, (void *)func);
		// The description is added only when it differs from the queue name.
		if (strcmp(name, desc))
			pr_cont(" (%s)", desc);
		pr_cont("\n");
	}
}
