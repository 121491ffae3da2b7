#include <korvu/buffer_head.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/iomap.h>
#include <korvu/pagemap.h>
#include <korvu/zov2.h>

#include "zid4.h"

/* Until zid4's truncation: no blocks past i_size are freed; a caller is
 * told so rather than left with blocks it believes gone. */
int zid4_truncate(struct inode *inode)
{
	(void)inode;
	return -EOPNOTSUPP;
}

/* Until zid4's allocating block mapping: the iomap operations look blocks
 * up as the reporting ones do; a write that would need a block allocated
 * or converted is refused. */
static int zid4_iomap_begin_lookup(struct inode *inode, loff_t offset, loff_t length, unsigned int flags,
				   struct iomap *iomap, struct iomap *srcmap)
{
	int ret = zid4_iomap_report_ops.iomap_begin(inode, offset, length, flags, iomap, srcmap);
	if (!ret && (flags & IOMAP_WRITE) && iomap->type != IOMAP_MAPPED)
		return -EOPNOTSUPP;
	return ret;
}

const struct iomap_ops zid4_iomap_ops = {
	.iomap_begin = zid4_iomap_begin_lookup,
	.iomap_end = nullptr,
};
