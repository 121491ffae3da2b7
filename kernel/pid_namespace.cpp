// PID namespaces: creation below the caller's own, the per-level caches
// of PID records, references and release.
//
// A namespace holds a reference on its parent and on its owning user
// namespace; records are freed after a grace period, as PID lookups run
// under RCU.
//
// When a namespace's init exits, every other process of the namespace is
// killed and waited for before the init itself goes.
//
// Namespace records come from the general allocator rather than a cache
// of their own: host tests create namespaces before any initcall runs.
#include <korvu/acct.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/mutex.h>
#include <korvu/pid.h>
#include <korvu/nsproxy.h>
#include <korvu/pid_namespace.h>
#include <korvu/proc_ns.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/sysctl.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/reboot.h>
#include <uapi/korvu/wait.h>

/* The PID record cache of each level below the initial namespace. */
static struct kmem_cache *pid_cache[MAX_PID_NS_LEVEL];
static DEFINE_MUTEX(pid_caches_mutex);

/* Two creators of one level must not both make its cache. */
static struct kmem_cache *create_pid_cachep(unsigned int level)
{
	struct kmem_cache **pkc = &pid_cache[level - 1];
	struct kmem_cache *kc;
	char name[15];

	kc = READ_ONCE(*pkc);
	if (kc)
		return kc;
	snprintf(name, sizeof(name), "pid_%u", level + 1);
	mutex_lock(&pid_caches_mutex);
	if (!*pkc)
		*pkc = kmem_cache_create(name, sizeof(struct pid) + (level + 1) * sizeof(struct upid),
					 __alignof__(struct pid), SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, nullptr);
	mutex_unlock(&pid_caches_mutex);
	return READ_ONCE(*pkc);
}

static struct pid_namespace *create_pid_namespace(struct user_namespace *user_ns,
						  struct pid_namespace *parent_pid_ns)
{
	unsigned int level = parent_pid_ns->level + 1;
	struct pid_namespace *ns;
	struct ucounts *ucounts;
	int err;

	if (!in_userns(parent_pid_ns->user_ns, user_ns))
		return (struct pid_namespace *)ERR_PTR(-EINVAL);
	if (level > MAX_PID_NS_LEVEL)
		return (struct pid_namespace *)ERR_PTR(-ENOSPC);
	ucounts = inc_ucount(user_ns, current_euid(), UCOUNT_PID_NAMESPACES);
	if (!ucounts)
		return (struct pid_namespace *)ERR_PTR(-ENOSPC);

	err = -ENOMEM;
	ns = (struct pid_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL);
	if (!ns)
		goto out_dec;
	idr_init(&ns->idr);
	ns->pid_cachep = create_pid_cachep(level);
	if (!ns->pid_cachep)
		goto out_free;
	err = proc_alloc_inum(&ns->ns.inum);
	if (err)
		goto out_free;
	ns->ns.ops = &pidns_operations;
	refcount_set(&ns->ns.count, 1);
	ns->level = level;
	ns->parent = get_pid_ns(parent_pid_ns);
	ns->user_ns = get_user_ns(user_ns);
	ns->ucounts = ucounts;
	ns->pid_allocated = PIDNS_ADDING;
	ns->memfd_noexec_scope = pidns_memfd_noexec_scope(parent_pid_ns);
	return ns;

out_free:
	idr_destroy(&ns->idr);
	kfree(ns);
out_dec:
	dec_ucount(ucounts, UCOUNT_PID_NAMESPACES);
	return (struct pid_namespace *)ERR_PTR(err);
}

static void delayed_free_pidns(struct rcu_head *p)
{
	struct pid_namespace *ns = container_of(p, struct pid_namespace, rcu);

	if (ns->ucounts)
		dec_ucount(ns->ucounts, UCOUNT_PID_NAMESPACES);
	put_user_ns(ns->user_ns);
	kfree(ns);
}

extern "C" {

void put_pid_ns(struct pid_namespace *ns)
{
	/* Each namespace holds a reference on its parent: walk up rather
	 * than recurse. */
	while (ns && ns != &init_pid_ns) {
		struct pid_namespace *parent = ns->parent;

		if (!refcount_dec_and_test(&ns->ns.count))
			break;
		idr_destroy(&ns->idr);
		proc_free_inum(ns->ns.inum);
		call_rcu(&ns->rcu, delayed_free_pidns);
		ns = parent;
	}
}

struct pid_namespace *copy_pid_ns(u64 flags, struct user_namespace *user_ns, struct pid_namespace *old_ns)
{
	if (!(flags & CL_NEW_PID_NS))
		return get_pid_ns(old_ns);
	/* Only below the namespace the caller's own PID lives in. */
	if (task_active_pid_ns(current) != old_ns)
		return (struct pid_namespace *)ERR_PTR(-EINVAL);
	return create_pid_namespace(user_ns, old_ns);
}

} // extern "C"

