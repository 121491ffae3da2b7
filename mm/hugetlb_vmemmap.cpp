// Reducing the record map of pool huge pages. A huge page's 64-byte page
// records fill 8 pages of the record map (2 MiB pages) or 4,096 (1 GiB
// pages); while the page sits in the pool its tail records say nothing of
// their own, so every page of its map but the first is mapped read-only to
// that first page and returned to the page allocator. Before the huge page
// leaves the pool the map is expanded again with fresh pages.
//
// The remapping walks the kernel's own tables over the record map with the
// init_mm lock held for reading. The map is usually built of 2 MiB leaves:
// a leaf is split into a table of 4 KiB entries first, under
// init_mm.page_table_lock, which also settles a race between two walkers
// splitting the same leaf. A page's new contents are made visible before
// the entry that publishes it.
//
// hugetlb_optimize_vmemmap_key counts the reduced huge pages: while it is
// non-zero the page-record helpers recognise the records that start each
// shared page as copies of the head (include/korvu/page-flags.h).
#include <korvu/bug.h>
#include <korvu/cmdline.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/pagewalk.h>
#include <korvu/pgtable.h>
#include <korvu/rcupdate.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/vmstat.h>
#include <arch/tlbflush.h>

#include "hugetlb_internal.h"
#include "hugetlb_vmemmap.h"

extern "C" {
DEFINE_STATIC_KEY_FALSE(hugetlb_optimize_vmemmap_key);
bool vmemmap_optimize_enabled;
}

/* The first page of a huge page's records (the head and the first 63
 * tails) always stays mapped to its own page. */
#define VMEMMAP_RESERVE_SIZE PAGE_SIZE

/* Split leaves without flushing: the caller flushes once for a batch. */
#define VMEMMAP_SPLIT_NO_TLB_FLUSH (1UL << 0)
/* Remap without flushing: the caller flushes once for a batch. */
#define VMEMMAP_REMAP_NO_TLB_FLUSH (1UL << 1)
/* Wait for readers that may hold speculative references to tail records. */
#define VMEMMAP_SYNCHRONIZE_RCU (1UL << 2)

/* A kept page is mapped read-only everywhere but at its own address; the
 * dirty bit goes too, as a read-only dirty entry is a shadow-stack entry. */
#define PAGE_KERNEL_RO_VMEMMAP __pgprot(pgprot_val(PAGE_KERNEL) & ~(_PAGE_RW | _PAGE_DIRTY))

struct vmemmap_remap_walk {
	/* Applied to each entry after the first; NULL: only split leaves. */
	void (*remap_pte)(pte_t *pte, unsigned long addr, struct vmemmap_remap_walk *walk);
	unsigned long nr_walked;
	struct page *reuse_page;
	unsigned long reuse_addr;
	struct list_head *vmemmap_pages;
	unsigned long flags;
};

/* Bytes of records that can be given up for a huge page of h. */
static long hugetlb_vmemmap_optimizable_size(const struct hstate *h)
{
	long size = (long)(pages_per_huge_page(h) * sizeof(struct page)) - (long)VMEMMAP_RESERVE_SIZE;

	return size > 0 ? size : 0;
}

static bool hugetlb_vmemmap_optimizable(const struct hstate *h) { return hugetlb_vmemmap_optimizable_size(h) > 0; }

/* Replaces a 2 MiB leaf of the map by a table of the same 512 pages. */
static int vmemmap_split_pmd(pmd_t *pmd, struct page *head, unsigned long start, struct vmemmap_remap_walk *walk)
{
	pte_t *table = (pte_t *)get_zeroed_page(GFP_KERNEL);

	if (!table)
		return -ENOMEM;
	for (unsigned long i = 0; i < PTRS_PER_PTE; i++)
		set_pte(table + i, mk_pte(head + i, PAGE_KERNEL));

	spin_lock(&init_mm.page_table_lock);
	if (likely(pmd_leaf(pmdp_get(pmd)))) {
		/* A leaf from the page allocator is one block; its pages must
		 * stand alone to be freed one by one. Boot memory is reserved
		 * page by page already. */
		if (!PageReserved(head))
			split_page(head, get_order(PMD_SIZE));
		smp_wmb();
		set_pmd(pmd, __pmd(__pa(table) | _KERNPG_TABLE));
		if (!(walk->flags & VMEMMAP_SPLIT_NO_TLB_FLUSH))
			flush_tlb_kernel_range(start, start + PMD_SIZE);
		table = nullptr;
	}
	spin_unlock(&init_mm.page_table_lock);
	/* Another walker split it first. */
	if (table)
		free_page((unsigned long)table);
	return 0;
}

