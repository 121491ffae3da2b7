// Stand-ins for the device services the root mounting asks.
//
// Provisional: there is no device core with asynchronous probing and no
// block layer yet, so nothing is ever being probed, no name resolves to a
// block device, there are no partitions to list, and there is no devtmpfs
// to mount. The device core, the block layer's early name lookup and
// devtmpfs replace these.
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/string.h>

#include "do_mounts.h"

extern "C" {

__weak void wait_for_device_probe(void) {}

__weak bool driver_probe_done(void) { return true; }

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

__weak int devtmpfs_mount(void) { return 0; }

} // extern "C"
