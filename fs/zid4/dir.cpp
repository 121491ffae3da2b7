/*
 * Directory blocks: the two gates every directory path goes through (the
 * block read, which refuses holes and index/leaf confusion and checks the
 * block's checksum once per buffer, and the entry check, which runs
 * before anyone trusts an entry's lengths or inode), the leaf and index
 * checksums, and the open, seek and hand-out steps of reading a hashed
 * directory.
 */
#include <korvu/buffer_head.h>
#include <korvu/compat.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>

#include "zid4.h"

extern "C" {

// Checks directory blocks and entries before they are used, and translates between name hashes and
// file positions. A block read tells index from leaf by the block's shape, compares that with what
// the caller expects, verifies the matching checksum and marks the buffer so that later reads skip
// that work. Entries are then checked singly, with 1 for the first rule broken and 0 for a sound
// entry, or by walking a whole buffer. For reading a directory, open attaches a dir_private_info
// to the file, which the seek and emit steps use later.
int __zid4_check_dir_entry(const char *function, unsigned int line, struct inode *dir, struct file *filp,
			   struct zid4_dir_entry_2 *de, struct buffer_head *bh, char *buf, int size, unsigned int offset)
{
	const char *error_msg = nullptr;
	const int rlen = zid4_rec_len_from_disk(de->rec_len, dir->i_sb->s_blocksize);
	const int next_offset = (int)((char *)de - buf) + rlen;
	const bool fake = is_fake_dir_entry(de);
	const bool has_csum = zid4_metadata_csum_on(dir->i_sb);
	const int min_one = fake ? ZID4_DIR_REC_LEN(1, nullptr) : ZID4_DIR_REC_LEN(1, dir);

	if (unlikely(rlen < min_one))
		error_msg = "rec_len is smaller than minimal";
	else if (unlikely(rlen % 4 != 0))
		error_msg = "rec_len % 4 != 0";
	else if (unlikely(rlen < (int)ZID4_DIR_REC_LEN(de->name_len, fake ? nullptr : dir)))
		error_msg = "rec_len is too small for name_len";
	else if (unlikely(next_offset > size))
		error_msg = "directory entry overrun";
	else if (unlikely(next_offset > size - (int)ZID4_DIR_REC_LEN(1, has_csum ? nullptr : dir) &&
			  next_offset != size))
		error_msg = "directory entry too close to block end";
	else if (unlikely(le32_to_cpu(de->inode) > le32_to_cpu(ZID4_SB(dir->i_sb)->s_es->s_inodes_count)))
		error_msg = "inode out of bounds";
	else if (unlikely(next_offset == size && de->name_len == 1 && de->name[0] == '.'))
		error_msg = "'.' directory cannot be the last in data block";
	else
		return 0;

	if (filp)
		__zid4_error_file(filp, function, line, bh->b_blocknr,
				  "bad entry in directory: %s - offset=%u, inode=%u, rec_len=%d, size=%d fake=%d",
				  error_msg, offset, le32_to_cpu(de->inode), rlen, size, fake);
	else
		__zid4_error_inode(dir, function, line, bh->b_blocknr, 0,
				   "bad entry in directory: %s - offset=%u, inode=%u, rec_len=%d, size=%d fake=%d",
				   error_msg, offset, le32_to_cpu(de->inode), rlen, size, fake);
	return 1;
}

/* The leaf tail, or null (with a warning) when the block has none. */
static struct zid4_dir_entry_tail *get_dirent_tail(struct inode *inode, struct buffer_head *bh)
{
	auto *t = (struct zid4_dir_entry_tail *)(bh->b_data + inode->i_sb->s_blocksize - sizeof(struct zid4_dir_entry_tail));
	// A block without a tail has ordinary entry data or free space here, so all four fixed fields
	// must match before the checksum field is believed.
	if (t->det_reserved_zero1 || le16_to_cpu(t->det_rec_len) != sizeof(struct zid4_dir_entry_tail) ||
	    t->det_reserved_zero2 || t->det_reserved_ft != ZID4_FT_DIR_CSUM)
		return nullptr;
	return t;
}

// The seed comes from the inode, so the same bytes in another directory normally give another
// checksum.
static __le32 zid4_dirblock_csum(struct inode *inode, void *dirent, int size)
{
	return cpu_to_le32(zid4_chksum(ZID4_SB(inode->i_sb), ZID4_I(inode)->i_csum_seed, dirent, (unsigned)size));
}

// A macro rather than a function, so that __func__ and __LINE__ name the place that found the
// problem.
#define warn_no_space_for_csum(inode)                                                                  \
	__zid4_warning_inode((inode), __func__, __LINE__, "No space for directory leaf checksum. Please run fsck -D.")

// Returns 1 when the checksum matches or the file system keeps none, and 0 on a mismatch or a
// missing tail.
int zid4_dirblock_csum_verify(struct inode *inode, struct buffer_head *bh)
{
	if (!zid4_metadata_csum_on(inode->i_sb))
		return 1;
	struct zid4_dir_entry_tail *t = get_dirent_tail(inode, bh);
	if (!t) {
		warn_no_space_for_csum(inode);
		return 0;
	}
	// The sum runs from the start of the block up to the tail and leaves out the tail itself.
	return t->det_checksum == zid4_dirblock_csum(inode, bh->b_data, (int)((char *)t - bh->b_data));
}

/* Where an index block keeps its count and limit: offset 8 in a node, 32
 * in the root; null after reporting a block that is neither. */
static struct dx_countlimit *get_dx_countlimit(struct inode *inode, struct zid4_dir_entry *dirent, int *offset)
{
	unsigned blocksize = (unsigned)inode->i_sb->s_blocksize;
	unsigned rlen = zid4_rec_len_from_disk(dirent->rec_len, blocksize);
	int count_offset;
	// A node opens with one empty entry spanning the whole block; its 8-byte header precedes the
	// count.
	if (rlen == blocksize) {
		count_offset = 8;
	} else if (rlen == 12) {
		// A root opens with a 12-byte entry, and a second one claims the rest of the block: 4096 -
		// 12 = 4084 in a 4096-byte block.
		auto *dp = (struct zid4_dir_entry *)((char *)dirent + 12);
		if (zid4_rec_len_from_disk(dp->rec_len, blocksize) != blocksize - 12)
			return nullptr;
		// The root info follows the two 12-byte entries at offset 24, and its 8 bytes put the
		// count at 32.
		auto *root = (struct dx_root_info *)((char *)dirent + 24);
		if (root->reserved_zero || root->info_length != sizeof(struct dx_root_info))
			return nullptr;
		count_offset = 32;
	} else {
		return nullptr;
	}
	if (offset)
		*offset = count_offset;
	return (struct dx_countlimit *)((char *)dirent + count_offset);
}

// Sums the block's head and its count entries in use, then the tail up to dt_checksum, then four
// zero bytes in place of the checksum. Unused slots between count and limit are left out. With
// 8-byte entries, a node with a count of 10 has 8 + 10 * 8 = 88 bytes summed before the tail.
__le32 zid4_dx_csum(struct inode *inode, struct zid4_dir_entry *dirent, int count_offset, int count, struct dx_tail *t)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	int size = count_offset + count * (int)sizeof(struct dx_entry);
	__u32 dummy_csum = 0;
	u32 csum = zid4_chksum(sbi, ZID4_I(inode)->i_csum_seed, dirent, (unsigned)size);
	csum = zid4_chksum(sbi, csum, t, offsetof(struct dx_tail, dt_checksum));
	csum = zid4_chksum(sbi, csum, &dummy_csum, sizeof(dummy_csum));
	return cpu_to_le32(csum);
}

