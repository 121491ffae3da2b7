// Task work: callbacks attached to a task that the task runs itself.
//
// task_works is a lock-free stack of the caller-owned items, newest
// first; adding is a compare-and-exchange on the head and is safe from any
// context. Running detaches the whole stack with an exchange. Cancelling
// walks the stack under the task's pi_lock, which a run takes and drops
// once before it calls anything, so that no item is unlinked while it
// runs. When an exiting task finds its stack empty it installs
// work_exited, after which adding fails and no item can be lost.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/irq_work.h>
#include <korvu/percpu.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>
#include <korvu/task_work.h>

static void task_work_exited_marker(struct callback_head *head) {}

/* Never run: its address marks a task that takes no more work. */
static struct callback_head work_exited = {.next = nullptr, .func = task_work_exited_marker};

extern "C" {

/* The self-interrupt alone is the point: its return path sees the
 * notify-resume flag. */
void task_work_set_notify_irq(struct irq_work *entry) {}

}

static DEFINE_PER_CPU(struct irq_work, irq_work_NMI_resume) = IRQ_WORK_INIT_HARD(task_work_set_notify_irq);

extern "C" {

int task_work_add(struct task_struct *task, struct callback_head *work, enum task_work_notify_mode mode)
{
	struct callback_head *head;
	int notify = (int)mode & ~TWA_FLAGS;

	if (notify == TWA_NMI_CURRENT) {
		if (WARN_ON_ONCE(task != current))
			return -EINVAL;
	}

	head = READ_ONCE(task->task_works);
	do {
		if (unlikely(head == &work_exited))
			return -ESRCH;
		work->next = head;
	} while (!__atomic_compare_exchange_n(&task->task_works, &head, work, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));

	switch (notify) {
	case TWA_NONE:
		break;
	case TWA_RESUME:
		if (!test_and_set_bit(TF_NOTIFY_RESUME, &task->thread_info.flags))
			kick_process(task);
		break;
	case TWA_SIGNAL:
		if (!test_and_set_bit(TF_NOTIFY_SIGNAL, &task->thread_info.flags) &&
		    !wake_up_state(task, TASK_INTERRUPTIBLE))
			kick_process(task);
		break;
	case TWA_SIGNAL_NO_IPI:
		if (!test_and_set_bit(TF_NOTIFY_SIGNAL, &task->thread_info.flags))
			wake_up_state(task, TASK_INTERRUPTIBLE);
		break;
	case TWA_NMI_CURRENT:
		set_tsk_thread_flag(current, TF_NOTIFY_RESUME);
		irq_work_queue(this_cpu_ptr(&irq_work_NMI_resume));
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	return 0;
}

struct callback_head *task_work_cancel_match(struct task_struct *task,
					     bool (*match)(struct callback_head *, void *data), void *data)
{
	struct callback_head **pprev = &task->task_works;
	struct callback_head *work;
	unsigned long flags;

	if (likely(!READ_ONCE(task->task_works)))
		return nullptr;

	raw_spin_lock_irqsave(&task->pi_lock, flags);
	work = READ_ONCE(*pprev);
	while (work) {
		if (!match(work, data)) {
			pprev = &work->next;
			work = READ_ONCE(*pprev);
		} else if (__atomic_compare_exchange_n(pprev, &work, work->next, false, __ATOMIC_SEQ_CST,
						       __ATOMIC_RELAXED)) {
			break;
		}
		/* A failed exchange left what it found in work: an add pushed
		 * on the head meanwhile; go on from there. */
	}
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	return work;
}

} // extern "C"

static bool task_work_func_match(struct callback_head *cb, void *data)
{
	return (void *)cb->func == data;
}

static bool task_work_match(struct callback_head *cb, void *data) { return cb == data; }

extern "C" {

struct callback_head *task_work_cancel_func(struct task_struct *task, void (*func)(struct callback_head *))
{
	return task_work_cancel_match(task, task_work_func_match, (void *)func);
}

bool task_work_cancel(struct task_struct *task, struct callback_head *cb)
{
	return task_work_cancel_match(task, task_work_match, cb) == cb;
}

void task_work_run(void)
{
	struct task_struct *task = current;
	struct callback_head *work, *head, *next;

	for (;;) {
		work = READ_ONCE(task->task_works);
		do {
			/* A second run after the final one has nothing to do. */
			if (work == &work_exited)
				return;
			head = nullptr;
			if (!work) {
				if (task->flags & PF_EXITING)
					head = &work_exited;
				else
					break;
			}
		} while (!__atomic_compare_exchange_n(&task->task_works, &work, head, false, __ATOMIC_SEQ_CST,
						      __ATOMIC_RELAXED));
		if (!work)
			break;
		/* A cancel walking the stack finishes before anything runs. */
		raw_spin_lock_irq(&task->pi_lock);
		raw_spin_unlock_irq(&task->pi_lock);

		do {
			next = work->next;
			work->func(work);
			work = next;
			cond_resched();
		} while (work);
	}
}

void exit_task_work(struct task_struct *task) { task_work_run(); }

} // extern "C"
