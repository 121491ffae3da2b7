/* The time and random-number data the kernel shares read-only with every
 * process, as the vDSO reads it. Plain C as well as C++: the vDSO, built as
 * user-space code, includes it too. */
#pragma once

#include <korvu/clocksource_ids.h>

#ifdef __cplusplus
#include <korvu/types.h>
#else
typedef unsigned char u8;
typedef unsigned int u32;
typedef int s32;
typedef unsigned long long u64;
typedef long long s64;
#endif

/* Clock ids up to here have an entry in a record. */
#define VDSO_BASES 12
/* The two records of a data page. */
#define CS_HRES_COARSE 0
#define CS_RAW 1
#define CS_BASES 2

/* Clock ids in groups, as bit masks of 1 << clock id. */
#define VDSO_HRES 0x883	   /* realtime, monotonic, boottime, TAI */
#define VDSO_COARSE 0x60   /* realtime and monotonic coarse */
#define VDSO_RAW 0x10	   /* monotonic raw */
#define VDSO_GETRES 0x893  /* high-resolution clocks, raw included */

/* Where each record sits in its page. */
#define VDSO_DATA_OFFSET 0x80
#define VDSO_RNG_DATA_OFFSET 0x280

/* The resolution the coarse clocks report. */
#define VDSO_LOW_RES_NSEC 4000000

struct vdso_timestamp {
	u64 sec;
	u64 nsec; /* nanoseconds << shift, except in the coarse entries */
};

/* What the random function reads: the kernel's key generation (it
 * moves on at every reseed) and whether the pool is ready. */
struct vdso_rng_data {
	u64 generation;
	u8 is_ready;
};

struct timens_offset {
	s64 sec;
	u64 nsec;
};

struct vdso_data {
	u32 seq; /* odd while the kernel writes */
	s32 clock_mode;
	u64 cycle_last;
	u64 max_cycles;
	u64 mask;
	u32 mult;
	u32 shift;
	union {
		struct vdso_timestamp basetime[VDSO_BASES];
		struct timens_offset offset[VDSO_BASES];
	};
	s32 tz_minuteswest;
	s32 tz_dsttime;
	u32 hrtimer_res;
	u32 __unused;
};

#ifdef __cplusplus
struct timekeeper;

static_assert(sizeof(struct vdso_data) == 248);
static_assert(VDSO_DATA_OFFSET + CS_BASES * sizeof(struct vdso_data) <= VDSO_RNG_DATA_OFFSET);

extern "C" {
/* The kernel's own data page, mapped as every process's "[vvar]" page. */
extern u8 __vvar_page[4096];
/* The records of a data page (the kernel's or a time namespace's). */
struct vdso_data *arch_get_vdso_data(void *vvar_page);
/* The random-number record, in the kernel's data page. */
extern struct vdso_rng_data _vdso_rng_data;
/* Rewrite the records from the timekeeper (inside its write section) and
 * from the system time zone. */
void update_vsyscall(struct timekeeper *tk);
void update_vsyscall_tz(void);
/* Whether user space has been told to read the counter in clock mode
 * vclock since boot. */
bool vclock_was_used(int vclock);
}
#endif
