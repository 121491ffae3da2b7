/* Reading and setting limits, usage, grace times and per-type settings,
 * writing dirty records back, and the fs/quota statistics files. */
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/pagemap.h>
#include <korvu/sysctl.h>
#include <korvu/timekeeping.h>

#include "dquot_internal.h"

// Copies limits and usage out of quota records, applies requested changes, and writes dirty
// records and per-type settings back. A request for an id takes a reference with dqget, works
// under the record's dq_dqb_lock and puts the record again; changes are passed on through
// mark_dirty. dquot_writeback_dquots empties the dirty lists, and dquot_quota_sync builds on it to
// flush the filesystem and refresh the view of the quota files. Grace times and flags of a type
// are guarded by dq_data_lock instead.
static void do_get_dqblk(struct dquot *dquot, struct qc_dqblk *di)
{
	struct mem_dqblk *dm = &dquot->dq_dqb;
	*di = {};
	Guard<spinlock_t> g(&dquot->dq_dqb_lock);
	di->d_spc_hardlimit = dm->dqb_bhardlimit;
	di->d_spc_softlimit = dm->dqb_bsoftlimit;
	di->d_ino_hardlimit = dm->dqb_ihardlimit;
	di->d_ino_softlimit = dm->dqb_isoftlimit;
	di->d_space = dm->dqb_curspace + dm->dqb_rsvspace;
	di->d_ino_count = dm->dqb_curinodes;
	di->d_spc_timer = dm->dqb_btime;
	di->d_ino_timer = dm->dqb_itime;
}

// The fields do_set_dqblk can apply. A request with any other bit is rejected whole.
#define VFS_QC_MASK (QCM_SPACE | QCM_SPC_SOFT | QCM_SPC_HARD | QCM_INO_COUNT | QCM_INO_SOFT | QCM_INO_HARD | QCM_SPC_TIMER | QCM_INO_TIMER)

