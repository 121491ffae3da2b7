// Reading a para-virtual clock: the hypervisor publishes, per virtual CPU,
// the TSC at its last update, the guest time then and the TSC rate; the
// guest extends that by the TSC cycles since.
//
// Unless the host says its TSCs agree across virtual CPUs, the time handed
// out never goes below the largest value handed out so far, on any CPU.
#include <arch/msr.h>
#include <arch/pvclock.h>
#include <korvu/atomic.h>
#include <korvu/barrier.h>
#include <korvu/bug.h>
#include <korvu/clocksource.h>
#include <korvu/nmi.h>
#include <korvu/rcutree.h>
#include <korvu/sched/sysctl.h>
#include <korvu/time64.h>
#include <korvu/vdso_datapage.h>


static u8 valid_flags;
static atomic64_t last_value = ATOMIC64_INIT(0);
static struct pvclock_vsyscall_time_info *pvti_cpu0_va;

/* The record's version with the update bit clear, read before the
 * fields. */
static inline unsigned int pvclock_read_begin(const struct pvclock_vcpu_time_info *src)
{
	unsigned int version = READ_ONCE(src->version) & ~1U;

	smp_rmb();
	return version;
}

/* A changed or odd version: the host wrote while the fields were read. */
static inline bool pvclock_read_retry(const struct pvclock_vcpu_time_info *src, unsigned int version)
{
	smp_rmb();
	return version != READ_ONCE(src->version);
}

static inline u64 pvclock_scale_delta(u64 delta, u32 mul_frac, int shift)
{
	if (shift < 0)
		delta >>= -shift;
	else
		delta <<= shift;
	return (u64)(((unsigned __int128)delta * mul_frac) >> 32);
}

static inline u64 __pvclock_read_cycles(const struct pvclock_vcpu_time_info *src, u64 tsc)
{
	u64 delta = tsc - READ_ONCE(src->tsc_timestamp);

	return READ_ONCE(src->system_time) + pvclock_scale_delta(delta, READ_ONCE(src->tsc_to_system_mul),
								 READ_ONCE(src->tsc_shift));
}

static u64 __pvclock_clocksource_read(struct pvclock_vcpu_time_info *src, bool dowd)
{
	unsigned int version;
	u64 ret, last;
	u8 flags;

	do {
		version = pvclock_read_begin(src);
		ret = __pvclock_read_cycles(src, rdtsc_ordered());
		flags = READ_ONCE(src->flags);
	} while (pvclock_read_retry(src, version));

	/* Once per stop: the watchdogs must not count the pause. */
	if (dowd && unlikely(flags & PVCLOCK_GUEST_STOPPED)) {
		src->flags &= ~PVCLOCK_GUEST_STOPPED;
		pvclock_touch_watchdogs();
	}

	if ((valid_flags & PVCLOCK_TSC_STABLE_BIT) && (flags & PVCLOCK_TSC_STABLE_BIT))
		return ret;

	/* Never below what any CPU was given before. */
	last = (u64)atomic64_read(&last_value);
	do {
		if (ret <= last)
			return last;
	} while (!atomic64_try_cmpxchg(&last_value, (s64 *)&last, (s64)ret));
	return ret;
}

extern "C" {

u64 pvclock_clocksource_read(struct pvclock_vcpu_time_info *src) { return __pvclock_clocksource_read(src, true); }

u64 pvclock_clocksource_read_nowd(struct pvclock_vcpu_time_info *src)
{
	return __pvclock_clocksource_read(src, false);
}

u8 pvclock_read_flags(struct pvclock_vcpu_time_info *src)
{
	unsigned int version;
	u8 flags;

	do {
		version = pvclock_read_begin(src);
		flags = READ_ONCE(src->flags);
	} while (pvclock_read_retry(src, version));
	return flags & valid_flags;
}

void pvclock_read_wallclock(struct pvclock_wall_clock *wall_clock, struct pvclock_vcpu_time_info *vcpu_time,
			    struct timespec64 *ts)
{
	u32 version, sec, nsec;
	u64 delta;

	do {
		version = READ_ONCE(wall_clock->version);
		smp_rmb();
		sec = READ_ONCE(wall_clock->sec);
		nsec = READ_ONCE(wall_clock->nsec);
		smp_rmb();
	} while ((READ_ONCE(wall_clock->version) & 1) || version != READ_ONCE(wall_clock->version));

	/* Wall time at guest time 0, plus the guest time now. */
	delta = pvclock_clocksource_read(vcpu_time);
	delta += (u64)sec * NSEC_PER_SEC + nsec;
	set_normalized_timespec64(ts, (time64_t)(delta / NSEC_PER_SEC), (s64)(delta % NSEC_PER_SEC));
}

u64 pvclock_tsc_khz(struct pvclock_vcpu_time_info *src)
{
	u64 pv_tsc_khz = 1000000ULL << 32;

	if (!src->tsc_to_system_mul)
		return 0;
	pv_tsc_khz /= src->tsc_to_system_mul;
	if (src->tsc_shift < 0)
		pv_tsc_khz <<= -src->tsc_shift;
	else
		pv_tsc_khz >>= src->tsc_shift;
	return pv_tsc_khz;
}

void pvclock_set_flags(u8 flags) { valid_flags = flags; }

void pvclock_resume(void) { atomic64_set(&last_value, 0); }

void pvclock_touch_watchdogs(void)
{
	touch_softlockup_watchdog_sync();
	clocksource_touch_watchdog();
	rcu_cpu_stall_reset();
	reset_hung_task_detector();
}

void pvclock_set_pvti_cpu0_va(struct pvclock_vsyscall_time_info *pvti)
{
	WARN_ON(vclock_was_used(VDSO_CLOCKMODE_PVCLOCK));
	pvti_cpu0_va = pvti;
}

struct pvclock_vsyscall_time_info *pvclock_get_pvti_cpu0_va(void) { return pvti_cpu0_va; }

} // extern "C"
