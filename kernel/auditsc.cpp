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
#include <arch/processor.h>
#include <arch/syscall.h>
#include <korvu/ipc.h>
#include <uapi/korvu/fanotify.h>
#include <uapi/korvu/openat2.h>
#include <uapi/korvu/sigevent.h>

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

static bool audit_late_entry(struct audit_context *ctx);

extern "C" int auditsc_get_stamp(struct audit_context *ctx, struct timespec64 *t, unsigned int *serial)
{
	if (ctx->context == AUDIT_CTX_UNUSED)
		return 0;
	if (unlikely(ctx->dummy == AUDIT_DUMMY_LATE) && !audit_late_entry(ctx))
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

/* Stores a chunk reference in the current block; false when full. */
static bool put_tree_ref(struct audit_context *ctx, struct audit_chunk *chunk)
{
	struct audit_tree_refs *p = ctx->trees;
	int left = ctx->tree_count;

	if (likely(left)) {
		p->c[--left] = chunk;
		ctx->tree_count = left;
		return true;
	}
	if (!p)
		return false;
	p = p->next;
	if (p) {
		p->c[AUDIT_TREE_REFS - 1] = chunk;
		ctx->trees = p;
		ctx->tree_count = AUDIT_TREE_REFS - 1;
		return true;
	}
	return false;
}

/* A new empty block after the current one; may sleep. */
static bool grow_tree_refs(struct audit_context *ctx)
{
	struct audit_tree_refs *p = ctx->trees;

	ctx->trees = static_cast<struct audit_tree_refs *>(kzalloc(sizeof(struct audit_tree_refs), GFP_KERNEL));
	if (!ctx->trees) {
		ctx->trees = p;
		return false;
	}
	if (p)
		p->next = ctx->trees;
	else
		ctx->first_trees = ctx->trees;
	ctx->tree_count = AUDIT_TREE_REFS;
	return true;
}

/* Releases every reference taken since (p, count); from the start when p
 * is NULL. */
static void unroll_tree_refs(struct audit_context *ctx, struct audit_tree_refs *p, int count)
{
	struct audit_tree_refs *q;
	int n;

	if (!p) {
		p = ctx->first_trees;
		count = AUDIT_TREE_REFS;
		if (!p)
			return;
	}
	n = count;
	for (q = p; q != ctx->trees; q = q->next, n = AUDIT_TREE_REFS) {
		while (n--) {
			audit_put_chunk(q->c[n]);
			q->c[n] = nullptr;
		}
	}
	while (n-- > ctx->tree_count) {
		audit_put_chunk(q->c[n]);
		q->c[n] = nullptr;
	}
	ctx->trees = p;
	ctx->tree_count = count;
}

static void free_tree_refs(struct audit_context *ctx)
{
	struct audit_tree_refs *p, *q;

	for (p = ctx->first_trees; p; p = q) {
		q = p->next;
		kfree(p);
	}
}

/* True when a chunk the event collected belongs to the tree. */
static bool match_tree_refs(struct audit_context *ctx, struct audit_tree *tree)
{
	struct audit_tree_refs *p;
	int n;

	if (!tree)
		return false;
	/* Full blocks first, then the filled part of the current one. */
	for (p = ctx->first_trees; p != ctx->trees; p = p->next)
		for (n = 0; n < AUDIT_TREE_REFS; n++)
			if (audit_tree_match(p->c[n], tree))
				return true;
	if (p)
		for (n = ctx->tree_count; n < AUDIT_TREE_REFS; n++)
			if (audit_tree_match(p->c[n], tree))
				return true;
	return false;
}

static void audit_lost_tree_ref(struct audit_context *ctx)
{
	pr_warn("out of memory, audit has lost a tree reference\n");
	if (!ctx->prio) {
		ctx->prio = 1;
		ctx->current_state = AUDIT_STATE_RECORD;
	}
}

/* The chunk of one inode. */
static void handle_one(const struct inode *inode)
{
	struct audit_context *ctx = audit_context();
	struct audit_tree_refs *p;
	struct audit_chunk *chunk;
	int count;

	if (likely(!inode->i_fsnotify_marks))
		return;
	p = ctx->trees;
	count = ctx->tree_count;
	rcu_read_lock();
	chunk = audit_tree_lookup(inode);
	rcu_read_unlock();
	if (!chunk)
		return;
	if (likely(put_tree_ref(ctx, chunk)))
		return;
	if (unlikely(!grow_tree_refs(ctx))) {
		audit_lost_tree_ref(ctx);
		audit_put_chunk(chunk);
		unroll_tree_refs(ctx, p, count);
		return;
	}
	put_tree_ref(ctx, chunk);
}

/* The chunks of every inode from the dentry up to its root. */
static void handle_path(const struct dentry *dentry)
{
	struct audit_context *ctx = audit_context();
	struct audit_tree_refs *p;
	const struct dentry *d, *parent;
	struct audit_chunk *drop;
	unsigned long seq;
	int count;

retry:
	drop = nullptr;
	d = dentry;
	rcu_read_lock();
	seq = read_seqbegin(&rename_lock);
	p = ctx->trees;
	count = ctx->tree_count;
	for (;;) {
		struct inode *inode = d_backing_inode(d);

		if (inode && unlikely(inode->i_fsnotify_marks)) {
			struct audit_chunk *chunk = audit_tree_lookup(inode);
			if (chunk && unlikely(!put_tree_ref(ctx, chunk))) {
				drop = chunk;
				break;
			}
		}
		parent = d->d_parent;
		if (parent == d)
			break;
		d = parent;
	}
	if (unlikely(read_seqretry(&rename_lock, seq) || drop)) {
		rcu_read_unlock();
		if (!drop) {
			/* A rename raced with the walk: start over. */
			unroll_tree_refs(ctx, p, count);
			goto retry;
		}
		audit_put_chunk(drop);
		if (grow_tree_refs(ctx)) {
			unroll_tree_refs(ctx, p, count);
			goto retry;
		}
		audit_lost_tree_ref(ctx);
		unroll_tree_refs(ctx, p, count);
		return;
	}
	rcu_read_unlock();
}

extern "C" struct list_head *audit_killed_trees(void)
{
	struct audit_context *ctx = audit_context();

	/* A dummy event's exit only resets: its trees go at once. */
	if (likely(!ctx || ctx->context == AUDIT_CTX_UNUSED || ctx->dummy))
		return nullptr;
	return &ctx->killed_trees;
}

extern "C" int audit_filter_rules(struct task_struct *tsk, struct audit_krule *rule, struct audit_context *ctx,
				  struct audit_names *name, enum audit_state *state, bool task_creation)
{
	const struct cred *cred;
	u32 sid = 0;
	bool have_sid = false;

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
		case AUDIT_WATCH:
			if (name)
				result = audit_watch_compare(rule->watch, name->ino, name->dev);
			break;
		case AUDIT_DIR:
			if (ctx)
				result = match_tree_refs(ctx, READ_ONCE(rule->tree));
			break;
		case AUDIT_EXE:
			result = audit_member(f, audit_exe_compare(tsk, rule->exe));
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
		/* Labels no module compiled match nothing. */
		case AUDIT_SUBJ_USER:
		case AUDIT_SUBJ_ROLE:
		case AUDIT_SUBJ_TYPE:
		case AUDIT_SUBJ_SEN:
		case AUDIT_SUBJ_CLR:
			if (f->hvk_rule)
				result = audit_match_subj_label(f, &sid, &have_sid);
			break;
		case AUDIT_OBJ_USER:
		case AUDIT_OBJ_ROLE:
		case AUDIT_OBJ_TYPE:
		case AUDIT_OBJ_LEV_LOW:
		case AUDIT_OBJ_LEV_HIGH:
			if (!f->hvk_rule)
				break;
			result = audit_any_name(ctx, name, [f](struct audit_names *n) {
				return security_audit_rule_match(n->osid, f->type, f->op, f->hvk_rule);
			});
			/* The IPC object of the call counts as well. */
			if (!result && ctx && ctx->type == AUDIT_IPC)
				result = security_audit_rule_match(ctx->ipc.osid, f->type, f->op, f->hvk_rule);
			break;
		default:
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

static void audit_filter_uring(struct task_struct *tsk, struct audit_context *ctx)
{
	if (auditd_test_task(tsk))
		return;
	__audit_filter_op(tsk, ctx, &audit_filter_list[AUDIT_FILTER_URING_EXIT], nullptr,
			  (unsigned long)ctx->uring_op);
}

/* The inode rules: for each name in turn, the rules hashed under its
 * inode; the first name a rule matches ends the walk. */
extern "C" void audit_filter_inodes(struct task_struct *tsk, struct audit_context *ctx)
{
	struct audit_names *n;

	if (!ctx->name_count || auditd_test_task(tsk))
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
	if (ctx->pwd.dentry) {
		path_put(&ctx->pwd);
		ctx->pwd.mnt = nullptr;
		ctx->pwd.dentry = nullptr;
	}
}

static void audit_free_aux(struct audit_aux_data **head)
{
	while (struct audit_aux_data *aux = *head) {
		*head = aux->next;
		kfree(aux);
	}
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
	if (ctx->name_count || ctx->pwd.dentry)
		audit_free_names(ctx);
	/* A RECORD task keeps the key of its task rule for life. */
	if (ctx->state != AUDIT_STATE_RECORD) {
		kfree(ctx->filterkey);
		ctx->filterkey = nullptr;
	}
	if (unlikely(ctx->aux || ctx->aux_pids)) {
		audit_free_aux(&ctx->aux);
		audit_free_aux(&ctx->aux_pids);
	}
	if (ctx->sockaddr) {
		kfree(ctx->sockaddr);
		ctx->sockaddr = nullptr;
		ctx->sockaddr_len = 0;
	}
	ctx->ppid = 0;
	ctx->personality = 0;
	ctx->arch = 0;
	ctx->target_pid = 0;
	ctx->target_auid = ctx->target_uid = KUIDT_INIT(0);
	ctx->target_sessionid = 0;
	ctx->target_sid = 0;
	ctx->target_comm[0] = '\0';
	if (ctx->type == AUDIT_KERN_MODULE) {
		kfree(ctx->module.name);
		ctx->module.name = nullptr;
	}
	unroll_tree_refs(ctx, nullptr, 0);
	WARN_ON(!list_empty(&ctx->killed_trees));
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
	INIT_LIST_HEAD(&ctx->killed_trees);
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

static void audit_log_clock(struct audit_context *ctx, struct audit_buffer **ab)
{
	static const char *const names[AUDIT_NTP_NVALS] = {"offset", "freq", "status", "tai", "tick", "adjust"};

	/* The started record takes the first line; each further line is a
	 * record of its own. */
	auto next = [&](int type) -> struct audit_buffer * {
		if (*ab) {
			struct audit_buffer *first = *ab;
			*ab = nullptr;
			return first;
		}
		return audit_log_start(ctx, GFP_KERNEL, type);
	};
	if (ctx->type == AUDIT_TIME_ADJNTPVAL) {
		for (int i = 0; i < AUDIT_NTP_NVALS; i++) {
			const struct audit_ntp_val *v = &ctx->time.ntp_data.vals[i];

			if (v->newval == v->oldval)
				continue;
			struct audit_buffer *b = next(AUDIT_TIME_ADJNTPVAL);
			if (!b)
				continue;
			audit_log_format(b, "op=%s old=%lli new=%lli", names[i], v->oldval, v->newval);
			audit_log_end(b);
		}
	}
	const struct timespec64 *off = &ctx->time.tk_injoffset;
	if (off->tv_sec || off->tv_nsec) {
		struct audit_buffer *b = next(AUDIT_TIME_INJOFFSET);
		if (b) {
			audit_log_format(b, "sec=%lli nsec=%li", (long long)off->tv_sec, (long)off->tv_nsec);
			audit_log_end(b);
		}
	}
}

/* The special record of the event's type. */
static void audit_log_special(struct audit_context *ctx, int *call_panic)
{
	struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, ctx->type);

	if (!ab)
		return;
	switch (ctx->type) {
	case AUDIT_SOCKETCALL:
		audit_log_format(ab, "nargs=%d", ctx->socketcall.nargs);
		for (int i = 0; i < ctx->socketcall.nargs; i++)
			audit_log_format(ab, " a%d=%lx", i, (unsigned long)ctx->socketcall.args[i]);
		break;
	case AUDIT_IPC:
		audit_log_format(ab, "ouid=%u ogid=%u mode=%#ho", from_kuid(&init_user_ns, ctx->ipc.uid),
				 from_kgid(&init_user_ns, ctx->ipc.gid), (unsigned short)ctx->ipc.mode);
		if (ctx->ipc.osid) {
			char *secctx = nullptr;
			u32 len;

			if (security_secid_to_secctx(ctx->ipc.osid, &secctx, &len)) {
				audit_log_format(ab, " osid=%u", ctx->ipc.osid);
				*call_panic = 1;
			} else {
				audit_log_format(ab, " obj=%s", secctx);
				security_release_secctx(secctx, len);
			}
		}
		if (ctx->ipc.has_perm) {
			audit_log_end(ab);
			ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_IPC_SET_PERM);
			if (unlikely(!ab))
				return;
			audit_log_format(ab, "qbytes=%lx ouid=%u ogid=%u mode=%#ho", ctx->ipc.qbytes, ctx->ipc.perm_uid,
					 ctx->ipc.perm_gid, (unsigned short)ctx->ipc.perm_mode);
		}
		break;
	case AUDIT_MQ_OPEN:
		audit_log_format(ab, "oflag=0x%x mode=%#ho mq_flags=0x%lx mq_maxmsg=%ld mq_msgsize=%ld mq_curmsgs=%ld",
				 ctx->mq_open.oflag, (unsigned short)ctx->mq_open.mode, ctx->mq_open.attr.mq_flags,
				 ctx->mq_open.attr.mq_maxmsg, ctx->mq_open.attr.mq_msgsize, ctx->mq_open.attr.mq_curmsgs);
		break;
	case AUDIT_MQ_SENDRECV:
		audit_log_format(ab, "mqdes=%d msg_len=%zd msg_prio=%u abs_timeout_sec=%lld abs_timeout_nsec=%ld",
				 ctx->mq_sendrecv.mqdes, ctx->mq_sendrecv.msg_len, ctx->mq_sendrecv.msg_prio,
				 (long long)ctx->mq_sendrecv.abs_timeout.tv_sec, (long)ctx->mq_sendrecv.abs_timeout.tv_nsec);
		break;
	case AUDIT_MQ_NOTIFY:
		audit_log_format(ab, "mqdes=%d sigev_signo=%d", ctx->mq_notify.mqdes, ctx->mq_notify.sigev_signo);
		break;
	case AUDIT_MQ_GETSETATTR: {
		const struct mq_attr *attr = &ctx->mq_getsetattr.mqstat;

		audit_log_format(ab, "mqdes=%d mq_flags=0x%lx mq_maxmsg=%ld mq_msgsize=%ld mq_curmsgs=%ld ",
				 ctx->mq_getsetattr.mqdes, attr->mq_flags, attr->mq_maxmsg, attr->mq_msgsize,
				 attr->mq_curmsgs);
		break;
	}
	case AUDIT_CAPSET:
		audit_log_format(ab, "pid=%d", ctx->capset.pid);
		audit_log_cap(ab, "cap_pi", ctx->capset.cap.inheritable);
		audit_log_cap(ab, "cap_pp", ctx->capset.cap.permitted);
		audit_log_cap(ab, "cap_pe", ctx->capset.cap.effective);
		audit_log_cap(ab, "cap_pa", ctx->capset.cap.ambient);
		break;
	case AUDIT_MMAP:
		audit_log_format(ab, "fd=%d flags=0x%x", ctx->mmap.fd, ctx->mmap.flags);
		break;
	case AUDIT_OPENAT2:
		audit_log_format(ab, "oflag=0%llo mode=0%llo resolve=0x%llx", (unsigned long long)ctx->openat2.flags,
				 (unsigned long long)ctx->openat2.mode, (unsigned long long)ctx->openat2.resolve);
		break;
	case AUDIT_EXECVE:
		audit_log_execve_info(ctx, &ab);
		break;
	case AUDIT_KERN_MODULE:
		audit_log_format(ab, "name=");
		if (ctx->module.name)
			audit_log_untrustedstring(ab, ctx->module.name);
		else
			audit_log_format(ab, "(null)");
		break;
	case AUDIT_TIME_ADJNTPVAL:
	case AUDIT_TIME_INJOFFSET:
		audit_log_clock(ctx, &ab);
		/* An event with nothing to say ends its record empty. */
		break;
	}
	audit_log_end(ab);
}

/* The exec's capability record. */
static void audit_log_bprm_fcaps(struct audit_context *ctx, const struct audit_aux_data_bprm_fcaps *ax)
{
	struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, ax->d.type);

	if (!ab)
		return;
	audit_log_format(ab, "fver=%x", ax->fcap_ver);
	audit_log_cap(ab, "fp", ax->fcap.permitted);
	audit_log_cap(ab, "fi", ax->fcap.inheritable);
	audit_log_format(ab, " fe=%d", ax->fcap.fE);
	audit_log_cap(ab, "old_pp", ax->old_pcap.permitted);
	audit_log_cap(ab, "old_pi", ax->old_pcap.inheritable);
	audit_log_cap(ab, "old_pe", ax->old_pcap.effective);
	audit_log_cap(ab, "old_pa", ax->old_pcap.ambient);
	audit_log_cap(ab, "pp", ax->new_pcap.permitted);
	audit_log_cap(ab, "pi", ax->new_pcap.inheritable);
	audit_log_cap(ab, "pe", ax->new_pcap.effective);
	audit_log_cap(ab, "pa", ax->new_pcap.ambient);
	audit_log_format(ab, " frootid=%d", from_kuid(&init_user_ns, ax->fcap.rootid));
	audit_log_end(ab);
}

