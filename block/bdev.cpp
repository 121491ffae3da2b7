/* Block devices: each is a record allocated with an inode of the
 * internal "bdev" file system, found by its device number through the
 * inode hash; holders claim devices exclusively, and freezing, thawing
 * and death are reported to them. */
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_super.h>
#include <korvu/mount.h>
#include <korvu/pagemap.h>
#include <korvu/panic.h>
#include <korvu/swap.h>
#include <korvu/percpu.h>
#include <korvu/slab.h>
#include <korvu/wait_bit.h>

#include "blk.h"

namespace {

struct bdev_inode {
	struct block_device bdev;
	struct inode vfs_inode;
};

struct kmem_cache *bdev_cachep;
struct vfsmount *blockdev_mnt;
DEFINE_MUTEX(bdev_lock);

constexpr unsigned long BDEV_MAGIC = 0x62646576;

struct bdev_inode *BDEV_I(struct inode *inode) { return container_of(inode, struct bdev_inode, vfs_inode); }

struct inode *BD_INODE(struct block_device *bdev) { return &container_of(bdev, struct bdev_inode, bdev)->vfs_inode; }

/* What a whole disk is held by while some of its partitions are claimed;
 * no holder can be this. */
char bd_partition_marker;
void *const BD_PARTITION_HOLDER = &bd_partition_marker;

struct block_device *bdev_whole(struct block_device *bdev) { return bdev->bd_disk->part0; }

void init_once(void *data)
{
	struct bdev_inode *ei = static_cast<struct bdev_inode *>(data);
	inode_init_once(&ei->vfs_inode);
}

struct inode *bdev_alloc_inode_impl(struct super_block *sb)
{
	struct bdev_inode *ei = static_cast<struct bdev_inode *>(kmem_cache_alloc(bdev_cachep, GFP_KERNEL));
	if (!ei)
		return nullptr;
	memset(&ei->bdev, 0, sizeof(ei->bdev));
	return &ei->vfs_inode;
}

const struct super_operations bdev_sops = {
	.alloc_inode = bdev_alloc_inode,
	.free_inode = bdev_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = bdev_evict_inode,
	.statfs = simple_statfs,
};

struct file_system_type bd_type = {
	.name = "bdev",
	.init_fs_context = bd_init_fs_context,
	.kill_sb = kill_anon_super,
};

} // namespace

struct super_block *blockdev_superblock;

extern "C" {

struct inode *bdev_alloc_inode(struct super_block *sb) { return bdev_alloc_inode_impl(sb); }

void bdev_free_inode(struct inode *inode)
{
	struct block_device *bdev = I_BDEV(inode);
	free_percpu(bdev->bd_stats);
	kfree(bdev->bd_meta_info);
	/* The whole-disk device carries the disk's memory with it. */
	if (!bdev_is_partition(bdev) && bdev->bd_disk)
		kfree(bdev->bd_disk);
	if (MAJOR(bdev->bd_dev) == BLOCK_EXT_MAJOR)
		blk_free_ext_minor(MINOR(bdev->bd_dev));
	kmem_cache_free(bdev_cachep, BDEV_I(inode));
}

void bdev_evict_inode(struct inode *inode)
{
	/* No processor's lookup array may keep a buffer of the device. */
	invalidate_bh_lrus();
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
}

int bd_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, BDEV_MAGIC);
	if (!ctx)
		return -ENOMEM;
	fc->s_iflags |= SB_I_CGROUPWB;
	ctx->ops = &bdev_sops;
	return 0;
}

void bdev_cache_init(void)
{
	if (blockdev_superblock)
		return;
	bdev_cachep = kmem_cache_create("bdev_cache", sizeof(struct bdev_inode), 0,
					SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT | SLAB_PANIC, init_once);
	int err = register_filesystem(&bd_type);
	if (err)
		panic("Cannot register bdev pseudo-fs");
	blockdev_mnt = kern_mount(&bd_type);
	if (IS_ERR(blockdev_mnt))
		panic("Cannot create bdev pseudo-fs");
	blockdev_superblock = blockdev_mnt->mnt_sb;
}

struct block_device *I_BDEV(struct inode *inode) { return &BDEV_I(inode)->bdev; }

