/* Inode time stamps, ownership of new inodes, link counts and space.
 *
 * Times come from the coarse real-time clock (the last tick) and are cut
 * to what the file system can store: clamped into its range, then rounded
 * down to its granularity. Time stamps are written without a lock of their
 * own: writers hold the inode's i_rwsem, and the access-time update after
 * a read accepts a lost race since it is idempotent. */
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/fs.h>
#include <korvu/fsnotify.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/timekeeping.h>

#include "inode_internal.h"
#include "nsops_internal.h"

/* Super-block flags of the access-time rules. */
#ifndef SB_NOATIME
#define SB_NOATIME 0x400UL
#endif
#ifndef SB_NODIRATIME
#define SB_NODIRATIME 0x800UL
#endif

namespace {

constexpr long nsec_per_sec = 1000000000L;

/* Whether the caller's namespace can express the inode's owner and group
 * as seen through the mount, which privilege over the inode requires. */
bool privileged_over_inode(struct user_namespace *ns, struct mnt_idmap *idmap, const struct inode *inode)
{
	return kuid_has_mapping(ns, vfsuid_into_kuid(i_uid_into_vfsuid(idmap, inode))) &&
	       kgid_has_mapping(ns, vfsgid_into_kgid(i_gid_into_vfsgid(idmap, inode)));
}

bool ts_equal(struct timespec64 a, struct timespec64 b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

/* a < b */
bool ts_before(struct timespec64 a, struct timespec64 b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

/* The times a write changes, updated before it; without write access to
 * the mount they stay as they are. A caller that must not block gets
 * -EAGAIN when an update is due. */
int update_time_for_write(struct file *file, bool nowait)
{
	struct inode *inode = file_inode(file);
	int ret = inode_needs_update_time(inode);

	if (ret <= 0)
		return ret;
	if (nowait)
		return -EAGAIN;
	if (mnt_get_write_access_file(file))
		return 0;
	ret = inode_update_time(inode, ret);
	mnt_put_write_access_file(file);
	return ret;
}

} // namespace

bool capable_over_inode(struct mnt_idmap *idmap, const struct inode *inode, int cap)
{
	struct user_namespace *ns = current_user_ns();
	return ns_capable(ns, cap) && privileged_over_inode(ns, idmap, inode);
}

struct timespec64 timestamp_truncate(struct timespec64 t, struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	unsigned int gran = sb->s_time_gran;

	if (t.tv_sec >= sb->s_time_max) {
		t.tv_sec = sb->s_time_max;
		t.tv_nsec = 0;
	} else if (t.tv_sec <= sb->s_time_min) {
		t.tv_sec = sb->s_time_min;
		t.tv_nsec = 0;
	}

	if (likely(gran == 1))
		; /* nothing */
	else if (gran == nsec_per_sec)
		t.tv_nsec = 0;
	else if (gran > 1 && gran < nsec_per_sec)
		t.tv_nsec -= t.tv_nsec % gran;
	else
		WARN(1, "invalid file time granularity: %u", gran);
	return t;
}

struct timespec64 current_time(struct inode *inode)
{
	struct timespec64 now;
	ktime_get_coarse_real_ts64(&now);
	return timestamp_truncate(now, inode);
}

struct timespec64 inode_set_ctime_current(struct inode *inode)
{
	return inode_set_ctime_to_ts(inode, current_time(inode));
}

int inode_needs_update_time(struct inode *inode)
{
	int sync_it = 0;
	struct timespec64 now = current_time(inode);

	if (IS_NOCMTIME(inode))
		return 0;
	if (!ts_equal(inode_get_mtime(inode), now))
		sync_it = S_MTIME;
	if (!ts_equal(inode_get_ctime(inode), now))
		sync_it |= S_CTIME;
	if ((inode->i_sb->s_flags & SB_I_VERSION) && (atomic64_read(&inode->i_version) & 1))
		sync_it |= S_VERSION;
	return sync_it;
}

int inode_update_timestamps(struct inode *inode, int flags)
{
	int updated = 0;
	struct timespec64 now;

	if (flags & (S_MTIME | S_CTIME | S_VERSION)) {
		struct timespec64 ctime = inode_get_ctime(inode);
		struct timespec64 mtime = inode_get_mtime(inode);

		now = inode_set_ctime_current(inode);
		if (!ts_equal(now, ctime))
			updated |= S_CTIME;
		if (!ts_equal(now, mtime)) {
			inode_set_mtime_to_ts(inode, now);
			updated |= S_MTIME;
		}
		if ((inode->i_sb->s_flags & SB_I_VERSION) && inode_maybe_inc_iversion(inode, updated != 0))
			updated |= S_VERSION;
	} else {
		now = current_time(inode);
	}

	if (flags & S_ATIME) {
		if (!ts_equal(now, inode_get_atime(inode))) {
			inode_set_atime_to_ts(inode, now);
			updated |= S_ATIME;
		}
	}
	return updated;
}

int generic_update_time(struct inode *inode, int flags)
{
	int updated = inode_update_timestamps(inode, flags);
	int dirty_flags = 0;

	if (updated & (S_ATIME | S_MTIME | S_CTIME))
		dirty_flags = (inode->i_sb->s_flags & SB_LAZYTIME) ? I_DIRTY_TIME : I_DIRTY_SYNC;
	if (updated & S_VERSION)
		dirty_flags |= I_DIRTY_SYNC;
	__mark_inode_dirty(inode, dirty_flags);
	return updated;
}

int inode_update_time(struct inode *inode, int flags)
{
	if (inode->i_op->update_time)
		return inode->i_op->update_time(inode, flags);
	generic_update_time(inode, flags);
	return 0;
}

bool atime_needs_update(const struct path *path, struct inode *inode)
{
	struct vfsmount *mnt = path->mnt;
	struct timespec64 now, atime;

	if (inode->i_flags & S_NOATIME)
		return false;

	/* Writing the times back could corrupt ids the mount cannot map. */
	struct mnt_idmap *idmap = mnt_idmap(mnt);
	if (!vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, inode)))
		return false;

