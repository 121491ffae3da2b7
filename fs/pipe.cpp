// Pipes and FIFOs: the ring of page buffers behind every pipe, reading and
// writing it, polling it, creating anonymous pipes on the internal pipefs,
// opening named FIFOs with their partner rules, and resizing the ring.
//
// A pipe lives while files is non-zero. Each open file adds one to files
// and one to readers and/or writers; the last close frees the ring, the
// spare page and the pages charged to the owning user together.
#include <arch/ptrace.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_super.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/pagemap.h>
#include <korvu/pipe_fs_i.h>
#include <korvu/poll.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/user.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/syscalls.h>
#include <korvu/sysctl.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/ioctls.h>
#include <uapi/korvu/signal.h>

#include "inode_internal.h"

/* SIGIO codes: input ready, output possible. */
#ifndef POLL_IN
#define POLL_IN 1
#endif
#ifndef POLL_OUT
#define POLL_OUT 2
#endif

constexpr unsigned int PIPE_PAGE = 4096;
/* A notification pipe's flag; such pipes do not exist here. */
constexpr int O_NOTIFICATION_PIPE = 0x80;
constexpr unsigned long PIPEFS_MAGIC = 0x50495045;

extern "C" {
/* The largest size an unprivileged user may give a pipe. */
unsigned int pipe_max_size = 1048576;
/* Per-user page limits; 0 means no limit. */
unsigned long pipe_user_pages_hard;
unsigned long pipe_user_pages_soft = 16384;
}

static struct vfsmount *pipe_mnt;

/* A pipe file is a stream and has no position, so its position word holds
 * the write-open count the file saw when it opened without a writer: poll
 * reports no hang-up until a writer has come since. */
static inline unsigned int file_wcount(const struct file *f) { return (unsigned int)f->f_pos; }
static inline void set_file_wcount(struct file *f, unsigned int n) { f->f_pos = n; }

static inline bool pipe_nonblock(const struct kiocb *iocb)
{
	return (iocb->ki_filp->f_flags & O_NONBLOCK) || (iocb->ki_flags & KI_F_NOWAIT);
}

extern "C" {

/* Locking */

void pipe_lock(struct pipe_inode_info *pipe)
{
	/* A pipe without files is one task's private pipe. */
	if (pipe->files)
		mutex_lock(&pipe->mutex);
}

void pipe_unlock(struct pipe_inode_info *pipe)
{
	if (pipe->files)
		mutex_unlock(&pipe->mutex);
}

/* Two pipes are always locked in address order, so the second is a
 * level of its own to the lock checker. */
static void pipe_lock_nested(struct pipe_inode_info *pipe, unsigned int subclass)
{
	if (pipe->files)
		mutex_lock_nested(&pipe->mutex, subclass);
}

void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2)
{
	BUG_ON(pipe1 == pipe2);
	if (pipe1 > pipe2) {
		struct pipe_inode_info *tmp = pipe1;

		pipe1 = pipe2;
		pipe2 = tmp;
	}
	pipe_lock_nested(pipe1, I_MUTEX_PARENT);
	pipe_lock_nested(pipe2, I_MUTEX_CHILD);
}

/* Caller holds the pipe lock; the callers re-check ring and signals. */
void pipe_wait_readable(struct pipe_inode_info *pipe)
{
	pipe_unlock(pipe);
	wait_event_interruptible(pipe->rd_wait, pipe_readable(pipe));
	pipe_lock(pipe);
}

void pipe_wait_writable(struct pipe_inode_info *pipe)
{
	pipe_unlock(pipe);
	wait_event_interruptible(pipe->wr_wait, pipe_writable(pipe));
	pipe_lock(pipe);
}

/* Buffer operations */

void anon_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;

	/* Keep one page for the next write rather than freeing and
	 * allocating again. */
	if (page_count(page) == 1 && !pipe->tmp_page)
		pipe->tmp_page = page;
	else
		put_page(page);
}

bool anon_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;

	if (page_count(page) != 1)
		return false;
	/* Nobody else can see the page, so no atomic lock is needed. */
	__folio_set_locked(page_folio(page));
	return true;
}

bool generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (WARN_ON_ONCE(page_count(buf->page) <= 0))
		return false;
	get_page(buf->page);
	return true;
}

