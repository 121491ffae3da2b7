/*
 * zid4's extended attributes, reading side: the entry and block hashes,
 * the block checksum, the checks every reader runs on the in-inode area
 * and on attribute blocks, the search of one area, get and list, the
 * journal credits of a set, and the per-mount caches that let identical
 * attribute blocks and attribute-inode values be shared.
 */
#include <korvu/capability.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/posix_acl.h>
#include <korvu/rwsem.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "xattr.h"

/* --- hashes and the block checksum --- */

#define NAME_HASH_SHIFT 5
#define VALUE_HASH_SHIFT 16
#define BLOCK_HASH_SHIFT 16

// Mixes value words into a running hash: rotate left by 16 bits, then xor in the next word. Words
// pass through le32_to_cpu, so hosts of either byte order get the same result. A count of zero
// returns the hash unchanged, leaving an entry without value words hashed by its name alone.
static u32 hash_value_words(u32 hash, __le32 *value, size_t value_count)
{
	while (value_count--)
		hash = (hash << VALUE_HASH_SHIFT) ^ (hash >> (32 - VALUE_HASH_SHIFT)) ^ le32_to_cpu(*value++);
	return hash;
}

// Rotates left by 5 bits for each name byte, then continues over the value words. For the name
// "ab" the hash is 0x61 after the first byte and 0xc20 ^ 0x62 = 0xc42 after the second. The result
// is in CPU order, while e_hash is little-endian on disk.
u32 zid4_xattr_hash_entry(char *name, size_t name_len, __le32 *value, size_t value_count)
{
	u32 hash = 0;
	while (name_len--)
		hash = (hash << NAME_HASH_SHIFT) ^ (hash >> (32 - NAME_HASH_SHIFT)) ^ (unsigned char)*name++;
	return hash_value_words(hash, value, value_count);
}

/* Some file systems were hashed over signed name bytes; they are read. */
u32 zid4_xattr_hash_entry_signed(char *name, size_t name_len, __le32 *value, size_t value_count)
{
	// A byte of 0x80 or above is sign-extended here: 0xc3 is mixed in as 0xffffffc3 instead of
	// 0x000000c3. Names made of ASCII bytes hash the same in both variants.
	u32 hash = 0;
	while (name_len--)
		hash = (hash << NAME_HASH_SHIFT) ^ (hash >> (32 - NAME_HASH_SHIFT)) ^ (u32)(int)(signed char)*name++;
	return hash_value_words(hash, value, value_count);
}

// Folds the stored e_hash values together in list order, so it must run after the entry hashes are
// up to date. An empty list also yields 0, and zid4_xattr_block_cache_insert leaves a block with
// hash 0 out of the cache.
void zid4_xattr_rehash(struct zid4_xattr_header *header)
{
	u32 hash = 0;
	for (struct zid4_xattr_entry *here = (struct zid4_xattr_entry *)(header + 1); !IS_LAST_ENTRY(here);
	     here = ZID4_XATTR_NEXT(here)) {
		if (!here->e_hash) {
			/* An entry without a hash keeps the block from being shared. */
			hash = 0;
			break;
		}
		hash = (hash << BLOCK_HASH_SHIFT) ^ (hash >> (32 - BLOCK_HASH_SHIFT)) ^ le32_to_cpu(here->e_hash);
	}
	header->h_hash = cpu_to_le32(hash);
}

// The inode serves just to reach the superblock. The sum takes in the mount's seed and the block
// number but nothing about the owner, so inodes that share one block compute the same value, while
// the same bytes at another block number give a different sum.
__le32 zid4_xattr_block_csum(struct inode *inode, sector_t block_nr, struct zid4_xattr_header *hdr)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	__le64 dsk_block_nr = cpu_to_le64(block_nr);
	__u32 dummy_csum = 0;
	int offset = offsetof(struct zid4_xattr_header, h_checksum);
	u32 csum = zid4_chksum(sbi, sbi->s_csum_seed, &dsk_block_nr, sizeof(dsk_block_nr));
	csum = zid4_chksum(sbi, csum, hdr, offset);
	// Four zero bytes are summed in place of h_checksum, so the result does not depend on what the
	// field holds and setting and verifying agree.
	csum = zid4_chksum(sbi, csum, &dummy_csum, sizeof(dummy_csum));
	offset += sizeof(dummy_csum);
	csum = zid4_chksum(sbi, csum, (u8 *)hdr + offset, (unsigned int)(inode->i_sb->s_blocksize - offset));
	return cpu_to_le32(csum);
}

