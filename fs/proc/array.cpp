// The status, stat, statm and children files of a process or thread.
//
// Each show writes the whole file in one call from what it reads of the
// task at that moment; nothing is kept between reads. The values come from
// several owners under their own locks, so they are not one consistent
// snapshot. Locks, outermost first: the exec-update lock (read, stat only),
// the task's siglock, the group's statistics sequence lock, RCU for
// parent, tracer and thread walks, the task lock for umask and the
// descriptor table, and tasklist_lock (read) for children.
#include <korvu/cpumask.h>
#include <korvu/cpuset.h>
#include <korvu/cred.h>
#include <korvu/delayacct.h>
#include <korvu/err.h>
#include <korvu/fdtable.h>
#include <korvu/fs_file.h>
#include <korvu/fs_struct.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/mm.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/ptrace.h>
#include <korvu/rcupdate.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/sched/cputime.h>
#include <korvu/sched/numa_balancing.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/seq_file.h>
#include <korvu/sprintf.h>
#include <korvu/string_helpers.h>
#include <korvu/time_namespace.h>
#include <korvu/tty.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>
#include <korvu/workqueue.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/speculation-ctrl.h>

#include "internal.h"

/* Indexed by task_state_index. */
static const char *const task_state_array[] = {
	"R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
	"X (dead)",    "Z (zombie)",   "P (parked)",     "I (idle)",
};

/* The reported state bit: the highest of the state and exit-state bits,
 * with an idle sleep shown as idle and a sleep on a real-time lock or in
 * the freezer shown as disk sleep. */
static unsigned int task_state_index(const struct task_struct *tsk)
{
	// The state is read once, so the tests below judge one value even if the task changes state
	// meanwhile.
	unsigned int tsk_state = READ_ONCE(tsk->__state);
	unsigned int state = (tsk_state | (unsigned int)tsk->exit_state) & TASK_REPORT;

	// TASK_IDLE is compared as a whole, because matching only some of its bits would not make the
	// sleep an idle one. TASK_REPORT + 1 is the next bit above a mask of low bits, which fls turns
	// into the last index, 8.
	if ((tsk_state & TASK_IDLE) == TASK_IDLE)
		state = TASK_REPORT + 1;
	if (tsk_state & (TASK_RTLOCK_WAIT | TASK_FROZEN))
		state = TASK_UNINTERRUPTIBLE;
	// fls turns the highest bit into a table position: bit 0 gives 1 (S), bit 1 gives 2 (D), and
	// no bit at all stays 0, the running entry.
	return state ? (unsigned int)fls(state) : 0;
}

// The table is indexed by bit position, so a new reported state needs its text at the matching
// place as well as a new count here.
static_assert(ARRAY_SIZE(task_state_array) == 9, "one text per reported state bit, and running");

static const char *get_task_state(const struct task_struct *tsk) { return task_state_array[task_state_index(tsk)]; }

/* The tracer, while the task is traced. Caller holds the RCU read lock. */
static struct task_struct *tracer_of(const struct task_struct *task)
{
	// For a task that is not traced, parent is just its ordinary parent and must not be shown as a
	// tracer.
	return task->ptrace ? rcu_dereference(task->parent) : nullptr;
}

/* The opener's user namespace, in which IDs are shown. */
static struct user_namespace *reader_user_ns(struct seq_file *m)
{
	return m->file && m->file->f_cred ? m->file->f_cred->user_ns : &init_user_ns;
}

