/*
 * The journal's side of truncating and releasing page-cache folios whose
 * buffers it may still hold. A buffer the committing transaction is
 * writing cannot go away under it: a whole-folio truncate marks it freed
 * and leaves it for the commit, a partial one is refused with -EBUSY so
 * that the caller waits for the commit and tries again.
 *
 * Called with the folio locked, which keeps its buffers from being freed
 * meanwhile. Locks: j_state_lock, then the head's b_state_lock, then
 * j_list_lock.
 */
#include <korvu/buffer_head.h>
#include <korvu/errno.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/zov2.h>

#include "zov2_internal.h"

int __dispose_buffer(struct journal_head *jh, transaction_t *transaction)
{
	struct buffer_head *bh = jh2bh(jh);
	if (jh->b_cp_transaction) {
		/* Its home block must stay as it is until the transaction
		 * that frees it has committed. */
		__zov2_journal_temp_unlink_buffer(jh);
		clear_buffer_dirty(bh);
		__zov2_journal_file_buffer(jh, transaction, JLIST_FORGET);
		return 0;
	}
	__zov2_journal_unfile_buffer(jh);
	zov2_journal_put_journal_head(jh);
	return 1;
}

/* Detaches one buffer of a folio being truncated from the journal: 1 if
 * the buffer may be freed, 0 if the journal keeps it, -EBUSY if a partial
 * truncate must wait for the commit. Caller holds the buffer locked. */
static int journal_unmap_buffer(journal_t *journal, struct buffer_head *bh, bool partial_page)
{
	int may_free = 1;
	struct journal_head *jh = zov2_journal_grab_journal_head(bh);
	if (!jh)
		goto zap_buffer_unlocked;
	write_lock(&journal->j_state_lock);
	spin_lock(&jh->b_state_lock);
	spin_lock(&journal->j_list_lock);
	{
		transaction_t *transaction = jh->b_transaction;
		if (!transaction) {
			if (!jh->b_cp_transaction)
				goto zap_buffer;
			if (!buffer_dirty(bh)) {
				__zov2_journal_remove_checkpoint(jh);
				goto zap_buffer;
			}
			/* Still dirty for an older transaction's checkpoint: the
			 * newest transaction takes over forgetting it. */
			if (journal->j_running_transaction) {
				may_free = __dispose_buffer(jh, journal->j_running_transaction);
				goto zap_buffer;
			}
			if (journal->j_committing_transaction) {
				may_free = __dispose_buffer(jh, journal->j_committing_transaction);
				goto zap_buffer;
			}
			clear_buffer_jbddirty(bh);
			__zov2_journal_remove_checkpoint(jh);
			goto zap_buffer;
		}
		if (transaction == journal->j_committing_transaction) {
			if (partial_page) {
				spin_unlock(&journal->j_list_lock);
				spin_unlock(&jh->b_state_lock);
				write_unlock(&journal->j_state_lock);
				zov2_journal_put_journal_head(jh);
				/* A buffer zapped before has no device: nothing to
				 * wait for, but not this call's to free either. */
				return bh->b_bdev ? -EBUSY : 0;
			}
			set_buffer_freed(bh);
			if (journal->j_running_transaction && buffer_jbddirty(bh))
				jh->b_next_transaction = journal->j_running_transaction;
			jh->b_modified = 0;
			spin_unlock(&journal->j_list_lock);
			spin_unlock(&jh->b_state_lock);
			write_unlock(&journal->j_state_lock);
			zov2_journal_put_journal_head(jh);
			return 0;
		}
		BUG_ON(transaction != journal->j_running_transaction);
		may_free = __dispose_buffer(jh, transaction);
	}
zap_buffer:
	jh->b_modified = 0;
	spin_unlock(&journal->j_list_lock);
	spin_unlock(&jh->b_state_lock);
	write_unlock(&journal->j_state_lock);
	zov2_journal_put_journal_head(jh);
zap_buffer_unlocked:
	clear_buffer_dirty(bh);
	BUG_ON(buffer_jbddirty(bh));
	clear_buffer_mapped(bh);
	clear_buffer_req(bh);
	clear_buffer_new(bh);
	clear_buffer_delay(bh);
	clear_buffer_unwritten(bh);
	bh->b_bdev = nullptr;
	return may_free;
}

int zov2_journal_invalidate_folio(journal_t *journal, struct folio *folio, size_t offset, size_t length)
{
	BUG_ON(!folio_test_locked(folio));
	bool partial_page = offset || length < folio_size(folio);
	struct buffer_head *head = folio_buffers(folio);
	if (!head)
		return 0;
	size_t stop = offset + length;
	BUG_ON(stop > folio_size(folio) || stop < length);
	struct buffer_head *bh = head;
	size_t curr_off = 0;
	int may_free = 1;
	do {
		size_t next_off = curr_off + bh->b_size;
		struct buffer_head *next = bh->b_this_page;
		if (next_off > stop)
			return 0;
		if (offset <= curr_off) {
			lock_buffer(bh);
			int ret = journal_unmap_buffer(journal, bh, partial_page);
			unlock_buffer(bh);
			if (ret < 0)
				return ret;
			may_free &= ret;
		}
		curr_off = next_off;
		bh = next;
	} while (bh != head);
	if (!partial_page && may_free) {
		if (try_to_free_buffers(folio))
			BUG_ON(folio_buffers(folio));
	}
	return 0;
}

bool zov2_journal_try_to_free_buffers(journal_t *journal, struct folio *folio)
{
	BUG_ON(!folio_test_locked(folio));
	struct buffer_head *head = folio_buffers(folio);
	struct buffer_head *bh = head;
	do {
		struct journal_head *jh = zov2_journal_grab_journal_head(bh);
		if (!jh)
			continue;
		spin_lock(&jh->b_state_lock);
		if (!jh->b_transaction && !jh->b_next_transaction) {
			Guard<spinlock_t> l(&journal->j_list_lock);
			/* Written home already: the checkpoint needs it no more. */
			if (jh->b_cp_transaction)
				zov2_journal_try_remove_checkpoint(jh);
		}
		spin_unlock(&jh->b_state_lock);
		zov2_journal_put_journal_head(jh);
		if (buffer_jbd(bh))
			return false;
	} while ((bh = bh->b_this_page) != head);
	return try_to_free_buffers(folio);
}
