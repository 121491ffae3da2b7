/*
 * Adding a mapping to an extent tree: widening a neighbour when the new
 * run continues it, else a new entry in the found leaf, the next leaf or
 * a leaf made by splitting at the lowest level with room, the tree
 * growing a level when even the root is full; then merging neighbours,
 * pulling a small single leaf back into the inode and correcting the
 * index keys above. The neighbour searches the block mapper places
 * allocations with live here too.
 */
#include <korvu/err.h>
#include <korvu/slab.h>

#include "mballoc.h"

namespace {

// Inserts one extent into the leaf a path points at, and finds the mapped neighbours of a block.
// zid4_ext_insert_extent drives the work: it widens an extent or gets a free slot, if need be
// through zid4_ext_create_new_leaf, then merges, corrects the parent keys and dirties the leaf.
// The path is shared by these steps and changes hands between them, so the returned path replaces
// the caller's, and an error from the insert means it has been freed. The two search functions
// leave the tree unchanged.
constexpr zid4_lblk_t EXT_MAX_BLOCKS = 0xFFFFFFFFu;

// The last slot the node could hold, while EXT_LAST_EXTENT is the last one in use; the two meet
// when the node is full.
struct zid4_extent *ext_max_extent(struct zid4_extent_header *eh)
{
	return EXT_FIRST_EXTENT(eh) + le16_to_cpu(eh->eh_max) - 1;
}

struct zid4_extent_idx *ext_max_index(struct zid4_extent_header *eh)
{
	return EXT_FIRST_INDEX(eh) + le16_to_cpu(eh->eh_max) - 1;
}

bool has_free_slot(struct zid4_ext_path *p)
{
	return le16_to_cpu(p->p_hdr->eh_entries) < le16_to_cpu(p->p_hdr->eh_max);
}

// n may be negative. The result is cut to 16 bits, so the caller must keep the count between 0 and
// eh_max.
void add_entries(struct zid4_extent_header *eh, int n)
{
	eh->eh_entries = cpu_to_le16((u16)(le16_to_cpu(eh->eh_entries) + n));
}

// True when ex2 continues ex1, in that order, both logically and physically, with the same state.
// Logical 0, length 8, physical 100 joins logical 8 at physical 108, but not logical 8 at 200.
bool zid4_can_extents_be_merged(struct zid4_extent *ex1, struct zid4_extent *ex2)
{
	if (zid4_ext_is_unwritten(ex1) != zid4_ext_is_unwritten(ex2))
		return false;
	unsigned int len1 = (unsigned int)zid4_ext_get_actual_len(ex1);
	unsigned int len2 = (unsigned int)zid4_ext_get_actual_len(ex2);
	if (le32_to_cpu(ex1->ee_block) + len1 != le32_to_cpu(ex2->ee_block))
		return false;
	if (len1 + len2 > ZID4_EXT_INIT_MAX_LEN)
		return false;
	// Unwritten extents have a limit of their own, because their state is kept in ee_len together
	// with the length.
	if (zid4_ext_is_unwritten(ex1) && len1 + len2 > ZID4_EXT_UNWRITTEN_MAX_LEN)
		return false;
	return zid4_ext_pblock(ex1) + len1 == zid4_ext_pblock(ex2);
}

/* The length `len` with ex's own unwritten bit. */
void set_len_keeping_state(struct zid4_extent *ex, unsigned int len)
{
	// Storing the length wipes the state, so it is read first and put back afterwards.
	bool unwritten = zid4_ext_is_unwritten(ex);
	ex->ee_len = cpu_to_le16((u16)len);
	if (unwritten)
		zid4_ext_mark_unwritten(ex);
}

/* The first key to the right of the path's leaf, or none. */
zid4_lblk_t zid4_ext_next_leaf_block(struct zid4_ext_path *path)
{
	int depth = path->p_depth;
	if (depth == 0)
		return EXT_MAX_BLOCKS;
	// Starts above the leaf, so entries to the right inside the leaf do not count, unlike in
	// zid4_ext_next_allocated_block.
	for (depth--; depth >= 0; depth--)
		if (path[depth].p_idx != EXT_LAST_INDEX(path[depth].p_hdr))
			return le32_to_cpu(path[depth].p_idx[1].ei_block);
	return EXT_MAX_BLOCKS;
}

// Asks for a block near where the new extent's data would go. 0 means none was obtained, and
// callers then return what is in *err.
zid4_fsblk_t zid4_ext_new_meta_block(struct zov2_journal_handle *handle, struct inode *inode,
				     struct zid4_ext_path *path, struct zid4_extent *ex, int *err, unsigned int flags)
{
	zid4_fsblk_t goal = zid4_ext_find_goal(inode, path, le32_to_cpu(ex->ee_block));
	return zid4_new_meta_blocks(handle, inode, goal, flags, nullptr, err);
}

/* A new tree block's buffer, locked and under the journal. */
struct buffer_head *new_tree_block(struct zov2_journal_handle *handle, struct inode *inode, zid4_fsblk_t block,
				   int *err)
{
	struct super_block *sb = inode->i_sb;
	struct buffer_head *bh = bdev_getblk(sb->s_bdev, block, (unsigned int)sb->s_blocksize,
					     GFP_NOFS | __GFP_MOVABLE);
	if (!bh) {
		*err = -ENOMEM;
		return nullptr;
	}
	// The lock keeps others off the buffer while it is filled; finish_tree_block releases it.
	// Create access fits a block whose old contents do not matter, so nothing is read from disk.
	lock_buffer(bh);
	*err = __zid4_journal_get_create_access(__func__, __LINE__, handle, sb, bh, ZID4_JTR_NONE);
	if (*err) {
		unlock_buffer(bh);
		brelse(bh);
		return nullptr;
	}
	return bh;
}

/* Zeroes what follows the entries, seals the block and hands it over. */
int finish_tree_block(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *bh, size_t used)
{
	// Clearing comes before the checksum, and the buffer becomes up to date and unlocked after
	// both, so a reader cannot see a half-built node or old disk contents.
	memset(bh->b_data + used, 0, inode->i_sb->s_blocksize - used);
	zid4_extent_block_csum_set(inode, ext_block_hdr(bh));
	set_buffer_uptodate(bh);
	unlock_buffer(bh);
	return __zid4_handle_dirty_metadata(__func__, __LINE__, handle, inode, bh);
}

void init_node(struct zid4_extent_header *eh, struct inode *inode, u16 entries, u16 depth)
{
	eh->eh_entries = cpu_to_le16(entries);
	eh->eh_max = cpu_to_le16((u16)zid4_ext_space_block(inode, 0));
	eh->eh_magic = cpu_to_le16(ZID4_EXT_MAGIC);
	eh->eh_depth = cpu_to_le16(depth);
	eh->eh_generation = 0;
}

// Adds a key next to the entry the path chose: behind it if logical is greater, else in its place.
// Keys 0, 100, 300 with the path at 100 and logical 200: 300 moves right and 200 takes its slot.
// The path is not adjusted, so it has to be looked up again.
int zid4_ext_insert_index(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_ext_path *curp,
			  zid4_lblk_t logical, zid4_fsblk_t ptr)
{
	int err = zid4_ext_get_access(handle, inode, curp);
	if (err)
		return err;
	if (unlikely(logical == le32_to_cpu(curp->p_idx->ei_block))) {
		ZID4_ERROR_INODE(inode, "logical %d == ei_block %d!", logical, le32_to_cpu(curp->p_idx->ei_block));
		return -EFSCORRUPTED;
	}
	if (unlikely(!has_free_slot(curp))) {
		ZID4_ERROR_INODE(inode, "eh_entries %d >= eh_max %d!", le16_to_cpu(curp->p_hdr->eh_entries),
				 le16_to_cpu(curp->p_hdr->eh_max));
		return -EFSCORRUPTED;
	}
	struct zid4_extent_idx *ix =
		logical > le32_to_cpu(curp->p_idx->ei_block) ? curp->p_idx + 1 : curp->p_idx;
	if (unlikely(ix > ext_max_index(curp->p_hdr))) {
		ZID4_ERROR_INODE(inode, "ix > EXT_MAX_INDEX!");
		return -EFSCORRUPTED;
	}
	// The number of entries at and after the slot; 0 when the new key goes last and nothing moves.
	long len = EXT_LAST_INDEX(curp->p_hdr) - ix + 1;
	if (len > 0)
		memmove(ix + 1, ix, (size_t)len * sizeof(*ix));
	ix->ei_block = cpu_to_le32(logical);
	zid4_idx_store_pblock(ix, ptr);
	add_entries(curp->p_hdr, 1);
	if (unlikely(ix > EXT_LAST_INDEX(curp->p_hdr))) {
		ZID4_ERROR_INODE(inode, "ix > EXT_LAST_INDEX!");
		return -EFSCORRUPTED;
	}
	err = zid4_ext_dirty(handle, inode, curp);
	if (err)
		__zid4_std_error(inode->i_sb, __func__, __LINE__, err);
	return err;
}

/* Splits the tree at level `at` (the lowest with room): the entries
 * right of the path move to new nodes below it; the index entry for
 * them goes in last, so the tree stays whole on any failure. */
int zid4_ext_split(struct zov2_journal_handle *handle, struct inode *inode, unsigned int flags,
		   struct zid4_ext_path *path, struct zid4_extent *newext, int at)
{
	struct super_block *sb = inode->i_sb;
	int depth = ext_depth(inode);
	struct buffer_head *bh = nullptr;
	zid4_fsblk_t newblock = 0, oldblock;
	zid4_lblk_t border;
	int err = 0, a = 0, k, m;
	size_t used;
	zid4_fsblk_t *ablocks;

