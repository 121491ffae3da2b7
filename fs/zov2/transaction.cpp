/*
 * Handles and the running transaction: starting, extending, restarting
 * and stopping handles with their log credits, the update barrier, write
 * and create access to metadata buffers, dirtying and forgetting them, and
 * the transaction lists the buffers move between.
 *
 * Credits: a transaction may charge at most j_max_transaction_buffers log
 * blocks; a handle charges what it asks for at start and gives back what
 * it did not use at stop. Handles attach under j_state_lock held for
 * reading, so the counters are atomics and a charge that overshoots is
 * taken back. A task holds at most one handle (current->journal_info).
 */
#include <korvu/bitops.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/gfp.h>
#include <korvu/hrtimer.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/jiffies.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/wait_bit.h>
#include <korvu/zov2.h>

#include "zov2_internal.h"

// Joins handles to the running transaction, charges their log blocks and moves metadata buffers
// between its lists. start_this_handle creates the transaction when there is none and retries from
// the top after a wait, since waiting drops j_state_lock. A caller gets write, undo or create
// access to a buffer, changes it, then calls zov2_journal_dirty_metadata; stopping the handle
// lowers t_updates. A buffer's journal_head names its owner in b_transaction, and in
// b_next_transaction the running transaction that wants it while the committing one still holds
// it. b_state_lock is taken before j_list_lock.
static struct kmem_cache *transaction_cache;
static struct kmem_cache *zov2_handle_cache;
static struct kmem_cache *zov2_journal_head_cache;

int zov2_journal_init_transaction_cache(void)
{
	// A second init without a destroy would lose the first cache, so it is stopped here.
	BUG_ON(transaction_cache);
	transaction_cache = kmem_cache_create("zov2_transaction_s", sizeof(transaction_t), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, nullptr);
	if (!transaction_cache) {
		pr_emerg("ZOV2: failed to create transaction cache\n");
		return -ENOMEM;
	}
	return 0;
}

void zov2_journal_destroy_transaction_cache(void)
{
	kmem_cache_destroy(transaction_cache);
	transaction_cache = nullptr;
}

void zov2_journal_free_transaction(transaction_t *transaction)
{
	if (transaction)
		kmem_cache_free(transaction_cache, transaction);
}

int zov2_journal_init_handle_caches(void)
{
	BUG_ON(zov2_journal_head_cache || zov2_handle_cache);
	// SLAB_TYPESAFE_BY_RCU lets zov2_write_access_granted look at a head without a lock: within an
	// RCU read section the memory may be reused for another journal_head, but not for something
	// else.
	zov2_journal_head_cache = kmem_cache_create("zov2_journal_head", sizeof(struct journal_head), 0,
						    SLAB_TYPESAFE_BY_RCU | SLAB_RECLAIM_ACCOUNT, nullptr);
	if (!zov2_journal_head_cache) {
		pr_emerg("ZOV2: no memory for journal_head cache\n");
		return -ENOMEM;
	}
	zov2_handle_cache = kmem_cache_create("zov2_journal_handle", sizeof(handle_t), 8, SLAB_RECLAIM_ACCOUNT, nullptr);
	if (!zov2_handle_cache) {
		pr_emerg("ZOV2: failed to create handle cache\n");
		return -ENOMEM;
	}
	return zov2_journal_init_transaction_cache();
}

void zov2_journal_destroy_handle_caches(void)
{
	// Each pointer is cleared after its cache is destroyed, so that a later init passes its
	// BUG_ON.
	kmem_cache_destroy(zov2_journal_head_cache);
	zov2_journal_head_cache = nullptr;
	kmem_cache_destroy(zov2_handle_cache);
	zov2_handle_cache = nullptr;
	zov2_journal_destroy_transaction_cache();
}

// Log blocks needed to hold this many revoke records, rounded up. With 500 records per block, 0
// records need 0 blocks, 500 need 1 and 501 need 2.
static int revoke_blocks(journal_t *journal, int records)
{
	return DIV_ROUND_UP(records, journal->j_revoke_records_per_block);
}

// What handles can charge in one transaction. The overhead is charged when the transaction is
// created, so with a maximum of 1024 and an overhead of 32, handles share 992.
static int max_user_credits(journal_t *journal)
{
	return journal->j_max_transaction_buffers - journal->j_transaction_overhead_buffers;
}

/* Log blocks a new handle may count on; caller holds j_state_lock. */
static long log_space_left(journal_t *journal)
{
	// The cast to a signed type comes before the subtraction, so 20 free blocks give -12 and then
	// 0 rather than a huge unsigned number. Credits of the committing transaction count as already
	// spent.
	long free = (long)journal->j_free - 32;
	if (journal->j_committing_transaction)
		free -= atomic_read(&journal->j_committing_transaction->t_outstanding_credits);
	return free > 0 ? free : 0;
}

/* Caller holds j_state_lock for writing. */
static void zov2_get_transaction(journal_t *journal, transaction_t *transaction)
{
	transaction->t_journal = journal;
	transaction->t_state = T_RUNNING;
	transaction->t_start_time = ktime_get();
	transaction->t_tid = journal->j_transaction_sequence++;
	transaction->t_expires = jiffies + journal->j_commit_interval;
	atomic_set(&transaction->t_updates, 0);
	// Reserves belong to the journal and are counted in whichever transaction is running, so a new
	// one starts with them: 40 reserved plus 32 overhead gives 72. This is why a reserved handle
	// can later join without a fresh charge.
	atomic_set(&transaction->t_outstanding_credits,
		   atomic_read(&journal->j_reserved_credits) + journal->j_transaction_overhead_buffers);
	atomic_set(&transaction->t_outstanding_revokes, 0);
	atomic_set(&transaction->t_handle_count, 0);
	INIT_LIST_HEAD(&transaction->t_inode_list);
	INIT_LIST_HEAD(&transaction->t_private_list);
	// Rounded up, not down: the timer must not fire before t_expires, or the commit thread would
	// find the transaction unexpired and go back to sleep with no timer left.
	journal->j_commit_timer.expires = round_jiffies_up(transaction->t_expires);
	add_timer(&journal->j_commit_timer);
	BUG_ON(journal->j_running_transaction);
	journal->j_running_transaction = transaction;
	transaction->t_max_wait = 0;
	transaction->t_start = jiffies;
	transaction->t_requested = 0;
}

/* Called with j_state_lock read-held; returns with it dropped. */
static void wait_transaction_locked(journal_t *journal)
{
	DEFINE_WAIT(wait);
	tid_t tid = journal->j_running_transaction->t_tid;
	// Queued before the lock is dropped, so a wake-up in between is not lost. A commit is
	// requested if nobody has done so, or a full transaction would linger until it expired. One
	// wake-up ends the wait and promises nothing, so callers start over.
	prepare_to_wait_exclusive(&journal->j_wait_transaction_locked, &wait, TASK_UNINTERRUPTIBLE);
	bool need_to_start = !tid_geq(journal->j_commit_request, tid);
	read_unlock(&journal->j_state_lock);
	if (need_to_start)
		zov2_log_start_commit(journal, tid);
	schedule();
	finish_wait(&journal->j_wait_transaction_locked, &wait);
}

static void sub_reserved_credits(journal_t *journal, int blocks)
{
	// Subtract first, then wake: the waiters' conditions read j_reserved_credits.
	atomic_sub(blocks, &journal->j_reserved_credits);
	wake_up(&journal->j_wait_reserved);
}

/* Gives back what a reserved handle holds, from the journal's reserve and
 * the running transaction that counts it. Caller holds j_state_lock for
 * reading. */
static void __zov2_journal_unreserve_handle(handle_t *handle, transaction_t *t)
{
	journal_t *journal = handle->h_journal;
	WARN_ON(!handle->h_reserved);
	sub_reserved_credits(journal, handle->h_total_credits);
	if (t)
		atomic_sub(handle->h_total_credits, &t->t_outstanding_credits);
}

