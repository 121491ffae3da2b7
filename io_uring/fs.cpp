/* Path and file-management operations of the ring: open, close, status,
 * rename, unlink, mkdir, symlink and link, epoll control, the install
 * of a fixed file as a descriptor, splice and tee. Each copies its path names
 * at prepare, so that the program may reuse that memory once the entry
 * is submitted, and calls the file-system entry point at issue. Those
 * that always block run in a worker from the start. */
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/eventpoll.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/namei.h>
#include <korvu/nospec.h>
#include <korvu/sched/signal.h>
#include <korvu/splice.h>
#include <korvu/stat_calls.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/openat2.h>

#include "../fs/open_internal.h"
#include "io_uring.h"

// Carries file-system requests from the SQE to the kernel's entry points in two steps. A prepare
// function refuses fields the operation has no use for and stores arguments and copied names in a
// record inside the request; the issue function reads the record back, makes the call and stores
// the result. REQ_F_NEED_CLEANUP marks a request that still owns names, which the cleanup
// functions release if issue has not. Open, close and epoll control can answer -EAGAIN to a
// nonblocking attempt and keep their record for the retry, while status, the other path
// operations, splice and tee are forced into a worker at prepare.
struct io_open {
	struct file *file;
	int dfd;
	u32 file_slot;
	struct filename *filename;
	struct open_how how;
	unsigned long nofile;
};

// file_slot counts from one: 0 means that fd is an ordinary descriptor, and n means fixed slot n -
// 1.
struct io_close {
	struct file *file;
	int fd;
	u32 file_slot;
};

// The path is copied at prepare, but buffer stays a user pointer that is filled at issue, so the
// program must keep that memory valid until completion.
struct io_statx {
	struct file *file;
	int dfd;
	unsigned int mask;
	unsigned int flags;
	struct filename *filename;
	struct statx __user *buffer;
};

/* Rename, unlink, mkdir, symlink and link: two directories, two names. */
struct io_path_op {
	struct file *file;
	// Unlink and mkdir use old_dfd for their single directory. Symlink uses only new_dfd, because
	// its target is stored as text.
	int old_dfd;
	int new_dfd;
	// Owned by the request from prepare until the entry point takes them; NULL means nothing to
	// release. Operations with one name keep it in oldpath.
	struct filename *oldpath;
	struct filename *newpath;
	int flags;
	umode_t mode;
};

// The record is laid over the request's fixed command storage, so one that outgrew it would
// overwrite what follows. A new field in io_open has to fit within this bound.
static_assert(sizeof(struct io_open) <= sizeof(struct io_cmd_data));

/* The open size of the record programs pass to openat2. */
constexpr unsigned int OPEN_HOW_SIZE_VER0 = 24;

// Common second half of both open prepares. The caller must have filled open->how first, because
// its flags are adjusted here and decide whether a worker is needed.
static int __io_openat_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_open *open = io_kiocb_to_cmd<struct io_open>(req);
	const char __user *fname;

	if (unlikely(sqe->buf_index))
		return -EINVAL;
	if (unlikely(req->flags & REQ_F_FIXED_FILE))
		return -EBADF;
	if (!(open->how.flags & OF_PATH))
		open->how.flags |= OF_LARGEFILE;

	open->dfd = READ_ONCE(sqe->fd);
	fname = (const char __user *)(uintptr_t)READ_ONCE(sqe->addr);
	open->filename = getname(fname);
	if (IS_ERR(open->filename)) {
		int ret = (int)PTR_ERR(open->filename);

		// An error pointer must not stay in the record, since io_open_cleanup passes whatever is
		// not NULL to putname.
		open->filename = nullptr;
		return ret;
	}
	open->file_slot = READ_ONCE(sqe->file_index);
	/* A fixed slot is no descriptor: close-on-exec means nothing there. */
	if (open->file_slot && (open->how.flags & OF_CLOEXEC))
		return -EINVAL;
	// The descriptor limit is fixed at prepare; a change made before the request is issued does
	// not affect it.
	open->nofile = rlimit(RLIMIT_NOFILE);
	req->flags |= REQ_F_NEED_CLEANUP;
	/* Creating, truncating and temporary files always block. */
	if (open->how.flags & (OF_TRUNC | OF_CREATE | __O_TMPFILE))
		req->flags |= REQ_F_FORCE_ASYNC;
	return 0;
}

