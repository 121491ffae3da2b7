// The futex core: keys, the hash table of wait queues, and the queueing
// primitives every futex operation is built on.
//
// The kernel keeps no object per futex. A word's key (union futex_key) is
// derived from its address: private words by address space and address,
// shared ones by what backs the page (the inode's sequence number and the
// page index, or the address space for shared anonymous memory), so that
// two mappings of one file page meet on one key. The key hashes into one
// table of buckets, fixed at boot; each bucket holds the waiting tasks'
// entries (struct futex_q, on the waiters' stacks) in priority order.
//
// Locking: a bucket's lock guards its chain and every entry on it,
// including the entry's lock_ptr, key and requeue state. Two buckets are
// taken in address order. Under a bucket lock the user word is only read
// or exchanged with page faults disabled; a fault means drop everything,
// fault the page in, and start again.
//
// The waiter count of a bucket lets a waker with no waiters skip the lock:
// a waiter raises it (full barrier) before it reads the word, a waker
// reads it after its store to the word, so either the waker sees the
// waiter or the waiter sees the new value.
#include <korvu/atomic.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/futex.h>
#include <korvu/init.h>
#include <korvu/jhash.h>
#include <korvu/kernel.h>
#include <korvu/large_hash.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/uaccess.h>
#include <arch/futex.h>

#include "futex.h"
#include "futex_key.h"

extern "C" {

struct futex_hash_bucket *futex_queues;
unsigned long futex_hashsize;

const struct futex_q futex_q_init = {
	.list = {},
	.task = nullptr,
	.lock_ptr = nullptr,
	.wake = futex_wake_mark,
	.wake_data = nullptr,
	.key = {.both = {.ptr = 0, .word = 0, .offset = 0}},
	.pi_state = nullptr,
	.rt_waiter = nullptr,
	.requeue_pi_key = nullptr,
	.bitset = FUTEX_BITSET_MATCH_ANY,
	.requeue_state = ATOMIC_INIT(Q_REQUEUE_PI_NONE),
};

struct futex_hash_bucket *futex_hash(union futex_key *key)
{
	/* The first four 32-bit words: ptr, then word. */
	u32 hash = jhash2((u32 *)key, offsetof(typeof(key->both), offset) / 4, key->both.offset);

	return &futex_queues[hash & (futex_hashsize - 1)];
}

} // extern "C"

/* The current task's address space and the page pinning of the image. */
struct futex_task_memory {
	struct mm_struct *mm() const { return current->mm; }
	int pin(unsigned long address, bool write, struct page **page) const
	{
		int ret = get_user_pages_fast(address, 1, write ? FOLL_WRITE : 0, page);

		return ret < 0 ? ret : (ret == 1 ? 0 : -EFAULT);
	}
};

