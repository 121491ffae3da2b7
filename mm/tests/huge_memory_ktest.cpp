// In-kernel tests of transparent huge pages: a kernel thread on a fresh
// address space faults a PMD-aligned anonymous region with the policy set
// to "always", then unmaps or protects part of a huge entry and checks
// that the entry became a table with every byte kept, and that the folio
// left half mapped is split and its unmapped half freed by the deferred
// split queue; that a forked copy shares the huge entries until one side
// writes; that migration moves a huge folio whole and maps it huge again,
// and what fork, mremap, mprotect and munmap do to the migration entry in
// the meantime; that populating a huge region marks the folio, never its
// second page's order word; and that a collapse gives up when a hole of
// its file range is filled under it, or when node reclaim keeps it from
// gathering pages of distant nodes.
#include <arch/pgtable.h>
#include <korvu/err.h>
#include <korvu/fs_file.h>
#include <korvu/huge_mm.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/kthread.h>
#include <korvu/mempolicy.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/pagemap.h>
#include <korvu/pgtable.h>
#include <korvu/rmap.h>
#include <korvu/shrinker.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <korvu/tracepoint.h>
#include <korvu/uaccess.h>
#include <korvu/vmstat.h>
#include <trace/events/huge_memory.h>
#include <uapi/korvu/errno.h>
#include <uapi/korvu/mman.h>

#include "../internal.h"
#include "shmem_fixture.h"

namespace huge_memory_ktest {

constexpr unsigned long HP = 2UL << 20;

static unsigned long global_vm_event(enum vm_event_item item)
{
	static unsigned long events[NR_VM_EVENT_ITEMS];

	all_vm_events(events);
	return events[item];
}

/* The policy for one case; the old word comes back at its end. */
struct policy_always {
	unsigned long saved = transparent_hugepage_flags;
	unsigned long inherit = huge_anon_orders_inherit;
	policy_always()
	{
		transparent_hugepage_flags = (1UL << TRANSPARENT_HUGEPAGE_FLAG) |
					     (1UL << TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG);
		huge_anon_orders_inherit = 1UL << PMD_ORDER;
	}
	~policy_always()
	{
		transparent_hugepage_flags = saved;
		huge_anon_orders_inherit = inherit;
	}
};

/* An anonymous region of len whose start is PMD-aligned. */
static unsigned long map_aligned(unsigned long len)
{
	unsigned long addr = ksys_mmap_pgoff(0, len + HP, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE,
					     (unsigned long)-1, 0);
	unsigned long start;

	if (IS_ERR_VALUE(addr))
		return addr;
	start = ALIGN(addr, HP);
	if (start > addr)
		vm_munmap(addr, start - addr);
	vm_munmap(start + len, addr + len + HP - (start + len));
	return start;
}

static pmd_t pmd_at(struct mm_struct *mm, unsigned long addr)
{
	pmd_t *pmd = mm_find_pmd(mm, addr);

	return pmd ? *pmd : __pmd(0);
}

static bool huge_at(struct mm_struct *mm, unsigned long addr)
{
	pmd_t pmd = pmd_at(mm, addr);

	return pmd_present(pmd) && pmd_trans_huge(pmd);
}

static bool table_at(struct mm_struct *mm, unsigned long addr)
{
	pmd_t pmd = pmd_at(mm, addr);

	return pmd_present(pmd) && !pmd_leaf(pmd);
}

/* Writes a pattern that differs in every page. */
static bool fill(unsigned long addr, unsigned long len)
{
	for (unsigned long off = 0; off < len; off += PAGE_SIZE) {
		unsigned long v = addr + off;

		if (copy_to_user((void __user *)(addr + off + 8), &v, sizeof(v)))
			return false;
	}
	return true;
}

/* Whether the pattern fill wrote at from reads back at to. */
static bool moved_pattern(unsigned long to, unsigned long from, unsigned long len)
{
	for (unsigned long off = 0; off < len; off += PAGE_SIZE) {
		unsigned long v;

		if (copy_from_user(&v, (const void __user *)(to + off + 8), sizeof(v)) || v != from + off)
			return false;
	}
	return true;
}

static bool check(unsigned long addr, unsigned long len) { return moved_pattern(addr, addr, len); }

static void write_fault_maps_one_huge_entry(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	policy_always policy;
	unsigned long addr = map_aligned(2 * HP);
	unsigned long alloc = global_node_page_state(NR_ANON_THPS);

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_ASSERT(t, fill(addr, HP));
	KTEST_EXPECT(t, huge_at(mm, addr));
	KTEST_EXPECT(t, pmd_write(pmd_at(mm, addr)));
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), (long)HPAGE_PMD_NR);
	KTEST_EXPECT_EQ(t, global_node_page_state(NR_ANON_THPS), alloc + HPAGE_PMD_NR);
	/* A read maps the huge zero folio, read-only, counting nothing. */
	KTEST_EXPECT(t, check(addr, HP));
	{
		unsigned long v = 1;

		KTEST_EXPECT(t, !copy_from_user(&v, (const void __user *)(addr + HP + 16), sizeof(v)));
		KTEST_EXPECT_EQ(t, v, 0UL);
	}
	KTEST_EXPECT(t, huge_at(mm, addr + HP) && is_huge_zero_pmd(pmd_at(mm, addr + HP)));
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), (long)HPAGE_PMD_NR);
	/* The first write there splits the zero entry and copies one page. */
	KTEST_EXPECT(t, fill(addr + HP, PAGE_SIZE));
	KTEST_EXPECT(t, table_at(mm, addr + HP));
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), (long)HPAGE_PMD_NR + 1);
	KTEST_EXPECT_EQ(t, vm_munmap(addr, 2 * HP), 0);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 0L);
	KTEST_EXPECT_EQ(t, global_node_page_state(NR_ANON_THPS), alloc);
}

