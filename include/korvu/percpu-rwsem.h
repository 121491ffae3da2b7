/* Per-CPU read-write semaphores: for data read very often and written
 * rarely. While no writer is around, a reader only counts itself on its
 * own processor; a writer first switches readers to a slow path (through
 * rss, which costs it a grace period), then blocks new readers and waits
 * for the sum of the per-CPU counts to drop to zero
 * (kernel/locking/percpu-rwsem.cpp). */
#pragma once

#include <korvu/guard.h>
#include <korvu/kernel.h>
#include <korvu/lockdep.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/rcu_sync.h>
#include <korvu/rcuwait.h>
#include <korvu/wait.h>

struct percpu_rw_semaphore {
	/* Idle while readers may take the per-CPU fast path. */
	struct rcu_sync rss;
	/* Readers that entered on each processor minus those that left on
	 * it; only the sum over all processors means anything. */
	unsigned int __percpu *read_count;
	/* The one writer waiting for the readers to drain. */
	struct rcuwait writer;
	/* Blocked readers and writers, in arrival order; the lock also
	 * serialises their decisions to block. */
	wait_queue_head_t waiters;
	/* 1 while a writer holds or is taking the lock. */
	atomic_t block;
};

extern "C" {
/* 0, or -ENOMEM. */
int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name, struct lock_class_key *key);
/* Allowed on a record whose initialisation failed. */
void percpu_free_rwsem(struct percpu_rw_semaphore *sem);
/* The readers' slow path, pre-emption disabled: false only for a try. */
bool __percpu_down_read(struct percpu_rw_semaphore *sem, bool try_only);
void percpu_down_write(struct percpu_rw_semaphore *sem);
void percpu_up_write(struct percpu_rw_semaphore *sem);
bool percpu_is_read_locked(struct percpu_rw_semaphore *sem);
}

#define percpu_init_rwsem(sem)                                      \
	({                                                          \
		static struct lock_class_key __key;                 \
		__percpu_init_rwsem((sem), #sem, &__key);           \
	})

static inline void percpu_down_read(struct percpu_rw_semaphore *sem)
{
	might_sleep();
	lock_acquire(sem, 0, LOCKDEP_SLEEP | LOCKDEP_READ, _THIS_IP_);
	preempt_disable();
	/* Pre-emption off is the read-side section rss waits for. */
	if (likely(rcu_sync_is_idle(&sem->rss)))
		this_cpu_inc(*sem->read_count);
	else
		__percpu_down_read(sem, false);
	preempt_enable();
}

static inline bool percpu_down_read_trylock(struct percpu_rw_semaphore *sem)
{
	bool ret = true;

	preempt_disable();
	if (likely(rcu_sync_is_idle(&sem->rss)))
		this_cpu_inc(*sem->read_count);
	else
		ret = __percpu_down_read(sem, true);
	preempt_enable();
	if (ret)
		lock_acquire(sem, 0, LOCKDEP_SLEEP | LOCKDEP_READ | LOCKDEP_TRY, _THIS_IP_);
	return ret;
}

/* Another read by a task that already reads sem, for semaphores whose
 * readers may nest: counted at once, never waiting (no writer gets in
 * while the first read lasts, and one waiting for it must not hold this
 * one up). */
static inline void percpu_down_read_again(struct percpu_rw_semaphore *sem)
{
	preempt_disable();
	this_cpu_inc(*sem->read_count);
	preempt_enable();
	lock_acquire(sem, 0, LOCKDEP_SLEEP | LOCKDEP_READ | LOCKDEP_TRY, _THIS_IP_);
}

static inline void percpu_up_read(struct percpu_rw_semaphore *sem)
{
	lock_release(sem, LOCKDEP_SLEEP | LOCKDEP_READ);
	preempt_disable();
	if (likely(rcu_sync_is_idle(&sem->rss))) {
		this_cpu_dec(*sem->read_count);
	} else {
		/* The critical section must be over before the writer can
		 * see the count drop. */
		smp_mb();
		this_cpu_dec(*sem->read_count);
		rcuwait_wake_up(&sem->writer);
	}
	preempt_enable();
}

#ifdef __cplusplus
/* Guard<struct percpu_rw_semaphore, Read> and ..., Write>. */
DEFINE_LOCK_OPS(percpu_down_read, percpu_up_read, struct percpu_rw_semaphore, Read, Plain);
DEFINE_LOCK_OPS(percpu_down_write, percpu_up_write, struct percpu_rw_semaphore, Write, Plain);
#endif
