/* Pseudo-terminals from user space: /dev/ptmx and devpts, the slave lock,
 * canonical and raw input, echo, job-control signals, controlling
 * terminals, hang-up on master close, window size, packet mode and
 * asynchronous notification. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <uapi/korvu/ioctls.h>

#include "utest.h"

int ioctl(int fd, int req, ...);

/* Reads until want bytes came or nothing more arrives for a while (a
 * safety net for a missing byte, not a timing check). */
static int read_some(int fd, char *buf, int want)
{
	int got = 0;

	while (got < want) {
		struct pollfd p = {.fd = fd, .events = POLLIN};
		if (poll(&p, 1, 2000) <= 0)
			break;
		int n = read(fd, buf + got, want - got);
		if (n <= 0)
			break;
		got += n;
	}
	buf[got] = 0;
	return got;
}

/* Nothing (more) readable on fd right now. */
static int quiet(int fd)
{
	struct pollfd p = {.fd = fd, .events = POLLIN};

	return poll(&p, 1, 200) == 0;
}

static int open_master(void) { return open("/dev/ptmx", O_RDWR | O_NOCTTY); }

/* A master and its unlocked slave, opened through the master. */
static int open_pair(int *m, int *s)
{
	int unlock = 0;

	*m = open_master();
	if (*m < 0 || ioctl(*m, TIOCSPTLCK, &unlock))
		return -1;
	*s = ioctl(*m, TIOCGPTPEER, O_RDWR | O_NOCTTY);
	return *s < 0 ? -1 : 0;
}

static void close_pair(int m, int s)
{
	close(s);
	close(m);
}

static void set_lflag(int s, tcflag_t on, tcflag_t off)
{
	struct termios t;

	CHECK_EQ(tcgetattr(s, &t), 0);
	t.c_lflag = (t.c_lflag | on) & ~off;
	CHECK_EQ(tcsetattr(s, TCSANOW, &t), 0);
}

/* Nodes, the slave lock, index and peer open. */
static void test_nodes_and_lock(void)
{
	char name[32], buf[8];
	unsigned int n;
	int locked, zero = 0;
	struct stat st;
	int m = open_master();

	CHECK(m >= 0);
	CHECK_EQ(ioctl(m, TIOCGPTN, &n), 0);
	snprintf(name, sizeof(name), "/dev/pts/%u", n);
	CHECK_EQ(stat(name, &st), 0);
	CHECK(S_ISCHR(st.st_mode));
	CHECK_EQ(major(st.st_rdev), 136);
	CHECK_EQ(minor(st.st_rdev), n);
	CHECK_EQ(st.st_mode & 07777, 0600);
	CHECK_EQ(ioctl(m, TIOCGPTLCK, &locked), 0);
	CHECK_EQ(locked, 1);
	CHECK_ERR(open(name, O_RDWR | O_NOCTTY), EIO);
	CHECK_EQ(ioctl(m, TIOCSPTLCK, &zero), 0);
	CHECK_EQ(ioctl(m, TIOCGPTLCK, &locked), 0);
	CHECK_EQ(locked, 0);
	int s = open(name, O_RDWR | O_NOCTTY);
	CHECK(s >= 0);
	/* The master is open once: a slave open through the peer ioctl works
	 * alongside the node's. */
	int s2 = ioctl(m, TIOCGPTPEER, O_RDWR | O_NOCTTY);
	CHECK(s2 >= 0);
	CHECK_EQ(write(s2, "x", 1), 1);
	CHECK_EQ(read_some(m, buf, 1), 1);
	CHECK_EQ(buf[0], 'x');
	/* Only masters answer the master ioctls. */
	CHECK_ERR(ioctl(s, TIOCGPTN, &n), ENOTTY);
	CHECK_ERR(ioctl(s, TIOCGPTPEER, O_RDWR), EIO);
	/* A master cannot be reached by its own number. */
	CHECK_ERR(ioctl(m, TIOCSIG, SIGKILL), EINVAL);
	close(s2);
	close(s);
	close(m);
	/* Closing the master removes the slave node. */
	CHECK_ERR(stat(name, &st), ENOENT);

	/* The instance's own multiplexer node works too. */
	m = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
	CHECK(m >= 0);
	close(m);

	/* devtmpfs carries the multiplexer node. */
	mkdir("/tmp/devt", 0755);
	if (mount("devtmpfs", "/tmp/devt", "devtmpfs", 0, NULL) == 0) {
		CHECK_EQ(stat("/tmp/devt/ptmx", &st), 0);
		CHECK(S_ISCHR(st.st_mode));
		CHECK_EQ(st.st_rdev, makedev(5, 2));
		umount("/tmp/devt");
	} else {
		CHECK(0);
	}
}

