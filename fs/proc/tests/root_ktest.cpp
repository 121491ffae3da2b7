// The proc mount and its root: option parsing and display, the merged
// listing of entries, links and processes, the process-only view, and
// process directories that go stale when their task is released.
#include <korvu/completion.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fdtable.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_file.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "../internal.h"
#include "proc_fixture.h"

/* A mount made with the given options, or an error pointer. */
static struct vfsmount *mount_with(const char *const *opts, int *parse_error)
{
	struct fs_context *fc = fs_context_for_mount(&proc_fs_type, 0);
	struct vfsmount *mnt;

	*parse_error = 0;
	if (IS_ERR(fc))
		return (struct vfsmount *)fc;
	for (; opts[0]; opts += 2) {
		*parse_error = vfs_parse_fs_string(fc, opts[0], opts[1], opts[1] ? strlen(opts[1]) : 0);
		if (*parse_error) {
			put_fs_context(fc);
			return (struct vfsmount *)ERR_PTR(*parse_error);
		}
	}
	mnt = fc_mount(fc);
	put_fs_context(fc);
	return mnt;
}

static void options_text(struct vfsmount *mnt, char *buf, size_t size)
{
	struct seq_file m = {};

	m.buf = buf;
	m.size = size;
	proc_show_options(&m, mnt->mnt_root);
	buf[m.count < size ? m.count : size - 1] = '\0';
}

KTEST(proc_root, options_parse_and_show_as_their_canonical_text)
{
	static const struct {
		const char *opts[5];
		int parse_error;
		const char *shown;
	} cases[] = {
		{{"hidepid", "2"}, 0, ",hidepid=invisible"},
		{{"hidepid", "invisible"}, 0, ",hidepid=invisible"},
		{{"hidepid", "0x2"}, 0, ",hidepid=invisible"},
		{{"hidepid", "1"}, 0, ",hidepid=noaccess"},
		{{"hidepid", "ptraceable"}, 0, ",hidepid=ptraceable"},
		{{"hidepid", "off"}, 0, ""},
		{{"hidepid", "3"}, -EINVAL, nullptr},
		{{"hidepid", "hidden"}, -EINVAL, nullptr},
		{{"subset", "pid"}, 0, ",subset=pid"},
		{{"subset", ",pid,,"}, 0, ",subset=pid"},
		{{"subset", ""}, 0, ""},
		{{"subset", "pid,sys"}, -EINVAL, nullptr},
		{{"gid", "5"}, 0, ",gid=5"},
		{{"gid", "0"}, 0, ""},
		{{"gid", "x"}, -EINVAL, nullptr},
		{{"gid", "7", "hidepid", "noaccess"}, 0, ",gid=7,hidepid=noaccess"},
		{{"nosuchoption", "1"}, -EINVAL, nullptr},
	};
	char buf[64];

	for (const auto &c : cases) {
		int parse_error;
		struct vfsmount *mnt = mount_with(c.opts, &parse_error);

		KTEST_EXPECT_EQ(t, parse_error, c.parse_error);
		if (!c.shown) {
			KTEST_EXPECT(t, IS_ERR(mnt));
			continue;
		}
		KTEST_ASSERT(t, !IS_ERR(mnt));
		options_text(mnt, buf, sizeof(buf));
		KTEST_EXPECT_STREQ(t, buf, c.shown);
		kern_unmount(mnt);
	}
}

KTEST(proc_root, a_remount_changes_only_the_options_it_names)
{
	const char *const opts[] = {"hidepid", "2", nullptr};
	struct fs_context *fc;
	struct vfsmount *mnt;
	int parse_error;
	char buf[64];

	mnt = mount_with(opts, &parse_error);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	fc = fs_context_for_reconfigure(mnt->mnt_root, 0, 0);
	KTEST_ASSERT(t, !IS_ERR(fc));
	KTEST_EXPECT_EQ(t, vfs_parse_fs_string(fc, "gid", "9", 1), 0);
	/* As a remount does, under the superblock's unmount lock. */
	down_write(&mnt->mnt_sb->s_umount);
	KTEST_EXPECT_EQ(t, fc->ops->reconfigure(fc), 0);
	up_write(&mnt->mnt_sb->s_umount);
	put_fs_context(fc);
	options_text(mnt, buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, ",gid=9,hidepid=invisible");
	kern_unmount(mnt);
}

