/* Per-task I/O contexts: made on first need (a priority set, a fork of a
 * task with a priority class), shared by CL_IO clones, freed with their
 * last reference. */
#include <korvu/atomic.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/iocontext.h>
#include <korvu/numa.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/security.h>
#include <korvu/slab.h>

static struct kmem_cache *iocontext_cachep;

extern "C" {

struct io_context *alloc_io_context(gfp_t gfp_flags, int node)
{
	struct io_context *ioc =
		(struct io_context *)kmem_cache_alloc_node(iocontext_cachep, gfp_flags | __GFP_ZERO, node);

	if (!ioc)
		return nullptr;
	atomic_long_set(&ioc->refcount, 1);
	atomic_set(&ioc->active_ref, 1);
	spin_lock_init(&ioc->lock);
	return ioc;
}

void put_io_context(struct io_context *ioc)
{
	BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
	if (atomic_long_dec_and_test(&ioc->refcount))
		kmem_cache_free(iocontext_cachep, ioc);
}

void exit_io_context(struct task_struct *task)
{
	struct io_context *ioc;

	task_lock(task);
	ioc = task->io_context;
	task->io_context = nullptr;
	task_unlock(task);
	if (!ioc)
		return;
	atomic_dec(&ioc->active_ref);
	put_io_context(ioc);
}

int __copy_io(unsigned long clone_flags, struct task_struct *tsk)
{
	struct io_context *ioc = current->io_context;

	if (clone_flags & CL_IO) {
		atomic_long_inc(&ioc->refcount);
		atomic_inc(&ioc->active_ref);
		tsk->io_context = ioc;
	} else {
		unsigned cls = IOPRIO_PRIO_CLASS(ioc->ioprio);

		if (cls == IOPRIO_CLASS_RT || cls == IOPRIO_CLASS_BE || cls == IOPRIO_CLASS_IDLE) {
			tsk->io_context = alloc_io_context(GFP_KERNEL, NUMA_NO_NODE);
			if (!tsk->io_context)
				return -ENOMEM;
			tsk->io_context->ioprio = ioc->ioprio;
		}
	}
	return 0;
}

int set_task_ioprio(struct task_struct *task, int ioprio)
{
	const struct cred *cred = current_cred(), *tcred;
	struct io_context *ioc;
	int err;

	rcu_read_lock();
	tcred = __task_cred(task);
	if (!uid_eq(tcred->uid, cred->euid) && !uid_eq(tcred->uid, cred->uid) && !capable(CAP_SYS_NICE)) {
		rcu_read_unlock();
		return -EPERM;
	}
	rcu_read_unlock();

	err = security_task_setioprio(task, ioprio);
	if (err)
		return err;

	task_lock(task);
	if (unlikely(!task->io_context)) {
		struct io_context *fresh;

		task_unlock(task);
		fresh = alloc_io_context(GFP_ATOMIC, NUMA_NO_NODE);
		if (!fresh)
			return -ENOMEM;
		task_lock(task);
		/* An exiting task keeps none; one installed meanwhile wins. */
		if (task->flags & PF_EXITING) {
			task_unlock(task);
			kmem_cache_free(iocontext_cachep, fresh);
			return 0;
		}
		if (task->io_context)
			kmem_cache_free(iocontext_cachep, fresh);
		else
			task->io_context = fresh;
	}
	ioc = task->io_context;
	ioc->ioprio = (unsigned short)ioprio;
	task_unlock(task);
	return 0;
}

} // extern "C"

static int __init blk_ioc_init(void)
{
	iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(struct io_context), 0, SLAB_PANIC, nullptr);
	return 0;
}
subsys_initcall(blk_ioc_init);
