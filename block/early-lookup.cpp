/* Finding the root device by the name the command line gives it, before
 * any /dev exists, among the disks already registered: "PARTUUID=" (with
 * an optional "/PARTNROFF=" offset), "PARTLABEL=", "/dev/NAME",
 * "MAJOR:MINOR" and the old hexadecimal device number. The partition
 * listing printed when the root cannot be mounted uses that notation. */
#include <korvu/blkdev.h>
#include <korvu/ctype.h>
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/kdev_t.h>
#include <korvu/kstrtox.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

namespace {

/* The first device of the class that match accepts, or 0. */
template <typename Match> dev_t find_block_dev(Match match)
{
	struct class_dev_iter iter;
	struct device *dev;
	dev_t devt = 0;
	class_dev_iter_init(&iter, &block_class, nullptr, nullptr);
	while ((dev = class_dev_iter_next(&iter))) {
		if (match(dev)) {
			devt = dev->devt;
			break;
		}
	}
	class_dev_iter_exit(&iter);
	return devt;
}

int devt_from_partuuid(const char *uuid_str, dev_t *devt)
{
	const char *slash = strchr(uuid_str, '/');
	size_t len = slash ? (size_t)(slash - uuid_str) : strlen(uuid_str);
	int offset = 0;
	bool has_offset = false;
	if (slash) {
		char c = 0;
		if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &c) != 1)
			goto out_invalid;
		has_offset = true;
	}
	if (!len)
		goto out_invalid;
	{
		struct device *found = nullptr;
		struct class_dev_iter iter;
		struct device *dev;
		class_dev_iter_init(&iter, &block_class, nullptr, nullptr);
		while ((dev = class_dev_iter_next(&iter))) {
			struct block_device *bdev = dev_to_bdev(dev);
			if (bdev->bd_meta_info && !strncasecmp(uuid_str, bdev->bd_meta_info->uuid, len)) {
				found = get_device(dev);
				break;
			}
		}
		class_dev_iter_exit(&iter);
		if (!found)
			return -ENODEV;
		if (has_offset) {
			struct block_device *bdev = dev_to_bdev(found);
			*devt = part_devt(bdev->bd_disk, (u8)(bdev_partno(bdev) + offset));
		} else {
			*devt = found->devt;
		}
		put_device(found);
		return 0;
	}
out_invalid:
	pr_err("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
	return -EINVAL;
}

int devt_from_partlabel(const char *label, dev_t *devt)
{
	*devt = find_block_dev([label](struct device *dev) {
		struct block_device *bdev = dev_to_bdev(dev);
		return bdev->bd_meta_info && !strcmp(label, reinterpret_cast<const char *>(bdev->bd_meta_info->volname));
	});
	return *devt ? 0 : -ENODEV;
}

/* A disk of that name gives its first minor + part while part is below
 * its minors; otherwise an existing partition of that number. */
dev_t blk_lookup_devt(const char *name, int partno)
{
	dev_t devt = 0;
	struct class_dev_iter iter;
	struct device *dev;
	class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
	while ((dev = class_dev_iter_next(&iter))) {
		struct gendisk *disk = dev_to_disk(dev);
		if (strcmp(dev_name(dev), name))
			continue;
		if (partno < disk->minors) {
			/* A later disk of the same name wins. */
			devt = MKDEV(MAJOR(dev->devt), MINOR(dev->devt) + (unsigned int)partno);
		} else {
			devt = part_devt(disk, (u8)partno);
			if (devt)
				break;
		}
	}
	class_dev_iter_exit(&iter);
	return devt;
}

int devt_from_devname(const char *name, dev_t *devt)
{
	char s[32];
	if (strlen(name) > 31)
		return -EINVAL;
	strscpy(s, name, sizeof(s));
	for (char *p = s; *p; p++)
		if (*p == '/')
			*p = '!';
	*devt = blk_lookup_devt(s, 0);
	if (*devt)
		return 0;
	/* Trailing digits not starting with 0, after something else. */
	char *p = s + strlen(s);
	while (p > s && isdigit(p[-1]))
		p--;
	if (p == s || !*p || *p == '0')
		return -ENODEV;
	int part = (int)simple_strtoul(p, nullptr, 10);
	*p = '\0';
	*devt = blk_lookup_devt(s, part);
	if (*devt)
		return 0;
	/* "nvme0n1p2": the disk is "nvme0n1". */
	if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p')
		return -ENODEV;
	p[-1] = '\0';
	*devt = blk_lookup_devt(s, part);
	return *devt ? 0 : -ENODEV;
}

int devt_from_devnum(const char *name, dev_t *devt)
{
	unsigned int maj, min, offset;
	char dummy;
	if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2 ||
	    sscanf(name, "%u:%u:%u:%c", &maj, &min, &offset, &dummy) == 3) {
		if (maj >= (1u << 12) || min > MINORMASK)
			return -EINVAL;
		*devt = MKDEV(maj, min);
		return 0;
	}
	char *p;
	unsigned long n = simple_strtoul(name, &p, 16);
	if (*p || p == name)
		return -EINVAL;
	/* The old encoding: minor bits 0-7 and 20-31, major bits 8-19. */
	u32 old = (u32)n;
	*devt = MKDEV((old & 0xfff00) >> 8, (old & 0xff) | ((old >> 12) & 0xfff00));
	return 0;
}

} // namespace

extern "C" {

int early_lookup_bdev(const char *pathname, dev_t *dev)
{
	if (!strncmp(pathname, "PARTUUID=", 9))
		return devt_from_partuuid(pathname + 9, dev);
	if (!strncmp(pathname, "PARTLABEL=", 10))
		return devt_from_partlabel(pathname + 10, dev);
	if (!strncmp(pathname, "/dev/", 5))
		return devt_from_devname(pathname + 5, dev);
	return devt_from_devnum(pathname, dev);
}

void printk_all_partitions(void)
{
	struct class_dev_iter iter;
	struct device *dev;
	class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
	while ((dev = class_dev_iter_next(&iter))) {
		struct gendisk *disk = dev_to_disk(dev);
		if (!get_capacity(disk) || (disk->flags & GENHD_FL_HIDDEN))
			continue;
		unsigned long idx;
		void *entry;
		rcu_read_lock();
		xa_for_each(&disk->part_tbl, idx, entry)
		{
			auto *part = static_cast<struct block_device *>(entry);
			if (!bdev_nr_sectors(part))
				continue;
			char devt_buf[16];
			unsigned int maj = MAJOR(part->bd_dev), min = MINOR(part->bd_dev);
			if (maj <= 0xff && min <= 0xff)
				snprintf(devt_buf, sizeof(devt_buf), "%02x%02x", maj, min);
			else
				snprintf(devt_buf, sizeof(devt_buf), "%03x:%05x", maj, min);
			printk("%s%-9s %10llu %pg %s", bdev_is_partition(part) ? "  " : "", devt_buf,
			       (unsigned long long)(bdev_nr_sectors(part) >> 1), part,
			       part->bd_meta_info ? part->bd_meta_info->uuid : "");
			struct device *parent = dev->parent;
			if (bdev_is_partition(part))
				printk(KERN_CONT "\n");
			else if (parent && parent->driver)
				printk(KERN_CONT " driver: %s\n", parent->driver->name);
			else
				printk(KERN_CONT " (driver?)\n");
		}
		rcu_read_unlock();
	}
	class_dev_iter_exit(&iter);
}

} // extern "C"
