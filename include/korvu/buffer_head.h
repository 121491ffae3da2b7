/* Buffer heads: the block-sized pieces of a folio that a file system
 * tracks itself, and the buffers an inode keeps on its mapping. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/bitops.h>
#include <korvu/blk_types.h>
#include <korvu/list.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>

/* Describes one disk block of a folio in memory and the operations on it. A buffer's condition
   lives in the bits of b_state, which the macros below turn into small set, clear and test
   helpers, while b_count counts its holders. The inline functions near the end settle the easy
   case themselves, such as a null pointer or a free lock, and leave the rest to the out-of-line
   function with the double underscore. A get_block_t callback ties a buffer to its disk block, and
   b_end_io is called when its transfer completes. */
struct address_space;
struct block_device;
struct file;
struct folio;
struct inode;
struct iomap;
struct page;
struct vm_area_struct;
struct vm_fault;
struct writeback_control;

/* These are bit numbers, not masks: BH_Dirty is 1, so its mask is 1ul << 1, or 2. BH_PrivateStart
   comes out as 16, and a new state put in before it shifts the bits that file systems count from
   there. */
enum bh_state_bits {
	BH_Uptodate,
	BH_Dirty,
	BH_Lock,
	BH_Req,
	BH_Mapped,
	BH_New,
	BH_Async_Read,
	BH_Async_Write,
	BH_Delay,
	BH_Boundary,
	BH_Write_EIO,
	BH_Unwritten,
	BH_Quiet,
	BH_Meta,
	BH_Prio,
	BH_Defer_Completion,
	/* The first bit a file system may use for itself. */
	BH_PrivateStart,
};

struct buffer_head;
/* A function type, not a pointer type, which is why b_end_io adds its own star. A nonzero uptodate
   means the transfer succeeded. */
typedef void(bh_end_io_t)(struct buffer_head *bh, int uptodate);

/* The memory side (b_data, b_size) and the disk side (b_bdev, b_blocknr) are separate, so a buffer
   can exist before it has a block on disk. */
struct buffer_head {
	/* Lock, dirty mark and the other flags share this word, so change it through the bit helpers:
	   a plain load, modify and store could undo a neighbouring bit set meanwhile by another
	   processor. */
	unsigned long b_state;
	struct buffer_head *b_this_page;
	/* Two views of one pointer: storing through either member changes the other. */
	union {
		struct page *b_page;
		struct folio *b_folio;
	};
	/* A block number, in spite of the sector_t type. map_bh fills it together with b_bdev, so
	   check buffer_mapped before relying on either. */
	sector_t b_blocknr;
	size_t b_size;
	char *b_data;
	struct block_device *b_bdev;
	bh_end_io_t *b_end_io;
	void *b_private;
	struct list_head b_assoc_buffers;
	struct address_space *b_assoc_map;
	atomic_t b_count;
	spinlock_t b_uptodate_lock;
};

/* buffer_uptodate(bh), set_buffer_dirty(bh), test_clear_buffer_req(bh)...
 * for each state bit. */
#define BUFFER_FNS(bit, name)                                                                      \
	static inline void set_buffer_##name(struct buffer_head *bh) { set_bit(BH_##bit, &bh->b_state); } \
	static inline void clear_buffer_##name(struct buffer_head *bh) { clear_bit(BH_##bit, &bh->b_state); } \
	static inline bool buffer_##name(const struct buffer_head *bh) { return test_bit(BH_##bit, &bh->b_state); }
/* These return the bit's old value, which lets one caller win a race: if two processors call
   test_set_buffer_dirty on a clean buffer, one gets false and does the follow-up work, the other
   gets true. */
