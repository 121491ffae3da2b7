// vhost tasks: a thread of the calling process, untraceable, with no file
// table and no exit signal, marked as a user worker so that only SIGKILL
// and SIGSTOP reach it. It runs the owner's callback whenever woken, until
// the owner stops it or the process is killed; a kill that comes first is
// reported once through handle_sigkill, and a stop after it only waits.
#include <korvu/bitops.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/numa.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/sched/vhost_task.h>
#include <korvu/signal.h>
#include <korvu/slab.h>

static int vhost_task_fn(void *data)
{
	struct vhost_task *vtsk = (struct vhost_task *)data;

	for (;;) {
		if (signal_pending(current) || test_thread_flag(TIF_NOTIFY_SIGNAL)) {
			struct ksignal ksig;

			/* A worker sees only fatal signals: the process is going. */
			if (get_signal(&ksig))
				break;
		}

		/* Interruptible before the test, so that a wake between the
		 * test and the sleep is not lost. */
		set_current_state(TASK_INTERRUPTIBLE);
		if (test_bit(VHOST_TASK_FLAGS_STOP, &vtsk->flags)) {
			__set_current_state(TASK_RUNNING);
			break;
		}
		if (!vtsk->fn(vtsk->data))
			schedule();
		else
			__set_current_state(TASK_RUNNING);
	}

	{
		Guard<struct mutex> guard(&vtsk->exit_mutex);

		/* The owner that stopped the task has flushed its work already:
		 * a kill racing with the stop changes nothing. */
		if (!test_bit(VHOST_TASK_FLAGS_STOP, &vtsk->flags)) {
			set_bit(VHOST_TASK_FLAGS_KILLED, &vtsk->flags);
			vtsk->handle_sigkill(vtsk->data);
		}
	}
	complete(&vtsk->exited);
	do_exit(0);
}

extern "C" {

struct vhost_task *vhost_task_create(bool (*fn)(void *), void (*handle_sigkill)(void *), void *arg,
				     const char *name)
{
	struct kernel_clone_args args = {};
	struct vhost_task *vtsk;
	struct task_struct *tsk;

	vtsk = (struct vhost_task *)kzalloc(sizeof(*vtsk), GFP_KERNEL);
	if (!vtsk)
		return (struct vhost_task *)ERR_PTR(-ENOMEM);
	init_completion(&vtsk->exited);
	mutex_init(&vtsk->exit_mutex);
	vtsk->data = arg;
	vtsk->fn = fn;
	vtsk->handle_sigkill = handle_sigkill;

	args.flags = CL_SHARE_VM | CL_SHARE_FS | CL_THREAD | CL_SHARE_SIGHAND | CL_UNTRACED;
	args.exit_signal = 0;
	args.fn = vhost_task_fn;
	args.fn_arg = vtsk;
	args.name = name;
	args.user_worker = 1;
	args.no_files = 1;
	tsk = copy_process(nullptr, 0, NUMA_NO_NODE, &args);
	if (IS_ERR(tsk)) {
		kfree(vtsk);
		return (struct vhost_task *)ERR_CAST(tsk);
	}
	/* Not running yet: nothing can free it before this reference. */
	vtsk->task = get_task_struct(tsk);
	return vtsk;
}

void vhost_task_start(struct vhost_task *vtsk) { wake_up_new_task(vtsk->task); }

void vhost_task_wake(struct vhost_task *vtsk) { wake_up_process(vtsk->task); }

void vhost_task_stop(struct vhost_task *vtsk)
{
	{
		Guard<struct mutex> guard(&vtsk->exit_mutex);

		if (!test_bit(VHOST_TASK_FLAGS_KILLED, &vtsk->flags)) {
			set_bit(VHOST_TASK_FLAGS_STOP, &vtsk->flags);
			vhost_task_wake(vtsk);
		}
	}
	/* Whether stopped or killed, the thread is done with the record once
	 * it completes. */
	wait_for_completion(&vtsk->exited);
	put_task_struct(vtsk->task);
	kfree(vtsk);
}

} // extern "C"