// Task ids and credentials are collected under RCU and the file data under the task lock; printing
// starts once both are released. The caller must hold the task and pid for the whole call.
static void task_state(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *p)
{
	struct user_namespace *user_ns = reader_user_ns(m);
	const struct group_info *group_info;
	const struct cred *cred;
	struct task_struct *tracer;
	unsigned int max_fds = 0;
	pid_t ppid, tpid = 0, tgid, ngid;
	int umask = -1, g;

	rcu_read_lock();
	// A task that has already lost its pid shows parent 0, as its real_parent may no longer be
	// followed.
	ppid = pid_alive(p) ? task_tgid_nr_ns(rcu_dereference(p->real_parent), ns) : 0;
	tracer = tracer_of(p);
	if (tracer)
		tpid = task_pid_nr_ns(tracer, ns);
	tgid = task_tgid_nr_ns(p, ns);
	ngid = task_numa_group_id(p);
	// The reference keeps one set of credentials for the Uid, Gid and Groups lines, even if the
	// task switches to another set after the RCU section ends.
	cred = get_cred(__task_cred(p));
	rcu_read_unlock();

	task_lock(p);
	// An exiting task gives up fs and files, hence the tests. Without fs, umask stays -1 and the
	// Umask line is left out; without files, FDSize shows 0.
	if (p->fs)
		umask = p->fs->umask;
	if (p->files)
		max_fds = files_fdtable(p->files)->max_fds;
	task_unlock(p);

	if (umask >= 0)
		seq_printf(m, "Umask:\t%#04o\n", umask);
	seq_puts(m, "State:\t");
	seq_puts(m, get_task_state(p));

	seq_put_decimal_ull(m, "\nTgid:\t", (unsigned long long)tgid);
	seq_put_decimal_ull(m, "\nNgid:\t", (unsigned long long)ngid);
	seq_put_decimal_ull(m, "\nPid:\t", (unsigned long long)pid_nr_ns(pid, ns));
	seq_put_decimal_ull(m, "\nPPid:\t", (unsigned long long)ppid);
	seq_put_decimal_ull(m, "\nTracerPid:\t", (unsigned long long)tpid);
	seq_put_decimal_ull(m, "\nUid:\t", from_kuid_munged(user_ns, cred->uid));
	seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, cred->euid));
	seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, cred->suid));
	seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, cred->fsuid));
	seq_put_decimal_ull(m, "\nGid:\t", from_kgid_munged(user_ns, cred->gid));
	seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, cred->egid));
	seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, cred->sgid));
	seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, cred->fsgid));
	seq_put_decimal_ull(m, "\nFDSize:\t", max_fds);

	seq_puts(m, "\nGroups:\t");
	group_info = cred->group_info;
	for (g = 0; group_info && g < group_info->ngroups; g++)
		seq_put_decimal_ull(m, g ? " " : "", from_kgid_munged(user_ns, group_info->gid[g]));
	put_cred(cred);
	/* Trailing space even after an empty list: readers expect it. */
	seq_putc(m, ' ');

	/* One value per namespace level, from the mount's level down to the
	 * task's own. */
	seq_puts(m, "\nNStgid:");
	// With the mount at level 1 and the task's pid at level 3, three values are printed, for
	// levels 1, 2 and 3. The first is the one that readers of this mount know the process by.
	for (g = (int)ns->level; g <= (int)pid->level; g++)
		seq_put_decimal_ull(m, "\t", (unsigned long long)task_tgid_nr_ns(p, pid->numbers[g].ns));
	seq_puts(m, "\nNSpid:");
	for (g = (int)ns->level; g <= (int)pid->level; g++)
		seq_put_decimal_ull(m, "\t", (unsigned long long)pid->numbers[g].nr);
	seq_puts(m, "\nNSpgid:");
	for (g = (int)ns->level; g <= (int)pid->level; g++)
		seq_put_decimal_ull(m, "\t", (unsigned long long)task_pgrp_nr_ns(p, pid->numbers[g].ns));
	seq_puts(m, "\nNSsid:");
	for (g = (int)ns->level; g <= (int)pid->level; g++)
		seq_put_decimal_ull(m, "\t", (unsigned long long)task_session_nr_ns(p, pid->numbers[g].ns));
	seq_putc(m, '\n');

	seq_printf(m, "Kthread:\t%c\n", p->flags & PF_KTHREAD ? '1' : '0');
}

/* The signals the task ignores and those it has a handler for. Caller
 * holds the task's siglock. */
static void collect_sigign_sigcatch(struct task_struct *p, sigset_t *sigign, sigset_t *sigcatch)
{
	// Signals count from 1 and the action table from 0, so i and k advance together. A signal left
	// at SIG_DFL goes into neither set. The sets are only added to, so callers must empty them
	// first.
	const struct k_sigaction *k = p->sighand->action;

	for (int i = 1; i <= _NSIG; ++i, ++k) {
		if (k->sa_handler == SIG_IGN)
			sigaddset(sigign, i);
		else if (k->sa_handler != SIG_DFL)
			sigaddset(sigcatch, i);
	}
}

