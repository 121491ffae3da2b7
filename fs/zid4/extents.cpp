/*
 * zid4's extent trees: the checks every node passes when it enters
 * memory, the walk from the in-inode root to the leaf that covers a
 * logical block, and the small services writers of the tree share
 * (write access, dirtying with the tail checksum, credit estimates,
 * allocation goals, the next allocated block).
 *
 * A tree block is checked once and then trusted through BH_Verified:
 * taking write access clears the mark, dirtying the changed block sets it
 * again after the checksum was refreshed. The in-inode root is checked
 * when the inode is loaded. Callers hold i_data_sem, shared for lookups,
 * exclusive for changes.
 */
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/gfp_types.h>
#include <korvu/slab.h>
#include <trace/events/zid4.h>

#include "zid4.h"

// Turns a logical block into a path, one zid4_ext_path element per tree level from the in-inode
// root (element 0) to the leaf, and gives writers helpers that act on it. zid4_find_extent picks
// an entry in a node, reads the child through __read_extent_tree_block, which checks it and can
// pass leaf extents to the status cache, and goes on down to depth 0. Elements below the root own
// a buffer reference that zid4_free_ext_path drops; a null p_bh marks the root. Writers call
// zid4_ext_get_access before changing a node and zid4_ext_dirty after it.
int zid4_ext_space_root(struct inode *inode, int check)
{
	(void)inode;
	(void)check;
	return (int)((sizeof(ZID4_I(inode)->i_data) - sizeof(struct zid4_extent_header)) /
		     sizeof(struct zid4_extent));
}

// Leaves and index nodes share this count, so it relies on extents and index entries being equally
// large.
int zid4_ext_space_block(struct inode *inode, int check)
{
	(void)check;
	return (int)((inode->i_sb->s_blocksize - sizeof(struct zid4_extent_header)) / sizeof(struct zid4_extent));
}

/* The capacity of a node: the root is the node whose depth is the tree's. */
static int zid4_ext_max_entries(struct inode *inode, int depth)
{
	// Depths count down to 0 at the leaves: in a tree of depth 2 the root is 2, its children 1 and
	// the leaves 0. In a tree of depth 0 the root is the leaf and gets the inode's capacity.
	if (depth == ext_depth(inode))
		return zid4_ext_space_root(inode, 1);
	return zid4_ext_space_block(inode, 1);
}

static u32 zid4_ext_block_csum(struct inode *inode, struct zid4_extent_header *eh)
{
	unsigned int size = (unsigned int)((char *)find_zid4_extent_tail(eh) - (char *)eh);
	return zid4_chksum(ZID4_SB(inode->i_sb), ZID4_I(inode)->i_csum_seed, eh, size);
}

static bool zid4_extent_block_csum_verify(struct inode *inode, struct zid4_extent_header *eh)
{
	if (!zid4_metadata_csum_on(inode->i_sb))
		return true;
	return find_zid4_extent_tail(eh)->et_checksum == cpu_to_le32(zid4_ext_block_csum(inode, eh));
}

// Must run after the last change to the node and before the buffer goes to the journal; a later
// edit would leave a stale sum that the next verify refuses.
void zid4_extent_block_csum_set(struct inode *inode, struct zid4_extent_header *eh)
{
	if (!zid4_metadata_csum_on(inode->i_sb))
		return;
	find_zid4_extent_tail(eh)->et_checksum = cpu_to_le32(zid4_ext_block_csum(inode, eh));
}

/* No zero length and no wrap past the last logical block. */
static bool zid4_valid_extent(struct inode *inode, struct zid4_extent *ext)
{
	zid4_lblk_t lblock = le32_to_cpu(ext->ee_block);
	int len = zid4_ext_get_actual_len(ext);
	// One comparison catches both faults, as the sum may wrap. Start 0xFFFFFFF0 with length 0x20
	// gives 0x10, below the start, and length 0 gives the start itself; both are refused.
	if ((zid4_lblk_t)(lblock + (zid4_lblk_t)len) <= lblock)
		return false;
	return zid4_inode_block_valid(inode, zid4_ext_pblock(ext), (unsigned int)len);
}

static bool zid4_valid_extent_idx(struct inode *inode, struct zid4_extent_idx *idx)
{
	return zid4_inode_block_valid(inode, zid4_idx_pblock(idx), 1);
}

/* Entries sorted and not overlapping; a child starts where its parent's
 * index entry said. On an overlap *pblk names the offending entry. */
