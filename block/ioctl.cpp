/* The control commands of block-device files: sizes and block sizes,
 * read-only state, rereading and editing the partition table, flushing
 * the cache, discarding and zeroing ranges. What none of these knows goes
 * to the driver. */
#include <korvu/bio.h>
#include <korvu/backing-dev.h>
#include <korvu/blkdev.h>
#include <korvu/capability.h>
#include <korvu/compat.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/pagemap.h>
#include <korvu/sched/signal.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/blkdev.h>

namespace {

// Answers control commands on an open block device. The native and the 32-bit entry point each
// handle some commands themselves, such as those that need the open file or another integer width,
// and pass the rest to one shared switch. That switch returns -ENOIOCTLCMD for a command it does
// not know, and only then is the driver asked. Discard, zeroing and secure erase share two
// helpers: one checks the byte range, takes two locks and drops the cached pages, the other
// releases the locks once the device is done.
template <typename T> int put_val(void __user *argp, T val) { return put_user(val, static_cast<T __user *>(argp)); }

int blkpg_do_ioctl(struct block_device *bdev, struct blkpg_partition __user *upart, int op)
{
	struct gendisk *disk = bdev->bd_disk;
	struct blkpg_partition p;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (copy_from_user(&p, upart, sizeof(p)))
		return -EFAULT;
	if (bdev_is_partition(bdev) || p.pno <= 0)
		return -EINVAL;
	// Deleting needs only the partition number, so start and length are not checked and may hold
	// anything.
	if (op == PARTOP_DELETE)
		return bdev_del_partition(disk, p.pno);
	long long lbs = bdev_logical_block_size(bdev);
	if (p.start < 0 || p.length <= 0 || p.start + p.length < 0 || (p.start % lbs) || (p.length % lbs))
		return -EINVAL;
	// Bytes become 512-byte sectors: a start of 1048576 and a length of 4096 give 2048 and 8. The
	// partition may end exactly at the capacity but not past it.
	sector_t start = (sector_t)p.start >> 9, length = (sector_t)p.length >> 9;
	sector_t capacity = get_capacity(disk);
	if (start >= capacity || start + length > capacity)
		return -EINVAL;
	switch (op) {
	case PARTOP_ADD:
		return bdev_add_partition(disk, p.pno, start, length);
	case PARTOP_RESIZE:
		return bdev_resize_partition(disk, p.pno, start, length);
	default:
		return -EINVAL;
	}
}

int blkpg_ioctl(struct block_device *bdev, struct blkpg_ioctl_arg __user *arg)
{
	struct blkpg_ioctl_arg a;
	if (copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	return blkpg_do_ioctl(bdev, static_cast<struct blkpg_partition __user *>(a.data), a.op);
}

int blkdev_flushbuf(struct block_device *bdev)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	// The holder lock keeps bd_holder_ops in place while it is read and called; both branches end
	// with it released.
	mutex_lock(&bdev->bd_holder_lock);
	if (bdev->bd_holder_ops && bdev->bd_holder_ops->sync) {
		/* The callback drops the holder lock. */
		bdev->bd_holder_ops->sync(bdev);
	} else {
		mutex_unlock(&bdev->bd_holder_lock);
		sync_blockdev(bdev);
	}
	// Has to follow the sync: invalidation drops clean pages only, so dirty ones would stay
	// cached.
	invalidate_bdev(bdev);
	return 0;
}

int blkdev_roset(struct block_device *bdev, unsigned int cmd, unsigned long arg)
{
	int n;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (get_user(n, (int __user *)arg))
		return -EFAULT;
	// The driver goes first and can refuse, in which case the flag stays as it was.
	if (bdev->bd_disk->fops && bdev->bd_disk->fops->set_read_only) {
		int ret = bdev->bd_disk->fops->set_read_only(bdev, n);
		if (ret)
			return ret;
	}
	if (n)
		atomic_or(BD_READ_ONLY, &bdev->__bd_flags);
	else
		atomic_and(~BD_READ_ONLY, &bdev->__bd_flags);
	return 0;
}

/* The range of a discard or zeroing command, checked and its cache
 * dropped; the caller unlocks. */
int range_prepare(struct block_device *bdev, blk_mode_t mode, u64 start, u64 len, u64 align)
{
	u64 end;
	// The sum is checked for wrapping before it is compared with the device size, or a huge start
	// could wrap to a small end and pass.
	if ((start % align) || (len % align) || !len || __builtin_add_overflow(start, len, &end) ||
	    end > (u64)bdev_nr_bytes(bdev))
		return -EINVAL;
	struct inode *inode = bdev->bd_mapping->host;
	inode_lock(inode);
	// After a successful return both locks stay held until range_finish, so that no page of the
	// range is read back into the cache while the device changes it.
	down_write(&bdev->bd_mapping->invalidate_lock);
	// The end passed is the last byte, not one past it: start 4096 and length 8192 give 12287.
	int err = truncate_bdev_range(bdev, mode, (loff_t)start, (loff_t)(start + len - 1));
	// On failure nothing stays locked, so callers return at once without calling range_finish.
	if (err) {
		up_write(&bdev->bd_mapping->invalidate_lock);
		inode_unlock(inode);
	}
	return err;
}

void range_finish(struct block_device *bdev)
{
	up_write(&bdev->bd_mapping->invalidate_lock);
	inode_unlock(bdev->bd_mapping->host);
}

int blk_ioctl_discard(struct block_device *bdev, blk_mode_t mode, unsigned long arg)
{
	u64 range[2];
	if (copy_from_user(range, (void __user *)arg, sizeof(range)))
		return -EFAULT;
	if (!bdev_get_queue(bdev)->limits.max_discard_sectors)
		return -EOPNOTSUPP;
	if (!(mode & BLK_OPEN_WRITE))
		return -EBADF;
	if (bdev_read_only(bdev))
		return -EPERM;
	int err = range_prepare(bdev, mode, range[0], range[1], bdev_logical_block_size(bdev));
	if (err)
		return err;
	sector_t sector = range[0] >> 9, nr_sects = range[1] >> 9;
	// The range goes out as a chain of bios. prev is the newest one, not yet submitted; submitting
	// it last and waiting for it waits for the whole chain.
	struct bio *prev = nullptr, *bio;
	struct blk_plug plug;
	blk_start_plug(&plug);
	while ((bio = blk_alloc_discard_bio(bdev, &sector, &nr_sects, GFP_KERNEL))) {
		// A killed caller still waits for the bios already sent, since the locks must not be
		// dropped while they run. The new bio was never submitted, so it is only put.
		if (fatal_signal_pending(current)) {
			bio_put(bio);
			if (prev) {
				submit_bio_wait(prev);
				bio_put(prev);
			}
			err = -EINTR;
			goto out;
		}
		prev = bio_chain_and_submit(prev, bio);
	}
	if (prev) {
		err = submit_bio_wait(prev);
		// Discard is advisory, so a device that turns it down at this point does not make the
		// command fail.
		if (err == -EOPNOTSUPP)
			err = 0;
		bio_put(prev);
	}
out:
	blk_finish_plug(&plug);
	range_finish(bdev);
	return err;
}

int blk_ioctl_zeroout(struct block_device *bdev, blk_mode_t mode, unsigned long arg)
{
	u64 range[2];
	if (!(mode & BLK_OPEN_WRITE))
		return -EBADF;
	if (copy_from_user(range, (void __user *)arg, sizeof(range)))
		return -EFAULT;
	int err = range_prepare(bdev, mode, range[0], range[1], 512);
	if (err)
		return err;
	/* Misaligned to the logical block, the range fails here rather than
	 * at the device. */
	err = blkdev_issue_zeroout(bdev, range[0] >> 9, range[1] >> 9, GFP_KERNEL,
				   BLKDEV_ZERO_NOUNMAP | BLKDEV_ZERO_KILLABLE);
	range_finish(bdev);
	return err;
}

int blk_ioctl_secure_erase(struct block_device *bdev, blk_mode_t mode, void __user *argp)
{
	u64 range[2];
	if (!(mode & BLK_OPEN_WRITE))
		return -EBADF;
	if (!bdev_get_queue(bdev)->limits.max_secure_erase_sectors)
		return -EOPNOTSUPP;
	if (copy_from_user(range, argp, sizeof(range)))
		return -EFAULT;
	int err = range_prepare(bdev, mode, range[0], range[1], 512);
	if (err)
		return err;
	// Unlike in the plain discard, -EOPNOTSUPP goes back to the caller here: data that was meant
	// to be erased may still be there.
	err = blkdev_issue_secure_erase(bdev, range[0] >> 9, range[1] >> 9, GFP_KERNEL);
	range_finish(bdev);
	return err;
}

/* Reservations are the whole disk's and need the right to change it;
 * no driver here keeps them, so an allowed caller learns that. */
int blkdev_pr_allowed(struct block_device *bdev, blk_mode_t mode)
{
	if (bdev_is_partition(bdev))
		return -EPERM;
	if (!capable(CAP_SYS_ADMIN) && !(mode & BLK_OPEN_WRITE))
		return -EPERM;
	/* Until drivers keep persistent reservations: no pr_ops. */
	return -EOPNOTSUPP;
}

int blkdev_bszset(struct file *file, blk_mode_t mode, int __user *argp)
{
	int n;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (!argp)
		return -EINVAL;
	if (get_user(n, argp))
		return -EFAULT;
	// This file already holds the device exclusively, so no further exclusive open is needed to
	// keep others out.
	if (mode & BLK_OPEN_EXCL)
		return set_blocksize(file, n);
	/* Anyone else's exclusive open keeps the block size. */
	struct file *excl = bdev_file_open_by_dev(file_bdev(file)->bd_dev, mode, &n, nullptr);
	// A failed open reads as busy, whatever its cause. The address of n serves as the holder key,
	// which no other running call can share.
	if (IS_ERR(excl))
		return -EBUSY;
	int ret = set_blocksize(excl, n);
	fput(excl);
	return ret;
}

int blkdev_getgeo(struct block_device *bdev, void __user *argp)
{
	struct gendisk *disk = bdev->bd_disk;
	if (!argp)
		return -EINVAL;
	if (!disk->fops || !disk->fops->getgeo)
		return -ENOTTY;
	// Zeroed first, so that fields the driver leaves alone reach the caller as 0 and not as old
	// stack contents.
	struct hd_geometry geo = {};
	geo.start = (unsigned long)bdev->bd_start_sect;
	int ret = disk->fops->getgeo(bdev, &geo);
	if (ret)
		return ret;
	return copy_to_user(argp, &geo, sizeof(geo)) ? -EFAULT : 0;
}

int blkdev_driver_ioctl(struct block_device *bdev, blk_mode_t mode, unsigned int cmd, unsigned long arg)
{
	if (bdev->bd_disk->fops && bdev->bd_disk->fops->ioctl)
		return bdev->bd_disk->fops->ioctl(bdev, mode, cmd, arg);
	return -ENOTTY;
}

} // namespace

