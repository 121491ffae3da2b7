/*
 * Freeing blocks of files mapped by indirect blocks: everything past a new
 * end of file, or a range inside it. The tree is walked bottom-up; data
 * blocks go in contiguous runs, indirect blocks once emptied, and a slot is
 * cleared only after the block it named was freed, so that a handle
 * restarted half way leaves a consistent tree. Damaged entries are reported
 * and skipped so that as much as possible is freed.
 */
#include <korvu/buffer_head.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/string.h>
#include <korvu/zov2.h>

#include "mballoc.h"
#include "zid4.h"

namespace {

// The three slots of i_data after the direct ones, each the root of a tree one level deeper than
// the one before.
constexpr int kIndBlock = ZID4_IND_BLOCK, kDindBlock = ZID4_IND_BLOCK + 1, kTindBlock = ZID4_IND_BLOCK + 2;
constexpr int kReserveCredits = 12;

// Without a journal the handle is a small count cast to a pointer, so its value is compared before
// anything reads through it.
bool real_handle(struct zov2_journal_handle *handle) { return (unsigned long)handle >= ZID4_NOJOURNAL_MAX_REF_COUNT; }

// The real_handle() test has to come first because a no-journal handle points at no structure.
// Such a handle counts as not aborted, and a real one that has lost its transaction counts as
// aborted.
bool handle_aborted(struct zov2_journal_handle *handle)
{
	return real_handle(handle) && (handle->h_aborted || !handle->h_transaction ||
				       is_journal_aborted(handle->h_transaction->t_journal));
}

unsigned addr_per_block(struct inode *inode) { return 1u << ZID4_SB(inode->i_sb)->s_addr_per_block_bits; }

// An empty range gives true, so a slot at the very start of a block has nothing before it that
// must survive.
bool all_zeroes(__le32 *p, __le32 *q)
{
	while (p < q)
		if (*p++)
			return false;
	return true;
}

bool journals_data(struct inode *inode) { return zid4_inode_journal_mode(inode) == ZID4_INODE_JOURNAL_DATA_MODE; }

// Element "to" is excluded. Callers pass chain itself, whose first element is a slot in the inode
// and has no buffer to release.
void release_chain(Indirect *from, Indirect *to)
{
	for (Indirect *p = from; p > to; p--)
		brelse(p->bh);
}

} // namespace

