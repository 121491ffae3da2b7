/* Replay of the fast-commit log at mount: the journal hands every block
 * of the area over twice. The scan checks the records and their
 * checksums and counts those confirmed by a tail of the expected
 * transaction; the replay pass applies exactly those, straight to the
 * disk (handles have no journal meanwhile), and then marks the blocks of
 * every inode it touched in the bitmaps. */
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/printk.h>
#include <korvu/rwsem.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/zov2.h>

#include "fast_commit_scan.h"
#include "zid4.h"
#include <trace/events/zid4.h>

/* Arrays of the replay state grow this many entries at a time. */
#define ZID4_FC_REPLAY_REALLOC_INCREMENT 4

// Rebuilds file system state from the fast-commit log, one block per call of zid4_fc_replay. In
// the scan pass, blocks go through zid4_fc_scan_block, whose callbacks collect added ranges and
// validate them at a tail. Later passes walk the same blocks again, use up the counted records and
// dispatch them by tag to the handlers, which change inodes, extents and names. s_fc_replay_state
// links the passes: it holds the record count, the regions that allocation must avoid and the list
// of touched inodes. Once the count is used up, that list drives the final marking of blocks, and
// zid4_fc_replay_cleanup frees the state.
static bool zid4_fc_grow(void **array, int *size, int used, size_t elem)
{
	if (used < *size)
		return true;
	// A null array is simply allocated, so sizes run 0, 4, 8. If krealloc fails the old array is
	// still valid, which is why *array is replaced only after the check.
	void *bigger = krealloc(*array, (size_t)(*size + ZID4_FC_REPLAY_REALLOC_INCREMENT) * elem, GFP_KERNEL);
	if (!bigger)
		return false;
	*array = bigger;
	*size += ZID4_FC_REPLAY_REALLOC_INCREMENT;
	return true;
}

// Remembers an inode for the final bitmap step. The search keeps the list free of duplicates,
// since one inode may appear in many records.
int zid4_fc_record_modified_inode(struct super_block *sb, int ino)
{
	struct zid4_fc_replay_state *state = &ZID4_SB(sb)->s_fc_replay_state;
	for (int i = 0; i < state->fc_modified_inodes_used; i++)
		if (state->fc_modified_inodes[i] == ino)
			return 0;
	if (!zid4_fc_grow((void **)&state->fc_modified_inodes, &state->fc_modified_inodes_size,
			  state->fc_modified_inodes_used, sizeof(int)))
		return -ENOMEM;
	state->fc_modified_inodes[state->fc_modified_inodes_used++] = ino;
	return 0;
}

// Appends a block range to the region list. The first fc_regions_valid entries count; those behind
// them, up to fc_regions_used, are still tentative. With replay set, tentative entries are
// overwritten and the new one counts at once: used 5 and valid 3 become 4 and 4.
int zid4_fc_record_regions(struct super_block *sb, int ino, zid4_lblk_t lblk, zid4_fsblk_t pblk, int len,
			   int replay)
{
	struct zid4_fc_replay_state *state = &ZID4_SB(sb)->s_fc_replay_state;
	/* Regions of a commit its tail never confirmed are dropped. */
	if (replay)
		state->fc_regions_used = state->fc_regions_valid;
	if (!zid4_fc_grow((void **)&state->fc_regions, &state->fc_regions_size, state->fc_regions_used,
			  sizeof(struct zid4_fc_alloc_region)))
		return -ENOMEM;
	struct zid4_fc_alloc_region *region = &state->fc_regions[state->fc_regions_used++];
	region->ino = ino;
	region->lblk = lblk;
	region->pblk = pblk;
	region->len = len;
	if (replay)
		state->fc_regions_valid++;
	return 0;
}

// Tells whether a block belongs to a confirmed region and so must not be allocated. Outside replay
// the answer is no. The range is half-open: pblk 100 with len 8 covers 100 to 107.
bool zid4_fc_replay_check_excluded(struct super_block *sb, zid4_fsblk_t blk)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (!(sbi->s_mount_state & ZID4_FC_REPLAY))
		return false;
	struct zid4_fc_replay_state *state = &sbi->s_fc_replay_state;
	for (int i = 0; i < state->fc_regions_valid; i++) {
		struct zid4_fc_alloc_region *r = &state->fc_regions[i];
		if (r->ino == 0 || r->len == 0)
			continue;
		if (blk >= r->pblk && blk < r->pblk + (zid4_fsblk_t)r->len)
			return true;
	}
	return false;
}

