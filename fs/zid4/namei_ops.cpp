/*
 * Changing zid4's name space: regular files, directories, device nodes and
 * symbolic links created, names linked and unlinked, directories removed
 * and unnamed temporary files, each in one journal handle that is tried
 * again while the allocator says committed space may come back; the
 * link-count and directory-entry steps that rename shares.
 */
#include <korvu/buffer_head.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/zov2.h>
#include <korvu/quotaops.h>
#include <trace/events/zid4.h>

#include "mballoc.h"
#include "zid4.h"

namespace {

/* Extra credits of an index change (a split or a new level). */
constexpr int kIndexExtraCredits = 12;

bool real_handle(handle_t *handle) { return (unsigned long)handle >= ZID4_NOJOURNAL_MAX_REF_COUNT; }

void handle_sync(handle_t *handle)
{
	if (real_handle(handle))
		handle->h_sync = 1;
}

/* The handle __zid4_new_inode started, left in the task's slot. */
handle_t *current_handle() { return (handle_t *)current->journal_info; }

int data_credits(struct super_block *sb) { return (int)ZID4_DATA_TRANS_BLOCKS(sb); }

int stop(handle_t *handle) { return __zid4_journal_stop(__FILE__, __LINE__, handle); }

} // namespace

extern "C" {

bool zid4_dir_link_max(struct inode *dir)
{
	bool counted = !is_dx(dir) || !ZID4_HAS_RO_COMPAT(ZID4_SB(dir->i_sb)->s_es, ZID4_FEATURE_RO_COMPAT_DIR_NLINK);
	return counted && dir->i_nlink >= ZID4_LINK_MAX;
}

void zid4_inc_count(struct inode *inode)
{
	inc_nlink(inode);
	/* Past the limit an indexed directory stops counting: 1 says so. */
	if (is_dx(inode) && (inode->i_nlink > ZID4_LINK_MAX || inode->i_nlink == 2))
		set_nlink(inode, 1);
}

void zid4_dec_count(struct inode *inode)
{
	if (!S_ISDIR(inode->i_mode) || inode->i_nlink > 2)
		drop_nlink(inode);
}

void zid4_update_dx_flag(struct inode *inode)
{
	if (!ZID4_HAS_COMPAT(ZID4_SB(inode->i_sb)->s_es, ZID4_FEATURE_COMPAT_DIR_INDEX) &&
	    zid4_test_inode_flag(inode, ZID4_INODE_INDEX)) {
		/* An index on a file system without the feature is damage the
		 * checksums would have caught. */
		WARN_ON_ONCE(zid4_metadata_csum_on(inode->i_sb));
		zid4_clear_inode_flag(inode, ZID4_INODE_INDEX);
	}
}

int zid4_add_nondir(handle_t *handle, struct dentry *dentry, struct inode **inodep)
{
	struct inode *dir = d_inode(dentry->d_parent);
	struct inode *inode = *inodep;
	int err = zid4_add_entry(handle, dentry, inode);
	if (!err) {
		err = zid4_mark_inode_dirty(handle, inode);
		if (IS_DIRSYNC(dir))
			handle_sync(handle);
		d_instantiate_new(dentry, inode);
		*inodep = nullptr;
		return err;
	}
	drop_nlink(inode);
	zid4_mark_inode_dirty(handle, inode);
	zid4_orphan_add(handle, inode);
	unlock_new_inode(inode);
	return err;
}

int zid4_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	(void)excl;
	int retries = 0, err;
	int credits = data_credits(dir->i_sb) + kIndexExtraCredits + 3;
	do {
		struct inode *inode = __zid4_new_inode(idmap, nullptr, dir, mode, &dentry->d_name, 0, nullptr, 0,
						       ZID4_HT_DIR, __LINE__, credits);
		handle_t *handle = current_handle();
		err = IS_ERR(inode) ? (int)PTR_ERR(inode) : 0;
		if (!err) {
			inode->i_op = &zid4_file_inode_operations;
			inode->i_fop = &zid4_file_operations;
			zid4_set_aops(inode);
			err = zid4_add_nondir(handle, dentry, &inode);
			if (!err)
				zid4_fc_track_create(handle, dentry);
		}
		if (handle)
			stop(handle);
		if (!IS_ERR_OR_NULL(inode))
			iput(inode);
	} while (err == -ENOSPC && zid4_should_retry_alloc(dir->i_sb, &retries));
	return err;
}

