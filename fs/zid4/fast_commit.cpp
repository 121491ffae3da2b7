/* What the next fast commit must write: per inode one merged range of
 * changed blocks (belonging to the transaction in i_sync_tid), queues of
 * changed inodes and of name changes, and whether the file system must
 * fall back to full commits for now. Changes made while a commit runs go
 * to the staging queues, which the commit's clean-up moves to the main
 * ones.
 *
 * Lock order: i_fc_lock (per inode) before s_fc_lock; the name-change
 * callback drops i_fc_lock around its allocations. */
#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/mutex.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/wait.h>
#include <korvu/zov2.h>

#include "zid4.h"
#include <trace/events/zid4.h>

// Shared by every mount. Nodes come from it in __track_dentry_update and go back through
// zid4_fc_free_dentry, so it must exist before the first name change is tracked.
static struct kmem_cache *zid4_fc_dentry_cachep;

int zid4_fc_init_dentry_cache(void)
{
	zid4_fc_dentry_cachep = kmem_cache_create("zid4_fc_dentry_update", sizeof(struct zid4_fc_dentry_update), 8,
						  SLAB_RECLAIM_ACCOUNT, nullptr);
	return zid4_fc_dentry_cachep ? 0 : -ENOMEM;
}

// Every node must have been freed by now, since a slab cache can't be destroyed while objects from
// it are in use.
void zid4_fc_destroy_dentry_cache(void)
{
	kmem_cache_destroy(zid4_fc_dentry_cachep);
	zid4_fc_dentry_cachep = nullptr;
}

/* Tracking runs only with fast commits on and no log being replayed. */
static bool zid4_fc_disabled(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	return !(sbi->s_mount_opt2 & ZID4_MOUNT2_JOURNAL_FAST_COMMIT) || (sbi->s_mount_state & ZID4_FC_REPLAY);
}

static bool zid4_fc_ineligible(struct super_block *sb)
{
	return test_bit(ZID4_MF_FC_INELIGIBLE, &ZID4_SB(sb)->s_mount_flags);
}

void zid4_fc_init(struct super_block *sb, journal_t *journal)
{
	/* A log left by an earlier mount is replayed whatever this one does. */
	journal->j_fc_replay_callback = zid4_fc_replay;
	if (!(ZID4_SB(sb)->s_mount_opt2 & ZID4_MOUNT2_JOURNAL_FAST_COMMIT))
		return;
	journal->j_fc_cleanup_callback = zid4_fc_cleanup;
}

void zid4_fc_init_inode(struct inode *inode)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	// A length of 0 means that no range is recorded, and the start then has no meaning.
	ei->i_fc_lblk_start = 0;
	ei->i_fc_lblk_len = 0;
	zid4_clear_inode_state(inode, ZID4_STATE_FC_COMMITTING);
	// Both list heads must point to themselves from the start, because list_empty on them is how
	// the rest of the code asks whether the inode is queued or has a pending create record.
	INIT_LIST_HEAD(&ei->i_fc_list);
	INIT_LIST_HEAD(&ei->i_fc_dilist);
	init_waitqueue_head(&ei->i_fc_wait);
	atomic_set(&ei->i_fc_updates, 0);
}

/* The commit's clean-up clears the committing bit, then wakes
 * i_fc_wait after a full barrier. */
void zid4_fc_wait_committing_inode(struct inode *inode)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	DEFINE_WAIT(wait);
	// Joining the wait queue before dropping s_fc_lock closes the gap in which the bit could be
	// cleared and the wake-up sent with nobody listening; schedule() would then sleep on.
	prepare_to_wait(&ei->i_fc_wait, &wait, TASK_UNINTERRUPTIBLE);
	spin_unlock(&ZID4_SB(inode->i_sb)->s_fc_lock);
	schedule();
	finish_wait(&ei->i_fc_wait, &wait);
}

