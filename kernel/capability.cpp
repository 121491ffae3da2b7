// Capability checks and the capget/capset calls.
//
// The security modules decide; this file chooses whose credentials are
// asked, with which options, and records on the caller that it used
// privilege. Checks for the caller use its subjective set; checks on
// behalf of another task use that task's objective set, read under RCU.
#include <korvu/audit.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <korvu/syscalls.h>

extern "C" {

// Answers capability questions by asking security_capable, where 0 means granted, and turning that
// into a bool; it also serves the capget and capset calls. Checks on the caller go through
// ns_capable_common and checks on another task through has_ns_capability_opts, with the public
// functions choosing the namespace and the audit option. Both system calls first validate the
// header, which decides how many 32-bit data records are copied. capset works on a prepared copy
// of the credentials, which is either committed or aborted. The flag here starts at 1 and is
// cleared by a boot option.
int file_caps_enabled = 1;

// The option's presence is enough; the text after it is ignored. Returning 1 tells the
// boot-parameter code that the option was handled.
int file_caps_disable(char *str)
{
	file_caps_enabled = 0;
	return 1;
}

} // extern "C"

__setup("no_file_caps", file_caps_disable);

static bool ns_capable_common(struct user_namespace *ns, int cap, unsigned int opts)
{
	// A number out of range is a bug in the calling kernel code, not a refusal, so it stops here
	// instead of returning false.
	if (unlikely(!cap_valid(cap))) {
		pr_crit("capability: capable() called with invalid cap=%u\n", cap);
		BUG();
	}
	if (security_capable(current_cred(), ns, cap, opts) == 0) {
		// Set only when the check succeeds, so a refused attempt leaves no mark on the task.
		current->flags |= TASKF_SUPERPRIV;
		return true;
	}
	return false;
}

static bool has_ns_capability_opts(struct task_struct *t, struct user_namespace *ns, int cap, unsigned int opts)
{
	int ret;

	// The read lock keeps the other task's credentials from being freed while the security module
	// looks at them. The caller is not marked as having used privilege, since the question is
	// about t.
	rcu_read_lock();
	ret = security_capable(__task_cred(t), ns, cap, opts);
	rcu_read_unlock();
	return ret == 0;
}

extern "C" {

/* Whether ns can name both the owner and the group of inode, seen through
 * the mount's id mapping. */
bool privileged_wrt_inode_uidgid(struct user_namespace *ns, struct mnt_idmap *idmap, const struct inode *inode)
{
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
	vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, inode);

	// Validity is tested first: an id with no mapping in the mount must be refused before it is
	// converted and looked up in ns.
	return vfsuid_valid(vfsuid) && vfsgid_valid(vfsgid) && kuid_has_mapping(ns, vfsuid_into_kuid(vfsuid)) &&
	       kgid_has_mapping(ns, vfsgid_into_kgid(vfsgid));
}

bool capable_wrt_inode_uidgid(struct mnt_idmap *idmap, const struct inode *inode, int cap)
{
	struct user_namespace *ns = current_user_ns();

	// The capability is asked first, so the caller is marked as using privilege even when the
	// inode's ids then turn out not to be mapped.
	return ns_capable(ns, cap) && privileged_wrt_inode_uidgid(ns, idmap, inode);
}

bool capable(int cap) { return ns_capable_common(&init_user_ns, cap, CAP_OPT_NONE); }
bool ns_capable(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NONE); }
// Differs from ns_capable only in the option passed on; a success still marks the caller.
bool ns_capable_noaudit(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT); }
bool ns_capable_setid(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_INSETID); }

bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap)
{
	return has_ns_capability_opts(t, ns, cap, CAP_OPT_NONE);
}

bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap)
{
	return has_ns_capability_opts(t, ns, cap, CAP_OPT_NOAUDIT);
}

bool has_capability(struct task_struct *t, int cap) { return has_ns_capability(t, &init_user_ns, cap); }

bool has_capability_noaudit(struct task_struct *t, int cap)
{
	return has_ns_capability_noaudit(t, &init_user_ns, cap);
}

// Asks about the credentials stored in the file, not those of the task now using it, so the caller
// is not marked. An invalid number warns once and is refused.
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap)
{
	if (WARN_ON_ONCE(!cap_valid(cap)))
		return false;
	return security_capable(file->f_cred, ns, cap, CAP_OPT_NONE) == 0;
}

bool ptracer_capable(struct task_struct *tsk, struct user_namespace *ns)
{
	const struct cred *cred;
	// Starts as granted: a task with no recorded tracer credentials yields true without asking the
	// security module.
	int ret = 0;

	rcu_read_lock();
	cred = rcu_dereference(tsk->ptracer_cred);
	if (cred)
		ret = security_capable(cred, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT);
	rcu_read_unlock();
	return ret == 0;
}

} // extern "C"

// --- capget and capset -----------------------------------------------------

