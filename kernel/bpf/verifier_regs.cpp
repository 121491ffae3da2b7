/* Register state: marking a register known, unknown or unset, and keeping
 * the nine facts of a number (its tracked bits and its eight bounds)
 * consistent with one another. Every checker computes new facts and then
 * calls reg_bounds_sync, which tightens each fact from the others. */
#include "verifier_internal.h"

#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/string.h>

// Resets, tightens, truncates and queries the verifier's picture of one register. The marking
// helpers overwrite that picture. The sync path sends facts from the tracked bits into the bounds,
// between the 32-bit and 64-bit bounds, and back into the bits. The truncating helpers rewrite the
// bits and bounds for a narrower value, and not all of them finish with a sync. The operand check
// at the end ties this to the walk: it refuses unusable registers, records reads and writes for
// liveness, and forgets the old value of an overwritten register.
static void clear_union_and_ids(struct bpf_reg_state *reg)
{
	reg->off = 0;
	memset(&reg->raw, 0, sizeof(reg->raw));
	reg->id = 0;
	reg->ref_obj_id = 0;
}

// Leaves type, precise, frameno and the liveness fields alone, so a caller can set the type first
// and keep it. For an imm of 0xffffffff the 64-bit bounds are 4294967295, while the signed 32-bit
// ones are -1.
void __mark_reg_known(struct bpf_reg_state *reg, u64 imm)
{
	clear_union_and_ids(reg);
	reg->var_off = tnum_const(imm);
	reg->smin_value = (s64)imm;
	reg->smax_value = (s64)imm;
	reg->umin_value = imm;
	reg->umax_value = imm;
	reg->s32_min_value = (s32)imm;
	reg->s32_max_value = (s32)imm;
	reg->u32_min_value = (u32)imm;
	reg->u32_max_value = (u32)imm;
}

// Replaces only the low half: the upper bits of var_off survive and the 64-bit bounds are not
// touched, so they know nothing of imm until reg_bounds_sync runs. Ids and off stay as well.
void __mark_reg32_known(struct bpf_reg_state *reg, u64 imm)
{
	reg->var_off = tnum_const_subreg(reg->var_off, (u32)imm);
	reg->s32_min_value = (s32)imm;
	reg->s32_max_value = (s32)imm;
	reg->u32_min_value = (u32)imm;
	reg->u32_max_value = (u32)imm;
}

void __mark_reg_known_zero(struct bpf_reg_state *reg) { __mark_reg_known(reg, 0); }

// Unlike __mark_reg_known_zero this also makes the register a scalar. Without bpf_capable the zero
// counts as precise from the start.
void __mark_reg_const_zero(const struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	__mark_reg_known(reg, 0);
	reg->type = SCALAR_VALUE;
	reg->precise = !env->bpf_capable;
}

void mark_reg_known_zero(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno)
{
	if (WARN_ON(regno >= MAX_BPF_REG)) {
		verbose(env, "mark_reg_known_zero(regs, %u)\n", regno);
		// A bad index leaves no register to mark, so the whole set is made unreadable, here
		// including the frame pointer. The loop reuses regno, whose bad value has already been
		// printed.
		for (regno = 0; regno < MAX_BPF_REG; regno++)
			__mark_reg_not_init(env, regs + regno);
		return;
	}
	__mark_reg_known_zero(regs + regno);
}

void __mark_reg64_unbounded(struct bpf_reg_state *reg)
{
	reg->smin_value = S64_MIN;
	reg->smax_value = S64_MAX;
	reg->umin_value = 0;
	reg->umax_value = U64_MAX;
}

void __mark_reg32_unbounded(struct bpf_reg_state *reg)
{
	reg->s32_min_value = S32_MIN;
	reg->s32_max_value = S32_MAX;
	reg->u32_min_value = 0;
	reg->u32_max_value = U32_MAX;
}

void __mark_reg_unbounded(struct bpf_reg_state *reg)
{
	__mark_reg64_unbounded(reg);
	__mark_reg32_unbounded(reg);
}

// Does not touch live, parent or subreg_def. __check_reg_arg depends on this, since it records the
// write in those fields before the value is forgotten.
void __mark_reg_unknown_imprecise(struct bpf_reg_state *reg)
{
	reg->type = SCALAR_VALUE;
	clear_union_and_ids(reg);
	reg->frameno = 0;
	reg->var_off = tnum_unknown;
	reg->precise = false;
	__mark_reg_unbounded(reg);
}

void __mark_reg_unknown(const struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	__mark_reg_unknown_imprecise(reg);
	reg->precise = !env->bpf_capable;
}

