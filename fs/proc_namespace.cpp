// The mount tables of /proc: "mounts", "mountinfo" and "mountstats" of
// each process, describing the mounts of its mount namespace as seen from
// its root directory.
//
// Each open table holds the namespace and the root taken at open time.
// A read walks the namespace's mounts in unique-ID order under
// namespace_sem held for reading, so one read sees a consistent tree; the
// position is a mount ID, so a reader resuming after the tree changed goes
// on at the first mount at or above it and never sees a line twice.
// Changes of the tree bump the namespace's event counter and wake its
// poll queue; a poller sees error and priority once per change.
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_struct.h>
#include <korvu/fs_super.h>
#include <korvu/kdev_t.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mnt_namespace.h>
#include <korvu/nsproxy.h>
#include <korvu/pid.h>
#include <korvu/poll.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/seq_file.h>
#include <korvu/string_helpers.h>
#include <uapi/korvu/poll.h>

#include "mount.h"
#include "proc/internal.h"
#include "proc_namespace.h"

/* Mangled strings escape the field separators and the comment mark. */
static void mangle(struct seq_file *m, const char *s)
{
	seq_escape_mem(m, s, strlen(s), ESCAPE_OCTAL, " \t\n\\#");
}

/* The escapes of paths in the tables. */
static constexpr const char path_esc[] = " \t\n\\";

struct proc_fs_opts {
	unsigned long flag;
	const char *str;
};

static constexpr proc_fs_opts sb_opts[] = {
	{SB_SYNCHRONOUS, ",sync"},
	{SB_DIRSYNC, ",dirsync"},
	{SB_MANDLOCK, ",mand"},
	{SB_LAZYTIME, ",lazytime"},
};

static constexpr proc_fs_opts mnt_opts[] = {
	{MNT_NOSUID, ",nosuid"},     {MNT_NODEV, ",nodev"},		{MNT_NOEXEC, ",noexec"},
	{MNT_NOATIME, ",noatime"},   {MNT_NODIRATIME, ",nodiratime"}, {MNT_RELATIME, ",relatime"},
	{MNT_NOSYMFOLLOW, ",nosymfollow"},
};

static void show_flag_opts(struct seq_file *m, unsigned long flags, const proc_fs_opts *opts, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (flags & opts[i].flag)
			seq_puts(m, opts[i].str);
}

extern "C" {

int show_sb_opts(struct seq_file *m, struct super_block *sb)
{
	show_flag_opts(m, sb->s_flags, sb_opts, ARRAY_SIZE(sb_opts));
	return security_sb_show_options(m, sb);
}

void show_vfsmnt_opts(struct seq_file *m, struct vfsmount *mnt)
{
	show_flag_opts(m, (unsigned int)mnt->mnt_flags, mnt_opts, ARRAY_SIZE(mnt_opts));
	if (mnt_idmap(mnt) != &nop_mnt_idmap)
		seq_puts(m, ",idmapped");
}

void show_type(struct seq_file *m, struct super_block *sb)
{
	mangle(m, sb->s_type->name);
	if (sb->s_subtype) {
		seq_putc(m, '.');
		mangle(m, sb->s_subtype);
	}
}

} // extern "C"

/* The device field: the file system's own text, else the mount's device
 * name mangled, else none_text. */
static int show_device(struct seq_file *m, struct vfsmount *mnt, const char *prefix, const char *none_text)
{
	struct super_block *sb = mnt->mnt_sb;
	const char *devname = real_mount(mnt)->mnt_devname;

	if (sb->s_op->show_devname) {
		seq_puts(m, prefix);
		return sb->s_op->show_devname(m, mnt->mnt_root);
	}
	if (devname) {
		seq_puts(m, prefix);
		mangle(m, devname);
	} else {
		seq_puts(m, none_text);
	}
	return 0;
}

