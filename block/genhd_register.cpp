/* Disk registration: a disk becomes a device of the class "block" with its
 * numbers, its queue's sysfs directory, its whole-disk block device and
 * its partitions; deletion undoes this and the last reference to the
 * disk's device frees it.
 *
 * Lifetime: the disk's device is embedded in part0. A partition's device
 * holds a reference on the disk's device, so the disk outlives every
 * partition record; openers hold a reference on the device they opened. */
#include <korvu/backing-dev.h>
#include <korvu/blk-cgroup.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/elevator.h>
#include <korvu/device.h>
#include <korvu/err.h>
#include <korvu/init.h>
#include <korvu/kdev_t.h>
#include <korvu/kobject.h>
#include <korvu/module.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

#include "blk.h"
#include "blk-throttle.h"

namespace {

// Takes a disk through registration, use and removal. device_add_disk settles the numbers, adds
// the device and its sysfs entries, scans for partitions and then announces everything;
// del_gendisk cuts off new opens, reports the loss, drops the partitions and drains the queue. The
// last put_device ends in disk_release. The bits in disk->state tie the stages together: GD_ADDED
// marks a completed registration, GD_DEAD a disk that is gone. genhd_device_init must run first,
// since it registers the class and makes the directory for the links.
constexpr int DISK_MAX_MINORS = 256;
// One past the highest minor that fits in MINORBITS bits.
constexpr unsigned int MINOR_LIMIT = 1u << MINORBITS;

/* The top-level "block" directory with one link per disk. */
struct kobject *block_depr;

// The environment array takes writable strings, hence the copy. The buffer holds 15 characters and
// the terminator; DISK_RO=1 needs 10 bytes in all.
void disk_send_change(struct gendisk *disk, const char *var)
{
	char buf[16];
	strscpy(buf, var, sizeof(buf));
	char *envp[] = {buf, nullptr};
	kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

} // namespace

extern "C" {

// Asks the driver for a node name; null means it has none to offer. uid and gid are left as they
// were.
char *block_devnode(const struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid)
{
	struct gendisk *disk = dev_to_disk(dev);
	if (disk->fops && disk->fops->devnode)
		return disk->fops->devnode(disk, mode);
	return nullptr;
}

int block_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	const struct gendisk *disk = dev_to_disk(dev);
	return add_uevent_var(env, "DISKSEQ=%llu", (unsigned long long)disk->diskseq);
}

// At link time this takes the place of the weak definition in genhd_provisional.cpp.
const struct class_ block_class = {
	.name = "block",
	.dev_uevent = block_uevent,
};

// The release hook is what makes the last put_device free the disk. The proc listings also use
// this type to pick disks out of the class.
const struct device_type disk_type = {
	.name = "disk",
	.groups = disk_attr_groups,
	.devnode = block_devnode,
	.release = disk_release,
};

// Live means that the whole-disk inode is hashed. Hidden disks do not go through bdev_add, so
// del_gendisk has to test for them separately.
bool disk_live(struct gendisk *disk) { return !inode_unhashed(disk->part0->bd_mapping->host); }

// Returns 0 for a missing slot and also for a partition of zero length.
dev_t part_devt(struct gendisk *disk, u8 partno)
{
	dev_t devt = 0;
	rcu_read_lock();
	auto *part = static_cast<struct block_device *>(xa_load(&disk->part_tbl, partno));
	if (part && bdev_nr_sectors(part))
		devt = part->bd_dev;
	rcu_read_unlock();
	return devt;
}

void disk_uevent(struct gendisk *disk, enum kobject_action action)
{
	unsigned long idx;
	void *entry;
	rcu_read_lock();
	xa_for_each(&disk->part_tbl, idx, entry)
	{
		auto *part = static_cast<struct block_device *>(entry);
		// Empty partitions are passed over, but the whole disk is announced even with no capacity.
		if (bdev_is_partition(part) && !bdev_nr_sectors(part))
			continue;
		// The reference keeps the partition alive while the RCU lock is dropped, since sending the
		// event may sleep.
		if (!kobject_get_unless_zero(&part->bd_device.kobj))
			continue;
		rcu_read_unlock();
		kobject_uevent(&part->bd_device.kobj, action);
		put_device(&part->bd_device);
		rcu_read_lock();
	}
	rcu_read_unlock();
}

// Does not read the table itself: it raises GD_NEED_PART_SCAN, then opens and closes the whole
// disk. Returns 0 or the error that stopped it.
int disk_scan_partitions(struct gendisk *disk, blk_mode_t mode)
{
	if ((disk->flags & (GENHD_FL_HIDDEN | GENHD_FL_NO_PART)) || test_bit(GD_SUPPRESS_PART_SCAN, &disk->state))
		return -EINVAL;
	if (disk->open_partitions)
		return -EBUSY;
	/* An exclusive opener may be mid-way; hold the disk against others
	 * while the table is read. */
	if (!(mode & BLK_OPEN_EXCL)) {
		// The function's own address serves as the holder token; bd_abort_claiming must be given
		// the same one. A caller with BLK_OPEN_EXCL is taken to hold the disk already.
		int ret = bd_prepare_to_claim(disk->part0, (void *)disk_scan_partitions, nullptr);
		if (ret)
			return ret;
	}
	set_bit(GD_NEED_PART_SCAN, &disk->state);
	struct file *file = bdev_file_open_by_dev(disk_devt(disk), mode & ~BLK_OPEN_EXCL, nullptr, nullptr);
	int ret = 0;
	if (IS_ERR(file))
		ret = (int)PTR_ERR(file);
	else
		fput(file);
	// Cleared after a failed open too, so that a later unrelated open does not find a stale
	// request.
	clear_bit(GD_NEED_PART_SCAN, &disk->state);
	if (!(mode & BLK_OPEN_EXCL))
		bd_abort_claiming(disk->part0, (void *)disk_scan_partitions);
	return ret;
}

// Returns 0 or a negative error, with the finished steps undone. The result of the partition scan
// is dropped: a disk with an unreadable table is still added.
int device_add_disk(struct device *parent, struct gendisk *disk, const struct attribute_group **groups)
{
	struct device *ddev = disk_to_dev(disk);
	int ret;
	if (queue_is_mq(disk->queue) && disk->fops && disk->fops->poll_bio)
		return -EINVAL;
	if (disk->fops && disk->fops->submit_bio)
		atomic_or(BD_HAS_SUBMIT_BIO, &disk->part0->__bd_flags);
	// Fits add_partition, which refuses zoned disks with -ENXIO.
	if (disk->queue->limits.features & QUEUE_FEAT_ZONED)
		disk->flags |= GENHD_FL_NO_PART;

	// A driver with its own major must say how many minors it wants. One without a major must
	// leave minors at 0 and gets a single extended minor.
	if (disk->major) {
		if (WARN_ON(!disk->minors))
			return -EINVAL;
		if (disk->minors > DISK_MAX_MINORS) {
			pr_err("block: can't allocate more than %d partitions\n", DISK_MAX_MINORS);
			disk->minors = DISK_MAX_MINORS;
		}
		// Testing both parts first keeps the sum from wrapping, and the casts turn negative values
		// into huge ones that fail. With 20 minor bits, first_minor 1048570 and 16 minors reach
		// 1048586, above the limit of 1048576.
		if ((unsigned int)disk->first_minor > MINOR_LIMIT - 1 || (unsigned int)disk->minors > MINOR_LIMIT ||
		    (unsigned int)disk->first_minor + (unsigned int)disk->minors > MINOR_LIMIT)
			return -EINVAL;
	} else {
		if (WARN_ON(disk->minors))
			return -EINVAL;
		ret = blk_alloc_ext_minor();
		if (ret < 0)
			return ret;
		disk->major = BLOCK_EXT_MAJOR;
		disk->first_minor = ret;
	}

	// Holds back the add event until the partitions are known. add_partition looks at this flag
	// and stays quiet too; disk_uevent then announces the disk and its partitions together.
	dev_set_uevent_suppress(ddev, 1);
	elevator_init_mq(disk->queue);
	ddev->parent = parent;
	ddev->groups = groups;
	dev_set_name(ddev, "%s", disk->disk_name);
	// A hidden disk's device gets no number; the number is stored in part0 further down.
	if (!(disk->flags & GENHD_FL_HIDDEN))
		ddev->devt = MKDEV((unsigned int)disk->major, (unsigned int)disk->first_minor);
	ret = device_add(ddev);
	if (ret)
		goto out_free_ext_minor;
	ret = disk_alloc_events(disk);
	if (ret)
		goto out_device_del;
	ret = sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj));
	if (ret)
		goto out_device_del;
	ret = -ENOMEM;
	disk->part0->bd_holder_dir = kobject_create_and_add("holders", &ddev->kobj);
	if (!disk->part0->bd_holder_dir)
		goto out_del_block_link;
	disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);
	if (!disk->slave_dir)
		goto out_put_holder_dir;
	ret = blk_register_queue(disk);
	if (ret)
		goto out_put_slave_dir;

	if (!(disk->flags & GENHD_FL_HIDDEN)) {
		ret = bdi_register(disk->bdi, "%u:%u", (unsigned int)disk->major, (unsigned int)disk->first_minor);
		if (ret)
			goto out_unregister_queue;
		bdi_set_owner(disk->bdi, ddev);
		ret = sysfs_create_link(&ddev->kobj, &disk->bdi->dev->kobj, "bdi");
		if (ret)
			goto out_unregister_bdi;
		// Must come before the scan, which opens the disk by its number.
		bdev_add(disk->part0, ddev->devt);
		if (get_capacity(disk))
			disk_scan_partitions(disk, BLK_OPEN_READ);
		dev_set_uevent_suppress(ddev, 0);
		disk_uevent(disk, KOBJ_ADD);
	} else {
		disk->part0->bd_dev = MKDEV((unsigned int)disk->major, (unsigned int)disk->first_minor);
	}
	blk_apply_bdi_limits(disk->bdi, &disk->queue->limits);
	disk_add_events(disk);
	// Set last, as put_disk and disk_release take it as proof of a finished registration;
	// free_disk is not called without it.
	set_bit(GD_ADDED, &disk->state);
	return 0;

