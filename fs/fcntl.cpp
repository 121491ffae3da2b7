/* fcntl, the signal owner of a file and the lists of files that want I/O
 * signals.
 *
 * The owner record is allocated on a file's first use and freed with the
 * file; its lock is taken with interrupts off because signals are sent
 * from interrupt context. Notification lists change under the file's
 * f_lock then fasync_lock, and senders walk them under RCU, so entries
 * are freed after a grace period. */
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/dnotify.h>
#include <korvu/filelock.h>
#include <korvu/fs.h>
#include <korvu/memfd.h>
#include <korvu/pipe_fs_i.h>
#include <korvu/mount.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rwlock.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/uaccess.h>

#include "fs_calls.h"

namespace {

/* The poll band each I/O signal reason reports, from POLL_IN on. */
constexpr long sigio_band_table[] = {
	0x41,  /* POLL_IN: readable, normal data */
	0x304, /* POLL_OUT: writable, normal and priority bands */
	0x441, /* POLL_MSG: readable, normal data, message */
	0x8,   /* POLL_ERR */
	0x82,  /* POLL_PRI: priority, priority band */
	0x18,  /* POLL_HUP: hang-up, error */
};

/* Generic asynchronous I/O: the code of a chosen signal whose own codes
 * mean something else. */
constexpr int SI_SIGIO_CODE = -5;

/* The owner may signal p when it was root or shares a real or saved user
 * with p, and the security modules agree. Caller is inside an RCU
 * section. */
bool sigio_perm(struct task_struct *p, struct fown_struct *fown, int sig)
{
	// The task may swap its credentials at any moment; the caller's RCU section keeps the set read
	// here from being freed.
	const struct cred *cred = __task_cred(p);

	// fown's ids are those recorded by __f_setown when the owner was set, not those of whoever
	// causes the I/O. A setter with uid and euid 1000 reaches a task whose real or saved uid is
	// 1000; the task's effective uid plays no part.
	return (uid_eq(fown->euid, GLOBAL_ROOT_UID) || uid_eq(fown->euid, cred->suid) ||
		uid_eq(fown->euid, cred->uid) || uid_eq(fown->uid, cred->suid) || uid_eq(fown->uid, cred->uid)) &&
	       !security_file_send_sigiotask(p, fown, sig);
}

// These signals give positive si_code values meanings of their own, so a POLL_ reason placed there
// would be misread. send_sigio_to_task substitutes SI_SIGIO_CODE for them.
bool sig_has_own_codes(int sig)
{
	return sig == SIGILL || sig == SIGTRAP || sig == SIGBUS || sig == SIGFPE || sig == SIGSEGV ||
	       sig == SIGCHLD || sig == SIGSYS;
}

// A signum of 0 means the default, plain SIGIO without details. A chosen signal carries the
// descriptor and band, and falls back to plain SIGIO when it cannot be queued.
void send_sigio_to_task(struct task_struct *p, struct fown_struct *fown, int fd, int reason, enum pid_type type)
{
	/* F_SETSIG may change it meanwhile: read once. */
	int signum = READ_ONCE(fown->signum);

	// The security hook gets signum as stored, so it sees 0 for the default signal, not SIGIO.
	if (!sigio_perm(p, fown, signum))
		return;
	if (signum) {
		kernel_siginfo_t si;

		// reason indexes the six-entry table below, so only POLL_IN to POLL_IN + 5 may pass; a
		// caller's mistake stops here instead of reading past the table.
		BUG_ON(reason < POLL_IN || reason - POLL_IN >= (int)ARRAY_SIZE(sigio_band_table));
		// Clears the whole record first, so that fields and padding not set below do not carry old
		// stack bytes to the receiver.
		clear_siginfo(&si);
		si.si_signo = signum;
		si.si_errno = 0;
		si.si_code = sig_has_own_codes(signum) ? SI_SIGIO_CODE : reason;
		// For example, reason POLL_IN + 2 picks entry 2, 0x441.
		si.si_band = sigio_band_table[reason - POLL_IN];
		si.si_fd = fd;
		/* A full queue of real-time signals still gets plain SIGIO. */
		if (!do_send_sig_info(signum, &si, p, type))
			return;
	}
	do_send_sig_info(SIGIO, SINFO_PRIV, p, type);
}

} // namespace