static bool zid4_valid_extent_entries(struct inode *inode, struct zid4_extent_header *eh, zid4_lblk_t lblk,
				      zid4_fsblk_t *pblk, int depth)
{
	unsigned short entries = le16_to_cpu(eh->eh_entries);
	zid4_lblk_t cur = 0;
	if (entries == 0)
		return true;
	if (depth == 0) {
		struct zid4_extent *ext = EXT_FIRST_EXTENT(eh);
		if (depth != ext_depth(inode) && lblk != le32_to_cpu(ext->ee_block))
			return false;
		for (; entries; entries--, ext++) {
			if (!zid4_valid_extent(inode, ext))
				return false;
			zid4_lblk_t start = le32_to_cpu(ext->ee_block);
			// cur is the first block after the previous extent. Extents 10..19 and 15..24 compare
			// start 15 with cur 20 and fail; a start of 20 or more passes, so holes are allowed.
			if (start < cur) {
				*pblk = zid4_ext_pblock(ext);
				return false;
			}
			cur = start + (zid4_lblk_t)zid4_ext_get_actual_len(ext);
		}
	} else {
		struct zid4_extent_idx *idx = EXT_FIRST_INDEX(eh);
		if (depth != ext_depth(inode) && lblk != le32_to_cpu(idx->ei_block))
			return false;
		for (; entries; entries--, idx++) {
			if (!zid4_valid_extent_idx(inode, idx))
				return false;
			zid4_lblk_t start = le32_to_cpu(idx->ei_block);
			if (start < cur) {
				*pblk = zid4_idx_pblock(idx);
				return false;
			}
			// How far a child reaches is not known at this level, so keys just have to rise: after
			// key 100 cur is 101, and a second 100 is refused.
			cur = start + 1;
		}
	}
	return true;
}

// The order of the checks matters: the entry walk relies on eh_entries, which is bounded by
// eh_max, which is bounded by the node's real capacity. The first failure is reported and returned
// as a negative errno. function and line are the caller's, so the report names the place that
// asked.
int __zid4_ext_check(const char *function, unsigned int line, struct inode *inode, struct zid4_extent_header *eh,
		     int depth, zid4_fsblk_t pblk, zid4_lblk_t lblk)
{
	const char *error_msg;
	int max = 0, err = -EFSCORRUPTED;

	if (eh->eh_magic != cpu_to_le16(ZID4_EXT_MAGIC)) {
		error_msg = "invalid magic";
		goto corrupted;
	}
	if (le16_to_cpu(eh->eh_depth) != depth) {
		error_msg = "unexpected eh_depth";
		goto corrupted;
	}
	if (eh->eh_max == 0) {
		error_msg = "invalid eh_max";
		goto corrupted;
	}
	max = zid4_ext_max_entries(inode, depth);
	if (le16_to_cpu(eh->eh_max) > max) {
		error_msg = "too large eh_max";
		goto corrupted;
	}
	if (le16_to_cpu(eh->eh_entries) > le16_to_cpu(eh->eh_max)) {
		error_msg = "invalid eh_entries";
		goto corrupted;
	}
	if (!eh->eh_entries && depth > 0) {
		error_msg = "eh_entries is 0 but eh_depth is > 0";
		goto corrupted;
	}
	// On an overlap this replaces pblk, so the message prints the offending entry's block instead
	// of the node's.
	if (!zid4_valid_extent_entries(inode, eh, lblk, &pblk, depth)) {
		error_msg = "invalid extent entries";
		goto corrupted;
	}
	if (depth > ZID4_EXT_MAX_DEPTH_CHECK) {
		error_msg = "too large eh_depth";
		goto corrupted;
	}
	/* The in-inode root has no tail; the inode's own checksum covers it. */
	if (ext_depth(inode) != depth && !zid4_extent_block_csum_verify(inode, eh)) {
		error_msg = "extent tree corrupted";
		err = -EFSBADCRC;
		goto corrupted;
	}
	return 0;

corrupted:
	__zid4_error_inode(inode, function, line, 0, -err,
			   "pblk %llu bad header/extent: %s - magic %x, entries %u, max %u(%u), depth %u(%u)", pblk,
			   error_msg, le16_to_cpu(eh->eh_magic), le16_to_cpu(eh->eh_entries), le16_to_cpu(eh->eh_max),
			   max, le16_to_cpu(eh->eh_depth), depth);
	return err;
}

