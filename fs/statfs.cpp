/* statfs, fstatfs and ustat: a file system's usage copied out in the
 * records programs ask for. The usage itself is gathered by
 * user_statfs, fd_statfs and statfs_by_dentry. */
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/kdev_t.h>
#include <korvu/stat_calls.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

#include "fs_calls.h"

namespace {

/* The native records hold every kstatfs field at its full width. */
template <typename Rec> int put_native(const struct kstatfs *st, Rec __user *p)
{
	Rec buf;

	// Clears padding and any field not assigned below, since the whole record is copied to the
	// program.
	memset(&buf, 0, sizeof(buf));
	buf.f_type = st->f_type;
	buf.f_bsize = st->f_bsize;
	buf.f_blocks = st->f_blocks;
	buf.f_bfree = st->f_bfree;
	buf.f_bavail = st->f_bavail;
	buf.f_files = st->f_files;
	buf.f_ffree = st->f_ffree;
	buf.f_fsid.val[0] = st->f_fsid.val[0];
	buf.f_fsid.val[1] = st->f_fsid.val[1];
	buf.f_namelen = st->f_namelen;
	buf.f_frsize = st->f_frsize;
	buf.f_flags = st->f_flags;
	// statfs_by_dentry zeroes the kstatfs first, so these words are zero unless the file system's
	// own method set them.
	for (int i = 0; i < 4; i++)
		buf.f_spare[i] = st->f_spare[i];
	return copy_to_user(p, &buf, sizeof(buf)) ? -EFAULT : 0;
}

} // namespace

extern "C" {

// The template is instantiated once per record type; the two wrappers give the instances plain C
// names.
int do_statfs_native(struct kstatfs *st, struct statfs __user *p) { return put_native(st, p); }

int do_statfs64(struct kstatfs *st, struct statfs64 __user *p) { return put_native(st, p); }

// Finds a mounted file system by device number instead of by path. With no mount at hand it goes
// to statfs_by_dentry directly, which leaves out the mount flags; ustat has no field for them
// anyway. ubuf is untyped because compat decides which of two layouts is written.
long ksys_ustat(unsigned int dev, void __user *ubuf, bool compat)
{
	struct super_block *s = user_get_super(new_decode_dev(dev), false);
	struct kstatfs sbuf;

	// No file system is mounted from that device, and there is no reference to drop.
	if (!s)
		return -EINVAL;
	int err = statfs_by_dentry(s->s_root, &sbuf);
	// The reference keeps s_root valid during the statfs call, so it is dropped only afterwards,
	// but before the error test so that both outcomes release it.
	drop_super(s);
	if (err)
		return err;

	/* Only the free counts; the name fields stay zero. */
	if (compat) {
		struct compat_ustat tmp;
		memset(&tmp, 0, sizeof(tmp));
		tmp.f_tfree = (s32)sbuf.f_bfree;
		tmp.f_tinode = (u32)sbuf.f_ffree;
		return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
	}
	struct ustat tmp;
	memset(&tmp, 0, sizeof(tmp));
	tmp.f_tfree = (s64)sbuf.f_bfree;
	tmp.f_tinode = sbuf.f_ffree;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// user_statfs has filled the whole kstatfs, f_flags included, when it returns 0; on error the
// record is not read and the user's buffer stays untouched.
long ksys_statfs(const char __user *pathname, struct statfs __user *buf)
{
	struct kstatfs st;
	int error = user_statfs(pathname, &st);
	return error ? error : do_statfs_native(&st, buf);
}

long ksys_fstatfs(unsigned int fd, struct statfs __user *buf)
{
	struct kstatfs st;
	int error = fd_statfs((int)fd, &st);
	return error ? error : do_statfs_native(&st, buf);
}

long ksys_statfs64(const char __user *pathname, size_t sz, struct statfs64 __user *buf)
{
	struct kstatfs st;
	// The program states the size of its record, and anything but an exact match is refused before
	// the path is looked up.
	if (sz != sizeof(*buf))
		return -EINVAL;
	int error = user_statfs(pathname, &st);
	return error ? error : do_statfs64(&st, buf);
}

long ksys_fstatfs64(unsigned int fd, size_t sz, struct statfs64 __user *buf)
{
	struct kstatfs st;
	if (sz != sizeof(*buf))
		return -EINVAL;
	// An invalid descriptor comes back from here as -EBADF, but only if the size was right: a call
	// wrong in both gets -EINVAL.
	int error = fd_statfs((int)fd, &st);
	return error ? error : do_statfs64(&st, buf);
}

} // extern "C"

using fs_calls::uptr;

// The native calls go through the ksys_ functions. The compat statfs and fstatfs gather into a
// kstatfs themselves and narrow it with put_compat_statfs, so they can fail with -EOVERFLOW where
// the native ones succeed. Both ustat forms share ksys_ustat and differ only in the last argument.
FS_CALL(statfs, { return ksys_statfs(uptr<const char>(arg(regs, 0)), uptr<struct statfs>(arg(regs, 1))); })
FS_CALL(fstatfs, { return ksys_fstatfs((unsigned int)arg(regs, 0), uptr<struct statfs>(arg(regs, 1))); })
FS_CALL32(statfs64, {
	return ksys_statfs64(uptr<const char>(arg(regs, 0)), arg(regs, 1), uptr<struct statfs64>(arg(regs, 2)));
})
FS_CALL32(fstatfs64, {
	return ksys_fstatfs64((unsigned int)arg(regs, 0), arg(regs, 1), uptr<struct statfs64>(arg(regs, 2)));
})
FS_CALL(ustat, { return ksys_ustat((unsigned int)arg(regs, 0), uptr<void>(arg(regs, 1)), false); })
FS_COMPAT_CALL(statfs, {
	struct kstatfs st;
	int error = user_statfs(uptr<const char>(arg(regs, 0)), &st);
	return error ? error : put_compat_statfs(uptr<struct compat_statfs>(arg(regs, 1)), &st);
})
FS_COMPAT_CALL(fstatfs, {
	struct kstatfs st;
	int error = fd_statfs((int)arg(regs, 0), &st);
	return error ? error : put_compat_statfs(uptr<struct compat_statfs>(arg(regs, 1)), &st);
})
FS_COMPAT_CALL(statfs64, {
	return kcompat_sys_statfs64(uptr<const char>(arg(regs, 0)), arg(regs, 1),
				    uptr<struct compat_statfs64>(arg(regs, 2)));
})
FS_COMPAT_CALL(fstatfs64, {
	return kcompat_sys_fstatfs64((unsigned int)arg(regs, 0), arg(regs, 1), uptr<struct compat_statfs64>(arg(regs, 2)));
})
FS_COMPAT_CALL(ustat, { return ksys_ustat((unsigned int)arg(regs, 0), uptr<void>(arg(regs, 1)), true); })
