/*
 * The commit: the running transaction is locked, its handles drain, and
 * its revoke records, descriptor blocks with the log copies of its
 * metadata, and finally its commit block go to the log. Committed buffers
 * move to the transaction's checkpoint list, to be written home later.
 * Only the commit thread runs a commit.
 */
#include <korvu/barrier.h>
#include <korvu/blkdev.h>
#include <korvu/byteorder.h>
#include <korvu/crc32.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/unaligned.h>
#include <korvu/wait_bit.h>
#include <korvu/zov2.h>

#include "zov2_internal.h"

// Takes the running transaction through the states T_LOCKED to T_FINISHED and makes its metadata
// durable in the log. File data is submitted first; metadata buffers then get log copies, which
// are gathered in j_wbuf behind a descriptor and sent in batches. BH_Shadow ties a live buffer to
// its copy: it is set when the copy is built and cleared here at I/O completion, which wakes its
// waiters. Buffers travel from t_buffers over the shadow and forget lists to the checkpoint list.
// An error aborts the journal, but the later steps still run so that the lists are drained.
static void journal_end_buffer_io_sync(struct buffer_head *bh, int uptodate)
{
	struct buffer_head *orig_bh = (struct buffer_head *)bh->b_private;
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	if (orig_bh) {
		clear_bit_unlock(BH_Shadow, &orig_bh->b_state);
		// The cleared bit must be visible before the wait queue is looked at, or a waiter that
		// just saw it set could miss the wake-up.
		smp_mb();
		wake_up_bit(&orig_bh->b_state, BH_Shadow);
	}
	unlock_buffer(bh);
}

/* Runs the file system's hook on each inode of the transaction that has
 * `flag`, with j_list_lock dropped and the inode marked busy; the first
 * error. */
static int for_each_data_inode(journal_t *journal, transaction_t *commit_transaction, int flag,
			       int (*hook)(struct zov2_inode *))
{
	int ret = 0;
	spin_lock(&journal->j_list_lock);
	struct zov2_inode *jinode;
	list_for_each_entry(jinode, &commit_transaction->t_inode_list, i_list) {
		if (!test_bit(flag, &jinode->i_flags))
			continue;
		set_bit(JINODE_COMMIT_RUNNING, &jinode->i_flags);
		spin_unlock(&journal->j_list_lock);
		if (hook) {
			int err = hook(jinode);
			if (!ret)
				ret = err;
		}
		spin_lock(&journal->j_list_lock);
		// The walk goes on from this entry, so it must still belong to this transaction after the
		// time without the lock.
		BUG_ON(jinode->i_transaction != commit_transaction);
		clear_bit(JINODE_COMMIT_RUNNING, &jinode->i_flags);
		smp_mb();
		wake_up_bit(&jinode->i_flags, JINODE_COMMIT_RUNNING);
	}
	spin_unlock(&journal->j_list_lock);
	return ret;
}

// Starts the write of one inode's data through the same hook that the full commit uses. Returns 0
// when the inode is not flagged for it or no hook is set.
int zov2_submit_inode_data(journal_t *journal, struct zov2_inode *jinode)
{
	if (!jinode || !(jinode->i_flags & (1ul << JINODE_WRITE_DATA)))
		return 0;
	/* Until tracing: the submit trace event is an empty hook. */
	return journal->j_submit_inode_data_buffers ? journal->j_submit_inode_data_buffers(jinode) : 0;
}

// Waits for the inode's recorded dirty range, or returns 0 when there is nothing to wait on. The
// keep_errors variant leaves a write error recorded in the mapping, so a later sync can still
// report it.
int zov2_wait_inode_data(journal_t *journal, struct zov2_inode *jinode)
{
	if (!jinode || !(jinode->i_flags & (1ul << JINODE_WAIT_DATA)) || !jinode->i_vfs_inode ||
	    !jinode->i_vfs_inode->i_mapping)
		return 0;
	return filemap_fdatawait_range_keep_errors(jinode->i_vfs_inode->i_mapping, jinode->i_dirty_start,
						   jinode->i_dirty_end);
}

// The same wait without the checks: the caller must pass an inode that has a VFS inode and a
// mapping.
int zov2_journal_finish_inode_data_buffers(struct zov2_inode *jinode)
{
	return filemap_fdatawait_range_keep_errors(jinode->i_vfs_inode->i_mapping, jinode->i_dirty_start,
						   jinode->i_dirty_end);
}

// Only starts the writes. journal_finish_inode_data_buffers waits for them later, so data and log
// I/O can overlap.
static int journal_submit_data_buffers(journal_t *journal, transaction_t *commit_transaction)
{
	return for_each_data_inode(journal, commit_transaction, JINODE_WRITE_DATA,
				   journal->j_submit_inode_data_buffers);
}

