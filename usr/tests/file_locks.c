/* Advisory locks between processes: F_SETLK conflicts and F_GETLK's
 * report, a blocked F_SETLKW woken when the holder exits, EDEADLK on a
 * two-process cycle, ranges merging and splitting as /proc/locks lists
 * them, POSIX locks dropped on close of any descriptor but OFD locks
 * only with their open file, and flock shared, exclusive and upgrade. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include "utest.h"

static const char *path = "/tmp/file_locks";

static int lk(int fd, int cmd, short type, off_t start, off_t len)
{
	struct flock fl = {.l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = len};

	return fcntl(fd, cmd, &fl);
}

static void pause_ms(long ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};

	nanosleep(&ts, NULL);
}

/* Runs fn in a child with its own descriptor; returns its exit status. */
static int in_child(int (*fn)(int fd))
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		int fd = open(path, O_RDWR);

		_exit(fd < 0 ? 99 : fn(fd));
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

/* /proc/locks lines that contain every one of the given words, counted. */
static int proc_locks_count(const char *a, const char *b)
{
	char buf[4096];
	int fd = open("/proc/locks", O_RDONLY), n = 0;
	ssize_t len;

	if (fd < 0)
		return -1;
	len = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (len < 0)
		return -1;
	buf[len] = 0;
	for (char *line = strtok(buf, "\n"); line; line = strtok(NULL, "\n"))
		if (strstr(line, a) && (!b || strstr(line, b)))
			n++;
	return n;
}

static int child_conflicts(int fd)
{
	struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 5, .l_len = 10};
	int bad = 0;

	bad += lk(fd, F_SETLK, F_WRLCK, 5, 10) != -1 || (errno != EAGAIN && errno != EACCES);
	bad += lk(fd, F_SETLK, F_RDLCK, 20, 10) != 0;
	bad += fcntl(fd, F_GETLK, &fl) != 0;
	bad += fl.l_type != F_WRLCK || fl.l_start != 0 || fl.l_len != 10 || fl.l_pid != getppid();
	fl.l_type = F_UNLCK;
	bad += fcntl(fd, F_GETLK, &fl) != -1 || errno != EINVAL;
	return bad;
}

static void check_conflicts(int fd)
{
	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 0, 10), 0);
	CHECK_EQ(in_child(child_conflicts), 0);
	CHECK_EQ(lk(fd, F_SETLK, F_UNLCK, 0, 0), 0);
}

static void check_merge_split(int fd)
{
	char want[64];

	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 0, 10), 0);
	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 10, 10), 0);
	snprintf(want, sizeof(want), "POSIX  ADVISORY  WRITE %d ", getpid());
	CHECK_EQ(proc_locks_count(want, " 0 19"), 1);
	CHECK_EQ(lk(fd, F_SETLK, F_UNLCK, 5, 3), 0);
	CHECK_EQ(proc_locks_count(want, " 0 4"), 1);
	CHECK_EQ(proc_locks_count(want, " 8 19"), 1);
	CHECK_EQ(proc_locks_count(want, NULL), 2);
	/* A read lock in the middle splits the write lock in three. */
	CHECK_EQ(lk(fd, F_SETLK, F_RDLCK, 10, 2), 0);
	snprintf(want, sizeof(want), "POSIX  ADVISORY  READ %d ", getpid());
	CHECK_EQ(proc_locks_count(want, " 10 11"), 1);
	CHECK_EQ(lk(fd, F_SETLK, F_UNLCK, 0, 0), 0);
	snprintf(want, sizeof(want), " %d ", getpid());
	CHECK_EQ(proc_locks_count("POSIX", want), 0);
}

static void check_woken_at_exit(int fd)
{
	int p[2];
	char c;
	pid_t pid;

	CHECK_EQ(pipe(p), 0);
	pid = fork();
	if (pid == 0) {
		int cfd = open(path, O_RDWR);

		if (cfd < 0 || lk(cfd, F_SETLK, F_WRLCK, 0, 0))
			_exit(1);
		write(p[1], "x", 1);
		pause_ms(300);
		_exit(0); /* the lock goes with the process */
	}
	CHECK_EQ(read(p[0], &c, 1), 1);
	CHECK_ERR(lk(fd, F_SETLK, F_WRLCK, 0, 0), EAGAIN);
	CHECK_EQ(lk(fd, F_SETLKW, F_WRLCK, 0, 0), 0);
	CHECK_EQ(waitpid(pid, NULL, 0), pid);
	CHECK_EQ(lk(fd, F_SETLK, F_UNLCK, 0, 0), 0);
	close(p[0]);
	close(p[1]);
}

