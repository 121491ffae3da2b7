/* Read-write semaphores: the sleeping lock for many readers or one writer.
 *
 * count holds the writer bit (0x1), the waiters bit (0x2), the hand-off
 * bit (0x4) and, from bit 8 up, the readers: each adds 0x100. A free
 * semaphore is taken by readers and writers with one atomic operation;
 * contended writers spin on a running writer owner (and briefly on
 * readers), then queue with readers on wait_list (kernel/locking/rwsem.cpp).
 * owner is the writer, or the last reader to take the lock with the
 * reader-owned flag (a hint only). */
#pragma once

#include <korvu/atomic.h>
#include <korvu/compiler.h>
#include <korvu/guard.h>
#include <korvu/list.h>
#include <korvu/lockdep_types.h>
#include <korvu/osq_lock.h>
#include <korvu/spinlock_types.h>

struct rw_semaphore {
	atomic_long_t count;
	atomic_long_t owner;
	struct optimistic_spin_queue osq;
	/* Protects wait_list; taken with interrupts off. */
	raw_spinlock_t wait_lock;
	/* Waiters in arrival order. */
	struct list_head wait_list;
};

/* The same in every build: the test builds' records live beside it. */
static_assert(sizeof(struct rw_semaphore) == 40);

#define RWSEM_UNLOCKED_VALUE 0L

#define __RWSEM_INITIALIZER(name)                                                                  \
	{                                                                                          \
		.count = ATOMIC_LONG_INIT(RWSEM_UNLOCKED_VALUE), .owner = ATOMIC_LONG_INIT(0),     \
		.osq = OSQ_LOCK_UNLOCKED, .wait_lock = __RAW_SPIN_LOCK_UNLOCKED(name.wait_lock),   \
		.wait_list = LIST_HEAD_INIT((name).wait_list),                                     \
	}
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

extern "C" {
void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key);
void down_read(struct rw_semaphore *sem);
int down_read_interruptible(struct rw_semaphore *sem);
int down_read_killable(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
int down_write_killable(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
void downgrade_write(struct rw_semaphore *sem);
}

#define init_rwsem(sem)                                        \
	do {                                                   \
		static struct lock_class_key __key;            \
		__init_rwsem((sem), #sem, &__key);             \
	} while (0)

/* A semaphore of a class whose semaphores nest in a fixed hierarchy:
 * subclass orders it as a class of its own (test builds). */
#ifdef CONFIG_DEBUG_SPINLOCK
extern "C" {
void _down_read_nested(struct rw_semaphore *sem, unsigned int subclass);
void _down_write_nested(struct rw_semaphore *sem, unsigned int subclass);
}
#define down_read_nested(sem, subclass) _down_read_nested(sem, subclass)
#define down_write_nested(sem, subclass) _down_write_nested(sem, subclass)
#else
#define down_read_nested(sem, subclass) down_read(sem)
#define down_write_nested(sem, subclass) down_write(sem)
#endif

static inline bool rwsem_is_locked(struct rw_semaphore *sem)
{
	return atomic_long_read(&sem->count) != RWSEM_UNLOCKED_VALUE;
}

static inline bool rwsem_is_contended(struct rw_semaphore *sem) { return !list_empty(&sem->wait_list); }

#ifdef __cplusplus
/* Held by the caller: a writer must be the running task; readers are not
 * recorded, so any reader counts. */
bool lockdep_is_held(struct rw_semaphore *sem);

/* Guard<struct rw_semaphore, Read> and Guard<struct rw_semaphore, Write>. */
DEFINE_LOCK_OPS(down_read, up_read, struct rw_semaphore, Read, Plain);
DEFINE_LOCK_OPS(down_write, up_write, struct rw_semaphore, Write, Plain);
#endif
