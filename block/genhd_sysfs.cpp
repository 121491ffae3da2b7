/* What disks and partitions show of themselves: their sysfs attributes,
 * the partition device type with its uevent
 * variables, and /proc/partitions and /proc/diskstats. The counters are
 * per CPU and read without locks. */
#include <korvu/blk-integrity.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/elevator.h>
#include <korvu/device.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kdev_t.h>
#include <korvu/kobject.h>
#include <korvu/percpu.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

#include "blk.h"

namespace {

// Formats disk and partition state as text for sysfs, uevents and two proc files. A sysfs read
// reaches a show function through the attribute tables, which hang off the device types. Some
// attributes serve disks and partitions alike, because a disk's device is the one inside its
// whole-disk block device. Statistics go through stat_refresh, which brings the busy time up to
// date and then sums the per-CPU counters with part_stat_read_all. The proc files share one set of
// iterator functions, whose state is allocated in start and freed in stop.
bool bdev_ro(struct block_device *bdev)
{
	return (atomic_read(&bdev->__bd_flags) & BD_READ_ONLY) || get_disk_ro(bdev->bd_disk);
}

// Rounds down: 1999999 ns gives 1. The result is cut to 32 bits, so it wraps after about 49.7 days
// of summed time.
unsigned int stat_ms(u64 nsecs) { return (unsigned int)(nsecs / 1000000); }

/* The busy time runs up to now while requests are in flight. */
void stat_refresh(struct block_device *bdev, struct disk_stats *stat)
{
	if (part_in_flight(bdev)) {
		// The update touches counters of the current CPU, so the task must not move to another one
		// halfway.
		preempt_disable();
		update_io_ticks(bdev, jiffies, true);
		preempt_enable();
	}
	part_stat_read_all(bdev, stat);
}

// Counts 512-byte sectors whatever the logical block size, for disks and partitions alike.
ssize_t part_size_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)bdev_nr_sectors(dev_to_bdev(dev)));
}

// Prints 17 figures whose order is what readers parse by: four for reads, four for writes, then
// requests in flight, busy time and total time, four for discards and two for flushes. The groups
// of four are requests, merges, sectors and milliseconds; flushes have no merges or sectors shown.
ssize_t part_stat_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct block_device *bdev = dev_to_bdev(dev);
	struct disk_stats stat;
	unsigned int inflight = part_in_flight(bdev);
	stat_refresh(bdev, &stat);
	// The total adds nanoseconds before converting, so it can exceed the sum of the printed parts:
	// 600000 ns of reads and 600000 ns of writes print as 0 and 0, but the total as 1.
	return sysfs_emit(buf,
			  "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u %8lu %8lu %8llu %8u %8lu %8u\n",
			  stat.ios[STAT_READ], stat.merges[STAT_READ], (unsigned long long)stat.sectors[STAT_READ],
			  stat_ms(stat.nsecs[STAT_READ]), stat.ios[STAT_WRITE], stat.merges[STAT_WRITE],
			  (unsigned long long)stat.sectors[STAT_WRITE], stat_ms(stat.nsecs[STAT_WRITE]), inflight,
			  jiffies_to_msecs(stat.io_ticks),
			  stat_ms(stat.nsecs[STAT_READ] + stat.nsecs[STAT_WRITE] + stat.nsecs[STAT_DISCARD] +
				  stat.nsecs[STAT_FLUSH]),
			  stat.ios[STAT_DISCARD], stat.merges[STAT_DISCARD],
			  (unsigned long long)stat.sectors[STAT_DISCARD], stat_ms(stat.nsecs[STAT_DISCARD]),
			  stat.ios[STAT_FLUSH], stat_ms(stat.nsecs[STAT_FLUSH]));
}