KTEST(huge_memory, write_fault_maps_one_huge_entry_and_read_maps_the_zero_folio)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(write_fault_maps_one_huge_entry, t));
}

/* Each change covers part of one huge entry; the entry must become a
 * table with the contents kept, and the rest must stay as it was. */
static void partial_changes_split(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	policy_always policy;
	unsigned long addr = map_aligned(2 * HP);

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_ASSERT(t, fill(addr, 2 * HP));
	KTEST_ASSERT(t, huge_at(mm, addr) && huge_at(mm, addr + HP));

	/* mprotect of the middle of the first entry. */
	KTEST_EXPECT_EQ(t, do_mprotect_pkey(addr + 16 * PAGE_SIZE, 16 * PAGE_SIZE, PROT_READ, -1), 0);
	KTEST_EXPECT(t, table_at(mm, addr));
	KTEST_EXPECT(t, huge_at(mm, addr + HP));
	KTEST_EXPECT(t, check(addr, 2 * HP));
	{
		unsigned long v = 0;

		KTEST_EXPECT(t, copy_to_user((void __user *)(addr + 20 * PAGE_SIZE), &v, sizeof(v)) != 0);
		KTEST_EXPECT(t, copy_to_user((void __user *)(addr + 40 * PAGE_SIZE), &v, sizeof(v)) == 0);
		v = addr + 40 * PAGE_SIZE;
		KTEST_EXPECT(t, copy_to_user((void __user *)(addr + 40 * PAGE_SIZE + 8), &v, sizeof(v)) == 0);
	}
	/* munmap of the last quarter of the second entry. */
	KTEST_EXPECT_EQ(t, vm_munmap(addr + HP + HP / 4 * 3, HP / 4), 0);
	KTEST_EXPECT(t, table_at(mm, addr + HP));
	KTEST_EXPECT(t, check(addr + HP, HP / 4 * 3));
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), (long)(2 * HPAGE_PMD_NR - HPAGE_PMD_NR / 4));
	KTEST_EXPECT_EQ(t, vm_munmap(addr, 2 * HP), 0);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 0L);
}

KTEST(huge_memory, partial_munmap_and_mprotect_split_the_entry_keeping_contents)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(partial_changes_split, t));
}

/* Half of a huge entry unmapped: its folio is queued, and a scan of the
 * queue splits it and frees the unmapped half. */
static void deferred_split_frees_the_unmapped_half(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	policy_always policy;
	unsigned long addr = map_aligned(HP);
	unsigned long split_before = global_vm_event(THP_SPLIT_PAGE), deferred_before;
	struct shrink_control sc = {};
	unsigned long free_before, freed = 0;

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_ASSERT(t, fill(addr, HP));
	KTEST_ASSERT(t, huge_at(mm, addr));
	/* Queued references would keep the split from freezing the folio. */
	lru_add_drain_all();
	deferred_before = global_vm_event(THP_DEFERRED_SPLIT_PAGE);
	KTEST_EXPECT_EQ(t, vm_munmap(addr + HP / 2, HP / 2), 0);
	KTEST_EXPECT_EQ(t, global_vm_event(THP_DEFERRED_SPLIT_PAGE), deferred_before + 1);
	KTEST_EXPECT(t, check(addr, HP / 2));

	free_before = global_zone_page_state(NR_FREE_PAGES);
	sc.gfp_mask = GFP_KERNEL;
	sc.nid = numa_node_id();
	for (int pass = 0; pass < 4 && global_vm_event(THP_SPLIT_PAGE) == split_before; pass++) {
		sc.nr_to_scan = deferred_split_count(nullptr, &sc);
		if (!sc.nr_to_scan)
			break;
		freed += deferred_split_scan(nullptr, &sc) == SHRINK_STOP ? 0 : 1;
	}
	KTEST_EXPECT_EQ(t, global_vm_event(THP_SPLIT_PAGE), split_before + 1);
	/* Per-CPU lists may hold some of the freed pages. */
	drain_all_pages(nullptr);
	KTEST_EXPECT(t, global_zone_page_state(NR_FREE_PAGES) >= free_before + HPAGE_PMD_NR / 2 - 32);
	KTEST_EXPECT(t, check(addr, HP / 2));
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), (long)HPAGE_PMD_NR / 2);
	KTEST_EXPECT_EQ(t, vm_munmap(addr, HP / 2), 0);
	(void)freed;
}

KTEST(huge_memory, deferred_split_frees_the_unmapped_half)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(deferred_split_frees_the_unmapped_half, t));
}

/* The child of a fork shares the huge entry write-protected; the
 * parent's first write splits its own entry and copies one page, the
 * child keeps the old contents, and once the child is gone a write to a
 * still shared entry reuses the huge page in place. */
