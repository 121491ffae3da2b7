/* Readiness of open files and waiting for it.
 *
 * A pollable file's poll method first registers, through poll_wait, on
 * every wait queue where a later change of its readiness is announced, and
 * only then computes its readiness: a wake-up between the test and the
 * caller's sleep then finds the caller already queued and is not lost.
 *
 * select and poll keep one poll_wqueues per call on the caller's stack;
 * each registration is a poll_table_entry that holds a file reference
 * until poll_freewait tears the call down. */
#pragma once

#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/ktime.h>
#include <korvu/time64.h>
#include <korvu/types.h>
#include <korvu/wait.h>
#include <uapi/korvu/poll.h>

typedef unsigned int __poll_t;

/* The user-visible readiness bits. */
#define POLL_USER_MASK 0x27FFu
/* What a file without a poll method reports: always readable and writable. */
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

struct poll_table_struct;
typedef void (*poll_queue_proc)(struct file *, struct wait_queue_head *, struct poll_table_struct *);

struct poll_table_struct {
	poll_queue_proc _qproc; /* NULL: the caller must not be queued */
	__poll_t _key;	        /* the events the caller wants */
};
typedef struct poll_table_struct poll_table;

static inline void poll_wait(struct file *filp, struct wait_queue_head *wait_address, poll_table *p)
{
	if (p && p->_qproc && wait_address)
		p->_qproc(filp, wait_address, p);
}

/* Whether this poll call only asks for readiness and will not sleep. */
static inline bool poll_does_not_wait(const poll_table *p) { return p == nullptr || p->_qproc == nullptr; }

static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
	pt->_qproc = qproc;
	pt->_key = ~(__poll_t)0;
}

static inline __poll_t vfs_poll(struct file *file, struct poll_table_struct *pt)
{
	if (unlikely(!file->f_op->poll))
		return DEFAULT_POLLMASK;
	return file->f_op->poll(file, pt);
}

static inline void *poll_to_key(__poll_t m) { return (void *)(unsigned long)m; }
static inline __poll_t key_to_poll(void *m) { return (__poll_t)(unsigned long)m; }

/* One registration of a select or poll call on one wait queue. */
struct poll_table_entry {
	struct file *filp; /* referenced while the entry exists */
	__poll_t key;
	struct wait_queue_entry wait;
	struct wait_queue_head *wait_address;
};

/* A page of further entries once the inline ones are used up. */
struct poll_table_page {
	struct poll_table_page *next;
	struct poll_table_entry *entry; /* next free slot */
	struct poll_table_entry entries[];
};

#define N_INLINE_POLL_ENTRIES 9

/* The waiting state of one select or poll call. */
struct poll_wqueues {
	poll_table pt;
	struct poll_table_page *table;
	struct task_struct *polling_task;
	int triggered; /* a matching wake-up came since the last sleep */
	int error;     /* -ENOMEM once an entry page could not be had */
	int inline_index;
	struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

/* How the time left is written back to a caller's time-out record. */
enum poll_time_type {
	PT_TIMEVAL = 0,
	PT_OLD_TIMEVAL = 1,
	PT_TIMESPEC = 2,
	PT_OLD_TIMESPEC = 3,
};

/* select's six bitmaps: the three asked for and the three answered. */
typedef struct {
	unsigned long *in, *out, *ex;
	unsigned long *res_in, *res_out, *res_ex;
} fd_set_bits;

/* pselect6's sixth argument. */
struct sigset_argpack {
	sigset_t __user *p;
	size_t size;
};

struct restart_block;

extern "C" {
void poll_initwait(struct poll_wqueues *pwq);
void poll_freewait(struct poll_wqueues *pwq);
void __pollwait(struct file *filp, struct wait_queue_head *wait_address, poll_table *p);
int pollwake(struct wait_queue_entry *wait, unsigned mode, int sync, void *key);
int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack);

u64 select_estimate_accuracy(struct timespec64 *tv);
int poll_select_set_timeout(struct timespec64 *to, time64_t sec, long nsec);
int poll_select_finish(struct timespec64 *end_time, void __user *p, enum poll_time_type pt_type, int ret);

int core_sys_select(int n, void __user *inp, void __user *outp, void __user *exp, struct timespec64 *end_time);
int do_select(int n, fd_set_bits *fds, struct timespec64 *end_time);
int kern_select(int n, void __user *inp, void __user *outp, void __user *exp, void __user *tvp);
long do_pselect(int n, void __user *inp, void __user *outp, void __user *exp, void __user *tsp,
		const sigset_t __user *sigmask, size_t sigsetsize, enum poll_time_type type);
int do_sys_poll(struct pollfd __user *ufds, unsigned int nfds, struct timespec64 *end_time);
long do_restart_poll(struct restart_block *restart_block);
}
