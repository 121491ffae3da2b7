// Process and thread directories of /proc.
//
// Nothing here is stored: a directory's contents are a fixed table of
// pid_entry rows, and inodes and dentries are made on demand from a row
// and the task. Every inode holds a reference to the task's pid, never to
// the task; each operation finds the task again, so a directory whose
// task died answers -ENOENT or -ESRCH and its dentries report themselves
// stale at the next walk.
//
// Locks: pid->lock guards the pid's list of directory inodes (added at
// creation, removed at eviction or flush; the flush walks it under RCU).
// A task's exec_update_lock keeps the links cwd, root and exe from racing
// with an exec that changes credentials.
#include <arch/resctrl.h>
#include <korvu/bug.h>
#include <korvu/binfmts.h>
#include <korvu/cgroup.h>
#include <korvu/cpuset.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/delayed_call.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/kernel.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_struct.h>
#include <korvu/mm.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/ptrace.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <korvu/attr.h>
#include <korvu/wait.h>

#include "internal.h"

/* The path-profile security module's identifier. */
static constexpr int HVM_ID_AVERMOR = 104;

extern "C" {

u8 nlink_tgid;
u8 nlink_tid;

struct task_struct *get_proc_task(const struct inode *inode) { return get_pid_task(proc_pid(inode), PIDTYPE_PID); }

} // extern "C"

static bool proc_inode_is_dead(const struct inode *inode)
{
	return !READ_ONCE(proc_pid(inode)->tasks[PIDTYPE_PID].first);
}


/*
 * Ownership, inodes and their revalidation.
 */

extern "C" {

void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid)
{
	const struct cred *cred;
	kuid_t uid;
	kgid_t gid;

	if (unlikely(task->flags & PF_KTHREAD)) {
		*ruid = GLOBAL_ROOT_UID;
		*rgid = GLOBAL_ROOT_GID;
		return;
	}

	rcu_read_lock();
	cred = __task_cred(task);
	uid = cred->euid;
	gid = cred->egid;
	rcu_read_unlock();

	/* Process and thread directories always show their owner; what lies
	 * inside belongs to root while the process is not dumpable. */
	if (mode != (S_IFDIR | S_IRUGO | S_IXUGO)) {
		struct mm_struct *mm;

		task_lock(task);
		mm = task->mm;
		if (mm) {
			if (get_dumpable(mm) != SUID_DUMP_USER) {
				struct user_namespace *user_ns = mm->user_ns;

				uid = make_kuid(user_ns, 0);
				if (!uid_valid(uid))
					uid = GLOBAL_ROOT_UID;
				gid = make_kgid(user_ns, 0);
				if (!gid_valid(gid))
					gid = GLOBAL_ROOT_GID;
			}
		} else {
			uid = GLOBAL_ROOT_UID;
			gid = GLOBAL_ROOT_GID;
		}
		task_unlock(task);
	}
	*ruid = uid;
	*rgid = gid;
}

void pid_update_inode(struct task_struct *task, struct inode *inode)
{
	task_dump_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
	inode->i_mode &= ~(S_ISUID | S_ISGID);
	security_task_to_inode(task, inode);
}

struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task, umode_t mode)
{
	struct inode *inode;
	struct proc_inode *ei;
	struct pid *pid;

	inode = new_inode(sb);
	if (!inode)
		return nullptr;
	ei = PROC_I(inode);
	inode->i_mode = mode;
	inode->i_ino = get_next_ino();
	simple_inode_init_ts(inode);
	inode->i_op = &proc_def_inode_operations;

	pid = get_task_pid(task, PIDTYPE_PID);
	if (!pid) {
		iput(inode);
		return nullptr;
	}
	ei->pid = pid;
	task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
	security_task_to_inode(task, inode);
	return inode;
}

} // extern "C"

/* Process and thread directories go on their pid's inode list, so that
 * the pid's release can find them in every mount. */
static struct inode *proc_pid_make_base_inode(struct super_block *sb, struct task_struct *task, umode_t mode)
{
	struct inode *inode = proc_pid_make_inode(sb, task, mode);
	struct pid *pid;

	if (!inode)
		return nullptr;
	pid = PROC_I(inode)->pid;
	spin_lock(&pid->lock);
	hlist_add_head_rcu(&PROC_I(inode)->sibling_inodes, &pid->inodes);
	spin_unlock(&pid->lock);
	return inode;
}

