/* sigtimedwait takes a blocked signal with its record, keeps the mask as
 * it was, honours its timeout, and rejects a malformed one. */
#define _GNU_SOURCE
#include <sys/syscall.h>

#include "sigtest.h"
#include "utest.h"


int main(void)
{
	const struct timespec zero = {0, 0};
	sigset_t usr1 = sigset_of(SIGUSR1), cur;
	siginfo_t si;

	CHECK_EQ(set_action(SIGUSR1, record, 0), 0);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &usr1, NULL), 0);

	/* Nothing pending and no time to wait. */
	CHECK_ERR(sigtimedwait(&usr1, &si, &zero), EAGAIN);
	const struct timespec bad[] = {{0, 1000000000}, {0, -1}, {-1, 0}};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK_ERR(sigtimedwait(&usr1, &si, &bad[i]), EINVAL);
	CHECK_ERR(syscall(SYS_rt_sigtimedwait, &usr1, &si, &zero, 4), EINVAL);

	/* A pending signal is taken without its handler and leaves the set. */
	kill(getpid(), SIGUSR1);
	memset(&si, 0, sizeof(si));
	CHECK_EQ(sigtimedwait(&usr1, &si, &zero), SIGUSR1);
	CHECK_EQ(si.si_signo, SIGUSR1);
	CHECK_EQ(si.si_code, SI_USER);
	CHECK_EQ(si.si_pid, getpid());
	CHECK_EQ(handled, 0);
	CHECK_EQ(sigpending(&cur), 0);
	CHECK(!sigismember(&cur, SIGUSR1));

	/* Real-time signals queue: lowest number first, each in the order
	 * sent, each with its value. */
	sigset_t rt;
	sigemptyset(&rt);
	sigaddset(&rt, SIGRTMIN);
	sigaddset(&rt, SIGRTMIN + 1);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &rt, NULL), 0);
	sigqueue(getpid(), SIGRTMIN + 1, (union sigval){.sival_int = 1});
	sigqueue(getpid(), SIGRTMIN, (union sigval){.sival_int = 2});
	sigqueue(getpid(), SIGRTMIN, (union sigval){.sival_int = 3});
	const struct { int sig, value; } order[] = {{SIGRTMIN, 2}, {SIGRTMIN, 3}, {SIGRTMIN + 1, 1}};
	for (unsigned i = 0; i < 3; i++) {
		CHECK_EQ(sigtimedwait(&rt, &si, &zero), order[i].sig);
		CHECK_EQ(si.si_code, SI_QUEUE);
		CHECK_EQ(si.si_value.sival_int, order[i].value);
	}
	CHECK_ERR(sigtimedwait(&rt, &si, &zero), EAGAIN);

	/* The timeout runs out. */
	const struct timespec short_wait = {0, 50 * 1000000};
	long long start = now_ms();
	CHECK_ERR(sigtimedwait(&usr1, &si, &short_wait), EAGAIN);
	CHECK(now_ms() - start >= 50);

	/* A signal sent while waiting ends the wait; the blocked mask after
	 * it is the one before, so the handler never ran. */
	pid_t child = signal_parent_after(50, SIGUSR1);
	memset(&si, 0, sizeof(si));
	CHECK_EQ(sigwaitinfo(&usr1, &si), SIGUSR1);
	CHECK_EQ(si.si_pid, child);
	CHECK_EQ(reap(child), 0);
	CHECK_EQ(sigprocmask(SIG_BLOCK, NULL, &cur), 0);
	CHECK(sigismember(&cur, SIGUSR1));
	CHECK_EQ(handled, 0);

	/* A signal its default action ignores is still taken when awaited:
	 * the SIGCHLD of a child that ends during the wait. */
	sigset_t chld = sigset_of(SIGCHLD);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &chld, NULL), 0);
	child = fork();
	if (child == 0) {
		msleep(50);
		_exit(7);
	}
	memset(&si, 0, sizeof(si));
	const struct timespec long_wait = {20, 0};
	CHECK_EQ(sigtimedwait(&chld, &si, &long_wait), SIGCHLD);
	CHECK_EQ(si.si_code, CLD_EXITED);
	CHECK_EQ(si.si_pid, child);
	CHECK_EQ(si.si_status, 7);
	CHECK_EQ(reap(child), 7 << 8);

	/* A signal outside the awaited set, with a handler, interrupts (the
	 * C library's wrapper would go back to waiting). */
	CHECK_EQ(set_action(SIGUSR2, record, 0), 0);
	child = signal_parent_every(20, SIGUSR2);
	CHECK_ERR(syscall(SYS_rt_sigtimedwait, &usr1, &si, &long_wait, 8), EINTR);
	CHECK(handled >= 1);
	stop_child(child);

	/* A record that cannot be written: the signal is still taken. */
	kill(getpid(), SIGUSR1);
	CHECK_ERR(sigtimedwait(&usr1, (siginfo_t *)8, &zero), EFAULT);
	CHECK_EQ(sigpending(&cur), 0);
	CHECK(!sigismember(&cur, SIGUSR1));
	return utest_result();
}
