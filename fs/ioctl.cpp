/* ioctl: the commands every file answers (descriptor flags, non-blocking
 * and asynchronous mode, sizes, block mapping, attribute flags, extent
 * maps, freezing, cloning, preallocation), then the file's own handler;
 * and the building blocks file systems answer the extent-map and
 * attribute commands with. */
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fiemap.h>
#include <korvu/file.h>
#include <korvu/fileattr.h>
#include <korvu/fs.h>
#include <korvu/fscrypt.h>
#include <korvu/mount.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/falloc.h>
#include <uapi/korvu/fs.h>
#include <uapi/korvu/ioctls.h>

#include <korvu/fs_super.h>

#include "fs_calls.h"

namespace {

/* The 32-bit space-reservation record. */
struct space_resv_32 {
	// The packed layout puts l_start at offset 4, right after the two 16-bit fields, where natural
	// 64-bit alignment would put it at 8. The sum is 2+2+8+8+4+4+16 = 44 bytes, which the
	// assertion below holds fixed because user space lays the record out the same way.
	s16 l_type;
	s16 l_whence;
	s64 l_start;
	s64 l_len;
	s32 l_sysid;
	u32 l_pid;
	s32 l_pad[4];
} __attribute__((packed));
static_assert(sizeof(struct space_resv_32) == 44);

// The 0x2C in each of these numbers is the record size in the usual ioctl encoding, 44 bytes, so
// they differ from the native commands whose record has another size and need their own cases in
// kcompat_sys_ioctl.
constexpr unsigned int FS_IOC_RESVSP_32 = 0x402C5828u;
constexpr unsigned int FS_IOC_UNRESVSP_32 = 0x402C5829u;
constexpr unsigned int FS_IOC_RESVSP64_32 = 0x402C582Au;
constexpr unsigned int FS_IOC_UNRESVSP64_32 = 0x402C582Bu;
constexpr unsigned int FS_IOC_ZERO_RANGE_32 = 0x402C5839u;

constexpr u32 FIEMAP_FLAGS_SUPPORTED = FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR;

/* The plain and extended bits of the attributes both words carry. */
constexpr struct {
	u32 plain, ext;
} common_flags[] = {
	{FS_SYNC_FL, FS_XFLAG_SYNC},	     {FS_IMMUTABLE_FL, FS_XFLAG_IMMUTABLE}, {FS_APPEND_FL, FS_XFLAG_APPEND},
	{FS_NODUMP_FL, FS_XFLAG_NODUMP},     {FS_NOATIME_FL, FS_XFLAG_NOATIME},	   {FS_DAX_FL, FS_XFLAG_DAX},
	{FS_PROJINHERIT_FL, FS_XFLAG_PROJINHERIT},
};
// Each mask has seven bits set, one for each row of the table. vfs_fileattr_set uses the masks to
// decide which bits the table has already translated, so a new row needs its bit in both masks as
// well.
static_assert(FS_COMMON_FL == 0x220000F8 && FS_XFLAG_COMMON == 0x82F8);

/* The start of a reservation from its whence. */
template <typename Rec> int reserve_space(struct file *filp, int mode, const void __user *argp)
{
	struct inode *inode = file_inode(filp);
	Rec sr;

	if (copy_from_user(&sr, argp, sizeof(sr)))
		return -EFAULT;
	// vfs_fallocate takes an absolute offset, so the start is rebased here. With SEEK_CUR, a file
	// position of 4096 and an l_start of -1024 give 3072.
	switch (sr.l_whence) {
	case SEEK_SET:
		break;
	case SEEK_CUR:
		sr.l_start += filp->f_pos;
		break;
	case SEEK_END:
		sr.l_start += i_size_read(inode);
		break;
	default:
		return -EINVAL;
	}
	// KEEP_SIZE is added for every mode, so reserving space past the end leaves the file size
	// alone; punching a hole requires the flag anyway.
	return vfs_fallocate(filp, mode | FALLOC_FL_KEEP_SIZE, sr.l_start, sr.l_len);
}

// At most 10 warnings in 5 seconds, shared by all callers, so a program probing a large file
// cannot flood the log.
DEFINE_RATELIMIT_STATE(fibmap_rs, 5 * HZ, 10);

// Maps one logical block of the file to its block on the device. The user's int is both input and
// output, which limits both numbers to 31 bits.
int ioctl_fibmap(struct file *filp, int __user *p)
{
	struct inode *inode = file_inode(filp);
	struct super_block *sb = inode->i_sb;
	int error, ur_block;
	sector_t block;

	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	if (get_user(ur_block, p))
		return -EFAULT;
	if (ur_block < 0)
		return -EINVAL;
	block = (sector_t)ur_block;
	error = bmap(inode, &block);
	// The result must fit the user's signed int. Block 0x80000000 would read back as negative, so
	// it becomes -ERANGE instead.
	if (block > 0x7fffffff) {
		error = -ERANGE;
		if (__ratelimit(&fibmap_rs))
			pr_warn("[%s/%d] FS: %s File: %pD4 would truncate fibmap result\n", current->comm,
				task_pid_nr(current), sb->s_id, filp);
	}
	// A failed lookup still writes to the user's word, but as 0, so a caller that ignores the
	// error does not take a stale or cut-off number for a block.
	if (error)
		ur_block = 0;
	else
		ur_block = (int)block;
	if (put_user(ur_block, p))
		error = -EFAULT;
	return error;
}

// Copies the request header in, lets the file system report extents through fieinfo, and copies
// the header back. The extents themselves go straight to user memory from fiemap_fill_next_extent.
int ioctl_fiemap(struct file *filp, struct fiemap __user *ufiemap)
{
	struct inode *inode = file_inode(filp);
	struct fiemap fiemap;
	struct fiemap_extent_info fieinfo = {};
	int error;

	if (!inode->i_op->fiemap)
		return -EOPNOTSUPP;
	if (copy_from_user(&fiemap, ufiemap, sizeof(fiemap)))
		return -EFAULT;
	// Bounds the count before it is used to index the user's extent array.
	if (fiemap.fm_extent_count > FIEMAP_MAX_EXTENTS)
		return -EINVAL;
	fieinfo.fi_flags = fiemap.fm_flags;
	fieinfo.fi_extents_max = fiemap.fm_extent_count;
	// This only computes the address of the array that follows the header; no user memory is read
	// here.
	fieinfo.fi_extents_start = ufiemap->fm_extents;
	error = inode->i_op->fiemap(inode, &fieinfo, fiemap.fm_start, fiemap.fm_length);
	// The header goes back even when the handler failed: on -EBADR, fi_flags holds the flags that
	// fiemap_prep refused, and this is how the caller learns them.
	fiemap.fm_flags = fieinfo.fi_flags;
	fiemap.fm_mapped_extents = fieinfo.fi_extents_mapped;
	if (copy_to_user(ufiemap, &fiemap, sizeof(fiemap)))
		error = -EFAULT;
	return error;
}

int ioctl_fionbio(struct file *filp, int __user *argp)
{
	int on;
	if (get_user(on, argp))
		return -EFAULT;
	// f_flags is changed by read-modify-write, so without the lock a concurrent change to another
	// flag could be lost.
	spin_lock(&filp->f_lock);
	if (on)
		filp->f_flags |= OF_NONBLOCK;
	else
		filp->f_flags &= ~OF_NONBLOCK;
	spin_unlock(&filp->f_lock);
	return 0;
}

// Leaves f_flags itself untouched; the file's fasync handler does the switching.
int ioctl_fioasync(unsigned int fd, struct file *filp, int __user *argp)
{
	int on, error;
	if (get_user(on, argp))
		return -EFAULT;
	unsigned int flag = on ? OF_ASYNC : 0;
	/* Nothing to do when the mode does not change. */
	if ((flag ^ filp->f_flags) & OF_ASYNC) {
		if (filp->f_op->fasync)
			error = filp->f_op->fasync((int)fd, filp, on);
		else
			error = -ENOTTY;
	} else {
		// Asking for the mode already in force succeeds even on a file without a fasync handler;
		// -ENOTTY is only for a real change.
		error = 0;
	}
	// A handler may return a positive count on success, which must not reach user space as the
	// ioctl result.
	return error < 0 ? error : 0;
}

int ioctl_freeze(struct file *filp)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	// The capability is checked in the user namespace that owns the superblock, so an
	// administrator of that namespace may freeze its own mounts.
	if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (!sb->s_op->freeze_fs && !sb->s_op->freeze_super)
		return -EOPNOTSUPP;
	// A file system's own freeze_super takes precedence over the generic one; having only
	// freeze_fs is enough for the generic path.
	if (sb->s_op->freeze_super)
		return sb->s_op->freeze_super(sb, FREEZE_HOLDER_USERSPACE);
	return freeze_super(sb, FREEZE_HOLDER_USERSPACE);
}

