// In-kernel tests of mutexes with real threads: the owner word through a
// hand-off to the first waiter, first-come order of the waiters, an
// interrupted waiter that leaves the word as it found it, and the parts
// that need no second thread.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/mutex.h>
#include <korvu/smp.h>

#include "lock_ktest.h"

namespace mutex_ktest {

static int take(struct ktest_locker *l)
{
	mutex_lock((struct mutex *)l->lock);
	return 0;
}

static int take_interruptible(struct ktest_locker *l) { return mutex_lock_interruptible((struct mutex *)l->lock); }
static void give(struct ktest_locker *l) { mutex_unlock((struct mutex *)l->lock); }

static long word(struct mutex *m) { return atomic_long_read(&m->owner); }
static int waiters(struct mutex *m) { return ktest_waiters(&m->wait_list, &m->wait_lock); }

} // namespace mutex_ktest

using namespace mutex_ktest;

// An unlock with a waiter releases the mutex at once (here the unlocker
// takes it back) and wakes the waiter, which then asks for the hand-off;
// the next unlock hands the mutex to it, and only it can pick it up.
KTEST(mutex, handoff_to_the_first_waiter)
{
	static DEFINE_MUTEX(m);
	static struct ktest_log log;
	static struct ktest_locker w;
	struct task_struct *k;
	long me = (long)current;

	log = {};
	mutex_lock(&m);
	k = ktest_locker_start(&w, take, give, &m, &log, 'w', nullptr);
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_ASSERT(t, ktest_wait_until(waiters(&m) == 1));
	KTEST_EXPECT_EQ(t, word(&m), me | MUTEX_FLAG_WAITERS);

	/* Steal it back before the woken waiter runs. */
	preempt_disable();
	mutex_unlock(&m);
	KTEST_EXPECT_EQ(t, word(&m), (long)MUTEX_FLAG_WAITERS);
	KTEST_EXPECT(t, !mutex_is_locked(&m));
	KTEST_EXPECT(t, mutex_trylock(&m));
	preempt_enable();

	/* The waiter loses again and asks for the hand-off. */
	KTEST_ASSERT(t, ktest_wait_until(word(&m) & MUTEX_FLAG_HANDOFF));
	KTEST_EXPECT_EQ(t, word(&m), me | MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF);

	preempt_disable();
	mutex_unlock(&m);
	KTEST_EXPECT_EQ(t, word(&m), (long)k | MUTEX_FLAG_WAITERS | MUTEX_FLAG_PICKUP);
	KTEST_EXPECT(t, !mutex_trylock(&m)); // handed to the waiter, not to the unlocker
	preempt_enable();

	wait_for_completion(&w.done);
	KTEST_EXPECT_STREQ(t, log.text, "w");
	KTEST_EXPECT_EQ(t, word(&m), 0);
}

KTEST(mutex, waiters_get_it_in_arrival_order)
{
	static DEFINE_MUTEX(m);
	static struct ktest_log log;
	static struct ktest_locker w[3];

	log = {};
	mutex_lock(&m);
	for (int i = 0; i < 3; i++) {
		KTEST_ASSERT(t, !IS_ERR(ktest_locker_start(&w[i], take, give, &m, &log, (char)('1' + i), nullptr)));
		KTEST_ASSERT(t, ktest_wait_until(waiters(&m) == i + 1));
	}
	mutex_unlock(&m);
	for (auto &l : w)
		wait_for_completion(&l.done);
	KTEST_EXPECT_STREQ(t, log.text, "123");
	KTEST_EXPECT_EQ(t, word(&m), 0);
}

// An interruptible waiter that gets a signal leaves; as the last waiter it
// clears every flag, and the owner keeps the mutex.
KTEST(mutex, interrupted_waiter_leaves_the_word_clean)
{
	static DEFINE_MUTEX(m);
	static struct ktest_log log;
	static struct ktest_locker w;
	struct task_struct *k;

	log = {};
	mutex_lock(&m);
	k = ktest_locker_start(&w, take_interruptible, give, &m, &log, 'i', nullptr);
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_ASSERT(t, ktest_wait_until(waiters(&m) == 1));
	KTEST_EXPECT_EQ(t, ktest_interrupt(&w, k), -EINTR);
	KTEST_EXPECT_EQ(t, word(&m), (long)current);
	KTEST_EXPECT_EQ(t, waiters(&m), 0);
	mutex_unlock(&m);
	KTEST_EXPECT_EQ(t, word(&m), 0);
	KTEST_EXPECT_STREQ(t, log.text, "");
}

KTEST(mutex, owner_word_and_trylock)
{
	static DEFINE_MUTEX(m);

	KTEST_EXPECT(t, !mutex_is_locked(&m));
	KTEST_EXPECT(t, !lockdep_is_held(&m));
	KTEST_EXPECT(t, mutex_trylock(&m));
	KTEST_EXPECT_EQ(t, word(&m), (long)current);
	KTEST_EXPECT(t, mutex_is_locked(&m));
	KTEST_EXPECT(t, lockdep_is_held(&m));
	KTEST_EXPECT(t, !mutex_trylock(&m));
	mutex_unlock(&m);
	KTEST_EXPECT_EQ(t, word(&m), 0);

	/* Flags alone do not make it locked. */
	atomic_long_set(&m.owner, MUTEX_FLAGS);
	KTEST_EXPECT(t, !mutex_is_locked(&m));
	atomic_long_set(&m.owner, 0);
}

KTEST(mutex, dec_and_lock_takes_the_mutex_only_at_zero)
{
	static DEFINE_MUTEX(m);
	atomic_t count = ATOMIC_INIT(5);

	KTEST_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&count, &m), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&count), 4);
	KTEST_EXPECT(t, !mutex_is_locked(&m));
	atomic_set(&count, 1);
	KTEST_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&count, &m), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&count), 0);
	KTEST_EXPECT(t, lockdep_is_held(&m));
	mutex_unlock(&m);
}

KTEST(mutex, spin_queue_alone_is_the_head_at_once)
{
	struct optimistic_spin_queue q = OSQ_LOCK_UNLOCKED;

	preempt_disable();
	KTEST_EXPECT(t, osq_lock(&q));
	KTEST_EXPECT_EQ(t, atomic_read(&q.tail), raw_smp_processor_id() + 1);
	osq_unlock(&q);
	KTEST_EXPECT_EQ(t, atomic_read(&q.tail), 0);
	preempt_enable();
}
