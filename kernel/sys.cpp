// Process attributes: identity changes, process IDs, process groups and
// sessions, CPU times, resource limits, priorities and resource usage.
//
// Identity changes act only on the caller's own credentials, by copy and
// commit: the copy is made, the permission decided from the old set, and
// the copy either committed or abandoned. Process groups and sessions
// change under tasklist_lock written with interrupts off; resource limits
// under the group leader's alloc_lock.
//
// Until 32-bit system calls: the 32-bit entries are not here.
#include <korvu/capability.h>
#include <korvu/compat.h>
#include <korvu/cn_proc.h>
#include <korvu/cred.h>
#include <korvu/fs_struct.h>
#include <korvu/mm.h>
#include <korvu/swap.h>
#include <korvu/posix-timers.h>
#include <korvu/sched/cputime.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/pid.h>
#include <korvu/rcupdate.h>
#include <korvu/resource.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/sched/user.h>
#include <korvu/sched/prio_walk.h>
#include <korvu/smp.h>
#include <korvu/sys.h>
#include <korvu/string.h>
#include <korvu/time64.h>
#include <korvu/topology.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <korvu/sched/loadavg.h>
#include <korvu/timekeeping.h>
#include <korvu/vmstat.h>
#include <uapi/korvu/sysinfo.h>
#include <uapi/korvu/times.h>
#include <korvu/security.h>
#include <korvu/syscalls.h>
#include <korvu/tty.h>

// User programs read this record exactly as sysinfo copies it out, so a member that moves or
// changes size must stop the build. The 16-bit procs at 80 is followed by padding up to totalhigh
// at 88; do_sysinfo clears those bytes before anything is filled in.
static_assert(sizeof(struct sysinfo) == 112);
static_assert(offsetof(struct sysinfo, procs) == 80);
static_assert(offsetof(struct sysinfo, totalhigh) == 88);
static_assert(offsetof(struct sysinfo, mem_unit) == 104);

/* The user or the group half of a credential set, for the identity calls
 * that treat both alike. */
struct user_ids {
	using kid = kuid_t;
	using id = uid_t;
	// The capability that lets the set calls take an ID the caller does not already hold. It is
	// looked up in the caller's own user namespace.
	static constexpr int cap = CAP_SETUID;
	static constexpr bool is_user = true;
	// Pointers to members let the templates write new_cred->*Ids::real and reach uid or gid
	// without a run-time choice.
	static constexpr kid cred::*real = &cred::uid;
	static constexpr kid cred::*effective = &cred::euid;
	static constexpr kid cred::*saved = &cred::suid;
	static constexpr kid cred::*fs = &cred::fsuid;
	static kid make(struct user_namespace *ns, id value) { return make_kuid(ns, value); }
	// The munged conversion yields an ID even when the value has no mapping in the namespace, so
	// the calls that report IDs have no error case for it.
	static id from(struct user_namespace *ns, kid value) { return from_kuid_munged(ns, value); }
	static bool valid(kid value) { return uid_valid(value); }
	static bool eq(kid a, kid b) { return uid_eq(a, b); }
};

// Offers the same member names as user_ids, so each template compiles against either. With is_user
// false, finish_id_change skips the user record and the process counts, which belong to users
// alone.
struct group_ids {
	using kid = kgid_t;
	using id = gid_t;
	static constexpr int cap = CAP_SETGID;
	static constexpr bool is_user = false;
	static constexpr kid cred::*real = &cred::gid;
	static constexpr kid cred::*effective = &cred::egid;
	static constexpr kid cred::*saved = &cred::sgid;
	static constexpr kid cred::*fs = &cred::fsgid;
	static kid make(struct user_namespace *ns, id value) { return make_kgid(ns, value); }
	static id from(struct user_namespace *ns, kid value) { return from_kgid_munged(ns, value); }
	static bool valid(kid value) { return gid_valid(value); }
	static bool eq(kid a, kid b) { return gid_eq(a, b); }
};

/* "Leave unchanged". */
template <typename Ids> static constexpr typename Ids::id id_unchanged = (typename Ids::id)-1;

/* Gives the new set the per-user record of its real user. */
static int set_user(struct cred *new_cred)
{
	// The real ID must already be stored in the new set, since the record is looked up by it.
	struct user_struct *new_user = alloc_uid(new_cred->uid);

	if (!new_user)
		return -EAGAIN;
	// The old record is released only once the new one is held. On failure new_cred still owns its
	// old record, so the caller can abort the copy as usual.
	free_uid(new_cred->user);
	new_cred->user = new_user;
	return 0;
}

/* Notes, for the next exec to act on, that the new user is over the
 * caller's process limit; the change itself never fails for it. */
static void flag_nproc_exceeded(struct cred *new_cred)
{
	// Works only before the commit, while current_cred() is still the old set. If both sets share
	// one count record the user has not changed for this purpose, and the flag stays as it was.
	if (new_cred->ucounts == current_cred()->ucounts)
		return;
	// The root user is exempt. In the other cases the flag is cleared, so moving on to a user
	// below the limit also removes a mark left by an earlier change.
	if (is_rlimit_overlimit(new_cred->ucounts, UCOUNT_RLIMIT_NPROC, rlimit(RLIMIT_NPROC)) &&
	    new_cred->user != &root_user)
		current->flags |= TASKF_NPROC_EXCEEDED;
	else
		current->flags &= ~TASKF_NPROC_EXCEEDED;
}

/* How an ID change came about, for the security modules. */
enum id_change_kind { ID_CHANGE_ID = 1, ID_CHANGE_RE = 2, ID_CHANGE_RES = 4, ID_CHANGE_FS = 8 };

/* Lets the security modules adjust the new set (the capability rules
 * drop privileges when root is left) or refuse the change. */
template <typename Ids> static int fix_id_change(struct cred *new_cred, const struct cred *old, int kind)
{
	// Chosen at compile time, because users and groups have separate hooks with the same
	// arguments.
	if constexpr (Ids::is_user)
		return security_task_fix_setuid(new_cred, old, kind);
	else
		return security_task_fix_setgid(new_cred, old, kind);
}