extern "C" int audit_log_pid_context(struct audit_context *ctx, pid_t pid, kuid_t auid, kuid_t uid,
				     unsigned int sessionid, u32 sid, char *comm)
{
	int rc = 0;
	struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_OBJ_PID);

	if (!ab)
		return rc;
	audit_log_format(ab, "opid=%d oauid=%d ouid=%d oses=%d", pid, from_kuid(&init_user_ns, auid),
			 from_kuid(&init_user_ns, uid), sessionid);
	if (sid) {
		char *secctx = nullptr;
		u32 len;

		if (security_secid_to_secctx(sid, &secctx, &len)) {
			audit_log_format(ab, " obj=(none)");
			rc = 1;
		} else {
			audit_log_format(ab, " obj=%s", secctx);
			security_release_secctx(secctx, len);
		}
	}
	audit_log_format(ab, " ocomm=");
	audit_log_untrustedstring(ab, comm);
	audit_log_end(ab);
	return rc;
}

/* Writes the records of the current task's event. */
static void audit_log_return(struct audit_buffer *ab, const struct audit_context *ctx)
{
	if (ctx->return_valid != AUDITSC_INVALID)
		audit_log_format(ab, " success=%s exit=%ld", ctx->return_valid == AUDITSC_SUCCESS ? "yes" : "no",
				 ctx->return_code);
}