static int do_set_dqblk(struct dquot *dquot, struct qc_dqblk *di)
{
	struct mem_dqblk *dm = &dquot->dq_dqb;
	struct mem_dqinfo *dqi = sb_dqinfo(dquot->dq_sb, dquot->dq_id.type);
	bool check_blim = false, check_ilim = false;

	if (di->d_fieldmask & ~VFS_QC_MASK)
		return -EINVAL;
	// Every limit named in the mask is checked before the first is stored, so -ERANGE leaves the
	// record unchanged.
	if (((di->d_fieldmask & QCM_SPC_SOFT) && di->d_spc_softlimit > (u64)dqi->dqi_max_spc_limit) ||
	    ((di->d_fieldmask & QCM_SPC_HARD) && di->d_spc_hardlimit > (u64)dqi->dqi_max_spc_limit) ||
	    ((di->d_fieldmask & QCM_INO_SOFT) && di->d_ino_softlimit > (u64)dqi->dqi_max_ino_limit) ||
	    ((di->d_fieldmask & QCM_INO_HARD) && di->d_ino_hardlimit > (u64)dqi->dqi_max_ino_limit))
		return -ERANGE;
	{
		Guard<spinlock_t> g(&dquot->dq_dqb_lock);
		if (di->d_fieldmask & QCM_SPACE) {
			// do_get_dqblk reports allocated plus reserved bytes, so the reservation is taken off
			// again: setting 70 with 10 reserved stores 60.
			dm->dqb_curspace = (s64)di->d_space - dm->dqb_rsvspace;
			check_blim = true;
			// Notes that this value was set explicitly; each group of fields has its own bit
			// counted from DQB_LASTSET.
			set_bit(DQB_LASTSET + QIF_SPACE_B, &dquot->dq_flags);
		}
		if (di->d_fieldmask & QCM_SPC_SOFT)
			dm->dqb_bsoftlimit = (s64)di->d_spc_softlimit;
		if (di->d_fieldmask & QCM_SPC_HARD)
			dm->dqb_bhardlimit = (s64)di->d_spc_hardlimit;
		if (di->d_fieldmask & (QCM_SPC_SOFT | QCM_SPC_HARD)) {
			check_blim = true;
			set_bit(DQB_LASTSET + QIF_BLIMITS_B, &dquot->dq_flags);
		}
		if (di->d_fieldmask & QCM_INO_COUNT) {
			dm->dqb_curinodes = (s64)di->d_ino_count;
			check_ilim = true;
			set_bit(DQB_LASTSET + QIF_INODES_B, &dquot->dq_flags);
		}
		if (di->d_fieldmask & QCM_INO_SOFT)
			dm->dqb_isoftlimit = (s64)di->d_ino_softlimit;
		if (di->d_fieldmask & QCM_INO_HARD)
			dm->dqb_ihardlimit = (s64)di->d_ino_hardlimit;
		if (di->d_fieldmask & (QCM_INO_SOFT | QCM_INO_HARD)) {
			check_ilim = true;
			set_bit(DQB_LASTSET + QIF_ILIMITS_B, &dquot->dq_flags);
		}
		if (di->d_fieldmask & QCM_SPC_TIMER) {
			dm->dqb_btime = di->d_spc_timer;
			check_blim = true;
			set_bit(DQB_LASTSET + QIF_BTIME_B, &dquot->dq_flags);
		}
		if (di->d_fieldmask & QCM_INO_TIMER) {
			dm->dqb_itime = di->d_ino_timer;
			check_ilim = true;
			set_bit(DQB_LASTSET + QIF_ITIME_B, &dquot->dq_flags);
		}
		if (check_blim) {
			// Runs after all fields are stored, so new usage, limits and timer are judged
			// together. With no soft limit, or usage within it, the timer becomes 0 even if the
			// request supplied one.
			if (!dm->dqb_bsoftlimit || dm->dqb_curspace + dm->dqb_rsvspace <= dm->dqb_bsoftlimit) {
				dm->dqb_btime = 0;
				clear_bit(DQB_SPACE_WARNED, &dquot->dq_flags);
			} else if (!(di->d_fieldmask & QCM_SPC_TIMER)) {
				// Over the soft limit with no timer supplied, a full grace time starts now and
				// replaces a running one. Lowering the soft limit to 50 with 70 in use, at second
				// 1000 with dqi_bgrace 600, gives 1600.
				dm->dqb_btime = ktime_get_real_seconds() + dqi->dqi_bgrace;
			}
		}
		if (check_ilim) {
			if (!dm->dqb_isoftlimit || dm->dqb_curinodes <= dm->dqb_isoftlimit) {
				dm->dqb_itime = 0;
				clear_bit(DQB_INODES_WARNED, &dquot->dq_flags);
			} else if (!(di->d_fieldmask & QCM_INO_TIMER)) {
				dm->dqb_itime = ktime_get_real_seconds() + dqi->dqi_igrace;
			}
		}
		// Charging skips its limit checks while DQB_NO_LIMITS is set, so the bit must follow the
		// four limits: one nonzero limit clears it.
		if (dm->dqb_bhardlimit || dm->dqb_bsoftlimit || dm->dqb_ihardlimit || dm->dqb_isoftlimit)
			clear_bit(DQB_NO_LIMITS, &dquot->dq_flags);
		else
			set_bit(DQB_NO_LIMITS, &dquot->dq_flags);
	}
	// Called after dq_dqb_lock is released. A positive return is not an error and becomes 0.
	int ret = dquot->dq_sb->dq_op->mark_dirty(dquot);
	return ret < 0 ? ret : 0;
}

extern "C" {

int dquot_get_dqblk(struct super_block *sb, struct kqid qid, struct qc_dqblk *di)
{
	struct dquot *dquot = dqget(sb, qid);
	if (IS_ERR(dquot))
		return PTR_ERR(dquot);
	do_get_dqblk(dquot, di);
	dqput(dquot);
	return 0;
}

int dquot_get_next_dqblk(struct super_block *sb, struct kqid *qid, struct qc_dqblk *di)
{
	if (!sb->dq_op->get_next_id)
		return -ENOSYS;
	// Updates *qid to the id it found, so the caller learns whose record di describes.
	int err = sb->dq_op->get_next_id(sb, qid);
	if (err < 0)
		return err;
	struct dquot *dquot = dqget(sb, *qid);
	if (IS_ERR(dquot))
		return PTR_ERR(dquot);
	do_get_dqblk(dquot, di);
	dqput(dquot);
	return 0;
}

int dquot_set_dqblk(struct super_block *sb, struct kqid qid, struct qc_dqblk *di)
{
	struct dquot *dquot = dqget(sb, qid);
	if (IS_ERR(dquot))
		return PTR_ERR(dquot);
	int rc = do_set_dqblk(dquot, di);
	dqput(dquot);
	return rc;
}

int dquot_get_state(struct super_block *sb, struct qc_state *state)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	*state = {};
	for (int type = 0; type < MAXQUOTAS; type++) {
		// The state was zeroed above, so an inactive type shows no flags at all.
		if (!sb_has_quota_active(sb, type))
			continue;
		struct qc_type_state *tstate = &state->s_state[type];
		struct mem_dqinfo *mi = &dqopt->info[type];
		tstate->flags = QCS_ACCOUNTING;
		{
			// dquot_set_dqinfo writes under the same lock, so the flags and both grace times are
			// read as one consistent set.
			Guard<spinlock_t> g(&dq_data_lock);
			if (mi->dqi_flags & DQF_SYS_FILE)
				tstate->flags |= QCS_SYSFILE;
			if (mi->dqi_flags & DQF_ROOT_SQUASH)
				tstate->flags |= QCS_ROOT_SQUASH;
			if (sb_has_quota_limits_enabled(sb, type))
				tstate->flags |= QCS_ENFORCED;
			tstate->spc_timelimit = mi->dqi_bgrace;
			tstate->ino_timelimit = mi->dqi_igrace;
		}
		if (dqopt->files[type]) {
			tstate->ino = dqopt->files[type]->i_ino;
			tstate->blocks = dqopt->files[type]->i_blocks;
		}
		tstate->nextents = 1;
	}
	return 0;
}