void mark_reg_unknown(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno)
{
	if (WARN_ON(regno >= MAX_BPF_REG)) {
		verbose(env, "mark_reg_unknown(regs, %u)\n", regno);
		// This loop stops short of BPF_REG_FP, so the frame pointer keeps its state, unlike in
		// mark_reg_known_zero.
		for (regno = 0; regno < BPF_REG_FP; regno++)
			__mark_reg_not_init(env, regs + regno);
		return;
	}
	__mark_reg_unknown(env, regs + regno);
}

void __mark_reg_not_init(const struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	// Must come before the type is set, because it makes the register a scalar. The bounds are
	// left at their widest, so no stale fact survives in an unreadable register.
	__mark_reg_unknown(env, reg);
	reg->type = NOT_INIT;
}

void mark_reg_not_init(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno)
{
	if (WARN_ON(regno >= MAX_BPF_REG)) {
		verbose(env, "mark_reg_not_init(regs, %u)\n", regno);
		for (regno = 0; regno < BPF_REG_FP; regno++)
			__mark_reg_not_init(env, regs + regno);
		return;
	}
	__mark_reg_not_init(env, regs + regno);
}

// Gives a new frame its starting registers: all unreadable except the frame pointer, which points
// to this frame's stack at offset zero.
void init_reg_state(struct bpf_verifier_env *env, struct bpf_func_state *state)
{
	struct bpf_reg_state *regs = state->regs;

	for (int i = 0; i < MAX_BPF_REG; i++) {
		mark_reg_not_init(env, regs, i);
		regs[i].live = REG_LIVE_NONE;
		regs[i].parent = nullptr;
		regs[i].subreg_def = 0;
	}
	// The order matters: mark_reg_not_init above has reset type and frameno, and
	// mark_reg_known_zero below zeroes the offset but keeps the type set here.
	regs[BPF_REG_FP].type = PTR_TO_STACK;
	mark_reg_known_zero(env, regs, BPF_REG_FP);
	regs[BPF_REG_FP].frameno = state->frameno;
}

/* ---- bounds from bits ---- */

void __update_reg32_bounds(struct bpf_reg_state *reg)
{
	struct tnum t = tnum_subreg(reg->var_off);

	// The signed minimum takes an unknown sign bit as 1 and other unknown bits as 0; the maximum
	// does the reverse. With value 4 and mask 0x80000003, the signed range is [0x80000004 as
	// negative, 7] and the unsigned one [4, 0x80000007]. Taking max and min with the old bounds
	// means a bound can only tighten.
	reg->s32_min_value = max_t(s32, reg->s32_min_value, (s32)(t.value | (t.mask & S32_MIN)));
	reg->s32_max_value = min_t(s32, reg->s32_max_value, (s32)(t.value | (t.mask & S32_MAX)));
	reg->u32_min_value = max_t(u32, reg->u32_min_value, (u32)t.value);
	reg->u32_max_value = min_t(u32, reg->u32_max_value, (u32)(t.value | t.mask));
}

void __update_reg64_bounds(struct bpf_reg_state *reg)
{
	struct tnum t = reg->var_off;

	reg->smin_value = max_t(s64, reg->smin_value, (s64)(t.value | (t.mask & (1ULL << 63))));
	reg->smax_value = min_t(s64, reg->smax_value, (s64)(t.value | (t.mask & (u64)S64_MAX)));
	reg->umin_value = max_t(u64, reg->umin_value, t.value);
	reg->umax_value = min_t(u64, reg->umax_value, t.value | t.mask);
}

void __update_reg_bounds(struct bpf_reg_state *reg)
{
	__update_reg32_bounds(reg);
	__update_reg64_bounds(reg);
}

/* ---- bounds from bounds ---- */

static void tighten_s32(struct bpf_reg_state *reg, s32 lo, s32 hi)
{
	reg->s32_min_value = max_t(s32, reg->s32_min_value, lo);
	reg->s32_max_value = min_t(s32, reg->s32_max_value, hi);
}

static void tighten_u32(struct bpf_reg_state *reg, u32 lo, u32 hi)
{
	reg->u32_min_value = max_t(u32, reg->u32_min_value, lo);
	reg->u32_max_value = min_t(u32, reg->u32_max_value, hi);
}

