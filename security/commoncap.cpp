// The capability module: the classic capability rules, with user
// namespaces. A capability held in a namespace covers every namespace
// below it, and the owner of a namespace holds every capability in the
// namespaces it created.
#include <korvu/binfmts.h>
#include <korvu/bug.h>
#include <korvu/cred.h>
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/hvk_hooks.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/printk.h>
#include <korvu/ptrace.h>
#include <korvu/rcupdate.h>
#include <uapi/korvu/prctl.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/user_namespace.h>

#include "commoncap_exec.h"

extern "C" {

int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, unsigned int opts)
{
	struct user_namespace *ns = targ_ns;

	for (;;) {
		if (ns == cred->user_ns)
			return cap_raised(cred->cap_effective, cap) ? 0 : -EPERM;
		/* Not below the credentials' namespace: nothing they hold
		 * reaches it. */
		if (ns->level <= cred->user_ns->level)
			return -EPERM;
		if (ns->parent == cred->user_ns && uid_eq(ns->owner, cred->euid))
			return 0;
		ns = ns->parent;
	}
}

int cap_capget(const struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	       kernel_cap_t *permitted)
{
	const struct cred *cred;

	rcu_read_lock();
	cred = __task_cred(target);
	*effective = cred->cap_effective;
	*inheritable = cred->cap_inheritable;
	*permitted = cred->cap_permitted;
	rcu_read_unlock();
	return 0;
}

int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
	       const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	if (!cap_raised(current_cred()->cap_effective, CAP_SETPCAP) &&
	    !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
		return -EPERM;
	if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
		return -EPERM;
	if (!cap_issubset(*permitted, old->cap_permitted))
		return -EPERM;
	if (!cap_issubset(*effective, *permitted))
		return -EPERM;

	new_cred->cap_effective = *effective;
	new_cred->cap_inheritable = *inheritable;
	new_cred->cap_permitted = *permitted;
	new_cred->cap_ambient = cap_intersect(new_cred->cap_ambient, cap_intersect(*permitted, *inheritable));
	if (WARN_ON(!cap_issubset(new_cred->cap_ambient, cap_intersect(*permitted, *inheritable))))
		return -EINVAL;
	return 0;
}

/* Securebits that change what leaving root does. */
static constexpr unsigned int SECURE_NO_SETUID_FIXUP = 2;
static constexpr unsigned int SECURE_KEEP_CAPS = 4;

/* The capabilities that follow the file-system user ID. */
static constexpr kernel_cap_t CAP_FS_SET = {0x10800021FULL};

static bool securebit(unsigned int bit) { return current_cred()->securebits & (1U << bit); }

/* Leaving root drops the capabilities it gave; becoming root again
 * restores the effective set from the permitted one. */
int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
	kuid_t root = make_kuid(old->user_ns, 0);

	if (flags != 1 && flags != 2 && flags != 4 && flags != 8)
		return -EINVAL;
	if (securebit(SECURE_NO_SETUID_FIXUP))
		return 0;

	if (flags == 8) {
		if (uid_eq(old->fsuid, root) && !uid_eq(new_cred->fsuid, root))
			new_cred->cap_effective.val &= ~CAP_FS_SET.val;
		else if (!uid_eq(old->fsuid, root) && uid_eq(new_cred->fsuid, root))
			new_cred->cap_effective =
				cap_combine(new_cred->cap_effective, cap_intersect(new_cred->cap_permitted, CAP_FS_SET));
		return 0;
	}

	bool was_root = uid_eq(old->uid, root) || uid_eq(old->euid, root) || uid_eq(old->suid, root);
	bool is_root = uid_eq(new_cred->uid, root) || uid_eq(new_cred->euid, root) || uid_eq(new_cred->suid, root);

	if (was_root && !is_root) {
		if (!securebit(SECURE_KEEP_CAPS)) {
			new_cred->cap_permitted = CAP_EMPTY_SET;
			new_cred->cap_effective = CAP_EMPTY_SET;
		}
		new_cred->cap_ambient = CAP_EMPTY_SET;
	}
	if (uid_eq(old->euid, root) && !uid_eq(new_cred->euid, root))
		new_cred->cap_effective = CAP_EMPTY_SET;
	if (!uid_eq(old->euid, root) && uid_eq(new_cred->euid, root))
		new_cred->cap_effective = new_cred->cap_permitted;
	return 0;
}

/* The file's capabilities for an execution: 0 with *has set when the
 * file carries usable ones, or the error that refuses the execution. */
static int get_file_caps(struct korvu_binprm *bprm, const struct file *file, struct cpu_vfs_cap_data *vcaps, bool *has)
{
	*has = false;
	if (!file_caps_enabled || (file->f_path.mnt->mnt_flags & MNT_NOSUID) ||
	    !current_in_userns(file->f_path.mnt->mnt_sb->s_user_ns))
		return 0;
	int rc = get_vfs_caps_from_disk(mnt_idmap(file->f_path.mnt), file->f_path.dentry, vcaps);
	if (rc == -ENODATA)
		return 0;
	if (rc == -EINVAL)
		pr_notice("Invalid argument reading file caps for %s\n", bprm->filename);
	if (rc)
		return rc;
	*has = true;
	return 0;
}