void mark_info_dirty(struct super_block *sb, int type)
{
	Guard<spinlock_t> g(&dq_data_lock);
	sb_dqopt(sb)->info[type].dqi_flags |= DQF_INFO_DIRTY;
}

int dquot_set_dqinfo(struct super_block *sb, int type, struct qc_info *ii)
{
	struct mem_dqinfo *mi = sb_dqinfo(sb, type);
	// Refuses settings that are not supported here before anything is stored, so a request is not
	// applied in part.
	if (ii->i_fieldmask & (QCM_RT_SPC_TIMER | QCM_SPC_WARNS | QCM_INO_WARNS | QCM_RT_SPC_WARNS))
		return -EINVAL;
	if (!sb_has_quota_active(sb, type))
		return -ESRCH;
	// Only QFMT_VFS_OLD accepts root squash being set; clearing it passes for other formats too.
	if ((ii->i_fieldmask & QCM_FLAGS) && (ii->i_flags & QCS_ROOT_SQUASH) && mi->dqi_fmt_id != QFMT_VFS_OLD)
		return -EINVAL;
	{
		Guard<spinlock_t> g(&dq_data_lock);
		if (ii->i_fieldmask & QCM_SPC_TIMER)
			mi->dqi_bgrace = ii->i_spc_timelimit;
		if (ii->i_fieldmask & QCM_INO_TIMER)
			mi->dqi_igrace = ii->i_ino_timelimit;
		if (ii->i_fieldmask & QCM_FLAGS) {
			if (ii->i_flags & QCS_ROOT_SQUASH)
				mi->dqi_flags |= DQF_ROOT_SQUASH;
			else
				mi->dqi_flags &= ~DQF_ROOT_SQUASH;
		}
	}
	// mark_info_dirty takes dq_data_lock itself, so it must run after the guarded block has ended.
	mark_info_dirty(sb, type);
	return sb->dq_op->write_info(sb, type);
}

int dquot_commit_info(struct super_block *sb, int type)
{
	return sb_dqopt(sb)->ops[type]->write_file_info(sb, type);
}

int dquot_writeback_dquots(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int ret = 0;
	WARN_ON_ONCE(!rwsem_is_locked(&sb->s_umount));
	// Lets queued release work finish before the dirty lists are taken.
	flush_delayed_work(&quota_release_work);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (type != -1 && cnt != type)
			continue;
		if (!sb_has_quota_active(sb, cnt))
			continue;
		LIST_HEAD(dirty);
		spin_lock(&dq_list_lock);
		/* Records dirtied during the walk go to the emptied list. */
		list_splice_init(&dqopt->info[cnt].dqi_dirty_list, &dirty);
		while (!list_empty(&dirty)) {
			struct dquot *dquot = list_first_entry(&dirty, struct dquot, dq_dirty);
			WARN_ON_ONCE(!test_bit(DQB_ACTIVE, &dquot->dq_flags));
			// A record being released is not grabbed. The list lock is dropped while the release
			// work runs, and the walk then starts again from the list head, since the list may
			// have changed.
			if (test_bit(DQB_RELEASING, &dquot->dq_flags)) {
				spin_unlock(&dq_list_lock);
				flush_delayed_work(&quota_release_work);
				spin_lock(&dq_list_lock);
				continue;
			}
			// The reference holds the record while dq_list_lock is dropped for the write.
			dqgrab_locked(dquot);
			spin_unlock(&dq_list_lock);
			// A failed write does not stop the walk; the first error is kept and returned at the
			// end.
			int err = dquot_write_dquot(dquot);
			if (err && !ret)
				ret = err;
			/* A record whose write did not take it off the list. */
			clear_dquot_dirty(dquot);
			dqput(dquot);
			spin_lock(&dq_list_lock);
		}
		spin_unlock(&dq_list_lock);
	}
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		if ((cnt == type || type == -1) && sb_has_quota_active(sb, cnt) && info_dirty(&dqopt->info[cnt]))
			sb->dq_op->write_info(sb, cnt);
	dqstats_inc(DQST_SYNCS);
	return ret;
}

