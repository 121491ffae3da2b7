// In-kernel tests of futexes that user space cannot see into: the
// priority a requeue onto a priority-inheriting futex lends its owner and
// takes back at the unlock, and waiters interrupted by a signal that must
// leave no entry in the hash table.
//
// Each case runs on a fresh address space; the tasks that wait or own
// locks are child processes sharing it (a kernel thread may not own a
// priority-inheriting futex), and the futex words live in one anonymous
// page of it.
#include <korvu/err.h>
#include <korvu/completion.h>
#include <korvu/futex.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>
#include <uapi/korvu/sched.h>
#include <uapi/korvu/sched/types.h>

#include "../../tests/task_ktest.h"
#include "../futex.h"

namespace futex_ktest {

constexpr unsigned int PRIV = FLAGS_SIZE_32;

static u32 __user *map_words(struct mm_struct *mm)
{
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};
	unsigned long addr;

	arch_pick_mmap_layout(mm, &stack);
	addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	if (IS_ERR_VALUE(addr))
		return nullptr;
	/* Faulted in now, so that the waits never fault. */
	if (clear_user((void __user *)addr, PAGE_SIZE))
		return nullptr;
	return (u32 __user *)addr;
}

static u32 word(u32 __user *w)
{
	u32 v = 0;

	(void)get_user(v, w);
	return v;
}

/* Whether any task is queued (or about to be) on the word's key. */
static bool queued_on(u32 __user *w)
{
	union futex_key key = FUTEX_KEY_INIT;
	struct futex_hash_bucket *hb;
	bool found;

	if (get_futex_key(w, PRIV, &key, FUTEX_READ))
		return true;
	hb = futex_hash(&key);
	spin_lock(&hb->lock);
	found = futex_top_waiter(hb, &key) != nullptr;
	spin_unlock(&hb->lock);
	return found || atomic_read(&hb->waiters) != 0;
}

static bool sleeping(struct task_struct *t) { return task_state(t) & TASK_INTERRUPTIBLE; }

/* A child process sharing the address space, running fn(arg); the
 * parent (a kernel thread, which ignores SIGCHLD) cannot wait for it, so
 * it says when it is done. */
struct Child {
	int (*fn)(void *);
	void *arg;
	struct completion done;
	pid_t pid;
	struct task_struct *task;
};

static int child_main(void *arg)
{
	struct Child *c = (struct Child *)arg;
	int ret;

	/* Inherited from the kernel thread: ignored, so never delivered. */
	kernel_sigaction(SIGUSR1, SIG_DFL);
	ret = c->fn(c->arg);

	complete(&c->done);
	return ret;
}

static bool start_child(struct Child *c, int (*fn)(void *), void *arg)
{
	c->fn = fn;
	c->arg = arg;
	init_completion(&c->done);
	c->pid = ktest_spawn(child_main, c, SIGCHLD, CL_SHARE_VM);
	if (c->pid <= 0)
		return false;
	rcu_read_lock();
	c->task = find_task_by_vpid(c->pid);
	if (c->task)
		get_task_struct(c->task);
	rcu_read_unlock();
	return c->task != nullptr;
}

static void end_child(struct Child *c)
{
	wait_for_completion(&c->done);
	put_task_struct(c->task);
}

/* --- requeue onto a priority-inheriting futex --- */

struct PiCase {
	struct ktest *t;
	u32 __user *cond; /* the plain futex the waiter waits on */
	u32 __user *lock; /* the PI futex */
	struct completion locked, release, unlocked;
	struct task_struct *owner, *waiter;
	int owner_lock_ret, owner_unlock_ret, waiter_ret;
	int prio_before_unlock, prio_after_unlock;
};

static int pi_owner(void *arg)
{
	PiCase *c = (PiCase *)arg;

	c->owner = current;
	c->owner_lock_ret = futex_lock_pi(c->lock, PRIV, nullptr, 0);
	complete(&c->locked);
	wait_for_completion(&c->release);
	c->prio_before_unlock = current->prio;
	c->owner_unlock_ret = futex_unlock_pi(c->lock, PRIV);
	c->prio_after_unlock = current->prio;
	complete(&c->unlocked);
	return 0;
}