/* The record of a submission-ring operation: its code, result and the
 * task's identity. */
static void audit_log_uring(struct audit_context *ctx)
{
	struct audit_buffer *ab = audit_log_start(ctx, GFP_ATOMIC, AUDIT_URINGOP);
	const struct cred *cred;

	if (!ab)
		return;
	cred = current_cred();
	audit_log_format(ab, "uring_op=%d", ctx->uring_op);
	audit_log_return(ab, ctx);
	audit_log_format(ab, " items=%d ppid=%d pid=%d uid=%u gid=%u euid=%u suid=%u fsuid=%u egid=%u sgid=%u fsgid=%u",
			 ctx->name_count, audit_ppid(current), task_tgid_nr(current),
			 from_kuid(&init_user_ns, cred->uid), from_kgid(&init_user_ns, cred->gid),
			 from_kuid(&init_user_ns, cred->euid), from_kuid(&init_user_ns, cred->suid),
			 from_kuid(&init_user_ns, cred->fsuid), from_kgid(&init_user_ns, cred->egid),
			 from_kgid(&init_user_ns, cred->sgid), from_kgid(&init_user_ns, cred->fsgid));
	audit_log_task_context(ab);
	audit_log_key(ab, ctx->filterkey);
	audit_log_end(ab);
}