// Waits until the inode isn't being committed, then counts the caller as an updater. Each call is
// paired with zid4_fc_stop_update, which wakes the waiters when the count drops to zero.
void zid4_fc_start_update(struct inode *inode)
{
	if (zid4_fc_disabled(inode->i_sb))
		return;
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	struct zid4_inode_info *ei = ZID4_I(inode);
	for (;;) {
		spin_lock(&sbi->s_fc_lock);
		// The break leaves s_fc_lock held, so the count below rises under the same lock as this
		// test and no other holder of the lock can get in between. An inode on no queue needs no
		// wait, whatever its state bit says.
		if (list_empty(&ei->i_fc_list) || !zid4_test_inode_state(inode, ZID4_STATE_FC_COMMITTING))
			break;
		zid4_fc_wait_committing_inode(inode);
	}
	atomic_inc(&ei->i_fc_updates);
	spin_unlock(&sbi->s_fc_lock);
}

void zid4_fc_stop_update(struct inode *inode)
{
	if (zid4_fc_disabled(inode->i_sb))
		return;
	struct zid4_inode_info *ei = ZID4_I(inode);
	if (atomic_dec_and_test(&ei->i_fc_updates))
		wake_up_all(&ei->i_fc_wait);
}

void zid4_fc_free_dentry(struct zid4_fc_dentry_update *fc_dentry)
{
	// Short names live inside the node itself, so only a name pointing elsewhere has a buffer of
	// its own to free.
	if (fc_dentry->fcd_name.name != fc_dentry->fcd_iname)
		kfree(fc_dentry->fcd_name.name);
	kmem_cache_free(zid4_fc_dentry_cachep, fc_dentry);
}

// Takes the inode off its queue and drops its pending create record, first waiting for any commit
// that is using the inode. May sleep, so the caller must hold no spinlock.
void zid4_fc_del(struct inode *inode)
{
	if (zid4_fc_disabled(inode->i_sb))
		return;
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	struct zid4_inode_info *ei = ZID4_I(inode);
	for (;;) {
		spin_lock(&sbi->s_fc_lock);
		// Tested again on each pass, since the lists may have changed while s_fc_lock was dropped
		// for the wait.
		if (list_empty(&ei->i_fc_list) && list_empty(&ei->i_fc_dilist)) {
			spin_unlock(&sbi->s_fc_lock);
			return;
		}
		if (!zid4_test_inode_state(inode, ZID4_STATE_FC_COMMITTING))
			break;
		zid4_fc_wait_committing_inode(inode);
	}
	list_del_init(&ei->i_fc_list);
	if (list_empty(&ei->i_fc_dilist)) {
		spin_unlock(&sbi->s_fc_lock);
		return;
	}
	/* A name created in this transaction goes with its inode. */
	struct zid4_fc_dentry_update *fc_dentry =
		list_first_entry(&ei->i_fc_dilist, struct zid4_fc_dentry_update, fcd_dilist);
	WARN_ON(fc_dentry->fcd_op != FC_TAG_CREAT);
	list_del_init(&fc_dentry->fcd_list);
	list_del_init(&fc_dentry->fcd_dilist);
	WARN_ON(!list_empty(&ei->i_fc_dilist));
	// The node is off both lists by now, so nobody can find it through them and it can be freed
	// without the lock.
	spin_unlock(&sbi->s_fc_lock);
	zid4_fc_free_dentry(fc_dentry);
}

