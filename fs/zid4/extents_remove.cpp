/*
 * Removing a range of an extent-mapped file: the tree walked from the
 * right, extents shortened or deleted and their blocks freed, leaves and
 * index nodes that become empty removed, in a handle restarted whenever it
 * runs low. With clusters of several blocks, a cluster at the edge of the
 * range is freed only once no remaining extent shares it.
 */
#include <korvu/buffer_head.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/writeback.h>
#include <korvu/zov2.h>
#include <trace/events/zid4.h>

#include <korvu/guard.h>
#include <korvu/quotaops.h>

#include "mballoc.h"
#include "zid4.h"

/* The cluster at the edge of what a removal has freed so far. */
enum class Partial { initial, tofree, nofree };
// pclu is a physical cluster number, not a block. In state tofree the cluster's blocks have been
// removed but the cluster waits until the walk knows whether an extent further left shares it; in
// nofree a remaining extent holds it. lblk is set along with tofree and serves the pending
// reservation lookup.
struct partial_cluster {
	zid4_fsblk_t pclu;
	zid4_lblk_t lblk;
	Partial state;
};

namespace {

// As the end of a range this means truncation rather than a punched hole: no extent is split at
// the end, and a leaf loses its entries from the back without closing up.
constexpr zid4_lblk_t kEndOfFile = 0xFFFFFFFEu;
constexpr int kTruncateHandle = 5;

zid4_fsblk_t b2c(struct zid4_sb_info *sbi, zid4_fsblk_t b) { return ZID4_B2C(sbi, b); }
zid4_fsblk_t c2b(struct zid4_sb_info *sbi, zid4_fsblk_t c) { return ZID4_C2B(sbi, c); }

zid4_lblk_t ext_start(const struct zid4_extent *ex) { return le32_to_cpu(ex->ee_block); }
zid4_lblk_t ext_last(struct zid4_extent *ex) { return ext_start(ex) + (zid4_lblk_t)zid4_ext_get_actual_len(ex) - 1; }

int free_flags(struct inode *inode)
{
	// Blocks whose contents pass through the journal, metadata or journaled data, are freed with
	// the forget flag.
	if (S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode) || zid4_test_inode_flag(inode, ZID4_INODE_EA_INODE))
		return ZID4_FREE_BLOCKS_METADATA | ZID4_FREE_BLOCKS_FORGET;
	if (zid4_inode_journal_mode(inode) == ZID4_INODE_JOURNAL_DATA_MODE)
		return ZID4_FREE_BLOCKS_FORGET;
	return 0;
}

/* One whole cluster at the edge, given back to a delayed reservation when
 * one waited on it. */
void free_partial(struct zov2_journal_handle *handle, struct inode *inode, struct partial_cluster *partial)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	int flags = free_flags(inode);
	// Looked up before the free and kept, because zid4_rereserve_cluster() removes the pending
	// entry.
	bool rereserve = zid4_is_pending(inode, partial->lblk);
	if (rereserve)
		flags |= ZID4_FREE_BLOCKS_RERESERVE_CLUSTER;
	zid4_free_blocks(handle, inode, nullptr, c2b(sbi, partial->pclu), sbi->s_cluster_ratio, flags);
	if (rereserve)
		zid4_rereserve_cluster(inode, partial->lblk);
	partial->state = Partial::initial;
}

