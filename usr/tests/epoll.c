/* epoll: level- and edge-triggered and one-shot items, exclusive
 * wake-ups, items that live as long as their file (not their descriptor),
 * epoll_pwait2's time-out and signal mask, instances watching instances
 * with their loop and depth checks, a wake-up climbing a chain of
 * instances to a task blocked in poll on the top one, the per-user item
 * limit, the
 * busy-poll ioctls and the errors of each call. */
#define _GNU_SOURCE
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <uapi/korvu/eventpoll.h>

#include "evtest.h"
#include "utest.h"

/* The kernel's record is packed; musl's matches it on this machine. */
_Static_assert(sizeof(struct epoll_event) == 12, "packed epoll_event");

static int add(int ep, int fd, uint32_t events, uint64_t data)
{
	struct epoll_event ev = {.events = events, .data.u64 = data};

	return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

static int wait_one(int ep, int timeout, struct epoll_event *out)
{
	return epoll_wait(ep, out, 1, timeout);
}

static void put(int fd) { CHECK_EQ(write(fd, "x", 1), 1); }

/* Reads whatever is there without waiting. */
static void drain(int fd)
{
	int flags = fcntl(fd, F_GETFL);
	char buf[256];

	fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	while (read(fd, buf, sizeof(buf)) > 0)
		;
	fcntl(fd, F_SETFL, flags);
}

static void check_triggering(void)
{
	int p[2], ep = epoll_create1(EPOLL_CLOEXEC);
	struct epoll_event ev;

	CHECK(ep >= 0);
	CHECK_EQ(fcntl(ep, F_GETFD), FD_CLOEXEC);
	CHECK_EQ(pipe2(p, O_NONBLOCK), 0);

	/* Level-triggered: reported by every wait while data stays. */
	CHECK_EQ(add(ep, p[0], EPOLLIN, 7), 0);
	CHECK_EQ(wait_one(ep, 0, &ev), 0);
	put(p[1]);
	for (int i = 0; i < 3; i++) {
		CHECK_EQ(wait_one(ep, 0, &ev), 1);
		CHECK_EQ(ev.events, EPOLLIN);
		CHECK_EQ(ev.data.u64, 7);
	}
	drain(p[0]);
	CHECK_EQ(wait_one(ep, 0, &ev), 0);

	/* Edge-triggered: once per change, not again while data stays. */
	struct epoll_event mod = {.events = EPOLLIN | EPOLLET, .data.u64 = 8};
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_MOD, p[0], &mod), 0);
	put(p[1]);
	CHECK_EQ(wait_one(ep, 0, &ev), 1);
	CHECK_EQ(ev.data.u64, 8);
	CHECK_EQ(wait_one(ep, 0, &ev), 0);
	put(p[1]);
	CHECK_EQ(wait_one(ep, 0, &ev), 1);
	CHECK_EQ(wait_one(ep, 0, &ev), 0);
	drain(p[0]);

	/* One-shot: once, then disabled until modified. */
	mod.events = EPOLLIN | EPOLLONESHOT;
	mod.data.u64 = 9;
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_MOD, p[0], &mod), 0);
	put(p[1]);
	CHECK_EQ(wait_one(ep, 0, &ev), 1);
	CHECK_EQ(wait_one(ep, 0, &ev), 0);
	put(p[1]);
	CHECK_EQ(wait_one(ep, 0, &ev), 0);
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_MOD, p[0], &mod), 0);
	CHECK_EQ(wait_one(ep, 0, &ev), 1);
	CHECK_EQ(ev.data.u64, 9);
	CHECK_EQ(wait_one(ep, 0, &ev), 0);

	/* An add reports error and hang-up although not asked for: the
	 * write end of a pipe without readers. */
	int q[2];
	CHECK_EQ(pipe(q), 0);
	close(q[0]);
	CHECK_EQ(add(ep, q[1], EPOLLIN, 10), 0);
	CHECK_EQ(wait_one(ep, 0, &ev), 1);
	CHECK_EQ(ev.events, EPOLLERR);
	close(q[1]);

	/* A blocked wait returns as soon as the file becomes ready. */
	drain(p[0]);
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_DEL, p[0], NULL), 0);
	CHECK_EQ(add(ep, p[0], EPOLLIN, 11), 0);
	pid_t pid = fork();
	if (pid == 0) {
		msleep(30);
		put(p[1]);
		_exit(0);
	}
	CHECK_EQ(wait_one(ep, 10000, &ev), 1);
	CHECK_EQ(ev.data.u64, 11);
	CHECK(WIFEXITED(reap(pid)));
	close(p[0]);
	close(p[1]);
	close(ep);
}

