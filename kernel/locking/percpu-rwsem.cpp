// Per-CPU read-write semaphores.
//
// A reader on the fast path (rss idle) only counts itself on its own
// processor. A writer enters rss, after which every new reader takes the
// slow path: it counts itself, issues a full barrier and checks block. The
// writer sets block (one writer at a time), then waits until the sum of
// the counts is zero. The reader's barrier pairs with the writer's
// exchange of block: either the reader sees block and backs out (waking
// the writer to look again), or the writer's sum includes the reader.
//
// Blocked readers and writers queue on waiters in arrival order. A
// release tries the lock on each queued waiter's behalf and wakes it only
// once it holds the lock: every reader at the head of the queue up to the
// first writer, or that writer alone.
#include <korvu/errno.h>
#include <korvu/percpu-rwsem.h>
#include <trace/events/lock.h>

/* A queued reader's entry (a writer's has only the exclusive flag). */
#define WQ_FLAG_READER 0x04

extern "C" {

static unsigned int read_count_sum(struct percpu_rw_semaphore *sem)
{
	unsigned int sum = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		sum += *per_cpu_ptr(sem->read_count, cpu);
	return sum;
}

/* Pre-emption disabled. */
static bool read_trylock(struct percpu_rw_semaphore *sem)
{
	this_cpu_inc(*sem->read_count);
	smp_mb();
	if (likely(!atomic_read_acquire(&sem->block)))
		return true;
	this_cpu_dec(*sem->read_count);
	/* The writer may be waiting for this count to drop. */
	rcuwait_wake_up(&sem->writer);
	return false;
}

static bool write_trylock(struct percpu_rw_semaphore *sem)
{
	if (atomic_read(&sem->block))
		return false;
	return atomic_xchg(&sem->block, 1) == 0;
}

static bool trylock(struct percpu_rw_semaphore *sem, bool reader)
{
	bool ret;

	if (!reader)
		return write_trylock(sem);
	preempt_disable();
	ret = read_trylock(sem);
	preempt_enable();
	return ret;
}

/* Called by the release's wake-up for each queued entry in order, with
 * the semaphore as key: takes the lock for the waiter and wakes it. A
 * failed try ends the wake-up (it counts as the one exclusive wake), and
 * so does a granted writer; granted readers let it go on. */
static int percpu_rwsem_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int wake_flags, void *key)
{
	bool reader = wq_entry->flags & WQ_FLAG_READER;
	auto *sem = (struct percpu_rw_semaphore *)key;
	struct task_struct *p;

	if (!trylock(sem, reader))
		return 1;
	/* The waiter may return once private is clear; keep its task. */
	p = get_task_struct((struct task_struct *)wq_entry->private_);
	list_del_init(&wq_entry->entry);
	smp_store_release(&wq_entry->private_, nullptr);
	wake_up_process(p);
	put_task_struct(p);
	return !reader;
}

/* Takes the lock, or queues and sleeps until a release has taken it on
 * this task's behalf. */
static void __sched percpu_rwsem_wait(struct percpu_rw_semaphore *sem, bool reader)
{
	DEFINE_WAIT_FUNC(wq_entry, percpu_rwsem_wake_function);
	bool wait;

	/* The decision to wait and the queuing are one step under the lock,
	 * so the release's wake-up cannot be missed. */
	spin_lock_irq(&sem->waiters.lock);
	wait = !trylock(sem, reader);
	if (wait) {
		wq_entry.flags |= WQ_FLAG_EXCLUSIVE | (reader ? WQ_FLAG_READER : 0);
		__add_wait_queue_entry_tail(&sem->waiters, &wq_entry);
	}
	spin_unlock_irq(&sem->waiters.lock);

	while (wait) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!smp_load_acquire(&wq_entry.private_))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

static bool readers_active_check(struct percpu_rw_semaphore *sem)
{
	if (read_count_sum(sem) != 0)
		return false;
	/* The readers' sections happen before the writer's. */
	smp_mb();
	return true;
}

} // extern "C"

extern "C" {

int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
	sem->read_count = alloc_percpu(unsigned int);
	if (unlikely(!sem->read_count))
		return -ENOMEM;
	lockdep_init_map(sem, name, key);
	rcu_sync_init(&sem->rss);
	rcuwait_init(&sem->writer);
	__init_waitqueue_head(&sem->waiters, "&sem->waiters", nullptr);
	atomic_set(&sem->block, 0);
	return 0;
}

void percpu_free_rwsem(struct percpu_rw_semaphore *sem)
{
	if (!sem->read_count)
		return;
	rcu_sync_dtor(&sem->rss);
	free_percpu(sem->read_count);
	sem->read_count = nullptr;
}

bool __sched __percpu_down_read(struct percpu_rw_semaphore *sem, bool try_only)
{
	if (read_trylock(sem))
		return true;
	if (try_only)
		return false;
	trace_contention_begin(sem, LCB_F_PERCPU | LCB_F_READ);
	preempt_enable();
	percpu_rwsem_wait(sem, true);
	preempt_disable();
	trace_contention_end(sem, 0);
	return true;
}

void __sched percpu_down_write(struct percpu_rw_semaphore *sem)
{
	bool contended = false;

	might_sleep();
	lock_acquire(sem, 0, LOCKDEP_SLEEP, _RET_IP_);
	/* From here on every new reader takes the slow path. */
	rcu_sync_enter(&sem->rss);
	if (!write_trylock(sem)) {
		trace_contention_begin(sem, LCB_F_PERCPU | LCB_F_WRITE);
		percpu_rwsem_wait(sem, false);
		contended = true;
	}
	/* block is set: wait for the readers inside to leave. */
	rcuwait_wait_event(&sem->writer, readers_active_check(sem), TASK_UNINTERRUPTIBLE);
	if (contended)
		trace_contention_end(sem, 0);
}

void percpu_up_write(struct percpu_rw_semaphore *sem)
{
	lock_release(sem, LOCKDEP_SLEEP);
	atomic_set_release(&sem->block, 0);
	__wake_up(&sem->waiters, TASK_NORMAL, 1, sem);
	/* Readers go back to the fast path a grace period from now, unless
	 * another writer comes first. */
	rcu_sync_exit(&sem->rss);
}

bool percpu_is_read_locked(struct percpu_rw_semaphore *sem)
{
	return read_count_sum(sem) != 0 && !atomic_read(&sem->block);
}

} // extern "C"
