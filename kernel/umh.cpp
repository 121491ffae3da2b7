// The user-mode helper: a request record goes to a worker of the unbound
// system work queue, which creates a user-mode thread (umh_exec.cpp); the
// thread drops to fresh kernel credentials limited by
// kernel.usermodehelper.{bset,inheritable} and executes the program. The
// caller waits for nothing, for the exec or for the program's exit.
//
// The record belongs to whoever takes its completion pointer last: a
// waiter that was killed leaves it to the worker. umhelper_sem guards the
// disable state; running_helpers counts submissions in flight so that
// disabling can wait for them.
#include <korvu/capability.h>
#include <korvu/completion.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/freezer.h>
#include <korvu/fs_struct.h>
#include <korvu/init.h>
#include <korvu/initramfs.h>
#include <korvu/binfmts.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/sysctl.h>
#include <korvu/umh.h>
#include <korvu/wait.h>

#include "umh_internal.h"
#include <uapi/korvu/signal.h>

kernel_cap_t usermodehelper_bset = {0x1ffffffffffULL};
kernel_cap_t usermodehelper_inheritable = {0x1ffffffffffULL};
DEFINE_SPINLOCK(umh_sysctl_lock);
static DECLARE_RWSEM(umhelper_sem);

/* Disabled until start-up fills the initial files. */
static enum umh_disable_depth usermodehelper_disabled = UMH_DISABLED;
static DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);
static atomic_t running_helpers = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

/* How long disabling waits for helpers in flight. */
#define RUNNING_HELPERS_TIMEOUT (5 * HZ)

extern "C" {

void call_usermodehelper_freeinfo(struct subprocess_info *info)
{
	if (info->cleanup)
		info->cleanup(info);
	kfree(info);
}

void umh_complete(struct subprocess_info *sub_info)
{
	struct completion *comp = xchg(&sub_info->complete, nullptr);

	/* No waiter, or one that was killed: the record is freed here. */
	if (comp)
		complete(comp);
	else
		call_usermodehelper_freeinfo(sub_info);
}

} // extern "C"

static void helper_lock(void)
{
	atomic_inc(&running_helpers);
	smp_mb();
}

static void helper_unlock(void)
{
	if (atomic_dec_and_test(&running_helpers))
		wake_up(&running_helpers_waitq);
}

extern "C" {

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
						  int (*init)(struct subprocess_info *info, struct cred *new_cred),
						  void (*cleanup)(struct subprocess_info *info), void *data)
{
	struct subprocess_info *sub_info = (struct subprocess_info *)kzalloc(sizeof(*sub_info), gfp_mask);

	if (!sub_info)
		return nullptr;
	INIT_WORK(&sub_info->work, call_usermodehelper_exec_work);
	sub_info->path = path;
	sub_info->argv = argv;
	sub_info->envp = envp;
	sub_info->cleanup = cleanup;
	sub_info->init = init;
	sub_info->data = data;
	return sub_info;
}

int call_usermodehelper_exec(struct subprocess_info *sub_info, int wait)
{
	unsigned int state = TASK_UNINTERRUPTIBLE;
	DECLARE_COMPLETION_ONSTACK(done);
	int retval = 0;

	if (!sub_info->path) {
		call_usermodehelper_freeinfo(sub_info);
		return -EINVAL;
	}
	helper_lock();
	if (usermodehelper_disabled) {
		retval = -EBUSY;
		goto out;
	}
	/* An empty path switches every helper off. */
	if (strlen(sub_info->path) == 0)
		goto out;

	sub_info->complete = (wait == UMH_NO_WAIT) ? nullptr : &done;
	sub_info->wait = wait;
	queue_work(system_unbound_wq, &sub_info->work);
	if (wait == UMH_NO_WAIT)
		goto unlock;

	if (wait & UMH_FREEZABLE)
		state |= TASK_FREEZABLE;
	if (wait & UMH_KILLABLE) {
		retval = wait_for_completion_state(&done, state | TASK_KILLABLE);
		if (!retval)
			goto wait_done;
		/* Killed: the worker frees the record unless it just
		 * finished. */
		if (xchg(&sub_info->complete, nullptr))
			goto unlock;
	}
	wait_for_completion_state(&done, state);
wait_done:
	retval = sub_info->retval;
out:
	call_usermodehelper_freeinfo(sub_info);
unlock:
	helper_unlock();
	return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
	gfp_t gfp_mask = (wait == UMH_NO_WAIT) ? GFP_ATOMIC : GFP_KERNEL;
	struct subprocess_info *info = call_usermodehelper_setup(path, argv, envp, gfp_mask, nullptr, nullptr, nullptr);

	if (!info)
		return -ENOMEM;
	return call_usermodehelper_exec(info, wait);
}

