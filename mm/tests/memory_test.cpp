// User page tables: levels allocated on demand, entries found again under
// their lock, and the emptied tables returned through a gather.
#include <gtest/gtest.h>

#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/pgtable.h>
#include <korvu/tlb.h>
#include <korvu/vmstat.h>

namespace memory_test {

namespace {

/* Page-table pages counted on the nodes, with every CPU's pending
 * difference folded in. */
unsigned long tables()
{
	refresh_cpu_vm_stats(true);
	return global_node_page_state(NR_PAGETABLE);
}

class PageTables : public ::testing::Test {
protected:
	void SetUp() override
	{
		[[maybe_unused]] static const bool caches = (maple_tree_init(), proc_caches_init(), true);
		tables_before_ = tables();
		mm_ = mm_alloc();
		ASSERT_NE(mm_, nullptr);
	}
	void TearDown() override { mmput(mm_); }

	/* The entry of addr, with every missing level allocated. */
	pte_t *entry(unsigned long addr, spinlock_t **ptl) { return __get_locked_pte(mm_, addr, ptl); }

	struct mm_struct *mm_ = nullptr;
	unsigned long tables_before_ = 0;
};

TEST_F(PageTables, LevelsAreAllocatedOnceAndCounted)
{
	const unsigned long a = 0x400000, b = a + 0x1000, far = 0x7f0000000000UL;
	spinlock_t *ptl;
	pte_t *pa, *pb;

	pa = entry(a, &ptl);
	ASSERT_NE(pa, nullptr);
	set_pte_at(mm_, a, pa, pfn_pte(0x1234, PAGE_SHARED));
	pte_unmap_unlock(pa, ptl);
	/* PUD, PMD and PTE tables for the first address. */
	EXPECT_EQ(tables(), tables_before_ + 3);
	EXPECT_EQ(mm_pgtables_bytes(mm_), 3 * PAGE_SIZE);

	/* Its neighbour shares every table and sees the entry beside it. */
	pb = entry(b, &ptl);
	ASSERT_NE(pb, nullptr);
	EXPECT_EQ(pb, pa + 1);
	EXPECT_EQ(pte_pfn(ptep_get(pb - 1)), 0x1234UL);
	EXPECT_TRUE(pte_none(ptep_get(pb)));
	pte_unmap_unlock(pb, ptl);
	EXPECT_EQ(tables(), tables_before_ + 3);

	/* A far address needs its own chain below the root. */
	pa = entry(far, &ptl);
	ASSERT_NE(pa, nullptr);
	pte_unmap_unlock(pa, ptl);
	EXPECT_EQ(tables(), tables_before_ + 6);

	/* The user half of the root is the only place they hang from. */
	EXPECT_TRUE(pgd_present(*pgd_offset(mm_, a)));
	EXPECT_EQ(pgd_index(a), 0UL);

	/* Emptying the entry and freeing the tables of the whole space. */
	pa = entry(a, &ptl);
	pte_clear(mm_, a, pa);
	pte_unmap_unlock(pa, ptl);
	struct mmu_gather tlb;
	tlb_gather_mmu_fullmm(&tlb, mm_);
	free_pgd_range(&tlb, 0, task_size_max(), 0, 0);
	tlb_finish_mmu(&tlb);
	EXPECT_EQ(tables(), tables_before_);
	EXPECT_EQ(mm_pgtables_bytes(mm_), 0UL);
	EXPECT_TRUE(pgd_none(*pgd_offset(mm_, a)) || !pgtable_l5_enabled());
	EXPECT_TRUE(p4d_none(*p4d_offset(pgd_offset(mm_, a), a)));
}

TEST_F(PageTables, FreeingKeepsTablesSharedWithNeighboursOutsideTheRange)
{
	spinlock_t *ptl;
	pte_t *p;

	/* Two addresses in one PMD table, in different PTE tables. */
	for (unsigned long addr : {0x400000UL, 0x600000UL}) {
		p = entry(addr, &ptl);
		ASSERT_NE(p, nullptr);
		pte_unmap_unlock(p, ptl);
	}
	EXPECT_EQ(tables(), tables_before_ + 4);

	/* Freeing the first 2 MiB with a ceiling at the second keeps the
	 * PMD table the second still uses. */
	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, mm_);
	free_pgd_range(&tlb, 0x400000, 0x600000, 0x200000, 0x600000);
	tlb_finish_mmu(&tlb);
	EXPECT_EQ(tables(), tables_before_ + 3);
	pmd_t *pmd = pmd_offset(pud_offset(p4d_offset(pgd_offset(mm_, 0x400000), 0x400000), 0x400000), 0x400000);
	EXPECT_TRUE(pmd_none(*pmd));
	EXPECT_FALSE(pmd_none(*(pmd + 1)));

	tlb_gather_mmu_fullmm(&tlb, mm_);
	free_pgd_range(&tlb, 0, task_size_max(), 0, 0);
	tlb_finish_mmu(&tlb);
	EXPECT_EQ(tables(), tables_before_);
}

} // namespace

} // namespace memory_test