// Frees the blocks from..to, which must be the tail of ex, and leaves the extent itself for
// rm_leaf() to shorten. Calls must come from right to left, since partial carries what is known
// about the cluster at the left edge of the previous call.
int remove_blocks(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_extent *ex,
		  struct partial_cluster *partial, zid4_lblk_t from, zid4_lblk_t to)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	unsigned short ee_len = (unsigned short)zid4_ext_get_actual_len(ex);
	int flags = free_flags(inode);
	trace_zid4_remove_blocks(inode, ex, from, to, partial);

	if (from < ext_start(ex) || to != ext_last(ex)) {
		zid4_error(inode->i_sb, "strange request: removal(2) %u-%u from %u:%u", from, to, ext_start(ex), ee_len);
		return 0;
	}
	zid4_fsblk_t last_pblk = zid4_ext_pblock(ex) + ee_len - 1;
	// The walk moves left, so once this extent ends in another cluster, nothing further left can
	// share the remembered one.
	if (partial->state != Partial::initial && partial->pclu != b2c(sbi, last_pblk)) {
		if (partial->state == Partial::tofree)
			free_partial(handle, inode, partial);
		partial->state = Partial::initial;
	}
	// With 16 blocks per cluster, an extent 20..59 at 180..219 and from 30, num is 30 and pblk is
	// 190. The last cluster, 208..223, is freed whole just below, and 192..207 by the call after
	// it. Cluster 176..191 stays, as blocks 180..189 are still mapped.
	zid4_lblk_t num = ext_start(ex) + ee_len - from;
	zid4_fsblk_t pblk = zid4_ext_pblock(ex) + ee_len - num;

	/* A last cluster that the removal only partly covers, and that no
	 * remaining extent holds, goes whole. */
	if ((last_pblk & (sbi->s_cluster_ratio - 1)) != sbi->s_cluster_ratio - 1 &&
	    c2b(sbi, b2c(sbi, last_pblk)) >= pblk && partial->state != Partial::nofree) {
		int cflags = flags;
		bool rereserve = zid4_is_pending(inode, to);
		if (rereserve)
			cflags |= ZID4_FREE_BLOCKS_RERESERVE_CLUSTER;
		zid4_free_blocks(handle, inode, nullptr, c2b(sbi, b2c(sbi, last_pblk)), sbi->s_cluster_ratio, cflags);
		if (rereserve)
			zid4_rereserve_cluster(inode, to);
		partial->state = Partial::initial;
	}
	// Partly covered clusters at both ends are left out here: the last was dealt with above, and
	// the first may be shared with an extent further left.
	flags |= ZID4_FREE_BLOCKS_NOFREE_LAST_CLUSTER | ZID4_FREE_BLOCKS_NOFREE_FIRST_CLUSTER;
	zid4_free_blocks(handle, inode, nullptr, pblk, num, flags);

	if (partial->state != Partial::initial && partial->pclu != b2c(sbi, pblk))
		partial->state = Partial::initial;
	// The whole extent is gone but began inside a cluster, so that cluster's fate depends on the
	// next extent to the left. For an extent starting at 180 with 16 blocks per cluster, cluster
	// 11 becomes tofree. A nofree mark on the same cluster is kept, because a remaining extent on
	// the right still needs it.
	if ((pblk & (sbi->s_cluster_ratio - 1)) && ee_len == num) {
		if (partial->state == Partial::initial) {
			partial->pclu = b2c(sbi, pblk);
			partial->lblk = from;
			partial->state = Partial::tofree;
		}
	} else {
		partial->state = Partial::initial;
	}
	return 0;
}

