/* Sysctl entries and the generic value handlers. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/compiler.h>
#include <korvu/list.h>
#include <korvu/rbtree.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>
#include <korvu/wait.h>

struct completion;
struct ctl_dir;
struct ctl_table;
struct ctl_table_header;
struct ctl_table_root;
struct ctl_table_set;
struct nsset;

typedef int proc_handler(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* One entry of a sysctl directory. */
struct ctl_table {
	const char *procname;
	void *data;
	int maxlen;
	unsigned short mode;
	int (*proc_handler)(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
	struct ctl_table_poll *poll;
	void *extra1;
	void *extra2;
};

/* Change notification of a pollable entry: every change bumps event and
 * wakes the pollers. */
struct ctl_table_poll {
	atomic_t event;
	wait_queue_head_t wait;
};

#define __CTL_TABLE_POLL_INITIALIZER(name) \
	{ .event = ATOMIC_INIT(0), .wait = __WAIT_QUEUE_HEAD_INITIALIZER(name.wait) }
#define DEFINE_CTL_TABLE_POLL(name) struct ctl_table_poll name = __CTL_TABLE_POLL_INITIALIZER(name)

/* An entry's place in its directory's name tree. */
struct ctl_node {
	struct rb_node node;
	struct ctl_table_header *header;
};

enum {
	SYSCTL_TABLE_TYPE_DEFAULT,
	SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY,
};

/* One registered table. The counters are guarded by sysctl_lock; the
 * header memory goes after a grace period once count reaches zero. */
struct ctl_table_header {
	union {
		struct {
			const struct ctl_table *ctl_table;
			int ctl_table_size;
			int used;  /* operations working on the entries */
			int count; /* the registration plus one per inode */
			int nreg;  /* registrations keeping the header in the tree */
		};
		struct rcu_head rcu;
	};
	struct completion *unregistering;
	const struct ctl_table *ctl_table_arg;
	struct ctl_table_root *root;
	struct ctl_table_set *set;
	struct ctl_dir *parent;
	struct ctl_node *node;
	struct hlist_head inodes; /* /proc/sys inodes of the entries */
	int type;
};

/* A directory: its own header (first, so a header leads to its directory)
 * and the entries of every table inserted into it. */
struct ctl_dir {
	struct ctl_table_header header;
	struct rb_root root;
};

struct ctl_table_set {
	int (*is_seen)(struct ctl_table_set *);
	struct ctl_dir dir;
};

struct ctl_table_root {
	struct ctl_table_set default_set;
	struct ctl_table_set *(*lookup)(struct ctl_table_root *root);
	void (*set_ownership)(struct ctl_table_header *head, kuid_t *uid, kgid_t *gid);
	int (*permissions)(struct ctl_table_header *head, const struct ctl_table *table);
};

/* A word of the boot command line that sets a sysctl. */
struct sysctl_alias {
	const char *kernel_param;
	const char *sysctl_param;
};

/* How a write at a non-zero file position is treated. */
enum sysctl_writes_mode {
	SYSCTL_WRITES_LEGACY = -1,
	SYSCTL_WRITES_WARN = 0,
	SYSCTL_WRITES_STRICT = 1,
};

#define DEFAULT_FS_OVERFLOWUID 65534
#define DEFAULT_FS_OVERFLOWGID 65534

/* Bounds for extra1 and extra2. */
#define SYSCTL_ZERO ((void *)&sysctl_vals[0])
#define SYSCTL_ONE ((void *)&sysctl_vals[1])
#define SYSCTL_TWO ((void *)&sysctl_vals[2])
#define SYSCTL_THREE ((void *)&sysctl_vals[3])
#define SYSCTL_FOUR ((void *)&sysctl_vals[4])
#define SYSCTL_ONE_HUNDRED ((void *)&sysctl_vals[5])
#define SYSCTL_TWO_HUNDRED ((void *)&sysctl_vals[6])
#define SYSCTL_ONE_THOUSAND ((void *)&sysctl_vals[7])
#define SYSCTL_THREE_THOUSAND ((void *)&sysctl_vals[8])
#define SYSCTL_INT_MAX ((void *)&sysctl_vals[9])
#define SYSCTL_MAXOLDUID ((void *)&sysctl_vals[10])
#define SYSCTL_NEG_ONE ((void *)&sysctl_vals[11])
#define SYSCTL_LONG_ZERO ((void *)&sysctl_long_vals[0])
#define SYSCTL_LONG_MAX ((void *)&sysctl_long_vals[2])

extern "C" {
extern const int sysctl_vals[];
extern const unsigned long sysctl_long_vals[];
extern int sysctl_writes_strict;
extern int fs_overflowuid;
extern int fs_overflowgid;
extern int ngroups_max;
extern int cap_last_cap;
/* The base tables, registered as "kernel" and "vm". */
extern const struct ctl_table kern_table[];
extern const size_t kern_table_size;
extern const struct ctl_table vm_table[];
extern const size_t vm_table_size;

bool sysctl_is_alias(const char *param);
/* The sysctl an older command-line name sets, or NULL. */
const char *sysctl_find_alias(const char *param);
void sysctl_init_bases(void);

/* The registry. */
extern struct ctl_table_root sysctl_table_root;
struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
						 const struct ctl_table *table, size_t table_size);
struct ctl_table_header *register_sysctl_sz(const char *path, const struct ctl_table *table, size_t table_size);
void __register_sysctl_init(const char *path, const struct ctl_table *table, const char *table_name,
			    size_t table_size);
struct ctl_table_header *register_sysctl_mount_point(const char *path);
void unregister_sysctl_table(struct ctl_table_header *table);
void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
		      int (*is_seen)(struct ctl_table_set *));
void retire_sysctl_set(struct ctl_table_set *set);

/* /proc/sys. */
void proc_sys_poll_notify(struct ctl_table_poll *poll);
void do_sysctl_args(void);

int proc_dostring(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dobool(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_userhz_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos);
int proc_dointvec_ms_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_ms_jiffies_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				    loff_t *ppos);
int proc_douintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_douintvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dou8vec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_doulongvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			   loff_t *ppos);
int proc_doulongvec_ms_jiffies_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos);
int proc_do_large_bitmap(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_do_static_key(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_taint(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_do_cad_pid(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
}

/* The data of a proc_do_large_bitmap entry: the address of the pointer to
 * the bitmap, never the bitmap itself (typed, so that the mistake does
 * not compile). */
constexpr void *sysctl_bitmap_data(unsigned long **bits) { return bits; }

#define register_sysctl(path, table) register_sysctl_sz(path, table, ARRAY_SIZE(table))
#define register_sysctl_init(path, table) __register_sysctl_init(path, table, #table, ARRAY_SIZE(table))
