/* Readahead: filling the page cache ahead of sequential readers.
 *
 * The window of a file (file_ra_state) covers [start, start + size); its
 * last async_size pages are the lookahead, and the first page of the
 * lookahead carries PG_readahead. A reader that meets that flag starts
 * the next window while the current one is still being consumed, so a
 * sequential reader finds its data already cached.
 *
 * A pass allocates folios, inserts them locked and not up to date, and
 * collects them in the request (readahead_control) as one contiguous run
 * [_index, _index + _nr_pages). read_pages() hands the run to the file
 * system. Folios are inserted under the mapping's invalidate lock held
 * shared, so hole punching and truncation, which take it exclusively,
 * never see folios appear in a range they are freeing.
 *
 * Readahead never reports errors: it stops quietly when memory runs short
 * (what was collected is still submitted), and a failed read leaves a
 * folio not up to date for the reader to retry. */
#include <korvu/backing-dev.h>
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/kernel.h>
#include <korvu/pagemap.h>
#include <korvu/rcupdate.h>
#include <korvu/readahead.h>
#include <korvu/rwsem.h>
#include <korvu/sched/mm.h>

#include "filemap_internal.h"
#include "readahead_internal.h"

/* Forced readahead works in chunks of this many pages (2 MiB), bounding
 * the folios held locked and unsubmitted at once. */
static constexpr unsigned long FORCED_RA_CHUNK = 512;

/* Readahead gives up rather than reclaim hard or warn. */
static gfp_t readahead_gfp_mask(struct address_space *mapping)
{
	return mapping_gfp_mask(mapping) | __GFP_NORETRY | __GFP_NOWARN;
}

extern "C" void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
	ra->ra_pages = (unsigned int)inode_to_bdi(mapping->host)->ra_pages;
	ra->prev_pos = -1;
}

/* Hands out the next collected folio, locked, with the reference taken
 * at allocation; the caller drops it. */
static struct folio *ra_next_folio(struct readahead_control *ractl)
{
	ractl->_index += ractl->_batch_count;
	ractl->_nr_pages -= ractl->_batch_count;
	ractl->_batch_count = 0;
	if (!ractl->_nr_pages)
		return nullptr;

	auto *folio = static_cast<struct folio *>(xa_load(&ractl->mapping->i_pages, ractl->_index));
	VM_BUG_ON_FOLIO(!folio_test_locked(folio), folio);
	ractl->_batch_count = (unsigned int)folio_nr_pages(folio);
	return folio;
}

/* The cache keeps a locked folio alive, so the request's own reference
 * can go as the folio is handed to the file system. */
extern "C" struct folio *readahead_folio(struct readahead_control *ractl)
{
	struct folio *folio = ra_next_folio(ractl);

	if (folio)
		folio_put(folio);
	return folio;
}

static void read_pages(struct readahead_control *ractl)
{
	const struct address_space_operations *aops = ractl->mapping->a_ops;
	struct file_ra_state *ra = ractl->ra;
	struct folio *folio;

	if (!readahead_count(ractl))
		return;

	if (ractl->_workingset)
		psi_memstall_enter(&ractl->_pflags);

	if (aops->readahead) {
		aops->readahead(ractl);
		/* Whatever the file system left unread is taken back. A folio
		 * in the lookahead leaves the cache too, so that the next
		 * window starts with a clean tail. */
		while ((folio = ra_next_folio(ractl))) {
			unsigned long nr = folio_nr_pages(folio);

			if (ra) {
				ra->size -= (unsigned int)nr;
				if (ra->async_size >= nr) {
					ra->async_size -= (unsigned int)nr;
					filemap_remove_folio(folio);
				}
			}
			folio_unlock(folio);
			folio_put(folio);
		}
	} else {
		while ((folio = ra_next_folio(ractl))) {
			aops->read_folio(ractl->file, folio);
			folio_put(folio);
		}
	}

	if (ractl->_workingset)
		psi_memstall_leave(&ractl->_pflags);
	ractl->_workingset = false;
}

/* Submits the current run and steps past the folio at the run's end,
 * which someone else cached; returns the new offset from base. */
static unsigned long ra_skip_present(struct readahead_control *ractl, pgoff_t base)
{
	read_pages(ractl);
	ractl->_index += mapping_min_folio_nrpages(ractl->mapping);
	return ractl->_index + ractl->_nr_pages - base;
}

