// In-kernel tests of the read-write semaphores with real threads: who a
// release lets in (all queued readers at once, a writer alone), the order
// of readers and writers, the 256-reader limit of one wake-up, downgrade,
// an interrupted reader; then the per-CPU semaphores.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/percpu-rwsem.h>
#include <korvu/rwsem.h>

#include "lock_ktest.h"

namespace rwsem_ktest {

#define READER_BIAS 0x100L
#define WAITERS 0x2L
#define WRITER 0x1L

#define SEM(l) ((struct rw_semaphore *)(l)->lock)
#define PSEM(l) ((struct percpu_rw_semaphore *)(l)->lock)

static int take_read(struct ktest_locker *l)
{
	down_read(SEM(l));
	return 0;
}

static int take_write(struct ktest_locker *l)
{
	down_write(SEM(l));
	return 0;
}

static int take_read_interruptible(struct ktest_locker *l) { return down_read_interruptible(SEM(l)); }
static void give_read(struct ktest_locker *l) { up_read(SEM(l)); }
static void give_write(struct ktest_locker *l) { up_write(SEM(l)); }

static int ptake_read(struct ktest_locker *l)
{
	percpu_down_read(PSEM(l));
	return 0;
}

static int ptake_write(struct ktest_locker *l)
{
	percpu_down_write(PSEM(l));
	return 0;
}

static void pgive_read(struct ktest_locker *l) { percpu_up_read(PSEM(l)); }
static void pgive_write(struct ktest_locker *l) { percpu_up_write(PSEM(l)); }

/* A thread that takes sem for reading ('r') or writing ('w'). */
static struct task_struct *start(struct ktest_locker *l, struct rw_semaphore *sem, struct ktest_log *log,
				 bool write, struct completion *hold)
{
	return ktest_locker_start(l, write ? take_write : take_read, write ? give_write : give_read, sem, log,
				  write ? 'w' : 'r', hold);
}

static struct task_struct *pstart(struct ktest_locker *l, struct percpu_rw_semaphore *sem,
				  struct ktest_log *log, bool write, struct completion *hold)
{
	return ktest_locker_start(l, write ? ptake_write : ptake_read, write ? pgive_write : pgive_read, sem, log,
				  write ? 'w' : 'r', hold);
}

static long count(struct rw_semaphore *sem) { return atomic_long_read(&sem->count); }
static int waiters(struct rw_semaphore *sem) { return ktest_waiters(&sem->wait_list, &sem->wait_lock); }

/* Queues lockers one at a time, so that the list is in this order. */
static bool queue_in_order(struct ktest_locker *l, int n, struct rw_semaphore *sem, struct ktest_log *log,
			   const char *kinds, struct completion *hold)
{
	int before = waiters(sem);

	for (int i = 0; i < n; i++) {
		if (IS_ERR(start(&l[i], sem, log, kinds[i] == 'w', hold)))
			return false;
		if (!ktest_wait_until(waiters(sem) == before + i + 1))
			return false;
	}
	return true;
}

#undef SEM
#undef PSEM

} // namespace rwsem_ktest

using namespace rwsem_ktest;

// A writer's release lets every queued reader in at once, past a writer
// queued between them; a reader arriving then queues behind that writer,
// which gets the lock when the last reader leaves.
KTEST(rwsem, readers_go_in_together_and_writers_keep_their_turn)
{
	static DECLARE_RWSEM(sem);
	static struct ktest_log log;
	static struct ktest_locker l[5];
	static struct completion hold;

	log = {};
	init_completion(&hold);
	down_write(&sem);
	KTEST_ASSERT(t, queue_in_order(l, 4, &sem, &log, "rrwr", &hold));
	KTEST_EXPECT_EQ(t, count(&sem), WRITER | WAITERS);

	preempt_disable();
	up_write(&sem);
	/* Granted and counted before any of them runs. */
	KTEST_EXPECT_EQ(t, count(&sem), 3 * READER_BIAS | WAITERS);
	KTEST_EXPECT_EQ(t, waiters(&sem), 1);
	preempt_enable();
	KTEST_ASSERT(t, ktest_wait_until(log.len == 3));

	/* Readers likely own it and a writer waits: no stealing. */
	KTEST_ASSERT(t, queue_in_order(&l[4], 1, &sem, &log, "r", nullptr));
	KTEST_EXPECT_STREQ(t, log.text, "rrr");

	complete_all(&hold);
	for (auto &x : l)
		wait_for_completion(&x.done);
	KTEST_EXPECT_STREQ(t, log.text, "rrrwr");
	KTEST_EXPECT_EQ(t, count(&sem), 0);
}

