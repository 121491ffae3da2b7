/* The worker pool: threads of the owning task that run ring work which
 * would block. It knows nothing of rings or requests; it runs work items
 * through the two callbacks given at creation. Work is accounted in two
 * classes, bound and unbound, each with its queue and worker limit;
 * hashed items of one bucket (normally one inode) run one run at a time
 * per ring, in submission order. The scheduler tells the pool when a
 * worker blocks, so that the last running worker of a class with work
 * pending is replaced at once. A pool's CPU mask is set at creation and
 * through the affinity call; CPUs coming and going do not change it.
 *
 * Locks: a class's lock (pending list, hash tails, stalled decisions)
 * before a worker's lock (cur_work); the pool lock (worker counts and
 * lists) before a worker's lock; the class lock is dropped before the
 * pool lock or the hash wait-queue lock is taken. */
#include <korvu/atomic.h>
#include <korvu/bitops.h>
#include <korvu/cpumask.h>
#include <korvu/cpuset.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/list_nulls.h>
#include <korvu/numa.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/task_work.h>
#include <korvu/user_namespace.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>

#include "io_uring.h"

/* An idle worker beyond the first of its class leaves after this long. */
constexpr long WORKER_IDLE_TIMEOUT = 5 * HZ;
// Retries allowed after a thread start that failed for a passing reason. init_retries is tested
// before it is raised, so 3 gives the first attempt and three more, after waits of 5, 10 and 15
// ms; the fourth failure is final.
constexpr unsigned int WORKER_INIT_LIMIT = 3;

// Bit numbers in io_worker.flags, not masks. UP is set once the thread runs, and the scheduler
// hooks ignore a worker without it. RUNNING says that the worker is counted in its class's
// nr_running, FREE that it is on the free list. BOUND is set before the thread starts and picks
// the class.
enum {
	IO_WORKER_F_UP = 0,
	IO_WORKER_F_RUNNING = 1,
	IO_WORKER_F_FREE = 2,
	IO_WORKER_F_BOUND = 3,
};

enum { IO_WQ_BIT_EXIT = 0 };
// Set when what is pending in a class waits for busy hash buckets, so that workers do not scan the
// list in vain. A new item, a released bucket or the hash wake callback clears it.
enum { IO_ACCT_STALLED_BIT = 0 };

// One worker, from the first attempt to create its thread until a grace period after its exit. It
// starts with one reference, which the thread gives up in io_worker_exit(); others take theirs
// through io_worker_get(), and the exit waits for them.
struct io_worker {
	refcount_t ref;
	int create_index;
	unsigned long flags;
	struct hlist_nulls_node nulls_node;
	struct list_head all_list;
	struct task_struct *task;
	struct io_wq *wq;
	// The item being run, or null between items. Cancellation looks at it and flags it under the
	// lock below.
	struct io_wq_work *cur_work;
	raw_spinlock_t lock;
	struct completion ref_done;
	// Bit 0 is held while a creation request is queued; create_work and create_index have room for
	// a single one.
	unsigned long create_state;
	struct callback_head create_work;
	int init_retries;
	// Never needed together: the delayed work serves retries before the thread exists, the RCU
	// head serves the free after it has ended.
	union {
		struct rcu_head rcu;
		struct delayed_work work;
	};
};

struct io_wq_acct {
	// Includes workers whose thread is still being started or retried. Compared with max_workers
	// under the pool lock.
	unsigned int nr_workers;
	unsigned int max_workers;
	int index;
	// Workers of the class that are not blocked, plus those on their way. Whoever asks for a
	// worker raises it before the thread exists, so that the next enqueue does not ask for
	// another.
	atomic_t nr_running;
	raw_spinlock_t lock;
	struct io_wq_work_list work_list;
	unsigned long flags;
};

struct io_wq {
	unsigned long state;
	free_work_fn *free_work;
	io_wq_work_fn *do_work;
	// Bucket bitmap and wait queue, reference counted, so that several pools can share one.
	struct io_wq_hash *hash;
	// One for the pool itself and one for each worker or creation under way; worker_done completes
	// when it reaches 0.
	atomic_t worker_refs;
	struct completion worker_done;
	struct task_struct *task;
	struct io_wq_acct acct[IO_WQ_ACCT_NR];
	raw_spinlock_t lock;
	struct hlist_nulls_head free_list;
	struct list_head all_list;
	// The pool's single entry on the hash wait queue, whichever class stalled. An empty list node
	// means that it is not queued.
	struct wait_queue_entry wait;
	// Last pending item of each bucket, or null. Items of a bucket stand side by side in
	// work_list, so the first one met and this tail enclose the whole run.
	struct io_wq_work *hash_tail[IO_WQ_NR_HASH_BUCKETS];
	cpumask_var_t cpu_mask;
};

// One cancellation pass: what to match, and how many items were hit while pending and while
// running. Without cancel_all the search ends at the first hit.
struct io_cb_cancel_data {
	work_cancel_fn *fn;
	void *data;
	int nr_running;
	int nr_pending;
	bool cancel_all;
};

static bool create_io_worker(struct io_wq *wq, int index);
static void io_wq_dec_running(struct io_worker *worker);
static bool io_acct_cancel_pending_work(struct io_wq *wq, struct io_wq_acct *acct, struct io_cb_cancel_data *match);
static void create_worker_cb(struct callback_head *cb);
static void create_worker_cont(struct callback_head *cb);
static void io_wq_cancel_tw_create(struct io_wq *wq);

/* ---- the pending list ---- */

static inline void wq_list_del(struct io_wq_work_list *list, struct io_wq_work_node *node, struct io_wq_work_node *prev)
{
	wq_list_cut(list, node, prev);
}

static inline struct io_wq_work *wq_next_work(struct io_wq_work *work)
{
	// The run loop relies on a cut leaving a null link behind the last item taken; otherwise the
	// worker would go on into items that it does not own.
	return work->list.next ? container_of(work->list.next, struct io_wq_work, list) : nullptr;
}

static inline bool io_wq_is_hashed(struct io_wq_work *work)
{
	return atomic_read(&work->flags) & IO_WQ_WORK_HASHED;
}

