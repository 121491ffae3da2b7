// The identifier-map files of a process (uid_map, gid_map, projid_map)
// and its setgroups file: each open holds the user namespace of the
// task's credentials, which the reads show and the writes configure.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/task.h>
#include <korvu/seq_file.h>
#include <korvu/user_namespace.h>

#include "internal.h"

/* The namespace of the process the inode stands for, with a reference. */
static struct user_namespace *task_user_ns_get(const struct inode *inode)
{
	// The task reference keeps the task from being freed while its credentials are read. It is
	// dropped once the namespace has a reference of its own, so the result may outlive the task.
	struct task_struct *task = get_proc_task(inode);
	struct user_namespace *ns;

	if (!task)
		return nullptr;
	// A task's credentials can be replaced at any moment and the old ones freed after a grace
	// period. The namespace reference must be taken before the read section ends, while those
	// credentials still hold the namespace.
	rcu_read_lock();
	ns = get_user_ns(__task_cred(task)->user_ns);
	rcu_read_unlock();
	put_task_struct(task);
	return ns;
}

// Shared open of the three map files, which differ only in their iterator. On success the seq_file
// owns the namespace reference until proc_id_map_release drops it.
static int proc_id_map_open(struct inode *inode, struct file *file, const struct seq_operations *seq_ops)
{
	struct user_namespace *ns = task_user_ns_get(inode);
	int ret;

	if (!ns)
		return -EINVAL;
	ret = seq_open(file, seq_ops);
	// A failed open gets no release call, so the reference is given back here.
	if (ret) {
		put_user_ns(ns);
		return ret;
	}
	((struct seq_file *)file->private_data)->private_ = ns;
	return 0;
}

static int proc_id_map_release(struct inode *inode, struct file *file)
{
	// The pointer lives in the seq_file, which seq_release frees, so it is fetched and put first.
	put_user_ns((struct user_namespace *)((struct seq_file *)file->private_data)->private_);
	return seq_release(inode, file);
}

// Serves the setgroups file too, since single_open stores its data pointer in the same field.
// Valid only between a successful open and the release.
static struct user_namespace *file_ns(struct file *file)
{
	return (struct user_namespace *)((struct seq_file *)file->private_data)->private_;
}

// The initialisers are positional: start, stop, next, show. The three tables share stop and next.
static const struct seq_operations proc_uid_seq_operations = {uid_m_start, m_stop, m_next, uid_m_show};
static const struct seq_operations proc_gid_seq_operations = {gid_m_start, m_stop, m_next, gid_m_show};
static const struct seq_operations proc_projid_seq_operations = {projid_m_start, m_stop, m_next, projid_m_show};

static int proc_uid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, &proc_uid_seq_operations);
}
static int proc_gid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, &proc_gid_seq_operations);
}
static int proc_projid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, &proc_projid_seq_operations);
}

/* The writer's rights are those of the file's opener. */
static ssize_t proc_uid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos)
{
	return proc_uid_map_write_ns(file_ns(file), file->f_cred, buf, size, ppos);
}
static ssize_t proc_gid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos)
{
	return proc_gid_map_write_ns(file_ns(file), file->f_cred, buf, size, ppos);
}
static ssize_t proc_projid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos)
{
	return proc_projid_map_write_ns(file_ns(file), file->f_cred, buf, size, ppos);
}

static int proc_setgroups_open(struct inode *inode, struct file *file)
{
	struct user_namespace *ns = task_user_ns_get(inode);
	int ret;

	if (!ns)
		return -ESRCH;
	// Opening for write needs CAP_SYS_ADMIN in the target's namespace, which may differ from the
	// opener's own. The check belongs to the open: the write handler passes no credentials on,
	// unlike the map writes above.
	if ((file->f_mode & FM_WRITE) && !ns_capable(ns, CAP_SYS_ADMIN)) {
		put_user_ns(ns);
		return -EACCES;
	}
	ret = single_open(file, proc_setgroups_show, ns);
	if (ret)
		put_user_ns(ns);
	return ret;
}

static int proc_setgroups_release(struct inode *inode, struct file *file)
{
	// Read out before single_release frees the seq_file that holds it.
	struct user_namespace *ns = file_ns(file);
	int ret = single_release(inode, file);

	put_user_ns(ns);
	return ret;
}

static ssize_t proc_setgroups_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return proc_setgroups_write_ns(file_ns(file), buf, count, ppos);
}

extern "C" {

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