extern "C" {

void proc_pid_evict_inode(struct proc_inode *ei)
{
	struct pid *pid = ei->pid;

	spin_lock(&pid->lock);
	hlist_del_init_rcu(&ei->sibling_inodes);
	spin_unlock(&pid->lock);
}

void proc_flush_pid(struct pid *pid) { proc_invalidate_siblings_dcache(&pid->inodes, &pid->lock); }

bool has_pid_permissions(struct proc_fs_info *fs_info, struct task_struct *task, enum proc_hidepid hide_pid_min)
{
	/* Only what the caller may trace is visible at all; the group makes
	 * no exception. */
	if (fs_info->hide_pid == HIDEPID_NOT_PTRACEABLE)
		return ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
	if (fs_info->hide_pid < hide_pid_min)
		return true;
	if (in_group_p(fs_info->pid_gid))
		return true;
	return ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
}

int proc_pid_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	struct proc_fs_info *fs_info = proc_sb_info(inode->i_sb);
	bool has_perms;

	{
		TaskRef task(get_proc_task(inode));

		if (!task)
			return -ESRCH;
		has_perms = has_pid_permissions(fs_info, task.get(), HIDEPID_NO_ACCESS);
	}
	if (!has_perms)
		return fs_info->hide_pid == HIDEPID_INVISIBLE ? -ENOENT : -EPERM;
	return generic_permission(&nop_mnt_idmap, inode, mask);
}

int pid_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct proc_fs_info *fs_info = proc_sb_info(inode->i_sb);
	struct task_struct *task;

	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	stat->uid = GLOBAL_ROOT_UID;
	stat->gid = GLOBAL_ROOT_GID;
	rcu_read_lock();
	task = pid_task(proc_pid(inode), PIDTYPE_PID);
	if (task) {
		if (!has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE)) {
			rcu_read_unlock();
			return -ENOENT;
		}
		task_dump_owner(task, inode->i_mode, &stat->uid, &stat->gid);
	}
	rcu_read_unlock();
	return 0;
}

/* Owner and time changes land in the inode only, until the next
 * revalidation recomputes them. */
int proc_nochmod_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	int error;

	if (attr->ia_valid & ATTR_MODE)
		return -EPERM;
	error = setattr_prepare(&nop_mnt_idmap, dentry, attr);
	if (error)
		return error;
	setattr_copy(&nop_mnt_idmap, inode, attr);
	return 0;
}

/* Usable in the lockless walk: nothing here sleeps. */
int pid_revalidate(struct dentry *dentry, unsigned int flags)
{
	struct inode *inode;
	struct task_struct *task;
	int ret = 0;

	rcu_read_lock();
	inode = READ_ONCE(dentry->d_inode);
	if (inode) {
		task = pid_task(proc_pid(inode), PIDTYPE_PID);
		if (task) {
			pid_update_inode(task, inode);
			ret = 1;
		}
	}
	rcu_read_unlock();
	return ret;
}

int pid_delete_dentry(const struct dentry *dentry) { return proc_inode_is_dead(d_inode(dentry)); }

const struct dentry_operations pid_dentry_operations = {
	.d_revalidate = pid_revalidate,
	.d_delete = pid_delete_dentry,
};

const struct inode_operations proc_def_inode_operations = {
	.setattr = proc_nochmod_setattr,
};

bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, unsigned int len,
		     instantiate_t instantiate, struct task_struct *task, const void *ptr)
{
	struct dentry *child, *dir = file->f_path.dentry;
	struct qstr qname = QSTR_INIT(name, len);
	struct inode *inode;
	unsigned int type = DT_UNKNOWN;
	u64 ino = 1;

	child = d_hash_and_lookup(dir, &qname);
	if (!child) {
		struct wait_queue_head wq;

		init_waitqueue_head(&wq);
		child = d_alloc_parallel(dir, &qname, &wq);
		if (IS_ERR(child))
			goto end_instantiate;
		if (d_in_lookup(child)) {
			struct dentry *res = instantiate(child, task, ptr);

			d_lookup_done(child);
			if (unlikely(res)) {
				dput(child);
				child = res;
				if (IS_ERR(child))
					goto end_instantiate;
			}
		}
	} else if (IS_ERR(child)) {
		goto end_instantiate;
	}
	inode = d_inode(child);
	if (inode) {
		ino = inode->i_ino;
		type = inode->i_mode >> 12;
	}
	dput(child);
end_instantiate:
	return dir_emit(ctx, name, (int)len, ino, type);
}

} // extern "C"