struct block_device *bdev_alloc(struct gendisk *disk, u8 partno)
{
	struct inode *inode = new_inode(blockdev_superblock);
	if (!inode)
		return nullptr;
	inode->i_mode = S_IFBLK;
	inode->i_rdev = 0;
	inode->i_data.a_ops = &def_blk_aops;
	mapping_set_gfp_mask(&inode->i_data, GFP_USER);
	struct block_device *bdev = I_BDEV(inode);
	mutex_init(&bdev->bd_fsfreeze_mutex);
	spin_lock_init(&bdev->bd_size_lock);
	mutex_init(&bdev->bd_holder_lock);
	atomic_set(&bdev->__bd_flags, partno);
	bdev->bd_mapping = &inode->i_data;
	bdev->bd_queue = disk->queue;
	if (partno && (atomic_read(&disk->part0->__bd_flags) & BD_HAS_SUBMIT_BIO))
		atomic_or(BD_HAS_SUBMIT_BIO, &bdev->__bd_flags);
	bdev->bd_stats = alloc_percpu(struct disk_stats);
	if (!bdev->bd_stats) {
		iput(inode);
		return nullptr;
	}
	bdev->bd_stamp = jiffies;
	bdev->bd_disk = disk;
	return bdev;
}

void bdev_add(struct block_device *bdev, dev_t dev)
{
	struct inode *inode = BD_INODE(bdev);
	if (bdev->bd_queue->limits.integrity.csum_type != BLK_INTEGRITY_CSUM_NONE ||
	    (bdev->bd_queue->limits.features & QUEUE_FEAT_STABLE_WRITES))
		mapping_set_stable_writes(bdev->bd_mapping);
	bdev->bd_dev = dev;
	inode->i_rdev = dev;
	inode->i_ino = dev;
	insert_inode_hash(inode);
}

void bdev_unhash(struct block_device *bdev) { remove_inode_hash(BD_INODE(bdev)); }

void bdev_drop(struct block_device *bdev) { iput(BD_INODE(bdev)); }

void bdev_set_nr_sectors(struct block_device *bdev, sector_t sectors)
{
	Guard<spinlock_t> g(&bdev->bd_size_lock);
	i_size_write(BD_INODE(bdev), (loff_t)sectors << 9);
	bdev->bd_nr_sectors = sectors;
}

bool bd_may_claim(struct block_device *bdev, void *holder, const struct blk_holder_ops *hops)
{
	struct block_device *whole = bdev_whole(bdev);
	lockdep_assert_held(&bdev_lock);
	if (bdev->bd_holder) {
		/* Only the same holder again, with the same callbacks. */
		if (bdev->bd_holder == holder) {
			if (WARN_ON_ONCE(bdev->bd_holder_ops != hops))
				return false;
			return true;
		}
		return false;
	}
	if (whole != bdev && whole->bd_holder && whole->bd_holder != BD_PARTITION_HOLDER)
		return false;
	return true;
}

int bd_prepare_to_claim(struct block_device *bdev, void *holder, const struct blk_holder_ops *hops)
{
	struct block_device *whole = bdev_whole(bdev);
	if (WARN_ON_ONCE(!holder))
		return -EINVAL;
	for (;;) {
		mutex_lock(&bdev_lock);
		if (!bd_may_claim(bdev, holder, hops)) {
			mutex_unlock(&bdev_lock);
			return -EBUSY;
		}
		/* One claim per disk is prepared at a time. */
		if (!whole->bd_claiming)
			break;
		mutex_unlock(&bdev_lock);
		wait_var_event(&whole->bd_claiming, READ_ONCE(whole->bd_claiming) == nullptr);
	}
	whole->bd_claiming = holder;
	mutex_unlock(&bdev_lock);
	return 0;
}

static void bd_clear_claiming(struct block_device *whole, void *holder)
{
	lockdep_assert_held(&bdev_lock);
	BUG_ON(whole->bd_claiming != holder);
	whole->bd_claiming = nullptr;
	wake_up_var(&whole->bd_claiming);
}

void bd_finish_claiming(struct block_device *bdev, void *holder, const struct blk_holder_ops *hops)
{
	struct block_device *whole = bdev_whole(bdev);
	Guard<struct mutex> g(&bdev_lock);
	BUG_ON(!bd_may_claim(bdev, holder, hops));
	whole->bd_holders++;
	whole->bd_holder = BD_PARTITION_HOLDER;
	bdev->bd_holders++;
	{
		Guard<struct mutex> h(&bdev->bd_holder_lock);
		bdev->bd_holder = holder;
		bdev->bd_holder_ops = hops;
	}
	bd_clear_claiming(whole, holder);
}

void bd_abort_claiming(struct block_device *bdev, void *holder)
{
	Guard<struct mutex> g(&bdev_lock);
	bd_clear_claiming(bdev_whole(bdev), holder);
}

