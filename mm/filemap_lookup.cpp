/* Batch lookups and range probes over a mapping's folios.
 *
 * None of these takes the i_pages lock. Each runs in an RCU read section
 * and pins every folio it returns with a try-get followed by a check that
 * the slot still holds it; value entries come back unpinned. The range
 * probes pin nothing, so their answers may be stale on return; so may
 * the answer of a data or hole seek, which locks one folio at a time. */
#include <korvu/fs.h>
#include <korvu/pagemap.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <uapi/korvu/fs.h>

#include "filemap_internal.h"

/* The next entry (folio or value) at or after the cursor up to max, or
 * nullptr. A folio comes back referenced. */
static void *find_get_entry(struct xa_state *xas, pgoff_t max, xa_mark_t mark)
{
	struct folio *folio;

retry:
	if (mark == XA_PRESENT)
		folio = (struct folio *)xas_find(xas, max);
	else
		folio = (struct folio *)xas_find_marked(xas, max, mark);

	if (xas_retry(xas, folio))
		goto retry;
	/* A value entry or nothing: no reference to take. */
	if (!folio || xa_is_value(folio))
		return folio;

	if (!folio_try_get(folio))
		goto reset;
	if (unlikely(folio != xas_reload(xas))) {
		folio_put(folio);
		goto reset;
	}
	return folio;
reset:
	xas_reset(xas);
	goto retry;
}

/* Pages an entry spans: a folio's, or a value entry's order. */
static unsigned long entry_nr_pages(struct xa_state *xas, void *entry)
{
	if (xa_is_value(entry))
		return 1UL << xas_get_order(xas);
	return folio_nr_pages((struct folio *)entry);
}

extern "C" {

unsigned find_get_entries(struct address_space *mapping, pgoff_t *start, pgoff_t end, struct folio_batch *fbatch,
			  pgoff_t *indices)
{
	XA_STATE(xas, &mapping->i_pages, *start);
	unsigned long nr = 0;
	void *entry;

	rcu_read_lock();
	while ((entry = find_get_entry(&xas, end, XA_PRESENT)) != nullptr) {
		indices[fbatch->nr] = xas.xa_index;
		nr = entry_nr_pages(&xas, entry);
		if (!folio_batch_add(fbatch, (struct folio *)entry))
			break;
	}

	/* Past the last entry: its index rounded down to its size, plus
	 * its size. */
	if (folio_batch_count(fbatch)) {
		pgoff_t last = indices[folio_batch_count(fbatch) - 1];
		*start = (last & ~(nr - 1)) + nr;
	}
	rcu_read_unlock();

	return folio_batch_count(fbatch);
}

unsigned find_lock_entries(struct address_space *mapping, pgoff_t *start, pgoff_t end, struct folio_batch *fbatch,
			   pgoff_t *indices)
{
	XA_STATE(xas, &mapping->i_pages, *start);
	void *entry;

	rcu_read_lock();
	while ((entry = find_get_entry(&xas, end, XA_PRESENT)) != nullptr) {
		unsigned long base = xas.xa_index;
		unsigned long nr = 1;

		if (!xa_is_value(entry)) {
			auto *folio = (struct folio *)entry;

			nr = folio_nr_pages(folio);
			base = folio->index;
			/* Only whole folios inside the range. */
			if (base < *start)
				goto put;
			if (base + nr - 1 > end)
				goto put;
			if (!folio_trylock(folio))
				goto put;
			if (folio->mapping != mapping || folio_test_writeback(folio))
				goto unlock;
			VM_BUG_ON_FOLIO(!folio_contains(folio, xas.xa_index), folio);
		} else {
			nr = entry_nr_pages(&xas, entry);
			base = xas.xa_index & ~(nr - 1);
			/* An entry running past the end ends the search. */
			if (base < *start)
				continue;
			if (base + nr - 1 > end)
				break;
		}

		/* Past this entry, for the next call. */
		*start = base + nr;
		indices[fbatch->nr] = xas.xa_index;
		if (!folio_batch_add(fbatch, (struct folio *)entry))
			break;
		continue;
unlock:
		folio_unlock((struct folio *)entry);
put:
		folio_put((struct folio *)entry);
	}
	rcu_read_unlock();

	return folio_batch_count(fbatch);
}

unsigned filemap_get_folios_tag(struct address_space *mapping, pgoff_t *start, pgoff_t end, xa_mark_t tag,
				struct folio_batch *fbatch)
{
	XA_STATE(xas, &mapping->i_pages, *start);
	void *entry;

	rcu_read_lock();
	while ((entry = find_get_entry(&xas, end, tag)) != nullptr) {
		if (xa_is_value(entry))
			continue;
		auto *folio = (struct folio *)entry;
		if (!folio_batch_add(fbatch, folio)) {
			*start = folio_next_index(folio);
			goto out;
		}
	}
	/* The whole range was searched. With end at the last index, start
	 * stays there rather than wrap to 0 and search again. */
	if (end == (pgoff_t)-1)
		*start = (pgoff_t)-1;
	else
		*start = end + 1;
out:
	rcu_read_unlock();

	return folio_batch_count(fbatch);
}

unsigned filemap_get_folios(struct address_space *mapping, pgoff_t *start, pgoff_t end, struct folio_batch *fbatch)
{
	return filemap_get_folios_tag(mapping, start, end, PAGECACHE_MARK_ANY, fbatch);
}

unsigned filemap_get_folios_contig(struct address_space *mapping, pgoff_t *start, pgoff_t end,
				   struct folio_batch *fbatch)
{
	XA_STATE(xas, &mapping->i_pages, *start);
	struct folio *folio;

	rcu_read_lock();
	for (folio = (struct folio *)xas_load(&xas); folio && xas.xa_index <= end;
	     folio = (struct folio *)xas_next(&xas)) {
		if (xas_retry(&xas, folio))
			continue;
		/* A value entry is a hole in the run. */
		if (xa_is_value(folio))
			break;
		/* The middle of a large folio: the run is broken. */
		if (xa_is_sibling(folio))
			break;

		if (!folio_try_get(folio))
			goto retry;
		if (unlikely(folio != xas_reload(&xas))) {
			folio_put(folio);
			goto retry;
		}

		if (!folio_batch_add(fbatch, folio)) {
			*start = folio_next_index(folio);
			goto out;
		}
		/* Move to the folio's last index; xas_next goes past it. */
		xas_advance(&xas, folio_next_index(folio) - 1);
		continue;
retry:
		xas_reset(&xas);
	}

	if (folio_batch_count(fbatch)) {
		folio = fbatch->folios[folio_batch_count(fbatch) - 1];
		*start = folio_next_index(folio);
	}
out:
	rcu_read_unlock();
	return folio_batch_count(fbatch);
}

} // extern "C"