	if (inode->i_sb->s_flags & (SB_RDONLY | SB_NOATIME))
		return false;
	if ((inode->i_sb->s_flags & SB_NODIRATIME) && S_ISDIR(inode->i_mode))
		return false;

	if (mnt->mnt_flags & MNT_NOATIME)
		return false;
	if ((mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(inode->i_mode))
		return false;

	now = current_time(inode);
	atime = inode_get_atime(inode);

	if (mnt->mnt_flags & MNT_RELATIME) {
		/* Update only when the file changed since it was last read, or
		 * the access time is a day old. */
		if (ts_before(inode_get_mtime(inode), atime) && ts_before(inode_get_ctime(inode), atime) &&
		    now.tv_sec - atime.tv_sec < 24 * 60 * 60)
			return false;
	}

	return !ts_equal(atime, now);
}

void touch_atime(const struct path *path)
{
	struct vfsmount *mnt = path->mnt;
	struct inode *inode = path->dentry->d_inode;

	if (!atime_needs_update(path, inode))
		return;

	if (!sb_start_write_trylock(inode->i_sb))
		return;

	if (mnt_get_write_access(mnt) != 0)
		goto skip_update;
	/* A file system may fail to find room for the inode update; a
	 * reader does not care. */
	inode_update_time(inode, S_ATIME);
	mnt_put_write_access(mnt);
skip_update:
	sb_end_write(inode->i_sb);
}

int file_update_time(struct file *file) { return update_time_for_write(file, false); }

int inode_needs_sync(struct inode *inode)
{
	if (IS_SYNC(inode))
		return 1;
	if (S_ISDIR(inode->i_mode) && IS_DIRSYNC(inode))
		return 1;
	return 0;
}

bool in_group_or_capable(struct mnt_idmap *idmap, const struct inode *inode, vfsgid_t vfsgid)
{
	if (vfsgid_in_group_p(vfsgid))
		return true;
	return capable_over_inode(idmap, inode, CAP_FSETID);
}

umode_t mode_strip_sgid(struct mnt_idmap *idmap, const struct inode *dir, umode_t mode)
{
	if ((mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP))
		return mode;
	if (S_ISDIR(mode) || !dir || !(dir->i_mode & S_ISGID))
		return mode;
	if (in_group_or_capable(idmap, dir, i_gid_into_vfsgid(idmap, dir)))
		return mode;
	return mode & ~S_ISGID;
}

void inode_init_owner(struct mnt_idmap *idmap, struct inode *inode, const struct inode *dir, umode_t mode)
{
	struct user_namespace *fs_userns = i_user_ns(inode);

	inode->i_uid = from_vfsuid(idmap, fs_userns, VFSUIDT_INIT(current_fsuid()));
	if (dir && (dir->i_mode & S_ISGID)) {
		/* Directories carry set-group-ID down to their children. */
		inode->i_gid = dir->i_gid;
		if (S_ISDIR(mode))
			mode |= S_ISGID;
	} else {
		inode->i_gid = from_vfsgid(idmap, fs_userns, VFSGIDT_INIT(current_fsgid()));
	}
	inode->i_mode = mode;
}

bool inode_owner_or_capable(struct mnt_idmap *idmap, const struct inode *inode)
{
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
	if (vfsuid_eq_kuid(vfsuid, current_fsuid()))
		return true;

	struct user_namespace *ns = current_user_ns();
	if (vfsuid_valid(vfsuid) && kuid_has_mapping(ns, vfsuid_into_kuid(vfsuid)) && ns_capable(ns, CAP_FOWNER))
		return true;
	return false;
}

/* ---- link counts ---- */

void set_nlink(struct inode *inode, unsigned int nlink)
{
	if (!nlink) {
		clear_nlink(inode);
	} else {
		/* A file system may bring a count back from zero. */
		if (inode->i_nlink == 0)
			atomic_long_dec(&inode->i_sb->s_remove_count);
		inode->i_nlink = nlink;
	}
}

void inc_nlink(struct inode *inode)
{
	if (unlikely(inode->i_nlink == 0)) {
		WARN_ON(!(inode->i_state & I_LINKABLE));
		atomic_long_dec(&inode->i_sb->s_remove_count);
	}
	inode->i_nlink++;
}

/* ---- space in 512-byte blocks plus a byte remainder ---- */

void __inode_add_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks += bytes >> 9;
	bytes &= 511;
	inode->i_bytes += bytes;
	if (inode->i_bytes >= 512) {
		inode->i_blocks++;
		inode->i_bytes -= 512;
	}
}