// The mode travels in sqe->len. Building the same open_how record that openat2 reads from user
// memory lets both operations share the rest of prepare and the whole issue path.
int io_openat_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_open *open = io_kiocb_to_cmd<struct io_open>(req);
	u64 mode = READ_ONCE(sqe->len);
	u64 flags = READ_ONCE(sqe->open_flags);

	open->how = build_open_how((int)flags, (umode_t)mode);
	return __io_openat_prep(req, sqe);
}

// addr2 points to the record and len gives its size. A len of 16 fails with -EINVAL; a len of 32
// has bytes 24 to 31 checked one by one, and a nonzero one gives -E2BIG. Only the first 24 bytes
// are then copied.
int io_openat2_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_open *open = io_kiocb_to_cmd<struct io_open>(req);
	const u8 __user *how = (const u8 __user *)(uintptr_t)READ_ONCE(sqe->addr2);
	size_t len = READ_ONCE(sqe->len);

	if (len < OPEN_HOW_SIZE_VER0)
		return -EINVAL;
	/* A larger record is fine when what this system does not know is 0. */
	for (size_t i = OPEN_HOW_SIZE_VER0; i < len; i++) {
		u8 c;

		if (copy_from_user(&c, how + i, 1))
			return -EFAULT;
		if (c)
			return -E2BIG;
	}
	if (copy_from_user(&open->how, how, OPEN_HOW_SIZE_VER0))
		return -EFAULT;
	return __io_openat_prep(req, sqe);
}

// ret changes meaning on the way: 0 from build_open_flags, then the reserved descriptor, then the
// installed result or an error. The early -EAGAIN return keeps the name and its cleanup flag, so
// that the worker can open the same path again.
int io_openat2(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_open *open = io_kiocb_to_cmd<struct io_open>(req);
	bool fixed = !!open->file_slot;
	struct open_flags op;
	bool resolve_nonblock, nonblock_set;
	struct file *file;
	int ret;

	ret = build_open_flags(&open->how, &op);
	if (ret)
		goto err;
	// Both wishes of the program are noted before op is changed for the nonblocking attempt;
	// afterwards they could not be told from the flags added here.
	nonblock_set = op.open_flag & OF_NONBLOCK;
	resolve_nonblock = open->how.resolve & RESOLVE_CACHED;
	if (issue_flags & IO_URING_F_NONBLOCK) {
		/* Only what the caches can answer without blocking. */
		op.lookup_flags |= LOOKUP_CACHED;
		op.open_flag |= OF_NONBLOCK;
	}

	if (!fixed) {
		// Reserving the descriptor first means that a full table fails before any file is opened.
		// A fixed open skips this and leaves ret at 0.
		ret = __get_unused_fd_flags((unsigned int)open->how.flags, open->nofile);
		if (ret < 0)
			goto err;
	}

	file = do_filp_open(open->dfd, open->filename, &op);
	if (IS_ERR(file)) {
		// The reservation is returned even when a retry follows, because the next attempt reserves
		// again.
		if (!fixed)
			put_unused_fd(ret);
		ret = (int)PTR_ERR(file);
		/* Retried in a worker unless the caller wanted cached only. */
		if (ret == -EAGAIN && !resolve_nonblock && (issue_flags & IO_URING_F_NONBLOCK))
			return -EAGAIN;
		goto err;
	}

	// The flag was added only for this attempt. Left in place, it would make later reads and
	// writes on the file nonblocking without the program having asked for it.
	if ((issue_flags & IO_URING_F_NONBLOCK) && !nonblock_set)
		file->f_flags &= ~OF_NONBLOCK;

	ret = io_install_file(req, issue_flags, file, ret, open->file_slot);
err:
	// Success and final failure both pass here. With the name released and the flag cleared,
	// io_open_cleanup finds nothing to release a second time.
	putname(open->filename);
	open->filename = nullptr;
	req->flags &= ~REQ_F_NEED_CLEANUP;
	if (ret < 0)
		req_set_fail(req);
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

int io_openat(struct io_kiocb *req, unsigned int issue_flags) { return io_openat2(req, issue_flags); }

// Serves a request that ends before io_openat2 has released the name, for example one dropped
// between its -EAGAIN and the retry.
void io_open_cleanup(struct io_kiocb *req)
{
	struct io_open *open = io_kiocb_to_cmd<struct io_open>(req);

	if (open->filename)
		putname(open->filename);
}

// fd and file_index exclude each other: file_index 3 with fd 0 closes fixed slot 2, while
// file_index 3 with fd 5 is refused.
int io_close_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_close *close = io_kiocb_to_cmd<struct io_close>(req);

	if (sqe->off || sqe->addr || sqe->len || sqe->rw_flags || sqe->buf_index)
		return -EINVAL;
	if (req->flags & REQ_F_FIXED_FILE)
		return -EBADF;
	close->fd = READ_ONCE(sqe->fd);
	close->file_slot = READ_ONCE(sqe->file_index);
	if (close->file_slot && close->fd)
		return -EINVAL;
	return 0;
}

