// In-kernel tests of the standard line discipline on a terminal whose
// driver keeps its output and whose input the test types as a driver's
// receive path would: the signal characters reach the foreground process
// group and flush the queues unless told not to, and blocking reads follow
// the canonical and VMIN/VTIME rules on the real clock.
#include <korvu/completion.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/n_tty.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sys.h>
#include <korvu/termios.h>
#include <korvu/tty.h>
#include <korvu/tty_driver.h>
#include <korvu/tty_ldisc.h>
#include <korvu/tty_port.h>
#include <korvu/workqueue.h>

#include "../../../kernel/tests/task_ktest.h"

namespace n_tty_ktest {

/* A terminal line with a recording driver; typed input goes straight to
 * the discipline's receive operation. */
struct test_line {
	struct tty_driver driver;
	struct tty_port port;
	struct tty_struct tty;
	struct tty_ldisc_ops ops;
	struct file_operations fops;
	struct file file;
	char out[1024];
	size_t out_len;

	/* input typed later by a work item */
	struct delayed_work typist;
	const char *later;
};

static struct test_line *line_of(struct tty_struct *tty)
{
	return static_cast<struct test_line *>(tty->driver_data);
}

static ssize_t tl_write(struct tty_struct *tty, const u8 *buf, size_t count)
{
	struct test_line *l = line_of(tty);
	size_t n = min(count, sizeof(l->out) - l->out_len);

	memcpy(l->out + l->out_len, buf, n);
	l->out_len += n;
	return n;
}

static int tl_put_char(struct tty_struct *tty, u8 ch) { return tl_write(tty, &ch, 1); }

static unsigned int tl_write_room(struct tty_struct *tty)
{
	struct test_line *l = line_of(tty);

	return sizeof(l->out) - l->out_len;
}

static const struct tty_operations tl_ops = {
	.write = tl_write,
	.put_char = tl_put_char,
	.write_room = tl_write_room,
};

static void type(struct test_line *l, const char *s)
{
	l->ops.receive_buf2(&l->tty, reinterpret_cast<const u8 *>(s), nullptr, strlen(s));
}

static void type_later_fn(struct work_struct *work)
{
	struct test_line *l = container_of(to_delayed_work(work), struct test_line, typist);

	type(l, l->later);
}

static void type_later(struct test_line *l, const char *s, unsigned long delay)
{
	l->later = s;
	schedule_delayed_work(&l->typist, delay);
}

/* Canonical input with echo and the signal characters, as a login line. */
static struct test_line *line_open(struct ktest *t)
{
	auto *l = static_cast<struct test_line *>(kzalloc(sizeof(struct test_line), GFP_KERNEL));
	if (!l)
		return nullptr;