int ioctl_thaw(struct file *filp)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (sb->s_op->thaw_super)
		return sb->s_op->thaw_super(sb, FREEZE_HOLDER_USERSPACE);
	// Names the same holder as ioctl_freeze, so the thaw matches a freeze taken from user space.
	return thaw_super(sb, FREEZE_HOLDER_USERSPACE);
}

// The record has a variable length, so the count is read on its own first, to size the buffer, and
// the whole record is then copied in.
int ioctl_file_dedupe_range(struct file *file, struct file_dedupe_range __user *argp)
{
	u16 count;
	if (get_user(count, &argp->dest_count))
		return -EFAULT;
	size_t size = sizeof(struct file_dedupe_range) + (size_t)count * sizeof(struct file_dedupe_range_info);
	// Limits the kernel buffer to one page whatever count the user gives. The count is at most
	// 65535, so the size computation cannot overflow.
	if (size > PAGE_SIZE)
		return -ENOMEM;
	auto *same = (struct file_dedupe_range *)kmalloc(size, GFP_KERNEL);
	if (!same)
		return -ENOMEM;
	int ret = 0;
	if (copy_from_user(same, argp, size)) {
		ret = -EFAULT;
		goto out;
	}
	/* The count read first is the one the size was computed from. */
	same->dest_count = count;
	ret = vfs_dedupe_file_range(file, same);
	// The whole record is copied back because the outcome for each destination is stored in its
	// own entry.
	if (!ret && copy_to_user(argp, same, size))
		ret = -EFAULT;
out:
	kfree(same);
	return ret;
}