// Ends replay. The mount state bit goes first, so the region check stops looking at the arrays
// before they are freed; the zeroed state leaves no stale pointers and lets a new scan start from
// offset 0.
void zid4_fc_replay_cleanup(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	sbi->s_mount_state &= ~ZID4_FC_REPLAY;
	kfree(sbi->s_fc_replay_state.fc_regions);
	kfree(sbi->s_fc_replay_state.fc_modified_inodes);
	memset(&sbi->s_fc_replay_state, 0, sizeof(sbi->s_fc_replay_state));
}

// Walks the inodes replay touched and marks the blocks they map as used. This repairs bits that a
// handler cleared while another touched inode had come to own the blocks.
void zid4_fc_set_bitmaps_and_counters(struct super_block *sb)
{
	struct zid4_fc_replay_state *state = &ZID4_SB(sb)->s_fc_replay_state;
	for (int i = 0; i < state->fc_modified_inodes_used; i++) {
		struct inode *inode = __zid4_iget(sb, (unsigned long)state->fc_modified_inodes[i], ZID4_IGET_NORMAL,
						  "zid4_fc_set_bitmaps_and_counters", __LINE__);
		// An inode that cannot be loaded, for instance because it was deleted later in the log,
		// has nothing to mark.
		if (IS_ERR(inode))
			continue;
		if (!zid4_has_inline_data(inode))
			zid4_ext_mark_mapped_bb(inode, 0xFFFFFFFFu, true);
		iput(inode);
	}
}

// Adapts zid4_chksum to the scanner's callback, with the super block as its argument.
static u32 zid4_fc_scan_chksum(void *arg, u32 crc, const void *p, size_t len)
{
	return zid4_chksum(ZID4_SB((struct super_block *)arg), crc, p, (unsigned int)len);
}

/* Added ranges are kept as the scan meets them; a confirming tail makes
 * them count, so that allocation during replay keeps off them. */
static int zid4_fc_scan_record(void *arg, u16 tag, const u8 *val, u16 len)
{
	(void)len;
	// Other records need no preparation; returning 0 lets the scan go on.
	if (tag != FC_TAG_ADD_RANGE)
		return 0;
	auto *sb = (struct super_block *)arg;
	struct zid4_extent ex;
	// Copied out because a record can start at an unaligned address.
	memcpy(&ex, val + offsetof(struct zid4_fc_add_range, fc_ex), sizeof(ex));
	__le32 ino;
	memcpy(&ino, val, sizeof(ino));
	return zid4_fc_record_regions(sb, (int)le32_to_cpu(ino), le32_to_cpu(ex.ee_block), zid4_ext_pblock(&ex),
				      zid4_ext_get_actual_len(&ex), 0)
		       ? -ENOMEM
		       : 0;
}

// Called when a tail is confirmed: the regions gathered so far now count. Those of an unfinished
// commit stay behind fc_regions_valid and are ignored.
static void zid4_fc_scan_confirmed(void *arg)
{
	struct zid4_fc_replay_state *state = &ZID4_SB((struct super_block *)arg)->s_fc_replay_state;
	state->fc_regions_valid = state->fc_regions_used;
}

// Scans one block. Blocks have to arrive in order from offset 0, because the tag, the count and
// the checksum carry over from one block to the next.
static int zid4_fc_replay_scan(journal_t *journal, struct buffer_head *bh, int off, tid_t expected_tid)
{
	auto *sb = (struct super_block *)journal->j_private;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_fc_replay_state *state = &sbi->s_fc_replay_state;
	const u8 *start = (const u8 *)bh->b_data;
	int ret;

	// Recording the pass here lets zid4_fc_replay notice the change to the next one.
	state->fc_current_pass = PASS_SCAN;
	// An expected offset of 0 marks the first block, so leftovers of an earlier scan are reset
	// before anything is read.
	if (state->fc_replay_expected_off == 0) {
		state->fc_cur_tag = 0;
		state->fc_replay_num_tags = 0;
		state->fc_crc = 0;
		state->fc_regions = nullptr;
		state->fc_regions_valid = state->fc_regions_used = state->fc_regions_size = 0;
		/* An area that does not start with a head holds no commit. */
		if (le16_to_cpu(((const struct zid4_fc_tl *)start)->fc_tag) != FC_TAG_HEAD)
			return 0;
	}
	// A skipped or repeated block would break the running checksum, so it is reported as
	// corruption.
	if (off != state->fc_replay_expected_off) {
		ret = -EFSCORRUPTED;
		goto out;
	}
	state->fc_replay_expected_off++;
	{
		struct zid4_fc_scan_state scan = {state->fc_cur_tag, state->fc_replay_num_tags, state->fc_crc};
		const struct zid4_fc_scan_ops ops = {zid4_fc_scan_chksum, zid4_fc_scan_record,
						     zid4_fc_scan_confirmed, sb};
		ret = zid4_fc_scan_block(&scan, start, journal->j_blocksize, expected_tid, (u32)sbi->s_inode_size,
					 &ops);
		// Copied back even when the scan fails, so the records confirmed up to that point can
		// still be replayed.
		state->fc_cur_tag = scan.cur_tag;
		state->fc_replay_num_tags = scan.num_tags;
		state->fc_crc = scan.crc;
		if (ret == ZID4_FC_SCAN_FEATURES)
			ret = -EOPNOTSUPP;
	}
out:
	trace_zid4_fc_replay_scan(sb, ret, off);
	return ret;
}

