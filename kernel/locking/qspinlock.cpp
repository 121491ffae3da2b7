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
//
// The para-virtual variant shares the queue. Its waiters spin for a
// bounded time and then halt through the hypervisor; a queue head that
// halts records (lock, node) in a hash table and sets the locked byte to
// _Q_SLOW_VAL, so that the unlock finds and kicks it. It has no pending
// step, and newcomers may steal the lock until the queue head announces
// itself by setting the pending byte.
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/jump_label.h>
#include <korvu/large_hash.h>
#include <korvu/percpu-defs.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <trace/events/lock.h>

#include "qspinlock.h"

#include <arch/paravirt_types.h>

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

/* ---- the para-virtual waiters ---- */

namespace {


struct pv_hash_entry {
	struct qspinlock *lock;
	struct pv_node *node;
};

/* Iterations a waiter spins before it halts. */
constexpr int SPIN_THRESHOLD = 1 << 15;
/* A waiter behind the head looks at its predecessor this often. */
constexpr int PV_PREV_CHECK_MASK = 0xff;
constexpr unsigned int PV_HE_PER_LINE = 64 / sizeof(struct pv_hash_entry);
constexpr u64 GOLDEN_RATIO_64 = 0x61c8864680b583ebull;

__always_inline struct pv_node *pv(struct mcs_spinlock *node) { return (struct pv_node *)node; }

__always_inline void pv_wait(u8 *ptr, u8 val) { pv_ops.lock.wait(ptr, val); }
__always_inline void pv_kick(int cpu) { pv_ops.lock.kick(cpu); }

__always_inline bool cmpxchg_state(struct pv_node *pn, u8 old, u8 val)
{
	return __atomic_compare_exchange_n(&pn->state, &old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

/* The one try before queuing: steals the lock while no queue head has set
 * pending, even with waiters queued. */
bool pv_hybrid_queued_unfair_trylock(struct qspinlock *lock)
{
	for (;;) {
		u32 val = word(lock);

		if (!(val & _Q_LOCKED_PENDING_MASK)) {
			u8 expect = 0;

			if (__atomic_compare_exchange_n(&lock->locked, &expect, (u8)_Q_LOCKED_VAL, false,
							__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
				return true;
		}
		if (!(val & _Q_TAIL_MASK) || (val & _Q_PENDING_MASK))
			return false;
		lock_relax();
	}
}

/* Takes the lock and clears pending in one step, the lock being free. */
__always_inline bool trylock_clear_pending(struct qspinlock *lock)
{
	u16 expect = (u16)_Q_PENDING_VAL;

	return !READ_ONCE(lock->locked) &&
	       __atomic_compare_exchange_n(&lock->locked_pending, &expect, (u16)_Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

__always_inline void pv_init_node(struct mcs_spinlock *node, int cpu)
{
	pv(node)->cpu = cpu;
	pv(node)->state = vcpu_running;
}

/* Waits behind the predecessor until it makes this node the head. */
void pv_wait_node(struct mcs_spinlock *node, struct mcs_spinlock *prev)
{
	struct pv_node *pn = pv(node), *pp = pv(prev);

	for (;;) {
		for (int loop = SPIN_THRESHOLD; loop; loop--) {
			if (READ_ONCE(node->locked))
				return;
			/* A predecessor that does not run will not hand over
			 * soon: halt at once. */
			if (!(loop & PV_PREV_CHECK_MASK) && READ_ONCE(pp->state) != vcpu_running)
				break;
			lock_relax();
		}
		/* Full barrier: the state is seen before locked is read, so a
		 * hand-over either sees halted or this waiter sees locked. */
		__atomic_exchange_n(&pn->state, (u8)vcpu_halted, __ATOMIC_SEQ_CST);
		if (!READ_ONCE(node->locked))
			pv_wait(&pn->state, vcpu_halted);
		/* A kicker may have made it hashed, which then stays. */
		cmpxchg_state(pn, vcpu_halted, vcpu_running);
		if (READ_ONCE(node->locked))
			return;
	}
}

struct pv_hash_entry *pv_lock_hash;
unsigned int pv_lock_hash_bits;

__always_inline unsigned long pv_hash_size(void) { return 1UL << pv_lock_hash_bits; }

/* The first slot of the cache line a lock hashes to. */
__always_inline unsigned long pv_hash_start(struct qspinlock *lock)
{
	u64 h = (u64)(unsigned long)lock * GOLDEN_RATIO_64;

	return pv_lock_hash_bits ? (unsigned long)(h >> (64 - pv_lock_hash_bits)) & ~(PV_HE_PER_LINE - 1) : 0;
}

/* Finds the slot that holds lock, from its hash slot onward. */
struct pv_hash_entry *pv_hash_find(struct qspinlock *lock)
{
	unsigned long i = pv_hash_start(lock);

	for (unsigned long n = 0; n < pv_hash_size(); n++, i = (i + 1) & (pv_hash_size() - 1))
		if (READ_ONCE(pv_lock_hash[i].lock) == lock)
			return &pv_lock_hash[i];
	return nullptr;
}

} // namespace

extern "C" struct qspinlock **pv_hash(struct qspinlock *lock, struct pv_node *node)
{
	unsigned long i = pv_hash_start(lock);

	for (unsigned long n = 0; n < pv_hash_size(); n++, i = (i + 1) & (pv_hash_size() - 1)) {
		struct pv_hash_entry *he = &pv_lock_hash[i];
		struct qspinlock *expect = nullptr;

		if (__atomic_compare_exchange_n(&he->lock, &expect, lock, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
			WRITE_ONCE(he->node, node);
			return &he->lock;
		}
	}
	/* Each CPU halts at most four queue heads and the table holds four
	 * slots per possible CPU: a full table means the records are
	 * corrupt. */
	BUG();
}

namespace {

/* The lock holder hands the head role over: a successor that halted is
 * put in the hash, and the unlock will kick it. */
void pv_kick_node(struct qspinlock *lock, struct mcs_spinlock *node)
{
	struct pv_node *pn = pv(node);

	if (!cmpxchg_state(pn, vcpu_halted, vcpu_hashed))
		return;
	WRITE_ONCE(lock->locked, (u8)_Q_SLOW_VAL);
	pv_hash(lock, pn);
}

/* The queue head: spins for the lock with pending set, then records
 * itself in the hash and halts until the unlock kicks it. Returns the word
 * with the locked bit set. */
u32 pv_wait_head_or_lock(struct qspinlock *lock, struct mcs_spinlock *node)
{
	struct pv_node *pn = pv(node);
	struct qspinlock **lp = nullptr;

	/* Hashed by the hand-over already. */
	bool hashed = READ_ONCE(pn->state) == vcpu_hashed;

	for (;;) {
		WRITE_ONCE(pn->state, (u8)vcpu_running);
		/* Pending stops newcomers from stealing the lock. */
		WRITE_ONCE(lock->pending, (u8)1);
		for (int loop = SPIN_THRESHOLD; loop; loop--) {
			if (trylock_clear_pending(lock))
				goto gotlock;
			lock_relax();
		}
		WRITE_ONCE(lock->pending, (u8)0);

		if (!hashed) {
			hashed = true;
			lp = pv_hash(lock, pn);
			/* Full barrier: the entry is visible before the byte is 3.
			 * A free lock is taken here, and the slot given back. */
			if (__atomic_exchange_n(&lock->locked, (u8)_Q_SLOW_VAL, __ATOMIC_SEQ_CST) == 0) {
				WRITE_ONCE(lock->locked, (u8)_Q_LOCKED_VAL);
				WRITE_ONCE(*lp, nullptr);
				goto gotlock;
			}
		}
		WRITE_ONCE(pn->state, (u8)vcpu_hashed);
		pv_wait(&lock->locked, _Q_SLOW_VAL);
	}
gotlock:
	return word(lock) | _Q_LOCKED_VAL;
}

} // namespace

/* The queue, shared by both variants; the para-virtual one skips the
 * pending step and waits through its hooks. */
template <bool paravirt> static __always_inline void queued_spin_lock_slowpath_impl(struct qspinlock *lock, u32 val)
{
	struct mcs_spinlock *node, *next;
	u32 old, tail;
	int cpu, idx;

	if constexpr (!paravirt) {
		if (virt_spin_lock(lock))
			return;

		/* Exactly pending and nothing else: the pending waiter is
		 * taking over right now; wait a little rather than queue. */
		for (int i = 0; val == _Q_PENDING_VAL && i < _Q_PENDING_LOOPS; i++) {
			lock_relax();
			val = word(lock);
		}

		/* Others wait already: queue behind them. */
		if (val & ~_Q_LOCKED_MASK)
			goto queue;

		/* Claim the pending slot. If a queue or another pending waiter
		 * appeared meanwhile, give back what this step took and
		 * queue. */
		val = (u32)__atomic_fetch_or(&lock->val.counter, _Q_PENDING_VAL, __ATOMIC_ACQUIRE);
		if (unlikely(val & ~_Q_LOCKED_MASK)) {
			if (!(val & _Q_PENDING_MASK))
				__atomic_store_n(&lock->pending, 0, __ATOMIC_RELAXED);
			goto queue;
		}

		/* The pending waiter: wait for the owner only, then clear
		 * pending and set locked in one store. */
		if (val & _Q_LOCKED_MASK)
			cond_load_acquire(&lock->locked, [](u8 v) { return v == 0; });
		__atomic_store_n(&lock->locked_pending, (u16)_Q_LOCKED_VAL, __ATOMIC_RELAXED);
		return;
	}

queue: __attribute__((unused));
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
	if constexpr (paravirt)
		pv_init_node(node, cpu);

	/* The lock may have become free while the node was prepared. */
	if (paravirt ? pv_hybrid_queued_unfair_trylock(lock) : queued_spin_trylock(lock))
		goto release;

	/* The node must be initialised before its tail code is visible. */
	__atomic_thread_fence(__ATOMIC_RELEASE);
	old = xchg_tail(lock, tail);
	next = nullptr;

	if (old & _Q_TAIL_MASK) {
		struct mcs_spinlock *prev = &qnodes_of(tail_cpu(old))[tail_idx(old)].mcs;

		WRITE_ONCE(prev->next, node);
		if constexpr (paravirt)
			pv_wait_node(node, prev);
		cond_load_acquire(&node->locked, [](int v) { return v != 0; });
		next = READ_ONCE(node->next);
		if (next)
			__builtin_prefetch(next, 1);
	}

	/* The head of the queue: wait for the owner and the pending waiter to
	 * be gone (the para-virtual head may hold the lock on return). */
	if constexpr (paravirt)
		val = pv_wait_head_or_lock(lock, node);
	else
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
	if constexpr (paravirt)
		pv_kick_node(lock, next);

release:
	trace_contention_end(lock, 0);
	qnodes_of(cpu)[0].mcs.count--;
}

extern "C" {

void __lockfunc native_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val)
{
	queued_spin_lock_slowpath_impl<false>(lock, val);
}

void __lockfunc __pv_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val)
{
	queued_spin_lock_slowpath_impl<true>(lock, val);
}

void __pv_queued_spin_unlock_slowpath(struct qspinlock *lock, u8 locked)
{
	struct pv_hash_entry *he;
	struct pv_node *node;

	if (unlikely(locked != _Q_SLOW_VAL)) {
		WARN(1, "pvqspinlock: lock 0x%lx has corrupted value 0x%x!\n",
		     (unsigned long)lock, (unsigned int)atomic_read(&lock->val));
		return;
	}
	/* The entry was stored before the byte became 3. */
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	he = pv_hash_find(lock);
	BUG_ON(!he);
	node = READ_ONCE(he->node);
	WRITE_ONCE(he->lock, nullptr);
	/* From here the lock's memory may be reused; only the node is. */
	__atomic_store_n(&lock->locked, (u8)0, __ATOMIC_RELEASE);
	pv_kick(node->cpu);
}

void __init __pv_init_lock_hash(void)
{
	unsigned long pv_hash_size = 4UL * num_possible_cpus();

	if (pv_hash_size < 256)
		pv_hash_size = 256;
	if (pv_lock_hash)
		return;
	pv_lock_hash = (struct pv_hash_entry *)alloc_large_system_hash("PV qspinlock", sizeof(struct pv_hash_entry),
									 pv_hash_size, 0, HASH_EARLY | HASH_ZERO,
									 &pv_lock_hash_bits, nullptr, pv_hash_size,
									 pv_hash_size);
}

} // extern "C"