int zid4_ext_check_inode(struct inode *inode)
{
	return zid4_ext_check(inode, ext_inode_hdr(inode), ext_depth(inode), 0);
}

void zid4_cache_extents(struct inode *inode, struct zid4_extent_header *eh)
{
	struct zid4_extent *ex = EXT_FIRST_EXTENT(eh);
	zid4_lblk_t prev = 0;
	for (int i = le16_to_cpu(eh->eh_entries); i > 0; i--, ex++) {
		zid4_lblk_t lblk = le32_to_cpu(ex->ee_block);
		int len = zid4_ext_get_actual_len(ex);
		// prev is the end of the extent before, 0 when there was none. Extents 0..9 and 20..29
		// record a hole at 10 of length 10. The space before the first and after the last extent
		// is left out, since a leaf cannot tell what its neighbours hold.
		if (prev && prev != lblk)
			zid4_es_cache_extent(inode, prev, lblk - prev, ~0ull, EXTENT_STATUS_HOLE);
		zid4_es_cache_extent(inode, lblk, (zid4_lblk_t)len, zid4_ext_pblock(ex),
				     zid4_ext_is_unwritten(ex) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN);
		prev = lblk + (zid4_lblk_t)len;
	}
}

// Returns the child idx points at, with a reference the caller must drop, or an ERR_PTR with
// nothing held. depth is the depth the child must state. The verified mark is set after the full
// check has passed.
struct buffer_head *__read_extent_tree_block(const char *function, unsigned int line, struct inode *inode,
					     struct zid4_extent_idx *idx, int depth, int flags)
{
	zid4_fsblk_t pblk = zid4_idx_pblock(idx);
	// GFP_NOFS keeps memory reclaim from re-entering the filesystem while its locks are held.
	gfp_t gfp = GFP_NOFS | __GFP_MOVABLE | ((flags & EX_NOFAIL) ? __GFP_NOFAIL : 0);
	struct buffer_head *bh = bdev_getblk(inode->i_sb->s_bdev, pblk, (unsigned int)inode->i_sb->s_blocksize, gfp);
	if (!bh)
		return (struct buffer_head *)ERR_PTR(-ENOMEM);
	if (!bh_uptodate_or_lock(bh)) {
		/* The logical block the read is for is the parent entry's start. */
		trace_zid4_ext_load_extent(inode, le32_to_cpu(idx->ei_block), pblk);
		int err = zid4_read_bh(bh, 0, nullptr, false);
		if (err) {
			put_bh(bh);
			return (struct buffer_head *)ERR_PTR(err);
		}
	}
	// A verified buffer skips both the check and the caching. EX_FORCE_CACHE runs both again, for
	// a caller that needs the extents in the status cache even if the buffer was verified long
	// ago.
	if (buffer_verified(bh) && !(flags & EX_FORCE_CACHE))
		return bh;
	int err = __zid4_ext_check(function, line, inode, ext_block_hdr(bh), depth, pblk, le32_to_cpu(idx->ei_block));
	if (err) {
		put_bh(bh);
		return (struct buffer_head *)ERR_PTR(err);
	}
	set_buffer_verified(bh);
	if (!(flags & EX_NOCACHE) && depth == 0)
		zid4_cache_extents(inode, ext_block_hdr(bh));
	return bh;
}

// Drops the buffers but keeps the array for reuse. p_depth of element 0 bounds the loop, so it
// must still describe the walk that filled the array. Clearing p_bh keeps a second call from
// dropping a reference twice.
void zid4_ext_drop_refs(struct zid4_ext_path *path)
{
	if (IS_ERR_OR_NULL(path))
		return;
	int depth = path->p_depth;
	for (int i = 0; i <= depth; i++, path++) {
		brelse(path->p_bh);
		path->p_bh = nullptr;
	}
}

void zid4_free_ext_path(struct zid4_ext_path *path)
{
	if (IS_ERR_OR_NULL(path))
		return;
	zid4_ext_drop_refs(path);
	kfree(path);
}

