/*
 * Checkpointing: committed buffers are written to their home blocks so
 * that the log tail can move past their transaction. Committed
 * transactions wait on the j_checkpoint_transactions ring, oldest first,
 * each with the circular list of buffers it still needs written home.
 * j_checkpoint_mutex makes checkpointing single-threaded; j_list_lock
 * guards the lists and the ring and is dropped before any I/O.
 */
#include <korvu/blkdev.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/jiffies.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/zov2.h>

#include "zov2_internal.h"

void __zov2_journal_insert_checkpoint(struct journal_head *jh, transaction_t *transaction)
{
	BUG_ON(!buffer_dirty(jh2bh(jh)) && !buffer_jbddirty(jh2bh(jh)));
	BUG_ON(jh->b_cp_transaction);
	zov2_journal_grab_journal_head(jh2bh(jh));
	jh->b_cp_transaction = transaction;
	if (!transaction->t_checkpoint_list) {
		jh->b_cpnext = jh->b_cpprev = jh;
	} else {
		jh->b_cpnext = transaction->t_checkpoint_list;
		jh->b_cpprev = transaction->t_checkpoint_list->b_cpprev;
		jh->b_cpprev->b_cpnext = jh;
		jh->b_cpnext->b_cpprev = jh;
	}
	transaction->t_checkpoint_list = jh;
	atomic_long_inc(&transaction->t_journal->j_checkpoint_jh_count);
}

void __zov2_journal_drop_transaction(journal_t *journal, transaction_t *transaction)
{
	lockdep_assert_held(&journal->j_list_lock);
	journal->j_shrink_transaction = nullptr;
	if (transaction->t_cpnext) {
		transaction->t_cpnext->t_cpprev = transaction->t_cpprev;
		transaction->t_cpprev->t_cpnext = transaction->t_cpnext;
		if (journal->j_checkpoint_transactions == transaction)
			journal->j_checkpoint_transactions = transaction->t_cpnext;
		if (journal->j_checkpoint_transactions == transaction)
			journal->j_checkpoint_transactions = nullptr;
	}
	BUG_ON(transaction->t_state != T_FINISHED);
	BUG_ON(transaction->t_buffers || transaction->t_forget || transaction->t_shadow_list ||
	       transaction->t_checkpoint_list);
	BUG_ON(atomic_read(&transaction->t_updates));
	BUG_ON(journal->j_committing_transaction == transaction || journal->j_running_transaction == transaction);
}

int __zov2_journal_remove_checkpoint(struct journal_head *jh)
{
	transaction_t *transaction = jh->b_cp_transaction;
	if (!transaction)
		return 0;
	journal_t *journal = transaction->t_journal;
	if (jh->b_cpnext == jh) {
		transaction->t_checkpoint_list = nullptr;
	} else {
		jh->b_cpnext->b_cpprev = jh->b_cpprev;
		jh->b_cpprev->b_cpnext = jh->b_cpnext;
		if (transaction->t_checkpoint_list == jh)
			transaction->t_checkpoint_list = jh->b_cpnext;
	}
	jh->b_cp_transaction = nullptr;
	atomic_long_dec(&journal->j_checkpoint_jh_count);
	zov2_journal_put_journal_head(jh);
	if (transaction->t_checkpoint_list || transaction->t_state != T_FINISHED)
		return 0;
	if (transaction->t_chp_stats.cs_chp_time)
		transaction->t_chp_stats.cs_chp_time = jiffies - transaction->t_chp_stats.cs_chp_time;
	__zov2_journal_drop_transaction(journal, transaction);
	zov2_journal_free_transaction(transaction);
	return 1;
}

int zov2_cleanup_journal_tail(journal_t *journal)
{
	if (is_journal_aborted(journal))
		return -EIO;
	tid_t first_tid;
	unsigned long blocknr;
	if (!zov2_journal_get_log_tail(journal, &first_tid, &blocknr))
		return 1;
	if (WARN_ON_ONCE(blocknr == 0)) {
		zov2_journal_abort(journal, -EUCLEAN);
		return -EUCLEAN;
	}
	if (journal->j_flags & JF_USE_FLUSH)
		blkdev_issue_flush(journal->j_fs_dev);
	return __zov2_update_log_tail(journal, first_tid, blocknr);
}

