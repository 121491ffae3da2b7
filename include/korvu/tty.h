/* Terminals: the live state of one open line of a terminal driver, the
 * per-file record that ties an open file to it, and the calls the rest of
 * the kernel makes on terminals.
 *
 * Lock order, outermost first: tty_mutex; the tty lock (legacy_mutex);
 * the line-discipline semaphore; termios_rwsem; the port mutex. For job
 * control: tasklist_lock, a task's siglock, then ctrl.lock. files_lock is
 * innermost. */
#pragma once

#include <korvu/bitops.h>
#include <korvu/fs_file.h>
#include <korvu/kref.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/poll.h>
#include <korvu/rwsem.h>
#include <korvu/spinlock.h>
#include <korvu/tty_driver.h>
#include <korvu/tty_ldisc.h> /* struct ld_semaphore */
#include <korvu/types.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>

struct device;
struct fasync_struct;
struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct pid;
struct task_struct;
struct tty_ldisc;
struct tty_port;

/* The window size, as user programs exchange it. */
struct winsize {
	unsigned short ws_row;
	unsigned short ws_col;
	unsigned short ws_xpixel;
	unsigned short ws_ypixel;
};
static_assert(sizeof(struct winsize) == 8);

/* tty_struct.flow_change */
enum tty_flow_change {
	TTY_FLOW_NO_CHANGE = 0,
	TTY_THROTTLE_SAFE = 1,
	TTY_UNTHROTTLE_SAFE = 2,
};

/* State bits of tty_struct.flags (atomic bit operations). */
#define TTYF_THROTTLED 0
#define TTYF_IO_ERROR 1
#define TTYF_OTHER_CLOSED 2
#define TTYF_EXCLUSIVE 3
#define TTYF_DO_WRITE_WAKEUP 5
#define TTYF_LDISC_OPEN 11
#define TTYF_PTY_LOCK 16
#define TTYF_NO_WRITE_SPLIT 17
#define TTYF_HUNG_UP 18
#define TTYF_HANGING_UP 19
#define TTYF_LDISC_CHANGING 20
#define TTYF_LDISC_HALTED 22

#define TTY_NAME_LEN 64

struct tty_struct {
	/* 1 at creation, dropped by the final release; the last drop queues
	 * the freeing on the system work queue. */
	struct kref kref;
	int index;
	struct device *dev; /* the line's device node, counted; may be null */
	struct tty_driver *driver;
	struct tty_port *port;
	const struct tty_operations *ops;

	struct tty_ldisc *ldisc; /* guarded by ldisc_sem */
	struct ld_semaphore ldisc_sem;
	struct mutex atomic_write_lock; /* one writer at a time */
	struct mutex legacy_mutex;	/* the tty lock: open, close, hang-up */
	struct mutex throttle_mutex;
	struct rw_semaphore termios_rwsem; /* guards termios and termios_locked */
	struct mutex winsize_mutex;	   /* guards winsize */
	struct ktermios termios, termios_locked;
	char name[TTY_NAME_LEN];
	unsigned long flags; /* TTYF_* */
	int count;	     /* opens (files and kernel opens), under the tty lock */
	unsigned int receive_room;
	struct winsize winsize;

	struct {
		spinlock_t lock; /* irq-safe */
		bool stopped;
		bool tco_stopped;
	} flow;

	struct {
		struct pid *pgrp;    /* foreground process group, counted */
		struct pid *session; /* owning session, counted */
		spinlock_t lock;     /* guards pgrp and session; irq-safe */
		unsigned char pktstatus;
		bool packet;
	} ctrl;

	bool hw_stopped;
	bool closing;
	int flow_change; /* enum tty_flow_change */

	struct tty_struct *link; /* the other side of a pseudo-terminal pair */
	struct fasync_struct *fasync;
	wait_queue_head_t write_wait;
	wait_queue_head_t read_wait;
	struct work_struct hangup_work; /* also runs the freeing after the last put */
	void *disc_data;
	void *driver_data;
	spinlock_t files_lock; /* guards tty_files */
	int write_cnt;
	u8 *write_buf;

	struct list_head tty_files;
	struct work_struct SAK_work;
};

/* One per open file of a terminal: the file's private data. */
struct tty_file_private {
	struct tty_struct *tty;
	struct file *file;
	struct list_head list; /* in tty->tty_files, under files_lock */
};

