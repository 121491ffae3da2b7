// File handles: a name for a file that survives renames and cache
// eviction, produced by name_to_handle_at and opened again, relative to a
// mount, by open_by_handle_at. A caller without the read-search override
// may decode directories only, and only those it could have reached.
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/exportfs.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_struct.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/fcntl.h>

#include "mount.h"

static_assert(sizeof(struct file_handle) == 8);

extern "C" int vfs_dentry_acceptable(void *context, struct dentry *dentry)
{
	auto *ctx = (struct handle_to_path_ctx *)context;
	struct user_namespace *user_ns = current_user_ns();
	struct dentry *root = ctx->root.dentry;
	struct mnt_idmap *idmap;
	struct dentry *d;
	int retval = 0;

	if (!root || !ctx->flags)
		return 1;

	idmap = mnt_idmap(ctx->root.mnt);
	if (!privileged_wrt_inode_uidgid(user_ns, idmap, dentry->d_inode))
		return 0;

	/* Every directory on the way up must be one the caller could have
	 * passed. No rename lock: the answer only approximates whether the
	 * caller could have reached the file. */
	d = dget(dentry);
	while (d != root && !IS_ROOT(d)) {
		struct dentry *parent = dget_parent(d);

		if (!privileged_wrt_inode_uidgid(user_ns, idmap, parent->d_inode)) {
			dput(parent);
			goto out;
		}
		dput(d);
		d = parent;
	}

	if (!(ctx->flags & HANDLE_CHECK_SUBTREE) || d == root)
		retval = 1;
	WARN_ON_ONCE(d != root && d != root->d_sb->s_root);
out:
	dput(d);
	return retval;
}

/* Whether the file system can produce a handle with these flags at all. */
static bool exportfs_can_encode_fh(const struct export_operations *nop, int fh_flags)
{
	if (fh_flags & FH_FID)
		return !nop || nop->encode_fh;
	return nop && nop->fh_to_dentry;
}

extern "C" long do_sys_name_to_handle(const struct path *path, struct file_handle __user *ufh, void __user *mnt_id,
				      bool unique_mntid, int fh_flags)
{
	struct file_handle f_handle;
	struct file_handle *handle;
	int handle_dwords, handle_bytes;
	long retval = 0;

	if (!exportfs_can_encode_fh(path->dentry->d_sb->s_export_op, fh_flags))
		return -EOPNOTSUPP;
	if (copy_from_user(&f_handle, ufh, sizeof(f_handle)))
		return -EFAULT;
	if (f_handle.handle_bytes > MAX_HANDLE_SZ)
		return -EINVAL;

	handle = (struct file_handle *)kzalloc(sizeof(*handle) + f_handle.handle_bytes, GFP_KERNEL);
	if (!handle)
		return -ENOMEM;

	handle_dwords = f_handle.handle_bytes >> 2;
	retval = exportfs_encode_fh(path->dentry, (struct fid *)handle->f_handle, &handle_dwords, fh_flags);
	handle->handle_type = (s32)retval;
	handle_bytes = handle_dwords * (int)sizeof(u32);
	handle->handle_bytes = (u32)handle_bytes;
	if ((u32)handle_bytes > f_handle.handle_bytes || retval == FILEID_INVALID || retval < 0) {
		/* Only the header goes back: the caller learns the size needed. */
		if (retval == FILEID_INVALID || retval == -ENOSPC || retval >= 0)
			retval = -EOVERFLOW;
		handle_bytes = 0;
	} else {
		retval = 0;
	}

	if (unique_mntid) {
		if (put_user(real_mount(path->mnt)->mnt_id_unique, (u64 __user *)mnt_id))
			retval = -EFAULT;
	} else {
		if (put_user(real_mount(path->mnt)->mnt_id, (int __user *)mnt_id))
			retval = -EFAULT;
	}
	if (retval != -EFAULT && copy_to_user(ufh, handle, sizeof(*handle) + handle_bytes))
		retval = -EFAULT;
	kfree(handle);
	return retval;
}

SYSCALL_DEFINE5(name_to_handle_at, int, dfd, const char __user *, name, struct file_handle __user *, handle,
		void __user *, mnt_id, int, flag)
{
	unsigned int lookup_flags = 0;
	int fh_flags = 0;
	struct path path;
	long err;

	if (flag & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH | AT_FH_FID | AT_FH_UNIQUE_MNT))
		return -EINVAL;
	if (flag & AT_SYMLINK_FOLLOW)
		lookup_flags |= LOOKUP_FOLLOW;
	if (flag & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;
	if (flag & AT_FH_FID)
		fh_flags |= FH_FID;

	err = user_path_at(dfd, name, lookup_flags, &path);
	if (err)
		return err;
	err = do_sys_name_to_handle(&path, handle, mnt_id, flag & AT_FH_UNIQUE_MNT, fh_flags);
	path_put(&path);
	return err;
}

