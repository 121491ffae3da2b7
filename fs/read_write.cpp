// Reading and writing file data: the read and write calls, the
// kernel-internal entries, the area check every transfer runs first,
// seeking, and the checks a write makes before it moves data.
#include <arch/ptrace.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/fsnotify.h>
#include <korvu/kernel.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/task_io_accounting_ops.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <uapi/korvu/fs.h>
#include <uapi/korvu/resource.h>
#include <uapi/korvu/uio.h>

#include "open_internal.h"
#include <korvu/iocontext.h>
#include <korvu/syscalls.h>

/* Whether the file's positions are unsigned, so negative ones are valid. */
static inline bool unsigned_offsets(const struct file *file)
{
	return file->f_op->fop_flags & FOP_F_UNSIGNED_OFFSET;
}

/* The context's priority, or one derived from the scheduling class and
 * nice level when it sets none. */
extern "C" u16 get_current_ioprio(void) { return (u16)__get_task_ioprio(current); }

/* Reads and writes */

/* The user range [buf, buf + count) must lie below the top of user space. */
static bool user_range_ok(const void __user *buf, size_t count) { return access_ok(buf, count); }

extern "C" {

int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count)
{
	int mask = read_write == READ ? MAY_READ : MAY_WRITE;
	int ret;

	if (unlikely((ssize_t)count < 0))
		return -EINVAL;

	if (ppos) {
		loff_t pos = *ppos;

		if (unlikely(pos < 0)) {
			if (!unsigned_offsets(file))
				return -EINVAL;
			/* The range must end before the top of the 64-bit space. */
			if (count >= -(u64)pos)
				return -EOVERFLOW;
		} else if (unlikely((loff_t)(pos + count) < 0)) {
			if (!unsigned_offsets(file))
				return -EINVAL;
		}
	}

	ret = security_file_permission(file, mask);
	if (ret)
		return ret;
	if (read_write == WRITE)
		return 0;
	return fsnotify_file_area_perm(file, mask, ppos, count);
}

void file_start_write(struct file *file)
{
	if (!S_ISREG(file_inode(file)->i_mode))
		return;
	sb_start_write(file_inode(file)->i_sb);
}

void file_end_write(struct file *file)
{
	if (!S_ISREG(file_inode(file)->i_mode))
		return;
	sb_end_write(file_inode(file)->i_sb);
}

void kiocb_start_write(struct kiocb *iocb) { sb_start_write(file_inode(iocb->ki_filp)->i_sb); }

void kiocb_end_write(struct kiocb *iocb) { sb_end_write(file_inode(iocb->ki_filp)->i_sb); }

} // extern "C"

/* Runs a synchronous request through an iterator operation; an operation
 * that queues a synchronous request is broken. */
static ssize_t call_iter_op(ssize_t (*op)(struct kiocb *, struct iov_iter *), struct kiocb *kiocb,
			    struct iov_iter *iter)
{
	ssize_t ret = op(kiocb, iter);

	BUG_ON(ret == -EQUEUED);
	return ret;
}

static ssize_t new_sync_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos)
{
	struct kiocb kiocb;
	struct iov_iter iter;

	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_pos = ppos ? *ppos : 0;
	iov_iter_ubuf(&iter, ITER_DEST, buf, len);
	ssize_t ret = call_iter_op(filp->f_op->read_iter, &kiocb, &iter);
	if (ppos)
		*ppos = kiocb.ki_pos;
	return ret;
}

static ssize_t new_sync_write(struct file *filp, const char __user *buf, size_t len, loff_t *ppos)
{
	struct kiocb kiocb;
	struct iov_iter iter;

	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_pos = ppos ? *ppos : 0;
	iov_iter_ubuf(&iter, ITER_SOURCE, (void __user *)buf, len);
	ssize_t ret = call_iter_op(filp->f_op->write_iter, &kiocb, &iter);
	if (ret > 0 && ppos)
		*ppos = kiocb.ki_pos;
	return ret;
}

/* Kernel callers read and write only through the iterator operations. */
static bool kernel_io_supported(struct file *file, const char *what, bool has_iter_op, bool has_buf_op)
{
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);

	if (likely(has_iter_op && !has_buf_op))
		return true;
	if (__ratelimit(&rs))
		pr_warn("kernel %s not supported for file %pD4 (pid: %d comm: %.20s)\n", what, file,
			task_pid_nr(current), current->comm);
	return false;
}