static void fork_shares_then_copies(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	policy_always policy;
	unsigned long addr = map_aligned(2 * HP), v = 7;
	struct mm_struct *child;
	struct folio *folio;

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_ASSERT(t, fill(addr, 2 * HP));
	KTEST_ASSERT(t, huge_at(mm, addr) && huge_at(mm, addr + HP));
	folio = page_folio(pmd_page(pmd_at(mm, addr)));
	child = dup_mm(current, mm);
	KTEST_ASSERT(t, child != nullptr);
	KTEST_EXPECT(t, huge_at(child, addr) && huge_at(child, addr + HP));
	KTEST_EXPECT_EQ(t, pmd_pfn(pmd_at(child, addr)), pmd_pfn(pmd_at(mm, addr)));
	KTEST_EXPECT(t, !pmd_write(pmd_at(mm, addr)) && !pmd_write(pmd_at(child, addr)));
	KTEST_EXPECT_EQ(t, folio_mapcount(folio), 2);
	KTEST_EXPECT_EQ(t, get_mm_counter(child, MM_ANONPAGES), (long)(2 * HPAGE_PMD_NR));

	KTEST_EXPECT(t, !copy_to_user((void __user *)(addr + 8), &v, sizeof(v)));
	KTEST_EXPECT(t, table_at(mm, addr));
	KTEST_EXPECT(t, huge_at(child, addr));
	KTEST_EXPECT(t, check(addr + PAGE_SIZE, HP - PAGE_SIZE));

	kthread_unuse_mm(mm);
	kthread_use_mm(child);
	KTEST_EXPECT(t, check(addr, 2 * HP));
	kthread_unuse_mm(child);
	kthread_use_mm(mm);
	mmput(child);

	KTEST_EXPECT(t, !copy_to_user((void __user *)(addr + HP + 8), &v, sizeof(v)));
	KTEST_EXPECT(t, huge_at(mm, addr + HP) && pmd_write(pmd_at(mm, addr + HP)));
	KTEST_EXPECT_EQ(t, vm_munmap(addr, 2 * HP), 0);
}

KTEST(huge_memory, fork_shares_the_huge_entry_and_a_write_copies_one_page)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(fork_shares_then_copies, t));
}

/* The frame of the small page that maps addr, or 0. */
static unsigned long pte_pfn_at(struct mm_struct *mm, unsigned long addr)
{
	pmd_t *pmd = mm_find_pmd(mm, addr);
	unsigned long pfn = 0;
	pte_t *pte;

	if (!pmd || !table_at(mm, addr))
		return 0;
	pte = pte_offset_map(pmd, addr);
	if (pte) {
		pte_t entry = ptep_get(pte);

		if (pte_present(entry))
			pfn = pte_pfn(entry);
		pte_unmap(pte);
	}
	return pfn;
}

/* Migrates the folio mapped huge at addr; the number of pages moved. */
static unsigned int migrate_huge_at(struct mm_struct *mm, unsigned long addr)
{
	struct migration_target_control mtc = {NUMA_NO_NODE, nullptr, GFP_HIGHUSER_MOVABLE, MR_SYSCALL};
	unsigned int succeeded = 0;
	LIST_HEAD(list);

	lru_add_drain_all();
	if (!isolate_folio_to_list(page_folio(pmd_page(pmd_at(mm, addr))), &list))
		return 0;
	migrate_pages(&list, alloc_migration_target, nullptr, (unsigned long)&mtc, MIGRATE_SYNC, MR_SYSCALL,
		      &succeeded);
	if (!list_empty(&list))
		putback_movable_pages(&list);
	return succeeded;
}

/* A huge folio migrated to a new huge folio comes back mapped by one huge
 * entry of the new folio, writable and exclusive as before, with every
 * byte kept; the dirty state stays in the entry where migration entries
 * can carry it, and in the folio where they cannot. */
static void migration_moves_the_huge_folio(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	policy_always policy;
	unsigned long addr = map_aligned(HP), old_pfn, new_pfn;
	struct folio *moved;
	pmd_t entry;

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_ASSERT(t, fill(addr, HP));
	KTEST_ASSERT(t, huge_at(mm, addr));
	old_pfn = pmd_pfn(pmd_at(mm, addr));
	/* The fault queued it for the under-use scan. */
	KTEST_EXPECT(t, !list_empty(&page_folio(pfn_to_page(old_pfn))->_deferred_list));
	KTEST_EXPECT_EQ(t, migrate_huge_at(mm, addr), (unsigned int)HPAGE_PMD_NR);
	KTEST_ASSERT(t, huge_at(mm, addr));
	entry = pmd_at(mm, addr);
	new_pfn = pmd_pfn(entry);
	KTEST_EXPECT(t, new_pfn < old_pfn || new_pfn >= old_pfn + HPAGE_PMD_NR);
	moved = page_folio(pfn_to_page(new_pfn));
	KTEST_EXPECT_EQ(t, folio_order(moved), (unsigned int)HPAGE_PMD_ORDER);
	KTEST_EXPECT_EQ(t, folio_mapcount(moved), 1);
	KTEST_EXPECT(t, PageAnonExclusive(&moved->page));
	/* Queued in the source's place, not partially mapped. */
	KTEST_EXPECT(t, !list_empty(&moved->_deferred_list));
	KTEST_EXPECT(t, !folio_test_partially_mapped(moved));
	KTEST_EXPECT(t, pmd_write(entry));
	KTEST_EXPECT(t, folio_test_dirty(moved));
	if (swap_migration_ad_supported) {
		KTEST_EXPECT(t, pmd_dirty(entry));
		KTEST_EXPECT(t, pmd_young(entry));
	} else {
		KTEST_EXPECT(t, !pmd_dirty(entry));
		KTEST_EXPECT(t, !pmd_young(entry));
	}
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), (long)HPAGE_PMD_NR);
	KTEST_EXPECT(t, check(addr, HP));
	/* Written again in place: no fault copies it. */
	KTEST_EXPECT(t, fill(addr, HP));
	KTEST_EXPECT_EQ(t, pmd_pfn(pmd_at(mm, addr)), new_pfn);
	KTEST_EXPECT_EQ(t, vm_munmap(addr, HP), 0);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 0L);
}

KTEST(huge_memory, migration_moves_the_huge_folio_whole)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(migration_moves_the_huge_folio, t));
}

/* An exclusive page pinned for DMA cannot lose its mapping: the folio is
 * not migrated, and its entry is back unchanged. */