int zid4_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t rdev)
{
	int retries = 0, err;
	int credits = data_credits(dir->i_sb) + kIndexExtraCredits + 3;
	do {
		struct inode *inode = __zid4_new_inode(idmap, nullptr, dir, mode, &dentry->d_name, 0, nullptr, 0,
						       ZID4_HT_DIR, __LINE__, credits);
		handle_t *handle = current_handle();
		err = IS_ERR(inode) ? (int)PTR_ERR(inode) : 0;
		if (!err) {
			init_special_inode(inode, inode->i_mode, rdev);
			inode->i_op = &zid4_special_inode_operations;
			err = zid4_add_nondir(handle, dentry, &inode);
			if (!err)
				zid4_fc_track_create(handle, dentry);
		}
		if (handle)
			stop(handle);
		if (!IS_ERR_OR_NULL(inode))
			iput(inode);
	} while (err == -ENOSPC && zid4_should_retry_alloc(dir->i_sb, &retries));
	return err;
}

int zid4_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode)
{
	int retries = 0, err;
	int credits = 10 + ZID4_QUOTA_TRANS_BLOCKS(dir->i_sb);
	do {
		struct inode *inode =
			__zid4_new_inode(idmap, nullptr, dir, mode, nullptr, 0, nullptr, 0, ZID4_HT_DIR, __LINE__, credits);
		handle_t *handle = current_handle();
		err = IS_ERR(inode) ? (int)PTR_ERR(inode) : 0;
		if (!err) {
			inode->i_op = &zid4_file_inode_operations;
			inode->i_fop = &zid4_file_operations;
			zid4_set_aops(inode);
			d_tmpfile(file, inode);
			/* Unnamed from the start: a crash frees it at the next mount. */
			err = zid4_orphan_add(handle, inode);
			if (err) {
				unlock_new_inode(inode);
				if (handle)
					stop(handle);
				iput(inode);
				return err;
			}
			zid4_mark_inode_dirty(handle, inode);
			unlock_new_inode(inode);
		}
		if (handle)
			stop(handle);
	} while (err == -ENOSPC && zid4_should_retry_alloc(dir->i_sb, &retries));
	return err ? err : finish_open(file, file->f_path.dentry, nullptr);
}

int zid4_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int retries = 0, err, err2;
	if (zid4_dir_link_max(dir))
		return -EMLINK;
	int credits = data_credits(dir->i_sb) + kIndexExtraCredits + 3;
	do {
		struct inode *inode = __zid4_new_inode(idmap, nullptr, dir, S_IFDIR | mode, &dentry->d_name, 0, nullptr,
						       0, ZID4_HT_DIR, __LINE__, credits);
		handle_t *handle = current_handle();
		err = IS_ERR(inode) ? (int)PTR_ERR(inode) : 0;
		if (err)
			goto out_stop;
		inode->i_op = &zid4_dir_inode_operations;
		inode->i_fop = &zid4_dir_operations;
		err = zid4_init_new_dir(handle, dir, inode);
		if (err)
			goto out_clear_inode;
		err = zid4_mark_inode_dirty(handle, inode);
		if (!err)
			err = zid4_add_entry(handle, dentry, inode);
		if (err) {
		out_clear_inode:
			clear_nlink(inode);
			zid4_orphan_add(handle, inode);
			unlock_new_inode(inode);
			err2 = zid4_mark_inode_dirty(handle, inode);
			if (err2)
				err = err2;
			if (handle)
				stop(handle);
			iput(inode);
			goto out_retry;
		}
		zid4_inc_count(dir);
		zid4_update_dx_flag(dir);
		err = zid4_mark_inode_dirty(handle, dir);
		if (err)
			goto out_clear_inode;
		d_instantiate_new(dentry, inode);
		zid4_fc_track_create(handle, dentry);
		if (IS_DIRSYNC(dir))
			handle_sync(handle);
	out_stop:
		if (handle)
			stop(handle);
	out_retry:;
	} while (err == -ENOSPC && zid4_should_retry_alloc(dir->i_sb, &retries));
	return err;
}

