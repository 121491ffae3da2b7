// Namespace sets: the record of a task's namespaces, shared by every task
// with the same set. A task's nsproxy changes only under its task lock;
// a record is never changed once shared: a change builds a new one.
//
// Of the namespace kinds, mount, PID, UTS, IPC, network and control-group
// namespaces are built (user namespaces hang off credentials). Until time
// namespaces: asking for a new one is refused with -EINVAL, and setns
// joins only the kinds that are built.
#include <korvu/capability.h>
#include <korvu/cgroup.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/fs.h>
#include <korvu/fs_struct.h>
#include <korvu/ipc_namespace.h>
#include <korvu/kernel.h>
#include <korvu/mnt_namespace.h>
#include <korvu/net_namespace.h>
#include <korvu/nsproxy.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/sem.h>
#include <korvu/slab.h>
#include <korvu/utsname.h>
#include <korvu/file.h>
#include <korvu/pidfs.h>
#include <korvu/proc_ns.h>
#include <korvu/ptrace.h>
#include <korvu/user_namespace.h>
#include <korvu/syscalls.h>

/* The flags that ask for a namespace of some kind (user namespaces come
 * with credentials and are not among them). */
#define CL_NEW_NS_KINDS                                                                          \
	(CL_NEW_MNT_NS | CL_NEW_UTS_NS | CL_NEW_IPC_NS | CL_NEW_PID_NS | CL_NEW_NET_NS | CL_NEW_CGROUP_NS | \
	 CL_NEW_TIME_NS)
#define CL_NEW_NS_UNBUILT (CL_NEW_TIME_NS)

static struct kmem_cache *nsproxy_cachep;

extern "C" {

struct nsproxy init_nsproxy = {
	.count = REFCOUNT_INIT(1),
	.uts_ns = &init_uts_ns,
	.ipc_ns = &init_ipc_ns,
	.mnt_ns = nullptr,
	.pid_ns_for_children = &init_pid_ns,
	.net_ns = &init_net,
	.time_ns = nullptr,
	.time_ns_for_children = nullptr,
	.cgroup_ns = &init_cgroup_ns,
};

void nsproxy_cache_init(void)
{
	if (!nsproxy_cachep)
		nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 0,
						   SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

} // extern "C"

static struct nsproxy *create_nsproxy(void)
{
	struct nsproxy *nsproxy = (struct nsproxy *)kmem_cache_zalloc(nsproxy_cachep, GFP_KERNEL);

	if (nsproxy)
		refcount_set(&nsproxy->count, 1);
	return nsproxy;
}

/* A record for tsk holding new namespaces of the kinds in flags and the
 * task's current ones otherwise. */
static struct nsproxy *create_new_namespaces(u64 flags, struct task_struct *tsk, struct user_namespace *user_ns,
					     struct fs_struct *new_fs)
{
	struct nsproxy *old = tsk->nsproxy, *new_nsp;
	int err;

	if (flags & CL_NEW_NS_UNBUILT)
		return (struct nsproxy *)ERR_PTR(-EINVAL);
	new_nsp = create_nsproxy();
	if (!new_nsp)
		return (struct nsproxy *)ERR_PTR(-ENOMEM);

	/* Before the mount tree exists there is no namespace to share or
	 * copy. */
	if (old->mnt_ns) {
		new_nsp->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, user_ns, new_fs);
		if (IS_ERR(new_nsp->mnt_ns)) {
			err = PTR_ERR(new_nsp->mnt_ns);
			goto out_ns;
		}
	} else if (flags & CL_NEW_MNT_NS) {
		err = -EINVAL;
		goto out_ns;
	}
	new_nsp->uts_ns = copy_utsname(flags, user_ns, old->uts_ns);
	if (IS_ERR(new_nsp->uts_ns)) {
		err = PTR_ERR(new_nsp->uts_ns);
		goto out_uts;
	}
	new_nsp->ipc_ns = copy_ipcs((unsigned long)flags, user_ns, old->ipc_ns);
	if (IS_ERR(new_nsp->ipc_ns)) {
		err = PTR_ERR(new_nsp->ipc_ns);
		goto out_ipc;
	}
	new_nsp->pid_ns_for_children = copy_pid_ns(flags, user_ns, old->pid_ns_for_children);
	if (IS_ERR(new_nsp->pid_ns_for_children)) {
		err = PTR_ERR(new_nsp->pid_ns_for_children);
		goto out_pid;
	}
	new_nsp->net_ns = copy_net_ns((unsigned long)flags, user_ns, old->net_ns);
	if (IS_ERR(new_nsp->net_ns)) {
		err = PTR_ERR(new_nsp->net_ns);
		goto out_net;
	}
	new_nsp->cgroup_ns = copy_cgroup_ns(flags, user_ns, old->cgroup_ns);
	if (IS_ERR(new_nsp->cgroup_ns)) {
		err = PTR_ERR(new_nsp->cgroup_ns);
		goto out_cgroup;
	}
	new_nsp->time_ns_for_children = old->time_ns_for_children;
	new_nsp->time_ns = old->time_ns;
	return new_nsp;

out_cgroup:
	put_net(new_nsp->net_ns);
out_net:
	put_pid_ns(new_nsp->pid_ns_for_children);
out_pid:
	put_ipc_ns(new_nsp->ipc_ns);
out_ipc:
	put_uts_ns(new_nsp->uts_ns);
out_uts:
	if (new_nsp->mnt_ns)
		put_mnt_ns(new_nsp->mnt_ns);
out_ns:
	kmem_cache_free(nsproxy_cachep, new_nsp);
	return (struct nsproxy *)ERR_PTR(err);
}

