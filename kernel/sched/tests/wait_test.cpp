#include <gtest/gtest.h>

#include <string>

#include <korvu/errno.h>
#include <korvu/sched.h>
#include <korvu/sched/clock.h>
#include <korvu/wait.h>

namespace wait_test {

// Entries whose wake functions log their call and return a set value.
struct Probe {
	struct wait_queue_entry entry;
	char name;
	int result;
};

std::string calls;

int probe_fn(struct wait_queue_entry *e, unsigned mode, int flags, void *key)
{
	Probe *p = container_of(e, Probe, entry);

	calls += p->name;
	return p->result;
}

std::string walk(struct wait_queue_head *wq, int nr_exclusive, int *woken)
{
	calls.clear();
	*woken = __wake_up(wq, TASK_NORMAL, nr_exclusive, nullptr);
	return calls;
}

TEST(WaitQueue, WalkOrderAndExclusiveBudget)
{
	struct wait_queue_head wq;
	Probe p[6] = {{{}, 'a', 1}, {{}, 'b', 1}, {{}, 'X', 1}, {{}, 'Y', 0}, {{}, 'Z', 1}, {{}, 'P', 1}};
	int woken;

	init_waitqueue_head(&wq);
	for (auto &e : p)
		init_waitqueue_func_entry(&e.entry, probe_fn);
	add_wait_queue(&wq, &p[0].entry);
	add_wait_queue(&wq, &p[1].entry);
	add_wait_queue_exclusive(&wq, &p[2].entry);
	add_wait_queue_exclusive(&wq, &p[3].entry);
	add_wait_queue_exclusive(&wq, &p[4].entry);

	struct {
		int nr_exclusive;
		const char *order;
		int woken;
	} cases[] = {
		{1, "baX", 1},	 // ordinary entries newest first, then the oldest exclusive one
		{2, "baXYZ", 2}, // an exclusive entry that wakes nothing uses no budget
		{0, "baXYZ", 2}, // 0 wakes everything
		{5, "baXYZ", 2}, // a budget left over is not a failure
	};
	for (const auto &c : cases) {
		EXPECT_EQ(walk(&wq, c.nr_exclusive, &woken), c.order) << c.nr_exclusive;
		EXPECT_EQ(woken, c.woken) << c.nr_exclusive;
	}

	// A priority entry comes first and, exclusive itself, may end the walk.
	add_wait_queue_priority(&wq, &p[5].entry);
	EXPECT_EQ(walk(&wq, 1, &woken), "P");
	p[5].result = 0;
	EXPECT_EQ(walk(&wq, 1, &woken), "PbaX");
	// A negative result stops the walk at once.
	p[1].result = -1;
	EXPECT_EQ(walk(&wq, 0, &woken), "Pb");
	for (auto &e : p)
		remove_wait_queue(&wq, &e.entry);
	EXPECT_FALSE(waitqueue_active(&wq));
}

TEST(WaitQueue, PriorityEntriesKeepTheirArrivalOrder)
{
	struct wait_queue_head wq;
	Probe p[4] = {{{}, 'a', 0}, {{}, '1', 0}, {{}, '2', 0}, {{}, 'b', 0}};
	int woken;

	init_waitqueue_head(&wq);
	for (auto &e : p)
		init_waitqueue_func_entry(&e.entry, probe_fn);
	add_wait_queue(&wq, &p[0].entry);
	add_wait_queue_priority(&wq, &p[1].entry);
	add_wait_queue_priority(&wq, &p[2].entry);
	add_wait_queue(&wq, &p[3].entry);
	EXPECT_EQ(walk(&wq, 0, &woken), "12ba");
	for (auto &e : p)
		remove_wait_queue(&wq, &e.entry);
}

// The sleeping side's bookkeeping, with the initial task as the sleeper.
TEST(WaitQueue, PrepareKeepsPlaceAndSignalsEndInterruptibleWaits)
{
	struct wait_queue_head wq;
	struct wait_queue_entry first, second;

	init_waitqueue_head(&wq);
	init_wait_entry(&first, 0);
	init_wait_entry(&second, 0);
	prepare_to_wait(&wq, &first, TASK_UNINTERRUPTIBLE);
	prepare_to_wait(&wq, &second, TASK_UNINTERRUPTIBLE);
	// Queued again: the place stays, only the state is set.
	prepare_to_wait(&wq, &first, TASK_INTERRUPTIBLE);
	EXPECT_EQ(wq.head.next, &second.entry);
	EXPECT_EQ(READ_ONCE(current->__state), (unsigned)TASK_INTERRUPTIBLE);
	finish_wait(&wq, &first);
	finish_wait(&wq, &second);
	EXPECT_FALSE(waitqueue_active(&wq));
	EXPECT_EQ(READ_ONCE(current->__state), (unsigned)TASK_RUNNING);

	// A pending signal unlinks an interruptible waiter; a killable one
	// waits on, since only a fatal signal would end its wait.
	set_tsk_thread_flag(current, TF_SIGPENDING);
	prepare_to_wait(&wq, &first, TASK_UNINTERRUPTIBLE);
	__set_current_state(TASK_RUNNING);
	EXPECT_EQ(prepare_to_wait_event(&wq, &first, TASK_INTERRUPTIBLE), -ERESTARTSYS);
	EXPECT_FALSE(waitqueue_active(&wq));
	EXPECT_EQ(READ_ONCE(current->__state), (unsigned)TASK_RUNNING);
	EXPECT_EQ(prepare_to_wait_event(&wq, &first, TASK_KILLABLE), 0);
	EXPECT_TRUE(waitqueue_active(&wq));
	clear_tsk_thread_flag(current, TF_SIGPENDING);
	finish_wait(&wq, &first);

	// An auto-removing wake-up unlinks the entry; finishing it then
	// touches nothing.
	prepare_to_wait(&wq, &first, TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(__wake_up(&wq, TASK_NORMAL, 1, nullptr), 0); // no exclusive waiter
	EXPECT_FALSE(waitqueue_active(&wq));
	EXPECT_TRUE(list_empty(&first.entry));
	EXPECT_EQ(READ_ONCE(current->__state), (unsigned)TASK_RUNNING);
	finish_wait(&wq, &first);
}

// The per-CPU filter of the scheduler clock, against its rules: never
// back, never more than a tick past the last global stamp, advancing with
// the raw clock in between.
TEST(SchedClock, FilterStaysMonotonicAndWithinATick)
{
	const u64 tick = 4000000;
	struct sched_clock_data scd = {.tick_raw = 1000, .tick_gtod = 5000, .clock = 0};

	struct {
		u64 raw;
		u64 want;
	} steps[] = {
		{1000, 5000},		   // at the stamp: the global time
		{1500, 5500},		   // advances with the raw clock
		{1200, 5500},		   // the raw clock went back: the same value again
		{1000 + 2 * tick, 5000 + tick}, // racing ahead: held a tick past the stamp
		{1000 + 3 * tick, 5000 + tick},
	};
	for (const auto &s : steps)
		EXPECT_EQ(sched_clock_filter(&scd, s.raw, 0), s.want) << s.raw;

	// A new stamp lets it move on; the offset joins the two time scales.
	scd.tick_raw = 1000 + 3 * tick;
	scd.tick_gtod = 5000 + 3 * tick;
	EXPECT_EQ(sched_clock_filter(&scd, 1000 + 3 * tick + 10, 0), 5000 + 3 * tick + 10);
	EXPECT_EQ(sched_clock_filter(&scd, 1000 + 3 * tick + 20, 7), 5000 + 3 * tick + 27);
	// Near the wrap of 64 bits the comparisons still hold.
	struct sched_clock_data w = {.tick_raw = 0, .tick_gtod = ~0ULL - 10, .clock = ~0ULL - 10};
	EXPECT_EQ(sched_clock_filter(&w, 20, 0), 9ULL);
}

} // namespace wait_test