	if (unlikely(path[depth].p_ext > ext_max_extent(path[depth].p_hdr))) {
		ZID4_ERROR_INODE(inode, "p_ext > EXT_MAX_EXTENT!");
		return -EFSCORRUPTED;
	}
	// border is the first logical block of the new right-hand branch. A full leaf with keys 0, 10,
	// 20, 30 and the path at 10 gives 20, and the extents at 20 and 30 move. With the path in the
	// last slot nothing moves and the new extent itself starts the branch.
	if (path[depth].p_ext != ext_max_extent(path[depth].p_hdr))
		border = le32_to_cpu(path[depth].p_ext[1].ee_block);
	else
		border = le32_to_cpu(newext->ee_block);

	// Zeroed, so the cleanup can tell filled slots from empty ones.
	ablocks = (zid4_fsblk_t *)kcalloc((size_t)depth, sizeof(zid4_fsblk_t), GFP_NOFS);
	if (!ablocks)
		return -ENOMEM;
	// One block per level below at: depth 3 and at = 1 take two, a leaf and an index node. Taking
	// them up front means a lack of space shows before a node is changed. The leaf must be full on
	// entry, so that at is below depth.
	for (a = 0; a < depth - at; a++) {
		newblock = zid4_ext_new_meta_block(handle, inode, path, newext, &err, flags);
		if (newblock == 0)
			goto cleanup;
		ablocks[a] = newblock;
	}