/* Commits new, after moving a changed user's counts with it. */
template <typename Ids> static long finish_id_change(struct cred *new_cred, const struct cred *old, int kind)
{
	if constexpr (!Ids::is_user) {
		// Groups have no per-user record or counts to move, so the hook is the only step that can
		// fail here.
		int retval = fix_id_change<Ids>(new_cred, old, kind);

		if (retval < 0) {
			abort_creds(new_cred);
			return retval;
		}
	} else {
		int retval = 0;

		// Each step runs only if the ones before it succeeded: the user record, then the hook,
		// then the counts. Any failure drops the copy, and the caller's own credentials stay
		// untouched.
		if (!uid_eq(new_cred->uid, old->uid))
			retval = set_user(new_cred);
		if (!retval)
			retval = fix_id_change<Ids>(new_cred, old, kind);
		if (!retval)
			retval = set_cred_ucounts(new_cred);
		if (retval < 0) {
			abort_creds(new_cred);
			return retval;
		}
		// Must come after set_cred_ucounts, whose result it compares, and before the commit, which
		// would make old and new the same set.
		flag_nproc_exceeded(new_cred);
	}
	return commit_creds(new_cred);
}

// With the capability all four IDs change; without it only the effective and file-system IDs do,
// and only to the real or saved ID. With real 1000 and saved 2000, an unprivileged setuid(2000)
// leaves real at 1000, and setuid(3000) gives -EPERM. The value -1 has no special meaning here and
// fails as invalid.
template <typename Ids> static long do_setid(typename Ids::id value)
{
	const struct cred *old = current_cred();
	typename Ids::kid kid = Ids::make(old->user_ns, value);
	struct cred *new_cred;

	if (!Ids::valid(kid))
		return -EINVAL;
	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	// Storing real and saved as well makes the change permanent: afterwards no old ID is left in
	// the set to return to.
	if (ns_capable_setid(old->user_ns, Ids::cap)) {
		new_cred->*Ids::real = kid;
		new_cred->*Ids::saved = kid;
	} else if (!Ids::eq(kid, old->*Ids::real) && !Ids::eq(kid, new_cred->*Ids::saved)) {
		abort_creds(new_cred);
		return -EPERM;
	}
	new_cred->*Ids::effective = kid;
	new_cred->*Ids::fs = kid;
	return finish_id_change<Ids>(new_cred, old, ID_CHANGE_ID);
}

// Either ID may be -1 to keep it. Swapping needs no privilege: with real 1000 and effective 2000,
// setreuid(2000, 1000) passes because each value is compared with the old set, not with the
// half-changed copy.
template <typename Ids> static long do_setreid(typename Ids::id r, typename Ids::id e)
{
	const struct cred *old = current_cred();
	typename Ids::kid kr = Ids::make(old->user_ns, r), ke = Ids::make(old->user_ns, e);
	bool privileged = false;
	struct cred *new_cred;

	// The value -1 converts to an invalid ID, so validity is tested only for an ID that was really
	// given.
	if ((r != id_unchanged<Ids> && !Ids::valid(kr)) || (e != id_unchanged<Ids> && !Ids::valid(ke)))
		return -EINVAL;
	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	/* The capability is asked for only when a value needs it. */
	auto allowed = [&](bool plain) {
		if (plain)
			return true;
		// A granted capability is remembered, so the second ID does not ask again.
		if (!privileged)
			privileged = ns_capable_setid(old->user_ns, Ids::cap);
		return privileged;
	};
	if (r != id_unchanged<Ids>) {
		// Storing before the check does no harm: the copy is private until committed, and a
		// refusal aborts it.
		new_cred->*Ids::real = kr;
		if (!allowed(Ids::eq(kr, old->*Ids::real) || Ids::eq(kr, old->*Ids::effective)))
			goto refused;
	}
	if (e != id_unchanged<Ids>) {
		new_cred->*Ids::effective = ke;
		if (!allowed(Ids::eq(ke, old->*Ids::real) || Ids::eq(ke, old->*Ids::effective) ||
			     Ids::eq(ke, old->*Ids::saved)))
			goto refused;
	}
	// The saved ID follows the new effective ID unless the call merely switches effective to the
	// old real ID. With real 1000 and effective and saved 2000, setreuid(-1, 1000) keeps saved at
	// 2000, so the program can later switch back to 2000.
	if (r != id_unchanged<Ids> || (e != id_unchanged<Ids> && !Ids::eq(ke, old->*Ids::real)))
		new_cred->*Ids::saved = new_cred->*Ids::effective;
	new_cred->*Ids::fs = new_cred->*Ids::effective;
	return finish_id_change<Ids>(new_cred, old, ID_CHANGE_RE);
refused:
	abort_creds(new_cred);
	return -EPERM;
}

// Sets each ID independently, with none derived from another except the file-system ID. Each given
// value may be any of the three the caller already holds; one outside those needs the capability.
template <typename Ids> static long do_setresid(typename Ids::id r, typename Ids::id e, typename Ids::id s)
{
	const struct cred *old = current_cred();
	typename Ids::kid kr = Ids::make(old->user_ns, r), ke = Ids::make(old->user_ns, e),
			  ks = Ids::make(old->user_ns, s);
	struct cred *new_cred;

	if ((r != id_unchanged<Ids> && !Ids::valid(kr)) || (e != id_unchanged<Ids> && !Ids::valid(ke)) ||
	    (s != id_unchanged<Ids> && !Ids::valid(ks)))
		return -EINVAL;

	/* Asking for what already holds changes nothing at all. */
	if ((r == id_unchanged<Ids> || Ids::eq(kr, old->*Ids::real)) &&
	    (e == id_unchanged<Ids> || (Ids::eq(ke, old->*Ids::effective) && Ids::eq(ke, old->*Ids::fs))) &&
	    (s == id_unchanged<Ids> || Ids::eq(ks, old->*Ids::saved)))
		return 0;

	// Compares with the old set only. With IDs 1000, 2000 and 3000 any rearrangement of them
	// passes. The file-system ID is not among those compared, so a value held only there still
	// counts as new.
	auto is_new = [&](typename Ids::id value, typename Ids::kid kid) {
		return value != id_unchanged<Ids> && !Ids::eq(kid, old->*Ids::real) &&
		       !Ids::eq(kid, old->*Ids::effective) && !Ids::eq(kid, old->*Ids::saved);
	};
	// Decided before the copy is made, so a refusal has nothing to abort.
	if ((is_new(r, kr) || is_new(e, ke) || is_new(s, ks)) && !ns_capable_setid(old->user_ns, Ids::cap))
		return -EPERM;

	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	if (r != id_unchanged<Ids>)
		new_cred->*Ids::real = kr;
	if (e != id_unchanged<Ids>)
		new_cred->*Ids::effective = ke;
	if (s != id_unchanged<Ids>)
		new_cred->*Ids::saved = ks;
	// The file-system ID follows the effective one. That is why the early return above also
	// compares a given effective ID with the old file-system ID: if those differ, the call still
	// has work to do.
	new_cred->*Ids::fs = new_cred->*Ids::effective;
	return finish_id_change<Ids>(new_cred, old, ID_CHANGE_RES);
}

