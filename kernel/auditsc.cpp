// System-call auditing: one audit_context per task, from fork to exit.
//
// The context follows each system call from entry to exit and collects
// the names the call looked up and the inodes they led to; at exit the
// exit rule list decides whether the event is written, as a system-call
// record, the special record of the call (the arguments of an exec), the
// working directory, one path record per name, a process-title record
// and the end-of-event record, all with the event's one time stamp and
// serial. A record started during the call (a denial, a configuration
// change) makes the event written too.
//
// The context is touched only by its own task, by fork before the child
// runs and by the exit path: it needs no lock. Rule lists are read under
// RCU.
#include <korvu/audit.h>
#include <korvu/binfmts.h>
#include <korvu/compat.h>
#include <korvu/cred.h>
#include <korvu/ctype.h>
#include <korvu/dcache.h>
#include <korvu/entry-common.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_struct.h>
#include <korvu/fs_super.h>
#include <korvu/kdev_t.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mm.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/printk.h>
#include <korvu/ptrace.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <arch/syscall.h>

#include "audit_internal.h"

#undef pr_fmt
#define pr_fmt(fmt) "audit: " fmt

/* The longest process title a record carries. */
#define MAX_PROCTITLE_AUDIT_LEN 128
/* Argument text one program-arguments record carries. */
#define MAX_EXECVE_AUDIT_LEN 7500
/* Room an argument's header needs in a record. */
#define EXECVE_HEADER_ROOM 96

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

/* The names a name field looks at: the given one, or else every name the
 * event collected; the first that satisfies test counts. */
template <typename Test>
static int audit_any_name(struct audit_context *ctx, struct audit_names *name, Test test)
{
	if (name)
		return test(name);
	if (!ctx || !ctx->name_count)
		return 0;
	struct audit_names *n;
	list_for_each_entry(n, &ctx->names_list, list)
		if (test(n))
			return 1;
	return 0;
}

extern "C" int audit_compare_uid(kuid_t uid, struct audit_names *name, struct audit_field *f,
				 struct audit_context *ctx)
{
	return audit_any_name(ctx, name,
			      [&](struct audit_names *n) { return audit_uid_comparator(uid, f->op, n->uid); });
}

extern "C" int audit_compare_gid(kgid_t gid, struct audit_names *name, struct audit_field *f,
				 struct audit_context *ctx)
{
	return audit_any_name(ctx, name,
			      [&](struct audit_names *n) { return audit_gid_comparator(gid, f->op, n->gid); });
}

/* The comparison field: two ids of the task, or one of the task's and
 * the owner of its objects. */
static int audit_field_compare(struct task_struct *tsk, const struct cred *cred, struct audit_field *f,
			       struct audit_context *ctx, struct audit_names *name)
{
	kuid_t auid = audit_get_loginuid(tsk);