static inline struct pid_namespace *to_pid_ns(struct ns_common *ns)
{
	return container_of(ns, struct pid_namespace, ns);
}

static struct ns_common *pidns_get(struct task_struct *task)
{
	struct pid_namespace *ns;

	rcu_read_lock();
	ns = task_active_pid_ns(task);
	if (ns)
		get_pid_ns(ns);
	rcu_read_unlock();
	return ns ? &ns->ns : nullptr;
}

/* A namespace nobody was ever created in has no file yet. */
static struct ns_common *pidns_for_children_get(struct task_struct *task)
{
	struct pid_namespace *ns = nullptr;

	task_lock(task);
	if (task->nsproxy) {
		ns = task->nsproxy->pid_ns_for_children;
		get_pid_ns(ns);
	}
	task_unlock(task);
	if (ns) {
		read_lock(&tasklist_lock);
		if (!ns->child_reaper) {
			put_pid_ns(ns);
			ns = nullptr;
		}
		read_unlock(&tasklist_lock);
	}
	return ns ? &ns->ns : nullptr;
}

static void pidns_put(struct ns_common *ns) { put_pid_ns(to_pid_ns(ns)); }

/* Only the caller's own namespace or a descendant may be entered, and
 * only its future children go there. */
static int pidns_install(struct nsset *nsset, struct ns_common *ns)
{
	struct nsproxy *nsproxy = nsset->nsproxy;
	struct pid_namespace *active = task_active_pid_ns(current);
	struct pid_namespace *ancestor, *new_ns = to_pid_ns(ns);

	if (!ns_capable(new_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (new_ns->level < active->level)
		return -EINVAL;
	ancestor = new_ns;
	while (ancestor->level > active->level)
		ancestor = ancestor->parent;
	if (ancestor != active)
		return -EINVAL;
	put_pid_ns(nsproxy->pid_ns_for_children);
	nsproxy->pid_ns_for_children = get_pid_ns(new_ns);
	return 0;
}

static struct ns_common *pidns_get_parent(struct ns_common *ns)
{
	struct pid_namespace *active = task_active_pid_ns(current);
	struct pid_namespace *pid_ns, *p;

	/* The parent must be the caller's namespace or below it. */
	pid_ns = p = to_pid_ns(ns)->parent;
	for (;;) {
		if (!p)
			return (struct ns_common *)ERR_PTR(-EPERM);
		if (p == active)
			break;
		p = p->parent;
	}
	return &get_pid_ns(pid_ns)->ns;
}

static struct user_namespace *pidns_owner(struct ns_common *ns) { return to_pid_ns(ns)->user_ns; }

extern "C" {

const struct proc_ns_operations pidns_operations = {
	.name = "pid",
	.real_ns_name = nullptr,
	.type = CL_NEW_PID_NS,
	.get = pidns_get,
	.put = pidns_put,
	.install = pidns_install,
	.owner = pidns_owner,
	.get_parent = pidns_get_parent,
};

const struct proc_ns_operations pidns_for_children_operations = {
	.name = "pid_for_children",
	.real_ns_name = "pid",
	.type = CL_NEW_PID_NS,
	.get = pidns_for_children_get,
	.put = pidns_put,
	.install = pidns_install,
	.owner = pidns_owner,
	.get_parent = pidns_get_parent,
};

/* Run by the namespace's init on its way out: nothing may outlive it in
 * the namespace. */
void zap_pid_ns_processes(struct pid_namespace *pid_ns)
{
	int nr, rc;
	struct task_struct *task, *me = current;
	int init_pids = thread_group_leader(me) ? 1 : 2;
	struct pid *pid;

	disable_pid_allocation(pid_ns);

	/* Children that end from here on reap themselves. */
	spin_lock_irq(&me->sighand->siglock);
	me->sighand->action[SIGCHLD - 1].sa_handler = SIG_IGN;
	spin_unlock_irq(&me->sighand->siglock);

	rcu_read_lock();
	read_lock(&tasklist_lock);
	nr = 2;
	for (; (pid = (struct pid *)idr_get_next(&pid_ns->idr, &nr)) != nullptr; nr++) {
		task = pid_task(pid, PIDTYPE_PID);
		if (task && !__fatal_signal_pending(task))
			group_send_sig_info(SIGKILL, SINFO_PRIV, task, PIDTYPE_MAX);
	}
	read_unlock(&tasklist_lock);
	rcu_read_unlock();

	/* Reaps what was a child, and waits for children traced from
	 * outside to be let go. */
	do {
		clear_thread_flag(TF_SIGPENDING);
		clear_thread_flag(TF_NOTIFY_SIGNAL);
		rc = kernel_wait4(-1, nullptr, WOPT_ALL, nullptr);
	} while (rc != -ECHILD);

	/* Zombies whose parents are outside, and records held elsewhere:
	 * free_pid wakes the reaper as the count falls. */
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (READ_ONCE(pid_ns->pid_allocated) == (unsigned int)init_pids)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);

	if (pid_ns->reboot)
		current->signal->group_exit_code = pid_ns->reboot;
	acct_exit_ns(pid_ns);
}

/* A reboot call inside a namespace below the first ends the namespace:
 * its init is killed with the exit reason a restart (SIGHUP) or a stop
 * (SIGINT) gives, and the caller exits. */
int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd)
{
	if (pid_ns == &init_pid_ns)
		return 0;

	switch ((unsigned int)cmd) {
	case LINUX_REBOOT_CMD_RESTART2:
	case LINUX_REBOOT_CMD_RESTART:
		pid_ns->reboot = SIGHUP;
		break;
	case LINUX_REBOOT_CMD_POWER_OFF:
	case LINUX_REBOOT_CMD_HALT:
		pid_ns->reboot = SIGINT;
		break;
	default:
		return -EINVAL;
	}

	read_lock(&tasklist_lock);
	send_sig(SIGKILL, pid_ns->child_reaper, 1);
	read_unlock(&tasklist_lock);

	do_exit(0);
}

/* vm.memfd_noexec, as the caller's namespace sees it: never less strict
 * than its ancestors, and changed only by an administrator over it. */
int pid_mfd_noexec_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				   loff_t *ppos)
{
	struct pid_namespace *ns = task_active_pid_ns(current);
	struct ctl_table table_copy;
	int err, scope, parent_scope;

	if (write && !ns_capable(ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	table_copy = *table;
	parent_scope = pidns_memfd_noexec_scope(ns->parent);
	scope = max(READ_ONCE(ns->memfd_noexec_scope), parent_scope);
	table_copy.data = &scope;
	table_copy.extra1 = &parent_scope;
	err = proc_dointvec_minmax(&table_copy, write, buffer, lenp, ppos);
	if (!err && write)
		WRITE_ONCE(ns->memfd_noexec_scope, scope);
	return err;
}

/* kernel.ns_last_pid: the last number the caller's namespace handed out;
 * a checkpoint tool writes it so that the next fork gets the number
 * after it. */
int pid_ns_ctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(current);
	struct ctl_table tmp = *table;
	int ret, next;

	if (write && !ns_capable(pid_ns->user_ns, CAP_CHECKPOINT_RESTORE) && !ns_capable(pid_ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	next = (int)idr_get_cursor(&pid_ns->idr) - 1;
	tmp.data = &next;
	tmp.extra2 = &pid_max;
	ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (!ret && write)
		idr_set_cursor(&pid_ns->idr, (unsigned int)next + 1);
	return ret;
}

} // extern "C"

static const struct ctl_table pid_ns_ctl_table[] = {
	{
		.procname = "ns_last_pid",
		.maxlen = sizeof(int),
		.mode = 0666, /* the handler checks the writer */
		.proc_handler = pid_ns_ctl_handler,
		.extra1 = SYSCTL_ZERO,
	},
};

static const struct ctl_table pid_ns_ctl_table_vm[] = {
	{
		.procname = "memfd_noexec",
		.data = &init_pid_ns.memfd_noexec_scope,
		.maxlen = sizeof(init_pid_ns.memfd_noexec_scope),
		.mode = 0644,
		.proc_handler = pid_mfd_noexec_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_TWO,
	},
};

int pid_namespaces_init(void)
{
	register_sysctl_init("kernel", pid_ns_ctl_table);
	register_sysctl_init("vm", pid_ns_ctl_table_vm);
	return 0;
}
device_initcall(pid_namespaces_init);
