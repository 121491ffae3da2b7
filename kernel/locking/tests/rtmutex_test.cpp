// rt_mutex waiters and priority inheritance, driven through the calls that
// lock on a task's behalf (they block a task without running it): random
// waits, withdrawals and priority changes against a model of the waiter
// order, and chains of owners for the boost and for deadlock detection.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include <korvu/errno.h>
#include <korvu/rtmutex.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>

namespace rtmutex_test {

namespace {

// A task that only ever waits by proxy: its priorities and the records the
// lock code keeps in it.
struct FakeTask {
	std::unique_ptr<struct task_struct> t{new struct task_struct()};

	explicit FakeTask(int prio, u64 deadline = 0)
	{
		raw_spin_lock_init(&t->pi_lock);
		t->pi_waiters = RB_ROOT_CACHED;
		refcount_set(&t->usage, 1000);
		t->prio = t->normal_prio = prio;
		t->dl.deadline = deadline;
	}
	struct task_struct *operator->() { return t.get(); }
	struct task_struct *get() { return t.get(); }
};

// What a waiter is sorted by: fair tasks all wait as 120.
int wait_prio(int prio) { return prio < MAX_RT_PRIO ? prio : DEFAULT_PRIO; }

struct ModelWaiter {
	int task;
	int prio;
	u64 deadline;
	unsigned long seq; // arrival, for equal priorities
};

bool model_before(const ModelWaiter &a, const ModelWaiter &b)
{
	if (a.prio != b.prio)
		return a.prio < b.prio;
	if (a.prio < 0 && a.deadline != b.deadline)
		return (s64)(a.deadline - b.deadline) < 0;
	return a.seq < b.seq;
}

std::vector<struct task_struct *> waiter_tasks(struct rt_mutex_base *lock)
{
	std::vector<struct task_struct *> out;

	for (struct rb_node *n = rb_first(&lock->waiters.rb_root); n; n = rb_next(n))
		out.push_back(rb_entry(n, struct rt_mutex_waiter, tree.entry)->task);
	return out;
}

TEST(RtMutexWaiters, OrderFollowsPriorityThenArrival)
{
	constexpr int N = 24;
	std::mt19937 rng(7);
	FakeTask owner(DEFAULT_PRIO);
	std::vector<std::unique_ptr<FakeTask>> tasks;
	std::vector<struct rt_mutex_waiter> waiters(N);
	std::vector<ModelWaiter> model;
	struct rt_mutex_base lock;
	unsigned long seq = 0;

	// A spread over the three classes, with deadline ties.
	auto random_prio = [&rng](u64 *deadline) {
		int kind = (int)(rng() % 3);

		*deadline = rng() % 4;
		if (kind == 0)
			return -1;
		if (kind == 1)
			return (int)(rng() % 4) * 30;
		return MAX_RT_PRIO + (int)(rng() % 40);
	};
	for (int i = 0; i < N; i++) {
		u64 dl;
		int prio = random_prio(&dl);

		tasks.push_back(std::make_unique<FakeTask>(prio, dl));
	}
	rt_mutex_init_proxy_locked(&lock, owner.get());

	auto blocked = [&model](int i) {
		return std::find_if(model.begin(), model.end(), [i](const ModelWaiter &m) { return m.task == i; });
	};

	for (int step = 0; step < 3000; step++) {
		int i = (int)(rng() % N);
		struct task_struct *t = tasks[i]->get();
		auto it = blocked(i);

		if (it == model.end()) {
			ASSERT_EQ(rt_mutex_start_proxy_lock(&lock, &waiters[i], t), 0);
			model.push_back({i, wait_prio(t->prio), t->dl.deadline, seq++});
		} else if (rng() % 2) {
			ASSERT_TRUE(rt_mutex_cleanup_proxy_lock(&lock, &waiters[i]));
			model.erase(it);
		} else {
			u64 dl;
			int prio = random_prio(&dl);
			bool same = wait_prio(prio) == it->prio && (prio >= 0 || dl == it->deadline);

			t->prio = t->normal_prio = prio;
			t->dl.deadline = dl;
			rt_mutex_adjust_pi(t);
			// A waiter whose place does not change is not moved.
			if (!same)
				*it = {i, wait_prio(prio), dl, seq++};
		}

		std::vector<ModelWaiter> sorted = model;
		std::sort(sorted.begin(), sorted.end(), model_before);
		std::vector<struct task_struct *> expect;
		for (const auto &m : sorted)
			expect.push_back(tasks[m.task]->get());
		ASSERT_EQ(waiter_tasks(&lock), expect) << "step " << step;

		// The lock's top waiter lends its priority to the owner: a
		// real-time or deadline one exactly, a fair one leaves it fair.
		bool waiting = !expect.empty();
		EXPECT_EQ(owner->pi_top_task, waiting ? expect[0] : nullptr) << "step " << step;
		if (waiting && expect[0]->prio < MAX_RT_PRIO)
			EXPECT_EQ(owner->prio, expect[0]->prio) << "step " << step;
		else
			EXPECT_GE(owner->prio, MAX_RT_PRIO) << "step " << step;
		EXPECT_EQ(owner->pi_waiters.rb_leftmost == nullptr, !waiting);
		EXPECT_EQ((unsigned long)lock.owner & RT_MUTEX_HAS_WAITERS, waiting ? RT_MUTEX_HAS_WAITERS : 0UL);
		EXPECT_EQ(rt_mutex_base_owner(&lock), owner.get());
	}
}

// A waits for L1 owned by B; B waits for L2 owned by C.
struct Chain : ::testing::Test {
	FakeTask a{10}, b{MAX_RT_PRIO + 5}, c{MAX_RT_PRIO + 10};
	struct rt_mutex_base l1, l2;
	struct rt_mutex_waiter wa, wb, wc;