// Call this after the last change to the block, since the sum covers the header's hash and
// reference count as well as entries and values. Without metadata checksums the field is left
// untouched.
void zid4_xattr_block_csum_set(struct inode *inode, struct buffer_head *bh)
{
	if (zid4_metadata_csum_on(inode->i_sb))
		BHDR(bh)->h_checksum = zid4_xattr_block_csum(inode, bh->b_blocknr, BHDR(bh));
}

// Returns 1 when the sum matches or the feature is off, 0 on a mismatch. The buffer lock is held
// over both reading the stored sum and recomputing it, so a holder of that lock cannot change the
// block in between.
static int zid4_xattr_block_csum_verify(struct inode *inode, struct buffer_head *bh)
{
	if (!zid4_metadata_csum_on(inode->i_sb))
		return 1;
	lock_buffer(bh);
	int ret = BHDR(bh)->h_checksum == zid4_xattr_block_csum(inode, bh->b_blocknr, BHDR(bh));
	unlock_buffer(bh);
	return ret;
}

/* --- checks --- */

int check_xattrs(struct inode *inode, struct buffer_head *bh, struct zid4_xattr_entry *entry, void *end,
		 void *value_start, const char *function, unsigned int line)
{
	// Two cursors are needed: e walks the names and stays on the terminator, and the second pass,
	// which starts again from entry, uses that position as the lower limit for values.
	struct zid4_xattr_entry *e = entry;
	int err = -EFSCORRUPTED;
	const char *err_str;

	// A buffer selects the rules for an attribute block, a null one those for the in-inode area.
	// The magic and block count are tested on each call, but a buffer already marked verified
	// skips the checksum and both entry walks.
	if (bh) {
		if (BHDR(bh)->h_magic != cpu_to_le32(ZID4_XATTR_MAGIC) || BHDR(bh)->h_blocks != cpu_to_le32(1)) {
			err_str = "invalid header";
			goto errout;
		}
		if (buffer_verified(bh))
			return 0;
		if (!zid4_xattr_block_csum_verify(inode, bh)) {
			err = -EFSBADCRC;
			err_str = "invalid checksum";
			goto errout;
		}
	} else {
		// For the in-inode area value_start is the first entry, which directly follows the header,
		// so one step back reaches the header.
		struct zid4_xattr_ibody_header *header = (struct zid4_xattr_ibody_header *)value_start;
		header -= 1;
		// The area must hold the header and one 32-bit word, because the walk below reads a word
		// at the first entry before it makes a bounds test of its own.
		if ((char *)end - (char *)header < (ptrdiff_t)(sizeof(*header) + sizeof(u32))) {
			err_str = "in-inode xattr block too small";
			goto errout;
		}
		if (header->h_magic != cpu_to_le32(ZID4_XATTR_MAGIC)) {
			err_str = "bad magic number in in-inode xattr";
			goto errout;
		}
	}

	/* The names, up to the terminating word. */
	while (!IS_LAST_ENTRY(e)) {
		struct zid4_xattr_entry *next = ZID4_XATTR_NEXT(e);
		// The word after this entry must also fit, since the next loop test reads it. This keeps a
		// list that lacks a terminator from leading the walk past end.
		if ((char *)next + sizeof(u32) > (char *)end) {
			err_str = "e_name out of bounds";
			goto errout;
		}
		// Rejects a name with a zero byte inside its stated length: "a", 0, "b" with length 3
		// gives strnlen 1.
		if (strnlen(e->e_name, e->e_name_len) != e->e_name_len) {
			err_str = "bad e_name length";
			goto errout;
		}
		e = next;
	}

	/* The values, each behind the terminator and inside the area. */
	while (!IS_LAST_ENTRY(entry)) {
		u32 size = le32_to_cpu(entry->e_value_size);
		unsigned long ea_ino = le32_to_cpu(entry->e_value_inum);

		if (!ZID4_HAS_INCOMPAT(ZID4_SB(inode->i_sb)->s_es, ZID4_FEATURE_INCOMPAT_EA_INODE) && ea_ino) {
			err_str = "ea_inode specified without ea_inode feature enabled";
			goto errout;
		}
		if (ea_ino && (ea_ino == ZID4_ROOT_INO || ea_ino < ZID4_FIRST_INO(inode->i_sb) ||
			       ea_ino > le32_to_cpu(ZID4_SB(inode->i_sb)->s_es->s_inodes_count))) {
			err_str = "invalid ea_ino";
			goto errout;
		}
		if (ea_ino && !size) {
			err_str = "invalid size in ea xattr";
			goto errout;
		}
		if (size > ZID4_XATTR_SIZE_MAX) {
			err_str = "e_value size too large";
			goto errout;
		}
		// Applies to values stored in the area itself. An empty value, or one held in an attribute
		// inode, has its offset ignored.
		if (size != 0 && entry->e_value_inum == 0) {
			u16 offs = le16_to_cpu(entry->e_value_offs);
			void *value;
			/* Offsets are 16 bits wide and the area is small, so
			 * nothing here can overflow. */
			if (offs > (char *)end - (char *)value_start) {
				err_str = "e_value out of bounds";
				goto errout;
			}
			value = (char *)value_start + offs;
			// With the terminator at offset 96 from value_start, the earliest value may begin at
			// 100. Both the plain size and the length ZID4_XATTR_SIZE gives for it must fit before
			// end.
			if ((char *)value < (char *)e + sizeof(u32) || size > (size_t)((char *)end - (char *)value) ||
			    ZID4_XATTR_SIZE(size) > (size_t)((char *)end - (char *)value)) {
				err_str = "overlapping e_value ";
				goto errout;
			}
		}
		entry = ZID4_XATTR_NEXT(entry);
	}
	// Set after both passes succeeded, so later calls on this buffer can return early. The
	// in-inode area has no such mark and is walked on each call.
	if (bh)
		set_buffer_verified(bh);
	return 0;

errout:
	if (bh)
		__zid4_error_inode(inode, function, line, 0, -err, "corrupted xattr block %llu: %s",
				   (unsigned long long)bh->b_blocknr, err_str);
	else
		__zid4_error_inode(inode, function, line, 0, -err, "corrupted in-inode xattr: %s", err_str);
	return err;
}

