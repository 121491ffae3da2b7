/* Until zid4's allocator: the sums over all groups that a mount starts its
 * counters from are taken from the descriptors alone; no group is yet
 * marked as having a corrupt bitmap, so none is left out. */
#include <korvu/fs.h>

#include "zid4.h"

template <typename Count> static u64 sum_over_groups(struct super_block *sb, Count count)
{
	u64 sum = 0;
	for (zid4_group_t i = 0; i < ZID4_SB(sb)->s_groups_count; i++) {
		struct zid4_group_desc *gdp = zid4_get_group_desc(sb, i, nullptr);
		if (gdp)
			sum += count(sb, gdp);
	}
	return sum;
}

u64 zid4_count_free_clusters(struct super_block *sb) { return sum_over_groups(sb, zid4_free_group_clusters); }

unsigned long zid4_count_free_inodes(struct super_block *sb) { return sum_over_groups(sb, zid4_free_inodes_count); }

unsigned long zid4_count_dirs(struct super_block *sb) { return sum_over_groups(sb, zid4_used_dirs_count); }