// Derives 32-bit bounds from the 64-bit ones, then lets the signed and unsigned 32-bit ranges
// narrow each other. Each conversion is guarded, because a range stays a range only if its ends
// keep their order in the new reading.
static void __reg32_deduce_bounds(struct bpf_reg_state *reg)
{
	// With equal upper halves the low halves run in order: [0x100000010, 0x100000020] gives [0x10,
	// 0x20]. The signed reading needs its own test, since a range crossing from 0x7fffffff to
	// 0x80000000 wraps there.
	if ((reg->umin_value >> 32) == (reg->umax_value >> 32)) {
		tighten_u32(reg, (u32)reg->umin_value, (u32)reg->umax_value);
		if ((s32)reg->umin_value <= (s32)reg->umax_value)
			tighten_s32(reg, (s32)reg->umin_value, (s32)reg->umax_value);
	}
	if ((reg->smin_value >> 32) == (reg->smax_value >> 32)) {
		if ((u32)reg->smin_value <= (u32)reg->smax_value)
			tighten_u32(reg, (u32)reg->smin_value, (u32)reg->smax_value);
		if ((s32)reg->smin_value <= (s32)reg->smax_value)
			tighten_s32(reg, (s32)reg->smin_value, (s32)reg->smax_value);
	}
	/* The low halves form one signed range across a carry into the
	 * upper half. */
	if ((u32)(reg->umax_value >> 32) == (u32)((reg->umin_value >> 32) + 1) && (s32)reg->umin_value < 0 &&
	    (s32)reg->umax_value >= 0)
		tighten_s32(reg, (s32)reg->umin_value, (s32)reg->umax_value);
	// The same carry for signed bounds. For [-16, 16] the upper halves are 0xffffffff and 0; the
	// addition is cut to 32 bits, so they count as neighbours and the low halves give [-16, 16].
	if ((u32)((u64)reg->smax_value >> 32) == (u32)(((u64)reg->smin_value >> 32) + 1) &&
	    (s32)reg->smin_value < 0 && (s32)reg->smax_value >= 0)
		tighten_s32(reg, (s32)reg->smin_value, (s32)reg->smax_value);
	if ((s32)reg->u32_min_value <= (s32)reg->u32_max_value)
		tighten_s32(reg, (s32)reg->u32_min_value, (s32)reg->u32_max_value);
	// Signed bounds of one sign keep their order as unsigned. Otherwise the signed range is two
	// unsigned pieces, one at each end, and the branches below apply when the unsigned range
	// misses one of them.
	if ((u32)reg->s32_min_value <= (u32)reg->s32_max_value) {
		tighten_u32(reg, (u32)reg->s32_min_value, (u32)reg->s32_max_value);
	} else if (reg->u32_max_value < (u32)reg->s32_min_value) {
		// The unsigned range misses the negative piece. From s32 [-16, 16] and u32 [5,
		// 0x90000000], both become [5, 16].
		reg->s32_min_value = (s32)reg->u32_min_value;
		reg->u32_max_value = min_t(u32, reg->u32_max_value, (u32)reg->s32_max_value);
	} else if ((u32)reg->s32_max_value < reg->u32_min_value) {
		// The unsigned range misses the non-negative piece. From s32 [-16, 16] and u32 [0x20,
		// 0xfffffff8], both become [-16, -8]. If it touches both pieces, nothing can be concluded.
		reg->s32_max_value = (s32)reg->u32_max_value;
		reg->u32_min_value = max_t(u32, reg->u32_min_value, (u32)reg->s32_min_value);
	}
}

// The 64-bit counterpart of the signed and unsigned exchange above, with the same three cases.
static void __reg64_deduce_bounds(struct bpf_reg_state *reg)
{
	if ((s64)reg->umin_value <= (s64)reg->umax_value) {
		reg->smin_value = max_t(s64, reg->smin_value, (s64)reg->umin_value);
		reg->smax_value = min_t(s64, reg->smax_value, (s64)reg->umax_value);
	}
	if ((u64)reg->smin_value <= (u64)reg->smax_value) {
		reg->umin_value = max_t(u64, reg->umin_value, (u64)reg->smin_value);
		reg->umax_value = min_t(u64, reg->umax_value, (u64)reg->smax_value);
	} else if (reg->umax_value < (u64)reg->smin_value) {
		reg->smin_value = (s64)reg->umin_value;
		reg->umax_value = min_t(u64, reg->umax_value, (u64)reg->smax_value);
	} else if ((u64)reg->smax_value < reg->umin_value) {
		reg->smax_value = (s64)reg->umax_value;
		reg->umin_value = max_t(u64, reg->umin_value, (u64)reg->smin_value);
	}
}

