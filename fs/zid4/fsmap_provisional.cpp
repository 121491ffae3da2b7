/* Until zid4's space map: the walk over the file system's metadata and
 * free space reports nothing and refuses the query (-EOPNOTSUPP); the
 * records convert between the user and internal forms already. */
#include <korvu/errno.h>
#include <korvu/string.h>
#include <uapi/korvu/fsmap.h>

#include "zid4.h"

void zid4_fsmap_from_internal(struct super_block *sb, struct fsmap *dest, struct zid4_fsmap *src)
{
	dest->fmr_device = src->fmr_device;
	dest->fmr_flags = src->fmr_flags;
	dest->fmr_physical = src->fmr_physical << sb->s_blocksize_bits;
	dest->fmr_owner = src->fmr_owner;
	dest->fmr_offset = 0;
	dest->fmr_length = src->fmr_length << sb->s_blocksize_bits;
	memset(dest->fmr_reserved, 0, sizeof(dest->fmr_reserved));
}

void zid4_fsmap_to_internal(struct super_block *sb, struct zid4_fsmap *dest, struct fsmap *src)
{
	dest->fmr_device = src->fmr_device;
	dest->fmr_flags = src->fmr_flags;
	dest->fmr_physical = src->fmr_physical >> sb->s_blocksize_bits;
	dest->fmr_owner = src->fmr_owner;
	dest->fmr_length = src->fmr_length >> sb->s_blocksize_bits;
}

int zid4_getfsmap(struct super_block *sb, struct zid4_fsmap_head *head, zid4_fsmap_format_t formatter, void *arg)
{
	(void)sb;
	(void)head;
	(void)formatter;
	(void)arg;
	return -EOPNOTSUPP;
}