ssize_t part_inflight_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct block_device *bdev = dev_to_bdev(dev);
	long rw[2] = {0, 0};
	unsigned int cpu;
	for_each_possible_cpu(cpu)
	{
		// A request may start on one CPU and finish on another, so a single counter can be
		// negative and just the sum has meaning: 3 on one CPU and -1 on another make 2 in flight.
		rw[0] += per_cpu_ptr(bdev->bd_stats, cpu)->in_flight[0];
		rw[1] += per_cpu_ptr(bdev->bd_stats, cpu)->in_flight[1];
	}
	// The counters move while they are read, so a sum may dip below zero for a moment. Without the
	// clamp, -1 would print as 4294967295.
	return sysfs_emit(buf, "%8u %8u\n", (unsigned int)(rw[0] < 0 ? 0 : rw[0]),
			  (unsigned int)(rw[1] < 0 ? 0 : rw[1]));
}

// Shows 0 for a disk numbered from the extended minors, since device_add_disk insists on minors
// being 0 there.
ssize_t disk_range_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", dev_to_disk(dev)->minors);
}

// A disk that takes no partitions has room for itself alone, hence 1. Otherwise it is the limit
// that add_partition enforces on partition numbers.
ssize_t disk_ext_range_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_NO_PART) ? 1 : DISK_MAX_PARTS);
}

ssize_t disk_removable_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_REMOVABLE) ? 1 : 0);
}

ssize_t disk_hidden_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_HIDDEN) ? 1 : 0);
}

// Looks at the disk's state alone, whereas part_ro_show also counts the block device's own flag.
ssize_t disk_ro_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", get_disk_ro(dev_to_disk(dev)) ? 1 : 0);
}

ssize_t disk_alignment_offset_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", bdev_alignment_offset(dev_to_disk(dev)->part0));
}

// Kept for readers that still expect the file: the value is fixed at 0, and the kernel log gets
// one warning.
ssize_t disk_capability_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	dev_warn_once(dev, "the capability attribute has been deprecated.\n");
	return sysfs_emit(buf, "0\n");
}

ssize_t diskseq_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_disk(dev)->diskseq);
}

// Tests the same conditions on which disk_scan_partitions answers -EINVAL; keep the two in step.
ssize_t partscan_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct gendisk *disk = dev_to_disk(dev);
	bool scan = !(disk->flags & (GENHD_FL_HIDDEN | GENHD_FL_NO_PART)) &&
		    !test_bit(GD_SUPPRESS_PART_SCAN, &disk->state);
	return sysfs_emit(buf, "%u\n", scan ? 1u : 0u);
}

ssize_t part_partition_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", bdev_partno(dev_to_bdev(dev)));
}

// The offset from the start of the disk in sectors, as add_partition stored it.
ssize_t part_start_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_bdev(dev)->bd_start_sect);
}

// Shows 1 if the partition itself or its whole disk is read-only, so a partition can be read-only
// on a writable disk.
ssize_t part_ro_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", bdev_ro(dev_to_bdev(dev)) ? 1 : 0);
}

ssize_t part_alignment_offset_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%u\n", (unsigned int)bdev_alignment_offset(dev_to_bdev(dev)));
}

ssize_t part_discard_alignment_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%u\n", bdev_discard_alignment(dev_to_bdev(dev)));
}

// Returning 0 makes the file read as empty; its presence is the information.
ssize_t whole_disk_show(struct device *dev, struct device_attribute *attr, char *buf) { return 0; }

struct device_attribute dev_attr_range = __ATTR(range, 0444, disk_range_show, nullptr);
struct device_attribute dev_attr_ext_range = __ATTR(ext_range, 0444, disk_ext_range_show, nullptr);
struct device_attribute dev_attr_removable = __ATTR(removable, 0444, disk_removable_show, nullptr);
struct device_attribute dev_attr_hidden = __ATTR(hidden, 0444, disk_hidden_show, nullptr);
struct device_attribute dev_attr_ro = __ATTR(ro, 0444, disk_ro_show, nullptr);
// Listed for disks and for partitions, as are stat and inflight; their show functions must
// therefore keep to dev_to_bdev and not assume a whole disk.
struct device_attribute dev_attr_size = __ATTR(size, 0444, part_size_show, nullptr);
struct device_attribute dev_attr_alignment_offset = __ATTR(alignment_offset, 0444, disk_alignment_offset_show, nullptr);
struct device_attribute dev_attr_discard_alignment =
	__ATTR(discard_alignment, 0444, disk_alignment_offset_show, nullptr);
