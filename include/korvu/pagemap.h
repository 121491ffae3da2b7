/* The page cache: the folios of a file, indexed by page number.
 *
 * Each mapping (address_space) keeps its folios in i_pages. A folio of
 * order n sits as one entry over the 2^n indices from its (aligned)
 * index; the cache holds one reference per page of it. Value entries
 * (shadows of evicted folios, tmpfs swap entries) hold no reference.
 *
 * Lookups take no lock: they pin a folio and check that the slot still
 * holds it. Stores, marks and nrpages change under the i_pages lock,
 * taken with interrupts off, after the host's i_lock when both are
 * needed. A folio enters and leaves the cache locked, so whoever locks a
 * folio and sees its mapping unchanged owns it for the cache. */
#pragma once

#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/gfp.h>
#include <korvu/highmem.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/page-flags.h>
#include <korvu/pagevec.h>
#include <korvu/readahead.h>
#include <korvu/wait.h>
#include <korvu/xarray.h>

struct writeback_control;

/* A file system's private data on a folio: the private flag says it is
 * there and holds a reference of its own. */
static inline void *folio_get_private(const struct folio *folio) { return (void *)folio->private_; }
static inline void folio_attach_private(struct folio *folio, void *data)
{
	folio_get(folio);
	folio->private_ = (unsigned long)data;
	folio_set_private(folio);
}
static inline void *folio_detach_private(struct folio *folio)
{
	void *data = folio_get_private(folio);

	if (!folio_test_private(folio))
		return nullptr;
	folio_clear_private(folio);
	folio->private_ = 0;
	folio_put(folio);
	return data;
}

/* Mapping gfp and flag helpers. */

static inline gfp_t mapping_gfp_mask(const struct address_space *mapping) { return mapping->gfp_mask; }
static inline void mapping_set_gfp_mask(struct address_space *m, gfp_t mask) { m->gfp_mask = mask; }
/* The mapping's flags, restricted to what the caller allows. */
static inline gfp_t mapping_gfp_constraint(const struct address_space *mapping, gfp_t gfp_mask)
{
	return mapping_gfp_mask(mapping) & gfp_mask;
}

#define MAPPING_FLAG(name, bit)                                                                  \
	static inline void mapping_set_##name(struct address_space *m) { set_bit(bit, &m->flags); } \
	static inline void mapping_clear_##name(struct address_space *m) { clear_bit(bit, &m->flags); } \
	static inline bool mapping_##name(const struct address_space *m) { return test_bit(bit, &m->flags); }

MAPPING_FLAG(unevictable, AS_UNEVICTABLE)
MAPPING_FLAG(exiting, AS_EXITING)
MAPPING_FLAG(release_always, AS_RELEASE_ALWAYS)
MAPPING_FLAG(stable_writes, AS_STABLE_WRITES)
MAPPING_FLAG(inaccessible, AS_INACCESSIBLE)
MAPPING_FLAG(no_writeback_tags, AS_NO_WRITEBACK_TAGS)

static inline bool mapping_use_writeback_tags(const struct address_space *m) { return !mapping_no_writeback_tags(m); }

/* Folio-order limits: no order above this is ever asked of the cache. */
#define MAX_PAGECACHE_ORDER 8U
#define AS_FOLIO_ORDER_MASK ((1UL << AS_FOLIO_ORDER_BITS) - 1)
#define AS_FOLIO_ORDER_MIN_MASK (AS_FOLIO_ORDER_MASK << AS_FOLIO_ORDER_MIN)
#define AS_FOLIO_ORDER_MAX_MASK (AS_FOLIO_ORDER_MASK << AS_FOLIO_ORDER_MAX)

/* Sets the orders the mapping accepts; both are clamped to
 * MAX_PAGECACHE_ORDER and min never exceeds max. */