#define TAS_BUFFER_FNS(bit, name)                                                   \
	static inline bool test_set_buffer_##name(struct buffer_head *bh)            \
	{                                                                             \
		return test_and_set_bit(BH_##bit, &bh->b_state);                      \
	}                                                                             \
	static inline bool test_clear_buffer_##name(struct buffer_head *bh)          \
	{                                                                             \
		return test_and_clear_bit(BH_##bit, &bh->b_state);                    \
	}

/* The second argument forms the function names and may differ from the bit's name: BH_Lock is
   tested by buffer_locked, BH_Write_EIO by buffer_write_io_error. */
BUFFER_FNS(Uptodate, uptodate)
BUFFER_FNS(Dirty, dirty)
TAS_BUFFER_FNS(Dirty, dirty)
BUFFER_FNS(Lock, locked)
BUFFER_FNS(Req, req)
TAS_BUFFER_FNS(Req, req)
BUFFER_FNS(Mapped, mapped)
BUFFER_FNS(New, new)
BUFFER_FNS(Async_Read, async_read)
BUFFER_FNS(Async_Write, async_write)
BUFFER_FNS(Delay, delay)
BUFFER_FNS(Boundary, boundary)
BUFFER_FNS(Write_EIO, write_io_error)
BUFFER_FNS(Unwritten, unwritten)
BUFFER_FNS(Meta, meta)
BUFFER_FNS(Prio, prio)
BUFFER_FNS(Defer_Completion, defer_completion)

static inline void get_bh(struct buffer_head *bh) { atomic_inc(&bh->b_count); }

/* A bare decrement: it takes no null pointer and does nothing special when the count reaches zero.
   Use brelse where the pointer may be null. */
static inline void put_bh(struct buffer_head *bh) { atomic_dec(&bh->b_count); }

extern "C" {
/* Set when more buffer heads exist than the memory set aside for them;
 * reclaim then strips buffers more eagerly. */
extern int buffer_heads_over_limit;

struct buffer_head *alloc_buffer_head(gfp_t gfp_flags);
void free_buffer_head(struct buffer_head *bh);
void buffer_init(void);
int buffer_exit_cpu_dead(unsigned int cpu);

void __brelse(struct buffer_head *bh);
void __bforget(struct buffer_head *bh);

/* The slow path of lock_buffer, entered after trylock_buffer has failed; it has to return with
   BH_Lock held, since lock_buffer does not try again. */
void __lock_buffer(struct buffer_head *bh);
void unlock_buffer(struct buffer_head *bh);
void __wait_on_buffer(struct buffer_head *bh);

struct buffer_head *folio_alloc_buffers(struct folio *folio, unsigned long size, gfp_t gfp);
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size);
/* Where the buffer's data starts in its folio. */
size_t bh_offset(const struct buffer_head *bh);
void folio_set_bh(struct buffer_head *bh, struct folio *folio, unsigned long offset);
struct buffer_head *create_empty_buffers(struct folio *folio, unsigned long blocksize, unsigned long b_state);
struct buffer_head *folio_buffers(struct folio *folio);

void mark_buffer_dirty(struct buffer_head *bh);
bool block_dirty_folio(struct address_space *mapping, struct folio *folio);
void touch_buffer(struct buffer_head *bh);
bool try_to_free_buffers(struct folio *folio);
void block_invalidate_folio(struct folio *folio, size_t offset, size_t length);
void buffer_check_dirty_writeback(struct folio *folio, bool *dirty, bool *writeback);

/* Maps file block iblock of inode to the disk in bh; create allocates a
 * block where there is none. */
typedef int(get_block_t)(struct inode *inode, sector_t iblock, struct buffer_head *bh_result, int create);

void submit_bh_wbc(blk_opf_t opf, struct buffer_head *bh, u8 write_hint, struct writeback_control *wbc);
void submit_bh(blk_opf_t opf, struct buffer_head *bh);
void buffer_io_error(struct buffer_head *bh, const char *msg);
void __bh_read_batch(int nr, struct buffer_head *bhs[], blk_opf_t op_flags, bool force_lock);
int bh_uptodate_or_lock(struct buffer_head *bh);
void write_boundary_block(struct block_device *bdev, sector_t bblock, unsigned blocksize);
void end_buffer_read_sync(struct buffer_head *bh, int uptodate);
int __bh_read(struct buffer_head *bh, blk_opf_t op_flags, bool wait);
void mark_buffer_write_io_error(struct buffer_head *bh);
void end_buffer_write_sync(struct buffer_head *bh, int uptodate);
void write_dirty_buffer(struct buffer_head *bh, blk_opf_t op_flags);
int __sync_dirty_buffer(struct buffer_head *bh, blk_opf_t op_flags);
int sync_dirty_buffer(struct buffer_head *bh);
void end_buffer_async_read(struct buffer_head *bh, int uptodate);
void end_buffer_async_read_io(struct buffer_head *bh, int uptodate);
int block_read_full_folio(struct folio *folio, get_block_t *get_block);
bool block_is_partially_uptodate(struct folio *folio, size_t from, size_t count);
sector_t generic_block_bmap(struct address_space *mapping, sector_t block, get_block_t *get_block);

/* Writing a folio's dirty blocks. */
int block_write_full_folio(struct folio *folio, struct writeback_control *wbc, void *get_block);
/* The callback is typed here, while block_write_full_folio takes it as void *, so there the
   compiler cannot catch a pointer of the wrong kind. */
int __block_write_full_folio(struct inode *inode, struct folio *folio, get_block_t *get_block,
			     struct writeback_control *wbc);
void mark_buffer_async_write(struct buffer_head *bh);
void end_buffer_async_write(struct buffer_head *bh, int uptodate);

/* Buffered writes: preparing a folio, committing what was copied. */
int __block_write_begin_int(struct folio *folio, loff_t pos, unsigned len, get_block_t *get_block,
			    const struct iomap *iomap);
int __block_write_begin(struct folio *folio, loff_t pos, unsigned len, get_block_t *get_block);
int block_write_begin(struct address_space *mapping, loff_t pos, unsigned len, struct folio **foliop,
		      get_block_t *get_block);
void folio_zero_new_buffers(struct folio *folio, size_t from, size_t to);
void __block_commit_write(struct folio *folio, size_t from, size_t to);
int block_commit_write(struct page *page, unsigned from, unsigned to);
/* len is what was asked for and copied what arrived, so a short copy can be told from a full one. */
int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		    struct folio *folio, void *fsdata);
int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		      unsigned copied, struct folio *folio, void *fsdata);
int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		     struct folio **foliop, void **fsdata, get_block_t *get_block, loff_t *bytes);
int generic_cont_expand_simple(struct inode *inode, loff_t size);
int block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t *get_block);
int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block);

