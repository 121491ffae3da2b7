// The namespace file system: every namespace reachable as a file, one
// inode per live namespace (numbered with the namespace's inode number),
// shared by all its files through the namespace's dentry stash. Namespace
// files keep their namespace alive, can be bind-mounted, are what setns
// takes, and answer the namespace ioctls.
//
// The internal mount nsfs_mnt holds them all; the file system itself
// cannot be mounted from user space.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/mnt_namespace.h>
#include <korvu/mount.h>
#include <korvu/ns_common.h>
#include <korvu/nsproxy.h>
#include <korvu/panic.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/proc_ns.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/sprintf.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/nsfs.h>
#include <uapi/korvu/sched.h>

#include "mount.h"

constexpr unsigned long NSFS_MAGIC = 0x6E736673;

// Set once by nsfs_init, which panics on failure, so the functions below use it without a check.
// They must not run before nsfs_init has returned.
static struct vfsmount *nsfs_mnt;

static long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg);

// The address of this table is what marks a file as a namespace file: proc_ns_file compares f_op
// with it. A namespace inode given another table would no longer be recognised.
static const struct file_operations ns_file_operations = {
	.unlocked_ioctl = ns_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
};

// Builds the name on demand from the type's name and the inode number, so a "net" namespace
// numbered 4026531840 reads "net:[4026531840]". nsfs_show_path prints the same form and should
// change together with it.
static char *ns_dname(struct dentry *dentry, char *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	struct ns_common *ns = get_proc_ns(inode);

	return dynamic_dname(buffer, buflen, "%s:[%lu]", ns->ops->name, inode->i_ino);
}

extern "C" const struct dentry_operations ns_dentry_operations = {
	.d_delete = always_delete_dentry,
	.d_prune = stashed_dentry_prune,
	.d_dname = ns_dname,
};

// Drops the namespace reference the inode has held since nsfs_init_inode. The pointer is fetched
// before the inode is cleared, and the put comes last because it may free the namespace.
static void nsfs_evict(struct inode *inode)
{
	struct ns_common *ns = get_proc_ns(inode);

	clear_inode(inode);
	ns->ops->put(ns);
}

static int nsfs_show_path(struct seq_file *seq, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	const struct ns_common *ns = get_proc_ns(inode);

	seq_printf(seq, "%s:[%lu]", ns->ops->name, inode->i_ino);
	return 0;
}

static const struct super_operations nsfs_ops = {
	.evict_inode = nsfs_evict,
	.statfs = simple_statfs,
	.show_path = nsfs_show_path,
};

// The new inode takes over the caller's reference to the namespace; nsfs_evict gives it back.
// Taking i_ino from inum is what lets ns_match compare the two.
static int nsfs_init_inode(struct inode *inode, void *data)
{
	struct ns_common *ns = (struct ns_common *)data;

	inode->i_private = data;
	inode->i_mode |= S_IRUSR | S_IRGRP | S_IROTH;
	inode->i_fop = &ns_file_operations;
	inode->i_ino = ns->inum;
	return 0;
}

// Gives back a namespace reference that was handed to path_from_stashed but did not end up in a
// new inode.
static void nsfs_put_data(void *data)
{
	struct ns_common *ns = (struct ns_common *)data;

	ns->ops->put(ns);
}

static const struct stashed_operations nsfs_stashed_ops = {
	.put_data = nsfs_put_data,
	.init_inode = nsfs_init_inode,
};

static int nsfs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, NSFS_MAGIC);

	if (!ctx)
		return -ENOMEM;
	ctx->ops = &nsfs_ops;
	ctx->dops = &ns_dentry_operations;
	// Calls to path_from_stashed pass only the mount and the namespace, so the super block carries
	// the callbacks for it.
	fc->s_fs_info = (void *)&nsfs_stashed_ops;
	return 0;
}

static struct file_system_type nsfs = {
	.name = "nsfs",
	.init_fs_context = nsfs_init_fs_context,
	.kill_sb = kill_anon_super,
};

// Unpacks what ns_get_path packed: the task first, then the operations. Both sides must keep that
// order.
static struct ns_common *get_ns_of_task(void *private_data)
{
	void **args = (void **)private_data;
	struct task_struct *task = (struct task_struct *)args[0];
	const struct proc_ns_operations *ns_ops = (const struct proc_ns_operations *)args[1];

	return ns_ops->get(task);
}

