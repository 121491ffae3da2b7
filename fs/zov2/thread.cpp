/*
 * The commit thread "zov2/<device>", commit requests and waits, the log
 * tail, and the journal's statistics file.
 *
 * The thread holds j_state_lock for writing except while it commits,
 * sleeps or freezes. Waiters for a commit sleep on j_wait_done_commit;
 * whoever wants the thread to act wakes j_wait_commit.
 */
#include <korvu/byteorder.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/freezer.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/seq_file.h>
#include <korvu/zov2.h>

#include "zov2_internal.h"

// Lets other tasks request a commit, wait for one and read how far the log has got, while one
// thread does the committing. A request stores a transaction id in j_commit_request; the thread
// compares that with j_commit_sequence, calls zov2_journal_commit_transaction and then wakes the
// waiters, who watch j_commit_sequence. The timer armed with a new transaction feeds the same
// path: it wakes the thread, which turns an expired transaction into a request. Log tail updates
// go to the superblock first and to the in-memory counters second.
static void commit_timeout(struct timer_list *t)
{
	journal_t *journal = container_of(t, journal_t, j_commit_timer);
	wake_up_process(journal->j_task);
}

/* Caller holds j_state_lock for writing. */
static bool commit_pending(journal_t *journal)
{
	// Differing numbers are not enough. With j_commit_sequence 7 and j_commit_request 8 but no
	// running transaction, there is nothing to hand to the commit code, and the thread must sleep
	// instead.
	return journal->j_commit_sequence != journal->j_commit_request && journal->j_running_transaction;
}

// Each turn tests for unmounting, then for a requested commit, and otherwise sleeps or freezes.
// The unmount test comes first, so a request still unserved when the flag is seen is not committed
// here. The write lock is held again on each path back to the top.
static int kjournald2(void *arg)
{
	auto *journal = (journal_t *)arg;
	timer_setup(&journal->j_commit_timer, commit_timeout, 0);
	set_freezable();
	// Set before the wake-up, because zov2_journal_start_thread sleeps until j_task is non-null
	// and commit_timeout uses it to find the thread.
	journal->j_task = current;
	wake_up(&journal->j_wait_done_commit);
	/* Its allocations never re-enter a file system. */
	memalloc_nofs_save();

	write_lock(&journal->j_state_lock);
	for (;;) {
		if (journal->j_flags & JF_UNMOUNTING)
			break;
		if (commit_pending(journal)) {
			write_unlock(&journal->j_state_lock);
			// The timer belongs to the transaction about to commit. It must be idle before
			// zov2_get_transaction arms the same timer for the next one, as add_timer expects a
			// timer that is not pending.
			timer_delete_sync(&journal->j_commit_timer);
			zov2_journal_commit_transaction(journal);
			write_lock(&journal->j_state_lock);
			continue;
		}
		wake_up(&journal->j_wait_done_commit);
		if (freezing(current)) {
			write_unlock(&journal->j_state_lock);
			try_to_freeze();
			write_lock(&journal->j_state_lock);
		} else {
			DEFINE_WAIT(wait);
			// Queue first, then test, then unlock. A request or unmount flag set after the unlock
			// is followed by a wake_up that finds this thread queued, so schedule() returns at
			// once instead of missing it.
			prepare_to_wait(&journal->j_wait_commit, &wait, TASK_INTERRUPTIBLE);
			transaction_t *transaction = journal->j_running_transaction;
			// An expired transaction forbids sleep, since its timer may have fired already and
			// nothing else need wake the thread.
			bool should_sleep = !(journal->j_flags & JF_UNMOUNTING) &&
					    (!transaction || time_before(jiffies, transaction->t_expires));
			if (should_sleep) {
				write_unlock(&journal->j_state_lock);
				schedule();
				write_lock(&journal->j_state_lock);
			}
			finish_wait(&journal->j_wait_commit, &wait);
		}
		transaction_t *transaction = journal->j_running_transaction;
		// Runs after a sleep as well as after a freeze, so a transaction that expired meanwhile is
		// committed on the next turn. Equality counts: t_expires 1000 at jiffies 1000 is expired.
		if (transaction && time_after_eq(jiffies, transaction->t_expires))
			journal->j_commit_request = transaction->t_tid;
	}
	// Stopped before j_task is cleared, or a late callback would pass null to wake_up_process.
	// Waiting for the callback with the lock held cannot deadlock, because commit_timeout takes no
	// lock.
	timer_delete_sync(&journal->j_commit_timer);
	journal->j_task = nullptr;
	wake_up(&journal->j_wait_done_commit);
	write_unlock(&journal->j_state_lock);
	return 0;
}

