/* The blocked mask, the pending set and sigsuspend: a blocked signal
 * waits and is reported pending, unblocking runs its handler before the
 * call returns, standard signals merge while real-time ones queue,
 * SIGKILL and SIGSTOP cannot be blocked, and sigsuspend's mask lasts only
 * while it waits. */
#define _GNU_SOURCE
#include <sys/syscall.h>

#include "sigtest.h"
#include "utest.h"

static volatile sig_atomic_t count[65];
static sigset_t mask_in_handler;

static void count_and_mask(int sig, siginfo_t *si, void *uc)
{
	(void)si;
	(void)uc;
	count[sig]++;
	sigprocmask(SIG_BLOCK, NULL, &mask_in_handler);
}

int main(void)
{
	sigset_t usr1 = sigset_of(SIGUSR1), cur, old, all, none;
	int rt = SIGRTMIN + 2;

	CHECK_EQ(set_action(SIGUSR1, count_and_mask, 0), 0);
	CHECK_EQ(set_action(rt, count_and_mask, 0), 0);

	/* Blocked: it waits, is pending, and merges with a second one. */
	CHECK_EQ(sigprocmask(SIG_BLOCK, &usr1, &old), 0);
	CHECK(!sigismember(&old, SIGUSR1));
	kill(getpid(), SIGUSR1);
	kill(getpid(), SIGUSR1);
	CHECK_EQ(count[SIGUSR1], 0);
	CHECK_EQ(sigpending(&cur), 0);
	CHECK(sigismember(&cur, SIGUSR1));
	CHECK_EQ(sigprocmask(SIG_UNBLOCK, &usr1, NULL), 0);
	CHECK_EQ(count[SIGUSR1], 1);
	CHECK_EQ(sigpending(&cur), 0);
	CHECK(!sigismember(&cur, SIGUSR1));
	/* The handler ran with its own signal blocked. */
	CHECK(sigismember(&mask_in_handler, SIGUSR1));

	/* A real-time signal queues each instance. */
	sigset_t rtset = sigset_of(rt);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &rtset, NULL), 0);
	for (int i = 0; i < 3; i++)
		sigqueue(getpid(), rt, (union sigval){.sival_int = i});
	CHECK_EQ(sigprocmask(SIG_UNBLOCK, &rtset, NULL), 0);
	CHECK_EQ(count[rt], 3);

	/* A blocked signal waits even when its action ignores it (the
	 * action may change before it is unblocked); setting an action that
	 * ignores it discards it, one that does not keeps it. */
	sigset_t usr2 = sigset_of(SIGUSR2);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &usr2, NULL), 0);
	set_disposition(SIGUSR2, SIG_IGN);
	kill(getpid(), SIGUSR2);
	CHECK_EQ(sigpending(&cur), 0);
	CHECK(sigismember(&cur, SIGUSR2));
	set_disposition(SIGUSR2, SIG_DFL);
	CHECK_EQ(sigpending(&cur), 0);
	CHECK(sigismember(&cur, SIGUSR2));
	set_disposition(SIGUSR2, SIG_IGN);
	CHECK_EQ(sigpending(&cur), 0);
	CHECK(!sigismember(&cur, SIGUSR2));
	CHECK_EQ(sigprocmask(SIG_UNBLOCK, &usr2, NULL), 0);
	/* Unblocked and ignored, it is dropped when sent. */
	kill(getpid(), SIGUSR2);
	CHECK_EQ(sigpending(&cur), 0);
	CHECK(!sigismember(&cur, SIGUSR2));

	/* SIGKILL and SIGSTOP stay unblocked whatever is asked. */
	sigfillset(&all);
	CHECK_EQ(sigprocmask(SIG_SETMASK, &all, &old), 0);
	CHECK_EQ(sigprocmask(SIG_SETMASK, NULL, &cur), 0);
	CHECK(!sigismember(&cur, SIGKILL));
	CHECK(!sigismember(&cur, SIGSTOP));
	CHECK(sigismember(&cur, SIGUSR1));
	CHECK_EQ(sigprocmask(SIG_SETMASK, &old, NULL), 0);
	CHECK_ERR(syscall(SYS_rt_sigprocmask, 7, &usr1, NULL, 8), EINVAL);
	CHECK_EQ(syscall(SYS_rt_sigprocmask, 7, NULL, &cur, 8), 0);
	CHECK_ERR(syscall(SYS_rt_sigprocmask, SIG_BLOCK, &usr1, NULL, 4), EINVAL);
	CHECK_ERR(syscall(SYS_rt_sigpending, &cur, 16), EINVAL);

	/* sigsuspend: waits with its own mask, takes the signal, returns
	 * EINTR and puts the old mask back; the handler saw the mask the
	 * wait installed plus its own signal. */
	CHECK_EQ(sigprocmask(SIG_BLOCK, &usr1, &old), 0);
	pid_t child = signal_parent_after(50, SIGUSR1);
	sigemptyset(&none);
	sigaddset(&none, SIGUSR2);
	count[SIGUSR1] = 0;
	CHECK_ERR(sigsuspend(&none), EINTR);
	CHECK_EQ(count[SIGUSR1], 1);
	CHECK(sigismember(&mask_in_handler, SIGUSR2));
	CHECK(sigismember(&mask_in_handler, SIGUSR1));
	CHECK_EQ(sigprocmask(SIG_BLOCK, NULL, &cur), 0);
	CHECK(sigismember(&cur, SIGUSR1));
	CHECK(!sigismember(&cur, SIGUSR2));
	CHECK_EQ(reap(child), 0);

	/* A signal already pending ends sigsuspend at once. */
	kill(getpid(), SIGUSR1);
	sigemptyset(&none);
	CHECK_ERR(sigsuspend(&none), EINTR);
	CHECK_EQ(count[SIGUSR1], 2);
	CHECK_EQ(sigprocmask(SIG_SETMASK, &old, NULL), 0);

	/* What an action's flags and mask block while its handler runs, and
	 * whether the action survives its first use. */
	static const struct {
		int flags;
		int mask_sig;      /* added to sa_mask when not 0 */
		int self_blocked;  /* in the handler */
		int mask_blocked;  /* in the handler */
		int handler_stays;
	} actions[] = {
		{0, 0, 1, 0, 1},
		{0, SIGUSR2, 1, 1, 1},
		{SA_NODEFER, SIGUSR2, 0, 1, 1},
		{SA_RESETHAND, 0, 1, 0, 0},
	};
	for (unsigned i = 0; i < sizeof(actions) / sizeof(actions[0]); i++) {
		struct sigaction sa, now;

		memset(&sa, 0, sizeof(sa));
		sa.sa_sigaction = count_and_mask;
		sa.sa_flags = SA_SIGINFO | actions[i].flags;
		sigemptyset(&sa.sa_mask);
		if (actions[i].mask_sig)
			sigaddset(&sa.sa_mask, actions[i].mask_sig);
		CHECK_EQ(sigaction(SIGUSR1, &sa, NULL), 0);
		count[SIGUSR1] = 0;
		kill(getpid(), SIGUSR1);
		if (count[SIGUSR1] != 1)
			fprintf(stderr, "action %u\n", i);
		CHECK_EQ(count[SIGUSR1], 1);
		CHECK_EQ(sigismember(&mask_in_handler, SIGUSR1), actions[i].self_blocked);
		CHECK_EQ(sigismember(&mask_in_handler, SIGUSR2), actions[i].mask_blocked);
		CHECK_EQ(sigaction(SIGUSR1, NULL, &now), 0);
		CHECK_EQ(now.sa_handler != SIG_DFL, actions[i].handler_stays);
		/* The mask is back as it was. */
		CHECK_EQ(sigprocmask(SIG_BLOCK, NULL, &cur), 0);
		CHECK(!sigismember(&cur, SIGUSR1) && !sigismember(&cur, SIGUSR2));
	}
	return utest_result();
}