extern "C" {

int copy_namespaces(u64 flags, struct task_struct *tsk)
{
	struct nsproxy *old_ns = tsk->nsproxy;
	struct user_namespace *user_ns;
	struct nsproxy *new_ns;

	rcu_read_lock();
	user_ns = __task_cred(tsk)->user_ns;
	rcu_read_unlock();
	if (likely(!(flags & CL_NEW_NS_KINDS)) &&
	    ((flags & CL_SHARE_VM) || old_ns->time_ns_for_children == old_ns->time_ns)) {
		get_nsproxy(old_ns);
		return 0;
	}
	if (flags & CL_NEW_NS_KINDS) {
		if (!ns_capable(user_ns, CAP_SYS_ADMIN))
			return -EPERM;
		if ((flags & (CL_NEW_IPC_NS | CL_SYSV_SEM)) == (CL_NEW_IPC_NS | CL_SYSV_SEM))
			return -EINVAL;
	}
	new_ns = create_new_namespaces(flags, tsk, user_ns, tsk->fs);
	if (IS_ERR(new_ns))
		return PTR_ERR(new_ns);
	tsk->nsproxy = new_ns;
	return 0;
}

void free_nsproxy(struct nsproxy *ns)
{
	if (ns->mnt_ns)
		put_mnt_ns(ns->mnt_ns);
	if (ns->uts_ns)
		put_uts_ns(ns->uts_ns);
	if (ns->ipc_ns)
		put_ipc_ns(ns->ipc_ns);
	if (ns->pid_ns_for_children)
		put_pid_ns(ns->pid_ns_for_children);
	if (ns->net_ns)
		put_net(ns->net_ns);
	if (ns->cgroup_ns)
		put_cgroup_ns(ns->cgroup_ns);
	kmem_cache_free(nsproxy_cachep, ns);
}

void switch_task_namespaces(struct task_struct *p, struct nsproxy *new_ns)
{
	struct nsproxy *ns;

	might_sleep();
	task_lock(p);
	ns = p->nsproxy;
	p->nsproxy = new_ns;
	task_unlock(p);
	if (ns)
		put_nsproxy(ns);
}

void exit_task_namespaces(struct task_struct *p) { switch_task_namespaces(p, nullptr); }

/* A time namespace chosen for children becomes the program's own at exec. */
int exec_task_namespaces(void)
{
	struct task_struct *tsk = current;
	struct nsproxy *new_nsp;

	if (tsk->nsproxy->time_ns_for_children == tsk->nsproxy->time_ns)
		return 0;
	new_nsp = create_new_namespaces(0, tsk, current_user_ns(), tsk->fs);
	if (IS_ERR(new_nsp))
		return PTR_ERR(new_nsp);
	new_nsp->time_ns = new_nsp->time_ns_for_children;
	switch_task_namespaces(tsk, new_nsp);
	return 0;
}

/* Whatever of the working set was not handed to the task. */
void put_nsset(struct nsset *nsset)
{
	unsigned int flags = nsset->flags;

	if ((flags & CL_NEW_USER_NS) && nsset->cred)
		put_cred(nsset->cred);
	/* Only a private copy is the working set's own. */
	if (nsset->fs && (flags & CL_NEW_MNT_NS) && (flags & ~CL_NEW_MNT_NS))
		free_fs_struct(nsset->fs);
	if (nsset->nsproxy)
		free_nsproxy(nsset->nsproxy);
}

} // extern "C"

