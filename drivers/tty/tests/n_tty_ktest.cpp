// The standard line discipline in the image, on a one-line terminal whose
// driver keeps what it is given to send and whose input the test types
// into the port's flip buffers as a UART's interrupt would, read through
// an open file: the signal characters reach the foreground process group
// and flush the queues unless NOFLSH is set, a canonical read sleeps until
// its line ends, and raw reads follow VMIN and VTIME on the real clock.
#include <korvu/completion.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/init_syscalls.h>
#include <korvu/jiffies.h>
#include <korvu/kdev_t.h>
#include <korvu/ktest.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <korvu/string.h>
#include <korvu/sys.h>
#include <korvu/termios.h>
#include <korvu/tty.h>
#include <korvu/tty_flip.h>
#include <korvu/tty_port.h>
#include <korvu/workqueue.h>

#include "../../../fs/tests/user_page.h"
#include "../../../kernel/tests/task_ktest.h"

namespace n_tty_ktest {
namespace {

struct TypedLine;
TypedLine *the_line; /* the line of the running case; cases run one at a time */

int tl_open(struct tty_struct *tty, struct file *filp) { return 0; }
ssize_t tl_write(struct tty_struct *tty, const u8 *buf, size_t count);
unsigned int tl_write_room(struct tty_struct *tty) { return 4096; }

const struct tty_operations tl_ops = {
	.open = tl_open,
	.write = tl_write,
	.write_room = tl_write_room,
};

/* The driver, registered for the life of the record, and its one line
 * opened without becoming the controlling terminal. */
struct TypedLine {
	struct tty_driver *drv = nullptr;
	struct tty_port port = {};
	struct file *file = nullptr;
	char out[1024] = {};
	size_t out_len = 0;
	struct delayed_work typist = {};
	const char *later = nullptr;
	int err = 0;

	TypedLine()
	{
		drv = tty_alloc_driver(1, TTYDRV_RESET_TERMIOS);
		if (IS_ERR(drv)) {
			err = (int)PTR_ERR(drv);
			drv = nullptr;
			return;
		}
		drv->driver_name = "ktnt";
		drv->name = "ktnt";
		drv->type = TTY_DRIVER_TYPE_SYSTEM;
		drv->init_termios = tty_std_termios;
		tty_set_operations(drv, &tl_ops);
		tty_port_init(&port);
		tty_port_link_device(&port, drv, 0);
		INIT_DELAYED_WORK(&typist, type_later_fn);
		err = tty_register_driver(drv);
		if (err)
			return;
		the_line = this;
		err = init_mknod("/ktnt0", S_IFCHR | 0600, new_encode_dev(MKDEV(drv->major, drv->minor_start)));
		if (err)
			return;
		file = filp_open("/ktnt0", O_RDWR | O_NOCTTY, 0);
		if (IS_ERR(file)) {
			err = (int)PTR_ERR(file);
			file = nullptr;
		}
	}
	~TypedLine()
	{
		cancel_delayed_work_sync(&typist);
		if (file) {
			fput(file);
			settle_fput();
		}
		if (!drv)
			return;
		if (the_line == this)
			tty_unregister_driver(drv);
		/* Terminals are freed from the work queue. */
		flush_workqueue(system_percpu_wq);
		tty_driver_kref_put(drv);
		tty_port_destroy(&port);
		the_line = nullptr;
	}
	struct tty_struct *tty() const { return file_tty(file); }

	void type(const char *s)
	{
		tty_insert_flip_string(&port, reinterpret_cast<const u8 *>(s), strlen(s));
		tty_flip_buffer_push(&port);
		tty_buffer_flush_work(&port);
	}
	static void type_later_fn(struct work_struct *work)
	{
		TypedLine *l = container_of(to_delayed_work(work), TypedLine, typist);

		l->type(l->later);
	}
	void type_later(const char *s, unsigned long delay)
	{
		later = s;
		schedule_delayed_work(&typist, delay);
	}

