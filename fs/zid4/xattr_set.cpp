/*
 * zid4's extended attributes, writing side: one entry changed inside an
 * area, the in-inode store, the block store that shares identical blocks
 * through the block cache and copies a shared block before changing it,
 * the release of a block by one of its owners, and set itself, inside a
 * caller's journal handle or its own.
 *
 * Every check and every attribute-inode step of one area happens before
 * its first byte changes, so a failed change leaves the area as it was.
 */
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/rwsem.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/quotaops.h>

#include "mballoc.h"
#include "xattr.h"

#define HDR(base) ((struct zid4_xattr_header *)(base))
#define ENTRY(p) ((struct zid4_xattr_entry *)(p))

static bool has_ea_inode(struct super_block *sb)
{
	return ZID4_HAS_INCOMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_INCOMPAT_EA_INODE);
}

/* Whether the inode has an in-inode area: room behind the extra part for
 * the header and an end marker. */
static bool has_xattr_space(struct inode *inode)
{
	// An i_extra_isize of zero fails the test at once, so an inode without the extra part has no
	// area whatever its slot size. zid4_xattr_ibody_set then answers -ENOSPC, which sends the
	// value to the block.
	return ZID4_I(inode)->i_extra_isize &&
	       ZID4_GOOD_OLD_INODE_SIZE + ZID4_I(inode)->i_extra_isize + sizeof(struct zid4_xattr_ibody_header) +
			       sizeof(u32) <=
		       (size_t)ZID4_SB(inode->i_sb)->s_inode_size;
}

/* An attribute block is charged to its owner's quotas like a data block
 * (a charge past a hard limit is refused with -EDQUOT); the allocator
 * counts it in the owner's block count. */
static int charge_cluster(struct inode *inode) { return dquot_alloc_space_nodirty(inode, zid4_xattr_cluster_bytes(inode->i_sb, 1)); }
static void uncharge_cluster(struct inode *inode) { dquot_free_space_nodirty(inode, zid4_xattr_cluster_bytes(inode->i_sb, 1)); }

// Undoes zid4_xattr_inode_lookup_create when the entry that was to name the attribute inode could
// not be written: one reference and the quota charge of len bytes go back. A failed reference drop
// is only warned about and the quota is returned regardless. The in-memory hold stays with the
// caller, who still has to iput.
static void put_new_ea_inode(handle_t *handle, struct inode *inode, struct inode *ea_inode, size_t len)
{
	int err = zid4_xattr_inode_update_ref(handle, ea_inode, -1);
	if (err)
		__zid4_warning_inode(ea_inode, __func__, __LINE__, "dec ref error=%d", err);
	zid4_xattr_inode_free_quota(inode, ea_inode, len);
}

/* --- one entry --- */

int zid4_xattr_set_entry(struct zid4_xattr_info *i, struct zid4_xattr_search *s, handle_t *handle,
			 struct inode *inode, struct inode *new_ea_inode, bool is_block)
{
	struct zid4_xattr_entry *last, *next;
	struct zid4_xattr_entry *here = s->here;
	// min_offs starts at the size of the area, so an area without stored values counts as free
	// right up to its end.
	size_t min_offs = (size_t)((char *)s->end - (char *)s->base), name_len = strlen(i->name);
	bool in_inode = i->in_inode;
	struct inode *old_ea_inode = nullptr;
	size_t old_size, new_size;
	int ret;

	/* Space the values take, padded; values in attribute inodes take none. */
	old_size = (!s->not_found && !here->e_value_inum) ? ZID4_XATTR_SIZE(le32_to_cpu(here->e_value_size)) : 0;
	// A zero-length value also gives new_size 0: it takes no room and its entry keeps offset 0.
	new_size = (i->value && !in_inode) ? ZID4_XATTR_SIZE(i->value_len) : 0;

	/* The same room: the value is overwritten where it is. */
	if (new_size && new_size == old_size) {
		// A non-zero old_size means the old value is stored in this area, so e_value_offs can be
		// used. Neither the table nor any other value moves, and the space checks below are not
		// needed.
		size_t offs = le16_to_cpu(here->e_value_offs);
		void *val = (char *)s->base + offs;
		here->e_value_size = cpu_to_le32((u32)i->value_len);
		// ZID4_ZERO_XATTR_VALUE is a marker compared by address, not a buffer to copy from; it
		// asks for value_len zero bytes.
		if (i->value == ZID4_ZERO_XATTR_VALUE) {
			memset(val, 0, new_size);
		} else {
			memcpy(val, i->value, i->value_len);
			// The padding is hashed with the value in a block, so stale bytes here would give
			// equal values different hashes and keep equal blocks from being shared.
			memset((char *)val + i->value_len, 0, new_size - i->value_len);
		}
		goto update_hash;
	}

	/* The end of the table and the lowest value. */
	last = s->first;
	for (; !IS_LAST_ENTRY(last); last = next) {
		next = ZID4_XATTR_NEXT(last);
		// The check comes before the loop condition reads next, so the walk does not look for an
		// end marker outside the area. When the loop ends normally, last points at the end marker.
		if ((void *)next >= s->end) {
			__zid4_error_inode(inode, __func__, __LINE__, 0, EFSCORRUPTED, "corrupted xattr entries");
			ret = -EFSCORRUPTED;
			goto out;
		}
		// Empty values and values in attribute inodes have no bytes here, and their offset of 0
		// would pull min_offs down to nothing.
		if (!last->e_value_inum && last->e_value_size) {
			size_t offs = le16_to_cpu(last->e_value_offs);
			if (offs < min_offs)
				min_offs = offs;
		}
	}

