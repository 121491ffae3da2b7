/* Block devices: each is a record allocated with an inode of the
 * internal "bdev" file system, found by its device number through the
 * inode hash; holders claim devices exclusively, and freezing, thawing
 * and death are reported to them. */
#include <korvu/backing-dev.h>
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
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/wait_bit.h>
#include <korvu/device_cgroup.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/printk.h>
#include <korvu/stat.h>
#include <korvu/file.h>
#include <korvu/kdev_t.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/writeback.h>
#include <uapi/korvu/fcntl.h>

#include "blk.h"

namespace {

// Keeps a block device and the inode that holds its page cache in one slab object, so either is
// reached from the other by pointer arithmetic. A device is made by bdev_alloc and published by
// bdev_add, after which blkdev_get_no_open finds it by number. Opening runs from permission check
// through lookup and a pseudo file to bdev_open, where an exclusive open prepares its claim first
// and finishes it after the driver's open. Claims are guarded by bdev_lock, holder callbacks by
// bd_holder_lock, write access by the disk's open_mutex. bdev_release undoes an open, and
// bdev_fput gives up claim and write access ahead of it.
struct bdev_inode {
	struct block_device bdev;
	struct inode vfs_inode;
};

struct kmem_cache *bdev_cachep;
struct vfsmount *blockdev_mnt;
// One mutex for the claim state of all devices: bd_holder, bd_holders and bd_claiming. Where
// bd_holder_lock is needed too, this one is taken first.
DEFINE_MUTEX(bdev_lock);

constexpr unsigned long BDEV_MAGIC = 0x62646576;

// Valid just for inodes of the bdev file system, since container_of steps back from the embedded
// member without checking.
struct bdev_inode *BDEV_I(struct inode *inode) { return container_of(inode, struct bdev_inode, vfs_inode); }

struct inode *BD_INODE(struct block_device *bdev) { return &container_of(bdev, struct bdev_inode, bdev)->vfs_inode; }

/* What a whole disk is held by while some of its partitions are claimed;
 * no holder can be this. */
char bd_partition_marker;
// The address of a private byte serves as the token. bd_may_claim lets further partitions in while
// the whole disk carries it, yet refuses a claim on the whole disk itself, because the token
// differs from the caller's holder.
void *const BD_PARTITION_HOLDER = &bd_partition_marker;

// For a whole disk this returns the device itself, so code that updates both bdev and whole
// touches one record twice.
struct block_device *bdev_whole(struct block_device *bdev) { return bdev->bd_disk->part0; }

// Slab constructor: it runs when an object is first set up, not on each allocation, so the inode
// part must go back to the cache in its initialised state.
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
	// Only the device part is cleared. The inode beside it was prepared by init_once, and wiping
	// it would destroy its lists and locks.
	memset(&ei->bdev, 0, sizeof(ei->bdev));
	if (security_bdev_alloc(&ei->bdev)) {
		kmem_cache_free(bdev_cachep, ei);
		return nullptr;
	}
	return &ei->vfs_inode;
}

// generic_delete_inode makes the last iput evict the inode at once instead of leaving it cached,
// so bdev_drop can end a device's life.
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

// Set by bdev_cache_init, which must have run before devices are allocated, looked up or synced.
// nr_blockdev_pages accepts it as null.
struct super_block *blockdev_superblock;