extern "C" {

/* The credits one truncation step asks for. */
static int truncate_credits(struct inode *inode)
{
	// i_blocks counts 512-byte units. With 4096-byte blocks, 800 units shift down by 3 to 100
	// blocks, which the upper limit then cuts to 64.
	unsigned long needed = (unsigned long)(inode->i_blocks >> (inode->i_sb->s_blocksize_bits - 9));
	if (needed < 2)
		needed = 2;
	if (needed > 64)
		needed = 64;
	return (int)ZID4_DATA_TRANS_BLOCKS(inode->i_sb) + (int)needed;
}

// Returns 0 when work may go on and a negative error otherwise. The caller must hold i_data_sem
// for writing, because a restart drops and retakes it. bh is the block whose slots are being
// cleared, or null if there is none to carry over.
int zid4_ind_truncate_ensure_credits(struct zov2_journal_handle *handle, struct inode *inode,
				     struct buffer_head *bh, int revoke_creds)
{
	int ret = __zid4_journal_ensure_credits(handle, kReserveCredits, truncate_credits(inode), revoke_creds);
	// Zero means the handle has enough credits now, a negative value is an error, and a positive
	// one leads to the restart below.
	if (ret <= 0)
		return ret;
	// Slots cleared by earlier runs belong to the transaction about to end. Without this they
	// could miss the commit that records their blocks as free.
	if (bh) {
		ret = __zid4_handle_dirty_metadata(__func__, __LINE__, handle, inode, bh);
		if (unlikely(ret))
			return ret;
	}
	ret = zid4_mark_inode_dirty(handle, inode);
	if (unlikely(ret))
		return ret;
	/* Everything so far is in the handle: commit it and go on. */
	zid4_discard_preallocations(inode);
	// A restart may wait for other handles to finish, and one of their owners may be waiting for
	// i_data_sem, so holding it here could deadlock.
	up_write(&ZID4_I(inode)->i_data_sem);
	ret = zov2__journal_restart(handle, truncate_credits(inode), revoke_creds, GFP_NOFS);
	down_write(&ZID4_I(inode)->i_data_sem);
	if (ret)
		return ret;
	// Write access holds for one transaction. After the restart it must be asked for again before
	// the caller clears more slots.
	if (bh) {
		ret = __zid4_journal_get_write_access(__func__, __LINE__, handle, inode->i_sb, bh, ZID4_JTR_NONE);
		if (unlikely(ret))
			return ret;
	}
	return 0;
}

// Returns 0 when the run was freed, 1 when it was reported as invalid and left alone, and a
// negative error when the handle cannot go on. The slot range may be longer than count: slots 100,
// 0, 101 are one run of two blocks over three slots.
int zid4_clear_blocks(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *bh,
		      zid4_fsblk_t block_to_free, unsigned long count, __le32 *first, __le32 *last)
{
	// Blocks of directories, symlinks and attribute inodes are freed as metadata. They and
	// journaled data also carry the forget flag, since the journal may still hold copies of them.
	int flags = ZID4_FREE_BLOCKS_VALIDATED;
	if (S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode) || zid4_test_inode_flag(inode, ZID4_INODE_EA_INODE))
		flags |= ZID4_FREE_BLOCKS_FORGET | ZID4_FREE_BLOCKS_METADATA;
	else if (journals_data(inode))
		flags |= ZID4_FREE_BLOCKS_FORGET;
	if (!zid4_inode_block_valid(inode, block_to_free, (unsigned)count)) {
		__zid4_error_inode(inode, __func__, __LINE__, block_to_free, EFSCORRUPTED,
				   "attempt to clear invalid blocks %llu len %lu", (unsigned long long)block_to_free,
				   count);
		return 1;
	}
	int revoke = 0;
	// The sum allows for a partly used cluster at both ends of the run: 10 blocks with a cluster
	// ratio of 16 ask for 10 + 2 * 15 = 40 revoke credits.
	if (journals_data(inode) && test_opt(inode->i_sb, DATA_FLAGS) != ZID4_MOUNT_JOURNAL_DATA)
		revoke = (int)count + 2 * ((int)ZID4_SB(inode->i_sb)->s_cluster_ratio - 1);
	// This comes before the slots are touched because it may restart the handle. No credit request
	// stands between clearing the slots and freeing the blocks.
	int err = zid4_ind_truncate_ensure_credits(handle, inode, bh, revoke);
	if (err < 0) {
		__zid4_std_error(inode->i_sb, __func__, __LINE__, err);
		return err;
	}
	for (__le32 *p = first; p < last; p++)
		*p = 0;
	zid4_free_blocks(handle, inode, nullptr, block_to_free, count, flags);
	return 0;
}