	/* The new leaf takes the extents after the path's. */
	newblock = ablocks[--a];
	bh = new_tree_block(handle, inode, newblock, &err);
	if (!bh)
		goto cleanup;
	{
		struct zid4_extent_header *neh = ext_block_hdr(bh);
		init_node(neh, inode, 0, 0);
		struct zid4_extent_header *leaf = path[depth].p_hdr;
		// The count below runs to the last possible slot, which is the last used one just when the
		// leaf is full.
		if (unlikely(leaf->eh_entries != leaf->eh_max)) {
			ZID4_ERROR_INODE(inode, "eh_entries %d != eh_max %d!", le16_to_cpu(leaf->eh_entries),
					 le16_to_cpu(leaf->eh_max));
			err = -EFSCORRUPTED;
			goto cleanup;
		}
		// Steps p_ext to the first extent that moves and counts them: in a leaf of 4 slots with
		// the path in slot 1, counted from 0, m is 2.
		m = (int)(ext_max_extent(leaf) - path[depth].p_ext++);
		if (m) {
			memmove(EXT_FIRST_EXTENT(neh), path[depth].p_ext, sizeof(struct zid4_extent) * (size_t)m);
			add_entries(neh, m);
		}
		used = sizeof(struct zid4_extent_header) + sizeof(struct zid4_extent) * le16_to_cpu(neh->eh_entries);
		err = finish_tree_block(handle, inode, bh, used);
		if (err)
			goto cleanup;
		brelse(bh);
		bh = nullptr;
		// The old leaf is shortened after the new one has been handed to the journal, so the moved
		// extents are not dropped before their copy is in place.
		if (m) {
			err = zid4_ext_get_access(handle, inode, path + depth);
			if (err)
				goto cleanup;
			add_entries(leaf, -m);
			err = zid4_ext_dirty(handle, inode, path + depth);
			if (err)
				goto cleanup;
		}
	}

