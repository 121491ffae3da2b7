// The page-table walker over tables built by hand in a fresh address
// space: what each callback sees across regions, gaps, missing levels,
// table boundaries and huge entries, how callback results steer the walk,
// and the single-address folio lookup.
#include <gtest/gtest.h>

#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/pagewalk.h>
#include <korvu/pgtable.h>
#include <korvu/swapops.h>
#include <korvu/tlb.h>

#include <string>
#include <vector>

namespace pagewalk_test {

namespace {

constexpr unsigned long K = 4096, M2 = 0x200000, G1 = 0x40000000;

struct Event {
	char kind; /* 'e' PTE, 'h' hole, 'm' PMD, 'v' region start, 'p' region end */
	unsigned long start, end;
	int depth; /* holes: depth; PTEs: 1 when the entry is present */
	bool operator==(const Event &o) const = default;
};

std::ostream &operator<<(std::ostream &os, const Event &e)
{
	return os << e.kind << '(' << std::hex << e.start << ',' << e.end << std::dec << ',' << e.depth << ')';
}

/* What a walk saw, and how its callbacks are to answer. */
struct Recorder {
	std::vector<Event> events;
	int stop_at_present = 0;	/* the n-th present PTE answers 7 */
	int test_answer = 0;		/* test_walk's answer for the first region */
	int pre_answer = 0;
	int pmd_action = ACTION_SUBTREE; /* set on huge PMDs */
	int again_once = 0;		/* PMD entries still to answer ACTION_AGAIN */
	int presents = 0;
	int tests = 0;
};

Recorder *rec(struct mm_walk *walk) { return (Recorder *)walk->private_; }

int on_pte(pte_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk)
{
	bool present = !pte_none(ptep_get(pte));

	rec(walk)->events.push_back({'e', addr, next, present});
	if (present && ++rec(walk)->presents == rec(walk)->stop_at_present)
		return 7;
	return 0;
}

int on_hole(unsigned long addr, unsigned long next, int depth, struct mm_walk *walk)
{
	rec(walk)->events.push_back({'h', addr, next, depth});
	return 0;
}

int on_pmd(pmd_t *pmd, unsigned long addr, unsigned long next, struct mm_walk *walk)
{
	Recorder *r = rec(walk);

	if (!pmd_leaf(pmdp_get(pmd)))
		return 0;
	r->events.push_back({'m', addr, next, 0});
	if (r->again_once) {
		r->again_once--;
		walk->action = ACTION_AGAIN;
	} else {
		walk->action = (enum page_walk_action)r->pmd_action;
	}
	return 0;
}

int on_test(unsigned long addr, unsigned long next, struct mm_walk *walk)
{
	return rec(walk)->tests++ ? 0 : rec(walk)->test_answer;
}

int on_pre(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	rec(walk)->events.push_back({'v', start, end, 0});
	return rec(walk)->pre_answer;
}

void on_post(struct mm_walk *walk) { rec(walk)->events.push_back({'p', walk->vma->vm_start, walk->vma->vm_end, 0}); }

const struct mm_walk_ops pte_ops = {.pte_entry = on_pte, .pte_hole = on_hole, .walk_lock = PGWALK_RDLOCK};
const struct mm_walk_ops pte_only_ops = {.pte_entry = on_pte, .walk_lock = PGWALK_RDLOCK};
const struct mm_walk_ops pmd_ops = {.pmd_entry = on_pmd, .pte_entry = on_pte, .walk_lock = PGWALK_RDLOCK};
const struct mm_walk_ops region_ops = {.pte_entry = on_pte,
				       .pte_hole = on_hole,
				       .test_walk = on_test,
				       .pre_vma = on_pre,
				       .post_vma = on_post,
				       .walk_lock = PGWALK_WRLOCK};

/* A fresh address space with regions stored straight into its tree and
 * entries written straight into its tables. */
class Walker : public ::testing::Test {
protected:
	void SetUp() override
	{
		[[maybe_unused]] static const bool caches = (maple_tree_init(), proc_caches_init(), true);
		mm_ = mm_alloc();
		ASSERT_NE(mm_, nullptr);
		mmap_write_lock(mm_);
	}
	void TearDown() override
	{
		spinlock_t *ptl;

		for (unsigned long addr : ptes_) {
			pte_t *pte = get_locked_pte(mm_, addr, &ptl);

			pte_clear(mm_, addr, pte);
			pte_unmap_unlock(pte, ptl);
		}
		for (pmd_t *pmd : huge_)
			pmd_clear(pmd);
		for (struct page *page : pages_)
			__free_page(page);

		MA_STATE(mas, &mm_->mm_mt, 0, 0);
		void *entry;

		mas_for_each(&mas, entry, ULONG_MAX)
		{
			mas_store_gfp(&mas, nullptr, GFP_KERNEL);
			mm_->map_count--;
			__vm_area_free((struct vm_area_struct *)entry);
		}
		struct mmu_gather tlb;

		tlb_gather_mmu_fullmm(&tlb, mm_);
		free_pgd_range(&tlb, 0, task_size_max(), 0, 0);
		tlb_finish_mmu(&tlb);
		mmap_write_unlock(mm_);
		mmput(mm_);
	}
	struct vm_area_struct *add(unsigned long start, unsigned long end, vm_flags_t flags = VM_READ | VM_WRITE)
	{
		struct vm_area_struct *vma = vm_area_alloc(mm_);

