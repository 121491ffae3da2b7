// Sleeping with a time-out, and the I/O-wait bracket.
//
// Provisional: the timer wheel and the tick do not exist yet, so nothing
// advances jiffies and no timer can wake a sleeper. A timed sleeper is
// kept on a list with its expiry on the scheduler clock; the idle loop,
// which runs whenever nothing else can, wakes those whose time has passed.
// The timer code replaces this with a timer per sleep.
#include "sched.h"

#include <korvu/jiffies.h>
#include <korvu/sched/clock.h>

#define NSEC_PER_JIFFY (1000000000ULL / HZ)

struct timed_sleeper {
	struct list_head node;
	struct task_struct *task;
	u64 expires; /* local_clock() ns */
};

/* The timed sleepers, guarded by sleepers_lock (innermost, interrupts
 * off); the scheduler tests the list for emptiness without the lock. */
LIST_HEAD(sched_timed_sleepers);
static DEFINE_RAW_SPINLOCK(sleepers_lock);

extern "C" {

/* Wakes every sleeper whose expiry has passed; called by the idle loop and
 * by tasks about to sleep when the list is not empty. */
void __sched_timeout_expire(void)
{
	struct timed_sleeper *s, *n;
	unsigned long flags;
	u64 now;

	now = local_clock();
	raw_spin_lock_irqsave(&sleepers_lock, flags);
	list_for_each_entry_safe(s, n, &sched_timed_sleepers, node) {
		if ((s64)(now - s->expires) >= 0) {
			list_del_init(&s->node);
			wake_up_process(s->task);
		}
	}
	raw_spin_unlock_irqrestore(&sleepers_lock, flags);
}

long __sched schedule_timeout(long timeout)
{
	struct timed_sleeper s;
	unsigned long flags;
	u64 now;

	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		pr_err("%s: wrong timeout value %lx\n", __func__, timeout);
		dump_stack();
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	now = local_clock();
	s.task = current;
	s.expires = now + (u64)timeout * NSEC_PER_JIFFY;
	raw_spin_lock_irqsave(&sleepers_lock, flags);
	list_add_tail(&s.node, &sched_timed_sleepers);
	raw_spin_unlock_irqrestore(&sleepers_lock, flags);

	schedule();

	raw_spin_lock_irqsave(&sleepers_lock, flags);
	list_del_init(&s.node);
	raw_spin_unlock_irqrestore(&sleepers_lock, flags);
	now = local_clock();
	if ((s64)(s.expires - now) <= 0)
		return 0;
	return (long)((s.expires - now + NSEC_PER_JIFFY - 1) / NSEC_PER_JIFFY);
}

long __sched schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long __sched schedule_timeout_killable(long timeout)
{
	__set_current_state(TASK_KILLABLE);
	return schedule_timeout(timeout);
}

long __sched schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long __sched schedule_timeout_idle(long timeout)
{
	__set_current_state(TASK_IDLE);
	return schedule_timeout(timeout);
}

int io_schedule_prepare(void)
{
	int old_iowait = current->in_iowait;

	current->in_iowait = 1;
	return old_iowait;
}

void io_schedule_finish(int token) { current->in_iowait = token; }

long __sched io_schedule_timeout(long timeout)
{
	int token = io_schedule_prepare();
	long ret = schedule_timeout(timeout);

	io_schedule_finish(token);
	return ret;
}

void __sched io_schedule(void)
{
	int token = io_schedule_prepare();

	schedule();
	io_schedule_finish(token);
}

} // extern "C"