static void pinned_huge_folio_stays(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	policy_always policy;
	unsigned long addr = map_aligned(HP);
	struct page *pinned = nullptr;
	pmd_t before;

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_ASSERT(t, fill(addr, HP));
	KTEST_ASSERT(t, huge_at(mm, addr));
	KTEST_ASSERT_EQ(t, pin_user_pages_fast(addr + 3 * PAGE_SIZE, 1, FOLL_WRITE, &pinned), 1);
	KTEST_ASSERT(t, huge_at(mm, addr));
	before = pmd_at(mm, addr);
	KTEST_EXPECT_EQ(t, migrate_huge_at(mm, addr), 0U);
	KTEST_EXPECT(t, huge_at(mm, addr));
	KTEST_EXPECT_EQ(t, pmd_pfn(pmd_at(mm, addr)), pmd_pfn(before));
	KTEST_EXPECT(t, pmd_write(pmd_at(mm, addr)));
	KTEST_EXPECT(t, PageAnonExclusive(pmd_page(pmd_at(mm, addr))));
	KTEST_EXPECT_EQ(t, folio_mapcount(page_folio(pinned)), 1);
	unpin_user_page(pinned);
	KTEST_EXPECT(t, check(addr, HP));
	KTEST_EXPECT_EQ(t, vm_munmap(addr, HP), 0);
}

KTEST(huge_memory, migration_of_a_pinned_exclusive_huge_folio_fails_and_keeps_the_entry)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(pinned_huge_folio_stays, t));
}

/* A huge page shared read-only after fork moves for both address spaces:
 * each gets a read-only, non-exclusive huge entry of the new folio. */
static void shared_huge_folio_moves_for_both(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	policy_always policy;
	unsigned long addr = map_aligned(HP), old_pfn, new_pfn, v = 5;
	struct mm_struct *child;
	struct folio *moved;

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_ASSERT(t, fill(addr, HP));
	KTEST_ASSERT(t, huge_at(mm, addr));
	old_pfn = pmd_pfn(pmd_at(mm, addr));
	child = dup_mm(current, mm);
	KTEST_ASSERT(t, child != nullptr);
	KTEST_EXPECT_EQ(t, migrate_huge_at(mm, addr), (unsigned int)HPAGE_PMD_NR);
	KTEST_EXPECT(t, huge_at(mm, addr) && huge_at(child, addr));
	new_pfn = pmd_pfn(pmd_at(mm, addr));
	KTEST_EXPECT(t, new_pfn != old_pfn);
	KTEST_EXPECT_EQ(t, pmd_pfn(pmd_at(child, addr)), new_pfn);
	KTEST_EXPECT(t, !pmd_write(pmd_at(mm, addr)) && !pmd_write(pmd_at(child, addr)));
	moved = page_folio(pfn_to_page(new_pfn));
	KTEST_EXPECT_EQ(t, folio_mapcount(moved), 2);
	KTEST_EXPECT(t, !PageAnonExclusive(&moved->page));

	kthread_unuse_mm(mm);
	kthread_use_mm(child);
	KTEST_EXPECT(t, check(addr, HP));
	kthread_unuse_mm(child);
	kthread_use_mm(mm);
	mmput(child);
	/* Not exclusive: the parent's write must fault and copy or reuse. */
	KTEST_EXPECT(t, !copy_to_user((void __user *)(addr + 8), &v, sizeof(v)));
	KTEST_EXPECT(t, check(addr + PAGE_SIZE, HP - PAGE_SIZE));
	KTEST_EXPECT_EQ(t, vm_munmap(addr, HP), 0);
}

KTEST(huge_memory, migration_of_a_shared_huge_folio_restores_read_only_entries_in_both)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(shared_huge_folio_moves_for_both, t));
}

/* The migration entry of a locked folio at addr, or an empty entry. */
static swp_entry_t migration_at(struct mm_struct *mm, unsigned long addr)
{
	pmd_t pmd = pmd_at(mm, addr);

	return is_pmd_migration_entry(pmd) ? pmd_to_swp_entry(pmd) : swp_entry(0, 0);
}

/* While the folio moves, its PMD migration entry is copied by fork (both
 * copies readable), moved by mremap, made read-only by mprotect, and
 * split into small migration entries by a partial munmap; restoring the
 * entries then maps the folio as each change left it. The folio stays
 * locked throughout, as migration keeps it, so nothing here touches the
 * memory before the restore. */
