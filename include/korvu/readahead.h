/* Readahead: reading file data into the page cache before it is asked for.
 *
 * Each open file carries a window (file_ra_state). A buffered read that
 * misses the cache opens or restarts the window through the synchronous
 * entry; reaching the folio that carries the readahead flag moves the
 * window forward and grows it through the asynchronous entry. A request
 * (readahead_control) lives on the caller's stack for one pass: it
 * collects locked folios, then hands them to the file system. */
#pragma once

#include <arch/page_types.h>
#include <korvu/page-flags.h>
#include <korvu/types.h>

struct address_space;
struct file;
struct folio;

/* Read-ahead state of an open file. Updated without a lock by whoever
 * reads the file: concurrent readers can disturb the window, never the
 * data. */
struct file_ra_state {
	unsigned long start;	 /* first page of the current window */
	unsigned int size;	 /* pages in the window */
	unsigned int async_size; /* pages of the tail; its first page triggers the next window */
	unsigned int ra_pages;	 /* largest window; 0 disables readahead */
	unsigned int mmap_miss;	 /* page-fault misses */
	loff_t prev_pos;	 /* byte after the previous read; -1 when fresh */
};

/* The folio whose reading starts the next window. The bit is shared with
 * PG_reclaim, which it means while the folio is under write-back. */
FOLIO_FLAG(readahead, PG_readahead)

/* One readahead request. _index and _nr_pages describe the run of locked
 * folios collected and not yet handed to the file system. */
struct readahead_control {
	struct file *file;
	struct address_space *mapping;
	struct file_ra_state *ra;
	unsigned long _index;
	unsigned int _nr_pages;
	unsigned int _batch_count;
	bool _workingset;
	unsigned long _pflags;
};

/* An on-stack request for a file (which may be NULL) and its mapping,
 * starting at page index. */
#define DEFINE_READAHEAD(ractl, f, r, m, i)                                                       \
	struct readahead_control ractl = {                                                        \
		.file = (f), .mapping = (m), .ra = (r), ._index = (i), ._nr_pages = 0,             \
		._batch_count = 0, ._workingset = false, ._pflags = 0,                            \
	}

extern "C" {
void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);

void page_cache_sync_ra(struct readahead_control *ractl, unsigned long req_count);
void page_cache_async_ra(struct readahead_control *ractl, struct folio *folio, unsigned long req_count);
void page_cache_ra_order(struct readahead_control *ractl, struct file_ra_state *ra, unsigned int new_order);
void page_cache_ra_unbounded(struct readahead_control *ractl, unsigned long nr_to_read,
			     unsigned long lookahead_size);
void force_page_cache_ra(struct readahead_control *ractl, unsigned long nr_to_read);
void readahead_expand(struct readahead_control *ractl, loff_t new_start, size_t new_len);

/* Takes the next collected folio (locked, its reference passes to the
 * caller); NULL when the request is empty. */
struct folio *readahead_folio(struct readahead_control *ractl);

/* Window sizes: the first window for a request of size pages, and the
 * window after ra's, both bounded by max pages. */
unsigned long get_init_ra_size(unsigned long size, unsigned long max);
unsigned long get_next_ra_size(struct file_ra_state *ra, unsigned long max);
}

static inline loff_t readahead_pos(const struct readahead_control *rac)
{
	return (loff_t)rac->_index << PAGE_SHIFT;
}
static inline size_t readahead_length(const struct readahead_control *rac)
{
	return (size_t)rac->_nr_pages << PAGE_SHIFT;
}
static inline unsigned long readahead_index(const struct readahead_control *rac) { return rac->_index; }
static inline unsigned int readahead_count(const struct readahead_control *rac) { return rac->_nr_pages; }
static inline size_t readahead_batch_length(const struct readahead_control *rac)
{
	return (size_t)rac->_batch_count << PAGE_SHIFT;
}