static void task_sig(struct seq_file *m, struct task_struct *p)
{
	sigset_t pending, shpending, blocked, ignored, caught;
	unsigned long qsize = 0, qlim = 0, flags;
	int num_threads = 0;

	sigemptyset(&pending);
	sigemptyset(&shpending);
	sigemptyset(&blocked);
	sigemptyset(&ignored);
	sigemptyset(&caught);

	// The lock fails once the task has lost its signal handling. The emptied sets and zero counts
	// are then printed, so a dying task still shows the same lines. The values are copied here and
	// rendered after the unlock, which keeps the output work out of the section with interrupts
	// off.
	if (lock_task_sighand(p, &flags)) {
		const struct cred *cred;

		pending = p->pending.signal;
		shpending = p->signal->shared_pending.signal;
		blocked = p->blocked;
		collect_sigign_sigcatch(p, &ignored, &caught);
		num_threads = get_nr_threads(p);
		rcu_read_lock();
		cred = __task_cred(p);
		if (cred->ucounts)
			qsize = (unsigned long)get_rlimit_value(cred->ucounts, UCOUNT_RLIMIT_SIGPENDING);
		rcu_read_unlock();
		qlim = task_rlimit(p, RLIMIT_SIGPENDING);
		unlock_task_sighand(p, &flags);
	}

	seq_put_decimal_ull(m, "Threads:\t", (unsigned long long)num_threads);
	seq_put_decimal_ull(m, "\nSigQ:\t", qsize);
	seq_put_decimal_ull(m, "/", qlim);

	render_sigset_t(m, "\nSigPnd:\t", &pending);
	render_sigset_t(m, "ShdPnd:\t", &shpending);
	render_sigset_t(m, "SigBlk:\t", &blocked);
	render_sigset_t(m, "SigIgn:\t", &ignored);
	render_sigset_t(m, "SigCgt:\t", &caught);
}

static void task_cap(struct seq_file *m, struct task_struct *p)
{
	const struct cred *cred;
	kernel_cap_t cap_inheritable, cap_permitted, cap_effective, cap_bset, cap_ambient;

	// The five sets are copied from one cred in one RCU section, so they belong together even if
	// the task changes its credentials while they are printed.
	rcu_read_lock();
	cred = __task_cred(p);
	cap_inheritable = cred->cap_inheritable;
	cap_permitted = cred->cap_permitted;
	cap_effective = cred->cap_effective;
	cap_bset = cred->cap_bset;
	cap_ambient = cred->cap_ambient;
	rcu_read_unlock();

	render_cap_t(m, "CapInh:\t", &cap_inheritable);
	render_cap_t(m, "CapPrm:\t", &cap_permitted);
	render_cap_t(m, "CapEff:\t", &cap_effective);
	render_cap_t(m, "CapBnd:\t", &cap_bset);
	render_cap_t(m, "CapAmb:\t", &cap_ambient);
}