/* 0: charged, the read lock still held; 1: retry, the lock dropped. */
static int add_transaction_credits(journal_t *journal, int blocks, int rsv_blocks)
{
	// The checks go from transaction state to transaction size, log space and the reserve limit. A
	// check that fails takes back what was charged so far before it sleeps, so that a waiting task
	// holds no credits others could use.
	transaction_t *t = journal->j_running_transaction;
	int total = blocks + rsv_blocks;
	if (t->t_state != T_RUNNING) {
		WARN_ON_ONCE(t->t_state >= T_FLUSH);
		wait_transaction_locked(journal);
		return 1;
	}
	// Add first, then test, because other tasks charge at the same time under the read lock. With
	// a maximum of 1000 and 950 outstanding, a request for 40 plus 20 reserved reaches 1010 and is
	// taken back to 950.
	int needed = atomic_add_return(total, &t->t_outstanding_credits);
	if (needed > journal->j_max_transaction_buffers) {
		atomic_sub(total, &t->t_outstanding_credits);
		/* When reserves fill the transaction, waiting for the next one
		 * would not help: wait until reserves are given back instead. */
		if (atomic_read(&journal->j_reserved_credits) + total > max_user_credits(journal)) {
			read_unlock(&journal->j_state_lock);
			wait_event(journal->j_wait_reserved,
				   atomic_read(&journal->j_reserved_credits) + total <= max_user_credits(journal));
			return 1;
		}
		wait_transaction_locked(journal);
		return 1;
	}
	// The space is compared with a full transaction, not with this request, because the running
	// transaction may still grow to that size and must then fit in the log.
	if (log_space_left(journal) < journal->j_max_transaction_buffers) {
		atomic_sub(total, &t->t_outstanding_credits);
		read_unlock(&journal->j_state_lock);
		write_lock(&journal->j_state_lock);
		// The read lock cannot be upgraded, so space may have been freed between the two locks;
		// testing again avoids a needless wait.
		if (log_space_left(journal) < journal->j_max_transaction_buffers)
			__zov2_log_wait_for_space(journal);
		write_unlock(&journal->j_state_lock);
		return 1;
	}
	if (!rsv_blocks)
		return 0;
	needed = atomic_add_return(rsv_blocks, &journal->j_reserved_credits);
	// Reserves may take at most half of the user credits, which leaves the rest for ordinary
	// handles. With 992 user credits the limit is 496. Both charges are undone before waiting.
	if (needed > max_user_credits(journal) / 2) {
		sub_reserved_credits(journal, rsv_blocks);
		atomic_sub(total, &t->t_outstanding_credits);
		read_unlock(&journal->j_state_lock);
		wait_event(journal->j_wait_reserved,
			   atomic_read(&journal->j_reserved_credits) + rsv_blocks <= max_user_credits(journal) / 2);
		return 1;
	}
	return 0;
}

