// In-kernel tests of the page cache on a bare mapping (no inode): adding,
// finding and removing folios, the get-folio flags, batch lookups over
// holes, folio locks contended by real threads, and truncation.
#include <korvu/completion.h>
#include <korvu/err.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/pagemap.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/string.h>
#include <korvu/swapops.h>

#include "../filemap_internal.h"

namespace filemap_ktest {

/* A mapping of its own, emptied when the test ends. */
struct TestMapping {
	struct address_space m {};

	TestMapping()
	{
		xa_init_flags(&m.i_pages, XA_FLAGS_LOCK_IRQ | XA_FLAGS_ACCOUNT);
		m.a_ops = &empty_aops;
		m.gfp_mask = GFP_KERNEL;
		init_rwsem(&m.invalidate_lock);
	}
	~TestMapping() { truncate_inode_pages(&m, 0); }
	TestMapping(const TestMapping &) = delete;
	TestMapping &operator=(const TestMapping &) = delete;
};

/* Adds a new folio of the given order at index, filled with fill; the
 * caller keeps no reference and the folio is left unlocked. */
static struct folio *add_folio(struct address_space *m, pgoff_t index, unsigned int order, int fill)
{
	struct folio *folio = filemap_alloc_folio(GFP_KERNEL, order);

	if (!folio)
		return nullptr;
	if (filemap_add_folio(m, folio, index, GFP_KERNEL)) {
		folio_put(folio);
		return nullptr;
	}
	memset(folio_address(folio), fill, folio_size(folio));
	folio_unlock(folio);
	folio_put(folio);
	/* The LRU's per-CPU batch let go of its reference: only the cache's
	 * is left. */
	lru_add_drain_all();
	return folio;
}

static bool filled_with(struct folio *folio, size_t from, size_t to, int byte)
{
	const unsigned char *p = (const unsigned char *)folio_address(folio);

	for (size_t i = from; i < to; i++)
		if (p[i] != (unsigned char)byte)
			return false;
	return true;
}

} // namespace filemap_ktest

using namespace filemap_ktest;

KTEST(filemap, add_find_and_remove_a_folio)
{
	TestMapping tm;
	struct folio *folio = filemap_alloc_folio(GFP_KERNEL, 0);

	KTEST_ASSERT(t, folio != nullptr);
	KTEST_ASSERT_EQ(t, filemap_add_folio(&tm.m, folio, 5, GFP_KERNEL), 0);
	lru_add_drain_all();
	/* Returned locked, with the caller's and the cache's references. */
	KTEST_EXPECT(t, folio_test_locked(folio));
	KTEST_EXPECT_EQ(t, folio_ref_count(folio), 2);
	KTEST_EXPECT(t, folio->mapping == &tm.m);
	KTEST_EXPECT_EQ(t, folio->index, 5UL);
	KTEST_EXPECT_EQ(t, tm.m.nrpages, 1UL);

	struct folio *found = filemap_get_folio(&tm.m, 5);
	KTEST_EXPECT(t, found == folio);
	KTEST_EXPECT_EQ(t, folio_ref_count(folio), 3);
	folio_put(found);
	KTEST_EXPECT_EQ(t, PTR_ERR(filemap_get_folio(&tm.m, 4)), -ENOENT);
	KTEST_EXPECT_EQ(t, PTR_ERR(filemap_get_folio(&tm.m, 6)), -ENOENT);

	/* A second folio at the same index is refused and left as it was. */
	struct folio *other = filemap_alloc_folio(GFP_KERNEL, 0);
	KTEST_ASSERT(t, other != nullptr);
	KTEST_EXPECT_EQ(t, filemap_add_folio(&tm.m, other, 5, GFP_KERNEL), -EEXIST);
	KTEST_EXPECT(t, other->mapping == nullptr);
	KTEST_EXPECT(t, !folio_test_locked(other));
	KTEST_EXPECT_EQ(t, folio_ref_count(other), 1);
	folio_put(other);

	filemap_remove_folio(folio);
	KTEST_EXPECT(t, folio->mapping == nullptr);
	KTEST_EXPECT_EQ(t, folio->index, 5UL);
	KTEST_EXPECT_EQ(t, folio_ref_count(folio), 1);
	KTEST_EXPECT_EQ(t, tm.m.nrpages, 0UL);
	KTEST_EXPECT(t, mapping_empty(&tm.m));
	folio_unlock(folio);
	folio_put(folio);
}

