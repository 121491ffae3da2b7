/* Commands a submission ring sends to a block device: an asynchronous
 * discard of a byte range, completed from its last bio. And the helper
 * drivers use as their 32-bit ioctl when arguments are plain pointers. */
#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/io_uring/cmd.h>
#include <korvu/pagemap.h>
#include <uapi/korvu/blkdev.h>

namespace {

/* What the command keeps while its bios run. */
struct blk_iou_cmd {
	int res;
	bool nowait;
};

int blkdev_cmd_discard(struct io_uring_cmd *cmd, struct block_device *bdev, u64 start, u64 len, bool nowait)
{
	struct blk_iou_cmd *bic = io_uring_cmd_to_pdu<struct blk_iou_cmd>(cmd);
	gfp_t gfp = nowait ? GFP_NOWAIT | __GFP_NOWARN : GFP_KERNEL;
	sector_t sector = start >> 9;
	sector_t nr_sects = len >> 9;
	struct bio *prev = nullptr, *bio;
	u64 end;

	if (!bdev_get_queue(bdev)->limits.max_discard_sectors)
		return -EOPNOTSUPP;
	if (!(file_to_blk_mode(cmd->file) & BLK_OPEN_WRITE))
		return -EBADF;
	if (bdev_read_only(bdev))
		return -EPERM;
	const u64 lbs = bdev_logical_block_size(bdev);
	if ((start | len) & (lbs - 1) || !len || __builtin_add_overflow(start, len, &end) ||
	    end > (u64)bdev_nr_bytes(bdev))
		return -EINVAL;
	int err = filemap_invalidate_pages(bdev->bd_mapping, (loff_t)start, (loff_t)(start + len - 1), nowait);
	if (err)
		return err;
	while ((bio = blk_alloc_discard_bio(bdev, &sector, &nr_sects, gfp))) {
		/* Without blocking only a range that one bio covers goes. */
		if (nowait) {
			if (nr_sects) {
				bio_put(bio);
				return -EAGAIN;
			}
			bio->bi_opf |= REQ_NOWAIT;
		}
		prev = bio_chain_and_submit(prev, bio);
	}
	if (!prev)
		return -EAGAIN;
	/* What could not be allocated is tried again, blocking. */
	if (nr_sects)
		bic->res = -EAGAIN;
	prev->bi_private = cmd;
	prev->bi_end_io = bio_cmd_bio_end_io;
	submit_bio(prev);
	return -EIOCBQUEUED;
}

} // namespace

extern "C" {

void blk_cmd_complete(struct io_uring_cmd *cmd, unsigned int issue_flags)
{
	struct blk_iou_cmd *bic = io_uring_cmd_to_pdu<struct blk_iou_cmd>(cmd);
	if (bic->res == -EAGAIN && bic->nowait)
		io_uring_cmd_issue_blocking(cmd);
	else
		io_uring_cmd_done(cmd, bic->res, 0, issue_flags);
}

void bio_cmd_bio_end_io(struct bio *bio)
{
	struct io_uring_cmd *cmd = static_cast<struct io_uring_cmd *>(bio->bi_private);
	struct blk_iou_cmd *bic = io_uring_cmd_to_pdu<struct blk_iou_cmd>(cmd);
	if (bio->bi_status && !bic->res)
		bic->res = blk_status_to_errno(bio->bi_status);
	io_uring_cmd_do_in_task_lazy(cmd, blk_cmd_complete);
	bio_put(bio);
}

int blkdev_uring_cmd(struct io_uring_cmd *cmd, unsigned int issue_flags)
{
	struct block_device *bdev = I_BDEV(cmd->file->f_mapping->host);
	struct blk_iou_cmd *bic = io_uring_cmd_to_pdu<struct blk_iou_cmd>(cmd);
	const struct io_uring_sqe *sqe = cmd->sqe;
	if (sqe->ioprio || sqe->__pad1 || sqe->len || sqe->rw_flags || sqe->file_index)
		return -EINVAL;
	bic->res = 0;
	bic->nowait = issue_flags & IO_URING_F_NONBLOCK;
	switch (cmd->cmd_op) {
	case BLOCK_URING_DISCARD:
		return blkdev_cmd_discard(cmd, bdev, sqe->addr, sqe->addr3, bic->nowait);
	}
	return -EINVAL;
}

int blkdev_compat_ptr_ioctl(struct block_device *bdev, blk_mode_t mode, unsigned int cmd, unsigned long arg)
{
	struct gendisk *disk = bdev->bd_disk;
	if (disk->fops && disk->fops->ioctl)
		return disk->fops->ioctl(bdev, mode, cmd, (unsigned long)compat_ptr((compat_uptr_t)arg));
	return -ENOIOCTLCMD;
}

} // extern "C"
