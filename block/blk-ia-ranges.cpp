/* Independent access ranges: a driver may tell that parts of its disk
 * (the actuators of a multi-actuator drive) serve I/O independently. The
 * set is kept in sector order, must cover the disk without holes or
 * overlaps, and is shown as "queue/independent_access_ranges/N/" with
 * "sector" and "nr_sectors". Changes run under the queue's
 * sysfs_dir_lock, then sysfs_lock. */
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/guard.h>
#include <korvu/kobject.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/sysfs.h>

#include "blk.h"

// Checks, stores and publishes a disk's set of access ranges. disk_set_independent_access_ranges
// takes over a set, sorts and checks it, drops it if it equals the current one, and otherwise
// replaces the old set and registers the new one if the queue is registered. Registration gives
// the set and each range a directory, and a read of a range's file goes through
// blk_ia_range_sysfs_show to the entry's show function. Once registered, the set's memory is
// governed by its kobject's reference count.
struct blk_ia_range_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct blk_independent_access_range *iar, char *buf);
};

namespace {

struct blk_ia_range_sysfs_entry blk_ia_range_sector_entry = {{"sector", 0444}, blk_ia_range_sector_show};
struct blk_ia_range_sysfs_entry blk_ia_range_nr_sectors_entry = {{"nr_sectors", 0444},
								 blk_ia_range_nr_sectors_show};

struct attribute *blk_ia_range_attrs[] = {&blk_ia_range_sector_entry.attr, &blk_ia_range_nr_sectors_entry.attr,
					   nullptr};
const struct attribute_group blk_ia_range_group = {.attrs = blk_ia_range_attrs};
const struct attribute_group *blk_ia_range_groups[] = {&blk_ia_range_group, nullptr};

const struct sysfs_ops blk_ia_range_sysfs_ops = {.show = blk_ia_range_sysfs_show};

const struct kobj_type blk_ia_range_ktype = {
	.release = blk_ia_range_sysfs_nop_release,
	.sysfs_ops = &blk_ia_range_sysfs_ops,
	.default_groups = blk_ia_range_groups,
};

const struct kobj_type blk_ia_ranges_ktype = {.release = blk_ia_ranges_sysfs_release};

/* The first range, in slot order, that holds the sector. */
struct blk_independent_access_range *disk_find_ia_range(struct blk_independent_access_ranges *iars, sector_t sector)
{
	for (unsigned int i = 0; i < iars->nr_ia_ranges; i++) {
		struct blk_independent_access_range *iar = &iars->ia_range[i];
		// Half-open: start 0 with 100 sectors holds 0 to 99, and a range of zero sectors holds
		// nothing.
		if (sector >= iar->sector && sector < iar->sector + iar->nr_sectors)
			return iar;
	}
	return nullptr;
}

/* Puts the ranges in sector order; false when they leave a hole or
 * overlap. */
bool disk_check_ia_ranges(struct gendisk *disk, struct blk_independent_access_ranges *iars)
{
	sector_t sector = 0;
	// Take (100, 50) and (0, 100) as start and length: sector 0 is found in slot 1 and swapped
	// into slot 0, sector 100 is then found in slot 1, and the sum is 150. With (0, 100) and (50,
	// 100), sector 100 lies in a range that starts at 50, so the set is refused.
	for (unsigned int i = 0; i < iars->nr_ia_ranges; i++) {
		struct blk_independent_access_range *iar = disk_find_ia_range(iars, sector);
		if (!iar || iar->sector != sector) {
			pr_warn("Invalid non-contiguous independent access ranges\n");
			return false;
		}
		struct blk_independent_access_range *slot = &iars->ia_range[i];
		if (iar != slot) {
			// Only the two numbers are exchanged; the kobject embedded in each slot stays in
			// place.
			struct blk_independent_access_range tmp = *slot;
			slot->sector = iar->sector;
			slot->nr_sectors = iar->nr_sectors;
			iar->sector = tmp.sector;
			iar->nr_sectors = tmp.nr_sectors;
		}
		sector += slot->nr_sectors;
	}
	if (sector != get_capacity(disk)) {
		pr_warn("Independent access ranges do not match disk capacity\n");
		return false;
	}
	return true;
}

// Comparing slot by slot works because disk_check_ia_ranges has already put the new set in sector
// order.
bool disk_ia_ranges_changed(struct gendisk *disk, struct blk_independent_access_ranges *n)
{
	struct blk_independent_access_ranges *o = disk->ia_ranges;
	if (!o || o->nr_ia_ranges != n->nr_ia_ranges)
		return true;
	for (unsigned int i = 0; i < n->nr_ia_ranges; i++)
		if (o->ia_range[i].sector != n->ia_range[i].sector ||
		    o->ia_range[i].nr_sectors != n->ia_range[i].nr_sectors)
			return true;
	return false;
}

} // namespace

extern "C" {

ssize_t blk_ia_range_sector_show(struct blk_independent_access_range *iar, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)iar->sector);
}

ssize_t blk_ia_range_nr_sectors_show(struct blk_independent_access_range *iar, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)iar->nr_sectors);
}