// Entry point for both passes. In the replay pass 0 means the counted records are used up, 1 that
// the block is finished and the next one may follow; a negative value is an error.
int zid4_fc_replay(journal_t *journal, struct buffer_head *bh, enum passtype pass, int off, tid_t expected_tid)
{
	auto *sb = (struct super_block *)journal->j_private;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_fc_replay_state *state = &sbi->s_fc_replay_state;

	if (pass == PASS_SCAN)
		return zid4_fc_replay_scan(journal, bh, off, expected_tid);
	// Runs at the first block of the pass. The state bit puts the region check into force before
	// any handler can allocate.
	if (state->fc_current_pass != (int)pass) {
		state->fc_current_pass = (int)pass;
		sbi->s_mount_state |= ZID4_FC_REPLAY;
	}
	// Reached when the scan confirmed nothing, or when the last counted record ended exactly with
	// the previous block.
	if (!state->fc_replay_num_tags) {
		zid4_fc_set_bitmaps_and_counters(sb);
		return 0;
	}
	u8 *start = (u8 *)bh->b_data, *end = start + journal->j_blocksize;
	for (u8 *cur = start; cur <= end - sizeof(struct zid4_fc_tl);) {
		struct zid4_fc_tl tl;
		memcpy(&tl, cur, sizeof(tl));
		u8 *val = cur + sizeof(tl);
		// Records behind the last confirmed tail are not applied even if they look valid; the
		// count is the limit, not the block's content.
		if (state->fc_replay_num_tags == 0) {
			zid4_fc_set_bitmaps_and_counters(sb);
			return 0;
		}
		// Pads, heads and tails use up the count as well, just like the records that change
		// something.
		state->fc_replay_num_tags--;
		int ret = 0;
		switch (le16_to_cpu(tl.fc_tag)) {
		case FC_TAG_ADD_RANGE:
			ret = zid4_fc_replay_add_range(sb, &tl, val);
			break;
		case FC_TAG_DEL_RANGE:
			ret = zid4_fc_replay_del_range(sb, &tl, val);
			break;
		case FC_TAG_INODE:
			ret = zid4_fc_replay_inode(sb, &tl, val);
			break;
		case FC_TAG_CREAT:
			ret = zid4_fc_replay_create(sb, &tl, val);
			break;
		case FC_TAG_LINK:
			ret = zid4_fc_replay_link(sb, &tl, val);
			break;
		case FC_TAG_UNLINK:
			ret = zid4_fc_replay_unlink(sb, &tl, val);
			break;
		case FC_TAG_PAD:
			trace_zid4_fc_replay(sb, FC_TAG_PAD, 0, le16_to_cpu(tl.fc_len), 0);
			break;
		// The checksum was already verified by the scan, so the id is merely cross-checked here.
		case FC_TAG_TAIL: {
			trace_zid4_fc_replay(sb, FC_TAG_TAIL, 0, le16_to_cpu(tl.fc_len), 0);
			struct zid4_fc_tail tail;
			memcpy(&tail, val, sizeof(tail));
			WARN_ON(le32_to_cpu(tail.fc_tid) != expected_tid);
			break;
		}
		case FC_TAG_HEAD:
			break;
		default:
			trace_zid4_fc_replay(sb, le16_to_cpu(tl.fc_tag), 0, le16_to_cpu(tl.fc_len), 0);
			ret = -ECANCELED;
			break;
		}
		if (ret < 0)
			return ret;
		// A tail's length reaches to the end of its block, so this step also ends the loop there.
		cur = val + le16_to_cpu(tl.fc_len);
	}
	return 1;
}

