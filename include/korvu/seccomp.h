/* Secure computing: the per-task mode and filter chain, what the entry
 * work, fork, exit, prctl and ptrace call of it. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/types.h>
#include <uapi/korvu/seccomp.h>

struct ctl_table;
struct seccomp_filter;
struct task_struct;

/* Set and read under the task's siglock; filter is published with release
 * ordering and read without locks by the task itself. */
struct seccomp {
	int mode;
	atomic_t filter_count;
	struct seccomp_filter *filter;
};

/* The mode of a task whose kill was decided. */
#define SECCOMP_MODE_DEAD (SECCOMP_MODE_FILTER + 1)

/* Filters and chains. */
#define BPF_MAXINSNS_CHAIN 32768
#define SECCOMP_NOTIFY_NAME "seccomp notify"

extern "C" {
long do_seccomp(unsigned int op, unsigned int flags, void __user *uargs);
long prctl_get_seccomp(void);
long prctl_set_seccomp(unsigned long seccomp_mode, void __user *filter);
/* 0: run the call; -1: skip it, the return register holds its result. */
long __secure_computing(const void *sd);
void get_seccomp_filter(struct task_struct *tsk);
void seccomp_filter_release(struct task_struct *tsk);
long seccomp_get_filter(struct task_struct *task, unsigned long filter_off, void __user *data);
long seccomp_get_metadata(struct task_struct *task, unsigned long size, void __user *data);
int seccomp_sysctl_init(void);
int seccomp_actions_logged_handler(const struct ctl_table *ro_table, int write, void *buffer, size_t *lenp,
				   loff_t *ppos);
}