/* Starts n processes that each wait on an instance of their own whose
 * item for fd has the given events, and returns once all of them sleep.
 * Each exits 0 when its wait returned one event. */
static void spawn_waiters(int fd, uint32_t events, pid_t *pids, int n)
{
	int ready[2];
	char c;

	CHECK_EQ(pipe(ready), 0);
	for (int i = 0; i < n; i++) {
		pids[i] = fork();
		if (pids[i] == 0) {
			struct epoll_event ev;
			int ep = epoll_create1(0);

			if (add(ep, fd, events, i) != 0)
				_exit(2);
			write(ready[1], "r", 1);
			_exit(epoll_wait(ep, &ev, 1, -1) == 1 ? 0 : 3);
		}
		CHECK_EQ(read(ready[0], &c, 1), 1);
		CHECK_EQ(wait_sleeping(pids[i]), 0);
	}
	close(ready[0]);
	close(ready[1]);
}

/* Three processes wait, each on its own instance whose item is exclusive,
 * for one pipe: one write wakes exactly one of them. */
static void check_exclusive(void)
{
	enum { N = 3 };
	pid_t pids[N];
	int p[2], status;

	CHECK_EQ(pipe(p), 0);
	spawn_waiters(p[0], EPOLLIN | EPOLLEXCLUSIVE, pids, N);
	put(p[1]);
	/* The wake-ups happened inside the write: whoever was not woken
	 * still sleeps. */
	int woken = -1, sleeping = 0;
	pid_t w = waitpid(-1, &status, 0);
	for (int i = 0; i < N; i++) {
		if (pids[i] == w)
			woken = i;
		else
			sleeping += proc_state(pids[i]) == 'S';
	}
	CHECK(woken >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(sleeping, N - 1);
	/* The data is still there: each remaining waiter takes one more
	 * wake-up. */
	for (int i = 0; i < N - 1; i++) {
		put(p[1]);
		w = waitpid(-1, &status, 0);
		CHECK(w > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	close(p[0]);
	close(p[1]);

	/* Without the flag every waiter wakes. */
	CHECK_EQ(pipe(p), 0);
	spawn_waiters(p[0], EPOLLIN, pids, N);
	put(p[1]);
	for (int i = 0; i < N; i++) {
		status = reap(pids[i]);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	close(p[0]);
	close(p[1]);
}

/* An item belongs to the file: closing one of two descriptors of it keeps
 * the item; the file's last close removes it. */
static void check_last_close(void)
{
	int p[2], ep = epoll_create1(0);
	struct epoll_event ev;
	char info[1024];

	CHECK_EQ(pipe(p), 0);
	int dupfd = dup(p[0]);
	CHECK_EQ(add(ep, p[0], EPOLLIN, 1), 0);
	CHECK(read_fdinfo(ep, info, sizeof(info)) > 0);
	CHECK_EQ(count_str(info, "tfd: "), 1);
	char want[64];
	snprintf(want, sizeof(want), "tfd: %8d events: %8x data: %16llx", p[0], EPOLLIN | EPOLLERR | EPOLLHUP, 1ULL);
	CHECK(strstr(info, want) != NULL);

	close(p[0]);
	put(p[1]);
	CHECK_EQ(wait_one(ep, 0, &ev), 1);
	CHECK_EQ(ev.data.u64, 1);
	CHECK_EQ(count_str((read_fdinfo(ep, info, sizeof(info)), info), "tfd: "), 1);
	/* The number is closed: the call cannot name the item any more. */
	CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_DEL, p[0], NULL), EBADF);

	close(dupfd);
	CHECK_EQ(wait_one(ep, 0, &ev), 0);
	CHECK_EQ(count_str((read_fdinfo(ep, info, sizeof(info)), info), "tfd: "), 0);
	close(p[1]);
	close(ep);
}

static volatile sig_atomic_t usr1_seen;
static void on_usr1(int sig) { usr1_seen++; }

static long pwait2(int ep, struct epoll_event *ev, int n, const struct timespec *ts, const sigset_t *mask)
{
	return syscall(SYS_epoll_pwait2, ep, ev, n, ts, mask, mask ? 8 : 0);
}

static void check_pwait2(void)
{
	int p[2], ep = epoll_create1(0);
	struct epoll_event ev;
	sigset_t usr1 = sigset_of(SIGUSR1), none, cur;

	CHECK_EQ(pipe(p), 0);
	CHECK_EQ(add(ep, p[0], EPOLLIN, 1), 0);

	/* The time-out runs out; a malformed one is refused. */
	struct timespec ts = {0, 50 * 1000000};
	long long start = now_ms();
	CHECK_EQ(pwait2(ep, &ev, 1, &ts, NULL), 0);
	CHECK(now_ms() - start >= 50);
	struct timespec bad = {0, 1000000000};
	CHECK_ERR(pwait2(ep, &ev, 1, &bad, NULL), EINVAL);
	bad.tv_sec = -1;
	bad.tv_nsec = 0;
	CHECK_ERR(pwait2(ep, &ev, 1, &bad, NULL), EINVAL);
	/* No time-out and a ready file: at once. */
	put(p[1]);
	CHECK_EQ(pwait2(ep, &ev, 1, NULL, NULL), 1);
	drain(p[0]);

	/* The mask applies during the wait only: a blocked pending signal
	 * that the wait's mask lets through interrupts it and its handler
	 * runs; afterwards the old mask is back. */
	set_disposition(SIGUSR1, on_usr1);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &usr1, NULL), 0);
	raise(SIGUSR1);
	sigemptyset(&none);
	ts.tv_nsec = 0;
	ts.tv_sec = 5;
	CHECK_ERR(pwait2(ep, &ev, 1, &ts, &none), EINTR);
	CHECK_EQ(usr1_seen, 1);
	CHECK_EQ(sigprocmask(SIG_BLOCK, NULL, &cur), 0);
	CHECK(sigismember(&cur, SIGUSR1));

	/* A mask that keeps it blocked: the wait times out and the signal
	 * stays pending. */
	raise(SIGUSR1);
	ts.tv_sec = 0;
	ts.tv_nsec = 20 * 1000000;
	CHECK_EQ(pwait2(ep, &ev, 1, &ts, &usr1), 0);
	CHECK_EQ(usr1_seen, 1);
	CHECK_EQ(sigpending(&cur), 0);
	CHECK(sigismember(&cur, SIGUSR1));
	CHECK_EQ(sigprocmask(SIG_UNBLOCK, &usr1, NULL), 0);
	CHECK_EQ(usr1_seen, 2);
	/* A mask of the wrong size. */
	CHECK_ERR(syscall(SYS_epoll_pwait2, ep, &ev, 1, &ts, &none, 4), EINVAL);
	close(p[0]);
	close(p[1]);
	close(ep);
}

