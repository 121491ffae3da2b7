/* User namespaces with their ID maps, and the per-user count records
 * charged along the namespace chain. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/list.h>
#include <korvu/ns_common.h>
#include <korvu/rwsem.h>
#include <korvu/uidgid.h>
#include <korvu/workqueue.h>

struct cred;
struct ctl_table;
struct seq_file;
struct file;
struct seq_operations;
struct ucounts;

#define UID_GID_MAP_MAX_BASE_EXTENTS 5
#define UID_GID_MAP_MAX_EXTENTS 340

struct uid_gid_extent {
	u32 first;
	u32 lower_first;
	u32 count;
};

/* Up to five extents live inline; more are kept as two sorted arrays, one
 * per lookup direction. nr_extents is stored last, after a write barrier:
 * a lock-free reader that sees it non-zero sees the complete map. */
struct uid_gid_map {
	union {
		struct {
			struct uid_gid_extent extent[UID_GID_MAP_MAX_BASE_EXTENTS];
			u32 nr_extents;
		};
		struct {
			struct uid_gid_extent *forward;
			struct uid_gid_extent *reverse;
		};
	};
};

#define USERNS_SETGROUPS_ALLOWED 1UL
#define USERNS_INIT_FLAGS USERNS_SETGROUPS_ALLOWED

enum ucount_type {
	UCOUNT_USER_NAMESPACES,
	UCOUNT_PID_NAMESPACES,
	UCOUNT_UTS_NAMESPACES,
	UCOUNT_IPC_NAMESPACES,
	UCOUNT_NET_NAMESPACES,
	UCOUNT_MNT_NAMESPACES,
	UCOUNT_CGROUP_NAMESPACES,
	UCOUNT_TIME_NAMESPACES,
	UCOUNT_INOTIFY_INSTANCES,
	UCOUNT_INOTIFY_WATCHES,
	UCOUNT_FANOTIFY_GROUPS,
	UCOUNT_FANOTIFY_MARKS,
	UCOUNT_COUNTS,
};

enum rlimit_type {
	UCOUNT_RLIMIT_NPROC,
	UCOUNT_RLIMIT_MSGQUEUE,
	UCOUNT_RLIMIT_SIGPENDING,
	UCOUNT_RLIMIT_MEMLOCK,
	UCOUNT_RLIMIT_COUNTS,
};

struct key;

struct user_namespace {
	struct uid_gid_map uid_map;
	struct uid_gid_map gid_map;
	struct uid_gid_map projid_map;
	struct user_namespace *parent;
	int level;
	kuid_t owner;
	kgid_t group;
	struct ns_common ns;
	unsigned long flags;
	bool parent_could_setfcap;
	/* Keyring state: the named keyrings made in this namespace, and the
	 * registers of the per-user and persistent keyrings, whose making
	 * keyring_sem serialises. */
	struct list_head keyring_name_list;
	struct key *user_keyring_register;
	struct rw_semaphore keyring_sem;
	struct key *persistent_keyring_register;
	struct work_struct work;
	/* The per-namespace sysctl set and its copy of the "user" table. */
	void *set;
	struct ctl_table *sysctls;
	struct ucounts *ucounts;
	long ucount_max[UCOUNT_COUNTS];
	long rlimit_max[UCOUNT_RLIMIT_COUNTS];
	void *binfmt_misc;
};

struct ucounts {
	struct hlist_node node;
	struct user_namespace *ns;
	kuid_t uid;
	atomic_t count;
	atomic_long_t ucount[UCOUNT_COUNTS];
	atomic_long_t rlimit[UCOUNT_RLIMIT_COUNTS];
};

