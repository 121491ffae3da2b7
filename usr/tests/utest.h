/* Checks for the user test programs: each failed check prints where it
 * failed and why; the program's exit status is the number of failures
 * (0: passed), which the runner turns into the "utest: NAME ok" line. */
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static int utest_failures;

#define CHECK(cond)                                                                               \
	do {                                                                                      \
		if (!(cond)) {                                                                    \
			fprintf(stderr, "%s:%d: check failed: %s (errno %d)\n", __FILE__, __LINE__, #cond, errno); \
			utest_failures++;                                                         \
		}                                                                                 \
	} while (0)

#define CHECK_EQ(a, b)                                                                            \
	do {                                                                                      \
		long long _a = (long long)(a), _b = (long long)(b);                               \
		if (_a != _b) {                                                                   \
			fprintf(stderr, "%s:%d: %s == %s failed: %lld != %lld\n", __FILE__, __LINE__, #a, #b, _a, _b); \
			utest_failures++;                                                         \
		}                                                                                 \
	} while (0)

/* A call that must fail with the given error. */
#define CHECK_ERR(call, err)                                                                      \
	do {                                                                                      \
		errno = 0;                                                                        \
		long _r = (long)(call);                                                           \
		if (_r != -1 || errno != (err)) {                                                 \
			fprintf(stderr, "%s:%d: %s gave %ld errno %d, wanted errno %d\n", __FILE__, __LINE__, #call, _r, errno, (err)); \
			utest_failures++;                                                         \
		}                                                                                 \
	} while (0)

/* A program run alone as init (rdinit=) finds /proc not mounted yet. */
static inline void utest_need_proc(void)
{
	if (access("/proc/self", F_OK))
		mount("proc", "/proc", "proc", 0, NULL);
}

static inline int utest_result(void) { return utest_failures > 125 ? 125 : utest_failures; }

/* A program run alone as init ends in a panic, whose messages would cut
 * into (or outrun) what is still in the terminal's output: its last line
 * goes out first. */
static inline void utest_drain_output(void)
{
	fflush(stdout);
	tcdrain(STDOUT_FILENO);
}

/* Writes text to a file (a setting under /proc or /sys): 0 or the errno
 * of the open or the write. */
static inline int utest_write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY), err = 0;

	if (fd < 0)
		return errno;
	if (write(fd, text, strlen(text)) < 0)
		err = errno;
	close(fd);
	return err;
}

/* Reads a file (a setting or a table under /proc) into buf as a string:
 * the bytes read, or -1 with errno when it cannot be opened or a read
 * fails (what was read before the failure stays in buf). */
static inline int utest_read_file(const char *path, char *buf, int size)
{
	int fd = open(path, O_RDONLY), len = 0, n = 0, err;

	if (fd < 0)
		return -1;
	while (len < size - 1 && (n = read(fd, buf + len, size - 1 - len)) > 0)
		len += n;
	err = n < 0 ? errno : 0;
	buf[len] = 0;
	close(fd);
	if (err) {
		errno = err;
		return -1;
	}
	return len;
}

/* Drops one capability from the caller's effective and permitted sets,
 * keeping the others: 0, or -1 with errno. */
static inline int utest_drop_cap(int cap)
{
	struct {
		uint32_t version;
		int pid;
	} hdr = {0x20080522, 0};
	struct {
		uint32_t effective, permitted, inheritable;
	} caps[2] = {{~0u, ~0u, 0}, {~0u, ~0u, 0}};

	caps[cap / 32].effective &= ~(1u << (cap % 32));
	caps[cap / 32].permitted &= ~(1u << (cap % 32));
	return (int)syscall(SYS_capset, &hdr, caps);
}

/* Until the thread sleeps (state S in its stat line), up to 20 s; 0 when
 * it does. A caller whose thread blocks in one place only knows it is
 * queued there then. */
static inline int utest_wait_stat_sleeping(const char *path, int id)
{
	char buf[256];
	struct timespec d = {0, 20 * 1000 * 1000};

	for (int tries = 0; tries < 1000; tries++) {
		char *p;

		if (utest_read_file(path, buf, sizeof(buf)) > 0 && (p = strrchr(buf, ')')) && p[1] && p[2] == 'S')
			return 0;
		nanosleep(&d, NULL);
	}
	fprintf(stderr, "thread %d never slept\n", id);
	utest_failures++;
	return -1;
}

static inline int utest_wait_sleeping(int tid)
{
	char path[64];

	snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid);
	return utest_wait_stat_sleeping(path, tid);
}

/* The same for another process (its first thread). */
static inline int utest_wait_proc_sleeping(int pid)
{
	char path[64];

	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	return utest_wait_stat_sleeping(path, pid);
}

/* The kernel log records holding text. */
static inline int utest_kmsg_count(const char *text)
{
	char rec[1024];
	int n = 0;
	int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);

	CHECK(fd >= 0);
	for (;;) {
		ssize_t got = read(fd, rec, sizeof(rec) - 1);
		if (got < 0 && errno == EPIPE)
			continue; /* records overwritten while reading */
		if (got <= 0)
			break;
		rec[got] = 0;
		if (strstr(rec, text))
			n++;
	}
	close(fd);
	return n;
}

/* Runs this program again in a child, with one argument that tells it
 * which part to play, and returns the child's wait status (-1 when no
 * child could be made). */
static inline int utest_run_self(const char *self, const char *arg)
{
	int status;
	pid_t pid = fork();

	if (pid < 0)
		return -1;
	if (pid == 0) {
		execl(self, self, arg, (char *)NULL);
		_exit(126);
	}
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	return status;
}
