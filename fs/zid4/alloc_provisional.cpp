/* Until zid4's allocator: the sums over all groups that a mount starts its
 * counters from are taken from the descriptors; the free-cluster sum leaves
 * out groups whose block bitmap was found corrupt. */
#include <korvu/fs.h>

#include "zid4.h"

template <typename Count> static u64 sum_over_groups(struct super_block *sb, Count count, bool skip_corrupt = false)
{
	u64 sum = 0;
	for (zid4_group_t i = 0; i < ZID4_SB(sb)->s_groups_count; i++) {
		struct zid4_group_desc *gdp = zid4_get_group_desc(sb, i, nullptr);
		if (!gdp)
			continue;
		/* A corrupt bitmap's free count cannot be trusted: its space is
		 * never handed out. */
		struct zid4_group_info *grp = skip_corrupt ? zid4_get_group_info(sb, i) : nullptr;
		if (grp && ZID4_MB_GRP_BBITMAP_CORRUPT(grp))
			continue;
		sum += count(sb, gdp);
	}
	return sum;
}

u64 zid4_count_free_clusters(struct super_block *sb) { return sum_over_groups(sb, zid4_free_group_clusters, true); }

unsigned long zid4_count_free_inodes(struct super_block *sb) { return sum_over_groups(sb, zid4_free_inodes_count); }

unsigned long zid4_count_dirs(struct super_block *sb) { return sum_over_groups(sb, zid4_used_dirs_count); }
