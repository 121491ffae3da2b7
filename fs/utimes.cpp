/* Setting a file's access and modification times, by name or by
 * descriptor, from the four generations of user time records. */
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/stat.h>
#include <korvu/time.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/stat.h>
#include <uapi/korvu/time_types.h>
#include <uapi/korvu/utime.h>

#include "fs_calls.h"
#include "nsops_internal.h"

namespace {

bool nsec_valid(long nsec)
{
	if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
		return true;
	return nsec >= 0 && nsec <= 999999999;
}

/* How one requested time lands in the change record. */
void apply_time(long nsec, const struct timespec64 &t, unsigned int attr, unsigned int set_attr,
		struct timespec64 *dst, unsigned int *valid)
{
	if (nsec == UTIME_OMIT)
		*valid &= ~attr;
	else if (nsec != UTIME_NOW) {
		*dst = t;
		*valid |= set_attr;
	}
}

/* Two timeval-style records: microseconds become nanoseconds, so these
 * forms cannot say "now" or "omit". */
template <typename Rec> long futimesat_common(int dfd, const char __user *filename, const Rec __user *utimes)
{
	struct timespec64 tstimes[2];
	Rec times[2];

	if (!utimes)
		return do_utimes(dfd, filename, nullptr, 0);
	if (copy_from_user(times, utimes, sizeof(times)))
		return -EFAULT;
	for (int i = 0; i < 2; i++) {
		if ((unsigned long)times[i].tv_usec >= 1000000)
			return -EINVAL;
		tstimes[i] = {(time64_t)times[i].tv_sec, (long)times[i].tv_usec * 1000};
	}
	return do_utimes(dfd, filename, tstimes, 0);
}

/* utimensat: both entries omitted is done before any lookup. */
template <typename Get> long utimensat_common(int dfd, const char __user *filename, const void __user *utimes,
					       int flags, Get get)
{
	struct timespec64 tstimes[2];

	if (utimes) {
		if (get(&tstimes[0], utimes, 0) || get(&tstimes[1], utimes, 1))
			return -EFAULT;
		if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
			return 0;
	}
	return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}

template <typename Rec> long utime_common(const char __user *filename, const Rec __user *times)
{
	struct timespec64 tv[2];

	if (times) {
		Rec rec;
		if (copy_from_user(&rec, times, sizeof(rec)))
			return -EFAULT;
		tv[0] = {(time64_t)rec.actime, 0};
		tv[1] = {(time64_t)rec.modtime, 0};
	}
	return do_utimes(AT_FDCWD, filename, times ? tv : nullptr, 0);
}

} // namespace

extern "C" {

int vfs_utimes(const struct path *path, struct timespec64 *times)
{
	struct inode *inode = path->dentry->d_inode;
	struct inode *delegated_inode = nullptr;
	struct iattr newattrs = {};
	int error;

	if (times) {
		if (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec))
			return -EINVAL;
		if (times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
			times = nullptr;
	}

	error = mnt_want_write(path->mnt);
	if (error)
		return error;

	newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
	if (times) {
		apply_time(times[0].tv_nsec, times[0], ATTR_ATIME, ATTR_ATIME_SET, &newattrs.ia_atime,
			   &newattrs.ia_valid);
		apply_time(times[1].tv_nsec, times[1], ATTR_MTIME, ATTR_MTIME_SET, &newattrs.ia_mtime,
			   &newattrs.ia_valid);
		/* Explicit times need ownership, even both omitted. */
		newattrs.ia_valid |= ATTR_TIMES_SET;
	} else {
		newattrs.ia_valid |= ATTR_TOUCH;
	}
	for (;;) {
		inode_lock(inode);
		error = notify_change(mnt_idmap(path->mnt), path->dentry, &newattrs, &delegated_inode);
		inode_unlock(inode);
		if (!delegated_inode)
			break;
		error = break_deleg_wait(&delegated_inode);
		if (error)
			break;
	}
	mnt_drop_write(path->mnt);
	return error;
}

long do_utimes(int dfd, const char __user *filename, struct timespec64 *times, int flags)
{
	if (!filename && dfd != AT_FDCWD) {
		if (flags)
			return -EINVAL;
		struct fd f = fdget((unsigned int)dfd);
		if (fd_empty(f))
			return -EBADF;
		long error = vfs_utimes(&fd_file(f)->f_path, times);
		fdput(f);
		return error;
	}

	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;

	struct path path;
	long error;
retry:
	error = user_path_at(dfd, filename, lookup_flags, &path);
	if (error)
		return error;
	error = vfs_utimes(&path, times);
	path_put(&path);
	if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
	return error;
}

long do_futimesat(int dfd, const char __user *filename, struct __kernel_old_timeval __user *utimes)
{
	return futimesat_common(dfd, filename, utimes);
}

long do_compat_futimesat(int dfd, const char __user *filename, struct old_timeval32 __user *t)
{
	return futimesat_common(dfd, filename, t);
}

long ksys_utimensat(int dfd, const char __user *filename, struct __kernel_timespec __user *utimes, int flags)
{
	return utimensat_common(dfd, filename, utimes, flags, [](struct timespec64 *ts, const void __user *u, int i) {
		return get_timespec64(ts, (const struct __kernel_timespec __user *)u + i);
	});
}

long ksys_utimensat_time32(int dfd, const char __user *filename, struct old_timespec32 __user *utimes, int flags)
{
	return utimensat_common(dfd, filename, utimes, flags, [](struct timespec64 *ts, const void __user *u, int i) {
		return get_old_timespec32(ts, (const struct old_timespec32 __user *)u + i);
	});
}

long ksys_utime(const char __user *filename, struct utimbuf __user *times) { return utime_common(filename, times); }

long ksys_utime32(const char __user *filename, struct old_utimbuf32 __user *times)
{
	return utime_common(filename, times);
}

} // extern "C"

using fs_calls::uptr;

FS_CALL(utimensat, {
	return ksys_utimensat((int)arg(regs, 0), uptr<const char>(arg(regs, 1)),
			      uptr<struct __kernel_timespec>(arg(regs, 2)), (int)arg(regs, 3));
})
FS_CALL32(utimensat_time32, {
	return ksys_utimensat_time32((int)arg(regs, 0), uptr<const char>(arg(regs, 1)),
				     uptr<struct old_timespec32>(arg(regs, 2)), (int)arg(regs, 3));
})
FS_CALL(futimesat, {
	return do_futimesat((int)arg(regs, 0), uptr<const char>(arg(regs, 1)),
			    uptr<struct __kernel_old_timeval>(arg(regs, 2)));
})
FS_CALL32(futimesat_time32, {
	return do_compat_futimesat((int)arg(regs, 0), uptr<const char>(arg(regs, 1)),
				   uptr<struct old_timeval32>(arg(regs, 2)));
})
FS_CALL(utimes, {
	return do_futimesat(AT_FDCWD, uptr<const char>(arg(regs, 0)), uptr<struct __kernel_old_timeval>(arg(regs, 1)));
})
FS_CALL32(utimes_time32, {
	return do_compat_futimesat(AT_FDCWD, uptr<const char>(arg(regs, 0)), uptr<struct old_timeval32>(arg(regs, 1)));
})
FS_CALL(utime, { return ksys_utime(uptr<const char>(arg(regs, 0)), uptr<struct utimbuf>(arg(regs, 1))); })
FS_CALL32(utime32, { return ksys_utime32(uptr<const char>(arg(regs, 0)), uptr<struct old_utimbuf32>(arg(regs, 1))); })
