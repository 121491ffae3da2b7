// unshare: the calling task stops sharing some of its records, or gets
// new namespaces, without creating a task. Everything new is made first;
// only when nothing can fail any more is it installed, so an error leaves
// the caller as it was.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/fs_struct.h>
#include <korvu/mm.h>
#include <korvu/nsproxy.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/sem.h>
#include <korvu/shm.h>
#include <korvu/user_namespace.h>
#include <korvu/syscalls.h>

/* Every flag unshare accepts. */
#define UNSHARE_FLAGS                                                                               \
	(CL_NEW_TIME_NS | CL_SHARE_VM | CL_SHARE_FS | CL_SHARE_FILES | CL_SHARE_SIGHAND | CL_THREAD |   \
	 CL_NEW_MNT_NS | CL_SYSV_SEM | CL_NEW_CGROUP_NS | CL_NEW_UTS_NS | CL_NEW_IPC_NS | CL_NEW_USER_NS | \
	 CL_NEW_PID_NS | CL_NEW_NET_NS)
static_assert(UNSHARE_FLAGS == 0x7e070f80);

/* Threads, handlers and the address space cannot be unshared: only a
 * caller that shares none of them may ask. */
static int check_unshare_flags(u64 unshare_flags)
{
	if (unshare_flags & ~UNSHARE_FLAGS)
		return -EINVAL;
	if (unshare_flags & (CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM)) {
		if (!thread_group_empty(current))
			return -EINVAL;
	}
	if (unshare_flags & (CL_SHARE_SIGHAND | CL_SHARE_VM)) {
		if (refcount_read(&current->sighand->count) > 1)
			return -EINVAL;
	}
	if (unshare_flags & CL_SHARE_VM) {
		if (current->mm && atomic_read(&current->mm->mm_users) > 1)
			return -EINVAL;
	}
	return 0;
}

static int unshare_fs(u64 unshare_flags, struct fs_struct **new_fsp)
{
	struct fs_struct *fs = current->fs;

	if (!(unshare_flags & CL_SHARE_FS) || !fs)
		return 0;
	/* Nobody else uses it and the mounts stay: keep it. */
	if (fs->users == 1 && !(unshare_flags & CL_NEW_MNT_NS))
		return 0;
	*new_fsp = copy_fs_struct(fs);
	return *new_fsp ? 0 : -ENOMEM;
}

static int unshare_fd(u64 unshare_flags, struct files_struct **new_fdp)
{
	struct files_struct *fd = current->files;

	if ((unshare_flags & CL_SHARE_FILES) && fd && atomic_read(&fd->count) > 1) {
		struct files_struct *copy = dup_fd(fd, nullptr);

		if (IS_ERR(copy))
			return PTR_ERR(copy);
		*new_fdp = copy;
	}
	return 0;
}

extern "C" {

int ksys_unshare(u64 unshare_flags)
{
	struct fs_struct *fs, *new_fs = nullptr;
	struct files_struct *new_fd = nullptr;
	struct cred *new_cred = nullptr;
	struct nsproxy *new_nsproxy = nullptr;
	bool do_sysvsem;
	int err;

	if (unshare_flags & CL_NEW_USER_NS)
		unshare_flags |= CL_THREAD | CL_SHARE_FS;
	if (unshare_flags & CL_SHARE_VM)
		unshare_flags |= CL_SHARE_SIGHAND;
	if (unshare_flags & CL_SHARE_SIGHAND)
		unshare_flags |= CL_THREAD;
	if (unshare_flags & CL_NEW_MNT_NS)
		unshare_flags |= CL_SHARE_FS;

	if ((unshare_flags & CL_NEW_USER_NS) && !READ_ONCE(unprivileged_userns_clone) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	err = check_unshare_flags(unshare_flags);
	if (err)
		return err;
	/* A new IPC namespace leaves the undo list too: the old namespace's
	 * sets are out of reach from the new one. */
	do_sysvsem = unshare_flags & (CL_SYSV_SEM | CL_NEW_IPC_NS);

	err = unshare_fs(unshare_flags, &new_fs);
	if (err)
		return err;
	err = unshare_fd(unshare_flags, &new_fd);
	if (err)
		goto bad_unshare_cleanup_fs;
	err = unshare_userns((unsigned long)unshare_flags, &new_cred);
	if (err)
		goto bad_unshare_cleanup_fd;
	err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, new_cred, new_fs);
	if (err)
		goto bad_unshare_cleanup_cred;
	if (new_cred) {
		err = set_cred_ucounts(new_cred);
		if (err)
			goto bad_unshare_cleanup_nsproxy;
	}

	if (new_fs || new_fd || do_sysvsem || new_cred || new_nsproxy) {
		/* Giving up the undo list undoes as an exit would. */
		if (do_sysvsem)
			exit_sem(current);
		if (unshare_flags & CL_NEW_IPC_NS) {
			/* The old namespace's segments become orphans. */
			exit_shm(current);
			INIT_LIST_HEAD(&current->sysvshm.shm_clist);
		}
		if (new_nsproxy) {
			switch_task_namespaces(current, new_nsproxy);
			new_nsproxy = nullptr;
		}
		task_lock(current);
		if (new_fs) {
			fs = current->fs;
			spin_lock(&fs->lock);
			current->fs = new_fs;
			/* The old context is freed below when this was its
			 * last user. */
			new_fs = --fs->users ? nullptr : fs;
			spin_unlock(&fs->lock);
		}
		if (new_fd) {
			struct files_struct *old = current->files;

			current->files = new_fd;
			new_fd = old;
		}
		task_unlock(current);
		if (new_cred) {
			commit_creds(new_cred);
			new_cred = nullptr;
		}
	}

bad_unshare_cleanup_nsproxy:
	if (new_nsproxy)
		put_nsproxy(new_nsproxy);
bad_unshare_cleanup_cred:
	if (new_cred)
		put_cred(new_cred);
bad_unshare_cleanup_fd:
	if (new_fd)
		put_files_struct(new_fd);
bad_unshare_cleanup_fs:
	if (new_fs)
		free_fs_struct(new_fs);
	return err;
}

int unshare_files(void)
{
	struct task_struct *task = current;
	struct files_struct *old, *copy = nullptr;
	int error;

	error = unshare_fd(CL_SHARE_FILES, &copy);
	if (error || !copy)
		return error;
	old = task->files;
	task_lock(task);
	task->files = copy;
	task_unlock(task);
	put_files_struct(old);
	return 0;
}

} // extern "C"

/* ---- system-call entries ---- */

SYSCALL_WRAP1(unshare, ksys_unshare, u64, unshare_flags)
