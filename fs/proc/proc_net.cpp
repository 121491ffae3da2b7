// Per-namespace /proc/net trees: every network namespace has a tree root
// of its own, never registered in the global tree, whose files find their
// namespace through their parent directory. An open file holds its
// namespace until release; the per-process "net" directory shows the tree
// of the namespace its task is in at the moment of access, and the /proc
// root's "net" is a link to "self/net".
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/net_namespace.h>
#include <korvu/nsproxy.h>
#include <korvu/pid.h>
#include <korvu/proc_fs.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/seq_file.h>
#include <korvu/stat.h>
#include <korvu/user_namespace.h>

#include "internal.h"

// Ties open seq files and directory accesses to one network namespace and builds the tree they
// belong to. The creators fill an entry and then register it; opening it comes through this
// helper, which reads the namespace from the parent entry's data and takes a reference, or gets
// null once the count has already fallen to zero. The seq_file's private state carries that
// reference until the matching release drops it. Directory operations instead take the task's
// namespace for the length of one call and work on its proc_net tree. Namespace set-up has to
// store the namespace in each directory's data, because opens depend on it.
static struct net *get_proc_net(const struct inode *inode) { return maybe_get_net((struct net *)PDE(inode)->parent->data); }

static int seq_open_net(struct inode *inode, struct file *file)
{
	unsigned int state_size = PDE(inode)->state_size;
	struct seq_net_private *p;
	struct net *net;

	// The private state starts with a seq_net_private, so with a smaller state_size the store to
	// p->net would run past the allocation.
	WARN_ON_ONCE(state_size < sizeof(*p));

	// Refusing writers before the reference is taken means this return has nothing to undo.
	if (file->f_mode & FM_WRITE && !PDE(inode)->write)
		return -EACCES;

	net = get_proc_net(inode);
	if (!net)
		return -ENXIO;

	p = (struct seq_net_private *)__seq_open_private(file, PDE(inode)->seq_ops, state_size);
	if (!p) {
		// A failed open gets no release call, so the reference has to be given back here.
		put_net(net);
		return -ENOMEM;
	}
	p->net = net;
	return 0;
}

static int seq_release_net(struct inode *ino, struct file *f)
{
	struct seq_file *seq = (struct seq_file *)f->private_data;

	// The namespace pointer sits in the private state that seq_release_private frees, so it must
	// be read and put first.
	put_net(seq_file_net(seq));
	seq_release_private(ino, f);
	return 0;
}

static const struct proc_ops proc_net_seq_ops = {
	.proc_open = seq_open_net,
	.proc_read = seq_read,
	.proc_write = proc_simple_write,
	.proc_lseek = seq_lseek,
	.proc_release = seq_release_net,
};

static int single_open_net(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	struct net *net;
	int err;

	net = get_proc_net(inode);
	if (!net)
		return -ENXIO;

	// On success single_open keeps net as the seq_file's private pointer, which is where
	// single_release_net finds it.
	err = single_open(file, de->single_show, net);
	if (err)
		put_net(net);
	return err;
}

static int single_release_net(struct inode *ino, struct file *f)
{
	struct seq_file *seq = (struct seq_file *)f->private_data;

	put_net((struct net *)seq->private_);
	return single_release(ino, f);
}

static const struct proc_ops proc_net_single_ops = {
	.proc_open = single_open_net,
	.proc_read = seq_read,
	.proc_write = proc_simple_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release_net,
};

static void pde_force_lookup(struct proc_dir_entry *pde)
{
	/* Cached lookups below a namespace's tree are always revalidated. */
	pde->proc_dops = &proc_net_dentry_ops;
}

extern "C" {

struct proc_dir_entry *proc_create_net_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					    const struct seq_operations *ops, unsigned int state_size, void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);

	if (!p)
		return nullptr;
	pde_force_lookup(p);
	p->proc_ops = &proc_net_seq_ops;
	p->seq_ops = ops;
	p->state_size = state_size;
	// Registration comes last because it makes the entry visible: an open could arrive at once and
	// needs the operations, seq_ops and state_size already in place.
	return proc_register(parent, p);
}

struct proc_dir_entry *proc_create_net_data_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
						  const struct seq_operations *ops, proc_write_t write,
						  unsigned int state_size, void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);

	if (!p)
		return nullptr;
	pde_force_lookup(p);
	p->proc_ops = &proc_net_seq_ops;
	p->seq_ops = ops;
	p->state_size = state_size;
	// A non-null handler here is what lets seq_open_net accept an open for writing.
	p->write = write;
	return proc_register(parent, p);
}

struct proc_dir_entry *proc_create_net_single(const char *name, umode_t mode, struct proc_dir_entry *parent,
					      int (*show)(struct seq_file *, void *), void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);

	if (!p)
		return nullptr;
	pde_force_lookup(p);
	p->proc_ops = &proc_net_single_ops;
	p->single_show = show;
	return proc_register(parent, p);
}

