// The links "self" and "thread-self" at the root of every proc mount.
//
// Each resolves, for whoever follows it, to that caller's own process
// directory ("self" -> "<tgid>") or thread directory ("thread-self" ->
// "<tgid>/task/<tid>"), with the numbers of the mount's PID namespace.
// There is one inode number for each in the whole system; every
// superblock has its own inode and dentry of each, made at fill time.
#include <korvu/dcache.h>
#include <korvu/delayed_call.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/namei.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/stat.h>

#include "internal.h"

/* Ten digits and the NUL; twice that plus "/task/". */
static constexpr size_t SELF_LINK_SIZE = 11;
static constexpr size_t THREAD_SELF_LINK_SIZE = 27;

/* The link text for the caller, formatted with the caller's numbers in
 * the namespace of the link's mount. In the lockless walk (no dentry)
 * the allocation may not sleep; a failure there asks for a retry in the
 * normal walk. */
template <bool Thread>
static const char *self_link_text(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct pid_namespace *ns = proc_pid_ns(inode->i_sb);
	pid_t tgid = task_tgid_nr_ns(current, ns);
	pid_t pid = Thread ? task_pid_nr_ns(current, ns) : tgid;
	size_t size = Thread ? THREAD_SELF_LINK_SIZE : SELF_LINK_SIZE;
	char *name;

	if (!tgid || !pid)
		return (const char *)ERR_PTR(-ENOENT);
	name = (char *)kmalloc(size, dentry ? GFP_KERNEL : GFP_ATOMIC);
	if (unlikely(!name))
		return (const char *)ERR_PTR(dentry ? -ENOMEM : -ECHILD);
	if (Thread)
		snprintf(name, size, "%u/task/%u", tgid, pid);
	else
		snprintf(name, size, "%u", tgid);
	set_delayed_call(done, kfree_link, name);
	return name;
}

extern "C" {

unsigned int self_inum;
unsigned int thread_self_inum;

static const char *proc_self_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	return self_link_text<false>(dentry, inode, done);
}

static const char *proc_thread_self_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	return self_link_text<true>(dentry, inode, done);
}

static const struct inode_operations proc_self_inode_operations = {
	.get_link = proc_self_get_link,
};

static const struct inode_operations proc_thread_self_inode_operations = {
	.get_link = proc_thread_self_get_link,
};

} // extern "C"

/* Makes one link of a new superblock, under the root's lock so that no
 * lookup in the root races with it. */
static int proc_setup_link(struct super_block *s, const char *name, unsigned int inum,
			   const struct inode_operations *iops, struct dentry **result)
{
	struct inode *root_inode = d_inode(s->s_root);
	struct dentry *link;
	int ret = -ENOMEM;

	inode_lock(root_inode);
	link = d_alloc_name(s->s_root, name);
	if (link) {
		struct inode *inode = new_inode(s);

		if (inode) {
			inode->i_ino = inum;
			simple_inode_init_ts(inode);
			inode->i_mode = S_IFLNK | S_IRWXUGO;
			inode->i_uid = GLOBAL_ROOT_UID;
			inode->i_gid = GLOBAL_ROOT_GID;
			inode->i_op = iops;
			d_add(link, inode);
			ret = 0;
		} else {
			dput(link);
		}
	}
	inode_unlock(root_inode);
	if (ret) {
		pr_err("proc_fill_super: can't allocate /proc/%s\n", name);
		return ret;
	}
	*result = link;
	return 0;
}

extern "C" {

int proc_setup_self(struct super_block *s)
{
	return proc_setup_link(s, "self", self_inum, &proc_self_inode_operations, &proc_sb_info(s)->proc_self);
}

int proc_setup_thread_self(struct super_block *s)
{
	return proc_setup_link(s, "thread-self", thread_self_inum, &proc_thread_self_inode_operations,
			       &proc_sb_info(s)->proc_thread_self);
}

void proc_self_init(void) { proc_alloc_inum(&self_inum); }

void proc_thread_self_init(void) { proc_alloc_inum(&thread_self_inum); }

} // extern "C"
