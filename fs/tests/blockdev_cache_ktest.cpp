// Writes through a memory disk's page cache, checked against a model of
// its contents and against what the disk was asked to read and write:
// buffer heads of 512 B, 1 KiB and 4 KiB in 4 KiB folios read only the
// blocks a write covers in part and write back only the dirty ones; a
// failed block write is kept on the mapping; a folio's write-out handles
// the end of the file, a block that cannot be allocated and a buffer
// someone else holds; truncation and zeroing inside a block; a write
// past the valid size of a file system without holes; whole
// contiguous folios written back without buffers; an inode's
// own metadata buffers are synced and let go of; iomap's per-block state
// does the same for a file system with holes and shared blocks; and every
// write reads back the same after the cache is dropped.
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/iomap.h>
#include <korvu/ktest.h>
#include <korvu/mpage.h>
#include <korvu/pagemap.h>
#include <korvu/panic.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/uio.h>
#include <korvu/vmalloc.h>
#include <korvu/writeback.h>

#include "../../drivers/block/testblk.h"
#include "../iomap/iomap_internal.h"

namespace blockdev_cache_ktest {
namespace {

constexpr sector_t DISK_SECTORS = 8192; /* 4 MiB */
constexpr size_t DISK_BYTES = DISK_SECTORS * 512;
/* The part of the disk the cases touch, in sectors. */
constexpr unsigned AREA_SECTORS = 128;

struct disk {
	struct testblk *tb;
	struct block_device *bdev;
	struct address_space *mapping;
	struct inode *inode;
	struct file *file;
	u8 *model;
};

u8 pattern(size_t i) { return (u8)(i * 7 + (i >> 9) * 13 + 1); }

bool disk_open(struct ktest *t, struct disk *d, unsigned lbs, unsigned blkbits,
	       enum testblk_completion completion = TESTBLK_COMPLETE_SOFTIRQ, unsigned max_hw_sectors = 0)
{
	struct testblk_config cfg = {};
	cfg.nr_hw_queues = 1;
	cfg.queue_depth = 16;
	cfg.nr_sectors = DISK_SECTORS;
	cfg.completion = completion;
	cfg.delay_ms = 2;
	cfg.lim.logical_block_size = lbs;
	cfg.lim.physical_block_size = lbs;
	cfg.lim.max_hw_sectors = max_hw_sectors;
	*d = {};
	d->tb = testblk_create(&cfg);
	if (IS_ERR(d->tb)) {
		KTEST_EXPECT(t, !IS_ERR(d->tb));
		return false;
	}
	d->bdev = d->tb->disk->part0;
	d->mapping = d->bdev->bd_mapping;
	d->inode = d->mapping->host;
	/* Blocks of the size an opener of the device would set. */
	d->inode->i_blkbits = (u8)blkbits;
	KTEST_EXPECT_EQ(t, i_size_read(d->inode), (loff_t)DISK_BYTES);
	for (size_t i = 0; i < DISK_BYTES; i++)
		d->tb->data[i] = pattern(i);
	d->model = static_cast<u8 *>(vmalloc(DISK_BYTES));
	d->file = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
	if (!d->model || !d->file) {
		KTEST_EXPECT(t, d->model && d->file);
		return false;
	}
	memcpy(d->model, d->tb->data, DISK_BYTES);
	d->file->f_mapping = d->mapping;
	d->file->f_inode = d->inode;
	d->file->f_flags = OF_NOATIME;
	file_ra_state_init(&d->file->f_ra, d->mapping);
	return true;
}

void disk_close(struct disk *d)
{
	if (!IS_ERR_OR_NULL(d->tb)) {
		truncate_inode_pages(d->mapping, 0);
		testblk_destroy(d->tb);
	}
	vfree(d->model);
	kfree(d->file);
}

ssize_t write_at(struct disk *d, const struct iomap_ops *ops, loff_t pos, size_t len, u8 byte)
{
	u8 *buf = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	memset(buf, byte, len);
	struct kvec kv = {buf, len};
	struct iov_iter iter;
	iov_iter_kvec(&iter, ITER_SOURCE, &kv, 1, len);
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, d->file);
	kiocb.ki_pos = pos;
	ssize_t ret = iomap_file_buffered_write(&kiocb, &iter, ops, nullptr);
	kfree(buf);
	if (ret > 0)
		memset(d->model + pos, byte, (size_t)ret);
	return ret;
}

/* Reads [pos, pos + len) through the cache (read-ahead included) and
 * compares it with the model. */
bool reads_as_model(struct ktest *t, struct disk *d, loff_t pos, size_t len)
{
	u8 *buf = static_cast<u8 *>(kzalloc(len, GFP_KERNEL));
	if (!buf)
		return false;
	struct kvec kv = {buf, len};
	struct iov_iter iter;
	iov_iter_kvec(&iter, ITER_DEST, &kv, 1, len);
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, d->file);
	kiocb.ki_pos = pos;
	ssize_t ret = filemap_read(&kiocb, &iter, 0);
	KTEST_EXPECT_EQ(t, ret, (ssize_t)len);
	bool same = ret == (ssize_t)len && !memcmp(buf, d->model + pos, len);
	kfree(buf);
	return same;
}

/* Which sectors of the touched area the disk saw for op since the last
 * reset. */
void sectors_seen(struct disk *d, enum req_op op, bool *seen)
{
	static struct testblk_event ev[TESTBLK_LOG_SIZE];
	memset(seen, 0, AREA_SECTORS);
	unsigned n = testblk_events(d->tb, ev, TESTBLK_LOG_SIZE);
	for (unsigned i = 0; i < n; i++) {
		if (ev[i].op != op)
			continue;
		for (sector_t s = ev[i].sector; s < ev[i].sector + ev[i].bytes / 512; s++)
			if (s < AREA_SECTORS)
				seen[s] = true;
	}
}

/* The sectors of the blocks of size bs that hold bytes [from, to). */
void mark_blocks(bool *expect, size_t bs, loff_t from, loff_t to)
{
	for (loff_t b = from / (loff_t)bs; b * (loff_t)bs < to; b++)
		for (size_t s = 0; s < bs / 512; s++)
			expect[(size_t)b * (bs / 512) + s] = true;
}

/* The first sector where the two differ, or -1. */
int first_difference(const bool *seen, const bool *expect)
{
	for (unsigned s = 0; s < AREA_SECTORS; s++)
		if (seen[s] != expect[s])
			return (int)s;
	return -1;
}

/* Flushes and drops the cache as BLKFLSBUF does. */
void flush_and_drop(struct ktest *t, struct disk *d, int expect_err = 0)
{
	KTEST_EXPECT_EQ(t, filemap_write_and_wait(d->mapping), expect_err);
	invalidate_bdev(d->bdev);
	KTEST_EXPECT_EQ(t, d->mapping->nrpages, 0ul);
}

/* Writes with the device's own operations at block size lbs: each write
 * reads only its partly covered blocks that are not cached, write-back
 * sends only dirty blocks, and the disk and a fresh read agree with the
 * model. */