	if (i->value) {
		// The gap between the table and the lowest value, less the end marker. With the marker at
		// 200 and the lowest value at 900, 900 - 200 - 4 = 696 bytes are free. A replacement also
		// counts its old entry and old value, because both are reused.
		size_t free = min_offs - (size_t)((char *)last - (char *)s->base) - sizeof(u32);
		if (!s->not_found)
			free += ZID4_XATTR_LEN(name_len) + old_size;
		if (free < ZID4_XATTR_LEN(name_len) + new_size) {
			ret = -ENOSPC;
			goto out;
		}
		/* With attribute inodes, a block keeps room at its front for
		 * entries: large values go to attribute inodes instead. */
		if (is_block && has_ea_inode(inode->i_sb) && new_size &&
		    min_offs + old_size - new_size < min((size_t)inode->i_sb->s_blocksize / 8, (size_t)1024)) {
			// In a 4096-byte block the limit is min(512, 1024) = 512. With min_offs 600 and no old
			// value, a value of 100 padded bytes would start at 500 and is refused. The -ENOSPC
			// lets zid4_xattr_set_handle retry with an attribute inode.
			ret = -ENOSPC;
			goto out;
		}
	}

	/* An old value in an attribute inode loses this entry's reference. */
	if (!s->not_found && here->e_value_inum) {
		ret = zid4_xattr_inode_iget(inode, le32_to_cpu(here->e_value_inum), le32_to_cpu(here->e_hash),
					    &old_ea_inode);
		if (ret) {
			// The exit path drops old_ea_inode, so it must not keep whatever a failed look-up left
			// in it.
			old_ea_inode = nullptr;
			goto out;
		}
		// This can fail, so it runs after the space checks and before any byte of the area moves.
		ret = zid4_xattr_inode_update_ref(handle, old_ea_inode, -1);
		if (ret)
			goto out;
		zid4_xattr_inode_free_quota(inode, old_ea_inode, le32_to_cpu(here->e_value_size));
	}

	/* An old stored value goes: the values below it move up. */
	if (!s->not_found && here->e_value_size && !here->e_value_inum) {
		size_t offs = le16_to_cpu(here->e_value_offs);
		char *first_val = (char *)s->base + min_offs;
		char *val = (char *)s->base + offs;
		// With the lowest value at 900 and the old one at 960 taking 16 bytes, bytes 900 to 959
		// move to 916 to 975, 900 to 915 are cleared and min_offs becomes 916. Source and
		// destination may overlap, hence memmove.
		memmove(first_val + old_size, first_val, (size_t)(val - first_val));
		memset(first_val, 0, old_size);
		min_offs += old_size;
		for (struct zid4_xattr_entry *e = s->first; !IS_LAST_ENTRY(e); e = ZID4_XATTR_NEXT(e)) {
			size_t o = le16_to_cpu(e->e_value_offs);
			// Only values that lay below the old one have moved; in the example those with offsets
			// under 960 gain 16. The old entry itself has o equal to offs and is left for the code
			// below to remove or reset.
			if (!e->e_value_inum && e->e_value_size && o < offs)
				e->e_value_offs = cpu_to_le16((u16)(o + old_size));
		}
	}

	if (!i->value) {
		/* Removal: the entry's gap in the table closes. */
		size_t size = ZID4_XATTR_LEN(name_len);
		// last becomes the new place of the end marker. With the entry at 100, 20 bytes long, and
		// the marker at 160, the 44 bytes from 120 on, marker included, move to 100; the marker
		// lands at 140 and bytes 144 to 163 are cleared.
		last = ENTRY((char *)last - size);
		memmove(here, (char *)here + size, (size_t)((char *)last - (char *)here) + sizeof(u32));
		memset((char *)last + sizeof(u32), 0, size);
		/* The entries behind it moved; "data" may be one of them. */
		if (!is_block && zid4_has_inline_data(inode)) {
			// The inode remembers where its inline data entry lies, so that position has to be
			// looked up again after the table shifted.
			ret = zid4_find_inline_data_nolock(inode);
			if (ret) {
				__zid4_warning_inode(inode, __func__, __LINE__, "unable to update i_inline_off");
				goto out;
			}
		}
	} else if (s->not_found) {
		/* A new entry opens a gap at its place. */
		size_t size = ZID4_XATTR_LEN(name_len);
		// The length includes the end marker, which must move along with the entries behind the
		// gap or the table would lose its end.
		size_t rest = (size_t)((char *)last - (char *)here) + sizeof(u32);
		memmove((char *)here + size, here, rest);
		// Clears the value fields as well as the name's padding: a new entry with an empty value
		// relies on offset, inode number and size being 0 already.
		memset(here, 0, size);
		here->e_name_index = (u8)i->name_index;
		here->e_name_len = (u8)name_len;
		memcpy(here->e_name, i->name, name_len);
	} else {
		/* Replacement: only the value fields change. */
		here->e_value_offs = 0;
		// Must be reset even when a stored value follows, since a leftover inode number would make
		// readers take the value for one in an attribute inode.
		here->e_value_inum = 0;
		here->e_value_size = 0;
	}

	if (i->value) {
		if (in_inode) {
			here->e_value_inum = cpu_to_le32((u32)new_ea_inode->i_ino);
		} else if (i->value_len) {
			// The new value goes directly below the lowest one, after min_offs was raised by the
			// space of the old value. With min_offs 916 and new_size 32 it starts at 884.
			char *val = (char *)s->base + min_offs - new_size;
			here->e_value_offs = cpu_to_le16((u16)(min_offs - new_size));
			if (i->value == ZID4_ZERO_XATTR_VALUE) {
				memset(val, 0, new_size);
			} else {
				memcpy(val, i->value, i->value_len);
				memset(val + i->value_len, 0, new_size - i->value_len);
			}
		}
		here->e_value_size = cpu_to_le32((u32)i->value_len);
	}

update_hash:
	if (i->value) {
		u32 hash = 0;
		// A value in an attribute inode enters the hash as one word, the hash kept by that inode.
		// The entry hash is stored for both areas here, because later look-ups of the attribute
		// inode pass e_hash along.
		if (in_inode) {
			__le32 value_hash = cpu_to_le32(zid4_xattr_inode_get_hash(new_ea_inode));
			hash = zid4_xattr_hash_entry(here->e_name, here->e_name_len, &value_hash, 1);
		} else if (is_block) {
			// The value is hashed in 32-bit words, padding included: a new_size of 8 gives 2
			// words. An empty value gives 0 words, so its offset of 0 is not read through. Plain
			// values in the inode keep a hash of 0.
			__le32 *value = (__le32 *)((char *)s->base + le16_to_cpu(here->e_value_offs));
			hash = zid4_xattr_hash_entry(here->e_name, here->e_name_len, value, new_size >> 2);
		}
		here->e_hash = cpu_to_le32(hash);
	}
	// Also needed after a removal: the block cache finds identical blocks by the header's hash, so
	// it must follow each change of the entries.
	if (is_block)
		zid4_xattr_rehash(HDR(s->base));
	ret = 0;
out:
	iput(old_ea_inode);
	return ret;
}