	/* Index blocks between the split level and the new leaf. */
	k = depth - at - 1;
	if (unlikely(k < 0)) {
		ZID4_ERROR_INODE(inode, "k %d < 0!", k);
		err = -EFSCORRUPTED;
		goto cleanup;
	}
	// Works upwards from the leaf's parent. With depth 3 and at = 1, k is 1, so i = 2 builds a
	// single node of depth 1, and level 1 itself receives the index entry after the loop.
	for (int i = depth - 1; k-- > 0; i--) {
		oldblock = newblock;
		newblock = ablocks[--a];
		bh = new_tree_block(handle, inode, newblock, &err);
		if (!bh)
			goto cleanup;
		struct zid4_extent_header *neh = ext_block_hdr(bh);
		init_node(neh, inode, 1, (u16)(depth - i));
		struct zid4_extent_idx *fidx = EXT_FIRST_INDEX(neh);
		// The first entry leads to the node built just before. The entries moved in behind it have
		// higher keys, so the order holds.
		fidx->ei_block = cpu_to_le32(border);
		fidx->ei_unused = 0;
		zid4_idx_store_pblock(fidx, oldblock);
		struct zid4_extent_header *node = path[i].p_hdr;
		if (unlikely(ext_max_index(node) != EXT_LAST_INDEX(node))) {
			ZID4_ERROR_INODE(inode, "EXT_MAX_INDEX != EXT_LAST_INDEX ee_block %d!", border);
			err = -EFSCORRUPTED;
			goto cleanup;
		}
		m = (int)(ext_max_index(node) - path[i].p_idx++);
		if (m) {
			memmove(++fidx, path[i].p_idx, sizeof(struct zid4_extent_idx) * (size_t)m);
			add_entries(neh, m);
		}
		used = sizeof(struct zid4_extent_header) + sizeof(struct zid4_extent_idx) * le16_to_cpu(neh->eh_entries);
		err = finish_tree_block(handle, inode, bh, used);
		if (err)
			goto cleanup;
		brelse(bh);
		bh = nullptr;
		if (m) {
			err = zid4_ext_get_access(handle, inode, path + i);
			if (err)
				goto cleanup;
			add_entries(node, -m);
			err = zid4_ext_dirty(handle, inode, path + i);
			if (err)
				goto cleanup;
		}
	}
	err = zid4_ext_insert_index(handle, inode, path + at, border, newblock);

cleanup:
	if (bh) {
		// A failure before finish_tree_block leaves the buffer locked, a later one does not, hence
		// the test.
		if (buffer_locked(bh))
			unlock_buffer(bh);
		brelse(bh);
	}
	if (err) {
		for (int i = 0; i < depth; i++)
			if (ablocks[i])
				zid4_free_blocks(handle, inode, nullptr, ablocks[i], 1, ZID4_FREE_BLOCKS_METADATA);
	}
	kfree(ablocks);
	(void)sb;
	return err;
}

/* Moves the root into a new block and makes the root one index entry
 * pointing at it. */
int zid4_ext_grow_indepth(struct zov2_journal_handle *handle, struct inode *inode, unsigned int flags)
{
	struct super_block *sb = inode->i_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	zid4_fsblk_t goal = 0;
	int err = 0;
	// Aims just before the root's first child, so that index node and child lie together: a child
	// at 5000 gives goal 4999. goal stays 0 for a leaf root or a child at the first data block,
	// and then the inode decides.
	if (ext_depth(inode)) {
		zid4_fsblk_t child = zid4_idx_pblock(EXT_FIRST_INDEX(ext_inode_hdr(inode)));
		if (child > le32_to_cpu(sbi->s_es->s_first_data_block)) {
			goal = child - 1;
			flags |= ZID4_MB_HINT_TRY_GOAL;
		}
	}
	if (!goal)
		goal = zid4_inode_to_goal_block(inode);
	zid4_fsblk_t newblock = zid4_new_meta_blocks(handle, inode, goal, flags, nullptr, &err);
	if (newblock == 0)
		return err;
	struct buffer_head *bh = new_tree_block(handle, inode, newblock, &err);
	if (!bh)
		return err;
	// The whole root area is copied, header included, so the new block keeps the old depth and
	// entries; eh_max is then raised to what a block holds.
	size_t root_size = sizeof(ZID4_I(inode)->i_data);
	memmove(bh->b_data, ZID4_I(inode)->i_data, root_size);
	memset(bh->b_data + root_size, 0, sb->s_blocksize - root_size);
	struct zid4_extent_header *neh = ext_block_hdr(bh);
	neh->eh_max = cpu_to_le16((u16)zid4_ext_space_block(inode, 0));
	neh->eh_magic = cpu_to_le16(ZID4_EXT_MAGIC);
	zid4_extent_block_csum_set(inode, neh);
	set_buffer_uptodate(bh);
	// The contents come from the root in use and the checksum is fresh, so the next read need not
	// check the block.
	set_buffer_verified(bh);
	unlock_buffer(bh);
	err = __zid4_handle_dirty_metadata(__func__, __LINE__, handle, inode, bh);
	brelse(bh);
	if (err)
		return err;
	// The root is rewritten after the new block has been handed over, so an earlier failure leaves
	// the inode's tree as it was.
	neh = ext_inode_hdr(inode);
	neh->eh_entries = cpu_to_le16(1);
	/* A leaf root's first extent key stays as the index key. */
	zid4_idx_store_pblock(EXT_FIRST_INDEX(neh), newblock);
	EXT_FIRST_INDEX(neh)->ei_unused = 0;
	if (neh->eh_depth == 0)
		neh->eh_max = cpu_to_le16((u16)zid4_ext_space_root(inode, 0));
	neh->eh_depth = cpu_to_le16((u16)(le16_to_cpu(neh->eh_depth) + 1));
	return zid4_mark_inode_dirty(handle, inode);
}

// Returns a path to a leaf with room for newext, or an ERR_PTR with the given path freed. The
// depth may have changed, so the caller must read it again.
struct zid4_ext_path *zid4_ext_create_new_leaf(struct zov2_journal_handle *handle, struct inode *inode,
					       unsigned int mb_flags, int gb_flags, struct zid4_ext_path *path,
					       struct zid4_extent *newext)
{
	int err = 0;
	for (;;) {
		int i = ext_depth(inode);
		struct zid4_ext_path *curp = path + i;
		// Stops at the lowest level with a free slot, or at the root whether it has one or not;
		// the test after the loop decides between splitting and growing.
		while (i > 0 && !has_free_slot(curp)) {
			i--;
			curp--;
		}
		if (has_free_slot(curp)) {
			err = zid4_ext_split(handle, inode, mb_flags, path, newext, i);
			if (err)
				break;
			// The split moved entries from under the path, so it is walked again for the new
			// extent.
			return zid4_find_extent(inode, le32_to_cpu(newext->ee_block), path, gb_flags);
		}
		err = zid4_ext_grow_indepth(handle, inode, mb_flags);
		if (err)
			break;
		// Growing a deeper tree adds no slot to a full leaf. The next round finds room in the new
		// root, which holds one entry, and splits there.
		path = zid4_find_extent(inode, le32_to_cpu(newext->ee_block), path, gb_flags);
		if (IS_ERR(path))
			return path;
		/* Only growing from depth 0 leaves room in the leaf. */
		int depth = ext_depth(inode);
		if (path[depth].p_hdr->eh_entries != path[depth].p_hdr->eh_max)
			return path;
	}
	zid4_free_ext_path(path);
	return (struct zid4_ext_path *)ERR_PTR(err);
}

/* A depth-1 tree whose single leaf fits in the inode goes back there. */
void zid4_ext_try_to_merge_up(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_ext_path *path)
{
	unsigned int max_root = (unsigned int)zid4_ext_space_root(inode, 0);
	// With a root capacity of 4, a lone leaf of 4 extents moves up and one of 5 stays where it is.
	if (path[0].p_depth != 1 || le16_to_cpu(path[0].p_hdr->eh_entries) != 1 ||
	    le16_to_cpu(path[1].p_hdr->eh_entries) > max_root)
		return;
	// Freeing the leaf block needs further credits. Moving up merely saves a block, so if the
	// handle cannot be extended the tree stays as it is.
	if ((unsigned long)handle >= ZID4_NOJOURNAL_MAX_REF_COUNT &&
	    zov2_journal_extend(handle, 2, (int)ZID4_SB(inode->i_sb)->s_cluster_ratio))
		return;
	// Read before the copy, which overwrites the root's index entry.
	zid4_fsblk_t blk = zid4_idx_pblock(path[0].p_idx);
	size_t s = le16_to_cpu(path[1].p_hdr->eh_entries) * sizeof(struct zid4_extent_idx) +
		   sizeof(struct zid4_extent_header);
	path[1].p_maxdepth = path[0].p_maxdepth;
	// The leaf's header comes along, which sets the root's depth to 0 but also brings a block's
	// eh_max, so that is put right below.
	memcpy(path[0].p_hdr, path[1].p_hdr, s);
	path[0].p_depth = 0;
	// Keeps the path on the same slot, now inside the inode: slot 2 of the leaf becomes slot 2 of
	// the root.
	path[0].p_ext = EXT_FIRST_EXTENT(path[0].p_hdr) + (path[1].p_ext - EXT_FIRST_EXTENT(path[1].p_hdr));
	path[0].p_idx = nullptr;
	path[0].p_hdr->eh_max = cpu_to_le16((u16)max_root);
	brelse(path[1].p_bh);
	path[1].p_bh = nullptr;
	zid4_free_blocks(handle, inode, nullptr, blk, 1, ZID4_FREE_BLOCKS_METADATA | ZID4_FREE_BLOCKS_FORGET);
}

} // namespace

