// Ending tasks and waiting for them.
//
// A thread ends in do_exit: it gives back what it holds in a fixed order,
// becomes a zombie (or reaps itself), hands its children to a new parent,
// tells its parent, and switches away for the last time. A parent's wait
// reports and reaps the zombie; release_task unlinks it for good.
//
// Locking: tasklist_lock, written with interrupts off, guards the parentage
// links, the children and traced lists and the exit states; a group's
// siglock is taken inside it, and stats_lock inside siglock. Waiters sleep
// on their group's wait_chldexit queue, woken with the child as key.
#include <arch/fsgsbase.h>
#include <arch/tlbflush.h>
#include <korvu/compat.h>
#include <korvu/acct.h>
#include <korvu/audit.h>
#include <korvu/cgroup.h>
#include <korvu/atomic.h>
#include <korvu/cn_proc.h>
#include <korvu/coredump.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/fdtable.h>
#include <korvu/fs_struct.h>
#include <korvu/futex.h>
#include <korvu/io_uring.h>
#include <korvu/iocontext.h>
#include <korvu/sem.h>
#include <korvu/shm.h>
#include <korvu/kernel.h>
#include <korvu/mempolicy.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/nsproxy.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/pid.h>
#include <korvu/pipe_fs_i.h>
#include <korvu/proc_fs.h>
#include <korvu/pid_namespace.h>
#include <korvu/posix-timers.h>
#include <korvu/printk.h>
#include <korvu/ptrace.h>
#include <korvu/rculist.h>
#include <korvu/rcutree.h>
#include <korvu/resource.h>
#include <korvu/sched/mm.h>
#include <korvu/sched/cputime.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <korvu/task_io_accounting_ops.h>
#include <korvu/task_work.h>
#include <korvu/sysctl.h>
#include <korvu/taskstats.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <korvu/wait.h>
#include <uapi/korvu/siginfo.h>
#include <uapi/korvu/wait.h>

#include "exit.h"
#include <korvu/syscalls.h>
#include <korvu/tty.h>
#include <trace/events/sched.h>

DECLARE_PER_CPU(unsigned long, process_counts);

extern "C" {

unsigned int oops_limit = 10000;
static atomic_t oops_count = ATOMIC_INIT(0);

/* Registered with the "kernel" directory once sysctl registration exists. */
[[maybe_unused]] static const struct ctl_table kern_exit_table[] = {
	{
		.procname = "oops_limit",
		.data = &oops_limit,
		.maxlen = sizeof(oops_limit),
		.mode = 0644,
		.proc_handler = proc_douintvec,
	},
};

__noreturn void abort(void)
{
	BUG();
	panic("Oops failed to kill thread");
}

static void delayed_put_task_struct(struct rcu_head *rhp)
{
	trace_sched_process_free(container_of(rhp, struct task_struct, rcu));
	put_task_struct(container_of(rhp, struct task_struct, rcu));
}

/* Lock-free readers may still hold the task: its usage reference goes
 * after a grace period. */
void put_task_struct_rcu_user(struct task_struct *task)
{
	if (refcount_dec_and_test(&task->rcu_users))
		call_rcu(&task->rcu, delayed_put_task_struct);
}

/* --- Release --- */

/* Caller holds tasklist_lock for writing and the group's siglock. */
static void __unhash_process(struct task_struct *p, bool group_dead)
{
	nr_threads--;
	detach_pid(p, PIDTYPE_PID);
	if (group_dead) {
		detach_pid(p, PIDTYPE_TGID);
		detach_pid(p, PIDTYPE_PGID);
		detach_pid(p, PIDTYPE_SID);
		list_del_rcu(&p->tasks);
		list_del_init(&p->sibling);
		__this_cpu_dec(process_counts);
	}
	list_del_rcu(&p->thread_node);
}

/* The signal side of release: the task's times join its group's, and it
 * leaves every list. Caller holds tasklist_lock for writing. */
static void __exit_signal(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	bool group_dead = thread_group_leader(tsk);
	struct sighand_struct *sighand = tsk->sighand;

	spin_lock(&sighand->siglock);
	/* Timers on the dead clocks stay with their owners, unqueued. */
	posix_cpu_timers_exit(tsk);
	if (group_dead) {
		posix_cpu_timers_exit_group(tsk);
		/* The put only queues the freeing: safe under these locks. */
		tty_kref_put(sig->tty);
		sig->tty = nullptr;
	} else {
		/* An exec waits for the other threads to go. */
		if (sig->notify_count > 0 && !--sig->notify_count)
			wake_up_process(sig->group_exec_task);
		if (tsk == sig->curr_target)
			sig->curr_target = next_thread(tsk);
	}

	write_seqlock(&sig->stats_lock);
	sig->utime += tsk->utime;
	sig->stime += tsk->stime;
	sig->gtime += tsk->gtime;
	sig->min_flt += tsk->min_flt;
	sig->maj_flt += tsk->maj_flt;
	sig->nvcsw += tsk->nvcsw;
	sig->nivcsw += tsk->nivcsw;
	sig->sum_sched_runtime += tsk->se.sum_exec_runtime;
	task_io_accounting_add(&sig->ioac, &tsk->ioac);
	sig->nr_threads--;
	__unhash_process(tsk, group_dead);
	write_sequnlock(&sig->stats_lock);

	flush_sigqueue(&tsk->pending);
	tsk->sighand = nullptr;
	spin_unlock(&sighand->siglock);

	__cleanup_sighand(sighand);
	clear_tsk_thread_flag(tsk, TF_SIGPENDING);
	if (group_dead)
		flush_sigqueue(&sig->shared_pending);
}

void release_task(struct task_struct *p)
{
	struct task_struct *leader;
	struct pid *thread_pid;
	bool zap_leader;

repeat:
	dec_rlimit_ucounts(p->real_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	cgroup_release(p);

	write_lock_irq(&tasklist_lock);
	BUG_ON(!list_empty(&p->ptraced));
	ptrace_unlink(p);
	BUG_ON(!list_empty(&p->ptrace_entry));
	thread_pid = get_pid(p->thread_pid);
	__exit_signal(p);

	/* The last thread of a zombie leader's group gone: the leader is
	 * reported now. */
	zap_leader = false;
	leader = p->group_leader;
	if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
		zap_leader = do_notify_parent(leader, leader->exit_signal);
		if (zap_leader)
			leader->exit_state = EXIT_DEAD;
	}
	write_unlock_irq(&tasklist_lock);

	/* The thread's directories leave every proc mount now. */
	proc_flush_pid(thread_pid);
	put_pid(thread_pid);
	release_thread(p);
	put_task_struct_rcu_user(p);

	p = leader;
	if (unlikely(zap_leader))
		goto repeat;
}

/* --- Orphaned process groups --- */

static bool is_global_init(struct task_struct *t) { return task_tgid_nr(t) == 1; }

/* Whether no member of pgrp but ignored has a parent in another group of
 * the same session: then nobody can continue a stop in it. */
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

static bool has_stopped_jobs(struct pid *pgrp)
{
	struct task_struct *p;

	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID]) {
		if (p->signal->flags & SG_STOP_STOPPED)
			return true;
	}
	return false;
}