/*
 * Links: cwd, root and exe.
 */

static int proc_cwd_link(struct dentry *dentry, struct path *path, struct task_struct *task)
{
	int result = -ENOENT;

	task_lock(task);
	if (task->fs) {
		get_fs_pwd(task->fs, path);
		result = 0;
	}
	task_unlock(task);
	return result;
}

static int proc_root_link(struct dentry *dentry, struct path *path, struct task_struct *task)
{
	int result = -ENOENT;

	task_lock(task);
	if (task->fs) {
		get_fs_root(task->fs, path);
		result = 0;
	}
	task_unlock(task);
	return result;
}

static int proc_exe_link(struct dentry *dentry, struct path *exe_path, struct task_struct *task)
{
	struct file *exe_file = get_task_exe_file(task);

	if (!exe_file)
		return -ENOENT;
	*exe_path = exe_file->f_path;
	path_get(&exe_file->f_path);
	fput(exe_file);
	return 0;
}

/* The common path of every per-process link: the caller must be allowed
 * to read the task, checked with no exec in flight. */
static int call_proc_get_link(struct dentry *dentry, struct inode *inode, struct path *path)
{
	TaskRef task(get_proc_task(inode));
	int error;

	if (!task)
		return -ENOENT;
	error = down_read_killable(&task.get()->signal->exec_update_lock);
	if (error)
		return error;
	if (!ptrace_may_access(task.get(), PTRACE_MODE_READ_FSCREDS))
		error = -EACCES;
	else
		error = PROC_I(inode)->op.proc_get_link(dentry, path, task.get());
	up_read(&task.get()->signal->exec_update_lock);
	return error;
}

static const char *proc_pid_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct path path;
	int error;

	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	error = call_proc_get_link(dentry, inode, &path);
	if (error)
		return (const char *)ERR_PTR(error);
	error = nd_jump_link(&path);
	return error ? (const char *)ERR_PTR(error) : nullptr;
}

extern "C" int proc_pid_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	struct path path;
	char *page, *text;
	int error;

	error = call_proc_get_link(dentry, inode, &path);
	if (error)
		return error;
	page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!page) {
		path_put(&path);
		return -ENOMEM;
	}
	text = d_path(&path, page, PAGE_SIZE);
	if (IS_ERR(text)) {
		error = (int)PTR_ERR(text);
	} else {
		int len = (int)(page + PAGE_SIZE - 1 - text);

		if (len > buflen)
			len = buflen;
		error = copy_to_user(buffer, text, (unsigned long)len) ? -EFAULT : len;
	}
	kfree(page);
	path_put(&path);
	return error;
}

extern "C" const struct inode_operations proc_pid_link_inode_operations = {
	.get_link = proc_pid_get_link,
	.readlink = proc_pid_readlink,
	.setattr = proc_nochmod_setattr,
};

/*
 * Show files: one record from the row's callback.
 */

static int proc_single_show(struct seq_file *m, void *v)
{
	struct inode *inode = (struct inode *)m->private_;
	struct pid_namespace *ns = proc_pid_ns(inode->i_sb);
	struct pid *pid = proc_pid(inode);
	TaskRef task(get_pid_task(pid, PIDTYPE_PID));

	if (!task)
		return -ESRCH;
	return PROC_I(inode)->op.proc_show(m, ns, pid, task.get());
}

static int proc_single_open(struct inode *inode, struct file *filp) { return single_open(filp, proc_single_show, inode); }

static const struct file_operations proc_single_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_single_open,
	.release = single_release,
};

/*
 * Table directories.
 */

#define NOD(NAME, MODE, IOP, FOP, OP) \
	{.name = (NAME), .len = sizeof(NAME) - 1, .mode = (umode_t)(MODE), .iop = (IOP), .fop = (FOP), .op = OP}
#define DIR(NAME, MODE, iops, fops) NOD(NAME, (S_IFDIR | (MODE)), &iops, &fops, {})
#define LNK(NAME, get_link) \
	NOD(NAME, (S_IFLNK | S_IRWXUGO), &proc_pid_link_inode_operations, nullptr, {.proc_get_link = get_link})