void bd_end_claim(struct block_device *bdev, void *holder)
{
	struct block_device *whole = bdev_whole(bdev);
	bool unblock = false;
	{
		Guard<struct mutex> g(&bdev_lock);
		WARN_ON_ONCE(bdev->bd_holder != holder);
		WARN_ON_ONCE(--bdev->bd_holders < 0);
		WARN_ON_ONCE(--whole->bd_holders < 0);
		if (!bdev->bd_holders) {
			Guard<struct mutex> h(&bdev->bd_holder_lock);
			bdev->bd_holder = nullptr;
			bdev->bd_holder_ops = nullptr;
			if (atomic_read(&bdev->__bd_flags) & BD_WRITE_HOLDER)
				unblock = true;
		}
		if (!whole->bd_holders)
			whole->bd_holder = nullptr;
	}
	/* Until disk events: there is no event polling to unblock. */
	if (unblock)
		atomic_and(~BD_WRITE_HOLDER, &bdev->__bd_flags);
}

int bdev_freeze(struct block_device *bdev)
{
	int error = 0;
	Guard<struct mutex> g(&bdev->bd_fsfreeze_mutex);
	if (atomic_inc_return(&bdev->bd_fsfreeze_count) > 1)
		return 0;
	mutex_lock(&bdev->bd_holder_lock);
	if (bdev->bd_holder_ops && bdev->bd_holder_ops->freeze) {
		/* The callback drops the holder lock. */
		error = bdev->bd_holder_ops->freeze(bdev);
	} else {
		mutex_unlock(&bdev->bd_holder_lock);
		error = filemap_write_and_wait(bdev->bd_mapping);
	}
	if (error)
		atomic_dec(&bdev->bd_fsfreeze_count);
	return error;
}

int bdev_thaw(struct block_device *bdev)
{
	int error = 0;
	Guard<struct mutex> g(&bdev->bd_fsfreeze_mutex);
	int nr_freeze = atomic_read(&bdev->bd_fsfreeze_count);
	if (nr_freeze <= 0)
		return -EINVAL;
	atomic_set(&bdev->bd_fsfreeze_count, nr_freeze - 1);
	if (nr_freeze > 1)
		return 0;
	mutex_lock(&bdev->bd_holder_lock);
	if (bdev->bd_holder_ops && bdev->bd_holder_ops->thaw)
		error = bdev->bd_holder_ops->thaw(bdev);
	else
		mutex_unlock(&bdev->bd_holder_lock);
	if (error)
		atomic_inc(&bdev->bd_fsfreeze_count);
	return error;
}

void bdev_mark_dead(struct block_device *bdev, bool surprise)
{
	mutex_lock(&bdev->bd_holder_lock);
	if (bdev->bd_holder_ops && bdev->bd_holder_ops->mark_dead) {
		bdev->bd_holder_ops->mark_dead(bdev, surprise);
	} else {
		mutex_unlock(&bdev->bd_holder_lock);
		if (!surprise)
			filemap_write_and_wait(bdev->bd_mapping);
	}
	/* Until buffer heads: only the clean unmapped pages are dropped. */
	if (bdev->bd_mapping->nrpages)
		invalidate_mapping_pages(bdev->bd_mapping, 0, (pgoff_t)-1);
}

int bdev_alignment_offset(struct block_device *bdev)
{
	const struct queue_limits *lim = &bdev_get_queue(bdev)->limits;
	if (lim->flags & QUEUE_LFLAG_MISALIGNED)
		return -1;
	if (!bdev_is_partition(bdev))
		return (int)lim->alignment_offset;
	unsigned int granularity = lim->physical_block_size > lim->io_min ? lim->physical_block_size : lim->io_min;
	unsigned int alignment = (unsigned int)(bdev->bd_start_sect % (granularity >> 9)) << 9;
	return (int)((granularity + lim->alignment_offset - alignment) % granularity);
}

unsigned int bdev_discard_alignment(struct block_device *bdev)
{
	const struct queue_limits *lim = &bdev_get_queue(bdev)->limits;
	if (!bdev_is_partition(bdev))
		return lim->discard_alignment;
	unsigned int granularity = lim->discard_granularity >> 9;
	if (!lim->max_discard_sectors || !granularity)
		return 0;
	unsigned int offset = (unsigned int)(bdev->bd_start_sect % granularity);
	return ((granularity + (lim->discard_alignment >> 9) - offset) % granularity) << 9;
}

unsigned int bdev_logical_block_size(struct block_device *bdev) { return bdev->bd_disk->queue->limits.logical_block_size; }

/* Drops the clean cached pages; dirty and locked ones stay. */
void invalidate_bdev(struct block_device *bdev)
{
	struct address_space *mapping = bdev->bd_mapping;
	if (mapping->nrpages) {
		/* References held by the lookup arrays and the per-CPU LRU
		 * batches would keep folios from going. */
		invalidate_bh_lrus();
		lru_add_drain_all();
		invalidate_mapping_pages(mapping, 0, (pgoff_t)-1);
	}
}

} // extern "C"
