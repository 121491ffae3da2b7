/* Charging space and inodes to an inode's quota records, attaching the
 * records to inodes, and moving an inode's usage when its owner changes.
 *
 * Charging reads the inode's dquot pointers inside a dquot_srcu read
 * section without references; the order is the read section, the inode's
 * i_lock, then one record's dq_dqb_lock at a time. Warnings are collected
 * on the stack and sent once every spinlock is dropped. Pointers are
 * written only under dq_data_lock. */
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs_file.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/printk.h>
#include <korvu/timekeeping.h>

#include "dquot_internal.h"

// Keeps the usage counts of quota records in step with the bytes and inodes an inode holds, and
// refuses charges that would pass a limit. A charge tries the attached records in turn and rolls
// back on refusal, then updates the inode's own byte counts and, unless the space is only
// reserved, marks the records dirty. Freeing follows the same path but is never refused. Each path
// gathers warnings in an array with one slot per quota type and sends them last. Charges reach
// only records that __dquot_initialize attached; __dquot_transfer swaps them when the owner
// changes.
static void prepare_warning(struct dquot_warn *warn, struct dquot *dquot, int warntype)
{
	if (warntype == DQWARN_INODE_HARD || warntype == DQWARN_INODE_GRACE_EXPIRED) {
		// The bit stays set after the first warning, so repeated refusals on one record queue no
		// more messages until usage is given back or do_set_dqblk clears it. Soft-limit and
		// below-limit warnings skip this test.
		if (test_and_set_bit(DQB_INODES_WARNED, &dquot->dq_flags))
			return;
	} else if (warntype == DQWARN_SPACE_HARD || warntype == DQWARN_SPACE_GRACE_EXPIRED) {
		if (test_and_set_bit(DQB_SPACE_WARNED, &dquot->dq_flags))
			return;
	}
	// Copies the superblock and id instead of keeping the record's pointer, because the warning is
	// sent after the dquot_srcu section has ended. A second call on the same slot overwrites the
	// first.
	warn->w_type = (short)warntype;
	warn->w_sb = dquot->dq_sb;
	warn->w_dq_id = dquot->dq_id;
}

void dquot_send_warnings(struct dquot_warn *warn)
{
	// Slots still at DQWARN_NONE are skipped, so callers pass the whole array however few types
	// warned.
	for (int i = 0; i < MAXQUOTAS; i++)
		if (warn[i].w_type != DQWARN_NONE)
			quota_send_warning(warn[i].w_dq_id, warn[i].w_sb->s_dev, (char)warn[i].w_type);
}

// Decides whether the current task may pass a hard limit or an expired grace time. It needs
// CAP_SYS_RESOURCE, and with QFMT_VFS_OLD the type must not have root squash set.
static bool ignore_hardlimit(struct dquot *dquot)
{
	struct mem_dqinfo *info = sb_dqinfo(dquot->dq_sb, dquot->dq_id.type);
	return capable(CAP_SYS_RESOURCE) &&
	       (info->dqi_fmt_id != QFMT_VFS_OLD || !test_bit(DQF_ROOT_SQUASH_B, &info->dqi_flags));
}

// With limits off a charge still counts usage; only the limit checks, timers and warnings are
// skipped.
static bool limits_off(struct dquot *dquot)
{
	return !sb_has_quota_limits_enabled(dquot->dq_sb, dquot->dq_id.type) ||
	       test_bit(DQB_NO_LIMITS, &dquot->dq_flags);
}