extern "C" {

struct inode *bdev_alloc_inode(struct super_block *sb) { return bdev_alloc_inode_impl(sb); }

// Also frees a half-built device from bdev_alloc: the statistics pointer may be null, which
// free_percpu accepts, and a null bd_disk skips the disk.
void bdev_free_inode(struct inode *inode)
{
	struct block_device *bdev = I_BDEV(inode);
	security_bdev_free(bdev);
	free_percpu(bdev->bd_stats);
	kfree(bdev->bd_meta_info);
	/* The whole-disk device carries the disk's memory with it. */
	if (!bdev_is_partition(bdev) && bdev->bd_disk) {
		if (bdev->bd_disk->bdi)
			bdi_put(bdev->bd_disk->bdi);
		kfree(bdev->bd_disk);
	}
	// Minors under the extended major are handed out dynamically, so the number goes back for
	// reuse when the device itself is freed.
	if (MAJOR(bdev->bd_dev) == BLOCK_EXT_MAJOR)
		blk_free_ext_minor(MINOR(bdev->bd_dev));
	kmem_cache_free(bdev_cachep, BDEV_I(inode));
}

void bdev_evict_inode(struct inode *inode)
{
	/* No processor's lookup array may keep a buffer of the device. */
	invalidate_bh_lrus();
	// clear_inode expects an empty mapping, so the pages have to go first.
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
	// A second call finds the superblock set and returns, which keeps the cache and the file
	// system from being registered twice.
	if (blockdev_superblock)
		return;
	// SLAB_PANIC stops the boot on failure, which is why the result is not tested.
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

// Returns a device that cannot be found by number yet; bdev_add hashes it. The disk's queue must
// be set beforehand, and for a partition disk->part0 as well, since both are read here.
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
	// The partition number shares this atomic word with the BD_ flags. It is stored first with a
	// plain set, and flags are then added with atomic_or so that the number survives.
	atomic_set(&bdev->__bd_flags, partno);
	bdev->bd_mapping = &inode->i_data;
	bdev->bd_queue = disk->queue;
	if (partno && (atomic_read(&disk->part0->__bd_flags) & BD_HAS_SUBMIT_BIO))
		atomic_or(BD_HAS_SUBMIT_BIO, &bdev->__bd_flags);
	bdev->bd_stats = alloc_percpu(struct disk_stats);
	if (!bdev->bd_stats) {
		// bd_disk is still null here, so bdev_free_inode leaves the disk to the caller. Setting it
		// earlier would free the disk on this path.
		iput(inode);
		return nullptr;
	}
	bdev->bd_stamp = jiffies;
	bdev->bd_disk = disk;
	device_initialize(&bdev->bd_device);
	bdev->bd_device.class_ = &block_class;
	bdev->bd_device.type = partno ? &part_type : &disk_type;
	return bdev;
}

void bdev_add(struct block_device *bdev, dev_t dev)
{
	struct inode *inode = BD_INODE(bdev);
	if (bdev->bd_queue->limits.integrity.csum_type != BLK_INTEGRITY_CSUM_NONE ||
	    (bdev->bd_queue->limits.features & QUEUE_FEAT_STABLE_WRITES))
		mapping_set_stable_writes(bdev->bd_mapping);
	// The number must be in place before the inode is hashed, because i_ino is what ilookup
	// matches, and from insert_inode_hash on other threads can find the device.
	bdev->bd_dev = dev;
	inode->i_rdev = dev;
	inode->i_ino = dev;
	insert_inode_hash(inode);
}

// Ends lookups by number but drops no reference; existing users keep the device until bdev_drop
// and their own puts.
void bdev_unhash(struct block_device *bdev) { remove_inode_hash(BD_INODE(bdev)); }

void bdev_drop(struct block_device *bdev) { iput(BD_INODE(bdev)); }

void bdev_set_nr_sectors(struct block_device *bdev, sector_t sectors)
{
	Guard<spinlock_t> g(&bdev->bd_size_lock);
	// Sectors are 512 bytes, so 2048 sectors give an i_size of 1048576. Both forms of the size
	// change under bd_size_lock, so that two resizers cannot leave them disagreeing.
	i_size_write(BD_INODE(bdev), (loff_t)sectors << 9);
	bdev->bd_nr_sectors = sectors;
}

// Decides whether holder could claim bdev now, without changing anything. A partition is refused
// when its whole disk has a real holder, and a whole disk is refused while partitions are claimed,
// since it then carries the marker.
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

// First half of a claim: it reserves the disk through bd_claiming without setting a holder yet. On
// success the caller must call either bd_finish_claiming or bd_abort_claiming, otherwise later
// claimers of this disk wait forever.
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
		// Waits without bdev_lock, which the other claimer needs to finish. The loop then checks
		// everything again, because that claim may have succeeded and now exclude this one.
		wait_var_event(&whole->bd_claiming, READ_ONCE(whole->bd_claiming) == nullptr);
	}
	whole->bd_claiming = holder;
	mutex_unlock(&bdev_lock);
	return 0;
}

// The holder must be the one that prepared the claim. The wake-up pairs with the wait in
// bd_prepare_to_claim.
static void bd_clear_claiming(struct block_device *whole, void *holder)
{
	lockdep_assert_held(&bdev_lock);
	BUG_ON(whole->bd_claiming != holder);
	whole->bd_claiming = nullptr;
	wake_up_var(&whole->bd_claiming);
}

// Second half of a claim. The conflict check cannot fail here, because bd_claiming has kept other
// claims on this disk out since the prepare step.
void bd_finish_claiming(struct block_device *bdev, void *holder, const struct blk_holder_ops *hops)
{
	struct block_device *whole = bdev_whole(bdev);
	Guard<struct mutex> g(&bdev_lock);
	BUG_ON(!bd_may_claim(bdev, holder, hops));
	whole->bd_holders++;
	// The marker is written before the real holder. When bdev is the whole disk both writes hit
	// the same field, and the reverse order would leave it looking held by its partitions.
	whole->bd_holder = BD_PARTITION_HOLDER;
	bdev->bd_holders++;
	{
		// The holder and its callbacks change together under this lock, so freeze, thaw and
		// mark_dead do not call into a holder that is half set.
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

// Drops one claim of a holder that may have several. For a whole disk both decrements hit the same
// counter, matching the two increments of bd_finish_claiming: a single claim takes it from 2 to 0.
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
			// Only noted here; events are unblocked after both mutexes are released. The flag
			// pairs with the unblock that bdev_open left out.
			if (atomic_read(&bdev->__bd_flags) & BD_WRITE_HOLDER)
				unblock = true;
		}
		// With the last partition claim gone the marker is removed, and the whole disk can be
		// claimed again.
		if (!whole->bd_holders)
			whole->bd_holder = nullptr;
	}
	if (unblock) {
		disk_unblock_events(bdev->bd_disk);
		atomic_and(~BD_WRITE_HOLDER, &bdev->__bd_flags);
	}
}

