/* Writing a fast commit: the changes tracked since the last full commit
 * become type-length-value records in the journal's fast-commit area,
 * built in place in the area's buffers with a running CRC-32C that the
 * tail confirms. A commit that cannot be expressed this way, or fails,
 * becomes a full commit. */
#include <korvu/atomic.h>
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/seq_file.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/wait.h>
#include <korvu/zov2.h>

#include "zid4.h"
#include <trace/events/zid4.h>

// Packs the changes tracked since the last commit into journal blocks and decides how a commit
// request ends. zid4_fc_commit drives the flow: file data goes out and is waited for, then dentry,
// range and inode records are laid into the current block, and a tail closes the commit. The
// record writers share the block being filled (s_fc_bh), the byte count of the area (s_fc_bytes)
// and a running checksum passed by pointer. An ineligible or failed attempt falls back to a full
// commit. zid4_fc_cleanup later resets the queues under s_fc_lock, and zid4_fc_info_show prints
// the counters with the reasons named here.
const char *const fc_ineligible_reasons[ZID4_FC_REASON_MAX] = {
	"Extended attributes changed", "Cross rename",	    "Journal flag changed", "Insufficient memory",
	"Swap boot",		       "Resize",	    "Dir renamed",	    "Falloc range op",
	"Data journalling",	       "Encrypted filename",
};

// Completion handler of the log blocks. The outcome of the write is left in the uptodate bit, and
// the unlock comes last so that whoever waits for the buffer lock finds that bit settled.
void zid4_end_buffer_io_sync(struct buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	unlock_buffer(bh);
}

// Starts the write of the current block without waiting for it; zid4_fc_commit does that later
// through zov2_fc_wait_bufs. s_fc_bh must be set on entry.
void zid4_fc_submit_bh(struct super_block *sb, bool is_tail)
{
	blk_opf_t flags = REQ_SYNC | REQ_META | REQ_IDLE;
	struct buffer_head *bh = ZID4_SB(sb)->s_fc_bh;
	/* The tail makes the whole commit count: it must reach the medium. */
	if (test_opt(sb, BARRIER) && is_tail)
		flags |= REQ_FUA | REQ_PREFLUSH;
	// The lock stays held across the I/O and is released by zid4_end_buffer_io_sync, so it has to
	// be taken before the submission.
	lock_buffer(bh);
	set_buffer_dirty(bh);
	set_buffer_uptodate(bh);
	bh->b_end_io = zid4_end_buffer_io_sync;
	submit_bh(REQ_OP_WRITE | flags, bh);
	// A submitted block takes no more records; the null makes the next reservation fetch a new
	// buffer.
	ZID4_SB(sb)->s_fc_bh = nullptr;
}

// Returns the place for a record of len bytes, header included, and advances s_fc_bytes past it. A
// record does not cross a block: if it does not fit, the rest of the block becomes a pad record,
// the block is added to *crc and submitted, and the record starts the next block. Null means the
// record is too long or no buffer was available.
u8 *zid4_fc_reserve_space(struct super_block *sb, int len, u32 *crc)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	const int bsize = (int)sbi->s_journal->j_blocksize;
	const int off = sbi->s_fc_bytes % bsize;
	struct buffer_head *bh;

	// The unsigned comparison refuses negative lengths along with those that could not fit even an
	// empty block.
	if ((unsigned int)len > (unsigned int)(bsize - (int)sizeof(struct zid4_fc_tl)))
		return nullptr;
	// No block is open at the start of a commit, since the tail of the previous one submitted its
	// block.
	if (!sbi->s_fc_bh) {
		if (zov2_fc_get_buf(sbi->s_journal, &bh))
			return nullptr;
		sbi->s_fc_bh = bh;
	}
	u8 *dst = (u8 *)sbi->s_fc_bh->b_data + off;
	/* At least one record header's room stays after every record. */
	const int remaining = bsize - (int)sizeof(struct zid4_fc_tl) - off;
	// With 4096-byte blocks, a 4-byte header and off 4000, remaining is 92: a record of 60 bytes
	// fits, one of 100 does not.
	if (len <= remaining) {
		sbi->s_fc_bytes += len;
		return dst;
	}
	// The room kept after the previous record guarantees that this header fits. In the example
	// above the pad gets length 92, and 4000 + 4 + 92 ends exactly at 4096.
	struct zid4_fc_tl tl = {cpu_to_le16(FC_TAG_PAD), cpu_to_le16((u16)remaining)};
	memcpy(dst, &tl, sizeof(tl));
	memset(dst + sizeof(tl), 0, (size_t)remaining);
	*crc = zid4_chksum(sbi, *crc, sbi->s_fc_bh->b_data, (unsigned int)bsize);
	zid4_fc_submit_bh(sb, false);
	if (zov2_fc_get_buf(sbi->s_journal, &bh))
		return nullptr;
	sbi->s_fc_bh = bh;
	// Counts the padded rest of the old block as well as the record: 96 + 100 in the example,
	// which leaves the next offset at 100.
	sbi->s_fc_bytes += bsize - off + len;
	return (u8 *)bh->b_data;
}