/* Caller holds dq_dqb_lock. */
static int dquot_add_inodes(struct dquot *dquot, s64 inodes, struct dquot_warn *warn)
{
	s64 newinodes = dquot->dq_dqb.dqb_curinodes + inodes;
	if (!limits_off(dquot)) {
		// A limit of 0 means no limit. The total after the charge is tested, so with a hard limit
		// of 10, going from 9 to 10 passes and going from 10 to 11 is refused.
		if (dquot->dq_dqb.dqb_ihardlimit && newinodes > dquot->dq_dqb.dqb_ihardlimit && !ignore_hardlimit(dquot)) {
			prepare_warning(warn, dquot, DQWARN_INODE_HARD);
			return -EDQUOT;
		}
		if (dquot->dq_dqb.dqb_isoftlimit && newinodes > dquot->dq_dqb.dqb_isoftlimit) {
			// A nonzero dqb_itime is the second at which the grace time ends. Until then charges
			// over the soft limit pass without a new warning.
			if (dquot->dq_dqb.dqb_itime && ktime_get_real_seconds() >= dquot->dq_dqb.dqb_itime &&
			    !ignore_hardlimit(dquot)) {
				prepare_warning(warn, dquot, DQWARN_INODE_GRACE_EXPIRED);
				return -EDQUOT;
			}
			// Only the first charge past the soft limit starts the clock, so later ones cannot
			// push the deadline back. Started at second 1000 with dqi_igrace 500, it lets a charge
			// pass at 1499 and refuses one at 1500.
			if (!dquot->dq_dqb.dqb_itime) {
				prepare_warning(warn, dquot, DQWARN_INODE_SOFT);
				dquot->dq_dqb.dqb_itime =
					ktime_get_real_seconds() + sb_dqinfo(dquot->dq_sb, dquot->dq_id.type)->dqi_igrace;
			}
		}
	}
	// A refused call never gets here, so the count is unchanged and charge_each has nothing to
	// undo for this record.
	dquot->dq_dqb.dqb_curinodes = newinodes;
	return 0;
}

/* Caller holds dq_dqb_lock. */
static int dquot_add_space(struct dquot *dquot, s64 space, s64 rsv_space, unsigned int flags, struct dquot_warn *warn)
{
	struct mem_dqblk *b = &dquot->dq_dqb;
	if (!limits_off(dquot)) {
		// Allocated and reserved bytes count together against the limits. With 60 allocated, 30
		// reserved and a hard limit of 100, adding 10 gives 100 and passes, while adding 20 gives
		// 110 and is refused.
		s64 tspace = b->dqb_curspace + b->dqb_rsvspace + space + rsv_space;
		if (b->dqb_bhardlimit && tspace > b->dqb_bhardlimit && !ignore_hardlimit(dquot)) {
			if (flags & DQSPACE_WARN)
				prepare_warning(warn, dquot, DQWARN_SPACE_HARD);
			// With DQSPACE_NOFAIL control leaves the checks and the bytes are added even though
			// the limit is passed.
			if (!(flags & DQSPACE_NOFAIL))
				return -EDQUOT;
		} else if (b->dqb_bsoftlimit && tspace > b->dqb_bsoftlimit) {
			if (b->dqb_btime && ktime_get_real_seconds() >= b->dqb_btime && !ignore_hardlimit(dquot)) {
				if (flags & DQSPACE_WARN)
					prepare_warning(warn, dquot, DQWARN_SPACE_GRACE_EXPIRED);
				if (!(flags & DQSPACE_NOFAIL))
					return -EDQUOT;
			} else if (!b->dqb_btime) {
				// Only a caller that wants warnings starts the grace time. Without DQSPACE_WARN
				// the first crossing of the soft limit is refused at once, or, with
				// DQSPACE_NOFAIL, charged with no timer started.
				if (flags & DQSPACE_WARN) {
					prepare_warning(warn, dquot, DQWARN_SPACE_SOFT);
					b->dqb_btime = ktime_get_real_seconds() +
						       sb_dqinfo(dquot->dq_sb, dquot->dq_id.type)->dqi_bgrace;
				} else if (!(flags & DQSPACE_NOFAIL)) {
					return -EDQUOT;
				}
			}
		}
	}
	b->dqb_rsvspace += rsv_space;
	b->dqb_curspace += space;
	return 0;
}

// When the flag is set, dquot_decr_inodes and dquot_decr_space subtract without a floor: freeing 5
// from a count of 3 leaves -2. Otherwise the count stops at 0.
static bool allow_negative(struct dquot *dquot) { return sb_dqopt(dquot->dq_sb)->flags & DQUOT_ALLOW_NEGATIVE; }

/* Caller holds dq_dqb_lock. */
static void dquot_decr_inodes(struct dquot *dquot, s64 number)
{
	struct mem_dqblk *b = &dquot->dq_dqb;
	if (allow_negative(dquot) || b->dqb_curinodes >= number)
		b->dqb_curinodes -= number;
	else
		b->dqb_curinodes = 0;
	// Usage equal to the soft limit is within it, so the timer is cleared and the next crossing
	// starts a full grace time.
	if (b->dqb_curinodes <= b->dqb_isoftlimit)
		b->dqb_itime = 0;
	// Lets the next hard-limit or expired-grace refusal warn again.
	clear_bit(DQB_INODES_WARNED, &dquot->dq_flags);
}

