/*
 * Directory entries inside one block (or inline area): writing a new
 * entry into a record, the "." and ".." pair and the checksum tail of a
 * new block, the journalled write of a leaf with its checksum, finding
 * room for a name, removing an entry, and whether a directory is empty.
 */
#include <korvu/buffer_head.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/string.h>

#include "zid4.h"

/* File-type codes by the mode's format bits (mode >> 12). */
static const unsigned char zid4_type_by_mode[16] = {
	ZID4_FT_UNKNOWN, ZID4_FT_FIFO,	  ZID4_FT_CHRDEV, ZID4_FT_UNKNOWN, ZID4_FT_DIR,	    ZID4_FT_UNKNOWN,
	ZID4_FT_BLKDEV,	 ZID4_FT_UNKNOWN, ZID4_FT_REG_FILE, ZID4_FT_UNKNOWN, ZID4_FT_SYMLINK, ZID4_FT_UNKNOWN,
	ZID4_FT_SOCK,	 ZID4_FT_UNKNOWN, ZID4_FT_UNKNOWN, ZID4_FT_UNKNOWN,
};
// The array is indexed by mode >> 12, so its order depends on the values of the S_IF constants.
// S_IFDIR is octal 040000, which shifts to 4, the slot holding ZID4_FT_DIR. A differing constant
// stops the build instead of storing wrong types on disk.
static_assert(S_IFIFO >> 12 == 1 && S_IFCHR >> 12 == 2 && S_IFDIR >> 12 == 4 && S_IFBLK >> 12 == 6 &&
	      S_IFREG >> 12 == 8 && S_IFLNK >> 12 == 10 && S_IFSOCK >> 12 == 12);

// Without the filetype feature the byte is left as it was, so a caller that needs a defined value
// stores one first, as zid4_insert_dentry does.
static void zid4_set_de_type(struct super_block *sb, struct zid4_dir_entry_2 *de, umode_t mode)
{
	if (ZID4_HAS_INCOMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_INCOMPAT_FILETYPE))
		de->file_type = zid4_type_by_mode[(mode & S_IFMT) >> 12];
}