static void audit_log_exit(void)
{
	struct audit_context *ctx = audit_context();
	struct audit_buffer *ab;
	int call_panic = 0;

	ctx->personality = current->personality;
	if (ctx->context == AUDIT_CTX_URING) {
		/* The rest of the event follows whatever became of it. */
		audit_log_uring(ctx);
	} else {
		BUG_ON(ctx->context != AUDIT_CTX_SYSCALL);
		ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_SYSCALL);
		if (!ab)
			return;
		audit_log_format(ab, "arch=%x syscall=%d", (unsigned int)ctx->arch, ctx->major);
		if (ctx->personality)
			audit_log_format(ab, " per=%lx", ctx->personality);
		audit_log_return(ab, ctx);
		audit_log_format(ab, " a0=%lx a1=%lx a2=%lx a3=%lx items=%d", ctx->argv[0], ctx->argv[1],
				 ctx->argv[2], ctx->argv[3], ctx->name_count);
		audit_log_task_info(ab);
		audit_log_key(ab, ctx->filterkey);
		audit_log_end(ab);
	}

	for (struct audit_aux_data *aux = ctx->aux; aux; aux = aux->next)
		if (aux->type == AUDIT_BPRM_FCAPS)
			audit_log_bprm_fcaps(ctx, reinterpret_cast<struct audit_aux_data_bprm_fcaps *>(aux));

	if (ctx->type)
		audit_log_special(ctx, &call_panic);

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

	for (struct audit_aux_data *aux = ctx->aux_pids; aux; aux = aux->next) {
		auto *axs = reinterpret_cast<struct audit_aux_data_pids *>(aux);

		for (int i = 0; i < axs->pid_count; i++)
			if (audit_log_pid_context(ctx, axs->target_pid[i], axs->target_auid[i], axs->target_uid[i],
						  axs->target_sessionid[i], axs->target_sid[i], axs->target_comm[i]))
				call_panic = 1;
	}
	if (ctx->target_pid &&
	    audit_log_pid_context(ctx, ctx->target_pid, ctx->target_auid, ctx->target_uid, ctx->target_sessionid,
				  ctx->target_sid, ctx->target_comm))
		call_panic = 1;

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
	if (!list_empty(&ctx->killed_trees))
		audit_kill_trees(ctx);
	/* An exit from inside a system call writes that call's event; from
	 * inside a ring operation, the operation's record. */
	if (tsk == current && !ctx->dummy && ctx->context == AUDIT_CTX_SYSCALL) {
		ctx->return_valid = AUDITSC_INVALID;
		ctx->return_code = 0;
		audit_filter_syscall(tsk, ctx);
		audit_filter_inodes(tsk, ctx);
		if (ctx->current_state == AUDIT_STATE_RECORD)
			audit_log_exit();
	} else if (tsk == current && !ctx->dummy && ctx->context == AUDIT_CTX_URING) {
		ctx->return_valid = AUDITSC_INVALID;
		ctx->return_code = 0;
		audit_filter_uring(tsk, ctx);
		audit_filter_inodes(tsk, ctx);
		if (ctx->current_state == AUDIT_STATE_RECORD)
			audit_log_uring(ctx);
	}
	tsk->audit_context = nullptr;
	/* A dummy context may still hold names from before the rules
	 * went. */
	ctx->dummy = 0;
	audit_reset_context(ctx);
	kfree(ctx->proctitle.value);
	free_tree_refs(ctx);
	kfree(ctx->filterkey);
	kfree(ctx);
}