// Folds followers into ex while they continue it, and returns 1 if at least one was folded. This
// changes the leaf in memory, so the caller needs write access beforehand and has to dirty the
// node afterwards.
int zid4_ext_try_to_merge_right(struct inode *inode, struct zid4_ext_path *path, struct zid4_extent *ex)
{
	int depth = ext_depth(inode);
	BUG_ON(path[depth].p_hdr == nullptr);
	struct zid4_extent_header *eh = path[depth].p_hdr;
	int merged = 0;
	while (ex < EXT_LAST_EXTENT(eh)) {
		if (!zid4_can_extents_be_merged(ex, ex + 1))
			break;
		set_len_keeping_state(ex, (unsigned int)(zid4_ext_get_actual_len(ex) + zid4_ext_get_actual_len(ex + 1)));
		// Moves the rest down over the folded entry. In a leaf of five with ex in slot 1, counted
		// from 0, 4 - 1 - 1 = 2 entries move, from slots 3 and 4 to 2 and 3.
		if (ex + 1 < EXT_LAST_EXTENT(eh))
			memmove(ex + 1, ex + 2, (size_t)(EXT_LAST_EXTENT(eh) - ex - 1) * sizeof(struct zid4_extent));
		add_entries(eh, -1);
		merged = 1;
		WARN_ON(eh->eh_entries == 0);
		if (!eh->eh_entries)
			ZID4_ERROR_INODE(inode, "eh->eh_entries = 0!");
	}
	return merged;
}

// The left neighbour goes first, because that call carries on to the right by itself once ex is
// folded in. The tree may be a level lower on return, with the path's p_depth changed to match.
void zid4_ext_try_to_merge(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_ext_path *path,
			   struct zid4_extent *ex)
{
	int depth = ext_depth(inode);
	BUG_ON(path[depth].p_hdr == nullptr);
	struct zid4_extent_header *eh = path[depth].p_hdr;
	int merged = 0;
	if (ex > EXT_FIRST_EXTENT(eh))
		merged = zid4_ext_try_to_merge_right(inode, path, ex - 1);
	if (merged) {
		/* ex now lives in its left neighbour. */
		if (path[depth].p_ext == ex)
			path[depth].p_ext = ex - 1;
	} else {
		(void)zid4_ext_try_to_merge_right(inode, path, ex);
	}
	zid4_ext_try_to_merge_up(handle, inode, path);
}

