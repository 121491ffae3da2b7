/* kill to a process group reaches every member and nobody else; kill 0
 * reaches the sender's own group; an empty group is ESRCH. */
#define _GNU_SOURCE
#include "sigtest.h"
#include "utest.h"

#define MEMBERS 3

static void leave(int sig) { _exit(sig); }

/* A child in group pgid (0: its own) that reports ready on fd, then waits
 * for a signal and exits with its number. */
static pid_t member(pid_t pgid, int fd)
{
	pid_t pid = fork();

	if (pid == 0) {
		set_disposition(SIGUSR1, leave);
		set_disposition(SIGUSR2, leave);
		setpgid(0, pgid);
		if (write(fd, "r", 1) != 1)
			_exit(99);
		for (;;)
			pause();
	}
	/* Also here, so the group exists whichever side runs first. */
	setpgid(pid, pgid ? pgid : pid);
	return pid;
}

static void await_ready(int fd, int n)
{
	char c;

	while (n-- > 0)
		CHECK_EQ(read(fd, &c, 1), 1);
}

int main(void)
{
	pid_t group[MEMBERS], outsider;
	int p[2];

	CHECK_EQ(pipe(p), 0);
	group[0] = member(0, p[1]);
	for (int i = 1; i < MEMBERS; i++)
		group[i] = member(group[0], p[1]);
	outsider = member(0, p[1]);
	await_ready(p[0], MEMBERS + 1);
	for (int i = 0; i < MEMBERS; i++)
		CHECK_EQ(getpgid(group[i]), group[0]);

	CHECK_EQ(kill(-group[0], SIGUSR1), 0);
	for (int i = 0; i < MEMBERS; i++) {
		int status = reap(group[i]);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == SIGUSR1);
	}
	/* The outsider was not in the group; the group is now empty. */
	CHECK_EQ(waitpid(outsider, NULL, WNOHANG), 0);
	CHECK_ERR(kill(-group[0], SIGUSR1), ESRCH);

	/* kill 0 from a group leader reaches its member too, not the test. */
	pid_t leader = fork();
	if (leader == 0) {
		setpgid(0, 0);
		pid_t m = member(getpid(), p[1]);
		char c;
		if (read(p[0], &c, 1) != 1)
			_exit(98);
		set_disposition(SIGUSR2, SIG_IGN);
		kill(0, SIGUSR2);
		int status = reap(m);
		_exit(WIFEXITED(status) && WEXITSTATUS(status) == SIGUSR2 ? 0 : 1);
	}
	CHECK_EQ(reap(leader), 0);

	CHECK_EQ(kill(outsider, SIGKILL), 0);
	int status = reap(outsider);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	return utest_result();
}