int ioctl_getfsuuid(struct file *file, void __user *argp)
{
	struct super_block *sb = file_inode(file)->i_sb;
	struct fsuuid2 u = {};
	if (!sb->s_uuid_len)
		return -ENOTTY;
	// A longer identifier would overrun u.uuid in the copy below. A shorter one leaves the rest of
	// the zeroed buffer as zeros.
	BUG_ON(sb->s_uuid_len > sizeof(u.uuid));
	u.len = sb->s_uuid_len;
	memcpy(u.uuid, sb->s_uuid, u.len);
	return copy_to_user(argp, &u, sizeof(u)) ? -EFAULT : 0;
}

int ioctl_getflags(struct file *file, unsigned int __user *argp)
{
	struct fileattr fa = {};
	// Tells the file system that the plain flag word is wanted; ioctl_fsgetxattr sets fsx_valid
	// instead.
	fa.flags_valid = true;
	int err = vfs_fileattr_get(file->f_path.dentry, &fa);
	if (!err)
		err = put_user(fa.flags, argp);
	return err;
}

int ioctl_setflags(struct file *file, unsigned int __user *argp)
{
	struct fileattr fa;
	unsigned int flags;
	if (get_user(flags, argp))
		return -EFAULT;
	// Write access to the mount is held across the change and dropped only if it was obtained.
	int err = mnt_want_write_file(file);
	if (!err) {
		fileattr_fill_flags(&fa, flags);
		err = vfs_fileattr_set(mnt_idmap(file->f_path.mnt), file->f_path.dentry, &fa);
		mnt_drop_write_file(file);
	}
	return err;
}

