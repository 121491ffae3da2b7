/* Until zid4's on-line resize: no resize begins (-EOPNOTSUPP), so no
 * group is added and the superblock updates never meet a resize. */
#include <korvu/errno.h>

#include "zid4.h"

int zid4_resize_begin(struct super_block *sb)
{
	(void)sb;
	return -EOPNOTSUPP;
}

int zid4_resize_end(struct super_block *sb, bool update_backups)
{
	(void)sb;
	(void)update_backups;
	return 0;
}

int zid4_group_add(struct super_block *sb, struct zid4_new_group_data *input)
{
	(void)sb;
	(void)input;
	return -EOPNOTSUPP;
}
