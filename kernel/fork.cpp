// Creating tasks: copy_process builds a task as a copy of the caller,
// sharing or copying each per-task record as the clone flags say, and
// kernel_clone wakes it; every kernel thread, user-mode thread and idle
// task comes from here.
//
// Set-up runs in a fixed order and a failure undoes in exactly the reverse
// order (the bad_fork_* ladder). The child becomes visible to the task
// list and PID lookups at one point, under tasklist_lock, and nothing can
// fail after that.
//
// A signal sent to a process group, a session or every process while a
// fork runs is collected on the caller's stack (a multiprocess_signals
// record on the parent's signal record) and becomes the new process's
// pending shared set, so that no member of the group misses it; a new
// thread joins a group stop in progress.
// Until performance events: their step of fork is left out.
// Kernel stacks come from the page allocator (16 KiB, physically
// contiguous) rather than being mapped in the virtual-allocation area, and
// a freed stack goes straight back to it: no per-processor stack cache
// keeps pages that the allocator's own draining cannot see.
#include <arch/fpu/sched.h>
#include <arch/page_types.h>
#include <korvu/audit.h>
#include <korvu/cn_proc.h>
#include <korvu/livepatch.h>
#include <korvu/security.h>
#include <korvu/cgroup.h>
#include <korvu/completion.h>
#include <korvu/cred.h>
#include <korvu/delayacct.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/fs_struct.h>
#include <korvu/futex.h>
#include <korvu/io_uring.h>
#include <korvu/iocontext.h>
#include <korvu/sem.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/kthread.h>
#include <korvu/memblock.h>
#include <korvu/mempolicy.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/mmzone.h>
#include <korvu/nsproxy.h>
#include <korvu/percpu.h>
#include <korvu/pid.h>
#include <korvu/bpf.h>
#include <korvu/pid_namespace.h>
#include <korvu/pidfs.h>
#include <korvu/random.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/rseq.h>
#include <korvu/perf_event.h>
#include <korvu/posix-timers.h>
#include <korvu/ptrace.h>
#include <korvu/seccomp.h>
#include <korvu/sched/mm.h>
#include <korvu/sched/cputime.h>
#include <korvu/sched/user.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/signalfd.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/task_io_accounting_ops.h>
#include <korvu/taskstats.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <korvu/vmstat.h>
#include <uapi/korvu/resource.h>
#include <uapi/korvu/sched.h>
#include <korvu/syscalls.h>
#include <korvu/tty.h>
#include <korvu/ftrace.h>
#include <trace/events/sched.h>

#define THREAD_SIZE_ORDER 2
#define THREAD_STACK_PAGES (THREAD_SIZE / PAGE_SIZE)
static_assert((PAGE_SIZE << THREAD_SIZE_ORDER) == THREAD_SIZE);
#define MIN_THREADS 20
#define MAX_THREADS 0x3fffffff
/* Initial dirty-page throttling pause, in pages. */
#define NR_DIRTIED_PAUSE_START 32

static struct kmem_cache *task_struct_cachep;


/* Thread-group leaders created on this processor, minus those released. */
DEFINE_PER_CPU(unsigned long, process_counts);

/* The alternate signal stack is off. */
#define SS_DISABLE 2

static void copy_comm(char *comm, const char *name)
{
	memset(comm, 0, TASK_COMM_LEN);
	strscpy(comm, name, TASK_COMM_LEN);
}

/* A fresh stack canary: random, with a zero low byte so that string
 * overflows stop at it. */
static unsigned long get_random_canary(void)
{
	return (unsigned long)get_random_u64() & ~0xffUL;
}

extern "C" {

/* Tasks with a PID; changed under tasklist_lock. */
int nr_threads;
unsigned long total_forks;
int max_threads;

void set_task_stack_end_magic(struct task_struct *tsk) { *end_of_stack(tsk) = STACK_END_MAGIC; }

void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec)
{
	task_lock(tsk);
	copy_comm(tsk->comm, buf);
	task_unlock(tsk);
}

char *__get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk)
{
	task_lock(tsk);
	strscpy(buf, tsk->comm, buf_size);
	task_unlock(tsk);
	return buf;
}

struct task_struct *find_task_by_pid(pid_t nr)
{
	struct task_struct *p;

	rcu_read_lock();
	p = find_task_by_pid_ns(nr, &init_pid_ns);
	rcu_read_unlock();
	return p;
}

} // extern "C"

/* ---- kernel stacks ---- */

/* Each page of the stack counts to its node and, once charged, to its
 * group. */
static void account_kernel_stack(struct task_struct *tsk, int account)
{
	struct page *page = virt_to_page(tsk->stack);
	unsigned long flags;

	for (unsigned int i = 0; i < THREAD_STACK_PAGES; i++) {
		local_irq_save(flags);
		__mod_lruvec_kmem_state(page_address(page + i), NR_KERNEL_STACK_KB, account * (int)(PAGE_SIZE / 1024));
		local_irq_restore(flags);
	}
}

static void memcg_uncharge_stack_pages(struct page *page, unsigned int nr)
{
	for (unsigned int i = 0; i < nr; i++)
		memcg_kmem_uncharge_page(page + i, 0);
}