// Collects slots into runs of consecutive block numbers and hands a run on when the next number
// does not fit. For 100, 101, 102, 200 the loop clears 100 with count 3, and the call after the
// loop clears 200. this_bh is null when the slots lie in the inode.
void zid4_free_data(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *this_bh,
		    __le32 *first, __le32 *last)
{
	zid4_fsblk_t block_to_free = 0;
	unsigned long count = 0;
	__le32 *block_to_free_p = nullptr;
	int err;
	if (this_bh) {
		// If the slots cannot be changed under the journal, nothing may be freed, or the block on
		// disk would go on naming freed blocks.
		err = __zid4_journal_get_write_access(__func__, __LINE__, handle, inode->i_sb, this_bh, ZID4_JTR_NONE);
		if (err)
			return;
	}
	err = 0;
	for (__le32 *p = first; p < last; p++) {
		zid4_fsblk_t nr = le32_to_cpu(*p);
		if (!nr)
			continue;
		if (count == 0) {
			block_to_free = nr;
			block_to_free_p = p;
			count = 1;
		} else if (nr == block_to_free + count) {
			count++;
		} else {
			err = zid4_clear_blocks(handle, inode, this_bh, block_to_free, count, block_to_free_p, p);
			if (err)
				break;
			block_to_free = nr;
			block_to_free_p = p;
			count = 1;
		}
	}
	if (!err && count > 0)
		err = zid4_clear_blocks(handle, inode, this_bh, block_to_free, count, block_to_free_p, last);
	// A negative error ends here. The value 1 goes on, so that slots cleared by earlier runs are
	// still marked dirty.
	if (err < 0)
		return;
	if (this_bh) {
		/* Its own contents freed it from the journal if it named
		 * itself: the tree has a loop. */
		if (!real_handle(handle) || buffer_jbd(this_bh))
			__zid4_handle_dirty_metadata(__func__, __LINE__, handle, inode, this_bh);
		else
			__zid4_error_inode(inode, __func__, __LINE__, 0, EFSCORRUPTED,
					   "circular indirect block detected at block %llu",
					   (unsigned long long)this_bh->b_blocknr);
	}
}

// depth is the number of indirect levels below the given slots, and 0 means they name data blocks.
// For deeper slots the contents of the named block go first, then the block, then the slot. The
// test lowers depth, so from there on it is the children's value.
void zid4_free_branches(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *parent_bh,
			__le32 *first, __le32 *last, int depth)
{
	if (handle_aborted(handle))
		return;
	if (depth-- == 0) {
		zid4_free_data(handle, inode, parent_bh, first, last);
		return;
	}
	unsigned addr_per = addr_per_block(inode);
	__le32 *p = last;
	// Slots are taken from the end, so a walk cut short leaves the front of the range mapped.
	while (--p >= first) {
		zid4_fsblk_t nr = le32_to_cpu(*p);
		if (!nr)
			continue;
		if (!zid4_inode_block_valid(inode, nr, 1)) {
			__zid4_error_inode(inode, __func__, __LINE__, nr, EFSCORRUPTED,
					   "invalid indirect mapped block %lu (level %d)", (unsigned long)nr, depth);
			break;
		}
		struct buffer_head *bh = zid4_sb_bread_nofail(inode->i_sb, nr);
		if (IS_ERR(bh)) {
			__zid4_error_inode(inode, __func__, __LINE__, nr, (int)-PTR_ERR(bh), "Read failure");
			continue;
		}
		zid4_free_branches(handle, inode, bh, (__le32 *)bh->b_data, (__le32 *)bh->b_data + addr_per, depth);
		brelse(bh);
		// With the handle aborted the contents may be only partly freed, so the block that names
		// them has to stay.
		if (handle_aborted(handle))
			return;
		// parent_bh need not be carried over a restart: its earlier clears were marked dirty at
		// once, and access to it is asked for again below.
		if (zid4_ind_truncate_ensure_credits(handle, inode, nullptr, (int)ZID4_SB(inode->i_sb)->s_cluster_ratio) <
		    0)
			return;
		zid4_free_blocks(handle, inode, nullptr, nr, 1, ZID4_FREE_BLOCKS_METADATA | ZID4_FREE_BLOCKS_FORGET);
		// With a null parent the slot is in the inode or is a local copy, and clearing the inode's
		// slot is left to the caller.
		if (parent_bh &&
		    !__zid4_journal_get_write_access(__func__, __LINE__, handle, inode->i_sb, parent_bh, ZID4_JTR_NONE)) {
			*p = 0;
			__zid4_handle_dirty_metadata(__func__, __LINE__, handle, inode, parent_bh);
		}
	}
}