// Loads an inode by number; on success the caller owns a reference and must drop it with iput.
static struct inode *zid4_fc_iget(struct super_block *sb, u32 ino, const char *who)
{
	return __zid4_iget(sb, ino, ZID4_IGET_NORMAL, who, __LINE__);
}

// Adds a name for inode to the parent directory through a temporary dentry. A parent that cannot
// be loaded is no error. The caller keeps its own reference to inode.
int zid4_fc_replay_link_internal(struct super_block *sb, int parent_ino, const u8 *name, int len,
				 struct inode *inode)
{
	struct inode *dir = zid4_fc_iget(sb, (u32)parent_ino, "zid4_fc_replay_link_internal");
	if (IS_ERR(dir))
		return 0;
	/* The alias takes over the directory's reference, failing or not. */
	struct dentry *dentry_dir = d_obtain_alias(dir);
	if (IS_ERR(dentry_dir))
		return 0;
	const struct qstr qname = QSTR_INIT(name, (u32)len);
	struct dentry *dentry_inode = d_alloc(dentry_dir, &qname);
	int ret = 0;
	if (!dentry_inode) {
		ret = -ENOMEM;
	} else {
		ret = __zid4_link(dir, inode, dentry_inode);
		/* A name already there is what replay wanted. */
		if (ret == -EEXIST)
			ret = 0;
		// Unhashes the temporary dentry, so later lookups go to the directory on disk and not to
		// this entry.
		d_drop(dentry_inode);
		dput(dentry_inode);
	}
	// Gives back the directory too, as the alias holds its reference; an extra iput(dir) would
	// drop it twice.
	dput(dentry_dir);
	return ret;
}

// Splits a dentry record. The name points into the log block, without a terminator, and stays
// valid only as long as the block's buffer. Its length is what the fixed part leaves: 13 bytes
// with an 8-byte fixed part give 5.
static void zid4_fc_dentry_fields(const u8 *val, u16 len, u32 *parent, u32 *ino, const u8 **name, int *name_len)
{
	struct zid4_fc_dentry_info fcd;
	memcpy(&fcd, val, sizeof(fcd));
	*parent = le32_to_cpu(fcd.fc_parent_ino);
	*ino = le32_to_cpu(fcd.fc_ino);
	*name = val + sizeof(fcd);
	*name_len = len - (int)sizeof(fcd);
}

// Removes a logged name. If the inode or its directory cannot be loaded there is nothing left to
// undo, and replay goes on.
int zid4_fc_replay_unlink(struct super_block *sb, struct zid4_fc_tl *tl, u8 *val)
{
	u32 parent, ino;
	const u8 *name;
	int name_len;
	zid4_fc_dentry_fields(val, le16_to_cpu(tl->fc_len), &parent, &ino, &name, &name_len);
	trace_zid4_fc_replay(sb, FC_TAG_UNLINK, (int)ino, (int)parent, name_len);

	struct inode *inode = zid4_fc_iget(sb, ino, "zid4_fc_replay_unlink");
	if (IS_ERR(inode))
		return 0;
	struct inode *dir = zid4_fc_iget(sb, parent, "zid4_fc_replay_unlink");
	if (IS_ERR(dir)) {
		iput(inode);
		return 0;
	}
	const struct qstr qname = QSTR_INIT(name, (u32)name_len);
	int ret = __zid4_unlink(dir, &qname, inode, nullptr);
	/* The name may already be gone: that is the state replay wants. */
	if (ret == -ENOENT)
		ret = 0;
	iput(inode);
	iput(dir);
	return ret;
}

// Adds a logged name to an existing inode; a missing inode is skipped, since a later record may
// have removed it in an earlier replay.
int zid4_fc_replay_link(struct super_block *sb, struct zid4_fc_tl *tl, u8 *val)
{
	u32 parent, ino;
	const u8 *name;
	int name_len;
	zid4_fc_dentry_fields(val, le16_to_cpu(tl->fc_len), &parent, &ino, &name, &name_len);
	trace_zid4_fc_replay(sb, FC_TAG_LINK, (int)ino, (int)parent, name_len);

	struct inode *inode = zid4_fc_iget(sb, ino, "zid4_fc_replay_link");
	if (IS_ERR(inode))
		return 0;
	int ret = zid4_fc_replay_link_internal(sb, (int)parent, name, name_len, inode);
	iput(inode);
	return ret;
}

