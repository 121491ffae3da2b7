/* The classes the audit framework sorts system calls into, and the
 * architecture's half of the sorting. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/gfp_types.h>
#include <korvu/types.h>
#include <korvu/stdarg.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/sigevent.h>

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
/* Registers a class of calls rules may name, once at start-up. */
int audit_register_class(int cls, unsigned int *list);

/* Whether the current system call is being audited; only then are the
 * socket calls' records taken. */
bool audit_context_active(void);
int __audit_sockaddr(int len, void *addr);
void __audit_fd_pair(int fd1, int fd2);
int __audit_socketcall(int nargs, unsigned long *args);
}

/* Facts of the current system call kept for its records: each hook is
 * called through its wrapper only when the call is audited. */
struct kern_ipc_perm;
struct mq_attr;
struct open_how;
struct cred;
struct korvu_binprm;
struct task_struct;
struct timespec64;

/* Clock values adjtimex may change, old and new. */
enum audit_ntp_type {
	AUDIT_NTP_OFFSET,
	AUDIT_NTP_FREQ,
	AUDIT_NTP_STATUS,
	AUDIT_NTP_TAI,
	AUDIT_NTP_TICK,
	AUDIT_NTP_ADJUST,
	AUDIT_NTP_NVALS,
};
struct audit_ntp_val {
	long long oldval, newval;
};
struct audit_ntp_data {
	struct audit_ntp_val vals[AUDIT_NTP_NVALS];
};

/* Netfilter configuration changes. */
enum audit_nfcfgop {
	AUDIT_XT_OP_REGISTER,
	AUDIT_XT_OP_REPLACE,
	AUDIT_XT_OP_UNREGISTER,
	AUDIT_NFT_OP_TABLE_REGISTER,
	AUDIT_NFT_OP_TABLE_UNREGISTER,
	AUDIT_NFT_OP_CHAIN_REGISTER,
	AUDIT_NFT_OP_CHAIN_UNREGISTER,
	AUDIT_NFT_OP_RULE_REGISTER,
	AUDIT_NFT_OP_RULE_UNREGISTER,
	AUDIT_NFT_OP_SET_REGISTER,
	AUDIT_NFT_OP_SET_UNREGISTER,
	AUDIT_NFT_OP_SETELEM_REGISTER,
	AUDIT_NFT_OP_SETELEM_UNREGISTER,
	AUDIT_NFT_OP_GEN_REGISTER,
	AUDIT_NFT_OP_OBJ_REGISTER,
	AUDIT_NFT_OP_OBJ_UNREGISTER,
	AUDIT_NFT_OP_OBJ_RESET,
	AUDIT_NFT_OP_FLOWTABLE_REGISTER,
	AUDIT_NFT_OP_FLOWTABLE_UNREGISTER,
	AUDIT_NFT_OP_SETELEM_RESET,
	AUDIT_NFT_OP_RULE_RESET,
	AUDIT_NFT_OP_INVALID,
};

extern "C" {
void __audit_ipc_obj(struct kern_ipc_perm *ipcp);
void __audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode);
void __audit_mq_open(int oflag, umode_t mode, struct mq_attr *attr);
void __audit_mq_sendrecv(int mqdes, size_t msg_len, unsigned int msg_prio, const struct timespec64 *abs_timeout);
void __audit_mq_notify(int mqdes, const struct sigevent *notification);
void __audit_mq_getsetattr(int mqdes, struct mq_attr *mqstat);
void __audit_log_capset(const struct cred *new_cred, const struct cred *old_cred);
int __audit_log_bprm_fcaps(struct korvu_binprm *bprm, const struct cred *new_cred, const struct cred *old_cred);
void __audit_mmap_fd(int fd, int flags);
void __audit_openat2_how(struct open_how *how);
void __audit_log_kern_module(const char *name);
void __audit_tk_injoffset(struct timespec64 offset);
void __audit_ntp_log(const struct audit_ntp_data *ad);
void __audit_ptrace(struct task_struct *t);
void __audit_log_nfcfg(const char *name, u8 af, unsigned int nentries, enum audit_nfcfgop op, gfp_t gfp);
void __audit_fanotify(u32 response, const void *friar);
struct audit_buffer;
void audit_log_task(struct audit_buffer *ab);
/* After a security module's policy change: compiles again the module
 * fields of every rule; 0 or the first error. */
int audit_update_hvk_rules(void);
}

static inline void audit_ipc_obj(struct kern_ipc_perm *ipcp)
{
	if (unlikely(audit_context_active()))
		__audit_ipc_obj(ipcp);
}

static inline void audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode)
{
	if (unlikely(audit_context_active()))
		__audit_ipc_set_perm(qbytes, uid, gid, mode);
}

static inline void audit_log_kern_module(const char *name)
{
	if (unlikely(audit_context_active()))
		__audit_log_kern_module(name);
}

/* Secure computing and core dumps. */
extern "C" {
void audit_seccomp(unsigned long syscall, long signr, int code);
void audit_seccomp_actions_logged(const char *names, const char *old_names, int res);
void audit_core_dumps(long signr);
}

/* Records: started with a type, filled with text, then sent. A buffer
 * that could not be started is NULL, and every call below ignores it. */
struct audit_buffer;
struct audit_context;
struct mm_struct;
struct path;
struct task_struct;
struct tty_struct;