/* Counts one read or write call of the current task and, when it moved
 * data, its bytes; returns the call's result. */
static ssize_t account_io(int dir, ssize_t ret)
{
	if (dir == READ) {
		if (ret > 0)
			add_rchar(current, ret);
		inc_syscr(current);
	} else {
		if (ret > 0)
			add_wchar(current, ret);
		inc_syscw(current);
	}
	return ret;
}

/* A kernel caller's transfer through the file's iterator operation. The
 * iterator's count is not cut here. */
static ssize_t kernel_iter_io(int dir, struct file *file, struct iov_iter *iter, loff_t *pos)
{
	const bool rd = dir == READ;
	const struct file_operations *fop = file->f_op;
	ssize_t (*op)(struct kiocb *, struct iov_iter *) = rd ? fop->read_iter : fop->write_iter;
	struct kiocb kiocb;

	/* A file opened the other way is a broken caller. */
	if (WARN_ON_ONCE(!(file->f_mode & (rd ? FM_READ : FM_WRITE))))
		return rd ? -EINVAL : -EBADF;
	if (!(file->f_mode & (rd ? FM_CAN_READ : FM_CAN_WRITE)))
		return -EINVAL;
	bool has_buf_op = rd ? fop->read != nullptr : fop->write != nullptr;
	if (!kernel_io_supported(file, rd ? "read" : "write", op != nullptr, has_buf_op))
		return -EINVAL;

	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = pos ? *pos : 0;
	ssize_t ret = call_iter_op(op, &kiocb, iter);
	if (ret > 0) {
		if (pos)
			*pos = kiocb.ki_pos;
		if (rd)
			fsnotify_access(file);
		else
			fsnotify_modify(file);
	}
	return account_io(dir, ret);
}

/* The checks a transfer from or to user memory makes before it moves
 * data, in this order; the count is cut to RW_MAX_BYTES. */
static int check_user_transfer(int dir, struct file *file, const void __user *buf, size_t *count, loff_t *pos)
{
	fmode_t opened = dir == READ ? FM_READ : FM_WRITE;
	fmode_t can = dir == READ ? FM_CAN_READ : FM_CAN_WRITE;

	if (!(file->f_mode & opened))
		return -EBADF;
	if (!(file->f_mode & can))
		return -EINVAL;
	if (unlikely(!user_range_ok(buf, *count)))
		return -EFAULT;
	int ret = rw_verify_area(dir, file, pos, *count);
	if (ret)
		return ret;
	if (*count > RW_MAX_BYTES)
		*count = RW_MAX_BYTES;
	return 0;
}

extern "C" {

ssize_t __kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
	struct kvec iov = {.iov_base = buf, .iov_len = min_t(size_t, count, RW_MAX_BYTES)};
	struct iov_iter iter;

	iov_iter_kvec(&iter, ITER_DEST, &iov, 1, iov.iov_len);
	return kernel_iter_io(READ, file, &iter, pos);
}

ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
	int ret = rw_verify_area(READ, file, pos, count);

	if (ret)
		return ret;
	return __kernel_read(file, buf, count, pos);
}

ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	ssize_t ret = check_user_transfer(READ, file, buf, &count, pos);

	if (ret)
		return ret;

	if (file->f_op->read)
		ret = file->f_op->read(file, buf, count, pos);
	else if (file->f_op->read_iter)
		ret = new_sync_read(file, buf, count, pos);
	else
		ret = -EINVAL;
	if (ret > 0)
		fsnotify_access(file);
	return account_io(READ, ret);
}

ssize_t __kernel_write_iter(struct file *file, struct iov_iter *from, loff_t *pos)
{
	return kernel_iter_io(WRITE, file, from, pos);
}

