/* What the in-kernel task tests share: a bounded wait for a condition and
 * a child process made the way fork makes one. */
#pragma once

#include <korvu/jiffies.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>

/* Waits up to about ten seconds for cond; false if it never held. */
#define WAIT_FOR(cond)                                                      \
	({                                                                  \
		int __tries = 0;                                            \
		while (!(cond) && __tries++ < 10 * HZ)                      \
			schedule_timeout_uninterruptible(1);                \
		(bool)(cond);                                               \
	})

/* A child process (not a kernel thread: signals act on it as on any
 * process) running fn, reporting its end with exit_signal. */
static inline pid_t ktest_spawn(int (*fn)(void *), void *arg, int exit_signal, u64 flags = 0)
{
	struct kernel_clone_args args = {};

	args.flags = flags;
	args.exit_signal = exit_signal;
	args.fn = fn;
	args.fn_arg = arg;
	return kernel_clone(&args);
}