bool generic_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;

	if (page_count(page) != 1)
		return false;
	lock_page(page);
	return true;
}

void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf) { put_page(buf->page); }

} // extern "C"

static const struct pipe_buf_operations anon_pipe_buf_ops = {
	.confirm = nullptr,
	.release = anon_pipe_buf_release,
	.try_steal = anon_pipe_buf_try_steal,
	.get = generic_pipe_buf_get,
};

static void wake_writers(struct pipe_inode_info *pipe)
{
	wake_up_interruptible_sync_poll(&pipe->wr_wait, POLLOUT | POLLWRNORM);
}

static void wake_readers(struct pipe_inode_info *pipe)
{
	wake_up_interruptible_sync_poll(&pipe->rd_wait, POLLIN | POLLRDNORM);
}

extern "C" {

/* Reading and writing */

ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to)
{
	size_t total_len = iov_iter_count(to);
	struct file *filp = iocb->ki_filp;
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
	bool was_full, wake_next_reader = false;
	ssize_t ret = 0;

	if (unlikely(total_len == 0))
		return 0;

	mutex_lock(&pipe->mutex);
	was_full = pipe_full(pipe->head, pipe->tail, pipe->max_usage);
	for (;;) {
		unsigned int head = READ_ONCE(pipe->head);
		unsigned int tail = pipe->tail;

		if (!pipe_empty(head, tail)) {
			struct pipe_buffer *buf = pipe_buf(pipe, tail);
			size_t chars = buf->len;

			if (chars > total_len) {
				if (buf->flags & PBUF_WHOLE) {
					if (ret == 0)
						ret = -ENOBUFS;
					break;
				}
				chars = total_len;
			}
			int error = pipe_buf_confirm(pipe, buf);
			if (error) {
				if (!ret)
					ret = error;
				break;
			}
			size_t written = copy_page_to_iter(buf->page, buf->offset, chars, to);
			if (unlikely(written < chars)) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += chars;
			buf->offset += chars;
			buf->len -= chars;
			/* One read returns at most one packet; its rest is lost. */
			if (buf->flags & PBUF_PACKET) {
				total_len = chars;
				buf->len = 0;
			}
			if (!buf->len)
				pipe_update_tail(pipe, buf, tail);
			total_len -= chars;
			if (!total_len)
				break;
			if (!pipe_empty(head, pipe->tail))
				continue;
		}

		if (!pipe->writers)
			break;
		if (ret)
			break;
		if (pipe_nonblock(iocb)) {
			ret = -EAGAIN;
			break;
		}
		mutex_unlock(&pipe->mutex);

		/* Room made before sleeping must not stay unannounced. */
		if (was_full)
			wake_writers(pipe);
		kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);

		if (wait_event_interruptible_exclusive(pipe->rd_wait, pipe_readable(pipe)) < 0)
			return -ERESTARTSYS;

		mutex_lock(&pipe->mutex);
		was_full = pipe_full(pipe->head, pipe->tail, pipe->max_usage);
		wake_next_reader = true;
	}
	if (pipe_empty(pipe->head, pipe->tail))
		wake_next_reader = false;
	mutex_unlock(&pipe->mutex);

	if (was_full)
		wake_writers(pipe);
	if (wake_next_reader)
		wake_readers(pipe);
	kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
	if (ret > 0 && !(filp->f_flags & O_NOATIME))
		touch_atime(&filp->f_path);
	return ret;
}

ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *filp = iocb->ki_filp;
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
	size_t total_len = iov_iter_count(from);
	bool was_empty = false, wake_next_writer = false;
	ssize_t ret = 0;
	size_t chars;
	unsigned int head;

	if (unlikely(total_len == 0))
		return 0;

	mutex_lock(&pipe->mutex);
	if (!pipe->readers) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
		goto out;
	}

	/* A small write joins the last buffer only if it fits whole there, so
	 * that no write of up to a page is ever split. */
	head = pipe->head;
	was_empty = pipe_empty(head, pipe->tail);
	chars = total_len & (PIPE_PAGE - 1);
	if (chars && !was_empty) {
		struct pipe_buffer *buf = pipe_buf(pipe, head - 1);
		unsigned int offset = buf->offset + buf->len;

		if ((buf->flags & PBUF_MERGEABLE) && offset + chars <= PIPE_PAGE) {
			int error = pipe_buf_confirm(pipe, buf);
			if (error) {
				ret = error;
				goto out;
			}
			size_t copied = copy_page_from_iter(buf->page, offset, chars, from);
			if (unlikely(copied < chars)) {
				ret = -EFAULT;
				goto out;
			}
			buf->len += copied;
			ret = copied;
			if (!iov_iter_count(from))
				goto out;
		}
	}

	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}

		head = pipe->head;
		if (!pipe_full(head, pipe->tail, pipe->max_usage)) {
			struct page *page = pipe->tmp_page;

			if (!page) {
				page = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
				if (unlikely(!page)) {
					ret = ret ? ret : -ENOMEM;
					break;
				}
				pipe->tmp_page = page;
			}

			/* The slot is taken before the copy: a fault leaves an
			 * empty buffer that readers skip. */
			pipe->head = head + 1;
			struct pipe_buffer *buf = pipe_buf(pipe, head);
			buf->page = page;
			buf->ops = &anon_pipe_buf_ops;
			buf->offset = 0;
			buf->len = 0;
			buf->flags = is_packetized(filp) ? PBUF_PACKET : PBUF_MERGEABLE;
			buf->private_ = 0;
			pipe->tmp_page = nullptr;

			size_t copied = copy_page_from_iter(page, 0, PIPE_PAGE, from);
			if (unlikely(copied < PIPE_PAGE && iov_iter_count(from))) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += copied;
			buf->len = copied;
			if (!iov_iter_count(from))
				break;
		}

		if (!pipe_full(pipe->head, pipe->tail, pipe->max_usage))
			continue;

		if (pipe_nonblock(iocb)) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}

		mutex_unlock(&pipe->mutex);
		if (was_empty)
			wake_readers(pipe);
		kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
		wait_event_interruptible_exclusive(pipe->wr_wait, pipe_writable(pipe));
		mutex_lock(&pipe->mutex);
		was_empty = pipe_empty(pipe->head, pipe->tail);
		wake_next_writer = true;
	}
