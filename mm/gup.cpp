// Faulting in and looking up the pages behind user addresses.
//
// Provisional: there are no user address spaces yet. A "user" page is an
// allocated page of the direct mapping whose address the user-access layer
// reaches (on the host: memory outside any simulated fault window), so the
// lookups can be exercised before page tables for user space exist; the
// page-table walks replace them.
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/uaccess.h>

/* Touches one byte of every page of the range; the bytes from the first
 * page that could not be touched. */
static size_t probe_user_range(const char __user *uaddr, size_t size)
{
	const char __user *start = uaddr, *end;
	char c;

	if (unlikely(size == 0))
		return 0;
	if (!access_ok(uaddr, size))
		return size;
	user_read_access_begin(uaddr, size);
	if (offset_in_page(uaddr)) {
		unsafe_get_user(c, uaddr, out);
		uaddr = (const char __user *)PAGE_ALIGN((unsigned long)uaddr);
	}
	end = (const char __user *)PAGE_ALIGN((unsigned long)start + size);
	while (uaddr < end) {
		unsafe_get_user(c, uaddr, out);
		uaddr += PAGE_SIZE;
	}
out:
	user_read_access_end();
	(void)c;
	if (size > (size_t)(uaddr - start))
		return size - (uaddr - start);
	return 0;
}

static int lookup_user_pages(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages,
			     bool pin)
{
	int got = 0;

	for (; got < nr_pages; got++, start += PAGE_SIZE) {
		const void *addr = (const void *)start;
		struct folio *folio;
		struct page *page;

		if (!access_ok(addr, PAGE_SIZE) || probe_user_range((const char __user *)addr, 1))
			break;
		if (!virt_addr_valid(addr))
			break;
		page = virt_to_page(addr);
		folio = page_folio(page);
		/* A folio without references is free or being freed. */
		if (!folio_ref_count(folio))
			break;
		if (!pin) {
			folio_get(folio);
		} else if (folio_test_large(folio)) {
			/* Large folios count pins apart from references. */
			folio_get(folio);
			atomic_inc(&folio->_pincount);
		} else {
			page_ref_add(&folio->page, GUP_PIN_COUNTING_BIAS);
		}
		pages[got] = page;
	}
	return got ? got : -EFAULT;
}

extern "C" {

size_t fault_in_readable(const char __user *uaddr, size_t size) { return probe_user_range(uaddr, size); }

/* Provisional: tested for reading only, since probing for writing would
 * change the memory. */
size_t fault_in_safe_writeable(const char __user *uaddr, size_t size) { return probe_user_range(uaddr, size); }

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	return lookup_user_pages(start, nr_pages, gup_flags, pages, false);
}

int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	return lookup_user_pages(start, nr_pages, gup_flags, pages, true);
}

void unpin_user_page(struct page *page)
{
	struct folio *folio = page_folio(page);

	if (folio_test_large(folio)) {
		atomic_dec(&folio->_pincount);
		folio_put(folio);
	} else if (page_ref_sub_and_test(&folio->page, GUP_PIN_COUNTING_BIAS)) {
		free_unref_page(&folio->page, 0);
	}
}

} // extern "C"