// Accepts a null or error handle; the running transaction, if there is one, then supplies the tid.
// With neither, the flag is still set and the recorded tid stays as it was.
void zid4_fc_mark_ineligible(struct super_block *sb, int reason, struct zov2_journal_handle *handle)
{
	if (zid4_fc_disabled(sb))
		return;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	bool have_tid = false;
	tid_t tid = 0;
	if (handle && !IS_ERR(handle)) {
		tid = handle->h_transaction->t_tid;
		have_tid = true;
	} else if (sbi->s_journal) {
		Guard<rwlock_t, Read> g(&sbi->s_journal->j_state_lock);
		if (sbi->s_journal->j_running_transaction) {
			tid = sbi->s_journal->j_running_transaction->t_tid;
			have_tid = true;
		}
	}
	{
		Guard<spinlock_t> g(&sbi->s_fc_lock);
		// While the flag is set the recorded tid only moves forward: with 7 recorded, a call for 5
		// keeps 7 and a call for 9 stores 9. With the flag clear, the recorded tid is a leftover
		// and any new one replaces it.
		if (have_tid && !(zid4_fc_ineligible(sb) && tid_geq(sbi->s_fc_ineligible_tid, tid)))
			sbi->s_fc_ineligible_tid = tid;
		set_bit(ZID4_MF_FC_INELIGIBLE, &sbi->s_mount_flags);
	}
	// Checked after the flag is set, so a bad reason loses only its statistic and full commits are
	// still forced.
	if (WARN_ON_ONCE(reason < 0 || reason >= ZID4_FC_REASON_MAX))
		return;
	sbi->s_fc_stats.fc_ineligible_reason_count[reason]++;
}

/* The queue a change joins: staging while a commit is being written. */
static int zid4_fc_queue(struct zid4_sb_info *sbi)
{
	journal_t *journal = sbi->s_journal;
	return journal && (journal->j_flags & (JF_FAST_COMMIT_ONGOING | JF_FULL_COMMIT_ONGOING)) ? FC_Q_STAGING
												  : FC_Q_MAIN;
}

// Runs the callback under i_fc_lock, telling it through update whether the inode was already
// tracked in this transaction, and returns its result. With enqueue set, the inode is queued
// whatever that result was: a name change may have set i_sync_tid without queueing the inode, so
// -EEXIST from __track_inode doesn't mean it is on a queue.
int zid4_fc_track_template(struct zov2_journal_handle *handle, struct inode *inode,
			   int (*__fc_track_fn)(struct zov2_journal_handle *handle, struct inode *inode, void *args,
						bool update),
			   void *args, int enqueue)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	const tid_t tid = handle->h_transaction->t_tid;
	int ret;
	{
		Guard<struct mutex> g(&ei->i_fc_lock);
		bool update = tid == ei->i_sync_tid;
		if (!update) {
			/* A new transaction: the old range was committed. */
			ei->i_fc_lblk_start = 0;
			ei->i_fc_lblk_len = 0;
			ei->i_sync_tid = tid;
		}
		ret = __fc_track_fn(handle, inode, args, update);
	}
	if (enqueue) {
		Guard<spinlock_t> g(&sbi->s_fc_lock);
		// An inode already on either queue stays where it is; adding it twice would corrupt the
		// list.
		if (list_empty(&ei->i_fc_list))
			list_add_tail(&ei->i_fc_list, &sbi->s_fc_q[zid4_fc_queue(sbi)]);
	}
	return ret;
}

int __track_inode(struct zov2_journal_handle *handle, struct inode *inode, void *arg, bool update)
{
	(void)handle;
	(void)arg;
	if (update)
		return -EEXIST;
	ZID4_I(inode)->i_fc_lblk_len = 0;
	return 0;
}

int __track_range(struct zov2_journal_handle *handle, struct inode *inode, void *arg, bool update)
{
	(void)handle;
	auto *range = (struct __track_range_args *)arg;
	struct zid4_inode_info *ei = ZID4_I(inode);
	if (inode->i_ino < (unsigned long)ZID4_SB(inode->i_sb)->s_first_ino)
		return -ECANCELED;
	// A name change can be the first event of a transaction, leaving update true but the length 0.
	// Merging then would compute an old end one block before the start, so the new range is stored
	// as it is.
	if (update && ei->i_fc_lblk_len) {
		zid4_lblk_t old_end = ei->i_fc_lblk_start + ei->i_fc_lblk_len - 1;
		zid4_lblk_t start = range->start < ei->i_fc_lblk_start ? range->start : ei->i_fc_lblk_start;
		zid4_lblk_t end = range->end > old_end ? range->end : old_end;
		ei->i_fc_lblk_start = start;
		// Both ends are inclusive. Blocks 10 to 14 (start 10, length 5) merged with 20 to 22 give
		// start 10, end 22 and length 13, so the untouched blocks 15 to 19 are covered too.
		ei->i_fc_lblk_len = end - start + 1;
	} else {
		ei->i_fc_lblk_start = range->start;
		ei->i_fc_lblk_len = range->end - range->start + 1;
	}
	return 0;
}

