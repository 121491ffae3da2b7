// Open files on a test file system: what opening sets up and what the
// deferred release of the last reference undoes, and the file limit.
#include <korvu/completion.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/sched.h>
#include <korvu/task_work.h>

#include "testfs.h"

namespace {

int releases;

int count_release(struct inode *inode, struct file *file)
{
	releases++;
	return 0;
}

const struct file_operations counted_fops = {
	.release = count_release,
};

struct file *open_pseudo(struct vfsmount *mnt, int flags)
{
	struct inode *inode = new_inode(mnt->mnt_sb);

	if (!inode)
		return (struct file *)ERR_PTR(-ENOMEM);
	inode->i_mode = S_IFREG | 0600;
	struct file *f = alloc_file_pseudo(inode, mnt, "ktest", flags, &counted_fops);
	if (IS_ERR(f))
		iput(inode);
	return f;
}

/* Runs what a task does on its way back to user mode, or drains the
 * delayed list for a kernel thread. */
void run_deferred_releases()
{
	if (current->flags & PF_KTHREAD)
		flush_delayed_fput();
	else
		task_work_run();
}

struct kthread_fput {
	struct file *file;
	struct completion done;
};

int fput_in_kthread(void *data)
{
	struct kthread_fput *k = (struct kthread_fput *)data;

	fput(k->file);
	complete(&k->done);
	return 0;
}

} // namespace

KTEST(file_table, last_reference_is_released_after_the_caller_is_done)
{
	struct vfsmount *mnt = testfs_kern_mount();
	KTEST_ASSERT(t, !IS_ERR(mnt));

	struct file *f = open_pseudo(mnt, O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = file_inode(f);
	KTEST_EXPECT(t, f->f_mode & FM_OPENED);
	KTEST_EXPECT(t, f->f_mode & FM_READ);
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_readcount), 1);

	/* The caller's own last drop only queues the release. */
	releases = 0;
	get_file(f);
	fput(f);
	fput(f);
	KTEST_EXPECT_EQ(t, releases, 0);
	run_deferred_releases();
	KTEST_EXPECT_EQ(t, releases, 1);

	/* A kernel thread's last drop goes to the work queue, which a flush
	 * empties at once. */
	f = open_pseudo(mnt, O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct kthread_fput k = {f, {}};
	init_completion(&k.done);
	struct task_struct *th = kthread_run(fput_in_kthread, &k, "ktest_fput");
	KTEST_ASSERT(t, !IS_ERR(th));
	wait_for_completion(&k.done);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, releases, 2);

	/* Left alone, the work item releases it on its own. */
	f = open_pseudo(mnt, O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	k.file = f;
	reinit_completion(&k.done);
	th = kthread_run(fput_in_kthread, &k, "ktest_fput");
	KTEST_ASSERT(t, !IS_ERR(th));
	wait_for_completion(&k.done);
	for (int i = 0; i < 1000 && READ_ONCE(releases) != 3; i++)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, releases, 3);

	/* A synchronous drop of one of two references releases nothing; a
	 * write-only file never counted as a reader. */
	f = open_pseudo(mnt, O_WRONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, atomic_read(&file_inode(f)->i_readcount), 0);
	get_file(f);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, releases, 3);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, releases, 4);

	kern_unmount(mnt);
}

KTEST(file_table, limit_refuses_the_unprivileged_only)
{
	unsigned long saved = files_stat.max_files;
	struct file *held[2];

	/* Two counted files are open at least while the limit is 1. */
	held[0] = alloc_empty_file(O_RDONLY, current_cred());
	held[1] = alloc_empty_file(O_RDONLY, current_cred());
	KTEST_ASSERT(t, !IS_ERR(held[0]) && !IS_ERR(held[1]));
	files_stat.max_files = 1;

	struct cred *c = prepare_creds();
	KTEST_ASSERT(t, c);
	c->cap_effective = kernel_cap_t{0};
	const struct cred *old = override_creds(c);
	struct file *user = alloc_empty_file(O_RDONLY, current_cred());
	struct file *uncounted = alloc_empty_file_noaccount(O_RDONLY, current_cred());
	revert_creds(old);
	put_cred(c);
	struct file *admin = alloc_empty_file(O_RDONLY, current_cred());

	files_stat.max_files = saved;
	KTEST_EXPECT_EQ(t, PTR_ERR(user), -ENFILE);
	KTEST_EXPECT(t, !IS_ERR(uncounted));
	KTEST_EXPECT(t, !IS_ERR(admin));
	struct file *opened[] = {held[0], held[1], uncounted, admin};
	for (struct file *f : opened)
		if (!IS_ERR(f))
			fput(f);
}