/* A group orphaned by this change with a stopped member gets SIGHUP and
 * SIGCONT. parent NULL: tsk itself exits. */
static void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent)
{
	struct pid *pgrp = task_pgrp(tsk);
	struct task_struct *ignored_task = tsk;

	if (!parent)
		parent = tsk->real_parent;
	else
		ignored_task = nullptr;

	if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
	    will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
		__kill_pgrp_info(SIGHUP, SINFO_PRIV, pgrp);
		__kill_pgrp_info(SIGCONT, SINFO_PRIV, pgrp);
	}
}

/* --- Handing children on --- */

static struct task_struct *find_alive_thread(struct task_struct *p)
{
	struct task_struct *t;

	for_each_thread(p, t) {
		if (!(t->flags & PF_EXITING))
			return t;
	}
	return nullptr;
}

static void release_dead(struct list_head *dead)
{
	struct task_struct *p, *n;

	list_for_each_entry_safe(p, n, dead, ptrace_entry) {
		list_del_init(&p->ptrace_entry);
		release_task(p);
	}
}

/* The reaper of father's namespace; when father was it, another live
 * thread takes over, or the namespace dies with it. Caller holds
 * tasklist_lock for writing; it is dropped while the namespace dies. */
static struct task_struct *find_child_reaper(struct task_struct *father, struct list_head *dead)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(father);
	struct task_struct *reaper = pid_ns->child_reaper;

	if (likely(reaper != father))
		return reaper;
	reaper = find_alive_thread(father);
	if (reaper) {
		pid_ns->child_reaper = reaper;
		return reaper;
	}

	write_unlock_irq(&tasklist_lock);
	release_dead(dead);
	zap_pid_ns_processes(pid_ns);
	write_lock_irq(&tasklist_lock);
	return father;
}

/* Another live thread of father's group; else the nearest sub-reaper
 * ancestor in the same namespace; else the namespace's reaper. */
static struct task_struct *find_new_reaper(struct task_struct *father, struct task_struct *child_reaper)
{
	struct task_struct *thread, *reaper;

	thread = find_alive_thread(father);
	if (thread)
		return thread;

	if (father->signal->has_child_subreaper) {
		unsigned int ns_level = task_pid(father)->level;

		for (reaper = father->real_parent; task_pid(reaper)->level == ns_level; reaper = reaper->real_parent) {
			if (reaper == &init_task)
				break;
			if (!reaper->signal->is_child_subreaper)
				continue;
			thread = find_alive_thread(reaper);
			if (thread)
				return thread;
		}
	}
	return child_reaper;
}

