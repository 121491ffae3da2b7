// Direct I/O through a get_block mapping: a small file system over a
// memory disk of 512-byte sectors keeps 4 KiB blocks, file block b at
// disk block b + 16, and a hole at blocks 8 to 11. A table of reads and
// writes (aligned to the block, aligned only to the sector, misaligned,
// over the hole, at and past the end of the file; blocks past the end
// are unmapped, as a file system leaves them) is checked against a
// model of the disk and of what each request must return, and against
// the bytes the disk was asked to move.
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/direct-io.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/ktest.h>
#include <korvu/pagemap.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <korvu/vmalloc.h>

#include "../../drivers/block/testblk.h"

namespace direct_io_ktest {
namespace {

constexpr sector_t DISK_SECTORS = 4096; /* 2 MiB */
constexpr size_t DISK_BYTES = DISK_SECTORS * 512;
constexpr unsigned BLKBITS = 12;
constexpr size_t BS = 1u << BLKBITS;
constexpr sector_t SHIFT = 16; /* file block b lives at disk block b + SHIFT */
constexpr sector_t HOLE_FIRST = 8, HOLE_END = 12;
constexpr loff_t FILE_SIZE = 64 * BS + 1536;

struct fixture {
	struct testblk *tb;
	struct block_device *bdev;
	struct inode *inode;
	struct file *file;
	loff_t saved_size;
	u8 *model; /* the disk */
	bool allocate;
	bool allocated[HOLE_END - HOLE_FIRST];
	int end_io_calls;
	ssize_t end_io_size;
} fx;

u8 pattern(size_t i) { return (u8)(i * 11 + (i >> 9) * 5 + 3); }

/* Blocks past the one holding the end of the file are unmapped too. */
constexpr sector_t EOF_BLOCK = (FILE_SIZE + BS - 1) / BS;

bool in_hole(sector_t b)
{
	return b >= EOF_BLOCK || (b >= HOLE_FIRST && b < HOLE_END && !fx.allocated[b - HOLE_FIRST]);
}

/* Maps the run of blocks from iblock that are all mapped or all holes;
 * a write may allocate the hole's blocks. */
int test_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	sector_t want = bh->b_size >> BLKBITS, n = 1;
	bool hole = in_hole(iblock);
	if (hole && create && fx.allocate && iblock >= HOLE_FIRST && iblock < HOLE_END) {
		for (sector_t b = iblock; b < HOLE_END && b < iblock + want; b++)
			fx.allocated[b - HOLE_FIRST] = true;
		map_bh(bh, fx.bdev, iblock + SHIFT);
		set_buffer_new(bh);
		while (n < want && iblock + n < HOLE_END)
			n++;
		bh->b_size = (size_t)(n << BLKBITS);
		return 0;
	}
	while (n < want && in_hole(iblock + n) == hole)
		n++;
	bh->b_size = (size_t)(n << BLKBITS);
	if (!hole)
		map_bh(bh, fx.bdev, iblock + SHIFT);
	return 0;
}

int test_end_io(struct kiocb *iocb, loff_t offset, ssize_t size, void *private_)
{
	fx.end_io_calls++;
	fx.end_io_size = size;
	return 0;
}

bool fixture_open(struct ktest *t)
{
	struct testblk_config cfg = {};
	cfg.nr_hw_queues = 1;
	cfg.queue_depth = 16;
	cfg.nr_sectors = DISK_SECTORS;
	cfg.completion = TESTBLK_COMPLETE_SOFTIRQ;
	fx = {};
	fx.tb = testblk_create(&cfg);
	if (IS_ERR(fx.tb)) {
		KTEST_EXPECT(t, !IS_ERR(fx.tb));
		return false;
	}
	fx.bdev = fx.tb->disk->part0;
	fx.inode = fx.bdev->bd_mapping->host;
	fx.inode->i_blkbits = (u8)BLKBITS;
	fx.saved_size = i_size_read(fx.inode);
	i_size_write(fx.inode, FILE_SIZE);
	for (size_t i = 0; i < DISK_BYTES; i++)
		fx.tb->data[i] = pattern(i);
	fx.model = static_cast<u8 *>(vmalloc(DISK_BYTES));
	fx.file = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
	if (!fx.model || !fx.file) {
		KTEST_EXPECT(t, fx.model && fx.file);
		return false;
	}
	memcpy(fx.model, fx.tb->data, DISK_BYTES);
	fx.file->f_mapping = fx.bdev->bd_mapping;
	fx.file->f_inode = fx.inode;
	return true;
}

void fixture_close()
{
	if (!IS_ERR_OR_NULL(fx.tb)) {
		i_size_write(fx.inode, fx.saved_size);
		truncate_inode_pages(fx.bdev->bd_mapping, 0);
		testblk_destroy(fx.tb);
	}
	vfree(fx.model);
	kfree(fx.file);
}

/* Where a file offset lives on the disk. */
size_t disk_at(loff_t pos) { return (size_t)((((sector_t)pos >> BLKBITS) + SHIFT) << BLKBITS) + (size_t)(pos & (BS - 1)); }

ssize_t dio(bool write, loff_t pos, u8 *buf, size_t len, int flags)
{
	struct kvec kv = {buf, len};
	struct iov_iter iter;
	iov_iter_kvec(&iter, write ? ITER_SOURCE : ITER_DEST, &kv, 1, len);
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, fx.file);
	kiocb.ki_flags |= KI_F_DIRECT;
	kiocb.ki_pos = pos;
	return __blockdev_direct_IO(&kiocb, fx.inode, fx.bdev, &iter, test_get_block, test_end_io, flags);
}

