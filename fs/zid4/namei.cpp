/*
 * Finding names in zid4 directories: the in-block scan, the search of a
 * whole directory (hashed index first, then block by block from where the
 * last search succeeded), and the lookup and parent operations built on it.
 */
#include <korvu/buffer_head.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/sched.h>
#include <korvu/string.h>

#include "zid4.h"

#define NAMEI_RA_SIZE 8

extern "C" {

bool zid4_match(struct inode *parent, const struct zid4_filename *fname, struct zid4_dir_entry_2 *de)
{
	if (!de->inode)
		return false;
	if ((parent->i_flags & S_CASEFOLD) && parent->i_sb->s_encoding) {
		const struct qstr *name = fname->usr_fname;

		return generic_ci_match(parent, name, &fname->cf_name, (const u8 *)de->name, de->name_len) > 0;
	}
	/* Until file encryption: names are stored as given. */
	return de->name_len == fname_len(fname) && !memcmp(de->name, fname_name(fname), de->name_len);
}

int zid4_search_dir(struct buffer_head *bh, char *search_buf, int buf_size, struct inode *dir,
		    struct zid4_filename *fname, unsigned int offset, struct zid4_dir_entry_2 **res_dir)
{
	auto *de = (struct zid4_dir_entry_2 *)search_buf;
	char *dlimit = search_buf + buf_size;
	/* Only the entry that matches gets the full check; every other one
	 * costs the two bounds tests. */
	while ((char *)de < dlimit - ZID4_BASE_DIR_LEN) {
		if (de->name + de->name_len <= dlimit &&
		    (!zid4_hash_in_dirent(dir) || (char *)de + ZID4_DIR_REC_LEN(de->name_len, dir) <= dlimit) &&
		    zid4_match(dir, fname, de)) {
			if (zid4_check_dir_entry(dir, nullptr, de, bh, search_buf, buf_size, offset))
				return -EFSCORRUPTED;
			*res_dir = de;
			return 1;
		}
		int de_len = (int)zid4_rec_len_from_disk(de->rec_len, dir->i_sb->s_blocksize);
		if (de_len <= 0)
			return -EFSCORRUPTED;
		/* A length that is not a multiple of 4 cannot lead to the next
		 * entry: report it as the full check would, and stop. */
		if (de_len % 4) {
			zid4_check_dir_entry(dir, nullptr, de, bh, search_buf, buf_size, offset);
			return -EFSCORRUPTED;
		}
		offset += (unsigned)de_len;
		de = (struct zid4_dir_entry_2 *)((char *)de + de_len);
	}
	return 0;
}

static bool dir_has_inline_data(struct inode *inode)
{
	return zid4_test_inode_flag(inode, ZID4_INODE_INLINE_DATA) && ZID4_I(inode)->i_inline_off;
}

static bool is_dot_or_dotdot(const struct qstr *name)
{
	return name->len <= 2 && name->name[0] == '.' && (name->len == 1 || name->name[1] == '.' || !name->name[1]);
}

/* Index blocks of an indexed directory carry no leaf checksum: block 0,
 * or a block whose first entry is empty and spans it. */
static bool is_dx_internal_node(struct inode *dir, zid4_lblk_t block, struct zid4_dir_entry *de)
{
	struct super_block *sb = dir->i_sb;
	if (!is_dx(dir))
		return false;
	if (block == 0)
		return true;
	return de->inode == 0 && zid4_rec_len_from_disk(de->rec_len, sb->s_blocksize) == sb->s_blocksize;
}

struct buffer_head *__zid4_find_entry(struct inode *dir, struct zid4_filename *fname,
				      struct zid4_dir_entry_2 **res_dir, int *inlined)
{
	struct super_block *sb = dir->i_sb;
	struct buffer_head *bh_use[NAMEI_RA_SIZE];
	struct buffer_head *bh, *ret = nullptr;
	zid4_lblk_t start, block;
	size_t ra_max = 0, ra_ptr = 0;
	zid4_lblk_t nblocks;
	int i, namelen = (int)fname->usr_fname->len;

	*res_dir = nullptr;
	if (namelen > ZID4_NAME_LEN)
		return nullptr;

	if (dir_has_inline_data(dir)) {
		int has_inline_data = 1;
		ret = zid4_find_inline_entry(dir, fname, res_dir, &has_inline_data);
		if (inlined)
			*inlined = has_inline_data;
		/* Converted meanwhile: the blocks are searched. */
		if (has_inline_data || IS_ERR(ret))
			return ret;
		ret = nullptr;
	}

	if (is_dot_or_dotdot(fname->usr_fname)) {
		/* "." and ".." live in block 0; skip the index and the hint. */
		start = 0;
		nblocks = 1;
		goto restart;
	}
	if (is_dx(dir)) {
		ret = zid4_dx_find_entry(dir, fname, res_dir);
		/* On a bad index fall back to the linear scan. */
		if (!IS_ERR(ret) || PTR_ERR(ret) != ERR_BAD_DX_DIR)
			goto cleanup_and_exit;
		ret = nullptr;
	}
	nblocks = (zid4_lblk_t)(dir->i_size >> ZID4_BLOCK_SIZE_BITS(sb));
	if (!nblocks) {
		ret = nullptr;
		goto cleanup_and_exit;
	}
	start = ZID4_I(dir)->i_dir_start_lookup;
	if (start >= nblocks)
		start = 0;
restart:
	block = start;
	do {
		/* Refill the read-ahead batch when it is used up. */
		if (ra_ptr >= ra_max) {
			ra_ptr = 0;
			if (block < start)
				ra_max = start - block;
			else
				ra_max = nblocks - block;
			if (ra_max > NAMEI_RA_SIZE)
				ra_max = NAMEI_RA_SIZE;
			int err = zid4_bread_batch(dir, block, (int)ra_max, false, bh_use);
			if (err) {
				ret = (struct buffer_head *)ERR_PTR(err);
				ra_max = 0;
				goto cleanup_and_exit;
			}
		}
		if ((bh = bh_use[ra_ptr++]) == nullptr)
			goto next;
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh)) {
			__zid4_error_inode(dir, __func__, __LINE__, block, EIO, "reading directory lblock %lu",
					   (unsigned long)block);
			brelse(bh);
			ret = (struct buffer_head *)ERR_PTR(-EIO);
			goto cleanup_and_exit;
		}
		/* Index blocks carry no leaf checksum; they stay unmarked so that
		 * a read of them as index blocks still checks theirs. */
		if (!buffer_verified(bh) && !is_dx_internal_node(dir, block, (struct zid4_dir_entry *)bh->b_data)) {
			if (!zid4_dirblock_csum_verify(dir, bh)) {
				__zid4_error_inode(dir, __func__, __LINE__, block, EFSBADCRC,
						   "checksumming directory block %lu", (unsigned long)block);
				brelse(bh);
				ret = (struct buffer_head *)ERR_PTR(-EFSBADCRC);
				goto cleanup_and_exit;
			}
			set_buffer_verified(bh);
		}
		i = zid4_search_dir(bh, bh->b_data, (int)sb->s_blocksize, dir, fname,
				    block << ZID4_BLOCK_SIZE_BITS(sb), res_dir);
		if (i == 1) {
			ZID4_I(dir)->i_dir_start_lookup = block;
			ret = bh;
			goto cleanup_and_exit;
		} else {
			brelse(bh);
			if (i < 0) {
				ret = (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
				goto cleanup_and_exit;
			}
		}
	next:
		if (++block >= nblocks)
			block = 0;
	} while (block != start);

	/* The directory may have grown during the search; look in the new
	 * blocks once more. */
	block = nblocks;
	nblocks = (zid4_lblk_t)(dir->i_size >> ZID4_BLOCK_SIZE_BITS(sb));
	if (block < nblocks) {
		start = 0;
		goto restart;
	}

cleanup_and_exit:
	/* Release the batch's unexamined buffers. */
	for (; ra_ptr < ra_max; ra_ptr++)
		brelse(bh_use[ra_ptr]);
	return ret;
}

