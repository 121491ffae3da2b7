/*
 * Renaming in zid4: a name moved (replacing a target, or leaving a
 * whiteout behind) and two names exchanged, each in one handle, with the
 * moved directory's ".." and both parents' link counts kept right.
 */
#include <korvu/buffer_head.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/namei.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/zov2.h>
#include <korvu/quotaops.h>

#include "mballoc.h"
#include "zid4.h"

namespace {

// Moves or exchanges directory entries under one journal handle. zid4_rename2 screens the flags
// and picks the path: an exchange goes to zid4_cross_rename, the rest to zid4_rename. Both fill
// one zid4_renament per side, set up quota, find the entries, start the handle, and only then
// change entries, ".." and link counts. The zid4_renament carries buffers and flags from step to
// step, and release drops the buffers at the shared exits. Lookups come before the handle, so a
// source that has gone costs no journal work. With a whiteout, a later error must also put the old
// entry back.
constexpr int kIndexExtraCredits = 12;
/* A whiteout is a character device with device number 0 and no mode bits. */
constexpr umode_t kWhiteoutMode = 0;
constexpr dev_t kWhiteoutDev = 0;

// Without a journal the handle is a small number rather than a pointer, so a value below this
// limit must not be dereferenced.
bool real_handle(handle_t *handle) { return (unsigned long)handle >= ZID4_NOJOURNAL_MAX_REF_COUNT; }

void handle_sync(handle_t *handle)
{
	if (real_handle(handle))
		handle->h_sync = 1;
}

// Grows with the cluster size: a ratio of 1 gives 8 credits, a ratio of 16 gives 128.
int revoke_credits(struct super_block *sb) { return (int)(8 * ZID4_SB(sb)->s_cluster_ratio); }

/* The entry that names `ent`'s dentry in its directory; 0, or an error. */
int find_side(struct zid4_renament *ent)
{
	ent->bh = zid4_find_entry(ent->dir, &ent->dentry->d_name, &ent->de, &ent->inlined);
	// The error pointer is replaced by null because release would otherwise hand it to brelse. A
	// return of 0 does not mean the entry was found: callers still have to test ent->bh.
	if (IS_ERR(ent->bh)) {
		int err = (int)PTR_ERR(ent->bh);
		ent->bh = nullptr;
		return err;
	}
	return 0;
}

/* Quota for both directories and both inodes, before any change. */
int dquot_init_sides(struct zid4_renament *old, struct zid4_renament *newent)
{
	// Each step runs only if the one before succeeded, so the first error is the one returned. The
	// target inode is optional, since a plain move has none.
	int err = dquot_initialize(old->dir);
	if (!err)
		err = dquot_initialize(old->inode);
	if (!err)
		err = dquot_initialize(newent->dir);
	if (!err && newent->inode)
		err = dquot_initialize(newent->inode);
	return err;
}

// Both pointers are nulled after the drop, so that the struct keeps no reference it no longer
// owns.
void release(struct zid4_renament *ent)
{
	brelse(ent->dir_bh);
	brelse(ent->bh);
	ent->dir_bh = ent->bh = nullptr;
}

// Creates the whiteout inode and, with it, the handle the whole rename then runs in. On success
// the caller owns both, and the inode is still locked as new; on failure *h is null and an error
// pointer comes back.
struct inode *whiteout_for_rename(struct mnt_idmap *idmap, struct zid4_renament *ent, int credits,
				  handle_t **h)
{
	int retries = 0;
	// The handle opened here also has to pay for the rename itself, so the caller's credits are
	// topped up with those for creating an inode and its quota.
	credits += 10 + ZID4_QUOTA_TRANS_BLOCKS(ent->dir->i_sb);
	for (;;) {
		struct inode *wh = __zid4_new_inode(idmap, nullptr, ent->dir, S_IFCHR | kWhiteoutMode,
						    &ent->dentry->d_name, 0, nullptr, 0, ZID4_HT_DIR, __LINE__, credits);
		*h = (handle_t *)current->journal_info;
		// The handle may have been started even though the inode was not made, so it is stopped
		// before a retry or the return; otherwise the next round would begin inside it.
		if (IS_ERR(wh)) {
			if (*h)
				__zid4_journal_stop(__FILE__, __LINE__, *h);
			*h = nullptr;
			// Only lack of space is tried again, and zid4_should_retry_alloc bounds the rounds
			// through the counter.
			if (PTR_ERR(wh) == -ENOSPC && zid4_should_retry_alloc(ent->dir->i_sb, &retries))
				continue;
			return wh;
		}
		init_special_inode(wh, wh->i_mode, kWhiteoutDev);
		wh->i_op = &zid4_special_inode_operations;
		return wh;
	}
}

/* The old name goes: straight from the entry found when nothing may
 * have moved it, by name otherwise. */
void rename_delete(handle_t *handle, struct zid4_renament *ent, bool force_reread)
{
	struct inode *dir = ent->dir;
	int retval;
	// ent->de may be stale: adding the new name can have split or shifted the block. The entry is
	// used directly only if inode number, name length and name bytes all still match, the length
	// being compared first so that memcmp covers equal lengths.
	if (force_reread || le32_to_cpu(ent->de->inode) != ent->inode->i_ino ||
	    ent->de->name_len != ent->dentry->d_name.len ||
	    memcmp(ent->de->name, ent->dentry->d_name.name, ent->de->name_len)) {
		retval = zid4_find_delete_entry(handle, dir, &ent->dentry->d_name);
	} else {
		retval = zid4_delete_entry(handle, dir, ent->de, ent->bh);
		// Even a matching entry may turn out not to be in this buffer any more, so -ENOENT falls
		// back to the search by name.
		if (retval == -ENOENT)
			retval = zid4_find_delete_entry(handle, dir, &ent->dentry->d_name);
	}
	// By now the new name is in place, so a failed delete is only logged and the rename carries
	// on.
	if (retval)
		__zid4_warning_inode(ent->dir, "zid4_rename_delete", __LINE__, "Deleting old file: nlink %d, error=%d",
				     ent->dir->i_nlink, retval);
}

int zid4_rename(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		struct dentry *new_dentry, unsigned int flags)
{
	struct super_block *sb = old_dir->i_sb;
	handle_t *handle = nullptr;
	struct zid4_renament old = {};
	struct zid4_renament newent = {};
	struct inode *whiteout = nullptr;
	int credits, retval;
	u8 old_file_type;
	bool force_reread;

	old.dir = old_dir;
	old.dentry = old_dentry;
	old.inode = d_inode(old_dentry);
	newent.dir = new_dir;
	newent.dentry = new_dentry;
	newent.inode = d_inode(new_dentry);

	// A target without links has been freed already; dropping its count again further down would
	// go below zero.
	if (newent.inode && !newent.inode->i_nlink) {
		__zid4_error_inode(newent.inode, __func__, __LINE__, 0, EFSCORRUPTED, "target of rename is already freed");
		return -EFSCORRUPTED;
	}
	// A directory that passes on its project id takes in only inodes of the same project. -EXDEV
	// makes the usual tools copy instead of move.
	if (zid4_test_inode_flag(new_dir, ZID4_INODE_PROJINHERIT) &&
	    !projid_eq(ZID4_I(new_dir)->i_projid, ZID4_I(old.inode)->i_projid))
		return -EXDEV;
	retval = dquot_init_sides(&old, &newent);
	if (retval)
		return retval;

	// Returning directly is fine here, as a failed lookup leaves no buffer held; later failures go
	// through release_bh.
	retval = find_side(&old);
	if (retval)
		return retval;
	/* The source must still be what the VFS looked up. */
	if (!old.bh || le32_to_cpu(old.de->inode) != old.inode->i_ino) {
		retval = -ENOENT;
		goto release_bh;
	}
	retval = find_side(&newent);
	if (retval)
		goto release_bh;
	// The dentry has no inode, so this entry is no target to replace. After this, a set newent.bh
	// implies a set newent.inode, and that is what picks overwriting or adding below.
	if (newent.bh && !newent.inode) {
		brelse(newent.bh);
		newent.bh = nullptr;
	}
	/* Replacing a file: the new contents get their blocks first, so
	 * that a crash does not leave the name on an empty file. */
	if (newent.inode && !test_opt(sb, NO_AUTO_DA_ALLOC))
		zid4_alloc_da_blocks(old.inode);

	// If ZID4_DATA_TRANS_BLOCKS gave 30, this would be 2 * 30 + 12 + 2 = 74 credits;
	// whiteout_for_rename adds its own on top.
	credits = 2 * (int)ZID4_DATA_TRANS_BLOCKS(sb) + kIndexExtraCredits + 2;
	if (!(flags & RENAME_WHITEOUT)) {
		handle = __zid4_journal_start_sb(old_dir, sb, __LINE__, ZID4_HT_DIR, credits, 0, revoke_credits(sb));
		if (IS_ERR(handle)) {
			retval = (int)PTR_ERR(handle);
			handle = nullptr;
			goto release_bh;
		}
	} else {
		// The whiteout is created in old_dir under the old name, and its handle replaces the one
		// started in the other branch.
		whiteout = whiteout_for_rename(idmap, &old, credits, &handle);
		if (IS_ERR(whiteout)) {
			retval = (int)PTR_ERR(whiteout);
			whiteout = nullptr;
			goto release_bh;
		}
	}
	// Saved now because the whiteout step overwrites the type in old.de, while the new entry and
	// the rollback both need the original.
	old_file_type = old.de->file_type;
	if (IS_DIRSYNC(old_dir) || IS_DIRSYNC(new_dir))
		handle_sync(handle);

	if (S_ISDIR(old.inode->i_mode)) {
		// The error is set before the test so that the jump carries it. Replacing an empty
		// directory needs no link check, since new_dir loses one subdirectory and gains another;
		// nor does a move within one parent.
		if (newent.inode) {
			retval = -ENOTEMPTY;
			if (!zid4_empty_dir(newent.inode))
				goto end_rename;
		} else {
			retval = -EMLINK;
			if (new_dir != old_dir && zid4_dir_link_max(new_dir))
				goto end_rename;
		}
		// Nothing in this function sets old.is_dir. It starts false from the zeroed struct, and
		// the tests further down rely on the helper for its value.
		retval = zid4_rename_dir_prepare(handle, &old, new_dir != old_dir);
		if (retval)
			goto end_rename;
	}
	/* Adding the name to an inline directory may move it to a block,
	 * and the source entry with it: then it is found again by name. */
	force_reread = new_dir->i_ino == old_dir->i_ino && zid4_test_inode_flag(new_dir, ZID4_INODE_INLINE_DATA);
	if (whiteout) {
		// The old entry is pointed at the whiteout instead of being deleted, which is why
		// rename_delete is skipped later.
		retval = zid4_setent(handle, &old, (unsigned)whiteout->i_ino, ZID4_FT_CHRDEV);
		if (retval)
			goto end_rename;
		retval = zid4_mark_inode_dirty(handle, whiteout);
		if (retval)
			goto end_rename;
	}
	if (!newent.bh) {
		retval = zid4_add_entry(handle, new_dentry, old.inode);
		if (retval)
			goto end_rename;
	} else {
		// Overwrites the existing entry in place, so the new name leads to either the old target
		// or the moved inode, with no moment without an entry.
		retval = zid4_setent(handle, &newent, (unsigned)old.inode->i_ino, old_file_type);
		if (retval)
			goto end_rename;
	}
	/* Times say the inode changed, as the directory-entry move does. */
	inode_set_ctime_current(old.inode);
	retval = zid4_mark_inode_dirty(handle, old.inode);
	if (retval)
		goto end_rename;
	if (!whiteout)
		rename_delete(handle, &old, force_reread);
	if (newent.inode) {
		// The target loses the link this name gave it. A directory target still has its own "."
		// link, which is cleared further down.
		zid4_dec_count(newent.inode);
		inode_set_ctime_current(newent.inode);
	}
	inode_set_mtime_to_ts(old.dir, inode_set_ctime_current(old.dir));
	zid4_update_dx_flag(old.dir);
	// The moved directory's ".." now names new_dir, so old_dir gives up a link. With a replaced
	// directory new_dir keeps its count; without one it gains a link. In a move within one parent
	// that drop and gain cancel out.
	if (old.is_dir) {
		retval = zid4_rename_dir_finish(handle, &old, (unsigned)new_dir->i_ino);
		if (retval)
			goto end_rename;
		zid4_dec_count(old.dir);
		if (newent.inode) {
			clear_nlink(newent.inode);
		} else {
			zid4_inc_count(new_dir);
			zid4_update_dx_flag(new_dir);
			retval = zid4_mark_inode_dirty(handle, new_dir);
			if (retval)
				goto end_rename;
		}
	}
	retval = zid4_mark_inode_dirty(handle, old.dir);
	if (retval)
		goto end_rename;
	// Moving a directory cannot be expressed as a fast commit, so the file system falls back to a
	// full one. Other moves are logged as a link of the new name and an unlink of the old.
	if (old.is_dir) {
		zid4_fc_mark_ineligible(sb, ZID4_FC_REASON_RENAME_DIR, handle);
	} else {
		if (newent.inode)
			zid4_fc_track_unlink(handle, new_dentry);
		if ((ZID4_SB(sb)->s_mount_opt2 & ZID4_MOUNT2_JOURNAL_FAST_COMMIT) &&
		    !(ZID4_SB(sb)->s_mount_state & ZID4_FC_REPLAY) &&
		    !test_bit(ZID4_MF_FC_INELIGIBLE, &ZID4_SB(sb)->s_mount_flags)) {
			__zid4_fc_track_link(handle, old.inode, new_dentry);
			__zid4_fc_track_unlink(handle, old.inode, old_dentry);
			// Logged after the unlink of the same name, so that a replay ends with the whiteout
			// there.
			if (whiteout)
				__zid4_fc_track_create(handle, whiteout, old_dentry);
		}
	}
	if (newent.inode) {
		retval = zid4_mark_inode_dirty(handle, newent.inode);
		// An inode without links may still be open. The orphan list lets its space be reclaimed
		// later, even after a crash.
		if (!newent.inode->i_nlink)
			zid4_orphan_add(handle, newent.inode);
	}
	retval = 0;

end_rename:
	if (whiteout) {
		// Undo for the whiteout: the old entry gets its inode number and saved type back, and the
		// unused whiteout becomes an orphan with no link.
		if (retval) {
			zid4_resetent(handle, &old, (unsigned)old.inode->i_ino, old_file_type);
			drop_nlink(whiteout);
			zid4_mark_inode_dirty(handle, whiteout);
			zid4_orphan_add(handle, whiteout);
		}
		// The order matters: the inode is unlocked, the handle is stopped, and only then is the
		// reference dropped, since the last iput may evict the inode and that work should not run
		// inside this handle.
		unlock_new_inode(whiteout);
		__zid4_journal_stop(__FILE__, __LINE__, handle);
		iput(whiteout);
	} else if (handle) {
		__zid4_journal_stop(__FILE__, __LINE__, handle);
	}
release_bh:
	release(&old);
	release(&newent);
	return retval;
}

} // namespace