// Lets set skip a write that would change nothing. It needs a found entry and a non-null value,
// which the caller checks first. An answer of false only costs a rewrite, so doubtful cases give
// false.
bool zid4_xattr_value_same(struct zid4_xattr_search *s, struct zid4_xattr_info *i)
{
	/* A value in an attribute inode is not compared. */
	if (s->here->e_value_inum)
		return false;
	if (le32_to_cpu(s->here->e_value_size) != i->value_len)
		return false;
	void *value = (char *)s->base + le16_to_cpu(s->here->e_value_offs);
	return !memcmp(value, i->value, i->value_len);
}

/* --- in the inode --- */

int zid4_xattr_ibody_find(struct inode *inode, struct zid4_xattr_info *i, struct zid4_xattr_ibody_find *is)
{
	// Leaves the search untouched, so not_found keeps the -ENODATA the caller put there.
	if (!has_xattr_space(inode))
		return 0;
	// is->iloc must already be filled in; zid4_xattr_set_handle does that with
	// zid4_reserve_inode_write before it calls this.
	struct zid4_inode *raw = zid4_raw_inode(&is->iloc);
	struct zid4_xattr_ibody_header *header = IHDR(inode, raw);
	is->s.base = is->s.first = IFIRST(header);
	is->s.here = is->s.first;
	is->s.end = (char *)raw + ZID4_SB(inode->i_sb)->s_inode_size;
	// Without the state bit the area holds no entries and is not searched; here then stays at the
	// first slot, where a new entry goes.
	if (zid4_test_inode_state(inode, ZID4_STATE_XATTR)) {
		int error = xattr_find_entry(inode, &is->s.here, is->s.end, i->name_index, i->name, 0);
		if (error && error != -ENODATA)
			return error;
		// Holds 0 when the name was found and -ENODATA when not; in the latter case here is the
		// place for a new entry.
		is->s.not_found = error;
	}
	return 0;
}

int zid4_xattr_ibody_set(handle_t *handle, struct inode *inode, struct zid4_xattr_info *i,
			 struct zid4_xattr_ibody_find *is)
{
	struct zid4_xattr_search *s = &is->s;
	struct inode *ea_inode = nullptr;
	if (!has_xattr_space(inode))
		return -ENOSPC;
	if (i->value && i->in_inode) {
		// The attribute inode comes first because the entry records its number and hash. It
		// arrives with a reference and a charge that must be given back if the entry is not
		// written.
		ea_inode = zid4_xattr_inode_lookup_create(handle, inode, i->value, i->value_len);
		if (IS_ERR(ea_inode))
			return (int)PTR_ERR(ea_inode);
	}
	int error = zid4_xattr_set_entry(i, s, handle, inode, ea_inode, false);
	if (error) {
		if (ea_inode) {
			put_new_ea_inode(handle, inode, ea_inode, i->value_len);
			iput(ea_inode);
		}
		return error;
	}
	struct zid4_xattr_ibody_header *header = IHDR(inode, zid4_raw_inode(&is->iloc));
	// An end marker in the first slot means the last attribute is gone. Magic and state bit change
	// together, because zid4_xattr_ibody_find goes by the bit. The raw inode is changed only in
	// memory here; zid4_xattr_set_handle marks it dirty.
	if (!IS_LAST_ENTRY(s->first)) {
		header->h_magic = cpu_to_le32(ZID4_XATTR_MAGIC);
		zid4_set_inode_state(inode, ZID4_STATE_XATTR);
	} else {
		header->h_magic = cpu_to_le32(0);
		zid4_clear_inode_state(inode, ZID4_STATE_XATTR);
	}
	iput(ea_inode);
	return 0;
}

/* --- in the block --- */

int zid4_xattr_block_find(struct inode *inode, struct zid4_xattr_info *i, struct zid4_xattr_block_find *bs)
{
	// No block is not an error: s.base stays null, which tells zid4_xattr_block_set to build a
	// fresh one.
	if (!ZID4_I(inode)->i_file_acl)
		return 0;
	bs->bh = zid4_sb_bread(inode->i_sb, ZID4_I(inode)->i_file_acl, REQ_PRIO);
	if (IS_ERR(bs->bh)) {
		int error = (int)PTR_ERR(bs->bh);
		// The caller releases bs->bh on its way out, so an error pointer must not stay there.
		bs->bh = nullptr;
		return error;
	}
	// The whole block is checked before its entries are walked, and s.base is set only after that.
	// On failure bs->bh stays held for the caller to release.
	int error = check_xattrs(inode, bs->bh, BFIRST(bs->bh), bs->bh->b_data + bs->bh->b_size, bs->bh->b_data,
				 __func__, __LINE__);
	if (error)
		return error;
	bs->s.base = BHDR(bs->bh);
	bs->s.first = BFIRST(bs->bh);
	bs->s.end = bs->bh->b_data + bs->bh->b_size;
	bs->s.here = bs->s.first;
	error = xattr_find_entry(inode, &bs->s.here, bs->s.end, i->name_index, i->name, 1);
	if (error && error != -ENODATA)
		return error;
	bs->s.not_found = error;
	return 0;
}

