/* Sysctl entries and the generic value handlers. */
#pragma once

#include <korvu/types.h>

struct ctl_table;
struct ctl_table_poll;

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
