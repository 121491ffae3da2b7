/*
 * Inline data: a small file, symlink or directory keeps its contents in
 * the inode, the first 60 bytes in i_block and the rest in the value of
 * the in-inode attribute "system.data". Finding, creating, growing,
 * truncating and removing that area; converting it to block 0 when the
 * contents no longer fit; buffered writes that stay inline; and the
 * directory operations over the two runs of entries (i_block after the
 * 4-byte parent link, then the attribute value).
 */
#include <korvu/buffer_head.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/highmem.h>
#include <korvu/iomap.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/writeback.h>
#include <korvu/zov2.h>
#include <trace/events/zid4.h>

#include "mballoc.h"
#include "xattr.h"
#include "zid4.h"

// The name without its prefix. "system." is expressed by the name index that inline_find() sets.
#define INLINE_NAME "data"

// An i_inline_off of zero doubles as "no inline data", since the fixed inode fields lie at that
// offset. The size is the room reserved, which may be more than i_size.
int zid4_get_inline_size(struct inode *inode)
{
	return ZID4_I(inode)->i_inline_off ? (int)ZID4_I(inode)->i_inline_size : 0;
}

/* Writers of the attribute area hold xattr_sem with no-expand set, so the
 * extra part cannot grow under them. */
static void inline_write_lock(struct inode *inode, int *save)
{
	// The flag's earlier value is read under the lock and handed back, so that unlocking restores
	// what the caller found.
	down_write(&ZID4_I(inode)->xattr_sem);
	*save = zid4_test_inode_state(inode, ZID4_STATE_NO_EXPAND);
	zid4_set_inode_state(inode, ZID4_STATE_NO_EXPAND);
}

static void inline_write_unlock(struct inode *inode, int save)
{
	// The flag is cleared only if this lock holder set it, and before the semaphore is released,
	// so the next writer reads a settled value.
	if (!save)
		zid4_clear_inode_state(inode, ZID4_STATE_NO_EXPAND);
	up_write(&ZID4_I(inode)->xattr_sem);
}

/* The search for "data" in the slot's in-inode area. */
static int inline_find(struct inode *inode, struct zid4_iloc *iloc, struct zid4_xattr_info *i,
		       struct zid4_xattr_ibody_find *is)
{
	// not_found starts as -ENODATA. A return of 0 means the search ran, not that the entry exists,
	// so callers have to test not_found as well.
	memset(is, 0, sizeof(*is));
	is->s.not_found = -ENODATA;
	is->iloc = *iloc;
	memset(i, 0, sizeof(*i));
	i->name_index = ZID4_XATTR_INDEX_SYSTEM;
	i->name = INLINE_NAME;
	return zid4_xattr_ibody_find(inode, i, is);
}

/* The "data" entry of the slot, or null. */
static struct zid4_xattr_entry *inline_entry(struct inode *inode, struct zid4_iloc *iloc)
{
	if (!ZID4_I(inode)->i_inline_off)
		return nullptr;
	return (struct zid4_xattr_entry *)((char *)zid4_raw_inode(iloc) + ZID4_I(inode)->i_inline_off);
}

/* The first value byte of the "data" attribute. */
static char *inline_value(struct inode *inode, struct zid4_iloc *iloc)
{
	// The value offset counts from the first attribute entry, not from the start of the inode.
	// i_inline_off must be set, because the entry is read without a null check.
	struct zid4_xattr_entry *entry = inline_entry(inode, iloc);
	struct zid4_xattr_ibody_header *header = IHDR(inode, zid4_raw_inode(iloc));
	return (char *)IFIRST(header) + le16_to_cpu(entry->e_value_offs);
}

/* The largest value the in-inode area can give "data", in bytes. */
int get_max_inline_xattr_value_size(struct inode *inode, struct zid4_iloc *iloc)
{
	struct zid4_inode *raw = zid4_raw_inode(iloc);
	int inode_size = (int)ZID4_SB(inode->i_sb)->s_inode_size;
	int extra = ZID4_I(inode)->i_extra_isize;
	// Without an extra part, or with no room left behind it, the inode cannot hold attributes at
	// all.
	if (!extra || ZID4_GOOD_OLD_INODE_SIZE + extra + 8 > inode_size)
		return 0;
	int area = inode_size - ZID4_GOOD_OLD_INODE_SIZE - extra - (int)sizeof(struct zid4_xattr_ibody_header);
	// No attributes yet: the whole area is available, less the entry for "data" itself and the
	// 4-byte word that ends the list.
	if (!zid4_test_inode_state(inode, ZID4_STATE_XATTR))
		return (int)((area - ZID4_XATTR_LEN(strlen(INLINE_NAME)) - sizeof(u32)) & ~(ZID4_XATTR_PAD - 1));
	struct zid4_xattr_ibody_header *header = IHDR(inode, raw);
	struct zid4_xattr_entry *entry = IFIRST(header);
	char *end = (char *)raw + inode_size;
	int min_offs = area;
	for (; !IS_LAST_ENTRY(entry); entry = ZID4_XATTR_NEXT(entry)) {
		// The next entry and the end word must still lie inside the inode, or a damaged list would
		// lead the walk out of the slot.
		if ((char *)ZID4_XATTR_NEXT(entry) + sizeof(u32) > end) {
			__zid4_error_inode(inode, __func__, __LINE__, 0, EFSCORRUPTED, "corrupt xattr in inline inode");
			return 0;
		}
		// Values kept in another inode and empty values take no room here. The lowest offset of
		// the rest marks where the values begin.
		if (!entry->e_value_inum && entry->e_value_size) {
			int offs = le16_to_cpu(entry->e_value_offs);
			if (offs < min_offs)
				min_offs = offs;
		}
	}
	// Entries grow from the front and values from the back, and the gap between them is what is
	// free. With values starting at 40 and 20 bytes of entries, 40 - 20 - 4 = 16 bytes remain.
	int free = min_offs - (int)((char *)entry - (char *)IFIRST(header)) - (int)sizeof(u32);
	// An existing "data" value can be replaced in place, so its padded size counts as available
	// and no new entry has to be paid for.
	if (ZID4_I(inode)->i_inline_off) {
		entry = inline_entry(inode, iloc);
		return free + (int)ZID4_XATTR_SIZE(le32_to_cpu(entry->e_value_size));
	}
	free -= (int)ZID4_XATTR_LEN(strlen(INLINE_NAME));
	// Rounded down so that the padded value still fits. With a pad of 4, 30 free bytes allow a
	// value of 28.
	return free > ZID4_XATTR_PAD - 1 ? free & ~(ZID4_XATTR_PAD - 1) : 0;
}

// Gives 0 when "data" can have no value, even though i_block alone could hold a short file.
// Failure to read the inode also gives 0, so callers turn to blocks.
int zid4_get_max_inline_size(struct inode *inode)
{
	if (!ZID4_I(inode)->i_extra_isize)
		return 0;
	struct zid4_iloc iloc;
	int err = zid4_get_inode_loc(inode, &iloc);
	if (err) {
		__zid4_error_inode(inode, __func__, __LINE__, 0, -err, "can't get inode location %lu", inode->i_ino);
		return 0;
	}
	down_read(&ZID4_I(inode)->xattr_sem);
	int max = get_max_inline_xattr_value_size(inode, &iloc);
	up_read(&ZID4_I(inode)->xattr_sem);
	brelse(iloc.bh);
	return max ? max + ZID4_MIN_INLINE_DATA_SIZE : 0;
}

// Refreshes i_inline_off and i_inline_size from the inode. The caller must hold xattr_sem. An
// absent entry is no error: the result is 0 and both fields keep their values.
int zid4_find_inline_data_nolock(struct inode *inode)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	if (!ei->i_extra_isize)
		return 0;
	struct zid4_iloc iloc;
	int error = zid4_get_inode_loc(inode, &iloc);
	if (error)
		return error;
	struct zid4_xattr_info i;
	struct zid4_xattr_ibody_find is;
	error = inline_find(inode, &iloc, &i, &is);
	if (!error && !is.s.not_found) {
		// Inline contents have to be in the inode itself, so a value stored in another inode is
		// treated as corruption.
		if (is.s.here->e_value_inum) {
			__zid4_error_inode(inode, __func__, __LINE__, 0, EFSCORRUPTED,
					   "inline data xattr refers to an external xattr inode");
			error = -EFSCORRUPTED;
		} else {
			ei->i_inline_off = (u16)((char *)is.s.here - (char *)zid4_raw_inode(&iloc));
			ei->i_inline_size = ZID4_MIN_INLINE_DATA_SIZE + le32_to_cpu(is.s.here->e_value_size);
		}
	}
	brelse(iloc.bh);
	return error;
}