/* The kinds setns may be asked to change. */
#define CL_SETNS_KINDS (CL_NEW_NS_KINDS | CL_NEW_USER_NS)

static int prepare_nsset(unsigned int flags, struct nsset *nsset)
{
	struct task_struct *me = current;

	nsset->nsproxy = create_new_namespaces(0, me, current_user_ns(), me->fs);
	if (IS_ERR(nsset->nsproxy)) {
		int err = (int)PTR_ERR(nsset->nsproxy);

		nsset->nsproxy = nullptr;
		return err;
	}
	if (flags & CL_NEW_USER_NS)
		nsset->cred = prepare_creds();
	else
		nsset->cred = (struct cred *)current_cred();
	if (!nsset->cred)
		goto out;

	/* Only the mount kind: the caller's own context is changed in
	 * place; with others, a copy that is committed at the end. */
	if (flags == CL_NEW_MNT_NS)
		nsset->fs = me->fs;
	else if (flags & CL_NEW_MNT_NS) {
		nsset->fs = copy_fs_struct(me->fs);
		if (!nsset->fs)
			goto out;
	}
	nsset->flags = flags;
	return 0;

out:
	nsset->flags = flags;
	put_nsset(nsset);
	nsset->nsproxy = nullptr;
	nsset->fs = nullptr;
	nsset->cred = nullptr;
	nsset->flags = 0;
	return -ENOMEM;
}

static int validate_ns(struct nsset *nsset, struct ns_common *ns) { return ns->ops->install(nsset, ns); }

/* Joins the namespaces of the kinds in flags of the process behind pid,
 * all or none. */
static int validate_nsset(struct nsset *nsset, struct pid *pid)
{
	unsigned int flags = nsset->flags;
	struct user_namespace *user_ns = nullptr;
	struct pid_namespace *pid_ns = nullptr;
	struct nsproxy *nsp;
	struct task_struct *tsk;
	int ret = 0;

	rcu_read_lock();
	tsk = pid_task(pid, PIDTYPE_PID);
	if (tsk)
		get_task_struct(tsk);
	rcu_read_unlock();
	if (!tsk)
		return -ESRCH;
	if (!ptrace_may_access(tsk, PTRACE_MODE_READ_REALCREDS)) {
		put_task_struct(tsk);
		return -EPERM;
	}
	task_lock(tsk);
	nsp = tsk->nsproxy;
	if (nsp)
		get_nsproxy(nsp);
	task_unlock(tsk);
	if (!nsp) {
		put_task_struct(tsk);
		return -ESRCH;
	}
	if (flags & CL_NEW_PID_NS) {
		rcu_read_lock();
		pid_ns = task_active_pid_ns(tsk);
		if (pid_ns)
			get_pid_ns(pid_ns);
		rcu_read_unlock();
		if (!pid_ns) {
			ret = -ESRCH;
			goto out;
		}
	}
	if (flags & CL_NEW_USER_NS) {
		rcu_read_lock();
		user_ns = get_user_ns(__task_cred(tsk)->user_ns);
		rcu_read_unlock();
	}

	/* In this order, stopping at the first refusal. */
	if ((flags & CL_NEW_USER_NS) && user_ns) {
		ret = userns_operations.install ? userns_operations.install(nsset, &user_ns->ns) : -EINVAL;
		if (ret)
			goto out;
	}
	if ((flags & CL_NEW_MNT_NS) && nsp->mnt_ns) {
		ret = mntns_operations.install(nsset, from_mnt_ns(nsp->mnt_ns));
		if (ret)
			goto out;
	}
	if (flags & CL_NEW_UTS_NS) {
		ret = utsns_operations.install(nsset, &nsp->uts_ns->ns);
		if (ret)
			goto out;
	}
	if (flags & CL_NEW_IPC_NS) {
		ret = ipcns_operations.install(nsset, &nsp->ipc_ns->ns);
		if (ret)
			goto out;
	}
	if (flags & CL_NEW_PID_NS) {
		ret = pidns_operations.install(nsset, &pid_ns->ns);
		if (ret)
			goto out;
	}
	if (flags & CL_NEW_CGROUP_NS) {
		ret = cgroupns_operations.install(nsset, &nsp->cgroup_ns->ns);
		if (ret)
			goto out;
	}
	if (flags & CL_NEW_NET_NS) {
		ret = netns_operations.install(nsset, &nsp->net_ns->ns);
		if (ret)
			goto out;
	}
	/* Until time namespaces: none is joined. */
out:
	if (pid_ns)
		put_pid_ns(pid_ns);
	if (user_ns)
		put_user_ns(user_ns);
	put_nsproxy(nsp);
	put_task_struct(tsk);
	return ret;
}