/* Whether some exit rule may match the call: rules are screened by
 * their call masks first, so a call outside all of them cannot match. */
static inline bool audit_call_ruled(unsigned long major)
{
	return major < AUDIT_BITMASK_SIZE * 32 && (READ_ONCE(audit_exit_calls[major / 32]) & (1U << (major % 32)));
}

/* What the event keeps of the call itself. */
static void audit_enter_call(struct audit_context *ctx, int major, const unsigned long *args)
{
	ctx->arch = in_compat_syscall() ? (int)AUDIT_ARCH_I386 : (int)AUDIT_ARCH_X86_64;
	ctx->major = major;
	ctx->argv[0] = args[0];
	ctx->argv[1] = args[1];
	ctx->argv[2] = args[2];
	ctx->argv[3] = args[3];
	ctx->context = AUDIT_CTX_SYSCALL;
	ctx->current_state = ctx->state;
	ktime_get_coarse_real_ts64(&ctx->ctime);
}

extern "C" void __audit_syscall_entry(int major, unsigned long a1, unsigned long a2, unsigned long a3,
				      unsigned long a4)
{
	struct audit_context *ctx = audit_context();
	const unsigned long args[4] = {a1, a2, a3, a4};

	if (!audit_enabled || !ctx)
		return;
	if (WARN_ON(ctx->context != AUDIT_CTX_UNUSED || ctx->name_count)) {
		audit_panic("unrecoverable error in audit_syscall_entry()");
		return;
	}
	if (ctx->state == AUDIT_STATE_DISABLED)
		return;
	/* A task that records every event needs only some rule loaded; any
	 * other, an exit rule that may match this call. */
	ctx->dummy = !audit_n_rules || (ctx->state == AUDIT_STATE_BUILD && !audit_call_ruled((unsigned long)major));
	if (!ctx->dummy && ctx->state == AUDIT_STATE_BUILD) {
		ctx->prio = 0;
		if (auditd_test_task(current))
			return;
	}
	audit_enter_call(ctx, major, args);
}

/* The first record of an event begun with only its call's number: the
 * rest of what entry keeps is taken now, the arguments from the registers
 * saved at entry, the time from the clock. While rules are loaded the
 * audit daemon's own calls are no events, as at entry. */
static bool audit_late_entry(struct audit_context *ctx)
{
	struct task_struct *tsk = current;
	unsigned long args[6] = {};

	ctx->dummy = 1;
	if (audit_n_rules && auditd_test_task(tsk)) {
		ctx->context = AUDIT_CTX_UNUSED;
		return false;
	}
	if (likely(ctx == tsk->audit_context))
		syscall_get_arguments(tsk, task_pt_regs(tsk), args);
	audit_enter_call(ctx, ctx->major, args);
	return true;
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
	if (!list_empty(&ctx->killed_trees))
		audit_kill_trees(ctx);
	audit_return_fixup(ctx, success, return_code);
	audit_filter_syscall(current, ctx);
	audit_filter_inodes(current, ctx);
	if (ctx->current_state == AUDIT_STATE_RECORD)
		audit_log_exit();
out:
	audit_reset_context(ctx);
}

extern "C" void __audit_uring_entry(u8 op)
{
	struct audit_context *ctx = audit_context();

	if (!ctx || ctx->state == AUDIT_STATE_DISABLED)
		return;
	ctx->uring_op = op;
	/* Inside one of the task's system calls: that call's event. */
	if (ctx->context == AUDIT_CTX_SYSCALL)
		return;
	ctx->dummy = !audit_n_rules;
	if (!ctx->dummy && ctx->state == AUDIT_STATE_BUILD)
		ctx->prio = 0;
	ctx->context = AUDIT_CTX_URING;
	ctx->current_state = ctx->state;
	ktime_get_coarse_real_ts64(&ctx->ctime);
}