// Returns the number of bytes copied. A len of 100 takes 60 from i_block and up to 40 from the
// attribute value. The caller must keep len within the inline size.
int zid4_read_inline_data(struct inode *inode, void *buffer, unsigned int len, struct zid4_iloc *iloc)
{
	BUG_ON(len > (unsigned)zid4_get_inline_size(inode));
	unsigned int cp = min(len, (unsigned)ZID4_MIN_INLINE_DATA_SIZE);
	memcpy(buffer, zid4_raw_inode(iloc)->i_block, cp);
	len -= cp;
	if (!len)
		return (int)cp;
	struct zid4_xattr_entry *entry = inline_entry(inode, iloc);
	unsigned int more = min(len, (unsigned)le32_to_cpu(entry->e_value_size));
	memcpy((char *)buffer + cp, inline_value(inode, iloc), more);
	return (int)(cp + more);
}

// Copies into room that already exists: the area must have been created or grown to cover pos +
// len beforehand, and marking the inode dirty is left to the caller.
void zid4_write_inline_data(struct inode *inode, struct zid4_iloc *iloc, const void *buffer, loff_t pos,
			    unsigned int len)
{
	if (unlikely(zid4_shut_down(inode->i_sb)))
		return;
	BUG_ON(!ZID4_I(inode)->i_inline_off);
	BUG_ON(pos + len > ZID4_I(inode)->i_inline_size);
	struct zid4_inode *raw = zid4_raw_inode(iloc);
	if (pos < ZID4_MIN_INLINE_DATA_SIZE) {
		// A write across the border is split. With pos 50 and len 20, ten bytes go to i_block at
		// 50 and the other ten to the start of the value.
		unsigned int cp = (unsigned)min((loff_t)len, ZID4_MIN_INLINE_DATA_SIZE - pos);
		memcpy((char *)raw->i_block + pos, buffer, cp);
		len -= cp;
		buffer = (const char *)buffer + cp;
		pos += cp;
	}
	if (!len)
		return;
	memcpy(inline_value(inode, iloc) + (pos - ZID4_MIN_INLINE_DATA_SIZE), buffer, len);
}

// Makes the "data" entry even when len fits in i_block, because the entry's offset is what marks
// the inode as inline. The caller holds xattr_sem for writing.
int zid4_create_inline_data(handle_t *handle, struct inode *inode, unsigned int len)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	struct zid4_iloc iloc;
	int error = zid4_get_inode_loc(inode, &iloc);
	if (error)
		return error;
	error = __zid4_journal_get_write_access(__func__, __LINE__, handle, inode->i_sb, iloc.bh, ZID4_JTR_NONE);
	if (error)
		goto out;
	{
		struct zid4_xattr_info i;
		struct zid4_xattr_ibody_find is;
		error = inline_find(inode, &iloc, &i, &is);
		if (error)
			goto out;
		if (len > ZID4_MIN_INLINE_DATA_SIZE) {
			// The value starts as zeroes, and a later zid4_write_inline_data() fills it.
			i.value = ZID4_ZERO_XATTR_VALUE;
			i.value_len = len - ZID4_MIN_INLINE_DATA_SIZE;
		} else {
			i.value = "";
			i.value_len = 0;
		}
		if (!is.s.not_found) {
			__zid4_error_inode(inode, __func__, __LINE__, 0, EFSCORRUPTED, "unexpected inline data xattr");
			error = -EFSCORRUPTED;
			goto out;
		}
		error = zid4_xattr_ibody_set(handle, inode, &i, &is);
		if (error) {
			// With the state cleared, later calls of zid4_prepare_inline_data() give -ENOSPC at
			// once and the file goes to blocks.
			if (error == -ENOSPC)
				zid4_clear_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA);
			goto out;
		}
		memset(zid4_raw_inode(&iloc)->i_block, 0, ZID4_MIN_INLINE_DATA_SIZE);
		// The offset is taken after the set call, which is what put the entry in its place.
		ei->i_inline_off = (u16)((char *)is.s.here - (char *)zid4_raw_inode(&iloc));
		ei->i_inline_size = ZID4_MIN_INLINE_DATA_SIZE + (unsigned)i.value_len;
		// i_block now holds file bytes, so the inode must no longer be read as having an extent
		// tree there.
		zid4_clear_inode_flag(inode, ZID4_INODE_EXTENTS);
		zid4_set_inode_flag(inode, ZID4_INODE_INLINE_DATA);
		// zid4_mark_iloc_dirty() gives up one reference. The extra one keeps the brelse() below
		// balanced.
		get_bh(iloc.bh);
		error = zid4_mark_iloc_dirty(handle, inode, &iloc);
	}
out:
	brelse(iloc.bh);
	return error;
}

// Only grows the area: a len that already fits returns 0 with nothing changed. The caller holds
// xattr_sem for writing.
int zid4_update_inline_data(handle_t *handle, struct inode *inode, unsigned int len)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	if (len <= ei->i_inline_size)
		return 0;
	struct zid4_iloc iloc;
	int error = zid4_get_inode_loc(inode, &iloc);
	if (error)
		return error;
	struct zid4_xattr_info i;
	struct zid4_xattr_ibody_find is;
	void *value = nullptr;
	error = inline_find(inode, &iloc, &i, &is);
	if (error)
		goto out;
	if (is.s.not_found) {
		__zid4_error_inode(inode, __func__, __LINE__, 0, EFSCORRUPTED, "missing inline data xattr");
		error = -EFSCORRUPTED;
		goto out;
	}
	{
		size_t vlen = le32_to_cpu(is.s.here->e_value_size);
		// The set call rearranges the area the old value lies in, so it works from a copy. The
		// buffer is zeroed and longer than the old value, so the added bytes read as zero.
		value = kzalloc(len - ZID4_MIN_INLINE_DATA_SIZE, GFP_NOFS);
		if (!value) {
			error = -ENOMEM;
			goto out;
		}
		memcpy(value, (char *)is.s.base + le16_to_cpu(is.s.here->e_value_offs), vlen);
	}
	error = __zid4_journal_get_write_access(__func__, __LINE__, handle, inode->i_sb, iloc.bh, ZID4_JTR_NONE);
	if (error)
		goto out;
	i.value = value;
	i.value_len = len - ZID4_MIN_INLINE_DATA_SIZE;
	error = zid4_xattr_ibody_set(handle, inode, &i, &is);
	if (error)
		goto out;
	// Replacing the value may have moved the entry, so the cached offset and size are taken again.
	ei->i_inline_off = (u16)((char *)is.s.here - (char *)zid4_raw_inode(&iloc));
	ei->i_inline_size = ZID4_MIN_INLINE_DATA_SIZE + le32_to_cpu(is.s.here->e_value_size);
	zid4_set_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA);
	get_bh(iloc.bh);
	error = zid4_mark_iloc_dirty(handle, inode, &iloc);
out:
	kfree(value);
	brelse(iloc.bh);
	return error;
}

// Makes sure that len bytes fit inline, creating or growing the area. -ENOSPC is the ordinary
// answer for "does not fit", and the write paths respond to it by converting to blocks.
int zid4_prepare_inline_data(handle_t *handle, struct inode *inode, unsigned int len)
{
	if (!zid4_test_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA))
		return -ENOSPC;
	int size = zid4_get_max_inline_size(inode);
	if (size < (int)len)
		return -ENOSPC;
	int no_expand;
	inline_write_lock(inode, &no_expand);
	// The cached offset is refreshed under the lock, since it decides between growing and
	// creating.
	int ret = zid4_find_inline_data_nolock(inode);
	if (!ret) {
		if (ZID4_I(inode)->i_inline_off)
			ret = zid4_update_inline_data(handle, inode, len);
		else
			ret = zid4_create_inline_data(handle, inode, len);
	}
	inline_write_unlock(inode, no_expand);
	return ret;
}

// The caller holds xattr_sem for writing, and i_data_sem is taken inside it. The contents are lost
// here, so a caller that needs them must have copied them out first.
int zid4_destroy_inline_data_nolock(handle_t *handle, struct inode *inode)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	if (!ei->i_inline_off)
		return 0;
	struct zid4_iloc iloc;
	int error = zid4_get_inode_loc(inode, &iloc);
	if (error)
		return error;
	struct zid4_xattr_info i;
	struct zid4_xattr_ibody_find is;
	down_write(&ei->i_data_sem);
	error = inline_find(inode, &iloc, &i, &is);
	if (error)
		goto out;
	error = __zid4_journal_get_write_access(__func__, __LINE__, handle, inode->i_sb, iloc.bh, ZID4_JTR_NONE);
	if (error)
		goto out;
	if (!is.s.not_found) {
		// A null value asks for the attribute to be removed, unlike the empty one used for short
		// contents.
		i.value = nullptr;
		i.value_len = 0;
		error = zid4_xattr_ibody_set(handle, inode, &i, &is);
		if (error)
			goto out;
	}
	memset(zid4_raw_inode(&iloc)->i_block, 0, ZID4_MIN_INLINE_DATA_SIZE);
	// The copy in memory is cleared as well as the one in the slot, because both are about to be
	// read as a block map or extent root.
	memset(ei->i_data, 0, ZID4_MIN_INLINE_DATA_SIZE);
	if (ZID4_HAS_INCOMPAT(ZID4_SB(inode->i_sb)->s_es, ZID4_FEATURE_INCOMPAT_EXTENTS) &&
	    (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode))) {
		zid4_set_inode_flag(inode, ZID4_INODE_EXTENTS);
		zid4_ext_tree_init(handle, inode);
	}
	zid4_clear_inode_flag(inode, ZID4_INODE_INLINE_DATA);
	get_bh(iloc.bh);
	error = zid4_mark_iloc_dirty(handle, inode, &iloc);
	// A zero offset makes zid4_get_inline_size() report 0 from here on.
	ei->i_inline_off = 0;
	ei->i_inline_size = 0;
	zid4_clear_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA);
