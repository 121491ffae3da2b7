/* Provisional: the names the timers call in subsystems that are not in
 * this tree yet (the timekeeper, the tick, the scheduler's timer-target
 * choice and the jiffies conversions). Each is declared here under its own
 * name and has a weak stand-in in provisional.cpp, so that the real
 * function wins as soon as it is linked; the owners' headers replace this
 * one. */
#pragma once

#include <korvu/types.h>

/* Offset selectors of ktime_get_with_offset. */
#define TIMER_TK_OFFS_REAL 0
#define TIMER_TK_OFFS_BOOT 1
#define TIMER_TK_OFFS_TAI 2

struct clock_event_device;

extern "C" {
ktime_t ktime_get(void);
ktime_t ktime_get_with_offset(int offs);
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai);

int tick_program_event(ktime_t expires, int force);
int tick_check_oneshot_change(int allow_nohz);
int tick_init_highres(void);
void tick_setup_sched_timer(bool hrtimer);

int get_nohz_timer_target(void);

unsigned long __msecs_to_jiffies(const unsigned int m);
unsigned int jiffies_to_msecs(const unsigned long j);
}