/* Whether two attribute blocks hold the same entries and values. */
static bool xattr_blocks_equal(struct zid4_xattr_header *h1, struct zid4_xattr_header *h2)
{
	// Entries are compared pairwise in table order, so the same attributes in another order do not
	// match. Values in attribute inodes are matched by inode number, without reading them.
	struct zid4_xattr_entry *e1 = ENTRY(h1 + 1), *e2 = ENTRY(h2 + 1);
	while (!IS_LAST_ENTRY(e1)) {
		if (IS_LAST_ENTRY(e2))
			return false;
		if (e1->e_hash != e2->e_hash || e1->e_name_index != e2->e_name_index ||
		    e1->e_name_len != e2->e_name_len || e1->e_value_size != e2->e_value_size ||
		    e1->e_value_inum != e2->e_value_inum || memcmp(e1->e_name, e2->e_name, e1->e_name_len))
			return false;
		// The offsets themselves are not compared: two blocks may hold the same values at
		// different places and still be equal.
		if (!e1->e_value_inum && memcmp((char *)h1 + le16_to_cpu(e1->e_value_offs),
						(char *)h2 + le16_to_cpu(e2->e_value_offs),
						le32_to_cpu(e1->e_value_size)))
			return false;
		e1 = ZID4_XATTR_NEXT(e1);
		e2 = ZID4_XATTR_NEXT(e2);
	}
	// The second table must end here too, or it holds entries the first lacks.
	return IS_LAST_ENTRY(e2);
}

/* A cached block identical to header, with its cache entry held. */
static struct buffer_head *zid4_xattr_block_cache_find(struct inode *inode, struct zid4_xattr_header *header,
						       struct mb_cache_entry **pce)
{
	struct mb_cache *cache = ZID4_SB(inode->i_sb)->s_ea_block_cache;
	u32 hash = le32_to_cpu(header->h_hash);
	if (!cache || !header->h_hash)
		return nullptr;
	// The hash only picks candidates; different contents can share one, so each candidate is read
	// and compared in full.
	struct mb_cache_entry *ce = mb_cache_entry_find_first(cache, hash);
	while (ce) {
		struct buffer_head *bh = zid4_sb_bread(inode->i_sb, ce->e_value, REQ_PRIO);
		if (IS_ERR(bh)) {
			if (PTR_ERR(bh) != -ENOMEM)
				__zid4_error_inode(inode, __func__, __LINE__, 0, EIO, "block %lu read error",
						   (unsigned long)ce->e_value);
			mb_cache_entry_put(cache, ce);
			// Callers must tell three results apart: null for no match, an error pointer, or a
			// buffer. Only the last comes with *pce set, and then both the buffer and the cache
			// entry are the caller's to release.
			return bh;
		}
		if (xattr_blocks_equal(header, BHDR(bh))) {
			*pce = ce;
			return bh;
		}
		brelse(bh);
		ce = mb_cache_entry_find_next(cache, ce);
	}
	return nullptr;
}

/* A new block names every attribute inode its entries name: each gets
 * one more reference, all or none. */
static int xattr_inode_inc_ref_all(handle_t *handle, struct inode *parent, struct zid4_xattr_entry *first)
{
	struct zid4_xattr_entry *entry, *failed = nullptr;
	int err = 0;
	for (entry = first; !IS_LAST_ENTRY(entry); entry = ZID4_XATTR_NEXT(entry)) {
		if (!entry->e_value_inum)
			continue;
		struct inode *ea_inode;
		err = zid4_xattr_inode_iget(parent, le32_to_cpu(entry->e_value_inum), le32_to_cpu(entry->e_hash),
					    &ea_inode);
		if (err)
			goto cleanup;
		err = zid4_xattr_inode_update_ref(handle, ea_inode, 1);
		if (err) {
			__zid4_warning_inode(ea_inode, __func__, __LINE__, "inc ref error %d", err);
			iput(ea_inode);
			goto cleanup;
		}
		iput(ea_inode);
	}
	return 0;
// The failing entry took no reference, so the undo stops just before it: if the third of three
// fails, the first two are dropped again. Failures here are only warned about, and the caller gets
// the first error.
cleanup:
	failed = entry;
	for (entry = first; entry != failed; entry = ZID4_XATTR_NEXT(entry)) {
		if (!entry->e_value_inum)
			continue;
		struct inode *ea_inode;
		u32 ea_ino = le32_to_cpu(entry->e_value_inum);
		int e = zid4_xattr_inode_iget(parent, ea_ino, le32_to_cpu(entry->e_hash), &ea_inode);
		if (e) {
			__zid4_warning(parent->i_sb, __func__, __LINE__, "cleanup ea_ino %u iget error %d", ea_ino, e);
			continue;
		}
		e = zid4_xattr_inode_update_ref(handle, ea_inode, -1);
		if (e)
			__zid4_warning_inode(ea_inode, __func__, __LINE__, "cleanup dec ref error %d", e);
		iput(ea_inode);
	}
	return err;
}

int zid4_xattr_block_set(handle_t *handle, struct inode *inode, struct zid4_xattr_info *i,
			 struct zid4_xattr_block_find *bs)
{
	struct super_block *sb = inode->i_sb;
	struct buffer_head *new_bh = nullptr;
	// Works on a copy of the search, so s->base can move to allocated memory while bs->s still
	// describes the block as found. Whether s->base equals bs->bh->b_data then tells a change in
	// place from a change in a copy.
	struct zid4_xattr_search s_copy = bs->s;
	struct zid4_xattr_search *s = &s_copy;
	struct mb_cache_entry *ce = nullptr;
	struct mb_cache *ea_block_cache = ZID4_SB(sb)->s_ea_block_cache;
	struct inode *ea_inode = nullptr;
	size_t old_ea_inode_quota = 0;
	int error = 0;