void buffer_heads_at(struct ktest *t, unsigned lbs)
{
	struct disk d;
	if (!disk_open(t, &d, lbs, (unsigned)__builtin_ctz(lbs))) {
		disk_close(&d);
		return;
	}
	bool seen[AREA_SECTORS], expect_read[AREA_SECTORS] = {}, expect_write[AREA_SECTORS] = {};
	struct write_case {
		loff_t pos;
		size_t len;
	};
	/* Inside block 0; block 2 exactly; across the first folio boundary;
	 * inside block 0 again (now cached); the whole of folio 3. */
	const write_case cases[] = {
		{100, 200}, {2 * (loff_t)lbs, lbs}, {4096 - 50, 100}, {10, 20}, {3 * 4096, 4096},
	};
	bool cached[AREA_SECTORS] = {};
	testblk_reset_stats(d.tb);
	u8 byte = 0xa0;
	for (const write_case &c : cases) {
		/* Partly covered blocks not yet cached are read first; in a
		 * 4 KiB block the whole folio is one block. */
		const loff_t edges[] = {c.pos, c.pos + (loff_t)c.len - 1};
		for (loff_t edge : edges) {
			loff_t b = edge / (loff_t)lbs;
			bool whole = c.pos <= b * (loff_t)lbs && c.pos + (loff_t)c.len >= (b + 1) * (loff_t)lbs;
			if (!whole && !cached[b * (lbs / 512)])
				mark_blocks(expect_read, lbs, b * (loff_t)lbs, b * (loff_t)lbs + 1);
		}
		mark_blocks(cached, lbs, c.pos, c.pos + (loff_t)c.len);
		mark_blocks(expect_write, lbs, c.pos, c.pos + (loff_t)c.len);
		KTEST_EXPECT_EQ(t, write_at(&d, &blkdev_iomap_ops, c.pos, c.len, byte++), (ssize_t)c.len);
	}
	sectors_seen(&d, REQ_OP_READ, seen);
	KTEST_EXPECT_EQ(t, first_difference(seen, expect_read), -1);
	sectors_seen(&d, REQ_OP_WRITE, seen);
	bool none[AREA_SECTORS] = {};
	KTEST_EXPECT_EQ(t, first_difference(seen, none), -1);
	/* The cache has the new bytes and, around them, the old ones. */
	KTEST_EXPECT(t, reads_as_model(t, &d, 0, 4 * 4096));
	KTEST_EXPECT(t, memcmp(d.tb->data, d.model, 4 * 4096) != 0);

	testblk_reset_stats(d.tb);
	flush_and_drop(t, &d);
	sectors_seen(&d, REQ_OP_WRITE, seen);
	KTEST_EXPECT_EQ(t, first_difference(seen, expect_write), -1);
	KTEST_EXPECT(t, !memcmp(d.tb->data, d.model, DISK_BYTES));

	/* Read back cold: through read-ahead, which fills whole contiguous
	 * folios without buffer heads. */
	testblk_reset_stats(d.tb);
	KTEST_EXPECT(t, reads_as_model(t, &d, 0, 8 * 4096));
	struct folio *folio = filemap_get_folio(d.mapping, 1);
	KTEST_EXPECT(t, !IS_ERR(folio));
	if (!IS_ERR(folio)) {
		KTEST_EXPECT(t, folio_test_uptodate(folio) && !folio_buffers(folio));
		folio_put(folio);
	}
	disk_close(&d);
}

/* A write the disk fails: the error reaches the mapping and the caller of
 * the flush, the buffer says so, and the disk keeps its old bytes. */
void failed_write_at(struct ktest *t, unsigned lbs)
{
	struct disk d;
	if (!disk_open(t, &d, lbs, (unsigned)__builtin_ctz(lbs))) {
		disk_close(&d);
		return;
	}
	const loff_t pos = 5 * 4096 + 600;
	KTEST_EXPECT_EQ(t, write_at(&d, &blkdev_iomap_ops, pos, 10, 0x33), (ssize_t)10);
	d.tb->fail_sector = (sector_t)(pos / 512);
	d.tb->fail_status = BLK_STS_IOERR;
	atomic_set(&d.tb->fail_count, 1);
	KTEST_EXPECT_EQ(t, filemap_write_and_wait(d.mapping), -EIO);
	KTEST_EXPECT(t, d.tb->data[pos] == pattern((size_t)pos));
	struct folio *folio = filemap_get_folio(d.mapping, 5);
	KTEST_EXPECT(t, !IS_ERR(folio));
	if (!IS_ERR(folio)) {
		folio_lock(folio);
		struct buffer_head *head = folio_buffers(folio), *bh = head;
		KTEST_EXPECT(t, head != nullptr);
		for (size_t off = 0; bh && off + lbs <= (size_t)(pos % 4096); off += lbs)
			bh = bh->b_this_page;
		if (bh)
			KTEST_EXPECT(t, buffer_write_io_error(bh) && !buffer_uptodate(bh) && !buffer_dirty(bh));
		KTEST_EXPECT(t, !folio_test_writeback(folio) && !folio_test_dirty(folio));
		folio_unlock(folio);
		folio_put(folio);
	}
	disk_close(&d);
}

/* File block n is disk block n; a block numbered fail_block cannot be
 * allocated. */
sector_t fail_block = ~(sector_t)0;

int alloc_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	if (create && iblock == fail_block)
		return -ENOSPC;
	map_bh(bh, I_BDEV(inode), iblock);
	return 0;
}

/* A folio of the cache, filled with byte and dirty, handed over for
 * write-out as the write-back walk does. */
struct folio *dirty_folio_for_io(struct disk *d, pgoff_t index, u8 byte)
{
	struct folio *folio = __filemap_get_folio(d->mapping, index, FGP_LOCK_FOLIO | FGP_CREATE, GFP_KERNEL);
	if (IS_ERR(folio))
		return nullptr;
	memset(folio_address(folio), byte, PAGE_SIZE);
	folio_mark_uptodate(folio);
	folio_mark_dirty(folio);
	folio_clear_dirty_for_io(folio);
	return folio;
}

struct buffer_head *nth_buffer(struct folio *folio, unsigned n)
{
	struct buffer_head *bh = folio_buffers(folio);
	while (bh && n--)
		bh = bh->b_this_page;
	return bh;
}

/* Writing out one folio of 1 KiB blocks: past the end of the file, when
 * a block cannot be allocated, and with a buffer locked by someone else. */
void write_full_folio_edges(struct ktest *t)
{
	struct disk d;
	if (!disk_open(t, &d, 1024, 10)) {
		disk_close(&d);
		return;
	}
	bool seen[AREA_SECTORS], expect[AREA_SECTORS] = {};
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = LONG_MAX;

	/* A 6,000-byte file: its second folio is zeroed from byte 1,904 on,
	 * blocks 4 and 5 go out, blocks 6 and 7 are made clean. */
	i_size_write(d.inode, 6000);
	struct folio *folio = dirty_folio_for_io(&d, 1, 0x44);
	KTEST_ASSERT(t, folio != nullptr);
	testblk_reset_stats(d.tb);
	KTEST_EXPECT_EQ(t, block_write_full_folio(folio, &wbc, reinterpret_cast<void *>(alloc_get_block)), 0);
	folio_wait_writeback(folio);
	mark_blocks(expect, 1024, 4096, 6144);
	sectors_seen(&d, REQ_OP_WRITE, seen);
	KTEST_EXPECT_EQ(t, first_difference(seen, expect), -1);
	const u8 *data = static_cast<const u8 *>(folio_address(folio));
	KTEST_EXPECT(t, data[1903] == 0x44 && data[1904] == 0 && data[4095] == 0);
	KTEST_EXPECT(t, d.tb->data[5999] == 0x44 && d.tb->data[6000] == 0 && d.tb->data[6143] == 0);
	KTEST_EXPECT(t, d.tb->data[6144] == pattern(6144));
	for (unsigned n = 2; n < 4; n++) {
		struct buffer_head *bh = nth_buffer(folio, n);
		KTEST_EXPECT(t, bh && !buffer_dirty(bh) && buffer_uptodate(bh));
	}
	folio_put(folio);
	i_size_write(d.inode, (loff_t)DISK_BYTES);

	/* The third block cannot be allocated: the first two still go out,
	 * the last two lose their dirty state, and the mapping says why. */
	fail_block = 10;
	folio = dirty_folio_for_io(&d, 2, 0x55);
	KTEST_ASSERT(t, folio != nullptr);
	testblk_reset_stats(d.tb);
	KTEST_EXPECT_EQ(t, block_write_full_folio(folio, &wbc, reinterpret_cast<void *>(alloc_get_block)), -ENOSPC);
	fail_block = ~(sector_t)0;
	folio_wait_writeback(folio);
	memset(expect, 0, sizeof(expect));
	mark_blocks(expect, 1024, 8192, 10240);
	sectors_seen(&d, REQ_OP_WRITE, seen);
	KTEST_EXPECT_EQ(t, first_difference(seen, expect), -1);
	KTEST_EXPECT(t, test_bit(AS_ENOSPC, &d.mapping->flags));
	for (unsigned n = 2; n < 4; n++) {
		struct buffer_head *bh = nth_buffer(folio, n);
		KTEST_EXPECT(t, bh && !buffer_dirty(bh));
	}
	KTEST_EXPECT(t, d.tb->data[10239] == 0x55 && d.tb->data[10240] == pattern(10240));
	KTEST_EXPECT_EQ(t, filemap_check_errors(d.mapping), -ENOSPC);
	folio_put(folio);

	/* Background write-out never waits for a buffer lock: the locked
	 * block stays dirty with its folio, the others go out. */
	folio = dirty_folio_for_io(&d, 3, 0x66);
	KTEST_ASSERT(t, folio != nullptr);
	create_empty_buffers(folio, 1024, (1ul << BH_Dirty) | (1ul << BH_Uptodate));
	for (unsigned n = 0; n < 4; n++)
		map_bh(nth_buffer(folio, n), d.bdev, 12 + n);
	struct buffer_head *held = nth_buffer(folio, 1);
	lock_buffer(held);
	wbc.sync_mode = WB_SYNC_NONE;
	testblk_reset_stats(d.tb);
	KTEST_EXPECT_EQ(t, block_write_full_folio(folio, &wbc, reinterpret_cast<void *>(alloc_get_block)), 0);
	folio_wait_writeback(folio);
	memset(expect, 0, sizeof(expect));
	mark_blocks(expect, 1024, 12288, 16384);
	bool written[AREA_SECTORS];
	sectors_seen(&d, REQ_OP_WRITE, written);
	for (unsigned s = 26; s < 28; s++)
		expect[s] = false;
	KTEST_EXPECT_EQ(t, first_difference(written, expect), -1);
	KTEST_EXPECT(t, buffer_dirty(held) && folio_test_dirty(folio));
	unlock_buffer(held);
	folio_put(folio);
	flush_and_drop(t, &d);

	/* Truncation inside a block zeroes the rest of that block only; at
	 * a block boundary it has nothing to do. */
	KTEST_EXPECT_EQ(t, block_truncate_page(d.mapping, 8 * 1024, alloc_get_block), 0);
	KTEST_EXPECT_EQ(t, d.mapping->nrpages, 0ul);
	const loff_t cut = 20 * 1024 + 300;
	KTEST_EXPECT_EQ(t, block_truncate_page(d.mapping, cut, alloc_get_block), 0);
	testblk_reset_stats(d.tb);
	flush_and_drop(t, &d);
	memset(expect, 0, sizeof(expect));
	mark_blocks(expect, 1024, cut, cut + 1);
	sectors_seen(&d, REQ_OP_WRITE, written);
	KTEST_EXPECT_EQ(t, first_difference(written, expect), -1);
	KTEST_EXPECT(t, d.tb->data[cut - 1] == pattern(cut - 1) && d.tb->data[cut] == 0 && d.tb->data[21 * 1024 - 1] == 0);
	disk_close(&d);
}