ssize_t __kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
	struct kvec iov = {.iov_base = (void *)buf, .iov_len = min_t(size_t, count, RW_MAX_BYTES)};
	struct iov_iter iter;

	iov_iter_kvec(&iter, ITER_SOURCE, &iov, 1, iov.iov_len);
	return __kernel_write_iter(file, &iter, pos);
}

ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
	ssize_t ret = rw_verify_area(WRITE, file, pos, count);

	if (ret)
		return ret;
	file_start_write(file);
	ret = __kernel_write(file, buf, count, pos);
	file_end_write(file);
	return ret;
}

ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	ssize_t ret = check_user_transfer(WRITE, file, buf, &count, pos);

	if (ret)
		return ret;

	file_start_write(file);
	if (file->f_op->write)
		ret = file->f_op->write(file, buf, count, pos);
	else if (file->f_op->write_iter)
		ret = new_sync_write(file, buf, count, pos);
	else
		ret = -EINVAL;
	if (ret > 0)
		fsnotify_modify(file);
	account_io(WRITE, ret);
	file_end_write(file);
	return ret;
}

} // extern "C"

/* The position a descriptor call works on: none for a stream file. */
static inline loff_t *file_ppos(struct file *file) { return (file->f_mode & FM_STREAM) ? nullptr : &file->f_pos; }

/* Runs a transfer on the descriptor's position; a failure leaves it. */
template <typename Buf, typename Op>
static ssize_t transfer_at_fpos(unsigned int fd, Buf buf, size_t count, Op op)
{
	struct fd f = fdget_pos(fd);
	ssize_t ret = -EBADF;

	if (!fd_empty(f)) {
		loff_t pos, *ppos = file_ppos(fd_file(f));

		if (ppos) {
			pos = *ppos;
			ppos = &pos;
		}
		ret = op(fd_file(f), buf, count, ppos);
		if (ret >= 0 && ppos)
			fd_file(f)->f_pos = pos;
		fdput_pos(f);
	}
	return ret;
}

/* Runs a positional transfer; the descriptor's own position stays. */
template <typename Buf, typename Op>
static ssize_t transfer_at(unsigned int fd, Buf buf, size_t count, loff_t pos, fmode_t need, Op op)
{
	if (pos < 0)
		return -EINVAL;
	struct fd f = fdget(fd);
	ssize_t ret = -EBADF;

	if (!fd_empty(f)) {
		ret = -ESPIPE;
		if (fd_file(f)->f_mode & need)
			ret = op(fd_file(f), buf, count, &pos);
		fdput(f);
	}
	return ret;
}

extern "C" {

ssize_t ksys_read(unsigned int fd, char __user *buf, size_t count)
{
	return transfer_at_fpos(fd, buf, count, vfs_read);
}

ssize_t ksys_write(unsigned int fd, const char __user *buf, size_t count)
{
	return transfer_at_fpos(fd, buf, count, vfs_write);
}

ssize_t ksys_pread64(unsigned int fd, char __user *buf, size_t count, loff_t pos)
{
	return transfer_at(fd, buf, count, pos, FM_PREAD, vfs_read);
}

ssize_t ksys_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos)
{
	return transfer_at(fd, buf, count, pos, FM_PWRITE, vfs_write);
}

} // extern "C"

/* Seeking */

/* Checks a target offset against the file's range and stores it. */
static loff_t setpos(struct file *file, loff_t offset, loff_t maxsize, u64 *cookie)
{
	if (offset < 0 && !unsigned_offsets(file))
		return -EINVAL;
	if (offset > maxsize)
		return -EINVAL;
	if (offset != file->f_pos) {
		file->f_pos = offset;
		if (cookie)
			*cookie = 0;
	}
	return offset;
}

/* The target of a data or hole search when the whole file below eof is
 * data; -ENXIO at or beyond eof. */
static loff_t data_or_hole(loff_t offset, int whence, loff_t eof)
{
	if ((u64)offset >= (u64)eof)
		return -ENXIO;
	return whence == SEEK_DATA ? offset : eof;
}

extern "C" {

loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize) { return setpos(file, offset, maxsize, nullptr); }

loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
	switch (whence) {
	case SEEK_END:
		offset += eof;
		break;
	case SEEK_CUR: {
		/* A position query takes no lock. */
		if (offset == 0)
			return file->f_pos;
		/* The read-modify-write of a relative seek stays atomic even
		 * where f_pos_lock is not taken. */
		spin_lock(&file->f_lock);
		loff_t ret = setpos(file, file->f_pos + offset, maxsize, nullptr);
		spin_unlock(&file->f_lock);
		return ret;
	}
	case SEEK_DATA:
	case SEEK_HOLE:
		offset = data_or_hole(offset, whence, eof);
		if (offset < 0)
			return offset;
		break;
	}
	return setpos(file, offset, maxsize, nullptr);
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_mapping->host;

	return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
}