/* A private instance with max=2 hands out 0 and 1, then ENOSPC. */
static void test_instance_max(void)
{
	int m[3];
	unsigned int n;

	mkdir("/tmp/pts2", 0755);
	CHECK_EQ(mount("devpts", "/tmp/pts2", "devpts", 0, "max=2,ptmxmode=666"), 0);
	CHECK_ERR(mount("devpts", "/tmp/pts2", "devpts", 0, "max=1048577"), EINVAL);
	CHECK_ERR(mount("devpts", "/tmp/pts2", "devpts", 0, "bogus"), EINVAL);
	for (int i = 0; i < 2; i++) {
		m[i] = open("/tmp/pts2/ptmx", O_RDWR | O_NOCTTY);
		CHECK(m[i] >= 0);
		CHECK_EQ(ioctl(m[i], TIOCGPTN, &n), 0);
		CHECK_EQ(n, i);
	}
	CHECK_ERR(open("/tmp/pts2/ptmx", O_RDWR | O_NOCTTY), ENOSPC);
	close(m[0]);
	m[2] = open("/tmp/pts2/ptmx", O_RDWR | O_NOCTTY);
	CHECK(m[2] >= 0);
	CHECK_EQ(ioctl(m[2], TIOCGPTN, &n), 0);
	CHECK_EQ(n, 0);
	close(m[1]);
	close(m[2]);

	/* A remount resets every option it does not give, and the ptmx node
	 * follows at once. */
	struct stat st;
	char name[32];
	CHECK_EQ(stat("/tmp/pts2/ptmx", &st), 0);
	CHECK_EQ(st.st_mode & 07777, 0666);
	CHECK_EQ(mount("devpts", "/tmp/pts2", "devpts", MS_REMOUNT, "mode=620,ptmxmode=644"), 0);
	CHECK_EQ(stat("/tmp/pts2/ptmx", &st), 0);
	CHECK_EQ(st.st_mode & 07777, 0644);
	m[0] = open("/tmp/pts2/ptmx", O_RDWR | O_NOCTTY);
	CHECK_EQ(ioctl(m[0], TIOCGPTN, &n), 0);
	snprintf(name, sizeof(name), "/tmp/pts2/%u", n);
	CHECK_EQ(stat(name, &st), 0);
	CHECK_EQ(st.st_mode & 07777, 0620);
	close(m[0]);
	CHECK_EQ(mount("devpts", "/tmp/pts2", "devpts", MS_REMOUNT, "ptmxmode=666"), 0);
	CHECK_EQ(stat("/tmp/pts2/ptmx", &st), 0);
	CHECK_EQ(st.st_mode & 07777, 0666);
	m[0] = open("/tmp/pts2/ptmx", O_RDWR | O_NOCTTY);
	CHECK_EQ(ioctl(m[0], TIOCGPTN, &n), 0);
	snprintf(name, sizeof(name), "/tmp/pts2/%u", n);
	CHECK_EQ(stat(name, &st), 0);
	CHECK_EQ(st.st_mode & 07777, 0600);
	close(m[0]);
	CHECK_EQ(umount("/tmp/pts2"), 0);
}