/* Caller holds dq_dqb_lock. */
static void dquot_decr_space(struct dquot *dquot, s64 number)
{
	struct mem_dqblk *b = &dquot->dq_dqb;
	if (allow_negative(dquot) || b->dqb_curspace >= number)
		b->dqb_curspace -= number;
	else
		b->dqb_curspace = 0;
	// The reservation is part of the sum here as in dquot_add_space, so freeing allocated bytes
	// does not end the grace time while the two together are still over the soft limit.
	if (b->dqb_curspace + b->dqb_rsvspace <= b->dqb_bsoftlimit)
		b->dqb_btime = 0;
	clear_bit(DQB_SPACE_WARNED, &dquot->dq_flags);
}

/* Caller holds dq_dqb_lock. */
static void dquot_free_reserved_space(struct dquot *dquot, s64 number)
{
	struct mem_dqblk *b = &dquot->dq_dqb;
	// A shortfall here means the counts disagree, whatever allow_negative says: it is logged once
	// and the reservation stops at 0.
	if (b->dqb_rsvspace >= number) {
		b->dqb_rsvspace -= number;
	} else {
		WARN_ON_ONCE(1);
		b->dqb_rsvspace = 0;
	}
	if (b->dqb_curspace + b->dqb_rsvspace <= b->dqb_bsoftlimit)
		b->dqb_btime = 0;
	clear_bit(DQB_SPACE_WARNED, &dquot->dq_flags);
}

// Tells which limit a release will bring usage under, so it must run before the decrease. With
// soft limit 10 and hard limit 20, going from 11 to 10 gives DQWARN_INODE_BELOW_SOFT, 20 to 19
// gives DQWARN_INODE_BELOW_HARD, and 15 to 14 gives DQWARN_NONE.
static int info_idq_free(struct dquot *dquot, s64 inodes)
{
	s64 c = dquot->dq_dqb.dqb_curinodes;
	if (test_bit(DQB_NO_LIMITS, &dquot->dq_flags) || c <= dquot->dq_dqb.dqb_isoftlimit ||
	    !sb_has_quota_limits_enabled(dquot->dq_sb, dquot->dq_id.type))
		return DQWARN_NONE;
	if (c - inodes <= dquot->dq_dqb.dqb_isoftlimit)
		return DQWARN_INODE_BELOW_SOFT;
	if (c >= dquot->dq_dqb.dqb_ihardlimit && c - inodes < dquot->dq_dqb.dqb_ihardlimit)
		return DQWARN_INODE_BELOW_HARD;
	return DQWARN_NONE;
}

static int info_bdq_free(struct dquot *dquot, s64 space)
{
	s64 t = dquot->dq_dqb.dqb_curspace + dquot->dq_dqb.dqb_rsvspace;
	if (test_bit(DQB_NO_LIMITS, &dquot->dq_flags) || t <= dquot->dq_dqb.dqb_bsoftlimit)
		return DQWARN_NONE;
	// The soft limit is tested first, so a release that passes under both limits reports only that
	// one. With limits 50 and 100, freeing 60 of 100 leaves 40 and gives DQWARN_SPACE_BELOW_SOFT.
	if (t - space <= dquot->dq_dqb.dqb_bsoftlimit)
		return DQWARN_SPACE_BELOW_SOFT;
	if (t >= dquot->dq_dqb.dqb_bhardlimit && t - space < dquot->dq_dqb.dqb_bhardlimit)
		return DQWARN_SPACE_BELOW_HARD;
	return DQWARN_NONE;
}

// False means the records are left alone, either because the inode is exempt or because no quota
// type is active on its superblock.
static bool inode_quota_active(struct inode *inode)
{
	return !dq_noquota(inode) && sb_any_quota_active(inode->i_sb);
}

static s64 *inode_reserved_space(struct inode *inode)
{
	// The hook is optional. Reserving space on a filesystem without it stops here instead of
	// calling a null pointer.
	BUG_ON(!inode->i_sb->dq_op->get_reserved_space);
	return inode->i_sb->dq_op->get_reserved_space(inode);
}

