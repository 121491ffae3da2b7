/* Conditional jumps: deciding a branch from what is known, or splitting
 * the state in two and narrowing the compared registers on each side;
 * null checks of pointers that may be null; and the same narrowing handed
 * to every linked copy of a scalar. */
#include "verifier_internal.h"

#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/string.h>

/* The test "no bit of the constant is set", the negation of JSET. */
#define BPF_JSET_NOT (BPF_JSET | BPF_X)

static u8 flip_opcode(u8 opcode)
{
	switch (opcode) {
	case BPF_JGT: return BPF_JLT;
	case BPF_JLT: return BPF_JGT;
	case BPF_JGE: return BPF_JLE;
	case BPF_JLE: return BPF_JGE;
	case BPF_JSGT: return BPF_JSLT;
	case BPF_JSLT: return BPF_JSGT;
	case BPF_JSGE: return BPF_JSLE;
	case BPF_JSLE: return BPF_JSGE;
	default: return opcode;
	}
}

static u8 rev_opcode(u8 opcode)
{
	switch (opcode) {
	case BPF_JEQ: return BPF_JNE;
	case BPF_JNE: return BPF_JEQ;
	case BPF_JSET: return BPF_JSET_NOT;
	case BPF_JSET_NOT: return BPF_JSET;
	case BPF_JGT: return BPF_JLE;
	case BPF_JLE: return BPF_JGT;
	case BPF_JGE: return BPF_JLT;
	case BPF_JLT: return BPF_JGE;
	case BPF_JSGT: return BPF_JSLE;
	case BPF_JSLE: return BPF_JSGT;
	case BPF_JSGE: return BPF_JSLT;
	case BPF_JSLT: return BPF_JSGE;
	default: return 0;
	}
}

/* The bounds of one width, read uniformly. */
struct range_view {
	u64 umin, umax;
	s64 smin, smax;
	struct tnum t;
};

static struct range_view view(const struct bpf_reg_state *reg, bool is_jmp32)
{
	if (is_jmp32)
		return {reg->u32_min_value, reg->u32_max_value, reg->s32_min_value, reg->s32_max_value,
			tnum_subreg(reg->var_off)};
	return {reg->umin_value, reg->umax_value, reg->smin_value, reg->smax_value, reg->var_off};
}

static int is_scalar_branch_taken(const struct bpf_reg_state *reg1, const struct bpf_reg_state *reg2, u8 opcode,
				  bool is_jmp32)
{
	struct range_view a = view(reg1, is_jmp32), b = view(reg2, is_jmp32);
	bool disjoint;

	switch (opcode) {
	case BPF_JEQ:
	case BPF_JNE:
		if (tnum_is_const(a.t) && tnum_is_const(b.t))
			return (a.t.value == b.t.value) == (opcode == BPF_JEQ);
		disjoint = !tnum_overlap(a.t, b.t) || a.umin > b.umax || a.umax < b.umin || a.smin > b.smax ||
			   a.smax < b.smin;
		if (!is_jmp32 && !disjoint)
			disjoint = reg1->u32_min_value > reg2->u32_max_value || reg1->u32_max_value < reg2->u32_min_value ||
				   reg1->s32_min_value > reg2->s32_max_value || reg1->s32_max_value < reg2->s32_min_value;
		if (disjoint)
			return opcode == BPF_JNE;
		return -1;
	case BPF_JSET:
		if (!tnum_is_const(b.t)) {
			if (!tnum_is_const(a.t))
				return -1;
			swap_vals(a, b);
		}
		if (a.t.value & b.t.value)
			return 1;
		if (!((a.t.value | a.t.mask) & b.t.value))
			return 0;
		return -1;
	case BPF_JGT:
		if (a.umin > b.umax)
			return 1;
		if (a.umax <= b.umin)
			return 0;
		return -1;
	case BPF_JSGT:
		if (a.smin > b.smax)
			return 1;
		if (a.smax <= b.smin)
			return 0;
		return -1;
	case BPF_JLT:
		if (a.umax < b.umin)
			return 1;
		if (a.umin >= b.umax)
			return 0;
		return -1;
	case BPF_JSLT:
		if (a.smax < b.smin)
			return 1;
		if (a.smin >= b.smax)
			return 0;
		return -1;
	case BPF_JGE:
		if (a.umin >= b.umax)
			return 1;
		if (a.umax < b.umin)
			return 0;
		return -1;
	case BPF_JSGE:
		if (a.smin >= b.smax)
			return 1;
		if (a.smax < b.smin)
			return 0;
		return -1;
	case BPF_JLE:
		if (a.umax <= b.umin)
			return 1;
		if (a.umin > b.umax)
			return 0;
		return -1;
	case BPF_JSLE:
		if (a.smax <= b.smin)
			return 1;
		if (a.smin > b.smax)
			return 0;
		return -1;
	}
	return -1;
}

