// The partition scan on a memory disk of 512-byte, 1 KiB and 4 KiB
// logical blocks: the table is read through the disk's page cache and its
// buffer heads, and the partitions become block devices of the disk.
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/ktest.h>
#include <korvu/pagemap.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>

#include "../../drivers/block/testblk.h"

namespace partitions_ktest {
namespace {

constexpr sector_t DISK_SECTORS = 8192; /* 4 MiB */

struct block_device *part(struct gendisk *disk, unsigned long n)
{
	return static_cast<struct block_device *>(xa_load(&disk->part_tbl, n));
}

void scan_on(struct ktest *t, unsigned int lbs)
{
	struct testblk_config cfg = {};
	cfg.nr_hw_queues = 1;
	cfg.queue_depth = 8;
	cfg.nr_sectors = DISK_SECTORS;
	cfg.completion = TESTBLK_COMPLETE_SOFTIRQ;
	cfg.lim.logical_block_size = lbs;
	cfg.lim.physical_block_size = lbs;
	struct testblk *tb = testblk_create(&cfg);
	if (IS_ERR(tb)) {
		KTEST_EXPECT(t, !IS_ERR(tb));
		return;
	}
	struct gendisk *disk = tb->disk;
	KTEST_EXPECT_EQ(t, bdev_logical_block_size(disk->part0), lbs);

	/* In logical blocks: p1 at 1 MiB, an extended partition after it
	 * holding one logical partition one block into it. */
	const u32 ss = lbs / 512, mib = (1u << 20) / lbs;
	memset(tb->data, 0, 2u << 20);
	put_unaligned_le32(0x1234abcd, tb->data + 440);
	testblk_put_mbr_entry(tb->data, 0, 0x83, mib, mib / 2);
	testblk_put_mbr_entry(tb->data, 1, 0x05, 2 * mib, mib);
	testblk_put_mbr_entry(tb->data + (size_t)2 * mib * lbs, 0, 0x83, 1, mib / 4);

	/* Buffers of the logical block size, as an opener of the device
	 * would set them. */
	struct inode *inode = disk->part0->bd_mapping->host;
	inode->i_blkbits = (u8)__builtin_ctz(lbs);

	mutex_lock(&disk->open_mutex);
	int ret = bdev_disk_changed(disk, false);
	mutex_unlock(&disk->open_mutex);
	KTEST_EXPECT_EQ(t, ret, 0);

	struct block_device *p1 = part(disk, 1), *p2 = part(disk, 2), *p5 = part(disk, 5);
	KTEST_EXPECT(t, p1 && p2 && p5);
	if (p1 && p2 && p5) {
		KTEST_EXPECT_EQ(t, p1->bd_start_sect, (sector_t)mib * ss);
		KTEST_EXPECT_EQ(t, p1->bd_nr_sectors, (sector_t)mib / 2 * ss);
		KTEST_EXPECT_EQ(t, p2->bd_nr_sectors, (sector_t)(ss > 2 ? ss : 2));
		KTEST_EXPECT_EQ(t, p5->bd_start_sect, (sector_t)(2 * mib + 1) * ss);
		KTEST_EXPECT_EQ(t, p5->bd_nr_sectors, (sector_t)mib / 4 * ss);
		KTEST_EXPECT(t, !strcmp(p5->bd_meta_info->uuid, "1234abcd-05"));
		KTEST_EXPECT_EQ(t, p1->bd_disk, disk);
	}
	KTEST_EXPECT(t, !part(disk, 3) && !part(disk, 6));

	/* Sector 0 came through a folio of the disk's cache whose buffers
	 * are the disk's logical blocks, each mapped one to one. */
	struct folio *folio = filemap_get_folio(disk->part0->bd_mapping, 0);
	KTEST_EXPECT(t, !IS_ERR(folio));
	if (!IS_ERR(folio)) {
		KTEST_EXPECT(t, folio_test_uptodate(folio));
		folio_lock(folio);
		struct buffer_head *head = folio_buffers(folio), *bh = head;
		unsigned int n = 0;
		KTEST_EXPECT(t, head != nullptr);
		if (head) {
			do {
				KTEST_EXPECT_EQ(t, bh->b_size, (size_t)lbs);
				KTEST_EXPECT_EQ(t, bh->b_blocknr, (sector_t)n);
				KTEST_EXPECT(t, buffer_uptodate(bh) && buffer_mapped(bh) && !buffer_locked(bh));
				n++;
				bh = bh->b_this_page;
			} while (bh != head && n <= PAGE_SIZE / 512);
			KTEST_EXPECT_EQ(t, n, (unsigned int)(PAGE_SIZE / lbs));
		}
		KTEST_EXPECT(t, !memcmp(folio_address(folio), tb->data, PAGE_SIZE));
		/* A changed buffer goes back to its own block only. */
		if (head) {
			struct buffer_head *last = head;
			while (last->b_this_page != head)
				last = last->b_this_page;
			get_bh(last);
			memset(last->b_data, 0x5a, lbs);
			mark_buffer_dirty(last);
			KTEST_EXPECT_EQ(t, sync_dirty_buffer(last), 0);
			KTEST_EXPECT(t, !buffer_dirty(last) && buffer_uptodate(last));
			const u8 *disk_block = tb->data + PAGE_SIZE - lbs;
			KTEST_EXPECT(t, disk_block[0] == 0x5a && disk_block[lbs - 1] == 0x5a);
			if (lbs < PAGE_SIZE)
				KTEST_EXPECT(t, disk_block[-1] == 0);
			/* Written once, a clean buffer has nothing more to send. */
			KTEST_EXPECT_EQ(t, sync_dirty_buffer(last), 0);
			brelse(last);
		}
		folio_unlock(folio);
		folio_put(folio);
	}

	/* The extended record's block, read on its own: found again by
	 * number afterwards; a block past the end has no buffer. */
	sector_t ebr = 2 * mib;
	struct buffer_head *bh = __bread_gfp(disk->part0, ebr, lbs, 0);
	KTEST_EXPECT(t, bh != nullptr);
	if (bh) {
		KTEST_EXPECT(t, buffer_uptodate(bh) && bh->b_blocknr == ebr && bh->b_size == lbs);
		KTEST_EXPECT(t, !memcmp(bh->b_data, tb->data + (size_t)ebr * lbs, lbs));
		struct buffer_head *again = __find_get_block(disk->part0, ebr, lbs);
		KTEST_EXPECT(t, again == bh);
		brelse(again);
		brelse(bh);
	}
	KTEST_EXPECT(t, !__bread_gfp(disk->part0, DISK_SECTORS / ss, lbs, 0));

	/* Emptied again before the disk goes. */
	mutex_lock(&disk->open_mutex);
	KTEST_EXPECT_EQ(t, bdev_disk_changed(disk, true), 0);
	mutex_unlock(&disk->open_mutex);
	KTEST_EXPECT(t, !part(disk, 1));
	testblk_destroy(tb);
}

} // namespace

KTEST(partitions, scan_of_a_memory_disk_at_each_logical_block_size)
{
	static const unsigned int sizes[] = {512, 1024, 4096};
	for (unsigned int lbs : sizes)
		scan_on(t, lbs);
}

} // namespace partitions_ktest
