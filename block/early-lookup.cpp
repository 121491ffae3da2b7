/* Finding the root device by the name the command line gives it, before
 * any /dev is mounted: "/dev/NAME" or "NAME", "MAJOR:MINOR", a hexadecimal
 * device number, or "PARTUUID=" with the partition's UUID. */
#include <korvu/blkdev.h>
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/kdev_t.h>
#include <korvu/kstrtox.h>
#include <korvu/printk.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

namespace {

/* The device of the class "block" with this name, or 0. */
dev_t devt_by_name(const char *name, bool (*match)(struct device *dev, const char *name))
{
	struct class_dev_iter iter;
	struct device *dev;
	dev_t devt = 0;
	class_dev_iter_init(&iter, &block_class, nullptr, nullptr);
	while ((dev = class_dev_iter_next(&iter))) {
		if (match(dev, name) && dev_to_bdev(dev)->bd_dev) {
			devt = dev_to_bdev(dev)->bd_dev;
			break;
		}
	}
	class_dev_iter_exit(&iter);
	return devt;
}

bool match_name(struct device *dev, const char *name) { return !strcmp(dev_name(dev), name); }

bool match_partuuid(struct device *dev, const char *uuid)
{
	struct block_device *bdev = dev_to_bdev(dev);
	return bdev->bd_meta_info && !strcasecmp(bdev->bd_meta_info->uuid, uuid);
}

} // namespace

extern "C" {

int early_lookup_bdev(const char *pathname, dev_t *dev)
{
	if (!strncmp(pathname, "PARTUUID=", 9)) {
		*dev = devt_by_name(pathname + 9, match_partuuid);
		return *dev ? 0 : -ENODEV;
	}
	unsigned int maj, min;
	char dummy;
	if (sscanf(pathname, "%u:%u%c", &maj, &min, &dummy) == 2) {
		if (maj >= (1u << 12) || min > MINORMASK)
			return -EINVAL;
		*dev = MKDEV(maj, min);
		return 0;
	}
	const char *name = pathname;
	if (!strncmp(name, "/dev/", 5))
		name += 5;
	*dev = devt_by_name(name, match_name);
	if (*dev)
		return 0;
	/* A bare hexadecimal number is a device number. */
	unsigned long long n;
	if (name == pathname && !kstrtoull(name, 16, &n) && n <= 0xffffffffull) {
		*dev = (dev_t)n;
		return 0;
	}
	return name == pathname && !strchr(name, '/') ? -ENODEV : (strncmp(pathname, "/dev/", 5) ? -EINVAL : -ENODEV);
}

void printk_all_partitions(void)
{
	struct class_dev_iter iter;
	struct device *dev;
	class_dev_iter_init(&iter, &block_class, nullptr, nullptr);
	while ((dev = class_dev_iter_next(&iter))) {
		struct block_device *bdev = dev_to_bdev(dev);
		if (!bdev_nr_sectors(bdev))
			continue;
		printk("%s%s %10llu %pg %s\n", bdev_is_partition(bdev) ? "  " : "", dev_name(dev),
		       (unsigned long long)(bdev_nr_sectors(bdev) >> 1), bdev,
		       bdev->bd_meta_info ? bdev->bd_meta_info->uuid : "");
	}
	class_dev_iter_exit(&iter);
}

} // extern "C"
