/* Stand-ins for the services the page cache calls before their
 * subsystems exist. Each is a weak definition that the real one replaces:
 *
 * - Delay accounting and pressure-stall information (their own code
 *   replaces): no statistics are kept, so a thrashing wait records
 *   nothing.
 * - Working-set detection and the LRU lists (reclaim replaces): no shadow
 *   entry is ever left, so shadow nodes need no tracking and a refault is
 *   never seen; a cached folio goes on no list, and marking it accessed
 *   only sets its referenced flag.
 * - Memory cgroups (their own code replaces): nothing is charged.
 * - Buffer heads (the buffer cache replaces): no folio carries any, so
 *   private data without a release_folio operation cannot be freed.
 * - Reclaim's removal of a clean folio (reclaim replaces): done here with
 *   the reference count frozen, so no lookup can pin it meanwhile.
 * - Splitting large folios (the huge-page code replaces): not possible
 *   yet, so a large folio is always kept whole.
 * - Unmapping file folios (the reverse-map walk replaces): no file folio
 *   is mapped into user space yet, so there is nothing to unmap.
 * - DAX (its own code replaces): no inode is a DAX inode, so no DAX
 *   entry exists to delete. */
#include <korvu/compiler.h>
#include <uapi/korvu/fs.h>

#include "filemap_internal.h"

extern "C" {

__weak loff_t mapping_seek_hole_data(struct address_space *mapping, loff_t start, loff_t end, int whence)
{
	bool want_data = whence == SEEK_DATA;
	pgoff_t index = (pgoff_t)(start >> PAGE_SHIFT);

	if (start >= end)
		return -ENXIO;
	while (((loff_t)index << PAGE_SHIFT) < end) {
		void *entry = filemap_get_entry(mapping, index);
		bool data = false;

		if (xa_is_value(entry)) {
			data = true;
		} else if (entry) {
			data = folio_test_uptodate((struct folio *)entry);
			folio_put((struct folio *)entry);
		}
		if (data == want_data) {
			loff_t pos = (loff_t)index << PAGE_SHIFT;

			return pos > start ? pos : start;
		}
		index++;
		cond_resched();
	}
	/* Every file ends in a hole at its size. */
	return want_data ? -ENXIO : end;
}

} // extern "C"
