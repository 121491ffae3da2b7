// TOVARI's hooks: its module record, the per-task domain pointers kept
// right across fork, exit and execution, and the checks each hook makes.
#include <korvu/binfmts.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/hvk_hooks.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/hvk.h>

#include "tovari.h"

extern "C" {

// Connects the kernel's security hooks to the policy checks and tracks which domain a task runs
// in. Most hooks turn their arguments into a path, number or address and pass on the verdict of a
// permission function. The execution hooks share two pointers per task: domain_info, the domain in
// force, and old_domain_info, the one to return to while an execution is under way. Each non-null
// pointer holds one count in the domain's users, so code that moves or clears a pointer must keep
// the count in step. tovari_init registers the table of hooks and places the first task in the
// kernel domain.
int tovari_enabled = 1;

// Room is requested for tasks alone: domains belong to the task, not to its credentials, files or
// inodes.
struct hvk_blob_sizes tovari_blob_sizes = {
	.lbs_cred = 0,
	.lbs_file = 0,
	.lbs_backing_file = 0,
	.lbs_ib = 0,
	.lbs_inode = 0,
	.lbs_sock = 0,
	.lbs_superblock = 0,
	.lbs_ipc = 0,
	.lbs_key = 0,
	.lbs_msg_msg = 0,
	.lbs_perf_event = 0,
	.lbs_task = sizeof(struct tovari_task),
	.lbs_xattr_count = 0,
	.lbs_tun_dev = 0,
	.lbs_bdev = 0,
};

struct tovari_task *tovari_task(struct task_struct *task) { return (struct tovari_task *)task->security; }

// Gives the current task's domain and tidies up on the way. While in_execve is set the saved
// domain is kept, since tovari_cred_prepare may still need it; once the flag is clear, a leftover
// is released and domain_info stands.
struct tovari_domain_info *tovari_domain(void)
{
	struct tovari_task *s = tovari_task(current);

	if (s->old_domain_info && !current->in_execve) {
		atomic_dec(&s->old_domain_info->users);
		s->old_domain_info = nullptr;
	}
	return s->domain_info;
}

} // extern "C"

static int tovari_cred_prepare(struct cred *, const struct cred *, gfp_t)
{
	/* An execution that failed after its domain transition goes back to
	 * the domain it started in. */
	struct tovari_task *s = tovari_task(current);

	if (s->old_domain_info && !current->in_execve) {
		// Only the abandoned domain loses a count. The saved pointer's count moves with it into
		// domain_info, so no increment is needed.
		atomic_dec(&s->domain_info->users);
		s->domain_info = s->old_domain_info;
		s->old_domain_info = nullptr;
	}
	return 0;
}

// The execution can no longer fail back, so the way back is dropped. old_domain_info is used
// without a null test: the check step must have saved a domain before this runs.
static void tovari_bprm_committed_creds(const struct korvu_binprm *)
{
	struct tovari_task *s = tovari_task(current);

	atomic_dec(&s->old_domain_info->users);
	s->old_domain_info = nullptr;
}

// Tries to load the policy at each execution until tovari_policy_loaded is set, passing the
// program's name. It returns 0 whatever happens, so it does not refuse an execution itself.
static int tovari_bprm_creds_for_exec(struct korvu_binprm *bprm)
{
	if (!tovari_policy_loaded)
		tovari_load_policy(bprm->filename);
	return 0;
}

static int tovari_bprm_check_security(struct korvu_binprm *bprm)
{
	struct tovari_task *s = tovari_task(current);

	// No saved domain marks the first call for this execution, the one that picks the next domain.
	// The lookup walks policy lists, hence the read lock around it.
	if (!s->old_domain_info) {
		const int idx = tovari_read_lock();
		const int err = tovari_find_next_domain(bprm);

		tovari_read_unlock(idx);
		return err;
	}
	/* A later call of the same execution loads an interpreter: it is
	 * read in the new domain. */
	return tovari_check_open_permission(s->domain_info, &bprm->file->f_path, O_RDONLY);
}