// Finds the lowest block on the path to offsets that has to survive. A nonzero *top is the root of
// a branch to free whole, and the result points at its slot. Otherwise the caller goes on from the
// slot after the result's p.
Indirect *zid4_find_shared(struct inode *inode, int depth, zid4_lblk_t offsets[4], Indirect chain[4], __le32 *top)
{
	Indirect *partial, *p;
	int k, err;
	*top = 0;
	// Trailing zero offsets mean the boundary is the first block of a subtree, which then goes as
	// a whole. Offsets {kIndBlock, 0} reduce k to 1, and *top can become the root of the single
	// indirect tree.
	for (k = depth; k > 1 && !offsets[k - 1]; k--)
		;
	partial = zid4_get_branch(inode, k, offsets, chain, &err);
	if (!partial)
		partial = chain + k - 1;
	/* The branch grew during the walk: nothing of it is detached. */
	if (!partial->key && *partial->p)
		goto no_top;
	// Climbs while nothing precedes the slot in its block, since such a block would be left empty.
	for (p = partial; (p > chain) && all_zeroes((__le32 *)p->bh->b_data, p->p); p--)
		;
	// Callers free from p + 1 on, so stepping back makes the boundary slot part of that tail: slot
	// 5 becomes 4, and 5 onward is freed.
	if (p == chain + k - 1 && p > chain) {
		p->p--;
	} else {
		*top = *p->p;
		/* The caller clears the slot. */
	}
	// Buffers below the result are released here. The caller owns those from the result up to, but
	// not including, chain[0].
	while (partial > p) {
		brelse(partial->bh);
		partial--;
	}
no_top:
	return partial;
}

// The caller must hold i_data_sem for writing, as the credit requests made on the way down may
// drop and retake it.
void zid4_ind_truncate(struct zov2_journal_handle *handle, struct inode *inode)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	__le32 *i_data = ei->i_data;
	unsigned addr_per = addr_per_block(inode);
	zid4_lblk_t offsets[4];
	Indirect chain[4] = {};
	Indirect *partial;
	__le32 nr = 0;
	int n = 0;
	unsigned blocksize = (unsigned)inode->i_sb->s_blocksize;
	// Rounds up, so a partly used block stays. A size of 5000 with 4096-byte blocks gives 2, and
	// blocks 0 and 1 are kept.
	zid4_lblk_t last_block = (zid4_lblk_t)((inode->i_size + blocksize - 1) >> inode->i_sb->s_blocksize_bits);
	zid4_lblk_t max_block =
		(zid4_lblk_t)((ZID4_SB(inode->i_sb)->s_bitmap_maxbytes + blocksize - 1) >> inode->i_sb->s_blocksize_bits);

	if (last_block != max_block) {
		n = zid4_block_to_path(inode, last_block, offsets, nullptr);
		if (n == 0)
			return;
	}
	zid4_es_remove_extent(inode, last_block, ZID4_MAX_LOGICAL_BLOCK - last_block);
	// Set before anything is freed, because a restart on the way commits the inode and it should
	// then carry the new size.
	ei->i_disksize = inode->i_size;
	if (last_block == max_block)
		return;
	if (n == 1) {
		zid4_free_data(handle, inode, nullptr, i_data + offsets[0], i_data + ZID4_NDIR_BLOCKS);
		goto do_indirects;
	}
	partial = zid4_find_shared(inode, n, offsets, chain, &nr);
	if (nr) {
		if (partial == chain) {
			/* The shared branch hangs from the inode itself. */
			zid4_free_branches(handle, inode, nullptr, &nr, &nr + 1, (int)(chain + n - 1 - partial));
			*partial->p = 0;
		} else {
			// The parent buffer is passed along, so the slot is cleared there and not by this
			// function.
			zid4_free_branches(handle, inode, partial->bh, partial->p, partial->p + 1,
					   (int)(chain + n - 1 - partial));
		}
	}
	/* Up the path: everything after the slot in each block goes. */
	while (partial > chain) {
		// The last argument is the number of levels left below this block. With n = 3, chain + 2
		// gives 0 (data blocks) and chain + 1 gives 1 (indirect blocks).
		zid4_free_branches(handle, inode, partial->bh, partial->p + 1, (__le32 *)partial->bh->b_data + addr_per,
				   (int)(chain + n - 1 - partial));
		brelse(partial->bh);
		partial--;
	}
