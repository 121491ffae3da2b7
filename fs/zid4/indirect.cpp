/*
 * Files mapped without extents: twelve direct block numbers in the inode,
 * then single-, double- and triple-indirect blocks. A logical block is
 * found by its path of slots; a missing branch (indirect blocks and a data
 * run) is allocated, filled and then spliced in with one store, so that a
 * crash never leaves a slot naming a block that was not written.
 */
#include <korvu/buffer_head.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/string.h>
#include <korvu/zov2.h>
#include <trace/events/zid4.h>

#include "mballoc.h"
#include "zid4.h"

namespace {

// Maps a file's logical blocks to disk blocks through a tree of 32-bit slots, and grows that tree
// on demand. A lookup turns the block number into slot offsets, then walks them into a chain of
// links, each holding a slot's address, its value and the buffer it lies in. Where the walk stops
// early, the caller gets either the size of the hole or, with the create flag, a new branch. That
// branch is built detached from the tree and attached last, so a failure while building it leaves
// the existing slots untouched. The chain carries this state between the steps and holds buffer
// references until the mapping call ends.
constexpr int kIndBlock = ZID4_IND_BLOCK, kDindBlock = ZID4_IND_BLOCK + 1, kTindBlock = ZID4_IND_BLOCK + 2;

// The key is a copy of the slot in on-disk byte order, taken at lookup time; convert it before
// using it as a number.
void add_chain(Indirect *p, struct buffer_head *bh, __le32 *v)
{
	p->key = *(p->p = v);
	p->bh = bh;
}

// Handle values below the limit are not pointers, so this test has to pass before any field of the
// handle is read.
bool real_handle(struct zov2_journal_handle *handle) { return (unsigned long)handle >= ZID4_NOJOURNAL_MAX_REF_COUNT; }

/* A goal near what the file already has: the nearest mapped slot before
 * the missing one, else the indirect block itself, else the inode's. */
zid4_fsblk_t find_near(struct inode *inode, Indirect *ind)
{
	__le32 *start = ind->bh ? (__le32 *)ind->bh->b_data : ZID4_I(inode)->i_data;
	// Starts one before the missing slot and stays within the same array, either the indirect
	// block or the inode's own slots.
	for (__le32 *p = ind->p - 1; p >= start; p--)
		if (*p)
			return le32_to_cpu(*p);
	if (ind->bh)
		return ind->bh->b_blocknr;
	return zid4_inode_to_goal_block(inode);
}

zid4_fsblk_t find_goal(struct inode *inode, zid4_lblk_t block, Indirect *partial)
{
	(void)block;
	// Slots are 32 bits wide, so the goal is cut to that range.
	return find_near(inode, partial) & 0xFFFFFFFFu;
}

/* How many data blocks one call may allocate: up to the end of the
 * indirect block when a new one is needed, else the run of free slots. */
unsigned int blks_to_allocate(Indirect *branch, int k, unsigned int blks, int blocks_to_boundary)
{
	if (k > 0) {
		if (blks < (unsigned)blocks_to_boundary + 1)
			return blks;
		// The boundary counts the slots after the current one, hence the +1: with 959 left, a
		// request for 2000 is cut to 960.
		return (unsigned)blocks_to_boundary + 1;
	}
	// The first slot is already known to be empty, so counting starts at 1.
	unsigned int count = 1;
	while (count < blks && count <= (unsigned)blocks_to_boundary && le32_to_cpu(*(branch[0].p + count)) == 0)
		count++;
	return count;
}

// Allocates the missing indirect blocks and then the data run, leaving the top slot unwritten; its
// future value waits in branch[0].key for splice_branch().
int alloc_branch(struct zov2_journal_handle *handle, struct zid4_allocation_request *ar, int indirect_blks,
		 zid4_lblk_t *offsets, Indirect *branch)
{
	struct buffer_head *bh;
	zid4_fsblk_t b, new_blocks[4] = {};
	__le32 *p;
	int i, j, err, len = 1;
	// Each pass writes its new number into the block gained one pass earlier. With indirect_blks =
	// 2, pass 0 gets block A, pass 1 gets B and stores it in A, and pass 2 gets the data run and
	// stores it in B.
	for (i = 0; i <= indirect_blks; i++) {
		if (i == indirect_blks) {
			new_blocks[i] = zid4_mb_new_blocks(handle, ar, &err);
		} else {
			ar->goal = new_blocks[i] = zid4_new_meta_blocks(handle, ar->inode, ar->goal,
								       ar->flags & ZID4_MB_DELALLOC_RESERVED, nullptr,
								       &err);
		}
		if (err) {
			// This pass obtained nothing, so step back; the cleanup then frees only what earlier
			// passes got.
			i--;
			goto failed;
		}
		branch[i].key = cpu_to_le32((u32)new_blocks[i]);
		if (i == 0)
			continue;
		bh = branch[i].bh = bdev_getblk(ar->inode->i_sb->s_bdev, new_blocks[i - 1], (unsigned)ar->inode->i_sb->s_blocksize,
						  GFP_NOFS | __GFP_MOVABLE | __GFP_NOFAIL);
		if (unlikely(!bh)) {
			err = -ENOMEM;
			goto failed;
		}
		lock_buffer(bh);
		err = __zid4_journal_get_create_access(__func__, __LINE__, handle, ar->inode->i_sb, bh,
						       ZID4_JTR_NONE);
		if (err) {
			unlock_buffer(bh);
			goto failed;
		}
		// Every slot not filled below must read as a hole, and the block's old contents were never
		// read in.
		memset(bh->b_data, 0, bh->b_size);
		p = branch[i].p = (__le32 *)bh->b_data + offsets[i];
		b = new_blocks[i];
		// Only the lowest indirect block receives a whole run; those above it get a single slot.
		if (i == indirect_blks)
			len = (int)ar->len;
		for (j = 0; j < len; j++)
			*p++ = cpu_to_le32((u32)b++);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		err = __zid4_handle_dirty_metadata(__func__, __LINE__, handle, ar->inode, bh);
		if (err)
			goto failed;
	}
	return 0;
failed:
	if (i == indirect_blks) {
		/* The data run came back: give it back too. */
		zid4_free_blocks(handle, ar->inode, nullptr, new_blocks[i], ar->len, 0);
		i--;
	}
	for (; i >= 0; i--) {
		/* A block whose buffer exists may be in the journal: forget it. */
		zid4_free_blocks(handle, ar->inode, nullptr, new_blocks[i], 1,
				 branch[i + 1].bh ? ZID4_FREE_BLOCKS_FORGET : 0);
	}
	return err;
}

int splice_branch(struct zov2_journal_handle *handle, struct zid4_allocation_request *ar, Indirect *where,
		  int num)
{
	int err = 0;
	if (where->bh) {
		err = __zid4_journal_get_write_access(__func__, __LINE__, handle, ar->inode->i_sb, where->bh,
						      ZID4_JTR_NONE);
		if (err)
			goto err_out;
	}
	*where->p = where->key;
	/* Data only: the following slots take the rest of the run. */
	if (num == 0 && ar->len > 1) {
		// For key 5000 and length 3, the next two slots get 5001 and 5002. With num above 0,
		// alloc_branch() has already written the run into the lowest new block.
		zid4_fsblk_t current_block = le32_to_cpu(where->key) + 1;
		for (unsigned int i = 1; i < ar->len; i++)
			*(where->p + i) = cpu_to_le32((u32)current_block++);
	}
	// Without a buffer the slot lies in the inode itself, so the inode is what must be written
	// back.
	if (where->bh)
		err = __zid4_handle_dirty_metadata(__func__, __LINE__, handle, ar->inode, where->bh);
	else
		err = zid4_mark_inode_dirty(handle, ar->inode);
	if (err)
		goto err_out;
	return 0;
err_out:
	// Starts at 1 because where[0].bh, if set, belongs to a block that was in the tree before.
	for (int i = 1; i <= num; i++)
		zid4_free_blocks(handle, ar->inode, where[i].bh, 0, 1, ZID4_FREE_BLOCKS_FORGET);
	zid4_free_blocks(handle, ar->inode, nullptr, le32_to_cpu(where[num].key), ar->len, 0);
	return err;
}

} // namespace

