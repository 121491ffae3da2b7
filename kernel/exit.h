/* The wait calls' request and result records, shared by exit and the
 * namespace code that waits for its processes. */
#pragma once

#include <korvu/pid.h>
#include <korvu/types.h>
#include <korvu/wait.h>
#include <korvu/compiler.h>

struct rusage;
struct siginfo;

/* What a wait reports about a child, before it is copied out. */
struct waitid_info {
	pid_t pid;
	uid_t uid;
	int status;
	int cause;
};

/* One wait: which children, which changes, and where the report goes. */
struct wait_opts {
	enum pid_type wo_type; /* PIDTYPE_MAX: any child */
	int wo_flags;
	struct pid *wo_pid; /* counted, or NULL */
	struct waitid_info *wo_info;
	int wo_stat;
	struct rusage *wo_rusage;
	wait_queue_entry_t child_wait;
	int notask_error;
};

extern "C" {
int kernel_waitid_prepare(struct wait_opts *wo, int which, pid_t upid, struct waitid_info *infop, int options,
			  struct rusage *ru);
long __do_wait(struct wait_opts *wo);
long do_wait(struct wait_opts *wo);
int wait_consider_task(struct wait_opts *wo, bool ptrace, struct task_struct *p);
bool pid_child_should_wake(struct wait_opts *wo, struct task_struct *p);
int child_wait_callback(wait_queue_entry_t *wait, unsigned int mode, int sync, void *key);
long __do_sys_waitid(int which, pid_t upid, struct siginfo __user *infop, int options, struct rusage __user *ru);
long __do_sys_wait4(pid_t upid, int __user *stat_addr, int options, struct rusage __user *ru);
long __do_sys_waitpid(pid_t pid, int __user *stat_addr, int options);
long __do_sys_exit(int error_code);
long __do_sys_exit_group(int error_code);
}

/* The C library's abort, for the libraries linked into the image: an oops
 * of the calling thread. */
extern "C" {
__noreturn void abort(void);
}