extern "C" void page_cache_ra_unbounded(struct readahead_control *ractl, unsigned long nr_to_read,
					unsigned long lookahead_size)
{
	struct address_space *mapping = ractl->mapping;
	const unsigned long min_nrpages = mapping_min_folio_nrpages(mapping);
	const unsigned int min_order = mapping_min_folio_order(mapping);
	const gfp_t gfp_mask = readahead_gfp_mask(mapping);
	const pgoff_t index = mapping_align_index(mapping, ractl->_index);

	unsigned int nofs = memalloc_nofs_save();
	down_read(&mapping->invalidate_lock);

	const unsigned long mark = round_up(ractl->_index + nr_to_read - lookahead_size, min_nrpages) - index;
	nr_to_read += ractl->_index - index;
	ractl->_index = index;

	for (unsigned long i = 0; i < nr_to_read;) {
		void *entry = xa_load(&mapping->i_pages, index + i);
		if (entry && !xa_is_value(entry)) {
			i = ra_skip_present(ractl, index);
			continue;
		}

		struct folio *folio = filemap_alloc_folio(gfp_mask, min_order);
		if (!folio)
			break;
		int ret = filemap_add_folio(mapping, folio, index + i, gfp_mask);
		if (ret < 0) {
			folio_put(folio);
			if (ret == -ENOMEM)
				break;
			i = ra_skip_present(ractl, index);
			continue;
		}
		if (i == mark)
			folio_set_readahead(folio);
		ractl->_workingset |= folio_test_workingset(folio);
		ractl->_nr_pages += (unsigned int)min_nrpages;
		i += min_nrpages;
	}

	read_pages(ractl);
	up_read(&mapping->invalidate_lock);
	memalloc_nofs_restore(nofs);
}

/* Readahead cut at the page holding the last byte of the file. */
static void do_page_cache_ra(struct readahead_control *ractl, unsigned long nr_to_read,
			     unsigned long lookahead_size)
{
	loff_t isize = i_size_read(ractl->mapping->host);
	pgoff_t index = readahead_index(ractl);

	if (isize <= 0)
		return;
	pgoff_t end_index = (pgoff_t)(isize - 1) >> PAGE_SHIFT;
	if (index > end_index)
		return;
	if (nr_to_read > end_index - index)
		nr_to_read = end_index - index + 1;
	page_cache_ra_unbounded(ractl, nr_to_read, lookahead_size);
}

extern "C" void force_page_cache_ra(struct readahead_control *ractl, unsigned long nr_to_read)
{
	struct address_space *mapping = ractl->mapping;
	struct backing_dev_info *bdi = inode_to_bdi(mapping->host);

	if (!mapping->a_ops->read_folio && !mapping->a_ops->readahead)
		return;

	unsigned long max_pages = max(bdi->io_pages, (unsigned long)ractl->ra->ra_pages);
	nr_to_read = min(nr_to_read, max_pages);
	while (nr_to_read) {
		unsigned long chunk = min(FORCED_RA_CHUNK, nr_to_read);

		/* Each chunk continues where the previous one left _index. */
		do_page_cache_ra(ractl, chunk, 0);
		nr_to_read -= chunk;
	}
}

extern "C" unsigned long get_init_ra_size(unsigned long size, unsigned long max)
{
	/* The request rounded up to a power of two (at least one page). */
	unsigned long n = size <= 1 ? 1 : 1UL << (64 - __builtin_clzl(size - 1));

	if (n <= max / 32)
		return n * 4;
	if (n <= max / 4)
		return n * 2;
	return max;
}

extern "C" unsigned long get_next_ra_size(struct file_ra_state *ra, unsigned long max)
{
	unsigned long cur = ra->size;

	if (cur < max / 16)
		return 4 * cur;
	if (cur <= max / 2)
		return 2 * cur;
	return max;
}

/* The window limit for a request: the file's, widened up to the device's
 * optimal I/O size for a request larger than the window. */
static unsigned long ractl_max_pages(struct readahead_control *ractl, unsigned long req_count)
{
	struct backing_dev_info *bdi = inode_to_bdi(ractl->mapping->host);
	unsigned long max_pages = ractl->ra->ra_pages;

	if (req_count > max_pages && bdi->io_pages > max_pages)
		max_pages = min(req_count, bdi->io_pages);
	return max_pages;
}