loff_t generic_llseek_cookie(struct file *file, loff_t offset, int whence, u64 *cookie)
{
	struct inode *inode = file->f_mapping->host;
	loff_t maxsize = inode->i_sb->s_maxbytes;
	loff_t eof = i_size_read(inode);

	if (WARN_ON_ONCE(!cookie) || WARN_ON_ONCE(!(file->f_mode & FM_ATOMIC_POS)))
		return -EINVAL;

	switch (whence) {
	case SEEK_END:
		offset += eof;
		break;
	case SEEK_CUR:
		/* The caller holds f_pos_lock. */
		if (offset == 0)
			return file->f_pos;
		offset += file->f_pos;
		break;
	case SEEK_DATA:
	case SEEK_HOLE:
		offset = data_or_hole(offset, whence, eof);
		if (offset < 0)
			return offset;
		break;
	}
	return setpos(file, offset, maxsize, cookie);
}

loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size)
{
	if (whence > SEEK_END || whence < 0)
		return -EINVAL;
	return generic_file_llseek_size(file, offset, whence, size, size);
}

loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence)
{
	if (whence > SEEK_CUR || whence < 0)
		return -EINVAL;
	return generic_file_llseek_size(file, offset, whence, OFFSET_MAX, 0);
}

loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size)
{
	if (whence > SEEK_CUR || whence < 0)
		return -EINVAL;
	return generic_file_llseek_size(file, offset, whence, size, 0);
}

loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);
	loff_t retval;

	inode_lock(inode);
	switch (whence) {
	case SEEK_END:
		offset += i_size_read(inode);
		break;
	case SEEK_CUR:
		if (offset == 0) {
			retval = file->f_pos;
			goto out;
		}
		offset += file->f_pos;
		break;
	case SEEK_DATA:
	case SEEK_HOLE: {
		loff_t size = i_size_read(inode);

		if (offset >= size) {
			retval = -ENXIO;
			goto out;
		}
		if (whence == SEEK_HOLE)
			offset = size;
		break;
	}
	}
	retval = -EINVAL;
	if (offset >= 0 || unsigned_offsets(file)) {
		if (offset != file->f_pos)
			file->f_pos = offset;
		retval = offset;
	}
out:
	inode_unlock(inode);
	return retval;
}

loff_t noop_llseek(struct file *file, loff_t offset, int whence) { return file->f_pos; }

loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
	if (!(file->f_mode & FM_LSEEK))
		return -ESPIPE;
	return file->f_op->llseek(file, offset, whence);
}

off_t ksys_lseek(unsigned int fd, off_t offset, unsigned int whence)
{
	struct fd f = fdget_pos(fd);
	off_t retval;

	if (fd_empty(f))
		return -EBADF;
	retval = -EINVAL;
	if (whence <= SEEK_MAX)
		retval = vfs_llseek(fd_file(f), offset, (int)whence);
	fdput_pos(f);
	return retval;
}

} // extern "C"

/* Write checks */

extern "C" {

int generic_write_check_limits(struct file *file, loff_t pos, loff_t *count)
{
	struct inode *inode = file->f_mapping->host;
	loff_t max_size = inode->i_sb->s_maxbytes;
	loff_t limit = (loff_t)rlimit(RLIMIT_FSIZE);

	if (limit != (loff_t)RLIM_INFINITY) {
		if (pos >= limit) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		*count = min(*count, limit - pos);
	}
	if (!(file->f_flags & OF_LARGEFILE))
		max_size = NON_LARGEFILE_MAX;
	if (unlikely(pos >= max_size))
		return -EFBIG;
	*count = min(*count, max_size - pos);
	return 0;
}

int generic_write_checks_count(struct kiocb *iocb, loff_t *count)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;

	if (IS_SWAPFILE(inode))
		return -ETXTBSY;
	if (!*count)
		return 0;
	if (iocb->ki_flags & KI_F_APPEND)
		iocb->ki_pos = i_size_read(inode);
	if ((iocb->ki_flags & KI_F_NOWAIT) && !(iocb->ki_flags & KI_F_DIRECT) &&
	    !(file->f_op->fop_flags & FOP_F_NOWAIT_BUFFERED_WRITE))
		return -EINVAL;
	return generic_write_check_limits(file, iocb->ki_pos, count);
}

ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from)
{
	loff_t count = (loff_t)iov_iter_count(from);
	int ret = generic_write_checks_count(iocb, &count);

	if (ret)
		return ret;
	iov_iter_truncate(from, (u64)count);
	return (ssize_t)iov_iter_count(from);
}