/* A file system that cannot hold holes: everything below valid_size has
 * been written or zero-filled; its write steps are counted. */
loff_t valid_size;
unsigned cont_steps;
loff_t cont_step_pos[8];

int cont_test_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			  struct folio **foliop, void **fsdata)
{
	if (cont_steps < 8)
		cont_step_pos[cont_steps] = pos;
	cont_steps++;
	return block_write_begin(mapping, pos, len, foliop, alloc_get_block);
}

int cont_test_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			unsigned copied, struct folio *folio, void *fsdata)
{
	int ret = block_write_end(file, mapping, pos, len, copied, folio, fsdata);
	folio_unlock(folio);
	folio_put(folio);
	if (ret > 0 && pos + ret > valid_size)
		valid_size = pos + ret;
	return ret;
}

/* A write far past the valid size zero-fills the gap a page at a time
 * through the file system's own steps, raising the valid size to a block
 * boundary first. */
void cont_write(struct ktest *t)
{
	struct disk d;
	if (!disk_open(t, &d, 512, 9)) {
		disk_close(&d);
		return;
	}
	struct address_space_operations aops = *d.mapping->a_ops;
	aops.write_begin = cont_test_write_begin;
	aops.write_end = cont_test_write_end;
	const struct address_space_operations *saved = d.mapping->a_ops;
	d.mapping->a_ops = &aops;
	valid_size = 1000;
	cont_steps = 0;

	struct folio *folio = nullptr;
	void *fsdata = nullptr;
	KTEST_EXPECT_EQ(t, cont_write_begin(nullptr, d.mapping, 10000, 100, &folio, &fsdata, alloc_get_block,
					    &valid_size),
			0);
	/* Three zero-filling steps from the old valid size on, page by page;
	 * the valid size then ends on the block boundary past the gap. */
	KTEST_EXPECT_EQ(t, cont_steps, 3u);
	const loff_t want[] = {1000, 4096, 8192};
	for (unsigned i = 0; i < 3 && i < cont_steps; i++)
		KTEST_EXPECT_EQ(t, cont_step_pos[i], want[i]);
	KTEST_EXPECT_EQ(t, valid_size, (loff_t)10240);
	if (folio) {
		memset(static_cast<char *>(folio_address(folio)) + offset_in_folio(folio, 10000), 0x7e, 100);
		KTEST_EXPECT_EQ(t, cont_test_write_end(nullptr, d.mapping, 10000, 100, 100, folio, fsdata), 100);
	}
	memset(d.model + 1000, 0, 9000);
	memset(d.model + 10000, 0x7e, 100);
	flush_and_drop(t, &d);
	KTEST_EXPECT(t, !memcmp(d.tb->data, d.model, 16384));
	d.mapping->a_ops = saved;
	disk_close(&d);
}

int mpage_test_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	return mpage_writepages(mapping, wbc, alloc_get_block);
}

/* Whole folios written back in large bios: folios without buffers and a
 * folio whose buffers are all dirty and in line go out as they are and
 * get no buffers; a folio with a hole before data goes the per-buffer
 * way, writing its dirty blocks only. */
void mpage_write_back(struct ktest *t)
{
	struct disk d;
	if (!disk_open(t, &d, 1024, 10)) {
		disk_close(&d);
		return;
	}
	struct address_space_operations aops = *d.mapping->a_ops;
	aops.writepages = mpage_test_writepages;
	const struct address_space_operations *saved = d.mapping->a_ops;
	d.mapping->a_ops = &aops;

	for (pgoff_t i = 0; i < 4; i++) {
		struct folio *folio = __filemap_get_folio(d.mapping, i, FGP_LOCK_FOLIO | FGP_CREATE, GFP_KERNEL);
		KTEST_ASSERT(t, !IS_ERR(folio));
		memset(folio_address(folio), 0x70 + (int)i, PAGE_SIZE);
		memset(d.model + i * PAGE_SIZE, 0x70 + (int)i, PAGE_SIZE);
		folio_mark_uptodate(folio);
		if (i == 2) {
			/* In line and all dirty. */
			create_empty_buffers(folio, 1024, (1ul << BH_Dirty) | (1ul << BH_Uptodate));
			for (unsigned n = 0; n < 4; n++)
				map_bh(nth_buffer(folio, n), d.bdev, 8 + n);
		} else if (i == 3) {
			/* A clean unmapped block, then dirty mapped ones. */
			create_empty_buffers(folio, 1024, 1ul << BH_Uptodate);
			/* Dirtied block by block: dirtying the folio would
			 * dirty every buffer. */
			for (unsigned n = 1; n < 4; n++) {
				map_bh(nth_buffer(folio, n), d.bdev, 12 + n);
				mark_buffer_dirty(nth_buffer(folio, n));
			}
			memcpy(d.model + 3 * PAGE_SIZE, d.tb->data + 3 * PAGE_SIZE, 1024);
		}
		if (i != 3)
			folio_mark_dirty(folio);
		folio_unlock(folio);
		folio_put(folio);
	}
	bool seen[AREA_SECTORS], expect[AREA_SECTORS] = {};
	testblk_reset_stats(d.tb);
	KTEST_EXPECT_EQ(t, filemap_write_and_wait(d.mapping), 0);
	mark_blocks(expect, 1024, 0, 3 * 4096);
	mark_blocks(expect, 1024, 3 * 4096 + 1024, 4 * 4096);
	sectors_seen(&d, REQ_OP_WRITE, seen);
	KTEST_EXPECT_EQ(t, first_difference(seen, expect), -1);
	KTEST_EXPECT(t, !memcmp(d.tb->data, d.model, 4 * 4096));
	for (pgoff_t i = 0; i < 2; i++) {
		struct folio *folio = filemap_get_folio(d.mapping, i);
		KTEST_EXPECT(t, !IS_ERR(folio));
		if (!IS_ERR(folio)) {
			KTEST_EXPECT(t, !folio_buffers(folio) && !folio_test_dirty(folio) && !folio_test_writeback(folio));
			folio_put(folio);
		}
	}
	truncate_inode_pages(d.mapping, 0);
	d.mapping->a_ops = saved;
	disk_close(&d);
}

