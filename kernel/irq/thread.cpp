// Threaded interrupt handlers: an action with a thread function gets a
// kernel thread that runs the function in process context whenever the
// hard handler asks for it, at real-time priority.
//
// The hard handler marks the thread due with a test-and-set of
// IRQTF_RUNTHREAD and the thread clears it with a test-and-clear, so
// several wake-ups before the thread runs collapse into one run and none
// is lost. On a oneshot line each pending thread holds its bit in
// threads_oneshot; the line is unmasked only when the last one has run.
// The bits are set by the hard handler while the line is in progress and
// cleared by the thread under the descriptor lock, after waiting for the
// line to leave the in-progress state, so the two never race.
//
// With "threadirqs", ordinary hard handlers move into threads too
// (forced threading): the requested handler becomes the thread function,
// and a thread function of its own moves to a second, secondary thread.
//
// Until handler-thread exit clean-up: a handler thread that exits other
// than by being stopped is not cleaned up after; no thread function may
// exit by itself.
#include <arch/special_insns.h>
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kthread.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/wait.h>

#include "internals.h"

extern "C" {

DEFINE_STATIC_KEY_FALSE(force_irqthreads_key);

static int __init setup_forced_irqthreads(char *arg)
{
	static_branch_enable(&force_irqthreads_key);
	return 0;
}
early_param("threadirqs", setup_forced_irqthreads);

irqreturn_t irq_default_primary_handler(int irq, void *dev_id) { return IRQ_WAKE_THREAD; }

/* The secondary action of a forced line only carries the thread. */
static irqreturn_t irq_forced_secondary_handler(int irq, void *dev_id)
{
	WARN(1, "Secondary action handler called for irq %d\n", irq);
	return IRQ_NONE;
}

void wake_threads_waitq(struct irq_desc *desc)
{
	if (atomic_dec_and_test(&desc->threads_active))
		wake_up(&desc->wait_for_threads);
}

int irq_setup_forced_threading(struct irqaction *new_action)
{
	if (!force_irqthreads())
		return 0;
	if (new_action->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT))
		return 0;
	/* Already a thread function alone. */
	if (new_action->handler == irq_default_primary_handler)
		return 0;

	new_action->flags |= IRQ_REQ_ONESHOT;
	if (new_action->handler && new_action->thread_fn) {
		struct irqaction *secondary = (struct irqaction *)kzalloc(sizeof(*secondary), GFP_KERNEL);

		if (!secondary)
			return -ENOMEM;
		secondary->handler = irq_forced_secondary_handler;
		secondary->thread_fn = new_action->thread_fn;
		secondary->dev_id = new_action->dev_id;
		secondary->irq = new_action->irq;
		secondary->name = new_action->name;
		new_action->secondary = secondary;
	}
	set_bit(IRQTF_FORCED_THREAD, &new_action->thread_flags);
	new_action->thread_fn = new_action->handler;
	new_action->handler = irq_default_primary_handler;
	return 0;
}

} // extern "C"

/* After a thread function ran on a oneshot line: unmask the line once the
 * last pending thread of all its sharers is done. */
static void irq_finalize_oneshot(struct irq_desc *desc, struct irqaction *action)
{
	unsigned long flags;

	if (!(desc->istate & IRQS_ONESHOT) || action->handler == irq_forced_secondary_handler)
		return;
again:
	chip_bus_lock(desc);
	/* Saved, not enabled afterwards: a forced thread runs this with
	 * interrupts off and expects them off until it is done. */
	raw_spin_lock_irqsave(&desc->lock, flags);

	/* The hard handler runs on another CPU and may mask the line after
	 * the thread unmasked it: wait until it is done. */
	if (unlikely(irqd_irq_inprogress(&desc->irq_data))) {
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		chip_bus_sync_unlock(desc);
		cpu_relax();
		goto again;
	}

	/* Woken again meanwhile: the bit stays until that run. */
	if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
		desc->threads_oneshot &= ~action->thread_mask;
		if (!desc->threads_oneshot && !irqd_irq_disabled(&desc->irq_data) &&
		    irqd_irq_masked(&desc->irq_data))
			unmask_threaded_irq(desc);
	}

	raw_spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);
}

static irqreturn_t irq_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
	irqreturn_t ret = action->thread_fn((int)action->irq, action->dev_id);

	if (ret == IRQ_HANDLED)
		atomic_inc(&desc->threads_handled);
	irq_finalize_oneshot(desc, action);
	return ret;
}

/* A forced handler was written for hard-interrupt context: give it the
 * same environment. */
