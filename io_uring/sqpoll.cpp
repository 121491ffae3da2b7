// The submission thread: a ring set up with IORING_SETUPF_SQPOLL has its
// SQ consumed by an I/O thread of the creating process, "iou-sqp-PID",
// so that user space submits by writing entries and moving the SQ tail.
// One thread (io_sq_data) may serve several rings of one thread group.
// After an idle period without work the thread sets
// IORING_SQF_NEED_WAKEUP in each ring's sq_flags and sleeps until
// io_uring_enter wakes it.
//
// Locks: sqd->lock is held by the thread whenever it works and dropped
// only to sleep, to yield or to take a signal; everyone who changes the
// ring list, the idle time or the thread's pool takes it by parking the
// thread. It is ordered before every ring's uring_lock.
//
// Wake-up protocol: the thread sets NEED_WAKEUP, then (full barrier)
// reads the SQ tail; user space moves the tail, then reads the flag.
// Either the thread sees the new entries and stays up, or user space
// sees the flag and enters the kernel to wake it.
#include <korvu/audit.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/cpuset.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs_file.h>
#include <korvu/jiffies.h>
#include <korvu/numa.h>
#include <korvu/percpu-refcount.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/cputime.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/security.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/task_work.h>

#include "io_uring.h"

/* Entries taken from each ring per pass when the thread serves several,
 * so that the rings take turns; and task-work items run per pass. */
constexpr unsigned int IORING_SQPOLL_CAP_ENTRIES_VALUE = 8;
constexpr unsigned int IORING_TW_CAP_ENTRIES_VALUE = 32;

