/* Helpers shared by the signal test programs: installing a handler,
 * sleeping on the monotonic clock, and reaping a child. */
#pragma once

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

typedef void (*siginfo_handler)(int, siginfo_t *, void *);

/* The record the last signal taken by record() came with, and how many
 * it took. */
static volatile sig_atomic_t handled;
static siginfo_t seen;

static inline void record(int sig, siginfo_t *si, void *uc)
{
	(void)sig;
	(void)uc;
	seen = *si;
	handled++;
}

/* Installs fn for sig with SA_SIGINFO, the given flags and an empty mask. */
static inline int set_action(int sig, siginfo_handler fn, int flags)
{
	struct sigaction sa;

	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = fn;
	sa.sa_flags = flags | SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	return sigaction(sig, &sa, NULL);
}

static inline int set_disposition(int sig, void (*handler)(int))
{
	struct sigaction sa;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	return sigaction(sig, &sa, NULL);
}

/* Sleeps for ms milliseconds, through any handler that interrupts. */
static inline void msleep(long ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};

	while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR)
		;
}

static inline long long now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

/* The wait status of pid; -1 when waiting failed. */
static inline int reap(pid_t pid)
{
	int status;

	if (waitpid(pid, &status, 0) != pid)
		return -1;
	return status;
}

static inline sigset_t sigset_of(int sig)
{
	sigset_t set;

	sigemptyset(&set);
	sigaddset(&set, sig);
	return set;
}

/* A child that sends sig to this process after ms milliseconds and exits
 * with 0 when the send worked. */
static inline pid_t signal_parent_after(long ms, int sig)
{
	pid_t pid = fork();

	if (pid == 0) {
		msleep(ms);
		_exit(kill(getppid(), sig) == 0 ? 0 : 1);
	}
	return pid;
}

/* A child that sends sig to this process every ms milliseconds until it
 * is stopped with stop_child: a wait that must see a signal arrive while
 * it waits gets one, however late it starts. */
static inline pid_t signal_parent_every(long ms, int sig)
{
	pid_t pid = fork();

	if (pid == 0) {
		for (;;) {
			msleep(ms);
			kill(getppid(), sig);
		}
	}
	return pid;
}

static inline void stop_child(pid_t pid)
{
	kill(pid, SIGKILL);
	reap(pid);
}
