// kcmp: whether two processes share a kernel resource, and otherwise a
// stable order between the two, for checkpoint tools that sort and
// deduplicate resources. The order is taken on addresses mixed with
// per-boot secrets, so it says nothing about where the records live.
//
// Both tasks' exec_update_lock is held for reading while they are looked
// at, so that an exec cannot swap the resources (or the access verdict)
// in between; two locks are taken in address order.
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/eventpoll.h>
#include <korvu/file.h>
#include <korvu/init.h>
#include <korvu/pid.h>
#include <korvu/ptrace.h>
#include <korvu/random.h>
#include <korvu/rcupdate.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/kcmp.h>

static_assert(sizeof(struct kcmp_epoll_slot) == 12);

/* Per type: an XOR value and an odd multiplier, so that distinct
 * addresses stay distinct. */
static u64 cookies[KCMP_TYPES][2];

static long kptr_obfuscate(long v, int type) { return (long)(((u64)v ^ cookies[type][0]) * cookies[type][1]); }

/* 0 equal, 1 first lower, 2 first greater. */
static int kcmp_ptr(const void *v1, const void *v2, int type)
{
	long t1 = kptr_obfuscate((long)v1, type);
	long t2 = kptr_obfuscate((long)v2, type);

	return (t1 < t2) | ((t1 > t2) << 1);
}

/* Only the address is used: no reference is kept. */
static struct file *get_file_raw_ptr(struct task_struct *task, unsigned int idx)
{
	struct file *file;

	rcu_read_lock();
	file = task_lookup_fdget_rcu(task, idx);
	rcu_read_unlock();
	if (file)
		fput(file);
	return file;
}

static void kcmp_unlock(struct rw_semaphore *l1, struct rw_semaphore *l2)
{
	if (likely(l2 != l1))
		up_read(l2);
	up_read(l1);
}

static int kcmp_lock(struct rw_semaphore *l1, struct rw_semaphore *l2)
{
	int err;

	if (l2 > l1) {
		struct rw_semaphore *t = l1;

		l1 = l2;
		l2 = t;
	}
	/* The second wait is not killable: the holder of a second exec
	 * lock always finishes its exec. */
	err = down_read_killable(l1);
	if (!err && likely(l1 != l2))
		down_read_nested(l2, SINGLE_DEPTH_NESTING);
	return err;
}

static int kcmp_epoll_target(struct task_struct *task1, struct task_struct *task2, unsigned long idx1,
			     struct kcmp_epoll_slot __user *uslot)
{
	struct file *filp, *filp_epoll, *filp_tgt;
	struct kcmp_epoll_slot slot;

	if (copy_from_user(&slot, uslot, sizeof(slot)))
		return -EFAULT;
	filp = get_file_raw_ptr(task1, (unsigned int)idx1);
	if (!filp)
		return -EBADF;
	filp_epoll = fget_task(task2, slot.efd);
	if (!filp_epoll)
		return -EBADF;
	filp_tgt = get_epoll_tfile_raw_ptr(filp_epoll, (int)slot.tfd, slot.toff);
	fput(filp_epoll);
	if (IS_ERR(filp_tgt))
		return (int)PTR_ERR(filp_tgt);
	return kcmp_ptr(filp, filp_tgt, KCMP_FILE);
}

SYSCALL_DEFINE5(kcmp, pid_t, pid1, pid_t, pid2, int, type, unsigned long, idx1, unsigned long, idx2)
{
	struct task_struct *task1, *task2;
	int ret;

	rcu_read_lock();
	task1 = find_task_by_vpid(pid1);
	task2 = find_task_by_vpid(pid2);
	if (unlikely(!task1 || !task2)) {
		rcu_read_unlock();
		return -ESRCH;
	}
	get_task_struct(task1);
	get_task_struct(task2);
	rcu_read_unlock();

	ret = kcmp_lock(&task1->signal->exec_update_lock, &task2->signal->exec_update_lock);
	if (ret)
		goto err;
	if (!ptrace_may_access(task1, PTRACE_MODE_READ_REALCREDS) || !ptrace_may_access(task2, PTRACE_MODE_READ_REALCREDS)) {
		ret = -EPERM;
		goto err_unlock;
	}

	switch (type) {
	case KCMP_FILE: {
		struct file *filp1 = get_file_raw_ptr(task1, (unsigned int)idx1);
		struct file *filp2 = get_file_raw_ptr(task2, (unsigned int)idx2);

		if (filp1 && filp2)
			ret = kcmp_ptr(filp1, filp2, KCMP_FILE);
		else
			ret = -EBADF;
		break;
	}
	case KCMP_VM:
		ret = kcmp_ptr(task1->mm, task2->mm, KCMP_VM);
		break;
	case KCMP_FILES:
		ret = kcmp_ptr(task1->files, task2->files, KCMP_FILES);
		break;
	case KCMP_FS:
		ret = kcmp_ptr(task1->fs, task2->fs, KCMP_FS);
		break;
	case KCMP_SIGHAND:
		ret = kcmp_ptr(task1->sighand, task2->sighand, KCMP_SIGHAND);
		break;
	case KCMP_IO:
		ret = kcmp_ptr(task1->io_context, task2->io_context, KCMP_IO);
		break;
	case KCMP_SYSVSEM:
		ret = kcmp_ptr(task1->sysvsem.undo_list, task2->sysvsem.undo_list, KCMP_SYSVSEM);
		break;
	case KCMP_EPOLL_TFD:
		ret = kcmp_epoll_target(task1, task2, idx1, (struct kcmp_epoll_slot __user *)idx2);
		break;
	default:
		ret = -EINVAL;
		break;
	}

err_unlock:
	kcmp_unlock(&task1->signal->exec_update_lock, &task2->signal->exec_update_lock);
err:
	put_task_struct(task1);
	put_task_struct(task2);
	return ret;
}

static __init int kcmp_cookies_init(void)
{
	get_random_bytes(cookies, sizeof(cookies));
	for (int i = 0; i < KCMP_TYPES; i++)
		cookies[i][1] |= (~(~0UL >> 1) | 1);
	return 0;
}
arch_initcall(kcmp_cookies_init);