out:
	if (pipe_full(pipe->head, pipe->tail, pipe->max_usage))
		wake_next_writer = false;
	mutex_unlock(&pipe->mutex);

	/* Once polled, a reader may wait for data beyond what is there, so
	 * every write wakes readers. */
	if (was_empty || pipe->poll_usage)
		wake_readers(pipe);
	kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
	if (wake_next_writer)
		wake_writers(pipe);
	if (ret > 0) {
		struct super_block *sb = file_inode(filp)->i_sb;

		if (sb_start_write_trylock(sb)) {
			int err = file_update_time(filp);
			if (err)
				ret = err;
			sb_end_write(sb);
		}
	}
	return ret;
}

unsigned int pipe_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
	__poll_t mask = 0;

	WRITE_ONCE(pipe->poll_usage, true);

	/* Queue first, then look: a change in between wakes this poller. */
	if (filp->f_mode & FM_READ)
		poll_wait(filp, &pipe->rd_wait, wait);
	if (filp->f_mode & FM_WRITE)
		poll_wait(filp, &pipe->wr_wait, wait);

	unsigned int head = READ_ONCE(pipe->head);
	unsigned int tail = READ_ONCE(pipe->tail);

	if (filp->f_mode & FM_READ) {
		if (!pipe_empty(head, tail))
			mask |= POLLIN | POLLRDNORM;
		if (!pipe->writers && file_wcount(filp) != pipe->w_counter)
			mask |= POLLHUP;
	}
	if (filp->f_mode & FM_WRITE) {
		if (!pipe_full(head, tail, READ_ONCE(pipe->max_usage)))
			mask |= POLLOUT | POLLWRNORM;
		if (!pipe->readers)
			mask |= POLLERR;
	}
	return mask;
}

long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;

	if (cmd != FIONREAD)
		return -ENOIOCTLCMD;

	unsigned int count = 0;
	mutex_lock(&pipe->mutex);
	for (unsigned int tail = pipe->tail; tail != pipe->head; tail++)
		count += pipe_buf(pipe, tail)->len;
	mutex_unlock(&pipe->mutex);
	return put_user(count, (int __user *)arg) ? -EFAULT : 0;
}

} // extern "C"