void inode_add_bytes(struct inode *inode, loff_t bytes)
{
	spin_lock(&inode->i_lock);
	__inode_add_bytes(inode, bytes);
	spin_unlock(&inode->i_lock);
}

void __inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks -= bytes >> 9;
	bytes &= 511;
	if (inode->i_bytes < bytes) {
		inode->i_blocks--;
		inode->i_bytes += 512;
	}
	inode->i_bytes -= bytes;
}

void inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	spin_lock(&inode->i_lock);
	__inode_sub_bytes(inode, bytes);
	spin_unlock(&inode->i_lock);
}

loff_t __inode_get_bytes(struct inode *inode) { return ((loff_t)inode->i_blocks << 9) + inode->i_bytes; }

loff_t inode_get_bytes(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	loff_t ret = __inode_get_bytes(inode);
	spin_unlock(&inode->i_lock);
	return ret;
}

void inode_set_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks = bytes >> 9;
	inode->i_bytes = bytes & 511;
}

/* ---- attribute changes ---- */

namespace {

/* Whether the caller may give the inode the owner ia_vfsuid. */
bool chown_ok(struct mnt_idmap *idmap, const struct inode *inode, vfsuid_t ia_vfsuid)
{
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);

	if (vfsuid_eq_kuid(vfsuid, current_fsuid()) && vfsuid_eq(vfsuid, ia_vfsuid))
		return true;
	if (capable_over_inode(idmap, inode, CAP_CHOWN))
		return true;
	/* An owner the file system cannot express may be replaced by a
	 * caller privileged over the whole file system. */
	return !vfsuid_valid(vfsuid) && ns_capable(inode->i_sb->s_user_ns, CAP_CHOWN);
}

