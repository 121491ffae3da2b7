/*
 * Recovery: three passes over the log a crash left behind. The scan finds
 * where the valid log ends (the first transaction whose commit is missing
 * or damaged), the revoke pass collects the revoked block numbers up to
 * there, and the replay writes every logged block home that no later
 * transaction revoked. Afterwards the journal's next transaction ID lies
 * past everything in the log, so the old log is dead before it is
 * overwritten.
 */
#include <korvu/blkdev.h>
#include <korvu/byteorder.h>
#include <korvu/crc32.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>
#include <korvu/zov2.h>

#include "zov2_internal.h"

/* Read-ahead window and batch of log reads. */
#define MAXBUF 8
// The window is set in bytes, so its block count follows the block size: with 4096-byte blocks it
// is 32 blocks, sent in up to four batches of MAXBUF.
#define RA_BYTES (128 * 1024)

static void journal_brelse_array(struct buffer_head *b[], int n)
{
	while (--n >= 0)
		brelse(b[n]);
}

// Only a hint: jread ignores the result, because a block missed here is read, and its error
// reported, once a pass gets to it.
static int do_readahead(journal_t *journal, unsigned int start)
{
	unsigned int max = start + RA_BYTES / journal->j_blocksize;
	if (max > journal->j_total_len)
		max = journal->j_total_len;
	struct buffer_head *bufs[MAXBUF];
	int nbufs = 0, err = 0;
	for (unsigned int next = start; next < max; next++) {
		unsigned long long blocknr;
		err = zov2_journal_bmap(journal, next, &blocknr);
		if (err) {
			pr_err("ZOV2: bad block at offset %u\n", next);
			goto failed;
		}
		struct buffer_head *bh = bdev_getblk(journal->j_dev, blocknr, journal->j_blocksize, GFP_NOFS);
		if (!bh) {
			err = -ENOMEM;
			goto failed;
		}
		// Blocks already valid or locked are dropped at once; for the others the array keeps the
		// reference until their batch has been submitted.
		if (!buffer_uptodate(bh) && !buffer_locked(bh)) {
			bufs[nbufs++] = bh;
			if (nbufs == MAXBUF) {
				__bh_read_batch(nbufs, bufs, REQ_RAHEAD, true);
				journal_brelse_array(bufs, nbufs);
				nbufs = 0;
			}
		} else {
			brelse(bh);
		}
	}
	if (nbufs)
		__bh_read_batch(nbufs, bufs, REQ_RAHEAD, true);
	err = 0;
// Success falls through to here as well. After an error the blocks gathered so far are released
// without being read.
failed:
	if (nbufs)
		journal_brelse_array(bufs, nbufs);
	return err;
}

// Reads one block, numbered from the start of the journal, and hands the caller a reference to
// drop with brelse. On failure *bhp stays null and there is nothing to release.
static int jread(struct buffer_head **bhp, journal_t *journal, unsigned int offset)
{
	*bhp = nullptr;
	if (offset >= journal->j_total_len) {
		pr_err("ZOV2: corrupted journal superblock\n");
		return -EUCLEAN;
	}
	unsigned long long blocknr;
	int err = zov2_journal_bmap(journal, offset, &blocknr);
	if (err) {
		pr_err("ZOV2: bad block at offset %u\n", offset);
		return err;
	}
	struct buffer_head *bh = bdev_getblk(journal->j_dev, blocknr, journal->j_blocksize, GFP_NOFS);
	if (!bh)
		return -ENOMEM;
	if (!buffer_uptodate(bh)) {
		/* A read already requested for this block came from an
		 * earlier window: do not start another. */
		bool need_readahead = !buffer_req(bh);
		// The wanted block is submitted before the read-ahead and waited for after it, so the
		// blocks behind it are queued while it is in flight.
		if (!bh_uptodate_or_lock(bh))
			__bh_read(bh, 0, false);
		if (need_readahead)
			do_readahead(journal, offset);
		wait_on_buffer(bh);
	}
	if (!buffer_uptodate(bh)) {
		pr_err("ZOV2: Failed to read block at offset %u\n", offset);
		brelse(bh);
		return -EIO;
	}
	*bhp = bh;
	return 0;
}