int dquot_quota_sync(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int ret = dquot_writeback_dquots(sb, type);
	if (ret)
		return ret;
	// With DQUOT_SYSFILE set, writing the records back is all that is done; the flush and the
	// cache drop below are skipped.
	if (dqopt->flags & DQUOT_SYSFILE)
		return 0;
	if (sb->s_op->sync_fs) {
		ret = sb->s_op->sync_fs(sb, 1);
		if (ret)
			return ret;
	}
	if (sb->s_bdev) {
		ret = sync_blockdev(sb->s_bdev);
		if (ret)
			return ret;
	}
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (type != -1 && cnt != type)
			continue;
		if (!sb_has_quota_active(sb, cnt) || !dqopt->files[cnt])
			continue;
		// Comes last because the data must be on the device first. Dropping the cached pages then
		// makes the next read of the quota file fetch what was just written.
		inode_lock(dqopt->files[cnt]);
		truncate_inode_pages(&dqopt->files[cnt]->i_data, 0);
		inode_unlock(dqopt->files[cnt]);
	}
	return 0;
}

// Quota is switched through quota_enable and quota_disable here; quota_on, quota_off and rm_xquota
// are null.
const struct quotactl_ops dquot_quotactl_sysfile_ops = {
	.quota_on = nullptr,
	.quota_off = nullptr,
	.quota_enable = dquot_quota_enable,
	.quota_disable = dquot_quota_disable,
	.quota_sync = dquot_quota_sync,
	.set_info = dquot_set_dqinfo,
	.get_dqblk = dquot_get_dqblk,
	.get_nextdqblk = dquot_get_next_dqblk,
	.set_dqblk = dquot_set_dqblk,
	.get_state = dquot_get_state,
	.rm_xquota = nullptr,
};

} // extern "C"

static int do_proc_dqstats(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// The table entry points into dqstats.stat, so subtracting the array's start gives the
	// counter's index. Entries using this handler must point into that array.
	unsigned int type = (unsigned long *)table->data - dqstats.stat;
	s64 value = percpu_counter_sum(&dqstats.counter[type]);
	// These two counts go down as well as up, so a sum taken while CPUs update their parts can
	// come out below zero, and -1 would print as a huge unsigned number.
	if (value < 0 && (type == DQST_ALLOC_DQUOTS || type == DQST_FREE_DQUOTS))
		value = 0;
	dqstats.stat[type] = (unsigned long)value;
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// Mode 0444 makes the entries read-only; each read refreshes the stat slot from its per-CPU
// counter before printing it.
#define DQSTAT_ENTRY(name, idx)                                                                                        \
	{.procname = name, .data = &dqstats.stat[idx], .maxlen = sizeof(unsigned long), .mode = 0444,                  \
	 .proc_handler = do_proc_dqstats}

static const struct ctl_table fs_dqstats_table[] = {
	DQSTAT_ENTRY("lookups", DQST_LOOKUPS),	   DQSTAT_ENTRY("drops", DQST_DROPS),
	DQSTAT_ENTRY("reads", DQST_READS),	   DQSTAT_ENTRY("writes", DQST_WRITES),
	DQSTAT_ENTRY("cache_hits", DQST_CACHE_HITS), DQSTAT_ENTRY("allocated_dquots", DQST_ALLOC_DQUOTS),
	DQSTAT_ENTRY("free_dquots", DQST_FREE_DQUOTS), DQSTAT_ENTRY("syncs", DQST_SYNCS),
};

// The counters in dqstats must be initialised before this runs, because a read sums them at once.
void register_dqstats_sysctl(void) { register_sysctl("fs/quota", fs_dqstats_table); }