/* Drops one open file from the pipe; the last one frees it. */
static void put_pipe_info(struct inode *inode, struct pipe_inode_info *pipe)
{
	bool kill = false;

	spin_lock(&inode->i_lock);
	if (!--pipe->files) {
		inode->i_pipe = nullptr;
		kill = true;
	}
	spin_unlock(&inode->i_lock);
	if (kill)
		free_pipe_info(pipe);
}

extern "C" {

int pipe_release(struct inode *inode, struct file *file)
{
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)file->private_data;

	mutex_lock(&pipe->mutex);
	if (file->f_mode & FM_READ)
		pipe->readers--;
	if (file->f_mode & FM_WRITE)
		pipe->writers--;

	/* One side gone: the other side's sleepers must see it. */
	if (!pipe->readers != !pipe->writers) {
		wake_up_interruptible_all(&pipe->rd_wait);
		wake_up_interruptible_all(&pipe->wr_wait);
		kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
		kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
	}
	mutex_unlock(&pipe->mutex);

	put_pipe_info(inode, pipe);
	return 0;
}

int pipe_fasync(int fd, struct file *filp, int on)
{
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
	int retval = 0;

	mutex_lock(&pipe->mutex);
	if (filp->f_mode & FM_READ)
		retval = fasync_helper(fd, filp, on, &pipe->fasync_readers);
	if ((filp->f_mode & FM_WRITE) && retval >= 0) {
		retval = fasync_helper(fd, filp, on, &pipe->fasync_writers);
		if (retval < 0 && (filp->f_mode & FM_READ))
			/* this can happen only if on == T */
			fasync_helper(-1, filp, 0, &pipe->fasync_readers);
	}
	mutex_unlock(&pipe->mutex);
	return retval;
}

/* Creation and accounting */

unsigned long account_pipe_buffers(struct user_struct *user, unsigned long old, unsigned long new_)
{
	return (unsigned long)atomic_long_add_return((long)(new_ - old), &user->pipe_bufs);
}

bool too_many_pipe_buffers_soft(unsigned long user_bufs)
{
	unsigned long soft_limit = READ_ONCE(pipe_user_pages_soft);

	return soft_limit && user_bufs > soft_limit;
}

bool too_many_pipe_buffers_hard(unsigned long user_bufs)
{
	unsigned long hard_limit = READ_ONCE(pipe_user_pages_hard);

	return hard_limit && user_bufs > hard_limit;
}

bool pipe_is_unprivileged_user(void) { return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN); }

struct pipe_inode_info *alloc_pipe_info(void)
{
	struct user_struct *user = get_uid(current_user());
	unsigned long pipe_bufs = PIPE_DEF_BUFFERS;
	unsigned long user_bufs;
	unsigned int max_size = READ_ONCE(pipe_max_size);

	auto *pipe = (struct pipe_inode_info *)kzalloc(sizeof(struct pipe_inode_info), GFP_KERNEL_ACCOUNT);
	if (!pipe)
		goto out_free_uid;

	if (pipe_bufs * PIPE_PAGE > max_size && !capable(CAP_SYS_RESOURCE))
		pipe_bufs = max_size / PIPE_PAGE;

	user_bufs = account_pipe_buffers(user, 0, pipe_bufs);
	if (too_many_pipe_buffers_soft(user_bufs) && pipe_is_unprivileged_user()) {
		user_bufs = account_pipe_buffers(user, pipe_bufs, PIPE_MIN_DEF_BUFFERS);
		pipe_bufs = PIPE_MIN_DEF_BUFFERS;
	}
	if (too_many_pipe_buffers_hard(user_bufs) && pipe_is_unprivileged_user())
		goto out_revert_acct;

	pipe->bufs = (struct pipe_buffer *)kcalloc(pipe_bufs, sizeof(struct pipe_buffer), GFP_KERNEL_ACCOUNT);
	if (!pipe->bufs)
		goto out_revert_acct;