// Each tag stands for one data block behind the descriptor, so the result tells the scan and
// revoke passes how many log blocks to step over. The walk must match the one in the replay, or
// the passes would disagree on where the next header lies.
static int count_tags(journal_t *journal, struct buffer_head *bh)
{
	int tag_bytes = journal_tag_bytes(journal);
	int size = journal->j_blocksize;
	if (zov2_journal_has_csum_v2or3(journal))
		size -= sizeof(struct zov2_journal_block_tail);
	char *tagp = bh->b_data + sizeof(struct journal_header_s);
	int nr = 0;
	// A descriptor without JTAG_LAST ends where no whole tag fits any more, which keeps the walk
	// inside the block.
	while (tagp - bh->b_data + tag_bytes <= size) {
		u16 flags = get_unaligned_be16(tagp + JTAG_FLAGS_OFFSET);
		nr++;
		tagp += tag_bytes;
		if (!(flags & JTAG_SAME_UUID))
			tagp += JUUID_BYTES;
		if (flags & JTAG_LAST)
			break;
	}
	return nr;
}

/* Wraps a log block number that has run past j_last (by less than one
 * lap). */
static void wrap(journal_t *journal, unsigned long *var)
{
	// j_last is one past the usable area: with j_first 1 and j_last 100, block 99 stays and 100
	// becomes 1.
	if (*var >= journal->j_last)
		*var -= journal->j_last - journal->j_first;
}

static unsigned long long read_tag_block(journal_t *journal, const char *tag)
{
	// The low half of the home block number comes first; the high half, at byte 8, is read only
	// with 64-bit tags.
	unsigned long long block = get_unaligned_be32(tag);
	if (zov2_has_incompat(journal, JFEAT_64BIT))
		block |= (unsigned long long)get_unaligned_be32(tag + 8) << 32;
	return block;
}

// The checksum covers the whole block with its own field taken as zero, so the field is cleared in
// place for the calculation and then put back. The buffer must therefore be writable.
static bool zov2_commit_block_csum_verify(journal_t *j, void *buf)
{
	if (!zov2_journal_has_csum_v2or3(j))
		return true;
	auto *h = (struct commit_header *)buf;
	__be32 provided = h->h_chksum[0];
	h->h_chksum[0] = 0;
	u32 calculated = zov2_chksum(j, j->j_csum_seed, buf, j->j_blocksize);
	h->h_chksum[0] = provided;
	return provided == cpu_to_be32(calculated);
}

// The transaction ID is mixed in ahead of the data, so an intact block left by another transaction
// fails too. V3 tags hold all 32 bits at byte 12, older ones just the low 16 bits at byte 4.
static bool zov2_block_tag_csum_verify(journal_t *j, const char *tag, const void *buf, tid_t sequence)
{
	if (!zov2_journal_has_csum_v2or3(j))
		return true;
	__be32 seq = cpu_to_be32(sequence);
	u32 csum32 = zov2_chksum(j, j->j_csum_seed, &seq, sizeof(seq));
	csum32 = zov2_chksum(j, csum32, buf, j->j_blocksize);
	if (zov2_has_incompat(j, JFEAT_CSUM_V3))
		return get_unaligned_be32(tag + 12) == csum32;
	return get_unaligned_be16(tag + 4) == (u16)csum32;
}

// Adds the descriptor and its data blocks, in log order, to the running checksum that do_one_pass
// compares at the commit block. It also moves *next_log_block past those data blocks, so the
// caller must not skip them again.
static int calc_chksums(journal_t *journal, struct buffer_head *bh, unsigned long *next_log_block, u32 *crc32_sum)
{
	int num_blks = count_tags(journal, bh);
	*crc32_sum = crc32_be(*crc32_sum, (const u8 *)bh->b_data, bh->b_size);
	for (int i = 0; i < num_blks; i++) {
		unsigned long io_block = (*next_log_block)++;
		wrap(journal, next_log_block);
		struct buffer_head *obh;
		int err = jread(&obh, journal, io_block);
		if (err) {
			pr_err("ZOV2: IO error %d recovering block %lu in log\n", err, io_block);
			return -EIO;
		}
		*crc32_sum = crc32_be(*crc32_sum, (const u8 *)obh->b_data, obh->b_size);
		brelse(obh);
	}
	return 0;
}

