// fsync, sync_file_range, fallocate and ftruncate through the ring, and
// file and memory advice. Those that always block run in the worker
// pool; the sync and allocation errors are only reported, so requests
// linked behind them run.
#include <korvu/errno.h>
#include <korvu/fadvise.h>
#include <korvu/fs_file.h>
#include <korvu/fsnotify.h>
#include <korvu/mm.h>
#include <korvu/sched.h>

#include "../fs/open_internal.h"

#include "io_uring.h"

// Turns ring requests into the kernel's own sync, allocation, truncation and advice calls. Each
// operation is a pair: the prep function checks the submission entry and copies what it needs into
// the request's command area, and the issue function, run later, works from that copy and never
// looks at the entry again. Errors found in prep are returned directly, while the outcome of the
// call itself, good or bad, is stored with io_req_set_res under a return of IOU_OK.
struct io_sync {
	struct file *file;
	// For ftruncate this holds the new file size, not a length.
	loff_t len;
	loff_t off;
	int flags;
};

int io_fsync_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_sync *sync = io_kiocb_to_cmd<struct io_sync>(req);

	if (unlikely(sqe->addr || sqe->buf_index || sqe->splice_fd_in))
		return -EINVAL;
	// The entry lies in memory that user space can still write, so the flags are read once and the
	// check below tests the same copy that io_fsync uses.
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
	// Offset 4096 with length 8192 gives an end of 12288. Offset 0 with length 0 gives 0, which
	// the call below replaces with OFFSET_MAX, covering the whole file; at offset 4096 a length of
	// 0 leaves the end at 4096.
	loff_t end = sync->off + sync->len;
	int ret;

	if (issue_flags & IO_URING_F_NONBLOCK)
		return -EAGAIN;
	ret = vfs_fsync_range(req->file, sync->off, end > 0 ? end : OFFSET_MAX, sync->flags & IORING_FSYNCF_DATASYNC);
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

int io_sfr_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_sync *sync = io_kiocb_to_cmd<struct io_sync>(req);

	if (unlikely(sqe->addr || sqe->buf_index || sqe->splice_fd_in))
		return -EINVAL;
	// Neither offset nor flags are checked here; what sync_file_range says about them becomes the
	// request's result.
	sync->off = (loff_t)READ_ONCE(sqe->off);
	sync->len = READ_ONCE(sqe->len);
	sync->flags = (int)READ_ONCE(sqe->sync_range_flags);
	req->flags |= REQ_F_FORCE_ASYNC;
	return 0;
}

int io_sync_file_range(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_sync *sync = io_kiocb_to_cmd<struct io_sync>(req);

	WARN_ON_ONCE(issue_flags & IO_URING_F_NONBLOCK);
	io_req_set_res(req, sync_file_range(req->file, sync->off, sync->len, (unsigned int)sync->flags), 0);
	return IOU_OK;
}

int io_fallocate_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_sync *sync = io_kiocb_to_cmd<struct io_sync>(req);

	if (sqe->buf_index || sqe->rw_flags || sqe->splice_fd_in)
		return -EINVAL;
	sync->off = (loff_t)READ_ONCE(sqe->off);
	// The length travels in the 64-bit addr field because len has only 32 bits, too few for 5 GiB,
	// say; len carries the mode instead.
	sync->len = (loff_t)READ_ONCE(sqe->addr);
	sync->flags = (int)READ_ONCE(sqe->len);
	req->flags |= REQ_F_FORCE_ASYNC;
	return 0;
}

int io_fallocate(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_sync *sync = io_kiocb_to_cmd<struct io_sync>(req);
	int ret;

	WARN_ON_ONCE(issue_flags & IO_URING_F_NONBLOCK);
	ret = vfs_fallocate(req->file, sync->flags, sync->off, sync->len);
	// Watchers are told of a change only when the allocation succeeded.
	if (ret >= 0)
		fsnotify_modify(req->file);
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

int io_ftruncate_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_sync *sync = io_kiocb_to_cmd<struct io_sync>(req);

	if (sqe->rw_flags || sqe->addr || sqe->len || sqe->buf_index || sqe->splice_fd_in || sqe->addr3)
		return -EINVAL;
	sync->len = (loff_t)READ_ONCE(sqe->off);
	req->flags |= REQ_F_FORCE_ASYNC;
	return 0;
}

int io_ftruncate(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_sync *sync = io_kiocb_to_cmd<struct io_sync>(req);

	WARN_ON_ONCE(issue_flags & IO_URING_F_NONBLOCK);
	io_req_set_res(req, (s32)do_ftruncate(req->file, sync->len, 1), 0);
	return IOU_OK;
}

/* Advice: off is the start, addr the length (len when addr is 0). */
struct io_advice {
	struct file *file;
	u64 addr;
	u64 len;
	u32 advice;
};

int io_fadvise_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_advice *fa = io_kiocb_to_cmd<struct io_advice>(req);

	if (sqe->buf_index || sqe->splice_fd_in)
		return -EINVAL;
	fa->addr = READ_ONCE(sqe->off);
	// With addr 0 and len 4096 the length is 4096; a nonzero addr wins over len.
	fa->len = READ_ONCE(sqe->addr);
	if (!fa->len)
		fa->len = READ_ONCE(sqe->len);
	fa->advice = READ_ONCE(sqe->fadvise_advice);
	/* Only these three never block. */
	if (fa->advice != POSIX_FADV_NORMAL && fa->advice != POSIX_FADV_RANDOM && fa->advice != POSIX_FADV_SEQUENTIAL)
		req->flags |= REQ_F_FORCE_ASYNC;
	return 0;
}

int io_fadvise(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_advice *fa = io_kiocb_to_cmd<struct io_advice>(req);
	int ret = vfs_fadvise(req->file, (loff_t)fa->addr, (loff_t)fa->len, (int)fa->advice);

	// Unlike the other operations here, a failure also marks the request failed, which affects
	// requests linked behind it.
	if (ret < 0)
		req_set_fail(req);
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

int io_madvise_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_advice *ma = io_kiocb_to_cmd<struct io_advice>(req);

	if (sqe->buf_index || sqe->splice_fd_in)
		return -EINVAL;
	// The roles are swapped against fadvise: addr is the start in memory and off the length, with
	// len again used when that is 0.
	ma->addr = READ_ONCE(sqe->addr);
	ma->len = READ_ONCE(sqe->off);
	if (!ma->len)
		ma->len = READ_ONCE(sqe->len);
	ma->advice = READ_ONCE(sqe->fadvise_advice);
	req->flags |= REQ_F_FORCE_ASYNC;
	return 0;
}

int io_madvise(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_advice *ma = io_kiocb_to_cmd<struct io_advice>(req);

	WARN_ON_ONCE(issue_flags & IO_URING_F_NONBLOCK);
	// current is a worker here, so this relies on I/O threads sharing the address space of the
	// process that submitted the request.
	io_req_set_res(req, do_madvise(current->mm, (unsigned long)ma->addr, (size_t)ma->len, (int)ma->advice), 0);
	return IOU_OK;
}