// Freezes nest by counting. The first one does the work through the holder's callback, or by
// writing the page cache back if there is none; later ones just return 0.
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
	// A failed freeze takes its count back, so the next attempt is a first freeze again and
	// retries the work.
	if (error)
		atomic_dec(&bdev->bd_fsfreeze_count);
	return error;
}

// Undoes one freeze. With a count of 2 it drops to 1 and the device stays frozen; from 1 it drops
// to 0 and the holder is told. A device that is not frozen gives -EINVAL.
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
	// As with freeze, the callback is entered with bd_holder_lock held and has to release it; the
	// other branch releases it here.
	if (bdev->bd_holder_ops && bdev->bd_holder_ops->thaw)
		error = bdev->bd_holder_ops->thaw(bdev);
	else
		mutex_unlock(&bdev->bd_holder_lock);
	// The holder could not thaw, so the count returns to 1 and the device still counts as frozen.
	if (error)
		atomic_inc(&bdev->bd_fsfreeze_count);
	return error;
}

// Tells the holder the device is gone. The mark_dead callback takes over bd_holder_lock and must
// release it. Without one, dirty pages are written back unless surprise is set.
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
	invalidate_bdev(bdev);
}

// Bytes from the device's start to its first naturally aligned block, or -1 if the queue's limits
// are misaligned.
int bdev_alignment_offset(struct block_device *bdev)
{
	const struct queue_limits *lim = &bdev_get_queue(bdev)->limits;
	if (lim->flags & QUEUE_LFLAG_MISALIGNED)
		return -1;
	if (!bdev_is_partition(bdev))
		return (int)lim->alignment_offset;
	unsigned int granularity = lim->physical_block_size > lim->io_min ? lim->physical_block_size : lim->io_min;
	// With 4096-byte physical blocks and a partition starting at sector 63, 63 % 8 is 7, or 3584
	// bytes; with a zero queue offset the result is 4096 - 3584 = 512. A start at sector 2048
	// gives 0.
	unsigned int alignment = (unsigned int)(bdev->bd_start_sect % (granularity >> 9)) << 9;
	return (int)((granularity + lim->alignment_offset - alignment) % granularity);
}

