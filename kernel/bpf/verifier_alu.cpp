/* Arithmetic: the encoding checks of the ALU classes, moves, the scalar
 * operations on tracked bits and bounds, and pointer arithmetic with the
 * guards that keep a mispredicted path from moving a pointer outside its
 * object. */
#include "verifier_internal.h"

#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/string.h>

// Checks one arithmetic instruction against the tracked register states and rewrites the
// destination's state to cover its possible results. check_alu_op is the entry: it checks the
// encoding, sends moves to check_mov and most other operations to adjust_reg_min_max_vals, which
// picks the scalar or the pointer route by the operand types. The scalar helpers update known
// bits, 64-bit bounds and 32-bit bounds side by side, and reg_bounds_sync runs once they are done.
// The pointer route calls sanitize_ptr_alu before and after the move, and the negative codes here
// travel from those guards to sanitize_err, which turns them into a message and -EACCES.
enum {
	REASON_BOUNDS = -1,
	REASON_TYPE = -2,
	REASON_PATHS = -3,
	REASON_LIMIT = -4,
	REASON_STACK = -5,
};

// Links the two sanitize_ptr_alu calls made for one instruction. The first call keeps its
// provisional state and limit in aux, and the second derives the final limit from them and writes
// the instruction's own aux data. It must start zeroed, because a nonzero alu_state counts as an
// earlier decision.
struct bpf_sanitize_info {
	struct bpf_insn_aux_data aux;
	// True when the pointer moves to lower addresses, by adding a negative offset or subtracting a
	// non-negative one. The first call sets it and both read it, so that both limits are measured
	// on the same side.
	bool mask_to_left;
};

/* ---- scalar operations ---- */

/* [min, max] + [lo, hi], or the whole type when either end wraps. */
template <typename T> static void add_range(T &min, T &max, T lo, T hi)
{
	T new_min, new_max;

	// Both ends go to temporaries first, so that min and max change together. As u32, [1,
	// 0xffffffff] + [1, 1] wraps at the top end; [2, 0] would be no range at all, so the result is
	// [0, 0xffffffff].
	if (check_add_overflow(min, lo, &new_min) || check_add_overflow(max, hi, &new_max)) {
		min = type_min<T>();
		max = type_max<T>();
	} else {
		min = new_min;
		max = new_max;
	}
}

/* [min, max] - [lo, hi], or the whole type when either end wraps. */
template <typename T> static void sub_range(T &min, T &max, T lo, T hi)
{
	T new_min, new_max;

	// The smallest result takes away the largest subtrahend, and the largest result the smallest.
	// [10, 20] - [3, 5] gives [5, 17], while as u32 [2, 20] - [3, 5] wraps at 2 - 5 and falls back
	// to the whole type.
	if (check_sub_overflow(min, hi, &new_min) || check_sub_overflow(max, lo, &new_max)) {
		min = type_min<T>();
		max = type_max<T>();
	} else {
		min = new_min;
		max = new_max;
	}
}

// The four ranges are added separately, so a wrap in the 32-bit view does not cost the 64-bit view
// its bounds. A 32-bit add takes the same steps, and adjust_scalar_min_max_vals cuts off the upper
// half afterwards.
void scalar_add(struct bpf_reg_state *dst, struct bpf_reg_state *src, bool alu32)
{
	(void)alu32;
	add_range(dst->s32_min_value, dst->s32_max_value, src->s32_min_value, src->s32_max_value);
	add_range(dst->u32_min_value, dst->u32_max_value, src->u32_min_value, src->u32_max_value);
	add_range(dst->smin_value, dst->smax_value, src->smin_value, src->smax_value);
	add_range(dst->umin_value, dst->umax_value, src->umin_value, src->umax_value);
	dst->var_off = tnum_add(dst->var_off, src->var_off);
}

static void scalar_sub(struct bpf_reg_state *dst, struct bpf_reg_state *src)
{
	sub_range(dst->s32_min_value, dst->s32_max_value, src->s32_min_value, src->s32_max_value);
	sub_range(dst->u32_min_value, dst->u32_max_value, src->u32_min_value, src->u32_max_value);
	sub_range(dst->smin_value, dst->smax_value, src->smin_value, src->smax_value);
	sub_range(dst->umin_value, dst->umax_value, src->umin_value, src->umax_value);
	dst->var_off = tnum_sub(dst->var_off, src->var_off);
}

static void scalar_mul(struct bpf_reg_state *dst, struct bpf_reg_state *src)
{
	dst->var_off = tnum_mul(dst->var_off, src->var_off);
	// Two factors of at most 0xffff give at most 0xfffe0001, which fits in u32, so the bounds can
	// be multiplied end by end. A larger or possibly negative factor could wrap. The 64-bit part
	// below uses U32_MAX in the same way.
	if (dst->s32_min_value < 0 || src->s32_min_value < 0 || dst->u32_max_value > 0xffff ||
	    src->u32_max_value > 0xffff) {
		__mark_reg32_unbounded(dst);
	} else {
		dst->u32_min_value *= src->u32_min_value;
		dst->u32_max_value *= src->u32_max_value;
		// A product can fit unsigned and still lie past the signed range: 0xffff * 0xffff is above
		// S32_MAX, so the signed bounds are given up and the unsigned ones stay.
		if (dst->u32_max_value > S32_MAX) {
			dst->s32_min_value = S32_MIN;
			dst->s32_max_value = S32_MAX;
		} else {
			dst->s32_min_value = (s32)dst->u32_min_value;
			dst->s32_max_value = (s32)dst->u32_max_value;
		}
	}
	if (dst->smin_value < 0 || src->smin_value < 0 || dst->umax_value > U32_MAX || src->umax_value > U32_MAX) {
		__mark_reg64_unbounded(dst);
	} else {
		dst->umin_value *= src->umin_value;
		dst->umax_value *= src->umax_value;
		if (dst->umax_value > S64_MAX) {
			dst->smin_value = S64_MIN;
			dst->smax_value = S64_MAX;
		} else {
			dst->smin_value = (s64)dst->umin_value;
			dst->smax_value = (s64)dst->umax_value;
		}
	}
}

/* The signed bounds of a bitwise result follow the unsigned ones when
 * those do not straddle the sign. */
static void signed_from_unsigned32(struct bpf_reg_state *dst)
{
	// The cast ends stay in order unless the range crosses 0x80000000. [0x7fffffff, 0x80000000]
	// would run from S32_MAX down to S32_MIN and gets the full signed range, while [0x80000000,
	// 0x80000001] becomes two ordered negative ends.
	if ((s32)dst->u32_min_value <= (s32)dst->u32_max_value) {
		dst->s32_min_value = (s32)dst->u32_min_value;
		dst->s32_max_value = (s32)dst->u32_max_value;
	} else {
		dst->s32_min_value = S32_MIN;
		dst->s32_max_value = S32_MAX;
	}
}

