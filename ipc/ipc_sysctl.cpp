// The System V limits of an IPC namespace as files under /proc/sys/kernel.
// Each namespace registers its own copy of one table in its own sysctl
// set; a process sees the set of its own namespace, owned by the root of
// the namespace's user namespace.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/ipc_namespace.h>
#include <korvu/kernel.h>
#include <korvu/nsproxy.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/user_namespace.h>

#include "util.h"

/* Reading or writing a non-zero value destroys the orphans at once. */
static int proc_ipc_dointvec_minmax_orphans(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					    loff_t *ppos)
{
	// Finds the namespace from the address of its member, which works because setup_ipc_sysctls
	// has pointed each namespace's table at its own fields.
	struct ipc_namespace *ns = container_of((int *)table->data, struct ipc_namespace, shm_rmid_forced);
	int err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);

	if (err < 0)
		return err;
	// Tests the value as it stands after the handler, so writing 0 destroys nothing while writing
	// 1 takes effect before the write returns.
	if (ns->shm_rmid_forced)
		shm_destroy_orphaned(ns);
	return err;
}

/* Kept for old tools: nothing behind it. */
static int proc_ipc_auto_msgmni(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				loff_t *ppos)
{
	struct ctl_table ipc_table;
	int dummy = 0;

	memcpy(&ipc_table, table, sizeof(ipc_table));
	// The shared entry is const and has no data, so a local copy is aimed at a stack variable. A
	// read gives 0; a write is still checked against the table's limits of 0 and 1, then
	// forgotten.
	ipc_table.data = &dummy;
	if (write)
		pr_info_once("writing to auto_msgmni has no effect");
	return proc_dointvec_minmax(&ipc_table, write, buffer, lenp, ppos);
}

/* semmsl semmns semopm semmni; semmni must stay within the identifier
 * space, and is put back on any failure. */
static int proc_ipc_sem_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	struct ipc_namespace *ns = container_of((int(*)[4])table->data, struct ipc_namespace, sem_ctls);
	// Saved first because proc_dointvec stores straight into the live array, before the range can
	// be checked.
	int ret, semmni = ns->sem_ctls[3];

	ret = proc_dointvec(table, write, buffer, lenp, ppos);
	// Both 0 and ipc_mni are accepted. Writing "250 32000 32 -1" stores all four numbers, then
	// fails here with -ERANGE and gets the old semmni back; the first three are not restored.
	if (!ret && (ns->sem_ctls[3] < 0 || ns->sem_ctls[3] > ipc_mni))
		ret = -ERANGE;
	if (ret)
		ns->sem_ctls[3] = semmni;
	return ret;
}

