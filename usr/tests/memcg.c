/* Memory control groups through the cgroup2 file system: the control
 * files' formats and errors; charges following the group of the task
 * that faults (a forked child's to its parent's group, a moved task's old
 * charges staying behind); forked tasks' kernel stacks charged to
 * their group; a hog over memory.max killed alone while its
 * group's other task and tmpfs data survive; memory.oom.group killing
 * the whole group; memory.high throttling a hog without killing it;
 * memory.peak with its reset; a TCP connection's received data
 * charged to the group of the task that accepted it; reclaim showing
 * in the group's memory.pressure and waking a pressure trigger's poll,
 * the triggers refused; and a group delegated to an unprivileged user,
 * who cannot raise its limit. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "nltest.h"
#include "utest.h"

#define R "/sys/fs/cgroup"
#define MiB (1024L * 1024)

static int wfile(const char *path, const char *text)
{
	int err = utest_write_file(path, text);

	errno = err;
	return err ? -1 : 0;
}

static void group_path(char *buf, size_t size, const char *group, const char *file)
{
	snprintf(buf, size, R "/%s/%s", group, file);
}

static int group_write(const char *group, const char *file, const char *text)
{
	char path[256];

	group_path(path, sizeof(path), group, file);
	return wfile(path, text);
}

static long long group_read_ll(const char *group, const char *file)
{
	char path[256], buf[64];

	group_path(path, sizeof(path), group, file);
	if (utest_read_file(path, buf, sizeof(buf)) < 0)
		return -1;
	return atoll(buf);
}

static int group_read(const char *group, const char *file, char *buf, int size)
{
	char path[256];

	group_path(path, sizeof(path), group, file);
	return utest_read_file(path, buf, size);
}

/* The value of one "key value" line of a flat-keyed file; -1 if absent. */
static long long keyed(const char *group, const char *file, const char *key)
{
	char buf[4096], *p;
	size_t n = strlen(key);

	if (group_read(group, file, buf, sizeof(buf)) < 0)
		return -1;
	for (p = buf; p && *p; p = strchr(p, '\n'), p = p ? p + 1 : NULL)
		if (!strncmp(p, key, n) && p[n] == ' ')
			return atoll(p + n + 1);
	return -1;
}

static void make_group(const char *group)
{
	char path[256];

	snprintf(path, sizeof(path), R "/%s", group);
	CHECK_EQ(mkdir(path, 0755), 0);
}

static void remove_group(const char *group)
{
	char path[256];

	snprintf(path, sizeof(path), R "/%s", group);
	CHECK_EQ(rmdir(path), 0);
}

static void join(const char *group, pid_t pid)
{
	char text[32];

	snprintf(text, sizeof(text), "%d", pid);
	CHECK_EQ(group_write(group, "cgroup.procs", text), 0);
}

/* Touches len bytes of fresh anonymous memory, one write a page. */
static char *touch(long len)
{
	char *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	if (p == MAP_FAILED)
		return NULL;
	for (long i = 0; i < len; i += 4096)
		p[i] = 1;
	return p;
}

/* A child that joins the group, touches len bytes, reports through the
 * pipe that it did, and waits to be killed. */
static pid_t spawn_holder(const char *group, long len, int report_fd)
{
	pid_t pid = fork();

	if (pid == 0) {
		join(group, getpid());
		if (!touch(len))
			_exit(2);
		if (report_fd >= 0 && write(report_fd, "x", 1) != 1)
			_exit(3);
		for (;;)
			pause();
	}
	return pid;
}

static void wait_report(int fd)
{
	char c;

	CHECK_EQ(read(fd, &c, 1), 1);
}

static void reap(pid_t pid)
{
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
}