static int zid4_dx_csum_verify(struct inode *inode, struct zid4_dir_entry *dirent)
{
	int count_offset;
	struct dx_countlimit *c = get_dx_countlimit(inode, dirent, &count_offset);
	if (!c) {
		// get_dx_countlimit only returns null for a malformed block, so the error is reported
		// here.
		ZID4_ERROR_INODE(inode, "dir seems corrupt?  Run fsck -D.");
		return 0;
	}
	int limit = le16_to_cpu(c->limit);
	int count = le16_to_cpu(c->count);
	// The slots up to limit must leave room for the tail. With 8-byte entries and an 8-byte tail,
	// a node in a 4096-byte block can have a limit of 510, as 8 + 510 * 8 = 4088, but not 511.
	if (count_offset + limit * (int)sizeof(struct dx_entry) >
	    (int)inode->i_sb->s_blocksize - (int)sizeof(struct dx_tail)) {
		warn_no_space_for_csum(inode);
		return 0;
	}
	/* count above limit would checksum past the slots into the tail. */
	if (count > limit)
		return 0;
	// The tail is found from limit, not count, so it stays put while entries come and go.
	auto *t = (struct dx_tail *)(((struct dx_entry *)c) + limit);
	return t->dt_checksum == zid4_dx_csum(inode, dirent, count_offset, count, t);
}

