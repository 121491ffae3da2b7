// Yama: narrows who may attach to a process with ptrace.
//
// ptrace_scope 0 leaves the ordinary rules alone; 1 allows attaching only
// to descendants, to processes that named the tracer (PR_SET_PTRACER) and
// to processes already traced by the caller, unless the caller holds
// CAP_SYS_PTRACE over the target; 2 requires that capability; 3 forbids
// attaching at all, and can never be lowered again.
//
// The declared relations form one list, newest first, read under RCU;
// additions and unlinking hold ptracer_relations_lock. Removal only marks
// a relation invalid (readers skip it) and leaves the unlinking to a work
// item, so freeing a task never takes the lock.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/hvk_hooks.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/list.h>
#include <korvu/panic.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/ptrace.h>
#include <korvu/ratelimit.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string_helpers.h>
#include <korvu/sysctl.h>
#include <korvu/task_work.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/prctl.h>

#define YAMA_SCOPE_DISABLED 0
#define YAMA_SCOPE_RELATIONAL 1
#define YAMA_SCOPE_CAPABILITY 2
#define YAMA_SCOPE_NO_ATTACH 3

static int ptrace_scope = YAMA_SCOPE_DISABLED;

struct ptrace_relation {
	struct task_struct *tracer; /* NULL: any process may trace */
	struct task_struct *tracee; /* a thread-group leader */
	bool invalid;
	struct list_head node;
	struct rcu_head rcu;
};

static LIST_HEAD(ptracer_relations);
static DEFINE_SPINLOCK(ptracer_relations_lock);

/* Unlinks the relations marked invalid. */
static void yama_relation_cleanup(struct work_struct *work)
{
	struct ptrace_relation *relation, *next;

	spin_lock(&ptracer_relations_lock);
	list_for_each_entry_safe(relation, next, &ptracer_relations, node) {
		if (READ_ONCE(relation->invalid)) {
			list_del_rcu(&relation->node);
			kfree_rcu(relation, rcu);
		}
	}
	spin_unlock(&ptracer_relations_lock);
}

static DECLARE_WORK(yama_relation_work, yama_relation_cleanup);

/* A deferred report of a refused access, printed on the way back to user
 * space where the command lines can be read. */
struct access_report_info {
	struct callback_head work;
	const char *access;
	struct task_struct *target;
	struct task_struct *agent;
};

static void __report_access(struct callback_head *work)
{
	struct access_report_info *info = container_of(work, struct access_report_info, work);
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	char *target_cmd = kstrdup_quotable_cmdline(info->target, GFP_KERNEL);
	char *agent_cmd = kstrdup_quotable_cmdline(info->agent, GFP_KERNEL);

	if (__ratelimit(&rs))
		pr_notice("ptrace %s of \"%s\"[%d] was attempted by \"%s\"[%d]\n", info->access,
			  target_cmd ?: "", task_pid_nr(info->target), agent_cmd ?: "", task_pid_nr(info->agent));
	kfree(agent_cmd);
	kfree(target_cmd);
	put_task_struct(info->agent);
	put_task_struct(info->target);
	kfree(info);
}

/* Caller holds target's task lock. */
static void report_access(const char *access, struct task_struct *target, struct task_struct *agent)
{
	if (current->flags & PF_KTHREAD) {
		static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
		if (__ratelimit(&rs))
			pr_notice("ptrace %s of \"%s\"[%d] was attempted by \"%s\"[%d]\n", access, target->comm,
				  task_pid_nr(target), agent->comm, task_pid_nr(agent));
		return;
	}
	struct access_report_info *info = (struct access_report_info *)kmalloc(sizeof(*info), GFP_ATOMIC);
	if (!info)
		return;
	init_task_work(&info->work, __report_access);
	get_task_struct(target);
	get_task_struct(agent);
	info->access = access;
	info->target = target;
	info->agent = agent;
	if (task_work_add(current, &info->work, TWA_RESUME) == 0)
		return;
	WARN(1, "report_access called from exiting task");
	put_task_struct(target);
	put_task_struct(agent);
	kfree(info);
}

