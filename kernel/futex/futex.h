/* The futex core shared by its files: the internal flag word, the hash
 * buckets, the queue entry of a waiting task, the priority-inheritance
 * state, and the operations the system-call layer dispatches to.
 *
 * Lock order: a bucket's lock, then a PI state's rt-mutex wait_lock, then
 * a task's pi_lock. The user word is touched under a bucket lock only with
 * page faults disabled; a fault drops the locks, faults the page in and
 * retries. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/futex.h>
#include <korvu/hrtimer.h>
#include <korvu/plist.h>
#include <korvu/refcount.h>
#include <korvu/rtmutex.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>

/* The internal flag word every operation takes. */
#define FLAGS_SIZE_8 0x0000
#define FLAGS_SIZE_16 0x0001
#define FLAGS_SIZE_32 0x0002
#define FLAGS_SIZE_64 0x0003
#define FLAGS_SIZE_MASK 0x0003
#define FLAGS_SHARED 0x0010
#define FLAGS_CLOCKRT 0x0020
#define FLAGS_HAS_TIMEOUT 0x0040
#define FLAGS_NUMA 0x0080
#define FLAGS_STRICT 0x0100

/* The legacy op word's flags and command. */
static inline unsigned int futex_to_flags(unsigned int op)
{
	unsigned int flags = FLAGS_SIZE_32;

	if (!(op & FUTEX_PRIVATE_FLAG))
		flags |= FLAGS_SHARED;
	if (op & FUTEX_CLOCK_REALTIME)
		flags |= FLAGS_CLOCKRT;
	return flags;
}

#define FUTEX2_VALID_MASK (FUTEX2_SIZE_MASK | FUTEX2_PRIVATE)

/* The futex2 flags as internal flags. */
static inline unsigned int futex2_to_flags(unsigned int flags2)
{
	unsigned int flags = flags2 & FUTEX2_SIZE_MASK;

	if (flags2 & FUTEX2_NUMA)
		flags |= FLAGS_NUMA;
	if (!(flags2 & FUTEX2_PRIVATE))
		flags |= FLAGS_SHARED;
	return flags;
}

static inline unsigned int futex_size(unsigned int flags) { return 1U << (flags & FLAGS_SIZE_MASK); }

static inline bool futex_flags_valid(unsigned int flags)
{
	/* Only 32-bit words, and 64-bit ones never from a 32-bit program. */
	if ((flags & FLAGS_SIZE_MASK) == FLAGS_SIZE_64 && in_compat_syscall())
		return false;
	if ((flags & FLAGS_SIZE_MASK) != FLAGS_SIZE_32)
		return false;
	return true;
}

static inline bool futex_validate_input(unsigned int flags, u64 val)
{
	int bits = 8 * (int)futex_size(flags);

	return bits >= 64 || !(val >> bits);
}

enum futex_access { FUTEX_READ, FUTEX_WRITE };

/* A word address carried in a 64-bit field of a user record. */
static inline u32 __user *futex_uaddr(u64 addr) { return (u32 __user *)(unsigned long)addr; }

/* One bucket of the table: the tasks queued on every futex whose key
 * hashes here, in priority order. waiters counts the tasks queued or
 * about to queue, so that a waker finding 0 may skip the lock. */
struct futex_hash_bucket {
	atomic_t waiters;
	spinlock_t lock;
	struct plist_head chain;
} __attribute__((aligned(64)));

struct futex_q;
typedef void(futex_wake_fn)(struct wake_q_head *wake_q, struct futex_q *q);

/* A waiting task's entry, on its stack (or in a caller's array). The
 * bucket lock lock_ptr names guards it; a waker clears lock_ptr last,
 * after which the entry may vanish. */
struct futex_q {
	struct plist_node list;
	struct task_struct *task;
	spinlock_t *lock_ptr;
	futex_wake_fn *wake;
	void *wake_data;
	union futex_key key;
	struct futex_pi_state *pi_state;
	struct rt_mutex_waiter *rt_waiter;
	union futex_key *requeue_pi_key;
	u32 bitset;
	atomic_t requeue_state;
};

/* The kernel side of a contended priority-inheriting futex: an rt-mutex
 * held on behalf of the user-space owner, so that the owner inherits its
 * waiters' priority. Referenced by every waiter queued with it. */
struct futex_pi_state {
	struct list_head list; /* on owner->pi_state_list */
	struct rt_mutex_base pi_mutex;
	struct task_struct *owner;
	refcount_t refcount;
	union futex_key key;
};

/* The states of the requeue-PI hand-shake (futex_q.requeue_state). */
enum {
	Q_REQUEUE_PI_NONE = 0,
	Q_REQUEUE_PI_IGNORE,
	Q_REQUEUE_PI_IN_PROGRESS,
	Q_REQUEUE_PI_WAIT,
	Q_REQUEUE_PI_DONE,
	Q_REQUEUE_PI_LOCKED,
};

