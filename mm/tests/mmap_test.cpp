// Regions of an address space: lookups by address and the region write
// lock, on real address spaces from mm_alloc.
#include <gtest/gtest.h>

#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/sched.h>

#include <random>
#include <vector>

namespace mmap_test {

namespace {

constexpr unsigned long K = 4096;

/* A fresh address space and regions stored straight into its tree. */
class Regions : public ::testing::Test {
protected:
	void SetUp() override
	{
		/* Start-up creates the node and record caches once. */
		[[maybe_unused]] static const bool caches = (maple_tree_init(), proc_caches_init(), true);
		mm_ = mm_alloc();
		ASSERT_NE(mm_, nullptr);
		mmap_write_lock(mm_);
	}
	void TearDown() override
	{
		MA_STATE(mas, &mm_->mm_mt, 0, 0);
		void *entry;

		mas_for_each(&mas, entry, ULONG_MAX)
		{
			struct vm_area_struct *vma = (struct vm_area_struct *)entry;

			mas_store_gfp(&mas, nullptr, GFP_KERNEL);
			mm_->map_count--;
			__vm_area_free(vma);
		}
		mmap_write_unlock(mm_);
		mmput(mm_);
	}
	struct vm_area_struct *add(unsigned long start, unsigned long end, vm_flags_t flags = 0)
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

	struct mm_struct *mm_ = nullptr;
};

TEST_F(Regions, FindVmaReturnsTheRegionAtOrAboveTheAddress)
{
	struct vm_area_struct *a = add(0x10 * K, 0x20 * K), *b = add(0x40 * K, 0x50 * K);
	const struct {
		unsigned long addr;
		struct vm_area_struct *expect;
	} cases[] = {
		{0, a}, {0x10 * K, a}, {0x20 * K - 1, a}, {0x20 * K, b}, {0x30 * K, b}, {0x50 * K - 1, b},
		{0x50 * K, nullptr}, {ULONG_MAX, nullptr},
	};

	for (const auto &c : cases) {
		EXPECT_EQ(find_vma(mm_, c.addr), c.expect) << std::hex << c.addr;
		EXPECT_EQ(vma_lookup(mm_, c.addr), c.expect && c.expect->vm_start <= c.addr ? c.expect : nullptr)
			<< std::hex << c.addr;
	}
}

TEST_F(Regions, IntersectionExcludesTouchingRegions)
{
	struct vm_area_struct *a = add(0x10 * K, 0x20 * K), *b = add(0x40 * K, 0x50 * K);

	/* Ending exactly at start or starting exactly at end: no overlap. */
	EXPECT_EQ(find_vma_intersection(mm_, 0x20 * K, 0x40 * K), nullptr);
	EXPECT_EQ(find_vma_intersection(mm_, 0x0, 0x10 * K), nullptr);
	EXPECT_EQ(find_vma_intersection(mm_, 0x1f * K, 0x40 * K), a);
	EXPECT_EQ(find_vma_intersection(mm_, 0x20 * K, 0x41 * K), b);
	EXPECT_EQ(find_vma_intersection(mm_, 0x0, ULONG_MAX), a);
	EXPECT_EQ(find_vma_intersection(mm_, 0x30 * K, 0x30 * K), nullptr);
}

TEST_F(Regions, FindVmaPrevGivesThePredecessor)
{
	struct vm_area_struct *a = add(0x10 * K, 0x20 * K), *b = add(0x40 * K, 0x50 * K), *prev = a;

	/* Below the first region: that region, no predecessor. */
	EXPECT_EQ(find_vma_prev(mm_, 0x1000, &prev), a);
	EXPECT_EQ(prev, nullptr);
	/* Inside a region: it and the one before. */
	EXPECT_EQ(find_vma_prev(mm_, 0x45 * K, &prev), b);
	EXPECT_EQ(prev, a);
	/* In a gap: the region above and the one below. */
	EXPECT_EQ(find_vma_prev(mm_, 0x30 * K, &prev), b);
	EXPECT_EQ(prev, a);
	/* Above everything: none, and the last region. */
	EXPECT_EQ(find_vma_prev(mm_, 0x60 * K, &prev), nullptr);
	EXPECT_EQ(prev, b);
}

TEST_F(Regions, WriteLocksEndWithTheAddressSpaceLock)
{
	struct vm_area_struct *a = add(0x10 * K, 0x20 * K);

	EXPECT_EQ(a->vm_lock_seq, UINT_MAX);
	EXPECT_EQ(mm_->mm_lock_seq.sequence & 1, 1U);
	vma_start_write(a);
	EXPECT_TRUE(vma_is_write_locked(a));
	vm_flags_set(a, VM_READ);
	EXPECT_EQ(a->vm_flags, VM_READ);
	mmap_write_unlock(mm_);
	/* Nothing touched the region, yet it is no longer write-locked. */
	EXPECT_EQ(mm_->mm_lock_seq.sequence & 1, 0U);
	EXPECT_FALSE(vma_is_write_locked(a));
	mmap_write_lock(mm_);
	EXPECT_FALSE(vma_is_write_locked(a));
}

/* The searches run on the current task's address space. */
class FreeArea : public Regions {
protected:
	void SetUp() override
	{
		Regions::SetUp();
		saved_mm_ = current->mm;
		saved_gap_ = stack_guard_gap;
		current->mm = mm_;
		stack_guard_gap = 4 * K;
	}
	void TearDown() override
	{
		current->mm = saved_mm_;
		stack_guard_gap = saved_gap_;
		Regions::TearDown();
	}