out:
	brelse(iloc.bh);
	up_write(&ei->i_data_sem);
	// An attribute that was already gone is the wanted end state, so it does not count as a
	// failure.
	if (error == -ENODATA)
		error = 0;
	return error;
}

int zid4_destroy_inline_data(handle_t *handle, struct inode *inode)
{
	int no_expand;
	inline_write_lock(inode, &no_expand);
	int ret = zid4_destroy_inline_data_nolock(handle, inode);
	inline_write_unlock(inode, no_expand);
	return ret;
}

/* Folio 0 filled from the inline area; the rest of it zeroed. */
int zid4_read_inline_folio(struct inode *inode, struct folio *folio)
{
	BUG_ON(folio->index);
	if (!ZID4_I(inode)->i_inline_off) {
		__zid4_warning_inode(inode, __func__, __LINE__, "inode %lu doesn't have inline data.", inode->i_ino);
		return 0;
	}
	struct zid4_iloc iloc;
	int ret = zid4_get_inode_loc(inode, &iloc);
	if (ret)
		return ret;
	// The reserved area may be larger than the file. The smaller size is taken, and the rest of
	// the folio is zeroed below.
	size_t len = min_t(size_t, (size_t)zid4_get_inline_size(inode), (size_t)i_size_read(inode));
	if (len > PAGE_SIZE) {
		__zid4_error_inode(inode, __func__, __LINE__, 0, EFSCORRUPTED, "inline size %zu exceeds PAGE_SIZE",
				   len);
		brelse(iloc.bh);
		return -EFSCORRUPTED;
	}
	void *kaddr = kmap_local_folio(folio, 0);
	ret = zid4_read_inline_data(inode, kaddr, (unsigned)len, &iloc);
	kunmap_local(kaddr);
	folio_zero_segment(folio, len, folio_size(folio));
	folio_mark_uptodate(folio);
	brelse(iloc.bh);
	return ret;
}

// -EAGAIN means the data is in blocks, and the folio stays locked for the caller to read it that
// way. On the other paths the folio is unlocked here.
int zid4_readpage_inline(struct inode *inode, struct folio *folio)
{
	int ret = 0;
	down_read(&ZID4_I(inode)->xattr_sem);
	if (!zid4_has_inline_data(inode)) {
		up_read(&ZID4_I(inode)->xattr_sem);
		return -EAGAIN;
	}
	if (!folio->index) {
		ret = zid4_read_inline_folio(inode, folio);
	} else if (!folio_test_uptodate(folio)) {
		// Inline contents fit within folio 0, so a later folio has nothing but zeroes.
		folio_zero_segment(folio, 0, folio_size(folio));
		folio_mark_uptodate(folio);
	}
	up_read(&ZID4_I(inode)->xattr_sem);
	folio_unlock(folio);
	return ret >= 0 ? 0 : ret;
}

/* The inline bytes moved into folio 0 and block 0 prepared for them: the
 * write continues on blocks. */
static int zid4_convert_inline_data_to_extent(struct address_space *mapping, struct inode *inode)
{
	int ret = 0, retries = 0, no_expand;
	// A first look without the lock that saves starting a handle. It is repeated below once
	// xattr_sem is held.
	if (!zid4_has_inline_data(inode)) {
		zid4_clear_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA);
		return 0;
	}
	const int needed = zid4_writepage_trans_blocks(inode);
	struct zid4_iloc iloc;
	ret = zid4_get_inode_loc(inode, &iloc);
	if (ret)
		return ret;
retry:
	handle_t *handle = __zid4_journal_start_sb(inode, inode->i_sb, __LINE__, ZID4_HT_WRITE_PAGE, needed, 0, 0);
	if (IS_ERR(handle)) {
		ret = (int)PTR_ERR(handle);
		brelse(iloc.bh);
		return ret;
	}
	// FGP_NO_FS keeps memory reclaim from entering the file system while this handle is running.
	struct folio *folio = __filemap_get_folio(mapping, 0, FGP_WRITE_BEGIN | FGP_NO_FS, mapping_gfp_mask(mapping));
	if (IS_ERR(folio)) {
		ret = (int)PTR_ERR(folio);
		goto out_nofolio;
	}
	inline_write_lock(inode, &no_expand);
	if (!zid4_has_inline_data(inode)) {
		ret = 0;
		zid4_clear_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA);
		goto out_unlock;
	}
	{
		// Taken before the inline data is destroyed, which resets the size to 0. It is the end of
		// the byte range prepared and committed in folio 0.
		const unsigned from = (unsigned)zid4_get_inline_size(inode);
		// The folio has to hold the bytes before the inline area is wiped, as it is then their one
		// copy.
		if (!folio_test_uptodate(folio)) {
			ret = zid4_read_inline_folio(inode, folio);
			if (ret < 0)
				goto out_unlock;
		}
		ret = zid4_destroy_inline_data_nolock(handle, inode);
		if (ret)
			goto out_unlock;
		const bool unwritten = (ZID4_SB(inode->i_sb)->s_mount_opt & ZID4_MOUNT_DIOREAD_NOLOCK) &&
				       (ZID4_SB(inode->i_sb)->s_mount_opt & ZID4_MOUNT_DELALLOC) &&
				       S_ISREG(inode->i_mode) && zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS) &&
				       zid4_inode_journal_mode(inode) != ZID4_INODE_JOURNAL_DATA_MODE;
		ret = zid4_block_write_begin(handle, folio, 0, from,
					     unwritten ? zid4_get_block_unwritten : zid4_get_block);
		// Journaled data needs write access to its buffers before the commit below changes their
		// state.
		if (!ret && zid4_inode_journal_mode(inode) == ZID4_INODE_JOURNAL_DATA_MODE)
			ret = zid4_walk_page_buffers(handle, inode, folio_buffers(folio), 0, from, nullptr,
						     do_journal_get_write_access);
		if (ret)
			goto out_failed;
		clear_buffer_new(folio_buffers(folio));
		__block_commit_write(folio, 0, from);
		/* A block's data written now reaches the disk with the
		 * handle's transaction, or earlier: the size is on disk. */
	}
out_unlock:
	inline_write_unlock(inode, no_expand);
	folio_unlock(folio);
	folio_put(folio);
out_nofolio:
	__zid4_journal_stop(__func__, __LINE__, handle);
	brelse(iloc.bh);
	return ret;
out_failed:
	folio_unlock(folio);
	folio_put(folio);
	// Blocks may have been set up past the end of the file. The orphan entry covers the time until
	// they are cut off, in case of a crash in between.
	if (zid4_can_truncate(inode))
		zid4_orphan_add(handle, inode);
	inline_write_unlock(inode, no_expand);
	__zid4_journal_stop(__func__, __LINE__, handle);
	// Runs after the folio, xattr_sem and the handle are released, since the truncation needs
	// locks and a handle of its own.
	zid4_truncate_failed_write(inode);
	if (inode->i_nlink)
		zid4_orphan_del(nullptr, inode);
	if (ret == -ENOSPC && zid4_should_retry_alloc(inode->i_sb, &retries))
		goto retry;
	brelse(iloc.bh);
	return ret;
}

/* Folio 0 for a write that stays inline: locked and holding the inline
 * bytes (1), or released again because the data left the inode (0) or on
 * an error. */
static int inline_write_folio(struct address_space *mapping, struct inode *inode, struct folio **foliop)
{
	struct folio *folio = __filemap_get_folio(mapping, 0, FGP_WRITE_BEGIN | FGP_NO_FS, mapping_gfp_mask(mapping));
	if (IS_ERR(folio))
		return (int)PTR_ERR(folio);
	int ret = 1;
	// The shared lock keeps the inline area from being removed between the check and the read into
	// the folio.
	down_read(&ZID4_I(inode)->xattr_sem);
	if (!zid4_has_inline_data(inode))
		ret = 0;
	else if (!folio_test_uptodate(folio))
		ret = zid4_read_inline_folio(inode, folio) < 0 ? -EIO : 1;
	up_read(&ZID4_I(inode)->xattr_sem);
	if (ret == 1) {
		*foliop = folio;
	} else {
		folio_unlock(folio);
		folio_put(folio);
	}
	return ret;
}

