// System-call auditing: one audit_context per task, from fork to exit.
//
// The context follows each system call from entry to exit; at exit the
// exit rule list decides whether the event is written, as a system-call
// record, a process-title record and the end-of-event record, all with the
// event's one time stamp and serial. A record started during the call
// (a denial, a configuration change) makes the event written too.
//
// The context is touched only by its own task, by fork before the child
// runs and by the exit path: it needs no lock. Rule lists are read under
// RCU.
#include <korvu/audit.h>
#include <korvu/compat.h>
#include <korvu/cred.h>
#include <korvu/entry-common.h>
#include <korvu/errno.h>
#include <korvu/mm.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/printk.h>
#include <korvu/ptrace.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/user_namespace.h>
#include <arch/syscall.h>

#include "audit_internal.h"

#undef pr_fmt
#define pr_fmt(fmt) "audit: " fmt

/* The longest process title a record carries. */
#define MAX_PROCTITLE_AUDIT_LEN 128

static inline struct audit_context *audit_context(void) { return current->audit_context; }

extern "C" int auditsc_get_stamp(struct audit_context *ctx, struct timespec64 *t, unsigned int *serial)
{
	if (ctx->context == AUDIT_CTX_UNUSED)
		return 0;
	if (!ctx->serial)
		ctx->serial = audit_serial();
	t->tv_sec = ctx->ctime.tv_sec;
	t->tv_nsec = ctx->ctime.tv_nsec;
	*serial = ctx->serial;
	/* A record during the event brings the whole event out at exit. */
	if (!ctx->prio) {
		ctx->prio = 1;
		ctx->current_state = AUDIT_STATE_RECORD;
	}
	return 1;
}

/* The parent's thread-group id in the initial pid namespace. */
static pid_t audit_ppid(struct task_struct *tsk)
{
	pid_t ppid = 0;

	rcu_read_lock();
	struct task_struct *parent = rcu_dereference(tsk->real_parent);
	if (pid_alive(tsk) && parent)
		ppid = task_tgid_nr(parent);
	rcu_read_unlock();
	return ppid;
}

static int audit_gid_in_groups(const struct cred *cred, kgid_t gid)
{
	return cred->group_info && groups_search(cred->group_info, gid);
}

extern "C" int audit_filter_rules(struct task_struct *tsk, struct audit_krule *rule, struct audit_context *ctx,
				  enum audit_state *state, bool task_creation)
{
	const struct cred *cred;

	if (ctx && rule->prio <= ctx->prio)
		return 0;
	cred = rcu_dereference_check(tsk->cred, tsk == current || task_creation);

	for (u32 i = 0; i < rule->field_count; i++) {
		struct audit_field *f = &rule->fields[i];
		int result = 0;

		switch (f->type) {
		case AUDIT_PID:
			result = audit_comparator((u32)task_tgid_nr(tsk), f->op, f->val);
			break;
		case AUDIT_PPID:
			if (ctx) {
				if (!ctx->ppid)
					ctx->ppid = audit_ppid(tsk);
				result = audit_comparator((u32)ctx->ppid, f->op, f->val);
			}
			break;
		case AUDIT_UID:
			result = audit_uid_comparator(cred->uid, f->op, f->uid);
			break;
		case AUDIT_EUID:
			result = audit_uid_comparator(cred->euid, f->op, f->uid);
			break;
		case AUDIT_SUID:
			result = audit_uid_comparator(cred->suid, f->op, f->uid);
			break;
		case AUDIT_FSUID:
			result = audit_uid_comparator(cred->fsuid, f->op, f->uid);
			break;
		case AUDIT_GID:
		case AUDIT_EGID: {
			kgid_t gid = f->type == AUDIT_GID ? cred->gid : cred->egid;

			result = audit_gid_comparator(gid, f->op, f->gid);
			/* A supplementary group counts as the task's group. */
			if (f->op == Audit_equal && !result)
				result = audit_gid_in_groups(cred, f->gid);
			else if (f->op == Audit_not_equal && result)
				result = !audit_gid_in_groups(cred, f->gid);
			break;
		}
		case AUDIT_SGID:
			result = audit_gid_comparator(cred->sgid, f->op, f->gid);
			break;
		case AUDIT_FSGID:
			result = audit_gid_comparator(cred->fsgid, f->op, f->gid);
			break;
		case AUDIT_SESSIONID:
			result = audit_comparator(audit_get_sessionid(tsk), f->op, f->val);
			break;
		case AUDIT_PERS:
			result = audit_comparator(tsk->personality, f->op, f->val);
			break;
		case AUDIT_ARCH:
			if (ctx)
				result = audit_comparator((u32)ctx->arch, f->op, f->val);
			break;
		case AUDIT_EXIT:
			if (ctx && ctx->return_valid != AUDITSC_INVALID)
				result = audit_comparator((u32)ctx->return_code, f->op, f->val);
			break;
		case AUDIT_SUCCESS:
			if (ctx && ctx->return_valid != AUDITSC_INVALID) {
				if (f->val)
					result = audit_comparator((u32)ctx->return_valid, f->op, AUDITSC_SUCCESS);
				else
					result = audit_comparator((u32)ctx->return_valid, f->op, AUDITSC_FAILURE);
			}
			break;
		case AUDIT_LOGINUID:
			result = audit_uid_comparator(audit_get_loginuid(tsk), f->op, f->uid);
			break;
		case AUDIT_LOGINUID_SET:
			result = audit_comparator(uid_valid(audit_get_loginuid(tsk)) ? 1 : 0, f->op, f->val);
			break;
		case AUDIT_ARG0:
		case AUDIT_ARG1:
		case AUDIT_ARG2:
		case AUDIT_ARG3:
			if (ctx)
				result = audit_comparator((u32)ctx->argv[f->type - AUDIT_ARG0], f->op, f->val);
			break;
		case AUDIT_FILTERKEY:
			/* The key names the rule; it is no condition. */
			result = 1;
			break;
		default:
			/* Labels no module compiled, and fields about names,
			 * which are not collected, match nothing. */
			break;
		}
		if (!result)
			return 0;
	}