static bool reg_not_null(const struct bpf_reg_state *reg)
{
	u32 type = reg->type;

	if (type_may_be_null(type))
		return false;
	type = base_type(type);
	return type == PTR_TO_SOCKET || type == PTR_TO_TCP_SOCK || type == PTR_TO_MAP_VALUE ||
	       type == PTR_TO_MAP_KEY || type == PTR_TO_SOCK_COMMON || type == PTR_TO_MEM || type == CONST_PTR_TO_MAP ||
	       (type == PTR_TO_BTF_ID && (reg->type & PTR_TRUSTED));
}

/* Markers of a packet pointer's relation to the end, in its range. */
#define AT_PKT_END (-1)
#define BEYOND_PKT_END (-2)

/* A packet pointer marked as at or beyond the end decides a comparison
 * with the end. */
static int is_pkt_ptr_branch_taken(struct bpf_reg_state *src_reg, struct bpf_reg_state *dst_reg, u8 opcode)
{
	struct bpf_reg_state *pkt;

	if (src_reg->type == PTR_TO_PACKET_END) {
		pkt = dst_reg;
	} else if (dst_reg->type == PTR_TO_PACKET_END) {
		pkt = src_reg;
		opcode = flip_opcode(opcode);
	} else {
		return -1;
	}
	if (pkt->range >= 0)
		return -1;
	switch (opcode) {
	case BPF_JLE:
		/* pkt <= pkt_end */
		[[fallthrough]];
	case BPF_JGT:
		/* pkt > pkt_end */
		if (pkt->range == BEYOND_PKT_END)
			return opcode == BPF_JGT;
		break;
	case BPF_JLT:
		/* pkt < pkt_end */
		[[fallthrough]];
	case BPF_JGE:
		/* pkt >= pkt_end */
		if (pkt->range == BEYOND_PKT_END || pkt->range == AT_PKT_END)
			return opcode == BPF_JGE;
		break;
	}
	return -1;
}

static int is_branch_taken(struct bpf_reg_state *reg1, struct bpf_reg_state *reg2, u8 opcode, bool is_jmp32)
{
	if (reg_is_pkt_pointer_any(reg1) && reg_is_pkt_pointer_any(reg2) && !is_jmp32)
		return is_pkt_ptr_branch_taken(reg2, reg1, opcode);
	if (reg1->type != SCALAR_VALUE || reg2->type != SCALAR_VALUE) {
		if (reg1->type == SCALAR_VALUE) {
			swap_vals(reg1, reg2);
			opcode = flip_opcode(opcode);
		}
		if (reg2->type != SCALAR_VALUE || !register_is_null(reg2) || is_jmp32 || !reg_not_null(reg1))
			return -1;
		if (opcode == BPF_JEQ)
			return 0;
		if (opcode == BPF_JNE)
			return 1;
		return -1;
	}
	return is_scalar_branch_taken(reg1, reg2, opcode, is_jmp32);
}

/* The bounds half of a refinement, on one width: a and b narrowed to the
 * values for which "a op b" holds; val is b's value when b is known. */