static void migration_entry_follows_the_mapping(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	policy_always policy;
	unsigned long addr = map_aligned(3 * HP), moved_to;
	struct mm_struct *child;
	struct folio *a, *b;

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_ASSERT(t, fill(addr, 2 * HP));
	KTEST_ASSERT(t, huge_at(mm, addr) && huge_at(mm, addr + HP));
	lru_add_drain_all();
	a = page_folio(pmd_page(pmd_at(mm, addr)));
	b = page_folio(pmd_page(pmd_at(mm, addr + HP)));
	folio_get(a);
	folio_get(b);

	/* b: mprotect makes the writable entry readable and exclusive, and
	 * a partial munmap splits it into small entries with those rights. */
	folio_lock(b);
	try_to_migrate(b, 0);
	KTEST_EXPECT(t, !folio_mapped(b));
	KTEST_EXPECT(t, is_writable_migration_entry(migration_at(mm, addr + HP)));
	KTEST_EXPECT_EQ(t, swp_offset_pfn(migration_at(mm, addr + HP)), folio_pfn(b));
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), (long)(2 * HPAGE_PMD_NR));
	KTEST_EXPECT_EQ(t, do_mprotect_pkey(addr + HP, HP, PROT_READ, -1), 0);
	KTEST_EXPECT(t, is_readable_exclusive_migration_entry(migration_at(mm, addr + HP)));
	KTEST_EXPECT_EQ(t, vm_munmap(addr + HP + HP / 2, HP / 2), 0);
	KTEST_EXPECT(t, table_at(mm, addr + HP));
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), (long)(HPAGE_PMD_NR + HPAGE_PMD_NR / 2));
	remove_migration_ptes(b, b, 0);
	folio_unlock(b);
	KTEST_EXPECT_EQ(t, pte_pfn_at(mm, addr + HP), folio_pfn(b));
	KTEST_EXPECT(t, PageAnonExclusive(&b->page));
	KTEST_EXPECT_EQ(t, folio_mapcount(b), (int)HPAGE_PMD_NR / 2);
	folio_put(b);
	{
		unsigned long v = 0;

		KTEST_EXPECT(t, copy_to_user((void __user *)(addr + HP + 8), &v, sizeof(v)) != 0);
	}
	KTEST_EXPECT(t, check(addr + HP, HP / 2));

	/* a: fork leaves both copies readable (the child's is zapped with
	 * the child, before the restore), and mremap moves the entry whole,
	 * soft-dirty. */
	folio_lock(a);
	try_to_migrate(a, 0);
	KTEST_EXPECT(t, is_writable_migration_entry(migration_at(mm, addr)));
	child = dup_mm(current, mm);
	KTEST_ASSERT(t, child != nullptr);
	KTEST_EXPECT(t, is_readable_migration_entry(migration_at(mm, addr)));
	KTEST_EXPECT(t, is_readable_migration_entry(migration_at(child, addr)));
	KTEST_EXPECT_EQ(t, get_mm_counter(child, MM_ANONPAGES), (long)(HPAGE_PMD_NR + HPAGE_PMD_NR / 2));
	mmput(child);
	moved_to = sys_mremap(addr, HP, HP, REMAP_MAY_MOVE | REMAP_FIXED, addr + 2 * HP);
	KTEST_ASSERT_EQ(t, moved_to, addr + 2 * HP);
	KTEST_EXPECT(t, is_readable_migration_entry(migration_at(mm, moved_to)));
	KTEST_EXPECT(t, pmd_swp_soft_dirty(pmd_at(mm, moved_to)));
	KTEST_EXPECT(t, !is_pmd_migration_entry(pmd_at(mm, addr)));
	remove_migration_ptes(a, a, 0);
	folio_unlock(a);
	KTEST_EXPECT(t, huge_at(mm, moved_to) && pmd_pfn(pmd_at(mm, moved_to)) == folio_pfn(a));
	KTEST_EXPECT(t, !pmd_write(pmd_at(mm, moved_to)));
	KTEST_EXPECT(t, !PageAnonExclusive(&a->page));
	KTEST_EXPECT_EQ(t, folio_mapcount(a), 1);
	folio_put(a);
	for (unsigned long off = 0; off < HP; off += PAGE_SIZE) {
		unsigned long v = 0;

		if (copy_from_user(&v, (const void __user *)(moved_to + off + 8), sizeof(v)) || v != addr + off) {
			KTEST_EXPECT_EQ(t, v, addr + off);
			break;
		}
	}
	KTEST_EXPECT_EQ(t, vm_munmap(addr, 3 * HP), 0);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 0L);
}

KTEST(huge_memory, a_huge_migration_entry_is_copied_moved_protected_and_split)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(migration_entry_follows_the_mapping, t));
}

/* Populating a huge region follows it page by page (the entry is split
 * for that): the marks of the touched pages go on the folio, and its
 * order, kept in its second page, stays whole until the folio is freed. */
static void populate_keeps_the_folio_order(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	policy_always policy;
	unsigned long addr = map_aligned(HP);
	unsigned long thps = global_node_page_state(NR_ANON_THPS);
	struct folio *folio;

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_ASSERT(t, do_madvise(mm, addr, HP, ADVICE_POPULATE_WRITE) == 0);
	KTEST_ASSERT(t, huge_at(mm, addr) || pte_pfn_at(mm, addr + PAGE_SIZE));
	folio = page_folio(huge_at(mm, addr) ? pmd_page(pmd_at(mm, addr)) : pfn_to_page(pte_pfn_at(mm, addr)));
	KTEST_ASSERT(t, folio_order(folio) == (unsigned int)HPAGE_PMD_ORDER);
	KTEST_EXPECT(t, folio_test_referenced(folio));
	KTEST_EXPECT(t, !(folio_page(folio, 1)->flags & (1UL << PG_referenced)));
	KTEST_EXPECT(t, fill(addr, HP) && check(addr, HP));
	KTEST_EXPECT_EQ(t, vm_munmap(addr, HP), 0);
	KTEST_EXPECT_EQ(t, global_node_page_state(NR_ANON_THPS), thps);
}

KTEST(huge_memory, populate_keeps_the_folio_order)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(populate_keeps_the_folio_order, t));
}

/* The userfaultfd move of the huge entry at src to the empty slot dst, as
 * the move ioctl calls it: regions looked up, source PMD lock taken. */
static int move_huge(struct mm_struct *mm, unsigned long dst, unsigned long src)
{
	struct vm_area_struct *dst_vma, *src_vma;
	pmd_t *dst_pmd, *src_pmd;
	int err = -EFAULT;

	mmap_read_lock(mm);
	dst_vma = vma_lookup(mm, dst);
	src_vma = vma_lookup(mm, src);
	dst_pmd = mm_find_pmd(mm, dst);
	src_pmd = mm_find_pmd(mm, src);
	if (dst_vma && src_vma && dst_pmd && src_pmd) {
		spin_lock(pmd_lockptr(mm, src_pmd));
		err = move_pages_huge_pmd(mm, dst_pmd, src_pmd, pmdp_get(dst_pmd), dst_vma, src_vma, dst, src);
	}
	mmap_read_unlock(mm);
	return err;
}