int ioctl_fsgetxattr(struct file *file, void __user *argp)
{
	struct fileattr fa = {};
	fa.fsx_valid = true;
	int err = vfs_fileattr_get(file->f_path.dentry, &fa);
	if (!err)
		err = copy_fsxattr_to_user(&fa, (struct fsxattr __user *)argp);
	return err;
}

int ioctl_fssetxattr(struct file *file, void __user *argp)
{
	struct fsxattr xfa;
	struct fileattr fa;
	if (copy_from_user(&xfa, argp, sizeof(xfa)))
		return -EFAULT;
	// This call clears the whole structure, so it must come before the other fields are assigned.
	fileattr_fill_xflags(&fa, xfa.fsx_xflags);
	fa.fsx_extsize = xfa.fsx_extsize;
	fa.fsx_nextents = xfa.fsx_nextents;
	fa.fsx_projid = xfa.fsx_projid;
	fa.fsx_cowextsize = xfa.fsx_cowextsize;
	int err = mnt_want_write_file(file);
	if (!err) {
		err = vfs_fileattr_set(mnt_idmap(file->f_path.mnt), file->f_path.dentry, &fa);
		mnt_drop_write_file(file);
	}
	return err;
}

/* The generic commands that make sense only for regular files. */
int file_ioctl(struct file *filp, unsigned int cmd, int __user *p)
{
	switch (cmd) {
	case FIBMAP:
		return ioctl_fibmap(filp, p);
	case FS_IOC_RESVSP:
	case FS_IOC_RESVSP64:
		return ioctl_preallocate(filp, 0, p);
	case FS_IOC_UNRESVSP:
	case FS_IOC_UNRESVSP64:
		return ioctl_preallocate(filp, FALLOC_FL_PUNCH_HOLE, p);
	case FS_IOC_ZERO_RANGE:
		return ioctl_preallocate(filp, FALLOC_FL_ZERO_RANGE, p);
	}
	// Not an error for the user yet: it makes ksys_ioctl offer the command to the file's own
	// handler.
	return -ENOIOCTLCMD;
}

// True when the two words differ in any of the given bits, in either direction. For 0x10 and 0x30
// with bit 0x20, the exclusive or is 0x20, so it changed; with bit 0x10 it did not.
bool attr_changed(u32 a, u32 b, u32 bit) { return (a ^ b) & bit; }

/* The checks of an attribute change against the attributes it
 * replaces. */
int fileattr_set_prepare(struct inode *inode, const struct fileattr *old_ma, struct fileattr *fa)
{
	// Clearing either bit needs the capability just as setting it does.
	if (attr_changed(old_ma->flags, fa->flags, FS_APPEND_FL | FS_IMMUTABLE_FL) && !capable(CAP_LINUX_IMMUTABLE))
		return -EPERM;
	int err = fscrypt_prepare_setflags(inode, old_ma->flags, fa->flags);
	if (err)
		return err;

	/* Project ids are for the initial namespace only. */
	if (current_user_ns() != &init_user_ns) {
		if (old_ma->fsx_projid != fa->fsx_projid)
			return -EINVAL;
		if (attr_changed(old_ma->fsx_xflags, fa->fsx_xflags, FS_XFLAG_PROJINHERIT))
			return -EINVAL;
	} else if (old_ma->fsx_projid != fa->fsx_projid) {
		kprojid_t projid = make_kprojid(&init_user_ns, fa->fsx_projid);
		if (!projid_valid(projid))
			return -EINVAL;
	}
	// The type checks run before zero hints are dropped below, so a flag on the wrong kind of
	// inode is refused even when its hint is zero.
	if ((fa->fsx_xflags & FS_XFLAG_EXTSIZE) && !S_ISREG(inode->i_mode))
		return -EINVAL;
	if ((fa->fsx_xflags & FS_XFLAG_EXTSZINHERIT) && !S_ISDIR(inode->i_mode))
		return -EINVAL;
	if ((fa->fsx_xflags & (FS_XFLAG_COWEXTSIZE | FS_XFLAG_DAX)) && !S_ISREG(inode->i_mode) &&
	    !S_ISDIR(inode->i_mode))
		return -EINVAL;

	/* A zero hint means none. */
	if (fa->fsx_extsize == 0)
		fa->fsx_xflags &= ~(FS_XFLAG_EXTSIZE | FS_XFLAG_EXTSZINHERIT);
	if (fa->fsx_cowextsize == 0)
		fa->fsx_xflags &= ~FS_XFLAG_COWEXTSIZE;
	return 0;
}

} // namespace