/* Every install succeeded: the working set becomes the caller's. */
static void commit_nsset(struct nsset *nsset)
{
	unsigned int flags = nsset->flags;
	struct task_struct *me = current;

	if (flags & CL_NEW_USER_NS) {
		commit_creds(nsset->cred);
		nsset->cred = nullptr;
	}
	if ((flags & CL_NEW_MNT_NS) && (flags & ~CL_NEW_MNT_NS)) {
		set_fs_root(me->fs, &nsset->fs->root);
		set_fs_pwd(me->fs, &nsset->fs->pwd);
	}
	/* The old namespace's semaphore undo list is left behind. */
	if (flags & CL_NEW_IPC_NS)
		exit_sem(me);
	switch_task_namespaces(me, nsset->nsproxy);
	nsset->nsproxy = nullptr;
}

extern "C" long __do_sys_setns(int fd, int flags)
{
	struct nsset nsset = {};
	struct ns_common *ns = nullptr;
	struct pid *pid = nullptr;
	struct fd f;
	int err = 0;

	f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;

	if (proc_ns_file(fd_file(f))) {
		ns = get_proc_ns(file_inode(fd_file(f)));
		if (flags && ns->ops->type != flags)
			err = -EINVAL;
		flags = ns->ops->type;
	} else if (!IS_ERR(pid = pidfd_pid(fd_file(f)))) {
		/* Sign-extended: a negative value is never a set of kinds. */
		long lflags = flags;

		if (!lflags || (lflags & ~(long)CL_SETNS_KINDS))
			err = -EINVAL;
	} else {
		err = -EINVAL;
	}
	if (err)
		goto out;

	err = prepare_nsset((unsigned int)flags, &nsset);
	if (err)
		goto out;
	if (ns)
		err = validate_ns(&nsset, ns);
	else
		err = validate_nsset(&nsset, pid);
	if (!err)
		commit_nsset(&nsset);
	put_nsset(&nsset);
out:
	fdput(f);
	return err;
}

extern "C" {

int unshare_nsproxy_namespaces(u64 unshare_flags, struct nsproxy **new_nsp, struct cred *new_cred,
			       struct fs_struct *new_fs)
{
	struct user_namespace *user_ns;
	struct nsproxy *nsp;

	if (!(unshare_flags & CL_NEW_NS_KINDS))
		return 0;
	user_ns = new_cred ? new_cred->user_ns : current_user_ns();
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	nsp = create_new_namespaces(unshare_flags, current, user_ns, new_fs ? new_fs : current->fs);
	if (IS_ERR(nsp))
		return PTR_ERR(nsp);
	*new_nsp = nsp;
	return 0;
}

} // extern "C"

/* ---- system-call entries ---- */

SYSCALL_WRAP2(setns, __do_sys_setns, int, fd, int, flags)