/* An exclusive huge folio moves whole to an empty aligned slot: the same
 * folio, mapped writable and dirty there with its index following, the
 * source empty, the counts unchanged, and the deposited table moved with
 * it (a later split of the new entry needs it). */
static void move_transplants_the_huge_entry(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	policy_always policy;
	unsigned long addr = map_aligned(3 * HP), src = addr, dst = addr + 2 * HP, v = 1;
	struct vm_area_struct *vma;
	struct folio *folio;
	pmd_t moved;

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_ASSERT(t, fill(src, HP));
	KTEST_ASSERT(t, huge_at(mm, src) && pmd_none(pmd_at(mm, dst)));
	folio = page_folio(pmd_page(pmd_at(mm, src)));
	KTEST_ASSERT_EQ(t, move_huge(mm, dst, src), 0);
	KTEST_EXPECT(t, pmd_none(pmd_at(mm, src)));
	moved = pmd_at(mm, dst);
	KTEST_EXPECT(t, huge_at(mm, dst) && pmd_write(moved) && pmd_dirty(moved));
	KTEST_EXPECT_EQ(t, pmd_page(moved), &folio->page);
	mmap_read_lock(mm);
	vma = vma_lookup(mm, dst);
	KTEST_EXPECT_EQ(t, folio->index, linear_page_index(vma, dst));
	mmap_read_unlock(mm);
	KTEST_EXPECT(t, PageAnonExclusive(&folio->page));
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), (long)HPAGE_PMD_NR);
	KTEST_EXPECT(t, moved_pattern(dst, src, HP));
	/* The source faults afresh. */
	KTEST_EXPECT(t, !copy_from_user(&v, (const void __user *)(src + 8), sizeof(v)));
	KTEST_EXPECT_EQ(t, v, 0UL);
	/* Splitting the moved entry takes the table deposited with it. */
	KTEST_EXPECT_EQ(t, vm_munmap(dst + HP - PAGE_SIZE, PAGE_SIZE), 0);
	KTEST_EXPECT(t, table_at(mm, dst));
	KTEST_EXPECT(t, moved_pattern(dst, src, HP - PAGE_SIZE));
	KTEST_EXPECT_EQ(t, vm_munmap(addr, 3 * HP), 0);
}

KTEST(huge_memory, userfaultfd_move_transplants_an_exclusive_huge_entry)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(move_transplants_the_huge_entry, t));
}

/* The huge zero entry moves as a read-only zero entry; an empty source
 * is -ENOENT; a folio shared with a forked child or pinned is -EBUSY and
 * its entry stays where it was. */
static void move_refusals(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	policy_always policy;
	unsigned long addr = map_aligned(4 * HP), v = 0;
	struct mm_struct *child;
	struct page *pinned = nullptr;
	pmd_t before;

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_EXPECT(t, !copy_from_user(&v, (const void __user *)(addr + 16), sizeof(v)));
	KTEST_ASSERT(t, is_huge_zero_pmd(pmd_at(mm, addr)));
	KTEST_EXPECT_EQ(t, move_huge(mm, addr + HP, addr), 0);
	KTEST_EXPECT(t, pmd_none(pmd_at(mm, addr)));
	KTEST_EXPECT(t, is_huge_zero_pmd(pmd_at(mm, addr + HP)) && !pmd_write(pmd_at(mm, addr + HP)));
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 0L);
	KTEST_EXPECT_EQ(t, move_huge(mm, addr + 3 * HP, addr), -ENOENT);

	KTEST_ASSERT(t, fill(addr + 2 * HP, HP));
	KTEST_ASSERT(t, huge_at(mm, addr + 2 * HP));
	child = dup_mm(current, mm);
	KTEST_ASSERT(t, child != nullptr);
	before = pmd_at(mm, addr + 2 * HP);
	KTEST_EXPECT_EQ(t, move_huge(mm, addr + 3 * HP, addr + 2 * HP), -EBUSY);
	KTEST_EXPECT_EQ(t, pmd_val(pmd_at(mm, addr + 2 * HP)), pmd_val(before));
	KTEST_EXPECT(t, pmd_none(pmd_at(mm, addr + 3 * HP)));
	mmput(child);

	/* Alone again, a write makes the folio exclusive; a pin holds it. */
	KTEST_ASSERT(t, fill(addr + 2 * HP, PAGE_SIZE));
	KTEST_ASSERT(t, huge_at(mm, addr + 2 * HP) && PageAnonExclusive(pmd_page(pmd_at(mm, addr + 2 * HP))));
	KTEST_ASSERT_EQ(t, pin_user_pages_fast(addr + 2 * HP, 1, FOLL_WRITE, &pinned), 1);
	KTEST_EXPECT_EQ(t, move_huge(mm, addr + 3 * HP, addr + 2 * HP), -EBUSY);
	KTEST_EXPECT(t, huge_at(mm, addr + 2 * HP) && pmd_none(pmd_at(mm, addr + 3 * HP)));
	unpin_user_page(pinned);
	KTEST_EXPECT_EQ(t, move_huge(mm, addr + 3 * HP, addr + 2 * HP), 0);
	KTEST_EXPECT(t, moved_pattern(addr + 3 * HP + PAGE_SIZE, addr + 2 * HP + PAGE_SIZE, HP - PAGE_SIZE));
	KTEST_EXPECT_EQ(t, vm_munmap(addr, 4 * HP), 0);
}

KTEST(huge_memory, userfaultfd_move_of_zero_empty_shared_and_pinned_entries)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(move_refusals, t));
}


/* ---- collapse: a hole filled meanwhile, and pages of distant nodes ---- */

