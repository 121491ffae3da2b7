// Uncontended lock and unlock pairs, in guest instructions.
#include <korvu/kbench.h>
#include <korvu/mutex.h>
#include <korvu/spinlock.h>

// Each benchmark repeats its pair b->ops times on a function-local lock.
KBENCH(spin_lock_unlock, 100000)
{
	static DEFINE_SPINLOCK(lock);

	for (unsigned long i = 0; i < b->ops; i++) {
		spin_lock(&lock);
		spin_unlock(&lock);
	}
}

KBENCH(mutex_lock_unlock, 100000)
{
	static DEFINE_MUTEX(lock);

	for (unsigned long i = 0; i < b->ops; i++) {
		mutex_lock(&lock);
		// Released within each pass, as the next mutex_lock would otherwise wait for its own task.
		mutex_unlock(&lock);
	}
}
