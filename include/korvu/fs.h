/* Open files: the part the start-up code needs until the VFS exists. */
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
}