// Returns 1 with the folio locked and a handle running, 0 when the data is in blocks and the
// caller must prepare the write there, or a negative error.
int zid4_try_to_write_inline_data(struct address_space *mapping, struct inode *inode, loff_t pos, unsigned len,
				  struct folio **foliop)
{
	if (pos + len > zid4_get_max_inline_size(inode))
		return zid4_convert_inline_data_to_extent(mapping, inode);
	struct zid4_iloc iloc;
	int ret = zid4_get_inode_loc(inode, &iloc);
	if (ret)
		return ret;
	// One credit is enough, as a write that stays inline changes just the block holding the inode.
	handle_t *handle = __zid4_journal_start_sb(inode, inode->i_sb, __LINE__, ZID4_HT_INODE, 1, 0, 0);
	if (IS_ERR(handle)) {
		brelse(iloc.bh);
		return (int)PTR_ERR(handle);
	}
	ret = zid4_prepare_inline_data(handle, inode, (unsigned)(pos + len));
	if (ret && ret != -ENOSPC)
		goto out;
	// The conversion starts a larger handle of its own, so this one is stopped first.
	if (ret == -ENOSPC) {
		__zid4_journal_stop(__func__, __LINE__, handle);
		brelse(iloc.bh);
		return zid4_convert_inline_data_to_extent(mapping, inode);
	}
	ret = __zid4_journal_get_write_access(__func__, __LINE__, handle, inode->i_sb, iloc.bh, ZID4_JTR_NONE);
	if (ret)
		goto out;
	ret = inline_write_folio(mapping, inode, foliop);
	/* The handle stays running for write end. */
	if (ret == 1)
		handle = nullptr;
// With a result of 1 the handle is left for zid4_write_inline_data_end(), which picks it up from
// current->journal_info.
out:
	if (handle && ret != 1)
		__zid4_journal_stop(__func__, __LINE__, handle);
	brelse(iloc.bh);
	return ret;
}

// Finishes what a begin call with result 1 started: copies the folio's bytes into the inode,
// releases the folio and stops the handle. Returns the bytes copied or an error.
int zid4_write_inline_data_end(struct inode *inode, loff_t pos, unsigned len, unsigned copied, struct folio *folio)
{
	auto *handle = (handle_t *)current->journal_info;
	int ret = 0, ret2, no_expand;
	struct zid4_iloc iloc;
	// After a short copy into a folio that was not up to date, the uncopied part holds nothing
	// valid, so the whole write counts as zero bytes.
	if (unlikely(copied < len) && !folio_test_uptodate(folio))
		copied = 0;
	if (likely(copied)) {
		ret = zid4_get_inode_loc(inode, &iloc);
		if (ret) {
			folio_unlock(folio);
			folio_put(folio);
			__zid4_std_error(inode->i_sb, __func__, __LINE__, ret);
			goto out;
		}
		inline_write_lock(inode, &no_expand);
		BUG_ON(!zid4_has_inline_data(inode));
		/* The entry may have moved since write begin. */
		(void)zid4_find_inline_data_nolock(inode);
		void *kaddr = kmap_local_folio(folio, 0);
		zid4_write_inline_data(inode, &iloc, (char *)kaddr + pos, pos, copied);
		kunmap_local(kaddr);
		folio_mark_uptodate(folio);
		/* The bytes are in the inode now: nothing of the folio to write. */
		__folio_cancel_dirty(folio);
		inline_write_unlock(inode, no_expand);
		brelse(iloc.bh);
		// The size is raised while the folio is still locked, so that write-back cannot treat the
		// new bytes as lying past the end.
		if (pos + copied > inode->i_size)
			i_size_write(inode, pos + copied);
		struct zid4_inode_info *ei = ZID4_I(inode);
		down_write(&ei->i_data_sem);
		if (pos + copied > ei->i_disksize)
			ei->i_disksize = pos + copied;
		up_write(&ei->i_data_sem);
	}
	folio_unlock(folio);
	folio_put(folio);
	/* Outside the folio lock: storing the inode may wait on write-back. */
	if (likely(copied))
		zid4_mark_inode_dirty(handle, inode);
out:
	// True after a short or failed copy that was to extend the file. The inode goes on the orphan
	// list under this handle, and the surplus is cut off once the handle has stopped.
	if (pos + len > inode->i_size && zid4_can_truncate(inode))
		zid4_orphan_add(handle, inode);
	ret2 = __zid4_journal_stop(__func__, __LINE__, handle);
	if (!ret)
		ret = ret2;
	if (pos + len > inode->i_size) {
		zid4_truncate_failed_write(inode);
		if (inode->i_nlink)
			zid4_orphan_del(nullptr, inode);
	}
	return ret ? ret : (int)copied;
}

// The delayed-allocation twin of zid4_try_to_write_inline_data(), with the same results. When the
// data no longer fits, the inline bytes go to folio 0 with a block merely reserved, and *fsdata
// tells the caller about the conversion.
int zid4_da_write_inline_data_begin(struct address_space *mapping, struct inode *inode, loff_t pos, unsigned len,
				    struct folio **foliop, void **fsdata)
{
	int ret, retries = 0;
	struct zid4_iloc iloc;
	ret = zid4_get_inode_loc(inode, &iloc);
	if (ret)
		return ret;
retry_journal:
	handle_t *handle = __zid4_journal_start_sb(inode, inode->i_sb, __LINE__, ZID4_HT_INODE, 1, 0, 0);
	if (IS_ERR(handle)) {
		ret = (int)PTR_ERR(handle);
		goto out;
	}
	ret = zid4_prepare_inline_data(handle, inode, (unsigned)(pos + len));
	if (ret && ret != -ENOSPC)
		goto out_journal;
	if (ret == -ENOSPC) {
		__zid4_journal_stop(__func__, __LINE__, handle);
		handle = nullptr;
		/* Block 0 gets a delayed reservation for the inline bytes. */
		struct folio *folio = __filemap_get_folio(mapping, 0, FGP_WRITE_BEGIN, mapping_gfp_mask(mapping));
		if (IS_ERR(folio)) {
			ret = (int)PTR_ERR(folio);
			goto out;
		}
		down_read(&ZID4_I(inode)->xattr_sem);
		if (!zid4_has_inline_data(inode)) {
			zid4_clear_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA);
			ret = 0;
		} else {
			ret = 0;
			if (!folio_test_uptodate(folio))
				ret = zid4_read_inline_folio(inode, folio);
			// The read returns a byte count, so a positive value is success. Block preparation
			// then replaces it with its own 0 or error.
			if (ret >= 0)
				ret = zid4_block_write_begin(nullptr, folio, 0, (unsigned)zid4_get_inline_size(inode),
							     zid4_da_get_block_prep);
			if (ret) {
				up_read(&ZID4_I(inode)->xattr_sem);
				folio_unlock(folio);
				folio_put(folio);
				// Called with xattr_sem and the folio released. If space may have come free, the
				// whole attempt starts again with a new handle.
				zid4_truncate_failed_write(inode);
				if (ret == -ENOSPC && zid4_should_retry_alloc(inode->i_sb, &retries))
					goto retry_journal;
				goto out;
			}
			clear_buffer_new(folio_buffers(folio));
			folio_mark_dirty(folio);
			folio_mark_uptodate(folio);
			// The inline area stays in place for now. Inline data without this state is how
			// zid4_convert_inline_data() recognises a conversion waiting for write-back.
			zid4_clear_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA);
			*fsdata = (void *)ZID4_CONVERT_INLINE_DATA;
		}
		up_read(&ZID4_I(inode)->xattr_sem);
		folio_unlock(folio);
		folio_put(folio);
		goto out;
	}
	ret = __zid4_journal_get_write_access(__func__, __LINE__, handle, inode->i_sb, iloc.bh, ZID4_JTR_NONE);
	if (!ret)
		ret = inline_write_folio(mapping, inode, foliop);
	if (ret == 1) {
		/* The handle stays running for write end. */
		brelse(iloc.bh);
		return 1;
	}
out_journal:
	__zid4_journal_stop(__func__, __LINE__, handle);
out:
	brelse(iloc.bh);
	return ret;
}

