// In-kernel tests of exit and wait: the status a parent reads for each way
// a child ends, stops and continues of a whole thread group, its death by
// one SIGKILL, a leader that outlives nothing of its group, and orphans
// handed to a child sub-reaper or to the namespace's init.
//
// The tests run in the init task, which is its namespace's reaper: the
// children here are its own, or become its own when orphaned.
#include <korvu/atomic.h>
#include <korvu/completion.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/ptrace.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>
#include <korvu/sys.h>
#include <uapi/korvu/siginfo.h>
#include <uapi/korvu/wait.h>

#include "../exit.h"
#include "task_ktest.h"

namespace exit_ktest {

/* The loop a process runs on its way back to user mode: signals stop,
 * continue and end it. Never returns. */
static int take_signals(void *arg)
{
	struct ksignal ks;

	if (arg)
		complete((struct completion *)arg);
	for (;;) {
		if (signal_pending(current))
			get_signal(&ks);
		schedule_timeout_interruptible(1);
	}
}

/* One wait as wait4 makes it, with the status word it would store. */
static long wait_status(pid_t nr, int options, int *status)
{
	struct wait_opts wo = {};
	long ret;

	wo.wo_type = PIDTYPE_PID;
	wo.wo_pid = find_get_pid(nr);
	wo.wo_flags = options | WOPT_EXITED;
	ret = do_wait(&wo);
	put_pid(wo.wo_pid);
	*status = wo.wo_stat;
	return ret;
}

static int end_with(void *arg) { return (int)(long)arg; }

static int exit_group_259(void *arg) { return (int)__do_sys_exit_group(256 + 3); }

KTEST(exit, wait_reports_how_each_child_ended)
{
	static const struct {
		int (*fn)(void *);
		long code;
		int status, cause, cause_status;
	} cases[] = {
		{end_with, 0x0300, 0x0300, CLD_EXITED, 3},
		/* Only the low byte of an exit status is kept. */
		{exit_group_259, 0, 0x0300, CLD_EXITED, 3},
		{end_with, SIGKILL, 0x0009, CLD_KILLED, SIGKILL},
		/* Killed by signal 11 with a core dumped. */
		{end_with, 0x8b, 0x008b, CLD_DUMPED, SIGSEGV},
	};

	for (const auto &c : cases) {
		struct waitid_info info = {};
		int status = -1;
		pid_t nr;

		/* waitid first, leaving the zombie; then the reaping wait4. */
		nr = ktest_spawn(c.fn, (void *)c.code, SIGCHLD);
		KTEST_ASSERT(t, nr > 0);
		KTEST_EXPECT_EQ(t, kernel_waitid(IDTYPE_PID, nr, &info, WOPT_EXITED | WOPT_NOWAIT, nullptr), nr);
		KTEST_EXPECT_EQ(t, info.cause, c.cause);
		KTEST_EXPECT_EQ(t, info.status, c.cause_status);
		KTEST_EXPECT_EQ(t, info.pid, nr);
		/* Not reaped: the same zombie is reported again. */
		KTEST_EXPECT_EQ(t, wait_status(nr, 0, &status), nr);
		KTEST_EXPECT_EQ(t, status, c.status);
		KTEST_EXPECT(t, !find_vpid(nr));
		KTEST_EXPECT_EQ(t, kernel_wait(nr, nullptr), -ECHILD);
	}
}

KTEST(exit, wait_refuses_bad_requests)
{
	struct waitid_info info = {};
	static const struct {
		int which, upid, options;
		long result;
	} waitid_cases[] = {
		{IDTYPE_ALL, 0, WOPT_NOHANG, -EINVAL}, /* none of exited, stopped, continued */
		{IDTYPE_ALL, 0, WOPT_EXITED | 0x10, -EINVAL},
		{IDTYPE_PID, 0, WOPT_EXITED, -EINVAL},
		{IDTYPE_PID, -1, WOPT_EXITED, -EINVAL},
		{IDTYPE_PGID, -1, WOPT_EXITED, -EINVAL},
		{IDTYPE_PIDFD, -1, WOPT_EXITED, -EINVAL},
		{4, 0, WOPT_EXITED, -EINVAL},
	};
	static const struct {
		pid_t upid;
		int options;
		long result;
	} wait4_cases[] = {
		{-1, WOPT_EXITED, -EINVAL},
		{-1, WOPT_NOWAIT, -EINVAL},
		{INT_MIN, 0, -ESRCH},
		/* Nobody has this number. */
		{0x3ffffff, WOPT_NOHANG, -ECHILD},
	};

	for (const auto &c : waitid_cases)
		KTEST_EXPECT_EQ(t, kernel_waitid(c.which, c.upid, &info, c.options, nullptr), c.result);
	for (const auto &c : wait4_cases)
		KTEST_EXPECT_EQ(t, kernel_wait4(c.upid, nullptr, c.options, nullptr), c.result);
}

struct childless {
	struct completion done;
	long any, any_nohang, group;
};

static int wait_without_children(void *arg)
{
	struct childless *c = (struct childless *)arg;

	c->any = kernel_wait4(-1, nullptr, 0, nullptr);
	c->any_nohang = kernel_wait4(-1, nullptr, WOPT_NOHANG, nullptr);
	c->group = kernel_wait4(0, nullptr, 0, nullptr);
	complete(&c->done);
	return 0;
}

KTEST(exit, a_process_without_children_gets_echild_at_once)
{
	struct childless c = {};
	pid_t nr;

	init_completion(&c.done);
	nr = ktest_spawn(wait_without_children, &c, SIGCHLD);
	KTEST_ASSERT(t, nr > 0);
	wait_for_completion(&c.done);
	KTEST_EXPECT_EQ(t, c.any, -ECHILD);
	KTEST_EXPECT_EQ(t, c.any_nohang, -ECHILD);
	KTEST_EXPECT_EQ(t, c.group, -ECHILD);
	KTEST_EXPECT_EQ(t, kernel_wait(nr, nullptr), nr);
}

KTEST(exit, a_child_with_another_exit_signal_needs_the_clone_option)
{
	struct waitid_info info = {};
	pid_t nr = ktest_spawn(end_with, (void *)0x0100, 0);

	KTEST_ASSERT(t, nr > 0);
	KTEST_EXPECT_EQ(t, kernel_waitid(IDTYPE_PID, nr, &info, WOPT_EXITED | WOPT_NOHANG, nullptr), -ECHILD);
	KTEST_EXPECT_EQ(t, kernel_waitid(IDTYPE_PID, nr, &info, WOPT_EXITED | WOPT_CLONE, nullptr), nr);
	KTEST_EXPECT_EQ(t, info.status, 1);
}

/* ---- a thread group stopped, continued and killed as one ---- */

struct group {
	struct completion ready;
	pid_t threads[2];
};

static int lead_group(void *arg)
{
	struct group *g = (struct group *)arg;
	const u64 thread_flags = CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM | CL_SHARE_FS | CL_SHARE_FILES;

	for (pid_t &nr : g->threads)
		nr = ktest_spawn(take_signals, nullptr, 0, thread_flags);
	return take_signals(&g->ready);
}

static bool all_threads_in(struct task_struct *leader, unsigned int state)
{
	struct task_struct *thread;
	bool all = true;

	rcu_read_lock();
	for_each_thread(leader, thread)
		all &= READ_ONCE(thread->__state) == state;
	rcu_read_unlock();
	return all;
}

KTEST(exit, a_thread_group_stops_continues_and_dies_as_one)
{
	struct group g = {};
	struct task_struct *leader;
	int status = -1;
	pid_t nr;

	init_completion(&g.ready);
	nr = ktest_spawn(lead_group, &g, SIGCHLD);
	KTEST_ASSERT(t, nr > 0);
	wait_for_completion(&g.ready);
	KTEST_ASSERT(t, g.threads[0] > 0 && g.threads[1] > 0);
	leader = find_get_task_by_vpid(nr);
	KTEST_ASSERT(t, leader);
	KTEST_EXPECT_EQ(t, get_nr_threads(leader), 3);

	/* A stop sent to the process stops every thread, and is reported
	 * once. */
	KTEST_EXPECT_EQ(t, kill_pid(task_pid(leader), SIGSTOP, 1), 0);
	KTEST_EXPECT_EQ(t, wait_status(nr, WOPT_STOPPED, &status), nr);
	KTEST_EXPECT_EQ(t, status, 0x137f);
	KTEST_EXPECT(t, WAIT_FOR(all_threads_in(leader, TASK_STOPPED)));
	KTEST_EXPECT_EQ(t, wait_status(nr, WOPT_STOPPED | WOPT_NOHANG, &status), 0);

	KTEST_EXPECT_EQ(t, kill_pid(task_pid(leader), SIGCONT, 1), 0);
	KTEST_EXPECT_EQ(t, wait_status(nr, WOPT_CONTINUED, &status), nr);
	KTEST_EXPECT_EQ(t, status, 0xffff);
	KTEST_EXPECT(t, WAIT_FOR(!all_threads_in(leader, TASK_STOPPED)));

	/* One SIGKILL ends them all; the process is reported once, when the
	 * last is gone. */
	KTEST_EXPECT_EQ(t, kill_pid(task_pid(leader), SIGKILL, 1), 0);
	KTEST_EXPECT_EQ(t, wait_status(nr, 0, &status), nr);
	KTEST_EXPECT_EQ(t, status, SIGKILL);
	KTEST_EXPECT(t, !find_vpid(nr) && !find_vpid(g.threads[0]) && !find_vpid(g.threads[1]));
	/* Every thread of the group is released: counted on the group itself,
	 * since other processors' worker pools move the global count. */
	KTEST_EXPECT(t, WAIT_FOR(READ_ONCE(leader->signal->nr_threads) == 0));
	put_task_struct(leader);
}

/* ---- a leader that exits before its thread ---- */

struct lone_leader {
	struct completion thread_made, thread_go;
	pid_t thread;
};

static int late_thread(void *arg)
{
	struct lone_leader *l = (struct lone_leader *)arg;

	wait_for_completion(&l->thread_go);
	return 0x0200;
}

static int leave_early(void *arg)
{
	struct lone_leader *l = (struct lone_leader *)arg;

	l->thread = ktest_spawn(late_thread, l, 0, CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM);
	complete(&l->thread_made);
	return 0x0100;
}

KTEST(exit, a_leader_is_reported_when_its_last_thread_is_gone)
{
	struct lone_leader l = {};
	struct task_struct *leader;
	int status = -1;
	pid_t nr;

	init_completion(&l.thread_made);
	init_completion(&l.thread_go);
	nr = ktest_spawn(leave_early, &l, SIGCHLD);
	KTEST_ASSERT(t, nr > 0);
	wait_for_completion(&l.thread_made);
	KTEST_ASSERT(t, l.thread > 0);
	leader = find_get_task_by_vpid(nr);
	KTEST_ASSERT(t, leader);
	KTEST_EXPECT(t, WAIT_FOR(READ_ONCE(leader->exit_state) == EXIT_ZOMBIE));
	/* A zombie, but not reportable while a thread lives. */
	KTEST_EXPECT_EQ(t, wait_status(nr, WOPT_NOHANG, &status), 0);

	complete(&l.thread_go);
	KTEST_EXPECT_EQ(t, wait_status(nr, 0, &status), nr);
	/* The last thread out set the group's code. */
	KTEST_EXPECT_EQ(t, status, 0x0200);
	KTEST_EXPECT(t, !find_vpid(l.thread));
	put_task_struct(leader);
}

/* ---- orphans ---- */

struct family {
	struct completion go;
	struct task_struct *reaper; /* where the orphan should land */
	pid_t middle, orphan;
	bool orphan_moved;
	long orphan_reaped, middle_reaped;
	int orphan_status;
};

static int orphan(void *arg)
{
	wait_for_completion(&((struct family *)arg)->go);
	return 0x0500;
}

static int middle(void *arg)
{
	struct family *f = (struct family *)arg;

	f->orphan = ktest_spawn(orphan, f, SIGCHLD);
	return 0;
}

/* The middle process ends; its child must land on f->reaper, which is the
 * caller. */
static void orphan_one(struct family *f)
{
	struct task_struct *o;

	f->reaper = current;
	f->middle = ktest_spawn(middle, f, SIGCHLD);
	f->middle_reaped = kernel_wait(f->middle, nullptr);
	o = f->orphan > 0 ? find_get_task_by_vpid(f->orphan) : nullptr;
	if (o) {
		read_lock(&tasklist_lock);
		f->orphan_moved = o->real_parent == f->reaper && o->parent == f->reaper;
		read_unlock(&tasklist_lock);
		put_task_struct(o);
	}
	complete(&f->go);
	f->orphan_reaped = f->orphan > 0 ? kernel_wait(f->orphan, &f->orphan_status) : -1;
}

static void expect_orphan_taken(struct ktest *t, const struct family *f)
{
	KTEST_EXPECT(t, f->middle > 0 && f->orphan > 0);
	KTEST_EXPECT_EQ(t, f->middle_reaped, f->middle);
	KTEST_EXPECT(t, f->orphan_moved);
	KTEST_EXPECT_EQ(t, f->orphan_reaped, f->orphan);
	KTEST_EXPECT_EQ(t, f->orphan_status, 0x0500);
}

static int be_subreaper(void *arg)
{
	current->signal->is_child_subreaper = 1;
	orphan_one((struct family *)arg);
	return 0;
}

KTEST(exit, an_orphan_goes_to_the_nearest_child_subreaper)
{
	struct family f = {};
	pid_t nr;

	init_completion(&f.go);
	nr = ktest_spawn(be_subreaper, &f, SIGCHLD);
	KTEST_ASSERT(t, nr > 0);
	KTEST_EXPECT_EQ(t, kernel_wait(nr, nullptr), nr);
	expect_orphan_taken(t, &f);
}

KTEST(exit, an_orphan_goes_to_init_without_a_subreaper)
{
	struct family f = {};

	KTEST_ASSERT(t, task_active_pid_ns(current)->child_reaper == current);
	init_completion(&f.go);
	orphan_one(&f);
	expect_orphan_taken(t, &f);
}

/* ---- a process group orphaned with a stopped member ---- */

struct stopped_orphan {
	pid_t member;
	long member_stopped, middle_reaped;
	int session_error, group_error;
};

/* Leads its own group inside the session, with a stopped child in it. */
static int lead_group_with_stopped_child(void *arg)
{
	struct stopped_orphan *o = (struct stopped_orphan *)arg;
	int status = 0;

	o->group_error = (int)__do_sys_setpgid(0, 0);
	o->member = ktest_spawn(take_signals, nullptr, SIGCHLD);
	if (o->member <= 0)
		return 0;
	kill_pid(find_vpid(o->member), SIGSTOP, 1);
	o->member_stopped = wait_status(o->member, WOPT_STOPPED, &status);
	return 0;
}

static int lead_session(void *arg)
{
	struct stopped_orphan *o = (struct stopped_orphan *)arg;
	pid_t nr;

	o->session_error = ksys_setsid() < 0;
	nr = ktest_spawn(lead_group_with_stopped_child, o, SIGCHLD);
	o->middle_reaped = nr > 0 && kernel_wait(nr, nullptr) == nr;
	return 0;
}

static bool is_zombie(pid_t nr)
{
	struct task_struct *p = find_get_task_by_vpid(nr);
	bool zombie = p && READ_ONCE(p->exit_state) == EXIT_ZOMBIE;

	if (p)
		put_task_struct(p);
	return zombie;
}

/* Reaps a child that should end by itself; one that does not is killed,
 * so that no test leaves it behind. */
static long reap_once_ended(struct ktest *t, pid_t nr, int *status)
{
	bool ended = WAIT_FOR(is_zombie(nr));

	KTEST_EXPECT(t, ended);
	if (!ended)
		kill_pid(find_vpid(nr), SIGKILL, 1);
	return wait_status(nr, 0, status);
}

KTEST(exit, a_group_orphaned_with_a_stopped_member_gets_a_hangup)
{
	struct stopped_orphan o = {};
	int status = -1;
	pid_t nr;

	nr = ktest_spawn(lead_session, &o, SIGCHLD);
	KTEST_ASSERT(t, nr > 0);
	KTEST_EXPECT_EQ(t, kernel_wait(nr, nullptr), nr);
	KTEST_EXPECT_EQ(t, o.session_error, 0);
	KTEST_EXPECT_EQ(t, o.group_error, 0);
	KTEST_ASSERT(t, o.member > 0);
	KTEST_EXPECT_EQ(t, o.member_stopped, o.member);
	KTEST_EXPECT(t, o.middle_reaped);
	/* Its parent's exit left nobody outside the group to continue it:
	 * SIGHUP and SIGCONT end it. It is the case's child now. */
	KTEST_EXPECT_EQ(t, reap_once_ended(t, o.member, &status), o.member);
	KTEST_EXPECT_EQ(t, status, SIGHUP);
}

/* ---- the signal a child asked for when its parent dies ---- */

struct bereaved {
	struct completion ready;
	pid_t child;
};

static int ask_for_kill_on_parent_death(void *arg)
{
	current->pdeath_signal = SIGKILL;
	return take_signals(arg);
}

static int parent_of_bereaved(void *arg)
{
	struct bereaved *b = (struct bereaved *)arg;

	b->child = ktest_spawn(ask_for_kill_on_parent_death, &b->ready, SIGCHLD);
	if (b->child <= 0)
		complete(&b->ready);
	else
		wait_for_completion(&b->ready);
	return 0;
}

KTEST(exit, a_parent_death_signal_reaches_the_orphan)
{
	struct bereaved b = {};
	int status = -1;
	pid_t nr;

	init_completion(&b.ready);
	nr = ktest_spawn(parent_of_bereaved, &b, SIGCHLD);
	KTEST_ASSERT(t, nr > 0);
	KTEST_EXPECT_EQ(t, kernel_wait(nr, nullptr), nr);
	KTEST_ASSERT(t, b.child > 0);
	KTEST_EXPECT_EQ(t, reap_once_ended(t, b.child, &status), b.child);
	KTEST_EXPECT_EQ(t, status, SIGKILL);
}

/* ---- a PID namespace ending with its init ---- */

struct namespace_end {
	struct completion ready[3];
	pid_t global_nr[3]; /* as the initial namespace numbers them */
	pid_t init_vnr;
};

/* Notes its number, says it is ready, and waits for signals. */
static int member(struct namespace_end *n, int i)
{
	n->global_nr[i] = pid_nr(task_pid(current));
	return take_signals(&n->ready[i]);
}

static int member_1(void *arg) { return member((struct namespace_end *)arg, 1); }

static int member_2(void *arg) { return member((struct namespace_end *)arg, 2); }

/* A member with a child of its own: orphaned in the end, and killed all
 * the same. */
static int member_0(void *arg)
{
	struct namespace_end *n = (struct namespace_end *)arg;

	if (ktest_spawn(member_2, n, SIGCHLD) <= 0)
		complete(&n->ready[2]);
	return member(n, 0);
}

static int namespace_init(void *arg)
{
	struct namespace_end *n = (struct namespace_end *)arg;

	n->init_vnr = task_pid_vnr(current);
	if (ktest_spawn(member_0, n, SIGCHLD) <= 0) {
		complete(&n->ready[0]);
		complete(&n->ready[2]);
	}
	if (ktest_spawn(member_1, n, SIGCHLD) <= 0)
		complete(&n->ready[1]);
	for (auto &r : n->ready)
		wait_for_completion(&r);
	return 0x0700;
}

KTEST(exit, a_pid_namespace_ends_with_its_init)
{
	struct namespace_end n = {};
	int status = -1;
	pid_t nr;

	for (auto &r : n.ready)
		init_completion(&r);
	nr = ktest_spawn(namespace_init, &n, SIGCHLD, CL_NEW_PID_NS);
	KTEST_ASSERT(t, nr > 0);
	/* Reported only once every other process of the namespace is gone. */
	KTEST_EXPECT_EQ(t, wait_status(nr, 0, &status), nr);
	KTEST_EXPECT_EQ(t, status, 0x0700);
	KTEST_EXPECT_EQ(t, n.init_vnr, 1);
	for (pid_t g : n.global_nr) {
		KTEST_EXPECT(t, g > 0);
		KTEST_EXPECT(t, !find_vpid(g));
	}
}

/* ---- a tracer that exits ---- */

static int wait_to_go(void *arg)
{
	wait_for_completion((struct completion *)arg);
	return 0;
}

static bool traced_by(struct task_struct *p, struct task_struct *tracer)
{
	bool linked;

	read_lock(&tasklist_lock);
	linked = p->ptrace && p->parent == tracer;
	read_unlock(&tasklist_lock);
	return linked;
}

KTEST(exit, a_tracer_that_exits_lets_its_tracees_go_or_kills_them)
{
	static const struct {
		unsigned int ptrace;
		int status; /* the tracee's, when the tracer is gone */
	} cases[] = {
		{PT_PTRACED, -1},
		{PT_PTRACED | PT_EXITKILL, SIGKILL},
	};

	for (const auto &c : cases) {
		struct completion tracee_ready, tracer_go;
		struct task_struct *tracee, *tracer;
		pid_t tracee_nr, tracer_nr;
		int status = -1;

		init_completion(&tracee_ready);
		init_completion(&tracer_go);
		tracee_nr = ktest_spawn(take_signals, &tracee_ready, SIGCHLD);
		tracer_nr = ktest_spawn(wait_to_go, &tracer_go, SIGCHLD);
		KTEST_ASSERT(t, tracee_nr > 0 && tracer_nr > 0);
		wait_for_completion(&tracee_ready);
		tracee = find_get_task_by_vpid(tracee_nr);
		tracer = find_get_task_by_vpid(tracer_nr);
		KTEST_ASSERT(t, tracee && tracer);

		write_lock_irq(&tasklist_lock);
		tracee->ptrace = c.ptrace;
		__ptrace_link(tracee, tracer, current_cred());
		write_unlock_irq(&tasklist_lock);
		KTEST_EXPECT(t, traced_by(tracee, tracer));

		complete(&tracer_go);
		KTEST_EXPECT_EQ(t, kernel_wait(tracer_nr, nullptr), tracer_nr);
		/* Back with its real parent, with no tracer. */
		read_lock(&tasklist_lock);
		KTEST_EXPECT(t, !tracee->ptrace && tracee->parent == current && list_empty(&tracee->ptrace_entry));
		read_unlock(&tasklist_lock);
		if (c.status < 0) {
			kill_pid(task_pid(tracee), SIGKILL, 1);
			KTEST_EXPECT_EQ(t, wait_status(tracee_nr, 0, &status), tracee_nr);
		} else {
			KTEST_EXPECT_EQ(t, reap_once_ended(t, tracee_nr, &status), tracee_nr);
			KTEST_EXPECT_EQ(t, status, c.status);
		}
		put_task_struct(tracee);
		put_task_struct(tracer);
	}
}

/* ---- the owner of an address space leaving it ---- */

struct handover {
	struct completion thread_ready, ready, thread_go;
	struct mm_struct *mm;
	struct task_struct *thread;
};

static int keep_address_space(void *arg)
{
	struct handover *h = (struct handover *)arg;

	h->thread = current;
	get_task_struct(current);
	complete(&h->thread_ready);
	wait_for_completion(&h->thread_go);
	return 0;
}

/* Owns its copy of the address space, hands it to a thread and leaves. */
static int own_then_leave(void *arg)
{
	struct handover *h = (struct handover *)arg;
	const u64 thread_flags = CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM | CL_SHARE_FS | CL_SHARE_FILES;

	h->mm = current->mm;
	if (h->mm)
		mmgrab(h->mm);
	if (ktest_spawn(keep_address_space, h, 0, thread_flags) > 0)
		wait_for_completion(&h->thread_ready);
	complete(&h->ready);
	return 0;
}

static void leave_address_space(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct handover h = {};

	init_completion(&h.thread_ready);
	init_completion(&h.ready);
	init_completion(&h.thread_go);
	/* A fork: the child's copy is its own, and it owns it. */
	KTEST_ASSERT(t, ktest_spawn(own_then_leave, &h, SIGCHLD) > 0);
	wait_for_completion(&h.ready);
	KTEST_ASSERT(t, h.mm && h.mm != mm && h.thread);
	/* The owner left; the thread that still uses the space owns it. */
	KTEST_EXPECT(t, WAIT_FOR(READ_ONCE(h.mm->owner) == h.thread));
	complete(&h.thread_go);
	/* The last user gone, nobody owns it. */
	KTEST_EXPECT(t, WAIT_FOR(atomic_read(&h.mm->mm_users) == 0));
	KTEST_EXPECT(t, READ_ONCE(h.mm->owner) == nullptr);
	mmdrop(h.mm);
	put_task_struct(h.thread);
}

KTEST(exit, an_address_space_owner_that_leaves_hands_it_on)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(leave_address_space, t));
}