/* The last index entry starting at or below block, or the first one. */
static void zid4_ext_binsearch_idx(struct zid4_ext_path *path, zid4_lblk_t block)
{
	struct zid4_extent_header *eh = path->p_hdr;
	// Starting at the second entry keeps l - 1 valid even when block lies before the first key.
	// Keys 0, 100, 200 and block 150: 100 is not above it, so l moves to 200; 200 is, so r moves
	// back and l - 1 is the entry for 100.
	struct zid4_extent_idx *l = EXT_FIRST_INDEX(eh) + 1, *r = EXT_LAST_INDEX(eh);
	while (l <= r) {
		struct zid4_extent_idx *m = l + (r - l) / 2;
		if (block < le32_to_cpu(m->ei_block))
			r = m - 1;
		else
			l = m + 1;
	}
	path->p_idx = l - 1;
}

/* The same rule over a leaf's extents; an empty leaf chooses none. */
static void zid4_ext_binsearch(struct zid4_ext_path *path, zid4_lblk_t block)
{
	struct zid4_extent_header *eh = path->p_hdr;
	if (eh->eh_entries == 0)
		return;
	struct zid4_extent *l = EXT_FIRST_EXTENT(eh) + 1, *r = EXT_LAST_EXTENT(eh);
	while (l <= r) {
		struct zid4_extent *m = l + (r - l) / 2;
		if (block < le32_to_cpu(m->ee_block))
			r = m - 1;
		else
			l = m + 1;
	}
	// The chosen extent need not contain block: it may end before it, or start after it when block
	// precedes the whole leaf. The caller has to compare the range.
	path->p_ext = l - 1;
}

// Returns a filled path that the caller owns. A path passed in is consumed: it is reused,
// replaced, or freed on failure, so the old pointer must not be used afterwards.
struct zid4_ext_path *zid4_find_extent(struct inode *inode, zid4_lblk_t block, struct zid4_ext_path *path,
				       int flags)
{
	struct zid4_extent_header *eh = ext_inode_hdr(inode);
	short depth = (short)le16_to_cpu(eh->eh_depth);
	gfp_t gfp = GFP_NOFS | ((flags & EX_NOFAIL) ? __GFP_NOFAIL : 0);
	int ret;

	if (depth < 0 || depth > ZID4_EXT_MAX_DEPTH) {
		ZID4_ERROR_INODE(inode, "inode has invalid extent depth: %d", depth);
		/* A given path still describes its own walk. */
		zid4_free_ext_path(path);
		return (struct zid4_ext_path *)ERR_PTR(-EFSCORRUPTED);
	}
	if (path) {
		// The old buffers go first, while p_depth still describes the earlier walk. An array made
		// for depth 1 has p_maxdepth 2 and three elements, so it still serves depth 2 but is
		// replaced for depth 3.
		zid4_ext_drop_refs(path);
		if (depth > path[0].p_maxdepth) {
			kfree(path);
			path = nullptr;
		}
	}
	if (!path) {
		/* One spare level, so a one-level growth keeps the path. */
		path = (struct zid4_ext_path *)kcalloc((size_t)depth + 2, sizeof(*path), gfp);
		if (!path)
			return (struct zid4_ext_path *)ERR_PTR(-ENOMEM);
		path[0].p_maxdepth = (u16)(depth + 1);
	}
	path[0].p_hdr = eh;
	path[0].p_bh = nullptr;
	// A root that is itself the leaf does not pass through __read_extent_tree_block, so its
	// extents are cached here.
	if (depth == 0 && !(flags & EX_NOCACHE))
		zid4_cache_extents(inode, eh);

	// i is the depth of the node searched and ppos its place in the array. For a tree of depth 2,
	// element 0 is searched at i = 2 and fills element 1, which at i = 1 fills element 2, the
	// leaf.
	for (int i = depth, ppos = 0; i > 0; i--, ppos++) {
		zid4_ext_binsearch_idx(path + ppos, block);
		path[ppos].p_block = zid4_idx_pblock(path[ppos].p_idx);
		path[ppos].p_depth = (u16)i;
		path[ppos].p_ext = nullptr;
		struct buffer_head *bh = read_extent_tree_block(inode, path[ppos].p_idx, i - 1, flags);
		if (IS_ERR(bh)) {
			ret = (int)PTR_ERR(bh);
			goto err;
		}
		eh = ext_block_hdr(bh);
		path[ppos + 1].p_bh = bh;
		path[ppos + 1].p_hdr = eh;
	}
	{
		struct zid4_ext_path *leaf = path + depth;
		leaf->p_depth = 0;
		leaf->p_ext = nullptr;
		leaf->p_idx = nullptr;
		zid4_ext_binsearch(leaf, block);
		if (leaf->p_ext)
			leaf->p_block = zid4_ext_pblock(leaf->p_ext);
	}
	/* Element 0 carries the depth of the whole path. */
	path[0].p_depth = (u16)depth;
	return path;

err:
	/* Levels not reached hold no buffer. */
	path[0].p_depth = (u16)depth;
	zid4_free_ext_path(path);
	return (struct zid4_ext_path *)ERR_PTR(ret);
}