int zov2_journal_start_thread(journal_t *journal)
{
	struct task_struct *t = kthread_run(kjournald2, journal, "zov2/%s", journal->j_devname);
	if (IS_ERR(t))
		return PTR_ERR(t);
	wait_event(journal->j_wait_done_commit, journal->j_task != nullptr);
	return 0;
}

void zov2_journal_stop_thread(journal_t *journal)
{
	write_lock(&journal->j_state_lock);
	// Set under the lock the thread holds when it tests the flag, so the thread either sees it
	// before sleeping or is already queued for the wake-up below.
	journal->j_flags |= JF_UNMOUNTING;
	while (journal->j_task) {
		write_unlock(&journal->j_state_lock);
		wake_up(&journal->j_wait_commit);
		wait_event(journal->j_wait_done_commit, journal->j_task == nullptr);
		// The thread clears j_task with the lock held, so retaking it here keeps this task from
		// returning, and its caller from tearing the journal down, until the thread has let go of
		// the lock.
		write_lock(&journal->j_state_lock);
	}
	write_unlock(&journal->j_state_lock);
}

/* Caller holds j_state_lock for writing. */
int __zov2_log_start_commit(journal_t *journal, tid_t target)
{
	// Returns 1 if this call made the request. With request 5 and running transaction 6, target 6
	// gives 1, a second 6 gives 0, an older 4 gives 0 silently, and 9, newer than the last request
	// but not running, gives 0 with a warning.
	if (journal->j_commit_request == target)
		return 0;
	transaction_t *running = journal->j_running_transaction;
	if (running && running->t_tid == target) {
		journal->j_commit_request = target;
		running->t_requested = jiffies;
		wake_up(&journal->j_wait_commit);
		return 1;
	}
	if (tid_gt(target, journal->j_commit_request))
		WARN_ONCE(1, "ZOV2: bad log_start_commit: %u %u %u %u\n", journal->j_commit_request,
			  journal->j_commit_sequence, target, running ? running->t_tid : 0);
	return 0;
}

int zov2_log_start_commit(journal_t *journal, tid_t tid)
{
	Guard<rwlock_t, Write> g(&journal->j_state_lock);
	return __zov2_log_start_commit(journal, tid);
}

// Returns 1 and the id to wait for if a transaction is running or committing. The running one is
// preferred as the newer. The inner result is ignored, since a commit requested earlier serves the
// caller as well.
int zov2_journal_start_commit(journal_t *journal, tid_t *ptid)
{
	Guard<rwlock_t, Write> g(&journal->j_state_lock);
	if (journal->j_running_transaction) {
		tid_t tid = journal->j_running_transaction->t_tid;
		__zov2_log_start_commit(journal, tid);
		if (ptid)
			*ptid = tid;
		return 1;
	}
	if (journal->j_committing_transaction) {
		if (ptid)
			*ptid = journal->j_committing_transaction->t_tid;
		return 1;
	}
	return 0;
}

// Waits without requesting: unless someone asked for this commit, the sleep lasts until the
// transaction expires and the thread commits it. An aborted journal yields -EIO even when the
// sequence has been reached.
int zov2_log_wait_commit(journal_t *journal, tid_t tid)
{
	read_lock(&journal->j_state_lock);
	while (tid_gt(tid, journal->j_commit_sequence)) {
		read_unlock(&journal->j_state_lock);
		wake_up(&journal->j_wait_commit);
		wait_event(journal->j_wait_done_commit, !tid_gt(tid, READ_ONCE(journal->j_commit_sequence)));
		read_lock(&journal->j_state_lock);
	}
	read_unlock(&journal->j_state_lock);
	return is_journal_aborted(journal) ? -EIO : 0;
}