static void test_files(void)
{
	char buf[256];

	make_group("f");
	/* The root has only the statistics and reclaim files. */
	CHECK_EQ(access(R "/memory.stat", R_OK), 0);
	CHECK_EQ(access(R "/memory.reclaim", W_OK), 0);
	CHECK(access(R "/memory.max", F_OK) == -1 && errno == ENOENT);
	CHECK(access(R "/memory.current", F_OK) == -1 && errno == ENOENT);

	CHECK(group_read("f", "memory.max", buf, sizeof(buf)) > 0 && !strcmp(buf, "max\n"));
	CHECK_EQ(group_write("f", "memory.max", "64M"), 0);
	CHECK_EQ(group_read_ll("f", "memory.max"), 64 * MiB);
	CHECK_EQ(group_write("f", "memory.high", "1G\n"), 0);
	CHECK_EQ(group_read_ll("f", "memory.high"), 1024 * MiB);
	CHECK_EQ(group_write("f", "memory.high", "max"), 0);
	CHECK(group_read("f", "memory.high", buf, sizeof(buf)) > 0 && !strcmp(buf, "max\n"));
	/* Values are kept in whole pages. */
	CHECK_EQ(group_write("f", "memory.min", "5000"), 0);
	CHECK_EQ(group_read_ll("f", "memory.min"), 4096);
	CHECK_EQ(group_write("f", "memory.low", " 8k "), 0);
	CHECK_EQ(group_read_ll("f", "memory.low"), 8192);
	CHECK_ERR(group_write("f", "memory.max", "12q"), EINVAL);
	CHECK_ERR(group_write("f", "memory.low", "Max"), EINVAL);
	CHECK_EQ(group_read_ll("f", "memory.max"), 64 * MiB);

	static const struct {
		const char *text;
		int err;
		int value;
	} oom_group[] = {
		{"1", 0, 1}, {"0", 0, 0}, {"0x1", 0, 1}, {" 1 \n", 0, 1}, {"2", EINVAL, 1}, {"x", EINVAL, 1},
	};
	for (unsigned i = 0; i < sizeof(oom_group) / sizeof(oom_group[0]); i++) {
		int r = group_write("f", "memory.oom.group", oom_group[i].text);

		if (oom_group[i].err)
			CHECK(r == -1 && errno == oom_group[i].err);
		else
			CHECK_EQ(r, 0);
		CHECK_EQ(group_read_ll("f", "memory.oom.group"), oom_group[i].value);
	}

	/* Every event the group can report, each at zero. */
	static const char *const events[] = {"low", "high", "max", "oom", "oom_kill", "oom_group_kill"};
	for (unsigned i = 0; i < sizeof(events) / sizeof(events[0]); i++) {
		CHECK_EQ(keyed("f", "memory.events", events[i]), 0);
		CHECK_EQ(keyed("f", "memory.events.local", events[i]), 0);
	}
	CHECK(keyed("f", "memory.stat", "anon") >= 0);
	CHECK(keyed("f", "memory.stat", "file") >= 0);
	CHECK(group_read("f", "memory.numa_stat", buf, sizeof(buf)) > 0 && !strncmp(buf, "anon N0=", 8));
	CHECK_EQ(group_read_ll("f", "memory.current"), 0);
	remove_group("f");
}

/* A child forked inside a group charges to it; a task moved out leaves
 * its charges behind, and what it touches next goes to its new group. */
static void test_charges_follow_the_faulting_task(void)
{
	int fds[2];

	make_group("c1");
	make_group("c2");
	CHECK_EQ(pipe(fds), 0);
	pid_t pid = fork();
	if (pid == 0) {
		join("c1", getpid());
		pid_t child = fork();
		if (child == 0) {
			_exit(touch(16 * MiB) ? 0 : 2);
		}
		int status;
		waitpid(child, &status, 0);
		/* The child's pages went with its exit. */
		if (!WIFEXITED(status) || WEXITSTATUS(status) || group_read_ll("c1", "memory.current") > 4 * MiB)
			_exit(4);
		if (!touch(16 * MiB))
			_exit(2);
		if (write(fds[1], "x", 1) != 1)
			_exit(3);
		for (;;)
			pause();
	}
	wait_report(fds[0]);
	CHECK(group_read_ll("c1", "memory.current") >= 16 * MiB);
	CHECK(group_read_ll("c1", "memory.peak") >= 16 * MiB);
	join("c2", pid);
	CHECK(group_read_ll("c1", "memory.current") >= 16 * MiB);
	CHECK(group_read_ll("c2", "memory.current") < 1 * MiB);
	reap(pid);
	/* The pages of the exited task are freed from the group that had them. */
	CHECK(group_read_ll("c1", "memory.current") < 1 * MiB);
	CHECK(group_read_ll("c2", "memory.current") < 1 * MiB);
	close(fds[0]);
	close(fds[1]);
	remove_group("c1");
	remove_group("c2");
}