	switch (f->val) {
	case AUDIT_COMPARE_UID_TO_OBJ_UID:
		return audit_compare_uid(cred->uid, name, f, ctx);
	case AUDIT_COMPARE_GID_TO_OBJ_GID:
		return audit_compare_gid(cred->gid, name, f, ctx);
	case AUDIT_COMPARE_EUID_TO_OBJ_UID:
		return audit_compare_uid(cred->euid, name, f, ctx);
	case AUDIT_COMPARE_EGID_TO_OBJ_GID:
		return audit_compare_gid(cred->egid, name, f, ctx);
	case AUDIT_COMPARE_AUID_TO_OBJ_UID:
		return audit_compare_uid(auid, name, f, ctx);
	case AUDIT_COMPARE_SUID_TO_OBJ_UID:
		return audit_compare_uid(cred->suid, name, f, ctx);
	case AUDIT_COMPARE_SGID_TO_OBJ_GID:
		return audit_compare_gid(cred->sgid, name, f, ctx);
	case AUDIT_COMPARE_FSUID_TO_OBJ_UID:
		return audit_compare_uid(cred->fsuid, name, f, ctx);
	case AUDIT_COMPARE_FSGID_TO_OBJ_GID:
		return audit_compare_gid(cred->fsgid, name, f, ctx);
	case AUDIT_COMPARE_UID_TO_AUID:
		return audit_uid_comparator(cred->uid, f->op, auid);
	case AUDIT_COMPARE_UID_TO_EUID:
		return audit_uid_comparator(cred->uid, f->op, cred->euid);
	case AUDIT_COMPARE_UID_TO_FSUID:
		return audit_uid_comparator(cred->uid, f->op, cred->fsuid);
	case AUDIT_COMPARE_UID_TO_SUID:
		return audit_uid_comparator(cred->uid, f->op, cred->suid);
	case AUDIT_COMPARE_AUID_TO_FSUID:
		return audit_uid_comparator(auid, f->op, cred->fsuid);
	case AUDIT_COMPARE_AUID_TO_SUID:
		return audit_uid_comparator(auid, f->op, cred->suid);
	case AUDIT_COMPARE_AUID_TO_EUID:
		return audit_uid_comparator(auid, f->op, cred->euid);
	case AUDIT_COMPARE_EUID_TO_SUID:
		return audit_uid_comparator(cred->euid, f->op, cred->suid);
	case AUDIT_COMPARE_EUID_TO_FSUID:
		return audit_uid_comparator(cred->euid, f->op, cred->fsuid);
	case AUDIT_COMPARE_SUID_TO_FSUID:
		return audit_uid_comparator(cred->suid, f->op, cred->fsuid);
	case AUDIT_COMPARE_GID_TO_EGID:
		return audit_gid_comparator(cred->gid, f->op, cred->egid);
	case AUDIT_COMPARE_GID_TO_FSGID:
		return audit_gid_comparator(cred->gid, f->op, cred->fsgid);
	case AUDIT_COMPARE_GID_TO_SGID:
		return audit_gid_comparator(cred->gid, f->op, cred->sgid);
	case AUDIT_COMPARE_EGID_TO_FSGID:
		return audit_gid_comparator(cred->egid, f->op, cred->fsgid);
	case AUDIT_COMPARE_EGID_TO_SGID:
		return audit_gid_comparator(cred->egid, f->op, cred->sgid);
	case AUDIT_COMPARE_SGID_TO_FSGID:
		return audit_gid_comparator(cred->sgid, f->op, cred->fsgid);
	default:
		WARN(1, "Missing AUDIT_COMPARE define.  Report as a bug\n");
		return 0;
	}
}

/* The access an open asks, as permission bits: read 4, write 2. */
static int audit_open_access(unsigned long flags)
{
	static constexpr int access[4] = {AUDIT_PERM_READ, AUDIT_PERM_WRITE, AUDIT_PERM_READ | AUDIT_PERM_WRITE,
					  AUDIT_PERM_READ | AUDIT_PERM_WRITE};
	return access[flags & 3];
}

/* Whether the call asks any of the permissions in mask. */
static int audit_match_perm(struct audit_context *ctx, int mask)
{
	unsigned int n;

	if (!ctx)
		return 0;
	n = (unsigned int)ctx->major;
	int cls = audit_classify_syscall(ctx->arch, n);
	switch (cls) {
	case AUDITSC_NATIVE:
	case AUDITSC_COMPAT: {
		/* Each class of 32-bit calls follows its native one. */
		int c = cls == AUDITSC_COMPAT;
		return ((mask & AUDIT_PERM_WRITE) && audit_match_class(AUDIT_CLASS_WRITE + c, n)) ||
		       ((mask & AUDIT_PERM_READ) && audit_match_class(AUDIT_CLASS_READ + c, n)) ||
		       ((mask & AUDIT_PERM_ATTR) && audit_match_class(AUDIT_CLASS_CHATTR + c, n));
	}
	case AUDITSC_OPEN:
		return mask & audit_open_access(ctx->argv[1]);
	case AUDITSC_OPENAT:
		return mask & audit_open_access(ctx->argv[2]);
	case AUDITSC_SOCKETCALL:
		return (mask & AUDIT_PERM_WRITE) && ctx->argv[0] == 2;
	case AUDITSC_EXECVE:
		return mask & AUDIT_PERM_EXEC;
	case AUDITSC_OPENAT2:
		return mask & audit_open_access(ctx->openat2.flags);
	default:
		return 0;
	}
}

