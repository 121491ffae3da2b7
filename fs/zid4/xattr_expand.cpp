/*
 * Growing an inode's fixed extra part over its in-inode attribute area:
 * when the area has too little free room for the growth, the smallest
 * entries that make room are moved out into the attribute block first,
 * then the header and entries move up while the values stay in place.
 */
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "xattr.h"

/* The free room of a table: below the lowest value, above its end marker.
 * min_offs starts at the area's size; total, when given, grows by the
 * entries' sizes. */
static size_t zid4_xattr_free_space(struct zid4_xattr_entry *last, size_t *min_offs, void *base, int *total)
{
	// One pass serves three results: min_offs drops to the lowest value offset, total gains the
	// entry sizes, and last stops on the end marker, whose position the return needs.
	for (; !IS_LAST_ENTRY(last); last = ZID4_XATTR_NEXT(last)) {
		// A value held in an attribute inode, or an empty one, takes no room in this area, so its
		// offset must not lower min_offs.
		if (!last->e_value_inum && last->e_value_size) {
			size_t offs = le16_to_cpu(last->e_value_offs);
			if (offs < *min_offs)
				*min_offs = offs;
		}
		if (total)
			*total += (int)ZID4_XATTR_LEN(last->e_name_len);
	}
	// With the lowest value at 200 and the end marker 60 bytes past base, 200 - 60 - 4 = 136 bytes
	// are free; the 4 pay for the marker itself. The arithmetic is unsigned, so the marker has to
	// end at or below the lowest value.
	return *min_offs - (size_t)((char *)last - (char *)base) - sizeof(u32);
}

/* Moves n bytes of table from from to to, the values staying where they
 * are: their offsets from the first entry change by value_offs_shift. */
static void zid4_xattr_shift_entries(struct zid4_xattr_entry *entry, int value_offs_shift, void *to, void *from,
				     size_t n)
{
	// The offsets are rewritten before the memmove, while entry still points at the table's old
	// and intact position.
	for (struct zid4_xattr_entry *last = entry; !IS_LAST_ENTRY(last); last = ZID4_XATTR_NEXT(last)) {
		if (!last->e_value_inum && last->e_value_size) {
			// If the extra part grows from 28 to 32 bytes, the shift is -4: a value at offset 200
			// gets 196, and since the first entry now sits 4 bytes higher, both name the same
			// byte.
			int new_offs = le16_to_cpu(last->e_value_offs) + value_offs_shift;
			last->e_value_offs = cpu_to_le16((u16)new_offs);
		}
	}
	// Source and target overlap whenever the growth is smaller than n, hence memmove.
	memmove(to, from, n);
}

// Recognises the inline-data entry by index and name; the length is tested first because a stored
// name has no terminating zero.
static bool is_inline_data_entry(struct zid4_xattr_entry *e)
{
	return e->e_name_index == ZID4_XATTR_INDEX_SYSTEM && e->e_name_len == 4 && !memcmp(e->e_name, "data", 4);
}

/* One entry out of the inode into the block: stored there first, then
 * removed here. */
static int zid4_xattr_move_to_block(handle_t *handle, struct inode *inode, struct zid4_inode *raw_inode,
				    struct zid4_xattr_entry *entry)
{
	size_t value_size = le32_to_cpu(entry->e_value_size);
	struct zid4_xattr_ibody_header *header = IHDR(inode, raw_inode);
	struct zid4_xattr_info i = {nullptr, nullptr, 0, entry->e_name_index, entry->e_value_inum ? 1 : 0};
	struct zid4_xattr_ibody_find *is = (struct zid4_xattr_ibody_find *)kzalloc(sizeof(*is), GFP_NOFS);
	struct zid4_xattr_block_find *bs = (struct zid4_xattr_block_find *)kzalloc(sizeof(*bs), GFP_NOFS);
	// One byte more than the stored name, for the terminating zero that the entry lacks.
	char *b_entry_name = (char *)kmalloc(entry->e_name_len + 1u, GFP_NOFS);
	char *buffer = nullptr;
	bool needs_free = false;
	int error = -ENOMEM;