// Removes start..end from one leaf, right to left, shortening or deleting an extent per round. It
// returns -EAGAIN when the walk has to begin again; extents handled by then are already gone from
// the leaf, so the new walk continues with what remains.
int rm_leaf(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_ext_path *path,
	    struct partial_cluster *partial, zid4_lblk_t start, zid4_lblk_t end)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	int err = 0, correct_index = 0;
	int depth = ext_depth(inode), credits, revoke_credits;
	struct zid4_extent_header *eh = path[depth].p_hdr;
	struct zid4_extent *ex;
	zid4_lblk_t a, b;
	unsigned int num;
	if (!path[depth].p_hdr)
		eh = ext_block_hdr(path[depth].p_bh);
	if (!path[depth].p_hdr)
		path[depth].p_hdr = eh;
	ex = path[depth].p_ext;
	if (!ex)
		ex = EXT_LAST_EXTENT(eh);
	zid4_lblk_t ex_ee_block = ext_start(ex);
	unsigned short ex_ee_len = (unsigned short)zid4_ext_get_actual_len(ex);
	trace_zid4_ext_rm_leaf(inode, start, ex, partial);

	while (ex >= EXT_FIRST_EXTENT(eh) && ex_ee_block + ex_ee_len > start) {
		bool unwritten = zid4_ext_is_unwritten(ex);
		path[depth].p_ext = ex;
		a = ex_ee_block > start ? ex_ee_block : start;
		// For an extent 10..19 and a range from 15 to the end of the file, a is 15, b is 19 and
		// num becomes 5, the length that stays.
		b = (zid4_lblk_t)(ex_ee_block + ex_ee_len - 1) < end ? ex_ee_block + ex_ee_len - 1 : end;
		if (end < ex_ee_block) {
			/* Stays whole: its first cluster is in use. */
			if (sbi->s_cluster_ratio > 1) {
				partial->pclu = b2c(sbi, zid4_ext_pblock(ex));
				partial->state = Partial::nofree;
			}
			ex--;
			ex_ee_block = ext_start(ex);
			ex_ee_len = (unsigned short)zid4_ext_get_actual_len(ex);
			continue;
		} else if (b != ex_ee_block + ex_ee_len - 1) {
			// remove_space() splits an extent that reaches past end before the walk, so an extent
			// met here must end within the range.
			__zid4_error_inode(inode, "zid4_ext_rm_leaf", __LINE__, 0, EFSCORRUPTED,
					   "can not handle truncate %u:%u on extent %u:%u", start, end, ex_ee_block,
					   ex_ee_block + ex_ee_len - 1);
			err = -EFSCORRUPTED;
			goto out;
		} else if (a != ex_ee_block) {
			num = a - ex_ee_block;
		} else {
			num = 0;
		}
		credits = 7 + 2 * (ex_ee_len / (int)sbi->s_blocks_per_group);
		// Removing the leaf's first extent can change the key under which the index nodes above
		// find the leaf, so credits for those levels are added.
		if (ex == EXT_FIRST_EXTENT(eh)) {
			correct_index = 1;
			credits += depth + 1;
		}
		credits += ZID4_QUOTA_TRANS_BLOCKS(inode->i_sb);
		revoke_credits = depth * (int)sbi->s_cluster_ratio;
		if (zid4_inode_journal_mode(inode) == ZID4_INODE_JOURNAL_DATA_MODE &&
		    (test_opt(inode->i_sb, DATA_FLAGS) != ZID4_MOUNT_JOURNAL_DATA))
			revoke_credits += (int)(b - a + 1) + 2 * ((int)sbi->s_cluster_ratio - 1);
		// Credits are secured before this extent is touched. A positive result is turned into
		// -EAGAIN, on which remove_space() drops its path and starts over.
		err = zid4_datasem_ensure_credits(handle, inode, credits, credits, revoke_credits);
		if (err) {
			if (err > 0)
				err = -EAGAIN;
			goto out;
		}
		err = zid4_ext_get_access(handle, inode, path + depth);
		if (err)
			goto out;
		err = remove_blocks(handle, inode, ex, partial, a, b);
		if (err)
			goto out;
		if (num == 0)
			zid4_ext_store_pblock(ex, 0);
		ex->ee_len = cpu_to_le16((u16)num);
		// Writing ee_len dropped the unwritten mark, which has to be put back or the remaining
		// blocks would read as written data. A length of zero gets no mark.
		if (unwritten && num)
			zid4_ext_mark_unwritten(ex);
		if (num == 0) {
			if (end != kEndOfFile) {
				/* A punched hole closes up the leaf. */
				memmove(ex, ex + 1, (size_t)(EXT_LAST_EXTENT(eh) - ex) * sizeof(struct zid4_extent));
				// EXT_LAST_EXTENT() still uses the old entry count here and so finds the vacated
				// slot; the count must be lowered afterwards.
				memset(EXT_LAST_EXTENT(eh), 0, sizeof(struct zid4_extent));
			}
			eh->eh_entries = cpu_to_le16((u16)(le16_to_cpu(eh->eh_entries) - 1));
		}
		err = zid4_ext_dirty(handle, inode, path + depth);
		if (err)
			goto out;
		ex--;
		ex_ee_block = ext_start(ex);
		ex_ee_len = (unsigned short)zid4_ext_get_actual_len(ex);
	}
	if (correct_index && eh->eh_entries)
		err = zid4_ext_correct_indexes(handle, inode, path);
	/* A cluster shared with the extent to the left stays. */
	if (partial->state == Partial::tofree && ex >= EXT_FIRST_EXTENT(eh)) {
		// When the leaf has run out of extents, this block is skipped and tofree is carried on to
		// the next leaf on the left, or to the end of remove_space().
		zid4_fsblk_t pblk = zid4_ext_pblock(ex) + ex_ee_len - 1;
		if (partial->pclu != b2c(sbi, pblk))
			free_partial(handle, inode, partial);
		partial->state = Partial::initial;
	}
	// A leaf without a buffer is the root inside the inode, which has no index entry to remove.
	if (err == 0 && eh->eh_entries == 0 && path[depth].p_bh != nullptr)
		err = zid4_ext_rm_idx(handle, inode, path, depth);