static void signed_from_unsigned64(struct bpf_reg_state *dst)
{
	if ((s64)dst->umin_value <= (s64)dst->umax_value) {
		dst->smin_value = (s64)dst->umin_value;
		dst->smax_value = (s64)dst->umax_value;
	} else {
		dst->smin_value = S64_MIN;
		dst->smax_value = S64_MAX;
	}
}

enum bitop { BIT_AND, BIT_OR, BIT_XOR };

// Expects dst->var_off to hold the result of the operation already, while the u32 bounds of dst
// are still those of the operand. scalar_bitop relies on the same order for the 64-bit bounds.
static void scalar32_bitop(struct bpf_reg_state *dst, struct bpf_reg_state *src, enum bitop op)
{
	bool src_known = tnum_subreg_is_const(src->var_off), dst_known = tnum_subreg_is_const(dst->var_off);
	struct tnum var32 = tnum_subreg(dst->var_off);

	if (src_known && dst_known) {
		__mark_reg32_known(dst, var32.value);
		return;
	}
	switch (op) {
	case BIT_AND:
		// Bits known to be 1 in the result give its least value, and an AND cannot exceed either
		// operand. An unknown value in [0, 0xff] masked with 0x0f gets [0, 0x0f].
		dst->u32_min_value = (u32)var32.value;
		dst->u32_max_value = min(dst->u32_max_value, src->u32_max_value);
		break;
	case BIT_OR:
		// An OR is not below either operand, and its greatest value has the unknown bits all set.
		// For [4, 7] | 8 the result has value 12 and mask 3, which gives [8, 15] here.
		dst->u32_min_value = max(dst->u32_min_value, src->u32_min_value);
		dst->u32_max_value = (u32)(var32.value | var32.mask);
		break;
	case BIT_XOR:
		// XOR can move a value up or down, so the old bounds are of no use and both ends come from
		// the tracked bits.
		dst->u32_min_value = (u32)var32.value;
		dst->u32_max_value = (u32)(var32.value | var32.mask);
		break;
	}
	signed_from_unsigned32(dst);
}

static void scalar_bitop(struct bpf_reg_state *dst, struct bpf_reg_state *src, enum bitop op)
{
	bool src_known = tnum_is_const(src->var_off), dst_known = tnum_is_const(dst->var_off);

	if (src_known && dst_known) {
		__mark_reg_known(dst, dst->var_off.value);
		return;
	}
	switch (op) {
	case BIT_AND:
		dst->umin_value = dst->var_off.value;
		dst->umax_value = min(dst->umax_value, src->umax_value);
		break;
	case BIT_OR:
		dst->umin_value = max(dst->umin_value, src->umin_value);
		dst->umax_value = dst->var_off.value | dst->var_off.mask;
		break;
	case BIT_XOR:
		dst->umin_value = dst->var_off.value;
		dst->umax_value = dst->var_off.value | dst->var_off.mask;
		break;
	}
	signed_from_unsigned64(dst);
	__update_reg64_bounds(dst);
}

static void shl32_unsigned(struct bpf_reg_state *dst, u64 umin_val, u64 umax_val)
{
	// The bounds are kept when the largest shift loses no bit of the largest value. For a shift of
	// 4 the limit is 1 << 27, which becomes 0x80000000 and still fits. Counts above 31 arrive from
	// scalar_lsh, and testing them first keeps 31 - umax_val from wrapping.
	if (umax_val > 31 || dst->u32_max_value > 1ULL << (31 - umax_val)) {
		dst->u32_min_value = 0;
		dst->u32_max_value = U32_MAX;
	} else {
		dst->u32_min_value <<= umin_val;
		dst->u32_max_value <<= umax_val;
	}
}

static void scalar32_lsh(struct bpf_reg_state *dst, struct bpf_reg_state *src)
{
	u32 a = src->u32_min_value, b = src->u32_max_value;
	struct tnum subreg = tnum_subreg(dst->var_off);

	dst->s32_min_value = S32_MIN;
	dst->s32_max_value = S32_MAX;
	shl32_unsigned(dst, a, b);
	// Shifting by a alone is enough because is_safe_to_compute_dst_reg_range lets through constant
	// counts only, so a and b are equal. The outer tnum_subreg drops the bits pushed past bit 31.
	dst->var_off = tnum_subreg(tnum_lshift(subreg, (u8)a));
	__mark_reg64_unbounded(dst);
	__update_reg32_bounds(dst);
}

static void scalar_lsh(struct bpf_reg_state *dst, struct bpf_reg_state *src)
{
	u64 a = src->umin_value, b = src->umax_value;

	// A shift by 32 moves the low half, sign bit included, into the upper half, so non-negative
	// s32 bounds carry over: a maximum of 5 becomes 5 << 32. They must be read before they are
	// reset below.
	if (a == 32 && b == 32 && dst->s32_max_value >= 0)
		dst->smax_value = (s64)dst->s32_max_value << 32;
	else
		dst->smax_value = S64_MAX;
	if (a == 32 && b == 32 && dst->s32_min_value >= 0)
		dst->smin_value = (s64)dst->s32_min_value << 32;
	else
		dst->smin_value = S64_MIN;
	// The caller admits counts below 64 here, so 63 - b does not wrap. For b = 8 the limit is 1 <<
	// 55, which becomes 1 << 63 and still fits in u64.
	if (dst->umax_value > 1ULL << (63 - b)) {
		dst->umin_value = 0;
		dst->umax_value = U64_MAX;
	} else {
		dst->umin_value <<= a;
		dst->umax_value <<= b;
	}
	shl32_unsigned(dst, a, b);
	dst->s32_min_value = S32_MIN;
	dst->s32_max_value = S32_MAX;
	dst->var_off = tnum_lshift(dst->var_off, (u8)a);
	__update_reg_bounds(dst);
}

static void scalar32_rsh(struct bpf_reg_state *dst, struct bpf_reg_state *src)
{
	struct tnum subreg = tnum_subreg(dst->var_off);
	u32 a = src->u32_min_value, b = src->u32_max_value;

	dst->s32_min_value = S32_MIN;
	dst->s32_max_value = S32_MAX;
	// Only the low half is shifted, since a 32-bit shift fills with zeros and bits from 32 up must
	// not move into the result.
	dst->var_off = tnum_rshift(subreg, (u8)a);
	// The least value pairs with the largest count and the greatest with the smallest: [16, 64] >>
	// 2 gives [4, 16]. The signed bounds were dropped because a negative value turns non-negative
	// under a nonzero logical shift.
	dst->u32_min_value >>= b;
	dst->u32_max_value >>= a;
	__mark_reg64_unbounded(dst);
	__update_reg32_bounds(dst);
}