/* The stack's pages are charged one by one to the forking task's group
 * (the block is not compound, so each page carries its own charge). */
static int memcg_charge_stack_pages(struct page *page)
{
	for (unsigned int i = 0; i < THREAD_STACK_PAGES; i++) {
		if (memcg_kmem_charge_page(page + i, GFP_KERNEL, 0)) {
			memcg_uncharge_stack_pages(page, i);
			return -ENOMEM;
		}
	}
	return 0;
}

static int alloc_thread_stack_node(struct task_struct *tsk, int node)
{
	struct page *page = alloc_pages_node(node, GFP_KERNEL | __GFP_ZERO, THREAD_SIZE_ORDER);

	if (!page)
		return -ENOMEM;
	if (memcg_charge_stack_pages(page)) {
		__free_pages(page, THREAD_SIZE_ORDER);
		return -ENOMEM;
	}
	tsk->stack_vm_area = nullptr;
	tsk->stack = page_address(page);
	return 0;
}

static void release_task_stack(struct task_struct *tsk)
{
	if (WARN_ON(READ_ONCE(tsk->__state) != TASK_DEAD))
		return;
	account_kernel_stack(tsk, -1);
	memcg_uncharge_stack_pages(virt_to_page(tsk->stack), THREAD_STACK_PAGES);
	free_pages((unsigned long)tsk->stack, THREAD_SIZE_ORDER);
	tsk->stack = nullptr;
}

extern "C" {

void put_task_stack(struct task_struct *tsk)
{
	if (refcount_dec_and_test(&tsk->stack_refcount))
		release_task_stack(tsk);
}

/* ---- task records ---- */

void free_task(struct task_struct *tsk)
{
	WARN_ON_ONCE(refcount_read(&tsk->stack_refcount) != 0);
	if (tsk->flags & PF_KTHREAD)
		free_kthread_struct(tsk);
	release_user_cpus_ptr(tsk);
	ftrace_graph_exit_task(tsk);
	__io_uring_free(tsk);
	delayacct_tsk_free(tsk);
	kmem_cache_free(task_struct_cachep, tsk);
}

static void __delayed_free_task(struct rcu_head *rhp) { free_task(container_of(rhp, struct task_struct, rcu)); }

} // extern "C"

static void free_signal_struct(struct signal_struct *sig)
{
	taskstats_tgid_free(sig);
	kmem_cache_free(signal_cachep, sig);
}

extern "C" void __cleanup_sighand(struct sighand_struct *sighand)
{
	if (refcount_dec_and_test(&sighand->count)) {
		/* Epoll items hooked on its queue unhook first; the cache is
		 * type-safe under RCU, as their removal requires. */
		signalfd_cleanup(sighand);
		kmem_cache_free(sighand_cachep, sighand);
	}
}

static void put_signal_struct(struct signal_struct *sig)
{
	if (refcount_dec_and_test(&sig->sigcnt))
		free_signal_struct(sig);
}

extern "C" {

void __put_task_struct(struct task_struct *tsk)
{
	WARN_ON(!tsk->exit_state);
	WARN_ON(refcount_read(&tsk->usage));
	WARN_ON(tsk == current);
	cgroup_free(tsk);
	bpf_task_storage_free(tsk);
	security_task_free(tsk);
	exit_creds(tsk);
	if (tsk->signal && tsk->signal != &init_signals)
		put_signal_struct(tsk->signal);
	free_task(tsk);
}

void __put_task_struct_rcu_cb(struct rcu_head *rhp) { __put_task_struct(container_of(rhp, struct task_struct, rcu)); }

/* Depth-first over the descendants of top's group: a visitor's positive
 * result descends into that child's group, a negative one ends the walk. */
void walk_process_tree(struct task_struct *top, proc_visitor visitor, void *data)
{
	struct task_struct *leader, *parent, *child;
	int res;

	read_lock(&tasklist_lock);
	leader = top = top->group_leader;
down:
	/* Over every thread of leader's group, over each one's children. */
	parent = list_first_entry(&leader->signal->thread_head, struct task_struct, thread_node);
	for (;;) {
		child = list_first_entry(&parent->children, struct task_struct, sibling);
		while (&child->sibling != &parent->children) {
			res = visitor(child, data);
			if (res < 0)
				goto out;
			if (res > 0) {
				leader = child;
				goto down;
			}
up:
			child = list_next_entry(child, sibling);
		}
		parent = list_next_entry(parent, thread_node);
		if (&parent->thread_node == &leader->signal->thread_head)
			break;
	}
	/* A group done: back to where its leader hangs in its parent's. */
	if (leader != top) {
		child = leader;
		parent = child->real_parent;
		leader = parent->group_leader;
		goto up;
	}
out:
	read_unlock(&tasklist_lock);
}

int nr_processes(void)
{
	unsigned long total = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		total += per_cpu(process_counts, cpu);
	return (int)total;
}

} // extern "C"

/* The child shares the caller's filter chain and mode. Caller holds its
 * siglock, so that no filter is attached or synchronised meanwhile. */