// Completes a created inode. Its inode record comes earlier in the log, so the inode must be
// loadable by now, and a failure is an error here, unlike in the link and unlink handlers.
int zid4_fc_replay_create(struct super_block *sb, struct zid4_fc_tl *tl, u8 *val)
{
	u32 parent, ino;
	const u8 *name;
	int name_len;
	zid4_fc_dentry_fields(val, le16_to_cpu(tl->fc_len), &parent, &ino, &name, &name_len);
	trace_zid4_fc_replay(sb, FC_TAG_CREAT, (int)ino, (int)parent, name_len);

	// The inode number is claimed in the bitmap before the inode is loaded, so it counts as in
	// use.
	int ret = zid4_mark_inode_used(sb, (int)ino);
	if (ret)
		return ret;
	struct inode *inode = zid4_fc_iget(sb, ino, "zid4_fc_replay_create");
	if (IS_ERR(inode))
		return -EINVAL;
	/* A new directory gets "." and ".." before its name. */
	if (S_ISDIR(inode->i_mode)) {
		struct inode *dir = zid4_fc_iget(sb, parent, "zid4_fc_replay_create");
		if (IS_ERR(dir))
			goto out;
		ret = zid4_init_new_dir(nullptr, dir, inode);
		iput(dir);
		if (ret) {
			ret = 0;
			goto out;
		}
	}
	ret = zid4_fc_replay_link_internal(sb, (int)parent, name, name_len, inode);
	if (ret)
		goto out;
	// Set to a fixed value instead of being raised, so replaying the same record again gives the
	// same count.
	set_nlink(inode, 1);
	zid4_mark_inode_dirty(nullptr, inode);
out:
	iput(inode);
	return ret;
}

// Writes the logged inode into its slot on disk, then loads it to fix what depends on the local
// state: block count, generation, seed and checksum. The slot is written twice, first so that the
// inode can be loaded, then with the corrected checksum.
int zid4_fc_replay_inode(struct super_block *sb, struct zid4_fc_tl *tl, u8 *val)
{
	struct zid4_fc_inode fc_inode;
	memcpy(&fc_inode, val, sizeof(fc_inode));
	const u32 ino = le32_to_cpu(fc_inode.fc_ino);
	const u8 *raw = val + sizeof(fc_inode);
	const int inode_len = le16_to_cpu(tl->fc_len) - (int)sizeof(fc_inode);
	trace_zid4_fc_replay(sb, FC_TAG_INODE, (int)ino, 0, 0);

	struct inode *inode = zid4_fc_iget(sb, ino, "zid4_fc_replay_inode");
	// The old version's blocks are released in the bitmap first; those still mapped at the end are
	// marked again, as the inode is on the modified list. The reference is dropped before the slot
	// changes underneath.
	if (!IS_ERR(inode)) {
		zid4_ext_clear_bb(inode);
		iput(inode);
	}
	inode = nullptr;
	int ret = zid4_fc_record_modified_inode(sb, (int)ino);
	if (ret)
		return ret;

	struct zid4_iloc iloc = {};
	// Finds the slot from the number alone, as a new inode may not be loadable yet.
	ret = zid4_get_fc_inode_loc(sb, ino, &iloc);
	if (ret)
		return ret;
	auto *slot = (u8 *)zid4_raw_inode(&iloc);
	const size_t i_block_off = offsetof(struct zid4_inode, i_block);
	const size_t gen_off = offsetof(struct zid4_inode, i_generation);
	// Copies what lies before i_block and what starts at i_generation. The gap keeps the tree on
	// disk, which the range records bring up to date.
	memcpy(slot, raw, i_block_off);
	memcpy(slot + gen_off, raw + gen_off, (size_t)inode_len - gen_off);
	__le32 flags;
	memcpy(&flags, raw + offsetof(struct zid4_inode, i_flags), sizeof(flags));
	// A slot without a valid extent header, such as that of a new inode, gets an empty root with
	// room for four entries, so that ranges can be inserted later.
	if (le32_to_cpu(flags) & (1u << ZID4_INODE_EXTENTS)) {
		auto *eh = (struct zid4_extent_header *)(slot + i_block_off);
		if (eh->eh_magic != cpu_to_le16(ZID4_EXT_MAGIC)) {
			memset(eh, 0, sizeof(*eh));
			eh->eh_magic = cpu_to_le16(ZID4_EXT_MAGIC);
			eh->eh_max = cpu_to_le16(4);
		}
	} else if (le32_to_cpu(flags) & (1u << ZID4_INODE_INLINE_DATA)) {
		// Inline content has no range records, so here the area skipped above must come from the
		// log.
		memcpy(slot + i_block_off, raw + i_block_off, gen_off - i_block_off);
	}

	ret = __zid4_handle_dirty_metadata(__func__, __LINE__, nullptr, nullptr, iloc.bh);
	if (ret)
		goto out;
	// The slot goes to the disk at once, as no journal would write it later.
	ret = sync_dirty_buffer(iloc.bh);
	if (ret)
		goto out;
	ret = zid4_mark_inode_used(sb, (int)ino);
	if (ret)
		goto out;

	inode = zid4_fc_iget(sb, ino, "zid4_fc_replay_inode");
	if (IS_ERR(inode)) {
		inode = nullptr;
		ret = -EFSCORRUPTED;
		goto out;
	}
	/* The blocks it counts are the ones its replayed tree maps. */
	if (!zid4_has_inline_data(inode))
		zid4_ext_replay_set_iblocks(inode);
	{
		auto *rawi = zid4_raw_inode(&iloc);
		// The order matters: the seed is reset after the generation is in place, and the checksum
		// is computed last, over the final contents.
		inode->i_generation = le32_to_cpu(rawi->i_generation);
		zid4_reset_inode_seed(inode);
		zid4_inode_csum_set(inode, rawi, ZID4_I(inode));
	}
	ret = __zid4_handle_dirty_metadata(__func__, __LINE__, nullptr, nullptr, iloc.bh);
	if (!ret)
		ret = sync_dirty_buffer(iloc.bh);
out:
	// Null unless the second load succeeded; the first reference was already dropped above.
	if (inode)
		iput(inode);
	brelse(iloc.bh);
	if (!ret)
		blkdev_issue_flush(sb->s_bdev);
	return ret;
}