static inline void mapping_set_folio_order_range(struct address_space *mapping, unsigned int min, unsigned int max)
{
	if (max > MAX_PAGECACHE_ORDER)
		max = MAX_PAGECACHE_ORDER;
	if (min > max)
		min = max;
	mapping->flags = (mapping->flags & ~(AS_FOLIO_ORDER_MIN_MASK | AS_FOLIO_ORDER_MAX_MASK)) |
			 ((unsigned long)min << AS_FOLIO_ORDER_MIN) | ((unsigned long)max << AS_FOLIO_ORDER_MAX);
}
static inline void mapping_set_folio_min_order(struct address_space *mapping, unsigned int min)
{
	mapping_set_folio_order_range(mapping, min, MAX_PAGECACHE_ORDER);
}
static inline void mapping_set_large_folios(struct address_space *mapping)
{
	mapping_set_folio_order_range(mapping, 0, MAX_PAGECACHE_ORDER);
}
static inline unsigned int mapping_max_folio_order(const struct address_space *mapping)
{
	return (mapping->flags & AS_FOLIO_ORDER_MAX_MASK) >> AS_FOLIO_ORDER_MAX;
}
static inline unsigned int mapping_min_folio_order(const struct address_space *mapping)
{
	return (mapping->flags & AS_FOLIO_ORDER_MIN_MASK) >> AS_FOLIO_ORDER_MIN;
}
static inline unsigned long mapping_min_folio_nrpages(const struct address_space *mapping)
{
	return 1UL << mapping_min_folio_order(mapping);
}
/* index aligned down to the mapping's smallest folio. */
static inline pgoff_t mapping_align_index(const struct address_space *mapping, pgoff_t index)
{
	return index & ~(mapping_min_folio_nrpages(mapping) - 1);
}
static inline bool mapping_large_folio_support(const struct address_space *mapping)
{
	return mapping_max_folio_order(mapping) > 0;
}

static inline bool mapping_empty(const struct address_space *mapping) { return xa_empty(&mapping->i_pages); }

/* Search marks of i_pages. */
#define PAGECACHE_MARK_DIRTY XA_MARK_0
#define PAGECACHE_MARK_WRITEBACK XA_MARK_1
#define PAGECACHE_MARK_TOWRITE XA_MARK_2
#define PAGECACHE_MARK_ANY XA_PRESENT

/* Whether any entry of the mapping carries the mark; constant time. */
static inline bool mapping_tagged(const struct address_space *mapping, xa_mark_t tag)
{
	return xa_marked(&mapping->i_pages, tag);
}

/* Folio position helpers. */

static inline pgoff_t folio_index(const struct folio *folio) { return folio->index; }
static inline pgoff_t folio_next_index(const struct folio *folio) { return folio->index + folio_nr_pages(folio); }
static inline loff_t folio_pos(const struct folio *folio) { return (loff_t)folio->index << PAGE_SHIFT; }
/* Where file position pos falls inside the folio that holds it. */
static inline size_t offset_in_folio(const struct folio *folio, loff_t pos)
{
	return (size_t)pos & (folio_size(folio) - 1);
}
static inline bool folio_contains(const struct folio *folio, pgoff_t index)
{
	return index - folio->index < (unsigned long)folio_nr_pages(folio);
}
/* The page of a cached folio that holds index. */
static inline struct page *folio_file_page(struct folio *folio, pgoff_t index)
{
	return folio_page(folio, index & (folio_nr_pages(folio) - 1));
}
static inline loff_t page_offset(const struct page *page)
{
	return (loff_t)page_folio(page)->index << PAGE_SHIFT;
}

/* What __filemap_get_folio does. */
typedef unsigned int fgf_t;

#define FGP_MARK_ACCESSED ((fgf_t)0x1)
#define FGP_LOCK_FOLIO ((fgf_t)0x2)
#define FGP_CREATE ((fgf_t)0x4)
#define FGP_FOR_WRITE ((fgf_t)0x8)
#define FGP_NO_FS ((fgf_t)0x10)
#define FGP_NO_WAIT ((fgf_t)0x20)
#define FGP_FOR_FAULT ((fgf_t)0x40)
#define FGP_WAIT_STABLE ((fgf_t)0x80)
#define FGP_ORDER_SHIFT 26
#define FGP_GET_ORDER(fgp) (((fgp) >> FGP_ORDER_SHIFT) & 0x3f)

