// NUMA hinting: marking a range makes its present pages inaccessible
// without losing them; the next access takes a hinting fault that counts
// where the page is and makes just that entry accessible again. A folio
// found misplaced is isolated and moved with its contents.
#include <korvu/err.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mempolicy.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/uaccess.h>
#include <korvu/vmstat.h>
#include <uapi/korvu/mman.h>

#include "pte_at.h"

namespace numa_hinting_ktest {

constexpr unsigned long K = PAGE_SIZE, BASE = 0x20000000;

static unsigned long vm_event(enum vm_event_item item)
{
	unsigned long ev[NR_VM_EVENT_ITEMS];

	all_vm_events(ev);
	return ev[item];
}

static char pattern[PAGE_SIZE], back[PAGE_SIZE];

static void fill_pattern(unsigned int seed)
{
	for (size_t i = 0; i < sizeof(pattern); i++)
		pattern[i] = (char)(i * 7 + seed);
}

static void hint_and_fault(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned long pfn[3];
	long changed;

	/* Pages and faults on one processor's node: the faults are local
	 * and nothing is misplaced. */
	KTEST_ASSERT_EQ(t, set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id())), 0);
	KTEST_ASSERT_EQ(t, vm_mmap(nullptr, BASE, 4 * K, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
				   0),
			BASE);
	fill_pattern(3);
	for (unsigned long i = 0; i < 3; i++) {
		KTEST_ASSERT_EQ(t, copy_to_user((void __user *)(BASE + i * K), pattern, sizeof(pattern)), 0UL);
		pfn[i] = pte_pfn(entry_at(mm, BASE + i * K));
	}

	/* A second user of the space: pages on the caller's node are
	 * hinted too (with one user they are left alone). */
	const unsigned long updates = vm_event(NUMA_PTE_UPDATES);
	mmget(mm);
	mmap_read_lock(mm);
	changed = (long)change_prot_numa(vma_lookup(mm, BASE), BASE, BASE + 4 * K);
	mmap_read_unlock(mm);
	mmput(mm);
	KTEST_EXPECT_EQ(t, changed, 3L);
	KTEST_EXPECT_EQ(t, vm_event(NUMA_PTE_UPDATES), updates + 3);
	for (unsigned long i = 0; i < 3; i++) {
		pte_t pte = entry_at(mm, BASE + i * K);

		KTEST_EXPECT(t, pte_protnone(pte));
		KTEST_EXPECT_EQ(t, pte_pfn(pte), pfn[i]);
	}
	KTEST_EXPECT(t, pte_none(entry_at(mm, BASE + 3 * K)));

	/* A read of the middle page: one local hinting fault, the page is
	 * where it was and accessible, its neighbours still hinted. */
	const unsigned long faults = vm_event(NUMA_HINT_FAULTS), local = vm_event(NUMA_HINT_FAULTS_LOCAL);
	KTEST_ASSERT_EQ(t, copy_from_user(back, (const void __user *)(BASE + K), sizeof(back)), 0UL);
	KTEST_EXPECT(t, memcmp(back, pattern, sizeof(back)) == 0);
	KTEST_EXPECT_EQ(t, vm_event(NUMA_HINT_FAULTS), faults + 1);
	KTEST_EXPECT_EQ(t, vm_event(NUMA_HINT_FAULTS_LOCAL), local + 1);
	pte_t pte = entry_at(mm, BASE + K);
	/* A private page this mapping alone holds comes back writable: no write
	 * fault is owed. */
	KTEST_EXPECT(t, pte_present(pte) && !pte_protnone(pte) && pte_young(pte) && pte_write(pte));
	KTEST_EXPECT_EQ(t, pte_pfn(pte), pfn[1]);
	KTEST_EXPECT(t, pte_protnone(entry_at(mm, BASE)));
	KTEST_EXPECT(t, pte_protnone(entry_at(mm, BASE + 2 * K)));

	/* A write to a hinted page lands in that same page. */
	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)(BASE + 2 * K + 8), "hinted", 7), 0UL);
	pte = entry_at(mm, BASE + 2 * K);
	KTEST_EXPECT(t, pte_present(pte) && !pte_protnone(pte) && pte_write(pte));
	KTEST_EXPECT_EQ(t, pte_pfn(pte), pfn[2]);
	KTEST_ASSERT_EQ(t, copy_from_user(back, (const void __user *)(BASE + 2 * K), sizeof(back)), 0UL);
	KTEST_EXPECT(t, memcmp(back, pattern, 8) == 0 && memcmp(back + 8, "hinted", 7) == 0);
	KTEST_EXPECT_EQ(t, vm_event(NUMA_HINT_FAULTS), faults + 2);
	KTEST_EXPECT_EQ(t, vm_munmap(BASE, 4 * K), 0);
}