void __usermodehelper_set_disable_depth(enum umh_disable_depth depth)
{
	down_write(&umhelper_sem);
	usermodehelper_disabled = depth;
	wake_up(&usermodehelper_disabled_waitq);
	up_write(&umhelper_sem);
}

int __usermodehelper_disable(enum umh_disable_depth depth)
{
	long retval;

	if (!depth)
		return -EINVAL;
	down_write(&umhelper_sem);
	usermodehelper_disabled = depth;
	up_write(&umhelper_sem);

	/* Submissions counted before the change finish; later ones see it. */
	retval = wait_event_timeout(running_helpers_waitq, atomic_read(&running_helpers) == 0,
				    RUNNING_HELPERS_TIMEOUT);
	if (retval)
		return 0;
	__usermodehelper_set_disable_depth(UMH_ENABLED);
	return -EAGAIN;
}

int usermodehelper_read_trylock(void)
{
	DEFINE_WAIT(wait);
	int ret = 0;

	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
		if (!usermodehelper_disabled)
			break;
		if (usermodehelper_disabled == UMH_DISABLED)
			ret = -EAGAIN;
		up_read(&umhelper_sem);
		if (ret)
			break;
		schedule();
		try_to_freeze();
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return ret;
}

long usermodehelper_read_lock_wait(long timeout)
{
	DEFINE_WAIT(wait);

	if (timeout < 0)
		return -EINVAL;
	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
		if (!usermodehelper_disabled)
			break;
		up_read(&umhelper_sem);
		timeout = schedule_timeout(timeout);
		if (!timeout)
			break;
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return timeout;
}

void usermodehelper_read_unlock(void) { up_read(&umhelper_sem); }

} // extern "C"

/* The two sets as a pair of 32-bit halves; a write can only remove bits. */
static int proc_cap_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table t;
	unsigned long cap_array[2];
	kernel_cap_t new_cap, *cap;
	int err;

	if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
		return -EPERM;
	cap = (kernel_cap_t *)table->data;
	spin_lock(&umh_sysctl_lock);
	cap_array[0] = (u32)cap->val;
	cap_array[1] = (u32)(cap->val >> 32);
	spin_unlock(&umh_sysctl_lock);

	t = *table;
	t.data = &cap_array;
	err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	new_cap.val = (u32)cap_array[0];
	new_cap.val += (u64)cap_array[1] << 32;
	if (write) {
		spin_lock(&umh_sysctl_lock);
		*cap = cap_intersect(*cap, new_cap);
		spin_unlock(&umh_sysctl_lock);
	}
	return 0;
}

static const struct ctl_table usermodehelper_table[] = {
	{.procname = "bset", .data = &usermodehelper_bset, .maxlen = 2 * sizeof(unsigned long), .mode = 0600,
	 .proc_handler = proc_cap_handler},
	{.procname = "inheritable", .data = &usermodehelper_inheritable, .maxlen = 2 * sizeof(unsigned long),
	 .mode = 0600, .proc_handler = proc_cap_handler},
};

static int __init init_umh_sysctls(void)
{
	register_sysctl_init("kernel/usermodehelper", usermodehelper_table);
	return 0;
}
early_initcall(init_umh_sysctls);
