/* Until memory-failure handling: nothing can poison a page, so the
 * poisoned-page count only moves when a caller says so, the injection
 * calls fail (-ENXIO) after dropping the pin they were handed, a poisoned
 * folio that reclaim meets is only unmapped (leaving poison entries), and
 * an error met while copying is only reported. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/memory-failure.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/rmap.h>

extern "C" {

atomic_long_t num_poisoned_pages;

void num_poisoned_pages_inc(unsigned long pfn) { atomic_long_inc(&num_poisoned_pages); }

void num_poisoned_pages_sub(unsigned long pfn, long i) { atomic_long_sub(i, &num_poisoned_pages); }

/* Caller holds the folio lock. */
int unmap_poisoned_folio(struct folio *folio, unsigned long pfn, bool must_kill)
{
	unsigned int ttu = TTU_IGNORE_MLOCK | TTU_SYNC | TTU_HWPOISON;

	if (!folio_mapped(folio))
		return 0;
	try_to_unmap(folio, ttu);
	return folio_mapped(folio) ? -EBUSY : 0;
}

/* Nothing handles the error yet: it is reported so it is not lost. */
void memory_failure_queue(unsigned long pfn, int flags)
{
	pr_err("Memory failure: %#lx: no handling for the uncorrectable error\n", pfn);
}

__weak int memory_failure(unsigned long pfn, int flags)
{
	if (flags & MF_COUNT_INCREASED)
		put_page(pfn_to_page(pfn));
	return -ENXIO;
}

__weak int soft_offline_page(unsigned long pfn, int flags)
{
	if (flags & MF_COUNT_INCREASED)
		put_page(pfn_to_page(pfn));
	return -ENXIO;
}

} // extern "C"