	struct mm_struct *saved_mm_ = nullptr;
	unsigned long saved_gap_ = 0;
};

/* A window of pages above mmap_min_addr that the model tracks. */
constexpr unsigned long W0 = 0x100000, WPAGES = 256;

/* Pages taken by a region or by the guard gap below a stack. A guard gap
 * only keeps new mappings out of the free range right below its stack:
 * a region already inside it (added before, lower) ends its reach. */
struct Model {
	std::vector<bool> taken = std::vector<bool>(WPAGES, false);
	unsigned long prev_end = 0;

	void add(unsigned long first, unsigned long pages, bool stack, unsigned long guard_pages)
	{
		unsigned long from = stack ? (first > guard_pages ? first - guard_pages : 0) : first;

		if (from < prev_end)
			from = prev_end;
		prev_end = first + pages;

		for (unsigned long p = from; p < first + pages; p++)
			taken[p] = true;
	}
	/* First page of the lowest (or highest) free run of len pages inside
	 * [lo, hi), or -1. */
	long find(unsigned long len, unsigned long lo, unsigned long hi, bool topdown) const
	{
		long best = -1;

		for (unsigned long s = lo; s + len <= hi; s++) {
			bool free = true;

			for (unsigned long p = s; p < s + len && free; p++)
				free = !taken[p];
			if (free) {
				best = (long)s;
				if (!topdown)
					break;
			}
		}
		return best;
	}
};

TEST_F(FreeArea, SearchesMatchAModelWithStackGuards)
{
	std::mt19937 rng(20);

	for (int round = 0; round < 60; round++) {
		Model model;
		unsigned long page = rng() % 8;

		TearDown();
		SetUp();
		/* Regions of 1-12 pages with gaps of 0-20 pages; some stacks. */
		while (true) {
			unsigned long pages = 1 + rng() % 12;
			bool stack = rng() % 4 == 0;

			if (page + pages > WPAGES)
				break;
			add(W0 + page * K, W0 + (page + pages) * K, stack ? VM_GROWSDOWN : 0);
			model.add(page, pages, stack, 4);
			page += pages + rng() % 21;
		}
		for (int q = 0; q < 40; q++) {
			unsigned long len = 1 + rng() % 16, lo = rng() % 64, hi = WPAGES - rng() % 64;
			bool topdown = rng() % 2;
			struct vm_unmapped_area_info info = {};

			info.flags = topdown ? VM_UNMAPPED_AREA_TOPDOWN : 0;
			info.length = len * K;
			info.low_limit = W0 + lo * K;
			info.high_limit = W0 + hi * K;
			long first = model.find(len, lo, hi, topdown);
			unsigned long got = vm_unmapped_area(&info);

			if (first < 0)
				EXPECT_EQ(got, (unsigned long)-ENOMEM) << round << "/" << q;
			else
				EXPECT_EQ(got, W0 + (unsigned long)first * K) << round << "/" << q << (topdown ? " down" : " up");
		}
	}
}

TEST_F(FreeArea, AlignmentAndStartGap)
{
	add(W0, W0 + 3 * K);
	add(W0 + 40 * K, W0 + 50 * K);
	struct vm_unmapped_area_info info = {};

	/* Bottom-up: above the first region, 16 KiB aligned plus 4 KiB. */
	info.length = 8 * K;
	info.low_limit = W0;
	info.high_limit = W0 + 64 * K;
	info.align_mask = 16 * K - 1;
	info.align_offset = 4 * K;
	EXPECT_EQ(vm_unmapped_area(&info), W0 + 4 * K);
	/* A start gap keeps a page free below the result. */
	info.align_mask = 0;
	info.align_offset = 0;
	info.start_gap = K;
	EXPECT_EQ(vm_unmapped_area(&info), W0 + 4 * K);
	/* Top-down: the free range must hold the length plus the alignment
	 * slack (the 14 pages above the second region do not); the start is
	 * aligned down from its end. */
	info.flags = VM_UNMAPPED_AREA_TOPDOWN;
	info.start_gap = 0;
	info.align_mask = 16 * K - 1;
	info.align_offset = 0;
	EXPECT_EQ(vm_unmapped_area(&info), W0 + 32 * K);
	info.high_limit = W0 + 38 * K;
	EXPECT_EQ(vm_unmapped_area(&info), W0 + 16 * K);
	/* A length whose padding wraps. */
	info.length = ULONG_MAX - 4 * K;
	EXPECT_EQ(vm_unmapped_area(&info), (unsigned long)-ENOMEM);
	info.flags = 0;
	EXPECT_EQ(vm_unmapped_area(&info), (unsigned long)-ENOMEM);
}

TEST_F(FreeArea, HintsAndTheTopDownFallback)
{
	mm_->task_size = 0x7ffffffff000UL;
	mm_->mmap_base = W0 + 64 * K;
	mm_->mmap_legacy_base = PAGE_ALIGN(mm_->task_size / 3);
	set_bit(MMF_TOPDOWN, &mm_->flags);
	add(W0 + 8 * K, W0 + 16 * K);

	/* A hint inside a region is ignored; a free one is taken as is. */
	EXPECT_EQ(get_unmapped_area(nullptr, W0 + 10 * K, 4 * K, 0, 0), W0 + 60 * K);
	EXPECT_EQ(get_unmapped_area(nullptr, W0 + 20 * K, 4 * K, 0, 0), W0 + 20 * K);
	/* A hint just below a stack's guard gap does not fit. */
	add(W0 + 32 * K, W0 + 40 * K, VM_GROWSDOWN);
	EXPECT_EQ(get_unmapped_area(nullptr, W0 + 26 * K, 4 * K, 0, 0), W0 + 60 * K);
	EXPECT_EQ(get_unmapped_area(nullptr, W0 + 24 * K, 4 * K, 0, 0), W0 + 24 * K);
	/* Nothing fits below the base: the legacy range from its own base
	 * is searched bottom-up. Whole 2 MiB pieces start on a boundary. */
	EXPECT_EQ(get_unmapped_area(nullptr, 0, (1UL << 30) + K, 0, 0), mm_->mmap_legacy_base);
	EXPECT_EQ(get_unmapped_area(nullptr, 0, 1UL << 30, 0, 0), ALIGN(mm_->mmap_legacy_base, PMD_SIZE));
	/* Too long for the address space. */
	EXPECT_EQ(get_unmapped_area(nullptr, 0, mm_->task_size, 0, 0), (unsigned long)-ENOMEM);
}

TEST(StackGuardGap, ParameterTakesPagesAndNothingElse)
{
	unsigned long saved = stack_guard_gap;
	char sixteen[] = "16", trailing[] = "16k";

	EXPECT_EQ(cmdline_parse_stack_guard_gap(sixteen), 1);
	EXPECT_EQ(stack_guard_gap, 16 * K);
	EXPECT_EQ(cmdline_parse_stack_guard_gap(trailing), 1);
	EXPECT_EQ(stack_guard_gap, 16 * K);
	stack_guard_gap = saved;
}

} // namespace

} // namespace mmap_test
