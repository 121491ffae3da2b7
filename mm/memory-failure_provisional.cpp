// Provisional: the poisoned-page count of memory-failure handling, and the
// unmapping of a poisoned folio that reclaim meets, until that handling
// exists. Nothing can poison a page yet, so the count only moves when a
// caller says so, the unmapping only leaves poison entries behind, and an
// error met while copying is only reported.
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

} // extern "C"
