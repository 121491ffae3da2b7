/* iomap: a file system describes where a file range lives one extent at
 * a time (iomap_begin/iomap_end), and the generic code walks the range
 * with iomap_iter and moves the data of each extent through the page
 * cache: reads, writes, zeroing, unsharing, page faults and write-back. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/bio.h>
#include <korvu/blk_types.h>
#include <korvu/list.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>

struct address_space;
struct block_device;
struct dax_device;
struct folio;
struct inode;
struct iov_iter;
struct kiocb;
struct readahead_control;
struct vm_fault;
struct writeback_control;

/* Kinds of extent. */
#define IOMAP_HOLE 0
#define IOMAP_DELALLOC 1
#define IOMAP_MAPPED 2
#define IOMAP_UNWRITTEN 3
#define IOMAP_INLINE 4

/* Mapping flags. */
#define IOMAP_F_NEW 0x0001
#define IOMAP_F_DIRTY 0x0002
#define IOMAP_F_SHARED 0x0004
#define IOMAP_F_MERGED 0x0008
#define IOMAP_F_BUFFER_HEAD 0x0010
#define IOMAP_F_SIZE_CHANGED 0x0100
#define IOMAP_F_STALE 0x0200

/* Operation flags, passed unchanged to both callbacks. */
#define IOMAP_WRITE 0x001
#define IOMAP_ZERO 0x002
#define IOMAP_REPORT 0x004
#define IOMAP_FAULT 0x008
#define IOMAP_DIRECT 0x010
#define IOMAP_NOWAIT 0x020
#define IOMAP_OVERWRITE_ONLY 0x040
#define IOMAP_UNSHARE 0x080
#define IOMAP_DAX 0x100

/* No device address: extent reporting shows 0. */
#define IOMAP_NULL_ADDR ((u64)-1)

struct iomap_folio_ops;

struct iomap {
	u64 addr;
	loff_t offset;
	u64 length;
	u16 type;
	u16 flags;
	struct block_device *bdev;
	struct dax_device *dax_dev;
	void *inline_data;
	void *private_;
	const struct iomap_folio_ops *folio_ops;
	u64 validity_cookie;
};

struct iomap_iter {
	struct inode *inode;
	loff_t pos;
	u64 len;
	s64 processed;
	unsigned flags;
	struct iomap iomap;
	struct iomap srcmap;
	void *private_;
};

struct iomap_ops {
	int (*iomap_begin)(struct inode *inode, loff_t pos, loff_t length, unsigned flags, struct iomap *iomap,
			   struct iomap *srcmap);
	int (*iomap_end)(struct inode *inode, loff_t pos, loff_t length, ssize_t written, unsigned flags,
			 struct iomap *iomap);
};

struct iomap_folio_ops {
	struct folio *(*get_folio)(struct iomap_iter *iter, loff_t pos, unsigned len);
	void (*put_folio)(struct inode *inode, loff_t pos, unsigned copied, struct folio *folio);
	bool (*iomap_valid)(struct inode *inode, const struct iomap *iomap);
};

/* The blocks of a multi-block folio: which are valid, which are dirty. */
struct iomap_folio_state {
	spinlock_t state_lock;
	unsigned int read_bytes_pending;
	atomic_t write_bytes_pending;
	/* Up-to-date bits, then as many dirty bits. */
	unsigned long state[];
};

/* One bio of write-back and what it covers of the file. */
struct iomap_ioend {
	struct list_head io_list;
	u16 io_type;
	u16 io_flags;
	struct inode *io_inode;
	size_t io_size;
	loff_t io_offset;
	sector_t io_sector;
	struct bio io_bio; /* last: the bio set's front area ends here */
};

struct iomap_writepage_ctx;

struct iomap_writeback_ops {
	int (*map_blocks)(struct iomap_writepage_ctx *wpc, struct inode *inode, loff_t offset, unsigned len);
	int (*prepare_ioend)(struct iomap_ioend *ioend, int status);
	void (*discard_folio)(struct folio *folio, loff_t pos);
};

struct iomap_writepage_ctx {
	struct iomap iomap;
	struct iomap_ioend *ioend;
	const struct iomap_writeback_ops *ops;
	u32 nr_folios;
};

/* The mapping that data comes from: the source of a copy-on-write, else
 * the destination. */
static inline const struct iomap *iomap_iter_srcmap(const struct iomap_iter *i)
{
	if (i->srcmap.type != IOMAP_HOLE)
		return &i->srcmap;
	return &i->iomap;
}

/* What the current step may consume: the rest of the walk, cut at the end
 * of each mapping in use. */
static inline u64 iomap_length(const struct iomap_iter *iter)
{
	u64 end = (u64)(iter->iomap.offset + (loff_t)iter->iomap.length);
	if (iter->srcmap.type != IOMAP_HOLE) {
		u64 src_end = (u64)(iter->srcmap.offset + (loff_t)iter->srcmap.length);
		end = end < src_end ? end : src_end;
	}
	u64 avail = end - (u64)iter->pos;
	return avail < iter->len ? avail : iter->len;
}

/* The device sector of file position pos inside the mapping. */
static inline sector_t iomap_sector(const struct iomap *iomap, loff_t pos)
{
	return (sector_t)((iomap->addr + (u64)(pos - iomap->offset)) >> 9);
}

