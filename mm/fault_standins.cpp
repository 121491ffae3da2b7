// Stand-ins for what the memory code calls in the mlock, huge-page, LRU
// and swap code, which do not exist yet. Each keeps only the behaviour
// that holds while nothing else of its subsystem exists:
//
//  - splitting large folios (the huge-page code replaces): anonymous faults
//    map only small folios, so no folio is ever partly mapped.
//  - the swap cache (the swap code replaces): there is none, so freeing
//    gathered pages only releases them.
#include <korvu/bug.h>
#include <korvu/mm.h>
#include <korvu/pgtable.h>
#include <korvu/printk.h>
#include <korvu/rmap.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <korvu/tlb.h>

extern "C" {

bool swap_migration_ad_supported;

void free_page_and_swap_cache(struct page *page) { put_page(page); }

void free_pages_and_swap_cache(struct encoded_page **pages, int nr)
{
	/* Queued batches hold references of their own: let them go first. */
	lru_add_drain();
	release_pages(pages, nr);
}

void deferred_split_folio(struct folio *folio, bool partially_mapped) {}

} // extern "C"