	if (!is || !bs || !b_entry_name)
		goto out;
	is->s.not_found = -ENODATA;
	bs->s.not_found = -ENODATA;
	if (entry->e_value_inum) {
		// A value with its own inode is read into a temporary buffer; needs_free records that this
		// buffer, unlike the in-inode pointer below, has to be released.
		buffer = (char *)kvmalloc(value_size, GFP_NOFS);
		if (!buffer)
			goto out;
		needs_free = true;
		error = zid4_xattr_inode_get(inode, entry, buffer, value_size);
		if (error)
			goto out;
	} else {
		// This points into the inode itself, so the value must stay untouched until the block has
		// taken it.
		buffer = (char *)IFIRST(header) + le16_to_cpu(entry->e_value_offs);
	}
	memcpy(b_entry_name, entry->e_name, entry->e_name_len);
	b_entry_name[entry->e_name_len] = '\0';
	i.name = b_entry_name;

	error = zid4_get_inode_loc(inode, &is->iloc);
	if (error)
		goto out;
	error = zid4_xattr_ibody_find(inode, &i, is);
	if (error)
		goto out;
	i.value = buffer;
	i.value_len = value_size;
	error = zid4_xattr_block_find(inode, &i, bs);
	if (error)
		goto out;
	// If storing in the block fails, the inode's entry is still in place and the attribute is not
	// lost.
	error = zid4_xattr_block_set(handle, inode, &i, bs);
	if (error)
		goto out;
	// A null value asks the in-inode setter to remove the entry that the earlier lookup located.
	i.value = nullptr;
	i.value_len = 0;
	error = zid4_xattr_ibody_set(handle, inode, &i, is);
out:
	kfree(b_entry_name);
	if (needs_free)
		kvfree(buffer);
	if (is)
		brelse(is->iloc.bh);
	if (bs)
		brelse(bs->bh);
	kfree(is);
	kfree(bs);
	return error;
}

// Moves one entry per round until ifree covers isize_diff, rescanning the table each time because
// a removal rearranges it. Entries already moved stay in the block when a later round fails.
// total_ino goes back to the caller so that the shift copies only the entries that remain.
static int zid4_xattr_make_inode_space(handle_t *handle, struct inode *inode, struct zid4_inode *raw_inode,
				       int isize_diff, size_t ifree, size_t bfree, int *total_ino)
{
	struct zid4_xattr_ibody_header *header = IHDR(inode, raw_inode);
	while ((size_t)isize_diff > ifree) {
		struct zid4_xattr_entry *entry = nullptr, *small_entry = nullptr;
		unsigned int min_total_size = ~0u;
		for (struct zid4_xattr_entry *last = IFIRST(header); !IS_LAST_ENTRY(last); last = ZID4_XATTR_NEXT(last)) {
			/* Inline data never leaves the inode. */
			if (is_inline_data_entry(last))
				continue;
			unsigned int total_size = ZID4_XATTR_LEN(last->e_name_len);
			if (!last->e_value_inum)
				total_size += ZID4_XATTR_SIZE(le32_to_cpu(last->e_value_size));
			// Best fit: with 12 bytes free and 32 needed, entries of 16, 24 and 40 bytes give 28,
			// 36 and 52. The 24-byte entry wins as the smallest that is enough alone.
			if (total_size <= bfree && total_size < min_total_size) {
				if (total_size + ifree < (size_t)isize_diff) {
					// An entry too small to suffice is only a fallback. It leaves min_total_size
					// alone, so the last such entry in table order is kept, and the outer loop
					// then looks for more.
					small_entry = last;
				} else {
					entry = last;
					min_total_size = total_size;
				}
			}
		}
		if (!entry) {
			if (!small_entry)
				return -ENOSPC;
			entry = small_entry;
		}
		// Sizes are read before the move, after which entry no longer describes the moved
		// attribute.
		unsigned int entry_size = ZID4_XATTR_LEN(entry->e_name_len);
		unsigned int total_size = entry_size;
		if (!entry->e_value_inum)
			total_size += ZID4_XATTR_SIZE(le32_to_cpu(entry->e_value_size));
		int error = zid4_xattr_move_to_block(handle, inode, raw_inode, entry);
		if (error)
			return error;
		*total_ino -= (int)entry_size;
		// The freed value counts as room too, while total_ino, covering only the table, shrank by
		// the entry alone.
		ifree += total_size;
		bfree -= total_size;
	}
	return 0;
}