/* The policy "never" for one case: faults map small pages, which only a
 * collapse turns into a huge one. */
struct policy_never {
	unsigned long saved = transparent_hugepage_flags;
	policy_never() { transparent_hugepage_flags = 0; }
	~policy_never() { transparent_hugepage_flags = saved; }
};

/* What the file collapse reported for one address space. */
struct collapse_file_seen {
	struct mm_struct *mm;
	int calls;
	int result;
};

static void record_collapse_file(void *data, struct mm_struct *mm, struct folio *new_folio, pgoff_t index,
				 unsigned long addr, bool is_shmem, struct file *file, int nr, int result)
{
	auto *seen = (struct collapse_file_seen *)data;

	if (mm != seen->mm)
		return;
	seen->calls++;
	seen->result = result;
}

/* Holds the lock of the unwritten folio at index locked, so that a
 * collapse of its range sleeps there once it has counted the holes before
 * it; then writes into the hole at index hole and lets the collapse go. */
struct hole_filler {
	struct file *file;
	pgoff_t locked, hole;
	bool collapse_returned;
	ssize_t wrote;
	struct completion holding, done;
};

static int fill_hole_under_collapse(void *data)
{
	auto *f = (struct hole_filler *)data;
	struct folio *folio = filemap_lock_folio(f->file->f_mapping, f->locked);

	if (IS_ERR(folio)) {
		f->wrote = PTR_ERR(folio);
		complete(&f->holding);
		complete(&f->done);
		return 0;
	}
	/* The collapse's scan wants the cache's reference alone; the lock
	 * keeps the folio in the cache meanwhile. */
	folio_put(folio);
	complete(&f->holding);
	while (!folio_test_waiters(folio) && !READ_ONCE(f->collapse_returned))
		schedule_timeout_uninterruptible(1);
	loff_t pos = (loff_t)f->hole << PAGE_SHIFT;
	f->wrote = kernel_write(f->file, "filled", 6, &pos);
	folio_unlock(folio);
	complete(&f->done);
	return 0;
}

/* A tmpfs range of one written page, a preallocated one and holes: while
 * MADV_COLLAPSE waits on the preallocated page, a write fills a hole it
 * counted. The collapse finds that hole taken when it marks the holes
 * busy, fails with "page_filled" (-EAGAIN) and leaves the cache as it
 * was with the new page in it, no hole left marked; a second one then
 * collapses the range with every byte kept. */
static void filled_hole_fails_the_file_collapse(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	static char page[PAGE_SIZE];
	TmpfsFile tmp("f", "huge=never", HP);
	struct collapse_file_seen seen = {mm, 0, -1};
	struct hole_filler filler = {};
	struct address_space *mapping;
	unsigned long addr, shmem_thps;
	struct folio *folio;
	loff_t pos = 0;
	char back[8];

	KTEST_ASSERT(t, tmp.ok());
	mapping = tmp.mapping();
	memset(page, 'w', sizeof(page));
	KTEST_ASSERT_EQ(t, kernel_write(tmp.file(), page, sizeof(page), &pos), (ssize_t)sizeof(page));
	KTEST_ASSERT_EQ(t, vfs_fallocate(tmp.file(), 0, 2 * PAGE_SIZE, PAGE_SIZE), 0);
	KTEST_ASSERT_EQ(t, mapping->nrpages, 2UL);
	addr = map_aligned(HP);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_ASSERT_EQ(t, vm_mmap(tmp.file(), addr, HP, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 0), addr);
	/* The written page mapped: the range has its page table, which the
	 * huge entry replaces. */
	KTEST_ASSERT(t, !copy_from_user(back, (const void __user *)addr, 1) && back[0] == 'w');
	shmem_thps = global_node_page_state(NR_SHMEM_THPS);

	filler.file = tmp.file();
	filler.locked = 2;
	filler.hole = 1;
	init_completion(&filler.holding);
	init_completion(&filler.done);
	KTEST_ASSERT_EQ(t, register_trace_mm_khugepaged_collapse_file(record_collapse_file, &seen), 0);
	struct task_struct *k = kthread_run(fill_hole_under_collapse, &filler, "ktest_fill");
	KTEST_ASSERT(t, !IS_ERR(k));
	wait_for_completion(&filler.holding);
	const int err = do_madvise(mm, addr, HP, ADVICE_COLLAPSE);
	WRITE_ONCE(filler.collapse_returned, true);
	wait_for_completion(&filler.done);
	unregister_trace_mm_khugepaged_collapse_file(record_collapse_file, &seen);
	tracepoint_synchronize_unregister();

	KTEST_EXPECT_EQ(t, filler.wrote, (ssize_t)6);
	KTEST_EXPECT_EQ(t, err, -EAGAIN);
	KTEST_EXPECT_EQ(t, seen.calls, 1);
	KTEST_EXPECT_EQ(t, seen.result, (int)SCAN_PAGE_FILLED);
	KTEST_EXPECT_EQ(t, global_node_page_state(NR_SHMEM_THPS), shmem_thps);
	KTEST_EXPECT_EQ(t, mapping->nrpages, 3UL);
	for (pgoff_t i = 0; i < 3; i++) {
		folio = (struct folio *)xa_load(&mapping->i_pages, i);
		KTEST_EXPECT(t, folio && !xa_is_value(folio) && !folio_test_large(folio));
	}
	for (pgoff_t i = 3; i < HPAGE_PMD_NR; i++) {
		if (xa_load(&mapping->i_pages, i)) {
			KTEST_EXPECT_EQ(t, i, (pgoff_t)HPAGE_PMD_NR);
			break;
		}
	}

	const int again = do_madvise(mm, addr, HP, ADVICE_COLLAPSE);
	KTEST_EXPECT_EQ(t, again, 0);
	folio = (struct folio *)xa_load(&mapping->i_pages, 0);
	KTEST_EXPECT(t, folio && !xa_is_value(folio) && folio_order(folio) == (unsigned int)HPAGE_PMD_ORDER);
	KTEST_EXPECT_EQ(t, mapping->nrpages, (unsigned long)HPAGE_PMD_NR);
	KTEST_EXPECT_EQ(t, global_node_page_state(NR_SHMEM_THPS), shmem_thps + HPAGE_PMD_NR);
	KTEST_EXPECT(t, huge_at(mm, addr));
	KTEST_EXPECT(t, !copy_from_user(back, (const void __user *)(addr + PAGE_SIZE), 6) && !memcmp(back, "filled", 6));
	KTEST_EXPECT(t, !copy_from_user(back, (const void __user *)(addr + PAGE_SIZE - 8), 8) &&
				!memcmp(back, "wwwwwwww", 8));
	KTEST_EXPECT(t, !copy_from_user(back, (const void __user *)(addr + 2 * PAGE_SIZE), 8) &&
				!memcmp(back, "\0\0\0\0\0\0\0\0", 8));
	KTEST_EXPECT_EQ(t, vm_munmap(addr, HP), 0);
}