	void set_modes(tcflag_t lset, tcflag_t lclear, int vmin = -1, int vtime = -1)
	{
		struct ktermios k = tty()->termios;

		k.c_lflag = (k.c_lflag | lset) & ~lclear;
		if (vmin >= 0)
			k.c_cc[VMIN] = vmin;
		if (vtime >= 0)
			k.c_cc[VTIME] = vtime;
		tty_set_termios(tty(), &k);
	}
	void set_nonblock(bool on)
	{
		if (on)
			file->f_flags |= O_NONBLOCK;
		else
			file->f_flags &= ~O_NONBLOCK;
	}
	ssize_t read(char *buf, size_t n) { return kernel_read(file, buf, n, nullptr); }
	bool sent(const char *s) const { return strnstr(out, s, out_len) != nullptr; }
};

ssize_t tl_write(struct tty_struct *tty, const u8 *buf, size_t count)
{
	TypedLine *l = the_line;
	size_t n = min(count, sizeof(l->out) - l->out_len);

	memcpy(l->out + l->out_len, buf, n);
	l->out_len += n;
	return (ssize_t)count;
}

/* ---- signal characters ---- */

/* A process group of its own that keeps the terminal signals pending,
 * blocked, so that the test sees which arrived. */
struct FgGroup {
	struct completion ready;
	bool done;
};

int fg_member(void *arg)
{
	auto *g = static_cast<FgGroup *>(arg);
	sigset_t block;

	siginitset(&block, sigmask(SIGINT) | sigmask(SIGQUIT) | sigmask(SIGTSTP));
	set_current_blocked(&block);
	ksys_setsid();
	complete(&g->ready);
	while (!READ_ONCE(g->done))
		schedule_timeout_interruptible(1);
	return 0;
}

bool group_has_pending(pid_t nr, int sig)
{
	struct task_struct *task = find_get_task_by_vpid(nr);
	bool pending;

	if (!task)
		return false;
	spin_lock_irq(&task->sighand->siglock);
	pending = sigismember(&task->signal->shared_pending.signal, sig);
	spin_unlock_irq(&task->sighand->siglock);
	put_task_struct(task);
	return pending;
}

/* Makes the group led by nr the terminal's foreground group. */
void set_foreground(struct tty_struct *tty, pid_t nr)
{
	struct pid *old;
	unsigned long flags;

	spin_lock_irqsave(&tty->ctrl.lock, flags);
	old = tty->ctrl.pgrp;
	tty->ctrl.pgrp = find_get_pid(nr);
	spin_unlock_irqrestore(&tty->ctrl.lock, flags);
	put_pid(old);
}

KTEST(n_tty, signal_characters_reach_the_foreground_group)
{
	struct Case {
		const char *key;
		int sig;
		bool noflsh;
		const char *echo;
	} cases[] = {
		{"\x03", SIGINT, false, "^C"},
		{"\x1c", SIGQUIT, false, "^\\"},
		{"\x1a", SIGTSTP, false, "^Z"},
		{"\x03", SIGINT, true, "^C"},
	};

	for (const Case &c : cases) {
		/* Spawned here, so that this task can reap it. */
		FgGroup g = {};
		init_completion(&g.ready);
		pid_t nr = ktest_spawn(fg_member, &g, SIGCHLD);
		KTEST_ASSERT(t, nr > 0);
		wait_for_completion(&g.ready);

		run_with_user_page(t, [t, &c, nr](char __user *) {
			TypedLine l;
			KTEST_ASSERT_EQ(t, l.err, 0);
			char buf[16];

			set_foreground(l.tty(), nr); /* the child leads its group */
			l.set_modes(c.noflsh ? NOFLSH : 0, c.noflsh ? 0 : NOFLSH);

			l.type("ab");
			l.type(c.key);
			KTEST_EXPECT(t, WAIT_FOR(group_has_pending(nr, c.sig)));
			KTEST_EXPECT(t, l.sent(c.echo));

			/* Typed-ahead input goes unless NOFLSH is set. */
			l.type("\n");
			l.set_nonblock(true);
			ssize_t n = l.read(buf, sizeof(buf));
			KTEST_EXPECT_EQ(t, n, c.noflsh ? 3 : 1);
			KTEST_EXPECT(t, n < 1 || buf[n - 1] == '\n');
		});

		WRITE_ONCE(g.done, true);
		KTEST_EXPECT_EQ(t, kernel_wait(nr, nullptr), nr);
	}
}

KTEST(n_tty, without_isig_the_interrupt_key_is_data)
{
	run_with_user_page(t, [t](char __user *) {
		TypedLine l;
		KTEST_ASSERT_EQ(t, l.err, 0);
		char buf[16];

		l.set_modes(0, ISIG);
		l.type("a\x03\n");
		l.set_nonblock(true);
		KTEST_EXPECT_EQ(t, l.read(buf, sizeof(buf)), 3);
		KTEST_EXPECT_EQ(t, buf[1], '\x03');
	});
}

/* ---- blocking reads ---- */

KTEST(n_tty, canonical_read_sleeps_until_a_line_ends)
{
	run_with_user_page(t, [t](char __user *) {
		TypedLine l;
		KTEST_ASSERT_EQ(t, l.err, 0);
		char buf[64] = {};

		l.type("par");
		/* Read before arming: a tick in between would shorten the wait. */
		unsigned long start = jiffies;
		l.type_later("tial\nnext\n", 20);
		KTEST_EXPECT_EQ(t, l.read(buf, sizeof(buf)), 8);
		KTEST_EXPECT_GE(t, jiffies - start, 20ul);
		KTEST_EXPECT_EQ(t, memcmp(buf, "partial\n", 8), 0);
		/* one line per read */
		KTEST_EXPECT_EQ(t, l.read(buf, sizeof(buf)), 5);
		/* A line end wakes the reader before its batch's echoes go out:
		 * the echo is complete once the typist's batch is. */
		flush_delayed_work(&l.typist);
		KTEST_EXPECT(t, l.sent("partial\r\nnext\r\n"));
	});
}

KTEST(n_tty, raw_reads_follow_vmin_and_vtime)
{
	struct Case {
		u8 vmin, vtime;
		const char *now;
		const char *later; /* typed after 20 ticks */
		ssize_t result;
		unsigned long min_ticks; /* the read took at least this long */
	} cases[] = {
		{0, 0, "", nullptr, 0, 0},   /* polls: nothing there */
		{0, 0, "xy", nullptr, 2, 0}, /* polls: what is there */
		{0, 5, "", nullptr, 0, 125}, /* waits 5 tenths for the first byte */
		{0, 50, "", "q", 1, 20},     /* and returns with it */
		{4, 0, "ab", "cd", 4, 20},   /* blocks until 4 bytes */
		{4, 2, "", "z", 1, 20 + 50}, /* then 2 tenths without a new byte */
	};

	for (const Case &c : cases) {
		run_with_user_page(t, [t, &c](char __user *) {
			TypedLine l;
			KTEST_ASSERT_EQ(t, l.err, 0);
			char buf[16];

			l.set_modes(0, ICANON | ECHO, c.vmin, c.vtime);
			l.type(c.now);
			unsigned long start = jiffies;
			if (c.later)
				l.type_later(c.later, 20);
			KTEST_EXPECT_EQ(t, l.read(buf, sizeof(buf)), c.result);
			KTEST_EXPECT_GE(t, jiffies - start, c.min_ticks);
		});
	}
}

} // namespace
} // namespace n_tty_ktest