static int yama_ptracer_add(struct task_struct *tracer, struct task_struct *tracee)
{
	struct ptrace_relation *added, *relation;

	added = (struct ptrace_relation *)kmalloc(sizeof(*added), GFP_KERNEL);
	if (!added)
		return -ENOMEM;
	added->tracee = tracee;
	added->tracer = tracer;
	added->invalid = false;

	spin_lock(&ptracer_relations_lock);
	list_for_each_entry(relation, &ptracer_relations, node) {
		if (READ_ONCE(relation->invalid) || relation->tracee != tracee)
			continue;
		/* The new declaration replaces the old in place. */
		list_add_tail_rcu(&added->node, &relation->node);
		list_del_rcu(&relation->node);
		kfree_rcu(relation, rcu);
		goto out;
	}
	list_add_rcu(&added->node, &ptracer_relations);
out:
	spin_unlock(&ptracer_relations_lock);
	return 0;
}

static void yama_ptracer_del(struct task_struct *tracer, struct task_struct *tracee)
{
	struct ptrace_relation *relation;
	bool marked = false;

	rcu_read_lock();
	list_for_each_entry(relation, &ptracer_relations, node) {
		if (READ_ONCE(relation->invalid))
			continue;
		if (relation->tracee == tracee || (tracer && relation->tracer == tracer)) {
			WRITE_ONCE(relation->invalid, true);
			marked = true;
		}
	}
	rcu_read_unlock();
	if (marked)
		schedule_work(&yama_relation_work);
}

static void yama_task_free(struct task_struct *task) { yama_ptracer_del(task, task); }

static int yama_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			   unsigned long arg5)
{
	if (option != PR_SET_PTRACER)
		return -ENOSYS;

	int rc = 0;
	struct task_struct *myself;

	rcu_read_lock();
	myself = get_task_struct(current->group_leader);
	rcu_read_unlock();

	if (arg2 == 0) {
		yama_ptracer_del(nullptr, myself);
	} else if (arg2 == (unsigned long)-1 || (int)arg2 == -1) {
		rc = yama_ptracer_add(nullptr, myself);
	} else {
		struct task_struct *tracer;

		rcu_read_lock();
		tracer = find_task_by_vpid((pid_t)arg2);
		if (tracer)
			get_task_struct(tracer);
		rcu_read_unlock();
		if (!tracer) {
			rc = -EINVAL;
		} else {
			rc = yama_ptracer_add(tracer, myself);
			put_task_struct(tracer);
		}
	}
	put_task_struct(myself);
	return rc;
}

/* Whether child is parent's process or one of its descendants. */
static bool task_is_descendant(struct task_struct *parent, struct task_struct *child)
{
	bool rc = false;

	if (!parent || !child)
		return false;
	rcu_read_lock();
	parent = parent->group_leader;
	struct task_struct *walker = child;
	while (walker->pid > 0) {
		walker = walker->group_leader;
		if (walker == parent) {
			rc = true;
			break;
		}
		walker = rcu_dereference(walker->real_parent);
	}
	rcu_read_unlock();
	return rc;
}

/* Whether tracer already traces tracee, or tracee declared tracer (or an
 * ancestor of it, or anyone) as its tracer. */
static bool ptracer_exception_found(struct task_struct *tracer, struct task_struct *tracee)
{
	struct ptrace_relation *relation;
	struct task_struct *parent = nullptr;
	bool found = false, rc = false;

	rcu_read_lock();
	if (tracee->ptrace) {
		struct task_struct *cur_tracer = rcu_dereference(tracee->parent);
		if (cur_tracer && same_thread_group(cur_tracer, tracer)) {
			rcu_read_unlock();
			return true;
		}
	}
	if (!thread_group_leader(tracee))
		tracee = rcu_dereference(tracee->group_leader);
	list_for_each_entry(relation, &ptracer_relations, node) {
		if (READ_ONCE(relation->invalid))
			continue;
		if (relation->tracee == tracee) {
			parent = relation->tracer;
			found = true;
			break;
		}
	}
	if (found && (!parent || task_is_descendant(parent, tracer)))
		rc = true;
	rcu_read_unlock();
	return rc;
}

