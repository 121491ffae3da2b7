/* Stacked disks: a disk built on other block devices lists them under
 * its "slaves" directory, and each of them lists the disk under its
 * "holders" directory, one pair of links per device however often it is
 * linked. */
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/kobject.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/slab.h>
#include <korvu/sysfs.h>

namespace {

// Counts how often each device is linked to a stacked disk, creating the pair of sysfs links on
// the first link and removing it on the last unlink. The records sit on the stacked disk's
// slave_bdevs list and are looked up by holder directory, under one mutex for all disks. Each
// record owns a reference to that directory, and every successful link needs its own unlink.
struct bd_holder_disk {
	struct list_head list; /* in the stacked disk's slave_bdevs */
	struct kobject *holder_dir;
	int refcnt;
};

DEFINE_MUTEX(blk_holder_mutex);

struct bd_holder_disk *bd_find_holder_disk(struct block_device *bdev, struct gendisk *disk)
{
	struct bd_holder_disk *holder;
	list_for_each_entry(holder, &disk->slave_bdevs, list)
		if (holder->holder_dir == bdev->bd_holder_dir)
			return holder;
	return nullptr;
}

} // namespace

extern "C" {

int bd_link_disk_holder(struct block_device *bdev, struct gendisk *disk)
{
	if (WARN_ON_ONCE(!disk->slave_dir))
		return -EINVAL;
	if (bdev->bd_disk == disk)
		return -EINVAL;
	{
		Guard<struct mutex> g(&bdev->bd_disk->open_mutex);
		if (!disk_live(bdev->bd_disk))
			return -ENODEV;
		// Taken under the mutex that covers the liveness check; below, a new record keeps this
		// reference or it is put back.
		kobject_get(bdev->bd_holder_dir);
	}
	Guard<struct mutex> g(&blk_holder_mutex);
	WARN_ON_ONCE(!bdev->bd_holder);
	struct bd_holder_disk *holder = bd_find_holder_disk(bdev, disk);
	if (holder) {
		// The record already owns a reference, so this one goes back: a second link raises refcnt
		// to 2 but adds no reference.
		kobject_put(bdev->bd_holder_dir);
		holder->refcnt++;
		return 0;
	}
	holder = static_cast<struct bd_holder_disk *>(kzalloc(sizeof(*holder), GFP_KERNEL));
	if (!holder) {
		kobject_put(bdev->bd_holder_dir);
		return -ENOMEM;
	}
	holder->refcnt = 1;
	holder->holder_dir = bdev->bd_holder_dir;
	int ret = sysfs_create_link(disk->slave_dir, &bdev->bd_device.kobj, kobject_name(&bdev->bd_device.kobj));
	if (ret)
		goto out_free;
	ret = sysfs_create_link(bdev->bd_holder_dir, &disk_to_dev(disk)->kobj,
				kobject_name(&disk_to_dev(disk)->kobj));
	if (ret) {
		sysfs_remove_link(disk->slave_dir, kobject_name(&bdev->bd_device.kobj));
		goto out_free;
	}
	list_add(&holder->list, &disk->slave_bdevs);
	return 0;

out_free:
	kfree(holder);
	kobject_put(bdev->bd_holder_dir);
	return ret;
}

void bd_unlink_disk_holder(struct block_device *bdev, struct gendisk *disk)
{
	if (WARN_ON_ONCE(!disk->slave_dir))
		return;
	Guard<struct mutex> g(&blk_holder_mutex);
	struct bd_holder_disk *holder = bd_find_holder_disk(bdev, disk);
	// With refcnt at 2, the first unlink stops here at 1; the next reaches 0 and removes
	// everything.
	if (WARN_ON_ONCE(!holder) || --holder->refcnt)
		return;
	sysfs_remove_link(disk->slave_dir, kobject_name(&bdev->bd_device.kobj));
	sysfs_remove_link(holder->holder_dir, kobject_name(&disk_to_dev(disk)->kobj));
	kobject_put(holder->holder_dir);
	list_del_init(&holder->list);
	kfree(holder);
}

} // extern "C"