/* Always reports the file-system ID from before the call. */
template <typename Ids> static long do_setfsid(typename Ids::id value)
{
	// Refusal, invalid input and lack of memory all return the same value as success. A caller
	// learns the outcome by calling again, for instance with -1, which is invalid and so changes
	// nothing but reports the ID now in force.
	const struct cred *old = current_cred();
	typename Ids::id old_fsid = Ids::from(old->user_ns, old->*Ids::fs);
	typename Ids::kid kid = Ids::make(old->user_ns, value);
	struct cred *new_cred;

	if (!Ids::valid(kid))
		return old_fsid;
	new_cred = prepare_creds();
	if (!new_cred)
		return old_fsid;
	// The last condition sends a request for the current ID to the abort path, as there would be
	// nothing to commit.
	if ((Ids::eq(kid, old->*Ids::real) || Ids::eq(kid, old->*Ids::effective) || Ids::eq(kid, old->*Ids::saved) ||
	     Ids::eq(kid, old->*Ids::fs) || ns_capable_setid(old->user_ns, Ids::cap)) &&
	    !Ids::eq(kid, old->*Ids::fs)) {
		new_cred->*Ids::fs = kid;
		// The commit takes over the copy, so this path has to return before abort_creds is
		// reached. If the hook refuses, control falls through to the abort instead.
		if (fix_id_change<Ids>(new_cred, old, ID_CHANGE_FS) == 0) {
			commit_creds(new_cred);
			return old_fsid;
		}
	}
	abort_creds(new_cred);
	return old_fsid;
}

// The three values are written one after another, so a bad second or third pointer gives -EFAULT
// with the earlier values already stored.
template <typename Ids> static long do_getresid(typename Ids::id __user *r, typename Ids::id __user *e,
						 typename Ids::id __user *s)
{
	const struct cred *cred = current_cred();
	typename Ids::id value;

	value = Ids::from(cred->user_ns, cred->*Ids::real);
	if (put_user(value, r))
		return -EFAULT;
	value = Ids::from(cred->user_ns, cred->*Ids::effective);
	if (put_user(value, e))
		return -EFAULT;
	value = Ids::from(cred->user_ns, cred->*Ids::saved);
	return put_user(value, s) ? -EFAULT : 0;
}

/* A limit change needs no capability unless it raises the hard limit. */
static int check_prlimit(struct task_struct *tsk, unsigned int resource, const struct rlimit *new_rlim)
{
	const struct rlimit *rlim = tsk->signal->rlim + resource;

	// do_prlimit holds the group leader's lock here, so the hard limit compared is the one about
	// to be replaced. An equal or lower value passes, which means that a lowered hard limit cannot
	// be raised again without the capability.
	if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
		return -EPERM;
	return 0;
}

static constexpr int MIN_NICE = -20;
static constexpr int MAX_NICE = 19;

static long nice_of(const struct task_struct *p) { return PRIO_TO_NICE(p->static_prio); }

/* Whether the caller may change p's priority: same user, or the
 * capability in p's namespace. */
static bool set_one_prio_perm(struct task_struct *p)
{
	// Reading another task's credentials needs the RCU read lock, which __do_sys_setpriority
	// holds. The caller's effective ID is compared with the target's real and effective IDs; the
	// caller's real ID plays no part.
	const struct cred *cred = current_cred(), *pcred = __task_cred(p);

	if (uid_eq(pcred->uid, cred->euid) || uid_eq(pcred->euid, cred->euid))
		return true;
	return ns_capable(pcred->user_ns, CAP_SYS_NICE);
}

/* Sets p's nice value; the running result of the call becomes 0 on the
 * first success, and any refusal replaces it. */
static int set_one_prio(struct task_struct *p, int niceval, int error)
{
	if (!set_one_prio_perm(p))
		return -EPERM;
	// Raising the nice value needs no more than the check above: going from 0 to 5 passes straight
	// on, while going from 0 to -5 also has to satisfy can_nice.
	if (niceval < nice_of(p) && !can_nice(p, niceval))
		return -EACCES;
	set_user_nice(p, niceval);
	// An earlier refusal is kept. If the first of three targets is refused with -EPERM and the
	// others succeed, the call returns -EPERM although two values changed.
	return error == -ESRCH ? 0 : error;
}


extern "C" {

// These wrappers only choose the user or group half and give the templates plain C names for the
// entries at the end.
long __sys_setuid(uid_t uid) { return do_setid<user_ids>(uid); }
long __sys_setgid(gid_t gid) { return do_setid<group_ids>(gid); }
long __sys_setreuid(uid_t ruid, uid_t euid) { return do_setreid<user_ids>(ruid, euid); }
long __sys_setregid(gid_t rgid, gid_t egid) { return do_setreid<group_ids>(rgid, egid); }
long __sys_setresuid(uid_t ruid, uid_t euid, uid_t suid) { return do_setresid<user_ids>(ruid, euid, suid); }
long __sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid) { return do_setresid<group_ids>(rgid, egid, sgid); }
long __sys_setfsuid(uid_t uid) { return do_setfsid<user_ids>(uid); }
long __sys_setfsgid(gid_t gid) { return do_setfsid<group_ids>(gid); }

long __do_sys_getuid(void) { return from_kuid_munged(current_user_ns(), current_uid()); }
long __do_sys_geteuid(void) { return from_kuid_munged(current_user_ns(), current_cred()->euid); }
long __do_sys_getgid(void) { return from_kgid_munged(current_user_ns(), current_cred()->gid); }
long __do_sys_getegid(void) { return from_kgid_munged(current_user_ns(), current_cred()->egid); }

long __do_sys_getresuid(uid_t __user *ruidp, uid_t __user *euidp, uid_t __user *suidp)
{
	return do_getresid<user_ids>(ruidp, euidp, suidp);
}

long __do_sys_getresgid(gid_t __user *rgidp, gid_t __user *egidp, gid_t __user *sgidp)
{
	return do_getresid<group_ids>(rgidp, egidp, sgidp);
}