/* Tasks forked inside a group charge their kernel stacks to it, shown
 * as kernel_stack in memory.stat, and give them back when they end. */
static void test_forks_charge_their_kernel_stacks(void)
{
	enum { N = 8 };
	int go[2], rep[2];

	make_group("ks");
	CHECK_EQ(pipe(go), 0);
	CHECK_EQ(pipe(rep), 0);
	pid_t pid = fork();
	if (pid == 0) {
		join("ks", getpid());
		for (int i = 0; i < N; i++) {
			if (fork() == 0) {
				char c;

				close(go[1]);
				_exit(read(go[0], &c, 1) == 0 ? 0 : 1);
			}
		}
		close(go[0]);
		close(go[1]);
		if (write(rep[1], "x", 1) != 1)
			_exit(3);
		int status, bad = 0;
		for (int i = 0; i < N; i++)
			if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status))
				bad = 1;
		_exit(bad ? 4 : 0);
	}
	close(go[0]);
	wait_report(rep[0]);
	/* The joining task's own stack came with it from the parent's group.
	 * Small changes reach memory.stat at the periodic flush. */
	long long during = -1;
	for (int i = 0; i < 100 && (during = keyed("ks", "memory.stat", "kernel_stack")) < N * 16384; i++)
		usleep(50 * 1000);
	CHECK_EQ(during / 16384, N);
	close(go[1]);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* Stacks are freed after a grace period. */
	long long after = -1;
	for (int i = 0; i < 100 && (after = keyed("ks", "memory.stat", "kernel_stack")) > 0; i++)
		usleep(50 * 1000);
	CHECK_EQ(after, 0);
	close(rep[0]);
	close(rep[1]);
	remove_group("ks");
}

static void test_peak_reset(void)
{
	int fds[2];

	make_group("p");
	CHECK_EQ(pipe(fds), 0);
	pid_t pid = spawn_holder("p", 8 * MiB, fds[1]);
	wait_report(fds[0]);
	reap(pid);
	CHECK(group_read_ll("p", "memory.peak") >= 8 * MiB);

	char path[256], buf[64];
	group_path(path, sizeof(path), "p", "memory.peak");
	int fd = open(path, O_RDWR);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "reset", 5), 5);
	ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
	CHECK(n > 0);
	buf[n > 0 ? n : 0] = 0;
	/* This open file now sees the usage at the reset, others the whole peak. */
	CHECK(atoll(buf) < 1 * MiB);
	CHECK(group_read_ll("p", "memory.peak") >= 8 * MiB);
	close(fd);
	close(fds[0]);
	close(fds[1]);
	remove_group("p");
}

/* With memory.max 64M, a 200 MiB hog is the one the group's killer takes:
 * a smaller task of the same group and a tmpfs file it wrote survive. */