/* Instances watching instances: an instance is ready while one of its
 * items is; cycles and a sixth level are refused. */
static void check_nesting(void)
{
	int p[2], inner = epoll_create1(0), outer = epoll_create1(0);
	struct epoll_event ev;

	CHECK_EQ(pipe(p), 0);
	CHECK_EQ(add(inner, p[0], EPOLLIN, 1), 0);
	CHECK_EQ(add(outer, inner, EPOLLIN, 2), 0);
	struct pollfd pfd = {.fd = inner, .events = POLLIN};
	CHECK_EQ(poll(&pfd, 1, 0), 0);
	fd_set rd;
	FD_ZERO(&rd);
	FD_SET(inner, &rd);
	struct timeval zero = {0, 0};
	CHECK_EQ(select(inner + 1, &rd, NULL, NULL, &zero), 0);
	CHECK_EQ(wait_one(outer, 0, &ev), 0);
	put(p[1]);
	CHECK_EQ(poll(&pfd, 1, 0), 1);
	CHECK_EQ(pfd.revents, POLLIN);
	FD_SET(inner, &rd);
	CHECK_EQ(select(inner + 1, &rd, NULL, NULL, &zero), 1);
	CHECK_EQ(wait_one(outer, 0, &ev), 1);
	CHECK_EQ(ev.data.u64, 2);
	drain(p[0]);
	CHECK_EQ(poll(&pfd, 1, 0), 0);

	/* Self, and a cycle of two. */
	CHECK_ERR(add(inner, inner, EPOLLIN, 0), EINVAL);
	CHECK_ERR(add(inner, outer, EPOLLIN, 0), ELOOP);
	close(outer);
	close(inner);

	/* Five levels can be built; a sixth cannot, at either end. */
	int e[7];
	for (int i = 0; i < 7; i++)
		e[i] = epoll_create1(0);
	for (int i = 1; i < 5; i++)
		CHECK_EQ(add(e[i], e[i + 1], EPOLLIN, i), 0);
	CHECK_ERR(add(e[5], e[6], EPOLLIN, 0), ELOOP);
	CHECK_ERR(add(e[0], e[1], EPOLLIN, 0), ELOOP);
	/* A plain file at the bottom does not count as a level. */
	CHECK_EQ(add(e[5], p[0], EPOLLIN, 0), 0);
	for (int i = 0; i < 7; i++)
		close(e[i]);
	close(p[0]);
	close(p[1]);
}