static void copy_seccomp(struct task_struct *p)
{
	lockdep_assert_held(&current->sighand->siglock);
	get_seccomp_filter(current);
	p->seccomp.mode = current->seccomp.mode;
	p->seccomp.filter = current->seccomp.filter;
	atomic_set(&p->seccomp.filter_count, atomic_read(&current->seccomp.filter_count));
	if (task_no_new_privs(current))
		task_set_no_new_privs(p);
	if (p->seccomp.mode != SECCOMP_MODE_DISABLED)
		set_task_syscall_work(p, SYSCALL_WORK_BIT_SECCOMP);
	else
		clear_task_syscall_work(p, SYSCALL_WORK_BIT_SECCOMP);
}

static struct task_struct *dup_task_struct(struct task_struct *orig, int node)
{
	struct task_struct *tsk;
	int err;

	tsk = (struct task_struct *)kmem_cache_alloc_node(task_struct_cachep, GFP_KERNEL, node);
	if (!tsk)
		return nullptr;
	err = arch_dup_task_struct(tsk, orig);
	if (err)
		goto free_tsk;
	err = dup_user_cpus_ptr(tsk, orig, node);
	if (err)
		goto free_tsk;
	err = alloc_thread_stack_node(tsk, node);
	if (err)
		goto free_user_mask;
	refcount_set(&tsk->stack_refcount, 1);
	account_kernel_stack(tsk, 1);

	clear_tsk_thread_flag(tsk, TF_RESCHED);
	/* The filter chain is shared later, under siglock; user dispatch and
	 * hardware breakpoints belong to the parent thread alone. */
	tsk->seccomp.filter = nullptr;
	clear_task_syscall_work(tsk, SYSCALL_WORK_BIT_SYSCALL_USER_DISPATCH);
	tsk->perf_event_ctxp = nullptr;
	/* The parent's BPF storage stays the parent's. */
	RCU_INIT_POINTER(tsk->bpf_storage, nullptr);
	tsk->delays = nullptr;
	set_task_stack_end_magic(tsk);
	tsk->stack_canary = get_random_canary();
	if (orig->cpus_ptr == &orig->cpus_mask)
		tsk->cpus_ptr = &tsk->cpus_mask;
	/* One rcu_users for the task's visibility, one for the scheduler;
	 * one usage reference stands for both. */
	refcount_set(&tsk->rcu_users, 2);
	refcount_set(&tsk->usage, 1);
	tsk->worker_private = nullptr;
	tsk->wake_q.next = nullptr;
	/* The private splice pipe is the parent's own. */
	tsk->splice_pipe = nullptr;
	tsk->thread_info.flags = 0;
	tsk->cpus_read_depth = 0;
	lockdep_init_task(tsk);
	return tsk;

free_user_mask:
	release_user_cpus_ptr(tsk);
free_tsk:
	kmem_cache_free(task_struct_cachep, tsk);
	return nullptr;
}

/* ---- the records a child shares or copies ---- */

static int copy_files(u64 clone_flags, struct task_struct *tsk, bool no_files)
{
	struct files_struct *oldf = current->files, *newf;

	/* A background thread may have none. */
	if (!oldf)
		return 0;
	if (no_files) {
		tsk->files = nullptr;
		return 0;
	}
	if (clone_flags & CL_SHARE_FILES) {
		atomic_inc(&oldf->count);
		return 0;
	}
	newf = dup_fd(oldf, nullptr);
	if (IS_ERR(newf))
		return PTR_ERR(newf);
	tsk->files = newf;
	return 0;
}

/* The child of a task with an I/O context shares it (CL_IO) or gets a copy
 * of its priority. */
static int copy_io(u64 clone_flags, struct task_struct *tsk)
{
	if (!current->io_context)
		return 0;
	return __copy_io((unsigned long)clone_flags, tsk);
}

static int copy_fs(u64 clone_flags, struct task_struct *tsk)
{
	struct fs_struct *fs = current->fs;

	if (clone_flags & CL_SHARE_FS) {
		spin_lock(&fs->lock);
		if (fs->in_exec) {
			spin_unlock(&fs->lock);
			return -EAGAIN;
		}
		fs->users++;
		spin_unlock(&fs->lock);
		return 0;
	}
	tsk->fs = copy_fs_struct(fs);
	if (!tsk->fs)
		return -ENOMEM;
	return 0;
}