// The labels run in reverse order of the setup, each jump entering at the last step that
// succeeded.
out_unregister_bdi:
	bdi_unregister(disk->bdi);
out_unregister_queue:
	blk_unregister_queue(disk);
	rq_qos_exit(disk->queue);
out_put_slave_dir:
	kobject_put(disk->slave_dir);
	disk->slave_dir = nullptr;
out_put_holder_dir:
	kobject_put(disk->part0->bd_holder_dir);
	disk->part0->bd_holder_dir = nullptr;
out_del_block_link:
	sysfs_remove_link(block_depr, dev_name(ddev));
out_device_del:
	device_del(ddev);
out_free_ext_minor:
	// Gives the extended minor back and resets major to 0, the value that makes a new attempt draw
	// another minor.
	if (disk->major == BLOCK_EXT_MAJOR) {
		blk_free_ext_minor((unsigned int)disk->first_minor);
		disk->major = 0;
		disk->first_minor = 0;
	}
	if (disk->queue->elevator) {
		Guard<struct mutex> g(&disk->queue->sysfs_lock);
		elevator_exit(disk->queue);
	}
	return ret;
}

// Undoes device_add_disk but does not free the disk, which lives on until its last reference goes.
// May sleep.
void del_gendisk(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	might_sleep();
	// Catches a disk that was not registered, or a second call, since the first one unhashes
	// part0.
	if (WARN_ON_ONCE(!disk_live(disk) && !(disk->flags & GENHD_FL_HIDDEN)))
		return;
	disk_del_events(disk);
	{
		Guard<struct mutex> g(&disk->open_mutex);
		unsigned long idx;
		void *entry;
		// Unhashes the whole disk and its partitions before the rest, so that no new open gets in
		// during removal.
		xa_for_each(&disk->part_tbl, idx, entry)
			bdev_unhash(static_cast<struct block_device *>(entry));
	}
	// An orderly removal, hence surprise is false. It runs ahead of disk_mark_dead, while the
	// capacity still stands, and outside open_mutex.
	if (!test_bit(GD_DEAD, &disk->state))
		blk_report_disk_dead(disk, false);
	/* Bios held back by the throttler go now. */
	blk_throtl_cancel_bios(disk);
	{
		Guard<struct mutex> g(&disk->open_mutex);
		disk_mark_dead(disk);
		unsigned long idx;
		void *entry;
		xa_for_each_start(&disk->part_tbl, idx, entry, 1)
			drop_partition(static_cast<struct block_device *>(entry));
	}
	if (!(disk->flags & GENHD_FL_HIDDEN)) {
		sysfs_remove_link(&disk_to_dev(disk)->kobj, "bdi");
		bdi_unregister(disk->bdi);
	}
	blk_unregister_queue(disk);
	kobject_put(disk->part0->bd_holder_dir);
	disk->part0->bd_holder_dir = nullptr;
	kobject_put(disk->slave_dir);
	disk->slave_dir = nullptr;
	unsigned int cpu;
	// Goes over possible CPUs, not just online ones, as a CPU that went offline may have left
	// counts behind.
	for_each_possible_cpu(cpu)
		memset(per_cpu_ptr(disk->part0->bd_stats, cpu), 0, sizeof(struct disk_stats));
	disk->part0->bd_stamp = 0;
	sysfs_remove_link(block_depr, dev_name(disk_to_dev(disk)));
	device_del(disk_to_dev(disk));

	// Waits for the drain that disk_mark_dead started, here or in an earlier call; without that
	// start there would be no freeze to wait for.
	blk_mq_freeze_queue_wait(q);
	blk_sync_queue(q);
	if (queue_is_mq(q)) {
		blk_mq_cancel_work_sync(q);
		// Dispatch is stopped while the elevator is taken away, so that no request is running
		// through it.
		blk_mq_quiesce_queue(q);
		if (q->elevator) {
			Guard<struct mutex> g(&q->sysfs_lock);
			elevator_exit(q);
		}
		rq_qos_exit(q);
		blk_mq_unquiesce_queue(q);
	}
	/* A queue the disk owns stays frozen until the disk is released;
	 * another's takes requests again. */
	if (!test_bit(GD_OWNS_QUEUE, &disk->state))
		__blk_mq_unfreeze_queue(q, true);
}

