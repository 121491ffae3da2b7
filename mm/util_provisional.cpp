/* Until the random-number layer's address helpers: a random page of a
 * range counts the whole pages of [start, start + range) and picks one by a
 * 64-bit draw of the generator.
 * Until the swap cache: an anonymous folio has no mapping, and any other
 * folio's mapping is its mapping field. */
#include <korvu/compiler.h>
#include <korvu/mm.h>
#include <korvu/random.h>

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
	if (folio_test_anon(folio))
		return nullptr;
	return folio->mapping;
}

} // extern "C"