/* Canonical input with editing, and what the echo shows the master. */
static void test_canonical_and_echo(void)
{
	static const struct {
		const char *name;
		tcflag_t on, off;
		const char *input;
		const char *line;	 /* what the slave reads */
		const char *echo; /* what the master sees */
	} cases[] = {
		{"erase", ECHO | ECHOE, 0, "abc\x7f" "d\r", "abd\n", "abc\b \bd\r\n"},
		{"kill line", ECHO | ECHOK | ECHOKE, 0, "xy\x15z\r", "z\n", "xy\b \b\b \bz\r\n"},
		{"no echo", 0, ECHO | ECHONL, "secret\r", "secret\n", ""},
		{"echonl only", ECHONL, ECHO, "pw\r", "pw\n", "\r\n"},
		{"control chars", ECHO | ECHOCTL, 0, "a\x01\r", "a\x01\n", "a^A\r\n"},
		{"raw control", ECHO, ECHOCTL, "a\x01\r", "a\x01\n", "a\x01\r\n"},
		{"word erase", ECHO | ECHOE, 0, "one two\x17x\r", "one x\n", "one two\b \b\b \b\b \bx\r\n"},
	};
	char buf[128];
	int m, s;

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		CHECK_EQ(open_pair(&m, &s), 0);
		set_lflag(s, ICANON | cases[i].on, cases[i].off);
		CHECK_EQ(write(m, cases[i].input, strlen(cases[i].input)), (long)strlen(cases[i].input));
		int n = read(s, buf, sizeof(buf) - 1);
		buf[n > 0 ? n : 0] = 0;
		if (strcmp(buf, cases[i].line))
			fprintf(stderr, "case %s: line \"%s\"\n", cases[i].name, buf);
		CHECK(!strcmp(buf, cases[i].line));
		read_some(m, buf, strlen(cases[i].echo));
		if (strcmp(buf, cases[i].echo))
			fprintf(stderr, "case %s: echo \"%s\"\n", cases[i].name, buf);
		CHECK(!strcmp(buf, cases[i].echo));
		CHECK(quiet(m));
		close_pair(m, s);
	}
}

/* Non-canonical reads by VMIN and VTIME. */
static void test_raw_vmin_vtime(void)
{
	static const struct {
		int vmin, vtime;
		const char *input; /* written before the read */
		int want;	   /* read's result with a 16-byte buffer */
	} cases[] = {
		{0, 0, "", 0},	    /* polling read, nothing there */
		{0, 0, "abc", 3},   /* polling read takes what is there */
		{1, 0, "a", 1},	    /* one byte is enough */
		{2, 0, "abcd", 4},  /* more than VMIN is handed out at once */
		{0, 1, "", 0},	    /* timeout with nothing */
		{5, 1, "ab", 2},    /* inter-byte timer ends a short read */
	};
	char buf[17];
	int m, s;

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct termios t;

		CHECK_EQ(open_pair(&m, &s), 0);
		CHECK_EQ(tcgetattr(s, &t), 0);
		cfmakeraw(&t);
		t.c_cc[VMIN] = cases[i].vmin;
		t.c_cc[VTIME] = cases[i].vtime;
		CHECK_EQ(tcsetattr(s, TCSANOW, &t), 0);
		if (*cases[i].input) {
			CHECK_EQ(write(m, cases[i].input, strlen(cases[i].input)), (long)strlen(cases[i].input));
			/* Let the bytes reach the slave's discipline first. */
			struct pollfd p = {.fd = s, .events = POLLIN};
			CHECK_EQ(poll(&p, 1, 2000), 1);
		}
		int n = read(s, buf, 16);
		if (n != cases[i].want)
			fprintf(stderr, "vmin %d vtime %d: read %d\n", cases[i].vmin, cases[i].vtime, n);
		CHECK_EQ(n, cases[i].want);
		close_pair(m, s);
	}
}

/* A child that makes the slave its controlling terminal as a session
 * leader and reports each signal it takes as one byte on a pipe. */
static int report_fd;
static void report(int sig)
{
	char c = (char)sig;

	write(report_fd, &c, 1);
}

