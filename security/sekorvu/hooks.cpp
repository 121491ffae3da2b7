// The type-enforcement module's entry into the framework: its boot
// parameters, start-up, blob records and the hooks on credentials, tasks,
// program execution, process attributes and open files.
#include <korvu/audit.h>
#include <korvu/binfmts.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/hvk_audit.h>
#include <korvu/hvk_hooks.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/key.h>
#include <korvu/kstrtox.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/ptrace.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/syslog.h>
#include <korvu/fcntl.h>
#include <korvu/mm.h>
#include <korvu/net.h>
#include <korvu/security.h>
#include <korvu/user_namespace.h>
#include <korvu/file.h>
#include <korvu/posix-timers.h>
#include <korvu/sched/task.h>
#include <korvu/tty.h>
#include <uapi/korvu/hvk.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/personality.h>

#include "include/avc.h"
#include "include/netcache.h"
#include "include/objsec.h"
#include "include/sekorvufs.h"
#include "include/xfrm.h"
#include "ss/avtab.h"
#include "ss/ebitmap.h"
#include "ss/hashtab.h"
#include "ss/services.h"

extern "C" {

// Answers the framework's hooks by turning a request into a source SID, a target SID, a class and
// permission bits, mostly for the access vector cache to decide. Labels live in blobs on
// credentials, files, inodes and other objects, and these sizes tell the framework how much room
// each needs. A task gets a new label in a fresh credential, by exec or by writing a process
// attribute. Open files remember the label and policy number of their opening, so later access can
// skip the check. sekorvu_init sets up state and caches before it registers the hook tables.
struct hvk_blob_sizes sekorvu_blob_sizes = {
	.lbs_cred = sizeof(struct task_security_struct),
	.lbs_file = sizeof(struct file_security_struct),
	.lbs_backing_file = sizeof(struct backing_file_security_struct),
	.lbs_ib = sizeof(struct ib_security_struct),
	.lbs_inode = sizeof(struct inode_security_struct),
	.lbs_sock = sizeof(struct sk_security_struct),
	.lbs_superblock = sizeof(struct superblock_security_struct),
	.lbs_ipc = sizeof(struct ipc_security_struct),
	.lbs_key = sizeof(struct key_security_struct),
	.lbs_msg_msg = sizeof(struct msg_security_struct),
	.lbs_perf_event = sizeof(struct perf_event_security_struct),
	.lbs_task = 0,
	.lbs_xattr_count = 1,
	.lbs_tun_dev = sizeof(struct tun_security_struct),
	.lbs_bdev = 0,
};

const struct hvk_id sekorvu_hvkid = {.name = "sekorvu", .id = 101};

int sekorvu_enabled_boot = 1;
// Zero unless the enforcing parameter changes it, so a boot without that parameter starts
// permissive; sekorvu_init copies the value into the module state.
int sekorvu_enforcing_boot;
// Set in sekorvu_init from the initial task's personality. While it is zero, the checks on
// executable memory in file_map_prot_check and sekorvu_file_mprotect are skipped, though execute
// on the file is still checked.
int default_noexec;
bool sekorvu_started;

} // extern "C"

static int enforcing_setup(char *str)
{
	unsigned long enforcing;
	// Any nonzero number means enforcing, so enforcing=2 stores 1. Text that does not parse leaves
	// the earlier value alone.
	if (!kstrtoul(str, 0, &enforcing))
		sekorvu_enforcing_boot = enforcing ? 1 : 0;
	return 1;
}
early_param("enforcing", enforcing_setup);

static int checkreqprot_setup(char *str)
{
	unsigned long checkreqprot;
	// The value is parsed only to decide on the warning and is stored nowhere; checkreqprot=0
	// passes in silence.
	if (!kstrtoul(str, 0, &checkreqprot) && checkreqprot)
		pr_err("SEKorvu: checkreqprot set to 1 via kernel parameter.  This is no longer supported.\n");
	return 1;
}
early_param("checkreqprot", checkreqprot_setup);

/* Credentials. */

static int sekorvu_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
	(void)gfp;
	*sekorvu_cred(new_cred) = *sekorvu_cred(old);
	// The whole record has been copied, exec_sid and the creation labels included, which is why
	// exec has to reset those fields one by one.
	return 0;
}

static void sekorvu_cred_transfer(struct cred *new_cred, const struct cred *old)
{
	*sekorvu_cred(new_cred) = *sekorvu_cred(old);
}

static void sekorvu_current_getsecid_subj(u32 *secid) { *secid = current_sid(); }

// Lets a kernel service take on another subject label. The permission is that of the current task,
// not of new_cred, and after a refusal new_cred is unchanged.
static int sekorvu_kernel_act_as(struct cred *new_cred, u32 secid)
{
	struct task_security_struct *tsec = sekorvu_cred(new_cred);
	u32 sid = current_sid();
	int ret = avc_has_perm(sid, secid, SECCLASS_KERNEL_SERVICE, KERNEL_SERVICE__USE_AS_OVERRIDE, nullptr);
	if (ret)
		return ret;
	tsec->sid = secid;
	// Creation labels chosen under the previous identity must not carry over to objects made under
	// secid.
	tsec->create_sid = 0;
	tsec->keycreate_sid = 0;
	tsec->sockcreate_sid = 0;
	return 0;
}

static int sekorvu_kernel_create_files_as(struct cred *new_cred, struct inode *inode)
{
	struct inode_security_struct *isec = inode_security(inode);
	struct task_security_struct *tsec = sekorvu_cred(new_cred);
	u32 sid = current_sid();
	int ret = avc_has_perm(sid, isec->sid, SECCLASS_KERNEL_SERVICE, KERNEL_SERVICE__CREATE_FILES_AS, nullptr);
	// Written only after the grant, so a refused request leaves the earlier creation label in
	// place.
	if (ret == 0)
		tsec->create_sid = isec->sid;
	return ret;
}

/* Tasks. */

static int sekorvu_task_alloc(struct task_struct *task, unsigned long clone_flags)
{
	(void)task;
	(void)clone_flags;
	// Fork is a permission a domain holds on itself, so source and target are the same SID.
	u32 sid = current_sid();
	return avc_has_perm(sid, sid, SECCLASS_PROCESS, PROCESS__FORK, nullptr);
}

// Shared by the scheduling, process group, session and limit hooks: the current task's label is
// the source, the objective label of tsk the target.
static int current_has_perm(const struct task_struct *tsk, u32 perms)
{
	return avc_has_perm(current_sid(), task_sid_obj(tsk), SECCLASS_PROCESS, perms, nullptr);
}

static int sekorvu_task_setnice(struct task_struct *p, int nice)
{
	(void)nice;
	return current_has_perm(p, PROCESS__SETSCHED);
}

static int sekorvu_task_setioprio(struct task_struct *p, int ioprio)
{
	(void)ioprio;
	return current_has_perm(p, PROCESS__SETSCHED);
}

static int sekorvu_task_getioprio(struct task_struct *p) { return current_has_perm(p, PROCESS__GETSCHED); }
static int sekorvu_task_setscheduler(struct task_struct *p) { return current_has_perm(p, PROCESS__SETSCHED); }
static int sekorvu_task_getscheduler(struct task_struct *p) { return current_has_perm(p, PROCESS__GETSCHED); }
// Moving a task's memory is judged as a scheduling change, with the same permission as setnice.
static int sekorvu_task_movememory(struct task_struct *p) { return current_has_perm(p, PROCESS__SETSCHED); }
static int sekorvu_task_getpgid(struct task_struct *p) { return current_has_perm(p, PROCESS__GETPGID); }
static int sekorvu_task_getsid(struct task_struct *p) { return current_has_perm(p, PROCESS__GETSESSION); }

static int sekorvu_task_setpgid(struct task_struct *p, pid_t pgid)
{
	(void)pgid;
	return current_has_perm(p, PROCESS__SETPGID);
}