extern "C" {

long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	if (!filp->f_op->unlocked_ioctl)
		return -ENOTTY;
	long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
	// -ENOIOCTLCMD is internal to the kernel; user space gets -ENOTTY for an unknown command.
	return error == -ENOIOCTLCMD ? -ENOTTY : error;
}

// Checks a request on behalf of a file system's fiemap method and trims its range. Subtracting
// rather than adding avoids overflow: with a limit of 1000, start 100 and length 950, 1000 - 950 =
// 50 is below 100, so the length becomes 900.
int fiemap_prep(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 *len, u32 supported_flags)
{
	u64 maxbytes = (u64)inode->i_sb->s_maxbytes;

	if (*len == 0)
		return -EINVAL;
	if (start >= maxbytes)
		return -EFBIG;
	/* start + len never passes the largest size. */
	if (*len > maxbytes || (maxbytes - *len) < start)
		*len = maxbytes - start;

	// A file system can only offer flags known here, and SYNC is accepted for all of them because
	// it is carried out below.
	supported_flags &= FIEMAP_FLAGS_SUPPORTED;
	supported_flags |= FIEMAP_FLAG_SYNC;
	u32 incompat = fieinfo->fi_flags & ~supported_flags;
	if (incompat) {
		fieinfo->fi_flags = incompat;
		return -EBADR;
	}
	// Flushes the whole file, not just the requested range, so that delayed allocations have their
	// blocks before extents are reported.
	if (fieinfo->fi_flags & FIEMAP_FLAG_SYNC)
		return filemap_write_and_wait_range(inode->i_mapping, 0, LLONG_MAX);
	return 0;
}

// Adds one extent to the user's array. Returns 0 to go on, 1 to stop because the array is full or
// this was the last extent, or a negative error. With room for two, the first call returns 0 and
// the second stores its extent and returns 1.
int fiemap_fill_next_extent(struct fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len, u32 flags)
{
	struct fiemap_extent extent;

	/* Only counting. */
	if (fieinfo->fi_extents_max == 0) {
		fieinfo->fi_extents_mapped++;
		return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
	}
	if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
		return 1;

	// Some flags imply a more general one, which is added so that callers can test just the
	// general flag.
	if (flags & FIEMAP_EXTENT_DELALLOC)
		flags |= FIEMAP_EXTENT_UNKNOWN;
	if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
		flags |= FIEMAP_EXTENT_ENCODED;
	if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE))
		flags |= FIEMAP_EXTENT_NOT_ALIGNED;

	// Clears reserved fields and padding too, so no stack contents reach user space.
	memset(&extent, 0, sizeof(extent));
	extent.fe_logical = logical;
	extent.fe_physical = phys;
	extent.fe_length = len;
	extent.fe_flags = flags;
	if (copy_to_user(fieinfo->fi_extents_start + fieinfo->fi_extents_mapped, &extent, sizeof(extent)))
		return -EFAULT;

	// Counted only after the copy succeeded, so the count never includes an extent that was not
	// delivered.
	fieinfo->fi_extents_mapped++;
	if (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max)
		return 1;
	return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

