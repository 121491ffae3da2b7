/* Until disk registration: no disk is registered, so no root= name
 * resolves to a device and there are no partitions to print; the block
 * class and the partition type exist but no device has them. The disk
 * registry replaces these by name. */
#include <korvu/blkdev.h>
#include <korvu/compiler.h>
#include <korvu/device.h>
#include <korvu/device/class.h>
#include <korvu/errno.h>
#include <korvu/string.h>

extern "C" {

__weak extern const struct class_ block_class = {.name = "block"};
__weak extern const struct device_type part_type = {.name = "partition"};

__weak int early_lookup_bdev(const char *pathname, dev_t *dev)
{
	/* Device names are "/dev/NAME", "PARTUUID=...", "PARTLABEL=..." or
	 * "MAJOR:MINOR"; anything else names no device at all. */
	if (!strncmp(pathname, "/dev/", 5) || !strncmp(pathname, "PARTUUID=", 9) ||
	    !strncmp(pathname, "PARTLABEL=", 10) || strchr(pathname, ':'))
		return -ENODEV;
	return -EINVAL;
}

__weak void printk_all_partitions(void) {}

} // extern "C"
