// Scalable bitmaps on one processor: the word layout chosen for a depth,
// the wake batch, allocation against a model of the taken set (with
// deferred frees, batches, shallow depths and resizing), the fold of
// deferred frees when the map looks full, and the wake-up batching that
// rotates among the eight queues.
#include <random>
#include <set>
#include <string>
#include <vector>

#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/numa.h>
#include <korvu/percpu.h>
#include <korvu/sbitmap.h>
#include <korvu/seq_file.h>
#include <korvu/sched.h>
#include <korvu/smp.h>

namespace sbitmap_test {

// Returned by reference so that a test can both read this processor's search start and place it.
// The map must have been set up with hints, so a map of depth 0 won't do.
unsigned int &hint(struct sbitmap *sb) { return *this_cpu_ptr(sb->alloc_hint); }

TEST(Sbitmap, LayoutForDepthAndShift)
{
	struct Case {
		unsigned int depth;
		int shift;
		int ret;
		unsigned int words, bits_per_word, last_word;
	};
	// A shift of -1 leaves the word size to the init call. Depth 100 gets 16-bit words: six full
	// ones hold 96 bits and the seventh the last 4. Depth 1000 gets 64-bit words: fifteen hold
	// 960, leaving 40. Shift 7 would ask for 128 bits in one 64-bit word and is refused.
	const Case cases[] = {
		{4, -1, 0, 4, 1, 1},	  {7, -1, 0, 7, 1, 1},	     {100, -1, 0, 7, 16, 4},
		{1000, -1, 0, 16, 64, 40}, {256, -1, 0, 4, 64, 64}, {3, -1, 0, 1, 64, 3},
		{64, 7, -EINVAL, 0, 0, 0}, {130, 6, 0, 3, 64, 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "depth " << c.depth << " shift " << c.shift);
		struct sbitmap sb = {};
		ASSERT_EQ(sbitmap_init_node(&sb, c.depth, c.shift, GFP_KERNEL, NUMA_NO_NODE, false, true), c.ret);
		if (c.ret)
			continue;
		EXPECT_EQ(sb.map_nr, c.words);
		EXPECT_EQ(1u << sb.shift, c.bits_per_word);
		EXPECT_EQ(__map_depth(&sb, sb.map_nr - 1), c.last_word);
		sbitmap_free(&sb);
	}
	// Depth 0 is a success that allocates nothing, so there is nothing to free afterwards.
	struct sbitmap empty = {};
	EXPECT_EQ(sbitmap_init_node(&empty, 0, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
	EXPECT_EQ(empty.map, nullptr);
	EXPECT_EQ(empty.alloc_hint, nullptr);
}

TEST(Sbitmap, WakeBatch)
{
	struct Case {
		unsigned int depth, users, at_init, shared;
	};
	// The batch is the depth over the eight wait queues, held between 1 and 8: 16 gives 2, 4 is
	// raised to 1, 1000 is cut to 8. With several users the depth is first divided among them: 256
	// for 16 users is 16 each, so 2; for 64 users it is 4 each, raised to 1.
	const Case cases[] = {
		{16, 1, 2, 2}, {4, 1, 1, 1}, {64, 1, 8, 8}, {1000, 1, 8, 8},
		{256, 4, 8, 8}, {256, 64, 8, 1}, {256, 16, 8, 2}, {7, 2, 1, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "depth " << c.depth << " users " << c.users);
		struct sbitmap_queue q = {};
		ASSERT_EQ(sbitmap_queue_init_node(&q, c.depth, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
		EXPECT_EQ(q.wake_batch, c.at_init);
		sbitmap_queue_recalculate_wake_batch(&q, c.users);
		EXPECT_EQ(q.wake_batch, c.shared);
		sbitmap_queue_free(&q);
	}
	/* A shallow user shrinks the batch to its own share. */
	struct sbitmap_queue q = {};
	ASSERT_EQ(sbitmap_queue_init_node(&q, 256, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
	// The share counts over the whole map: 24 / 8 gives 3. After the resize the depth of 16 is the
	// smaller of the two, and 16 / 8 gives 2.
	sbitmap_queue_min_shallow_depth(&q, 24);
	EXPECT_EQ(q.wake_batch, 3u);
	sbitmap_queue_resize(&q, 16);
	EXPECT_EQ(q.wake_batch, 2u);
	sbitmap_queue_free(&q);
}

class SbitmapQueue : public ::testing::Test {
protected:
	void make(unsigned int depth, int shift = -1, bool rr = false)
	{
		ASSERT_EQ(sbitmap_queue_init_node(&q_, depth, shift, rr, GFP_KERNEL, NUMA_NO_NODE), 0);
		made_ = true;
	}
	void TearDown() override
	{
		if (made_)
			sbitmap_queue_free(&q_);
	}
	struct sbitmap_queue q_ = {};
	// Set only once the init has succeeded, so TearDown never frees a queue that was not built.
	bool made_ = false;
};

TEST_F(SbitmapQueue, FullMapFoldsDeferredFrees)
{
	make(100);
	std::set<int> got;
	for (int i = 0; i < 100; i++) {
		int nr = __sbitmap_queue_get(&q_);
		ASSERT_GE(nr, 0);
		ASSERT_LT(nr, 100);
		ASSERT_TRUE(got.insert(nr).second) << "bit " << nr << " handed out twice";
	}
	// Any value but 0 will do here; it makes the reset by the failing get visible.
	hint(&q_.sb) = 37;
	EXPECT_EQ(__sbitmap_queue_get(&q_), -1);
	EXPECT_EQ(hint(&q_.sb), 0u) << "a failed search restarts at bit 0";

	// A free only marks the bit in the cleared mask and leaves it set in the word. The weight
	// subtracts the mask, hence 99. The next get finds no zero bit in any word, folds the mask
	// back and so can only return 57, which sits in word 3 (57 >> 4).
	sbitmap_queue_clear(&q_, 57, raw_smp_processor_id());
	EXPECT_NE(q_.sb.map[57 >> q_.sb.shift].cleared, 0ul) << "the free waits in the cleared mask";
	EXPECT_EQ(sbitmap_weight(&q_.sb), 99u);
	EXPECT_EQ(__sbitmap_queue_get(&q_), 57);
	EXPECT_EQ(q_.sb.map[57 >> q_.sb.shift].cleared, 0ul);
	EXPECT_EQ(sbitmap_weight(&q_.sb), 100u);
}

TEST_F(SbitmapQueue, BatchNeedsRoomInOneWord)
{
	make(128, 6);
	unsigned int off = ~0u;
	hint(&q_.sb) = 0;
	/* Bit 0 taken in each word: no word has 64 free from its first free bit. */
	for (unsigned int w = 0; w < 2; w++)
		q_.sb.map[w].word = 1;
	// The first free bit is 1 and 1 + 64 runs past the word's end, so even 63 free bits are not
	// enough.
	EXPECT_EQ(__sbitmap_queue_get_batch(&q_, 64, &off), 0ul);
	// Bit b of the mask stands for tag off + b, so 0xff at offset 1 means tags 1 to 8.
	unsigned long mask = __sbitmap_queue_get_batch(&q_, 8, &off);
	EXPECT_EQ(off, 1u);
	EXPECT_EQ(mask, 0xfful);
	/* A bit inside the run that is already taken is not handed out again. */
	q_.sb.map[0].word = 1ul << 2;
	q_.sb.map[1].word = ~0ul;
	// Word 1 is full, so the run must start at bit 0 of word 0. It covers bits 0 to 7 and bit 2
	// drops out: 0xff without 0x04 is 0xfb.
	mask = __sbitmap_queue_get_batch(&q_, 8, &off);
	EXPECT_EQ(off, 0u);
	EXPECT_EQ(mask, 0xfbul);
	/* Every word full at its first free bit: nothing. */
	q_.sb.map[0].word = ~0ul >> 4;
	q_.sb.map[1].word = ~0ul >> 4;
	EXPECT_EQ(__sbitmap_queue_get_batch(&q_, 8, &off), 0ul);
	// Bits 60 to 63 are free in both words. Eight from bit 60 would overrun the word, four fit
	// exactly. The offset is compared modulo 64 because either word may serve.
	mask = __sbitmap_queue_get_batch(&q_, 4, &off);
	EXPECT_EQ(mask, 0xful);
	EXPECT_EQ(off % 64, 60u);
}

TEST_F(SbitmapQueue, ShallowUsesLowerPartOfEachWord)
{
	// Four words of 64 bits. A shallow depth of 128 out of 256 is half the map, so each word
	// offers its lower 32 bits, and 4 * 32 = 128 gets succeed before the first failure.
	make(256, 6);
	sbitmap_queue_min_shallow_depth(&q_, 128);
	int n = 0;
	for (;;) {
		int nr = sbitmap_queue_get_shallow(&q_, 128);
		if (nr < 0)
			break;
		EXPECT_LT(nr % 64, 32) << "bit " << nr;
		n++;
	}
	EXPECT_EQ(n, 128);
	/* The full depth still reaches the upper halves. */
	EXPECT_GE(__sbitmap_queue_get(&q_) % 64, 32);
}

TEST_F(SbitmapQueue, RoundRobinHandsOutInOrder)
{
	make(16, -1, true);
	// Words hold four bits here, so the run 5, 6, 7, 8 also crosses from word 1 into word 2. Bit
	// 5, once freed, lies behind the hint and is passed over.
	hint(&q_.sb) = 5;
	std::vector<int> got;
	for (int i = 0; i < 4; i++)
		got.push_back(__sbitmap_queue_get(&q_));
	EXPECT_EQ(got, (std::vector<int>{5, 6, 7, 8}));
	sbitmap_queue_clear(&q_, 5, raw_smp_processor_id());
	EXPECT_EQ(__sbitmap_queue_get(&q_), 9) << "a freed bit waits for its turn";
}

// Random operations against the set of taken bits; after each step every
// bit's state and the weight agree with the model.
TEST_F(SbitmapQueue, AgreesWithModel)
{
	const unsigned int depths[] = {5, 20, 100, 333, 1024};
	for (unsigned int depth : depths) {
		SCOPED_TRACE(testing::Message() << "depth " << depth);
		if (made_)
			sbitmap_queue_free(&q_);
		make(depth);
		// Seeding with the depth makes a failing run repeatable.
		std::mt19937 rng(depth);
		std::set<unsigned int> taken;
		unsigned int usable = depth;
		for (int step = 0; step < 4000; step++) {
			switch (rng() % 6) {
			case 0:
			case 1: {
				int nr = __sbitmap_queue_get(&q_);
				if (nr < 0) {
					ASSERT_EQ(taken.size(), usable) << "no bit found while some are free";
				} else {
					ASSERT_LT((unsigned)nr, usable);
					ASSERT_TRUE(taken.insert(nr).second) << nr;
				}
				break;
			}
			// The mask may be 0 when no word has room for the run, which is no error here. The
			// offset is read only for a mask bit that is set.
			case 2: {
				unsigned int off;
				int n = 1 + rng() % 8;
				unsigned long mask = __sbitmap_queue_get_batch(&q_, n, &off);
				for (int b = 0; b < n; b++)
					if (mask & (1ul << b)) {
						ASSERT_LT(off + b, usable);
						ASSERT_TRUE(taken.insert(off + b).second) << off + b;
					}
				break;
			}
			case 3:
			case 4:
				if (!taken.empty()) {
					auto it = taken.begin();
					std::advance(it, rng() % taken.size());
					sbitmap_queue_clear(&q_, *it, raw_smp_processor_id());
					taken.erase(it);
				}
				break;
			case 5: {
				/* Free a run of tags together, offset as the tag map does. */
				std::vector<int> tags;
				// A coin toss for each taken bit picks at most five. The batch call subtracts the
				// offset of 3 again, and an empty list is passed on too.
				for (auto it = taken.begin(); it != taken.end() && tags.size() < 5;)
					if (rng() % 2) {
						tags.push_back(*it + 3);
						it = taken.erase(it);
					} else {
						++it;
					}
				sbitmap_queue_clear_batch(&q_, 3, tags.data(), (int)tags.size());
				break;
			}
			}
			if (step % 1000 == 999 && taken.empty() == false) {
				/* Shrink only above every taken bit, within the words there are. */
				unsigned int d = *taken.rbegin() + 1 + rng() % (depth - *taken.rbegin());
				sbitmap_queue_resize(&q_, d);
				usable = d;
			}
			ASSERT_EQ(sbitmap_weight(&q_.sb), taken.size());
			ASSERT_EQ(sbitmap_any_bit_set(&q_.sb), !taken.empty());
			for (unsigned int b = 0; b < usable; b++)
				ASSERT_EQ(sbitmap_test_bit(&q_.sb, b), taken.count(b) == 1) << "bit " << b;
		}
	}
}

struct Sleeper {
	struct sbq_wait w;
	int woken = 0;
};

// Stands in for a task's wake function. It gets from the queue entry back to the Sleeper around it
// by the offset of the member. Without the unlinking, a later batch would find the same sleeper on
// its queue again.
int count_wake(struct wait_queue_entry *e, unsigned, int, void *)
{
	Sleeper *s = reinterpret_cast<Sleeper *>(reinterpret_cast<char *>(e) - offsetof(Sleeper, w.wait));
	s->woken++;
	list_del_init(&e->entry); /* as a sleeper's own wake function does */
	return 1;
}

TEST_F(SbitmapQueue, WakeUpsComeInBatchesRotatingQueues)
{
	make(64); /* wake batch 8 */
	sbitmap_queue_wake_up(&q_, 5);
	EXPECT_EQ(atomic_read(&q_.completion_cnt), 0) << "nobody waits: nothing is counted";

	std::vector<Sleeper> s(24);
	for (size_t i = 0; i < s.size(); i++) {
		init_wait_entry(&s[i].w.wait, 0);
		s[i].w.wait.func = count_wake;
		s[i].w.sbq = nullptr;
		/* Three sleepers on each of the eight queues. */
		sbitmap_prepare_to_wait(&q_, &q_.ws[i / 3], &s[i].w, TASK_UNINTERRUPTIBLE);
	}
	// Preparing to wait changed the state of this very task, which never goes to sleep, so it is
	// put back by hand.
	__set_current_state(TASK_RUNNING);
	EXPECT_EQ(atomic_read(&q_.ws_active), 24);

	auto total = [&] {
		int t = 0;
		for (auto &x : s)
			t += x.woken;
		return t;
	};
	for (int i = 0; i < 7; i++)
		sbitmap_queue_clear(&q_, i, 0);
	EXPECT_EQ(total(), 0) << "seven frees do not make a batch";
	sbitmap_queue_clear(&q_, 7, 0);
	EXPECT_EQ(total(), 8) << "one batch wakes eight";
	/* Queues 0, 1 woke three each, queue 2 two of its three. */
	EXPECT_EQ(s[0].woken + s[1].woken + s[2].woken, 3);
	// 3 + 3 + 2 makes the batch of eight. The index has already moved on to queue 3, so the third
	// sleeper of queue 2 must wait until the rotation comes round.
	EXPECT_EQ(s[6].woken + s[7].woken + s[8].woken, 2);
	EXPECT_EQ(atomic_read(&q_.wake_index), 3);

	int tags[16];
	for (int i = 0; i < 16; i++)
		tags[i] = 8 + i;
	// 24 frees are now counted against 8 wake-ups, yet this call pays out only eight more. The
	// remaining credit of eight needs another free to trigger it; that last batch also collects
	// the sleepers left over on queues 2 and 5.
	sbitmap_queue_clear_batch(&q_, 0, tags, 16);
	EXPECT_EQ(total(), 16) << "one free call pays out one batch";
	EXPECT_EQ(atomic_read(&q_.wakeup_cnt), 16);
	sbitmap_queue_clear(&q_, 30, 0);
	EXPECT_EQ(total(), 24) << "the credit left over is paid by the next free";
	EXPECT_EQ(atomic_read(&q_.wakeup_cnt), 24);

	// Sleepers already unlinked by their wake function must be finished as well, since the active
	// count falls here and not at the wake-up.
	for (int i = 0; i < 24; i++)
		sbitmap_finish_wait(&q_, &q_.ws[i / 3], &s[i].w);
	EXPECT_EQ(atomic_read(&q_.ws_active), 0);
}

TEST_F(SbitmapQueue, ShowFormats)
{
	make(20); /* five words of four bits */
	q_.sb.map[0].word = 1;
	q_.sb.map[2].word = 2;
	q_.sb.map[3].word = 8;
	q_.sb.map[3].cleared = 8;
	char text[512];
	struct seq_file m = {.buf = text, .size = sizeof(text)};
	sbitmap_bitmap_show(&q_.sb, &m);
	// The four-bit words are packed two to a byte, lower word first: 1 and 0 give 01, 2 and 0 give
	// 02, and the fifth alone gives 00. Word 3 shows as 0 because its only bit is also in the
	// cleared mask.
	EXPECT_EQ(std::string(text, m.count), "00000000: 0102 00\n");

	struct sbitmap big = {};
	ASSERT_EQ(sbitmap_init_node(&big, 160, 6, GFP_KERNEL, NUMA_NO_NODE, false, true), 0);
	big.map[0].word = 0xff;
	big.map[2].word = 0x1;
	m.count = 0;
	sbitmap_bitmap_show(&big, &m);
	// 160 bits are 20 bytes, sixteen on the first row and four on the second. Bit 0 of word 2 is
	// bit 128, so byte 16, which opens the row labelled 10 in hex.
	EXPECT_EQ(std::string(text, m.count), "00000000: ff00 0000 0000 0000 0000 0000 0000 0000\n"
					      "00000010: 0100 0000\n");
	m.count = 0;
	sbitmap_show(&big, &m);
	EXPECT_EQ(std::string(text, m.count), "depth=160\nbusy=9\ncleared=0\nbits_per_word=64\nmap_nr=3\n");
	sbitmap_free(&big);
}

} // namespace sbitmap_test
