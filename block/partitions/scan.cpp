/* Partitions as block devices of their disk: the scan drops the old ones
 * and adds one per slot the table parsers filled, numbered like the
 * slots; a number beyond the disk's own minors draws an extended minor. */
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kdev_t.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "check.h"

namespace {

struct block_device *partition(struct gendisk *disk, unsigned long partno)
{
	return static_cast<struct block_device *>(xa_load(&disk->part_tbl, partno));
}

/* Adds the slots the parsers filled; -EAGAIN asks for a rescan after the
 * driver unlocked the disk's native capacity. */
int blk_add_partitions(struct gendisk *disk)
{
	if ((disk->flags & (GENHD_FL_HIDDEN | GENHD_FL_NO_PART)) || test_bit(GD_SUPPRESS_PART_SCAN, &disk->state))
		return 0;
	struct parsed_partitions *state = check_partition(disk);
	if (!state)
		return 0;
	if (IS_ERR(state)) {
		if (PTR_ERR(state) == -ENOSPC) {
			pr_warn("%s: partition table beyond EOD, ", disk->disk_name);
			return disk_unlock_native_capacity(disk) ? -EAGAIN : -EIO;
		}
		return -EIO;
	}
	int ret = 0;
	if (disk->queue->limits.features & QUEUE_FEAT_ZONED) {
		pr_warn("%s: ignoring partition table on host managed zoned block device\n", disk->disk_name);
		goto out;
	}
	if (state->access_beyond_eod) {
		pr_warn("%s: partition table partially beyond EOD, ", disk->disk_name);
		if (disk_unlock_native_capacity(disk)) {
			ret = -EAGAIN;
			goto out;
		}
	}
	/* Until disk registration: the disk has no device to send "change"
	 * on. */
	for (int p = 1; p < state->limit; p++) {
		sector_t size = state->parts[p].size, from = state->parts[p].from;
		if (!size)
			continue;
		sector_t capacity = get_capacity(disk);
		if (from >= capacity) {
			pr_warn("%s: p%d start %llu is beyond EOD, ", disk->disk_name, p, (unsigned long long)from);
			if (disk_unlock_native_capacity(disk)) {
				ret = -EAGAIN;
				goto out;
			}
			continue;
		}
		if (from + size > capacity) {
			pr_warn("%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p, (unsigned long long)size);
			if (disk_unlock_native_capacity(disk)) {
				ret = -EAGAIN;
				goto out;
			}
			size = capacity - from;
		}
		struct block_device *part = add_partition(disk, p, from, size, state->parts[p].flags,
							  state->parts[p].has_info ? &state->parts[p].info : nullptr);
		if (IS_ERR(part) && PTR_ERR(part) != -ENXIO)
			pr_err(" %s: p%d could not be added: %pe\n", disk->disk_name, p, part);
	}
out:
	free_partitions(state);
	return ret;
}

} // namespace

extern "C" {

bool disk_unlock_native_capacity(struct gendisk *disk)
{
	/* Until disk drivers' operations: no driver can unlock a native
	 * capacity, so the table is always cut at the capacity. */
	set_bit(GD_NATIVE_CAPACITY, &disk->state);
	pr_cont("truncated\n");
	return false;
}

bool partition_overlaps(struct gendisk *disk, sector_t start, sector_t length, int skip_partno)
{
	unsigned long idx;
	void *entry;
	bool overlap = false;
	rcu_read_lock();
	xa_for_each_start(&disk->part_tbl, idx, entry, 1)
	{
		auto *part = static_cast<struct block_device *>(entry);
		if ((int)idx == skip_partno)
			continue;
		if (start < part->bd_start_sect + part->bd_nr_sectors && part->bd_start_sect < start + length) {
			overlap = true;
			break;
		}
	}
	rcu_read_unlock();
	return overlap;
}

struct block_device *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len, int flags,
				   struct partition_meta_info *info)
{
	lockdep_assert_held(&disk->open_mutex);
	if (partno >= DISK_MAX_PARTS)
		return static_cast<struct block_device *>(ERR_PTR(-EINVAL));
	if (partition(disk, (unsigned long)partno))
		return static_cast<struct block_device *>(ERR_PTR(-EBUSY));
	if (test_bit(GD_DEAD, &disk->state))
		return static_cast<struct block_device *>(ERR_PTR(-ENXIO));

	dev_t devt;
	if (partno < disk->minors) {
		devt = MKDEV(disk->major, disk->first_minor + partno);
	} else {
		int minor = blk_alloc_ext_minor();
		if (minor < 0)
			return static_cast<struct block_device *>(ERR_PTR(minor));
		devt = MKDEV(BLOCK_EXT_MAJOR, minor);
	}
	struct block_device *bdev = bdev_alloc(disk, (u8)partno);
	int err = -ENOMEM;
	if (!bdev)
		goto out_free_minor;
	bdev->bd_start_sect = start;
	bdev_set_nr_sectors(bdev, len);
	if (info) {
		bdev->bd_meta_info = static_cast<struct partition_meta_info *>(kmemdup(info, sizeof(*info), GFP_KERNEL));
		if (!bdev->bd_meta_info)
			goto out_put;
	}
	if (atomic_read(&disk->part0->__bd_flags) & BD_READ_ONLY)
		atomic_or(BD_READ_ONLY, &bdev->__bd_flags);
	/* Until disk registration: a partition has no device in the class
	 * "block", so no attributes, "whole_disk" mark or uevent. */
	(void)flags;
	err = xa_insert(&disk->part_tbl, (unsigned long)partno, bdev, GFP_KERNEL);
	if (err)
		goto out_put;
	bdev_add(bdev, devt);
	return bdev;

out_put:
	bdev_drop(bdev);
out_free_minor:
	if (MAJOR(devt) == BLOCK_EXT_MAJOR)
		blk_free_ext_minor(MINOR(devt));
	return static_cast<struct block_device *>(ERR_PTR(err));
}

void drop_partition(struct block_device *part)
{
	struct gendisk *disk = part->bd_disk;
	lockdep_assert_held(&disk->open_mutex);
	xa_erase(&disk->part_tbl, bdev_partno(part));
	if (MAJOR(part->bd_dev) == BLOCK_EXT_MAJOR)
		blk_free_ext_minor(MINOR(part->bd_dev));
	/* The record, with its meta information, goes with the last
	 * reference. */
	bdev_drop(part);
}

int bdev_disk_changed(struct gendisk *disk, bool invalidate)
{
	lockdep_assert_held(&disk->open_mutex);
	if (test_bit(GD_DEAD, &disk->state))
		return -ENXIO;
rescan:
	if (disk->open_partitions)
		return -EBUSY;
	sync_blockdev(disk->part0);
	invalidate_bdev(disk->part0);

	unsigned long idx;
	void *entry;
	xa_for_each_start(&disk->part_tbl, idx, entry, 1)
	{
		auto *part = static_cast<struct block_device *>(entry);
		bdev_unhash(part);
		if (atomic_read(&part->bd_openers))
			pr_warn_once("%s: partition %lu dropped while still open\n", disk->disk_name, idx);
		invalidate_bdev(part);
		drop_partition(part);
	}
	clear_bit(GD_NEED_PART_SCAN, &disk->state);

	if (invalidate && !((disk->flags & GENHD_FL_REMOVABLE) && (disk->flags & GENHD_FL_NO_PART)))
		set_capacity(disk, 0);
	if (!get_capacity(disk))
		/* Until disk registration: no "change" uevent to send. */
		return 0;
	int ret = blk_add_partitions(disk);
	if (ret == -EAGAIN)
		goto rescan;
	return ret;
}

} // extern "C"