// Call it after the last change to the entries or count, since both are covered by the sum. If the
// block is malformed or has no room for a tail, the problem is reported and the block stays
// unchanged.
void zid4_dx_csum_set(struct inode *inode, struct zid4_dir_entry *dirent)
{
	int count_offset;
	struct dx_countlimit *c = get_dx_countlimit(inode, dirent, &count_offset);
	if (!c) {
		ZID4_ERROR_INODE(inode, "dir seems corrupt?  Run fsck -D.");
		return;
	}
	int limit = le16_to_cpu(c->limit);
	int count = le16_to_cpu(c->count);
	if (count_offset + limit * (int)sizeof(struct dx_entry) >
	    (int)inode->i_sb->s_blocksize - (int)sizeof(struct dx_tail)) {
		warn_no_space_for_csum(inode);
		return;
	}
	auto *t = (struct dx_tail *)(((struct dx_entry *)c) + limit);
	t->dt_checksum = zid4_dx_csum(inode, dirent, count_offset, count, t);
}

// Returns a buffer whose reference the caller must drop, an error pointer, or null for a hole.
// Null is possible only for a block other than 0 and a type other than INDEX or DIRENT_HTREE, so
// such callers must test for both null and error.
struct buffer_head *__zid4_read_dirblock(struct inode *inode, zid4_lblk_t block, dirblock_type_t type,
					 const char *func, unsigned int line)
{
	struct buffer_head *bh;
	struct zid4_dir_entry *dirent;
	bool is_dx_block = false;

	// A directory of 8192 bytes with 4096-byte blocks has blocks 0 and 1; block 2 is refused.
	if (block >= inode->i_size >> inode->i_blkbits) {
		__zid4_error_inode(inode, func, line, block, EFSCORRUPTED,
				   "Attempting to read directory block (%u) that is past i_size (%llu)", block,
				   (unsigned long long)inode->i_size);
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	}
	// The null handle and zero flags ask for a plain read, so a hole comes back as null instead of
	// being filled.
	bh = zid4_bread(nullptr, inode, block, 0);
	if (IS_ERR(bh)) {
		__zid4_warning(inode->i_sb, func, line,
			       "inode #%lu: lblock %lu: comm %s: error %ld reading directory block", inode->i_ino,
			       (unsigned long)block, current->comm, PTR_ERR(bh));
		return bh;
	}
	if (!bh && (type == INDEX || type == DIRENT_HTREE || block == 0)) {
		__zid4_error_inode(inode, func, line, block, EFSCORRUPTED, "Directory hole found for htree %s block %u",
				   type == INDEX ? "index" : "leaf", block);
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	}
	if (!bh)
		return nullptr;
	dirent = (struct zid4_dir_entry *)bh->b_data;
	// In an indexed directory, block 0 is the root, and any other block whose first entry spans it
	// entirely is taken for an index node.
	if (ZID4_HAS_COMPAT(ZID4_SB(inode->i_sb)->s_es, ZID4_FEATURE_COMPAT_DIR_INDEX) &&
	    zid4_test_inode_flag(inode, ZID4_INODE_INDEX)) {
		if (block == 0 || zid4_rec_len_from_disk(dirent->rec_len, inode->i_sb->s_blocksize) ==
					  inode->i_sb->s_blocksize)
			is_dx_block = true;
	}
	if (!is_dx_block && type == INDEX) {
		__zid4_error_inode(inode, func, line, block, EFSCORRUPTED,
				   "directory leaf block found instead of index block");
		brelse(bh);
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	}
	// The hole and type checks above are repeated on each read, since a buffer verified for one
	// caller may be of the wrong type for another.
	if (!zid4_metadata_csum_on(inode->i_sb) || buffer_verified(bh))
		return bh;

	/* An empty leaf looks like an index node; only a caller that asked
	 * for an index block gets the index checksum. */
	if (is_dx_block && type == INDEX) {
		if (zid4_dx_csum_verify(inode, dirent)) {
			set_buffer_verified(bh);
		} else {
			__zid4_error_inode(inode, func, line, block, EFSBADCRC, "Directory index failed checksum");
			brelse(bh);
			return (struct buffer_head *)ERR_PTR(-EFSBADCRC);
		}
	}
	// A block that looks like an index but was requested as another type passes both branches
	// without being marked verified, so a later INDEX read still checks it.
	if (!is_dx_block) {
		if (zid4_dirblock_csum_verify(inode, bh)) {
			set_buffer_verified(bh);
		} else {
			__zid4_error_inode(inode, func, line, block, EFSBADCRC, "Directory block failed checksum");
			brelse(bh);
			return (struct buffer_head *)ERR_PTR(-EFSBADCRC);
		}
	}
	return bh;
}

