/* The classes the audit framework sorts system calls into, and the
 * architecture's half of the sorting. */
#pragma once

#include <korvu/types.h>
#include <korvu/uidgid.h>

typedef enum {
	AUDITSC_NATIVE = 0,
	AUDITSC_COMPAT = 1,
	AUDITSC_OPEN = 2,
	AUDITSC_OPENAT = 3,
	AUDITSC_SOCKETCALL = 4,
	AUDITSC_EXECVE = 5,
	AUDITSC_OPENAT2 = 6,
	AUDITSC_NVALS = 7,
} auditsc_class_t;

/* The audit architecture value of 32-bit x86 programs. */
#define AUDIT_ARCH_I386 0x40000003U

extern "C" {
int audit_classify_arch(int arch);
int audit_classify_syscall(int abi, unsigned int syscall);
int ia32_classify_syscall(unsigned int syscall);

/* Whether the current system call is being audited; only then are the
 * socket calls' records taken. */
bool audit_context_active(void);
int __audit_sockaddr(int len, void *addr);
/* Names the module a load or unload is about, for the current event. */
void audit_log_kern_module(const char *name);
void __audit_fd_pair(int fd1, int fd2);
int __audit_socketcall(int nargs, unsigned long *args);
}

/* The System V IPC records of the current system call's audit context. */
struct kern_ipc_perm;
extern "C" {
void audit_ipc_obj(struct kern_ipc_perm *ipcp);
void audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode);
}

/* Secure computing and core dumps. */
extern "C" {
void audit_seccomp(unsigned long syscall, long signr, int code);
void audit_seccomp_actions_logged(const char *names, const char *old_names, int res);
void audit_core_dumps(long signr);
}