static int tovari_inode_getattr(const struct path *path) { return tovari_path_perm(TOVARI_TYPE_GETATTR, path, nullptr); }

static int tovari_path_truncate(const struct path *path) { return tovari_path_perm(TOVARI_TYPE_TRUNCATE, path, nullptr); }

// Truncating through an open file is judged by the same rule as truncating by path.
static int tovari_file_truncate(struct file *file) { return tovari_path_truncate(&file->f_path); }

// The hook gets the parent directory and the child's dentry. The child's path is put together from
// that dentry and the parent's mount; the other directory hooks below do the same.
static int tovari_path_unlink(const struct path *parent, struct dentry *dentry)
{
	struct path path = {.mnt = parent->mnt, .dentry = dentry};

	return tovari_path_perm(TOVARI_TYPE_UNLINK, &path, nullptr);
}

static int tovari_path_mkdir(const struct path *parent, struct dentry *dentry, umode_t mode)
{
	struct path path = {.mnt = parent->mnt, .dentry = dentry};

	// The mask keeps the permission, set-id and sticky bits and drops the file type: 040755
	// becomes 0755.
	return tovari_path_number_perm(TOVARI_TYPE_MKDIR, &path, mode & 07777);
}

static int tovari_path_rmdir(const struct path *parent, struct dentry *dentry)
{
	struct path path = {.mnt = parent->mnt, .dentry = dentry};

	return tovari_path_perm(TOVARI_TYPE_RMDIR, &path, nullptr);
}

// The link's target text goes along as the extra argument, so it can take part in the check.
static int tovari_path_symlink(const struct path *parent, struct dentry *dentry, const char *old_name)
{
	struct path path = {.mnt = parent->mnt, .dentry = dentry};

	return tovari_path_perm(TOVARI_TYPE_SYMLINK, &path, old_name);
}

// Splits creation by file type. Device nodes are checked with their device number as well as the
// mode, and return at once; FIFOs and sockets get their own type. Whatever remains, such as a
// regular file or a mode without type bits, stays a plain create: 0100644 is checked as create
// with 0644.
static int tovari_path_mknod(const struct path *parent, struct dentry *dentry, umode_t mode, unsigned int dev)
{
	struct path path = {.mnt = parent->mnt, .dentry = dentry};
	const unsigned int perm = mode & 07777;
	int type = TOVARI_TYPE_CREATE;

	switch (mode & S_IFMT) {
	case S_IFCHR:
		return tovari_mkdev_perm(TOVARI_TYPE_MKCHAR, &path, perm, dev);
	case S_IFBLK:
		return tovari_mkdev_perm(TOVARI_TYPE_MKBLOCK, &path, perm, dev);
	case S_IFIFO:
		type = TOVARI_TYPE_MKFIFO;
		break;
	case S_IFSOCK:
		type = TOVARI_TYPE_MKSOCK;
		break;
	}
	return tovari_path_number_perm((u8)type, &path, perm);
}

// One mount serves both paths, because a hard link cannot cross mounts.
static int tovari_path_link(struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry)
{
	struct path path1 = {.mnt = new_dir->mnt, .dentry = old_dentry};
	struct path path2 = {.mnt = new_dir->mnt, .dentry = new_dentry};

	return tovari_path2_perm(TOVARI_TYPE_LINK, &path1, &path2);
}

static int tovari_path_rename(const struct path *old_parent, struct dentry *old_dentry, const struct path *new_parent,
			      struct dentry *new_dentry, unsigned int flags)
{
	struct path path1 = {.mnt = old_parent->mnt, .dentry = old_dentry};
	struct path path2 = {.mnt = new_parent->mnt, .dentry = new_dentry};

	// An exchange moves both names, so it is checked as two renames. The reverse direction goes
	// first, and both must be allowed.
	if (flags & RENAME_EXCHANGE) {
		const int err = tovari_path2_perm(TOVARI_TYPE_RENAME, &path2, &path1);

		if (err)
			return err;
	}
	return tovari_path2_perm(TOVARI_TYPE_RENAME, &path1, &path2);
}

