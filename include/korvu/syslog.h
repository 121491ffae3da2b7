/* Reading the kernel log as text: the syslog call and /proc/kmsg
 * (do_syslog), and /dev/kmsg, one record per read. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/mutex.h>
#include <korvu/ratelimit.h>
#include <korvu/types.h>

#define SYSLOG_ACTION_CLOSE 0
#define SYSLOG_ACTION_OPEN 1
#define SYSLOG_ACTION_READ 2
#define SYSLOG_ACTION_READ_ALL 3
#define SYSLOG_ACTION_READ_CLEAR 4
#define SYSLOG_ACTION_CLEAR 5
#define SYSLOG_ACTION_CONSOLE_OFF 6
#define SYSLOG_ACTION_CONSOLE_ON 7
#define SYSLOG_ACTION_CONSOLE_LEVEL 8
#define SYSLOG_ACTION_SIZE_UNREAD 9
#define SYSLOG_ACTION_SIZE_BUFFER 10

/* Who asks: the system call, or a reader of /proc/kmsg (checked at open). */
#define SYSLOG_FROM_READER 0
#define SYSLOG_FROM_PROC 1

/* The user-space write policy of /dev/kmsg ("printk.devkmsg=", the
 * "printk_devkmsg" sysctl): 0 rate-limits writes. */
#define DEVKMSG_LOG_MASK_ON 1	/* writes always accepted */
#define DEVKMSG_LOG_MASK_OFF 2	/* opening refused, writes ignored */
#define DEVKMSG_LOG_MASK_LOCK 4 /* fixed on the command line */
#define DEVKMSG_STR_MAX_SIZE 10

/* The poll answers of a /dev/kmsg reader. */
#define DEVKMSG_POLLIN 0x0001
#define DEVKMSG_POLLPRI 0x0002
#define DEVKMSG_POLLERR 0x0008
#define DEVKMSG_POLLRDNORM 0x0040

struct file;
struct wait_queue_head;
struct inode;
struct iov_iter;
struct kiocb;
struct poll_table_struct;
struct printk_buffers;

/* One open /dev/kmsg: an independent reader with its own position. */
struct devkmsg_user {
	atomic64_t seq;		  /* the next record to return */
	struct ratelimit_state rs; /* of writes: 10 per 5 s */
	struct mutex lock;	  /* serialises reads */
	struct printk_buffers *pbufs;
};

extern "C" {
/* Woken when records are added to the log. */
extern struct wait_queue_head log_wait;
extern int dmesg_restrict;
extern unsigned int devkmsg_log;
extern char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE];

int do_syslog(int type, char __user *buf, int len, int source);
int check_syslog_permissions(int type, int source);

int __control_devkmsg(char *str);
int control_devkmsg(char *str);
/* The write half of the "printk_devkmsg" sysctl: the text written and its
 * length; 0 or -EINVAL (the setting is then unchanged). */
int devkmsg_sysctl_write(const char *text, size_t len);

/*
 * The /dev/kmsg file operations without the file: open checks and sets up
 * the reader (write_only: no read permission is needed), read returns one
 * record, write stores one message, llseek and poll move and test the
 * position, release reports suppressed writes and frees the reader.
 */
struct devkmsg_user *devkmsg_user_open(bool write_only, int *err);
ssize_t devkmsg_user_read(struct devkmsg_user *user, char __user *buf, size_t count, bool nonblock);
ssize_t devkmsg_user_write(struct devkmsg_user *user, struct iov_iter *from);
loff_t devkmsg_user_llseek(struct devkmsg_user *user, loff_t offset, int whence);
unsigned int devkmsg_user_poll(struct devkmsg_user *user);
void devkmsg_user_release(struct devkmsg_user *user);

/* The same as the operations of /dev/kmsg (kmsg_fops); the reader is the
 * file's private data. */
int devkmsg_open(struct inode *inode, struct file *file);
ssize_t devkmsg_read(struct file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t devkmsg_write(struct kiocb *iocb, struct iov_iter *from);
unsigned int devkmsg_poll(struct file *file, struct poll_table_struct *wait);
loff_t devkmsg_llseek(struct file *file, loff_t offset, int whence);
int devkmsg_release(struct inode *inode, struct file *file);
}