/* Waits for the ordered data, then hands each inode to the transaction
 * that wants it next, or to none. */
static int journal_finish_inode_data_buffers(journal_t *journal, transaction_t *commit_transaction)
{
	int ret = for_each_data_inode(journal, commit_transaction, JINODE_WAIT_DATA,
				      journal->j_finish_inode_data_buffers);
	Guard<spinlock_t> l(&journal->j_list_lock);
	struct zov2_inode *jinode, *next_i;
	list_for_each_entry_safe(jinode, next_i, &commit_transaction->t_inode_list, i_list) {
		list_del(&jinode->i_list);
		// An inode handed on keeps its dirty range, which the next transaction has to wait for;
		// the range is reset only when no transaction wants the inode.
		if (jinode->i_next_transaction) {
			jinode->i_transaction = jinode->i_next_transaction;
			jinode->i_next_transaction = nullptr;
			list_add(&jinode->i_list, &jinode->i_transaction->t_inode_list);
		} else {
			jinode->i_transaction = nullptr;
			jinode->i_dirty_start = 0;
			jinode->i_dirty_end = 0;
		}
	}
	return ret;
}

// Builds a buffer head that writes jh_in's contents to log block blocknr, and files jh_in on the
// shadow list. The data is copied only when it must be escaped; otherwise the new head points at
// the frozen copy or at the live data. Returns 1 if escaped, 0 if not, and -ENOMEM if no copy
// could be allocated.
int zov2_journal_write_metadata_buffer(transaction_t *transaction, struct journal_head *jh_in,
				       struct buffer_head **bh_out, sector_t blocknr)
{
	struct buffer_head *bh_in = jh2bh(jh_in);
	journal_t *journal = transaction->t_journal;
	bool do_escape = false;
	BUG_ON(!buffer_jbddirty(bh_in));
	struct buffer_head *new_bh = alloc_buffer_head(GFP_NOFS | __GFP_NOFAIL);
	atomic_set(&new_bh->b_count, 1);
	spin_lock(&jh_in->b_state_lock);
	char *data;
	// Frozen data is the snapshot belonging to this transaction; the live buffer may already hold
	// newer changes.
	if (jh_in->b_frozen_data) {
		data = jh_in->b_frozen_data;
		if (get_unaligned_be32(data) == ZOV2_MAGIC_NUMBER) {
			// A data block that begins with the journal's magic number could be taken for a
			// journal block at recovery. The word is zeroed in the log and the tag's escape flag
			// tells recovery to restore it.
			put_unaligned_be32(0, data);
			do_escape = true;
		}
	} else {
		// The trigger may still change the contents, so it runs before the magic test and before
		// the checksum is taken.
		zov2_buffer_frozen_trigger(jh_in, bh_in->b_data, jh_in->b_triggers);
		data = bh_in->b_data;
		if (get_unaligned_be32(data) == ZOV2_MAGIC_NUMBER) {
			/* The live buffer must keep its magic: escape a copy. */
			spin_unlock(&jh_in->b_state_lock);
			char *tmp = (char *)zov2_alloc(bh_in->b_size, GFP_NOFS);
			if (!tmp) {
				free_buffer_head(new_bh);
				return -ENOMEM;
			}
			spin_lock(&jh_in->b_state_lock);
			// The state lock was off during the allocation, so someone else may have frozen the
			// buffer meanwhile. That copy then wins and tmp is discarded.
			if (jh_in->b_frozen_data) {
				zov2_free(tmp, bh_in->b_size);
			} else {
				jh_in->b_frozen_data = tmp;
				memcpy(tmp, bh_in->b_data, bh_in->b_size);
				jh_in->b_frozen_triggers = jh_in->b_triggers;
			}
			data = jh_in->b_frozen_data;
			put_unaligned_be32(0, data);
			do_escape = true;
		}
	}
	struct page *page = virt_to_page(data);
	folio_set_bh(new_bh, page_folio(page), (unsigned long)data & ~PAGE_MASK);
	new_bh->b_size = bh_in->b_size;
	new_bh->b_bdev = journal->j_dev;
	new_bh->b_blocknr = blocknr;
	// Lets the completion handler find the live buffer and clear its BH_Shadow.
	new_bh->b_private = bh_in;
	set_buffer_mapped(new_bh);
	set_buffer_dirty(new_bh);
	*bh_out = new_bh;
	{
		Guard<spinlock_t> l(&journal->j_list_lock);
		__zov2_journal_file_buffer(jh_in, transaction, JLIST_SHADOW);
	}
	// Set before b_state_lock is released, so whoever takes the lock next sees that the live data
	// may be the source of log I/O and must not be changed.
	set_buffer_shadow(bh_in);
	spin_unlock(&jh_in->b_state_lock);
	return do_escape ? 1 : 0;
}

