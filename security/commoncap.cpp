// The capability module: the classic capability rules, with user
// namespaces. A capability held in a namespace covers every namespace
// below it, and the owner of a namespace holds every capability in the
// namespaces it created.
#include <korvu/bug.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/user_namespace.h>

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

} // extern "C"