static inline unsigned int io_get_work_hash(struct io_wq_work *work)
{
	// The bucket number sits above the flag bits. The cast makes the shift unsigned, so that a
	// number reaching the top bit does not come back sign-extended.
	return (unsigned int)atomic_read(&work->flags) >> IO_WQ_HASH_SHIFT;
}

/* ---- references ---- */

static inline bool io_worker_get(struct io_worker *worker) { return refcount_inc_not_zero(&worker->ref); }

static inline void io_worker_release(struct io_worker *worker)
{
	// Frees nothing: the last release only lets the exiting worker go on, and that one arranges
	// the free.
	if (refcount_dec_and_test(&worker->ref))
		complete(&worker->ref_done);
}

static void io_worker_ref_put(struct io_wq *wq)
{
	if (atomic_dec_and_test(&wq->worker_refs))
		complete(&wq->worker_done);
}

static inline struct io_wq_acct *io_get_acct(struct io_wq *wq, bool bound)
{
	return &wq->acct[bound ? IO_WQ_ACCT_BOUND : IO_WQ_ACCT_UNBOUND];
}

static inline struct io_wq_acct *io_work_get_acct(struct io_wq *wq, struct io_wq_work *work)
{
	return io_get_acct(wq, !(atomic_read(&work->flags) & IO_WQ_WORK_UNBOUND));
}

static inline struct io_wq_acct *io_wq_get_acct(struct io_worker *worker)
{
	return io_get_acct(worker->wq, test_bit(IO_WORKER_F_BOUND, &worker->flags));
}

/* True with the class lock held when the class has runnable items. */
static bool io_acct_run_queue(struct io_wq_acct *acct)
{
	raw_spin_lock(&acct->lock);
	if (acct->work_list.first && !test_bit(IO_ACCT_STALLED_BIT, &acct->flags))
		return true;
	raw_spin_unlock(&acct->lock);
	return false;
}

static inline bool io_acct_has_runnable(struct io_wq_acct *acct)
{
	return READ_ONCE(acct->work_list.first) && !test_bit(IO_ACCT_STALLED_BIT, &acct->flags);
}

/* ---- running and cancelling items ---- */

static void io_run_cancel(struct io_wq_work *work, struct io_wq *wq)
{
	// do_work() is called even for a cancelled item, as the pool has no other way to end one.
	// free_work() may hand back a linked follower: with A linked to B, the loop flags and runs A,
	// then B, and stops at null.
	do {
		atomic_or(IO_WQ_WORK_CANCEL, &work->flags);
		wq->do_work(work);
		work = wq->free_work(work);
	} while (work);
}

static void io_wq_insert_work(struct io_wq *wq, struct io_wq_work *work)
{
	struct io_wq_acct *acct = io_work_get_acct(wq, work);
	struct io_wq_work *tail;
	unsigned int hash;

	if (!io_wq_is_hashed(work)) {
		wq_list_add_tail(&work->list, &acct->work_list);
		return;
	}
	hash = io_get_work_hash(work);
	tail = wq->hash_tail[hash];
	wq->hash_tail[hash] = work;
	if (!tail) {
		wq_list_add_tail(&work->list, &acct->work_list);
		return;
	}
	// Joins its bucket's run instead of the end of the list: with A1 B1 pending, A2 gives A1 A2
	// B1. io_get_next_work() depends on this to cut off or skip a bucket in one step.
	wq_list_add_after(&work->list, &tail->list, &acct->work_list);
}

/* Wakes an idle worker of the class; false when there was none. Under
 * RCU. */
static bool io_wq_activate_free_worker(struct io_wq *wq, struct io_wq_acct *acct)
{
	struct hlist_nulls_node *n;
	struct io_worker *worker;

	hlist_nulls_for_each_entry_rcu(worker, n, &wq->free_list, nulls_node)
	{
		// The walk holds no pool lock, so it can meet a worker on its way out; one without
		// references is passed over.
		if (!io_worker_get(worker))
			continue;
		if (io_wq_get_acct(worker) != acct) {
			io_worker_release(worker);
			continue;
		}
		// Also works for a worker that is on the list but not yet asleep: the wake-up makes it
		// runnable again, and its schedule_timeout() returns early.
		wake_up_process(worker->task);
		io_worker_release(worker);
		return true;
	}
	return false;
}

/* Counts a new worker against the class limit and starts it; false only
 * when starting failed. */
static bool io_wq_create_worker(struct io_wq *wq, struct io_wq_acct *acct)
{
	if (unlikely(!acct->max_workers))
		pr_warn_once("io-wq is not configured for unbound workers");

	raw_spin_lock(&wq->lock);
	// At the limit the answer is still true: nothing failed, and the item stays queued for the
	// workers there are.
	if (acct->nr_workers >= acct->max_workers) {
		raw_spin_unlock(&wq->lock);
		return true;
	}
	acct->nr_workers++;
	raw_spin_unlock(&wq->lock);
	// Taken before the thread exists. create_io_worker() gives back these two and nr_workers when
	// it fails outright.
	atomic_inc(&acct->nr_running);
	atomic_inc(&wq->worker_refs);
	return create_io_worker(wq, acct->index);
}

static bool io_wq_work_match_all(struct io_wq_work *work, void *data) { return true; }
static bool io_wq_work_match_item(struct io_wq_work *work, void *data) { return work == data; }

static void io_wq_hash_release(struct io_wq *wq, struct io_wq_acct *acct, unsigned int hash)
{
	// The bit is cleared under the lock with which io_wait_on_hash() tests it. A pool about to
	// park thus either sees the bucket free or is already on the queue for the wake-up below.
	spin_lock_irq(&wq->hash->wait.lock);
	clear_bit(hash, &wq->hash->map);
	clear_bit(IO_ACCT_STALLED_BIT, &acct->flags);
	spin_unlock_irq(&wq->hash->wait.lock);
	if (wq_has_sleeper(&wq->hash->wait))
		wake_up(&wq->hash->wait);
}

/* Parks the pool on the hash wait queue; true when the bucket freed
 * meanwhile and the class need not stall. */
