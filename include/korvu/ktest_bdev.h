/* In-kernel tests on a disk the host attached: open it by path, waiting
 * for its controller to bring it up, with the block size the test uses. */
#pragma once

#include <korvu/blkdev.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/file.h>
#include <korvu/ktest.h>

/* The opened device, or null with the failure reported on t. */
static inline struct file *ktest_open_bdev(struct ktest *t, const char *path, blk_mode_t mode, unsigned blocksize)
{
	dev_t dev = 0;
	/* The controller is brought up by its own work: wait for it. */
	for (int i = 0; i < 600 && early_lookup_bdev(path, &dev); i++)
		msleep(100);
	if (!dev) {
		ktest_fail(t, __FILE__, __LINE__, path);
		return nullptr;
	}
	struct file *f = bdev_file_open_by_dev(dev, mode, t, nullptr);
	if (IS_ERR(f)) {
		ktest_fail(t, __FILE__, __LINE__, "bdev_file_open_by_dev");
		return nullptr;
	}
	if (set_blocksize(f, blocksize)) {
		ktest_fail(t, __FILE__, __LINE__, "set_blocksize");
		bdev_fput(f);
		return nullptr;
	}
	return f;
}