static int io_close_fixed(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_close *close = io_kiocb_to_cmd<struct io_close>(req);
	int ret;

	// Lock and unlock must get the same issue_flags so that they agree on whether the lock is
	// taken here.
	io_ring_submit_lock(req->ctx, issue_flags);
	ret = io_fixed_fd_remove(req->ctx, close->file_slot - 1);
	io_ring_submit_unlock(req->ctx, issue_flags);
	return ret;
}

/* The file open at fd; caller holds the table's file_lock. */
static struct file *io_lookup_fd_locked(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files_fdtable(files);

	// A negative descriptor arrives as a huge unsigned number, -1 as 4294967295, and fails this
	// test. The array index below is also clamped against speculative reads past the table.
	if (fd >= fdt->max_fds)
		return nullptr;
	return fdt->fd[array_index_nospec(fd, fdt->max_fds)];
}

// Lookup, checks and removal share one hold of file_lock, so no other thread can put a different
// file at fd between them. filp_close may sleep and therefore runs after the unlock.
int io_close(struct io_kiocb *req, unsigned int issue_flags)
{
	struct files_struct *files = current->files;
	struct io_close *close = io_kiocb_to_cmd<struct io_close>(req);
	struct file *file;
	int ret = -EBADF;

	if (close->file_slot) {
		ret = io_close_fixed(req, issue_flags);
		goto err;
	}

	spin_lock(&files->file_lock);
	file = io_lookup_fd_locked(files, (unsigned int)close->fd);
	/* A ring is closed by the program, never by one of its entries. */
	if (!file || io_is_uring_fops(file)) {
		spin_unlock(&files->file_lock);
		goto err;
	}
	/* A flush may block: a worker does it. */
	if (file->f_op->flush && (issue_flags & IO_URING_F_NONBLOCK)) {
		spin_unlock(&files->file_lock);
		// Nothing has been removed yet, so the worker starts over and closes whatever file fd
		// refers to by then.
		return -EAGAIN;
	}
	file = file_close_fd_locked(files, (unsigned int)close->fd);
	spin_unlock(&files->file_lock);
	if (!file)
		goto err;
	ret = filp_close(file, current->files);
err:
	if (ret < 0)
		req_set_fail(req);
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

int io_statx_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_statx *sx = io_kiocb_to_cmd<struct io_statx>(req);
	const char __user *path;

	if (sqe->buf_index || sqe->splice_fd_in)
		return -EINVAL;
	if (req->flags & REQ_F_FIXED_FILE)
		return -EBADF;

	sx->dfd = READ_ONCE(sqe->fd);
	sx->mask = READ_ONCE(sqe->len);
	path = (const char __user *)(uintptr_t)READ_ONCE(sqe->addr);
	sx->buffer = (struct statx __user *)(uintptr_t)READ_ONCE(sqe->addr2);
	sx->flags = READ_ONCE(sqe->statx_flags);

	// The flags are read before the name because AT_EMPTY_PATH decides whether an empty path is
	// accepted.
	sx->filename = getname_uflags(path, (int)sx->flags);
	if (IS_ERR(sx->filename)) {
		int ret = (int)PTR_ERR(sx->filename);

		sx->filename = nullptr;
		return ret;
	}
	req->flags |= REQ_F_NEED_CLEANUP | REQ_F_FORCE_ASYNC;
	return 0;
}

