/* fork, vfork and clone: the child's own copy, the shared memory of
 * vfork, a thread-like clone with its own TLS whose ID word holds its
 * TID when it starts and is cleared (with a wake-up) at its exit, and the
 * child ID word of new processes (clone and clone3, in the caller's PID
 * namespace and in a new one) set before the child runs. Needs root. */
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
static volatile long seen_magic, seen_self, seen_ctid;

static int clone_child(void *arg)
{
	long magic, self;

	__asm__ volatile("mov %%fs:8, %0" : "=r"(magic));
	__asm__ volatile("mov %%fs:0, %0" : "=r"(self));
	seen_magic = magic;
	seen_self = self;
	seen_ctid = *(volatile pid_t *)arg;
	__asm__ volatile("syscall" : : "a"(SYS_exit), "D"(0) : "rcx", "r11", "memory");
	return 0;
}

/* The ways of making a new process with CLONE_CHILD_SETTID. The child
 * finds its own copy of the word holding its PID as its namespace sees
 * it; the parent's copy is untouched. */
static volatile pid_t settid_word;

/* clone3's record, as far as this test fills it. */
struct clone3_args {
	uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
};

static long clone_settid(int how)
{
	switch (how) {
	case 0:
		return syscall(SYS_clone, CLONE_CHILD_SETTID | SIGCHLD, 0, NULL, &settid_word, 0);
	case 1:
		return syscall(SYS_clone, CLONE_CHILD_SETTID | CLONE_NEWPID | SIGCHLD, 0, NULL, &settid_word, 0);
	default: {
		struct clone3_args args;

		memset(&args, 0, sizeof(args));
		args.flags = CLONE_CHILD_SETTID | (how == 3 ? CLONE_NEWPID : 0);
		args.child_tid = (uintptr_t)&settid_word;
		args.exit_signal = SIGCHLD;
		return syscall(SYS_clone3, &args, sizeof(args));
	}
	}
}

static void check_child_settid(void)
{
	static const char *const names[] = {"clone", "clone NEWPID", "clone3", "clone3 NEWPID"};

	for (int how = 0; how < 4; how++) {
		int status;

		settid_word = 0;
		long pid = clone_settid(how);
		if (pid == 0)
			_exit(settid_word == (pid_t)syscall(SYS_getpid) ? 0 : 1);
		CHECK(pid > 0);
		CHECK_EQ(waitpid((pid_t)pid, &status, 0), pid);
		if (!WIFEXITED(status) || WEXITSTATUS(status)) {
			fprintf(stderr, "%s: the child's ID word did not hold its PID (status %#x)\n", names[how], status);
			utest_failures++;
		}
		CHECK_EQ(settid_word, 0);
	}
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

	check_child_settid();

	/* clone with shared memory, a TLS of its own and the child ID word
	 * set at start and cleared (with a wake-up) at exit. */
	size_t stack_size = 64 * 1024;
	char *stack = mmap(NULL, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(stack != MAP_FAILED);
	child_tls.self = &child_tls;
	child_tls.magic = 0x5eed;
	volatile pid_t ctid = -1;
	pid = clone(clone_child, stack + stack_size,
		    CLONE_VM | CLONE_SETTLS | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD, (void *)&ctid, NULL,
		    &child_tls, &ctid);
	CHECK(pid > 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(ctid, 0);
	CHECK_EQ(seen_ctid, pid);
	CHECK_EQ(seen_magic, 0x5eed);
	CHECK_EQ(seen_self, (long)&child_tls);

	/* The parent's own TLS is untouched: the C library still works. */
	errno = 0;
	CHECK_ERR(close(-1), EBADF);
	return utest_result();
}