static int yama_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	int rc = 0;

	if (!(mode & PTRACE_MODE_ATTACH))
		return 0;
	switch (READ_ONCE(ptrace_scope)) {
	case YAMA_SCOPE_DISABLED:
		break;
	case YAMA_SCOPE_RELATIONAL:
		rcu_read_lock();
		if (!pid_alive(child))
			rc = -EPERM;
		if (!rc && !task_is_descendant(current, child) && !ptracer_exception_found(current, child) &&
		    !ns_capable(__task_cred(child)->user_ns, CAP_SYS_PTRACE))
			rc = -EPERM;
		rcu_read_unlock();
		break;
	case YAMA_SCOPE_CAPABILITY:
		rcu_read_lock();
		if (!ns_capable(__task_cred(child)->user_ns, CAP_SYS_PTRACE))
			rc = -EPERM;
		rcu_read_unlock();
		break;
	default:
		rc = -EPERM;
		break;
	}
	/* The ptrace code holds the child's task lock around this check. */
	if (rc && !(mode & PTRACE_MODE_NOAUDIT))
		report_access("attach", child, current);
	return rc;
}

static int yama_ptrace_traceme(struct task_struct *parent)
{
	int rc = 0;

	switch (READ_ONCE(ptrace_scope)) {
	case YAMA_SCOPE_CAPABILITY:
		if (!has_ns_capability(parent, current_user_ns(), CAP_SYS_PTRACE))
			rc = -EPERM;
		break;
	case YAMA_SCOPE_NO_ATTACH:
		rc = -EPERM;
		break;
	}
	if (rc) {
		task_lock(current);
		report_access("traceme", current, parent);
		task_unlock(current);
	}
	return rc;
}

static const struct hvk_id yama_hvkid = {.name = "yama", .id = HVK_ID_YAMA};

static struct security_hook_list yama_hooks[] = {
	HVK_HOOK_INIT(ptrace_access_check, yama_ptrace_access_check),
	HVK_HOOK_INIT(ptrace_traceme, yama_ptrace_traceme),
	HVK_HOOK_INIT(task_prctl, yama_task_prctl),
	HVK_HOOK_INIT(task_free, yama_task_free),
};

static int max_scope = YAMA_SCOPE_NO_ATTACH;

/* Once at the highest scope, the switch stays there. */
static int yama_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table table_copy;

	if (write && !capable(CAP_SYS_PTRACE))
		return -EPERM;
	table_copy = *table;
	if (*(int *)table_copy.data == *(int *)table_copy.extra2)
		table_copy.extra1 = table_copy.extra2;
	return proc_dointvec_minmax(&table_copy, write, buffer, lenp, ppos);
}

static struct ctl_table yama_sysctl_table[] = {
	{
		.procname = "ptrace_scope",
		.data = &ptrace_scope,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = yama_dointvec_minmax,
		.poll = nullptr,
		.extra1 = SYSCTL_ZERO,
		.extra2 = &max_scope,
	},
};

extern "C" int yama_init(void)
{
	pr_info("Yama: disabled by default; enable with sysctl kernel.yama.*\n");
	security_add_hooks(yama_hooks, ARRAY_SIZE(yama_hooks), &yama_hvkid);
	return 0;
}

/* The sysctl tree is built after the modules start. */
static int __init yama_sysctl_init(void)
{
	if (!register_sysctl("kernel/yama", yama_sysctl_table))
		panic("Yama: sysctl registration failed.\n");
	return 0;
}
late_initcall(yama_sysctl_init);
