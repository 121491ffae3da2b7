// The page-table entry format: emptiness and presence, frames of
// non-present entries, the dirty and write state with its shadow-stack
// rule, swap-format entries, and region flags to protections.
#include <gtest/gtest.h>

#include <arch/cpufeature.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <korvu/errno.h>
#include <korvu/lockdep.h>
#include <korvu/mm.h>
#include <korvu/pgtable.h>
#include <korvu/swapops.h>

namespace pgtable_test {

namespace {

constexpr pteval_t A = _PAGE_ACCESSED, D = _PAGE_DIRTY, RW = _PAGE_RW, SD = _PAGE_SAVED_DIRTY;
constexpr pteval_t NX = 1UL << 63;

class PgtableTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_mask_ = __supported_pte_mask;
		__supported_pte_mask = ~0UL;
	}
	void TearDown() override { __supported_pte_mask = saved_mask_; }

private:
	pteval_t saved_mask_;
};

TEST_F(PgtableTest, OnlyAccessedAndDirtyStillCountsAsEmpty)
{
	const struct {
		pteval_t v;
		bool none;
	} cases[] = {
		{0, true}, {A, true}, {D, true}, {A | D, true}, {_PAGE_PRESENT, false}, {_PAGE_PROTNONE, false},
		{1UL << 12, false}, {_PAGE_SOFT_DIRTY, false},
	};

	for (const auto &c : cases) {
		EXPECT_EQ(pte_none(__pte(c.v)), c.none) << std::hex << c.v;
		EXPECT_EQ(pmd_none(__pmd(c.v)), c.none) << std::hex << c.v;
		EXPECT_EQ(pud_none(__pud(c.v)), c.none) << std::hex << c.v;
	}
}

TEST_F(PgtableTest, NonPresentEntriesStoreTheirFrameInverted)
{
	const unsigned long pfn = 0x12345;
	pte_t none = pfn_pte(pfn, PAGE_NONE);
	pte_t present = pfn_pte(pfn, PAGE_SHARED);

	/* Protnone counts as present and reads back its frame... */
	EXPECT_TRUE(pte_present(none));
	EXPECT_TRUE(pte_protnone(none));
	EXPECT_EQ(pte_pfn(none), pfn);
	/* ...but the stored address bits never name it. */
	EXPECT_NE(pte_val(none) & PTE_PFN_MASK, pfn << PAGE_SHIFT);
	EXPECT_EQ((pte_val(none) & PTE_PFN_MASK) >> PAGE_SHIFT, ~pfn & (PTE_PFN_MASK >> PAGE_SHIFT));
	EXPECT_EQ(pte_val(present) & PTE_PFN_MASK, pfn << PAGE_SHIFT);
	EXPECT_EQ(pte_pfn(present), pfn);

	/* A huge PMD made invalid is still present and keeps its frame. */
	pmd_t huge = pmd_mkhuge(pfn_pmd(0x200, PAGE_SHARED));
	pmd_t invalid = pmd_mkinvalid(huge);
	EXPECT_FALSE(pmd_val(invalid) & _PAGE_PRESENT);
	EXPECT_TRUE(pmd_present(invalid));
	EXPECT_EQ(pmd_pfn(invalid), 0x200UL);
}

TEST_F(PgtableTest, PresentProtectionsLoseUnsupportedBits)
{
	__supported_pte_mask = ~NX;
	EXPECT_EQ(pte_val(pfn_pte(1, PAGE_SHARED)) & NX, 0UL);
	/* A non-present protection is not masked. */
	pte_t swapish = pfn_pte(1, __pgprot(_PAGE_PROTNONE | NX));
	EXPECT_NE(pte_val(swapish) & NX, 0UL);
}

TEST_F(PgtableTest, DirtyOfAReadOnlyEntryMovesAside)
{
	const struct {
		const char *what;
		pteval_t in;
		pte_t (*op)(pte_t);
		pteval_t out;
	} cases[] = {
		/* dirtying sets D and soft-dirty; read-only keeps D in bit 58 */
		{"mkdirty rw", _PAGE_PRESENT | RW, pte_mkdirty, _PAGE_PRESENT | RW | D | _PAGE_SOFT_DIRTY},
		{"mkdirty ro", _PAGE_PRESENT, pte_mkdirty, _PAGE_PRESENT | SD | _PAGE_SOFT_DIRTY},
		{"wrprotect dirty", _PAGE_PRESENT | RW | D, pte_wrprotect, _PAGE_PRESENT | SD},
		{"wrprotect clean", _PAGE_PRESENT | RW, pte_wrprotect, _PAGE_PRESENT},
		{"mkwrite saved", _PAGE_PRESENT | SD, pte_mkwrite_novma, _PAGE_PRESENT | RW | D},
		{"mkclean both", _PAGE_PRESENT | D | SD, pte_mkclean, _PAGE_PRESENT},
	};

	for (const auto &c : cases) {
		pte_t r = c.op(__pte(c.in));

		EXPECT_EQ(pte_val(r), c.out) << c.what;
		/* Never dirty without write, except in a shadow stack. */
		EXPECT_FALSE((pte_val(r) & (RW | D)) == D) << c.what;
	}
	EXPECT_TRUE(pte_dirty(__pte(_PAGE_PRESENT | SD)));
	EXPECT_TRUE(pte_dirty(__pte(_PAGE_PRESENT | RW | D)));
	EXPECT_FALSE(pte_dirty(__pte(_PAGE_PRESENT | RW)));
}