static s64 inode_get_rsv_space(struct inode *inode)
{
	if (!inode->i_sb->dq_op->get_reserved_space)
		return 0;
	// Takes i_lock itself, so a caller must not hold it already; __dquot_transfer does hold it and
	// reads through inode_reserved_space instead.
	Guard<spinlock_t> g(&inode->i_lock);
	return *inode_reserved_space(inode);
}

/* The inode's own byte counts; caller holds i_lock. */
static void inode_add_space(struct inode *inode, s64 number, bool reserve)
{
	if (reserve)
		*inode_reserved_space(inode) += number;
	else
		__inode_add_bytes(inode, number);
}

static void inode_sub_space(struct inode *inode, s64 number, bool reserve)
{
	if (reserve)
		*inode_reserved_space(inode) -= number;
	else
		__inode_sub_bytes(inode, number);
}

// With claim true the bytes go from reserved to allocated, with false the other way; the inode's
// total stays the same.
static void inode_move_space(struct inode *inode, s64 number, bool claim)
{
	inode_sub_space(inode, number, claim);
	inode_add_space(inode, number, !claim);
}

/* Calls mark_dirty on each present record; the first error. */
static int mark_all_dquot_dirty(struct dquot *const *dquots)
{
	int ret = 0;
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		struct dquot *dquot = srcu_dereference(dquots[cnt], &dquot_srcu);
		if (!dquot)
			continue;
		// A failure does not end the loop, so the remaining records are still marked. Positive
		// returns are not errors.
		int err = dquot->dq_sb->dq_op->mark_dirty(dquot);
		if (err < 0 && !ret)
			ret = err;
	}
	return ret;
}

/* Runs fn on each record attached to the inode, under its dq_dqb_lock.
 * Caller holds the dquot_srcu read section and i_lock. */
template <typename Fn> static void each_dquot_locked(struct dquot *const *dquots, Fn fn)
{
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		struct dquot *dquot = srcu_dereference(dquots[cnt], &dquot_srcu);
		if (!dquot)
			continue;
		// The guard lives for one pass of the loop, so this lock is released before the next
		// record's is taken.
		Guard<spinlock_t> g(&dquot->dq_dqb_lock);
		fn(dquot, cnt);
	}
}

/* Charges each attached record with add; on the first refusal gives the
 * records already charged back with undo, so a charge is all or nothing.
 * Same locking as each_dquot_locked. */
template <typename Add, typename Undo> static int charge_each(struct dquot *const *dquots, Add add, Undo undo)
{
	int ret = 0;
	int cnt;
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		struct dquot *dquot = srcu_dereference(dquots[cnt], &dquot_srcu);
		if (!dquot)
			continue;
		Guard<spinlock_t> g(&dquot->dq_dqb_lock);
		ret = add(dquot, cnt);
		if (ret)
			break;
	}
	if (!ret)
		return 0;
	// cnt is the refused slot, which add left unchanged, so the undo starts one below it. A
	// refusal at slot 2 gives back slots 1 and 0; at slot 0 the loop does not run.
	while (--cnt >= 0) {
		struct dquot *dquot = srcu_dereference(dquots[cnt], &dquot_srcu);
		if (!dquot)
			continue;
		Guard<spinlock_t> g(&dquot->dq_dqb_lock);
		undo(dquot);
	}
	return ret;
}

/* id's record, nullptr when its type is off (dqget's -ESRCH), or another error. */
static struct dquot *dqget_if_active(struct super_block *sb, struct kqid qid)
{
	struct dquot *dquot = dqget(sb, qid);
	if (IS_ERR(dquot) && PTR_ERR(dquot) == -ESRCH)
		return nullptr;
	return dquot;
}