static void sekorvu_cred_getsecid(const struct cred *c, u32 *secid) { *secid = cred_sid(c); }
static void sekorvu_task_getsecid_obj(struct task_struct *p, u32 *secid) { *secid = task_sid_obj(p); }

/* flags: 1 to read the limits, 2 to change them. */
static int sekorvu_task_prlimit(const struct cred *cred, const struct cred *tcred, unsigned int flags)
{
	u32 av = 0;
	if (!flags)
		return 0;
	// Both bits may be set: flags 3 asks for setrlimit and getrlimit in a single check, and both
	// must be granted.
	if (flags & 2)
		av |= PROCESS__SETRLIMIT;
	if (flags & 1)
		av |= PROCESS__GETRLIMIT;
	return avc_has_perm(cred_sid(cred), cred_sid(tcred), SECCLASS_PROCESS, av, nullptr);
}

/* Only a new hard limit is the policy's business: the soft limit moves
 * freely below it. Caller holds the task lock of p's group leader. */
static int sekorvu_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim)
{
	const struct rlimit *old_rlim = p->signal->rlim + resource;
	// Lowering counts as a change too: a hard limit going from 4096 to 2048 is checked, while a
	// soft limit going from 1024 to 2048 under an unchanged 4096 is not.
	if (old_rlim->rlim_max == new_rlim->rlim_max)
		return 0;
	return current_has_perm(p, PROCESS__SETRLIMIT);
}

/* The kernel log is an object of the kernel's own label. */
static int sekorvu_syslog(int type)
{
	u32 av;
	switch (type) {
	case SYSLOG_ACTION_READ_ALL:
	case SYSLOG_ACTION_SIZE_BUFFER:
		av = SYSTEM__SYSLOG_READ;
		break;
	case SYSLOG_ACTION_CONSOLE_OFF:
	case SYSLOG_ACTION_CONSOLE_ON:
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		av = SYSTEM__SYSLOG_CONSOLE;
		break;
	// An action not named above, unknown numbers included, needs syslog_mod, so a newly added type
	// is checked rather than let through.
	default:
		av = SYSTEM__SYSLOG_MOD;
		break;
	}
	return avc_has_perm(current_sid(), SECINITSID_KERNEL, SECCLASS_SYSTEM, av, nullptr);
}

/* Kernel class and permission of a signal. */
static u32 signal_to_av(int sig)
{
	switch (sig) {
	case SIGCHLD:
		return PROCESS__SIGCHLD;
	case SIGKILL:
		return PROCESS__SIGKILL;
	case SIGSTOP:
		return PROCESS__SIGSTOP;
	// The remaining signals share one permission. Zero lands here as well, so sekorvu_task_kill
	// has to sort out the probe before it calls.
	default:
		return PROCESS__SIGNAL;
	}
}

static int sekorvu_task_kill(struct task_struct *p, struct kernel_siginfo *info, int sig, const struct cred *cred)
{
	(void)info;
	u32 perm = sig ? signal_to_av(sig) : PROCESS__SIGNULL;
	// A credential passed in names the sender; without one the current task is the sender.
	u32 secid = cred ? cred_sid(cred) : current_sid();
	return avc_has_perm(secid, task_sid_obj(p), SECCLASS_PROCESS, perm, nullptr);
}

static void sekorvu_task_to_inode(struct task_struct *p, struct inode *inode)
{
	struct inode_security_struct *isec = sekorvu_inode(inode);
	if (!isec)
		return;
	u32 sid = task_sid_obj(p);
	// Class, label and state change together under the lock, so that another holder of it never
	// sees a new label with an old class.
	spin_lock(&isec->lock);
	isec->sclass = inode_mode_to_security_class(inode->i_mode);
	isec->sid = sid;
	isec->initialized = LABEL_INITIALIZED;
	spin_unlock(&isec->lock);
}

static int sekorvu_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	u32 sid = current_sid();
	u32 csid = task_sid_obj(child);

	// Looking without control is checked as reading a file that bears the child's label; other
	// modes need the full ptrace permission.
	if (mode & PTRACE_MODE_READ)
		return avc_has_perm(sid, csid, SECCLASS_FILE, FILE__READ, nullptr);
	return avc_has_perm(sid, csid, SECCLASS_PROCESS, PROCESS__PTRACE, nullptr);
}

static int sekorvu_ptrace_traceme(struct task_struct *parent)
{
	// The roles are turned round: the current task makes the request, but its parent becomes the
	// tracer and is therefore the source.
	return avc_has_perm(task_sid_obj(parent), task_sid_obj(current), SECCLASS_PROCESS, PROCESS__PTRACE, nullptr);
}

/* The tracer's objective SID, or 0 when the current task is not traced. */
static u32 ptrace_parent_sid(void)
{
	u32 sid = 0;
	// The parent can exit or change credentials at any moment; the RCU section keeps both usable
	// until the SID has been copied out.
	rcu_read_lock();
	if (current->ptrace)
		sid = cred_sid(__task_cred(rcu_dereference(current->parent)));
	rcu_read_unlock();
	return sid;
}

/* Program execution. */

static int check_nnp_nosuid(const struct korvu_binprm *bprm, const struct task_security_struct *old_tsec,
			    const struct task_security_struct *new_tsec)
{
	// A zero result from this function means the new label may stand. One flag comes from the task
	// (no_new_privs), the other from the mount that holds the program.
	bool nnp = bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS;
	bool nosuid = !mnt_may_suid(bprm->file->f_path.mnt);

	if (!nnp && !nosuid)
		return 0;
	if (new_tsec->sid == old_tsec->sid)
		return 0;
	if (sekorvu_state.policycap[POLICYDB_CAP_NNP_NOSUID_TRANSITION]) {
		u32 av = 0;
		if (nnp)
			av |= PROCESS2__NNP_TRANSITION;
		if (nosuid)
			av |= PROCESS2__NOSUID_TRANSITION;
		// With both flags set, both permissions must be granted in this one check. A refusal is
		// not final, because the bounded test below can still allow the change.
		if (!avc_has_perm(old_tsec->sid, new_tsec->sid, SECCLASS_PROCESS2, av, nullptr))
			return 0;
	}
	if (!security_bounded_transition(old_tsec->sid, new_tsec->sid))
		return 0;
	// When both flags apply, no_new_privs decides the error: -EACCES is returned only for nosuid
	// alone.
	return nnp ? -EPERM : -EACCES;
}