int zid4_expand_extra_isize_ea(struct inode *inode, int new_extra_isize, struct zid4_inode *raw_inode,
			       handle_t *handle)
{
	struct super_block *sb = inode->i_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	int s_min_extra_isize = le16_to_cpu(sbi->s_es->s_min_extra_isize);
	bool tried_min_extra_isize = false;
	int error = 0;

retry:
	// This also ends a retry with success when the present size already meets the smaller target.
	if (ZID4_I(inode)->i_extra_isize >= new_extra_isize)
		return 0;
	{
		int isize_diff = new_extra_isize - ZID4_I(inode)->i_extra_isize;
		struct zid4_xattr_ibody_header *header = IHDR(inode, raw_inode);
		void *base = IFIRST(header);
		void *end = (char *)raw_inode + sbi->s_inode_size;
		size_t min_offs = (size_t)((char *)end - (char *)base);
		// The header and the end marker travel with the entries, so they are counted before the
		// walk adds the entries.
		int total_ino = sizeof(struct zid4_xattr_ibody_header) + sizeof(u32);
		size_t ifree = zid4_xattr_free_space((struct zid4_xattr_entry *)base, &min_offs, base, &total_ino);
		size_t bfree;

		if (ifree >= (size_t)isize_diff)
			goto shift;
		if (ZID4_I(inode)->i_file_acl) {
			struct buffer_head *bh = zid4_sb_bread(sb, ZID4_I(inode)->i_file_acl, REQ_PRIO);
			if (IS_ERR(bh)) {
				error = (int)PTR_ERR(bh);
				goto cleanup;
			}
			// The block is checked before the free-space walk, which stops only at an end marker
			// and has no bound of its own.
			error = check_xattrs(inode, bh, BFIRST(bh), bh->b_data + bh->b_size, bh->b_data, __func__,
					     __LINE__);
			if (error) {
				brelse(bh);
				goto cleanup;
			}
			// Offsets in the block count from the start of the block, not from its first entry, so
			// size and base differ from the in-inode call.
			min_offs = bh->b_size;
			bfree = zid4_xattr_free_space(BFIRST(bh), &min_offs, bh->b_data, nullptr);
			brelse(bh);
			// Refused before anything moves when both places together lack the room; the
			// superblock's minimum is then tried once, if it is set.
			if (bfree + ifree < (size_t)isize_diff) {
				if (!tried_min_extra_isize && s_min_extra_isize) {
					tried_min_extra_isize = true;
					new_extra_isize = s_min_extra_isize;
					goto retry;
				}
				error = -ENOSPC;
				goto cleanup;
			}
		} else {
			// With no attribute block yet, a whole block's size is taken as the room.
			bfree = sb->s_blocksize;
		}
		error = zid4_xattr_make_inode_space(handle, inode, raw_inode, isize_diff, ifree, bfree, &total_ino);
		if (error) {
			// Only a lack of space can be helped by a smaller target; other errors end the
			// attempt.
			if (error == -ENOSPC && !tried_min_extra_isize && s_min_extra_isize) {
				tried_min_extra_isize = true;
				new_extra_isize = s_min_extra_isize;
				goto retry;
			}
			goto cleanup;
		}
	shift:
		/* The entries move up; the values stay. */
		zid4_xattr_shift_entries(IFIRST(header), ZID4_I(inode)->i_extra_isize - new_extra_isize,
					 (char *)raw_inode + ZID4_GOOD_OLD_INODE_SIZE + new_extra_isize, header,
					 (size_t)total_ino);
		// Updated after the shift, whose distance is computed from the old size.
		ZID4_I(inode)->i_extra_isize = (u16)new_extra_isize;
		/* The area moved: so did the "data" entry. */
		if (zid4_has_inline_data(inode))
			error = zid4_find_inline_data_nolock(inode);
	}
cleanup:
	// The warning is given once per mount count, so a full inode met again and again does not
	// flood the log.
	if (error && sbi->s_expand_warned_mnt_count != le16_to_cpu(sbi->s_es->s_mnt_count)) {
		__zid4_warning(sb, __func__, __LINE__, "Unable to expand inode %lu. Delete some EAs or run fsck.",
			       inode->i_ino);
		sbi->s_expand_warned_mnt_count = le16_to_cpu(sbi->s_es->s_mnt_count);
	}
	return error;
}