struct device_attribute dev_attr_capability = __ATTR(capability, 0444, disk_capability_show, nullptr);
struct device_attribute dev_attr_stat = __ATTR(stat, 0444, part_stat_show, nullptr);
struct device_attribute dev_attr_inflight = __ATTR(inflight, 0444, part_inflight_show, nullptr);
struct device_attribute dev_attr_diskseq = __ATTR(diskseq, 0444, diskseq_show, nullptr);
struct device_attribute dev_attr_partscan = __ATTR(partscan, 0444, partscan_show, nullptr);
struct device_attribute dev_attr_events = __ATTR(events, 0444, disk_events_show, nullptr);
struct device_attribute dev_attr_events_async = __ATTR(events_async, 0444, disk_events_async_show, nullptr);
// The one writable attribute in these tables, hence mode 0644 and a store function.
struct device_attribute dev_attr_events_poll_msecs =
	__ATTR(events_poll_msecs, 0644, disk_events_poll_msecs_show, disk_events_poll_msecs_store);

// The closing null ends the list; new attributes go before it, or they are not created.
struct attribute *disk_attrs[] = {
	&dev_attr_range.attr,	  &dev_attr_ext_range.attr,	    &dev_attr_removable.attr,
	&dev_attr_hidden.attr,	  &dev_attr_ro.attr,		    &dev_attr_size.attr,
	&dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr, &dev_attr_capability.attr,
	&dev_attr_stat.attr,	  &dev_attr_inflight.attr,	    &dev_attr_diskseq.attr,
	&dev_attr_partscan.attr,  &dev_attr_events.attr,	    &dev_attr_events_async.attr,
	&dev_attr_events_poll_msecs.attr, nullptr,
};
const struct attribute_group disk_attr_group = {.attrs = disk_attrs};

struct device_attribute dev_attr_partition = __ATTR(partition, 0444, part_partition_show, nullptr);
struct device_attribute dev_attr_start = __ATTR(start, 0444, part_start_show, nullptr);
// The file is called ro, as on a disk, but the variable needs another name because its show
// function differs.
struct device_attribute dev_attr_part_ro = __ATTR(ro, 0444, part_ro_show, nullptr);
struct device_attribute dev_attr_part_alignment_offset =
	__ATTR(alignment_offset, 0444, part_alignment_offset_show, nullptr);
struct device_attribute dev_attr_part_discard_alignment =
	__ATTR(discard_alignment, 0444, part_discard_alignment_show, nullptr);
struct device_attribute dev_attr_whole_disk = __ATTR(whole_disk, 0444, whole_disk_show, nullptr);

struct attribute *part_attrs[] = {
	&dev_attr_partition.attr,	       &dev_attr_start.attr, &dev_attr_size.attr, &dev_attr_part_ro.attr,
	&dev_attr_part_alignment_offset.attr, &dev_attr_part_discard_alignment.attr, &dev_attr_stat.attr,
	&dev_attr_inflight.attr,	       nullptr,
};
const struct attribute_group part_attr_group = {.attrs = part_attrs};
const struct attribute_group *part_attr_groups[] = {&part_attr_group, nullptr};

// Kept out of part_attr_groups, as it is not meant for each partition: add_partition attaches it
// to those flagged ADDPART_FLAG_WHOLEDISK.
struct attribute *whole_disk_attrs[] = {&dev_attr_whole_disk.attr, nullptr};
const struct attribute_group whole_disk_group = {.attrs = whole_disk_attrs};