static int get_path_anchor(int fd, struct path *root)
{
	if (fd == AT_FDCWD) {
		get_fs_pwd(current->fs, root);
		return 0;
	}
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	*root = fd_file(f)->f_path;
	path_get(root);
	fdput(f);
	return 0;
}

/* Who may decode what: the read-search override in the initial namespace
 * decodes anything; otherwise directories only, each step checked, for a
 * caller who could mount the file system or bind-mount the anchor. */
static int may_decode_fh(struct handle_to_path_ctx *ctx, unsigned int o_flags)
{
	struct path *root = &ctx->root;

	if (capable(CAP_DAC_READ_SEARCH))
		return 0;
	if (!(o_flags & OF_DIRECTORY))
		return -EPERM;

	if (ns_capable(root->mnt->mnt_sb->s_user_ns, CAP_SYS_ADMIN))
		ctx->flags = HANDLE_CHECK_PERMS;
	else if (is_mounted(root->mnt) && ns_capable(real_mount(root->mnt)->mnt_ns->user_ns, CAP_SYS_ADMIN) &&
		 !has_locked_children(real_mount(root->mnt), root->dentry))
		ctx->flags = (enum handle_to_path_flags)(HANDLE_CHECK_PERMS | HANDLE_CHECK_SUBTREE);
	else
		return -EPERM;

	if (!ns_capable(current_user_ns(), CAP_DAC_READ_SEARCH))
		return -EPERM;
	ctx->fh_flags |= FH_DIR_ONLY;
	return 0;
}

static int handle_to_path(struct handle_to_path_ctx *ctx, struct file_handle __user *ufh, struct path *path)
{
	struct file_handle f_handle;
	struct file_handle *handle;
	struct dentry *dentry;
	int retval;

	if (copy_from_user(&f_handle, ufh, sizeof(f_handle)))
		return -EFAULT;
	if (f_handle.handle_bytes == 0 || f_handle.handle_bytes > MAX_HANDLE_SZ)
		return -EINVAL;
	handle = (struct file_handle *)kmalloc(sizeof(*handle) + f_handle.handle_bytes, GFP_KERNEL);
	if (!handle)
		return -ENOMEM;
	if (copy_from_user(handle, ufh, sizeof(*handle) + f_handle.handle_bytes)) {
		retval = -EFAULT;
		goto out;
	}
	/* The header is read twice; the first read's size is the one sized for. */
	handle->handle_bytes = f_handle.handle_bytes;

	dentry = exportfs_decode_fh_raw(ctx->root.mnt, (struct fid *)handle->f_handle, (int)(handle->handle_bytes >> 2),
				       handle->handle_type, ctx->fh_flags, vfs_dentry_acceptable, ctx);
	if (IS_ERR_OR_NULL(dentry)) {
		retval = dentry && PTR_ERR(dentry) == -ENOMEM ? -ENOMEM : -ESTALE;
		goto out;
	}
	path->dentry = dentry;
	path->mnt = mntget(ctx->root.mnt);
	retval = 0;
out:
	kfree(handle);
	return retval;
}

extern "C" long do_handle_open(int mountdirfd, struct file_handle __user *ufh, int open_flag)
{
	struct handle_to_path_ctx ctx = {};
	struct path path;
	struct file *file;
	long retval;
	int fd;

	retval = get_path_anchor(mountdirfd, &ctx.root);
	if (retval)
		return retval;
	retval = may_decode_fh(&ctx, (unsigned int)open_flag);
	if (!retval)
		retval = handle_to_path(&ctx, ufh, &path);
	path_put(&ctx.root);
	if (retval)
		return retval;

	fd = get_unused_fd_flags((unsigned int)open_flag);
	if (fd < 0) {
		path_put(&path);
		return fd;
	}
	file = file_open_root(&path, "", open_flag, 0);
	path_put(&path);
	if (IS_ERR(file)) {
		put_unused_fd(fd);
		return PTR_ERR(file);
	}
	fd_install(fd, file);
	return fd;
}

SYSCALL_DEFINE3(open_by_handle_at, int, mountdirfd, struct file_handle __user *, handle, int, flags)
{
	return do_handle_open(mountdirfd, handle, flags | OF_LARGEFILE);
}

/* The compatibility open passes the flags as given: a 32-bit caller asks
 * for large files itself. */
extern "C" long __ia32_compat_sys_open_by_handle_at(const struct pt_regs *regs)
{
	return do_handle_open((int)(u32)regs->bx, (struct file_handle __user *)(unsigned long)(u32)regs->cx,
			      (int)(u32)regs->dx);
}
