// Host programs have no kernel threads, so they have no worker pools: a
// queued item runs at once in the queueing context, whatever its queue or
// delay, and nothing is ever left queued to cancel or wait for. The item
// may free itself in its function, so it is not touched afterwards. An
// item that queues itself again from its own function (a periodic work)
// is not run again inside itself: it would recurse without end.
#include <korvu/bitops.h>
#include <korvu/cpumask.h>
#include <korvu/vmstat.h>
#include <korvu/workqueue.h>

namespace {
struct workqueue_stub {
	const char *name;
};

workqueue_stub host_queue = {"events"};
thread_local struct work_struct *host_running_work;
} // namespace

extern "C" {

/* The image makes the per-CPU memory workqueue at start-up; host programs
 * have no workers, so it stays null and its users work in place. */
struct workqueue_struct *mm_percpu_wq;

#define HOST_QUEUE ((struct workqueue_struct *)&host_queue)
struct workqueue_struct *system_wq = HOST_QUEUE;
struct workqueue_struct *system_percpu_wq = HOST_QUEUE;
struct workqueue_struct *system_highpri_wq = HOST_QUEUE;
struct workqueue_struct *system_long_wq = HOST_QUEUE;
struct workqueue_struct *system_unbound_wq = HOST_QUEUE;
struct workqueue_struct *system_dfl_wq = HOST_QUEUE;
struct workqueue_struct *system_freezable_wq = HOST_QUEUE;
struct workqueue_struct *system_power_efficient_wq = HOST_QUEUE;
struct workqueue_struct *system_freezable_power_efficient_wq = HOST_QUEUE;
struct workqueue_struct *system_bh_wq = HOST_QUEUE;
struct workqueue_struct *system_bh_highpri_wq = HOST_QUEUE;

/* Without processors to move to, the function runs in the caller. */
long work_on_cpu_key(int cpu, long (*fn)(void *), void *arg, struct lock_class_key *key) { return fn(arg); }

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	if (work == host_running_work)
		return false;
	if (test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)))
		return false;
	clear_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work));
	struct work_struct *outer = host_running_work;
	host_running_work = work;
	work->func(work);
	host_running_work = outer;
	return true;
}

/* Runs func once for every online CPU, at once. */
int schedule_on_each_cpu(work_func_t func)
{
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		struct work_struct work;

		INIT_WORK(&work, func);
		func(&work);
	}
	return 0;
}

/* Host programs have no readers left to wait for: the item runs now. */
bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork)
{
	rwork->wq = wq;
	return queue_work_on(WORK_CPU_UNBOUND, wq, &rwork->work);
}

bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

/* Every queue is the one that runs items at once. */
struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...) { return HOST_QUEUE; }
void workqueue_set_min_active(struct workqueue_struct *wq, int min_active) {}
void destroy_workqueue(struct workqueue_struct *wq) {}
/* Items ran when queued: nothing is ever left to wait for. */
void __flush_workqueue(struct workqueue_struct *wq) {}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	return queue_work_on(cpu, wq, &dwork->work);
}

bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	queue_work_on(cpu, wq, &dwork->work);
	return false;
}

void delayed_work_timer_fn(struct timer_list *t) {}

bool cancel_work(struct work_struct *work) { return false; }
bool cancel_work_sync(struct work_struct *work) { return false; }
bool cancel_delayed_work(struct delayed_work *dwork) { return false; }
bool cancel_delayed_work_sync(struct delayed_work *dwork) { return false; }
bool flush_work(struct work_struct *work) { return false; }
bool flush_delayed_work(struct delayed_work *dwork) { return false; }

/* Soft-interrupt items ran when queued: the pools are always empty. */
void workqueue_softirq_action(bool highpri) {}
void workqueue_softirq_dead(unsigned int cpu) {}

/* Items run in the queueing context: never a rescuer, and no worker to
 * describe. */
bool current_is_workqueue_rescuer(void) { return false; }
void set_worker_desc(const char *fmt, ...) {}

} // extern "C"