// Moves the contents to block 0 through a copy in memory, with xattr_sem held for writing by the
// caller. Until the new block is ready to be filled, a failure puts the contents back inline.
int zid4_convert_inline_data_nolock(handle_t *handle, struct inode *inode, struct zid4_iloc *iloc)
{
	struct super_block *sb = inode->i_sb;
	const unsigned inline_size = (unsigned)zid4_get_inline_size(inode);
	int error, err;
	struct buffer_head *data_bh = nullptr;
	struct zid4_map_blocks map = {};
	char *buf = (char *)kmalloc(inline_size, GFP_NOFS);
	if (!buf)
		return -ENOMEM;
	error = zid4_read_inline_data(inode, buf, inline_size, iloc);
	if (error < 0)
		goto out;
	/* The entries must be sound before anything moves. */
	if (S_ISDIR(inode->i_mode)) {
		error = zid4_check_all_de(inode, iloc->bh, buf + ZID4_INLINE_DOTDOT_SIZE,
					  (int)(inline_size - ZID4_INLINE_DOTDOT_SIZE));
		if (error)
			goto out;
	}
	// i_block must be emptied before mapping, because the block map or extent root takes its
	// place.
	error = zid4_destroy_inline_data_nolock(handle, inode);
	if (error)
		goto out;
	map.m_lblk = 0;
	map.m_len = 1;
	map.m_flags = 0;
	error = zid4_map_blocks(handle, inode, &map, ZID4_GET_BLOCKS_CREATE);
	if (error < 0)
		goto out_restore;
	if (!(map.m_flags & ZID4_MAP_MAPPED)) {
		error = -EIO;
		goto out_restore;
	}
	data_bh = bdev_getblk(sb->s_bdev, map.m_pblk, (unsigned int)sb->s_blocksize, GFP_NOFS | __GFP_MOVABLE);
	if (!data_bh) {
		error = -ENOMEM;
		goto out_restore;
	}
	lock_buffer(data_bh);
	error = __zid4_journal_get_create_access(__func__, __LINE__, handle, sb, data_bh, ZID4_JTR_NONE);
	if (error) {
		unlock_buffer(data_bh);
		error = -EIO;
		goto out_restore;
	}
	memset(data_bh->b_data, 0, sb->s_blocksize);
	if (!S_ISDIR(inode->i_mode)) {
		memcpy(data_bh->b_data, buf, inline_size);
		set_buffer_uptodate(data_bh);
		unlock_buffer(data_bh);
		error = __zid4_handle_dirty_metadata("zid4_convert_inline_data_nolock", __LINE__, handle, inode,
						     data_bh);
	} else {
		/* "." and ".." first, then the entries, the last one reaching
		 * the block's end (or its checksum tail). */
		const unsigned blocksize = (unsigned)sb->s_blocksize;
		const int csum_size = zid4_metadata_csum_on(sb) ? (int)sizeof(struct zid4_dir_entry_tail) : 0;
		// The first four bytes are the parent's inode number, which becomes the ".." record of the
		// block.
		const unsigned parent = le32_to_cpu(*(__le32 *)buf);
		struct zid4_dir_entry_2 *de =
			zid4_init_dot_dotdot(inode, (struct zid4_dir_entry_2 *)data_bh->b_data, (int)blocksize, 0, parent, 1);
		const unsigned at = (unsigned)((char *)de - data_bh->b_data);
		// One copy moves both runs. The last record of the first run ends at byte 60, where the
		// second run begins, so together they form an unbroken list.
		memcpy(de, buf + ZID4_INLINE_DOTDOT_SIZE, inline_size - ZID4_INLINE_DOTDOT_SIZE);
		inode->i_size = blocksize;
		i_size_write(inode, blocksize);
		ZID4_I(inode)->i_disksize = blocksize;
		// Stretches the last record to the end of the block. With 4096-byte blocks, 24 bytes of
		// dot records, no checksum tail and 56 bytes copied, it grows by 4072 - 56 = 4016.
		zid4_update_final_de(data_bh->b_data + at, (int)(inline_size - ZID4_INLINE_DOTDOT_SIZE),
				     (int)(blocksize - at - (unsigned)csum_size));
		if (csum_size)
			zid4_initialize_dirent_tail(data_bh, blocksize);
		set_buffer_uptodate(data_bh);
		unlock_buffer(data_bh);
		error = zid4_handle_dirty_dirblock(handle, inode, data_bh);
		if (!error) {
			set_buffer_verified(data_bh);
			error = __zid4_mark_inode_dirty(handle, inode, "zid4_finish_convert_inline_dir", __LINE__);
		}
	}
	goto out;
// The data block was not written, so the area is created again at its old size and refilled from
// buf. The first error is still the one returned.
out_restore:
	/* The contents go back inline as they were. */
	err = zid4_create_inline_data(handle, inode, inline_size);
	if (err) {
		zid4_msg(sb, KERN_EMERG, "error restoring inline_data for inode -- potential data loss! (inode %lu, error %d)",
			 inode->i_ino, err);
	} else {
		zid4_write_inline_data(inode, iloc, buf, 0, inline_size);
		zid4_set_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA);
	}
out:
	brelse(data_bh);
	kfree(buf);
	return error;
}

// Brings the contents into blocks for callers that cannot work on inline data. Returns 0 when
// there is nothing to convert.
int zid4_convert_inline_data(struct inode *inode)
{
	if (!zid4_has_inline_data(inode)) {
		zid4_clear_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA);
		return 0;
	}
	if (!zid4_test_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA)) {
		/* A conversion to a delayed block is under way: its
		 * write-back removes the inline data. */
		int err = filemap_flush(inode->i_mapping);
		if (err)
			return err;
		// The flush may have left the data inline, in which case the conversion is done directly
		// below.
		if (!zid4_has_inline_data(inode))
			return 0;
	}
	struct zid4_iloc iloc;
	int error = zid4_get_inode_loc(inode, &iloc);
	if (error)
		return error;
	const int needed = zid4_writepage_trans_blocks(inode);
	handle_t *handle = __zid4_journal_start_sb(inode, inode->i_sb, __LINE__, ZID4_HT_WRITE_PAGE, needed, 0, 0);
	if (IS_ERR(handle)) {
		error = (int)PTR_ERR(handle);
		goto out_free;
	}
	int no_expand;
	inline_write_lock(inode, &no_expand);
	if (zid4_has_inline_data(inode))
		error = zid4_convert_inline_data_nolock(handle, inode, &iloc);
	inline_write_unlock(inode, no_expand);
	__zid4_journal_stop(__func__, __LINE__, handle);
out_free:
	brelse(iloc.bh);
	return error;
}

// *has_inline is cleared when the data is in blocks and the caller must truncate those. It is not
// written otherwise, so the caller has to set it beforehand.
int zid4_inline_data_truncate(struct inode *inode, int *has_inline)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	int err = 0, no_expand;
	const int needed = zid4_writepage_trans_blocks(inode);
	handle_t *handle = __zid4_journal_start_sb(inode, inode->i_sb, __LINE__, ZID4_HT_INODE, needed, 0, 0);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	inline_write_lock(inode, &no_expand);
	if (!zid4_has_inline_data(inode)) {
		inline_write_unlock(inode, no_expand);
		*has_inline = 0;
		__zid4_journal_stop(__func__, __LINE__, handle);
		return 0;
	}
	// On the orphan list before the contents change, so that a truncation interrupted by a crash
	// can be completed later.
	err = zid4_orphan_add(handle, inode);
	if (err)
		goto out;
	struct zid4_iloc iloc;
	iloc.bh = nullptr;
	err = zid4_get_inode_loc(inode, &iloc);
	if (err)
		goto out;
	{
		down_write(&ei->i_data_sem);
		const loff_t size = inode->i_size;
		ei->i_disksize = size;
		// A size at or beyond the reserved area leaves the stored bytes alone, as there is nothing
		// to cut.
		if (size < (loff_t)ei->i_inline_size) {
			/* Delayed extents of an earlier conversion are stale. */
			if (!zid4_test_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA))
				zid4_es_remove_extent(inode, 0, ZID4_MAX_LOGICAL_BLOCK);
			if (ei->i_inline_size > ZID4_MIN_INLINE_DATA_SIZE) {
				struct zid4_xattr_info i;
				struct zid4_xattr_ibody_find is;
				err = inline_find(inode, &iloc, &i, &is);
				if (!err && is.s.not_found) {
					__zid4_error_inode(inode, __func__, __LINE__, 0, EFSCORRUPTED,
							   "missing inline data xattr");
					err = -EFSCORRUPTED;
				}
				void *value = nullptr;
				if (!err) {
					size_t value_len = le32_to_cpu(is.s.here->e_value_size);
					// The value is copied out because the set call rewrites the area it lies in. A
					// zero length still allocates a byte, so that null can mean failure.
					value = kmalloc(value_len ? value_len : 1, GFP_NOFS);
					if (!value)
						err = -ENOMEM;
					else
						memcpy(value, (char *)is.s.base + le16_to_cpu(is.s.here->e_value_offs),
						       value_len);
				}
				if (!err) {
					i.value = size > ZID4_MIN_INLINE_DATA_SIZE ? value : "";
					// The value keeps what lies past the first 60 bytes: a size of 75 leaves 15,
					// and a size of 60 or less leaves it empty.
					i.value_len = size > ZID4_MIN_INLINE_DATA_SIZE
							      ? (size_t)(size - ZID4_MIN_INLINE_DATA_SIZE)
							      : 0;
					err = __zid4_journal_get_write_access(__func__, __LINE__, handle, inode->i_sb,
									      iloc.bh, ZID4_JTR_NONE);
					if (!err)
						err = zid4_xattr_ibody_set(handle, inode, &i, &is);
					if (!err)
						ei->i_inline_off =
							(u16)((char *)is.s.here - (char *)zid4_raw_inode(&iloc));
				}
				kfree(value);
			} else {
				err = __zid4_journal_get_write_access(__func__, __LINE__, handle, inode->i_sb,
								      iloc.bh, ZID4_JTR_NONE);
			}
			if (!err) {
				// Clears the cut part so that a later extension reads zeroes. Going from 100 bytes
				// to 40 empties the value, zeroes bytes 40 to 59 of i_block and leaves an inline
				// size of 60.
				if (size < ZID4_MIN_INLINE_DATA_SIZE)
					memset((char *)zid4_raw_inode(&iloc)->i_block + size, 0,
					       (size_t)(ZID4_MIN_INLINE_DATA_SIZE - size));
				ei->i_inline_size = (unsigned)max_t(loff_t, size, ZID4_MIN_INLINE_DATA_SIZE);
			}
		}
		up_write(&ei->i_data_sem);
	}
	brelse(iloc.bh);
