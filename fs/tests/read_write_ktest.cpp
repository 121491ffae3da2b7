// The kernel read and write entries on files whose operations record what
// they were asked: the request set-up, the count limit, the position
// hand-back, the area check, and files that kernel callers cannot use.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/sched.h>
#include <korvu/task_work.h>
#include <korvu/uio.h>

#include "testfs.h"

namespace {

/* What the last operation saw, and what it answers. */
struct seen {
	size_t count;
	loff_t pos;
	int flags;
	u16 ioprio;
	bool sync;
	ssize_t answer; /* < 0: fail after moving the position */
} last;

ssize_t recording_op(struct kiocb *iocb, struct iov_iter *iter)
{
	last.count = iov_iter_count(iter);
	last.pos = iocb->ki_pos;
	last.flags = iocb->ki_flags;
	last.ioprio = iocb->ki_ioprio;
	last.sync = is_sync_kiocb(iocb);
	/* Claims the transfer without touching memory, so counts far larger
	 * than any buffer can be checked. */
	ssize_t done = last.answer ? last.answer : (ssize_t)last.count;
	iocb->ki_pos += done < 0 ? 7 : done;
	return done;
}

ssize_t buffer_read(struct file *, char *, size_t, loff_t *) { return 0; }

const struct file_operations iter_fops = {
	.read_iter = recording_op,
	.write_iter = recording_op,
};

/* Buffer operations only: the kernel entries refuse these. */
const struct file_operations buffer_fops = {
	.read = buffer_read,
};

const struct file_operations unsigned_fops = {
	.read_iter = recording_op,
	.write_iter = recording_op,
	.fop_flags = FOP_F_UNSIGNED_OFFSET,
};

struct file *open_recording(struct vfsmount *mnt, int flags, const struct file_operations *fops)
{
	struct inode *inode = new_inode(mnt->mnt_sb);

	if (!inode)
		return (struct file *)ERR_PTR(-ENOMEM);
	inode->i_mode = S_IFREG | 0600;
	struct file *f = alloc_file_pseudo(inode, mnt, "rw", flags, fops);
	if (IS_ERR(f))
		iput(inode);
	return f;
}

void close_file(struct file *f)
{
	fput(f);
	if (current->flags & PF_KTHREAD)
		flush_delayed_fput();
	else
		task_work_run();
}

} // namespace

KTEST(read_write, requests_start_from_the_files_flags_and_the_callers_priority)
{
	struct vfsmount *mnt = testfs_kern_mount();
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct file *f = open_recording(mnt, O_WRONLY | O_APPEND | O_DSYNC, &iter_fops);
	KTEST_ASSERT(t, !IS_ERR(f));
	char buf[32] = "data";
	loff_t pos = 100;

	last = {};
	KTEST_EXPECT_EQ(t, kernel_write(f, buf, 4, &pos), 4);
	KTEST_EXPECT_EQ(t, last.pos, 100);
	KTEST_EXPECT_EQ(t, pos, 104);
	KTEST_EXPECT_EQ(t, last.flags, KI_F_APPEND | KI_F_DSYNC);
	KTEST_EXPECT(t, last.sync);
	/* A best-effort task at nice 0: class 2, level 4. */
	if (current->policy == SCHED_NORMAL && current->static_prio == DEFAULT_PRIO)
		KTEST_EXPECT_EQ(t, last.ioprio, (u16)(2 << 13 | 4));

	close_file(f);
	kern_unmount(mnt);
}