/* The target stored in block 0, written through the journal. */
static int init_symlink_block(handle_t *handle, struct inode *inode, const char *target, size_t len)
{
	struct buffer_head *bh = zid4_bread(handle, inode, 0, ZID4_GET_BLOCKS_CREATE);
	if (IS_ERR(bh))
		return (int)PTR_ERR(bh);
	if (!bh)
		return -EFSCORRUPTED;
	int err = __zid4_journal_get_write_access("zid4_init_symlink_block", __LINE__, handle, inode->i_sb, bh,
						  ZID4_JTR_NONE);
	if (!err) {
		memset(bh->b_data, 0, inode->i_sb->s_blocksize);
		memcpy(bh->b_data, target, len);
		inode->i_size = (loff_t)len - 1;
		ZID4_I(inode)->i_disksize = inode->i_size;
		err = __zid4_handle_dirty_metadata("zid4_init_symlink_block", __LINE__, handle, inode, bh);
	}
	brelse(bh);
	return err;
}

int zid4_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct super_block *sb = dir->i_sb;
	if (ZID4_SB(sb)->s_zid4_flags & ZID4_FLAGS_SHUTDOWN)
		return -EIO;
	/* Until zid4's file encryption: the target is stored as given. */
	size_t len = strlen(symname) + 1;
	if (len > sb->s_blocksize)
		return -ENAMETOOLONG;
	int retries = 0, err;
	int credits = data_credits(sb) + kIndexExtraCredits + 3;
	do {
		struct inode *inode = __zid4_new_inode(idmap, nullptr, dir, S_IFLNK | 0777, &dentry->d_name, 0,
						       nullptr, 0, ZID4_HT_DIR, __LINE__, credits);
		handle_t *handle = current_handle();
		err = IS_ERR(inode) ? (int)PTR_ERR(inode) : 0;
		if (err) {
			if (handle)
				stop(handle);
			continue;
		}
		if (len > sizeof(ZID4_I(inode)->i_data)) {
			inode->i_op = &zid4_symlink_inode_operations;
			inode_nohighmem(inode);
			zid4_set_aops(inode);
			err = init_symlink_block(handle, inode, symname, len);
		} else {
			/* Short enough for the block map area: no block at all. */
			inode->i_op = &zid4_fast_symlink_inode_operations;
			zid4_clear_inode_flag(inode, ZID4_INODE_EXTENTS);
			memcpy((char *)ZID4_I(inode)->i_data, symname, len);
			inode->i_link = (char *)ZID4_I(inode)->i_data;
			inode->i_size = (loff_t)len - 1;
			ZID4_I(inode)->i_disksize = inode->i_size;
		}
		if (err) {
			clear_nlink(inode);
			zid4_mark_inode_dirty(handle, inode);
			zid4_orphan_add(handle, inode);
			unlock_new_inode(inode);
			if (handle)
				stop(handle);
			iput(inode);
			continue;
		}
		err = zid4_add_nondir(handle, dentry, &inode);
		if (handle)
			stop(handle);
		if (inode)
			iput(inode);
	} while (err == -ENOSPC && zid4_should_retry_alloc(sb, &retries));
	return err;
}

