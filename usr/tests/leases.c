/* Leases on tmpfs: which opens a read or write lease allows, a
 * conflicting open of another process breaking the lease with the
 * holder's signal (its descriptor in F_SETSIG's record) and waiting for
 * the holder to give up or downgrade, a holder that never answers losing
 * the lease after lease-break-time, O_NONBLOCK's EWOULDBLOCK, the
 * leases-enable switch and the /proc/locks line, and two openers waiting
 * on one lease, with and without one of them killed. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include "utest.h"

static const char *dir = "/tmp/lease_t";
static const char *path = "/tmp/lease_t/f";
static int sig;

static int write_knob(const char *knob, const char *value)
{
	int fd = open(knob, O_WRONLY);
	int ok = fd >= 0 && write(fd, value, strlen(value)) == (ssize_t)strlen(value);

	if (fd >= 0)
		close(fd);
	return ok ? 0 : -1;
}

/* The lease signal, waited for up to 30 seconds; its descriptor or -1. */
static int lease_signal(void)
{
	sigset_t set;
	siginfo_t info;
	struct timespec ts = {30, 0};

	sigemptyset(&set);
	sigaddset(&set, sig);
	if (sigtimedwait(&set, &info, &ts) != sig)
		return -1;
	return info.si_fd;
}

/* A child that opens the file with flags and exits 0 once it has. */
static pid_t opener(int flags)
{
	pid_t pid = fork();

	if (pid == 0) {
		int fd = open(path, flags);
		_exit(fd >= 0 ? 0 : 1);
	}
	return pid;
}

/* The same without the holder's descriptor, so that the holder's close
 * is the file's last. */
static pid_t opener_apart(int flags, int holder)
{
	pid_t pid = fork();

	if (pid == 0) {
		close(holder);
		int fd = open(path, flags);
		_exit(fd >= 0 ? 0 : 1);
	}
	return pid;
}