extern "C" {

u64 get_inode_sequence_number(struct inode *inode)
{
	static atomic64_t i_seq;
	u64 old;

	/* Set once, never reused while the system runs. */
	old = (u64)atomic64_read(&inode->i_sequence);
	if (likely(old))
		return old;
	for (;;) {
		u64 newval = (u64)atomic64_inc_return(&i_seq);
		s64 cur = 0;

		if (WARN_ON_ONCE(!newval))
			continue;
		if (atomic64_try_cmpxchg_relaxed(&inode->i_sequence, &cur, (s64)newval))
			return newval;
		return (u64)cur;
	}
}

int get_futex_key(u32 __user *uaddr, unsigned int flags, union futex_key *key, enum futex_access rw)
{
	struct futex_task_memory mem;

	return derive_futex_key(mem, (unsigned long)uaddr, flags, key, rw);
}

struct futex_hash_bucket *futex_q_lock(struct futex_q *q)
{
	struct futex_hash_bucket *hb = futex_hash(&q->key);

	/* Counted before the lock and before the word is read. */
	futex_hb_waiters_inc(hb);
	q->lock_ptr = &hb->lock;
	spin_lock(&hb->lock);
	return hb;
}

void futex_q_unlock(struct futex_hash_bucket *hb)
{
	spin_unlock(&hb->lock);
	futex_hb_waiters_dec(hb);
}

void __futex_queue(struct futex_q *q, struct futex_hash_bucket *hb, struct task_struct *task)
{
	int prio;

	/* Real-time waiters first by priority; all others share 100 and are
	 * served in arrival order. */
	prio = min(task->normal_prio, MAX_RT_PRIO);
	plist_node_init(&q->list, prio);
	plist_add(&q->list, &hb->chain);
	q->task = task;
}

void futex_queue(struct futex_q *q, struct futex_hash_bucket *hb, struct task_struct *task)
{
	__futex_queue(q, hb, task);
	spin_unlock(&hb->lock);
}

void __futex_unqueue(struct futex_q *q)
{
	struct futex_hash_bucket *hb;

	if (WARN_ON_ONCE(!q->lock_ptr) || WARN_ON(plist_node_empty(&q->list)))
		return;
	lockdep_assert_held(q->lock_ptr);
	hb = container_of(q->lock_ptr, struct futex_hash_bucket, lock);
	plist_del(&q->list, &hb->chain);
	futex_hb_waiters_dec(hb);
}

int futex_unqueue(struct futex_q *q)
{
	spinlock_t *lock_ptr;
	int ret = 0;

	/* A requeue may move the entry to another bucket between reading
	 * lock_ptr and taking that lock: test again under it. */
retry:
	lock_ptr = READ_ONCE(q->lock_ptr);
	if (lock_ptr) {
		spin_lock(lock_ptr);
		if (unlikely(lock_ptr != q->lock_ptr)) {
			spin_unlock(lock_ptr);
			goto retry;
		}
		__futex_unqueue(q);
		BUG_ON(q->pi_state);
		spin_unlock(lock_ptr);
		ret = 1;
	}
	return ret;
}

void futex_unqueue_pi(struct futex_q *q)
{
	/* A waiter that took the lock by itself may still be queued; one the
	 * unlock path found stale was dequeued there. */
	if (!plist_node_empty(&q->list))
		__futex_unqueue(q);
	BUG_ON(!q->pi_state);
	put_pi_state(q->pi_state);
	q->pi_state = nullptr;
}

struct futex_q *futex_top_waiter(struct futex_hash_bucket *hb, union futex_key *key)
{
	struct futex_q *q;

	plist_for_each_entry(q, &hb->chain, list) {
		if (futex_match(&q->key, key))
			return q;
	}
	return nullptr;
}

int futex_get_value_locked(u32 *dest, u32 __user *from)
{
	int ret;

	pagefault_disable();
	ret = get_user(*dest, from) ? -EFAULT : 0;
	pagefault_enable();
	return ret;
}

int futex_cmpxchg_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval)
{
	int ret;

	pagefault_disable();
	ret = futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
	pagefault_enable();
	return ret;
}

int fault_in_user_writeable(u32 __user *uaddr)
{
	struct mm_struct *mm = current->mm;
	int ret;

	mmap_read_lock(mm);
	ret = fixup_user_fault(mm, (unsigned long)uaddr, FAULT_FLAG_WRITE, nullptr);
	mmap_read_unlock(mm);
	return ret < 0 ? ret : 0;
}

struct hrtimer_sleeper *futex_setup_timer(ktime_t *time, struct hrtimer_sleeper *timeout, int flags, u64 range_ns)
{
	if (!time)
		return nullptr;
	hrtimer_init_sleeper(timeout, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	/* The soft expiry is the requested time; the hard one allows the
	 * caller's slack, saturating. */
	hrtimer_set_expires_range_ns(&timeout->timer, *time, range_ns);
	return timeout;
}

void wait_for_owner_exiting(int ret, struct task_struct *exiting)
{
	if (ret != -EBUSY) {
		WARN_ON_ONCE(exiting);
		return;
	}
	if (WARN_ON_ONCE(ret == -EBUSY && !exiting))
		return;
	/* The owner's clean-up holds the mutex throughout. */
	mutex_lock(&exiting->futex_exit_mutex);
	mutex_unlock(&exiting->futex_exit_mutex);
	put_task_struct(exiting);
}

void double_lock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2)
{
	if (hb1 > hb2) {
		struct futex_hash_bucket *t = hb1;

		hb1 = hb2;
		hb2 = t;
	}
	spin_lock(&hb1->lock);
	if (hb1 != hb2)
		spin_lock_nested(&hb2->lock, 1);
}

void double_unlock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2)
{
	spin_unlock(&hb1->lock);
	if (hb1 != hb2)
		spin_unlock(&hb2->lock);
}

int futex_init(void)
{
	unsigned int futex_shift, mask;
	unsigned long size = 256UL * num_possible_cpus(), i;
	unsigned long pow2 = 1;

	while (pow2 < size)
		pow2 <<= 1;
	futex_queues = (struct futex_hash_bucket *)alloc_large_system_hash(
		"futex", sizeof(*futex_queues), pow2, 0, 0, &futex_shift, &mask, pow2, pow2);
	futex_hashsize = 1UL << futex_shift;
	for (i = 0; i < futex_hashsize; i++) {
		atomic_set(&futex_queues[i].waiters, 0);
		plist_head_init(&futex_queues[i].chain);
		spin_lock_init(&futex_queues[i].lock);
	}
	return 0;
}

} // extern "C"

core_initcall(futex_init);
