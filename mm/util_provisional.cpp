/* Until the random-number layer's address helpers: a random page of a
 * range counts the whole pages of [start, start + range) and picks one by a
 * 64-bit draw of the generator.
 * Until the memory-management utilities: a swap-cache folio's mapping is
 * its slot's address space, any other anonymous folio has none, and any
 * other folio's mapping is its mapping field. */
#include <korvu/compiler.h>
#include <korvu/mm.h>
#include <korvu/random.h>
#include <korvu/swap.h>

extern "C" {

__weak unsigned long randomize_page(unsigned long start, unsigned long range)
{
	if (offset_in_page(start)) {
		if (range < PAGE_ALIGN(start) - start)
			return PAGE_ALIGN(start);
		range -= PAGE_ALIGN(start) - start;
		start = PAGE_ALIGN(start);
	}
	if (start > ULONG_MAX - range)
		range = ULONG_MAX - start;
	range >>= PAGE_SHIFT;
	if (!range)
		return start;
	return start + ((get_random_u64() % range) << PAGE_SHIFT);
}

__weak struct address_space *folio_mapping(struct folio *folio)
{
	/* A swap-cache folio belongs to its slot's address space. */
	if (unlikely(folio_test_swapcache(folio)))
		return swap_address_space(folio->swap);
	if (folio_test_anon(folio))
		return nullptr;
	return folio->mapping;
}

} // extern "C"