static void reparent_leader(struct task_struct *father, struct task_struct *p, struct list_head *dead)
{
	if (unlikely(p->exit_state == EXIT_DEAD))
		return;
	/* The new parent did not ask for another signal. */
	p->exit_signal = SIGCHLD;
	if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
		if (do_notify_parent(p, p->exit_signal)) {
			p->exit_state = EXIT_DEAD;
			list_add(&p->ptrace_entry, dead);
		}
	}
	kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(struct task_struct *father, struct list_head *dead)
{
	struct task_struct *p, *t, *reaper;

	if (unlikely(!list_empty(&father->ptraced)))
		exit_ptrace(father, dead);

	reaper = find_child_reaper(father, dead);
	if (list_empty(&father->children))
		return;

	reaper = find_new_reaper(father, reaper);
	list_for_each_entry(p, &father->children, sibling) {
		for_each_thread(p, t) {
			t->real_parent = reaper;
			BUG_ON((!t->ptrace) != (t->parent == father));
			if (likely(!t->ptrace))
				t->parent = t->real_parent;
			if (t->pdeath_signal)
				group_send_sig_info(t->pdeath_signal, SINFO_NONE, t, PIDTYPE_TGID);
		}
		/* Within the same group the parent has not really changed. */
		if (!same_thread_group(reaper, father))
			reparent_leader(father, p, dead);
	}
	list_splice_tail_init(&father->children, &reaper->children);
}

/* Makes tsk a zombie or reaps it, and tells the parent. */
static void exit_notify(struct task_struct *tsk, bool group_dead)
{
	bool autoreap;
	LIST_HEAD(dead);

	write_lock_irq(&tasklist_lock);
	forget_original_parent(tsk, &dead);
	if (group_dead)
		kill_orphaned_pgrp(tsk->group_leader, nullptr);

	tsk->exit_state = EXIT_ZOMBIE;
	if (!thread_group_leader(tsk) || thread_group_empty(tsk))
		do_notify_pidfd(tsk);

	if (unlikely(tsk->ptrace)) {
		int sig = thread_group_leader(tsk) && thread_group_empty(tsk) &&
					  same_thread_group(tsk->parent, tsk->real_parent)
				  ? tsk->exit_signal
				  : SIGCHLD;

		autoreap = do_notify_parent(tsk, sig);
	} else if (thread_group_leader(tsk)) {
		/* A leader with live threads is reported when the last goes. */
		autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
	} else {
		autoreap = true;
	}
	if (autoreap) {
		tsk->exit_state = EXIT_DEAD;
		list_add(&tsk->ptrace_entry, &dead);
	}
	/* An exec waits for the leader. */
	if (unlikely(tsk->signal->notify_count < 0))
		wake_up_process(tsk->signal->group_exec_task);
	write_unlock_irq(&tasklist_lock);

	release_dead(&dead);
}

/* --- The owner of an address space --- */

/* Makes a thread of g that uses mm its owner. Called with tasklist_lock
 * read-held; returns true with it released when it succeeds. */
static bool try_to_set_owner(struct task_struct *g, struct mm_struct *mm)
{
	struct task_struct *c;

	for_each_thread(g, c) {
		struct mm_struct *c_mm = READ_ONCE(c->mm);

		if (!c_mm)
			continue;
		if (c_mm != mm)
			return false;
		task_lock(c);
		/* It may have let go of mm since the look. */
		if (c->mm == mm) {
			read_unlock(&tasklist_lock);
			WRITE_ONCE(mm->owner, c);
			task_unlock(c);
			return true;
		}
		task_unlock(c);
	}
	return false;
}

/* The current task leaves mm: another user of it becomes its owner. */
void mm_update_next_owner(struct mm_struct *mm)
{
	struct task_struct *c, *g;

	if (mm->owner != current)
		return;
	if (atomic_read(&mm->mm_users) <= 1) {
		WRITE_ONCE(mm->owner, nullptr);
		return;
	}

	read_lock(&tasklist_lock);
	/* The likeliest users first: children, then siblings. */
	list_for_each_entry(c, &current->children, sibling) {
		if (try_to_set_owner(c, mm))
			return;
	}
	list_for_each_entry(c, &current->real_parent->children, sibling) {
		if (try_to_set_owner(c, mm))
			return;
	}
	for_each_process(g) {
		if (atomic_read(&mm->mm_users) <= 1)
			break;
		if (g->flags & PF_KTHREAD)
			continue;
		if (try_to_set_owner(g, mm))
			return;
	}
	read_unlock(&tasklist_lock);
	WRITE_ONCE(mm->owner, nullptr);
}

/* --- Exit --- */

/* The address space stays loaded, borrowed lazily, until the last switch. */
static void exit_mm(void)
{
	struct mm_struct *mm = current->mm;

	/* Also without an address space: a kernel thread's stopper waits on
	 * the completion this signals. */
	exit_mm_release(current, mm);
	if (!mm)
		return;
	mmap_read_lock(mm);
	mmgrab_lazy_tlb(mm);
	BUG_ON(mm != current->active_mm);
	task_lock(current);
	local_irq_disable();
	current->user_dumpable = (mm->flags & 3) == 1;
	current->mm = nullptr;
	membarrier_update_current_mm(nullptr);
	enter_lazy_tlb(mm, current);
	local_irq_enable();
	task_unlock(current);
	mmap_read_unlock(mm);
	mm_update_next_owner(mm);
	mmput(mm);
}

/* The last thread past here with no group exit started starts one, so
 * that the group's exit code is this thread's. */
static void synchronize_group_exit(struct task_struct *tsk, long code)
{
	struct sighand_struct *sighand = tsk->sighand;
	struct signal_struct *signal = tsk->signal;

	spin_lock_irq(&sighand->siglock);
	signal->quick_threads--;
	if (signal->quick_threads == 0 && !(signal->flags & SG_GROUP_EXIT)) {
		signal->flags = SG_GROUP_EXIT;
		signal->group_exit_code = (int)code;
		signal->group_stop_count = 0;
	}
	spin_unlock_irq(&sighand->siglock);
}

