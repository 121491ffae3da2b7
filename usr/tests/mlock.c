/* Locking, residency, syncing and sealing of ranges from a program: mlock,
 * mlock2 and mlockall make pages resident (mincore shows them), msync
 * checks its flags and holes, mseal makes regions immune to unmapping and
 * protection changes, and protection keys are handed out as the processor
 * allows. */
#define _GNU_SOURCE
#include <cpuid.h>
#include <fcntl.h>
#include <string.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

#define PG 4096UL

#define NR_mlock2 325
#define NR_pkey_mprotect 329
#define NR_pkey_alloc 330
#define NR_pkey_free 331
#define NR_mseal 462

static char *map_anon(unsigned long pages)
{
	char *p = mmap(NULL, pages * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	CHECK(p != MAP_FAILED);
	return p;
}

/* How many of the pages [0, pages) at p mincore reports resident; -1 when
 * the call fails. */
static long resident(void *p, unsigned long pages)
{
	static unsigned char vec[8192];
	long n = 0;

	if (mincore(p, pages * PG, vec))
		return -1;
	for (unsigned long i = 0; i < pages; i++)
		n += vec[i] & 1;
	return n;
}

static void mlock_range(void)
{
	char *p = map_anon(8);

	CHECK_EQ(resident(p, 8), 0);
	/* An unaligned start locks the whole pages the range touches. */
	CHECK_EQ(mlock(p + PG + 100, 2 * PG), 0);
	CHECK_EQ(resident(p, 8), 3);
	CHECK_EQ(resident(p + PG, 3), 3);
	CHECK_EQ(munlock(p, 8 * PG), 0);
	/* Unlocking leaves the pages where they are. */
	CHECK_EQ(resident(p, 8), 3);
	/* Twice locked is still locked once. */
	CHECK_EQ(mlock(p, 8 * PG), 0);
	CHECK_EQ(mlock(p, 8 * PG), 0);
	CHECK_EQ(resident(p, 8), 8);
	/* Holes and unmapped starts. */
	CHECK_EQ(munmap(p + 4 * PG, PG), 0);
	CHECK_ERR(mlock(p, 8 * PG), ENOMEM);
	CHECK_ERR(munlock(p, 8 * PG), ENOMEM);
	CHECK_ERR(mlock(p + 4 * PG, PG), ENOMEM);
	CHECK_EQ(munlock(p, 4 * PG), 0);
	CHECK_EQ(munmap(p, 8 * PG), 0);
}

/* A raw frame mapping inside the range stays as it is, and the call
 * succeeds for the rest. */
static void mlock_around_pfnmap(void)
{
	char *p = map_anon(3), *m;
	int fd;

	CHECK(mknod("/tmp/mem", S_IFCHR | 0600, makedev(1, 1)) == 0 || errno == EEXIST);
	fd = open("/tmp/mem", O_RDONLY);
	CHECK(fd >= 0);
	/* The firmware's area below 1 MiB may be mapped. */
	m = mmap(p + PG, PG, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0xf0000);
	CHECK(m == p + PG);
	const unsigned char first = *(volatile unsigned char *)m;
	CHECK_EQ(mlock(p, 3 * PG), 0);
	CHECK_EQ(resident(p, 1), 1);
	CHECK_EQ(resident(p + 2 * PG, 1), 1);
	CHECK_EQ(*(volatile unsigned char *)m, first);
	CHECK_EQ(munlock(p, 3 * PG), 0);
	CHECK_EQ(munmap(p, 3 * PG), 0);
	close(fd);
	unlink("/tmp/mem");
}

static void mlock2_on_fault(void)
{
	char *p = map_anon(4);

	CHECK_ERR(syscall(NR_mlock2, p, 4 * PG, 2), EINVAL);
	CHECK_EQ(syscall(NR_mlock2, p, 4 * PG, MLOCK_ONFAULT), 0);
	/* Nothing is brought in until it is touched. */
	CHECK_EQ(resident(p, 4), 0);
	p[2 * PG] = 1;
	CHECK_EQ(resident(p, 4), 1);
	CHECK_EQ(resident(p + 2 * PG, 1), 1);
	/* Plain locking of the same range brings in the rest. */
	CHECK_EQ(syscall(NR_mlock2, p, 4 * PG, 0), 0);
	CHECK_EQ(resident(p, 4), 4);
	CHECK_EQ(munmap(p, 4 * PG), 0);
}

static void mlockall_future(void)
{
	char *p, *q, *brk0;

	CHECK_ERR(mlockall(0), EINVAL);
	CHECK_ERR(mlockall(MCL_ONFAULT), EINVAL);
	CHECK_ERR(mlockall(8), EINVAL);
	p = map_anon(4);
	CHECK_EQ(mlockall(MCL_CURRENT | MCL_FUTURE), 0);
	CHECK_EQ(resident(p, 4), 4);
	/* Later mappings and heap growth arrive resident. */
	q = map_anon(6);
	CHECK_EQ(resident(q, 6), 6);
	brk0 = (char *)syscall(SYS_brk, 0);
	CHECK_EQ(syscall(SYS_brk, brk0 + 3 * PG), (long)(brk0 + 3 * PG));
	CHECK_EQ(resident((void *)(((uintptr_t)brk0 + PG - 1) & ~(PG - 1)), 2), 2);
	CHECK_EQ(syscall(SYS_brk, brk0), (long)brk0);
	CHECK_EQ(munlockall(), 0);
	CHECK_EQ(munmap(q, 6 * PG), 0);
	q = map_anon(6);
	CHECK_EQ(resident(q, 6), 0);
	CHECK_EQ(munmap(q, 6 * PG), 0);
	/* Lock on fault for the future: new pages wait for their touch. */
	CHECK_EQ(mlockall(MCL_FUTURE | MCL_ONFAULT), 0);
	q = map_anon(6);
	CHECK_EQ(resident(q, 6), 0);
	q[PG] = 1;
	CHECK_EQ(resident(q, 6), 1);
	CHECK_EQ(munlockall(), 0);
	CHECK_EQ(munmap(q, 6 * PG), 0);
	CHECK_EQ(munmap(p, 4 * PG), 0);
}

static void mincore_cases(void)
{
	static unsigned char vec[5000];
	char *p = map_anon(5000);
	int fd;

	/* Touched pages only, in both chunks of a long range. */
	p[3 * PG] = 1;
	p[4500 * PG] = 1;
	memset(vec, 7, sizeof(vec));
	CHECK_EQ(mincore(p, 5000 * PG, vec), 0);
	CHECK_EQ(vec[3], 1);
	CHECK_EQ(vec[4500], 1);
	CHECK_EQ(vec[4499], 0);
	CHECK_EQ(vec[4999], 0);
	CHECK_EQ(resident(p, 5000), 2);
	/* A length that is not a multiple of the page covers the last page. */
	CHECK_EQ(mincore(p + 3 * PG, 1, vec), 0);
	CHECK_EQ(vec[0], 1);
	CHECK_ERR(mincore(p + 1, PG, vec), EINVAL);
	CHECK_ERR(mincore((void *)0xfffffffff000UL, 2 * PG, vec), ENOMEM);
	CHECK_ERR(mincore(p, PG, (unsigned char *)0xffff800000000000UL), EFAULT);
	CHECK_EQ(munmap(p, 5000 * PG), 0);
	CHECK_ERR(mincore(p, PG, vec), ENOMEM);

	/* A file mapping reports the file's cached pages, mapped or not. */
	fd = open("/tmp/mincore", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	static char data[2 * PG];
	CHECK_EQ(pwrite(fd, data, 2 * PG, 0), (long)(2 * PG));
	CHECK_EQ(ftruncate(fd, 4 * PG), 0);
	p = mmap(NULL, 4 * PG, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	CHECK_EQ(mincore(p, 4 * PG, vec), 0);
	CHECK_EQ(vec[0], 1);
	CHECK_EQ(vec[1], 1);
	CHECK_EQ(vec[2], 0);
	CHECK_EQ(vec[3], 0);
	CHECK_EQ(munmap(p, 4 * PG), 0);
	close(fd);
	unlink("/tmp/mincore");
}

static void msync_cases(void)
{
	char *p = map_anon(4);
	char *f;
	int fd;

	CHECK_ERR(msync(p, PG, MS_ASYNC | MS_SYNC), EINVAL);
	CHECK_ERR(msync(p, PG, 8), EINVAL);
	CHECK_ERR(msync(p + 1, PG, MS_SYNC), EINVAL);
	CHECK_EQ(msync(p, 0, MS_SYNC), 0);
	CHECK_EQ(msync(p, 4 * PG, MS_ASYNC), 0);
	CHECK_EQ(msync(p, 4 * PG, MS_INVALIDATE), 0);
	/* A hole: plain asynchronous sync stops there, the others report it
	 * after going on. */
	CHECK_EQ(munmap(p + PG, PG), 0);
	CHECK_ERR(msync(p, 4 * PG, MS_ASYNC), ENOMEM);
	CHECK_ERR(msync(p, 4 * PG, MS_ASYNC | MS_INVALIDATE), ENOMEM);
	CHECK_ERR(msync(p, 4 * PG, MS_SYNC), ENOMEM);
	/* Invalidating locked pages is refused. */
	CHECK_EQ(mlock(p + 2 * PG, PG), 0);
	CHECK_ERR(msync(p + 2 * PG, 2 * PG, MS_INVALIDATE), EBUSY);
	CHECK_EQ(munmap(p, 4 * PG), 0);

	fd = open("/tmp/msync", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	CHECK_EQ(ftruncate(fd, 2 * PG), 0);
	f = mmap(NULL, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(f != MAP_FAILED);
	f[PG + 5] = 'x';
	CHECK_EQ(msync(f, 2 * PG, MS_SYNC), 0);
	CHECK_EQ(msync(f + PG, PG, MS_ASYNC | MS_INVALIDATE), 0);
	char c = 0;
	CHECK_EQ(pread(fd, &c, 1, PG + 5), 1);
	CHECK_EQ(c, 'x');
	CHECK_EQ(munmap(f, 2 * PG), 0);
	close(fd);
	unlink("/tmp/msync");
}

static void mseal_cases(void)
{
	char *p = map_anon(3);
	char *q;

	CHECK_ERR(syscall(NR_mseal, p, PG, 1), EINVAL);
	CHECK_ERR(syscall(NR_mseal, p + 1, PG, 0), EINVAL);
	CHECK_EQ(syscall(NR_mseal, p, 0, 0), 0);
	/* Sealing the middle splits the region; nothing of it can go then. */
	CHECK_EQ(syscall(NR_mseal, p + PG, PG, 0), 0);
	CHECK_ERR(munmap(p, 3 * PG), EPERM);
	CHECK_ERR(munmap(p + PG, PG), EPERM);
	CHECK_ERR(mprotect(p + PG, PG, PROT_READ), EPERM);
	CHECK(mremap(p + PG, PG, 2 * PG, MREMAP_MAYMOVE) == MAP_FAILED && errno == EPERM);
	CHECK(mmap(p + PG, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED &&
	      errno == EPERM);
	/* The sealed page still works, and its unsealed neighbours change. */
	p[PG] = 3;
	CHECK_EQ(p[PG], 3);
	CHECK_EQ(mprotect(p, PG, PROT_READ), 0);
	CHECK_EQ(munmap(p + 2 * PG, PG), 0);
	CHECK_EQ(munmap(p, PG), 0);

	/* A hole in the range seals nothing. */
	q = map_anon(3);
	CHECK_EQ(munmap(q + PG, PG), 0);
	CHECK_ERR(syscall(NR_mseal, q, 3 * PG, 0), ENOMEM);
	CHECK_EQ(munmap(q, 3 * PG), 0);
}

static int has_ospke(void)
{
	unsigned int a, b, c, d;

	if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
		return 0;
	return (c >> 4) & 1;
}

/* Whether reading p from a child kills it with SIGSEGV. */
static int read_kills(volatile char *p)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		(void)*p;
		_exit(0);
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return 0;
	return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}

static void pkey_cases(void)
{
	char *p = map_anon(2);

	CHECK_ERR(syscall(NR_pkey_alloc, 1, 0), EINVAL);
	CHECK_ERR(syscall(NR_pkey_alloc, 0, 4), EINVAL);
	CHECK_EQ(syscall(NR_pkey_mprotect, p, PG, PROT_READ, 0), 0);
	CHECK_ERR(syscall(NR_pkey_mprotect, p, PG, PROT_READ, 16), EINVAL);
	CHECK_ERR(syscall(NR_pkey_free, -1), EINVAL);
	CHECK_ERR(syscall(NR_pkey_free, 16), EINVAL);
	if (!has_ospke()) {
		/* Without the processor's keys there is only key 0. */
		CHECK_ERR(syscall(NR_pkey_alloc, 0, 0), ENOSPC);
		CHECK_ERR(syscall(NR_pkey_free, 1), EINVAL);
		CHECK_ERR(syscall(NR_pkey_mprotect, p, PG, PROT_READ, 1), EINVAL);
		CHECK_EQ(munmap(p, 2 * PG), 0);
		return;
	}
	long k = syscall(NR_pkey_alloc, 0, 0);

	CHECK_EQ(k, 1);
	CHECK_EQ(syscall(NR_pkey_free, k), 0);
	CHECK_ERR(syscall(NR_pkey_free, k), EINVAL);
	CHECK_EQ(syscall(NR_pkey_alloc, 0, 1 /* deny access */), 1);
	/* A key that denies access makes the pages unreadable to this thread
	 * and to the child that inherits its rights. */
	CHECK_EQ(syscall(NR_pkey_mprotect, p, PG, PROT_READ | PROT_WRITE, 1), 0);
	CHECK(read_kills(p));
	CHECK(!read_kills(p + PG));
	CHECK_EQ(syscall(NR_pkey_mprotect, p, PG, PROT_READ | PROT_WRITE, 0), 0);
	CHECK(!read_kills(p));
	for (int i = 2; i < 16; i++)
		CHECK_EQ(syscall(NR_pkey_alloc, 0, 0), i);
	CHECK_ERR(syscall(NR_pkey_alloc, 0, 0), ENOSPC);
	for (int i = 1; i < 16; i++)
		CHECK_EQ(syscall(NR_pkey_free, i), 0);
	/* Execute-only memory takes a key of its own, which denies reads. */
	CHECK_EQ(mprotect(p + PG, PG, PROT_EXEC), 0);
	CHECK(read_kills(p + PG));
	CHECK_EQ(syscall(NR_pkey_alloc, 0, 0), 2);
	CHECK_ERR(syscall(NR_pkey_free, 1), EINVAL);
	CHECK_EQ(mprotect(p + PG, PG, PROT_READ | PROT_EXEC), 0);
	CHECK(!read_kills(p + PG));
	/* Key 0 is freed like any other and handed out again first. */
	CHECK_EQ(syscall(NR_pkey_free, 0), 0);
	CHECK_ERR(syscall(NR_pkey_mprotect, p, PG, PROT_READ, 0), EINVAL);
	CHECK_EQ(syscall(NR_pkey_alloc, 0, 0), 0);
	CHECK_EQ(munmap(p, 2 * PG), 0);
}

int main(void)
{
	mlock_range();
	mlock_around_pfnmap();
	mlock2_on_fault();
	mlockall_future();
	mincore_cases();
	msync_cases();
	mseal_cases();
	pkey_cases();
	return utest_result();
}