TEST_F(PgtableTest, MakingWritableDependsOnTheRegion)
{
	struct vm_area_struct plain = {}, shstk = {};
	pte_t ro_dirty = __pte(_PAGE_PRESENT | _PAGE_USER | SD);

	vm_flags_init(&plain, VM_READ | VM_WRITE);
	vm_flags_init(&shstk, VM_READ | VM_SHADOW_STACK);
	EXPECT_EQ(pte_val(pte_mkwrite(ro_dirty, &plain)), _PAGE_PRESENT | _PAGE_USER | RW | D);
	/* A shadow-stack page is written as dirty without write. */
	pte_t s = pte_mkwrite(__pte(_PAGE_PRESENT | _PAGE_USER), &shstk);
	EXPECT_EQ(pte_val(s) & (RW | D), D);
	EXPECT_TRUE(pte_write(s));
}

TEST_F(PgtableTest, SwapEntriesPackTypeHighAndOffsetInverted)
{
	swp_entry_t e = swp_entry(5, 0x1234);
	pte_t pte = swp_entry_to_pte(e);

	EXPECT_EQ(pte_val(pte) >> 59, 5UL);
	EXPECT_EQ((pte_val(pte) >> 9) & ((1UL << 50) - 1), ~0x1234UL & ((1UL << 50) - 1));
	EXPECT_EQ(pte_val(pte) & 0x1ffUL, 0UL);
	EXPECT_FALSE(pte_present(pte));
	EXPECT_FALSE(pte_none(pte));
	EXPECT_TRUE(is_swap_pte(pte));

	/* The three flag bits never disturb type or offset. */
	for (pteval_t flags : {0UL, 0x2UL, 0x4UL, 0x8UL, 0xeUL}) {
		swp_entry_t back = pte_to_swp_entry(__pte(pte_val(pte) | flags));

		EXPECT_EQ(swp_type(back), 5U) << flags;
		EXPECT_EQ(swp_offset(back), 0x1234UL) << flags;
	}
	/* Moving the offset keeps the flags. */
	pte_t moved = pte_move_swp_offset(pte_swp_mkexclusive(pte_swp_mksoft_dirty(pte)), 3);
	EXPECT_EQ(swp_offset(pte_to_swp_entry(moved)), 0x1237UL);
	EXPECT_TRUE(pte_swp_exclusive(moved));
	EXPECT_TRUE(pte_swp_soft_dirty(moved));
	/* A PMD swap entry is never taken for a present huge PMD. */
	pmd_t pmd = swp_entry_to_pmd(e);
	EXPECT_FALSE(pmd_present(pmd));
	EXPECT_EQ(swp_offset(pmd_to_swp_entry(pmd)), 0x1234UL);
}

/* A swap area holds every offset an entry can carry; with the L1TF
 * weakness no more than 2^(cache bits - 10) pages. */
TEST_F(PgtableTest, SwapAreaLimit)
{
	const bool had_bug = boot_cpu_has_bug(X86_BUG_L1TF);
	const u8 saved_bits = boot_cpu_data.x86_cache_bits;
	const struct {
		bool l1tf;
		u8 cache_bits;
		unsigned long pages;
	} cases[] = {
		{false, 46, 1UL << 50},
		{true, 46, 1UL << 36},
		{true, 39, 1UL << 29},
		{true, 62, 1UL << 50},	/* the entry's own limit is lower */
	};

	for (const auto &c : cases) {
		if (c.l1tf)
			set_cpu_bug(&boot_cpu_data, X86_BUG_L1TF);
		else
			clear_bit(X86_BUG_L1TF, (unsigned long *)boot_cpu_data.x86_capability);
		boot_cpu_data.x86_cache_bits = c.cache_bits;
		EXPECT_EQ(arch_max_swapfile_size(), c.pages) << c.l1tf << " " << (int)c.cache_bits;
	}
	/* The last offset of the largest area round-trips through an entry. */
	swp_entry_t last = swp_entry(0, (1UL << 50) - 1);
	EXPECT_EQ(swp_offset(pte_to_swp_entry(swp_entry_to_pte(last))), (1UL << 50) - 1);

	boot_cpu_data.x86_cache_bits = saved_bits;
	if (had_bug)
		set_cpu_bug(&boot_cpu_data, X86_BUG_L1TF);
	else
		clear_bit(X86_BUG_L1TF, (unsigned long *)boot_cpu_data.x86_capability);
}

