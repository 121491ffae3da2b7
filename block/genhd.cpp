/* Disks: a disk record with its whole-disk device and partition table,
 * the bio set that splits its bios, the registry of block majors with the
 * extended minors partitions draw from, and marking a disk dead. */
#include <korvu/backing-dev.h>
#include <korvu/bio.h>
#include <korvu/blk-cgroup.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/err.h>
#include <korvu/idr.h>
#include <korvu/kdev_t.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "blk.h"
#include "partitions/check.h"

namespace {

// Keeps the table of block majors and the pool of extended minors, builds disk records, marks
// disks dead, and adds, removes and resizes partitions. A disk starts in __blk_alloc_disk, which
// makes a queue and passes it to __alloc_disk_node; that puts the whole-disk device in slot 0 of
// part_tbl. add_partition fills the higher slots and needs open_mutex held, which
// bdev_add_partition takes along with its checks. Walkers of part_tbl read under RCU and take a
// device reference before they leave it. Majors have two locks: the mutex spans whole operations,
// the spinlock just the chain links.
constexpr unsigned int BLKDEV_MAJOR_HASH_SIZE = 255;
// The upper bound is inclusive, so the pool holds 0 to 1048575.
constexpr unsigned int MINORMASK_EXT = 0xfffff;

// A link in one bucket's chain, owned by the table from __register_blkdev to unregister_blkdev.
// probe may be null, and blk_probe_dev passes over such entries.
struct blk_major_name {
	struct blk_major_name *next;
	int major;
	char name[16];
	blk_probe_fn probe;
};

struct blk_major_name *major_names[BLKDEV_MAJOR_HASH_SIZE];
// Serialises registration, removal and probing, and may be held while sleeping. It is taken before
// major_names_spinlock, which is all that blkdev_show takes.
DEFINE_MUTEX(major_names_lock);
DEFINE_SPINLOCK(major_names_spinlock);
DEFINE_IDA(ext_devt_ida);
// Starts at zero and is incremented before use, so the first disk gets number 1.
atomic64_t diskseq;

// Majors 4 and 259 both land in bucket 4, since 259 % 255 is 4, so lookups must still compare the
// full number.
unsigned int major_to_index(unsigned int major) { return major % BLKDEV_MAJOR_HASH_SIZE; }

} // namespace