// In a block, value offsets count from the start of the block, header included, so b_data is
// passed as value_start.
static int __zid4_xattr_check_block(struct inode *inode, struct buffer_head *bh, const char *function,
				    unsigned int line)
{
	return check_xattrs(inode, bh, BFIRST(bh), bh->b_data + bh->b_size, bh->b_data, function, line);
}

// In the inode, value offsets count from the first entry instead, so IFIRST is both the list start
// and value_start. The end must be the end of the same raw inode.
int __xattr_check_inode(struct inode *inode, struct zid4_xattr_ibody_header *header, void *end,
			const char *function, unsigned int line)
{
	return check_xattrs(inode, nullptr, IFIRST(header), end, IFIRST(header), function, line);
}

/* --- search --- */

int xattr_find_entry(struct inode *inode, struct zid4_xattr_entry **pentry, void *end, int name_index,
		     const char *name, int sorted)
{
	// Compares name index, then name length, then bytes, so in a sorted list "b" comes before
	// "aa". On 0 *pentry is the match; on -ENODATA it is where the walk stopped, which in a sorted
	// list is the place to insert. On the other errors it is unchanged.
	struct zid4_xattr_entry *entry, *next;
	size_t name_len;
	int cmp = 1;

	if (!name)
		return -EINVAL;
	name_len = strlen(name);
	for (entry = *pentry; !IS_LAST_ENTRY(entry); entry = next) {
		next = ZID4_XATTR_NEXT(entry);
		// Stops before a successor at or beyond end is read as an entry, even if the area passed
		// its check earlier.
		if ((void *)next >= end) {
			__zid4_error_inode(inode, __func__, __LINE__, 0, EFSCORRUPTED, "corrupted xattr entries");
			return -EFSCORRUPTED;
		}
		cmp = name_index - entry->e_name_index;
		if (!cmp)
			cmp = (int)name_len - entry->e_name_len;
		if (!cmp)
			cmp = memcmp(name, entry->e_name, name_len);
		// A negative result means the wanted name would sort before this entry, so a sorted search
		// can give up here. An unsorted one goes on until an exact match or the terminator.
		if (cmp <= 0 && (sorted || cmp == 0))
			break;
	}
	*pentry = entry;
	// cmp starts at 1, so an empty list, where the loop body does not run, also gives -ENODATA.
	return cmp ? -ENODATA : 0;
}

