// The reader-writer spinning lock's slow paths.
//
// Contenders queue on the lock's wait_lock, so readers and writers that
// find the lock taken are served in the spin lock's order. A writer at the
// head of that queue sets the waiting bit, which turns new readers away
// from the fast path, and waits for the readers inside to leave. Readers
// in interrupt context do not queue and pass a waiting writer: the
// interrupted task on their own processor may be one of the readers the
// writer waits for.
#include <korvu/preempt.h>
#include <korvu/spinlock.h>
#include <trace/events/lock.h>

#include "qspinlock.h"

extern "C" {

/* Entered with the reader's bias already added to the counter word. */
void __lockfunc queued_read_lock_slowpath(struct qrwlock *lock)
{
	if (unlikely(in_interrupt())) {
		cond_load_acquire(&lock->wlocked, [](u8 v) { return v == 0; });
		return;
	}
	atomic_sub(_QR_BIAS, &lock->cnts);

	trace_contention_begin(lock, LCB_F_SPIN | LCB_F_READ);
	arch_spin_lock(&lock->wait_lock);
	atomic_add(_QR_BIAS, &lock->cnts);
	/* No writer can be waiting while this reader holds wait_lock: only
	 * one that already holds the lock keeps it out. */
	cond_load_acquire(&lock->wlocked, [](u8 v) { return v == 0; });
	arch_spin_unlock(&lock->wait_lock);
	trace_contention_end(lock, 0);
}

void __lockfunc queued_write_lock_slowpath(struct qrwlock *lock)
{
	int cnts;

	trace_contention_begin(lock, LCB_F_SPIN | LCB_F_WRITE);
	arch_spin_lock(&lock->wait_lock);

	if (!queued_write_trylock(lock)) {
		/* Keep new readers out, then wait for those inside to leave. */
		atomic_or(_QW_WAITING, &lock->cnts);
		do {
			cnts = cond_load_acquire(&lock->cnts.counter, [](int v) { return v == (int)_QW_WAITING; });
		} while (!atomic_try_cmpxchg_acquire(&lock->cnts, &cnts, _QW_LOCKED));
	}

	arch_spin_unlock(&lock->wait_lock);
	trace_contention_end(lock, 0);
}

} // extern "C"