// Appends one record whose value is already in its on-disk form. The checksum is not updated here;
// it takes in whole blocks when they are closed.
bool zid4_fc_add_tlv(struct super_block *sb, u16 tag, u16 len, const u8 *val, u32 *crc)
{
	u8 *dst = zid4_fc_reserve_space(sb, (int)sizeof(struct zid4_fc_tl) + len, crc);
	if (!dst)
		return false;
	struct zid4_fc_tl tl = {cpu_to_le16(tag), cpu_to_le16(len)};
	// Names can have any length, so dst may be unaligned; the header is copied bytewise instead of
	// being stored through a struct pointer.
	memcpy(dst, &tl, sizeof(tl));
	memcpy(dst + sizeof(tl), val, len);
	return true;
}

// The record is a header, the parent and inode numbers, then the name without a terminator. A
// reader finds the name's length by taking the fixed part off the record length.
bool zid4_fc_add_dentry_tlv(struct super_block *sb, u32 *crc, struct zid4_fc_dentry_update *fc_dentry)
{
	const int dlen = (int)fc_dentry->fcd_name.len;
	u8 *dst = zid4_fc_reserve_space(sb, (int)(sizeof(struct zid4_fc_tl) + sizeof(struct zid4_fc_dentry_info)) + dlen,
					crc);
	if (!dst)
		return false;
	// The tracked operation serves directly as the record tag.
	struct zid4_fc_tl tl = {cpu_to_le16((u16)fc_dentry->fcd_op),
				cpu_to_le16((u16)(sizeof(struct zid4_fc_dentry_info) + dlen))};
	struct zid4_fc_dentry_info fcd = {cpu_to_le32((u32)fc_dentry->fcd_parent), cpu_to_le32((u32)fc_dentry->fcd_ino)};
	memcpy(dst, &tl, sizeof(tl));
	dst += sizeof(tl);
	memcpy(dst, &fcd, sizeof(fcd));
	dst += sizeof(fcd);
	memcpy(dst, fc_dentry->fcd_name.name, (size_t)dlen);
	return true;
}

// Logs the raw inode as it stands in its buffer. A failed lookup returns its own error, lack of
// room -ECANCELED; either one makes the commit fall back.
int zid4_fc_write_inode(struct inode *inode, u32 *crc)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	const int isize = ZID4_SB(inode->i_sb)->s_inode_size;
	struct zid4_iloc iloc;
	int ret = zid4_get_inode_loc(inode, &iloc);
	if (ret)
		return ret;
	// Inline data lives within the inode's slot, so such an inode is logged at full size.
	// Otherwise the base part and the extra fields in use are enough: a base of 128 with
	// i_extra_isize 32 would give 160 bytes.
	int inode_len = ZID4_GOOD_OLD_INODE_SIZE;
	if (zid4_has_inline_data(inode))
		inode_len = isize;
	else if (isize > ZID4_GOOD_OLD_INODE_SIZE)
		inode_len += ei->i_extra_isize;

	const int rec = (int)(sizeof(struct zid4_fc_tl) + sizeof(struct zid4_fc_inode)) + inode_len;
	u8 *dst = zid4_fc_reserve_space(inode->i_sb, rec, crc);
	if (!dst) {
		// The buffer reference from zid4_get_inode_loc has to be dropped on this path too.
		brelse(iloc.bh);
		return -ECANCELED;
	}
	struct zid4_fc_tl tl = {cpu_to_le16(FC_TAG_INODE), cpu_to_le16((u16)(inode_len + sizeof(struct zid4_fc_inode)))};
	__le32 ino = cpu_to_le32((u32)inode->i_ino);
	memcpy(dst, &tl, sizeof(tl));
	memcpy(dst + sizeof(tl), &ino, sizeof(ino));
	memcpy(dst + sizeof(tl) + sizeof(ino), zid4_raw_inode(&iloc), (size_t)inode_len);
	brelse(iloc.bh);
	return 0;
}