static bool io_wait_on_hash(struct io_wq *wq, unsigned int hash)
{
	bool ret = false;

	spin_lock_irq(&wq->hash->wait.lock);
	// The entry may be queued already, for the other class or another bucket. Once is enough,
	// since the wake callback clears the stall of both classes.
	if (list_empty(&wq->wait.entry)) {
		__add_wait_queue(&wq->hash->wait, &wq->wait);
		// The bucket may have been released after io_get_next_work() found it busy, when no entry
		// was queued to be woken. Without this second look the class could stall with nothing left
		// to wake it.
		if (!test_bit(hash, &wq->hash->map)) {
			__set_current_state(TASK_RUNNING);
			list_del_init(&wq->wait.entry);
			ret = true;
		}
	}
	spin_unlock_irq(&wq->hash->wait.lock);
	return ret;
}

/* Takes the next item to run, or a whole run of one bucket; NULL when
 * nothing can run now. Called and returns with the class lock held. */
static struct io_wq_work *io_get_next_work(struct io_wq_acct *acct, struct io_wq *wq)
{
	struct io_wq_work_node *node, *prev = nullptr;
	unsigned int stall_hash = -1U;

	// Example: the list holds A1 A2 B1 C, bucket A is busy and C is not hashed. A1 cannot run, so
	// node jumps to A2 and the loop moves on to B1. If bucket B is free, B1 is cut out and
	// returned, and A1 A2 C stay. If B is busy too, C is taken, past both runs.
	for (node = acct->work_list.first; node; prev = node, node = node->next) {
		struct io_wq_work *work = container_of(node, struct io_wq_work, list);
		struct io_wq_work *tail;
		unsigned int hash;

		if (!io_wq_is_hashed(work)) {
			wq_list_del(&acct->work_list, node, prev);
			return work;
		}
		hash = io_get_work_hash(work);
		tail = wq->hash_tail[hash];
		if (!test_and_set_bit(hash, &wq->hash->map)) {
			// The whole run leaves with this worker, which now holds the bucket. With the tail
			// null, a later item of the bucket starts a new run at the end of the list.
			wq->hash_tail[hash] = nullptr;
			wq_list_cut(&acct->work_list, &tail->list, prev);
			return work;
		}
		if (stall_hash == -1U)
			stall_hash = hash;
		/* Past the bucket's run in one step. */
		node = &tail->list;
	}

	if (stall_hash != -1U) {
		bool unstalled;

		// Set before the class lock drops. Set later, it could cover up the clearing done by an
		// enqueue in between and hide the new item.
		set_bit(IO_ACCT_STALLED_BIT, &acct->flags);
		raw_spin_unlock(&acct->lock);
		unstalled = io_wait_on_hash(wq, stall_hash);
		raw_spin_lock(&acct->lock);
		// The caller still gets null this time, but with the bit clear the loop in io_wq_worker()
		// finds the class runnable and comes back to the list.
		if (unstalled) {
			clear_bit(IO_ACCT_STALLED_BIT, &acct->flags);
			if (wq_has_sleeper(&wq->hash->wait))
				wake_up(&wq->hash->wait);
		}
	}
	return nullptr;
}

static void io_assign_current_work(struct io_worker *worker, struct io_wq_work *work)
{
	// Between two items the worker catches up on its own task work and yields, before the next one
	// becomes visible to cancellation.
	if (work) {
		io_run_task_work();
		cond_resched();
	}
	raw_spin_lock(&worker->lock);
	worker->cur_work = work;
	raw_spin_unlock(&worker->lock);
}

/* The worker leaves the free list: it is busy. */
static void __io_worker_busy(struct io_wq *wq, struct io_worker *worker)
{
	// Once the thread runs, only the worker itself changes this flag, so going from one item to
	// the next costs no pool lock.
	if (test_bit(IO_WORKER_F_FREE, &worker->flags)) {
		clear_bit(IO_WORKER_F_FREE, &worker->flags);
		raw_spin_lock(&wq->lock);
		hlist_nulls_del_init_rcu(&worker->nulls_node);
		raw_spin_unlock(&wq->lock);
	}
}

/* Goes idle: onto the free list. Pool lock held. */
static void __io_worker_idle(struct io_wq *wq, struct io_worker *worker)
{
	if (!test_bit(IO_WORKER_F_FREE, &worker->flags)) {
		set_bit(IO_WORKER_F_FREE, &worker->flags);
		hlist_nulls_add_head_rcu(&worker->nulls_node, &wq->free_list);
	}
}

/* Runs items while the class has runnable ones; entered with the class
 * lock held, returns without it. */
static void io_worker_handle_work(struct io_wq_acct *acct, struct io_worker *worker)
{
	struct io_wq *wq = worker->wq;
	bool do_kill = test_bit(IO_WQ_BIT_EXIT, &wq->state);

	do {
		struct io_wq_work *work = io_get_next_work(acct, wq);
		unsigned int hash;

		/* Published before the class lock drops, so that cancellation
		 * always finds an item either pending or running. */
		if (work) {
			raw_spin_lock(&worker->lock);
			worker->cur_work = work;
			raw_spin_unlock(&worker->lock);
		}
		raw_spin_unlock(&acct->lock);
		if (!work)
			break;

		__io_worker_busy(wq, worker);
		io_run_task_work();
		cond_resched();

		hash = io_wq_is_hashed(work) ? io_get_work_hash(work) : -1U;
		do {
			struct io_wq_work *next_hashed, *linked;

			// Read first, since the item may be gone after free_work().
			next_hashed = wq_next_work(work);
			// Unbound work may never end by itself, so at exit it runs with the cancel flag set;
			// bound work still runs normally.
			if (do_kill && (atomic_read(&work->flags) & IO_WQ_WORK_UNBOUND))
				atomic_or(IO_WQ_WORK_CANCEL, &work->flags);
			wq->do_work(work);
			// Withdrawn before free_work(), or io_wq_worker_cancel() could match and flag an item
			// that no longer exists.
			io_assign_current_work(worker, nullptr);

			linked = wq->free_work(work);
			work = next_hashed;
			// An unhashed follower runs here directly once the run is over; a hashed one has no
			// claim on its bucket and must queue. With the run A1 A2, a follower of A1 is enqueued
			// because A2 comes next, while an unhashed follower of A2 is run at once.
			if (!work && linked && !io_wq_is_hashed(linked)) {
				work = linked;
				linked = nullptr;
			}
			io_assign_current_work(worker, work);
			if (linked)
				io_wq_enqueue(wq, linked);

			// The bucket is held until its last item has been through free_work(), which keeps its
			// items one after another. hash then becomes -1U, so that followers run in this loop
			// do not release a bucket that another worker may hold by now.
			if (hash != -1U && !next_hashed) {
				io_wq_hash_release(wq, acct, hash);
				hash = -1U;
			}
		} while (work);

		if (!io_acct_run_queue(acct))
			break;
	} while (1);
}

