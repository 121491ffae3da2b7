// File-to-file transfer inside the kernel: sendfile from a seekable file
// to any file or straight into a pipe, and copy_file_range, which first
// offers the copy to the file system (its own copy, or a clone of the
// range) and falls back to splicing through the task's private pipe.
//
// Neither call takes the files' position locks: positions are read and
// stored without them, as for positional I/O.
#include <korvu/compat.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fsnotify.h>
#include <korvu/kernel.h>
#include <korvu/pipe_fs_i.h>
#include <korvu/remap_range.h>
#include <korvu/splice.h>
#include <korvu/syscalls.h>
#include <korvu/task_io_accounting_ops.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>

#include "open_internal.h"

extern "C" {

// Moves data between files using local copies of the positions, and stores them back only after a
// positive result. The sendfile entry points differ in offset width and in the limit they hand to
// do_sendfile, which picks the pipe or the direct splice by what the output file is.
// copy_file_range passes through do_copy_file_range, which holds the descriptors and offsets, to
// vfs_copy_file_range, where generic_copy_file_checks settles the length before the permission
// checks and the copy use it. The goto labels drop descriptor references in reverse order of
// taking them.
ssize_t do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
	struct fd in, out;
	struct pipe_inode_info *opipe;
	loff_t pos, out_pos;
	ssize_t retval;
	int fl;

	retval = -EBADF;
	in = fdget((unsigned int)in_fd);
	if (fd_empty(in))
		goto out;
	if (!(fd_file(in)->f_mode & FM_READ))
		goto fput_in;
	// Stays in force for the FM_PREAD test below: a file that cannot be read at a given offset
	// fails with this error, while reading from its own position needs no such mode.
	retval = -ESPIPE;
	if (!ppos) {
		pos = fd_file(in)->f_pos;
	} else {
		pos = *ppos;
		if (!(fd_file(in)->f_mode & FM_PREAD))
			goto fput_in;
	}
	retval = rw_verify_area(READ, fd_file(in), &pos, count);
	if (retval < 0)
		goto fput_in;
	if (count > (size_t)RW_MAX_BYTES)
		count = (size_t)RW_MAX_BYTES;

	retval = -EBADF;
	out = fdget((unsigned int)out_fd);
	if (fd_empty(out))
		goto fput_in;
	if (!(fd_file(out)->f_mode & FM_WRITE))
		goto fput_out;
	out_pos = fd_file(out)->f_pos;

	if (!max)
		max = min(file_inode(fd_file(in))->i_sb->s_maxbytes, file_inode(fd_file(out))->i_sb->s_maxbytes);
	// Shortens a request that crosses the limit and refuses one that starts at or past it. With
	// max 2147483647, pos 2147483000 and count 1000, the end would be 2147484000, so count becomes
	// 647.
	if (unlikely(pos + (loff_t)count > max)) {
		retval = -EOVERFLOW;
		if (pos >= max)
			goto fput_out;
		count = (size_t)(max - pos);
	}

	fl = 0;
	// A pipe as output is filled directly, without the write area check and without touching
	// out_pos; other files go through do_splice_direct, which advances both positions.
	opipe = get_pipe_info(fd_file(out), true);
	if (!opipe) {
		retval = rw_verify_area(WRITE, fd_file(out), &out_pos, count);
		if (retval < 0)
			goto fput_out;
		retval = do_splice_direct(fd_file(in), &pos, fd_file(out), &out_pos, count, (unsigned int)fl);
	} else {
		if (fd_file(out)->f_flags & O_NONBLOCK)
			fl = SPL_F_NONBLOCK;
		retval = splice_file_to_pipe(fd_file(in), opipe, &pos, count, (unsigned int)fl);
	}

	if (retval > 0) {
		add_rchar(current, retval);
		add_wchar(current, retval);
		fsnotify_access(fd_file(in));
		fsnotify_modify(fd_file(out));
		// For a pipe this stores back the value read earlier, as only the direct splice moves
		// out_pos.
		fd_file(out)->f_pos = out_pos;
		if (ppos)
			*ppos = pos;
		else
			fd_file(in)->f_pos = pos;
	}
	// The call counters go up even when the transfer failed; the byte counters above need a
	// positive result.
	inc_syscr(current);
	inc_syscw(current);
	if (pos > max)
		retval = -EOVERFLOW;

fput_out:
	fdput(out);
fput_in:
	fdput(in);
out:
	return retval;
}

