// Registered disks of 512-byte, 1 KiB and 4 KiB logical blocks: their
// partitions become devices with numbers, files opened on them read and
// write through the page cache down to the disk, exclusive holders shut
// out other holders, and a changed capacity is announced.
#include <korvu/blkdev.h>
#include <korvu/err.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/kdev_t.h>
#include <korvu/ktest.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>
#include <korvu/vmalloc.h>

#include "../../drivers/block/testblk.h"

namespace disks_ktest {
namespace {

constexpr sector_t DISK_SECTORS = 8192; /* 4 MiB */

void put_entry(u8 *sector, int i, u8 type, u32 start, u32 size)
{
	u8 *e = sector + 446 + 16 * i;
	e[4] = type;
	put_unaligned_le32(start, e + 8);
	put_unaligned_le32(size, e + 12);
	sector[510] = 0x55;
	sector[511] = 0xaa;
}

struct file *open_dev(dev_t dev, void *holder)
{
	return bdev_file_open_by_dev(dev, BLK_OPEN_READ | BLK_OPEN_WRITE, holder, nullptr);
}

void fill(u8 *buf, size_t len, unsigned int seed)
{
	for (size_t i = 0; i < len; i++)
		buf[i] = (u8)((i * 131 + seed) >> 3);
}

void disk_on(struct ktest *t, unsigned int lbs)
{
	struct testblk_config cfg = {};
	cfg.nr_sectors = DISK_SECTORS;
	cfg.completion = TESTBLK_COMPLETE_INLINE;
	cfg.lim.logical_block_size = lbs;
	cfg.lim.physical_block_size = lbs;
	struct testblk *tb = testblk_create(&cfg);
	KTEST_ASSERT(t, !IS_ERR(tb));
	struct gendisk *disk = tb->disk;
	/* p1 at 1 MiB and p2 at 2 MiB, 1 MiB each, in logical blocks. */
	const u32 mib = (1u << 20) / lbs;
	memset(tb->data, 0, 4096);
	put_entry(tb->data, 0, 0x83, mib, mib);
	put_entry(tb->data, 1, 0x83, 2 * mib, mib);
	strscpy(disk->disk_name, "ktdisk", sizeof(disk->disk_name));
	KTEST_ASSERT_EQ(t, device_add_disk(nullptr, disk, nullptr), 0);

	dev_t p1 = part_devt(disk, 1), p2 = part_devt(disk, 2);
	KTEST_EXPECT(t, p1 != 0);
	KTEST_EXPECT_EQ(t, MAJOR(p1), (unsigned int)disk->major);
	KTEST_EXPECT(t, p2 != 0 && p2 != p1);
	KTEST_EXPECT_EQ(t, part_devt(disk, 3), (dev_t)0);
	dev_t found = 0;
	KTEST_EXPECT_EQ(t, early_lookup_bdev("/dev/ktdisk2", &found), 0);
	KTEST_EXPECT_EQ(t, found, p2);

	const size_t len = 10000;
	u8 *buf = static_cast<u8 *>(vmalloc(2 * len));
	KTEST_ASSERT(t, buf != nullptr);
	u8 *back = buf + len;

	/* The whole disk: an unaligned write reaches the disk at fsync. */
	struct file *whole = open_dev(disk_devt(disk), nullptr);
	KTEST_ASSERT(t, !IS_ERR(whole));
	fill(buf, len, lbs);
	loff_t pos = 4096 + 100;
	KTEST_EXPECT_EQ(t, kernel_write(whole, buf, len, &pos), (ssize_t)len);
	KTEST_EXPECT_EQ(t, vfs_fsync(whole, 0), 0);
	KTEST_EXPECT_EQ(t, memcmp(tb->data + 4096 + 100, buf, len), 0);
	/* Changed under the cache, seen only after the cache is dropped. */
	memset(tb->data + 4096 + 100, 0x5a, 16);
	sync_blockdev(file_bdev(whole));
	invalidate_bdev(file_bdev(whole));
	pos = 4096 + 100;
	KTEST_EXPECT_EQ(t, kernel_read(whole, back, 16, &pos), (ssize_t)16);
	KTEST_EXPECT_EQ(t, back[0], 0x5a);
	KTEST_EXPECT_EQ(t, back[15], 0x5a);
	/* Reads stop at the end of the device. */
	pos = (loff_t)DISK_SECTORS * 512 - 10;
	KTEST_EXPECT_EQ(t, kernel_read(whole, back, 100, &pos), (ssize_t)10);
	KTEST_EXPECT_EQ(t, kernel_read(whole, back, 100, &pos), (ssize_t)0);
	KTEST_EXPECT_EQ(t, kernel_write(whole, buf, 1, &pos), (ssize_t)-ENOSPC);

	/* A partition writes at its own start on the disk. */
	struct file *f1 = open_dev(p1, &t);
	KTEST_ASSERT(t, !IS_ERR(f1));
	fill(buf, len, lbs + 1);
	pos = 0;
	KTEST_EXPECT_EQ(t, kernel_write(f1, buf, len, &pos), (ssize_t)len);
	KTEST_EXPECT_EQ(t, vfs_fsync(f1, 0), 0);
	KTEST_EXPECT_EQ(t, memcmp(tb->data + (1u << 20), buf, len), 0);
	KTEST_EXPECT_EQ(t, i_size_read(file_bdev(f1)->bd_mapping->host), (loff_t)1 << 20);

	/* Another holder is refused the partition and the whole disk, not
	 * the other partition; the rescan waits for open partitions. */
	int other;
	struct file *busy = open_dev(p1, &other);
	KTEST_EXPECT_EQ(t, IS_ERR(busy) ? PTR_ERR(busy) : 0L, (long)-EBUSY);
	busy = open_dev(disk_devt(disk), &other);
	KTEST_EXPECT_EQ(t, IS_ERR(busy) ? PTR_ERR(busy) : 0L, (long)-EBUSY);
	struct file *f2 = open_dev(p2, &other);
	KTEST_EXPECT(t, !IS_ERR(f2));
	KTEST_EXPECT_EQ(t, disk_scan_partitions(disk, BLK_OPEN_READ), -EBUSY);
	if (!IS_ERR(f2))
		bdev_fput(f2);
	/* Given up: the other holder may have it now. */
	bdev_fput(f1);
	f1 = open_dev(p1, &other);
	KTEST_EXPECT(t, !IS_ERR(f1));
	if (!IS_ERR(f1))
		bdev_fput(f1);
	fput(whole);
	flush_delayed_fput();

	/* Size changes to and from 0 are not announced as resizes. */
	KTEST_EXPECT(t, set_capacity_and_notify(disk, DISK_SECTORS / 2));
	KTEST_EXPECT(t, !set_capacity_and_notify(disk, DISK_SECTORS / 2));
	KTEST_EXPECT(t, !set_capacity_and_notify(disk, 0));
	KTEST_EXPECT(t, !set_capacity_and_notify(disk, DISK_SECTORS));

	vfree(buf);
	del_gendisk(disk);
	KTEST_EXPECT_EQ(t, early_lookup_bdev("/dev/ktdisk2", &found), -ENODEV);
	KTEST_EXPECT(t, !disk_live(disk));
	testblk_destroy(tb);
}

} // namespace

KTEST(disks, register_and_rw_512) { disk_on(t, 512); }
KTEST(disks, register_and_rw_1k) { disk_on(t, 1024); }
KTEST(disks, register_and_rw_4k) { disk_on(t, 4096); }

/* Fixed numbers: more than 256 minors are cut to 256, the last minors
 * fit exactly, one past is refused, and a disk without a major gets 259. */
KTEST(disks, device_numbers)
{
	struct {
		int major, first_minor, minors;
		int ret;
		int minors_after;
	} cases[] = {
		{7, 0, 300, 0, 256},
		{7, 1048320, 256, 0, 256},
		{7, 1048321, 256, -EINVAL, 256},
		{0, 0, 0, 0, 0},
	};
	for (auto &c : cases) {
		struct testblk_config cfg = {};
		cfg.nr_sectors = 64;
		cfg.completion = TESTBLK_COMPLETE_INLINE;
		struct testblk *tb = testblk_create(&cfg);
		KTEST_ASSERT(t, !IS_ERR(tb));
		tb->disk->major = c.major;
		tb->disk->first_minor = c.first_minor;
		tb->disk->minors = c.minors;
		strscpy(tb->disk->disk_name, "ktnum", sizeof(tb->disk->disk_name));
		KTEST_EXPECT_EQ(t, device_add_disk(nullptr, tb->disk, nullptr), c.ret);
		KTEST_EXPECT_EQ(t, tb->disk->minors, c.minors_after);
		if (!c.major && !c.ret)
			KTEST_EXPECT_EQ(t, tb->disk->major, BLOCK_EXT_MAJOR);
		testblk_destroy(tb);
	}
}

} // namespace disks_ktest
