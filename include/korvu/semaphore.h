/* Counting semaphores: a count of free units and the tasks waiting for
 * one, first come first served. A semaphore has no owner: any task, and
 * interrupt handlers, may release a unit. Every operation takes the
 * internal lock with interrupts saved and disabled. */
#pragma once

#include <korvu/list.h>
#include <korvu/spinlock.h>

struct semaphore {
	/* Protects count and wait_list. */
	raw_spinlock_t lock;
	/* Free units; waiters exist only while it is 0. */
	unsigned int count;
	/* Sleeping waiters, oldest first. */
	struct list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n)                                                     \
	{                                                                                    \
		.lock = __RAW_SPIN_LOCK_UNLOCKED((name).lock), .count = (n),                 \
		.wait_list = LIST_HEAD_INIT((name).wait_list),                               \
	}
#define DEFINE_SEMAPHORE(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)

extern "C" {
void sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem);
/* 0, or -EINTR when a signal came first. */
int down_interruptible(struct semaphore *sem);
/* 0, or -EINTR when a fatal signal came first. */
int down_killable(struct semaphore *sem);
/* 0, or -ETIME when no unit came within timeout jiffies. */
int down_timeout(struct semaphore *sem, long timeout);
/* 0 when the semaphore was taken, 1 when it was not available (the
 * opposite of the mutex and spinlock trylocks). Never sleeps. */
int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);
}
