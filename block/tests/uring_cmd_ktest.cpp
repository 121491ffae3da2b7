// A submission-ring discard on a memory disk that discards 32 KiB per
// bio: malformed entries and ranges are refused at once, a good range is
// zeroed and completes from its last bio, a device error becomes the
// result (a non-blocking one told to try again is issued again,
// blocking), and a non-blocking command larger than one discard bio can
// carry is refused without any I/O. And the 32-bit pointer ioctl helper.
#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/completion.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/io_uring/cmd.h>
#include <korvu/ktest.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <uapi/korvu/blkdev.h>

#include "../../drivers/block/testblk.h"

namespace uring_cmd_ktest {
namespace {

constexpr sector_t SECTORS = 2048;
constexpr u64 DISCARD_BIO = 64 * 512;

struct cmd_run {
	struct io_uring_sqe sqe;
	struct io_uring_cmd cmd;
};

/* Issues the command; the result the issuer sees in the end. */
ssize_t issue(struct file *f, cmd_run *r, unsigned int issue_flags, int *immediate)
{
	r->cmd.file = f;
	r->cmd.sqe = &r->sqe;
	r->cmd.res = 1;
	init_completion(&r->cmd.completed);
	int ret = blkdev_uring_cmd(&r->cmd, issue_flags);
	*immediate = ret;
	if (ret != -EIOCBQUEUED)
		return ret;
	wait_for_completion(&r->cmd.completed);
	return r->cmd.res;
}

bool all_zero(const u8 *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

unsigned discards_of(struct testblk *tb)
{
	static struct testblk_event ev[TESTBLK_LOG_SIZE];
	unsigned n = testblk_events(tb, ev, TESTBLK_LOG_SIZE), count = 0;
	for (unsigned i = 0; i < n; i++)
		count += ev[i].op == REQ_OP_DISCARD;
	return count;
}

int ioctl_seen_cmd;
unsigned long ioctl_seen_arg;

int recording_ioctl(struct block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg)
{
	ioctl_seen_cmd = (int)cmd;
	ioctl_seen_arg = arg;
	return 17;
}

} // namespace

KTEST(disks, ring_discard_checks_its_entry_and_completes_from_its_last_bio)
{
	struct testblk_config cfg = {};
	cfg.nr_hw_queues = 1;
	cfg.nr_sectors = SECTORS;
	cfg.completion = TESTBLK_COMPLETE_SOFTIRQ;
	cfg.lim.max_hw_discard_sectors = DISCARD_BIO >> 9;
	struct testblk *tb = testblk_create(&cfg);
	KTEST_ASSERT(t, !IS_ERR(tb));
	struct file *f = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
	KTEST_ASSERT(t, f);
	f->f_mapping = tb->disk->part0->bd_mapping;
	f->f_inode = f->f_mapping->host;
	f->f_op = &def_blk_fops;
	f->f_mode = FM_READ | FM_WRITE;
	memset(tb->data, 0x5a, SECTORS << 9);

	static const struct {
		const char *what;
		u32 op;
		u64 addr, addr3;
		u16 ioprio;
		u32 len, pad1, rw_flags, file_index;
		int err;
	} refused[] = {
		{"another command", 0x1201, 0, 4096, 0, 0, 0, 0, 0, -EINVAL},
		{"a priority", BLOCK_URING_DISCARD, 0, 4096, 1, 0, 0, 0, 0, -EINVAL},
		{"a length field", BLOCK_URING_DISCARD, 0, 4096, 0, 8, 0, 0, 0, -EINVAL},
		{"padding", BLOCK_URING_DISCARD, 0, 4096, 0, 0, 1, 0, 0, -EINVAL},
		{"read-write flags", BLOCK_URING_DISCARD, 0, 4096, 0, 0, 0, 2, 0, -EINVAL},
		{"a file index", BLOCK_URING_DISCARD, 0, 4096, 0, 0, 0, 0, 3, -EINVAL},
		{"off the block", BLOCK_URING_DISCARD, 100, 4096, 0, 0, 0, 0, 0, -EINVAL},
		{"empty", BLOCK_URING_DISCARD, 4096, 0, 0, 0, 0, 0, 0, -EINVAL},
		{"past the end", BLOCK_URING_DISCARD, (SECTORS << 9) - 512, 1024, 0, 0, 0, 0, 0, -EINVAL},
		{"wrapping", BLOCK_URING_DISCARD, 4096, ~0ull - 511, 0, 0, 0, 0, 0, -EINVAL},
	};
	testblk_reset_stats(tb);
	for (const auto &c : refused) {
		cmd_run r = {};
		r.cmd.cmd_op = c.op;
		r.sqe.ioprio = c.ioprio;
		r.sqe.__pad1 = c.pad1;
		r.sqe.addr = c.addr;
		r.sqe.len = c.len;
		r.sqe.rw_flags = c.rw_flags;
		r.sqe.file_index = c.file_index;
		r.sqe.addr3 = c.addr3;
		int now;
		ssize_t ret = issue(f, &r, 0, &now);
		if (ret != c.err)
			pr_err("ring discard %s: %zd, want %d\n", c.what, ret, c.err);
		KTEST_EXPECT_EQ(t, ret, (ssize_t)c.err);
	}
	KTEST_EXPECT_EQ(t, discards_of(tb), 0u);
	KTEST_EXPECT(t, !all_zero(tb->data, SECTORS << 9));

	/* Without write access, and on a read-only device. */
	cmd_run r = {};
	r.cmd.cmd_op = BLOCK_URING_DISCARD;
	r.sqe.addr = 4096;
	r.sqe.addr3 = 4096;
	int now;
	f->f_mode = FM_READ;
	KTEST_EXPECT_EQ(t, issue(f, &r, 0, &now), (ssize_t)-EBADF);
	f->f_mode = FM_READ | FM_WRITE;

	/* Three bios' worth, blocking: zeroes exactly there. */
	r.sqe.addr = 8192;
	r.sqe.addr3 = 3 * DISCARD_BIO;
	testblk_reset_stats(tb);
	KTEST_EXPECT_EQ(t, issue(f, &r, 0, &now), (ssize_t)0);
	KTEST_EXPECT_EQ(t, now, -EIOCBQUEUED);
	KTEST_EXPECT_EQ(t, discards_of(tb), 3u);
	KTEST_EXPECT(t, all_zero(tb->data + 8192, 3 * DISCARD_BIO));
	KTEST_EXPECT_EQ(t, tb->data[8191], (u8)0x5a);
	KTEST_EXPECT_EQ(t, tb->data[8192 + 3 * DISCARD_BIO], (u8)0x5a);

	/* Non-blocking: one discard bio covers the range (the queue's limits
	 * split it), so it goes. */
	memset(tb->data, 0x5a, SECTORS << 9);
	testblk_reset_stats(tb);
	KTEST_EXPECT_EQ(t, issue(f, &r, IO_URING_F_NONBLOCK, &now), (ssize_t)0);
	KTEST_EXPECT_EQ(t, now, -EIOCBQUEUED);
	KTEST_EXPECT_EQ(t, discards_of(tb), 3u);
	KTEST_EXPECT(t, all_zero(tb->data + 8192, 3 * DISCARD_BIO));
	/* A range larger than one bio can carry (more than 4 GiB, on a disk
	 * that claims 16 GiB): refused without blocking, nothing sent. */
	set_capacity(tb->disk, 32ull << 21);
	r.sqe.addr = 0;
	r.sqe.addr3 = 8ull << 30;
	testblk_reset_stats(tb);
	KTEST_EXPECT_EQ(t, issue(f, &r, IO_URING_F_NONBLOCK, &now), (ssize_t)-EAGAIN);
	KTEST_EXPECT_EQ(t, now, -EAGAIN);
	KTEST_EXPECT_EQ(t, discards_of(tb), 0u);
	set_capacity(tb->disk, SECTORS);
	r.sqe.addr = 8192;

	/* A non-blocking command the device sends back to be tried again is
	 * issued again, blocking, and then succeeds. */
	r.sqe.addr3 = DISCARD_BIO;
	memset(tb->data, 0x5a, SECTORS << 9);
	tb->fail_status = BLK_STS_AGAIN;
	atomic_set(&tb->fail_count, 1);
	testblk_reset_stats(tb);
	KTEST_EXPECT_EQ(t, issue(f, &r, IO_URING_F_NONBLOCK, &now), (ssize_t)0);
	KTEST_EXPECT_EQ(t, discards_of(tb), 2u);
	KTEST_EXPECT(t, all_zero(tb->data + 8192, DISCARD_BIO));
	tb->fail_status = BLK_STS_IOERR;
	/* Blocking, the same answer is the command's error. */
	atomic_set(&tb->fail_count, 1);
	tb->fail_status = BLK_STS_AGAIN;
	KTEST_EXPECT_EQ(t, issue(f, &r, 0, &now), (ssize_t)-EAGAIN);
	tb->fail_status = BLK_STS_IOERR;

	/* A device error on one of the bios is the command's result. */
	r.sqe.addr3 = 2 * DISCARD_BIO;
	tb->fail_sector = (8192 + DISCARD_BIO) >> 9;
	atomic_set(&tb->fail_count, 1);
	KTEST_EXPECT_EQ(t, issue(f, &r, 0, &now), (ssize_t)-EIO);
	tb->fail_sector = (sector_t)-1;
	atomic_set(&tb->fail_count, 0);

	set_disk_ro(tb->disk, true);
	KTEST_EXPECT_EQ(t, issue(f, &r, 0, &now), (ssize_t)-EPERM);
	set_disk_ro(tb->disk, false);
	kfree(f);
	testblk_destroy(tb);

	/* A disk that does not discard. */
	cfg.lim.max_hw_discard_sectors = 0;
	tb = testblk_create(&cfg);
	KTEST_ASSERT(t, !IS_ERR(tb));
	struct file g = {};
	g.f_mapping = tb->disk->part0->bd_mapping;
	g.f_inode = g.f_mapping->host;
	g.f_mode = FM_READ | FM_WRITE;
	KTEST_EXPECT_EQ(t, issue(&g, &r, 0, &now), (ssize_t)-EOPNOTSUPP);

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
