/* Until POSIX clock devices: no file descriptor is a clock, so a descriptor
 * clock refuses every call (-EINVAL). */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/posix-timers.h>

static int pc_refuse_res(const clockid_t which_clock, struct timespec64 *tp) { return -EINVAL; }
static int pc_refuse_set(const clockid_t which_clock, const struct timespec64 *tp) { return -EINVAL; }
static int pc_refuse_adj(const clockid_t which_clock, struct __kernel_timex *tx) { return -EINVAL; }
static int pc_refuse_create(struct k_itimer *timer) { return -EINVAL; }
static int pc_refuse_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *req)
{
	return -EINVAL;
}

extern "C" {

__weak extern const struct k_clock clock_posix_dynamic = {
	.clock_getres = pc_refuse_res,
	.clock_set = pc_refuse_set,
	.clock_get_timespec = pc_refuse_res,
	.clock_adj = pc_refuse_adj,
	.timer_create = pc_refuse_create,
	.nsleep = pc_refuse_nsleep,
};

} // extern "C"