extern "C" {

int __dquot_alloc_space(struct inode *inode, s64 number, int flags)
{
	struct dquot_warn warn[MAXQUOTAS];
	bool reserve = flags & DQSPACE_RESERVE;

	// The inode's own byte count is kept whether or not any record is charged.
	if (!inode_quota_active(inode)) {
		Guard<spinlock_t> g(&inode->i_lock);
		inode_add_space(inode, number, reserve);
		return 0;
	}
	struct dquot **dquots = i_dquot(inode);
	int index = srcu_read_lock(&dquot_srcu);
	// i_lock covers both the record charges and the inode's own count, so __dquot_transfer, which
	// holds it too, reads byte counts that match what was charged.
	spin_lock(&inode->i_lock);
	int ret = charge_each(
		dquots,
		[&](struct dquot *dquot, int cnt) {
			return reserve ? dquot_add_space(dquot, 0, number, flags, &warn[cnt])
				       : dquot_add_space(dquot, number, 0, flags, &warn[cnt]);
		},
		[&](struct dquot *dquot) {
			if (reserve)
				dquot_free_reserved_space(dquot, number);
			else
				dquot_decr_space(dquot, number);
		});
	if (!ret)
		inode_add_space(inode, number, reserve);
	spin_unlock(&inode->i_lock);
	// A reservation changes only dqb_rsvspace and is not marked here; move_space marks the records
	// once it is claimed. Marking runs without i_lock but inside the read section, which the
	// record pointers still need.
	if (!ret && !reserve)
		ret = mark_all_dquot_dirty(dquots);
	srcu_read_unlock(&dquot_srcu, index);
	dquot_send_warnings(warn);
	return ret;
}

void __dquot_free_space(struct inode *inode, s64 number, int flags)
{
	struct dquot_warn warn[MAXQUOTAS];
	bool reserve = flags & DQSPACE_RESERVE;

	if (!inode_quota_active(inode)) {
		Guard<spinlock_t> g(&inode->i_lock);
		inode_sub_space(inode, number, reserve);
		return;
	}
	struct dquot **dquots = i_dquot(inode);
	int index = srcu_read_lock(&dquot_srcu);
	spin_lock(&inode->i_lock);
	each_dquot_locked(dquots, [&](struct dquot *dquot, int cnt) {
		// Works from the usage before the decrease, so it has to come first.
		int wtype = info_bdq_free(dquot, number);
		if (wtype != DQWARN_NONE)
			prepare_warning(&warn[cnt], dquot, wtype);
		if (reserve)
			dquot_free_reserved_space(dquot, number);
		else
			dquot_decr_space(dquot, number);
	});
	inode_sub_space(inode, number, reserve);
	spin_unlock(&inode->i_lock);
	if (!reserve)
		mark_all_dquot_dirty(dquots);
	srcu_read_unlock(&dquot_srcu, index);
	dquot_send_warnings(warn);
}

int dquot_alloc_inode(struct inode *inode)
{
	struct dquot_warn warn[MAXQUOTAS];
	// Unlike space, the inode count has no copy in the inode itself, so without active quota there
	// is nothing to update.
	if (!inode_quota_active(inode))
		return 0;
	struct dquot **dquots = i_dquot(inode);
	int index = srcu_read_lock(&dquot_srcu);
	spin_lock(&inode->i_lock);
	int ret = charge_each(
		dquots, [&](struct dquot *dquot, int cnt) { return dquot_add_inodes(dquot, 1, &warn[cnt]); },
		[](struct dquot *dquot) { dquot_decr_inodes(dquot, 1); });
	spin_unlock(&inode->i_lock);
	if (!ret)
		ret = mark_all_dquot_dirty(dquots);
	srcu_read_unlock(&dquot_srcu, index);
	dquot_send_warnings(warn);
	return ret;
}

void dquot_free_inode(struct inode *inode)
{
	struct dquot_warn warn[MAXQUOTAS];
	if (!inode_quota_active(inode))
		return;
	struct dquot **dquots = i_dquot(inode);
	int index = srcu_read_lock(&dquot_srcu);
	spin_lock(&inode->i_lock);
	each_dquot_locked(dquots, [&](struct dquot *dquot, int cnt) {
		int wtype = info_idq_free(dquot, 1);
		if (wtype != DQWARN_NONE)
			prepare_warning(&warn[cnt], dquot, wtype);
		dquot_decr_inodes(dquot, 1);
	});
	spin_unlock(&inode->i_lock);
	mark_all_dquot_dirty(dquots);
	srcu_read_unlock(&dquot_srcu, index);
	dquot_send_warnings(warn);
}

/* Moves number bytes between reserved and allocated space: forward claims
 * a reservation, backward gives allocated space back to it. */
static void move_space(struct inode *inode, s64 number, bool claim)
{
	if (!inode_quota_active(inode)) {
		Guard<spinlock_t> g(&inode->i_lock);
		inode_move_space(inode, number, claim);
		return;
	}
	struct dquot **dquots = i_dquot(inode);
	int index = srcu_read_lock(&dquot_srcu);
	spin_lock(&inode->i_lock);
	each_dquot_locked(dquots, [&](struct dquot *dquot, int) {
		// The bytes only change sides and the sum the limits apply to stays equal, so no limit
		// check, timer or warning is needed.
		s64 *from = claim ? &dquot->dq_dqb.dqb_rsvspace : &dquot->dq_dqb.dqb_curspace;
		s64 *to = claim ? &dquot->dq_dqb.dqb_curspace : &dquot->dq_dqb.dqb_rsvspace;
		// number is captured by reference: a record holding less than asked lowers it for the
		// records after it and for the inode's own counts below.
		if (WARN_ON_ONCE(*from < number))
			number = *from;
		*to += number;
		*from -= number;
	});
	inode_move_space(inode, number, claim);
	spin_unlock(&inode->i_lock);
	mark_all_dquot_dirty(dquots);
	srcu_read_unlock(&dquot_srcu, index);
}

// The records get marked dirty but the inode does not, although its byte counts change; that is
// left to the caller.
void dquot_claim_space_nodirty(struct inode *inode, s64 number) { move_space(inode, number, true); }

void dquot_reclaim_space_nodirty(struct inode *inode, s64 number) { move_space(inode, number, false); }

// Attaches the missing records of one type, or of all types when type is -1. Records are first
// fetched into got without dq_data_lock and then stored under it, so a fetch error attaches none.
int __dquot_initialize(struct inode *inode, int type)
{
	struct super_block *sb = inode->i_sb;
	struct dquot *got[MAXQUOTAS] = {};
	bool needed = false;
	int ret = 0;

	if (!inode_quota_active(inode))
		return 0;
	struct dquot **dquots = i_dquot(inode);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (type != -1 && cnt != type)
			continue;
		if (READ_ONCE(dquots[cnt]) || !sb_has_quota_active(sb, cnt))
			continue;
		needed = true;
		struct kqid qid;
		if (cnt == USRQUOTA) {
			qid = make_kqid_uid(inode->i_uid);
		} else if (cnt == GRPQUOTA) {
			qid = make_kqid_gid(inode->i_gid);
		} else {
			kprojid_t projid;
			// Without a project id there is no record to look up; the type stays unattached and
			// this is not an error.
			if (!sb->dq_op->get_projid || sb->dq_op->get_projid(inode, &projid))
				continue;
			qid = make_kqid_projid(projid);
		}
		struct dquot *dquot = dqget_if_active(sb, qid);
		if (IS_ERR(dquot)) {
			ret = PTR_ERR(dquot);
			goto out_put;
		}
		got[cnt] = dquot;
	}
	if (!needed)
		return 0;
	spin_lock(&dq_data_lock);
	// The exemption and each slot are checked again because they may have changed during the
	// fetch. A slot filled meanwhile keeps its record, and the one in got is put below.
	if (!dq_noquota(inode)) {
		for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
			if (type != -1 && cnt != type)
				continue;
			if (!sb_has_quota_active(sb, cnt) || !got[cnt] || dquots[cnt])
				continue;
			rcu_assign_pointer(dquots[cnt], got[cnt]);
			/* Space reserved before quota was on is carried over. */
			s64 rsv = inode_get_rsv_space(inode);
			if (rsv) {
				Guard<spinlock_t> g(&got[cnt]->dq_dqb_lock);
				got[cnt]->dq_dqb.dqb_rsvspace += rsv;
			}
			// The inode owns this reference now, so the cleanup loop must not put it.
			got[cnt] = nullptr;
		}
	}
	spin_unlock(&dq_data_lock);
