// The descriptor directories of a process: "fd", where each open
// descriptor is a link named by its number that resolves to the open
// file, and "fdinfo", where each is a small text file with the file's
// position, flags, mount and inode.
//
// Both list the table as it is at the moment of listing; every entry is
// checked against the table again at each walk, so a closed number goes
// stale and a reused number shows the new file. The table is read under
// RCU, taking a counted reference on a file before anything that sleeps.
#include <korvu/bitmap.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/filelock.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/namei.h>
#include <korvu/ptrace.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/sprintf.h>
#include <korvu/stat.h>

#include "../mount.h"
#include "internal.h"

/* Shown in fdinfo's flags for a descriptor that closes on exec. */
static constexpr unsigned int FDINFO_O_CLOEXEC = 02000000;



/* The access mode of the task's file at fd, or false when none is open. */
static bool task_fd_mode(struct task_struct *task, unsigned int fd, fmode_t *mode)
{
	struct file *file;

	rcu_read_lock();
	file = task_lookup_fdget_rcu(task, fd);
	rcu_read_unlock();
	if (!file)
		return false;
	*mode = file->f_mode;
	fput(file);
	return true;
}

static int seq_show(struct seq_file *m, void *v)
{
	struct inode *inode = (struct inode *)m->private_;
	struct files_struct *files = nullptr;
	struct file *file = nullptr;
	unsigned int f_flags = 0;

	{
		TaskRef task(get_proc_task(inode));

		if (!task)
			return -ENOENT;
		task_lock(task.get());
		files = task.get()->files;
		if (files) {
			unsigned int fd = PROC_I(inode)->fd;

			spin_lock(&files->file_lock);
			if (fd < files_fdtable(files)->max_fds)
				file = files_fdtable(files)->fd[fd];
			if (file) {
				struct fdtable *fdt = files_fdtable(files);

				f_flags = file->f_flags;
				if (close_on_exec(fd, fdt))
					f_flags |= FDINFO_O_CLOEXEC;
				get_file(file);
			}
			spin_unlock(&files->file_lock);
		}
		task_unlock(task.get());
	}
	if (!file)
		return -ENOENT;

	seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\nino:\t%lu\n", (long long)file->f_pos, f_flags,
		   real_mount(file->f_path.mnt)->mnt_id, file_inode(file)->i_ino);
	show_fd_locks(m, file, files);
	if (m->count < m->size && file->f_op->show_fdinfo)
		file->f_op->show_fdinfo(m, file);
	fput(file);
	return 0;
}

static int seq_fdinfo_open(struct inode *inode, struct file *file) { return single_open(file, seq_show, inode); }

/* Owner and mode of an entry follow the file now at its number. */
static void tid_fd_update_inode(struct task_struct *task, struct inode *inode, fmode_t f_mode)
{
	task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
	if (S_ISLNK(inode->i_mode)) {
		unsigned int i_mode = S_IFLNK;

		if (f_mode & FM_READ)
			i_mode |= S_IRUSR | S_IXUSR;
		if (f_mode & FM_WRITE)
			i_mode |= S_IWUSR | S_IXUSR;
		inode->i_mode = (umode_t)i_mode;
	}
	security_task_to_inode(task, inode);
}

static int tid_fd_revalidate(struct dentry *dentry, unsigned int flags)
{
	struct inode *inode;
	fmode_t f_mode;

	if (flags & LOOKUP_RCU)
		return -ECHILD;
	inode = d_inode(dentry);
	TaskRef task(get_proc_task(inode));
	if (!task)
		return 0;
	if (!task_fd_mode(task.get(), PROC_I(inode)->fd, &f_mode))
		return 0;
	tid_fd_update_inode(task.get(), inode, f_mode);
	return 1;
}

extern "C" {

static const struct dentry_operations tid_fd_dentry_operations = {
	.d_revalidate = tid_fd_revalidate,
	.d_delete = pid_delete_dentry,
};

} // extern "C"

static int proc_fd_link(struct dentry *dentry, struct path *path, struct task_struct *task)
{
	struct file *fd_file = fget_task(task, PROC_I(d_inode(dentry))->fd);

	if (!fd_file)
		return -ENOENT;
	*path = fd_file->f_path;
	path_get(&fd_file->f_path);
	fput(fd_file);
	return 0;
}

/* An fd or fdinfo entry: its number, operations and dentry. */
static struct dentry *proc_fd_entry(struct dentry *dentry, struct task_struct *task, const struct fd_data *data,
				    umode_t mode, void (*setup)(struct inode *))
{
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, mode);

	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	PROC_I(inode)->fd = data->fd;
	setup(inode);
	tid_fd_update_inode(task, inode, data->mode);
	d_set_d_op(dentry, &tid_fd_dentry_operations);
	dont_mount(dentry);
	return d_splice_alias(inode, dentry);
}

static void fd_link_setup(struct inode *inode)
{
	inode->i_op = &proc_pid_link_inode_operations;
	inode->i_size = 64;
	PROC_I(inode)->op.proc_get_link = proc_fd_link;
}

