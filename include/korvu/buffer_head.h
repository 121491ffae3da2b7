/* Buffer heads: the block-sized pieces of a folio that a file system
 * tracks itself, and the buffers an inode keeps on its mapping. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/bitops.h>
#include <korvu/blk_types.h>
#include <korvu/list.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>

struct address_space;
struct block_device;
struct folio;
struct inode;
struct page;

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
typedef void(bh_end_io_t)(struct buffer_head *bh, int uptodate);

struct buffer_head {
	unsigned long b_state;
	struct buffer_head *b_this_page;
	union {
		struct page *b_page;
		struct folio *b_folio;
	};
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
#define TAS_BUFFER_FNS(bit, name)                                                   \
	static inline bool test_set_buffer_##name(struct buffer_head *bh)            \
	{                                                                             \
		return test_and_set_bit(BH_##bit, &bh->b_state);                      \
	}                                                                             \
	static inline bool test_clear_buffer_##name(struct buffer_head *bh)          \
	{                                                                             \
		return test_and_clear_bit(BH_##bit, &bh->b_state);                    \
	}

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

static inline void put_bh(struct buffer_head *bh) { atomic_dec(&bh->b_count); }

extern "C" {
/* Set when more buffer heads exist than the memory set aside for them;
 * reclaim then strips buffers more eagerly. */
extern int buffer_heads_over_limit;

struct buffer_head *alloc_buffer_head(gfp_t gfp_flags);
void free_buffer_head(struct buffer_head *bh);
void buffer_init(void);

void __brelse(struct buffer_head *bh);
void __bforget(struct buffer_head *bh);

void __lock_buffer(struct buffer_head *bh);
void unlock_buffer(struct buffer_head *bh);
void __wait_on_buffer(struct buffer_head *bh);

struct buffer_head *folio_alloc_buffers(struct folio *folio, unsigned long size, gfp_t gfp);
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size);
void folio_set_bh(struct buffer_head *bh, struct folio *folio, unsigned long offset);
struct buffer_head *create_empty_buffers(struct folio *folio, unsigned long blocksize, unsigned long b_state);
struct buffer_head *folio_buffers(struct folio *folio);

void mark_buffer_dirty(struct buffer_head *bh);
bool block_dirty_folio(struct address_space *mapping, struct folio *folio);
void touch_buffer(struct buffer_head *bh);
bool try_to_free_buffers(struct folio *folio);
void block_invalidate_folio(struct folio *folio, size_t offset, size_t length);
void buffer_check_dirty_writeback(struct folio *folio, bool *dirty, bool *writeback);

int inode_has_buffers(struct inode *inode);
int remove_inode_buffers(struct inode *inode);
int sync_mapping_buffers(struct address_space *mapping);
}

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

static inline bool trylock_buffer(struct buffer_head *bh) { return !test_and_set_bit_lock(BH_Lock, &bh->b_state); }

static inline void lock_buffer(struct buffer_head *bh)
{
	if (!trylock_buffer(bh))
		__lock_buffer(bh);
}

static inline void wait_on_buffer(struct buffer_head *bh)
{
	if (buffer_locked(bh))
		__wait_on_buffer(bh);
}

/* A buffer someone holds, or whose memory still has to reach the disk. */
static inline bool buffer_busy(const struct buffer_head *bh)
{
	return atomic_read(&bh->b_count) | (bh->b_state & ((1ul << BH_Dirty) | (1ul << BH_Lock)));
}