// Walks the entries from the start of buf and stops at the first bad one. An empty buffer passes.
int zid4_check_all_de(struct inode *dir, struct buffer_head *bh, void *buf, int buf_size)
{
	char *top = (char *)buf + buf_size;
	auto *de = (struct zid4_dir_entry_2 *)buf;
	while ((char *)de < top) {
		unsigned int offset = (unsigned int)((char *)de - (char *)buf);
		if (__zid4_check_dir_entry("zid4_check_all_de", __LINE__, dir, nullptr, de, bh, (char *)buf, buf_size,
					   offset))
			return -EFSCORRUPTED;
		// The check just made has refused a record length below the minimum, so each step moves
		// forward and the loop ends.
		de = (struct zid4_dir_entry_2 *)((char *)de + zid4_rec_len_from_disk(de->rec_len, buf_size));
	}
	if ((char *)de > top)
		return -EFSCORRUPTED;
	return 0;
}

// The zeroed state must be in place before call_filldir runs, which uses private_data without
// testing it.
int zid4_dir_open(struct inode *inode, struct file *file)
{
	auto *info = (struct dir_private_info *)kzalloc(sizeof(struct dir_private_info), GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	file->private_data = info;
	return 0;
}

/* Until the VFS marks open files for 32- or 64-bit hash positions, the
 * width follows the calling system call alone. */
static bool is_32bit_api(void) { return in_compat_syscall(); }

loff_t zid4_get_htree_eof(struct file *filp)
{
	return is_32bit_api() ? (loff_t)ZID4_HTREE_EOF_32BIT : (loff_t)ZID4_HTREE_EOF_64BIT;
}

// Packs a hash pair into a file position. Dropping the lowest bit of major keeps the position from
// going negative. Major 0x80000002 with minor 5 becomes 0x4000000100000005, or 0x40000001 for a
// 32-bit caller, where minor is lost.
loff_t hash2pos(struct file *filp, u32 major, u32 minor)
{
	if (is_32bit_api())
		return major >> 1;
	return (loff_t)(((u64)(major >> 1) << 32) | minor);
}

// Undoes hash2pos: 0x40000001 gives 0x80000002 again. An odd major comes back one lower. The
// position must be read at the width it was made with, as the two layouts differ.
u32 pos2maj_hash(struct file *filp, loff_t pos)
{
	return is_32bit_api() ? (u32)((pos << 1) & 0xffffffff) : (u32)(((pos >> 32) << 1) & 0xffffffff);
}

u32 pos2min_hash(struct file *filp, loff_t pos)
{
	// A 32-bit position has no room for the minor hash, so names that differ only there share a
	// position.
	return is_32bit_api() ? 0 : (u32)(pos & 0xffffffff);
}

int is_dx_dir(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	// A directory of a single block counts even without the index flag, as does one stored inline
	// in the inode, so both use hash positions when seeking.
	if (ZID4_HAS_COMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_COMPAT_DIR_INDEX) &&
	    (zid4_test_inode_flag(inode, ZID4_INODE_INDEX) || (inode->i_size >> sb->s_blocksize_bits) == 1 ||
	     (zid4_test_inode_flag(inode, ZID4_INODE_INLINE_DATA) && ZID4_I(inode)->i_inline_off)))
		return 1;
	return 0;
}