static void __flush_batch(journal_t *journal, int *batch_count)
{
	struct blk_plug plug;
	blk_start_plug(&plug);
	for (int i = 0; i < *batch_count; i++)
		write_dirty_buffer(journal->j_chkpt_bhs[i], REQ_SYNC);
	blk_finish_plug(&plug);
	for (int i = 0; i < *batch_count; i++) {
		__brelse(journal->j_chkpt_bhs[i]);
		journal->j_chkpt_bhs[i] = nullptr;
	}
	*batch_count = 0;
}

void zov2_journal_destroy_checkpoint(journal_t *journal)
{
	spin_lock(&journal->j_list_lock);
	while (transaction_t *transaction = journal->j_checkpoint_transactions) {
		while (transaction->t_checkpoint_list && journal->j_checkpoint_transactions == transaction)
			__zov2_journal_remove_checkpoint(transaction->t_checkpoint_list);
		spin_unlock(&journal->j_list_lock);
		cond_resched();
		spin_lock(&journal->j_list_lock);
	}
	spin_unlock(&journal->j_list_lock);
}

/* Caller holds j_checkpoint_mutex. */
int zov2_log_do_checkpoint(journal_t *journal)
{
	int result = zov2_cleanup_journal_tail(journal);
	if (result <= 0)
		return result;
	int batch_count = 0;
	spin_lock(&journal->j_list_lock);
	if (!journal->j_checkpoint_transactions)
		goto out;
	{
		transaction_t *transaction = journal->j_checkpoint_transactions;
		if (transaction->t_chp_stats.cs_chp_time == 0)
			transaction->t_chp_stats.cs_chp_time = jiffies;
		tid_t this_tid = transaction->t_tid;
	restart:
		if (journal->j_checkpoint_transactions != transaction || transaction->t_tid != this_tid)
			goto out;
		while (transaction->t_checkpoint_list) {
			struct journal_head *jh = transaction->t_checkpoint_list;
			struct buffer_head *bh = jh2bh(jh);
			if (jh->b_transaction) {
				transaction_t *t = jh->b_transaction;
				tid_t tid = t->t_tid;
				transaction->t_chp_stats.cs_forced_to_close++;
				spin_unlock(&journal->j_list_lock);
				if (journal->j_flags & JF_UNMOUNTING)
					pr_err("ZOV2: %s: Waiting for Godot: block %llu\n", journal->j_devname,
					       (unsigned long long)bh->b_blocknr);
				if (batch_count)
					__flush_batch(journal, &batch_count);
				zov2_log_start_commit(journal, tid);
				mutex_unlock(&journal->j_checkpoint_mutex);
				zov2_log_wait_commit(journal, tid);
				mutex_lock(&journal->j_checkpoint_mutex);
				spin_lock(&journal->j_list_lock);
				goto restart;
			}
			if (!trylock_buffer(bh)) {
				get_bh(bh);
				spin_unlock(&journal->j_list_lock);
				wait_on_buffer(bh);
				put_bh(bh);
				if (batch_count)
					__flush_batch(journal, &batch_count);
				cond_resched();
				spin_lock(&journal->j_list_lock);
				goto restart;
			}
			if (!buffer_dirty(bh)) {
				unlock_buffer(bh);
				if (__zov2_journal_remove_checkpoint(jh) || !transaction->t_checkpoint_list)
					goto out;
				continue;
			}
			unlock_buffer(bh);
			get_bh(bh);
			if (buffer_jwrite(bh)) {
				WARN_ON_ONCE(1);
				put_bh(bh);
				spin_unlock(&journal->j_list_lock);
				if (batch_count)
					__flush_batch(journal, &batch_count);
				zov2_journal_abort(journal, -EUCLEAN);
				return -EUCLEAN;
			}
			journal->j_chkpt_bhs[batch_count++] = bh;
			transaction->t_chp_stats.cs_written++;
			transaction->t_checkpoint_list = jh->b_cpnext;
			if (batch_count == ZOV2_NR_CHKPT_BHS || need_resched() || spin_is_contended(&journal->j_list_lock) ||
			    jh2bh(transaction->t_checkpoint_list) == journal->j_chkpt_bhs[0]) {
				spin_unlock(&journal->j_list_lock);
				__flush_batch(journal, &batch_count);
				cond_resched();
				spin_lock(&journal->j_list_lock);
				goto restart;
			}
		}
		if (batch_count) {
			spin_unlock(&journal->j_list_lock);
			__flush_batch(journal, &batch_count);
			cond_resched();
			spin_lock(&journal->j_list_lock);
			goto restart;
		}
	}
out:
	spin_unlock(&journal->j_list_lock);
	result = zov2_cleanup_journal_tail(journal);
	return result < 0 ? result : 0;
}