static int pi_waiter(void *arg)
{
	PiCase *c = (PiCase *)arg;

	c->waiter_ret = futex_wait_requeue_pi(c->cond, PRIV, 0, nullptr, FUTEX_BITSET_MATCH_ANY, c->lock);
	/* It owns the lock now: give it back. */
	if (!c->waiter_ret)
		c->waiter_ret = futex_unlock_pi(c->lock, PRIV);
	return 0;
}

static void requeue_pi_boost(struct mm_struct *mm, void *arg)
{
	PiCase *c = (PiCase *)arg;
	struct ktest *t = c->t;
	const struct sched_param fifo = {.sched_priority = 50};
	struct Child owner, waiter;
	u32 cmpval = 0;
	int ret;

	c->cond = map_words(mm);
	KTEST_ASSERT(t, c->cond);
	c->lock = c->cond + 16;
	init_completion(&c->locked);
	init_completion(&c->release);
	init_completion(&c->unlocked);

	KTEST_ASSERT(t, start_child(&owner, pi_owner, c));
	wait_for_completion(&c->locked);
	KTEST_EXPECT_EQ(t, c->owner_lock_ret, 0);
	KTEST_EXPECT_EQ(t, word(c->lock), (u32)owner.pid);

	KTEST_ASSERT(t, start_child(&waiter, pi_waiter, c));
	c->waiter = waiter.task;
	KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(c->waiter, SCHED_FIFO, &fifo), 0);
	KTEST_EXPECT(t, WAIT_FOR(sleeping(c->waiter) && queued_on(c->cond)));

	/* Not boosted while the waiter waits on the plain futex. */
	KTEST_EXPECT_EQ(t, c->owner->prio, c->owner->normal_prio);

	/* Requeued onto the owned lock: one task moved, the owner runs at
	 * the waiter's priority. */
	ret = futex_requeue(c->cond, PRIV, c->lock, PRIV, 1, 1, &cmpval, 1);
	KTEST_EXPECT_EQ(t, ret, 1);
	KTEST_EXPECT(t, !queued_on(c->cond));
	KTEST_EXPECT_EQ(t, word(c->lock), (u32)owner.pid | FUTEX_WAITERS);
	KTEST_EXPECT_EQ(t, c->owner->prio, c->waiter->prio);
	KTEST_EXPECT(t, c->owner->prio < c->owner->normal_prio);

	/* The unlock hands the lock over and drops the boost. */
	complete(&c->release);
	wait_for_completion(&c->unlocked);
	KTEST_EXPECT_EQ(t, c->owner_unlock_ret, 0);
	KTEST_EXPECT_EQ(t, c->prio_before_unlock, c->waiter->prio);
	KTEST_EXPECT_EQ(t, c->prio_after_unlock, c->owner->normal_prio);

	end_child(&owner);
	end_child(&waiter);
	KTEST_EXPECT_EQ(t, c->waiter_ret, 0);
	/* The waiter owned it, then released it. */
	KTEST_EXPECT_EQ(t, word(c->lock), 0u);
}

KTEST(futex, requeue_pi_lends_the_waiters_priority_to_the_owner_until_the_unlock)
{
	PiCase c = {};

	c.t = t;
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(requeue_pi_boost, &c));
}

/* A requeue onto a free PI futex takes it for the first waiter, which
 * returns owning it. */
static void requeue_pi_free_lock(struct mm_struct *mm, void *arg)
{
	PiCase *c = (PiCase *)arg;
	struct ktest *t = c->t;
	struct Child waiter;
	u32 cmpval = 0;

	c->cond = map_words(mm);
	KTEST_ASSERT(t, c->cond);
	c->lock = c->cond + 16;
	KTEST_ASSERT(t, start_child(&waiter, pi_waiter, c));
	KTEST_EXPECT(t, WAIT_FOR(sleeping(waiter.task) && queued_on(c->cond)));

	/* Equal words, more than one to wake: refused. */
	KTEST_EXPECT_EQ(t, futex_requeue(c->cond, PRIV, c->cond, PRIV, 1, 1, &cmpval, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, futex_requeue(c->cond, PRIV, c->lock, PRIV, 2, 1, &cmpval, 1), -EINVAL);
	/* A plain wake of a requeue-PI waiter is refused too. */
	KTEST_EXPECT_EQ(t, futex_wake(c->cond, PRIV, 1, FUTEX_BITSET_MATCH_ANY), -EINVAL);

	KTEST_EXPECT_EQ(t, futex_requeue(c->cond, PRIV, c->lock, PRIV, 1, 0, &cmpval, 1), 1);
	end_child(&waiter);
	KTEST_EXPECT_EQ(t, c->waiter_ret, 0);
	KTEST_EXPECT_EQ(t, word(c->lock), 0u);
	KTEST_EXPECT(t, !queued_on(c->cond));
}

KTEST(futex, requeue_pi_onto_a_free_lock_takes_it_for_the_waiter)
{
	PiCase c = {};

	c.t = t;
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(requeue_pi_free_lock, &c));
}