// Fills both words from the extended one. Bits without a row in common_flags, such as the extent
// size hints, stay in fsx_xflags only.
void fileattr_fill_xflags(struct fileattr *fa, u32 xflags)
{
	memset(fa, 0, sizeof(*fa));
	fa->fsx_valid = true;
	fa->fsx_xflags = xflags;
	for (const auto &c : common_flags)
		if (xflags & c.ext)
			fa->flags |= c.plain;
}

void fileattr_fill_flags(struct fileattr *fa, u32 flags)
{
	memset(fa, 0, sizeof(*fa));
	fa->flags_valid = true;
	fa->flags = flags;
	for (const auto &c : common_flags)
		if (flags & c.plain)
			fa->fsx_xflags |= c.ext;
}

int vfs_fileattr_get(struct dentry *dentry, struct fileattr *fa)
{
	struct inode *inode = d_inode(dentry);
	// With no method, the command falls through to the file's own handler, which may implement it
	// itself.
	if (!inode->i_op->fileattr_get)
		return -ENOIOCTLCMD;
	return inode->i_op->fileattr_get(dentry, fa);
}

int copy_fsxattr_to_user(const struct fileattr *fa, struct fsxattr __user *ufa)
{
	struct fsxattr xfa;

	memset(&xfa, 0, sizeof(xfa));
	xfa.fsx_xflags = fa->fsx_xflags;
	xfa.fsx_extsize = fa->fsx_extsize;
	xfa.fsx_nextents = fa->fsx_nextents;
	xfa.fsx_projid = fa->fsx_projid;
	xfa.fsx_cowextsize = fa->fsx_cowextsize;
	return copy_to_user(ufa, &xfa, sizeof(xfa)) ? -EFAULT : 0;
}

// Changes the attributes given in one of the two forms, completing fa from the current state
// first. The caller must already hold write access to the mount, as ioctl_setflags does.
int vfs_fileattr_set(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa)
{
	struct inode *inode = d_inode(dentry);
	struct fileattr old_ma = {};
	int err;

	if (!inode->i_op->fileattr_set)
		return -ENOIOCTLCMD;
	if (!inode_owner_or_capable(idmap, inode))
		return -EPERM;

	// The lock covers reading the old attributes, checking and setting, so the checks hold for the
	// state that is actually replaced.
	inode_lock(inode);
	err = vfs_fileattr_get(dentry, &old_ma);
	if (!err) {
		/* The word the caller did not give keeps its other bits. */
		if (fa->flags_valid) {
			// Shared bits come from the caller's flags, the rest from the inode. If the old word
			// had SYNC and EXTSIZE and the new flags lack SYNC, then EXTSIZE stays and SYNC goes.
			fa->fsx_xflags |= old_ma.fsx_xflags & ~FS_XFLAG_COMMON;
			fa->fsx_extsize = old_ma.fsx_extsize;
			fa->fsx_nextents = old_ma.fsx_nextents;
			fa->fsx_projid = old_ma.fsx_projid;
			fa->fsx_cowextsize = old_ma.fsx_cowextsize;
		} else {
			fa->flags |= old_ma.flags & ~FS_COMMON_FL;
		}
		err = fileattr_set_prepare(inode, &old_ma, fa);
		if (!err)
			err = inode->i_op->fileattr_set(idmap, dentry, fa);
	}
	inode_unlock(inode);
	return err;
}

int ioctl_preallocate(struct file *filp, int mode, void __user *argp)
{
	return reserve_space<struct space_resv>(filp, mode, argp);
}

int compat_ioctl_preallocate(struct file *file, int mode, void __user *argp)
{
	return reserve_space<struct space_resv_32>(file, mode, argp);
}