// Sums the transaction's sequence number and then the block as logged, after any escape, so a
// stale block from another transaction does not match. V3 tags hold all 32 bits; the others keep
// the low 16, so 0x12345678 is stored as 0x5678.
static void zov2_block_tag_csum_set(journal_t *j, char *tag, struct buffer_head *bh, tid_t sequence)
{
	if (!zov2_journal_has_csum_v2or3(j))
		return;
	__be32 seq = cpu_to_be32(sequence);
	u32 csum32 = zov2_chksum(j, j->j_csum_seed, &seq, sizeof(seq));
	csum32 = zov2_chksum(j, csum32, bh->b_data, bh->b_size);
	if (zov2_has_incompat(j, JFEAT_CSUM_V3))
		put_unaligned_be32(csum32, tag + 12);
	else
		put_unaligned_be16((u16)csum32, tag + 4);
}

// Stores the home block number in big-endian halves. Block 0x100000002 puts 2 at offset 0 and,
// with the 64-bit feature, 1 at offset 8.
static void write_tag_block(journal_t *j, char *tag, unsigned long long block)
{
	put_unaligned_be32((u32)block, tag);
	if (zov2_has_incompat(j, JFEAT_64BIT))
		put_unaligned_be32((u32)(block >> 32), tag + 8);
}

/* Builds and submits the commit block; 1 when no log block was had. */
static int journal_submit_commit_record(journal_t *journal, transaction_t *commit_transaction,
					struct buffer_head **cbh, u32 crc32_sum)
{
	*cbh = nullptr;
	// An aborted journal gets no commit block. The null *cbh tells the caller that there is
	// nothing to wait for.
	if (is_journal_aborted(journal))
		return 0;
	struct buffer_head *bh = zov2_journal_get_descriptor_buffer(commit_transaction, JBLK_COMMIT);
	if (!bh)
		return 1;
	auto *tmp = (struct commit_header *)bh->b_data;
	struct timespec64 now;
	ktime_get_coarse_real_ts64(&now);
	tmp->h_commit_sec = cpu_to_be64(now.tv_sec);
	tmp->h_commit_nsec = cpu_to_be32(now.tv_nsec);
	if (zov2_has_compat(journal, JFEAT_CHECKSUM)) {
		tmp->h_chksum_type = JCSUM_TYPE_CRC32;
		tmp->h_chksum_size = JCSUM_CRC32_SIZE;
		tmp->h_chksum[0] = cpu_to_be32(crc32_sum);
	}
	if (zov2_journal_has_csum_v2or3(journal)) {
		// The sum covers the whole block with its own field at zero, so a reader must zero the
		// field before checking. It overwrites the CRC32 fields set above if both features are on.
		tmp->h_chksum_type = 0;
		tmp->h_chksum_size = 0;
		tmp->h_chksum[0] = 0;
		tmp->h_chksum[0] = cpu_to_be32(zov2_chksum(journal, journal->j_csum_seed, bh->b_data, bh->b_size));
	}
	// The completion handler releases this lock, and journal_wait_on_commit_record sleeps on it.
	lock_buffer(bh);
	clear_buffer_dirty(bh);
	set_buffer_uptodate(bh);
	bh->b_end_io = journal_end_buffer_io_sync;
	blk_opf_t flags = REQ_SYNC | REQ_META | REQ_IDLE;
	// The preflush makes the log blocks already written durable before the commit block, and FUA
	// makes the commit block itself durable. An async commit sends this block before the others
	// are done, so its flush comes after the wait instead.
	if ((journal->j_flags & JF_USE_FLUSH) && !zov2_has_incompat(journal, JFEAT_ASYNC_COMMIT))
		flags |= REQ_PREFLUSH | REQ_FUA;
	submit_bh(REQ_OP_WRITE | flags, bh);
	*cbh = bh;
	return 0;
}

// The completion handler leaves the result in the uptodate bit, which is read here before the
// buffer reference is dropped.
static int journal_wait_on_commit_record(struct buffer_head *bh)
{
	clear_buffer_dirty(bh);
	wait_on_buffer(bh);
	int ret = buffer_uptodate(bh) ? 0 : -EIO;
	put_bh(bh);
	return ret;
}