/* --- the block cache --- */

struct mb_cache *zid4_xattr_create_cache(void) { return mb_cache_create(10); }

void zid4_xattr_destroy_cache(struct mb_cache *cache)
{
	if (cache)
		mb_cache_destroy(cache);
}

// The pointers are cleared after the caches are destroyed, so a repeated call finds null and does
// nothing.
void zid4_xattr_destroy_caches(struct zid4_sb_info *sbi)
{
	zid4_xattr_destroy_cache(sbi->s_ea_inode_cache);
	sbi->s_ea_inode_cache = nullptr;
	zid4_xattr_destroy_cache(sbi->s_ea_block_cache);
	sbi->s_ea_block_cache = nullptr;
}

/* A block read or written is entered so that later writers can share it;
 * a block with 1024 owners is entered but not handed out. */
static void zid4_xattr_block_cache_insert(struct mb_cache *cache, struct buffer_head *bh)
{
	struct zid4_xattr_header *header = BHDR(bh);
	u32 hash = le32_to_cpu(header->h_hash);
	bool reusable = le32_to_cpu(header->h_refcount) < ZID4_XATTR_REFCOUNT_MAX;
	if (!cache || !hash)
		return;
	/* -EBUSY: already there. */
	mb_cache_entry_create(cache, GFP_NOFS, hash, bh->b_blocknr, reusable);
}

void zid4_xattr_cache_block(struct inode *inode, struct buffer_head *bh)
{
	zid4_xattr_block_cache_insert(ZID4_SB(inode->i_sb)->s_ea_block_cache, bh);
}

/* --- get --- */

static struct buffer_head *xattr_read_block(struct inode *inode, const char *function, unsigned int line)
{
	// Three results are possible: null when the inode has no attribute block, an error pointer, or
	// a checked buffer that the caller must release with brelse. Callers have to test for both
	// null and IS_ERR.
	if (!ZID4_I(inode)->i_file_acl)
		return nullptr;
	struct buffer_head *bh = zid4_sb_bread(inode->i_sb, ZID4_I(inode)->i_file_acl, REQ_PRIO);
	if (IS_ERR(bh))
		return bh;
	int error = __zid4_xattr_check_block(inode, bh, function, line);
	if (error) {
		brelse(bh);
		return (struct buffer_head *)ERR_PTR(error);
	}
	return bh;
}

struct buffer_head *zid4_xattr_get_block(struct inode *inode)
{
	return xattr_read_block(inode, "zid4_xattr_get_block", __LINE__);
}

/* Copies an entry's value out of an area ending at end. */
static int xattr_copy_value(struct inode *inode, struct zid4_xattr_entry *entry, void *base, void *end,
			    void *buffer, size_t buffer_size)
{
	// Returns the value's length. With a null buffer nothing is copied and the length alone is
	// reported, so a caller can ask for the size first. A buffer that is too small gives -ERANGE,
	// not a shortened value.
	size_t size = le32_to_cpu(entry->e_value_size);
	if (size > ZID4_XATTR_SIZE_MAX)
		return -ERANGE;
	if (buffer) {
		if (size > buffer_size)
			return -ERANGE;
		if (entry->e_value_inum) {
			int error = zid4_xattr_inode_get(inode, entry, buffer, size);
			if (error)
				return error;
		} else {
			u16 offset = le16_to_cpu(entry->e_value_offs);
			void *p = (char *)base + offset;
			if (size > (size_t)((char *)end - (char *)p))
				return -ERANGE;
			memcpy(buffer, p, size);
		}
	}
	return (int)size;
}