namespace {

DEFINE_SPINLOCK(fasync_lock);
// Null until the first fasync_alloc creates it; fasync_free relies on an entry having been
// allocated before.
struct kmem_cache *fasync_cache;

/* The 32-bit record-lock commands. */
constexpr unsigned int F_GETLK64_32 = 12;
// Known only to the compat path: compat_fcntl_body maps these to the native commands, and
// kcompat_sys_fcntl refuses them.
constexpr unsigned int F_SETLK64_32 = 13;
constexpr unsigned int F_SETLKW64_32 = 14;

/* The status flags F_SETFL may change. */
constexpr unsigned int SETFL_MASK = OF_APPEND | OF_NONBLOCK | OF_DIRECT | OF_NOATIME;
// User space passes these bits raw, so their values must not drift. OF_ASYNC is absent from the
// mask because the fasync method maintains that bit.
static_assert(SETFL_MASK == 0x44C00);

/* Commands a path-only descriptor answers. */
bool path_only_cmd(unsigned int cmd)
{
	// These act on the descriptor or merely report state. F_SETFL is not among them, so
	// fcntl_entry answers it with -EBADF on a path-only file.
	switch (cmd) {
	case F_DUPFD:
	case F_GETFD:
	case F_SETFD:
	case F_GETFL:
	case F_DUPFD_QUERY:
	case F_CREATED_QUERY:
	case F_DUPFD_CLOEXEC:
		return true;
	}
	return false;
}

// The permission and support checks all come before the fasync call, because nothing afterwards
// would undo a change to a notification list. Other bits outside SETFL_MASK are ignored, not
// refused.
int setfl(int fd, struct file *filp, unsigned int arg)
{
	struct inode *inode = file_inode(filp);
	int error;

	// The XOR is non-zero only where the flag would change, so an append-only inode refuses both
	// setting and clearing it, while repeating the current value passes.
	if (((arg ^ filp->f_flags) & OF_APPEND) && IS_APPEND(inode))
		return -EPERM;
	// Only turning the flag on needs ownership; keeping or clearing it is open to any holder of
	// the descriptor.
	if ((arg & OF_NOATIME) && !(filp->f_flags & OF_NOATIME))
		if (!inode_owner_or_capable(mnt_idmap(filp->f_path.mnt), inode))
			return -EPERM;
	// A FIFO is exempt since the flag selects packet mode on pipes, not direct I/O.
	if (!S_ISFIFO(inode->i_mode) && (arg & OF_DIRECT) && !(filp->f_mode & FM_CAN_ODIRECT))
		return -EINVAL;
	/* fasync sets or clears OF_ASYNC itself. */
	if (((arg ^ filp->f_flags) & OF_ASYNC) && filp->f_op->fasync) {
		error = filp->f_op->fasync(fd, filp, (arg & OF_ASYNC) != 0);
		// fasync_helper returns 1 when it changed the list, so a positive result is success and
		// must not reach the caller.
		if (error < 0)
			return error;
	}
	// The fasync insert and remove functions change OF_ASYNC in the same word under this lock;
	// without it one of two concurrent updates would be lost.
	spin_lock(&filp->f_lock);
	// Replaces the bits inside the mask and keeps the rest: f_flags 0x8002 with arg 0x400 becomes
	// 0x8402, and a later arg of 0 brings it back to 0x8002.
	filp->f_flags = (arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
	// Derived from f_flags, so it has to be recomputed in the same locked section.
	filp->f_iocb_flags = iocb_flags(filp);
	spin_unlock(&filp->f_lock);
	return 0;
}

// A pid record can outlive its tasks, so a live task is looked for before its number, as seen in
// the caller's pid namespace, is reported. The result is 0 without an owner or once it is gone.
// The caller holds the owner lock and an RCU section.
pid_t owner_nr(struct fown_struct *f_owner)
{
	if (f_owner->pid && pid_task(f_owner->pid, f_owner->pid_type == PIDTYPE_PGID ? PIDTYPE_PGID : PIDTYPE_PID))
		return pid_vnr(f_owner->pid);
	return 0;
}

// Unlike f_setown, the kind of owner is given explicitly instead of by sign, so a single thread
// can be named too. An unknown type is refused before anything is allocated.
int setown_ex(struct file *filp, unsigned long arg)
{
	struct f_owner_ex owner;
	enum pid_type type;

	if (copy_from_user(&owner, (void __user *)arg, sizeof(owner)))
		return -EFAULT;
	switch (owner.type) {
	case F_OWNER_TID:
		type = PIDTYPE_PID;
		break;
	case F_OWNER_PID:
		type = PIDTYPE_TGID;
		break;
	case F_OWNER_PGRP:
		type = PIDTYPE_PGID;
		break;
	default:
		return -EINVAL;
	}
	// Allocates with GFP_KERNEL, which may sleep, so it must come before the RCU section.
	int ret = file_f_owner_allocate(filp);
	if (ret)
		return ret;

	rcu_read_lock();
	// The lookup takes no reference; pid stays valid only until rcu_read_unlock, and __f_setown
	// takes its own reference before that.
	struct pid *pid = find_vpid(owner.pid);
	// Only a non-zero number that finds nothing is an error; the previous owner then stays in
	// place.
	if (owner.pid && !pid)
		ret = -ESRCH;
	else
		__f_setown(filp, pid, type, 1);
	rcu_read_unlock();
	return ret;
}

// Without an owner record the zeroed structure is copied out and the call succeeds. The copy waits
// until the lock is dropped, because touching user memory may sleep.
int getown_ex(struct file *filp, unsigned long arg)
{
	struct f_owner_ex owner = {};
	struct fown_struct *f_owner = READ_ONCE(filp->f_owner);
	int ret = 0;

	if (f_owner) {
		unsigned long flags;
		read_lock_irqsave(&f_owner->lock, flags);
		rcu_read_lock();
		owner.pid = owner_nr(f_owner);
		rcu_read_unlock();
		switch (f_owner->pid_type) {
		case PIDTYPE_PID:
			owner.type = F_OWNER_TID;
			break;
		case PIDTYPE_TGID:
			owner.type = F_OWNER_PID;
			break;
		case PIDTYPE_PGID:
			owner.type = F_OWNER_PGRP;
			break;
		default:
			// fcntl itself stores only the three types above; another could come only from a
			// direct caller of __f_setown.
			WARN_ON(1);
			ret = -EINVAL;
			break;
		}
		read_unlock_irqrestore(&f_owner->lock, flags);
	}
	if (!ret && copy_to_user((void __user *)arg, &owner, sizeof(owner)))
		ret = -EFAULT;
	return ret;
}

// Reports the real and then the effective uid of the owner's setter, translated to the caller's
// user namespace, or two zeros when there is no record.
int getowner_uids(struct file *filp, unsigned long arg)
{
	struct user_namespace *user_ns = current_user_ns();
	struct fown_struct *f_owner = READ_ONCE(filp->f_owner);
	uid_t src[2] = {0, 0};

	if (f_owner) {
		unsigned long flags;
		read_lock_irqsave(&f_owner->lock, flags);
		src[0] = from_kuid(user_ns, f_owner->uid);
		src[1] = from_kuid(user_ns, f_owner->euid);
		read_unlock_irqrestore(&f_owner->lock, flags);
	}
	return copy_to_user((void __user *)arg, src, sizeof(src)) ? -EFAULT : 0;
}

/* F_DUPFD_QUERY: whether another descriptor names the same open file. */
long dupfd_query(unsigned long arg, struct file *filp)
{
	struct fd f = fdget_raw((unsigned int)arg);
	if (fd_empty(f))
		return -EBADF;
	// Compares open files, not inodes: a descriptor made by dup gives 1, a second open of the same
	// path gives 0.
	long same = fd_file(f) == filp;
	fdput(f);
	return same;
}

// The hint lives in the inode, so setting it through one descriptor affects all users of that
// file.
long rw_hint(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = file_inode(file);
	u64 __user *argp = (u64 __user *)arg;
	u64 hint;

	if (cmd == F_GET_RW_HINT) {
		hint = inode->i_write_hint;
		return copy_to_user(argp, &hint, sizeof(hint)) ? -EFAULT : 0;
	}
	if (copy_from_user(&hint, argp, sizeof(hint)))
		return -EFAULT;
	// Accepts 0 to 5. The full 64-bit value must be tested before the cast to u8, which would turn
	// 256 into 0.
	if (hint >= 6)
		return -EINVAL;
	WRITE_ONCE(inode->i_write_hint, (u8)hint);
	/* A file whose pages belong to another inode (a block device)
	 * passes the hint on. */
	if (file->f_mapping->host != inode)
		WRITE_ONCE(file->f_mapping->host->i_write_hint, (u8)hint);
	return 0;
}

/* Looks the descriptor up for fcntl: path-only files answer only a few
 * commands; then the security hook. */
template <typename Body> long fcntl_entry(unsigned int fd, unsigned int cmd, unsigned long arg, Body body)
{
	// The raw lookup is needed because fdget treats path-only files as absent.
	struct fd f = fdget_raw(fd);
	if (fd_empty(f))
		return -EBADF;
	struct file *filp = fd_file(f);
	long err;
	if ((filp->f_mode & FM_PATH) && !path_only_cmd(cmd)) {
		err = -EBADF;
	} else {
		// The hook sees the command as the caller passed it, before any compat translation.
		// Path-only files then go straight to do_fcntl, as none of their permitted commands needs
		// a compat structure.
		err = security_file_fcntl(filp, cmd, arg);
		if (!err)
			err = (filp->f_mode & FM_PATH) ? do_fcntl((int)fd, cmd, arg, filp) : body(filp);
	}
	// The file may be merely borrowed from the descriptor table or hold a reference; either way
	// filp must not be used after this.
	fdput(f);
	return err;
}

// On -EFAULT kfl is left unset, so callers must stop there.
int get_compat_flock(struct flock *kfl, const void __user *ufl)
{
	struct compat_flock fl;
	if (copy_from_user(&fl, ufl, sizeof(fl)))
		return -EFAULT;
	*kfl = {fl.l_type, fl.l_whence, fl.l_start, fl.l_len, fl.l_pid};
	return 0;
}

// Narrows the offsets without checking them, so the caller must first bring them within
// COMPAT_OFF_T_MAX; 0x80000000 would come out negative.
int put_compat_flock(const struct flock *kfl, void __user *ufl)
{
	struct compat_flock fl = {kfl->l_type, kfl->l_whence, (s32)kfl->l_start, (s32)kfl->l_len, kfl->l_pid};
	return copy_to_user(ufl, &fl, sizeof(fl)) ? -EFAULT : 0;
}

int get_compat_flock64(struct flock *kfl, const void __user *ufl)
{
	struct compat_flock64 fl;
	if (copy_from_user(&fl, ufl, sizeof(fl)))
		return -EFAULT;
	*kfl = {fl.l_type, fl.l_whence, fl.l_start, fl.l_len, fl.l_pid};
	return 0;
}

int put_compat_flock64(const struct flock *kfl, void __user *ufl)
{
	struct compat_flock64 fl = {kfl->l_type, kfl->l_whence, kfl->l_start, kfl->l_len, kfl->l_pid};
	return copy_to_user(ufl, &fl, sizeof(fl)) ? -EFAULT : 0;
}

// Kept as s64 so the comparisons are made at full width, before any narrowing.
constexpr s64 COMPAT_OFF_T_MAX = 0x7fffffff;

long compat_fcntl_body(unsigned int fd, unsigned int cmd, u32 arg, struct file *filp)
{
	void __user *argp = (void __user *)(unsigned long)arg;
	struct flock flock;
	long err;

	switch (cmd) {
	case F_GETLK:
		err = get_compat_flock(&flock, argp);
		if (err)
			break;
		err = fcntl_getlk(filp, F_GETLK, &flock);
		if (err)
			break;
		// A start that does not fit cannot be reported meaningfully, so it is an error. A length
		// that does not fit is merely cut: start 0 with length 0x100000000 is reported as length
		// 0x7fffffff.
		if (flock.l_start > COMPAT_OFF_T_MAX)
			return -EOVERFLOW;
		if (flock.l_len > COMPAT_OFF_T_MAX)
			flock.l_len = COMPAT_OFF_T_MAX;
		err = put_compat_flock(&flock, argp);
		break;
	case F_SETLK:
	case F_SETLKW:
		err = get_compat_flock(&flock, argp);
		if (!err)
			err = fcntl_setlk(fd, filp, cmd, &flock);
		break;
	case F_GETLK64_32:
	case F_OFD_GETLK:
		err = get_compat_flock64(&flock, argp);
		if (err)
			break;
		err = fcntl_getlk(filp, cmd == F_GETLK64_32 ? F_GETLK : F_OFD_GETLK, &flock);
		if (!err)
			err = put_compat_flock64(&flock, argp);
		break;
	case F_SETLK64_32:
	case F_SETLKW64_32:
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		err = get_compat_flock64(&flock, argp);
		if (err)
			break;
		if (cmd == F_SETLK64_32)
			cmd = F_SETLK;
		else if (cmd == F_SETLKW64_32)
			cmd = F_SETLKW;
		// cmd is now a native number; the OFD commands needed no mapping.
		err = fcntl_setlk(fd, filp, cmd, &flock);
		break;
	default:
		// arg is widened without its sign, which matters for F_SETOWN: group 100 arrives as
		// 0xffffff9c, and do_fcntl's cast to int makes it -100 again.
		err = do_fcntl((int)fd, cmd, arg, filp);
		break;
	}
	return err;
}

} // namespace

extern "C" {

// After a return of 0 the file has a record, which stays until file_f_owner_release, so callers
// may use it without another test. It starts with no owner and the default signal.
int file_f_owner_allocate(struct file *file)
{
	if (READ_ONCE(file->f_owner))
		return 0;
	struct fown_struct *f_owner = (struct fown_struct *)kzalloc(sizeof(*f_owner), GFP_KERNEL);
	if (!f_owner)
		return -ENOMEM;
	rwlock_init(&f_owner->lock);
	f_owner->file = file;
	f_owner->pid_type = PIDTYPE_TGID;
	/* Another thread may have got there first. */
	struct fown_struct *expected = nullptr;
	// Publishes the record only once its lock and fields are set. The loser of a race frees its
	// own copy and still succeeds, since either record will do.
	if (!__atomic_compare_exchange_n(&file->f_owner, &expected, f_owner, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE))
		kfree(f_owner);
	return 0;
}

// Takes no lock, so it may run only when nobody can reach the file any more. Drops the pid
// reference taken by __f_setown.
void file_f_owner_release(struct file *file)
{
	struct fown_struct *f_owner = file->f_owner;
	if (f_owner) {
		put_pid(f_owner->pid);
		kfree(f_owner);
		file->f_owner = nullptr;
	}
}

// Needs an existing record and a pid the caller keeps valid. With force 0 an owner already present
// is kept; a null pid removes the owner.
void __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force)
{
	struct fown_struct *f_owner = READ_ONCE(filp->f_owner);
	if (WARN_ON_ONCE(!f_owner))
		return;

	unsigned long flags;
	write_lock_irqsave(&f_owner->lock, flags);
	if (force || !f_owner->pid) {
		put_pid(f_owner->pid);
		f_owner->pid = get_pid(pid);
		f_owner->pid_type = type;
		// The setter's ids are captured now, so sigio_perm judges later signals by them even if
		// the setter changes its ids. Removing an owner leaves the old ids, which getowner_uids
		// goes on reporting.
		if (pid) {
			const struct cred *cred = current_cred();
			security_file_set_fowner(filp);
			f_owner->uid = cred->uid;
			f_owner->euid = cred->euid;
		}
	}
	write_unlock_irqrestore(&f_owner->lock, flags);
}

// A who of 1234 names a process, -1234 the process group 1234, and 0 removes the owner. A number
// that matches nothing gives -ESRCH and changes nothing.
int f_setown(struct file *filp, int who, int force)
{
	enum pid_type type = PIDTYPE_TGID;
	int ret;

	if (who < 0) {
		/* The group -who; the most negative value has no positive. */
		if (who == -0x7fffffff - 1)
			return -EINVAL;
		type = PIDTYPE_PGID;
		who = -who;
	}
	ret = file_f_owner_allocate(filp);
	if (ret)
		return ret;

	rcu_read_lock();
	struct pid *pid = nullptr;
	if (who) {
		pid = find_vpid(who);
		if (!pid)
			ret = -ESRCH;
	}
	if (!ret)
		__f_setown(filp, pid, type, force);
	rcu_read_unlock();
	return ret;
}

// Drops only the owner; the record, its chosen signal and the setter's ids remain.
void f_delown(struct file *filp)
{
	struct fown_struct *f_owner = READ_ONCE(filp->f_owner);
	if (WARN_ON_ONCE(!f_owner))
		return;
	unsigned long flags;
	write_lock_irqsave(&f_owner->lock, flags);
	put_pid(f_owner->pid);
	f_owner->pid = nullptr;
	f_owner->pid_type = PIDTYPE_TGID;
	write_unlock_irqrestore(&f_owner->lock, flags);
}

// The inverse of f_setown: process 500 is reported as 500 and group 500 as -500.
pid_t f_getown(struct file *filp)
{
	struct fown_struct *f_owner = READ_ONCE(filp->f_owner);
	pid_t pid = 0;

	if (!f_owner)
		return 0;
	unsigned long flags;
	read_lock_irqsave(&f_owner->lock, flags);
	rcu_read_lock();
	pid = owner_nr(f_owner);
	if (f_owner->pid_type == PIDTYPE_PGID)
		pid = -pid;
	rcu_read_unlock();
	read_unlock_irqrestore(&f_owner->lock, flags);
	return pid;
}

// arg is a number or a user pointer depending on cmd. Lock structures are read in native layout,
// so compat callers must have theirs handled by compat_fcntl_body first. The caller keeps filp
// alive throughout.
long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
	void __user *argp = (void __user *)arg;
	struct flock flock;
	long err = -EINVAL;