static int audit_match_filetype(struct audit_context *ctx, u32 val)
{
	umode_t mode = (umode_t)val;

	if (!ctx || !ctx->name_count)
		return 0;
	struct audit_names *n;
	list_for_each_entry(n, &ctx->names_list, list)
		if (n->ino != AUDIT_INO_UNSET && (n->mode & S_IFMT) == mode)
			return 1;
	return 0;
}

/* A membership test under equal or not equal. */
static int audit_member(const struct audit_field *f, int member)
{
	return f->op == Audit_not_equal ? !member : member;
}

extern "C" int audit_filter_rules(struct task_struct *tsk, struct audit_krule *rule, struct audit_context *ctx,
				  struct audit_names *name, enum audit_state *state, bool task_creation)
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
		case AUDIT_DEVMAJOR:
			result = audit_any_name(ctx, name, [f](struct audit_names *n) {
				return audit_comparator(MAJOR(n->dev), f->op, f->val) ||
				       audit_comparator(MAJOR(n->rdev), f->op, f->val);
			});
			break;
		case AUDIT_DEVMINOR:
			result = audit_any_name(ctx, name, [f](struct audit_names *n) {
				return audit_comparator(MINOR(n->dev), f->op, f->val) ||
				       audit_comparator(MINOR(n->rdev), f->op, f->val);
			});
			break;
		case AUDIT_INODE:
			result = audit_any_name(ctx, name, [f](struct audit_names *n) {
				return audit_comparator((u32)n->ino, f->op, f->val);
			});
			break;
		case AUDIT_OBJ_UID:
			result = audit_any_name(ctx, name, [f](struct audit_names *n) {
				return audit_uid_comparator(n->uid, f->op, f->uid);
			});
			break;
		case AUDIT_OBJ_GID:
			result = audit_any_name(ctx, name, [f](struct audit_names *n) {
				return audit_gid_comparator(n->gid, f->op, f->gid);
			});
			break;
		case AUDIT_PERM:
			result = audit_member(f, audit_match_perm(ctx, (int)f->val));
			break;
		case AUDIT_FILETYPE:
			result = audit_member(f, audit_match_filetype(ctx, f->val));
			break;
		case AUDIT_FIELD_COMPARE:
			result = audit_field_compare(tsk, cred, f, ctx, name);
			break;
		case AUDIT_SADDR_FAM:
			if (ctx && ctx->sockaddr)
				result = audit_comparator(ctx->sockaddr->ss_family, f->op, f->val);
			break;
		case AUDIT_FILTERKEY:
			/* The key names the rule; it is no condition. */
			result = 1;
			break;
		default:
			/* Labels no module compiled match nothing. */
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
		if (audit_filter_rules(tsk, &e->rule, nullptr, nullptr, &state, true)) {
			if (state == AUDIT_STATE_RECORD && e->rule.filterkey)
				*key = kstrdup(e->rule.filterkey, GFP_ATOMIC);
			rcu_read_unlock();
			return state;
		}
	}
	rcu_read_unlock();
	return AUDIT_STATE_BUILD;
}

/* A list walk: rules whose call mask holds op, for the event and
 * optionally one of its names. */
extern "C" int __audit_filter_op(struct task_struct *tsk, struct audit_context *ctx, struct list_head *list,
				 struct audit_names *name, unsigned long op)
{
	struct audit_entry *e;
	enum audit_state state;

