/* Until zid4's extent status cache: nothing is cached, and every
 * mapping walks the extent tree.
 */
#include "zid4.h"

void zid4_es_cache_extent(struct inode *inode, zid4_lblk_t lblk, zid4_lblk_t len, zid4_fsblk_t pblk,
			  unsigned int status)
{
	(void)inode;
	(void)lblk;
	(void)len;
	(void)pblk;
	(void)status;
}