/* Metadata blocks a file keeps on its own list: fsync writes the dirty
 * ones, reports a failed one, and lets go of clean ones. */
void inode_buffers(struct ktest *t)
{
	struct disk d;
	if (!disk_open(t, &d, 1024, 10)) {
		disk_close(&d);
		return;
	}
	struct inode *file = new_inode(d.inode->i_sb);
	KTEST_ASSERT(t, file != nullptr);
	struct buffer_head *bh[3] = {__bread_gfp(d.bdev, 20, 1024, 0), __bread_gfp(d.bdev, 21, 1024, 0),
				     __bread_gfp(d.bdev, 40, 1024, 0)};
	KTEST_ASSERT(t, bh[0] && bh[1] && bh[2]);
	bool seen[AREA_SECTORS], expect[AREA_SECTORS] = {};

	/* Two dirty blocks in two folios go out, and leave the list. */
	memset(bh[0]->b_data, 0x11, 1024);
	memset(bh[2]->b_data, 0x22, 1024);
	mark_buffer_dirty_inode(bh[0], file);
	mark_buffer_dirty_inode(bh[2], file);
	KTEST_EXPECT(t, inode_has_buffers(file));
	testblk_reset_stats(d.tb);
	KTEST_EXPECT_EQ(t, sync_mapping_buffers(file->i_mapping), 0);
	mark_blocks(expect, 1024, 20 * 1024, 21 * 1024);
	mark_blocks(expect, 1024, 40 * 1024, 41 * 1024);
	sectors_seen(&d, REQ_OP_WRITE, seen);
	KTEST_EXPECT_EQ(t, first_difference(seen, expect), -1);
	KTEST_EXPECT(t, d.tb->data[20 * 1024] == 0x11 && d.tb->data[40 * 1024 + 1023] == 0x22);
	KTEST_EXPECT(t, !inode_has_buffers(file) && !bh[0]->b_assoc_map);

	/* One write fails: fsync says so though the other succeeded. */
	mark_buffer_dirty_inode(bh[0], file);
	set_buffer_uptodate(bh[2]);
	mark_buffer_dirty_inode(bh[2], file);
	d.tb->fail_sector = 80;
	d.tb->fail_status = BLK_STS_IOERR;
	atomic_set(&d.tb->fail_count, 1);
	KTEST_EXPECT_EQ(t, sync_mapping_buffers(file->i_mapping), -EIO);
	KTEST_EXPECT(t, buffer_write_io_error(bh[2]) && !buffer_write_io_error(bh[0]));
	set_buffer_uptodate(bh[2]);

	/* A clean block listed ahead of a dirty one: removal lets go of the
	 * clean one and stops at the dirty one. */
	mark_buffer_dirty_inode(bh[1], file);
	KTEST_EXPECT_EQ(t, sync_dirty_buffer(bh[1]), 0);
	mark_buffer_dirty_inode(bh[0], file);
	KTEST_EXPECT_EQ(t, remove_inode_buffers(file), 0);
	KTEST_EXPECT(t, !bh[1]->b_assoc_map && bh[0]->b_assoc_map == file->i_mapping);
	invalidate_inode_buffers(file);
	KTEST_EXPECT(t, !inode_has_buffers(file) && buffer_dirty(bh[0]));

	/* Only a clean block listed: fsync lets go of it without I/O. */
	KTEST_EXPECT_EQ(t, sync_dirty_buffer(bh[0]), 0);
	mark_buffer_dirty_inode(bh[0], file);
	KTEST_EXPECT_EQ(t, sync_dirty_buffer(bh[0]), 0);
	testblk_reset_stats(d.tb);
	KTEST_EXPECT_EQ(t, sync_mapping_buffers(file->i_mapping), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&d.tb->queued), 0);
	KTEST_EXPECT(t, !inode_has_buffers(file));

	/* The lookup array keeps a reference of its own, so the block is
	 * found again there; a flush writes back folios whose buffers are
	 * all clean already, and dropping the arrays lets the cache go. */
	for (struct buffer_head *b : bh)
		brelse(b);
	KTEST_EXPECT_EQ(t, atomic_read(&bh[0]->b_count), 1);
	struct buffer_head *again = __find_get_block(d.bdev, 20, 1024);
	KTEST_EXPECT(t, again == bh[0]);
	brelse(again);
	testblk_reset_stats(d.tb);
	/* The mapping still reports the failed write, once. */
	flush_and_drop(t, &d, -EIO);
	KTEST_EXPECT_EQ(t, atomic_read(&d.tb->queued), 0);
	iput(file);
	disk_close(&d);
}

/* A small file system over the disk for iomap: byte x of the file is byte
 * x of the disk, except that the blocks of [HOLE_START, HOLE_END) are
 * unallocated until written, and read as zeroes. */
constexpr loff_t HOLE_START = 4 * 4096, HOLE_END = 6 * 4096;
/* Blocks shared with another file, at the same place on the disk, until
 * unsharing gives the file its own copy MOVED bytes further on. */
constexpr loff_t SHARE_START = 12 * 4096, SHARE_END = 14 * 4096, MOVED = 64 * 4096;
struct {
	struct block_device *bdev;
	unsigned blkbits;
	bool allocated[(HOLE_END - HOLE_START) / 512];
	bool unshared;
} fs;

bool block_allocated(loff_t pos)
{
	if (pos < HOLE_START || pos >= HOLE_END)
		return true;
	return fs.allocated[(pos - HOLE_START) >> fs.blkbits];
}

/* The run of blocks from pos's block that share its allocation; a write
 * allocates the unallocated ones it covers. */
void map_run(loff_t pos, loff_t length, struct iomap *iomap, bool allocate)
{
	const loff_t bs = (loff_t)1 << fs.blkbits;
	const loff_t start = pos & ~(bs - 1);
	const bool alloc = block_allocated(start);
	loff_t end = start + bs;
	while (end < (loff_t)DISK_BYTES && block_allocated(end) == alloc && !(allocate && !alloc && end >= pos + length))
		end += bs;
	const bool shared = start >= SHARE_START && start < SHARE_END;
	if (shared)
		end = SHARE_END;
	else if (start < SHARE_START && end > SHARE_START)
		end = SHARE_START;
	iomap->bdev = fs.bdev;
	iomap->offset = start;
	iomap->length = (u64)(end - start);
	iomap->addr = (u64)start + (shared && fs.unshared ? MOVED : 0);
	iomap->type = alloc ? IOMAP_MAPPED : IOMAP_HOLE;
	if (!alloc && allocate) {
		for (loff_t b = start; b < end; b += bs)
			fs.allocated[(b - HOLE_START) >> fs.blkbits] = true;
		iomap->type = IOMAP_MAPPED;
		iomap->flags |= IOMAP_F_NEW;
	}
}

int test_iomap_begin(struct inode *inode, loff_t pos, loff_t length, unsigned flags, struct iomap *iomap,
		     struct iomap *srcmap)
{
	map_run(pos, length, iomap, flags & IOMAP_WRITE);
	/* A write to shared blocks goes to the file's own copy, what is not
	 * written coming from the shared one. */
	if ((flags & IOMAP_WRITE) && !fs.unshared && pos >= SHARE_START && pos < SHARE_END) {
		*srcmap = *iomap;
		iomap->addr += MOVED;
		iomap->flags |= IOMAP_F_SHARED;
	}
	return 0;
}

const struct iomap_ops test_iomap_ops = {.iomap_begin = test_iomap_begin};

int test_map_blocks(struct iomap_writepage_ctx *wpc, struct inode *inode, loff_t offset, unsigned len)
{
	wpc->iomap = {};
	map_run(offset, len, &wpc->iomap, false);
	return 0;
}

const struct iomap_writeback_ops test_wb_ops = {.map_blocks = test_map_blocks};

int test_read_folio(struct file *file, struct folio *folio) { return iomap_read_folio(folio, &test_iomap_ops); }

void test_readahead(struct readahead_control *rac) { iomap_readahead(rac, &test_iomap_ops); }

int test_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	struct iomap_writepage_ctx wpc = {};
	return iomap_writepages(mapping, wbc, &wpc, &test_wb_ops);
}

