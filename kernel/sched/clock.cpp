// The per-processor clock behind time stamps.
//
// No clock source is calibrated yet (the TSC rate, HPET and PIT come with
// the time-keeping code), so the clock reads 0, as it does everywhere
// before the scheduler clock starts: early records show time 0.
#include <korvu/sched/clock.h>

extern "C" u64 local_clock(void) { return 0; }