// Entered with i_fc_lock held, and each return path must take it again, because the guard in
// zid4_fc_track_template unlocks it afterwards. A change that can't be recorded makes the file
// system ineligible, so that a full commit covers it.
static int __track_dentry_update(struct zov2_journal_handle *handle, struct inode *inode, void *arg, bool update)
{
	(void)update;
	auto *dentry_update = (struct __track_dentry_update_args *)arg;
	struct dentry *dentry = dentry_update->dentry;
	struct inode *dir = dentry->d_parent->d_inode;
	struct super_block *sb = inode->i_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_inode_info *ei = ZID4_I(inode);

	/* Allocations may sleep: the caller's lock is let go meanwhile. */
	mutex_unlock(&ei->i_fc_lock);
	if (dir->i_flags & S_ENCRYPTED) {
		zid4_fc_mark_ineligible(sb, ZID4_FC_REASON_ENCRYPTED_FILENAME, handle);
		mutex_lock(&ei->i_fc_lock);
		return -EOPNOTSUPP;
	}
	// GFP_NOFS keeps memory reclaim from calling back into the file system while this handle is
	// open.
	auto *node = (struct zid4_fc_dentry_update *)kmem_cache_alloc(zid4_fc_dentry_cachep, GFP_NOFS);
	if (!node) {
		zid4_fc_mark_ineligible(sb, ZID4_FC_REASON_NOMEM, handle);
		mutex_lock(&ei->i_fc_lock);
		return -ENOMEM;
	}
	node->fcd_op = dentry_update->op;
	node->fcd_parent = (int)dir->i_ino;
	node->fcd_ino = (int)inode->i_ino;
	const u32 len = dentry->d_name.len;
	// A name of exactly ZID4_FC_INLINE_NAME_LEN bytes still fits inline. No terminating NUL is
	// stored, so readers must go by fcd_name.len.
	if (len > ZID4_FC_INLINE_NAME_LEN) {
		node->fcd_name.name = (unsigned char *)kmalloc(len, GFP_NOFS);
		if (!node->fcd_name.name) {
			kmem_cache_free(zid4_fc_dentry_cachep, node);
			zid4_fc_mark_ineligible(sb, ZID4_FC_REASON_NOMEM, handle);
			mutex_lock(&ei->i_fc_lock);
			return -ENOMEM;
		}
	} else {
		node->fcd_name.name = node->fcd_iname;
	}
	memcpy(node->fcd_name.name, dentry->d_name.name, len);
	node->fcd_name.len = len;
	// Link and unlink records never join an inode's list, so theirs stays validly empty.
	INIT_LIST_HEAD(&node->fcd_dilist);
	{
		// The node is queued only once it is filled in. After the lock is dropped others can reach
		// and free it, so it isn't touched again.
		Guard<spinlock_t> g(&sbi->s_fc_lock);
		list_add_tail(&node->fcd_list, &sbi->s_fc_dentry_q[zid4_fc_queue(sbi)]);
		if (dentry_update->op == FC_TAG_CREAT) {
			WARN_ON(!list_empty(&ei->i_fc_dilist));
			// Ties the create record to its inode so that zid4_fc_del can find and drop it; at
			// most one is expected per inode.
			list_add_tail(&node->fcd_dilist, &ei->i_fc_dilist);
		}
	}
	mutex_lock(&ei->i_fc_lock);
	return 0;
}

