/* A task's I/O context: its I/O priority, shared by the tasks that
 * cloned with CL_IO. The task's pointer changes under task_lock. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/list.h>
#include <korvu/radix-tree.h>
#include <korvu/rcupdate.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>
#include <korvu/workqueue.h>

struct task_struct;
struct request_queue;
struct kmem_cache;

/* Bits of io_cq::flags. */
enum {
	ICQ_EXITED = 1 << 2,	/* the scheduler's exit_icq has run */
	ICQ_DESTROYED = 1 << 3, /* unlinked; freed after a grace period */
};

/* The link between a context and one queue whose scheduler keeps
 * per-process state: the first part of the scheduler's own record. */
struct io_cq {
	struct request_queue *q;
	struct io_context *ioc;
	union {
		struct list_head q_node; /* in the queue's icq_list */
		struct kmem_cache *__rcu_icq_cache;
	};
	union {
		struct hlist_node ioc_node; /* in the context's icq_list */
		struct rcu_head __rcu_head;
	};
	unsigned int flags;
};

struct io_context {
	atomic_long_t refcount; /* references */
	atomic_t active_ref;    /* tasks using it */
	unsigned short ioprio;
	/* Guards the records below; taken after a queue's queue_lock. */
	spinlock_t lock;
	struct radix_tree_root icq_tree; /* records by queue id */
	struct io_cq __rcu *icq_hint;	 /* the last record found */
	struct hlist_head icq_list;
	struct work_struct release_work;
};

/* I/O priority values: class in bits 13-15, hint in 3-12, level in 0-2. */
enum : unsigned short {
	IOPRIO_CLASS_NONE = 0,
	IOPRIO_CLASS_RT = 1,
	IOPRIO_CLASS_BE = 2,
	IOPRIO_CLASS_IDLE = 3,
	IOPRIO_CLASS_INVALID = 7,
};
enum { IOPRIO_WHO_PROCESS = 1, IOPRIO_WHO_PGRP = 2, IOPRIO_WHO_USER = 3 };
constexpr unsigned IOPRIO_CLASS_SHIFT = 13;
constexpr unsigned IOPRIO_NR_LEVELS = 8;
constexpr unsigned short IOPRIO_PRIO_VALUE(unsigned cls, unsigned level)
{
	return (unsigned short)((cls << IOPRIO_CLASS_SHIFT) | level);
}
constexpr unsigned IOPRIO_PRIO_CLASS(unsigned ioprio) { return (ioprio >> IOPRIO_CLASS_SHIFT) & 7; }
constexpr unsigned IOPRIO_PRIO_LEVEL(unsigned ioprio) { return ioprio & 7; }

static inline void get_io_context(struct io_context *ioc)
{
	atomic_long_inc(&ioc->refcount);
}

extern "C" {
/* A zeroed context with both counts 1 and no priority, or NULL. */
struct io_context *alloc_io_context(gfp_t gfp_flags, int node);
void put_io_context(struct io_context *ioc);
/* Detaches the context from an exiting task and drops its reference. */
void exit_io_context(struct task_struct *task);
/* Gives a new child its parent's context (CL_IO) or a copy of its
 * priority; 0 or -ENOMEM. */
int __copy_io(unsigned long clone_flags, struct task_struct *tsk);
/* Sets the task's priority, making its context if it has none; 0, -EPERM,
 * -ENOMEM or a security module's refusal. */
int set_task_ioprio(struct task_struct *task, int ioprio);
/* 0, or -EPERM / -EINVAL for a priority the caller may not use. */
int ioprio_check_cap(int ioprio);
/* The task's priority, derived from its scheduling class and nice level
 * when its context sets none. */
int __get_task_ioprio(struct task_struct *p);
long __do_sys_ioprio_set(int which, int who, int ioprio);
long __do_sys_ioprio_get(int which, int who);
/* The current task's record for the queue, made when missing, with a
 * reference on the context for the caller; NULL when none can be made. */
struct io_cq *ioc_find_get_icq(struct request_queue *q);
/* The current task's record for the queue, or NULL; the caller holds the
 * queue's queue_lock. */
struct io_cq *ioc_lookup_icq(struct request_queue *q);
/* Destroys every record of the queue (its scheduler is going). */
void ioc_clear_queue(struct request_queue *q);
}
