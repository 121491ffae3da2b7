/* A parent learns of its children's ends through SIGCHLD: the record
 * says which child, how it ended and with what status; SA_NOCLDSTOP
 * leaves out stops; a signal to a stopped child waits for the continue;
 * an ignored SIGCHLD lets children vanish unwaited. */
#define _GNU_SOURCE
#include "sigtest.h"
#include "utest.h"


static pid_t child_exiting(int code)
{
	pid_t pid = fork();

	if (pid == 0)
		_exit(code);
	return pid;
}

static pid_t child_pausing(void)
{
	pid_t pid = fork();

	if (pid == 0)
		for (;;)
			pause();
	return pid;
}

/* Waits, with SIGCHLD unblocked, for the handler to have run n times. */
static void await_sigchld(int n, sigset_t *waitmask)
{
	while (handled < n)
		sigsuspend(waitmask);
}

int main(void)
{
	sigset_t chld = sigset_of(SIGCHLD), old;
	pid_t pid;
	int status;

	CHECK_EQ(set_action(SIGCHLD, record, 0), 0);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &chld, &old), 0);

	/* An exit. */
	handled = 0;
	pid = child_exiting(23);
	await_sigchld(1, &old);
	CHECK_EQ(seen.si_signo, SIGCHLD);
	CHECK_EQ(seen.si_code, CLD_EXITED);
	CHECK_EQ(seen.si_pid, pid);
	CHECK_EQ(seen.si_status, 23);
	CHECK_EQ(seen.si_uid, getuid());
	CHECK_EQ(reap(pid), 23 << 8);

	/* A kill, and a stop and continue reported along the way. */
	handled = 0;
	pid = child_pausing();
	kill(pid, SIGSTOP);
	await_sigchld(1, &old);
	CHECK_EQ(seen.si_code, CLD_STOPPED);
	CHECK_EQ(seen.si_status, SIGSTOP);
	CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
	kill(pid, SIGCONT);
	await_sigchld(2, &old);
	CHECK_EQ(seen.si_code, CLD_CONTINUED);
	CHECK_EQ(seen.si_pid, pid);
	kill(pid, SIGTERM);
	await_sigchld(3, &old);
	CHECK_EQ(seen.si_code, CLD_KILLED);
	CHECK_EQ(seen.si_status, SIGTERM);
	CHECK_EQ(seen.si_pid, pid);
	status = reap(pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

	/* SA_NOCLDSTOP: the stop is silent, the end is not. */
	CHECK_EQ(set_action(SIGCHLD, record, SA_NOCLDSTOP), 0);
	handled = 0;
	pid = child_pausing();
	kill(pid, SIGSTOP);
	CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
	CHECK(WIFSTOPPED(status));
	CHECK_EQ(sigpending(&old), 0);
	CHECK(!sigismember(&old, SIGCHLD));
	kill(pid, SIGKILL);
	CHECK_EQ(sigprocmask(SIG_BLOCK, NULL, &old), 0);
	sigdelset(&old, SIGCHLD);
	await_sigchld(1, &old);
	CHECK_EQ(seen.si_code, CLD_KILLED);
	reap(pid);

	/* A signal sent to a stopped child waits for the continue: the
	 * child lives on stopped, and dies of it once continued. */
	pid = child_pausing();
	kill(pid, SIGSTOP);
	CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
	kill(pid, SIGTERM);
	msleep(50);
	CHECK_EQ(waitpid(pid, &status, WNOHANG), 0);
	kill(pid, SIGCONT);
	status = reap(pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

	/* Ignored: the child is reaped by the system, so a wait finds none. */
	CHECK_EQ(set_disposition(SIGCHLD, SIG_IGN), 0);
	pid = child_exiting(0);
	CHECK_ERR(waitpid(pid, &status, 0), ECHILD);
	return utest_result();
}