unsigned int bdev_discard_alignment(struct block_device *bdev)
{
	const struct queue_limits *lim = &bdev_get_queue(bdev)->limits;
	if (!bdev_is_partition(bdev))
		return lim->discard_alignment;
	// Worked in sectors, as the start is. A granularity of 4096 bytes is 8 sectors; a start at
	// sector 63 leaves 7, so with no queue alignment (8 + 0 - 7) % 8 is 1 sector, returned as 512
	// bytes.
	unsigned int granularity = lim->discard_granularity >> 9;
	// A granularity below one sector shifts down to 0, and this test keeps it out of the modulo
	// below.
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

namespace {

/* Whether a device that a holder keeps from other writers (a mounted
 * file system) may still be opened for writing. */
bool bdev_allow_write_mounted = true;

} // namespace

/* Opening and closing: the first open of a whole disk opens it at its
 * driver (and rescans when asked to); a partition's opens count on the
 * whole disk's. Opens and closes of a disk run under its open_mutex. */

namespace {

int blk_to_file_flags(blk_mode_t mode)
{
	// The order of the tests matters: read with write wins over the ioctl mode, which in turn wins
	// over plain write. O_RDONLY is 0, so the read branch exists to keep a read-only open away
	// from the warning.
	int flags = 0;
	if ((mode & (BLK_OPEN_READ | BLK_OPEN_WRITE)) == (BLK_OPEN_READ | BLK_OPEN_WRITE))
		flags |= O_RDWR;
	else if (mode & BLK_OPEN_WRITE_IOCTL)
		flags |= O_RDWR | O_WRONLY;
	else if (mode & BLK_OPEN_WRITE)
		flags |= O_WRONLY;
	else if (mode & BLK_OPEN_READ)
		flags |= O_RDONLY;
	else
		WARN_ON_ONCE(true);
	if (mode & BLK_OPEN_NDELAY)
		flags |= O_NDELAY;
	return flags | O_LARGEFILE;
}

int __init setup_bdev_allow_write_mounted(char *str)
{
	if (kstrtobool(str, &bdev_allow_write_mounted))
		pr_warn("Invalid option string for bdev_allow_write_mounted: '%s'\n", str);
	// Returning 1 tells the boot parameter code that the option was consumed. A malformed value
	// leaves the setting as it was.
	return 1;
}

/* Writers count up, write-restricting holders count down; the two never
 * meet. */
bool bdev_writes_blocked(struct block_device *bdev) { return bdev->bd_writers < 0; }
// Restricting holders stack: two of them bring bd_writers to -2, and writers are let in again
// after both have left.
void bdev_block_writes(struct block_device *bdev) { bdev->bd_writers--; }
void bdev_unblock_writes(struct block_device *bdev) { bdev->bd_writers++; }
// Conflicts matter only when bdev_allow_write_mounted is off. bdev_open asks this under open_mutex
// and records the access under the same hold, so no other open slips in between.
bool bdev_may_open(struct block_device *bdev, blk_mode_t mode)
{
	if (bdev_allow_write_mounted)
		return true;
	if ((mode & BLK_OPEN_WRITE) && bdev_writes_blocked(bdev))
		return false;
	if ((mode & BLK_OPEN_RESTRICT_WRITES) && bdev->bd_writers > 0)
		return false;
	return true;
}

// Restricting is tested first, so an opener that both writes and restricts counts as a restricting
// holder and is not blocked by itself.
void bdev_claim_write_access(struct block_device *bdev, blk_mode_t mode)
{
	if (bdev_allow_write_mounted)
		return;
	if (mode & BLK_OPEN_RESTRICT_WRITES)
		bdev_block_writes(bdev);
	else if (mode & BLK_OPEN_WRITE)
		bdev->bd_writers++;
}

// Reverses bdev_claim_write_access from the file's mode bits, since the open mode is no longer at
// hand. The caller holds the disk's open_mutex.
void bdev_yield_write_access_locked(struct file *bdev_file)
{
	if (bdev_allow_write_mounted)
		return;
	struct block_device *bdev = file_bdev(bdev_file);
	/* Given up with bdev_fput already. */
	if (bdev_file->private_data == bdev)
		return;
	if (bdev_file->f_mode & FM_WRITE_RESTRICTED)
		bdev_unblock_writes(bdev);
	else if (bdev_file->f_mode & FM_WRITE)
		bdev->bd_writers--;
}

// Runs when the last opener leaves. Dirty pages are written before the cache is dropped, otherwise
// their data would be lost.
void blkdev_flush_mapping(struct block_device *bdev)
{
	WARN_ON_ONCE(bdev->bd_holders);
	sync_blockdev(bdev);
	if (bdev->bd_mapping->nrpages) {
		/* A buffer kept for lookup would outlive its folio. */
		invalidate_bh_lrus();
		truncate_inode_pages(bdev->bd_mapping, 0);
	}
	write_inode_now(BD_INODE(bdev), true);
}

// Opens the whole disk first, so each open of a partition also holds one open of the disk. An
// empty partition gives -ENXIO, and the disk's open is undone.
int blkdev_get_part(struct block_device *part, blk_mode_t mode)
{
	struct gendisk *disk = part->bd_disk;
	int ret = blkdev_get_whole(bdev_whole(part), mode);
	if (ret)
		return ret;
	if (!bdev_nr_sectors(part)) {
		blkdev_put_whole(bdev_whole(part));
		return -ENXIO;
	}
	if (!atomic_read(&part->bd_openers)) {
		disk->open_partitions++;
		set_init_blocksize(part);
	}
	atomic_inc(&part->bd_openers);
	return 0;
}

// Mirror of blkdev_get_part: the partition's cache is flushed while the whole disk is still open,
// because the write-back needs the driver.
void blkdev_put_part(struct block_device *part)
{
	if (atomic_dec_and_test(&part->bd_openers)) {
		blkdev_flush_mapping(part);
		part->bd_disk->open_partitions--;
	}
	blkdev_put_whole(bdev_whole(part));
}

} // namespace

extern "C" {

struct block_device *file_bdev(struct file *bdev_file) { return I_BDEV(bdev_file->f_mapping->host); }

int block_size(struct block_device *bdev) { return 1 << BD_INODE(bdev)->i_blkbits; }

bool bdev_read_only(struct block_device *bdev)
{
	return (atomic_read(&bdev->__bd_flags) & BD_READ_ONLY) || get_disk_ro(bdev->bd_disk);
}

// Finds a device by number and returns it with a device reference but not opened; release it with
// blkdev_put_no_open. If the first lookup fails, a driver module is requested and the lookup
// repeated once.
struct block_device *blkdev_get_no_open(dev_t dev)
{
	struct inode *inode = ilookup(blockdev_superblock, dev);
	if (!inode) {
		blk_request_module(dev);
		inode = ilookup(blockdev_superblock, dev);
		if (inode)
			pr_warn_ratelimited("block device autoloading is deprecated and will be removed.\n");
		if (!inode)
			return nullptr;
	}
	struct block_device *bdev = I_BDEV(inode);
	/* A device being torn down is not handed out. */
	if (!kobject_get_unless_zero(&bdev->bd_device.kobj))
		bdev = nullptr;
	// The inode reference served just to reach the device; the device reference taken above is
	// what the caller keeps.
	iput(inode);
	return bdev;
}

void blkdev_put_no_open(struct block_device *bdev) { put_device(&bdev->bd_device); }

// Picks the largest block size, up to a page, that divides the device size. With 512-byte logical
// blocks and a size of 1049600 bytes, 512 is doubled to 1024, where the size has that bit set, so
// i_blkbits becomes 10.
void set_init_blocksize(struct block_device *bdev)
{
	unsigned int bsize = bdev_logical_block_size(bdev);
	loff_t size = i_size_read(BD_INODE(bdev));
	while (bsize < PAGE_SIZE) {
		if (size & bsize)
			break;
		bsize <<= 1;
	}
	BD_INODE(bdev)->i_blkbits = (u8)__builtin_ctz(bsize);
}

// The driver's open runs on every call, not just for the first opener, and blkdev_put_whole calls
// release to match. The caller holds open_mutex.
int blkdev_get_whole(struct block_device *bdev, blk_mode_t mode)
{
	struct gendisk *disk = bdev->bd_disk;
	if (disk->fops && disk->fops->open) {
		int ret = disk->fops->open(disk, mode);
		if (ret) {
			/* Removed media leaves no stale partitions behind. */
			if (ret == -ENOMEDIUM && test_bit(GD_NEED_PART_SCAN, &disk->state))
				bdev_disk_changed(disk, true);
			return ret;
		}
	}
	if (!atomic_read(&bdev->bd_openers))
		set_init_blocksize(bdev);
	atomic_inc(&bdev->bd_openers);
	if (test_bit(GD_NEED_PART_SCAN, &disk->state)) {
		int ret = bdev_disk_changed(disk, false);
		// A failed partition scan fails the open only for callers that asked for a strict scan;
		// the others still get the disk.
		if (ret && (mode & BLK_OPEN_STRICT_SCAN)) {
			blkdev_put_whole(bdev);
			return ret;
		}
	}
	return 0;
}

void blkdev_put_whole(struct block_device *bdev)
{
	if (atomic_dec_and_test(&bdev->bd_openers))
		blkdev_flush_mapping(bdev);
	if (bdev->bd_disk->fops && bdev->bd_disk->fops->release)
		bdev->bd_disk->fops->release(bdev->bd_disk);
}

int bdev_permission(dev_t dev, blk_mode_t mode, void *holder)
{
	int ret = devcgroup_check_permission(DEVCG_DEV_BLOCK, MAJOR(dev), MINOR(dev),
					     ((mode & BLK_OPEN_READ) ? DEVCG_ACC_READ : 0) |
						     ((mode & BLK_OPEN_WRITE) ? DEVCG_ACC_WRITE : 0));
	if (ret)
		return ret;
	// Restricting other writers needs a holder to answer for it, so that mode without one is
	// refused.
	if ((mode & BLK_OPEN_RESTRICT_WRITES) && !holder)
		return -EINVAL;
	if (WARN_ON_ONCE(IS_ERR(holder)))
		return -EINVAL;
	return 0;
}

// Opens bdev for bdev_file. On success the file carries the holder in private_data, from which
// bdev_release knows what to undo. On failure the claim, the mutex and the event block are given
// back here, while the device reference stays with the caller.
int bdev_open(struct block_device *bdev, blk_mode_t mode, void *holder, const struct blk_holder_ops *hops,
	      struct file *bdev_file)
{
	struct gendisk *disk = bdev->bd_disk;
	int ret;
	if (holder) {
		mode |= BLK_OPEN_EXCL;
		// The claim is reserved before open_mutex is taken, as this may sleep until another
		// claimer finishes, and that one may itself need the mutex.
		ret = bd_prepare_to_claim(bdev, holder, hops);
		if (ret)
			return ret;
	} else if (WARN_ON_ONCE(mode & BLK_OPEN_EXCL)) {
		return -EIO;
	}
	bool unblock_events = true;
	disk_block_events(disk);
	mutex_lock(&disk->open_mutex);
	ret = -ENXIO;
	// Checked under open_mutex, so a disk that was taken down after the lookup is refused with
	// -ENXIO.
	if (!disk_live(disk))
		goto abort_claiming;
	ret = -EBUSY;
	if (!bdev_may_open(bdev, mode))
		goto abort_claiming;
	if (bdev_is_partition(bdev))
		ret = blkdev_get_part(bdev, mode);
	else
		ret = blkdev_get_whole(bdev, mode);
	if (ret)
		goto abort_claiming;
	bdev_claim_write_access(bdev, mode);
	if (holder) {
		bd_finish_claiming(bdev, holder, hops);
		/* An exclusive writer keeps polling off while it holds the
		 * disk, if the disk asks for that. */
		if ((mode & BLK_OPEN_WRITE) && !(atomic_read(&bdev->__bd_flags) & BD_WRITE_HOLDER) &&
		    (disk->event_flags & DISK_EVENT_FLAG_BLOCK_ON_EXCL_WRITE)) {
			// The flag records that one event block is still outstanding. Testing it above keeps
			// repeated claims by the same holder from leaving a second one behind.
			atomic_or(BD_WRITE_HOLDER, &bdev->__bd_flags);
			unblock_events = false;
		}
	}
	mutex_unlock(&disk->open_mutex);
	if (unblock_events)
		disk_unblock_events(disk);

	bdev_file->f_flags |= O_LARGEFILE;
	bdev_file->f_mode |= FM_CAN_ODIRECT;
	if (mode & BLK_OPEN_RESTRICT_WRITES)
		bdev_file->f_mode |= FM_WRITE_RESTRICTED;
	bdev_file->f_mapping = bdev->bd_mapping;
	// Samples the write-back error state, so a later sync on this file reports errors that arise
	// after the open.
	bdev_file->f_wb_err = errseq_sample(&bdev_file->f_mapping->wb_err);
	bdev_file->private_data = holder;
	return 0;

abort_claiming:
	if (holder)
		bd_abort_claiming(bdev, holder);
	mutex_unlock(&disk->open_mutex);
	disk_unblock_events(disk);
	return ret;
}

// Returns an open file or an error pointer. The device reference from the lookup passes to the
// file and is dropped by bdev_release.
struct file *bdev_file_open_by_dev(dev_t dev, blk_mode_t mode, void *holder, const struct blk_holder_ops *hops)
{
	int ret = bdev_permission(dev, mode, holder);
	if (ret)
		return static_cast<struct file *>(ERR_PTR(ret));
	struct block_device *bdev = blkdev_get_no_open(dev);
	if (!bdev)
		return static_cast<struct file *>(ERR_PTR(-ENXIO));
	struct file *bdev_file =
		alloc_file_pseudo_noaccount(BD_INODE(bdev), blockdev_mnt, "", blk_to_file_flags(mode), &def_blk_fops);
	if (IS_ERR(bdev_file)) {
		blkdev_put_no_open(bdev);
		return bdev_file;
	}
	// The pseudo file's dentry consumes an inode reference when it goes away. This provides it,
	// and it is taken only once the file exists.
	ihold(BD_INODE(bdev));
	ret = bdev_open(bdev, mode, holder, hops, bdev_file);
	if (ret) {
		/* Release then drops only the lookup reference. */
		bdev_file->private_data = ERR_PTR(ret);
		fput(bdev_file);
		return static_cast<struct file *>(ERR_PTR(ret));
	}
	return bdev_file;
}

struct file *bdev_file_open_by_path(const char *path, blk_mode_t mode, void *holder,
				    const struct blk_holder_ops *hops)
{
	dev_t dev;
	int error = lookup_bdev(path, &dev);
	if (error)
		return static_cast<struct file *>(ERR_PTR(error));
	struct file *file = bdev_file_open_by_dev(dev, mode, holder, hops);
	// Read-only is judged after the open, and a writer is turned away with -EACCES by putting the
	// file, which undoes the whole open.
	if (!IS_ERR(file) && (mode & BLK_OPEN_WRITE) && bdev_read_only(file_bdev(file))) {
		fput(file);
		return static_cast<struct file *>(ERR_PTR(-EACCES));
	}
	return file;
}

// private_data tells the cases apart: an error pointer means the open failed, null an open without
// a holder, the device itself a claim already given up, and any other value a live holder.
void bdev_release(struct file *bdev_file)
{
	struct block_device *bdev = file_bdev(bdev_file);
	void *holder = bdev_file->private_data;
	struct gendisk *disk = bdev->bd_disk;
	if (IS_ERR(holder))
		goto put_no_open;
	// A first sync without open_mutex, so the long write-back does not stall other opens. The
	// count is read without the lock, and the final flush under the mutex still covers what is
	// left.
	if (atomic_read(&bdev->bd_openers) == 1)
		sync_blockdev(bdev);
	mutex_lock(&disk->open_mutex);
	bdev_yield_write_access_locked(bdev_file);
	/* A file given up with bdev_fput ended its claim already. */
	if (holder && holder != bdev)
		bd_end_claim(bdev, holder);
	/* A media change noticed while it was open is looked at now. */
	disk_flush_events(disk, DISK_EVENT_MEDIA_CHANGE);
	if (bdev_is_partition(bdev))
		blkdev_put_part(bdev);
	else
		blkdev_put_whole(bdev);
	mutex_unlock(&disk->open_mutex);
put_no_open:
	blkdev_put_no_open(bdev);
}

/* Whether the device writes atomically: the queue says so and a
 * partition starts on the atomic boundary. */
static bool bdev_can_atomic_write(struct block_device *bdev)
{
	const struct queue_limits *lim = &bdev_get_queue(bdev)->limits;
	if (!lim->atomic_write_unit_min)
		return false;
	if (bdev_is_partition(bdev)) {
		unsigned int align = lim->atomic_write_unit_min > lim->atomic_write_hw_boundary ?
					     lim->atomic_write_unit_min :
					     lim->atomic_write_hw_boundary;
		// With a unit of 4096 bytes and no larger boundary the start must be a multiple of 8
		// sectors: 2048 passes, 63 does not.
		if (bdev->bd_start_sect % (align >> 9))
			return false;
	}
	return true;
}

void bdev_statx(const struct path *path, struct kstat *stat, u32 request_mask)
{
	if (!(request_mask & (STATX_DIOALIGN | STATX_WRITE_ATOMIC)))
		return;
	/* The node's device number, not the node's own inode. */
	struct block_device *bdev = blkdev_get_no_open(d_backing_inode(path->dentry)->i_rdev);
	if (!bdev)
		return;
	const struct queue_limits *lim = &bdev_get_queue(bdev)->limits;
	if (request_mask & STATX_DIOALIGN) {
		// dma_alignment is a mask, so 511 is reported as 512.
		stat->dio_mem_align = lim->dma_alignment + 1;
		stat->dio_offset_align = bdev_logical_block_size(bdev);
		stat->result_mask |= STATX_DIOALIGN;
	}
	if ((request_mask & STATX_WRITE_ATOMIC) && bdev_can_atomic_write(bdev))
		generic_fill_statx_atomic_writes(stat, lim->atomic_write_unit_min, lim->atomic_write_unit_max);
	blkdev_put_no_open(bdev);
}

void bdev_yield_write_access(struct file *bdev_file)
{
	if (bdev_allow_write_mounted)
		return;
	struct block_device *bdev = file_bdev(bdev_file);
	Guard<struct mutex> g(&bdev->bd_disk->open_mutex);
	bdev_yield_write_access_locked(bdev_file);
}

// Gives up the claim and write access now, though other references may delay the actual release.
// Opens without a holder skip this and are undone by bdev_release.
void bdev_fput(struct file *bdev_file)
{
	if (WARN_ON_ONCE(bdev_file->f_op != &def_blk_fops))
		return;
	if (bdev_file->private_data) {
		struct block_device *bdev = file_bdev(bdev_file);
		Guard<struct mutex> g(&bdev->bd_disk->open_mutex);
		// Write access must be yielded before private_data is set to the device, since that value
		// makes the yield return early.
		bdev_yield_write_access_locked(bdev_file);
		if (bdev_file->private_data != bdev) {
			bd_end_claim(bdev, bdev_file->private_data);
			bdev_file->private_data = bdev;
		}
	}
	fput(bdev_file);
}

// Follows symbolic links to a block node and yields its number. *dev is written only on success.
int lookup_bdev(const char *pathname, dev_t *dev)
{
	if (!pathname || !*pathname)
		return -EINVAL;
	struct path path;
	int error = kern_path(pathname, LOOKUP_FOLLOW, &path);
	if (error)
		return error;
	struct inode *inode = d_backing_inode(path.dentry);
	error = -ENOTBLK;
	if (!S_ISBLK(inode->i_mode))
		goto out_path_put;
	error = -EACCES;
	if (!may_open_dev(&path))
		goto out_path_put;
	*dev = inode->i_rdev;
	error = 0;
out_path_put:
	path_put(&path);
	return error;
}

int set_blocksize(struct file *file, int size)
{
	struct inode *inode = file->f_mapping->host;
	struct block_device *bdev = I_BDEV(inode);
	// Accepts powers of two from 512 to the page size. 1536 fails, as 1536 & 1535 is 1024.
	if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1)))
		return -EINVAL;
	if ((unsigned int)size < bdev_logical_block_size(bdev))
		return -EINVAL;
	if (!file->private_data)
		return -EINVAL;
	if (inode->i_blkbits == __builtin_ctz((unsigned int)size))
		return 0;
	// Both locks keep writers and page-cache fills out while the block size changes. Dirty data
	// goes to disk first, because the cache is thrown away.
	inode_lock(inode);
	down_write(&inode->i_mapping->invalidate_lock);
	sync_blockdev(bdev);
	/* No buffer of the old size may be found again. */
	invalidate_bh_lrus();
	truncate_inode_pages(inode->i_mapping, 0);
	inode->i_blkbits = (u8)__builtin_ctz((unsigned int)size);
	truncate_inode_pages(inode->i_mapping, 0);
	up_write(&inode->i_mapping->invalidate_lock);
	inode_unlock(inode);
	return 0;
}