int __zid4_link(struct inode *dir, struct inode *inode, struct dentry *dentry)
{
	int retries = 0, err;
	int credits = data_credits(dir->i_sb) + kIndexExtraCredits + 1;
	do {
		handle_t *handle = __zid4_journal_start_sb(dir, dir->i_sb, __LINE__, ZID4_HT_DIR, credits, 0,
							   (int)(8 * ZID4_SB(dir->i_sb)->s_cluster_ratio));
		if (IS_ERR(handle))
			return (int)PTR_ERR(handle);
		if (IS_DIRSYNC(dir))
			handle_sync(handle);
		inode_set_ctime_current(inode);
		zid4_inc_count(inode);
		ihold(inode);
		err = zid4_add_entry(handle, dentry, inode);
		if (!err) {
			err = zid4_mark_inode_dirty(handle, inode);
			/* A temporary file linked for the first time. */
			if (inode->i_nlink == 1)
				zid4_orphan_del(handle, inode);
			d_instantiate(dentry, inode);
			zid4_fc_track_link(handle, dentry);
		} else {
			drop_nlink(inode);
			iput(inode);
		}
		stop(handle);
	} while (err == -ENOSPC && zid4_should_retry_alloc(dir->i_sb, &retries));
	return err;
}

int zid4_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(old_dentry);
	if (inode->i_nlink >= ZID4_LINK_MAX)
		return -EMLINK;
	if (zid4_test_inode_flag(dir, ZID4_INODE_PROJINHERIT) &&
	    !projid_eq(ZID4_I(dir)->i_projid, ZID4_I(inode)->i_projid))
		return -EXDEV;
	return __zid4_link(dir, inode, dentry);
}

int __zid4_unlink(struct inode *dir, const struct qstr *d_name, struct inode *inode, struct dentry *dentry)
{
	struct zid4_dir_entry_2 *de;
	bool skip_remove_dentry = false;
	int retval;

	struct buffer_head *bh = zid4_find_entry(dir, d_name, &de, nullptr);
	if (IS_ERR(bh))
		return (int)PTR_ERR(bh);
	if (!bh)
		return -ENOENT;
	if (le32_to_cpu(de->inode) != inode->i_ino) {
		/* Replay drops the link even when the name was reused. */
		if (ZID4_SB(inode->i_sb)->s_mount_state & ZID4_FC_REPLAY) {
			skip_remove_dentry = true;
		} else {
			brelse(bh);
			return -ENOENT;
		}
	}
	handle_t *handle = __zid4_journal_start_sb(dir, dir->i_sb, __LINE__, ZID4_HT_DIR, data_credits(dir->i_sb), 0,
						   (int)(8 * ZID4_SB(dir->i_sb)->s_cluster_ratio));
	if (IS_ERR(handle)) {
		brelse(bh);
		return (int)PTR_ERR(handle);
	}
	if (IS_DIRSYNC(dir))
		handle_sync(handle);
	if (!skip_remove_dentry) {
		retval = zid4_delete_entry(handle, dir, de, bh);
		if (retval)
			goto out;
		inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
		zid4_update_dx_flag(dir);
		retval = zid4_mark_inode_dirty(handle, dir);
		if (retval)
			goto out;
	}
	if (inode->i_nlink == 0)
		__zid4_warning_inode(inode, __func__, __LINE__, "Deleting file '%.*s' with no links", (int)d_name->len,
				     (const char *)d_name->name);
	else
		drop_nlink(inode);
	if (!inode->i_nlink)
		zid4_orphan_add(handle, inode);
	inode_set_ctime_current(inode);
	retval = zid4_mark_inode_dirty(handle, inode);
	if (dentry && !retval)
		zid4_fc_track_unlink(handle, dentry);
out:
	stop(handle);
	brelse(bh);
	return retval;
}

int zid4_unlink(struct inode *dir, struct dentry *dentry)
{
	if (ZID4_SB(dir->i_sb)->s_zid4_flags & ZID4_FLAGS_SHUTDOWN)
		return -EIO;
	trace_zid4_unlink_enter(dir, dentry);
	int retval = dquot_initialize(dir);
	if (!retval)
		retval = dquot_initialize(d_inode(dentry));
	if (!retval)
		retval = __zid4_unlink(dir, &dentry->d_name, d_inode(dentry), dentry);
	trace_zid4_unlink_exit(dentry, retval);
	return retval;
}

