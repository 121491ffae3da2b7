// The optimistic-spin queue of the sleeping locks.
//
// Spinners queue by swapping their processor's code into the tail and
// linking behind the previous tail's node; each waits on its own node
// until its predecessor makes it the head. A spinner that must stop early
// (it should reschedule, or the processor it waits behind is not running)
// unlinks itself: it detaches from its predecessor's next pointer, then
// either finds it was the tail (and hands the tail back to its
// predecessor) or waits for its successor to show up and joins the two.
#include <korvu/osq_lock.h>
#include <korvu/percpu-defs.h>
#include <korvu/sched.h>

#include "locking.h"

static DEFINE_LOCK_RECORDS(struct optimistic_spin_node, osq_node);

static __always_inline struct optimistic_spin_node *osq_node_of(int cpu) { return lock_record_of(osq_node, cpu); }

static __always_inline int encode_cpu(int cpu) { return cpu + 1; }
static __always_inline struct optimistic_spin_node *decode_cpu(int val) { return osq_node_of(val - 1); }

/* The unlinking step shared by a leaving spinner and the unlock: waits
 * until either this node is the tail (then the tail goes back to old, and
 * there is no successor) or a successor has linked itself (then it is
 * detached and returned). */
static struct optimistic_spin_node *osq_wait_next(struct optimistic_spin_queue *lock,
						  struct optimistic_spin_node *node, int old)
{
	int curr = node->cpu;

	for (;;) {
		if (atomic_read(&lock->tail) == curr) {
			int expect = curr;

			if (atomic_try_cmpxchg_acquire(&lock->tail, &expect, old))
				return nullptr;
		}
		if (READ_ONCE(node->next)) {
			struct optimistic_spin_node *next = __atomic_exchange_n(&node->next, nullptr, __ATOMIC_SEQ_CST);

			if (next)
				return next;
		}
		lock_relax();
	}
}

extern "C" {

bool osq_lock(struct optimistic_spin_queue *lock)
{
	struct optimistic_spin_node *node = osq_node_of(lock_cpu());
	struct optimistic_spin_node *prev, *next;
	int curr = encode_cpu(lock_cpu());
	int old;

	node->locked = 0;
	node->next = nullptr;
	node->cpu = curr;

	old = atomic_xchg(&lock->tail, curr);
	if (old == OSQ_UNLOCKED_VAL)
		return true;

	prev = decode_cpu(old);
	node->prev = prev;
	/* The node must be complete before the predecessor can see it. */
	__atomic_thread_fence(__ATOMIC_RELEASE);
	WRITE_ONCE(prev->next, node);

	for (;;) {
		if (__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			return true;
		if (need_resched() || vcpu_is_preempted(READ_ONCE(node->prev)->cpu - 1))
			break;
		lock_relax();
	}

	/* Leave the queue. First detach from the predecessor, unless it has
	 * made this node the head meanwhile; a predecessor that leaves too
	 * updates prev. */
	for (;;) {
		if (READ_ONCE(prev->next) == node) {
			struct optimistic_spin_node *expect = node;

			if (__atomic_compare_exchange_n(&prev->next, &expect, nullptr, false, __ATOMIC_SEQ_CST,
							__ATOMIC_RELAXED))
				break;
		}
		if (__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			return true;
		lock_relax();
		prev = READ_ONCE(node->prev);
	}

	/* Then hand the tail back, or join the successor to the predecessor. */
	next = osq_wait_next(lock, node, prev->cpu);
	if (!next)
		return false;
	WRITE_ONCE(next->prev, prev);
	WRITE_ONCE(prev->next, next);
	return false;
}

void osq_unlock(struct optimistic_spin_queue *lock)
{
	struct optimistic_spin_node *node = osq_node_of(lock_cpu()), *next;
	int curr = encode_cpu(lock_cpu());

	if (atomic_try_cmpxchg_release(&lock->tail, &curr, OSQ_UNLOCKED_VAL))
		return;

	next = __atomic_exchange_n(&node->next, nullptr, __ATOMIC_SEQ_CST);
	if (!next)
		next = osq_wait_next(lock, node, OSQ_UNLOCKED_VAL);
	if (next)
		__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
}

} // extern "C"