static int copy_sighand(u64 clone_flags, struct task_struct *tsk)
{
	struct sighand_struct *sig;

	if (clone_flags & CL_SHARE_SIGHAND) {
		refcount_inc(&current->sighand->count);
		return 0;
	}
	sig = (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
	RCU_INIT_POINTER(tsk->sighand, sig);
	if (!sig)
		return -ENOMEM;
	refcount_set(&sig->count, 1);
	spin_lock_irq(&current->sighand->siglock);
	memcpy(sig->action, current->sighand->action, sizeof(sig->action));
	spin_unlock_irq(&current->sighand->siglock);
	/* Handlers reset to the default; ignored signals stay ignored. */
	if (clone_flags & CL_CLEAR_SIGHAND) {
		for (struct k_sigaction &ka : sig->action) {
			if (ka.sa_handler != SIG_IGN)
				ka.sa_handler = SIG_DFL;
			ka.sa_flags = 0;
			sigemptyset(&ka.sa_mask);
		}
	}
	return 0;
}

static int copy_signal(u64 clone_flags, struct task_struct *tsk)
{
	struct signal_struct *sig;

	if (clone_flags & CL_THREAD)
		return 0;
	sig = (struct signal_struct *)kmem_cache_zalloc(signal_cachep, GFP_KERNEL);
	tsk->signal = sig;
	if (!sig)
		return -ENOMEM;
	refcount_set(&sig->sigcnt, 1);
	sig->nr_threads = 1;
	sig->quick_threads = 1;
	atomic_set(&sig->live, 1);
	INIT_LIST_HEAD(&sig->thread_head);
	list_add_tail(&tsk->thread_node, &sig->thread_head);
	init_waitqueue_head(&sig->wait_chldexit);
	sig->curr_target = tsk;
	init_sigpending(&sig->shared_pending);
	INIT_HLIST_HEAD(&sig->multiprocess);
	INIT_LIST_HEAD(&sig->posix_timers);
	seqlock_init(&sig->stats_lock);
	task_lock(current->group_leader);
	memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
	task_unlock(current->group_leader);
	/* The CPU limit is a process CPU timer from the start. */
	posix_cputimers_group_init(&sig->posix_cputimers, READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_cur));
	hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sig->real_timer.function = it_real_fn;
	sig->oom_score_adj = current->signal->oom_score_adj;
	sig->oom_score_adj_min = current->signal->oom_score_adj_min;
	tty_audit_fork(sig);
	mutex_init(&sig->cred_guard_mutex);
	init_rwsem(&sig->exec_update_lock);
	return 0;
}

static int copy_mm(u64 clone_flags, struct task_struct *tsk)
{
	struct mm_struct *mm, *oldmm = current->mm;

	tsk->min_flt = tsk->maj_flt = 0;
	tsk->nvcsw = tsk->nivcsw = 0;
	tsk->mm = nullptr;
	tsk->active_mm = nullptr;
	/* A kernel thread, or the child of one, has no address space. */
	if (!oldmm)
		return 0;
	if (clone_flags & CL_SHARE_VM) {
		mmget(oldmm);
		mm = oldmm;
	} else {
		mm = dup_mm(tsk, oldmm);
		if (!mm)
			return -ENOMEM;
	}
	tsk->mm = mm;
	tsk->active_mm = mm;
	sched_mm_cid_fork(tsk);
	return 0;
}

static void release_child_mm(struct task_struct *p)
{
	if (!p->mm)
		return;
	if (p->mm->owner == p)
		p->mm->owner = nullptr;
	mmput(p->mm);
}