struct proc_dir_entry *proc_create_net_single_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
						    int (*show)(struct seq_file *, void *), proc_write_t write,
						    void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);

	if (!p)
		return nullptr;
	pde_force_lookup(p);
	p->proc_ops = &proc_net_single_ops;
	p->single_show = show;
	p->write = write;
	return proc_register(parent, p);
}

int bpf_iter_init_seq_net(void *priv_data, void *aux)
{
	struct seq_net_private *p = (struct seq_net_private *)priv_data;

	// A plain get_net is enough, since the running task's own namespace cannot have dropped to
	// zero references.
	p->net = get_net(current_net());
	return 0;
}

void bpf_iter_fini_seq_net(void *priv_data)
{
	struct seq_net_private *p = (struct seq_net_private *)priv_data;

	put_net(p->net);
}

} // extern "C"

/* ---- the per-process directory ---- */

static struct net *get_proc_task_net(struct inode *dir)
{
	struct task_struct *task;
	struct nsproxy *ns;
	struct net *net = nullptr;

	// RCU keeps the task from being freed while it is examined, and task_lock keeps its nsproxy in
	// place until the namespace has a reference of its own. An exiting task may already have lost
	// its nsproxy; the result is then null, as it is for a task that is gone.
	rcu_read_lock();
	task = pid_task(proc_pid(dir), PIDTYPE_PID);
	if (task != nullptr) {
		task_lock(task);
		ns = task->nsproxy;
		if (ns != nullptr)
			net = get_net(ns->net_ns ?: &init_net);
		task_unlock(task);
	}
	rcu_read_unlock();
	return net;
}

static struct dentry *proc_tgid_net_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct dentry *de;
	struct net *net;

	// This error stands when the task or its nsproxy has gone.
	de = (struct dentry *)ERR_PTR(-ENOENT);
	net = get_proc_task_net(dir);
	if (net != nullptr) {
		de = proc_lookup_de(dir, dentry, net->proc_net);
		put_net(net);
	}
	return de;
}

static int proc_tgid_net_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
				 u32 request_mask, unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct net *net;

	net = get_proc_task_net(inode);
	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	if (net != nullptr) {
		// The link count is that of the namespace's own tree; without a namespace the inode's
		// value stays.
		stat->nlink = net->proc_net->nlink;
		put_net(net);
	}
	return 0;
}

static int proc_tgid_net_readdir(struct file *file, struct dir_context *ctx)
{
	int ret;
	struct net *net;

	ret = -EINVAL;
	net = get_proc_task_net(file_inode(file));
	if (net != nullptr) {
		ret = proc_readdir_de(file, ctx, net->proc_net);
		put_net(net);
	}
	return ret;
}

extern "C" {

const struct inode_operations proc_net_inode_operations = {
	.lookup = proc_tgid_net_lookup,
	.setattr = proc_nochmod_setattr,
	.getattr = proc_tgid_net_getattr,
};

const struct file_operations proc_net_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tgid_net_readdir,
};

} // extern "C"

/* ---- namespace set-up ---- */

static int proc_net_ns_init(struct net *net)
{
	struct proc_dir_entry *parent = nullptr;
	struct proc_dir_entry *netd, *net_statd;
	kuid_t uid;
	kgid_t gid;

	/* A directory of its own, never linked into the global tree. */
	netd = __proc_create(&parent, "net", S_IFDIR | S_IRUGO | S_IXUGO, 2);
	if (!netd)
		return -ENOMEM;
	netd->proc_iops = &proc_dir_inode_operations;
	netd->proc_dir_ops = &proc_dir_operations;
	netd->data = net;
	netd->parent = &proc_root;
	pde_force_lookup(netd);

	// The tree belongs to uid 0 and gid 0 of the owning user namespace. An id with no mapping
	// there leaves the default that the new entry already has.
	uid = make_kuid(net->user_ns, 0);
	if (!uid_valid(uid))
		uid = netd->uid;
	gid = make_kgid(net->user_ns, 0);
	if (!gid_valid(gid))
		gid = netd->gid;
	proc_set_user(netd, uid, gid);

	// The "stat" directory carries net as its data too, so files created below it find their
	// namespace through their parent just like files directly under "net".
	net_statd = _proc_mkdir("stat", 0, netd, net, true);
	if (!net_statd) {
		pde_free(netd);
		return -EEXIST;
	}

	// The pointers are stored once both directories exist, so a failed set-up leaves neither
	// pointing at a freed entry.
	net->proc_net = netd;
	net->proc_net_stat = net_statd;
	return 0;
}

static void proc_net_ns_exit(struct net *net)
{
	// The child goes first, while the directory it hangs in still exists.
	remove_proc_entry("stat", net->proc_net);
	pde_free(net->proc_net);
}

static struct pernet_operations proc_net_ns_ops = {
	.init = proc_net_ns_init,
	.exit = proc_net_ns_exit,
};

extern "C" int proc_net_init(void)
{
	proc_symlink("net", nullptr, "self/net");
	// Registering runs the init callback for the namespaces that already exist and for each one
	// created later.
	return register_pernet_subsys(&proc_net_ns_ops);
}