// Makes the logged logical range map to the logged blocks, piece by piece along the present
// mapping. A hole gets a new extent, a piece mapped elsewhere is redirected, and a piece already
// in place merely takes over the logged written or unwritten state. Running it again finds the
// last case and changes no block.
int zid4_fc_replay_add_range(struct super_block *sb, struct zid4_fc_tl *tl, u8 *val)
{
	(void)tl;
	struct zid4_fc_add_range fc_add;
	memcpy(&fc_add, val, sizeof(fc_add));
	struct zid4_extent ex;
	memcpy(&ex, fc_add.fc_ex, sizeof(ex));
	const u32 ino = le32_to_cpu(fc_add.fc_ino);
	const zid4_lblk_t start = le32_to_cpu(ex.ee_block);
	const zid4_fsblk_t start_pblk = zid4_ext_pblock(&ex);
	const int len = zid4_ext_get_actual_len(&ex);
	const bool unwritten = zid4_ext_is_unwritten(&ex);
	trace_zid4_fc_replay(sb, FC_TAG_ADD_RANGE, (int)ino, (int)start, len);

	struct inode *inode = zid4_fc_iget(sb, ino, "zid4_fc_replay_add_range");
	if (IS_ERR(inode))
		return 0;
	int ret = zid4_fc_record_modified_inode(sb, (int)ino);
	if (ret) {
		iput(inode);
		return ret;
	}
	struct zid4_ext_path *path = nullptr;
	zid4_lblk_t cur = start;
	int remaining = len;
	while (remaining > 0) {
		struct zid4_map_blocks map = {};
		map.m_lblk = cur;
		map.m_len = (unsigned int)remaining;
		ret = zid4_map_blocks(nullptr, inode, &map, 0);
		if (ret < 0)
			goto out;
		// A zero length would make no progress and loop forever.
		if (map.m_len == 0) {
			ret = -EFSCORRUPTED;
			goto out;
		}
		// The physical block moves along with the logical one: a range from 10 at block 500 wants
		// 503 for logical block 13.
		const zid4_fsblk_t want = start_pblk + (cur - start);
		if (ret == 0) {
			struct zid4_extent newex = {};
			path = zid4_find_extent(inode, cur, path, 0);
			if (IS_ERR(path)) {
				ret = (int)PTR_ERR(path);
				// An error pointer must not reach zid4_free_ext_path at the exit, so the path is
				// cleared first.
				path = nullptr;
				goto out;
			}
			newex.ee_block = cpu_to_le32(cur);
			newex.ee_len = cpu_to_le16((u16)map.m_len);
			zid4_ext_store_pblock(&newex, want);
			if (unwritten)
				zid4_ext_mark_unwritten(&newex);
			down_write(&ZID4_I(inode)->i_data_sem);
			path = zid4_ext_insert_extent(nullptr, inode, path, &newex, 0);
			up_write(&ZID4_I(inode)->i_data_sem);
			if (IS_ERR(path)) {
				ret = (int)PTR_ERR(path);
				path = nullptr;
				goto out;
			}
		} else if (map.m_pblk != want) {
			ret = zid4_ext_replay_update_ex(inode, cur, map.m_len, unwritten, want);
			if (ret)
				goto out;
			/* Marked used again at the end if another inode keeps them. */
			zid4_mb_mark_bb(sb, map.m_pblk, (int)map.m_len, false);
		} else {
			ret = zid4_ext_replay_update_ex(inode, cur, map.m_len, unwritten, map.m_pblk);
			if (ret)
				goto out;
			zid4_ext_replay_shrink_inode(inode, start + (zid4_lblk_t)len);
		}
		cur += map.m_len;
		remaining -= (int)map.m_len;
	}
	// The lookups return positive values for mapped pieces, which must not be passed on as the
	// result.
	ret = 0;
	zid4_ext_replay_shrink_inode(inode,
				     (zid4_lblk_t)(i_size_read(inode) >> sb->s_blocksize_bits));
out:
	zid4_free_ext_path(path);
	iput(inode);
	return ret;
}