extern "C" {

// offset is a bucket number, not a major: one call prints one chain, and an offset of 255 or more
// prints nothing.
void blkdev_show(struct seq_file *seqf, off_t offset)
{
	Guard<spinlock_t> g(&major_names_spinlock);
	if (offset < (off_t)BLKDEV_MAJOR_HASH_SIZE) {
		for (struct blk_major_name *dp = major_names[offset]; dp; dp = dp->next)
			seq_printf(seqf, "%3d %s\n", dp->major, dp->name);
	}
}

// Registers a major. For major 0 a free number is chosen and returned as a positive value; for a
// fixed major success is 0. Failures are negative.
int __register_blkdev(unsigned int major, const char *name, blk_probe_fn probe)
{
	struct blk_major_name **n, *p;
	int ret = 0;
	Guard<struct mutex> g(&major_names_lock);
	if (major == 0) {
		unsigned int index;
		// Searches from 254 down to 1 for an empty bucket. Below 255 the bucket number is the
		// major itself, so an empty bucket proves that number free. Bucket 0 is not handed out, as
		// 0 is the sign of failure here.
		for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--)
			if (!major_names[index])
				break;
		if (index == 0) {
			printk("%s: failed to get major for %s\n", "__register_blkdev", name);
			return -EBUSY;
		}
		major = index;
		ret = (int)major;
	}
	if (major >= BLKDEV_MAJOR_MAX) {
		pr_err("%s: major requested (%u) is greater than the maximum (%u) for %s\n", "__register_blkdev", major,
		       BLKDEV_MAJOR_MAX - 1, name);
		return -EINVAL;
	}
	// Allocated ahead of the spinlock, because GFP_KERNEL may sleep.
	p = static_cast<struct blk_major_name *>(kmalloc(sizeof(struct blk_major_name), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	p->major = (int)major;
	p->probe = probe;
	strscpy(p->name, name, sizeof(p->name));
	p->next = nullptr;
	unsigned int index = major_to_index(major);
	{
		Guard<spinlock_t> s(&major_names_spinlock);
		// n points at the link rather than the entry: it stops at a duplicate, or at the null link
		// ending the chain, where the new entry is hung.
		for (n = &major_names[index]; *n; n = &(*n)->next) {
			if ((*n)->major == (int)major)
				break;
		}
		if (!*n) {
			*n = p;
			return ret;
		}
	}
	// Reached when the major is taken. The entry was not linked, so nobody else can see it and it
	// can be freed at once.
	printk("register_blkdev: cannot get major %u for %s\n", major, name);
	kfree(p);
	return -EBUSY;
}

// Number and name must both match; otherwise it warns, p stays null and nothing is removed. The
// entry is freed after the spinlock is dropped but still under the mutex, which blk_probe_dev
// relies on.
void unregister_blkdev(unsigned int major, const char *name)
{
	struct blk_major_name **n, *p = nullptr;
	Guard<struct mutex> g(&major_names_lock);
	{
		Guard<spinlock_t> s(&major_names_spinlock);
		for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next)
			if ((*n)->major == (int)major)
				break;
		if (!*n || strcmp((*n)->name, name)) {
			WARN_ON(1);
		} else {
			p = *n;
			*n = p->next;
		}
	}
	kfree(p);
}

// A full pool is reported as -EBUSY; other errors pass through unchanged. The minor goes back
// through blk_free_ext_minor.
int blk_alloc_ext_minor(void)
{
	int idx = ida_alloc_range(&ext_devt_ida, 0, MINORMASK_EXT, GFP_KERNEL);
	if (idx == -ENOSPC)
		return -EBUSY;
	return idx;
}

void blk_free_ext_minor(unsigned int minor) { ida_free(&ext_devt_ida, minor); }

void inc_diskseq(struct gendisk *disk) { disk->diskseq = (u64)atomic64_inc_return(&diskseq); }

// True means that a probe was called, not that it produced a device.
bool blk_probe_dev(dev_t devt)
{
	Guard<struct mutex> g(&major_names_lock);
	struct blk_major_name *n;
	{
		// The spinlock covers the search alone, so the probe may sleep. The mutex stays held and
		// keeps n from being freed during the call, so a probe must not register or unregister a
		// major itself.
		Guard<spinlock_t> s(&major_names_spinlock);
		for (n = major_names[major_to_index(MAJOR(devt))]; n; n = n->next)
			if (n->major == (int)MAJOR(devt) && n->probe)
				break;
	}
	if (!n)
		return false;
	n->probe(devt);
	return true;
}

// Returns null on failure and leaves q with the caller, which still has to put it. The labels at
// the end undo the finished steps in reverse order.
struct gendisk *__alloc_disk_node(struct request_queue *q, int node_id, struct lock_class_key *lkclass)
{
	struct gendisk *disk = static_cast<struct gendisk *>(kzalloc_node(sizeof(*disk), GFP_KERNEL, node_id));
	if (!disk)
		return nullptr;
	if (bioset_init(&disk->bio_split, BIO_POOL_SIZE, 0, 0))
		goto out_free_disk;
	/* Until backing devices: no read-ahead limits; write-back runs. */
	disk->bdi = bdi_alloc(node_id);
	if (!disk->bdi)
		goto out_free_bioset;
	disk->queue = q;
	disk->part0 = bdev_alloc(disk, 0);
	if (!disk->part0)
		goto out_put_bdi;
	disk->node_id = node_id;
	mutex_init(&disk->open_mutex);
	disk_init_zone_resources(disk);
	xa_init(&disk->part_tbl);
	// The whole disk sits in slot 0, which is why walks meant for partitions start at index 1.
	if (xa_insert(&disk->part_tbl, 0, disk->part0, GFP_KERNEL))
		goto out_destroy_part_tbl;
	/* Until control groups: no cgroup, zone or entropy state is set up. */
	inc_diskseq(disk);
	// Set before blkcg_init_disk and taken back if that fails, since the queue outlives the disk
	// record on that path.
	q->disk = disk;
	INIT_LIST_HEAD(&disk->slave_bdevs);
	if (blkcg_init_disk(disk)) {
		q->disk = nullptr;
		goto out_destroy_part_tbl;
	}
	return disk;

out_destroy_part_tbl:
	xa_destroy(&disk->part_tbl);
	// Cuts the link back to the disk, so that dropping part0 cannot reach it: the labels below
	// still use its bdi and bio set and free it.
	disk->part0->bd_disk = nullptr;
	bdev_drop(disk->part0);
out_put_bdi:
	bdi_put(disk->bdi);
out_free_bioset:
	bioset_exit(&disk->bio_split);
out_free_disk:
	kfree(disk);
	return nullptr;
}

// Returns a disk or an error pointer, not null, so callers test with IS_ERR. A null lim stands for
// zeroed limits.
struct gendisk *__blk_alloc_disk(struct queue_limits *lim, int node, struct lock_class_key *lkclass)
{
	struct queue_limits default_lim = {};
	struct request_queue *q = blk_alloc_queue(lim ? lim : &default_lim, node);
	if (IS_ERR(q))
		return static_cast<struct gendisk *>(static_cast<void *>(q));
	struct gendisk *disk = __alloc_disk_node(q, node, lkclass);
	if (!disk) {
		// __alloc_disk_node did not take over the queue, so it is put here.
		blk_put_queue(q);
		return static_cast<struct gendisk *>(ERR_PTR(-ENOMEM));
	}
	// Records that the queue was made for this disk. disk_mark_dead then flags it dying,
	// del_gendisk leaves it frozen, and disk_release destroys it if it is a multiqueue one.
	set_bit(GD_OWNS_QUEUE, &disk->state);
	return disk;
}

void set_capacity(struct gendisk *disk, sector_t sectors) { bdev_set_nr_sectors(disk->part0, sectors); }

// Tells the whole disk and its partitions that the disk is gone; surprise is passed on to
// bdev_mark_dead.
void blk_report_disk_dead(struct gendisk *disk, bool surprise)
{
	void *entry;
	unsigned long idx;
	rcu_read_lock();
	xa_for_each(&disk->part_tbl, idx, entry)
	{
		auto *bdev = static_cast<struct block_device *>(entry);
		// A device whose count already reached zero is being released and is skipped. The
		// reference taken here keeps bdev valid once the RCU lock is dropped for the call; the
		// walk then goes on by index.
		if (!kobject_get_unless_zero(&bdev->bd_device.kobj))
			continue;
		rcu_read_unlock();
		bdev_mark_dead(bdev, surprise);
		put_device(&bdev->bd_device);
		rcu_read_lock();
	}
	rcu_read_unlock();
}

// Returns true to the one caller that set GD_DEAD and false to later ones, so the steps below run
// once per disk.
bool disk_mark_dead(struct gendisk *disk)
{
	if (test_and_set_bit(GD_DEAD, &disk->state))
		return false;
	// A queue the disk does not own may go on serving others, so it is not flagged here.
	if (test_bit(GD_OWNS_QUEUE, &disk->state))
		blk_queue_flag_set(QUEUE_FLAG_DYING, disk->queue);
	/* Buffered writers stop dirtying pages. */
	set_capacity(disk, 0);
	// Starts the drain without waiting for it; del_gendisk waits later.
	blk_queue_start_drain(disk->queue);
	return true;
}

// For a disk that vanished without warning. It flags the queue dying even if the disk does not own
// it, and reports the loss once. A later del_gendisk sees GD_DEAD and does not report again.
void blk_mark_disk_dead(struct gendisk *disk)
{
	blk_queue_flag_set(QUEUE_FLAG_DYING, disk->queue);
	if (disk_mark_dead(disk))
		blk_report_disk_dead(disk, true);
}

} // extern "C"