const struct address_space_operations test_iomap_aops = {
	.read_folio = test_read_folio,
	.writepages = test_writepages,
	.dirty_folio = iomap_dirty_folio,
	.readahead = test_readahead,
	.invalidate_folio = iomap_invalidate_folio,
	.release_folio = iomap_release_folio,
	.is_partially_uptodate = iomap_is_partially_uptodate,
};

/* Opens a disk of 512-byte sectors with the small file system over it,
 * its blocks allocated or not; the disk's own operations, or nullptr. */
const struct address_space_operations *small_fs_open(struct ktest *t, struct disk *d, unsigned blkbits, bool allocated)
{
	if (!disk_open(t, d, 512, blkbits)) {
		disk_close(d);
		return nullptr;
	}
	const struct address_space_operations *saved = d->mapping->a_ops;
	d->mapping->a_ops = &test_iomap_aops;
	fs.bdev = d->bdev;
	fs.blkbits = blkbits;
	fs.unshared = false;
	memset(fs.allocated, allocated, sizeof(fs.allocated));
	return saved;
}

/* iomap's own per-block state at block size 1 << blkbits on a 512-byte
 * disk: a partial write reads its one block, a write into a hole zeroes
 * around itself and reads nothing, unwritten holes are never read, and
 * only dirty blocks are written back. */
void iomap_blocks_at(struct ktest *t, unsigned blkbits)
{
	struct disk d;
	const struct address_space_operations *saved = small_fs_open(t, &d, blkbits, false);
	if (!saved)
		return;
	const size_t bs = 1ul << blkbits;
	memset(d.model + HOLE_START, 0, HOLE_END - HOLE_START);

	bool seen[AREA_SECTORS], expect[AREA_SECTORS] = {};
	testblk_reset_stats(d.tb);
	const loff_t in_data = 2 * 512 + 50, in_hole = HOLE_START + 700;
	KTEST_EXPECT_EQ(t, write_at(&d, &test_iomap_ops, in_data, 100, 0x5c), (ssize_t)100);
	/* Allocated fresh: the rest of its block reads as zeroes. */
	KTEST_EXPECT_EQ(t, write_at(&d, &test_iomap_ops, in_hole, 100, 0x6d), (ssize_t)100);
	mark_blocks(expect, bs, in_data, in_data + 1);
	sectors_seen(&d, REQ_OP_READ, seen);
	KTEST_EXPECT_EQ(t, first_difference(seen, expect), -1);

	struct folio *folio = filemap_get_folio(d.mapping, 0);
	KTEST_EXPECT(t, !IS_ERR(folio));
	if (!IS_ERR(folio)) {
		struct iomap_folio_state *ifs = iomap_folio_state_of(folio);
		if (bs < PAGE_SIZE) {
			/* Block 2 alone is valid and dirty. */
			KTEST_EXPECT(t, ifs != nullptr && !folio_test_uptodate(folio));
			if (ifs) {
				const unsigned n = (unsigned)(PAGE_SIZE / bs);
				for (unsigned b = 0; b < n; b++) {
					KTEST_EXPECT_EQ(t, test_bit(b, ifs->state), b == 2);
					KTEST_EXPECT_EQ(t, test_bit(n + b, ifs->state), b == 2);
				}
			}
		} else {
			KTEST_EXPECT(t, ifs == nullptr && folio_test_uptodate(folio));
		}
		folio_put(folio);
	}

	testblk_reset_stats(d.tb);
	flush_and_drop(t, &d);
	memset(expect, 0, sizeof(expect));
	mark_blocks(expect, bs, in_data, in_data + 100);
	mark_blocks(expect, bs, in_hole, in_hole + 100);
	sectors_seen(&d, REQ_OP_WRITE, seen);
	KTEST_EXPECT_EQ(t, first_difference(seen, expect), -1);
	const loff_t hole_block = in_hole & ~(loff_t)(bs - 1);
	KTEST_EXPECT(t, !memcmp(d.tb->data + hole_block, d.model + hole_block, bs));
	KTEST_EXPECT(t, !memcmp(d.tb->data, d.model, HOLE_START));

	/* Cold again: data from the disk, holes as zeroes without I/O. */
	testblk_reset_stats(d.tb);
	KTEST_EXPECT(t, reads_as_model(t, &d, 0, (size_t)HOLE_END + 4096));
	sectors_seen(&d, REQ_OP_READ, seen);
	/* Of the hole, only the block written was read. */
	bool hole_read[AREA_SECTORS];
	for (unsigned s = 0; s < AREA_SECTORS; s++)
		hole_read[s] = s >= HOLE_START / 512 && s < HOLE_END / 512 ? seen[s] : false;
	memset(expect, 0, sizeof(expect));
	mark_blocks(expect, bs, in_hole, in_hole + 1);
	KTEST_EXPECT_EQ(t, first_difference(hole_read, expect), -1);

	/* Zeroing: data blocks are zeroed in the cache and written back; a
	 * hole with nothing cached needs nothing; truncation zeroes to the
	 * end of its block and nothing at a boundary. */
	bool did_zero = false;
	KTEST_EXPECT_EQ(t, iomap_zero_range(d.inode, 1000, 2000, &did_zero, &test_iomap_ops), 0);
	KTEST_EXPECT(t, did_zero);
	memset(d.model + 1000, 0, 2000);
	did_zero = false;
	KTEST_EXPECT_EQ(t, iomap_zero_range(d.inode, HOLE_END - 4096, 4096, &did_zero, &test_iomap_ops), 0);
	KTEST_EXPECT(t, !did_zero);
	KTEST_EXPECT_EQ(t, iomap_truncate_page(d.inode, 64 * 512, &did_zero, &test_iomap_ops), 0);
	KTEST_EXPECT(t, !did_zero);
	const loff_t cut = 50 * 512 + 100;
	KTEST_EXPECT_EQ(t, iomap_truncate_page(d.inode, cut, &did_zero, &test_iomap_ops), 0);
	KTEST_EXPECT(t, did_zero);
	memset(d.model + cut, 0, bs - (size_t)(cut & (loff_t)(bs - 1)));
	testblk_reset_stats(d.tb);
	flush_and_drop(t, &d);
	memset(expect, 0, sizeof(expect));
	mark_blocks(expect, bs, 1000, 3000);
	mark_blocks(expect, bs, cut, cut + 1);
	sectors_seen(&d, REQ_OP_WRITE, seen);
	KTEST_EXPECT_EQ(t, first_difference(seen, expect), -1);
	KTEST_EXPECT(t, !memcmp(d.tb->data, d.model, HOLE_START));
	KTEST_EXPECT(t, reads_as_model(t, &d, 0, (size_t)HOLE_END + 4096));

	truncate_inode_pages(d.mapping, 0);
	d.mapping->a_ops = saved;
	disk_close(&d);
}

/* Unsharing copies the shared blocks into the file's own place, reading
 * every block from the shared one; blocks not shared stay untouched. */
void unshare_at(struct ktest *t, unsigned blkbits)
{
	struct disk d;
	const struct address_space_operations *saved = small_fs_open(t, &d, blkbits, true);
	if (!saved)
		return;

	testblk_reset_stats(d.tb);
	KTEST_EXPECT_EQ(t, iomap_file_unshare(d.inode, 0, 2 * 4096, &test_iomap_ops), 0);
	KTEST_EXPECT_EQ(t, d.mapping->nrpages, 0ul);
	KTEST_EXPECT_EQ(t, atomic_read(&d.tb->queued), 0);

	KTEST_EXPECT_EQ(t, iomap_file_unshare(d.inode, SHARE_START, SHARE_END - SHARE_START, &test_iomap_ops), 0);
	bool seen[AREA_SECTORS], expect[AREA_SECTORS] = {};
	mark_blocks(expect, 512, SHARE_START, SHARE_END);
	sectors_seen(&d, REQ_OP_READ, seen);
	KTEST_EXPECT_EQ(t, first_difference(seen, expect), -1);
	fs.unshared = true;
	flush_and_drop(t, &d);
	/* The copy is in place and nothing else of the disk changed. */
	memcpy(d.model + SHARE_START + MOVED, d.model + SHARE_START, SHARE_END - SHARE_START);
	KTEST_EXPECT(t, !memcmp(d.tb->data, d.model, DISK_BYTES));
	/* Read cold, from the file's own copy only. */
	memset(d.tb->data + SHARE_START, 0, SHARE_END - SHARE_START);
	KTEST_EXPECT(t, reads_as_model(t, &d, SHARE_START, SHARE_END - SHARE_START));

	truncate_inode_pages(d.mapping, 0);
	d.mapping->a_ops = saved;
	disk_close(&d);
}