static void task_seccomp(struct seq_file *m, struct task_struct *p)
{
	seq_put_decimal_ull(m, "NoNewPrivs:\t", task_no_new_privs(p));
	seq_put_decimal_ull(m, "\nSeccomp:\t", (unsigned long long)READ_ONCE(p->seccomp.mode));
	seq_put_decimal_ull(m, "\nSeccomp_filters:\t", (unsigned long long)atomic_read(&p->seccomp.filter_count));

	seq_puts(m, "\nSpeculation_Store_Bypass:\t");
	// The value is an errno or a combination of PR_SPEC flags: with PR_SPEC_PRCTL the setting is
	// the thread's own, without it a global one. The cases match exactly, so a combination not
	// listed prints as "vulnerable".
	switch (arch_prctl_spec_ctrl_get(p, PR_SPEC_STORE_BYPASS)) {
	case -EINVAL:
		seq_puts(m, "unknown");
		break;
	case PR_SPEC_NOT_AFFECTED:
		seq_puts(m, "not vulnerable");
		break;
	case PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE:
		seq_puts(m, "thread force mitigated");
		break;
	case PR_SPEC_PRCTL | PR_SPEC_DISABLE:
		seq_puts(m, "thread mitigated");
		break;
	case PR_SPEC_PRCTL | PR_SPEC_ENABLE:
		seq_puts(m, "thread vulnerable");
		break;
	case PR_SPEC_DISABLE:
		seq_puts(m, "globally mitigated");
		break;
	default:
		seq_puts(m, "vulnerable");
		break;
	}

	seq_puts(m, "\nSpeculationIndirectBranch:\t");
	// Decoded the same way, but the fallbacks differ: -EINVAL reads "unsupported" here, and a
	// combination not listed reads "unknown".
	switch (arch_prctl_spec_ctrl_get(p, PR_SPEC_INDIRECT_BRANCH)) {
	case -EINVAL:
		seq_puts(m, "unsupported");
		break;
	case PR_SPEC_NOT_AFFECTED:
		seq_puts(m, "not affected");
		break;
	case PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE:
		seq_puts(m, "conditional force disabled");
		break;
	case PR_SPEC_PRCTL | PR_SPEC_DISABLE:
		seq_puts(m, "conditional disabled");
		break;
	case PR_SPEC_PRCTL | PR_SPEC_ENABLE:
		seq_puts(m, "conditional enabled");
		break;
	case PR_SPEC_ENABLE:
		seq_puts(m, "always enabled");
		break;
	case PR_SPEC_DISABLE:
		seq_puts(m, "always disabled");
		break;
	default:
		seq_puts(m, "unknown");
		break;
	}
	seq_putc(m, '\n');
}

static void task_context_switch_counts(struct seq_file *m, struct task_struct *p)
{
	seq_put_decimal_ull(m, "voluntary_ctxt_switches:\t", p->nvcsw);
	seq_put_decimal_ull(m, "\nnonvoluntary_ctxt_switches:\t", p->nivcsw);
	seq_putc(m, '\n');
}

static void task_cpus_allowed(struct seq_file *m, struct task_struct *task)
{
	// The same mask is shown twice, first as hex digits and then as ranges such as 0-3,8.
	seq_printf(m, "Cpus_allowed:\t%*pb\n", cpumask_pr_args(&task->cpus_mask));
	seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", cpumask_pr_args(&task->cpus_mask));
}

/* A core dump of the group is under way. */
static void task_core_dumping(struct seq_file *m, struct task_struct *task)
{
	seq_put_decimal_ull(m, "CoreDumping:\t", !!task->signal->core_state);
	seq_putc(m, '\n');
}

static void task_thp_status(struct seq_file *m, struct mm_struct *mm)
{
	seq_printf(m, "THP_enabled:\t%d\n", !test_bit(MMF_DISABLE_THP, &mm->flags));
}

/* Every address bit is significant: no tagged addresses. */
static void task_untag_mask(struct seq_file *m, struct mm_struct *mm) { seq_printf(m, "untag_mask:\t%#lx\n", ~0UL); }

/* What stat reads of the group's statistics: the reaped children's, and
 * for the whole group the live threads' faults and guest time added to
 * those kept of the dead ones. */
struct fault_totals {
	// The fields starting with c belong to reaped children and are filled in either case. min_flt,
	// maj_flt and gtime stay 0 unless the whole group is asked for; do_task_stat then takes them
	// from the thread itself.
	unsigned long cmin_flt, cmaj_flt, min_flt, maj_flt;
	u64 cutime, cstime, cgtime, gtime;
};