// All threads of a process share the thread-group ID, so getpid gives the same answer in each,
// while gettid differs from thread to thread.
long __do_sys_getpid(void) { return task_tgid_vnr(current); }
long __do_sys_gettid(void) { return task_pid_vnr(current); }

long __do_sys_getppid(void)
{
	int pid;

	// The parent may exit and be replaced at any moment. The RCU read lock keeps the task that was
	// read in existence until its number has been taken.
	rcu_read_lock();
	pid = task_tgid_vnr(rcu_dereference(current->real_parent));
	rcu_read_unlock();
	return pid;
}

long __do_sys_setpgid(pid_t pid, pid_t pgid)
{
	struct task_struct *p, *group_leader = current->group_leader;
	struct pid *pgrp;
	int err;

	// The order of the two defaults matters: pid is settled first, so that setpgid(0, 0) names the
	// caller's own process and a group with the same number.
	if (!pid)
		pid = task_pid_vnr(group_leader);
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;

	rcu_read_lock();
	// Held for writing from the lookup to change_pid, so that parent, session and group cannot
	// change between the checks and the move. From here on err is set before each test, and every
	// exit goes through out.
	write_lock_irq(&tasklist_lock);
	err = -ESRCH;
	p = find_task_by_vpid(pid);
	if (!p)
		goto out;
	err = -EINVAL;
	// Groups hold whole processes, so the ID of a thread that does not lead its group is refused.
	if (!thread_group_leader(p))
		goto out;

	if (same_thread_group(p->real_parent, group_leader)) {
		/* A parent moves its child only within its session and only
		 * until the child runs a program of its own. */
		err = -EPERM;
		if (task_session(p) != task_session(group_leader))
			goto out;
		err = -EACCES;
		if (!(p->flags & TASKF_FORKNOEXEC))
			goto out;
	} else {
		err = -ESRCH;
		// Neither a child nor the caller itself: reported as if no such process existed.
		if (p != group_leader)
			goto out;
	}
	err = -EPERM;
	// A session leader must stay in the group that bears its own number.
	if (p->signal->leader)
		goto out;

	// With pgid equal to pid the process leads a group of its own number, which need not exist
	// yet. Any other group must already have a member, and that member must be in the caller's
	// session, so a group cannot span two sessions.
	pgrp = task_pid(p);
	if (pgid != pid) {
		struct task_struct *g;

		pgrp = find_vpid(pgid);
		g = pid_task(pgrp, PIDTYPE_PGID);
		if (!g || task_session(g) != task_session(group_leader))
			goto out;
	}
	err = security_task_setpgid(p, pgid);
	if (err)
		goto out;
	// Skipped when the process is already in that group, so repeating the call succeeds without
	// touching the lists.
	if (task_pgrp(p) != pgrp)
		change_pid(p, PIDTYPE_PGID, pgrp);
	err = 0;
out:
	write_unlock_irq(&tasklist_lock);
	rcu_read_unlock();
	return err;
}

/* The group or session of the process pid (0: the caller). */
static pid_t do_getpgid_or_sid(pid_t pid, enum pid_type type)
{
	struct task_struct *p;
	struct pid *grp;
	pid_t retval;

	rcu_read_lock();
	// The caller's own IDs are read without asking the security modules; only the lookup of a
	// numbered process goes through the hooks.
	if (!pid) {
		grp = current->signal->pids[type];
	} else {
		retval = -ESRCH;
		p = find_task_by_vpid(pid);
		if (!p)
			goto out;
		grp = p->signal->pids[type];
		// A process found by number may have no group or session left to report, and then counts
		// as not found.
		if (!grp)
			goto out;
		retval = type == PIDTYPE_PGID ? security_task_getpgid(p) : security_task_getsid(p);
		if (retval)
			goto out;
	}
	// Translated to the caller's PID namespace, like the other IDs returned here.
	retval = pid_vnr(grp);
out:
	rcu_read_unlock();
	return retval;
}

long __do_sys_getpgid(pid_t pid) { return do_getpgid_or_sid(pid, PIDTYPE_PGID); }
long __do_sys_getpgrp(void) { return do_getpgid_or_sid(0, PIDTYPE_PGID); }
long __do_sys_getsid(pid_t pid) { return do_getpgid_or_sid(pid, PIDTYPE_SID); }

int ksys_setsid(void)
{
	struct task_struct *group_leader = current->group_leader;
	// The new session and its group both take the number of the thread-group leader, whichever
	// thread makes the call.
	struct pid *sid = task_pid(group_leader);
	pid_t session = pid_vnr(sid);
	int err = -EPERM;

	write_lock_irq(&tasklist_lock);
	/* Already a session leader, or the number is some group's already. */
	if (group_leader->signal->leader)
		goto out;
	// If a group with this number exists, its other members would stay behind in the old session
	// while the number moved to the new one. A program that leads a group therefore forks first
	// and calls setsid in the child.
	if (pid_task(sid, PIDTYPE_PGID))
		goto out;
	group_leader->signal->leader = 1;
	if (task_session(group_leader) != sid)
		change_pid(group_leader, PIDTYPE_SID, sid);
	if (task_pgrp(group_leader) != sid)
		change_pid(group_leader, PIDTYPE_PGID, sid);
	// A new session starts without a controlling terminal.
	proc_clear_tty(group_leader);
	err = session;
out:
	write_unlock_irq(&tasklist_lock);
	// err carries either a negative error or the new session number, so a positive value means
	// success. The notice goes out after the lock is released.
	if (err > 0)
		proc_sid_connector(group_leader);
	return err;
}

long __do_sys_setsid(void) { return ksys_setsid(); }

void do_sys_times(struct tms *tms)
{
	struct signal_struct *sig = current->signal;
	u64 utime, stime;

	// Covers the whole thread group, not just the calling thread. The child times below come from
	// the totals kept in the shared signal structure.
	thread_group_cputime_adjusted(current, &utime, &stime);
	tms->tms_utime = nsec_to_clock_t(utime);
	tms->tms_stime = nsec_to_clock_t(stime);
	tms->tms_cutime = nsec_to_clock_t(sig->cutime);
	tms->tms_cstime = nsec_to_clock_t(sig->cstime);
}