/* The mount point relative to the reader's root; SEQ_SKIP outside it. */
static int show_mountpoint(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = (struct proc_mounts *)m->private_;
	struct path mnt_path = {.mnt = mnt, .dentry = mnt->mnt_root};

	return seq_path_root(m, &mnt_path, &p->root, path_esc);
}

/* The device, then between, then the mount point. */
static int show_device_and_mountpoint(struct seq_file *m, struct vfsmount *mnt, const char *prefix,
				      const char *none_text, const char *between)
{
	int err = show_device(m, mnt, prefix, none_text);

	if (err)
		return err;
	seq_puts(m, between);
	return show_mountpoint(m, mnt);
}

static int show_fs_options(struct seq_file *m, struct vfsmount *mnt)
{
	struct super_block *sb = mnt->mnt_sb;

	return sb->s_op->show_options ? sb->s_op->show_options(m, mnt->mnt_root) : 0;
}

extern "C" {

int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt)
{
	struct super_block *sb = mnt->mnt_sb;
	int err;

	err = show_device_and_mountpoint(m, mnt, "", "none", " ");
	if (err)
		return err;
	seq_putc(m, ' ');
	show_type(m, sb);
	seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
	err = show_sb_opts(m, sb);
	if (err)
		return err;
	show_vfsmnt_opts(m, mnt);
	err = show_fs_options(m, mnt);
	seq_puts(m, " 0 0\n");
	return err;
}

int show_mountinfo(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = (struct proc_mounts *)m->private_;
	struct mount *r = real_mount(mnt);
	struct super_block *sb = mnt->mnt_sb;
	int err;

	seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
	err = show_path(m, mnt->mnt_root);
	if (err)
		return err;
	seq_putc(m, ' ');
	err = show_mountpoint(m, mnt);
	if (err)
		return err;
	seq_puts(m, mnt->mnt_flags & MNT_READONLY ? " ro" : " rw");
	show_vfsmnt_opts(m, mnt);

	/* The optional fields. */
	if (IS_MNT_SHARED(r))
		seq_printf(m, " shared:%i", r->mnt_group_id);
	if (IS_MNT_SLAVE(r)) {
		int master = r->mnt_master->mnt_group_id;
		int dom = get_dominating_id(r, &p->root);

		seq_printf(m, " master:%i", master);
		if (dom && dom != master)
			seq_printf(m, " propagate_from:%i", dom);
	}
	if (IS_MNT_UNBINDABLE(r))
		seq_puts(m, " unbindable");

	seq_puts(m, " - ");
	show_type(m, sb);
	seq_putc(m, ' ');
	err = show_device(m, mnt, "", "none");
	if (err)
		return err;
	seq_puts(m, (sb->s_flags & SB_RDONLY) ? " ro" : " rw");
	err = show_sb_opts(m, sb);
	if (err)
		return err;
	err = show_fs_options(m, mnt);
	seq_putc(m, '\n');
	return err;
}

int show_vfsstat(struct seq_file *m, struct vfsmount *mnt)
{
	struct super_block *sb = mnt->mnt_sb;
	int err;

	err = show_device_and_mountpoint(m, mnt, "device ", "no device", " mounted on ");
	if (err)
		return err;
	seq_puts(m, " with fstype ");
	show_type(m, sb);
	if (sb->s_op->show_stats) {
		seq_putc(m, ' ');
		err = sb->s_op->show_stats(m, mnt->mnt_root);
	}
	seq_putc(m, '\n');
	return err;
}

} // extern "C"

/* ---- iteration: the position is a unique mount ID ----
 *
 * In a namespace of their own: the user-namespace maps export iterators
 * of the same names. */
namespace mounts_iter {


static void *m_start(struct seq_file *m, loff_t *pos)
{
	struct proc_mounts *p = (struct proc_mounts *)m->private_;
	struct mount *mnt;

	down_read(&namespace_sem);
	mnt = mnt_find_id_at(p->ns, (u64)*pos);
	if (mnt)
		*pos = (loff_t)mnt->mnt_id_unique;
	return mnt;
}

static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct mount *mnt = (struct mount *)v;
	struct rb_node *node = rb_next(&mnt->mnt_node);