/* Direct I/O through the device file's own operations, from or into a
 * kernel buffer. */
ssize_t direct_rw(struct ktest *t, struct file *f, bool write, loff_t pos, u8 *buf, size_t len, int extra_flags = 0)
{
	struct kvec kv = {buf, len};
	struct iov_iter iter;
	iov_iter_kvec(&iter, write ? ITER_SOURCE : ITER_DEST, &kv, 1, len);
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, f);
	kiocb.ki_flags |= KI_F_DIRECT | extra_flags;
	kiocb.ki_pos = pos;
	ssize_t ret = write ? f->f_op->write_iter(&kiocb, &iter) : f->f_op->read_iter(&kiocb, &iter);
	if (ret > 0)
		KTEST_EXPECT_EQ(t, kiocb.ki_pos, pos + ret);
	return ret;
}

/* The test disks are not registered, so their file is made here: the
 * device's own operations over its mapping; times are not kept. */
struct file *device_file(struct disk *d)
{
	d->file->f_op = &def_blk_fops;
	d->file->f_mode |= FM_READ | FM_WRITE | FM_CAN_ODIRECT;
	d->inode->i_flags |= S_NOCMTIME;
	return d->file;
}

bool disk_is_model(struct disk *d) { return !memcmp(d->tb->data, d->model, DISK_BYTES); }

unsigned requests_of(struct disk *d, enum req_op op)
{
	static struct testblk_event ev[TESTBLK_LOG_SIZE];
	unsigned n = testblk_events(d->tb, ev, TESTBLK_LOG_SIZE), count = 0;
	for (unsigned i = 0; i < n; i++)
		count += ev[i].op == op;
	return count;
}

/* At logical block size lbs: aligned direct writes land on the disk
 * exactly, write back dirty cached data around them first and leave no
 * stale cached copy; direct reads see the disk, not the cache; anything
 * misaligned is refused without touching the disk. */
void direct_at(struct ktest *t, unsigned lbs)
{
	struct disk d;
	if (!disk_open(t, &d, lbs, ilog2(lbs)))
		goto out;
	{
		struct file *f = device_file(&d);
		u8 *buf = static_cast<u8 *>(vmalloc(64 * 1024));
		KTEST_ASSERT(t, buf);
		/* A direct write over cached pages, one of them dirty inside the
		 * range: the dirty data goes out first and is then dropped, so
		 * neither a later read nor a later write-back undoes the write. */
		size_t len = 5 * lbs;
		loff_t pos = 3 * (loff_t)lbs;
		KTEST_EXPECT(t, reads_as_model(t, &d, 0, 32768));
		KTEST_EXPECT_EQ(t, write_at(&d, &blkdev_iomap_ops, pos + 1, 1, 0x5a), 1);
		memset(buf, 0xa5, len);
		KTEST_EXPECT_EQ(t, direct_rw(t, f, true, pos, buf, len), (ssize_t)len);
		memset(d.model + pos, 0xa5, len);
		KTEST_EXPECT(t, disk_is_model(&d));
		KTEST_EXPECT(t, reads_as_model(t, &d, 0, 32768));
		KTEST_EXPECT_EQ(t, filemap_write_and_wait(d.mapping), 0);
		KTEST_EXPECT(t, disk_is_model(&d));

		/* The disk changes under the cache: a direct read sees it. */
		pos = 8 * (loff_t)lbs;
		for (size_t i = 0; i < 2 * lbs; i++)
			d.tb->data[pos + i] = d.model[pos + i] = (u8)(i ^ 0x3c);
		memset(buf, 0, 2 * lbs);
		testblk_reset_stats(d.tb);
		KTEST_EXPECT_EQ(t, direct_rw(t, f, false, pos, buf, 2 * lbs), (ssize_t)(2 * lbs));
		KTEST_EXPECT(t, !memcmp(buf, d.model + pos, 2 * lbs));
		KTEST_EXPECT_EQ(t, requests_of(&d, REQ_OP_READ), 1u);

		/* Misaligned position, length or memory. */
		struct {
			loff_t pos;
			size_t off, len;
		} const bad[] = {
			{(loff_t)lbs / 2, 0, lbs},
			{0, 0, lbs / 2},
			{0, 256, lbs},
			{(loff_t)lbs, 0, lbs + 256},
		};
		testblk_reset_stats(d.tb);
		for (auto &c : bad) {
			KTEST_EXPECT_EQ(t, direct_rw(t, f, false, c.pos, buf + c.off, c.len), (ssize_t)-EINVAL);
			KTEST_EXPECT_EQ(t, direct_rw(t, f, true, c.pos, buf + c.off, c.len), (ssize_t)-EINVAL);
		}
		KTEST_EXPECT_EQ(t, requests_of(&d, REQ_OP_READ) + requests_of(&d, REQ_OP_WRITE), 0u);
		KTEST_EXPECT(t, disk_is_model(&d));
		/* A read straddling the end returns what lies before it. */
		KTEST_EXPECT_EQ(t, direct_rw(t, f, false, (loff_t)DISK_BYTES - lbs, buf, 2 * lbs), (ssize_t)lbs);
		KTEST_EXPECT(t, !memcmp(buf, d.model + DISK_BYTES - lbs, lbs));
		vfree(buf);
	}
out:
	disk_close(&d);
}

/* Requests of more than 256 pages go out as several bios of one request:
 * the total is reported, the first failure wins, and a no-wait request
 * is refused before anything is sent. */
void direct_many_bios(struct ktest *t)
{
	struct disk d;
	if (!disk_open(t, &d, 512, 9))
		goto out;
	{
		struct file *f = device_file(&d);
		const size_t len = 2 * 1024 * 1024 + 512 * 1024; /* 640 pages: three bios */
		u8 *buf = static_cast<u8 *>(vmalloc(len));
		KTEST_ASSERT(t, buf);
		for (size_t i = 0; i < len; i++)
			buf[i] = (u8)(i * 31 + (i >> 12));
		KTEST_EXPECT_EQ(t, direct_rw(t, f, true, 4096, buf, len), (ssize_t)len);
		memcpy(d.model + 4096, buf, len);
		KTEST_EXPECT(t, disk_is_model(&d));
		memset(buf, 0, len);
		KTEST_EXPECT_EQ(t, direct_rw(t, f, false, 4096, buf, len), (ssize_t)len);
		KTEST_EXPECT(t, !memcmp(buf, d.model + 4096, len));

		/* 256 and 257 pages both read back whole. */
		static const size_t sizes[] = {256 * 4096, 257 * 4096};
		for (size_t n : sizes) {
			memset(buf, 0, n);
			KTEST_EXPECT_EQ(t, direct_rw(t, f, false, 0, buf, n), (ssize_t)n);
			KTEST_EXPECT(t, !memcmp(buf, d.model, n));
		}

		/* The second bio fails: no byte count, only the error. */
		d.tb->fail_sector = (4096 + 1536 * 1024) / 512;
		d.tb->fail_status = BLK_STS_IOERR;
		atomic_set(&d.tb->fail_count, 1);
		KTEST_EXPECT_EQ(t, direct_rw(t, f, false, 4096, buf, len), (ssize_t)-EIO);
		atomic_set(&d.tb->fail_count, 0);

		testblk_reset_stats(d.tb);
		KTEST_EXPECT_EQ(t, direct_rw(t, f, true, 4096, buf, len, KI_F_NOWAIT), (ssize_t)-EAGAIN);
		KTEST_EXPECT_EQ(t, direct_rw(t, f, true, 4096, buf, 257 * 4096, KI_F_ATOMIC), (ssize_t)-EINVAL);
		KTEST_EXPECT_EQ(t, requests_of(&d, REQ_OP_WRITE), 0u);
		KTEST_EXPECT(t, disk_is_model(&d));
		vfree(buf);
	}
out:
	disk_close(&d);
}

/* Direct I/O through the small file system, with the blocks of
 * [UNW_START, UNW_END) allocated but unwritten until a direct write's
 * completion converts them. */
