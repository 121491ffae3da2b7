/* zid4's side of disk quotas: the operation tables, hidden quota inodes
 * turned on at mount, quota files given by path, and quota file blocks
 * read without a handle and written inside the running transaction, so
 * that a record's change commits with the change that caused it. Quota
 * files named at mount (usrjquota, grpjquota) are journalled the same
 * way once the quota tools turn them on. */
#include <korvu/buffer_head.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/path.h>
#include <korvu/quotaops.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/writeback.h>
#include <korvu/zov2.h>

#include "mballoc.h"
#include "xattr.h"
#include "zid4.h"

namespace {

constexpr int kHandleQuota = 12;
// The on-disk constants are bit numbers, hence the shifts. This mask applies to zid4's own
// i_flags; the VFS inode carries the same two properties as S_NOATIME and S_IMMUTABLE, and both
// sets must change together.
constexpr u32 kProtectFlags = (1u << ZID4_INODE_NOATIME) | (1u << ZID4_INODE_IMMUTABLE);

int quota_init_blocks(struct super_block *sb) { return ZID4_QUOTA_INIT_BLOCKS(sb); }

// Takes the caller's line so that a handle is traced to the operation that started it. The inode
// may be null, as zid4_write_info passes it, and failure comes back as an error pointer, not as
// null.
struct zov2_journal_handle *quota_handle(struct inode *inode, struct super_block *sb, int credits, unsigned int line)
{
	return __zid4_journal_start_sb(inode, sb, line, kHandleQuota, credits, 0, 0);
}

int stop(struct zov2_journal_handle *handle) { return __zid4_journal_stop(__FILE__, __LINE__, handle); }

struct inode *dquot_to_inode(struct dquot *dquot) { return sb_dqopt(dquot->dq_sb)->files[dquot->dq_id.type]; }

/* Sets or clears no-atime and immutable on a quota file, journalled. */
int protect_quota_file(struct inode *inode, bool on)
{
	inode_lock(inode);
	struct zov2_journal_handle *handle = quota_handle(inode, inode->i_sb, 1, __LINE__);
	// With no handle, neither flag set has been touched yet. Turning protection on still reports
	// success, so zid4_quota_on keeps the quotas running with an unprotected file; turning it off
	// hands the error back.
	if (IS_ERR(handle)) {
		inode_unlock(inode);
		return on ? 0 : (int)PTR_ERR(handle);
	}
	struct zid4_inode_info *ei = ZID4_I(inode);
	if (on) {
		ei->i_flags |= kProtectFlags;
		inode->i_flags |= S_NOATIME | S_IMMUTABLE;
	} else {
		ei->i_flags &= ~(kProtectFlags);
		inode->i_flags &= ~(S_NOATIME | S_IMMUTABLE);
		// zid4_quota_write changes the file without touching its times, so they are brought up to
		// date here, when the file becomes an ordinary one again.
		inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
	}
	int err = zid4_mark_inode_dirty(handle, inode);
	stop(handle);
	inode_unlock(inode);
	return err;
}

/* Runs op on the record inside a handle of credits blocks, reporting a
 * failure of op as "Failed to <what> dquot type N"; with always, op runs
 * even when no handle can be had. The first error wins. */
int dquot_in_handle(struct dquot *dquot, int credits, int (*op)(struct dquot *), bool always, const char *func,
		    unsigned int line, const char *what)
{
	struct zov2_journal_handle *handle = quota_handle(dquot_to_inode(dquot), dquot->dq_sb, credits, line);
	if (IS_ERR(handle)) {
		// The result of op is dropped here: the caller gets the handle's error even if op
		// succeeded.
		if (always)
			op(dquot);
		return (int)PTR_ERR(handle);
	}
	// The handle is stopped whether or not op succeeded, and the error of stopping it is returned
	// only when op itself returned 0.
	int ret = op(dquot);
	if (ret < 0)
		__zid4_error(dquot->dq_sb, func, line, false, -ret, 0, "Failed to %s dquot type %d", what,
			     dquot->dq_id.type);
	int err = stop(handle);
	return ret ? ret : err;
}

} // namespace