int generic_file_rw_checks(struct file *file_in, struct file *file_out)
{
	struct inode *inode_in = file_inode(file_in);
	struct inode *inode_out = file_inode(file_out);

	if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
		return -EINVAL;
	if (!(file_in->f_mode & FM_READ) || !(file_out->f_mode & FM_WRITE) || (file_out->f_flags & OF_APPEND))
		return -EBADF;
	return 0;
}

int generic_atomic_write_valid(struct kiocb *iocb, struct iov_iter *iter)
{
	size_t len = iov_iter_count(iter);

	if (!iter_is_ubuf(iter))
		return -EINVAL;
	if (len == 0 || (len & (len - 1)))
		return -EINVAL;
	if (iocb->ki_pos & (loff_t)(len - 1))
		return -EINVAL;
	if (!(iocb->ki_flags & KI_F_DIRECT))
		return -EOPNOTSUPP;
	return 0;
}

} // extern "C"

/* Vectored transfers: readv and writev, their positional forms and the
 * iterator entries stacking file systems pass requests through. */

extern "C" int kiocb_set_rw_flags(struct kiocb *ki, rwf_t flags, int rw_type)
{
	struct file *file = ki->ki_filp;
	int kiocb_flags = 0;

	if (!flags)
		return 0;
	if (unlikely(flags & ~RW_F_ALL))
		return -EOPNOTSUPP;
	if (unlikely((flags & RW_F_APPEND) && (flags & RW_F_NOAPPEND)))
		return -EINVAL;
	if ((flags & RW_F_NOWAIT) && !(file->f_mode & FM_NOWAIT))
		return -EOPNOTSUPP;
	if ((flags & RW_F_ATOMIC) && (rw_type != WRITE || !(file->f_mode & FM_CAN_ATOMIC_WRITE)))
		return -EOPNOTSUPP;

	kiocb_flags |= flags;
	if (flags & RW_F_SYNC)
		kiocb_flags |= KI_F_DSYNC;
	/* Ignoring O_APPEND for one call must not defeat an append-only
	 * inode. */
	if ((flags & RW_F_NOAPPEND) && (ki->ki_flags & KI_F_APPEND)) {
		if (IS_APPEND(file_inode(file)))
			return -EPERM;
		ki->ki_flags &= ~KI_F_APPEND;
	}
	ki->ki_flags |= kiocb_flags;
	return 0;
}

extern "C" ssize_t do_iter_readv_writev(struct file *filp, struct iov_iter *iter, loff_t *ppos, int type,
					rwf_t flags)
{
	struct kiocb kiocb;

	init_sync_kiocb(&kiocb, filp);
	ssize_t ret = kiocb_set_rw_flags(&kiocb, flags, type);
	if (ret)
		return ret;
	kiocb.ki_pos = ppos ? *ppos : 0;
	ret = call_iter_op(type == WRITE ? filp->f_op->write_iter : filp->f_op->read_iter, &kiocb, iter);
	if (ppos)
		*ppos = kiocb.ki_pos;
	return ret;
}

/* The current segment of a user iterator, from its offset to its end. */
static struct iovec iter_segment(const struct iov_iter *iter)
{
	if (iter_is_ubuf(iter))
		return {(char __user *)iter->ubuf + iter->iov_offset, iter->count};
	const struct iovec *iov = iter->__iov;
	return {(char __user *)iov->iov_base + iter->iov_offset,
		min_t(size_t, iov->iov_len - iter->iov_offset, iter->count)};
}

/* Serves a file that has only the buffer operations, one segment at a
 * time; a short segment ends the transfer. */