static int start_this_handle(journal_t *journal, handle_t *handle, gfp_t gfp_mask)
{
	transaction_t *new_transaction = nullptr;
	int blocks = handle->h_total_credits;
	int rsv_blocks = handle->h_rsv_handle ? handle->h_rsv_handle->h_total_credits : 0;
	unsigned long ts = jiffies;

	// A request larger than an empty transaction can hold would wait for ever in
	// add_transaction_credits, so it is refused at once.
	if (rsv_blocks > max_user_credits(journal) / 2 || blocks + rsv_blocks > max_user_credits(journal)) {
		pr_err("ZOV2: %s wants too many credits credits:%d rsv_credits:%d max:%d\n", current->comm, blocks,
		       rsv_blocks, max_user_credits(journal));
		WARN_ON(1);
		return -ENOSPC;
	}
alloc_transaction:
	if (!journal->j_running_transaction) {
		// Without __GFP_FS, reclaim cannot turn to the file system for memory, so the allocation
		// is told not to fail. Callers that pass __GFP_FS must be ready for -ENOMEM.
		if ((gfp_mask & __GFP_FS) == 0)
			gfp_mask |= __GFP_NOFAIL;
		new_transaction = (transaction_t *)kmem_cache_zalloc(transaction_cache, gfp_mask);
		if (!new_transaction)
			return -ENOMEM;
	}
repeat:
	read_lock(&journal->j_state_lock);
	BUG_ON(journal->j_flags & JF_UNMOUNTING);
	if (is_journal_aborted(journal) || (journal->j_errno != 0 && !(journal->j_flags & JF_ERROR_ACKED))) {
		read_unlock(&journal->j_state_lock);
		zov2_journal_free_transaction(new_transaction);
		return -EROFS;
	}
	/* A reserved handle's credits already count in the transaction, so
	 * the barrier, which waits for reserves to drain, lets it through. */
	if (!handle->h_reserved && journal->j_barrier_count) {
		read_unlock(&journal->j_state_lock);
		wait_event(journal->j_wait_transaction_locked, READ_ONCE(journal->j_barrier_count) == 0);
		goto repeat;
	}
	if (!journal->j_running_transaction) {
		read_unlock(&journal->j_state_lock);
		if (!new_transaction)
			goto alloc_transaction;
		write_lock(&journal->j_state_lock);
		// Tested again because no lock was held for a moment: another task may have installed a
		// transaction, or a barrier may have gone up. An unused new_transaction is kept for the
		// next pass and freed once the handle has joined.
		if (!journal->j_running_transaction && (handle->h_reserved || !journal->j_barrier_count)) {
			zov2_get_transaction(journal, new_transaction);
			new_transaction = nullptr;
		}
		write_unlock(&journal->j_state_lock);
		goto repeat;
	}
	if (handle->h_reserved) {
		if (journal->j_running_transaction->t_state == T_SWITCH) {
			/* The commit is taking this transaction's reserves over
			 * into the next one; join that. */
			DEFINE_WAIT(wait);
			prepare_to_wait_exclusive(&journal->j_wait_transaction_locked, &wait, TASK_UNINTERRUPTIBLE);
			read_unlock(&journal->j_state_lock);
			schedule();
			finish_wait(&journal->j_wait_transaction_locked, &wait);
			goto repeat;
		}
		// The reserve becomes an ordinary charge. It leaves j_reserved_credits, but
		// t_outstanding_credits stays as it is because the blocks are counted there already.
		sub_reserved_credits(journal, blocks);
		handle->h_reserved = 0;
	} else if (add_transaction_credits(journal, blocks, rsv_blocks)) {
		goto repeat;
	}

	transaction_t *transaction = journal->j_running_transaction;
	// Counts as waiting only if the transaction began after this call did: entry at 100 and
	// t_start 130 give 30. Several tasks may update the maximum under the read lock, hence the
	// exchange loop; a failed exchange reloads old.
	if (time_after(transaction->t_start, ts)) {
		unsigned long waited = transaction->t_start - ts;
		unsigned long old = READ_ONCE(transaction->t_max_wait);
		while (old < waited && !__atomic_compare_exchange_n(&transaction->t_max_wait, &old, waited, false,
								    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			;
	}
	handle->h_transaction = transaction;
	handle->h_requested_credits = blocks;
	handle->h_revoke_credits_requested = handle->h_revoke_credits;
	handle->h_start_jiffies = jiffies;
	// Raised before the read lock is dropped, so that a task holding the lock for writing, as
	// zov2_journal_wait_updates does, cannot overlook this handle.
	atomic_inc(&transaction->t_updates);
	atomic_inc(&transaction->t_handle_count);
	read_unlock(&journal->j_state_lock);
	current->journal_info = handle;
	zov2_journal_free_transaction(new_transaction);
	// Until stop_this_handle restores the old context, this task's allocations do not re-enter the
	// file system, which might wait for the very transaction the task is holding open.
	handle->saved_alloc_context = memalloc_nofs_save();
	return 0;
}

handle_t *zov2__journal_start(journal_t *journal, int nblocks, int rsv_blocks, int revoke_records, gfp_t gfp_mask,
			      unsigned int type, unsigned int line_no)
{
	if (!journal)
		return (handle_t *)ERR_PTR(-EROFS);
	auto *handle = (handle_t *)current->journal_info;
	if (handle) {
		BUG_ON(handle->h_transaction->t_journal != journal);
		// A nested start shares the outer handle and ignores its own size arguments, so the outer
		// start must have asked for enough blocks for both.
		handle->h_ref++;
		return handle;
	}
	handle = (handle_t *)kmem_cache_zalloc(zov2_handle_cache, GFP_NOFS);
	if (!handle)
		return (handle_t *)ERR_PTR(-ENOMEM);
	// Revoke records are paid for in whole blocks. With 500 records per block, 8 blocks and 600
	// records make 8 + 2 = 10 credits.
	handle->h_total_credits = nblocks + revoke_blocks(journal, revoke_records);
	handle->h_ref = 1;
	if (rsv_blocks) {
		handle_t *rsv = (handle_t *)kmem_cache_zalloc(zov2_handle_cache, GFP_NOFS);
		if (!rsv) {
			kmem_cache_free(zov2_handle_cache, handle);
			return (handle_t *)ERR_PTR(-ENOMEM);
		}
		// Just a record at this point: start_this_handle charges its credits along with the
		// parent's. h_journal is set because the reserve has no transaction through which to find
		// the journal.
		rsv->h_reserved = 1;
		rsv->h_total_credits = rsv_blocks;
		rsv->h_ref = 1;
		rsv->h_journal = journal;
		handle->h_rsv_handle = rsv;
	}
	handle->h_revoke_credits = revoke_records;
	int err = start_this_handle(journal, handle, gfp_mask);
	if (err < 0) {
		if (handle->h_rsv_handle)
			kmem_cache_free(zov2_handle_cache, handle->h_rsv_handle);
		kmem_cache_free(zov2_handle_cache, handle);
		return (handle_t *)ERR_PTR(err);
	}
	handle->h_type = type;
	handle->h_line_no = line_no;
	return handle;
}

handle_t *zov2_journal_start(journal_t *journal, int nblocks)
{
	return zov2__journal_start(journal, nblocks, 0, 0, GFP_NOFS, 0, 0);
}

void zov2_journal_free_reserved(handle_t *handle)
{
	journal_t *journal = handle->h_journal;
	{
		// The lock keeps the running transaction from being replaced between reading the pointer
		// and taking the credits out of it.
		Guard<rwlock_t, Read> g(&journal->j_state_lock);
		__zov2_journal_unreserve_handle(handle, journal->j_running_transaction);
	}
	kmem_cache_free(zov2_handle_cache, handle);
}

int zov2_journal_start_reserved(handle_t *handle, unsigned int type, unsigned int line_no)
{
	journal_t *journal = handle->h_journal;
	if (WARN_ON(!handle->h_reserved)) {
		/* Already started: stopping it is the only sound way out. */
		zov2_journal_stop(handle);
		return -EIO;
	}
	if (WARN_ON(current->journal_info)) {
		zov2_journal_free_reserved(handle);
		return -EIO;
	}
	// Put back on failure because zov2_journal_free_reserved reads it. Each error return has
	// already given the handle up, so the caller must not use it again.
	handle->h_journal = nullptr;
	int ret = start_this_handle(journal, handle, GFP_NOFS);
	if (ret < 0) {
		handle->h_journal = journal;
		zov2_journal_free_reserved(handle);
		return ret;
	}
	handle->h_type = type;
	handle->h_line_no = line_no;
	return 0;
}

// Returns 0 if granted, 1 if the transaction is closing or full, and -EROFS after an abort. It
// does not wait, because the commit that would make room is itself held up by the caller's open
// handle. On 1 the handle is unchanged and can be restarted.
int zov2_journal_extend(handle_t *handle, int nblocks, int revoke_records)
{
	transaction_t *transaction = handle->h_transaction;
	if (handle->h_aborted || !transaction || is_journal_aborted(transaction->t_journal))
		return -EROFS;
	journal_t *journal = transaction->t_journal;
	Guard<rwlock_t, Read> g(&journal->j_state_lock);
	if (transaction->t_state != T_RUNNING)
		return 1;
	// Charges the growth in whole revoke blocks, not the records themselves. With 500 per block
	// and 400 already requested, 200 more go from 1 block to 2, so one extra credit is taken.
	int extra = nblocks + revoke_blocks(journal, handle->h_revoke_credits_requested + revoke_records) -
		    revoke_blocks(journal, handle->h_revoke_credits_requested);
	if (atomic_add_return(extra, &transaction->t_outstanding_credits) > journal->j_max_transaction_buffers) {
		atomic_sub(extra, &transaction->t_outstanding_credits);
		return 1;
	}
	handle->h_total_credits += extra;
	handle->h_requested_credits += extra;
	handle->h_revoke_credits += revoke_records;
	handle->h_revoke_credits_requested += revoke_records;
	return 0;
}

static void stop_this_handle(handle_t *handle)
{
	transaction_t *transaction = handle->h_transaction;
	journal_t *journal = transaction->t_journal;
	BUG_ON(current->journal_info != handle);
	BUG_ON(atomic_read(&transaction->t_updates) <= 0);
	current->journal_info = nullptr;
	// Revoke blocks are shared by the handles of a transaction, so a handle keeps a credit charged
	// only when its records open a new block. With 500 per block, going from 490 to 510 costs 1;
	// going from 100 to 120 costs nothing and the credit goes back.
	int revokes = handle->h_revoke_credits_requested - handle->h_revoke_credits;
	if (revokes) {
		WARN_ON_ONCE(revoke_blocks(journal, revokes) > handle->h_total_credits);
		int t = atomic_add_return(revokes, &transaction->t_outstanding_revokes);
		handle->h_total_credits -= revoke_blocks(journal, t) - revoke_blocks(journal, t - revokes);
	}
	atomic_sub(handle->h_total_credits, &transaction->t_outstanding_credits);
	if (handle->h_rsv_handle)
		__zov2_journal_unreserve_handle(handle->h_rsv_handle, transaction);
	// The last use of the transaction: once t_updates reaches zero a commit may proceed and the
	// transaction may go away, so what follows touches only the journal and the handle.
	if (atomic_dec_and_test(&transaction->t_updates))
		wake_up(&journal->j_wait_updates);
	memalloc_nofs_restore(handle->saved_alloc_context);
}

// Leaves the old transaction, asks for its commit and joins the one that is running afterwards.
// Work before and after may therefore commit separately, and metadata must be consistent at the
// call. An aborted handle returns 0 untouched. If the new start fails, h_transaction stays null,
// the handle counts as aborted, and it still has to be stopped.
int zov2__journal_restart(handle_t *handle, int nblocks, int revoke_records, gfp_t gfp_mask)
{
	transaction_t *transaction = handle->h_transaction;
	if (handle->h_aborted || !transaction || is_journal_aborted(transaction->t_journal))
		return 0;
	journal_t *journal = transaction->t_journal;
	tid_t tid = transaction->t_tid;
	stop_this_handle(handle);
	handle->h_transaction = nullptr;
	{
		Guard<rwlock_t, Read> g(&journal->j_state_lock);
		bool need_to_start = !tid_geq(journal->j_commit_request, tid);
		g.unlock();
		if (need_to_start)
			zov2_log_start_commit(journal, tid);
	}
	// The new sizes replace the old ones, since stop_this_handle has returned what was left. A
	// reserve hanging from the handle was returned too and is charged again by the start.
	handle->h_total_credits = nblocks + revoke_blocks(journal, revoke_records);
	handle->h_revoke_credits = revoke_records;
	int ret = start_this_handle(journal, handle, gfp_mask);
	return ret;
}

int zov2_journal_restart(handle_t *handle, int nblocks) { return zov2__journal_restart(handle, nblocks, 0, GFP_NOFS); }

// Inner stops just lower h_ref and report an abort; the outermost one does the work. h_sync makes
// it request a commit and normally wait for it, and an expired transaction gets a request without
// a wait.
int zov2_journal_stop(handle_t *handle)
{
	transaction_t *transaction = handle->h_transaction;
	if (--handle->h_ref > 0)
		return (handle->h_aborted || (transaction && is_journal_aborted(transaction->t_journal))) ? -EIO : 0;
	if (!transaction) {
		/* A restart that failed left the handle detached. */
		memalloc_nofs_restore(handle->saved_alloc_context);
		current->journal_info = nullptr;
		/* The detaching restart gave its reserve back already. */
		if (handle->h_rsv_handle)
			kmem_cache_free(zov2_handle_cache, handle->h_rsv_handle);
		kmem_cache_free(zov2_handle_cache, handle);
		return 0;
	}
	journal_t *journal = transaction->t_journal;
	// Copied now because the transaction must not be touched after stop_this_handle, while the
	// wait still needs its id.
	tid_t tid = transaction->t_tid;
	int err = (handle->h_aborted || is_journal_aborted(journal)) ? -EIO : 0;
	bool wait_for_commit = false;
	// A task that was also the last synchronous writer skips the delay, as it would probably be
	// waiting for nobody but itself.
	if (handle->h_sync && journal->j_last_sync_writer != current->pid && journal->j_max_batch_time) {
		journal->j_last_sync_writer = current->pid;
		/* Give other synchronous writers the time of an average commit
		 * to join this transaction, within the batching bounds. */
		u64 commit_time;
		{
			Guard<rwlock_t, Read> g(&journal->j_state_lock);
			commit_time = journal->j_average_commit_time;
		}
		// Batch times are in microseconds, the rest in nanoseconds. With an average commit of 20
		// ms and a maximum of 15000, the value is cut to 15 ms; a transaction 5 ms old is younger
		// than that, so the task sleeps for 15 ms.
		u64 lo = 1000ull * journal->j_min_batch_time, hi = 1000ull * journal->j_max_batch_time;
		commit_time = commit_time < lo ? lo : commit_time > hi ? hi : commit_time;
		u64 trans_time = ktime_to_ns(ktime_sub(ktime_get(), transaction->t_start_time));
		if (trans_time < commit_time) {
			ktime_t expires = ktime_add_ns(ktime_get(), commit_time);
			set_current_state(TASK_UNINTERRUPTIBLE);
			schedule_hrtimeout_range(&expires, 0, HRTIMER_MODE_ABS);
		}
	}
	if (handle->h_sync)
		transaction->t_synchronous_commit = 1;
	if (handle->h_sync || time_after_eq(jiffies, transaction->t_expires)) {
		zov2_log_start_commit(journal, tid);
		// A task allocating on behalf of memory reclaim requests the commit but does not wait,
		// since the commit may itself need memory.
		if (handle->h_sync && !(current->flags & PF_MEMALLOC))
			wait_for_commit = true;
	}
	// Must come before the wait: the commit cannot finish while this handle is counted in
	// t_updates, so waiting first would deadlock.
	stop_this_handle(handle);
	if (wait_for_commit)
		err = zov2_log_wait_commit(journal, tid);
	/* stop_this_handle gave the reserve back; only the record is left. */
	if (handle->h_rsv_handle)
		kmem_cache_free(zov2_handle_cache, handle->h_rsv_handle);
	kmem_cache_free(zov2_handle_cache, handle);
	return err;
}

// Caller holds j_state_lock for writing and gets it back held. It is dropped during the sleep, so
// the running transaction is read afresh on each round.
void zov2_journal_wait_updates(journal_t *journal)
{
	for (;;) {
		transaction_t *transaction = journal->j_running_transaction;
		if (!transaction || !atomic_read(&transaction->t_updates))
			return;
		DEFINE_WAIT(wait);
		prepare_to_wait(&journal->j_wait_updates, &wait, TASK_UNINTERRUPTIBLE);
		// Read again once queued: stop_this_handle lowers the count without the lock, and a drop
		// to zero just before queueing would otherwise go unnoticed.
		if (atomic_read(&transaction->t_updates)) {
			write_unlock(&journal->j_state_lock);
			schedule();
			write_lock(&journal->j_state_lock);
		}
		finish_wait(&journal->j_wait_updates, &wait);
	}
}

// The order matters. The raised count holds back new ordinary handles; reserved ones may still
// start and become updates, so reserves drain before updates are waited for. A caller with an open
// handle would wait for itself. The mutex then admits one barrier holder at a time.
void zov2_journal_lock_updates(journal_t *journal)
{
	write_lock(&journal->j_state_lock);
	++journal->j_barrier_count;
	if (atomic_read(&journal->j_reserved_credits)) {
		write_unlock(&journal->j_state_lock);
		wait_event(journal->j_wait_reserved, atomic_read(&journal->j_reserved_credits) == 0);
		write_lock(&journal->j_state_lock);
	}
	zov2_journal_wait_updates(journal);
	write_unlock(&journal->j_state_lock);
	mutex_lock(&journal->j_barrier);
}

void zov2_journal_unlock_updates(journal_t *journal)
{
	BUG_ON(!journal->j_barrier_count);
	mutex_unlock(&journal->j_barrier);
	// If another task is also raising a barrier, the count stays above zero and the woken starters
	// go back to sleep.
	write_lock(&journal->j_state_lock);
	--journal->j_barrier_count;
	write_unlock(&journal->j_state_lock);
	wake_up_all(&journal->j_wait_transaction_locked);
}

/* --- journal heads --- */

static void jbd_lock_bh_journal_head(struct buffer_head *bh)
{
	// Preemption stays off while the bit is held, so that a preempted holder does not leave others
	// spinning. Waiters turn it back on and poll with plain reads before trying the atomic
	// operation again.
	preempt_disable();
	while (test_and_set_bit_lock(BH_JournalHead, &bh->b_state)) {
		preempt_enable();
		while (test_bit(BH_JournalHead, &bh->b_state))
			cpu_relax();
		preempt_disable();
	}
}

static void jbd_unlock_bh_journal_head(struct buffer_head *bh)
{
	clear_bit_unlock(BH_JournalHead, &bh->b_state);
	preempt_enable();
}

// Returns the head with b_jcount raised, so each call needs a matching put. The allocation may
// sleep and is done before the bit lock. If another task attached a head meanwhile, the spare is
// freed; if a head vanished after the first test, the loop goes back to allocate one.
struct journal_head *zov2_journal_add_journal_head(struct buffer_head *bh)
{
	struct journal_head *jh, *new_jh = nullptr;
repeat:
	if (!buffer_jbd(bh)) {
		new_jh = (struct journal_head *)kmem_cache_zalloc(zov2_journal_head_cache, GFP_NOFS | __GFP_NOFAIL);
		spin_lock_init(&new_jh->b_state_lock);
	}
	jbd_lock_bh_journal_head(bh);
	if (buffer_jbd(bh)) {
		jh = bh2jh(bh);
	} else {
		BUG_ON(!(atomic_read(&bh->b_count) > 0 || (bh->b_folio && bh->b_folio->mapping)));
		if (!new_jh) {
			jbd_unlock_bh_journal_head(bh);
			goto repeat;
		}
		jh = new_jh;
		new_jh = nullptr;
		set_buffer_jbd(bh);
		bh->b_private = jh;
		jh->b_bh = bh;
		// An attached head holds one reference on its buffer, given back in
		// zov2_journal_put_journal_head when the last count goes.
		get_bh(bh);
	}
	jh->b_jcount++;
	jbd_unlock_bh_journal_head(bh);
	if (new_jh)
		kmem_cache_free(zov2_journal_head_cache, new_jh);
	return jh;
}

// Does not create a head: null means the buffer has none. A head returned carries one more count.
struct journal_head *zov2_journal_grab_journal_head(struct buffer_head *bh)
{
	struct journal_head *jh = nullptr;
	jbd_lock_bh_journal_head(bh);
	if (buffer_jbd(bh)) {
		jh = bh2jh(bh);
		jh->b_jcount++;
	}
	jbd_unlock_bh_journal_head(bh);
	return jh;
}

// The last put detaches and frees the head. Filing a head on a transaction takes a count of its
// own, so at zero it must belong to no transaction and no list.
void zov2_journal_put_journal_head(struct journal_head *jh)
{
	struct buffer_head *bh = jh2bh(jh);
	jbd_lock_bh_journal_head(bh);
	BUG_ON(jh->b_jcount <= 0);
	if (--jh->b_jcount) {
		jbd_unlock_bh_journal_head(bh);
		return;
	}
	BUG_ON(jh->b_transaction || jh->b_next_transaction || jh->b_cp_transaction || jh->b_jlist);
	BUG_ON(!buffer_jbd(bh) || bh2jh(bh) != jh);
	bh->b_private = nullptr;
	jh->b_bh = nullptr;
	clear_buffer_jbd(bh);
	jbd_unlock_bh_journal_head(bh);
	if (jh->b_frozen_data) {
		pr_warn("%s: freeing b_frozen_data\n", "journal_release_journal_head");
		zov2_free(jh->b_frozen_data, bh->b_size);
	}
	if (jh->b_committed_data) {
		pr_warn("%s: freeing b_committed_data\n", "journal_release_journal_head");
		zov2_free(jh->b_committed_data, bh->b_size);
	}
	kmem_cache_free(zov2_journal_head_cache, jh);
	// Comes last: bh->b_size is needed for the frees above, and without this reference the buffer
	// may disappear.
	__brelse(bh);
}

static struct kmem_cache *get_slab(size_t size)
{
	// Slab i holds objects of 1024 << i bytes: 1024 gives 0, 2048 gives 1 and 4096 gives 2. The
	// slab must have been created beforehand.
	int i = 0;
	while ((1ul << (i + 10)) < size)
		i++;
	BUG_ON(i >= ZOV2_MAX_SLABS || !zov2_slab[i]);
	return zov2_slab[i];
}

void *zov2_alloc(size_t size, gfp_t flags)
{
	// Sizes must be powers of two. Those below a page come from a slab, larger ones straight from
	// the page allocator. zov2_free picks the same route from the size, so it must be given the
	// size used here.
	BUG_ON(size & (size - 1));
	if (size < PAGE_SIZE)
		return kmem_cache_alloc(get_slab(size), flags);
	return (void *)__get_free_pages(flags, get_order(size));
}

void zov2_free(void *ptr, size_t size)
{
	if (size < PAGE_SIZE)
		kmem_cache_free(get_slab(size), ptr);
	else
		free_pages((unsigned long)ptr, get_order(size));
}

/* --- the transaction lists --- */

static struct journal_head **list_head_of(transaction_t *transaction, unsigned int jlist)
{
	switch (jlist) {
	case JLIST_METADATA:
		return &transaction->t_buffers;
	case JLIST_FORGET:
		return &transaction->t_forget;
	case JLIST_SHADOW:
		return &transaction->t_shadow_list;
	case JLIST_RESERVED:
		return &transaction->t_reserved_list;
	}
	// JLIST_NONE has no list. Both callers return before they would use this null.
	return nullptr;
}

// Appends to a ring whose first element is *list and whose last is first->b_tprev. Adding C to A,
// B gives A, B, C, with C linked back round to A.
static void __blist_add_buffer(struct journal_head **list, struct journal_head *jh)
{
	if (!*list) {
		jh->b_tnext = jh->b_tprev = jh;
		*list = jh;
	} else {
		struct journal_head *first = *list, *last = first->b_tprev;
		jh->b_tprev = last;
		jh->b_tnext = first;
		last->b_tnext = first->b_tprev = jh;
	}
}

static void __blist_del_buffer(struct journal_head **list, struct journal_head *jh)
{
	// If the head of the ring leaves, the next entry takes over; if that is the same entry, the
	// ring is now empty. The removed head keeps its stale links, so b_jlist has to tell whether it
	// is on a list.
	if (*list == jh) {
		*list = jh->b_tnext;
		if (*list == jh)
			*list = nullptr;
	}
	jh->b_tprev->b_tnext = jh->b_tnext;
	jh->b_tnext->b_tprev = jh->b_tprev;
}

static void warn_dirty_buffer(struct buffer_head *bh)
{
	pr_warn("ZOV2: Spotted dirty metadata buffer (dev = %pg, blocknr = %llu). There's a risk of filesystem corruption in case of system crash.\n",
		bh->b_bdev, (unsigned long long)bh->b_blocknr);
}

// Takes the head off its list but leaves b_transaction set, so the caller must either file it
// again or clear the owner.
void __zov2_journal_temp_unlink_buffer(struct journal_head *jh)
{
	transaction_t *transaction = jh->b_transaction;
	struct buffer_head *bh = jh2bh(jh);
	BUG_ON(jh->b_jlist >= JLIST_TYPES);
	if (transaction)
		lockdep_assert_held(&transaction->t_journal->j_list_lock);
	BUG_ON(jh->b_jlist != JLIST_NONE && !transaction);
	if (jh->b_jlist == JLIST_NONE)
		return;
	__blist_del_buffer(list_head_of(transaction, jh->b_jlist), jh);
	if (jh->b_jlist == JLIST_METADATA) {
		transaction->t_nr_buffers--;
		BUG_ON(transaction->t_nr_buffers < 0);
	}
	jh->b_jlist = JLIST_NONE;
	// Off the lists the journal no longer holds the buffer back, so its private dirty bit becomes
	// an ordinary one and writeback may take it. After an abort the change must not reach its
	// place on disk, and the bit is dropped.
	if (is_journal_aborted(transaction->t_journal))
		clear_buffer_jbddirty(bh);
	else if (test_clear_buffer_jbddirty(bh))
		mark_buffer_dirty(bh);
}

// The count the transaction held on the head is not dropped here. The caller puts it after
// releasing the locks.
void __zov2_journal_unfile_buffer(struct journal_head *jh)
{
	__zov2_journal_temp_unlink_buffer(jh);
	jh->b_transaction = nullptr;
}

void __zov2_journal_file_buffer(struct journal_head *jh, transaction_t *transaction, int jlist)
{
	struct buffer_head *bh = jh2bh(jh);
	bool was_dirty = false;
	lockdep_assert_held(&transaction->t_journal->j_list_lock);
	BUG_ON(jlist >= JLIST_TYPES);
	BUG_ON(jh->b_transaction && jh->b_transaction != transaction);
	if (jh->b_transaction && jh->b_jlist == (unsigned)jlist)
		return;
	// On these lists dirtiness is kept in jbddirty, which writeback ignores. It is lifted here so
	// that the unlink below does not hand the buffer to writeback, and set again once the head is
	// on its new list.
	if (jlist == JLIST_METADATA || jlist == JLIST_RESERVED || jlist == JLIST_SHADOW || jlist == JLIST_FORGET) {
		if (buffer_dirty(bh))
			warn_dirty_buffer(bh);
		if (test_clear_buffer_dirty(bh) || test_clear_buffer_jbddirty(bh))
			was_dirty = true;
	}
	// A head that already has an owner keeps the count from its first filing; a head without one
	// takes a count for the transaction.
	if (jh->b_transaction)
		__zov2_journal_temp_unlink_buffer(jh);
	else
		zov2_journal_grab_journal_head(bh);
	jh->b_transaction = transaction;
	if (jlist == JLIST_NONE) {
		BUG_ON(jh->b_committed_data || jh->b_frozen_data);
		return;
	}
	__blist_add_buffer(list_head_of(transaction, jlist), jh);
	if (jlist == JLIST_METADATA)
		transaction->t_nr_buffers++;
	jh->b_jlist = jlist;
	if (was_dirty)
		set_buffer_jbddirty(bh);
}

void zov2_journal_file_buffer(struct journal_head *jh, transaction_t *transaction, int jlist)
{
	Guard<spinlock_t> s(&jh->b_state_lock);
	Guard<spinlock_t> l(&transaction->t_journal->j_list_lock);
	__zov2_journal_file_buffer(jh, transaction, jlist);
}

// Moves a buffer on when its transaction is done with it. True means nobody wanted it next, and
// the caller must put the transaction's count; false means the next transaction has inherited that
// count.
bool __zov2_journal_refile_buffer(struct journal_head *jh)
{
	struct buffer_head *bh = jh2bh(jh);
	if (jh->b_transaction)
		lockdep_assert_held(&jh->b_transaction->t_journal->j_list_lock);
	if (!jh->b_next_transaction) {
		BUG_ON(!jh->b_transaction);
		__zov2_journal_unfile_buffer(jh);
		return true;
	}
	// Cleared before the unlink, which would otherwise mark the buffer dirty and let the next
	// transaction's change reach disk ahead of its commit.
	bool was_dirty = test_clear_buffer_jbddirty(bh);
	__zov2_journal_temp_unlink_buffer(jh);
	BUG_ON(!jh->b_transaction);
	WRITE_ONCE(jh->b_transaction, jh->b_next_transaction);
	WRITE_ONCE(jh->b_next_transaction, nullptr);
	// A buffer freed meanwhile goes to the forget list, one already modified for the next
	// transaction to metadata, and one that just had access granted to reserved.
	int jlist = buffer_freed(bh) ? JLIST_FORGET : jh->b_modified ? JLIST_METADATA : JLIST_RESERVED;
	__zov2_journal_file_buffer(jh, jh->b_transaction, jlist);
	BUG_ON(jh->b_transaction->t_state != T_RUNNING);
	if (was_dirty)
		set_buffer_jbddirty(bh);
	return false;
}

void zov2_journal_refile_buffer(journal_t *journal, struct journal_head *jh)
{
	bool drop;
	{
		Guard<spinlock_t> s(&jh->b_state_lock);
		Guard<spinlock_t> l(&journal->j_list_lock);
		drop = __zov2_journal_refile_buffer(jh);
	}
	// Put after both locks are released, since it may free the head that contains b_state_lock.
	if (drop)
		zov2_journal_put_journal_head(jh);
}

void zov2_journal_unfile_buffer(journal_t *journal, struct journal_head *jh)
{
	struct buffer_head *bh = jh2bh(jh);
	/* The head's last reference may go below; the buffer must outlive it. */
	get_bh(bh);
	{
		Guard<spinlock_t> s(&jh->b_state_lock);
		Guard<spinlock_t> l(&journal->j_list_lock);
		BUG_ON(!jh->b_transaction || jh->b_next_transaction);
		__zov2_journal_unfile_buffer(jh);
	}
	zov2_journal_put_journal_head(jh);
	__brelse(bh);
}

/* --- buffer access --- */

static bool is_handle_aborted(handle_t *handle)
{
	return handle->h_aborted || !handle->h_transaction || is_journal_aborted(handle->h_transaction->t_journal);
}

// Makes a buffer safe for this transaction to modify. If it has no owner it is filed as reserved;
// if the committing transaction owns it, that transaction's contents are preserved where needed
// and this one is noted as next. Each wait or allocation drops the locks and starts again from
// repeat, as the owner may have changed.
static int do_get_write_access(handle_t *handle, struct journal_head *jh, bool force_copy)
{
	struct buffer_head *bh = jh2bh(jh);
	transaction_t *transaction = handle->h_transaction;
	journal_t *journal = transaction->t_journal;
	char *frozen_buffer = nullptr;
	int error = 0;
repeat:
	// The buffer lock can sleep, so it is taken before the spinlock. It also keeps buffer I/O from
	// starting while the dirty bits are being moved.
	lock_buffer(bh);
	spin_lock(&jh->b_state_lock);
	if ((jh->b_transaction || jh->b_next_transaction) && buffer_dirty(bh)) {
		warn_dirty_buffer(bh);
		clear_buffer_dirty(bh);
		set_buffer_jbddirty(bh);
	}
	if (is_handle_aborted(handle)) {
		spin_unlock(&jh->b_state_lock);
		unlock_buffer(bh);
		error = -EROFS;
		goto out;
	}
	if (jh->b_transaction == transaction || jh->b_next_transaction == transaction) {
		unlock_buffer(bh);
		goto done;
	}
	// First access by this transaction. The cleared flag makes zov2_journal_dirty_metadata charge
	// one credit for the buffer again.
	jh->b_modified = 0;
	if (!jh->b_transaction) {
		BUG_ON(jh->b_next_transaction);
		{
			Guard<spinlock_t> l(&journal->j_list_lock);
			// Cleared and filed under one hold of j_list_lock, so that nobody holding that lock
			// sees the buffer both clean and without an owner, the state in which
			// zov2_journal_forget drops a checkpoint.
			if (test_clear_buffer_dirty(bh))
				set_buffer_jbddirty(bh);
			__zov2_journal_file_buffer(jh, transaction, JLIST_RESERVED);
		}
		unlock_buffer(bh);
		goto done;
	}
	unlock_buffer(bh);
	// The committing transaction already has its own copy, so the live contents are free to change
	// and no second copy is made.
	if (jh->b_frozen_data) {
		BUG_ON(jh->b_next_transaction);
		__atomic_store_n(&jh->b_next_transaction, transaction, __ATOMIC_RELEASE);
		goto done;
	}
	BUG_ON(jh->b_next_transaction || jh->b_transaction != journal->j_committing_transaction);
	// The live buffer itself is being written to the log, so it must not change until that I/O
	// clears the bit.
	if (buffer_shadow(bh)) {
		spin_unlock(&jh->b_state_lock);
		if (test_bit(BH_Shadow, &bh->b_state))
			out_of_line_wait_on_bit(&bh->b_state, BH_Shadow, bit_wait_io, TASK_UNINTERRUPTIBLE);
		goto repeat;
	}
	// On the metadata list the contents are still to be logged, so they are copied before the
	// caller changes them. The allocation may sleep: the first pass drops the lock and allocates,
	// and a later pass uses the copy or, if the state has moved on, frees it at the end.
	if (jh->b_jlist == JLIST_METADATA || force_copy) {
		if (!frozen_buffer) {
			spin_unlock(&jh->b_state_lock);
			frozen_buffer = (char *)zov2_alloc(bh->b_size, GFP_NOFS | __GFP_NOFAIL);
			goto repeat;
		}
		jh->b_frozen_data = frozen_buffer;
		frozen_buffer = nullptr;
		if (!buffer_uptodate(bh))
			pr_err("ZOV2 unexpected failure: %s: %s;\nPossible IO failure.\n", "zov2_freeze_jh_data",
			       "buffer_uptodate(bh)");
		// The trigger runs before the copy so that whatever it changes in the data is included.
		// The triggers are saved with the copy, because the live ones may be replaced later.
		zov2_buffer_frozen_trigger(jh, bh->b_data, jh->b_triggers);
		memcpy(jh->b_frozen_data, bh->b_data, bh->b_size);
		jh->b_frozen_triggers = jh->b_triggers;
	}
	// The release store makes b_modified and b_frozen_data visible before the owner, pairing with
	// the acquire load in zov2_write_access_granted.
	__atomic_store_n(&jh->b_next_transaction, transaction, __ATOMIC_RELEASE);
done:
	spin_unlock(&jh->b_state_lock);
	// The block will be logged again, and a revoke left standing from an earlier free could make
	// replay skip the new contents.
	zov2_journal_cancel_revoke(handle, jh);
out:
	if (frozen_buffer)
		zov2_free(frozen_buffer, bh->b_size);
	return error;
}

bool zov2_write_access_granted(handle_t *handle, struct buffer_head *bh, bool undo)
{
	// A dirty buffer has to go through do_get_write_access, which moves the dirty bit under the
	// locks.
	if (buffer_dirty(bh))
		return false;
	/* Heads are freed type-safely under RCU: one read here may see a head
	 * already reused for another buffer, which the b_bh check catches. */
	rcu_read_lock();
	bool granted = false;
	if (buffer_jbd(bh)) {
		auto *jh = (struct journal_head *)READ_ONCE(bh->b_private);
		if (jh && (!undo || jh->b_committed_data) &&
		    (READ_ONCE(jh->b_transaction) == handle->h_transaction ||
		     __atomic_load_n(&jh->b_next_transaction, __ATOMIC_ACQUIRE) == handle->h_transaction)) {
			// b_bh is read after the owner. If it still names this buffer, the owner seen above
			// belonged to this buffer's head and not to a reused one.
			__atomic_thread_fence(__ATOMIC_SEQ_CST);
			granted = READ_ONCE(jh->b_bh) == bh;
		}
	}
	rcu_read_unlock();
	return granted;
}

int zov2_journal_get_write_access(handle_t *handle, struct buffer_head *bh)
{
	if (is_handle_aborted(handle))
		return -EROFS;
	journal_t *journal = handle->h_transaction->t_journal;
	// A failed background write may have left old metadata on the device. Reading that back and
	// logging it would spread the damage, so the journal is aborted.
	if (errseq_check(&journal->j_fs_dev->bd_mapping->wb_err, journal->j_fs_dev_wb_err)) {
		zov2_journal_abort(journal, -EIO);
		return -EIO;
	}
	if (zov2_write_access_granted(handle, bh, false))
		return 0;
	// The count taken here covers just this call; once the head is filed, the owning transaction
	// holds its own.
	struct journal_head *jh = zov2_journal_add_journal_head(bh);
	int rc = do_get_write_access(handle, jh, false);
	zov2_journal_put_journal_head(jh);
	return rc;
}

int zov2_journal_get_undo_access(handle_t *handle, struct buffer_head *bh)
{
	if (is_handle_aborted(handle))
		return -EROFS;
	if (zov2_write_access_granted(handle, bh, true))
		return 0;
	struct journal_head *jh = zov2_journal_add_journal_head(bh);
	/* The forced copy keeps the committing transaction's view, which
	 * becomes the next undo copy when that commit ends. */
	int err = do_get_write_access(handle, jh, true);
	if (err)
		goto out;
	{
		char *committed_data = nullptr;
		for (;;) {
			// Allocated outside the spinlock because it may sleep. If another task stores a copy
			// first, that one stands and this allocation is freed after the loop. The copy is
			// taken before the caller changes the buffer, so it shows the state to undo to.
			if (!jh->b_committed_data && !committed_data)
				committed_data = (char *)zov2_alloc(bh->b_size, GFP_NOFS | __GFP_NOFAIL);
			Guard<spinlock_t> s(&jh->b_state_lock);
			if (jh->b_committed_data)
				break;
			if (committed_data) {
				jh->b_committed_data = committed_data;
				committed_data = nullptr;
				memcpy(jh->b_committed_data, bh->b_data, bh->b_size);
				break;
			}
		}
		if (committed_data)
			zov2_free(committed_data, bh->b_size);
	}
out:
	zov2_journal_put_journal_head(jh);
	return err;
}

void zov2_journal_set_triggers(struct buffer_head *bh, struct zov2_buffer_trigger_type *type)
{
	struct journal_head *jh = zov2_journal_grab_journal_head(bh);
	if (WARN_ON_ONCE(!jh))
		return;
	jh->b_triggers = type;
	zov2_journal_put_journal_head(jh);
}

void zov2_buffer_frozen_trigger(struct journal_head *jh, void *mapped_data, struct zov2_buffer_trigger_type *triggers)
{
	struct buffer_head *bh = jh2bh(jh);
	if (triggers && triggers->t_frozen)
		triggers->t_frozen(triggers, bh, mapped_data, bh->b_size);
}

void zov2_buffer_abort_trigger(struct journal_head *jh, struct zov2_buffer_trigger_type *triggers)
{
	if (triggers && triggers->t_abort)
		triggers->t_abort(triggers, jh2bh(jh));
}

int zov2_journal_get_create_access(handle_t *handle, struct buffer_head *bh)
{
	struct journal_head *jh = zov2_journal_add_journal_head(bh);
	if (is_handle_aborted(handle)) {
		zov2_journal_put_journal_head(jh);
		return -EROFS;
	}
	transaction_t *transaction = handle->h_transaction;
	journal_t *journal = transaction->t_journal;
	spin_lock(&jh->b_state_lock);
	// A new block may be unowned, already in this transaction, or on the committing transaction's
	// forget list, meaning that one freed it. Other states mean the block is still in use, and the
	// journal is aborted.
	if (!(jh->b_transaction == transaction || !jh->b_transaction ||
	      (jh->b_transaction == journal->j_committing_transaction && jh->b_jlist == JLIST_FORGET)) ||
	    jh->b_next_transaction) {
		spin_unlock(&jh->b_state_lock);
		zov2_journal_put_journal_head(jh);
		zov2_journal_abort(journal, -EROFS);
		return -EROFS;
	}
	BUG_ON(!buffer_locked(bh));
	if (!jh->b_transaction) {
		// Old contents of a newly created block must not be written out, so unlike write access
		// this drops the dirty bit instead of moving it.
		clear_buffer_dirty(bh);
		jh->b_modified = 0;
		Guard<spinlock_t> l(&journal->j_list_lock);
		__zov2_journal_file_buffer(jh, transaction, JLIST_RESERVED);
	} else if (jh->b_transaction == journal->j_committing_transaction) {
		jh->b_modified = 0;
		Guard<spinlock_t> l(&journal->j_list_lock);
		// The committing transaction keeps the buffer until it is done; the refile then brings it
		// into this transaction. No copy is needed, since the old contents were already given up.
		WRITE_ONCE(jh->b_next_transaction, transaction);
	}
	spin_unlock(&jh->b_state_lock);
	zov2_journal_cancel_revoke(handle, jh);
	zov2_journal_put_journal_head(jh);
	return 0;
}

int zov2_journal_dirty_metadata(handle_t *handle, struct buffer_head *bh)
{
	if (!buffer_jbd(bh))
		return -EUCLEAN;
	struct journal_head *jh = bh2jh(bh);
	transaction_t *transaction = handle->h_transaction;
	journal_t *journal = transaction->t_journal;
	// A cheap test without the lock for repeated calls: a buffer already modified and on this
	// transaction's metadata list has been paid for and filed.
	if (jh->b_modified == 1 && jh->b_transaction == transaction && jh->b_jlist == JLIST_METADATA)
		return 0;
	Guard<spinlock_t> s(&jh->b_state_lock);
	if (is_handle_aborted(handle))
		return -EROFS;
	BUG_ON(jh->b_transaction != transaction && jh->b_next_transaction != transaction);
	if (jh->b_modified == 0) {
		// Blocks set aside for revoke records cannot pay for metadata. With 10 credits and 600
		// records requested at 500 per block, 8 remain. Each buffer is charged once per
		// transaction, however often it is dirtied.
		int credits = handle->h_total_credits - revoke_blocks(journal, handle->h_revoke_credits_requested);
		if (credits <= 0) {
			WARN_ON_ONCE(1);
			return -ENOSPC;
		}
		jh->b_modified = 1;
		handle->h_total_credits--;
	}
	if (jh->b_transaction == transaction && jh->b_jlist == JLIST_METADATA) {
		if (transaction != journal->j_running_transaction) {
			pr_err("ZOV2: %s: jh->b_transaction (%llu, %p, %u) != journal->j_running_transaction (%p, %u)\n",
			       journal->j_devname, (unsigned long long)bh->b_blocknr, transaction, transaction->t_tid,
			       journal->j_running_transaction,
			       journal->j_running_transaction ? journal->j_running_transaction->t_tid : 0);
			return -EINVAL;
		}
		return 0;
	}
	set_buffer_jbddirty(bh);
	// Still held by the committing transaction: b_modified is now set, so the refile after that
	// commit puts the buffer on this transaction's metadata list. Until then it stays where it is.
	if (jh->b_transaction != transaction) {
		if (jh->b_transaction != journal->j_committing_transaction || jh->b_next_transaction != transaction) {
			pr_err("zov2_journal_dirty_metadata: %s: bad jh for block %llu: transaction (%p, %u), jh->b_transaction (%p, %u), jh->b_next_transaction (%p, %u), jlist %u\n",
			       journal->j_devname, (unsigned long long)bh->b_blocknr, transaction, transaction->t_tid,
			       jh->b_transaction, jh->b_transaction ? jh->b_transaction->t_tid : 0,
			       jh->b_next_transaction, jh->b_next_transaction ? jh->b_next_transaction->t_tid : 0,
			       jh->b_jlist);
			WARN_ON(1);
			return -EINVAL;
		}
		return 0;
	}
	BUG_ON(jh->b_frozen_data);
	Guard<spinlock_t> l(&journal->j_list_lock);
	__zov2_journal_file_buffer(jh, transaction, JLIST_METADATA);
	return 0;
}

// Drops a buffer whose block is being freed. Apart from the -EROFS return, it consumes the
// caller's reference on the buffer, including on -EIO.
int zov2_journal_forget(handle_t *handle, struct buffer_head *bh)
{
	if (is_handle_aborted(handle))
		return -EROFS;
	transaction_t *transaction = handle->h_transaction;
	journal_t *journal = transaction->t_journal;
	struct journal_head *jh = zov2_journal_grab_journal_head(bh);
	if (!jh) {
		__bforget(bh);
		return 0;
	}
	bool drop_reserve = false;
	spin_lock(&jh->b_state_lock);
	if (jh->b_committed_data) {
		pr_err("ZOV2 unexpected failure: %s: %s;\ninconsistent data on disk\n", "zov2_journal_forget",
		       "!jh->b_committed_data");
		spin_unlock(&jh->b_state_lock);
		zov2_journal_put_journal_head(jh);
		__brelse(bh);
		return -EIO;
	}
	unsigned int was_modified = jh->b_modified;
	jh->b_modified = 0;
	if (jh->b_transaction == transaction) {
		BUG_ON(jh->b_frozen_data);
		clear_buffer_dirty(bh);
		clear_buffer_jbddirty(bh);
		if (was_modified)
			drop_reserve = true;
		bool put = false;
		{
			Guard<spinlock_t> l(&journal->j_list_lock);
			// An older transaction still has the buffer on its checkpoint list, and its log copy
			// is needed until this free commits. The buffer therefore stays on the forget list;
			// without a checkpoint it can leave at once.
			if (jh->b_cp_transaction) {
				__zov2_journal_temp_unlink_buffer(jh);
				__zov2_journal_file_buffer(jh, transaction, JLIST_FORGET);
			} else {
				__zov2_journal_unfile_buffer(jh);
				put = true;
			}
		}
		// Drops the transaction's count. The count from the grab above is still held, so the head
		// survives even though its spinlock is taken.
		if (put)
			zov2_journal_put_journal_head(jh);
	} else if (jh->b_transaction) {
		BUG_ON(jh->b_transaction != journal->j_committing_transaction);
		// The committing transaction still needs the buffer, so it is marked freed and noted for
		// this transaction, where the refile puts it on the forget list. If this transaction was
		// already next, a change it had paid for is refunded.
		set_buffer_freed(bh);
		if (!jh->b_next_transaction) {
			Guard<spinlock_t> l(&journal->j_list_lock);
			jh->b_next_transaction = transaction;
		} else {
			BUG_ON(jh->b_next_transaction != transaction);
			if (was_modified)
				drop_reserve = true;
		}
	} else if (jh->b_cp_transaction) {
		Guard<spinlock_t> l(&journal->j_list_lock);
		// Clean and unlocked means the older contents have reached disk and the checkpoint can go.
		// Otherwise the write is cancelled and the buffer waits on the forget list until the free
		// is committed.
		if (!buffer_dirty(bh) && !buffer_locked(bh)) {
			__zov2_journal_remove_checkpoint(jh);
		} else {
			clear_buffer_dirty(bh);
			__zov2_journal_file_buffer(jh, transaction, JLIST_FORGET);
		}
	}
	spin_unlock(&jh->b_state_lock);
	__brelse(bh);
	zov2_journal_put_journal_head(jh);
	// The buffer will not be logged by this transaction after all, so the credit taken in
	// zov2_journal_dirty_metadata returns to the handle.
	if (drop_reserve)
		handle->h_total_credits++;
	return 0;
}

/* --- ordered data --- */

int zov2_journal_file_inode(handle_t *handle, struct zov2_inode *jinode, unsigned long flags, loff_t start_byte,
			    loff_t end_byte)
{
	if (is_handle_aborted(handle))
		return -EROFS;
	transaction_t *transaction = handle->h_transaction;
	journal_t *journal = transaction->t_journal;
	Guard<spinlock_t> l(&journal->j_list_lock);
	jinode->i_flags |= flags;
	// An end of zero means that no range is recorded. Ranges merge into one span that may cover
	// gaps: 0-4095 and 12288-16383 become 0-16383.
	if (jinode->i_dirty_end) {
		jinode->i_dirty_start = min(jinode->i_dirty_start, start_byte);
		jinode->i_dirty_end = max(jinode->i_dirty_end, end_byte);
	} else {
		jinode->i_dirty_start = start_byte;
		jinode->i_dirty_end = end_byte;
	}
	if (jinode->i_transaction == transaction || jinode->i_next_transaction == transaction)
		return 0;
	if (!transaction->t_need_data_flush)
		transaction->t_need_data_flush = 1;
	// The committing transaction still has the inode on its list, and i_list can be on one list at
	// a time, so this transaction is noted as next instead.
	if (jinode->i_transaction) {
		BUG_ON(jinode->i_next_transaction);
		BUG_ON(jinode->i_transaction != journal->j_committing_transaction);
		jinode->i_next_transaction = transaction;
		return 0;
	}
	BUG_ON(jinode->i_next_transaction);
	jinode->i_transaction = transaction;
	list_add(&jinode->i_list, &transaction->t_inode_list);
	return 0;
}

// The stored end is inclusive: start 4096 and length 100 give 4096-4195. Both flags are set, so
// the commit writes the data as well as waiting for it.
int zov2_journal_inode_ranged_write(handle_t *handle, struct zov2_inode *jinode, loff_t start_byte, loff_t length)
{
	return zov2_journal_file_inode(handle, jinode, (1ul << JINODE_WRITE_DATA) | (1ul << JINODE_WAIT_DATA),
				       start_byte, start_byte + length - 1);
}

// Sets the wait flag alone, for data whose writing the caller starts itself.
int zov2_journal_inode_ranged_wait(handle_t *handle, struct zov2_inode *jinode, loff_t start_byte, loff_t length)
{
	return zov2_journal_file_inode(handle, jinode, 1ul << JINODE_WAIT_DATA, start_byte, start_byte + length - 1);
}

int zov2_journal_begin_ordered_truncate(journal_t *journal, struct zov2_inode *jinode, loff_t new_size)
{
	if (!jinode->i_transaction)
		return 0;
	transaction_t *commit_trans;
	{
		Guard<rwlock_t, Read> g(&journal->j_state_lock);
		commit_trans = journal->j_committing_transaction;
	}
	bool same;
	{
		Guard<spinlock_t> l(&journal->j_list_lock);
		// A running transaction can still take in the truncate, but a commit under way may expose
		// blocks beyond new_size whose data was never written. In that case the tail is written
		// out now, before it is cut off.
		same = jinode->i_transaction == commit_trans;
	}
	if (!same)
		return 0;
	int ret = filemap_fdatawrite_range(jinode->i_vfs_inode->i_mapping, new_size, LLONG_MAX);
	if (ret)
		zov2_journal_abort(journal, ret);
	return ret;
}

void zov2_journal_release_jbd_inode(journal_t *journal, struct zov2_inode *jinode)
{
	if (!journal)
		return;
	spin_lock(&journal->j_list_lock);
	// The commit works on the inode without the list lock while this bit is set. The lock is
	// dropped for the sleep, so the bit is tested again after it; then the inode can be unlinked
	// and its memory released by the caller.
	while (test_bit(JINODE_COMMIT_RUNNING, &jinode->i_flags)) {
		spin_unlock(&journal->j_list_lock);
		out_of_line_wait_on_bit(&jinode->i_flags, JINODE_COMMIT_RUNNING, bit_wait_io, TASK_UNINTERRUPTIBLE);
		spin_lock(&journal->j_list_lock);
	}
	if (jinode->i_transaction) {
		list_del(&jinode->i_list);
		jinode->i_transaction = nullptr;
	}
	spin_unlock(&journal->j_list_lock);
}