extern "C" {

// Does no checking of its own: de must already have enough room, as zid4_find_dest_de establishes,
// and the caller must hold journal write access to the block. An unused record is taken over whole
// and keeps its rec_len.
void zid4_insert_dentry(struct inode *dir, struct inode *inode, struct zid4_dir_entry_2 *de, int buf_size,
			struct zid4_filename *fname)
{
	int nlen = (int)ZID4_DIR_REC_LEN(de->name_len, dir);
	int rlen = (int)zid4_rec_len_from_disk(de->rec_len, (unsigned)buf_size);
	if (de->inode) {
		/* Split the live record's free space off into the new one. */
		auto *de1 = (struct zid4_dir_entry_2 *)((char *)de + nlen);
		// The two lengths add up to the old one, so the record chain still ends at the same place.
		// A live record of 40 bytes whose name needs 12 is cut to 12, and the new record gets 28.
		de1->rec_len = cpu_to_le16((u16)(rlen - nlen));
		de->rec_len = cpu_to_le16((u16)nlen);
		de = de1;
	}
	de->file_type = ZID4_FT_UNKNOWN;
	de->inode = cpu_to_le32((u32)inode->i_ino);
	zid4_set_de_type(inode->i_sb, de, inode->i_mode);
	de->name_len = (u8)fname_len(fname);
	memcpy(de->name, fname_name(fname), (size_t)fname_len(fname));
	// The hash pair sits after the name, rounded up to the record alignment. The position is
	// computed from de->name_len, so that field must be set before this, and fname->hinfo must
	// already hold the hash.
	if (zid4_hash_in_dirent(dir)) {
		auto *h = (struct zid4_dir_entry_hash *)((char *)de + ((8 + de->name_len + ZID4_DIR_ROUND) & ~ZID4_DIR_ROUND));
		h->hash = cpu_to_le32(fname->hinfo.hash);
		h->minor_hash = cpu_to_le32(fname->hinfo.minor_hash);
	}
}

// Returns the address just past "..". With dotdot_real_len zero, ".." takes all the space up to
// the checksum tail: for a 4096-byte block, a 12-byte tail and a 12-byte ".", its length is 4072
// and the result points at offset 4084. Otherwise ".." gets its minimal length and the caller must
// account for the space behind it.
struct zid4_dir_entry_2 *zid4_init_dot_dotdot(struct inode *inode, struct zid4_dir_entry_2 *de, int blocksize,
					      int csum_size, unsigned int parent_ino, int dotdot_real_len)
{
	de->inode = cpu_to_le32((u32)inode->i_ino);
	de->name_len = 1;
	de->rec_len = cpu_to_le16((u16)ZID4_DIR_REC_LEN(de->name_len, nullptr));
	// The terminating NUL is stored too, and zid4_empty_dir relies on it: it compares two bytes
	// for "." and three for "..".
	strcpy(de->name, ".");
	zid4_set_de_type(inode->i_sb, de, S_IFDIR);

	de = (struct zid4_dir_entry_2 *)((char *)de + le16_to_cpu(de->rec_len));
	de->inode = cpu_to_le32(parent_ino);
	de->name_len = 2;
	if (!dotdot_real_len)
		de->rec_len = cpu_to_le16((u16)(blocksize - (csum_size + (int)ZID4_DIR_REC_LEN(1, nullptr))));
	else
		de->rec_len = cpu_to_le16((u16)ZID4_DIR_REC_LEN(de->name_len, nullptr));
	strcpy(de->name, "..");
	zid4_set_de_type(inode->i_sb, de, S_IFDIR);
	return (struct zid4_dir_entry_2 *)((char *)de + le16_to_cpu(de->rec_len));
}

// The checksum itself stays zero here and is filled in by zid4_dirblock_csum_set, which accepts
// the tail by exactly the length, type and zero fields written here.
void zid4_initialize_dirent_tail(struct buffer_head *bh, unsigned int blocksize)
{
	auto *t = (struct zid4_dir_entry_tail *)(bh->b_data + blocksize - sizeof(struct zid4_dir_entry_tail));
	memset(t, 0, sizeof(*t));
	t->det_rec_len = cpu_to_le16(sizeof(struct zid4_dir_entry_tail));
	t->det_reserved_ft = ZID4_FT_DIR_CSUM;
}

} // extern "C"

/* Sets the leaf checksum; a block without a tail is left unsealed. */
static void zid4_dirblock_csum_set(struct inode *inode, struct buffer_head *bh)
{
	if (!zid4_metadata_csum_on(inode->i_sb))
		return;
	unsigned bs = (unsigned)inode->i_sb->s_blocksize;
	auto *t = (struct zid4_dir_entry_tail *)(bh->b_data + bs - sizeof(struct zid4_dir_entry_tail));
	// Where there is no tail, these bytes may belong to an ordinary entry, so they are tested
	// before a checksum is written over them.
	if (t->det_reserved_zero1 || le16_to_cpu(t->det_rec_len) != sizeof(*t) || t->det_reserved_zero2 ||
	    t->det_reserved_ft != ZID4_FT_DIR_CSUM) {
		__zid4_warning_inode(inode, __func__, __LINE__,
				     "No space for directory leaf checksum. Please run fsck -D.");
		return;
	}
	// The sum covers the block from its start up to the tail, so it must be computed after the
	// last change to the entries.
	t->det_checksum = cpu_to_le32(zid4_chksum(ZID4_SB(inode->i_sb), ZID4_I(inode)->i_csum_seed, bh->b_data,
						  bs - (unsigned)sizeof(*t)));
}

