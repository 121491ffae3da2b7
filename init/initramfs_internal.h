/* The unpacker's file operations, replaceable so that the archive reader
 * can be exercised on its own. */
#pragma once

#include <korvu/types.h>
#include <korvu/uidgid.h>

struct file;
struct kstat;
struct timespec64;

struct initramfs_ops {
	int (*mkdir)(const char *path, umode_t mode);
	/* dev in the 32-bit encoding of cpio device numbers */
	int (*mknod)(const char *path, umode_t mode, unsigned int dev);
	int (*symlink)(const char *target, const char *path);
	int (*link)(const char *old_path, const char *new_path);
	int (*unlink)(const char *path);
	int (*rmdir)(const char *path);
	int (*chown)(const char *path, uid_t uid, gid_t gid, int flags);
	int (*chmod)(const char *path, umode_t mode);
	/* access and modification time, without following a last symlink */
	int (*utimes)(char *path, struct timespec64 *ts);
	int (*stat)(const char *path, struct kstat *st, int flags);
	/* an error pointer on failure */
	struct file *(*open)(const char *path, int flags, umode_t mode);
	ssize_t (*write)(struct file *file, const void *buf, size_t count, loff_t *pos);
	int (*fchown)(struct file *file, uid_t uid, gid_t gid);
	int (*fchmod)(struct file *file, umode_t mode);
	long (*ftruncate)(struct file *file, loff_t length);
	int (*futimes)(struct file *file, struct timespec64 *ts);
	void (*close)(struct file *file);
};

/* unpack_to_rootfs over other file operations. */
char *unpack_archive_with(const struct initramfs_ops *ops, char *buf, unsigned long len);

/* The built-in archive. */
extern "C" {
extern char __initramfs_start[];
extern unsigned long __initramfs_size;
}