extern "C" void __audit_uring_exit(int success, long code)
{
	struct audit_context *ctx = audit_context();

	/* No event began: no context, a disabled task, or auditing switched
	 * on during the operation. */
	if (!ctx || ctx->context == AUDIT_CTX_UNUSED)
		return;
	if (ctx->dummy) {
		if (ctx->context == AUDIT_CTX_URING)
			audit_reset_context(ctx);
		return;
	}
	audit_return_fixup(ctx, success, code);
	if (ctx->context == AUDIT_CTX_SYSCALL) {
		/* The system call's own exit writes the rest of its event. */
		audit_filter_syscall(current, ctx);
		if (ctx->current_state != AUDIT_STATE_RECORD)
			audit_filter_uring(current, ctx);
		audit_filter_inodes(current, ctx);
		if (ctx->current_state == AUDIT_STATE_RECORD)
			audit_log_uring(ctx);
		return;
	}
	if (!list_empty(&ctx->killed_trees))
		audit_kill_trees(ctx);
	audit_filter_uring(current, ctx);
	audit_filter_inodes(current, ctx);
	if (ctx->current_state == AUDIT_STATE_RECORD)
		audit_log_exit();
	audit_reset_context(ctx);
}

extern "C" long audit_syscall_entry_regs(struct pt_regs *regs, long syscall)
{
	struct audit_context *ctx = audit_context();
	unsigned long args[6];

	if (!ctx || !audit_enabled)
		return syscall;
	/* The common call, one no exit rule names: the event stays dummy and
	 * keeps its number alone, the rest waiting for a record. Any other
	 * state, and a context found in use, take the whole way. */
	if (likely(ctx->state == AUDIT_STATE_BUILD && ctx->context == AUDIT_CTX_UNUSED && !ctx->name_count &&
		   !audit_call_ruled((unsigned long)(int)syscall))) {
		ctx->dummy = AUDIT_DUMMY_LATE;
		ctx->major = (int)syscall;
		ctx->context = AUDIT_CTX_SYSCALL;
		return syscall;
	}
	syscall_get_arguments(current, regs, args);
	__audit_syscall_entry((int)syscall, args[0], args[1], args[2], args[3]);
	return syscall;
}

extern "C" void audit_syscall_exit_regs(struct pt_regs *regs)
{
	struct audit_context *ctx = audit_context();

	if (!ctx)
		return;
	/* A dummy event only gives its context back. */
	if (likely(ctx->dummy)) {
		ctx->context = AUDIT_CTX_UNUSED;
		return;
	}
	long ret = syscall_get_return_value(current, regs);
	__audit_syscall_exit(!(ret >= -4095 && ret < 0), ret);
}

extern "C" bool audit_context_active(void)
{
	struct audit_context *ctx = audit_context();

	return ctx && !ctx->dummy;
}

/* ---- Facts of the call kept for its records ---- */

extern "C" int __audit_sockaddr(int len, void *addr)
{
	struct audit_context *ctx = audit_context();

	if (len < 0 || (size_t)len > sizeof(*ctx->sockaddr))
		return -EINVAL;
	if (!ctx->sockaddr) {
		ctx->sockaddr = static_cast<struct __kernel_sockaddr_storage *>(kmalloc(sizeof(*ctx->sockaddr), GFP_KERNEL));
		if (!ctx->sockaddr)
			return -ENOMEM;
	}
	ctx->sockaddr_len = (size_t)len;
	memcpy(ctx->sockaddr, addr, (size_t)len);
	return 0;
}

extern "C" void __audit_fd_pair(int fd1, int fd2)
{
	struct audit_context *ctx = audit_context();

	if (!ctx)
		return;
	ctx->fds[0] = fd1;
	ctx->fds[1] = fd2;
}

extern "C" int __audit_socketcall(int nargs, unsigned long *args)
{
	struct audit_context *ctx = audit_context();

	if (nargs <= 0 || nargs > 6 || !args)
		return -EINVAL;
	ctx->type = AUDIT_SOCKETCALL;
	ctx->socketcall.nargs = nargs;
	for (int i = 0; i < nargs; i++)
		ctx->socketcall.args[i] = (long)args[i];
	return 0;
}

extern "C" void __audit_ipc_obj(struct kern_ipc_perm *ipcp)
{
	struct audit_context *ctx = audit_context();

	ctx->ipc.uid = ipcp->uid;
	ctx->ipc.gid = ipcp->gid;
	ctx->ipc.mode = ipcp->mode;
	ctx->ipc.has_perm = 0;
	security_ipc_getsecid(ipcp, &ctx->ipc.osid);
	ctx->type = AUDIT_IPC;
}

extern "C" void __audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode)
{
	struct audit_context *ctx = audit_context();

	ctx->ipc.qbytes = qbytes;
	ctx->ipc.perm_uid = uid;
	ctx->ipc.perm_gid = gid;
	ctx->ipc.perm_mode = mode;
	ctx->ipc.has_perm = 1;
}

extern "C" void __audit_mq_open(int oflag, umode_t mode, struct mq_attr *attr)
{
	struct audit_context *ctx = audit_context();

	if (attr)
		ctx->mq_open.attr = *attr;
	else
		memset(&ctx->mq_open.attr, 0, sizeof(ctx->mq_open.attr));
	ctx->mq_open.oflag = oflag;
	ctx->mq_open.mode = mode;
	ctx->type = AUDIT_MQ_OPEN;
}

extern "C" void __audit_mq_sendrecv(int mqdes, size_t msg_len, unsigned int msg_prio,
				    const struct timespec64 *abs_timeout)
{
	struct audit_context *ctx = audit_context();

	if (abs_timeout)
		ctx->mq_sendrecv.abs_timeout = *abs_timeout;
	else
		ctx->mq_sendrecv.abs_timeout = {};
	ctx->mq_sendrecv.mqdes = mqdes;
	ctx->mq_sendrecv.msg_len = msg_len;
	ctx->mq_sendrecv.msg_prio = msg_prio;
	ctx->type = AUDIT_MQ_SENDRECV;
}