/* Caller holds the group's stats_lock or reads inside its sequence. */
static void read_fault_totals(struct task_struct *task, int whole, struct fault_totals *out)
{
	struct signal_struct *sig = task->signal;

	out->cmin_flt = sig->cmin_flt;
	out->cmaj_flt = sig->cmaj_flt;
	out->cutime = sig->cutime;
	out->cstime = sig->cstime;
	out->cgtime = sig->cgtime;
	out->min_flt = out->maj_flt = 0;
	out->gtime = 0;
	if (whole) {
		struct task_struct *t;

		out->min_flt = sig->min_flt;
		out->maj_flt = sig->maj_flt;
		out->gtime = sig->gtime;
		rcu_read_lock();
		// The counts of an exiting thread move from its own fields into the group's. Caught
		// midway, they could be added twice or not at all, which is why the caller reads again
		// when a writer came by.
		__for_each_thread(sig, t) {
			out->min_flt += t->min_flt;
			out->maj_flt += t->maj_flt;
			out->gtime += task_gtime(t);
		}
		rcu_read_unlock();
	}
}

extern "C" {

void proc_task_name(struct seq_file *m, struct task_struct *p, bool escape)
{
	char tcomm[64] = {};

	// A workqueue worker is a kernel thread too, so its flag has to be tested first; otherwise the
	// second branch would take it and its worker name would not be shown.
	if (p->flags & PF_WQ_WORKER)
		wq_worker_comm(tcomm, sizeof(tcomm), p);
	else if (p->flags & PF_KTHREAD)
		get_kthread_comm(tcomm, sizeof(tcomm), p);
	else
		__get_task_comm(tcomm, sizeof(tcomm), p);

	// Only newline and backslash are escaped, so a name cannot break the one-field-per-line form
	// of status. stat asks for the raw name, which may contain spaces and brackets, so its readers
	// have to look for the last ")" on the line.
	if (escape)
		seq_escape_mem(m, tcomm, strlen(tcomm), ESCAPE_SPACE | ESCAPE_SPECIAL, "\n\\");
	else
		seq_printf(m, "%.64s", tcomm);
}

void render_sigset_t(struct seq_file *m, const char *header, sigset_t *set)
{
	int i;

	seq_puts(m, header);
	/* Highest signals first, four to a digit. */
	i = _NSIG;
	// Each turn covers signals i + 1 to i + 4. SIGKILL (9) comes up with i = 8 and sets x to 1,
	// the third digit from the right: 100 in hex, so signal n is bit n - 1. The last turn has i =
	// 0 and prints signals 1 to 4.
	do {
		int x = 0;

		i -= 4;
		if (sigismember(set, i + 1))
			x |= 1;
		if (sigismember(set, i + 2))
			x |= 2;
		if (sigismember(set, i + 3))
			x |= 4;
		if (sigismember(set, i + 4))
			x |= 8;
		seq_putc(m, hex_asc[x]);
	} while (i >= 4);
	seq_putc(m, '\n');
}

void render_cap_t(struct seq_file *m, const char *header, kernel_cap_t *a)
{
	seq_puts(m, header);
	seq_put_hex_ll(m, nullptr, a->val, 16);
	seq_putc(m, '\n');
}

int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	// A kernel thread, or a task that has let go of its memory in exit, gives NULL. Its file then
	// lacks the memory, core dump, THP and untag lines. The reference keeps the address space in
	// place until mmput.
	struct mm_struct *mm = get_task_mm(task);

	seq_puts(m, "Name:\t");
	proc_task_name(m, task, true);
	seq_putc(m, '\n');

	task_state(m, ns, pid, task);

	if (mm) {
		task_mem(m, mm);
		task_core_dumping(m, task);
		task_thp_status(m, mm);
		task_untag_mask(m, mm);
		mmput(mm);
	}
	task_sig(m, task);
	task_cap(m, task);
	task_seccomp(m, task);
	task_cpus_allowed(m, task);
	cpuset_task_status_allowed(m, task);
	task_context_switch_counts(m, task);
	arch_proc_pid_thread_features(m, task);
	return 0;
}

