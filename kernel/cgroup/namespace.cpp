// Cgroup namespaces: a namespace is a css_set whose cgroups are the roots
// of every path its members read and the mount root of their cgroup file
// systems. Creation takes only css_set_lock, since it runs inside fork and
// unshare paths that may already hold other locks.
#include <korvu/capability.h>
#include <korvu/cgroup.h>
#include <korvu/cred.h>
#include <korvu/nsproxy.h>
#include <korvu/proc_ns.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/user_namespace.h>

#include "cgroup-internal.h"

extern "C" {

struct cgroup_namespace init_cgroup_ns = {
	.ns =
		{
			.stashed = nullptr,
			.ops = &cgroupns_operations,
			.inum = PROC_CGROUP_INIT_INO,
			.count = REFCOUNT_INIT(2),
		},
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.root_cset = &init_css_set,
};

struct cgroup_namespace *copy_cgroup_ns(u64 flags, struct user_namespace *user_ns, struct cgroup_namespace *old_ns)
{
	struct cgroup_namespace *new_ns;
	struct ucounts *ucounts;
	struct css_set *cset;
	int ret;

	BUG_ON(!old_ns);
	if (!(flags & CL_NEW_CGROUP_NS)) {
		get_cgroup_ns(old_ns);
		return old_ns;
	}
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return (struct cgroup_namespace *)ERR_PTR(-EPERM);
	ucounts = inc_ucount(user_ns, current_euid(), UCOUNT_CGROUP_NAMESPACES);
	if (!ucounts)
		return (struct cgroup_namespace *)ERR_PTR(-ENOSPC);

	spin_lock_irq(&css_set_lock);
	cset = task_css_set(current);
	css_set_get(cset);
	spin_unlock_irq(&css_set_lock);

	new_ns = (struct cgroup_namespace *)kzalloc(sizeof(*new_ns), GFP_KERNEL_ACCOUNT);
	if (!new_ns) {
		ret = -ENOMEM;
		goto err;
	}
	ret = proc_alloc_inum(&new_ns->ns.inum);
	if (ret) {
		kfree(new_ns);
		goto err;
	}
	refcount_set(&new_ns->ns.count, 1);
	new_ns->ns.ops = &cgroupns_operations;
	new_ns->user_ns = get_user_ns(user_ns);
	new_ns->ucounts = ucounts;
	/* A clone's namespace is rooted again where the child starts. */
	new_ns->root_cset = cset;
	return new_ns;

err:
	css_set_put(cset);
	dec_ucount(ucounts, UCOUNT_CGROUP_NAMESPACES);
	return (struct cgroup_namespace *)ERR_PTR(ret);
}

void free_cgroup_ns(struct cgroup_namespace *ns)
{
	css_set_put(ns->root_cset);
	dec_ucount(ns->ucounts, UCOUNT_CGROUP_NAMESPACES);
	put_user_ns(ns->user_ns);
	proc_free_inum(ns->ns.inum);
	kfree(ns);
}

} // extern "C"

static inline struct cgroup_namespace *to_cg_ns(struct ns_common *ns)
{
	return container_of(ns, struct cgroup_namespace, ns);
}

static struct ns_common *cgroupns_get(struct task_struct *task)
{
	struct cgroup_namespace *ns = nullptr;
	struct nsproxy *nsproxy;

	task_lock(task);
	nsproxy = task->nsproxy;
	if (nsproxy && nsproxy->cgroup_ns) {
		ns = nsproxy->cgroup_ns;
		get_cgroup_ns(ns);
	}
	task_unlock(task);
	return ns ? &ns->ns : nullptr;
}

static void cgroupns_put(struct ns_common *ns) { put_cgroup_ns(to_cg_ns(ns)); }

static int cgroupns_install(struct nsset *nsset, struct ns_common *ns)
{
	struct nsproxy *nsproxy = nsset->nsproxy;
	struct cgroup_namespace *cgroup_ns = to_cg_ns(ns);

	if (!ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN) || !ns_capable(cgroup_ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	/* Only the view changes: the task's cgroups stay as they are. */
	if (cgroup_ns == nsproxy->cgroup_ns)
		return 0;
	get_cgroup_ns(cgroup_ns);
	put_cgroup_ns(nsproxy->cgroup_ns);
	nsproxy->cgroup_ns = cgroup_ns;
	return 0;
}

static struct user_namespace *cgroupns_owner(struct ns_common *ns) { return to_cg_ns(ns)->user_ns; }

extern "C" const struct proc_ns_operations cgroupns_operations = {
	.name = "cgroup",
	.real_ns_name = nullptr,
	.type = CL_NEW_CGROUP_NS,
	.get = cgroupns_get,
	.put = cgroupns_put,
	.install = cgroupns_install,
	.owner = cgroupns_owner,
	.get_parent = nullptr,
};