static void scalar_rsh(struct bpf_reg_state *dst, struct bpf_reg_state *src)
{
	u64 a = src->umin_value, b = src->umax_value;

	dst->smin_value = S64_MIN;
	dst->smax_value = S64_MAX;
	dst->var_off = tnum_rshift(dst->var_off, (u8)a);
	dst->umin_value >>= b;
	dst->umax_value >>= a;
	// Bits of the upper half move into the lower 32, so the old 32-bit bounds say nothing about
	// the result. They have to go before __update_reg_bounds, or stale limits would enter it.
	__mark_reg32_unbounded(dst);
	__update_reg_bounds(dst);
}

static void scalar32_arsh(struct bpf_reg_state *dst, struct bpf_reg_state *src)
{
	u32 a = src->u32_min_value;

	// An arithmetic shift keeps sign and order, so both signed ends are shifted by the one
	// constant count: [-8, 12] >> 2 is [-2, 3]. The unsigned bounds are dropped, because negative
	// values fill with ones from the top.
	dst->s32_min_value = dst->s32_min_value >> a;
	dst->s32_max_value = dst->s32_max_value >> a;
	dst->var_off = tnum_arshift(tnum_subreg(dst->var_off), (u8)a, 32);
	dst->u32_min_value = 0;
	dst->u32_max_value = U32_MAX;
	__mark_reg64_unbounded(dst);
	__update_reg32_bounds(dst);
}

static void scalar_arsh(struct bpf_reg_state *dst, struct bpf_reg_state *src)
{
	u64 a = src->umin_value;

	dst->smin_value >>= a;
	dst->smax_value >>= a;
	// The last argument is the width, which fixes the sign bit to copy: bit 63 here, bit 31 in
	// scalar32_arsh.
	dst->var_off = tnum_arshift(dst->var_off, (u8)a, 64);
	dst->umin_value = 0;
	dst->umax_value = U64_MAX;
	__mark_reg32_unbounded(dst);
	__update_reg_bounds(dst);
}

/* A register known to be -1 or 0 (a sign mask) is split in two paths, so
 * that AND and OR with a constant stay exact. */
static int maybe_fork_scalars(struct bpf_verifier_env *env, struct bpf_insn *insn, struct bpf_reg_state *dst)
{
	struct bpf_verifier_state *branch;
	struct bpf_reg_state *regs;
	bool alu32;

	if (dst->smin_value == -1 && dst->smax_value == 0)
		alu32 = false;
	else if (dst->s32_min_value == -1 && dst->s32_max_value == 0)
		alu32 = true;
	else
		return 0;
	// The queued path runs this same instruction again with the register at 0, while the current
	// one goes on with -1. Neither value matches the [-1, 0] test above, so the instruction does
	// not fork again. For r1 &= 8 the paths end with exactly 0 and exactly 8, not with a range
	// between them.
	branch = push_stack(env, (int)env->insn_idx, (int)env->insn_idx, false);
	if (IS_ERR(branch))
		return (int)PTR_ERR(branch);
	regs = branch->frame[branch->curframe]->regs;
	if (alu32) {
		__mark_reg32_known(&regs[insn->dst_reg], 0);
		__mark_reg32_known(dst, (u64)-1);
	} else {
		__mark_reg_known(&regs[insn->dst_reg], 0);
		__mark_reg_known(dst, (u64)-1);
	}
	return 0;
}

/* ---- speculation guards ---- */

static bool can_skip_alu_sanitation(const struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	// An immediate is part of the instruction, so there is no runtime operand that would need
	// masking.
	return env->bypass_spec_v1 || BPF_SRC(insn->code) == BPF_K;
}

static int update_alu_sanitation_state(struct bpf_insn_aux_data *aux, u32 alu_state, u32 alu_limit)
{
	// An instruction has one recorded state and limit, shared by the paths that reach it, so a
	// later path must agree with the first: limits of 16 and 32 end in REASON_PATHS. An alu_state
	// of 0 means that nothing was recorded yet.
	if (aux->alu_state && (aux->alu_state != alu_state || aux->alu_limit != alu_limit))
		return REASON_PATHS;
	aux->alu_state = (u8)alu_state;
	aux->alu_limit = alu_limit;
	return 0;
}

static int sanitize_val_alu(struct bpf_verifier_env *env, struct bpf_insn *insn)
{
	if (can_skip_alu_sanitation(env, insn))
		return 0;
	// Marks the instruction as working on plain scalars, so that a non-speculative path that later
	// brings a pointer here finds a different state and is refused.
	return update_alu_sanitation_state(&env->insn_aux_data[env->insn_idx], BPF_ALU_NON_POINTER, 0);
}

static int retrieve_ptr_limit(const struct bpf_reg_state *ptr_reg, u32 *alu_limit, bool mask_to_left)
{
	u32 max, ptr_limit;

	switch (base_type(ptr_reg->type)) {
	case PTR_TO_STACK:
		// The limit is the distance below the top of the frame: off -16 with var_off 0 gives 16. A
		// move to the left allows one value more, so that a pointer at the very bottom, at
		// distance MAX_BPF_STACK, passes the test at the end.
		max = MAX_BPF_STACK + mask_to_left;
		ptr_limit = (u32)-(ptr_reg->var_off.value + (u64)(s64)ptr_reg->off);
		break;
	case PTR_TO_MAP_VALUE:
		max = ptr_reg->map_ptr->value_size;
		// A move left is measured from the least offset the pointer may have, a move right from
		// the greatest. With a variable part in [4, 12] and off 8, the limits are 12 and 20.
		ptr_limit = (u32)((mask_to_left ? (u64)ptr_reg->smin_value : ptr_reg->umax_value) + (u64)(s64)ptr_reg->off);
		break;
	default:
		return REASON_TYPE;
	}
	if (ptr_limit >= max)
		return REASON_LIMIT;
	*alu_limit = ptr_limit;
	return 0;
}

static int sanitize_ptr_alu(struct bpf_verifier_env *env, struct bpf_insn *insn, const struct bpf_reg_state *ptr_reg,
			    const struct bpf_reg_state *off_reg, struct bpf_reg_state *dst_reg,
			    struct bpf_sanitize_info *info, bool commit_window)
{
	// With commit_window false the call sees the pointer before the move, chooses direction and
	// state, and may queue a speculative path. With commit_window true it sees the moved pointer
	// and records the final limit. It returns 0 or a REASON_ code for sanitize_err.
	struct bpf_insn_aux_data *aux = commit_window ? &env->insn_aux_data[env->insn_idx] : &info->aux;
	struct bpf_verifier_state *vstate = env->cur_state;
	bool off_is_imm = tnum_is_const(off_reg->var_off);
	bool off_is_neg = off_reg->smin_value < 0;
	bool ptr_is_dst_reg = ptr_reg == dst_reg;
	u8 opcode = BPF_OP(insn->code);
	u32 alu_state, alu_limit;
	struct bpf_reg_state tmp;
	struct bpf_verifier_state *branch;
	int err;