#define FGP_NOWAIT (FGP_LOCK_FOLIO | FGP_NO_WAIT)
#define FGP_WRITE_BEGIN (FGP_LOCK_FOLIO | FGP_CREATE | FGP_FOR_WRITE | FGP_WAIT_STABLE)
static_assert(FGP_WRITE_BEGIN == 0x8e);

/* The order field for a preferred folio of size bytes. */
static inline fgf_t fgf_set_order(size_t size)
{
	if (size <= PAGE_SIZE)
		return 0;
	unsigned int shift = 63 - __builtin_clzl(size);
	return (fgf_t)(shift - PAGE_SHIFT) << FGP_ORDER_SHIFT;
}

/* The folio wait protocol. */

/* Flags of a wait_queue_entry queued on a folio. */
#define WAITQ_EXCLUSIVE WQ_FLAG_EXCLUSIVE /* wants to take the bit */
#define WAITQ_WOKEN WQ_FLAG_WOKEN	  /* the waker dealt with it */
#define WAITQ_HANDOFF 0x04		  /* the waker takes the bit for it */
#define WAITQ_DONE 0x08			  /* the bit is taken for it, or was clear */

/* One sleeping task, on its stack. */
struct wait_page_queue {
	struct folio *folio;
	int bit_nr;
	wait_queue_entry_t wait;
};

/* What a waker is waking: folio and bit. page_match notes that a queued
 * entry was for this folio, whatever bit. */
struct wait_page_key {
	struct folio *folio;
	int bit_nr;
	int page_match;
};

extern "C" {

extern int sysctl_page_lock_unfairness;

struct folio *filemap_alloc_folio_noprof(gfp_t gfp, unsigned int order);
int __filemap_add_folio(struct address_space *mapping, struct folio *folio, pgoff_t index, gfp_t gfp,
			void **shadowp);
int filemap_add_folio(struct address_space *mapping, struct folio *folio, pgoff_t index, gfp_t gfp);
int add_to_page_cache_lru(struct page *page, struct address_space *mapping, pgoff_t index, gfp_t gfp);
void *filemap_get_entry(struct address_space *mapping, pgoff_t index);
struct folio *__filemap_get_folio(struct address_space *mapping, pgoff_t index, fgf_t fgp_flags, gfp_t gfp);
struct page *pagecache_get_page(struct address_space *mapping, pgoff_t index, fgf_t fgp_flags, gfp_t gfp);
struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index);
void __filemap_remove_folio(struct folio *folio, void *shadow);
void filemap_remove_folio(struct folio *folio);
void delete_from_page_cache_batch(struct address_space *mapping, struct folio_batch *fbatch);
void filemap_free_folio(struct address_space *mapping, struct folio *folio);
void replace_page_cache_folio(struct folio *old, struct folio *new_folio);
bool filemap_release_folio(struct folio *folio, gfp_t gfp);
void pagecache_init(void);

/* Page forms of the folio operations. */
void unlock_page(struct page *page);
void end_page_writeback(struct page *page);
void wait_on_page_writeback(struct page *page);
void wait_for_stable_page(struct page *page);
void mark_page_accessed(struct page *page);
bool set_page_writeback(struct page *page);
bool set_page_dirty(struct page *page);
bool clear_page_dirty_for_io(struct page *page);
bool redirty_page_for_writepage(struct writeback_control *wbc, struct page *page);

/* Batch lookups and range probes. */
unsigned find_get_entries(struct address_space *mapping, pgoff_t *start, pgoff_t end, struct folio_batch *fbatch,
			  pgoff_t *indices);
unsigned find_lock_entries(struct address_space *mapping, pgoff_t *start, pgoff_t end, struct folio_batch *fbatch,
			   pgoff_t *indices);