template <typename U, typename S>
static void refine_bounds(bounds_ref<U, S> a, bounds_ref<U, S> b, u8 opcode, bool b_known, U val)
{
	switch (opcode) {
	case BPF_JEQ:
		a.umin = b.umin = max(a.umin, b.umin);
		a.umax = b.umax = min(a.umax, b.umax);
		a.smin = b.smin = max(a.smin, b.smin);
		a.smax = b.smax = min(a.smax, b.smax);
		break;
	case BPF_JNE:
		/* A bound equal to the constant moves one step inward. */
		if (!b_known)
			break;
		if (a.umin == val)
			a.umin++;
		if (a.umax == val)
			a.umax--;
		if (a.smin == (S)val)
			a.smin++;
		if (a.smax == (S)val)
			a.smax--;
		break;
	case BPF_JLE:
		a.umax = min(a.umax, b.umax);
		b.umin = max(a.umin, b.umin);
		break;
	case BPF_JLT:
		a.umax = min(a.umax, (U)(b.umax - 1));
		b.umin = max((U)(a.umin + 1), b.umin);
		break;
	case BPF_JSLE:
		a.smax = min(a.smax, b.smax);
		b.smin = max(a.smin, b.smin);
		break;
	case BPF_JSLT:
		a.smax = min(a.smax, (S)(b.smax - 1));
		b.smin = max((S)(a.smin + 1), b.smin);
		break;
	default:
		break;
	}
}

/* Narrows reg1 and reg2 to the values for which "reg1 op reg2" holds. */
static void regs_refine_cond_op(struct bpf_reg_state *reg1, struct bpf_reg_state *reg2, u8 opcode, bool is_jmp32)
{
	struct tnum t;
	u64 val;

	switch (opcode) {
	case BPF_JGE:
	case BPF_JGT:
	case BPF_JSGE:
	case BPF_JSGT:
		opcode = flip_opcode(opcode);
		swap_vals(reg1, reg2);
		break;
	case BPF_JNE:
	case BPF_JSET:
	case BPF_JSET_NOT:
		/* These learn from a known operand, taken second. */
		if (!tnum_is_const_reg(reg2, is_jmp32))
			swap_vals(reg1, reg2);
		if (!tnum_is_const_reg(reg2, is_jmp32))
			return;
		break;
	default:
		break;
	}
	val = is_jmp32 ? (u32)reg2->var_off.value : reg2->var_off.value;

	switch (opcode) {
	case BPF_JEQ:
		if (is_jmp32) {
			t = tnum_intersect(tnum_subreg(reg1->var_off), tnum_subreg(reg2->var_off));
			reg1->var_off = tnum_with_subreg(reg1->var_off, t);
			reg2->var_off = tnum_with_subreg(reg2->var_off, t);
		} else {
			reg1->var_off = tnum_intersect(reg1->var_off, reg2->var_off);
			reg2->var_off = reg1->var_off;
		}
		break;
	case BPF_JSET:
		/* A single bit tested set is known set. */
		if (!val || (val & (val - 1)))
			return;
		if (is_jmp32)
			reg1->var_off = tnum_with_subreg(reg1->var_off, tnum_or(tnum_subreg(reg1->var_off), tnum_const(val)));
		else
			reg1->var_off = tnum_or(reg1->var_off, tnum_const(val));
		return;
	case BPF_JSET_NOT:
		/* No bit of the constant is set; the bounds are recomputed
		 * from the bits. */
		if (is_jmp32) {
			t = tnum_and(tnum_subreg(reg1->var_off), tnum_const(~val));
			reg1->var_off = tnum_with_subreg(reg1->var_off, t);
			__mark_reg32_unbounded(reg1);
		} else {
			reg1->var_off = tnum_and(reg1->var_off, tnum_const(~val));
			__mark_reg_unbounded(reg1);
		}
		return;
	default:
		break;
	}
	if (is_jmp32)
		refine_bounds(bounds32(reg1), bounds32(reg2), opcode, true, (u32)val);
	else
		refine_bounds(bounds64(reg1), bounds64(reg2), opcode, true, val);
}

static int reg_set_min_max(struct bpf_verifier_env *env, struct bpf_reg_state *true_reg1,
			   struct bpf_reg_state *true_reg2, struct bpf_reg_state *false_reg1,
			   struct bpf_reg_state *false_reg2, u8 opcode, bool is_jmp32)
{
	int err;

