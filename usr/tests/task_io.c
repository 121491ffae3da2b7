/* A task's I/O counts in /proc/PID/io: bytes and calls of read, write,
 * pread, readv, writev, sendfile and copy_file_range, to the byte; writev
 * on a closed descriptor counts its call while write does not; a forked
 * child starts from zero; an exited thread's counts stay in its
 * process's file but not in another thread's own. No output is written
 * between two readings: it would count. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include "utest.h"

struct io {
	unsigned long long rchar, wchar, syscr, syscw;
	/* The bytes and calls the reading itself added, once it returned. */
	long read_len;
};

static char text[4096];

/* One read of the file, so that it adds exactly one call and the bytes it
 * returned (the counts in it were taken before that read). */
static int io_of(const char *path, struct io *io)
{
	int fd = open(path, O_RDONLY);
	char *p;

	if (fd < 0)
		return -1;
	io->read_len = read(fd, text, sizeof(text) - 1);
	close(fd);
	if (io->read_len <= 0)
		return -1;
	text[io->read_len] = 0;
	p = strstr(text, "rchar: ");
	if (!p || sscanf(p, "rchar: %llu\nwchar: %llu\nsyscr: %llu\nsyscw: %llu\n", &io->rchar, &io->wchar,
			 &io->syscr, &io->syscw) != 4)
		return -1;
	return strstr(text, "\nread_bytes: ") && strstr(text, "\nwrite_bytes: ") &&
			       strstr(text, "\ncancelled_write_bytes: ")
		       ? 0
		       : -1;
}

/* The counts between two readings, less the first reading's own read. */
static void expect_delta(const struct io *a, const struct io *b, long rchar, long wchar, long syscr, long syscw,
			 int line)
{
	long dr = (long)(b->rchar - a->rchar) - a->read_len, dw = (long)(b->wchar - a->wchar);
	long dsr = (long)(b->syscr - a->syscr) - 1, dsw = (long)(b->syscw - a->syscw);

	if (dr != rchar || dw != wchar || dsr != syscr || dsw != syscw) {
		fprintf(stderr, "line %d: rchar +%ld wchar +%ld syscr +%ld syscw +%ld, wanted +%ld +%ld +%ld +%ld\n",
			line, dr, dw, dsr, dsw, rchar, wchar, syscr, syscw);
		utest_failures++;
	}
}

static char buf[8192];

static void calls(void)
{
	struct io a, b;
	int fd = open("/tmp/task_io", O_RDWR | O_CREAT | O_TRUNC, 0600);
	int out = open("/tmp/task_io.out", O_RDWR | O_CREAT | O_TRUNC, 0600);
	struct iovec iov[2] = {{buf, 300}, {buf + 300, 400}};

	CHECK(fd >= 0 && out >= 0);
	memset(buf, 'x', sizeof(buf));

	CHECK_EQ(io_of("/proc/self/io", &a), 0);
	CHECK_EQ(write(fd, buf, 5000), 5000);
	CHECK_EQ(pread(fd, buf, 8192, 1000), 4000);
	CHECK_EQ(io_of("/proc/self/io", &b), 0);
	expect_delta(&a, &b, 4000, 5000, 1, 1, __LINE__);

	/* Vectors, and a read at the end of the file: a call, no bytes. */
	CHECK_EQ(io_of("/proc/self/io", &a), 0);
	CHECK_EQ(writev(fd, iov, 2), 700);
	CHECK_EQ(lseek(fd, 0, SEEK_SET), 0);
	CHECK_EQ(readv(fd, iov, 2), 700);
	CHECK_EQ(pread(fd, buf, 100, 5700), 0);
	CHECK_EQ(io_of("/proc/self/io", &b), 0);
	expect_delta(&a, &b, 700, 700, 2, 1, __LINE__);

	/* A closed descriptor: writev and readv still count the call, write
	 * and read never reach the file's checks and do not. */
	CHECK_EQ(io_of("/proc/self/io", &a), 0);
	CHECK_ERR(write(99, buf, 10), EBADF);
	CHECK_ERR(read(99, buf, 10), EBADF);
	CHECK_ERR(writev(99, iov, 2), EBADF);
	CHECK_ERR(readv(99, iov, 2), EBADF);
	CHECK_EQ(io_of("/proc/self/io", &b), 0);
	expect_delta(&a, &b, 0, 0, 1, 1, __LINE__);

	/* File to file: each byte is read once and written once, in one
	 * call of each kind. */
	CHECK_EQ(io_of("/proc/self/io", &a), 0);
	off_t off = 0;
	CHECK_EQ(sendfile(out, fd, &off, 4096), 4096);
	loff_t in_off = 100, out_off = 0;
	CHECK_EQ(syscall(SYS_copy_file_range, fd, &in_off, out, &out_off, 2048, 0), 2048);
	CHECK_EQ(io_of("/proc/self/io", &b), 0);
	expect_delta(&a, &b, 4096 + 2048, 4096 + 2048, 2, 2, __LINE__);

	close(fd);
	close(out);
	unlink("/tmp/task_io");
	unlink("/tmp/task_io.out");
}

/* A fresh child has done none of its parent's I/O. */
static void fork_starts_at_zero(void)
{
	struct io a;
	int status;

	CHECK_EQ(io_of("/proc/self/io", &a), 0);
	CHECK(a.syscw > 0);
	pid_t child = fork();
	if (child == 0) {
		struct io c;
		_exit(io_of("/proc/self/io", &c) || c.wchar || c.syscw || c.rchar || c.syscr);
	}
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(status, 0);
}

static void *thread_writes(void *arg)
{
	int fd = *(int *)arg;

	return (void *)(long)write(fd, buf, 1234);
}

/* An exited thread's writes stay in the process's counts; a thread's
 * own file holds only its own. */
static void threads(void)
{
	struct io a, b, own_a, own_b;
	char own[64];
	pthread_t t;
	void *ret;
	int fd = open("/tmp/task_io.thr", O_RDWR | O_CREAT | O_TRUNC, 0600);

	CHECK(fd >= 0);
	snprintf(own, sizeof(own), "/proc/self/task/%ld/io", (long)syscall(SYS_gettid));
	CHECK_EQ(io_of(own, &own_a), 0);
	CHECK_EQ(io_of("/proc/self/io", &a), 0);
	CHECK_EQ(pthread_create(&t, NULL, thread_writes, &fd), 0);
	CHECK_EQ(pthread_join(t, &ret), 0);
	CHECK_EQ((long)ret, 1234);
	CHECK_EQ(io_of("/proc/self/io", &b), 0);
	CHECK_EQ(io_of(own, &own_b), 0);
	expect_delta(&a, &b, 0, 1234, 0, 1, __LINE__);
	/* This thread read the process file once between its own readings. */
	expect_delta(&own_a, &own_b, a.read_len + b.read_len, 0, 2, 0, __LINE__);
	close(fd);
	unlink("/tmp/task_io.thr");
}

int main(void)
{
	utest_need_proc();
	calls();
	fork_starts_at_zero();
	threads();
	printf("task_io: %d failures\n", utest_failures);
	return utest_result();
}
