/* File status and file-system statistics: gathering an inode's attributes
 * into a kstat and a file system's usage into a kstatfs, copying a kstat
 * out in the layout a program asked for, and readlink. */
#include <korvu/blkdev.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/kdev_t.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/stat.h>
#include <korvu/stat_calls.h>
#include <korvu/cred.h>
#include <korvu/security.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

#include "fs_calls.h"
#include "mount.h"
#include "nsops_internal.h"

#ifndef SB_NOATIME
// Takes effect only when the included headers leave the flag undefined. The bit must be the one
// kept in s_flags, since vfs_getattr_nosec tests it there.
#define SB_NOATIME 0x400UL
#endif

namespace {

/* kstatfs.f_flags. */
constexpr long ST_RDONLY = 0x0001;
constexpr long ST_NOSUID = 0x0002;
constexpr long ST_NODEV = 0x0004;
constexpr long ST_NOEXEC = 0x0008;
constexpr long ST_SYNCHRONOUS = 0x0010;
// Set by vfs_statfs on each success, so f_flags is nonzero even for a mount with no other flag.
// The copiers pass f_flags out without translation, which makes these ST_ values part of the
// interface that programs see; renumbering one would change its meaning for them.
constexpr long ST_VALID = 0x0020;
constexpr long ST_MANDLOCK = 0x0040;
constexpr long ST_NOATIME = 0x0400;
constexpr long ST_NODIRATIME = 0x0800;
constexpr long ST_RELATIME = 0x1000;
constexpr long ST_NOSYMFOLLOW = 0x2000;

/* The flags fstatat and statx accept. */
constexpr int statx_valid_flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH | AT_STATX_SYNC_TYPE;

// Mount flags and ST_ flags are numbered independently, so each bit is translated through a table.
// MNT_NODEV with MNT_NOEXEC gives 0x4 | 0x8 = 0xc. A mount flag without a row is dropped, so a new
// one stays invisible to statfs until it gets a row here.
long flags_by_mnt(int mnt_flags)
{
	constexpr struct {
		int mnt;
		long st;
	} table[] = {
		{MNT_READONLY, ST_RDONLY}, {MNT_NOSUID, ST_NOSUID},	    {MNT_NODEV, ST_NODEV},
		{MNT_NOEXEC, ST_NOEXEC},   {MNT_NOATIME, ST_NOATIME},	    {MNT_NODIRATIME, ST_NODIRATIME},
		{MNT_RELATIME, ST_RELATIME}, {MNT_NOSYMFOLLOW, ST_NOSYMFOLLOW},
	};
	long flags = 0;
	for (const auto &e : table)
		if (mnt_flags & e.mnt)
			flags |= e.st;
	return flags;
}

// Covers the flags that belong to the whole file system. Read-only can come from here or from
// flags_by_mnt; vfs_statfs ORs the two, so either one is enough to report ST_RDONLY.
long flags_by_sb(unsigned long s_flags)
{
	long flags = 0;
	if (s_flags & SB_SYNCHRONOUS)
		flags |= ST_SYNCHRONOUS;
	if (s_flags & SB_MANDLOCK)
		flags |= ST_MANDLOCK;
	if (s_flags & SB_RDONLY)
		flags |= ST_RDONLY;
	return flags;
}

// Callers cast signed fields to u64 first, so a negative value becomes a huge one and is refused
// as well.
bool fits_u32(u64 v) { return v <= 0xffffffffull; }

/* A count the file system does not keep is all ones in any width. */
bool count_fits_u32(u64 v) { return fits_u32(v) || v == ~0ull; }

/* The 32-bit statfs64 calls: the caller's record size must be exact. */
template <typename Gather> long statfs64_for_compat(size_t sz, struct compat_statfs64 __user *buf, Gather gather)
{
	struct kstatfs st;

	// A mismatch means the caller was built with another layout, and writing this one could run
	// past its buffer. Testing before gather also means that a bad size costs no path lookup or
	// file-system call.
	if (sz != sizeof(*buf))
		return -EINVAL;
	int error = gather(&st);
	if (!error)
		error = put_compat_statfs64(buf, &st);
	return error;
}

/* Device numbers as the old 16-bit records carry them. */
u16 old_encode_dev(dev_t dev) { return (u16)((MAJOR(dev) << 8) | MINOR(dev)); }

/* A 16-bit id field: ids that do not fit show the overflow id. */
u16 uid_to_16(uid_t uid) { return uid > 0xffff ? (u16)overflowuid : (u16)uid; }
// Without the range test a plain cast would show a different, possibly real, group: 70000 would
// become 70000 - 65536 = 4464.
u16 gid_to_16(gid_t gid) { return gid > 0xffff ? (u16)overflowgid : (u16)gid; }

/* Old stat callers warn a few times per boot. */
int old_stat_warnings = 5;

/* statx mask bits: 31 is reserved, 30 is the kernel's own. */
constexpr u32 statx_reserved = 0x80000000u;

} // namespace

