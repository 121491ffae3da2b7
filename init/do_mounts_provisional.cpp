// Stand-ins for the device services the root mounting asks.
//
// Provisional: there is no block layer yet, so no name resolves to a
// block device and there are no partitions to list. The block layer's
// early name lookup replaces these.
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/string.h>

#include "do_mounts.h"

extern "C" {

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