__noreturn void do_exit(long code)
{
	struct task_struct *tsk = current;
	bool group_dead;

	WARN_ON(irqs_disabled() && !early_boot_irqs_disabled);
	if (unlikely(is_idle_task(tsk)))
		panic("Attempted to kill the idle task!");

	synchronize_group_exit(tsk, code);
	WARN_ON(tsk->plug);

	/* Waits out a core dump of the process, then is past the point
	 * where one would wait for this thread. */
	coredump_task_exit(tsk);

	if (unlikely(tsk->ptrace & PT_TRACE_EXIT))
		ptrace_notify(SIGTRAP | (PTRACE_EVENT_EXIT << 8), code);

	exit_signals(tsk);

	group_dead = atomic_dec_and_test(&tsk->signal->live);
	if (group_dead) {
		/* The group record outlives the timer only once it is stopped. */
		hrtimer_cancel(&tsk->signal->real_timer);
		exit_itimers(tsk);
		if (unlikely(is_global_init(tsk)))
			panic("Attempted to kill init! exitcode=0x%08x\n",
			      tsk->signal->group_exit_code ? tsk->signal->group_exit_code : (int)code);
		if (tsk->mm) {
			unsigned long hiwater = get_mm_hiwater_rss(tsk->mm);

			if (tsk->signal->maxrss < hiwater)
				tsk->signal->maxrss = hiwater;
		}
	}
	tsk->exit_code = (int)code;
	acct_update_integrals(tsk);

	/* Ring requests that hold ring files end before the files go. */
	if (tsk->io_uring)
		__io_uring_cancel(false);
	if (group_dead)
		tty_audit_exit();
	acct_collect(code, group_dead);
	taskstats_exit(tsk, group_dead);
	if (group_dead)
		acct_process();
	/* An event left open by the exit is written while the address space
	 * still names the program. */
	__audit_free(tsk);
	exit_mm();
	exit_sem(tsk);
	exit_shm(tsk);
	exit_files(tsk);
	exit_fs(tsk);
	if (group_dead)
		disassociate_ctty(1);
	exit_task_namespaces(tsk);
	exit_task_work(tsk);
	if (tsk->io_context)
		exit_io_context(tsk);
	if (tsk->splice_pipe)
		free_pipe_info(tsk->splice_pipe);
	exit_thread(tsk);
	cgroup_exit(tsk);

	exit_tasks_rcu_start();
	exit_notify(tsk, group_dead);
	proc_exit_connector(tsk);
	mpol_put_task_policy(tsk);
	exit_rcu();
	exit_tasks_rcu_finish();

	preempt_disable();
	do_task_dead();
}

__noreturn void make_task_dead(int signr)
{
	struct task_struct *tsk = current;
	unsigned int limit;

	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(is_idle_task(tsk) || !tsk->pid))
		panic("Attempted to kill the idle task!");

	if (unlikely(irqs_disabled())) {
		pr_info("note: %s[%d] exited with irqs disabled\n", current->comm, task_pid_nr(current));
		local_irq_enable();
	}
	/* Whatever the oops left behind (locks, disabled pre-emption) is
	 * abandoned with the task. */
	if (unlikely(preempt_count() != 0)) {
		pr_info("note: %s[%d] exited with preempt_count %d\n", current->comm, task_pid_nr(current),
			preempt_count());
		preempt_count_set(preempt_count() & PREEMPT_NEED_RESCHED);
	}

	limit = READ_ONCE(oops_limit);
	if ((unsigned int)atomic_inc_return(&oops_count) >= limit && limit)
		panic("Oopsed too often (kernel.oops_limit is %d)", limit);

	if (unlikely(tsk->flags & PF_EXITING)) {
		/* A fault during exit: no clean-up can be trusted any more. */
		pr_alert("Fixing recursive fault but reboot is needed!\n");
		futex_exit_recursive(tsk);
		tsk->exit_state = EXIT_DEAD;
		refcount_inc(&tsk->rcu_users);
		do_task_dead();
	}
	do_exit(signr);
}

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

/* --- Waiting --- */

static struct pid *task_pid_type(struct task_struct *task, enum pid_type type)
{
	return type == PIDTYPE_PID ? task_pid(task) : task->signal->pids[type];
}