	rcu_read_lock();
	list_for_each_entry_rcu(e, list, list) {
		if (op >= AUDIT_BITMASK_SIZE * 32UL)
			continue;
		if (!(e->rule.mask[AUDIT_WORD(op)] & AUDIT_BIT(op)))
			continue;
		if (audit_filter_rules(tsk, &e->rule, ctx, name, &state, false)) {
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
	__audit_filter_op(tsk, ctx, &audit_filter_list[AUDIT_FILTER_EXIT], nullptr, (unsigned long)ctx->major);
}

/* The inode rules: for each name in turn, the rules hashed under its
 * inode; the first name a rule matches ends the walk. */
extern "C" void audit_filter_inodes(struct task_struct *tsk, struct audit_context *ctx)
{
	struct audit_names *n;

	if (auditd_test_task(tsk) || !ctx->name_count)
		return;
	list_for_each_entry(n, &ctx->names_list, list) {
		struct list_head *list = &audit_inode_hash[audit_hash_ino((u32)n->ino)];

		if (list_empty(list))
			continue;
		if (__audit_filter_op(tsk, ctx, list, n, (unsigned long)ctx->major))
			return;
	}
}

/* The event's names back to none: their copies released, the allocated
 * entries freed, the working directory let go. */
static void audit_free_names(struct audit_context *ctx)
{
	struct audit_names *n, *next;

	list_for_each_entry_safe(n, next, &ctx->names_list, list) {
		list_del(&n->list);
		if (n->name) {
			/* The copy may outlive the event: it must not point
			 * at an entry the next event reuses. */
			if (n->name->aname == n)
				n->name->aname = nullptr;
			putname(n->name);
		}
		if (n->should_free)
			kfree(n);
	}
	ctx->name_count = 0;
	path_put(&ctx->pwd);
	ctx->pwd.mnt = nullptr;
	ctx->pwd.dentry = nullptr;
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
	audit_free_names(ctx);
	/* A RECORD task keeps the key of its task rule for life. */
	if (ctx->state != AUDIT_STATE_RECORD) {
		kfree(ctx->filterkey);
		ctx->filterkey = nullptr;
	}
	kfree(ctx->sockaddr);
	ctx->sockaddr = nullptr;
	ctx->sockaddr_len = 0;
	ctx->ppid = 0;
	ctx->personality = 0;
	ctx->arch = 0;
	ctx->fds[0] = -1;
	ctx->type = 0;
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
	INIT_LIST_HEAD(&ctx->names_list);
	ctx->fds[0] = -1;
	ctx->filterkey = key;
	tsk->audit_context = ctx;
	set_task_syscall_work(tsk, SYSCALL_WORK_BIT_SYSCALL_AUDIT);
	return 0;
}

/* The process title, read once from the argument area and kept for the
 * task; trailing bytes that do not print are dropped. */
static void audit_log_proctitle(void)
{
	struct audit_context *ctx = audit_context();

	struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_PROCTITLE);
	if (!ab)
		return;
	audit_log_format(ab, "proctitle=");
	if (!ctx->proctitle.value) {
		char *buf = static_cast<char *>(kmalloc(MAX_PROCTITLE_AUDIT_LEN, GFP_KERNEL));
		int len = buf && current->mm ? get_cmdline(current, buf, MAX_PROCTITLE_AUDIT_LEN) : 0;

		while (len > 0 && !isprint((unsigned char)buf[len - 1]))
			len--;
		if (len <= 0) {
			kfree(buf);
			audit_log_format(ab, "(null)");
			audit_log_end(ab);
			return;
		}
		ctx->proctitle.value = buf;
		ctx->proctitle.len = len;
	}
	audit_log_n_untrustedstring(ab, ctx->proctitle.value, (size_t)ctx->proctitle.len);
	audit_log_end(ab);
}

/* A capability set as " label=0" or sixteen hexadecimal digits. */
static void audit_log_cap(struct audit_buffer *ab, const char *label, kernel_cap_t cap)
{
	if (cap_isclear(cap))
		audit_log_format(ab, " %s=0", label);
	else
		audit_log_format(ab, " %s=%016llx", label, (unsigned long long)cap.val);
}

static void audit_log_fcaps(struct audit_buffer *ab, const struct audit_names *n)
{
	if (n->fcap_ver == ~0U) {
		audit_log_format(ab, " cap_fe=? cap_fver=? cap_fp=? cap_fi=?");
		return;
	}
	audit_log_cap(ab, "cap_fp", n->fcap.permitted);
	audit_log_cap(ab, "cap_fi", n->fcap.inheritable);
	audit_log_format(ab, " cap_fe=%d cap_fver=%x cap_frootid=%d", n->fcap.fE, n->fcap_ver,
			 from_kuid(&init_user_ns, n->fcap.rootid));
}

static const char *audit_nametype(unsigned char type)
{
	switch (type) {
	case AUDIT_TYPE_NORMAL:
		return "NORMAL";
	case AUDIT_TYPE_PARENT:
		return "PARENT";
	case AUDIT_TYPE_CHILD_DELETE:
		return "DELETE";
	case AUDIT_TYPE_CHILD_CREATE:
		return "CREATE";
	default:
		return "UNKNOWN";
	}
}

/* One path record; a security id that cannot be named sets the panic
 * mark. */
static void audit_log_name(struct audit_context *ctx, const struct audit_names *n, int item, int *call_panic)
{
	struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_PATH);

