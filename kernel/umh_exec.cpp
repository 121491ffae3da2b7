// The user-mode helper's worker: the user-mode thread that becomes the
// helper program, and the wait for its exit when the caller asks for it.
#include <korvu/binfmts.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs_struct.h>
#include <korvu/initramfs.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <uapi/korvu/signal.h>

#include "umh_internal.h"

static int call_usermodehelper_exec_async(void *data)
{
	struct subprocess_info *sub_info = (struct subprocess_info *)data;
	struct cred *new_cred;
	int retval;

	spin_lock_irq(&current->sighand->siglock);
	flush_signal_handlers(current, 1);
	spin_unlock_irq(&current->sighand->siglock);
	current->fs->umask = 0022;
	/* The worker's priority is not the program's. */
	set_user_nice(current, 0);

	retval = -ENOMEM;
	new_cred = prepare_kernel_cred(current);
	if (!new_cred)
		goto out;
	spin_lock(&umh_sysctl_lock);
	new_cred->cap_bset = cap_intersect(usermodehelper_bset, new_cred->cap_bset);
	new_cred->cap_inheritable = cap_intersect(usermodehelper_inheritable, new_cred->cap_inheritable);
	spin_unlock(&umh_sysctl_lock);
	if (sub_info->init) {
		retval = sub_info->init(sub_info, new_cred);
		if (retval) {
			abort_creds(new_cred);
			goto out;
		}
	}
	commit_creds(new_cred);

	wait_for_initramfs();
	retval = kernel_execve(sub_info->path, (const char *const *)sub_info->argv,
			       (const char *const *)sub_info->envp);
out:
	sub_info->retval = retval;
	/* With a wait for exit the worker completes, once it has reaped this
	 * process. */
	if (!(sub_info->wait & UMH_WAIT_PROC))
		umh_complete(sub_info);
	if (!retval)
		return 0;
	do_exit(0);
}

static void call_usermodehelper_exec_sync(struct subprocess_info *sub_info)
{
	pid_t pid;

	/* The child's exit status must be collected, not discarded. */
	kernel_sigaction(SIGCHLD, SIG_DFL);
	pid = user_mode_thread(call_usermodehelper_exec_async, sub_info, SIGCHLD);
	if (pid < 0) {
		sub_info->retval = pid;
	} else {
		int status = 0;

		/* The child left its own result: 0 once the program runs, or
		 * why it could not. A program that then exits with a status
		 * other than 0 reports that status instead. */
		kernel_wait(pid, &status);
		if (status)
			sub_info->retval = status;
	}
	kernel_sigaction(SIGCHLD, SIG_IGN);
	umh_complete(sub_info);
}

extern "C" void call_usermodehelper_exec_work(struct work_struct *work)
{
	struct subprocess_info *sub_info = container_of(work, struct subprocess_info, work);

	if (sub_info->wait & UMH_WAIT_PROC) {
		call_usermodehelper_exec_sync(sub_info);
	} else {
		pid_t pid;

		/* A child of the thread daemon, which reaps it. */
		pid = user_mode_thread(call_usermodehelper_exec_async, sub_info, CL_PARENT | SIGCHLD);
		if (pid < 0) {
			sub_info->retval = pid;
			umh_complete(sub_info);
		}
	}
}

