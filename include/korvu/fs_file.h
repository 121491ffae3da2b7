/* Open files: the file record, its operations and mode bits, and the
 * constructors and reference drops of files.
 *
 * A file lives while f_count is non-zero. Records come from a cache that
 * is type-safe under RCU: a lock-free reader may meet a record that was
 * freed and reused, but only as another file, so it takes a reference
 * only from a non-zero count and then checks it got the file it wanted. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/errseq.h>
#include <korvu/llist.h>
#include <korvu/mutex.h>
#include <korvu/path.h>
#include <korvu/rcupdate.h>
#include <korvu/readahead.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>
#include <uapi/korvu/fcntl.h>

struct address_space;
struct cred;
struct ctl_table;
struct dir_context;
struct filename;
struct files_struct;
struct fown_struct;
struct hlist_head;
struct inode;
struct io_comp_batch;
struct iov_iter;
struct kiocb;
struct mnt_idmap;
struct module;
struct pipe_inode_info;
struct poll_table_struct;
struct seq_file;
struct vfsmount;
struct vm_area_struct;
struct wait_page_queue;
struct work_struct;

typedef unsigned int fmode_t;

/* Open flags as the file record keeps them in f_flags. */
#define OF_ACCMODE O_ACCMODE
#define OF_EXEC 0x20 /* opened for execution; never from user space */
#define OF_CREATE O_CREAT
#define OF_EXCL O_EXCL
#define OF_NOCTTY O_NOCTTY
#define OF_TRUNC O_TRUNC
#define OF_APPEND O_APPEND
#define OF_NONBLOCK O_NONBLOCK
#define OF_DSYNC O_DSYNC
#define OF_ASYNC FASYNC
#define OF_DIRECT O_DIRECT
#define OF_LARGEFILE O_LARGEFILE
#define OF_DIRECTORY O_DIRECTORY
#define OF_NOFOLLOW O_NOFOLLOW
#define OF_NOATIME O_NOATIME
#define OF_CLOEXEC O_CLOEXEC
#define OF_SYNC O_SYNC
#define OF_PATH O_PATH
#define OF_TMPFILE O_TMPFILE
#define OF_NONOTIFY 0x2000000 /* no notification events; never from user space */

static_assert(OF_CLOEXEC == 0x80000 && OF_SYNC == 0x101000 && OF_PATH == 0x200000 &&
	      OF_TMPFILE == 0x410000);

/* f_mode bits. */
#define FM_READ 0x1u
#define FM_WRITE 0x2u
#define FM_LSEEK 0x4u
#define FM_PREAD 0x8u
#define FM_PWRITE 0x10u
#define FM_WRITE_RESTRICTED 0x40u /* a block device opened so that nobody else writes it */
#define FM_NOCMTIME 0x800u /* writes leave the modification and change times alone */
#define FM_PATH 0x4000u
#define FM_RANDOM 0x1000u /* random access: no read-ahead */
#define FM_ATOMIC_POS 0x8000u
#define FM_WRITER 0x10000u
#define FM_CAN_READ 0x20000u
#define FM_CAN_WRITE 0x40000u
#define FM_OPENED 0x80000u
#define FM_CREATED 0x100000u
#define FM_STREAM 0x200000u /* no position at all */
#define FM_CAN_ODIRECT 0x400000u
#define FM_NOREUSE 0x800000u /* data read once: do not promote it */
#define FM_BACKING 0x1000000u
#define FM_NONOTIFY 0x2000000u
#define FM_NONOTIFY_PERM 0x4000000u
#define FM_NOTIFY_MASK 0x6000000u /* which notifications the file produces */
#define FM_NEED_UNMOUNT 0x10000000u
#define FM_NOACCOUNT 0x20000000u

/* Request flags of a kiocb (ki_flags). The low seven bits equal the
 * per-call flags of preadv2/pwritev2, which are copied in unchanged; an
 * open file's f_iocb_flags holds the ones its open flags imply. */
#define KI_F_POLLED 0x1
#define KI_F_DSYNC 0x2
#define KI_F_SYNC 0x4
#define KI_F_NOWAIT 0x8
#define KI_F_APPEND 0x10
#define KI_F_ATOMIC 0x40
#define KI_F_EVENTFD 0x10000
#define KI_F_DIRECT 0x20000
#define KI_F_WRITE 0x40000
#define KI_F_WAITQ 0x80000
#define KI_F_NOIO 0x100000
#define KI_F_ALLOC_CACHE 0x200000
#define KI_F_CALLER_COMP 0x400000
#define KI_F_AIO_RW 0x800000