	struct tty_struct *tty = &l->tty;
	n_tty_inherit_ops(&l->ops);
	l->driver.name = "ktl";
	l->driver.type = TTY_DRIVER_TYPE_SERIAL;
	l->driver.ops = &tl_ops;
	tty_port_init(&l->port);
	init_rwsem(&tty->termios_rwsem);
	mutex_init(&tty->atomic_write_lock);
	mutex_init(&tty->throttle_mutex);
	init_waitqueue_head(&tty->read_wait);
	init_waitqueue_head(&tty->write_wait);
	spin_lock_init(&tty->ctrl.lock);
	spin_lock_init(&tty->flow.lock);
	tty->driver = &l->driver;
	tty->ops = &tl_ops;
	tty->port = &l->port;
	l->port.itty = tty;
	tty->driver_data = l;
	strscpy(tty->name, "ktl0", sizeof(tty->name));
	tty->termios = tty_std_termios;
	tty->termios.c_lflag |= ECHOCTL | ECHOKE;
	l->file.f_op = &l->fops;
	INIT_DELAYED_WORK(&l->typist, type_later_fn);
	if (l->ops.open(tty)) {
		kfree(l);
		return nullptr;
	}
	return l;
}

static void line_close(struct test_line *l)
{
	cancel_delayed_work_sync(&l->typist);
	l->ops.close(&l->tty);
	if (l->tty.ctrl.pgrp)
		put_pid(l->tty.ctrl.pgrp);
	tty_port_destroy(&l->port);
	kfree(l);
}

static void set_lflag(struct test_line *l, tcflag_t set, tcflag_t clear)
{
	struct ktermios old = l->tty.termios;

	l->tty.termios.c_lflag = (l->tty.termios.c_lflag | set) & ~clear;
	l->ops.set_termios(&l->tty, &old);
}

static void set_vmin_vtime(struct test_line *l, u8 vmin, u8 vtime)
{
	struct ktermios old = l->tty.termios;

	l->tty.termios.c_cc[VMIN] = vmin;
	l->tty.termios.c_cc[VTIME] = vtime;
	l->ops.set_termios(&l->tty, &old);
}

/* One read as the terminal core makes it, continuation calls included. */
static ssize_t line_read(struct test_line *l, char *buf, size_t room)
{
	void *cookie = nullptr;
	ssize_t n = l->ops.read(&l->tty, &l->file, reinterpret_cast<u8 *>(buf), room, &cookie, 0);

	while (cookie && n >= 0)
		l->ops.read(&l->tty, &l->file, reinterpret_cast<u8 *>(buf + n), 0, &cookie, 0);
	return n;
}

static bool output_has(struct test_line *l, const char *s)
{
	return strnstr(l->out, s, l->out_len) != nullptr;
}

/* ---- signal characters ---- */

/* A process group of its own that keeps the terminal signals pending,
 * blocked, so the test sees which arrived. */
struct fg_group {
	struct completion ready;
	bool done;
};

static int fg_member(void *arg)
{
	auto *g = static_cast<struct fg_group *>(arg);
	sigset_t block;

	siginitset(&block, sigmask(SIGINT) | sigmask(SIGQUIT) | sigmask(SIGTSTP));
	set_current_blocked(&block);
	ksys_setsid();
	complete(&g->ready);
	while (!READ_ONCE(g->done))
		schedule_timeout_interruptible(1);
	return 0;
}

static bool group_has_pending(pid_t nr, int sig)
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

KTEST(n_tty, signal_characters_reach_the_foreground_group)
{
	struct {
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

	for (const auto &c : cases) {
		struct fg_group g = {};
		struct test_line *l = line_open(t);
		char buf[64];

		KTEST_ASSERT(t, l);
		init_completion(&g.ready);
		pid_t nr = ktest_spawn(fg_member, &g, SIGCHLD);
		KTEST_ASSERT(t, nr > 0);
		wait_for_completion(&g.ready);
		l->tty.ctrl.pgrp = find_get_pid(nr); /* the child leads its group */
		if (c.noflsh)
			set_lflag(l, NOFLSH, 0);

		type(l, "ab");
		type(l, c.key);
		KTEST_EXPECT(t, WAIT_FOR(group_has_pending(nr, c.sig)));
		KTEST_EXPECT(t, output_has(l, c.echo));

		/* Typed-ahead input goes unless NOFLSH is set. */
		type(l, "\n");
		l->file.f_flags = O_NONBLOCK;
		ssize_t n = line_read(l, buf, sizeof(buf));
		KTEST_EXPECT_EQ(t, n, c.noflsh ? 3 : 1);
		KTEST_EXPECT(t, n < 1 || buf[n - 1] == '\n');

		WRITE_ONCE(g.done, true);
		KTEST_EXPECT_EQ(t, kernel_wait(nr, nullptr), nr);
		line_close(l);
	}
}

KTEST(n_tty, without_isig_the_interrupt_key_is_data)
{
	struct test_line *l = line_open(t);
	char buf[16];

	KTEST_ASSERT(t, l);
	set_lflag(l, 0, ISIG);
	type(l, "a\x03\n");
	l->file.f_flags = O_NONBLOCK;
	KTEST_EXPECT_EQ(t, line_read(l, buf, sizeof(buf)), 3);
	KTEST_EXPECT_EQ(t, buf[1], '\x03');
	line_close(l);
}

/* ---- blocking reads ---- */

KTEST(n_tty, canonical_read_sleeps_until_a_line_ends)
{
	struct test_line *l = line_open(t);
	char buf[64] = {};

	KTEST_ASSERT(t, l);
	type(l, "par");
	type_later(l, "tial\n", 20);
	unsigned long start = jiffies;
	KTEST_EXPECT_EQ(t, line_read(l, buf, sizeof(buf)), 8);
	KTEST_EXPECT_GE(t, jiffies - start, 20ul);
	KTEST_EXPECT_EQ(t, memcmp(buf, "partial\n", 8), 0);
	line_close(l);
}

KTEST(n_tty, raw_reads_follow_vmin_and_vtime)
{
	struct {
		u8 vmin, vtime;
		const char *now;
		const char *later; /* typed after 20 ticks */
		ssize_t result;
		unsigned long min_ticks; /* the read took at least this long */
	} cases[] = {
		{0, 0, "", nullptr, 0, 0},      /* polls: nothing there */
		{0, 0, "xy", nullptr, 2, 0},    /* polls: what is there */
		{0, 5, "", nullptr, 0, 125},    /* waits 5 tenths for the first byte */
		{0, 5, "", "q", 1, 20},         /* and returns with it */
		{4, 0, "ab", "cd", 4, 20},      /* blocks until 4 bytes */
		{4, 2, "", "z", 1, 20 + 50},    /* then 2 tenths without a new byte */
	};

	for (const auto &c : cases) {
		struct test_line *l = line_open(t);
		char buf[16];

		KTEST_ASSERT(t, l);
		set_lflag(l, 0, ICANON | ECHO);
		set_vmin_vtime(l, c.vmin, c.vtime);
		type(l, c.now);
		if (c.later)
			type_later(l, c.later, 20);
		unsigned long start = jiffies;
		KTEST_EXPECT_EQ(t, line_read(l, buf, sizeof(buf)), c.result);
		KTEST_EXPECT_GE(t, jiffies - start, c.min_ticks);
		line_close(l);
	}
}

} // namespace n_tty_ktest