extern "C" void __audit_mq_notify(int mqdes, const struct sigevent *notification)
{
	struct audit_context *ctx = audit_context();

	ctx->mq_notify.sigev_signo = notification ? notification->sigev_signo : 0;
	ctx->mq_notify.mqdes = mqdes;
	ctx->type = AUDIT_MQ_NOTIFY;
}

extern "C" void __audit_mq_getsetattr(int mqdes, struct mq_attr *mqstat)
{
	struct audit_context *ctx = audit_context();

	ctx->mq_getsetattr.mqdes = mqdes;
	ctx->mq_getsetattr.mqstat = *mqstat;
	ctx->type = AUDIT_MQ_GETSETATTR;
}

/* A process's capability sets, the effective one whole. */
static void audit_copy_pcaps(struct audit_cap_data *cap, const struct cred *cred)
{
	cap->permitted = cred->cap_permitted;
	cap->inheritable = cred->cap_inheritable;
	cap->effective = cred->cap_effective;
	cap->ambient = cred->cap_ambient;
}

extern "C" void __audit_log_capset(const struct cred *new_cred, const struct cred *old_cred)
{
	struct audit_context *ctx = audit_context();

	ctx->capset.pid = task_tgid_nr(current);
	audit_copy_pcaps(&ctx->capset.cap, new_cred);
	ctx->type = AUDIT_CAPSET;
}

extern "C" int __audit_log_bprm_fcaps(struct korvu_binprm *bprm, const struct cred *new_cred,
				      const struct cred *old_cred)
{
	struct audit_context *ctx = audit_context();
	struct cpu_vfs_cap_data vcaps;

	auto *ax = static_cast<struct audit_aux_data_bprm_fcaps *>(
		kzalloc(sizeof(struct audit_aux_data_bprm_fcaps), GFP_KERNEL));
	if (!ax)
		return -ENOMEM;
	ax->d.type = AUDIT_BPRM_FCAPS;
	ax->d.next = ctx->aux;
	ctx->aux = &ax->d;

	/* A file without capabilities leaves the file's fields zero. */
	if (!get_vfs_caps_from_disk(&nop_mnt_idmap, bprm->file->f_path.dentry, &vcaps)) {
		ax->fcap.permitted = vcaps.permitted;
		ax->fcap.inheritable = vcaps.inheritable;
		ax->fcap.fE = vcaps.magic_etc & 1;
		ax->fcap.rootid = vcaps.rootid;
		ax->fcap_ver = vcaps.magic_etc >> 24;
	}
	audit_copy_pcaps(&ax->old_pcap, old_cred);
	audit_copy_pcaps(&ax->new_pcap, new_cred);
	return 0;
}

extern "C" void __audit_mmap_fd(int fd, int flags)
{
	struct audit_context *ctx = audit_context();

	ctx->mmap.fd = fd;
	ctx->mmap.flags = flags;
	ctx->type = AUDIT_MMAP;
}

extern "C" void __audit_openat2_how(struct open_how *how)
{
	struct audit_context *ctx = audit_context();

	ctx->openat2.flags = how->flags;
	ctx->openat2.mode = how->mode;
	ctx->openat2.resolve = how->resolve;
	ctx->type = AUDIT_OPENAT2;
}

extern "C" void __audit_log_kern_module(const char *name)
{
	struct audit_context *ctx = audit_context();

	/* Only the last special fact of a call is kept. */
	if (ctx->type == AUDIT_KERN_MODULE)
		kfree(ctx->module.name);
	ctx->module.name = kstrdup(name, GFP_KERNEL);
	if (!ctx->module.name)
		audit_log_lost("out of memory in __audit_log_kern_module");
	ctx->type = AUDIT_KERN_MODULE;
}

extern "C" void __audit_tk_injoffset(struct timespec64 offset)
{
	struct audit_context *ctx = audit_context();

	/* The value changes of adjtimex win over the injection. */
	if (!ctx->type)
		ctx->type = AUDIT_TIME_INJOFFSET;
	ctx->time.tk_injoffset = offset;
}

extern "C" void __audit_ntp_log(const struct audit_ntp_data *ad)
{
	struct audit_context *ctx = audit_context();
	bool changed = false;

	for (int i = 0; i < AUDIT_NTP_NVALS; i++)
		if (ad->vals[i].newval != ad->vals[i].oldval)
			changed = true;
	if (!changed)
		return;
	if (ctx->type != AUDIT_TIME_INJOFFSET && ctx->type != AUDIT_TIME_ADJNTPVAL)
		ctx->time.tk_injoffset = {};
	ctx->time.ntp_data = *ad;
	ctx->type = AUDIT_TIME_ADJNTPVAL;
}

/* The identity of a task the event acted on, into the context's own
 * target fields. */
static void audit_set_target(struct audit_context *ctx, struct task_struct *t)
{
	ctx->target_pid = task_tgid_nr(t);
	ctx->target_auid = audit_get_loginuid(t);
	rcu_read_lock();
	ctx->target_uid = __task_cred(t)->uid;
	rcu_read_unlock();
	ctx->target_sessionid = audit_get_sessionid(t);
	/* No security module labels tasks as objects here. */
	ctx->target_sid = 0;
	get_task_comm(ctx->target_comm, t);
}

extern "C" void __audit_ptrace(struct task_struct *t) { audit_set_target(audit_context(), t); }