static int vmemmap_pmd_entry(pmd_t *pmd, unsigned long addr, unsigned long next, struct mm_walk *walk)
{
	struct vmemmap_remap_walk *vmemmap_walk = (struct vmemmap_remap_walk *)walk->private_;
	struct page *head;
	int ret = 0;

	if (!vmemmap_walk->remap_pte)
		walk->action = ACTION_CONTINUE;

	spin_lock(&init_mm.page_table_lock);
	head = pmd_leaf(pmdp_get(pmd)) ? pmd_page(pmdp_get(pmd)) : nullptr;
	/* A map hosted by the memory it describes cannot give pages back. */
	if (!vmemmap_walk->nr_walked) {
		struct page *page = head ? head + pte_index(addr) : pte_page(ptep_get(pte_offset_kernel(pmd, addr)));

		if (page_flag_test(page, PG_vmemmap_self_hosted))
			ret = -ENOTSUPP;
	}
	spin_unlock(&init_mm.page_table_lock);
	if (!head || ret)
		return ret;
	return vmemmap_split_pmd(pmd, head, addr & PMD_MASK, vmemmap_walk);
}

static int vmemmap_pte_entry(pte_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk)
{
	struct vmemmap_remap_walk *vmemmap_walk = (struct vmemmap_remap_walk *)walk->private_;

	/* The first entry keeps its page unless a fresh one replaces it. */
	if (!vmemmap_walk->reuse_page)
		vmemmap_walk->reuse_page = pte_page(ptep_get(pte));
	else
		vmemmap_walk->remap_pte(pte, addr, vmemmap_walk);
	vmemmap_walk->nr_walked++;
	return 0;
}

/* The whole record map of present memory is mapped: a hole means the
 * records do not live where this walk expects them. */
static int vmemmap_pte_hole(unsigned long addr, unsigned long next, int depth, struct mm_walk *walk)
{
	return -ENOTSUPP;
}

static const struct mm_walk_ops vmemmap_remap_ops = {
	.pmd_entry = vmemmap_pmd_entry,
	.pte_entry = vmemmap_pte_entry,
	.pte_hole = vmemmap_pte_hole,
};

static int vmemmap_remap_range(unsigned long start, unsigned long end, struct vmemmap_remap_walk *walk)
{
	int ret;

	VM_BUG_ON(!PAGE_ALIGNED(start | end));
	mmap_read_lock(&init_mm);
	ret = walk_kernel_page_table_range(start, end, &vmemmap_remap_ops, nullptr, walk);
	mmap_read_unlock(&init_mm);
	if (ret)
		return ret;
	if (walk->remap_pte && !(walk->flags & VMEMMAP_REMAP_NO_TLB_FLUSH))
		flush_tlb_kernel_range(start, end);
	return 0;
}

/* Every record page but the kept one goes on the list and maps the kept
 * page read-only; a fresh kept page takes the place of the first. */
static void vmemmap_remap_pte(pte_t *pte, unsigned long addr, struct vmemmap_remap_walk *walk)
{
	struct page *page = pte_page(ptep_get(pte));
	pte_t entry;

	list_add(&page->lru, walk->vmemmap_pages);
	if (unlikely(addr == walk->reuse_addr)) {
		list_del(&walk->reuse_page->lru);
		/* The copy must be visible before the entry that maps it. */
		smp_wmb();
		entry = mk_pte(walk->reuse_page, PAGE_KERNEL);
	} else {
		entry = mk_pte(walk->reuse_page, PAGE_KERNEL_RO_VMEMMAP);
	}
	set_pte_at(&init_mm, addr, pte, entry);
}

/* Gives an entry that maps the kept page a page of its own again, filled
 * with tail records: the kept page's copy, with its four head-side records
 * replaced by the four tails after them. */
static void vmemmap_restore_pte(pte_t *pte, unsigned long addr, struct vmemmap_remap_walk *walk)
{
	struct page *page;
	void *to;

	BUG_ON(pte_page(ptep_get(pte)) != walk->reuse_page);
	page = list_first_entry(walk->vmemmap_pages, struct page, lru);
	list_del(&page->lru);
	to = page_address(page);
	memcpy(to, (const void *)walk->reuse_addr, PAGE_SIZE);
	memcpy(to, (struct page *)to + 4, 4 * sizeof(struct page));
	smp_wmb();
	set_pte_at(&init_mm, addr, pte, mk_pte(page, PAGE_KERNEL));
}

/* Pages from boot memory are reserved: nothing records them as section
 * information here, so they are handed to the allocator as reserved pages. */