	if (can_skip_alu_sanitation(env, insn))
		return 0;
	// Limits are recorded on non-speculative paths; a speculative walk leaves them alone and goes
	// straight to the simulation step.
	if (vstate->speculative)
		goto do_sim;
	if (!commit_window) {
		// The mask works in one direction, so the sign of a variable offset must be settled: [0,
		// 8] and [-8, -1] pass, [-4, 8] does not.
		if (!tnum_is_const(off_reg->var_off) && (off_reg->smin_value < 0) != (off_reg->smax_value < 0))
			return REASON_BOUNDS;
		info->mask_to_left = (opcode == BPF_ADD && off_is_neg) || (opcode == BPF_SUB && !off_is_neg);
	}
	err = retrieve_ptr_limit(ptr_reg, &alu_limit, info->mask_to_left);
	if (err < 0)
		return err;
	if (commit_window) {
		alu_state = info->aux.alu_state;
		// The final limit is the distance the pointer moved. A stack pointer going from -32 to -16
		// has limits 32 and 16, which leaves 16; a map value pointer at 0 plus [0, 32] has 0 and
		// 32, which leaves 32. Choosing the order of the operands keeps the u32 difference from
		// wrapping.
		alu_limit = info->aux.alu_limit > alu_limit ? info->aux.alu_limit - alu_limit
								: alu_limit - info->aux.alu_limit;
	} else {
		alu_state = off_is_neg ? BPF_ALU_NEG_VALUE : 0;
		alu_state |= off_is_imm ? BPF_ALU_IMMEDIATE : 0;
		alu_state |= ptr_is_dst_reg ? BPF_ALU_SANITIZE_SRC : BPF_ALU_SANITIZE_DST;
		if (!off_is_imm)
			env->explore_alu_limits = true;
	}
	err = update_alu_sanitation_state(aux, alu_state, alu_limit);
	if (err < 0)
		return err;
do_sim:
	// The first call has queued the path already when the second one gets here, and a constant
	// offset has no unknown value to simulate as 0.
	if (commit_window || off_is_imm)
		return 0;
	/* The path on which masking made the offset 0 is walked too. */
	if (!ptr_is_dst_reg) {
		// The queued path starts after this instruction, so the destination must hold the unmoved
		// pointer, the result of a zero offset, while push_stack runs. Its former contents are put
		// back afterwards.
		tmp = *dst_reg;
		copy_register_state(dst_reg, ptr_reg);
	}
	branch = push_stack(env, (int)env->insn_idx + 1, (int)env->insn_idx, true);
	if (!ptr_is_dst_reg && !IS_ERR(branch))
		*dst_reg = tmp;
	return IS_ERR(branch) ? REASON_STACK : 0;
}

/* The side of a jump that only a misprediction takes is walked too, with
 * the compared registers unknown there. */
int sanitize_speculative_path(struct bpf_verifier_env *env, const struct bpf_insn *insn, u32 next_idx, u32 curr_idx)
{
	struct bpf_verifier_state *branch = push_stack(env, (int)next_idx, (int)curr_idx, true);
	struct bpf_reg_state *regs;

	if (IS_ERR(branch))
		return (int)PTR_ERR(branch);
	// insn may be null, and then the queued registers stay as they are. Otherwise a mispredicted
	// comparison can leave operands with values that its condition excludes, so their bounds must
	// not be used on that path.
	if (insn) {
		regs = branch->frame[branch->curframe]->regs;
		__mark_reg_unknown(env, &regs[insn->dst_reg]);
		if (BPF_SRC(insn->code) == BPF_X)
			__mark_reg_unknown(env, &regs[insn->src_reg]);
	}
	return 0;
}

/* off_in_dst: the offset is in the destination register and the pointer
 * came from the source. */
static int sanitize_err(struct bpf_verifier_env *env, const struct bpf_insn *insn, int reason, bool off_in_dst)
{
	static const char *err = "pointer arithmetic with it prohibited for !root";
	const char *op = BPF_OP(insn->code) == BPF_ADD ? "add" : "sub";
	u32 dst = insn->dst_reg, src = insn->src_reg;

	switch (reason) {
	// This case names the offset register and the next one the pointer register, which is why
	// off_in_dst selects opposite ways in the two.
	case REASON_BOUNDS:
		verbose(env, "R%d has unknown scalar with mixed signed bounds, %s\n", off_in_dst ? dst : src,
			err);
		break;
	case REASON_TYPE:
		verbose(env, "R%d has pointer with unsupported alu operation, %s\n", off_in_dst ? src : dst,
			err);
		break;
	case REASON_PATHS:
		verbose(env, "R%d tried to %s from different maps, paths or scalars, %s\n", dst, op, err);
		break;
	case REASON_LIMIT:
		verbose(env, "R%d tried to %s beyond pointer bounds, %s\n", dst, op, err);
		break;
	// REASON_STACK is reported here.
	default:
		verbose(env, "R%d could not be pushed for speculative verification, %s\n", dst, err);
		break;
	}
	return -EACCES;
}

// Applied to the offset, to the pointer and then to the result. Fixed and known offsets must lie
// strictly inside BPF_MAX_VAR_OFF on both sides, so the limit itself fails. For a variable offset
// the minimum is what is tested.
static bool check_reg_sane_offset(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, u32 type)
{
	bool known = tnum_is_const(reg->var_off);
	s64 val = (s64)reg->var_off.value;
	s64 smin = reg->smin_value;

	if (known && (val >= BPF_MAX_VAR_OFF || val <= -BPF_MAX_VAR_OFF)) {
		verbose(env, "math between %s pointer and %lld is not allowed\n", reg_type_str(env, type), val);
		return false;
	}
	if (reg->off >= BPF_MAX_VAR_OFF || reg->off <= -BPF_MAX_VAR_OFF) {
		verbose(env, "%s pointer offset %d is not allowed\n", reg_type_str(env, type), reg->off);
		return false;
	}
	// The range test below would refuse S64_MIN as well; the separate case gives a message saying
	// that no minimum is known.
	if (smin == S64_MIN) {
		verbose(env, "math between %s pointer and register with unbounded min value is not allowed\n",
			reg_type_str(env, type));
		return false;
	}
	if (smin >= BPF_MAX_VAR_OFF || smin <= -BPF_MAX_VAR_OFF) {
		verbose(env, "value %lld makes %s pointer be out of bounds\n", smin, reg_type_str(env, type));
		return false;
	}
	return true;
}