KTEST(page_migration, a_hinted_range_faults_back_page_by_page)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(hint_and_fault, t));
}

static void move_misplaced(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const int node = numa_node_id();
	struct page *page;
	struct folio *folio;

	KTEST_ASSERT_EQ(t, vm_mmap(nullptr, BASE, K, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0),
			BASE);
	fill_pattern(11);
	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)BASE, pattern, sizeof(pattern)), 0UL);
	const unsigned long old_pfn = pte_pfn(entry_at(mm, BASE));
	KTEST_ASSERT_EQ(t, get_user_pages_fast(BASE, 1, 0, &page), 1);
	folio = page_folio(page);
	lru_add_drain_all();

	const unsigned long moved = vm_event(NUMA_PAGE_MIGRATE);
	mmap_read_lock(mm);
	int err = migrate_misplaced_folio_prepare(folio, vma_lookup(mm, BASE), node);
	mmap_read_unlock(mm);
	put_page(page);
	KTEST_ASSERT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, migrate_misplaced_folio(folio, node), 0);
	KTEST_EXPECT_EQ(t, vm_event(NUMA_PAGE_MIGRATE), moved + 1);

	/* Another frame on the asked node, the same bytes. */
	pte_t pte = entry_at(mm, BASE);
	KTEST_EXPECT(t, pte_present(pte));
	KTEST_EXPECT_NE(t, pte_pfn(pte), old_pfn);
	KTEST_EXPECT_EQ(t, page_to_nid(pfn_to_page(pte_pfn(pte))), node);
	KTEST_ASSERT_EQ(t, copy_from_user(back, (const void __user *)BASE, sizeof(back)), 0UL);
	KTEST_EXPECT(t, memcmp(back, pattern, sizeof(back)) == 0);
	KTEST_EXPECT_EQ(t, vm_munmap(BASE, K), 0);
}

KTEST(page_migration, a_misplaced_folio_moves_with_its_contents)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(move_misplaced, t));
}

/* A written page on node 1 under a policy that prefers node 0 and moves
 * pages on hinting faults, hinted; returns its frame. */
static unsigned long misplaced_hinted_page(struct ktest *t, struct mm_struct *mm)
{
	nodemask_t one, zero;

	nodes_clear(one);
	node_set(1, one);
	nodes_clear(zero);
	node_set(0, zero);
	if (vm_mmap(nullptr, BASE, K, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) != BASE ||
	    do_mbind(BASE, K, MPOL_BIND, 0, &one, 0))
		return 0;
	fill_pattern(29);
	if (copy_to_user((void __user *)BASE, pattern, sizeof(pattern)))
		return 0;
	const unsigned long pfn = pte_pfn(entry_at(mm, BASE));
	KTEST_EXPECT_EQ(t, page_to_nid(pfn_to_page(pfn)), 1);
	/* The new policy leaves the page where it is until it is touched. */
	if (do_mbind(BASE, K, MPOL_PREFERRED, MPOL_FLAG_MIGRATE_ON_FAULT, &zero, 0))
		return 0;
	KTEST_EXPECT_EQ(t, pte_pfn(entry_at(mm, BASE)), pfn);
	/* Out of the per-CPU batches, onto the LRU where it can be taken
	 * off again, as any page is long before a scan marks it. */
	lru_add_drain_all();
	mmget(mm);
	mmap_read_lock(mm);
	const long changed = (long)change_prot_numa(vma_lookup(mm, BASE), BASE, BASE + K);
	mmap_read_unlock(mm);
	mmput(mm);
	KTEST_EXPECT_EQ(t, changed, 1L);
	return pfn;
}