unsigned filemap_get_folios(struct address_space *mapping, pgoff_t *start, pgoff_t end, struct folio_batch *fbatch);
unsigned filemap_get_folios_contig(struct address_space *mapping, pgoff_t *start, pgoff_t end,
				   struct folio_batch *fbatch);
unsigned filemap_get_folios_tag(struct address_space *mapping, pgoff_t *start, pgoff_t end, xa_mark_t tag,
				struct folio_batch *fbatch);
bool filemap_range_has_page(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
bool filemap_range_has_writeback(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
pgoff_t page_cache_next_miss(struct address_space *mapping, pgoff_t index, unsigned long max_scan);
pgoff_t page_cache_prev_miss(struct address_space *mapping, pgoff_t index, unsigned long max_scan);

/* Folio locks and wait bits. */
void __folio_lock(struct folio *folio);
int __folio_lock_killable(struct folio *folio);
vm_fault_t __folio_lock_or_retry(struct folio *folio, struct vm_fault *vmf);
void folio_wait_bit(struct folio *folio, int bit_nr);
int folio_wait_bit_killable(struct folio *folio, int bit_nr);
void folio_unlock(struct folio *folio);
void folio_end_read(struct folio *folio, bool success);
void folio_end_writeback(struct folio *folio);
void folio_end_private_2(struct folio *folio);
void folio_wait_private_2(struct folio *folio);
int folio_wait_private_2_killable(struct folio *folio);
void folio_add_wait_queue(struct folio *folio, wait_queue_entry_t *waiter);
void migration_entry_wait_on_locked(swp_entry_t entry, spinlock_t *ptl);
int wake_page_function(wait_queue_entry_t *wait, unsigned mode, int sync, void *key);

/* Truncation and invalidation. */
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
void truncate_inode_pages_final(struct address_space *mapping);
void truncate_pagecache(struct inode *inode, loff_t newsize);
void truncate_setsize(struct inode *inode, loff_t newsize);
void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend);
void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to);
int truncate_inode_folio(struct address_space *mapping, struct folio *folio);
bool truncate_inode_partial_folio(struct folio *folio, loff_t start, loff_t end);
int generic_error_remove_folio(struct address_space *mapping, struct folio *folio);
void folio_invalidate(struct folio *folio, size_t offset, size_t length);
long mapping_evict_folio(struct address_space *mapping, struct folio *folio);
unsigned long mapping_try_invalidate(struct address_space *mapping, pgoff_t start, pgoff_t end,
				     unsigned long *nr_failed);
unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_pages2(struct address_space *mapping);

} // extern "C"

#define filemap_alloc_folio(...) filemap_alloc_folio_noprof(__VA_ARGS__)

/* The folio at index, referenced, or an error pointer (-ENOENT). */
static inline struct folio *filemap_get_folio(struct address_space *mapping, pgoff_t index)
{
	return __filemap_get_folio(mapping, index, 0, 0);
}
/* The same, returned locked. */
static inline struct folio *filemap_lock_folio(struct address_space *mapping, pgoff_t index)
{
	return __filemap_get_folio(mapping, index, FGP_LOCK_FOLIO, 0);
}

/* Folio locks: one atomic operation when uncontended; the sleeping forms
 * run only when the bit was taken. */
static inline void folio_lock(struct folio *folio)
{
	might_sleep();
	if (!folio_trylock(folio))
		__folio_lock(folio);
}
static inline int folio_lock_killable(struct folio *folio)
{
	might_sleep();
	if (!folio_trylock(folio))
		return __folio_lock_killable(folio);
	return 0;
}
/* For the fault path: 0 with the folio locked, or VM_FAULT_RETRY. */
static inline vm_fault_t folio_lock_or_retry(struct folio *folio, struct vm_fault *vmf)
{
	might_sleep();
	if (!folio_trylock(folio))
		return __folio_lock_or_retry(folio, vmf);
	return 0;
}
static inline bool trylock_page(struct page *page) { return folio_trylock(page_folio(page)); }
static inline void lock_page(struct page *page) { folio_lock(page_folio(page)); }

