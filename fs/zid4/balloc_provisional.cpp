/* Until zid4's free-cluster accounting: a claim of clusters for delayed
 * blocks checks the free count against what is dirty and what the
 * reserved pools keep back, then counts the clusters dirty; an
 * allocation that found no space is not retried, since no allocator
 * frees space at commit. Weak, so that the accounting's own definitions
 * replace them. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/percpu_counter.h>

#include "zid4.h"

__weak int zid4_claim_free_clusters(struct zid4_sb_info *sbi, s64 nclusters, unsigned int flags)
{
	(void)flags;
	s64 free = percpu_counter_sum_positive(&sbi->s_freeclusters_counter);
	s64 dirty = percpu_counter_sum_positive(&sbi->s_dirtyclusters_counter);
	s64 resv = (s64)(zid4_r_blocks_count(sbi->s_es) >> sbi->s_cluster_bits) + atomic64_read(&sbi->s_resv_clusters);
	if (free - (nclusters + resv + dirty) < 0)
		return -ENOSPC;
	percpu_counter_add(&sbi->s_dirtyclusters_counter, nclusters);
	return 0;
}

__weak int zid4_should_retry_alloc(struct super_block *sb, int *retries)
{
	(void)sb;
	(void)retries;
	return 0;
}
