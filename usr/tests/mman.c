/* Mapping calls from a program: mmap with hints and fixed addresses,
 * mprotect taking write access away (stores kill with SIGSEGV, the kernel's
 * own stores fail with EFAULT), mremap growing, shrinking and moving with
 * the contents kept, and munmap. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

#define PG 4096UL

/* Whether a store to p from a child process kills it with SIGSEGV. */
static int store_kills(volatile char *p)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		*p = 1;
		_exit(0);
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return 0;
	return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}

static void fill(char *p, unsigned long pages)
{
	for (unsigned long i = 0; i < pages; i++)
		p[i * PG + 7] = (char)(i + 1);
}

static int holds(const char *p, unsigned long pages)
{
	for (unsigned long i = 0; i < pages; i++)
		if (p[i * PG + 7] != (char)(i + 1))
			return 0;
	return 1;
}

static void protection(void)
{
	char *p = mmap(NULL, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	CHECK(p != MAP_FAILED);
	fill(p, 4);
	CHECK_EQ(mprotect(p + PG, PG, PROT_READ), 0);
	CHECK(store_kills(p + PG));
	CHECK(!store_kills(p));
	/* The kernel's stores into the page fail the call instead. */
	CHECK_ERR(uname((struct utsname *)(p + PG)), EFAULT);
	CHECK(holds(p, 4));
	CHECK_EQ(mprotect(p, 4 * PG, PROT_READ | PROT_WRITE), 0);
	p[PG] = 9;
	CHECK_EQ(p[PG], 9);
	/* Straight to the kernel: the C library rounds the start down. */
	CHECK_ERR(syscall(SYS_mprotect, p + 1, PG, PROT_READ), EINVAL);
	CHECK_ERR(mprotect(p, PG, 0x100), EINVAL);
	CHECK_EQ(munmap(p, 4 * PG), 0);
	CHECK_ERR(mprotect(p, PG, PROT_READ), ENOMEM);
	CHECK(store_kills(p));
}

static void placement(void)
{
	char *a = mmap(NULL, 2 * PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *hint;

	CHECK(a != MAP_FAILED);
	CHECK_EQ((uintptr_t)a % PG, 0);
	/* A fixed request over a mapping without leave to replace it. */
	CHECK(mmap(a, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) == MAP_FAILED);
	CHECK_EQ(errno, EEXIST);
	/* A free hint is taken as it is. */
	hint = a - 64 * PG;
	CHECK(mmap(hint, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == hint);
	CHECK_ERR(mmap(NULL, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 100), EINVAL);
	CHECK_EQ(munmap(hint, PG), 0);
	CHECK_EQ(munmap(a, 2 * PG), 0);
}

static void remapping(void)
{
	char *p = mmap(NULL, 8 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *fence, *q, *target;

	CHECK(p != MAP_FAILED);
	fill(p, 8);
	/* Shrinking keeps the address and drops the tail. */
	CHECK(mremap(p, 8 * PG, 4 * PG, 0) == p);
	CHECK(store_kills(p + 5 * PG));
	/* Blocked by a neighbour: refused without leave to move, moved with. */
	fence = mmap(p + 4 * PG, PG, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	CHECK(fence == p + 4 * PG);
	CHECK_ERR(mremap(p, 4 * PG, 16 * PG, 0), ENOMEM);
	q = mremap(p, 4 * PG, 16 * PG, MREMAP_MAYMOVE);
	CHECK(q != MAP_FAILED && q != p);
	CHECK(holds(q, 4));
	q[15 * PG] = 1;
	CHECK(store_kills(p));
	/* To a chosen place. */
	target = mmap(NULL, 16 * PG, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(target != MAP_FAILED);
	CHECK(mremap(q, 16 * PG, 16 * PG, MREMAP_MAYMOVE | MREMAP_FIXED, target) == target);
	CHECK(holds(target, 4));
	CHECK_ERR(mremap(target, PG, 2 * PG, MREMAP_FIXED, target + 64 * PG), EINVAL);
	CHECK_EQ(munmap(target, 16 * PG), 0);
	CHECK_EQ(munmap(fence, PG), 0);
}

int main(void)
{
	protection();
	placement();
	remapping();
	return utest_result();
}