// The name is not released here: the cleanup flag stays set and io_statx_cleanup drops it when the
// request ends.
int io_statx(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_statx *sx = io_kiocb_to_cmd<struct io_statx>(req);
	int ret;

	// Prepare forced the request into a worker, so a nonblocking issue means that this rule was
	// broken. It is only reported; the call still goes ahead.
	WARN_ON_ONCE(issue_flags & IO_URING_F_NONBLOCK);
	ret = do_statx(sx->dfd, sx->filename, sx->flags, sx->mask, sx->buffer);
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

void io_statx_cleanup(struct io_kiocb *req)
{
	struct io_statx *sx = io_kiocb_to_cmd<struct io_statx>(req);

	if (sx->filename)
		putname(sx->filename);
}

/* Copies one user path into a name record; NULL and its error on
 * failure. */
static int io_path_getname(struct filename **out, u64 uaddr, int flags)
{
	struct filename *name = getname_flags((const char __user *)(uintptr_t)uaddr, flags);

	if (IS_ERR(name)) {
		*out = nullptr;
		return (int)PTR_ERR(name);
	}
	*out = name;
	return 0;
}

/* Copies both names of a two-name entry (addr, then addr2); on failure
 * neither is kept. The request then always runs in a worker. */
static int io_path_get_two(struct io_kiocb *req, const struct io_uring_sqe *sqe, int old_flags)
{
	struct io_path_op *po = io_kiocb_to_cmd<struct io_path_op>(req);
	int ret;

	// Cleared before the first copy, so a failure there leaves both fields NULL.
	po->newpath = nullptr;
	ret = io_path_getname(&po->oldpath, READ_ONCE(sqe->addr), old_flags);
	if (ret)
		return ret;
	ret = io_path_getname(&po->newpath, READ_ONCE(sqe->addr2), 0);
	if (ret) {
		// The cleanup flag is not set yet, so nothing else would release the first name.
		putname(po->oldpath);
		po->oldpath = nullptr;
		return ret;
	}
	req->flags |= REQ_F_NEED_CLEANUP | REQ_F_FORCE_ASYNC;
	return 0;
}

// Checks shared by the five path operations. sqe->fd is a directory descriptor for them, so a
// fixed file makes no sense.
static int io_path_prep_common(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	if (sqe->buf_index || sqe->splice_fd_in)
		return -EINVAL;
	if (unlikely(req->flags & REQ_F_FIXED_FILE))
		return -EBADF;
	return 0;
}

int io_renameat_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_path_op *ren = io_kiocb_to_cmd<struct io_path_op>(req);
	int ret = io_path_prep_common(req, sqe);

	if (ret)
		return ret;
	ren->old_dfd = READ_ONCE(sqe->fd);
	// len carries a descriptor here; the cast back to int restores negative values such as
	// AT_FDCWD.
	ren->new_dfd = (int)READ_ONCE(sqe->len);
	ren->flags = (int)READ_ONCE(sqe->rename_flags);
	return io_path_get_two(req, sqe, 0);
}

int io_unlinkat_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_path_op *un = io_kiocb_to_cmd<struct io_path_op>(req);
	int ret = io_path_prep_common(req, sqe);

	if (ret)
		return ret;
	if (sqe->off || sqe->len)
		return -EINVAL;
	un->old_dfd = READ_ONCE(sqe->fd);
	un->flags = (int)READ_ONCE(sqe->unlink_flags);
	un->newpath = nullptr;
	// Removing a directory is the one variant supported. The test comes before the name is copied,
	// so a refusal has nothing to release.
	if (un->flags & ~AT_REMOVEDIR)
		return -EINVAL;
	ret = io_path_getname(&un->oldpath, READ_ONCE(sqe->addr), 0);
	if (ret)
		return ret;
	req->flags |= REQ_F_NEED_CLEANUP | REQ_F_FORCE_ASYNC;
	return 0;
}

