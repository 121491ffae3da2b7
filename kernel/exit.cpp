// Ending tasks.
//
// Provisional: there are no processes to notify and no parent that waits,
// so every task reaps itself: do_exit() takes it off the task list, hands
// its children to the initial task, signals whoever waits for its exit
// (the kernel-thread record's completion) and switches away for the last
// time; the task that runs next drops the last reference. On the way it
// gives back its address space, descriptor table, file-system context,
// namespaces and PID.
#include <korvu/completion.h>
#include <korvu/fdtable.h>
#include <korvu/fs_struct.h>
#include <arch/tlbflush.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/nsproxy.h>
#include <korvu/pid.h>
#include <korvu/rculist.h>
#include <korvu/sched/signal.h>
#include <korvu/user_namespace.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/kthread.h>
#include <korvu/panic.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>

extern "C" {

static void delayed_put_task_struct(struct rcu_head *rhp)
{
	put_task_struct(container_of(rhp, struct task_struct, rcu));
}

/* Lock-free readers may still hold the task: its usage reference goes
 * after a grace period. */
void put_task_struct_rcu_user(struct task_struct *task)
{
	if (refcount_dec_and_test(&task->rcu_users))
		call_rcu(&task->rcu, delayed_put_task_struct);
}

/* The address space stays loaded, borrowed lazily, until the last switch. */
static void exit_mm(void)
{
	struct mm_struct *mm = current->mm;

	if (!mm)
		return;
	exit_mm_release(current, mm);
	mmap_read_lock(mm);
	mmgrab_lazy_tlb(mm);
	task_lock(current);
	local_irq_disable();
	current->mm = nullptr;
	enter_lazy_tlb(mm, current);
	local_irq_enable();
	task_unlock(current);
	mmap_read_unlock(mm);
	mmput(mm);
}

static void exit_notify(struct task_struct *tsk)
{
	struct task_struct *child, *n;
	unsigned long flags;

	write_lock_irqsave(&tasklist_lock, flags);
	list_for_each_entry_safe(child, n, &tsk->children, sibling) {
		child->real_parent = child->parent = &init_task;
		list_move_tail(&child->sibling, &init_task.children);
	}
	list_del_init(&tsk->sibling);
	list_del_init(&tsk->tasks);
	if (tsk->pid) {
		detach_pid(tsk, PIDTYPE_PID);
		if (tsk->exit_signal >= 0) {
			detach_pid(tsk, PIDTYPE_TGID);
			detach_pid(tsk, PIDTYPE_PGID);
			detach_pid(tsk, PIDTYPE_SID);
		}
		list_del_rcu(&tsk->thread_node);
		nr_threads--;
		__cleanup_sighand(tsk->sighand);
		tsk->sighand = nullptr;
	}
	tsk->exit_state = EXIT_DEAD;
	write_unlock_irqrestore(&tasklist_lock, flags);
}

__noreturn void do_exit(long code)
{
	struct task_struct *tsk = current;
	struct completion *vfork_done;

	WARN_ON(irqs_disabled() && !early_boot_irqs_disabled);
	if (unlikely(is_idle_task(tsk)))
		panic("Attempted to kill the idle task!");
	if (unlikely(tsk->pid == 1))
		panic("Attempted to kill init! exitcode=0x%08lx\n", code);
	if (unlikely(tsk->flags & PF_EXITING)) {
		pr_alert("Fixing recursive fault but reboot is needed!\n");
		for (;;)
			do_task_dead();
	}
	tsk->flags |= PF_EXITING;
	tsk->exit_code = (int)code;
	exit_mm();
	exit_files(tsk);
	exit_fs(tsk);
	exit_task_namespaces(tsk);
	exit_thread(tsk);
	dec_rlimit_ucounts(tsk->real_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);

	vfork_done = tsk->vfork_done;
	if (vfork_done) {
		tsk->vfork_done = nullptr;
		complete_all(vfork_done);
	}
	exit_notify(tsk);
	/* The task's visibility; the scheduler's hold goes with its last
	 * switch. */
	put_task_struct_rcu_user(tsk);
	preempt_disable();
	do_task_dead();
}

/* An oops in task context ends the task; the idle task cannot end. */
__noreturn void make_task_dead(int signr)
{
	struct task_struct *tsk = current;

	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(is_idle_task(tsk) || !tsk->pid))
		panic("Attempted to kill the idle task!");
	if (unlikely(tsk->pid == 1))
		panic("Attempted to kill init! exitcode=0x%08x\n", signr);
	/* Whatever the oops left behind (locks, disabled pre-emption) is
	 * abandoned with the task. */
	preempt_count_set(0);
	do_exit(signr);
}

/* --- Orphaned process groups --- */

static bool is_global_init(struct task_struct *t) { return task_tgid_nr(t) == 1; }

/* Whether no member of pgrp but ignored_task has a parent in another group
 * of the same session: then nobody can continue a stop in it. */
static int will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task)
{
	struct task_struct *p;

	if (!pgrp)
		return 1;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID]) {
		if (p == ignored_task || (p->exit_state && thread_group_empty(p)) || is_global_init(p->real_parent))
			continue;
		if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p))
			return 0;
	}
	return 1;
}

int is_current_pgrp_orphaned(void)
{
	int retval;

	read_lock(&tasklist_lock);
	retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
	read_unlock(&tasklist_lock);
	return retval;
}

/* --- Group exit --- */

__noreturn void do_group_exit(int exit_code)
{
	struct signal_struct *sig = current->signal;

	if (sig->flags & SG_GROUP_EXIT) {
		exit_code = sig->group_exit_code;
	} else if (sig->group_exec_task) {
		exit_code = 0;
	} else {
		struct sighand_struct *const sighand = current->sighand;

		/* Checked again under the lock: another thread may have
		 * started the group exit meanwhile. */
		spin_lock_irq(&sighand->siglock);
		if (sig->flags & SG_GROUP_EXIT) {
			exit_code = sig->group_exit_code;
		} else if (sig->group_exec_task) {
			exit_code = 0;
		} else {
			sig->group_exit_code = exit_code;
			sig->flags = SG_GROUP_EXIT;
			zap_other_threads(current);
		}
		spin_unlock_irq(&sighand->siglock);
	}
	do_exit(exit_code);
}

long __do_sys_exit(int error_code) { do_exit((error_code & 0xff) << 8); }

long __do_sys_exit_group(int error_code) { do_group_exit((error_code & 0xff) << 8); }

} // extern "C"