static void test_oom_kills_the_hog_alone(void)
{
	int fds[2], status;
	char buf[64];

	make_group("o");
	CHECK_EQ(group_write("o", "memory.max", "64M"), 0);
	mkdir("/memcg-tmp", 0755);
	CHECK_EQ(mount("tmpfs", "/memcg-tmp", "tmpfs", 0, NULL), 0);
	CHECK_EQ(pipe(fds), 0);
	pid_t small = fork();
	if (small == 0) {
		join("o", getpid());
		int fd = open("/memcg-tmp/kept", O_CREAT | O_WRONLY, 0644);
		if (fd < 0 || write(fd, "kept\n", 5) != 5 || close(fd))
			_exit(2);
		if (!touch(4 * MiB) || write(fds[1], "x", 1) != 1)
			_exit(3);
		for (;;)
			pause();
	}
	wait_report(fds[0]);
	pid_t hog = fork();
	if (hog == 0) {
		join("o", getpid());
		touch(200 * MiB);
		_exit(0);
	}
	CHECK_EQ(waitpid(hog, &status, 0), hog);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	CHECK_EQ(keyed("o", "memory.events", "oom_kill"), 1);
	CHECK(keyed("o", "memory.events", "oom") >= 1);
	CHECK(keyed("o", "memory.events", "max") >= 1);
	CHECK(utest_kmsg_count("Memory cgroup out of memory: Killed process") >= 1);
	CHECK(utest_kmsg_count("memory: usage ") >= 1);
	CHECK(group_read_ll("o", "memory.current") <= 64 * MiB);
	/* The smaller task lives on. */
	CHECK_EQ(waitpid(small, &status, WNOHANG), 0);
	CHECK_EQ(kill(small, 0), 0);
	CHECK(utest_read_file("/memcg-tmp/kept", buf, sizeof(buf)) == 5 && !strcmp(buf, "kept\n"));
	reap(small);
	CHECK_EQ(unlink("/memcg-tmp/kept"), 0);
	CHECK_EQ(umount("/memcg-tmp"), 0);
	close(fds[0]);
	close(fds[1]);
	remove_group("o");
}

/* memory.oom.group 1: the killer takes every task of the group. */
static void test_oom_group_kills_together(void)
{
	int fds[2], status;

	make_group("g");
	CHECK_EQ(group_write("g", "memory.max", "32M"), 0);
	CHECK_EQ(group_write("g", "memory.oom.group", "1"), 0);
	CHECK_EQ(pipe(fds), 0);
	pid_t a = spawn_holder("g", 1 * MiB, fds[1]);
	pid_t b = spawn_holder("g", 1 * MiB, fds[1]);
	wait_report(fds[0]);
	wait_report(fds[0]);
	pid_t hog = fork();
	if (hog == 0) {
		join("g", getpid());
		touch(128 * MiB);
		_exit(0);
	}
	CHECK_EQ(waitpid(hog, &status, 0), hog);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	CHECK_EQ(waitpid(a, &status, 0), a);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	CHECK_EQ(waitpid(b, &status, 0), b);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	CHECK_EQ(keyed("g", "memory.events", "oom_group_kill"), 1);
	/* The victim is killed first on its own, then again with the rest
	 * of its group: four kills of three tasks. */
	CHECK_EQ(keyed("g", "memory.events", "oom_kill"), 4);
	close(fds[0]);
	close(fds[1]);
	remove_group("g");
}

/* Above memory.high with nothing to reclaim, a hog is held back, and the
 * "high" events count, but it is not killed and ends normally. */
static void test_high_throttles_without_killing(void)
{
	int status;

	make_group("h");
	CHECK_EQ(group_write("h", "memory.high", "16M"), 0);
	pid_t hog = fork();
	if (hog == 0) {
		join("h", getpid());
		_exit(touch(17 * MiB) ? 0 : 2);
	}
	CHECK_EQ(waitpid(hog, &status, 0), hog);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(keyed("h", "memory.events", "high") > 0);
	CHECK_EQ(keyed("h", "memory.events", "oom_kill"), 0);
	CHECK(group_read_ll("h", "memory.peak") > 16 * MiB);
	remove_group("h");
}

/* The "total=" of the "some" or "full" line of a pressure file; -1 if the
 * file or line is missing or not in the pressure format. */