// Returns the size, or 0 on failure, unlike set_blocksize, so callers must test for zero. The
// super block's fields change only when the device accepted the size.
int sb_set_blocksize(struct super_block *sb, int size)
{
	if (!sb->s_bdev_file || set_blocksize(sb->s_bdev_file, size))
		return 0;
	sb->s_blocksize = size;
	sb->s_blocksize_bits = __builtin_ctz(size);
	return size;
}

int sb_min_blocksize(struct super_block *sb, int size)
{
	int minsize = (int)bdev_logical_block_size(sb->s_bdev);
	if (size < minsize)
		size = minsize;
	return sb_set_blocksize(sb, size);
}

int sync_blockdev(struct block_device *bdev) { return bdev ? filemap_write_and_wait(bdev->bd_mapping) : 0; }

int sync_blockdev_nowait(struct block_device *bdev) { return bdev ? filemap_flush(bdev->bd_mapping) : 0; }

int sync_blockdev_range(struct block_device *bdev, loff_t lstart, loff_t lend)
{
	return filemap_write_and_wait_range(bdev->bd_mapping, lstart, lend);
}

// An exclusive opener may drop the range outright. Others take a temporary claim, with this
// function's own address as a unique holder, so that no one can claim the device meanwhile; it is
// aborted and never finished.
int truncate_bdev_range(struct block_device *bdev, blk_mode_t mode, loff_t lstart, loff_t lend)
{
	if (mode & BLK_OPEN_EXCL) {
		truncate_inode_pages_range(bdev->bd_mapping, lstart, lend);
		return 0;
	}
	/* Someone holding the device exclusively keeps its cache: only
	 * what can be dropped is. */
	if (bd_prepare_to_claim(bdev, (void *)truncate_bdev_range, nullptr))
		return invalidate_inode_pages2_range(bdev->bd_mapping, (pgoff_t)(lstart >> PAGE_SHIFT),
						     (pgoff_t)(lend >> PAGE_SHIFT));
	truncate_inode_pages_range(bdev->bd_mapping, lstart, lend);
	bd_abort_claiming(bdev, (void *)truncate_bdev_range);
	return 0;
}