/* An event-file write wakes the instance watching it, which wakes the
 * instance watching that one, and so on up to a child blocked in poll on
 * the top, for chains of two and of five instances. */
static void check_chain_wakeup(void)
{
	static const int depths[] = {2, 5};

	for (unsigned int d = 0; d < sizeof(depths) / sizeof(depths[0]); d++) {
		int n = depths[d], e[5], ev = eventfd(0, EFD_NONBLOCK), gate[2];

		CHECK_EQ(pipe(gate), 0);
		for (int i = 0; i < n; i++)
			e[i] = epoll_create1(0);
		CHECK_EQ(add(e[n - 1], ev, EPOLLIN, 0), 0);
		for (int i = n - 1; i > 0; i--)
			CHECK_EQ(add(e[i - 1], e[i], EPOLLIN, (uint64_t)i), 0);
		pid_t child = fork();
		if (child == 0) {
			struct pollfd pfd = {.fd = e[0], .events = POLLIN};

			if (write(gate[1], "r", 1) != 1)
				_exit(2);
			_exit(poll(&pfd, 1, 20000) == 1 && pfd.revents == POLLIN ? 0 : 1);
		}
		char c, path[64], stat[256];
		CHECK_EQ(read(gate[0], &c, 1), 1);
		/* Until the child sleeps in poll: the write must wake it. */
		snprintf(path, sizeof(path), "/proc/%d/stat", child);
		for (int tries = 0; tries < 1000; tries++) {
			char *p;
			if (utest_read_file(path, stat, sizeof(stat)) > 0 && (p = strrchr(stat, ')')) && p[2] == 'S')
				break;
			usleep(20000);
		}
		uint64_t one = 1;
		CHECK_EQ(write(ev, &one, sizeof(one)), (ssize_t)sizeof(one));
		int status;
		CHECK_EQ(waitpid(child, &status, 0), child);
		if (!WIFEXITED(status) || WEXITSTATUS(status)) {
			fprintf(stderr, "a chain of %d instances did not wake its poller: status %#x\n", n, status);
			utest_failures++;
		}
		for (int i = 0; i < n; i++)
			close(e[i]);
		close(ev);
		close(gate[0]);
		close(gate[1]);
	}
}