TEST_F(PgtableTest, SpecialSwapTypesAndMarkers)
{
	swp_entry_t mig = make_migration_entry_dirty(make_migration_entry_young(make_writable_migration_entry(0xabcde)));

	EXPECT_EQ(swp_type(mig), 30U);
	EXPECT_TRUE(non_swap_entry(mig));
	EXPECT_TRUE(is_writable_migration_entry(mig));
	EXPECT_EQ(swp_offset_pfn(mig), 0xabcdeUL);
	EXPECT_EQ(swp_type(make_readable_migration_entry(1)), 28U);
	EXPECT_EQ(swp_type(make_readable_exclusive_migration_entry(1)), 29U);
	EXPECT_EQ(swp_type(make_hwpoison_entry(1)), 27U);
	EXPECT_FALSE(non_swap_entry(swp_entry(26, 1)));

	/* A poison marker: bits 9-63 set except bit 10, bits 0-8 clear. */
	pte_t poison = make_pte_marker(PTE_MARKER_POISONED);
	EXPECT_EQ(pte_val(poison), ~0x1ffUL & ~(1UL << 10));
	EXPECT_TRUE(is_pte_marker(poison));
	EXPECT_TRUE(pte_none_mostly(poison));
}

TEST_F(PgtableTest, ProtectionMapAndKeys)
{
	static const pteval_t expected[16] = {
		0x120, 0x8000000000000025, 0x8000000000000025, 0x8000000000000025, 0x25, 0x25, 0x25, 0x25,
		0x120, 0x8000000000000025, 0x8000000000000027, 0x8000000000000027, 0x25, 0x25, 0x27, 0x27,
	};

	for (unsigned long i = 0; i < 16; i++)
		EXPECT_EQ(pgprot_val(vm_get_page_prot(i)), expected[i]) << i;
	/* Shared read-write with key 5: key bits 59 and 61. */
	EXPECT_EQ(pgprot_val(vm_get_page_prot(VM_SHARED | VM_READ | VM_WRITE | (5UL << VM_PKEY_SHIFT))),
		  0x8000000000000027UL | (1UL << 59) | (1UL << 61));
	/* Without NX support present protections lose it; protnone keeps
	 * its bits. */
	__supported_pte_mask = ~NX;
	EXPECT_EQ(pgprot_val(vm_get_page_prot(VM_READ)), 0x25UL);
	EXPECT_EQ(pgprot_val(vm_get_page_prot(VM_NONE)), 0x120UL);
}

TEST_F(PgtableTest, UserpteOptionTakesOnlyNohigh)
{
	gfp_t saved = __userpte_alloc_gfp;
	char nohigh[] = "nohigh", other[] = "high", empty[] = "";

	EXPECT_EQ(setup_userpte(other), -EINVAL);
	EXPECT_EQ(__userpte_alloc_gfp, saved);
	EXPECT_EQ(setup_userpte(empty), -EINVAL);
	EXPECT_EQ(setup_userpte(nullptr), -EINVAL);
	EXPECT_EQ(setup_userpte(nohigh), 0);
	EXPECT_EQ(__userpte_alloc_gfp, saved & ~__GFP_HIGHMEM);
	__userpte_alloc_gfp = saved;
}

/* The split lock lies in the table page's descriptor, which outlives the
 * page: the checker must forget it when the table goes, or a long run
 * fills its map with locks of tables long freed. */
TEST(PageTablePages, AFreedTableForgetsItsSplitLock)
{
	pgtable_t pte = pte_alloc_one(nullptr);

	ASSERT_NE(pte, nullptr);
	struct ptdesc *ptdesc = page_ptdesc(pte);
	const unsigned int known = lockdep_locks_known();

	EXPECT_TRUE(lockdep_lock_known(&ptdesc->ptl));
	pte_free(nullptr, pte);
	EXPECT_FALSE(lockdep_lock_known(&ptdesc->ptl));
	EXPECT_EQ(lockdep_locks_known(), known - 1);
}

} // namespace

} // namespace pgtable_test
