/* PID namespaces: each numbers the processes created in it and below. */
#pragma once

#include <korvu/idr.h>
#include <korvu/ns_common.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>

struct ctl_table;
struct fs_pin;
struct kmem_cache;
struct task_struct;
struct ucounts;
struct user_namespace;

/* The deepest nesting of PID namespaces below the initial one. */
#define MAX_PID_NS_LEVEL 32

/* Set in pid_allocated while the namespace accepts new processes. */
#define PIDNS_ADDING (1U << 31)

struct pid_namespace {
	struct idr idr; /* number -> pid; guarded by pidmap_lock */
	struct rcu_head rcu;
	unsigned int pid_allocated; /* guarded by pidmap_lock */
	struct task_struct *child_reaper;
	struct kmem_cache *pid_cachep;
	unsigned int level;
	struct pid_namespace *parent;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	int reboot;
	struct ns_common ns;
	/* The memory-file execute policy of vm.memfd_noexec, 0 to 2. */
	int memfd_noexec_scope;
	/* The process-accounting instance's pin, or none; read under RCU. */
	struct fs_pin *bacct;
};

/* vm.memfd_noexec: files executable unless sealed; sealed unless asked to
 * be executable; always sealed. */
#define MEMFD_NOEXEC_SCOPE_EXEC 0
#define MEMFD_NOEXEC_SCOPE_NOEXEC_SEAL 1
#define MEMFD_NOEXEC_SCOPE_NOEXEC_ENFORCED 2

extern "C" {
extern struct pid_namespace init_pid_ns;

void put_pid_ns(struct pid_namespace *ns);
struct pid_namespace *copy_pid_ns(u64 flags, struct user_namespace *user_ns, struct pid_namespace *old_ns);
void zap_pid_ns_processes(struct pid_namespace *pid_ns);
/* 0 in the initial namespace; elsewhere ends the namespace for a restart,
 * halt or power-off command (never returning), else -EINVAL. */
int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd);
/* kernel.ns_last_pid of the caller's namespace. */
int pid_ns_ctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
/* Registers the namespace sysctls. */
int pid_namespaces_init(void);
int pid_mfd_noexec_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				   loff_t *ppos);
}

/* The policy that applies in ns: the strictest of it and its ancestors. */
static inline int pidns_memfd_noexec_scope(struct pid_namespace *ns)
{
	int scope = MEMFD_NOEXEC_SCOPE_EXEC;

	for (; ns; ns = ns->parent)
		if (READ_ONCE(ns->memfd_noexec_scope) > scope)
			scope = READ_ONCE(ns->memfd_noexec_scope);
	return scope;
}

static inline struct pid_namespace *get_pid_ns(struct pid_namespace *ns)
{
	if (ns != &init_pid_ns)
		refcount_inc(&ns->ns.count);
	return ns;
}
