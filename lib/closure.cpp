/* Closures. remaining only ever changes atomically, and the completion
 * rule runs in whichever context dropped the last reference: a
 * continuation without a work queue and every destructor must be callable
 * there. A task that waits keeps its syncer on its stack, so the wake-up
 * sets done and wakes it inside an RCU read-side section, and the waiter
 * leaves only once it has seen done. */
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/closure.h>
#include <korvu/errno.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>

static void closure_val_checks(struct closure *cl, unsigned int v)
{
	unsigned int count = v & CLOSURE_REMAINING_MASK;

	WARN(v & CLOSURE_GUARD_MASK, "closure has guard bits set: %x (%u)", v & CLOSURE_GUARD_MASK,
	     (unsigned int)fls(count));
	WARN(!count && (v & ~(CLOSURE_REMAINING_MASK | CLOSURE_DESTRUCTOR)),
	     "closure ref hit 0 with incorrect flags set: %x (%u)", v & ~(CLOSURE_REMAINING_MASK | CLOSURE_DESTRUCTOR),
	     (unsigned int)fls(v));
}

static void closure_queue(struct closure *cl)
{
	/* wq overlays the work item's data word, which INIT_WORK clears. */
	struct workqueue_struct *wq = cl->wq;

	if (wq) {
		INIT_WORK(&cl->work, cl->fn);
		BUG_ON(!queue_work(wq, &cl->work));
	} else {
		cl->fn(&cl->work);
	}
}

/* The completion rule for the value v left by a subtraction; returns the
 * parent to release, if the closure ended. */
static struct closure *closure_put_after_sub(struct closure *cl, unsigned int v)
{
	closure_val_checks(cl, v);
	if (v & CLOSURE_REMAINING_MASK)
		return nullptr;

	cl->closure_get_happened = false;
	if (cl->fn && !(v & CLOSURE_DESTRUCTOR)) {
		atomic_set(&cl->remaining, CLOSURE_REMAINING_INITIALIZER);
		closure_queue(cl);
		return nullptr;
	}

	/* The destructor may free the closure. */
	struct closure *parent = cl->parent;
	closure_fn *destructor = cl->fn;

	if (destructor)
		destructor(&cl->work);
	return parent;
}

static unsigned int closure_sub_value(struct closure *cl, int v)
{
	return (unsigned int)atomic_sub_return(v, &cl->remaining);
}

static void closure_wait_done(struct closure_syncer *s)
{
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (smp_load_acquire(&s->done))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

extern "C" {

/* Releasing a parent continues the loop instead of recursing. */
void closure_put(struct closure *cl)
{
	while (cl)
		cl = closure_put_after_sub(cl, closure_sub_value(cl, 1));
}

void closure_sub(struct closure *cl, int v)
{
	closure_put(closure_put_after_sub(cl, closure_sub_value(cl, v)));
}

bool closure_wait(struct closure_waitlist *waitlist, struct closure *cl)
{
	if (atomic_read(&cl->remaining) & CLOSURE_WAITING)
		return false;
	cl->closure_get_happened = true;
	/* The wait list holds one reference. */
	atomic_add(CLOSURE_WAITING + 1, &cl->remaining);
	llist_add(&cl->list, &waitlist->list);
	return true;
}

void __closure_wake_up(struct closure_waitlist *wait_list)
{
	struct llist_node *list = llist_reverse_order(llist_del_all(&wait_list->list));
	struct closure *cl, *t;

	/* In arrival order; a woken closure may be queued again at once. */
	llist_for_each_entry_safe(cl, t, list, list)
		closure_sub(cl, CLOSURE_WAITING + 1);
}

void closure_sync_fn(struct work_struct *ws)
{
	struct closure *cl = container_of(ws, struct closure, work);
	struct closure_syncer *s = cl->s;

	/* Once done is set the syncer's frame may be gone; the task itself
	 * stays valid for the read-side section. */
	rcu_read_lock();
	struct task_struct *p = READ_ONCE(s->task);

	smp_store_release(&s->done, 1);
	wake_up_process(p);
	rcu_read_unlock();
}

void __closure_sync(struct closure *cl)
{
	struct closure_syncer s = {current, 0};

	cl->s = &s;
	continue_at(cl, closure_sync_fn, nullptr);
	closure_wait_done(&s);
}

/* When the time-out races the completion, the wait goes on until done:
 * the completion is then under way and would write into this frame. */
int __closure_sync_timeout(struct closure *cl, unsigned long timeout)
{
	struct closure_syncer s = {current, 0};
	long left = (long)timeout;

	cl->s = &s;
	continue_at(cl, closure_sync_fn, nullptr);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (smp_load_acquire(&s.done))
			break;
		if (!left) {
			int old = atomic_read(&cl->remaining);

			do {
				if (!old || (old & CLOSURE_RUNNING)) {
					__set_current_state(TASK_RUNNING);
					closure_wait_done(&s);
					return 0;
				}
			} while (!atomic_try_cmpxchg(&cl->remaining, &old, old + CLOSURE_REMAINING_INITIALIZER));
			__set_current_state(TASK_RUNNING);
			return -ETIME;
		}
		left = schedule_timeout(left);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

void closure_return_sync(struct closure *cl)
{
	struct closure_syncer s = {current, 0};

	cl->s = &s;
	set_closure_fn(cl, closure_sync_fn, nullptr);

	unsigned int v = closure_sub_value(cl, CLOSURE_RUNNING - CLOSURE_DESTRUCTOR + 1);

	closure_val_checks(cl, v);
	if (v & CLOSURE_REMAINING_MASK) {
		/* The final put runs closure_sync_fn as the destructor and
		 * releases the parent. */
		closure_wait_done(&s);
		return;
	}
	if (cl->parent)
		closure_put(cl->parent);
}

} // extern "C"