// Returns 0 with *req_count possibly cut, even to 0, or an error with *req_count untouched.
// Callers must go on with the new length, not the one they asked for.
int generic_copy_file_checks(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
			     size_t *req_count, unsigned int flags)
{
	struct inode *inode_in = file_inode(file_in);
	struct inode *inode_out = file_inode(file_out);
	u64 count = *req_count;
	loff_t size_in;
	int ret;

	ret = generic_file_rw_checks(file_in, file_out);
	if (ret)
		return ret;

	/* A splice copy works between any two files. Otherwise the file
	 * system's own copy needs the same one on both sides, and the
	 * generic copy one super block. */
	if (!(flags & COPY_F_SPLICE)) {
		if (file_out->f_op->copy_file_range) {
			// Comparing the operation pointers lets two super blocks of one file system type
			// through; whether it can copy between them is left to its own operation.
			if (file_in->f_op->copy_file_range != file_out->f_op->copy_file_range)
				return -EXDEV;
		} else if (file_inode(file_in)->i_sb != file_inode(file_out)->i_sb) {
			return -EXDEV;
		}
	}

	if (IS_IMMUTABLE(inode_out))
		return -EPERM;
	if (IS_SWAPFILE(inode_in) || IS_SWAPFILE(inode_out))
		return -ETXTBSY;

	// Unsigned sums expose a wrap as a result smaller than the start: position 1 with the largest
	// 64-bit count gives 0.
	if ((u64)pos_in + count < (u64)pos_in || (u64)pos_out + count < (u64)pos_out)
		return -EOVERFLOW;

	size_in = i_size_read(inode_in);
	if (pos_in >= size_in)
		count = 0;
	else
		count = min(count, (u64)(size_in - pos_in));

	// The cast cannot turn negative, because count is by now no larger than the source's size.
	loff_t lcount = (loff_t)count;
	ret = generic_write_check_limits(file_out, pos_out, &lcount);
	if (ret)
		return ret;
	// The overlap test needs the shortened count. In one file of 1000 bytes, copying 400 from 900
	// to 1000 would seem to overlap (1000 < 1300), but only 100 bytes remain, and 1000 < 1000 is
	// false.
	count = (u64)lcount;

	/* Overlapping ranges of one file. */
	if (inode_in == inode_out && pos_out + (loff_t)count > pos_in && pos_out < pos_in + (loff_t)count)
		return -EINVAL;

	*req_count = (size_t)count;
	return 0;
}

ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
			    size_t len, unsigned int flags)
{
	bool splice = flags & COPY_F_SPLICE;
	ssize_t ret;

	if (flags & ~COPY_F_SPLICE)
		return -EINVAL;
	ret = generic_copy_file_checks(file_in, pos_in, file_out, pos_out, &len, flags);
	if (unlikely(ret))
		return ret;
	ret = rw_verify_area(READ, file_in, &pos_in, len);
	if (unlikely(ret))
		return ret;
	ret = rw_verify_area(WRITE, file_out, &pos_out, len);
	if (unlikely(ret))
		return ret;
	// Comes after the checks, so an empty copy still reports a permission error.
	if (len == 0)
		return 0;

	// Only a native caller using the file system's own copy keeps the full length; a clone, a
	// splice or a 32-bit caller gets the capped one and may see a short count.
	if (splice || !file_out->f_op->copy_file_range || in_compat_syscall())
		len = min_t(size_t, len, (size_t)RW_MAX_BYTES);

	file_start_write(file_out);
	if (!splice) {
		if (file_out->f_op->copy_file_range) {
			/* The file system's own copy is final. */
			ret = file_out->f_op->copy_file_range(file_in, pos_in, file_out, pos_out, len, 0);
			file_end_write(file_out);
			goto done;
		}
		if (file_in->f_op->remap_file_range && file_inode(file_in)->i_sb == file_inode(file_out)->i_sb) {
			ret = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out, (loff_t)len,
							      REMAP_F_CAN_SHORTEN);
			// A clone that did nothing or failed is not reported: its result is dropped and the
			// splice below tries the same range. A positive result is final, even when shorter
			// than len.
			if (ret > 0) {
				file_end_write(file_out);
				goto done;
			}
		}
	}
	// Must be released before the splice, whose actor takes it again; holding it across could
	// deadlock with a file system freeze that starts in between.
	file_end_write(file_out);

	/* The generic copy: a splice, whose actor takes the write
	 * protection per batch. */
	ret = do_splice_direct(file_in, &pos_in, file_out, &pos_out, len, 0);