/* ---- worker threads ---- */

static bool io_task_worker_match(struct callback_head *cb, void *data)
{
	struct io_worker *worker;

	// Only this callback is queued on behalf of a started worker; create_worker_cont stands for
	// one whose thread does not exist yet.
	if (cb->func != create_worker_cb)
		return false;
	worker = container_of(cb, struct io_worker, create_work);
	return worker == data;
}

/* Undoes a creation request withdrawn from the owner's task work. */
static void io_worker_cancel_cb(struct io_worker *worker)
{
	struct io_wq_acct *acct = &worker->wq->acct[worker->create_index];
	struct io_wq *wq = worker->wq;

	// Gives back the counts raised for the worker that will not come, then the request's hold on
	// this one. The release is last, as the worker may be gone after it.
	atomic_dec(&acct->nr_running);
	io_worker_ref_put(wq);
	clear_bit_unlock(0, &worker->create_state);
	io_worker_release(worker);
}

static void io_worker_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct io_worker, rcu));
}

[[noreturn]] static void io_worker_exit(struct io_worker *worker)
{
	struct io_wq *wq = worker->wq;

	// A queued request holds a reference on this worker. Left in place, it would keep the wait
	// below going until the owner ran its task work.
	while (1) {
		struct callback_head *cb = task_work_cancel_match(wq->task, io_task_worker_match, worker);

		if (!cb)
			break;
		io_worker_cancel_cb(worker);
	}

	// After the last reference io_worker_get() fails, but RCU walkers can still meet the entry;
	// hence the unlinking under the pool lock and the grace period before the free.
	io_worker_release(worker);
	wait_for_completion(&worker->ref_done);

	raw_spin_lock(&wq->lock);
	if (test_bit(IO_WORKER_F_FREE, &worker->flags))
		hlist_nulls_del_rcu(&worker->nulls_node);
	list_del_rcu(&worker->all_list);
	raw_spin_unlock(&wq->lock);
	/* No replacement can be asked for through it: its count is 0. */
	io_wq_dec_running(worker);

	// do_exit() still passes through the scheduler, whose hooks read this pointer. Null makes them
	// return before they touch a worker that may have been freed.
	preempt_disable();
	current->worker_private = nullptr;
	preempt_enable();

	call_rcu(&worker->rcu, io_worker_free_rcu);
	// Must be the last use of the pool: this may complete worker_done, and the pool is freed soon
	// after.
	io_worker_ref_put(wq);
	do_exit(0);
}

static int io_wq_worker(void *data)
{
	struct io_worker *worker = (struct io_worker *)data;
	struct io_wq_acct *acct = io_wq_get_acct(worker);
	struct io_wq *wq = worker->wq;
	bool exit_mask = false, last_timeout = false;
	char buf[TASK_COMM_LEN];

	set_bit(IO_WORKER_F_UP, &worker->flags);
	set_bit(IO_WORKER_F_RUNNING, &worker->flags);
	snprintf(buf, sizeof(buf), "iou-wrk-%d", wq->task->pid);
	set_task_comm(current, buf);

	while (!test_bit(IO_WQ_BIT_EXIT, &wq->state)) {
		long ret;

		// Set before the queue is searched, so that a wake-up arriving between the search and
		// schedule_timeout() cuts the sleep short instead of being lost.
		set_current_state(TASK_INTERRUPTIBLE);
		while (io_acct_run_queue(acct))
			io_worker_handle_work(acct, worker);

		raw_spin_lock(&wq->lock);
		/* Idle too long: leave, unless this is the class's last worker
		 * on an allowed CPU. */
		if (last_timeout && (exit_mask || acct->nr_workers > 1)) {
			// Lowered under the lock that covered the test. Of two workers timing out together,
			// the first takes the count from 2 to 1 and the second then stays.
			acct->nr_workers--;
			raw_spin_unlock(&wq->lock);
			__set_current_state(TASK_RUNNING);
			break;
		}
		last_timeout = false;
		__io_worker_idle(wq, worker);
		raw_spin_unlock(&wq->lock);
		if (io_run_task_work())
			continue;
		/* An item queued before this worker was on the free list woke
		 * nobody: look once more before sleeping. */
		if (io_acct_has_runnable(acct)) {
			__set_current_state(TASK_RUNNING);
			continue;
		}
		ret = schedule_timeout(WORKER_IDLE_TIMEOUT);
		// A mere notification also shows up as a pending signal; get_signal() then returns false
		// and the loop tests the exit bit again. Only a signal that it hands back ends the worker.
		if (signal_pending(current)) {
			struct ksignal ksig;

			if (!get_signal(&ksig))
				continue;
			break;
		}
		// Leaving waits for the next pass, which searches the queue once more. A worker on a CPU
		// outside the mask may go even as the last one, since its successor is created with the
		// current mask.
		if (!ret) {
			last_timeout = true;
			exit_mask = !cpumask_test_cpu(raw_smp_processor_id(), wq->cpu_mask);
		}
	}

	// Runnable items left at exit are still handled here. Those stalled behind a busy bucket stay
	// for io_wq_put_and_exit() to cancel.
	if (test_bit(IO_WQ_BIT_EXIT, &wq->state) && io_acct_run_queue(acct))
		io_worker_handle_work(acct, worker);
	io_worker_exit(worker);
}

static void io_init_new_worker(struct io_wq *wq, struct io_worker *worker, struct task_struct *tsk)
{
	// All of this comes before the thread is woken: the scheduler hooks find the worker through
	// worker_private, and wake-ups use its task pointer. It starts out on the free list, so an
	// enqueue can pick it before its first pass.
	tsk->worker_private = worker;
	worker->task = tsk;
	set_cpus_allowed_ptr(tsk, wq->cpu_mask);

	raw_spin_lock(&wq->lock);
	hlist_nulls_add_head_rcu(&worker->nulls_node, &wq->free_list);
	list_add_tail_rcu(&worker->all_list, &wq->all_list);
	set_bit(IO_WORKER_F_FREE, &worker->flags);
	raw_spin_unlock(&wq->lock);
	wake_up_new_task(tsk);
}