/* Called and returns with j_state_lock held for writing. */
void __zov2_log_wait_for_space(journal_t *journal)
{
	int nblocks = journal->j_max_transaction_buffers;
	auto space_left = [journal] {
		long free = (long)journal->j_free - 32;
		if (journal->j_committing_transaction)
			free -= atomic_read(&journal->j_committing_transaction->t_outstanding_credits);
		return free > 0 ? free : 0;
	};
	while (space_left() < nblocks) {
		write_unlock(&journal->j_state_lock);
		mutex_lock_io(&journal->j_checkpoint_mutex);
		write_lock(&journal->j_state_lock);
		if (is_journal_aborted(journal)) {
			mutex_unlock(&journal->j_checkpoint_mutex);
			return;
		}
		spin_lock(&journal->j_list_lock);
		long space = space_left();
		if (space < nblocks) {
			bool chkpt = journal->j_checkpoint_transactions != nullptr;
			tid_t tid = journal->j_committing_transaction ? journal->j_committing_transaction->t_tid : 0;
			bool committing = journal->j_committing_transaction != nullptr;
			spin_unlock(&journal->j_list_lock);
			write_unlock(&journal->j_state_lock);
			if (chkpt) {
				zov2_log_do_checkpoint(journal);
			} else if (zov2_cleanup_journal_tail(journal) <= 0) {
				/* Space was freed, or the journal aborted. */
			} else if (committing) {
				mutex_unlock(&journal->j_checkpoint_mutex);
				zov2_log_wait_commit(journal, tid);
				write_lock(&journal->j_state_lock);
				continue;
			} else {
				pr_err("%s: needed %d blocks and only had %ld space available\n", "__zov2_log_wait_for_space",
				       nblocks, space);
				pr_err("%s: no way to get more journal space in %s\n", "__zov2_log_wait_for_space",
				       journal->j_devname);
				WARN_ON(1);
				zov2_journal_abort(journal, -EIO);
			}
			write_lock(&journal->j_state_lock);
		} else {
			spin_unlock(&journal->j_list_lock);
		}
		mutex_unlock(&journal->j_checkpoint_mutex);
	}
}

/* Empties the log: commits what runs, checkpoints everything and marks
 * the superblock empty. */
int zov2_journal_flush(journal_t *journal, unsigned int flags)
{
	int err = 0;
	transaction_t *transaction = nullptr;
	tid_t tid = 0;
	write_lock(&journal->j_state_lock);
	if (journal->j_running_transaction) {
		transaction = journal->j_running_transaction;
		__zov2_log_start_commit(journal, transaction->t_tid);
	} else if (journal->j_committing_transaction) {
		transaction = journal->j_committing_transaction;
	}
	if (transaction)
		tid = transaction->t_tid;
	write_unlock(&journal->j_state_lock);
	if (transaction)
		zov2_log_wait_commit(journal, tid);

	spin_lock(&journal->j_list_lock);
	while (!err && journal->j_checkpoint_transactions) {
		spin_unlock(&journal->j_list_lock);
		mutex_lock_io(&journal->j_checkpoint_mutex);
		err = zov2_log_do_checkpoint(journal);
		mutex_unlock(&journal->j_checkpoint_mutex);
		spin_lock(&journal->j_list_lock);
	}
	spin_unlock(&journal->j_list_lock);
	if (is_journal_aborted(journal))
		return -EIO;
	Guard<struct mutex> g(&journal->j_checkpoint_mutex);
	err = zov2_cleanup_journal_tail(journal);
	if (err < 0)
		return err;
	err = 0;
	zov2_mark_journal_empty(journal, REQ_FUA);
	/* Until discard and zero-out are asked of the journal: no flag erases
	 * the log area. */
	if (flags)
		err = -EINVAL;
	return err;
}

int zov2_journal_force_commit(journal_t *journal)
{
	BUG_ON(current->journal_info);
	tid_t tid;
	transaction_t *transaction = nullptr;
	{
		Guard<rwlock_t, Write> g(&journal->j_state_lock);
		if (journal->j_running_transaction) {
			transaction = journal->j_running_transaction;
			__zov2_log_start_commit(journal, transaction->t_tid);
		} else if (journal->j_committing_transaction) {
			transaction = journal->j_committing_transaction;
		}
		if (!transaction)
			return 0;
		tid = transaction->t_tid;
	}
	return zov2_log_wait_commit(journal, tid) ? -EIO : 0;
}
