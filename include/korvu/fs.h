/* Open files.
 *
 * Provisional: the path of an open file only; the virtual file system
 * brings the full record. */
#pragma once

#include <korvu/path.h>

struct file {
	struct path f_path;
};

static inline struct dentry *file_dentry(const struct file *file) { return file->f_path.dentry; }

extern "C" {
/* The text of a path, built backwards at the end of buf; a pointer to its
 * start, or ERR_PTR(-ENAMETOOLONG). */
char *d_path(const struct path *path, char *buf, int buflen);
char *file_path(struct file *file, char *buf, int buflen);
}