static struct dentry *proc_fd_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	return proc_fd_entry(dentry, task, (const struct fd_data *)ptr, S_IFLNK, fd_link_setup);
}

static struct dentry *proc_lookupfd_common(struct inode *dir, struct dentry *dentry, instantiate_t instantiate)
{
	TaskRef task(get_proc_task(dir));
	struct fd_data data;

	if (!task)
		return (struct dentry *)ERR_PTR(-ENOENT);
	data.fd = name_to_int(&dentry->d_name);
	if (data.fd == ~0U)
		return (struct dentry *)ERR_PTR(-ENOENT);
	if (!task_fd_mode(task.get(), data.fd, &data.mode))
		return (struct dentry *)ERR_PTR(-ENOENT);
	return instantiate(dentry, task.get(), &data);
}

/* Each pass searches afresh from the next number, so descriptors opened
 * or closed meanwhile appear by their numbers and none twice. */
static int proc_readfd_common(struct file *file, struct dir_context *ctx, instantiate_t instantiate)
{
	TaskRef p(get_proc_task(file_inode(file)));
	unsigned int fd;

	if (!p)
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		return 0;

	for (fd = (unsigned int)(ctx->pos - 2);; fd++) {
		struct file *f;
		struct fd_data data;
		char name[11];
		unsigned int len;

		rcu_read_lock();
		f = task_lookup_next_fdget_rcu(p.get(), &fd);
		rcu_read_unlock();
		ctx->pos = (loff_t)fd + 2;
		if (!f)
			break;
		data.mode = f->f_mode;
		fput(f);
		data.fd = fd;
		len = (unsigned int)snprintf(name, sizeof(name), "%u", fd);
		if (!proc_fill_cache(file, ctx, name, len, instantiate, p.get(), &data))
			break;
		cond_resched();
	}
	return 0;
}

static int proc_fd_iterate(struct file *file, struct dir_context *ctx)
{
	return proc_readfd_common(file, ctx, proc_fd_instantiate);
}

static struct dentry *proc_lookupfd(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return proc_lookupfd_common(dir, dentry, proc_fd_instantiate);
}

/* A process may always walk its own descriptors, whatever its
 * credentials have become. */
extern "C" int proc_fd_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	struct task_struct *p;
	int rv;

	rv = generic_permission(&nop_mnt_idmap, inode, mask);
	if (rv == 0)
		return 0;
	rcu_read_lock();
	p = pid_task(proc_pid(inode), PIDTYPE_PID);
	if (p && same_thread_group(p, current))
		rv = 0;
	rcu_read_unlock();
	return rv;
}

static int proc_fd_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
			   unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);

	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	if (S_ISDIR(inode->i_mode)) {
		TaskRef p(get_proc_task(inode));

		if (!p)
			return -ENOENT;
		task_lock(p.get());
		if (p.get()->files) {
			struct fdtable *fdt;

			rcu_read_lock();
			fdt = files_fdtable(p.get()->files);
			stat->size = bitmap_weight(fdt->open_fds, fdt->max_fds);
			rcu_read_unlock();
		}
		task_unlock(p.get());
	}
	return 0;
}

/* fdinfo tells what a file is, so it takes read access to the task. */
static int proc_fdinfo_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	bool allowed;

	{
		TaskRef task(get_proc_task(inode));

		if (!task)
			return -ESRCH;
		allowed = ptrace_may_access(task.get(), PTRACE_MODE_READ_FSCREDS);
	}
	if (!allowed)
		return -EACCES;
	return generic_permission(&nop_mnt_idmap, inode, mask);
}

extern "C" {

static const struct inode_operations proc_fdinfo_file_inode_operations = {
	.permission = proc_fdinfo_permission,
	.setattr = proc_nochmod_setattr,
};

static const struct file_operations proc_fdinfo_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = seq_fdinfo_open,
	.release = single_release,
};

} // extern "C"

static void fdinfo_file_setup(struct inode *inode)
{
	inode->i_op = &proc_fdinfo_file_inode_operations;
	inode->i_fop = &proc_fdinfo_file_operations;
}

static struct dentry *proc_fdinfo_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	return proc_fd_entry(dentry, task, (const struct fd_data *)ptr, S_IFREG | S_IRUGO, fdinfo_file_setup);
}

static struct dentry *proc_lookupfdinfo(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return proc_lookupfd_common(dir, dentry, proc_fdinfo_instantiate);
}

static int proc_fdinfo_iterate(struct file *file, struct dir_context *ctx)
{
	return proc_readfd_common(file, ctx, proc_fdinfo_instantiate);
}

extern "C" {

const struct inode_operations proc_fd_inode_operations = {
	.lookup = proc_lookupfd,
	.permission = proc_fd_permission,
	.setattr = proc_nochmod_setattr,
	.getattr = proc_fd_getattr,
};

const struct file_operations proc_fd_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_fd_iterate,
};

const struct inode_operations proc_fdinfo_inode_operations = {
	.lookup = proc_lookupfdinfo,
	.permission = proc_fdinfo_permission,
	.setattr = proc_nochmod_setattr,
};

const struct file_operations proc_fdinfo_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_fdinfo_iterate,
};

} // extern "C"
