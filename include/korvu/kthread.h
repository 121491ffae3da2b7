/* Kernel threads: created by kthreadd on request, started asleep, and
 * stopped or parked on request. */
#pragma once

struct cgroup_subsys_state;

#include <korvu/err.h>
#include <korvu/list.h>
#include <korvu/lockdep_types.h>
#include <korvu/spinlock.h>
#include <korvu/stdarg.h>
#include <korvu/sched.h>
#include <korvu/timer.h>

struct cpumask;

extern "C" {
__printf(4, 5) struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
							  const char namefmt[], ...);
struct task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					     const char namefmt[], va_list args);
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
					  const char *namefmt);
void kthread_bind(struct task_struct *k, unsigned int cpu);
void kthread_bind_mask(struct task_struct *k, const struct cpumask *mask);
void kthread_set_per_cpu(struct task_struct *k, int cpu);
bool kthread_is_per_cpu(struct task_struct *k);
bool kthread_should_stop(void);
/* For a kernel thread, the io css it was associated with, or none. */
struct cgroup_subsys_state *kthread_blkcg(void);
bool kthread_should_park(void);
bool kthread_should_stop_or_park(void);
bool kthread_freezable_should_stop(bool *was_frozen);
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
void kthread_parkme(void);
int kthread_stop(struct task_struct *k);
int kthread_stop_put(struct task_struct *k);
__noreturn void kthread_exit(long result);
__noreturn void kthread_complete_and_exit(struct completion *comp, long code);
void *kthread_func(struct task_struct *k);
void *kthread_data(struct task_struct *k);
void *kthread_probe_data(struct task_struct *k);
void get_kthread_comm(char *buf, size_t buf_size, struct task_struct *tsk);
bool set_kthread_struct(struct task_struct *p);
void free_kthread_struct(struct task_struct *k);
int tsk_fork_get_node(struct task_struct *tsk);
int kthreadd(void *unused);
/* A kernel thread without an address space of its own borrows mm (user
 * copies then reach mm's memory) and gives it back. */
void kthread_use_mm(struct mm_struct *mm);
void kthread_unuse_mm(struct mm_struct *mm);
extern struct task_struct *kthreadd_task;
}

#define kthread_create(threadfn, data, namefmt, arg...) kthread_create_on_node(threadfn, data, -1, namefmt, ##arg)

/* Creates and wakes a thread. */
#define kthread_run(threadfn, data, namefmt, ...)                                              \
	({                                                                                     \
		struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
		if (!IS_ERR(__k))                                                              \
			wake_up_process(__k);                                                  \
		__k;                                                                           \
	})

/*
 * Kernel-thread workers: one thread, owned by its creator, that runs queued
 * works one at a time in queueing order. A work is used with one worker
 * only; a delayed work waits on its timer first.
 */
struct kthread_work;
typedef void (*kthread_work_func_t)(struct kthread_work *work);

/* Worker flags. */
enum {
	KTW_FREEZABLE = 1 << 0, /* the thread takes part in freezing */
};

struct kthread_worker {
	unsigned int flags;
	/* Protects the lists, current_work, task, and the worker, node and
	 * canceling fields of the works; taken with interrupts disabled, so
	 * works may be queued from interrupt and timer context. */
	raw_spinlock_t lock;
	struct list_head work_list;	    /* ready to run, in order */
	struct list_head delayed_work_list; /* timers armed */
	struct task_struct *task;
	struct kthread_work *current_work;
};

struct kthread_work {
	struct list_head node; /* empty when not queued */
	kthread_work_func_t func;
	struct kthread_worker *worker; /* last queued on */
	int canceling;		       /* cancellations in progress: no queueing */
};

struct kthread_delayed_work {
	struct kthread_work work;
	struct timer_list timer; /* function: kthread_delayed_work_timer_fn */
};

extern "C" {
void __kthread_init_worker(struct kthread_worker *worker, const char *name, struct lock_class_key *key);
__printf(2, 3) struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...);
__printf(3, 4) struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags,
								   const char namefmt[], ...);
int kthread_worker_fn(void *worker_ptr);

/* False, changing nothing, when the work is queued or being cancelled. */
bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work);
bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				unsigned long delay);
/* True when the work was pending and is now re-armed, false when it was
 * idle and is now queued. */
bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
			      unsigned long delay);
void kthread_delayed_work_timer_fn(struct timer_list *t);

/* These may sleep. */
void kthread_flush_work(struct kthread_work *work);
void kthread_flush_worker(struct kthread_worker *worker);
/* On return the work is neither queued, delayed nor running; true when it
 * was pending. */
bool kthread_cancel_work_sync(struct kthread_work *work);
bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork);
/* Runs what is queued, stops the thread and frees the worker. */
void kthread_destroy_worker(struct kthread_worker *worker);
}

#define kthread_init_worker(worker)                                      \
	do {                                                             \
		static struct lock_class_key __key;                      \
		__kthread_init_worker((worker), "(" #worker ")->lock", &__key); \
	} while (0)

#define KTHREAD_WORK_INIT(work, fn) {.node = LIST_HEAD_INIT((work).node), .func = (fn), .worker = nullptr, .canceling = 0}
#define DEFINE_KTHREAD_WORK(work, fn) struct kthread_work work = KTHREAD_WORK_INIT(work, fn)

static inline void kthread_init_work(struct kthread_work *work, kthread_work_func_t fn)
{
	INIT_LIST_HEAD(&work->node);
	work->func = fn;
	work->worker = nullptr;
	work->canceling = 0;
}

static inline void kthread_init_delayed_work(struct kthread_delayed_work *dwork, kthread_work_func_t fn)
{
	kthread_init_work(&dwork->work, fn);
	timer_setup(&dwork->timer, kthread_delayed_work_timer_fn, TIMER_IRQSAFE);
}