	init_waitqueue_head(&pipe->rd_wait);
	init_waitqueue_head(&pipe->wr_wait);
	pipe->r_counter = pipe->w_counter = 1;
	pipe->max_usage = (unsigned int)pipe_bufs;
	pipe->ring_size = (unsigned int)pipe_bufs;
	pipe->nr_accounted = (unsigned int)pipe_bufs;
	pipe->user = user;
	mutex_init(&pipe->mutex);
	return pipe;

out_revert_acct:
	account_pipe_buffers(user, pipe_bufs, 0);
	kfree(pipe);
out_free_uid:
	free_uid(user);
	return nullptr;
}

void free_pipe_info(struct pipe_inode_info *pipe)
{
	account_pipe_buffers(pipe->user, pipe->nr_accounted, 0);
	free_uid(pipe->user);
	for (unsigned int i = 0; i < pipe->ring_size; i++) {
		struct pipe_buffer *buf = pipe->bufs + i;
		if (buf->ops)
			pipe_buf_release(pipe, buf);
	}
	if (pipe->tmp_page)
		__free_page(pipe->tmp_page);
	kfree(pipe->bufs);
	kfree(pipe);
}

} // extern "C"

static struct inode *get_pipe_inode(void)
{
	struct inode *inode = new_inode_pseudo(pipe_mnt->mnt_sb);

	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();

	struct pipe_inode_info *pipe = alloc_pipe_info();
	if (!pipe) {
		iput(inode);
		return nullptr;
	}
	inode->i_pipe = pipe;
	pipe->files = 2;
	pipe->readers = pipe->writers = 1;
	inode->i_fop = &pipefifo_fops;

	/* Marked dirty from the start, so it never joins a dirty list: a
	 * pipe's inode has nothing to write back. */
	inode->i_state = I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES;
	inode->i_mode = S_IFIFO | 0600;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	simple_inode_init_ts(inode);
	return inode;
}

extern "C" {

int create_pipe_files(struct file **res, int flags)
{
	struct inode *inode = get_pipe_inode();
	struct file *f;

	if (!inode)
		return -ENFILE;

	if (flags & O_NOTIFICATION_PIPE) {
		free_pipe_info(inode->i_pipe);
		inode->i_pipe = nullptr;
		iput(inode);
		return -ENOPKG;
	}

	f = alloc_file_pseudo(inode, pipe_mnt, "", O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT)), &pipefifo_fops);
	if (IS_ERR(f)) {
		free_pipe_info(inode->i_pipe);
		inode->i_pipe = nullptr;
		iput(inode);
		return (int)PTR_ERR(f);
	}
	f->private_data = inode->i_pipe;
	set_file_wcount(f, 0);

	res[0] = alloc_file_clone(f, O_RDONLY | (flags & O_NONBLOCK), &pipefifo_fops);
	if (IS_ERR(res[0])) {
		int err = (int)PTR_ERR(res[0]);
		put_pipe_info(inode, inode->i_pipe);
		fput(f);
		return err;
	}
	res[0]->private_data = inode->i_pipe;
	set_file_wcount(res[0], 0);
	res[1] = f;
	stream_open(inode, res[0]);
	stream_open(inode, res[1]);
	return 0;
}

} // extern "C"

/* Creates a pipe and reserves two descriptors for it; installing them is
 * left to the caller, who may still have to back out. */
static int __do_pipe_flags(int *fd, struct file **files, int flags)
{
	int error, fdw, fdr;

	if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT | O_NOTIFICATION_PIPE))
		return -EINVAL;

	error = create_pipe_files(files, flags);
	if (error)
		return error;

	error = get_unused_fd_flags(flags);
	if (error < 0)
		goto err_read_pipe;
	fdr = error;

	error = get_unused_fd_flags(flags);
	if (error < 0)
		goto err_fdr;
	fdw = error;

	fd[0] = fdr;
	fd[1] = fdw;
	/* Both ends can serve requests that must not wait. */
	files[0]->f_mode |= FM_NOWAIT;
	files[1]->f_mode |= FM_NOWAIT;
	return 0;

err_fdr:
	put_unused_fd(fdr);
err_read_pipe:
	fput(files[0]);
	fput(files[1]);
	return error;
}

