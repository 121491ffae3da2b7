/* Pipes: a bounded ring of page-sized buffers shared by the readers and
 * writers of one pipe inode.
 *
 * Slots from tail up to head - 1 are occupied; a writer fills the slot at
 * head and advances it, a reader consumes the slot at tail. Both indices
 * only ever grow and wrap modulo 2^32; the slot of index i is
 * bufs[i & (ring_size - 1)].
 *
 * Locking: mutex serialises every reader, writer, ioctl, fcntl and state
 * change; the spin lock of rd_wait also guards head and tail while the
 * ring is replaced; files and the inode's i_pipe change under the inode's
 * i_lock. Two pipes are always locked in address order. */
#pragma once

#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/mutex.h>
#include <korvu/types.h>
#include <korvu/wait.h>

struct fasync_struct;
struct page;
struct pipe_buffer;
struct pipe_inode_info;
struct user_struct;
struct vfsmount;
struct ctl_table;
struct poll_table_struct;

/* pipe_buffer flags. */
#define PBUF_LRU 0x01	    /* a reader took the page over */
#define PBUF_GIFT 0x04	    /* handed over by its owner; may be taken without copying */
#define PBUF_PACKET 0x08    /* one packet: a read consumes it whole */
#define PBUF_MERGEABLE 0x10 /* later small writes may be appended */
#define PBUF_WHOLE 0x20	    /* a read takes all of it or nothing */

/* The default ring and the one a user over the soft limit gets. */
#define PIPE_DEF_BUFFERS 16
#define PIPE_MIN_DEF_BUFFERS 2

/* The bytes one write keeps together: never interleaved with another's. */
#define PIPE_BUF 4096

struct pipe_buffer {
	struct page *page;
	unsigned int offset; /* where the unread data starts */
	unsigned int len;    /* bytes of unread data */
	const struct pipe_buf_operations *ops; /* NULL once released */
	unsigned int flags;
	unsigned long private_;
};

struct pipe_inode_info {
	struct mutex mutex;
	wait_queue_head_t rd_wait; /* readers, and FIFO openers waiting for a partner */
	wait_queue_head_t wr_wait;
	unsigned int head;
	unsigned int tail;
	unsigned int max_usage; /* slots that may be occupied at once */
	unsigned int ring_size; /* a power of two */
	unsigned int nr_accounted; /* pages charged to user */
	unsigned int readers;
	unsigned int writers;
	unsigned int files; /* open files on the pipe; under the inode's i_lock */
	unsigned int r_counter; /* read opens ever made, from 1 */
	unsigned int w_counter; /* write opens ever made, from 1 */
	bool poll_usage;	/* polled once: every write wakes readers */
	struct page *tmp_page;	/* a spare page for the next write */
	struct fasync_struct *fasync_readers;
	struct fasync_struct *fasync_writers;
	struct pipe_buffer *bufs;
	struct user_struct *user; /* referenced; charged for the pages */
};

/* Operations of one kind of buffer. */
struct pipe_buf_operations {
	/* Makes sure the page contents are valid; NULL: always valid. */
	int (*confirm)(struct pipe_inode_info *, struct pipe_buffer *);
	/* Drops the buffer's hold on its page; mandatory. */
	void (*release)(struct pipe_inode_info *, struct pipe_buffer *);
	/* Gives the caller sole ownership of the page, returned locked. */
	bool (*try_steal)(struct pipe_inode_info *, struct pipe_buffer *);
	/* Takes one more page reference for a duplicated buffer. */
	bool (*get)(struct pipe_inode_info *, struct pipe_buffer *);
};

/* Ring arithmetic; callers hold the pipe mutex. */
static inline unsigned int pipe_occupancy(unsigned int head, unsigned int tail) { return head - tail; }
static inline bool pipe_empty(unsigned int head, unsigned int tail) { return head == tail; }
static inline bool pipe_full(unsigned int head, unsigned int tail, unsigned int limit)
{
	return pipe_occupancy(head, tail) >= limit;
}

static inline bool pipe_readable(const struct pipe_inode_info *pipe)
{
	unsigned int head = READ_ONCE(pipe->head);
	unsigned int tail = READ_ONCE(pipe->tail);

	return !pipe_empty(head, tail) || !READ_ONCE(pipe->writers);
}

static inline bool pipe_writable(const struct pipe_inode_info *pipe)
{
	unsigned int head = READ_ONCE(pipe->head);
	unsigned int tail = READ_ONCE(pipe->tail);

	return !pipe_full(head, tail, READ_ONCE(pipe->max_usage)) || !READ_ONCE(pipe->readers);
}

static inline struct pipe_buffer *pipe_buf(const struct pipe_inode_info *pipe, unsigned int slot)
{
	return &pipe->bufs[slot & (pipe->ring_size - 1)];
}

static inline int pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (!buf->ops->confirm)
		return 0;
	return buf->ops->confirm(pipe, buf);
}

static inline void pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	const struct pipe_buf_operations *ops = buf->ops;

	buf->ops = nullptr;
	ops->release(pipe, buf);
}

static inline bool pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	return buf->ops->get(pipe, buf);
}

static inline bool pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (!buf->ops->try_steal)
		return false;
	return buf->ops->try_steal(pipe, buf);
}

/* Consumes the buffer at tail. */
static inline void pipe_update_tail(struct pipe_inode_info *pipe, struct pipe_buffer *buf, unsigned int tail)
{
	pipe_buf_release(pipe, buf);
	WRITE_ONCE(pipe->tail, tail + 1);
}

/* A writer whose file carries O_DIRECT writes packets. */
static inline bool is_packetized(const struct file *file) { return file->f_flags & OF_DIRECT; }

extern "C" {
extern const struct file_operations pipefifo_fops;
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_hard;
extern unsigned long pipe_user_pages_soft;

void pipe_lock(struct pipe_inode_info *pipe);
void pipe_unlock(struct pipe_inode_info *pipe);
void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2);
void pipe_wait_readable(struct pipe_inode_info *pipe);
void pipe_wait_writable(struct pipe_inode_info *pipe);

ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to);
ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from);
unsigned int pipe_poll(struct file *filp, struct poll_table_struct *wait);
long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
int pipe_release(struct inode *inode, struct file *file);
int pipe_fasync(int fd, struct file *filp, int on);

bool generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
bool generic_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void anon_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
bool anon_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);

struct pipe_inode_info *alloc_pipe_info(void);
void free_pipe_info(struct pipe_inode_info *pipe);
unsigned long account_pipe_buffers(struct user_struct *user, unsigned long old, unsigned long new_);
bool too_many_pipe_buffers_soft(unsigned long user_bufs);
bool too_many_pipe_buffers_hard(unsigned long user_bufs);
bool pipe_is_unprivileged_user(void);
int create_pipe_files(struct file **res, int flags);
int do_pipe_flags(int *fd, int flags);
int do_pipe2(int __user *fildes, int flags);
int fifo_open(struct inode *inode, struct file *filp);
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned int arg);
unsigned int round_pipe_size(unsigned long size);
int pipe_resize_ring(struct pipe_inode_info *pipe, unsigned int nr_slots);
struct pipe_inode_info *get_pipe_info(struct file *file, bool for_splice);
int proc_dopipe_max_size(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int init_pipe_fs(void);
}

struct pt_regs;
/* The 32-bit entries of pipe and pipe2. */
extern "C" {
long __ia32_sys_pipe2(const struct pt_regs *regs);
long __ia32_sys_pipe(const struct pt_regs *regs);
}
