// The POSIX message-queue limits of an IPC namespace as files under
// /proc/sys/fs/mqueue: one copy of the table per namespace, in its own
// sysctl set, each seen only by tasks of that namespace.
#include <korvu/cred.h>
#include <korvu/ipc_namespace.h>
#include <korvu/kernel.h>
#include <korvu/nsproxy.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>

#include "util.h"

// Gives each namespace a private copy of a template table. setup_mq_sysctls copies the template,
// moves its data pointers from init_ipc_ns to the given namespace and registers the copy in the
// set embedded there. The set_root callbacks pick the current task's set and work out owner and
// mode from the namespace around it. retire_mq_sysctls undoes a successful setup and frees the
// copy.
static int msg_max_limit_min = MIN_MSGMAX;
static int msg_max_limit_max = HARD_MSGMAX;
static int msg_maxsize_limit_min = MIN_MSGSIZEMAX;
static int msg_maxsize_limit_max = HARD_MSGSIZEMAX;

// Each data pointer must lie inside init_ipc_ns, because setup_mq_sysctls moves every entry by its
// offset from there. The extra1 and extra2 bounds are not moved, so all copies share them.
static const struct ctl_table mq_sysctls[] = {
	{
		.procname = "queues_max",
		.data = &init_ipc_ns.mq_queues_max,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "msg_max",
		.data = &init_ipc_ns.mq_msg_max,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &msg_max_limit_min,
		.extra2 = &msg_max_limit_max,
	},
	{
		.procname = "msgsize_max",
		.data = &init_ipc_ns.mq_msgsize_max,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &msg_maxsize_limit_min,
		.extra2 = &msg_maxsize_limit_max,
	},
	{
		.procname = "msg_default",
		.data = &init_ipc_ns.mq_msg_default,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &msg_max_limit_min,
		.extra2 = &msg_max_limit_max,
	},
	{
		.procname = "msgsize_default",
		.data = &init_ipc_ns.mq_msgsize_default,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &msg_maxsize_limit_min,
		.extra2 = &msg_maxsize_limit_max,
	},
};

static struct ctl_table_set *set_lookup(struct ctl_table_root *root) { return &current->nsproxy->ipc_ns->mq_set; }

static int set_is_seen(struct ctl_table_set *set) { return &current->nsproxy->ipc_ns->mq_set == set; }

static struct ipc_namespace *mq_set_ns(struct ctl_table_header *head)
{
	// The set is embedded in the namespace, so its address leads back there; no reference is
	// taken.
	return container_of(head->set, struct ipc_namespace, mq_set);
}

static void mq_set_ownership(struct ctl_table_header *head, kuid_t *uid, kgid_t *gid)
{
	ipc_ns_root_ids(mq_set_ns(head), uid, gid);
}

static int mq_permissions(struct ctl_table_header *head, const struct ctl_table *table)
{
	return ipc_ns_sysctl_mode(mq_set_ns(head), table->mode);
}

static struct ctl_table_root set_root = {
	.default_set = {},
	.lookup = set_lookup,
	.set_ownership = mq_set_ownership,
	.permissions = mq_permissions,
};

extern "C" {

bool setup_mq_sysctls(struct ipc_namespace *ns)
{
	struct ctl_table *tbl;

	setup_sysctl_set(&ns->mq_set, &set_root, set_is_seen);
	tbl = (struct ctl_table *)kmemdup(mq_sysctls, sizeof(mq_sysctls), GFP_KERNEL);
	if (tbl) {
		/* The same members of this namespace. */
		for (size_t i = 0; i < ARRAY_SIZE(mq_sysctls); i++)
			tbl[i].data = (char *)ns + ((char *)tbl[i].data - (char *)&init_ipc_ns);
		ns->mq_sysctls = __register_sysctl_table(&ns->mq_set, "fs/mqueue", tbl, ARRAY_SIZE(mq_sysctls));
	}
	// Covers a failed copy and a refused registration alike. After a failed copy the field has not
	// been written here, so it must come in null.
	if (!ns->mq_sysctls) {
		kfree(tbl);
		retire_sysctl_set(&ns->mq_set);
		return false;
	}
	return true;
}

void retire_mq_sysctls(struct ipc_namespace *ns)
{
	// Read before unregistering, which gives up the header; the table is freed last.
	const struct ctl_table *tbl = ns->mq_sysctls->ctl_table_arg;

	unregister_sysctl_table(ns->mq_sysctls);
	retire_sysctl_set(&ns->mq_set);
	kfree(tbl);
}

} // extern "C"
