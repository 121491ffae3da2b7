/* Kernel threads: created by kthreadd on request, started asleep, and
 * stopped or parked on request. */
#pragma once

#include <korvu/err.h>
#include <korvu/stdarg.h>
#include <korvu/sched.h>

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