	switch (cmd) {
	case F_DUPFD:
		return f_dupfd((unsigned int)arg, filp, 0);
	case F_DUPFD_CLOEXEC:
		return f_dupfd((unsigned int)arg, filp, OF_CLOEXEC);
	case F_DUPFD_QUERY:
		return dupfd_query(arg, filp);
	case F_CREATED_QUERY:
		return (filp->f_mode & FM_CREATED) ? 1 : 0;
	case F_GETFD:
		// Close-on-exec belongs to the descriptor, not to the open file, so duplicates of fd each
		// have their own setting.
		return get_close_on_exec((unsigned int)fd) ? FD_CLOEXEC : 0;
	case F_SETFD:
		set_close_on_exec((unsigned int)fd, (int)(arg & FD_CLOEXEC));
		return 0;
	case F_GETFL:
		return filp->f_flags;
	case F_SETFL:
		return setfl(fd, filp, (unsigned int)arg);
	case F_GETLK:
	case F_OFD_GETLK:
		if (copy_from_user(&flock, argp, sizeof(flock)))
			return -EFAULT;
		err = fcntl_getlk(filp, cmd, &flock);
		if (!err && copy_to_user(argp, &flock, sizeof(flock)))
			return -EFAULT;
		return err;
	case F_SETLK:
	case F_SETLKW:
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		if (copy_from_user(&flock, argp, sizeof(flock)))
			return -EFAULT;
		return fcntl_setlk((unsigned int)fd, filp, cmd, &flock);
	case F_GETOWN:
		return f_getown(filp);
	case F_SETOWN:
		return f_setown(filp, (int)arg, 1);
	case F_GETOWN_EX:
		return getown_ex(filp, arg);
	case F_SETOWN_EX:
		return setown_ex(filp, arg);
	case F_GETOWNER_UIDS:
		return getowner_uids(filp, arg);
	case F_GETSIG: {
		struct fown_struct *f_owner = READ_ONCE(filp->f_owner);
		return f_owner ? f_owner->signum : 0;
	}
	case F_SETSIG: {
		/* 0 restores the default signal. */
		if (arg > 64)
			return -EINVAL;
		// The signal may be chosen before any owner exists; nothing is sent until send_sigio finds
		// a pid. arg is unsigned, so the range test above refuses negative numbers as well.
		err = file_f_owner_allocate(filp);
		if (!err)
			filp->f_owner->signum = (int)arg;
		return err;
	}
	case F_GETLEASE:
		return fcntl_getlease(filp);
	case F_SETLEASE:
		return fcntl_setlease((unsigned int)fd, filp, (int)arg);
	case F_NOTIFY:
		return fcntl_dirnotify(fd, filp, (unsigned int)arg);
	case F_SETPIPE_SZ:
	case F_GETPIPE_SZ:
		return pipe_fcntl(filp, cmd, (unsigned int)arg);
	case F_ADD_SEALS:
	case F_GET_SEALS:
		return memfd_fcntl(filp, cmd, (unsigned int)arg);
	case F_GET_RW_HINT:
	case F_SET_RW_HINT:
		return rw_hint(filp, cmd, arg);
	default:
		return -EINVAL;
	}
}