int io_mkdirat_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_path_op *mkd = io_kiocb_to_cmd<struct io_path_op>(req);
	int ret = io_path_prep_common(req, sqe);

	if (ret)
		return ret;
	if (sqe->off || sqe->rw_flags)
		return -EINVAL;
	mkd->old_dfd = READ_ONCE(sqe->fd);
	// len holds the permission bits: mode 0755 arrives as 493.
	mkd->mode = (umode_t)READ_ONCE(sqe->len);
	mkd->newpath = nullptr;
	ret = io_path_getname(&mkd->oldpath, READ_ONCE(sqe->addr), 0);
	if (ret)
		return ret;
	req->flags |= REQ_F_NEED_CLEANUP | REQ_F_FORCE_ASYNC;
	return 0;
}

int io_symlinkat_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_path_op *sl = io_kiocb_to_cmd<struct io_path_op>(req);
	int ret = io_path_prep_common(req, sqe);

	if (ret)
		return ret;
	if (sqe->len || sqe->rw_flags)
		return -EINVAL;
	// Only the new link is placed relative to a directory; old_dfd stays unset and io_symlinkat
	// does not read it.
	sl->new_dfd = READ_ONCE(sqe->fd);
	/* oldpath holds the link's target. */
	return io_path_get_two(req, sqe, 0);
}

int io_linkat_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_path_op *lnk = io_kiocb_to_cmd<struct io_path_op>(req);
	int ret = io_path_prep_common(req, sqe);

	if (ret)
		return ret;
	lnk->old_dfd = READ_ONCE(sqe->fd);
	lnk->new_dfd = (int)READ_ONCE(sqe->len);
	lnk->flags = (int)READ_ONCE(sqe->hardlink_flags);
	// Only the source may be an empty name, which with AT_EMPTY_PATH stands for the file open at
	// old_dfd. The flags must therefore be read before the names are copied.
	return io_path_get_two(req, sqe, (lnk->flags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0);
}

/* The entry points consume the name records; the result only reports. */
static int io_path_done(struct io_kiocb *req, int ret)
{
	struct io_path_op *po = io_kiocb_to_cmd<struct io_path_op>(req);

	// Forgetting the names and the flag keeps io_path_cleanup from releasing them again.
	po->oldpath = nullptr;
	po->newpath = nullptr;
	req->flags &= ~REQ_F_NEED_CLEANUP;
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

int io_renameat(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_path_op *ren = io_kiocb_to_cmd<struct io_path_op>(req);

	WARN_ON_ONCE(issue_flags & IO_URING_F_NONBLOCK);
	// The rename runs while the arguments are evaluated, so it has finished before io_path_done
	// clears the names.
	return io_path_done(req, do_renameat2(ren->old_dfd, ren->oldpath, ren->new_dfd, ren->newpath,
					      (unsigned int)ren->flags));
}

int io_unlinkat(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_path_op *un = io_kiocb_to_cmd<struct io_path_op>(req);

	WARN_ON_ONCE(issue_flags & IO_URING_F_NONBLOCK);
	if (un->flags & AT_REMOVEDIR)
		return io_path_done(req, do_rmdir(un->old_dfd, un->oldpath));
	return io_path_done(req, do_unlinkat(un->old_dfd, un->oldpath));
}

int io_mkdirat(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_path_op *mkd = io_kiocb_to_cmd<struct io_path_op>(req);

	WARN_ON_ONCE(issue_flags & IO_URING_F_NONBLOCK);
	return io_path_done(req, do_mkdirat(mkd->old_dfd, mkd->oldpath, mkd->mode));
}

int io_symlinkat(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_path_op *sl = io_kiocb_to_cmd<struct io_path_op>(req);

	WARN_ON_ONCE(issue_flags & IO_URING_F_NONBLOCK);
	return io_path_done(req, do_symlinkat(sl->oldpath, sl->new_dfd, sl->newpath));
}

int io_linkat(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_path_op *lnk = io_kiocb_to_cmd<struct io_path_op>(req);

	WARN_ON_ONCE(issue_flags & IO_URING_F_NONBLOCK);
	return io_path_done(req, do_linkat(lnk->old_dfd, lnk->oldpath, lnk->new_dfd, lnk->newpath, lnk->flags));
}

// Serves requests that never reached their entry point. A one-name operation has newpath NULL, so
// only oldpath is released.
void io_path_cleanup(struct io_kiocb *req)
{
	struct io_path_op *po = io_kiocb_to_cmd<struct io_path_op>(req);

	if (po->oldpath)
		putname(po->oldpath);
	if (po->newpath)
		putname(po->newpath);
}

/* ---- epoll control and fixed-file install ---- */

struct io_epoll {
	struct file *file;
	int epfd;
	int op;
	int fd;
	struct epoll_event event;
};

// The epoll instance is in fd, the operation in len and the target descriptor in off. The event is
// copied now, so the program may reuse its memory after submission.
int io_epoll_ctl_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_epoll *epoll = io_kiocb_to_cmd<struct io_epoll>(req);

	if (sqe->buf_index || sqe->splice_fd_in)
		return -EINVAL;
	epoll->epfd = READ_ONCE(sqe->fd);
	epoll->op = (int)READ_ONCE(sqe->len);
	epoll->fd = (int)READ_ONCE(sqe->off);
	/* A delete carries no event. */
	if (epoll->op != EPOLL_CTL_DEL) {
		const void __user *ev = (const void __user *)(uintptr_t)READ_ONCE(sqe->addr);

		if (copy_from_user(&epoll->event, ev, sizeof(epoll->event)))
			return -EFAULT;
	}
	return 0;
}