	if (false_reg1->type != SCALAR_VALUE || false_reg2->type != SCALAR_VALUE)
		return 0;
	regs_refine_cond_op(false_reg1, false_reg2, rev_opcode(opcode), is_jmp32);
	reg_bounds_sync(false_reg1);
	reg_bounds_sync(false_reg2);
	regs_refine_cond_op(true_reg1, true_reg2, opcode, is_jmp32);
	reg_bounds_sync(true_reg1);
	reg_bounds_sync(true_reg2);
	err = reg_bounds_sanity_check(env, true_reg1, "true_reg1");
	if (!err)
		err = reg_bounds_sanity_check(env, true_reg2, "true_reg2");
	if (!err)
		err = reg_bounds_sanity_check(env, false_reg1, "false_reg1");
	if (!err)
		err = reg_bounds_sanity_check(env, false_reg2, "false_reg2");
	return err;
}

/* Every register and spilled register of every frame, in turn. */
template <typename Fn> static void for_each_reg(struct bpf_verifier_state *vstate, Fn fn)
{
	for (int f = (int)vstate->curframe; f >= 0; f--) {
		struct bpf_func_state *state = vstate->frame[f];

		for (int r = 0; r < MAX_BPF_REG; r++)
			fn(&state->regs[r]);
		for (int spi = 0; spi < state->allocated_stack / BPF_REG_SIZE; spi++)
			if (state->stack[spi].slot_type[BPF_REG_SIZE - 1] == STACK_SPILL)
				fn(&state->stack[spi].spilled_ptr);
	}
}

/* A map of maps' lookup gives the inner map, known to the verifier by the
 * outer map's template; a timer or work item in its values makes the
 * register's id tell the inner maps apart. */
void mark_ptr_not_null_reg(struct bpf_reg_state *reg)
{
	if (base_type(reg->type) == PTR_TO_MAP_VALUE && reg->map_ptr->inner_map_meta) {
		struct bpf_map *meta = reg->map_ptr->inner_map_meta;

		reg->type = CONST_PTR_TO_MAP;
		reg->map_ptr = meta;
		if (btf_record_has_field(meta->record, BPF_TIMER | BPF_WORKQUEUE))
			reg->map_uid = reg->id;
		return;
	}
	reg->type &= ~PTR_MAYBE_NULL;
}

/* A copy of the tested pointer learns the test's outcome: NULL becomes
 * the number 0, anything else a pointer that is not NULL. */
static void mark_ptr_or_null_reg(struct bpf_reg_state *reg, u32 id, bool is_null)
{
	if (!type_may_be_null(reg->type) || reg->id != id)
		return;
	if (WARN_ON_ONCE(reg->smin_value || reg->smax_value || !tnum_equals_const(reg->var_off, 0) || reg->off))
		return;
	if (is_null) {
		reg->type = SCALAR_VALUE;
		reg->id = 0;
		reg->ref_obj_id = 0;
	} else {
		mark_ptr_not_null_reg(reg);
		/* A value holding a lock keeps its identity: the lock taken
		 * through it is known by it. */
		if (!(base_type(reg->type) == PTR_TO_MAP_VALUE &&
		      btf_record_has_field(reg->map_ptr->record, BPF_SPIN_LOCK)))
			reg->id = 0;
	}
}

static void mark_ptr_or_null_regs(struct bpf_verifier_state *vstate, u32 regno, bool is_null)
{
	struct bpf_func_state *state = vstate->frame[vstate->curframe];
	u32 id = state->regs[regno].id;

	if (!id)
		return;
	/* An object that turned out NULL was never handed out. */
	if (is_null && state->regs[regno].ref_obj_id == id)
		WARN_ON_ONCE(release_reference_state(state, id));
	for_each_reg(vstate, [&](struct bpf_reg_state *reg) { mark_ptr_or_null_reg(reg, id, is_null); });
}

/* The registers and spilled slots that share a scalar's id, at most
 * BPF_LINKED_REGS_MAX of them; those past it lose the id, so that what
 * the jump teaches reaches only copies the jump history records. */
