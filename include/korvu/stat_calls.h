/* The stat, statx, statfs and readlink call bodies: a kstat or kstatfs
 * copied out in the layout a program asked for. Kept apart from
 * <korvu/stat.h> because the user records' names (stat, statfs) are
 * common names of local helpers. */
#pragma once

#include <korvu/stat.h>
#include <uapi/korvu/stat.h>
#include <uapi/korvu/statfs.h>

extern "C" {
/* Copying a kstat out in the layout a program asked for: 0, -EOVERFLOW
 * before anything is written, or -EFAULT. */
int cp_old_stat(struct kstat *stat, struct __old_kernel_stat __user *statbuf);
int cp_new_stat(struct kstat *stat, struct stat __user *statbuf);
int cp_compat_stat(struct kstat *stat, struct compat_stat __user *ubuf);
int cp_statx(const struct kstat *stat, struct statx __user *buffer);
int do_statx(int dfd, struct filename *filename, unsigned int flags, unsigned int mask,
	     struct statx __user *buffer);
int do_statx_fd(int fd, unsigned int flags, unsigned int mask, struct statx __user *buffer);
int do_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz);

/* Copying a kstatfs out. */
int do_statfs_native(struct kstatfs *st, struct statfs __user *p);
int do_statfs64(struct kstatfs *st, struct statfs64 __user *p);
long ksys_ustat(unsigned int dev, void __user *ubuf, bool compat);
long ksys_statfs(const char __user *pathname, struct statfs __user *buf);
long ksys_fstatfs(unsigned int fd, struct statfs __user *buf);
long ksys_statfs64(const char __user *pathname, size_t sz, struct statfs64 __user *buf);
long ksys_fstatfs64(unsigned int fd, size_t sz, struct statfs64 __user *buf);

}