extern "C" {

int do_pipe_flags(int *fd, int flags)
{
	struct file *files[2];
	int error = __do_pipe_flags(fd, files, flags);

	if (!error) {
		fd_install(fd[0], files[0]);
		fd_install(fd[1], files[1]);
	}
	return error;
}

int do_pipe2(int __user *fildes, int flags)
{
	struct file *files[2];
	int fd[2];
	int error = __do_pipe_flags(fd, files, flags);

	if (!error) {
		if (unlikely(copy_to_user(fildes, fd, sizeof(fd)))) {
			fput(files[0]);
			fput(files[1]);
			put_unused_fd(fd[0]);
			put_unused_fd(fd[1]);
			error = -EFAULT;
		} else {
			fd_install(fd[0], files[0]);
			fd_install(fd[1], files[1]);
		}
	}
	return error;
}

long __x64_sys_pipe2(const struct pt_regs *regs) { return do_pipe2((int __user *)regs->di, (int)regs->si); }
long __x64_sys_pipe(const struct pt_regs *regs) { return do_pipe2((int __user *)regs->di, 0); }
long __ia32_sys_pipe2(const struct pt_regs *regs) { return do_pipe2((int __user *)(unsigned long)(u32)regs->bx, (int)regs->cx); }
long __ia32_sys_pipe(const struct pt_regs *regs) { return do_pipe2((int __user *)(unsigned long)(u32)regs->bx, 0); }

} // extern "C"

/* FIFOs */

/* Sleeps until the partner counter moves; the pipe is locked on entry and
 * on return. */
static int wait_for_partner(struct pipe_inode_info *pipe, unsigned int *cnt)
{
	DEFINE_WAIT(rdwait);
	unsigned int cur = *cnt;

	while (cur == READ_ONCE(*cnt)) {
		prepare_to_wait(&pipe->rd_wait, &rdwait, TASK_INTERRUPTIBLE);
		pipe_unlock(pipe);
		schedule();
		finish_wait(&pipe->rd_wait, &rdwait);
		pipe_lock(pipe);
		if (signal_pending(current))
			break;
	}
	return cur == *cnt ? -ERESTARTSYS : 0;
}

static void wake_up_partner(struct pipe_inode_info *pipe) { wake_up_interruptible_all(&pipe->rd_wait); }

extern "C" {

int fifo_open(struct inode *inode, struct file *filp)
{
	struct pipe_inode_info *pipe;
	/* The pipe's own pipefs inode (reached through /proc) never waits
	 * for a partner. */
	bool is_pipe = inode->i_sb->s_magic == PIPEFS_MAGIC;
	int ret;

	set_file_wcount(filp, 0);

	spin_lock(&inode->i_lock);
	if (inode->i_pipe) {
		pipe = inode->i_pipe;
		pipe->files++;
		spin_unlock(&inode->i_lock);
	} else {
		spin_unlock(&inode->i_lock);
		pipe = alloc_pipe_info();
		if (!pipe)
			return -ENOMEM;
		pipe->files = 1;
		spin_lock(&inode->i_lock);
		if (unlikely(inode->i_pipe)) {
			inode->i_pipe->files++;
			spin_unlock(&inode->i_lock);
			free_pipe_info(pipe);
			pipe = inode->i_pipe;
		} else {
			inode->i_pipe = pipe;
			spin_unlock(&inode->i_lock);
		}
	}
	filp->private_data = pipe;

	mutex_lock(&pipe->mutex);
	stream_open(inode, filp);

	switch (filp->f_mode & (FM_READ | FM_WRITE)) {
	case FM_READ:
		pipe->r_counter++;
		if (pipe->readers++ == 0)
			wake_up_partner(pipe);

		if (!is_pipe && !pipe->writers) {
			if (filp->f_flags & O_NONBLOCK) {
				/* No hang-up is reported until a writer has come. */
				set_file_wcount(filp, pipe->w_counter);
			} else if (wait_for_partner(pipe, &pipe->w_counter)) {
				goto err_rd;
			}
		}
		break;

	case FM_WRITE:
		ret = -ENXIO;
		if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers)
			goto err;

		pipe->w_counter++;
		if (!pipe->writers++)
			wake_up_partner(pipe);

		if (!is_pipe && !pipe->readers) {
			if (wait_for_partner(pipe, &pipe->r_counter))
				goto err_wr;
		}
		break;

	case FM_READ | FM_WRITE:
		/* Read-write opens never block: the opener is its own partner. */
		pipe->readers++;
		pipe->writers++;
		pipe->r_counter++;
		pipe->w_counter++;
		if (pipe->readers == 1 || pipe->writers == 1)
			wake_up_partner(pipe);
		break;

	default:
		ret = -EINVAL;
		goto err;
	}

	mutex_unlock(&pipe->mutex);
	return 0;

err_rd:
	if (!--pipe->readers)
		wake_up_interruptible(&pipe->wr_wait);
	ret = -ERESTARTSYS;
	goto err;

err_wr:
	if (!--pipe->writers)
		wake_up_interruptible_all(&pipe->rd_wait);
	ret = -ERESTARTSYS;
	goto err;

err:
	mutex_unlock(&pipe->mutex);
	put_pipe_info(inode, pipe);
	return ret;
}