// Puts the 32-bit limits into the low halves of the 64-bit bounds. A value sharing umin's upper
// half has a low half of at least lo, and any larger upper half gives a larger value. So umin
// 0x100000000 with lo 0x10 becomes 0x100000010, and umax 0x2ffffffff with hi 0x20 becomes
// 0x200000020. If the merged bound is looser, the old one stays.
static void merge_low_halves(struct bpf_reg_state *reg, u32 lo, u32 hi)
{
	u64 new_umin = (reg->umin_value & ~0xffffffffULL) | lo;
	u64 new_umax = (reg->umax_value & ~0xffffffffULL) | hi;
	s64 new_smin = (s64)(((u64)reg->smin_value & ~0xffffffffULL) | lo);
	s64 new_smax = (s64)(((u64)reg->smax_value & ~0xffffffffULL) | hi);

	reg->umin_value = max_t(u64, reg->umin_value, new_umin);
	reg->umax_value = min_t(u64, reg->umax_value, new_umax);
	reg->smin_value = max_t(s64, reg->smin_value, new_smin);
	reg->smax_value = min_t(s64, reg->smax_value, new_smax);
}

static void __reg_deduce_mixed_bounds(struct bpf_reg_state *reg)
{
	merge_low_halves(reg, reg->u32_min_value, reg->u32_max_value);
	// lo and hi are read as unsigned low halves, so signed bounds qualify only when both have the
	// same sign.
	if ((u32)reg->s32_min_value <= (u32)reg->s32_max_value)
		merge_low_halves(reg, (u32)reg->s32_min_value, (u32)reg->s32_max_value);
	/* A non-negative 32-bit value inside the signed 32-bit range is its
	 * own 64-bit value. */
	if (reg->s32_min_value >= 0 && reg->smin_value >= S32_MIN && reg->smax_value <= S32_MAX) {
		reg->smin_value = reg->s32_min_value;
		reg->smax_value = reg->s32_max_value;
		reg->umin_value = (u64)reg->s32_min_value;
		reg->umax_value = (u64)reg->s32_max_value;
		// The one deduction step that also writes var_off. For [3, 10] tnum_range leaves only the
		// low four bits unknown, so all upper bits become known zeros.
		reg->var_off = tnum_intersect(reg->var_off, tnum_range((u64)reg->smin_value, (u64)reg->smax_value));
	}
}

static void __reg_deduce_bounds(struct bpf_reg_state *reg)
{
	__reg32_deduce_bounds(reg);
	__reg64_deduce_bounds(reg);
	__reg_deduce_mixed_bounds(reg);
}

/* ---- bits from bounds ---- */

static void __reg_bound_offset(struct bpf_reg_state *reg)
{
	// The 64-bit range is applied first, then the 32-bit range refines the low half of that
	// result. The two halves are joined again, so knowledge of the upper bits is kept.
	struct tnum var64_off = tnum_intersect(reg->var_off, tnum_range(reg->umin_value, reg->umax_value));
	struct tnum var32_off =
		tnum_intersect(tnum_subreg(var64_off), tnum_range(reg->u32_min_value, reg->u32_max_value));

	reg->var_off = tnum_or(tnum_clear_subreg(var64_off), var32_off);
}

// Call this after changing some of the facts and before relying on the others. It only tightens,
// so facts that no longer hold must be widened first.
void reg_bounds_sync(struct bpf_reg_state *reg)
{
	__update_reg_bounds(reg);
	__reg_deduce_bounds(reg);
	// Repeated because the last step of a pass changes 64-bit bounds that the first step of the
	// next can use. The count is fixed; it does not loop until nothing changes.
	__reg_deduce_bounds(reg);
	__reg_deduce_bounds(reg);
	__reg_bound_offset(reg);
	// The improved bits may tighten the bounds once more. An odd value in [4, 7] gets value 5 and
	// mask 2 from __reg_bound_offset, and this call then raises umin from 4 to 5.
	__update_reg_bounds(reg);
}

// Tests that each range is non-empty and that known bits agree with the bounds. The return value
// does not tell a consistent register from a repaired one: a violation gives -EFAULT only under
// test_reg_invariants.
int reg_bounds_sanity_check(struct bpf_verifier_env *env, struct bpf_reg_state *reg, const char *ctx)
{
	const char *msg;

	if (reg->umin_value > reg->umax_value || reg->smin_value > reg->smax_value ||
	    reg->u32_min_value > reg->u32_max_value || reg->s32_min_value > reg->s32_max_value) {
		msg = "range bounds violation";
		goto out;
	}
	if (tnum_is_const(reg->var_off)) {
		u64 uval = reg->var_off.value;
		s64 sval = (s64)uval;

		if (reg->umin_value != uval || reg->umax_value != uval || reg->smin_value != sval ||
		    reg->smax_value != sval) {
			msg = "const tnum out of sync with range bounds";
			goto out;
		}
	}
	// Tested separately because the low half can be fully known while the upper half is not.
	if (tnum_subreg_is_const(reg->var_off)) {
		u32 uval32 = (u32)tnum_subreg(reg->var_off).value;
		s32 sval32 = (s32)uval32;

		if (reg->u32_min_value != uval32 || reg->u32_max_value != uval32 || reg->s32_min_value != sval32 ||
		    reg->s32_max_value != sval32) {
			msg = "const subreg tnum out of sync with range bounds";
			goto out;
		}
	}
	return 0;
out:
	verbose(env,
		"REG INVARIANTS VIOLATION (%s): %s u64=[%#llx, %#llx] s64=[%#llx, %#llx] u32=[%#x, %#x] s32=[%#x, %#x] var_off=(%#llx, %#llx)\n",
		ctx, msg, reg->umin_value, reg->umax_value, (u64)reg->smin_value, (u64)reg->smax_value,
		reg->u32_min_value, reg->u32_max_value, (u32)reg->s32_min_value, (u32)reg->s32_max_value,
		reg->var_off.value, reg->var_off.mask);
	if (env->test_reg_invariants)
		return -EFAULT;
	// Gives up all eight bounds but leaves var_off, type and ids as they were.
	__mark_reg_unbounded(reg);
	return 0;
}

