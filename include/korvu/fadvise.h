/* Access advice: how a program says it will use a range of a file. */
#pragma once

#include <korvu/types.h>

#define POSIX_FADV_NORMAL 0
#define POSIX_FADV_RANDOM 1
#define POSIX_FADV_SEQUENTIAL 2
#define POSIX_FADV_WILLNEED 3
#define POSIX_FADV_DONTNEED 4
#define POSIX_FADV_NOREUSE 5

struct file;
struct pt_regs;

extern "C" {
int generic_fadvise(struct file *file, loff_t offset, loff_t len, int advice);
int vfs_fadvise(struct file *file, loff_t offset, loff_t len, int advice);
int ksys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice);
ssize_t ksys_readahead(int fd, loff_t offset, size_t count);
long __x64_sys_fadvise64(const struct pt_regs *regs);
long __x64_sys_readahead(const struct pt_regs *regs);
}