static void fault_moves_misplaced(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const unsigned long old_pfn = misplaced_hinted_page(t, mm);

	KTEST_ASSERT(t, old_pfn != 0);
	const unsigned long moved = vm_event(NUMA_PAGE_MIGRATE), faults = vm_event(NUMA_HINT_FAULTS);
	KTEST_ASSERT_EQ(t, copy_from_user(back, (const void __user *)BASE, sizeof(back)), 0UL);
	KTEST_EXPECT(t, memcmp(back, pattern, sizeof(back)) == 0);
	KTEST_EXPECT_EQ(t, vm_event(NUMA_HINT_FAULTS), faults + 1);
	KTEST_EXPECT_EQ(t, vm_event(NUMA_PAGE_MIGRATE), moved + 1);
	pte_t pte = entry_at(mm, BASE);
	KTEST_EXPECT(t, pte_present(pte) && !pte_protnone(pte));
	KTEST_EXPECT_NE(t, pte_pfn(pte), old_pfn);
	KTEST_EXPECT_EQ(t, page_to_nid(pfn_to_page(pte_pfn(pte))), 0);
	KTEST_EXPECT_EQ(t, vm_munmap(BASE, K), 0);
}

/* The same page held by another reference cannot move: it stays, made
 * accessible again but not writable, so that the next write faults. */
static void fault_keeps_a_held_page(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const unsigned long old_pfn = misplaced_hinted_page(t, mm);
	struct page *held = nullptr;

	KTEST_ASSERT(t, old_pfn != 0);
	held = pfn_to_page(old_pfn);
	get_page(held);
	const unsigned long moved = vm_event(NUMA_PAGE_MIGRATE), faults = vm_event(NUMA_HINT_FAULTS);
	KTEST_ASSERT_EQ(t, copy_from_user(back, (const void __user *)BASE, sizeof(back)), 0UL);
	KTEST_EXPECT(t, memcmp(back, pattern, sizeof(back)) == 0);
	KTEST_EXPECT_EQ(t, vm_event(NUMA_HINT_FAULTS), faults + 1);
	KTEST_EXPECT_EQ(t, vm_event(NUMA_PAGE_MIGRATE), moved);
	pte_t pte = entry_at(mm, BASE);
	KTEST_EXPECT(t, pte_present(pte) && !pte_protnone(pte) && !pte_write(pte));
	KTEST_EXPECT_EQ(t, pte_pfn(pte), old_pfn);
	put_page(held);
	/* The write takes its own fault and lands. */
	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)BASE, "again", 6), 0UL);
	KTEST_ASSERT_EQ(t, copy_from_user(back, (const void __user *)BASE, 6), 0UL);
	KTEST_EXPECT(t, memcmp(back, "again", 6) == 0);
	KTEST_EXPECT(t, pte_write(entry_at(mm, BASE)));
	KTEST_EXPECT_EQ(t, vm_munmap(BASE, K), 0);
}

static bool two_memory_nodes(void) { return node_state(0, N_MEMORY) && node_state(1, N_MEMORY); }

KTEST(page_migration, a_hinting_fault_moves_a_misplaced_page)
{
	if (!two_memory_nodes())
		KTEST_SKIP(t, "needs memory on nodes 0 and 1");
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(fault_moves_misplaced, t));
}

KTEST(page_migration, a_page_that_cannot_move_is_restored_read_only)
{
	if (!two_memory_nodes())
		KTEST_SKIP(t, "needs memory on nodes 0 and 1");
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(fault_keeps_a_held_page, t));
}

/* A dirty file folio would have to be written before it could move: it is
 * refused before anything is isolated. */
KTEST(page_migration, a_dirty_file_folio_is_not_moved)
{
	struct vm_area_struct vma = {};
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page != nullptr);
	struct folio *folio = page_folio(page);
	folio_set_dirty(folio);
	KTEST_EXPECT_EQ(t, migrate_misplaced_folio_prepare(folio, &vma, numa_node_id()), -EAGAIN);
	KTEST_EXPECT(t, !folio_test_lru(folio));
	folio_clear_dirty(folio);
	__free_page(page);
}

} // namespace numa_hinting_ktest