unsigned long long bytes_of(enum req_op op)
{
	static struct testblk_event ev[TESTBLK_LOG_SIZE];
	unsigned n = testblk_events(fx.tb, ev, TESTBLK_LOG_SIZE);
	unsigned long long sum = 0;
	for (unsigned i = 0; i < n; i++)
		if (ev[i].op == op)
			sum += ev[i].bytes;
	return sum;
}

} // namespace

KTEST(testblk, direct_io_through_block_mappings_honours_alignment_holes_and_the_end)
{
	if (!fixture_open(t)) {
		fixture_close();
		return;
	}
	u8 *mem = static_cast<u8 *>(vmalloc(128 * 1024));
	u8 *want = static_cast<u8 *>(vmalloc(128 * 1024));
	KTEST_ASSERT(t, mem && want);

	struct read_case {
		const char *what;
		loff_t pos;
		size_t off, len; /* memory offset and length */
		ssize_t ret;
		unsigned long long disk_bytes; /* read from the disk */
	};
	static const read_case reads[] = {
		{"aligned blocks", 0, 0, 4 * BS, (ssize_t)(4 * BS), 4 * BS},
		{"sector-aligned inside a block", 512, 512, 3072, 3072, 3072},
		{"sector-aligned across blocks", BS - 1024, 0, 2048, 2048, 2048},
		{"misaligned position", 100, 0, BS, -EINVAL, 0},
		{"misaligned memory", 0, 1, BS, -EINVAL, 0},
		{"misaligned length", 0, 0, BS + 100, -EINVAL, 0},
		{"over the hole", 6 * BS, 0, 8 * BS, (ssize_t)(8 * BS), 4 * BS},
		{"inside the hole", 9 * BS + 512, 0, 1024, 1024, 0},
		{"across the end of the file", 63 * BS, 0, 4 * BS, (ssize_t)(BS + 1536), 2 * BS},
		{"at the end of the file", FILE_SIZE, 0, BS, 0, 0},
		{"past the end of the file", 80 * BS, 0, BS, 0, 0},
		{"nothing", 0, 0, 0, 0, 0},
	};
	for (const read_case &c : reads) {
		memset(mem, 0xee, 128 * 1024);
		testblk_reset_stats(fx.tb);
		fx.end_io_calls = 0;
		ssize_t ret = dio(false, c.pos, mem + c.off, c.len, DIO_LOCKING);
		if (ret != c.ret)
			pr_err("read %s: %zd, want %zd\n", c.what, ret, c.ret);
		KTEST_EXPECT_EQ(t, ret, c.ret);
		KTEST_EXPECT_EQ(t, bytes_of(REQ_OP_READ), c.disk_bytes);
		if (c.ret <= 0)
			continue;
		KTEST_EXPECT_EQ(t, fx.end_io_calls, 1);
		KTEST_EXPECT_EQ(t, fx.end_io_size, c.ret);
		for (ssize_t i = 0; i < c.ret; i++) {
			loff_t p = c.pos + i;
			sector_t b = (sector_t)p >> BLKBITS;
			want[i] = b >= HOLE_FIRST && b < HOLE_END ? 0 : fx.model[disk_at(p)];
		}
		bool same = !memcmp(mem + c.off, want, (size_t)c.ret);
		if (!same)
			pr_err("read %s: wrong data\n", c.what);
		KTEST_EXPECT(t, same);
	}

	/* Writes, in order, without allocation: a write stops at the hole. */
	struct write_case {
		const char *what;
		loff_t pos;
		size_t off, len;
		ssize_t ret;
		unsigned long long disk_bytes; /* written to the disk */
	};
	static const write_case writes[] = {
		{"aligned blocks", 2 * BS, 0, 2 * BS, (ssize_t)(2 * BS), 2 * BS},
		{"two sectors inside a block", BS + 512, 512, 1024, 1024, 1024},
		{"misaligned position", BS + 100, 0, 512, -EINVAL, 0},
		{"up to the hole", 7 * BS, 0, 3 * BS, (ssize_t)BS, BS},
		{"into the hole", 9 * BS, 0, BS, 0, 0},
		{"past the end of the file, not allocated", 70 * BS, 0, BS, 0, 0},
	};
	u8 fill = 0x10;
	for (const write_case &c : writes) {
		memset(mem + c.off, ++fill, c.len);
		testblk_reset_stats(fx.tb);
		ssize_t ret = dio(true, c.pos, mem + c.off, c.len, 0);
		if (ret != c.ret)
			pr_err("write %s: %zd, want %zd\n", c.what, ret, c.ret);
		KTEST_EXPECT_EQ(t, ret, c.ret);
		KTEST_EXPECT_EQ(t, bytes_of(REQ_OP_WRITE), c.disk_bytes);
		for (ssize_t i = 0; i < c.ret; i++)
			fx.model[disk_at(c.pos + i)] = fill;
		bool same = !memcmp(fx.tb->data, fx.model, DISK_BYTES);
		if (!same)
			pr_err("write %s: the disk differs from the model\n", c.what);
		KTEST_EXPECT(t, same);
	}

	/* With allocation, two sectors into the hole: the new block is
	 * written whole, zeroes around the data. */
	fx.allocate = true;
	memset(mem, 0x77, 1024);
	testblk_reset_stats(fx.tb);
	KTEST_EXPECT_EQ(t, dio(true, 9 * BS + 1024, mem, 1024, 0), (ssize_t)1024);
	KTEST_EXPECT_EQ(t, bytes_of(REQ_OP_WRITE), (unsigned long long)BS);
	KTEST_EXPECT(t, fx.allocated[9 - HOLE_FIRST] && !fx.allocated[8 - HOLE_FIRST]);
	memset(fx.model + disk_at(9 * BS), 0, BS);
	memset(fx.model + disk_at(9 * BS + 1024), 0x77, 1024);
	KTEST_EXPECT(t, !memcmp(fx.tb->data, fx.model, DISK_BYTES));
	/* The allocated block now reads its data; its neighbours are still
	 * holes. */
	memset(mem, 0xee, 3 * BS);
	KTEST_EXPECT_EQ(t, dio(false, 8 * BS, mem, 3 * BS, DIO_LOCKING), (ssize_t)(3 * BS));
	memset(want, 0, 3 * BS);
	memcpy(want + BS, fx.model + disk_at(9 * BS), BS);
	KTEST_EXPECT(t, !memcmp(mem, want, 3 * BS));

	/* A hole the file system may not fill inside the file's size stops
	 * a write even when it could allocate. */
	testblk_reset_stats(fx.tb);
	KTEST_EXPECT_EQ(t, dio(true, 10 * BS, mem, BS, DIO_SKIP_HOLES), (ssize_t)0);
	KTEST_EXPECT_EQ(t, bytes_of(REQ_OP_WRITE), 0ull);
	KTEST_EXPECT(t, !fx.allocated[10 - HOLE_FIRST]);

	vfree(mem);
	vfree(want);
	fixture_close();
}

} // namespace direct_io_ktest
