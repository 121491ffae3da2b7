/* Until memory-failure handling: nothing can poison a page, so the
 * poisoned-page count only moves when a caller says so, and the injection
 * calls fail (-ENXIO) after dropping the pin they were handed. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/memory-failure.h>
#include <korvu/mm.h>

extern "C" {

atomic_long_t num_poisoned_pages;

void num_poisoned_pages_inc(unsigned long pfn) { atomic_long_inc(&num_poisoned_pages); }

void num_poisoned_pages_sub(unsigned long pfn, long i) { atomic_long_sub(i, &num_poisoned_pages); }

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