extern "C" {

struct task_struct *copy_process(struct pid *pid, int trace, int node, struct kernel_clone_args *args)
{
	const u64 clone_flags = args->flags;
	struct multiprocess_signals delayed;
	struct file *pidfile = nullptr;
	struct task_struct *p;
	unsigned long flags;
	int pidfd = -1;
	int retval;

	retval = clone_flags_check(clone_flags);
	if (retval)
		return (struct task_struct *)ERR_PTR(retval);
	/* From here a group-wide signal is collected for the child; one that
	 * arrived first is handled first: the call restarts. */
	sigemptyset(&delayed.signal);
	INIT_HLIST_NODE(&delayed.node);
	spin_lock_irq(&current->sighand->siglock);
	if (!(clone_flags & CL_THREAD))
		hlist_add_head(&delayed.node, &current->signal->multiprocess);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
	retval = -ERESTARTNOINTR;
	if (task_sigpending(current))
		goto fork_out;

	retval = -ENOMEM;
	p = dup_task_struct(current, node);
	if (!p)
		goto fork_out;
	ftrace_graph_init_task(p);
	p->flags &= ~PF_KTHREAD;
	if (args->kthread)
		p->flags |= PF_KTHREAD;
	if (args->user_worker) {
		/* Only SIGKILL and SIGSTOP reach a worker. */
		p->flags |= PF_USER_WORKER;
		siginitsetinv(&p->blocked, sigmask(SIGKILL) | sigmask(SIGSTOP));
	}
	if (args->io_thread)
		p->flags |= PF_IO_WORKER;
	if (args->name)
		copy_comm(p->comm, args->name);

	p->set_child_tid = (clone_flags & CL_CHILD_SETTID) ? args->child_tid : nullptr;
	p->clear_child_tid = (clone_flags & CL_CHILD_CLEARTID) ? args->child_tid : nullptr;
	/* A thread has no restartable-sequence area until it registers its
	 * own; a process with its own memory keeps its parent's (same address,
	 * its own copy). */
	if (clone_flags & CL_SHARE_VM)
		rseq_execve(p);
	p->pagefault_disabled = 0;
	/* Return hooks belong to the parent's stack; a live-patch transition
	 * sees the child where it sees the parent. */
	init_llist_head(&p->rethooks);
	klp_copy_process(p);
	/* Ring contexts are per task: the child makes its own on first use. */
	p->io_uring = nullptr;
	p->rcu_read_lock_nesting = 0;
	p->rcu_read_unlock_special.s = 0;
	INIT_LIST_HEAD(&p->rcu_node_entry);
	p->rcu_blocked_node = nullptr;
	p->rcu_tasks_holdout = false;
	p->rcu_tasks_idle_cpu = -1;
	INIT_LIST_HEAD(&p->rcu_tasks_holdout_list);
	INIT_LIST_HEAD(&p->rcu_tasks_exit_list);
	p->trc_reader_nesting = 0;
	p->trc_ipi_to_cpu = -1;
	p->trc_reader_special.s = 0;
	INIT_LIST_HEAD(&p->trc_holdout_list);
	INIT_LIST_HEAD(&p->trc_blkd_node);
	raw_spin_lock_init(&p->pi_lock);
	p->pi_waiters = RB_ROOT_CACHED;
	p->pi_top_task = nullptr;
	p->pi_blocked_on = nullptr;
	futex_init_task(p);
	INIT_LIST_HEAD(&p->sysvshm.shm_clist);

	retval = copy_creds(p, clone_flags);
	if (retval < 0)
		goto bad_fork_free;

	retval = -EAGAIN;
	if (is_rlimit_overlimit(p->real_cred->ucounts, UCOUNT_RLIMIT_NPROC, rlimit(RLIMIT_NPROC))) {
		if (!uid_eq(p->real_cred->user->uid, GLOBAL_ROOT_UID) && !capable(CAP_SYS_RESOURCE) &&
		    !capable(CAP_SYS_ADMIN))
			goto bad_fork_cleanup_count;
	}
	current->flags &= ~TASKF_NPROC_EXCEEDED;
	/* Racy by design: concurrent forks may all pass. */
	if (READ_ONCE(nr_threads) >= READ_ONCE(max_threads))
		goto bad_fork_cleanup_count;

	p->flags &= ~(TASKF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE | PF_NO_SETAFFINITY | PF_EXITING);
	p->flags |= TASKF_FORKNOEXEC;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	INIT_LIST_HEAD(&p->tasks);
	p->vfork_done = nullptr;
	spin_lock_init(&p->alloc_lock);
	init_sigpending(&p->pending);
	p->utime = p->stime = p->gtime = 0;
	prev_cputime_init(&p->prev_cputime);
	posix_cputimers_init(&p->posix_cputimers);
	clear_posix_cputimers_work(p);
	p->last_switch_count = 0;
	p->last_switch_time = 0;
	memset(&p->vtime, 0, sizeof(p->vtime));
	p->default_timer_slack_ns = current->timer_slack_ns;
	p->psi_flags = 0;
	p->io_context = nullptr;
	task_io_accounting_init(&p->ioac);
	p->in_iowait = 0;
	p->in_memstall = 0;
	p->in_thrashing = 0;
	delayacct_tsk_init(p);
	acct_clear_integrals(p);
	p->saved_state = TASK_RUNNING;
	p->journal_info = nullptr;
	p->exit_state = 0;
	p->exit_code = 0;

	if (args->kthread && !set_kthread_struct(p)) {
		retval = -EAGAIN;
		goto bad_fork_cleanup_count;
	}

	/* The child starts with its own copy of the parent's policy. */
	p->mempolicy = mpol_dup(p->mempolicy);
	if (IS_ERR(p->mempolicy)) {
		retval = (int)PTR_ERR(p->mempolicy);
		p->mempolicy = nullptr;
		goto bad_fork_cleanup_count;
	}

	cgroup_fork(p);
	retval = sched_fork(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_mpol;

	retval = security_task_alloc(p, clone_flags);
	if (retval)
		goto bad_fork_cleanup_policy;
	retval = audit_alloc(p);
	if (retval)
		goto bad_fork_cleanup_security;
	retval = copy_semundo(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_audit;
	retval = copy_files(clone_flags, p, args->no_files);
	if (retval)
		goto bad_fork_cleanup_semundo;
	retval = copy_fs(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_files;
	retval = copy_sighand(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_fs;
	retval = copy_signal(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_sighand;
	retval = copy_mm(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_signal;
	retval = copy_namespaces(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_mm;
	retval = copy_io(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_namespaces;
	retval = copy_thread(p, args);
	if (retval)
		goto bad_fork_cleanup_io;

	if (pid != &init_struct_pid) {
		pid = alloc_pid(p->nsproxy->pid_ns_for_children, args->set_tid, args->set_tid_size);
		if (IS_ERR(pid)) {
			retval = PTR_ERR(pid);
			goto bad_fork_cleanup_thread;
		}
	}

	/* The descriptor is made now and installed once nothing can fail. */
	if (clone_flags & CL_PIDFD) {
		retval = __pidfd_prepare(pid, (clone_flags & CL_THREAD) ? PIDFD_THREAD_FLAG : 0, &pidfile);
		if (retval < 0)
			goto bad_fork_free_pid;
		pidfd = retval;
		retval = put_user(pidfd, args->pidfd);
		if (retval)
			goto bad_fork_put_pidfd;
	}

	/* From here migrations wait until the child is on its css_set. */
	retval = cgroup_can_fork(p, args);
	if (retval)
		goto bad_fork_put_pidfd;

	p->flags &= ~PF_BLOCK_TS;
	p->plug = nullptr;
	p->bio_list = nullptr;
	/* The child starts with no stepping and no tracer's call stops. */
	user_disable_single_step(p);
	clear_task_syscall_work(p, SYSCALL_WORK_BIT_SYSCALL_TRACE);
	clear_task_syscall_work(p, SYSCALL_WORK_BIT_SYSCALL_EMU);
	/* A thread sharing the address space must not run on its parent's
	 * alternate stack; a vfork child borrows the whole context. */
	if ((clone_flags & (CL_SHARE_VM | CL_VFORK)) == CL_SHARE_VM) {
		p->sas_ss_sp = 0;
		p->sas_ss_size = 0;
		p->sas_ss_flags = SS_DISABLE;
	}
	p->pid = pid_nr(pid);
	if (clone_flags & CL_THREAD) {
		p->group_leader = current->group_leader;
		p->tgid = current->tgid;
	} else {
		p->group_leader = p;
		p->tgid = p->pid;
	}
	p->nr_dirtied = 0;
	p->nr_dirtied_pause = NR_DIRTIED_PAUSE_START;
	p->dirty_paused_when = 0;
	p->pdeath_signal = 0;
	p->task_works = nullptr;

	sched_cgroup_fork(p);
	p->start_time = ktime_get_ns();
	p->start_boottime = ktime_get_boottime_ns();

	write_lock_irqsave(&tasklist_lock, flags);
	if (clone_flags & (CL_PARENT | CL_THREAD)) {
		p->real_parent = current->real_parent;
		p->parent_exec_id = current->parent_exec_id;
		p->exit_signal = (clone_flags & CL_THREAD) ? -1 : current->group_leader->exit_signal;
	} else {
		p->real_parent = current;
		p->parent_exec_id = current->self_exec_id;
		p->exit_signal = args->exit_signal;
	}

	/* Senders of group-wide signals take the caller's siglock: with it
	 * held the collected set is complete. */
	spin_lock(&current->sighand->siglock);
	if (pid != &init_struct_pid && !(pid->numbers[pid->level].ns->pid_allocated & PIDNS_ADDING)) {
		retval = -ENOMEM;
		goto bad_fork_cancel;
	}
	if (fatal_signal_pending(current)) {
		retval = -EINTR;
		goto bad_fork_cancel;
	}

	for (int type = 0; type < PIDTYPE_MAX; type++)
		INIT_HLIST_NODE(&p->pid_links[type]);
	/* The filter chain, mode and no-new-privileges are inherited. */
	copy_seccomp(p);
	if (likely(p->pid)) {
		ptrace_init_task(p, (clone_flags & CL_PTRACE) || trace);
		p->thread_pid = pid;
		if (thread_group_leader(p)) {
			struct upid *own = &pid->numbers[pid->level];

			p->signal->pids[PIDTYPE_TGID] = pid;
			p->signal->pids[PIDTYPE_PGID] = task_pgrp(current);
			p->signal->pids[PIDTYPE_SID] = task_session(current);
			p->signal->shared_pending.signal = delayed.signal;
			/* The controlling terminal is inherited, not the leadership. */
			p->signal->tty = tty_kref_get(current->signal->tty);
			/* The first process of a namespace is its reaper and
			 * cannot be killed from inside. */
			if (own->nr == 1) {
				own->ns->child_reaper = p;
				p->signal->flags |= SG_UNKILLABLE;
			}
			p->signal->has_child_subreaper = p->real_parent->signal->has_child_subreaper ||
							 p->real_parent->signal->is_child_subreaper;
			list_add_tail(&p->sibling, &p->real_parent->children);
			list_add_tail_rcu(&p->tasks, &init_task.tasks);
			attach_pid(p, PIDTYPE_TGID);
			attach_pid(p, PIDTYPE_PGID);
			attach_pid(p, PIDTYPE_SID);
			__this_cpu_inc(process_counts);
		} else {
			current->signal->nr_threads++;
			current->signal->quick_threads++;
			atomic_inc(&current->signal->live);
			refcount_inc(&current->signal->sigcnt);
			task_join_group_stop(p);
			list_add_tail_rcu(&p->thread_node, &current->signal->thread_head);
		}
		attach_pid(p, PIDTYPE_PID);
		nr_threads++;
	}
	total_forks++;
	hlist_del_init(&delayed.node);
	spin_unlock(&current->sighand->siglock);
	write_unlock_irqrestore(&tasklist_lock, flags);

	if (pidfile)
		fd_install((unsigned int)pidfd, pidfile);
	proc_fork_connector(p);
	sched_post_fork(p);
	cgroup_post_fork(p, args);
	return p;

bad_fork_cancel:
	spin_unlock(&current->sighand->siglock);
	write_unlock_irqrestore(&tasklist_lock, flags);
	cgroup_cancel_fork(p, args);
bad_fork_put_pidfd:
	if (pidfile) {
		put_unused_fd((unsigned int)pidfd);
		fput(pidfile);
	}
bad_fork_free_pid:
	if (pid != &init_struct_pid)
		free_pid(pid);
bad_fork_cleanup_thread:
	exit_thread(p);
bad_fork_cleanup_io:
	if (p->io_context)
		exit_io_context(p);
bad_fork_cleanup_namespaces:
	exit_task_namespaces(p);
bad_fork_cleanup_mm:
	release_child_mm(p);
bad_fork_cleanup_signal:
	if (!(clone_flags & CL_THREAD))
		free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
	__cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
	exit_fs(p);
bad_fork_cleanup_files:
	exit_files(p);
bad_fork_cleanup_semundo:
	exit_sem(p);
bad_fork_cleanup_audit:
	__audit_free(p);
bad_fork_cleanup_security:
	security_task_free(p);
bad_fork_cleanup_policy:
	sched_cancel_fork(p);
bad_fork_cleanup_mpol:
	mpol_put(p->mempolicy);
bad_fork_cleanup_count:
	dec_rlimit_ucounts(p->real_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	exit_creds(p);
bad_fork_free:
	WRITE_ONCE(p->__state, TASK_DEAD);
	put_task_stack(p);
	call_rcu(&p->rcu, __delayed_free_task);
fork_out:
	spin_lock_irq(&current->sighand->siglock);
	hlist_del_init(&delayed.node);
	spin_unlock_irq(&current->sighand->siglock);
	return (struct task_struct *)ERR_PTR(retval);
}

} // extern "C"

/* The vfork parent waits until the child releases the address space; a
 * parent killed meanwhile abandons the completion on its stack. */
static int wait_for_vfork_done(struct task_struct *child, struct completion *vfork)
{
	int killed = wait_for_completion_killable(vfork);

	if (killed) {
		task_lock(child);
		child->vfork_done = nullptr;
		task_unlock(child);
	}
	put_task_struct(child);
	return killed;
}

extern "C" {

pid_t kernel_clone(struct kernel_clone_args *args)
{
	u64 clone_flags = args->flags;
	struct completion vfork;
	struct task_struct *p;
	struct pid *pid;
	pid_t nr;

	int trace = 0;

	if ((clone_flags & CL_PIDFD) && (clone_flags & CL_PARENT_SETTID) && args->pidfd == args->parent_tid)
		return -EINVAL;

	/* The event a tracer asked to see for this kind of child. */
	if (!(clone_flags & CL_UNTRACED)) {
		if (clone_flags & CL_VFORK)
			trace = PTRACE_EVENT_VFORK;
		else if (args->exit_signal != SIGCHLD)
			trace = PTRACE_EVENT_CLONE;
		else
			trace = PTRACE_EVENT_FORK;
		if (likely(!ptrace_event_enabled(current, trace)))
			trace = 0;
	}

	p = copy_process(nullptr, trace, NUMA_NO_NODE, args);
	if (IS_ERR(p))
		return PTR_ERR(p);

	pid = get_task_pid(p, PIDTYPE_PID);
	nr = pid_vnr(pid);
	if (clone_flags & CL_PARENT_SETTID)
		(void)put_user(nr, args->parent_tid);
	if (clone_flags & CL_VFORK) {
		p->vfork_done = &vfork;
		init_completion(&vfork);
		get_task_struct(p);
	}
	trace_sched_process_fork(current, p);
	wake_up_new_task(p);
	if (unlikely(trace))
		ptrace_event_pid(trace, pid);
	if (clone_flags & CL_VFORK) {
		if (!wait_for_vfork_done(p, &vfork))
			ptrace_event_pid(PTRACE_EVENT_VFORK_DONE, pid);
	}
	put_pid(pid);
	return nr;
}

pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
	struct kernel_clone_args args = {};

	args.flags = ((flags & ~CL_EXIT_SIGNAL_MASK) | CL_SHARE_VM | CL_UNTRACED);
	args.exit_signal = (int)(flags & CL_EXIT_SIGNAL_MASK);
	args.fn = fn;
	args.fn_arg = arg;
	args.name = name;
	args.kthread = 1;
	return kernel_clone(&args);
}

pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	struct kernel_clone_args args = {};

	args.flags = ((flags & ~CL_EXIT_SIGNAL_MASK) | CL_SHARE_VM | CL_UNTRACED);
	args.exit_signal = (int)(flags & CL_EXIT_SIGNAL_MASK);
	args.fn = fn;
	args.fn_arg = arg;
	return kernel_clone(&args);
}

struct task_struct *create_io_thread(int (*fn)(void *), void *arg, int node)
{
	struct kernel_clone_args args = {};

	args.flags = CL_SHARE_FS | CL_SHARE_FILES | CL_SHARE_SIGHAND | CL_THREAD | CL_SHARE_VM | CL_UNTRACED | CL_IO;
	args.exit_signal = 0;
	args.fn = fn;
	args.fn_arg = arg;
	args.io_thread = 1;
	args.user_worker = 1;
	return copy_process(nullptr, 0, node, &args);
}

/* ---- the clone family's system-call bodies ---- */

long ksys_clone(unsigned long clone_flags, unsigned long newsp, int __user *parent_tidptr,
		int __user *child_tidptr, unsigned long tls)
{
	struct kernel_clone_args args = {};

	/* The low byte is the exit signal; the upper half cannot be asked
	 * for through this call. */
	args.flags = (u32)clone_flags & ~CL_EXIT_SIGNAL_MASK;
	args.pidfd = parent_tidptr;
	args.child_tid = child_tidptr;
	args.parent_tid = parent_tidptr;
	args.exit_signal = (int)(clone_flags & CL_EXIT_SIGNAL_MASK);
	args.stack = newsp;
	args.tls = tls;
	return kernel_clone(&args);
}

long ksys_clone3(struct clone_args __user *uargs, size_t size)
{
	pid_t set_tid[MAX_PID_NS_LEVEL];
	struct kernel_clone_args kargs = {};
	int err;

	kargs.set_tid = set_tid;
	err = copy_clone_args_from_user(&kargs, uargs, size);
	if (err)
		return err;
	if (!clone3_args_valid(&kargs))
		return -EINVAL;
	return kernel_clone(&kargs);
}

long ksys_fork(void)
{
	struct kernel_clone_args args = {};

	args.exit_signal = SIGCHLD;
	return kernel_clone(&args);
}

long ksys_vfork(void)
{
	struct kernel_clone_args args = {};

	args.flags = CL_VFORK | CL_SHARE_VM;
	args.exit_signal = SIGCHLD;
	return kernel_clone(&args);
}

long ksys_set_tid_address(int __user *tidptr)
{
	current->clear_child_tid = tidptr;
	return task_pid_vnr(current);
}

static int idle_dummy(void *dummy) { return 0; }

struct task_struct *fork_idle(int cpu)
{
	struct kernel_clone_args args = {};
	struct task_struct *task;

	args.flags = CL_SHARE_VM;
	args.fn = idle_dummy;
	args.kthread = 1;
	args.idle = 1;
	task = copy_process(&init_struct_pid, 0, cpu_to_node(cpu), &args);
	if (!IS_ERR(task)) {
		task->thread_pid = &init_struct_pid;
		for (int type = PIDTYPE_TGID; type < PIDTYPE_MAX; type++)
			task->signal->pids[type] = &init_struct_pid;
		init_idle(task, cpu);
	}
	return task;
}

/* ---- start-up ---- */

static void set_max_threads(unsigned int max_threads_suggested)
{
	u64 threads;
	unsigned long nr_pages = memblock_estimated_nr_free_pages();

	/* The product below would not fit: no memory limit applies. */
	if (fls64(nr_pages) + fls64(PAGE_SIZE) > 64)
		threads = MAX_THREADS;
	else
		threads = (u64)nr_pages * PAGE_SIZE / ((u64)THREAD_SIZE * 8);
	if (threads > max_threads_suggested)
		threads = max_threads_suggested;
	max_threads = (int)clamp_t(u64, threads, MIN_THREADS, MAX_THREADS);
}

void __init fork_init(void)
{
	/* As large as the default register state needs, which the FPU code
	 * measured at boot. */
	task_struct_cachep = kmem_cache_create("task_struct", (unsigned int)arch_task_struct_size, 64,
					       SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	set_max_threads(MAX_THREADS);
	init_task.signal->rlim[RLIMIT_NPROC].rlim_cur = max_threads / 2;
	init_task.signal->rlim[RLIMIT_NPROC].rlim_max = max_threads / 2;
	init_task.signal->rlim[RLIMIT_SIGPENDING] = init_task.signal->rlim[RLIMIT_NPROC];
	for (int i = 0; i < UCOUNT_COUNTS; i++)
		init_user_ns.ucount_max[i] = max_threads / 2;
	set_userns_rlimit_max(&init_user_ns, UCOUNT_RLIMIT_NPROC, RLIM_INFINITY);
	set_userns_rlimit_max(&init_user_ns, UCOUNT_RLIMIT_MSGQUEUE, RLIM_INFINITY);
	set_userns_rlimit_max(&init_user_ns, UCOUNT_RLIMIT_SIGPENDING, RLIM_INFINITY);
	set_userns_rlimit_max(&init_user_ns, UCOUNT_RLIMIT_MEMLOCK, RLIM_INFINITY);
}



} // extern "C"

/* ---- system-call entries ---- */

SYSCALL_WRAP5(clone, ksys_clone, unsigned long, clone_flags, unsigned long, newsp, int __user *, parent_tidptr, int __user *, child_tidptr, unsigned long, tls)
SYSCALL_WRAP2(clone3, ksys_clone3, struct clone_args __user *, uargs, size_t, size)
SYSCALL_WRAP0(fork, ksys_fork)
SYSCALL_WRAP1(set_tid_address, ksys_set_tid_address, int __user *, tidptr)
SYSCALL_WRAP0(vfork, ksys_vfork)