/* ---- truncation ---- */

void coerce_reg_to_size(struct bpf_reg_state *reg, int size)
{
	u64 mask = (1ULL << (size * 8)) - 1;

	reg->var_off = tnum_cast(reg->var_off, (u8)size);
	// Bounds that agree above the mask keep their order when cut: for one byte, [0x1203, 0x1207]
	// becomes [3, 7]. With [0x12fe, 0x1301] the low byte wraps, so only [0, 0xff] holds.
	if ((reg->umin_value & ~mask) == (reg->umax_value & ~mask)) {
		reg->umin_value &= mask;
		reg->umax_value &= mask;
	} else {
		reg->umin_value = 0;
		reg->umax_value = mask;
	}
	// The result is zero-extended from at most four bytes, so it is never negative and the signed
	// bounds equal the unsigned ones.
	reg->smin_value = (s64)reg->umin_value;
	reg->smax_value = (s64)reg->umax_value;
	// The 32-bit bounds still describe the value before truncation. They are dropped for one or
	// two bytes and rebuilt by the sync; a four-byte cut leaves the low half, and so these bounds,
	// valid.
	if (size < 4)
		__mark_reg32_unbounded(reg);
	reg_bounds_sync(reg);
}

// Moves the value's sign bit to bit 63, then shifts back arithmetically: 0xff with size 1 is
// shifted by 56 and returns as -1. size must be 1 to 8.
static s64 sext(u64 v, int size)
{
	int shift = 64 - size * 8;

	return (s64)(v << shift) >> shift;
}

// The fallback when the sign is not settled. Signed bounds take the limits of the narrow type, but
// the unsigned ones must stay full, since a negative result is a huge unsigned number.
static void set_sext64_default_val(struct bpf_reg_state *reg, int size)
{
	if (size == 1) {
		reg->smin_value = reg->s32_min_value = S8_MIN;
		reg->smax_value = reg->s32_max_value = S8_MAX;
	} else if (size == 2) {
		reg->smin_value = reg->s32_min_value = S16_MIN;
		reg->smax_value = reg->s32_max_value = S16_MAX;
	} else {
		reg->smin_value = reg->s32_min_value = S32_MIN;
		reg->smax_value = reg->s32_max_value = S32_MAX;
	}
	reg->umin_value = reg->u32_min_value = 0;
	reg->umax_value = U64_MAX;
	reg->u32_max_value = U32_MAX;
	reg->var_off = tnum_unknown;
}

// Sign-extends the low size bytes to 64 bits and sets all bounds itself, without a sync. size must
// be below 8 because of the shifts by size * 8.
void coerce_reg_to_size_sx(struct bpf_reg_state *reg, int size)
{
	u64 top_smax, top_smin;
	s64 lo, hi, a, b;

	if (tnum_is_const(reg->var_off)) {
		s64 v = sext(reg->var_off.value, size);

		reg->var_off = tnum_const((u64)v);
		reg->smin_value = reg->smax_value = v;
		reg->umin_value = reg->umax_value = (u64)v;
		reg->s32_min_value = reg->s32_max_value = (s32)v;
		reg->u32_min_value = reg->u32_max_value = (u32)v;
		return;
	}
	top_smax = (u64)reg->smax_value >> (size * 8);
	top_smin = (u64)reg->smin_value >> (size * 8);
	// Equal upper parts mean that the bytes being kept do not wrap between the two bounds.
	if (top_smax == top_smin) {
		a = sext((u64)reg->smax_value, size);
		b = sext((u64)reg->smin_value, size);
		hi = max(a, b);
		lo = min(a, b);
		// Both ends must also have the same sign. For one byte, [0x70, 0x90] extends to 112 and
		// -112, yet 0x80 inside it becomes -128, outside [-112, 112]. By contrast [0x81, 0x83]
		// gives the valid [-127, -125].
		if ((hi >= 0) == (lo >= 0)) {
			reg->smin_value = lo;
			reg->s32_min_value = (s32)lo;
			reg->umin_value = (u64)lo;
			reg->u32_min_value = (u32)lo;
			reg->smax_value = hi;
			reg->s32_max_value = (s32)hi;
			reg->umax_value = (u64)hi;
			reg->u32_max_value = (u32)hi;
			reg->var_off = tnum_range((u64)lo, (u64)hi);
			return;
		}
	}
	set_sext64_default_val(reg, size);
}