int zid4_ext_correct_indexes(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_ext_path *path)
{
	int depth = ext_depth(inode);
	struct zid4_extent_header *eh = path[depth].p_hdr;
	struct zid4_extent *ex = path[depth].p_ext;
	if (unlikely(ex == nullptr || eh == nullptr)) {
		ZID4_ERROR_INODE(inode, "ex %p == NULL or eh %p == NULL", (void *)ex, (void *)eh);
		return -EFSCORRUPTED;
	}
	// The keys above depend on the leaf's first extent alone, so an insert elsewhere leaves them
	// right.
	if (depth == 0 || ex != EXT_FIRST_EXTENT(eh))
		return 0;
	__le32 border = ex->ee_block;
	int k = depth - 1;
	int err;
	for (;;) {
		err = zid4_ext_get_access(handle, inode, path + k);
		if (err)
			break;
		if (unlikely(path[k].p_idx > EXT_LAST_INDEX(path[k].p_hdr))) {
			ZID4_ERROR_INODE(inode, "path[%d].p_idx %p > EXT_LAST_INDEX %p", k, (void *)path[k].p_idx,
					 (void *)EXT_LAST_INDEX(path[k].p_hdr));
			err = -EFSCORRUPTED;
			break;
		}
		// If a leaf that began at 200 gets 150 in front, this key goes from 200 to 150; when the
		// entry is the first in its node, the key one level up has to follow.
		path[k].p_idx->ei_block = border;
		err = zid4_ext_dirty(handle, inode, path + k);
		if (err)
			break;
		/* Further up only while the path runs along first entries. */
		if (k == 0 || path[k].p_idx != EXT_FIRST_INDEX(path[k].p_hdr))
			return 0;
		k--;
	}
	if (k == depth - 1)
		return err;
	/* Levels already changed are checked again before their next use. */
	for (k++; k < depth; k++)
		if (path[k].p_bh)
			clear_buffer_verified(path[k].p_bh);
	return err;
}

// Returns the path to use from now on, or an ERR_PTR with path already freed. It tries in turn to
// widen an extent, use a free slot here or in the next leaf, and split or grow the tree. Overlap
// with mapped blocks is not tested, so newext must cover a range the caller knows to be unmapped.
struct zid4_ext_path *zid4_ext_insert_extent(struct zov2_journal_handle *handle, struct inode *inode,
					     struct zid4_ext_path *path, struct zid4_extent *newext, int gb_flags)
{
	int depth = ext_depth(inode);
	struct zid4_extent *ex, *nearex;
	struct zid4_extent_header *eh;
	int err = 0;

	if (unlikely(zid4_ext_get_actual_len(newext) == 0)) {
		ZID4_ERROR_INODE(inode, "zid4_ext_get_actual_len(newext) == 0");
		err = -EFSCORRUPTED;
		goto errout;
	}
	eh = path[depth].p_hdr;
	if (unlikely(eh == nullptr)) {
		ZID4_ERROR_INODE(inode, "path[%d].p_hdr == NULL", depth);
		err = -EFSCORRUPTED;
		goto errout;
	}
	ex = path[depth].p_ext;
	// Under PRE_IO the new extent must stay an entry of its own, so both widening here and merging
	// at the end are skipped.
	if (ex && !(gb_flags & ZID4_GET_BLOCKS_PRE_IO)) {
		bool prepend_only = false;
		/* The lookup may have found either neighbour: try the one the
		 * new run actually touches. */
		if (ex < EXT_LAST_EXTENT(eh) &&
		    le32_to_cpu(ex->ee_block) + (zid4_lblk_t)zid4_ext_get_actual_len(ex) < le32_to_cpu(newext->ee_block)) {
			// A gap separates ex from the new run, but the follower may begin where the run ends:
			// with 0..9 and 30..39 and a new 20..29, ex moves to 30..39, and prepending is all
			// that can work.
			ex += 1;
			prepend_only = true;
		} else if (ex > EXT_FIRST_EXTENT(eh) &&
			   le32_to_cpu(newext->ee_block) + (zid4_lblk_t)zid4_ext_get_actual_len(newext) <
				   le32_to_cpu(ex->ee_block)) {
			ex -= 1;
		}
		if (!prepend_only && zid4_can_extents_be_merged(ex, newext)) {
			err = zid4_ext_get_access(handle, inode, path + depth);
			if (err)
				goto errout;
			set_len_keeping_state(ex, (unsigned int)(zid4_ext_get_actual_len(ex) +
								zid4_ext_get_actual_len(newext)));
			nearex = ex;
			goto merge;
		}
		if (zid4_can_extents_be_merged(newext, ex)) {
			err = zid4_ext_get_access(handle, inode, path + depth);
			if (err)
				goto errout;
			// The start moves back: 30..39 at physical 530 and a new 20..29 at 520 become 20..39
			// at 520. The key changes, so the index above may need correcting.
			unsigned int len = (unsigned int)(zid4_ext_get_actual_len(ex) + zid4_ext_get_actual_len(newext));
			ex->ee_block = newext->ee_block;
			zid4_ext_store_pblock(ex, zid4_ext_pblock(newext));
			set_len_keeping_state(ex, len);
			nearex = ex;
			goto merge;
		}
	}