extern "C" {

void io_sq_thread_unpark(struct io_sq_data *sqd)
{
	WARN_ON_ONCE(sqd->thread == current);
	/* Cleared first: a parker that sets the bit meanwhile keeps it set. */
	clear_bit(IO_SQ_THREAD_SHOULD_PARK, &sqd->state);
	if (atomic_dec_return(&sqd->park_pending))
		set_bit(IO_SQ_THREAD_SHOULD_PARK, &sqd->state);
	mutex_unlock(&sqd->lock);
}

void io_sq_thread_park(struct io_sq_data *sqd)
{
	WARN_ON_ONCE(sqd->thread == current);
	atomic_inc(&sqd->park_pending);
	set_bit(IO_SQ_THREAD_SHOULD_PARK, &sqd->state);
	mutex_lock(&sqd->lock);
	if (sqd->thread)
		wake_up_process(sqd->thread);
}

void io_sq_thread_stop(struct io_sq_data *sqd)
{
	WARN_ON_ONCE(sqd->thread == current);
	WARN_ON_ONCE(test_bit(IO_SQ_THREAD_SHOULD_STOP, &sqd->state));
	set_bit(IO_SQ_THREAD_SHOULD_STOP, &sqd->state);
	mutex_lock(&sqd->lock);
	if (sqd->thread)
		wake_up_process(sqd->thread);
	mutex_unlock(&sqd->lock);
	wait_for_completion(&sqd->exited);
}

void io_put_sq_data(struct io_sq_data *sqd)
{
	if (refcount_dec_and_test(&sqd->refs)) {
		WARN_ON_ONCE(atomic_read(&sqd->park_pending));
		io_sq_thread_stop(sqd);
		kfree(sqd);
	}
}

/* The thread idles as long as the most patient of its rings asks.
 * Caller has the thread parked. */
static void io_sqd_update_thread_idle(struct io_sq_data *sqd)
{
	struct io_ring_ctx *ctx;
	unsigned int sq_thread_idle = 0;

	list_for_each_entry(ctx, &sqd->ctx_list, sqd_list)
		sq_thread_idle = max(sq_thread_idle, ctx->sq_thread_idle);
	sqd->sq_thread_idle = sq_thread_idle;
}

void io_sq_thread_finish(struct io_ring_ctx *ctx)
{
	struct io_sq_data *sqd = ctx->sq_data;

	if (!sqd)
		return;
	io_sq_thread_park(sqd);
	list_del_init(&ctx->sqd_list);
	io_sqd_update_thread_idle(sqd);
	io_sq_thread_unpark(sqd);
	io_put_sq_data(sqd);
	ctx->sq_data = nullptr;
}

/* The thread of the ring named by wq_fd, or ERR_PTR(-EPERM) when that
 * thread serves another thread group (the caller then makes its own). */
static struct io_sq_data *io_attach_sq_data(struct io_uring_params *p)
{
	struct io_ring_ctx *ctx_attach;
	struct io_sq_data *sqd;
	struct file *f = fget(p->wq_fd);

	if (!f)
		return (struct io_sq_data *)ERR_PTR(-ENXIO);
	if (!io_is_uring_fops(f)) {
		fput(f);
		return (struct io_sq_data *)ERR_PTR(-EINVAL);
	}
	/* The file reference keeps that ring, and so its thread record. */
	ctx_attach = (struct io_ring_ctx *)f->private_data;
	sqd = ctx_attach->sq_data;
	if (!sqd) {
		fput(f);
		return (struct io_sq_data *)ERR_PTR(-EINVAL);
	}
	if (sqd->task_tgid != current->tgid) {
		fput(f);
		return (struct io_sq_data *)ERR_PTR(-EPERM);
	}
	refcount_inc(&sqd->refs);
	fput(f);
	return sqd;
}

static struct io_sq_data *io_get_sq_data(struct io_uring_params *p, bool *attached)
{
	struct io_sq_data *sqd;

	*attached = false;
	if (p->flags & IORING_SETUPF_SHARE_WQ) {
		sqd = io_attach_sq_data(p);
		if (!IS_ERR(sqd)) {
			*attached = true;
			return sqd;
		}
		if (PTR_ERR(sqd) != -EPERM)
			return sqd;
	}
	sqd = (struct io_sq_data *)kzalloc(sizeof(*sqd), GFP_KERNEL);
	if (!sqd)
		return (struct io_sq_data *)ERR_PTR(-ENOMEM);
	atomic_set(&sqd->park_pending, 0);
	refcount_set(&sqd->refs, 1);
	INIT_LIST_HEAD(&sqd->ctx_list);
	mutex_init(&sqd->lock);
	init_waitqueue_head(&sqd->wait);
	init_completion(&sqd->exited);
	return sqd;
}

static inline bool io_sqd_events_pending(struct io_sq_data *sqd) { return READ_ONCE(sqd->state); }

u64 io_sq_cpu_usec(struct task_struct *tsk)
{
	u64 utime, stime;

	task_cputime_adjusted(tsk, &utime, &stime);
	return stime / 1000;
}

/* System time of the passes that had work: taken once per pass at its
 * first useful step. */
struct io_sq_time {
	bool started;
	u64 usec;
};

static void io_sq_start_worktime(struct io_sq_time *ist)
{
	if (ist->started)
		return;
	ist->started = true;
	ist->usec = io_sq_cpu_usec(current);
}

static void io_sq_update_worktime(struct io_sq_data *sqd, struct io_sq_time *ist)
{
	if (!ist->started)
		return;
	ist->started = false;
	sqd->work_time += io_sq_cpu_usec(current) - ist->usec;
}

/* One ring's share of a pass; the number of entries submitted. */
static int __io_sq_thread(struct io_ring_ctx *ctx, bool cap_entries, struct io_sq_time *ist)
{
	unsigned int to_submit = io_sqring_entries(ctx);
	int ret = 0;

	if (cap_entries && to_submit > IORING_SQPOLL_CAP_ENTRIES_VALUE)
		to_submit = IORING_SQPOLL_CAP_ENTRIES_VALUE;
	if (!to_submit && wq_list_empty(&ctx->iopoll_list))
		return 0;

	const struct cred *creds = nullptr;

	io_sq_start_worktime(ist);
	if (ctx->sq_creds != current_cred())
		creds = override_creds(ctx->sq_creds);
	mutex_lock(&ctx->uring_lock);
	/* The thread is the polled ring's poller: a look without spinning. */
	if (!wq_list_empty(&ctx->iopoll_list))
		io_do_iopoll(ctx, true);
	/* A ring being torn down or not yet enabled is looked at, not fed. */
	if (to_submit && likely(!percpu_ref_is_dying(&ctx->refs)) && !(ctx->flags & IORING_SETUPF_DISABLED))
		ret = io_submit_sqes(ctx, to_submit);
	mutex_unlock(&ctx->uring_lock);
	if (to_submit && wq_has_sleeper(&ctx->sqo_sq_wait))
		wake_up(&ctx->sqo_sq_wait);
	if (creds)
		revert_creds(creds);
	/* Requests still out on a polled device keep the thread looking. */
	if (!ret && !wq_list_empty(&ctx->iopoll_list))
		ret = 1;
	return ret;
}

/* Parking, stopping and signals; true when the thread must end. */
static bool io_sqd_handle_event(struct io_sq_data *sqd)
{
	bool did_sig = false;
	struct ksignal ksig;

	if (test_bit(IO_SQ_THREAD_SHOULD_PARK, &sqd->state) || signal_pending(current)) {
		mutex_unlock(&sqd->lock);
		if (signal_pending(current))
			did_sig = get_signal(&ksig);
		cond_resched();
		mutex_lock(&sqd->lock);
		sqd->sq_cpu = (int)raw_smp_processor_id();
	}
	return did_sig || test_bit(IO_SQ_THREAD_SHOULD_STOP, &sqd->state);
}

/* Runs up to max_entries of the thread's ring task work, first what a
 * previous pass left over; what is left waits in *retry_list. Then any
 * other task work. Returns how many ring items ran. */
static unsigned int io_sq_tw(struct llist_node **retry_list, unsigned int max_entries)
{
	struct io_uring_task *tctx = current->io_uring;
	unsigned int count = 0;

	if (*retry_list) {
		*retry_list = io_handle_tw_list(*retry_list, &count, max_entries);
		if (count >= max_entries)
			goto out;
	}
	if (!*retry_list) {
		unsigned int more = 0;

		*retry_list = tctx_task_work_run(tctx, max_entries - count, &more);
		count += more;
	}
out:
	if (task_work_pending(current))
		task_work_run();
	return count;
}

static bool io_sq_tw_pending(struct llist_node *retry_list)
{
	struct io_uring_task *tctx = current->io_uring;

	return retry_list || !llist_empty(&tctx->task_list) || task_work_pending(current);
}

[[noreturn]] static void io_sq_thread_end(struct io_sq_data *sqd)
{
	complete(&sqd->exited);
	do_exit(0);
}

static int io_sq_thread(void *data)
{
	struct io_sq_data *sqd = (struct io_sq_data *)data;
	struct llist_node *retry_list = nullptr;
	struct io_ring_ctx *ctx;
	unsigned long timeout = 0;
	char buf[TASK_COMM_LEN];
	DEFINE_WAIT(wait);

	/* Its task context could not be made: the creator reports that. */
	if (!current->io_uring) {
		mutex_lock(&sqd->lock);
		sqd->thread = nullptr;
		mutex_unlock(&sqd->lock);
		put_task_struct(current);
		io_sq_thread_end(sqd);
	}

	/* Named after the creator; its own id is published first, so that
	 * whoever finds it by name sees that id in the fdinfo. */
	snprintf(buf, sizeof(buf), "iou-sqp-%d", sqd->task_pid);
	WRITE_ONCE(sqd->task_pid, current->pid);
	set_task_comm(current, buf);
	if (sqd->sq_cpu != -1) {
		set_cpus_allowed_ptr(current, cpumask_of((unsigned int)sqd->sq_cpu));
	} else {
		set_cpus_allowed_ptr(current, cpu_online_mask);
		sqd->sq_cpu = (int)raw_smp_processor_id();
	}
	/* An audited thread starts with one record of its own. */
	audit_uring_entry(IORING_OP_NOP);
	audit_uring_exit(true, 0);

	mutex_lock(&sqd->lock);
	while (1) {
		struct io_sq_time ist = {};
		bool cap_entries, sqt_spin = false;

		if (io_sqd_events_pending(sqd) || signal_pending(current)) {
			if (io_sqd_handle_event(sqd))
				break;
			timeout = jiffies + sqd->sq_thread_idle;
		}

		cap_entries = !list_is_singular(&sqd->ctx_list);
		list_for_each_entry(ctx, &sqd->ctx_list, sqd_list)
		{
			if (__io_sq_thread(ctx, cap_entries, &ist) > 0)
				sqt_spin = true;
			if (!list_empty_careful(&ctx->napi_list) && io_napi_sqpoll_busy_poll(ctx))
				sqt_spin = true;
		}
		if (io_sq_tw(&retry_list, IORING_TW_CAP_ENTRIES_VALUE))
			sqt_spin = true;
		io_sq_update_worktime(sqd, &ist);

		if (sqt_spin || !time_after(jiffies, timeout)) {
			if (sqt_spin)
				timeout = jiffies + sqd->sq_thread_idle;
			if (unlikely(need_resched())) {
				mutex_unlock(&sqd->lock);
				cond_resched();
				mutex_lock(&sqd->lock);
				sqd->sq_cpu = (int)raw_smp_processor_id();
			}
			continue;
		}

		prepare_to_wait(&sqd->wait, &wait, TASK_INTERRUPTIBLE);
		if (!io_sqd_events_pending(sqd) && !io_sq_tw_pending(retry_list)) {
			bool needs_sched = true;

			list_for_each_entry(ctx, &sqd->ctx_list, sqd_list)
			{
				atomic_or(IORING_SQF_NEED_WAKEUP, &ctx->rings->sq_flags);
				/* Pairs with user space moving the tail before it
				 * reads the flag. */
				smp_mb();
				if (((ctx->flags & IORING_SETUPF_IOPOLL) && !wq_list_empty(&ctx->iopoll_list)) ||
				    io_sqring_entries(ctx)) {
					needs_sched = false;
					break;
				}
			}
			if (needs_sched) {
				mutex_unlock(&sqd->lock);
				schedule();
				mutex_lock(&sqd->lock);
				sqd->sq_cpu = (int)raw_smp_processor_id();
			}
			list_for_each_entry(ctx, &sqd->ctx_list, sqd_list)
				atomic_and(~(int)IORING_SQF_NEED_WAKEUP, &ctx->rings->sq_flags);
		}
		finish_wait(&sqd->wait, &wait);
		timeout = jiffies + sqd->sq_thread_idle;
	}

	if (retry_list)
		io_sq_tw(&retry_list, UINT_MAX);
	io_uring_cancel_generic(true, sqd);
	sqd->thread = nullptr;
	put_task_struct(current);
	/* Submitters now enter the kernel and learn the thread is gone. */
	list_for_each_entry(ctx, &sqd->ctx_list, sqd_list)
		atomic_or(IORING_SQF_NEED_WAKEUP, &ctx->rings->sq_flags);
	io_run_task_work();
	mutex_unlock(&sqd->lock);
	io_sq_thread_end(sqd);
}

void io_sqpoll_wait_sq(struct io_ring_ctx *ctx)
{
	DEFINE_WAIT(wait);

	do {
		if (!io_sqring_full(ctx))
			break;
		prepare_to_wait(&ctx->sqo_sq_wait, &wait, TASK_INTERRUPTIBLE);
		if (!io_sqring_full(ctx))
			break;
		schedule();
	} while (!signal_pending(current));
	finish_wait(&ctx->sqo_sq_wait, &wait);
}

/* Whether the CPU may carry the caller's submission thread. */
static int io_sq_check_cpu(int cpu)
{
	cpumask_var_t allowed_mask;
	int ret = 0;

	if (cpu < 0 || (unsigned int)cpu >= nr_cpu_ids || !cpu_online((unsigned int)cpu))
		return -EINVAL;
	if (!alloc_cpumask_var(&allowed_mask, GFP_KERNEL))
		return -ENOMEM;
	cpuset_cpus_allowed(current, allowed_mask);
	if (!cpumask_test_cpu((unsigned int)cpu, allowed_mask))
		ret = -EINVAL;
	free_cpumask_var(allowed_mask);
	return ret;
}

int io_sq_offload_create(struct io_ring_ctx *ctx, struct io_uring_params *p)
{
	struct io_sq_data *sqd;
	struct task_struct *tsk;
	bool attached;
	int ret;

	/* Worker pools belong to tasks: without a thread the named ring is
	 * only checked. */
	if ((ctx->flags & (IORING_SETUPF_SHARE_WQ | IORING_SETUPF_SQPOLL)) == IORING_SETUPF_SHARE_WQ) {
		struct file *f = fget(p->wq_fd);

		if (!f)
			return -ENXIO;
		ret = io_is_uring_fops(f) ? 0 : -EINVAL;
		fput(f);
		if (ret)
			return ret;
	}
	if (!(ctx->flags & IORING_SETUPF_SQPOLL))
		return (ctx->flags & IORING_SETUPF_SQ_CPU) ? -EINVAL : 0;

	ret = security_uring_sqpoll();
	if (ret)
		return ret;
	sqd = io_get_sq_data(p, &attached);
	if (IS_ERR(sqd))
		return (int)PTR_ERR(sqd);

	ctx->sq_creds = get_cred(current_cred());
	ctx->sq_data = sqd;
	ctx->sq_thread_idle = (unsigned int)msecs_to_jiffies(p->sq_thread_idle);
	if (!ctx->sq_thread_idle)
		ctx->sq_thread_idle = HZ;

	io_sq_thread_park(sqd);
	list_add(&ctx->sqd_list, &sqd->ctx_list);
	io_sqd_update_thread_idle(sqd);
	/* The thread of the named ring may have ended meanwhile. */
	ret = (attached && !sqd->thread) ? -ENXIO : 0;
	io_sq_thread_unpark(sqd);
	if (ret)
		goto err;
	if (attached)
		return 0;

	if (p->flags & IORING_SETUPF_SQ_CPU) {
		ret = io_sq_check_cpu((int)p->sq_thread_cpu);
		if (ret)
			goto err_sqpoll;
		sqd->sq_cpu = (int)p->sq_thread_cpu;
	} else {
		sqd->sq_cpu = -1;
	}

	sqd->task_pid = current->pid;
	sqd->task_tgid = current->tgid;
	tsk = create_io_thread(io_sq_thread, sqd, NUMA_NO_NODE);
	if (IS_ERR(tsk)) {
		ret = (int)PTR_ERR(tsk);
		goto err_sqpoll;
	}
	mutex_lock(&sqd->lock);
	sqd->thread = tsk;
	mutex_unlock(&sqd->lock);
	/* Dropped by the thread when it ends. */
	get_task_struct(tsk);
	ret = io_uring_alloc_task_context(tsk, ctx);
	wake_up_new_task(tsk);
	if (ret)
		goto err;
	return 0;

err_sqpoll:
	/* No thread will fire it. */
	complete(&sqd->exited);
err:
	io_sq_thread_finish(ctx);
	return ret;
}

int io_sqpoll_wq_cpu_affinity(struct io_ring_ctx *ctx, struct cpumask *mask)
{
	struct io_sq_data *sqd = ctx->sq_data;
	int ret = -EINVAL;

	if (sqd) {
		io_sq_thread_park(sqd);
		/* The thread keeps its context until it ends. */
		if (sqd->thread)
			ret = io_wq_cpu_affinity(sqd->thread->io_uring, mask);
		io_sq_thread_unpark(sqd);
	}
	return ret;
}

} // extern "C"
