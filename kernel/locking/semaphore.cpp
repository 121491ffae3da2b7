// Counting semaphores, waiting by spinning until tasks can sleep.
#include <arch/processor.h>
#include <korvu/kernel.h>
#include <korvu/semaphore.h>

extern "C" {

void sema_init(struct semaphore *sem, int val)
{
	raw_spin_lock_init(&sem->lock);
	sem->count = val;
}

int down_trylock(struct semaphore *sem)
{
	RawSpinLockIrqSave guard(&sem->lock);

	if (sem->count == 0)
		return 1;
	sem->count--;
	return 0;
}

void down(struct semaphore *sem)
{
	might_sleep();
	while (down_trylock(sem))
		cpu_relax();
}

void up(struct semaphore *sem)
{
	RawSpinLockIrqSave guard(&sem->lock);

	sem->count++;
}

} // extern "C"
