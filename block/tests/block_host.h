/* Host tests of the request engine: what a disk needs before its first
 * request, set up once per program (each step may run again). */
#pragma once

#include <korvu/dcache.h>

#include "../blk.h"

static inline void block_host_start()
{
	if (!blockdev_superblock) {
		vfs_caches_init_early();
		vfs_caches_init();
	}
	blk_dev_init();
	blk_mq_init();
	blk_timeout_init();
}