/* fop_flags bits. */
#define FOP_F_NOWAIT_BUFFERED_WRITE 0x2u
#define FOP_F_UNSIGNED_OFFSET 0x20u /* positions are unsigned: a negative f_pos is valid */

/* The largest count one read or write transfers; larger ones are cut. */
#define RW_MAX_BYTES 0x7ffff000L
/* An iterator operation took the request and completes it later. */
#define EQUEUED 529
/* The largest signed file offset. */
#define OFFSET_MAX ((loff_t)0x7fffffffffffffffLL)

struct io_uring_cmd;
struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char *, size_t, loff_t *);
	ssize_t (*read_iter)(struct kiocb *, struct iov_iter *);
	ssize_t (*write_iter)(struct kiocb *, struct iov_iter *);
	/* Polls the device for a polled request's completion (KI_F_POLLED);
	 * the number of completions found. */
	int (*iopoll)(struct kiocb *kiocb, struct io_comp_batch *iob, unsigned int flags);
	int (*iterate_shared)(struct file *, struct dir_context *);
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *, void *id);
	int (*release)(struct inode *, struct file *);
	int (*fsync)(struct file *, loff_t, loff_t, int datasync);
	int (*fasync)(int, struct file *, int);
	unsigned long (*get_unmapped_area)(struct file *, unsigned long, unsigned long, unsigned long,
					   unsigned long);
	ssize_t (*splice_read)(struct file *, loff_t *, struct pipe_inode_info *, size_t, unsigned int);
	ssize_t (*splice_write)(struct pipe_inode_info *, struct file *, loff_t *, size_t, unsigned int);
	/* The input of a file-to-file splice ended with nothing more to come. */
	void (*splice_eof)(struct file *);
	long (*fallocate)(struct file *, int mode, loff_t offset, loff_t len);
	int (*fadvise)(struct file *, loff_t offset, loff_t len, int advice);
	void (*show_fdinfo)(struct seq_file *, struct file *);
	ssize_t (*copy_file_range)(struct file *, loff_t, struct file *, loff_t, size_t, unsigned int);
	loff_t (*remap_file_range)(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
				   loff_t len, unsigned int remap_flags);
	/* A command a submission ring passes to the file: -EIOCBQUEUED when
	 * it completes later, else its result. */
	int (*uring_cmd)(struct io_uring_cmd *ioucmd, unsigned int issue_flags);
	/* Polls for the completion of a command issued on a polled ring. */
	int (*uring_cmd_iopoll)(struct io_uring_cmd *ioucmd, struct io_comp_batch *iob, unsigned int poll_flags);
	unsigned int fop_flags;
};

struct file {
	/* References: descriptor slots, fget holders, the walk's borrowers. */
	atomic_long_t f_count;
	spinlock_t f_lock; /* guards f_mode changes after open */
	fmode_t f_mode;
	const struct file_operations *f_op;
	struct address_space *f_mapping;
	void *private_data;
	struct inode *f_inode;
	unsigned int f_flags;
	unsigned int f_iocb_flags;
	/* The opener's credentials, referenced; later checks on the file are
	 * made against them. */
	const struct cred *f_cred;
	struct path f_path;
	struct mutex f_pos_lock;
	loff_t f_pos;
	void *f_security;
	struct fown_struct *f_owner;
	errseq_t f_wb_err;
	errseq_t f_sb_err;
	struct hlist_head *f_ep;
	union {
		struct file_ra_state f_ra;
		/* Queues a dying file for its deferred release. */
		struct callback_head f_task_work;
		struct llist_node f_llist;
		/* Where the file cache keeps its free-list link. */
		void *f_freeptr;
	};
};

/* One I/O request on one open file. A request without ki_complete is
 * synchronous: the operation finishes it before returning and never
 * answers -EQUEUED. */
struct kiocb {
	struct file *ki_filp;
	loff_t ki_pos; /* advanced by the bytes the operation moved */
	void (*ki_complete)(struct kiocb *iocb, long ret);
	void *private_;
	int ki_flags;
	u16 ki_ioprio; /* class in bits 13-15, level below */
	union {
		/* An asynchronous buffered read waits for folios here. */
		struct wait_page_queue *ki_waitq;
		/* Runs a direct-I/O completion later. */
		ssize_t (*dio_complete)(void *data);
	};
};