static ssize_t do_loop_readv_writev(struct file *filp, struct iov_iter *iter, loff_t *ppos, int type,
				    rwf_t flags)
{
	ssize_t ret = 0;

	if (flags & ~RW_F_POLLED)
		return -EOPNOTSUPP;

	while (iov_iter_count(iter)) {
		struct iovec seg = iter_segment(iter);
		ssize_t nr;

		if (type == READ)
			nr = filp->f_op->read(filp, (char __user *)seg.iov_base, seg.iov_len, ppos);
		else
			nr = filp->f_op->write(filp, (const char __user *)seg.iov_base, seg.iov_len, ppos);
		if (nr < 0) {
			if (!ret)
				ret = nr;
			break;
		}
		ret += nr;
		if ((size_t)nr != seg.iov_len)
			break;
		iov_iter_advance(iter, nr);
	}
	return ret;
}

/* Checks the file can do it, imports the vector and moves the data. */
static ssize_t vfs_rwv(int type, struct file *file, const struct iovec __user *vec, unsigned long vlen,
		       loff_t *pos, rwf_t flags)
{
	const bool rd = type == READ;
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;
	ssize_t ret;

	if (!(file->f_mode & (rd ? FM_READ : FM_WRITE)))
		return -EBADF;
	if (!(file->f_mode & (rd ? FM_CAN_READ : FM_CAN_WRITE)))
		return -EINVAL;

	ret = import_iovec(rd ? ITER_DEST : ITER_SOURCE, vec, (unsigned)vlen, ARRAY_SIZE(iovstack), &iov, &iter);
	if (ret < 0)
		return ret;

	size_t tot_len = iov_iter_count(&iter);
	if (!tot_len) {
		/* An empty read still counts as an access; an empty write
		 * modifies nothing. */
		ret = 0;
		if (rd)
			fsnotify_access(file);
		goto out;
	}
	ret = rw_verify_area(type, file, pos, tot_len);
	if (ret < 0)
		goto out;

	if (!rd)
		file_start_write(file);
	if (rd ? file->f_op->read_iter : file->f_op->write_iter)
		ret = do_iter_readv_writev(file, &iter, pos, type, flags);
	else
		ret = do_loop_readv_writev(file, &iter, pos, type, flags);
	if (rd) {
		if (ret >= 0)
			fsnotify_access(file);
	} else {
		if (ret > 0)
			fsnotify_modify(file);
		file_end_write(file);
	}
out:
	kfree(iov);
	return ret;
}

/* Whether an existing iterator may be passed to the file this way. A
 * read checks for the operation first, a write last: either way each
 * failure has its own answer. */
static int iter_io_allowed(int type, struct file *file)
{
	const bool rd = type == READ;
	const bool has_op = rd ? file->f_op->read_iter != nullptr : file->f_op->write_iter != nullptr;

	if (rd && !has_op)
		return -EINVAL;
	if (!(file->f_mode & (rd ? FM_READ : FM_WRITE)))
		return -EBADF;
	if (!(file->f_mode & (rd ? FM_CAN_READ : FM_CAN_WRITE)))
		return -EINVAL;
	return has_op ? 0 : -EINVAL;
}

/* Passes an existing iterator on through op once the file and the area
 * allow it; an empty read still counts as an access. */
template <typename Op> static ssize_t iter_read(struct file *file, struct iov_iter *iter, const loff_t *pos, Op op)
{
	ssize_t ret = iter_io_allowed(READ, file);
	if (ret)
		return ret;
	size_t tot_len = iov_iter_count(iter);
	if (tot_len) {
		ret = rw_verify_area(READ, file, pos, tot_len);
		if (ret < 0)
			return ret;
		ret = op();
	}
	if (ret >= 0)
		fsnotify_access(file);
	return ret;
}

template <typename Op> static ssize_t iter_write(struct file *file, struct iov_iter *iter, const loff_t *pos, Op op)
{
	ssize_t ret = iter_io_allowed(WRITE, file);
	if (ret)
		return ret;
	size_t tot_len = iov_iter_count(iter);
	if (!tot_len)
		return 0;
	ret = rw_verify_area(WRITE, file, pos, tot_len);
	if (ret < 0)
		return ret;
	return op();
}

