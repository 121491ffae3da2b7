/* Parallel data processing: a stream of objects through a parallel step on
 * several CPUs and a serial step in submission order, and the start-up
 * splitter that runs one large job on several worker threads. */
#pragma once

#include <korvu/cpumask.h>
#include <korvu/kobject.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>
#include <korvu/workqueue.h>

#define PADATA_CPU_PARALLEL 0x01
#define PADATA_CPU_SERIAL 0x02

/* padata_instance.flags */
#define PADATA_INIT 1	 /* accepts submissions */
#define PADATA_RESET 2	 /* a generation change is in progress */
#define PADATA_INVALID 4 /* a mask has no usable online CPU */

struct parallel_data;

/* Embedded by the user in each object it submits. */
struct padata_priv {
	struct list_head list;
	struct parallel_data *pd;
	int cb_cpu;
	unsigned int seq_nr;
	int info;
	void (*parallel)(struct padata_priv *padata);
	void (*serial)(struct padata_priv *padata);
};

/* A list with its own lock: a reorder list or a serial queue's list. */
struct padata_list {
	struct list_head list;
	spinlock_t lock;
};

struct padata_serial_queue {
	struct padata_list serial;
	struct work_struct work;
	struct parallel_data *pd;
};

struct padata_cpumask {
	cpumask_var_t pcpu;  /* CPUs for parallel steps */
	cpumask_var_t cbcpu; /* CPUs for serial steps */
};

/* One generation of a shell, replaced whenever its effective CPUs
 * change; it lives on until its last object in flight is serialised. */
struct parallel_data {
	struct padata_shell *ps;
	struct padata_list __percpu *reorder_list;
	struct padata_serial_queue __percpu *squeue;
	atomic_t refcnt;
	unsigned int seq_nr;
	unsigned int processed;
	int cpu;
	struct padata_cpumask cpumask;
};

struct padata_shell {
	struct padata_instance *pinst;
	struct parallel_data __rcu *pd;
	struct parallel_data *opd;
	struct list_head list;
};

struct padata_instance {
	struct hlist_node cpuhp_node;
	struct workqueue_struct *parallel_wq;
	struct workqueue_struct *serial_wq;
	struct list_head pslist;
	struct padata_cpumask cpumask;
	cpumask_var_t validate_cpumask;
	struct kobject kobj;
	struct mutex lock; /* masks, flags changes and pslist */
	u8 flags;
};

/* A start-up job split into chunks: thread_fn(start, end, fn_arg). */
struct padata_mt_job {
	void (*thread_fn)(unsigned long start, unsigned long end, void *arg);
	void *fn_arg;
	unsigned long start;
	unsigned long size;
	unsigned long align;
	unsigned long min_chunk;
	int max_threads;
	bool numa_aware;
};

extern "C" {

struct padata_instance *padata_alloc(const char *name);
void padata_free(struct padata_instance *pinst);
struct padata_shell *padata_alloc_shell(struct padata_instance *pinst);
void padata_free_shell(struct padata_shell *ps);
int padata_do_parallel(struct padata_shell *ps, struct padata_priv *padata, int *cb_cpu);
void padata_do_serial(struct padata_priv *padata);
int padata_set_cpumask(struct padata_instance *pinst, int cpumask_type, cpumask_var_t cpumask);
void padata_do_multithreaded(struct padata_mt_job *job);
void padata_init(void);

} // extern "C"