out:
	return err;
}

/* More entries to the left that the walk has not descended into. */
bool more_to_rm(struct zid4_ext_path *path)
{
	if (path->p_idx < EXT_FIRST_INDEX(path->p_hdr))
		return false;
	// p_block holds an entry count during the walk, not a block. With 4 entries it starts at 5, so
	// the first child is visited, and is then set to 4. If that child was removed, 3 differs from
	// 4 and the walk goes on; if it survived, start lies within it and nothing further left needs
	// removing.
	return le16_to_cpu(path->p_hdr->eh_entries) != path->p_block;
}

int remove_space(struct inode *inode, zid4_lblk_t start, zid4_lblk_t end)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	int depth = ext_depth(inode);
	struct zid4_ext_path *path = nullptr;
	struct partial_cluster partial = {};
	int i = 0, err = 0;

	struct zov2_journal_handle *handle = __zid4_journal_start_sb(
		inode, inode->i_sb, __LINE__, kTruncateHandle, depth + 1, 0, depth * (int)sbi->s_cluster_ratio);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);

// Reached again after -EAGAIN with the same handle. partial is deliberately not reset, or a
// cluster still waiting to be freed would be lost.
again:
	trace_zid4_ext_remove_space(inode, start, end, depth);
	if (end < kEndOfFile) {
		struct zid4_extent *ex;
		zid4_lblk_t ee_block, ex_end;
		path = zid4_find_extent(inode, end, nullptr, EX_NOCACHE | EX_NOFAIL);
		if (IS_ERR(path)) {
			__zid4_journal_stop(__FILE__, __LINE__, handle);
			return (int)PTR_ERR(path);
		}
		depth = ext_depth(inode);
		ex = path[depth].p_ext;
		if (!ex) {
			if (depth) {
				__zid4_error_inode(inode, "zid4_ext_remove_space", __LINE__, 0, EFSCORRUPTED,
						   "path[%d].p_hdr == NULL", depth);
				err = -EFSCORRUPTED;
			}
			goto out;
		}
		ee_block = ext_start(ex);
		ex_end = ext_last(ex);
		// Splitting at end + 1 makes end the last block of an extent, so rm_leaf() has to cut
		// tails only. Both halves keep the unwritten state of the original.
		if (end >= ee_block && end < ex_end) {
			if (sbi->s_cluster_ratio > 1) {
				// This is the first block to stay. For an extent 0..39 at 160, end 20 and 16
				// blocks per cluster, it is 181, and cluster 11 must not be freed.
				zid4_fsblk_t pblk = zid4_ext_pblock(ex) + (end - ee_block) + 1;
				partial.pclu = b2c(sbi, pblk);
				partial.state = Partial::nofree;
			}
			path = zid4_split_extent_at(handle, inode, path, end + 1,
						    zid4_ext_is_unwritten(ex)
							    ? ZID4_EXT_MARK_UNWRIT1 | ZID4_EXT_MARK_UNWRIT2
							    : 0,
						    EX_NOCACHE | ZID4_GET_BLOCKS_PRE_IO |
							    ZID4_GET_BLOCKS_METADATA_NOFAIL | EX_NOFAIL);
			if (IS_ERR(path)) {
				err = (int)PTR_ERR(path);
				path = nullptr;
				goto out;
			}
		} else if (sbi->s_cluster_ratio > 1 && end >= ex_end && partial.state == Partial::initial) {
			/* The right neighbour's first cluster is in use. */
			zid4_lblk_t lblk = ex_end + 1;
			zid4_fsblk_t pblk;
			err = zid4_ext_search_right(inode, path, &lblk, &pblk, nullptr);
			if (err < 0)
				goto out;
			if (pblk) {
				partial.pclu = b2c(sbi, pblk);
				partial.state = Partial::nofree;
			}
			err = 0;
		}
	}

	depth = ext_depth(inode);
	if (path) {
		// The walk starts at the leaf holding end. One more than the entry count makes
		// more_to_rm() go on to the left even if this leaf survives because of extents beyond the
		// hole.
		int k = i = depth;
		while (--k > 0)
			path[k].p_block = le16_to_cpu(path[k].p_hdr->eh_entries) + 1;
	} else {
		// A truncation starts at the root and goes down along the last entries. The zeroed path
		// matters: a null p_idx marks a level not visited yet.
		path = (struct zid4_ext_path *)kcalloc((size_t)depth + 1, sizeof(struct zid4_ext_path),
						       GFP_NOFS | __GFP_NOFAIL);
		path[0].p_maxdepth = path[0].p_depth = (u16)depth;
		path[0].p_hdr = ext_inode_hdr(inode);
		i = 0;
		if (__zid4_ext_check("zid4_ext_remove_space", __LINE__, inode, path[0].p_hdr, depth, 0, 0)) {
			err = -EFSCORRUPTED;
			goto out;
		}
	}
	err = 0;

	// A depth-first walk without recursion, where i is the current level. A leaf is processed and
	// left upwards; an index node either leads down to its next child on the left or, when done,
	// is left upwards too.
	while (i >= 0 && err == 0) {
		if (i == depth) {
			err = rm_leaf(handle, inode, path, &partial, start, end);
			brelse(path[i].p_bh);
			path[i].p_bh = nullptr;
			i--;
			continue;
		}
		if (!path[i].p_hdr)
			path[i].p_hdr = ext_block_hdr(path[i].p_bh);
		if (!path[i].p_idx) {
			path[i].p_idx = EXT_LAST_INDEX(path[i].p_hdr);
			path[i].p_block = le16_to_cpu(path[i].p_hdr->eh_entries) + 1;
		} else {
			path[i].p_idx--;
		}
		if (more_to_rm(path + i)) {
			// The slot still describes the previous child; its old header, index and extent
			// pointers must not be applied to the new block.
			memset(path + i + 1, 0, sizeof(*path));
			struct buffer_head *bh = read_extent_tree_block(inode, path[i].p_idx, depth - i - 1, EX_NOCACHE);
			if (IS_ERR(bh)) {
				err = (int)PTR_ERR(bh);
				break;
			}
			cond_resched();
			if (WARN_ON(i + 1 > depth)) {
				brelse(bh);
				err = -EFSCORRUPTED;
				break;
			}
			path[i + 1].p_bh = bh;
			path[i].p_block = le16_to_cpu(path[i].p_hdr->eh_entries);
			i++;
		} else {
			// An index node emptied by its children goes as well. The root at level 0 lives in the
			// inode and stays.
			if (path[i].p_hdr->eh_entries == 0 && i > 0)
				err = zid4_ext_rm_idx(handle, inode, path, i);
			brelse(path[i].p_bh);
			path[i].p_bh = nullptr;
			i--;
		}
	}
	trace_zid4_ext_remove_space_done(inode, start, end, depth, &partial,
					 path->p_hdr->eh_entries);
	// The walk ended without meeting an extent on the left that shares this cluster, so it can go.
	if (partial.state == Partial::tofree && err == 0)
		free_partial(handle, inode, &partial);
	/* Nothing left: the root becomes an empty leaf. */
	if (path->p_hdr->eh_entries == 0) {
		err = zid4_ext_get_access(handle, inode, path);
		if (err == 0) {
			ext_inode_hdr(inode)->eh_depth = 0;
			ext_inode_hdr(inode)->eh_max = cpu_to_le16((u16)zid4_ext_space_root(inode, 0));
			err = zid4_ext_dirty(handle, inode, path);
		}
	}