KTEST(huge_memory, a_hole_filled_during_a_file_collapse_fails_it_and_leaves_the_cache_unchanged)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(filled_hole_fails_the_file_collapse, t));
}

/* Node reclaim's switch and distance for one case; the old values come
 * back at its end, so the other cases of the boot see the boot's. */
struct node_reclaim_setting {
	int mode = node_reclaim_mode, distance = node_reclaim_distance;
	node_reclaim_setting(int m, int d)
	{
		WRITE_ONCE(node_reclaim_mode, m);
		WRITE_ONCE(node_reclaim_distance, d);
	}
	~node_reclaim_setting()
	{
		WRITE_ONCE(node_reclaim_mode, mode);
		WRITE_ONCE(node_reclaim_distance, distance);
	}
};

struct scan_pmd_seen {
	struct mm_struct *mm;
	int calls;
	int status;
};

static void record_scan_pmd(void *data, struct mm_struct *mm, struct page *page, bool writable, int referenced,
			    int none_or_zero, int status, int unmapped)
{
	auto *seen = (struct scan_pmd_seen *)data;

	if (mm != seen->mm)
		return;
	seen->calls++;
	seen->status = status;
}

/* 2 MiB ranges each written half on node 0 and half on node 1 (20
 * apart), collapsed with node reclaim on and a distance below 20: the
 * scan stops at the first page of the second node ("scan_aborted",
 * -EINVAL) and the range stays small with its contents. At a distance
 * of 20, or with node reclaim off, the same range collapses. */
static void collapse_across_nodes(struct mm_struct *mm, void *arg)
{
	static const struct {
		int mode, distance, err, status;
	} cases[] = {
		{RECLAIM_ZONE, 10, -EINVAL, SCAN_SCAN_ABORT},
		{RECLAIM_ZONE, 20, 0, SCAN_SUCCEED},
		{0, 10, 0, SCAN_SUCCEED},
	};
	constexpr unsigned long n = ARRAY_SIZE(cases);
	struct ktest *t = (struct ktest *)arg;
	policy_never policy;
	unsigned long addr = map_aligned(n * HP);
	nodemask_t node[2];

	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	for (int i = 0; i < 2; i++) {
		nodes_clear(node[i]);
		node_set(i, node[i]);
		KTEST_ASSERT_EQ(t, do_mbind(addr, n * HP, MPOL_BIND, 0, &node[i], 0), 0L);
		for (unsigned long r = 0; r < n; r++)
			KTEST_ASSERT(t, fill(addr + r * HP + i * HP / 2, HP / 2));
	}
	lru_add_drain_all();
	for (unsigned long r = 0; r < n; r++) {
		const unsigned long range = addr + r * HP;
		struct scan_pmd_seen seen = {mm, 0, -1};
		int err;

		KTEST_ASSERT(t, table_at(mm, range));
		KTEST_EXPECT_EQ(t, page_to_nid(pfn_to_page(pte_pfn_at(mm, range))), 0);
		KTEST_EXPECT_EQ(t, page_to_nid(pfn_to_page(pte_pfn_at(mm, range + HP / 2))), 1);
		KTEST_ASSERT_EQ(t, register_trace_mm_khugepaged_scan_pmd(record_scan_pmd, &seen), 0);
		{
			node_reclaim_setting setting(cases[r].mode, cases[r].distance);

			err = do_madvise(mm, range, HP, ADVICE_COLLAPSE);
		}
		unregister_trace_mm_khugepaged_scan_pmd(record_scan_pmd, &seen);
		tracepoint_synchronize_unregister();
		KTEST_EXPECT_EQ(t, err, cases[r].err);
		KTEST_EXPECT_EQ(t, seen.calls, 1);
		KTEST_EXPECT_EQ(t, seen.status, cases[r].status);
		KTEST_EXPECT_EQ(t, huge_at(mm, range), cases[r].err == 0);
		KTEST_EXPECT(t, check(range, HP));
	}
	KTEST_EXPECT_EQ(t, vm_munmap(addr, n * HP), 0);
}

/* In the boot of two memory nodes, with the page migration cases. */
KTEST(page_migration, a_collapse_takes_no_pages_from_nodes_beyond_the_reclaim_distance)
{
	if (!node_state(0, N_MEMORY) || !node_state(1, N_MEMORY))
		KTEST_SKIP(t, "needs memory on nodes 0 and 1");
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(collapse_across_nodes, t));
}

} // namespace huge_memory_ktest