static bool eligible_pid(struct wait_opts *wo, struct task_struct *p)
{
	return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

static bool eligible_child(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
	if (!eligible_pid(wo, p))
		return false;
	/* A tracer, or a wait for all, sees every kind of child; otherwise
	 * the clone option picks those that report with another signal. */
	if (ptrace || (wo->wo_flags & WOPT_ALL))
		return true;
	return (p->exit_signal != SIGCHLD) == !!(wo->wo_flags & WOPT_CLONE);
}

/* The exit status a zombie reports. */
static int zombie_status(struct task_struct *p)
{
	return (p->signal->flags & SG_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
}

static void fill_waitid_exit(struct waitid_info *infop, pid_t pid, uid_t uid, int status)
{
	if (!infop)
		return;
	if ((status & 0x7f) == 0) {
		infop->cause = CLD_EXITED;
		infop->status = status >> 8;
	} else {
		infop->cause = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
		infop->status = status & 0x7f;
	}
	infop->pid = pid;
	infop->uid = uid;
}

/* The child's and its reaped children's usage, with a reference held. */
static void fill_rusage(struct wait_opts *wo, struct task_struct *p)
{
	if (wo->wo_rusage)
		getrusage(p, RUSAGE_BOTH, wo->wo_rusage);
}

/* A zombie may still be on its way out on another CPU, its clock still
 * running: its times are final only after its last switch, and only final
 * times make what wait reports equal to what joins the caller's totals. */
static void wait_for_last_switch(struct task_struct *p)
{
	while (READ_ONCE(p->__state) != TASK_DEAD || smp_load_acquire(&p->on_cpu))
		cond_resched();
}

/* A reaped leader's totals join the caller's children totals. */
static void account_reaped_group(struct task_struct *p)
{
	struct signal_struct *sig = p->signal, *psig = current->signal;
	u64 tgutime, tgstime;

	/* The times wait reports for the child: scaled to its run time. */
	thread_group_cputime_adjusted(p, &tgutime, &tgstime);
	spin_lock_irq(&current->sighand->siglock);
	write_seqlock(&psig->stats_lock);
	psig->cutime += tgutime + sig->cutime;
	psig->cstime += tgstime + sig->cstime;
	psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
	psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
	psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
	psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
	psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
	psig->cinblock += sig->inblock + sig->cinblock;
	psig->coublock += sig->oublock + sig->coublock;
	if (psig->cmaxrss < sig->maxrss)
		psig->cmaxrss = sig->maxrss;
	if (psig->cmaxrss < sig->cmaxrss)
		psig->cmaxrss = sig->cmaxrss;
	task_io_accounting_add(&psig->ioac, &sig->ioac);
	write_sequnlock(&psig->stats_lock);
	spin_unlock_irq(&current->sighand->siglock);
}

/* Reaps the zombie p. Called with tasklist_lock read-held; returns with it
 * released when it reports (non-zero). */
static int wait_task_zombie(struct wait_opts *wo, struct task_struct *p)
{
	int state, status, expected = EXIT_ZOMBIE;
	pid_t pid = task_pid_nr_ns(p, task_active_pid_ns(current));
	uid_t uid = from_kuid_munged(current_user_ns(), task_uid(p));

	if (!(wo->wo_flags & WOPT_EXITED))
		return 0;

	if (unlikely(wo->wo_flags & WOPT_NOWAIT)) {
		status = zombie_status(p);
		get_task_struct(p);
		read_unlock(&tasklist_lock);
		fill_rusage(wo, p);
		put_task_struct(p);
		fill_waitid_exit(wo->wo_info, pid, uid, status);
		return pid;
	}

	/* A tracer that is not the parent hands a leader back to its parent. */
	state = (p->ptrace && thread_group_leader(p) && !same_thread_group(p->parent, p->real_parent))
			? EXIT_TRACE
			: EXIT_DEAD;
	/* Two threads of one group may both try: one wins. */
	if (!__atomic_compare_exchange_n(&p->exit_state, &expected, state, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST))
		return 0;
	read_unlock(&tasklist_lock);

	if (state == EXIT_DEAD && thread_group_leader(p)) {
		wait_for_last_switch(p);
		account_reaped_group(p);
	}

	fill_rusage(wo, p);
	status = zombie_status(p);
	wo->wo_stat = status;

	if (state == EXIT_TRACE) {
		write_lock_irq(&tasklist_lock);
		ptrace_unlink(p);
		/* Back to a zombie for the parent, unless it reaps itself. */
		state = EXIT_ZOMBIE;
		if (do_notify_parent(p, p->exit_signal))
			state = EXIT_DEAD;
		p->exit_state = state;
		write_unlock_irq(&tasklist_lock);
	}
	if (state == EXIT_DEAD)
		release_task(p);

	fill_waitid_exit(wo->wo_info, pid, uid, status);
	return pid;
}

static int *task_stopped_code(struct task_struct *p, bool ptrace)
{
	if (ptrace) {
		if ((p->jobctl & JC_TRACED) && !(p->jobctl & JC_LISTENING))
			return &p->exit_code;
	} else {
		if (p->signal->flags & SG_STOP_STOPPED)
			return &p->signal->group_exit_code;
	}
	return nullptr;
}

/* Reports a stopped child; tasklist_lock handling as for zombies. */
static int wait_task_stopped(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
	int exit_code, *p_code;
	uid_t uid = 0;
	pid_t pid;

	if (!ptrace && !(wo->wo_flags & WOPT_STOPPED))
		return 0;
	if (!task_stopped_code(p, ptrace))
		return 0;

	exit_code = 0;
	spin_lock_irq(&p->sighand->siglock);
	p_code = task_stopped_code(p, ptrace);
	if (unlikely(!p_code))
		goto unlock_sig;
	exit_code = *p_code;
	if (!exit_code)
		goto unlock_sig;
	if (!(wo->wo_flags & WOPT_NOWAIT))
		*p_code = 0;
	uid = from_kuid_munged(current_user_ns(), task_uid(p));
unlock_sig:
	spin_unlock_irq(&p->sighand->siglock);
	if (!exit_code)
		return 0;

	get_task_struct(p);
	pid = task_pid_nr_ns(p, task_active_pid_ns(current));
	read_unlock(&tasklist_lock);
	fill_rusage(wo, p);
	put_task_struct(p);

	if (likely(!(wo->wo_flags & WOPT_NOWAIT)))
		wo->wo_stat = (exit_code << 8) | 0x7f;
	if (wo->wo_info) {
		wo->wo_info->cause = ptrace ? CLD_TRAPPED : CLD_STOPPED;
		wo->wo_info->status = exit_code;
		wo->wo_info->pid = pid;
		wo->wo_info->uid = uid;
	}
	return pid;
}

static int wait_task_continued(struct wait_opts *wo, struct task_struct *p)
{
	pid_t pid;
	uid_t uid;

	if (!(wo->wo_flags & WOPT_CONTINUED))
		return 0;
	if (!(p->signal->flags & SG_STOP_CONTINUED))
		return 0;

	spin_lock_irq(&p->sighand->siglock);
	if (!(p->signal->flags & SG_STOP_CONTINUED)) {
		spin_unlock_irq(&p->sighand->siglock);
		return 0;
	}
	if (!(wo->wo_flags & WOPT_NOWAIT))
		p->signal->flags &= ~SG_STOP_CONTINUED;
	uid = from_kuid_munged(current_user_ns(), task_uid(p));
	spin_unlock_irq(&p->sighand->siglock);

	pid = task_pid_nr_ns(p, task_active_pid_ns(current));
	get_task_struct(p);
	read_unlock(&tasklist_lock);
	fill_rusage(wo, p);
	put_task_struct(p);

	if (!wo->wo_info) {
		wo->wo_stat = 0xffff;
	} else {
		wo->wo_info->cause = CLD_CONTINUED;
		wo->wo_info->pid = pid;
		wo->wo_info->uid = uid;
		wo->wo_info->status = SIGCONT;
	}
	return pid;
}

/* Zero to go on searching, else the final result with tasklist_lock
 * released. */
int wait_consider_task(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
	int exit_state = READ_ONCE(p->exit_state);
	int ret;

	if (unlikely(exit_state == EXIT_DEAD))
		return 0;
	if (!eligible_child(wo, ptrace, p))
		return 0;

	if (unlikely(exit_state == EXIT_TRACE)) {
		/* The tracer hands it back to its parent. */
		if (likely(!ptrace))
			wo->notask_error = 0;
		return 0;
	}

	if (likely(!ptrace) && unlikely(p->ptrace)) {
		/* With the tracer in the waiter's own group, the waiter counts
		 * as the tracer, so that a stop is not reported twice. */
		if (same_thread_group(current, p->parent))
			ptrace = true;
	}

	if (exit_state == EXIT_ZOMBIE) {
		if (!(thread_group_leader(p) && !thread_group_empty(p)) && (ptrace || !p->ptrace))
			return wait_task_zombie(wo, p);
		if (likely(!ptrace) || (wo->wo_flags & (WOPT_CONTINUED | WOPT_EXITED)))
			wo->notask_error = 0;
	} else {
		wo->notask_error = 0;
	}

	ret = wait_task_stopped(wo, ptrace, p);
	if (ret)
		return ret;
	return wait_task_continued(wo, p);
}

static int do_wait_thread(struct wait_opts *wo, struct task_struct *tsk)
{
	struct task_struct *p;

	list_for_each_entry(p, &tsk->children, sibling) {
		int ret = wait_consider_task(wo, false, p);

		if (ret)
			return ret;
	}
	return 0;
}

static int ptrace_do_wait(struct wait_opts *wo, struct task_struct *tsk)
{
	struct task_struct *p;

	list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
		int ret = wait_consider_task(wo, true, p);

		if (ret)
			return ret;
	}
	return 0;
}

bool pid_child_should_wake(struct wait_opts *wo, struct task_struct *p)
{
	if (!eligible_pid(wo, p))
		return false;
	if ((wo->wo_flags & WOPT_NOTHREAD) && current != p->parent)
		return false;
	return true;
}

int child_wait_callback(wait_queue_entry_t *wait, unsigned int mode, int sync, void *key)
{
	struct wait_opts *wo = container_of(wait, struct wait_opts, child_wait);
	struct task_struct *p = (struct task_struct *)key;

	if (pid_child_should_wake(wo, p))
		return default_wake_function(wait, mode, sync, key);
	return 0;
}

static bool is_effectively_child(struct wait_opts *wo, bool ptrace, struct task_struct *target)
{
	struct task_struct *parent = !ptrace ? target->real_parent : target->parent;

	return current == parent || (!(wo->wo_flags & WOPT_NOTHREAD) && same_thread_group(current, parent));
}

/* A wait for one PID looks only at that task. */
static int do_wait_pid(struct wait_opts *wo)
{
	struct task_struct *target;
	int retval;

	target = pid_task(wo->wo_pid, PIDTYPE_TGID);
	if (target && is_effectively_child(wo, false, target)) {
		retval = wait_consider_task(wo, false, target);
		if (retval)
			return retval;
	}
	target = pid_task(wo->wo_pid, PIDTYPE_PID);
	if (target && target->ptrace && is_effectively_child(wo, true, target)) {
		retval = wait_consider_task(wo, true, target);
		if (retval)
			return retval;
	}
	return 0;
}

long __do_wait(struct wait_opts *wo)
{
	long retval;

	wo->notask_error = -ECHILD;
	if (wo->wo_type < PIDTYPE_MAX && (!wo->wo_pid || !pid_has_task(wo->wo_pid, wo->wo_type)))
		goto notask;

	read_lock(&tasklist_lock);
	if (wo->wo_type == PIDTYPE_PID) {
		retval = do_wait_pid(wo);
		if (retval)
			return retval;
	} else {
		struct task_struct *tsk = current;

		do {
			retval = do_wait_thread(wo, tsk);
			if (retval)
				return retval;
			retval = ptrace_do_wait(wo, tsk);
			if (retval)
				return retval;
			if (wo->wo_flags & WOPT_NOTHREAD)
				break;
		} while ((tsk = next_thread(tsk)) != current);
	}
	read_unlock(&tasklist_lock);

notask:
	retval = wo->notask_error;
	if (!retval && !(wo->wo_flags & WOPT_NOHANG))
		return -ERESTARTSYS;
	return retval;
}

long do_wait(struct wait_opts *wo)
{
	long retval;

	init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
	wo->child_wait.private_ = current;
	add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		retval = __do_wait(wo);
		if (retval != -ERESTARTSYS)
			break;
		if (signal_pending(current))
			break;
		schedule();
	}

	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
	return retval;
}