static void check_deadlock(int fd)
{
	int p[2], status, i;
	char c;
	pid_t pid;

	CHECK_EQ(pipe(p), 0);
	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 0, 1), 0);
	pid = fork();
	if (pid == 0) {
		int cfd = open(path, O_RDWR);

		if (cfd < 0 || lk(cfd, F_SETLK, F_WRLCK, 1, 1))
			_exit(1);
		write(p[1], "x", 1);
		/* Waits for the parent's byte 0. */
		_exit(lk(cfd, F_SETLKW, F_WRLCK, 0, 1) ? 2 : 0);
	}
	CHECK_EQ(read(p[0], &c, 1), 1);
	/* Until /proc/locks shows the child queued behind byte 0. */
	for (i = 0; i < 200 && proc_locks_count("-> POSIX", NULL) < 1; i++)
		pause_ms(10);
	CHECK_EQ(proc_locks_count("-> POSIX  ADVISORY  WRITE", " 0 0"), 1);
	CHECK_ERR(lk(fd, F_SETLKW, F_WRLCK, 1, 1), EDEADLK);
	CHECK_EQ(lk(fd, F_SETLK, F_UNLCK, 0, 1), 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(p[0]);
	close(p[1]);
}

static int child_can_lock(int fd) { return lk(fd, F_SETLK, F_WRLCK, 0, 0) ? 1 : 0; }

static int child_ofd_blocked(int fd)
{
	struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET};

	if (lk(fd, F_OFD_SETLK, F_WRLCK, 0, 0) != -1 || errno != EAGAIN)
		return 1;
	if (fcntl(fd, F_OFD_GETLK, &fl) || fl.l_type != F_WRLCK || fl.l_pid != -1)
		return 2;
	return 0;
}

static void check_close_rules(void)
{
	int a = open(path, O_RDWR), b = open(path, O_RDWR);

	/* Closing any descriptor of the file drops the process's POSIX locks. */
	CHECK_EQ(lk(a, F_SETLK, F_WRLCK, 0, 0), 0);
	close(b);
	CHECK_EQ(in_child(child_can_lock), 0);

	/* OFD locks stay until their own open file goes. */
	b = open(path, O_RDWR);
	CHECK_EQ(lk(a, F_OFD_SETLK, F_WRLCK, 0, 0), 0);
	CHECK_ERR(lk(b, F_OFD_SETLK, F_WRLCK, 0, 0), EAGAIN); /* another open file of this process */
	{
		struct flock fl = {.l_type = F_RDLCK, .l_whence = SEEK_SET, .l_pid = 1};

		CHECK_ERR(fcntl(b, F_OFD_SETLK, &fl), EINVAL); /* OFD requests carry no PID */
	}
	close(b);
	CHECK_EQ(in_child(child_ofd_blocked), 0);
	CHECK_EQ(proc_locks_count("OFDLCK ADVISORY  WRITE -1 ", NULL), 1);
	close(a);
	CHECK_EQ(in_child(child_can_lock), 0);
	CHECK_EQ(proc_locks_count("OFDLCK", NULL), 0);
}

static void check_flock(void)
{
	int a = open(path, O_RDONLY), b = open(path, O_RDONLY), c = open(path, O_RDONLY);
	char want[64];

	CHECK_EQ(flock(a, LOCK_SH), 0);
	CHECK_EQ(flock(b, LOCK_SH | LOCK_NB), 0);
	CHECK_ERR(flock(c, LOCK_EX | LOCK_NB), EWOULDBLOCK);
	CHECK_ERR(flock(a, LOCK_EX | LOCK_NB), EWOULDBLOCK); /* b still shares it */
	CHECK_EQ(flock(b, LOCK_UN), 0);
	CHECK_EQ(flock(c, LOCK_SH), 0);
	CHECK_EQ(flock(c, LOCK_UN), 0);
	CHECK_EQ(flock(a, LOCK_EX | LOCK_NB), 0); /* the upgrade, alone now */
	snprintf(want, sizeof(want), "FLOCK  ADVISORY  WRITE %d ", getpid());
	CHECK_EQ(proc_locks_count(want, " 0 EOF"), 1);
	CHECK_ERR(flock(b, LOCK_SH | LOCK_NB), EWOULDBLOCK);
	CHECK_ERR(flock(a, 3), EINVAL);
	/* The lock goes with its open file's last descriptor, not before. */
	int a2 = dup(a);
	close(a);
	CHECK_ERR(flock(b, LOCK_SH | LOCK_NB), EWOULDBLOCK);
	close(a2);
	CHECK_EQ(flock(b, LOCK_EX | LOCK_NB), 0);
	close(b);
	close(c);
	CHECK_ERR(flock(a, LOCK_SH), EBADF);
}

int main(void)
{
	int fd;

	utest_need_proc();
	fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0);
	check_conflicts(fd);
	check_merge_split(fd);
	check_woken_at_exit(fd);
	check_deadlock(fd);
	close(fd);
	check_close_rules();
	check_flock();
	unlink(path);
	return utest_result();
}
