// The identity calls of 32-bit programs built for 16-bit user and group
// IDs: incoming IDs are widened (0xffff standing for -1), the 32-bit calls
// do the work, and outgoing IDs too large for 16 bits are reported as the
// overflow ID.
#include <arch/ptrace.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/sys.h>
#include <korvu/uaccess.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/fcntl.h>

namespace {

// Adapts 16-bit identity calls in two layers. The __ia32_sys_ entries unpack registers into typed
// arguments, and the __do_sys_ functions widen incoming IDs before handing them to the 32-bit
// calls. On the way out, the getters map kernel IDs into the caller's user namespace and then
// narrow them, so an ID with no mapping there and one too large for 16 bits both come out as an
// overflow ID.
old_uid_t narrow_uid(kuid_t uid) { return high2lowuid(from_kuid_munged(current_user_ns(), uid)); }
old_gid_t narrow_gid(kgid_t gid) { return high2lowgid(from_kgid_munged(current_user_ns(), gid)); }

/* Real, effective and saved, in that order, stopping at the first fault. */
long put_three(old_uid_t __user *a, old_uid_t __user *b, old_uid_t __user *c, old_uid_t va, old_uid_t vb,
	       old_uid_t vc)
{
	// Short-circuiting means a fault on b leaves a already written and c untouched.
	if (put_user(va, a) || put_user(vb, b) || put_user(vc, c))
		return -EFAULT;
	return 0;
}

} // namespace