/* One word of a multi-wait: the user record (flags translated) and the
 * entry queued for it. */
struct futex_vector {
	struct futex_waitv w;
	struct futex_q q;
};

extern "C" {
extern const struct futex_q futex_q_init;

/* The table: hashsize buckets (a power of two). */
extern struct futex_hash_bucket *futex_queues;
extern unsigned long futex_hashsize;

/* Keys, buckets and queues. */
struct futex_hash_bucket *futex_hash(union futex_key *key);
int get_futex_key(u32 __user *uaddr, unsigned int flags, union futex_key *key, enum futex_access rw);
u64 get_inode_sequence_number(struct inode *inode);
struct futex_hash_bucket *futex_q_lock(struct futex_q *q);
void futex_q_unlock(struct futex_hash_bucket *hb);
void __futex_queue(struct futex_q *q, struct futex_hash_bucket *hb, struct task_struct *task);
void futex_queue(struct futex_q *q, struct futex_hash_bucket *hb, struct task_struct *task);
void __futex_unqueue(struct futex_q *q);
int futex_unqueue(struct futex_q *q);
void futex_unqueue_pi(struct futex_q *q);
struct futex_q *futex_top_waiter(struct futex_hash_bucket *hb, union futex_key *key);
int futex_get_value_locked(u32 *dest, u32 __user *from);
int futex_cmpxchg_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval);
int fault_in_user_writeable(u32 __user *uaddr);
struct hrtimer_sleeper *futex_setup_timer(ktime_t *time, struct hrtimer_sleeper *timeout, int flags, u64 range_ns);
void wait_for_owner_exiting(int ret, struct task_struct *exiting);
void double_lock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2);
void double_unlock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2);

/* Wait, wake, wake-op and multi-wait. */
int futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset);
int __futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, struct hrtimer_sleeper *to, u32 bitset);
long futex_wait_restart(struct restart_block *restart);
int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, struct futex_q *q,
		     struct futex_hash_bucket **hb);
void futex_wait_queue(struct futex_hash_bucket *hb, struct futex_q *q, struct hrtimer_sleeper *timeout);
int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset);
void futex_wake_mark(struct wake_q_head *wake_q, struct futex_q *q);
bool __futex_wake_mark(struct futex_q *q);
int futex_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_wake2, int op);
int futex_parse_waitv(struct futex_vector *futexv, struct futex_waitv __user *uwaitv, unsigned int nr_futexes,
		      futex_wake_fn *wake, void *wake_data);
int futex_wait_multiple_setup(struct futex_vector *vs, int count, int *woken);
int futex_unqueue_multiple(struct futex_vector *v, int count);
int futex_wait_multiple(struct futex_vector *vs, unsigned int count, struct hrtimer_sleeper *to);

/* Priority inheritance. */
int refill_pi_state_cache(void);
void get_pi_state(struct futex_pi_state *pi_state);
void put_pi_state(struct futex_pi_state *pi_state);
int futex_lock_pi_atomic(u32 __user *uaddr, struct futex_hash_bucket *hb, union futex_key *key,
			 struct futex_pi_state **ps, struct task_struct *task, struct task_struct **exiting,
			 int set_waiters);
int fixup_pi_owner(u32 __user *uaddr, struct futex_q *q, int locked);
int futex_lock_pi(u32 __user *uaddr, unsigned int flags, ktime_t *time, int trylock);
int futex_unlock_pi(u32 __user *uaddr, unsigned int flags);

/* Requeue. */
int futex_requeue(u32 __user *uaddr1, unsigned int flags1, u32 __user *uaddr2, unsigned int flags2, int nr_wake,
		  int nr_requeue, u32 *cmpval, int requeue_pi);
int futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset,
			  u32 __user *uaddr2);

/* Robust lists and the exit clean-up. */
int handle_futex_death(u32 __user *uaddr, struct task_struct *curr, bool pi, bool pending_op);
void exit_robust_list(struct task_struct *curr);
void compat_exit_robust_list(struct task_struct *curr);
void exit_pi_state_list(struct task_struct *curr);
}

static inline int futex_match(union futex_key *key1, union futex_key *key2)
{
	return key1 && key2 && key1->both.word == key2->both.word && key1->both.ptr == key2->both.ptr &&
	       key1->both.offset == key2->both.offset;
}

/* The waiter-count protocol: a waiter counts itself (full barrier) before
 * it locks the bucket and reads the word; a waker reads the count after
 * its store to the word. */
static inline void futex_hb_waiters_inc(struct futex_hash_bucket *hb)
{
	atomic_inc(&hb->waiters);
	smp_mb();
}

static inline void futex_hb_waiters_dec(struct futex_hash_bucket *hb) { atomic_dec(&hb->waiters); }

static inline int futex_hb_waiters_pending(struct futex_hash_bucket *hb)
{
	smp_mb();
	return atomic_read(&hb->waiters);
}