// Removes a logical range in two steps: the blocks it maps are cleared in the bitmap, then the
// extents are cut out. The order is needed because the mapping is gone after the second step.
int zid4_fc_replay_del_range(struct super_block *sb, struct zid4_fc_tl *tl, u8 *val)
{
	(void)tl;
	struct zid4_fc_del_range del;
	memcpy(&del, val, sizeof(del));
	const u32 ino = le32_to_cpu(del.fc_ino);
	const zid4_lblk_t lblk = le32_to_cpu(del.fc_lblk);
	const u32 len = le32_to_cpu(del.fc_len);
	trace_zid4_fc_replay(sb, FC_TAG_DEL_RANGE, (int)ino, (int)lblk, (int)len);

	struct inode *inode = zid4_fc_iget(sb, ino, "zid4_fc_replay_del_range");
	if (IS_ERR(inode))
		return 0;
	int ret = zid4_fc_record_modified_inode(sb, (int)ino);
	if (ret)
		goto out;
	for (zid4_lblk_t cur = lblk, remaining = len; remaining > 0;) {
		struct zid4_map_blocks map = {};
		map.m_lblk = cur;
		map.m_len = remaining;
		ret = zid4_map_blocks(nullptr, inode, &map, 0);
		if (ret < 0)
			goto out;
		// A lookup without a length counts as one block, so the loop moves on.
		if (map.m_len == 0)
			map.m_len = 1;
		if (ret > 0)
			zid4_mb_mark_bb(sb, map.m_pblk, (int)map.m_len, false);
		// remaining is unsigned; a longer piece would make it wrap around instead of reaching 0.
		if (map.m_len > remaining)
			map.m_len = remaining;
		cur += map.m_len;
		remaining -= map.m_len;
	}
	down_write(&ZID4_I(inode)->i_data_sem);
	// Cached extents are dropped under the same lock as the tree change, so no reader holding it
	// finds the removed mapping in the cache.
	zid4_es_remove_extent(inode, lblk, len);
	// The last block is inclusive: lblk 20 with len 5 removes 20 to 24.
	ret = zid4_ext_remove_space(inode, lblk, lblk + len - 1);
	up_write(&ZID4_I(inode)->i_data_sem);
	if (ret)
		goto out;
	// Shrinks the tree to the file's size in blocks: with 4096-byte blocks, a size of 8192 gives
	// 2.
	zid4_ext_replay_shrink_inode(inode, (zid4_lblk_t)(i_size_read(inode) >> sb->s_blocksize_bits));
	zid4_mark_inode_dirty(nullptr, inode);
out:
	iput(inode);
	return ret;
}