static int sanitize_check_bounds(struct bpf_verifier_env *env, const struct bpf_insn *insn,
				 const struct bpf_reg_state *dst_reg)
{
	u32 dst = insn->dst_reg;

	if (env->bypass_spec_v1)
		return 0;
	switch (base_type(dst_reg->type)) {
	case PTR_TO_STACK: {
		s64 off = (s64)dst_reg->off + (s64)dst_reg->var_off.value;
		char tn_buf[48];

		// var_off.value is the full variable offset only when no bit is unknown, so this has to be
		// settled before off is judged.
		if (!tnum_is_const(dst_reg->var_off)) {
			tnum_strn(tn_buf, sizeof(tn_buf), dst_reg->var_off);
			verbose(env, "R%d variable stack access prohibited for !root, var_off=%s off=%d\n", dst, tn_buf,
				dst_reg->off);
			return -EACCES;
		}
		// Accepted offsets run from -MAX_BPF_STACK to -1, so a result exactly at the top of the
		// frame, offset 0, is refused.
		if (off >= 0 || off < -MAX_BPF_STACK) {
			verbose(env, "R%d stack pointer arithmetic goes out of range, prohibited for !root; off=%lld\n",
				dst, off);
			return -EACCES;
		}
		break;
	}
	case PTR_TO_MAP_VALUE:
		if (check_map_access_range(env, dst, dst_reg->off, 1)) {
			verbose(env, "R%d pointer arithmetic of map value goes out of range, prohibited for !root\n",
				dst);
			return -EACCES;
		}
		break;
	default:
		break;
	}
	return 0;
}

/* ---- pointer arithmetic ---- */

static int adjust_ptr_min_max_vals(struct bpf_verifier_env *env, struct bpf_insn *insn,
				   const struct bpf_reg_state *ptr_reg, const struct bpf_reg_state *off_reg)
{
	// ptr_reg may be the destination itself, so the pointer's bounds are saved in locals before
	// anything is written. off_reg must not be the destination, because its bounds are still read
	// after the destination has changed.
	struct bpf_reg_state *regs = cur_regs(env), *dst_reg = &regs[insn->dst_reg];
	bool known = tnum_is_const(off_reg->var_off);
	s64 smin_val = off_reg->smin_value, smax_val = off_reg->smax_value;
	u64 umin_val = off_reg->umin_value, umax_val = off_reg->umax_value;
	s64 smin_ptr = ptr_reg->smin_value, smax_ptr = ptr_reg->smax_value;
	u64 umin_ptr = ptr_reg->umin_value, umax_ptr = ptr_reg->umax_value;
	struct bpf_sanitize_info info = {};
	u8 opcode = BPF_OP(insn->code);
	u32 dst = insn->dst_reg;
	u32 ptr_type = ptr_reg->type;
	bool off_in_dst = ptr_reg != dst_reg;
	s32 new_off;
	int ret;

	if ((known && (smin_val != smax_val || umin_val != umax_val)) || smin_val > smax_val || umin_val > umax_val) {
		/* Bounds that cannot hold: a dead branch. */
		__mark_reg_unknown(env, dst_reg);
		return 0;
	}
	if (BPF_CLASS(insn->code) != BPF_ALU64) {
		// Half an address is no pointer, so the most a 32-bit operation can give is an unknown
		// scalar, and that is allowed for subtraction when the program may see pointer values.
		if (opcode == BPF_SUB && env->allow_ptr_leaks) {
			__mark_reg_unknown(env, dst_reg);
			return 0;
		}
		verbose(env, "R%d 32-bit pointer arithmetic prohibited\n", dst);
		return -EACCES;
	}
	if (ptr_type & PTR_MAYBE_NULL) {
		verbose(env, "R%d pointer arithmetic on %s prohibited, null-check it first\n", dst,
			reg_type_str(env, ptr_type));
		return -EACCES;
	}
	switch (base_type(ptr_type)) {
	case PTR_TO_CTX:
	case PTR_TO_MAP_VALUE:
	case PTR_TO_MAP_KEY:
	case PTR_TO_STACK:
	case PTR_TO_PACKET_META:
	case PTR_TO_PACKET:
	case PTR_TO_TP_BUFFER:
	case PTR_TO_BTF_ID:
	case PTR_TO_MEM:
	case PTR_TO_BUF:
	case PTR_TO_FUNC:
	case CONST_PTR_TO_DYNPTR:
		break;
	// A constant offset is accepted here. The fallthrough does not admit an unknown one, as the
	// next case asks for known too and lets a map pointer take += 0 alone.
	case PTR_TO_FLOW_KEYS:
		if (known)
			break;
		[[fallthrough]];
	case CONST_PTR_TO_MAP:
		if (known && smin_val == 0 && opcode == BPF_ADD)
			break;
		[[fallthrough]];
	default:
		verbose(env, "R%d pointer arithmetic on %s prohibited\n", dst, reg_type_str(env, ptr_type));
		return -EACCES;
	}

	if (off_in_dst)
		copy_register_state(dst_reg, ptr_reg);
	if (!check_reg_sane_offset(env, off_reg, ptr_type) || !check_reg_sane_offset(env, ptr_reg, ptr_type))
		return -EINVAL;
	if (opcode == BPF_ADD || opcode == BPF_SUB) {
		ret = sanitize_ptr_alu(env, insn, ptr_reg, off_reg, dst_reg, &info, false);
		if (ret < 0)
			return sanitize_err(env, insn, ret, off_in_dst);
	}
	/* Pointer offsets carry no 32-bit bounds. */
	__mark_reg32_unbounded(dst_reg);

	switch (opcode) {
	case BPF_ADD:
		// A known offset is folded into off, and the variable bounds stay as they were: off 8 plus
		// 16 gives off 24. The sum must fit the s32 field; otherwise the offset is added to the
		// variable part below.
		if (known && !check_add_overflow(smin_val, (s64)ptr_reg->off, &smin_val) && smin_val == (s32)smin_val) {
			new_off = (s32)smin_val;
			dst_reg->smin_value = smin_ptr;
			dst_reg->smax_value = smax_ptr;
			dst_reg->umin_value = umin_ptr;
			dst_reg->umax_value = umax_ptr;
			dst_reg->var_off = ptr_reg->var_off;
			dst_reg->off = new_off;
			dst_reg->raw = ptr_reg->raw;
			break;
		}
		// The test above may have left the sum in smin_val, so the plain offset is loaded again.
		smin_val = off_reg->smin_value;
		if (check_add_overflow(smin_ptr, smin_val, &dst_reg->smin_value) ||
		    check_add_overflow(smax_ptr, smax_val, &dst_reg->smax_value)) {
			dst_reg->smin_value = S64_MIN;
			dst_reg->smax_value = S64_MAX;
		}
		if (check_add_overflow(umin_ptr, umin_val, &dst_reg->umin_value) ||
		    check_add_overflow(umax_ptr, umax_val, &dst_reg->umax_value)) {
			dst_reg->umin_value = 0;
			dst_reg->umax_value = U64_MAX;
		}
		dst_reg->var_off = tnum_add(ptr_reg->var_off, off_reg->var_off);
		dst_reg->off = ptr_reg->off;
		dst_reg->raw = ptr_reg->raw;
		// After an unknown amount is added, what raw recorded for the old position no longer
		// holds, and a new id keeps the result apart from pointers that share the old variable
		// offset.
		if (reg_is_pkt_pointer(ptr_reg)) {
			dst_reg->id = ++env->id_gen;
			memset(&dst_reg->raw, 0, sizeof(dst_reg->raw));
		}
		break;
	case BPF_SUB:
		if (off_in_dst) {
			verbose(env, "R%d tried to subtract pointer from scalar\n", dst);
			return -EACCES;
		}
		if (base_type(ptr_type) == PTR_TO_STACK) {
			verbose(env, "R%d subtraction from stack pointer prohibited\n", dst);
			return -EACCES;
		}
		if (known && (s64)ptr_reg->off - smin_val == (s32)((s64)ptr_reg->off - smin_val)) {
			dst_reg->smin_value = smin_ptr;
			dst_reg->smax_value = smax_ptr;
			dst_reg->umin_value = umin_ptr;
			dst_reg->umax_value = umax_ptr;
			dst_reg->var_off = ptr_reg->var_off;
			dst_reg->id = ptr_reg->id;
			dst_reg->off = (s32)((s64)ptr_reg->off - smin_val);
			dst_reg->raw = ptr_reg->raw;
			break;
		}
		if (check_sub_overflow(smin_ptr, smax_val, &dst_reg->smin_value) ||
		    check_sub_overflow(smax_ptr, smin_val, &dst_reg->smax_value)) {
			dst_reg->smin_value = S64_MIN;
			dst_reg->smax_value = S64_MAX;
		}
		// The lowest result is umin_ptr - umax_val, and the bounds are kept when it does not fall
		// below 0. [8, 10] - [0, 6] gives [2, 10], while [4, 10] - [0, 6] could wrap and becomes
		// unbounded.
		if (umin_ptr < umax_val) {
			dst_reg->umin_value = 0;
			dst_reg->umax_value = U64_MAX;
		} else {
			dst_reg->umin_value = umin_ptr - umax_val;
			dst_reg->umax_value = umax_ptr - umin_val;
		}
		dst_reg->var_off = tnum_sub(ptr_reg->var_off, off_reg->var_off);
		dst_reg->off = ptr_reg->off;
		dst_reg->raw = ptr_reg->raw;
		if (reg_is_pkt_pointer(ptr_reg)) {
			dst_reg->id = ++env->id_gen;
			// Taking away a non-negative amount moves the pointer back, which leaves the checked
			// range ahead of it valid. A possibly negative amount can move it forward, so raw is
			// cleared.
			if (smin_val < 0)
				memset(&dst_reg->raw, 0, sizeof(dst_reg->raw));
		}
		break;
	case BPF_AND:
	case BPF_OR:
	case BPF_XOR:
		verbose(env, "R%d bitwise operator %s on pointer prohibited\n", dst, bpf_alu_string[opcode >> 4]);
		return -EACCES;
	default:
		verbose(env, "R%d pointer arithmetic with %s operator prohibited\n", dst, bpf_alu_string[opcode >> 4]);
		return -EACCES;
	}

	// Two acceptable operands can still add up to an offset beyond the limit, so the result is
	// tested as well.
	if (!check_reg_sane_offset(env, dst_reg, ptr_type))
		return -EINVAL;
	reg_bounds_sync(dst_reg);
	if (sanitize_check_bounds(env, insn, dst_reg) < 0)
		return -EACCES;
	if (opcode == BPF_ADD || opcode == BPF_SUB) {
		// The destination now holds the moved pointer and is passed in both roles. This has to
		// follow the bounds update, since the final limit is computed from the new position.
		ret = sanitize_ptr_alu(env, insn, dst_reg, off_reg, dst_reg, &info, true);
		if (ret < 0)
			return sanitize_err(env, insn, ret, off_in_dst);
	}
	return 0;
}

