/* The torture run: a boot-time stress of RCU and the lock types.
 *
 * "torture=rcu,locks" (any of rcu, locks) starts it once start-up has run
 * its initcalls; "torture.seconds=N" sets its length (default 20). Each
 * part starts kthreads that hammer their primitive with random delays and
 * count what they see go wrong; at the end one verdict line
 * ("torture: verdict PASS" or "torture: verdict FAIL") is printed and the
 * machine stops. */
#pragma once

#include <korvu/types.h>

/* A thread's own pseudo-random stream. */
struct torture_random_state {
	unsigned long trs_state;
};

/* A part of the run: start its threads, stop them and report. */
struct torture_part {
	const char *name;
	int (*start)(void);
	/* Stops the threads and returns the number of faults seen. */
	long (*stop)(void);
};

extern "C" {
unsigned long torture_random(struct torture_random_state *trsp);
void torture_random_init(struct torture_random_state *trsp);
/* A random pause: mostly none, sometimes a few microseconds; with
 * may_sleep also rarely a yield or a short sleep. */
void torture_random_delay(struct torture_random_state *trsp, bool may_sleep);

extern const struct torture_part rcu_torture_part;
extern const struct torture_part lock_torture_part;
}