// Turns the inode's changed logical range into records by asking for its present mapping: mapped
// runs become ADD_RANGE, holes become DEL_RANGE.
int zid4_fc_write_inode_data(struct inode *inode, u32 *crc)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	zid4_lblk_t start, end;
	{
		// The range is taken and emptied in one step under the lock, so later changes start a new
		// one. A created inode that is also on the main queue gets here twice, and the second call
		// finds length 0 and logs nothing.
		Guard<struct mutex> g(&ei->i_fc_lock);
		if (ei->i_fc_lblk_len == 0)
			return 0;
		start = ei->i_fc_lblk_start;
		// The end is inclusive: start 10 with length 5 gives 14.
		end = ei->i_fc_lblk_start + ei->i_fc_lblk_len - 1;
		ei->i_fc_lblk_len = 0;
	}
	for (zid4_lblk_t cur = start; cur <= end;) {
		struct zid4_map_blocks map = {};
		map.m_lblk = cur;
		map.m_len = end - cur + 1;
		int ret = zid4_map_blocks(nullptr, inode, &map, 0);
		if (ret < 0)
			return -ECANCELED;
		// An empty answer would leave cur in place forever, so the loop steps over one block.
		if (map.m_len == 0) {
			cur++;
			continue;
		}
		bool added;
		if (ret == 0) {
			struct zid4_fc_del_range del = {cpu_to_le32((u32)inode->i_ino), cpu_to_le32(map.m_lblk),
							cpu_to_le32(map.m_len)};
			added = zid4_fc_add_tlv(inode->i_sb, FC_TAG_DEL_RANGE, sizeof(del), (const u8 *)&del, crc);
		} else {
			const bool unwritten = map.m_flags & ZID4_MAP_UNWRITTEN;
			// One extent can describe only so many blocks, fewer or more depending on its state.
			// The cut-off rest is picked up by the next turn, as cur advances by the shortened
			// length: with a limit of 32768, a run of 40000 becomes 32768 and 7232.
			const unsigned int max = unwritten ? ZID4_EXT_UNWRITTEN_MAX_LEN : ZID4_EXT_INIT_MAX_LEN;
			if (map.m_len > max)
				map.m_len = max;
			struct zid4_fc_add_range add = {};
			struct zid4_extent ex = {};
			add.fc_ino = cpu_to_le32((u32)inode->i_ino);
			ex.ee_block = cpu_to_le32(map.m_lblk);
			ex.ee_len = cpu_to_le16((u16)map.m_len);
			zid4_ext_store_pblock(&ex, map.m_pblk);
			if (unwritten)
				zid4_ext_mark_unwritten(&ex);
			memcpy(add.fc_ex, &ex, sizeof(add.fc_ex));
			added = zid4_fc_add_tlv(inode->i_sb, FC_TAG_ADD_RANGE, sizeof(add), (const u8 *)&add, crc);
		}
		if (!added)
			return -ENOSPC;
		cur += map.m_len;
	}
	return 0;
}

// Reads the running transaction's id under the journal's state lock, which keeps the pointer valid
// while it is followed. Without a running transaction the result is 0.
static tid_t zid4_fc_running_tid(journal_t *journal)
{
	Guard<rwlock_t, Read> g(&journal->j_state_lock);
	return journal->j_running_transaction ? journal->j_running_transaction->t_tid : 0;
}

/* The tail ends the commit's last block; its checksum covers every byte
 * of the commit up to the checksum field. */
