/* Taking folios out of the page cache: truncation and invalidation.
 *
 * Truncation is authoritative: every folio of the range goes, partial
 * folios at the edges are zeroed (and split when large), user mappings
 * are torn down and dirty data is dropped. Invalidation asks: the
 * mapping_try_invalidate family drops only clean, unmapped, unused
 * folios; invalidate_inode_pages2_range writes dirty ones through the
 * file system's launder operation first and reports -EBUSY for whatever
 * stays.
 *
 * Lock order: folio lock, the host's i_lock, the i_pages lock. */
#include <korvu/bug.h>
#include <korvu/pagemap.h>
#include <korvu/sched.h>
#include <korvu/string.h>

#include "filemap_internal.h"

/* Clears value entries (shadows) of the batch, if the slot still holds
 * exactly that entry. Caller holds the i_pages lock. */
static void clear_shadow_entry(struct address_space *mapping, pgoff_t index, void *entry)
{
	XA_STATE(xas, &mapping->i_pages, index);

	xas_set_update(&xas, workingset_update_node);
	if (xas_load(&xas) != entry)
		return;
	xas_store(&xas, nullptr);
}

/* Clears the batch's value entries under i_lock and the i_pages lock,
 * putting the inode on the LRU if that left the mapping shrinkable. With
 * compact, the batch keeps only its folios. */
static void clear_batch_shadows(struct address_space *mapping, struct folio_batch *fbatch, pgoff_t *indices,
				bool compact)
{
	/* tmpfs keeps its swap entries itself; DAX entries go below. */
	if (shmem_mapping(mapping))
		return;

	unsigned int i, j;
	for (j = 0; j < folio_batch_count(fbatch); j++)
		if (xa_is_value(fbatch->folios[j]))
			break;
	if (j == folio_batch_count(fbatch))
		return;

	auto walk = [&](bool dax) {
		for (i = j; i < folio_batch_count(fbatch); i++) {
			struct folio *folio = fbatch->folios[i];

			if (!xa_is_value(folio)) {
				if (compact)
					fbatch->folios[j++] = folio;
				continue;
			}
			if (dax)
				dax_delete_mapping_entry(mapping, indices[i]);
			else
				clear_shadow_entry(mapping, indices[i], folio);
		}
	};

	if (mapping->host && (mapping->host->i_flags & S_DAX)) {
		walk(true);
	} else {
		HostLock host(mapping);

		xa_lock_irq(&mapping->i_pages);
		walk(false);
		bool shrinkable = mapping_shrinkable(mapping);
		xa_unlock_irq(&mapping->i_pages);
		host.add_lru_if(shrinkable);
	}
	if (compact)
		fbatch->nr = j;
}

static void truncate_folio_batch_exceptionals(struct address_space *mapping, struct folio_batch *fbatch,
					      pgoff_t *indices)
{
	clear_batch_shadows(mapping, fbatch, indices, true);
}

static void clear_shadow_entries(struct address_space *mapping, struct folio_batch *fbatch, pgoff_t *indices)
{
	if (mapping->host && (mapping->host->i_flags & S_DAX))
		return;
	clear_batch_shadows(mapping, fbatch, indices, false);
}

static bool folio_needs_release(struct folio *folio)
{
	struct address_space *mapping = folio->mapping;

	return folio_has_private(folio) || (mapping && mapping_release_always(mapping));
}

/* Zeroes bytes [start, end) of the folio. */
static void folio_zero_range(struct folio *folio, size_t start, size_t end)
{
	void *addr = kmap_local_folio(folio, start);

	memset(addr, 0, end - start);
	kunmap_local(addr);
}

extern "C" {

void folio_invalidate(struct folio *folio, size_t offset, size_t length)
{
	const struct address_space_operations *aops = folio->mapping->a_ops;

	if (aops->invalidate_folio)
		aops->invalidate_folio(folio, offset, length);
}

} // extern "C"

/* Gets a locked folio ready to leave the cache. A file system may
 * redirty it while it drops its private state: that dirt is cancelled. */
static void truncate_cleanup_folio(struct folio *folio)
{
	if (folio_mapped(folio))
		unmap_mapping_folio(folio);
	if (folio_needs_release(folio))
		folio_invalidate(folio, 0, folio_size(folio));
	if (folio_test_dirty(folio))
		__folio_cancel_dirty(folio);
	folio_clear_mappedtodisk(folio);
}

