/* Mutexes: the sleeping lock with one owner.
 *
 * The owner word holds the owning task's address with three flag bits
 * below it (task records are aligned to 8): waiters queued, hand-off asked
 * for by the first waiter, hand-off done and waiting to be picked up. The
 * uncontended lock and unlock are one compare-and-exchange each; a
 * contender spins while the owner runs on a processor, then queues and
 * sleeps (kernel/locking/mutex.cpp). Only the owner unlocks. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/compiler.h>
#include <korvu/guard.h>
#include <korvu/list.h>
#include <korvu/lockdep_types.h>
#include <korvu/osq_lock.h>
#include <korvu/spinlock_types.h>

struct task_struct;
struct ww_acquire_ctx;

struct mutex {
	atomic_long_t owner;
	/* Protects wait_list and the hand-off. */
	raw_spinlock_t wait_lock;
	struct optimistic_spin_queue osq;
	/* Waiting tasks, oldest first. */
	struct list_head wait_list;
};

/* The same in every build: the test builds' records live beside it. */
static_assert(sizeof(struct mutex) == 32);

#define MUTEX_FLAG_WAITERS 0x01
#define MUTEX_FLAG_HANDOFF 0x02
#define MUTEX_FLAG_PICKUP 0x04
#define MUTEX_FLAGS 0x07

/* A waiter, on its own stack. */
struct mutex_waiter {
	struct list_head list;
	struct task_struct *task;
	struct ww_acquire_ctx *ww_ctx;
};

#define __MUTEX_INITIALIZER(lockname)                                                      \
	{                                                                                  \
		.owner = ATOMIC_LONG_INIT(0), .wait_lock = __RAW_SPIN_LOCK_UNLOCKED(lockname.wait_lock), \
		.osq = OSQ_LOCK_UNLOCKED, .wait_list = LIST_HEAD_INIT(lockname.wait_list),         \
	}
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

extern "C" {
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);
void mutex_lock(struct mutex *lock);
int mutex_lock_interruptible(struct mutex *lock);
int mutex_lock_killable(struct mutex *lock);
void mutex_lock_io(struct mutex *lock);
int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock);
}

#define mutex_init(mutex)                                     \
	do {                                                  \
		static struct lock_class_key __key;           \
		__mutex_init((mutex), #mutex, &__key);        \
	} while (0)

/* A mutex of a class whose mutexes nest in a fixed hierarchy: subclass
 * orders it as a class of its own (test builds). */
#ifdef CONFIG_DEBUG_SPINLOCK
extern "C" {
void _mutex_lock_nested(struct mutex *lock, unsigned int subclass);
int _mutex_lock_interruptible_nested(struct mutex *lock, unsigned int subclass);
}
#define mutex_lock_nested(lock, subclass) _mutex_lock_nested(lock, subclass)
#define mutex_lock_interruptible_nested(lock, subclass) _mutex_lock_interruptible_nested(lock, subclass)
#else
#define mutex_lock_nested(lock, subclass) mutex_lock(lock)
#define mutex_lock_interruptible_nested(lock, subclass) mutex_lock_interruptible(lock)
#endif

static inline struct task_struct *__mutex_owner(struct mutex *lock)
{
	return (struct task_struct *)(atomic_long_read(&lock->owner) & ~(long)MUTEX_FLAGS);
}

/* Locked exactly when some owner task is recorded (flags alone do not
 * count). */
static inline bool mutex_is_locked(struct mutex *lock)
{
	return (unsigned long)atomic_long_read(&lock->owner) > MUTEX_FLAGS;
}

#ifdef __cplusplus
/* Held by the caller: the owner is the running task. */
bool lockdep_is_held(struct mutex *lock);

/* Guard<struct mutex>. */
DEFINE_LOCK_OPS(mutex_lock, mutex_unlock, struct mutex, Plain);
#endif
