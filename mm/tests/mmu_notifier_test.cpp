// MMU notifiers on a fresh address space: the sequence count of range
// subscribers across nested invalidations and deferred inserts, refusals
// of non-blocking invalidations, and the shared whole-space subscriptions.
#include <gtest/gtest.h>

#include <korvu/err.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/mmu_notifier.h>
#include <korvu/rcupdate.h>

#include <vector>

namespace mmu_notifier_test {

namespace {

constexpr unsigned long K = 4096;

/* A range subscriber that records every invalidation it is told of. */
struct Mirror {
	struct mmu_interval_notifier sub;
	std::vector<unsigned long> seqs;
	bool refuse = false;
};

bool mirror_invalidate(struct mmu_interval_notifier *sub, const struct mmu_notifier_range *range,
		       unsigned long cur_seq)
{
	Mirror *m = container_of(sub, Mirror, sub);

	if (m->refuse && !mmu_notifier_range_blockable(range))
		return false;
	mmu_interval_set_seq(sub, cur_seq);
	m->seqs.push_back(cur_seq);
	return true;
}

const struct mmu_interval_notifier_ops mirror_ops = {mirror_invalidate};

class Notifiers : public ::testing::Test {
protected:
	void SetUp() override
	{
		[[maybe_unused]] static const bool caches = (maple_tree_init(), proc_caches_init(), true);
		mm_ = mm_alloc();
		ASSERT_NE(mm_, nullptr);
	}
	void TearDown() override { mmput(mm_); }

	void insert(Mirror &m, unsigned long start, unsigned long len)
	{
		ASSERT_EQ(mmu_interval_notifier_insert(&m.sub, mm_, start, len, &mirror_ops), 0);
	}
	/* Starts an invalidation of [start, end); the error of a refused
	 * non-blocking one. */
	int start(struct mmu_notifier_range *r, unsigned long s, unsigned long e, bool block = true)
	{
		mmu_notifier_range_init(r, MMU_NOTIFY_CLEAR, 0, mm_, s, e);
		if (block) {
			mmu_notifier_invalidate_range_start(r);
			return 0;
		}
		return mmu_notifier_invalidate_range_start_nonblock(r);
	}
	static bool in_tree(Mirror &m) { return !RB_EMPTY_NODE(&m.sub.interval_tree.rb); }

	struct mm_struct *mm_ = nullptr;
};

TEST_F(Notifiers, OverlappingInvalidationsKeepTheSequenceOddUntilTheLastEnds)
{
	Mirror a, b;
	struct mmu_notifier_range r1, r2, miss;

	insert(a, 0x10000, 4 * K);
	insert(b, 0x40000, 4 * K);
	/* An idle tree hands out sequence - 1: the first read does not
	 * wait, and nothing has invalidated it yet. */
	unsigned long seq = mmu_interval_read_begin(&a.sub);
	EXPECT_FALSE(mmu_interval_read_retry(&a.sub, seq));

	/* A range that overlaps nobody counts but does not invalidate. */
	start(&miss, 0x20000, 0x30000);
	mmu_notifier_invalidate_range_end(&miss);
	EXPECT_TRUE(a.seqs.empty() && b.seqs.empty());
	EXPECT_FALSE(mmu_interval_read_retry(&a.sub, seq));

	start(&r1, 0x10000, 0x11000);
	start(&r2, 0x0, 0x50000);
	ASSERT_EQ(a.seqs.size(), 2U);
	ASSERT_EQ(b.seqs.size(), 1U);
	EXPECT_EQ(a.seqs[0] & 1, 1UL);
	EXPECT_EQ(a.seqs[0], a.seqs[1]);
	EXPECT_TRUE(mmu_interval_read_retry(&a.sub, seq));
	mmu_notifier_invalidate_range_end(&r1);

	/* A notifier inserted meanwhile waits for the period to end. */
	Mirror c;
	insert(c, 0x10000, K);
	EXPECT_FALSE(in_tree(c));
	mmu_notifier_invalidate_range_end(&r2);
	EXPECT_TRUE(in_tree(c));

	/* One increment ended the period: the next invalidation's odd value
	 * is exactly two more. */
	struct mmu_notifier_range r3;
	start(&r3, 0x10000, 0x11000);
	mmu_notifier_invalidate_range_end(&r3);
	ASSERT_EQ(a.seqs.size(), 3U);
	EXPECT_EQ(a.seqs[2], a.seqs[0] + 2);
	EXPECT_EQ(c.seqs, (std::vector<unsigned long>{a.seqs[2]}));

	mmu_interval_notifier_remove(&a.sub);
	mmu_interval_notifier_remove(&b.sub);
	mmu_interval_notifier_remove(&c.sub);
}

TEST_F(Notifiers, InsertAndRemoveWhileInvalidating)
{
	Mirror a, late, idle_late;
	struct mmu_notifier_range r, other;

	insert(a, 0x10000, K);
	start(&r, 0x10000, 0x11000);
	/* Removing a pending insert cancels it without waiting. */
	insert(late, 0x10000, K);
	EXPECT_FALSE(in_tree(late));
	mmu_interval_notifier_remove(&late.sub);
	mmu_notifier_invalidate_range_end(&r);
	EXPECT_FALSE(in_tree(late));

	/* Ranges active but none overlapping: the newcomer makes the tree
	 * invalidating at once and its reads wait for the end. */
	start(&other, 0x80000, 0x90000);
	insert(idle_late, 0x80000, K);
	EXPECT_TRUE(in_tree(idle_late));
	EXPECT_EQ(idle_late.sub.invalidate_seq & 1, 1UL);
	mmu_notifier_invalidate_range_end(&other);
	EXPECT_EQ(mmu_interval_read_begin(&idle_late.sub), idle_late.sub.invalidate_seq);

	mmu_interval_notifier_remove(&a.sub);
	mmu_interval_notifier_remove(&idle_late.sub);
}

TEST_F(Notifiers, RefusedNonBlockingInvalidationUndoesItsCount)
{
	Mirror a;
	struct mmu_notifier_range r, again;

	insert(a, 0x10000, K);
	a.refuse = true;
	EXPECT_EQ(start(&r, 0x10000, 0x11000, false), -EAGAIN);
	/* Nothing is left running: a blocking one begins and ends a period
	 * of its own. */
	a.refuse = false;
	EXPECT_EQ(start(&again, 0x10000, 0x11000, false), 0);
	mmu_notifier_invalidate_range_end(&again);
	ASSERT_EQ(a.seqs.size(), 1U);
	EXPECT_FALSE(mmu_interval_read_retry(&a.sub, mmu_interval_read_begin(&a.sub)));
	mmu_interval_notifier_remove(&a.sub);
}

TEST_F(Notifiers, InsertRejectsEmptyAndWrappingRanges)
{
	Mirror m;

	EXPECT_EQ(mmu_interval_notifier_insert(&m.sub, mm_, 0x1000, 0, &mirror_ops), -EOVERFLOW);
	EXPECT_EQ(mmu_interval_notifier_insert(&m.sub, mm_, ULONG_MAX - K + 2, K, &mirror_ops), -EOVERFLOW);
	EXPECT_EQ(mmu_interval_notifier_insert(&m.sub, mm_, ULONG_MAX - K + 1, K, &mirror_ops), 0);
	mmu_interval_notifier_remove(&m.sub);
}

/* Whole-space subscribers: a shared one made on demand, and one that
 * answers the accessed-state questions. */
struct Shared {
	struct mmu_notifier sub;
	int *freed;
	int young;
	int asked = 0;
};

int frees = 0;

struct mmu_notifier *shared_alloc(struct mm_struct *mm)
{
	Shared *s = new Shared{};

