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
#include <korvu/kdev_t.h>
#include <korvu/shrinker.h>
#include <korvu/jiffies.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/zov2.h>

#include "zov2_internal.h"

// Tracks which logged buffers still await their home write and reclaims log space once they are
// written. Taking the last buffer off a finished transaction also unlinks and frees that
// transaction, so callers check the return value before they touch it again. A checkpoint pass
// submits dirty buffers in batches, rescans, and removes those it then finds written. The cleaner
// run by the commit and the memory shrinker start no I/O and only reap buffers already written.
// Log space comes back only when the tail is moved, which a pass tries before and after its work.
void __zov2_journal_insert_checkpoint(struct journal_head *jh, transaction_t *transaction)
{
	BUG_ON(!buffer_dirty(jh2bh(jh)) && !buffer_jbddirty(jh2bh(jh)));
	// A buffer sits on at most one checkpoint list; the commit takes it off the older one before
	// inserting it here.
	BUG_ON(jh->b_cp_transaction);
	// The list owns a reference on the journal head, dropped again in
	// __zov2_journal_remove_checkpoint.
	zov2_journal_grab_journal_head(jh2bh(jh));
	jh->b_cp_transaction = transaction;
	if (!transaction->t_checkpoint_list) {
		jh->b_cpnext = jh->b_cpprev = jh;
	} else {
		// Links jh between the tail and the head, then makes it the head: adding C to A, B gives
		// C, A, B.
		jh->b_cpnext = transaction->t_checkpoint_list;
		jh->b_cpprev = transaction->t_checkpoint_list->b_cpprev;
		jh->b_cpprev->b_cpnext = jh;
		jh->b_cpnext->b_cpprev = jh;
	}
	transaction->t_checkpoint_list = jh;
	atomic_long_inc(&transaction->t_journal->j_checkpoint_jh_count);
}

// Unlinks a finished transaction from the ring but leaves the freeing to the caller. The commit
// also uses it for a transaction that ends with nothing to checkpoint.
void __zov2_journal_drop_transaction(journal_t *journal, transaction_t *transaction)
{
	lockdep_assert_held(&journal->j_list_lock);
	// The shrinker's resume point may be this very transaction, so it is forgotten before the
	// memory goes away.
	journal->j_shrink_transaction = nullptr;
	if (transaction->t_cpnext) {
		transaction->t_cpnext->t_cpprev = transaction->t_cpprev;
		transaction->t_cpprev->t_cpnext = transaction->t_cpnext;
		if (journal->j_checkpoint_transactions == transaction)
			journal->j_checkpoint_transactions = transaction->t_cpnext;
		// If the head still equals the transaction after moving on, its t_cpnext pointed to
		// itself: it was the sole entry and the ring is now empty.
		if (journal->j_checkpoint_transactions == transaction)
			journal->j_checkpoint_transactions = nullptr;
	}
	// The caller frees the transaction next, so no buffer list, open handle or journal pointer may
	// still refer to it.
	BUG_ON(transaction->t_state != T_FINISHED);
	BUG_ON(transaction->t_buffers || transaction->t_forget || transaction->t_shadow_list ||
	       transaction->t_checkpoint_list);
	BUG_ON(atomic_read(&transaction->t_updates));
	BUG_ON(journal->j_committing_transaction == transaction || journal->j_running_transaction == transaction);
}

// Returns 1 when the transaction was freed along with its last buffer, and 0 otherwise, also when
// jh was on no list. Needs j_list_lock, which the drop asserts.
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
	// This may release the last reference, so jh is not used below this point.
	zov2_journal_put_journal_head(jh);
	// A transaction still in commit can have an empty list for a while. It must survive that; the
	// commit drops it at its end if the list is still empty.
	if (transaction->t_checkpoint_list || transaction->t_state != T_FINISHED)
		return 0;
	// Until now cs_chp_time held the jiffies at which checkpointing began; here it becomes the
	// elapsed time. Zero means that no pass was started on this transaction.
	if (transaction->t_chp_stats.cs_chp_time)
		transaction->t_chp_stats.cs_chp_time = jiffies - transaction->t_chp_stats.cs_chp_time;
	__zov2_journal_drop_transaction(journal, transaction);
	zov2_journal_free_transaction(transaction);
	return 1;
}

// Returns 1 when the tail has nowhere to move, a negative error for an aborted journal or a bad
// tail block, and otherwise the result of the tail update.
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
	// Finished home writes may still sit in the device's volatile cache. They must be durable
	// before the tail passes their log copies, or a power loss could take both.
	if (journal->j_flags & JF_USE_FLUSH)
		blkdev_issue_flush(journal->j_fs_dev);
	return __zov2_update_log_tail(journal, first_tid, blocknr);
}