static pid_t spawn_leader(int m, int s, int rep, void (*body)(int s))
{
	pid_t pid = fork();

	if (pid == 0) {
		/* Only the parent holds the master. */
		close(m);
		/* The console may not take a stranger session's output. */
		int err = open("/tmp/pty.err", O_WRONLY | O_CREAT | O_APPEND, 0600);
		if (err >= 0)
			dup2(err, 2);
		report_fd = rep;
		int sigs[] = {SIGINT, SIGQUIT, SIGTSTP, SIGWINCH, SIGHUP, SIGTTIN, SIGTTOU, SIGCONT};
		for (unsigned int i = 0; i < sizeof(sigs) / sizeof(sigs[0]); i++)
			signal(sigs[i], report);
		CHECK(setsid() == getpid());
		CHECK_EQ(ioctl(s, TIOCSCTTY, 0), 0);
		if (utest_failures)
			_exit(utest_result());
		body(s);
		_exit(utest_result());
	}
	return pid;
}

static void await_byte(int fd, int want)
{
	char c = 0;

	struct pollfd p = {.fd = fd, .events = POLLIN};
	if (poll(&p, 1, 5000) != 1) {
		fprintf(stderr, "no signal %d reported\n", want);
		utest_failures++;
		return;
	}
	CHECK_EQ(read(fd, &c, 1), 1);
	CHECK_EQ(c, want);
}

static void ready_then_wait(int s)
{
	(void)s;
	report(0);
	for (;;)
		pause();
}

static void reap(pid_t pid, int want)
{
	int status;

	CHECK_EQ(waitpid(pid, &status, 0), pid);
	if (want >= 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == want)) {
		char buf[1024];
		int fd = open("/tmp/pty.err", O_RDONLY), n;
		fprintf(stderr, "child status %#x\n", status);
		while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0)
			write(2, buf, n);
		close(fd);
		unlink("/tmp/pty.err");
	}
	CHECK(WIFEXITED(status) || WIFSIGNALED(status));
	if (want >= 0)
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == want);
}

/* ^C, ^\ and ^Z from the master, and TIOCSIG, reach the foreground group;
 * a resize signals once per change; closing the master hangs up. */
static void test_signals(void)
{
	static const struct {
		const char *input;
		int sig;
	} keys[] = {{"\x03", SIGINT}, {"\x1c", SIGQUIT}, {"\x1a", SIGTSTP}};
	int m, s, rep[2];
	struct winsize ws = {.ws_row = 24, .ws_col = 80};

	CHECK_EQ(open_pair(&m, &s), 0);
	CHECK_EQ(pipe(rep), 0);
	pid_t pid = spawn_leader(m, s, rep[1], ready_then_wait);
	await_byte(rep[0], 0);
	for (unsigned int i = 0; i < sizeof(keys) / sizeof(keys[0]); i++) {
		CHECK_EQ(write(m, keys[i].input, 1), 1);
		await_byte(rep[0], keys[i].sig);
	}
	CHECK_EQ(ioctl(m, TIOCSIG, SIGINT), 0);
	await_byte(rep[0], SIGINT);
	CHECK_ERR(ioctl(m, TIOCSIG, SIGKILL), EINVAL);

	CHECK_EQ(ioctl(m, TIOCSWINSZ, &ws), 0);
	await_byte(rep[0], SIGWINCH);
	CHECK_EQ(ioctl(m, TIOCSWINSZ, &ws), 0); /* same size: nothing */
	ws.ws_col = 132;
	CHECK_EQ(ioctl(m, TIOCSWINSZ, &ws), 0);
	await_byte(rep[0], SIGWINCH);
	struct winsize got;
	CHECK_EQ(ioctl(s, TIOCGWINSZ, &got), 0);
	CHECK_EQ(got.ws_col, 132);
	CHECK(quiet(rep[0]));

	/* The controlling process hears the master go away. */
	close(s);
	close(m);
	/* SIGCONT comes with it; the handlers may run in either order. */
	char got2[2] = {0, 0};
	for (int i = 0; i < 2; i++) {
		struct pollfd p = {.fd = rep[0], .events = POLLIN};
		if (poll(&p, 1, 5000) == 1)
			CHECK_EQ(read(rep[0], &got2[i], 1), 1);
	}
	CHECK(got2[0] == SIGHUP || got2[1] == SIGHUP);
	CHECK(got2[0] == SIGCONT || got2[1] == SIGCONT);
	kill(pid, SIGKILL);
	reap(pid, -1);
	close(rep[0]);
	close(rep[1]);
}

