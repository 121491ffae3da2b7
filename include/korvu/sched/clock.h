/* The scheduler clock: nanoseconds on this processor's clock, used for
 * time stamps and by the run queues. */
#pragma once

#include <korvu/percpu-defs.h>
#include <korvu/types.h>

/* The per-CPU filter state of the scheduler clock. */
struct sched_clock_data {
	u64 tick_raw;  /* raw clock at the last time stamp */
	u64 tick_gtod; /* global time at the same stamp */
	u64 clock;     /* the last value handed out */
};

extern "C" {
u64 sched_clock(void);
u64 sched_clock_cpu(int cpu);
u64 local_clock(void);
u64 local_clock_noinstr(void);
u64 running_clock(void);
int sched_clock_stable(void);
void sched_clock_tick(void);
void sched_clock_tick_stable(void);
void sched_clock_idle_sleep_event(void);
void sched_clock_idle_wakeup_event(void);
void clear_sched_clock_stable(void);
void sched_clock_init(void);
/* One pass of the per-CPU filter at raw time now (exposed for tests). */
u64 sched_clock_filter(struct sched_clock_data *scd, u64 now, u64 gtod_offset);
}
