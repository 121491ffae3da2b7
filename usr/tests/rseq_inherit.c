/* Who keeps a restartable-sequence registration: a forked child keeps
 * its parent's, a child sharing the memory starts without one, and a new
 * program starts without one, so signals reach its handlers instead of
 * faulting on an area that no longer exists. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include "sigtest.h"
#include "utest.h"

#define RSEQ_SIG 0x53053053
#define RSEQ_LEN 32

static uint8_t area[RSEQ_LEN] __attribute__((aligned(32)));
static uint8_t other[RSEQ_LEN] __attribute__((aligned(32)));

static long rseq_register(void *a) { return syscall(SYS_rseq, a, RSEQ_LEN, 0, RSEQ_SIG); }

/* Raw calls only: the child shares the parent's C library state. */
static int vm_child(void *arg)
{
	register long sig __asm__("r10") = RSEQ_SIG;
	long r;

	(void)arg;
	__asm__ volatile("syscall"
			 : "=a"(r)
			 : "a"((long)SYS_rseq), "D"(other), "S"((long)RSEQ_LEN), "d"(0L), "r"(sig)
			 : "rcx", "r11", "memory");
	__asm__ volatile("syscall" : : "a"((long)SYS_exit), "D"(r == 0 ? 0L : 1L) : "rcx", "r11", "memory");
	return 0;
}

/* The new program: no registration, and a handler runs. */
static int after_exec(void)
{
	CHECK_EQ(set_action(SIGUSR1, record, 0), 0);
	CHECK_EQ(raise(SIGUSR1), 0);
	CHECK_EQ(handled, 1);
	CHECK_EQ(rseq_register(area), 0);
	return utest_result();
}

int main(int argc, char **argv)
{
	if (argc == 2 && !strcmp(argv[1], "exec"))
		return after_exec();

	CHECK_EQ(rseq_register(area), 0);
	CHECK_ERR(rseq_register(area), EBUSY);

	/* fork: the same registration, so registering again is EBUSY. */
	pid_t pid = fork();
	if (pid == 0) {
		errno = 0;
		_exit(rseq_register(area) == -1 && errno == EBUSY ? 0 : 1);
	}
	CHECK_EQ(reap(pid), 0);

	/* A child sharing the memory registers an area of its own. */
	size_t stack_size = 64 * 1024;
	char *stack = mmap(NULL, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(stack != MAP_FAILED);
	pid = clone(vm_child, stack + stack_size, CLONE_VM | SIGCHLD, NULL);
	CHECK(pid > 0);
	CHECK_EQ(reap(pid), 0);

	/* A handler in a registered program runs, and so does one in the
	 * program it executes. */
	CHECK_EQ(set_action(SIGUSR1, record, 0), 0);
	CHECK_EQ(raise(SIGUSR1), 0);
	CHECK_EQ(handled, 1);
	pid = fork();
	if (pid == 0) {
		char *args[] = {argv[0], "exec", NULL};
		execv(argv[0], args);
		_exit(99);
	}
	CHECK_EQ(reap(pid), 0);
	return utest_result();
}