done:
	if (ret > 0) {
		fsnotify_access(file_in);
		add_rchar(current, ret);
		fsnotify_modify(file_out);
		add_wchar(current, ret);
	}
	inc_syscr(current);
	inc_syscw(current);
	return ret;
}

} // extern "C"

static long do_copy_file_range(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out, size_t len,
			       unsigned int flags)
{
	loff_t pos_in, pos_out;
	struct fd f_in, f_out;
	ssize_t ret = -EBADF;

	f_in = fdget((unsigned int)fd_in);
	if (fd_empty(f_in))
		goto out2;
	f_out = fdget((unsigned int)fd_out);
	if (fd_empty(f_out))
		goto out1;

	ret = -EFAULT;
	if (off_in) {
		if (copy_from_user(&pos_in, off_in, sizeof(loff_t)))
			goto out;
	} else {
		pos_in = fd_file(f_in)->f_pos;
	}
	if (off_out) {
		if (copy_from_user(&pos_out, off_out, sizeof(loff_t)))
			goto out;
	} else {
		pos_out = fd_file(f_out)->f_pos;
	}

	// The offsets have been read by now, so a bad pointer gives -EFAULT even when the flags are
	// wrong too.
	ret = -EINVAL;
	if (flags != 0)
		goto out;

	ret = vfs_copy_file_range(fd_file(f_in), pos_in, fd_file(f_out), pos_out, len, flags);
	// Both positions advance by the bytes copied, not by len. A fault on storing one offset
	// replaces the count with -EFAULT but does not stop the other from being stored.
	if (ret > 0) {
		pos_in += ret;
		pos_out += ret;
		if (off_in) {
			if (copy_to_user(off_in, &pos_in, sizeof(loff_t)))
				ret = -EFAULT;
		} else {
			fd_file(f_in)->f_pos = pos_in;
		}
		if (off_out) {
			if (copy_to_user(off_out, &pos_out, sizeof(loff_t)))
				ret = -EFAULT;
		} else {
			fd_file(f_out)->f_pos = pos_out;
		}
	}
out:
	fdput(f_out);
out1:
	fdput(f_in);
out2:
	return ret;
}

SYSCALL_DEFINE6(copy_file_range, int, fd_in, loff_t __user *, off_in, int, fd_out, loff_t __user *, off_out,
		size_t, len, unsigned int, flags)
{
	return do_copy_file_range(fd_in, off_in, fd_out, off_out, len, flags);
}

SYSCALL_DEFINE4(sendfile64, int, out_fd, int, in_fd, loff_t __user *, offset, size_t, count)
{
	loff_t pos;
	ssize_t ret;

	if (offset) {
		if (unlikely(copy_from_user(&pos, offset, sizeof(loff_t))))
			return -EFAULT;
		// A limit of 0 makes do_sendfile take the smaller maximum file size of the two super
		// blocks.
		ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
		/* The offset goes back whatever happened. */
		if (unlikely(copy_to_user(offset, &pos, sizeof(loff_t))))
			return -EFAULT;
		return ret;
	}
	return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

/* sendfile with a signed 32-bit offset: it stops short of 2 GiB, as a
 * 32-bit offset can go no further. */
extern "C" long __ia32_compat_sys_sendfile(const struct pt_regs *regs)
{
	int out_fd = (int)regs->bx, in_fd = (int)regs->cx;
	s32 __user *offset = (s32 __user *)compat_ptr((u32)regs->dx);
	size_t count = (u32)regs->si;
	const loff_t max = 0x7fffffff;
	ssize_t ret;
	s32 off;

	if (!offset)
		return do_sendfile(out_fd, in_fd, nullptr, count, max);
	if (get_user(off, offset))
		return -EFAULT;
	loff_t pos = off;
	ret = do_sendfile(out_fd, in_fd, &pos, count, max);
	// Fits in 32 bits, as do_sendfile was given 0x7fffffff as the limit. A fault here hides the
	// byte count.
	if (put_user((s32)pos, offset))
		return -EFAULT;
	return ret;
}