int zid4_fc_write_tail(struct super_block *sb, u32 crc)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	const int bsize = (int)sbi->s_journal->j_blocksize;
	// crc is this function's own copy, yet the reservation may still have to pad and checksum the
	// previous block, so its address is passed on.
	u8 *dst = zid4_fc_reserve_space(sb, (int)(sizeof(struct zid4_fc_tl) + sizeof(struct zid4_fc_tail)), &crc);
	if (!dst)
		return -ENOSPC;
	// The offset just behind the tail. Rounding s_fc_bytes up makes the next commit begin on a
	// fresh block.
	const int off = sbi->s_fc_bytes % bsize;
	sbi->s_fc_bytes = (sbi->s_fc_bytes + bsize - 1) / bsize * bsize;

	// The length reaches to the block's end, so a reader stepping over the tail lands on the
	// boundary. With 4096-byte blocks, a 4-byte header, an 8-byte tail and a start at 100, off is
	// 112 and the length 3992; 104 + 3992 is 4096.
	struct zid4_fc_tl tl = {cpu_to_le16(FC_TAG_TAIL), cpu_to_le16((u16)(bsize - off + sizeof(struct zid4_fc_tail)))};
	memcpy(dst, &tl, sizeof(tl));
	dst += sizeof(tl);
	struct zid4_fc_tail tail = {cpu_to_le32(zid4_fc_running_tid(sbi->s_journal)), 0};
	memcpy(dst, &tail.fc_tid, sizeof(tail.fc_tid));
	dst += sizeof(tail.fc_tid);
	// The transaction id has to be in the block before this sum, which covers it; the checksum
	// field itself stays outside.
	crc = zid4_chksum(sbi, crc, sbi->s_fc_bh->b_data, (unsigned int)(dst - (u8 *)sbi->s_fc_bh->b_data));
	tail.fc_crc = cpu_to_le32(crc);
	memcpy(dst, &tail.fc_crc, sizeof(tail.fc_crc));
	dst += sizeof(tail.fc_crc);
	memset(dst, 0, (size_t)(bsize - off));
	zid4_fc_submit_bh(sb, true);
	return 0;
}

// Starts writeback of the queued inodes' data. Each inode is first marked as committing, then its
// running updates are waited out, so that the data submitted belongs to finished updates.
int zid4_fc_submit_inode_data_all(journal_t *journal)
{
	auto *sb = (struct super_block *)journal->j_private;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_inode_info *ei;
	spin_lock(&sbi->s_fc_lock);
	list_for_each_entry(ei, &sbi->s_fc_q[FC_Q_MAIN], i_fc_list) {
		zid4_set_inode_state(&ei->vfs_inode, ZID4_STATE_FC_COMMITTING);
		while (atomic_read(&ei->i_fc_updates)) {
			DEFINE_WAIT(wait);
			// The task joins the wait queue before the counter is read again; otherwise a wake-up
			// between check and sleep would be lost. The spinlock is dropped because schedule()
			// sleeps.
			prepare_to_wait(&ei->i_fc_wait, &wait, TASK_UNINTERRUPTIBLE);
			if (atomic_read(&ei->i_fc_updates)) {
				spin_unlock(&sbi->s_fc_lock);
				schedule();
				spin_lock(&sbi->s_fc_lock);
			}
			finish_wait(&ei->i_fc_wait, &wait);
		}
		spin_unlock(&sbi->s_fc_lock);
		// Runs without the spinlock, so an error can return at once with nothing to release.
		int ret = zov2_submit_inode_data(journal, ei->jinode);
		if (ret)
			return ret;
		spin_lock(&sbi->s_fc_lock);
	}
	spin_unlock(&sbi->s_fc_lock);
	return 0;
}

