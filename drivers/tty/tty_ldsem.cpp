// The line-discipline semaphore: a reader/writer semaphore where every
// wait has a time limit, a waiting writer keeps new readers out, and
// queued readers are granted together by whoever releases the lock.
//
// All the state is in `count` (see tty_ldisc.h for its encoding). The fast
// paths only add to it; a caller that finds someone else active or waiting
// turns its attempt into a wait under `wait_lock`, which also protects the
// two waiter lists and `wait_readers`. A reader is granted by its waker:
// the waker adds the reader's share for it and clears the waiter's `task`.
// A writer is only woken and takes the lock itself.
#include <korvu/kernel.h>
#include <korvu/list.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>
#include <korvu/tty_ldisc.h>

namespace {

/* Lives on the waiting task's stack. */
struct ldsem_waiter {
	struct list_head list;
	struct task_struct *task; /* cleared by the waker once a reader is granted */
};

long ldsem_add(struct ld_semaphore *sem, long delta) { return atomic_long_add_return(delta, &sem->count); }

/* On failure `old` receives the fresh count. */
bool ldsem_cmpxchg(struct ld_semaphore *sem, long *old, long newv)
{
	return atomic_long_try_cmpxchg(&sem->count, old, newv);
}

bool active_is(long count, long v) { return (count & LDSEM_ACTIVE_MASK) == v; }

/* Grants every queued reader at once. Caller holds wait_lock. */
void __ldsem_wake_readers(struct ld_semaphore *sem)
{
	const long adjust = (long)sem->wait_readers * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
	long count = ldsem_add(sem, adjust);

	/* A writer got in between: take the grant back and leave the readers
	 * to the writer's release. */
	while (count <= 0) {
		if (ldsem_cmpxchg(sem, &count, count - adjust))
			return;
	}

	struct ldsem_waiter *waiter, *next;
	list_for_each_entry_safe(waiter, next, &sem->read_wait, list) {
		struct task_struct *tsk = waiter->task;

		/* After this store the waiter may return and its stack record
		 * is gone. */
		smp_store_release(&waiter->task, nullptr);
		wake_up_process(tsk);
		put_task_struct(tsk);
	}
	INIT_LIST_HEAD(&sem->read_wait);
	sem->wait_readers = 0;
}

bool writer_trylock(struct ld_semaphore *sem)
{
	long count = ldsem_add(sem, LDSEM_ACTIVE_BIAS);

	for (;;) {
		if (active_is(count, LDSEM_ACTIVE_BIAS))
			return true;
		if (ldsem_cmpxchg(sem, &count, count - LDSEM_ACTIVE_BIAS))
			return false;
	}
}

/* Writers first; a writer takes the lock itself once it runs. Caller
 * holds wait_lock. */
void __ldsem_wake(struct ld_semaphore *sem)
{
	if (!list_empty(&sem->write_wait)) {
		struct ldsem_waiter *w = list_first_entry(&sem->write_wait, struct ldsem_waiter, list);
		wake_up_process(w->task);
	} else if (!list_empty(&sem->read_wait)) {
		__ldsem_wake_readers(sem);
	}
}

void ldsem_wake(struct ld_semaphore *sem)
{
	Guard<raw_spinlock_t, IrqSave> guard(&sem->wait_lock);
	__ldsem_wake(sem);
}

/* `count` is the value after the fast path added the reader's share. */
int down_read_failed(struct ld_semaphore *sem, long count, long timeout)
{
	struct ldsem_waiter waiter;

	raw_spin_lock_irq(&sem->wait_lock);
	/* Swap the active share for a waiting one; if the others left
	 * meanwhile, the share held is already the lock. */
	for (;;) {
		if (ldsem_cmpxchg(sem, &count, count + LDSEM_WAIT_BIAS - LDSEM_ACTIVE_BIAS)) {
			count += LDSEM_WAIT_BIAS - LDSEM_ACTIVE_BIAS;
			break;
		}
		if (count > 0) {
			raw_spin_unlock_irq(&sem->wait_lock);
			return 1;
		}
	}

	list_add_tail(&waiter.list, &sem->read_wait);
	sem->wait_readers++;
	waiter.task = get_task_struct(current);

	/* Nobody active is left to wake the new waiter. */
	if (active_is(count, 0))
		__ldsem_wake(sem);
	raw_spin_unlock_irq(&sem->wait_lock);

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!smp_load_acquire(&waiter.task))
			break;
		if (!timeout)
			break;
		timeout = schedule_timeout(timeout);
	}
	__set_current_state(TASK_RUNNING);

	if (!timeout) {
		raw_spin_lock_irq(&sem->wait_lock);
		if (waiter.task) {
			ldsem_add(sem, -LDSEM_WAIT_BIAS);
			sem->wait_readers--;
			list_del(&waiter.list);
			raw_spin_unlock_irq(&sem->wait_lock);
			put_task_struct(waiter.task);
			return 0;
		}
		raw_spin_unlock_irq(&sem->wait_lock);
	}
	return 1;
}

