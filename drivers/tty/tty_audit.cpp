// Terminal-input auditing: what a process reads from a terminal, while
// auditing is on for it, is collected per process and written as
// hexadecimal in records of type 1319.
//
// Records are cut when the buffer fills, when the terminal or its
// canonical mode changes, when a canonical read ends a line or the
// control protocol asks, and at exit. The buffer is shared by the
// threads of the process; its mutex serialises additions and flushes,
// and a race to create it is settled by one compare-and-exchange.
#include <korvu/audit.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/mutex.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/tty.h>
#include <korvu/tty_driver.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/audit.h>

#define TTY_AUDIT_BUF_SIZE 4096

struct tty_audit_buf {
	struct mutex mutex; /* protects the fields below */
	dev_t dev;	    /* terminal the buffered bytes came from */
	bool icanon;	    /* its canonical mode when they were buffered */
	size_t valid;
	u8 *data;
};

/* The pointer of a process that has left terminal auditing. */
#define TTY_AUDIT_EXITED ((struct tty_audit_buf *)ERR_PTR(-ESRCH))

static void tty_audit_buf_free(struct tty_audit_buf *buf)
{
	WARN_ON(buf->valid != 0);
	kfree(buf->data);
	kfree(buf);
}

static void tty_audit_log(const char *description, dev_t dev, const u8 *data, size_t size)
{
	struct task_struct *tsk = current;
	char comm[sizeof(tsk->comm)];

	struct audit_buffer *ab = audit_log_start(tsk->audit_context, GFP_KERNEL, AUDIT_TTY);
	if (!ab)
		return;
	audit_log_format(ab, "%s pid=%u uid=%u auid=%u ses=%u major=%d minor=%d comm=", description,
			 (unsigned int)task_pid_nr(tsk), from_kuid(&init_user_ns, task_uid(tsk)),
			 from_kuid(&init_user_ns, audit_get_loginuid(tsk)), audit_get_sessionid(tsk),
			 (int)(dev >> 20), (int)(dev & 0xfffff));
	audit_log_untrustedstring(ab, get_task_comm(comm, tsk));
	audit_log_format(ab, " data=");
	audit_log_n_hex(ab, data, size);
	audit_log_end(ab);
}

/* Caller holds buf->mutex. */
static void tty_audit_buf_push(struct tty_audit_buf *buf)
{
	if (buf->valid == 0)
		return;
	/* With auditing off the input is dropped, never kept for later. */
	if (audit_enabled)
		tty_audit_log("tty", buf->dev, buf->data, buf->valid);
	buf->valid = 0;
}

static dev_t tty_audit_dev(const struct tty_struct *tty)
{
	return (dev_t)((((unsigned int)tty->driver->major << 20) | (unsigned int)tty->driver->minor_start) +
		       (unsigned int)tty->index);
}

static struct tty_audit_buf *tty_audit_buf_ref(void) { return READ_ONCE(current->signal->tty_audit_buf); }

/* The process's buffer, made on first use; NULL once it has exited
 * terminal auditing or when no memory is left. */
static struct tty_audit_buf *tty_audit_buf_get(void)
{
	struct tty_audit_buf *buf = tty_audit_buf_ref();

	if (buf)
		return IS_ERR(buf) ? nullptr : buf;
	buf = static_cast<struct tty_audit_buf *>(kzalloc(sizeof(*buf), GFP_KERNEL));
	if (buf)
		buf->data = static_cast<u8 *>(kmalloc(TTY_AUDIT_BUF_SIZE, GFP_KERNEL));
	if (!buf || !buf->data) {
		kfree(buf);
		audit_log_lost("out of memory in TTY auditing");
		return nullptr;
	}
	mutex_init(&buf->mutex);
	struct tty_audit_buf *old = cmpxchg(&current->signal->tty_audit_buf, nullptr, buf);
	if (old) {
		tty_audit_buf_free(buf);
		return IS_ERR(old) ? nullptr : old;
	}
	return buf;
}

extern "C" void tty_audit_add_data(const struct tty_struct *tty, const void *data, size_t size)
{
	unsigned int audit_tty = READ_ONCE(current->signal->audit_tty);

	if (!(audit_tty & AUDIT_TTY_ENABLE) || !size)
		return;
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		return;
	bool icanon = tty->termios.c_lflag & ICANON;
	/* A password typed with echo off stays out unless asked for. */
	if (!(audit_tty & AUDIT_TTY_LOG_PASSWD) && icanon && !(tty->termios.c_lflag & ECHO))
		return;

	struct tty_audit_buf *buf = tty_audit_buf_get();
	if (!buf)
		return;
	const u8 *p = static_cast<const u8 *>(data);
	dev_t dev = tty_audit_dev(tty);

	mutex_lock(&buf->mutex);
	if (buf->dev != dev || buf->icanon != icanon) {
		tty_audit_buf_push(buf);
		buf->dev = dev;
		buf->icanon = icanon;
	}
	while (size) {
		size_t run = TTY_AUDIT_BUF_SIZE - buf->valid;
		if (run > size)
			run = size;
		memcpy(buf->data + buf->valid, p, run);
		buf->valid += run;
		p += run;
		size -= run;
		if (buf->valid == TTY_AUDIT_BUF_SIZE)
			tty_audit_buf_push(buf);
	}
	mutex_unlock(&buf->mutex);
}

extern "C" int tty_audit_push(void)
{
	if (!(READ_ONCE(current->signal->audit_tty) & AUDIT_TTY_ENABLE))
		return -EPERM;
	struct tty_audit_buf *buf = tty_audit_buf_ref();
	if (!IS_ERR_OR_NULL(buf)) {
		mutex_lock(&buf->mutex);
		tty_audit_buf_push(buf);
		mutex_unlock(&buf->mutex);
	}
	return 0;
}

extern "C" void tty_audit_tiocsti(const struct tty_struct *tty, u8 ch)
{
	dev_t dev = tty_audit_dev(tty);

	if (tty_audit_push())
		return;
	if (audit_enabled)
		tty_audit_log("ioctl=TIOCSTI", dev, &ch, 1);
}

extern "C" void tty_audit_fork(struct signal_struct *sig) { sig->audit_tty = current->signal->audit_tty; }

extern "C" void tty_audit_exit(void)
{
	struct tty_audit_buf *buf = xchg(&current->signal->tty_audit_buf, TTY_AUDIT_EXITED);

	if (IS_ERR_OR_NULL(buf))
		return;
	tty_audit_buf_push(buf);
	tty_audit_buf_free(buf);
}