extern "C" {

ssize_t vfs_readv(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos, rwf_t flags)
{
	return vfs_rwv(READ, file, vec, vlen, pos, flags);
}

ssize_t vfs_writev(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos, rwf_t flags)
{
	return vfs_rwv(WRITE, file, vec, vlen, pos, flags);
}

ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos, rwf_t flags)
{
	return iter_read(file, iter, ppos, [&] { return do_iter_readv_writev(file, iter, ppos, READ, flags); });
}

ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos, rwf_t flags)
{
	return iter_write(file, iter, ppos, [&] {
		file_start_write(file);
		ssize_t ret = do_iter_readv_writev(file, iter, ppos, WRITE, flags);
		if (ret > 0)
			fsnotify_modify(file);
		file_end_write(file);
		return ret;
	});
}

ssize_t vfs_iocb_iter_read(struct file *file, struct kiocb *iocb, struct iov_iter *iter)
{
	/* The caller's request goes on as it is, asynchronous or not. */
	return iter_read(file, iter, &iocb->ki_pos, [&] { return file->f_op->read_iter(iocb, iter); });
}

ssize_t vfs_iocb_iter_write(struct file *file, struct kiocb *iocb, struct iov_iter *iter)
{
	return iter_write(file, iter, &iocb->ki_pos, [&] {
		kiocb_start_write(iocb);
		ssize_t ret = file->f_op->write_iter(iocb, iter);
		/* A queued request ends its freeze protection when it completes. */
		if (ret == -EQUEUED)
			return ret;
		kiocb_end_write(iocb);
		if (ret > 0)
			fsnotify_modify(file);
		return ret;
	});
}

ssize_t do_readv(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, rwf_t flags)
{
	return account_io(READ, transfer_at_fpos((unsigned int)fd, vec, vlen, [flags](struct file *f, const struct iovec __user *v,
								      size_t n, loff_t *ppos) {
		return vfs_readv(f, v, n, ppos, flags);
	}));
}

ssize_t do_writev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, rwf_t flags)
{
	return account_io(WRITE, transfer_at_fpos((unsigned int)fd, vec, vlen, [flags](struct file *f, const struct iovec __user *v,
								      size_t n, loff_t *ppos) {
		return vfs_writev(f, v, n, ppos, flags);
	}));
}

ssize_t do_preadv(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, loff_t pos, rwf_t flags)
{
	/* A negative position is refused before the call counts. */
	if (pos < 0)
		return -EINVAL;
	return account_io(READ, transfer_at((unsigned int)fd, vec, vlen, pos, FM_PREAD,
			   [flags](struct file *f, const struct iovec __user *v, size_t n, loff_t *ppos) {
				   return vfs_readv(f, v, n, ppos, flags);
			   }));
}

ssize_t do_pwritev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, loff_t pos, rwf_t flags)
{
	if (pos < 0)
		return -EINVAL;
	return account_io(WRITE, transfer_at((unsigned int)fd, vec, vlen, pos, FM_PWRITE,
			   [flags](struct file *f, const struct iovec __user *v, size_t n, loff_t *ppos) {
				   return vfs_writev(f, v, n, ppos, flags);
			   }));
}

/* 64-bit entries: the low position argument is the whole position. */
long __x64_sys_readv(const struct pt_regs *regs)
{
	return do_readv(regs->di, (const struct iovec __user *)regs->si, regs->dx, 0);
}

long __x64_sys_writev(const struct pt_regs *regs)
{
	return do_writev(regs->di, (const struct iovec __user *)regs->si, regs->dx, 0);
}

long __x64_sys_preadv(const struct pt_regs *regs)
{
	return do_preadv(regs->di, (const struct iovec __user *)regs->si, regs->dx, (loff_t)regs->r10, 0);
}

long __x64_sys_pwritev(const struct pt_regs *regs)
{
	return do_pwritev(regs->di, (const struct iovec __user *)regs->si, regs->dx, (loff_t)regs->r10, 0);
}

long __x64_sys_preadv2(const struct pt_regs *regs)
{
	auto *vec = (const struct iovec __user *)regs->si;
	loff_t pos = (loff_t)regs->r10;
	rwf_t flags = (rwf_t)regs->r9;

	if (pos == -1)
		return do_readv(regs->di, vec, regs->dx, flags);
	return do_preadv(regs->di, vec, regs->dx, pos, flags);
}