#define REG(NAME, MODE, fops) NOD(NAME, (S_IFREG | (MODE)), nullptr, &fops, {})
#define ONE(NAME, MODE, show) NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_single_file_operations, {.proc_show = show})
#define ATTR(HVKID, NAME, MODE) NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_pid_attr_operations, {.hvkid = HVKID})

extern "C" {

struct dentry *proc_pident_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	const struct pid_entry *p = (const struct pid_entry *)ptr;
	struct inode *inode;
	struct proc_inode *ei;

	inode = proc_pid_make_inode(dentry->d_sb, task, p->mode);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	ei = PROC_I(inode);
	if (S_ISDIR(inode->i_mode))
		set_nlink(inode, 2);
	if (p->iop)
		inode->i_op = p->iop;
	if (p->fop)
		inode->i_fop = p->fop;
	ei->op = p->op;
	pid_update_inode(task, inode);
	d_set_d_op(dentry, &pid_dentry_operations);
	return d_splice_alias(inode, dentry);
}

struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry, const struct pid_entry *p,
				  const struct pid_entry *end)
{
	TaskRef task(get_proc_task(dir));

	if (!task)
		return (struct dentry *)ERR_PTR(-ENOENT);
	for (; p < end; p++) {
		if (p->len != dentry->d_name.len)
			continue;
		if (!memcmp(dentry->d_name.name, p->name, p->len))
			return proc_pident_instantiate(dentry, task.get(), p);
	}
	return (struct dentry *)ERR_PTR(-ENOENT);
}

int proc_pident_readdir(struct file *file, struct dir_context *ctx, const struct pid_entry *ents, unsigned int nents)
{
	TaskRef task(get_proc_task(file_inode(file)));

	if (!task)
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		return 0;
	if (ctx->pos >= (loff_t)nents + 2)
		return 0;
	for (const struct pid_entry *p = ents + (ctx->pos - 2); p < ents + nents; p++) {
		if (!proc_fill_cache(file, ctx, p->name, p->len, proc_pident_instantiate, task.get(), p))
			break;
		ctx->pos++;
	}
	return 0;
}

} // extern "C"

/* A directory over one table: its lookup and listing. */
template <const struct pid_entry *Table, size_t N>
struct PidentDir {
	static struct dentry *lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
	{
		return proc_pident_lookup(dir, dentry, Table, Table + N);
	}
	static int readdir(struct file *file, struct dir_context *ctx)
	{
		return proc_pident_readdir(file, ctx, Table, (unsigned int)N);
	}
};

/* The security attribute directories. */
static const struct pid_entry avermor_attr_dir_stuff[] = {
	ATTR(HVM_ID_AVERMOR, "current", 0666),
	ATTR(HVM_ID_AVERMOR, "prev", 0444),
	ATTR(HVM_ID_AVERMOR, "exec", 0666),
};
using AvermorAttrDir = PidentDir<avermor_attr_dir_stuff, ARRAY_SIZE(avermor_attr_dir_stuff)>;

extern "C" {

static int proc_avermor_attr_dir_iterate(struct file *file, struct dir_context *ctx)
{
	return AvermorAttrDir::readdir(file, ctx);
}

static struct dentry *proc_avermor_attr_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return AvermorAttrDir::lookup(dir, dentry, flags);
}

static const struct file_operations proc_avermor_attr_dir_ops = {
	.llseek = default_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_avermor_attr_dir_iterate,
};

static const struct inode_operations proc_avermor_attr_dir_inode_ops = {
	.lookup = proc_avermor_attr_dir_lookup,
	.setattr = proc_nochmod_setattr,
	.getattr = pid_getattr,
};

} // extern "C"

static const struct pid_entry attr_dir_stuff[] = {
	ATTR(0, "current", 0666),
	ATTR(0, "prev", 0444),
	ATTR(0, "exec", 0666),
	ATTR(0, "fscreate", 0666),
	ATTR(0, "keycreate", 0666),
	ATTR(0, "sockcreate", 0666),
	DIR("avermor", 0555, proc_avermor_attr_dir_inode_ops, proc_avermor_attr_dir_ops),
};
using AttrDir = PidentDir<attr_dir_stuff, ARRAY_SIZE(attr_dir_stuff)>;