struct signal_struct;
extern "C" {
extern const struct file_operations tty_fops;
extern const struct file_operations console_fops;
extern const struct file_operations hung_up_tty_fops;
extern struct class_ tty_class;
extern bool tty_legacy_tiocsti;
extern int tty_ldisc_autoload;

/* Driver side and nodes. */
int tty_class_init(void);
int tty_init(void);
void console_sysfs_notify(void);
void tty_default_fops(struct file_operations *fops);
const char *tty_driver_name(const struct tty_struct *tty);
dev_t tty_devnum(struct tty_struct *tty);
const char *tty_name(const struct tty_struct *tty);
/* The line name of a driver's line ("ttyS3", or the bare name of a single
 * unnumbered line) into a TTY_NAME_LEN buffer; returns its length. */
int tty_line_name(struct tty_driver *driver, int index, char *p);
struct device *tty_get_device(struct tty_struct *tty);

/* Lifetime, open and release. */
void tty_lock(struct tty_struct *tty);
int tty_lock_interruptible(struct tty_struct *tty);
void tty_unlock(struct tty_struct *tty);
void tty_lock_slave(struct tty_struct *tty);
void tty_unlock_slave(struct tty_struct *tty);
void tty_set_lock_subclass(struct tty_struct *tty);
struct tty_struct *tty_kref_get(struct tty_struct *tty);
void tty_kref_put(struct tty_struct *tty);
struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx);
void tty_init_termios(struct tty_struct *tty);
void tty_save_termios(struct tty_struct *tty);
int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty);
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx);
int tty_open(struct inode *inode, struct file *filp);
int tty_release(struct inode *inode, struct file *filp);
void tty_release_struct(struct tty_struct *tty, int idx);
struct tty_struct *tty_kopen_exclusive(dev_t device);
struct tty_struct *tty_kopen_shared(dev_t device);
void tty_kclose(struct tty_struct *tty);
int tty_alloc_file(struct file *file);
void tty_add_file(struct tty_struct *tty, struct file *file);
void tty_free_file(struct file *file);
int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine);

/* Read, write, poll. */
ssize_t tty_read(struct kiocb *iocb, struct iov_iter *to);
ssize_t tty_write(struct kiocb *iocb, struct iov_iter *from);
ssize_t redirected_tty_write(struct kiocb *iocb, struct iov_iter *from);
int tty_write_lock(struct tty_struct *tty, bool ndelay);
void tty_write_unlock(struct tty_struct *tty);
__poll_t tty_poll(struct file *filp, struct poll_table_struct *wait);
int tty_fasync(int fd, struct file *filp, int on);
int tty_put_char(struct tty_struct *tty, u8 c);
int tty_send_xchar(struct tty_struct *tty, u8 ch);
void tty_wakeup(struct tty_struct *tty);
bool tty_hung_up_p(struct file *filp);

/* Control, hang-up, secure attention key. */
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int tty_do_resize(struct tty_struct *tty, struct winsize *ws);
void tty_hangup(struct tty_struct *tty);
void tty_vhangup(struct tty_struct *tty);
void tty_vhangup_session(struct tty_struct *tty);
void tty_vhangup_self(void);
void do_SAK(struct tty_struct *tty);
void __do_SAK(struct tty_struct *tty);
void stop_tty(struct tty_struct *tty);
void start_tty(struct tty_struct *tty);
void __stop_tty(struct tty_struct *tty);
void __start_tty(struct tty_struct *tty);
int tty_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount);
int tty_get_tiocm(struct tty_struct *tty);
int tty_set_serial(struct tty_struct *tty, struct serial_struct *ss);

/* Job control and controlling terminals. */
int tty_check_change(struct tty_struct *tty);
int __tty_check_change(struct tty_struct *tty, int sig);
struct pid *tty_get_pgrp(struct tty_struct *tty);
struct tty_struct *get_current_tty(void);
void __proc_set_tty(struct tty_struct *tty);
void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty);
void proc_clear_tty(struct task_struct *p);
void session_clear_tty(struct pid *session);
int tty_signal_session_leader(struct tty_struct *tty, int exit_session);
void disassociate_ctty(int on_exit);
void no_tty(void);
long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file, unsigned int cmd,
		       unsigned long arg);

/* Pseudo-terminals. */
int pty_init(void);
int ptmx_open(struct inode *inode, struct file *filp);
int ptm_open_peer(struct file *master, struct tty_struct *tty, int flags);
}

static inline struct tty_struct *file_tty(struct file *file)
{
	return ((struct tty_file_private *)file->private_data)->tty;
}

static inline bool tty_io_error(struct tty_struct *tty) { return test_bit(TTYF_IO_ERROR, &tty->flags); }

/* A pseudo-terminal master acts on its slave for window size, device
 * number and console redirection. */
static inline struct tty_struct *tty_pair_get_tty(struct tty_struct *tty)
{
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		return tty->link;
	return tty;
}

extern "C" {
/* Terminal-input auditing: what a reader takes from a terminal is
 * collected for the reading process, and a line end emits the record. */
void tty_audit_add_data(const struct tty_struct *tty, const void *data, size_t size);
int tty_audit_push(void);
/* A character injected into the terminal's input by the ioctl. */
void tty_audit_tiocsti(const struct tty_struct *tty, u8 ch);
/* The new process takes the parent's setting; exit flushes what is
 * left and ends auditing for the process. */
void tty_audit_fork(struct signal_struct *sig);
void tty_audit_exit(void);
}