static inline struct iomap_ioend *iomap_ioend_from_bio(struct bio *bio)
{
	return reinterpret_cast<struct iomap_ioend *>(reinterpret_cast<char *>(bio) -
						       __builtin_offsetof(struct iomap_ioend, io_bio));
}

extern "C" {
extern struct bio_set iomap_ioend_bioset;

int iomap_iter(struct iomap_iter *iter, const struct iomap_ops *ops);

/* Direct I/O. The state flags end_io sees: completion work the file
 * system owes. */
#define DIO_CONVERT_UNWRITTEN 0x1
#define DIO_SHARED_EXTENT 0x2
/* Call flags: wait even for an asynchronous request; only overwrite
 * written blocks inside the file; return a partial count on a fault. */
#define IOMAP_DIO_FORCE_WAIT 0x1
#define IOMAP_DIO_OVERWRITE_ONLY 0x2
#define IOMAP_DIO_PARTIAL 0x4
struct iomap_dio;
struct kiocb;
struct iov_iter;
struct iomap_dio_ops {
	int (*end_io)(struct kiocb *iocb, ssize_t size, int error, unsigned flags);
	void (*submit_io)(const struct iomap_iter *iter, struct bio *bio, loff_t file_offset);
	struct bio_set *bio_set;
};
ssize_t iomap_dio_rw(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops,
		     const struct iomap_dio_ops *dops, unsigned dio_flags, void *private_, size_t done_before);
struct iomap_dio *__iomap_dio_rw(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops,
				 const struct iomap_dio_ops *dops, unsigned dio_flags, void *private_,
				 size_t done_before);
ssize_t iomap_dio_complete(struct iomap_dio *dio);
int iomap_dio_init(void);

/* Swap files: the number of swap extents registered, or an error. */
struct swap_info_struct;
int iomap_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, sector_t *pagespan,
			    const struct iomap_ops *ops);

/* Read-only queries: extent map, one block's address, hole and data seeking. */
struct fiemap_extent_info;
int iomap_fiemap(struct inode *inode, struct fiemap_extent_info *fi, u64 start, u64 len,
		 const struct iomap_ops *ops);
sector_t iomap_bmap(struct address_space *mapping, sector_t bno, const struct iomap_ops *ops);
loff_t iomap_seek_hole(struct inode *inode, loff_t pos, const struct iomap_ops *ops);
loff_t iomap_seek_data(struct inode *inode, loff_t pos, const struct iomap_ops *ops);

struct iomap_folio_state *ifs_alloc(struct inode *inode, struct folio *folio, unsigned flags);
void ifs_free(struct folio *folio);
bool ifs_set_range_uptodate(struct folio *folio, struct iomap_folio_state *ifs, size_t off, size_t len);
void iomap_set_range_uptodate(struct folio *folio, size_t off, size_t len);
void ifs_set_range_dirty(struct folio *folio, struct iomap_folio_state *ifs, size_t off, size_t len);
bool iomap_is_partially_uptodate(struct folio *folio, size_t from, size_t count);
int iomap_read_folio(struct folio *folio, const struct iomap_ops *ops);
void iomap_readahead(struct readahead_control *rac, const struct iomap_ops *ops);
bool iomap_release_folio(struct folio *folio, gfp_t gfp_flags);
void iomap_invalidate_folio(struct folio *folio, size_t offset, size_t len);
bool iomap_dirty_folio(struct address_space *mapping, struct folio *folio);

struct folio *iomap_get_folio(struct iomap_iter *iter, loff_t pos, size_t len);
int iomap_write_begin(struct iomap_iter *iter, loff_t pos, size_t len, struct folio **foliop);
bool iomap_write_end(struct iomap_iter *iter, loff_t pos, size_t len, size_t copied, struct folio *folio);
ssize_t iomap_file_buffered_write(struct kiocb *iocb, struct iov_iter *from, const struct iomap_ops *ops,
				  void *private_);
typedef int (*iomap_punch_t)(struct inode *inode, loff_t offset, loff_t length, struct iomap *iomap);
void iomap_write_delalloc_release(struct inode *inode, loff_t start_byte, loff_t end_byte, unsigned flags,
				  struct iomap *iomap, iomap_punch_t punch);
int iomap_zero_range(struct inode *inode, loff_t pos, loff_t len, bool *did_zero, const struct iomap_ops *ops);
int iomap_truncate_page(struct inode *inode, loff_t pos, bool *did_zero, const struct iomap_ops *ops);
int iomap_file_unshare(struct inode *inode, loff_t pos, loff_t len, const struct iomap_ops *ops);
unsigned int iomap_page_mkwrite(struct vm_fault *vmf, const struct iomap_ops *ops);

int iomap_writepages(struct address_space *mapping, struct writeback_control *wbc,
		     struct iomap_writepage_ctx *wpc, const struct iomap_writeback_ops *ops);
int iomap_submit_ioend(struct iomap_writepage_ctx *wpc, int error);
void iomap_writepage_end_bio(struct bio *bio);
void iomap_finish_ioends(struct iomap_ioend *ioend, int error);
void iomap_ioend_try_merge(struct iomap_ioend *ioend, struct list_head *more_ioends);
void iomap_sort_ioends(struct list_head *ioend_list);
int iomap_ioend_compare(void *priv, const struct list_head *a, const struct list_head *b);

int iomap_buffered_init(void);
}