struct buffer_head *zid4_find_entry(struct inode *dir, const struct qstr *d_name, struct zid4_dir_entry_2 **res_dir,
				    int *inlined)
{
	struct zid4_filename fname;
	int err = zid4_fname_setup_filename(dir, d_name, 1, &fname);
	if (err == -ENOENT)
		return nullptr;
	if (err)
		return (struct buffer_head *)ERR_PTR(err);
	struct buffer_head *bh = __zid4_find_entry(dir, &fname, res_dir, inlined);
	zid4_fname_free_filename(&fname);
	return bh;
}

static struct buffer_head *zid4_lookup_entry(struct inode *dir, struct dentry *dentry,
					     struct zid4_dir_entry_2 **res_dir)
{
	struct zid4_filename fname;
	int err = zid4_fname_prepare_lookup(dir, dentry, &fname);
	if (err == -ENOENT)
		return nullptr;
	if (err)
		return (struct buffer_head *)ERR_PTR(err);
	struct buffer_head *bh = __zid4_find_entry(dir, &fname, res_dir, nullptr);
	zid4_fname_free_filename(&fname);
	return bh;
}

static bool zid4_valid_inum(struct super_block *sb, unsigned long ino)
{
	return ino == ZID4_ROOT_INO ||
	       (ino >= ZID4_FIRST_INO(sb) && ino <= le32_to_cpu(ZID4_SB(sb)->s_es->s_inodes_count));
}

