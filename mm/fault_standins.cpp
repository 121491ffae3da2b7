// Stand-ins for what the region and unmapping code calls in the fault,
// reverse-mapping, memory-policy, notifier and swap code, which do not
// exist yet. Each keeps only the behaviour that holds while nothing else
// of its subsystem exists:
//
//  - reverse mapping (rmap.cpp replaces): no region gets an anon_vma yet,
//    since no anonymous fault runs; anon_vma_clone and unlink_anon_vmas
//    have nothing to copy or unlink, and removing a mapping of a page only
//    lowers its map count.
//  - vm_normal_page (memory.cpp's page insertion replaces): special
//    entries and frames without a page record have no normal page.
//  - the swap cache and LRU batches (reclaim replaces): there is no swap
//    cache, so freeing gathered pages drops one reference each.
#include <korvu/bug.h>
#include <korvu/mm.h>
#include <korvu/pgtable.h>
#include <korvu/printk.h>
#include <korvu/rmap.h>
#include <korvu/swapops.h>
#include <korvu/tlb.h>

extern "C" {

bool swap_migration_ad_supported;

int __anon_vma_prepare(struct vm_area_struct *vma) { return -ENOMEM; }

int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	WARN_ON_ONCE(src->anon_vma);
	return 0;
}

void unlink_anon_vmas(struct vm_area_struct *vma) { WARN_ON_ONCE(!list_empty(&vma->anon_vma_chain)); }

void __put_anon_vma(struct anon_vma *anon_vma) { WARN_ON_ONCE(1); }

void folio_remove_rmap_ptes(struct folio *folio, struct page *page, int nr_pages, struct vm_area_struct *vma)
{
	for (int i = 0; i < nr_pages; i++)
		atomic_dec((atomic_t *)&page[i]._mapcount);
}

struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	unsigned long pfn = pte_pfn(pte);

	if (pte_special(pte) || (vma->vm_flags & VM_PFNMAP) || !pfn_valid(pfn))
		return nullptr;
	return pfn_to_page(pfn);
}

struct folio *vm_normal_folio(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	struct page *page = vm_normal_page(vma, addr, pte);

	return page ? page_folio(page) : nullptr;
}

struct page *vm_normal_page_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t pmd)
{
	unsigned long pfn = pmd_pfn(pmd);

	if ((vma->vm_flags & VM_PFNMAP) || !pfn_valid(pfn))
		return nullptr;
	return pfn_to_page(pfn);
}

void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page)
{
	pr_alert("BUG: Bad page map: addr:%px pte:%08lx\n", (void *)addr, (unsigned long)pte_val(pte));
}

void free_page_and_swap_cache(struct page *page) { put_page(page); }

void free_pages_and_swap_cache(struct encoded_page **pages, int nr)
{
	for (int i = 0; i < nr; i++) {
		struct encoded_page *enc = pages[i];
		struct page *page = encoded_page_ptr(enc);

		/* A run of one folio's pages holds one reference per page. */
		if (encoded_page_flags(enc) & ENCODED_PAGE_BIT_NR_PAGES_NEXT) {
			unsigned long nr_pages = encoded_nr_pages(pages[++i]);

			while (nr_pages--)
				folio_put(page_folio(page));
		} else {
			put_page(page);
		}
	}
}

void lru_add_drain(void) {}

} // extern "C"

extern "C" {
/* The page cache's form (replaces this): no file folio exists yet. */
bool folio_mark_dirty(struct folio *folio)
{
	if (PageDirty(&folio->page))
		return false;
	SetPageDirty(&folio->page);
	return true;
}
}