namespace {
/* The questions the execution rules ask of the running task. */
struct running_task_env {
	struct cred *new_cred;
	bool tracer_capable() { return ptracer_capable(current, new_cred->user_ns); }
	bool may_setuid() { return ns_capable(new_cred->user_ns, CAP_SETUID); }
};
} // namespace

/* The new credentials of a program being executed: the capability sets
 * from the old ones, the file's capabilities, the set-ID change and the
 * rule that root holds every capability; a change of identity or a gain
 * of capabilities is held back when the execution is unsafe (shared
 * file-system context, no new privileges, or a tracer without the
 * capabilities in the new namespace). */
int cap_bprm_creds_from_file(struct korvu_binprm *bprm, struct file *file)
{
	struct cpu_vfs_cap_data vcaps;
	struct cap_exec_result res;
	bool has_caps;

	int rc = get_file_caps(bprm, file, &vcaps, &has_caps);
	if (rc) {
		bprm->cred->cap_permitted = CAP_EMPTY_SET;
		return rc;
	}
	running_task_env env{bprm->cred};
	rc = cap_exec_creds(current_cred(), bprm->cred, has_caps ? &vcaps : nullptr, bprm->unsafe, env, &res);
	WARN_ON(res.inconsistent);
	if (res.setuid_fcap_clash)
		pr_info_once("warning: `%s' has both setuid-root and effective capabilities. Therefore not raising all capabilities.\n",
			     bprm->filename);
	if (rc)
		return rc;
	bprm->per_clear |= res.per_clear;
	if (res.secureexec)
		bprm->secureexec = 1;
	return 0;
}

} // extern "C"

extern "C" {

/* The tracer may look at the child when they share a user namespace and
 * the child's permitted set is within the tracer's, or when it may trace
 * in the child's namespace. */
int cap_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	const struct cred *cred, *child_cred;
	const kernel_cap_t *caller_caps;
	int ret = 0;

	rcu_read_lock();
	cred = current_cred();
	child_cred = __task_cred(child);
	caller_caps = (mode & PTRACE_MODE_FSCREDS) ? &cred->cap_effective : &cred->cap_permitted;
	if (cred->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, *caller_caps))
		goto out;
	if (ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
		goto out;
	ret = -EPERM;
out:
	rcu_read_unlock();
	return ret;
}

int cap_ptrace_traceme(struct task_struct *parent)
{
	const struct cred *cred, *child_cred;
	int ret = 0;

	rcu_read_lock();
	cred = __task_cred(parent);
	child_cred = current_cred();
	if (cred->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, cred->cap_permitted))
		goto out;
	if (has_ns_capability(parent, child_cred->user_ns, CAP_SYS_PTRACE))
		goto out;
	ret = -EPERM;
out:
	rcu_read_unlock();
	return ret;
}

} // extern "C"

/* The securebits: each flag of 0x55 has its lock one bit above. */
static constexpr unsigned int SECURE_ALL_BITS = 0x55;
static constexpr unsigned int SECURE_ALL_LOCKS = 0xaa;
static constexpr unsigned int SECURE_KEEP_CAPS_LOCKED = 5;
static constexpr unsigned int SECURE_NO_CAP_AMBIENT_RAISE = 6;

#define PR_CAP_AMBIENT_IS_SET 1
#define PR_CAP_AMBIENT_RAISE 2
#define PR_CAP_AMBIENT_LOWER 3
#define PR_CAP_AMBIENT_CLEAR_ALL 4

/* Installs a copy of the credentials that edit changed. */
template <typename Edit> static int cred_change(Edit edit)
{
	struct cred *new_cred = prepare_creds();

	if (!new_cred)
		return -ENOMEM;
	edit(new_cred);
	return commit_creds(new_cred);
}

static int cap_prctl_drop(unsigned long cap)
{
	if (!ns_capable(current_user_ns(), CAP_SETPCAP))
		return -EPERM;
	if (!cap_valid(cap))
		return -EINVAL;
	return cred_change([cap](struct cred *c) { cap_lower(c->cap_bset, (int)cap); });
}