/* Ends one batch of an invalidation: shadows met so far in the call go,
 * the batch's folio references are dropped. */
static void end_invalidate_batch(struct address_space *mapping, struct folio_batch *fbatch, pgoff_t *indices,
				 bool xa_has_values)
{
	if (xa_has_values)
		clear_shadow_entries(mapping, fbatch, indices);
	folio_batch_remove_exceptionals(fbatch);
	folio_batch_release(fbatch);
	folio_batch_init(fbatch);
	cond_resched();
}

extern "C" {

int truncate_inode_folio(struct address_space *mapping, struct folio *folio)
{
	if (folio->mapping != mapping)
		return -EIO;
	truncate_cleanup_folio(folio);
	filemap_remove_folio(folio);
	return 0;
}

bool truncate_inode_partial_folio(struct folio *folio, loff_t start, loff_t end)
{
	loff_t pos = folio_pos(folio);
	size_t size = folio_size(folio);
	size_t offset, length;

	offset = start > pos ? start - pos : 0;
	/* An end of -1 always reaches past the folio. */
	if ((u64)end >= (u64)(pos + size))
		length = size - offset;
	else
		length = end + 1 - pos - offset;

	folio_wait_writeback(folio);
	if (length == size) {
		truncate_inode_folio(folio->mapping, folio);
		return true;
	}

	if (!mapping_inaccessible(folio->mapping))
		folio_zero_range(folio, offset, offset + length);

	if (folio_needs_release(folio))
		folio_invalidate(folio, offset, length);
	if (!folio_test_large(folio))
		return true;
	if (split_folio_to_list(folio, nullptr) == 0)
		return true;

	/* Unsplittable: keep a dirty folio so the data outside the range
	 * survives; it must not stay mapped with a hole in it. */
	if (!shmem_mapping(folio->mapping)) {
		try_to_unmap(folio, TTU_SPLIT_HUGE_PMD | TTU_IGNORE_MLOCK | TTU_SYNC);
		WARN_ON_ONCE(folio_mapped(folio));
	}
	if (folio_test_dirty(folio))
		return false;
	truncate_inode_folio(folio->mapping, folio);
	return true;
}

int generic_error_remove_folio(struct address_space *mapping, struct folio *folio)
{
	if (!mapping)
		return -EINVAL;
	/* Only plain files: others' cached data may be metadata. */
	if (!mapping->host || !S_ISREG(mapping->host->i_mode))
		return -EIO;
	return truncate_inode_folio(mapping, folio);
}

long mapping_evict_folio(struct address_space *mapping, struct folio *folio)
{
	if (!mapping)
		return 0;
	if (folio_test_dirty(folio) || folio_test_writeback(folio))
		return 0;
	/* The cache's references, private data's, and the caller's: any
	 * more and someone else holds or maps the folio. */
	if (folio_ref_count(folio) > folio_nr_pages(folio) + (folio_has_private(folio) ? 1 : 0) + 1)
		return 0;
	if (!filemap_release_folio(folio, 0))
		return 0;
	return remove_mapping(mapping, folio);
}

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	pgoff_t start, end, index;
	pgoff_t indices[PAGEVEC_SIZE];
	struct folio_batch fbatch;
	struct folio *folio;
	bool same_folio;

	if (mapping_empty(mapping))
		return;

	/* Whole pages only; the partial ones at the edges come after. */
	start = (lstart + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (lend == -1)
		end = (pgoff_t)-1;
	else
		end = (lend + 1) >> PAGE_SHIFT;

	folio_batch_init(&fbatch);
	index = start;
	while (index < end && find_lock_entries(mapping, &index, end - 1, &fbatch, indices)) {
		truncate_folio_batch_exceptionals(mapping, &fbatch, indices);
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++)
			truncate_cleanup_folio(fbatch.folios[i]);
		delete_from_page_cache_batch(mapping, &fbatch);
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++)
			folio_unlock(fbatch.folios[i]);
		folio_batch_release(&fbatch);
		folio_batch_init(&fbatch);
		cond_resched();
	}

	same_folio = (lstart >> PAGE_SHIFT) == (lend >> PAGE_SHIFT);
	folio = __filemap_get_folio(mapping, lstart >> PAGE_SHIFT, FGP_LOCK_FOLIO, 0);
	if (!IS_ERR(folio)) {
		same_folio = lend < folio_pos(folio) + (loff_t)folio_size(folio);
		if (!truncate_inode_partial_folio(folio, lstart, lend)) {
			start = folio_next_index(folio);
			if (same_folio)
				end = folio->index;
		}
		folio_unlock(folio);
		folio_put(folio);
		folio = nullptr;
	}

	if (!same_folio) {
		folio = __filemap_get_folio(mapping, lend >> PAGE_SHIFT, FGP_LOCK_FOLIO, 0);
		if (!IS_ERR(folio)) {
			if (!truncate_inode_partial_folio(folio, lstart, lend))
				end = folio->index;
			folio_unlock(folio);
			folio_put(folio);
		}
	}

	/* What the first pass could not take without waiting, and what was
	 * added behind it: scan again from the start until nothing is left. */
	index = start;
	while (index < end) {
		cond_resched();
		if (!find_get_entries(mapping, &index, end - 1, &fbatch, indices)) {
			if (index == start)
				break;
			index = start;
			continue;
		}

		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			folio = fbatch.folios[i];
			if (xa_is_value(folio))
				continue;

			folio_lock(folio);
	folio_wait_writeback(folio);
			/* -EIO: truncated by someone else meanwhile. */
			truncate_inode_folio(mapping, folio);
			folio_unlock(folio);
		}
		truncate_folio_batch_exceptionals(mapping, &fbatch, indices);
		folio_batch_release(&fbatch);
		folio_batch_init(&fbatch);
	}
}