		vm_flags_init(vma, flags);
		vma->vm_start = start;
		vma->vm_end = end;
		MA_STATE(mas, &mm_->mm_mt, start, end - 1);

		EXPECT_EQ(mas_store_gfp(&mas, vma, GFP_KERNEL), 0);
		mm_->map_count++;
		return vma;
	}
	void set(unsigned long addr, pte_t val)
	{
		spinlock_t *ptl;
		pte_t *pte = get_locked_pte(mm_, addr, &ptl);

		ASSERT_NE(pte, nullptr);
		set_pte_at(mm_, addr, pte, val);
		pte_unmap_unlock(pte, ptl);
		ptes_.push_back(addr);
	}
	void map(unsigned long addr, unsigned long pfn = 0x1234) { set(addr, pfn_pte(pfn, PAGE_SHARED)); }
	/* A 2 MiB leaf at addr, with the tables above it. */
	void map_huge(unsigned long addr)
	{
		pmd_t *pmd = walk_to_pmd(mm_, addr);

		ASSERT_NE(pmd, nullptr);
		set_pmd(pmd, pmd_set_flags(pfn_pmd(0x200, PAGE_SHARED), _PAGE_PSE));
		huge_.push_back(pmd);
	}
	struct page *page()
	{
		struct page *p = alloc_page(GFP_KERNEL);

		EXPECT_NE(p, nullptr);
		pages_.push_back(p);
		return p;
	}

