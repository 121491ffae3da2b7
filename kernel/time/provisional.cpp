// Provisional weak stand-ins for the names of provisional.h.
//
// Until the timekeeper exists the scheduler clock serves as the monotonic
// clock and the other clocks are the same; until the tick code exists no
// CPU leaves low-resolution mode, so nothing programs a clock-event device.
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/sched/clock.h>
#include <korvu/smp.h>

#include "provisional.h"

extern "C" {

__weak ktime_t ktime_get(void) { return (ktime_t)local_clock(); }
__weak ktime_t ktime_get_with_offset(int offs) { return ktime_get(); }

__weak ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
					    ktime_t *offs_tai)
{
	return ktime_get();
}

__weak int tick_program_event(ktime_t expires, int force) { return -ENODEV; }
__weak int tick_check_oneshot_change(int allow_nohz) { return 0; }
__weak int tick_init_highres(void) { return -ENODEV; }
__weak void tick_setup_sched_timer(bool hrtimer) {}

__weak int get_nohz_timer_target(void) { return smp_processor_id(); }

/* Rounded up, and beyond 2^31 ms the largest jiffies offset. */
__weak unsigned long __msecs_to_jiffies(const unsigned int m)
{
	if ((int)m < 0)
		return (1UL << 62) - 2;
	return (m + (1000 / HZ) - 1) / (1000 / HZ);
}

__weak unsigned int jiffies_to_msecs(const unsigned long j) { return (unsigned int)(j * (1000 / HZ)); }

} // extern "C"
