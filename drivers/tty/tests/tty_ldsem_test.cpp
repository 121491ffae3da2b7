// The line-discipline semaphore: its count encoding, writer preference,
// the batch grant of queued readers, and what time-outs leave behind.
// Host threads stand in for tasks; a "sleep" here spins, one jiffy per
// turn, so the time limits below count turns.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <korvu/list.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>
#include <korvu/tty_ldisc.h>

namespace tty_ldsem_test {

long count_of(struct ld_semaphore *sem) { return atomic_long_read(&sem->count); }

bool writer_queued(struct ld_semaphore *sem)
{
	Guard<raw_spinlock_t, IrqSave> guard(&sem->wait_lock);
	return !list_empty(&sem->write_wait);
}

unsigned int readers_queued(struct ld_semaphore *sem)
{
	Guard<raw_spinlock_t, IrqSave> guard(&sem->wait_lock);
	return sem->wait_readers;
}

/* Spins until cond holds; false if it never did. */
template <typename F> bool eventually(F cond)
{
	for (long i = 0; i < 200000000; i++) {
		if (cond())
			return true;
		std::this_thread::yield();
	}
	return false;
}

TEST(TtyLdsem, TryLocksAndTheCountEncoding)
{
	struct ld_semaphore sem;
	init_ldsem(&sem);

	EXPECT_EQ(count_of(&sem), 0);
	ASSERT_EQ(ldsem_down_read_trylock(&sem), 1);
	ASSERT_EQ(ldsem_down_read_trylock(&sem), 1);
	EXPECT_EQ(count_of(&sem), 2);
	EXPECT_EQ(ldsem_down_write_trylock(&sem), 0);
	EXPECT_EQ(count_of(&sem), 2);

	ldsem_up_read(&sem);
	ldsem_up_read(&sem);
	ASSERT_EQ(ldsem_down_write_trylock(&sem), 1);
	EXPECT_EQ(count_of(&sem), LDSEM_WRITE_BIAS);
	EXPECT_LT(count_of(&sem), 0);
	EXPECT_EQ(ldsem_down_read_trylock(&sem), 0);
	EXPECT_EQ(ldsem_down_write_trylock(&sem), 0);
	ldsem_up_write(&sem);
	EXPECT_EQ(count_of(&sem), 0);

	/* The blocking forms take a free lock at once. */
	ASSERT_EQ(ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT), 1);
	ldsem_up_write(&sem);
	ASSERT_EQ(ldsem_down_read(&sem, 1), 1);
	ldsem_up_read(&sem);
	EXPECT_EQ(count_of(&sem), 0);
}

/* A writer queued behind a reader keeps new readers out, runs first when
 * the reader leaves, and the readers that queued behind it are then
 * granted together. */
TEST(TtyLdsem, QueuedWriterGoesFirstThenReadersTogether)
{
	struct ld_semaphore sem;
	init_ldsem(&sem);
	std::atomic<int> order{0}, writer_turn{-1}, readers_in{0}, readers_done{0};
	std::atomic<bool> readers_met[2] = {false, false};

	ASSERT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);

	std::thread writer([&] {
		EXPECT_EQ(ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT), 1);
		writer_turn = order++;
		EXPECT_EQ(readers_in.load(), 0);
		ldsem_up_write(&sem);
	});
	ASSERT_TRUE(eventually([&] { return writer_queued(&sem); }));
	EXPECT_EQ(ldsem_down_read_trylock(&sem), 0);

	std::vector<std::thread> readers;
	for (int i = 0; i < 2; i++) {
		readers.emplace_back([&, i] {
			EXPECT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
			order++;
			readers_in++;
			/* Both hold the lock at the same time: neither was
			 * granted only after the other left. */
			readers_met[i] = eventually([&] { return readers_in.load() == 2; });
			ldsem_up_read(&sem);
			readers_done++;
		});
	}
	ASSERT_TRUE(eventually([&] { return readers_queued(&sem) == 2; }));
	EXPECT_EQ(writer_turn.load(), -1);

	ldsem_up_read(&sem);
	writer.join();
	for (auto &r : readers)
		r.join();

	EXPECT_EQ(writer_turn.load(), 0);
	EXPECT_TRUE(readers_met[0] && readers_met[1]);
	EXPECT_EQ(readers_done.load(), 2);
	EXPECT_EQ(count_of(&sem), 0);
	EXPECT_EQ(readers_queued(&sem), 0u);
}

