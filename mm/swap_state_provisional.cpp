/* Until swap I/O: no folio is written to swap, so nothing is ever read
 * back from it, and freeing gathered pages only releases them (after the
 * per-CPU batches let their references go). */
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
	/* Queued batches hold references of their own: let them go first. */
	lru_add_drain();
	release_pages(pages, nr);
}

} // extern "C"