out_put:
	for (struct dquot *d : got)
		dqput(d);
	return ret;
}

int dquot_initialize(struct inode *inode) { return __dquot_initialize(inode, -1); }

// Looks without a lock, so the answer may be out of date at once; __dquot_initialize checks again
// under dq_data_lock.
bool dquot_initialize_needed(struct inode *inode)
{
	if (!inode_quota_active(inode))
		return false;
	struct dquot **dquots = i_dquot(inode);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		if (!READ_ONCE(dquots[cnt]) && sb_has_quota_active(inode->i_sb, cnt))
			return true;
	return false;
}

int dquot_file_open(struct inode *inode, struct file *file)
{
	int error = generic_file_open(inode, file);
	// Only an open for writing attaches records, so that later charges find them. A failure here
	// fails the open.
	if (!error && (file->f_mode & FM_WRITE))
		error = dquot_initialize(inode);
	return error;
}

/* Takes the records out of the inode and puts them; with `unreserve`, the
 * space the inode holds reserved leaves them first. */
static void drop_records(struct inode *inode, bool unreserve)
{
	struct dquot *put[MAXQUOTAS];
	struct dquot **dquots = i_dquot(inode);
	{
		Guard<spinlock_t> g(&dq_data_lock);
		// Read before any dq_dqb_lock is taken, because i_lock comes first in the lock order.
		s64 rsv = unreserve ? inode_get_rsv_space(inode) : 0;
		for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
			// The inode's reference moves into put, and dqput runs only after dq_data_lock is
			// released.
			put[cnt] = dquots[cnt];
			dquots[cnt] = nullptr;
			if (rsv && put[cnt]) {
				Guard<spinlock_t> d(&put[cnt]->dq_dqb_lock);
				dquot_free_reserved_space(put[cnt], rsv);
			}
		}
	}
	for (struct dquot *d : put)
		dqput(d);
}

