/* Files and file-system helpers: the part the start-up code and the library
 * need until the VFS exists. */
#pragma once

#include <korvu/types.h>

#define O_RDONLY 00000000
#define O_WRONLY 00000001
#define O_RDWR 00000002

struct file;

extern "C" {
/* Opens a file by path in the kernel; an error pointer on failure. */
struct file *filp_open(const char *filename, int flags, unsigned short mode);
void fput(struct file *file);

/* Copies up to count bytes of from[*ppos .. available) to to and advances
 * *ppos; 0 at or past the end, -EINVAL for a negative position. */
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available);
}