void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
	truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
}

void truncate_inode_pages_final(struct address_space *mapping)
{
	/* Reclaim stops leaving shadows once it sees the flag; one cycle of
	 * the lock makes sure no reclaimer that missed it is still inside. */
	mapping_set_exiting(mapping);

	if (!mapping_empty(mapping)) {
		xa_lock_irq(&mapping->i_pages);
		xa_unlock_irq(&mapping->i_pages);
	}
	truncate_inode_pages(mapping, 0);
}

unsigned long mapping_try_invalidate(struct address_space *mapping, pgoff_t start, pgoff_t end,
				     unsigned long *nr_failed)
{
	pgoff_t indices[PAGEVEC_SIZE];
	struct folio_batch fbatch;
	pgoff_t index = start;
	unsigned long count = 0;
	bool xa_has_values = false;

	folio_batch_init(&fbatch);
	while (find_lock_entries(mapping, &index, end, &fbatch, indices)) {
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *folio = fbatch.folios[i];

			/* A shadow counts as removed: it goes below. */
			if (xa_is_value(folio)) {
				xa_has_values = true;
				count++;
				continue;
			}

			long ret = mapping_evict_folio(mapping, folio);
			folio_unlock(folio);
			/* Kept: let reclaim try it again sooner. */
			if (!ret) {
				deactivate_file_folio(folio);
				if (nr_failed)
					(*nr_failed)++;
			}
			count += ret;
		}

		end_invalidate_batch(mapping, &fbatch, indices, xa_has_values);
	}
	return count;
}

unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	return mapping_try_invalidate(mapping, start, end, nullptr);
}

} // extern "C"

/* Removes a folio the launder pass left clean, if nobody holds private
 * data in it any more. */
static int invalidate_complete_folio2(struct address_space *mapping, struct folio *folio)
{
	if (folio->mapping != mapping)
		return 0;
	if (!filemap_release_folio(folio, GFP_KERNEL))
		return 0;

	{
		HostLock host(mapping);

		xa_lock_irq(&mapping->i_pages);
		if (folio_test_dirty(folio)) {
			xa_unlock_irq(&mapping->i_pages);
			return 0;
		}
		BUG_ON(folio_has_private(folio));
		__filemap_remove_folio(folio, nullptr);
		bool shrinkable = mapping_shrinkable(mapping);
		xa_unlock_irq(&mapping->i_pages);
		host.add_lru_if(shrinkable);
	}

	filemap_free_folio(mapping, folio);
	return 1;
}

/* Writes a dirty folio through the file system before it is dropped:
 * 0 to go on, a positive value to skip it, or a negative error. */
static int folio_launder(struct address_space *mapping, struct folio *folio)
{
	if (!folio_test_dirty(folio))
		return 0;
	if (folio->mapping != mapping || mapping->a_ops->launder_folio == nullptr)
		return 0;
	return mapping->a_ops->launder_folio(folio);
}