static bool io_should_retry_thread(struct io_worker *worker, long err)
{
	/* A fatal signal in the owner ends the attempts. */
	if (fatal_signal_pending(current))
		return false;
	if (worker->init_retries++ >= (int)WORKER_INIT_LIMIT)
		return false;
	// An interrupted attempt or a passing shortage is worth another try; any other error is final.
	switch (err) {
	case -EAGAIN:
	case -ERESTARTSYS:
	case -ERESTARTNOINTR:
	case -ERESTARTNOHAND:
		return true;
	default:
		return false;
	}
}

static void queue_create_worker_retry(struct io_worker *worker)
{
	schedule_delayed_work(&worker->work, msecs_to_jiffies(worker->init_retries * 5));
}

/* Asks the owner to create a worker through task work. */
static bool io_queue_worker_create(struct io_worker *worker, struct io_wq_acct *acct, void (*func)(struct callback_head *))
{
	struct io_wq *wq = worker->wq;

	// The caller has raised nr_running and worker_refs for the worker to come, and each failure
	// path gives both back.
	if (test_bit(IO_WQ_BIT_EXIT, &wq->state))
		goto fail;
	if (!io_worker_get(worker))
		goto fail;
	/* At most one request per worker. */
	if (test_bit(0, &worker->create_state) || test_and_set_bit_lock(0, &worker->create_state))
		goto fail_release;

	// A second pool reference for this function itself. The owner may run the request, or teardown
	// withdraw it, as soon as it is added, and the pool must outlast the exit test that follows.
	atomic_inc(&wq->worker_refs);
	init_task_work(&worker->create_work, func);
	worker->create_index = acct->index;
	if (!task_work_add(wq->task, &worker->create_work, TWA_SIGNAL)) {
		/* Teardown may have passed its withdrawal already. */
		if (test_bit(IO_WQ_BIT_EXIT, &wq->state))
			io_wq_cancel_tw_create(wq);
		io_worker_ref_put(wq);
		return true;
	}
	io_worker_ref_put(wq);
	clear_bit_unlock(0, &worker->create_state);
fail_release:
	io_worker_release(worker);
fail:
	atomic_dec(&acct->nr_running);
	io_worker_ref_put(wq);
	return false;
}

static void create_worker_cb(struct callback_head *cb)
{
	struct io_worker *worker = container_of(cb, struct io_worker, create_work);
	struct io_wq *wq = worker->wq;
	struct io_wq_acct *acct = &wq->acct[worker->create_index];
	bool do_create = false;

	// Runs in the owner. The limit is tested only now, because other workers may have been created
	// since the request was queued.
	raw_spin_lock(&wq->lock);
	if (acct->nr_workers < acct->max_workers) {
		acct->nr_workers++;
		do_create = true;
	}
	raw_spin_unlock(&wq->lock);
	if (do_create) {
		create_io_worker(wq, worker->create_index);
	} else {
		atomic_dec(&acct->nr_running);
		io_worker_ref_put(wq);
	}
	// From here the asking worker can queue another request. The reference goes last, since that
	// worker may be waiting for it in order to exit.
	clear_bit_unlock(0, &worker->create_state);
	io_worker_release(worker);
}

static void create_worker_cont(struct callback_head *cb)
{
	struct io_worker *worker = container_of(cb, struct io_worker, create_work);
	struct io_wq *wq = worker->wq;
	struct task_struct *tsk;

	// Given up before the attempt, because a retry has to take the bit again.
	clear_bit_unlock(0, &worker->create_state);
	tsk = create_io_thread(io_wq_worker, worker, NUMA_NO_NODE);
	if (!IS_ERR(tsk)) {
		io_init_new_worker(wq, worker, tsk);
		io_worker_release(worker);
		return;
	}
	if (!io_should_retry_thread(worker, PTR_ERR(tsk))) {
		struct io_wq_acct *acct = io_wq_get_acct(worker);
		struct io_cb_cancel_data match = {.fn = io_wq_work_match_all, .cancel_all = true};

		atomic_dec(&acct->nr_running);
		raw_spin_lock(&wq->lock);
		acct->nr_workers--;
		if (!acct->nr_workers) {
			raw_spin_unlock(&wq->lock);
			/* No worker will ever run the class: its items end now. */
			while (io_acct_cancel_pending_work(wq, acct, &match))
				;
		} else {
			raw_spin_unlock(&wq->lock);
		}
		io_worker_ref_put(wq);
		// The thread never ran and the worker was put on no list, so no RCU walker can know it and
		// no grace period is needed.
		kfree(worker);
		return;
	}
	/* The retry takes a reference of its own. */
	io_worker_release(worker);
	queue_create_worker_retry(worker);
}

static void io_workqueue_create(struct work_struct *work)
{
	// Runs on a kernel workqueue, while the thread has to be created by the owning task; the
	// attempt is therefore passed on through the owner's task work.
	struct io_worker *worker = container_of(work, struct io_worker, work.work);
	struct io_wq_acct *acct = io_wq_get_acct(worker);

	if (!io_queue_worker_create(worker, acct, create_worker_cont))
		kfree(worker);
}

static bool create_io_worker(struct io_wq *wq, int index)
{
	struct io_wq_acct *acct = &wq->acct[index];
	struct io_worker *worker;
	struct task_struct *tsk;

	worker = (struct io_worker *)kzalloc(sizeof(*worker), GFP_KERNEL);
	if (!worker) {
// Reached both without memory and without a thread. Takes back the three counts that the caller
// had raised for this worker.
fail:
		atomic_dec(&acct->nr_running);
		raw_spin_lock(&wq->lock);
		acct->nr_workers--;
		raw_spin_unlock(&wq->lock);
		io_worker_ref_put(wq);
		return false;
	}
	refcount_set(&worker->ref, 1);
	worker->wq = wq;
	raw_spin_lock_init(&worker->lock);
	init_completion(&worker->ref_done);
	if (index == IO_WQ_ACCT_BOUND)
		set_bit(IO_WORKER_F_BOUND, &worker->flags);

	tsk = create_io_thread(io_wq_worker, worker, NUMA_NO_NODE);
	if (!IS_ERR(tsk)) {
		io_init_new_worker(wq, worker, tsk);
	} else if (!io_should_retry_thread(worker, PTR_ERR(tsk))) {
		kfree(worker);
		goto fail;
	} else {
		// No failure for the caller: the counts stay raised while the retries go on, so the class
		// is still taken to have a worker coming.
		INIT_DELAYED_WORK(&worker->work, io_workqueue_create);
		queue_create_worker_retry(worker);
	}
	return true;
}