// The 32-bit form, for a size of 1 or 2. The 64-bit bounds are not updated, so they stay stale
// until something like zext_32_to_64 rewrites them.
void coerce_subreg_to_size_sx(struct bpf_reg_state *reg, int size)
{
	u32 top_smax, top_smin;
	s32 lo, hi, a, b;

	if (tnum_is_const(reg->var_off)) {
		s64 v = sext(reg->var_off.value, size);

		// The constant is extended through all 64 bits here, whereas the range paths below leave
		// the upper half of var_off zero.
		reg->var_off = tnum_const((u64)v);
		reg->s32_min_value = reg->s32_max_value = (s32)v;
		reg->u32_min_value = reg->u32_max_value = (u32)v;
		return;
	}
	top_smax = (u32)reg->s32_max_value >> (size * 8);
	top_smin = (u32)reg->s32_min_value >> (size * 8);
	if (top_smax == top_smin) {
		a = (s32)sext((u64)(u32)reg->s32_max_value, size);
		b = (s32)sext((u64)(u32)reg->s32_min_value, size);
		hi = max(a, b);
		lo = min(a, b);
		if ((hi >= 0) == (lo >= 0)) {
			reg->s32_min_value = lo;
			reg->u32_min_value = (u32)lo;
			reg->s32_max_value = hi;
			reg->u32_max_value = (u32)hi;
			// The range is built from the sign-extended ends and then cut to its low half, so
			// negative values do not leave ones in the upper bits.
			reg->var_off = tnum_subreg(tnum_range((u64)(s64)lo, (u64)(s64)hi));
			return;
		}
	}
	if (size == 1) {
		reg->s32_min_value = S8_MIN;
		reg->s32_max_value = S8_MAX;
	} else {
		reg->s32_min_value = S16_MIN;
		reg->s32_max_value = S16_MAX;
	}
	reg->u32_min_value = 0;
	reg->u32_max_value = U32_MAX;
	reg->var_off = tnum_subreg(tnum_unknown);
}

static void __reg_assign_32_into_64(struct bpf_reg_state *reg)
{
	reg->umin_value = reg->u32_min_value;
	reg->umax_value = reg->u32_max_value;
	// Zero extension turns a negative 32-bit value into a large positive one: -1 becomes
	// 4294967295. The signed bounds can therefore be copied only when both are non-negative;
	// otherwise [0, U32_MAX] is used.
	if (reg->s32_min_value >= 0 && reg->s32_max_value >= 0) {
		reg->smin_value = reg->s32_min_value;
		reg->smax_value = reg->s32_max_value;
	} else {
		reg->smin_value = 0;
		reg->smax_value = U32_MAX;
	}
}

// Clears the upper half and replaces all 64-bit bounds from the 32-bit ones, which must be correct
// beforehand. No sync is done here.
void zext_32_to_64(struct bpf_reg_state *reg)
{
	reg->var_off = tnum_subreg(reg->var_off);
	__reg_assign_32_into_64(reg);
}

// Prints a bound only if it is tighter than the type's limit. When neither is, the value is
// reported as unknown.
void verbose_invalid_scalar(struct bpf_verifier_env *env, struct bpf_reg_state *reg, s32 minval, s32 maxval,
			    const char *ctx, const char *reg_name)
{
	bool unknown = true;

	verbose(env, "%s the register %s has", ctx, reg_name);
	if (reg->smin_value != S64_MIN) {
		verbose(env, " smin=%lld", reg->smin_value);
		unknown = false;
	}
	if (reg->smax_value != S64_MAX) {
		verbose(env, " smax=%lld", reg->smax_value);
		unknown = false;
	}
	if (unknown)
		verbose(env, " unknown scalar value");
	verbose(env, " should have been in [%d, %d]\n", minval, maxval);
}

/* ---- kinds ---- */