extern "C" {

int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	pgoff_t indices[PAGEVEC_SIZE];
	struct folio_batch fbatch;
	pgoff_t index;
	int ret = 0, ret2 = 0;
	bool did_range_unmap = false;
	bool xa_has_values = false;
	bool dax = mapping->host && (mapping->host->i_flags & S_DAX);

	if (mapping_empty(mapping))
		return 0;

	folio_batch_init(&fbatch);
	index = start;
	while (find_get_entries(mapping, &index, end, &fbatch, indices)) {
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *folio = fbatch.folios[i];

			/* A shadow or DAX entry: the shadows go after the batch. */
			if (xa_is_value(folio)) {
				xa_has_values = true;
				if (dax && !__dax_invalidate_entry(mapping, indices[i]))
					ret = -EBUSY;
				continue;
			}

			/* One unmap of the rest of the range beats one per
			 * folio. */
			if (!did_range_unmap && folio_mapped(folio)) {
				unmap_mapping_pages(mapping, indices[i], 1 + end - indices[i], false);
				did_range_unmap = true;
			}

			folio_lock(folio);
			if (unlikely(folio->mapping != mapping)) {
				folio_unlock(folio);
				continue;
			}
			VM_BUG_ON_FOLIO(!folio_contains(folio, indices[i]), folio);
			folio_wait_writeback(folio);

			/* Locked, it cannot be mapped again meanwhile. */
			if (folio_mapped(folio))
				unmap_mapping_folio(folio);
			BUG_ON(folio_mapped(folio));

			ret2 = folio_launder(mapping, folio);
			if (ret2 == 0) {
				if (!invalidate_complete_folio2(mapping, folio))
					ret2 = -EBUSY;
			}
			if (ret2 < 0)
				ret = ret2;
			folio_unlock(folio);
		}

		end_invalidate_batch(mapping, &fbatch, indices, xa_has_values);
	}

	/* Faults may have mapped DAX entries back in meanwhile. */
	if (dax)
		unmap_mapping_pages(mapping, start, end - start + 1, false);
	return ret;
}

int invalidate_inode_pages2(struct address_space *mapping)
{
	return invalidate_inode_pages2_range(mapping, 0, (pgoff_t)-1);
}

void truncate_pagecache(struct inode *inode, loff_t newsize)
{
	struct address_space *mapping = inode->i_mapping;
	loff_t holebegin = round_up(newsize, (loff_t)PAGE_SIZE);

	/* Unmap before and after: a fault may map a page in between, and
	 * private copies of the dropped range go too. */
	unmap_mapping_range(mapping, holebegin, 0, 1);
	truncate_inode_pages(mapping, newsize);
	unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(struct inode *inode, loff_t newsize)
{
	loff_t oldsize = i_size_read(inode);

	i_size_write(inode, newsize);
	if (newsize > oldsize)
		pagecache_isize_extended(inode, oldsize, newsize);
	truncate_pagecache(inode, newsize);
}

void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to)
{
	unsigned int bsize = i_blocksize(inode);
	loff_t rounded_from;
	struct folio *folio;

	WARN_ON(to > i_size_read(inode));

	if (from >= to || bsize >= PAGE_SIZE)
		return;
	/* The block with the old end may now hold file data beyond what was
	 * mapped: make the next write to that page fault, so that the file
	 * system can allocate blocks for it. */
	rounded_from = round_up(from, (loff_t)bsize);
	if (to <= rounded_from || !(rounded_from & (PAGE_SIZE - 1)))
		return;

	folio = filemap_lock_folio(inode->i_mapping, from / PAGE_SIZE);
	if (IS_ERR(folio))
		return;
	if (folio_mkclean(folio))
		folio_mark_dirty(folio);
	folio_unlock(folio);
	folio_put(folio);
}

void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	struct address_space *mapping = inode->i_mapping;
	loff_t unmap_start = round_up(lstart, (loff_t)PAGE_SIZE);
	loff_t unmap_end = round_down(1 + lend, (loff_t)PAGE_SIZE) - 1;

	/* Private copies stay: this punches a hole, it does not shrink. */
	if ((u64)unmap_end > (u64)unmap_start)
		unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
	truncate_inode_pages_range(mapping, lstart, lend);
}

} // extern "C"