/* A writer that gives up must not strand the readers queued behind it:
 * they share the lock with the reader still holding it. */
TEST(TtyLdsem, WriterTimeoutReleasesQueuedReaders)
{
	struct ld_semaphore sem;
	init_ldsem(&sem);
	std::atomic<int> reader_result{-1};

	ASSERT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);

	std::thread reader([&] {
		/* Queue only behind the writer. */
		ASSERT_TRUE(eventually([&] { return writer_queued(&sem); }));
		reader_result = ldsem_down_read(&sem, 400000000);
	});

	/* Long enough for the reader to queue behind the writer. */
	EXPECT_EQ(ldsem_down_write(&sem, 5000000), 0);
	reader.join();
	EXPECT_EQ(reader_result.load(), 1);

	/* Two readers hold it now; nothing waits. */
	EXPECT_EQ(count_of(&sem), 2);
	EXPECT_EQ(readers_queued(&sem), 0u);
	EXPECT_FALSE(writer_queued(&sem));
	ldsem_up_read(&sem);
	ldsem_up_read(&sem);
	EXPECT_EQ(count_of(&sem), 0);
}

TEST(TtyLdsem, ReaderTimeoutLeavesTheWriterAlone)
{
	struct ld_semaphore sem;
	init_ldsem(&sem);

	ASSERT_EQ(ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT), 1);
	EXPECT_EQ(ldsem_down_read(&sem, 1000), 0);
	EXPECT_EQ(count_of(&sem), LDSEM_WRITE_BIAS);
	EXPECT_EQ(readers_queued(&sem), 0u);

	/* So does a second writer's. */
	EXPECT_EQ(ldsem_down_write(&sem, 1000), 0);
	EXPECT_EQ(count_of(&sem), LDSEM_WRITE_BIAS);
	EXPECT_FALSE(writer_queued(&sem));

	ldsem_up_write(&sem);
	EXPECT_EQ(count_of(&sem), 0);
	ASSERT_EQ(ldsem_down_read_trylock(&sem), 1);
	ldsem_up_read(&sem);
}

/* Threads take the lock every way at random; a writer is always alone, and
 * everything is released at the end. */
TEST(TtyLdsem, RandomMixKeepsWritersExclusive)
{
	struct ld_semaphore sem;
	init_ldsem(&sem);
	std::atomic<int> readers{0}, writers{0}, violations{0};

	auto worker = [&](unsigned seed) {
		std::mt19937 rng(seed);
		for (int i = 0; i < 3000; i++) {
			const unsigned op = rng() % 6;
			const long timeout = (rng() % 2) ? MAX_SCHEDULE_TIMEOUT : (long)(rng() % 2000);
			bool write = op >= 3, got;

			switch (op) {
			case 0:
				got = ldsem_down_read_trylock(&sem);
				break;
			case 1:
			case 2:
				got = ldsem_down_read(&sem, timeout);
				break;
			case 3:
				got = ldsem_down_write_trylock(&sem);
				break;
			default:
				got = ldsem_down_write(&sem, timeout);
				break;
			}
			if (!got)
				continue;
			if (write) {
				if (writers.fetch_add(1) != 0 || readers.load() != 0)
					violations++;
				writers--;
				ldsem_up_write(&sem);
			} else {
				readers++;
				if (writers.load() != 0)
					violations++;
				readers--;
				ldsem_up_read(&sem);
			}
		}
	};

	std::vector<std::thread> threads;
	for (unsigned s = 1; s <= 4; s++)
		threads.emplace_back(worker, s);
	for (auto &t : threads)
		t.join();

	EXPECT_EQ(violations.load(), 0);
	EXPECT_EQ(count_of(&sem), 0);
	EXPECT_EQ(readers_queued(&sem), 0u);
	EXPECT_FALSE(writer_queued(&sem));
}

} // namespace tty_ldsem_test