/* The first n names of a listing, joined by ' '. */
static void first_names(const char *all, int n, char *out, size_t size)
{
	const char *p = all;

	while (n-- > 0 && (p = strchr(p, ' ')))
		p++;
	size_t len = p ? (size_t)(p - all - 1) : strlen(all);
	if (len >= size)
		len = size - 1;
	memcpy(out, all, len);
	out[len] = '\0';
}

static bool has_word(const char *all, const char *word)
{
	size_t n = strlen(word);

	for (const char *p = all; (p = strstr(p, word)); p += n)
		if ((p == all || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0'))
			return true;
	return false;
}

KTEST(proc_root, the_root_lists_entries_then_links_then_processes)
{
	static char names[8192];
	const char *const pidonly[] = {"subset", "pid", nullptr};
	struct vfsmount *mnt = proc_fixture::mount(), *only;
	struct file *dir;
	char head[64];
	int parse_error;

	KTEST_ASSERT(t, !IS_ERR(mnt));
	dir = proc_fixture::open(mnt, ".", O_RDONLY | O_DIRECTORY);
	KTEST_ASSERT(t, !IS_ERR(dir));
	KTEST_EXPECT_EQ(t, proc_fixture::list(dir, names, sizeof(names)), 0);
	filp_close(dir, nullptr);
	/* Entries sort by name, and all come before the links. */
	KTEST_EXPECT(t, strstr(names, "sys ") && strstr(names, "sys ") < strstr(names, "self thread-self 1"));
	KTEST_EXPECT(t, has_word(names, "mounts"));
	KTEST_EXPECT(t, has_word(names, "1"));
	kern_unmount(mnt);

	only = mount_with(pidonly, &parse_error);
	KTEST_ASSERT(t, !IS_ERR(only));
	dir = proc_fixture::open(only, ".", O_RDONLY | O_DIRECTORY);
	KTEST_ASSERT(t, !IS_ERR(dir));
	KTEST_EXPECT_EQ(t, proc_fixture::list(dir, names, sizeof(names)), 0);
	filp_close(dir, nullptr);
	first_names(names, 5, head, sizeof(head));
	KTEST_EXPECT_STREQ(t, head, ". .. self thread-self 1");
	KTEST_EXPECT(t, !has_word(names, "sys"));
	KTEST_EXPECT_EQ(t, PTR_ERR(proc_fixture::open(only, "sys", O_RDONLY)), (long)-ENOENT);
	kern_unmount(only);
}

static struct completion stay_done;

static int stay_until_told(void *arg)
{
	wait_for_completion(&stay_done);
	return 0;
}

KTEST(proc_root, a_released_task_leaves_its_directory_stale)
{
	struct vfsmount *mnt = proc_fixture::mount();
	struct task_struct *task;
	struct file *dir, *f;
	char path[32], names[2048], head[64];
	int i;

	KTEST_ASSERT(t, !IS_ERR(mnt));
	init_completion(&stay_done);
	task = kthread_run(stay_until_told, nullptr, "ktest_procdir");
	KTEST_ASSERT(t, !IS_ERR(task));
	snprintf(path, sizeof(path), "%d", task_pid_nr_ns(task, &init_pid_ns));

	dir = proc_fixture::open(mnt, path, O_RDONLY | O_DIRECTORY);
	KTEST_ASSERT(t, !IS_ERR(dir));
	KTEST_EXPECT_EQ(t, proc_fixture::list(dir, names, sizeof(names)), 0);
	first_names(names, 6, head, sizeof(head));
	KTEST_EXPECT_STREQ(t, head, ". .. task fd map_files fdinfo");
	/* A kernel thread has no executable. */
	snprintf(path + strlen(path), sizeof(path) - strlen(path), "/exe");
	KTEST_EXPECT_EQ(t, PTR_ERR(proc_fixture::open(mnt, path, O_RDONLY)), (long)-ENOENT);
	*strrchr(path, '/') = '\0';

	complete(&stay_done);
	/* The thread is reaped on its own; wait for the release. */
	for (i = 0; i < 2000; i++) {
		f = proc_fixture::open(mnt, path, O_RDONLY | O_DIRECTORY);
		if (IS_ERR(f))
			break;
		filp_close(f, nullptr);
		msleep(10);
	}
	KTEST_EXPECT_EQ(t, PTR_ERR(f), (long)-ENOENT);
	/* The directory opened before lists nothing any more. */
	KTEST_EXPECT_EQ(t, proc_fixture::list(dir, names, sizeof(names)), -ENOENT);
	filp_close(dir, nullptr);
	kern_unmount(mnt);
}