int __zov2_journal_force_commit(journal_t *journal)
{
	tid_t tid;
	{
		Guard<rwlock_t, Read> g(&journal->j_state_lock);
		/* Inside a handle the running transaction cannot commit until the
		 * handle stops, so only a commit already under way is waited for. */
		if (journal->j_running_transaction && !current->journal_info) {
			tid = journal->j_running_transaction->t_tid;
			if (tid_gt(tid, journal->j_commit_request)) {
				// zov2_log_start_commit takes the same lock for writing, so the read hold must end
				// first. The id was copied out because the transaction may be gone by the time of
				// the wait.
				g.unlock();
				zov2_log_start_commit(journal, tid);
			}
		} else if (journal->j_committing_transaction) {
			tid = journal->j_committing_transaction->t_tid;
		} else {
			return 0;
		}
	}
	return zov2_log_wait_commit(journal, tid) ? -EIO : 1;
}

int zov2_journal_force_commit(journal_t *journal)
{
	// With a handle open, the helper would pass over the running transaction, and returning 0
	// would then claim more than was done.
	BUG_ON(current->journal_info);
	int ret = __zov2_journal_force_commit(journal);
	return ret > 0 ? 0 : ret;
}

int zov2_journal_force_commit_nested(journal_t *journal) { return __zov2_journal_force_commit(journal) == 1; }

// An id that is neither running nor committing counts as finished and gives 0, with no abort
// check. The need for a request is decided under the read lock and acted on after it, because
// requesting takes the write lock.
int zov2_complete_transaction(journal_t *journal, tid_t tid)
{
	bool need_to_wait = true;
	bool start = false;
	{
		Guard<rwlock_t, Read> g(&journal->j_state_lock);
		transaction_t *running = journal->j_running_transaction;
		if (running && running->t_tid == tid)
			start = journal->j_commit_request != tid;
		else if (!journal->j_committing_transaction || journal->j_committing_transaction->t_tid != tid)
			need_to_wait = false;
	}
	if (start)
		zov2_log_start_commit(journal, tid);
	return need_to_wait ? zov2_log_wait_commit(journal, tid) : 0;
}

int zov2_trans_will_send_data_barrier(journal_t *journal, tid_t tid)
{
	if (!(journal->j_flags & JF_USE_FLUSH))
		return 0;
	Guard<rwlock_t, Read> g(&journal->j_state_lock);
	// Returns 1 while the flush of this commit still lies ahead, which includes a transaction that
	// has not begun to commit. Returns 0 once the flush stage has been reached or the commit is
	// over.
	if (tid_geq(journal->j_commit_sequence, tid))
		return 0;
	transaction_t *commit_trans = journal->j_committing_transaction;
	if (!commit_trans || commit_trans->t_tid != tid)
		return 1;
	/* The journal's own flush covers the data only when both share one
	 * device; otherwise the commit flushes the data device first. */
	if (journal->j_fs_dev != journal->j_dev)
		return commit_trans->t_need_data_flush && commit_trans->t_state < T_COMMIT_DFLUSH;
	return commit_trans->t_state < T_COMMIT_JFLUSH;
}

int zov2_transaction_committed(journal_t *journal, tid_t tid)
{
	return tid_geq(READ_ONCE(journal->j_commit_sequence), tid);
}

