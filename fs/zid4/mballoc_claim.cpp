/*
 * Free-cluster accounting before anything allocates: whether a request
 * fits once the root reserve, the reserved pool and delayed-allocation
 * promises are respected; the claim that reserves it; whether a failed
 * allocation should wait for a commit; and metadata block allocation.
 */
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/cpumask.h>
#include <korvu/percpu_counter.h>
#include <korvu/quotaops.h>

#include "mballoc.h"

int zid4_has_free_clusters(struct zid4_sb_info *sbi, s64 nclusters, unsigned int flags)
{
	struct percpu_counter *fcc = &sbi->s_freeclusters_counter, *dcc = &sbi->s_dirtyclusters_counter;
	s64 free = percpu_counter_read_positive(fcc);
	s64 dirty = percpu_counter_read_positive(dcc);
	s64 resv = atomic64_read(&sbi->s_resv_clusters);
	s64 rsv = (s64)(zid4_r_blocks_count(sbi->s_es) >> sbi->s_cluster_bits) + resv;
	/* Near the limit the per-CPU slack matters: sum exactly. */
	if (free - (nclusters + rsv + dirty) < (s64)4 * percpu_counter_batch * num_possible_cpus()) {
		free = percpu_counter_sum_positive(fcc);
		dirty = percpu_counter_sum_positive(dcc);
	}
	if (free >= rsv + nclusters + dirty)
		return 1;
	if (uid_eq(sbi->s_resuid, current_fsuid()) ||
	    (!gid_eq(sbi->s_resgid, GLOBAL_ROOT_GID) && in_group_p(sbi->s_resgid)) ||
	    (flags & ZID4_MB_USE_ROOT_BLOCKS) || capable(CAP_SYS_RESOURCE)) {
		if (free >= nclusters + dirty + resv)
			return 1;
	}
	if ((flags & ZID4_MB_USE_RESERVED) && free >= nclusters + dirty)
		return 1;
	return 0;
}

int zid4_claim_free_clusters(struct zid4_sb_info *sbi, s64 nclusters, unsigned int flags)
{
	if (!zid4_has_free_clusters(sbi, nclusters, flags))
		return -ENOSPC;
	percpu_counter_add(&sbi->s_dirtyclusters_counter, nclusters);
	return 0;
}

int zid4_should_retry_alloc(struct super_block *sb, int *retries)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (!sbi->s_journal)
		return 0;
	if (++(*retries) > 3) {
		percpu_counter_inc(&sbi->s_sra_exceeded_retry_limit);
		return 0;
	}
	smp_mb();
	if (READ_ONCE(sbi->s_mb_free_pending) == 0) {
		if (sbi->s_mount_opt & ZID4_MOUNT_DISCARD) {
			atomic_inc(&sbi->s_retry_alloc_pending);
			flush_work(&sbi->s_discard_work);
			atomic_dec(&sbi->s_retry_alloc_pending);
		}
		return zid4_has_free_clusters(sbi, 1, 0);
	}
	/* Freed blocks become free at the commit: force it. */
	zov2_journal_force_commit_nested(sbi->s_journal);
	return 1;
}

zid4_fsblk_t zid4_new_meta_blocks(struct zov2_journal_handle *handle, struct inode *inode, zid4_fsblk_t goal,
				  unsigned int flags, unsigned long *count, int *errp)
{
	struct zid4_allocation_request ar = {};
	ar.inode = inode;
	ar.goal = goal;
	ar.len = count ? (unsigned int)*count : 1;
	ar.flags = flags;
	zid4_fsblk_t ret = zid4_mb_new_blocks(handle, &ar, errp);
	if (count)
		*count = ar.len;
	/* Tree blocks of delayed-allocation writes were never reserved: they
	 * are charged here, past any limit. */
	if (*errp == 0 && (flags & ZID4_MB_DELALLOC_RESERVED)) {
		__dquot_alloc_space(inode, zid4_clusters_to_bytes(inode->i_sb, ar.len), DQSPACE_WARN | DQSPACE_NOFAIL);
		zid4_mark_inode_dirty(handle, inode);
	}
	return ret;
}

loff_t zid4_clusters_to_bytes(struct super_block *sb, unsigned int clusters)
{
	return (loff_t)clusters << ZID4_SB(sb)->s_cluster_bits << sb->s_blocksize_bits;
}