/* --- waiters interrupted by a signal --- */

struct SigCase {
	struct ktest *t;
	u32 __user *w;
	ktime_t expiry;
	int ret;
	struct restart_block restart;
	int vec_ret;
};

static int plain_waiter(void *arg)
{
	SigCase *c = (SigCase *)arg;

	c->ret = futex_wait(c->w, PRIV, 0, nullptr, FUTEX_BITSET_MATCH_ANY);
	return 0;
}

static int timed_waiter(void *arg)
{
	SigCase *c = (SigCase *)arg;

	c->ret = futex_wait(c->w, PRIV, 0, &c->expiry, 0x5);
	c->restart = current->restart_block;
	return 0;
}

static int vector_waiter(void *arg)
{
	SigCase *c = (SigCase *)arg;
	struct futex_vector v[3] = {};

	for (int i = 0; i < 3; i++) {
		v[i].w.val = 0;
		v[i].w.uaddr = (unsigned long)(c->w + 4 * i);
		v[i].w.flags = PRIV;
		v[i].q = futex_q_init;
	}
	c->vec_ret = futex_wait_multiple(v, 3, nullptr);
	return 0;
}

/* Starts fn, waits until it sleeps queued on word w, interrupts it, and
 * waits for its end. */
static void interrupt(struct ktest *t, int (*fn)(void *), SigCase *c, u32 __user *w)
{
	struct Child child;

	KTEST_ASSERT(t, start_child(&child, fn, c));
	KTEST_EXPECT(t, WAIT_FOR(sleeping(child.task) && queued_on(w)));
	KTEST_EXPECT_EQ(t, send_sig(SIGUSR1, child.task, 1), 0);
	end_child(&child);
}

static void signal_woken(struct mm_struct *mm, void *arg)
{
	SigCase *c = (SigCase *)arg;
	struct ktest *t = c->t;

	c->w = map_words(mm);
	KTEST_ASSERT(t, c->w);

	/* Without a time-out: restarted as the caller's signal handling
	 * says; nothing left queued. */
	interrupt(t, plain_waiter, c, c->w);
	KTEST_EXPECT_EQ(t, c->ret, -ERESTARTSYS);
	KTEST_EXPECT(t, !queued_on(c->w));

	/* With one: the restart record keeps the absolute expiry, the mask
	 * and the word. */
	c->expiry = ktime_add_safe(ktime_get(), 3600LL * NSEC_PER_SEC);
	interrupt(t, timed_waiter, c, c->w);
	KTEST_EXPECT_EQ(t, c->ret, -ERESTART_RESTARTBLOCK);
	KTEST_EXPECT(t, c->restart.fn == futex_wait_restart);
	KTEST_EXPECT_EQ(t, (s64)c->restart.futex.time, (s64)c->expiry);
	KTEST_EXPECT_EQ(t, c->restart.futex.bitset, 0x5u);
	KTEST_EXPECT(t, c->restart.futex.uaddr == c->w);
	KTEST_EXPECT(t, c->restart.futex.flags & FLAGS_HAS_TIMEOUT);
	KTEST_EXPECT(t, !queued_on(c->w));

	/* Three words at once: all of them dequeued. */
	interrupt(t, vector_waiter, c, c->w + 8);
	KTEST_EXPECT_EQ(t, c->vec_ret, -ERESTARTSYS);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT(t, !queued_on(c->w + 4 * i));
}

KTEST(futex, a_waiter_woken_by_a_signal_leaves_no_queue_entry)
{
	SigCase c = {};

	c.t = t;
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(signal_woken, &c));
}

} // namespace futex_ktest
