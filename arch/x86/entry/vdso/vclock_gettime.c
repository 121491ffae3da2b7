/* The clock functions of the vDSO: they read the kernel's time records
 * and the counter from user space, and pass whatever they cannot serve to
 * the system call. The 32-bit image is built from this file too: there
 * long is 32 bits, so its records are the 32-bit ones, and it has a
 * clock_gettime64 for 64-bit seconds. */
#include "vdso_user.h"

struct vdso_timespec {
	long tv_sec;
	long tv_nsec;
};

struct vdso_timeval {
	long tv_sec;
	long tv_usec;
};

struct vdso_timezone {
	int tz_minuteswest;
	int tz_dsttime;
};

struct pvclock_user_info {
	u32 version;
	u32 pad0;
	u64 tsc_timestamp;
	u64 system_time;
	u32 tsc_to_system_mul;
	signed char tsc_shift;
	u8 flags;
	u8 pad[2];
};

struct hv_tsc_page {
	u32 tsc_sequence;
	u32 reserved;
	u64 tsc_scale;
	s64 tsc_offset;
};

#define VCLOCK_INVALID (~0ULL)

/* The time-stamp counter read in order with the loads around it. */
static inline u64 vdso_rdtsc_ordered(void)
{
	u32 lo, hi;

	__asm__ volatile(VDSO_ALTERNATIVE("lfence; rdtsc", "rdtscp", X86_FEATURE_RDTSCP)
			 : "=a"(lo), "=d"(hi)
			 :
			 : VDSO_CLOBBER_CX, "memory");
	return (((u64)hi << 32) | lo) & ~(1ULL << 63);
}

static inline u64 vdso_rdtsc(void)
{
	u32 lo, hi;

	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((u64)hi << 32) | lo;
}

static __attribute__((noinline)) u64 vread_pvclock(void)
{
	const volatile struct pvclock_user_info *p = (const volatile struct pvclock_user_info *)pvclock_page;
	u32 version;
	u64 ret;

	do {
		version = p->version & ~1U;
		vdso_barrier();
		if (!(p->flags & 1))
			return VCLOCK_INVALID;
		u64 delta = vdso_rdtsc_ordered() - p->tsc_timestamp;
		signed char s = p->tsc_shift;
		delta = s < 0 ? delta >> -s : delta << s;
		ret = p->system_time + vdso_mul_add_shr(delta, p->tsc_to_system_mul, 0, 32);
		vdso_barrier();
	} while (p->version != version);
	return ret;
}

static __attribute__((noinline)) u64 vread_hvclock(void)
{
	const volatile struct hv_tsc_page *p = (const volatile struct hv_tsc_page *)hvclock_page;
	u32 seq;
	u64 ret;

	do {
		seq = p->tsc_sequence;
		if (!seq)
			return VCLOCK_INVALID;
		vdso_barrier();
		ret = vdso_mul_hi64(vdso_rdtsc(), p->tsc_scale) + (u64)p->tsc_offset;
		vdso_barrier();
	} while (p->tsc_sequence != seq);
	return ret;
}

#define VDSO_INLINE inline __attribute__((always_inline))

static VDSO_INLINE u64 vdso_read_counter(s32 mode)
{
	/* The TSC is the common case: tested first. */
	if (__builtin_expect(mode == VDSO_CLOCKMODE_TSC, 1))
		return vdso_rdtsc_ordered();
	switch (mode) {
	case VDSO_CLOCKMODE_PVCLOCK:
		return vread_pvclock();
	case VDSO_CLOCKMODE_HVCLOCK:
		return vread_hvclock();
	default:
		return VCLOCK_INVALID;
	}
}

/* 0 with the time of a high-resolution clock from vd, -1 to fall back. */
static VDSO_INLINE int do_hres(const volatile struct vdso_data *vd, int clk, u64 *sec, u64 *ns)
{
	u32 seq;

	do {
		while ((seq = vd->seq) & 1)
			vdso_pause();
		vdso_barrier();
		u64 cycles = vdso_read_counter(vd->clock_mode);
		if (cycles == VCLOCK_INVALID)
			return -1;
		vdso_hres_time(vd, clk, cycles, sec, ns);
		vdso_barrier();
	} while (vd->seq != seq);
	return 0;
}

/* The coarse entries hold plain nanoseconds. */
static VDSO_INLINE void do_coarse(const volatile struct vdso_data *vd, int clk, u64 *sec, u64 *ns)
{
	u32 seq;

	do {
		while ((seq = vd->seq) & 1)
			vdso_pause();
		vdso_barrier();
		*sec = vd->basetime[clk].sec;
		*ns = vd->basetime[clk].nsec;
		vdso_barrier();
	} while (vd->seq != seq);
}

