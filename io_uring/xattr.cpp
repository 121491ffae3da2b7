// Extended attributes through the ring: get and set, on a descriptor or
// a path. Names, values and paths are copied at prepare, so the program
// may reuse its memory once the entry is submitted; the calls may block
// and always run in a worker.
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/slab.h>
#include <korvu/uaccess.h>
#include <korvu/xattr.h>

#include "io_uring.h"

// Carries the four xattr operations from submission to completion. Each prepare function fills a
// struct io_xattr kept in the request's command area, takes kernel copies of its inputs and forces
// the request to a worker. The issue function then runs the operation on the open file or on a
// path looked up at that moment, and io_xattr_finish frees the copies and stores the result.
// REQ_F_NEED_CLEANUP marks the time in which the request owns those copies, so an entry that fails
// in prepare or never gets issued can still be released through io_xattr_cleanup.
struct io_xattr {
	struct file *file;
	struct xattr_ctx ctx;
	struct filename *filename;
};

// The struct is laid over the request's fixed command area, so a field too many must fail the
// build instead of overrunning it.
static_assert(sizeof(struct io_xattr) <= sizeof(struct io_cmd_data));

// Works on a half-prepared request too: kfree and kvfree accept null, and only the filename needs
// its own test. Clearing the pointers makes a second call harmless.
void io_xattr_cleanup(struct io_kiocb *req)
{
	struct io_xattr *ix = io_kiocb_to_cmd<struct io_xattr>(req);

	if (ix->filename)
		putname(ix->filename);
	kfree(ix->ctx.kname);
	kvfree(ix->ctx.kvalue);
	ix->filename = nullptr;
	ix->ctx.kname = nullptr;
	ix->ctx.kvalue = nullptr;
}

static int io_xattr_finish(struct io_kiocb *req, int ret)
{
	// Cleared before the buffers go, so that the request is no longer marked as owning them. A
	// negative ret travels the same way, as the request's result, while the issue itself reports
	// IOU_OK.
	req->flags &= ~REQ_F_NEED_CLEANUP;
	io_xattr_cleanup(req);
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

/* The path of the path forms, looked up with symbolic links followed. */
static int io_xattr_path(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_xattr *ix = io_kiocb_to_cmd<struct io_xattr>(req);
	const char __user *path = (const char __user *)(uintptr_t)READ_ONCE(sqe->addr3);

	// The path forms have no use for a registered descriptor, so the flag is refused. The caller
	// has already set REQ_F_NEED_CLEANUP, which covers the name and value copied before this.
	if (unlikely(req->flags & REQ_F_FIXED_FILE))
		return -EBADF;
	ix->filename = getname(path);
	if (IS_ERR(ix->filename)) {
		int ret = (int)PTR_ERR(ix->filename);

		// An error pointer is not null, so leaving it here would make the cleanup pass it to
		// putname.
		ix->filename = nullptr;
		return ret;
	}
	return 0;
}

/* What both forms take from the entry; the name buffer is the cleanup's
 * to free from here on. */
static int io_xattr_prep_common(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_xattr *ix = io_kiocb_to_cmd<struct io_xattr>(req);

	// These pointers are cleared before anything can fail, since the command area may hold old
	// contents and the cleanup frees whatever it finds in them.
	ix->filename = nullptr;
	ix->ctx.kvalue = nullptr;
	ix->ctx.value = (void __user *)(uintptr_t)READ_ONCE(sqe->addr2);
	ix->ctx.size = READ_ONCE(sqe->len);
	ix->ctx.flags = READ_ONCE(sqe->xattr_flags);
	ix->ctx.kname = (struct xattr_name *)kmalloc(sizeof(*ix->ctx.kname), GFP_KERNEL);
	if (!ix->ctx.kname)
		return -ENOMEM;
	// Set only once there is something to free; when the allocation fails, kname is null and no
	// cleanup is asked for.
	req->flags |= REQ_F_NEED_CLEANUP;
	return 0;
}

static int __io_getxattr_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_xattr *ix = io_kiocb_to_cmd<struct io_xattr>(req);
	const char __user *name = (const char __user *)(uintptr_t)READ_ONCE(sqe->addr);
	int ret = io_xattr_prep_common(req, sqe);
	long len;

	if (ret)
		return ret;
	if (ix->ctx.flags)
		return -EINVAL;
	// strncpy_from_user returns the length without the terminator, so a result equal to the buffer
	// size means that no terminator fitted. An empty name and one too long both give -ERANGE; a
	// faulting address gives its own negative error.
	len = strncpy_from_user(ix->ctx.kname->name, name, sizeof(ix->ctx.kname->name));
	if (len == 0 || len == (long)sizeof(ix->ctx.kname->name))
		return -ERANGE;
	if (len < 0)
		return (int)len;
	req->flags |= REQ_F_FORCE_ASYNC;
	return 0;
}