const char *reg_type_str(struct bpf_verifier_env *env, u32 type)
{
	// Indexed by base type, so the entries must stay in the order of the register type
	// enumeration.
	static const char *const names[__BPF_REG_TYPE_MAX] = {
		"?", "scalar", "ctx", "map_ptr", "map_value", "map_key", "fp", "pkt_meta", "pkt", "pkt_end",
		"flow_keys", "sock", "sock_common", "tcp_sock", "tp_buffer", "xdp_sock", "ptr_", "mem", "arena",
		"buf", "func", "dynptr_ptr",
	};
	static const struct {
		u32 flag;
		const char *prefix;
	} prefixes[] = {
		{MEM_RDONLY, "rdonly_"}, {MEM_RINGBUF, "ringbuf_"}, {MEM_USER, "user_"},	       {MEM_PERCPU, "percpu_"},
		{MEM_RCU, "rcu_"},	 {PTR_UNTRUSTED, "untrusted_"}, {PTR_TRUSTED, "trusted_"},
	};
	u32 base = base_type(type);
	const char *name = base < __BPF_REG_TYPE_MAX ? names[base] : "?";
	// All seven prefixes together take 49 characters, so they fit; recheck the size when adding
	// one, as strlcat would cut the text.
	char prefix[64] = "";

	for (const auto &p : prefixes)
		if (type & p.flag)
			strlcat(prefix, p.prefix, sizeof(prefix));
	snprintf(env->tmp_str_buf, sizeof(env->tmp_str_buf), "%s%s%s", prefix, name,
		 !(type & PTR_MAYBE_NULL) ? "" : base == PTR_TO_BTF_ID ? "or_null_" : "_or_null");
	return env->tmp_str_buf;
}

bool type_may_be_null(u32 type) { return type & PTR_MAYBE_NULL; }

// Only a scalar known to be zero counts; a pointer that may be null does not.
bool register_is_null(const struct bpf_reg_state *reg)
{
	return reg->type == SCALAR_VALUE && tnum_equals_const(reg->var_off, 0);
}

// Anything but a scalar counts, even an uninitialised register. With allow_ptr_leaks the answer is
// false for every register. regno is not range-checked.
bool is_pointer_value(struct bpf_verifier_env *env, int regno)
{
	return !env->allow_ptr_leaks && cur_regs(env)[regno].type != SCALAR_VALUE;
}

bool reg_is_pkt_pointer(const struct bpf_reg_state *reg)
{
	return base_type(reg->type) == PTR_TO_PACKET || base_type(reg->type) == PTR_TO_PACKET_META;
}

bool reg_is_pkt_pointer_any(const struct bpf_reg_state *reg)
{
	return reg_is_pkt_pointer(reg) || base_type(reg->type) == PTR_TO_PACKET_END;
}

// Asks for agreement between the bits and both pairs of bounds, so a register whose facts have
// drifted apart is not taken for a constant.
bool tnum_is_const_reg(const struct bpf_reg_state *reg, bool subreg32)
{
	if (subreg32)
		return tnum_subreg_is_const(reg->var_off) && reg->s32_min_value == reg->s32_max_value &&
		       reg->u32_min_value == reg->u32_max_value;
	return tnum_is_const(reg->var_off) && reg->smin_value == reg->smax_value &&
	       reg->umin_value == reg->umax_value;
}

/* A register copy takes everything but the destination's place in the
 * liveness chain. */
void copy_register_state(struct bpf_reg_state *dst, const struct bpf_reg_state *src)
{
	// Saved first because the structure assignment overwrites them. Everything else is copied,
	// including subreg_def and precise.
	struct bpf_reg_state *parent = dst->parent;
	enum bpf_reg_liveness live = dst->live;

	*dst = *src;
	dst->parent = parent;
	dst->live = live;
}

/* Copies of one unknown scalar share an id, so that what a comparison
 * learns of one holds for all. */
void assign_scalar_id_before_mov(struct bpf_verifier_env *env, struct bpf_reg_state *src_reg)
{
	if (src_reg->type != SCALAR_VALUE)
		return;
	if (src_reg->id & BPF_ADD_CONST) {
		/* A second constant delta cannot be stacked on the first. */
		src_reg->id = 0;
		src_reg->off = 0;
	}
	// A constant needs no id, since its value is already known exactly. Zero means no id, hence
	// the increment before use.
	if (!src_reg->id && !tnum_is_const(src_reg->var_off))
		src_reg->id = ++env->id_gen;
}