long ksys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	return fcntl_entry(fd, cmd, arg, [&](struct file *filp) { return do_fcntl((int)fd, cmd, arg, filp); });
}

long do_compat_fcntl64(unsigned int fd, unsigned int cmd, u32 arg)
{
	return fcntl_entry(fd, cmd, arg, [&](struct file *filp) { return compat_fcntl_body(fd, cmd, arg, filp); });
}

// The older compat entry refuses the 64-bit lock commands before looking at fd, so they give
// -EINVAL even for a closed descriptor.
long kcompat_sys_fcntl(unsigned int fd, unsigned int cmd, u32 arg)
{
	switch (cmd) {
	case F_GETLK64_32:
	case F_SETLK64_32:
	case F_SETLKW64_32:
	case F_OFD_GETLK:
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		return -EINVAL;
	}
	return do_compat_fcntl64(fd, cmd, arg);
}

// May sleep, so it must be called before f_lock and fasync_lock are taken.
struct fasync_struct *fasync_alloc(void)
{
	if (!READ_ONCE(fasync_cache)) {
		struct kmem_cache *c = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0, 0, nullptr);
		if (!c)
			return nullptr;
		struct kmem_cache *expected = nullptr;
		// When two first callers race, the loser destroys its own cache, and both allocate from
		// the published one.
		if (!__atomic_compare_exchange_n(&fasync_cache, &expected, c, false, __ATOMIC_ACQ_REL,
						 __ATOMIC_ACQUIRE))
			kmem_cache_destroy(c);
	}
	return (struct fasync_struct *)kmem_cache_alloc(fasync_cache, GFP_KERNEL);
}

