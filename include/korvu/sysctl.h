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

extern "C" {
bool sysctl_is_alias(const char *param);
int proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_doulongvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			   loff_t *ppos);
}