extern "C" {

// True with the quota feature, or as soon as a user or group quota file is named. The names can be
// replaced at the same time, but they are only compared with null and never followed, so a single
// read without an RCU section is enough.
bool zid4_journalled_quota(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	return ZID4_HAS_RO_COMPAT(sbi->s_es, ZID4_FEATURE_RO_COMPAT_QUOTA) ||
	       READ_ONCE(sbi->s_qf_names[USRQUOTA]) || READ_ONCE(sbi->s_qf_names[GRPQUOTA]);
}

// Bit N of types selects type N: with types = 2 only type 1 is replaced and the others keep their
// names. Null names clears the selected types. The new strings are stored, not copied, and a later
// replacement passes them to kfree, so they must be kmalloc'ed and the caller gives them up. May
// sleep.
void zid4_replace_qf_names(struct zid4_sb_info *sbi, char *const names[ZID4_MAXQUOTAS], unsigned int types)
{
	char *old[ZID4_MAXQUOTAS] = {};
	bool any = false;
	for (int type = 0; type < ZID4_MAXQUOTAS; type++) {
		if (!(types & (1u << type)))
			continue;
		old[type] = sbi->s_qf_names[type];
		rcu_assign_pointer(sbi->s_qf_names[type], names ? names[type] : nullptr);
		any |= old[type] != nullptr;
	}
	// Without an old name there is nothing to free, so the wait for readers is skipped.
	if (!any)
		return;
	/* Mount-option readers may still hold the old names. */
	synchronize_rcu();
	for (char *name : old)
		kfree(name);
}

struct dquot **zid4_get_dquots(struct inode *inode) { return ZID4_I(inode)->i_dquot; }

int zid4_write_dquot(struct dquot *dquot)
{
	return dquot_in_handle(dquot, ZID4_QUOTA_TRANS_BLOCKS(dquot->dq_sb), dquot_commit, false, __func__, __LINE__,
			       "commit");
}

int zid4_acquire_dquot(struct dquot *dquot)
{
	return dquot_in_handle(dquot, quota_init_blocks(dquot->dq_sb), dquot_acquire, false, "zid4_acquire_dquot",
			       __LINE__, "acquire");
}

int zid4_release_dquot(struct dquot *dquot)
{
	/* Released even without a handle: the record must not stay active. */
	return dquot_in_handle(dquot, quota_init_blocks(dquot->dq_sb), dquot_release, true, __func__, __LINE__,
			       "release");
}

// A journalled record is written at once, inside the handle the caller's change runs in if there
// is one, and the result is that of the write. Otherwise the record is only marked and written
// later.
int zid4_mark_dquot_dirty(struct dquot *dquot)
{
	if (zid4_journalled_quota(dquot->dq_sb)) {
		dquot_mark_dquot_dirty(dquot);
		return zid4_write_dquot(dquot);
	}
	return dquot_mark_dquot_dirty(dquot);
}

int zid4_write_info(struct super_block *sb, int type)
{
	// The superblock may not have a root dentry yet, in which case the handle is started without
	// an inode.
	struct zov2_journal_handle *handle = quota_handle(sb->s_root ? d_inode(sb->s_root) : nullptr, sb, 2, __LINE__);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	int ret = dquot_commit_info(sb, type);
	int err = stop(handle);
	return ret ? ret : err;
}

// Returns the number of bytes read, which is short at the end of the file: with a size of 6144,
// reading 2048 bytes at 5120 gives 1024. A start at or past the end gives 0.
ssize_t zid4_quota_read(struct super_block *sb, int type, char *data, size_t len, loff_t off)
{
	struct inode *inode = sb_dqopt(sb)->files[type];
	zid4_lblk_t blk = (zid4_lblk_t)(off >> sb->s_blocksize_bits);
	size_t offset = (size_t)(off & (sb->s_blocksize - 1));
	loff_t i_size = i_size_read(inode);
	if (off > i_size)
		return 0;
	if ((loff_t)(off + len) > i_size)
		len = (size_t)(i_size - off);
	size_t toread = len;
	while (toread > 0) {
		// Copies up to the end of the block or of the request, whichever is nearer. With 1024-byte
		// blocks, 100 bytes at offset 1000 are read as 24 bytes from block 0 and then 76 from the
		// start of block 1.
		size_t tocopy = sb->s_blocksize - offset < toread ? sb->s_blocksize - offset : toread;
		// No handle and no create flag: a read must not allocate. A hole therefore comes back as
		// null and is read as zeroes, and an error drops whatever was copied before it.
		struct buffer_head *bh = zid4_bread(nullptr, inode, blk, 0);
		if (IS_ERR(bh))
			return PTR_ERR(bh);
		if (!bh)
			memset(data, 0, tocopy);
		else
			memcpy(data, bh->b_data + offset, tocopy);
		brelse(bh);
		offset = 0;
		toread -= tocopy;
		data += tocopy;
		blk++;
	}
	return (ssize_t)len;
}

ssize_t zid4_quota_write(struct super_block *sb, int type, const char *data, size_t len, loff_t off)
{
	struct inode *inode = sb_dqopt(sb)->files[type];
	zid4_lblk_t blk = (zid4_lblk_t)(off >> sb->s_blocksize_bits);
	size_t offset = (size_t)(off & (sb->s_blocksize - 1));
	// The handle is the one the running task already holds, for example from dquot_in_handle. None
	// is started here, since a write in a transaction of its own could commit apart from the
	// change that caused it.
	struct zov2_journal_handle *handle = static_cast<struct zov2_journal_handle *>(current->journal_info);
	if (!handle) {
		zid4_msg(sb, KERN_WARNING,
			 "Quota write (off=%llu, len=%llu) cancelled because transaction is not started",
			 (unsigned long long)off, (unsigned long long)len);
		return -EIO;
	}
	/* The transaction reserved one data block. */
	if (sb->s_blocksize - offset < len) {
		zid4_msg(sb, KERN_WARNING, "Quota write (off=%llu, len=%llu) cancelled because not block aligned",
			 (unsigned long long)off, (unsigned long long)len);
		return -EIO;
	}
	struct buffer_head *bh;
	int retries = 0, err = 0;
	// Only -ENOSPC is tried again, and retries carries the count from one round to the next so
	// that the loop ends.
	do {
		bh = zid4_bread(handle, inode, blk, ZID4_GET_BLOCKS_CREATE | ZID4_GET_BLOCKS_METADATA_NOFAIL);
	} while (PTR_ERR(bh) == -ENOSPC && zid4_should_retry_alloc(inode->i_sb, &retries));
	if (IS_ERR(bh))
		return PTR_ERR(bh);
	if (bh) {
		// The order matters: the journal grants write access before the bytes change and is told
		// of the dirty block afterwards, so that the running transaction covers the change. If
		// access is refused the block is left as it was.
		err = __zid4_journal_get_write_access(__func__, __LINE__, handle, sb, bh, ZID4_JTR_NONE);
		if (err) {
			brelse(bh);
			return err;
		}
		lock_buffer(bh);
		memcpy(bh->b_data + offset, data, len);
		unlock_buffer(bh);
		err = __zid4_handle_dirty_metadata(__func__, __LINE__, handle, nullptr, bh);
		brelse(bh);
	}
	// The file only grows here. Both the in-memory and the on-disk size move, and the inode is
	// dirtied under the same handle, so the new size commits with the record it covers.
	if (inode->i_size < off + (loff_t)len) {
		i_size_write(inode, off + (loff_t)len);
		ZID4_I(inode)->i_disksize = inode->i_size;
		int err2 = zid4_mark_inode_dirty(handle, inode);
		if (!err)
			err = err2;
	}
	return err ? err : (ssize_t)len;
}

int zid4_quota_on(struct super_block *sb, int type, int format_id, const struct path *path)
{
	if (!test_opt(sb, QUOTA))
		return -EINVAL;
	// The quota file must lie on the filesystem it describes.
	if (path->dentry->d_sb != sb)
		return -EXDEV;
	struct inode *inode = d_inode(path->dentry);
	// S_NOQUOTA marks an inode that already serves as a quota file, such as the hidden ones
	// zid4_enable_quotas loads.
	if (inode->i_flags & S_NOQUOTA)
		return -EBUSY;
	bool named;
	rcu_read_lock();
	// Only whether a name exists leaves the read section, so zid4_replace_qf_names may free the
	// string right after it. The type is checked first because it indexes the array.
	named = type < ZID4_MAXQUOTAS && rcu_dereference(ZID4_SB(sb)->s_qf_names[type]);
	rcu_read_unlock();
	if (named) {
		/* Journalled records are written as they change, so none wait
		 * on the dirty list. */
		if (path->dentry->d_parent != sb->s_root)
			zid4_msg(sb, KERN_WARNING, "Quota file not on filesystem root. Journaled quota will not work");
		sb_dqopt(sb)->flags |= DQUOT_NO_DIRTY_LIST;
	} else {
		sb_dqopt(sb)->flags &= ~DQUOT_NO_DIRTY_LIST;
	}
	int err = dquot_quota_on(sb, type, format_id, path);
	if (err)
		return err;
	// Protection comes after quotas are on. If the inode cannot be marked dirty, quotas are turned
	// off again, so an error from here means they are not running.
	err = protect_quota_file(inode, true);
	if (err)
		dquot_quota_off(sb, type);
	return err;
}

int zid4_quota_off(struct super_block *sb, int type)
{
	struct inode *inode = sb_dqopt(sb)->files[type];
	// Delayed blocks are allocated now, while usage is still being tracked, so that they are
	// charged.
	if (test_opt(sb, DELALLOC))
		sync_filesystem(sb);
	// The extra reference keeps the inode usable for protect_quota_file after the quota code has
	// let go of it. With no inode to hold, quotas are simply turned off.
	if (!inode || !igrab(inode))
		return dquot_quota_off(sb, type);
	int err = dquot_disable(sb, type, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
	// The flags are lifted only if the quotas really stopped, the file is not a hidden one, and
	// the filesystem can be written.
	if (!err && !ZID4_HAS_RO_COMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_RO_COMPAT_QUOTA) && !(sb->s_flags & SB_RDONLY))
		err = protect_quota_file(inode, false);
	iput(inode);
	return err;
}

// Turns on each type whose inode number in the superblock is not zero; a zero means the type has
// no quota file and is skipped without error. Either every such type ends up on, or the ones
// already on are turned off again and the first error is returned.
int zid4_enable_quotas(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	const unsigned long qf_inums[MAXQUOTAS] = {le32_to_cpu(es->s_usr_quota_inum), le32_to_cpu(es->s_grp_quota_inum),
						   le32_to_cpu(es->s_prj_quota_inum)};
	const bool limits[MAXQUOTAS] = {test_opt(sb, USRQUOTA) != 0, test_opt(sb, GRPQUOTA) != 0, test_opt(sb, PRJQUOTA) != 0};

	sb_dqopt(sb)->flags |= DQUOT_SYSFILE | DQUOT_NO_DIRTY_LIST;
	for (int type = 0; type < MAXQUOTAS; type++) {
		unsigned long ino = qf_inums[type];
		if (!ino)
			continue;
		int err;
		BUG_ON(!ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_QUOTA));
		// User and group quotas have fixed inode numbers, while the project quota inode is an
		// ordinary one and must lie outside the reserved range.
		if ((type == USRQUOTA && ino != ZID4_USR_QUOTA_INO) || (type == GRPQUOTA && ino != ZID4_GRP_QUOTA_INO) ||
		    (type == PRJQUOTA && ino < ZID4_GOOD_OLD_FIRST_INO)) {
			__zid4_error(sb, "zid4_quota_enable", __LINE__, true, EUCLEAN, 0, "Bad quota inum: %lu, type: %d", ino,
				     type);
			err = -EUCLEAN;
		} else {
			struct inode *qf_inode = __zid4_iget(sb, ino, ZID4_IGET_SPECIAL, "zid4_quota_enable", __LINE__);
			if (IS_ERR(qf_inode)) {
				err = (int)PTR_ERR(qf_inode);
				__zid4_error(sb, "zid4_quota_enable", __LINE__, true, -err, 0, "Bad quota inode: %lu, type: %d",
					     ino, type);
			} else {
				// Keeps the quota file's own blocks from being charged to anybody's quota, and
				// makes zid4_quota_on refuse the file.
				qf_inode->i_flags |= S_NOQUOTA;
				// Usage is tracked whatever the mount options say; limits are enforced only for
				// the types whose option is set.
				err = dquot_load_quota_inode(qf_inode, type, QFMT_VFS_V1,
							     DQUOT_USAGE_ENABLED | (limits[type] ? DQUOT_LIMITS_ENABLED : 0));
				// Drops the reference from the lookup on success and failure alike; enabled quotas
				// hold their own.
				iput(qf_inode);
			}
		}
		if (err) {
			__zid4_warning(sb, "zid4_enable_quotas", __LINE__,
				       "Failed to enable quota tracking (type=%d, err=%d, ino=%lu). Please run fsck to fix.",
				       type, err, ino);
			// Goes back over the earlier types only: a failure at type 2 turns off 1 and then 0. A
			// type that was skipped has no inode, which zid4_quota_off copes with.
			for (type--; type >= 0; type--)
				zid4_quota_off(sb, type);
			return err;
		}
	}
	return 0;
}

