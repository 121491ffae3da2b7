// The terminal core, driven through a small loop-back driver whose output
// the test reads back and whose input the test pushes into its flip
// buffers: open and release counts and the record's lifetime, reads and
// writes through a discipline, poll, hang-up, and the job-control checks
// and requests.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/init_syscalls.h>
#include <korvu/kdev_t.h>
#include <korvu/ktest.h>
#include <korvu/pid.h>
#include <korvu/poll.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sys.h>
#include <korvu/termios.h>
#include <korvu/tty.h>
#include <korvu/tty_flip.h>
#include <korvu/tty_port.h>
#include <korvu/uaccess.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/ioctls.h>

#include "../../../fs/tests/user_page.h"
#include "../../../kernel/tests/task_ktest.h"

namespace tty_core_ktest {
namespace {

constexpr unsigned int LB_LINES = 2;

/* One line of the loop-back driver: what the core asked of it and what it
 * was given to send. */
struct LbLine {
	struct tty_port port;
	u8 out[256];
	size_t out_len;
	int opens, closes, hangups, cleanups;
};

struct Loopback;
Loopback *the_lb; /* the driver of the running case; cases run one at a time */

int lb_open(struct tty_struct *tty, struct file *filp);
void lb_close(struct tty_struct *tty, struct file *filp);
ssize_t lb_write(struct tty_struct *tty, const u8 *buf, size_t count);
unsigned int lb_write_room(struct tty_struct *tty) { return 4096; }
void lb_hangup(struct tty_struct *tty);
void lb_cleanup(struct tty_struct *tty);

const struct tty_operations lb_ops = {
	.open = lb_open,
	.close = lb_close,
	.cleanup = lb_cleanup,
	.write = lb_write,
	.write_room = lb_write_room,
	.hangup = lb_hangup,
};

/* The same driver without an open operation. */
const struct tty_operations lb_ops_no_open = {
	.close = lb_close,
	.cleanup = lb_cleanup,
	.write = lb_write,
	.write_room = lb_write_room,
};

/* The loop-back driver, registered for the life of the record, with a
 * character node per line in the test's own file system. */
struct Loopback {
	struct tty_driver *drv = nullptr;
	LbLine line[LB_LINES] = {};
	int err = 0;

	explicit Loopback(const struct tty_operations *ops = &lb_ops)
	{
		drv = tty_alloc_driver(LB_LINES, TTYDRV_RESET_TERMIOS);
		if (IS_ERR(drv)) {
			err = (int)PTR_ERR(drv);
			drv = nullptr;
			return;
		}
		drv->driver_name = "ktlb";
		drv->name = "ktlb";
		drv->type = TTY_DRIVER_TYPE_SYSTEM;
		drv->init_termios = tty_std_termios;
		tty_set_operations(drv, ops);
		for (unsigned int i = 0; i < LB_LINES; i++) {
			tty_port_init(&line[i].port);
			tty_port_link_device(&line[i].port, drv, i);
		}
		err = tty_register_driver(drv);
		if (err)
			return;
		the_lb = this;
		for (unsigned int i = 0; i < LB_LINES; i++) {
			char name[16];

			snprintf(name, sizeof(name), "/ktlb%u", i);
			err = init_mknod(name, S_IFCHR | 0600, new_encode_dev(devt(i)));
			if (err)
				return;
		}
	}
	~Loopback()
	{
		if (!drv)
			return;
		remove_nodes();
		if (!err || the_lb == this)
			tty_unregister_driver(drv);
		/* Terminals are freed from the work queue. */
		flush_workqueue(system_percpu_wq);
		tty_driver_kref_put(drv);
		for (unsigned int i = 0; i < LB_LINES; i++)
			tty_port_destroy(&line[i].port);
		the_lb = nullptr;
	}
	/* The nodes go with the driver: the next one may get another major. */
	void remove_nodes()
	{
		for (unsigned int i = 0; i < LB_LINES; i++) {
			char name[16];

			snprintf(name, sizeof(name), "/ktlb%u", i);
			init_unlink(name);
		}
	}
	dev_t devt(unsigned int i) const { return MKDEV(drv->major, drv->minor_start) + i; }
	bool ok() const { return err == 0; }

