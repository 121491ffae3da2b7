/* Until alarm timers: there is no wake-up alarm device, so the alarm clocks
 * refuse every call (-EINVAL): they cannot be read, set, adjusted, slept on
 * or armed. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/posix-timers.h>

static int alarm_refuse_res(const clockid_t which_clock, struct timespec64 *tp) { return -EINVAL; }
static int alarm_refuse_set(const clockid_t which_clock, const struct timespec64 *tp) { return -EINVAL; }
static int alarm_refuse_adj(const clockid_t which_clock, struct __kernel_timex *tx) { return -EINVAL; }
static int alarm_refuse_create(struct k_itimer *timer) { return -EINVAL; }
static int alarm_refuse_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *req)
{
	return -EINVAL;
}

extern "C" {

__weak extern const struct k_clock alarm_clock = {
	.clock_getres = alarm_refuse_res,
	.clock_set = alarm_refuse_set,
	.clock_get_timespec = alarm_refuse_res,
	.clock_adj = alarm_refuse_adj,
	.timer_create = alarm_refuse_create,
	.nsleep = alarm_refuse_nsleep,
};

} // extern "C"
