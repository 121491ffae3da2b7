/* Per-task I/O contexts: made on first need (a priority set, a fork of a
 * task with a priority class, a scheduler asking for its record), shared
 * by CL_IO clones, freed with their last reference.
 *
 * A context holds one io_cq per queue whose scheduler keeps per-process
 * state. Lock order: the queue's queue_lock, then the context's lock.
 * Lookups run under RCU; records are freed after a grace period. */
#include <korvu/atomic.h>
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/elevator.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/iocontext.h>
#include <korvu/numa.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/security.h>
#include <korvu/slab.h>

static struct kmem_cache *iocontext_cachep;

namespace {

void icq_free_icq_rcu(struct rcu_head *head)
{
	struct io_cq *icq = container_of(head, struct io_cq, __rcu_head);
	kmem_cache_free(icq->__rcu_icq_cache, icq);
}

void ioc_exit_icq(struct io_cq *icq)
{
	struct elevator_type *et = icq->q->elevator->type;
	if (icq->flags & ICQ_EXITED)
		return;
	if (et->ops.exit_icq)
		et->ops.exit_icq(icq);
	icq->flags |= ICQ_EXITED;
}

void ioc_exit_icqs(struct io_context *ioc)
{
	struct io_cq *icq;
	Guard<spinlock_t, Irq> g(&ioc->lock);
	hlist_for_each_entry(icq, &ioc->icq_list, ioc_node)
		ioc_exit_icq(icq);
}

/* Caller holds the queue's queue_lock and the context's lock. */
void ioc_destroy_icq(struct io_cq *icq)
{
	struct io_context *ioc = icq->ioc;
	struct request_queue *q = icq->q;
	struct elevator_type *et = q->elevator->type;
	lockdep_assert_held(&ioc->lock);
	lockdep_assert_held(&q->queue_lock);
	if (icq->flags & ICQ_DESTROYED)
		return;
	radix_tree_delete(&ioc->icq_tree, (unsigned long)q->id);
	hlist_del_init(&icq->ioc_node);
	list_del_init(&icq->q_node);
	/* A lookup may still see the hint under RCU; it is cleared here and
	 * the record outlives the grace period. */
	if (rcu_access_pointer(ioc->icq_hint) == icq)
		rcu_assign_pointer(ioc->icq_hint, nullptr);
	ioc_exit_icq(icq);
	icq->__rcu_icq_cache = et->icq_cache;
	icq->flags |= ICQ_DESTROYED;
	call_rcu(&icq->__rcu_head, icq_free_icq_rcu);
}

/* Destroys the records of a context nobody refers to, then frees it.
 * The queue's lock comes first in the lock order, so when it is busy
 * the context's lock is dropped and both are taken in order. */
void ioc_release_fn(struct work_struct *work)
{
	struct io_context *ioc = container_of(work, struct io_context, release_work);
	spin_lock_irq(&ioc->lock);
	while (!hlist_empty(&ioc->icq_list)) {
		struct io_cq *icq = hlist_entry(ioc->icq_list.first, struct io_cq, ioc_node);
		struct request_queue *q = icq->q;
		if (spin_trylock(&q->queue_lock)) {
			ioc_destroy_icq(icq);
			spin_unlock(&q->queue_lock);
		} else {
			rcu_read_lock();
			spin_unlock(&ioc->lock);
			spin_lock(&q->queue_lock);
			spin_lock(&ioc->lock);
			ioc_destroy_icq(icq);
			spin_unlock(&q->queue_lock);
			rcu_read_unlock();
		}
	}
	spin_unlock_irq(&ioc->lock);
	kmem_cache_free(iocontext_cachep, ioc);
}

struct io_cq *ioc_create_icq(struct request_queue *q)
{
	struct io_context *ioc = current->io_context;
	struct elevator_type *et = q->elevator->type;
	auto *icq = static_cast<struct io_cq *>(
		kmem_cache_alloc_node(et->icq_cache, GFP_ATOMIC | __GFP_ZERO, q->node));
	if (!icq)
		return nullptr;
	if (radix_tree_maybe_preload(GFP_ATOMIC) < 0) {
		kmem_cache_free(et->icq_cache, icq);
		return nullptr;
	}
	icq->ioc = ioc;
	icq->q = q;
	INIT_LIST_HEAD(&icq->q_node);
	INIT_HLIST_NODE(&icq->ioc_node);
	spin_lock_irq(&q->queue_lock);
	spin_lock(&ioc->lock);
	if (likely(!radix_tree_insert(&ioc->icq_tree, (unsigned long)q->id, icq))) {
		hlist_add_head(&icq->ioc_node, &ioc->icq_list);
		list_add(&icq->q_node, &q->icq_list);
		if (et->ops.init_icq)
			et->ops.init_icq(icq);
	} else {
		kmem_cache_free(et->icq_cache, icq);
		icq = ioc_lookup_icq(q);
		if (!icq)
			pr_err("cfq: icq link failed!\n");
	}
	spin_unlock(&ioc->lock);
	spin_unlock_irq(&q->queue_lock);
	radix_tree_preload_end();
	return icq;
}

} // namespace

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
	INIT_RADIX_TREE(&ioc->icq_tree, GFP_ATOMIC);
	INIT_HLIST_HEAD(&ioc->icq_list);
	INIT_WORK(&ioc->release_work, ioc_release_fn);
	return ioc;
}