	if (ctx) {
		if (rule->filterkey) {
			kfree(ctx->filterkey);
			ctx->filterkey = kstrdup(rule->filterkey, GFP_ATOMIC);
		}
		ctx->prio = rule->prio;
	}
	*state = rule->action == AUDIT_NEVER ? AUDIT_STATE_DISABLED : AUDIT_STATE_RECORD;
	return 1;
}

/* The task list at fork: the first rule that matches decides; none gives
 * BUILD. The key of a RECORD rule is copied for the new context. */
static enum audit_state audit_filter_task(struct task_struct *tsk, char **key)
{
	struct audit_entry *e;
	enum audit_state state;

	rcu_read_lock();
	list_for_each_entry_rcu(e, &audit_filter_list[AUDIT_FILTER_TASK], list) {
		if (audit_filter_rules(tsk, &e->rule, nullptr, &state, true)) {
			if (state == AUDIT_STATE_RECORD && e->rule.filterkey)
				*key = kstrdup(e->rule.filterkey, GFP_ATOMIC);
			rcu_read_unlock();
			return state;
		}
	}
	rcu_read_unlock();
	return AUDIT_STATE_BUILD;
}

/* The exit list walk: rules whose call mask holds op. */
static int audit_filter_op(struct task_struct *tsk, struct audit_context *ctx, struct list_head *list,
			   unsigned long op)
{
	struct audit_entry *e;
	enum audit_state state;

	rcu_read_lock();
	list_for_each_entry_rcu(e, list, list) {
		if (op >= AUDIT_BITMASK_SIZE * 32UL)
			continue;
		if (!(e->rule.mask[AUDIT_WORD(op)] & AUDIT_BIT(op)))
			continue;
		if (audit_filter_rules(tsk, &e->rule, ctx, &state, false)) {
			ctx->current_state = state;
			rcu_read_unlock();
			return 1;
		}
	}
	rcu_read_unlock();
	return 0;
}

static void audit_filter_syscall(struct task_struct *tsk, struct audit_context *ctx)
{
	if (auditd_test_task(tsk))
		return;
	audit_filter_op(tsk, ctx, &audit_filter_list[AUDIT_FILTER_EXIT], (unsigned long)ctx->major);
}

static void audit_reset_context(struct audit_context *ctx)
{
	if (!ctx)
		return;
	ctx->context = AUDIT_CTX_UNUSED;
	if (ctx->dummy)
		return;
	ctx->current_state = ctx->state;
	ctx->serial = 0;
	ctx->major = 0;
	ctx->uring_op = 0;
	ctx->ctime = {};
	memset(ctx->argv, 0, sizeof(ctx->argv));
	ctx->return_code = 0;
	ctx->prio = ctx->state == AUDIT_STATE_RECORD ? ~0ULL : 0;
	ctx->return_valid = AUDITSC_INVALID;
	/* A RECORD task keeps the key of its task rule for life. */
	if (ctx->state != AUDIT_STATE_RECORD) {
		kfree(ctx->filterkey);
		ctx->filterkey = nullptr;
	}
	ctx->ppid = 0;
	ctx->personality = 0;
	ctx->arch = 0;
	ctx->type = 0;
	ctx->fds[0] = -1;
}