extern "C" {

// Returns the path's depth, 1 to 4, or 0 if the block is out of reach. Each test subtracts the
// range before it, so their order matters. With 1024 slots per block, block 1100 becomes 1088,
// then 64, giving the path kDindBlock, 0, 64 and a boundary of 959.
int zid4_block_to_path(struct inode *inode, zid4_lblk_t i_block, zid4_lblk_t offsets[4], int *boundary)
{
	int ptrs = 1 << ZID4_SB(inode->i_sb)->s_addr_per_block_bits;
	int ptrs_bits = ZID4_SB(inode->i_sb)->s_addr_per_block_bits;
	const long direct_blocks = ZID4_NDIR_BLOCKS, indirect_blocks = ptrs, double_blocks = (1l << (ptrs_bits * 2));
	int n = 0, final = 0;
	long b = (long)i_block;
	if (b < direct_blocks) {
		offsets[n++] = (zid4_lblk_t)b;
		final = (int)direct_blocks;
	} else if ((b -= direct_blocks) < indirect_blocks) {
		offsets[n++] = kIndBlock;
		offsets[n++] = (zid4_lblk_t)b;
		final = ptrs;
	} else if ((b -= indirect_blocks) < double_blocks) {
		offsets[n++] = kDindBlock;
		offsets[n++] = (zid4_lblk_t)(b >> ptrs_bits);
		offsets[n++] = (zid4_lblk_t)(b & (ptrs - 1));
		final = ptrs;
	} else if (((b -= double_blocks) >> (ptrs_bits * 2)) < ptrs) {
		offsets[n++] = kTindBlock;
		offsets[n++] = (zid4_lblk_t)(b >> (ptrs_bits * 2));
		offsets[n++] = (zid4_lblk_t)((b >> ptrs_bits) & (ptrs - 1));
		offsets[n++] = (zid4_lblk_t)(b & (ptrs - 1));
		final = ptrs;
	} else {
		zid4_warning(inode->i_sb, "block %lu > max in inode %lu", (unsigned long)i_block, inode->i_ino);
	}
	// On a depth of 0 this value is meaningless, so check the depth first.
	if (boundary)
		*boundary = final - 1 - (int)(b & (ptrs - 1));
	return n;
}

// Returns null when the whole path is mapped. Otherwise it returns the last link reached: with
// *err at 0 its slot is empty, else the walk failed below it. Buffers in the chain stay referenced
// for the caller to release.
Indirect *zid4_get_branch(struct inode *inode, int depth, zid4_lblk_t *offsets, Indirect chain[4], int *err)
{
	struct super_block *sb = inode->i_sb;
	Indirect *p = chain;
	struct buffer_head *bh;
	unsigned int key;
	int ret = -EIO;

	*err = 0;
	add_chain(chain, nullptr, ZID4_I(inode)->i_data + *offsets);
	if (!p->key)
		goto no_block;
	while (--depth) {
		key = le32_to_cpu(p->key);
		// Checked before the number is used to look up a buffer.
		if (key > zid4_blocks_count(ZID4_SB(sb)->s_es)) {
			ret = -EFSCORRUPTED;
			goto failure;
		}
		bh = bdev_getblk(sb->s_bdev, key, (unsigned)sb->s_blocksize, __GFP_MOVABLE | GFP_NOFS | __GFP_NOFAIL);
		if (unlikely(!bh)) {
			ret = -ENOMEM;
			goto failure;
		}
		if (!bh_uptodate_or_lock(bh)) {
			if (zid4_read_bh(bh, 0, nullptr, false) < 0) {
				// This buffer has not joined the chain, so the caller's cleanup would not release
				// it.
				put_bh(bh);
				goto failure;
			}
			/* A block read now is checked once, entry by entry. */
			if (zid4_check_blockref("zid4_get_branch", __LINE__, inode, (__le32 *)bh->b_data,
						(unsigned)(bh->b_size / sizeof(__le32)))) {
				put_bh(bh);
				goto failure;
			}
		}
		add_chain(++p, bh, (__le32 *)bh->b_data + *++offsets);
		if (!p->key)
			goto no_block;
	}
	return nullptr;
failure:
	*err = ret;
no_block:
	return p;
}

int zid4_ind_map_blocks(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_map_blocks *map,
			int flags)
{
	struct zid4_allocation_request ar = {};
	// This is the result returned when the block is beyond the mappable range.
	int err = -EIO;
	zid4_lblk_t offsets[4];
	Indirect chain[4] = {};
	Indirect *partial;
	int indirect_blks;
	int blocks_to_boundary = 0;
	int depth;
	unsigned int count = 0;
	zid4_fsblk_t first_block = 0;

	trace_zid4_ind_map_blocks_enter(inode, map->m_lblk, map->m_len, (unsigned)flags);
	depth = zid4_block_to_path(inode, map->m_lblk, offsets, &blocks_to_boundary);
	if (depth == 0)
		goto out;
	partial = zid4_get_branch(inode, depth, offsets, chain, &err);

	if (!partial) {
		first_block = le32_to_cpu(chain[depth - 1].key);
		count++;
		// Extends the run only while disk blocks are consecutive and the slots stay in the same
		// array.
		while (count < map->m_len && count <= (unsigned)blocks_to_boundary) {
			zid4_fsblk_t blk = le32_to_cpu(*(chain[depth - 1].p + count));
			if (blk == first_block + count)
				count++;
			else
				break;
		}
		goto got_it;
	}

	if (!(flags & ZID4_GET_BLOCKS_CREATE)) {
		/* A hole: from the missing step to the end of its subtree. */
		unsigned epb = 1u << ZID4_SB(inode->i_sb)->s_addr_per_block_bits;
		// With 1024 slots per block, depth 3, the top slot empty and lower offsets 0 and 64, count
		// goes 1023, then 1023 * 1024 + 959, and finally 1048512: the rest of that subtree.
		count = 0;
		for (int i = (int)(partial - chain) + 1; i < depth; i++)
			count = count * epb + (epb - offsets[i] - 1);
		count++;
		map->m_pblk = 0;
		map->m_len = count < map->m_len ? count : map->m_len;
		goto cleanup;
	}
	if (err == -EIO)
		goto cleanup;

	if (ZID4_HAS_RO_COMPAT(ZID4_SB(inode->i_sb)->s_es, ZID4_FEATURE_RO_COMPAT_BIGALLOC)) {
		__zid4_error_inode(inode, __func__, __LINE__, 0, EFSCORRUPTED,
				   "Can't allocate blocks for non-extent mapped inodes with bigalloc");
		err = -EFSCORRUPTED;
		goto out;
	}

	ar.inode = inode;
	ar.logical = map->m_lblk;
	if (S_ISREG(inode->i_mode))
		ar.flags = ZID4_MB_HINT_DATA;
	if (flags & ZID4_GET_BLOCKS_DELALLOC)
		ar.flags |= ZID4_MB_DELALLOC_RESERVED;
	if (flags & ZID4_GET_BLOCKS_METADATA_NOFAIL)
		ar.flags |= ZID4_MB_USE_RESERVED;
	ar.goal = find_goal(inode, map->m_lblk, partial);

	// Counts the levels below the missing slot: depth 3 with the gap at chain[1] needs one new
	// indirect block.
	indirect_blks = (int)((chain + depth) - partial - 1);
	ar.len = blks_to_allocate(partial, indirect_blks, map->m_len, blocks_to_boundary);
	err = alloc_branch(handle, &ar, indirect_blks, offsets + (partial - chain), partial);
	if (!err)
		err = splice_branch(handle, &ar, partial, indirect_blks);
	if (err)
		goto cleanup;

	map->m_flags |= ZID4_MAP_NEW;
	if (real_handle(handle) && !handle->h_aborted && handle->h_transaction) {
		ZID4_I(inode)->i_sync_tid = handle->h_transaction->t_tid;
		ZID4_I(inode)->i_datasync_tid = handle->h_transaction->t_tid;
	}
	count = ar.len;
	/* The new branch's buffers are released with the chain below. */
	first_block = le32_to_cpu(chain[depth - 1].key);
got_it:
	map->m_flags |= ZID4_MAP_MAPPED;
	map->m_pblk = first_block;
	map->m_len = count;
	// A run that uses the last slot has count equal to the boundary plus 1; the next logical block
	// then needs a different path.
	if (count > (unsigned)blocks_to_boundary)
		map->m_flags |= ZID4_MAP_BOUNDARY;
	err = (int)count;
	// Points at the deepest link so that the cleanup covers the full chain; it stops before
	// chain[0], which never has a buffer.
	partial = chain + depth - 1;
cleanup:
	while (partial > chain) {
		brelse(partial->bh);
		partial--;
	}
out:
	trace_zid4_ind_map_blocks_exit(inode, (unsigned)flags, map, err);
	return err;
}

// One indirect block per full or partial group of slots, plus a fixed 4: 2000 blocks at 1024 slots
// each give 2 + 4 = 6.
int zid4_ind_trans_blocks(struct inode *inode, int nrblocks)
{
	return DIV_ROUND_UP(nrblocks, 1 << ZID4_SB(inode->i_sb)->s_addr_per_block_bits) + 4;
}

} // extern "C"