/* ---- what the wait calls write to user memory ---- */

struct user_report {
	struct siginfo info;
	struct rusage ru;
	int status;
};

static void wait_calls_write_user_memory(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};
	struct user_report seen;
	struct user_report __user *u;
	unsigned long addr;
	pid_t nr;

	arch_pick_mmap_layout(mm, &stack);
	addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	u = (struct user_report __user *)addr;
	/* A kernel thread's children reap themselves; this one waits. */
	spin_lock_irq(&current->sighand->siglock);
	current->sighand->action[SIGCHLD - 1].sa_handler = SIG_DFL;
	spin_unlock_irq(&current->sighand->siglock);

	/* A refused request still clears the six fields, and only those. */
	memset(&seen, 0xa5, sizeof(seen));
	KTEST_ASSERT(t, !copy_to_user(u, &seen, sizeof(seen)));
	KTEST_EXPECT_EQ(t, __do_sys_waitid(IDTYPE_PID, 0, &u->info, WOPT_EXITED, nullptr), -EINVAL);
	KTEST_ASSERT(t, !copy_from_user(&seen, u, sizeof(seen)));
	KTEST_EXPECT(t, !seen.info.si_signo && !seen.info.si_errno && !seen.info.si_code && !seen.info.si_pid &&
				!seen.info.si_uid && !seen.info.si_status);
	KTEST_EXPECT_EQ(t, seen.info._si_pad[3], (int)0xa5a5a5a5);
	KTEST_EXPECT_EQ(t, seen.info._si_pad[7], (int)0xa5a5a5a5);

	/* A report: the child-signal record and the usage. */
	nr = ktest_spawn(end_with, (void *)0x0300, SIGCHLD);
	KTEST_ASSERT(t, nr > 0);
	KTEST_EXPECT_EQ(t, __do_sys_waitid(IDTYPE_PID, nr, &u->info, WOPT_EXITED | WOPT_NOWAIT, &u->ru), 0);
	KTEST_ASSERT(t, !copy_from_user(&seen, u, sizeof(seen)));
	KTEST_EXPECT_EQ(t, seen.info.si_signo, SIGCHLD);
	KTEST_EXPECT_EQ(t, seen.info.si_code, CLD_EXITED);
	KTEST_EXPECT_EQ(t, seen.info.si_pid, nr);
	KTEST_EXPECT_EQ(t, seen.info.si_status, 3);
	KTEST_EXPECT(t, seen.ru.ru_utime.tv_usec >= 0 && seen.ru.ru_utime.tv_usec < 1000000);
	KTEST_EXPECT_EQ(t, seen.ru.ru_nswap, 0);

	/* wait4 stores the status word, and reaps. */
	KTEST_EXPECT_EQ(t, __do_sys_wait4(nr, &u->status, 0, &u->ru), nr);
	KTEST_ASSERT(t, !copy_from_user(&seen, u, sizeof(seen)));
	KTEST_EXPECT_EQ(t, seen.status, 0x0300);
	KTEST_EXPECT_EQ(t, __do_sys_wait4(nr, &u->status, WOPT_NOHANG, nullptr), -ECHILD);
}

KTEST(exit, wait_calls_write_their_reports_to_user_memory)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(wait_calls_write_user_memory, t));
}

} // namespace exit_ktest