extern "C" {

// Both entry points pass the same user address as arg and argp, so a command may read through
// either; those that take a plain number use arg. -ENOIOCTLCMD means that the command is unknown
// here, and any other result is final.
int blkdev_common_ioctl(struct block_device *bdev, blk_mode_t mode, unsigned int cmd, unsigned long arg,
			void *argp)
{
	struct request_queue *q = bdev_get_queue(bdev);
	switch (cmd) {
	case BLKCMD_FLUSH_BUF:
		return blkdev_flushbuf(bdev);
	case BLKCMD_SET_RO:
		return blkdev_roset(bdev, cmd, arg);
	case BLKCMD_DISCARD:
		return blk_ioctl_discard(bdev, mode, arg);
	case BLKCMD_ZERO_OUT:
		return blk_ioctl_zeroout(bdev, mode, arg);
	case BLKCMD_SECURE_DISCARD:
		return blk_ioctl_secure_erase(bdev, mode, argp);
	case BLKCMD_GET_DISKSEQ:
		return put_val<u64>(argp, bdev->bd_disk->diskseq);
	case BLKCMD_GET_RO:
		return put_val<int>(argp, bdev_read_only(bdev) ? 1 : 0);
	case BLKCMD_GET_LBS:
		return put_val<int>(argp, (int)bdev_logical_block_size(bdev));
	case BLKCMD_GET_PBS:
		return put_val<unsigned int>(argp, q->limits.physical_block_size);
	case BLKCMD_GET_IO_MIN:
		return put_val<unsigned int>(argp, q->limits.io_min);
	case BLKCMD_GET_IO_OPT:
		return put_val<unsigned int>(argp, q->limits.io_opt);
	case BLKCMD_GET_ALIGN_OFF:
		return put_val<int>(argp, bdev_alignment_offset(bdev));
	case BLKCMD_GET_DISCARD_ZEROES:
		return put_val<unsigned int>(argp, 0);
	case BLKCMD_GET_MAX_SECT:
		// Capped rather than cut to 16 bits: 70000 gives 65535, where a bare cast would give 4464.
		return put_val<unsigned short>(argp,
					       (unsigned short)(q->limits.max_sectors > 65535 ? 65535 : q->limits.max_sectors));
	case BLKCMD_GET_ROTATIONAL:
		return put_val<unsigned short>(argp, (q->limits.features & QUEUE_FEAT_ROTATIONAL) ? 1 : 0);
	case BLKCMD_REREAD_PART:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (bdev_is_partition(bdev))
			return -EINVAL;
		return disk_scan_partitions(bdev->bd_disk, mode | BLK_OPEN_STRICT_SCAN);
	case BLKCMD_SET_RA:
	case BLKCMD_SET_FS_RA:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		// Sectors become whole pages, rounded down: with 4096-byte pages, 256 is stored as 32 and
		// reads back as 256, while 7 is stored as 0. The value belongs to the disk, so its
		// partitions share it.
		bdev->bd_disk->bdi->ra_pages = (arg * 512) / PAGE_SIZE;
		return 0;
	case BLKCMD_GET_ZONE_SIZE:
		// chunk_sectors is a zone size only on zoned devices; others report 0.
		return put_val<u32>(argp, (q->limits.features & QUEUE_FEAT_ZONED) ? q->limits.chunk_sectors : 0);
	case BLKCMD_GET_NR_ZONES:
		return put_val<u32>(argp, bdev->bd_disk->nr_zones);
	case BLKCMD_REPORT_ZONES:
		return blkdev_report_zones_ioctl(bdev, cmd, arg);
	case BLKCMD_RESET_ZONE:
	case BLKCMD_OPEN_ZONE:
	case BLKCMD_CLOSE_ZONE:
	case BLKCMD_FINISH_ZONE:
		return blkdev_zone_mgmt_ioctl(bdev, mode, cmd, arg);
	case BLKCMD_TRACE_START:
	case BLKCMD_TRACE_STOP:
	case BLKCMD_TRACE_TEARDOWN:
		/* Until block tracing: nothing can be traced. */
		return -ENOTTY;
	case PRCMD_REGISTER:
	case PRCMD_RESERVE:
	case PRCMD_RELEASE:
	case PRCMD_PREEMPT:
	case PRCMD_PREEMPT_ABORT:
	case PRCMD_CLEAR:
		return blkdev_pr_allowed(bdev, mode);
	default:
		return -ENOIOCTLCMD;
	}
}

long blkdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct block_device *bdev = I_BDEV(file->f_mapping->host);
	void __user *argp = (void __user *)arg;
	blk_mode_t mode = file_to_blk_mode(file);
	switch (cmd) {
	case BLKCMD_PARTITION:
		return blkpg_ioctl(bdev, static_cast<struct blkpg_ioctl_arg __user *>(argp));
	case BLKCMD_GET_BSZ:
		return put_val<int>(argp, block_size(bdev));
	case BLKCMD_SET_BSZ:
		return blkdev_bszset(file, mode, static_cast<int __user *>(argp));
	case BLKCMD_GET_SIZE64:
		return put_val<u64>(argp, (u64)bdev_nr_bytes(bdev));
	case BLKCMD_GET_SIZE:
		return put_val<unsigned long>(argp, (unsigned long)bdev_nr_sectors(bdev));
	case BLKCMD_GET_RA:
	case BLKCMD_GET_FS_RA:
		if (!argp)
			return -EINVAL;
		return put_val<long>(argp, (long)(bdev->bd_disk->bdi->ra_pages * PAGE_SIZE / 512));
	case BLKCMD_TRACE_SETUP:
		/* Until block tracing: nothing can be traced. */
		return -ENOTTY;
	case BLKCMD_GET_GEOMETRY:
		return blkdev_getgeo(bdev, argp);
	}
	int ret = blkdev_common_ioctl(bdev, mode, cmd, arg, argp);
	if (ret != -ENOIOCTLCMD)
		return ret;
	return blkdev_driver_ioctl(bdev, mode, cmd, arg);
}