	if (i->value && i->in_inode) {
		WARN_ON_ONCE(!i->value_len);
		ea_inode = zid4_xattr_inode_lookup_create(handle, inode, i->value, i->value_len);
		if (IS_ERR(ea_inode)) {
			error = (int)PTR_ERR(ea_inode);
			// The cleanup path would otherwise treat the error pointer as an inode to give back.
			ea_inode = nullptr;
			goto cleanup;
		}
	}

	if (s->base) {
		// Kept as an offset because here has to be found again inside the copy if the block is
		// cloned.
		int offset = (int)((char *)s->here - bs->bh->b_data);
		error = __zid4_journal_get_write_access(__func__, __LINE__, handle, sb, bs->bh, ZID4_JTR_NONE);
		if (error)
			goto cleanup;
		// The reference count is read under the buffer lock, the same lock under which other
		// owners raise or lower it.
		lock_buffer(bs->bh);
		if (HDR(s->base)->h_refcount == cpu_to_le32(1)) {
			u32 hash = le32_to_cpu(BHDR(bs->bh)->h_hash);
			/* Out of the cache first, so that nobody starts sharing
			 * a block being rewritten; one in use is copied. */
			if (ea_block_cache) {
				struct mb_cache_entry *oe =
					mb_cache_entry_delete_or_get(ea_block_cache, hash, bs->bh->b_blocknr);
				if (oe) {
					mb_cache_entry_put(ea_block_cache, oe);
					goto clone_block;
				}
			}
			error = zid4_xattr_set_entry(i, s, handle, inode, ea_inode, true);
			// Redone before the lock is dropped, so the checksum matches the contents for whoever
			// locks the buffer next.
			zid4_xattr_block_csum_set(inode, bs->bh);
			unlock_buffer(bs->bh);
			if (error == -EFSCORRUPTED)
				goto bad_block;
			if (!error)
				error = __zid4_handle_dirty_metadata(__func__, __LINE__, handle, inode, bs->bh);
			if (error)
				goto cleanup;
			goto inserted;
		}
	// Reached with the buffer still locked, either because the block has other owners or because
	// its cache entry is in use.
	clone_block:
		unlock_buffer(bs->bh);
		// GFP_NOFS keeps memory reclaim from re-entering the filesystem while a journal handle is
		// open.
		s->base = kmemdup(BHDR(bs->bh), bs->bh->b_size, GFP_NOFS);
		error = -ENOMEM;
		if (!s->base)
			goto cleanup;
		s->first = ENTRY(HDR(s->base) + 1);
		HDR(s->base)->h_refcount = cpu_to_le32(1);
		s->here = ENTRY((char *)s->base + offset);
		s->end = (char *)s->base + bs->bh->b_size;
		/* The shared block keeps its reference to an attribute inode the
		 * copy's entry drops; the owner's charge goes only on success. */
		if (!s->not_found && s->here->e_value_inum) {
			struct inode *tmp_inode;
			error = zid4_xattr_inode_iget(inode, le32_to_cpu(s->here->e_value_inum),
						      le32_to_cpu(s->here->e_hash), &tmp_inode);
			if (error)
				goto cleanup;
			if (!zid4_test_inode_state(tmp_inode, ZID4_STATE_LUSTRE_EA_INODE))
				old_ea_inode_quota = le32_to_cpu(s->here->e_value_size);
			iput(tmp_inode);
			// With number and size cleared, zid4_xattr_set_entry sees an empty old value and drops
			// no reference, which would be the shared block's.
			s->here->e_value_inum = 0;
			s->here->e_value_size = 0;
		}
	} else {
		// Zeroed memory behind the header reads as an end marker, so the new table starts out
		// empty.
		s->base = kzalloc(sb->s_blocksize, GFP_NOFS);
		error = -ENOMEM;
		if (!s->base)
			goto cleanup;
		HDR(s->base)->h_magic = cpu_to_le32(ZID4_XATTR_MAGIC);
		HDR(s->base)->h_blocks = cpu_to_le32(1);
		HDR(s->base)->h_refcount = cpu_to_le32(1);
		s->first = ENTRY(HDR(s->base) + 1);
		s->here = s->first;
		s->end = (char *)s->base + sb->s_blocksize;
	}

