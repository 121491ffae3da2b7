/* Adding names to a directory: through the hashed index when it has one;
 * otherwise the first block with room takes the entry, holes are filled, a
 * full one-block directory becomes indexed, and a full directory grows by
 * one block; a new directory's first block. */
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/string.h>

#include "zid4.h"

struct buffer_head *zid4_append(struct zov2_journal_handle *handle, struct inode *inode, zid4_lblk_t *block)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	if (unlikely(sbi->s_max_dir_size_kb && (inode->i_size >> 10) >= sbi->s_max_dir_size_kb))
		return (struct buffer_head *)ERR_PTR(-ENOSPC);
	*block = (zid4_lblk_t)(inode->i_size >> inode->i_sb->s_blocksize_bits);
	struct zid4_map_blocks map = {};
	map.m_lblk = *block;
	map.m_len = 1;
	/* A block past the size that is already mapped means the size lies. */
	int err = zid4_map_blocks(nullptr, inode, &map, 0);
	if (err < 0)
		return (struct buffer_head *)ERR_PTR(err);
	if (err) {
		ZID4_ERROR_INODE(inode, "Logical block already allocated");
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	}
	struct buffer_head *bh = zid4_bread(handle, inode, *block, ZID4_GET_BLOCKS_CREATE);
	if (IS_ERR(bh))
		return bh;
	inode->i_size += inode->i_sb->s_blocksize;
	ZID4_I(inode)->i_disksize = inode->i_size;
	err = zid4_mark_inode_dirty(handle, inode);
	if (!err)
		err = __zid4_journal_get_write_access(__func__, __LINE__, handle, inode->i_sb, bh, ZID4_JTR_NONE);
	if (err) {
		brelse(bh);
		__zid4_std_error(inode->i_sb, __func__, __LINE__, err);
		return (struct buffer_head *)ERR_PTR(err);
	}
	return bh;
}

/* A fresh directory block: one empty entry over all of it but the
 * checksum tail. */
static void zid4_init_empty_dirblock(struct inode *dir, struct buffer_head *bh)
{
	unsigned int blocksize = (unsigned int)dir->i_sb->s_blocksize;
	bool csum = zid4_metadata_csum_on(dir->i_sb);
	memset(bh->b_data, 0, blocksize);
	auto *de = (struct zid4_dir_entry_2 *)bh->b_data;
	de->inode = 0;
	de->rec_len = cpu_to_le16((u16)(csum ? blocksize - sizeof(struct zid4_dir_entry_tail) : blocksize));
	if (csum)
		zid4_initialize_dirent_tail(bh, blocksize);
}

int zid4_add_entry(struct zov2_journal_handle *handle, struct dentry *dentry, struct inode *inode)
{
	struct inode *dir = d_inode(dentry->d_parent);
	struct super_block *sb = dir->i_sb;
	struct zid4_filename fname;
	struct buffer_head *bh = nullptr;
	zid4_lblk_t block, blocks;
	bool dx_fallback = false;
	int retval;

	/* Until zid4's file encryption: no name is shown without its key,
	 * so no no-key name can arrive here. */
	retval = zid4_fname_setup_filename(dir, &dentry->d_name, 0, &fname);
	if (retval)
		return retval;
	if (zid4_has_inline_data(dir)) {
		retval = zid4_try_add_inline_entry(handle, &fname, dir, inode);
		if (retval < 0)
			goto out;
		if (retval == 1) {
			retval = 0;
			goto out;
		}
		/* Converted to a block: the entry goes there. */
	}
	if (is_dx(dir)) {
		retval = zid4_dx_add_entry(handle, &fname, dir, inode);
		if (retval != ERR_BAD_DX_DIR)
			goto out;
		/* A damaged index is dropped where nothing vouches for the
		 * leaves, and reported where checksums do. */
		if (zid4_metadata_csum_on(sb)) {
			ZID4_ERROR_INODE(dir, "Directory has corrupted htree index.");
			retval = -EFSCORRUPTED;
			goto out;
		}
		zid4_clear_inode_flag(dir, ZID4_INODE_INDEX);
		dx_fallback = true;
		retval = zid4_mark_inode_dirty(handle, dir);
		if (unlikely(retval))
			goto out;
	}
	blocks = (zid4_lblk_t)(dir->i_size >> sb->s_blocksize_bits);
	for (block = 0; block < blocks; block++) {
		bh = zid4_read_dirblock(dir, block, DIRENT);
		if (bh == nullptr) {
			/* A hole: filled with a block of its own. */
			bh = zid4_bread(handle, dir, block, ZID4_GET_BLOCKS_CREATE);
			if (IS_ERR(bh)) {
				retval = (int)PTR_ERR(bh);
				bh = nullptr;
				goto out;
			}
			retval = __zid4_journal_get_write_access(__func__, __LINE__, handle, sb, bh, ZID4_JTR_NONE);
			if (retval)
				goto out;
			goto add_to_new_block;
		}
		if (IS_ERR(bh)) {
			retval = (int)PTR_ERR(bh);
			bh = nullptr;
			goto out;
		}
		retval = add_dirent_to_buf(handle, &fname, dir, inode, nullptr, bh);
		if (retval != -ENOSPC)
			goto out;
		/* A full one-block directory becomes an indexed one. */
		if (blocks == 1 && !dx_fallback && ZID4_HAS_COMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_COMPAT_DIR_INDEX)) {
			retval = make_indexed_dir(handle, &fname, dir, inode, bh);
			bh = nullptr;
			goto out;
		}
		brelse(bh);
		bh = nullptr;
	}
	bh = zid4_append(handle, dir, &block);
	if (IS_ERR(bh)) {
		retval = (int)PTR_ERR(bh);
		bh = nullptr;
		goto out;
	}
add_to_new_block:
	zid4_init_empty_dirblock(dir, bh);
	retval = add_dirent_to_buf(handle, &fname, dir, inode, (struct zid4_dir_entry_2 *)bh->b_data, bh);
out:
	zid4_fname_free_filename(&fname);
	brelse(bh);
	if (retval == 0)
		zid4_set_inode_state(inode, ZID4_STATE_NEWENTRY);
	return retval;
}

int zid4_init_new_dir(struct zov2_journal_handle *handle, struct inode *dir, struct inode *inode)
{
	const unsigned int blocksize = (unsigned int)dir->i_sb->s_blocksize;
	const int csum_size = zid4_metadata_csum_on(dir->i_sb) ? (int)sizeof(struct zid4_dir_entry_tail) : 0;
	if (zid4_test_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA)) {
		int err = zid4_try_create_inline_dir(handle, dir, inode);
		if (err != -ENOSPC)
			return err;
	}
	inode->i_size = 0;
	zid4_lblk_t block = 0;
	struct buffer_head *bh = zid4_append(handle, inode, &block);
	if (IS_ERR(bh))
		return (int)PTR_ERR(bh);
	zid4_init_dot_dotdot(inode, (struct zid4_dir_entry_2 *)bh->b_data, (int)blocksize, csum_size, dir->i_ino, 0);
	set_nlink(inode, 2);
	if (csum_size)
		zid4_initialize_dirent_tail(bh, blocksize);
	int err = zid4_handle_dirty_dirblock(handle, inode, bh);
	if (!err)
		set_buffer_verified(bh);
	brelse(bh);
	return err;
}