// Second half of the data step. Inodes without the committing mark were queued after the
// submission and have nothing to wait for here.
static int zid4_fc_wait_inode_data_all(journal_t *journal)
{
	auto *sb = (struct super_block *)journal->j_private;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_inode_info *ei;
	spin_lock(&sbi->s_fc_lock);
	list_for_each_entry(ei, &sbi->s_fc_q[FC_Q_MAIN], i_fc_list) {
		if (!zid4_test_inode_state(&ei->vfs_inode, ZID4_STATE_FC_COMMITTING))
			continue;
		spin_unlock(&sbi->s_fc_lock);
		int ret = zov2_wait_inode_data(journal, ei->jinode);
		if (ret)
			return ret;
		spin_lock(&sbi->s_fc_lock);
	}
	spin_unlock(&sbi->s_fc_lock);
	return 0;
}

/* Called and returning with s_fc_lock held. */
static int zid4_fc_write_dentries(struct super_block *sb, u32 *crc)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_fc_dentry_update *fc_dentry, *next;
	list_for_each_entry_safe(fc_dentry, next, &sbi->s_fc_dentry_q[FC_Q_MAIN], fcd_list) {
		// Other dentry changes refer to an inode that needs no record of its own here, so the name
		// record is enough.
		if (fc_dentry->fcd_op != FC_TAG_CREAT) {
			spin_unlock(&sbi->s_fc_lock);
			bool added = zid4_fc_add_dentry_tlv(sb, crc, fc_dentry);
			spin_lock(&sbi->s_fc_lock);
			if (!added)
				return -ENOSPC;
			continue;
		}
		/* The created inode goes first, so replay has it to link. */
		if (WARN_ON(list_empty(&fc_dentry->fcd_dilist)))
			continue;
		struct zid4_inode_info *ei = list_first_entry(&fc_dentry->fcd_dilist, struct zid4_inode_info, i_fc_dilist);
		struct inode *inode = &ei->vfs_inode;
		WARN_ON(inode->i_ino != (unsigned long)fc_dentry->fcd_ino);
		spin_unlock(&sbi->s_fc_lock);
		int ret = zid4_fc_write_inode(inode, crc);
		if (!ret)
			ret = zid4_fc_write_inode_data(inode, crc);
		if (!ret && !zid4_fc_add_dentry_tlv(sb, crc, fc_dentry))
			ret = -ENOSPC;
		spin_lock(&sbi->s_fc_lock);
		if (ret)
			return ret;
	}
	return 0;
}

// Puts one commit into the area: data first, then the records, then the tail. The checksum starts
// at 0 for each commit. When data and journal share a device there is no separate flush; with the
// BARRIER option the tail's preflush covers the data.
static int zid4_fc_perform_commit(journal_t *journal)
{
	auto *sb = (struct super_block *)journal->j_private;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_inode_info *ei;
	struct blk_plug plug;
	u32 crc = 0;

	int ret = zid4_fc_submit_inode_data_all(journal);
	if (ret)
		return ret;
	ret = zid4_fc_wait_inode_data_all(journal);
	if (ret)
		return ret;
	/* The data must be stable before the log that points at it. */
	if (journal->j_fs_dev != journal->j_dev)
		blkdev_issue_flush(journal->j_fs_dev);

	blk_start_plug(&plug);
	// An empty area means this is the first fast commit after a full one, and the head opens it;
	// later commits append behind the previous tail.
	if (sbi->s_fc_bytes == 0) {
		struct zid4_fc_head head = {0, cpu_to_le32(zid4_fc_running_tid(journal))};
		if (!zid4_fc_add_tlv(sb, FC_TAG_HEAD, sizeof(head), (const u8 *)&head, &crc)) {
			ret = -ENOSPC;
			goto out;
		}
	}
	spin_lock(&sbi->s_fc_lock);
	ret = zid4_fc_write_dentries(sb, &crc);
	if (ret) {
		spin_unlock(&sbi->s_fc_lock);
		goto out;
	}
	list_for_each_entry(ei, &sbi->s_fc_q[FC_Q_MAIN], i_fc_list) {
		struct inode *inode = &ei->vfs_inode;
		if (!zid4_test_inode_state(inode, ZID4_STATE_FC_COMMITTING))
			continue;
		spin_unlock(&sbi->s_fc_lock);
		// Ranges go before the inode, so that replay recounts the inode's blocks from a tree that
		// already holds them.
		ret = zid4_fc_write_inode_data(inode, &crc);
		if (!ret)
			ret = zid4_fc_write_inode(inode, &crc);
		if (ret)
			goto out;
		spin_lock(&sbi->s_fc_lock);
	}
	spin_unlock(&sbi->s_fc_lock);
	ret = zid4_fc_write_tail(sb, crc);
out:
	blk_finish_plug(&plug);
	return ret;
}

