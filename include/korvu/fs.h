/* Open files and file-system helpers shared by the library and the file
 * systems.
 *
 * Provisional: the path of an open file only; the virtual file system
 * brings the full record. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/path.h>
#include <korvu/types.h>

extern "C" {
/* Copies up to count bytes of from[*ppos .. available) to to and advances
 * *ppos; 0 at or past the end, -EINVAL for a negative position. */
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available);
/* The text of a path, built backwards at the end of buf; a pointer to its
 * start, or ERR_PTR(-ENAMETOOLONG). */
char *d_path(const struct path *path, char *buf, int buflen);
char *file_path(struct file *file, char *buf, int buflen);
}

#include <korvu/fs_file.h>