long __x64_sys_pwritev2(const struct pt_regs *regs)
{
	auto *vec = (const struct iovec __user *)regs->si;
	loff_t pos = (loff_t)regs->r10;
	rwf_t flags = (rwf_t)regs->r9;

	if (pos == -1)
		return do_writev(regs->di, vec, regs->dx, flags);
	return do_pwritev(regs->di, vec, regs->dx, pos, flags);
}

} // extern "C"

/* ---- system-call entries ---- */

SYSCALL_WRAP3(lseek, ksys_lseek, unsigned int, fd, off_t, offset, unsigned int, whence)
/* A 32-bit caller's offset is a signed 32-bit number. */
extern "C" long __ia32_compat_sys_lseek(const struct pt_regs *regs);
extern "C" long __ia32_compat_sys_lseek(const struct pt_regs *regs)
{
	return ksys_lseek((u32)regs->bx, (s32)regs->cx, (u32)regs->dx);
}

/* _llseek: the 64-bit offset comes in two words and the new position goes
 * back through a pointer, so that a 32-bit caller sees positions past
 * 2 GiB. A failed store leaves the position moved. */
extern "C" long __ia32_sys_llseek(const struct pt_regs *regs)
{
	loff_t __user *result = (loff_t __user *)(unsigned long)(u32)regs->si;
	loff_t offset = (loff_t)(((u64)(u32)regs->cx << 32) | (u32)regs->dx);
	loff_t pos = ksys_lseek((u32)regs->bx, offset, (u32)regs->di);

	if (pos < 0)
		return (int)pos;
	return copy_to_user(result, &pos, sizeof(pos)) ? -EFAULT : 0;
}

/* The vector calls' 32-bit entries: the iovec import reads 32-bit
 * records for a 32-bit call, and the position comes in two words, low
 * first. preadv2 and pwritev2 with both words all ones use the file
 * position. */
SYSCALL_IA32_AS_X64(readv)
SYSCALL_IA32_AS_X64(writev)

static loff_t ia32_pos(const struct pt_regs *regs) { return (loff_t)(((u64)(u32)regs->di << 32) | (u32)regs->si); }

static const struct iovec __user *ia32_vec(const struct pt_regs *regs)
{
	return (const struct iovec __user *)(unsigned long)(u32)regs->cx;
}

long __ia32_compat_sys_preadv(const struct pt_regs *regs)
{
	return do_preadv((u32)regs->bx, ia32_vec(regs), (u32)regs->dx, ia32_pos(regs), 0);
}

long __ia32_compat_sys_pwritev(const struct pt_regs *regs)
{
	return do_pwritev((u32)regs->bx, ia32_vec(regs), (u32)regs->dx, ia32_pos(regs), 0);
}

long __ia32_compat_sys_preadv2(const struct pt_regs *regs)
{
	loff_t pos = ia32_pos(regs);
	rwf_t flags = (rwf_t)(u32)regs->bp;

	if (pos == -1)
		return do_readv((u32)regs->bx, ia32_vec(regs), (u32)regs->dx, flags);
	return do_preadv((u32)regs->bx, ia32_vec(regs), (u32)regs->dx, pos, flags);
}

long __ia32_compat_sys_pwritev2(const struct pt_regs *regs)
{
	loff_t pos = ia32_pos(regs);
	rwf_t flags = (rwf_t)(u32)regs->bp;

	if (pos == -1)
		return do_writev((u32)regs->bx, ia32_vec(regs), (u32)regs->dx, flags);
	return do_pwritev((u32)regs->bx, ia32_vec(regs), (u32)regs->dx, pos, flags);
}
SYSCALL_WRAP4(pread64, ksys_pread64, unsigned int, fd, char __user *, buf, size_t, count, loff_t, pos)
SYSCALL_WRAP4(pwrite64, ksys_pwrite64, unsigned int, fd, const char __user *, buf, size_t, count, loff_t, pos)
SYSCALL_WRAP3(read, ksys_read, unsigned int, fd, char __user *, buf, size_t, count)
SYSCALL_WRAP3(write, ksys_write, unsigned int, fd, const char __user *, buf, size_t, count)