	// The area is private memory here, so a failure loses only the copy and the block on disk
	// stays as it was.
	error = zid4_xattr_set_entry(i, s, handle, inode, ea_inode, true);
	if (error == -EFSCORRUPTED)
		goto bad_block;
	if (error)
		goto cleanup;

inserted:
	// If the last attribute was removed, new_bh stays null; i_file_acl then becomes 0 and the old
	// block is released below.
	if (!IS_LAST_ENTRY(s->first)) {
		new_bh = zid4_xattr_block_cache_find(inode, HDR(s->base), &ce);
		if (IS_ERR(new_bh)) {
			error = (int)PTR_ERR(new_bh);
			new_bh = nullptr;
			goto cleanup;
		}
		if (new_bh) {
			// The match can be the inode's own block, for example when a copy got the same
			// attribute inode value again. It already counts this owner, so it gets no second
			// charge or reference.
			if (new_bh != bs->bh) {
				/* Another owner of an identical block. */
				error = charge_cluster(inode);
				if (error)
					goto cleanup;
				error = __zid4_journal_get_write_access(__func__, __LINE__, handle, sb, new_bh,
									ZID4_JTR_NONE);
				if (error)
					goto cleanup_dquot;
				lock_buffer(new_bh);
				// Read again under the lock, since other owners may have joined after the look-up.
				u32 ref = le32_to_cpu(BHDR(new_bh)->h_refcount) + 1;
				if (ref > ZID4_XATTR_REFCOUNT_MAX) {
					/* Full meanwhile: look for another. */
					clear_bit(MBE_REUSABLE_B, &ce->e_flags);
					unlock_buffer(new_bh);
					uncharge_cluster(inode);
					mb_cache_entry_put(ea_block_cache, ce);
					ce = nullptr;
					brelse(new_bh);
					new_bh = nullptr;
					// Charge, cache entry and buffer have all been given back, and the cleared bit
					// marks the entry as not reusable, so the search starts afresh.
					goto inserted;
				}
				BHDR(new_bh)->h_refcount = cpu_to_le32(ref);
				if (ref == ZID4_XATTR_REFCOUNT_MAX)
					clear_bit(MBE_REUSABLE_B, &ce->e_flags);
				zid4_xattr_block_csum_set(inode, new_bh);
				unlock_buffer(new_bh);
				error = __zid4_handle_dirty_metadata(__func__, __LINE__, handle, inode, new_bh);
				if (error)
					goto cleanup_dquot;
			}
			mb_cache_entry_touch(ea_block_cache, ce);
			mb_cache_entry_put(ea_block_cache, ce);
			ce = nullptr;
			/* The block found already counts in the value's inode:
			 * the reference the look-up took for this entry would
			 * never be dropped. A block changed in place gives its
			 * reference back when it is released below. */
			if (ea_inode && !(bs->bh && s->base == bs->bh->b_data)) {
				int err = zid4_xattr_inode_update_ref(handle, ea_inode, -1);
				if (err)
					__zid4_warning_inode(ea_inode, __func__, __LINE__, "dec ref error=%d", err);
			}
		} else if (bs->bh && s->base == bs->bh->b_data) {
			/* Changed in place and without a twin: cached again. */
			zid4_xattr_cache_block(inode, bs->bh);
			new_bh = bs->bh;
			// The buffer now has two holders: new_bh is released at cleanup, bs->bh by
			// zid4_xattr_set_handle.
			get_bh(new_bh);
		} else {
			/* A block of its own, near the inode. */
			zid4_fsblk_t goal = zid4_group_first_block_no(sb, ZID4_I(inode)->i_block_group);
			zid4_fsblk_t block = zid4_new_meta_blocks(handle, inode, goal, 0, nullptr, &error);
			if (error)
				goto cleanup;
			new_bh = bdev_getblk(sb->s_bdev, block, sb->s_blocksize, GFP_NOFS);
			if (!new_bh) {
				error = -ENOMEM;
			getblk_failed:
				// The block is allocated but nothing points to it yet, so it goes back to the
				// allocator. Later steps that fail before the block is filled jump here as well.
				zid4_free_blocks(handle, inode, nullptr, block, 1, ZID4_FREE_BLOCKS_METADATA);
				goto cleanup;
			}
			error = xattr_inode_inc_ref_all(handle, inode, ENTRY(HDR(s->base) + 1));
			if (error)
				goto getblk_failed;
			if (ea_inode) {
				/* The block's own reference replaces the one the
				 * look-up took. */
				error = zid4_xattr_inode_update_ref(handle, ea_inode, -1);
				if (error)
					__zid4_warning_inode(ea_inode, __func__, __LINE__, "dec ref error=%d", error);
				// A failed drop is only warned about; the block already holds its own reference
				// and the change goes on.
				error = 0;
			}
			lock_buffer(new_bh);
			// Create access rather than write access: the old contents of a newly allocated block
			// do not matter, as all of it is overwritten.
			error = __zid4_journal_get_create_access(__func__, __LINE__, handle, sb, new_bh, ZID4_JTR_NONE);
			if (error) {
				unlock_buffer(new_bh);
				error = -EIO;
				goto getblk_failed;
			}
			memcpy(new_bh->b_data, s->base, new_bh->b_size);
			zid4_xattr_block_csum_set(inode, new_bh);
			set_buffer_uptodate(new_bh);
			unlock_buffer(new_bh);
			// Cached only once contents, checksum and up-to-date flag are in place, because from
			// here on others can find the block and share it.
			zid4_xattr_cache_block(inode, new_bh);
			error = __zid4_handle_dirty_metadata(__func__, __LINE__, handle, inode, new_bh);
			if (error)
				goto cleanup;
		}
	}

	// Done only when the new block stands, so a failed change leaves the owner's charge for the
	// old value alone.
	if (old_ea_inode_quota)
		zid4_xattr_inode_free_quota(inode, nullptr, old_ea_inode_quota);
	// Changes the in-memory inode only; it reaches the raw inode when zid4_xattr_set_handle marks
	// it dirty. The pointer is switched before the old block is released.
	ZID4_I(inode)->i_file_acl = new_bh ? new_bh->b_blocknr : 0;
	if (bs->bh && bs->bh != new_bh) {
		struct zid4_xattr_inode_array *ea_inode_array = nullptr;
		// Covers a shared block that was copied, one changed in place for which a twin was found,
		// and one whose last attribute went.
		zid4_xattr_release_block(handle, inode, bs->bh, &ea_inode_array, 0);
		zid4_xattr_inode_array_free(ea_inode_array);
	}
	error = 0;

cleanup:
	if (ea_inode) {
		// On success the new entry owns the reference and the charge; on failure both go back. The
		// in-memory hold is dropped either way.
		if (error)
			put_new_ea_inode(handle, inode, ea_inode, i->value_len);
		iput(ea_inode);
	}
	if (ce)
		mb_cache_entry_put(ea_block_cache, ce);
	brelse(new_bh);
	// A base inside the buffer belongs to the buffer; any other was allocated here.
	if (!(bs->bh && s->base == bs->bh->b_data))
		kfree(s->base);
	return error;

// Only for failures after charge_cluster succeeded, when the inode did not become an owner of the
// block found.
cleanup_dquot:
	uncharge_cluster(inode);
	goto cleanup;

bad_block:
	__zid4_error_inode(inode, __func__, __LINE__, 0, EFSCORRUPTED, "bad block %llu",
			   (unsigned long long)ZID4_I(inode)->i_file_acl);
	goto cleanup;
}