constexpr loff_t UNW_START = 8 * 4096, UNW_END = 10 * 4096;
struct {
	bool unwritten;
	unsigned end_io_flags;
	ssize_t end_io_size;
} dfs;

int test_dio_begin(struct inode *inode, loff_t pos, loff_t length, unsigned flags, struct iomap *iomap,
		   struct iomap *srcmap)
{
	/* Past the end of the file: a hole. */
	if (pos >= i_size_read(inode)) {
		iomap->offset = pos;
		iomap->length = (u64)length;
		iomap->type = IOMAP_HOLE;
		iomap->addr = IOMAP_NULL_ADDR;
		return 0;
	}
	map_run(pos, length, iomap, flags & IOMAP_WRITE);
	const loff_t end = iomap->offset + (loff_t)iomap->length;
	if (dfs.unwritten && pos >= UNW_START && pos < UNW_END) {
		iomap->type = IOMAP_UNWRITTEN;
		if (end > UNW_END)
			iomap->length = (u64)(UNW_END - iomap->offset);
	} else if (dfs.unwritten && pos < UNW_START && end > UNW_START) {
		iomap->length = (u64)(UNW_START - iomap->offset);
	}
	return 0;
}

const struct iomap_ops test_dio_ops = {.iomap_begin = test_dio_begin};

int test_dio_end_io(struct kiocb *iocb, ssize_t size, int error, unsigned flags)
{
	dfs.end_io_flags = flags;
	dfs.end_io_size = size;
	if (flags & DIO_CONVERT_UNWRITTEN)
		dfs.unwritten = false;
	return error;
}

const struct iomap_dio_ops test_dops = {.end_io = test_dio_end_io};

ssize_t iomap_direct(struct disk *d, bool write, loff_t pos, u8 *buf, size_t len, size_t *left = nullptr)
{
	struct kvec kv = {buf, len};
	struct iov_iter iter;
	iov_iter_kvec(&iter, write ? ITER_SOURCE : ITER_DEST, &kv, 1, len);
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, d->file);
	kiocb.ki_flags |= KI_F_DIRECT;
	kiocb.ki_pos = pos;
	ssize_t ret = iomap_dio_rw(&kiocb, &iter, &test_dio_ops, &test_dops, 0, nullptr, 0);
	if (left)
		*left = iov_iter_count(&iter);
	return ret;
}

/* At block size 1 << blkbits on a 512-byte disk: holes and unwritten
 * blocks read as zeroes without being read, data is read from its place,
 * a write into a hole allocates and zeroes the rest of its blocks on the
 * disk, a write into unwritten blocks has them converted at completion,
 * and the end of the file and misaligned requests are honoured. */
void iomap_direct_at(struct ktest *t, unsigned blkbits)
{
	struct disk d;
	const struct address_space_operations *saved = small_fs_open(t, &d, blkbits, false);
	if (!saved)
		return;
	dfs = {};
	dfs.unwritten = true;
	const size_t bs = (size_t)1 << blkbits;
	u8 *buf = static_cast<u8 *>(vmalloc(64 * 1024));
	KTEST_ASSERT(t, buf);
	u8 *want = static_cast<u8 *>(vzalloc(64 * 1024));
	KTEST_ASSERT(t, want);

	/* Data, hole, data, unwritten, data. */
	const loff_t from = 2 * 4096, to = 11 * 4096;
	memcpy(want, d.model + from, (size_t)(to - from));
	memset(want + (HOLE_START - from), 0, HOLE_END - HOLE_START);
	memset(want + (UNW_START - from), 0, UNW_END - UNW_START);
	bool seen[AREA_SECTORS], expect[AREA_SECTORS] = {};
	testblk_reset_stats(d.tb);
	KTEST_EXPECT_EQ(t, iomap_direct(&d, false, from, buf, (size_t)(to - from)), (ssize_t)(to - from));
	KTEST_EXPECT(t, !memcmp(buf, want, (size_t)(to - from)));
	mark_blocks(expect, 512, from, HOLE_START);
	mark_blocks(expect, 512, HOLE_END, UNW_START);
	mark_blocks(expect, 512, UNW_END, to);
	sectors_seen(&d, REQ_OP_READ, seen);
	KTEST_EXPECT_EQ(t, first_difference(seen, expect), -1);
	KTEST_EXPECT_EQ(t, d.mapping->nrpages, 0ul);

	/* Into the hole, one sector inside the block: the rest of the block is zeroed on the disk. */
	const loff_t in_hole = HOLE_START + (bs > 512 ? 1024 : 0);
	memset(buf, 0x77, 1024);
	KTEST_EXPECT_EQ(t, iomap_direct(&d, true, in_hole, buf, 1024), (ssize_t)1024);
	const loff_t hb = in_hole & ~(loff_t)(bs - 1);
	memset(d.model + hb, 0, (size_t)((in_hole + 1024 + (loff_t)bs - 1) / (loff_t)bs * (loff_t)bs - hb));
	memset(d.model + in_hole, 0x77, 1024);
	KTEST_EXPECT(t, !memcmp(d.tb->data + HOLE_START, d.model + HOLE_START, HOLE_END - HOLE_START));
	KTEST_EXPECT(t, block_allocated(in_hole));
	KTEST_EXPECT_EQ(t, dfs.end_io_flags & (DIO_CONVERT_UNWRITTEN | DIO_SHARED_EXTENT), 0u);

	/* Into unwritten blocks: zeroed around and converted at completion. */
	const loff_t in_unw = UNW_START + 512;
	memset(buf, 0x88, 512);
	KTEST_EXPECT_EQ(t, iomap_direct(&d, true, in_unw, buf, 512), (ssize_t)512);
	KTEST_EXPECT_EQ(t, dfs.end_io_size, (ssize_t)512);
	KTEST_EXPECT(t, dfs.end_io_flags & DIO_CONVERT_UNWRITTEN);
	KTEST_EXPECT(t, !dfs.unwritten);
	if (bs > 512)
		memset(d.model + UNW_START, 0, bs);
	memset(d.model + in_unw, 0x88, 512);
	KTEST_EXPECT(t, !memcmp(d.tb->data + UNW_START, d.model + UNW_START, UNW_END - UNW_START));

	/* A cached page written directly reads the new data afterwards. */
	KTEST_EXPECT(t, reads_as_model(t, &d, 0, 8192));
	memset(buf, 0x99, 4096);
	KTEST_EXPECT_EQ(t, iomap_direct(&d, true, 4096, buf, 4096), (ssize_t)4096);
	memset(d.model + 4096, 0x99, 4096);
	KTEST_EXPECT(t, reads_as_model(t, &d, 0, 8192));
	KTEST_EXPECT(t, !memcmp(d.tb->data, d.model, 8192));

	/* The end of the file, and misaligned requests. */
	size_t left = 0;
	KTEST_EXPECT_EQ(t, iomap_direct(&d, false, (loff_t)DISK_BYTES, buf, 512), (ssize_t)0);
	KTEST_EXPECT_EQ(t, iomap_direct(&d, false, (loff_t)DISK_BYTES - 512, buf, 2048, &left), (ssize_t)512);
	KTEST_EXPECT_EQ(t, left, (size_t)1536);
	KTEST_EXPECT(t, !memcmp(buf, d.model + DISK_BYTES - 512, 512));
	testblk_reset_stats(d.tb);
	KTEST_EXPECT_EQ(t, iomap_direct(&d, false, 100, buf, 512), (ssize_t)-EINVAL);
	KTEST_EXPECT_EQ(t, iomap_direct(&d, true, 512, buf + 1, 512), (ssize_t)-EINVAL);
	KTEST_EXPECT_EQ(t, iomap_direct(&d, true, 512, buf, 700), (ssize_t)-EINVAL);
	KTEST_EXPECT_EQ(t, requests_of(&d, REQ_OP_WRITE) + requests_of(&d, REQ_OP_READ), 0u);
	KTEST_EXPECT(t, disk_is_model(&d));

	vfree(buf);
	vfree(want);
	truncate_inode_pages(d.mapping, 0);
	d.mapping->a_ops = saved;
	disk_close(&d);
}

/* Swap on the small file system (4 KiB blocks): a hole refuses
 * activation; once allocated, mappings that continue each other on the
 * disk make one extent, and the unwritten ones count as allocated. */
