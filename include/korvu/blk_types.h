/* Block devices and partitions.
 *
 * Provisional: the fields the name printer reads only; the block layer
 * brings the full records. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/types.h>

typedef u64 sector_t;

struct gendisk;

struct block_device {
	sector_t bd_start_sect;
	/* Partition number in the low 8 bits, state flags above. */
	atomic_t __bd_flags;
	struct gendisk *bd_disk;
};

#define BD_PARTNO 0xffu

static inline u8 bdev_partno(const struct block_device *bdev)
{
	return (u8)(atomic_read(&bdev->__bd_flags) & BD_PARTNO);
}

static inline bool bdev_is_partition(const struct block_device *bdev) { return bdev_partno(bdev) != 0; }
