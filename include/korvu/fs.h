/* Open files and file-system helpers shared by the library and the file
 * systems.
 *
 * Provisional: the path of an open file only; the virtual file system
 * brings the full record. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/path.h>
#include <korvu/types.h>

struct cred;

struct file {
	struct path f_path;
	unsigned int f_flags;
	/* The opener's credentials, against which later checks on the file
	 * are made. */
	const struct cred *f_cred;
	/* References: descriptor slots and holders of fget. */
	atomic_long_t f_count;
};

static inline struct file *get_file(struct file *f)
{
	atomic_long_inc(&f->f_count);
	return f;
}

static inline struct dentry *file_dentry(const struct file *file) { return file->f_path.dentry; }

#define O_RDONLY 00000000
#define O_WRONLY 00000001
#define O_RDWR 00000002

extern "C" {
/* Opens a file by path in the kernel; an error pointer on failure. */
struct file *filp_open(const char *filename, int flags, unsigned short mode);
void fput(struct file *file);

/* Copies up to count bytes of from[*ppos .. available) to to and advances
 * *ppos; 0 at or past the end, -EINVAL for a negative position. */
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available);
/* The text of a path, built backwards at the end of buf; a pointer to its
 * start, or ERR_PTR(-ENAMETOOLONG). */
char *d_path(const struct path *path, char *buf, int buflen);
char *file_path(struct file *file, char *buf, int buflen);
}