do_indirects:
	// Entry is just after the tree that holds the new end, and the later trees follow by falling
	// through. A direct offset takes the default and frees all three.
	switch (offsets[0]) {
	default:
		nr = i_data[kIndBlock];
		if (nr) {
			zid4_free_branches(handle, inode, nullptr, &nr, &nr + 1, 1);
			i_data[kIndBlock] = 0;
		}
		[[fallthrough]];
	case kIndBlock:
		nr = i_data[kDindBlock];
		if (nr) {
			zid4_free_branches(handle, inode, nullptr, &nr, &nr + 1, 2);
			i_data[kDindBlock] = 0;
		}
		[[fallthrough]];
	case kDindBlock:
		nr = i_data[kTindBlock];
		if (nr) {
			zid4_free_branches(handle, inode, nullptr, &nr, &nr + 1, 3);
			i_data[kTindBlock] = 0;
		}
		[[fallthrough]];
	case kTindBlock:;
	}
}

// Frees blocks from start up to but not including end. Failures below are reported where they
// happen, and the result is 0 on all paths. As in truncation, i_data_sem must be held for writing.
int zid4_ind_remove_space(struct zov2_journal_handle *handle, struct inode *inode, zid4_lblk_t start,
			  zid4_lblk_t end)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	__le32 *i_data = ei->i_data;
	unsigned addr_per = addr_per_block(inode);
	zid4_lblk_t offsets[4], offsets2[4];
	Indirect chain[4] = {}, chain2[4] = {};
	Indirect *partial, *partial2;
	Indirect *p = nullptr, *p2 = nullptr;
	zid4_lblk_t max_block;
	__le32 nr = 0, nr2 = 0;
	int n = 0, n2 = 0;
	unsigned blocksize = (unsigned)inode->i_sb->s_blocksize;

	max_block =
		(zid4_lblk_t)((ZID4_SB(inode->i_sb)->s_bitmap_maxbytes + blocksize - 1) >> inode->i_sb->s_blocksize_bits);
	if (end >= max_block)
		end = max_block;
	if ((start >= end) || (start > max_block))
		return 0;
	n = zid4_block_to_path(inode, start, offsets, nullptr);
	n2 = zid4_block_to_path(inode, end, offsets2, nullptr);
	BUG_ON(n > n2);

	if ((n == 1) && (n == n2)) {
		zid4_free_data(handle, inode, nullptr, i_data + offsets[0], i_data + offsets2[0]);
		return 0;
	} else if (n2 > n) {
		if (n == 1) {
			zid4_free_data(handle, inode, nullptr, i_data + offsets[0], i_data + ZID4_NDIR_BLOCKS);
			goto end_range;
		}
		partial = p = zid4_find_shared(inode, n, offsets, chain, &nr);
		if (nr) {
			if (partial == chain) {
				zid4_free_branches(handle, inode, nullptr, &nr, &nr + 1, (int)(chain + n - 1 - partial));
				*partial->p = 0;
			} else {
				zid4_free_branches(handle, inode, partial->bh, partial->p, partial->p + 1,
						   (int)(chain + n - 1 - partial));
			}
		}
		// partial moves up without releasing buffers. p keeps the lowest element so that
		// release_chain() can drop them at the end.
		while (partial > chain) {
			zid4_free_branches(handle, inode, partial->bh, partial->p + 1,
					   (__le32 *)partial->bh->b_data + addr_per, (int)(chain + n - 1 - partial));
			partial--;
		}
	end_range:
		partial2 = p2 = zid4_find_shared(inode, n2, offsets2, chain2, &nr2);
		if (nr2) {
			// end is exclusive, so here it is the first block of its tree and nothing in that tree
			// is to go.
			if (partial2 == chain2)
				goto do_indirects;
		} else {
			// The slot found lies before end and belongs to the range, so the exclusive bound
			// moves one past it.
			partial2->p++;
		}
		while (partial2 > chain2) {
			zid4_free_branches(handle, inode, partial2->bh, (__le32 *)partial2->bh->b_data, partial2->p,
					   (int)(chain2 + n2 - 1 - partial2));
			partial2--;
		}
		goto do_indirects;
	}

	/* Both ends at the same depth. */
	partial = p = zid4_find_shared(inode, n, offsets, chain, &nr);
	partial2 = p2 = zid4_find_shared(inode, n2, offsets2, chain2, &nr2);
	// If both paths agree down to the higher of the two levels, the branch in nr also holds blocks
	// at or after end and must not be freed whole.
	if (nr) {
		int level = (int)(partial - chain) < (int)(partial2 - chain2) ? (int)(partial - chain)
									      : (int)(partial2 - chain2);
		bool subtree = true;
		for (int i = 0; i <= level; i++) {
			if (offsets[i] != offsets2[i]) {
				subtree = false;
				break;
			}
		}
		if (!subtree) {
			if (partial == chain) {
				zid4_free_branches(handle, inode, nullptr, &nr, &nr + 1, (int)(chain + n - 1 - partial));
				*partial->p = 0;
			} else {
				zid4_free_branches(handle, inode, partial->bh, partial->p, partial->p + 1,
						   (int)(chain + n - 1 - partial));
			}
		}
	}
	if (!nr2)
		partial2->p++;
	while (partial > chain || partial2 > chain2) {
		int depth = (int)(chain + n - 1 - partial);
		int depth2 = (int)(chain2 + n2 - 1 - partial2);
		if (partial > chain && partial2 > chain2 && partial->bh->b_blocknr == partial2->bh->b_blocknr) {
			/* One block holds both ends: free what lies between. */
			zid4_free_branches(handle, inode, partial->bh, partial->p + 1, partial2->p,
					   (int)(chain + n - 1 - partial));
			goto cleanup;
		}
		// The side with fewer levels below it climbs first, and both climb when level. That way
		// they can meet in a shared block, where just the slots between them are freed.
		if (partial > chain && depth <= depth2) {
			zid4_free_branches(handle, inode, partial->bh, partial->p + 1,
					   (__le32 *)partial->bh->b_data + addr_per, (int)(chain + n - 1 - partial));
			partial--;
		}
		if (partial2 > chain2 && depth2 <= depth) {
			zid4_free_branches(handle, inode, partial2->bh, (__le32 *)partial2->bh->b_data, partial2->p,
					   (int)(chain2 + n2 - 1 - partial2));
			partial2--;
		}
	}