/* Visits every worker whose reference can be taken until func returns
 * true. Under RCU. */
static bool io_wq_for_each_worker(struct io_wq *wq, bool (*func)(struct io_worker *, void *), void *data)
{
	struct io_worker *worker;
	bool ret = false;

	list_for_each_entry_rcu(worker, &wq->all_list, all_list)
	{
		if (io_worker_get(worker)) {
			if (worker->task)
				ret = func(worker, data);
			io_worker_release(worker);
			if (ret)
				break;
		}
	}
	return ret;
}

static bool io_wq_worker_wake(struct io_worker *worker, void *data)
{
	// The flag makes signal_pending() true, so a worker blocked interruptibly inside an item comes
	// back as well as an idle one. Returning false carries the walk on to the next worker.
	set_tsk_thread_flag(worker->task, TF_NOTIFY_SIGNAL);
	wake_up_process(worker->task);
	return false;
}

/* ---- what the scheduler and the running items call ---- */

static inline struct io_worker *io_current_worker(void)
{
	// Other threads may keep something else in worker_private, so the flag is tested before the
	// pointer is used.
	if (!(current->flags & PF_IO_WORKER))
		return nullptr;
	return (struct io_worker *)current->worker_private;
}

static void io_wq_dec_running(struct io_worker *worker)
{
	struct io_wq_acct *acct = io_wq_get_acct(worker);
	struct io_wq *wq = worker->wq;

	// Clearing the flag and lowering the count go together, so a worker is taken off once, even if
	// it exits while already counted as blocked.
	if (!test_and_clear_bit(IO_WORKER_F_RUNNING, &worker->flags))
		return;
	if (!atomic_dec_and_test(&acct->nr_running))
		return;
	if (!io_acct_run_queue(acct))
		return;
	raw_spin_unlock(&acct->lock);
	// Raised at once on behalf of the replacement. If another worker of the class wakes and blocks
	// before that one starts, the count goes 1, 2, 1 and no second request is made.
	atomic_inc(&acct->nr_running);
	atomic_inc(&wq->worker_refs);
	io_queue_worker_create(worker, acct, create_worker_cb);
}

extern "C" {

void io_wq_worker_running(struct task_struct *tsk)
{
	struct io_worker *worker = (struct io_worker *)tsk->worker_private;

	if (!worker || !test_bit(IO_WORKER_F_UP, &worker->flags))
		return;
	if (test_bit(IO_WORKER_F_RUNNING, &worker->flags))
		return;
	// The counterpart of io_wq_dec_running(). The first start of a thread does not come through
	// here: its creator has counted it, and io_wq_worker() sets the flag only.
	set_bit(IO_WORKER_F_RUNNING, &worker->flags);
	atomic_inc(&io_wq_get_acct(worker)->nr_running);
}

void io_wq_worker_sleeping(struct task_struct *tsk)
{
	struct io_worker *worker = (struct io_worker *)tsk->worker_private;

	if (!worker || !test_bit(IO_WORKER_F_UP, &worker->flags))
		return;
	if (!test_bit(IO_WORKER_F_RUNNING, &worker->flags))
		return;
	io_wq_dec_running(worker);
}

bool io_wq_worker_stopped(void)
{
	struct io_worker *worker = io_current_worker();

	if (WARN_ON_ONCE(!worker))
		return true;
	return test_bit(IO_WQ_BIT_EXIT, &worker->wq->state);
}

bool io_wq_current_is_worker(void) { return io_current_worker() != nullptr; }

/* ---- the pool's interface ---- */

void io_wq_enqueue(struct io_wq *wq, struct io_wq_work *work)
{
	struct io_wq_acct *acct = io_work_get_acct(wq, work);
	// Copied before the item is queued: once the class lock drops, a worker may run and free it.
	// The match below compares the pointer without following it.
	unsigned int work_flags = (unsigned int)atomic_read(&work->flags);
	struct io_cb_cancel_data match = {.fn = io_wq_work_match_item, .data = work, .cancel_all = false};
	bool do_create;

	// Too late to queue, or already cancelled: the item and its followers are ended here, in the
	// caller's context.
	if (test_bit(IO_WQ_BIT_EXIT, &wq->state) || (work_flags & IO_WQ_WORK_CANCEL)) {
		io_run_cancel(work, wq);
		return;
	}

	raw_spin_lock(&acct->lock);
	io_wq_insert_work(wq, work);
	// The new item may be runnable even if those before it wait for busy buckets, so the list has
	// to be searched again.
	clear_bit(IO_ACCT_STALLED_BIT, &acct->flags);
	raw_spin_unlock(&acct->lock);

	rcu_read_lock();
	do_create = !io_wq_activate_free_worker(wq, acct);
	rcu_read_unlock();

	// Without an idle worker, a new one is started only if none of the class is running or the
	// item asks for concurrency. Otherwise a running worker gets to the item, or asks for a
	// replacement when it blocks.
	if (do_create && ((work_flags & IO_WQ_WORK_CONCURRENT) || !atomic_read(&acct->nr_running))) {
		if (likely(io_wq_create_worker(wq, acct)))
			return;
		raw_spin_lock(&wq->lock);
		if (acct->nr_workers) {
			raw_spin_unlock(&wq->lock);
			return;
		}
		raw_spin_unlock(&wq->lock);
		/* The class has no worker and none could start. */
		io_acct_cancel_pending_work(wq, acct, &match);
	}
}

void io_wq_hash_work(struct io_wq_work *work, void *val)
{
	// Keeps the top IO_WQ_HASH_ORDER bits of the product, so the bucket is below 1 <<
	// IO_WQ_HASH_ORDER. Equal values share a bucket; different ones may too, which costs
	// concurrency but not order.
	unsigned int bit = (unsigned int)(((u64)(uintptr_t)val * 0x61C8864680B583EBull) >> (64 - IO_WQ_HASH_ORDER));

	// ORed in, so an item is to be hashed once: a second value would mix two bucket numbers.
	atomic_or((int)(IO_WQ_WORK_HASHED | (bit << IO_WQ_HASH_SHIFT)), &work->flags);
}

} // extern "C"