/* Write-back start, wait and error reporting. */
extern "C" {
int filemap_fdatawrite_wbc(struct address_space *mapping, struct writeback_control *wbc);
int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode);
int filemap_fdatawrite(struct address_space *mapping);
int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_flush(struct address_space *mapping);
void __filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait(struct address_space *mapping);
int filemap_fdatawait_range_keep_errors(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait_keep_errors(struct address_space *mapping);
int file_fdatawait_range(struct file *file, loff_t start_byte, loff_t end_byte);
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);
int file_write_and_wait_range(struct file *file, loff_t lstart, loff_t lend);
int filemap_check_errors(struct address_space *mapping);
int file_check_and_advance_wb_err(struct file *file);
void __filemap_set_wb_err(struct address_space *mapping, int err);
void mapping_record_error(struct address_space *mapping, int error);
void filemap_invalidate_lock_two(struct address_space *mapping1, struct address_space *mapping2);
void filemap_invalidate_unlock_two(struct address_space *mapping1, struct address_space *mapping2);
int filemap_invalidate_inode(struct inode *inode, bool flush, loff_t start, loff_t end);
int filemap_invalidate_pages(struct address_space *mapping, loff_t pos, loff_t end, bool nowait);
int kiocb_write_and_wait(struct kiocb *iocb, size_t count);
int kiocb_invalidate_pages(struct kiocb *iocb, size_t count);
void kiocb_invalidate_post_direct_write(struct kiocb *iocb, size_t count);
void dio_warn_stale_pagecache(struct file *filp);
}
/* Records a failed write of the mapping's data for both error schemes. */
static inline void mapping_set_error(struct address_space *mapping, int error) { mapping_record_error(mapping, error); }
static inline int filemap_write_and_wait(struct address_space *mapping)
{
	return filemap_write_and_wait_range(mapping, 0, LLONG_MAX);
}

/* Buffered reads and writes through the page cache. */

/* A file system's read or write preparation dropped the folio lock or
 * found the folio truncated: the caller looks the folio up again. Never
 * seen by user space. */
#define AOP_TRUNCATED_PAGE 0x80001

extern "C" {
ssize_t filemap_read(struct kiocb *iocb, struct iov_iter *iter, ssize_t already_read);
ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter);
/* Splicing cached data into a pipe: whole up-to-date folios by reference. */
ssize_t filemap_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			    unsigned int flags);
size_t splice_folio_into_pipe(struct pipe_inode_info *pipe, struct folio *folio, loff_t fpos, size_t size);
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
struct folio *read_cache_folio(struct address_space *mapping, pgoff_t index,
			       int (*filler)(struct file *, struct folio *), struct file *file);
struct folio *mapping_read_folio_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);
struct page *read_cache_page(struct address_space *mapping, pgoff_t index,
			     int (*filler)(struct file *, struct folio *), struct file *file);
struct page *read_cache_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);

ssize_t generic_perform_write(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from);
}

/* Page-cache faults: the generic operations of file mappings. */
struct vm_fault;
struct vm_area_struct;
struct vm_operations_struct;
extern "C" {
extern const struct vm_operations_struct generic_file_vm_ops;
unsigned int filemap_fault(struct vm_fault *vmf);
unsigned int filemap_map_pages(struct vm_fault *vmf, pgoff_t start_pgoff, pgoff_t end_pgoff);
unsigned int filemap_page_mkwrite(struct vm_fault *vmf);
int generic_file_mmap(struct file *file, struct vm_area_struct *vma);
int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma);
/* The first position at or after start, below end, of data (SEEK_DATA)
 * or of a hole (SEEK_HOLE); -ENXIO when there is none. */
loff_t mapping_seek_hole_data(struct address_space *mapping, loff_t start, loff_t end, int whence);
}
