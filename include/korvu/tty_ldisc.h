/* Line disciplines: the protocol layer between a terminal driver and the
 * programs that read and write the terminal, and the reader/writer
 * semaphore (ld_semaphore) that lets users hold short references to a
 * terminal's discipline while a change waits for them to leave. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/jiffies.h>
#include <korvu/list.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>
#include <uapi/korvu/termios.h>

struct file;
struct ktermios;
struct module;
struct poll_table_struct;
struct seq_file;
struct seq_operations;
struct task_struct;
struct tty_struct;
typedef unsigned int __poll_t;

/* The line-discipline semaphore. `count`'s low 32 bits count active
 * holders (a reader or the writer, 1 each); every queued or active writer
 * and every queued reader adds LDSEM_WAIT_BIAS. So 0 is free, a positive
 * count means readers only and nobody waiting, a negative one means a
 * writer holds it or somebody waits. */
struct ld_semaphore {
	atomic_long_t count;
	raw_spinlock_t wait_lock;     /* protects the lists and wait_readers */
	unsigned int wait_readers;    /* queued readers */
	struct list_head read_wait;   /* ldsem_waiter records of queued readers */
	struct list_head write_wait;  /* ldsem_waiter records of queued writers */
};

#define LDSEM_UNLOCKED 0L
#define LDSEM_ACTIVE_MASK 0xffffffffL
#define LDSEM_ACTIVE_BIAS 1L
#define LDSEM_WAIT_BIAS (-LDSEM_ACTIVE_MASK - 1)
#define LDSEM_READ_BIAS LDSEM_ACTIVE_BIAS
#define LDSEM_WRITE_BIAS (LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS)

extern "C" {
void __init_ldsem(struct ld_semaphore *sem, const char *name, void *key);
int ldsem_down_read(struct ld_semaphore *sem, long timeout);
int ldsem_down_read_trylock(struct ld_semaphore *sem);
int ldsem_down_write(struct ld_semaphore *sem, long timeout);
int ldsem_down_write_trylock(struct ld_semaphore *sem);
void ldsem_up_read(struct ld_semaphore *sem);
void ldsem_up_write(struct ld_semaphore *sem);
}

#define init_ldsem(sem) __init_ldsem((sem), #sem, nullptr)

/* The operations of one discipline; every slot but name and num may be
 * empty, and callers test before calling. */
struct tty_ldisc_ops {
	const char *name;
	int num;
	int (*open)(struct tty_struct *tty);
	void (*close)(struct tty_struct *tty);
	void (*flush_buffer)(struct tty_struct *tty);
	ssize_t (*read)(struct tty_struct *tty, struct file *file, u8 *buf, size_t nr, void **cookie,
			unsigned long offset);
	ssize_t (*write)(struct tty_struct *tty, struct file *file, const u8 *buf, size_t nr);
	int (*ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	int (*compat_ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	void (*set_termios)(struct tty_struct *tty, const struct ktermios *old);
	__poll_t (*poll)(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait);
	void (*hangup)(struct tty_struct *tty);
	/* Older receive form: the caller limits count to receive_room. */
	void (*receive_buf)(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
	void (*write_wakeup)(struct tty_struct *tty);
	void (*dcd_change)(struct tty_struct *tty, bool active);
	/* Returns how much it accepted. */
	size_t (*receive_buf2)(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
	void (*lookahead_buf)(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
	struct module *owner;
};

/* One discipline instance, owned by one terminal (its `ldisc`). */
struct tty_ldisc {
	struct tty_ldisc_ops *ops;
	struct tty_struct *tty;
};

/* Discipline numbers run 0..NR_LDISCS-1. */
#define NR_LDISCS 31

/* How long a change waits for the users of the old discipline. */
#define TTY_LDISC_CHANGE_TIMEOUT (5 * HZ)

extern "C" {
extern int tty_ldisc_autoload;
extern const struct seq_operations tty_ldiscs_seq_ops;

int tty_register_ldisc(struct tty_ldisc_ops *new_ldisc);
void tty_unregister_ldisc(struct tty_ldisc_ops *ldisc);
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty);
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty);
void tty_ldisc_deref(struct tty_ldisc *ld);
int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout);
void tty_ldisc_unlock(struct tty_struct *tty);
int tty_set_ldisc(struct tty_struct *tty, int disc);
void tty_ldisc_flush(struct tty_struct *tty);
int tty_ldisc_init(struct tty_struct *tty);
void tty_ldisc_deinit(struct tty_struct *tty);
int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty);
int tty_ldisc_reinit(struct tty_struct *tty, int disc);
void tty_ldisc_hangup(struct tty_struct *tty, bool reinit);
void tty_ldisc_release(struct tty_struct *tty);

void *tty_ldiscs_seq_start(struct seq_file *m, loff_t *pos);
void *tty_ldiscs_seq_next(struct seq_file *m, void *v, loff_t *pos);
void tty_ldiscs_seq_stop(struct seq_file *m, void *v);
int tty_ldiscs_seq_show(struct seq_file *m, void *v);

/* The null discipline (number 27). */
ssize_t n_null_read(struct tty_struct *tty, struct file *file, u8 *buf, size_t nr, void **cookie,
		    unsigned long offset);
ssize_t n_null_write(struct tty_struct *tty, struct file *file, const u8 *buf, size_t nr);
int n_null_init(void);
void n_null_exit(void);
}
