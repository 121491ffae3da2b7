/* What file systems call to charge and release quota, and the quota state
 * of a superblock as they test it. Space is counted in bytes. */
#pragma once

#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/quota.h>
#include <korvu/writeback.h>

/* Charging flags. */
#define DQSPACE_WARN 0x1
/* Directs the charge or release at reserved space. A reservation must be released with the same
   flag it was made with. */
#define DQSPACE_RESERVE 0x2
#define DQSPACE_NOFAIL 0x4

static inline struct quota_info *sb_dqopt(struct super_block *sb) { return &sb->s_dquot; }

static inline bool sb_has_quota_usage_enabled(struct super_block *sb, int type)
{
	return sb_dqopt(sb)->flags & dquot_state_flag(DQUOT_USAGE_ENABLED, type);
}

static inline bool sb_has_quota_limits_enabled(struct super_block *sb, int type)
{
	return sb_dqopt(sb)->flags & dquot_state_flag(DQUOT_LIMITS_ENABLED, type);
}

static inline bool sb_has_quota_suspended(struct super_block *sb, int type)
{
	return sb_dqopt(sb)->flags & dquot_state_flag(DQUOT_SUSPENDED, type);
}

/* A suspended type still counts as loaded, because suspending is a separate flag;
   sb_has_quota_active is the test that excludes it. */
static inline bool sb_has_quota_loaded(struct super_block *sb, int type) { return sb_has_quota_usage_enabled(sb, type); }

static inline bool sb_has_quota_active(struct super_block *sb, int type)
{
	return sb_has_quota_loaded(sb, type) && !sb_has_quota_suspended(sb, type);
}

/* Returns a mask with bit t for type t, not a yes or no: user and project quota loaded gives 1 | 4
   = 5. */
static inline unsigned int sb_any_quota_loaded(struct super_block *sb)
{
	unsigned int n = 0;
	for (int t = 0; t < MAXQUOTAS; t++)
		n |= sb_has_quota_loaded(sb, t) ? 1u << t : 0;
	return n;
}

static inline bool sb_any_quota_suspended(struct super_block *sb)
{
	for (int t = 0; t < MAXQUOTAS; t++)
		if (sb_has_quota_suspended(sb, t))
			return true;
	return false;
}

static inline bool sb_any_quota_active(struct super_block *sb)
{
	for (int t = 0; t < MAXQUOTAS; t++)
		if (sb_has_quota_active(sb, t))
			return true;
	return false;
}

/* Looks only at which attributes are being set and not at their values, so setting the owner an
   inode already has also counts. */
static inline bool is_quota_modification(struct mnt_idmap *, struct inode *inode, struct iattr *ia)
{
	(void)inode;
	return ia->ia_valid & (ATTR_SIZE | ATTR_UID | ATTR_GID);
}

static inline int dquot_alloc_space_nodirty(struct inode *inode, s64 nr) { return __dquot_alloc_space(inode, nr, DQSPACE_WARN); }

/* Drops the result and marks the inode dirty regardless, for callers that have no way to back out. */
static inline void dquot_alloc_space_nofail(struct inode *inode, s64 nr)
{
	__dquot_alloc_space(inode, nr, DQSPACE_WARN | DQSPACE_NOFAIL);
	mark_inode_dirty_sync(inode);
}

/* A refused charge leaves the inode unmarked, as nothing was added to it. */
static inline int dquot_alloc_space(struct inode *inode, s64 nr)
{
	int ret = dquot_alloc_space_nodirty(inode, nr);
	if (!ret)
		mark_inode_dirty_sync(inode);
	return ret;
}

/* Blocks become bytes by the shift: with i_blkbits 12, 3 blocks are 12288 bytes. */
static inline int dquot_alloc_block(struct inode *inode, s64 nr) { return dquot_alloc_space(inode, nr << inode->i_blkbits); }

/* Does not mark the inode dirty. The reservation is later turned into usage by dquot_claim_block
   or given up by dquot_release_reservation_block. */
static inline int dquot_reserve_block(struct inode *inode, s64 nr)
{
	return __dquot_alloc_space(inode, nr << inode->i_blkbits, DQSPACE_WARN | DQSPACE_RESERVE);
}

static inline void dquot_free_space_nodirty(struct inode *inode, s64 nr) { __dquot_free_space(inode, nr, 0); }

static inline void dquot_free_space(struct inode *inode, s64 nr)
{
	dquot_free_space_nodirty(inode, nr);
	mark_inode_dirty_sync(inode);
}

static inline void dquot_free_block(struct inode *inode, s64 nr) { dquot_free_space(inode, nr << inode->i_blkbits); }

static inline void dquot_release_reservation_block(struct inode *inode, s64 nr)
{
	__dquot_free_space(inode, nr << inode->i_blkbits, DQSPACE_RESERVE);
}

static inline void dquot_claim_block(struct inode *inode, s64 nr)
{
	dquot_claim_space_nodirty(inode, nr << inode->i_blkbits);
	mark_inode_dirty_sync(inode);
}

/* Undoes dquot_claim_block, turning usage back into a reservation. */
static inline void dquot_reclaim_block(struct inode *inode, s64 nr)
{
	dquot_reclaim_space_nodirty(inode, nr << inode->i_blkbits);
	mark_inode_dirty_sync(inode);
}