int io_epoll_ctl(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_epoll *ie = io_kiocb_to_cmd<struct io_epoll>(req);
	bool force_nonblock = issue_flags & IO_URING_F_NONBLOCK;
	int ret;

	// In a worker force_nonblock is false, so the call may wait, and an -EAGAIN returned there is
	// final and goes to the program.
	ret = do_epoll_ctl(ie->epfd, ie->op, ie->fd, &ie->event, force_nonblock);
	/* The instance's lock was busy: a worker waits for it. */
	if (force_nonblock && ret == -EAGAIN)
		return -EAGAIN;
	if (ret < 0)
		req_set_fail(req);
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

struct io_fixed_install {
	struct file *file;
	unsigned int o_flags;
};

int io_install_fixed_fd_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_fixed_install *ifi = io_kiocb_to_cmd<struct io_fixed_install>(req);
	unsigned int flags;

	if (sqe->off || sqe->addr || sqe->len || sqe->buf_index || sqe->splice_fd_in || sqe->addr3)
		return -EINVAL;
	/* Only a fixed file becomes a descriptor. */
	if (!(req->flags & REQ_F_FIXED_FILE))
		return -EBADF;
	flags = READ_ONCE(sqe->install_fd_flags);
	if (flags & ~IORING_FIXED_FDF_NO_CLOEXEC)
		return -EINVAL;
	// Close-on-exec is the default and the flag turns it off: flags of 0 store O_CLOEXEC.
	ifi->o_flags = (flags & IORING_FIXED_FDF_NO_CLOEXEC) ? 0 : O_CLOEXEC;
	return 0;
}

int io_install_fixed_fd(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_fixed_install *ifi = io_kiocb_to_cmd<struct io_fixed_install>(req);
	int ret;

	// The new descriptor number becomes the result. Nothing here removes the file from its fixed
	// slot.
	ret = receive_fd(req->file, nullptr, ifi->o_flags);
	if (ret < 0)
		req_set_fail(req);
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

/* ---- splice and tee ---- */

/* The flags splice itself knows. */
constexpr unsigned int SPLICE_F_ALL = 0xf;

struct io_splice {
	// The output is the request's own file, reached at issue through req->file; only the input has
	// to be looked up separately.
	struct file *file_out;
	loff_t off_out;
	loff_t off_in;
	u64 len;
	int splice_fd_in;
	unsigned int flags;
};

// Leaves the offsets alone: io_splice_prep stores them before calling this, and tee has none.
static int __io_splice_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_splice *sp = io_kiocb_to_cmd<struct io_splice>(req);

	sp->len = READ_ONCE(sqe->len);
	sp->flags = READ_ONCE(sqe->splice_flags);
	if (unlikely(sp->flags & ~(SPLICE_F_ALL | IORING_SPLICEF_FD_IN_FIXED)))
		return -EINVAL;
	sp->splice_fd_in = READ_ONCE(sqe->splice_fd_in);
	/* Pipes block: straight to a worker. */
	req->flags |= REQ_F_FORCE_ASYNC;
	return 0;
}