// PARTN is added for each partition, PARTNAME just where the partition carries metadata with a
// non-empty volume name.
int part_uevent_impl(const struct device *dev, struct kobj_uevent_env *env)
{
	const struct block_device *part = dev_to_bdev(dev);
	add_uevent_var(env, "PARTN=%u", bdev_partno(part));
	if (part->bd_meta_info && part->bd_meta_info->volname[0])
		add_uevent_var(env, "PARTNAME=%s", part->bd_meta_info->volname);
	return 0;
}

/* /proc/partitions and /proc/diskstats walk the disks of the class. */
void *disk_seqf_start(struct seq_file *seqf, loff_t *pos)
{
	auto *iter = static_cast<struct class_dev_iter *>(kmalloc(sizeof(struct class_dev_iter), GFP_KERNEL));
	if (!iter)
		return ERR_PTR(-ENOMEM);
	// Stored before the walk begins, so that disk_seqf_stop can free the iterator even when the
	// walk ends at once and null is returned.
	seqf->private_ = iter;
	// The type filter leaves out partitions, which belong to the same class.
	class_dev_iter_init(iter, &block_class, nullptr, &disk_type);
	struct device *dev;
	loff_t skip = *pos;
	// Each start walks again from the first disk. With *pos at 2 the body runs three times, skip
	// being tested as 2, 1 and 0, and the third disk is returned. A position past the last disk
	// gives null.
	do {
		dev = class_dev_iter_next(iter);
		if (!dev)
			return nullptr;
	} while (skip--);
	return dev_to_disk(dev);
}

// The position moves on even at the end of the list, so that a later start does not return the
// last disk again.
void *disk_seqf_next(struct seq_file *seqf, void *v, loff_t *pos)
{
	(*pos)++;
	struct device *dev = class_dev_iter_next(static_cast<struct class_dev_iter *>(seqf->private_));
	return dev ? dev_to_disk(dev) : nullptr;
}

void disk_seqf_stop(struct seq_file *seqf, void *v)
{
	auto *iter = static_cast<struct class_dev_iter *>(seqf->private_);
	// Null when start could not allocate the iterator. Resetting the pointer below keeps such a
	// failed start from leading to a second free of an old one.
	if (iter) {
		class_dev_iter_exit(iter);
		kfree(iter);
		seqf->private_ = nullptr;
	}
}

// The heading appears at position 0 alone, so a listing read in several pieces has it once; with
// no disks there is no heading either.
void *show_partition_start(struct seq_file *seqf, loff_t *pos)
{
	void *p = disk_seqf_start(seqf, pos);
	if (!IS_ERR_OR_NULL(p) && !*pos)
		seq_puts(seqf, "major minor  #blocks  name\n\n");
	return p;
}

int show_partition(struct seq_file *seqf, void *v)
{
	auto *sgp = static_cast<struct gendisk *>(v);
	// Disks without capacity and hidden disks are left out with all their partitions.
	if (!get_capacity(sgp) || (sgp->flags & GENHD_FL_HIDDEN))
		return 0;
	unsigned long idx;
	void *entry;
	rcu_read_lock();
	// Walks in slot order, so the whole disk's row comes before those of its partitions.
	xa_for_each(&sgp->part_tbl, idx, entry)
	{
		auto *part = static_cast<struct block_device *>(entry);
		if (!bdev_nr_sectors(part))
			continue;
		// Sizes are in blocks of 1 KiB, two sectors each: 2048 sectors print as 1024, and an odd
		// sector is dropped.
		seq_printf(seqf, "%4d  %7d %10llu %pg\n", MAJOR(part->bd_dev), MINOR(part->bd_dev),
			   (unsigned long long)(bdev_nr_sectors(part) >> 1), part);
	}
	rcu_read_unlock();
	return 0;
}

const struct seq_operations partitions_op = {
	.start = show_partition_start,
	.stop = disk_seqf_stop,
	.next = disk_seqf_next,
	.show = show_partition,
};

