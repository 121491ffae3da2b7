/* kcmp: shared resources compare equal, distinct ones in a consistent
 * order (one way 1, the other 2); files by descriptor and through an
 * epoll registration; and the refusals (unknown type, closed descriptor,
 * missing process, a root process compared by an unprivileged caller).
 * Needs root. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/kcmp.h>

#include "utest.h"

static long kcmp(pid_t p1, pid_t p2, int type, unsigned long i1, unsigned long i2)
{
	return syscall(SYS_kcmp, p1, p2, type, i1, i2);
}

static char child_stack[65536] __attribute__((aligned(16)));

static int sleeper(void *arg)
{
	for (;;)
		pause();
	return 0;
}

int main(void)
{
	pid_t self = getpid(), child, vm_sharer;
	int status;

	child = fork();
	if (child == 0) {
		for (;;)
			pause();
	}
	vm_sharer = clone(sleeper, child_stack + sizeof(child_stack), CLONE_VM | CLONE_FS | SIGCHLD, NULL);
	CHECK(child > 0 && vm_sharer > 0);

	/* Shared with oneself and with a process on the same memory. */
	static const struct {
		int type;
		int same_with_sharer;
	} types[] = {
		{KCMP_VM, 1}, {KCMP_FILES, 0}, {KCMP_FS, 1}, {KCMP_SIGHAND, 0}, {KCMP_SYSVSEM, 1}, {KCMP_IO, 1},
	};
	for (unsigned int i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
		int t = types[i].type;

		CHECK_EQ(kcmp(self, self, t, 0, 0), 0);
		long r = kcmp(self, vm_sharer, t, 0, 0);
		if (types[i].same_with_sharer) {
			CHECK_EQ(r, 0);
		} else {
			CHECK(r == 1 || r == 2);
			/* The order is consistent both ways. */
			CHECK_EQ(kcmp(vm_sharer, self, t, 0, 0), 3 - r);
		}
	}
	/* The forked child has its own memory. */
	long r = kcmp(self, child, KCMP_VM, 0, 0);
	CHECK(r == 1 || r == 2);
	CHECK_EQ(kcmp(child, self, KCMP_VM, 0, 0), 3 - r);

	/* Files: a dup is the same open file; a second open is not. The
	 * child inherited the same open file at the same number. */
	int a = open("/proc/self/stat", O_RDONLY), b = dup(a), c = open("/proc/self/stat", O_RDONLY);
	CHECK(a >= 0 && b >= 0 && c >= 0);
	CHECK_EQ(kcmp(self, self, KCMP_FILE, a, b), 0);
	r = kcmp(self, self, KCMP_FILE, a, c);
	CHECK(r == 1 || r == 2);
	CHECK_EQ(kcmp(self, self, KCMP_FILE, c, a), 3 - r);
	CHECK_ERR(kcmp(self, self, KCMP_FILE, a, 999), EBADF);

	/* Through an epoll registration. */
	int ep = epoll_create1(0), pfd[2];
	struct epoll_event ev = {.events = EPOLLIN};
	CHECK_EQ(pipe(pfd), 0);
	CHECK_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, pfd[0], &ev), 0);
	struct kcmp_epoll_slot slot = {.efd = (uint32_t)ep, .tfd = (uint32_t)pfd[0], .toff = 0};
	CHECK_EQ(kcmp(self, self, KCMP_EPOLL_TFD, pfd[0], (unsigned long)&slot), 0);
	r = kcmp(self, self, KCMP_EPOLL_TFD, pfd[1], (unsigned long)&slot);
	CHECK(r == 1 || r == 2);
	/* A number that is not registered. */
	slot.tfd = (uint32_t)pfd[1];
	CHECK_ERR(kcmp(self, self, KCMP_EPOLL_TFD, pfd[1], (unsigned long)&slot), ENOENT);
	CHECK_ERR(kcmp(self, self, KCMP_EPOLL_TFD, a, 8), EFAULT);

	/* Refusals. */
	CHECK_ERR(kcmp(self, self, KCMP_TYPES, 0, 0), EINVAL);
	CHECK_ERR(kcmp(self, 0x7ffffff0, KCMP_VM, 0, 0), ESRCH);
	pid_t probe = fork();
	if (probe == 0) {
		if (setgid(1000) || setuid(1000) || syscall(SYS_prctl, 4 /* PR_SET_DUMPABLE */, 1, 0, 0, 0))
			_exit(100);
		errno = 0;
		if (kcmp(getpid(), 1, KCMP_VM, 0, 0) != -1 || errno != EPERM)
			_exit(1);
		_exit(kcmp(getpid(), getpid(), KCMP_VM, 0, 0) == 0 ? 0 : 2);
	}
	CHECK_EQ(waitpid(probe, &status, 0), probe);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	kill(child, SIGKILL);
	kill(vm_sharer, SIGKILL);
	waitpid(child, &status, 0);
	waitpid(vm_sharer, &status, 0);
	return utest_result();
}