int kernel_waitid_prepare(struct wait_opts *wo, int which, pid_t upid, struct waitid_info *infop, int options,
			  struct rusage *ru)
{
	struct pid *pid = nullptr;
	unsigned int f_flags = 0;
	enum pid_type type;

	if (options & ~(WOPT_NOHANG | WOPT_STOPPED | WOPT_EXITED | WOPT_CONTINUED | WOPT_NOWAIT | WOPT_NOTHREAD |
			WOPT_ALL | WOPT_CLONE))
		return -EINVAL;
	if (!(options & (WOPT_EXITED | WOPT_STOPPED | WOPT_CONTINUED)))
		return -EINVAL;

	switch (which) {
	case IDTYPE_ALL:
		type = PIDTYPE_MAX;
		break;
	case IDTYPE_PID:
		if (upid <= 0)
			return -EINVAL;
		type = PIDTYPE_PID;
		pid = find_get_pid(upid);
		break;
	case IDTYPE_PGID:
		if (upid < 0)
			return -EINVAL;
		type = PIDTYPE_PGID;
		pid = upid ? find_get_pid(upid) : get_task_pid(current, PIDTYPE_PGID);
		break;
	case IDTYPE_PIDFD:
		if (upid < 0)
			return -EINVAL;
		pid = pidfd_get_pid((unsigned int)upid, &f_flags);
		if (IS_ERR(pid))
			return PTR_ERR(pid);
		type = PIDTYPE_PID;
		break;
	default:
		return -EINVAL;
	}