out:
	zid4_free_ext_path(path);
	path = nullptr;
	if (err == -EAGAIN)
		goto again;
	__zid4_journal_stop(__FILE__, __LINE__, handle);
	return err;
}

} // namespace

extern "C" {

// Unlinks the node at level depth from its parent and frees its block. The entry is closed over by
// its right neighbours, so path[k].p_idx then points at the successor, and stepping it back by one
// reaches the next entry on the left.
int zid4_ext_rm_idx(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_ext_path *path, int depth)
{
	int err, k = depth - 1;
	zid4_fsblk_t leaf = zid4_idx_pblock(path[k].p_idx);
	if (unlikely(path[k].p_hdr->eh_entries == 0)) {
		__zid4_error_inode(inode, "zid4_ext_rm_idx", __LINE__, 0, EFSCORRUPTED,
				   "path[%d].p_hdr->eh_entries == 0", k);
		return -EFSCORRUPTED;
	}
	err = zid4_ext_get_access(handle, inode, path + k);
	if (err)
		return err;
	if (path[k].p_idx != EXT_LAST_INDEX(path[k].p_hdr))
		memmove(path[k].p_idx, path[k].p_idx + 1,
			(size_t)(EXT_LAST_INDEX(path[k].p_hdr) - path[k].p_idx) * sizeof(struct zid4_extent_idx));
	path[k].p_hdr->eh_entries = cpu_to_le16((u16)(le16_to_cpu(path[k].p_hdr->eh_entries) - 1));
	err = zid4_ext_dirty(handle, inode, path + k);
	if (err)
		return err;
	trace_zid4_ext_rm_idx(inode, leaf);
	zid4_free_blocks(handle, inode, nullptr, leaf, 1, ZID4_FREE_BLOCKS_METADATA | ZID4_FREE_BLOCKS_FORGET);

	/* Keys above follow a node whose first entry went. */
	while (--k >= 0) {
		// A node's key in its parent is that of its first entry, so the climb stops at the first
		// level where another entry was concerned.
		if (path[k + 1].p_idx != EXT_FIRST_INDEX(path[k + 1].p_hdr))
			break;
		err = zid4_ext_get_access(handle, inode, path + k);
		if (err)
			goto clean;
		path[k].p_idx->ei_block = path[k + 1].p_idx->ei_block;
		err = zid4_ext_dirty(handle, inode, path + k);
		if (err)
			goto clean;
	}
	return 0;
clean:
	/* What was updated on the way may not be trusted again unchecked. */
	while (++k < depth)
		if (path[k].p_bh)
			clear_buffer_verified(path[k].p_bh);
	return err;
}

int zid4_ext_remove_space(struct inode *inode, zid4_lblk_t start, zid4_lblk_t end)
{
	return remove_space(inode, start, end);
}

int zid4_ext_truncate(struct zov2_journal_handle *handle, struct inode *inode)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	// The new size is recorded before any block is freed, so that an interrupted truncation can be
	// recognised from the inode.
	ei->i_disksize = inode->i_size;
	int err = zid4_mark_inode_dirty(handle, inode);
	if (err)
		return err;
	// Rounds up, so a partly used last block is kept: 5000 bytes in blocks of 4096 give 2, and
	// blocks 0 and 1 stay.
	zid4_lblk_t last_block =
		(zid4_lblk_t)((inode->i_size + (loff_t)inode->i_sb->s_blocksize - 1) >> inode->i_sb->s_blocksize_bits);
	// Cached mappings past the new end go first, as they would otherwise point at blocks freed
	// below.
	zid4_es_remove_extent(inode, last_block, ZID4_MAX_LOGICAL_BLOCK - last_block);
	for (;;) {
		err = zid4_ext_remove_space(inode, last_block, kEndOfFile);
		if (err != -ENOMEM)
			return err;
		/* Memory comes back; the removal cannot be left half done. */
		io_schedule_timeout(5);
	}
}

void zid4_rereserve_cluster(struct inode *inode, zid4_lblk_t lblk)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	struct zid4_inode_info *ei = ZID4_I(inode);
	/* The cluster's bytes move from the block count back to the
	 * reservation. */
	dquot_reclaim_space_nodirty(inode, (s64)sbi->s_cluster_ratio << inode->i_blkbits);
	{
		// The inode's reserved count and the filesystem's dirty cluster counter rise together
		// under the lock.
		Guard<spinlock_t> g(&ei->i_block_reservation_lock);
		ei->i_reserved_data_blocks++;
		percpu_counter_add(&sbi->s_dirtyclusters_counter, 1);
	}
	percpu_counter_add(&sbi->s_freeclusters_counter, 1);
	mark_inode_dirty_sync(inode);
	// The reservation now stands by itself, so the pending entry that tied it to the freed cluster
	// is dropped.
	zid4_remove_pending(inode, lblk);
}

} // extern "C"