static int sekorvu_bprm_creds_for_exec(struct korvu_binprm *bprm)
{
	const struct task_security_struct *old_tsec = sekorvu_cred(current_cred());
	struct task_security_struct *new_tsec = sekorvu_cred(bprm->cred);
	struct inode *inode = file_inode(bprm->file);
	struct inode_security_struct *isec = inode_security(inode);
	int rc;

	// Keeping the old label in osid beside the new one lets the two commit hooks recognise a
	// domain change by comparing the fields.
	new_tsec->sid = old_tsec->sid;
	new_tsec->osid = old_tsec->sid;
	new_tsec->create_sid = 0;
	new_tsec->keycreate_sid = 0;
	new_tsec->sockcreate_sid = 0;

	// Until the module is initialized there are no rules to compute a transition from, so a
	// program gets init's label without a check.
	if (!sekorvu_initialized()) {
		new_tsec->sid = SECINITSID_INIT;
		new_tsec->exec_sid = 0;
		return 0;
	}

	if (old_tsec->exec_sid) {
		// A label requested through the exec attribute takes precedence over the transition rules
		// and is used up by this exec. As it was asked for by name, a refusal fails the exec
		// instead of falling back to the old label.
		new_tsec->sid = old_tsec->exec_sid;
		new_tsec->exec_sid = 0;
		rc = check_nnp_nosuid(bprm, old_tsec, new_tsec);
		if (rc)
			return rc;
	} else {
		rc = security_transition_sid(old_tsec->sid, isec->sid, SECCLASS_PROCESS, nullptr, &new_tsec->sid);
		if (rc)
			return rc;
		// This label came from a policy rule, not from the caller, so when it may not be taken the
		// program stays in the old domain and needs execute_no_trans below.
		if (check_nnp_nosuid(bprm, old_tsec, new_tsec))
			new_tsec->sid = old_tsec->sid;
	}

	struct common_audit_data ad;
	ad.type = HVK_AUDIT_DATA_FILE;
	ad.u.file = bprm->file;

	if (new_tsec->sid == old_tsec->sid)
		return avc_has_perm(old_tsec->sid, isec->sid, SECCLASS_FILE, FILE__EXECUTE_NO_TRANS, &ad);

	// Two grants guard a domain change: the old domain may enter the new one, and the file is an
	// entry point to it. Without the second, any program could be started in the new domain.
	rc = avc_has_perm(old_tsec->sid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__TRANSITION, &ad);
	if (rc)
		return rc;
	rc = avc_has_perm(new_tsec->sid, isec->sid, SECCLASS_FILE, FILE__ENTRYPOINT, &ad);
	if (rc)
		return rc;
	// State still shared with another task would give the old domain a hold on the new program, so
	// sharing across the change needs its own permission.
	if (bprm->unsafe & LSM_UNSAFE_SHARE) {
		if (avc_has_perm(old_tsec->sid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__SHARE, nullptr))
			return -EPERM;
	}
	if (bprm->unsafe & LSM_UNSAFE_PTRACE) {
		u32 ptsid = ptrace_parent_sid();
		// Zero means no tracer is attached any more, which leaves nobody to check.
		if (ptsid && avc_has_perm(ptsid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__PTRACE, nullptr))
			return -EPERM;
	}
	// Reached only when the label changes, which is treated like a set-user-ID exec: the
	// personality flags in this mask are dropped.
	bprm->per_clear |= PER_CLEAR_ON_SETID;
	// A refusal is no error here. It sets secureexec, which makes the C library ignore risky
	// environment variables such as LD_PRELOAD.
	if (avc_has_perm(old_tsec->sid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__NOATSECURE, nullptr))
		bprm->secureexec = 1;
	return 0;
}

/* Process attributes. */

/* The task record's field an attribute names, or nullptr. */
static const u32 *attr_field(const struct task_security_struct *tsec, unsigned int attr)
{
	switch (attr) {
	case HVK_ATTR_CURRENT:
		return &tsec->sid;
	case HVK_ATTR_PREV:
		return &tsec->osid;
	case HVK_ATTR_EXEC:
		return &tsec->exec_sid;
	case HVK_ATTR_FSCREATE:
		return &tsec->create_sid;
	case HVK_ATTR_KEYCREATE:
		return &tsec->keycreate_sid;
	case HVK_ATTR_SOCKCREATE:
		return &tsec->sockcreate_sid;
	// nullptr means an unknown attribute. It has to stay distinct from a field that holds 0, which
	// means no label is set.
	default:
		return nullptr;
	}
}

extern "C" int sekorvu_hvk_getattr(unsigned int attr, struct task_struct *p, char **value)
{
	u32 len;
	int error;

	// p may be another task whose credentials are replaced meanwhile, so the section covers both
	// the check and the read. The SID is copied out before the section ends, and each early return
	// has to close it.
	rcu_read_lock();
	const struct task_security_struct *tsec = sekorvu_cred(__task_cred(p));
	if (p != current) {
		error = avc_has_perm(current_sid(), tsec->sid, SECCLASS_PROCESS, PROCESS__GETATTR, nullptr);
		if (error) {
			rcu_read_unlock();
			return error;
		}
	}
	const u32 *field = attr_field(tsec, attr);
	u32 sid = field ? *field : 0;
	rcu_read_unlock();
	if (!field)
		return -EOPNOTSUPP;
	// An unset label is a success of length 0 without a buffer, unlike an unknown attribute, which
	// was refused just before.
	if (!sid) {
		*value = nullptr;
		return 0;
	}
	error = security_sid_to_context(sid, value, &len);
	if (error)
		return error;
	return len;
}

extern "C" void sekorvu_audit_invalid_context(const char *op, const void *value, size_t size)
{
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_ATOMIC, AUDIT_SEKORVU_ERR);
	if (!ab)
		return;
	const char *str = static_cast<const char *>(value);
	// A final zero byte is a terminator and not part of the label: "bad" sent as four bytes is
	// logged as three.
	if (size && !str[size - 1])
		size--;
	// The value need not end in a zero byte, so a terminated copy is made for the log call. If
	// that allocation fails, the record still goes out with the context left empty.
	char *copy = kstrndup(str, size, GFP_ATOMIC);
	audit_log_format(ab, "op=%s invalid_context=", op);
	if (copy)
		audit_log_untrustedstring(ab, copy);
	kfree(copy);
	audit_log_end(ab);
}

extern "C" int sekorvu_hvk_setattr(unsigned int attr, void *value, size_t size)
{
	u32 mysid = current_sid(), sid = 0, perm;
	int error;

	// This switch also decides which attributes can be written: the previous label can be read
	// through attr_field but ends in the default here.
	switch (attr) {
	case HVK_ATTR_EXEC:
		perm = PROCESS__SETEXEC;
		break;
	case HVK_ATTR_FSCREATE:
		perm = PROCESS__SETFSCREATE;
		break;
	case HVK_ATTR_KEYCREATE:
		perm = PROCESS__SETKEYCREATE;
		break;
	case HVK_ATTR_SOCKCREATE:
		perm = PROCESS__SETSOCKCREATE;
		break;
	case HVK_ATTR_CURRENT:
		perm = PROCESS__SETCURRENT;
		break;
	default:
		return -EOPNOTSUPP;
	}
	// Asked before the text is parsed, so a task without the permission cannot use the errors to
	// find out which contexts exist.
	error = avc_has_perm(mysid, mysid, SECCLASS_PROCESS, perm, nullptr);
	if (error)
		return error;

	/* A lone newline, a leading zero byte, or nothing clears the request. */
	char *str = static_cast<char *>(value);
	if (size && str[0] && str[0] != '\n') {
		// Text written by a shell's echo ends in a newline. It is cut off in place, so the
		// caller's buffer is modified.
		if (str[size - 1] == '\n') {
			str[size - 1] = 0;
			size--;
		}
		error = security_context_to_sid(str, size, &sid, GFP_KERNEL);
		// Only the file-creation label may be a context the loaded policy rejects, and only for a
		// task that passes has_cap_mac_admin; others get the original error and an audit record.
		if (error == -EINVAL && attr == HVK_ATTR_FSCREATE) {
			if (!has_cap_mac_admin(true)) {
				sekorvu_audit_invalid_context("fscreate", str, size);
				return error;
			}
			error = security_context_to_sid_force(str, size, &sid);
		}
		if (error)
			return error;
	}

	// Changes go into a private copy, so a refusal further down can drop it whole and leave the
	// running task as it was.
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	struct task_security_struct *tsec = sekorvu_cred(new_cred);
	switch (attr) {
	case HVK_ATTR_EXEC:
		tsec->exec_sid = sid;
		break;
	case HVK_ATTR_FSCREATE:
		tsec->create_sid = sid;
		break;
	case HVK_ATTR_KEYCREATE:
		// Clearing needs no grant. A real label is checked now because sekorvu_key_alloc later
		// uses it without a check of its own.
		if (sid) {
			error = avc_has_perm(mysid, sid, SECCLASS_KEY, KEY__CREATE, nullptr);
			if (error)
				goto abort;
		}
		tsec->keycreate_sid = sid;
		break;
	case HVK_ATTR_SOCKCREATE:
		tsec->sockcreate_sid = sid;
		break;
	default: {
		error = -EINVAL;
		// A task cannot be without a label, so an attempt to clear the current one ends with the
		// -EINVAL set above.
		if (!sid)
			goto abort;
		/* Threads share one address space: none may gain what another
		 * of the same process lacks. */
		if (get_nr_threads(current) > 1) {
			error = security_bounded_transition(tsec->sid, sid);
			if (error)
				goto abort;
		}
		error = avc_has_perm(tsec->sid, sid, SECCLASS_PROCESS, PROCESS__DYNTRANSITION, nullptr);
		if (error)
			goto abort;
		// A tracer controls the task, so it must be allowed to trace the new domain as well, or
		// the change would widen its reach.
		u32 ptsid = ptrace_parent_sid();
		if (ptsid) {
			error = avc_has_perm(ptsid, sid, SECCLASS_PROCESS, PROCESS__PTRACE, nullptr);
			if (error)
				goto abort;
		}
		tsec->sid = sid;
		break;
	}
	}
	// Takes over new_cred, so abort_creds belongs only to the refused path.
	commit_creds(new_cred);
	return size;

abort:
	abort_creds(new_cred);
	return error;
}

