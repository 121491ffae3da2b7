/* Yama's ptrace scopes, from a user without CAP_SYS_PTRACE. Scope 1: a
 * parent attaches to its child but not a sibling to another, until the
 * target names the sibling (or anyone) with PR_SET_PTRACER; scope 2: only
 * with CAP_SYS_PTRACE, and PTRACE_TRACEME is refused under a parent
 * without it. Booted alone as init, scope 3: nobody attaches, root
 * included, and the scope cannot be lowered again. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>

#include "utest.h"

#define SCOPE "/proc/sys/kernel/yama/ptrace_scope"

static int write_scope(const char *v)
{
	int fd = open(SCOPE, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, v, strlen(v));
	int saved = errno;
	close(fd);
	errno = saved;
	return n == (ssize_t)strlen(v) ? 0 : -1;
}

static int read_scope(void)
{
	char buf[8] = "";
	int fd = open(SCOPE, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? atoi(buf) : -1;
}

/* 0 if attaching to pid worked (and detached again), else errno. */
static int try_attach(pid_t pid)
{
	int status;

	if (ptrace(PTRACE_ATTACH, pid, 0, 0))
		return errno;
	if (waitpid(pid, &status, __WALL) != pid)
		return -1;
	ptrace(PTRACE_DETACH, pid, 0, 0);
	return 0;
}

static void become_user(void)
{
	/* Changing ids makes the process undumpable, which the ordinary
	 * ptrace rules would refuse before Yama is asked. */
	if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000) || prctl(PR_SET_DUMPABLE, 1, 0, 0, 0))
		_exit(100);
}

/* A child that sleeps until killed. */
static pid_t sleeper(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		for (;;)
			pause();
	}
	return pid;
}

static void reap(pid_t pid)
{
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
}

/* Runs fn in a child as uid 1000; fn's result is the number of failed
 * checks. */
static void as_user(int (*fn)(void))
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		become_user();
		_exit(fn());
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static int relational(void)
{
	int go[2], ready[2];
	char c = 0;

	/* Our own child. */
	pid_t child = sleeper();
	CHECK_EQ(try_attach(child), 0);
	reap(child);

	/* A sibling: the target declares, then retracts, its tracer. */
	CHECK_EQ(pipe(go), 0);
	CHECK_EQ(pipe(ready), 0);
	pid_t target = fork();
	if (target == 0) {
		pid_t tracer;
		for (;;) {
			if (read(go[0], &tracer, sizeof(tracer)) != sizeof(tracer))
				_exit(1);
			prctl(PR_SET_PTRACER, (unsigned long)tracer, 0, 0, 0);
			if (write(ready[1], &c, 1) != 1)
				_exit(1);
		}
	}
	int fds[2];
	CHECK_EQ(pipe(fds), 0);
	pid_t sibling = fork();
	if (sibling == 0) {
		int results[4];
		pid_t me = getpid(), none = 0, any = -1;
		char r;

		results[0] = try_attach(target);
		CHECK_EQ(write(go[1], &me, sizeof(me)), sizeof(me));
		CHECK_EQ(read(ready[0], &r, 1), 1);
		results[1] = try_attach(target);
		CHECK_EQ(write(go[1], &none, sizeof(none)), sizeof(none));
		CHECK_EQ(read(ready[0], &r, 1), 1);
		results[2] = try_attach(target);
		CHECK_EQ(write(go[1], &any, sizeof(any)), sizeof(any));
		CHECK_EQ(read(ready[0], &r, 1), 1);
		results[3] = try_attach(target);
		CHECK_EQ(write(fds[1], results, sizeof(results)), sizeof(results));
		_exit(utest_failures);
	}
	int results[4] = {-1, -1, -1, -1};
	CHECK_EQ(read(fds[0], results, sizeof(results)), sizeof(results));
	CHECK_EQ(results[0], EPERM);
	CHECK_EQ(results[1], 0);
	CHECK_EQ(results[2], EPERM);
	CHECK_EQ(results[3], 0);
	int status;
	CHECK_EQ(waitpid(sibling, &status, 0), sibling);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	reap(target);
	/* An unknown tracer id. */
	CHECK_ERR(prctl(PR_SET_PTRACER, 999999, 0, 0, 0), EINVAL);
	close(go[0]), close(go[1]), close(ready[0]), close(ready[1]), close(fds[0]), close(fds[1]);
	return utest_failures;
}

static int capability_only(void)
{
	pid_t child = sleeper();
	CHECK_EQ(try_attach(child), EPERM);
	reap(child);

	/* Asking to be traced by a parent without the capability. */
	int status;
	pid_t pid = fork();
	if (pid == 0)
		_exit(ptrace(PTRACE_TRACEME, 0, 0, 0) == -1 && errno == EPERM ? 0 : 1);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* Reads of the scope are open to all; writes need the capability. */
	CHECK_EQ(read_scope(), 2);
	return utest_failures;
}

/* Root without CAP_SYS_PTRACE may not write the switch. */
static void write_without_capability(void)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		struct { unsigned version; int pid; } hdr = {0x20080522, 0};
		struct { unsigned effective, permitted, inheritable; } data[2];
		syscall(SYS_capget, &hdr, data);
		data[0].effective &= ~(1u << 19);
		data[0].permitted &= ~(1u << 19);
		if (syscall(SYS_capset, &hdr, data))
			_exit(2);
		_exit(write_scope("1") == -1 && errno == EPERM ? 0 : 1);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(void)
{
	utest_need_proc();
	CHECK_EQ(read_scope(), 0);
	CHECK_ERR(write_scope("4"), EINVAL);
	CHECK_ERR(write_scope("-1"), EINVAL);
	write_without_capability();

	if (getpid() == 1) {
		/* Scope 3 lasts until the next boot. */
		CHECK_EQ(write_scope("3"), 0);
		pid_t child = sleeper();
		CHECK_EQ(try_attach(child), EPERM);
		reap(child);
		CHECK_ERR(write_scope("1"), EINVAL);
		CHECK_ERR(write_scope("0"), EINVAL);
		CHECK_EQ(write_scope("3"), 0);
		CHECK_EQ(read_scope(), 3);
		printf("yama: scope 3 boot: %d failures\n", utest_failures);
		return utest_result();
	}

	CHECK_EQ(write_scope("1"), 0);
	as_user(relational);
	CHECK_EQ(write_scope("2"), 0);
	as_user(capability_only);
	/* Root holds the capability. */
	pid_t child = sleeper();
	CHECK_EQ(try_attach(child), 0);
	reap(child);
	CHECK_EQ(write_scope("0"), 0);
	return utest_result();
}