/* A buffer is identified by device, block and size together: the same block number with another
   size names a different range of the disk. */
struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned int size);
struct buffer_head *__find_get_block_nonatomic(struct block_device *bdev, sector_t block, unsigned int size);
struct buffer_head *__getblk_slow(struct block_device *bdev, sector_t block, unsigned int size, gfp_t gfp);
struct buffer_head *bdev_getblk(struct block_device *bdev, sector_t block, unsigned int size, gfp_t gfp);
struct buffer_head *__bread_gfp(struct block_device *bdev, sector_t block, unsigned int size, gfp_t gfp);
void __breadahead(struct block_device *bdev, sector_t block, unsigned int size);
void clean_bdev_aliases(struct block_device *bdev, sector_t block, sector_t len);
/* The per-processor arrays of recently looked-up buffers. */
void invalidate_bh_lrus(void);
void invalidate_bh_lrus_cpu(void);
bool has_bh_in_lru(int cpu, void *dummy);

void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode);
int fsync_buffers_list(spinlock_t *lock, struct list_head *list);
int generic_buffers_fsync_noflush(struct file *file, loff_t start, loff_t end, bool datasync);
int generic_buffers_fsync(struct file *file, loff_t start, loff_t end, bool datasync);
void invalidate_inode_buffers(struct inode *inode);

int inode_has_buffers(struct inode *inode);
int remove_inode_buffers(struct inode *inode);
int sync_mapping_buffers(struct address_space *mapping);
}

/* Accepts null, so an error path can release the result of a lookup that found nothing without
   testing it first. */
static inline void brelse(struct buffer_head *bh)
{
	if (bh)
		__brelse(bh);
}

static inline void bforget(struct buffer_head *bh)
{
	if (bh)
		__bforget(bh);
}

/* The bit operation returns the old value, hence the negation: a clear BH_Lock gives false and so
   true here, meaning the caller now owns the lock and must call unlock_buffer. */
static inline bool trylock_buffer(struct buffer_head *bh) { return !test_and_set_bit_lock(BH_Lock, &bh->b_state); }

static inline void lock_buffer(struct buffer_head *bh)
{
	if (!trylock_buffer(bh))
		__lock_buffer(bh);
}

/* Takes no lock. Another holder may lock the buffer again before the caller goes on, so use
   lock_buffer if it has to stay unlocked by others. */
static inline void wait_on_buffer(struct buffer_head *bh)
{
	if (buffer_locked(bh))
		__wait_on_buffer(bh);
}

/* Leaves b_size alone. The flag is raised before the two fields are stored, so the caller must
   keep others from using the mapping until this returns. */
static inline void map_bh(struct buffer_head *bh, struct block_device *bdev, sector_t block)
{
	set_buffer_mapped(bh);
	bh->b_bdev = bdev;
	bh->b_blocknr = block;
}

/* A buffer someone holds, or whose memory still has to reach the disk. */
static inline bool buffer_busy(const struct buffer_head *bh)
{
	/* The two masks make 6 (2 for dirty, 4 for locked), and any nonzero result becomes true. With
	   no holders, a state of uptodate and mapped (0x11) gives 0, not busy; adding dirty (0x13)
	   gives 2, busy. */
	return atomic_read(&bh->b_count) | (bh->b_state & ((1ul << BH_Dirty) | (1ul << BH_Lock)));
}