extern "C" {

// Widening matters for the "leave unchanged" value: user 0xffff becomes 0xffffffff and keeps the
// owner, while 1000 stays 1000. With flags 0 a final symbolic link is followed.
long __do_sys_chown16(const char __user *filename, old_uid_t user, old_gid_t group)
{
	return do_fchownat(AT_FDCWD, filename, low2highuid(user), low2highgid(group), 0);
}

// Differs from chown16 only in the flag, which changes the link itself instead of its target.
long __do_sys_lchown16(const char __user *filename, old_uid_t user, old_gid_t group)
{
	return do_fchownat(AT_FDCWD, filename, low2highuid(user), low2highgid(group), AT_SYMLINK_NOFOLLOW);
}

long __do_sys_fchown16(unsigned int fd, old_uid_t user, old_gid_t group)
{
	return ksys_fchown(fd, low2highuid(user), low2highgid(group));
}

// An argument of 0xffff reaches the 32-bit call as -1, not as the ordinary ID 65535.
long __do_sys_setuid16(old_uid_t uid) { return __sys_setuid(low2highuid(uid)); }
long __do_sys_setgid16(old_gid_t gid) { return __sys_setgid(low2highgid(gid)); }
// Each ID is widened separately, so (0xffff, 1000) leaves the real ID alone and sets the effective
// one to 1000.
long __do_sys_setreuid16(old_uid_t ruid, old_uid_t euid) { return __sys_setreuid(low2highuid(ruid), low2highuid(euid)); }
long __do_sys_setregid16(old_gid_t rgid, old_gid_t egid) { return __sys_setregid(low2highgid(rgid), low2highgid(egid)); }

long __do_sys_setresuid16(old_uid_t ruid, old_uid_t euid, old_uid_t suid)
{
	return __sys_setresuid(low2highuid(ruid), low2highuid(euid), low2highuid(suid));
}

long __do_sys_setresgid16(old_gid_t rgid, old_gid_t egid, old_gid_t sgid)
{
	return __sys_setresgid(low2highgid(rgid), low2highgid(egid), low2highgid(sgid));
}

/* The previous file-system ID comes back whole, as the 32-bit call gives it. */
long __do_sys_setfsuid16(old_uid_t uid) { return __sys_setfsuid(low2highuid(uid)); }
// Not passed through narrow_gid: a previous ID of 70000 returns as 70000, where getgid16 would
// give the overflow ID.
long __do_sys_setfsgid16(old_gid_t gid) { return __sys_setfsgid(low2highgid(gid)); }

// The narrowed ID is unsigned, so widening it to long keeps it between 0 and 65535 and it cannot
// look like a negative error code.
long __do_sys_getuid16(void) { return narrow_uid(current_uid()); }
long __do_sys_geteuid16(void) { return narrow_uid(current_cred()->euid); }
long __do_sys_getgid16(void) { return narrow_gid(current_cred()->gid); }
long __do_sys_getegid16(void) { return narrow_gid(current_cred()->egid); }

long __do_sys_getresuid16(old_uid_t __user *ruidp, old_uid_t __user *euidp, old_uid_t __user *suidp)
{
	// Reading one credential set for all three values keeps them consistent with each other.
	const struct cred *cred = current_cred();

	return put_three(ruidp, euidp, suidp, narrow_uid(cred->uid), narrow_uid(cred->euid), narrow_uid(cred->suid));
}

long __do_sys_getresgid16(old_gid_t __user *rgidp, old_gid_t __user *egidp, old_gid_t __user *sgidp)
{
	const struct cred *cred = current_cred();

	// Group IDs can use put_three because both 16-bit ID types are the same underlying type.
	return put_three(rgidp, egidp, sgidp, narrow_gid(cred->gid), narrow_gid(cred->egid), narrow_gid(cred->sgid));
}

/* The 32-bit entries: arguments in the low halves of bx, cx and dx. */
#define ARG0(t) ((t)(unsigned long)(u32)regs->bx)
// The cast to u32 clears the upper half, so a pointer argument is zero-extended. Casting on to a
// 16-bit ID drops the next 16 bits too: 0x1ffff arrives as 0xffff and is then widened to -1. The
// macros need a parameter named regs in scope.
#define ARG1(t) ((t)(unsigned long)(u32)regs->cx)
#define ARG2(t) ((t)(unsigned long)(u32)regs->dx)

long __ia32_sys_chown16(const struct pt_regs *regs)
{
	return __do_sys_chown16(ARG0(const char __user *), ARG1(old_uid_t), ARG2(old_gid_t));
}
long __ia32_sys_lchown16(const struct pt_regs *regs)
{
	return __do_sys_lchown16(ARG0(const char __user *), ARG1(old_uid_t), ARG2(old_gid_t));
}
long __ia32_sys_fchown16(const struct pt_regs *regs)
{
	return __do_sys_fchown16(ARG0(unsigned int), ARG1(old_uid_t), ARG2(old_gid_t));
}
long __ia32_sys_setuid16(const struct pt_regs *regs) { return __do_sys_setuid16(ARG0(old_uid_t)); }
long __ia32_sys_setgid16(const struct pt_regs *regs) { return __do_sys_setgid16(ARG0(old_gid_t)); }
long __ia32_sys_setreuid16(const struct pt_regs *regs) { return __do_sys_setreuid16(ARG0(old_uid_t), ARG1(old_uid_t)); }
long __ia32_sys_setregid16(const struct pt_regs *regs) { return __do_sys_setregid16(ARG0(old_gid_t), ARG1(old_gid_t)); }
long __ia32_sys_setresuid16(const struct pt_regs *regs)
{
	return __do_sys_setresuid16(ARG0(old_uid_t), ARG1(old_uid_t), ARG2(old_uid_t));
}
long __ia32_sys_setresgid16(const struct pt_regs *regs)
{
	return __do_sys_setresgid16(ARG0(old_gid_t), ARG1(old_gid_t), ARG2(old_gid_t));
}
long __ia32_sys_setfsuid16(const struct pt_regs *regs) { return __do_sys_setfsuid16(ARG0(old_uid_t)); }
long __ia32_sys_setfsgid16(const struct pt_regs *regs) { return __do_sys_setfsgid16(ARG0(old_gid_t)); }
// The calls without arguments leave regs unnamed, as no ARG macro is used.
long __ia32_sys_getuid16(const struct pt_regs *) { return __do_sys_getuid16(); }
long __ia32_sys_geteuid16(const struct pt_regs *) { return __do_sys_geteuid16(); }
long __ia32_sys_getgid16(const struct pt_regs *) { return __do_sys_getgid16(); }
long __ia32_sys_getegid16(const struct pt_regs *) { return __do_sys_getegid16(); }
long __ia32_sys_getresuid16(const struct pt_regs *regs)
{
	// The three registers hold user addresses, which put_three writes through with put_user.
	return __do_sys_getresuid16(ARG0(old_uid_t __user *), ARG1(old_uid_t __user *), ARG2(old_uid_t __user *));
}
long __ia32_sys_getresgid16(const struct pt_regs *regs)
{
	return __do_sys_getresgid16(ARG0(old_gid_t __user *), ARG1(old_gid_t __user *), ARG2(old_gid_t __user *));
}
// The count goes back to signed through the int cast, so 0xffffffff in bx arrives as -1, not as a
// huge positive number.
long __ia32_sys_getgroups16(const struct pt_regs *regs) { return __do_sys_getgroups16(ARG0(int), ARG1(old_gid_t __user *)); }
long __ia32_sys_setgroups16(const struct pt_regs *regs) { return __do_sys_setgroups16(ARG0(int), ARG1(old_gid_t __user *)); }

} // extern "C"
