// The time records of the vvar page: what the vDSO reads the clocks from
// without entering the kernel. The page also holds the random-number
// record that the random driver keeps.
//
// Every timekeeper update rewrites both records inside the timekeeper's
// write section, with their seq odd meanwhile, so a reader that sees the
// same even seq before and after its read has a consistent snapshot.
// Record 0 holds the high-resolution and coarse clocks, record 1 the raw
// clock. Base times of the high-resolution clocks are in nanoseconds
// shifted by the clock source's shift, so that a reader adds its delta
// times mult before shifting once; the coarse entries hold nanoseconds.
#include <korvu/atomic.h>
#include <korvu/clocksource.h>
#include <korvu/compiler.h>
#include <korvu/hrtimer.h>
#include <korvu/posix-timers.h>
#include <korvu/time.h>
#include <korvu/timekeeper_internal.h>
#include <korvu/vdso_datapage.h>

#include <korvu/vdso_datapage.h>

/* The clock modes user space has been told to use since boot (bit n:
 * mode n), so that their pages stay mappable once handed out. */
static unsigned long vclocks_used;

static inline void vdso_write_begin(struct vdso_data *vd)
{
	WRITE_ONCE(vd[CS_HRES_COARSE].seq, vd[CS_HRES_COARSE].seq + 1);
	WRITE_ONCE(vd[CS_RAW].seq, vd[CS_RAW].seq + 1);
	smp_wmb();
}

static inline void vdso_write_end(struct vdso_data *vd)
{
	smp_wmb();
	WRITE_ONCE(vd[CS_HRES_COARSE].seq, vd[CS_HRES_COARSE].seq + 1);
	WRITE_ONCE(vd[CS_RAW].seq, vd[CS_RAW].seq + 1);
}

static void copy_read_base(struct vdso_data *vd, const struct tk_read_base *tkr)
{
	vd->cycle_last = tkr->cycle_last;
	vd->max_cycles = tkr->clock->max_cycles;
	vd->mask = tkr->mask;
	vd->mult = tkr->mult;
	vd->shift = tkr->shift;
}

/* Shifted nanoseconds of one second and beyond carried into seconds. */
static void normalise_shifted(struct vdso_timestamp *ts, u32 shift)
{
	while (ts->nsec >= ((u64)NSEC_PER_SEC << shift)) {
		ts->nsec -= (u64)NSEC_PER_SEC << shift;
		ts->sec++;
	}
}

/* The fields that change only with the counter: left stale when user
 * space cannot read the counter and falls back to the system call. */
static void update_vdso_hres(struct vdso_data *vdata, const struct timekeeper *tk)
{
	u32 shift = tk->tkr_mono.shift;
	struct vdso_timestamp *ts;

	copy_read_base(&vdata[CS_HRES_COARSE], &tk->tkr_mono);
	copy_read_base(&vdata[CS_RAW], &tk->tkr_raw);

	ts = &vdata[CS_HRES_COARSE].basetime[CLOCK_MONOTONIC];
	ts->sec = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
	ts->nsec = tk->tkr_mono.xtime_nsec + ((u64)tk->wall_to_monotonic.tv_nsec << shift);
	normalise_shifted(ts, shift);

	struct vdso_timestamp *boot = &vdata[CS_HRES_COARSE].basetime[CLOCK_BOOTTIME];
	boot->sec = ts->sec + (u64)tk->monotonic_to_boot.tv_sec;
	boot->nsec = ts->nsec + ((u64)tk->monotonic_to_boot.tv_nsec << shift);
	normalise_shifted(boot, shift);

	ts = &vdata[CS_RAW].basetime[CLOCK_MONOTONIC_RAW];
	ts->sec = tk->raw_sec;
	ts->nsec = tk->tkr_raw.xtime_nsec;

	ts = &vdata[CS_HRES_COARSE].basetime[CLOCK_TAI];
	ts->sec = tk->xtime_sec + (u64)(s64)tk->tai_offset;
	ts->nsec = tk->tkr_mono.xtime_nsec;
}

extern "C" {

u8 __vvar_page[4096] __aligned(4096);

/* The random-number record lives in the data page that every process
 * maps, at its fixed offset. */
asm(".globl _vdso_rng_data\n\t.set _vdso_rng_data, __vvar_page + 0x280");
static_assert(VDSO_RNG_DATA_OFFSET == 0x280);

struct vdso_data *arch_get_vdso_data(void *vvar_page)
{
	return (struct vdso_data *)((u8 *)vvar_page + VDSO_DATA_OFFSET);
}

/* Caller holds timekeeper_lock and the timekeeper's write section. */
void update_vsyscall(struct timekeeper *tk)
{
	struct vdso_data *vdata = arch_get_vdso_data(__vvar_page);
	s32 clock_mode = (s32)tk->tkr_mono.clock->vdso_clock_mode;
	u32 shift = tk->tkr_mono.shift;
	struct vdso_timestamp *ts;

	vdso_write_begin(vdata);

	vdata[CS_HRES_COARSE].clock_mode = clock_mode;
	vdata[CS_RAW].clock_mode = clock_mode;

	ts = &vdata[CS_HRES_COARSE].basetime[CLOCK_REALTIME];
	ts->sec = tk->xtime_sec;
	ts->nsec = tk->tkr_mono.xtime_nsec;

	ts = &vdata[CS_HRES_COARSE].basetime[CLOCK_REALTIME_COARSE];
	ts->sec = tk->xtime_sec;
	ts->nsec = tk->tkr_mono.xtime_nsec >> shift;

	ts = &vdata[CS_HRES_COARSE].basetime[CLOCK_MONOTONIC_COARSE];
	ts->sec = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
	ts->nsec = (tk->tkr_mono.xtime_nsec >> shift) + (u64)tk->wall_to_monotonic.tv_nsec;
	while (ts->nsec >= NSEC_PER_SEC) {
		ts->nsec -= NSEC_PER_SEC;
		ts->sec++;
	}

	vdata[CS_HRES_COARSE].hrtimer_res = hrtimer_resolution;

	if (clock_mode != VDSO_CLOCKMODE_NONE) {
		vclocks_used |= 1UL << clock_mode;
		update_vdso_hres(vdata, tk);
	}

	vdso_write_end(vdata);
}

void update_vsyscall_tz(void)
{
	struct vdso_data *vdata = arch_get_vdso_data(__vvar_page);

	vdata[CS_HRES_COARSE].tz_minuteswest = sys_tz.tz_minuteswest;
	vdata[CS_HRES_COARSE].tz_dsttime = sys_tz.tz_dsttime;
}

bool vclock_was_used(int vclock) { return READ_ONCE(vclocks_used) & (1UL << vclock); }

} // extern "C"