extern "C" {

// Fills the basic fields straight from the in-memory inode, for file systems with no getattr of
// their own. The caller must have zeroed the kstat and set its base result_mask, as
// vfs_getattr_nosec does: this function only ORs into the mask and leaves fields such as btime
// alone.
void generic_fillattr(struct mnt_idmap *idmap, u32 request_mask, struct inode *inode, struct kstat *stat)
{
	// The owner is passed through the mount's id mapping first, so the same inode can show
	// different owners through different mounts.
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
	vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, inode);

	stat->dev = inode->i_sb->s_dev;
	stat->ino = inode->i_ino;
	stat->mode = inode->i_mode;
	stat->nlink = inode->i_nlink;
	stat->uid = vfsuid_into_kuid(vfsuid);
	stat->gid = vfsgid_into_kgid(vfsgid);
	stat->rdev = inode->i_rdev;
	stat->size = inode->i_size;
	stat->atime = inode_get_atime(inode);
	stat->mtime = inode_get_mtime(inode);
	stat->ctime = inode_get_ctime(inode);
	// i_blkbits is a shift count: 12 gives a block size of 4096.
	stat->blksize = 1u << inode->i_blkbits;
	stat->blocks = inode->i_blocks;

	// The cookie needs both a caller that asked for it and a file system that keeps a version
	// counter. statx_check strips the request bit, so a statx from user space does not get this
	// far.
	if ((request_mask & STATX_CHANGE_COOKIE) && (inode->i_sb->s_flags & SB_I_VERSION)) {
		stat->result_mask |= STATX_CHANGE_COOKIE;
		stat->change_cookie = inode_query_iversion(inode);
	}
}

// attributes holds the values and attributes_mask says which of them are known. Setting both mask
// bits unconditionally lets a reader take a clear bit as "not immutable" instead of "not
// reported".
void generic_fill_statx_attr(struct inode *inode, struct kstat *stat)
{
	if (inode->i_flags & S_IMMUTABLE)
		stat->attributes |= STATX_ATTR_IMMUTABLE;
	if (inode->i_flags & S_APPEND)
		stat->attributes |= STATX_ATTR_APPEND;
	stat->attributes_mask |= STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
}

void generic_fill_statx_atomic_writes(struct kstat *stat, unsigned int unit_min, unsigned int unit_max)
{
	/* Say that the limits are known even when atomic writes are not
	 * supported. */
	stat->result_mask |= STATX_WRITE_ATOMIC;
	stat->attributes_mask |= STATX_ATTR_WRITE_ATOMIC;
	// A unit_min of zero means no support: the limits stay as the caller left them and the
	// attribute bit stays clear, while the mask bits above still mark the answer as known. With
	// 4096 and 16384, those become the limits, with a single segment per write.
	if (unit_min) {
		stat->atomic_write_unit_min = unit_min;
		stat->atomic_write_unit_max = unit_max;
		stat->atomic_write_segments_max = 1;
		stat->attributes |= STATX_ATTR_WRITE_ATOMIC;
	}
}

