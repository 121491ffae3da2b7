// /dev/kmsg: the structured interface to the log. Every open file is a
// reader of its own that gets one whole record per read, in the extended
// format that carries the record's metadata; a write stores one message
// from user space, always with a non-zero facility so that it stays apart
// from the kernel's own.
//
// The reader itself (devkmsg_user_*) knows nothing of files, so that the
// host tests drive it directly; kmsg_fops, the operations of minor 11 of
// the memory devices, connect it to an open file.
#define pr_fmt(fmt) "printk: " fmt

#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/fs.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/poll.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/syslog.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>

#include <korvu/wait.h>

#include "internal.h"

#define LOG_USER_FACILITY 1

extern "C" {

unsigned int devkmsg_log;
char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE] = "ratelimit";

/* The keyword at the start of str: "on", "off" or "ratelimit"; returns the
 * keyword's length. */
int __control_devkmsg(char *str)
{
	static const struct {
		const char *word;
		unsigned int mask;
	} words[] = {{"on", DEVKMSG_LOG_MASK_ON}, {"off", DEVKMSG_LOG_MASK_OFF}, {"ratelimit", 0}};

	if (!str)
		return -EINVAL;
	for (const auto &w : words) {
		size_t len = strlen(w.word);

		if (!strncmp(str, w.word, len)) {
			devkmsg_log = w.mask;
			return (int)len;
		}
	}
	return -EINVAL;
}

/* "printk.devkmsg=": fixes the policy for the life of the system. */
int __init control_devkmsg(char *str)
{
	if (__control_devkmsg(str) < 0) {
		pr_warn("printk.devkmsg: bad option string '%s'\n", str);
		return 1;
	}
	if (devkmsg_log == DEVKMSG_LOG_MASK_ON)
		strscpy(devkmsg_log_str, "on", sizeof(devkmsg_log_str));
	else if (devkmsg_log == DEVKMSG_LOG_MASK_OFF)
		strscpy(devkmsg_log_str, "off", sizeof(devkmsg_log_str));
	devkmsg_log |= DEVKMSG_LOG_MASK_LOCK;
	return 1;
}
__setup("printk.devkmsg=", control_devkmsg);

int devkmsg_sysctl_write(const char *text, size_t len)
{
	char old_str[DEVKMSG_STR_MAX_SIZE];
	unsigned int old = devkmsg_log;
	size_t n = 0;
	int err;

	if (devkmsg_log & DEVKMSG_LOG_MASK_LOCK)
		return -EINVAL;

	strscpy(old_str, devkmsg_log_str, sizeof(old_str));
	/* The string store takes the text up to a newline, cut to the
	 * setting's size. */
	while (n < len && n < sizeof(devkmsg_log_str) - 1 && text[n] && text[n] != '\n') {
		devkmsg_log_str[n] = text[n];
		n++;
	}
	devkmsg_log_str[n] = '\0';

	/* The keyword and exactly one more character (the newline). */
	err = __control_devkmsg(devkmsg_log_str);
	if (err < 0 || (size_t)err + 1 != len) {
		devkmsg_log = old;
		strscpy(devkmsg_log_str, old_str, sizeof(devkmsg_log_str));
		return -EINVAL;
	}
	return 0;
}

struct devkmsg_user *devkmsg_user_open(bool write_only, int *err)
{
	struct devkmsg_user *user;

	*err = 0;
	if (devkmsg_log & DEVKMSG_LOG_MASK_OFF) {
		*err = -EPERM;
		return nullptr;
	}
	/* Writers need no permission to read. */
	if (!write_only) {
		*err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
		if (*err)
			return nullptr;
	}

	user = (struct devkmsg_user *)kzalloc(sizeof(*user), GFP_KERNEL);
	if (user)
		user->pbufs = (struct printk_buffers *)kmalloc(sizeof(*user->pbufs), GFP_KERNEL);
	if (!user || !user->pbufs) {
		kfree(user);
		*err = -ENOMEM;
		return nullptr;
	}
	user->rs = (struct ratelimit_state)RATELIMIT_STATE_INIT(user->rs, DEFAULT_RATELIMIT_INTERVAL,
								DEFAULT_RATELIMIT_BURST);
	/* Suppressed writes are told once, when the file is closed. */
	user->rs.flags = RATELIMIT_FLAG_REPORT_ON_RELEASE;
	mutex_init(&user->lock);
	atomic64_set(&user->seq, (s64)prb_first_valid_seq(prb));
	return user;
}

/*
 * One record per read. A gap (records lost to the ring) is reported once
 * with -EPIPE, after which the oldest surviving record comes; a buffer too
 * small for the record loses that record for this reader (-EINVAL). A
 * blocking reader sleeps until a record exists (-ERESTARTSYS if a signal
 * comes first); a non-blocking one is told -EAGAIN.
 */
ssize_t devkmsg_user_read(struct devkmsg_user *user, char __user *buf, size_t count, bool nonblock)
{
	struct printk_message pmsg = {.pbufs = user->pbufs};
	ssize_t ret;

	for (;;) {
		u64 seq;

		ret = mutex_lock_interruptible(&user->lock);
		if (ret)
			return ret;
		seq = (u64)atomic64_read(&user->seq);
		if (printk_get_next_message(&pmsg, seq, true, false))
			break;
		mutex_unlock(&user->lock);
		if (nonblock)
			return -EAGAIN;
		/* Sleeps without the reader's lock, so that another reader
		 * of the same file is not held up behind it. */
		ret = wait_event_interruptible(log_wait, prb_read_valid(prb, seq, nullptr));
		if (ret)
			return ret;
	}
	if (pmsg.dropped) {
		atomic64_set(&user->seq, (s64)pmsg.seq);
		ret = -EPIPE;
		goto out;
	}
	atomic64_set(&user->seq, (s64)(pmsg.seq + 1));
	if (pmsg.outbuf_len > count) {
		ret = -EINVAL;
		goto out;
	}
	if (copy_to_user(buf, pmsg.pbufs->outbuf, pmsg.outbuf_len)) {
		ret = -EFAULT;
		goto out;
	}
	ret = pmsg.outbuf_len;
out:
	mutex_unlock(&user->lock);
	return ret;
}