cleanup:
	release_chain(p, chain);
	release_chain(p2, chain2);
	return 0;

do_indirects:
	/* The trees wholly between the two ends. */
	switch (offsets[0]) {
	default:
		// n counts up to the depth of the tree considered next. With start in the direct blocks (n
		// = 1) and n2 = 3, the single indirect tree is freed, then n reaches 3 and the switch
		// ends.
		if (++n >= n2)
			break;
		nr = i_data[kIndBlock];
		if (nr) {
			zid4_free_branches(handle, inode, nullptr, &nr, &nr + 1, 1);
			i_data[kIndBlock] = 0;
		}
		[[fallthrough]];
	case kIndBlock:
		if (++n >= n2)
			break;
		nr = i_data[kDindBlock];
		if (nr) {
			zid4_free_branches(handle, inode, nullptr, &nr, &nr + 1, 2);
			i_data[kDindBlock] = 0;
		}
		[[fallthrough]];
	case kDindBlock:
		if (++n >= n2)
			break;
		nr = i_data[kTindBlock];
		if (nr) {
			zid4_free_branches(handle, inode, nullptr, &nr, &nr + 1, 3);
			i_data[kTindBlock] = 0;
		}
		[[fallthrough]];
	case kTindBlock:;
	}
	if (p)
		release_chain(p, chain);
	if (p2)
		release_chain(p2, chain2);
	return 0;
}

} // extern "C"