// Feeds the fast-commit blocks to the callback in order, numbered from the start of their area. A
// positive result asks for the next block, zero ends the walk successfully, and a negative one is
// returned as the error.
static int fc_do_one_pass(journal_t *journal, struct recovery_info *info, enum passtype pass)
{
	if (!journal->j_fc_replay_callback)
		return 0;
	int err = 0;
	/* j_fc_last is one past the area: the block there is not the area's
	 * (past the end of the journal, or its main log's), so a full area
	 * stops before it instead of failing the recovery on reading it. */
	for (unsigned long off = journal->j_fc_first; off < journal->j_fc_last; off++) {
		struct buffer_head *bh;
		err = jread(&bh, journal, off);
		if (err)
			break;
		err = journal->j_fc_replay_callback(journal, bh, pass, off - journal->j_fc_first,
						    info->end_transaction);
		brelse(bh);
		if (err <= 0)
			break;
	}
	return err < 0 ? err : 0;
}

// Walks the log from s_start, expecting transaction IDs that rise by one from s_sequence. The scan
// sets info->end_transaction, which bounds the two later passes. Errors that forbid going on leave
// through failed; those the replay can work around are kept in success and returned at the end.
static int do_one_pass(journal_t *journal, struct recovery_info *info, enum passtype pass)
{
	struct journal_superblock_s *sb = journal->j_superblock;
	tid_t next_commit_ID = be32_to_cpu(sb->s_sequence);
	unsigned long next_log_block = be32_to_cpu(sb->s_start);
	unsigned long head_block = next_log_block;
	int err, success = 0;
	u32 crc32_sum = ~0u;
	u64 last_trans_commit_time = 0;
	bool need_check_commit_time = false, block_error = false;
	int tag_bytes = journal_tag_bytes(journal);
	int descr_csum_size = 0;

	if (pass == PASS_SCAN)
		info->start_transaction = next_commit_ID;

	for (;;) {
		cond_resched();
		// The end is exclusive: with a start of 10 and an end of 12, transactions 10 and 11 are
		// processed.
		if (pass != PASS_SCAN && tid_geq(next_commit_ID, info->end_transaction))
			break;

		struct buffer_head *bh;
		err = jread(&bh, journal, next_log_block);
		if (err)
			goto failed;
		next_log_block++;
		wrap(journal, &next_log_block);

		auto *tmp = (struct journal_header_s *)bh->b_data;
		if (tmp->h_magic != cpu_to_be32(ZOV2_MAGIC_NUMBER)) {
			brelse(bh);
			break;
		}
		u32 blocktype = be32_to_cpu(tmp->h_blocktype);
		tid_t sequence = be32_to_cpu(tmp->h_sequence);
		// The log is circular, so a well-formed block from an earlier lap may follow the newest
		// one. Its old ID gives it away: finding 7 where 12 is expected ends the pass.
		if (sequence != next_commit_ID) {
			brelse(bh);
			break;
		}

		if (blocktype == JBLK_DESCRIPTOR) {
			if (zov2_journal_has_csum_v2or3(journal))
				descr_csum_size = sizeof(struct zov2_journal_block_tail);
			if (descr_csum_size > 0 && !zov2_descriptor_block_csum_verify(journal, bh->b_data)) {
				if (pass != PASS_SCAN) {
					pr_err("ZOV2: Invalid checksum recovering block %lu in log\n", next_log_block);
					err = -EBADMSG;
					brelse(bh);
					goto failed;
				}
				// In the scan a bad descriptor may just be a remnant of an older lap, so the
				// verdict waits for the commit block and its time.
				need_check_commit_time = true;
			}
			if (pass != PASS_REPLAY) {
				if (pass == PASS_SCAN && zov2_has_compat(journal, JFEAT_CHECKSUM) &&
				    !need_check_commit_time && !info->end_transaction) {
					if (calc_chksums(journal, bh, &next_log_block, &crc32_sum)) {
						brelse(bh);
						break;
					}
					brelse(bh);
					continue;
				}
				// With j_first 1 and j_last 100, a descriptor at 96 with five tags has its data in
				// 97, 98, 99, 1 and 2: 97 + 5 = 102, which wraps to 3, the next header.
				next_log_block += count_tags(journal, bh);
				wrap(journal, &next_log_block);
				brelse(bh);
				continue;
			}

			/* Replay: copy every described block home. */
			char *tagp = bh->b_data + sizeof(struct journal_header_s);
			while (tagp - bh->b_data + tag_bytes <= journal->j_blocksize - descr_csum_size) {
				u16 flags = get_unaligned_be16(tagp + JTAG_FLAGS_OFFSET);
				// Every tag uses up one log block, even if that block is then skipped or
				// unreadable; otherwise the remaining tags would be paired with the wrong data.
				unsigned long io_block = next_log_block++;
				wrap(journal, &next_log_block);
				struct buffer_head *obh;
				err = jread(&obh, journal, io_block);
				if (err) {
					// One unreadable block does not stop the replay: the error is remembered and
					// the other blocks still go home.
					success = err;
					pr_err("ZOV2: IO error %d recovering block %lu in log\n", err, io_block);
				} else {
					unsigned long long blocknr = read_tag_block(journal, tagp);
					// Tested before the checksum, so a damaged copy of a revoked block is not
					// reported as an error.
					if (zov2_journal_test_revoke(journal, blocknr, next_commit_ID)) {
						brelse(obh);
						++info->nr_revoke_hits;
						goto skip_write;
					}
					if (!zov2_block_tag_csum_verify(journal, tagp, obh->b_data, sequence)) {
						brelse(obh);
						success = -EBADMSG;
						pr_err("ZOV2: Invalid checksum recovering data block %llu in journal block %lu\n",
						       blocknr, io_block);
						block_error = true;
						goto skip_write;
					}
					struct buffer_head *nbh = bdev_getblk(journal->j_fs_dev, blocknr,
									     journal->j_blocksize, GFP_NOFS);
					if (!nbh) {
						pr_err("ZOV2: Out of memory during recovery.\n");
						err = -ENOMEM;
						brelse(bh);
						brelse(obh);
						goto failed;
					}
					// The home block is not read first, since the copy replaces all of it; the
					// lock covers the buffer until its contents are complete.
					lock_buffer(nbh);
					memcpy(nbh->b_data, obh->b_data, journal->j_blocksize);
					// Data that starts with the journal's magic number would look like a header in
					// the log, so its first word was altered there. The flag asks for the magic to
					// be put back.
					if (flags & JTAG_ESCAPE)
						put_unaligned_be32(ZOV2_MAGIC_NUMBER, nbh->b_data);
					set_buffer_uptodate(nbh);
					// This only queues the write; zov2_journal_recover syncs the device after the
					// passes.
					mark_buffer_dirty(nbh);
					++info->nr_replays;
					unlock_buffer(nbh);
					brelse(obh);
					brelse(nbh);
				}
			skip_write:
				tagp += tag_bytes;
				if (!(flags & JTAG_SAME_UUID))
					tagp += JUUID_BYTES;
				if (flags & JTAG_LAST)
					break;
			}
			brelse(bh);
			continue;
		}

		if (blocktype == JBLK_COMMIT) {
			auto *cbh = (struct commit_header *)bh->b_data;
			u64 commit_time = be64_to_cpu(cbh->h_commit_sec);
			// Commit times should not run backwards. After a good commit at time 500, one at 300
			// is a leftover and ends the log, while one at 600 means real damage and fails the
			// scan. Before the first good commit the last time is 0, so nothing counts as stale.
			if (need_check_commit_time) {
				brelse(bh);
				if (commit_time < last_trans_commit_time)
					break; /* stale: an earlier use of the log */
				pr_err("ZOV2: Invalid checksum found in transaction %u\n", next_commit_ID);
				err = -EBADMSG;
				goto failed;
			}
			// The scan has already judged the commits, so the later passes only step to the next
			// ID.
			if (pass != PASS_SCAN) {
				brelse(bh);
				next_commit_ID++;
				continue;
			}
			bool good;
			if (zov2_has_compat(journal, JFEAT_CHECKSUM)) {
				// A bad commit was already found, so the end stays put. As the ID is not advanced
				// either, a block of the following transaction fails the sequence test and ends
				// the scan.
				if (info->end_transaction) {
					journal->j_failed_commit = info->end_transaction;
					brelse(bh);
					continue;
				}
				// Either the CRC matches with the expected type and size, or all three fields are
				// zero, meaning that no checksum was stored.
				good = (be32_to_cpu(cbh->h_chksum[0]) == crc32_sum &&
					cbh->h_chksum_type == JCSUM_TYPE_CRC32 && cbh->h_chksum_size == JCSUM_CRC32_SIZE) ||
				       (cbh->h_chksum_type == 0 && cbh->h_chksum_size == 0 && cbh->h_chksum[0] == 0);
				if (good)
					crc32_sum = ~0u;
			} else {
				good = zov2_commit_block_csum_verify(journal, bh->b_data);
				if (!good) {
					/* Only the first sector may have reached the disk. */
					char *buf = (char *)kzalloc(journal->j_blocksize, GFP_NOFS);
					if (buf) {
						// Only the header is copied into the zeroed buffer, so the check sees
						// zeros in the rest of the block. If the allocation failed, the commit
						// counts as bad.
						memcpy(buf, bh->b_data, sizeof(struct commit_header));
						if (zov2_commit_block_csum_verify(journal, buf)) {
							pr_notice("ZOV2: Find incomplete commit block in transaction %u block %lu\n",
								  next_commit_ID, next_log_block);
							good = true;
						}
						kfree(buf);
					}
				}
			}
			if (!good) {
				if (commit_time < last_trans_commit_time) {
					brelse(bh);
					break;
				}
				// Only the first bad commit sets the end. If 10 and 11 are good and 12 is bad, the
				// end is 12 and the head is the block after the commit of 11.
				if (!info->end_transaction) {
					info->end_transaction = next_commit_ID;
					info->head_block = head_block;
				}
				// Without asynchronous commits the ID stays at the failed transaction, so a block
				// of the next one stops the scan. With them the scan carries on, but the end
				// recorded above no longer moves.
				if (!zov2_has_incompat(journal, JFEAT_ASYNC_COMMIT)) {
					journal->j_failed_commit = next_commit_ID;
					brelse(bh);
					continue;
				}
			}
			last_trans_commit_time = commit_time;
			// The block after a commit is where new log writing may start; it reaches j_head
			// through info->head_block.
			head_block = next_log_block;
			brelse(bh);
			next_commit_ID++;
			continue;
		}

		if (blocktype == JBLK_REVOKE) {
			int csum_size = zov2_journal_has_csum_v2or3(journal) ? 4 : 0;
			if (pass == PASS_SCAN && !zov2_descriptor_block_csum_verify(journal, bh->b_data))
				need_check_commit_time = true;
			if (pass != PASS_REVOKE) {
				brelse(bh);
				continue;
			}
			auto *header = (struct zov2_journal_revoke_header_s *)bh->b_data;
			int rcount = be32_to_cpu(header->r_count);
			// r_count is in bytes and includes the header, hence the loop's start at the header
			// size. The limit keeps the records inside the block and clear of the checksum tail.
			if (rcount > journal->j_blocksize - csum_size) {
				brelse(bh);
				err = -EINVAL;
				goto failed;
			}
			int record_len = zov2_has_incompat(journal, JFEAT_64BIT) ? 8 : 4;
			int offset = sizeof(struct zov2_journal_revoke_header_s);
			while (offset + record_len <= rcount) {
				unsigned long long blocknr = record_len == 4 ? get_unaligned_be32(bh->b_data + offset)
									     : get_unaligned_be64(bh->b_data + offset);
				offset += record_len;
				// The ID is stored with the block number for the replay's test. A failure here
				// aborts recovery, since a lost revoke would let the replay write old contents
				// over a block that has since been reused.
				err = zov2_journal_set_revoke(journal, blocknr, next_commit_ID);
				if (err) {
					brelse(bh);
					goto failed;
				}
				++info->nr_revokes;
			}
			brelse(bh);
			continue;
		}

		// An unknown block type ends the log just as a missing magic number does.
		brelse(bh);
		break;
	}

	if (pass == PASS_SCAN) {
		// No bad commit was met, so the log ends at the first ID that was not found.
		if (!info->end_transaction)
			info->end_transaction = next_commit_ID;
		if (!info->head_block)
			info->head_block = head_block;
	} else if (info->end_transaction != next_commit_ID) {
		// A later pass that stops short of the scan's end has missed transactions, so it must not
		// return success.
		pr_err("ZOV2: recovery pass %d ended at transaction %u, expected %u\n", pass, next_commit_ID,
		       info->end_transaction);
		if (!success)
			success = -EIO;
	}

	// Fast commits follow the main log and need its end transaction, so they run after the walk,
	// in the scan and replay passes.
	if (zov2_has_incompat(journal, JFEAT_FAST_COMMIT) && pass != PASS_REVOKE) {
		err = fc_do_one_pass(journal, info, pass);
		if (err)
			success = err;
	}
	if (block_error && success == 0)
		success = -EIO;
	return success;

failed:
	return err;
}