int zid4_rmdir(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	struct zid4_dir_entry_2 *de;
	handle_t *handle = nullptr;
	int retval;

	if (ZID4_SB(dir->i_sb)->s_zid4_flags & ZID4_FLAGS_SHUTDOWN)
		return -EIO;
	struct buffer_head *bh = zid4_find_entry(dir, &dentry->d_name, &de, nullptr);
	if (IS_ERR(bh))
		return (int)PTR_ERR(bh);
	if (!bh)
		return -ENOENT;
	retval = -EFSCORRUPTED;
	if (le32_to_cpu(de->inode) != inode->i_ino)
		goto end_rmdir;
	retval = -ENOTEMPTY;
	if (!zid4_empty_dir(inode))
		goto end_rmdir;
	handle = __zid4_journal_start_sb(dir, dir->i_sb, __LINE__, ZID4_HT_DIR, data_credits(dir->i_sb), 0,
					 (int)(8 * ZID4_SB(dir->i_sb)->s_cluster_ratio));
	if (IS_ERR(handle)) {
		retval = (int)PTR_ERR(handle);
		handle = nullptr;
		goto end_rmdir;
	}
	if (IS_DIRSYNC(dir))
		handle_sync(handle);
	retval = zid4_delete_entry(handle, dir, de, bh);
	if (retval)
		goto end_rmdir;
	if (inode->i_nlink != 1 && inode->i_nlink != 2)
		__zid4_warning_inode(inode, __func__, __LINE__, "empty directory '%.*s' has too many links (%u)",
				     (int)dentry->d_name.len, (const char *)dentry->d_name.name, inode->i_nlink);
	inode_maybe_inc_iversion(inode, true);
	clear_nlink(inode);
	/* The blocks go at the last reference; the on-disk size stays. */
	inode->i_size = 0;
	zid4_orphan_add(handle, inode);
	inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
	inode_set_ctime_current(inode);
	retval = zid4_mark_inode_dirty(handle, inode);
	if (retval)
		goto end_rmdir;
	zid4_dec_count(dir);
	zid4_update_dx_flag(dir);
	zid4_fc_track_unlink(handle, dentry);
	retval = zid4_mark_inode_dirty(handle, dir);

end_rmdir:
	brelse(bh);
	if (handle)
		stop(handle);
	return retval;
}

int zid4_update_dir_count(handle_t *handle, struct zid4_renament *ent)
{
	if (!ent->dir_nlink_delta)
		return 0;
	if (ent->dir_nlink_delta == -1)
		zid4_dec_count(ent->dir);
	else
		zid4_inc_count(ent->dir);
	return zid4_mark_inode_dirty(handle, ent->dir);
}

/* Block 0 of a directory, checked to begin with "." and "..": the ".."
 * entry, or an error. */
static struct buffer_head *first_dir_block(struct inode *inode, struct zid4_dir_entry_2 **dotdot)
{
	struct buffer_head *bh = zid4_read_dirblock(inode, 0, EITHER);
	if (IS_ERR(bh))
		return bh;
	unsigned int bs = (unsigned int)inode->i_sb->s_blocksize;
	auto *de = (struct zid4_dir_entry_2 *)bh->b_data;
	if (zid4_check_dir_entry(inode, nullptr, de, bh, bh->b_data, (int)bs, 0) ||
	    le32_to_cpu(de->inode) != inode->i_ino || de->name_len != 1 || de->name[0] != '.') {
		__zid4_error_inode(inode, "zid4_get_first_dir_block", __LINE__, 0, EFSCORRUPTED,
				   "directory missing '.'");
		brelse(bh);
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	}
	unsigned int offset = zid4_rec_len_from_disk(de->rec_len, bs);
	de = (struct zid4_dir_entry_2 *)(bh->b_data + offset);
	if (zid4_check_dir_entry(inode, nullptr, de, bh, bh->b_data, (int)bs, offset) || de->name_len != 2 ||
	    de->name[0] != '.' || de->name[1] != '.') {
		__zid4_error_inode(inode, "zid4_get_first_dir_block", __LINE__, 0, EFSCORRUPTED,
				   "directory missing '..'");
		brelse(bh);
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	}
	*dotdot = de;
	return bh;
}