static inline bool is_sync_kiocb(const struct kiocb *kiocb) { return !kiocb->ki_complete; }

/* Accounting of open files, as "file-nr" shows it. */
struct files_stat_struct {
	unsigned long nr_files;
	unsigned long nr_free_files; /* always 0 */
	unsigned long max_files;
};

static inline struct file *get_file(struct file *f)
{
	atomic_long_inc(&f->f_count);
	return f;
}

/* The request flags an open file's flags imply. */
static inline unsigned int iocb_flags(const struct file *file)
{
	unsigned int res = 0;

	if (file->f_flags & OF_APPEND)
		res |= KI_F_APPEND;
	if (file->f_flags & OF_DIRECT)
		res |= KI_F_DIRECT;
	if (file->f_flags & OF_DSYNC)
		res |= KI_F_DSYNC;
	if (file->f_flags & __O_SYNC)
		res |= KI_F_SYNC;
	return res;
}

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
static inline struct dentry *file_dentry(const struct file *file) { return file->f_path.dentry; }
static inline long file_count(const struct file *f) { return atomic_long_read(&f->f_count); }

extern "C" {
extern struct files_stat_struct files_stat;
extern struct kmem_cache *filp_cachep;

void files_init(void);
void files_maxfiles_init(void);
unsigned long get_max_files(void);

int init_file(struct file *f, int flags, const struct cred *cred);
void file_init_path(struct file *file, const struct path *path, const struct file_operations *fop);

struct file *alloc_empty_file(int flags, const struct cred *cred);
struct file *alloc_empty_file_noaccount(int flags, const struct cred *cred);
struct file *alloc_empty_backing_file(int flags, const struct cred *cred, const struct file *user_file);
struct path *backing_file_user_path(struct file *f);
void backing_file_set_user_path(struct file *f, const struct path *path);
void *backing_file_security(const struct file *f);
void backing_file_set_security(struct file *f, void *security);
struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name, int flags,
			       const struct file_operations *fops);
struct file *alloc_file_pseudo_noaccount(struct inode *inode, struct vfsmount *mnt, const char *name,
					 int flags, const struct file_operations *fops);
struct file *alloc_file_clone(struct file *base, int flags, const struct file_operations *fops);

/* Drops a reference; the last one releases the file, normally deferred to
 * the task's return to user mode or to a work item. */
void fput(struct file *file);
/* Drops a reference and releases the file at once if it was the last. */
void __fput_sync(struct file *file);
void flush_delayed_fput(void);
void delayed_fput(struct work_struct *unused);

/* Takes a reference on the file *f points at, retrying while the pointer
 * changes under the caller; NULL if it is NULL. */
struct file *get_file_rcu(struct file **f);
/* One attempt of get_file_rcu; NULL if the file is going away or moved. */
struct file *get_file_active(struct file **f);

/* The "file-nr", "file-max" and "nr_open" sysctls under "fs". */
extern const struct ctl_table fs_stat_sysctls[];
extern const size_t fs_stat_sysctls_size;
int proc_nr_files(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
void init_fs_stat_sysctls(void);

/* Opens a file by path in the kernel; an error pointer on failure. */
struct file *filp_open(const char *filename, int flags, unsigned short mode);
/* The calling task's I/O priority for a new request. */
u16 get_current_ioprio(void);
}

static inline void init_sync_kiocb(struct kiocb *kiocb, struct file *filp)
{
	*kiocb = {};
	kiocb->ki_filp = filp;
	kiocb->ki_flags = (int)filp->f_iocb_flags;
	kiocb->ki_ioprio = get_current_ioprio();
}

/* Opening, closing, truncating and preallocating. */
extern "C" {
int vfs_open(const struct path *path, struct file *file);
int do_dentry_open(struct file *f, int (*open)(struct inode *, struct file *));
int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *));
int finish_no_open(struct file *file, struct dentry *dentry);
struct file *dentry_open(const struct path *path, int flags, const struct cred *creds);
struct file *dentry_create(const struct path *path, int flags, umode_t mode, const struct cred *cred);
struct file *kernel_file_open(const struct path *path, int flags, const struct cred *cred);
struct file *file_open_name(struct filename *name, int flags, umode_t mode);
struct file *file_open_root(const struct path *root, const char *filename, int flags, umode_t mode);
int filp_flush(struct file *filp, struct files_struct *id);
long do_sys_open(int dfd, const char *filename, int flags, umode_t mode);