	s->freed = &frees;
	return &s->sub;
}

void shared_free(struct mmu_notifier *sub)
{
	Shared *s = container_of(sub, Shared, sub);

	(*s->freed)++;
	delete s;
}

int shared_test_young(struct mmu_notifier *sub, struct mm_struct *mm, unsigned long address)
{
	Shared *s = container_of(sub, Shared, sub);

	s->asked++;
	return s->young;
}

const struct mmu_notifier_ops shared_ops = {.test_young = shared_test_young,
					    .alloc_notifier = shared_alloc,
					    .free_notifier = shared_free};
const struct mmu_notifier_ops other_ops = {.test_young = shared_test_young};
const struct mmu_notifier_ops both_ops = {.invalidate_range_start = [](struct mmu_notifier *,
								       const struct mmu_notifier_range *) { return 0; },
					  .arch_invalidate_secondary_tlbs = [](struct mmu_notifier *, struct mm_struct *,
									       unsigned long, unsigned long) {}};

TEST_F(Notifiers, SharedSubscriptionIsCountedAndFreedOnceAfterAGracePeriod)
{
	struct mmu_notifier *a, *b;

	frees = 0;
	mmap_write_lock(mm_);
	a = mmu_notifier_get_locked(&shared_ops, mm_);
	b = mmu_notifier_get_locked(&shared_ops, mm_);
	mmap_write_unlock(mm_);
	ASSERT_FALSE(IS_ERR(a));
	EXPECT_EQ(a, b);
	EXPECT_EQ(a->users, 2U);
	mmu_notifier_put(a);
	mmu_notifier_put(b);
	mmu_notifier_synchronize();
	EXPECT_EQ(frees, 1);
}

TEST_F(Notifiers, TestYoungStopsAtTheFirstYesAndConflictingTablesAreRefused)
{
	Shared older{}, newer{};

	older.young = 0;
	newer.young = 1;
	older.sub.ops = &other_ops;
	newer.sub.ops = &other_ops;
	ASSERT_EQ(mmu_notifier_register(&older.sub, mm_), 0);
	ASSERT_EQ(mmu_notifier_register(&newer.sub, mm_), 0);
	/* The newest comes first and answers. */
	EXPECT_EQ(mmu_notifier_test_young(mm_, 0x1000), 1);
	EXPECT_EQ(newer.asked, 1);
	EXPECT_EQ(older.asked, 0);

	Shared both{};
	both.sub.ops = &both_ops;
	EXPECT_EQ(mmu_notifier_register(&both.sub, mm_), -EINVAL);

	mmu_notifier_unregister(&newer.sub, mm_);
	mmu_notifier_unregister(&older.sub, mm_);
	/* Unregistering twice: no release, still balanced. */
	mmgrab(mm_);
	mmu_notifier_unregister(&older.sub, mm_);
}

} // namespace

} // namespace mmu_notifier_test