	if (le16_to_cpu(eh->eh_entries) >= le16_to_cpu(eh->eh_max)) {
		/* Appending past a full leaf fills the next one first. */
		zid4_lblk_t next = zid4_ext_next_leaf_block(path);
		if (le32_to_cpu(newext->ee_block) > le32_to_cpu(EXT_LAST_EXTENT(eh)->ee_block) && next != EXT_MAX_BLOCKS) {
			// A path of its own, so the original is still there for the split if the next leaf is
			// full too.
			struct zid4_ext_path *npath = zid4_find_extent(inode, next, nullptr, gb_flags);
			if (IS_ERR(npath)) {
				err = (int)PTR_ERR(npath);
				goto errout;
			}
			BUG_ON(npath->p_depth != path->p_depth);
			if (has_free_slot(npath + depth)) {
				zid4_free_ext_path(path);
				path = npath;
				goto has_space;
			}
			zid4_free_ext_path(npath);
		}
		unsigned int mb_flags = 0;
		if (gb_flags & ZID4_GET_BLOCKS_DELALLOC)
			mb_flags |= ZID4_MB_DELALLOC_RESERVED;
		if (gb_flags & ZID4_GET_BLOCKS_METADATA_NOFAIL)
			mb_flags |= ZID4_MB_USE_RESERVED;
		// Consumes path on success and failure alike, so an error returns at once; going through
		// errout would free it twice.
		path = zid4_ext_create_new_leaf(handle, inode, mb_flags, gb_flags, path, newext);
		if (IS_ERR(path))
			return path;
		depth = ext_depth(inode);
	}

has_space:
	// Read again, as the path may by now lead to another leaf.
	eh = path[depth].p_hdr;
	nearex = path[depth].p_ext;
	err = zid4_ext_get_access(handle, inode, path + depth);
	if (err)
		goto errout;
	// An empty leaf takes the extent in its first slot; otherwise it goes behind or in front of
	// the found one. In a next leaf starting at 200, a new 150 goes in front, and
	// zid4_ext_correct_indexes lowers the parent's key.
	if (!nearex) {
		nearex = EXT_FIRST_EXTENT(eh);
	} else if (le32_to_cpu(newext->ee_block) > le32_to_cpu(nearex->ee_block)) {
		nearex++;
	}
	{
		long len = EXT_LAST_EXTENT(eh) - nearex + 1;
		if (len > 0)
			memmove(nearex + 1, nearex, (size_t)len * sizeof(struct zid4_extent));
	}
	add_entries(eh, 1);
	nearex->ee_block = newext->ee_block;
	zid4_ext_store_pblock(nearex, zid4_ext_pblock(newext));
	// Copied as stored, so the unwritten state comes along with the length.
	nearex->ee_len = newext->ee_len;

merge:
	path[depth].p_ext = nearex;
	if (!(gb_flags & ZID4_GET_BLOCKS_PRE_IO))
		zid4_ext_try_to_merge(handle, inode, path, nearex);
	// Comes before the leaf is dirtied, so an error here leaves the leaf without its verified mark
	// and it is checked again.
	err = zid4_ext_correct_indexes(handle, inode, path);
	if (err)
		goto errout;
	// Uses the path's own depth, not the local one: merging up may have moved the extents into the
	// inode, and then element 0 is the one to dirty.
	err = zid4_ext_dirty(handle, inode, path + path->p_depth);
	if (err)
		goto errout;
	return path;

errout:
	zid4_free_ext_path(path);
	return (struct zid4_ext_path *)ERR_PTR(err);
}