void __dquot_drop(struct inode *inode) { drop_records(inode, false); }

/* A file becoming a quota file is charged for nothing more: what it holds
 * reserved leaves its records too, or their reservation would outlive it
 * (the claim of a no-quota inode touches no record). Should the file be
 * refused, its next records take the reservation again when attached. */
} // extern "C"

void dquot_drop_unreserving(struct inode *inode) { drop_records(inode, true); }

extern "C" {

void dquot_drop(struct inode *inode)
{
	if (dq_noquota(inode) || !inode->i_sb->s_op->get_dquots)
		return;
	struct dquot **dquots = i_dquot(inode);
	// One attached record is enough, since __dquot_drop empties every slot; an inode with none
	// avoids the lock.
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		if (dquots[cnt]) {
			__dquot_drop(inode);
			return;
		}
}

// Moves the inode's whole usage to the records in transfer_to; a type with a null slot keeps its
// record. All new records are charged before any old record or inode pointer changes, so a refusal
// has only new charges to undo.
int __dquot_transfer(struct inode *inode, struct dquot **transfer_to)
{
	struct dquot *transfer_from[MAXQUOTAS] = {};
	struct dquot_warn warn_to[MAXQUOTAS], warn_from_inodes[MAXQUOTAS], warn_from_space[MAXQUOTAS];
	s64 inode_usage = 1;
	int ret = 0, cnt;

	if (dq_noquota(inode))
		return 0;
	if (inode->i_sb->dq_op->get_inode_usage) {
		ret = inode->i_sb->dq_op->get_inode_usage(inode, &inode_usage);
		if (ret)
			return ret;
	}
	struct dquot **dquots = i_dquot(inode);
	spin_lock(&dq_data_lock);
	spin_lock(&inode->i_lock);
	// The exemption may have been set since the unlocked test above.
	if (dq_noquota(inode)) {
		spin_unlock(&inode->i_lock);
		spin_unlock(&dq_data_lock);
		return 0;
	}
	// Both locks are held until the pointers are swapped, so the amounts charged to the new
	// records are the same ones taken from the old.
	s64 cur_space = __inode_get_bytes(inode);
	s64 rsv_space = inode->i_sb->dq_op->get_reserved_space ? *inode_reserved_space(inode) : 0;
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!transfer_to[cnt] || !sb_has_quota_active(inode->i_sb, cnt))
			continue;
		transfer_from[cnt] = dquots[cnt];
		Guard<spinlock_t> g(&transfer_to[cnt]->dq_dqb_lock);
		ret = dquot_add_inodes(transfer_to[cnt], inode_usage, &warn_to[cnt]);
		if (ret)
			goto over_quota;
		ret = dquot_add_space(transfer_to[cnt], cur_space, rsv_space, DQSPACE_WARN, &warn_to[cnt]);
		if (ret) {
			// The undo loop covers only lower slots, so this record's inode charge is given back
			// here while its lock is still held. The goto leaves the block and thereby releases
			// the lock.
			dquot_decr_inodes(transfer_to[cnt], inode_usage);
			goto over_quota;
		}
	}
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!transfer_to[cnt] || !sb_has_quota_active(inode->i_sb, cnt))
			continue;
		if (struct dquot *from = transfer_from[cnt]) {
			Guard<spinlock_t> g(&from->dq_dqb_lock);
			// The old record has separate arrays for inodes and space because one move can bring
			// both counts under a limit.
			int wtype = info_idq_free(from, inode_usage);
			if (wtype != DQWARN_NONE)
				prepare_warning(&warn_from_inodes[cnt], from, wtype);
			wtype = info_bdq_free(from, cur_space + rsv_space);
			if (wtype != DQWARN_NONE)
				prepare_warning(&warn_from_space[cnt], from, wtype);
			dquot_decr_inodes(from, inode_usage);
			dquot_decr_space(from, cur_space);
			dquot_free_reserved_space(from, rsv_space);
		}
		rcu_assign_pointer(dquots[cnt], transfer_to[cnt]);
	}
	spin_unlock(&inode->i_lock);
	spin_unlock(&dq_data_lock);
	{
		// References already keep these records alive; the read section is there because
		// mark_all_dquot_dirty reads the entries with srcu_dereference.
		int index = srcu_read_lock(&dquot_srcu);
		int from_err = mark_all_dquot_dirty(transfer_from);
		int to_err = mark_all_dquot_dirty(transfer_to);
		srcu_read_unlock(&dquot_srcu, index);
		// Both sets are marked even if one fails, and an error from the new records takes
		// precedence. The transfer itself stands.
		ret = to_err ? to_err : from_err;
	}
	dquot_send_warnings(warn_to);
	dquot_send_warnings(warn_from_inodes);
	dquot_send_warnings(warn_from_space);
	for (cnt = 0; cnt < MAXQUOTAS; cnt++)
		if (transfer_to[cnt] && sb_has_quota_active(inode->i_sb, cnt))
			transfer_to[cnt] = transfer_from[cnt];
	return ret;
