// The /proc mount tables over the real mount namespace: each case mounts
// tmpfs and ramfs instances below a directory of its own, opens a table
// the way a process directory does (an inode naming the calling task) and
// checks the lines of its mounts, and what polling reports after a change.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_struct.h>
#include <korvu/fs_super.h>
#include <korvu/init_syscalls.h>
#include <korvu/kdev_t.h>
#include <korvu/ktest.h>
#include <korvu/mnt_namespace.h>
#include <korvu/kstrtox.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/nsproxy.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <uapi/korvu/poll.h>

#include "../mount.h"
#include "../proc/internal.h"

namespace {

/* An open table of the calling task, as its /proc directory opens it. */
class Table {
public:
	explicit Table(const struct file_operations *fops) : fops_(fops)
	{
		pi_ = (struct proc_inode *)kzalloc(sizeof(*pi_), GFP_KERNEL);
		if (!pi_)
			return;
		pi_->pid = get_task_pid(current, PIDTYPE_PID);
		file_.f_op = fops;
		/* No path to watch: the file raises no notification events. */
		file_.f_mode = FM_READ | FM_CAN_READ | FM_NONOTIFY;
		file_.f_inode = &pi_->vfs_inode;
		err_ = fops->open(&pi_->vfs_inode, &file_);
	}
	~Table()
	{
		if (!pi_)
			return;
		if (!err_)
			fops_->release(&pi_->vfs_inode, &file_);
		put_pid(pi_->pid);
		kfree(pi_);
	}
	bool ok() const { return pi_ && !err_; }
	/* The whole table from position 0, NUL-terminated; bytes or error. */
	ssize_t read(char *buf, size_t size)
	{
		loff_t pos = 0;
		size_t used = 0;
		ssize_t n;

		/* Small reads make the engine stop and resume between lines. */
		while (used + 1 < size && (n = __kernel_read(&file_, buf + used, min_t(size_t, size - 1 - used, 97), &pos)) > 0)
			used += (size_t)n;
		buf[used] = '\0';
		return (ssize_t)used;
	}
	unsigned int poll() { return fops_->poll(&file_, nullptr); }

private:
	const struct file_operations *fops_;
	struct proc_inode *pi_ = nullptr;
	struct file file_ = {};
	int err_ = -ENOMEM;
};

/* The line of text holding needle, copied into out; false if none. */
bool line_with(const char *text, const char *needle, char *out, size_t size)
{
	const char *hit = strstr(text, needle);

	if (!hit)
		return false;
	while (hit > text && hit[-1] != '\n')
		hit--;
	const char *end = strchr(hit, '\n');
	size_t len = end ? (size_t)(end - hit) : strlen(hit);
	if (len >= size)
		return false;
	memcpy(out, hit, len);
	out[len] = '\0';
	return true;
}

struct mount *mount_at(const char *name)
{
	struct path p;
	struct mount *m = nullptr;

	if (kern_path(name, LOOKUP_FOLLOW, &p))
		return nullptr;
	if (path_mounted(&p))
		m = real_mount(p.mnt);
	path_put(&p);
	return m;
}

int mkdir_mount(const char *dev, const char *dir, const char *type, unsigned long flags, const char *data)
{
	int err = init_mkdir(dir, 0755);

	if (err && err != -EEXIST)
		return err;
	return init_mount(dev, dir, type, flags, (void *)data);
}

constexpr size_t kText = 16384;

} // namespace