// Finds the first extent right of *logical. Returns 1 with the outputs filled, 0 with *phys 0 when
// nothing follows, or a negative errno. path must come from a lookup of *logical.
int zid4_ext_search_right(struct inode *inode, struct zid4_ext_path *path, zid4_lblk_t *logical,
			  zid4_fsblk_t *phys, struct zid4_extent *ret_ex)
{
	if (unlikely(path == nullptr)) {
		ZID4_ERROR_INODE(inode, "path == NULL *logical %d!", *logical);
		return -EFSCORRUPTED;
	}
	int depth = path->p_depth;
	*phys = 0;
	if (depth == 0 && path->p_ext == nullptr)
		return 0;
	struct zid4_extent *ex = path[depth].p_ext;
	// A copy, because the buffer of a neighbouring leaf is released before the result is used.
	struct zid4_extent found;
	zid4_lblk_t ee_block = le32_to_cpu(ex->ee_block);
	int ee_len = zid4_ext_get_actual_len(ex);
	// A lookup lands on an extent behind the block just when the block precedes the whole tree, so
	// the path must run along first entries at each level.
	if (*logical < ee_block) {
		if (unlikely(EXT_FIRST_EXTENT(path[depth].p_hdr) != ex)) {
			ZID4_ERROR_INODE(inode, "first_extent(path[%d].p_hdr) != ex", depth);
			return -EFSCORRUPTED;
		}
		while (--depth >= 0) {
			if (unlikely(path[depth].p_idx != EXT_FIRST_INDEX(path[depth].p_hdr))) {
				ZID4_ERROR_INODE(inode, "ix != EXT_FIRST_INDEX *logical %d!", *logical);
				return -EFSCORRUPTED;
			}
		}
		found = *ex;
		goto found_extent;
	}
	if (unlikely(*logical < ee_block + (zid4_lblk_t)ee_len)) {
		ZID4_ERROR_INODE(inode, "logical %d < ee_block %d + ee_len %d!", *logical, ee_block, ee_len);
		return -EFSCORRUPTED;
	}
	if (ex != EXT_LAST_EXTENT(path[depth].p_hdr)) {
		found = ex[1];
		goto found_extent;
	}
	// Climbs to a level with an entry to the right; if there is none, the path's extent is the
	// last in the tree.
	while (--depth >= 0)
		if (path[depth].p_idx != EXT_LAST_INDEX(path[depth].p_hdr))
			break;
	if (depth < 0)
		return 0;
	{
		/* Down the next subtree along its first entries. */
		struct zid4_extent_idx ix = path[depth].p_idx[1];
		// In a tree of depth 2 with the climb stopped at the root, one node of depth 1 is read
		// here and the leaf after the loop. ix is a copy, so each buffer can go before the next is
		// read.
		while (++depth < path->p_depth) {
			struct buffer_head *bh = read_extent_tree_block(inode, &ix, path->p_depth - depth, 0);
			if (IS_ERR(bh))
				return (int)PTR_ERR(bh);
			ix = *EXT_FIRST_INDEX(ext_block_hdr(bh));
			brelse(bh);
		}
		struct buffer_head *bh = read_extent_tree_block(inode, &ix, 0, 0);
		if (IS_ERR(bh))
			return (int)PTR_ERR(bh);
		found = *EXT_FIRST_EXTENT(ext_block_hdr(bh));
		brelse(bh);
	}
found_extent:
	*logical = le32_to_cpu(found.ee_block);
	*phys = zid4_ext_pblock(&found);
	if (ret_ex)
		*ret_ex = found;
	return 1;
}

// Finds the last mapped block left of *logical, which is the end of the path's extent: logical
// 100, length 10, physical 5000 gives 109 and 5009 for block 120. It returns 0 with or without a
// result; *phys stays 0 and *logical unchanged when nothing lies to the left.
int zid4_ext_search_left(struct inode *inode, struct zid4_ext_path *path, zid4_lblk_t *logical, zid4_fsblk_t *phys)
{
	if (unlikely(path == nullptr)) {
		ZID4_ERROR_INODE(inode, "path == NULL *logical %d!", *logical);
		return -EFSCORRUPTED;
	}
	int depth = path->p_depth;
	*phys = 0;
	if (depth == 0 && path->p_ext == nullptr)
		return 0;
	struct zid4_extent *ex = path[depth].p_ext;
	zid4_lblk_t ee_block = le32_to_cpu(ex->ee_block);
	int ee_len = zid4_ext_get_actual_len(ex);
	if (*logical < ee_block) {
		if (unlikely(EXT_FIRST_EXTENT(path[depth].p_hdr) != ex)) {
			ZID4_ERROR_INODE(inode, "EXT_FIRST_EXTENT != ex *logical %d ee_block %d!", *logical, ee_block);
			return -EFSCORRUPTED;
		}
		while (--depth >= 0) {
			struct zid4_extent_idx *ix = path[depth].p_idx;
			if (unlikely(ix != EXT_FIRST_INDEX(path[depth].p_hdr))) {
				ZID4_ERROR_INODE(inode, "ix (%d) != EXT_FIRST_INDEX (%d) (depth %d)!",
						 ix ? le32_to_cpu(ix->ei_block) : 0,
						 le32_to_cpu(EXT_FIRST_INDEX(path[depth].p_hdr)->ei_block), depth);
				return -EFSCORRUPTED;
			}
		}
		return 0;
	}
	// The search is for an unmapped block, so one inside the extent means that path and *logical
	// do not belong together.
	if (unlikely(*logical < ee_block + (zid4_lblk_t)ee_len)) {
		ZID4_ERROR_INODE(inode, "logical %d < ee_block %d + ee_len %d!", *logical, ee_block, ee_len);
		return -EFSCORRUPTED;
	}
	*logical = ee_block + (zid4_lblk_t)ee_len - 1;
	*phys = zid4_ext_pblock(ex) + (zid4_fsblk_t)ee_len - 1;
	return 0;
}