long __do_sys_times(struct tms __user *tbuf)
{
	// A null buffer is allowed: the caller then wants only the tick count, which is returned in
	// either case.
	if (tbuf) {
		struct tms tmp;

		do_sys_times(&tmp);
		if (copy_to_user(tbuf, &tmp, sizeof(struct tms)))
			return -EFAULT;
	}
	return (long)jiffies_64_to_clock_t(get_jiffies_64());
}

/* --- Limits, priorities and usage --- */

int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim)
{
	struct rlimit *rlim;
	int retval = 0;

	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	// Tests that depend only on the request come before the lock. The ceiling on open files
	// applies to privileged callers too, since no capability is consulted for it.
	if (new_rlim) {
		if (new_rlim->rlim_cur > new_rlim->rlim_max)
			return -EINVAL;
		if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > (unsigned long)sysctl_nr_open)
			return -EPERM;
	}

	/* No index past the array, even speculatively. */
	rlim = tsk->signal->rlim + (resource & (RLIM_NLIMITS - 1));
	// One lock covers the permission check, the hook, the reading of the old value and the store.
	// The old and new values are thus exchanged as one step, and a refused change also leaves
	// old_rlim unwritten.
	task_lock(tsk->group_leader);
	if (new_rlim) {
		retval = check_prlimit(tsk, resource, new_rlim);
		if (!retval)
			retval = security_task_setrlimit(tsk, resource, new_rlim);
	}
	if (!retval) {
		if (old_rlim)
			*old_rlim = *rlim;
		if (new_rlim)
			*rlim = *new_rlim;
	}
	// The timer is set after the lock is dropped, from the caller's own copy of the new limit
	// rather than from the shared array.
	task_unlock(tsk->group_leader);
	/* A finite CPU limit is enforced by a process CPU timer. */
	if (!retval && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
		update_rlimit_cpu(tsk, new_rlim->rlim_cur);
	return retval;
}

long __do_sys_getrlimit(unsigned int resource, struct rlimit __user *rlim)
{
	struct rlimit value;
	int ret = do_prlimit(current, resource, nullptr, &value);

	if (!ret && copy_to_user(rlim, &value, sizeof(*rlim)))
		ret = -EFAULT;
	return ret;
}

long __do_sys_setrlimit(unsigned int resource, struct rlimit __user *rlim)
{
	struct rlimit new_rlim;

	if (copy_from_user(&new_rlim, rlim, sizeof(*rlim)))
		return -EFAULT;
	return do_prlimit(current, resource, &new_rlim, nullptr);
}

/* Whether the caller may read or change tsk's limits. */
static bool check_prlimit_permission(struct task_struct *task)
{
	const struct cred *cred = current_cred(), *tcred;

	if (current == task)
		return true;
	tcred = __task_cred(task);
	// The caller's real IDs must match all three of the target's. A caller with user ID 1000
	// facing a target with real 1000 but effective 0 fails here and needs the capability.
	if (uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) && uid_eq(cred->uid, tcred->uid) &&
	    gid_eq(cred->gid, tcred->egid) && gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid))
		return true;
	return ns_capable(tcred->user_ns, CAP_SYS_RESOURCE);
}

long __do_sys_prlimit64(pid_t pid, unsigned int resource, const struct rlimit64 __user *new_rlim,
			struct rlimit64 __user *old_rlim)
{
	struct rlimit64 old64, new64;
	struct rlimit old, new_value;
	struct task_struct *tsk;
	bool tsk_in_group;
	int ret;

	if (new_rlim) {
		// Copied in before the RCU section begins, because touching user memory may fault and
		// sleep, which is not allowed inside it.
		if (copy_from_user(&new64, new_rlim, sizeof(new64)))
			return -EFAULT;
		new_value.rlim_cur = new64.rlim_cur;
		new_value.rlim_max = new64.rlim_max;
	}

	rcu_read_lock();
	tsk = pid ? find_task_by_vpid(pid) : current;
	if (!tsk) {
		rcu_read_unlock();
		return -ESRCH;
	}
	if (!check_prlimit_permission(tsk)) {
		rcu_read_unlock();
		return -EPERM;
	}
	// Bit 1 stands for reading the old limit and bit 2 for writing a new one; a call that does
	// both passes 3.
	ret = security_task_prlimit(current_cred(), __task_cred(tsk), (old_rlim ? 1u : 0u) | (new_rlim ? 2u : 0u));
	if (ret) {
		rcu_read_unlock();
		return ret;
	}
	// The reference is taken while RCU still protects the task, since after the unlock nothing
	// else would keep it from being freed. Every path from here on ends at put_task_struct.
	get_task_struct(tsk);
	rcu_read_unlock();

	/* Outside the caller's group, the target may be exiting: keep it
	 * from being released while its limits are read. */
	tsk_in_group = same_thread_group(tsk, current);
	if (!tsk_in_group)
		read_lock(&tasklist_lock);
	// Checked under tasklist_lock, so a target found alive cannot be released before do_prlimit is
	// done with its signal structure and group leader.
	if (!tsk_in_group && !pid_alive(tsk))
		ret = -ESRCH;
	else
		ret = do_prlimit(tsk, resource, new_rlim ? &new_value : nullptr, old_rlim ? &old : nullptr);
	if (!tsk_in_group)
		read_unlock(&tasklist_lock);

	// Done after tasklist_lock is released, because the copy may sleep. If it fails, the call
	// returns -EFAULT although a new limit is already in force.
	if (!ret && old_rlim) {
		old64.rlim_cur = old.rlim_cur;
		old64.rlim_max = old.rlim_max;
		if (copy_to_user(old_rlim, &old64, sizeof(old64)))
			ret = -EFAULT;
	}
	put_task_struct(tsk);
	return ret;
}

long __do_sys_setpriority(int which, int who, int niceval)
{
	// Remains the result if no target matches who.
	int error = -ESRCH;

	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;
	// Values out of range are brought to the nearest end rather than refused: 50 becomes 19 and
	// -100 becomes -20.
	niceval = clamp(niceval, MIN_NICE, MAX_NICE);

	rcu_read_lock();
	// A refusal does not end the walk; the remaining targets are still tried.
	for_each_prio_target(which, who, [&](struct task_struct *p) {
		error = set_one_prio(p, niceval, error);
		return true;
	});
	rcu_read_unlock();
	return error;
}