void zid4_xattr_release_block(handle_t *handle, struct inode *inode, struct buffer_head *bh,
			      struct zid4_xattr_inode_array **ea_inode_array, int extra_credits)
{
	struct mb_cache *ea_block_cache = ZID4_SB(inode->i_sb)->s_ea_block_cache;
	int error = __zid4_journal_get_write_access(__func__, __LINE__, handle, inode->i_sb, bh, ZID4_JTR_NONE);
	if (error)
		goto out;

// The lock is dropped while waiting, and whoever held the cache entry may have become an owner
// meanwhile, so hash and count are read again on each round.
retry_ref:
	lock_buffer(bh);
	{
		u32 hash = le32_to_cpu(BHDR(bh)->h_hash);
		u32 ref = le32_to_cpu(BHDR(bh)->h_refcount);
		if (ref == 1) {
			/* The last owner: out of the cache, waiting for anyone
			 * still looking at the entry. */
			if (ea_block_cache) {
				struct mb_cache_entry *oe = mb_cache_entry_delete_or_get(ea_block_cache, hash, bh->b_blocknr);
				if (oe) {
					unlock_buffer(bh);
					mb_cache_entry_wait_unused(oe);
					mb_cache_entry_put(ea_block_cache, oe);
					goto retry_ref;
				}
			}
			// An extra hold for zid4_free_blocks, which is told to forget the buffer; the caller
			// still releases its own.
			get_bh(bh);
			unlock_buffer(bh);
			if (has_ea_inode(inode->i_sb))
				zid4_xattr_inode_dec_ref_all(handle, inode, bh, BFIRST(bh), true, ea_inode_array,
							     extra_credits, true);
			zid4_free_blocks(handle, inode, bh, 0, 1, ZID4_FREE_BLOCKS_METADATA | ZID4_FREE_BLOCKS_FORGET);
		} else {
			ref--;
			BHDR(bh)->h_refcount = cpu_to_le32(ref);
			// The count has just left its maximum, so the block can take one more owner and its
			// cache entry becomes reusable again. This reverses the clear_bit in
			// zid4_xattr_block_set.
			if (ref == ZID4_XATTR_REFCOUNT_MAX - 1 && ea_block_cache) {
				struct mb_cache_entry *ce = mb_cache_entry_get(ea_block_cache, hash, bh->b_blocknr);
				if (ce) {
					set_bit(MBE_REUSABLE_B, &ce->e_flags);
					mb_cache_entry_put(ea_block_cache, ce);
				}
			}
			zid4_xattr_block_csum_set(inode, bh);
			/* Without a journal the buffer may go out as soon as it
			 * is dirty, so only a complete block is marked. */
			if (zid4_handle_valid(handle)) {
				error = __zid4_handle_dirty_metadata(__func__, __LINE__, handle, inode, bh);
				unlock_buffer(bh);
			} else {
				unlock_buffer(bh);
				error = __zid4_handle_dirty_metadata(__func__, __LINE__, handle, inode, bh);
			}
			if (IS_SYNC(inode) && zid4_handle_valid(handle))
				handle->h_sync = 1;
			// The block lives on for its other owners, so only this owner's charge is returned.
			uncharge_cluster(inode);
		}
	}
// There is no return value; an error is reported against the filesystem instead.
out:
	if (error)
		__zid4_std_error(inode->i_sb, __func__, __LINE__, error);
}

/* --- set --- */

static int zid4_xattr_update_super_block(handle_t *handle, struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	// Only the first attribute set on a filesystem gets past this test; afterwards the superblock
	// is left alone.
	if (ZID4_HAS_COMPAT(sbi->s_es, ZID4_FEATURE_COMPAT_EXT_ATTR))
		return 0;
	int err = __zid4_journal_get_write_access(__func__, __LINE__, handle, sb, sbi->s_sbh, ZID4_JTR_NONE);
	if (err)
		return err;
	lock_buffer(sbi->s_sbh);
	sbi->s_es->s_feature_compat |= cpu_to_le32(ZID4_FEATURE_COMPAT_EXT_ATTR);
	zid4_superblock_csum_set(sb);
	unlock_buffer(sbi->s_sbh);
	return __zid4_handle_dirty_metadata(__func__, __LINE__, handle, nullptr, sbi->s_sbh);
}