// Books one finished request. A failed attempt counts as ineligible too. The average gives the
// newest commit a quarter of the weight: 1000 followed by 2000 becomes (2000 + 3000) / 4 = 1250.
void zid4_fc_update_stats(struct super_block *sb, int status, u64 commit_time, int nblks, tid_t commit_tid)
{
	struct zid4_fc_stats *stats = &ZID4_SB(sb)->s_fc_stats;
	switch (status) {
	case ZID4_FC_STATUS_OK:
		stats->fc_num_commits++;
		stats->fc_numblks += (unsigned long)nblks;
		if (stats->s_fc_avg_commit_time)
			stats->s_fc_avg_commit_time = (commit_time + stats->s_fc_avg_commit_time * 3) / 4;
		else
			stats->s_fc_avg_commit_time = commit_time;
		break;
	case ZID4_FC_STATUS_FAILED:
		stats->fc_failed_commits++;
		stats->fc_ineligible_commits++;
		break;
	case ZID4_FC_STATUS_INELIGIBLE:
		stats->fc_ineligible_commits++;
		break;
	default:
		stats->fc_skipped_commits++;
		break;
	}
	trace_zid4_fc_commit_stop(sb, nblks, status, commit_tid);
}

// Makes commit_tid durable by a fast commit if possible, otherwise by a full one. After a fallback
// the caller gets the full commit's result, not the error that led to it.
int zid4_fc_commit(journal_t *journal, tid_t commit_tid)
{
	auto *sb = (struct super_block *)journal->j_private;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	int status = ZID4_FC_STATUS_OK;

	if (!(sbi->s_mount_opt2 & ZID4_MOUNT2_JOURNAL_FAST_COMMIT))
		return zov2_complete_transaction(journal, commit_tid);

	const int bsize = (int)journal->j_blocksize;
	// Sampled before the first attempt, so that a change seen in the loop proves a fast commit
	// completed in between.
	const int subtid = atomic_read(&sbi->s_fc_subtid);
	trace_zid4_fc_commit_start(sb, commit_tid);
	const u64 start = ktime_get_ns();
	int ret;
	for (;;) {
		ret = zov2_fc_begin_commit(journal, commit_tid);
		if (ret != -EALREADY)
			break;
		/* Another commit ran: unless a fast one completed meanwhile or
		 * the full one covered this id, try again. */
		if (atomic_read(&sbi->s_fc_subtid) != subtid || !tid_gt(commit_tid, journal->j_commit_sequence)) {
			zid4_fc_update_stats(sb, ZID4_FC_STATUS_SKIPPED, 0, 0, commit_tid);
			return 0;
		}
	}
	if (ret) {
		zid4_fc_update_stats(sb, ZID4_FC_STATUS_FAILED, 0, 0, commit_tid);
		return zov2_complete_transaction(journal, commit_tid);
	}

	if (test_bit(ZID4_MF_FC_INELIGIBLE, &sbi->s_mount_flags)) {
		status = ZID4_FC_STATUS_INELIGIBLE;
	} else {
		const int blocks_before = (sbi->s_fc_bytes + bsize - 1) / bsize;
		ret = zid4_fc_perform_commit(journal);
		if (!ret) {
			// The blocks this commit added: growing from 4096 to 12288 bytes with 4096-byte blocks
			// gives 3 - 1 = 2.
			const int nblks = (sbi->s_fc_bytes + bsize - 1) / bsize - blocks_before;
			ret = zov2_fc_wait_bufs(journal, nblks);
			if (!ret) {
				// Raised only after the blocks were written without error, because others take a
				// change as proof of a completed commit.
				atomic_inc(&sbi->s_fc_subtid);
				ret = zov2_fc_end_commit(journal);
				zid4_fc_update_stats(sb, ZID4_FC_STATUS_OK, ktime_get_ns() - start, nblks, commit_tid);
				return ret;
			}
		}
		status = ZID4_FC_STATUS_FAILED;
	}
	ret = zov2_fc_end_commit_fallback(journal);
	zid4_fc_update_stats(sb, status, 0, 0, commit_tid);
	return ret;
}