out:
	inline_write_unlock(inode, no_expand);
	if (inode->i_nlink)
		zid4_orphan_del(handle, inode);
	if (!err) {
		inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
		err = zid4_mark_inode_dirty(handle, inode);
		if (IS_SYNC(inode))
			handle->h_sync = 1;
	}
	__zid4_journal_stop(__func__, __LINE__, handle);
	return err;
}

// Describes the inline bytes by their place on disk. -EAGAIN means the data is not inline and has
// to be mapped through blocks.
int zid4_inline_data_iomap(struct inode *inode, struct iomap *iomap)
{
	int error = -EAGAIN;
	down_read(&ZID4_I(inode)->xattr_sem);
	if (zid4_has_inline_data(inode)) {
		struct zid4_iloc iloc;
		error = zid4_get_inode_loc(inode, &iloc);
		if (!error) {
			// The address is in bytes: block 1000 with 4096-byte blocks starts at 4096000, to
			// which the slot's offset and that of i_block are added.
			u64 addr = (u64)iloc.bh->b_blocknr << inode->i_sb->s_blocksize_bits;
			addr += iloc.offset + offsetof(struct zid4_inode, i_block);
			iomap->addr = addr;
			iomap->offset = 0;
			iomap->length = (u64)min_t(loff_t, zid4_get_inline_size(inode), i_size_read(inode));
			iomap->type = IOMAP_INLINE;
			iomap->flags = 0;
			brelse(iloc.bh);
		}
	}
	up_read(&ZID4_I(inode)->xattr_sem);
	return error;
}

// Returns an allocated, null-terminated target that the caller must free, or an error pointer.
void *zid4_read_inline_link(struct inode *inode)
{
	struct zid4_iloc iloc;
	int ret = zid4_get_inode_loc(inode, &iloc);
	if (ret)
		return ERR_PTR(ret);
	int inline_size = zid4_get_inline_size(inode);
	char *link = (char *)kmalloc((size_t)inline_size + 1, GFP_NOFS);
	if (!link) {
		brelse(iloc.bh);
		return ERR_PTR(-ENOMEM);
	}
	ret = zid4_read_inline_data(inode, link, (unsigned)inline_size, &iloc);
	brelse(iloc.bh);
	if (ret < 0) {
		kfree(link);
		return ERR_PTR(ret);
	}
	// The area may be longer than the link, so the end is set at i_size or at the bytes read,
	// whichever is less. The extra byte allocated above covers a link that fills the area.
	link[min_t(loff_t, inode->i_size, ret)] = '\0';
	return link;
}

/* --- inline directories --- */

void zid4_update_final_de(void *de_buf, int old_size, int new_size)
{
	// Adapts a run of records from old_size to new_size by stretching the last one, so that the
	// records keep covering the run exactly.
	struct zid4_dir_entry_2 *de = (struct zid4_dir_entry_2 *)de_buf, *prev = nullptr;
	void *limit = (char *)de_buf + old_size;
	// A run that is new has no record to stretch, so one empty record is made to cover it.
	if (!old_size) {
		de->inode = 0;
		de->rec_len = cpu_to_le16((u16)new_size);
		return;
	}
	while ((void *)de < limit) {
		prev = de;
		unsigned rlen = zid4_rec_len_from_disk(de->rec_len, (unsigned)new_size);
		// A zero length would keep the walk on the same record for good.
		if (!rlen)
			break;
		de = (struct zid4_dir_entry_2 *)((char *)de + rlen);
	}
	if (prev)
		prev->rec_len = cpu_to_le16((u16)(zid4_rec_len_from_disk(prev->rec_len, (unsigned)new_size) +
						  (unsigned)(new_size - old_size)));
}

// Adds the entry to one run. Returns 1 when it was added, -ENOSPC when the run has no gap large
// enough, or another error.
int zid4_add_dirent_to_inline(handle_t *handle, struct zid4_filename *fname, struct inode *dir,
			      struct inode *inode, struct zid4_iloc *iloc, void *inline_start, int inline_size)
{
	struct zid4_dir_entry_2 *de;
	int err = zid4_find_dest_de(dir, inode, iloc->bh, inline_start, inline_size, fname, &de);
	if (err)
		return err;
	err = __zid4_journal_get_write_access(__func__, __LINE__, handle, dir->i_sb, iloc->bh, ZID4_JTR_NONE);
	if (err)
		return err;
	zid4_insert_dentry(dir, inode, de, inline_size, fname);
	inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
	if (!ZID4_HAS_COMPAT(ZID4_SB(dir->i_sb)->s_es, ZID4_FEATURE_COMPAT_DIR_INDEX) &&
	    zid4_test_inode_flag(dir, ZID4_INODE_INDEX)) {
		WARN_ON_ONCE(zid4_metadata_csum_on(dir->i_sb));
		zid4_clear_inode_flag(dir, ZID4_INODE_INDEX);
	}
	// The raised version makes zid4_read_inline_dir() check a reader's saved position again.
	inode_maybe_inc_iversion(dir, true);
	return 1;
}

// Sets up an empty directory inline: the parent's number in the first four bytes and one unused
// record over the remaining 56. "." and ".." get no records.
int zid4_try_create_inline_dir(handle_t *handle, struct inode *parent, struct inode *inode)
{
	struct zid4_iloc iloc;
	int ret = zid4_get_inode_loc(inode, &iloc);
	if (ret)
		return ret;
	ret = zid4_prepare_inline_data(handle, inode, ZID4_MIN_INLINE_DATA_SIZE);
	if (ret)
		goto out;
	{
		/* The area was written through the slot's buffer just now. */
		struct zid4_inode *raw = zid4_raw_inode(&iloc);
		*(__le32 *)raw->i_block = cpu_to_le32((u32)parent->i_ino);
		auto *de = (struct zid4_dir_entry_2 *)((char *)raw->i_block + ZID4_INLINE_DOTDOT_SIZE);
		de->inode = 0;
		de->rec_len = cpu_to_le16(ZID4_MIN_INLINE_DATA_SIZE - ZID4_INLINE_DOTDOT_SIZE);
		set_nlink(inode, 2);
		inode->i_size = ZID4_MIN_INLINE_DATA_SIZE;
		ZID4_I(inode)->i_disksize = ZID4_MIN_INLINE_DATA_SIZE;
	}
out:
	brelse(iloc.bh);
	return ret;
}