extern "C" void page_cache_sync_ra(struct readahead_control *ractl, unsigned long req_count)
{
	struct file_ra_state *ra = ractl->ra;
	const pgoff_t index = readahead_index(ractl);

	if (!ra->ra_pages || blk_cgroup_congested()) {
		/* Readahead is off: read only the page the caller needs. */
		if (ractl->file)
			force_page_cache_ra(ractl, 1);
		return;
	}
	if (ractl->file && (ractl->file->f_mode & FM_RANDOM)) {
		force_page_cache_ra(ractl, req_count);
		return;
	}

	const unsigned long max_pages = ractl_max_pages(ractl, req_count);
	/* A fresh prev_pos of -1 gives an index no ordinary read follows. */
	const pgoff_t prev_index = (unsigned long long)ra->prev_pos >> PAGE_SHIFT;

	if (!index || req_count > max_pages || index - prev_index <= 1) {
		/* Start of file, an oversized read, or the page after the
		 * previous read: open a new window. */
		ra->start = index;
		ra->size = (unsigned int)get_init_ra_size(req_count, max_pages);
		ra->async_size = ra->size > req_count ? (unsigned int)(ra->size - req_count) : ra->size / 2;
	} else {
		/* A stream the window lost track of (interleaved readers, or
		 * a seek): the pages cached just before index tell how long
		 * it has been sequential. */
		rcu_read_lock();
		pgoff_t miss = page_cache_prev_miss(ractl->mapping, index - 1, max_pages);
		rcu_read_unlock();
		unsigned long contig = index - miss - 1;

		if (contig <= req_count) {
			/* A small random read: leave the window alone. */
			do_page_cache_ra(ractl, req_count, 0);
			return;
		}
		/* Cached from the start of the file: trust it more. */
		if (miss == ULONG_MAX)
			contig *= 2;
		ra->start = index;
		ra->size = (unsigned int)min(contig + req_count, max_pages);
		ra->async_size = 1;
	}

	ractl->_index = ra->start;
	page_cache_ra_order(ractl, ra, 0);
}

extern "C" void page_cache_async_ra(struct readahead_control *ractl, struct folio *folio, unsigned long req_count)
{
	struct file_ra_state *ra = ractl->ra;
	const pgoff_t index = readahead_index(ractl);
	const unsigned int order = folio_order(folio);

	if (!ra->ra_pages)
		return;
	/* Under write-back the flag bit means reclaim, not readahead. */
	if (folio_test_writeback(folio))
		return;
	folio_clear_readahead(folio);
	if (blk_cgroup_congested())
		return;

	const unsigned long max_pages = ractl_max_pages(ractl, req_count);
	const pgoff_t expected = round_down(ra->start + ra->size - ra->async_size, (unsigned long)folio_nr_pages(folio));

	if (index == expected) {
		/* The stream goes on as predicted: the next window follows
		 * this one and is larger, never smaller. */
		ra->start += ra->size;
		ra->size = (unsigned int)max((unsigned long)ra->size, get_next_ra_size(ra, max_pages));
		ra->async_size = ra->size;
	} else {
		/* A flagged folio without a matching window: rebuild the
		 * window from the cached run that follows it. */
		rcu_read_lock();
		pgoff_t start = page_cache_next_miss(ractl->mapping, index + 1, max_pages);
		rcu_read_unlock();

		if (!start || start - index > max_pages)
			return;
		ra->start = start;
		ra->size = (unsigned int)(start - index + req_count);
		ra->size = (unsigned int)get_next_ra_size(ra, max_pages);
		ra->async_size = ra->size;
	}

	ractl->_index = ra->start;
	page_cache_ra_order(ractl, ra, order);
}

/* Allocates a folio of the order, flags it when it holds mark, and adds it
 * to the request's run. */
static int ra_alloc_folio(struct readahead_control *ractl, pgoff_t index, pgoff_t mark, unsigned int order,
			  gfp_t gfp)
{
	struct folio *folio = filemap_alloc_folio(gfp, order);
	if (!folio)
		return -ENOMEM;

	if (index == round_down(mark, 1UL << order))
		folio_set_readahead(folio);
	int err = filemap_add_folio(ractl->mapping, folio, index, gfp);
	if (err) {
		folio_put(folio);
		return err;
	}
	ractl->_nr_pages += 1U << order;
	ractl->_workingset |= folio_test_workingset(folio);
	return 0;
}