static int zid4_xattr_block_get(struct inode *inode, int name_index, const char *name, void *buffer,
				size_t buffer_size)
{
	struct buffer_head *bh = xattr_read_block(inode, "zid4_xattr_block_get", __LINE__);
	if (!bh)
		return -ENODATA;
	if (IS_ERR(bh))
		return (int)PTR_ERR(bh);
	// The block is entered into the cache before the search, so it becomes a candidate for sharing
	// even when the name is not found.
	zid4_xattr_cache_block(inode, bh);
	struct zid4_xattr_entry *entry = BFIRST(bh);
	void *end = bh->b_data + bh->b_size;
	// Block entries are searched as a sorted list, so writers must keep them in the order
	// xattr_find_entry compares by. The in-inode search passes 0 and relies on no order.
	int error = xattr_find_entry(inode, &entry, end, name_index, name, 1);
	if (!error)
		error = xattr_copy_value(inode, entry, bh->b_data, end, buffer, buffer_size);
	brelse(bh);
	return error;
}

int zid4_xattr_ibody_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size)
{
	struct zid4_iloc iloc;
	if (!zid4_test_inode_state(inode, ZID4_STATE_XATTR))
		return -ENODATA;
	int error = zid4_get_inode_loc(inode, &iloc);
	if (error)
		return error;
	struct zid4_inode *raw = zid4_raw_inode(&iloc);
	struct zid4_xattr_ibody_header *header = IHDR(inode, raw);
	struct zid4_xattr_entry *entry = IFIRST(header);
	// The area runs to the end of the on-disk inode, whose size is set per mount.
	void *end = (char *)raw + ZID4_SB(inode->i_sb)->s_inode_size;
	error = xattr_find_entry(inode, &entry, end, name_index, name, 0);
	if (!error)
		error = xattr_copy_value(inode, entry, IFIRST(header), end, buffer, buffer_size);
	brelse(iloc.bh);
	return error;
}

int zid4_xattr_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size)
{
	if (ZID4_SB(inode->i_sb)->s_zid4_flags & ZID4_FLAGS_SHUTDOWN)
		return -EIO;
	if (strlen(name) > 255)
		return -ERANGE;
	down_read(&ZID4_I(inode)->xattr_sem);
	int error = zid4_xattr_ibody_get(inode, name_index, name, buffer, buffer_size);
	// Just -ENODATA leads on to the block. An error such as -ERANGE from the in-inode area is
	// returned as it is, so an attribute found there hides one of the same name in the block. One
	// hold of xattr_sem covers both lookups.
	if (error == -ENODATA)
		error = zid4_xattr_block_get(inode, name_index, name, buffer, buffer_size);
	up_read(&ZID4_I(inode)->xattr_sem);
	return error;
}

/* --- list --- */

static const struct xattr_handler *zid4_xattr_handler(int name_index)
{
	if (name_index > 0 && name_index < (int)ARRAY_SIZE(zid4_xattr_handler_map))
		return zid4_xattr_handler_map[name_index];
	return nullptr;
}

ssize_t zid4_xattr_list_entries(struct dentry *dentry, struct zid4_xattr_entry *entry, char *buffer,
				size_t buffer_size)
{
	size_t rest = buffer_size;
	for (; !IS_LAST_ENTRY(entry); entry = ZID4_XATTR_NEXT(entry)) {
		const struct xattr_handler *handler = zid4_xattr_handler(entry->e_name_index);
		// Names without a handler, or whose handler declines to list them for this dentry, are
		// neither copied nor counted.
		if (!handler || (handler->list && !handler->list(dentry)))
			continue;
		const char *prefix = handler->prefix ? handler->prefix : handler->name;
		size_t prefix_len = strlen(prefix);
		// A prefix of 5 bytes and a name of 3 take 5 + 3 + 1 = 9 bytes, the last being the
		// terminating zero.
		size_t size = prefix_len + entry->e_name_len + 1;
		if (buffer) {
			if (size > rest)
				return -ERANGE;
			memcpy(buffer, prefix, prefix_len);
			buffer += prefix_len;
			memcpy(buffer, entry->e_name, entry->e_name_len);
			buffer += entry->e_name_len;
			*buffer++ = 0;
		}
		/* Without a buffer the sizes are only counted. */
		rest -= size;
	}
	// Unsigned wraparound keeps this right when counting: with buffer_size 0 and one name of 9
	// bytes, rest becomes -9 modulo the word size and 0 - rest is 9.
	return (ssize_t)(buffer_size - rest);
}