/* Session and foreground-group ioctls. */
static void ctty_body(int s)
{
	pid_t sid = -1, pgrp = -1;
	int other;

	CHECK_EQ(ioctl(s, TIOCGSID, &sid), 0);
	CHECK_EQ(sid, getpid());
	CHECK_EQ(ioctl(s, TIOCGPGRP, &pgrp), 0);
	CHECK_EQ(pgrp, getpid());
	CHECK_EQ(tcgetsid(s), getpid());
	/* A group of another session (or none) cannot be foreground. */
	other = 1;
	CHECK_ERR(ioctl(s, TIOCSPGRP, &other), EPERM);
	other = -1;
	CHECK_ERR(ioctl(s, TIOCSPGRP, &other), EINVAL);
	/* A group of our own session can. */
	pid_t child = fork();
	if (child == 0) {
		setpgid(0, 0);
		pause();
		_exit(0);
	}
	setpgid(child, child);
	CHECK_EQ(ioctl(s, TIOCSPGRP, &child), 0);
	CHECK_EQ(tcgetpgrp(s), child);
	kill(child, SIGKILL);
	waitpid(child, NULL, 0);
	/* The leader drops the terminal. */
	signal(SIGHUP, SIG_IGN);
	signal(SIGCONT, SIG_IGN);
	CHECK_EQ(ioctl(s, TIOCNOTTY, 0), 0);
	CHECK_ERR(ioctl(s, TIOCGSID, &sid), ENOTTY);
	CHECK_ERR(open("/dev/tty", O_RDWR), ENXIO);
}

static void test_ctty(void)
{
	int m, s, rep[2];
	pid_t sid;

	CHECK_EQ(open_pair(&m, &s), 0);
	CHECK_EQ(pipe(rep), 0);
	/* Not anybody's controlling terminal yet. */
	CHECK_ERR(ioctl(s, TIOCGSID, &sid), ENOTTY);
	reap(spawn_leader(m, s, rep[1], ctty_body), 0);
	close(rep[0]);
	close(rep[1]);
	close_pair(m, s);
}

/* Background readers get SIGTTIN; background writers SIGTTOU with
 * TOSTOP; an ignored SIGTTIN makes the read fail with EIO. */
static void bg_body(int s)
{
	int rep[2];

	CHECK_EQ(pipe(rep), 0);
	set_lflag(s, TOSTOP, 0);
	pid_t child = fork();
	if (child == 0) {
		char c;
		report_fd = rep[1];
		setpgid(0, 0);
		/* The handler interrupts the read. */
		struct sigaction sa = {.sa_handler = report};
		sigaction(SIGTTIN, &sa, NULL);
		sigaction(SIGTTOU, &sa, NULL);
		CHECK_ERR(read(s, &c, 1), EINTR);
		CHECK_ERR(write(s, "x", 1), EINTR);
		signal(SIGTTIN, SIG_IGN);
		CHECK_ERR(read(s, &c, 1), EIO);
		_exit(utest_result());
	}
	reap(child, 0);
	await_byte(rep[0], SIGTTIN);
	await_byte(rep[0], SIGTTOU);
	/* Without TOSTOP a background write goes through. */
	set_lflag(s, 0, TOSTOP);
	child = fork();
	if (child == 0) {
		setpgid(0, 0);
		_exit(write(s, "y", 1) == 1 ? 0 : 1);
	}
	reap(child, 0);
}

