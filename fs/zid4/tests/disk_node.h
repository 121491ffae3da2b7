// The device node of an NVMe namespace the host attached, for the disk
// boot's in-kernel cases: mounts look their source up by path.
#pragma once

#include <korvu/blkdev.h>
#include <korvu/delay.h>
#include <korvu/init_syscalls.h>
#include <korvu/kdev_t.h>
#include <korvu/ktest.h>
#include <korvu/stat.h>

namespace zid4_disk_node {

/* Made once the disk's controller has brought it up. */
inline bool device_node(struct ktest *t, const char *dev, const char *node)
{
	dev_t devt = 0;
	for (int i = 0; i < 600 && early_lookup_bdev(dev, &devt); i++)
		msleep(100);
	KTEST_EXPECT(t, devt != 0);
	if (!devt)
		return false;
	int err = init_mknod(node, S_IFBLK | 0600, new_encode_dev(devt));
	KTEST_EXPECT(t, err == 0 || err == -EEXIST);
	return err == 0 || err == -EEXIST;
}

} // namespace zid4_disk_node