/* ---- scalar results ---- */

static bool is_safe_to_compute_dst_reg_range(const struct bpf_insn *insn, const struct bpf_reg_state *src)
{
	bool alu32 = BPF_CLASS(insn->code) != BPF_ALU64;
	bool src_is_const = tnum_is_const_reg(src, alu32);
	u32 width = alu32 ? 32 : 64;

	switch (BPF_OP(insn->code)) {
	case BPF_ADD:
	case BPF_SUB:
	case BPF_AND:
	case BPF_XOR:
	case BPF_OR:
	case BPF_MUL:
		return true;
	case BPF_LSH:
	case BPF_RSH:
	case BPF_ARSH:
		// The helpers shift the bounds by the count itself, so it must be one known value below
		// the width. A 32-bit shift by 33 leaves the result unknown, as do operations in the
		// default case, such as division.
		return src_is_const && src->umax_value < width;
	default:
		return false;
	}
}

static int adjust_scalar_min_max_vals(struct bpf_verifier_env *env, struct bpf_insn *insn,
				      struct bpf_reg_state *dst_reg, struct bpf_reg_state src_reg)
{
	bool alu32 = BPF_CLASS(insn->code) != BPF_ALU64;
	u8 opcode = BPF_OP(insn->code);
	int ret;

	if (!is_safe_to_compute_dst_reg_range(insn, &src_reg)) {
		__mark_reg_unknown(env, dst_reg);
		return 0;
	}
	if (opcode == BPF_ADD || opcode == BPF_SUB) {
		ret = sanitize_val_alu(env, insn);
		if (ret < 0)
			return sanitize_err(env, insn, ret, false);
	}
	switch (opcode) {
	case BPF_ADD:
		scalar_add(dst_reg, &src_reg, alu32);
		break;
	case BPF_SUB:
		scalar_sub(dst_reg, &src_reg);
		break;
	case BPF_MUL:
		scalar_mul(dst_reg, &src_reg);
		break;
	case BPF_AND:
	case BPF_OR:
	case BPF_XOR: {
		enum bitop op = opcode == BPF_AND ? BIT_AND : opcode == BPF_OR ? BIT_OR : BIT_XOR;

		// The fork must come before var_off is replaced, because both paths have to start from the
		// operand and not from the result.
		if (op != BIT_XOR && tnum_is_const(src_reg.var_off)) {
			ret = maybe_fork_scalars(env, insn, dst_reg);
			if (ret)
				return ret;
		}
		dst_reg->var_off = op == BIT_AND ? tnum_and(dst_reg->var_off, src_reg.var_off)
			: op == BIT_OR		 ? tnum_or(dst_reg->var_off, src_reg.var_off)
						 : tnum_xor(dst_reg->var_off, src_reg.var_off);
		scalar32_bitop(dst_reg, &src_reg, op);
		scalar_bitop(dst_reg, &src_reg, op);
		break;
	}
	case BPF_LSH:
		if (alu32)
			scalar32_lsh(dst_reg, &src_reg);
		else
			scalar_lsh(dst_reg, &src_reg);
		break;
	case BPF_RSH:
		if (alu32)
			scalar32_rsh(dst_reg, &src_reg);
		else
			scalar_rsh(dst_reg, &src_reg);
		break;
	case BPF_ARSH:
		if (alu32)
			scalar32_arsh(dst_reg, &src_reg);
		else
			scalar_arsh(dst_reg, &src_reg);
		break;
	default:
		break;
	}
	// A 32-bit operation zeroes the upper half of the register, so the 64-bit view is rebuilt from
	// the low half before the final sync.
	if (alu32)
		zext_32_to_64(dst_reg);
	reg_bounds_sync(dst_reg);
	return 0;
}