static long long pressure_total(const char *path, const char *line)
{
	char buf[512], *p;
	double a10, a60, a300;
	long long total;

	if (utest_read_file(path, buf, sizeof(buf)) < 0)
		return -1;
	p = strstr(buf, line);
	if (!p || sscanf(p + strlen(line), " avg10=%lf avg60=%lf avg300=%lf total=%lld", &a10, &a60, &a300,
			 &total) != 4)
		return -1;
	return total;
}

static long long group_pressure(const char *group, const char *line)
{
	char path[256];

	group_path(path, sizeof(path), group, "memory.pressure");
	return pressure_total(path, line);
}

/* A hog driven into reclaim by memory.max (no swap: reclaim finds little,
 * and the killer ends it) stalls its group on memory, alone on its CPU,
 * so both "some" and "full" grow; a sibling group whose task only sleeps
 * shows no pressure. A privileged trigger on the group's file wakes poll
 * with POLLPRI once the stall passes its threshold. */
static void test_reclaim_shows_in_the_groups_memory_pressure(void)
{
	struct pollfd pfd;
	char path[256];
	int status;

	make_group("ps");
	make_group("pq");
	CHECK_EQ(group_write("ps", "memory.max", "16M"), 0);
	CHECK_EQ(group_pressure("ps", "some"), 0);
	CHECK_EQ(group_pressure("ps", "full"), 0);
	pid_t sleeper = spawn_holder("pq", 1 * MiB, -1);

	pid_t hog = fork();
	if (hog == 0) {
		join("ps", getpid());
		touch(64 * MiB);
		_exit(0);
	}
	CHECK_EQ(waitpid(hog, &status, 0), hog);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	CHECK(keyed("ps", "memory.events", "max") >= 1);
	CHECK(group_read_ll("ps", "memory.peak") <= 16 * MiB);
	CHECK(group_pressure("ps", "some") > 0);
	CHECK(group_pressure("ps", "full") > 0);
	CHECK(group_pressure("ps", "full") <= group_pressure("ps", "some"));
	CHECK(pressure_total("/proc/pressure/memory", "some") >= group_pressure("ps", "some"));
	CHECK_EQ(group_pressure("pq", "some"), 0);
	CHECK_EQ(group_pressure("pq", "full"), 0);
	printf("memcg: reclaim at memory.max stalled the group %lld us (full %lld us)\n",
	       group_pressure("ps", "some"), group_pressure("ps", "full"));

	/* A throttled hog stalls for long stretches: the trigger's monitor
	 * sees the stall grow past 1 ms within its 500 ms window. */
	CHECK_EQ(group_write("ps", "memory.max", "max"), 0);
	CHECK_EQ(group_write("ps", "memory.high", "16M"), 0);
	group_path(path, sizeof(path), "ps", "memory.pressure");
	pfd.fd = open(path, O_RDWR);
	CHECK(pfd.fd >= 0);
	pfd.events = POLLPRI;
	CHECK_EQ(write(pfd.fd, "some 1000 500000", 17), 17);
	CHECK_ERR(write(pfd.fd, "some 1000 500000", 17), EBUSY);
	CHECK_EQ(poll(&pfd, 1, 0), 0);
	hog = fork();
	if (hog == 0) {
		join("ps", getpid());
		_exit(touch(18 * MiB) ? 0 : 2);
	}
	CHECK_EQ(poll(&pfd, 1, 30000), 1);
	CHECK(pfd.revents & POLLPRI);
	/* Each event is reported to one poll call. */
	CHECK_EQ(poll(&pfd, 1, 0), 0);
	CHECK_EQ(waitpid(hog, &status, 0), hog);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(pfd.fd);
	reap(sleeper);
	remove_group("ps");
	remove_group("pq");
}