over_quota:
	while (--cnt >= 0) {
		if (!transfer_to[cnt] || !sb_has_quota_active(inode->i_sb, cnt))
			continue;
		Guard<spinlock_t> g(&transfer_to[cnt]->dq_dqb_lock);
		dquot_decr_inodes(transfer_to[cnt], inode_usage);
		dquot_decr_space(transfer_to[cnt], cur_space);
		dquot_free_reserved_space(transfer_to[cnt], rsv_space);
	}
	spin_unlock(&inode->i_lock);
	spin_unlock(&dq_data_lock);
	dquot_send_warnings(warn_to);
	return -EDQUOT;
}

int dquot_transfer(struct mnt_idmap *idmap, struct inode *inode, struct iattr *iattr)
{
	struct dquot *transfer_to[MAXQUOTAS] = {};
	struct super_block *sb = inode->i_sb;
	int ret;

	if (!inode_quota_active(inode))
		return 0;
	// An unchanged owner leaves the slot null, which makes __dquot_transfer skip the type. Ids are
	// compared as the mount maps them, then translated back for the record lookup.
	if ((iattr->ia_valid & ATTR_UID) && !vfsuid_eq(iattr->ia_vfsuid, i_uid_into_vfsuid(idmap, inode))) {
		kuid_t kuid = from_vfsuid(idmap, i_user_ns(inode), iattr->ia_vfsuid);
		struct dquot *dquot = dqget_if_active(sb, make_kqid_uid(kuid));
		if (IS_ERR(dquot))
			return PTR_ERR(dquot);
		transfer_to[USRQUOTA] = dquot;
	}
	if ((iattr->ia_valid & ATTR_GID) && !vfsgid_eq(iattr->ia_vfsgid, i_gid_into_vfsgid(idmap, inode))) {
		kgid_t kgid = from_vfsgid(idmap, i_user_ns(inode), iattr->ia_vfsgid);
		struct dquot *dquot = dqget_if_active(sb, make_kqid_gid(kgid));
		if (IS_ERR(dquot)) {
			// This return bypasses the loop at the end, so the user record fetched above is put
			// here.
			dqput(transfer_to[USRQUOTA]);
			return PTR_ERR(dquot);
		}
		transfer_to[GRPQUOTA] = dquot;
	}
	ret = __dquot_transfer(inode, transfer_to);
	// After a refusal the slots still hold the new records, so this gives back the references
	// taken above.
	for (struct dquot *d : transfer_to)
		dqput(d);
	return ret;
}

} // extern "C"