struct dentry *zid4_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct inode *inode = nullptr;
	struct zid4_dir_entry_2 *de;
	struct buffer_head *bh;

	if (dentry->d_name.len > ZID4_NAME_LEN)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);

	bh = zid4_lookup_entry(dir, dentry, &de);
	if (IS_ERR(bh))
		return (struct dentry *)bh;
	if (bh) {
		u32 ino = le32_to_cpu(de->inode);
		brelse(bh);
		if (!zid4_valid_inum(dir->i_sb, ino)) {
			ZID4_ERROR_INODE(dir, "bad inode number: %u", ino);
			return (struct dentry *)ERR_PTR(-EFSCORRUPTED);
		}
		if (unlikely(ino == dir->i_ino)) {
			ZID4_ERROR_INODE(dir, "'%pd' linked to parent dir", dentry);
			return (struct dentry *)ERR_PTR(-EFSCORRUPTED);
		}
		inode = zid4_iget(dir->i_sb, ino, ZID4_IGET_NORMAL);
		if (inode == ERR_PTR(-ESTALE)) {
			ZID4_ERROR_INODE(dir, "deleted inode referenced: %u", ino);
			return (struct dentry *)ERR_PTR(-EFSCORRUPTED);
		}
		/* Until file encryption: no directory is encrypted, so no
		 * context needs comparing. */
	}
	return d_splice_alias(inode, dentry);
}

struct dentry *zid4_get_parent(struct dentry *child)
{
	static const struct qstr dotdot = QSTR_INIT("..", 2);
	struct zid4_dir_entry_2 *de;
	struct inode *dir = child->d_inode;
	struct buffer_head *bh = zid4_find_entry(dir, &dotdot, &de, nullptr);
	if (IS_ERR(bh))
		return (struct dentry *)bh;
	if (!bh)
		return (struct dentry *)ERR_PTR(-ENOENT);
	u32 ino = le32_to_cpu(de->inode);
	brelse(bh);
	if (!zid4_valid_inum(child->d_sb, ino)) {
		ZID4_ERROR_INODE(dir, "bad parent inode number: %u", ino);
		return (struct dentry *)ERR_PTR(-EFSCORRUPTED);
	}
	return d_obtain_alias(zid4_iget(child->d_sb, ino, ZID4_IGET_NORMAL));
}

} // extern "C"

/* Directory inodes: lookup and the name-space changes. */
extern "C" const struct inode_operations zid4_dir_inode_operations = {
	.lookup = zid4_lookup,
	/* Attributes and access-control lists (xattr.cpp, acl.cpp). */
	.get_inode_acl = zid4_get_acl,
	.create = zid4_create,
	.link = zid4_link,
	.unlink = zid4_unlink,
	.symlink = zid4_symlink,
	.mkdir = zid4_mkdir,
	.rmdir = zid4_rmdir,
	.mknod = zid4_mknod,
	.rename = zid4_rename2,
	.setattr = zid4_setattr,
	.getattr = zid4_getattr,
	.listxattr = zid4_listxattr,
	.tmpfile = zid4_tmpfile,
	.set_acl = zid4_set_acl,
	.fileattr_set = zid4_fileattr_set,
	.fileattr_get = zid4_fileattr_get,
};