/* Sizing */

unsigned int round_pipe_size(unsigned long size)
{
	if (size > (1UL << 31))
		return 0;
	if (size < PIPE_PAGE)
		return PIPE_PAGE;
	return 1U << fls_long(size - 1);
}

int pipe_resize_ring(struct pipe_inode_info *pipe, unsigned int nr_slots)
{
	auto *bufs = (struct pipe_buffer *)kcalloc(nr_slots, sizeof(struct pipe_buffer),
						   GFP_KERNEL_ACCOUNT | __GFP_NOWARN);
	if (unlikely(!bufs))
		return -ENOMEM;

	spin_lock_irq(&pipe->rd_wait.lock);
	unsigned int mask = pipe->ring_size - 1;
	unsigned int head = pipe->head;
	unsigned int tail = pipe->tail;
	unsigned int n = pipe_occupancy(head, tail);

	if (nr_slots < n) {
		spin_unlock_irq(&pipe->rd_wait.lock);
		kfree(bufs);
		return -EBUSY;
	}

	/* Move the occupied slots, oldest first, to the start of the new
	 * ring: in one piece, or two when they wrap round the old one. */
	if (n > 0) {
		unsigned int h = head & mask;
		unsigned int t = tail & mask;

		if (h > t) {
			memcpy(bufs, pipe->bufs + t, n * sizeof(struct pipe_buffer));
		} else {
			unsigned int tsize = pipe->ring_size - t;

			if (h > 0)
				memcpy(bufs + tsize, pipe->bufs, h * sizeof(struct pipe_buffer));
			memcpy(bufs, pipe->bufs + t, tsize * sizeof(struct pipe_buffer));
		}
	}

	kfree(pipe->bufs);
	pipe->bufs = bufs;
	pipe->ring_size = nr_slots;
	pipe->max_usage = nr_slots;
	pipe->nr_accounted = nr_slots;
	pipe->tail = 0;
	pipe->head = n;
	spin_unlock_irq(&pipe->rd_wait.lock);

	/* New room for writers. */
	wake_up_interruptible(&pipe->wr_wait);
	return 0;
}

} // extern "C"

/* Caller holds the pipe mutex. */
static long pipe_set_size(struct pipe_inode_info *pipe, unsigned int arg)
{
	unsigned long user_bufs;
	unsigned int nr_slots, size;
	long ret;

	size = round_pipe_size(arg);
	nr_slots = size / PIPE_PAGE;
	if (!nr_slots)
		return -EINVAL;

	/* Growing above the system limit needs the override capability;
	 * shrinking is always allowed, even above the limits. */
	if (nr_slots > pipe->max_usage && size > pipe_max_size && !capable(CAP_SYS_RESOURCE))
		return -EPERM;

	user_bufs = account_pipe_buffers(pipe->user, pipe->nr_accounted, nr_slots);
	if (nr_slots > pipe->max_usage &&
	    (too_many_pipe_buffers_hard(user_bufs) || too_many_pipe_buffers_soft(user_bufs)) &&
	    pipe_is_unprivileged_user()) {
		ret = -EPERM;
		goto out_revert_acct;
	}

	ret = pipe_resize_ring(pipe, nr_slots);
	if (ret < 0)
		goto out_revert_acct;
	return (long)pipe->max_usage * PIPE_PAGE;

out_revert_acct:
	account_pipe_buffers(pipe->user, nr_slots, pipe->nr_accounted);
	return ret;
}