int zid4_rename_dir_prepare(handle_t *handle, struct zid4_renament *ent, bool is_cross)
{
	ent->is_dir = true;
	if (!is_cross)
		return 0;
	struct inode *inode = ent->inode;
	struct buffer_head *bh;
	struct zid4_dir_entry_2 *de = nullptr;
	int err = 0;
	/* An inline directory's parent link is the first word of i_block. */
	ent->dir_inlined = zid4_has_inline_data(inode);
	if (ent->dir_inlined) {
		bh = zid4_get_first_inline_block(inode, &de, &err);
		if (!bh)
			return err;
	} else {
		bh = first_dir_block(inode, &de);
		if (IS_ERR(bh))
			return (int)PTR_ERR(bh);
	}
	if (le32_to_cpu(de->inode) != ent->dir->i_ino) {
		brelse(bh);
		return -EFSCORRUPTED;
	}
	ent->dir_bh = bh;
	ent->parent_de = de;
	err = __zid4_journal_get_write_access(__func__, __LINE__, handle, inode->i_sb, bh, ZID4_JTR_NONE);
	if (err)
		__zid4_std_error(inode->i_sb, __func__, __LINE__, err);
	return err;
}

int zid4_rename_dir_finish(handle_t *handle, struct zid4_renament *ent, unsigned dir_ino)
{
	if (!ent->dir_bh)
		return 0;
	ent->parent_de->inode = cpu_to_le32(dir_ino);
	int err;
	if (ent->dir_inlined)
		err = zid4_mark_inode_dirty(handle, ent->inode);
	else if (is_dx(ent->inode))
		err = zid4_handle_dirty_dx_node(handle, ent->inode, ent->dir_bh);
	else
		err = zid4_handle_dirty_dirblock(handle, ent->inode, ent->dir_bh);
	if (err)
		__zid4_std_error(ent->dir->i_sb, __func__, __LINE__, err);
	return err;
}

int zid4_setent(handle_t *handle, struct zid4_renament *ent, unsigned ino, unsigned file_type)
{
	int err = __zid4_journal_get_write_access(__func__, __LINE__, handle, ent->dir->i_sb, ent->bh, ZID4_JTR_NONE);
	if (err)
		return err;
	ent->de->inode = cpu_to_le32(ino);
	if (ZID4_HAS_INCOMPAT(ZID4_SB(ent->dir->i_sb)->s_es, ZID4_FEATURE_INCOMPAT_FILETYPE))
		ent->de->file_type = (u8)file_type;
	inode_maybe_inc_iversion(ent->dir, true);
	inode_set_mtime_to_ts(ent->dir, inode_set_ctime_current(ent->dir));
	err = zid4_mark_inode_dirty(handle, ent->dir);
	if (!ent->inlined) {
		int err2 = zid4_handle_dirty_dirblock(handle, ent->dir, ent->bh);
		if (err2) {
			__zid4_std_error(ent->dir->i_sb, __func__, __LINE__, err2);
			err = err2;
		}
	}
	return err;
}

void zid4_resetent(handle_t *handle, struct zid4_renament *ent, unsigned ino, unsigned file_type)
{
	struct zid4_renament old = *ent;
	/* The entry may have moved while the name was added elsewhere. */
	old.bh = zid4_find_entry(old.dir, &old.dentry->d_name, &old.de, &old.inlined);
	int retval = 0;
	if (IS_ERR(old.bh))
		retval = (int)PTR_ERR(old.bh);
	else if (!old.bh)
		retval = -ENOENT;
	if (retval) {
		__zid4_std_error(old.dir->i_sb, __func__, __LINE__, retval);
		return;
	}
	zid4_setent(handle, &old, ino, file_type);
	brelse(old.bh);
}

} // extern "C"
