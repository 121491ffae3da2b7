/* Until the page cache's hole and data search over its tree: a walk of
 * every page index up to the end, one lookup each (a swapped-out or
 * up-to-date folio is data). */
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
