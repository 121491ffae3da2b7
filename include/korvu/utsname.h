/* UTS namespaces: the system's name as each group of processes sees it. */
#pragma once

#include <korvu/ns_common.h>
#include <korvu/rwsem.h>
#include <uapi/korvu/utsname.h>

struct ucounts;
struct user_namespace;

struct uts_namespace {
	struct new_utsname name;
	struct user_namespace *user_ns; /* referenced */
	struct ucounts *ucounts;	/* the charge for this namespace */
	struct ns_common ns;
};

/* The /proc/sys/kernel entries of the names, in table order. */
enum uts_proc {
	UTS_PROC_ARCH,
	UTS_PROC_OSTYPE,
	UTS_PROC_OSRELEASE,
	UTS_PROC_VERSION,
	UTS_PROC_HOSTNAME,
	UTS_PROC_DOMAINNAME,
};

extern "C" {
extern struct uts_namespace init_uts_ns;
extern const char korvu_banner[];
extern const char korvu_proc_banner[];
/* Readers of any namespace's names take it for reading, writers for
 * writing. */
extern struct rw_semaphore uts_sem;

struct uts_namespace *copy_utsname(u64 flags, struct user_namespace *user_ns, struct uts_namespace *old_ns);
void free_uts_ns(struct uts_namespace *ns);
void uts_ns_init(void);
long ksys_newuname(struct new_utsname __user *name);
long ksys_uname(struct old_utsname __user *name);
long ksys_olduname(struct oldold_utsname __user *name);
long ksys_sethostname(const char __user *name, int len);
long ksys_setdomainname(const char __user *name, int len);
long ksys_gethostname(char __user *name, int len);
/* Wakes the pollers of one of the entries. */
void uts_proc_notify(enum uts_proc proc);
}

static inline void get_uts_ns(struct uts_namespace *ns) { refcount_inc(&ns->ns.count); }

static inline void put_uts_ns(struct uts_namespace *ns)
{
	if (refcount_dec_and_test(&ns->ns.count))
		free_uts_ns(ns);
}