void put_io_context(struct io_context *ioc)
{
	BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
	if (!atomic_long_dec_and_test(&ioc->refcount))
		return;
	/* Records left need the queues' locks: a work item takes them. */
	bool free_ioc = false;
	{
		Guard<spinlock_t, IrqSave> g(&ioc->lock);
		if (!hlist_empty(&ioc->icq_list))
			queue_work(system_power_efficient_wq, &ioc->release_work);
		else
			free_ioc = true;
	}
	if (free_ioc)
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
	if (atomic_dec_and_test(&ioc->active_ref))
		ioc_exit_icqs(ioc);
	put_io_context(ioc);
}

void ioc_clear_queue(struct request_queue *q)
{
	Guard<spinlock_t, Irq> g(&q->queue_lock);
	while (!list_empty(&q->icq_list)) {
		struct io_cq *icq = list_first_entry(&q->icq_list, struct io_cq, q_node);
		Guard<spinlock_t> ig(&icq->ioc->lock);
		ioc_destroy_icq(icq);
	}
}

struct io_cq *ioc_lookup_icq(struct request_queue *q)
{
	struct io_context *ioc = current->io_context;
	lockdep_assert_held(&q->queue_lock);
	if (!ioc)
		return nullptr;
	rcu_read_lock();
	struct io_cq *icq = rcu_dereference(ioc->icq_hint);
	if (!icq || icq->q != q) {
		icq = static_cast<struct io_cq *>(radix_tree_lookup(&ioc->icq_tree, (unsigned long)q->id));
		if (icq && icq->q == q)
			rcu_assign_pointer(ioc->icq_hint, icq);
		else
			icq = nullptr;
	}
	rcu_read_unlock();
	return icq;
}

struct io_cq *ioc_find_get_icq(struct request_queue *q)
{
	struct io_context *ioc = current->io_context;
	struct io_cq *icq = nullptr;
	if (unlikely(!ioc)) {
		ioc = alloc_io_context(GFP_ATOMIC, q->node);
		if (!ioc)
			return nullptr;
		task_lock(current);
		if (current->io_context) {
			kmem_cache_free(iocontext_cachep, ioc);
			ioc = current->io_context;
		} else {
			current->io_context = ioc;
		}
		get_io_context(ioc);
		task_unlock(current);
	} else {
		get_io_context(ioc);
		Guard<spinlock_t, Irq> g(&q->queue_lock);
		icq = ioc_lookup_icq(q);
	}
	if (!icq) {
		icq = ioc_create_icq(q);
		if (!icq) {
			put_io_context(ioc);
			return nullptr;
		}
	}
	return icq;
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
