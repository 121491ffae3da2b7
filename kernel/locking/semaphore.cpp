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

extern "C" {

/* Caller holds the lock with interrupts off; so does the return. */
static int __sched __down_common(struct semaphore *sem, unsigned int state, long timeout)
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

static noinline int __sched __down(struct semaphore *sem)
{
	return __down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

static noinline int __sched __down_interruptible(struct semaphore *sem)
{
	return __down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

static noinline int __sched __down_killable(struct semaphore *sem)
{
	return __down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

static noinline int __sched __down_timeout(struct semaphore *sem, long timeout)
{
	return __down_common(sem, TASK_UNINTERRUPTIBLE, timeout);
}

/* Hands the unit to the first waiter; it is woken once the lock is
 * dropped. */
static noinline void __up(struct semaphore *sem, struct wake_q_head *wake_q)
{
	struct semaphore_waiter *waiter = list_first_entry(&sem->wait_list, struct semaphore_waiter, list);

	list_del(&waiter->list);
	waiter->up = true;
	wake_q_add(wake_q, waiter->task);
}

} // extern "C"

namespace {

/* Takes a unit, or has slow (one of the waits above) wait for one to be
 * handed over. */
template <typename Slow> __always_inline int down_with(struct semaphore *sem, Slow slow)
{
	unsigned long flags;
	int ret = 0;

	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0))
		sem->count--;
	else
		ret = slow(sem);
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
	down_with(sem, __down);
}

int __sched down_interruptible(struct semaphore *sem)
{
	might_sleep();
	return down_with(sem, __down_interruptible);
}

int __sched down_killable(struct semaphore *sem)
{
	might_sleep();
	return down_with(sem, __down_killable);
}

int __sched down_timeout(struct semaphore *sem, long timeout)
{
	might_sleep();
	return down_with(sem, [timeout](struct semaphore *s) { return __down_timeout(s, timeout); });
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
	if (likely(list_empty(&sem->wait_list)))
		sem->count++;
	else
		__up(sem, &wake_q);
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	wake_up_q(&wake_q);
}

} // extern "C"
