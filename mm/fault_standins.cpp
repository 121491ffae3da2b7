// Stand-ins for what the memory code calls in the mlock, huge-page, LRU
// and swap code, which do not exist yet. Each keeps only the behaviour
// that holds while nothing else of its subsystem exists:
//
//  - splitting large folios (the huge-page code replaces): anonymous faults
//    map only small folios, so no folio is ever partly mapped.
//  - the LRU lists (reclaim replaces): new folios go on no list; one of a
//    locked region is mlocked as any folio off the lists is, and draining
//    the LRU caches drains only the mlock batch.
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

void free_page_and_swap_cache(struct page *page) { put_page(page); }

void free_pages_and_swap_cache(struct encoded_page **pages, int nr)
{
	/* Queued munlocks hold references of their own: let them go first. */
	lru_add_drain();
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

atomic_t lru_disable_count;

void lru_add_drain(void) { mlock_drain_local(); }

void deferred_split_folio(struct folio *folio, bool partially_mapped) {}

void folio_add_lru_vma(struct folio *folio, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED)
		mlock_folio(folio);
}

} // extern "C"
