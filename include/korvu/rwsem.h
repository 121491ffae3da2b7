/* Read-write sleeping locks.
 *
 * Like the mutex, waiters spin until there is a scheduler to sleep on; the
 * interface is the lasting one. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/compiler.h>

struct rw_semaphore {
	/* Number of readers, or -1 while a writer holds it. */
	atomic_long_t count;
};

#define __RWSEM_INITIALIZER(name) { .count = ATOMIC_LONG_INIT(0) }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

/* Readers are not recorded: a held semaphore counts as held by the caller. */
static inline bool lockdep_is_held(struct rw_semaphore *sem) { return atomic_long_read(&sem->count) != 0; }

extern "C" {
void down_read(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
}
