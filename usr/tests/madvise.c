/* Memory advice from a program: dropping pages (private anonymous ones
 * come back as zeroes, a file's private copies as the file holds it),
 * wipe-on-fork and don't-fork seen from a child, refused requests, holes,
 * populating a shared file mapping and punching a hole through it, and
 * process_madvise's own checks. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

#define PG 4096L

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#define MADV_POPULATE_WRITE 23
#endif

static const char path[] = "/tmp/madvise-file";

/* Straight to the kernel: nothing in the C library rounds or checks. */
static long advise(void *p, long len, int advice) { return syscall(SYS_madvise, p, len, advice); }

static char *map_anon(long pages)
{
	char *p = mmap(NULL, pages * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	return p == MAP_FAILED ? NULL : p;
}

static void fill(char *p, long pages)
{
	for (long i = 0; i < pages; i++)
		p[i * PG + 5] = (char)(i + 1);
}

/* How a child ends after running fn(p): its exit status (fn's result),
 * or 128 plus the signal that killed it. */
static int in_child(int (*fn)(volatile char *), volatile char *p)
{
	int status;
	pid_t pid = fork();

	if (pid == 0)
		_exit(fn(p));
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

/* Exit status 0 when both pages read as zeroes, else 1. */
static int reads_zeroes(volatile char *p) { return p[5] == 0 && p[PG + 5] == 0 ? 0 : 1; }
/* 0 when the pages still hold what fill stored. */
static int reads_filled(volatile char *p) { return p[5] == 1 && p[PG + 5] == 2 ? 0 : 1; }

static void dontneed_anonymous(void)
{
	char *p = map_anon(4);

	CHECK(p);
	if (!p)
		return;
	fill(p, 4);
	CHECK_EQ(advise(p + PG, 2 * PG, MADV_DONTNEED), 0);
	CHECK_EQ(p[5], 1);
	CHECK_EQ(p[PG + 5], 0);
	CHECK_EQ(p[2 * PG + 5], 0);
	CHECK_EQ(p[3 * PG + 5], 4);
	/* The dropped pages are usable again. */
	p[PG + 5] = 9;
	CHECK_EQ(p[PG + 5], 9);
	CHECK_EQ(munmap(p, 4 * PG), 0);
}

static void dontneed_file(void)
{
	char buf[2 * PG];
	char *priv, *shared;
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);

	CHECK(fd >= 0);
	memset(buf, 'A', PG);
	memset(buf + PG, 'B', PG);
	CHECK_EQ(write(fd, buf, sizeof(buf)), sizeof(buf));
	priv = mmap(NULL, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	shared = mmap(NULL, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(priv != MAP_FAILED && shared != MAP_FAILED);
	if (priv == MAP_FAILED || shared == MAP_FAILED)
		goto out;
	/* The private copy is dropped and the file's data read again. */
	priv[0] = 'x';
	priv[PG] = 'y';
	CHECK_EQ(advise(priv, PG, MADV_DONTNEED), 0);
	CHECK_EQ(priv[0], 'A');
	CHECK_EQ(priv[PG], 'y');
	/* A shared mapping's stores are the file's: they stay. */
	shared[PG] = 'z';
	CHECK_EQ(advise(shared, 2 * PG, MADV_DONTNEED), 0);
	CHECK_EQ(shared[PG], 'z');
	CHECK_EQ(pread(fd, buf, 1, PG), 1);
	CHECK_EQ(buf[0], 'z');
	/* A child cannot start a file mapping empty. */
	CHECK_ERR(advise(priv, PG, MADV_WIPEONFORK), EINVAL);
	CHECK_ERR(advise(shared, PG, MADV_FREE), EINVAL);
	CHECK_EQ(advise(priv, 2 * PG, MADV_SEQUENTIAL), 0);
	CHECK_EQ(advise(priv, 2 * PG, MADV_WILLNEED), 0);
	CHECK_EQ(priv[PG + 1], 'B');
out:
	munmap(priv, 2 * PG);
	munmap(shared, 2 * PG);
	close(fd);
	unlink(path);
}

static void fork_advice(void)
{
	char *p = map_anon(2);

	CHECK(p);
	if (!p)
		return;
	fill(p, 2);
	CHECK_EQ(advise(p, 2 * PG, MADV_WIPEONFORK), 0);
	CHECK_EQ(in_child(reads_zeroes, p), 0);
	/* The parent keeps its data. */
	CHECK_EQ(reads_filled(p), 0);
	CHECK_EQ(advise(p, 2 * PG, MADV_KEEPONFORK), 0);
	CHECK_EQ(in_child(reads_filled, p), 0);

	/* Without the range the child faults on it. */
	CHECK_EQ(advise(p, 2 * PG, MADV_DONTFORK), 0);
	CHECK_EQ(in_child(reads_filled, p), 128 + SIGSEGV);
	CHECK_EQ(reads_filled(p), 0);
	CHECK_EQ(advise(p, 2 * PG, MADV_DOFORK), 0);
	CHECK_EQ(in_child(reads_filled, p), 0);
	CHECK_EQ(munmap(p, 2 * PG), 0);
}

static void refused(void)
{
	char *p = map_anon(3);

	CHECK(p);
	if (!p)
		return;
	for (int advice = 5; advice <= 7; advice++)
		CHECK_ERR(advise(p, PG, advice), EINVAL);
	CHECK_ERR(advise(p, PG, 26), EINVAL);
	CHECK_ERR(advise(p, PG, 1000), EINVAL);
	CHECK_ERR(advise(p + 1, PG, MADV_DONTNEED), EINVAL);
	CHECK_ERR(advise(p, -1, MADV_DONTNEED), EINVAL);
	CHECK_EQ(advise(p, 0, MADV_DONTNEED), 0);

	/* A hole in the middle: both sides are dropped, then ENOMEM. */
	fill(p, 3);
	CHECK_EQ(munmap(p + PG, PG), 0);
	CHECK_ERR(advise(p, 3 * PG, MADV_DONTNEED), ENOMEM);
	CHECK_EQ(p[5], 0);
	CHECK_EQ(p[2 * PG + 5], 0);
	CHECK_ERR(advise(p, 3 * PG, MADV_POPULATE_WRITE), ENOMEM);
	munmap(p, 3 * PG);
}

static long blocks_of(int fd)
{
	struct stat st;

	return fstat(fd, &st) == 0 ? (long)st.st_blocks : -1;
}

static void populate_and_remove(void)
{
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600), rofd;
	char *p, *ro;

	CHECK(fd >= 0);
	CHECK_EQ(ftruncate(fd, 4 * PG), 0);
	CHECK_EQ(blocks_of(fd), 0);
	p = mmap(NULL, 4 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p == MAP_FAILED)
		goto out;
	/* Writing in advance gives the file its pages, without a store. */
	CHECK_EQ(advise(p, 4 * PG, MADV_POPULATE_WRITE), 0);
	CHECK_EQ(blocks_of(fd), 4 * PG / 512);
	CHECK_EQ(advise(p, 4 * PG, MADV_POPULATE_READ), 0);
	p[PG] = 'q';
	p[2 * PG] = 'r';
	/* A hole punched through the mapping frees the file's blocks. */
	CHECK_EQ(advise(p + PG, PG, MADV_REMOVE), 0);
	CHECK_EQ(blocks_of(fd), 3 * PG / 512);
	CHECK_EQ(p[PG], 0);
	CHECK_EQ(p[2 * PG], 'r');
	/* A read-only view may be populated for reading only. */
	rofd = open(path, O_RDONLY);
	CHECK(rofd >= 0);
	ro = mmap(NULL, 4 * PG, PROT_READ, MAP_SHARED, rofd, 0);
	CHECK(ro != MAP_FAILED);
	CHECK_EQ(advise(ro, 4 * PG, MADV_POPULATE_READ), 0);
	CHECK_ERR(advise(ro, 4 * PG, MADV_POPULATE_WRITE), EINVAL);
	/* Hole punching needs a shared writable mapping. */
	CHECK_ERR(advise(ro, PG, MADV_REMOVE), EACCES);
	munmap(ro, 4 * PG);
	close(rofd);
	munmap(p, 4 * PG);
out:
	close(fd);
	unlink(path);
}

static void remote(void)
{
	char *p = map_anon(1);
	struct iovec iov = {p, PG};

	CHECK(p);
	CHECK_ERR(syscall(SYS_process_madvise, 0, &iov, 1, MADV_COLD, 1), EINVAL);
	CHECK_ERR(syscall(SYS_process_madvise, -1, &iov, 1, MADV_COLD, 0), EBADF);
	CHECK_ERR(syscall(SYS_process_madvise, -1, &iov, 1 << 20, MADV_COLD, 0), EINVAL);
	/* The reclaim hints keep the data of the process giving them. */
	fill(p, 1);
	CHECK_EQ(advise(p, PG, MADV_COLD), 0);
	CHECK_EQ(advise(p, PG, MADV_PAGEOUT), 0);
	CHECK_EQ(p[5], 1);
	munmap(p, PG);
}

int main(void)
{
	dontneed_anonymous();
	dontneed_file();
	fork_advice();
	refused();
	populate_and_remove();
	remote();
	return utest_result();
}
