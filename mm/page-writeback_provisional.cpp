/* Stand-ins for services the folio dirty and write-back code calls before
 * their subsystems exist. Each is a weak definition that the real one
 * replaces:
 *
 * - folio_mapping (the object allocator's folio helpers replace): there
 *   is no swap cache, so an anonymous folio has no mapping and any other
 *   folio's mapping is its mapping field.
 * - folio_mkclean (reverse mapping replaces): page-cache folios are not
 *   mapped into user space yet (the page-cache fault path is not built),
 *   so no page table holds a dirty entry for one. */
#include <korvu/compiler.h>
#include <korvu/fs.h>
#include <korvu/mm.h>

extern "C" {

__weak struct address_space *folio_mapping(struct folio *folio)
{
	if (folio_test_anon(folio))
		return nullptr;
	return folio->mapping;
}

__weak int folio_mkclean(struct folio *folio) { return 0; }
}