/* Calls pred on each folio with an index in [start_byte >> PAGE_SHIFT,
 * end_byte >> PAGE_SHIFT] until it returns true. No reference is taken. */
template <typename Pred>
static bool filemap_range_any(struct address_space *mapping, loff_t start_byte, loff_t end_byte, Pred pred)
{
	if (end_byte < start_byte)
		return false;

	XA_STATE(xas, &mapping->i_pages, (pgoff_t)start_byte >> PAGE_SHIFT);
	pgoff_t max = (pgoff_t)end_byte >> PAGE_SHIFT;
	void *entry;
	bool found = false;

	rcu_read_lock();
	xas_for_each(&xas, entry, max) {
		if (xas_retry(&xas, entry))
			continue;
		if (xa_is_value(entry))
			continue;
		if (pred(static_cast<struct folio *>(entry))) {
			found = true;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

extern "C" {

bool filemap_range_has_page(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	return filemap_range_any(mapping, start_byte, end_byte, [](struct folio *) { return true; });
}

bool filemap_range_has_writeback(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	return filemap_range_any(mapping, start_byte, end_byte, [](struct folio *folio) {
		return folio_test_dirty(folio) || folio_test_locked(folio) || folio_test_writeback(folio);
	});
}

/* Whether the slot at index holds no folio: empty or a value entry. */
static bool page_cache_slot_missing(struct xa_state *xas, pgoff_t index)
{
	void *entry;

	do {
		xas_set(xas, index);
		entry = xas_load(xas);
	} while (xas_retry(xas, entry));
	return !entry || xa_is_value(entry);
}

pgoff_t page_cache_next_miss(struct address_space *mapping, pgoff_t index, unsigned long max_scan)
{
	XA_STATE(xas, &mapping->i_pages, index);
	pgoff_t miss = index + max_scan;

	rcu_read_lock();
	for (unsigned long i = 0; i < max_scan; i++) {
		pgoff_t probe = index + i;

		/* Wrapped past the last index. */
		if (i && probe == 0) {
			miss = 0;
			break;
		}
		if (page_cache_slot_missing(&xas, probe)) {
			miss = probe;
			break;
		}
	}
	rcu_read_unlock();

	return miss;
}

pgoff_t page_cache_prev_miss(struct address_space *mapping, pgoff_t index, unsigned long max_scan)
{
	XA_STATE(xas, &mapping->i_pages, index);
	pgoff_t probe = index;

	rcu_read_lock();
	for (unsigned long i = 0; i < max_scan; i++) {
		probe = index - i;
		/* Wrapped below 0: stop at the last index. */
		if (i && probe == (pgoff_t)-1)
			break;
		if (page_cache_slot_missing(&xas, probe))
			break;
	}
	rcu_read_unlock();

	return probe;
}

} // extern "C"

/* ---- seeking data and holes ---- */

/* Where, between start and end (the end of entry), the sought kind of
 * range begins: a value entry or an up-to-date folio is all data, a folio
 * that is not is all hole unless the file system knows its valid blocks,
 * which are then asked one by one with the folio locked (outside the RCU
 * section, the walk paused). */
static loff_t folio_seek_hole_data(struct xa_state *xas, struct address_space *mapping, struct folio *folio,
				   loff_t start, loff_t end, bool seek_data)
{
	const struct address_space_operations *ops = mapping->a_ops;
	size_t bsz = i_blocksize(mapping->host);
	size_t offset;

	if (xa_is_value(folio) || folio_test_uptodate(folio))
		return seek_data ? start : end;
	if (!ops->is_partially_uptodate)
		return seek_data ? end : start;

	xas_pause(xas);
	rcu_read_unlock();
	folio_lock(folio);
	if (unlikely(folio->mapping != mapping))
		goto unlock;
	offset = (size_t)start & (folio_size(folio) - 1) & ~(bsz - 1);
	do {
		if (ops->is_partially_uptodate(folio, offset, bsz) == seek_data)
			break;
		start = (loff_t)(((unsigned long long)start + bsz) & ~(unsigned long long)(bsz - 1));
		offset += bsz;
	} while (offset < folio_size(folio));
unlock:
	folio_unlock(folio);
	rcu_read_lock();
	return start;
}

/* Bytes an entry covers: a folio's size, or a value entry's order. */
static size_t seek_entry_size(struct xa_state *xas, void *entry)
{
	if (xa_is_value(entry))
		return PAGE_SIZE << xas_get_order(xas);
	return folio_size((struct folio *)entry);
}

extern "C" {

/* Visits only the entries present, so that a huge sparse file costs what
 * it holds, not what it spans: the caller holds the inode lock throughout. */
loff_t mapping_seek_hole_data(struct address_space *mapping, loff_t start, loff_t end, int whence)
{
	XA_STATE(xas, &mapping->i_pages, (pgoff_t)(start >> PAGE_SHIFT));
	bool seek_data = whence == SEEK_DATA;
	pgoff_t max;
	void *entry;

	if (end <= start)
		return -ENXIO;
	max = (pgoff_t)((end - 1) >> PAGE_SHIFT);

	rcu_read_lock();
	while ((entry = find_get_entry(&xas, max, XA_PRESENT))) {
		loff_t pos = (loff_t)((unsigned long long)xas.xa_index << PAGE_SHIFT);
		size_t size;

		if (start < pos) {
			/* A gap before this entry. */
			if (!seek_data)
				goto unlock;
			start = pos;
		}
		size = seek_entry_size(&xas, entry);
		pos = (loff_t)round_up((unsigned long long)pos + 1, (unsigned long long)size);
		start = folio_seek_hole_data(&xas, mapping, (struct folio *)entry, start, pos, seek_data);
		if (start < pos)
			goto unlock;
		if (start >= end)
			break;
		if (size > PAGE_SIZE)
			xas_set(&xas, (unsigned long)((unsigned long long)pos >> PAGE_SHIFT));
		if (!xa_is_value(entry))
			folio_put((struct folio *)entry);
	}
	entry = nullptr;
	if (seek_data)
		start = -ENXIO;
unlock:
	rcu_read_unlock();
	if (entry && !xa_is_value(entry))
		folio_put((struct folio *)entry);
	return start > end ? end : start;
}

} // extern "C"
