/* Sleeping locks.
 *
 * Until the scheduler exists a mutex is a spinning lock with a mutex's
 * rules (process context only, never taken from interrupts); its waiters
 * start sleeping when tasks arrive. */
#pragma once

#include <arch/processor.h>
#include <korvu/compiler.h>

struct mutex {
	int locked;
};

#define __MUTEX_INITIALIZER(name) { 0 }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

static inline void mutex_init(struct mutex *lock) { lock->locked = 0; }

static inline bool mutex_trylock(struct mutex *lock)
{
	return !__atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE);
}

static inline void mutex_lock(struct mutex *lock)
{
	while (!mutex_trylock(lock))
		cpu_relax();
}

static inline void mutex_unlock(struct mutex *lock) { __atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE); }

static inline bool mutex_is_locked(struct mutex *lock) { return __atomic_load_n(&lock->locked, __ATOMIC_RELAXED); }

#define lockdep_assert_mutex_held(lock) do { } while (0)

#ifdef __cplusplus
class MutexGuard {
public:
	explicit MutexGuard(struct mutex *lock) : lock_(lock) { mutex_lock(lock_); }
	~MutexGuard() { mutex_unlock(lock_); }
	MutexGuard(const MutexGuard &) = delete;
	MutexGuard &operator=(const MutexGuard &) = delete;

private:
	struct mutex *lock_;
};
#endif