int zov2_journal_get_log_tail(journal_t *journal, tid_t *tid, unsigned long *block)
{
	Guard<rwlock_t, Read> g(&journal->j_state_lock);
	Guard<spinlock_t> l(&journal->j_list_lock);
	transaction_t *transaction = journal->j_checkpoint_transactions;
	// Picks the oldest transaction that still needs the log: checkpointing, then committing, then
	// running. The last has no start block yet, so the head stands in. With checkpoint transaction
	// 12 at block 300 and tail sequence 10, the result is 12, 300 and true.
	if (transaction) {
		*tid = transaction->t_tid;
		*block = transaction->t_log_start;
	} else if ((transaction = journal->j_committing_transaction)) {
		*tid = transaction->t_tid;
		*block = transaction->t_log_start;
	} else if ((transaction = journal->j_running_transaction)) {
		*tid = transaction->t_tid;
		*block = journal->j_head;
	} else {
		*tid = journal->j_transaction_sequence;
		*block = journal->j_head;
	}
	return tid_gt(*tid, journal->j_tail_sequence);
}

int __zov2_update_log_tail(journal_t *journal, tid_t tid, unsigned long block)
{
	BUG_ON(!mutex_is_locked(&journal->j_checkpoint_mutex));
	/* The tail is on disk before the space it frees can be reused, or a
	 * crash would replay an old transaction over newer data. */
	int ret = zov2_journal_update_sb_log_tail(journal, tid, block, REQ_FUA);
	if (ret)
		return ret;
	Guard<rwlock_t, Write> g(&journal->j_state_lock);
	// The log is a ring, so a tail that wrapped gives a negative difference, which unsigned
	// arithmetic corrects once the ring size is added. With j_first 1, j_last 1025, j_tail 1000
	// and block 10: 10 - 1000 + 1024 = 34 blocks freed.
	unsigned long freed = block - journal->j_tail;
	if (block < journal->j_tail)
		freed += journal->j_last - journal->j_first;
	journal->j_free += freed;
	journal->j_tail_sequence = tid;
	journal->j_tail = block;
	return 0;
}

void zov2_update_log_tail(journal_t *journal, tid_t tid, unsigned long block)
{
	// Comparing and updating under one hold of the mutex keeps two callers from moving the tail
	// backwards. If the superblock write fails, the in-memory tail stays where it was.
	Guard<struct mutex> g(&journal->j_checkpoint_mutex);
	if (tid_gt(tid, journal->j_tail_sequence))
		__zov2_update_log_tail(journal, tid, block);
}

int zov2_seq_info_show(struct seq_file *m, void *v)
{
	auto *journal = (journal_t *)m->private_;
	struct transaction_stats_s s;
	{
		// Copied under the lock so that the printed figures belong to one moment and no lock is
		// held while printing.
		Guard<spinlock_t> g(&journal->j_history_lock);
		s = journal->j_stats;
	}
	unsigned long n = s.ts_tid ? s.ts_tid : 1;
	seq_printf(m, "%lu transactions (%lu requested), each up to %u blocks\n", s.ts_tid, s.ts_requested,
		   journal->j_max_transaction_buffers);
	if (s.ts_tid == 0)
		return 0;
	// Sums are divided in jiffies before conversion, so an average below one tick prints as 0: 90
	// jiffies over 100 transactions is 0ms.
	seq_printf(m, "average: \n  %ums waiting for transaction\n", jiffies_to_msecs(s.run.rs_wait / n));
	seq_printf(m, "  %ums request delay\n",
		   s.ts_requested ? jiffies_to_msecs(s.run.rs_request_delay / s.ts_requested) : 0);
	seq_printf(m, "  %ums running transaction\n", jiffies_to_msecs(s.run.rs_running / n));
	seq_printf(m, "  %ums transaction was being locked\n", jiffies_to_msecs(s.run.rs_locked / n));
	seq_printf(m, "  %ums flushing data (in ordered mode)\n", jiffies_to_msecs(s.run.rs_flushing / n));
	seq_printf(m, "  %ums logging transaction\n", jiffies_to_msecs(s.run.rs_logging / n));
	seq_printf(m, "  %lluus average transaction commit time\n",
		   (unsigned long long)(journal->j_average_commit_time / 1000));
	seq_printf(m, "  %lu handles per transaction\n", s.run.rs_handle_count / n);
	seq_printf(m, "  %lu blocks per transaction\n", s.run.rs_blocks / n);
	seq_printf(m, "  %lu logged blocks per transaction\n", s.run.rs_blocks_logged / n);
	return 0;
}
