// The host's user-page lookups. A host test's "user" memory is ordinary
// memory of the test program (arch/host uaccess.h) with no page tables of
// a user address space behind it; the pages a test hands out as user
// memory come from the simulated allocator, so a user address is found
// through the direct mapping, and touching it through the user-access
// layer stands for the fault that would make it present.
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/uaccess.h>

#include "../../mm/internal.h"

/* Up to nr_pages pages from start, stopping at the first that cannot be
 * reached or is not an allocated page. */
static int lookup_user_pages(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	int got = 0;

	for (; got < nr_pages; got++, start += PAGE_SIZE) {
		const char __user *addr = (const char __user *)start;
		struct folio *folio;

		if (fault_in_readable(addr, 1) || !virt_addr_valid((const void *)addr))
			break;
		folio = page_folio(virt_to_page((const void *)addr));
		/* A folio without references is free or being freed. */
		if (!folio_ref_count(folio) || try_grab_folio(folio, 1, gup_flags))
			break;
		pages[got] = virt_to_page((const void *)addr);
	}
	return got ? got : -EFAULT;
}

int gup_fast_fallback(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages)
{
	return lookup_user_pages(start, (int)nr_pages, gup_flags, pages);
}

extern "C" {

/* Reading stands for the write fault: touching would change the data. */
size_t fault_in_safe_writeable(const char __user *uaddr, size_t size) { return fault_in_readable(uaddr, size); }

} // extern "C"