extern "C" int audit_signal_info_syscall(struct task_struct *t)
{
	struct audit_context *ctx = audit_context();
	kuid_t t_uid;

	rcu_read_lock();
	t_uid = __task_cred(t)->uid;
	rcu_read_unlock();

	if (!audit_signals || !ctx || ctx->dummy)
		return 0;
	if (!ctx->target_pid) {
		audit_set_target(ctx, t);
		return 0;
	}
	auto *axp = reinterpret_cast<struct audit_aux_data_pids *>(ctx->aux_pids);
	if (!axp || axp->pid_count == AUDIT_AUX_PIDS) {
		axp = static_cast<struct audit_aux_data_pids *>(kzalloc(sizeof(struct audit_aux_data_pids), GFP_ATOMIC));
		if (!axp)
			return -ENOMEM;
		axp->d.type = AUDIT_OBJ_PID;
		axp->d.next = ctx->aux_pids;
		ctx->aux_pids = &axp->d;
	}
	int i = axp->pid_count++;
	axp->target_pid[i] = task_tgid_nr(t);
	axp->target_auid[i] = audit_get_loginuid(t);
	axp->target_uid[i] = t_uid;
	axp->target_sessionid[i] = audit_get_sessionid(t);
	axp->target_sid[i] = 0;
	get_task_comm(axp->target_comm[i], t);
	return 0;
}

/* ---- Records written at once ---- */

extern "C" void audit_log_task(struct audit_buffer *ab)
{
	kuid_t auid = audit_get_loginuid(current);
	unsigned int sessionid = audit_get_sessionid(current);
	kuid_t uid = current_uid();
	kgid_t gid = current_gid();
	char comm[sizeof(current->comm)];

	audit_log_format(ab, "auid=%u uid=%u gid=%u ses=%u", from_kuid(&init_user_ns, auid),
			 from_kuid(&init_user_ns, uid), from_kgid(&init_user_ns, gid), sessionid);
	audit_log_task_context(ab);
	audit_log_format(ab, " pid=%d comm=", task_tgid_nr(current));
	audit_log_untrustedstring(ab, get_task_comm(comm, current));
	audit_log_d_path_exe(ab, current->mm);
}

extern "C" void audit_core_dumps(long signr)
{
	if (!audit_enabled || signr == SIGQUIT)
		return;
	struct audit_buffer *ab = audit_log_start(audit_context(), GFP_KERNEL, AUDIT_ANOM_ABEND);
	if (unlikely(!ab))
		return;
	audit_log_task(ab);
	audit_log_format(ab, " sig=%ld res=1", signr);
	audit_log_end(ab);
}

extern "C" void audit_seccomp(unsigned long syscall, long signr, int code)
{
	struct audit_buffer *ab = audit_log_start(audit_context(), GFP_KERNEL, AUDIT_SECCOMP);
	if (unlikely(!ab))
		return;
	bool compat = in_compat_syscall();
	audit_log_task(ab);
	audit_log_format(ab, " sig=%ld arch=%x syscall=%ld compat=%d ip=0x%lx code=0x%x", signr,
			 compat ? AUDIT_ARCH_I386 : AUDIT_ARCH_X86_64, syscall, compat ? 1 : 0,
			 instruction_pointer(task_pt_regs(current)), (unsigned int)code);
	audit_log_end(ab);
}

static const char *const audit_nfcfgop_names[] = {
	"xt_register",	      "xt_replace",		"xt_unregister",	 "nft_register_table",
	"nft_unregister_table", "nft_register_chain",	"nft_unregister_chain", "nft_register_rule",
	"nft_unregister_rule",  "nft_register_set",	"nft_unregister_set",	 "nft_register_setelem",
	"nft_unregister_setelem", "nft_register_gen",	"nft_register_obj",	 "nft_unregister_obj",
	"nft_reset_obj",	"nft_register_flowtable", "nft_unregister_flowtable", "nft_reset_setelem",
	"nft_reset_rule",	"nft_invalid",
};
static_assert(sizeof(audit_nfcfgop_names) / sizeof(audit_nfcfgop_names[0]) == AUDIT_NFT_OP_INVALID + 1);

extern "C" void __audit_log_nfcfg(const char *name, u8 af, unsigned int nentries, enum audit_nfcfgop op,
				  gfp_t gfp)
{
	char comm[sizeof(current->comm)];

	if ((unsigned int)op > AUDIT_NFT_OP_INVALID)
		op = AUDIT_NFT_OP_INVALID;
	struct audit_buffer *ab = audit_log_start(audit_context(), gfp, AUDIT_NETFILTER_CFG);
	if (!ab)
		return;
	audit_log_format(ab, "table=%s family=%u entries=%u op=%s", name, af, nentries, audit_nfcfgop_names[op]);
	audit_log_format(ab, " pid=%u", (unsigned int)task_tgid_nr(current));
	audit_log_task_context(ab);
	audit_log_format(ab, " comm=");
	audit_log_untrustedstring(ab, get_task_comm(comm, current));
	audit_log_end(ab);
}

extern "C" void __audit_fanotify(u32 response, const void *friar)
{
	const auto *info = static_cast<const struct fanotify_response_info_audit_rule *>(friar);

	if (!info || info->hdr.type == 0) {
		audit_log(audit_context(), GFP_KERNEL, AUDIT_FANOTIFY,
			  "resp=%u fan_type=%u fan_info=0 subj_trust=2 obj_trust=2", response, 0U);
		return;
	}
	if (info->hdr.type != FAN_RESPONSE_INFO_AUDIT_RULE)
		return;
	audit_log(audit_context(), GFP_KERNEL, AUDIT_FANOTIFY,
		  "resp=%u fan_type=%u fan_info=%X subj_trust=%u obj_trust=%u", response, 1U, info->rule_number,
		  info->subj_trust, info->obj_trust);
}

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
	n->osid = 0;
	security_inode_getsecid(inode, &n->osid);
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
	handle_path(dentry);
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
	if (inode)
		handle_one(inode);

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
