/* fork, vfork and clone: the child's own copy, the shared memory of
 * vfork, and a thread-like clone with its own TLS whose exit clears its
 * ID word and wakes the waiter. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

static volatile int shared_value;

/* The clone child runs on a TLS block musl does not know: it touches
 * nothing of the C library and leaves with a raw exit. */
struct tls_block {
	struct tls_block *self;
	long magic;
};
static struct tls_block child_tls;
static volatile long seen_magic, seen_self;

static int clone_child(void *arg)
{
	long magic, self;

	__asm__ volatile("mov %%fs:8, %0" : "=r"(magic));
	__asm__ volatile("mov %%fs:0, %0" : "=r"(self));
	seen_magic = magic;
	seen_self = self;
	__asm__ volatile("syscall" : : "a"(SYS_exit), "D"(0) : "rcx", "r11", "memory");
	return 0;
}

int main(void)
{
	int status;
	pid_t pid;

	/* fork: the child changes its own copy only. */
	shared_value = 1;
	pid = fork();
	if (pid == 0) {
		shared_value = 2;
		_exit(shared_value == 2 ? 7 : 1);
	}
	CHECK(pid > 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7);
	CHECK_EQ(shared_value, 1);

	/* vfork: the parent waits, and sees what the child wrote. */
	pid = vfork();
	if (pid == 0) {
		shared_value = 3;
		_exit(0);
	}
	CHECK(pid > 0);
	CHECK_EQ(shared_value, 3);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* vfork then exec: the parent resumes once the child has a new image. */
	pid = vfork();
	if (pid == 0) {
		char *argv[] = {"true", NULL};
		execve("/bin/true", argv, NULL);
		_exit(99);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* clone with shared memory, a TLS of its own and the child ID word
	 * set at start and cleared (with a wake-up) at exit. */
	size_t stack_size = 64 * 1024;
	char *stack = mmap(NULL, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(stack != MAP_FAILED);
	child_tls.self = &child_tls;
	child_tls.magic = 0x5eed;
	volatile pid_t ctid = -1;
	pid = clone(clone_child, stack + stack_size,
		    CLONE_VM | CLONE_SETTLS | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD, NULL, NULL,
		    &child_tls, &ctid);
	CHECK(pid > 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(ctid, 0);
	CHECK_EQ(seen_magic, 0x5eed);
	CHECK_EQ(seen_self, (long)&child_tls);

	/* The parent's own TLS is untouched: the C library still works. */
	errno = 0;
	CHECK_ERR(close(-1), EBADF);
	return utest_result();
}