	if (!ab)
		return;
	audit_log_format(ab, "item=%d", item);
	if (!n->name) {
		audit_log_format(ab, " name=(null)");
	} else if (n->name_len == AUDIT_NAME_FULL) {
		audit_log_format(ab, " name=");
		audit_log_untrustedstring(ab, n->name->name);
	} else if (n->name_len == 0) {
		/* A name without a directory part names the directory
		 * the call ran in. */
		if (ctx->pwd.dentry)
			audit_log_d_path(ab, " name=", &ctx->pwd);
		else
			audit_log_format(ab, " name=(null)");
	} else {
		audit_log_format(ab, " name=");
		audit_log_n_untrustedstring(ab, n->name->name, (size_t)n->name_len);
	}
	if (n->ino != AUDIT_INO_UNSET)
		audit_log_format(ab, " inode=%llu dev=%02x:%02x mode=%#ho ouid=%u ogid=%u rdev=%02x:%02x",
				 (unsigned long long)n->ino, MAJOR(n->dev), MINOR(n->dev), (unsigned short)n->mode,
				 from_kuid(&init_user_ns, n->uid), from_kgid(&init_user_ns, n->gid), MAJOR(n->rdev),
				 MINOR(n->rdev));
	if (n->osid) {
		char *ctxt = nullptr;
		u32 len;

		if (security_secid_to_secctx(n->osid, &ctxt, &len)) {
			audit_log_format(ab, " osid=%u", n->osid);
			*call_panic = 2;
		} else {
			audit_log_format(ab, " obj=%s", ctxt);
			security_release_secctx(ctxt, len);
		}
	}
	audit_log_format(ab, " nametype=%s", audit_nametype(n->type));
	audit_log_fcaps(ab, n);
	audit_log_end(ab);
}

/* The program's arguments, read back from the new image, in records of
 * at most MAX_EXECVE_AUDIT_LEN bytes of argument text each. An argument
 * too long for one record, or holding bytes that need it, goes as
 * hexadecimal, and one too long for the room left goes in numbered
 * pieces after its full length. */
static void audit_log_execve_info(struct audit_context *ctx, struct audit_buffer **ab)
{
	const long room_max = MAX_EXECVE_AUDIT_LEN;
	const char __user *up = (const char __user *)current->mm->arg_start;
	char *buf = static_cast<char *>(kmalloc(room_max + 1, GFP_KERNEL));

	if (!buf) {
		audit_panic("out of memory for argv string");
		return;
	}
	audit_log_format(*ab, "argc=%d", ctx->execve.argc);

	long budget = room_max; /* argument text the record may still take */
	long start = 0, held = 0; /* unwritten bytes of the argument in buf */
	long full = -1;		  /* the argument's printed length; -1 to measure */
	bool need = true, encode = false;
	int piece = 0;

	for (int arg = 0; arg < ctx->execve.argc;) {
		if (full < 0)
			full = strnlen_user(up, MAX_ARG_STRLEN) - 1;
		if (need) {
			if (start) {
				memmove(buf, buf + start, (size_t)held);
				start = 0;
			}
			long want = room_max - held;
			long got = strncpy_from_user(buf + held, up, want);
			if (got < 0) {
				send_sig(SIGKILL, current, 0);
				goto out;
			}
			held += got;
			if (got == want) {
				/* No end in sight: the rest follows in pieces,
				 * and pieces go as hexadecimal. */
				up += got;
				if (!encode)
					full *= 2;
				encode = true;
			} else {
				up += got + 1;
				need = false;
				if (!encode && audit_string_contains_control(buf, (size_t)held))
					encode = true;
				if (full < room_max)
					full = encode ? held * 2 : held;
			}
			buf[held] = '\0';
		}
		long len_rec = encode ? held * 2 : held + 2;

		if (budget < EXECVE_HEADER_ROOM + 8) {
			audit_log_end(*ab);
			*ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_EXECVE);
			if (!*ab)
				goto out;
			budget = room_max;
		}

		char head[EXECVE_HEADER_ROOM];
		int hlen;
		if (need || piece > 0 || len_rec + EXECVE_HEADER_ROOM > budget) {
			hlen = 0;
			if (piece == 0)
				hlen = snprintf(head, sizeof(head), " a%d_len=%lu", arg, (unsigned long)full);
			hlen += snprintf(head + hlen, sizeof(head) - hlen, " a%d[%d]=", arg, piece);
			piece++;
		} else {
			hlen = snprintf(head, sizeof(head), " a%d=", arg);
		}
		audit_log_format(*ab, "%s", head);
		budget -= hlen;

		if (encode) {
			long n = len_rec > budget ? budget / 2 : held;
			audit_log_n_hex(*ab, reinterpret_cast<const unsigned char *>(buf + start), (size_t)n);
			start += n;
			held -= n;
			budget -= n * 2;
		} else {
			long n = len_rec > budget ? budget - 2 : held;
			audit_log_n_string(*ab, buf + start, (size_t)n);
			start += n;
			held -= n;
			budget -= n + 2;
		}

		if (!held && !need) {
			arg++;
			start = 0;
			piece = 0;
			full = -1;
			encode = false;
			need = true;
		}
	}