extern "C" int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			      unsigned long arg5)
{
	const struct cred *old = current_cred();

	switch (option) {
	case PR_CAPBSET_READ:
		if (!cap_valid(arg2))
			return -EINVAL;
		return cap_raised(old->cap_bset, (int)arg2);
	case PR_CAPBSET_DROP:
		return cap_prctl_drop(arg2);
	case PR_SET_SECUREBITS: {
		unsigned int locked_flags = (old->securebits & SECURE_ALL_LOCKS) >> 1;

		if ((((old->securebits ^ arg2) & SECURE_ALL_BITS) & locked_flags) ||
		    ((old->securebits & SECURE_ALL_LOCKS & ~arg2)) || (arg2 & ~(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
		    !cap_raised(old->cap_effective, CAP_SETPCAP))
			return -EPERM;
		return cred_change([arg2](struct cred *c) { c->securebits = (unsigned int)arg2; });
	}
	case PR_GET_SECUREBITS:
		return old->securebits;
	case PR_GET_KEEPCAPS:
		return !!(old->securebits & (1U << SECURE_KEEP_CAPS));
	case PR_SET_KEEPCAPS:
		if (arg2 > 1)
			return -EINVAL;
		if (old->securebits & (1U << SECURE_KEEP_CAPS_LOCKED))
			return -EPERM;
		return cred_change([arg2](struct cred *c) {
			if (arg2)
				c->securebits |= 1U << SECURE_KEEP_CAPS;
			else
				c->securebits &= ~(1U << SECURE_KEEP_CAPS);
		});
	case PR_CAP_AMBIENT:
		if (arg2 == PR_CAP_AMBIENT_CLEAR_ALL) {
			if (arg3 | arg4 | arg5)
				return -EINVAL;
			return cred_change([](struct cred *c) { c->cap_ambient = {}; });
		}
		if (((!cap_valid(arg3)) | arg4 | arg5))
			return -EINVAL;
		if (arg2 == PR_CAP_AMBIENT_IS_SET)
			return cap_raised(old->cap_ambient, (int)arg3);
		if (arg2 == PR_CAP_AMBIENT_RAISE) {
			if (!cap_raised(old->cap_permitted, (int)arg3) || !cap_raised(old->cap_inheritable, (int)arg3) ||
			    (old->securebits & (1U << SECURE_NO_CAP_AMBIENT_RAISE)))
				return -EPERM;
			return cred_change([arg3](struct cred *c) { cap_raise(c->cap_ambient, (int)arg3); });
		}
		if (arg2 == PR_CAP_AMBIENT_LOWER)
			return cred_change([arg3](struct cred *c) { cap_lower(c->cap_ambient, (int)arg3); });
		return -EINVAL;
	default:
		return -ENOSYS;
	}
}

extern "C" {

int cap_settime(const struct timespec64 *ts, const struct timezone *tz)
{
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

/* The caller may change a task's scheduling when the task holds nothing
 * the caller lacks, or with CAP_SYS_NICE over its namespace. */
static int cap_safe_nice(struct task_struct *p)
{
	bool is_subset;

	rcu_read_lock();
	is_subset = cap_issubset(__task_cred(p)->cap_permitted, current_cred()->cap_permitted);
	if (!is_subset && ns_capable(__task_cred(p)->user_ns, CAP_SYS_NICE))
		is_subset = true;
	rcu_read_unlock();
	return is_subset ? 0 : -EPERM;
}

int cap_task_setscheduler(struct task_struct *p) { return cap_safe_nice(p); }
int cap_task_setioprio(struct task_struct *p, int ioprio) { return cap_safe_nice(p); }
int cap_task_setnice(struct task_struct *p, int nice) { return cap_safe_nice(p); }

/* Mappings below this address need CAP_SYS_RAWIO. */
unsigned long dac_mmap_min_addr = 65536;

int cap_mmap_addr(unsigned long addr)
{
	if (addr >= dac_mmap_min_addr)
		return 0;
	if (cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, CAP_OPT_NONE))
		return -EPERM;
	current->flags |= TASKF_SUPERPRIV;
	return 0;
}

int cap_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags) { return 0; }

int cap_vm_enough_memory(struct mm_struct *mm, long pages)
{
	return cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) ? -EPERM : 0;
}

} // extern "C"

static const struct hvk_id capability_hvkid = {.name = "capability", .id = HVK_ID_CAPABILITY};

static struct security_hook_list capability_hooks[] = {
	HVK_HOOK_INIT(capable, cap_capable),
	HVK_HOOK_INIT(settime, cap_settime),
	HVK_HOOK_INIT(ptrace_access_check, cap_ptrace_access_check),
	HVK_HOOK_INIT(ptrace_traceme, cap_ptrace_traceme),
	HVK_HOOK_INIT(capget, cap_capget),
	HVK_HOOK_INIT(capset, cap_capset),
	HVK_HOOK_INIT(bprm_creds_from_file, cap_bprm_creds_from_file),
	HVK_HOOK_INIT(inode_need_killpriv, cap_inode_need_killpriv),
	HVK_HOOK_INIT(inode_killpriv, cap_inode_killpriv),
	HVK_HOOK_INIT(inode_getsecurity, cap_inode_getsecurity),
	HVK_HOOK_INIT(mmap_addr, cap_mmap_addr),
	HVK_HOOK_INIT(mmap_file, cap_mmap_file),
	HVK_HOOK_INIT(task_fix_setuid, cap_task_fix_setuid),
	HVK_HOOK_INIT(task_prctl, cap_task_prctl),
	HVK_HOOK_INIT(task_setscheduler, cap_task_setscheduler),
	HVK_HOOK_INIT(task_setioprio, cap_task_setioprio),
	HVK_HOOK_INIT(task_setnice, cap_task_setnice),
	HVK_HOOK_INIT(vm_enough_memory, cap_vm_enough_memory),
};

extern "C" int capability_init(void)
{
	security_add_hooks(capability_hooks, ARRAY_SIZE(capability_hooks), &capability_hvkid);
	return 0;
}