// Submits the gathered buffers under one plug and drops the references taken when they were
// batched. It does not wait for the I/O: the next scan finds the buffers locked or no longer
// dirty.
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
	// Moving the tail may already be enough. Only a result of 1, nothing to reclaim, leads on to
	// writing buffers.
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
		// The lock was dropped before coming back here, so the transaction may be gone. Comparing
		// the pointer with the ring head first avoids reading freed memory, and the tid catches a
		// new transaction at the same address.
		if (journal->j_checkpoint_transactions != transaction || transaction->t_tid != this_tid)
			goto out;
		while (transaction->t_checkpoint_list) {
			struct journal_head *jh = transaction->t_checkpoint_list;
			struct buffer_head *bh = jh2bh(jh);
			// A newer transaction owns the buffer, so its present contents may not go home before
			// that commit is in the log. Start the commit and wait for it.
			if (jh->b_transaction) {
				transaction_t *t = jh->b_transaction;
				tid_t tid = t->t_tid;
				transaction->t_chp_stats.cs_forced_to_close++;
				spin_unlock(&journal->j_list_lock);
				if (journal->j_flags & JF_UNMOUNTING)
					pr_err("ZOV2: %s: Waiting for Godot: block %llu\n", journal->j_devname,
					       (unsigned long long)bh->b_blocknr);
				// j_chkpt_bhs is shared under j_checkpoint_mutex, so the batch must be sent before
				// the mutex is released.
				if (batch_count)
					__flush_batch(journal, &batch_count);
				zov2_log_start_commit(journal, tid);
				// The commit may take this mutex itself when JF_FLUSHED is set; waiting with it
				// held would deadlock.
				mutex_unlock(&journal->j_checkpoint_mutex);
				zov2_log_wait_commit(journal, tid);
				mutex_lock(&journal->j_checkpoint_mutex);
				spin_lock(&journal->j_list_lock);
				goto restart;
			}
			if (!trylock_buffer(bh)) {
				// The reference keeps the buffer head alive while the list lock is off and its
				// journal head may be removed.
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
				// On a return of 1 the transaction is freed, and the short circuit keeps the
				// second test from reading it.
				if (__zov2_journal_remove_checkpoint(jh) || !transaction->t_checkpoint_list)
					goto out;
				continue;
			}
			unlock_buffer(bh);
			get_bh(bh);
			// BH_JWrite means that the log copy is not known to be written yet. A home write now
			// could overtake it, so the journal is aborted instead.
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
			// This only rotates the list. The buffer stays on it until a later scan finds it
			// clean.
			transaction->t_checkpoint_list = jh->b_cpnext;
			// The batch also goes out once the head has come round to the first gathered buffer,
			// as the whole ring is then batched. With A, B and C dirty, the third step puts the
			// head back at A and three buffers are written.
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
	// Buffers dropped by this pass may have freed the oldest transaction, so the tail is tried
	// again. A result of 1 counts as success here.
	result = zov2_cleanup_journal_tail(journal);
	return result < 0 ? result : 0;
}