static int __io_setxattr_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_xattr *ix = io_kiocb_to_cmd<struct io_xattr>(req);
	int ret = io_xattr_prep_common(req, sqe);

	if (!ret)
		ret = setxattr_copy((const char __user *)(uintptr_t)READ_ONCE(sqe->addr), &ix->ctx);
	if (!ret)
		req->flags |= REQ_F_FORCE_ASYNC;
	return ret;
}

int io_fgetxattr_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe) { return __io_getxattr_prep(req, sqe); }

int io_fsetxattr_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe) { return __io_setxattr_prep(req, sqe); }

// The path is copied last, after the name has been accepted; if that fails, the name buffer stays
// for the cleanup.
int io_getxattr_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	int ret = __io_getxattr_prep(req, sqe);

	return ret ? ret : io_xattr_path(req, sqe);
}

int io_setxattr_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	int ret = __io_setxattr_prep(req, sqe);

	return ret ? ret : io_xattr_path(req, sqe);
}

// Write access to the mount is held around the change, and dropped only if it was obtained. Both
// set forms come through here.
static int io_xattr_set(struct io_xattr *ix, const struct path *path)
{
	int ret = mnt_want_write(path->mnt);

	if (!ret) {
		ret = do_setxattr(mnt_idmap(path->mnt), path->dentry, &ix->ctx);
		mnt_drop_write(path->mnt);
	}
	return ret;
}

/* The path forms: relative to the current directory (the entry's fd is
 * not used), once more without trusting the caches on -ESTALE. */
template <typename Op> static int io_xattr_on_path(struct io_xattr *ix, Op op)
{
	unsigned int lookup_flags = LOOKUP_FOLLOW;
	struct path path;
	int ret;

	for (;;) {
		ret = filename_lookup(AT_FDCWD, ix->filename, lookup_flags, &path, nullptr);
		if (ret)
			return ret;
		ret = op(&path);
		// Drops the reference of this pass before any retry, as the next lookup overwrites path.
		path_put(&path);
		if (ret != -ESTALE || (lookup_flags & LOOKUP_REVAL))
			return ret;
		lookup_flags |= LOOKUP_REVAL;
	}
}

int io_fgetxattr(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_xattr *ix = io_kiocb_to_cmd<struct io_xattr>(req);

	// Prepare set REQ_F_FORCE_ASYNC, so a non-blocking issue is not expected here.
	WARN_ON_ONCE(issue_flags & IO_URING_F_NONBLOCK);
	return io_xattr_finish(
		req, (int)do_getxattr(mnt_idmap(req->file->f_path.mnt), req->file->f_path.dentry, &ix->ctx));
}

int io_fsetxattr(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_xattr *ix = io_kiocb_to_cmd<struct io_xattr>(req);

	WARN_ON_ONCE(issue_flags & IO_URING_F_NONBLOCK);
	return io_xattr_finish(req, io_xattr_set(ix, &req->file->f_path));
}

int io_getxattr(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_xattr *ix = io_kiocb_to_cmd<struct io_xattr>(req);

	WARN_ON_ONCE(issue_flags & IO_URING_F_NONBLOCK);
	return io_xattr_finish(req, io_xattr_on_path(ix, [ix](const struct path *p) {
				       return (int)do_getxattr(mnt_idmap(p->mnt), p->dentry, &ix->ctx);
			       }));
}

int io_setxattr(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_xattr *ix = io_kiocb_to_cmd<struct io_xattr>(req);

	WARN_ON_ONCE(issue_flags & IO_URING_F_NONBLOCK);
	return io_xattr_finish(req, io_xattr_on_path(ix, [ix](const struct path *p) { return io_xattr_set(ix, p); }));
}