	struct file *open(unsigned int i, int flags = O_RDWR | O_NOCTTY)
	{
		char name[16];

		snprintf(name, sizeof(name), "/ktlb%u", i);
		return filp_open(name, flags, 0);
	}
	/* Input arriving on line i, handed to its discipline before return. */
	void receive(unsigned int i, const char *s)
	{
		tty_insert_flip_string(&line[i].port, (const u8 *)s, strlen(s));
		tty_flip_buffer_push(&line[i].port);
		tty_buffer_flush_work(&line[i].port);
	}
};

int lb_open(struct tty_struct *tty, struct file *filp)
{
	the_lb->line[tty->index].opens++;
	return 0;
}

void lb_close(struct tty_struct *tty, struct file *filp) { the_lb->line[tty->index].closes++; }

ssize_t lb_write(struct tty_struct *tty, const u8 *buf, size_t count)
{
	LbLine &l = the_lb->line[tty->index];
	size_t n = min(count, sizeof(l.out) - l.out_len);

	memcpy(l.out + l.out_len, buf, n);
	l.out_len += n;
	return (ssize_t)count;
}

void lb_hangup(struct tty_struct *tty) { the_lb->line[tty->index].hangups++; }

void lb_cleanup(struct tty_struct *tty) { the_lb->line[tty->index].cleanups++; }

/* Closes a file now rather than at the kernel thread's next chance. */
void close_now(struct file *f)
{
	fput(f);
	settle_fput();
}

KTEST(tty_core, opens_share_one_terminal_freed_after_the_last_close)
{
	run_with_user_page(t, [t](char __user *) {
		Loopback lb;
		KTEST_ASSERT(t, lb.ok());

		struct file *a = lb.open(0);
		KTEST_ASSERT(t, !IS_ERR(a));
		struct file *b = lb.open(0);
		KTEST_ASSERT(t, !IS_ERR(b));
		struct tty_struct *tty = file_tty(a);
		KTEST_EXPECT(t, file_tty(b) == tty);
		KTEST_EXPECT_EQ(t, tty->count, 2);
		KTEST_EXPECT_EQ(t, lb.line[0].opens, 2);
		KTEST_EXPECT(t, lb.drv->ttys[0] == tty);
		KTEST_EXPECT_STREQ(t, tty->name, "ktlb0");
		/* The driver is held by its terminal: the list's and the install's. */
		KTEST_EXPECT_EQ(t, kref_read(&lb.drv->kref), 2u);

		close_now(a);
		KTEST_EXPECT_EQ(t, lb.line[0].closes, 1);
		KTEST_EXPECT(t, lb.drv->ttys[0] == tty);
		KTEST_EXPECT_EQ(t, tty->count, 1);

		close_now(b);
		KTEST_EXPECT_EQ(t, lb.line[0].closes, 2);
		KTEST_EXPECT(t, lb.drv->ttys[0] == nullptr);
		flush_workqueue(system_percpu_wq);
		KTEST_EXPECT_EQ(t, lb.line[0].cleanups, 1);
		KTEST_EXPECT_EQ(t, kref_read(&lb.drv->kref), 1u);
		KTEST_EXPECT(t, lb.line[0].port.itty == nullptr);

		/* The next open makes a new record. */
		struct file *c = lb.open(0);
		KTEST_ASSERT(t, !IS_ERR(c));
		KTEST_EXPECT_EQ(t, file_tty(c)->count, 1);
		close_now(c);
		flush_workqueue(system_percpu_wq);
		KTEST_EXPECT_EQ(t, lb.line[0].cleanups, 2);
	});
}

KTEST(tty_core, a_driver_without_open_refuses_and_leaves_no_terminal)
{
	run_with_user_page(t, [t](char __user *) {
		Loopback lb(&lb_ops_no_open);
		KTEST_ASSERT(t, lb.ok());

		struct file *f = lb.open(1);
		KTEST_EXPECT_EQ(t, PTR_ERR(f), (long)-ENODEV);
		KTEST_EXPECT(t, lb.drv->ttys[1] == nullptr);
		/* The failed open was undone through the release path. */
		KTEST_EXPECT_EQ(t, lb.line[1].closes, 1);
		flush_workqueue(system_percpu_wq);
		KTEST_EXPECT_EQ(t, lb.line[1].cleanups, 1);
	});
}

KTEST(tty_core, alloc_driver_refuses_bad_line_counts)
{
	static const struct {
		unsigned int lines;
		unsigned long flags;
		long err;
	} cases[] = {
		{0, 0, -EINVAL},
		{2, TTYDRV_UNNUMBERED_NODE, -EINVAL},
		{1, TTYDRV_UNNUMBERED_NODE, 0},
		{3, TTYDRV_DYNAMIC_ALLOC, 0},
		{3, TTYDRV_DEVPTS_MEM, 0},
	};

	for (const auto &c : cases) {
		struct tty_driver *d = tty_alloc_driver(c.lines, c.flags);

		if (c.err) {
			KTEST_EXPECT_EQ(t, PTR_ERR(d), c.err);
			continue;
		}
		KTEST_ASSERT(t, !IS_ERR(d));
		KTEST_EXPECT_EQ(t, d->num, c.lines);
		KTEST_EXPECT_EQ(t, kref_read(&d->kref), 1u);
		KTEST_EXPECT_EQ(t, d->ttys == nullptr, (c.flags & TTYDRV_DEVPTS_MEM) != 0);
		KTEST_EXPECT_EQ(t, d->ports == nullptr, (c.flags & TTYDRV_DYNAMIC_ALLOC) != 0);
		tty_driver_kref_put(d);
	}
}

KTEST(tty_core, a_dynamic_major_is_reported_and_names_translate)
{
	run_with_user_page(t, [t](char __user *) {
		Loopback lb;
		KTEST_ASSERT(t, lb.ok());
		KTEST_EXPECT_NE(t, lb.drv->major, 0);

		static const struct {
			const char *name;
			int err;
			unsigned int line;
		} cases[] = {
			{"ktlb1", 0, 1},   {"ktlb", -EINVAL, 0}, {"ktlb1x", -EINVAL, 0},
			{"ktlbx0", -ENODEV, 0}, {"ktlb2", -ENODEV, 0},
		};
		for (const auto &c : cases) {
			dev_t n = 0;

			KTEST_EXPECT_EQ(t, tty_dev_name_to_number(c.name, &n), c.err);
			if (!c.err)
				KTEST_EXPECT_EQ(t, n, lb.devt(c.line));
		}

		/* A line beyond the driver's count gets no node. */
		KTEST_EXPECT_EQ(t, PTR_ERR(tty_register_device(lb.drv, LB_LINES, nullptr)), (long)-EINVAL);
	});
}

/* A discipline that keeps what it receives for reading and records the
 * sizes of the writes it is handed. */
constexpr int KT_LDISC = 29;

struct RecDisc {
	char in[256];
	size_t in_len;
	size_t writes[8];
	int nwrites;
	size_t accept; /* how much of each write it takes; 0: all */
} rec;

ssize_t rec_read(struct tty_struct *tty, struct file *file, u8 *buf, size_t nr, void **cookie, unsigned long offset)
{
	size_t n = min(nr, rec.in_len);

	memcpy(buf, rec.in, n);
	memmove(rec.in, rec.in + n, rec.in_len - n);
	rec.in_len -= n;
	/* More of the same record to give: ask to be called again. */
	*cookie = rec.in_len ? &rec : nullptr;
	return (ssize_t)n;
}

ssize_t rec_write(struct tty_struct *tty, struct file *file, const u8 *buf, size_t nr)
{
	size_t n = rec.accept ? min(nr, rec.accept) : nr;

	if (rec.nwrites < (int)ARRAY_SIZE(rec.writes))
		rec.writes[rec.nwrites++] = nr;
	return (ssize_t)n;
}

void rec_receive(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	size_t n = min(count, sizeof(rec.in) - rec.in_len);

	memcpy(rec.in + rec.in_len, cp, n);
	rec.in_len += n;
	wake_up_interruptible_poll(&tty->read_wait, POLLIN);
}

__poll_t rec_poll(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait)
{
	poll_wait(file, &tty->read_wait, wait);
	return POLLOUT | POLLWRNORM | (rec.in_len ? POLLIN | POLLRDNORM : 0);
}

int rec_open(struct tty_struct *tty)
{
	tty->receive_room = 65536;
	return 0;
}

struct tty_ldisc_ops rec_ops = {
	.name = "ktrec",
	.num = KT_LDISC,
	.open = rec_open,
	.read = rec_read,
	.write = rec_write,
	.poll = rec_poll,
	.receive_buf = rec_receive,
};

/* An open line of the loop-back driver on the recording discipline. */
struct RecLine {
	Loopback lb;
	struct file *f = nullptr;
	bool registered = false;