static irqreturn_t irq_forced_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
	irqreturn_t ret;

	local_bh_disable();
	local_irq_disable();
	ret = irq_thread_fn(desc, action);
	local_irq_enable();
	local_bh_enable();
	return ret;
}

/* Moves the thread to the line's CPUs when asked. */
static void irq_thread_check_affinity(struct irq_desc *desc, struct irqaction *action)
{
	cpumask_var_t mask;

	if (!test_and_clear_bit(IRQTF_AFFINITY, &action->thread_flags))
		return;
	__set_current_state(TASK_RUNNING);

	if (!alloc_cpumask_var(&mask, GFP_KERNEL)) {
		/* Try again at the next wake-up. */
		set_bit(IRQTF_AFFINITY, &action->thread_flags);
		return;
	}
	raw_spin_lock_irq(&desc->lock);
	bool valid = desc->irq_common_data.affinity != nullptr;
	if (valid)
		cpumask_copy(mask, irq_data_get_effective_affinity_mask(&desc->irq_data));
	raw_spin_unlock_irq(&desc->lock);

	/* A chip that tracks no effective affinity leaves it empty. */
	if (valid && !cpumask_empty(mask))
		set_cpus_allowed_ptr(current, mask);
	free_cpumask_var(mask);
}

/* Sleeps until the thread has work (0) or is asked to stop (-1); a run
 * that is still due is done before stopping. */
static int irq_wait_for_interrupt(struct irq_desc *desc, struct irqaction *action)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		irq_thread_check_affinity(desc, action);

		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			return test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags) ? 0 : -1;
		}
		if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
			__set_current_state(TASK_RUNNING);
			return 0;
		}
		schedule();
	}
}

static void irq_wake_secondary(struct irq_desc *desc, struct irqaction *action)
{
	struct irqaction *secondary = action->secondary;

	if (WARN_ON_ONCE(!secondary))
		return;
	raw_spin_lock_irq(&desc->lock);
	__irq_wake_thread(desc, secondary);
	raw_spin_unlock_irq(&desc->lock);
}

static int irq_thread(void *data)
{
	struct irqaction *action = (struct irqaction *)data;
	struct irq_desc *desc = irq_to_desc(action->irq);
	irqreturn_t (*handler_fn)(struct irq_desc *desc, struct irqaction *action);

	/* The requester waits for this before it returns. */
	set_bit(IRQTF_READY, &action->thread_flags);
	wake_up(&desc->wait_for_threads);

	sched_set_fifo(current);

	if (force_irqthreads() && test_bit(IRQTF_FORCED_THREAD, &action->thread_flags))
		handler_fn = irq_forced_thread_fn;
	else
		handler_fn = irq_thread_fn;

	while (!irq_wait_for_interrupt(desc, action)) {
		if (handler_fn(desc, action) == IRQ_WAKE_THREAD)
			irq_wake_secondary(desc, action);
		wake_threads_waitq(desc);
	}
	return 0;
}

extern "C" {

int setup_irq_thread(struct irqaction *new_action, unsigned int irq, bool secondary)
{
	struct task_struct *t;

	if (!secondary)
		t = kthread_create(irq_thread, new_action, "irq/%d-%s", irq, new_action->name);
	else
		t = kthread_create(irq_thread, new_action, "irq/%d-s-%s", irq, new_action->name);
	if (IS_ERR(t))
		return (int)PTR_ERR(t);

	/* The record outlives the thread until the action lets go. */
	new_action->thread = get_task_struct(t);
	/* Move to the line's CPUs on the first run. */
	set_bit(IRQTF_AFFINITY, &new_action->thread_flags);
	return 0;
}

void wake_up_and_wait_for_irq_thread_ready(struct irq_desc *desc, struct irqaction *action)
{
	if (!action || !action->thread)
		return;
	wake_up_process(action->thread);
	wait_event(desc->wait_for_threads, test_bit(IRQTF_READY, &action->thread_flags));
}

void irq_wake_thread(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	struct irqaction *action;
	unsigned long flags;

	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return;

	raw_spin_lock_irqsave(&desc->lock, flags);
	for_each_action_of_desc(desc, action) {
		if (action->dev_id == dev_id) {
			if (action->thread)
				__irq_wake_thread(desc, action);
			break;
		}
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
}

void irq_set_thread_affinity(struct irq_desc *desc)
{
	struct irqaction *action;

	for_each_action_of_desc(desc, action) {
		if (action->thread) {
			set_bit(IRQTF_AFFINITY, &action->thread_flags);
			wake_up_process(action->thread);
		}
		if (action->secondary && action->secondary->thread) {
			set_bit(IRQTF_AFFINITY, &action->secondary->thread_flags);
			wake_up_process(action->secondary->thread);
		}
	}
}

} // extern "C"
