/* In-kernel tests of the device model: a private sysfs mount and file
 * access through it. /sys is not mounted at start-up, so each suite
 * mounts its own instance below a directory of its own. */
#pragma once

#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/fs_file.h>
#include <korvu/init_syscalls.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/string.h>

namespace sysfs_ktest {

/* Mounts sysfs on dir (made first); 0 or the error. */
static inline int mount_sysfs(const char *dir)
{
	int err = init_mkdir(dir, 0755);

	if (err && err != -EEXIST)
		return err;
	return init_mount("sysfs", dir, "sysfs", 0, nullptr);
}

/* Detached: files just read may still be closing (a kernel thread's
 * last fput is deferred). */
static inline void umount_sysfs(const char *dir)
{
	init_umount(dir, MNT_DETACH);
	init_rmdir(dir);
}

/* Whether name exists (links not followed at the end). */
static inline bool exists(const char *name)
{
	struct path p;

	if (kern_path(name, 0, &p))
		return false;
	path_put(&p);
	return true;
}

/* Whether a and b (links followed) are the same directory or file. */
static inline bool same_node(const char *a, const char *b)
{
	struct path pa, pb;
	bool same;

	if (kern_path(a, LOOKUP_FOLLOW, &pa))
		return false;
	if (kern_path(b, LOOKUP_FOLLOW, &pb)) {
		path_put(&pa);
		return false;
	}
	same = pa.dentry == pb.dentry;
	path_put(&pa);
	path_put(&pb);
	return same;
}

/* Reads up to size - 1 bytes of name into buf, NUL-terminated; the
 * length or the error. */
static inline ssize_t read_file(const char *name, char *buf, size_t size)
{
	struct file *f = filp_open(name, O_RDONLY, 0);
	loff_t pos = 0;
	ssize_t n;

	if (IS_ERR(f))
		return PTR_ERR(f);
	n = kernel_read(f, buf, size - 1, &pos);
	buf[n < 0 ? 0 : n] = '\0';
	fput(f);
	return n;
}

/* Writes text to name in one call; the result of the write. */
static inline ssize_t write_file(const char *name, const char *text)
{
	struct file *f = filp_open(name, O_WRONLY, 0);
	loff_t pos = 0;
	ssize_t n;

	if (IS_ERR(f))
		return PTR_ERR(f);
	n = kernel_write(f, text, strlen(text), &pos);
	fput(f);
	return n;
}

} // namespace sysfs_ktest