static void collect_linked_regs(struct bpf_verifier_state *vstate, u32 id, struct linked_regs *linked)
{
	id &= ~BPF_ADD_CONST;
	for (int f = (int)vstate->curframe; f >= 0; f--) {
		struct bpf_func_state *state = vstate->frame[f];

		for (int r = 0; r < MAX_BPF_REG; r++) {
			struct bpf_reg_state *reg = &state->regs[r];

			if (reg->type != SCALAR_VALUE || (reg->id & ~BPF_ADD_CONST) != id)
				continue;
			if (linked->cnt == BPF_LINKED_REGS_MAX) {
				reg->id = 0;
				reg->off = 0;
				continue;
			}
			linked->entries[linked->cnt++] = {(u8)f, {(u8)r}, true};
		}
		for (int spi = 0; spi < state->allocated_stack / BPF_REG_SIZE; spi++) {
			struct bpf_reg_state *reg = &state->stack[spi].spilled_ptr;

			if (state->stack[spi].slot_type[BPF_REG_SIZE - 1] != STACK_SPILL || reg->type != SCALAR_VALUE ||
			    (reg->id & ~BPF_ADD_CONST) != id)
				continue;
			if (linked->cnt == BPF_LINKED_REGS_MAX) {
				reg->id = 0;
				reg->off = 0;
				continue;
			}
			linked->entries[linked->cnt++] = {(u8)f, {(u8)spi}, false};
		}
	}
}

/* Copies of a scalar learn what a comparison taught the compared one:
 * the same value, or the same value plus their constant difference. */
static void sync_linked_regs(struct bpf_verifier_env *env, struct bpf_verifier_state *vstate,
			     struct bpf_reg_state *known_reg)
{
	u32 id = known_reg->id & ~BPF_ADD_CONST;
	int linked = 0;

	if (!id)
		return;
	for_each_reg(vstate, [&](struct bpf_reg_state *reg) {
		if (reg == known_reg || reg->type != SCALAR_VALUE || (reg->id & ~BPF_ADD_CONST) != id)
			return;
		if (linked == BPF_LINKED_REGS_MAX) {
			reg->id = 0;
			reg->off = 0;
			return;
		}
		linked++;
		if ((!(reg->id & BPF_ADD_CONST) && !(known_reg->id & BPF_ADD_CONST)) || reg->off == known_reg->off) {
			s32 saved_subreg_def = reg->subreg_def;

			copy_register_state(reg, known_reg);
			reg->subreg_def = saved_subreg_def;
		} else {
			s32 saved_subreg_def = reg->subreg_def, saved_off = reg->off;
			u32 saved_id = reg->id;
			struct bpf_reg_state fake = {};

			fake.type = SCALAR_VALUE;
			__mark_reg_known(&fake, (u64)(s64)(s32)(reg->off - known_reg->off));
			copy_register_state(reg, known_reg);
			reg->off = saved_off;
			reg->id = saved_id;
			reg->subreg_def = saved_subreg_def;
			scalar_add(reg, &fake, false);
			reg_bounds_sync(reg);
		}
	});
	(void)env;
}

/* ---- packet pointers ---- */

/* A comparison with the end proved dst's fixed offset inside the packet
 * (one byte more when the test was strict): every copy of the pointer
 * learns it. */
static void find_good_pkt_pointers(struct bpf_verifier_state *vstate, struct bpf_reg_state *dst_reg, u32 type,
				   bool range_right_open)
{
	int new_range;

	if (dst_reg->off < 0 || (dst_reg->off == 0 && range_right_open))
		return;
	if (dst_reg->umax_value > MAX_PACKET_OFF || dst_reg->umax_value + (u64)dst_reg->off > MAX_PACKET_OFF)
		/* Out of range for it ever to be proven inside. */
		return;
	new_range = dst_reg->off + (range_right_open ? 1 : 0);
	for_each_reg(vstate, [&](struct bpf_reg_state *reg) {
		if (reg->type == type && reg->id == dst_reg->id)
			reg->range = max(reg->range, new_range);
	});
}