out:
	kfree(buf);
}

/* The special record of the event's type. */
static void audit_log_special(struct audit_context *ctx)
{
	struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, ctx->type);

	if (!ab)
		return;
	switch (ctx->type) {
	case AUDIT_EXECVE:
		audit_log_execve_info(ctx, &ab);
		break;
	}
	audit_log_end(ab);
}

/* Writes the records of the current task's event. */
static void audit_log_exit(void)
{
	struct audit_context *ctx = audit_context();
	int call_panic = 0;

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
			 ctx->argv[3], ctx->name_count);
	audit_log_task_info(ab);
	audit_log_key(ab, ctx->filterkey);
	audit_log_end(ab);

	if (ctx->type)
		audit_log_special(ctx);

	if (ctx->fds[0] >= 0)
		audit_log(ctx, GFP_KERNEL, AUDIT_FD_PAIR, "fd0=%d fd1=%d", ctx->fds[0], ctx->fds[1]);

	if (ctx->sockaddr_len) {
		ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_SOCKADDR);
		if (ab) {
			audit_log_format(ab, "saddr=");
			audit_log_n_hex(ab, reinterpret_cast<const unsigned char *>(ctx->sockaddr), ctx->sockaddr_len);
			audit_log_end(ab);
		}
	}

	if (ctx->pwd.dentry && ctx->pwd.mnt) {
		ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_CWD);
		if (ab) {
			audit_log_d_path(ab, "cwd=", &ctx->pwd);
			audit_log_end(ab);
		}
	}

	/* Hidden names count in "items" but get no record; the others are
	 * numbered without gaps. */
	int item = 0;
	struct audit_names *n;
	list_for_each_entry(n, &ctx->names_list, list) {
		if (n->hidden)
			continue;
		audit_log_name(ctx, n, item++, &call_panic);
	}

	audit_log_proctitle();

	/* Tells a reader the event is complete. */
	ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_EOE);
	if (ab)
		audit_log_end(ab);
	if (call_panic)
		audit_panic("error in audit_log_exit()");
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
		audit_filter_inodes(tsk, ctx);
		if (ctx->current_state == AUDIT_STATE_RECORD)
			audit_log_exit();
	}
	tsk->audit_context = nullptr;
	/* A dummy context may still hold names from before the rules
	 * went. */
	ctx->dummy = 0;
	audit_reset_context(ctx);
	kfree(ctx->proctitle.value);
	kfree(ctx->filterkey);
	kfree(ctx);
}