/* A new descriptor open on path: close-on-exec, read-only. */
static int open_ns_path(const struct path *path)
{
	struct file *f;
	// The descriptor is reserved first, so a failed open has only a number to return. fd_install
	// comes last: from then on other threads can use the file and it cannot be taken back.
	int fd = get_unused_fd_flags(O_CLOEXEC);

	if (fd < 0)
		return fd;
	f = dentry_open(path, O_RDONLY, current_cred());
	if (IS_ERR(f)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(f);
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

extern "C" {

// The callback returns a namespace with a reference held, or null, which becomes -ENOENT. The
// reference passes to path_from_stashed, so it is not dropped here even on error.
int ns_get_path_cb(struct path *path, ns_get_path_helper_t *ns_get_cb, void *private_data)
{
	struct ns_common *ns = ns_get_cb(private_data);

	if (!ns)
		return -ENOENT;
	return path_from_stashed(&ns->stashed, nsfs_mnt, ns, path);
}

int ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops)
{
	void *args[2] = {task, (void *)ns_ops};

	return ns_get_path_cb(path, get_ns_of_task, args);
}

// Consumes the caller's reference to ns, whether it succeeds or not. The path can be put straight
// after the open because the open file holds its own reference to it.
int open_namespace(struct ns_common *ns)
{
	struct path path;
	int err;

	err = path_from_stashed(&ns->stashed, nsfs_mnt, ns, &path);
	if (err)
		return err;
	err = open_ns_path(&path);
	path_put(&path);
	return err;
}

// get_ns reports failure as an error pointer, not null; the reference it returns is used up by
// open_namespace.
int open_related_ns(struct ns_common *ns, struct ns_common *(*get_ns)(struct ns_common *ns))
{
	struct ns_common *relative = get_ns(ns);

	if (IS_ERR(relative))
		return (int)PTR_ERR(relative);
	return open_namespace(relative);
}

// Returns snprintf's result, the full length of the name, which can be size or more when the text
// was cut short. The reference is held until inum has been printed.
int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct proc_ns_operations *ns_ops)
{
	struct ns_common *ns = ns_ops->get(task);
	const char *name;
	int res;

	if (!ns)
		return -ENOENT;
	name = ns_ops->real_ns_name ? ns_ops->real_ns_name : ns_ops->name;
	res = snprintf(buf, size, "%s:[%u]", name, ns->inum);
	ns_ops->put(ns);
	return res;
}

bool proc_ns_file(const struct file *file) { return file->f_op == &ns_file_operations; }

// The device must match too, since inode numbers are unique only within one file system.
bool ns_match(const struct ns_common *ns, dev_t dev, ino_t ino)
{
	return ns->inum == ino && nsfs_mnt->mnt_sb->s_dev == dev;
}

// The caller must pass a zeroed kinfo and have checked that the user's record holds at least
// MNT_NS_INFO_SIZE_VER0 bytes. A namespace with 5 mounts reports 4; one with none reports 0
// instead of wrapping around.
int copy_ns_info_to_user(const struct mnt_namespace *mnt_ns, struct mnt_ns_info __user *uinfo, size_t usize,
			 struct mnt_ns_info *kinfo)
{
	kinfo->size = MNT_NS_INFO_SIZE_VER0;
	kinfo->mnt_ns_id = mnt_ns->seq;
	/* The root mount does not count. */
	kinfo->nr_mounts = mnt_ns->nr_mounts ? mnt_ns->nr_mounts - 1 : 0;
	if (copy_to_user(uinfo, kinfo, MNT_NS_INFO_SIZE_VER0))
		return -EFAULT;
	return 0;
}

} // extern "C"

// Valid only after ns->ops->type has been checked to be CL_NEW_MNT_NS; for another type the result
// would point into an unrelated structure.
static inline struct mnt_namespace *to_mnt_ns_of(struct ns_common *ns)
{
	return container_of(ns, struct mnt_namespace, ns);
}

static inline struct pid_namespace *to_pid_ns_of(struct ns_common *ns)
{
	return container_of(ns, struct pid_namespace, ns);
}