// Direct use is only for entries that were never linked; linked ones go through fasync_free_rcu.
void fasync_free(struct fasync_struct *fa) { kmem_cache_free(fasync_cache, fa); }

static void fasync_free_rcu(struct rcu_head *head)
{
	fasync_free(container_of(head, struct fasync_struct, fa_rcu));
}

// Returns 1 when an entry was removed and 0 when the file was not on the list.
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp)
{
	struct fasync_struct *fa, **fp;
	int result = 0;

	spin_lock(&filp->f_lock);
	spin_lock(&fasync_lock);
	for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
		if (fa->fa_file != filp)
			continue;
		write_lock_irq(&fa->fa_lock);
		// Taking fa_lock for writing waits out a kill_fasync that is using the file, and later
		// walkers see null and skip the entry. The file can thus go away before the entry itself
		// is freed.
		fa->fa_file = nullptr;
		write_unlock_irq(&fa->fa_lock);
		*fp = fa->fa_next;
		// The entry's own fa_next is left intact, so a walker standing on it still reaches the
		// rest of the list.
		call_rcu(&fa->fa_rcu, fasync_free_rcu);
		filp->f_flags &= ~OF_ASYNC;
		result = 1;
		break;
	}
	spin_unlock(&fasync_lock);
	spin_unlock(&filp->f_lock);
	return result;
}