bool chgrp_ok(struct mnt_idmap *idmap, const struct inode *inode, vfsgid_t ia_vfsgid)
{
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
	vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, inode);

	if (vfsuid_eq_kuid(vfsuid, current_fsuid())) {
		if (vfsgid_eq(ia_vfsgid, vfsgid))
			return true;
		if (vfsgid_in_group_p(ia_vfsgid))
			return true;
	}
	if (capable_over_inode(idmap, inode, CAP_CHOWN))
		return true;
	return !vfsgid_valid(vfsgid) && ns_capable(inode->i_sb->s_user_ns, CAP_CHOWN);
}

/* The notification mask of a finished change. */
u32 attr_change_mask(unsigned int ia_valid)
{
	u32 mask = 0;

	if (ia_valid & (ATTR_UID | ATTR_GID | ATTR_MODE))
		mask |= FSN_ATTRIB;
	if (ia_valid & ATTR_SIZE)
		mask |= FSN_MODIFY;
	/* Both times at once, as utimes does, is an attribute change. */
	if ((ia_valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME))
		mask |= FSN_ATTRIB;
	else if (ia_valid & ATTR_ATIME)
		mask |= FSN_ACCESS;
	else if (ia_valid & ATTR_MTIME)
		mask |= FSN_MODIFY;
	return mask;
}

} // namespace

extern "C" {

int setattr_should_drop_sgid(struct mnt_idmap *idmap, const struct inode *inode)
{
	umode_t mode = inode->i_mode;

	if (!(mode & S_ISGID))
		return 0;
	if (mode & S_IXGRP)
		return ATTR_KILL_SGID;
	if (!in_group_or_capable(idmap, inode, i_gid_into_vfsgid(idmap, inode)))
		return ATTR_KILL_SGID;
	return 0;
}

int setattr_should_drop_suidgid(struct mnt_idmap *idmap, struct inode *inode)
{
	umode_t mode = inode->i_mode;
	int kill = 0;

	if (unlikely(mode & S_ISUID))
		kill = ATTR_KILL_SUID;
	kill |= setattr_should_drop_sgid(idmap, inode);
	if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode)))
		return kill;
	return 0;
}

int inode_newsize_ok(const struct inode *inode, loff_t offset)
{
	if (offset < 0)
		return -EINVAL;
	if (inode->i_size < offset) {
		unsigned long limit = rlimit(RLIMIT_FSIZE);
		if (limit != RLIM_INFINITY && (unsigned long long)offset > limit) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		if (offset > inode->i_sb->s_maxbytes)
			return -EFBIG;
	} else {
		/* Shrinking a swap file would pull blocks from under the
		 * swapper. */
		if (IS_SWAPFILE(inode))
			return -ETXTBSY;
	}
	return 0;
}

int may_setattr(struct mnt_idmap *idmap, struct inode *inode, unsigned int ia_valid)
{
	if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) {
		if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
			return -EPERM;
	}
	/* "Now" needs only write access, unless the file is immutable. */
	if ((ia_valid & ATTR_TOUCH) && IS_IMMUTABLE(inode))
		return -EPERM;
	if ((ia_valid & ATTR_TOUCH) && !inode_owner_or_capable(idmap, inode)) {
		int error = inode_permission(idmap, inode, MAY_WRITE);
		if (error)
			return error;
	}
	return 0;
}

