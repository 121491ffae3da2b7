/* The partition scan: the old partitions of a disk are dropped and one is
 * added per slot the table parsers filled, numbered like the slots. */
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/printk.h>

#include "check.h"

namespace {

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
	kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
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
	/* A driver is asked once per disk; the scan then restarts once. */
	if (!disk->fops || !disk->fops->unlock_native_capacity ||
	    test_and_set_bit(GD_NATIVE_CAPACITY, &disk->state)) {
		pr_cont("truncated\n");
		return false;
	}
	pr_cont("enabling native capacity\n");
	disk->fops->unlock_native_capacity(disk);
	return true;
}

void drop_partition(struct block_device *part)
{
	struct gendisk *disk = part->bd_disk;
	lockdep_assert_held(&disk->open_mutex);
	xa_erase(&disk->part_tbl, bdev_partno(part));
	kobject_put(part->bd_holder_dir);
	part->bd_holder_dir = nullptr;
	if (device_is_registered(&part->bd_device))
		device_del(&part->bd_device);
	/* The record, with its meta information and extended minor, goes
	 * with the last reference. */
	put_device(&part->bd_device);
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
	if (!get_capacity(disk)) {
		if (invalidate)
			kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
		return 0;
	}
	int ret = blk_add_partitions(disk);
	if (ret == -EAGAIN)
		goto rescan;
	return ret;
}

} // extern "C"