static int sekorvu_getprocattr(struct task_struct *p, const char *name, char **value)
{
	u64 attr = hvk_name_to_attr(name);
	if (!attr)
		return -EINVAL;
	int rc = sekorvu_hvk_getattr((unsigned int)attr, p, value);
	// The interface by name reports an unsupported attribute as -EINVAL; sekorvu_getselfattr
	// passes -EOPNOTSUPP through.
	return rc == -EOPNOTSUPP ? -EINVAL : rc;
}

static int sekorvu_setprocattr(const char *name, void *value, size_t size)
{
	u64 attr = hvk_name_to_attr(name);
	if (!attr)
		return -EINVAL;
	return sekorvu_hvk_setattr((unsigned int)attr, value, size);
}

static int sekorvu_getselfattr(unsigned int attr, struct hvk_ctx __user *ctx, u32 *size, u32 flags)
{
	(void)flags;
	char *value = nullptr;
	int len = sekorvu_hvk_getattr(attr, current, &value);
	if (len < 0)
		return len;
	// An unset label goes out as an entry of length 0. On success the hook returns the number of
	// entries, 1, and not a length.
	int rc = hvk_fill_user_ctx(ctx, size, value, value ? (size_t)len : 0, HVK_ID_SEKORVU, 0);
	kfree(value);
	return rc ? rc : 1;
}

static int sekorvu_setselfattr(unsigned int attr, struct hvk_ctx *ctx, u32 size, u32 flags)
{
	(void)size;
	(void)flags;
	int rc = sekorvu_hvk_setattr(attr, ctx->ctx, ctx->ctx_len);
	// sekorvu_hvk_setattr returns a byte count, while success is 0 for this hook.
	return rc > 0 ? 0 : rc;
}

/* Open files. */

static int sekorvu_file_alloc_security(struct file *file)
{
	struct file_security_struct *fsec = sekorvu_file(file);
	u32 sid = current_sid();
	// The two labels have different uses: sid is the target of fd:use checks, and fown_sid is the
	// source for I/O signals until sekorvu_file_set_fowner replaces it.
	fsec->sid = sid;
	fsec->fown_sid = sid;
	return 0;
}

/* A backing file answers for the user-visible file it stands behind. */
static int sekorvu_backing_file_alloc(struct file *backing_file, const struct file *user_file)
{
	sekorvu_backing_file(backing_file)->uf_sid = sekorvu_file(user_file)->sid;
	return 0;
}

static u32 file_to_av(const struct file *file)
{
	u32 av = 0;

	if (file->f_mode & FM_READ)
		av |= FILE__READ;
	if (file->f_mode & FM_WRITE) {
		// An append-only descriptor asks for the narrower permission, so a policy can let a domain
		// extend a log without letting it rewrite the contents.
		if (file->f_flags & O_APPEND)
			av |= FILE__APPEND;
		else
			av |= FILE__WRITE;
	}
	if (!av)
		av = FILE__IOCTL; /* a descriptor opened for neither */
	return av;
}

static u32 open_file_to_av(const struct file *file)
{
	u32 av = file_to_av(file);
	/* Sockets opened through their inode are checked when created. */
	if (sekorvu_state.policycap[POLICYDB_CAP_OPENPERM] && file_inode(file)->i_sb->s_magic != SOCKFS_MAGIC)
		av |= FILE__OPEN;
	return av;
}

/* The file description's own label first (fd:use), then a BPF object
 * it holds, then the inode. In user-file mode a backing file answers for
 * the user-visible file: its label and path stand in for its own, while
 * the BPF check stays on the file itself. */
static int __file_has_perm(const struct cred *cred, struct file *file, u32 av, bool bf_user_file)
{
	struct inode *inode;
	u32 target_sid;
	u32 sid = cred_sid(cred);
	struct common_audit_data ad;
	int rc;

	if (bf_user_file) {
		// uf_sid belongs to backing files alone, so a plain file in this mode is a caller's
		// mistake and is refused.
		if (WARN_ON(!(file->f_mode & FM_BACKING)))
			return -EIO;
		const struct path *user_path = backing_file_user_path(file);
		target_sid = sekorvu_backing_file(file)->uf_sid;
		inode = d_inode(user_path->dentry);
		ad.type = HVK_AUDIT_DATA_PATH;
		ad.u.path = *user_path;
	} else {
		target_sid = sekorvu_file(file)->sid;
		inode = file_inode(file);
		ad.type = HVK_AUDIT_DATA_FILE;
		ad.u.file = file;
	}
	// A descriptor labelled with the task's own domain needs no use permission; one inherited or
	// passed from another domain does.
	if (sid != target_sid) {
		rc = avc_has_perm(sid, target_sid, SECCLASS_FD, FD__USE, &ad);
		if (rc)
			return rc;
	}
	rc = bpf_fd_pass(file, sid);
	if (rc)
		return rc;
	// Callers pass 0 when only the right to use the descriptor matters, as for F_GETFL; the inode
	// is then not checked.
	if (!av)
		return 0;
	inode_security(inode);
	return inode_has_perm(cred, inode, av, &ad);
}

static int file_has_perm(const struct cred *cred, struct file *file, u32 av)
{
	return __file_has_perm(cred, file, av, false);
}

/* What a task moving to a new domain keeps: descriptors, terminal,
 * limits and signals it may not inherit are taken from it. */

/* The inode of an open file, checked without its description's label:
 * the file may belong to another task. */
static int file_path_has_perm(const struct cred *cred, struct file *file, u32 av)
{
	struct common_audit_data ad;
	ad.type = HVK_AUDIT_DATA_FILE;
	ad.u.file = file;
	return inode_has_perm(cred, file_inode(file), av, &ad);
}

/* A file passed over binder: the receiver must be able to use the
 * descriptor and to have the file open as it is. */
static int sekorvu_binder_transfer_file(const struct cred *from, const struct cred *to, const struct file *file)
{
	(void)from;
	// The receiver is the source in each check below; the sender's credentials play no part.
	const u32 sid = cred_sid(to);
	const struct file_security_struct *fsec = sekorvu_file(file);
	struct dentry *dentry = file->f_path.dentry;
	struct common_audit_data ad;

	ad.type = HVK_AUDIT_DATA_PATH;
	ad.u.path = file->f_path;
	if (sid != fsec->sid) {
		const int rc = avc_has_perm(sid, fsec->sid, SECCLASS_FD, FD__USE, &ad);
		if (rc)
			return rc;
	}
	const int rc = bpf_fd_pass(file, sid);
	if (rc)
		return rc;
	// Private inodes are internal to the kernel and exempt from label checks, but the descriptor
	// and BPF checks above have already been made.
	if (unlikely(IS_PRIVATE(d_backing_inode(dentry))))
		return 0;
	const struct inode_security_struct *isec = backing_inode_security(dentry);
	return avc_has_perm(sid, isec->sid, isec->sclass, file_to_av(file), &ad);
}

/* The descriptor number plus one of a file the new credentials may not use. */
static int match_file(const void *p, struct file *file, unsigned int fd)
{
	// Adding one keeps descriptor 0 apart from the 0 that tells iterate_fd to go on: a refused fd
	// 0 gives 1, a refused fd 4 gives 5.
	return file_has_perm(static_cast<const struct cred *>(p), file, file_to_av(file)) ? (int)fd + 1 : 0;
}