extern "C" {

static int proc_attr_dir_readdir(struct file *file, struct dir_context *ctx) { return AttrDir::readdir(file, ctx); }

static struct dentry *proc_attr_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return AttrDir::lookup(dir, dentry, flags);
}

static const struct file_operations proc_attr_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_attr_dir_readdir,
};

static const struct inode_operations proc_attr_dir_inode_operations = {
	.lookup = proc_attr_dir_lookup,
	.setattr = proc_nochmod_setattr,
	.getattr = pid_getattr,
};

/* Any thread of the caller's own group may read and write its names. */
int proc_tid_comm_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	bool is_same_tgroup;

	{
		TaskRef task(get_proc_task(inode));

		if (!task)
			return -ESRCH;
		is_same_tgroup = same_thread_group(current, task.get());
	}
	if (likely(is_same_tgroup && !(mask & MAY_EXEC)))
		return 0;
	return generic_permission(&nop_mnt_idmap, inode, mask);
}

static const struct inode_operations proc_tid_comm_inode_operations = {
	.permission = proc_tid_comm_permission,
	.setattr = proc_nochmod_setattr,
};

} // extern "C"

/*
 * The "task" directory.
 */

/* The process directory's table. */
static const struct pid_entry tgid_base_stuff[] = {
	DIR("task", S_IRUGO | S_IXUGO, proc_task_inode_operations, proc_task_operations),
	DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
	DIR("map_files", S_IRUSR | S_IXUSR, proc_map_files_inode_operations, proc_map_files_operations),
	DIR("fdinfo", S_IRUGO | S_IXUGO, proc_fdinfo_inode_operations, proc_fdinfo_operations),
	DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
	DIR("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
	REG("environ", S_IRUSR, proc_environ_operations),
	REG("auxv", S_IRUSR, proc_auxv_operations),
	ONE("status", S_IRUGO, proc_pid_status),
	ONE("personality", S_IRUSR, proc_pid_personality),
	ONE("limits", S_IRUGO, proc_pid_limits),
	REG("sched", S_IRUGO | S_IWUSR, proc_pid_sched_operations),
	REG("autogroup", S_IRUGO | S_IWUSR, proc_pid_sched_autogroup_operations),
	REG("timens_offsets", S_IRUGO | S_IWUSR, proc_timens_offsets_operations),
	REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
	ONE("syscall", S_IRUSR, proc_pid_syscall),
	REG("cmdline", S_IRUGO, proc_pid_cmdline_ops),
	ONE("stat", S_IRUGO, proc_tgid_stat),
	ONE("statm", S_IRUGO, proc_pid_statm),
	REG("maps", S_IRUGO, proc_pid_maps_operations),
	REG("numa_maps", S_IRUGO, proc_pid_numa_maps_operations),
	REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
	LNK("cwd", proc_cwd_link),
	LNK("root", proc_root_link),
	LNK("exe", proc_exe_link),
	REG("mounts", S_IRUGO, proc_mounts_operations),
	REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
	REG("mountstats", S_IRUSR, proc_mountstats_operations),
	REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
	REG("smaps", S_IRUGO, proc_pid_smaps_operations),
	REG("smaps_rollup", S_IRUGO, proc_pid_smaps_rollup_operations),
	REG("pagemap", S_IRUSR, proc_pagemap_operations),
	DIR("attr", S_IRUGO | S_IXUGO, proc_attr_dir_inode_operations, proc_attr_dir_operations),
	ONE("wchan", S_IRUGO, proc_pid_wchan),
	ONE("stack", S_IRUSR, proc_pid_stack),
	ONE("schedstat", S_IRUGO, proc_pid_schedstat),
	ONE("cpuset", S_IRUGO, proc_cpuset_show),
	ONE("cgroup", S_IRUGO, proc_cgroup_show),
	ONE("cpu_resctrl_groups", S_IRUGO, proc_resctrl_show),
	ONE("oom_score", S_IRUGO, proc_oom_score),
	REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
	REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
	REG("loginuid", S_IWUSR | S_IRUGO, proc_loginuid_operations),
	REG("sessionid", S_IRUGO, proc_sessionid_operations),
	REG("coredump_filter", S_IRUGO | S_IWUSR, proc_coredump_filter_operations),
	ONE("io", S_IRUSR, proc_tgid_io_accounting),
	REG("uid_map", S_IRUGO | S_IWUSR, proc_uid_map_operations),
	REG("gid_map", S_IRUGO | S_IWUSR, proc_gid_map_operations),
	REG("projid_map", S_IRUGO | S_IWUSR, proc_projid_map_operations),
	REG("setgroups", S_IRUGO | S_IWUSR, proc_setgroups_operations),
	REG("timers", S_IRUGO, proc_timers_operations),
	REG("timerslack_ns", S_IRUGO | S_IWUGO, proc_pid_set_timerslack_ns_operations),
	ONE("patch_state", S_IRUSR, proc_pid_patch_state),
	ONE("arch_status", S_IRUGO, proc_pid_arch_status),
	ONE("ksm_merging_pages", S_IRUSR, proc_pid_ksm_merging_pages),
	ONE("ksm_stat", S_IRUSR, proc_pid_ksm_stat),
};
static_assert(ARRAY_SIZE(tgid_base_stuff) == 56);
using TgidBaseDir = PidentDir<tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff)>;

