// Registered disks of 512-byte, 1 KiB and 4 KiB logical blocks: their
// partitions become devices with numbers, files opened on them read and
// write through the page cache down to the disk, exclusive holders shut
// out other holders, and a changed capacity is announced. A zoned disk's
// writes reach it in write-pointer order however fast they come.
#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/completion.h>
#include <korvu/err.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/gfp.h>
#include <korvu/kdev_t.h>
#include <korvu/kernfs.h>
#include <korvu/ktest.h>
#include <korvu/printk.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>
#include <korvu/vmalloc.h>
#include <korvu/workqueue.h>

#include "../../drivers/block/testblk.h"

namespace disks_ktest {
namespace {

constexpr sector_t DISK_SECTORS = 8192; /* 4 MiB */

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
	put_unaligned_le32(0x1234abcd, tb->data + 440);
	testblk_put_mbr_entry(tb->data, 0, 0x83, mib, mib);
	testblk_put_mbr_entry(tb->data, 1, 0x83, 2 * mib, mib);
	strscpy(disk->disk_name, "ktdisk", sizeof(disk->disk_name));
	KTEST_ASSERT_EQ(t, device_add_disk(nullptr, disk, nullptr), 0);

	dev_t p1 = part_devt(disk, 1), p2 = part_devt(disk, 2);
	KTEST_EXPECT(t, p1 != 0);
	KTEST_EXPECT_EQ(t, MAJOR(p1), (unsigned int)disk->major);
	KTEST_EXPECT(t, p2 != 0 && p2 != p1);
	KTEST_EXPECT_EQ(t, part_devt(disk, 3), (dev_t)0);
	/* Root names: what they resolve to, or the error. */
	const struct {
		const char *name;
		int ret;
		dev_t devt;
	} names[] = {
		{"/dev/ktdisk2", 0, p2},
		{"/dev/ktdisk", 0, disk_devt(disk)},
		{"/dev/ktdisk0", -ENODEV, 0},
		{"/dev/ktdisk9", -ENODEV, 0},
		{"PARTUUID=1234ABCD-02", 0, p2},
		{"PARTUUID=1234abcd", 0, p1},
		{"PARTUUID=1234abcd-01/PARTNROFF=1", 0, p2},
		{"PARTUUID=1234abcd-01/PARTNROFF=x", -EINVAL, 0},
		{"PARTUUID=", -EINVAL, 0},
		{"PARTUUID=feedface-01", -ENODEV, 0},
		{"8:1", 0, MKDEV(8, 1)},
		{"8:1:5", 0, MKDEV(8, 1)},
		{"0801", 0, MKDEV(8, 1)},
		{"08:01x", -EINVAL, 0},
		{"4096:0", -EINVAL, 0},
	};
	dev_t found = 0;
	for (auto &n : names) {
		found = 0;
		int ret = early_lookup_bdev(n.name, &found);
		if (ret != n.ret || (!ret && found != n.devt))
			pr_info("disks: root name %s gave %d, %#x\n", n.name, ret, (unsigned int)found);
		KTEST_EXPECT_EQ(t, ret, n.ret);
		if (!ret)
			KTEST_EXPECT_EQ(t, found, n.devt);
	}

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
	/* The direct-I/O alignment goes by the device's limits. */
	struct kstat stat = {};
	bdev_statx(&whole->f_path, &stat, STATX_BASIC_STATS);
	KTEST_EXPECT_EQ(t, stat.result_mask & STATX_DIOALIGN, 0u);
	bdev_statx(&whole->f_path, &stat, STATX_DIOALIGN);
	KTEST_EXPECT(t, stat.result_mask & STATX_DIOALIGN);
	KTEST_EXPECT_EQ(t, stat.dio_offset_align, lbs);
	KTEST_EXPECT_EQ(t, stat.dio_mem_align, disk->queue->limits.dma_alignment + 1);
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

namespace disks_ktest {
namespace {

void run_pending_checks() { flush_workqueue(system_freezable_power_efficient_wq); }

} // namespace

/* A disk reporting media changes: checked once when added, not while
 * blocked (nested blocks need as many unblocks), and a change seen by the
 * open path's check bumps the sequence and asks for a rescan. */
KTEST(disks, media_change_events)
{
	struct testblk_config cfg = {};
	cfg.nr_sectors = 64;
	cfg.completion = TESTBLK_COMPLETE_INLINE;
	cfg.events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
	struct testblk *tb = testblk_create(&cfg);
	KTEST_ASSERT(t, !IS_ERR(tb));
	struct gendisk *disk = tb->disk;
	strscpy(disk->disk_name, "ktev", sizeof(disk->disk_name));
	KTEST_ASSERT_EQ(t, device_add_disk(nullptr, disk, nullptr), 0);
	run_pending_checks();
	KTEST_EXPECT_EQ(t, atomic_read(&tb->event_checks), 1);

	/* Attributes print into a page of their own. */
	char *buf = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
	KTEST_ASSERT(t, buf != nullptr);
	KTEST_EXPECT_EQ(t, disk_events_show(disk_to_dev(disk), nullptr, buf), (ssize_t)27);
	KTEST_EXPECT_EQ(t, strcmp(buf, "media_change eject_request\n"), 0);
	free_page(reinterpret_cast<unsigned long>(buf));
	KTEST_EXPECT_EQ(t, disk_events_poll_msecs_store(disk_to_dev(disk), nullptr, "-2", 2), (ssize_t)-EINVAL);
	KTEST_EXPECT_EQ(t, disk_events_poll_msecs_store(disk_to_dev(disk), nullptr, "", 0), (ssize_t)-EINVAL);
	run_pending_checks();
	int checks = atomic_read(&tb->event_checks);

	disk_block_events(disk);
	disk_block_events(disk);
	disk_flush_events(disk, 0);
	run_pending_checks();
	disk_unblock_events(disk);
	disk_flush_events(disk, 0);
	run_pending_checks();
	KTEST_EXPECT_EQ(t, atomic_read(&tb->event_checks), checks);
	disk_unblock_events(disk);
	disk_flush_events(disk, 0);
	run_pending_checks();
	KTEST_EXPECT_EQ(t, atomic_read(&tb->event_checks), checks + 1);

	u64 seq = disk->diskseq;
	KTEST_EXPECT(t, !disk_check_media_change(disk));
	atomic_set(&tb->media_events, DISK_EVENT_MEDIA_CHANGE);
	clear_bit(GD_NEED_PART_SCAN, &disk->state);
	KTEST_EXPECT(t, disk_check_media_change(disk));
	KTEST_EXPECT(t, test_bit(GD_NEED_PART_SCAN, &disk->state));
	KTEST_EXPECT_EQ(t, disk->diskseq, seq + 1);
	KTEST_EXPECT(t, !disk_check_media_change(disk));
	clear_bit(GD_NEED_PART_SCAN, &disk->state);
	testblk_destroy(tb);
}

} // namespace disks_ktest

namespace disks_ktest {
namespace {

bool has_link(struct kobject *dir, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(dir->sd, name);
	if (kn)
		kernfs_put(kn);
	return kn != nullptr;
}

struct testblk *added_disk(struct ktest *t, const char *name)
{
	struct testblk_config cfg = {};
	cfg.nr_sectors = 64;
	cfg.completion = TESTBLK_COMPLETE_INLINE;
	struct testblk *tb = testblk_create(&cfg);
	if (IS_ERR(tb))
		return tb;
	strscpy(tb->disk->disk_name, name, sizeof(tb->disk->disk_name));
	int err = device_add_disk(nullptr, tb->disk, nullptr);
	if (err) {
		testblk_destroy(tb);
		return static_cast<struct testblk *>(ERR_PTR(err));
	}
	return tb;
}

} // namespace

/* A disk stacked on another: one pair of links however often it is
 * linked, gone with the last unlink; a disk is never its own slave. */
KTEST(disks, holder_links)
{
	struct testblk *lower = added_disk(t, "ktlow");
	KTEST_ASSERT(t, !IS_ERR(lower));
	struct testblk *upper = added_disk(t, "ktup");
	KTEST_ASSERT(t, !IS_ERR(upper));
	struct file *f = open_dev(disk_devt(lower->disk), &t);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct block_device *bdev = file_bdev(f);

	KTEST_EXPECT_EQ(t, bd_link_disk_holder(bdev, lower->disk), -EINVAL);
	KTEST_EXPECT_EQ(t, bd_link_disk_holder(bdev, upper->disk), 0);
	KTEST_EXPECT_EQ(t, bd_link_disk_holder(bdev, upper->disk), 0);
	KTEST_EXPECT(t, has_link(upper->disk->slave_dir, "ktlow"));
	KTEST_EXPECT(t, has_link(bdev->bd_holder_dir, "ktup"));
	bd_unlink_disk_holder(bdev, upper->disk);
	KTEST_EXPECT(t, has_link(upper->disk->slave_dir, "ktlow"));
	bd_unlink_disk_holder(bdev, upper->disk);
	KTEST_EXPECT(t, !has_link(upper->disk->slave_dir, "ktlow"));
	KTEST_EXPECT(t, !has_link(bdev->bd_holder_dir, "ktup"));

	bdev_fput(f);
	flush_delayed_fput();
	testblk_destroy(upper);
	testblk_destroy(lower);
}

namespace {

/* Writes to a zoned disk of eight 1 MiB zones that completes from a
 * timer: their ends counted, and where an append landed. */
struct zoned_batch {
	atomic_t left, errors;
	sector_t appended;
	struct completion done;
};

void zoned_end_io(struct bio *bio)
{
	auto *b = static_cast<struct zoned_batch *>(bio->bi_private);
	if (bio->bi_status)
		atomic_inc(&b->errors);
	if (bio_op(bio) == REQ_OP_ZONE_APPEND)
		b->appended = bio->bi_iter.bi_sector;
	bio_put(bio);
	if (atomic_dec_and_test(&b->left))
		complete(&b->done);
}

/* n bios of op, 4 KiB each from sector on, submitted without waiting. */
void zoned_submit(struct testblk *tb, struct zoned_batch *b, enum req_op op, sector_t sector, int n,
		  struct page *page)
{
	atomic_set(&b->left, n);
	atomic_set(&b->errors, 0);
	init_completion(&b->done);
	for (int i = 0; i < n; i++) {
		struct bio *bio = bio_alloc(tb->disk->part0, 1, op, GFP_KERNEL);
		bio->bi_iter.bi_sector = sector + (op == REQ_OP_WRITE ? 8 * (sector_t)i : 0);
		__bio_add_page(bio, page, 4096, 0);
		bio->bi_private = b;
		bio->bi_end_io = zoned_end_io;
		submit_bio(bio);
	}
	wait_for_completion(&b->done);
}

int zone_cond_cb(struct blk_zone *zone, unsigned int idx, void *data)
{
	*static_cast<struct blk_zone *>(data) = *zone;
	return 0;
}

} // namespace

KTEST(disks, zoned_writes_keep_write_pointer_order)
{
	constexpr sector_t ZS = 2048, Z2 = 2 * ZS;
	struct testblk_config cfg = {};
	cfg.nr_sectors = 8 * ZS;
	cfg.completion = TESTBLK_COMPLETE_TIMER;
	cfg.delay_ms = 1;
	cfg.lim.features = QUEUE_FEAT_ZONED;
	cfg.lim.chunk_sectors = ZS;
	struct testblk *tb = testblk_create(&cfg);
	KTEST_ASSERT(t, !IS_ERR(tb));
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page != nullptr);
	KTEST_ASSERT_EQ(t, blk_revalidate_disk_zones(tb->disk), 0);
	KTEST_EXPECT_EQ(t, tb->disk->nr_zones, 8u);
	struct zoned_batch b = {};