// Ends a fast or a full commit: drops the committed changes and promotes those staged meanwhile.
// After a fast commit s_fc_bytes is kept, so the next one appends; a full commit makes the area
// start over.
void zid4_fc_cleanup(journal_t *journal, int full, tid_t tid)
{
	auto *sb = (struct super_block *)journal->j_private;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_inode_info *ei, *next;

	if (full)
		sbi->s_fc_bh = nullptr;
	trace_zid4_fc_cleanup(journal, full, tid);
	zov2_fc_release_bufs(journal);

	spin_lock(&sbi->s_fc_lock);
	list_for_each_entry_safe(ei, next, &sbi->s_fc_q[FC_Q_MAIN], i_fc_list) {
		list_del_init(&ei->i_fc_list);
		zid4_clear_inode_state(&ei->vfs_inode, ZID4_STATE_FC_COMMITTING);
		if (tid_geq(tid, ei->i_sync_tid)) {
			ei->i_fc_lblk_start = 0;
			ei->i_fc_lblk_len = 0;
		} else if (full) {
			/* Changed again after the full commit began. */
			list_add_tail(&ei->i_fc_list, &sbi->s_fc_q[FC_Q_STAGING]);
		}
		// Orders the cleared state before the wake-up, so that a task woken on i_fc_wait does not
		// still see the committing mark.
		smp_mb();
		wake_up_all(&ei->i_fc_wait);
	}
	while (!list_empty(&sbi->s_fc_dentry_q[FC_Q_MAIN])) {
		struct zid4_fc_dentry_update *fc_dentry =
			list_first_entry(&sbi->s_fc_dentry_q[FC_Q_MAIN], struct zid4_fc_dentry_update, fcd_list);
		// The entry leaves both of its lists before the lock is dropped to free it, and the loop
		// then starts from the head again, so no stale link is followed.
		list_del_init(&fc_dentry->fcd_list);
		list_del_init(&fc_dentry->fcd_dilist);
		spin_unlock(&sbi->s_fc_lock);
		zid4_fc_free_dentry(fc_dentry);
		spin_lock(&sbi->s_fc_lock);
	}
	list_splice_tail_init(&sbi->s_fc_dentry_q[FC_Q_STAGING], &sbi->s_fc_dentry_q[FC_Q_MAIN]);
	list_splice_tail_init(&sbi->s_fc_q[FC_Q_STAGING], &sbi->s_fc_q[FC_Q_MAIN]);
	// The ineligible mark stays until a commit reaches the transaction it was set for.
	if (tid_geq(tid, sbi->s_fc_ineligible_tid)) {
		sbi->s_fc_ineligible_tid = 0;
		clear_bit(ZID4_MF_FC_INELIGIBLE, &sbi->s_mount_flags);
	}
	if (full)
		sbi->s_fc_bytes = 0;
	spin_unlock(&sbi->s_fc_lock);
	trace_zid4_fc_stats(sb);
}

// Prints everything for the start token. The average is kept in nanoseconds, so 1250000 is shown
// as 1250us.
int zid4_fc_info_show(struct seq_file *seq, void *v)
{
	if (v != SEQ_START_TOKEN)
		return 0;
	auto *sb = (struct super_block *)seq->private_;
	struct zid4_fc_stats *stats = &ZID4_SB(sb)->s_fc_stats;
	seq_printf(seq, "fc stats:\n%ld commits\n%ld ineligible\n%ld numblks\n%lluus avg_commit_time\n",
		   stats->fc_num_commits, stats->fc_ineligible_commits, stats->fc_numblks,
		   (unsigned long long)(stats->s_fc_avg_commit_time / 1000));
	seq_puts(seq, "Ineligible reasons:\n");
	for (int i = 0; i < ZID4_FC_REASON_MAX; i++)
		seq_printf(seq, "\"%s\":\t%d\n", fc_ineligible_reasons[i], stats->fc_ineligible_reason_count[i]);
	return 0;
}