	/* A non-blocking descriptor makes a non-blocking wait. */
	if (f_flags & O_NONBLOCK)
		options |= WOPT_NOHANG;
	wo->wo_type = type;
	wo->wo_pid = pid;
	wo->wo_flags = options;
	wo->wo_info = infop;
	wo->wo_stat = 0;
	wo->wo_rusage = ru;
	return 0;
}

long kernel_waitid(int which, pid_t upid, struct waitid_info *infop, int options, struct rusage *ru)
{
	struct wait_opts wo;
	long ret;

	ret = kernel_waitid_prepare(&wo, which, upid, infop, options, ru);
	if (ret)
		return ret;
	ret = do_wait(&wo);
	/* Nothing yet, only because the descriptor does not wait. */
	if (!ret && !(options & WOPT_NOHANG) && (wo.wo_flags & WOPT_NOHANG))
		ret = -EAGAIN;
	put_pid(wo.wo_pid);
	return ret;
}

long kernel_wait4(pid_t upid, int __user *stat_addr, int options, struct rusage *ru)
{
	struct wait_opts wo;
	struct pid *pid = nullptr;
	enum pid_type type;
	long ret;

	if (options & ~(WOPT_NOHANG | WOPT_STOPPED | WOPT_CONTINUED | WOPT_NOTHREAD | WOPT_ALL | WOPT_CLONE))
		return -EINVAL;
	/* Its negation does not exist. */
	if (upid == INT_MIN)
		return -ESRCH;

	if (upid == -1) {
		type = PIDTYPE_MAX;
	} else if (upid < 0) {
		type = PIDTYPE_PGID;
		pid = find_get_pid(-upid);
	} else if (upid == 0) {
		type = PIDTYPE_PGID;
		pid = get_task_pid(current, PIDTYPE_PGID);
	} else {
		type = PIDTYPE_PID;
		pid = find_get_pid(upid);
	}

	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options | WOPT_EXITED;
	wo.wo_info = nullptr;
	wo.wo_stat = 0;
	wo.wo_rusage = ru;
	ret = do_wait(&wo);
	put_pid(pid);
	if (ret > 0 && stat_addr && put_user(wo.wo_stat, stat_addr))
		ret = -EFAULT;
	return ret;
}