/* The thread directory's table. */
static const struct pid_entry tid_base_stuff[] = {
	DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
	DIR("fdinfo", S_IRUGO | S_IXUGO, proc_fdinfo_inode_operations, proc_fdinfo_operations),
	DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
	DIR("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
	REG("environ", S_IRUSR, proc_environ_operations),
	REG("auxv", S_IRUSR, proc_auxv_operations),
	ONE("status", S_IRUGO, proc_pid_status),
	ONE("personality", S_IRUSR, proc_pid_personality),
	ONE("limits", S_IRUGO, proc_pid_limits),
	REG("sched", S_IRUGO | S_IWUSR, proc_pid_sched_operations),
	NOD("comm", S_IFREG | S_IRUGO | S_IWUSR, &proc_tid_comm_inode_operations, &proc_pid_set_comm_operations, {}),
	ONE("syscall", S_IRUSR, proc_pid_syscall),
	REG("cmdline", S_IRUGO, proc_pid_cmdline_ops),
	ONE("stat", S_IRUGO, proc_tid_stat),
	ONE("statm", S_IRUGO, proc_pid_statm),
	REG("maps", S_IRUGO, proc_pid_maps_operations),
	REG("children", S_IRUGO, proc_tid_children_operations),
	REG("numa_maps", S_IRUGO, proc_pid_numa_maps_operations),
	REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
	LNK("cwd", proc_cwd_link),
	LNK("root", proc_root_link),
	LNK("exe", proc_exe_link),
	REG("mounts", S_IRUGO, proc_mounts_operations),
	REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
	REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
	REG("smaps", S_IRUGO, proc_pid_smaps_operations),
	REG("smaps_rollup", S_IRUGO, proc_pid_smaps_rollup_operations),
	REG("pagemap", S_IRUSR, proc_pagemap_operations),
	DIR("attr", S_IRUGO | S_IXUGO, proc_attr_dir_inode_operations, proc_attr_dir_operations),
	ONE("wchan", S_IRUGO, proc_pid_wchan),
	ONE("stack", S_IRUSR, proc_pid_stack),
	ONE("schedstat", S_IRUGO, proc_pid_schedstat),
	ONE("cpuset", S_IRUGO, proc_cpuset_show),
	ONE("cgroup", S_IRUGO, proc_cgroup_show),
	ONE("cpu_resctrl_groups", S_IRUGO, proc_resctrl_show),
	ONE("oom_score", S_IRUGO, proc_oom_score),
	REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
	REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
	REG("loginuid", S_IWUSR | S_IRUGO, proc_loginuid_operations),
	REG("sessionid", S_IRUGO, proc_sessionid_operations),
	ONE("io", S_IRUSR, proc_tid_io_accounting),
	REG("uid_map", S_IRUGO | S_IWUSR, proc_uid_map_operations),
	REG("gid_map", S_IRUGO | S_IWUSR, proc_gid_map_operations),
	REG("projid_map", S_IRUGO | S_IWUSR, proc_projid_map_operations),
	REG("setgroups", S_IRUGO | S_IWUSR, proc_setgroups_operations),
	ONE("patch_state", S_IRUSR, proc_pid_patch_state),
	ONE("arch_status", S_IRUGO, proc_pid_arch_status),
	ONE("ksm_merging_pages", S_IRUSR, proc_pid_ksm_merging_pages),
	ONE("ksm_stat", S_IRUSR, proc_pid_ksm_stat),
};
static_assert(ARRAY_SIZE(tid_base_stuff) == 49);
using TidBaseDir = PidentDir<tid_base_stuff, ARRAY_SIZE(tid_base_stuff)>;

/* The link count of a directory made from a table: 2 plus its
 * directory rows. */
template <size_t N>
static constexpr unsigned int pid_entry_nlink(const struct pid_entry (&entries)[N])
{
	unsigned int count = 2;

	for (const auto &e : entries)
		if (S_ISDIR(e.mode))
			++count;
	return count;
}

extern "C" {

void set_proc_pid_nlink(void)
{
	nlink_tid = (u8)pid_entry_nlink(tid_base_stuff);
	nlink_tgid = (u8)pid_entry_nlink(tgid_base_stuff);
}

static int proc_tgid_base_readdir(struct file *file, struct dir_context *ctx)
{
	return TgidBaseDir::readdir(file, ctx);
}

static struct dentry *proc_tgid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return TgidBaseDir::lookup(dir, dentry, flags);
}

const struct file_operations proc_tgid_base_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tgid_base_readdir,
};