/* Until zid4's file operations: a linear directory seeks as the regular
 * file seek does for a file of its size. */
static loff_t dir_llseek_linear(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_mapping->host;
	// Offsets may go up to the file system's maximum, while SEEK_END counts from the directory's
	// current size.
	return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
}

loff_t zid4_dir_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_mapping->host;
	auto *info = (struct dir_private_info *)file->private_data;
	loff_t ret;
	if (is_dx_dir(inode)) {
		loff_t htree_max = zid4_get_htree_eof(file);
		// The end marker is both the largest offset allowed and the base for SEEK_END, because
		// positions here are hashes and not byte offsets.
		ret = generic_file_llseek_size(file, offset, whence, htree_max, htree_max);
	} else {
		ret = dir_llseek_linear(file, offset, whence);
	}
	// One less than the current version can't equal it, so a comparison of the cookie with the
	// version after a seek finds a difference.
	if (info)
		info->cookie = inode_query_iversion(inode) - 1;
	return ret;
}

unsigned char get_dtype(struct super_block *sb, int filetype)
{
	// Without the file type feature the stored byte is not read as a type, and the bound keeps
	// unknown values away from the conversion.
	if (!ZID4_HAS_INCOMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_INCOMPAT_FILETYPE) || filetype >= ZID4_FT_MAX)
		return DT_UNKNOWN;
	return fs_ftype_to_dtype((unsigned)filetype);
}

// Emits a chain of names linked through next. Returns 0 when the whole chain went out, or 1 when
// the receiver stopped early.
int call_filldir(struct file *file, struct dir_context *ctx, struct fname *fname)
{
	auto *info = (struct dir_private_info *)file->private_data;
	struct inode *inode = file_inode(file);
	struct super_block *sb = inode->i_sb;
	if (!fname) {
		__zid4_msg(sb, KERN_ERR, "%s:%d: inode #%lu: comm %s: called with null fname?!?", __func__, __LINE__,
			   inode->i_ino, current->comm);
		return 0;
	}
	// Set once for the whole chain, so all its names are handed out at the first name's position.
	ctx->pos = hash2pos(file, fname->hash, fname->minor_hash);
	while (fname) {
		if (!dir_emit(ctx, fname->name, fname->name_len, fname->inode, get_dtype(sb, fname->file_type))) {
			// The refused name is remembered, since the position alone can't tell which name of
			// the chain comes next.
			info->extra_fname = fname;
			return 1;
		}
		fname = fname->next;
	}
	return 0;
}

} // extern "C"
