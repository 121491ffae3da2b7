// The syslog call: the kernel log as plain text with a priority prefix on
// every line, read destructively (action 2, also /proc/kmsg) or as the
// newest text that fits (actions 3 and 4), cleared, sized, and the console
// level turned down and up.
//
// The destructive reader keeps its place (syslog_seq and, for a record cut
// by a small buffer, syslog_partial) under syslog_lock; the clear position
// is a latch that /dev/kmsg and the dumpers read without it.
#define pr_fmt(fmt) "printk: " fmt

#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/syscalls.h>
#include <korvu/syslog.h>
#include <korvu/uaccess.h>

#include <korvu/wait.h>

#include "internal.h"

extern "C" {

/* Reading the log through syslog needs the syslog capability. */
int dmesg_restrict = 1;

/* Bytes of the record at syslog_seq already returned, and whether time
 * stamps were on when its first part was. Under syslog_lock. */
static size_t syslog_partial;
static bool syslog_time;

static bool syslog_action_restricted(int type)
{
	if (dmesg_restrict)
		return true;
	/* Everyone may read what dmesg shows and learn the buffer size. */
	return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

int check_syslog_permissions(int type, int source)
{
	/* A /proc/kmsg reader was checked when it opened the file. */
	if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
		return 0;
	if (syslog_action_restricted(type) && !capable(CAP_SYSLOG))
		return -EPERM;
	return security_syslog(type);
}

/*
 * Action 2: whole lines with the syslog prefix from syslog_seq on, a record
 * that does not fit continuing at syslog_partial next time. The reader
 * sleeps until a record exists; a signal ends the wait with -ERESTARTSYS.
 */
static int syslog_print(char __user *buf, int size)
{
	struct printk_info info;
	struct printk_record r;
	int len = 0;
	char *text;

	text = (char *)kmalloc(PRINTKRB_RECORD_MAX, GFP_KERNEL);
	if (!text)
		return -ENOMEM;
	prb_rec_init_rd(&r, &info, text, PRINTKRB_RECORD_MAX);

	for (;;) {
		u64 seq;

		mutex_lock(&syslog_lock);
		seq = syslog_seq;
		if (prb_read_valid(prb, seq, nullptr))
			break;
		mutex_unlock(&syslog_lock);
		len = wait_event_interruptible(log_wait, prb_read_valid(prb, seq, nullptr));
		if (len) {
			kfree(text);
			return len;
		}
	}

	do {
		size_t n, skip;

		if (!prb_read_valid(prb, syslog_seq, &r))
			break;
		if (r.info->seq != syslog_seq) {
			/* Records were lost: go on with the oldest left. */
			syslog_seq = r.info->seq;
			syslog_partial = 0;
		}

		/* A record's parts keep the time setting of its first part. */
		if (!syslog_partial)
			syslog_time = printk_time;

		skip = syslog_partial;
		n = record_print_text(&r, true, syslog_time);
		if (n - syslog_partial <= (size_t)size) {
			/* The rest fits: move on. */
			syslog_seq = r.info->seq + 1;
			n -= syslog_partial;
			syslog_partial = 0;
		} else if (!len) {
			/* Not even that: return a part and remember it. */
			n = size;
			syslog_partial += n;
		} else {
			n = 0;
		}
		if (!n)
			break;

		mutex_unlock(&syslog_lock);
		bool fault = copy_to_user(buf, text + skip, n) != 0;
		mutex_lock(&syslog_lock);
		if (fault) {
			if (!len)
				len = -EFAULT;
			break;
		}
		len += (int)n;
		size -= (int)n;
		buf += n;
	} while (size);
	mutex_unlock(&syslog_lock);
	kfree(text);
	return len;
}

/* Actions 3 and 4: the newest records since the last clear that fit, with
 * the syslog prefix; with clear, they count as cleared. */
static int syslog_print_all(char __user *buf, int size, bool clear)
{
	struct printk_info info;
	struct printk_record r;
	bool time = printk_time;
	int len = 0;
	char *text;
	u64 seq;

	text = (char *)kmalloc(PRINTKRB_RECORD_MAX, GFP_KERNEL);
	if (!text)
		return -ENOMEM;

	seq = find_first_fitting_seq(latched_seq_read_nolock(&clear_seq), -1ULL, size, true, time);

	prb_rec_init_rd(&r, &info, text, PRINTKRB_RECORD_MAX);
	for (; prb_read_valid(prb, seq, &r); seq = r.info->seq + 1) {
		int textlen = (int)record_print_text(&r, true, time);

		/* Stored after the sizes were taken: for the next read. */
		if (len + textlen > size) {
			seq = r.info->seq;
			break;
		}
		if (copy_to_user(buf + len, text, textlen)) {
			len = -EFAULT;
			seq = r.info->seq;
			break;
		}
		len += textlen;
	}

	if (clear) {
		mutex_lock(&syslog_lock);
		latched_seq_write(&clear_seq, seq);
		mutex_unlock(&syslog_lock);
	}
	kfree(text);
	return len;
}

static void syslog_clear(void)
{
	mutex_lock(&syslog_lock);
	latched_seq_write(&clear_seq, prb_next_seq(prb));
	mutex_unlock(&syslog_lock);
}

/* The reads' arguments: 1 to go on, else the result to return (0 for
 * nothing to read into). */
static int syslog_check_buffer(char __user *buf, int len)
{
	if (!buf || len < 0)
		return -EINVAL;
	if (!len)
		return 0;
	if (!access_ok(buf, len))
		return -EFAULT;
	return 1;
}

/* The console level before "console off", -1 when none is saved. */
static int saved_console_loglevel = LOGLEVEL_DEFAULT;

int do_syslog(int type, char __user *buf, int len, int source)
{
	struct printk_info info;
	bool clear = false;
	int error;

	error = check_syslog_permissions(type, source);
	if (error)
		return error;

	switch (type) {
	case SYSLOG_ACTION_CLOSE:
	case SYSLOG_ACTION_OPEN:
		break;
	case SYSLOG_ACTION_READ:
		error = syslog_check_buffer(buf, len);
		if (error <= 0)
			return error;
		error = syslog_print(buf, len);
		break;
	case SYSLOG_ACTION_READ_CLEAR:
		clear = true;
		[[fallthrough]];
	case SYSLOG_ACTION_READ_ALL:
		error = syslog_check_buffer(buf, len);
		if (error <= 0)
			return error;
		error = syslog_print_all(buf, len, clear);
		break;
	case SYSLOG_ACTION_CLEAR:
		syslog_clear();
		break;
	case SYSLOG_ACTION_CONSOLE_OFF:
		if (saved_console_loglevel == LOGLEVEL_DEFAULT)
			saved_console_loglevel = console_loglevel;
		console_loglevel = minimum_console_loglevel;
		break;
	case SYSLOG_ACTION_CONSOLE_ON:
		if (saved_console_loglevel != LOGLEVEL_DEFAULT) {
			console_loglevel = saved_console_loglevel;
			saved_console_loglevel = LOGLEVEL_DEFAULT;
		}
		break;
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		if (len < 1 || len > 8)
			return -EINVAL;
		if (len < minimum_console_loglevel)
			len = minimum_console_loglevel;
		console_loglevel = len;
		/* A later "console on" must not undo this. */
		saved_console_loglevel = LOGLEVEL_DEFAULT;
		break;
	case SYSLOG_ACTION_SIZE_UNREAD:
		mutex_lock(&syslog_lock);
		if (!prb_read_valid_info(prb, syslog_seq, &info, nullptr)) {
			mutex_unlock(&syslog_lock);
			return 0;
		}
		if (info.seq != syslog_seq) {
			/* Records were lost. */
			syslog_seq = info.seq;
			syslog_partial = 0;
		}
		if (source == SYSLOG_FROM_PROC) {
			/* /proc/kmsg counts records, the call bytes. */
			error = (int)(prb_next_seq(prb) - syslog_seq);
		} else {
			bool time = syslog_partial ? syslog_time : printk_time;
			unsigned int line_count;

			for (u64 seq = syslog_seq; prb_read_valid_info(prb, seq, &info, &line_count);
			     seq = info.seq + 1) {
				error += (int)get_record_print_text_size(&info, line_count, true, time);
				time = printk_time;
			}
			error -= (int)syslog_partial;
		}
		mutex_unlock(&syslog_lock);
		break;
	case SYSLOG_ACTION_SIZE_BUFFER:
		error = (int)log_buf_len;
		break;
	default:
		error = -EINVAL;
		break;
	}
	return error;
}

} // extern "C"

/* ---- system-call entries ---- */

SYSCALL_DEFINE3(syslog, int, type, char __user *, buf, int, len)
{
	return do_syslog(type, buf, len, SYSLOG_FROM_READER);
}