static void free_vmemmap_page_list(struct list_head *list)
{
	struct page *page, *next;

	list_for_each_entry_safe(page, next, list, lru) {
		list_del(&page->lru);
		if (PageReserved(page)) {
			memmap_boot_pages_add(-1);
			free_reserved_page(page);
		} else {
			memmap_pages_add(-1);
			__free_page(page);
		}
	}
}

static int alloc_vmemmap_page_list(unsigned long nr, int nid, struct list_head *list)
{
	gfp_t gfp_mask = GFP_KERNEL | __GFP_RETRY_MAYFAIL;
	struct page *page, *next;

	for (unsigned long i = 0; i < nr; i++) {
		page = alloc_pages_node(nid, gfp_mask, 0);
		if (!page)
			goto out;
		list_add(&page->lru, list);
	}
	memmap_pages_add((long)nr);
	return 0;
out:
	list_for_each_entry_safe(page, next, list, lru) {
		list_del(&page->lru);
		__free_page(page);
	}
	return -ENOMEM;
}

static void vmemmap_folio_range(const struct hstate *h, struct folio *folio, unsigned long *start,
				unsigned long *end)
{
	*start = (unsigned long)&folio->page;
	*end = *start + pages_per_huge_page(h) * sizeof(struct page);
}

extern "C" bool vmemmap_should_optimize_folio(const struct hstate *h, struct folio *folio)
{
	if (folio_test_hugetlb_vmemmap_optimized(folio))
		return false;
	if (!READ_ONCE(vmemmap_optimize_enabled))
		return false;
	return hugetlb_vmemmap_optimizable(h);
}

static int __hugetlb_vmemmap_optimize_folio(const struct hstate *h, struct folio *folio,
					    struct list_head *vmemmap_pages, unsigned long flags)
{
	unsigned long reuse, end;
	struct vmemmap_remap_walk walk = {};
	int ret;

	if (!vmemmap_should_optimize_folio(h, folio))
		return 0;
	static_branch_inc(&hugetlb_optimize_vmemmap_key);
	if (flags & VMEMMAP_SYNCHRONIZE_RCU)
		synchronize_rcu();
	/* Set before the remap, so that the kept copy of the head carries it
	 * and a stale view before a delayed flush agrees with it. */
	folio_set_hugetlb_vmemmap_optimized(folio);

	vmemmap_folio_range(h, folio, &reuse, &end);
	walk.remap_pte = vmemmap_remap_pte;
	walk.reuse_addr = reuse;
	walk.vmemmap_pages = vmemmap_pages;
	walk.flags = flags;
	/* A fresh kept page lets the old record pages, likely one physical
	 * block, all be freed together. */
	walk.reuse_page = alloc_pages_node(folio_nid(folio), GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN, 0);
	if (walk.reuse_page) {
		memcpy(page_address(walk.reuse_page), (const void *)reuse, PAGE_SIZE);
		list_add(&walk.reuse_page->lru, vmemmap_pages);
		memmap_pages_add(1);
	}

	ret = vmemmap_remap_range(reuse, end, &walk);
	if (ret) {
		/* Every walked entry maps the kept page and the pages they had
		 * are on the list: a restore walk over them gives each a page
		 * back; what is left on the list is freed by the caller. */
		if (walk.nr_walked) {
			struct vmemmap_remap_walk undo = {};

			undo.remap_pte = vmemmap_restore_pte;
			undo.reuse_addr = reuse;
			undo.vmemmap_pages = vmemmap_pages;
			vmemmap_remap_range(reuse, reuse + walk.nr_walked * PAGE_SIZE, &undo);
		}
		static_branch_dec(&hugetlb_optimize_vmemmap_key);
		folio_clear_hugetlb_vmemmap_optimized(folio);
	}
	return ret;
}

extern "C" void hugetlb_vmemmap_optimize_folio(const struct hstate *h, struct folio *folio)
{
	LIST_HEAD(vmemmap_pages);

	__hugetlb_vmemmap_optimize_folio(h, folio, &vmemmap_pages, VMEMMAP_SYNCHRONIZE_RCU);
	free_vmemmap_page_list(&vmemmap_pages);
}

static int hugetlb_vmemmap_split_folio(const struct hstate *h, struct folio *folio)
{
	struct vmemmap_remap_walk walk = {};
	unsigned long start, end;

	if (!vmemmap_should_optimize_folio(h, folio))
		return 0;
	vmemmap_folio_range(h, folio, &start, &end);
	walk.flags = VMEMMAP_SPLIT_NO_TLB_FLUSH;
	return vmemmap_remap_range(start, end, &walk);
}

