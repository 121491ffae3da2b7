/* Sleeping locks.
 *
 * There is no scheduler yet, so nothing can sleep: until there is, a mutex
 * is a lock word that waiters spin on. The interface is the lasting one;
 * only the waiting changes when tasks exist. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/compiler.h>

struct lock_class_key {};

struct mutex {
	/* The holding task, zero while free. */
	atomic_long_t owner;
	const char *name;
};

#define __MUTEX_INITIALIZER(lockname) { .owner = ATOMIC_LONG_INIT(0), .name = #lockname }
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

extern "C" {
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);
void mutex_lock(struct mutex *lock);
int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
}

#define mutex_init(mutex)                                     \
	do {                                                  \
		static struct lock_class_key __key;           \
		__mutex_init((mutex), #mutex, &__key);        \
	} while (0)

static inline bool mutex_is_locked(struct mutex *lock) { return atomic_long_read(&lock->owner) != 0; }

#ifdef __cplusplus
extern "C" void *mutex_debug_owner(void);
/* Held by the caller: the owner is the current task. */
static inline bool lockdep_is_held(struct mutex *lock)
{
	return atomic_long_read(&lock->owner) == (long)mutex_debug_owner();
}
#endif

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