int setattr_prepare(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	unsigned int ia_valid = attr->ia_valid;

	/* Size limits hold even for forced changes. */
	if (ia_valid & ATTR_SIZE) {
		int error = inode_newsize_ok(inode, attr->ia_size);
		if (error)
			return error;
	}
	if (ia_valid & ATTR_FORCE)
		goto kill_priv;

	if ((ia_valid & ATTR_UID) && !chown_ok(idmap, inode, attr->ia_vfsuid))
		return -EPERM;
	if ((ia_valid & ATTR_GID) && !chgrp_ok(idmap, inode, attr->ia_vfsgid))
		return -EPERM;
	if (ia_valid & ATTR_MODE) {
		if (!inode_owner_or_capable(idmap, inode))
			return -EPERM;
		vfsgid_t vfsgid = (ia_valid & ATTR_GID) ? attr->ia_vfsgid : i_gid_into_vfsgid(idmap, inode);
		/* Also check the set-group-ID bit against the new group. */
		if (!in_group_or_capable(idmap, inode, vfsgid))
			attr->ia_mode &= ~S_ISGID;
	}
	if (ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) {
		if (!inode_owner_or_capable(idmap, inode))
			return -EPERM;
	}

kill_priv:
	if (ia_valid & ATTR_KILL_PRIV) {
		int error = security_inode_killpriv(idmap, dentry);
		if (error)
			return error;
	}
	return 0;
}

void setattr_copy(struct mnt_idmap *idmap, struct inode *inode, const struct iattr *attr)
{
	unsigned int ia_valid = attr->ia_valid;

	if (ia_valid & ATTR_UID)
		inode->i_uid = from_vfsuid(idmap, i_user_ns(inode), attr->ia_vfsuid);
	if (ia_valid & ATTR_GID)
		inode->i_gid = from_vfsgid(idmap, i_user_ns(inode), attr->ia_vfsgid);
	if (ia_valid & ATTR_ATIME)
		inode_set_atime_to_ts(inode, attr->ia_atime);
	if (ia_valid & ATTR_MTIME)
		inode_set_mtime_to_ts(inode, attr->ia_mtime);
	if (ia_valid & ATTR_CTIME)
		inode_set_ctime_to_ts(inode, attr->ia_ctime);
	if (ia_valid & ATTR_MODE) {
		umode_t mode = attr->ia_mode;
		if (!in_group_or_capable(idmap, inode, i_gid_into_vfsgid(idmap, inode)))
			mode &= ~S_ISGID;
		inode->i_mode = mode;
	}
}

int notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr,
		  struct inode **delegated_inode)
{
	struct inode *inode = dentry->d_inode;
	umode_t mode = inode->i_mode;
	struct timespec64 now;
	unsigned int ia_valid = attr->ia_valid;
	int error;

	WARN_ON_ONCE(!rwsem_is_locked(&inode->i_rwsem));

	error = may_setattr(idmap, inode, ia_valid);
	if (error)
		return error;

	if (ia_valid & ATTR_MODE) {
		/* Symlink modes mean nothing and cannot be changed. */
		if (S_ISLNK(inode->i_mode))
			return -EOPNOTSUPP;
		/* The no-set-ID shortcut stops holding once the bits are set. */
		if (attr->ia_mode & (S_ISUID | S_ISGID))
			inode_set_flags(inode, 0, S_NOSEC);
	}

	now = current_time(inode);
	attr->ia_ctime = now;
	if (!(ia_valid & ATTR_ATIME_SET))
		attr->ia_atime = now;
	else
		attr->ia_atime = timestamp_truncate(attr->ia_atime, inode);
	if (!(ia_valid & ATTR_MTIME_SET))
		attr->ia_mtime = now;
	else
		attr->ia_mtime = timestamp_truncate(attr->ia_mtime, inode);

	if (ia_valid & ATTR_KILL_PRIV) {
		error = security_inode_need_killpriv(dentry);
		if (error < 0)
			return error;
		if (error == 0)
			ia_valid = attr->ia_valid &= ~ATTR_KILL_PRIV;
	}