	void SetUp() override
	{
		rt_mutex_init_proxy_locked(&l1, b.get());
		rt_mutex_init_proxy_locked(&l2, c.get());
		ASSERT_EQ(rt_mutex_start_proxy_lock(&l2, &wb, b.get()), 0);
	}
};

TEST_F(Chain, BoostReachesTheEndOfTheChainAndGoesBack)
{
	/* C already runs at the priority of B, its waiter. */
	EXPECT_EQ(c->prio, MAX_RT_PRIO + 5);
	ASSERT_EQ(rt_mutex_start_proxy_lock(&l1, &wa, a.get()), 0);
	EXPECT_EQ(b->prio, 10);
	EXPECT_EQ(c->prio, 10);
	EXPECT_EQ(c->pi_top_task, b.get());

	/* A raised further: the walk carries it along. */
	a->prio = a->normal_prio = 3;
	rt_mutex_adjust_pi(a.get());
	EXPECT_EQ(b->prio, 3);
	EXPECT_EQ(c->prio, 3);

	/* A gives up: both owners drop back. */
	ASSERT_TRUE(rt_mutex_cleanup_proxy_lock(&l1, &wa));
	EXPECT_EQ(b->prio, MAX_RT_PRIO + 5);
	EXPECT_EQ(c->prio, MAX_RT_PRIO + 5) << "still lent B's own priority";
	ASSERT_TRUE(rt_mutex_cleanup_proxy_lock(&l2, &wb));
	EXPECT_EQ(c->prio, MAX_RT_PRIO + 10);
	EXPECT_EQ(c->pi_top_task, nullptr);
}

TEST_F(Chain, ClosingACycleIsADeadlock)
{
	/* C blocking on L1 would wait for B, which waits for C. */
	EXPECT_EQ(rt_mutex_start_proxy_lock(&l1, &wc, c.get()), -EDEADLK);
	EXPECT_EQ(c->pi_blocked_on, nullptr) << "the refused waiter is withdrawn";
	EXPECT_TRUE(RB_EMPTY_ROOT(&l1.waiters.rb_root));
	/* Blocking on a lock one owns. */
	EXPECT_EQ(rt_mutex_start_proxy_lock(&l2, &wc, c.get()), -EDEADLK);
	/* A waiter outside the cycle is fine. */
	EXPECT_EQ(rt_mutex_start_proxy_lock(&l1, &wa, a.get()), 0);
	ASSERT_TRUE(rt_mutex_cleanup_proxy_lock(&l1, &wa));
	ASSERT_TRUE(rt_mutex_cleanup_proxy_lock(&l2, &wb));
}

TEST(RtMutexDepth, TooLongAChainIsRefused)
{
	constexpr int N = 6;
	std::vector<std::unique_ptr<FakeTask>> t;
	std::vector<struct rt_mutex_base> locks(N);
	std::vector<struct rt_mutex_waiter> w(N);
	int saved = max_lock_depth;

	/* Task i owns lock i and waits for lock i + 1. */
	for (int i = 0; i <= N; i++)
		t.push_back(std::make_unique<FakeTask>(MAX_RT_PRIO));
	for (int i = 0; i < N; i++)
		rt_mutex_init_proxy_locked(&locks[i], t[i + 1]->get());
	for (int i = N - 1; i >= 1; i--)
		ASSERT_EQ(rt_mutex_start_proxy_lock(&locks[i], &w[i], t[i]->get()), 0);

	max_lock_depth = 3;
	/* A full walk from lock 0 has N - 1 owners to visit. */
	EXPECT_EQ(rt_mutex_start_proxy_lock(&locks[0], &w[0], t[0]->get()), -EDEADLK);
	max_lock_depth = N;
	EXPECT_EQ(rt_mutex_start_proxy_lock(&locks[0], &w[0], t[0]->get()), 0);
	max_lock_depth = saved;

	for (int i = 0; i < N; i++)
		ASSERT_TRUE(rt_mutex_cleanup_proxy_lock(&locks[i], &w[i]));
}

TEST(RtMutexTrylock, HandOverAdmitsOnlyAMoreUrgentTask)
{
	FakeTask owner(MAX_RT_PRIO), waiter_task(20);
	struct rt_mutex_base lock;
	struct rt_mutex_waiter w;
	int saved_prio = current->prio;

	rt_mutex_init_proxy_locked(&lock, owner.get());
	ASSERT_EQ(rt_mutex_start_proxy_lock(&lock, &w, waiter_task.get()), 0);
	/* Released on the owner's behalf: no owner, waiters present. */
	rt_mutex_proxy_unlock(&lock);
	EXPECT_EQ((unsigned long)lock.owner, RT_MUTEX_HAS_WAITERS);

	current->prio = 20;
	EXPECT_EQ(rt_mutex_futex_trylock(&lock), 0) << "equal priority does not steal";
	current->prio = 19;
	EXPECT_EQ(rt_mutex_futex_trylock(&lock), 1);
	EXPECT_EQ(rt_mutex_base_owner(&lock), current);
	current->prio = saved_prio;
	ASSERT_EQ(current->normal_prio, saved_prio);

	/* The thief holds it with the waiter behind it, and hands it on. */
	EXPECT_EQ((unsigned long)lock.owner, (unsigned long)current | RT_MUTEX_HAS_WAITERS);
	EXPECT_FALSE(rt_mutex_cleanup_proxy_lock(&lock, &w)) << "the owner's own call withdraws nobody";
	rt_mutex_futex_unlock(&lock);
	EXPECT_EQ((unsigned long)lock.owner, RT_MUTEX_HAS_WAITERS);
	EXPECT_EQ(current->pi_waiters.rb_leftmost, nullptr);
	EXPECT_EQ(current->prio, saved_prio);
}

} // namespace

} // namespace rtmutex_test