// The common core of all the stat paths, without the security hook: callers must have made that
// check already, as vfs_getattr and vfs_fstat do. The generic parts go in first, then the file
// system's getattr or generic_fillattr completes the record.
int vfs_getattr_nosec(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
	struct mnt_idmap *idmap;
	struct inode *inode = d_backing_inode(path->dentry);

	// Must come before anything else touches the kstat, because the code below and the fill
	// helpers only OR bits in, and fields that a file system does not know have to read as zero.
	memset(stat, 0, sizeof(*stat));
	stat->result_mask |= STATX_BASIC_STATS;
	query_flags &= AT_STATX_SYNC_TYPE;

	// With access times switched off for the whole file system, the stored atime is not kept
	// current, so it is not advertised as valid. The field itself may still be filled.
	if (inode->i_sb->s_flags & SB_NOATIME)
		stat->result_mask &= ~STATX_ATIME;

	if (IS_AUTOMOUNT(inode))
		stat->attributes |= STATX_ATTR_AUTOMOUNT;
	if (inode->i_flags & S_DAX)
		stat->attributes |= STATX_ATTR_DAX;
	stat->attributes_mask |= STATX_ATTR_AUTOMOUNT | STATX_ATTR_DAX;

	idmap = mnt_idmap(path->mnt);
	// AT_GETATTR_NOSEC tells the method that the security check is done, so that a file system
	// stacked on another need not repeat it below. The masking above removed all but the sync
	// bits, so this flag can only come from here.
	if (inode->i_op->getattr)
		return inode->i_op->getattr(idmap, path, stat, request_mask, query_flags | AT_GETATTR_NOSEC);

	generic_fillattr(idmap, request_mask, inode, stat);
	return 0;
}

int vfs_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
	if (WARN_ON_ONCE(query_flags & AT_GETATTR_NOSEC))
		return -EPERM;

	int retval = security_inode_getattr(path);
	if (retval)
		return retval;
	return vfs_getattr_nosec(path, stat, request_mask, query_flags);
}

// Fetches attributes through an open descriptor. There is no name to resolve, hence no -ESTALE
// retry as in vfs_statx.
int vfs_fstat(int fd, struct kstat *stat)
{
	struct fd f = fdget_raw(fd);
	if (fd_empty(f))
		return -EBADF;

	struct file *file = fd_file(f);
	int error = security_inode_getattr(&file->f_path);
	if (!error)
		error = vfs_getattr_nosec(&file->f_path, stat, STATX_BASIC_STATS, 0);
	// The path belongs to the open file, so the reference is held until getattr has finished with
	// it, on failure as well as success.
	fdput(f);
	return error;
}

