// IPC namespaces: a new one on clone or unshare with CL_NEW_IPC_NS, with
// its own identifier sets, limits, sysctl files and message-queue file
// system; joining one with setns; and the asynchronous free of one whose
// last reference went.
//
// The initial namespace is static. Its shared-memory part is set up at
// the pure initcall level, the semaphore and message parts by ipc_init.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/ipc_namespace.h>
#include <korvu/kernel.h>
#include <korvu/llist.h>
#include <korvu/mount.h>
#include <korvu/nsproxy.h>
#include <korvu/proc_ns.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/user_namespace.h>
#include <korvu/workqueue.h>

#include "util.h"

extern "C" {

struct ipc_namespace init_ipc_ns = {
	.user_ns = &init_user_ns,
	.ns = {.stashed = nullptr, .ops = &ipcns_operations, .inum = PROC_IPC_INIT_INO, .count = REFCOUNT_INIT(1)},
};

static void free_ipc(struct work_struct *unused);

} // extern "C"

static LLIST_HEAD(free_ipc_list);
static DECLARE_WORK(free_ipc_work, free_ipc);

static struct ucounts *inc_ipc_namespaces(struct user_namespace *ns)
{
	return inc_ucount(ns, current_euid(), UCOUNT_IPC_NAMESPACES);
}

static void dec_ipc_namespaces(struct ucounts *ucounts) { dec_ucount(ucounts, UCOUNT_IPC_NAMESPACES); }

static struct ipc_namespace *create_ipc_ns(struct user_namespace *user_ns, struct ipc_namespace *old_ns)
{
	struct ipc_namespace *ns;
	struct ucounts *ucounts;
	int err;

	err = -ENOSPC;
again:
	ucounts = inc_ipc_namespaces(user_ns);
	if (!ucounts) {
		/* At the limit: namespaces being freed may make room. */
		if (flush_work(&free_ipc_work))
			goto again;
		goto fail;
	}

	err = -ENOMEM;
	ns = (struct ipc_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL_ACCOUNT);
	if (!ns)
		goto fail_dec;
	err = proc_alloc_inum(&ns->ns.inum);
	if (err)
		goto fail_free;
	ns->ns.ops = &ipcns_operations;
	refcount_set(&ns->ns.count, 1);
	ns->user_ns = get_user_ns(user_ns);
	ns->ucounts = ucounts;

	err = mq_init_ns(ns);
	if (err)
		goto fail_put;
	err = -ENOMEM;
	if (!setup_mq_sysctls(ns))
		goto fail_mnt;
	if (!setup_ipc_sysctls(ns))
		goto fail_mq;
	err = msg_init_ns(ns);
	if (err)
		goto fail_ipc;
	sem_init_ns(ns);
	shm_init_ns(ns);
	return ns;

fail_ipc:
	retire_ipc_sysctls(ns);
fail_mq:
	retire_mq_sysctls(ns);
fail_mnt:
	mq_put_mnt(ns);
fail_put:
	put_user_ns(ns->user_ns);
	proc_free_inum(ns->ns.inum);
fail_free:
	kfree(ns);
fail_dec:
	dec_ipc_namespaces(ucounts);
fail:
	return (struct ipc_namespace *)ERR_PTR(err);
}

extern "C" {

struct ipc_namespace *copy_ipcs(unsigned long flags, struct user_namespace *user_ns, struct ipc_namespace *ns)
{
	if (!(flags & CL_NEW_IPC_NS))
		return get_ipc_ns(ns);
	return create_ipc_ns(user_ns, ns);
}

} // extern "C"

static void free_ipc_ns(struct ipc_namespace *ns)
{
	/* No attach can be left: each holds a namespace reference. */
	mq_put_mnt(ns);
	sem_exit_ns(ns);
	msg_exit_ns(ns);
	shm_exit_ns(ns);

	retire_mq_sysctls(ns);
	retire_ipc_sysctls(ns);

	dec_ipc_namespaces(ns->ucounts);
	put_user_ns(ns->user_ns);
	proc_free_inum(ns->ns.inum);
	kfree(ns);
}

extern "C" {

static void free_ipc(struct work_struct *unused)
{
	struct llist_node *node = llist_del_all(&free_ipc_list);
	struct ipc_namespace *n, *t;

	llist_for_each_entry_safe(n, t, node, mnt_llist)
		mnt_make_shortterm(n->mq_mnt);
	/* The queue file system's lock-free users of the namespace are gone
	 * after one grace period. */
	synchronize_rcu();
	llist_for_each_entry_safe(n, t, node, mnt_llist)
		free_ipc_ns(n);
}

void put_ipc_ns(struct ipc_namespace *ns)
{
	/* mq_lock keeps the queue file system from finding a dying
	 * namespace. */
	if (refcount_dec_and_lock(&ns->ns.count, &mq_lock)) {
		mq_clear_sbinfo(ns);
		spin_unlock(&mq_lock);
		if (llist_add(&ns->mnt_llist, &free_ipc_list))
			schedule_work(&free_ipc_work);
	}
}

} // extern "C"

static inline struct ipc_namespace *to_ipc_ns(struct ns_common *ns)
{
	return container_of(ns, struct ipc_namespace, ns);
}

extern "C" {

static struct ns_common *ipcns_get(struct task_struct *task)
{
	struct ipc_namespace *ns = nullptr;
	struct nsproxy *nsproxy;

	task_lock(task);
	nsproxy = task->nsproxy;
	if (nsproxy)
		ns = get_ipc_ns(nsproxy->ipc_ns);
	task_unlock(task);
	return ns ? &ns->ns : nullptr;
}

static void ipcns_put(struct ns_common *ns) { put_ipc_ns(to_ipc_ns(ns)); }

static int ipcns_install(struct nsset *nsset, struct ns_common *newns)
{
	struct nsproxy *nsproxy = nsset->nsproxy;
	struct ipc_namespace *ns = to_ipc_ns(newns);
	struct user_namespace *cred_ns = nsset->cred ? nsset->cred->user_ns : current_user_ns();

	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(cred_ns, CAP_SYS_ADMIN))
		return -EPERM;
	put_ipc_ns(nsproxy->ipc_ns);
	nsproxy->ipc_ns = get_ipc_ns(ns);
	return 0;
}

static struct user_namespace *ipcns_owner(struct ns_common *ns) { return to_ipc_ns(ns)->user_ns; }

const struct proc_ns_operations ipcns_operations = {
	.name = "ipc",
	.real_ns_name = nullptr,
	.type = CL_NEW_IPC_NS,
	.get = ipcns_get,
	.put = ipcns_put,
	.install = ipcns_install,
	.owner = ipcns_owner,
	.get_parent = nullptr,
};

} // extern "C"

static int ipc_ns_init(void)
{
	shm_init_ns(&init_ipc_ns);
	return 0;
}
pure_initcall(ipc_ns_init);