long nr_blockdev_pages(void)
{
	long ret = 0;
	/* Before the block-device file system exists no device caches a
	 * page (a host program may never create it). */
	if (!blockdev_superblock)
		return 0;
	Guard<spinlock_t> g(&blockdev_superblock->s_inode_list_lock);
	struct inode *inode;
	list_for_each_entry(inode, &blockdev_superblock->s_inodes, i_sb_list)
		ret += (long)inode->i_mapping->nrpages;
	return ret;
}

// Called once to start write-back and again with wait set, it syncs every open device. Inodes
// being freed, still new or without pages are skipped.
void sync_bdevs(bool wait)
{
	struct inode *inode, *old_inode = nullptr;
	spin_lock(&blockdev_superblock->s_inode_list_lock);
	list_for_each_entry(inode, &blockdev_superblock->s_inodes, i_sb_list)
	{
		struct address_space *mapping = inode->i_mapping;
		spin_lock(&inode->i_lock);
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || !mapping->nrpages) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		spin_unlock(&inode->i_lock);
		// The grabbed reference keeps the inode on the list while the list lock is dropped for
		// I/O, so the walk can go on from it.
		if (!igrab(inode))
			continue;
		spin_unlock(&blockdev_superblock->s_inode_list_lock);
		/* The previous inode is released only now, outside the list
		 * lock, which keeps this one's place in the list. */
		iput(old_inode);
		old_inode = inode;
		struct block_device *bdev = I_BDEV(inode);
		if (bdev->bd_disk) {
			Guard<struct mutex> g(&bdev->bd_disk->open_mutex);
			// open_mutex keeps the last close from running meanwhile; a device without openers was
			// already flushed by that close.
			if (atomic_read(&bdev->bd_openers)) {
				if (wait)
					filemap_fdatawait_keep_errors(inode->i_mapping);
				else
					filemap_fdatawrite(inode->i_mapping);
			}
		}
		spin_lock(&blockdev_superblock->s_inode_list_lock);
	}
	spin_unlock(&blockdev_superblock->s_inode_list_lock);
	iput(old_inode);
}

} // extern "C"

__setup("bdev_allow_write_mounted=", setup_bdev_allow_write_mounted);
