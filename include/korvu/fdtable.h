/* Descriptor tables: how a task's descriptor numbers reach its open files.
 *
 * A table is shared by the tasks created to share it (count) and grows by
 * publishing a larger generation (fdtable) under RCU. A slot is non-NULL
 * only when its open bit is set; an open bit over a NULL slot is a
 * descriptor reserved but not yet installed. Bit k of full_fds_bits is set
 * exactly when word k of open_fds is all ones. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/file.h>
#include <korvu/rcupdate.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>
#include <korvu/wait.h>

struct file;
struct task_struct;

#define NR_OPEN_DEFAULT BITS_PER_LONG

/* close_range flags. */
#define CR_UNSHARE 0x2
#define CR_CLOEXEC 0x4

struct fdtable {
	u32 max_fds; /* a multiple of BITS_PER_LONG */
	struct file **fd;
	unsigned long *close_on_exec;
	unsigned long *open_fds;
	unsigned long *full_fds_bits;
	struct rcu_head rcu;
};

struct files_struct {
	atomic_t count;
	bool resize_in_progress; /* guarded by file_lock */
	wait_queue_head_t resize_wait;
	struct fdtable *fdt;
	struct fdtable fdtab;
	/* Serialises every change of fdt, the bitmaps, the slots and next_fd. */
	spinlock_t file_lock;
	u32 next_fd; /* no descriptor below it is free */
	unsigned long close_on_exec_init[1];
	unsigned long open_fds_init[1];
	unsigned long full_fds_bits_init[1];
	struct file *fd_array[NR_OPEN_DEFAULT];
};

/* A range of descriptors that a copy leaves out. */
struct fd_range {
	unsigned int from, to;
};

extern "C" {
extern struct files_struct init_files;
extern unsigned int sysctl_nr_open;
extern unsigned int sysctl_nr_open_min;
extern unsigned int sysctl_nr_open_max;

struct fdtable *alloc_fdtable(unsigned int slots_wanted);
int expand_files(struct files_struct *files, unsigned int nr);
int alloc_fd(unsigned int start, unsigned int end, unsigned int flags);
int __get_unused_fd_flags(unsigned int flags, unsigned long nofile);
struct files_struct *dup_fd(struct files_struct *oldf, struct fd_range *punch_hole);
unsigned int sane_fdtable_size(struct fdtable *fdt, struct fd_range *punch_hole);
void put_files_struct(struct files_struct *files);
void exit_files(struct task_struct *tsk);
struct file *file_close_fd_locked(struct files_struct *files, unsigned int fd);
struct file *file_close_fd(unsigned int fd);
int close_fd(unsigned int fd);
int __close_range(unsigned int fd, unsigned int max_fd, unsigned int flags);
void do_close_on_exec(struct files_struct *files);
int do_dup2(struct files_struct *files, struct file *file, unsigned int fd, unsigned int flags);
int f_dupfd(unsigned int from, struct file *file, unsigned int flags);
int ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
long ksys_dup(unsigned int fildes);
long ksys_dup2(unsigned int oldfd, unsigned int newfd);
int filp_close(struct file *filp, struct files_struct *id);
void files_cache_init(void);
}

static inline struct fdtable *files_fdtable(struct files_struct *files) { return rcu_dereference_raw(files->fdt); }

static inline bool close_on_exec(unsigned int fd, const struct fdtable *fdt)
{
	return test_bit(fd, fdt->close_on_exec);
}

static inline bool fd_is_open(unsigned int fd, const struct fdtable *fdt) { return test_bit(fd, fdt->open_fds); }