// Returns 1 when the entry was added, 0 when the directory is in blocks, either already or after
// the conversion here, and a negative error otherwise.
int zid4_try_add_inline_entry(handle_t *handle, struct zid4_filename *fname, struct inode *dir, struct inode *inode)
{
	int ret, ret2, no_expand;
	struct zid4_iloc iloc;
	ret = zid4_get_inode_loc(dir, &iloc);
	if (ret)
		return ret;
	inline_write_lock(dir, &no_expand);
	if (!zid4_has_inline_data(dir))
		goto out;
	{
		struct zid4_inode *raw = zid4_raw_inode(&iloc);
		// The i_block run is tried first, and -ENOSPC is the one result that leads on to the
		// attribute value.
		ret = zid4_add_dirent_to_inline(handle, fname, dir, inode, &iloc,
						(char *)raw->i_block + ZID4_INLINE_DOTDOT_SIZE,
						ZID4_MIN_INLINE_DATA_SIZE - ZID4_INLINE_DOTDOT_SIZE);
		if (ret != -ENOSPC)
			goto out;
		int inline_size = zid4_get_inline_size(dir);
		if (inline_size == ZID4_MIN_INLINE_DATA_SIZE) {
			/* The attribute value becomes a second run of entries. */
			int value = get_max_inline_xattr_value_size(dir, &iloc);
			// Growing is worth it only if the new run has more room than the smallest record
			// takes.
			if (value > (int)ZID4_DIR_REC_LEN(1, nullptr)) {
				ret = zid4_update_inline_data(handle, dir, (unsigned)(ZID4_MIN_INLINE_DATA_SIZE + value));
				if (ret && ret != -ENOSPC)
					goto out;
				if (!ret) {
					// With a value of 40 bytes the inline size becomes 100, and the second run
					// starts as a single empty record of 40.
					zid4_update_final_de(inline_value(dir, &iloc), 0, value);
					inline_size = zid4_get_inline_size(dir);
					dir->i_size = inline_size;
					ZID4_I(dir)->i_disksize = inline_size;
				}
			}
		}
		if (inline_size > ZID4_MIN_INLINE_DATA_SIZE) {
			ret = zid4_add_dirent_to_inline(handle, fname, dir, inode, &iloc, inline_value(dir, &iloc),
							inline_size - ZID4_MIN_INLINE_DATA_SIZE);
			if (ret != -ENOSPC)
				goto out;
		}
		/* Full: the directory moves to a block; the caller adds the
		 * entry there. */
		ret = zid4_convert_inline_data_nolock(handle, dir, &iloc);
	}
out:
	inline_write_unlock(dir, no_expand);
	ret2 = zid4_mark_inode_dirty(handle, dir);
	if (unlikely(ret2 && !ret))
		ret = ret2;
	brelse(iloc.bh);
	return ret;
}

// A found entry is returned with a buffer reference the caller must release, and *res_dir points
// into that buffer. Null means not found, or in blocks if *has_inline_data was cleared.
struct buffer_head *zid4_find_inline_entry(struct inode *dir, struct zid4_filename *fname,
					   struct zid4_dir_entry_2 **res_dir, int *has_inline_data)
{
	struct zid4_iloc iloc;
	int ret = zid4_get_inode_loc(dir, &iloc);
	if (ret)
		return (struct buffer_head *)ERR_PTR(ret);
	down_read(&ZID4_I(dir)->xattr_sem);
	ret = zid4_find_inline_data_nolock(dir);
	if (ret)
		goto out;
	if (!zid4_has_inline_data(dir)) {
		*has_inline_data = 0;
		goto out;
	}
	{
		char *start = (char *)zid4_raw_inode(&iloc)->i_block + ZID4_INLINE_DOTDOT_SIZE;
		ret = zid4_search_dir(iloc.bh, start, ZID4_MIN_INLINE_DATA_SIZE - ZID4_INLINE_DOTDOT_SIZE, dir, fname,
				      0, res_dir);
		if (ret == 1)
			goto out_find;
		if (ret < 0)
			goto out;
		int inline_size = zid4_get_inline_size(dir);
		// With just the first 60 bytes in use there is no second run to search.
		if (inline_size == ZID4_MIN_INLINE_DATA_SIZE)
			goto out;
		ret = zid4_search_dir(iloc.bh, inline_value(dir, &iloc), inline_size - ZID4_MIN_INLINE_DATA_SIZE, dir,
				      fname, 0, res_dir);
		if (ret == 1)
			goto out_find;
	}
out:
	brelse(iloc.bh);
	up_read(&ZID4_I(dir)->xattr_sem);
	return ret < 0 ? (struct buffer_head *)ERR_PTR(ret) : nullptr;
out_find:
	up_read(&ZID4_I(dir)->xattr_sem);
	// The reference from the inode lookup passes to the caller, which keeps *res_dir valid after
	// the lock is dropped.
	return iloc.bh;
}

int zid4_delete_inline_entry(handle_t *handle, struct inode *dir, struct zid4_dir_entry_2 *de_del,
			     struct buffer_head *bh, int *has_inline_data)
{
	int err, no_expand;
	struct zid4_iloc iloc;
	err = zid4_get_inode_loc(dir, &iloc);
	if (err)
		return err;
	inline_write_lock(dir, &no_expand);
	if (!zid4_has_inline_data(dir)) {
		*has_inline_data = 0;
		err = 0;
		goto out;
	}
	{
		char *block = (char *)zid4_raw_inode(&iloc)->i_block;
		char *start;
		int size;
		// The entry's address tells its run. Start and size confine the deletion to it, so that a
		// record is not merged with a neighbour across the border at byte 60.
		if ((char *)de_del - block < ZID4_MIN_INLINE_DATA_SIZE) {
			start = block + ZID4_INLINE_DOTDOT_SIZE;
			size = ZID4_MIN_INLINE_DATA_SIZE - ZID4_INLINE_DOTDOT_SIZE;
		} else {
			start = inline_value(dir, &iloc);
			size = zid4_get_inline_size(dir) - ZID4_MIN_INLINE_DATA_SIZE;
		}
		err = __zid4_journal_get_write_access(__func__, __LINE__, handle, dir->i_sb, bh, ZID4_JTR_NONE);
		if (err)
			goto out;
		err = zid4_generic_delete_entry(dir, de_del, bh, start, size, 0);
		if (err)
			goto out;
		err = __zid4_mark_inode_dirty(handle, dir, "zid4_delete_inline_entry", __LINE__);
	}
out:
	inline_write_unlock(dir, no_expand);
	brelse(iloc.bh);
	// -ENOENT goes back to the caller without being reported as a file system error.
	if (err && err != -ENOENT)
		__zid4_std_error(dir->i_sb, __func__, __LINE__, err);
	return err;
}

/* The entry at offset off (from 4) of the inline contents. */
static struct zid4_dir_entry_2 *inline_dirent_at(struct inode *dir, struct zid4_iloc *iloc, unsigned off)
{
	if (off < ZID4_MIN_INLINE_DATA_SIZE)
		return (struct zid4_dir_entry_2 *)((char *)zid4_raw_inode(iloc)->i_block + off);
	return (struct zid4_dir_entry_2 *)(inline_value(dir, iloc) + (off - ZID4_MIN_INLINE_DATA_SIZE));
}

// Returns false on any doubt, such as a read error, no parent number or a bad record, so that a
// damaged directory is not taken for empty. When *has_inline_data is cleared the result says
// nothing about the contents.
bool empty_inline_dir(struct inode *dir, int *has_inline_data)
{
	struct zid4_iloc iloc;
	int err = zid4_get_inode_loc(dir, &iloc);
	if (err) {
		__zid4_error_inode(dir, __func__, __LINE__, 0, -err, "error %d getting inode %lu block", err,
				   dir->i_ino);
		return false;
	}
	bool ret = true;
	down_read(&ZID4_I(dir)->xattr_sem);
	if (!zid4_has_inline_data(dir)) {
		*has_inline_data = 0;
		goto out;
	}
	if (!le32_to_cpu(*(__le32 *)zid4_raw_inode(&iloc)->i_block)) {
		__zid4_warning_inode(dir, __func__, __LINE__, "bad inline directory (dir #%lu) - no `..'",
				     dir->i_ino);
		ret = false;
		goto out;
	}
	{
		const unsigned inline_size = (unsigned)zid4_get_inline_size(dir);
		unsigned off = ZID4_INLINE_DOTDOT_SIZE;
		while (off < inline_size) {
			struct zid4_dir_entry_2 *de = inline_dirent_at(dir, &iloc, off);
			// Moved back by 60 for the second run, so that run + off is the record's address in
			// both. The size passed with it is the run's end on the same scale.
			char *run = off < ZID4_MIN_INLINE_DATA_SIZE ? (char *)zid4_raw_inode(&iloc)->i_block
								     : inline_value(dir, &iloc) - ZID4_MIN_INLINE_DATA_SIZE;
			if (__zid4_check_dir_entry("empty_inline_dir", __LINE__, dir, nullptr, de, iloc.bh, run,
						   (int)(off < ZID4_MIN_INLINE_DATA_SIZE ? ZID4_MIN_INLINE_DATA_SIZE
											 : inline_size),
						   off)) {
				__zid4_warning_inode(dir, __func__, __LINE__,
						     "bad inline directory (dir #%lu) - inode %u, rec_len %u, name_len %d"
						     "inline size %d",
						     dir->i_ino, le32_to_cpu(de->inode), le16_to_cpu(de->rec_len),
						     de->name_len, (int)inline_size);
				ret = false;
				goto out;
			}
			// A record with inode 0 is unused, so the first one with a number settles the answer.
			if (le32_to_cpu(de->inode)) {
				ret = false;
				goto out;
			}
			off += zid4_rec_len_from_disk(de->rec_len, inline_size);
		}
	}
out:
	up_read(&ZID4_I(dir)->xattr_sem);
	brelse(iloc.bh);
	return ret;
}

