// Regions of an address space: lookups by address and the region write
// lock, on real address spaces from mm_alloc.
#include <gtest/gtest.h>

#include <korvu/mm.h>
#include <korvu/mmap_lock.h>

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
	struct vm_area_struct *add(unsigned long start, unsigned long end)
	{
		struct vm_area_struct *vma = vm_area_alloc(mm_);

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

} // namespace

} // namespace mmap_test