/* `count` is the value after the fast path added the write bias. */
int down_write_failed(struct ld_semaphore *sem, long count, long timeout)
{
	struct ldsem_waiter waiter;
	bool locked = false;

	raw_spin_lock_irq(&sem->wait_lock);
	/* Keep the wait bias, give back the active share; if the others left
	 * meanwhile, the lock is this writer's. */
	for (;;) {
		if (ldsem_cmpxchg(sem, &count, count - LDSEM_ACTIVE_BIAS))
			break;
		if (active_is(count, LDSEM_ACTIVE_BIAS)) {
			raw_spin_unlock_irq(&sem->wait_lock);
			return 1;
		}
	}

	list_add_tail(&waiter.list, &sem->write_wait);
	waiter.task = current;

	set_current_state(TASK_UNINTERRUPTIBLE);
	for (;;) {
		if (!timeout)
			break;
		raw_spin_unlock_irq(&sem->wait_lock);
		timeout = schedule_timeout(timeout);
		raw_spin_lock_irq(&sem->wait_lock);
		set_current_state(TASK_UNINTERRUPTIBLE);
		locked = writer_trylock(sem);
		if (locked)
			break;
	}

	if (!locked)
		ldsem_add(sem, -LDSEM_WAIT_BIAS);
	list_del(&waiter.list);

	/* Readers that queued behind this writer would otherwise sleep until
	 * their own time limit. */
	if (!locked && list_empty(&sem->write_wait))
		__ldsem_wake_readers(sem);
	raw_spin_unlock_irq(&sem->wait_lock);
	__set_current_state(TASK_RUNNING);
	return locked;
}

} // namespace

extern "C" {

void __init_ldsem(struct ld_semaphore *sem, const char *name, void *key)
{
	atomic_long_set(&sem->count, LDSEM_UNLOCKED);
	sem->wait_readers = 0;
	raw_spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->read_wait);
	INIT_LIST_HEAD(&sem->write_wait);
}

/* 1 when acquired, 0 when the time limit ran out. */
int ldsem_down_read(struct ld_semaphore *sem, long timeout)
{
	might_sleep();
	long count = ldsem_add(sem, LDSEM_READ_BIAS);

	if (count <= 0)
		return down_read_failed(sem, count, timeout);
	return 1;
}

int ldsem_down_read_trylock(struct ld_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);

	while (count >= 0) {
		if (ldsem_cmpxchg(sem, &count, count + LDSEM_READ_BIAS))
			return 1;
	}
	return 0;
}

int ldsem_down_write(struct ld_semaphore *sem, long timeout)
{
	might_sleep();
	long count = ldsem_add(sem, LDSEM_WRITE_BIAS);

	if (!active_is(count, LDSEM_ACTIVE_BIAS))
		return down_write_failed(sem, count, timeout);
	return 1;
}

int ldsem_down_write_trylock(struct ld_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);

	while (active_is(count, 0)) {
		if (ldsem_cmpxchg(sem, &count, count + LDSEM_WRITE_BIAS))
			return 1;
	}
	return 0;
}

void ldsem_up_read(struct ld_semaphore *sem)
{
	long count = ldsem_add(sem, -LDSEM_READ_BIAS);

	if (count < 0 && active_is(count, 0))
		ldsem_wake(sem);
}

void ldsem_up_write(struct ld_semaphore *sem)
{
	long count = ldsem_add(sem, -LDSEM_WRITE_BIAS);

	if (count < 0)
		ldsem_wake(sem);
}

} // extern "C"
