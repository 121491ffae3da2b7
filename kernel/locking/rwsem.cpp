// Read-write locks, for now without the sleeping: waiters spin until the
// scheduler can put them to sleep. Writers are not preferred over new
// readers yet; the sleeping implementation queues both.
#include <arch/processor.h>
#include <korvu/kernel.h>
#include <korvu/rwsem.h>

extern "C" {

int down_read_trylock(struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);

	while (count >= 0)
		if (atomic_long_try_cmpxchg_acquire(&sem->count, &count, count + 1))
			return 1;
	return 0;
}

void down_read(struct rw_semaphore *sem)
{
	might_sleep();
	while (!down_read_trylock(sem))
		cpu_relax();
}

void up_read(struct rw_semaphore *sem) { atomic_long_fetch_sub_release(1, &sem->count); }

int down_write_trylock(struct rw_semaphore *sem)
{
	long unlocked = 0;

	return atomic_long_try_cmpxchg_acquire(&sem->count, &unlocked, -1);
}

void down_write(struct rw_semaphore *sem)
{
	might_sleep();
	while (!down_write_trylock(sem))
		cpu_relax();
}

void up_write(struct rw_semaphore *sem) { atomic_long_set_release(&sem->count, 0); }

} // extern "C"