static void flush_unauthorized_files(const struct cred *cred, struct files_struct *files)
{
	struct tty_struct *tty = get_current_tty();
	// The decision is only noted while files_lock is held; no_tty runs after the lock and the
	// terminal reference have been given up.
	bool drop_tty = false;
	struct file *devnull;
	unsigned int n;

	if (tty) {
		spin_lock(&tty->files_lock);
		if (!list_empty(&tty->tty_files)) {
			struct tty_file_private *file_priv =
				list_first_entry(&tty->tty_files, struct tty_file_private, list);
			/* One of the terminal's files stands for all: they share
			 * its inode. */
			if (file_path_has_perm(cred, file_priv->file, FILE__READ | FILE__WRITE))
				drop_tty = true;
		}
		spin_unlock(&tty->files_lock);
		tty_kref_put(tty);
	}
	if (drop_tty)
		no_tty();

	// n is one past the refused descriptor, so n - 1 is the one to replace and n is where the next
	// search starts. With 0 and 4 refused, the scans return 1, then 5, then 0, which ends the
	// loop.
	n = iterate_fd(files, 0, match_file, cred);
	if (!n)
		return;
	/* Refused descriptors read and write the null node; without it they
	 * are closed. */
	devnull = dentry_open(&sekorvu_null, O_RDWR, cred);
	if (IS_ERR(devnull))
		devnull = nullptr;
	do {
		replace_fd(n - 1, devnull, 0);
	} while ((n = iterate_fd(files, n, match_file, cred)) != 0);
	if (devnull)
		fput(devnull);
}

static void sekorvu_bprm_committing_creds(const struct korvu_binprm *bprm)
{
	const struct task_security_struct *new_tsec = sekorvu_cred(bprm->cred);

	// Equal labels mean exec did not change the domain, and then the program inherits everything
	// as it is.
	if (new_tsec->sid == new_tsec->osid)
		return;
	// Runs before the switch of credentials and therefore judges by bprm->cred; judging by the
	// current ones would test the old domain.
	flush_unauthorized_files(bprm->cred, current->files);
	// The signal on a parent's death was requested by the old domain and must not reach the new
	// one.
	current->pdeath_signal = 0;

	/* Without rlimitinh the soft limits fall to the initial task's, as
	 * far as the hard limits allow. */
	if (avc_has_perm(new_tsec->osid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__RLIMITINH, nullptr)) {
		task_lock(current);
		for (int i = 0; i < RLIM_NLIMITS; i++) {
			struct rlimit *rlim = current->signal->rlim + i;
			const struct rlimit *initrlim = init_task.signal->rlim + i;
			// The old soft limit is not consulted. With an initial soft limit of 1024, a hard
			// limit of 4096 gives 1024 and a hard limit of 512 gives 512, whatever the task had
			// before.
			rlim->rlim_cur = min(rlim->rlim_max, initrlim->rlim_cur);
		}
		task_unlock(current);
		// The CPU limit is enforced by a timer, so storing a new soft value is not enough: the
		// timer has to be set again.
		update_rlimit_cpu(current, rlimit(RLIMIT_CPU));
	}
}

static void sekorvu_bprm_committed_creds(const struct korvu_binprm *bprm)
{
	(void)bprm;
	// The new credentials are in force by now, so both labels are read from the current task and
	// no longer from bprm.
	const struct task_security_struct *tsec = sekorvu_cred(current_cred());

	if (tsec->sid == tsec->osid)
		return;
	/* Without siginh the timers, pending signals and handlers of the
	 * old domain go. */
	if (avc_has_perm(tsec->osid, tsec->sid, SECCLASS_PROCESS, PROCESS__SIGINH, nullptr)) {
		// Interval timers started by the old domain would otherwise go on sending signals to the
		// new program.
		clear_itimer();
		spin_lock_irq(&current->sighand->siglock);
		// A task that is already being killed keeps its queues, since flushing them would lose the
		// fatal signal.
		if (!fatal_signal_pending(current)) {
			flush_sigqueue(&current->pending);
			flush_sigqueue(&current->signal->shared_pending);
			flush_signal_handlers(current, 1);
			sigemptyset(&current->blocked);
			// The pending flag depends on the queues and the blocked mask, both just emptied, so
			// it is worked out again before the lock is dropped.
			recalc_sigpending();
		}
		spin_unlock_irq(&current->sighand->siglock);
	}
	/* A parent waiting on this task checks its wait against the new SID. */
	read_lock(&tasklist_lock);
	// The parent can change when a process exits; tasklist_lock holds the link steady during the
	// call.
	__wake_up_parent(current, current->real_parent);
	read_unlock(&tasklist_lock);
}

static int sekorvu_file_open(struct file *file)
{
	struct file_security_struct *fsec = sekorvu_file(file);
	struct inode_security_struct *isec = inode_security(file_inode(file));

	// Label and policy number are recorded before the check. If the policy changes in between, the
	// stored number is out of date and sekorvu_file_permission checks again, instead of trusting a
	// decision it cannot place.
	fsec->isid = isec->sid;
	fsec->pseqno = avc_policy_seqno();
	struct common_audit_data ad;
	ad.type = HVK_AUDIT_DATA_FILE;
	ad.u.file = file;
	return inode_has_perm(file->f_cred, file_inode(file), open_file_to_av(file), &ad);
}

static int sekorvu_file_permission(struct file *file, int mask)
{
	struct inode *inode = file_inode(file);
	struct file_security_struct *fsec = sekorvu_file(file);
	u32 sid = current_sid();

	// An empty mask only asks whether the file is there.
	if (!mask)
		return 0;
	struct inode_security_struct *isec = inode_security(inode);
	/* The open-time decision still holds for the same label and policy. */
	if (sid == fsec->sid && fsec->isid == isec->sid && fsec->pseqno == avc_policy_seqno())
		return 0;
	// Marks the write as an append, the same distinction file_to_av draws at open.
	if ((file->f_flags & O_APPEND) && (mask & MAY_WRITE))
		mask |= MAY_APPEND;
	return file_has_perm(current_cred(), file, file_mask_to_av(inode->i_mode, mask));
}

/* Ioctl numbers the module treats by name. */
#define SEK_FIONREAD 0x541Bu
#define SEK_FIBMAP 1u
#define SEK_FIGETBSZ 2u
#define SEK_GETFLAGS 0x80086601u
#define SEK_SETFLAGS 0x40086602u
#define SEK_GETVERSION 0x80087601u
#define SEK_SETVERSION 0x40087602u
#define SEK_FIONBIO 0x5421u
#define SEK_FIOASYNC 0x5452u
#define SEK_KDSKBENT 0x4B47u
#define SEK_KDSKBSENT 0x4B49u
#define SEK_FIONCLEX 0x5450u
#define SEK_FIOCLEX 0x5451u

// Declared early because the keyboard requests in sekorvu_file_ioctl need a capability check, and
// the function itself stands with the other capability code.
static int cred_has_capability(const struct cred *cred, int cap, unsigned int opts, bool initns);

/* One command: the descriptor's own label first, then the command as an
 * extended permission of ioctl on the inode. */
static int ioctl_has_perm(const struct cred *cred, struct file *file, u16 cmd)
{
	struct file_security_struct *fsec = sekorvu_file(file);
	struct inode *inode = file_inode(file);
	u32 ssid = cred_sid(cred);
	struct hvk_ioctlop_audit ioctl;
	struct common_audit_data ad;
	int rc;

	ioctl.path = file->f_path;
	ioctl.cmd = cmd;
	ad.type = HVK_AUDIT_DATA_IOCTL_OP;
	ad.u.op = &ioctl;
	if (ssid != fsec->sid) {
		rc = avc_has_perm(ssid, fsec->sid, SECCLASS_FD, FD__USE, &ad);
		if (rc)
			return rc;
	}
	if (unlikely(IS_PRIVATE(inode)))
		return 0;
	struct inode_security_struct *isec = inode_security(inode);
	// The 16-bit command splits into a driver byte and a function byte: 0x5401 becomes 0x54 and
	// 0x01. The direction and size bits above them were cut off by the caller's cast to u16.
	return avc_has_extended_perms(ssid, isec->sid, isec->sclass, FILE__IOCTL, (u8)(cmd >> 8), (u8)cmd, &ad);
}