// Runs when the last reference to the disk's device goes. part0 is dropped at the very end,
// because the device passed in is embedded in it.
void disk_release(struct device *dev)
{
	struct gendisk *disk = dev_to_disk(dev);
	might_sleep();
	WARN_ON_ONCE(disk_live(disk) && test_bit(GD_ADDED, &disk->state));
	struct request_queue *q = disk->queue;
	blkcg_exit_disk(disk);
	disk_free_zone_resources(disk);
	if (test_bit(GD_OWNS_QUEUE, &disk->state) && queue_is_mq(q))
		blk_mq_destroy_queue(q);
	bioset_exit(&disk->bio_split);
	disk_release_events(disk);
	xa_destroy(&disk->part_tbl);
	// The queue may have other holders, so its pointer to the dying disk is cleared before the
	// reference is put.
	q->disk = nullptr;
	blk_put_queue(q);
	if (test_bit(GD_ADDED, &disk->state) && disk->fops && disk->fops->free_disk)
		disk->fops->free_disk(disk);
	bdev_drop(disk->part0);
}

// Drops one reference; null is accepted.
void put_disk(struct gendisk *disk)
{
	if (!disk)
		return;
	/* A disk never added may still hold the partitions a scan gave it;
	 * they hold references on it, so they go first. */
	if (!test_bit(GD_ADDED, &disk->state)) {
		Guard<struct mutex> g(&disk->open_mutex);
		unsigned long idx;
		void *entry;
		xa_for_each_start(&disk->part_tbl, idx, entry, 1)
			drop_partition(static_cast<struct block_device *>(entry));
	}
	put_device(disk_to_dev(disk));
}

