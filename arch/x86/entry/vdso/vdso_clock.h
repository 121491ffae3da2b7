/* The arithmetic of a clock read from a time record, shared by the vDSO
 * and the kernel's host tests of the records it writes. Plain C, no
 * library: the vDSO links nothing. */
#pragma once

#include <korvu/vdso_datapage.h>

#define VDSO_NSEC_PER_SEC 1000000000ULL

/* (a * mul + add) >> shift (shift below 64) with the product kept whole,
 * from 32-bit halves: the 32-bit vDSO has no 128-bit type and links no
 * helper library. */
static inline u64 vdso_mul_add_shr_halves(u64 a, u32 mul, u64 add, u32 shift)
{
	u64 lo = (u64)(u32)a * mul, hi = (a >> 32) * mul;
	u64 low = lo + (hi << 32), high = (hi >> 32) + (low < lo);
	u64 sum = low + add;

	high += sum < low;
	return shift ? (sum >> shift) | (high << (64 - shift)) : sum;
}

/* The high 64 bits of a * b, from 32-bit halves. */
static inline u64 vdso_mul_hi64_halves(u64 a, u64 b)
{
	u64 al = (u32)a, ah = a >> 32, bl = (u32)b, bh = b >> 32;
	u64 ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
	u64 mid = (ll >> 32) + (u32)lh + (u32)hl;

	return hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

static inline u64 vdso_mul_add_shr(u64 a, u32 mul, u64 add, u32 shift)
{
#ifdef __SIZEOF_INT128__
	return (u64)(((unsigned __int128)a * mul + add) >> shift);
#else
	return vdso_mul_add_shr_halves(a, mul, add, shift);
#endif
}

static inline u64 vdso_mul_hi64(u64 a, u64 b)
{
#ifdef __SIZEOF_INT128__
	return (u64)(((unsigned __int128)a * b) >> 64);
#else
	return vdso_mul_hi64_halves(a, b);
#endif
}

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
	return vdso_mul_add_shr(delta, mult, base_nsec, shift);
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