	RecLine()
	{
		rec = {};
		if (!lb.ok())
			return;
		registered = tty_register_ldisc(&rec_ops) == 0;
		f = lb.open(0);
		if (IS_ERR(f) || !registered || tty_set_ldisc(tty(), KT_LDISC)) {
			if (!IS_ERR(f))
				close_now(f);
			f = nullptr;
		}
	}
	~RecLine()
	{
		if (f)
			close_now(f);
		flush_workqueue(system_percpu_wq);
		if (registered)
			tty_unregister_ldisc(&rec_ops);
	}
	bool ok() const { return f != nullptr; }
	struct tty_struct *tty() const { return file_tty(f); }
};

KTEST(tty_core, writes_reach_the_discipline_in_chunks)
{
	static const struct {
		bool no_split;
		size_t accept;
		size_t total;
		int nwrites;
		size_t sizes[4];
		size_t buf;
	} cases[] = {
		{false, 0, 5000, 3, {2048, 2048, 904}, 2048},
		{true, 0, 5000, 1, {5000}, 5000},
		/* A discipline that takes less gets the rest offered again. */
		{false, 1500, 3000, 2, {2048, 1500}, 2048},
		{false, 0, 10, 1, {10}, 1024},
	};
	static char buf[5000];

	run_with_user_page(t, [t](char __user *) {
		for (const auto &c : cases) {
			RecLine r;
			KTEST_ASSERT(t, r.ok());
			if (c.no_split)
				set_bit(TTYF_NO_WRITE_SPLIT, &r.tty()->flags);
			rec.accept = c.accept;
			KTEST_EXPECT_EQ(t, kernel_write(r.f, buf, c.total, nullptr), (ssize_t)c.total);
			KTEST_EXPECT_EQ(t, rec.nwrites, c.nwrites);
			for (int i = 0; i < c.nwrites; i++)
				KTEST_EXPECT_EQ(t, rec.writes[i], c.sizes[i]);
			KTEST_EXPECT_EQ(t, (size_t)r.tty()->write_cnt, c.buf);
		}
	});
}

KTEST(tty_core, reads_and_poll_follow_the_discipline)
{
	run_with_user_page(t, [t](char __user *) {
		RecLine r;
		KTEST_ASSERT(t, r.ok());
		char buf[200];

		KTEST_EXPECT_EQ(t, vfs_poll(r.f, nullptr), (unsigned)(POLLOUT | POLLWRNORM));
		/* More than one 64-byte pass: the discipline's cookie keeps the
		 * core calling until the record is done. */
		static const char text[] = "the quick brown fox jumps over the lazy dog, "
					   "then over the lazy cat, then home for tea";
		r.lb.receive(0, text);
		KTEST_EXPECT_EQ(t, vfs_poll(r.f, nullptr), (unsigned)(POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM));
		ssize_t n = kernel_read(r.f, buf, sizeof(buf), nullptr);
		KTEST_ASSERT_EQ(t, n, (ssize_t)strlen(text));
		KTEST_EXPECT_EQ(t, memcmp(buf, text, (size_t)n), 0);

		/* A short destination takes only what fits; the rest stays. */
		r.lb.receive(0, "abcdef");
		KTEST_EXPECT_EQ(t, kernel_read(r.f, buf, 4, nullptr), 4L);
		KTEST_EXPECT_EQ(t, rec.in_len, 2u);
	});
}

KTEST(tty_core, a_hang_up_ends_reads_and_fails_writes)
{
	run_with_user_page(t, [t](char __user *u) {
		Loopback lb;
		KTEST_ASSERT(t, lb.ok());
		struct file *f = lb.open(0);
		KTEST_ASSERT(t, !IS_ERR(f));
		struct tty_struct *tty = file_tty(f);
		char buf[8];

		tty_vhangup(tty);
		KTEST_EXPECT(t, tty_hung_up_p(f));
		KTEST_EXPECT(t, test_bit(TTYF_HUNG_UP, &tty->flags));
		KTEST_EXPECT_EQ(t, lb.line[0].hangups, 1);
		KTEST_EXPECT_EQ(t, kernel_read(f, buf, sizeof(buf), nullptr), 0L);
		KTEST_EXPECT_EQ(t, kernel_write(f, "x", 1, nullptr), (long)-EIO);
		KTEST_EXPECT_EQ(t, vfs_poll(f, nullptr), 0x15du);
		KTEST_EXPECT_EQ(t, vfs_ioctl(f, TIOCSPGRP, (unsigned long)u), (long)-ENOTTY);
		KTEST_EXPECT_EQ(t, vfs_ioctl(f, TIOCGWINSZ, (unsigned long)u), (long)-EIO);

		/* A second hang-up changes nothing. */
		tty_vhangup(tty);
		KTEST_EXPECT_EQ(t, lb.line[0].hangups, 1);

		/* A new open brings the terminal back for its own file. */
		struct file *g = lb.open(0);
		KTEST_ASSERT(t, !IS_ERR(g));
		KTEST_EXPECT(t, file_tty(g) == tty);
		KTEST_EXPECT(t, !test_bit(TTYF_HUNG_UP, &tty->flags));
		KTEST_EXPECT_EQ(t, kernel_write(g, "ok", 2, nullptr), 2L);
		KTEST_EXPECT_EQ(t, kernel_write(f, "x", 1, nullptr), (long)-EIO);
		close_now(g);
		close_now(f);
		KTEST_EXPECT(t, lb.drv->ttys[0] == nullptr);
	});
}

KTEST(tty_core, window_size_changes_only_when_different)
{
	run_with_user_page(t, [t](char __user *u) {
		Loopback lb;
		KTEST_ASSERT(t, lb.ok());
		struct file *f = lb.open(0);
		KTEST_ASSERT(t, !IS_ERR(f));

		struct winsize ws = {24, 80, 0, 0}, back = {};
		KTEST_ASSERT_EQ(t, copy_to_user(u, &ws, sizeof(ws)), 0ul);
		KTEST_EXPECT_EQ(t, vfs_ioctl(f, TIOCSWINSZ, (unsigned long)u), 0L);
		KTEST_ASSERT_EQ(t, clear_user(u, sizeof(ws)), 0ul);
		KTEST_EXPECT_EQ(t, vfs_ioctl(f, TIOCGWINSZ, (unsigned long)u), 0L);
		KTEST_ASSERT_EQ(t, copy_from_user(&back, u, sizeof(back)), 0ul);
		KTEST_EXPECT_EQ(t, back.ws_row, 24);
		KTEST_EXPECT_EQ(t, back.ws_col, 80);
		KTEST_EXPECT_EQ(t, vfs_ioctl(f, TIOCGWINSZ, (unsigned long)TASK_SIZE_MAX), (long)-EFAULT);

		/* Exclusive mode is a flag the query reads back. */
		KTEST_EXPECT_EQ(t, vfs_ioctl(f, TIOCEXCL, 0), 0L);
		KTEST_EXPECT_EQ(t, vfs_ioctl(f, TIOCGEXCL, (unsigned long)u), 0L);
		int excl = 0;
		KTEST_EXPECT_EQ(t, get_user(excl, (int __user *)u), 0);
		KTEST_EXPECT_EQ(t, excl, 1);
		close_now(f);
	});
}

/* Job control. The case's kernel thread makes itself a session leader, so
 * that the line becomes its controlling terminal. */

struct Session {
	Loopback lb;
	struct file *f = nullptr;