static int adjust_reg_min_max_vals(struct bpf_verifier_env *env, struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = cur_regs(env), *dst_reg = &regs[insn->dst_reg], *src_reg = nullptr;
	struct bpf_reg_state off_reg;
	u8 opcode = BPF_OP(insn->code);
	int err;

	if (dst_reg->type == PTR_TO_ARENA || (BPF_SRC(insn->code) == BPF_X && regs[insn->src_reg].type == PTR_TO_ARENA)) {
		if (dst_reg->type != PTR_TO_ARENA)
			copy_register_state(dst_reg, &regs[insn->src_reg]);
		dst_reg->subreg_def = (s32)env->insn_idx + 1;
		if (BPF_CLASS(insn->code) == BPF_ALU64)
			env->insn_aux_data[env->insn_idx].needs_zext = true;
		return 0;
	}
	if (BPF_SRC(insn->code) == BPF_X) {
		src_reg = &regs[insn->src_reg];
		if (src_reg->type != SCALAR_VALUE) {
			if (dst_reg->type != SCALAR_VALUE) {
				// The difference of two pointers is a number and not a pointer. It is tracked as
				// an unknown scalar, and only where pointer values may be leaked.
				if (opcode == BPF_SUB && env->allow_ptr_leaks) {
					mark_reg_unknown(env, regs, insn->dst_reg);
					return 0;
				}
				verbose(env, "R%d pointer %s pointer prohibited\n", insn->dst_reg,
					bpf_alu_string[opcode >> 4]);
				return -EACCES;
			}
			/* scalar += pointer: the pointer moves by the scalar,
			 * whose range the result keeps. */
			err = mark_chain_precision(env, insn->dst_reg);
			if (err)
				return err;
			// The pointer route overwrites the destination with the pointer, so the scalar is
			// handed over as a copy.
			off_reg = *dst_reg;
			return adjust_ptr_min_max_vals(env, insn, src_reg, &off_reg);
		}
		if (dst_reg->type != SCALAR_VALUE) {
			err = mark_chain_precision(env, insn->src_reg);
			if (err)
				return err;
			return adjust_ptr_min_max_vals(env, insn, dst_reg, src_reg);
		}
		/* A precise result needs its operands exact. */
		if (dst_reg->precise) {
			err = mark_chain_precision(env, insn->src_reg);
			if (err)
				return err;
		}
		off_reg = *src_reg;
	} else {
		// The immediate is turned into a known scalar register, so that both routes take one form
		// of operand. The cast through s64 extends the sign: -1 becomes 0xffffffffffffffff.
		memset(&off_reg, 0, sizeof(off_reg));
		off_reg.type = SCALAR_VALUE;
		__mark_reg_known(&off_reg, (u64)(s64)insn->imm);
		if (dst_reg->type != SCALAR_VALUE)
			return adjust_ptr_min_max_vals(env, insn, dst_reg, &off_reg);
	}
	err = adjust_scalar_min_max_vals(env, insn, dst_reg, off_reg);
	if (err)
		return err;
	/* r1 += const keeps r1 linked to its copies, with the constant
	 * recorded. */
	if (env->bpf_capable && BPF_CLASS(insn->code) == BPF_ALU64 && opcode == BPF_ADD && dst_reg->id &&
	    src_reg != dst_reg && tnum_is_const(off_reg.var_off) && off_reg.var_off.value <= 0x7fffffff &&
	    !(dst_reg->id & BPF_ADD_CONST) && (BPF_SRC(insn->code) == BPF_K || src_reg->type == SCALAR_VALUE)) {
		// One constant is recorded and further ones are not summed: a second r1 += 4 finds the
		// flag set and goes to the other branch. The cap of 0x7fffffff makes the constant fit in
		// the s32 off.
		dst_reg->id |= BPF_ADD_CONST;
		dst_reg->off = (s32)off_reg.var_off.value;
	} else {
		// The register no longer equals its copies, so keeping the id would let bounds learned on
		// one be applied to the other.
		dst_reg->id = 0;
		dst_reg->off = 0;
	}
	return 0;
}

/* ---- moves ---- */

