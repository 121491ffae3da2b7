// Sleeping locks, for now without the sleeping: waiters spin until the
// scheduler can put them to sleep.
#include <arch/processor.h>
#include <korvu/kernel.h>
#include <korvu/mutex.h>

extern "C" {

void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key)
{
	atomic_long_set(&lock->owner, 0);
	lock->name = name;
}

int mutex_trylock(struct mutex *lock)
{
	long unlocked = 0;

	return atomic_long_try_cmpxchg_acquire(&lock->owner, &unlocked, (long)mutex_debug_owner());
}

void mutex_lock(struct mutex *lock)
{
	might_sleep();
	while (!mutex_trylock(lock)) {
		while (atomic_long_read(&lock->owner))
			cpu_relax();
	}
}

void mutex_unlock(struct mutex *lock) { atomic_long_set_release(&lock->owner, 0); }

} // extern "C"
