// Device huge entries: what a driver's huge fault stores for raw and
// device-map frames, how a second fault on the same range treats the
// entry there, the range that lies outside the region, and what
// get-user-pages gets from a device PMD.
#include <gtest/gtest.h>

#include <host/log_capture.h>
#include <korvu/err.h>
#include <korvu/huge_mm.h>
#include <korvu/mm_fault.h>
#include <korvu/pgtable.h>

#include "user_mm.h"

namespace huge_insert_test {

namespace {

constexpr unsigned long PMD_PAGES = 512;
/* Frames no memory backs: the entries name them and nothing reads them. */
constexpr unsigned long RAW_PFN = 0x4000000, OTHER_PFN = 0x4000200;

/* A 4 MiB private region at BASE (2 MiB aligned) marked for mixed maps,
 * with its page tables down to the PMD made. */
class HugeInsert : public UserMm {
protected:
	HugeInsert() : UserMm(2 * PMD_PAGES) {}
	void SetUp() override
	{
		UserMm::SetUp();
		vm_flags_set(vma_, VM_MIXEDMAP);
		pgd_t *pgd = pgd_offset(mm_, BASE);
		p4d_t *p4d = p4d_alloc(mm_, pgd, BASE);
		ASSERT_NE(p4d, nullptr);
		pud_ = pud_alloc(mm_, p4d, BASE);
		ASSERT_NE(pud_, nullptr);
		pmd_ = pmd_alloc(mm_, pud_, BASE);
		ASSERT_NE(pmd_, nullptr);
	}
	/* The frames were never pages: the entries go before the tear-down
	 * would look for folios behind them. */
	void TearDown() override
	{
		pmd_clear(pmd_);
		pmd_clear(pmd_ + 1);
		UserMm::TearDown();
	}
	vm_fault_t fault(unsigned long addr, unsigned long pfn, u64 kind, bool write)
	{
		struct vm_fault vmf = {};

		vmf.vma = vma_;
		vmf.address = addr;
		vmf.pmd = pmd_offset(pud_, addr);
		vmf.pud = pud_;
		return vmf_insert_pfn_pmd(&vmf, __pfn_to_pfn_t(pfn, kind), write);
	}
	pud_t *pud_ = nullptr;
	pmd_t *pmd_ = nullptr;
};

TEST_F(HugeInsert, EntriesCarryTheFrameAndItsKind)
{
	struct Case {
		u64 kind;
		bool write;
		bool devmap;
	} cases[] = {
		{0, false, false},
		{PFN_SPECIAL, true, false},
		{PFN_DEV, false, false},
		{PFN_DEV | PFN_MAP, true, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "kind " << std::hex << c.kind << " write " << c.write);
		pmd_clear(pmd_);
		ASSERT_EQ(fault(BASE + 5 * K, RAW_PFN, c.kind, c.write), (vm_fault_t)VM_FAULT_NOPAGE);
		pmd_t e = pmdp_get(pmd_);
		EXPECT_TRUE(pmd_present(e) && pmd_leaf(e));
		EXPECT_EQ(pmd_pfn(e), RAW_PFN);
		EXPECT_EQ(pmd_devmap(e), c.devmap);
		EXPECT_EQ(pmd_special(e), !c.devmap);
		EXPECT_EQ(pmd_write(e), c.write);
		EXPECT_EQ(pmd_dirty(e), c.write);
		/* The region's protection may hold the accessed bit already. */
		if (c.write)
			EXPECT_TRUE(pmd_young(e));
	}
	/* Nothing was counted for the address space. */
	EXPECT_EQ(get_mm_counter(mm_, MM_ANONPAGES), 0);
	EXPECT_EQ(get_mm_counter(mm_, MM_FILEPAGES), 0);
}

TEST_F(HugeInsert, WriteFaultUpgradesItsOwnFrameInPlace)
{
	ASSERT_EQ(fault(BASE, RAW_PFN, PFN_DEV | PFN_MAP, false), (vm_fault_t)VM_FAULT_NOPAGE);
	pmd_t before = pmdp_get(pmd_);
	ASSERT_FALSE(pmd_write(before));
	/* A read fault leaves the entry as it is. */
	EXPECT_EQ(fault(BASE + 7 * K, RAW_PFN, PFN_DEV | PFN_MAP, false), (vm_fault_t)VM_FAULT_NOPAGE);
	EXPECT_EQ(pmd_val(pmdp_get(pmd_)), pmd_val(before));
	EXPECT_EQ(fault(BASE + 7 * K, RAW_PFN, PFN_DEV | PFN_MAP, true), (vm_fault_t)VM_FAULT_NOPAGE);
	pmd_t after = pmdp_get(pmd_);
	EXPECT_EQ(pmd_pfn(after), RAW_PFN);
	EXPECT_TRUE(pmd_write(after) && pmd_dirty(after) && pmd_young(after) && pmd_devmap(after));
}

TEST_F(HugeInsert, ReadOnlyRegionStaysReadOnlyOnWrite)
{
	vm_flags_clear(vma_, VM_WRITE);
	ASSERT_EQ(fault(BASE, RAW_PFN, 0, true), (vm_fault_t)VM_FAULT_NOPAGE);
	pmd_t e = pmdp_get(pmd_);
	EXPECT_FALSE(pmd_write(e));
	EXPECT_TRUE(pmd_dirty(e) && pmd_young(e));
}

TEST_F(HugeInsert, ZeroEntryStaysQuietlyAndAnotherFrameWarns)
{
	/* The zero folio's frame, as a direct-access read would have mapped
	 * it; the frame stands for it for this test only. */
	const unsigned long saved_zero_pfn = huge_zero_pfn;
	huge_zero_pfn = OTHER_PFN + PMD_PAGES;
	pmd_t zero = pmd_mkhuge(pfn_pmd(huge_zero_pfn, vma_->vm_page_prot));

	set_pmd_at(mm_, BASE, pmd_, zero);
	{
		LogCapture log;

		EXPECT_EQ(fault(BASE, RAW_PFN, PFN_DEV | PFN_MAP, true), (vm_fault_t)VM_FAULT_NOPAGE);
		EXPECT_EQ(pmd_val(pmdp_get(pmd_)), pmd_val(zero));
		EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
	}
	huge_zero_pfn = saved_zero_pfn;
	pmd_clear(pmd_);
	ASSERT_EQ(fault(BASE, RAW_PFN, 0, false), (vm_fault_t)VM_FAULT_NOPAGE);
	pmd_t first = pmdp_get(pmd_);
	{
		LogCapture log;

		EXPECT_EQ(fault(BASE, OTHER_PFN, 0, true), (vm_fault_t)VM_FAULT_NOPAGE);
		EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	}
	EXPECT_EQ(pmd_val(pmdp_get(pmd_)), pmd_val(first));
}

TEST_F(HugeInsert, RangeStartingOutsideTheRegionIsSigbus)
{
	/* The region's second half, split off: its block starts at its own
	 * start and is inside; a region starting mid-block is not. */
	ASSERT_EQ(vma_->vm_start, BASE);
	vma_->vm_start = BASE + 4 * K;
	EXPECT_EQ(fault(BASE + 8 * K, RAW_PFN, 0, true), (vm_fault_t)VM_FAULT_SIGBUS);
	EXPECT_TRUE(pmd_none(pmdp_get(pmd_)));
	EXPECT_EQ(fault(BASE + PMD_PAGES * K + 8 * K, RAW_PFN, 0, true), (vm_fault_t)VM_FAULT_NOPAGE);
	EXPECT_FALSE(pmd_none(pmdp_get(pmd_ + 1)));
	vma_->vm_start = BASE;

	/* A 1 GiB block cannot fit a region at BASE at all. */
	struct vm_fault vmf = {};

	vmf.vma = vma_;
	vmf.address = BASE;
	vmf.pud = pud_;
	EXPECT_EQ(vmf_insert_pfn_pud(&vmf, __pfn_to_pfn_t(RAW_PFN, 0), true), (vm_fault_t)VM_FAULT_SIGBUS);
}

TEST_F(HugeInsert, FollowDevmapPmd)
{
	struct dev_pagemap *pgmap = nullptr;
	spinlock_t *ptl;

	ASSERT_EQ(fault(BASE, RAW_PFN, PFN_DEV | PFN_MAP, false), (vm_fault_t)VM_FAULT_NOPAGE);
	ASSERT_EQ(fault(BASE + PMD_PAGES * K, OTHER_PFN, 0, false), (vm_fault_t)VM_FAULT_NOPAGE);
	ptl = pmd_lock(mm_, pmd_);
	/* Write on a read-only entry: the caller faults first. */
	EXPECT_EQ(follow_devmap_pmd(vma_, BASE + 3 * K, pmd_, FOLL_WRITE | FOLL_GET, &pgmap), nullptr);
	/* A raw frame is no device page. */
	EXPECT_EQ(follow_devmap_pmd(vma_, BASE + PMD_PAGES * K, pmd_ + 1, FOLL_GET, &pgmap), nullptr);
	/* Without a reference asked for, nothing is handed out. */
	EXPECT_EQ(PTR_ERR(follow_devmap_pmd(vma_, BASE + 3 * K, pmd_, FOLL_TOUCH, &pgmap)), -EEXIST);
	EXPECT_TRUE(pmd_young(pmdp_get(pmd_)));
	/* No device page map holds the frame. */
	EXPECT_EQ(PTR_ERR(follow_devmap_pmd(vma_, BASE + 3 * K, pmd_, FOLL_PIN, &pgmap)), -EFAULT);
	EXPECT_EQ(pgmap, nullptr);
	spin_unlock(ptl);
}

} // namespace

} // namespace huge_insert_test