static ssize_t zid4_xattr_ibody_list(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	struct inode *inode = d_inode(dentry);
	struct zid4_iloc iloc;
	// Having no in-inode attributes is an empty list here, not -ENODATA as in the get path.
	if (!zid4_test_inode_state(inode, ZID4_STATE_XATTR))
		return 0;
	int error = zid4_get_inode_loc(inode, &iloc);
	if (error)
		return error;
	struct zid4_xattr_ibody_header *header = IHDR(inode, zid4_raw_inode(&iloc));
	ssize_t ret = zid4_xattr_list_entries(dentry, IFIRST(header), buffer, buffer_size);
	brelse(iloc.bh);
	return ret;
}

static ssize_t zid4_xattr_block_list(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	struct inode *inode = d_inode(dentry);
	struct buffer_head *bh = xattr_read_block(inode, "zid4_xattr_block_list", __LINE__);
	if (!bh)
		return 0;
	if (IS_ERR(bh))
		return PTR_ERR(bh);
	zid4_xattr_cache_block(inode, bh);
	ssize_t ret = zid4_xattr_list_entries(dentry, BFIRST(bh), buffer, buffer_size);
	brelse(bh);
	return ret;
}

ssize_t zid4_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	struct inode *inode = d_inode(dentry);
	down_read(&ZID4_I(inode)->xattr_sem);
	ssize_t ret = zid4_xattr_ibody_list(dentry, buffer, buffer_size);
	ssize_t ret2;
	if (ret < 0)
		goto out;
	if (buffer)
		buffer += ret;
	// In a counting call this may wrap below zero. The block listing returns a difference from the
	// value it is given, so its count is still correct.
	buffer_size -= (size_t)ret;
	ret2 = zid4_xattr_block_list(dentry, buffer, buffer_size);
	if (ret2 < 0) {
		ret = ret2;
		goto out;
	}
	ret += ret2;
out:
	up_read(&ZID4_I(inode)->xattr_sem);
	return ret;
}

/* --- journal credits --- */

int __zid4_xattr_set_credits(struct super_block *sb, struct inode *inode, struct buffer_head *block_bh,
			     size_t value_len, bool is_create)
{
	/* The owner's inode, the old and new attribute blocks with their
	 * bitmaps and descriptors. */
	int credits = 7 + (zid4_quota_in_use(sb) ? 3 : 0);
	/* Room the attribute takes may push inline data out to a block. */
	if (inode && zid4_has_inline_data(inode))
		credits = zid4_writepage_trans_blocks(inode) + 8 + (zid4_quota_in_use(sb) ? 3 : 0);
	if (!ZID4_HAS_INCOMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_INCOMPAT_EA_INODE))
		return credits;
	/* A new attribute inode: the inode, its bitmap, a block bitmap, a
	 * descriptor, and its value blocks with one mapping block each. */
	size_t blocks = (value_len + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
	// For 10000 bytes in 4096-byte blocks, blocks is 14095 >> 12 = 3, so this adds 4 + 3 * 4 = 16
	// credits.
	credits += 4 + 3 * (int)(blocks + 1);
	/* Dropping an old attribute inode and all its possible blocks. */
	if (!is_create)
		credits += 4 + 2 * (int)((XATTR_SIZE_MAX >> sb->s_blocksize_bits) + 1);
	// One further credit for each entry of the current block whose value is in an attribute inode.
	if (block_bh) {
		for (struct zid4_xattr_entry *entry = BFIRST(block_bh); !IS_LAST_ENTRY(entry);
		     entry = ZID4_XATTR_NEXT(entry))
			if (entry->e_value_inum)
				credits++;
	}
	return credits;
}

int zid4_xattr_set_credits(struct inode *inode, size_t value_len, bool is_create, int *credits)
{
	*credits = 0;
	// Without a journal no credits are needed, and success with *credits at 0 is returned. The
	// count also stays 0 when the block cannot be read.
	if (!ZID4_SB(inode->i_sb)->s_journal)
		return 0;
	// Takes xattr_sem itself, so that the attribute block is looked up and walked under the lock;
	// the caller must not already hold it for writing.
	down_read(&ZID4_I(inode)->xattr_sem);
	struct buffer_head *bh = zid4_xattr_get_block(inode);
	int err = 0;
	if (IS_ERR(bh))
		err = (int)PTR_ERR(bh);
	else
		*credits = __zid4_xattr_set_credits(inode->i_sb, inode, bh, value_len, is_create);
	if (!IS_ERR(bh))
		brelse(bh);
	up_read(&ZID4_I(inode)->xattr_sem);
	return err;
}