extern "C" {

// Call this after the entries are changed. A missing tail gives a warning but no error; the result
// is that of the journal call alone.
int zid4_handle_dirty_dirblock(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *bh)
{
	zid4_dirblock_csum_set(inode, bh);
	return __zid4_handle_dirty_metadata(__func__, __LINE__, handle, inode, bh);
}

// Takes the first record with enough room, and sets dest_de only on success. -EEXIST is returned
// only when the name is met before that record, so a result of 0 does not prove that the name is
// absent from the rest of the block. buf_size must leave out the checksum tail.
int zid4_find_dest_de(struct inode *dir, struct inode *inode, struct buffer_head *bh, void *buf, int buf_size,
		      struct zid4_filename *fname, struct zid4_dir_entry_2 **dest_de)
{
	struct zid4_dir_entry_2 *de;
	unsigned short reclen = (unsigned short)ZID4_DIR_REC_LEN((unsigned)fname_len(fname), dir);
	unsigned int offset = 0;
	char *top;

	de = (struct zid4_dir_entry_2 *)buf;
	// The last place where a record of the needed length could start: with buf_size 4084 and
	// reclen 16, offset 4068.
	top = (char *)buf + buf_size - reclen;
	while ((char *)de <= top) {
		// The check comes before rec_len is used, because that length drives the walk and a bad
		// one could stall it or lead outside the buffer.
		if (__zid4_check_dir_entry("zid4_find_dest_de", __LINE__, dir, nullptr, de, bh, (char *)buf, buf_size,
					   offset))
			return -EFSCORRUPTED;
		if (zid4_match(dir, fname, de))
			return -EEXIST;
		unsigned nlen = ZID4_DIR_REC_LEN(de->name_len, dir);
		unsigned rlen = zid4_rec_len_from_disk(de->rec_len, (unsigned)buf_size);
		// A live record offers only the slack behind its name, an unused one its full length. With
		// rlen 40 and nlen 12, a live record can take a new one of up to 28 bytes.
		if ((de->inode ? rlen - nlen : rlen) >= reclen) {
			*dest_de = de;
			return 0;
		}
		de = (struct zid4_dir_entry_2 *)((char *)de + rlen);
		offset += rlen;
	}
	return -ENOSPC;
}

// Records carry no link backwards, so the walk starts at the buffer's beginning to learn the
// predecessor of de_del. The match is by address: de_del must point into entry_buf, or the result
// is -ENOENT.
int zid4_generic_delete_entry(struct inode *dir, struct zid4_dir_entry_2 *de_del, struct buffer_head *bh,
			      void *entry_buf, int buf_size, int csum_size)
{
	struct zid4_dir_entry_2 *de, *pde = nullptr;
	unsigned int blocksize = (unsigned)dir->i_sb->s_blocksize;
	int i = 0;

	de = (struct zid4_dir_entry_2 *)entry_buf;
	while (i < buf_size - csum_size) {
		if (__zid4_check_dir_entry("zid4_generic_delete_entry", __LINE__, dir, nullptr, de, bh,
					   (char *)entry_buf, buf_size, (unsigned)i))
			return -EFSCORRUPTED;
		if (de == de_del) {
			if (pde) {
				// The predecessor absorbs the space, for example 16 + 24 = 40 bytes. This must
				// precede the wipe, which also clears the length being added.
				pde->rec_len = cpu_to_le16((u16)(zid4_rec_len_from_disk(pde->rec_len, blocksize) +
								 zid4_rec_len_from_disk(de->rec_len, blocksize)));
				/* Wipe the whole record. */
				memset(de, 0, zid4_rec_len_from_disk(de->rec_len, blocksize));
			} else {
				/* The first record stays, as an empty one. */
				de->inode = 0;
				// Clearing starts at name_len so that rec_len survives and still leads to the next
				// record.
				memset((char *)de + offsetof(struct zid4_dir_entry_2, name_len), 0,
				       zid4_rec_len_from_disk(de->rec_len, blocksize) -
					       offsetof(struct zid4_dir_entry_2, name_len));
			}
			// zid4_readdir and zid4_dx_readdir compare this version with their saved cookie to
			// notice that their position or tree is out of date.
			inode_maybe_inc_iversion(dir, true);
			return 0;
		}
		i += (int)zid4_rec_len_from_disk(de->rec_len, blocksize);
		pde = de;
		de = (struct zid4_dir_entry_2 *)((char *)de + zid4_rec_len_from_disk(de->rec_len, blocksize));
	}
	return -ENOENT;
}

// Anything doubtful, such as a read error, a bad record or a missing "." or "..", counts as not
// empty. True is returned only after the walk up to i_size has met no live record behind "..".
bool zid4_empty_dir(struct inode *inode)
{
	unsigned int offset;
	struct buffer_head *bh;
	struct zid4_dir_entry_2 *de;
	struct super_block *sb = inode->i_sb;

	if (zid4_has_inline_data(inode)) {
		int has_inline_data = 1;
		bool ret = empty_inline_dir(inode, &has_inline_data);
		// The helper can clear has_inline_data; its answer is then ignored and the blocks are
		// examined instead.
		if (has_inline_data)
			return ret;
	}
	if (inode->i_size < (loff_t)(ZID4_DIR_REC_LEN(1, nullptr) + ZID4_DIR_REC_LEN(2, nullptr))) {
		ZID4_ERROR_INODE(inode, "invalid size");
		return false;
	}
	bh = zid4_read_dirblock(inode, 0, EITHER);
	if (IS_ERR(bh))
		return false;

	de = (struct zid4_dir_entry_2 *)bh->b_data;
	if (zid4_check_dir_entry(inode, nullptr, de, bh, bh->b_data, (int)bh->b_size, 0) ||
	    le32_to_cpu(de->inode) != inode->i_ino || de->name_len != 1 || memcmp(".", de->name, 2)) {
		__zid4_warning_inode(inode, __func__, __LINE__, "directory missing '.'");
		brelse(bh);
		return false;
	}
	offset = zid4_rec_len_from_disk(de->rec_len, (unsigned)sb->s_blocksize);
	de = (struct zid4_dir_entry_2 *)(bh->b_data + offset);
	if (zid4_check_dir_entry(inode, nullptr, de, bh, bh->b_data, (int)bh->b_size, offset) || !le32_to_cpu(de->inode) ||
	    de->name_len != 2 || memcmp("..", de->name, 3)) {
		__zid4_warning_inode(inode, __func__, __LINE__, "directory missing '..'");
		brelse(bh);
		return false;
	}
	offset += zid4_rec_len_from_disk(de->rec_len, (unsigned)sb->s_blocksize);
	while (offset < inode->i_size) {
		// offset counts from the start of the directory, so a multiple of the block size means the
		// next block is due. With 4096-byte blocks, offset 8192 loads block 2. The old buffer is
		// released first, which is why the error return below releases nothing.
		if (!(offset & (sb->s_blocksize - 1))) {
			unsigned int lblock = offset >> ZID4_BLOCK_SIZE_BITS(sb);
			brelse(bh);
			bh = zid4_read_dirblock(inode, lblock, EITHER);
			// A hole holds no entries, so a whole block is skipped; offset stays aligned and the
			// next round reads again.
			if (bh == nullptr) {
				offset += (unsigned)sb->s_blocksize;
				continue;
			}
			if (IS_ERR(bh))
				return false;
		}
		de = (struct zid4_dir_entry_2 *)(bh->b_data + (offset & (sb->s_blocksize - 1)));
		if (zid4_check_dir_entry(inode, nullptr, de, bh, bh->b_data, (int)bh->b_size, offset) ||
		    le32_to_cpu(de->inode)) {
			brelse(bh);
			return false;
		}
		offset += zid4_rec_len_from_disk(de->rec_len, (unsigned)sb->s_blocksize);
	}
	brelse(bh);
	return true;
}

} // extern "C"