void swapfile_activation(struct ktest *t)
{
	struct disk d;
	const struct address_space_operations *saved = small_fs_open(t, &d, 12, false);
	if (!saved)
		return;
	device_file(&d);
	dfs = {};
	dfs.unwritten = true;
	struct swap_info_struct sis = {};
	sis.bdev = d.bdev;
	sis.max = 1u << 20;
	sis.swap_extent_root = RB_ROOT;
	sector_t span = 0;
	KTEST_EXPECT_EQ(t, iomap_swapfile_activate(&sis, d.file, &span, &test_dio_ops), -EINVAL);
	KTEST_EXPECT(t, RB_EMPTY_ROOT(&sis.swap_extent_root));

	memset(fs.allocated, 1, sizeof(fs.allocated));
	const unsigned long pages = DISK_BYTES / PAGE_SIZE;
	KTEST_EXPECT_EQ(t, iomap_swapfile_activate(&sis, d.file, &span, &test_dio_ops), 1);
	KTEST_EXPECT_EQ(t, sis.max, (unsigned)pages);
	KTEST_EXPECT_EQ(t, sis.pages, (unsigned)pages - 1);
	KTEST_EXPECT_EQ(t, sis.highest_bit, pages - 1);
	/* Page 0 holds the header: the span runs from page 1. */
	KTEST_EXPECT_EQ(t, span, (sector_t)(pages - 1));
	KTEST_EXPECT(t, !RB_EMPTY_ROOT(&sis.swap_extent_root));
	if (!RB_EMPTY_ROOT(&sis.swap_extent_root)) {
		struct swap_extent *se = rb_entry(rb_first(&sis.swap_extent_root), struct swap_extent, rb_node);
		KTEST_EXPECT_EQ(t, se->start_page, 0ul);
		KTEST_EXPECT_EQ(t, se->nr_pages, pages);
		KTEST_EXPECT_EQ(t, se->start_block, 0ull);
	}
	destroy_swap_extents(&sis);

	/* An area smaller than the file takes only what fits. */
	sis.max = 10;
	KTEST_EXPECT_EQ(t, iomap_swapfile_activate(&sis, d.file, &span, &test_dio_ops), 1);
	KTEST_EXPECT_EQ(t, sis.max, 10u);
	destroy_swap_extents(&sis);

	/* Blocks on another device are refused. */
	sis.bdev = nullptr;
	sis.max = 1u << 20;
	KTEST_EXPECT_EQ(t, iomap_swapfile_activate(&sis, d.file, &span, &test_dio_ops), -EINVAL);
	destroy_swap_extents(&sis);
	d.mapping->a_ops = saved;
	disk_close(&d);
}

} // namespace

KTEST(testblk, direct_io_lands_on_the_disk_and_leaves_no_stale_cache)
{
	static const unsigned sizes[] = {512, 1024, 4096};
	for (unsigned lbs : sizes)
		direct_at(t, lbs);
}

KTEST(testblk, large_direct_requests_span_several_bios)
{
	direct_many_bios(t);
}

KTEST(testblk, a_swap_file_with_a_hole_is_refused_and_contiguous_mappings_make_one_extent)
{
	swapfile_activation(t);
}

KTEST(testblk, iomap_direct_io_reads_holes_as_zeroes_and_allocates_on_write)
{
	static const unsigned shifts[] = {9, 12};
	for (unsigned blkbits : shifts)
		iomap_direct_at(t, blkbits);
}

KTEST(testblk, buffer_heads_write_back_only_dirty_sub_page_blocks)
{
	static const unsigned sizes[] = {512, 1024, 4096};
	for (unsigned lbs : sizes)
		buffer_heads_at(t, lbs);
}

KTEST(testblk, failed_block_write_is_kept_on_the_mapping)
{
	static const unsigned sizes[] = {512, 4096};
	for (unsigned lbs : sizes)
		failed_write_at(t, lbs);
}

/* Buffered writes through the device file on a disk that completes
 * later, from a timer, as real hardware does: the write, the sync and the
 * last close's flush of the cache must leave every folio referenced until
 * its write-back ends, and the data must read back from the disk. */
static void buffered_async_write_close(struct ktest *t, unsigned lbs, enum testblk_completion completion,
				       unsigned max_hw_sectors)
{
	struct disk d;
	if (!disk_open(t, &d, lbs, 12, completion, max_hw_sectors)) {
		disk_close(&d);
		return;
	}
	struct file *f = device_file(&d);
	const bool tainted = test_taint(TAINT_BAD_PAGE);
	constexpr size_t CHUNK = 65536;
	u8 *buf = static_cast<u8 *>(kmalloc(CHUNK, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	for (unsigned round = 0; round < 3; round++) {
		for (unsigned i = 0; i < 4; i++) {
			const loff_t pos = (loff_t)(i * CHUNK);
			memset(buf, 0x30 + round * 4 + i, CHUNK);
			struct kvec kv = {buf, CHUNK};
			struct iov_iter iter;
			iov_iter_kvec(&iter, ITER_SOURCE, &kv, 1, CHUNK);
			struct kiocb kiocb;
			init_sync_kiocb(&kiocb, f);
			kiocb.ki_pos = pos;
			KTEST_EXPECT_EQ(t, f->f_op->write_iter(&kiocb, &iter), (ssize_t)CHUNK);
			memset(d.model + pos, 0x30 + round * 4 + i, CHUNK);
		}
		/* Round 0 closes with write-back still in flight, round 1
		 * syncs first, round 2 starts write-back without waiting. */
		if (round == 1)
			KTEST_EXPECT_EQ(t, sync_blockdev(d.bdev), 0);
		if (round == 2)
			KTEST_EXPECT_EQ(t, sync_blockdev_nowait(d.bdev), 0);
		/* What the last close does with the device's cache. */
		KTEST_EXPECT_EQ(t, sync_blockdev(d.bdev), 0);
		invalidate_bh_lrus();
		truncate_inode_pages(d.mapping, 0);
		KTEST_EXPECT_EQ(t, d.mapping->nrpages, 0ul);
		KTEST_EXPECT(t, disk_is_model(&d));
		KTEST_EXPECT(t, reads_as_model(t, &d, 0, 4 * CHUNK));
		/* Dropped again, as drop_caches would, then read once more. */
		invalidate_mapping_pages(d.mapping, 0, -1);
		KTEST_EXPECT(t, reads_as_model(t, &d, 0, 4 * CHUNK));
	}
	KTEST_EXPECT(t, tainted || !test_taint(TAINT_BAD_PAGE));
	kfree(buf);
	disk_close(&d);
}

KTEST(testblk, buffered_device_writes_completed_later_survive_sync_and_close)
{
	/* Small transfers split what merged write-back builds. */
	static const struct {
		unsigned lbs;
		enum testblk_completion completion;
		unsigned max_hw_sectors;
	} cases[] = {
		{512, TESTBLK_COMPLETE_TIMER, 0},
		{4096, TESTBLK_COMPLETE_TIMER, 16},
		{512, TESTBLK_COMPLETE_OUT_OF_ORDER, 16},
		{4096, TESTBLK_COMPLETE_OUT_OF_ORDER, 0},
	};
	for (const auto &c : cases)
		buffered_async_write_close(t, c.lbs, c.completion, c.max_hw_sectors);
}

KTEST(testblk, folio_write_out_past_the_end_on_enospc_and_past_a_held_buffer)
{
	write_full_folio_edges(t);
}

KTEST(testblk, a_write_past_the_valid_size_zero_fills_the_gap_first)
{
	cont_write(t);
}

KTEST(testblk, whole_contiguous_folios_write_back_without_buffers)
{
	mpage_write_back(t);
}

KTEST(testblk, an_inode_syncs_and_lets_go_of_its_metadata_buffers)
{
	inode_buffers(t);
}

KTEST(testblk, unsharing_copies_shared_blocks_to_the_files_own_place)
{
	static const unsigned shifts[] = {9, 12};
	for (unsigned blkbits : shifts)
		unshare_at(t, blkbits);
}

KTEST(testblk, iomap_writes_read_back_after_the_cache_is_dropped)
{
	static const unsigned shifts[] = {9, 12};
	for (unsigned blkbits : shifts)
		iomap_blocks_at(t, blkbits);
}

} // namespace blockdev_cache_ktest