// The callbacks that write to the quota file go through zid4's wrappers, which supply the handle
// zid4_quota_write insists on. Allocating and destroying a record touch memory only, so the
// generic functions serve.
const struct dquot_operations zid4_quota_operations = {
	.write_dquot = zid4_write_dquot,
	.alloc_dquot = dquot_alloc,
	.destroy_dquot = dquot_destroy,
	.acquire_dquot = zid4_acquire_dquot,
	.release_dquot = zid4_release_dquot,
	.mark_dirty = zid4_mark_dquot_dirty,
	.write_info = zid4_write_info,
	.get_reserved_space = zid4_get_reserved_space,
	.get_projid = zid4_get_projid,
	.get_inode_usage = zid4_get_inode_usage,
	.get_next_id = dquot_get_next_id,
};

const struct quotactl_ops zid4_qctl_operations = {
	.quota_on = zid4_quota_on,
	.quota_off = zid4_quota_off,
	.quota_enable = nullptr,
	.quota_disable = nullptr,
	.quota_sync = dquot_quota_sync,
	.set_info = dquot_set_dqinfo,
	.get_dqblk = dquot_get_dqblk,
	.get_nextdqblk = dquot_get_next_dqblk,
	.set_dqblk = dquot_set_dqblk,
	.get_state = dquot_get_state,
	.rm_xquota = nullptr,
};

} // extern "C"
