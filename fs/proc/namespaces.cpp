// The "ns" directory of a process or thread: one link per namespace kind,
// which resolves to the task's namespace file in the namespace file
// system and reads as "%s:[%u]" (kind and inode number).
//
// The links check read-trace access and take the namespace under the
// task's exec-update lock, so that an exec cannot change the task's
// credentials in between.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/ipc_namespace.h>
#include <korvu/mnt_namespace.h>
#include <korvu/namei.h>
#include <korvu/net_namespace.h>
#include <korvu/proc_ns.h>
#include <korvu/ptrace.h>
#include <korvu/sched/signal.h>
#include <korvu/user_namespace.h>
#include <korvu/cgroup.h>

#include "internal.h"

/* Every kind in its place; a kind not built has an empty slot (with its
 * "Until" note), which its namespace code fills when it joins. */
static const struct proc_ns_operations *const ns_entries[] = {
	&netns_operations,
	&utsns_operations,
	&ipcns_operations,
	&pidns_operations,
	&pidns_for_children_operations,
	&userns_operations,
	&mntns_operations,
	&cgroupns_operations,
	nullptr, /* Until time namespaces: "time". */
	nullptr, /* Until time namespaces: "time_for_children". */
};

/* The task behind a link, readable by the caller, with its exec-update
 * lock held for reading; NULL and an error otherwise. */
static struct task_struct *ns_link_task(struct inode *inode, int *error)
{
	struct task_struct *task = get_proc_task(inode);

	*error = -EACCES;
	if (!task)
		return nullptr;
	*error = down_read_killable(&task->signal->exec_update_lock);
	if (*error) {
		put_task_struct(task);
		return nullptr;
	}
	if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
		up_read(&task->signal->exec_update_lock);
		put_task_struct(task);
		*error = -EACCES;
		return nullptr;
	}
	return task;
}

static void ns_link_task_done(struct task_struct *task)
{
	up_read(&task->signal->exec_update_lock);
	put_task_struct(task);
}

static const char *proc_ns_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	const struct proc_ns_operations *ns_ops = PROC_I(inode)->ns_ops;
	struct task_struct *task;
	struct path ns_path;
	int error;

	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	task = ns_link_task(inode, &error);
	if (!task)
		return (const char *)ERR_PTR(error);
	error = ns_get_path(&ns_path, task, ns_ops);
	if (!error)
		error = nd_jump_link(&ns_path);
	ns_link_task_done(task);
	return (const char *)ERR_PTR(error);
}

static int proc_ns_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	const struct proc_ns_operations *ns_ops = PROC_I(inode)->ns_ops;
	struct task_struct *task;
	char name[50];
	int res;

	task = ns_link_task(inode, &res);
	if (!task)
		return res;
	res = ns_get_name(name, sizeof(name), task, ns_ops);
	if (res >= 0)
		res = readlink_copy(buffer, buflen, name);
	ns_link_task_done(task);
	return res;
}

static const struct inode_operations proc_ns_link_inode_operations = {
	.get_link = proc_ns_get_link,
	.readlink = proc_ns_readlink,
	.setattr = proc_nochmod_setattr,
};

static struct dentry *proc_ns_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	const struct proc_ns_operations *ns_ops = (const struct proc_ns_operations *)ptr;
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFLNK | S_IRWXUGO);

	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	inode->i_op = &proc_ns_link_inode_operations;
	PROC_I(inode)->ns_ops = ns_ops;
	pid_update_inode(task, inode);
	d_set_d_op(dentry, &pid_dentry_operations);
	return d_splice_alias(inode, dentry);
}

static int proc_ns_dir_readdir(struct file *file, struct dir_context *ctx)
{
	TaskRef task(get_proc_task(file_inode(file)));
	const size_t n = sizeof(ns_entries) / sizeof(ns_entries[0]);

	if (!task)
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		return 0;
	for (size_t i = (size_t)ctx->pos - 2; i < n; i++, ctx->pos++) {
		const struct proc_ns_operations *ops = ns_entries[i];

		if (!ops)
			continue;
		if (!proc_fill_cache(file, ctx, ops->name, (unsigned int)strlen(ops->name), proc_ns_instantiate,
				     task.get(), ops))
			break;
	}
	return 0;
}

static struct dentry *proc_ns_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	TaskRef task(get_proc_task(dir));

	if (!task)
		return (struct dentry *)ERR_PTR(-ENOENT);
	for (const struct proc_ns_operations *ops : ns_entries) {
		if (!ops || strlen(ops->name) != dentry->d_name.len)
			continue;
		if (!memcmp(dentry->d_name.name, ops->name, dentry->d_name.len))
			return proc_ns_instantiate(dentry, task.get(), ops);
	}
	return (struct dentry *)ERR_PTR(-ENOENT);
}

extern "C" {

const struct file_operations proc_ns_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_ns_dir_readdir,
};

const struct inode_operations proc_ns_dir_inode_operations = {
	.lookup = proc_ns_dir_lookup,
	.setattr = proc_nochmod_setattr,
	.getattr = pid_getattr,
};

} // extern "C"