extern "C" {

struct pipe_inode_info *get_pipe_info(struct file *file, bool for_splice)
{
	if (file->f_op != &pipefifo_fops)
		return nullptr;
	return (struct pipe_inode_info *)file->private_data;
}

long pipe_fcntl(struct file *file, unsigned int cmd, unsigned int arg)
{
	struct pipe_inode_info *pipe = get_pipe_info(file, false);
	long ret;

	if (!pipe)
		return -EBADF;

	mutex_lock(&pipe->mutex);
	switch (cmd) {
	case F_SETPIPE_SZ:
		ret = pipe_set_size(pipe, arg);
		break;
	case F_GETPIPE_SZ:
		ret = (long)pipe->max_usage * PIPE_PAGE;
		break;
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&pipe->mutex);
	return ret;
}

const struct file_operations pipefifo_fops = {
	.read_iter = pipe_read,
	.write_iter = pipe_write,
	.poll = pipe_poll,
	.unlocked_ioctl = pipe_ioctl,
	.open = fifo_open,
	.release = pipe_release,
	.fasync = pipe_fasync,
};

} // extern "C"

/* pipefs */

static char *pipefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(buffer, buflen, "pipe:[%lu]", d_inode(dentry)->i_ino);
}

static const struct dentry_operations pipefs_dentry_operations = {
	.d_dname = pipefs_dname,
};

static const struct super_operations pipefs_ops = {
	.destroy_inode = free_inode_nonrcu,
	.statfs = simple_statfs,
};

static int pipefs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, PIPEFS_MAGIC);

	if (!ctx)
		return -ENOMEM;
	ctx->ops = &pipefs_ops;
	ctx->dops = &pipefs_dentry_operations;
	return 0;
}

static struct file_system_type pipe_fs_type = {
	.name = "pipefs",
	.init_fs_context = pipefs_init_fs_context,
	.kill_sb = kill_anon_super,
};

/* A written size is rounded as a pipe size; one too large is refused. */
static int do_proc_dopipe_max_size_conv(unsigned long *lvalp, unsigned int *valp, int write)
{
	if (write) {
		unsigned int val = round_pipe_size(*lvalp);
		if (val == 0)
			return -EINVAL;
		*valp = val;
	} else {
		*lvalp = *valp;
	}
	return 0;
}

extern "C" int proc_dopipe_max_size(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				    loff_t *ppos)
{
	unsigned int *valp = (unsigned int *)table->data;
	unsigned int val = READ_ONCE(*valp);
	struct ctl_table tmp = *table;

	/* Parse into a copy so that a refused value leaves the limit alone. */
	tmp.data = &val;
	int ret = proc_douintvec(&tmp, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	unsigned long lval = val;
	ret = do_proc_dopipe_max_size_conv(&lval, &val, write);
	if (!ret)
		WRITE_ONCE(*valp, val);
	return ret;
}

static const struct ctl_table fs_pipe_sysctls[] = {
	{
		.procname = "pipe-max-size",
		.data = &pipe_max_size,
		.maxlen = sizeof(pipe_max_size),
		.mode = 0644,
		.proc_handler = proc_dopipe_max_size,
	},
	{
		.procname = "pipe-user-pages-hard",
		.data = &pipe_user_pages_hard,
		.maxlen = sizeof(pipe_user_pages_hard),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
	},
	{
		.procname = "pipe-user-pages-soft",
		.data = &pipe_user_pages_soft,
		.maxlen = sizeof(pipe_user_pages_soft),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
	},
};

extern "C" int init_pipe_fs(void)
{
	int err = register_filesystem(&pipe_fs_type);

	if (!err) {
		pipe_mnt = kern_mount(&pipe_fs_type);
		if (IS_ERR(pipe_mnt)) {
			err = (int)PTR_ERR(pipe_mnt);
			unregister_filesystem(&pipe_fs_type);
		}
	}
	if (!err)
		register_sysctl_init("fs", fs_pipe_sysctls);
	return err;
}
fs_initcall(init_pipe_fs);