// Two of the AT_ flags are negative and their LOOKUP_ counterparts positive, so flags of 0 give
// LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, while AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT gives 0. The
// result serves both getname_flags and the lookup, so that an empty name is accepted by both or by
// neither.
int getname_statx_lookup_flags(int flags)
{
	int lookup_flags = 0;

	if (!(flags & AT_SYMLINK_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW;
	if (!(flags & AT_NO_AUTOMOUNT))
		lookup_flags |= LOOKUP_AUTOMOUNT;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;
	return lookup_flags;
}

int vfs_statx_path(const struct path *path, int flags, struct kstat *stat, u32 request_mask)
{
	int error = vfs_getattr(path, stat, request_mask, flags);

	/* A device node reports its device's I/O limits. */
	if (!error && S_ISBLK(stat->mode))
		bdev_statx(path, stat, request_mask);
	/* The mount fields are filled even when getattr failed. */
	if (request_mask & STATX_MNT_ID_UNIQUE) {
		// Both kinds of id share the one mnt_id field. The result_mask bit tells the reader which
		// kind it got, so the field and the bit must be set together.
		stat->mnt_id = real_mount(path->mnt)->mnt_id_unique;
		stat->result_mask |= STATX_MNT_ID_UNIQUE;
	} else {
		stat->mnt_id = real_mount(path->mnt)->mnt_id;
		stat->result_mask |= STATX_MNT_ID;
	}
	// The comparison is with the root of this mount, not of the file system: if a subdirectory is
	// bind mounted, that subdirectory counts as a mount root when reached through the bind mount.
	if (path->mnt->mnt_root == path->dentry)
		stat->attributes |= STATX_ATTR_MOUNT_ROOT;
	stat->attributes_mask |= STATX_ATTR_MOUNT_ROOT;
	return error;
}

int vfs_statx(int dfd, struct filename *filename, int flags, struct kstat *stat, u32 request_mask)
{
	struct path path;
	unsigned int lookup_flags = getname_statx_lookup_flags(flags);
	int error;

	// Unknown flags are refused before the lookup. This also keeps AT_GETATTR_NOSEC, which is not
	// in the accepted set, from reaching vfs_getattr.
	if (flags & ~statx_valid_flags)
		return -EINVAL;
retry:
	error = filename_lookup(dfd, filename, lookup_flags, &path, nullptr);
	if (error)
		return error;
	error = vfs_statx_path(&path, flags, stat, request_mask);
	path_put(&path);
	// A stale handle found by getattr earns one more lookup, this time with cached names
	// revalidated. LOOKUP_REVAL doubles as the marker that the retry has been used, so the loop
	// runs at most twice. The path is released before jumping back, as the next lookup fills it
	// anew.
	if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
	return error;
}

int vfs_fstatat(int dfd, const char __user *filename, struct kstat *stat, int flags)
{
	/* An empty name with AT_EMPTY_PATH alone is fstat, without copying
	 * the name. */
	if (flags == AT_EMPTY_PATH && dfd >= 0) {
		char c = 0;
		// A null name or a readable first byte of zero selects the descriptor. If the byte cannot
		// be read, the test fails and the ordinary name path below deals with the bad pointer.
		if (!filename || (!get_user(c, (char __user *)filename) && c == '\0'))
			return vfs_fstat(dfd, stat);
	}
	// The stat family does not set off an automount on the last component. Adding the flag before
	// the conversion keeps LOOKUP_AUTOMOUNT out of the lookup; statx, by contrast, leaves that
	// choice to its caller.
	int statx_flags = flags | AT_NO_AUTOMOUNT;
	struct filename *name = getname_flags(filename, getname_statx_lookup_flags(statx_flags));
	int ret = vfs_statx(dfd, name, statx_flags, stat, STATX_BASIC_STATS);
	putname(name);
	return ret;
}

// Asks the file system for its usage. f_flags is not completed here, since a dentry does not say
// through which mount it was reached; vfs_statfs adds that part.
int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf)
{
	if (!dentry->d_sb->s_op->statfs)
		return -ENOSYS;

	memset(buf, 0, sizeof(*buf));
	int retval = security_sb_statfs(dentry);
	if (retval)
		return retval;
	retval = dentry->d_sb->s_op->statfs(dentry, buf);
	// Zero here means that the file system did not report a fragment size. Programs multiply the
	// block counts by f_frsize, so the block size stands in: f_bsize 4096 with f_frsize 0 yields
	// 4096 for both.
	if (retval == 0 && buf->f_frsize == 0)
		buf->f_frsize = buf->f_bsize;
	return retval;
}

int vfs_get_fsid(struct dentry *dentry, kernel_fsid_t *fsid)
{
	// The id comes only as part of a full statfs, so the rest of the record is gathered and thrown
	// away. The caller's fsid is written on success only.
	struct kstatfs st;
	int error = statfs_by_dentry(dentry, &st);
	if (error)
		return error;
	*fsid = st.f_fsid;
	return 0;
}

int vfs_statfs(const struct path *path, struct kstatfs *buf)
{
	int error = statfs_by_dentry(path->dentry, buf);
	// A read-only, nosuid mount yields 0x20 | 0x1 | 0x2 = 0x23. This assignment replaces whatever
	// the file system's own method left in f_flags.
	if (!error)
		buf->f_flags = ST_VALID | flags_by_mnt(path->mnt->mnt_flags) | flags_by_sb(path->mnt->mnt_sb->s_flags);
	return error;
}

int user_statfs(const char __user *pathname, struct kstatfs *st)
{
	struct path path;
	// Links are followed and automounts triggered, so the answer describes the file system that is
	// mounted at the name and not the one holding the mount point.
	unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT;
	int error;
retry:
	error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
	if (error)
		return error;
	error = vfs_statfs(&path, st);
	path_put(&path);
	// One retry as in vfs_statx, except that the name is taken from user memory again on the
	// second pass.
	if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
	return error;
}

int fd_statfs(int fd, struct kstatfs *st)
{
	struct fd f = fdget_raw(fd);
	if (fd_empty(f))
		return -EBADF;
	int error = vfs_statfs(&fd_file(f)->f_path, st);
	fdput(f);
	return error;
}

// All counts in this record are 32 bits wide. A file system of 4294967296 blocks, 16 TiB at 4096
// bytes each, gets -EOVERFLOW instead of a block count of 0. An f_files of all ones passes and
// narrows to 0xffffffff, which keeps its meaning of "not known".
int put_compat_statfs(struct compat_statfs __user *ubuf, const struct kstatfs *kbuf)
{
	struct compat_statfs buf;

	if (!fits_u32(kbuf->f_blocks) || !fits_u32(kbuf->f_bfree) || !fits_u32(kbuf->f_bavail) ||
	    !fits_u32((u64)kbuf->f_bsize) || !fits_u32((u64)kbuf->f_frsize))
		return -EOVERFLOW;
	if (!count_fits_u32(kbuf->f_files) || !count_fits_u32(kbuf->f_ffree))
		return -EOVERFLOW;

	memset(&buf, 0, sizeof(buf));
	buf.f_type = (u32)kbuf->f_type;
	buf.f_bsize = (u32)kbuf->f_bsize;
	buf.f_blocks = (u32)kbuf->f_blocks;
	buf.f_bfree = (u32)kbuf->f_bfree;
	buf.f_bavail = (u32)kbuf->f_bavail;
	buf.f_files = (u32)kbuf->f_files;
	buf.f_ffree = (u32)kbuf->f_ffree;
	buf.f_fsid = kbuf->f_fsid;
	buf.f_namelen = (u32)kbuf->f_namelen;
	buf.f_frsize = (u32)kbuf->f_frsize;
	buf.f_flags = (u32)kbuf->f_flags;
	if (copy_to_user(ubuf, &buf, sizeof(buf)))
		return -EFAULT;
	return 0;
}

// Here the block and file counts stay 64 bits wide, so only the two size fields can overflow. This
// is the record for file systems too large for put_compat_statfs.
int put_compat_statfs64(struct compat_statfs64 __user *ubuf, const struct kstatfs *kbuf)
{
	struct compat_statfs64 buf;

	if (!fits_u32((u64)kbuf->f_bsize) || !fits_u32((u64)kbuf->f_frsize))
		return -EOVERFLOW;

	memset(&buf, 0, sizeof(buf));
	buf.f_type = (u32)kbuf->f_type;
	buf.f_bsize = (u32)kbuf->f_bsize;
	buf.f_blocks = kbuf->f_blocks;
	buf.f_bfree = kbuf->f_bfree;
	buf.f_bavail = kbuf->f_bavail;
	buf.f_files = kbuf->f_files;
	buf.f_ffree = kbuf->f_ffree;
	buf.f_fsid = kbuf->f_fsid;
	buf.f_namelen = (u32)kbuf->f_namelen;
	buf.f_frsize = (u32)kbuf->f_frsize;
	buf.f_flags = (u32)kbuf->f_flags;
	if (copy_to_user(ubuf, &buf, sizeof(buf)))
		return -EFAULT;
	return 0;
}

long kcompat_sys_statfs64(const char __user *pathname, size_t sz, struct compat_statfs64 __user *buf)
{
	// The lambda carries the path to the shared helper, which runs it before returning, so nothing
	// captured outlives the call.
	return statfs64_for_compat(sz, buf, [=](struct kstatfs *st) { return user_statfs(pathname, st); });
}

long kcompat_sys_fstatfs64(unsigned int fd, size_t sz, struct compat_statfs64 __user *buf)
{
	return statfs64_for_compat(sz, buf, [=](struct kstatfs *st) { return fd_statfs((int)fd, st); });
}

int cp_old_stat(struct kstat *stat, struct __old_kernel_stat __user *statbuf)
{
	struct __old_kernel_stat tmp;

	// The counter is shared by all processes and stops at zero, after which calls are served
	// without a message.
	if (old_stat_warnings > 0) {
		old_stat_warnings--;
		pr_warn("VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->comm);
	}
	// An inode number cut to 16 bits could equal that of another file, and programs compare these
	// numbers to tell files apart, so the call fails instead.
	if (stat->ino > 0xffff || stat->nlink > 0xffff)
		return -EOVERFLOW;

	// The whole struct goes to user space, padding included. Clearing it first keeps stale stack
	// bytes from going out in the gaps, and the other copiers do the same.
	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = old_encode_dev(stat->dev);
	tmp.st_ino = (u16)stat->ino;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = (u16)stat->nlink;
	// Two substitutions can apply: an id with no mapping in the caller's user namespace becomes
	// the overflow id, then a mapped id too large for 16 bits does too.
	tmp.st_uid = uid_to_16(from_kuid_munged(current_user_ns(), stat->uid));
	tmp.st_gid = gid_to_16(from_kgid_munged(current_user_ns(), stat->gid));
	tmp.st_rdev = old_encode_dev(stat->rdev);
	tmp.st_size = (u32)stat->size;
	tmp.st_atime = (u32)stat->atime.tv_sec;
	tmp.st_mtime = (u32)stat->mtime.tv_sec;
	tmp.st_ctime = (u32)stat->ctime.tv_sec;
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// The native record has room for the wide values, so there is no -EOVERFLOW case as in the old and
// compat copiers; only a failed copy gives an error.
int cp_new_stat(struct kstat *stat, struct stat __user *statbuf)
{
	struct stat tmp;

	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = new_encode_dev(stat->dev);
	tmp.st_ino = stat->ino;
	tmp.st_nlink = stat->nlink;
	tmp.st_mode = stat->mode;
	tmp.st_uid = from_kuid_munged(current_user_ns(), stat->uid);
	tmp.st_gid = from_kgid_munged(current_user_ns(), stat->gid);
	tmp.st_rdev = new_encode_dev(stat->rdev);
	tmp.st_size = stat->size;
	tmp.st_blksize = stat->blksize;
	tmp.st_blocks = (s64)stat->blocks;
	tmp.st_atime = (u64)stat->atime.tv_sec;
	tmp.st_atime_nsec = (u64)stat->atime.tv_nsec;
	tmp.st_mtime = (u64)stat->mtime.tv_sec;
	tmp.st_mtime_nsec = (u64)stat->mtime.tv_nsec;
	tmp.st_ctime = (u64)stat->ctime.tv_sec;
	tmp.st_ctime_nsec = (u64)stat->ctime.tv_nsec;
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int cp_compat_stat(struct kstat *stat, struct compat_stat __user *ubuf)
{
	struct compat_stat tmp;

	// The size limit is that of a signed 32-bit offset: a file of 2147483647 bytes is reported,
	// one byte more gives -EOVERFLOW. The link count is limited by its 16-bit field.
	if (stat->ino > 0xffffffffull || stat->nlink > 0xffff || stat->size > 0x7fffffffLL)
		return -EOVERFLOW;

	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = new_encode_dev(stat->dev);
	tmp.st_ino = (u32)stat->ino;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = (u16)stat->nlink;
	tmp.st_uid = uid_to_16(from_kuid_munged(current_user_ns(), stat->uid));
	tmp.st_gid = gid_to_16(from_kgid_munged(current_user_ns(), stat->gid));
	tmp.st_rdev = new_encode_dev(stat->rdev);
	tmp.st_size = (u32)stat->size;
	tmp.st_blksize = stat->blksize;
	tmp.st_blocks = (u32)stat->blocks;
	tmp.st_atime = (u32)stat->atime.tv_sec;
	tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
	tmp.st_mtime = (u32)stat->mtime.tv_sec;
	tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
	tmp.st_ctime = (u32)stat->ctime.tv_sec;
	tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int cp_statx(const struct kstat *stat, struct statx __user *buffer)
{
	struct statx tmp;

	memset(&tmp, 0, sizeof(tmp));
	/* The change cookie and attribute bit 63 are the kernel's own. */
	tmp.stx_mask = stat->result_mask & ~STATX_CHANGE_COOKIE;
	tmp.stx_blksize = stat->blksize;
	tmp.stx_attributes = stat->attributes & ~(1ull << 63);
	tmp.stx_nlink = stat->nlink;
	tmp.stx_uid = from_kuid_munged(current_user_ns(), stat->uid);
	tmp.stx_gid = from_kgid_munged(current_user_ns(), stat->gid);
	tmp.stx_mode = stat->mode;
	tmp.stx_ino = stat->ino;
	tmp.stx_size = (u64)stat->size;
	tmp.stx_blocks = stat->blocks;
	tmp.stx_attributes_mask = stat->attributes_mask;
	// The braces fill seconds, nanoseconds and a reserved word that must go out as zero. A btime
	// the file system did not supply is still zero from the memset in vfs_getattr_nosec.
	tmp.stx_atime = {stat->atime.tv_sec, (u32)stat->atime.tv_nsec, 0};
	tmp.stx_btime = {stat->btime.tv_sec, (u32)stat->btime.tv_nsec, 0};
	tmp.stx_ctime = {stat->ctime.tv_sec, (u32)stat->ctime.tv_nsec, 0};
	tmp.stx_mtime = {stat->mtime.tv_sec, (u32)stat->mtime.tv_nsec, 0};
	tmp.stx_rdev_major = MAJOR(stat->rdev);
	tmp.stx_rdev_minor = MINOR(stat->rdev);
	tmp.stx_dev_major = MAJOR(stat->dev);
	tmp.stx_dev_minor = MINOR(stat->dev);
	tmp.stx_mnt_id = stat->mnt_id;
	tmp.stx_dio_mem_align = stat->dio_mem_align;
	tmp.stx_dio_offset_align = stat->dio_offset_align;
	tmp.stx_subvol = stat->subvol;
	tmp.stx_atomic_write_unit_min = stat->atomic_write_unit_min;
	tmp.stx_atomic_write_unit_max = stat->atomic_write_unit_max;
	tmp.stx_atomic_write_segments_max = stat->atomic_write_segments_max;
	return copy_to_user(buffer, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

/* A statx request's mask and flags, before anything is looked up. */
static int statx_check(unsigned int flags, unsigned int *mask)
{
	// The sync type is a two-bit field in which "force sync" and "don't sync" are one bit each.
	// Both bits together contradict each other and are refused.
	if ((*mask & statx_reserved) || (flags & AT_STATX_SYNC_TYPE) == AT_STATX_SYNC_TYPE)
		return -EINVAL;
	/* The change cookie is for the kernel's own callers. */
	*mask &= ~STATX_CHANGE_COOKIE;
	return 0;
}

int do_statx(int dfd, struct filename *filename, unsigned int flags, unsigned int mask,
	     struct statx __user *buffer)
{
	struct kstat stat;
	int error = statx_check(flags, &mask);
	if (error)
		return error;
	// The mask passed on is the one statx_check has trimmed, which is why it was given by address.
	error = vfs_statx(dfd, filename, (int)flags, &stat, mask);
	if (error)
		return error;
	return cp_statx(&stat, buffer);
}

// Unlike vfs_statx, this does not compare the flags with the accepted set. Its caller sys_statx
// comes here only when nothing beyond AT_EMPTY_PATH, the automount flag and the sync bits is set,
// and a new caller has to ensure the same.
int do_statx_fd(int fd, unsigned int flags, unsigned int mask, struct statx __user *buffer)
{
	struct kstat stat;
	int error = statx_check(flags, &mask);
	if (error)
		return error;

	struct fd f = fdget_raw((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	error = vfs_statx_path(&fd_file(f)->f_path, (int)flags, &stat, mask);
	fdput(f);
	if (error)
		return error;
	return cp_statx(&stat, buffer);
}

int do_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz)
{
	struct path path;
	// LOOKUP_FOLLOW is left out, so the lookup stops at the link itself. LOOKUP_EMPTY lets an
	// empty name refer to whatever dfd has open, which may be a link.
	unsigned int lookup_flags = LOOKUP_EMPTY;
	int error;

	if (bufsiz <= 0)
		return -EINVAL;
retry:
	struct filename *name = getname_flags(pathname, (int)lookup_flags);
	error = filename_lookup(dfd, name, lookup_flags, &path, nullptr);
	if (error) {
		putname(name);
		return error;
	}

	struct inode *inode = d_backing_inode(path.dentry);
	// Some inodes are not symlinks by type but offer a readlink method, and they are served too.
	if (d_is_symlink(path.dentry) || inode->i_op->readlink) {
		error = security_inode_readlink(path.dentry);
		if (!error) {
			touch_atime(&path);
			error = vfs_readlink(path.dentry, buf, bufsiz);
		}
	} else {
		/* An empty name named dfd itself, which is no link. */
		error = (name->name[0] == '\0') ? -ENOENT : -EINVAL;
	}
	// Both references are dropped before the retry test, because the jump goes back to before
	// getname_flags and takes new ones. The name cannot be released earlier, as the branch above
	// still reads it.
	path_put(&path);
	putname(name);
	if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
	return error;
}

} // extern "C"

/* A statx whose name is absent or empty with AT_EMPTY_PATH alone (beside
 * the automount and sync bits) is a statx of the descriptor, without
 * copying the name in. */
static long sys_statx(int dfd, const char __user *filename, unsigned int flags, unsigned int mask,
		      struct statx __user *buffer)
{
	// The dfd test sends AT_FDCWD, which is negative, to the name path, since it is no descriptor
	// that could be looked up. c starts nonzero so that only a byte really read as zero selects
	// the shortcut.
	if ((flags & ~(AT_NO_AUTOMOUNT | AT_STATX_SYNC_TYPE)) == AT_EMPTY_PATH && dfd >= 0) {
		char c = 1;
		if (!filename || (!get_user(c, (char __user *)filename) && c == '\0'))
			return do_statx_fd(dfd, flags & ~AT_NO_AUTOMOUNT, mask, buffer);
	}
	struct filename *name = getname_flags(filename, getname_statx_lookup_flags((int)flags));
	int ret = do_statx(dfd, name, flags, mask, buffer);
	putname(name);
	return ret;
}

/* stat, lstat and fstat in each record: the kstat comes from the name or
 * the descriptor, the record from the copier. */
template <typename Rec> static long stat_name(const char __user *name, Rec __user *buf, int flags,
					       int (*cp)(struct kstat *, Rec __user *))
{
	struct kstat stat;
	int error = vfs_fstatat(AT_FDCWD, name, &stat, flags);
	return error ? error : cp(&stat, buf);
}

// The copier runs only after a successful gather, so on error the user's record is left untouched.
// The same holds for the two variants by name.
template <typename Rec> static long stat_fd(unsigned long fd, Rec __user *buf, int (*cp)(struct kstat *, Rec __user *))
{
	struct kstat stat;
	int error = vfs_fstat((int)fd, &stat);
	return error ? error : cp(&stat, buf);
}

template <typename Rec> static long stat_at(int dfd, const char __user *name, Rec __user *buf, int flags,
					     int (*cp)(struct kstat *, Rec __user *))
{
	struct kstat stat;
	int error = vfs_fstatat(dfd, name, &stat, flags);
	return error ? error : cp(&stat, buf);
}

using fs_calls::uptr;
using old_rec = struct __old_kernel_stat;
using new_rec = struct stat;

// The calls differ only in flags and copier: the plain ones pass 0 and follow a final link, the
// lstat ones pass AT_SYMLINK_NOFOLLOW, and newfstatat hands on the caller's own flags, which
// vfs_fstatat and vfs_statx interpret and check.
FS_CALL32(stat, { return stat_name(uptr<const char>(arg(regs, 0)), uptr<old_rec>(arg(regs, 1)), 0, cp_old_stat); })
FS_CALL32(lstat, {
	return stat_name(uptr<const char>(arg(regs, 0)), uptr<old_rec>(arg(regs, 1)), AT_SYMLINK_NOFOLLOW, cp_old_stat);
})
FS_CALL32(fstat, { return stat_fd(arg(regs, 0), uptr<old_rec>(arg(regs, 1)), cp_old_stat); })
FS_CALL(newstat, { return stat_name(uptr<const char>(arg(regs, 0)), uptr<new_rec>(arg(regs, 1)), 0, cp_new_stat); })
FS_CALL(newlstat, {
	return stat_name(uptr<const char>(arg(regs, 0)), uptr<new_rec>(arg(regs, 1)), AT_SYMLINK_NOFOLLOW, cp_new_stat);
})
FS_CALL(newfstat, { return stat_fd(arg(regs, 0), uptr<new_rec>(arg(regs, 1)), cp_new_stat); })
FS_CALL(newfstatat, {
	return stat_at((int)arg(regs, 0), uptr<const char>(arg(regs, 1)), uptr<new_rec>(arg(regs, 2)), (int)arg(regs, 3),
		       cp_new_stat);
})
FS_COMPAT_CALL(newstat, {
	return stat_name(uptr<const char>(arg(regs, 0)), uptr<struct compat_stat>(arg(regs, 1)), 0, cp_compat_stat);
})
FS_COMPAT_CALL(newlstat, {
	return stat_name(uptr<const char>(arg(regs, 0)), uptr<struct compat_stat>(arg(regs, 1)), AT_SYMLINK_NOFOLLOW,
			 cp_compat_stat);
})
FS_COMPAT_CALL(newfstat, { return stat_fd(arg(regs, 0), uptr<struct compat_stat>(arg(regs, 1)), cp_compat_stat); })
FS_COMPAT_CALL(newfstatat, {
	return stat_at((int)arg(regs, 0), uptr<const char>(arg(regs, 1)), uptr<struct compat_stat>(arg(regs, 2)),
		       (int)arg(regs, 3), cp_compat_stat);
})
FS_CALL(statx, {
	return sys_statx((int)arg(regs, 0), uptr<const char>(arg(regs, 1)), (unsigned int)arg(regs, 2),
			 (unsigned int)arg(regs, 3), uptr<struct statx>(arg(regs, 4)));
})
FS_CALL(readlinkat, {
	return do_readlinkat((int)arg(regs, 0), uptr<const char>(arg(regs, 1)), uptr<char>(arg(regs, 2)),
			     (int)arg(regs, 3));
})
FS_CALL(readlink, {
	return do_readlinkat(AT_FDCWD, uptr<const char>(arg(regs, 0)), uptr<char>(arg(regs, 1)), (int)arg(regs, 2));
})
