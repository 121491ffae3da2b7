/* The capability arithmetic of program execution, apart from where its
 * inputs come from, so that the host tests can run every combination. */
#pragma once

#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/uidgid.h>

/* Reasons an execution is unsafe (the binprm's unsafe bits). */
#define CAP_EXEC_UNSAFE_SHARE 1
#define CAP_EXEC_UNSAFE_PTRACE 2
#define CAP_EXEC_UNSAFE_NO_NEW_PRIVS 4

/* The personality bits a privilege-raising execution clears. */
inline constexpr unsigned int CAP_EXEC_PER_CLEAR = 0x740000;
inline constexpr unsigned int CAP_SECURE_NOROOT = 0;
inline constexpr unsigned int CAP_SECURE_KEEP_CAPS = 4;

struct cap_exec_result {
	unsigned int per_clear;	 /* personality bits to clear */
	bool secureexec;	 /* the execution raised privilege */
	bool setuid_fcap_clash;	 /* set-uid root with file capabilities */
	bool inconsistent;	 /* an ambient set outside permitted and inheritable */
};

/* From the old credentials old, the file's capabilities (fcaps, or NULL
 * when the file has none) and the unsafe bits, fills the capability sets
 * and ids of new_cred. env answers tracer_capable() (a tracer holding the
 * capabilities in new_cred's namespace, or none) and may_setuid()
 * (CAP_SETUID in new_cred's namespace); each is asked only when the rules
 * need it. Returns 0 or -EPERM. */
template <typename Env>
int cap_exec_creds(const struct cred *old, struct cred *new_cred, const struct cpu_vfs_cap_data *fcaps, int unsafe,
		   Env &env, struct cap_exec_result *out)
{
	bool effective = false, has_fcap = false;
	kuid_t root = make_kuid(new_cred->user_ns, 0);

	*out = {};
	if (!cap_issubset(old->cap_ambient, cap_intersect(old->cap_permitted, old->cap_inheritable))) {
		out->inconsistent = true;
		return -EPERM;
	}

	new_cred->cap_permitted = CAP_EMPTY_SET;
	if (fcaps) {
		effective = fcaps->magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
		has_fcap = fcaps->magic_etc & VFS_CAP_REVISION_MASK;
		new_cred->cap_permitted = cap_combine(cap_intersect(new_cred->cap_bset, fcaps->permitted),
						      cap_intersect(new_cred->cap_inheritable, fcaps->inheritable));
		/* A program that needs its capabilities to work is refused
		 * rather than run without them. */
		if (effective && !cap_issubset(fcaps->permitted, new_cred->cap_permitted)) {
			new_cred->cap_permitted = CAP_EMPTY_SET;
			return -EPERM;
		}
	}

	if (!(old->securebits & (1U << CAP_SECURE_NOROOT))) {
		if (has_fcap && uid_eq(new_cred->euid, root) && !uid_eq(new_cred->uid, root)) {
			out->setuid_fcap_clash = true;
		} else if (uid_eq(new_cred->euid, root) || uid_eq(new_cred->uid, root)) {
			new_cred->cap_permitted = cap_combine(old->cap_bset, old->cap_inheritable);
			if (uid_eq(new_cred->euid, root))
				effective = true;
		}
	}

	bool gained = !cap_issubset(new_cred->cap_permitted, old->cap_permitted);
	if (gained)
		out->per_clear |= CAP_EXEC_PER_CLEAR;

	bool is_setid = !uid_eq(new_cred->euid, old->uid) || !gid_eq(new_cred->egid, old->gid);
	if ((is_setid || gained) && ((unsafe & ~CAP_EXEC_UNSAFE_PTRACE) || !env.tracer_capable())) {
		if ((unsafe & CAP_EXEC_UNSAFE_NO_NEW_PRIVS) || !env.may_setuid()) {
			new_cred->euid = new_cred->uid;
			new_cred->egid = new_cred->gid;
		}
		new_cred->cap_permitted = cap_intersect(new_cred->cap_permitted, old->cap_permitted);
	}

	new_cred->suid = new_cred->fsuid = new_cred->euid;
	new_cred->sgid = new_cred->fsgid = new_cred->egid;
	if (has_fcap || is_setid)
		new_cred->cap_ambient = CAP_EMPTY_SET;
	new_cred->cap_permitted = cap_combine(new_cred->cap_permitted, new_cred->cap_ambient);
	new_cred->cap_effective = effective ? new_cred->cap_permitted : new_cred->cap_ambient;
	if (!cap_issubset(new_cred->cap_ambient, cap_intersect(new_cred->cap_permitted, new_cred->cap_inheritable))) {
		out->inconsistent = true;
		return -EPERM;
	}

	new_cred->securebits &= ~(1U << CAP_SECURE_KEEP_CAPS);
	out->secureexec = is_setid || (!uid_eq(new_cred->uid, root) &&
				       (effective || !cap_issubset(new_cred->cap_permitted, new_cred->cap_ambient)));
	return 0;
}
