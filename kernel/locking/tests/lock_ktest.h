/* What the in-kernel tests of the sleeping locks share: waiting for
 * other threads to reach a state, and a log of who got a lock when. */
#pragma once

#include <korvu/completion.h>
#include <korvu/kthread.h>
#include <korvu/list.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>

/* Sleeps a tick at a time until cond holds: true once it does, false if
 * it still does not after a thousand ticks (the test then fails instead
 * of hanging). */
#define ktest_wait_until(cond)                                      \
	({                                                          \
		bool __ok = false;                                  \
		for (int __i = 0; __i < 1000; __i++) {              \
			if (cond) {                                 \
				__ok = true;                        \
				break;                              \
			}                                           \
			schedule_timeout_uninterruptible(1);        \
		}                                                   \
		__ok;                                               \
	})

/* The entries of a lock's wait list, counted under its lock. */
static inline int ktest_waiters(struct list_head *head, raw_spinlock_t *lock)
{
	unsigned long flags;
	struct list_head *p;
	int n = 0;

	raw_spin_lock_irqsave(lock, flags);
	list_for_each(p, head)
		n++;
	raw_spin_unlock_irqrestore(lock, flags);
	return n;
}

/* The order in which threads got a lock: each appends its letter. */
struct ktest_log {
	char text[64];
	int len;
};

static inline void ktest_log_add(struct ktest_log *log, char c)
{
	preempt_disable();
	if (log->len < (int)sizeof(log->text) - 1)
		log->text[log->len++] = c;
	log->text[log->len] = '\0';
	preempt_enable();
}
