/* Disks: a disk record with its whole-disk device, its statistics and the
 * bio set that splits its bios. */
#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/percpu.h>
#include <korvu/slab.h>

#include "blk.h"

extern "C" {

struct gendisk *__alloc_disk_node(struct request_queue *q, int node_id, struct lock_class_key *lkclass)
{
	struct gendisk *disk = static_cast<struct gendisk *>(kzalloc_node(sizeof(*disk), GFP_KERNEL, node_id));
	if (!disk)
		return nullptr;
	if (bioset_init(&disk->bio_split, BIO_POOL_SIZE, 0, 0))
		goto out_free_disk;
	/* Until block-device inodes: the whole-disk device is a bare record
	 * with its statistics. */
	disk->part0 = static_cast<struct block_device *>(kzalloc_node(sizeof(*disk->part0), GFP_KERNEL, node_id));
	if (!disk->part0)
		goto out_free_bioset;
	disk->part0->bd_stats = alloc_percpu(struct disk_stats);
	if (!disk->part0->bd_stats)
		goto out_free_bdev;
	disk->part0->bd_disk = disk;
	disk->part0->bd_queue = q;
	disk->part0->bd_stamp = jiffies;
	disk->node_id = node_id;
	disk->queue = q;
	q->disk = disk;
	return disk;

out_free_bdev:
	kfree(disk->part0);
out_free_bioset:
	bioset_exit(&disk->bio_split);
out_free_disk:
	kfree(disk);
	return nullptr;
}

void put_disk(struct gendisk *disk)
{
	if (!disk)
		return;
	struct request_queue *q = disk->queue;
	if (test_bit(GD_OWNS_QUEUE, &disk->state)) {
		blk_mq_destroy_queue(q);
		q->disk = nullptr;
		blk_put_queue(q);
	} else if (q) {
		q->disk = nullptr;
		blk_put_queue(q);
	}
	free_percpu(disk->part0->bd_stats);
	kfree(disk->part0);
	bioset_exit(&disk->bio_split);
	kfree(disk);
}

void set_capacity(struct gendisk *disk, sector_t sectors) { WRITE_ONCE(disk->part0->bd_nr_sectors, sectors); }

} // extern "C"
