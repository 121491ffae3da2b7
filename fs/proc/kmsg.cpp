// /proc/kmsg: the kernel log read destructively, as the syslog call's
// read action does; one reader at a time owns the unread records.
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/poll.h>
#include <korvu/proc_fs.h>
#include <korvu/syslog.h>
#include <uapi/korvu/poll.h>

#include "internal.h"

// Turns file operations on the entry into do_syslog actions, all marked SYSLOG_FROM_PROC. Open and
// release bracket a reader's session, while read and poll both query SIZE_UNREAD to learn whether
// anything is waiting; no state is kept here.
static int kmsg_open(struct inode *inode, struct file *file)
{
	return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC);
}

static int kmsg_release(struct inode *inode, struct file *file)
{
	(void)do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
	return 0;
}

static ssize_t kmsg_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	// A non-blocking reader gets -EAGAIN on an empty log instead of entering the READ action,
	// which may sleep.
	if ((file->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
		return -EAGAIN;
	// The action takes an int length, so a 3 GiB request is cut to INT_MAX rather than turning
	// negative.
	return do_syslog(SYSLOG_ACTION_READ, buf, (int)min(count, (size_t)INT_MAX), SYSLOG_FROM_PROC);
}

static unsigned int kmsg_poll(struct file *file, poll_table *wait)
{
	// Queued on log_wait before the size is checked, so a record arriving in between still wakes
	// the poller.
	poll_wait(file, &log_wait, wait);
	if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
		return POLLIN | POLLRDNORM;
	return 0;
}

static const struct proc_ops kmsg_proc_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = kmsg_open,
	.proc_read = kmsg_read,
	.proc_lseek = generic_file_llseek,
	.proc_release = kmsg_release,
	.proc_poll = kmsg_poll,
};

static int __init proc_kmsg_init(void)
{
	proc_create("kmsg", S_IRUSR, nullptr, &kmsg_proc_ops);
	return 0;
}
fs_initcall(proc_kmsg_init);