static void zid4_fc_track_dentry(struct zov2_journal_handle *handle, struct inode *inode, struct dentry *dentry,
				 int op)
{
	struct __track_dentry_update_args args = {dentry, op};
	// The final 0 keeps the inode off the inode queue: the record in s_fc_dentry_q carries the
	// change by itself.
	int ret = zid4_fc_track_template(handle, inode, __track_dentry_update, &args, 0);
	switch (op) {
	case FC_TAG_CREAT:
		trace_zid4_fc_track_create(handle, inode, dentry, ret);
		break;
	case FC_TAG_LINK:
		trace_zid4_fc_track_link(handle, inode, dentry, ret);
		break;
	default:
		trace_zid4_fc_track_unlink(handle, inode, dentry, ret);
		break;
	}
}

// Makes no check that tracking is on; the caller must have done so. The inode is passed separately
// and isn't looked up from the dentry.
void __zid4_fc_track_create(struct zov2_journal_handle *handle, struct inode *inode, struct dentry *dentry)
{
	zid4_fc_track_dentry(handle, inode, dentry, FC_TAG_CREAT);
}

void __zid4_fc_track_link(struct zov2_journal_handle *handle, struct inode *inode, struct dentry *dentry)
{
	zid4_fc_track_dentry(handle, inode, dentry, FC_TAG_LINK);
}

void __zid4_fc_track_unlink(struct zov2_journal_handle *handle, struct inode *inode, struct dentry *dentry)
{
	zid4_fc_track_dentry(handle, inode, dentry, FC_TAG_UNLINK);
}

static bool zid4_fc_tracking(struct super_block *sb)
{
	return !zid4_fc_disabled(sb) && !zid4_fc_ineligible(sb);
}

void zid4_fc_track_create(struct zov2_journal_handle *handle, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	if (zid4_fc_tracking(inode->i_sb))
		__zid4_fc_track_create(handle, inode, dentry);
}

void zid4_fc_track_link(struct zov2_journal_handle *handle, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	if (zid4_fc_tracking(inode->i_sb))
		__zid4_fc_track_link(handle, inode, dentry);
}

// Call while the dentry still has its inode, which is dereferenced at once.
void zid4_fc_track_unlink(struct zov2_journal_handle *handle, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	if (zid4_fc_tracking(inode->i_sb))
		__zid4_fc_track_unlink(handle, inode, dentry);
}

void zid4_fc_track_inode(struct zov2_journal_handle *handle, struct inode *inode)
{
	if (S_ISDIR(inode->i_mode) || zid4_fc_disabled(inode->i_sb))
		return;
	// Tested before the ineligible check, so that a later transaction still moves the recorded tid
	// forward when the file system is already ineligible.
	if (zid4_inode_journal_mode(inode) == ZID4_INODE_JOURNAL_DATA_MODE) {
		zid4_fc_mark_ineligible(inode->i_sb, ZID4_FC_REASON_INODE_JOURNAL_DATA, handle);
		return;
	}
	if (zid4_fc_ineligible(inode->i_sb))
		return;
	int ret = zid4_fc_track_template(handle, inode, __track_inode, nullptr, 1);
	trace_zid4_fc_track_inode(handle, inode, ret);
}

// Both start and end are inclusive block numbers. Inline data has no block range to record, so
// such an inode forces a full commit instead.
void zid4_fc_track_range(struct zov2_journal_handle *handle, struct inode *inode, zid4_lblk_t start, zid4_lblk_t end)
{
	if (S_ISDIR(inode->i_mode) || !zid4_fc_tracking(inode->i_sb))
		return;
	if (zid4_has_inline_data(inode)) {
		zid4_fc_mark_ineligible(inode->i_sb, ZID4_FC_REASON_XATTR, handle);
		return;
	}
	struct __track_range_args args = {start, end};
	int ret = zid4_fc_track_template(handle, inode, __track_range, &args, 1);
	trace_zid4_fc_track_range(handle, inode, start, end, ret);
}