static void test_background(void)
{
	int m, s, rep[2];

	CHECK_EQ(open_pair(&m, &s), 0);
	CHECK_EQ(pipe(rep), 0);
	reap(spawn_leader(m, s, rep[1], bg_body), 0);
	char buf[4];
	CHECK_EQ(read_some(m, buf, 1), 1);
	CHECK_EQ(buf[0], 'y');
	close(rep[0]);
	close(rep[1]);
	close_pair(m, s);
}

/* Packet mode: a data byte before data, status bytes for flushes, flow
 * control changes, stop and start; stop shows as priority data. */
static void test_packet(void)
{
	char buf[16];
	int m, s, on = 1, mode;
	struct termios t;

	CHECK_EQ(open_pair(&m, &s), 0);
	CHECK_EQ(ioctl(m, TIOCPKT, &on), 0);
	CHECK_EQ(ioctl(m, TIOCGPKT, &mode), 0);
	CHECK_EQ(mode, 1);

	CHECK_EQ(write(s, "hi", 2), 2);
	CHECK_EQ(read_some(m, buf, 3), 3);
	CHECK(!memcmp(buf, "\0hi", 3));

	/* START/STOP control switched off, then on again. */
	CHECK_EQ(tcgetattr(s, &t), 0);
	t.c_iflag &= ~IXON;
	CHECK_EQ(tcsetattr(s, TCSANOW, &t), 0);
	CHECK_EQ(read(m, buf, sizeof(buf)), 1);
	CHECK_EQ(buf[0], TIOCPKT_NOSTOP);
	t.c_iflag |= IXON;
	CHECK_EQ(tcsetattr(s, TCSANOW, &t), 0);
	CHECK_EQ(read(m, buf, sizeof(buf)), 1);
	CHECK_EQ(buf[0], TIOCPKT_DOSTOP);

	/* The stop character from the master stops the slave's output. */
	CHECK_EQ(write(m, "\x13", 1), 1);
	struct pollfd p = {.fd = m, .events = POLLIN | POLLPRI};
	CHECK_EQ(poll(&p, 1, 2000), 1);
	CHECK(p.revents & POLLPRI);
	CHECK_EQ(read(m, buf, sizeof(buf)), 1);
	CHECK_EQ(buf[0], TIOCPKT_STOP);
	CHECK_EQ(write(m, "\x11", 1), 1);
	CHECK_EQ(poll(&p, 1, 2000), 1);
	CHECK_EQ(read(m, buf, sizeof(buf)), 1);
	CHECK_EQ(buf[0], TIOCPKT_START);

	/* Flushing the slave's output and input. */
	CHECK_EQ(tcflush(s, TCOFLUSH), 0);
	CHECK_EQ(read(m, buf, sizeof(buf)), 1);
	CHECK_EQ(buf[0], TIOCPKT_FLUSHWRITE);
	CHECK_EQ(tcflush(s, TCIFLUSH), 0);
	CHECK_EQ(read(m, buf, sizeof(buf)), 1);
	CHECK_EQ(buf[0], TIOCPKT_FLUSHREAD);

	on = 0;
	CHECK_EQ(ioctl(m, TIOCPKT, &on), 0);
	CHECK_EQ(write(s, "z", 1), 1);
	CHECK_EQ(read_some(m, buf, 1), 1);
	CHECK_EQ(buf[0], 'z');
	close_pair(m, s);
}

/* Closing the slave's last file: the master reads its remaining data,
 * then EIO, even when it reads only after the writer exited; closing the master: the slave sees a hang-up. */