// Needs a running transaction in state T_RUNNING. Errors are not returned but abort the journal.
// On return the transaction is finished, and already freed if it left nothing to checkpoint.
void zov2_journal_commit_transaction(journal_t *journal)
{
	struct transaction_run_stats_s stats = {};
	int err = 0;
	u32 crc32_sum = ~0u;
	LIST_HEAD(io_bufs);
	LIST_HEAD(log_bufs);
	int tag_bytes = journal_tag_bytes(journal);
	int csum_size = zov2_journal_has_csum_v2or3(journal) ? 4 : 0;
	struct buffer_head *cbh = nullptr;

	// The superblock gets the current tail before any block of this commit is written, so recovery
	// knows where to start. This is why nobody may wait for a commit with j_checkpoint_mutex held.
	if (journal->j_flags & JF_FLUSHED) {
		Guard<struct mutex> g(&journal->j_checkpoint_mutex);
		zov2_journal_update_sb_log_tail(journal, journal->j_tail_sequence, journal->j_tail, 0);
	}

	write_lock(&journal->j_state_lock);
	// The flag goes up before the wait, announcing the full commit while a fast commit still in
	// progress is waited out.
	journal->j_flags |= JF_FULL_COMMIT_ONGOING;
	while (journal->j_flags & JF_FAST_COMMIT_ONGOING) {
		DEFINE_WAIT(wait);
		// Queued before the lock is dropped, so a wake-up between the unlock and schedule() is not
		// lost.
		prepare_to_wait(&journal->j_fc_wait, &wait, TASK_UNINTERRUPTIBLE);
		write_unlock(&journal->j_state_lock);
		schedule();
		write_lock(&journal->j_state_lock);
		finish_wait(&journal->j_fc_wait, &wait);
	}
	transaction_t *commit_transaction = journal->j_running_transaction;
	/* Fast commits of this transaction wrote the area since the last full
	 * commit. */
	const bool fc_written = journal->j_fc_off != 0;
	journal->j_fc_off = 0;
	BUG_ON(commit_transaction->t_state != T_RUNNING);
	// Closes the transaction to new handles; the wait below then lets the open ones finish.
	commit_transaction->t_state = T_LOCKED;
	stats.rs_wait = commit_transaction->t_max_wait;
	stats.rs_request_delay = commit_transaction->t_requested ? jiffies - commit_transaction->t_requested : 0;
	stats.rs_locked = jiffies;
	stats.rs_running = jiffies - commit_transaction->t_start;
	zov2_journal_wait_updates(journal);
	commit_transaction->t_state = T_SWITCH;
	BUG_ON(atomic_read(&commit_transaction->t_outstanding_credits) > journal->j_max_transaction_buffers);

	// Buffers still reserved now that the handles have drained are not logged. They lose their
	// saved copy and are refiled; the head is read afresh each round because the lock is dropped.
	while (commit_transaction->t_reserved_list) {
		struct journal_head *jh = commit_transaction->t_reserved_list;
		spin_lock(&jh->b_state_lock);
		if (jh->b_committed_data) {
			zov2_free(jh->b_committed_data, jh2bh(jh)->b_size);
			jh->b_committed_data = nullptr;
		}
		spin_unlock(&jh->b_state_lock);
		write_unlock(&journal->j_state_lock);
		zov2_journal_refile_buffer(journal, jh);
		write_lock(&journal->j_state_lock);
	}
	write_unlock(&journal->j_state_lock);

	{
		Guard<spinlock_t> l(&journal->j_list_lock);
		// Reaps what has already been written home. Dropping old transactions here can let the
		// tail move further at the end of this commit.
		__zov2_journal_clean_checkpoint_list(journal);
	}
	zov2_clear_buffer_revoked_flags(journal);
	// Revokes recorded from now on belong to the next transaction, so the switch must come before
	// a new one can start. The table set aside is written out below.
	zov2_journal_switch_revoke_table(journal);

	write_lock(&journal->j_state_lock);
	// Credits held for reserved handles will not be used by this transaction, so they no longer
	// count against it.
	atomic_sub(atomic_read(&journal->j_reserved_credits), &commit_transaction->t_outstanding_credits);
	stats.rs_flushing = jiffies;
	stats.rs_locked = jiffies - stats.rs_locked;
	commit_transaction->t_state = T_FLUSH;
	// Both pointers change under one hold of the write lock, so nobody sees the transaction as
	// neither running nor committing. With the running pointer clear, the woken tasks can start a
	// new transaction.
	journal->j_committing_transaction = commit_transaction;
	journal->j_running_transaction = nullptr;
	ktime_t start_time = ktime_get();
	commit_transaction->t_log_start = journal->j_head;
	wake_up_all(&journal->j_wait_transaction_locked);
	write_unlock(&journal->j_state_lock);

	err = journal_submit_data_buffers(journal, commit_transaction);
	if (err)
		zov2_journal_abort(journal, err);

	struct blk_plug plug;
	blk_start_plug(&plug);
	// The revoke blocks join log_bufs and are waited for together with the descriptors.
	zov2_journal_write_revoke_records(commit_transaction, &log_bufs);

	write_lock(&journal->j_state_lock);
	commit_transaction->t_state = T_COMMIT;
	write_unlock(&journal->j_state_lock);
	stats.rs_logging = jiffies;
	stats.rs_flushing = jiffies - stats.rs_flushing;
	stats.rs_blocks = commit_transaction->t_nr_buffers;
	BUG_ON(commit_transaction->t_nr_buffers > atomic_read(&commit_transaction->t_outstanding_credits));

	struct buffer_head *descriptor = nullptr;
	int bufs = 0, space_left = 0;
	bool first_tag = false;
	char *tagp = nullptr;
	/* Writes the gathered batch: the descriptor, then its log copies. */
	auto submit_batch = [&] {
		// The descriptor's checksum can be set only now that its tags are complete.
		if (descriptor)
			zov2_descriptor_block_csum_set(journal, descriptor);
		for (int i = 0; i < bufs; i++) {
			struct buffer_head *bh = journal->j_wbuf[i];
			// The running CRC covers descriptors and copies in log order and ends up in the commit
			// block.
			if (zov2_has_compat(journal, JFEAT_CHECKSUM))
				crc32_sum = crc32_be(crc32_sum, (const u8 *)bh->b_data, bh->b_size);
			lock_buffer(bh);
			clear_buffer_dirty(bh);
			set_buffer_uptodate(bh);
			bh->b_end_io = journal_end_buffer_io_sync;
			submit_bh(REQ_OP_WRITE | REQ_SYNC | REQ_META | REQ_IDLE, bh);
		}
		cond_resched();
		descriptor = nullptr;
		bufs = 0;
	};
	// Building the log copy moves the head to the shadow list, which is what advances this loop.
	// After an error the journal is aborted, and the branch below drains what is left.
	while (commit_transaction->t_buffers) {
		struct journal_head *jh = commit_transaction->t_buffers;
		if (is_journal_aborted(journal)) {
			clear_buffer_jbddirty(jh2bh(jh));
			zov2_buffer_abort_trigger(jh, jh->b_frozen_data ? jh->b_frozen_triggers : jh->b_triggers);
			zov2_journal_refile_buffer(journal, jh);
			// A batch gathered before the abort must still be submitted, because its blocks are on
			// io_bufs and log_bufs and are waited for below.
			if (!commit_transaction->t_buffers)
				submit_batch();
			continue;
		}
		if (!descriptor) {
			BUG_ON(bufs);
			descriptor = zov2_journal_get_descriptor_buffer(commit_transaction, JBLK_DESCRIPTOR);
			if (!descriptor) {
				zov2_journal_abort(journal, -EIO);
				continue;
			}
			tagp = descriptor->b_data + sizeof(struct journal_header_s);
			space_left = descriptor->b_size - sizeof(struct journal_header_s);
			first_tag = true;
			set_buffer_jwrite(descriptor);
			set_buffer_dirty(descriptor);
			// The descriptor takes the first slot, so it is submitted ahead of the copies it
			// describes.
			journal->j_wbuf[bufs++] = descriptor;
			list_add_tail(&descriptor->b_assoc_buffers, &log_bufs);
		}
		unsigned long long blocknr;
		err = zov2_journal_next_log_block(journal, &blocknr);
		if (err) {
			zov2_journal_abort(journal, err);
			continue;
		}
		atomic_dec(&commit_transaction->t_outstanding_credits);
		// The reference lasts until the copy's write has been waited for. BH_JWrite lets the
		// checkpoint code notice a buffer whose log copy is still on its way.
		get_bh(jh2bh(jh));
		set_bit(BH_JWrite, &jh2bh(jh)->b_state);
		int flags = zov2_journal_write_metadata_buffer(commit_transaction, jh, &journal->j_wbuf[bufs], blocknr);
		if (flags < 0) {
			zov2_journal_abort(journal, flags);
			continue;
		}
		struct buffer_head *logged = journal->j_wbuf[bufs];
		list_add_tail(&logged->b_assoc_buffers, &io_bufs);
		u16 tag_flag = 0;
		if (flags & 1)
			tag_flag |= JTAG_ESCAPE;
		// Only the first tag of a descriptor is followed by the UUID; the later ones refer back to
		// it.
		if (!first_tag)
			tag_flag |= JTAG_SAME_UUID;
		write_tag_block(journal, tagp, jh2bh(jh)->b_blocknr);
		put_unaligned_be16(tag_flag, tagp + JTAG_FLAGS_OFFSET);
		zov2_block_tag_csum_set(journal, tagp, logged, commit_transaction->t_tid);
		// Whether this tag is the last one is known only after tagp has moved on, so its place is
		// kept.
		char *last_tag = tagp;
		tagp += tag_bytes;
		space_left -= tag_bytes;
		bufs++;
		if (first_tag) {
			memcpy(tagp, journal->j_uuid, JUUID_BYTES);
			tagp += JUUID_BYTES;
			space_left -= JUUID_BYTES;
			first_tag = false;
		}
		// Closes the batch when the array is full, the buffers run out, or the descriptor may not
		// hold one more tag with a UUID and the checksum tail. With a 12-byte tag, a 16-byte UUID
		// and a 4-byte checksum, that is below 32 bytes.
		if (bufs == journal->j_wbufsize || !commit_transaction->t_buffers ||
		    space_left < tag_bytes + JUUID_BYTES + csum_size) {
			// Rewriting the flags does not upset the tag's checksum, which covers only the
			// sequence number and the data.
			put_unaligned_be16(tag_flag | JTAG_LAST, last_tag + JTAG_FLAGS_OFFSET);
			submit_batch();
		}
	}

	// The data must be written before a commit block makes metadata that points to it valid.
	// Unless JF_ABORT_ON_DATA_ERROR is set, a failure here is only reported, and err is cleared so
	// that it does not count as a log error.
	err = journal_finish_inode_data_buffers(journal, commit_transaction);
	if (err) {
		pr_warn("ZOV2: Detected IO errors while flushing file data on %s\n", journal->j_devname);
		if (journal->j_flags & JF_ABORT_ON_DATA_ERROR)
			zov2_journal_abort(journal, err);
		err = 0;
	}

	/* The tail may move once this commit no longer needs the blocks
	 * before it. */
	tid_t first_tid;
	unsigned long first_block;
	bool update_tail = zov2_journal_get_log_tail(journal, &first_tid, &first_block);
	write_lock(&journal->j_state_lock);
	if (update_tail) {
		// The log is circular, so a tail block below the old one has wrapped. With a log from 1 to
		// 1000, moving from 900 to 100 gives -800 + 999 = 199 blocks. A gain smaller than one full
		// transaction is not worth a superblock write.
		long freed = first_block - journal->j_tail;
		if (first_block < journal->j_tail)
			freed += journal->j_last - journal->j_first;
		if (freed < journal->j_max_transaction_buffers)
			update_tail = false;
	}
	BUG_ON(commit_transaction->t_state != T_COMMIT);
	commit_transaction->t_state = T_COMMIT_DFLUSH;
	write_unlock(&journal->j_state_lock);

	// With a separate log device, the flush tied to the commit block does not reach the file
	// system's device. File data, and home writes the tail is about to pass, need this one.
	if ((commit_transaction->t_need_data_flush || update_tail) && journal->j_fs_dev != journal->j_dev &&
	    (journal->j_flags & JF_USE_FLUSH))
		blkdev_issue_flush(journal->j_fs_dev);
	// An async commit sends the commit block without waiting for the blocks before it.
	if (zov2_has_incompat(journal, JFEAT_ASYNC_COMMIT)) {
		int ret = journal_submit_commit_record(journal, commit_transaction, &cbh, crc32_sum);
		if (ret)
			zov2_journal_abort(journal, ret);
	}
	// The plug must be released before the waits below, which would otherwise wait for requests it
	// still holds back.
	blk_finish_plug(&plug);

	while (!list_empty(&io_bufs)) {
		struct buffer_head *bh = list_entry(io_bufs.prev, struct buffer_head, b_assoc_buffers);
		wait_on_buffer(bh);
		cond_resched();
		if (!buffer_uptodate(bh))
			err = -EIO;
		list_del_init(&bh->b_assoc_buffers);
		stats.rs_blocks_logged++;
		__brelse(bh);
		// The count began at 1 when the log copy was made, so nobody else may hold it when it is
		// freed.
		BUG_ON(atomic_read(&bh->b_count));
		free_buffer_head(bh);

		// Taken from the tail, as the copy was from io_bufs, so that the two lists stay in step.
		// The copy's completion has cleared BH_Shadow, as asserted below.
		struct journal_head *jh = commit_transaction->t_shadow_list->b_tprev;
		bh = jh2bh(jh);
		clear_buffer_jwrite(bh);
		BUG_ON(!buffer_jbddirty(bh));
		BUG_ON(buffer_shadow(bh));
		zov2_journal_file_buffer(jh, commit_transaction, JLIST_FORGET);
		__brelse(bh);
	}
	BUG_ON(commit_transaction->t_shadow_list);

	while (!list_empty(&log_bufs)) {
		struct buffer_head *bh = list_entry(log_bufs.prev, struct buffer_head, b_assoc_buffers);
		wait_on_buffer(bh);
		cond_resched();
		if (!buffer_uptodate(bh))
			err = -EIO;
		// Covers the descriptors, which were marked when they were set up; their write is over
		// now.
		clear_buffer_jwrite(bh);
		list_del_init(&bh->b_assoc_buffers);
		stats.rs_blocks_logged++;
		put_bh(bh);
	}
	// A failed log write aborts the journal before the ordinary commit block is built, and
	// journal_submit_commit_record then sends none. The transaction therefore never looks complete
	// to recovery.
	if (err)
		zov2_journal_abort(journal, err);

	write_lock(&journal->j_state_lock);
	BUG_ON(commit_transaction->t_state != T_COMMIT_DFLUSH);
	commit_transaction->t_state = T_COMMIT_JFLUSH;
	write_unlock(&journal->j_state_lock);

	if (!zov2_has_incompat(journal, JFEAT_ASYNC_COMMIT)) {
		err = journal_submit_commit_record(journal, commit_transaction, &cbh, crc32_sum);
		if (err)
			zov2_journal_abort(journal, err);
	}
	if (cbh)
		err = journal_wait_on_commit_record(cbh);
	stats.rs_blocks_logged++;
	// The async commit block carried neither preflush nor FUA, so the log device is flushed once
	// everything has been written.
	if (zov2_has_incompat(journal, JFEAT_ASYNC_COMMIT) && (journal->j_flags & JF_USE_FLUSH))
		blkdev_issue_flush(journal->j_dev);
	if (err)
		zov2_journal_abort(journal, err);

	WARN_ON_ONCE(atomic_read(&commit_transaction->t_outstanding_credits) < 0);
	// The commit block has been waited for and the file system's device flushed where needed, so
	// the tail may now pass the older transactions.
	if (update_tail)
		zov2_update_log_tail(journal, first_tid, first_block);
	BUG_ON(commit_transaction->t_buffers || commit_transaction->t_checkpoint_list ||
	       commit_transaction->t_shadow_list || !list_empty(&commit_transaction->t_inode_list));

restart_loop:
	spin_lock(&journal->j_list_lock);
	while (commit_transaction->t_forget) {
		struct journal_head *jh = commit_transaction->t_forget;
		// b_state_lock is taken before j_list_lock, so the list lock must go first. The head is
		// therefore read again on each round.
		spin_unlock(&journal->j_list_lock);
		struct buffer_head *bh = jh2bh(jh);
		get_bh(bh);
		spin_lock(&jh->b_state_lock);
		BUG_ON(jh->b_transaction != commit_transaction);
		if (jh->b_committed_data) {
			zov2_free(jh->b_committed_data, bh->b_size);
			jh->b_committed_data = nullptr;
			// The frozen copy is the version just committed, so it replaces the older committed
			// copy instead of being freed.
			if (jh->b_frozen_data) {
				jh->b_committed_data = jh->b_frozen_data;
				jh->b_frozen_data = nullptr;
			}
		} else if (jh->b_frozen_data) {
			zov2_free(jh->b_frozen_data, bh->b_size);
			jh->b_frozen_data = nullptr;
		}
		jh->b_frozen_triggers = nullptr;
		spin_lock(&journal->j_list_lock);
		transaction_t *cp_transaction = jh->b_cp_transaction;
		if (cp_transaction) {
			// Counted before the removal, which may free the older transaction. That transaction
			// need not write the buffer home, since this commit has logged a newer version.
			cp_transaction->t_chp_stats.cs_dropped++;
			__zov2_journal_remove_checkpoint(jh);
		}
		// The buffer was freed and no later transaction uses it, so its contents need not go home.
		// Clearing the dirty bit keeps it off the checkpoint list.
		if (buffer_freed(bh) && !jh->b_next_transaction) {
			clear_buffer_freed(bh);
			clear_buffer_jbddirty(bh);
		}
		if (buffer_jbddirty(bh)) {
			__zov2_journal_insert_checkpoint(jh, commit_transaction);
			// Cleared only after the insertion, which asserts that the buffer is dirty. After an
			// abort the changes may lack a valid log copy and should not be written home.
			if (is_journal_aborted(journal))
				clear_buffer_jbddirty(bh);
		} else {
			BUG_ON(buffer_dirty(bh));
		}
		bool drop = __zov2_journal_refile_buffer(jh);
		spin_unlock(&jh->b_state_lock);
		// The put may free jh, so it has to wait until the lock inside jh is released.
		if (drop)
			zov2_journal_put_journal_head(jh);
		spin_unlock(&journal->j_list_lock);
		__brelse(bh);
		cond_resched();
		spin_lock(&journal->j_list_lock);
	}
	spin_unlock(&journal->j_list_lock);

	write_lock(&journal->j_state_lock);
	spin_lock(&journal->j_list_lock);
	// Buffers may have been added while the locks were off. The commit goes on only when the list
	// is seen empty with both locks held.
	if (commit_transaction->t_forget) {
		spin_unlock(&journal->j_list_lock);
		write_unlock(&journal->j_state_lock);
		goto restart_loop;
	}
	if (!journal->j_checkpoint_transactions) {
		journal->j_checkpoint_transactions = commit_transaction;
		commit_transaction->t_cpnext = commit_transaction->t_cpprev = commit_transaction;
	} else {
		// Appends at the tail and leaves the head alone, which keeps the ring oldest first: adding
		// 7 to 5, 6 gives 5, 6, 7.
		transaction_t *first = journal->j_checkpoint_transactions, *last = first->t_cpprev;
		commit_transaction->t_cpnext = first;
		commit_transaction->t_cpprev = last;
		last->t_cpnext = first->t_cpprev = commit_transaction;
	}
	spin_unlock(&journal->j_list_lock);

	BUG_ON(commit_transaction->t_state != T_COMMIT_JFLUSH);
	commit_transaction->t_start = jiffies;
	stats.rs_logging = jiffies - stats.rs_logging;
	stats.rs_handle_count = atomic_read(&commit_transaction->t_handle_count);
	// Copied now because the transaction may be freed before the statistics are added up.
	unsigned long requested = commit_transaction->t_requested ? 1 : 0;
	commit_transaction->t_state = T_COMMIT_CALLBACK;
	BUG_ON(commit_transaction != journal->j_committing_transaction);
	WRITE_ONCE(journal->j_commit_sequence, commit_transaction->t_tid);
	journal->j_committing_transaction = nullptr;
	u64 commit_time = ktime_to_ns(ktime_sub(ktime_get(), start_time));
	// A moving average that gives the new sample a quarter of the weight: an average of 8 and a
	// sample of 4 give (4 + 24) / 4 = 7. The first sample is taken as it is.
	if (likely(journal->j_average_commit_time))
		journal->j_average_commit_time = (commit_time + journal->j_average_commit_time * 3) / 4;
	else
		journal->j_average_commit_time = commit_time;
	write_unlock(&journal->j_state_lock);

	// The callbacks run without spinlocks. The state is not yet T_FINISHED, so removing the last
	// checkpoint buffer cannot free the transaction under them.
	if (journal->j_commit_callback)
		journal->j_commit_callback(journal, commit_transaction);
	if (journal->j_fc_cleanup_callback)
		journal->j_fc_cleanup_callback(journal, 1, commit_transaction->t_tid);
	/* No fast commit begins before the flag below is cleared. */
	if (fc_written && !is_journal_aborted(journal))
		zov2_fc_wipe_head(journal);

	write_lock(&journal->j_state_lock);
	spin_lock(&journal->j_list_lock);
	journal->j_flags &= ~(JF_FULL_COMMIT_ONGOING | JF_FAST_COMMIT_ONGOING);
	// From here on, removing the last checkpoint buffer frees the transaction. If the list is
	// already empty no such removal will come, so it is freed here; j_list_lock keeps the two
	// paths apart.
	commit_transaction->t_state = T_FINISHED;
	if (!commit_transaction->t_checkpoint_list) {
		__zov2_journal_drop_transaction(journal, commit_transaction);
		zov2_journal_free_transaction(commit_transaction);
	}
	spin_unlock(&journal->j_list_lock);
	write_unlock(&journal->j_state_lock);
	wake_up(&journal->j_wait_done_commit);
	// Wakes those waiting for the full or fast commit flags, which were cleared above.
	wake_up(&journal->j_fc_wait);

	// The transaction may be gone or owned by the checkpoint code by now, so only local copies are
	// added to the totals.
	Guard<spinlock_t> g(&journal->j_history_lock);
	journal->j_stats.ts_tid++;
	journal->j_stats.ts_requested += requested;
	journal->j_stats.run.rs_wait += stats.rs_wait;
	journal->j_stats.run.rs_request_delay += stats.rs_request_delay;
	journal->j_stats.run.rs_running += stats.rs_running;
	journal->j_stats.run.rs_locked += stats.rs_locked;
	journal->j_stats.run.rs_flushing += stats.rs_flushing;
	journal->j_stats.run.rs_logging += stats.rs_logging;
	journal->j_stats.run.rs_handle_count += stats.rs_handle_count;
	journal->j_stats.run.rs_blocks += stats.rs_blocks;
	journal->j_stats.run.rs_blocks_logged += stats.rs_blocks_logged;
}
