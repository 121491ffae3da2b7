// Counting semaphores.
//
// A released unit goes to the first waiter, never back to count while
// anyone waits: up() removes the waiter, marks it and wakes it after the
// lock is dropped, and the waiter finds the mark under the lock before it
// looks at signals or its time limit, so a unit once handed over is never
// lost.
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/sched.h>
#include <korvu/semaphore.h>
#include <korvu/spinlock.h>
#include <trace/events/lock.h>

struct semaphore_waiter {
	struct list_head list;
	struct task_struct *task;
	/* Set by up(): the unit is this waiter's. */
	bool up;
};

namespace {

/* Caller holds the lock with interrupts off; so does the return. */
int __sched down_common(struct semaphore *sem, unsigned int state, long timeout)
{
	struct semaphore_waiter waiter;
	int ret;

	trace_contention_begin(sem, 0);
	list_add_tail(&waiter.list, &sem->wait_list);
	waiter.task = current;
	waiter.up = false;
	for (;;) {
		if (signal_pending_state(state, current)) {
			ret = -EINTR;
			break;
		}
		if (timeout <= 0) {
			ret = -ETIME;
			break;
		}
		__set_current_state(state);
		raw_spin_unlock_irq(&sem->lock);
		timeout = schedule_timeout(timeout);
		raw_spin_lock_irq(&sem->lock);
		if (waiter.up) {
			trace_contention_end(sem, 0);
			return 0;
		}
	}
	list_del(&waiter.list);
	trace_contention_end(sem, ret);
	return ret;
}

__always_inline int down_state(struct semaphore *sem, unsigned int state, long timeout)
{
	unsigned long flags;
	int ret = 0;

	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0))
		sem->count--;
	else
		ret = down_common(sem, state, timeout);
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return ret;
}

} // namespace

extern "C" {

void sema_init(struct semaphore *sem, int val)
{
	raw_spin_lock_init(&sem->lock);
	sem->count = val;
	INIT_LIST_HEAD(&sem->wait_list);
}

void __sched down(struct semaphore *sem)
{
	might_sleep();
	down_state(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int __sched down_interruptible(struct semaphore *sem)
{
	might_sleep();
	return down_state(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int __sched down_killable(struct semaphore *sem)
{
	might_sleep();
	return down_state(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

int __sched down_timeout(struct semaphore *sem, long timeout)
{
	might_sleep();
	return down_state(sem, TASK_UNINTERRUPTIBLE, timeout);
}

int down_trylock(struct semaphore *sem)
{
	unsigned long flags;
	int count;

	raw_spin_lock_irqsave(&sem->lock, flags);
	count = (int)sem->count - 1;
	if (likely(count >= 0))
		sem->count = count;
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return count < 0;
}

void up(struct semaphore *sem)
{
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags;

	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(list_empty(&sem->wait_list))) {
		sem->count++;
	} else {
		struct semaphore_waiter *waiter = list_first_entry(&sem->wait_list, struct semaphore_waiter, list);

		list_del(&waiter->list);
		waiter->up = true;
		wake_q_add(&wake_q, waiter->task);
	}
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	wake_up_q(&wake_q);
}

} // extern "C"