extern "C" int audit_alloc(struct task_struct *tsk)
{
	char *key = nullptr;

	tsk->audit_context = nullptr;
	if (likely(!audit_ever_enabled))
		return 0;
	enum audit_state state = audit_filter_task(tsk, &key);
	if (state == AUDIT_STATE_DISABLED) {
		clear_task_syscall_work(tsk, SYSCALL_WORK_BIT_SYSCALL_AUDIT);
		return 0;
	}
	struct audit_context *ctx = static_cast<struct audit_context *>(kzalloc(sizeof(struct audit_context), GFP_KERNEL));
	if (!ctx) {
		kfree(key);
		audit_log_lost("out of memory in audit_alloc");
		return -ENOMEM;
	}
	ctx->context = AUDIT_CTX_UNUSED;
	ctx->state = state;
	ctx->prio = state == AUDIT_STATE_RECORD ? ~0ULL : 0;
	ctx->return_valid = AUDITSC_INVALID;
	ctx->fds[0] = -1;
	ctx->filterkey = key;
	tsk->audit_context = ctx;
	set_task_syscall_work(tsk, SYSCALL_WORK_BIT_SYSCALL_AUDIT);
	return 0;
}

static void audit_log_proctitle(void)
{
	char *buf;

	struct audit_buffer *ab = audit_log_start(audit_context(), GFP_KERNEL, AUDIT_PROCTITLE);
	if (!ab)
		return;
	audit_log_format(ab, "proctitle=");
	buf = static_cast<char *>(kmalloc(MAX_PROCTITLE_AUDIT_LEN, GFP_KERNEL));
	int len = buf && current->mm ? get_cmdline(current, buf, MAX_PROCTITLE_AUDIT_LEN) : 0;
	if (len <= 0) {
		char comm[sizeof(current->comm)];

		get_task_comm(comm, current);
		audit_log_n_untrustedstring(ab, comm, strlen(comm));
	} else {
		/* The arguments are separated by zero bytes: hexadecimal
		 * whenever more than one. */
		audit_log_n_untrustedstring(ab, buf, (size_t)len);
	}
	kfree(buf);
	audit_log_end(ab);
}

/* Writes the records of the current task's event. */
static void audit_log_exit(void)
{
	struct audit_context *ctx = audit_context();

	ctx->personality = current->personality;
	struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_SYSCALL);
	if (!ab)
		return;
	audit_log_format(ab, "arch=%x syscall=%d", (unsigned int)ctx->arch, ctx->major);
	if (ctx->personality)
		audit_log_format(ab, " per=%lx", ctx->personality);
	if (ctx->return_valid != AUDITSC_INVALID)
		audit_log_format(ab, " success=%s exit=%ld", ctx->return_valid == AUDITSC_SUCCESS ? "yes" : "no",
				 ctx->return_code);
	audit_log_format(ab, " a0=%lx a1=%lx a2=%lx a3=%lx items=%d", ctx->argv[0], ctx->argv[1], ctx->argv[2],
			 ctx->argv[3], 0);
	audit_log_task_info(ab);
	audit_log_key(ab, ctx->filterkey);
	audit_log_end(ab);

	if (ctx->fds[0] >= 0)
		audit_log(ctx, GFP_KERNEL, AUDIT_FD_PAIR, "fd0=%d fd1=%d", ctx->fds[0], ctx->fds[1]);
	audit_log_proctitle();

	/* Tells a reader the event is complete. */
	ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_EOE);
	if (ab)
		audit_log_end(ab);
}

extern "C" void __audit_free(struct task_struct *tsk)
{
	struct audit_context *ctx = tsk->audit_context;

	if (!ctx)
		return;
	/* An exit from inside a system call writes that call's event. */
	if (tsk == current && !ctx->dummy && ctx->context == AUDIT_CTX_SYSCALL) {
		ctx->return_valid = AUDITSC_INVALID;
		ctx->return_code = 0;
		audit_filter_syscall(tsk, ctx);
		if (ctx->current_state == AUDIT_STATE_RECORD)
			audit_log_exit();
	}
	tsk->audit_context = nullptr;
	audit_reset_context(ctx);
	kfree(ctx->filterkey);
	kfree(ctx);
}

