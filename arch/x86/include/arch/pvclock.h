/* Para-virtual clock records that a hypervisor writes into guest memory,
 * and the guest's reads of them. */
#pragma once

#include <korvu/types.h>

struct timespec64;

/* One per virtual CPU; odd version while the host updates it. */
struct pvclock_vcpu_time_info {
	u32 version;
	u32 pad0;
	u64 tsc_timestamp;
	u64 system_time;
	u32 tsc_to_system_mul;
	s8 tsc_shift;
	u8 flags;
	u8 pad[2];
} __attribute__((__packed__));
static_assert(sizeof(struct pvclock_vcpu_time_info) == 32);

struct pvclock_wall_clock {
	u32 version;
	u32 sec;
	u32 nsec;
} __attribute__((__packed__));
static_assert(sizeof(struct pvclock_wall_clock) == 12);

/* As mapped for user-space reads: a cache line each. */
struct pvclock_vsyscall_time_info {
	struct pvclock_vcpu_time_info pvti;
} __attribute__((__aligned__(64)));
static_assert(sizeof(struct pvclock_vsyscall_time_info) == 64);

/* The host guarantees the same time from every virtual CPU. */
#define PVCLOCK_TSC_STABLE_BIT (1 << 0)
/* The host paused the guest. */
#define PVCLOCK_GUEST_STOPPED (1 << 1)

extern "C" {
u64 pvclock_clocksource_read(struct pvclock_vcpu_time_info *src);
u64 pvclock_clocksource_read_nowd(struct pvclock_vcpu_time_info *src);
u8 pvclock_read_flags(struct pvclock_vcpu_time_info *src);
void pvclock_read_wallclock(struct pvclock_wall_clock *wall, struct pvclock_vcpu_time_info *vcpu,
			    struct timespec64 *ts);
u64 pvclock_tsc_khz(struct pvclock_vcpu_time_info *src);
void pvclock_set_flags(u8 flags);
void pvclock_resume(void);
void pvclock_touch_watchdogs(void);
void pvclock_set_pvti_cpu0_va(struct pvclock_vsyscall_time_info *pvti);
struct pvclock_vsyscall_time_info *pvclock_get_pvti_cpu0_va(void);
}