int io_tee_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	// Tee works between pipes, which have no position, so any offset is refused.
	if (READ_ONCE(sqe->splice_off_in) || READ_ONCE(sqe->off))
		return -EINVAL;
	return __io_splice_prep(req, sqe);
}

int io_splice_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_splice *sp = io_kiocb_to_cmd<struct io_splice>(req);

	sp->off_in = (loff_t)READ_ONCE(sqe->splice_off_in);
	sp->off_out = (loff_t)READ_ONCE(sqe->off);
	return __io_splice_prep(req, sqe);
}

/* The input file, from its slot or descriptor; NULL when there is none. */
/* The input file, always taken in a worker; without one the request
 * completes with -EBADF and the caller returns. */
static struct file *io_splice_get_file(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_splice *sp = io_kiocb_to_cmd<struct io_splice>(req);
	struct file *in;

	WARN_ON_ONCE(issue_flags & IO_URING_F_NONBLOCK);
	// The same number means descriptor 3 or fixed slot 3 depending on the flag. The slot is passed
	// on unchanged, unlike the one-based file_slot of close.
	if (!(sp->flags & IORING_SPLICEF_FD_IN_FIXED))
		in = fget(sp->splice_fd_in);
	else
		in = io_file_get_fixed(req, sp->splice_fd_in, issue_flags);
	if (!in) {
		req_set_fail(req);
		io_req_set_res(req, -EBADF, 0);
	}
	return in;
}

/* A transfer short of len, or an error, breaks the chain. */
static int io_splice_done(struct io_kiocb *req, struct file *in, long ret)
{
	struct io_splice *sp = io_kiocb_to_cmd<struct io_splice>(req);

	// Only the reference that fget took is given back; a fixed input did not come from fget.
	if (!(sp->flags & IORING_SPLICEF_FD_IN_FIXED))
		fput(in);
	// With 4096 bytes asked for and 1024 moved, the result is 1024 and the request counts as
	// failed. A len of 0 gives 0 and counts as complete.
	if (ret != (long)sp->len)
		req_set_fail(req);
	io_req_set_res(req, (s32)ret, 0);
	return IOU_OK;
}

int io_tee(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_splice *sp = io_kiocb_to_cmd<struct io_splice>(req);
	struct file *in;
	long ret = 0;

	in = io_splice_get_file(req, issue_flags);
	if (!in)
		return IOU_OK;
	// An empty tee skips the call, but the input was still looked up, so a bad descriptor fails
	// even then. The ring's own flag is masked out because it only selects the lookup.
	if (sp->len)
		ret = do_tee(in, req->file, (size_t)sp->len, sp->flags & ~IORING_SPLICEF_FD_IN_FIXED);
	return io_splice_done(req, in, ret);
}

int io_splice(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_splice *sp = io_kiocb_to_cmd<struct io_splice>(req);
	struct file *in;
	long ret = 0;

	in = io_splice_get_file(req, issue_flags);
	if (!in)
		return IOU_OK;
	if (sp->len) {
		// An offset of -1 means the file's own position and becomes a NULL pointer. Any other
		// value is passed by address from the record.
		loff_t *poff_in = sp->off_in == -1 ? nullptr : &sp->off_in;
		loff_t *poff_out = sp->off_out == -1 ? nullptr : &sp->off_out;

		ret = do_splice(in, poff_in, req->file, poff_out, (size_t)sp->len, sp->flags & ~IORING_SPLICEF_FD_IN_FIXED);
	}
	return io_splice_done(req, in, ret);
}
