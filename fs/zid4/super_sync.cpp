/* Making a mounted zid4 durable, letting it resume after a freeze, and
 * shutting it down. */
#include <korvu/blkdev.h>
#include <korvu/quotaops.h>
#include <korvu/workqueue.h>
#include <korvu/zov2.h>

#include "zid4.h"

int zid4_sync_fs(struct super_block *sb, int wait)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (sbi->s_zid4_flags & ZID4_FLAGS_SHUTDOWN)
		return 0;
	/* Until zid4's trace events name sync_fs: there is no event to fire. */
	if (sb_any_quota_loaded(sb))
		dquot_writeback_dquots(sb, -1);
	flush_workqueue(sbi->rsv_conversion_wq);
	int ret = 0;
	bool needs_barrier = false;
	journal_t *journal = sbi->s_journal;
	if (journal) {
		tid_t target;
		read_lock(&journal->j_state_lock);
		target = journal->j_running_transaction ? journal->j_running_transaction->t_tid
							: journal->j_commit_sequence;
		read_unlock(&journal->j_state_lock);
		if (wait && (journal->j_flags & JF_USE_FLUSH) && !zov2_trans_will_send_data_barrier(journal, target))
			needs_barrier = true;
		if (zov2_journal_start_commit(journal, &target) && wait)
			ret = zov2_log_wait_commit(journal, target);
	} else if (wait && (sbi->s_mount_opt & ZID4_MOUNT_BARRIER)) {
		needs_barrier = true;
	}
	if (needs_barrier) {
		int err = blkdev_issue_flush(sb->s_bdev);
		if (!ret)
			ret = err;
	}
	return ret;
}

int zid4_unfreeze(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (sbi->s_zid4_flags & ZID4_FLAGS_SHUTDOWN)
		return 0;
	if (sbi->s_journal) {
		zid4_update_dynamic_rev(sb);
		sbi->s_es->s_feature_incompat |= cpu_to_le32(ZID4_FEATURE_INCOMPAT_RECOVER);
		if (ZID4_HAS_COMPAT(sbi->s_es, ZID4_FEATURE_COMPAT_ORPHAN_FILE))
			sbi->s_es->s_feature_ro_compat |= cpu_to_le32(ZID4_FEATURE_RO_COMPAT_ORPHAN_PRESENT);
	}
	zid4_commit_super(sb);
	return 0;
}

void zid4_shutdown(struct super_block *sb)
{
	/* Until zid4's shut-down request: the file system is marked shut down
	 * and its journal stopped without a flush, as the no-log-flush mode
	 * does. */
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	sbi->s_zid4_flags |= ZID4_FLAGS_SHUTDOWN;
	if (sbi->s_journal)
		zov2_journal_abort(sbi->s_journal, -ESHUTDOWN);
}