/* Trigger texts the pressure files refuse: each on a fresh open file. */
static void test_pressure_trigger_errors(void)
{
	static const struct {
		const char *text;
		int err;
	} cases[] = {
		{ "some 0 500000", EINVAL },	    /* threshold 0 */
		{ "some 600000 500000", EINVAL },   /* threshold above the window */
		{ "some 1000 10000001", EINVAL },   /* window above 10 s */
		{ "full 1000 0", EINVAL },	    /* window 0 */
		{ "half 1000 500000", EINVAL },	    /* neither some nor full */
		{ "some 60000 500000\n", 0 },
	};
	char path[256];

	make_group("pt");
	group_path(path, sizeof(path), "pt", "memory.pressure");
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fd = open(path, O_RDWR);
		ssize_t n = (ssize_t)strlen(cases[i].text);

		CHECK(fd >= 0);
		if (cases[i].err)
			CHECK_ERR(write(fd, cases[i].text, (size_t)n), cases[i].err);
		else
			CHECK_EQ(write(fd, cases[i].text, (size_t)n), n);
		close(fd);
	}
	/* Writes to /proc/pressure lose their last byte: without a newline
	 * the window reads 50000, below the threshold. */
	int fd = open("/proc/pressure/memory", O_RDWR);
	CHECK(fd >= 0);
	CHECK_ERR(write(fd, "some 60000 500000", 17), EINVAL);
	CHECK_EQ(write(fd, "some 60000 500000\n", 18), 18);
	CHECK_ERR(write(fd, "some 60000 500000\n", 18), EBUSY);
	close(fd);
	/* The system-wide CPU file has no "full" pressure. */
	CHECK_EQ(pressure_total("/proc/pressure/cpu", "full"), 0);
	CHECK(pressure_total("/proc/pressure/io", "some") >= 0);
	/* "cgroup.pressure" 0 hides the group's pressure files, 1 brings them back. */
	CHECK_EQ(group_write("pt", "cgroup.pressure", "0"), 0);
	CHECK(access(path, F_OK) == -1 && errno == ENOENT);
	CHECK_ERR(group_write("pt", "cgroup.pressure", "2"), ERANGE);
	CHECK_EQ(group_write("pt", "cgroup.pressure", "1"), 0);
	CHECK_EQ(access(path, F_OK), 0);
	remove_group("pt");
}

/* The connection is made by the receive path, bound to no group; accept
 * binds it to the acceptor's, so data queued to it is that group's
 * "sock" memory until it is read and the socket closed. */
static void accept_charges_body(void)
{
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
	socklen_t alen = sizeof(a);
	int go[2], ready[2], status;
	static char data[64 * 1024];

	CHECK_EQ(ip_cmd("link set lo up"), 0);
	int l = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(l >= 0);
	CHECK_EQ(bind(l, (struct sockaddr *)&a, sizeof(a)), 0);
	CHECK_EQ(getsockname(l, (struct sockaddr *)&a, &alen), 0);
	CHECK_EQ(listen(l, 1), 0);
	CHECK_EQ(pipe(go), 0);
	CHECK_EQ(pipe(ready), 0);
	make_group("s");
	pid_t acceptor = fork();
	if (acceptor == 0) {
		char c;
		join("s", getpid());
		int conn = accept(l, NULL, NULL);
		if (conn < 0 || write(ready[1], "a", 1) != 1 || read(go[0], &c, 1) != 1)
			_exit(2);
		while (read(conn, data, sizeof(data)) > 0)
			;
		_exit(0);
	}
	int s = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_EQ(connect(s, (struct sockaddr *)&a, sizeof(a)), 0);
	wait_report(ready[0]);
	/* 256 KiB while the acceptor reads nothing. */
	long sent = 0;
	for (int i = 0; i < 4; i++) {
		ssize_t n = send(s, data, sizeof(data), MSG_DONTWAIT);
		if (n > 0)
			sent += n;
	}
	/* The statistics are flushed every two seconds when few pages moved. */
	long long during = 0;
	for (int i = 0; i < 500 && during < 64 * 1024; i++, usleep(10000))
		during = keyed("s", "memory.stat", "sock");
	printf("memcg: %ld bytes sent to the acceptor, sock %lld bytes in its group\n", sent, during);
	CHECK(during >= 64 * 1024);
	CHECK(group_read_ll("s", "memory.current") >= during);
	CHECK_EQ(write(go[1], "g", 1), 1);
	close(s);
	CHECK_EQ(waitpid(acceptor, &status, 0), acceptor);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	long long after = during;
	for (int i = 0; i < 500 && after > 0; i++, usleep(10000))
		after = keyed("s", "memory.stat", "sock");
	CHECK_EQ(after, 0);
	close(l);
	remove_group("s");
}

