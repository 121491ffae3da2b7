/* wait4 reports how each child ended: exit codes, deaths by signal,
 * stops and continues, and WNOHANG and ECHILD at the edges. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

static pid_t spawn_exit(int code)
{
	pid_t pid = fork();

	if (pid == 0)
		_exit(code);
	return pid;
}

static pid_t spawn_pause(void)
{
	pid_t pid = fork();

	if (pid == 0) {
		for (;;)
			pause();
	}
	return pid;
}

int main(void)
{
	struct rusage ru;
	int status;
	pid_t pid;

	const int codes[] = {0, 1, 42, 255};
	for (unsigned i = 0; i < sizeof(codes) / sizeof(codes[0]); i++) {
		pid = spawn_exit(codes[i]);
		CHECK_EQ(wait4(pid, &status, 0, &ru), pid);
		CHECK(WIFEXITED(status));
		CHECK_EQ(WEXITSTATUS(status), codes[i]);
		CHECK(!WIFSIGNALED(status));
	}

	/* Killed by a signal: the signal, and no exit code. */
	pid = spawn_pause();
	CHECK_EQ(kill(pid, SIGKILL), 0);
	CHECK_EQ(wait4(pid, &status, 0, NULL), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	CHECK(!WIFEXITED(status));

	/* Stopped, continued, then terminated. */
	pid = spawn_pause();
	CHECK_EQ(kill(pid, SIGSTOP), 0);
	CHECK_EQ(wait4(pid, &status, WUNTRACED, NULL), pid);
	CHECK(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP);
	CHECK_EQ(kill(pid, SIGCONT), 0);
	CHECK_EQ(wait4(pid, &status, WCONTINUED, NULL), pid);
	CHECK(WIFCONTINUED(status));
	/* Still running: nothing to report yet. */
	CHECK_EQ(wait4(pid, &status, WNOHANG, NULL), 0);
	CHECK_EQ(kill(pid, SIGTERM), 0);
	CHECK_EQ(wait4(pid, &status, 0, NULL), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

	/* Any child (-1), then no child left. */
	pid = spawn_exit(5);
	CHECK_EQ(wait4(-1, &status, 0, NULL), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 5);
	CHECK_ERR(wait4(-1, &status, 0, NULL), ECHILD);
	CHECK_ERR(wait4(pid, &status, WNOHANG, NULL), ECHILD);
	return utest_result();
}
