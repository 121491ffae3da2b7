// The queued spin lock's slow path.
//
// A contender that finds the lock held first tries the pending slot: with
// no one else waiting it sets the pending byte and spins on the owner, and
// takes the lock with one store when the owner lets go. Anyone later
// queues: it takes the next free node of its processor (one per context
// that can nest there), swaps its tail code into the word and, if there
// was a previous tail, links itself behind that node and spins on its own
// node until the predecessor makes it the head. The head spins on the word
// until owner and pending are gone, takes the lock, and passes the head
// role to its successor. Each waiter but the head spins on its own cache
// line, and the lock goes to the queue in the order of the tail swaps.
//
// Every node a processor uses is released before the slow path returns,
// with pre-emption off throughout, so a node index stays valid while its
// owner waits.
#include <korvu/jump_label.h>
#include <korvu/percpu-defs.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <trace/events/lock.h>

#include "qspinlock.h"

extern "C" {
/* On under a hypervisor that preempts virtual processors: a queued waiter
 * whose processor is not running would hold up everyone behind it, so the
 * slow path becomes a plain test-and-set loop. */
DEFINE_STATIC_KEY_FALSE(virt_spin_lock_key);
}

/* Each processor's nodes, one per context that can nest there. */
namespace {
struct qnode_set {
	struct qnode node[MAX_NODES];
};
DEFINE_LOCK_RECORDS(struct qnode_set, qnodes);
} // namespace

extern "C" struct qnode *qnodes_of(int cpu) { return lock_record_of(qnodes, cpu)->node; }

static_assert(sizeof(struct qnode) == 32);

namespace {

__always_inline u32 word(struct qspinlock *lock) { return (u32)atomic_read(&lock->val); }

/* Publishes this waiter's tail code; returns the previous tail in word
 * position (the lower half untouched). */
__always_inline u32 xchg_tail(struct qspinlock *lock, u32 tail)
{
	return (u32)__atomic_exchange_n(&lock->tail, (u16)(tail >> _Q_TAIL_OFFSET), __ATOMIC_RELAXED)
	       << _Q_TAIL_OFFSET;
}

/* The test-and-set loop that replaces queuing while virt_spin_lock_key is
 * on. */
__always_inline bool virt_spin_lock(struct qspinlock *lock)
{
	if (!static_branch_likely(&virt_spin_lock_key))
		return false;
	for (;;) {
		int val = atomic_read(&lock->val);

		if (!val && atomic_try_cmpxchg_acquire(&lock->val, &val, _Q_LOCKED_VAL))
			return true;
		lock_relax();
	}
}

} // namespace

extern "C" {

void __lockfunc native_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val)
{
	struct mcs_spinlock *node, *next;
	u32 old, tail;
	int cpu, idx;

	if (virt_spin_lock(lock))
		return;

	/* Exactly pending and nothing else: the pending waiter is taking
	 * over right now; wait a little rather than queue. */
	for (int i = 0; val == _Q_PENDING_VAL && i < _Q_PENDING_LOOPS; i++) {
		lock_relax();
		val = word(lock);
	}

	/* Others wait already: queue behind them. */
	if (val & ~_Q_LOCKED_MASK)
		goto queue;

	/* Claim the pending slot. If a queue or another pending waiter
	 * appeared meanwhile, give back what this step took and queue. */
	val = (u32)__atomic_fetch_or(&lock->val.counter, _Q_PENDING_VAL, __ATOMIC_ACQUIRE);
	if (unlikely(val & ~_Q_LOCKED_MASK)) {
		if (!(val & _Q_PENDING_MASK))
			__atomic_store_n(&lock->pending, 0, __ATOMIC_RELAXED);
		goto queue;
	}

	/* The pending waiter: wait for the owner only, then clear pending and
	 * set locked in one store. */
	if (val & _Q_LOCKED_MASK)
		cond_load_acquire(&lock->locked, [](u8 v) { return v == 0; });
	__atomic_store_n(&lock->locked_pending, (u16)_Q_LOCKED_VAL, __ATOMIC_RELAXED);
	return;

queue:
	cpu = lock_cpu();
	node = &qnodes_of(cpu)[0].mcs;
	idx = node->count++;
	tail = encode_tail(cpu, idx);
	trace_contention_begin(lock, LCB_F_SPIN);

	/* A fifth nesting level has no node: spin on the word instead. */
	if (unlikely(idx >= MAX_NODES)) {
		while (!queued_spin_trylock(lock))
			lock_relax();
		goto release;
	}

	node = &qnodes_of(cpu)[idx].mcs;
	/* The count above must be in place before the node is used, or a
	 * nested slow path on this processor would take the same node. */
	barrier();
	node->locked = 0;
	node->next = nullptr;

	/* The lock may have become free while the node was prepared. */
	if (queued_spin_trylock(lock))
		goto release;

	/* The node must be initialised before its tail code is visible. */
	__atomic_thread_fence(__ATOMIC_RELEASE);
	old = xchg_tail(lock, tail);
	next = nullptr;

	if (old & _Q_TAIL_MASK) {
		struct mcs_spinlock *prev = &qnodes_of(tail_cpu(old))[tail_idx(old)].mcs;

		WRITE_ONCE(prev->next, node);
		cond_load_acquire(&node->locked, [](int v) { return v != 0; });
		next = READ_ONCE(node->next);
		if (next)
			__builtin_prefetch(next, 1);
	}

	/* The head of the queue: wait for the owner and the pending waiter to
	 * be gone. */
	val = cond_load_acquire(&lock->val.counter,
				[](int v) { return ((u32)v & _Q_LOCKED_PENDING_MASK) == 0; });

	/* Still the last waiter: take the lock and clear the tail in one
	 * step. If a newcomer swapped its tail in meanwhile, only set locked
	 * and pass the head role on. */
	if ((val & _Q_TAIL_MASK) == tail) {
		int expect = (int)val;

		if (atomic_try_cmpxchg_relaxed(&lock->val, &expect, _Q_LOCKED_VAL))
			goto release;
	}
	WRITE_ONCE(lock->locked, (u8)_Q_LOCKED_VAL);

	if (!next)
		next = cond_load_acquire(&node->next, [](struct mcs_spinlock *n) { return n != nullptr; });
	__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);

release:
	trace_contention_end(lock, 0);
	qnodes_of(cpu)[0].mcs.count--;
}

} // extern "C"
