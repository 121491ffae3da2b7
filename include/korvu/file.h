/* Borrowing open files through descriptor numbers.
 *
 * A descriptor handle (struct fd) is the file pointer with two flag bits
 * in its low bits: FDPUT_FPUT, a reference was taken that fdput drops, and
 * FDPUT_POS_UNLOCK, the file's position lock is held. A task whose table
 * no other task shares can borrow without a reference, since nobody else
 * can close the descriptor while it runs. */
#pragma once

#include <korvu/fs_file.h>
#include <korvu/types.h>

struct files_struct;
struct task_struct;

#define FDPUT_FPUT 1
#define FDPUT_POS_UNLOCK 2

struct fd {
	unsigned long word;
};

static inline struct fd empty_fd_handle(void) { return {0}; }
#define EMPTY_FD empty_fd_handle()

static inline struct file *fd_file(struct fd f) { return (struct file *)(f.word & ~3UL); }
static inline bool fd_empty(struct fd f) { return f.word == 0; }
static inline struct fd BORROWED_FD(struct file *f) { return fd{(unsigned long)f}; }
static inline struct fd CLONED_FD(struct file *f) { return fd{(unsigned long)f | FDPUT_FPUT}; }

extern "C" {
struct fd fdget(unsigned int fd);
struct fd fdget_raw(unsigned int fd);
struct fd fdget_pos(unsigned int fd);
void __f_unlock_pos(struct file *f);

struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
struct file *fget_task(struct task_struct *task, unsigned int fd);
struct file *lookup_fdget_rcu(unsigned int fd);
struct file *task_lookup_fdget_rcu(struct task_struct *task, unsigned int fd);
struct file *task_lookup_next_fdget_rcu(struct task_struct *task, unsigned int *fd);

int get_unused_fd_flags(unsigned int flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
int replace_fd(unsigned int fd, struct file *file, unsigned int flags);
int receive_fd(struct file *file, int *ufd, unsigned int o_flags);
int receive_fd_replace(int new_fd, struct file *file, unsigned int o_flags);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);
int iterate_fd(struct files_struct *files, unsigned int n,
	       int (*f)(const void *, struct file *, unsigned int), const void *p);
}

static inline void fdput(struct fd fd)
{
	if (fd.word & FDPUT_FPUT)
		fput(fd_file(fd));
}

static inline void fdput_pos(struct fd f)
{
	if (f.word & FDPUT_POS_UNLOCK)
		__f_unlock_pos(fd_file(f));
	fdput(f);
}