static void io_wq_remove_pending(struct io_wq *wq, struct io_wq_acct *acct, struct io_wq_work *work,
				 struct io_wq_work_node *prev)
{
	if (io_wq_is_hashed(work)) {
		unsigned int hash = io_get_work_hash(work);

		// With A1 A2 pending, removing A2 makes A1 the tail; removing a lone A1 leaves null. A
		// stale tail would have later inserts and cuts work on an item that is no longer on the
		// list.
		if (work == wq->hash_tail[hash]) {
			struct io_wq_work *prev_work = prev ? container_of(prev, struct io_wq_work, list) : nullptr;

			if (prev_work && io_wq_is_hashed(prev_work) && io_get_work_hash(prev_work) == hash)
				wq->hash_tail[hash] = prev_work;
			else
				wq->hash_tail[hash] = nullptr;
		}
	}
	wq_list_del(&acct->work_list, &work->list, prev);
}

static bool io_acct_cancel_pending_work(struct io_wq *wq, struct io_wq_acct *acct, struct io_cb_cancel_data *match)
{
	struct io_wq_work_node *node, *prev = nullptr;

	raw_spin_lock(&acct->lock);
	for (node = acct->work_list.first; node; prev = node, node = node->next) {
		struct io_wq_work *work = container_of(node, struct io_wq_work, list);

		if (!match->fn(work, match->data))
			continue;
		io_wq_remove_pending(wq, acct, work, prev);
		// The callbacks run without the class lock, and the list may have changed by the time they
		// return. One call therefore takes one item, and a caller that wants more starts again
		// from the head.
		raw_spin_unlock(&acct->lock);
		io_run_cancel(work, wq);
		match->nr_pending++;
		return true;
	}
	raw_spin_unlock(&acct->lock);
	return false;
}

static void io_wq_cancel_pending_work(struct io_wq *wq, struct io_cb_cancel_data *match)
{
retry:
	for (int i = 0; i < IO_WQ_ACCT_NR; i++) {
		if (io_acct_cancel_pending_work(wq, &wq->acct[i], match)) {
			if (match->cancel_all)
				goto retry;
			return;
		}
	}
}

static bool io_wq_worker_cancel(struct io_worker *worker, void *data)
{
	struct io_cb_cancel_data *match = (struct io_cb_cancel_data *)data;
	bool hit = false;

	raw_spin_lock(&worker->lock);
	// Holding the worker's lock keeps the item alive: the worker needs the same lock to withdraw
	// it before free_work().
	if (worker->cur_work && match->fn(worker->cur_work, match->data)) {
		atomic_or(IO_WQ_WORK_CANCEL, &worker->cur_work->flags);
		set_tsk_thread_flag(worker->task, TF_NOTIFY_SIGNAL);
		wake_up_state(worker->task, TASK_INTERRUPTIBLE);
		match->nr_running++;
		hit = true;
	}
	raw_spin_unlock(&worker->lock);
	return hit && !match->cancel_all;
}

static bool io_task_work_match(struct callback_head *cb, void *data)
{
	struct io_worker *worker;

	if (cb->func != create_worker_cb && cb->func != create_worker_cont)
		return false;
	worker = container_of(cb, struct io_worker, create_work);
	return worker->wq == data;
}

static void io_wq_cancel_tw_create(struct io_wq *wq)
{
	struct callback_head *cb;

	while ((cb = task_work_cancel_match(wq->task, io_task_work_match, wq))) {
		struct io_worker *worker = container_of(cb, struct io_worker, create_work);

		// Read before the reference is dropped: cb lies inside the worker, which may be freed once
		// its exit can go on.
		bool never_started = cb->func == create_worker_cont;

		io_worker_cancel_cb(worker);
		/* A worker whose thread never started is freed here. */
		if (never_started) {
			// Only a retry has already been counted in nr_workers; create_worker_cb counts when it
			// runs, so withdrawing it leaves that number alone.
			raw_spin_lock(&wq->lock);
			wq->acct[worker->create_index].nr_workers--;
			raw_spin_unlock(&wq->lock);
			kfree(worker);
		}
	}
}

static void io_wq_exit_workers(struct io_wq *wq)
{
	if (!wq->task)
		return;
	io_wq_cancel_tw_create(wq);

	rcu_read_lock();
	io_wq_for_each_worker(wq, io_wq_worker_wake, nullptr);
	rcu_read_unlock();
	// Drops the pool's own reference, so that worker_done can complete once the workers and
	// creations under way have dropped theirs.
	io_worker_ref_put(wq);
	wait_for_completion(&wq->worker_done);

	spin_lock_irq(&wq->hash->wait.lock);
	// The entry is part of the pool and must be off the shared queue before the pool is freed.
	list_del_init(&wq->wait.entry);
	spin_unlock_irq(&wq->hash->wait.lock);

	put_task_struct(wq->task);
	wq->task = nullptr;
}

static int io_wq_hash_wake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	struct io_wq *wq = container_of(wait, struct io_wq, wait);

	// Called with the wait queue's lock held. Unlinking the entry lets the next stall queue it
	// again.
	list_del_init(&wait->entry);
	rcu_read_lock();
	for (int i = 0; i < IO_WQ_ACCT_NR; i++) {
		struct io_wq_acct *acct = &wq->acct[i];

		// The released bucket may not be the one a class waits for; a worker that finds nothing
		// runnable simply stalls the class again.
		if (test_and_clear_bit(IO_ACCT_STALLED_BIT, &acct->flags))
			io_wq_activate_free_worker(wq, acct);
	}
	rcu_read_unlock();
	return 1;
}