// Prints major, minor and name, then the same 17 figures in the same order as part_stat_show; a
// change to one needs the other changed too.
int diskstats_show(struct seq_file *seqf, void *v)
{
	auto *gp = static_cast<struct gendisk *>(v);
	unsigned long idx;
	void *entry;
	rcu_read_lock();
	xa_for_each(&gp->part_tbl, idx, entry)
	{
		auto *hd = static_cast<struct block_device *>(entry);
		// Unlike show_partition, this keeps a whole disk that has no capacity, and hidden disks as
		// well; just empty partitions are skipped.
		if (bdev_is_partition(hd) && !bdev_nr_sectors(hd))
			continue;
		struct disk_stats stat;
		unsigned int inflight = part_in_flight(hd);
		stat_refresh(hd, &stat);
		seq_printf(seqf, "%4d %7d %pg %lu %lu %lu %u %lu %lu %lu %u %u %u %u %lu %lu %lu %u %lu %u\n",
			   MAJOR(hd->bd_dev), MINOR(hd->bd_dev), hd, stat.ios[STAT_READ], stat.merges[STAT_READ],
			   stat.sectors[STAT_READ], stat_ms(stat.nsecs[STAT_READ]), stat.ios[STAT_WRITE],
			   stat.merges[STAT_WRITE], stat.sectors[STAT_WRITE], stat_ms(stat.nsecs[STAT_WRITE]), inflight,
			   jiffies_to_msecs(stat.io_ticks),
			   stat_ms(stat.nsecs[STAT_READ] + stat.nsecs[STAT_WRITE] + stat.nsecs[STAT_DISCARD] +
				   stat.nsecs[STAT_FLUSH]),
			   stat.ios[STAT_DISCARD], stat.merges[STAT_DISCARD], stat.sectors[STAT_DISCARD],
			   stat_ms(stat.nsecs[STAT_DISCARD]), stat.ios[STAT_FLUSH], stat_ms(stat.nsecs[STAT_FLUSH]));
	}
	rcu_read_unlock();
	return 0;
}

const struct seq_operations diskstats_op = {
	.start = disk_seqf_start,
	.stop = disk_seqf_stop,
	.next = disk_seqf_next,
	.show = diskstats_show,
};

int proc_genhd_init(void)
{
	proc_create_seq("diskstats", 0, nullptr, &diskstats_op);
	proc_create_seq("partitions", 0, nullptr, &partitions_op);
	return 0;
}

} // namespace

extern "C" {

// Ends in null like the other group lists. disk_type refers to it, so these files appear as part
// of adding the disk's device.
const struct attribute_group *disk_attr_groups[] = {&disk_attr_group, &blk_integrity_attr_group, nullptr};
const struct attribute_group *part_whole_disk_groups[] = {&whole_disk_group, nullptr};

// Replaces the weak part_type of genhd_provisional.cpp at link time. Its release hook is the one
// that add_partition also sets on the device itself.
const struct device_type part_type = {
	.name = "partition",
	.groups = part_attr_groups,
	.uevent = part_uevent_impl,
	.release = part_release,
};

// Overwrites stat with the sums over the possible CPUs. Requests in flight are not summed: that
// field stays 0 and callers ask part_in_flight. As no lock is taken, the figures may come from
// slightly different moments.
void part_stat_read_all(struct block_device *part, struct disk_stats *stat)
{
	memset(stat, 0, sizeof(*stat));
	unsigned int cpu;
	for_each_possible_cpu(cpu)
	{
		struct disk_stats *ptr = per_cpu_ptr(part->bd_stats, cpu);
		for (int group = 0; group < NR_STAT_GROUPS; group++) {
			stat->nsecs[group] += ptr->nsecs[group];
			stat->sectors[group] += ptr->sectors[group];
			stat->ios[group] += ptr->ios[group];
			stat->merges[group] += ptr->merges[group];
		}
		stat->io_ticks += ptr->io_ticks;
	}
}

} // extern "C"

// Runs after the subsys level at which genhd_device_init registers block_class, which the
// iterators walk.
device_initcall(proc_genhd_init);