static int devkmsg_emit(int facility, int level, const char *fmt, ...)
{
	va_list args;
	int r;

	va_start(args, fmt);
	r = vprintk_emit(facility, level, nullptr, fmt, args);
	va_end(args);
	return r;
}

ssize_t devkmsg_user_write(struct devkmsg_user *user, struct iov_iter *from)
{
	size_t len = iov_iter_count(from);
	int level = default_message_loglevel;
	int facility = LOG_USER_FACILITY;
	ssize_t ret = (ssize_t)len;
	char *buf, *line;

	if (len > PRINTKRB_RECORD_MAX)
		return -EINVAL;

	/* Writes that are refused still report success, so that logging
	 * programs do not retry. */
	if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
		return ret;
	if (!(devkmsg_log & DEVKMSG_LOG_MASK_ON) && !___ratelimit(&user->rs, current->comm))
		return ret;

	buf = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	buf[len] = '\0';
	if (!copy_from_iter_full(buf, len, from)) {
		kfree(buf);
		return -EFAULT;
	}

	/* "<N>": level N & 7 and, unless 0, facility (N >> 3) & 255. Without
	 * the closing bracket the text stays as written. */
	line = buf;
	if (line[0] == '<') {
		char *endp = nullptr;
		unsigned int u = (unsigned int)simple_strtoul(line + 1, &endp, 10);

		if (endp && endp[0] == '>') {
			level = u & 7;
			if ((u >> 3) & 0xff)
				facility = (u >> 3) & 0xff;
			line = endp + 1;
		}
	}

	devkmsg_emit(facility, level, "%s", line);
	kfree(buf);
	return ret;
}

loff_t devkmsg_user_llseek(struct devkmsg_user *user, loff_t offset, int whence)
{
	if (offset)
		return -ESPIPE;

	switch (whence) {
	case SEEK_SET:
		/* The oldest record. */
		atomic64_set(&user->seq, (s64)prb_first_valid_seq(prb));
		break;
	case SEEK_DATA:
		/* The first record after the last syslog clear, where dmesg
		 * starts. */
		atomic64_set(&user->seq, (s64)latched_seq_read_nolock(&clear_seq));
		break;
	case SEEK_END:
		/* Past the newest record. */
		atomic64_set(&user->seq, (s64)prb_next_seq(prb));
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

/* Readable when a record is there; an error too when it is not the next
 * one expected (records were lost). */
unsigned int devkmsg_user_poll(struct devkmsg_user *user)
{
	struct printk_info info;
	unsigned int ret = 0;

	if (prb_read_valid_info(prb, (u64)atomic64_read(&user->seq), &info, nullptr)) {
		ret = DEVKMSG_POLLIN | DEVKMSG_POLLRDNORM;
		if (info.seq != (u64)atomic64_read(&user->seq))
			ret |= DEVKMSG_POLLERR | DEVKMSG_POLLPRI;
	}
	return ret;
}

void devkmsg_user_release(struct devkmsg_user *user)
{
	if (user->rs.missed)
		pr_warn("%s: %d output lines suppressed due to ratelimiting\n", current->comm, user->rs.missed);
	kfree(user->pbufs);
	kfree(user);
}

/* ---- the file ---- */

static_assert(DEVKMSG_POLLIN == POLLIN && DEVKMSG_POLLPRI == POLLPRI && DEVKMSG_POLLERR == POLLERR &&
	      DEVKMSG_POLLRDNORM == POLLRDNORM);

int devkmsg_open(struct inode *inode, struct file *file)
{
	int err;

	file->private_data = devkmsg_user_open((file->f_flags & O_ACCMODE) == O_WRONLY, &err);
	return err;
}

ssize_t devkmsg_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return devkmsg_user_read((struct devkmsg_user *)file->private_data, buf, count,
				 file->f_flags & O_NONBLOCK);
}

ssize_t devkmsg_write(struct kiocb *iocb, struct iov_iter *from)
{
	return devkmsg_user_write((struct devkmsg_user *)iocb->ki_filp->private_data, from);
}

unsigned int devkmsg_poll(struct file *file, poll_table *wait)
{
	/* Queued before the test: a record stored in between wakes the
	 * poller. */
	poll_wait(file, &log_wait, wait);
	return devkmsg_user_poll((struct devkmsg_user *)file->private_data);
}

loff_t devkmsg_llseek(struct file *file, loff_t offset, int whence)
{
	return devkmsg_user_llseek((struct devkmsg_user *)file->private_data, offset, whence);
}

int devkmsg_release(struct inode *inode, struct file *file)
{
	devkmsg_user_release((struct devkmsg_user *)file->private_data);
	file->private_data = nullptr;
	return 0;
}

const struct file_operations kmsg_fops = {
	.llseek = devkmsg_llseek,
	.read = devkmsg_read,
	.write_iter = devkmsg_write,
	.poll = devkmsg_poll,
	.open = devkmsg_open,
	.release = devkmsg_release,
};

} // extern "C"