int generic_file_open(struct inode *inode, struct file *filp);
int nonseekable_open(struct inode *inode, struct file *filp);
int stream_open(struct inode *inode, struct file *filp);

int do_truncate(struct mnt_idmap *idmap, struct dentry *dentry, loff_t start, unsigned int time_attrs,
		struct file *filp);
long vfs_truncate(const struct path *path, loff_t length);
long do_sys_truncate(const char __user *pathname, loff_t length);
/* small: refuse lengths past 2 GiB on a file opened without O_LARGEFILE. */
long do_sys_ftruncate(unsigned int fd, loff_t length, int small);
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
int ksys_fallocate(int fd, int mode, loff_t offset, loff_t len);
}

/* Reading and writing. */
extern "C" {
int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count);
ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t __kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
ssize_t __kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
ssize_t __kernel_write_iter(struct file *file, struct iov_iter *from, loff_t *pos);
ssize_t ksys_read(unsigned int fd, char __user *buf, size_t count);
ssize_t ksys_write(unsigned int fd, const char __user *buf, size_t count);
ssize_t ksys_pread64(unsigned int fd, char __user *buf, size_t count, loff_t pos);
ssize_t ksys_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos);
void file_start_write(struct file *file);
void file_end_write(struct file *file);
void kiocb_start_write(struct kiocb *iocb);
void kiocb_end_write(struct kiocb *iocb);
}

/* Seeking. */
extern "C" {
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t generic_llseek_cookie(struct file *file, loff_t offset, int whence, u64 *cookie);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence);
loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
off_t ksys_lseek(unsigned int fd, off_t offset, unsigned int whence);
}

/* Checks a write makes, under the inode lock, before it moves data. */
extern "C" {
int generic_write_check_limits(struct file *file, loff_t pos, loff_t *count);
int generic_write_checks_count(struct kiocb *iocb, loff_t *count);
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from);
/* Runs the file's fsync on the inclusive byte range start..end. */
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
int vfs_fsync(struct file *file, int datasync);
/* fsync(2) (datasync 0) and fdatasync(2) (datasync 1). */
int do_fsync(unsigned int fd, int datasync);
/* Writes and waits for a byte range of a file's data, as flags say. */
int sync_file_range(struct file *file, loff_t offset, loff_t nbytes, unsigned int flags);
int ksys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags);
int generic_file_rw_checks(struct file *file_in, struct file *file_out);
int generic_atomic_write_valid(struct kiocb *iocb, struct iov_iter *iter);
}

/* Vectored and positional transfers. */
#define FM_CAN_ATOMIC_WRITE 0x80u /* all-or-nothing writes possible */
#define FM_NOWAIT 0x8000000u	  /* serves requests that must not wait */

/* Per-call flags of preadv2/pwritev2; they equal the kiocb bits. */
#define RW_F_POLLED 0x1
#define RW_F_DSYNC 0x2
#define RW_F_SYNC 0x4
#define RW_F_NOWAIT 0x8
#define RW_F_APPEND 0x10
#define RW_F_NOAPPEND 0x20
#define RW_F_ATOMIC 0x40
#define RW_F_ALL 0x7f

struct iovec;
typedef int rwf_t;
extern "C" {
int kiocb_set_rw_flags(struct kiocb *ki, rwf_t flags, int rw_type);
ssize_t do_iter_readv_writev(struct file *filp, struct iov_iter *iter, loff_t *ppos, int type, rwf_t flags);
ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos, rwf_t flags);
ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos, rwf_t flags);
ssize_t vfs_iocb_iter_read(struct file *file, struct kiocb *iocb, struct iov_iter *iter);
ssize_t vfs_iocb_iter_write(struct file *file, struct kiocb *iocb, struct iov_iter *iter);
ssize_t vfs_readv(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos, rwf_t flags);
ssize_t vfs_writev(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos, rwf_t flags);
ssize_t do_readv(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, rwf_t flags);
ssize_t do_writev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, rwf_t flags);
ssize_t do_preadv(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, loff_t pos, rwf_t flags);
ssize_t do_pwritev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, loff_t pos, rwf_t flags);
}