	/* Thirty-two writes in a row: each starts at the write pointer the one
	 * before left, and one at a time is at the device. */
	testblk_reset_stats(tb);
	zoned_submit(tb, &b, REQ_OP_WRITE, Z2, 32, page);
	KTEST_EXPECT_EQ(t, atomic_read(&b.errors), 0);
	KTEST_EXPECT_EQ(t, tb->zone_wp[2], Z2 + 256);
	KTEST_EXPECT_EQ(t, atomic_read(&tb->max_inflight), 1);
	/* The disk cannot append: the append is a write at the write pointer
	 * and completes as an append. */
	zoned_submit(tb, &b, REQ_OP_ZONE_APPEND, Z2, 1, page);
	KTEST_EXPECT_EQ(t, atomic_read(&b.errors), 0);
	KTEST_EXPECT_EQ(t, b.appended, Z2 + 256);
	KTEST_EXPECT_EQ(t, tb->zone_wp[2], Z2 + 264);
	/* A write behind the write pointer never reaches the disk. */
	int queued = atomic_read(&tb->queued);
	zoned_submit(tb, &b, REQ_OP_WRITE, Z2, 1, page);
	KTEST_EXPECT_EQ(t, atomic_read(&b.errors), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&tb->queued), queued);
	/* Resetting every zone is one request; the zone takes writes from its
	 * start again, and a report says so. */
	testblk_reset_stats(tb);
	KTEST_EXPECT_EQ(t, blkdev_zone_mgmt(tb->disk->part0, REQ_OP_ZONE_RESET, 0, 8 * ZS), 0);
	struct testblk_event ev[4];
	KTEST_ASSERT_EQ(t, testblk_events(tb, ev, 4), 1u);
	KTEST_EXPECT_EQ(t, ev[0].op, REQ_OP_ZONE_RESET_ALL);
	zoned_submit(tb, &b, REQ_OP_WRITE, Z2, 2, page);
	KTEST_EXPECT_EQ(t, atomic_read(&b.errors), 0);
	struct blk_zone zone = {};
	KTEST_EXPECT_EQ(t, blkdev_report_zones(tb->disk->part0, Z2 + 5, 1, zone_cond_cb, &zone), 1);
	KTEST_EXPECT_EQ(t, zone.wp, Z2 + 16);
	KTEST_EXPECT_EQ(t, zone.cond, BLK_ZONE_COND_IMP_OPEN);
	__free_page(page);
	testblk_destroy(tb);
}

} // namespace disks_ktest