static void check_errors(void)
{
	int p[2], ep = epoll_create1(0);
	/* Initialised: a stray flag in the record (EPOLLEXCLUSIVE on a
	 * modify) is refused before the item is looked up, which would hide
	 * the error each call below checks. */
	struct epoll_event ev[2] = {{.events = EPOLLIN}, {.events = EPOLLIN}};

	CHECK_EQ(pipe(p), 0);
	CHECK_ERR(syscall(SYS_epoll_create, 0), EINVAL);
	CHECK_ERR(syscall(SYS_epoll_create, -1), EINVAL);
	int old = syscall(SYS_epoll_create, 1);
	CHECK(old >= 0);
	close(old);
	CHECK_ERR(epoll_create1(EPOLL_CLOEXEC | 1), EINVAL);
	CHECK_ERR(epoll_create1(O_NONBLOCK), EINVAL);

	CHECK_ERR(epoll_wait(ep, ev, 0, 0), EINVAL);
	CHECK_ERR(epoll_wait(ep, ev, -1, 0), EINVAL);
	CHECK_ERR(epoll_wait(ep, ev, 178956971, 0), EINVAL);
	/* An array outside user space, checked before anything is ready. */
	CHECK_ERR(epoll_wait(ep, (struct epoll_event *)0xffff800000000000UL, 1, 0), EFAULT);
	CHECK_ERR(epoll_wait(p[0], ev, 1, 0), EINVAL);
	CHECK_ERR(epoll_wait(999, ev, 1, 0), EBADF);
	/* The largest count is accepted when the array is writable. */
	size_t big = 178956970UL * 12;
	void *arr = mmap(NULL, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	CHECK(arr != MAP_FAILED);
	CHECK_EQ(epoll_wait(ep, arr, 178956970, 0), 0);
	munmap(arr, big);

	CHECK_EQ(add(ep, p[0], EPOLLIN, 0), 0);
	CHECK_ERR(add(ep, p[0], EPOLLIN, 0), EEXIST);
	CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_DEL, p[1], NULL), ENOENT);
	CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_MOD, p[1], &ev[0]), ENOENT);
	CHECK_ERR(epoll_ctl(ep, 4, p[0], &ev[0]), EINVAL);
	CHECK_ERR(epoll_ctl(p[0], EPOLL_CTL_ADD, p[1], &ev[0]), EINVAL);
	CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_ADD, 999, &ev[0]), EBADF);
	CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_ADD, p[1], (struct epoll_event *)8), EFAULT);
	/* A file without a poll method. */
	int f = open("/tmp/epoll_plain", O_RDWR | O_CREAT, 0600);
	CHECK_ERR(add(ep, f, EPOLLIN, 0), EPERM);
	close(f);
	unlink("/tmp/epoll_plain");
	/* The exclusive flag: not on modify, not with one-shot, not on an
	 * instance; an exclusive item cannot be modified. */
	CHECK_ERR(add(ep, p[1], EPOLLOUT | EPOLLEXCLUSIVE | EPOLLONESHOT, 0), EINVAL);
	int ep2 = epoll_create1(0);
	CHECK_ERR(add(ep, ep2, EPOLLIN | EPOLLEXCLUSIVE, 0), EINVAL);
	struct epoll_event m = {.events = EPOLLIN | EPOLLEXCLUSIVE};
	CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_MOD, p[0], &m), EINVAL);
	CHECK_EQ(add(ep, p[1], EPOLLOUT | EPOLLEXCLUSIVE | EPOLLET, 0), 0);
	m.events = EPOLLOUT;
	CHECK_ERR(epoll_ctl(ep, EPOLL_CTL_MOD, p[1], &m), EINVAL);
	close(ep2);

	/* A fault storing the second record returns the first and leaves
	 * the second ready. */
	int q[2];
	CHECK_EQ(pipe(q), 0);
	int e = epoll_create1(0);
	put(p[1]);
	put(q[1]);
	CHECK_EQ(add(e, p[0], EPOLLIN, 1), 0);
	CHECK_EQ(add(e, q[0], EPOLLIN, 2), 0);
	char *pages = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK_EQ(munmap(pages + 4096, 4096), 0);
	struct epoll_event *edge = (struct epoll_event *)(pages + 4096 - 12);
	CHECK_EQ(epoll_wait(e, edge, 2, 0), 1);
	uint64_t first = edge->data.u64;
	CHECK_EQ(epoll_wait(e, ev, 2, 0), 2);
	CHECK(ev[0].data.u64 == first || ev[1].data.u64 == first);
	CHECK(ev[0].data.u64 != ev[1].data.u64);
	/* Nothing deliverable at all: the fault is the answer. */
	drain(p[0]);
	CHECK_EQ(epoll_wait(e, (struct epoll_event *)(pages + 4096 - 12), 1, 0), 1);
	CHECK_ERR(epoll_wait(e, (struct epoll_event *)(pages + 4096 - 4), 1, 0), EFAULT);
	munmap(pages, 4096);
	close(e);
	close(q[0]);
	close(q[1]);
	close(ep);
	close(p[0]);
	close(p[1]);
}

static int write_sysctl(const char *path, const char *value)
{
	int fd = open(path, O_WRONLY);
	int ok = fd >= 0 && write(fd, value, strlen(value)) == (ssize_t)strlen(value);

	if (fd >= 0)
		close(fd);
	return ok ? 0 : -1;
}

/* With max_user_watches at 1 a second item is refused; removing the first
 * makes room. */
static void check_user_limit(void)
{
	const char *path = "/proc/sys/fs/epoll/max_user_watches";
	char saved[64] = "";
	int fd = open(path, O_RDONLY);

	CHECK(fd >= 0);
	CHECK(read(fd, saved, sizeof(saved) - 1) > 0);
	close(fd);
	CHECK(atol(saved) > 1000);

	int p[2], ep = epoll_create1(0);
	CHECK_EQ(pipe(p), 0);
	CHECK_EQ(write_sysctl(path, "1"), 0);
	CHECK_EQ(add(ep, p[0], EPOLLIN, 0), 0);
	CHECK_ERR(add(ep, p[1], EPOLLOUT, 0), ENOSPC);
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_DEL, p[0], NULL), 0);
	CHECK_EQ(add(ep, p[1], EPOLLOUT, 0), 0);
	CHECK_EQ(write_sysctl(path, saved), 0);
	close(ep);
	close(p[0]);
	close(p[1]);
}