	struct mm_struct *mm_ = nullptr;
	std::vector<unsigned long> ptes_;
	std::vector<pmd_t *> huge_;
	std::vector<struct page *> pages_;
};

TEST_F(Walker, HolesAndEntriesAcrossRegionsGapsAndTableBoundaries)
{
	/* One region crossing two PMD boundaries, the PTE table between
	 * them missing; another region 1 GiB up with no tables at all. */
	add(M2 - 2 * K, 3 * M2 + 3 * K);
	add(G1, G1 + 2 * K);
	map(M2 - K);
	map(3 * M2);
	map(3 * M2 + 2 * K);
	Recorder r;

	ASSERT_EQ(walk_page_range(mm_, M2 - 8 * K, G1 + 4 * K, &pte_ops, &r), 0);
	const std::vector<Event> want = {
		{'h', M2 - 8 * K, M2 - 2 * K, -1}, /* the gap before the first region */
		{'e', M2 - 2 * K, M2 - K, 0},
		{'e', M2 - K, M2, 1},
		{'h', M2, 3 * M2, 3},		/* no PTE tables: one hole per PMD entry */
		{'e', 3 * M2, 3 * M2 + K, 1},
		{'e', 3 * M2 + K, 3 * M2 + 2 * K, 0},
		{'e', 3 * M2 + 2 * K, 3 * M2 + 3 * K, 1},
		{'h', 3 * M2 + 3 * K, G1, -1},
		{'h', G1, G1 + 2 * K, 2},	 /* no PMD table under this PUD entry */
		{'h', G1 + 2 * K, G1 + 4 * K, -1}, /* after the last region */
	};
	/* The two stretches of M2 each come as one hole per PMD entry. */
	std::vector<Event> got;
	for (const Event &e : r.events)
		if (!got.empty() && got.back().kind == 'h' && e.kind == 'h' && got.back().depth == 3 && e.depth == 3 &&
		    got.back().end == e.start)
			got.back().end = e.end;
		else
			got.push_back(e);
	EXPECT_EQ(got, want);
	EXPECT_EQ(r.presents, 3);
}

TEST_F(Walker, MissingTopLevelsReportTheirDepth)
{
	/* 512 GiB up: a root (or P4D) entry of its own, never filled. */
	const unsigned long far = 1UL << 39;
	Recorder r;

	add(M2, M2 + K);
	map(M2);
	add(far, far + 4 * K);
	ASSERT_EQ(walk_page_range(mm_, far, far + 4 * K, &pte_ops, &r), 0);
	ASSERT_EQ(r.events.size(), 1U);
	/* A folded P4D level reports its holes at the root's depth. */
	EXPECT_EQ(r.events[0], (Event{'h', far, far + 4 * K, pgtable_l5_enabled() ? 1 : 0}));
}

TEST_F(Walker, CallbackResultsSteerTheWalk)
{
	struct Case {
		const char *what;
		int stop_at_present, test_answer, pre_answer;
		int result;
		std::string kinds; /* the events in order */
	};
	const Case cases[] = {
		{"all walked", 0, 0, 0, 0, "veephveep"},
		{"second present entry stops with 7, after post_vma", 2, 0, 0, 7, "veephvep"},
		{"positive test skips only the first region", 0, 1, 0, 0, "hveep"},
		{"negative test ends the walk", 0, -5, 0, -5, ""},
		{"pre_vma's result ends it without post_vma", 0, 0, 9, 9, "v"},
	};
	add(M2, M2 + 2 * K);
	add(M2 + 4 * K, M2 + 6 * K);
	map(M2);
	map(M2 + 4 * K);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Recorder r;

		r.stop_at_present = c.stop_at_present;
		r.test_answer = c.test_answer;
		r.pre_answer = c.pre_answer;
		EXPECT_EQ(walk_page_range(mm_, M2, M2 + 6 * K, &region_ops, &r), c.result);
		std::string kinds;
		for (const Event &e : r.events)
			kinds += e.kind;
		EXPECT_EQ(kinds, c.kinds);
	}
}

TEST_F(Walker, RawFrameRegionsAreOneHoleWithoutTestWalk)
{
	Recorder r, quiet;

	add(M2, M2 + 4 * K, VM_READ | VM_PFNMAP | VM_IO);
	map(M2);
	ASSERT_EQ(walk_page_range(mm_, M2, M2 + 4 * K, &pte_ops, &r), 0);
	EXPECT_EQ(r.events, (std::vector<Event>{{'h', M2, M2 + 4 * K, -1}}));
	ASSERT_EQ(walk_page_range(mm_, M2, M2 + 4 * K, &pte_only_ops, &quiet), 0);
	EXPECT_TRUE(quiet.events.empty());
}

TEST_F(Walker, InvalidRangesCallNothing)
{
	struct vm_area_struct *vma = add(M2, M2 + 4 * K);
	Recorder r;

	map(M2);
	EXPECT_EQ(walk_page_range(mm_, M2, M2, &pte_ops, &r), -EINVAL);
	EXPECT_EQ(walk_page_range(mm_, M2 + K, M2, &pte_ops, &r), -EINVAL);
	EXPECT_EQ(walk_page_range(nullptr, M2, M2 + K, &pte_ops, &r), -EINVAL);
	EXPECT_EQ(walk_page_range_vma(vma, M2 - K, M2 + K, &pte_ops, &r), -EINVAL);
	EXPECT_EQ(walk_page_range_vma(vma, M2, M2 + 5 * K, &pte_ops, &r), -EINVAL);
	EXPECT_TRUE(r.events.empty());
	EXPECT_EQ(walk_page_range_vma(vma, M2 + K, M2 + 2 * K, &pte_ops, &r), 0);
	EXPECT_EQ(r.events, (std::vector<Event>{{'e', M2 + K, M2 + 2 * K, 0}}));
}

TEST_F(Walker, HugeEntriesAreKeptOrLookedAtAgainAsThePmdCallbackSays)
{
	struct vm_area_struct *vma = add(2 * M2, 3 * M2);
	Recorder cont, again;

	map_huge(2 * M2);
	cont.pmd_action = ACTION_CONTINUE;
	ASSERT_EQ(walk_page_vma(vma, &pmd_ops, &cont), 0);
	EXPECT_EQ(cont.events, (std::vector<Event>{{'m', 2 * M2, 3 * M2, 0}}));

	again.pmd_action = ACTION_CONTINUE;
	again.again_once = 1;
	ASSERT_EQ(walk_page_vma(vma, &pmd_ops, &again), 0);
	EXPECT_EQ(again.events, (std::vector<Event>{{'m', 2 * M2, 3 * M2, 0}, {'m', 2 * M2, 3 * M2, 0}}));
}

TEST_F(Walker, WalksWithoutRegionsSkipLeavesAndSeeEveryTable)
{
	Recorder r;

	/* No regions at all: only tables. */
	map_huge(2 * M2);
	map(3 * M2 + K);
	mmap_write_lock(&init_mm);
	ASSERT_EQ(walk_page_range_debug(mm_, 2 * M2, 3 * M2 + 2 * K, &pte_ops, nullptr, &r), 0);
	mmap_write_unlock(&init_mm);
	EXPECT_EQ(r.events, (std::vector<Event>{{'e', 3 * M2, 3 * M2 + K, 0}, {'e', 3 * M2 + K, 3 * M2 + 2 * K, 1}}));
}

TEST_F(Walker, FolioLookupHoldsTheTableLockOnlyWhenItFindsOne)
{
	struct vm_area_struct *vma = add(M2, M2 + 4 * K);
	struct page *mapped = page(), *migrating = page();
	struct folio_walk fw = {};
	struct folio *folio;

	map(M2, page_to_pfn(mapped));
	/* Migration keeps the page it moves locked. */
	SetPageLocked(migrating);
	set(M2 + K, swp_entry_to_pte(make_readable_migration_entry(page_to_pfn(migrating))));

	folio = folio_walk_start(&fw, vma, M2, 0);
	ASSERT_EQ(folio, page_folio(mapped));
	EXPECT_EQ(fw.page, mapped);
	EXPECT_EQ(fw.level, FW_LEVEL_PTE);
	EXPECT_EQ(pte_pfn(fw.pte), page_to_pfn(mapped));
	EXPECT_TRUE(spin_is_locked(fw.ptl));
	spinlock_t *ptl = fw.ptl;
	folio_walk_end(&fw, vma);
	EXPECT_FALSE(spin_is_locked(ptl));

	EXPECT_EQ(folio_walk_start(&fw, vma, M2 + K, 0), nullptr);
	EXPECT_FALSE(spin_is_locked(ptl));
	folio = folio_walk_start(&fw, vma, M2 + K, FW_WANT_MIGRATION);
	ASSERT_EQ(folio, page_folio(migrating));
	EXPECT_EQ(fw.page, nullptr);
	folio_walk_end(&fw, vma);

	/* An empty entry and an address with no tables. */
	EXPECT_EQ(folio_walk_start(&fw, vma, M2 + 2 * K, FW_WANT_MIGRATION), nullptr);
	EXPECT_FALSE(spin_is_locked(ptl));
	ClearPageLocked(migrating);
}

} // namespace

} // namespace pagewalk_test