// The parent link is a bare number without a record. The returned entry is laid over it, so just
// its leading inode field has meaning. The caller releases the buffer.
struct buffer_head *zid4_get_first_inline_block(struct inode *inode, struct zid4_dir_entry_2 **parent_de,
						int *retval)
{
	struct zid4_iloc iloc;
	*retval = zid4_get_inode_loc(inode, &iloc);
	if (*retval)
		return nullptr;
	*parent_de = (struct zid4_dir_entry_2 *)zid4_raw_inode(&iloc)->i_block;
	return iloc.bh;
}

/* The whole inline contents copied out under the shared lock, or null
 * with *has_inline_data cleared when the directory is in blocks now. */
static char *inline_dir_copy(struct inode *dir, int *has_inline_data, int *size, int *err, struct buffer_head **bh)
{
	struct zid4_iloc iloc;
	*bh = nullptr;
	*err = zid4_get_inode_loc(dir, &iloc);
	if (*err)
		return nullptr;
	char *buf = nullptr;
	down_read(&ZID4_I(dir)->xattr_sem);
	if (!zid4_has_inline_data(dir)) {
		*has_inline_data = 0;
	} else {
		*size = zid4_get_inline_size(dir);
		buf = (char *)kmalloc((size_t)*size, GFP_NOFS);
		if (!buf)
			*err = -ENOMEM;
		else
			*err = zid4_read_inline_data(dir, buf, (unsigned)*size, &iloc) < 0 ? -EIO : 0;
	}
	up_read(&ZID4_I(dir)->xattr_sem);
	// Failure and "not inline" both return null. *err separates them, being 0 for a directory in
	// blocks.
	if (*err || !buf) {
		brelse(iloc.bh);
		kfree(buf);
		return nullptr;
	}
	/* Kept for the entry checks' reports. */
	*bh = iloc.bh;
	return buf;
}

// Feeds the entries to the hash-ordered tree and returns how many were stored, or an error. It
// works on a copy, so the lock is not held during the walk.
int zid4_inlinedir_to_tree(struct file *dir_file, struct inode *dir, zid4_lblk_t block, struct dx_hash_info *hinfo,
			   u32 start_hash, u32 start_minor_hash, int *has_inline_data)
{
	(void)block;
	int err = 0, count = 0, inline_size = 0;
	struct buffer_head *bh;
	char *buf = inline_dir_copy(dir, has_inline_data, &inline_size, &err, &bh);
	if (!buf)
		return err;
	struct zid4_dir_entry_2 fake;
	int pos = 0;
	const unsigned parent = le32_to_cpu(*(__le32 *)buf);
	struct fscrypt_str tmp_str;
	while (pos < inline_size) {
		struct zid4_dir_entry_2 *de;
		// The walk visits 0 for ".", 12 for "..", then steps back to 4, where the real records
		// start. A record takes at least 12 bytes, so the next is at 16 or later and 12 is not met
		// again.
		if (pos == 0 || pos == (int)ZID4_DIR_REC_LEN(1, nullptr)) {
			/* "." and ".." have no records: made up for the walk. */
			de = &fake;
			memset(de, 0, sizeof(*de));
			de->inode = cpu_to_le32(pos ? parent : (u32)dir->i_ino);
			de->name_len = pos ? 2 : 1;
			de->name[0] = de->name[1] = '.';
			de->rec_len = cpu_to_le16((u16)ZID4_DIR_REC_LEN(de->name_len, nullptr));
			if (ZID4_HAS_INCOMPAT(ZID4_SB(dir->i_sb)->s_es, ZID4_FEATURE_INCOMPAT_FILETYPE))
				de->file_type = ZID4_FT_DIR;
			pos = pos ? ZID4_INLINE_DOTDOT_SIZE : (int)ZID4_DIR_REC_LEN(1, nullptr);
		} else {
			de = (struct zid4_dir_entry_2 *)(buf + pos);
			int run = pos < ZID4_MIN_INLINE_DATA_SIZE ? ZID4_MIN_INLINE_DATA_SIZE : inline_size;
			// A bad record ends the walk, but the entries stored so far still count.
			if (__zid4_check_dir_entry("zid4_inlinedir_to_tree", __LINE__, dir, nullptr, de,
						   bh, buf, run, (unsigned)pos))
				break;
			pos += (int)zid4_rec_len_from_disk(de->rec_len, (unsigned)inline_size);
		}
		err = zid4fs_dirhash(dir, de->name, de->name_len, hinfo);
		if (err < 0) {
			count = err;
			goto out;
		}
		// Entries before the requested hash position were returned by an earlier call. pos has
		// already moved on, so skipping here cannot stall the loop.
		if (hinfo->hash < start_hash || (hinfo->hash == start_hash && hinfo->minor_hash < start_minor_hash))
			continue;
		if (de->inode == 0)
			continue;
		tmp_str.name = (unsigned char *)de->name;
		tmp_str.len = de->name_len;
		err = zid4_htree_store_dirent(dir_file, hinfo->hash, hinfo->minor_hash, de, &tmp_str);
		if (err) {
			count = err;
			goto out;
		}
		count++;
	}
out:
	brelse(bh);
	kfree(buf);
	return count;
}

// Reader positions imitate a directory that has records for "." and "..". A stop by dir_emit() or
// at a bad record also returns 0, with ctx->pos kept for the next call.
int zid4_read_inline_dir(struct file *file, struct dir_context *ctx, int *has_inline_data)
{
	struct inode *inode = file_inode(file);
	auto *info = (struct dir_private_info *)file->private_data;
	int err = 0, inline_size = 0;
	struct buffer_head *bh;
	char *buf = inline_dir_copy(inode, has_inline_data, &inline_size, &err, &bh);
	if (!buf)
		return err;
	/* Reader positions: "." 0, ".." 12, a record at byte k (k >= 4) at
	 * k + 20; the end at the inline size + 20. */
	const unsigned dotdot_offset = ZID4_DIR_REC_LEN(1, nullptr);
	const unsigned dotdot_size = dotdot_offset + ZID4_DIR_REC_LEN(2, nullptr);
	// 24 - 4 = 20 is the shift between reader positions and bytes in buf. The first record, at
	// byte 4, has position 24, and an inline size of 60 ends at 80.
	const unsigned extra_offset = dotdot_size - ZID4_INLINE_DOTDOT_SIZE;
	const unsigned extra_size = extra_offset + (unsigned)inline_size;
	const u64 cookie = inode_query_iversion(inode);
	if (info && info->cookie != cookie) {
		/* Entries changed: resume at a record boundary at or before
		 * the reader's position. */
		unsigned i = 0;
		// Steps along the record boundaries until i is no longer below the saved position. With
		// records at 24 and 40, a saved position of 30 gives 40.
		for (; i < extra_size && i < ctx->pos;) {
			if (!i) {
				i = dotdot_offset;
				continue;
			}
			if (i == dotdot_offset) {
				i = dotdot_size;
				continue;
			}
			auto *de = (struct zid4_dir_entry_2 *)(buf + i - extra_offset);
			unsigned rlen = zid4_rec_len_from_disk(de->rec_len, (unsigned)extra_size);
			// A length below the smallest record would stall the walk or lead it off the
			// boundaries.
			if (rlen < ZID4_DIR_REC_LEN(1, nullptr))
				break;
			i += rlen;
		}
		ctx->pos = i;
		info->cookie = cookie;
	}
	while (ctx->pos < extra_size) {
		if (ctx->pos == 0) {
			if (!dir_emit(ctx, ".", 1, inode->i_ino, DT_DIR))
				goto out;
			ctx->pos = dotdot_offset;
			continue;
		}
		if (ctx->pos == dotdot_offset) {
			if (!dir_emit(ctx, "..", 2, le32_to_cpu(*(__le32 *)buf), DT_DIR))
				goto out;
			ctx->pos = dotdot_size;
			continue;
		}
		// Too little is left for even the smallest record, so reading one would run past the copy.
		if (ctx->pos + ZID4_DIR_REC_LEN(1, nullptr) > extra_size)
			break;
		auto *de = (struct zid4_dir_entry_2 *)(buf + ctx->pos - extra_offset);
		const unsigned off = (unsigned)ctx->pos - extra_offset;
		const int run = off < ZID4_MIN_INLINE_DATA_SIZE ? ZID4_MIN_INLINE_DATA_SIZE : inline_size;
		if (__zid4_check_dir_entry("zid4_read_inline_dir", __LINE__, inode, file, de,
					   bh, buf, run, off))
			goto out;
		// Unused records are passed over, but their length still moves the position on.
		if (le32_to_cpu(de->inode)) {
			if (!dir_emit(ctx, de->name, de->name_len, le32_to_cpu(de->inode),
				      get_dtype(inode->i_sb, de->file_type)))
				goto out;
		}
		ctx->pos += zid4_rec_len_from_disk(de->rec_len, (unsigned)extra_size);
	}
out:
	brelse(bh);
	kfree(buf);
	return 0;
}
