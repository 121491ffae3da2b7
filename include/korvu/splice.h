/* Splicing: moving data between files and pipes by handing pages from
 * one to the other instead of copying them through user memory.
 *
 * Into a pipe, a file's splice_read places buffers (page-cache pages by
 * reference, or copies for files that cannot hand out pages); out of a
 * pipe, a file's splice_write takes them (iter_file_splice_write writes a
 * batch of buffers with one write_iter). File-to-file transfers go
 * through a private pipe of the calling task. */
#pragma once

#include <korvu/fs.h>
#include <korvu/pipe_fs_i.h>
#include <korvu/types.h>

struct page;

/* Splice flags; every call refuses bits outside SPL_F_ALL. */
#define SPL_F_MOVE 0x1	   /* pages would rather be moved than copied (a hint) */
#define SPL_F_NONBLOCK 0x2 /* do not wait for a pipe */
#define SPL_F_MORE 0x4	   /* more data follows */
#define SPL_F_GIFT 0x8	   /* vmsplice: the pages are given away */
#define SPL_F_ALL 0xf

/* Callers keep descriptors of this many pages on their stack. */
#define SPLICE_STACK_PAGES 16

struct partial_page {
	unsigned int offset;
	unsigned int len;
	unsigned long private_;
};

/* One batch of pages for splice_to_pipe. */
struct splice_pipe_desc {
	struct page **pages;
	struct partial_page *partial;
	int nr_pages;		  /* still to be placed */
	unsigned int nr_pages_max; /* capacity of the two arrays */
	const struct pipe_buf_operations *ops;
	void (*spd_release)(struct splice_pipe_desc *, unsigned int);
};

/* The state of one transfer out of a pipe. */
struct splice_desc {
	size_t total_len; /* bytes still wanted */
	unsigned int len; /* offered to the actor in this step */
	unsigned int flags;
	union {
		void *data; /* a user iterator */
		struct file *file;
	} u;
	void (*splice_eof)(struct splice_desc *sd);
	loff_t pos;
	loff_t *opos;
	size_t num_spliced;
	bool need_wakeup; /* a slot was freed and writers were not woken */
};

typedef int(splice_actor)(struct pipe_inode_info *, struct pipe_buffer *, struct splice_desc *);
typedef int(splice_direct_actor)(struct pipe_inode_info *, struct splice_desc *);

/* vfs_copy_file_range: splice between any two files, skipping the file
 * system's own copy and clone. */
#define COPY_F_SPLICE 0x1

extern "C" {
extern const struct pipe_buf_operations page_cache_pipe_buf_ops;
extern const struct pipe_buf_operations user_page_pipe_buf_ops;
extern const struct pipe_buf_operations default_pipe_buf_ops;
extern const struct pipe_buf_operations nosteal_pipe_buf_ops;

int page_cache_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void page_cache_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
bool page_cache_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
bool user_page_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);

/* Into pipes; callers hold the pipe lock. */
ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
ssize_t add_to_pipe(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
void splice_shrink_spd(struct splice_pipe_desc *spd);
ssize_t copy_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			 unsigned int flags);
ssize_t vfs_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			unsigned int flags);
ssize_t do_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
		       unsigned int flags);
ssize_t splice_file_to_pipe(struct file *in, struct pipe_inode_info *opipe, loff_t *offset, size_t len,
			    unsigned int flags);
int wait_for_space(struct pipe_inode_info *pipe, unsigned int flags);

/* Out of pipes. */
int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd);
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor);
ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags, splice_actor *actor);
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			       unsigned int flags);
ssize_t splice_to_socket(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags);

/* File to file, through the task's private pipe. */
ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor);
ssize_t do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
			 unsigned int flags);
ssize_t splice_file_range(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len);

/* The calls. */
ssize_t do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len,
		  unsigned int flags);
ssize_t __do_splice(struct file *in, loff_t __user *off_in, struct file *out, loff_t __user *off_out, size_t len,
		    unsigned int flags);
ssize_t do_tee(struct file *in, struct file *out, size_t len, unsigned int flags);
int ipipe_prep(struct pipe_inode_info *pipe, unsigned int flags);
int opipe_prep(struct pipe_inode_info *pipe, unsigned int flags);
void pipe_clear_nowait(struct file *file);
int pipe_to_user(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd);

/* sendfile and copy_file_range. */
ssize_t do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max);
ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
			    size_t len, unsigned int flags);
int generic_copy_file_checks(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
			     size_t *count, unsigned int flags);
}