// Empties a disk for reuse: cached pages go, the recorded write-back error is cleared so that the
// next user does not inherit it, and the capacity becomes 0.
void invalidate_disk(struct gendisk *disk)
{
	struct block_device *bdev = disk->part0;
	invalidate_bdev(bdev);
	bdev->bd_mapping->wb_err = 0;
	set_capacity(disk, 0);
}

// The size is set in each case; true means that a resize event was sent. Going from 1000 to 2000
// sectors on a live, visible disk returns true, while 0 to 1000, 1000 to 0 and 1000 to 1000 return
// false.
bool set_capacity_and_notify(struct gendisk *disk, sector_t size)
{
	sector_t capacity = get_capacity(disk);
	set_capacity(disk, size);
	if (size == capacity || !disk_live(disk) || (disk->flags & GENHD_FL_HIDDEN))
		return false;
	pr_info_ratelimited("%s: detected capacity change from %lld to %lld\n", disk->disk_name, (long long)capacity,
			    (long long)size);
	/* Media coming or going is the events code's to report. */
	if (!capacity || !size)
		return false;
	disk_send_change(disk, "RESIZE=1");
	return true;
}

// The atomic test-and-change lets just the caller that really flips the bit send the event.
void set_disk_ro(struct gendisk *disk, bool read_only)
{
	if (read_only) {
		if (test_and_set_bit(GD_READ_ONLY, &disk->state))
			return;
	} else {
		if (!test_and_clear_bit(GD_READ_ONLY, &disk->state))
			return;
	}
	disk_send_change(disk, read_only ? "DISK_RO=1" : "DISK_RO=0");
}

// Tries registered probes first, then loads a module by major and minor. A positive result means
// the loader ran but failed, so the name with the major alone is tried; a negative one ends the
// attempt. After a successful load the probe is repeated, as the module may have registered one.
void blk_request_module(dev_t devt)
{
	if (blk_probe_dev(devt))
		return;
	int ret = request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt));
	if (ret > 0)
		ret = request_module("block-major-%d", MAJOR(devt));
	if (!ret)
		blk_probe_dev(devt);
}

int genhd_device_init(void)
{
	int error = class_register(&block_class);
	if (error)
		return error;
	/* The block core started at its own initcall. */
	__register_blkdev(BLOCK_EXT_MAJOR, "blkext", nullptr);
	block_depr = kobject_create_and_add("block", nullptr);
	return 0;
}

} // extern "C"

// The subsys level runs before the device level, so the class exists when proc_genhd_init and
// drivers started at that later level run.
subsys_initcall(genhd_device_init);