long __do_sys_getpriority(int which, int who)
{
	long retval = -ESRCH;

	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;
	rcu_read_lock();
	for_each_prio_target(which, who, [&](struct task_struct *p) {
		// Nice values 19 to -20 become 1 to 40, so a valid result is positive and cannot be
		// mistaken for an error. Keeping the largest reports the most favoured target, and the
		// starting -ESRCH lies below all of them.
		long niceval = 20 - nice_of(p);

		if (niceval > retval)
			retval = niceval;
		return true;
	});
	rcu_read_unlock();
	return retval;
}

/* The per-thread counters added to a usage record. */
static void accumulate_thread_rusage(struct task_struct *t, struct rusage *r)
{
	r->ru_nvcsw += t->nvcsw;
	r->ru_nivcsw += t->nivcsw;
	r->ru_minflt += t->min_flt;
	r->ru_majflt += t->maj_flt;
}

static void ns_to_timeval(u64 ns, struct __kernel_old_timeval *tv)
{
	// For example, 2,500,000,000 ns gives 2 seconds and 500,000 microseconds; a remainder below a
	// microsecond is dropped.
	tv->tv_sec = ns / NSEC_PER_SEC;
	tv->tv_usec = (ns % NSEC_PER_SEC) / NSEC_PER_USEC;
}

/* The group's totals for who; caller holds stats_lock or its sequence. */
static void read_group_rusage(struct task_struct *p, int who, struct rusage *r, u64 *utime, u64 *stime,
			      unsigned long *maxrss)
{
	struct signal_struct *sig = p->signal;
	struct task_struct *t;

	// Everything is cleared on entry, as getrusage may run this twice on the same record and the
	// second pass must not add to the first.
	memset(r, 0, sizeof(*r));
	*utime = *stime = 0;
	*maxrss = 0;
	// This part assigns and the next one adds, so RUSAGE_BOTH gets the sum of the two and must
	// pass here first. The peak memory size is the exception: the larger of the two is kept.
	if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
		*utime = sig->cutime;
		*stime = sig->cstime;
		r->ru_nvcsw = sig->cnvcsw;
		r->ru_nivcsw = sig->cnivcsw;
		r->ru_minflt = sig->cmin_flt;
		r->ru_majflt = sig->cmaj_flt;
		r->ru_inblock = sig->cinblock;
		r->ru_oublock = sig->coublock;
		*maxrss = sig->cmaxrss;
	}
	if (who == RUSAGE_SELF || who == RUSAGE_BOTH) {
		r->ru_nvcsw += sig->nvcsw;
		r->ru_nivcsw += sig->nivcsw;
		r->ru_minflt += sig->min_flt;
		r->ru_majflt += sig->maj_flt;
		r->ru_inblock += sig->inblock;
		r->ru_oublock += sig->oublock;
		if (*maxrss < sig->maxrss)
			*maxrss = sig->maxrss;
		// RCU keeps the thread list walkable while threads exit.
		rcu_read_lock();
		for_each_thread(p, t)
			accumulate_thread_rusage(t, r);
		rcu_read_unlock();
	}
}

void getrusage(struct task_struct *p, int who, struct rusage *r)
{
	struct signal_struct *sig = p->signal;
	unsigned long maxrss;
	u64 utime, stime;

	if (who == RUSAGE_THREAD) {
		memset(r, 0, sizeof(*r));
		task_cputime_adjusted(current, &utime, &stime);
		accumulate_thread_rusage(p, r);
		maxrss = sig->maxrss;
	} else {
		// The first pass takes no lock and notes the sequence number instead, so usual calls do
		// not hold up the code that updates the totals.
		unsigned int seq = read_seqbegin(&sig->stats_lock);

		read_group_rusage(p, who, r, &utime, &stime, &maxrss);
		/* A writer came by: once more, holding it off. */
		if (read_seqretry(&sig->stats_lock, seq)) {
			unsigned long flags;

			write_seqlock_irqsave(&sig->stats_lock, flags);
			read_group_rusage(p, who, r, &utime, &stime, &maxrss);
			write_sequnlock_irqrestore(&sig->stats_lock, flags);
		}
		// So far the times hold the children's share, or zero for RUSAGE_SELF. The group's own
		// time is added here, once, after either pass.
		if (who != RUSAGE_CHILDREN) {
			u64 tgutime, tgstime;

			thread_group_cputime_adjusted(p, &tgutime, &tgstime);
			utime += tgutime;
			stime += tgstime;
		}
	}
	if (who != RUSAGE_CHILDREN && p->mm) {
		unsigned long hiwater = get_mm_hiwater_rss(p->mm);

		if (maxrss < hiwater)
			maxrss = hiwater;
	}
	// Converted from pages to kilobytes: with 4096-byte pages the factor is 4, so 250 pages give
	// 1000.
	r->ru_maxrss = maxrss * (PAGE_SIZE / 1024);
	ns_to_timeval(utime, &r->ru_utime);
	ns_to_timeval(stime, &r->ru_stime);
}