// A zero j_tail means an empty log: only the next ID and the head are taken from the superblock.
// Otherwise the passes run in order, each needing the results of the one before, and the first
// error is the one returned.
int zov2_journal_recover(journal_t *journal)
{
	struct journal_superblock_s *sb = journal->j_superblock;
	struct recovery_info info = {};
	if (!journal->j_tail) {
		journal->j_transaction_sequence = be32_to_cpu(sb->s_sequence) + 1;
		journal->j_head = be32_to_cpu(sb->s_head);
		return 0;
	}
	int err = do_one_pass(journal, &info, PASS_SCAN);
	if (!err)
		err = do_one_pass(journal, &info, PASS_REVOKE);
	if (!err)
		err = do_one_pass(journal, &info, PASS_REPLAY);

	// An end of 12 makes 13 the next ID, so remnants of the unfinished transaction 12 cannot pass
	// for new ones.
	journal->j_transaction_sequence = ++info.end_transaction;
	journal->j_head = info.head_block;
	zov2_journal_clear_revoke(journal);
	// The replayed blocks must reach the file system's device before the log can be reused. The
	// error check after it also picks up write-back failures recorded since the last sample.
	int err2 = sync_blockdev(journal->j_fs_dev);
	int wb = errseq_check_and_advance(&journal->j_fs_dev->bd_mapping->wb_err, &journal->j_fs_dev_wb_err);
	if (!err)
		err = err2 ? err2 : wb;
	// A completed write may still sit in the drive's cache, so the flush makes the replayed blocks
	// durable.
	if (journal->j_flags & JF_USE_FLUSH) {
		int err3 = blkdev_issue_flush(journal->j_fs_dev);
		if (!err)
			err = err3;
	}
	return err;
}

// Discards the logged transactions: the scan runs only to learn the next ID and the head, and none
// of the logged blocks is copied home by this function itself.
int zov2_journal_skip_recovery(journal_t *journal)
{
	struct recovery_info info = {};
	int err = do_one_pass(journal, &info, PASS_SCAN);
	if (err) {
		pr_err("ZOV2: error %d scanning journal\n", err);
		// Without a usable scan result the ID is just moved on by one and writing restarts at the
		// beginning of the log.
		++journal->j_transaction_sequence;
		journal->j_head = journal->j_first;
	} else {
		journal->j_transaction_sequence = ++info.end_transaction;
		journal->j_head = info.head_block;
	}
	// Marks the log as empty, the state in which zov2_journal_recover returns without running a
	// pass.
	journal->j_tail = 0;
	return err;
}