/* The session id of a task that has none. */
#define AUDIT_SID_UNSET ((unsigned int)-1)

extern "C" {
/* 0 off, 1 on, 2 on and locked until reboot. */
extern u32 audit_enabled;
struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type);
__printf(2, 3) void audit_log_format(struct audit_buffer *ab, const char *fmt, ...);
__printf(2, 0) void audit_log_vformat(struct audit_buffer *ab, const char *fmt, va_list args);
void audit_log_end(struct audit_buffer *ab);
/* One whole record of type, when auditing lets it through; ctx is the
 * current task's or NULL. */
__printf(4, 5) void audit_log(struct audit_context *ctx, gfp_t gfp_mask, int type, const char *fmt, ...);
/* Counts a record that could not be kept, and says why as the failure
 * policy asks. */
void audit_log_lost(const char *message);
/* The bytes as upper-case hexadecimal digits. */
void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len);
/* Quoted when plain, in hexadecimal when it holds a quote, a control
 * character, a space or a byte beyond ASCII. */
void audit_log_untrustedstring(struct audit_buffer *ab, const char *string);
void audit_log_d_path(struct audit_buffer *ab, const char *prefix, const struct path *path);
kuid_t audit_get_loginuid(struct task_struct *tsk);
unsigned int audit_get_sessionid(struct task_struct *tsk);
/* Sets the current task's login uid and opens a new login session; 0 or
 * -EPERM. */
int audit_set_loginuid(kuid_t loginuid);
void audit_log_task_info(struct audit_buffer *ab);
void audit_log_d_path_exe(struct audit_buffer *ab, struct mm_struct *mm);
void audit_log_path_denied(int type, const char *operation);
/* The current process's controlling terminal, referenced, or NULL. */
struct tty_struct *audit_get_tty(void);
void audit_put_tty(struct tty_struct *tty);
/* Records who signals the audit daemon; 0, or an error that refuses the
 * signal. */
int audit_signal_info(int sig, struct task_struct *t);
}

/* Names and inodes a system call touches, for its path records. The
 * hooks are cheap when the task is not audited; the double-underscore
 * forms expect a live context. */
#define AUDIT_INODE_PARENT 1 /* the directory that holds the name */
#define AUDIT_INODE_HIDDEN 2 /* collected, but no path record */
#define AUDIT_INODE_NOEVAL 4 /* file capabilities not read */

#define AUDIT_TYPE_UNKNOWN 0
#define AUDIT_TYPE_NORMAL 1
#define AUDIT_TYPE_PARENT 2
#define AUDIT_TYPE_CHILD_DELETE 3
#define AUDIT_TYPE_CHILD_CREATE 4

struct dentry;
struct file;
struct filename;
struct inode;
struct korvu_binprm;
extern "C" {
void __audit_getname(struct filename *name);
struct filename *__audit_reusename(const char __user *uptr);
void __audit_inode(struct filename *name, const struct dentry *dentry, unsigned int flags);
void __audit_file(const struct file *file);
void __audit_inode_child(struct inode *parent, const struct dentry *dentry, unsigned char type);
void __audit_bprm(struct korvu_binprm *bprm);
}

static inline void audit_getname(struct filename *name)
{
	if (unlikely(audit_context_active()))
		__audit_getname(name);
}

static inline struct filename *audit_reusename(const char __user *uptr)
{
	return unlikely(audit_context_active()) ? __audit_reusename(uptr) : nullptr;
}

static inline void audit_inode(struct filename *name, const struct dentry *dentry, unsigned int flags)
{
	if (unlikely(audit_context_active()))
		__audit_inode(name, dentry, flags);
}

static inline void audit_file(const struct file *file)
{
	if (unlikely(audit_context_active()))
		__audit_file(file);
}

static inline void audit_inode_child(struct inode *parent, const struct dentry *dentry, unsigned char type)
{
	if (unlikely(audit_context_active()))
		__audit_inode_child(parent, dentry, type);
}

static inline void audit_bprm(struct korvu_binprm *bprm)
{
	if (unlikely(audit_context_active()))
		__audit_bprm(bprm);
}

/* The per-task system-call context: made at fork (0 or -ENOMEM), written
 * out and freed at exit, and followed around every system call. */
struct pt_regs;
extern "C" {
int audit_alloc(struct task_struct *tsk);
void __audit_free(struct task_struct *tsk);
void __audit_syscall_entry(int major, unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4);
void __audit_syscall_exit(int success, long return_code);
/* The entry and exit work's calls: the arguments and the result are
 * taken from the registers. Entry gives the call's number back. */
long audit_syscall_entry_regs(struct pt_regs *regs, long syscall);
void audit_syscall_exit_regs(struct pt_regs *regs);
/* Around one submission-ring operation run for the current task. */
void __audit_uring_entry(u8 op);
void __audit_uring_exit(int success, long code);
/* Tasks have contexts only once auditing was ever on; the functions
 * look for the current task's. */
extern u32 audit_ever_enabled;
}

static inline void audit_uring_entry(u8 op)
{
	if (unlikely(audit_enabled))
		__audit_uring_entry(op);
}

/* Also after auditing was switched off meanwhile: the context is reset. */
static inline void audit_uring_exit(int success, long code)
{
	if (unlikely(audit_ever_enabled))
		__audit_uring_exit(success, code);
}