extern "C" void hugetlb_vmemmap_optimize_folios(struct hstate *h, struct list_head *folio_list)
{
	unsigned long flags = VMEMMAP_REMAP_NO_TLB_FLUSH | VMEMMAP_SYNCHRONIZE_RCU;
	LIST_HEAD(vmemmap_pages);
	struct folio *folio;

	/* Every split first, while memory for the tables is plentiful. */
	list_for_each_entry(folio, folio_list, lru) {
		if (hugetlb_vmemmap_split_folio(h, folio) == -ENOMEM)
			break;
	}
	flush_tlb_all();

	list_for_each_entry(folio, folio_list, lru) {
		int ret = __hugetlb_vmemmap_optimize_folio(h, folio, &vmemmap_pages, flags);

		flags &= ~VMEMMAP_SYNCHRONIZE_RCU;
		/* Out of memory with pages already given up: free those and
		 * try this folio once more. */
		if (ret == -ENOMEM && !list_empty(&vmemmap_pages)) {
			flush_tlb_all();
			free_vmemmap_page_list(&vmemmap_pages);
			INIT_LIST_HEAD(&vmemmap_pages);
			__hugetlb_vmemmap_optimize_folio(h, folio, &vmemmap_pages, flags);
		}
	}
	flush_tlb_all();
	free_vmemmap_page_list(&vmemmap_pages);
}

static int __hugetlb_vmemmap_restore_folio(const struct hstate *h, struct folio *folio, unsigned long flags)
{
	struct vmemmap_remap_walk walk = {};
	unsigned long reuse, end, nr;
	LIST_HEAD(vmemmap_pages);
	int ret;

	if (!folio_test_hugetlb_vmemmap_optimized(folio))
		return 0;
	if (flags & VMEMMAP_SYNCHRONIZE_RCU)
		synchronize_rcu();
	vmemmap_folio_range(h, folio, &reuse, &end);
	nr = (unsigned long)hugetlb_vmemmap_optimizable_size(h) / PAGE_SIZE;
	/* All or nothing: a partial set of pages would leave records shared. */
	if (alloc_vmemmap_page_list(nr, page_to_nid(folio_page(folio, 1)), &vmemmap_pages))
		return -ENOMEM;

	walk.remap_pte = vmemmap_restore_pte;
	walk.reuse_addr = reuse;
	walk.vmemmap_pages = &vmemmap_pages;
	walk.flags = flags;
	ret = vmemmap_remap_range(reuse, end, &walk);
	if (!ret) {
		folio_clear_hugetlb_vmemmap_optimized(folio);
		static_branch_dec(&hugetlb_optimize_vmemmap_key);
	}
	/* Left only if the walk failed part-way. */
	free_vmemmap_page_list(&vmemmap_pages);
	return ret;
}

extern "C" int hugetlb_vmemmap_restore_folio(const struct hstate *h, struct folio *folio)
{
	return __hugetlb_vmemmap_restore_folio(h, folio, VMEMMAP_SYNCHRONIZE_RCU);
}

extern "C" long hugetlb_vmemmap_restore_folios(const struct hstate *h, struct list_head *folio_list,
					       struct list_head *non_hvo_folios)
{
	unsigned long flags = VMEMMAP_REMAP_NO_TLB_FLUSH | VMEMMAP_SYNCHRONIZE_RCU;
	struct folio *folio, *tmp;
	long restored = 0;
	int ret = 0;

	list_for_each_entry_safe(folio, tmp, folio_list, lru) {
		if (folio_test_hugetlb_vmemmap_optimized(folio)) {
			ret = __hugetlb_vmemmap_restore_folio(h, folio, flags);
			flags &= ~VMEMMAP_SYNCHRONIZE_RCU;
			if (ret)
				break;
			restored++;
		}
		list_move(&folio->lru, non_hvo_folios);
	}
	if (restored)
		flush_tlb_all();
	return ret ? ret : restored;
}

/* ---- the switch ---- */

static int __init hugetlb_vmemmap_setup(char *s)
{
	bool on;

	if (!s || kstrtobool(s, &on))
		return 0;
	vmemmap_optimize_enabled = on;
	return 1;
}
early_param("hugetlb_free_vmemmap", hugetlb_vmemmap_setup);

static const struct ctl_table hugetlb_vmemmap_sysctls[] = {
	{.procname = "hugetlb_optimize_vmemmap", .data = &vmemmap_optimize_enabled, .maxlen = sizeof(bool),
	 .mode = 0644, .proc_handler = proc_dobool},
};

static int __init hugetlb_vmemmap_init(void)
{
	const struct hstate *h;

	for_each_hstate(h) {
		if (hugetlb_vmemmap_optimizable(h)) {
			register_sysctl_init("vm", hugetlb_vmemmap_sysctls);
			break;
		}
	}
	return 0;
}
late_initcall(hugetlb_vmemmap_init);
