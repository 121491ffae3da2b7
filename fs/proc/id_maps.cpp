// The identifier-map files of a process: uid_map, gid_map, projid_map and
// setgroups show and configure the user namespace of the task's
// credentials. The open file keeps a reference on that namespace, so that
// a task that exits or changes namespace leaves the file meaning what it
// meant when opened.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/seq_file.h>
#include <korvu/user_namespace.h>

#include "internal.h"

/* The user namespace of the task's credentials, referenced; NULL when the
 * task is gone. */
static struct user_namespace *task_user_ns_get(struct inode *inode)
{
	TaskRef task(get_proc_task(inode));
	struct user_namespace *ns = nullptr;

	if (task) {
		rcu_read_lock();
		ns = get_user_ns(__task_cred(task.get())->user_ns);
		rcu_read_unlock();
	}
	return ns;
}

extern "C" {

int proc_id_map_open(struct inode *inode, struct file *file, const struct seq_operations *seq_ops)
{
	struct user_namespace *ns = task_user_ns_get(inode);
	int ret;

	if (!ns)
		return -EINVAL;
	ret = seq_open(file, seq_ops);
	if (ret) {
		put_user_ns(ns);
		return ret;
	}
	((struct seq_file *)file->private_data)->private_ = ns;
	return 0;
}

int proc_id_map_release(struct inode *inode, struct file *file)
{
	struct user_namespace *ns = (struct user_namespace *)((struct seq_file *)file->private_data)->private_;

	put_user_ns(ns);
	return seq_release(inode, file);
}

int proc_uid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, &proc_uid_seq_operations);
}

int proc_gid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, &proc_gid_seq_operations);
}

int proc_projid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, &proc_projid_seq_operations);
}

int proc_setgroups_open(struct inode *inode, struct file *file)
{
	struct user_namespace *ns = task_user_ns_get(inode);
	int ret;

	if (!ns)
		return -ESRCH;

	/* Denying setgroups is a namespace administrator's decision. */
	if ((file->f_mode & FM_WRITE) && !ns_capable(ns, CAP_SYS_ADMIN)) {
		put_user_ns(ns);
		return -EACCES;
	}
	ret = single_open(file, proc_setgroups_show, ns);
	if (ret)
		put_user_ns(ns);
	return ret;
}

int proc_setgroups_release(struct inode *inode, struct file *file)
{
	struct user_namespace *ns = (struct user_namespace *)((struct seq_file *)file->private_data)->private_;
	int ret = single_release(inode, file);

	put_user_ns(ns);
	return ret;
}

const struct file_operations proc_uid_map_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_uid_map_write,
	.open = proc_uid_map_open,
	.release = proc_id_map_release,
};

const struct file_operations proc_gid_map_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_gid_map_write,
	.open = proc_gid_map_open,
	.release = proc_id_map_release,
};

const struct file_operations proc_projid_map_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_projid_map_write,
	.open = proc_projid_map_open,
	.release = proc_id_map_release,
};

const struct file_operations proc_setgroups_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_setgroups_write,
	.open = proc_setgroups_open,
	.release = proc_setgroups_release,
};

} // extern "C"