static void test_close(void)
{
	char buf[8];
	int m, s;

	CHECK_EQ(open_pair(&m, &s), 0);
	CHECK_EQ(write(s, "ab", 2), 2);
	close(s);
	CHECK_EQ(read_some(m, buf, 2), 2);
	CHECK_ERR(read(m, buf, sizeof(buf)), EIO);
	close(m);

	/* A writer that exits at once (pty.fork's child), alone or as the
	 * session leader whose exit hangs the slave up: the master's first
	 * read, without waiting for readiness, still has its data. */
	for (int i = 0; i < 20; i++) {
		CHECK_EQ(open_pair(&m, &s), 0);
		pid_t pid = fork();
		if (pid == 0) {
			/* As forkpty's child: a session leader on the slave,
			 * whose exit hangs its terminal up. */
			if (i % 2) {
				if (setsid() < 0 || ioctl(s, TIOCSCTTY, 0))
					_exit(3);
				/* And the slave as every standard stream. */
				dup2(s, 0);
				dup2(s, 1);
				dup2(s, 2);
				close(s);
				s = 1;
			}
			/* Half the rounds write while the master's reader
			 * already waits. */
			if (i % 4 >= 2)
				usleep(20000);
			write(s, "hello", 5);
			_exit(0);
		}
		close(s);
		int status = -1;
		if (i % 4 < 2)
			CHECK_EQ(waitpid(pid, &status, 0), pid);
		int n = read(m, buf, sizeof(buf));
		if (i % 4 >= 2)
			CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECK_EQ(status, 0);
		if (n != 5)
			fprintf(stderr, "round %d: read gave %d (errno %d)\n", i, n, errno);
		CHECK_EQ(n, 5);
		CHECK_ERR(read(m, buf, sizeof(buf)), EIO);
		close(m);
	}

	CHECK_EQ(open_pair(&m, &s), 0);
	close(m);
	CHECK_EQ(read(s, buf, sizeof(buf)), 0);
	CHECK_ERR(write(s, "x", 1), EIO);
	close(s);
}

/* A writer blocks once the peer's buffers are full, and continues once
 * the reader drains them. */
static void test_flow(void)
{
	char buf[4096];
	int m, s, total = 0;
	struct termios t;

	CHECK_EQ(open_pair(&m, &s), 0);
	CHECK_EQ(tcgetattr(m, &t), 0);
	cfmakeraw(&t);
	CHECK_EQ(tcsetattr(m, TCSANOW, &t), 0);
	int fl = fcntl(s, F_GETFL);
	fcntl(s, F_SETFL, fl | O_NONBLOCK);
	memset(buf, 'q', sizeof(buf));
	for (int i = 0; i < 64; i++) {
		int n = write(s, buf, sizeof(buf));
		if (n < 0) {
			CHECK_EQ(errno, EAGAIN);
			break;
		}
		total += n;
	}
	/* Some bytes went, but not without limit. */
	CHECK(total > 4096 && total < 64 * 4096);
	int got = 0;
	while (got < total) {
		int n = read_some(m, buf, sizeof(buf) - 1);
		if (n <= 0)
			break;
		got += n;
	}
	CHECK_EQ(got, total);
	/* Room again. */
	CHECK_EQ(write(s, "e", 1), 1);
	close_pair(m, s);
}

static volatile sig_atomic_t sigio_seen;

static void on_sigio(int sig)
{
	(void)sig;
	sigio_seen++;
}

/* FIOASYNC on a master that never had an owner set names the caller as
 * its owner: a write on the slave side then sends it SIGIO, and F_GETOWN
 * reports it. */
static void test_async(void)
{
	int m, s, on = 1;
	char c[4];

	CHECK_EQ(open_pair(&m, &s), 0);
	signal(SIGIO, on_sigio);
	sigio_seen = 0;
	CHECK_EQ(ioctl(m, FIOASYNC, &on), 0);
	CHECK_EQ(fcntl(m, F_GETOWN), getpid());
	CHECK_EQ(write(s, "x", 1), 1);
	for (int i = 0; i < 200 && !sigio_seen; i++)
		usleep(10000);
	CHECK(sigio_seen > 0);
	CHECK_EQ(read_some(m, c, 1), 1);
	on = 0;
	CHECK_EQ(ioctl(m, FIOASYNC, &on), 0);
	signal(SIGIO, SIG_DFL);
	close_pair(m, s);
}

int main(void)
{
	signal(SIGPIPE, SIG_IGN);
	test_nodes_and_lock();
	test_instance_max();
	test_canonical_and_echo();
	test_raw_vmin_vtime();
	test_signals();
	test_ctty();
	test_background();
	test_packet();
	test_close();
	test_flow();
	test_async();
	return utest_result();
}