static int sekorvu_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	(void)arg;
	const struct cred *cred = current_cred();

	switch (cmd) {
	case SEK_FIONREAD:
	case SEK_FIBMAP:
	case SEK_FIGETBSZ:
	case SEK_GETFLAGS:
	case SEK_GETVERSION:
		// These requests only report on the file, so they are judged like reading its attributes
		// and need no ioctl grant.
		return file_has_perm(cred, file, FILE__GETATTR);
	case SEK_SETFLAGS:
	case SEK_SETVERSION:
		return file_has_perm(cred, file, FILE__SETATTR);
	case SEK_FIONBIO:
	case SEK_FIOASYNC:
		// Non-blocking and asynchronous mode belong to the descriptor, not to the file's contents,
		// so the right to use the descriptor is enough.
		return file_has_perm(cred, file, 0);
	case SEK_KDSKBENT:
	case SEK_KDSKBSENT:
		// The keyboard table is shared by the console's users, so changing it takes a capability
		// and not a permission on the file.
		return cred_has_capability(cred, CAP_SYS_TTY_CONFIG, CAP_OPT_NONE, true);
	case SEK_FIONCLEX:
	case SEK_FIOCLEX:
		// With this policy capability, changing close-on-exec by ioctl is free, as it already is
		// by fcntl, where F_SETFD falls into the default case. Without it, the request goes on to
		// the ordinary ioctl check.
		if (sekorvu_state.policycap[POLICYDB_CAP_IOCTL_SKIP_CLOEXEC])
			return 0;
		break;
	default:
		break;
	}
	return ioctl_has_perm(cred, file, (u16)cmd);
}

/* The 32-bit numbers of the flag and version requests carry a 4-byte
 * size; the checks know them by their 64-bit numbers. */
static int sekorvu_file_ioctl_compat(struct file *file, unsigned int cmd, unsigned long arg)
{
	// 0x40046602 and 0x40086602 differ only in the size field, 4 against 8. Left unmapped, the
	// first would miss the setattr case and be checked as an ordinary ioctl.
	switch (cmd) {
	case 0x40046602u:
		cmd = SEK_SETFLAGS;
		break;
	case 0x80046601u:
		cmd = SEK_GETFLAGS;
		break;
	case 0x80047601u:
		cmd = SEK_GETVERSION;
		break;
	case 0x40047602u:
		cmd = SEK_SETVERSION;
		break;
	default:
		break;
	}
	return sekorvu_file_ioctl(file, cmd, arg);
}

/* Addresses below this need the right to map low memory. */
#define SEK_MMAP_MIN_ADDR 0x10000ul

static int sekorvu_mmap_addr(unsigned long addr)
{
	// The boundary itself passes: 0x10000 needs nothing, 0xffff needs mmap_zero. Memory mapped
	// near zero could feed data to a kernel that follows a null pointer.
	if (addr >= SEK_MMAP_MIN_ADDR)
		return 0;
	u32 sid = current_sid();
	return avc_has_perm(sid, sid, SECCLASS_MEMPROTECT, MEMPROTECT__MMAP_ZERO, nullptr);
}

/* Executable memory that is anonymous, private to a file system or a
 * private copy of written data needs execmem of the task itself; then the
 * file, if any, must allow reading, shared writing and execution. */
static int file_map_prot_check(struct file *file, unsigned long prot, bool shared, bool opener_cred,
			       bool bf_user_file)
{
	const struct cred *cred = opener_cred ? file->f_cred : current_cred();
	struct inode *inode = nullptr;

	if (file)
		inode = bf_user_file ? d_inode(backing_file_user_path(file)->dentry) : file_inode(file);
	/* Only the acting task's own memory rules apply: an opener's
	 * credentials make no memory-execution check. */
	if (default_noexec && !opener_cred && (prot & PROT_EXEC) &&
	    (!file || IS_PRIVATE(inode) || (!shared && (prot & PROT_WRITE)))) {
		u32 sid = cred_sid(cred);
		int rc = avc_has_perm(sid, sid, SECCLASS_PROCESS, PROCESS__EXECMEM, nullptr);
		if (rc)
			return rc;
	}
	if (!file)
		return 0;
	// Read is required whatever prot says, since mapped contents can become readable. Write is
	// added only for shared mappings, because writes to a private one go to copies and never reach
	// the file.
	u32 av = FILE__READ;
	if (shared && (prot & PROT_WRITE))
		av |= FILE__WRITE;
	if (prot & PROT_EXEC)
		av |= FILE__EXECUTE;
	return __file_has_perm(cred, file, av, bf_user_file);
}

static int sekorvu_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags)
{
	(void)reqprot;
	if (file) {
		struct common_audit_data ad;
		ad.type = HVK_AUDIT_DATA_FILE;
		ad.u.file = file;
		inode_security(file_inode(file));
		// Mapping has a permission of its own, so a policy can allow reading a file and still
		// refuse to map it.
		int rc = inode_has_perm(current_cred(), file_inode(file), FILE__MAP, &ad);
		if (rc)
			return rc;
	}
	// The check uses prot, the protection to be applied, and not the requested one:
	// READ_IMPLIES_EXEC can turn a request to read into one that also executes.
	return file_map_prot_check(file, prot, (flags & MAP_TYPE) == MAP_SHARED, false, false);
}

/* A mapping of a backing file, made for a user file: checked with the
 * credentials that opened the backing file. */
static int sekorvu_mmap_backing_file(struct vm_area_struct *vma, struct file *backing_file, struct file *user_file)
{
	(void)user_file;
	const struct cred *cred = backing_file->f_cred;
	const unsigned long prot = vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC);
	struct common_audit_data ad;

	// The area's flags are passed on as protection bits without translation. That works only while
	// the values agree, and this stops the build if they ever differ.
	static_assert(VM_READ == PROT_READ && VM_WRITE == PROT_WRITE && VM_EXEC == PROT_EXEC);
	ad.type = HVK_AUDIT_DATA_FILE;
	ad.u.file = backing_file;
	inode_security(file_inode(backing_file));
	int rc = inode_has_perm(cred, file_inode(backing_file), FILE__MAP, &ad);
	if (rc)
		return rc;
	return file_map_prot_check(backing_file, prot, vma->vm_flags & VM_SHARED, true, false);
}

/* A protection change of a backing file's area is checked twice: by the
 * current task against the user-visible file, then by the backing file's
 * opener against the backing file. */
static int sekorvu_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
{
	(void)reqprot;
	struct file *file = vma->vm_file;
	const bool backing = file && (file->f_mode & FM_BACKING);
	bool shared = vma->vm_flags & VM_SHARED;

	// Only the step from not executable to executable gets these extra checks; an area that
	// already has VM_EXEC goes straight to the file check below.
	if (default_noexec && (prot & PROT_EXEC) && !(vma->vm_flags & VM_EXEC)) {
		u32 sid = current_sid();
		struct mm_struct *mm = vma->vm_mm;
		int rc = 0;
		if (vma->vm_start >= mm->start_brk && vma->vm_end <= mm->brk) {
			rc = avc_has_perm(sid, sid, SECCLASS_PROCESS, PROCESS__EXECHEAP, nullptr);
		} else if (!file && vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack) {
			rc = avc_has_perm(sid, sid, SECCLASS_PROCESS, PROCESS__EXECSTACK, nullptr);
		} else if (file && vma->anon_vma) {
			/* Pages written and copied: executing them runs code
			 * the file never held. */
			rc = __file_has_perm(current_cred(), file, FILE__EXECMOD, backing);
			// The first check covered the user-visible file for the current task; the opener of
			// the backing file needs execmod on that file too.
			if (!rc && backing)
				rc = file_has_perm(file->f_cred, file, FILE__EXECMOD);
		}
		if (rc)
			return rc;
	}
	int rc = file_map_prot_check(file, prot, shared, false, backing);
	if (rc || !backing)
		return rc;
	return file_map_prot_check(file, prot, shared, true, false);
}

