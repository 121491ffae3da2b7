/* For in-kernel timer tests: the timers' signals are blocked in the test
 * thread, so they stay queued and are taken off by hand. */
#pragma once

#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>

/* Takes one signal of sig off this thread's queues: sig, or 0 for none. */
static inline int take_signal(int sig, kernel_siginfo_t *info)
{
	sigset_t mask;
	enum pid_type type;
	int got;

	sigfillset(&mask);
	sigdelset(&mask, sig);
	spin_lock_irq(&current->sighand->siglock);
	got = dequeue_signal(&mask, info, &type);
	spin_unlock_irq(&current->sighand->siglock);
	return got;
}

static inline void block_signal(int sig)
{
	spin_lock_irq(&current->sighand->siglock);
	sigaddset(&current->blocked, sig);
	spin_unlock_irq(&current->sighand->siglock);
}