// Clones a range of the file srcfd into dst_file. An olen of 0 sets no expected length, so any
// non-negative result is success; otherwise a shorter clone is reported as -EINVAL.
int ioctl_file_clone(struct file *dst_file, unsigned long srcfd, u64 off, u64 olen, u64 destoff)
{
	struct fd src_file = fdget((unsigned int)srcfd);
	if (fd_empty(src_file))
		return -EBADF;
	loff_t cloned = vfs_clone_file_range(fd_file(src_file), (loff_t)off, dst_file, (loff_t)destoff, (loff_t)olen, 0);
	int ret;
	if (cloned < 0)
		ret = (int)cloned;
	else if (olen && (u64)cloned != olen)
		ret = -EINVAL;
	else
		ret = 0;
	fdput(src_file);
	return ret;
}

int ioctl_get_fs_sysfs_path(struct file *file, void __user *argp)
{
	struct super_block *sb = file_inode(file)->i_sb;
	struct fs_sysfs_path u = {};

	if (!sb->s_sysfs_name[0])
		return -ENOTTY;
	int n = snprintf((char *)u.name, sizeof(u.name), "%s/%s", sb->s_type->name, sb->s_sysfs_name);
	// snprintf returns the length the full text would have had, so a truncated path is recorded
	// with the length that was really stored.
	u.len = (u8)(n < (int)sizeof(u.name) ? n : (int)sizeof(u.name) - 1);
	return copy_to_user(argp, &u, sizeof(u)) ? -EFAULT : 0;
}

// Answers the generic commands and returns -ENOIOCTLCMD for the others, which tells the caller to
// try the file's own handler.
int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	void __user *argp = (void __user *)arg;
	struct inode *inode = file_inode(filp);

	switch (cmd) {
	case FIOCLEX:
		// Close-on-exec belongs to the descriptor, not the open file, so this needs fd rather than
		// filp.
		set_close_on_exec(fd, 1);
		return 0;
	case FIONCLEX:
		set_close_on_exec(fd, 0);
		return 0;
	case FIONBIO:
		return ioctl_fionbio(filp, (int __user *)argp);
	case FIOASYNC:
		return ioctl_fioasync(fd, filp, (int __user *)argp);
	case FIOQSIZE:
		if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
			// Reports the space the inode occupies, not its length; a sparse file can show far
			// less than its size.
			loff_t res = inode_get_bytes(inode);
			return copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
		}
		return -ENOTTY;
	case FIFREEZE:
		return ioctl_freeze(filp);
	case FITHAW:
		return ioctl_thaw(filp);
	case FS_IOC_FIEMAP:
		return ioctl_fiemap(filp, (struct fiemap __user *)argp);
	case FIGETBSZ: {
		struct super_block *sb = inode->i_sb;
		/* Anonymous and pseudo file systems may have none. */
		if (sb->s_blocksize == 0)
			return -EINVAL;
		return put_user((int)sb->s_blocksize, (int __user *)argp);
	}
	case FICLONE:
		// Here arg is the source descriptor itself, not a pointer.
		return ioctl_file_clone(filp, arg, 0, 0, 0);
	case FICLONERANGE: {
		struct file_clone_range args;
		if (copy_from_user(&args, argp, sizeof(args)))
			return -EFAULT;
		return ioctl_file_clone(filp, (unsigned long)args.src_fd, args.src_offset, args.src_length,
					args.dest_offset);
	}
	case FIDEDUPERANGE:
		return ioctl_file_dedupe_range(filp, (struct file_dedupe_range __user *)argp);
	case FIONREAD:
		// Other kinds of file know their own readable amount. vfs_ioctl has already turned
		// -ENOIOCTLCMD into -ENOTTY, so ksys_ioctl does not call the handler a second time.
		if (!S_ISREG(inode->i_mode))
			return (int)vfs_ioctl(filp, cmd, arg);
		return put_user((int)(i_size_read(inode) - filp->f_pos), (int __user *)argp);
	case FS_IOC_GETFLAGS:
		return ioctl_getflags(filp, (unsigned int __user *)argp);
	case FS_IOC_SETFLAGS:
		return ioctl_setflags(filp, (unsigned int __user *)argp);
	case FS_IOC_FSGETXATTR:
		return ioctl_fsgetxattr(filp, argp);
	case FS_IOC_FSSETXATTR:
		return ioctl_fssetxattr(filp, argp);
	case FS_IOC_GETFSUUID:
		return ioctl_getfsuuid(filp, argp);
	case FS_IOC_GETFSSYSFSPATH:
		return ioctl_get_fs_sysfs_path(filp, argp);
	default:
		if (S_ISREG(inode->i_mode))
			return file_ioctl(filp, cmd, (int __user *)argp);
		break;
	}
	return -ENOIOCTLCMD;
}