// whole is 1 for the process's file and 0 for a thread's; it switches the faults, run times, wchan
// and exit code between group and thread. Readers find the fields by position, so each is printed
// even when its value is withheld, and a new one can only go at the end.
int do_task_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task, int whole)
{
	unsigned long vsize, eip, esp, wchan = 0;
	int priority, nice;
	int tty_pgrp = -1, tty_nr = 0;
	sigset_t sigign, sigcatch;
	char state;
	pid_t ppid = 0, pgid = -1, sid = -1;
	int num_threads = 0;
	int permitted;
	struct mm_struct *mm;
	unsigned long long start_time;
	unsigned long cmin_flt, cmaj_flt, min_flt, maj_flt;
	u64 cutime, cstime, cgtime, utime, stime, gtime;
	unsigned long rsslim = 0;
	unsigned long flags;
	int exit_code = task->exit_code;
	struct signal_struct *sig = task->signal;
	struct fault_totals totals;

	state = *get_task_state(task);
	vsize = eip = esp = 0;
	{
		// Held to the end, so that an exec cannot swap the address space or credentials between
		// the permission check and the printing of what it covers. A reader killed while waiting
		// gets the error before anything is printed.
		int err = down_read_killable(&sig->exec_update_lock);

		if (err)
			return err;
	}
	// This one result governs the addresses, registers, wchan and exit code below. A refusal is
	// not an error: the line is still printed, with 0 or 1 in those places.
	permitted = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS | PTRACE_MODE_NOAUDIT);
	mm = get_task_mm(task);
	if (mm) {
		vsize = task_vsize(mm);
		/* The user registers are meaningful only once the task is
		 * leaving or dumping; a running task's change while read. */
		if (permitted && (task->flags & (PF_EXITING | PF_DUMPCORE | PF_POSTCOREDUMP))) {
			// An exiting task may have lost its stack already, so the stack is pinned for the two
			// reads. If that fails, both values stay 0.
			if (try_get_task_stack(task)) {
				eip = task_pt_regs(task)->ip;
				esp = task_pt_regs(task)->sp;
				put_task_stack(task);
			}
		}
	}

	sigemptyset(&sigign);
	sigemptyset(&sigcatch);

	// If the signal handling is already gone, the initial values are printed: parent 0, process
	// group and session -1, no terminal and no threads.
	if (lock_task_sighand(task, &flags)) {
		if (sig->tty) {
			struct pid *pgrp = tty_get_pgrp(sig->tty);
			dev_t dev = tty_devnum(sig->tty);

			tty_pgrp = pid_nr_ns(pgrp, ns);
			put_pid(pgrp);
			tty_nr = (int)new_encode_dev(dev);
		}

		num_threads = get_nr_threads(task);
		collect_sigign_sigcatch(task, &sigign, &sigcatch);

		rsslim = READ_ONCE(sig->rlim[RLIMIT_RSS].rlim_cur);

		// A group exit or stop keeps its code for the group as a whole, which for the process's
		// file takes the place of this thread's own.
		if (whole && (sig->flags & (SG_GROUP_EXIT | SG_STOP_STOPPED)))
			exit_code = sig->group_exit_code;

		sid = task_session_nr_ns(task, ns);
		ppid = task_tgid_nr_ns(task->real_parent, ns);
		pgid = task_pgrp_nr_ns(task, ns);

		unlock_task_sighand(task, &flags);
	}

	// wchan is only a flag here: 1 for a task that is not running, 0 for a running one or a reader
	// without permission. For a process with two or more threads it stays 0, since one thread's
	// state does not speak for the group.
	if (permitted && (!whole || num_threads < 2))
		wchan = !task_is_running(task);

	/* A lockless pass first; when a writer came by, once more holding
	 * writers off (the lock alone, so other readers are not disturbed). */
	{
		unsigned int start = read_seqbegin(&sig->stats_lock);

		read_fault_totals(task, whole, &totals);
		if (read_seqretry(&sig->stats_lock, start)) {
			spin_lock_irqsave(&sig->stats_lock.lock, flags);
			// Each field is assigned anew, so nothing of the disturbed first pass is left in the
			// totals.
			read_fault_totals(task, whole, &totals);
			spin_unlock_irqrestore(&sig->stats_lock.lock, flags);
		}
	}
	cmin_flt = totals.cmin_flt;
	cmaj_flt = totals.cmaj_flt;
	cutime = totals.cutime;
	cstime = totals.cstime;
	cgtime = totals.cgtime;
	min_flt = totals.min_flt;
	maj_flt = totals.maj_flt;
	gtime = totals.gtime;

	if (whole) {
		thread_group_cputime_adjusted(task, &utime, &stime);
	} else {
		// The totals carry zeros for a single thread's faults and guest time; its own figures
		// replace them here.
		task_cputime_adjusted(task, &utime, &stime);
		min_flt = task->min_flt;
		maj_flt = task->maj_flt;
		gtime = task_gtime(task);
	}

	/* Scheduling priority as the user sees it: real-time tasks negative. */
	priority = task_prio(task);
	nice = task->static_prio - DEFAULT_PRIO;

	// The start time is shifted by the time namespace's boot offset first and turned into clock
	// ticks afterwards, as the offset is in nanoseconds.
	start_time = nsec_to_clock_t(timens_add_boottime_ns(task->start_boottime));

	seq_put_decimal_ull(m, "", (unsigned long long)pid_nr_ns(pid, ns));
	seq_puts(m, " (");
	proc_task_name(m, task, false);
	seq_puts(m, ") ");
	seq_putc(m, state);
	seq_put_decimal_ll(m, " ", ppid);
	seq_put_decimal_ll(m, " ", pgid);
	seq_put_decimal_ll(m, " ", sid);
	seq_put_decimal_ll(m, " ", tty_nr);
	seq_put_decimal_ll(m, " ", tty_pgrp);
	seq_put_decimal_ull(m, " ", task->flags);
	seq_put_decimal_ull(m, " ", min_flt);
	seq_put_decimal_ull(m, " ", cmin_flt);
	seq_put_decimal_ull(m, " ", maj_flt);
	seq_put_decimal_ull(m, " ", cmaj_flt);
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(utime));
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(stime));
	seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cutime));
	seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cstime));
	seq_put_decimal_ll(m, " ", priority);
	seq_put_decimal_ll(m, " ", nice);
	seq_put_decimal_ll(m, " ", num_threads);
	// The constant zeros here and after wchan hold their places in the line; dropping one would
	// shift the number of each later field.
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", start_time);
	seq_put_decimal_ull(m, " ", vsize);
	seq_put_decimal_ull(m, " ", mm ? get_mm_rss(mm) : 0);
	seq_put_decimal_ull(m, " ", rsslim);
	// 0 means the task has no address space, and 1 that it has one whose addresses this reader may
	// not see, so the two cases can be told apart.
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->start_code : 1) : 0);
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->end_code : 1) : 0);
	seq_put_decimal_ull(m, " ", (permitted && mm) ? mm->start_stack : 0);
	seq_put_decimal_ull(m, " ", esp);
	seq_put_decimal_ull(m, " ", eip);
	/* The old sigset fields hold only the first 31 signals; the
	 * status file has the full sets. */
	seq_put_decimal_ull(m, " ", task->pending.signal.sig & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", task->blocked.sig & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", sigign.sig & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", sigcatch.sig & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", wchan);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ll(m, " ", task->exit_signal);
	seq_put_decimal_ll(m, " ", task_cpu(task));
	seq_put_decimal_ull(m, " ", task->rt_priority);
	seq_put_decimal_ull(m, " ", task->policy);
	seq_put_decimal_ull(m, " ", delayacct_blkio_ticks(task));
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(gtime));
	seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cgtime));

	if (mm && permitted) {
		seq_put_decimal_ull(m, " ", mm->start_data);
		seq_put_decimal_ull(m, " ", mm->end_data);
		seq_put_decimal_ull(m, " ", mm->start_brk);
		seq_put_decimal_ull(m, " ", mm->arg_start);
		seq_put_decimal_ull(m, " ", mm->arg_end);
		seq_put_decimal_ull(m, " ", mm->env_start);
		seq_put_decimal_ull(m, " ", mm->env_end);
	} else {
		// Seven zeros match the seven fields of the other branch, so the exit code stays the last
		// field either way.
		seq_puts(m, " 0 0 0 0 0 0 0");
	}

	if (permitted)
		seq_put_decimal_ll(m, " ", exit_code);
	else
		seq_puts(m, " 0");

	seq_putc(m, '\n');
	if (mm)
		mmput(mm);
	up_read(&sig->exec_update_lock);
	return 0;
}