/* 0 with the time of clk, -1 when the system call must serve it. */
static VDSO_INLINE int vdso_read_clock(int clk, u64 *sec, u64 *ns)
{
	const volatile struct vdso_data *vd = vdso_vvar_data;
	const volatile struct vdso_data *ns_vd = 0;
	unsigned int msk;

	if ((unsigned int)clk >= VDSO_BASES)
		return -1;
	msk = 1U << clk;
	/* In a time namespace the vvar slot holds offsets; the real records
	 * sit in the namespace slot. */
	if (vd->clock_mode == VDSO_CLOCKMODE_TIMENS) {
		ns_vd = vd;
		vd = vdso_timens_data;
	}
	if (msk & VDSO_HRES) {
		if (do_hres(&vd[CS_HRES_COARSE], clk, sec, ns))
			return -1;
	} else if (msk & VDSO_COARSE) {
		do_coarse(&vd[CS_HRES_COARSE], clk, sec, ns);
	} else if (msk & VDSO_RAW) {
		if (do_hres(&vd[CS_RAW], clk, sec, ns))
			return -1;
	} else {
		return -1;
	}
	if (ns_vd)
		vdso_add_offset(&ns_vd[msk & VDSO_RAW ? CS_RAW : CS_HRES_COARSE], clk, sec, ns);
	return 0;
}

int __vdso_clock_gettime(int clock, struct vdso_timespec *ts)
{
	u64 sec, ns;

	if ((unsigned int)clock > 15 || vdso_read_clock(clock, &sec, &ns))
		return (int)vdso_syscall2(__NR_VDSO_clock_gettime, clock, (long)ts);
	ts->tv_sec = (long)sec;
	ts->tv_nsec = (long)ns;
	return 0;
}
VDSO_WEAK_ALIAS(clock_gettime);

#ifdef __i386__
struct vdso_timespec64 {
	s64 tv_sec;
	s64 tv_nsec;
};

int __vdso_clock_gettime64(int clock, struct vdso_timespec64 *ts)
{
	u64 sec, ns;

	if ((unsigned int)clock > 15 || vdso_read_clock(clock, &sec, &ns))
		return (int)vdso_syscall2(__NR_VDSO_clock_gettime64, clock, (long)ts);
	ts->tv_sec = (s64)sec;
	ts->tv_nsec = (s64)ns;
	return 0;
}
VDSO_WEAK_ALIAS(clock_gettime64);
#endif

int __vdso_gettimeofday(struct vdso_timeval *tv, struct vdso_timezone *tz)
{
	const volatile struct vdso_data *vd = vdso_vvar_data;

	if (tv) {
		u64 sec, ns;

		if (vdso_read_clock(0, &sec, &ns))
			return (int)vdso_syscall2(__NR_VDSO_gettimeofday, (long)tv, (long)tz);
		tv->tv_sec = (long)sec;
		/* Below a second: a 32-bit division serves both images. */
		tv->tv_usec = (long)((u32)ns / 1000);
	}
	if (tz) {
		if (vd->clock_mode == VDSO_CLOCKMODE_TIMENS)
			vd = vdso_timens_data;
		tz->tz_minuteswest = vd->tz_minuteswest;
		tz->tz_dsttime = vd->tz_dsttime;
	}
	return 0;
}
VDSO_WEAK_ALIAS(gettimeofday);

long __vdso_time(long *t)
{
	const volatile struct vdso_data *vd = vdso_vvar_data;
	long sec;

	if (vd->clock_mode == VDSO_CLOCKMODE_TIMENS)
		vd = vdso_timens_data;
	sec = (long)vd->basetime[5].sec;
	if (t)
		*t = sec;
	return sec;
}
VDSO_WEAK_ALIAS(time);

int __vdso_clock_getres(int clock, struct vdso_timespec *res)
{
	const volatile struct vdso_data *vd = vdso_vvar_data;
	unsigned int msk;
	u64 ns;

	if ((unsigned int)clock > 15)
		return (int)vdso_syscall2(__NR_VDSO_clock_getres, clock, (long)res);
	if (vd->clock_mode == VDSO_CLOCKMODE_TIMENS)
		vd = vdso_timens_data;
	msk = 1U << clock;
	if (msk & VDSO_GETRES)
		ns = vd->hrtimer_res;
	else if (msk & VDSO_COARSE)
		ns = VDSO_LOW_RES_NSEC;
	else
		return (int)vdso_syscall2(__NR_VDSO_clock_getres, clock, (long)res);
	if (res) {
		res->tv_sec = 0;
		res->tv_nsec = (long)ns;
	}
	return 0;
}
VDSO_WEAK_ALIAS(clock_getres);