extern "C" void page_cache_ra_order(struct readahead_control *ractl, struct file_ra_state *ra,
				    unsigned int new_order)
{
	struct address_space *mapping = ractl->mapping;
	const pgoff_t start = readahead_index(ractl);
	const unsigned int min_order = mapping_min_folio_order(mapping);
	const unsigned int max_order = mapping_max_folio_order(mapping);
	const unsigned long min_ra_size = max(4UL, mapping_min_folio_nrpages(mapping));
	const loff_t isize = i_size_read(mapping->host);
	int err = 0;

	/* Nothing past the end can be read; the fallback says so too. */
	if (!max_order || ra->size < min_ra_size || isize <= 0)
		goto fallback;

	{
		pgoff_t limit = min((pgoff_t)(isize - 1) >> PAGE_SHIFT, start + ra->size - 1);
		pgoff_t mark = start + ra->size - ra->async_size;
		const gfp_t gfp = readahead_gfp_mask(mapping);

		/* Each asynchronous step may grow the folios by two orders. */
		if (new_order < max_order)
			new_order += 2;
		new_order = min(new_order, max_order);
		new_order = min(new_order, (unsigned int)ilog2(ra->size));
		new_order = max(new_order, min_order);

		unsigned int nofs = memalloc_nofs_save();
		down_read(&mapping->invalidate_lock);

		ractl->_index = mapping_align_index(mapping, start);
		pgoff_t index = ractl->_index;
		while (index <= limit) {
			unsigned int order = new_order;

			/* A folio sits at an index aligned to its size and
			 * never reaches past the limit. */
			if (index & ((1UL << order) - 1))
				order = (unsigned int)__ffs(index);
			while (order > min_order && index + (1UL << order) - 1 > limit)
				order--;
			err = ra_alloc_folio(ractl, index, mark, order, gfp);
			if (err)
				break;
			index += 1UL << order;
		}

		read_pages(ractl);
		up_read(&mapping->invalidate_lock);
		memalloc_nofs_restore(nofs);
		if (!err)
			return;
	}

fallback:
	/* Page by page from wherever the large-folio pass got to. */
	do_page_cache_ra(ractl, ra->size, ra->async_size);
}

/* Adds one minimum-order folio at index to the request; false when the
 * index is cached already or no folio could be added. */
static bool ra_expand_one(struct readahead_control *ractl, pgoff_t index, gfp_t gfp)
{
	struct address_space *mapping = ractl->mapping;

	void *entry = xa_load(&mapping->i_pages, index);
	if (entry && !xa_is_value(entry))
		return false;

	struct folio *folio = filemap_alloc_folio(gfp, mapping_min_folio_order(mapping));
	if (!folio)
		return false;
	if (filemap_add_folio(mapping, folio, mapping_align_index(mapping, index), gfp) < 0) {
		folio_put(folio);
		return false;
	}
	if (unlikely(folio_test_workingset(folio)) && !ractl->_workingset) {
		ractl->_workingset = true;
		psi_memstall_enter(&ractl->_pflags);
	}
	return true;
}

extern "C" void readahead_expand(struct readahead_control *ractl, loff_t new_start, size_t new_len)
{
	struct address_space *mapping = ractl->mapping;
	struct file_ra_state *ra = ractl->ra;
	const unsigned long min_nrpages = mapping_min_folio_nrpages(mapping);
	const gfp_t gfp = readahead_gfp_mask(mapping);
	const pgoff_t new_index = (pgoff_t)new_start >> PAGE_SHIFT;

	/* Grow towards the start of the file. */
	while (ractl->_index > new_index) {
		pgoff_t index = mapping_align_index(mapping, ractl->_index - 1);

		if (!ra_expand_one(ractl, ractl->_index - 1, gfp))
			return;
		ractl->_nr_pages += (unsigned int)min_nrpages;
		ractl->_index = index;
	}

	/* Grow towards the end, up to the page holding the last byte. */
	if (!new_len)
		return;
	const pgoff_t last = (pgoff_t)(new_start + new_len - 1) >> PAGE_SHIFT;
	if (last < ractl->_index)
		return;
	const unsigned long target = last + 1 - ractl->_index;
	while (ractl->_nr_pages < target) {
		if (!ra_expand_one(ractl, ractl->_index + ractl->_nr_pages, gfp))
			return;
		ractl->_nr_pages += (unsigned int)min_nrpages;
		if (ra) {
			ra->size += (unsigned int)min_nrpages;
			ra->async_size += (unsigned int)min_nrpages;
		}
	}
}