static int sekorvu_file_lock(struct file *file, unsigned int cmd)
{
	(void)cmd;
	return file_has_perm(current_cred(), file, FILE__LOCK);
}

/* A descriptor passed in (over a Unix socket, by a pidfd) is used as its
 * receiver would use it: with the rights it was opened for. */
static int sekorvu_file_receive(struct file *file) { return file_has_perm(current_cred(), file, file_to_av(file)); }

static int sekorvu_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	const struct cred *cred = current_cred();

	switch (cmd) {
	case F_SETFL:
		// Dropping O_APPEND would turn a right to append into free writing, so it needs write.
		// Keeping or adding the flag needs only use of the descriptor.
		if ((file->f_flags & O_APPEND) && !(arg & O_APPEND))
			return file_has_perm(cred, file, FILE__WRITE);
		return file_has_perm(cred, file, 0);
	case F_GETFL:
	case F_SETOWN:
	case F_GETOWN:
	case F_SETSIG:
	case F_GETSIG:
	case F_GETOWNER_UIDS:
		return file_has_perm(cred, file, 0);
	// Asking about a lock needs the same permission as taking one.
	case F_GETLK:
	case F_SETLK:
	case F_SETLKW:
	case F_OFD_GETLK:
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		return file_has_perm(cred, file, FILE__LOCK);
	default:
		// Commands not listed, F_DUPFD and F_SETFD among them, pass without a check in this hook.
		return 0;
	}
}

// The task that sets the owner becomes the source of later I/O signals, even if another domain
// opened the file.
static void sekorvu_file_set_fowner(struct file *file) { sekorvu_file(file)->fown_sid = current_sid(); }

/* Signal 0 stands for the default I/O signal here, not for a probe. */
static int sekorvu_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig)
{
	struct file_security_struct *fsec = sekorvu_file(fown->file);
	// The signal is sent when I/O happens, in whatever context that may be, so the current task
	// says nothing about the sender and the stored label is used.
	return avc_has_perm(fsec->fown_sid, task_sid_obj(tsk), SECCLASS_PROCESS, signal_to_av(sig), nullptr);
}

/* Capabilities. */

/* The capability's class and bit, then the decision audited as a path
 * walk's is unless the caller asks for silence. */
static int cred_has_capability(const struct cred *cred, int cap, unsigned int opts, bool initns)
{
	struct common_audit_data ad;
	struct av_decision avd;
	u32 sid = cred_sid(cred);
	// Each class holds 32 capabilities: cap 5 is bit 5 of the first class, and cap 33 is bit 1,
	// value 2, of the second.
	u32 av = 1u << (cap & 31);
	u16 sclass;

	ad.type = HVK_AUDIT_DATA_CAP;
	ad.u.cap = cap;
	if (cap < 32)
		sclass = initns ? SECCLASS_CAPABILITY : SECCLASS_CAP_USERNS;
	else if (cap < 64)
		sclass = initns ? SECCLASS_CAPABILITY2 : SECCLASS_CAP2_USERNS;
	else {
		pr_err("SEKorvu:  out of range capability %d\n", cap);
		return -EINVAL;
	}

	// Deciding and recording are separate steps, so CAP_OPT_NOAUDIT drops the record without
	// altering the answer.
	int rc = avc_has_perm_noaudit(sid, sid, sclass, av, 0, &avd);
	if (!(opts & CAP_OPT_NOAUDIT)) {
		u32 denied;
		u32 audited = avc_audit_required(av, &avd, rc, &denied);
		if (audited) {
			int rc2 = slow_avc_audit(sid, sid, sclass, av, audited, denied, rc, &ad);
			// An error while recording replaces the decision, so even a granted capability is then
			// reported as a failure.
			if (rc2)
				return rc2;
		}
	}
	return rc;
}

/* Both the framework's capability test and the policy must grant it. */
extern "C" bool has_cap_mac_admin(bool audit)
{
	unsigned int opts = audit ? CAP_OPT_NONE : CAP_OPT_NOAUDIT;
	const struct cred *cred = current_cred();
	// cap_capable returns 0 for a grant, the reverse of this function's result. A refusal here
	// ends the test before the policy is asked.
	if (cap_capable(cred, &init_user_ns, CAP_MAC_ADMIN, opts))
		return false;
	return cred_has_capability(cred, CAP_MAC_ADMIN, opts, true) == 0;
}

static int sekorvu_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts)
{
	// Namespaces other than the initial one use the separate user-namespace classes, so a policy
	// can grant a capability there without granting it for the whole system.
	return cred_has_capability(cred, cap, opts, ns == &init_user_ns);
}

static int sekorvu_capget(const struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
			  kernel_cap_t *permitted)
{
	(void)effective;
	(void)inheritable;
	(void)permitted;
	return avc_has_perm(current_sid(), task_sid_obj(target), SECCLASS_PROCESS, PROCESS__GETCAP, nullptr);
}

static int sekorvu_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
			  const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	(void)effective;
	(void)inheritable;
	(void)permitted;
	// The old credentials are the source and the new ones the target; the capability sets
	// themselves are not examined.
	return avc_has_perm(cred_sid(old), cred_sid(new_cred), SECCLASS_PROCESS, PROCESS__SETCAP, nullptr);
}

/* Only the administrator may dip into the reserve; nothing is recorded. */
static int sekorvu_vm_enough_memory(struct mm_struct *mm, long pages)
{
	(void)mm;
	(void)pages;
	return cred_has_capability(current_cred(), CAP_SYS_ADMIN, CAP_OPT_NOAUDIT, true);
}

static int sekorvu_userns_create(const struct cred *cred)
{
	(void)cred;
	u32 sid = current_sid();
	return avc_has_perm(sid, sid, SECCLASS_USER_NAMESPACE, USER_NAMESPACE__CREATE, nullptr);
}

/* Keys and messages. */

static int sekorvu_key_alloc(struct key *key, const struct cred *cred, unsigned long flags)
{
	(void)flags;
	const struct task_security_struct *tsec = sekorvu_cred(cred);
	struct key_security_struct *ksec = sekorvu_key(key);
	// A label set through the keycreate attribute takes precedence; without one, the key gets the
	// label of the credentials passed in.
	ksec->sid = tsec->keycreate_sid ? tsec->keycreate_sid : tsec->sid;
	return 0;
}

static int sekorvu_msg_msg_alloc_security(struct msg_msg *msg)
{
	// This hook is given only the message, with no queue to derive a label from, so the message
	// starts out unlabeled.
	sekorvu_msg_msg(msg)->sid = SECINITSID_UNLABELED;
	return 0;
}

