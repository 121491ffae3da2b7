/* Sets of pids that tracing is restricted to or excluded from: a sparse
 * three-level bitmap whose blocks come from small caches, so testing and
 * setting never allocate and run in any context. */
#pragma once

#include <korvu/irq_work.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>

struct seq_file;
struct task_struct;

#define PID_LIST_UPPER_MAX 256
#define PID_LIST_CHUNK_SIZE 2048
#define PID_LIST_CACHE_TARGET 6
#define PID_LIST_REFILL_LEVEL 2
/* 30 bits: 8 upper, 8 middle, 14 lower. */
#define PID_LIST_MAX ((1U << 30) - 1)

union upper_chunk {
	union upper_chunk *next; /* while cached */
	union lower_chunk *data[256];
};

union lower_chunk {
	union lower_chunk *next; /* while cached */
	unsigned long data[PID_LIST_CHUNK_SIZE / sizeof(unsigned long)];
};

static_assert(sizeof(union upper_chunk) == PID_LIST_CHUNK_SIZE);
static_assert(sizeof(union lower_chunk) == PID_LIST_CHUNK_SIZE);

struct trace_pid_list {
	raw_spinlock_t lock;
	struct irq_work refill_irqwork;
	union upper_chunk *upper[PID_LIST_UPPER_MAX];
	union upper_chunk *upper_list;
	union lower_chunk *lower_list;
	int free_upper_chunks;
	int free_lower_chunks;
};

extern "C" {
struct trace_pid_list *trace_pid_list_alloc(void);
void trace_pid_list_free(struct trace_pid_list *pid_list);
bool trace_pid_list_is_set(struct trace_pid_list *pid_list, unsigned int pid);
int trace_pid_list_set(struct trace_pid_list *pid_list, unsigned int pid);
int trace_pid_list_clear(struct trace_pid_list *pid_list, unsigned int pid);
int trace_pid_list_next(struct trace_pid_list *pid_list, unsigned int pid, unsigned int *next);
int trace_pid_list_first(struct trace_pid_list *pid_list, unsigned int *next);
/* Refills the caches up to their target (the list's irq work). */
void pid_list_refill_irq(struct irq_work *iwork);

/* The filters over those sets. */
bool trace_find_filtered_pid(struct trace_pid_list *filtered_pids, int search_pid);
bool trace_ignore_this_task(struct trace_pid_list *filtered_pids, struct trace_pid_list *filtered_no_pids,
			    struct task_struct *task);
void trace_filter_add_remove_task(struct trace_pid_list *pid_list, struct task_struct *self,
				  struct task_struct *task);
void *trace_pid_next(struct trace_pid_list *pid_list, void *v, loff_t *pos);
void *trace_pid_start(struct trace_pid_list *pid_list, loff_t *pos);
int trace_pid_show(struct seq_file *m, void *v);
int trace_pid_write(struct trace_pid_list *filtered_pids, struct trace_pid_list **new_pid_list,
		    const char __user *ubuf, size_t cnt);
}