long __do_sys_getrusage(int who, struct rusage __user *ru)
{
	struct rusage r;

	// RUSAGE_BOTH is refused here, though getrusage accepts it from callers inside the kernel.
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	getrusage(current, who, &r);
	return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

/* The clock is the boot clock of the initial time namespace. */
int do_sysinfo(struct sysinfo *info)
{
	unsigned long mem_total, sav_total;
	unsigned int mem_unit, bitcount;
	u64 uptime_ns;

	memset(info, 0, sizeof(*info));
	uptime_ns = ktime_get_boottime_ns();
	// A started second counts as a whole one: 10.2 seconds of uptime are reported as 11.
	info->uptime = (long)(uptime_ns / NSEC_PER_SEC) + (uptime_ns % NSEC_PER_SEC ? 1 : 0);
	get_avenrun(info->loads, 0, SI_LOAD_SHIFT - FSHIFT);
	info->procs = (unsigned short)nr_threads;

	si_meminfo(info);
	si_swapinfo(info);

	/* Byte counts when they fit: doubling the sum once per halving of
	 * the unit must not overflow. */
	mem_total = info->totalram + info->totalswap;
	// A sum smaller than either part has wrapped around. The record is then returned in the unit
	// it was filled in, and remains correct because readers multiply by mem_unit.
	if (mem_total < info->totalram || mem_total < info->totalswap)
		return 0;
	bitcount = 0;
	mem_unit = info->mem_unit;
	// Counts the halvings that bring the unit to 1 while doubling the sum as often. A unit of 4096
	// takes 12 passes, and the fields are then shifted left by 12. If the sum overflows on the
	// way, the function returns before any field has changed.
	while (mem_unit > 1) {
		bitcount++;
		mem_unit >>= 1;
		sav_total = mem_total;
		mem_total <<= 1;
		if (mem_total < sav_total)
			return 0;
	}
	info->mem_unit = 1;
	info->totalram <<= bitcount;
	info->freeram <<= bitcount;
	info->sharedram <<= bitcount;
	info->bufferram <<= bitcount;
	info->totalswap <<= bitcount;
	info->freeswap <<= bitcount;
	info->totalhigh <<= bitcount;
	info->freehigh <<= bitcount;
	return 0;
}

long __do_sys_sysinfo(struct sysinfo __user *info)
{
	struct sysinfo val;

	// do_sysinfo clears the whole record, padding included, so no stale stack bytes reach the
	// user.
	do_sysinfo(&val);
	return copy_to_user(info, &val, sizeof(struct sysinfo)) ? -EFAULT : 0;
}

/* --- The 32-bit records: times, limits, usage and sysinfo --- */

struct compat_tms {
	// Four 32-bit fields without padding, so filling them all in compat_sys_times initialises
	// every byte copied out.
	s32 tms_utime, tms_stime, tms_cutime, tms_cstime;
};
static_assert(sizeof(struct compat_tms) == 16);

struct compat_rlimit {
	u32 rlim_cur, rlim_max;
};
static_assert(sizeof(struct compat_rlimit) == 8);

// The 32-bit layout is fixed by the assertions below. pad and _f are spelled out, and
// compat_sys_sysinfo clears them before the copy.
struct compat_sysinfo {
	s32 uptime;
	u32 loads[3];
	u32 totalram, freeram, sharedram, bufferram, totalswap, freeswap;
	u16 procs, pad;
	u32 totalhigh, freehigh, mem_unit;
	char _f[8];
};
static_assert(sizeof(struct compat_sysinfo) == 64);
static_assert(__builtin_offsetof(struct compat_sysinfo, mem_unit) == 52);

static long compat_sys_times(struct compat_tms __user *tbuf)
{
	if (tbuf) {
		struct tms tms;
		struct compat_tms tmp;

		do_sys_times(&tms);
		tmp.tms_utime = (s32)tms.tms_utime;
		tmp.tms_stime = (s32)tms.tms_stime;
		tmp.tms_cutime = (s32)tms.tms_cutime;
		tmp.tms_cstime = (s32)tms.tms_cstime;
		if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
			return -EFAULT;
	}
	// Cut to 32 bits and sign-extended, so the tick count wraps and may look negative. Callers
	// should rely on differences between two calls.
	return (s32)jiffies_64_to_clock_t(get_jiffies_64());
}

// The largest 32-bit value stands for "no limit" in both directions. Limits that do not fit also
// read as that value, while 0xfffffffe is still an ordinary limit each way.
static u32 rlim_to_compat(unsigned long v) { return v > 0xffffffffUL ? 0xffffffffu : (u32)v; }
static unsigned long rlim_from_compat(u32 v) { return v == 0xffffffffu ? RLIM_INFINITY : v; }

static long compat_sys_getrlimit(unsigned int resource, struct compat_rlimit __user *rlim)
{
	struct rlimit r;
	struct compat_rlimit r32;
	int ret = do_prlimit(current, resource, nullptr, &r);

	if (ret)
		return ret;
	r32.rlim_cur = rlim_to_compat(r.rlim_cur);
	r32.rlim_max = rlim_to_compat(r.rlim_max);
	return copy_to_user(rlim, &r32, sizeof(r32)) ? -EFAULT : 0;
}

static long compat_sys_setrlimit(unsigned int resource, struct compat_rlimit __user *rlim)
{
	struct compat_rlimit r32;
	struct rlimit r;

	if (copy_from_user(&r32, rlim, sizeof(r32)))
		return -EFAULT;
	// Widened first, so that do_prlimit compares and stores an unlimited value as RLIM_INFINITY
	// and not as a finite 4294967295.
	r.rlim_cur = rlim_from_compat(r32.rlim_cur);
	r.rlim_max = rlim_from_compat(r32.rlim_max);
	return do_prlimit(current, resource, &r, nullptr);
}

/* The oldest form: values above 2^31 - 1 read as 2^31 - 1. */
static long compat_sys_old_getrlimit(unsigned int resource, struct compat_rlimit __user *rlim)
{
	struct rlimit r;

	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	resource &= RLIM_NLIMITS - 1;
	task_lock(current->group_leader);
	// Both halves are copied under the lock, so they belong to the same setting. The writes to
	// user memory wait until it is released, as they may sleep.
	r = current->signal->rlim[resource];
	task_unlock(current->group_leader);
	// An unlimited value therefore reads as 2147483647, unlike in compat_sys_getrlimit, where it
	// reads as 4294967295.
	if (r.rlim_cur > 0x7fffffff)
		r.rlim_cur = 0x7fffffff;
	if (r.rlim_max > 0x7fffffff)
		r.rlim_max = 0x7fffffff;
	if (put_user((u32)r.rlim_cur, &rlim->rlim_cur) || put_user((u32)r.rlim_max, &rlim->rlim_max))
		return -EFAULT;
	return 0;
}

static long compat_sys_getrusage(int who, struct compat_rusage __user *ru)
{
	struct rusage r;

	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	getrusage(current, who, &r);
	return put_compat_rusage(&r, ru);
}

/* Memory figures that do not fit 32 bits are given in a larger unit, so
 * that a 32-bit program reads true proportions rather than cut numbers. */
static long compat_sys_sysinfo(struct compat_sysinfo __user *info)
{
	struct sysinfo s;
	struct compat_sysinfo c;

	do_sysinfo(&s);
	// Or-ing the fields tests them all at once, and halving them together keeps them in one unit.
	// With 8 GiB of memory in units of 1, two passes bring 2^33 down to 2^31 and raise the unit to
	// 4. The bound on mem_unit keeps its last doubling within 32 bits.
	while (s.mem_unit < 0x80000000u &&
	       ((s.totalram | s.freeram | s.sharedram | s.bufferram | s.totalswap | s.freeswap | s.totalhigh |
		 s.freehigh) >> 32)) {
		s.totalram >>= 1;
		s.freeram >>= 1;
		s.sharedram >>= 1;
		s.bufferram >>= 1;
		s.totalswap >>= 1;
		s.freeswap >>= 1;
		s.totalhigh >>= 1;
		s.freehigh >>= 1;
		s.mem_unit <<= 1;
	}
	// Clears pad and _f too, which no assignment below fills.
	memset(&c, 0, sizeof(c));
	c.uptime = (s32)s.uptime;
	for (int i = 0; i < 3; i++)
		c.loads[i] = (u32)s.loads[i];
	c.totalram = (u32)s.totalram;
	c.freeram = (u32)s.freeram;
	c.sharedram = (u32)s.sharedram;
	c.bufferram = (u32)s.bufferram;
	c.totalswap = (u32)s.totalswap;
	c.freeswap = (u32)s.freeswap;
	c.procs = s.procs;
	c.totalhigh = (u32)s.totalhigh;
	c.freehigh = (u32)s.freehigh;
	c.mem_unit = s.mem_unit;
	return copy_to_user(info, &c, sizeof(c)) ? -EFAULT : 0;
}

long __do_sys_umask(int mask)
{
	// Exchanged in one step, so of two threads sharing this fs structure each gets the mask it
	// really replaced. Bits beyond the nine permission bits are dropped: 07022 is stored as 022.
	return __atomic_exchange_n(&current->fs->umask, mask & 0777, __ATOMIC_SEQ_CST);
}

long __do_sys_getcpu(unsigned __user *cpup, unsigned __user *nodep, void __user *unused)
{
	int err = 0;
	// Nothing pins the task here, so it may move to another processor before the caller sees the
	// answer. Reading the number once keeps the processor and node reported consistent with each
	// other.
	int cpu = raw_smp_processor_id();

	// Either pointer may be null when that answer is not wanted. Both writes are attempted even if
	// the first one fails.
	if (cpup)
		err |= put_user(cpu, cpup);
	if (nodep)
		err |= put_user(cpu_to_node(cpu), nodep);
	return err ? -EFAULT : 0;
}

} // extern "C"