extern "C" {

// With a null de, room is searched for first, and a failure there, -ENOSPC included, returns
// before anything is changed. The caller keeps its reference to bh.
int add_dirent_to_buf(struct zov2_journal_handle *handle, struct zid4_filename *fname, struct inode *dir,
		      struct inode *inode, struct zid4_dir_entry_2 *de, struct buffer_head *bh)
{
	unsigned int blocksize = (unsigned)dir->i_sb->s_blocksize;
	int csum_size = zid4_metadata_csum_on(dir->i_sb) ? (int)sizeof(struct zid4_dir_entry_tail) : 0;
	int err, err2;

	if (!de) {
		err = zid4_find_dest_de(dir, inode, bh, bh->b_data, (int)blocksize - csum_size, fname, &de);
		if (err)
			return err;
	}
	// Write access is obtained before the first change to the block, and the block is handed to
	// the journal after the last one.
	err = __zid4_journal_get_write_access(__func__, __LINE__, handle, dir->i_sb, bh, ZID4_JTR_NONE);
	if (err) {
		__zid4_std_error(dir->i_sb, __func__, __LINE__, err);
		return err;
	}
	// The full block size is passed here, although the search excluded the tail, because
	// zid4_insert_dentry uses it only to decode rec_len.
	zid4_insert_dentry(dir, inode, de, (int)blocksize, fname);

	inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
	/* An index the file system cannot use is dropped. */
	if (!ZID4_HAS_COMPAT(ZID4_SB(dir->i_sb)->s_es, ZID4_FEATURE_COMPAT_DIR_INDEX))
		zid4_clear_inode_flag(dir, ZID4_INODE_INDEX);
	inode_maybe_inc_iversion(dir, true);
	// A failure here is held back so that the changed block still reaches the journal; an error
	// from the block takes precedence.
	err2 = zid4_mark_inode_dirty(handle, dir);
	err = zid4_handle_dirty_dirblock(handle, dir, bh);
	if (err)
		__zid4_std_error(dir->i_sb, __func__, __LINE__, err);
	return err ? err : err2;
}

int zid4_delete_entry(struct zov2_journal_handle *handle, struct inode *dir, struct zid4_dir_entry_2 *de_del,
		      struct buffer_head *bh)
{
	int err, csum_size = zid4_metadata_csum_on(dir->i_sb) ? (int)sizeof(struct zid4_dir_entry_tail) : 0;

	if (zid4_has_inline_data(dir)) {
		int has_inline_data = 1;
		err = zid4_delete_inline_entry(handle, dir, de_del, bh, &has_inline_data);
		if (has_inline_data)
			return err;
	}
	err = __zid4_journal_get_write_access(__func__, __LINE__, handle, dir->i_sb, bh, ZID4_JTR_NONE);
	if (unlikely(err))
		goto out;
	err = zid4_generic_delete_entry(dir, de_del, bh, bh->b_data, (int)dir->i_sb->s_blocksize, csum_size);
	if (err)
		goto out;
	err = zid4_handle_dirty_dirblock(handle, dir, bh);
	if (unlikely(err))
		goto out;
	return 0;
out:
	// -ENOENT means the record was not in this block; it is returned without being reported as a
	// file system error.
	if (err != -ENOENT)
		__zid4_std_error(dir->i_sb, __func__, __LINE__, err);
	return err;
}

int zid4_find_delete_entry(struct zov2_journal_handle *handle, struct inode *dir, const struct qstr *d_name)
{
	struct zid4_dir_entry_2 *de;
	struct buffer_head *bh = zid4_find_entry(dir, d_name, &de, nullptr);
	if (IS_ERR(bh))
		return (int)PTR_ERR(bh);
	if (!bh)
		return -ENOENT;
	// de points into the data of bh, so the buffer is released only after the deletion.
	int retval = zid4_delete_entry(handle, dir, de, bh);
	brelse(bh);
	return retval;
}

} // extern "C"