static void mark_pkt_end(struct bpf_verifier_state *vstate, int regn, bool range_open)
{
	struct bpf_reg_state *reg = &vstate->frame[vstate->curframe]->regs[regn];

	/* Only packet pointers carry the marker. */
	if (reg->type != PTR_TO_PACKET)
		return;
	reg->range = range_open ? BEYOND_PKT_END : AT_PKT_END;
}

static bool reg_is_init_pkt_pointer(const struct bpf_reg_state *reg, u32 which)
{
	return reg->type == which && reg->id == 0 && reg->off == 0 && tnum_equals_const(reg->var_off, 0);
}

/* A packet pointer compared with the end, or a metadata pointer with the
 * packet's start: each side of the jump learns what holds there. */
static bool try_match_pkt_pointers(const struct bpf_insn *insn, struct bpf_reg_state *dst_reg,
				   struct bpf_reg_state *src_reg, struct bpf_verifier_state *this_branch,
				   struct bpf_verifier_state *other_branch)
{
	struct bpf_reg_state *this_regs = this_branch->frame[this_branch->curframe]->regs;
	struct bpf_reg_state *other_regs = other_branch->frame[other_branch->curframe]->regs;
	u8 opcode = BPF_OP(insn->code);
	int pkt_regno;

	if (BPF_SRC(insn->code) != BPF_X || BPF_CLASS(insn->code) == BPF_JMP32)
		return false;
	if ((dst_reg->type == PTR_TO_PACKET && src_reg->type == PTR_TO_PACKET_END) ||
	    (dst_reg->type == PTR_TO_PACKET_META && reg_is_init_pkt_pointer(src_reg, PTR_TO_PACKET))) {
		pkt_regno = insn->dst_reg;
	} else if ((src_reg->type == PTR_TO_PACKET && dst_reg->type == PTR_TO_PACKET_END) ||
		   (src_reg->type == PTR_TO_PACKET_META && reg_is_init_pkt_pointer(dst_reg, PTR_TO_PACKET))) {
		/* end op p reads as p flip(op) end */
		pkt_regno = insn->src_reg;
		opcode = flip_opcode(opcode);
	} else {
		return false;
	}
	u32 type = this_regs[pkt_regno].type;

	switch (opcode) {
	case BPF_JGT: /* p > end: proven on the fall-through */
		find_good_pkt_pointers(this_branch, &this_regs[pkt_regno], type, false);
		mark_pkt_end(other_branch, pkt_regno, true);
		break;
	case BPF_JLT: /* p < end: proven on the jump */
		find_good_pkt_pointers(other_branch, &other_regs[pkt_regno], type, true);
		mark_pkt_end(this_branch, pkt_regno, false);
		break;
	case BPF_JGE: /* p >= end: proven on the fall-through */
		find_good_pkt_pointers(this_branch, &this_regs[pkt_regno], type, true);
		mark_pkt_end(other_branch, pkt_regno, false);
		break;
	case BPF_JLE: /* p <= end: proven on the jump */
		find_good_pkt_pointers(other_branch, &other_regs[pkt_regno], type, false);
		mark_pkt_end(this_branch, pkt_regno, true);
		break;
	default:
		return false;
	}
	return true;
}

/* After a call that may move packet data, no packet pointer holds. */
void clear_all_pkt_pointers(struct bpf_verifier_env *env)
{
	for_each_reg(env->cur_state, [&](struct bpf_reg_state *reg) {
		if (!reg_is_pkt_pointer_any(reg))
			return;
		if (env->allow_ptr_leaks)
			__mark_reg_unknown(env, reg);
		else
			__mark_reg_not_init(env, reg);
	});
}

/* The walk goes on where the counter is spent, and queues one more round
 * of the loop, which a later round within its range covers. */