int zid4_ext_precache(struct inode *inode)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	int ret = 0;
	if (!zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS))
		return 0;
	down_read(&ei->i_data_sem);
	// Read under the lock, so the array sized from it fits the tree during the whole walk.
	int depth = ext_depth(inode);
	if (!depth) {
		up_read(&ei->i_data_sem);
		return 0;
	}
	struct zid4_ext_path *path =
		(struct zid4_ext_path *)kcalloc((size_t)depth + 1, sizeof(struct zid4_ext_path), GFP_NOFS);
	if (!path) {
		up_read(&ei->i_data_sem);
		return -ENOMEM;
	}
	path[0].p_hdr = ext_inode_hdr(inode);
	ret = zid4_ext_check(inode, path[0].p_hdr, depth, 0);
	if (ret)
		goto out;
	path[0].p_idx = EXT_FIRST_INDEX(path[0].p_hdr);
	// A depth-first walk without recursion: p_idx is the next entry to visit, so a level resumes
	// where it stopped. With depth 1 and two leaves, i runs 0, 1, 0, 1, 0 and then -1, which ends
	// the loop.
	for (int i = 0; i >= 0;) {
		/* A leaf, or an index node walked to its end: climb. */
		if (i == depth || path[i].p_idx > EXT_LAST_INDEX(path[i].p_hdr)) {
			brelse(path[i].p_bh);
			path[i].p_bh = nullptr;
			i--;
			continue;
		}
		struct buffer_head *bh = read_extent_tree_block(inode, path[i].p_idx++, depth - i - 1, EX_FORCE_CACHE);
		if (IS_ERR(bh)) {
			ret = (int)PTR_ERR(bh);
			break;
		}
		i++;
		path[i].p_bh = bh;
		path[i].p_hdr = ext_block_hdr(bh);
		path[i].p_idx = EXT_FIRST_INDEX(path[i].p_hdr);
	}
	zid4_set_inode_state(inode, ZID4_STATE_EXT_PRECACHED);
out:
	up_read(&ei->i_data_sem);
	// After a complete walk these are already null; after a failed read this releases the branch
	// still held.
	for (int i = 0; i <= depth; i++)
		brelse(path[i].p_bh);
	kfree(path);
	return ret;
}

void zid4_ext_tree_init(struct zov2_journal_handle *handle, struct inode *inode)
{
	struct zid4_extent_header *eh = ext_inode_hdr(inode);
	eh->eh_depth = 0;
	eh->eh_entries = 0;
	eh->eh_magic = cpu_to_le16(ZID4_EXT_MAGIC);
	eh->eh_max = cpu_to_le16((u16)zid4_ext_space_root(inode, 0));
	eh->eh_generation = 0;
	zid4_mark_inode_dirty(handle, inode);
}

int zid4_ext_get_access(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_ext_path *path)
{
	// The root is journalled with the inode when zid4_ext_dirty marks that dirty, so there is no
	// buffer to ask for here.
	if (!path->p_bh)
		return 0;
	int err = __zid4_journal_get_write_access(__func__, __LINE__, handle, inode->i_sb, path->p_bh, ZID4_JTR_NONE);
	/* The block is about to change: a later read checks it again. */
	if (!err)
		clear_buffer_verified(path->p_bh);
	return err;
}

// Completes a change begun with zid4_ext_get_access. If the journal refuses the buffer, the
// verified mark stays off and the node is checked at its next read.
int __zid4_ext_dirty(const char *where, unsigned int line, struct zov2_journal_handle *handle, struct inode *inode,
		     struct zid4_ext_path *path)
{
	WARN_ON(!rwsem_is_locked(&ZID4_I(inode)->i_data_sem));
	if (!path->p_bh)
		return __zid4_mark_inode_dirty(handle, inode, where, line);
	zid4_extent_block_csum_set(inode, ext_block_hdr(path->p_bh));
	int err = __zid4_handle_dirty_metadata(where, line, handle, inode, path->p_bh);
	if (!err)
		set_buffer_verified(path->p_bh);
	return err;
}