// A hook function in this table takes effect only through its entry, and sekorvu_init hands the
// whole table to the framework in one call.
static struct security_hook_list sekorvu_hooks[] = {
	HVK_HOOK_INIT(cred_prepare, sekorvu_cred_prepare),
	HVK_HOOK_INIT(cred_transfer, sekorvu_cred_transfer),
	HVK_HOOK_INIT(current_getsecid_subj, sekorvu_current_getsecid_subj),
	HVK_HOOK_INIT(kernel_act_as, sekorvu_kernel_act_as),
	HVK_HOOK_INIT(kernel_create_files_as, sekorvu_kernel_create_files_as),
	HVK_HOOK_INIT(task_alloc, sekorvu_task_alloc),
	HVK_HOOK_INIT(task_setnice, sekorvu_task_setnice),
	HVK_HOOK_INIT(task_setioprio, sekorvu_task_setioprio),
	HVK_HOOK_INIT(task_getioprio, sekorvu_task_getioprio),
	HVK_HOOK_INIT(task_setscheduler, sekorvu_task_setscheduler),
	HVK_HOOK_INIT(task_getscheduler, sekorvu_task_getscheduler),
	HVK_HOOK_INIT(task_movememory, sekorvu_task_movememory),
	HVK_HOOK_INIT(task_setpgid, sekorvu_task_setpgid),
	HVK_HOOK_INIT(task_getpgid, sekorvu_task_getpgid),
	HVK_HOOK_INIT(task_getsid, sekorvu_task_getsid),
	HVK_HOOK_INIT(task_prlimit, sekorvu_task_prlimit),
	HVK_HOOK_INIT(task_setrlimit, sekorvu_task_setrlimit),
	HVK_HOOK_INIT(cred_getsecid, sekorvu_cred_getsecid),
	HVK_HOOK_INIT(task_getsecid_obj, sekorvu_task_getsecid_obj),
	HVK_HOOK_INIT(syslog, sekorvu_syslog),
	HVK_HOOK_INIT(task_kill, sekorvu_task_kill),
	HVK_HOOK_INIT(task_to_inode, sekorvu_task_to_inode),
	HVK_HOOK_INIT(ptrace_access_check, sekorvu_ptrace_access_check),
	HVK_HOOK_INIT(ptrace_traceme, sekorvu_ptrace_traceme),
	HVK_HOOK_INIT(bprm_creds_for_exec, sekorvu_bprm_creds_for_exec),
	HVK_HOOK_INIT(bprm_committing_creds, sekorvu_bprm_committing_creds),
	HVK_HOOK_INIT(bprm_committed_creds, sekorvu_bprm_committed_creds),
	HVK_HOOK_INIT(getprocattr, sekorvu_getprocattr),
	HVK_HOOK_INIT(setprocattr, sekorvu_setprocattr),
	HVK_HOOK_INIT(getselfattr, sekorvu_getselfattr),
	HVK_HOOK_INIT(setselfattr, sekorvu_setselfattr),
	HVK_HOOK_INIT(file_alloc_security, sekorvu_file_alloc_security),
	HVK_HOOK_INIT(backing_file_alloc, sekorvu_backing_file_alloc),
	HVK_HOOK_INIT(binder_transfer_file, sekorvu_binder_transfer_file),
	HVK_HOOK_INIT(mmap_backing_file, sekorvu_mmap_backing_file),
	HVK_HOOK_INIT(file_open, sekorvu_file_open),
	HVK_HOOK_INIT(file_permission, sekorvu_file_permission),
	HVK_HOOK_INIT(file_ioctl, sekorvu_file_ioctl),
	HVK_HOOK_INIT(file_ioctl_compat, sekorvu_file_ioctl_compat),
	HVK_HOOK_INIT(mmap_addr, sekorvu_mmap_addr),
	HVK_HOOK_INIT(mmap_file, sekorvu_mmap_file),
	HVK_HOOK_INIT(file_mprotect, sekorvu_file_mprotect),
	HVK_HOOK_INIT(file_fcntl, sekorvu_file_fcntl),
	HVK_HOOK_INIT(file_lock, sekorvu_file_lock),
	HVK_HOOK_INIT(file_receive, sekorvu_file_receive),
	HVK_HOOK_INIT(file_set_fowner, sekorvu_file_set_fowner),
	HVK_HOOK_INIT(file_send_sigiotask, sekorvu_file_send_sigiotask),
	HVK_HOOK_INIT(capable, sekorvu_capable),
	HVK_HOOK_INIT(capget, sekorvu_capget),
	HVK_HOOK_INIT(capset, sekorvu_capset),
	HVK_HOOK_INIT(vm_enough_memory, sekorvu_vm_enough_memory),
	HVK_HOOK_INIT(userns_create, sekorvu_userns_create),
	HVK_HOOK_INIT(key_alloc, sekorvu_key_alloc),
	HVK_HOOK_INIT(msg_msg_alloc_security, sekorvu_msg_msg_alloc_security),
	HVK_HOOK_INIT(audit_rule_init, sekorvu_audit_rule_init),
	HVK_HOOK_INIT(audit_rule_known, sekorvu_audit_rule_known),
	HVK_HOOK_INIT(audit_rule_match, sekorvu_audit_rule_match),
	HVK_HOOK_INIT(audit_rule_free, sekorvu_audit_rule_free),
};

/* On a cache reset the framework's policy-change listeners hear of it. */
static int sekorvu_hvk_notifier_avc_callback(u32 event)
{
	if (event == AVC_CALLBACK_RESET) {
		// Cached port key labels stem from the old policy. They are flushed before the listeners
		// are told, so a listener that asks again does not get a stale answer.
		sek_ib_pkey_flush();
		call_blocking_hvk_notifier(HVK_POLICY_CHANGE, nullptr);
	}
	return 0;
}

/* The initial task's label. */
static void cred_init_security(void)
{
	// The cast allows a write to credentials in use, which are otherwise changed through a copy;
	// this one gives the initial task its first label during start-up.
	struct task_security_struct *tsec = sekorvu_cred(const_cast<struct cred *>(current->real_cred));
	tsec->osid = tsec->sid = SECINITSID_KERNEL;
}

extern "C" int sekorvu_init(void)
{
	pr_info("SEKorvu:  Initializing.\n");

	/* The state keeps its locks, which the engine's own start set up. */
	sekorvu_state.enforcing = sekorvu_enforcing_boot != 0;
	sekorvu_state.initialized = false;
	// Policy capabilities start switched off, so check_nnp_nosuid goes straight to the bounded
	// test and open_file_to_av leaves out the open permission until they are set.
	memset(sekorvu_state.policycap, 0, sizeof(sekorvu_state.policycap));
	sekorvu_avc_init();
	mutex_init(&sekorvu_state.status_lock);
	mutex_init(&sekorvu_state.policy_mutex);

	cred_init_security();
	// With READ_IMPLIES_EXEC, readable memory is executable for ordinary programs too, and checks
	// on executable memory would refuse them.
	default_noexec = !(current->personality & READ_IMPLIES_EXEC);
	if (!default_noexec)
		pr_notice("SEKorvu:  virtual memory is executable by default\n");

	// The caches have to be ready before security_add_hooks, because a registered hook can be
	// called at once and may need a decision.
	avc_init();
	avtab_cache_init();
	ebitmap_cache_init();
	hashtab_cache_init();

	security_add_hooks(sekorvu_hooks, ARRAY_SIZE(sekorvu_hooks), &sekorvu_hvkid);
	security_add_hooks(sekorvu_inode_hooks, sekorvu_inode_hooks_count, &sekorvu_hvkid);
	security_add_hooks(sekorvu_mount_hooks, sekorvu_mount_hooks_count, &sekorvu_hvkid);
	security_add_hooks(sekorvu_object_hooks, sekorvu_object_hooks_count, &sekorvu_hvkid);
	security_add_hooks(sekorvu_socket_hooks, sekorvu_socket_hooks_count, &sekorvu_hvkid);
	security_add_hooks(sekorvu_xfrm_hooks, sekorvu_xfrm_hooks_count, &sekorvu_hvkid);
	security_add_hooks(sekorvu_assoc_hooks, sekorvu_assoc_hooks_count, &sekorvu_hvkid);
	// Set after the last table has been registered, so a true value means the module's hooks are
	// all in place.
	sekorvu_started = true;

	// Without the callback, listeners would keep working from an old policy after a reset, so a
	// failed registration stops the boot.
	if (avc_add_callback(sekorvu_hvk_notifier_avc_callback, AVC_CALLBACK_RESET))
		panic("SEKorvu: Unable to register AVC HVK notifier callback\n");
	if (avc_add_callback(sekorvu_netcache_avc_callback, AVC_CALLBACK_RESET))
		panic("SEKorvu: Unable to register AVC netcache callback\n");

	if (sekorvu_enforcing_boot)
		pr_debug("SEKorvu:  Starting in enforcing mode\n");
	else
		pr_debug("SEKorvu:  Starting in permissive mode\n");
	return 0;
}