	Session()
	{
		if (!lb.ok() || ksys_setsid() < 0)
			return;
		struct file *o = lb.open(0, O_RDWR);
		if (!IS_ERR(o))
			f = o;
	}
	~Session()
	{
		if (current->signal->tty)
			no_tty();
		if (f)
			close_now(f);
	}
	bool ok() const { return f != nullptr; }
	struct tty_struct *tty() const { return file_tty(f); }
};

KTEST(tty_core, a_session_leader_acquires_the_terminal_it_opens)
{
	run_with_user_page(t, [t](char __user *u) {
		Session s;
		KTEST_ASSERT(t, s.ok());
		struct tty_struct *tty = s.tty();

		KTEST_EXPECT(t, current->signal->tty == tty);
		KTEST_EXPECT(t, tty->ctrl.session == task_session(current));
		KTEST_EXPECT(t, tty->ctrl.pgrp == task_pgrp(current));

		pid_t v = 0;
		KTEST_EXPECT_EQ(t, vfs_ioctl(s.f, TIOCGSID, (unsigned long)u), 0L);
		KTEST_EXPECT_EQ(t, get_user(v, (pid_t __user *)u), 0);
		KTEST_EXPECT_EQ(t, v, pid_vnr(task_session(current)));
		KTEST_EXPECT_EQ(t, vfs_ioctl(s.f, TIOCGPGRP, (unsigned long)u), 0L);
		KTEST_EXPECT_EQ(t, get_user(v, (pid_t __user *)u), 0);
		KTEST_EXPECT_EQ(t, v, pid_vnr(task_pgrp(current)));

		/* Its own session's terminal again: nothing to do. */
		KTEST_EXPECT_EQ(t, vfs_ioctl(s.f, TIOCSCTTY, 0), 0L);
		/* The other line while it has one: refused. */
		struct file *g = s.lb.open(1, O_RDWR | O_NOCTTY);
		KTEST_ASSERT(t, !IS_ERR(g));
		KTEST_EXPECT_EQ(t, vfs_ioctl(g, TIOCSCTTY, 0), (long)-EPERM);
		KTEST_EXPECT_EQ(t, vfs_ioctl(g, TIOCNOTTY, 0), (long)-ENOTTY);
		KTEST_EXPECT_EQ(t, vfs_ioctl(g, TIOCGSID, (unsigned long)u), (long)-ENOTTY);

		/* Set the foreground group: bad numbers first. */
		static const struct {
			pid_t nr;
			long err;
		} pgrps[] = {{-1, -EINVAL}, {1, -EPERM}, {0x3ffffff, -ESRCH}};
		for (const auto &c : pgrps) {
			KTEST_EXPECT_EQ(t, put_user(c.nr, (pid_t __user *)u), 0);
			KTEST_EXPECT_EQ(t, vfs_ioctl(s.f, TIOCSPGRP, (unsigned long)u), c.err);
		}

		/* Giving it up clears both sides. */
		KTEST_EXPECT_EQ(t, vfs_ioctl(s.f, TIOCNOTTY, 0), 0L);
		KTEST_EXPECT(t, current->signal->tty == nullptr);
		KTEST_EXPECT(t, tty->ctrl.session == nullptr);
		KTEST_EXPECT(t, tty->ctrl.pgrp == nullptr);

		/* Now the other line can be taken by request. */
		KTEST_EXPECT_EQ(t, vfs_ioctl(g, TIOCSCTTY, 0), 0L);
		KTEST_EXPECT(t, current->signal->tty == file_tty(g));
		no_tty();
		close_now(g);
	});
}

KTEST(tty_core, a_write_only_open_acquires_nothing)
{
	run_with_user_page(t, [t](char __user *) {
		Loopback lb;
		KTEST_ASSERT(t, lb.ok());
		KTEST_ASSERT_GE(t, ksys_setsid(), 0);
		struct file *f = lb.open(0, O_WRONLY);
		KTEST_ASSERT(t, !IS_ERR(f));
		KTEST_EXPECT(t, current->signal->tty == nullptr);
		KTEST_EXPECT(t, file_tty(f)->ctrl.session == nullptr);
		close_now(f);
	});
}

/* The background check, from the caller's side: the terminal's foreground
 * group is made another one than the caller's. */
KTEST(tty_core, background_access_is_stopped_or_refused)
{
	run_with_user_page(t, [t](char __user *) {
		Session s;
		KTEST_ASSERT(t, s.ok());
		struct tty_struct *tty = s.tty();
		struct pid *other = find_get_pid(1);
		KTEST_ASSERT(t, other != nullptr);

		spin_lock_irq(&tty->ctrl.lock);
		struct pid *own = tty->ctrl.pgrp;
		tty->ctrl.pgrp = other;
		spin_unlock_irq(&tty->ctrl.lock);

		struct k_sigaction *ttin = &current->sighand->action[SIGTTIN - 1];
		struct k_sigaction *ttou = &current->sighand->action[SIGTTOU - 1];
		__sighandler_t saved_in = ttin->sa_handler, saved_out = ttou->sa_handler;

		/* Ignored: a reader is refused, a writer goes on. */
		ttin->sa_handler = SIG_IGN;
		ttou->sa_handler = SIG_IGN;
		KTEST_EXPECT_EQ(t, __tty_check_change(tty, SIGTTIN), -EIO);
		KTEST_EXPECT_EQ(t, tty_check_change(tty), 0);

		/* Not ignored, but the caller's group has nobody outside it in
		 * the session to continue it: refused rather than stopped. */
		ttin->sa_handler = SIG_DFL;
		KTEST_EXPECT_EQ(t, __tty_check_change(tty, SIGTTIN), -EIO);

		/* The foreground group alone passes. */
		spin_lock_irq(&tty->ctrl.lock);
		tty->ctrl.pgrp = own;
		spin_unlock_irq(&tty->ctrl.lock);
		KTEST_EXPECT_EQ(t, __tty_check_change(tty, SIGTTIN), 0);
		KTEST_EXPECT_EQ(t, tty_check_change(tty), 0);

		ttin->sa_handler = saved_in;
		ttou->sa_handler = saved_out;
		put_pid(other);
	});
}

/* Runs fn in a child process of the caller and reaps it. A kernel thread
 * ignores SIGCHLD, which would have the child reaped unseen. */
long run_child(int (*fn)(void *), void *arg)
{
	struct k_sigaction *chld = &current->sighand->action[SIGCHLD - 1];
	__sighandler_t saved = chld->sa_handler;
	long ret;

	chld->sa_handler = SIG_DFL;
	pid_t nr = ktest_spawn(fn, arg, SIGCHLD);
	ret = nr > 0 ? kernel_wait4(nr, nullptr, 0, nullptr) - nr : nr;
	chld->sa_handler = saved;
	return ret;
}

/* A child in the same session but its own process group, whose parent
 * (the session leader) keeps that group from being orphaned: background
 * access signals its group and asks for a restart. */
struct Background {
	struct tty_struct *tty;
	int pgrp_err, ttou, ttou_pending, ttin_ignored, foreground_ttou;
};

int background_child(void *arg)
{
	auto *b = (Background *)arg;
	struct k_sigaction *ttou = &current->sighand->action[SIGTTOU - 1];
	struct k_sigaction *ttin = &current->sighand->action[SIGTTIN - 1];

	b->pgrp_err = (int)__do_sys_setpgid(0, 0);
	/* Any handler will do: the signal only has to be wanted. */
	ttou->sa_handler = (__sighandler_t)0x1000;
	b->ttou = tty_check_change(b->tty);
	b->ttou_pending = sigismember(&current->pending.signal, SIGTTOU) ||
			  sigismember(&current->signal->shared_pending.signal, SIGTTOU);
	flush_signals(current);
	ttin->sa_handler = SIG_IGN;
	b->ttin_ignored = __tty_check_change(b->tty, SIGTTIN);
	ttou->sa_handler = SIG_IGN;
	b->foreground_ttou = tty_check_change(b->tty);
	return 0;
}

KTEST(tty_core, a_background_group_is_signalled_and_restarts)
{
	run_with_user_page(t, [t](char __user *) {
		Session s;
		KTEST_ASSERT(t, s.ok());
		Background b = {s.tty(), -1, 1, 0, 1, 1};

		KTEST_ASSERT_EQ(t, run_child(background_child, &b), 0L);
		KTEST_EXPECT_EQ(t, b.pgrp_err, 0);
		KTEST_EXPECT_EQ(t, b.ttou, -ERESTARTSYS);
		KTEST_EXPECT(t, b.ttou_pending);
		KTEST_EXPECT_EQ(t, b.ttin_ignored, -EIO);
		/* Ignoring SIGTTOU lets a background writer through. */
		KTEST_EXPECT_EQ(t, b.foreground_ttou, 0);
	});
}

/* A second session's leader asks for the terminal of the first. */
struct Steal {
	struct file *f;
	int plain, forced, is_ctty;
};

int steal_child(void *arg)
{
	auto *st = (Steal *)arg;

	if (ksys_setsid() < 0)
		return 1;
	st->plain = (int)vfs_ioctl(st->f, TIOCSCTTY, 0);
	st->forced = (int)vfs_ioctl(st->f, TIOCSCTTY, 1);
	st->is_ctty = current->signal->tty == file_tty(st->f);
	/* Its exit as a session leader hangs the terminal up. */
	return 0;
}

KTEST(tty_core, a_privileged_leader_takes_a_terminal_from_another_session)
{
	run_with_user_page(t, [t](char __user *) {
		Session s;
		KTEST_ASSERT(t, s.ok());
		Steal st = {s.f, 1, 1, 0};

		KTEST_ASSERT_EQ(t, run_child(steal_child, &st), 0L);
		KTEST_EXPECT_EQ(t, st.plain, -EPERM);
		KTEST_EXPECT_EQ(t, st.forced, 0);
		KTEST_EXPECT(t, st.is_ctty);
		/* The old session lost it. */
		KTEST_EXPECT(t, current->signal->tty == nullptr);
		/* The thief's exit hung it up. */
		KTEST_EXPECT(t, test_bit(TTYF_HUNG_UP, &s.tty()->flags));
		KTEST_EXPECT(t, tty_hung_up_p(s.f));
		KTEST_EXPECT_EQ(t, s.lb.line[0].hangups, 1);
		KTEST_EXPECT(t, s.tty()->ctrl.session == nullptr);
	});
}

} // namespace
} // namespace tty_core_ktest