KTEST(filemap, a_large_folio_is_stored_at_its_aligned_index)
{
	TestMapping tm;
	struct folio *folio = filemap_alloc_folio(GFP_KERNEL, 2);

	KTEST_ASSERT(t, folio != nullptr);
	KTEST_ASSERT_EQ(t, filemap_add_folio(&tm.m, folio, 6, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, folio->index, 4UL);
	KTEST_EXPECT_EQ(t, tm.m.nrpages, 4UL);
	/* One reference per page for the cache, one for the case. */
	KTEST_EXPECT_EQ(t, folio_ref_count(folio), 5);
	folio_unlock(folio);

	for (pgoff_t i = 3; i <= 8; i++) {
		struct folio *f = filemap_get_folio(&tm.m, i);
		if (i >= 4 && i <= 7) {
			KTEST_EXPECT(t, f == folio);
			folio_put(f);
		} else {
			KTEST_EXPECT_EQ(t, PTR_ERR(f), -ENOENT);
		}
	}

	/* Any overlap with it is a conflict. */
	struct folio *small = filemap_alloc_folio(GFP_KERNEL, 0);
	KTEST_ASSERT(t, small != nullptr);
	KTEST_EXPECT_EQ(t, filemap_add_folio(&tm.m, small, 7, GFP_KERNEL), -EEXIST);
	KTEST_EXPECT_EQ(t, filemap_add_folio(&tm.m, small, 8, GFP_KERNEL), 0);
	folio_unlock(small);
	folio_put(small);
	KTEST_EXPECT_EQ(t, tm.m.nrpages, 5UL);
	folio_put(folio);
}

KTEST(filemap, get_folio_flags_lock_create_and_choose_the_order)
{
	TestMapping tm;

	/* Creation with lock: a new locked folio. */
	struct folio *a = __filemap_get_folio(&tm.m, 3, FGP_CREATE | FGP_LOCK_FOLIO | FGP_MARK_ACCESSED, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(a));
	KTEST_EXPECT(t, folio_test_locked(a));
	KTEST_EXPECT(t, folio_test_referenced(a));
	KTEST_EXPECT_EQ(t, a->index, 3UL);

	/* Never sleeping: a locked folio gives -EAGAIN. */
	KTEST_EXPECT_EQ(t, PTR_ERR(__filemap_get_folio(&tm.m, 3, FGP_NOWAIT, 0)), -EAGAIN);
	/* Without FGP_CREATE a hole stays a hole. */
	KTEST_EXPECT_EQ(t, PTR_ERR(__filemap_get_folio(&tm.m, 4, FGP_LOCK_FOLIO, 0)), -ENOENT);
	folio_unlock(a);

	/* Found again, not created again. */
	struct folio *b = __filemap_get_folio(&tm.m, 3, FGP_CREATE | FGP_LOCK_FOLIO, GFP_KERNEL);
	KTEST_EXPECT(t, b == a);
	folio_unlock(b);
	folio_put(b);
	folio_put(a);

	/* The fault path gets its new folio unlocked. */
	struct folio *c = __filemap_get_folio(&tm.m, 10, FGP_CREATE | FGP_FOR_FAULT, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(c));
	KTEST_EXPECT(t, !folio_test_locked(c));
	folio_put(c);

	/* Order 4 asked, 2 allowed, index 6 aligned only to 2 pages: an
	 * order-1 folio at 6. */
	mapping_set_folio_order_range(&tm.m, 0, 2);
	struct folio *d = __filemap_get_folio(&tm.m, 6, FGP_CREATE | FGP_LOCK_FOLIO | fgf_set_order(64 * 1024),
					      GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(d));
	KTEST_EXPECT_EQ(t, folio_order(d), 1U);
	KTEST_EXPECT_EQ(t, d->index, 6UL);
	folio_unlock(d);
	folio_put(d);

	/* With a minimum order the index is aligned down first. */
	TestMapping big;
	mapping_set_folio_order_range(&big.m, 2, 2);
	struct folio *e = __filemap_get_folio(&big.m, 7, FGP_CREATE | FGP_LOCK_FOLIO, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(e));
	KTEST_EXPECT_EQ(t, folio_order(e), 2U);
	KTEST_EXPECT_EQ(t, e->index, 4UL);
	folio_unlock(e);
	folio_put(e);
}

KTEST(filemap, batch_lookups_step_over_holes_and_values)
{
	TestMapping tm;
	pgoff_t indices[PAGEVEC_SIZE];
	struct folio_batch fbatch;
	pgoff_t start;

	/* Folios at 0-3, 5 and 9; a shadow at 7. */
	mapping_set_large_folios(&tm.m);
	struct folio *f0 = add_folio(&tm.m, 0, 2, 0);
	struct folio *f5 = add_folio(&tm.m, 5, 0, 0);
	struct folio *f9 = add_folio(&tm.m, 9, 0, 0);
	KTEST_ASSERT(t, f0 && f5 && f9);
	void *shadow = xa_mk_value(0x1234);
	KTEST_ASSERT(t, !xa_is_err(xa_store(&tm.m.i_pages, 7, shadow, GFP_KERNEL)));

	folio_batch_init(&fbatch);
	start = 0;
	KTEST_EXPECT_EQ(t, find_get_entries(&tm.m, &start, 15, &fbatch, indices), 4U);
	KTEST_EXPECT(t, fbatch.folios[0] == f0 && fbatch.folios[1] == f5);
	KTEST_EXPECT(t, fbatch.folios[2] == shadow && fbatch.folios[3] == f9);
	KTEST_EXPECT_EQ(t, indices[2], 7UL);
	KTEST_EXPECT_EQ(t, start, 10UL);
	folio_batch_remove_exceptionals(&fbatch);
	KTEST_EXPECT_EQ(t, folio_batch_count(&fbatch), 3U);
	folio_batch_release(&fbatch);

	folio_batch_init(&fbatch);
	start = 1;
	KTEST_EXPECT_EQ(t, filemap_get_folios(&tm.m, &start, 8, &fbatch), 2U);
	KTEST_EXPECT(t, fbatch.folios[0] == f0 && fbatch.folios[1] == f5);
	KTEST_EXPECT_EQ(t, start, 9UL);
	folio_batch_release(&fbatch);

	/* Nothing found: start moves past the end, but never wraps. */
	folio_batch_init(&fbatch);
	start = 10;
	KTEST_EXPECT_EQ(t, filemap_get_folios(&tm.m, &start, 20, &fbatch), 0U);
	KTEST_EXPECT_EQ(t, start, 21UL);
	start = 10;
	KTEST_EXPECT_EQ(t, filemap_get_folios(&tm.m, &start, (pgoff_t)-1, &fbatch), 0U);
	KTEST_EXPECT_EQ(t, start, (pgoff_t)-1);

	/* The contiguous run from 0 ends at the hole at 4. */
	folio_batch_init(&fbatch);
	start = 0;
	KTEST_EXPECT_EQ(t, filemap_get_folios_contig(&tm.m, &start, 15, &fbatch), 1U);
	KTEST_EXPECT(t, fbatch.folios[0] == f0);
	KTEST_EXPECT_EQ(t, start, 4UL);
	folio_batch_release(&fbatch);

	/* Only whole folios inside the range, locked. */
	folio_batch_init(&fbatch);
	start = 1;
	KTEST_EXPECT_EQ(t, find_lock_entries(&tm.m, &start, 8, &fbatch, indices), 2U);
	KTEST_EXPECT(t, fbatch.folios[0] == f5 && fbatch.folios[1] == shadow);
	KTEST_EXPECT(t, folio_test_locked(f5));
	KTEST_EXPECT(t, !folio_test_locked(f0));
	KTEST_EXPECT_EQ(t, start, 8UL);
	folio_unlock(f5);
	folio_batch_remove_exceptionals(&fbatch);
	folio_batch_release(&fbatch);

	/* A folio someone holds locked is skipped. */
	folio_lock(f9);
	folio_batch_init(&fbatch);
	start = 8;
	KTEST_EXPECT_EQ(t, find_lock_entries(&tm.m, &start, 15, &fbatch, indices), 0U);
	folio_unlock(f9);

	/* Misses: 4 is a hole, 7 a shadow. */
	KTEST_EXPECT_EQ(t, page_cache_next_miss(&tm.m, 0, 8), 4UL);
	KTEST_EXPECT_EQ(t, page_cache_next_miss(&tm.m, 0, 3), 3UL);
	KTEST_EXPECT_EQ(t, page_cache_next_miss(&tm.m, 5, 8), 6UL);
	KTEST_EXPECT_EQ(t, page_cache_next_miss(&tm.m, 7, 8), 7UL);
	KTEST_EXPECT_EQ(t, page_cache_prev_miss(&tm.m, 3, 8), (pgoff_t)-1);
	KTEST_EXPECT_EQ(t, page_cache_prev_miss(&tm.m, 3, 4), 0UL);
	KTEST_EXPECT_EQ(t, page_cache_prev_miss(&tm.m, 5, 8), 4UL);

	/* Range probes are in bytes, both ends included. */
	KTEST_EXPECT(t, filemap_range_has_page(&tm.m, 0, 0));
	KTEST_EXPECT(t, !filemap_range_has_page(&tm.m, 4 * PAGE_SIZE, 5 * PAGE_SIZE - 1));
	KTEST_EXPECT(t, filemap_range_has_page(&tm.m, 4 * PAGE_SIZE, 5 * PAGE_SIZE));
	KTEST_EXPECT(t, !filemap_range_has_page(&tm.m, 7 * PAGE_SIZE, 8 * PAGE_SIZE + 5));
	KTEST_EXPECT(t, !filemap_range_has_page(&tm.m, 5 * PAGE_SIZE, 0));
	KTEST_EXPECT(t, !filemap_range_has_writeback(&tm.m, 0, 10 * PAGE_SIZE));
	folio_lock(f9);
	KTEST_EXPECT(t, filemap_range_has_writeback(&tm.m, 0, 10 * PAGE_SIZE));
	KTEST_EXPECT(t, !filemap_range_has_writeback(&tm.m, 0, 9 * PAGE_SIZE - 1));
	folio_unlock(f9);
}

KTEST(filemap, find_entries_treat_a_large_folio_whole)
{
	TestMapping tm;
	pgoff_t indices[PAGEVEC_SIZE];
	struct folio_batch fbatch;
	pgoff_t start = 0;

	mapping_set_large_folios(&tm.m);
	struct folio *big = add_folio(&tm.m, 0, 4, 0);
	KTEST_ASSERT(t, big != nullptr);

	folio_batch_init(&fbatch);
	KTEST_EXPECT_EQ(t, find_lock_entries(&tm.m, &start, 7, &fbatch, indices), 0U);
	KTEST_EXPECT(t, !folio_test_locked(big));

	start = 0;
	KTEST_EXPECT_EQ(t, find_get_entries(&tm.m, &start, 7, &fbatch, indices), 1U);
	KTEST_EXPECT(t, fbatch.folios[0] == big);
	KTEST_EXPECT_EQ(t, start, 16UL);
	folio_batch_release(&fbatch);

	/* Pages 0-7 cached, then a hole. */
	TestMapping small;
	for (pgoff_t i = 0; i < 8; i++)
		KTEST_ASSERT(t, add_folio(&small.m, i, 0, 0) != nullptr);
	KTEST_EXPECT_EQ(t, page_cache_next_miss(&small.m, 0, 8), 8UL);
	KTEST_EXPECT_EQ(t, page_cache_prev_miss(&small.m, 7, 8), 0UL);
}

namespace filemap_ktest {

struct Locker {
	struct folio *folio;
	int seen;		/* what the locker read once it held the lock */
	int result;
	bool killable;
	bool got_lock;
	struct task_struct *task;
	struct completion started;
	struct completion done;
};

static int shared_value;

static int locker_fn(void *arg)
{
	auto *l = static_cast<Locker *>(arg);

	complete(&l->started);
	if (l->killable) {
		l->result = folio_lock_killable(l->folio);
	} else {
		folio_lock(l->folio);
		l->result = 0;
	}
	l->got_lock = l->result == 0;
	if (l->got_lock) {
		l->seen = READ_ONCE(shared_value);
		folio_unlock(l->folio);
	}
	complete(&l->done);
	return 0;
}

static struct task_struct *start_locker(Locker *l, struct folio *folio, bool killable)
{
	l->folio = folio;
	l->seen = -1;
	l->result = 1;
	l->killable = killable;
	l->got_lock = false;
	init_completion(&l->started);
	init_completion(&l->done);
	struct task_struct *k = kthread_run(locker_fn, l, "filemap-locker");
	if (!IS_ERR(k))
		wait_for_completion(&l->started);
	l->task = k;
	return k;
}

/* Lets the other thread run into its sleep. */
static void let_others_run(void) { schedule_timeout_uninterruptible(HZ / 50 + 1); }

/* A new folio the case holds locked, and a thread asleep trying to lock
 * it; nullptr if either could not be had. */
static struct folio *locked_with_waiter(Locker *l, bool killable)
{
	struct folio *folio = folio_alloc(GFP_KERNEL, 0);

	if (!folio)
		return nullptr;
	folio_lock(folio);
	if (IS_ERR(start_locker(l, folio, killable))) {
		folio_unlock(folio);
		folio_put(folio);
		return nullptr;
	}
	let_others_run();
	return folio;
}

} // namespace filemap_ktest

KTEST(filemap, a_contended_lock_waits_for_the_holder)
{
	static Locker l;

	shared_value = 0;
	struct folio *folio = locked_with_waiter(&l, false);
	KTEST_ASSERT(t, folio != nullptr);
	/* Still the case's: the other thread sleeps on the queue. */
	KTEST_EXPECT(t, !completion_done(&l.done));
	KTEST_EXPECT(t, folio_test_waiters(folio));
	WRITE_ONCE(shared_value, 42);
	folio_unlock(folio);

	wait_for_completion(&l.done);
	KTEST_EXPECT(t, l.got_lock);
	KTEST_EXPECT_EQ(t, l.seen, 42);
	KTEST_EXPECT(t, !folio_test_locked(folio));
	folio_put(folio);
}

namespace filemap_ktest {

struct MigrationWaiter {
	swp_entry_t entry;
	spinlock_t ptl;
	struct completion started, done;
};

static int migration_waiter_fn(void *arg)
{
	auto *w = static_cast<MigrationWaiter *>(arg);

	complete(&w->started);
	spin_lock(&w->ptl);
	migration_entry_wait_on_locked(w->entry, &w->ptl);
	complete(&w->done);
	return 0;
}

} // namespace filemap_ktest

/* A fault on a migration entry that carries the accessed and dirty bits
 * above the frame number sleeps on the folio of that frame, not of the
 * whole offset, and wakes when migration unlocks it. */
KTEST(filemap, a_migration_entry_with_its_access_bits_waits_on_its_folio)
{
	static filemap_ktest::MigrationWaiter w;
	struct folio *folio = folio_alloc(GFP_KERNEL, 0);

	KTEST_ASSERT(t, folio != nullptr);
	folio_lock(folio);
	w.entry = make_migration_entry_dirty(make_migration_entry_young(make_readable_migration_entry(folio_pfn(folio))));
	KTEST_EXPECT_EQ(t, swp_offset_pfn(w.entry), folio_pfn(folio));
	spin_lock_init(&w.ptl);
	init_completion(&w.started);
	init_completion(&w.done);
	struct task_struct *k = kthread_run(filemap_ktest::migration_waiter_fn, &w, "filemap-migwait");
	if (IS_ERR(k)) {
		folio_unlock(folio);
		folio_put(folio);
		KTEST_ASSERT(t, !IS_ERR(k));
	}
	wait_for_completion(&w.started);
	filemap_ktest::let_others_run();
	KTEST_EXPECT(t, !completion_done(&w.done));
	KTEST_EXPECT(t, folio_test_waiters(folio));
	folio_unlock(folio);
	wait_for_completion(&w.done);
	folio_put(folio);
}

KTEST(filemap, a_handoff_gives_the_waiter_the_lock_directly)
{
	static Locker l;
	int saved = sysctl_page_lock_unfairness;

	/* No fair rounds: the first queueing asks for hand-off. */
	sysctl_page_lock_unfairness = 0;
	shared_value = 0;
	struct folio *folio = locked_with_waiter(&l, false);
	if (!folio)
		sysctl_page_lock_unfairness = saved;
	KTEST_ASSERT(t, folio != nullptr);

	WRITE_ONCE(shared_value, 7);
	folio_unlock(folio);
	/* The unlock itself took the lock for the waiter: the case cannot
	 * have it back until it lets go. */
	bool relocked_at_once = folio_trylock(folio);
	wait_for_completion(&l.done);
	sysctl_page_lock_unfairness = saved;

	KTEST_EXPECT(t, !relocked_at_once);
	KTEST_EXPECT_EQ(t, l.seen, 7);
	if (relocked_at_once)
		folio_unlock(folio);
	folio_put(folio);
}

KTEST(filemap, a_killable_lock_gives_up_on_a_fatal_signal)
{
	static Locker l;
	struct folio *folio = locked_with_waiter(&l, true);

	KTEST_ASSERT(t, folio != nullptr);
	KTEST_EXPECT(t, !completion_done(&l.done));
	struct task_struct *k = l.task;

	/* Make the kill pending the way delivery does, so that the test
	 * does not depend on whether kernel threads accept SIGKILL. */
	spin_lock_irq(&k->sighand->siglock);
	sigaddset(&k->pending.signal, SIGKILL);
	signal_wake_up_state(k, TASK_WAKEKILL);
	spin_unlock_irq(&k->sighand->siglock);

	wait_for_completion(&l.done);
	KTEST_EXPECT_EQ(t, l.result, -EINTR);
	KTEST_EXPECT(t, !l.got_lock);
	/* The case's lock is untouched. */
	KTEST_EXPECT(t, folio_test_locked(folio));
	folio_unlock(folio);
	folio_put(folio);
}

KTEST(filemap, a_failed_read_unlocks_without_marking_up_to_date)
{
	static Locker l;
	struct folio *folio = locked_with_waiter(&l, false);

	KTEST_ASSERT(t, folio != nullptr);
	folio_end_read(folio, false);
	wait_for_completion(&l.done);
	KTEST_EXPECT(t, l.got_lock);
	KTEST_EXPECT(t, !folio_test_uptodate(folio));

	folio_lock(folio);
	folio_end_read(folio, true);
	KTEST_EXPECT(t, folio_test_uptodate(folio));
	KTEST_EXPECT(t, !folio_test_locked(folio));
	folio_put(folio);
}

KTEST(filemap, truncation_zeroes_the_tail_and_drops_later_folios)
{
	TestMapping tm;

	for (pgoff_t i = 0; i < 4; i++)
		KTEST_ASSERT(t, add_folio(&tm.m, i, 0, 0xaa) != nullptr);

	truncate_inode_pages(&tm.m, PAGE_SIZE + 100);
	KTEST_EXPECT_EQ(t, tm.m.nrpages, 2UL);
	struct folio *f0 = filemap_get_folio(&tm.m, 0);
	struct folio *f1 = filemap_get_folio(&tm.m, 1);
	KTEST_ASSERT(t, !IS_ERR(f0) && !IS_ERR(f1));
	KTEST_EXPECT(t, filled_with(f0, 0, PAGE_SIZE, 0xaa));
	KTEST_EXPECT(t, filled_with(f1, 0, 100, 0xaa));
	KTEST_EXPECT(t, filled_with(f1, 100, PAGE_SIZE, 0));
	KTEST_EXPECT_EQ(t, PTR_ERR(filemap_get_folio(&tm.m, 2)), -ENOENT);
	KTEST_EXPECT_EQ(t, PTR_ERR(filemap_get_folio(&tm.m, 3)), -ENOENT);
	folio_put(f0);
	folio_put(f1);
}

KTEST(filemap, truncating_inside_a_dirty_large_folio_keeps_and_zeroes_it)
{
	TestMapping tm;

	mapping_set_large_folios(&tm.m);
	struct folio *big = add_folio(&tm.m, 0, 2, 0xbb);
	struct folio *next = add_folio(&tm.m, 4, 0, 0xcc);
	KTEST_ASSERT(t, big && next);
	folio_get(big);
	/* Dirty: its data outside the range exists nowhere else. */
	folio_set_dirty(big);

	/* Bytes 100..5000 of the 16 KiB folio. */
	truncate_inode_pages_range(&tm.m, 100, 5000);
	KTEST_EXPECT_EQ(t, tm.m.nrpages, 5UL);
	KTEST_EXPECT(t, big->mapping == &tm.m);
	KTEST_EXPECT(t, filled_with(big, 0, 100, 0xbb));
	KTEST_EXPECT(t, filled_with(big, 100, 5001, 0));
	KTEST_EXPECT(t, filled_with(big, 5001, 4 * PAGE_SIZE, 0xbb));
	KTEST_EXPECT(t, filled_with(next, 0, PAGE_SIZE, 0xcc));
	folio_clear_dirty(big);

	/* A folio wholly inside the range goes, whatever its size. */
	truncate_inode_pages_range(&tm.m, 0, 4 * PAGE_SIZE - 1);
	KTEST_EXPECT_EQ(t, tm.m.nrpages, 1UL);
	KTEST_EXPECT(t, big->mapping == nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(filemap_get_folio(&tm.m, 2)), -ENOENT);
	folio_put(big);
}

KTEST(filemap, truncating_inside_one_page_touches_only_it)
{
	TestMapping tm;

	for (pgoff_t i = 0; i < 3; i++)
		KTEST_ASSERT(t, add_folio(&tm.m, i, 0, 0x5a) != nullptr);
	/* Bytes 4196..4295 of page 1. */
	truncate_inode_pages_range(&tm.m, PAGE_SIZE + 100, PAGE_SIZE + 199);
	KTEST_EXPECT_EQ(t, tm.m.nrpages, 3UL);
	struct folio *f1 = filemap_get_folio(&tm.m, 1);
	KTEST_ASSERT(t, !IS_ERR(f1));
	KTEST_EXPECT(t, filled_with(f1, 0, 100, 0x5a));
	KTEST_EXPECT(t, filled_with(f1, 100, 200, 0));
	KTEST_EXPECT(t, filled_with(f1, 200, PAGE_SIZE, 0x5a));
	folio_put(f1);

	/* An empty mapping: nothing to do. */
	TestMapping empty;
	truncate_inode_pages(&empty.m, 0);
	KTEST_EXPECT(t, mapping_empty(&empty.m));
}

namespace filemap_ktest {

struct Truncator {
	struct address_space *mapping;
	struct completion done;
};

static int truncator_fn(void *arg)
{
	auto *tr = static_cast<Truncator *>(arg);

	truncate_inode_pages(tr->mapping, 0);
	complete(&tr->done);
	return 0;
}

} // namespace filemap_ktest

KTEST(filemap, truncation_waits_for_a_locked_folio_and_removes_shadows)
{
	static Truncator tr;
	TestMapping tm;
	struct folio *f = add_folio(&tm.m, 2, 0, 0x11);

	KTEST_ASSERT(t, f != nullptr);
	KTEST_ASSERT(t, !xa_is_err(xa_store(&tm.m.i_pages, 9, xa_mk_value(3), GFP_KERNEL)));
	/* Someone else holds the folio: the first pass skips it, the second
	 * waits for it. */
	folio_get(f);
	folio_lock(f);
	tr.mapping = &tm.m;
	init_completion(&tr.done);
	struct task_struct *k = kthread_run(truncator_fn, &tr, "filemap-trunc");
	if (IS_ERR(k)) {
		folio_unlock(f);
		folio_put(f);
		KTEST_ASSERT(t, !IS_ERR(k));
	}
	let_others_run();
	KTEST_EXPECT(t, !completion_done(&tr.done));
	KTEST_EXPECT(t, f->mapping == &tm.m);
	folio_unlock(f);
	wait_for_completion(&tr.done);
	KTEST_EXPECT(t, mapping_empty(&tm.m));
	KTEST_EXPECT(t, f->mapping == nullptr);
	KTEST_EXPECT_EQ(t, tm.m.nrpages, 0UL);
	folio_put(f);
}

KTEST(filemap, invalidation_keeps_busy_folios_and_counts_shadows)
{
	TestMapping tm;
	struct folio *clean = add_folio(&tm.m, 0, 0, 0);
	struct folio *locked = add_folio(&tm.m, 1, 0, 0);
	struct folio *held = add_folio(&tm.m, 2, 0, 0);
	struct folio *dirty = add_folio(&tm.m, 3, 0, 0);

	KTEST_ASSERT(t, clean && locked && held && dirty);
	KTEST_ASSERT(t, !xa_is_err(xa_store(&tm.m.i_pages, 4, xa_mk_value(1), GFP_KERNEL)));
	folio_lock(locked);
	folio_get(held);
	folio_set_dirty(dirty);

	/* The clean folio and the shadow go. */
	KTEST_EXPECT_EQ(t, invalidate_mapping_pages(&tm.m, 0, 10), 2UL);
	KTEST_EXPECT_EQ(t, tm.m.nrpages, 3UL);
	KTEST_EXPECT(t, filemap_get_entry(&tm.m, 0) == nullptr);
	KTEST_EXPECT(t, xa_load(&tm.m.i_pages, 4) == nullptr);
	KTEST_EXPECT(t, locked->mapping == &tm.m);
	KTEST_EXPECT(t, held->mapping == &tm.m);
	KTEST_EXPECT(t, dirty->mapping == &tm.m);

	folio_unlock(locked);
	folio_put(held);
	folio_clear_dirty(dirty);
}

namespace filemap_ktest {

static int laundered;

/* Writes the folio "out": it is clean afterwards. */
static int test_launder_folio(struct folio *folio)
{
	laundered++;
	folio_clear_dirty(folio);
	return 0;
}

static const struct address_space_operations launder_aops = {.launder_folio = test_launder_folio};

} // namespace filemap_ktest

KTEST(filemap, forced_invalidation_launders_or_reports_busy)
{
	TestMapping tm;
	struct folio *clean = add_folio(&tm.m, 0, 0, 0);
	struct folio *dirty = add_folio(&tm.m, 1, 0, 0);

	KTEST_ASSERT(t, clean && dirty);
	folio_set_dirty(dirty);

	/* Without a launder operation a dirty folio cannot go. */
	KTEST_EXPECT_EQ(t, invalidate_inode_pages2(&tm.m), -EBUSY);
	KTEST_EXPECT(t, filemap_get_entry(&tm.m, 0) == nullptr);
	KTEST_EXPECT(t, dirty->mapping == &tm.m);
	KTEST_EXPECT_EQ(t, tm.m.nrpages, 1UL);

	/* With one, it is written first and then dropped. */
	laundered = 0;
	tm.m.a_ops = &launder_aops;
	KTEST_EXPECT_EQ(t, invalidate_inode_pages2_range(&tm.m, 0, 5), 0);
	KTEST_EXPECT_EQ(t, laundered, 1);
	KTEST_EXPECT(t, mapping_empty(&tm.m));
}

namespace filemap_ktest {

struct BitWaiter {
	struct folio *folio;
	struct completion started;
	struct completion done;
};

static int bit_waiter_fn(void *arg)
{
	auto *w = static_cast<BitWaiter *>(arg);

	complete(&w->started);
	folio_wait_bit(w->folio, PG_writeback);
	complete(&w->done);
	return 0;
}

} // namespace filemap_ktest

KTEST(filemap, a_wake_reaches_only_waiters_of_its_bit)
{
	static BitWaiter w;
	static Locker l;

	/* The case holds the lock; one thread waits for the lock, another for
	 * the write-back bit of the same folio, on the same queue. */
	struct folio *folio = locked_with_waiter(&l, false);
	KTEST_ASSERT(t, folio != nullptr);
	set_bit(PG_writeback, &folio->flags);
	w.folio = folio;
	init_completion(&w.started);
	init_completion(&w.done);
	struct task_struct *k = kthread_run(bit_waiter_fn, &w, "filemap-bitwait");
	if (IS_ERR(k)) {
		clear_bit(PG_writeback, &folio->flags);
		folio_unlock(folio);
		wait_for_completion(&l.done);
		folio_put(folio);
		KTEST_ASSERT(t, !IS_ERR(k));
	}
	wait_for_completion(&w.started);
	let_others_run();

	clear_bit(PG_writeback, &folio->flags);
	folio_wake_bit(folio, PG_writeback);
	wait_for_completion(&w.done);
	/* The locker still sleeps, so the waiters bit stays. */
	let_others_run();
	KTEST_EXPECT(t, !completion_done(&l.done));
	KTEST_EXPECT(t, folio_test_waiters(folio));

	folio_unlock(folio);
	wait_for_completion(&l.done);
	KTEST_EXPECT(t, l.got_lock);
	folio_put(folio);
}