/* Partitions. */

namespace {

bool disk_not_dead(struct gendisk *disk)
{
	/* Partitions may still change: the disk is still there. */
	return !test_bit(GD_DEAD, &disk->state);
}

} // namespace

extern "C" {

// Compares half-open ranges. A partition at 100 with 50 sectors ends before 150: a new one at 150
// fits, as 150 < 150 fails, while one at 149 with 10 sectors clashes, as 149 < 150 and 100 < 159.
// skip_partno leaves one partition out.
bool partition_overlaps(struct gendisk *disk, sector_t start, sector_t length, int skip_partno)
{
	void *entry;
	unsigned long idx;
	rcu_read_lock();
	// Starts at 1, because the whole disk in slot 0 would overlap whatever is asked for.
	xa_for_each_start(&disk->part_tbl, idx, entry, 1)
	{
		struct block_device *part = static_cast<struct block_device *>(entry);
		if (bdev_partno(part) == skip_partno)
			continue;
		if (start < part->bd_start_sect + part->bd_nr_sectors && part->bd_start_sect < start + length) {
			rcu_read_unlock();
			return true;
		}
	}
	rcu_read_unlock();
	return false;
}

// Returns the new partition or an error pointer. It does not look for overlaps; bdev_add_partition
// does that first. info may be null and is copied, so it stays the caller's.
struct block_device *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len, int flags,
				   struct partition_meta_info *info)
{
	lockdep_assert_held(&disk->open_mutex);
	if (partno >= DISK_MAX_PARTS)
		return static_cast<struct block_device *>(ERR_PTR(-EINVAL));
	if (disk->queue->limits.features & QUEUE_FEAT_ZONED) {
		pr_warn("%s: partitions not supported on host managed zoned block device\n", disk->disk_name);
		return static_cast<struct block_device *>(ERR_PTR(-ENXIO));
	}
	if (xa_load(&disk->part_tbl, (unsigned long)partno))
		return static_cast<struct block_device *>(ERR_PTR(-EBUSY));
	struct block_device *bdev = bdev_alloc(disk, (u8)partno);
	if (!bdev)
		return static_cast<struct block_device *>(ERR_PTR(-ENOMEM));
	bdev->bd_start_sect = start;
	bdev_set_nr_sectors(bdev, len);
	dev_t devt;
	// With first_minor 32 and minors 16, partition 3 gets minor 35, while partition 16 is past the
	// disk's own range and draws an extended minor.
	if (partno < disk->minors) {
		devt = MKDEV((unsigned int)disk->major, (unsigned int)(disk->first_minor + partno));
	} else {
		int minor = blk_alloc_ext_minor();
		if (minor < 0) {
			bdev_drop(bdev);
			return static_cast<struct block_device *>(ERR_PTR(minor));
		}
		devt = MKDEV(BLOCK_EXT_MAJOR, (unsigned int)minor);
		/* The record gives the minor back when it goes. */
		bdev->bd_dev = devt;
	}
	if (info) {
		bdev->bd_meta_info = static_cast<struct partition_meta_info *>(kmemdup(info, sizeof(*info), GFP_KERNEL));
		if (!bdev->bd_meta_info) {
			bdev_drop(bdev);
			return static_cast<struct block_device *>(ERR_PTR(-ENOMEM));
		}
	}
	/* From here the partition's device owns the record and a reference
	 * on the disk: dropping it releases both. */
	struct device *ddev = disk_to_dev(disk);
	struct device *pdev = &bdev->bd_device;
	get_device(ddev);
	bdev->bd_device.release = part_release;
	if (flags & ADDPART_FLAG_WHOLEDISK)
		bdev->bd_device.groups = part_whole_disk_groups;
	int err = 0;
	// On a disk whose device is not registered yet, the partition becomes a table entry without a
	// name or sysfs directory.
	if (device_is_registered(ddev)) {
		const char *dname = dev_name(ddev);
		// For partition 1 the two forms give names such as nvme0n1p1 and sda1.
		if (part_name_wants_p(dname))
			dev_set_name(pdev, "%sp%d", dname, partno);
		else
			dev_set_name(pdev, "%s%d", dname, partno);
		pdev->parent = ddev;
		pdev->devt = devt;
		/* "add" waits for the holders directory. */
		dev_set_uevent_suppress(pdev, 1);
		err = device_add(pdev);
		if (err)
			goto out_put;
		err = -ENOMEM;
		bdev->bd_holder_dir = kobject_create_and_add("holders", &pdev->kobj);
		if (!bdev->bd_holder_dir)
			goto out_del;
	}
	// The table entry follows the device setup, so walkers of part_tbl do not meet a half-built
	// partition.
	err = xa_insert(&disk->part_tbl, (unsigned long)partno, bdev, GFP_KERNEL);
	if (err)
		goto out_del;
	bdev_add(bdev, devt);
	if (device_is_registered(pdev)) {
		dev_set_uevent_suppress(pdev, 0);
		/* A disk being added announces its partitions with itself. */
		if (!dev_get_uevent_suppress(ddev))
			kobject_uevent(&pdev->kobj, KOBJ_ADD);
	}
	return bdev;

// Reached with or without a holders directory and a registered device. The final put_device runs
// part_release, so bdev must not be dropped here as well.
out_del:
	kobject_put(bdev->bd_holder_dir);
	bdev->bd_holder_dir = nullptr;
	if (device_is_registered(pdev))
		device_del(pdev);
out_put:
	put_device(pdev);
	return static_cast<struct block_device *>(ERR_PTR(err));
}

