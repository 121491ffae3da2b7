/* I/O priorities: a process that set none reads 0 for itself and the
 * value its nice level gives for its group; values are checked (class,
 * level, capability for the real-time class), set per process, group or
 * user, inherited across fork and shared by CLONE_IO, and another user's
 * process is refused without the nice capability. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include "utest.h"

enum { WHO_PROCESS = 1, WHO_PGRP = 2, WHO_USER = 3 };
enum { CLASS_RT = 1, CLASS_BE = 2, CLASS_IDLE = 3 };
#define VALUE(cls, level) (((cls) << 13) | (level))

static long ioprio_set(int which, int who, int ioprio) { return syscall(SYS_ioprio_set, which, who, ioprio); }
static long ioprio_get(int which, int who) { return syscall(SYS_ioprio_get, which, who); }

/* In a fresh process (a child that set nothing). */
static int fresh(void)
{
	CHECK_EQ(ioprio_get(WHO_PROCESS, 0), 0);
	CHECK_EQ(ioprio_get(WHO_PROCESS, getpid()), 0);
	/* A new group of one process at nice 0: best effort, level 4. */
	CHECK_EQ(setpgid(0, 0), 0);
	CHECK_EQ(ioprio_get(WHO_PGRP, 0), VALUE(CLASS_BE, 4));
	CHECK_EQ(nice(10), 10);
	CHECK_EQ(ioprio_get(WHO_PGRP, 0), VALUE(CLASS_BE, 6));
	return utest_result();
}

static int values(void)
{
	static const struct {
		int which, who, ioprio, err;
	} bad[] = {
		{WHO_PROCESS, 0, VALUE(0, 3), EINVAL},   /* no class, a level */
		{WHO_PROCESS, 0, VALUE(5, 0), EINVAL},   /* no such class */
		{WHO_PROCESS, 0, VALUE(7, 0), EINVAL},
		{4, 0, VALUE(CLASS_BE, 0), EINVAL},      /* no such selector */
		{0, 0, VALUE(CLASS_BE, 0), EINVAL},
		{WHO_PROCESS, 999999, VALUE(CLASS_BE, 0), ESRCH},
		{WHO_PGRP, 999999, VALUE(CLASS_BE, 0), ESRCH},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK_ERR(ioprio_set(bad[i].which, bad[i].who, bad[i].ioprio), bad[i].err);
	CHECK_ERR(ioprio_get(4, 0), EINVAL);
	CHECK_ERR(ioprio_get(WHO_PROCESS, 999999), ESRCH);
	CHECK_ERR(ioprio_get(WHO_USER, 424242), ESRCH);

	CHECK_EQ(ioprio_set(WHO_PROCESS, 0, VALUE(CLASS_IDLE, 7)), 0);
	CHECK_EQ(ioprio_get(WHO_PROCESS, 0), VALUE(CLASS_IDLE, 7));
	CHECK_EQ(ioprio_set(WHO_PROCESS, getpid(), VALUE(CLASS_RT, 2)), 0);
	CHECK_EQ(ioprio_get(WHO_PROCESS, 0), VALUE(CLASS_RT, 2));
	/* Back to none: reads 0 again. */
	CHECK_EQ(ioprio_set(WHO_PROCESS, 0, 0), 0);
	CHECK_EQ(ioprio_get(WHO_PROCESS, 0), 0);

	/* Fork copies a set class; CLONE_IO shares the context itself. */
	CHECK_EQ(ioprio_set(WHO_PROCESS, 0, VALUE(CLASS_BE, 1)), 0);
	pid_t pid = fork();
	if (pid == 0)
		_exit(ioprio_get(WHO_PROCESS, 0) == VALUE(CLASS_BE, 1) &&
		      ioprio_set(WHO_PROCESS, 0, VALUE(CLASS_BE, 6)) == 0 ? 0 : 1);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(ioprio_get(WHO_PROCESS, 0), VALUE(CLASS_BE, 1));
	pid = (pid_t)syscall(SYS_clone, CLONE_IO | SIGCHLD, NULL, NULL, NULL, NULL);
	if (pid == 0)
		_exit(ioprio_set(WHO_PROCESS, 0, VALUE(CLASS_BE, 3)) == 0 ? 0 : 1);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(ioprio_get(WHO_PROCESS, 0), VALUE(CLASS_BE, 3));

	/* A group: every member changes; the best value is read back. */
	CHECK_EQ(setpgid(0, 0), 0);
	int go[2];
	CHECK_EQ(pipe(go), 0);
	pid = fork();
	if (pid == 0) {
		char c;
		close(go[1]);
		read(go[0], &c, 1);
		_exit(ioprio_get(WHO_PROCESS, 0) == VALUE(CLASS_IDLE, 0) ? 0 : 1);
	}
	close(go[0]);
	CHECK_EQ(ioprio_set(WHO_PGRP, 0, VALUE(CLASS_IDLE, 0)), 0);
	CHECK_EQ(ioprio_set(WHO_PROCESS, 0, VALUE(CLASS_BE, 2)), 0);
	/* Best effort ranks before idle. */
	CHECK_EQ(ioprio_get(WHO_PGRP, 0), VALUE(CLASS_BE, 2));
	CHECK_EQ(write(go[1], "x", 1), 1);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	return utest_result();
}

/* As user 65534 without capabilities: no real-time class, no other
 * user's process. */
static int unprivileged(void)
{
	CHECK_EQ(setgid(65534), 0);
	CHECK_EQ(setuid(65534), 0);
	CHECK_ERR(ioprio_set(WHO_PROCESS, 0, VALUE(CLASS_RT, 0)), EPERM);
	CHECK_ERR(ioprio_set(WHO_PROCESS, 1, VALUE(CLASS_BE, 0)), EPERM);
	CHECK_EQ(ioprio_set(WHO_PROCESS, 0, VALUE(CLASS_BE, 7)), 0);
	CHECK_EQ(ioprio_get(WHO_PROCESS, 0), VALUE(CLASS_BE, 7));
	/* The caller's user (here no root process is touched): this
	 * process at least, and the user's best value reads back. */
	CHECK_EQ(ioprio_set(WHO_USER, 0, VALUE(CLASS_BE, 5)), 0);
	CHECK_EQ(ioprio_get(WHO_PROCESS, 0), VALUE(CLASS_BE, 5));
	CHECK_EQ(ioprio_get(WHO_USER, 65534), VALUE(CLASS_BE, 5));
	return utest_result();
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "fresh"))
		return fresh();
	if (argc > 1 && !strcmp(argv[1], "values"))
		return values();
	if (argc > 1 && !strcmp(argv[1], "unprivileged"))
		return unprivileged();
	CHECK_EQ(utest_run_self(argv[0], "fresh"), 0);
	CHECK_EQ(utest_run_self(argv[0], "values"), 0);
	CHECK_EQ(utest_run_self(argv[0], "unprivileged"), 0);
	return utest_result();
}
