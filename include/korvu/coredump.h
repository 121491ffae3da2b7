/* Core dumps: the parameters of one dump, the memory-area snapshot the
 * writer dumps from, the rendezvous of the other threads, and the output
 * primitives core writers use. */
#pragma once

#include <korvu/completion.h>
#include <korvu/types.h>

struct file;
struct pid;
struct task_struct;
struct kernel_siginfo;
struct subprocess_info;
struct cred;

/* One memory area as the snapshot saw it; file holds a reference. */
struct core_vma_metadata {
	unsigned long start, end;
	unsigned long flags;
	unsigned long dump_size; /* bytes to dump from start */
	unsigned long pgoff;
	struct file *file;
};

/* One dump, on the dumping task's stack. */
struct coredump_params {
	const struct kernel_siginfo *siginfo;
	struct file *file;
	unsigned long limit;	/* bytes; the core-size limit at entry */
	unsigned long mm_flags; /* the address space's flags at entry */
	int cpu;
	loff_t written; /* bytes written */
	loff_t pos;	/* logical position, holes included */
	loff_t to_skip; /* a hole still to make before the next write */
	int vma_count;
	size_t vma_data_size;
	struct core_vma_metadata *vma_meta;
	struct pid *pid;
};

/* The rendezvous: every other thread of the dumping process links itself
 * here from its exit path and sleeps until the dump is over. */
struct core_thread {
	struct task_struct *task;
	struct core_thread *next;
};

struct core_state {
	atomic_t nr_threads;
	struct core_thread dumper;
	struct completion startup;
};

/* "kernel.core_file_note_size_limit": the largest mapped-files note. */
extern unsigned int core_file_note_size_limit;

extern "C" {
void do_coredump(const struct kernel_siginfo *siginfo);
/* Each gives 1 on success and 0 once the dump must stop. */
int dump_emit(struct coredump_params *cprm, const void *addr, int nr);
int dump_skip(struct coredump_params *cprm, size_t nr);
int dump_skip_to(struct coredump_params *cprm, unsigned long pos);
int dump_align(struct coredump_params *cprm, int align);
int __dump_skip(struct coredump_params *cprm, size_t nr);
int dump_user_range(struct coredump_params *cprm, unsigned long start, unsigned long len);
bool dump_interrupted(void);
int cmp_vma_size(const void *vma_meta_lhs_ptr, const void *vma_meta_rhs_ptr);
void validate_coredump_safety(void);
/* Run in a pipe helper before its program: the dump's pipe on its
 * standard input, the process's descriptor at 3 when asked for. */
int umh_coredump_setup(struct subprocess_info *info, struct cred *new_cred);
/* The exiting thread's stop at a dump in progress; called from do_exit. */
void coredump_task_exit(struct task_struct *tsk);
}
