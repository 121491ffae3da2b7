/* Stand-ins for services the folio dirty and write-back code calls before
 * their subsystems exist. Each is a weak definition that the real one
 * replaces:
 *
 * - folio_mapping (the object allocator's folio helpers replace): there
 *   is no swap cache, so an anonymous folio has no mapping and any other
 *   folio's mapping is its mapping field.
 * - is_bad_inode (the bad-inode code replaces): no inode is ever marked
 *   bad yet. */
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

__weak bool is_bad_inode(struct inode *inode) { return false; }
}