static void check_busy_poll_params(void)
{
	int ep = epoll_create1(0);
	struct epoll_params par = {.busy_poll_usecs = 25, .busy_poll_budget = 65, .prefer_busy_poll = 1};

	/* Privileged: a budget over 64 is allowed. */
	CHECK_EQ(ioctl(ep, EPIOCSPARAMS, &par), 0);
	memset(&par, 0xff, sizeof(par));
	CHECK_EQ(ioctl(ep, EPIOCGPARAMS, &par), 0);
	CHECK_EQ(par.busy_poll_usecs, 25);
	CHECK_EQ(par.busy_poll_budget, 65);
	CHECK_EQ(par.prefer_busy_poll, 1);
	CHECK_EQ(par.__pad, 0);
	struct epoll_params bad[] = {
		{.__pad = 1},
		{.busy_poll_usecs = 0x80000000u},
		{.prefer_busy_poll = 2},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK_ERR(ioctl(ep, EPIOCSPARAMS, &bad[i]), EINVAL);
	CHECK_ERR(ioctl(ep, EPIOCSPARAMS, (void *)8), EFAULT);
	CHECK_ERR(ioctl(ep, 0x1234, &par), EINVAL);

	/* Unprivileged: 64 is the most. */
	pid_t pid = fork();
	if (pid == 0) {
		struct epoll_params p = {.busy_poll_budget = 65};
		if (setuid(65534) != 0)
			_exit(10);
		if (ioctl(ep, EPIOCSPARAMS, &p) != -1 || errno != EPERM)
			_exit(11);
		p.busy_poll_budget = 64;
		_exit(ioctl(ep, EPIOCSPARAMS, &p) == 0 ? 0 : 12);
	}
	int status = reap(pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	close(ep);
}

/* Terminals and /proc files that poll are watched like any other. */
static void check_other_files(void)
{
	struct epoll_event ev;
	int ep = epoll_create1(0);

	int master = posix_openpt(O_RDWR | O_NOCTTY);
	CHECK(master >= 0);
	CHECK_EQ(grantpt(master), 0);
	CHECK_EQ(unlockpt(master), 0);
	int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
	CHECK(slave >= 0);
	CHECK_EQ(add(ep, master, EPOLLIN, 1), 0);
	CHECK_EQ(epoll_wait(ep, &ev, 1, 0), 0);
	CHECK_EQ(write(slave, "x\n", 2), 2);
	CHECK_EQ(epoll_wait(ep, &ev, 1, 10000), 1);
	CHECK_EQ(ev.data.u64, 1);
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_DEL, master, NULL), 0);
	close(slave);
	close(master);

	/* A change of the mount table: priority and error. */
	int mounts = open("/proc/self/mounts", O_RDONLY);
	CHECK(mounts >= 0);
	CHECK_EQ(add(ep, mounts, EPOLLPRI, 2), 0);
	CHECK_EQ(epoll_wait(ep, &ev, 1, 0), 0);
	mkdir("/tmp/epoll_mnt", 0700);
	CHECK_EQ(mount("tmpfs", "/tmp/epoll_mnt", "tmpfs", 0, NULL), 0);
	CHECK_EQ(epoll_wait(ep, &ev, 1, 10000), 1);
	CHECK_EQ(ev.data.u64, 2);
	CHECK_EQ(ev.events, EPOLLPRI | EPOLLERR);
	CHECK_EQ(umount("/tmp/epoll_mnt"), 0);
	rmdir("/tmp/epoll_mnt");
	close(mounts);
	close(ep);
}

int main(void)
{
	check_triggering();
	check_other_files();
	check_exclusive();
	check_last_close();
	check_pwait2();
	check_nesting();
	check_chain_wakeup();
	check_errors();
	check_user_limit();
	check_busy_poll_params();

	char link[128];
	int ep = epoll_create1(0);
	CHECK_EQ(strcmp(fd_link(ep, link, sizeof(link)), "anon_inode:[eventpoll]"), 0);
	close(ep);
	return utest_result();
}