	if (!node) {
		*pos = (loff_t)mnt->mnt_id_unique + 1;
		return nullptr;
	}
	mnt = rb_entry(node, struct mount, mnt_node);
	*pos = (loff_t)mnt->mnt_id_unique;
	return mnt;
}

static void m_stop(struct seq_file *m, void *v) { up_read(&namespace_sem); }

static int m_show(struct seq_file *m, void *v)
{
	struct proc_mounts *p = (struct proc_mounts *)m->private_;

	return p->show(m, &((struct mount *)v)->mnt);
}

} // namespace mounts_iter

static const struct seq_operations mounts_op = {
	.start = mounts_iter::m_start,
	.stop = mounts_iter::m_stop,
	.next = mounts_iter::m_next,
	.show = mounts_iter::m_show,
};

extern "C" {

/* ---- opening, polling and closing ---- */

int mounts_open_common(struct inode *inode, struct file *file, int (*show)(struct seq_file *, struct vfsmount *))
{
	struct task_struct *task = get_pid_task(PROC_I(inode)->pid, PIDTYPE_PID);
	struct mnt_namespace *ns;
	struct proc_mounts *p;
	struct seq_file *m;
	struct path root;
	int ret;

	if (!task)
		return -EINVAL;
	task_lock(task);
	if (!task->nsproxy || !task->nsproxy->mnt_ns) {
		task_unlock(task);
		put_task_struct(task);
		return -EINVAL;
	}
	ns = task->nsproxy->mnt_ns;
	refcount_inc(&ns->ns.count);
	if (!task->fs) {
		task_unlock(task);
		put_task_struct(task);
		ret = -ENOENT;
		goto err_put_ns;
	}
	get_fs_root(task->fs, &root);
	task_unlock(task);
	put_task_struct(task);

	ret = seq_open_private(file, &mounts_op, sizeof(struct proc_mounts));
	if (ret)
		goto err_put_path;
	m = (struct seq_file *)file->private_data;
	m->poll_event = (int)ns->event;
	p = (struct proc_mounts *)m->private_;
	p->ns = ns;
	p->root = root;
	p->show = show;
	return 0;

err_put_path:
	path_put(&root);
err_put_ns:
	put_mnt_ns(ns);
	return ret;
}

unsigned int mounts_poll(struct file *file, poll_table *wait)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	struct proc_mounts *p = (struct proc_mounts *)m->private_;
	struct mnt_namespace *ns = p->ns;
	unsigned int res = POLLIN | POLLRDNORM;
	int event;

	poll_wait(file, &ns->poll, wait);
	/* The counter is compared as 32 bits, as the reader keeps it. */
	event = (int)READ_ONCE(ns->event);
	if (m->poll_event != event) {
		m->poll_event = event;
		res |= POLLERR | POLLPRI;
	}
	return res;
}

int mounts_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	struct proc_mounts *p = (struct proc_mounts *)m->private_;

	path_put(&p->root);
	put_mnt_ns(p->ns);
	return seq_release_private(inode, file);
}

int mounts_open(struct inode *inode, struct file *file) { return mounts_open_common(inode, file, show_vfsmnt); }

int mountinfo_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_mountinfo);
}

int mountstats_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_vfsstat);
}

const struct file_operations proc_mounts_operations = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.poll = mounts_poll,
	.open = mounts_open,
	.release = mounts_release,
};

const struct file_operations proc_mountinfo_operations = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.poll = mounts_poll,
	.open = mountinfo_open,
	.release = mounts_release,
};

const struct file_operations proc_mountstats_operations = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.poll = mounts_poll,
	.open = mountstats_open,
	.release = mounts_release,
};

} // extern "C"