static int check_mov(struct bpf_verifier_env *env, struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = cur_regs(env);
	struct bpf_reg_state *dst_reg = &regs[insn->dst_reg], *src_reg = &regs[insn->src_reg];
	int err;

	if (BPF_SRC(insn->code) == BPF_X) {
		if (BPF_CLASS(insn->code) == BPF_ALU) {
			if ((insn->off != 0 && insn->off != 8 && insn->off != 16) || insn->imm) {
				verbose(env, "BPF_MOV uses reserved fields\n");
				return -EINVAL;
			}
		} else if (insn->off == 1) {
			if (insn->imm != 1 && insn->imm != 1u << 16) {
				verbose(env, "addr_space_cast insn can only convert between address space 1 and 0\n");
				return -EINVAL;
			}
			/* No map of this kind exists in the tree. */
			verbose(env, "addr_space_cast insn can only be used in a program that has an associated arena\n");
			return -EINVAL;
		} else if ((insn->off != 0 && insn->off != 8 && insn->off != 16 && insn->off != 32) || insn->imm) {
			verbose(env, "BPF_MOV uses reserved fields\n");
			return -EINVAL;
		}
		err = check_reg_arg(env, insn->src_reg, SRC_OP);
		if (err)
			return err;
	} else if (insn->src_reg != BPF_REG_0 || insn->off != 0) {
		verbose(env, "BPF_MOV uses reserved fields\n");
		return -EINVAL;
	}
	// Source and destination may be the same register, so the old state has to survive this check
	// until it is copied below.
	err = check_reg_arg(env, insn->dst_reg, DST_OP_NO_MARK);
	if (err)
		return err;

	if (BPF_SRC(insn->code) == BPF_K) {
		mark_reg_unknown(env, regs, insn->dst_reg);
		regs[insn->dst_reg].type = SCALAR_VALUE;
		if (BPF_CLASS(insn->code) == BPF_ALU64) {
			__mark_reg_known(dst_reg, (u64)(s64)insn->imm);
		} else {
			// The 32-bit form zeroes the upper half, so an immediate of -1 becomes 0xffffffff,
			// whereas the 64-bit form above extends the sign.
			__mark_reg_known(dst_reg, (u32)insn->imm);
			// The index is stored plus one, so that a definition by instruction 0 differs from the
			// 0 that 64-bit register moves store.
			dst_reg->subreg_def = (s32)env->insn_idx + 1;
		}
		return 0;
	}

	if (BPF_CLASS(insn->code) == BPF_ALU64) {
		if (insn->off == 0) {
			assign_scalar_id_before_mov(env, src_reg);
			copy_register_state(dst_reg, src_reg);
			dst_reg->live = (enum bpf_reg_liveness)(dst_reg->live | REG_LIVE_WRITTEN);
			dst_reg->subreg_def = 0;
			return 0;
		}
		if (is_pointer_value(env, insn->src_reg)) {
			verbose(env, "R%d sign-extension part of pointer\n", insn->src_reg);
			return -EACCES;
		}
		if (src_reg->type != SCALAR_VALUE) {
			mark_reg_unknown(env, regs, insn->dst_reg);
			return 0;
		}
		// off is the source width in bits. For 8 the test is umax_value < 128: up to 127 the sign
		// bit is clear, the value does not change and the copy may share its id. A value of 200
		// would become -56, so that copy is unlinked.
		bool no_sext = src_reg->umax_value < (1ULL << (insn->off - 1));

		if (no_sext)
			assign_scalar_id_before_mov(env, src_reg);
		copy_register_state(dst_reg, src_reg);
		if (!no_sext) {
			dst_reg->id = 0;
			dst_reg->off = 0;
		}
		coerce_reg_to_size_sx(dst_reg, insn->off >> 3);
		dst_reg->live = (enum bpf_reg_liveness)(dst_reg->live | REG_LIVE_WRITTEN);
		dst_reg->subreg_def = 0;
		return 0;
	}

	/* 32-bit moves. */
	if (is_pointer_value(env, insn->src_reg)) {
		verbose(env, "R%d %s of pointer\n", insn->src_reg, insn->off ? "sign-extension part" : "partial copy");
		return -EACCES;
	}
	if (src_reg->type != SCALAR_VALUE) {
		mark_reg_unknown(env, regs, insn->dst_reg);
	} else if (insn->off == 0) {
		// A value that fits in 32 bits is copied unchanged and may stay linked to its source.
		// 0x100000005 would be cut to 5, so it must not share the id.
		bool is_src_reg_u32 = src_reg->umax_value <= U32_MAX;

		if (is_src_reg_u32)
			assign_scalar_id_before_mov(env, src_reg);
		copy_register_state(dst_reg, src_reg);
		if (!is_src_reg_u32) {
			dst_reg->id = 0;
			dst_reg->off = 0;
		}
	} else {
		bool no_sext = src_reg->umax_value < (1ULL << (insn->off - 1));

		if (no_sext)
			assign_scalar_id_before_mov(env, src_reg);
		copy_register_state(dst_reg, src_reg);
		if (!no_sext) {
			dst_reg->id = 0;
			dst_reg->off = 0;
		}
		coerce_subreg_to_size_sx(dst_reg, insn->off >> 3);
	}
	dst_reg->live = (enum bpf_reg_liveness)(dst_reg->live | REG_LIVE_WRITTEN);
	dst_reg->subreg_def = (s32)env->insn_idx + 1;
	// The copies above brought along the source's upper half, which a 32-bit move clears, so this
	// has to come after them.
	zext_32_to_64(dst_reg);
	reg_bounds_sync(dst_reg);
	return 0;
}

// Fields an opcode does not use must be zero, and operands are checked as sources before the
// destination is treated as written. Paths that succeed end in the sanity check of the
// destination's bounds.
int check_alu_op(struct bpf_verifier_env *env, struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = cur_regs(env);
	u8 opcode = BPF_OP(insn->code);
	int err;

	if (opcode == BPF_END || opcode == BPF_NEG) {
		if (opcode == BPF_NEG) {
			if (BPF_SRC(insn->code) != BPF_K || insn->src_reg != BPF_REG_0 || insn->off != 0 ||
			    insn->imm != 0) {
				verbose(env, "BPF_NEG uses reserved fields\n");
				return -EINVAL;
			}
		} else if (insn->src_reg != BPF_REG_0 || insn->off != 0 ||
			   (insn->imm != 16 && insn->imm != 32 && insn->imm != 64) ||
			   (BPF_CLASS(insn->code) == BPF_ALU64 && BPF_SRC(insn->code) != BPF_TO_LE)) {
			verbose(env, "BPF_END uses reserved fields\n");
			return -EINVAL;
		}
		err = check_reg_arg(env, insn->dst_reg, SRC_OP);
		if (err)
			return err;
		if (is_pointer_value(env, insn->dst_reg)) {
			verbose(env, "R%d pointer arithmetic prohibited\n", insn->dst_reg);
			return -EACCES;
		}
		err = check_reg_arg(env, insn->dst_reg, DST_OP);
		if (err)
			return err;
	} else if (opcode == BPF_MOV) {
		err = check_mov(env, insn);
		if (err)
			return err;
	} else if (opcode > BPF_END) {
		verbose(env, "invalid BPF_ALU opcode %x\n", opcode);
		return -EINVAL;
	} else {
		if (BPF_SRC(insn->code) == BPF_X) {
			// An off of 1 selects the signed form of division and modulo; other opcodes must leave
			// it at 0.
			if (insn->imm != 0 || (insn->off != 0 && insn->off != 1) ||
			    (insn->off == 1 && opcode != BPF_MOD && opcode != BPF_DIV)) {
				verbose(env, "BPF_ALU uses reserved fields\n");
				return -EINVAL;
			}
			err = check_reg_arg(env, insn->src_reg, SRC_OP);
			if (err)
				return err;
		} else if (insn->src_reg != BPF_REG_0 || (insn->off != 0 && insn->off != 1) ||
			   (insn->off == 1 && opcode != BPF_MOD && opcode != BPF_DIV)) {
			verbose(env, "BPF_ALU uses reserved fields\n");
			return -EINVAL;
		}
		// The destination is also an operand here, so it must be readable before it is written.
		err = check_reg_arg(env, insn->dst_reg, SRC_OP);
		if (err)
			return err;
		if ((opcode == BPF_MOD || opcode == BPF_DIV) && BPF_SRC(insn->code) == BPF_K && insn->imm == 0) {
			verbose(env, "div by zero\n");
			return -EINVAL;
		}
		if ((opcode == BPF_LSH || opcode == BPF_RSH || opcode == BPF_ARSH) && BPF_SRC(insn->code) == BPF_K) {
			// A constant count of 32 is valid for a 64-bit shift and invalid for a 32-bit one.
			// Counts in a register are not refused here; unsuitable ones make the result unknown
			// in adjust_scalar_min_max_vals.
			int size = BPF_CLASS(insn->code) == BPF_ALU64 ? 64 : 32;

			if (insn->imm < 0 || insn->imm >= size) {
				verbose(env, "invalid shift %d\n", insn->imm);
				return -EINVAL;
			}
		}
		err = check_reg_arg(env, insn->dst_reg, DST_OP_NO_MARK);
		if (err)
			return err;
		err = adjust_reg_min_max_vals(env, insn);
		if (err)
			return err;
	}
	return reg_bounds_sanity_check(env, &regs[insn->dst_reg], "alu");
}