static int check_may_goto(struct bpf_verifier_env *env, struct bpf_insn *insn, int *insn_idx)
{
	struct bpf_verifier_state *cur_st = env->cur_state, *prev_st, *queued_st;

	if (insn->code != (BPF_JMP | BPF_JCOND | BPF_K) || insn->src_reg || insn->dst_reg || insn->imm || !insn->off) {
		verbose(env, "invalid may_goto off %d imm %d\n", insn->off, insn->imm);
		return -EINVAL;
	}
	prev_st = cur_st->parent ? find_prev_entry(env, cur_st->parent, *insn_idx) : nullptr;
	queued_st = push_stack(env, *insn_idx + 1, *insn_idx, false);
	if (IS_ERR(queued_st))
		return (int)PTR_ERR(queued_st);
	queued_st->may_goto_depth++;
	if (prev_st)
		widen_imprecise_scalars(env, prev_st, queued_st);
	*insn_idx += insn->off;
	return 0;
}

int check_cond_jmp_op(struct bpf_verifier_env *env, struct bpf_insn *insn, int *insn_idx)
{
	struct bpf_verifier_state *this_branch = env->cur_state, *other_branch;
	struct bpf_reg_state *regs = this_branch->frame[this_branch->curframe]->regs, *other_branch_regs;
	struct bpf_reg_state *dst_reg, *src_reg = nullptr;
	bool is_jmp32 = BPF_CLASS(insn->code) == BPF_JMP32;
	u8 opcode = BPF_OP(insn->code);
	int pred, err;

	if (opcode == BPF_JA || opcode > BPF_JCOND) {
		verbose(env, "invalid BPF_JMP/JMP32 opcode %x\n", opcode);
		return -EINVAL;
	}
	if (opcode == BPF_JCOND)
		return check_may_goto(env, insn, insn_idx);

	err = check_reg_arg(env, insn->dst_reg, SRC_OP);
	if (err)
		return err;
	dst_reg = &regs[insn->dst_reg];
	if (BPF_SRC(insn->code) == BPF_X) {
		if (insn->imm != 0) {
			verbose(env, "BPF_JMP/JMP32 uses reserved fields\n");
			return -EINVAL;
		}
		err = check_reg_arg(env, insn->src_reg, SRC_OP);
		if (err)
			return err;
		src_reg = &regs[insn->src_reg];
		if (!(reg_is_pkt_pointer_any(dst_reg) && reg_is_pkt_pointer_any(src_reg)) &&
		    is_pointer_value(env, insn->src_reg)) {
			verbose(env, "R%d pointer comparison prohibited\n", insn->src_reg);
			return -EACCES;
		}
	} else {
		if (insn->src_reg != BPF_REG_0) {
			verbose(env, "BPF_JMP/JMP32 uses reserved fields\n");
			return -EINVAL;
		}
		src_reg = &env->fake_reg[0];
		memset(src_reg, 0, sizeof(*src_reg));
		src_reg->type = SCALAR_VALUE;
		__mark_reg_known(src_reg, (u64)(s64)insn->imm);
	}

	/* A stack pointer compared has no number for precision to keep. */
	if (dst_reg->type == PTR_TO_STACK || (BPF_SRC(insn->code) == BPF_X && src_reg->type == PTR_TO_STACK)) {
		int insn_flags = (dst_reg->type == PTR_TO_STACK ? INSN_F_DST_REG_STACK : 0) |
				 (BPF_SRC(insn->code) == BPF_X && src_reg->type == PTR_TO_STACK ? INSN_F_SRC_REG_STACK
												  : 0);

		err = push_insn_history(env, this_branch, insn_flags, 0);
		if (err)
			return err;
	}

	pred = is_branch_taken(dst_reg, src_reg, opcode, is_jmp32);
	if (pred >= 0) {
		/* The side never taken was decided by the values: they must
		 * stay exact wherever this path is compared. A pointer here
		 * was tested against zero. */
		if (dst_reg->type == SCALAR_VALUE)
			err = mark_chain_precision(env, insn->dst_reg);
		if (!err && BPF_SRC(insn->code) == BPF_X && src_reg->type == SCALAR_VALUE)
			err = mark_chain_precision(env, insn->src_reg);
		if (err)
			return err;
	}
	if (pred == 1) {
		/* Only the jump can happen; a mispredicted fall-through is
		 * walked too unless speculation need not be guarded. */
		if (!env->bypass_spec_v1) {
			err = sanitize_speculative_path(env, insn, *insn_idx + 1, *insn_idx);
			if (err)
				return err;
		}
		*insn_idx += insn->off;
		return 0;
	}
	if (pred == 0) {
		if (!env->bypass_spec_v1) {
			err = sanitize_speculative_path(env, insn, *insn_idx + insn->off + 1, *insn_idx);
			if (err)
				return err;
		}
		return 0;
	}

	/* Recorded before the other side is pushed, so that both sides
	 * share it if a checkpoint follows. */
	{
		struct linked_regs linked = {};

		if (BPF_SRC(insn->code) == BPF_X && src_reg->type == SCALAR_VALUE && src_reg->id)
			collect_linked_regs(this_branch, src_reg->id, &linked);
		if (dst_reg->type == SCALAR_VALUE && dst_reg->id)
			collect_linked_regs(this_branch, dst_reg->id, &linked);
		if (linked.cnt > 1) {
			err = push_insn_history(env, this_branch, 0, linked_regs_pack(&linked));
			if (err)
				return err;
		}
	}

	other_branch = push_stack(env, *insn_idx + insn->off + 1, *insn_idx, false);
	if (IS_ERR(other_branch))
		return (int)PTR_ERR(other_branch);
	other_branch_regs = other_branch->frame[other_branch->curframe]->regs;

	if (BPF_SRC(insn->code) == BPF_X) {
		err = reg_set_min_max(env, &other_branch_regs[insn->dst_reg], &other_branch_regs[insn->src_reg],
				      dst_reg, src_reg, opcode, is_jmp32);
	} else {
		env->fake_reg[1] = env->fake_reg[0];
		err = reg_set_min_max(env, &other_branch_regs[insn->dst_reg], &env->fake_reg[0], dst_reg,
				      &env->fake_reg[1], opcode, is_jmp32);
	}
	if (err)
		return err;
	if (BPF_SRC(insn->code) == BPF_X && src_reg->type == SCALAR_VALUE && src_reg->id) {
		sync_linked_regs(env, this_branch, src_reg);
		sync_linked_regs(env, other_branch, &other_branch_regs[insn->src_reg]);
	}
	if (dst_reg->type == SCALAR_VALUE && dst_reg->id) {
		sync_linked_regs(env, this_branch, dst_reg);
		sync_linked_regs(env, other_branch, &other_branch_regs[insn->dst_reg]);
	}

	if (!is_jmp32 && BPF_SRC(insn->code) == BPF_X && src_reg->type != SCALAR_VALUE &&
	    dst_reg->type != SCALAR_VALUE && type_may_be_null(src_reg->type) != type_may_be_null(dst_reg->type) &&
	    base_type(src_reg->type) != PTR_TO_BTF_ID && base_type(dst_reg->type) != PTR_TO_BTF_ID) {
		/* Equal to a pointer that cannot be null: not null either. */
		struct bpf_reg_state *eq_regs = opcode == BPF_JEQ ? other_branch_regs : opcode == BPF_JNE ? regs : nullptr;

		if (eq_regs)
			mark_ptr_not_null_reg(type_may_be_null(src_reg->type) ? &eq_regs[insn->src_reg]
									       : &eq_regs[insn->dst_reg]);
	}

	if (!is_jmp32 && BPF_SRC(insn->code) == BPF_K && insn->imm == 0 && (opcode == BPF_JEQ || opcode == BPF_JNE) &&
	    type_may_be_null(dst_reg->type)) {
		mark_ptr_or_null_regs(this_branch, insn->dst_reg, opcode == BPF_JNE);
		mark_ptr_or_null_regs(other_branch, insn->dst_reg, opcode == BPF_JEQ);
	} else if (!try_match_pkt_pointers(insn, dst_reg, src_reg, this_branch, other_branch) &&
		   dst_reg->type != SCALAR_VALUE && is_pointer_value(env, insn->dst_reg)) {
		verbose(env, "R%d pointer comparison prohibited\n", insn->dst_reg);
		return -EACCES;
	}
	return 0;
}