KTEST(rwsem, only_the_last_reader_out_wakes_the_writer)
{
	static DECLARE_RWSEM(sem);
	static struct ktest_log log;
	static struct ktest_locker r, w;
	static struct completion hold;

	log = {};
	init_completion(&hold);
	down_read(&sem);
	KTEST_ASSERT(t, !IS_ERR(start(&r, &sem, &log, false, &hold)));
	KTEST_ASSERT(t, ktest_wait_until(log.len == 1));
	KTEST_ASSERT(t, queue_in_order(&w, 1, &sem, &log, "w", nullptr));
	up_read(&sem);
	schedule_timeout_uninterruptible(2);
	KTEST_EXPECT_EQ(t, waiters(&sem), 1);
	KTEST_EXPECT_STREQ(t, log.text, "r");
	complete(&hold);
	wait_for_completion(&w.done);
	wait_for_completion(&r.done);
	KTEST_EXPECT_STREQ(t, log.text, "rw");
	KTEST_EXPECT_EQ(t, count(&sem), 0);
}

// One wake-up grants at most 256 readers; the rest come in when the last
// of those leaves.
KTEST(rwsem, a_wake_up_grants_at_most_256_readers)
{
	static DECLARE_RWSEM(sem);
	static struct ktest_log log;
	static struct ktest_locker l[300];

	log = {};
	down_write(&sem);
	for (auto &x : l)
		KTEST_ASSERT(t, !IS_ERR(start(&x, &sem, &log, false, nullptr)));
	KTEST_ASSERT(t, ktest_wait_until(waiters(&sem) == 300));

	preempt_disable();
	up_write(&sem);
	KTEST_EXPECT_EQ(t, count(&sem), 256 * READER_BIAS | WAITERS);
	KTEST_EXPECT_EQ(t, waiters(&sem), 44);
	preempt_enable();

	for (auto &x : l)
		wait_for_completion(&x.done);
	KTEST_EXPECT_EQ(t, count(&sem), 0);
	KTEST_EXPECT_EQ(t, waiters(&sem), 0);
}

KTEST(rwsem, downgrade_lets_queued_readers_in)
{
	static DECLARE_RWSEM(sem);
	static struct ktest_log log;
	static struct ktest_locker l[3];
	static struct completion hold;

	log = {};
	init_completion(&hold);
	down_write(&sem);
	KTEST_ASSERT(t, queue_in_order(l, 3, &sem, &log, "rwr", &hold));
	downgrade_write(&sem);
	KTEST_EXPECT_EQ(t, count(&sem), 3 * READER_BIAS | WAITERS);
	KTEST_ASSERT(t, ktest_wait_until(log.len == 2));
	KTEST_EXPECT_EQ(t, waiters(&sem), 1);
	up_read(&sem);
	complete_all(&hold);
	for (auto &x : l)
		wait_for_completion(&x.done);
	KTEST_EXPECT_STREQ(t, log.text, "rrw");
	KTEST_EXPECT_EQ(t, count(&sem), 0);
}

// An interrupted reader that was the only waiter takes its waiters bit
// with it; the writer keeps the lock.
KTEST(rwsem, interrupted_reader_leaves)
{
	static DECLARE_RWSEM(sem);
	static struct ktest_log log;
	static struct ktest_locker r;
	struct task_struct *k;

	log = {};
	down_write(&sem);
	k = ktest_locker_start(&r, take_read_interruptible, give_read, &sem, &log, 'r', nullptr);
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_ASSERT(t, ktest_wait_until(waiters(&sem) == 1));
	KTEST_EXPECT_EQ(t, ktest_interrupt(&r, k), -EINTR);
	KTEST_EXPECT_EQ(t, count(&sem), WRITER);
	KTEST_EXPECT(t, lockdep_is_held(&sem));
	up_write(&sem);
	KTEST_EXPECT_EQ(t, count(&sem), 0);
	KTEST_EXPECT_STREQ(t, log.text, "");
}

KTEST(rwsem, trylocks_and_owner)
{
	static DECLARE_RWSEM(sem);

	KTEST_EXPECT(t, down_read_trylock(&sem));
	KTEST_EXPECT(t, down_read_trylock(&sem));
	KTEST_EXPECT_EQ(t, count(&sem), 2 * READER_BIAS);
	KTEST_EXPECT_EQ(t, atomic_long_read(&sem.owner), (long)current | 1); // reader-owned
	KTEST_EXPECT(t, !down_write_trylock(&sem));
	up_read(&sem);
	up_read(&sem);
	KTEST_EXPECT(t, down_write_trylock(&sem));
	KTEST_EXPECT_EQ(t, atomic_long_read(&sem.owner), (long)current);
	KTEST_EXPECT(t, !down_read_trylock(&sem));
	up_write(&sem);
	KTEST_EXPECT_EQ(t, atomic_long_read(&sem.owner), 0);
	KTEST_EXPECT_EQ(t, count(&sem), 0);
}