long compat_blkdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct block_device *bdev = I_BDEV(file->f_mapping->host);
	void __user *argp = compat_ptr((compat_uptr_t)arg);
	blk_mode_t mode = file_to_blk_mode(file);
	switch (cmd) {
	case BLKCMD_GET_BSZ32:
		return put_val<int>(argp, (int)bdev_logical_block_size(bdev));
	case BLKCMD_SET_BSZ32:
		return blkdev_bszset(file, mode, static_cast<int __user *>(argp));
	case BLKCMD_GET_SIZE64_32:
		return put_val<u64>(argp, (u64)bdev_nr_bytes(bdev));
	case BLKCMD_GET_SIZE:
		// The 32-bit result holds at most 4294967295 sectors, so a device of 2 TiB or more gets an
		// error instead of a truncated size.
		if (bdev_nr_sectors(bdev) > 0xffffffffull)
			return -EFBIG;
		return put_val<u32>(argp, (u32)bdev_nr_sectors(bdev));
	case BLKCMD_GET_RA:
	case BLKCMD_GET_FS_RA:
		if (!argp)
			return -EINVAL;
		return put_val<u32>(argp, (u32)(bdev->bd_disk->bdi->ra_pages * PAGE_SIZE / 512));
	case BLKCMD_TRACE_SETUP32:
		return -ENOTTY;
	}
	// The converted pointer is passed as arg too, because some shared commands, discard among
	// them, read user memory through arg.
	int ret = blkdev_common_ioctl(bdev, mode, cmd, (unsigned long)argp, argp);
	// The driver gets the raw arg and has to convert it itself if the command takes a pointer.
	// Without a handler, -ENOIOCTLCMD goes back to the caller.
	if (ret == -ENOIOCTLCMD && bdev->bd_disk->fops && bdev->bd_disk->fops->compat_ioctl)
		ret = bdev->bd_disk->fops->compat_ioctl(bdev, mode, cmd, arg);
	return ret;
}

} // extern "C"