// A template that is never registered itself: setup_ipc_sysctls copies it for each namespace. A
// data pointer must lie inside init_ipc_ns to be moved to the copy's namespace; any other becomes
// null. The limits in extra1 and extra2 are not moved and so are shared by all namespaces. The sem
// entry has none, as its handler does the checking.
static const struct ctl_table ipc_sysctls[] = {
	{
		.procname = "shmmax",
		.data = &init_ipc_ns.shm_ctlmax,
		.maxlen = sizeof(init_ipc_ns.shm_ctlmax),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
	},
	{
		.procname = "shmall",
		.data = &init_ipc_ns.shm_ctlall,
		.maxlen = sizeof(init_ipc_ns.shm_ctlall),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
	},
	{
		.procname = "shmmni",
		.data = &init_ipc_ns.shm_ctlmni,
		.maxlen = sizeof(init_ipc_ns.shm_ctlmni),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = &ipc_mni,
	},
	{
		.procname = "shm_rmid_forced",
		.data = &init_ipc_ns.shm_rmid_forced,
		.maxlen = sizeof(init_ipc_ns.shm_rmid_forced),
		.mode = 0644,
		.proc_handler = proc_ipc_dointvec_minmax_orphans,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
	{
		.procname = "msgmax",
		.data = &init_ipc_ns.msg_ctlmax,
		.maxlen = sizeof(init_ipc_ns.msg_ctlmax),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_INT_MAX,
	},
	{
		.procname = "msgmni",
		.data = &init_ipc_ns.msg_ctlmni,
		.maxlen = sizeof(init_ipc_ns.msg_ctlmni),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = &ipc_mni,
	},
	{
		.procname = "auto_msgmni",
		.data = nullptr,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_ipc_auto_msgmni,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
	{
		.procname = "msgmnb",
		.data = &init_ipc_ns.msg_ctlmnb,
		.maxlen = sizeof(init_ipc_ns.msg_ctlmnb),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_INT_MAX,
	},
	{
		.procname = "sem",
		.data = &init_ipc_ns.sem_ctls,
		.maxlen = 4 * sizeof(int),
		.mode = 0644,
		.proc_handler = proc_ipc_sem_dointvec,
	},
	{
		.procname = "sem_next_id",
		.data = &init_ipc_ns.ids[IPC_SEM_IDS].next_id,
		.maxlen = sizeof(init_ipc_ns.ids[IPC_SEM_IDS].next_id),
		.mode = 0444,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_INT_MAX,
	},
	{
		.procname = "msg_next_id",
		.data = &init_ipc_ns.ids[IPC_MSG_IDS].next_id,
		.maxlen = sizeof(init_ipc_ns.ids[IPC_MSG_IDS].next_id),
		.mode = 0444,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_INT_MAX,
	},
	{
		.procname = "shm_next_id",
		.data = &init_ipc_ns.ids[IPC_SHM_IDS].next_id,
		.maxlen = sizeof(init_ipc_ns.ids[IPC_SHM_IDS].next_id),
		.mode = 0444,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_INT_MAX,
	},
};

// Picks the set by the calling task's namespace, so the same path under /proc/sys/kernel leads
// different tasks to different values.
static struct ctl_table_set *set_lookup(struct ctl_table_root *root) { return &current->nsproxy->ipc_ns->ipc_set; }

static int set_is_seen(struct ctl_table_set *set) { return &current->nsproxy->ipc_ns->ipc_set == set; }

static struct ipc_namespace *ipc_set_ns(struct ctl_table_header *head)
{
	// The set is embedded in the namespace, so its address is enough to find the owner without a
	// back pointer.
	return container_of(head->set, struct ipc_namespace, ipc_set);
}

static void ipc_set_ownership(struct ctl_table_header *head, kuid_t *uid, kgid_t *gid)
{
	ipc_ns_root_ids(ipc_set_ns(head), uid, gid);
}

// Compares addresses, not file names, so it holds only for a table whose data pointers were
// already moved into this same ns.
static bool ipc_is_next_id(struct ipc_namespace *ns, const void *data)
{
	return data == &ns->ids[IPC_SEM_IDS].next_id || data == &ns->ids[IPC_MSG_IDS].next_id ||
	       data == &ns->ids[IPC_SHM_IDS].next_id;
}

/* The next-id files are writable for checkpoint and restore. */
static int ipc_permissions(struct ctl_table_header *head, const struct ctl_table *table)
{
	struct ipc_namespace *ns = ipc_set_ns(head);

	// The capability is asked for in the namespace's own user namespace, and without an audit
	// record, since a refusal here only means falling back to the table's mode of 0444.
	if (ipc_is_next_id(ns, table->data) &&
	    (ns_capable_noaudit(ns->user_ns, CAP_CHECKPOINT_RESTORE) || ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN)))
		return 0666;
	return ipc_ns_sysctl_mode(ns, table->mode);
}

static struct ctl_table_root set_root = {
	.default_set = {},
	.lookup = set_lookup,
	.set_ownership = ipc_set_ownership,
	.permissions = ipc_permissions,
};

extern "C" {

// Translates id 0 of the namespace's user namespace to its global id. With 0 mapped to 100000, the
// owner is 100000; where 0 has no mapping, the global root stands in, so the results are valid ids
// in either case.
void ipc_ns_root_ids(struct ipc_namespace *ns, kuid_t *uid, kgid_t *gid)
{
	kuid_t ns_root_uid = make_kuid(ns->user_ns, 0);
	kgid_t ns_root_gid = make_kgid(ns->user_ns, 0);

	*uid = uid_valid(ns_root_uid) ? ns_root_uid : GLOBAL_ROOT_UID;
	*gid = gid_valid(ns_root_gid) ? ns_root_gid : GLOBAL_ROOT_GID;
}

// Chooses the one permission class that fits the caller and repeats its three bits in all classes,
// so a later check gets the same answer whichever class it looks at. For 0644, the namespace's
// root gets 6 and so 0666; a member of its root group, or anybody else, gets 4 and so 0444.
int ipc_ns_sysctl_mode(struct ipc_namespace *ns, int mode)
{
	kuid_t root_uid;
	kgid_t root_gid;

	ipc_ns_root_ids(ns, &root_uid, &root_gid);
	if (uid_eq(current_euid(), root_uid))
		mode >>= 6;
	else if (in_egroup_p(root_gid))
		mode >>= 3;
	mode &= 7;
	return (mode << 6) | (mode << 3) | mode;
}

// Returns true with the table registered, or false with the copy freed and the set retired.
// ns->ipc_sysctls must be null on entry: if the copy cannot be allocated, nothing assigns it, and
// the test below relies on it.
bool setup_ipc_sysctls(struct ipc_namespace *ns)
{
	struct ctl_table *tbl;

	setup_sysctl_set(&ns->ipc_set, &set_root, set_is_seen);
	tbl = (struct ctl_table *)kmemdup(ipc_sysctls, sizeof(ipc_sysctls), GFP_KERNEL);
	if (tbl) {
		/* The template points into the initial namespace: the copy
		 * points at the same members of this one. */
		for (size_t i = 0; i < ARRAY_SIZE(ipc_sysctls); i++) {
			// The member's offset is kept and the base exchanged: with init_ipc_ns at 0x1000, a
			// member at 0x1040 and ns at 0x9000, the new pointer is 0x9040. For the initial
			// namespace itself the address stays the same. The null of auto_msgmni falls outside
			// the range and stays null.
			char *data = (char *)tbl[i].data;

			if (data >= (char *)&init_ipc_ns && data < (char *)(&init_ipc_ns + 1))
				tbl[i].data = (char *)ns + (data - (char *)&init_ipc_ns);
			else
				tbl[i].data = nullptr;
		}
		ns->ipc_sysctls = __register_sysctl_table(&ns->ipc_set, "kernel", tbl, ARRAY_SIZE(ipc_sysctls));
	}
	if (!ns->ipc_sysctls) {
		// Covers both failures, since kfree accepts the null left by a failed copy.
		kfree(tbl);
		retire_sysctl_set(&ns->ipc_set);
		return false;
	}
	return true;
}

void retire_ipc_sysctls(struct ipc_namespace *ns)
{
	// Fetched before unregistering, which may free the header it is read from. Call this only
	// after setup_ipc_sysctls has succeeded, as the header is used without a test.
	const struct ctl_table *tbl = ns->ipc_sysctls->ctl_table_arg;

	unregister_sysctl_table(ns->ipc_sysctls);
	retire_sysctl_set(&ns->ipc_set);
	// Comes last because the registered files use the table until they are unregistered.
	kfree(tbl);
}

} // extern "C"

static int ipc_sysctl_init(void)
{
	if (!setup_ipc_sysctls(&init_ipc_ns)) {
		pr_warn("ipc sysctl registration failed\n");
		// The setup reports only success or failure, so every failure is returned as -ENOMEM.
		return -ENOMEM;
	}
	return 0;
}
device_initcall(ipc_sysctl_init);