static const struct inode_operations proc_tgid_base_inode_operations = {
	.lookup = proc_tgid_base_lookup,
	.permission = proc_pid_permission,
	.setattr = proc_nochmod_setattr,
	.getattr = pid_getattr,
};

static int proc_tid_base_readdir(struct file *file, struct dir_context *ctx) { return TidBaseDir::readdir(file, ctx); }

static struct dentry *proc_tid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return TidBaseDir::lookup(dir, dentry, flags);
}

const struct file_operations proc_tid_base_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tid_base_readdir,
};

const struct inode_operations proc_tid_base_inode_operations = {
	.lookup = proc_tid_base_lookup,
	.setattr = proc_nochmod_setattr,
	.getattr = pid_getattr,
};

} // extern "C"

/* A process or thread directory. */
static struct dentry *proc_base_instantiate(struct dentry *dentry, struct task_struct *task,
					    const struct inode_operations *iops, const struct file_operations *fops,
					    unsigned int nlink)
{
	struct inode *inode;

	inode = proc_pid_make_base_inode(dentry->d_sb, task, S_IFDIR | S_IRUGO | S_IXUGO);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	inode->i_op = iops;
	inode->i_fop = fops;
	inode->i_flags |= S_IMMUTABLE;
	set_nlink(inode, nlink);
	pid_update_inode(task, inode);
	d_set_d_op(dentry, &pid_dentry_operations);
	return d_splice_alias(inode, dentry);
}

extern "C" {

struct dentry *proc_pid_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	return proc_base_instantiate(dentry, task, &proc_tgid_base_inode_operations, &proc_tgid_base_operations,
				     nlink_tgid);
}

struct dentry *proc_task_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	return proc_base_instantiate(dentry, task, &proc_tid_base_inode_operations, &proc_tid_base_operations,
				     nlink_tid);
}

struct dentry *proc_pid_lookup(struct dentry *dentry, unsigned int flags)
{
	struct proc_fs_info *fs_info = proc_sb_info(dentry->d_sb);
	struct pid_namespace *ns = fs_info->pid_ns;
	struct task_struct *found;
	unsigned int tgid;

	tgid = name_to_int(&dentry->d_name);
	if (tgid == ~0U)
		return (struct dentry *)ERR_PTR(-ENOENT);

	rcu_read_lock();
	found = find_task_by_pid_ns((pid_t)tgid, ns);
	if (found)
		get_task_struct(found);
	rcu_read_unlock();
	if (!found)
		return (struct dentry *)ERR_PTR(-ENOENT);

	TaskRef task(found);
	if (fs_info->hide_pid == HIDEPID_NOT_PTRACEABLE && !has_pid_permissions(fs_info, found, HIDEPID_INVISIBLE))
		return (struct dentry *)ERR_PTR(-ENOENT);
	return proc_pid_instantiate(dentry, found, nullptr);
}

struct pid *tgid_pidfd_to_pid(const struct file *file)
{
	if (file->f_op != &proc_tgid_base_operations)
		return (struct pid *)ERR_PTR(-EBADF);
	return proc_pid(file_inode(file));
}

} // extern "C"

static struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct pid_namespace *ns = proc_pid_ns(dentry->d_sb);
	struct task_struct *found;
	unsigned int tid;

	TaskRef leader(get_proc_task(dir));
	if (!leader)
		return (struct dentry *)ERR_PTR(-ENOENT);
	tid = name_to_int(&dentry->d_name);
	if (tid == ~0U)
		return (struct dentry *)ERR_PTR(-ENOENT);

	rcu_read_lock();
	found = find_task_by_pid_ns((pid_t)tid, ns);
	if (found)
		get_task_struct(found);
	rcu_read_unlock();
	if (!found)
		return (struct dentry *)ERR_PTR(-ENOENT);
	TaskRef task(found);
	if (!same_thread_group(leader.get(), found))
		return (struct dentry *)ERR_PTR(-ENOENT);
	return proc_task_instantiate(dentry, found, nullptr);
}

/* The thread at index f_pos of the group, or the one a listing could not
 * emit last time (tid) if it still belongs to the group. */
static struct task_struct *first_tid(struct pid *pid, int tid, loff_t f_pos, struct pid_namespace *ns)
{
	struct task_struct *pos = nullptr, *task;
	unsigned long nr = (unsigned long)f_pos;

	if ((loff_t)nr != f_pos)
		return nullptr;
	rcu_read_lock();
	task = pid_task(pid, PIDTYPE_PID);
	if (!task)
		goto out;
	if (tid && nr) {
		pos = find_task_by_pid_ns(tid, ns);
		if (pos && same_thread_group(pos, task))
			goto found;
	}
	pos = nullptr;
	if (nr >= (unsigned long)get_nr_threads(task))
		goto out;
	for_each_thread(task, pos) {
		if (!nr--)
			goto found;
	}
	pos = nullptr;
	goto out;
found:
	get_task_struct(pos);
out:
	rcu_read_unlock();
	return pos;
}

/* The thread after start while start is alive; drops start. */
static struct task_struct *next_tid(struct task_struct *start)
{
	struct task_struct *pos = nullptr;

	rcu_read_lock();
	if (pid_alive(start)) {
		struct list_head *next = READ_ONCE(start->thread_node.next);

		if (next != &start->signal->thread_head) {
			pos = list_entry(next, struct task_struct, thread_node);
			get_task_struct(pos);
		}
	}
	rcu_read_unlock();
	put_task_struct(start);
	return pos;
}

static int proc_task_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	struct task_struct *task;
	struct pid_namespace *ns;
	int tid;

	if (proc_inode_is_dead(inode))
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		return 0;

	/* The thread a previous call failed to emit, unless a seek moved. */
	ns = proc_pid_ns(inode->i_sb);
	tid = (int)(uintptr_t)file->private_data;
	file->private_data = nullptr;
	for (task = first_tid(proc_pid(inode), tid, ctx->pos - 2, ns); task; task = next_tid(task), ctx->pos++) {
		char name[11];
		unsigned int len;

		tid = task_pid_nr_ns(task, ns);
		if (!tid)
			continue; /* it has just exited */
		len = (unsigned int)snprintf(name, sizeof(name), "%u", tid);
		if (!proc_fill_cache(file, ctx, name, len, proc_task_instantiate, task, nullptr)) {
			file->private_data = (void *)(uintptr_t)tid;
			put_task_struct(task);
			break;
		}
	}
	return 0;
}

static int proc_task_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
			     u32 request_mask, unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);

	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	TaskRef p(get_proc_task(inode));
	if (p)
		stat->nlink += (unsigned int)get_nr_threads(p.get());
	return 0;
}

/* A seek that changes the position forgets the remembered thread. */
static loff_t proc_dir_llseek(struct file *file, loff_t offset, int whence)
{
	u64 cookie = (u64)(uintptr_t)file->private_data;
	loff_t off;

	off = generic_llseek_cookie(file, offset, whence, &cookie);
	WARN_ON_ONCE(cookie > INT_MAX);
	file->private_data = (void *)(uintptr_t)cookie;
	return off;
}

extern "C" {

const struct inode_operations proc_task_inode_operations = {
	.lookup = proc_task_lookup,
	.permission = proc_pid_permission,
	.setattr = proc_nochmod_setattr,
	.getattr = proc_task_getattr,
};

const struct file_operations proc_task_operations = {
	.llseek = proc_dir_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_task_readdir,
};

} // extern "C"