extern "C" {

// Exchanges two existing names. Both entries must exist and match their dentries, and no inode is
// freed; only entries, "..", and possibly parent link counts change.
int zid4_cross_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		      struct dentry *new_dentry)
{
	struct super_block *sb = old_dir->i_sb;
	handle_t *handle = nullptr;
	struct zid4_renament old = {};
	struct zid4_renament newent = {};
	u8 new_file_type;
	int retval;

	old.dir = old_dir;
	old.dentry = old_dentry;
	old.inode = d_inode(old_dentry);
	newent.dir = new_dir;
	newent.dentry = new_dentry;
	newent.inode = d_inode(new_dentry);

	// Both inodes change parent, so the project rule is tested in both directions.
	if ((zid4_test_inode_flag(new_dir, ZID4_INODE_PROJINHERIT) &&
	     !projid_eq(ZID4_I(new_dir)->i_projid, ZID4_I(old.inode)->i_projid)) ||
	    (zid4_test_inode_flag(old_dir, ZID4_INODE_PROJINHERIT) &&
	     !projid_eq(ZID4_I(old_dir)->i_projid, ZID4_I(newent.inode)->i_projid)))
		return -EXDEV;
	retval = dquot_init_sides(&old, &newent);
	if (retval)
		return retval;

	retval = find_side(&old);
	if (retval)
		return retval;
	// The handle is still null here, so end_rename only releases the buffers.
	if (!old.bh || le32_to_cpu(old.de->inode) != old.inode->i_ino) {
		retval = -ENOENT;
		goto end_rename;
	}
	retval = find_side(&newent);
	if (retval)
		goto end_rename;
	if (!newent.bh || le32_to_cpu(newent.de->inode) != newent.inode->i_ino) {
		retval = -ENOENT;
		goto end_rename;
	}

	handle = __zid4_journal_start_sb(old_dir, sb, __LINE__, ZID4_HT_DIR,
					 2 * (int)ZID4_DATA_TRANS_BLOCKS(sb) + 2 * kIndexExtraCredits + 2, 0,
					 revoke_credits(sb));
	if (IS_ERR(handle)) {
		retval = (int)PTR_ERR(handle);
		handle = nullptr;
		goto end_rename;
	}
	if (IS_DIRSYNC(old_dir) || IS_DIRSYNC(new_dir))
		handle_sync(handle);

	if (S_ISDIR(old.inode->i_mode)) {
		retval = zid4_rename_dir_prepare(handle, &old, new_dir != old_dir);
		if (retval)
			goto end_rename;
	}
	if (S_ISDIR(newent.inode->i_mode)) {
		retval = zid4_rename_dir_prepare(handle, &newent, new_dir != old_dir);
		if (retval)
			goto end_rename;
	}
	/* Between two parents, a directory exchanged for a file moves one
	 * link from one parent to the other. */
	if (old_dir != new_dir && old.is_dir != newent.is_dir) {
		// If old is a directory and the other a file, old_dir gets -1 and new_dir +1; the opposite
		// case flips the signs. Only the parent that gains is tested against the link limit. Two
		// directories, or two files, leave both deltas at 0.
		old.dir_nlink_delta = old.is_dir ? -1 : 1;
		newent.dir_nlink_delta = -old.dir_nlink_delta;
		retval = -EMLINK;
		if ((old.dir_nlink_delta > 0 && zid4_dir_link_max(old_dir)) ||
		    (newent.dir_nlink_delta > 0 && zid4_dir_link_max(new_dir)))
			goto end_rename;
	}
	// The first zid4_setent overwrites the type in newent.de, so it is saved for the second.
	// old.de is still untouched when its type is read for the first.
	new_file_type = newent.de->file_type;
	retval = zid4_setent(handle, &newent, (unsigned)old.inode->i_ino, old.de->file_type);
	if (retval)
		goto end_rename;
	retval = zid4_setent(handle, &old, (unsigned)newent.inode->i_ino, new_file_type);
	if (retval)
		goto end_rename;
	inode_set_ctime_current(old.inode);
	inode_set_ctime_current(newent.inode);
	retval = zid4_mark_inode_dirty(handle, old.inode);
	if (retval)
		goto end_rename;
	zid4_fc_mark_ineligible(sb, ZID4_FC_REASON_CROSS_RENAME, handle);
	retval = zid4_mark_inode_dirty(handle, newent.inode);
	if (retval)
		goto end_rename;
	// dir_bh is set where the prepare step left a ".." to rewrite; each directory is then pointed
	// at the other's former parent.
	if (old.dir_bh) {
		retval = zid4_rename_dir_finish(handle, &old, (unsigned)new_dir->i_ino);
		if (retval)
			goto end_rename;
	}
	if (newent.dir_bh) {
		retval = zid4_rename_dir_finish(handle, &newent, (unsigned)old_dir->i_ino);
		if (retval)
			goto end_rename;
	}
	// Applies the deltas worked out above, and an error on the first side skips the second.
	retval = zid4_update_dir_count(handle, &old);
	if (!retval)
		retval = zid4_update_dir_count(handle, &newent);

end_rename:
	release(&old);
	release(&newent);
	if (handle)
		__zid4_journal_stop(__FILE__, __LINE__, handle);
	return retval;
}

// zid4_rename itself looks at the flags only for RENAME_WHITEOUT; RENAME_NOREPLACE is accepted but
// changes nothing in this code.
int zid4_rename2(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		 struct dentry *new_dentry, unsigned int flags)
{
	if (ZID4_SB(old_dir->i_sb)->s_zid4_flags & ZID4_FLAGS_SHUTDOWN)
		return -EIO;
	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		return -EINVAL;
	/* Until zid4's file encryption: no directory is encrypted. */
	if (flags & RENAME_EXCHANGE)
		return zid4_cross_rename(old_dir, old_dentry, new_dir, new_dentry);
	return zid4_rename(idmap, old_dir, old_dentry, new_dir, new_dentry, flags);
}

} // extern "C"