int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, 0);
}

int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, 1);
}

int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	struct mm_struct *mm = get_task_mm(task);

	if (mm) {
		unsigned long size, resident = 0, shared = 0, text = 0, data = 0;

		size = task_statm(mm, &shared, &text, &data, &resident);
		mmput(mm);

		/* The fifth (library) and seventh (dirty) fields have been
		 * 0 for a long time; readers still count seven. */
		seq_put_decimal_ull(m, "", size);
		seq_put_decimal_ull(m, " ", resident);
		seq_put_decimal_ull(m, " ", shared);
		seq_put_decimal_ull(m, " ", text);
		seq_put_decimal_ull(m, " ", 0);
		seq_put_decimal_ull(m, " ", data);
		seq_put_decimal_ull(m, " ", 0);
		seq_putc(m, '\n');
	} else {
		// Seven digits, six spaces and a newline make the 14 bytes. A task without memory thus
		// shows as many fields as one with it.
		seq_write(m, "0 0 0 0 0 0 0\n", 14);
	}
	return 0;
}

} // extern "C"

/* ---- children ---- */

/* The pid of the child at position pos of the directory's task, or the
 * one after prev when prev is still a child there (cheaper than counting
 * from the head again). A new reference, or NULL at the end. */
static struct pid *get_children_pid(struct inode *inode, struct pid *pid_prev, loff_t pos)
{
	struct task_struct *start, *task;
	struct pid *pid = nullptr;

