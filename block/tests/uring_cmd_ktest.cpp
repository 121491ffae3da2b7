// The 32-bit pointer ioctl helper of block drivers. (The ring's discard
// command is shown through a real ring by the user ring test.)
#include <korvu/blkdev.h>
#include <korvu/err.h>
#include <korvu/ktest.h>

#include "../../drivers/block/testblk.h"

namespace uring_cmd_ktest {
namespace {

constexpr sector_t SECTORS = 2048;
int ioctl_seen_cmd;
unsigned long ioctl_seen_arg;

int recording_ioctl(struct block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg)
{
	ioctl_seen_cmd = (int)cmd;
	ioctl_seen_arg = arg;
	return 17;
}

} // namespace

KTEST(disks, compat_pointer_ioctl_hands_the_argument_on)
{
	struct testblk_config cfg = {};
	cfg.nr_hw_queues = 1;
	cfg.nr_sectors = SECTORS;
	struct testblk *tb = testblk_create(&cfg);
	KTEST_ASSERT(t, !IS_ERR(tb));

	/* The pointer helper hands the driver the argument as it came, and
	 * says when the driver has no ioctl. */
	KTEST_EXPECT_EQ(t, blkdev_compat_ptr_ioctl(tb->disk->part0, BLK_OPEN_READ, 0x1234, 0xfffff000u), -ENOIOCTLCMD);
	struct block_device_operations ops = {};
	ops.ioctl = recording_ioctl;
	const struct block_device_operations *saved = tb->disk->fops;
	tb->disk->fops = &ops;
	KTEST_EXPECT_EQ(t, blkdev_compat_ptr_ioctl(tb->disk->part0, BLK_OPEN_READ, 0x1234, 0xfffff000u), 17);
	KTEST_EXPECT_EQ(t, ioctl_seen_cmd, 0x1234);
	KTEST_EXPECT_EQ(t, ioctl_seen_arg, 0xfffff000ul);
	tb->disk->fops = saved;
	testblk_destroy(tb);
}

} // namespace uring_cmd_ktest