// Tells whether an operand is used at full width, which decides the kind of read mark and whether
// a write leaves a pending zero extension.
bool is_reg64(const struct bpf_insn *insn, u32 regno, const struct bpf_reg_state *reg, enum reg_arg_type t)
{
	const u8 code = insn->code, op = BPF_OP(code);

	switch (BPF_CLASS(code)) {
	case BPF_JMP:
		if (op == BPF_EXIT)
			return true;
		if (op == BPF_CALL) {
			/* A callee takes its arguments as they are; a helper's
			 * are checked as 64-bit values, and its result is
			 * marked separately. */
			if (insn->src_reg == BPF_PSEUDO_CALL)
				return false;
			return t == SRC_OP;
		}
		return true;
	case BPF_ALU64:
		// A byte swap of 16 or 32 bits yields a narrow result even in the 64-bit class; the next
		// case is its mirror, a 64-bit swap in the 32-bit class.
		return !(op == BPF_END && (insn->imm == 16 || insn->imm == 32));
	case BPF_ALU:
		return op == BPF_END && insn->imm == 64;
	case BPF_JMP32:
		return false;
	case BPF_LDX:
		if (t == SRC_OP)
			return true;
		// A load fills the whole register if it is eight bytes wide or sign-extends; other loads
		// define only the low half.
		return BPF_SIZE(code) == BPF_DW || BPF_MODE(code) == BPF_MEMSX;
	case BPF_STX:
		// A pointer operand, such as the address, is read whole whatever the store's size. Only a
		// scalar's width follows the access size.
		if (t == SRC_OP && reg && reg->type != SCALAR_VALUE)
			return true;
		return BPF_SIZE(code) == BPF_DW;
	case BPF_LD:
		// These packet loads read their source at full width but produce a 32-bit result.
		if (BPF_MODE(code) == BPF_ABS || BPF_MODE(code) == BPF_IND)
			return t == SRC_OP;
		return true;
	default:
		return true;
	}
}

/* The instruction that last wrote only the low half of reg must clear the
 * upper half where the processor does not: a 64-bit reader relies on it. */
void mark_insn_zext(struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	if (!reg->subreg_def)
		return;
	// subreg_def holds the instruction index plus one, so that zero can mean none: a write at
	// instruction 7 is stored as 8. Clearing it afterwards drops the settled request.
	env->insn_aux_data[reg->subreg_def - 1].zext_dst = true;
	reg->subreg_def = 0;
}

// Check an instruction's sources before its destination. When both are the same register, the
// write mark would otherwise screen the read from the checkpoints, and DST_OP would already have
// discarded the value.
int __check_reg_arg(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno, enum reg_arg_type t)
{
	const struct bpf_insn *insn = env->prog->insnsi + env->insn_idx;
	struct bpf_reg_state *reg;
	bool rw64;

	if (regno >= MAX_BPF_REG) {
		verbose(env, "R%d is invalid\n", regno);
		return -EINVAL;
	}
	mark_reg_scratched(env, regno);
	reg = &regs[regno];
	rw64 = is_reg64(insn, regno, reg, t);
	if (t == SRC_OP) {
		if (reg->type == NOT_INIT) {
			verbose(env, "R%d !read_ok\n", regno);
			return -EACCES;
		}
		/* The frame pointer is the same in every state. */
		if (regno == BPF_REG_FP)
			return 0;
		// Reading all 64 bits makes the zero extension of an earlier narrow write necessary; a
		// 32-bit read leaves it pending.
		if (rw64)
			mark_insn_zext(env, reg);
		return mark_reg_read(env, reg, reg->parent, rw64 ? REG_LIVE_READ64 : REG_LIVE_READ32);
	}
	if (regno == BPF_REG_FP) {
		verbose(env, "frame pointer is read only\n");
		return -EACCES;
	}
	// Adds to the existing marks rather than replacing them, so a read already recorded stays.
	// From now on mark_reg_read stops at this register.
	reg->live = (enum bpf_reg_liveness)(reg->live | REG_LIVE_WRITTEN);
	reg->subreg_def = rw64 ? 0 : (s32)env->insn_idx + 1;
	// Other kinds of write keep the old value in place for the caller to replace.
	if (t == DST_OP)
		mark_reg_unknown(env, regs, regno);
	return 0;
}

int check_reg_arg(struct bpf_verifier_env *env, u32 regno, enum reg_arg_type t)
{
	return __check_reg_arg(env, cur_regs(env), regno, t);
}

// A register with a ref_obj_id qualifies whatever its flags say. Without one, it needs a positive
// flag and none of the excluded ones; MEM_RCU is excluded here and handled by is_rcu_reg.
bool is_trusted_reg(const struct bpf_reg_state *reg)
{
	if (reg->ref_obj_id)
		return true;
	return (reg->type & (PTR_TRUSTED | MEM_ALLOC)) && !(reg->type & (BPF_UNSAFE_PTR_FLAGS | MEM_RCU));
}

bool is_rcu_reg(const struct bpf_reg_state *reg)
{
	return (reg->type & MEM_RCU) && !(reg->type & BPF_UNSAFE_PTR_FLAGS);
}