int zid4_xattr_set_handle(handle_t *handle, struct inode *inode, int name_index, const char *name,
			  const void *value, size_t value_len, int flags)
{
	struct zid4_xattr_info i = {name, value, value_len, name_index, 0};
	struct zid4_xattr_ibody_find is = {};
	struct zid4_xattr_block_find bs = {};
	struct super_block *sb = inode->i_sb;
	struct zid4_inode_info *ei = ZID4_I(inode);
	bool no_expand;
	int error;

	// The find functions may return 0 without searching, so "not found" has to be the starting
	// state.
	is.s.not_found = -ENODATA;
	bs.s.not_found = -ENODATA;
	if (!name)
		return -EINVAL;
	// The entry stores the name's length in 8 bits.
	if (strlen(name) > 255)
		return -ERANGE;

	/* Inode expansion must not move the area while it is changed. */
	down_write(&ei->xattr_sem);
	// Remembers whether the bit was set before, so that cleanup clears only what this call set.
	no_expand = zid4_test_inode_state(inode, ZID4_STATE_NO_EXPAND);
	zid4_set_inode_state(inode, ZID4_STATE_NO_EXPAND);

	if (zid4_handle_valid(handle)) {
		struct buffer_head *bh = zid4_xattr_get_block(inode);
		if (IS_ERR(bh)) {
			error = (int)PTR_ERR(bh);
			goto cleanup;
		}
		int credits = __zid4_xattr_set_credits(sb, inode, bh, value_len, flags & XATTR_CREATE);
		brelse(bh);
		// Tested before anything is changed, so a handle with too few credits fails without a
		// half-made update.
		if (zid4_handle_buffer_credits(handle) < credits) {
			error = -ENOSPC;
			goto cleanup;
		}
	}

	// Must precede the search: it fills is.iloc, through which the raw inode is read and changed.
	error = zid4_reserve_inode_write(handle, inode, &is.iloc);
	if (error)
		goto cleanup;
	if (zid4_test_inode_state(inode, ZID4_STATE_NEW)) {
		/* A fresh slot may hold an old inode's bytes. */
		memset(zid4_raw_inode(&is.iloc), 0, ZID4_SB(sb)->s_inode_size);
		zid4_clear_inode_state(inode, ZID4_STATE_NEW);
	}

	error = zid4_xattr_ibody_find(inode, &i, &is);
	if (error)
		goto cleanup;
	// The block is searched only when the inode lacks the name, so at most one of the two searches
	// reports it found.
	if (is.s.not_found)
		error = zid4_xattr_block_find(inode, &i, &bs);
	if (error)
		goto cleanup;
	if (is.s.not_found && bs.s.not_found) {
		// A missing name is an error only with XATTR_REPLACE; removing an attribute that does not
		// exist succeeds without a change.
		error = -ENODATA;
		if (flags & XATTR_REPLACE)
			goto cleanup;
		error = 0;
		if (!value)
			goto cleanup;
	} else {
		// The name exists, so XATTR_CREATE is refused.
		error = -EEXIST;
		if (flags & XATTR_CREATE)
			goto cleanup;
	}

	if (!value) {
		if (!is.s.not_found)
			error = zid4_xattr_ibody_set(handle, inode, &i, &is);
		else if (!bs.s.not_found)
			error = zid4_xattr_block_set(handle, inode, &i, &bs);
	} else {
		error = 0;
		/* The same value where it is: nothing to write. */
		if (!is.s.not_found && zid4_xattr_value_same(&is.s, &i))
			goto cleanup;
		if (!bs.s.not_found && zid4_xattr_value_same(&bs.s, &i))
			goto cleanup;
		if (has_ea_inode(sb) && ZID4_XATTR_SIZE(i.value_len) > ZID4_XATTR_MIN_LARGE_EA_SIZE(sb->s_blocksize))
			i.in_inode = 1;
	retry_inode:
		// The inode is tried first, the block only when this returns -ENOSPC.
		error = zid4_xattr_ibody_set(handle, inode, &i, &is);
		if (!error && !bs.s.not_found) {
			// The value now lives in the inode; a null value turns the next call into the removal
			// of the old entry in the block.
			i.value = nullptr;
			error = zid4_xattr_block_set(handle, inode, &i, &bs);
		} else if (error == -ENOSPC) {
			// A null base with an attribute block present means the block was not searched,
			// because the name was found in the inode. It has to be read now so that the value
			// joins the existing entries.
			if (ei->i_file_acl && !bs.s.base) {
				brelse(bs.bh);
				bs.bh = nullptr;
				error = zid4_xattr_block_find(inode, &i, &bs);
				if (error)
					goto cleanup;
			}
			error = zid4_xattr_block_set(handle, inode, &i, &bs);
			if (!error && !is.s.not_found) {
				// The value moved to the block, so the older entry in the inode is removed. This
				// is how a value that outgrew the inode changes place.
				i.value = nullptr;
				error = zid4_xattr_ibody_set(handle, inode, &i, &is);
			} else if (error == -ENOSPC && has_ea_inode(sb) && i.value_len && !i.in_inode) {
				/* Neither area has room: an attribute inode. */
				i.in_inode = 1;
				// Happens at most once, since in_inode is now set. The entry then needs room for
				// its name but none for its value.
				goto retry_inode;
			}
		}
	}
	if (!error) {
		zid4_xattr_update_super_block(handle, sb);
		inode_set_ctime_current(inode);
		inode_maybe_inc_iversion(inode, true);
		if (!value)
			no_expand = false;
		// Writes out both the in-inode area and a changed i_file_acl.
		error = zid4_mark_iloc_dirty(handle, inode, &is.iloc);
		/* The buffer is consumed even on error. */
		is.iloc.bh = nullptr;
		if (IS_SYNC(inode) && zid4_handle_valid(handle))
			handle->h_sync = 1;
		zid4_fc_mark_ineligible(sb, ZID4_FC_REASON_XATTR, zid4_handle_valid(handle) ? handle : nullptr);
	}

cleanup:
	brelse(is.iloc.bh);
	brelse(bs.bh);
	if (!no_expand)
		zid4_clear_inode_state(inode, ZID4_STATE_NO_EXPAND);
	up_write(&ei->xattr_sem);
	return error;
}

int zid4_xattr_set(struct inode *inode, int name_index, const char *name, const void *value, size_t value_len,
		   int flags)
{
	struct super_block *sb = inode->i_sb;
	int error, retries = 0, credits;

	// Quotas must be set up before the block and attribute inode charges made further down.
	error = dquot_initialize(inode);
	if (error)
		return error;
retry:
	// Computed again on each retry, since the inode's attribute block may have changed between
	// handles.
	error = zid4_xattr_set_credits(inode, value_len, flags & XATTR_CREATE, &credits);
	if (error)
		return error;
	handle_t *handle = __zid4_journal_start_sb(inode, sb, __LINE__, ZID4_HT_XATTR, credits, 0,
						   8 << ZID4_SB(sb)->s_cluster_bits);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	error = zid4_xattr_set_handle(handle, inode, name_index, name, value, value_len, flags);
	zid4_fc_mark_ineligible(sb, ZID4_FC_REASON_XATTR, zid4_handle_valid(handle) ? handle : nullptr);
	// The handle is closed before the retry is considered, so waiting for space to be freed does
	// not happen inside an open handle.
	int error2 = __zid4_journal_stop(__func__, __LINE__, handle);
	if (error == -ENOSPC && zid4_should_retry_alloc(sb, &retries))
		goto retry;
	// An error of the change itself takes precedence over one from closing the handle.
	if (!error)
		error = error2;
	return error;
}