	// The lock keeps the children list and the sibling links from changing during the walk. The
	// reference on the pid is taken before it is dropped, so the result outlives the child's place
	// in the list.
	read_lock(&tasklist_lock);

	start = pid_task(PROC_I(inode)->pid, PIDTYPE_PID);
	if (!start)
		goto out;

	if (pid_prev) {
		task = pid_task(pid_prev, PIDTYPE_PID);
		// prev may have exited, gone to another parent or been unlinked since the last call, and
		// its sibling link leads on only if none of this happened. Otherwise pos is counted from
		// the head of the list as it is now.
		if (task && task->real_parent == start && !list_empty(&task->sibling)) {
			if (list_is_last(&task->sibling, &start->children))
				goto out;
			task = list_next_entry(task, sibling);
			pid = get_pid(task_pid(task));
			goto out;
		}
	}

	list_for_each_entry(task, &start->children, sibling) {
		// pos counts down to the wanted child: with pos 2, two children pass and the third is
		// taken. Past the end of the list, pid stays NULL.
		if (pos-- == 0) {
			pid = get_pid(task_pid(task));
			break;
		}
	}

out:
	read_unlock(&tasklist_lock);
	return pid;
}

static void *children_seq_start(struct seq_file *seq, loff_t *pos)
{
	// A new pass knows only its position and holds no earlier pid, so it has to count from the
	// head.
	return get_children_pid(file_inode(seq->file), nullptr, *pos);
}

static void *children_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct pid *pid;

	// The reference on v is dropped only after its successor is found, because the lookup still
	// uses v. *pos + 1 is the position to fall back on when v is no longer a child, and *pos then
	// moves to the same value.
	pid = get_children_pid(file_inode(seq->file), (struct pid *)v, *pos + 1);
	put_pid((struct pid *)v);
	++*pos;
	return pid;
}

static void children_seq_stop(struct seq_file *seq, void *v) { put_pid((struct pid *)v); }

static int children_seq_show(struct seq_file *seq, void *v)
{
	struct inode *inode = file_inode(seq->file);

	// The number is the one in the pid namespace of this proc mount. A space follows each child,
	// and no newline ends the list.
	seq_printf(seq, "%d ", pid_nr_ns((struct pid *)v, proc_pid_ns(inode->i_sb)));
	return 0;
}

static const struct seq_operations children_seq_ops = {
	.start = children_seq_start,
	.stop = children_seq_stop,
	.next = children_seq_next,
	.show = children_seq_show,
};

static int children_seq_open(struct inode *inode, struct file *file) { return seq_open(file, &children_seq_ops); }

extern "C" const struct file_operations proc_tid_children_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = children_seq_open,
	.release = seq_release,
};