static int tovari_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	// The only change of interest is O_APPEND being switched by F_SETFL. The XOR is non-zero when
	// the requested and present flags differ in that bit; setting it again or leaving it clear
	// passes unchecked. Dropping it from an append-only descriptor is then checked as a plain
	// O_WRONLY open.
	if (!(cmd == F_SETFL && ((arg ^ file->f_flags) & O_APPEND)))
		return 0;
	return tovari_check_open_permission(tovari_domain(), &file->f_path, O_WRONLY | (int)(arg & O_APPEND));
}

static int tovari_file_open(struct file *f)
{
	/* The execute check covers an execution's own open. */
	if (f->f_flags & OF_EXEC)
		return 0;
	return tovari_check_open_permission(tovari_domain(), &f->f_path, (int)f->f_flags);
}

// The command number itself is the checked value; the argument is ignored. The compat hook uses
// this function too.
static int tovari_file_ioctl(struct file *file, unsigned int cmd, unsigned long)
{
	return tovari_path_number_perm(TOVARI_TYPE_IOCTL, &file->f_path, cmd);
}

static int tovari_path_chmod(const struct path *path, umode_t mode)
{
	return tovari_path_number_perm(TOVARI_TYPE_CHMOD, path, mode & 07777);
}

// Owner and group are separate permissions. An invalid id means that side is left unchanged and is
// skipped, so a call with only a valid gid makes just the group check. A refused owner ends the
// matter before the group is looked at. Ids are translated to the initial user namespace, so
// policy numbers mean the same whatever namespace the caller is in.
static int tovari_path_chown(const struct path *path, kuid_t uid, kgid_t gid)
{
	int error = 0;

	if (uid_valid(uid))
		error = tovari_path_number_perm(TOVARI_TYPE_CHOWN, path, from_kuid(&init_user_ns, uid));
	if (!error && gid_valid(gid))
		error = tovari_path_number_perm(TOVARI_TYPE_CHGRP, path, from_kgid(&init_user_ns, gid));
	return error;
}

static int tovari_path_chroot(const struct path *path) { return tovari_path_perm(TOVARI_TYPE_CHROOT, path, nullptr); }

static int tovari_sb_mount(const char *dev_name, const struct path *path, const char *type, unsigned long flags,
			   void *data)
{
	return tovari_mount_permission(dev_name, path, type, flags, data);
}

static int tovari_sb_umount(struct vfsmount *mnt, int)
{
	// The hook names only the mount, so its root dentry supplies the mount point's path.
	struct path path = {.mnt = mnt, .dentry = mnt->mnt_root};

	return tovari_path_perm(TOVARI_TYPE_UMOUNT, &path, nullptr);
}

// The new root is the first operand of the check and the old root the second, the reverse of the
// hook's arguments.
static int tovari_sb_pivotroot(const struct path *old_path, const struct path *new_path)
{
	return tovari_path2_perm(TOVARI_TYPE_PIVOT_ROOT, new_path, old_path);
}

static int tovari_socket_listen(struct socket *sock, int) { return tovari_socket_listen_permission(sock); }

static int tovari_socket_connect(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	return tovari_socket_connect_permission(sock, addr, addr_len);
}

static int tovari_socket_bind(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	return tovari_socket_bind_permission(sock, addr, addr_len);
}

static int tovari_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size)
{
	return tovari_socket_sendmsg_permission(sock, msg, size);
}

// The child starts in its parent's domain with a count of its own. A saved domain is not
// inherited: it belongs to an execution by the parent.
static int tovari_task_alloc(struct task_struct *task, unsigned long)
{
	struct tovari_task *old = tovari_task(current);
	struct tovari_task *s = tovari_task(task);

	s->domain_info = old->domain_info;
	atomic_inc(&s->domain_info->users);
	s->old_domain_info = nullptr;
	return 0;
}