extern "C" void __audit_syscall_entry(int major, unsigned long a1, unsigned long a2, unsigned long a3,
				      unsigned long a4)
{
	struct audit_context *ctx = audit_context();

	if (!audit_enabled || !ctx)
		return;
	if (WARN_ON(ctx->context != AUDIT_CTX_UNUSED || ctx->name_count)) {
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
	audit_filter_inodes(current, ctx);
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

/* ---- Names and inodes ---- */

/* Whether a never rule of the file-system-type list excludes sb. */
static bool audit_fstype_excluded(const struct super_block *sb)
{
	struct audit_entry *e;
	bool excluded = false;

	rcu_read_lock();
	list_for_each_entry_rcu(e, &audit_filter_list[AUDIT_FILTER_FS], list) {
		if (e->rule.action != AUDIT_NEVER)
			continue;
		for (u32 i = 0; i < e->rule.field_count; i++) {
			struct audit_field *f = &e->rule.fields[i];

			if (f->type == AUDIT_FSTYPE && audit_comparator((u32)sb->s_magic, f->op, f->val)) {
				excluded = true;
				goto out;
			}
		}
	}
out:
	rcu_read_unlock();
	return excluded;
}

/* A new name entry of the event: preallocated for the first few, else
 * allocated; the first one takes the working directory. */
static struct audit_names *audit_alloc_name(struct audit_context *ctx, unsigned char type)
{
	struct audit_names *n;

	if (ctx->name_count < AUDIT_NAMES) {
		n = &ctx->preallocated_names[ctx->name_count];
		memset(n, 0, sizeof(*n));
	} else {
		n = static_cast<struct audit_names *>(kzalloc(sizeof(*n), GFP_NOFS));
		if (!n)
			return nullptr;
		n->should_free = true;
	}
	n->ino = AUDIT_INO_UNSET;
	n->type = type;
	list_add_tail(&n->list, &ctx->names_list);
	ctx->name_count++;
	if (!ctx->pwd.dentry && current->fs)
		get_fs_pwd(current->fs, &ctx->pwd);
	return n;
}

static void audit_copy_fcaps(struct audit_names *n, const struct dentry *dentry)
{
	struct cpu_vfs_cap_data caps;

	if (!dentry || get_vfs_caps_from_disk(&nop_mnt_idmap, dentry, &caps))
		return;
	n->fcap.permitted = caps.permitted;
	n->fcap.inheritable = caps.inheritable;
	n->fcap.fE = caps.magic_etc & 1;
	n->fcap.rootid = caps.rootid;
	n->fcap_ver = caps.magic_etc >> 24;
}

static void audit_copy_inode(struct audit_names *n, const struct dentry *dentry, struct inode *inode,
			     unsigned int flags)
{
	n->ino = inode->i_ino;
	n->dev = inode->i_sb->s_dev;
	n->mode = inode->i_mode;
	n->uid = inode->i_uid;
	n->gid = inode->i_gid;
	n->rdev = inode->i_rdev;
	/* No security module labels inodes for audit: no object id. */
	n->osid = 0;
	if (flags & AUDIT_INODE_NOEVAL) {
		n->fcap_ver = ~0U;
		return;
	}
	audit_copy_fcaps(n, dentry);
}

static bool audit_names_event(struct audit_context *ctx)
{
	return ctx && ctx->context != AUDIT_CTX_UNUSED;
}

extern "C" void __audit_getname(struct filename *name)
{
	struct audit_context *ctx = audit_context();

	if (!audit_names_event(ctx))
		return;
	struct audit_names *n = audit_alloc_name(ctx, AUDIT_TYPE_UNKNOWN);
	if (!n)
		return;
	n->name = name;
	n->name_len = AUDIT_NAME_FULL;
	name->aname = n;
	atomic_inc(&name->refcnt);
}

extern "C" struct filename *__audit_reusename(const char __user *uptr)
{
	struct audit_context *ctx = audit_context();
	struct audit_names *n;

	if (!audit_names_event(ctx) || !uptr)
		return nullptr;
	list_for_each_entry(n, &ctx->names_list, list) {
		/* Names copied from kernel strings have no user address and
		 * must never stand in for a user's. */
		if (n->name && n->name->uptr == uptr) {
			atomic_inc(&n->name->refcnt);
			return n->name;
		}
	}
	return nullptr;
}

/* Whether an entry of this type may describe a parent, or the object. */
static bool audit_type_fits(unsigned char type, bool parent)
{
	return parent ? type == AUDIT_TYPE_PARENT || type == AUDIT_TYPE_UNKNOWN : type != AUDIT_TYPE_PARENT;
}

extern "C" void __audit_inode(struct filename *name, const struct dentry *dentry, unsigned int flags)
{
	struct audit_context *ctx = audit_context();
	struct inode *inode = d_backing_inode(dentry);
	bool parent = flags & AUDIT_INODE_PARENT;
	struct audit_names *n = nullptr, *it;

	if (!audit_names_event(ctx) || !inode)
		return;
	if (audit_fstype_excluded(inode->i_sb))
		return;

	if (name && name->aname && audit_type_fits(name->aname->type, parent)) {
		n = name->aname;
	} else {
		/* The newest entry of this inode, or of this text. */
		list_for_each_entry_reverse(it, &ctx->names_list, list) {
			if (it->ino) {
				if (it->ino != inode->i_ino || it->dev != inode->i_sb->s_dev)
					continue;
			} else if (it->name) {
				if (!name || strcmp(it->name->name, name->name))
					continue;
			} else {
				continue;
			}
			if (audit_type_fits(it->type, parent)) {
				n = it;
				break;
			}
		}
	}
	if (!n) {
		n = audit_alloc_name(ctx, AUDIT_TYPE_UNKNOWN);
		if (!n)
			return;
		if (name) {
			n->name = name;
			atomic_inc(&name->refcnt);
		}
	}
	if (parent) {
		n->name_len = n->name ? parent_len(n->name->name) : AUDIT_NAME_FULL;
		n->type = AUDIT_TYPE_PARENT;
		if (flags & AUDIT_INODE_HIDDEN)
			n->hidden = true;
	} else {
		n->name_len = AUDIT_NAME_FULL;
		n->type = AUDIT_TYPE_NORMAL;
	}
	audit_copy_inode(n, dentry, inode, flags & AUDIT_INODE_NOEVAL);
}

extern "C" void __audit_file(const struct file *file) { __audit_inode(nullptr, file->f_path.dentry, 0); }

extern "C" void __audit_inode_child(struct inode *parent, const struct dentry *dentry, unsigned char type)
{
	struct audit_context *ctx = audit_context();
	struct inode *inode = d_backing_inode(dentry);
	const struct qstr *dname = &dentry->d_name;
	struct audit_names *n, *found_parent = nullptr, *found_child = nullptr;

	if (!audit_names_event(ctx))
		return;
	if (audit_fstype_excluded(parent->i_sb))
		return;

	/* The parent: the directory entry whose name ends in the child's. */
	list_for_each_entry(n, &ctx->names_list, list) {
		if (!n->name || (n->type != AUDIT_TYPE_PARENT && n->type != AUDIT_TYPE_UNKNOWN))
			continue;
		if (n->ino == parent->i_ino && n->dev == parent->i_sb->s_dev &&
		    !audit_compare_dname_path(dname, n->name->name, n->name_len)) {
			if (n->type == AUDIT_TYPE_UNKNOWN)
				n->type = AUDIT_TYPE_PARENT;
			found_parent = n;
			break;
		}
	}
	cond_resched();

	list_for_each_entry(n, &ctx->names_list, list) {
		if (!n->name || (n->type != type && n->type != AUDIT_TYPE_UNKNOWN))
			continue;
		if (!strcmp(reinterpret_cast<const char *>(dname->name), n->name->name) ||
		    !audit_compare_dname_path(dname, n->name->name,
					      found_parent ? found_parent->name_len : AUDIT_NAME_FULL)) {
			if (n->type == AUDIT_TYPE_UNKNOWN)
				n->type = type;
			found_child = n;
			break;
		}
	}

	if (!found_parent) {
		n = audit_alloc_name(ctx, AUDIT_TYPE_PARENT);
		if (!n)
			return;
		audit_copy_inode(n, nullptr, parent, 0);
	}
	if (!found_child) {
		found_child = audit_alloc_name(ctx, type);
		if (!found_child)
			return;
		if (found_parent) {
			found_child->name = found_parent->name;
			found_child->name_len = AUDIT_NAME_FULL;
			atomic_inc(&found_child->name->refcnt);
		}
	}
	if (inode)
		audit_copy_inode(found_child, dentry, inode, 0);
	else
		found_child->ino = AUDIT_INO_UNSET;
}

extern "C" void __audit_bprm(struct korvu_binprm *bprm)
{
	struct audit_context *ctx = audit_context();

	ctx->type = AUDIT_EXECVE;
	ctx->execve.argc = bprm->argc;
	/* The title kept so far was the old program's. */
	kfree(ctx->proctitle.value);
	ctx->proctitle.value = nullptr;
	ctx->proctitle.len = 0;
}
