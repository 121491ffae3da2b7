/* Until swap cache: there is no swap device, so nothing is ever read back
 * from swap, and freeing gathered pages drops one reference each (a run of
 * one folio's pages holds one per page) after the queued munlocks let
 * theirs go. */
#include <korvu/compiler.h>
#include <korvu/mm.h>
#include <korvu/swap.h>
#include <korvu/tlb.h>

extern "C" {

__weak struct folio *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
					   unsigned long addr, struct swap_iocb **plug)
{
	return nullptr;
}

__weak void swap_read_unplug(struct swap_iocb *plug) {}

__weak void free_page_and_swap_cache(struct page *page) { put_page(page); }

__weak void free_pages_and_swap_cache(struct encoded_page **pages, int nr)
{
	lru_add_drain();
	for (int i = 0; i < nr; i++) {
		struct encoded_page *enc = pages[i];
		struct page *page = encoded_page_ptr(enc);

		if (encoded_page_flags(enc) & ENCODED_PAGE_BIT_NR_PAGES_NEXT) {
			unsigned long nr_pages = encoded_nr_pages(pages[++i]);

			while (nr_pages--)
				folio_put(page_folio(page));
		} else {
			put_page(page);
		}
	}
}

} // extern "C"