// The per-CPU semaphore: a writer waits for the readers inside and keeps
// new ones out; its release lets the queued readers in.
KTEST(percpu_rwsem, writer_waits_for_the_readers_inside)
{
	static struct percpu_rw_semaphore sem;
	static struct ktest_log log;
	static struct ktest_locker w;

	log = {};
	KTEST_ASSERT(t, percpu_init_rwsem(&sem) == 0);
	percpu_down_read(&sem);
	KTEST_EXPECT(t, percpu_is_read_locked(&sem));
	KTEST_ASSERT(t, !IS_ERR(pstart(&w, &sem, &log, true, nullptr)));
	KTEST_ASSERT(t, ktest_wait_until(atomic_read(&sem.block) && rcuwait_active(&sem.writer)));
	KTEST_EXPECT(t, !percpu_is_read_locked(&sem));
	KTEST_EXPECT(t, !percpu_down_read_trylock(&sem));
	KTEST_EXPECT_STREQ(t, log.text, "");
	percpu_up_read(&sem);
	wait_for_completion(&w.done);
	KTEST_EXPECT_STREQ(t, log.text, "w");
	KTEST_EXPECT(t, percpu_down_read_trylock(&sem));
	percpu_up_read(&sem);
	percpu_free_rwsem(&sem);
	KTEST_EXPECT(t, sem.read_count == nullptr);
	percpu_free_rwsem(&sem); // a second free does nothing
}

// A reader that already holds the semaphore reads it again while a
// writer waits for it: the second read must not wait for the writer,
// which waits for the first (the hot-plug lock's readers nest so).
KTEST(percpu_rwsem, second_read_of_a_holder_passes_a_waiting_writer)
{
	static struct percpu_rw_semaphore sem;
	static struct ktest_log log;
	static struct ktest_locker w;

	log = {};
	KTEST_ASSERT(t, percpu_init_rwsem(&sem) == 0);
	percpu_down_read(&sem);
	KTEST_ASSERT(t, !IS_ERR(pstart(&w, &sem, &log, true, nullptr)));
	KTEST_ASSERT(t, ktest_wait_until(atomic_read(&sem.block) && rcuwait_active(&sem.writer)));
	percpu_down_read_again(&sem);
	KTEST_EXPECT_STREQ(t, log.text, "");
	percpu_up_read(&sem);
	KTEST_EXPECT_STREQ(t, log.text, "");
	percpu_up_read(&sem);
	wait_for_completion(&w.done);
	KTEST_EXPECT_STREQ(t, log.text, "w");
	percpu_free_rwsem(&sem);
}

KTEST(percpu_rwsem, release_grants_the_queued_readers)
{
	static struct percpu_rw_semaphore sem;
	static struct ktest_log log;
	static struct ktest_locker l[3];
	static struct completion hold;
	const char *kinds = "rrw";

	log = {};
	init_completion(&hold);
	KTEST_ASSERT(t, percpu_init_rwsem(&sem) == 0);
	percpu_down_write(&sem);
	for (int i = 0; i < 3; i++) {
		KTEST_ASSERT(t, !IS_ERR(pstart(&l[i], &sem, &log, kinds[i] == 'w', &hold)));
		KTEST_ASSERT(t, ktest_wait_until(ktest_waiters(&sem.waiters.head, &sem.waiters.lock.rlock) == i + 1));
	}

	/* The readers are granted and woken; the writer behind them takes
	 * block with them gone from the queue, and must wait for them. */
	preempt_disable();
	percpu_up_write(&sem);
	KTEST_EXPECT_EQ(t, ktest_waiters(&sem.waiters.head, &sem.waiters.lock.rlock), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&sem.block), 1);
	preempt_enable();
	KTEST_ASSERT(t, ktest_wait_until(log.len == 2));
	schedule_timeout_uninterruptible(2);
	KTEST_EXPECT_STREQ(t, log.text, "rr");
	complete_all(&hold);
	for (auto &x : l)
		wait_for_completion(&x.done);
	KTEST_EXPECT_STREQ(t, log.text, "rrw");
	KTEST_EXPECT_EQ(t, atomic_read(&sem.block), 0);
	percpu_free_rwsem(&sem);
}

KTEST(percpu_rwsem, try_read_fails_while_a_writer_holds)
{
	static struct percpu_rw_semaphore sem;
	bool got;

	KTEST_ASSERT(t, percpu_init_rwsem(&sem) == 0);
	percpu_down_write(&sem);
	preempt_disable();
	got = __percpu_down_read(&sem, true);
	preempt_enable();
	KTEST_EXPECT(t, !got);
	KTEST_EXPECT(t, !percpu_down_read_trylock(&sem));
	percpu_up_write(&sem);
	KTEST_EXPECT(t, percpu_down_read_trylock(&sem));
	KTEST_EXPECT(t, percpu_is_read_locked(&sem));
	percpu_up_read(&sem);
	KTEST_EXPECT(t, !percpu_is_read_locked(&sem));
	percpu_free_rwsem(&sem);
}
