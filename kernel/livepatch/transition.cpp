// The per-task transition: while a patch is being enabled or disabled,
// each task runs the old or the new code by its own state, and moves to
// the target state when no affected function is on its stack, when it
// returns to user mode, or when its processor idles. Attempts repeat once
// a second; stragglers are nudged by a fake signal every 15 attempts.
#include <korvu/bug.h>
#include <korvu/cpu.h>
#include <korvu/cpuhplock.h>
#include <korvu/export.h>
#include <korvu/livepatch.h>
#include <korvu/module.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/stacktrace.h>
#include <korvu/timer.h>
#include <korvu/workqueue.h>

#include "core.h"

#undef pr_fmt
// Drives one patch at a time through a transition, with klp_transition_patch and klp_target_state
// as the shared state. klp_init_transition gives tasks the opposite of the target state and marks
// the functions, then klp_start_transition flags the tasks that still have to move.
// klp_try_complete_transition tries to switch the stragglers and requeues itself through delayed
// work until none is left, when klp_complete_transition tears the state down. A transition under
// way can be reversed, or forced by switching the flagged tasks without looking at their stacks.
#define pr_fmt(fmt) "livepatch: " fmt

#define MAX_STACK_ENTRIES 100

extern "C" {

// A trace of 100 longs takes 800 bytes, too much for the kernel stack, so each processor has one
// buffer. Its user must stay on the processor until the entries have been checked.
static DEFINE_PER_CPU(unsigned long[MAX_STACK_ENTRIES], klp_stack_entries);

struct klp_patch *klp_transition_patch;
int klp_target_state = KLP_TRANSITION_IDLE;
// Failed attempts since the transition last started or was reversed.
static unsigned int klp_signals_cnt;

static void klp_transition_work_fn(struct work_struct *work)
{
	mutex_lock(&klp_mutex);
	// The work may run after the transition has ended; the null patch then stops it from
	// requeueing itself.
	if (klp_transition_patch)
		klp_try_complete_transition();
	mutex_unlock(&klp_mutex);
}
static DECLARE_DELAYED_WORK(klp_transition_work, klp_transition_work_fn);

// Every processor has run an empty work item: no redirection handler
// can still see what was there before.
static void klp_sync(struct work_struct *work) {}
// Waits for the work items to finish, so it may sleep and must not be called under tasklist_lock.
static void klp_synchronize_transition(void) { schedule_on_each_cpu(klp_sync); }

// Idle tasks are not on the process list and need a walk of their own, which covers possible
// processors, not just online ones. fn must not sleep: the first walk calls it under
// tasklist_lock.
static void for_each_task_and_idle(void (*fn)(struct task_struct *task))
{
	struct task_struct *g, *task;
	unsigned int cpu;

	read_lock(&tasklist_lock);
	for_each_process_thread(g) {
		task = g;
		fn(task);
	}
	read_unlock(&tasklist_lock);
	for_each_possible_cpu(cpu) {
		task = idle_task((int)cpu);
		if (task)
			fn(task);
	}
}

static void set_idle_state(struct task_struct *task)
{
	WARN_ON_ONCE(test_tsk_thread_flag(task, TF_PATCH_PENDING));
	task->patch_state = KLP_TRANSITION_IDLE;
}

static void klp_complete_transition(void)
{
	struct klp_object *obj;
	struct klp_func *func;

	pr_debug("'%s': completing %s transition\n", klp_transition_patch->mod->name,
		 klp_target_state == KLP_TRANSITION_PATCHED ? "patching" : "unpatching");
	if (klp_transition_patch->replace && klp_target_state == KLP_TRANSITION_PATCHED) {
		klp_unpatch_replaced_patches(klp_transition_patch);
		klp_discard_nops(klp_transition_patch);
	}
	if (klp_target_state == KLP_TRANSITION_UNPATCHED) {
		klp_unpatch_objects(klp_transition_patch);
		// The removed functions must be out of every handler's sight before the transition flags
		// are cleared below, since without the flag a handler no longer goes by the task's state.
		klp_synchronize_transition();
	}
	klp_for_each_object(klp_transition_patch, obj)
		klp_for_each_func(obj, func)
			func->transition = false;
	// Handlers that saw a function still in transition must finish before the task states turn
	// idle, a value that selects neither old nor new code.
	if (klp_target_state == KLP_TRANSITION_PATCHED)
		klp_synchronize_transition();
	for_each_task_and_idle(set_idle_state);
	klp_for_each_object(klp_transition_patch, obj) {
		if (!klp_is_object_loaded(obj))
			continue;
		if (klp_target_state == KLP_TRANSITION_PATCHED)
			klp_post_patch_callback(obj);
		else
			klp_post_unpatch_callback(obj);
	}
	pr_notice("'%s': %s complete\n", klp_transition_patch->mod->name,
		  klp_target_state == KLP_TRANSITION_PATCHED ? "patching" : "unpatching");
	// Cleared last, because the callbacks' selection and the messages above depend on both
	// variables.
	klp_target_state = KLP_TRANSITION_IDLE;
	klp_transition_patch = nullptr;
}

// Turns a patching attempt around and completes it at once, without waiting for any task to
// switch.
void klp_cancel_transition(void)
{
	if (WARN_ON_ONCE(klp_target_state != KLP_TRANSITION_PATCHED))
		return;
	pr_debug("'%s': canceling patching transition, going to unpatch\n", klp_transition_patch->mod->name);
	klp_target_state = KLP_TRANSITION_UNPATCHED;
	klp_complete_transition();
}

void klp_update_patch_state(struct task_struct *task)
{
	// With preemption off, the work item of klp_synchronize_transition cannot run here between the
	// flag test and the state write, so klp_reverse_transition can wait for this section to end.
	preempt_disable_notrace();
	if (test_and_clear_tsk_thread_flag(task, TF_PATCH_PENDING))
		task->patch_state = READ_ONCE(klp_target_state);
	preempt_enable_notrace();
}

// Whether any address of the trace lies in a function the task must not
// be in to switch.
static int klp_check_stack_func(struct klp_func *func, unsigned long *entries, unsigned int nr_entries)
{
	unsigned long func_addr, func_size;

	// When unpatching, the code about to go away is the patch's own function, so that is what the
	// stack must not contain.
	if (klp_target_state == KLP_TRANSITION_UNPATCHED) {
		func_addr = (unsigned long)func->new_func;
		func_size = func->new_size;
	} else {
		struct klp_ops *ops = klp_find_ops(func->old_func);

		// With a single entry on func_stack, tasks are leaving the original function. With more,
		// an earlier patch already redirected it, and they are leaving the version in the second
		// entry, just below the newest.
		if (list_is_singular(&ops->func_stack)) {
			func_addr = (unsigned long)func->old_func;
			func_size = func->old_size;
		} else {
			struct klp_func *prev =
				list_next_entry(list_first_entry(&ops->func_stack, struct klp_func, stack_node), stack_node);

			func_addr = (unsigned long)prev->new_func;
			func_size = prev->new_size;
		}
	}
	// The range is half open: for a function at 0x1000 of size 0x40, address 0x103f blocks the
	// switch and 0x1040 does not.
	for (unsigned int i = 0; i < nr_entries; i++)
		if (entries[i] >= func_addr && entries[i] < func_addr + func_size)
			return -EADDRINUSE;
	return 0;
}

static int klp_check_stack(struct task_struct *task, const char **oldname)
{
	unsigned long *entries = *this_cpu_ptr(&klp_stack_entries);
	struct klp_object *obj;
	struct klp_func *func;
	int ret, nr_entries;

	// A negative result means the trace cannot be relied on, so the task counts as not switchable
	// and is tried again later.
	nr_entries = stack_trace_save_tsk_reliable(task, entries, MAX_STACK_ENTRIES);
	if (nr_entries < 0)
		return -EINVAL;
	klp_for_each_object(klp_transition_patch, obj) {
		if (!obj->patched)
			continue;
		klp_for_each_func(obj, func) {
			ret = klp_check_stack_func(func, entries, (unsigned int)nr_entries);
			if (ret) {
				*oldname = func->old_name;
				return -EADDRINUSE;
			}
		}
	}
	return 0;
}

static int klp_check_and_switch_task(struct task_struct *task, void *arg)
{
	int ret;

	// The stack of a task running on another processor changes while it is being read; only the
	// current task can be examined while running.
	if (task_curr(task) && task != current)
		return -EBUSY;
	ret = klp_check_stack(task, (const char **)arg);
	if (ret)
		return ret;
	clear_tsk_thread_flag(task, TF_PATCH_PENDING);
	task->patch_state = klp_target_state;
	return 0;
}

static bool klp_try_switch_task(struct task_struct *task)
{
	const char *old_name = nullptr;
	int ret;

	// Makes repeated attempts cheap: tasks that have switched are not traced again.
	if (task->patch_state == klp_target_state)
		return true;
	// task_call_func keeps another task from changing its scheduling state during the check. The
	// messages are printed after it returns, which is why the blocking function's name is passed
	// out through old_name.
	if (task == current)
		ret = klp_check_and_switch_task(current, &old_name);
	else
		ret = task_call_func(task, klp_check_and_switch_task, &old_name);
	switch (ret) {
	case 0:
		break;
	case -EBUSY:
		pr_debug("%s: %s:%d is running\n", __func__, task->comm, task->pid);
		break;
	case -EINVAL:
		pr_debug("%s: %s:%d has an unreliable stack\n", __func__, task->comm, task->pid);
		break;
	case -EADDRINUSE:
		pr_debug("%s: %s:%d is sleeping on function %s\n", __func__, task->comm, task->pid, old_name);
		break;
	default:
		pr_debug("%s: Unknown error code (%d) when trying to switch %s:%d\n", __func__, ret, task->comm,
			 task->pid);
		break;
	}
	return !ret;
}

void __klp_sched_try_switch(void)
{
	if (likely(!test_tsk_thread_flag(current, TF_PATCH_PENDING)))
		return;
	preempt_disable();
	// Tested again because the task may have been preempted and switched by someone else before
	// preemption was disabled.
	if (test_tsk_thread_flag(current, TF_PATCH_PENDING))
		klp_try_switch_task(current);
	preempt_enable();
}
EXPORT_SYMBOL_GPL(__klp_sched_try_switch);

static void klp_send_signals(void)
{
	struct task_struct *g, *task;

	// Announced in the first round only; the rounds at 30, 45 and so on are silent.
	if (klp_signals_cnt == 15)
		pr_notice("signaling remaining tasks\n");
	read_lock(&tasklist_lock);
	for_each_process_thread(g) {
		task = g;
		if (!test_tsk_thread_flag(task, TF_PATCH_PENDING))
			continue;
		// Kernel threads never return to user mode, so they are only woken, to give them a chance
		// to leave the affected function.
		if (task->flags & PF_KTHREAD) {
			wake_up_state(task, TASK_INTERRUPTIBLE);
		} else {
			// A fake signal: the task passes through its return to
			// user mode, where it switches.
			if (!test_and_set_tsk_thread_flag(task, TF_NOTIFY_SIGNAL) &&
			    !wake_up_state(task, TASK_INTERRUPTIBLE))
				kick_process(task);
		}
	}
	read_unlock(&tasklist_lock);
}

void klp_try_complete_transition(void)
{
	struct task_struct *g, *task;
	struct klp_patch *patch;
	bool complete = true;
	unsigned int cpu;

	WARN_ON_ONCE(klp_target_state == KLP_TRANSITION_IDLE);
	read_lock(&tasklist_lock);
	for_each_process_thread(g) {
		task = g;
		if (!klp_try_switch_task(task))
			complete = false;
	}
	read_unlock(&tasklist_lock);

	// Keeps processors from going on or offline between the cpu_online test and the switch.
	cpus_read_lock();
	for_each_possible_cpu(cpu) {
		task = idle_task((int)cpu);
		if (!task)
			continue;
		if (cpu_online(cpu)) {
			if (!klp_try_switch_task(task)) {
				complete = false;
				wake_up_if_idle((int)cpu);
			}
		} else if (task->patch_state != klp_target_state) {
			// The idle task of an offline processor is not executing, so it is switched without a
			// stack check.
			clear_tsk_thread_flag(task, TF_PATCH_PENDING);
			task->patch_state = klp_target_state;
		}
	}
	cpus_read_unlock();

	if (!complete) {
		// The count goes up after this test, so the first signals go out on the 16th failed
		// attempt, when it reads 15.
		if (klp_signals_cnt && !(klp_signals_cnt % 15))
			klp_send_signals();
		klp_signals_cnt++;
		schedule_delayed_work(&klp_transition_work, round_jiffies_relative(HZ));
		return;
	}
	sched_dynamic_klp_disable();
	// Saved because klp_complete_transition clears klp_transition_patch.
	patch = klp_transition_patch;
	klp_complete_transition();
	// A patch that ends up disabled is itself freed; an enabled one with replace set frees the
	// patches it replaced.
	if (!patch->enabled)
		klp_free_patch_async(patch);
	else if (patch->replace)
		klp_free_replaced_patches_async(patch);
}

static void set_pending(struct task_struct *task)
{
	// After a reversal, tasks that had not yet switched are already in the new target state and
	// need no flag.
	if (task->patch_state != klp_target_state)
		set_tsk_thread_flag(task, TF_PATCH_PENDING);
}

void klp_start_transition(void)
{
	WARN_ON_ONCE(klp_target_state == KLP_TRANSITION_IDLE);
	pr_notice("'%s': starting %s transition\n", klp_transition_patch->mod->name,
		  klp_target_state == KLP_TRANSITION_PATCHED ? "patching" : "unpatching");
	for_each_task_and_idle(set_pending);
	sched_dynamic_klp_enable();
	klp_signals_cnt = 0;
}

// Hands the starting state to set_initial_state, as the walk's callback takes only a task.
static int initial_state;

static void set_initial_state(struct task_struct *task)
{
	WARN_ON_ONCE(task->patch_state != KLP_TRANSITION_IDLE);
	task->patch_state = initial_state;
}

void klp_init_transition(struct klp_patch *patch, int state)
{
	struct klp_object *obj;
	struct klp_func *func;

	WARN_ON_ONCE(klp_target_state != KLP_TRANSITION_IDLE);
	klp_transition_patch = patch;
	klp_target_state = state;
	pr_debug("'%s': initializing %s transition\n", patch->mod->name,
		 klp_target_state == KLP_TRANSITION_PATCHED ? "patching" : "unpatching");
	// The negation relies on the two states being 0 and 1: with target 1 tasks start at 0, and the
	// other way round.
	initial_state = !klp_target_state;
	for_each_task_and_idle(set_initial_state);
	// Task states are in place before any function says a transition
	// is on.
	smp_wmb();
	klp_for_each_object(patch, obj)
		klp_for_each_func(obj, func)
			func->transition = true;
}

static void clear_pending(struct task_struct *task) { clear_tsk_thread_flag(task, TF_PATCH_PENDING); }

void klp_reverse_transition(void)
{
	pr_debug("'%s': reversing transition from %s\n", klp_transition_patch->mod->name,
		 klp_target_state == KLP_TRANSITION_PATCHED ? "patching to unpatching" : "unpatching to patching");
	// With the flags gone, no task can switch on its own while the target changes; the wait that
	// follows lets switches already under way finish.
	for_each_task_and_idle(clear_pending);
	klp_synchronize_transition();
	klp_transition_patch->enabled = !klp_transition_patch->enabled;
	klp_target_state = !klp_target_state;
	// The new target must be visible before the pending flags are set again, or a task could act
	// on its flag with the old target.
	smp_wmb();
	klp_start_transition();
}

// The child starts with a copy of the parent's stack position, so it takes the parent's state and
// pending flag together.
void klp_copy_process(struct task_struct *child)
{
	if (test_tsk_thread_flag(current, TF_PATCH_PENDING))
		set_tsk_thread_flag(child, TF_PATCH_PENDING);
	else
		clear_tsk_thread_flag(child, TF_PATCH_PENDING);
	child->patch_state = current->patch_state;
}

static void force_task(struct task_struct *task) { klp_update_patch_state(task); }

void klp_force_transition(void)
{
	struct klp_patch *patch;

	pr_warn("forcing remaining tasks to the patched state\n");
	for_each_task_and_idle(force_task);
	// Records that tasks were switched without a stack check: on the patch being removed, or, for
	// a replacing patch, on all the others.
	if (klp_target_state == KLP_TRANSITION_UNPATCHED)
		klp_transition_patch->forced = true;
	else if (klp_transition_patch->replace) {
		klp_for_each_patch(patch) {
			if (patch != klp_transition_patch)
				patch->forced = true;
		}
	}
}

} // extern "C"