// Returns the existing entry when the file is already listed, or null when new_entry was linked.
// In the first case new_entry is untouched and still belongs to the caller.
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
					  struct fasync_struct *new_entry)
{
	struct fasync_struct *fa, **fp;

	spin_lock(&filp->f_lock);
	spin_lock(&fasync_lock);
	for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
		if (fa->fa_file != filp)
			continue;
		write_lock_irq(&fa->fa_lock);
		// A file appears at most once per list, so a repeated request only updates the descriptor
		// number that signals will report.
		fa->fa_fd = fd;
		write_unlock_irq(&fa->fa_lock);
		goto out;
	}
	rwlock_init(&new_entry->fa_lock);
	new_entry->magic = FASYNC_MAGIC;
	new_entry->fa_file = filp;
	new_entry->fa_fd = fd;
	new_entry->fa_next = *fapp;
	// Makes the entry visible to lock-free walkers, so all its fields must be set before this.
	rcu_assign_pointer(*fapp, new_entry);
	filp->f_flags |= OF_ASYNC;
out:
	spin_unlock(&fasync_lock);
	spin_unlock(&filp->f_lock);
	return fa;
}

// Returns 1 when the list changed, 0 when it did not, and -ENOMEM when no entry could be
// allocated.
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
	if (!on)
		return fasync_remove_entry(filp, fapp);

	struct fasync_struct *new_entry = fasync_alloc();
	if (!new_entry)
		return -ENOMEM;
	if (fasync_insert_entry(fd, filp, fapp, new_entry)) {
		fasync_free(new_entry);
		return 0;
	}
	return 1;
}

} // extern "C"

