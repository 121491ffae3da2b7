/* Creating tasks: the arguments of a clone. */
#pragma once

#include <korvu/rwlock.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>

struct cgroup;
struct css_set;

struct kernel_clone_args {
	u64 flags;
	int *pidfd;
	int *child_tid;
	int *parent_tid;
	const char *name;
	int exit_signal;
	u32 kthread : 1;
	u32 io_thread : 1;
	u32 user_worker : 1;
	u32 no_files : 1;
	unsigned long stack;
	unsigned long stack_size;
	unsigned long tls;
	/* One requested number per PID-namespace level, innermost first. */
	pid_t *set_tid;
	size_t set_tid_size;
	int cgroup;
	int idle;
	int (*fn)(void *);
	void *fn_arg;
	struct cgroup *cgrp;
	struct css_set *cset;
	unsigned int kill_seq;
};

struct clone_args;
struct mm_struct;
struct rusage;
struct waitid_info;
struct kmem_cache;
struct pid;

extern "C" {
/* Guards the task list and parentage. */
extern rwlock_t tasklist_lock;
extern int nr_threads;
extern unsigned long total_forks;
extern int max_threads;
extern int unprivileged_userns_clone;

struct task_struct *copy_process(struct pid *pid, int trace, int node, struct kernel_clone_args *args);
pid_t kernel_clone(struct kernel_clone_args *args);
struct task_struct *create_io_thread(int (*fn)(void *), void *arg, int node);
int clone_flags_check(u64 clone_flags);
int copy_clone_args_from_user(struct kernel_clone_args *kargs, const struct clone_args __user *uargs, size_t usize);
bool clone3_args_valid(struct kernel_clone_args *kargs);
long ksys_clone(unsigned long clone_flags, unsigned long newsp, int __user *parent_tidptr,
		int __user *child_tidptr, unsigned long tls);
long ksys_clone3(struct clone_args __user *uargs, size_t size);
long ksys_fork(void);
long ksys_vfork(void);
long ksys_set_tid_address(int __user *tidptr);
int ksys_unshare(u64 unshare_flags);
int unshare_files(void);
void free_task(struct task_struct *tsk);
void put_task_struct_rcu_user(struct task_struct *task);
void release_task(struct task_struct *p);
void mm_update_next_owner(struct mm_struct *mm);
long kernel_waitid(int which, pid_t upid, struct waitid_info *infop, int options, struct rusage *ru);
long kernel_wait4(pid_t upid, int __user *stat_addr, int options, struct rusage *ru);
int kernel_wait(pid_t pid, int *stat);
void put_task_stack(struct task_struct *tsk);
/* Whether the caller is the only user of its address space: the one
 * live thread of its group, with no other process sharing the memory. */
bool current_is_single_threaded(void);
int nr_processes(void);
typedef int (*proc_visitor)(struct task_struct *p, void *data);
void walk_process_tree(struct task_struct *top, proc_visitor visitor, void *data);
void fork_init(void);
extern struct kmem_cache *signal_cachep;
extern struct kmem_cache *sighand_cachep;
struct sighand_struct;
void __cleanup_sighand(struct sighand_struct *sighand);
int copy_thread(struct task_struct *p, const struct kernel_clone_args *args);
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
void ret_from_fork(struct task_struct *prev, struct pt_regs *regs, int (*fn)(void *), void *fn_arg);
void exit_thread(struct task_struct *tsk);
void sched_cgroup_fork(struct task_struct *p);
}

#define for_each_process_thread(p) list_for_each_entry(p, &init_task.tasks, tasks)

/* The task's own lock over mm, fs, files, nsproxy, vfork_done and comm. */
static inline void task_lock(struct task_struct *p) { spin_lock(&p->alloc_lock); }
static inline void task_unlock(struct task_struct *p) { spin_unlock(&p->alloc_lock); }

/* The task's kernel stack with a reference, or NULL once it is gone (a
 * dead task's stack is freed before its record). */
static inline void *try_get_task_stack(struct task_struct *tsk)
{
	return refcount_inc_not_zero(&tsk->stack_refcount) ? task_stack_page(tsk) : nullptr;
}