extern "C" {
extern struct user_namespace init_user_ns;
extern struct ucounts init_ucounts;
extern const struct proc_ns_operations userns_operations;

int create_user_ns(struct cred *new_cred);
int unshare_userns(unsigned long unshare_flags, struct cred **new_cred);
void __put_user_ns(struct user_namespace *ns);
void free_user_ns(struct work_struct *work);
bool in_userns(const struct user_namespace *ancestor, const struct user_namespace *child);
bool current_in_userns(const struct user_namespace *target_ns);
bool userns_may_setgroups(const struct user_namespace *ns);
struct ns_common *ns_get_owner(struct ns_common *ns);
int user_namespaces_init(void);

/* The map files' write bodies, given the namespace being configured and
 * the credentials of the file's opener. */
long userns_map_write(struct user_namespace *ns, const struct cred *opener, const char __user *buf, size_t count,
		      loff_t *ppos, int cap_setid, struct uid_gid_map *map, struct uid_gid_map *parent_map);
long proc_uid_map_write_ns(struct user_namespace *ns, const struct cred *opener, const char __user *buf,
			   size_t size, loff_t *ppos);
long proc_gid_map_write_ns(struct user_namespace *ns, const struct cred *opener, const char __user *buf,
			   size_t size, loff_t *ppos);
long proc_projid_map_write_ns(struct user_namespace *ns, const struct cred *opener, const char __user *buf,
			      size_t size, loff_t *ppos);
long proc_setgroups_write_ns(struct user_namespace *ns, const char __user *buf, size_t count, loff_t *ppos);

/* The map and setgroups files read through sequential files whose private
 * value is the namespace shown. */
void *uid_m_start(struct seq_file *seq, loff_t *ppos);
void *gid_m_start(struct seq_file *seq, loff_t *ppos);
void *projid_m_start(struct seq_file *seq, loff_t *ppos);
void *m_next(struct seq_file *seq, void *v, loff_t *pos);
void m_stop(struct seq_file *seq, void *v);
int uid_m_show(struct seq_file *seq, void *v);
int gid_m_show(struct seq_file *seq, void *v);
int projid_m_show(struct seq_file *seq, void *v);
int proc_setgroups_show(struct seq_file *seq, void *v);

/* What /proc/PID/{uid,gid,projid}_map and setgroups read and write; the
 * open file's sequential file holds the namespace. */
extern const struct seq_operations proc_uid_seq_operations;
extern const struct seq_operations proc_gid_seq_operations;
extern const struct seq_operations proc_projid_seq_operations;
ssize_t proc_uid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos);
ssize_t proc_gid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos);
ssize_t proc_projid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos);
ssize_t proc_setgroups_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos);

struct ucounts *alloc_ucounts(struct user_namespace *ns, kuid_t uid);
struct ucounts *get_ucounts(struct ucounts *ucounts);
void put_ucounts(struct ucounts *ucounts);
struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type);
void dec_ucount(struct ucounts *ucounts, enum ucount_type type);
long inc_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v);
bool dec_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v);
long inc_rlimit_get_ucounts(struct ucounts *ucounts, enum rlimit_type type, bool override_rlimit);
void dec_rlimit_put_ucounts(struct ucounts *ucounts, enum rlimit_type type);
bool is_rlimit_overlimit(struct ucounts *ucounts, enum rlimit_type type, unsigned long rlimit);
bool setup_userns_sysctls(struct user_namespace *ns);
void retire_userns_sysctls(struct user_namespace *ns);
int user_namespace_sysctl_init(void);
}

static inline struct user_namespace *get_user_ns(struct user_namespace *ns)
{
	if (ns)
		refcount_inc(&ns->ns.count);
	return ns;
}

static inline void put_user_ns(struct user_namespace *ns)
{
	if (ns && refcount_dec_and_test(&ns->ns.count))
		__put_user_ns(ns);
}

static inline long get_rlimit_value(struct ucounts *ucounts, enum rlimit_type type)
{
	return atomic_long_read(&ucounts->rlimit[type]);
}

static inline long get_userns_rlimit_max(struct user_namespace *ns, enum rlimit_type type)
{
	return READ_ONCE(ns->rlimit_max[type]);
}

static inline void set_userns_rlimit_max(struct user_namespace *ns, enum rlimit_type type, unsigned long max)
{
	ns->rlimit_max[type] = max <= LONG_MAX ? max : LONG_MAX;
}