static void test_accept_charges_the_acceptors_group(void) { utest_in_new_netns(accept_charges_body); }

/* A group delegated to an unprivileged user (the directory and its
 * cgroup.procs and cgroup.subtree_control handed over): the user cannot
 * change the group's own limit, sets any limit below it, and a limit set
 * higher in a subgroup gives no more than the delegated group's. */
static void delegated_user_body(void)
{
	int status;

	if (setgid(1000) || setuid(1000))
		_exit(10);
	if (group_write("d", "memory.max", "64M") != -1 || errno != EACCES)
		_exit(11);
	if (mkdir(R "/d/s", 0755))
		_exit(12);
	/* The user's task leaves the delegated group for the subgroup, so
	 * that the group may hand the controller down. */
	if (group_write("d/s", "cgroup.procs", "0"))
		_exit(13);
	if (group_write("d", "cgroup.subtree_control", "+memory"))
		_exit(14);
	if (group_write("d/s", "memory.max", "16M") || group_read_ll("d/s", "memory.max") != 16 * MiB)
		_exit(15);
	if (group_write("d/s", "memory.max", "64M") || group_read_ll("d/s", "memory.max") != 64 * MiB)
		_exit(16);
	pid_t hog = fork();
	if (hog == 0) {
		touch(48 * MiB);
		_exit(0);
	}
	if (waitpid(hog, &status, 0) != hog || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
		_exit(17);
	_exit(0);
}

static void test_delegated_user_stays_under_the_groups_limit(void)
{
	static const char *const handed[] = {"", "cgroup.procs", "cgroup.subtree_control"};
	char path[256];
	int status;

	make_group("d");
	CHECK_EQ(group_write("d", "memory.max", "32M"), 0);
	for (unsigned i = 0; i < sizeof(handed) / sizeof(handed[0]); i++) {
		group_path(path, sizeof(path), "d", handed[i]);
		CHECK_EQ(chown(path, 1000, 1000), 0);
	}
	pid_t user = fork();
	if (user == 0) {
		join("d", getpid());
		delegated_user_body();
	}
	CHECK_EQ(waitpid(user, &status, 0), user);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	CHECK_EQ(keyed("d", "memory.events", "oom_kill"), 1);
	CHECK_EQ(group_read_ll("d", "memory.max"), 32 * MiB);
	CHECK(group_read_ll("d", "memory.peak") <= 32 * MiB);
	CHECK_EQ(rmdir(R "/d/s"), 0);
	remove_group("d");
}

int main(void)
{
	utest_need_proc();
	if (access("/sys/fs", F_OK)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	}
	if (access(R "/cgroup.procs", F_OK))
		CHECK_EQ(mount("none", R, "cgroup2", 0, NULL), 0);
	CHECK_EQ(wfile(R "/cgroup.subtree_control", "+memory"), 0);
	test_files();
	test_charges_follow_the_faulting_task();
	test_forks_charge_their_kernel_stacks();
	test_peak_reset();
	test_oom_kills_the_hog_alone();
	test_oom_group_kills_together();
	test_high_throttles_without_killing();
	test_reclaim_shows_in_the_groups_memory_pressure();
	test_pressure_trigger_errors();
	test_accept_charges_the_acceptors_group();
	test_delegated_user_stays_under_the_groups_limit();
	printf("memcg: %d failures\n", utest_failures);
	return utest_result();
}
