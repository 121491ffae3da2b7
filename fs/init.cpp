// File operations of start-up code.
//
// Start-up (unpacking the initramfs, mounting the root) builds the tree
// before any program runs, with kernel strings and no system calls. Each
// function here is the kernel-space twin of one call: it resolves names
// from the caller's working directory and root and makes the same
// permission and security checks the call would.
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_struct.h>
#include <korvu/init.h>
#include <korvu/init_syscalls.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/sched.h>
#include <korvu/stat.h>

#include "mount.h"
#include "open_internal.h"

namespace {

/* A path looked up for the length of one operation. */
struct KernPath {
	// Must stay declared before error: members are initialised in declaration order, and the
	// initialiser of error has kern_path write into path. With the two swapped, the empty
	// initialiser would wipe out the lookup's result.
	struct path path = {};
	int error;

	KernPath(const char *name, unsigned int flags) : error(kern_path(name, flags, &path)) {}
	~KernPath()
	{
		// kern_path hands over a reference only when it returns 0, so a failed lookup has nothing
		// to put.
		if (!error)
			path_put(&path);
	}
	// A copy would put the same reference a second time.
	KernPath(const KernPath &) = delete;
	KernPath &operator=(const KernPath &) = delete;
};

/* Looks name up as a directory the caller may enter. */
int lookup_enterable_dir(KernPath &p)
{
	if (p.error)
		return p.error;
	return inode_permission(mnt_idmap(p.path.mnt), d_inode(p.path.dentry), MAY_EXEC | MAY_CHDIR);
}

} // namespace

extern "C" {

int __init init_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
		      void *data_page)
{
	KernPath p(dir_name, LOOKUP_FOLLOW);

	if (p.error)
		return p.error;
	return path_mount(dev_name, &p.path, type_page, flags, data_page);
}

int __init init_umount(const char *name, int flags)
{
	unsigned int lookup_flags = LOOKUP_MOUNTPOINT;
	// A plain struct path, not a KernPath: path_umount takes over the reference from the lookup,
	// and a destructor here would drop it again.
	struct path path;
	int ret;

	if (!(flags & UMOUNT_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW;
	ret = kern_path(name, lookup_flags, &path);
	if (ret)
		return ret;
	return path_umount(&path, flags);
}

int __init init_chdir(const char *filename)
{
	KernPath p(filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY);
	int error = lookup_enterable_dir(p);

	// set_fs_pwd takes references of its own, so the put at the end of p's life does not release
	// the new working directory.
	if (!error)
		set_fs_pwd(current->fs, &p.path);
	return error;
}

// The root changes only after the lookup, the search permission, CAP_SYS_CHROOT in the caller's
// user namespace and the security hook have all passed. The working directory stays where it was;
// moving it inside the new root takes a separate init_chdir.
int __init init_chroot(const char *filename)
{
	KernPath p(filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY);
	int error = lookup_enterable_dir(p);

	if (error)
		return error;
	if (!ns_capable(current_user_ns(), CAP_SYS_CHROOT))
		return -EPERM;
	error = security_path_chroot(&p.path);
	if (!error)
		set_fs_root(current->fs, &p.path);
	return error;
}

int __init init_chown(const char *filename, uid_t user, gid_t group, int flags)
{
	KernPath p(filename, (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW);
	int error = p.error;

	if (error)
		return error;
	// Fails on a read-only mount and otherwise keeps the mount writable during the change. The
	// claim is dropped only if it was obtained.
	error = mnt_want_write(p.path.mnt);
	if (!error) {
		error = chown_common(&p.path, user, group);
		mnt_drop_write(p.path.mnt);
	}
	return error;
}

int __init init_chmod(const char *filename, umode_t mode)
{
	KernPath p(filename, LOOKUP_FOLLOW);

	if (p.error)
		return p.error;
	return chmod_common(&p.path, mode);
}

int __init init_utimes(char *filename, struct timespec64 *ts)
{
	// No LOOKUP_FOLLOW: a symlink at the end of the path gets the times itself, not its target.
	KernPath p(filename, 0);

	if (p.error)
		return p.error;
	return vfs_utimes(&p.path, ts);
}

int __init init_eaccess(const char *filename)
{
	KernPath p(filename, LOOKUP_FOLLOW);

	if (p.error)
		return p.error;
	return inode_permission(mnt_idmap(p.path.mnt), d_inode(p.path.dentry), MAY_ACCESS);
}

int __init init_stat(const char *filename, struct kstat *stat, int flags)
{
	KernPath p(filename, (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW);

	if (p.error)
		return p.error;
	return vfs_getattr(&p.path, stat, STATX_BASIC_STATS, flags | AT_NO_AUTOMOUNT);
}

int __init init_mknod(const char *filename, umode_t mode, unsigned int dev)
{
	// FIFOs and sockets have no device number, so the one passed in is cleared. A mode such as
	// S_IFREG | 0644 matches none of the four accepted types and gives -EINVAL.
	if (S_ISFIFO(mode) || S_ISSOCK(mode))
		dev = 0;
	else if (!(S_ISBLK(mode) || S_ISCHR(mode)))
		return -EINVAL;
	return do_mknodat(AT_FDCWD, getname_kernel(filename), mode, dev);
}

int __init init_link(const char *oldname, const char *newname)
{
	// With flags 0, a symlink at oldname is itself linked instead of being followed.
	return do_linkat(AT_FDCWD, getname_kernel(oldname), AT_FDCWD, getname_kernel(newname), 0);
}

int __init init_symlink(const char *oldname, const char *newname)
{
	return do_symlinkat(getname_kernel(oldname), AT_FDCWD, getname_kernel(newname));
}

int __init init_unlink(const char *pathname) { return do_unlinkat(AT_FDCWD, getname_kernel(pathname)); }

int __init init_mkdir(const char *pathname, umode_t mode)
{
	return do_mkdirat(AT_FDCWD, getname_kernel(pathname), mode);
}

int __init init_rmdir(const char *pathname) { return do_rmdir(AT_FDCWD, getname_kernel(pathname)); }

// Installs file under a free descriptor of the current task. The table gets its own reference
// through get_file, so the caller keeps the one it had. Success returns 0, not the descriptor
// number.
int __init init_dup(struct file *file)
{
	int fd = get_unused_fd_flags(0);

	if (fd < 0)
		return fd;
	WARN_ON(file_count(file) == 0);
	fd_install(fd, get_file(file));
	return 0;
}

} // extern "C"