long ksys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	struct file *filp = fd_file(f);
	// The security hook comes first and can stop the command before either the generic code or the
	// file sees it.
	long error = security_file_ioctl(filp, cmd, arg);
	if (!error) {
		error = do_vfs_ioctl(filp, fd, cmd, arg);
		if (error == -ENOIOCTLCMD)
			error = vfs_ioctl(filp, cmd, arg);
	}
	fdput(f);
	return error;
}

// A compat_ioctl method for files whose commands have the same layout for 32-bit callers: it
// widens the pointer and calls the native handler.
long compat_ptr_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	if (!file->f_op->unlocked_ioctl)
		return -ENOIOCTLCMD;
	return file->f_op->unlocked_ioctl(file, cmd, (unsigned long)(u32)arg);
}

long kcompat_sys_ioctl(unsigned int fd, unsigned int cmd, u32 arg)
{
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	struct file *filp = fd_file(f);
	void __user *argp = (void __user *)(unsigned long)arg;
	long error = security_file_ioctl_compat(filp, cmd, arg);
	if (error)
		goto out;

	// Cases that leave by goto are final; those that break may still pass to the file's
	// compat_ioctl below.
	switch (cmd) {
	case FS_IOC32_GETFLAGS:
	case FS_IOC32_SETFLAGS:
		// Only the command number differs, since the flags are a 32-bit word either way. cmd
		// itself is rewritten, so the file's compat handler sees the native number too.
		cmd = cmd == FS_IOC32_GETFLAGS ? FS_IOC_GETFLAGS : FS_IOC_SETFLAGS;
		error = do_vfs_ioctl(filp, fd, cmd, (unsigned long)argp);
		break;
	case FICLONE:
		error = ioctl_file_clone(filp, arg, 0, 0, 0);
		goto out;
	case FS_IOC_RESVSP_32:
	case FS_IOC_RESVSP64_32:
		error = compat_ioctl_preallocate(filp, 0, argp);
		goto out;
	case FS_IOC_UNRESVSP_32:
	case FS_IOC_UNRESVSP64_32:
		error = compat_ioctl_preallocate(filp, FALLOC_FL_PUNCH_HOLE, argp);
		goto out;
	case FS_IOC_ZERO_RANGE_32:
		error = compat_ioctl_preallocate(filp, FALLOC_FL_ZERO_RANGE, argp);
		goto out;
	default:
		error = do_vfs_ioctl(filp, fd, cmd, (unsigned long)argp);
		break;
	}
	if (error == -ENOIOCTLCMD) {
		error = -ENOTTY;
		// The native handler is not tried as a substitute, because it might misread a 32-bit
		// layout; a file without compat_ioctl gives -ENOTTY.
		if (filp->f_op->compat_ioctl) {
			error = filp->f_op->compat_ioctl(filp, cmd, arg);
			if (error == -ENOIOCTLCMD)
				error = -ENOTTY;
		}
	}
out:
	fdput(f);
	return error;
}

} // extern "C"

// The descriptor and command are cut to 32 bits, while the argument keeps its full width because
// it may be a pointer.
FS_CALL(ioctl, { return ksys_ioctl((unsigned int)arg(regs, 0), (unsigned int)arg(regs, 1), arg(regs, 2)); })
FS_COMPAT_CALL(ioctl, { return kcompat_sys_ioctl((unsigned int)arg(regs, 0), (unsigned int)arg(regs, 1), (u32)arg(regs, 2)); })