// Picks the physical block that would keep the file contiguous. With an extent at logical 100,
// physical 5000, block 110 gives 5010 and block 90 gives 4990. An empty leaf block gives its own
// position, and otherwise the goal comes from the inode.
zid4_fsblk_t zid4_ext_find_goal(struct inode *inode, struct zid4_ext_path *path, zid4_lblk_t block)
{
	if (path) {
		int depth = path->p_depth;
		struct zid4_extent *ex = path[depth].p_ext;
		if (ex) {
			zid4_fsblk_t ext_pblk = zid4_ext_pblock(ex);
			zid4_lblk_t ext_block = le32_to_cpu(ex->ee_block);
			if (block > ext_block)
				return ext_pblk + (block - ext_block);
			return ext_pblk - (ext_block - block);
		}
		if (path[depth].p_bh)
			return path[depth].p_bh->b_blocknr;
	}
	return zid4_inode_to_goal_block(inode);
}

// Climbs from the leaf to the first level with an entry right of the path and returns that entry's
// start; ~0u means nothing follows. Above the leaf the index key is enough, because a child starts
// at its parent's key.
zid4_lblk_t zid4_ext_next_allocated_block(struct zid4_ext_path *path)
{
	BUG_ON(path == nullptr);
	int depth = path->p_depth;
	if (depth == 0 && path->p_ext == nullptr)
		return ~0u;
	while (depth >= 0) {
		struct zid4_ext_path *p = &path[depth];
		if (depth == path->p_depth) {
			if (p->p_ext && p->p_ext != EXT_LAST_EXTENT(p->p_hdr))
				return le32_to_cpu(p->p_ext[1].ee_block);
		} else {
			if (p->p_idx != EXT_LAST_INDEX(p->p_hdr))
				return le32_to_cpu(p->p_idx[1].ei_block);
		}
		depth--;
	}
	return ~0u;
}

// A free slot in the leaf means no split, so the small estimate is enough. path must match the
// inode's present depth.
int zid4_ext_calc_credits_for_single_extent(struct inode *inode, int nrblocks, struct zid4_ext_path *path)
{
	if (path) {
		int depth = ext_depth(inode);
		if (le16_to_cpu(path[depth].p_hdr->eh_entries) < le16_to_cpu(path[depth].p_hdr->eh_max))
			/* One bitmap, one descriptor and the metadata allowance. */
			return 2 + (int)ZID4_META_TRANS_BLOCKS(inode->i_sb);
	}
	return zid4_chunk_trans_blocks(inode, nrblocks);
}

int zid4_ext_index_trans_blocks(struct inode *inode, int extents)
{
	if (zid4_test_inode_flag(inode, ZID4_INODE_INLINE_DATA) && ZID4_I(inode)->i_inline_off)
		return 1;
	/* The tree is taken at its deepest. */
	int depth = ZID4_EXT_MAX_DEPTH;
	return extents <= 1 ? depth * 2 : depth * 3;
}

// Returns 0 when the credits are there, 1 when i_data_sem was dropped and taken again, or a
// negative errno. After 1 the caller must look up its path again, as others may have changed the
// tree. The semaphore must be held for writing, and it is held again on return, even after an
// error.
int zid4_datasem_ensure_credits(struct zov2_journal_handle *handle, struct inode *inode, int check_cred,
				int restart_cred, int revoke_cred)
{
	int ret = __zid4_journal_ensure_credits(handle, check_cred, restart_cred, revoke_cred);
	if (ret <= 0)
		return ret;
	/* The handle must be restarted: nothing looked up survives it. */
	zid4_discard_preallocations(inode);
	// A restart may wait for the journal, and keeping i_data_sem over that wait could deadlock
	// with a task that holds a transaction open and wants the semaphore.
	up_write(&ZID4_I(inode)->i_data_sem);
	// Smaller values are not pointers but the count used when running without a journal, so there
	// is nothing to restart.
	if ((unsigned long)handle >= ZID4_NOJOURNAL_MAX_REF_COUNT)
		ret = zov2__journal_restart(handle, restart_cred, revoke_cred, GFP_NOFS);
	else
		ret = 0;
	down_write(&ZID4_I(inode)->i_data_sem);
	return ret ? ret : 1;
}

void zid4_ext_init(struct super_block *sb)
{
	(void)sb;
}

void zid4_ext_release(struct super_block *sb)
{
	(void)sb;
}
