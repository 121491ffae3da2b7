// Asynchronous function calls.
//
// Each queued call is an entry on its domain's pending list and, for a
// registered domain, on the global pending list too. Cookies are handed
// out and entries appended under one lock, so both lists stay in cookie
// order and the first entry of a list holds its lowest unfinished cookie.
// A waiter for cookie c sleeps on async_done until that first cookie is at
// least c; every finished call wakes all waiters to look again. Calls run
// on the unbound "async" work queue and may finish in any order.
#include <korvu/async.h>
#include <korvu/atomic.h>
#include <korvu/bug.h>
#include <korvu/init.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/timekeeping.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>

/* Beyond this many unfinished calls, new ones run at once. */
#define MAX_WORK 32768

struct async_entry {
	struct list_head domain_list;
	struct list_head global_list; /* empty for unregistered domains */
	struct work_struct work;
	async_cookie_t cookie;
	async_func_t func;
	void *data;
	struct async_domain *domain;
};

/* Protects both kinds of pending list and next_cookie. */
static DEFINE_SPINLOCK(async_lock);
static async_cookie_t next_cookie = 1;
static LIST_HEAD(async_global_pending);
static ASYNC_DOMAIN(async_dfl_domain);
/* Queued, unfinished entries; read without the lock for the limit. */
static atomic_t entry_count;
static DECLARE_WAIT_QUEUE_HEAD(async_done);
static struct workqueue_struct *async_wq;

/* Nanoseconds to the printed "usecs": a shift is close enough. */
static long long elapsed_usecs(ktime_t since) { return (long long)(ktime_get() - since) >> 10; }

static async_cookie_t take_cookie(void)
{
	unsigned long flags;
	async_cookie_t cookie;

	spin_lock_irqsave(&async_lock, flags);
	cookie = next_cookie++;
	spin_unlock_irqrestore(&async_lock, flags);
	return cookie;
}

extern "C" {

async_cookie_t lowest_in_progress(struct async_domain *domain)
{
	struct list_head *pending = domain ? &domain->pending : &async_global_pending;
	async_cookie_t ret = ASYNC_COOKIE_MAX;
	unsigned long flags;

	spin_lock_irqsave(&async_lock, flags);
	if (!list_empty(pending)) {
		if (domain)
			ret = list_first_entry(pending, struct async_entry, domain_list)->cookie;
		else
			ret = list_first_entry(pending, struct async_entry, global_list)->cookie;
	}
	spin_unlock_irqrestore(&async_lock, flags);
	return ret;
}

void async_run_entry_fn(struct work_struct *work)
{
	struct async_entry *entry = container_of(work, struct async_entry, work);
	unsigned long flags;
	ktime_t calltime;

	pr_debug("calling  %lli_%pS @ %i\n", (long long)entry->cookie, (void *)entry->func,
		 task_pid_nr(current));
	calltime = ktime_get();

	entry->func(entry->data, entry->cookie);

	pr_debug("initcall %lli_%pS returned after %lld usecs\n", (long long)entry->cookie, (void *)entry->func,
		 elapsed_usecs(calltime));

	spin_lock_irqsave(&async_lock, flags);
	list_del_init(&entry->domain_list);
	list_del_init(&entry->global_list);
	kfree(entry);
	atomic_dec(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);

	wake_up_all(&async_done);
}

} // extern "C"

static async_cookie_t __async_schedule_node_domain(async_func_t func, void *data, int node,
						   struct async_domain *domain, struct async_entry *entry)
{
	async_cookie_t newcookie;
	unsigned long flags;

	INIT_LIST_HEAD(&entry->domain_list);
	INIT_LIST_HEAD(&entry->global_list);
	INIT_WORK(&entry->work, async_run_entry_fn);
	entry->func = func;
	entry->data = data;
	entry->domain = domain;

	spin_lock_irqsave(&async_lock, flags);
	newcookie = entry->cookie = next_cookie++;
	list_add_tail(&entry->domain_list, &domain->pending);
	if (domain->registered)
		list_add_tail(&entry->global_list, &async_global_pending);
	atomic_inc(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);

	/* The entry may be finished and freed by the time this returns. */
	queue_work_node(node, async_wq, &entry->work);
	return newcookie;
}

/* Caller's entry, or NULL: whether a call may be queued now. */
static struct async_entry *async_entry_alloc(gfp_t gfp)
{
	struct async_entry *entry = (struct async_entry *)kzalloc(sizeof(*entry), gfp);

	if (entry && atomic_read(&entry_count) >= MAX_WORK) {
		kfree(entry);
		entry = nullptr;
	}
	return entry;
}

extern "C" {

async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, struct async_domain *domain)
{
	struct async_entry *entry = async_entry_alloc(GFP_ATOMIC);

	if (!entry) {
		/* No room: run it here, still in cookie order. */
		async_cookie_t newcookie = take_cookie();

		func(data, newcookie);
		return newcookie;
	}
	return __async_schedule_node_domain(func, data, node, domain, entry);
}

async_cookie_t async_schedule_node(async_func_t func, void *data, int node)
{
	return async_schedule_node_domain(func, data, node, &async_dfl_domain);
}

bool async_schedule_dev_nocall(async_func_t func, struct device *dev)
{
	struct async_entry *entry = async_entry_alloc(GFP_KERNEL);

	if (!entry)
		return false;
	__async_schedule_node_domain(func, dev, NUMA_NO_NODE, &async_dfl_domain, entry);
	return true;
}

void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain)
{
	ktime_t starttime;

	pr_debug("async_waiting @ %i\n", task_pid_nr(current));
	starttime = ktime_get();

	wait_event(async_done, lowest_in_progress(domain) >= cookie);

	pr_debug("async_continuing @ %i after %lli usec\n", task_pid_nr(current), elapsed_usecs(starttime));
}

void async_synchronize_cookie(async_cookie_t cookie)
{
	async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}

void async_synchronize_full_domain(struct async_domain *domain)
{
	async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_synchronize_full(void) { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }

void __init async_init(void)
{
	/* Start-up and probing calls are many and short: let up to
	 * WQ_DFL_ACTIVE of them run at once rather than the usual few. */
	async_wq = alloc_workqueue("async", WQ_UNBOUND, 0);
	BUG_ON(!async_wq);
	workqueue_set_min_active(async_wq, WQ_DFL_ACTIVE);
}

} // extern "C"