/* ---- system-call entries ---- */

SYSCALL_WRAP3(getcpu, __do_sys_getcpu, unsigned __user *, cpup, unsigned __user *, nodep, void __user *, unused)
SYSCALL_WRAP0(getegid, __do_sys_getegid)
SYSCALL_WRAP0(geteuid, __do_sys_geteuid)
SYSCALL_WRAP0(getgid, __do_sys_getgid)
SYSCALL_WRAP1(getpgid, __do_sys_getpgid, pid_t, pid)
SYSCALL_WRAP0(getpgrp, __do_sys_getpgrp)
SYSCALL_WRAP0(getpid, __do_sys_getpid)
SYSCALL_WRAP0(getppid, __do_sys_getppid)
SYSCALL_WRAP2(getpriority, __do_sys_getpriority, int, which, int, who)
SYSCALL_WRAP3(getresgid, __do_sys_getresgid, gid_t __user *, rgidp, gid_t __user *, egidp, gid_t __user *, sgidp)
SYSCALL_WRAP3(getresuid, __do_sys_getresuid, uid_t __user *, ruidp, uid_t __user *, euidp, uid_t __user *, suidp)
SYSCALL_WRAP2(getrlimit, __do_sys_getrlimit, unsigned int, resource, struct rlimit __user *, rlim)
SYSCALL_WRAP2(getrusage, __do_sys_getrusage, int, who, struct rusage __user *, ru)
SYSCALL_WRAP1(getsid, __do_sys_getsid, pid_t, pid)
SYSCALL_WRAP0(gettid, __do_sys_gettid)
SYSCALL_WRAP0(getuid, __do_sys_getuid)
SYSCALL_WRAP4(prlimit64, __do_sys_prlimit64, pid_t, pid, unsigned int, resource, const struct rlimit64 __user *, new_rlim, struct rlimit64 __user *, old_rlim)
SYSCALL_WRAP1(setfsgid, __sys_setfsgid, gid_t, gid)
SYSCALL_WRAP1(setfsuid, __sys_setfsuid, uid_t, uid)
SYSCALL_WRAP1(setgid, __sys_setgid, gid_t, gid)
SYSCALL_WRAP2(setpgid, __do_sys_setpgid, pid_t, pid, pid_t, pgid)
SYSCALL_WRAP3(setpriority, __do_sys_setpriority, int, which, int, who, int, niceval)
SYSCALL_WRAP2(setregid, __sys_setregid, gid_t, rgid, gid_t, egid)
SYSCALL_WRAP3(setresgid, __sys_setresgid, gid_t, rgid, gid_t, egid, gid_t, sgid)
SYSCALL_WRAP3(setresuid, __sys_setresuid, uid_t, ruid, uid_t, euid, uid_t, suid)
SYSCALL_WRAP2(setreuid, __sys_setreuid, uid_t, ruid, uid_t, euid)
SYSCALL_WRAP2(setrlimit, __do_sys_setrlimit, unsigned int, resource, struct rlimit __user *, rlim)
SYSCALL_WRAP0(setsid, __do_sys_setsid)
SYSCALL_WRAP1(sysinfo, __do_sys_sysinfo, struct sysinfo __user *, info)
SYSCALL_WRAP1(setuid, __sys_setuid, uid_t, uid)
SYSCALL_WRAP1(times, __do_sys_times, struct tms __user *, tbuf)
SYSCALL_WRAP1(umask, __do_sys_umask, int, mask)

#define COMPAT_ENTRY(n, name, fn, ...)                                                                   \
	extern "C" long __ia32_compat_sys_##name(const struct pt_regs *regs);                             \
	extern "C" long __ia32_compat_sys_##name(const struct pt_regs *regs)                              \
	{                                                                                                \
		return (long)fn __SC_ARGS##n(__SC_IA32_CAST, __VA_ARGS__);                               \
	}
COMPAT_ENTRY(1, times, compat_sys_times, struct compat_tms __user *)
COMPAT_ENTRY(2, getrlimit, compat_sys_getrlimit, unsigned int, struct compat_rlimit __user *)
COMPAT_ENTRY(2, setrlimit, compat_sys_setrlimit, unsigned int, struct compat_rlimit __user *)
COMPAT_ENTRY(2, old_getrlimit, compat_sys_old_getrlimit, unsigned int, struct compat_rlimit __user *)
COMPAT_ENTRY(2, getrusage, compat_sys_getrusage, int, struct compat_rusage __user *)
COMPAT_ENTRY(1, sysinfo, compat_sys_sysinfo, struct compat_sysinfo __user *)
