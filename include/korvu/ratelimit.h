/* Letting a noisy event through at most burst times per interval. */
#pragma once

#include <korvu/spinlock_types.h>
#include <korvu/types.h>

#define DEFAULT_RATELIMIT_INTERVAL (5 * 250)
#define DEFAULT_RATELIMIT_BURST 10

/* The owner reports and clears missed itself when it releases the state. */
#define RATELIMIT_FLAG_REPORT_ON_RELEASE 1

struct ratelimit_state {
	raw_spinlock_t lock;
	int interval; /* ticks; 0 disables limiting */
	int burst;    /* events per window; 0 allows none */
	int printed;
	int missed;
	unsigned int flags;
	unsigned long begin; /* start of the window; 0: not started */
};

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
	{__RAW_SPIN_LOCK_UNLOCKED(name), interval_init, burst_init, 0, 0, 0, 0}

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
	struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

extern "C" {
/* 1 when the event may proceed, 0 when it is suppressed. */
int ___ratelimit(struct ratelimit_state *rs, const char *func);
}

#define __ratelimit(state) ___ratelimit(state, __func__)