KTEST(read_write, counts_are_cut_and_failures_leave_the_position)
{
	struct vfsmount *mnt = testfs_kern_mount();
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct file *f = open_recording(mnt, O_RDWR, &iter_fops);
	KTEST_ASSERT(t, !IS_ERR(f));
	char buf[8] = {};
	loff_t pos = 0;

	last = {};
	KTEST_EXPECT_EQ(t, kernel_read(f, buf, (size_t)RW_MAX_BYTES + 4096, &pos), RW_MAX_BYTES);
	KTEST_EXPECT_EQ(t, last.count, (size_t)RW_MAX_BYTES);
	KTEST_EXPECT_EQ(t, pos, RW_MAX_BYTES);
	pos = 0;
	KTEST_EXPECT_EQ(t, kernel_write(f, buf, (size_t)RW_MAX_BYTES + 1, &pos), RW_MAX_BYTES);
	KTEST_EXPECT_EQ(t, last.count, (size_t)RW_MAX_BYTES);

	/* The operation moved ki_pos and then failed: the caller's position
	 * stays. */
	last.answer = -EIO;
	pos = 50;
	KTEST_EXPECT_EQ(t, kernel_write(f, buf, 8, &pos), -EIO);
	KTEST_EXPECT_EQ(t, pos, 50);
	KTEST_EXPECT_EQ(t, kernel_read(f, buf, 8, &pos), -EIO);
	KTEST_EXPECT_EQ(t, pos, 50);

	/* A short transfer advances by what moved. */
	last.answer = 3;
	KTEST_EXPECT_EQ(t, kernel_read(f, buf, 8, &pos), 3);
	KTEST_EXPECT_EQ(t, pos, 53);

	/* Without a position the request starts at 0. */
	last.answer = 0;
	KTEST_EXPECT_EQ(t, kernel_read(f, buf, 8, nullptr), 8);
	KTEST_EXPECT_EQ(t, last.pos, 0);

	close_file(f);
	kern_unmount(mnt);
}

KTEST(read_write, area_check_refuses_bad_ranges_before_the_operation)
{
	struct vfsmount *mnt = testfs_kern_mount();
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct file *f = open_recording(mnt, O_RDWR, &iter_fops);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct file *u = open_recording(mnt, O_RDWR, &unsigned_fops);
	KTEST_ASSERT(t, !IS_ERR(u));
	char buf[8] = {};

	struct {
		const char *what;
		struct file *file;
		loff_t pos;
		size_t count;
		int error;
	} cases[] = {
		{"negative count", f, 0, (size_t)-1, -EINVAL},
		{"negative position", f, -1, 1, -EINVAL},
		{"range past the largest offset", f, OFFSET_MAX - 3, 8, -EINVAL},
		{"range up to the largest offset", f, OFFSET_MAX - 8, 8, 0},
		{"unsigned: negative position", u, -16, 8, 0},
		{"unsigned: reaching the top of the space", u, -16, 16, -EOVERFLOW},
		{"unsigned: past the signed range", u, OFFSET_MAX - 3, 8, 0},
	};
	for (auto &c : cases) {
		for (int dir = READ; dir <= WRITE; dir++) {
			int got = rw_verify_area(dir, c.file, &c.pos, c.count);
			if (got != c.error)
				ktest_fail(t, __FILE__, __LINE__, c.what);
		}
	}

	/* A refused range never reaches the operation. */
	last = {};
	loff_t pos = -1;
	KTEST_EXPECT_EQ(t, kernel_read(f, buf, 8, &pos), -EINVAL);
	KTEST_EXPECT_EQ(t, kernel_write(f, buf, 8, &pos), -EINVAL);
	KTEST_EXPECT_EQ(t, last.count, 0u);

	close_file(u);
	close_file(f);
	kern_unmount(mnt);
}

KTEST(read_write, kernel_callers_need_iterator_operations)
{
	struct vfsmount *mnt = testfs_kern_mount();
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct file *f = open_recording(mnt, O_RDONLY, &buffer_fops);
	KTEST_ASSERT(t, !IS_ERR(f));
	char buf[8];
	loff_t pos = 0;

	KTEST_EXPECT(t, f->f_mode & FM_CAN_READ);
	KTEST_EXPECT_EQ(t, kernel_read(f, buf, sizeof(buf), &pos), -EINVAL);
	close_file(f);

	/* Opened for reading only: writing is refused before anything. */
	f = open_recording(mnt, O_RDONLY, &iter_fops);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT(t, !(f->f_mode & FM_CAN_WRITE));
	close_file(f);
	kern_unmount(mnt);
}
