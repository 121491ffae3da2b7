// NVMe namespaces the host made, for in-kernel cases: a device node once
// the controller brought the disk up, and internal mounts of it that go
// at once when dropped, as the next case (or mount) needs them gone.
#pragma once

#include <korvu/blkdev.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/init_syscalls.h>
#include <korvu/kdev_t.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/printk.h>
#include <korvu/string.h>

#include "../zid4.h"

namespace zid4_disk_nodes {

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

/* Mounted read-only: a case that writes clears SB_RDONLY itself. The
 * options are parsed in place, so each mount gets its own copy. */
inline struct vfsmount *mount_node(const char *node, const char *options = nullptr)
{
	char copy[64];
	if (options)
		strscpy(copy, options, sizeof(copy));
	struct vfsmount *mnt = vfs_kern_mount(&zid4_fs_type, SB_RDONLY, node, options ? copy : nullptr);
	if (!IS_ERR(mnt))
		mnt->mnt_flags |= MNT_INTERNAL;
	return mnt;
}

/* "/dev/nvme0n2" → "/zid4kt-nvme0n2". */
inline const char *node_of(const char *dev)
{
	static char names[4][32];
	static int next;
	char *n = names[next++ & 3];
	snprintf(n, 32, "/zid4kt-%s", strrchr(dev, '/') + 1);
	return n;
}

} // namespace zid4_disk_nodes
