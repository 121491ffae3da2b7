// fsync through the ring. It always blocks, so it runs in the worker
// pool; its error is only reported, so requests linked behind it run.
#include <korvu/errno.h>
#include <korvu/fs_file.h>

#include "io_uring.h"

struct io_sync {
	struct file *file;
	loff_t len;
	loff_t off;
	int flags;
};

int io_fsync_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_sync *sync = io_kiocb_to_cmd<struct io_sync>(req);

	if (unlikely(sqe->addr || sqe->buf_index || sqe->splice_fd_in))
		return -EINVAL;
	sync->flags = (int)READ_ONCE(sqe->fsync_flags);
	if (unlikely(sync->flags & ~IORING_FSYNCF_DATASYNC))
		return -EINVAL;
	sync->off = (loff_t)READ_ONCE(sqe->off);
	if (sync->off < 0)
		return -EINVAL;
	sync->len = READ_ONCE(sqe->len);
	req->flags |= REQ_F_FORCE_ASYNC;
	return 0;
}

int io_fsync(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_sync *sync = io_kiocb_to_cmd<struct io_sync>(req);
	loff_t end = sync->off + sync->len;
	int ret;

	if (issue_flags & IO_URING_F_NONBLOCK)
		return -EAGAIN;
	ret = vfs_fsync_range(req->file, sync->off, end > 0 ? end : OFFSET_MAX, sync->flags & IORING_FSYNCF_DATASYNC);
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}