KTEST(proc_mounts, lines_of_the_three_tables)
{
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_pm", 0755), 0);
	KTEST_ASSERT_EQ(t, mkdir_mount("kt_tmp", "/kt_pm/t", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=700"), 0);
	KTEST_ASSERT_EQ(t, init_mount(nullptr, "/kt_pm/t", nullptr, MS_SHARED, nullptr), 0);
	/* A read-only bind of the read-write tmpfs: a peer, then a slave. */
	KTEST_ASSERT_EQ(t, mkdir_mount("/kt_pm/t", "/kt_pm/b", nullptr, MS_BIND, nullptr), 0);
	KTEST_ASSERT_EQ(t, init_mount(nullptr, "/kt_pm/b", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0);
	KTEST_ASSERT_EQ(t, init_mount(nullptr, "/kt_pm/b", nullptr, MS_SLAVE, nullptr), 0);
	/* A space in the mount point, and (below) no device name. */
	KTEST_ASSERT_EQ(t, mkdir_mount(nullptr, "/kt_pm/sp ace", "ramfs", MS_NOEXEC, nullptr), 0);
	KTEST_ASSERT_EQ(t, init_mount(nullptr, "/kt_pm/sp ace", nullptr, MS_UNBINDABLE, nullptr), 0);

	struct mount *tm = mount_at("/kt_pm/t"), *bm = mount_at("/kt_pm/b"), *rm = mount_at("/kt_pm/sp ace");
	KTEST_ASSERT(t, tm && bm && rm);
	dev_t tdev = tm->mnt.mnt_sb->s_dev, rdev = rm->mnt.mnt_sb->s_dev;
	/* Mounts made by the mount call always have a device name ("none"
	 * when no source was given); internal ones may have none at all. */
	down_write(&namespace_sem);
	kfree_const(rm->mnt_devname);
	rm->mnt_devname = nullptr;
	up_write(&namespace_sem);
	char *text = (char *)kmalloc(kText, GFP_KERNEL);
	char *want = (char *)kmalloc(512, GFP_KERNEL);
	char line[512];
	KTEST_ASSERT(t, text && want);

	{
		Table mounts(&proc_mounts_operations);
		KTEST_ASSERT(t, mounts.ok());
		KTEST_ASSERT(t, mounts.read(text, kText) > 0);
		KTEST_EXPECT(t, line_with(text, " /kt_pm/t ", line, sizeof(line)));
		KTEST_EXPECT_STREQ(t, line, "kt_tmp /kt_pm/t tmpfs rw,nosuid,nodev,relatime,size=1024k,mode=700,inode64 0 0");
		KTEST_EXPECT(t, line_with(text, " /kt_pm/b ", line, sizeof(line)));
		KTEST_EXPECT_STREQ(t, line, "kt_tmp /kt_pm/b tmpfs ro,nosuid,nodev,relatime,size=1024k,mode=700,inode64 0 0");
		KTEST_EXPECT(t, line_with(text, " /kt_pm/sp", line, sizeof(line)));
		KTEST_EXPECT_STREQ(t, line, "none /kt_pm/sp\\040ace ramfs rw,noexec,relatime 0 0");
	}
	{
		Table info(&proc_mountinfo_operations);
		KTEST_ASSERT(t, info.ok());
		KTEST_ASSERT(t, info.read(text, kText) > 0);
		KTEST_EXPECT(t, line_with(text, " /kt_pm/t ", line, sizeof(line)));
		snprintf(want, 512, "%d %d %u:%u / /kt_pm/t rw,nosuid,nodev,relatime shared:%d - tmpfs kt_tmp rw,size=1024k,mode=700,inode64",
			 tm->mnt_id, tm->mnt_parent->mnt_id, MAJOR(tdev), MINOR(tdev), tm->mnt_group_id);
		KTEST_EXPECT_STREQ(t, line, want);
		/* The bind is read-only in its mount part only. */
		KTEST_EXPECT(t, line_with(text, " /kt_pm/b ", line, sizeof(line)));
		snprintf(want, 512, "%d %d %u:%u / /kt_pm/b ro,nosuid,nodev,relatime master:%d - tmpfs kt_tmp rw,size=1024k,mode=700,inode64",
			 bm->mnt_id, bm->mnt_parent->mnt_id, MAJOR(tdev), MINOR(tdev), tm->mnt_group_id);
		KTEST_EXPECT_STREQ(t, line, want);
		KTEST_EXPECT(t, line_with(text, " /kt_pm/sp", line, sizeof(line)));
		snprintf(want, 512, "%d %d %u:%u / /kt_pm/sp\\040ace rw,noexec,relatime unbindable - ramfs none rw",
			 rm->mnt_id, rm->mnt_parent->mnt_id, MAJOR(rdev), MINOR(rdev));
		KTEST_EXPECT_STREQ(t, line, want);
	}
	{
		Table stats(&proc_mountstats_operations);
		KTEST_ASSERT(t, stats.ok());
		KTEST_ASSERT(t, stats.read(text, kText) > 0);
		KTEST_EXPECT(t, line_with(text, " /kt_pm/t ", line, sizeof(line)));
		KTEST_EXPECT_STREQ(t, line, "device kt_tmp mounted on /kt_pm/t with fstype tmpfs");
		KTEST_EXPECT(t, line_with(text, " /kt_pm/sp", line, sizeof(line)));
		KTEST_EXPECT_STREQ(t, line, "no device mounted on /kt_pm/sp\\040ace with fstype ramfs");
	}

	kfree(want);
	kfree(text);
	KTEST_EXPECT_EQ(t, init_umount("/kt_pm/sp ace", 0), 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt_pm/b", 0), 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt_pm/t", 0), 0);
}

KTEST(proc_mounts, lines_come_in_id_order_and_once)
{
	char *text = (char *)kmalloc(kText, GFP_KERNEL);
	KTEST_ASSERT(t, text);
	KTEST_ASSERT_EQ(t, mkdir_mount("kt_a", "/kt_po", "tmpfs", 0, nullptr), 0);
	/* Enough mounts that the small reads stop between lines many times. */
	static const char *const dirs[] = {"/kt_po/1", "/kt_po/2", "/kt_po/3", "/kt_po/4", "/kt_po/5", "/kt_po/6"};
	for (const char *d : dirs)
		KTEST_ASSERT_EQ(t, mkdir_mount("kt_c", d, "ramfs", 0, nullptr), 0);

	Table info(&proc_mountinfo_operations);
	KTEST_ASSERT(t, info.ok());
	KTEST_ASSERT(t, info.read(text, kText) > 0);
	/* The old IDs grow with the unique ones here: each line's first
	 * number is above the one before, and every mount shows once. */
	int last = -1, lines = 0, ours = 0;
	for (const char *p = text; *p; lines++) {
		int id = (int)simple_strtol(p, nullptr, 10);
		KTEST_EXPECT_LT(t, last, id);
		last = id;
		const char *nl = strchr(p, '\n');
		KTEST_ASSERT(t, nl);
		if (strnstr(p, " /kt_po/", (size_t)(nl - p)))
			ours++;
		p = nl + 1;
	}
	KTEST_EXPECT_EQ(t, ours, 6);
	KTEST_EXPECT_EQ(t, (unsigned int)lines, current->nsproxy->mnt_ns->nr_mounts);

	for (const char *d : dirs)
		KTEST_EXPECT_EQ(t, init_umount(d, 0), 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt_po", 0), 0);
	kfree(text);
}

KTEST(proc_mounts, poll_reports_each_change_once)
{
	Table info(&proc_mountinfo_operations);
	KTEST_ASSERT(t, info.ok());
	const unsigned int readable = POLLIN | POLLRDNORM, changed = readable | POLLERR | POLLPRI;

	KTEST_EXPECT_EQ(t, info.poll(), readable);
	KTEST_ASSERT_EQ(t, mkdir_mount(nullptr, "/kt_pp", "ramfs", 0, nullptr), 0);
	KTEST_EXPECT_EQ(t, info.poll(), changed);
	KTEST_EXPECT_EQ(t, info.poll(), readable);
	KTEST_EXPECT_EQ(t, init_umount("/kt_pp", 0), 0);
	KTEST_EXPECT_EQ(t, info.poll(), changed);
	KTEST_EXPECT_EQ(t, info.poll(), readable);
}

/* The mountinfo text of the mount at mount point name (relative to the
 * reader's root) into out; false if it has no line. */
static bool mountinfo_line(char *text, const char *name, char *out, size_t size)
{
	Table info(&proc_mountinfo_operations);
	char needle[64];

	if (!info.ok() || info.read(text, kText) <= 0)
		return false;
	snprintf(needle, sizeof(needle), " %s ", name);
	return line_with(text, needle, out, size);
}

KTEST(proc_mounts, slave_fields_show_the_dominating_group_seen_from_the_root)
{
	char *text = (char *)kmalloc(kText, GFP_KERNEL);
	char want[256], line[256];
	KTEST_ASSERT(t, text);
	/* a (group X) -> c, a slave of X and shared as group Y -> d, a slave
	 * of Y. c lies outside /kt_pf, a and d inside. */
	KTEST_ASSERT_EQ(t, init_mkdir("/kt_pf", 0755), 0);
	KTEST_ASSERT_EQ(t, mkdir_mount("kt_pf", "/kt_pf/a", "tmpfs", 0, nullptr), 0);
	KTEST_ASSERT_EQ(t, init_mount(nullptr, "/kt_pf/a", nullptr, MS_SHARED, nullptr), 0);
	KTEST_ASSERT_EQ(t, mkdir_mount("/kt_pf/a", "/kt_pfc", nullptr, MS_BIND, nullptr), 0);
	KTEST_ASSERT_EQ(t, init_mount(nullptr, "/kt_pfc", nullptr, MS_SLAVE, nullptr), 0);
	KTEST_ASSERT_EQ(t, init_mount(nullptr, "/kt_pfc", nullptr, MS_SHARED, nullptr), 0);
	KTEST_ASSERT_EQ(t, mkdir_mount("/kt_pfc", "/kt_pf/d", nullptr, MS_BIND, nullptr), 0);
	KTEST_ASSERT_EQ(t, init_mount(nullptr, "/kt_pf/d", nullptr, MS_SLAVE, nullptr), 0);
	struct mount *a = mount_at("/kt_pf/a"), *c = mount_at("/kt_pfc"), *d = mount_at("/kt_pf/d");
	KTEST_ASSERT(t, a && c && d);
	int x = a->mnt_group_id, y = c->mnt_group_id;
	KTEST_ASSERT(t, x && y && x != y);
	dev_t dev = a->mnt.mnt_sb->s_dev;

	/* Shared and a slave at once: the shared field first. */
	KTEST_EXPECT(t, mountinfo_line(text, "/kt_pfc", line, sizeof(line)));
	snprintf(want, sizeof(want), "%d %d %u:%u / /kt_pfc rw,relatime shared:%d master:%d - tmpfs kt_pf rw,inode64",
		 c->mnt_id, c->mnt_parent->mnt_id, MAJOR(dev), MINOR(dev), y, x);
	KTEST_EXPECT_STREQ(t, line, want);
	/* From / the master's group is visible itself. */
	KTEST_EXPECT(t, mountinfo_line(text, "/kt_pf/d", line, sizeof(line)));
	snprintf(want, sizeof(want), "%d %d %u:%u / /kt_pf/d rw,relatime master:%d - tmpfs kt_pf rw,inode64",
		 d->mnt_id, d->mnt_parent->mnt_id, MAJOR(dev), MINOR(dev), y);
	KTEST_EXPECT_STREQ(t, line, want);

	/* Inside /kt_pf group Y is out of sight, X is the nearest above. */
	struct path old_root;
	get_fs_root(current->fs, &old_root);
	KTEST_ASSERT_EQ(t, init_chroot("/kt_pf"), 0);
	bool found = mountinfo_line(text, "/d", line, sizeof(line));
	set_fs_root(current->fs, &old_root);
	path_put(&old_root);
	KTEST_EXPECT(t, found);
	snprintf(want, sizeof(want), "%d %d %u:%u / /d rw,relatime master:%d propagate_from:%d - tmpfs kt_pf rw,inode64",
		 d->mnt_id, d->mnt_parent->mnt_id, MAJOR(dev), MINOR(dev), y, x);
	KTEST_EXPECT_STREQ(t, line, want);

	KTEST_EXPECT_EQ(t, init_umount("/kt_pf/d", 0), 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt_pfc", 0), 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt_pf/a", 0), 0);
	kfree(text);
}

KTEST(proc_mounts, a_chrooted_reader_sees_its_subtree)
{
	char *text = (char *)kmalloc(kText, GFP_KERNEL);
	KTEST_ASSERT(t, text);
	KTEST_ASSERT_EQ(t, mkdir_mount("kt_r", "/kt_pc", "tmpfs", 0, nullptr), 0);
	KTEST_ASSERT_EQ(t, mkdir_mount("kt_in", "/kt_pc/in", "ramfs", 0, nullptr), 0);
	KTEST_ASSERT_EQ(t, mkdir_mount("kt_out", "/kt_pco", "ramfs", 0, nullptr), 0);

	struct path old_root;
	get_fs_root(current->fs, &old_root);
	KTEST_ASSERT_EQ(t, init_chroot("/kt_pc"), 0);
	{
		Table mounts(&proc_mounts_operations);
		KTEST_ASSERT(t, mounts.ok());
		KTEST_ASSERT(t, mounts.read(text, kText) > 0);
	}
	set_fs_root(current->fs, &old_root);
	path_put(&old_root);

	/* Only the two mounts inside; the chroot's own mount prints as "/". */
	KTEST_EXPECT_STREQ(t, text, "kt_r / tmpfs rw,relatime,inode64 0 0\nkt_in /in ramfs rw,relatime 0 0\n");

	KTEST_EXPECT_EQ(t, init_umount("/kt_pco", 0), 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt_pc/in", 0), 0);
	KTEST_EXPECT_EQ(t, init_umount("/kt_pc", 0), 0);
	kfree(text);
}