/* Calls deliver for every task the owner names: the one task of a thread
 * or a process, every member of a process group or a session. Caller
 * holds the owner record's lock. */
template <typename Deliver> static void for_each_owner_task(struct fown_struct *fown, Deliver deliver)
{
	// Callers must have checked that pid is not null.
	enum pid_type type = fown->pid_type;
	struct pid *pid = fown->pid;
	struct task_struct *p;

	rcu_read_lock();
	if (type <= PIDTYPE_TGID) {
		// A process is found through its leader, whose thread number equals the process number;
		// the type handed to deliver decides whether the signal is for that thread or the whole
		// process.
		p = pid_task(pid, PIDTYPE_PID);
		if (p)
			deliver(p, type);
	} else if (type == PIDTYPE_PGID) {
		hlist_for_each_entry_rcu(p, &pid->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID])
			deliver(p, type);
	} else {
		hlist_for_each_entry_rcu(p, &pid->tasks[PIDTYPE_SID], pid_links[PIDTYPE_SID])
			deliver(p, type);
	}
	rcu_read_unlock();
}

extern "C" {

void send_sigio(struct fown_struct *fown, int fd, int band)
{
	unsigned long flags;

	// Held across the whole delivery, so the pid and the setter's ids cannot change between the
	// permission check and the send.
	read_lock_irqsave(&fown->lock, flags);
	if (fown->pid)
		for_each_owner_task(fown, [&](struct task_struct *p, enum pid_type type) {
			// band is really a POLL_ reason here; send_sigio_to_task looks up the band bits.
			send_sigio_to_task(p, fown, fd, band, type);
		});
	read_unlock_irqrestore(&fown->lock, flags);
}

/* 1 when the file has an owner; only the tasks the owner's setter may
 * signal receive SIGURG. */
int send_sigurg(struct file *file)
{
	struct fown_struct *fown = READ_ONCE(file->f_owner);
	unsigned long flags;
	int ret = 0;

	if (!fown)
		return 0;
	read_lock_irqsave(&fown->lock, flags);
	if (fown->pid) {
		// Set before the permission checks, so the result is 1 even if no task may be signalled.
		ret = 1;
		for_each_owner_task(fown, [&](struct task_struct *p, enum pid_type type) {
			if (sigio_perm(p, fown, SIGURG))
				do_send_sig_info(SIGURG, SINFO_PRIV, p, type);
		});
	}
	read_unlock_irqrestore(&fown->lock, flags);
	return ret;
}

// sig is only compared with SIGURG; the signal actually sent comes from the owner record. Locks
// nest as fa_lock, then the owner's lock.
void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
	/* Lock-free test first: most lists are empty. */
	if (!READ_ONCE(*fp))
		return;
	rcu_read_lock();
	for (struct fasync_struct *fa = rcu_dereference(*fp); fa; fa = rcu_dereference(fa->fa_next)) {
		// The next pointer of such an entry cannot be relied on either, so the walk ends.
		if (fa->magic != FASYNC_MAGIC) {
			pr_err("kill_fasync: bad magic number in fasync_struct!\n");
			break;
		}
		unsigned long flags;
		read_lock_irqsave(&fa->fa_lock, flags);
		// Null means fasync_remove_entry has already unlinked this entry while the walk was under
		// way.
		if (fa->fa_file) {
			struct fown_struct *fown = READ_ONCE(fa->fa_file->f_owner);
			/* SIGURG reaches owners through send_sigurg; here only
			 * those that chose a signal with F_SETSIG hear of it. */
			if (fown && !(sig == SIGURG && fown->signum == 0))
				send_sigio(fown, fa->fa_fd, band);
		}
		read_unlock_irqrestore(&fa->fa_lock, flags);
	}
	rcu_read_unlock();
}

} // extern "C"

using fs_calls::uptr;

// The third argument stays at full width because it may be a pointer; the compat entries below cut
// it to 32 bits.
FS_CALL(fcntl, { return ksys_fcntl((unsigned int)arg(regs, 0), (unsigned int)arg(regs, 1), arg(regs, 2)); })
FS_COMPAT_CALL(fcntl64, {
	return do_compat_fcntl64((unsigned int)arg(regs, 0), (unsigned int)arg(regs, 1), (u32)arg(regs, 2));
})
FS_COMPAT_CALL(fcntl, {
	return kcompat_sys_fcntl((unsigned int)arg(regs, 0), (unsigned int)arg(regs, 1), (u32)arg(regs, 2));
})