// The disk is read out first, since part may be gone after bdev_drop.
void part_release(struct device *dev)
{
	struct block_device *part = dev_to_bdev(dev);
	struct gendisk *disk = part->bd_disk;
	bdev_drop(part);
	/* The disk's device itself: put_disk would drop partitions again. */
	put_device(disk_to_dev(disk));
}

// The mutex spans the checks and the insertion, so no other caller holding it can take the same
// range in between.
int bdev_add_partition(struct gendisk *disk, int partno, sector_t start, sector_t length)
{
	Guard<struct mutex> g(&disk->open_mutex);
	if (!disk_not_dead(disk))
		return -ENXIO;
	if (disk->flags & GENHD_FL_NO_PART)
		return -EINVAL;
	// No partition has number -1, so none is left out of the comparison.
	if (partition_overlaps(disk, start, length, -1))
		return -EBUSY;
	struct block_device *part = add_partition(disk, partno, start, length, 0, nullptr);
	return IS_ERR(part) ? (int)PTR_ERR(part) : 0;
}

int bdev_del_partition(struct gendisk *disk, int partno)
{
	Guard<struct mutex> g(&disk->open_mutex);
	struct block_device *part = static_cast<struct block_device *>(xa_load(&disk->part_tbl, (unsigned long)partno));
	// Number 0 would find the whole disk, which must not be deleted this way.
	if (!part || !partno)
		return -ENXIO;
	if (atomic_read(&part->bd_openers))
		return -EBUSY;
	// Unhashed before its pages are thrown away, so that new opens do not find it and fill the
	// cache again.
	bdev_unhash(part);
	invalidate_mapping_pages(part->bd_mapping, 0, (pgoff_t)-1);
	drop_partition(part);
	return 0;
}

// Changes the length alone: start must equal the present start. Open partitions are not refused,
// unlike in bdev_del_partition.
int bdev_resize_partition(struct gendisk *disk, int partno, sector_t start, sector_t length)
{
	Guard<struct mutex> g(&disk->open_mutex);
	struct block_device *part = static_cast<struct block_device *>(xa_load(&disk->part_tbl, (unsigned long)partno));
	if (!part || !partno)
		return -ENXIO;
	if (start != part->bd_start_sect)
		return -EINVAL;
	// Its own number is passed to be skipped, or the partition would clash with itself.
	if (partition_overlaps(disk, start, length, partno))
		return -EBUSY;
	bdev_set_nr_sectors(part, length);
	return 0;
}

} // extern "C"
