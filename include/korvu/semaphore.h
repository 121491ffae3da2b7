/* Counting semaphores.
 *
 * Until the scheduler exists nothing can sleep: down() waits by spinning,
 * which with one processor only happens when an interrupt handler wants a
 * semaphore its own processor holds (a caller error). The interface is the
 * lasting one; the waiting becomes a sleep when tasks arrive. */
#pragma once

#include <korvu/spinlock.h>

struct semaphore {
	raw_spinlock_t lock;
	unsigned int count;
};

#define __SEMAPHORE_INITIALIZER(name, n) { __RAW_SPIN_LOCK_UNLOCKED((name).lock), (n) }
#define DEFINE_SEMAPHORE(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)

extern "C" {
void sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem);
/* 0 when the semaphore was taken, 1 when it was not available. */
int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);
}