/* The mount-namespace commands told by number: info, next, previous. */
static long ns_mnt_ioctl(struct ns_common *ns, unsigned int cmd, unsigned long arg)
{
	struct mnt_ns_info __user *uinfo = (struct mnt_ns_info __user *)arg;
	// The ioctl number carries the size of the user's record in bits 16 to 29: 0x8010b70a gives
	// 0x10, 16 bytes.
	size_t usize = (cmd >> 16) & 0x3fff;
	struct mnt_ns_info kinfo = {};
	struct mnt_namespace *mnt_ns;
	struct path path;
	int fd, ret;

	if (ns->ops->type != CL_NEW_MNT_NS)
		return -EINVAL;
	if (usize < MNT_NS_INFO_SIZE_VER0)
		return -EINVAL;

	// Only the low byte is compared, because the size bits differ when a caller passes a larger
	// record.
	if ((cmd & 0xff) == (NS_MNT_GET_INFO & 0xff)) {
		if (!uinfo)
			return -EINVAL;
		return copy_ns_info_to_user(to_mnt_ns_of(ns), uinfo, usize, &kinfo);
	}

	// The second argument is true for the previous namespace, false for the next. The reference
	// returned goes on to path_from_stashed; after that the path, and then the open file, keep
	// mnt_ns alive for the copy below.
	mnt_ns = __lookup_next_mnt_ns(to_mnt_ns_of(ns), (cmd & 0xff) == (NS_MNT_GET_PREV & 0xff));
	if (IS_ERR(mnt_ns))
		return PTR_ERR(mnt_ns);
	ns = &mnt_ns->ns;
	ret = path_from_stashed(&ns->stashed, nsfs_mnt, ns, &path);
	if (ret)
		return ret;
	fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0) {
		path_put(&path);
		return fd;
	}
	struct file *f = dentry_open(&path, O_RDONLY, current_cred());
	path_put(&path);
	if (IS_ERR(f)) {
		put_unused_fd((unsigned int)fd);
		return PTR_ERR(f);
	}
	// The record is optional here, unlike for the info command. It is copied before fd_install,
	// while a fault can still be undone by releasing the number and the file.
	if (uinfo && copy_ns_info_to_user(mnt_ns, uinfo, usize, &kinfo)) {
		put_unused_fd((unsigned int)fd);
		fput(f);
		return -EFAULT;
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

/* The four PID-translation commands. */
static long ns_pid_ioctl(struct ns_common *ns, unsigned int cmd, unsigned long arg)
{
	struct pid_namespace *pid_ns;
	struct task_struct *tsk;
	pid_t nr = (pid_t)arg;
	long ret;

	if (ns->ops->type != CL_NEW_PID_NS)
		return -EINVAL;
	pid_ns = to_pid_ns_of(ns);

	// No reference is taken on the task, so the RCU read lock must cover both the lookup and the
	// translation.
	rcu_read_lock();
	// The FROM commands read nr in the file's namespace and answer in the caller's; the IN
	// commands do the reverse. If a task is 7 in the file's namespace and 4321 in the caller's,
	// FROM turns 7 into 4321 and IN turns 4321 into 7.
	if (cmd == NS_GET_PID_FROM_PIDNS || cmd == NS_GET_TGID_FROM_PIDNS)
		tsk = find_task_by_pid_ns(nr, pid_ns);
	else
		tsk = find_task_by_vpid(nr);
	if (!tsk) {
		rcu_read_unlock();
		return -ESRCH;
	}
	switch (cmd) {
	case NS_GET_PID_FROM_PIDNS:
		ret = task_pid_vnr(tsk);
		break;
	case NS_GET_TGID_FROM_PIDNS:
		ret = task_tgid_vnr(tsk);
		break;
	case NS_GET_PID_IN_PIDNS:
		ret = task_pid_nr_ns(tsk, pid_ns);
		break;
	default:
		ret = __task_pid_nr_ns(tsk, PIDTYPE_TGID, pid_ns);
		break;
	}
	rcu_read_unlock();
	// Zero means the task has no number in the target namespace, which is reported like a missing
	// task.
	return ret ? ret : -ESRCH;
}

static long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg)
{
	struct ns_common *ns = get_proc_ns(file_inode(filp));
	struct user_namespace *user_ns;
	uid_t uid;

	/* Walking every mount namespace is the initial administrator's. */
	switch (ioctl & 0xff) {
	case NS_MNT_GET_NEXT & 0xff:
	case NS_MNT_GET_PREV & 0xff:
		if (task_active_pid_ns(current) != &init_pid_ns ||
		    !ns_capable_noaudit(init_pid_ns.user_ns, CAP_SYS_ADMIN))
			return -EPERM;
		break;
	}

	switch (ioctl) {
	case NS_GET_USERNS:
		return open_related_ns(ns, ns_get_owner);
	case NS_GET_PARENT:
		// Not every namespace type has a parent; those without the operation get -EINVAL.
		if (!ns->ops->get_parent)
			return -EINVAL;
		return open_related_ns(ns, ns->ops->get_parent);
	case NS_GET_NSTYPE:
		return ns->ops->type;
	case NS_GET_OWNER_UID:
		if (ns->ops->type != CL_NEW_USER_NS)
			return -EINVAL;
		user_ns = container_of(ns, struct user_namespace, ns);
		// An owner with no mapping in the caller's user namespace comes out as the overflow uid,
		// not as an error.
		uid = from_kuid_munged(current_user_ns(), user_ns->owner);
		return put_user(uid, (uid_t __user *)arg) ? -EFAULT : 0;
	case NS_GET_MNTNS_ID:
		if (ns->ops->type != CL_NEW_MNT_NS)
			return -EINVAL;
		return put_user(to_mnt_ns_of(ns)->seq, (u64 __user *)arg) ? -EFAULT : 0;
	case NS_GET_PID_FROM_PIDNS:
	case NS_GET_TGID_FROM_PIDNS:
	case NS_GET_PID_IN_PIDNS:
	case NS_GET_TGID_IN_PIDNS:
		return ns_pid_ioctl(ns, ioctl, arg);
	}

	/* The mount-namespace records: told by their number alone. */
	switch (ioctl & 0xff) {
	case NS_MNT_GET_INFO & 0xff:
	case NS_MNT_GET_NEXT & 0xff:
	case NS_MNT_GET_PREV & 0xff:
		return ns_mnt_ioctl(ns, ioctl, arg);
	}
	return -ENOTTY;
}

extern "C" void nsfs_init(void)
{
	nsfs_mnt = kern_mount(&nsfs);
	if (IS_ERR(nsfs_mnt))
		panic("can't set nsfs up\n");
	/* Namespace files may be bind-mounted, though nsfs itself cannot
	 * be mounted. */
	nsfs_mnt->mnt_sb->s_flags &= ~SB_NOUSER;
}