extern "C" {

void io_wq_put_hash(struct io_wq_hash *hash)
{
	if (refcount_dec_and_test(&hash->refs))
		kfree(hash);
}

struct io_wq *io_wq_create(unsigned int bounded, struct io_wq_data *data)
{
	struct io_wq *wq;
	int ret;

	if (WARN_ON_ONCE(!data->free_work || !data->do_work))
		return (struct io_wq *)ERR_PTR(-EINVAL);
	if (WARN_ON_ONCE(!bounded))
		return (struct io_wq *)ERR_PTR(-EINVAL);

	wq = (struct io_wq *)kzalloc(sizeof(*wq), GFP_KERNEL);
	if (!wq)
		return (struct io_wq *)ERR_PTR(-ENOMEM);
	refcount_inc(&data->hash->refs);
	wq->hash = data->hash;
	wq->free_work = data->free_work;
	wq->do_work = data->do_work;

	ret = -ENOMEM;
	if (!alloc_cpumask_var(&wq->cpu_mask, GFP_KERNEL))
		goto err;
	cpuset_cpus_allowed(data->task, wq->cpu_mask);

	wq->acct[IO_WQ_ACCT_BOUND].max_workers = bounded;
	wq->acct[IO_WQ_ACCT_UNBOUND].max_workers = (unsigned int)task_rlimit(current, RLIMIT_NPROC);
	for (int i = 0; i < IO_WQ_ACCT_NR; i++) {
		struct io_wq_acct *acct = &wq->acct[i];

		acct->index = i;
		atomic_set(&acct->nr_running, 0);
		raw_spin_lock_init(&acct->lock);
	}
	raw_spin_lock_init(&wq->lock);
	INIT_HLIST_NULLS_HEAD(&wq->free_list, 0);
	INIT_LIST_HEAD(&wq->all_list);
	init_waitqueue_func_entry(&wq->wait, io_wq_hash_wake);
	// io_wait_on_hash() takes an empty node to mean not queued, so it has to be valid from the
	// start.
	INIT_LIST_HEAD(&wq->wait.entry);
	wq->task = get_task_struct(data->task);
	// The pool's own reference, which keeps worker_done from completing while the pool is in use,
	// even with no worker left.
	atomic_set(&wq->worker_refs, 1);
	init_completion(&wq->worker_done);

	return wq;
err:
	io_wq_put_hash(data->hash);
	free_cpumask_var(wq->cpu_mask);
	kfree(wq);
	return (struct io_wq *)ERR_PTR(ret);
}

// Has to come before io_wq_put_and_exit(). From here new items are cancelled instead of queued,
// and creation requests are refused.
void io_wq_exit_start(struct io_wq *wq) { set_bit(IO_WQ_BIT_EXIT, &wq->state); }

void io_wq_put_and_exit(struct io_wq *wq)
{
	struct io_cb_cancel_data match = {.fn = io_wq_work_match_all, .cancel_all = true};

	WARN_ON_ONCE(!test_bit(IO_WQ_BIT_EXIT, &wq->state));
	io_wq_exit_workers(wq);
	// With the workers gone, items they left behind are ended here. This needs the callbacks and
	// the class lists, so it comes before anything is freed.
	io_wq_cancel_pending_work(wq, &match);
	free_cpumask_var(wq->cpu_mask);
	io_wq_put_hash(wq->hash);
	kfree(wq);
}

enum io_wq_cancel io_wq_cancel_cb(struct io_wq *wq, work_cancel_fn *cancel, void *data, bool cancel_all)
{
	struct io_cb_cancel_data match = {.fn = cancel, .data = data, .cancel_all = cancel_all};

	/* Pending first: an item found there cannot also be running. */
	io_wq_cancel_pending_work(wq, &match);
	if (match.nr_pending && !match.cancel_all)
		return IO_WQ_CANCEL_OK;

	raw_spin_lock(&wq->lock);
	rcu_read_lock();
	io_wq_for_each_worker(wq, io_wq_worker_cancel, &match);
	rcu_read_unlock();
	raw_spin_unlock(&wq->lock);

	// With cancel_all both kinds of hit are possible. RUNNING wins, because those items have only
	// been told to stop and may not have ended yet.
	if (match.nr_running)
		return IO_WQ_CANCEL_RUNNING;
	if (match.nr_pending)
		return IO_WQ_CANCEL_OK;
	return IO_WQ_CANCEL_NOTFOUND;
}

int io_wq_max_workers(struct io_wq *wq, int *new_count)
{
	u64 limit = task_rlimit(current, RLIMIT_NPROC);
	int prev[IO_WQ_ACCT_NR] = {0, 0};

	for (int i = 0; i < IO_WQ_ACCT_NR; i++) {
		// The widening turns a negative count into a huge one, which is cut down like any other
		// excess. With a limit of 100, {8, 500} becomes {8, 100}.
		if ((u64)(s64)new_count[i] > limit)
			new_count[i] = (int)limit;
	}
	rcu_read_lock();
	raw_spin_lock(&wq->lock);
	for (int i = 0; i < IO_WQ_ACCT_NR; i++) {
		struct io_wq_acct *acct = &wq->acct[i];
		int cur = (int)acct->max_workers;

		prev[i] = cur > prev[i] ? cur : prev[i];
		// Zero leaves a class as it is, so {0, 0} only queries. A lower limit stops no worker; it
		// is looked at when the next one is to be created.
		if (new_count[i])
			acct->max_workers = (unsigned int)new_count[i];
	}
	raw_spin_unlock(&wq->lock);
	rcu_read_unlock();
	// The caller's array is used both ways: on return it holds the limits in force before the
	// call.
	for (int i = 0; i < IO_WQ_ACCT_NR; i++)
		new_count[i] = prev[i];
	return 0;
}

int io_wq_cpu_affinity(struct io_uring_task *tctx, cpumask_var_t mask)
{
	cpumask_var_t allowed_mask;
	int ret = 0;

	if (!tctx || !tctx->io_wq)
		return -EINVAL;
	if (!alloc_cpumask_var(&allowed_mask, GFP_KERNEL))
		return -ENOMEM;
	rcu_read_lock();
	cpuset_cpus_allowed(tctx->io_wq->task, allowed_mask);
	// A null mask goes back to all CPUs that the owner's cpuset allows. Existing workers are not
	// moved: the mask is applied to new threads and looked at when an idle worker times out.
	if (mask) {
		if (cpumask_subset(mask, allowed_mask))
			cpumask_copy(tctx->io_wq->cpu_mask, mask);
		else
			ret = -EINVAL;
	} else {
		cpumask_copy(tctx->io_wq->cpu_mask, allowed_mask);
	}
	rcu_read_unlock();
	free_cpumask_var(allowed_mask);
	return ret;
}

} // extern "C"