/* Called and returns with j_state_lock held for writing. */
void __zov2_log_wait_for_space(journal_t *journal)
{
	int nblocks = journal->j_max_transaction_buffers;
	// Free blocks less a reserve of 32 and less what the committing transaction may still use,
	// never below 0. With 500 free and 100 credits outstanding, 368 remain.
	auto space_left = [journal] {
		long free = (long)journal->j_free - 32;
		if (journal->j_committing_transaction)
			free -= atomic_read(&journal->j_committing_transaction->t_outstanding_credits);
		return free > 0 ? free : 0;
	};
	while (space_left() < nblocks) {
		// j_checkpoint_mutex may sleep and so cannot be taken under j_state_lock. Others may free
		// space meanwhile, hence the second measurement below.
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
				// The awaited commit may need the mutex. Once it is done there may be something to
				// checkpoint, so the loop starts afresh.
				mutex_unlock(&journal->j_checkpoint_mutex);
				zov2_log_wait_commit(journal, tid);
				write_lock(&journal->j_state_lock);
				continue;
			} else {
				// With nothing to checkpoint, no tail to move and no commit to wait for, space can
				// never appear. The abort makes the next round return instead of looping forever.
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
	// Only the tid is used after the unlock, since the transaction may be freed by then; the
	// pointer then serves merely as a flag.
	if (transaction)
		tid = transaction->t_tid;
	write_unlock(&journal->j_state_lock);
	if (transaction)
		zov2_log_wait_commit(journal, tid);

	spin_lock(&journal->j_list_lock);
	// One call works on the oldest transaction at most, so it is repeated until the ring is empty
	// or an error comes back.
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

/* Takes a committed buffer off its checkpoint list when its home write is
 * done; -EBUSY while it is owned, locked or dirty. j_list_lock held. */
int zov2_journal_try_remove_checkpoint(struct journal_head *jh)
{
	struct buffer_head *bh = jh2bh(jh);
	if (jh->b_transaction)
		return -EBUSY;
	if (!trylock_buffer(bh))
		return -EBUSY;
	if (buffer_dirty(bh)) {
		unlock_buffer(bh);
		return -EBUSY;
	}
	// The buffer lock was needed only to make sure that no write is in flight during the dirty
	// test.
	unlock_buffer(bh);
	return __zov2_journal_remove_checkpoint(jh);
}

/* Drops written checkpoint buffers from the oldest transaction on, and
 * stops at the first that is still busy. j_list_lock held. */
void __zov2_journal_clean_checkpoint_list(journal_t *journal)
{
	transaction_t *transaction = journal->j_checkpoint_transactions;
	while (transaction) {
		transaction_t *next = transaction->t_cpnext;
		// Read before any removal, since the transaction may be freed below.
		bool last = next == journal->j_checkpoint_transactions;
		bool dropped = false;
		while (transaction->t_checkpoint_list) {
			int ret = zov2_journal_try_remove_checkpoint(transaction->t_checkpoint_list);
			if (ret < 0)
				return;
			// A positive result means that the transaction went with the buffer, so its list must
			// not be read again.
			if (ret) {
				dropped = true;
				break;
			}
		}
		if (!dropped || last || need_resched())
			return;
		// The drop has moved the ring head on to the next oldest transaction.
		transaction = journal->j_checkpoint_transactions;
	}
}

/* Frees up to *nr_to_scan checkpointed buffers whose home writes are done,
 * resuming where the previous call stopped. */
unsigned long zov2_journal_shrink_checkpoint_list(journal_t *journal, unsigned long *nr_to_scan)
{
	unsigned long nr_freed = 0, scanned = 0;
	spin_lock(&journal->j_list_lock);
	transaction_t *transaction = journal->j_shrink_transaction ? journal->j_shrink_transaction
								    : journal->j_checkpoint_transactions;
	if (!transaction) {
		spin_unlock(&journal->j_list_lock);
		*nr_to_scan = 0;
		return 0;
	}
	// The walk ends at the newest transaction. This pointer is only compared, so it stays usable
	// as a mark even if that transaction is freed.
	transaction_t *last = journal->j_checkpoint_transactions->t_cpprev;
	transaction_t *next = transaction;
	do {
		transaction = next;
		next = transaction->t_cpnext;
		struct journal_head *jh = transaction->t_checkpoint_list;
		if (!jh)
			continue;
		// The tail is noted up front because busy buffers stay on the circular list; without it
		// the walk would go round again.
		struct journal_head *last_jh = jh->b_cpprev;
		bool done = false;
		while (!done && scanned < *nr_to_scan) {
			// Fetched before the removal, which may free jh.
			struct journal_head *nxt = jh->b_cpnext;
			done = jh == last_jh;
			scanned++;
			int ret = zov2_journal_try_remove_checkpoint(jh);
			if (ret > 0) {
				nr_freed++;
				break; /* the transaction went with it */
			}
			if (ret == 0)
				nr_freed++;
			jh = nxt;
		}
	} while (transaction != last && scanned < *nr_to_scan && journal->j_checkpoint_transactions);
	// A scan cut short resumes at the transaction after the one it stopped in, and one that
	// reached the newest starts over at the oldest. It is set after the loop because each drop
	// clears the field.
	journal->j_shrink_transaction =
		(transaction != last && journal->j_checkpoint_transactions) ? next : nullptr;
	spin_unlock(&journal->j_list_lock);
	*nr_to_scan -= scanned;
	return nr_freed;
}

// Reads the counter without a lock, so the figure is only an estimate; a negative reading is
// reported as 0.
static unsigned long zov2_journal_shrink_count(struct shrinker *shrink, struct shrink_control *sc)
{
	auto *journal = (journal_t *)shrink->private_data;
	long count = atomic_long_read(&journal->j_checkpoint_jh_count);
	return count > 0 ? count : 0;
}

// Works on a copy of the scan budget, so sc keeps its own value.
static unsigned long zov2_journal_shrink_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	auto *journal = (journal_t *)shrink->private_data;
	unsigned long nr_to_scan = sc->nr_to_scan;
	return zov2_journal_shrink_checkpoint_list(journal, &nr_to_scan);
}

int zov2_journal_register_shrinker(journal_t *journal)
{
	journal->j_shrinker = shrinker_alloc(0, "zov2-journal:(%u:%u)", MAJOR(journal->j_dev->bd_dev),
					     MINOR(journal->j_dev->bd_dev));
	if (!journal->j_shrinker)
		return -ENOMEM;
	journal->j_shrinker->count_objects = zov2_journal_shrink_count;
	journal->j_shrinker->scan_objects = zov2_journal_shrink_scan;
	journal->j_shrinker->private_data = journal;
	// The hooks can run as soon as the shrinker is registered, so they and private_data must be
	// set before this.
	shrinker_register(journal->j_shrinker);
	return 0;
}
