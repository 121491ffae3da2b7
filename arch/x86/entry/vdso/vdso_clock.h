/* The arithmetic of a clock read from a time record, shared by the vDSO
 * and the kernel's host tests of the records it writes. Plain C, no
 * library: the vDSO links nothing. */
#pragma once

#include <korvu/vdso_datapage.h>

#define VDSO_NSEC_PER_SEC 1000000000ULL

/* Nanoseconds since the record's base for one counter value: the product
 * is exact while the counter has not run past max_cycles; a counter a
 * little behind cycle_last (another processor's) counts as no time. */
static inline u64 vdso_calc_ns(const volatile struct vdso_data *vd, u64 cycles, u64 base_nsec)
{
	u64 delta = cycles - vd->cycle_last;
	u32 mult = vd->mult, shift = vd->shift;

	if (__builtin_expect(delta <= vd->max_cycles, 1))
		return (delta * mult + base_nsec) >> shift;
	if (delta & (1ULL << 62))
		return base_nsec >> shift;
	return (u64)(((unsigned __int128)delta * mult + base_nsec) >> shift);
}

/* Moves whole seconds out of ns. */
static inline void vdso_carry(u64 *sec, u64 *ns)
{
	while (*ns >= VDSO_NSEC_PER_SEC) {
		*ns -= VDSO_NSEC_PER_SEC;
		(*sec)++;
	}
}

/* The time of clock id clk at counter value cycles, from the record that
 * holds clk (the raw record for the raw clock). */
static inline void vdso_hres_time(const volatile struct vdso_data *vd, int clk, u64 cycles, u64 *sec, u64 *ns)
{
	const volatile struct vdso_timestamp *ts = &vd->basetime[clk];

	*ns = vdso_calc_ns(vd, cycles, ts->nsec);
	*sec = ts->sec;
	vdso_carry(sec, ns);
}

/* A namespace's offset added to a time read from the real record. */
static inline void vdso_add_offset(const volatile struct vdso_data *ns_vd, int clk, u64 *sec, u64 *ns)
{
	*sec += (u64)ns_vd->offset[clk].sec;
	*ns += ns_vd->offset[clk].nsec;
	vdso_carry(sec, ns);
}