extern "C" void __audit_syscall_entry(int major, unsigned long a1, unsigned long a2, unsigned long a3,
				      unsigned long a4)
{
	struct audit_context *ctx = audit_context();

	if (!audit_enabled || !ctx)
		return;
	if (WARN_ON(ctx->context != AUDIT_CTX_UNUSED)) {
		audit_panic("unrecoverable error in audit_syscall_entry()");
		return;
	}
	if (ctx->state == AUDIT_STATE_DISABLED)
		return;
	ctx->dummy = !audit_n_rules;
	if (!ctx->dummy && ctx->state == AUDIT_STATE_BUILD) {
		ctx->prio = 0;
		if (auditd_test_task(current))
			return;
	}
	ctx->arch = in_compat_syscall() ? (int)AUDIT_ARCH_I386 : (int)AUDIT_ARCH_X86_64;
	ctx->major = major;
	ctx->argv[0] = a1;
	ctx->argv[1] = a2;
	ctx->argv[2] = a3;
	ctx->argv[3] = a4;
	ctx->context = AUDIT_CTX_SYSCALL;
	ctx->current_state = ctx->state;
	ktime_get_coarse_real_ts64(&ctx->ctime);
}

/* The internal restart codes a program never sees are shown as an
 * interrupted call. */
static void audit_return_fixup(struct audit_context *ctx, int success, long code)
{
	if (unlikely(code <= -512 && code >= -516 && code != -515))
		code = -EINTR;
	ctx->return_code = code;
	ctx->return_valid = success ? AUDITSC_SUCCESS : AUDITSC_FAILURE;
}

extern "C" void __audit_syscall_exit(int success, long return_code)
{
	struct audit_context *ctx = audit_context();

	if (!ctx || ctx->dummy || ctx->context != AUDIT_CTX_SYSCALL)
		goto out;
	audit_return_fixup(ctx, success, return_code);
	audit_filter_syscall(current, ctx);
	if (ctx->current_state == AUDIT_STATE_RECORD)
		audit_log_exit();
out:
	audit_reset_context(ctx);
}

extern "C" void audit_syscall_entry_regs(struct pt_regs *regs, long syscall)
{
	unsigned long args[6];

	if (!audit_context())
		return;
	syscall_get_arguments(current, regs, args);
	__audit_syscall_entry((int)syscall, args[0], args[1], args[2], args[3]);
}

extern "C" void audit_syscall_exit_regs(struct pt_regs *regs)
{
	if (!audit_context())
		return;
	long ret = syscall_get_return_value(current, regs);
	__audit_syscall_exit(!(ret >= -4095 && ret < 0), ret);
}

extern "C" bool audit_context_active(void)
{
	struct audit_context *ctx = audit_context();

	return ctx && !ctx->dummy;
}

/* The auxiliary records of sockets, IPC objects and module loads are not
 * collected: their hooks accept the data and keep none of it. */
extern "C" int __audit_sockaddr(int len, void *addr) { return 0; }

extern "C" void __audit_fd_pair(int fd1, int fd2)
{
	struct audit_context *ctx = audit_context();

	if (!ctx)
		return;
	ctx->fds[0] = fd1;
	ctx->fds[1] = fd2;
}

extern "C" int __audit_socketcall(int nargs, unsigned long *args) { return 0; }
extern "C" void audit_log_kern_module(const char *name) {}
extern "C" void audit_ipc_obj(struct kern_ipc_perm *ipcp) {}
extern "C" void audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode) {}
extern "C" void audit_seccomp(unsigned long syscall, long signr, int code) {}
extern "C" void audit_core_dumps(long signr) {}

extern "C" void audit_seccomp_actions_logged(const char *names, const char *old_names, int res)
{
	if (!audit_enabled)
		return;
	struct audit_buffer *ab = audit_log_start(audit_context(), GFP_KERNEL, AUDIT_CONFIG_CHANGE);
	if (unlikely(!ab))
		return;
	audit_log_format(ab, "op=seccomp-logging actions=%s old-actions=%s res=%d", names, old_names, res);
	audit_log_end(ab);
}

extern "C" int audit_signal_info_syscall(struct task_struct *t) { return 0; }
