// Creating tasks.
//
// Provisional: kernel threads only, until processes, credentials and
// signals exist. Every task shares the kernel's address space (mm stays
// NULL), file table and file-system context, runs with the initial
// credentials, has no signal handlers and gets its PID from a counter.
// Tasks are reaped by themselves when they exit.
#include <arch/page_types.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/kthread.h>
#include <korvu/sched/cputime.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#define THREAD_SIZE_ORDER 2
static_assert((PAGE_SIZE << THREAD_SIZE_ORDER) == THREAD_SIZE);

extern "C" {

DEFINE_RWLOCK(tasklist_lock);
static pid_t last_pid;
int nr_threads = 1;

void set_task_stack_end_magic(struct task_struct *tsk) { *end_of_stack(tsk) = STACK_END_MAGIC; }

void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec)
{
	strscpy(tsk->comm, buf, sizeof(tsk->comm));
}

char *__get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk)
{
	strscpy(buf, tsk->comm, buf_size);
	return buf;
}

/* The whole record is copied: the architecture's part included. */
__weak int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
	memcpy(dst, src, sizeof(*dst));
	return 0;
}

void __put_task_struct(struct task_struct *tsk)
{
	WARN_ON(!tsk->exit_state);
	WARN_ON(tsk == current);
	free_kthread_struct(tsk);
	free_pages((unsigned long)tsk->stack, THREAD_SIZE_ORDER);
	kfree(tsk);
}

struct task_struct *find_task_by_pid(pid_t nr)
{
	struct task_struct *p, *found = nullptr;

	read_lock(&tasklist_lock);
	for_each_process_thread(p) {
		if (p->pid == nr) {
			found = p;
			break;
		}
	}
	read_unlock(&tasklist_lock);
	return found;
}

static struct task_struct *dup_task_struct(struct task_struct *orig)
{
	struct task_struct *tsk;
	void *stack;

	tsk = (struct task_struct *)kmalloc(sizeof(*tsk), GFP_KERNEL);
	if (!tsk)
		return nullptr;
	stack = (void *)__get_free_pages(GFP_KERNEL, THREAD_SIZE_ORDER);
	if (!stack) {
		kfree(tsk);
		return nullptr;
	}
	arch_dup_task_struct(tsk, orig);
	tsk->stack = stack;
	set_task_stack_end_magic(tsk);
	/* One reference for the task's life, one for its last switch-out. */
	refcount_set(&tsk->usage, 2);
	tsk->worker_private = nullptr;
	tsk->vfork_done = nullptr;
	tsk->wake_q.next = nullptr;
	tsk->thread_info.flags = 0;
	return tsk;
}

static struct task_struct *copy_process(const struct kernel_clone_args *args)
{
	u64 clone_flags = args->flags;
	struct task_struct *p, *parent;
	unsigned long flags;
	int retval;

	p = dup_task_struct(current);
	if (!p)
		return (struct task_struct *)ERR_PTR(-ENOMEM);

	p->flags &= ~(PF_IDLE | PF_NO_SETAFFINITY | PF_KTHREAD | PF_USER_WORKER | PF_WQ_WORKER | PF_EXITING);
	if (args->kthread)
		p->flags |= PF_KTHREAD;
	if (args->user_worker)
		p->flags |= PF_USER_WORKER;
	p->exit_state = 0;
	p->exit_code = 0;
	p->exit_signal = args->exit_signal;
	p->utime = p->stime = p->gtime = 0;
	prev_cputime_init(&p->prev_cputime);
	memset(&p->vtime, 0, sizeof(p->vtime));
	p->nvcsw = p->nivcsw = 0;
	p->in_iowait = 0;
	p->saved_state = TASK_RUNNING;
	p->plug = nullptr;
	p->journal_info = nullptr;
	p->pi_blocked_on = nullptr;
	p->pi_top_task = nullptr;
	p->pi_waiters = RB_ROOT_CACHED;
	raw_spin_lock_init(&p->pi_lock);
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	INIT_LIST_HEAD(&p->tasks);
	cpumask_copy(&p->cpus_mask, cpu_possible_mask);
	p->cpus_ptr = &p->cpus_mask;
	p->user_cpus_ptr = nullptr;
	p->nr_cpus_allowed = cpumask_weight(cpu_possible_mask);
	p->migration_disabled = 0;
	p->real_cred = p->cred = &init_cred;

	if (args->kthread && !set_kthread_struct(p)) {
		retval = -ENOMEM;
		goto bad_fork_free;
	}
	retval = sched_fork(clone_flags, p);
	if (retval)
		goto bad_fork_free;
	retval = copy_thread(p, args);
	if (retval)
		goto bad_fork_cleanup;
	if (args->name)
		strscpy(p->comm, args->name, sizeof(p->comm));

	write_lock_irqsave(&tasklist_lock, flags);
	p->pid = p->tgid = ++last_pid;
	p->group_leader = p;
	parent = (clone_flags & CLONE_PARENT) ? current->real_parent : current;
	p->real_parent = p->parent = parent;
	list_add_tail(&p->sibling, &parent->children);
	list_add_tail(&p->tasks, &init_task.tasks);
	nr_threads++;
	write_unlock_irqrestore(&tasklist_lock, flags);

	sched_cgroup_fork(p);
	sched_post_fork(p);
	return p;

bad_fork_cleanup:
	sched_cancel_fork(p);
bad_fork_free:
	p->exit_state = EXIT_DEAD;
	__put_task_struct(p);
	return (struct task_struct *)ERR_PTR(retval);
}

static pid_t kernel_clone(struct kernel_clone_args *args)
{
	struct task_struct *p;
	pid_t nr;

	p = copy_process(args);
	if (IS_ERR(p))
		return PTR_ERR(p);
	nr = p->pid;
	wake_up_new_task(p);
	return nr;
}

pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
	struct kernel_clone_args args = {};

	args.flags = (flags & ~CSIGNAL) & ~(u64)0;
	args.exit_signal = flags & CSIGNAL;
	args.fn = fn;
	args.fn_arg = arg;
	args.name = name;
	args.kthread = 1;
	return kernel_clone(&args);
}

pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	struct kernel_clone_args args = {};

	args.flags = flags & ~CSIGNAL;
	args.exit_signal = flags & CSIGNAL;
	args.fn = fn;
	args.fn_arg = arg;
	return kernel_clone(&args);
}

struct task_struct *fork_idle(int cpu)
{
	struct kernel_clone_args args = {};
	struct task_struct *task;

	args.flags = CLONE_VM;
	args.idle = 1;
	task = copy_process(&args);
	if (!IS_ERR(task))
		init_idle(task, cpu);
	return task;
}

} // extern "C"
