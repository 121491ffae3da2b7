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

/* A thread that takes a lock with take (0, or the error of a failed
 * acquire), logs its name once it holds it, keeps it until hold completes
 * (when set), and lets go with give. */
struct ktest_locker {
	int (*take)(struct ktest_locker *l);
	void (*give)(struct ktest_locker *l);
	void *lock;
	struct ktest_log *log;
	char name;
	int ret;
	struct completion *hold;
	struct completion done;
};

static inline int ktest_locker_fn(void *arg)
{
	auto *l = (struct ktest_locker *)arg;

	l->ret = l->take(l);
	/* A test's stand-in for a signal is this thread's to clear. */
	clear_thread_flag(TF_NOTIFY_SIGNAL);
	if (!l->ret) {
		ktest_log_add(l->log, l->name);
		if (l->hold)
			wait_for_completion(l->hold);
		l->give(l);
	}
	complete(&l->done);
	return 0;
}

static inline struct task_struct *ktest_locker_start(struct ktest_locker *l, int (*take)(struct ktest_locker *),
						     void (*give)(struct ktest_locker *), void *lock,
						     struct ktest_log *log, char name, struct completion *hold)
{
	*l = {};
	l->take = take;
	l->give = give;
	l->lock = lock;
	l->log = log;
	l->name = name;
	l->ret = -1;
	l->hold = hold;
	init_completion(&l->done);
	return kthread_run(ktest_locker_fn, l, "locker-%c", name);
}

/* Interrupts a waiting thread as a pending signal would; returns what
 * its take returned. */
static inline int ktest_interrupt(struct ktest_locker *l, struct task_struct *k)
{
	set_tsk_thread_flag(k, TF_NOTIFY_SIGNAL);
	wake_up_process(k);
	wait_for_completion(&l->done);
	return l->ret;
}
