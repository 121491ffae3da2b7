/* Host tests on a user address space: a fresh one, current while the test
 * runs; with `pages` non-zero it has one anonymous private region of that
 * many pages at BASE, and mmap_lock is held for writing. */
#pragma once

#include <gtest/gtest.h>

#include <korvu/mempolicy.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

/* The policy cache, made once for every test of this program that needs
 * it. */
inline void numa_policy_init_once()
{
	[[maybe_unused]] static const bool init = (numa_policy_init(), true);
}

class UserMm : public ::testing::Test {
public:
	static constexpr unsigned long K = 4096, BASE = 0x10000000;

protected:
	explicit UserMm(unsigned long pages = 16, unsigned long prot = PROT_READ | PROT_WRITE)
		: pages_(pages), prot_(prot)
	{
	}
	void SetUp() override
	{
		[[maybe_unused]] static const bool caches = (maple_tree_init(), proc_caches_init(), anon_vma_init(), true);
		const struct rlimit stack = {8UL << 20, RLIM_INFINITY};

		mm_ = mm_alloc();
		ASSERT_NE(mm_, nullptr);
		saved_mm_ = current->mm;
		current->mm = mm_;
		arch_pick_mmap_layout(mm_, &stack);
		if (!pages_)
			return;
		ASSERT_EQ(vm_mmap(nullptr, BASE, pages_ * K, prot_, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), BASE);
		mmap_write_lock(mm_);
		vma_ = vma_lookup(mm_, BASE);
		ASSERT_NE(vma_, nullptr);
	}
	void TearDown() override
	{
		if (pages_)
			mmap_write_unlock(mm_);
		current->mm = saved_mm_;
		mmput(mm_);
	}

	unsigned long pages_, prot_;
	struct mm_struct *mm_ = nullptr, *saved_mm_ = nullptr;
	struct vm_area_struct *vma_ = nullptr;
};