ssize_t blk_ia_range_sysfs_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	// The attribute and the kobject are embedded members, so their addresses lead back to the
	// entry and the range.
	auto *entry = container_of(attr, struct blk_ia_range_sysfs_entry, attr);
	auto *iar = container_of(kobj, struct blk_independent_access_range, kobj);
	return entry->show(iar, buf);
}

/* Ranges live in their set's array. */
void blk_ia_range_sysfs_nop_release(struct kobject *kobj) {}

void blk_ia_ranges_sysfs_release(struct kobject *kobj)
{
	kfree(container_of(kobj, struct blk_independent_access_ranges, kobj));
}

struct blk_independent_access_ranges *disk_alloc_independent_access_ranges(struct gendisk *disk, int nr_ia_ranges)
{
	size_t size;
	// A negative count or an overflowing size gives nullptr, as does a failed allocation. Zero
	// passes here but is refused by disk_set_independent_access_ranges.
	if (nr_ia_ranges < 0 ||
	    __builtin_mul_overflow((size_t)nr_ia_ranges, sizeof(struct blk_independent_access_range), &size) ||
	    __builtin_add_overflow(size, sizeof(struct blk_independent_access_ranges), &size))
		return nullptr;
	auto *iars = static_cast<struct blk_independent_access_ranges *>(kzalloc_node(size, GFP_KERNEL, disk->node_id));
	if (iars)
		iars->nr_ia_ranges = (unsigned int)nr_ia_ranges;
	return iars;
}

int disk_register_independent_access_ranges(struct gendisk *disk)
{
	struct blk_independent_access_ranges *iars = disk->ia_ranges;
	struct request_queue *q = disk->queue;
	lockdep_assert_held(&q->sysfs_dir_lock);
	lockdep_assert_held(&q->sysfs_lock);
	if (!iars)
		return 0;
	WARN_ON(iars->sysfs_registered);
	kobject_init(&iars->kobj, &blk_ia_ranges_ktype);
	int ret = kobject_add(&iars->kobj, &disk->queue_kobj, "%s", "independent_access_ranges");
	if (ret) {
		// The put below frees the set through blk_ia_ranges_sysfs_release, so the disk must not
		// keep the pointer.
		disk->ia_ranges = nullptr;
		kobject_put(&iars->kobj);
		return ret;
	}
	for (unsigned int i = 0; i < iars->nr_ia_ranges; i++) {
		struct blk_independent_access_range *iar = &iars->ia_range[i];
		kobject_init(&iar->kobj, &blk_ia_range_ktype);
		ret = kobject_add(&iar->kobj, &iars->kobj, "%u", i);
		if (ret) {
			kobject_put(&iar->kobj);
			// A failure at i = 2 removes ranges 1 and 0; testing before the decrement ends the
			// loop although i is unsigned.
			while (i--)
				kobject_del(&iars->ia_range[i].kobj);
			kobject_del(&iars->kobj);
			kobject_put(&iars->kobj);
			disk->ia_ranges = nullptr;
			return ret;
		}
	}
	// Tells disk_unregister_independent_access_ranges to give the set up through its kobject and
	// not with a bare kfree.
	iars->sysfs_registered = true;
	return 0;
}

void disk_unregister_independent_access_ranges(struct gendisk *disk)
{
	struct blk_independent_access_ranges *iars = disk->ia_ranges;
	struct request_queue *q = disk->queue;
	lockdep_assert_held(&q->sysfs_dir_lock);
	lockdep_assert_held(&q->sysfs_lock);
	if (!iars)
		return;
	if (iars->sysfs_registered) {
		for (unsigned int i = 0; i < iars->nr_ia_ranges; i++)
			kobject_del(&iars->ia_range[i].kobj);
		kobject_del(&iars->kobj);
		kobject_put(&iars->kobj);
	} else {
		// This set's kobject was not initialised, so no reference count governs the memory.
		kfree(iars);
	}
	disk->ia_ranges = nullptr;
}

// Owns iars from the call on: it is installed or freed. Null, an empty set or an invalid one
// removes the current ranges, while an unchanged set leaves them and their directory alone.
void disk_set_independent_access_ranges(struct gendisk *disk, struct blk_independent_access_ranges *iars)
{
	struct request_queue *q = disk->queue;
	Guard<struct mutex> dir(&q->sysfs_dir_lock);
	Guard<struct mutex> g(&q->sysfs_lock);
	if (iars && !iars->nr_ia_ranges) {
		WARN_ON_ONCE(1);
		kfree(iars);
		iars = nullptr;
	}
	if (iars && !disk_check_ia_ranges(disk, iars)) {
		kfree(iars);
		iars = nullptr;
	}
	if (iars && !disk_ia_ranges_changed(disk, iars)) {
		kfree(iars);
		return;
	}
	// The old directory must go first, since the new one has the same name under the same parent.
	disk_unregister_independent_access_ranges(disk);
	disk->ia_ranges = iars;
	// The result can be ignored, as a failed registration has already cleared disk->ia_ranges. An
	// unregistered queue just keeps the set.
	if (blk_queue_registered(q))
		disk_register_independent_access_ranges(disk);
}

} // extern "C"