/* Checks the header's version; the number of data records it uses, or a
 * negative error (with the preferred version written back when unknown). */
static int cap_validate_magic(cap_user_header_t header, unsigned int *tocopy)
{
	// Shared by all callers, so the warning names the first program seen and is not repeated on
	// every call.
	static bool warned_v1, warned_v2;
	u32 version;

	if (get_user(version, &header->version))
		return -EFAULT;

	switch (version) {
	case CAP_HEADER_V1:
		if (!warned_v1) {
			warned_v1 = true;
			pr_info("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
				current->comm);
		}
		*tocopy = _LINUX_CAPABILITY_U32S_1;
		return 0;
	case CAP_HEADER_V2:
		if (!warned_v2) {
			warned_v2 = true;
			pr_info("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
				current->comm);
		}
		*tocopy = _LINUX_CAPABILITY_U32S_2;
		return 0;
	case CAP_HEADER_V3:
		*tocopy = _LINUX_CAPABILITY_U32S_3;
		return 0;
	default:
		// Writes back the version to use, then still fails. On any error tocopy is left unset, so
		// callers must test the result before using it.
		if (put_user((u32)CAP_HEADER_V3, &header->version))
			return -EFAULT;
		return -EINVAL;
	}
}

extern "C" {

long __do_sys_capget(cap_user_header_t header, cap_user_data_t dataptr)
{
	struct __user_cap_data_struct kdata[2];
	kernel_cap_t pE, pI, pP;
	struct task_struct *target;
	unsigned int tocopy;
	int ret, pid;

	ret = cap_validate_magic(header, &tocopy);
	// A null data pointer is a version probe: an unknown version has been answered through the
	// header, so -EINVAL becomes 0. A fault on the header is still reported.
	if (dataptr == nullptr || ret)
		return (dataptr == nullptr && ret == -EINVAL) ? 0 : ret;
	if (get_user(pid, &header->pid))
		return -EFAULT;
	if (pid < 0)
		return -EINVAL;

	if (pid && pid != task_pid_vnr(current)) {
		// No reference is taken on the task found, so the lock must cover both the lookup and the
		// use of target.
		rcu_read_lock();
		target = find_task_by_vpid(pid);
		ret = target ? security_capget(target, &pE, &pI, &pP) : -ESRCH;
		rcu_read_unlock();
	} else {
		ret = security_capget(current, &pE, &pI, &pP);
	}
	if (ret)
		return ret;

	kdata[0] = {(u32)pE.val, (u32)pP.val, (u32)pI.val};
	// The high halves go in the second record: capability 38 appears there as bit 6.
	kdata[1] = {(u32)(pE.val >> 32), (u32)(pP.val >> 32), (u32)(pI.val >> 32)};
	/* A version-1 caller gets the low words only. */
	if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0])))
		return -EFAULT;
	return 0;
}

long __do_sys_capset(cap_user_header_t header, const cap_user_data_t data)
{
	// Zeroed because a version-1 caller fills only the first record; its high words then count as
	// empty.
	struct __user_cap_data_struct kdata[2] = {};
	kernel_cap_t inheritable, permitted, effective;
	unsigned int tocopy;
	struct cred *new_cred;
	int ret, pid;

	ret = cap_validate_magic(header, &tocopy);
	if (ret != 0)
		return ret;
	if (get_user(pid, &header->pid))
		return -EFAULT;
	/* Only the caller's own sets can change. */
	if (pid != 0 && pid != task_pid_vnr(current))
		return -EPERM;
	if (copy_from_user(kdata, data, tocopy * sizeof(kdata[0])))
		return -EFAULT;

	// Widening before the shift keeps the high word: high 1 and low 0x80000000 give 0x180000000.
	// Bits outside the valid mask are dropped without an error.
	effective.val = ((u64)kdata[1].effective << 32 | kdata[0].effective) & CAP_VALID_MASK;
	permitted.val = ((u64)kdata[1].permitted << 32 | kdata[0].permitted) & CAP_VALID_MASK;
	inheritable.val = ((u64)kdata[1].inheritable << 32 | kdata[0].inheritable) & CAP_VALID_MASK;

	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	ret = security_capset(new_cred, current_cred(), &effective, &inheritable, &permitted);
	if (ret < 0) {
		// The prepared copy is still owned here, so a refusal must release it; the caller's
		// credentials stay as they were.
		abort_creds(new_cred);
		return ret;
	}
	// Must come before the commit, after which current_cred() would be the new set and the old one
	// could not be logged.
	if (audit_context_active())
		__audit_log_capset(new_cred, current_cred());
	return commit_creds(new_cred);
}

} // extern "C"

/* ---- system-call entries ---- */

SYSCALL_WRAP2(capget, __do_sys_capget, cap_user_header_t, header, cap_user_data_t, dataptr)
SYSCALL_WRAP2(capset, __do_sys_capset, cap_user_header_t, header, cap_user_data_t, data)
