// The process-descriptor file system: a pidfd is a file that refers to a
// process identifier record rather than to a number, so that signals,
// waits and namespace entry can target a process without racing against
// number reuse. Every pid opened as a pidfd has one inode (numbered with
// the pid's unique ino), shared by all its pidfds through the pid's
// dentry stash; the inode holds a reference on the pid.
//
// A pidfd polls readable once its process has exited, and hung up once it
// has been reaped.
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
#include <korvu/nsproxy.h>
#include <korvu/panic.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/pidfs.h>
#include <korvu/poll.h>
#include <korvu/proc_fs.h>
#include <korvu/proc_ns.h>
#include <korvu/ptrace.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/seq_file.h>
#include <korvu/stat.h>
#include <korvu/user_namespace.h>
#include <korvu/utsname.h>
#include <uapi/korvu/pidfd.h>

constexpr unsigned long PIDFS_MAGIC = 0x50494446;

static struct vfsmount *pidfs_mnt;

static unsigned int pidfd_poll_op(struct file *file, struct poll_table_struct *pts);
static long pidfd_ioctl_op(struct file *file, unsigned int cmd, unsigned long arg);

static const struct file_operations pidfs_file_operations = {
	.poll = pidfd_poll_op,
	.unlocked_ioctl = pidfd_ioctl_op,
	.compat_ioctl = compat_ptr_ioctl,
	.show_fdinfo = pidfd_show_fdinfo,
};

static const struct inode_operations pidfs_inode_operations = {
	.setattr = pidfs_setattr,
	.getattr = pidfs_getattr,
};

static void pidfs_evict_inode(struct inode *inode)
{
	struct pid *pid = (struct pid *)inode->i_private;

	clear_inode(inode);
	put_pid(pid);
}

static const struct super_operations pidfs_sops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = pidfs_evict_inode,
	.statfs = simple_statfs,
};

static const struct dentry_operations pidfs_dentry_operations = {
	.d_delete = always_delete_dentry,
	.d_prune = stashed_dentry_prune,
	.d_dname = pidfs_dname,
};

static void pidfs_put_data(void *data) { put_pid((struct pid *)data); }

static const struct stashed_operations pidfs_stashed_ops = {
	.put_data = pidfs_put_data,
	.init_inode = pidfs_init_inode,
};

static int pidfs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, PIDFS_MAGIC);

	if (!ctx)
		return -ENOMEM;
	/* Nothing on it runs, and no device opens. */
	fc->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
	ctx->ops = &pidfs_sops;
	ctx->dops = &pidfs_dentry_operations;
	fc->s_fs_info = (void *)&pidfs_stashed_ops;
	return 0;
}

static struct file_system_type pidfs_type = {
	.name = "pidfs",
	.init_fs_context = pidfs_init_fs_context,
	.kill_sb = kill_anon_super,
};

extern "C" {

char *pidfs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(buffer, buflen, "anon_inode:[pidfd]");
}

int pidfs_init_inode(struct inode *inode, void *data)
{
	struct pid *pid = (struct pid *)data;

	inode->i_private = data;
	inode->i_flags |= S_PRIVATE;
	inode->i_mode |= S_IRWXU;
	inode->i_op = &pidfs_inode_operations;
	inode->i_fop = &pidfs_file_operations;
	inode->i_ino = (unsigned long)pid->ino;
	return 0;
}

int pidfs_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr) { return -EOPNOTSUPP; }

int pidfs_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		  unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);

	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	/* Only the permission and set-id bits are shown. */
	stat->mode &= ~S_IFMT;
	return 0;
}

struct pid *pidfd_pid(const struct file *file)
{
	if (file->f_op != &pidfs_file_operations)
		return (struct pid *)ERR_PTR(-EBADF);
	return (struct pid *)file_inode(file)->i_private;
}

unsigned int pidfd_poll(struct file *file, struct poll_table_struct *pts)
{
	struct pid *pid = pidfd_pid(file);
	struct task_struct *task;
	unsigned int poll_flags = 0;

	poll_wait(file, &pid->wait_pidfd, pts);
	rcu_read_lock();
	task = pid_task(pid, PIDTYPE_PID);
	if (!task)
		poll_flags = POLLIN | POLLRDNORM | POLLHUP;
	else if (task->exit_state && !(thread_group_leader(task) && !thread_group_empty(task)))
		poll_flags = POLLIN | POLLRDNORM;
	rcu_read_unlock();
	return poll_flags;
}

void pidfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct pid *pid = pidfd_pid(f);
	struct pid_namespace *ns = proc_sb_pid_ns(file_inode(m->file)->i_sb);
	pid_t nr = -1;

	if (likely(pid_has_task(pid, PIDTYPE_PID)))
		nr = pid_nr_ns(pid, ns);
	seq_put_decimal_ll(m, "Pid:\t", nr);
	seq_put_decimal_ll(m, "\nNSpid:\t", nr);
	if (nr > 0) {
		/* The numbers of the deeper levels, as seen from there. */
		for (unsigned int i = ns->level + 1; i <= pid->level; i++)
			seq_put_decimal_ll(m, "\t", pid->numbers[i].nr);
	}
	seq_putc(m, '\n');
}

} // extern "C"

/* The namespace a pidfd ioctl names, with a reference, in the task's set
 * (held) or its credentials; NULL when that kind does not exist. */
static struct ns_common *pidfd_ioctl_ns(struct task_struct *task, struct nsproxy *nsp, unsigned int cmd, int *error)
{
	struct ns_common *ns = nullptr;

	*error = 0;
	switch (cmd) {
	case PIDFD_GET_MNT_NAMESPACE:
		if (nsp->mnt_ns)
			ns = mntns_operations.get(task);
		break;
	case PIDFD_GET_PID_NAMESPACE: {
		struct pid_namespace *pid_ns;

		rcu_read_lock();
		pid_ns = task_active_pid_ns(task);
		if (pid_ns)
			ns = &get_pid_ns(pid_ns)->ns;
		rcu_read_unlock();
		break;
	}
	case PIDFD_GET_PID_FOR_CHILDREN_NAMESPACE:
		ns = &get_pid_ns(nsp->pid_ns_for_children)->ns;
		break;
	case PIDFD_GET_USER_NAMESPACE: {
		struct user_namespace *user_ns;

		rcu_read_lock();
		user_ns = get_user_ns(__task_cred(task)->user_ns);
		rcu_read_unlock();
		ns = &user_ns->ns;
		break;
	}
	case PIDFD_GET_UTS_NAMESPACE:
		get_uts_ns(nsp->uts_ns);
		ns = &nsp->uts_ns->ns;
		break;
	case PIDFD_GET_CGROUP_NAMESPACE: /* Until control-group namespaces. */
	case PIDFD_GET_IPC_NAMESPACE:	 /* Until IPC namespaces. */
	case PIDFD_GET_NET_NAMESPACE:	 /* Until network namespaces. */
	case PIDFD_GET_TIME_NAMESPACE:	 /* Until time namespaces. */
	case PIDFD_GET_TIME_FOR_CHILDREN_NAMESPACE:
		break;
	default:
		*error = -ENOIOCTLCMD;
		return nullptr;
	}
	if (!ns)
		*error = -EOPNOTSUPP;
	return ns;
}

extern "C" long pidfd_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct task_struct *task;
	struct nsproxy *nsp;
	struct ns_common *ns;
	int error;

	if (arg)
		return -EINVAL;
	task = get_pid_task(pidfd_pid(file), PIDTYPE_PID);
	if (!task)
		return -ESRCH;

	task_lock(task);
	nsp = task->nsproxy;
	if (nsp)
		get_nsproxy(nsp);
	task_unlock(task);
	if (!nsp) {
		put_task_struct(task);
		return -ESRCH;
	}

	if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
		error = -EACCES;
		goto out;
	}
	ns = pidfd_ioctl_ns(task, nsp, cmd, &error);
	if (ns)
		error = open_namespace(ns);
out:
	put_nsproxy(nsp);
	put_task_struct(task);
	return error;
}

static unsigned int pidfd_poll_op(struct file *file, struct poll_table_struct *pts) { return pidfd_poll(file, pts); }

static long pidfd_ioctl_op(struct file *file, unsigned int cmd, unsigned long arg)
{
	long ret = pidfd_ioctl(file, cmd, arg);

	return ret == -ENOIOCTLCMD ? -ENOTTY : ret;
}

extern "C" {

struct file *pidfs_alloc_file(struct pid *pid, unsigned int flags)
{
	struct file *pidfd_file;
	struct path path;
	int ret;

	ret = path_from_stashed(&pid->stashed, pidfs_mnt, get_pid(pid), &path);
	if (ret < 0)
		return (struct file *)ERR_PTR(ret);
	pidfd_file = dentry_open(&path, (int)flags, current_cred());
	path_put(&path);
	return pidfd_file;
}

void pidfs_init(void)
{
	pidfs_mnt = kern_mount(&pidfs_type);
	if (IS_ERR(pidfs_mnt))
		panic("Failed to mount pidfs pseudo filesystem");
}

} // extern "C"