	/* Asking to drop set-ID bits while giving a mode contradicts itself. */
	BUG_ON((ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (ia_valid & ATTR_MODE));

	if (ia_valid & ATTR_KILL_SUID) {
		if (mode & S_ISUID) {
			ia_valid = attr->ia_valid |= ATTR_MODE;
			attr->ia_mode = (inode->i_mode & ~S_ISUID);
		}
	}
	if (ia_valid & ATTR_KILL_SGID) {
		if (mode & S_ISGID) {
			if (!(ia_valid & ATTR_MODE)) {
				ia_valid = attr->ia_valid |= ATTR_MODE;
				attr->ia_mode = inode->i_mode;
			}
			attr->ia_mode &= ~S_ISGID;
		}
	}
	if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
		return 0;

	/* A file whose owner or group the file system cannot store can only
	 * have them replaced with storable ones. */
	if (ia_valid & ATTR_UID) {
		if (!kuid_has_mapping(i_user_ns(inode), from_vfsuid(idmap, i_user_ns(inode), attr->ia_vfsuid)))
			return -EOVERFLOW;
	} else if (!vfsuid_valid(i_uid_into_vfsuid(idmap, inode))) {
		return -EOVERFLOW;
	}
	if (ia_valid & ATTR_GID) {
		if (!kgid_has_mapping(i_user_ns(inode), from_vfsgid(idmap, i_user_ns(inode), attr->ia_vfsgid)))
			return -EOVERFLOW;
	} else if (!vfsgid_valid(i_gid_into_vfsgid(idmap, inode))) {
		return -EOVERFLOW;
	}

	error = security_inode_setattr(idmap, dentry, attr);
	if (error)
		return error;

	if (!(ia_valid & ATTR_DELEG) && inode->i_flctx) {
		error = __break_lease(inode, O_WRONLY | O_NONBLOCK, FL_DELEG);
		if (error == -EWOULDBLOCK && delegated_inode) {
			*delegated_inode = inode;
			ihold(inode);
		}
		if (error)
			return error;
	}

	if (inode->i_op->setattr)
		error = inode->i_op->setattr(idmap, dentry, attr);
	else
		error = simple_setattr(idmap, dentry, attr);

	if (!error) {
		u32 mask = attr_change_mask(attr->ia_valid);
		if (mask)
			fsnotify_change(dentry, mask);
		security_inode_post_setattr(idmap, dentry, ia_valid);
	}
	return error;
}

/* ---- dropping privileges on write ---- */

int dentry_needs_remove_privs(struct mnt_idmap *idmap, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);

	if (IS_NOSEC(inode) || !S_ISREG(inode->i_mode))
		return 0;

	int kill = setattr_should_drop_suidgid(idmap, inode);
	int ret = security_inode_need_killpriv(dentry);
	if (ret < 0)
		return ret;
	if (ret)
		kill |= ATTR_KILL_PRIV;
	return kill;
}

int file_remove_privs_flags(struct file *file, unsigned int flags)
{
	struct dentry *dentry = file_dentry(file);
	struct inode *inode = file_inode(file);
	int error = 0;

	WARN_ON_ONCE(d_inode(dentry) != inode);
	if (IS_NOSEC(inode) || !S_ISREG(inode->i_mode))
		return 0;

	int kill = dentry_needs_remove_privs(mnt_idmap(file->f_path.mnt), dentry);
	if (kill < 0)
		return kill;
	if (kill) {
		if (flags & KI_F_NOWAIT)
			return -EAGAIN;
		struct iattr newattrs = {};
		newattrs.ia_valid = ATTR_FORCE | (unsigned int)kill;
		error = notify_change(mnt_idmap(file->f_path.mnt), dentry, &newattrs, nullptr);
	}
	if (!error && !(inode->i_mode & (S_ISUID | S_ISGID)) && (inode->i_sb->s_flags & SB_NOSEC))
		inode->i_flags |= S_NOSEC;
	return error;
}

int file_remove_privs(struct file *file) { return file_remove_privs_flags(file, 0); }

} // extern "C"

namespace {

/* Privileges first, then the times, unless the file was opened not to
 * change them. */
int file_modified_flags(struct file *file, int flags)
{
	int ret = file_remove_privs_flags(file, flags);
	if (ret)
		return ret;
	if (unlikely(file->f_mode & FM_NOCMTIME))
		return 0;
	return update_time_for_write(file, flags & KI_F_NOWAIT);
}

} // namespace

extern "C" {

int file_modified(struct file *file) { return file_modified_flags(file, 0); }

int kiocb_modified(struct kiocb *iocb) { return file_modified_flags(iocb->ki_filp, iocb->ki_flags); }

} // extern "C"