// Drops whichever counts the task still holds, including one left by an unfinished execution, and
// clears the pointers so that a second call would release nothing.
static void tovari_task_free(struct task_struct *task)
{
	struct tovari_task *s = tovari_task(task);

	if (s->domain_info) {
		atomic_dec(&s->domain_info->users);
		s->domain_info = nullptr;
	}
	if (s->old_domain_info) {
		atomic_dec(&s->old_domain_info->users);
		s->old_domain_info = nullptr;
	}
}

// A handler has no effect until it is listed here. The native and compat ioctl hooks share one
// handler, so 32-bit callers meet the same check.
static struct security_hook_list tovari_hooks[] = {
	HVK_HOOK_INIT(cred_prepare, tovari_cred_prepare),
	HVK_HOOK_INIT(bprm_committed_creds, tovari_bprm_committed_creds),
	HVK_HOOK_INIT(task_alloc, tovari_task_alloc),
	HVK_HOOK_INIT(task_free, tovari_task_free),
	HVK_HOOK_INIT(bprm_creds_for_exec, tovari_bprm_creds_for_exec),
	HVK_HOOK_INIT(bprm_check_security, tovari_bprm_check_security),
	HVK_HOOK_INIT(file_fcntl, tovari_file_fcntl),
	HVK_HOOK_INIT(file_open, tovari_file_open),
	HVK_HOOK_INIT(file_truncate, tovari_file_truncate),
	HVK_HOOK_INIT(path_truncate, tovari_path_truncate),
	HVK_HOOK_INIT(path_unlink, tovari_path_unlink),
	HVK_HOOK_INIT(path_mkdir, tovari_path_mkdir),
	HVK_HOOK_INIT(path_rmdir, tovari_path_rmdir),
	HVK_HOOK_INIT(path_symlink, tovari_path_symlink),
	HVK_HOOK_INIT(path_mknod, tovari_path_mknod),
	HVK_HOOK_INIT(path_link, tovari_path_link),
	HVK_HOOK_INIT(path_rename, tovari_path_rename),
	HVK_HOOK_INIT(inode_getattr, tovari_inode_getattr),
	HVK_HOOK_INIT(file_ioctl, tovari_file_ioctl),
	HVK_HOOK_INIT(file_ioctl_compat, tovari_file_ioctl),
	HVK_HOOK_INIT(path_chmod, tovari_path_chmod),
	HVK_HOOK_INIT(path_chown, tovari_path_chown),
	HVK_HOOK_INIT(path_chroot, tovari_path_chroot),
	HVK_HOOK_INIT(sb_mount, tovari_sb_mount),
	HVK_HOOK_INIT(sb_umount, tovari_sb_umount),
	HVK_HOOK_INIT(sb_pivotroot, tovari_sb_pivotroot),
	HVK_HOOK_INIT(socket_bind, tovari_socket_bind),
	HVK_HOOK_INIT(socket_connect, tovari_socket_connect),
	HVK_HOOK_INIT(socket_listen, tovari_socket_listen),
	HVK_HOOK_INIT(socket_sendmsg, tovari_socket_sendmsg),
};

static const struct hvk_id tovari_hvkid = {.name = "tovari", .id = HVK_ID_TOVARI};

extern "C" int tovari_init(void)
{
	struct tovari_task *s = tovari_task(current);

	security_add_hooks(tovari_hooks, ARRAY_SIZE(tovari_hooks), &tovari_hvkid);
	pr_info("TOVARI Korvu initialized\n");
	// The running task predates the hooks, so tovari_task_alloc never set its domain; it is done
	// by hand here, and later forks inherit from it. The count may be raised before
	// tovari_mm_init, which fills in the domain's other fields but leaves users alone.
	s->domain_info = &tovari_kernel_domain;
	atomic_inc(&tovari_kernel_domain.users);
	s->old_domain_info = nullptr;
	tovari_mm_init();
	return 0;
}