static int status_of(pid_t pid)
{
	int status;

	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static int still_running(pid_t pid)
{
	struct timespec ts = {0, 200 * 1000 * 1000};

	nanosleep(&ts, NULL);
	return waitpid(pid, NULL, WNOHANG) == 0;
}

static int proc_locks_has(const char *what)
{
	char buf[4096];
	int fd = open("/proc/locks", O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;

	if (fd >= 0)
		close(fd);
	if (n < 0)
		return 0;
	buf[n] = 0;
	return strstr(buf, what) != NULL;
}

static void test_setting(void)
{
	int rd = open(path, O_RDONLY);
	int wr = open(path, O_WRONLY);

	/* a read lease needs no writer anywhere, even our own */
	CHECK_ERR(fcntl(rd, F_SETLEASE, F_RDLCK), EAGAIN);
	close(wr);
	CHECK_EQ(fcntl(rd, F_SETLEASE, F_RDLCK), 0);
	CHECK_EQ(fcntl(rd, F_GETLEASE), F_RDLCK);
	CHECK(proc_locks_has("LEASE  ACTIVE    READ"));
	/* a write lease needs this file to be the only opener */
	int rd2 = open(path, O_RDONLY);
	CHECK_ERR(fcntl(rd, F_SETLEASE, F_WRLCK), EAGAIN);
	close(rd2);
	CHECK_EQ(fcntl(rd, F_SETLEASE, F_WRLCK), 0);
	CHECK_EQ(fcntl(rd, F_GETLEASE), F_WRLCK);
	CHECK_EQ(fcntl(rd, F_SETLEASE, F_UNLCK), 0);
	CHECK_EQ(fcntl(rd, F_GETLEASE), F_UNLCK);
	CHECK_ERR(fcntl(rd, F_SETLEASE, F_UNLCK), EAGAIN);
	CHECK_ERR(fcntl(rd, F_SETLEASE, 7), EINVAL);
	int d = open(dir, O_RDONLY);
	CHECK_ERR(fcntl(d, F_SETLEASE, F_RDLCK), EINVAL);
	close(d);

	/* switched off: no new lease */
	CHECK_EQ(write_knob("/proc/sys/fs/leases-enable", "0\n"), 0);
	CHECK_ERR(fcntl(rd, F_SETLEASE, F_RDLCK), EINVAL);
	CHECK_EQ(write_knob("/proc/sys/fs/leases-enable", "1\n"), 0);
	close(rd);
}

static void test_breaking(void)
{
	int fd = open(path, O_RDONLY);

	CHECK_EQ(fcntl(fd, F_SETSIG, sig), 0);

	/* a writer breaks a read lease; it waits until the holder lets go */
	CHECK_EQ(fcntl(fd, F_SETLEASE, F_RDLCK), 0);
	pid_t child = opener(O_WRONLY);
	CHECK_EQ(lease_signal(), fd);
	CHECK_EQ(fcntl(fd, F_GETLEASE), F_UNLCK); /* being taken away */
	CHECK(proc_locks_has("LEASE  BREAKING  UNLCK"));
	CHECK(still_running(child));
	CHECK_EQ(fcntl(fd, F_SETLEASE, F_UNLCK), 0);
	CHECK_EQ(status_of(child), 0);

	/* a reader asks a write-lease holder to downgrade (giving a lease up
	 * resets the signal) */
	CHECK_EQ(fcntl(fd, F_SETSIG, sig), 0);
	CHECK_EQ(fcntl(fd, F_SETLEASE, F_WRLCK), 0);
	child = opener(O_RDONLY);
	CHECK_EQ(lease_signal(), fd);
	CHECK_EQ(fcntl(fd, F_GETLEASE), F_RDLCK);
	CHECK(still_running(child));
	CHECK_EQ(fcntl(fd, F_SETLEASE, F_RDLCK), 0);
	CHECK_EQ(status_of(child), 0);
	CHECK_EQ(fcntl(fd, F_GETLEASE), F_RDLCK);

	/* without waiting: refused, but the holder still hears it */
	pid_t nb = fork();
	if (nb == 0) {
		int w = open(path, O_WRONLY | O_NONBLOCK);
		_exit(w < 0 && errno == EWOULDBLOCK ? 0 : 1);
	}
	CHECK_EQ(status_of(nb), 0);
	CHECK_EQ(lease_signal(), fd);
	CHECK_EQ(fcntl(fd, F_GETLEASE), F_UNLCK);
	CHECK_EQ(fcntl(fd, F_SETLEASE, F_UNLCK), 0);

	/* a holder that never answers loses the lease after
	 * lease-break-time seconds */
	CHECK_EQ(write_knob("/proc/sys/fs/lease-break-time", "1\n"), 0);
	CHECK_EQ(fcntl(fd, F_SETLEASE, F_RDLCK), 0);
	child = opener(O_WRONLY);
	CHECK_EQ(status_of(child), 0);
	CHECK_EQ(fcntl(fd, F_GETLEASE), F_UNLCK);
	CHECK(!proc_locks_has("LEASE"));
	CHECK_EQ(write_knob("/proc/sys/fs/lease-break-time", "45\n"), 0);
	close(fd);
}

/* The child's exit status when it ends within `seconds`, else -2 (the
 * child is then killed). */
static int status_within(pid_t pid, int seconds)
{
	struct timespec ts = {0, 100 * 1000 * 1000};
	int status;

	for (int i = 0; i < seconds * 10; i++) {
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid)
			return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		if (r < 0)
			return -1;
		nanosleep(&ts, NULL);
	}
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
	return -2;
}

/* Two writers blocked on one read lease, the second queued behind the
 * first: both go on as soon as the holder closes, long before the break
 * time. With the first killed while both wait, the second still goes on
 * once the holder closes, a non-blocking open meanwhile fails at once,
 * and one after it finds no lease. */
static void test_two_breakers(void)
{
	CHECK_EQ(write_knob("/proc/sys/fs/lease-break-time", "600\n"), 0);
	for (int kill_first = 0; kill_first < 2; kill_first++) {
		int fd = open(path, O_RDONLY);

		CHECK_EQ(fcntl(fd, F_SETSIG, sig), 0);
		CHECK_EQ(fcntl(fd, F_SETLEASE, F_RDLCK), 0);
		pid_t first = opener_apart(O_WRONLY, fd);
		CHECK_EQ(lease_signal(), fd);
		CHECK(still_running(first));
		pid_t second = opener_apart(O_WRONLY, fd);
		CHECK(still_running(second));
		CHECK(still_running(first));
		if (kill_first) {
			int status;

			CHECK_EQ(kill(first, SIGKILL), 0);
			CHECK_EQ(waitpid(first, &status, 0), first);
			CHECK(WIFSIGNALED(status));
			CHECK(still_running(second));
			pid_t nb = fork();
			if (nb == 0) {
				close(fd);
				int w = open(path, O_WRONLY | O_NONBLOCK);
				_exit(w < 0 && errno == EWOULDBLOCK ? 0 : 1);
			}
			CHECK_EQ(status_within(nb, 60), 0);
		}
		close(fd);
		CHECK_EQ(status_within(second, 60), 0);
		if (!kill_first)
			CHECK_EQ(status_within(first, 60), 0);
		CHECK(!proc_locks_has("LEASE"));
		int w = open(path, O_WRONLY | O_NONBLOCK);
		CHECK(w >= 0);
		if (w >= 0)
			close(w);
	}
	CHECK_EQ(write_knob("/proc/sys/fs/lease-break-time", "45\n"), 0);
}

int main(void)
{
	sigset_t block;

	utest_need_proc();
	sig = SIGRTMIN + 2;
	sigemptyset(&block);
	sigaddset(&block, sig);
	sigaddset(&block, SIGIO);
	sigprocmask(SIG_BLOCK, &block, NULL);
	mkdir(dir, 0755);
	CHECK_EQ(mount("tmpfs", dir, "tmpfs", 0, NULL), 0);
	int f = open(path, O_WRONLY | O_CREAT, 0644);
	CHECK(f >= 0);
	close(f);
	test_setting();
	test_breaking();
	test_two_breakers();
	CHECK_EQ(umount(dir), 0);
	return utest_result();
}