int kernel_wait(pid_t pid, int *stat)
{
	struct wait_opts wo = {};
	long ret;

	wo.wo_type = PIDTYPE_PID;
	wo.wo_flags = WOPT_EXITED;
	wo.wo_pid = find_get_pid(pid);
	ret = do_wait(&wo);
	if (ret > 0 && wo.wo_stat && stat)
		*stat = wo.wo_stat;
	put_pid(wo.wo_pid);
	return (int)ret;
}

/* Writes the six fields of a child-signal record that waitid reports. */
static int put_waitid_info(struct siginfo __user *infop, int signo, const struct waitid_info *info)
{
	int err = 0;

	if (!access_ok(infop, sizeof(*infop)))
		return -EFAULT;
	err |= put_user(signo, &infop->si_signo);
	err |= put_user(0, &infop->si_errno);
	err |= put_user(info->cause, &infop->si_code);
	err |= put_user(info->pid, &infop->si_pid);
	err |= put_user(info->uid, &infop->si_uid);
	err |= put_user(info->status, &infop->si_status);
	return err ? -EFAULT : 0;
}

long __do_sys_waitid(int which, pid_t upid, struct siginfo __user *infop, int options, struct rusage __user *ru)
{
	struct rusage r;
	struct waitid_info info = {};
	long err = kernel_waitid(which, upid, &info, options, ru ? &r : nullptr);
	int signo = 0;

	if (err > 0) {
		signo = SIGCHLD;
		err = 0;
		if (ru && copy_to_user(ru, &r, sizeof(struct rusage)))
			return -EFAULT;
	}
	if (!infop)
		return err;
	if (put_waitid_info(infop, signo, &info))
		return -EFAULT;
	return err;
}

long __do_sys_wait4(pid_t upid, int __user *stat_addr, int options, struct rusage __user *ru)
{
	struct rusage r;
	long err = kernel_wait4(upid, stat_addr, options, ru ? &r : nullptr);

	if (err > 0 && ru && copy_to_user(ru, &r, sizeof(struct rusage)))
		return -EFAULT;
	return err;
}

long __do_sys_waitpid(pid_t pid, int __user *stat_addr, int options)
{
	return kernel_wait4(pid, stat_addr, options, nullptr);
}

/* wait4 and waitid for 32-bit callers: the usage record has 32-bit fields
 * and the child-signal record keeps its union at offset 12. */
static long compat_wait4(pid_t upid, int __user *stat_addr, int options, struct compat_rusage __user *ru)
{
	struct rusage r;
	long err = kernel_wait4(upid, stat_addr, options, ru ? &r : nullptr);

	if (err > 0 && ru && put_compat_rusage(&r, ru))
		return -EFAULT;
	return err;
}

static long compat_waitid(int which, pid_t upid, struct compat_siginfo __user *infop, int options,
			  struct compat_rusage __user *ru)
{
	struct rusage r;
	struct waitid_info info = {};
	long err = kernel_waitid(which, upid, &info, options, ru ? &r : nullptr);
	int signo = 0, fail = 0;

	if (err > 0) {
		signo = SIGCHLD;
		err = 0;
		if (ru && put_compat_rusage(&r, ru))
			return -EFAULT;
	}
	if (!infop)
		return err;
	if (!access_ok(infop, sizeof(*infop)))
		return -EFAULT;
	fail |= put_user(signo, &infop->si_signo);
	fail |= put_user(0, &infop->si_errno);
	fail |= put_user(info.cause, &infop->si_code);
	fail |= put_user(info.pid, &infop->_sifields._sigchld._pid);
	fail |= put_user((u32)info.uid, &infop->_sifields._sigchld._uid);
	fail |= put_user(info.status, &infop->_sifields._sigchld._status);
	return fail ? -EFAULT : err;
}

} // extern "C"

/* ---- system-call entries ---- */

SYSCALL_WRAP1(exit, __do_sys_exit, int, error_code)
SYSCALL_WRAP1(exit_group, __do_sys_exit_group, int, error_code)
SYSCALL_WRAP4(wait4, __do_sys_wait4, pid_t, upid, int __user *, stat_addr, int, options, struct rusage __user *, ru)
SYSCALL_WRAP_IA32(3, waitpid, __do_sys_waitpid, pid_t, int __user *, int)
SYSCALL_WRAP5(waitid, __do_sys_waitid, int, which, pid_t, upid, struct siginfo __user *, infop, int, options, struct rusage __user *, ru)

extern "C" long __ia32_compat_sys_wait4(const struct pt_regs *regs);
extern "C" long __ia32_compat_sys_wait4(const struct pt_regs *regs)
{
	return compat_wait4((s32)regs->bx, (int __user *)compat_ptr((u32)regs->cx), (s32)regs->dx,
			    (struct compat_rusage __user *)compat_ptr((u32)regs->si));
}

extern "C" long __ia32_compat_sys_waitid(const struct pt_regs *regs)
{
	return compat_waitid((s32)regs->bx, (s32)regs->cx, (struct compat_siginfo __user *)compat_ptr((u32)regs->dx),
			     (s32)regs->si, (struct compat_rusage __user *)compat_ptr((u32)regs->di));
}
