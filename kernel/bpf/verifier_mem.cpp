/* Loads, stores and atomics: the stack modelled byte by byte with spilled
 * registers kept whole, and the other memory kinds checked against their
 * bounds, permissions and alignment. */
#include "verifier_internal.h"

#include <korvu/btf.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>
#include <korvu/string.h>

/* ---- the stack ---- */

static bool is_spilled_reg(const struct bpf_stack_state *stack) { return stack->slot_type[BPF_REG_SIZE - 1] == STACK_SPILL; }

// Types kept whole when spilled. The fixed-offset write path copies such a register into the slot,
// so a later full fill restores the pointer; a type that is absent here ends up as plain data
// bytes and reads back as an unknown number. Flags such as PTR_MAYBE_NULL are stripped first, so a
// pointer that may be null is judged by its base type.
static bool is_spillable_regtype(u32 type)
{
	switch (base_type(type)) {
	case PTR_TO_CTX:
	case CONST_PTR_TO_MAP:
	case PTR_TO_MAP_VALUE:
	case PTR_TO_MAP_KEY:
	case PTR_TO_STACK:
	case PTR_TO_PACKET_META:
	case PTR_TO_PACKET:
	case PTR_TO_PACKET_END:
	case PTR_TO_FLOW_KEYS:
	case PTR_TO_SOCKET:
	case PTR_TO_SOCK_COMMON:
	case PTR_TO_TCP_SOCK:
	case PTR_TO_XDP_SOCK:
	case PTR_TO_BTF_ID:
	case PTR_TO_MEM:
	case PTR_TO_ARENA:
	case PTR_TO_BUF:
	case PTR_TO_FUNC:
		return true;
	default:
		return false;
	}
}

// A stack pointer carries the number of the frame it points into, which may be a caller's frame
// and not the current one. The field is only meaningful for a PTR_TO_STACK register.
static struct bpf_func_state *func(struct bpf_verifier_env *env, const struct bpf_reg_state *reg)
{
	return env->cur_state->frame[reg->frameno];
}

// Makes the modelled stack cover at least size bytes below the frame pointer, in whole 8-byte
// slots: a size of 20 rounds up to 24, which is 3 slots. It never shrinks, and a size already
// covered costs nothing.
int grow_stack_state(struct bpf_verifier_env *env, struct bpf_func_state *state, int size)
{
	int n = round_up(size, BPF_REG_SIZE) / BPF_REG_SIZE, old_n = state->allocated_stack / BPF_REG_SIZE;
	struct bpf_stack_state *stack;

	if (n <= old_n)
		return 0;
	// On failure krealloc leaves the old array alone, and state->stack still points to it with the
	// old allocated_stack, so the state stays consistent for whoever frees it.
	stack = (struct bpf_stack_state *)krealloc(state->stack, n * sizeof(*stack), GFP_KERNEL);
	if (!stack)
		return -ENOMEM;
	// krealloc does not clear the added tail, and later code reads slot types and liveness from
	// it, so the new entries must be zeroed before the new depth is published.
	memset(stack + old_n, 0, (n - old_n) * sizeof(*stack));
	state->stack = stack;
	state->allocated_stack = n * BPF_REG_SIZE;
	// The subprogram keeps the deepest stack reached by any walked state, so a shallower path does
	// not lower it.
	if (env->subprog_info[state->subprogno].stack_depth < n * BPF_REG_SIZE)
		env->subprog_info[state->subprogno].stack_depth = (u16)(n * BPF_REG_SIZE);
	return 0;
}

// Checks that every byte the access can reach lies in the frame, then grows the model to cover it.
// Offsets are negative, min_off is the lowest byte and max_off the exclusive end: off -16 with
// size 8 spans -16 to -8 and passes, while off -4 with size 8 ends at 4 and gets -EINVAL.
static int check_stack_access_within_bounds(struct bpf_verifier_env *env, int regno, int off, int access_size,
					    bool helper, enum bpf_access_type type)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	struct bpf_func_state *state = func(env, reg);
	const char *err_extra = helper ? " indirect access to" : type == BPF_READ ? " read from" : " write to";
	s64 min_off, max_off, lowest;
	int err;

	if (tnum_is_const(reg->var_off)) {
		min_off = (s64)reg->var_off.value + off;
		max_off = min_off + access_size;
	} else {
		// Limiting both bounds first keeps the sums below from overflowing and lets later code
		// cast the bounds to int without losing bits.
		if (reg->smax_value >= BPF_MAX_VAR_OFF || reg->smin_value <= -BPF_MAX_VAR_OFF) {
			verbose(env, "invalid unbounded variable-offset%s stack R%d\n", err_extra, regno);
			return -EACCES;
		}
		min_off = reg->smin_value + off;
		max_off = reg->smax_value + off + access_size;
	}
	// Writes and helper accesses may reach down to the stack limit, since they can extend the
	// frame. A plain read may only reach what this state has already allocated, because deeper
	// bytes were never written, unless uninitialised reads are permitted.
	lowest = (type == BPF_WRITE || helper || env->allow_uninit_stack) ? -MAX_BPF_STACK : -state->allocated_stack;
	err = 0;
	if (min_off < lowest || min_off > -1)
		err = -EACCES;
	else if (max_off > 0)
		err = -EINVAL;
	else if (access_size < 0)
		err = -EFAULT;
	if (err) {
		if (tnum_is_const(reg->var_off)) {
			verbose(env, "invalid%s stack R%d off=%d size=%d\n", err_extra, regno, (int)(min_off), access_size);
		} else {
			char tn_buf[48];

			tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
			verbose(env, "invalid variable-offset%s stack R%d var_off=%s off=%d size=%d\n", err_extra, regno,
				tn_buf, off, access_size);
		}
		return err;
	}
	// The read and write functions index state->stack by offset without checking its size, so this
	// growth has to happen before them. A lowest offset of -20 asks for 20 bytes and yields three
	// slots.
	return grow_stack_state(env, state, (int)-min_off);
}

// Stores a register's full state in a slot and tags the bytes it covers. Index 7 of slot_type is
// the lowest address of the slot, so a 4-byte spill at offset -8 tags indexes 7 to 4, and
// is_spilled_reg needs to look only at index 7.
static void save_register_state(struct bpf_func_state *state, int spi, const struct bpf_reg_state *reg, int size)
{
	copy_register_state(&state->stack[spi].spilled_ptr, reg);
	// Only a full write hides the slot's older value from later reads. After a 4-byte spill the
	// other four bytes still come from the parent state, so the slot must not count as written.
	if (size == BPF_REG_SIZE)
		state->stack[spi].spilled_ptr.live =
			(enum bpf_reg_liveness)(state->stack[spi].spilled_ptr.live | REG_LIVE_WRITTEN);
	for (int i = BPF_REG_SIZE; i > BPF_REG_SIZE - size; i--)
		state->stack[spi].slot_type[i - 1] = STACK_SPILL;
	// Bytes outside a narrow spill must lose an older STACK_SPILL tag. Otherwise a 4-byte spill
	// over an 8-byte one would still be measured as 8 bytes wide by the read path. Known zero and
	// never-written bytes keep their type, as neither belongs to the old spill.
	for (int i = 0; i < BPF_REG_SIZE - size; i++) {
		u8 *t = &state->stack[spi].slot_type[i];

		if (*t != STACK_ZERO && *t != STACK_INVALID)
			*t = STACK_MISC;
	}
}

/* A read of the slot counts for the checkpoints whose value it is. */
static int mark_stack_slot_read(struct bpf_verifier_env *env, struct bpf_func_state *state, int spi)
{
	struct bpf_reg_state *slot = &state->stack[spi].spilled_ptr;

	return mark_reg_read(env, slot, slot->parent, REG_LIVE_READ64);
}

// Whether storing size bytes keeps the whole value: with size 4 the unsigned maximum must be below
// 2^32. Size 8 is answered first because a shift by 64 would be undefined.
static bool fits_in_size(const struct bpf_reg_state *reg, int size)
{
	return size >= 8 || reg->umax_value < (1ULL << (size * 8));
}

// Models a store at a known offset. The byte at off is number -off - 1 counted down from the frame
// pointer, so off -8 gives slot 7 in spi 0, and off -12 gives slot 11 in spi 1. The store becomes
// a spilled scalar, a spilled constant, a spilled pointer or plain bytes, tried in that order. The
// caller must already have grown the stack to cover off.
static int check_stack_write_fixed_off(struct bpf_verifier_env *env, struct bpf_func_state *state, int off,
				       int size, int value_regno, int insn_idx)
{
	struct bpf_func_state *cur = cur_func(env);
	int i, slot = -off - 1, spi = slot / BPF_REG_SIZE;
	struct bpf_reg_state *reg = value_regno >= 0 ? &cur->regs[value_regno] : nullptr;
	struct bpf_insn *insn = &env->prog->insnsi[insn_idx];
	int insn_flags = insn_stack_access_flags((int)state->frameno, spi), err;

	// Overwriting part of a pointer would leave the rest of its bytes readable as data. A full
	// 8-byte store replaces the pointer completely and is allowed.
	if (!env->allow_ptr_leaks && is_spilled_reg(&state->stack[spi]) && size != BPF_REG_SIZE &&
	    state->stack[spi].spilled_ptr.type != SCALAR_VALUE) {
		verbose(env, "attempt to corrupt spilled pointer on stack\n");
		return -EACCES;
	}
	err = destroy_if_dynptr_stack_slot(env, state, spi);
	if (err)
		return err;
	check_fastcall_stack_contract(env, state, insn_idx, off);
	mark_stack_slot_scratched(env, (u32)spi);
	// Scalars are tracked through the stack only when the store starts on a slot boundary: a
	// 4-byte store at -8 qualifies, one at -4 falls through to the plain byte case.
	if (reg && reg->type == SCALAR_VALUE && !(off % BPF_REG_SIZE) && env->bpf_capable) {
		bool reg_value_fits = fits_in_size(reg, size);

		// The id is given before the copy so that register and slot share it, and a bound learned
		// later for one also narrows the other. When the store truncates the value the two are no
		// longer equal, so the slot's id is cleared after the copy.
		if (reg_value_fits)
			assign_scalar_id_before_mov(env, reg);
		save_register_state(state, spi, reg, size);
		if (!reg_value_fits)
			state->stack[spi].spilled_ptr.id = 0;
	} else if (!reg && !(off % BPF_REG_SIZE) && env->bpf_capable && BPF_CLASS(insn->code) == BPF_ST) {
		// A store of an immediate has no source register, so a scratch one is filled in to reuse
		// the spill path. The immediate is sign-extended to 64 bits: -1 becomes all ones, of which
		// a narrow store covers only the low bytes.
		struct bpf_reg_state *tmp = &env->fake_reg[0];

		memset(tmp, 0, sizeof(*tmp));
		tmp->type = SCALAR_VALUE;
		__mark_reg_known(tmp, (u64)(s64)insn->imm);
		save_register_state(state, spi, tmp, size);
	} else if (reg && is_spillable_regtype(reg->type)) {
		// Half a pointer cannot be restored as a pointer, so a partial spill is refused whatever
		// the privileges.
		if (size != BPF_REG_SIZE) {
			verbose(env, "invalid size of register spill\n");
			return -EACCES;
		}
		// The caller's frame outlives the current one. A pointer to this frame's stack left there
		// would dangle once the function returns.
		if (state != cur && reg->type == PTR_TO_STACK) {
			verbose(env, "cannot spill pointers to stack into stack frame of the caller\n");
			return -EINVAL;
		}
		save_register_state(state, spi, reg, size);
	} else {
		u8 type = STACK_MISC;

		scrub_special_slot(state, spi);
		if (size == BPF_REG_SIZE)
			state->stack[spi].spilled_ptr.live =
				(enum bpf_reg_liveness)(state->stack[spi].spilled_ptr.live | REG_LIVE_WRITTEN);
		if ((reg && register_is_null(reg)) || (!reg && BPF_CLASS(insn->code) == BPF_ST && insn->imm == 0)) {
			/* The zero bytes record the register's value, which
			 * must stay exact. */
			if (reg) {
				err = mark_chain_precision(env, value_regno);
				if (err)
					return err;
			}
			type = STACK_ZERO;
		}
		// The index runs downward because higher addresses have lower slot numbers: off -12 with
		// size 4 gives slot 11 and marks indexes 3, 2, 1 and 0 of spi 1.
		for (i = 0; i < size; i++)
			state->stack[spi].slot_type[(slot - i) % BPF_REG_SIZE] = type;
		return 0; /* not a spill */
	}
	// Precision tracking walks the instruction history backwards. The recorded frame and slot let
	// it continue from the stack slot to the register that was spilled there.
	return push_insn_history(env, env->cur_state, insn_flags, 0);
}

// Models a store whose offset is only known as a range. Any byte from the lowest start to the
// highest end may be hit, yet only size of them are, so each keeps just what holds both with and
// without the write. With starts -16 to -8 and size 8, all 16 bytes from -16 to -1 are treated
// this way.
static int check_stack_write_var_off(struct bpf_verifier_env *env, struct bpf_func_state *state, int ptr_regno,
				     int off, int size, int value_regno, int insn_idx)
{
	struct bpf_func_state *cur = cur_func(env);
	struct bpf_reg_state *ptr_reg = &cur->regs[ptr_regno];
	struct bpf_reg_state *value_reg = value_regno >= 0 ? &cur->regs[value_regno] : nullptr;
	struct bpf_insn *insn = &env->prog->insnsi[insn_idx];
	int min_off = (int)ptr_reg->smin_value + off, max_off = (int)ptr_reg->smax_value + off + size;
	bool writing_zero = (value_reg && register_is_null(value_reg)) ||
			    (!value_reg && BPF_CLASS(insn->code) == BPF_ST && insn->imm == 0);

	/* A dynptr the write may touch is gone whole. */
	for (int i = min_off; i < max_off; i++) {
		// This is a pass of its own so that the loop below already sees the slot types left after
		// the dynptrs are destroyed.
		int err = destroy_if_dynptr_stack_slot(env, state, (-i - 1) / BPF_REG_SIZE);

		if (err)
			return err;
	}
	check_fastcall_stack_contract(env, state, insn_idx, min_off);
	for (int i = min_off; i < max_off; i++) {
		int slot = -i - 1, spi = slot / BPF_REG_SIZE;
		u8 *stype = &state->stack[spi].slot_type[slot % BPF_REG_SIZE];
		u8 t = *stype;

		mark_stack_slot_scratched(env, (u32)spi);
		// Without permission to leak pointers only plain data and zero bytes may lie in the range.
		// Spilled scalars and unwritten bytes are refused as well, not just pointers.
		if (!env->allow_ptr_leaks && t != STACK_MISC && t != STACK_ZERO) {
			verbose(env, "spilled ptr in range of var-offset stack write; insn %d, ptr off: %d", insn_idx, i);
			return -EINVAL;
		}
		// Writing zero over a spilled zero leaves zero whether or not this byte is hit, so the
		// spill can stay as it is.
		if (writing_zero && t == STACK_SPILL && is_spilled_reg(&state->stack[spi]) &&
		    register_is_null(&state->stack[spi].spilled_ptr))
			continue;
		// The store may miss this byte, and marking it as data would then present an unwritten
		// byte as initialised.
		if (t == STACK_INVALID && !env->allow_uninit_stack) {
			verbose(env, "uninit stack in range of var-offset write prohibited for !root; insn %d, off: %d",
				insn_idx, i);
			return -EINVAL;
		}
		// The spilled state can no longer be relied on once any of its bytes may have changed. A
		// byte remains a known zero only if it was zero before and zero is being written; every
		// other combination is unknown data.
		state->stack[spi].spilled_ptr.type = NOT_INIT;
		*stype = (t == STACK_ZERO && writing_zero) ? STACK_ZERO : STACK_MISC;
	}
	/* Zero bytes kept record the register's value. */
	if (writing_zero && value_reg)
		return mark_chain_precision(env, value_regno);
	return 0;
}

// Sets the destination of a load that restores no spilled register. The range can be wider than
// the load: a 4-byte load starting anywhere from -16 to -8 covers 12 bytes. The result is a known
// zero only if all of them are zero, otherwise unknown. The slots may belong to a caller's frame,
// the destination register is in the current one.
static void mark_reg_stack_read(struct bpf_verifier_env *env, const struct bpf_func_state *ptr_state, int min_off,
				int max_off, int dst_regno)
{
	struct bpf_func_state *state = cur_func(env);
	int zeros = 0;

	for (int i = min_off; i < max_off; i++) {
		int slot = -i - 1, spi = slot / BPF_REG_SIZE;

		if (ptr_state->stack[spi].slot_type[slot % BPF_REG_SIZE] != STACK_ZERO)
			break;
		zeros++;
	}
	if (zeros == max_off - min_off)
		__mark_reg_const_zero(env, &state->regs[dst_regno]);
	else
		mark_reg_unknown(env, state->regs, dst_regno);
	state->regs[dst_regno].live = (enum bpf_reg_liveness)(state->regs[dst_regno].live | REG_LIVE_WRITTEN);
}

// Models a load at a known offset. A full-width load of a full spill restores the saved register,
// a narrower one may keep a scalar's bounds, and anything else is judged byte by byte. A negative
// dst_regno asks only whether the read is allowed and leaves the registers alone.
static int check_stack_read_fixed_off(struct bpf_verifier_env *env, struct bpf_func_state *reg_state, int off,
				      int size, int dst_regno)
{
	struct bpf_func_state *state = cur_func(env);
	int i, slot = -off - 1, spi = slot / BPF_REG_SIZE, err;
	struct bpf_reg_state *reg;
	u8 *stype, type;

	stype = reg_state->stack[spi].slot_type;
	reg = &reg_state->stack[spi].spilled_ptr;
	mark_stack_slot_scratched(env, (u32)spi);
	check_fastcall_stack_contract(env, reg_state, env->insn_idx, off);

	if (is_spilled_reg(&reg_state->stack[spi])) {
		u8 spill_size = 1;

		// Width of the spill, counted down from index 7, which the test above has already found to
		// be STACK_SPILL. After a 4-byte spill, indexes 7 to 4 match and the result is 4.
		for (i = BPF_REG_SIZE - 1; i > 0 && stype[i - 1] == STACK_SPILL; i--)
			spill_size++;
		if (size != BPF_REG_SIZE || spill_size != BPF_REG_SIZE) {
			// Part of a pointer, or more than was spilled, cannot be given a pointer type, so only
			// scalars may be filled at a different width.
			if (reg->type != SCALAR_VALUE) {
				verbose(env, "invalid size of register fill\n");
				return -EACCES;
			}
			// The read is recorded before the early return, so a probe without a destination also
			// keeps the slot alive for state comparison.
			err = mark_stack_slot_read(env, reg_state, spi);
			if (err || dst_regno < 0)
				return err;
			// A load that starts where the spill starts and is no wider than it sees the low bytes
			// of the saved scalar, so its state can be reused: 4 bytes at -8 out of an 8-byte
			// spill qualify, 4 bytes at -4 do not.
			if (size <= spill_size && !(off % BPF_REG_SIZE)) {
				/* The load wrote only the low half, whatever the
				 * spill was. */
				s32 subreg_def = state->regs[dst_regno].subreg_def;

				copy_register_state(&state->regs[dst_regno], reg);
				state->regs[dst_regno].subreg_def = subreg_def;
				// If the load drops high bits, the register no longer equals the spilled value and
				// must not share its id, or a later bound on one would wrongly apply to the other.
				// With a maximum of 0x1ffffffff and size 4 the link is cut; check_mem_access then
				// narrows the bounds to the load's size.
				if (!fits_in_size(reg, size)) {
					state->regs[dst_regno].id = 0;
					state->regs[dst_regno].off = 0;
				}
			} else {
				int spill_cnt = 0, zero_cnt = 0;

				for (i = 0; i < size; i++) {
					type = stype[(slot - i) % BPF_REG_SIZE];
					if (type == STACK_SPILL) {
						spill_cnt++;
						continue;
					}
					if (type == STACK_MISC)
						continue;
					if (type == STACK_ZERO) {
						zero_cnt++;
						continue;
					}
					if (type == STACK_INVALID && env->allow_uninit_stack)
						continue;
					verbose(env, "invalid read from stack off %d+%d size %d\n", off, i, size);
					return -EACCES;
				}
				// The result is known to be zero when every byte comes from a spilled zero, or
				// every byte is STACK_ZERO. A mix of the two is treated as unknown, which loses
				// precision but is still correct.
				if ((spill_cnt == size && tnum_equals_const(reg->var_off, 0)) || zero_cnt == size)
					__mark_reg_const_zero(env, &state->regs[dst_regno]);
				else
					mark_reg_unknown(env, state->regs, dst_regno);
			}
			state->regs[dst_regno].live =
				(enum bpf_reg_liveness)(state->regs[dst_regno].live | REG_LIVE_WRITTEN);
			/* Whatever the fill made of the spilled value
			 * depends on it. */
			return push_insn_history(env, env->cur_state,
						 insn_stack_access_flags((int)reg_state->frameno, spi), 0);
		}
		err = mark_stack_slot_read(env, reg_state, spi);
		if (err)
			return err;
		if (dst_regno >= 0) {
			// A full fill brings back everything known about the spilled register, including a
			// pointer's type and its id.
			copy_register_state(&state->regs[dst_regno], reg);
			state->regs[dst_regno].live =
				(enum bpf_reg_liveness)(state->regs[dst_regno].live | REG_LIVE_WRITTEN);
			return push_insn_history(env, env->cur_state,
						 insn_stack_access_flags((int)reg_state->frameno, spi), 0);
		} else if (reg->type != SCALAR_VALUE && !env->allow_ptr_leaks) {
			// With no destination register the loaded value is not tracked further, so a pointer
			// in the slot is refused for programs that must not learn addresses. The first read
			// probe of check_atomic gets here.
			verbose(env, "leaking pointer from stack off %d\n", off);
			return -EACCES;
		}
		return 0;
	}
	// Index 7 is not a spill here, so only data and zero bytes are readable, plus unwritten ones
	// where that is permitted. Other types, such as the bytes of a dynptr, are refused.
	for (i = 0; i < size; i++) {
		type = stype[(slot - i) % BPF_REG_SIZE];
		if (type == STACK_MISC || type == STACK_ZERO)
			continue;
		if (type == STACK_INVALID && env->allow_uninit_stack)
			continue;
		verbose(env, "invalid read from stack off %d+%d size %d\n", off, i, size);
		return -EACCES;
	}
	err = mark_stack_slot_read(env, reg_state, spi);
	if (err)
		return err;
	if (dst_regno >= 0)
		mark_reg_stack_read(env, reg_state, off, off + size, dst_regno);
	return 0;
}

static int check_stack_range_initialized(struct bpf_verifier_env *env, int regno, int off, int access_size,
					 bool zero_size_allowed, bool helper, bool raw_mode);

// Splits stack loads by whether the offset is constant. Only a constant offset can restore a
// spilled register; a variable one yields zero or an unknown number.
static int check_stack_read(struct bpf_verifier_env *env, int ptr_regno, int off, int size, int dst_regno)
{
	struct bpf_reg_state *reg = &cur_regs(env)[ptr_regno];
	struct bpf_func_state *state = func(env, reg);
	int err;

	if (tnum_is_const(reg->var_off))
		return check_stack_read_fixed_off(env, state, off + (int)reg->var_off.value, size, dst_regno);
	// A variable offset without a destination register is refused. check_atomic probes with -1
	// first, so an atomic operation through such a stack pointer gets no further than this.
	if (dst_regno < 0) {
		char tn_buf[48];

		tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
		verbose(env, "variable offset stack pointer cannot be passed into helper function; var_off=%s off=%d size=%d\n",
			tn_buf, off, size);
		return -EACCES;
	}
	// The load may hit any part of the range, so every byte it could reach has to be initialised,
	// not only size of them.
	err = check_stack_range_initialized(env, ptr_regno, off, size, false, false, false);
	if (err)
		return err;
	mark_reg_stack_read(env, state, (int)reg->smin_value + off, (int)reg->smax_value + off + size, dst_regno);
	return 0;
}

static int check_stack_write(struct bpf_verifier_env *env, int ptr_regno, int off, int size, int value_regno,
			     int insn_idx)
{
	struct bpf_reg_state *reg = &cur_regs(env)[ptr_regno];
	struct bpf_func_state *state = func(env, reg);

	if (tnum_is_const(reg->var_off))
		return check_stack_write_fixed_off(env, state, off + (int)reg->var_off.value, size, value_regno,
						   insn_idx);
	return check_stack_write_var_off(env, state, ptr_regno, off, size, value_regno, insn_idx);
}

// Checks that each stack byte an access may reach is initialised, and marks the slots as read. For
// a helper, memory that passes is also downgraded to unknown data, because the helper may write
// it. In raw mode the helper fills the memory itself, so initialisation is not required and only
// dynptrs are protected.
static int check_stack_range_initialized(struct bpf_verifier_env *env, int regno, int off, int access_size,
					 bool zero_size_allowed, bool helper, bool raw_mode)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	struct bpf_func_state *state = func(env, reg);
	const char *err_extra = helper ? " indirect" : "";
	int err, min_off, max_off;

	if (access_size == 0 && !zero_size_allowed) {
		verbose(env, "invalid zero-sized read\n");
		return -EACCES;
	}
	err = check_stack_access_within_bounds(env, regno, off, access_size, helper, helper ? BPF_WRITE : BPF_READ);
	if (err)
		return err;
	if (tnum_is_const(reg->var_off)) {
		min_off = max_off = (int)reg->var_off.value + off;
	} else {
		// Under speculation the CPU may use an offset outside the proven range, so a variable
		// offset needs the privilege that waives this protection.
		if (!env->bypass_spec_v1) {
			char tn_buf[48];

			tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
			verbose(env, "R%d%s variable offset stack access prohibited for !root, var_off=%s\n", regno,
				err_extra, tn_buf);
			return -EACCES;
		}
		// Raw mode relies on the helper overwriting the exact range. With starts from -16 to -8
		// and size 8 it fills only 8 of the 16 candidate bytes, so the rest could stay unwritten
		// and all of them must be initialised beforehand.
		raw_mode = false;
		min_off = (int)reg->smin_value + off;
		max_off = (int)reg->smax_value + off;
	}
	/* Variable-offset reads and the memory of helper and kfunc
	 * arguments alike: the slots must stay in the frame. */
	check_fastcall_stack_contract(env, state, env->insn_idx, min_off);
	if (raw_mode) {
		/* The helper's writes would tear a dynptr. */
		for (int i = min_off; i < max_off + access_size; i++) {
			int slot = -i - 1, spi = slot / BPF_REG_SIZE;

			if (slot < state->allocated_stack &&
			    state->stack[spi].slot_type[slot % BPF_REG_SIZE] == STACK_DYNPTR) {
				verbose(env, "potential write to dynptr at off=%d disallowed\n", i);
				return -EACCES;
			}
		}
		return 0;
	}
	for (int i = min_off; i < max_off + access_size; i++) {
		int slot = -i - 1, spi = slot / BPF_REG_SIZE;
		u8 *stype;

		if (state->allocated_stack <= slot) {
			verbose(env, "verifier bug: allocated_stack too small");
			return -EFAULT;
		}
		stype = &state->stack[spi].slot_type[slot % BPF_REG_SIZE];
		if (*stype == STACK_MISC)
			goto mark;
		// A zero byte passed to a helper may be overwritten, so it stops being a known zero. A
		// plain load changes nothing and the type stays.
		if (*stype == STACK_ZERO || (*stype == STACK_INVALID && env->allow_uninit_stack)) {
			if (helper)
				*stype = STACK_MISC;
			goto mark;
		}
		if (is_spilled_reg(&state->stack[spi]) &&
		    (state->stack[spi].spilled_ptr.type == SCALAR_VALUE || env->allow_ptr_leaks)) {
			// The saved state describes all eight bytes together. Once a helper may change one of
			// them the whole slot becomes unknown data, even if the range touches it only in part.
			if (helper) {
				__mark_reg_unknown(env, &state->stack[spi].spilled_ptr);
				for (int j = 0; j < BPF_REG_SIZE; j++)
					state->stack[spi].slot_type[j] = STACK_MISC;
			}
			goto mark;
		}
		if (tnum_is_const(reg->var_off)) {
			verbose(env, "invalid%s read from stack R%d off %d+%d size %d\n", err_extra, regno, min_off,
				i - min_off, access_size);
		} else {
			char tn_buf[48];

			tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
			verbose(env, "invalid%s read from stack R%d var_off %s+%d size %d\n", err_extra, regno, tn_buf,
				i - min_off, access_size);
		}
		return -EACCES;
mark:
		err = mark_stack_slot_read(env, state, spi);
		if (err)
			return err;
	}
	return 0;
}

/* ---- other memory ---- */

static int __check_mem_access(struct bpf_verifier_env *env, int regno, int off, int size, u32 mem_size,
			      bool zero_size_allowed)
{
	// A size of 0 passes only when the caller allows it, and the offset must still lie within 0 to
	// mem_size, the end included. A negative size is refused in either case.
	bool size_ok = size > 0 || (size == 0 && zero_size_allowed);
	struct bpf_reg_state *reg = &cur_regs(env)[regno];

	// The sum is taken in 64 bits so that a large offset cannot wrap, and off >= 0 is tested
	// before the cast. In a 16-byte region off 12 with size 4 ends at 16 and passes, off 13 ends
	// at 17 and fails.
	if (off >= 0 && size_ok && (u64)off + size <= mem_size)
		return 0;
	switch (base_type(reg->type)) {
	case PTR_TO_MAP_KEY:
		verbose(env, "invalid access to map key, key_size=%d off=%d size=%d\n", mem_size, off, size);
		break;
	case PTR_TO_MAP_VALUE:
		verbose(env, "invalid access to map value, value_size=%d off=%d size=%d\n", mem_size, off, size);
		break;
	case PTR_TO_PACKET:
	case PTR_TO_PACKET_META:
	case PTR_TO_PACKET_END:
		verbose(env, "invalid access to packet, off=%d size=%d, R%d(id=%d,off=%d,r=%d)\n", off, size, regno,
			reg->id, off, mem_size);
		break;
	default:
		verbose(env, "invalid access to memory, mem_size=%u off=%d size=%d\n", mem_size, off, size);
	}
	return -EACCES;
}

// Checks a region access with a variable offset by testing its two extremes, since everything
// between them then fits too. In 64 bytes, a register in 0 to 60 with size 4 passes at both ends;
// a maximum of 61 would end at 65 and is refused.
static int check_mem_region_access(struct bpf_verifier_env *env, u32 regno, int off, int size, u32 mem_size,
				   bool zero_size_allowed)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	int err;

	// A negative minimum is tolerated only if adding off gives a non-negative value that fits in
	// 32 bits, because the sum is cast to int below. A minimum of -4 with off 8 gets past this
	// test, but the unsigned maximum must still pass the later ones.
	if (reg->smin_value < 0 &&
	    (reg->smin_value == S64_MIN || (off + reg->smin_value != (s64)(s32)(off + reg->smin_value)) ||
	     reg->smin_value + off < 0)) {
		verbose(env, "R%d min value is negative, either use unsigned index or do a if (index >=0) check.\n",
			regno);
		return -EACCES;
	}
	err = __check_mem_access(env, (int)regno, (int)(reg->smin_value + off), size, mem_size, zero_size_allowed);
	if (err) {
		verbose(env, "R%d min value is outside of the allowed memory range\n", regno);
		return err;
	}
	// This limit comes before the cast to int in the next check. A huge maximum could otherwise be
	// truncated to a small offset that looks valid.
	if (reg->umax_value >= BPF_MAX_VAR_OFF) {
		verbose(env, "R%d unbounded memory access, make sure to bounds check any such access\n", regno);
		return -EACCES;
	}
	err = __check_mem_access(env, (int)regno, (int)(reg->umax_value + off), size, mem_size, zero_size_allowed);
	if (err) {
		verbose(env, "R%d max value is outside of the allowed memory range\n", regno);
		return err;
	}
	return 0;
}

/* Whether the program type reads and writes packet data directly, by
 * loads and stores or through helpers; a store allowed makes the
 * program's prologue prepare the packet for writing. */
bool may_access_direct_pkt_data(struct bpf_verifier_env *env, const void *meta, enum bpf_access_type t)
{
	(void)meta;
	/* An extension program has the type of the program it extends. */
	switch (env->prog->type == BPF_PROG_TYPE_EXT ? env->prog->aux->saved_dst_prog_type : env->prog->type) {
	// These types may look at the packet but not change it: a write gets false, and
	// check_mem_access then refuses the store.
	case BPF_PROG_TYPE_LWT_IN:
	case BPF_PROG_TYPE_LWT_OUT:
	case BPF_PROG_TYPE_LWT_SEG6LOCAL:
	case BPF_PROG_TYPE_SK_REUSEPORT:
	case BPF_PROG_TYPE_FLOW_DISSECTOR:
	case BPF_PROG_TYPE_CGROUP_SKB:
		return t != BPF_WRITE;
	case BPF_PROG_TYPE_SCHED_CLS:
	case BPF_PROG_TYPE_SCHED_ACT:
	case BPF_PROG_TYPE_XDP:
	case BPF_PROG_TYPE_LWT_XMIT:
	case BPF_PROG_TYPE_SK_SKB:
	case BPF_PROG_TYPE_SK_MSG:
	case BPF_PROG_TYPE_CGROUP_SOCKOPT:
		if (t == BPF_WRITE)
			env->seen_direct_write = true;
		return true;
	default:
		return false;
	}
}

/* Packet bytes are inside when a comparison with the end proved them:
 * the pointer's range, which a marker of the end makes negative. */
static int check_packet_access(struct bpf_verifier_env *env, u32 regno, int off, int size, bool zero_size_allowed)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	int err;

	if (reg->smin_value < 0) {
		verbose(env, "R%d min value is negative, either use unsigned index or do a if (index >=0) check.\n",
			regno);
		return -EACCES;
	}
	// Only the fixed offset is compared, because range was proven for a pointer that already
	// includes the variable part. With a range of 14, off 12 and size 2 pass, while off 13 and
	// size 2 do not.
	err = reg->range < 0 ? -EINVAL
			     : __check_mem_access(env, (int)regno, off, size, (u32)reg->range, zero_size_allowed);
	if (err) {
		verbose(env, "R%d offset is outside of the packet\n", regno);
		return err;
	}
	// Keeps the furthest packet byte any checked access can touch, here with the variable part at
	// its maximum: off 12, maximum 0 and size 2 give 13.
	env->prog->aux->max_pkt_offset =
		max_t(u32, env->prog->aux->max_pkt_offset, (u32)(off + (s64)reg->umax_value + size - 1));
	return 0;
}

/* Whether the program may access the map's values the way t says. */
int check_map_access_type(struct bpf_verifier_env *env, u32 regno, int off, int size, enum bpf_access_type type)
{
	// The map's flags decide which directions the program may use. This is separate from the
	// bounds, so callers need both this check and check_map_access.
	struct bpf_map *map = cur_regs(env)[regno].map_ptr;
	u32 cap = bpf_map_flags_to_cap(map);

	if ((type == BPF_WRITE && !(cap & BPF_WRITE)) || (type == BPF_READ && !(cap & BPF_READ))) {
		verbose(env, "%s map forbidden, value_size=%d off=%d size=%d\n",
			type == BPF_WRITE ? "write into" : "read from", map->value_size, off, size);
		return -EACCES;
	}
	return 0;
}

static const char *btf_field_type_name(u32 type)
{
	switch (type) {
	case BPF_SPIN_LOCK:
		return "bpf_spin_lock";
	case BPF_TIMER:
		return "bpf_timer";
	case BPF_WORKQUEUE:
		return "bpf_wq";
	case BPF_KPTR_UNREF:
	case BPF_KPTR_REF:
		return "kptr";
	case BPF_KPTR_PERCPU:
		return "percpu_kptr";
	case BPF_LIST_HEAD:
		return "bpf_list_head";
	case BPF_LIST_NODE:
		return "bpf_list_node";
	case BPF_RB_ROOT:
		return "bpf_rb_root";
	case BPF_RB_NODE:
		return "bpf_rb_node";
	case BPF_REFCOUNT:
		return "bpf_refcount";
	default:
		return "unknown";
	}
}

/* An access inside the map's value, which may touch a special field of
 * the value only when it is a kptr read or written whole. */
int check_map_access(struct bpf_verifier_env *env, u32 regno, int off, int size, bool zero_size_allowed,
		     enum bpf_access_src src)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	const struct btf_record *rec = reg->map_ptr->record;
	int err;

	// The bounds are checked first; the loop below then only has to look for overlap with special
	// fields. A map without a valid record has no such fields, and the bounds verdict is final.
	err = check_mem_region_access(env, regno, off, size, reg->map_ptr->value_size, zero_size_allowed);
	if (err || IS_ERR_OR_NULL(rec))
		return err;
	for (u32 i = 0; i < rec->cnt; i++) {
		const struct btf_field *field = &rec->fields[i];
		s64 p = field->offset;

		// Both ranges are half open, and the access is widened to everything the register's bounds
		// allow. For a field at 8 of size 8, an access from 4 with size 4 ends at 8 and misses it,
		// while size 8 ends at 12 and overlaps.
		if (!(reg->smin_value + off < p + field->size && p < (s64)reg->umax_value + off + size))
			continue;
		if (!(field->type & BPF_KPTR)) {
			verbose(env, "%s cannot be accessed directly by load/store\n", btf_field_type_name(field->type));
			return -EACCES;
		}
		// What follows applies to kptrs: the access must be a direct load or store, at a constant
		// offset, starting exactly at the field and 8 bytes wide. Anything less could replace part
		// of a pointer or make the type of the loaded value uncertain.
		if (src != ACCESS_DIRECT) {
			verbose(env, "kptr cannot be accessed indirectly by helper\n");
			return -EACCES;
		}
		if (!tnum_is_const(reg->var_off)) {
			verbose(env, "kptr access cannot have variable offset\n");
			return -EACCES;
		}
		if (p != off + (s64)reg->var_off.value) {
			verbose(env, "kptr access misaligned expected=%u off=%llu\n", field->offset,
				(unsigned long long)(off + reg->var_off.value));
			return -EACCES;
		}
		if (size != BPF_REG_SIZE) {
			verbose(env, "kptr access size must be BPF_DW\n");
			return -EACCES;
		}
	}
	return 0;
}

static bool in_rcu_cs(struct bpf_verifier_env *env);

// A missing type or name gives an empty string, so callers can compare and print the result
// without a null test.
static const char *btf_type_name(const struct btf *btf, u32 id)
{
	const struct btf_type *t = btf_type_by_id(btf, id);
	const char *name = t ? btf_name_by_offset(btf, t->name_off) : nullptr;

	return name ?: "";
}

/* Kernel types whose objects RCU keeps alive for a kptr load. */
static bool rcu_protected_object(const struct btf *btf, u32 btf_id)
{
	static const char *const names[] = {"prog_test_ref_kfunc", "cgroup", "bpf_cpumask", "task_struct",
					    "bpf_crypto_ctx"};
	const char *name = btf_type_name(btf, btf_id);

	// Types from the program's own type information qualify without a name lookup. For a
	// referenced kptr to one, a load inside an RCU section is marked MEM_RCU and MEM_ALLOC instead
	// of untrusted.
	if (!btf_is_kernel(btf))
		return true;
	for (const char *n : names)
		if (!strcmp(name, n))
			return true;
	return false;
}

// Decides whether a register may be stored in a kptr field: it must be a typed pointer, carry no
// flag the field cannot accept, have no variable offset, and point to a matching type. A wrong
// type gives -EINVAL, a bad offset -EACCES.
extern "C" int map_kptr_match_type(struct bpf_verifier_env *env, const struct btf_field *kptr_field,
				   struct bpf_reg_state *reg, u32 regno)
{
	const char *targ_name = btf_type_name(kptr_field->kptr.btf, kptr_field->kptr.btf_id);
	u32 perm_flags;
	const char *reg_name = "";

	/* Only a typed pointer has a type object to tell the flags by. */
	if (base_type(reg->type) != PTR_TO_BTF_ID)
		goto bad_type;
	// The accepted flags depend on who owns the type. For a kernel type, only an unreferenced
	// field takes an untrusted pointer; for a program's own type the pointer must not carry flags
	// beyond those of its allocations, with MEM_PERCPU reserved for percpu fields.
	if (btf_is_kernel(reg->btf)) {
		perm_flags = PTR_MAYBE_NULL | PTR_TRUSTED | MEM_RCU;
		if (kptr_field->type == BPF_KPTR_UNREF)
			perm_flags |= PTR_UNTRUSTED;
	} else {
		perm_flags = PTR_MAYBE_NULL | MEM_ALLOC;
		if (kptr_field->type == BPF_KPTR_PERCPU)
			perm_flags |= MEM_PERCPU;
	}
	if (type_flag(reg->type) & ~perm_flags)
		goto bad_type;
	reg_name = btf_type_name(reg->btf, reg->btf_id);
	/* A typed pointer may point into the object at a fixed place. */
	if (__check_ptr_off_reg(env, reg, (int)regno, true))
		return -EACCES;
	// Fields that own a reference ask for a strict match, as the object will later be released by
	// the field's type. An unreferenced field accepts a looser one.
	if (!btf_struct_ids_match(&env->log, reg->btf, reg->btf_id, reg->off, kptr_field->kptr.btf,
				  kptr_field->kptr.btf_id, kptr_field->type != BPF_KPTR_UNREF))
		goto bad_type;
	return 0;
bad_type:
	// reg_name is still empty when the register failed before its type name was looked up, so the
	// message then shows the register's kind alone.
	verbose(env, "invalid kptr access, R%d type=%s%s ", regno, reg_type_str(env, reg->type), reg_name);
	verbose(env, "expected=%s%s", reg_type_str(env, PTR_TO_BTF_ID), targ_name);
	if (kptr_field->type == BPF_KPTR_UNREF)
		verbose(env, " or %s%s\n", reg_type_str(env, (u32)PTR_TO_BTF_ID | PTR_UNTRUSTED), targ_name);
	else
		verbose(env, "\n");
	return -EINVAL;
}

/* A load or store of a kptr field of a map value. */
static int check_map_kptr_access(struct bpf_verifier_env *env, u32 regno, int value_regno, int insn_idx,
				 const struct btf_field *kptr_field)
{
	struct bpf_insn *insn = &env->prog->insnsi[insn_idx];
	int cls = BPF_CLASS(insn->code);

	if (BPF_MODE(insn->code) != BPF_MEM) {
		verbose(env, "kptr in map can only be accessed using BPF_MEM instruction mode\n");
		return -EACCES;
	}
	/* A referenced kptr changes hands only through bpf_kptr_xchg. */
	if (cls != BPF_LDX && (kptr_field->type == BPF_KPTR_REF || kptr_field->type == BPF_KPTR_PERCPU)) {
		verbose(env, "store to referenced kptr disallowed\n");
		return -EACCES;
	}
	if (cls == BPF_LDX) {
		// A loaded kptr can lose its object at any moment unless RCU holds off the freeing. The
		// protection therefore needs both a suitable field and a running RCU section; otherwise
		// the pointer is marked PTR_UNTRUSTED. PTR_MAYBE_NULL is set either way, since the field
		// may be empty.
		bool rcu_safe = kptr_field->type == BPF_KPTR_PERCPU ||
				(kptr_field->type == BPF_KPTR_REF &&
				 rcu_protected_object(kptr_field->kptr.btf, kptr_field->kptr.btf_id));
		u32 flag = PTR_MAYBE_NULL;

		if (rcu_safe && in_rcu_cs(env)) {
			flag |= MEM_RCU;
			if (kptr_field->type == BPF_KPTR_PERCPU)
				flag |= MEM_PERCPU;
			else if (!btf_is_kernel(kptr_field->kptr.btf))
				flag |= MEM_ALLOC;
		} else {
			flag |= PTR_UNTRUSTED;
		}
		mark_btf_ld_reg(env, cur_regs(env), (u32)value_regno, PTR_TO_BTF_ID, kptr_field->kptr.btf,
				kptr_field->kptr.btf_id, flag);
		return 0;
	}
	if (cls == BPF_STX) {
		struct bpf_reg_state *val = &cur_regs(env)[value_regno];

		// Storing a null register clears the field and needs no type match. Only unreferenced
		// fields reach this point, the others were refused above.
		if (!register_is_null(val) && map_kptr_match_type(env, kptr_field, val, (u32)value_regno))
			return -EACCES;
		return 0;
	}
	if (cls == BPF_ST) {
		// An immediate cannot be a valid pointer, so the only constant that may be stored is 0,
		// which empties the field.
		if (insn->imm) {
			verbose(env, "BPF_ST imm must be 0 when storing to kptr at off=%u\n", kptr_field->offset);
			return -EACCES;
		}
		return 0;
	}
	verbose(env, "kptr in map can only be accessed using BPF_LDX/BPF_STX/BPF_ST\n");
	return -EACCES;
}

/* A map value pointer's room, for the speculation guard of pointer
 * arithmetic: one byte at off must lie inside the value. */
int check_map_access_range(struct bpf_verifier_env *env, u32 regno, int off, int size)
{
	u32 level = env->log.level;
	int err;

	/* Only the verdict is wanted; the caller says why. */
	env->log.level = 0;
	// Passing ACCESS_HELPER makes any overlap with a special field fail, kptrs included. The log
	// level must be restored on every outcome, or later messages would be lost.
	err = check_map_access(env, regno, off, size, false, ACCESS_HELPER);
	env->log.level = level;
	return err;
}

// Requires a pointer without a variable part and without a negative offset. With fixed_off_ok a
// positive constant offset passes, as for a pointer to a member of a typed object; without it the
// pointer must be unmodified.
int __check_ptr_off_reg(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int regno, bool fixed_off_ok)
{
	if (reg->off < 0) {
		verbose(env, "negative offset %s ptr R%d off=%d disallowed\n", reg_type_str(env, reg->type), regno,
			reg->off);
		return -EACCES;
	}
	if (!fixed_off_ok && reg->off) {
		verbose(env, "dereference of modified %s ptr R%d off=%d disallowed\n", reg_type_str(env, reg->type),
			regno, reg->off);
		return -EACCES;
	}
	// A constant var_off other than 0 is refused as well: fixed offsets are expected in reg->off,
	// which the tests above have examined.
	if (!tnum_is_const(reg->var_off) || reg->var_off.value) {
		char tn_buf[48];

		tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
		verbose(env, "variable %s access var_off=%s disallowed\n", reg_type_str(env, reg->type), tn_buf);
		return -EACCES;
	}
	return 0;
}

int check_ptr_off_reg(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int regno)
{
	return __check_ptr_off_reg(env, reg, regno, false);
}

// Leaves the verdict on a context field to the program type's callback, which also reports the
// type a load produces. Without a callback every access is refused. The outputs are written only
// on success, and btf and btf_id only for a typed pointer.
static int check_ctx_access(struct bpf_verifier_env *env, int off, int size, enum bpf_access_type t,
			    enum bpf_reg_type *reg_type, struct btf **btf, u32 *btf_id)
{
	struct bpf_insn_access_aux info = {};

	info.reg_type = SCALAR_VALUE;
	info.log = &env->log;
	if (env->ops && env->ops->is_valid_access && env->ops->is_valid_access(off, size, t, env->prog, &info)) {
		*reg_type = info.reg_type;
		if (base_type(info.reg_type) == PTR_TO_BTF_ID) {
			*btf = info.btf;
			*btf_id = info.btf_id;
		}
		/* Only when the field is a number: a pointer field's union
		 * member is its type. */
		if (base_type(info.reg_type) == SCALAR_VALUE)
			env->insn_aux_data[env->insn_idx].ctx_field_size = info.ctx_field_size;
		// Holds the end of the furthest context access accepted so far, so off 16 with size 4
		// raises it to 20.
		if (env->prog->aux->max_ctx_offset < (u32)(off + size))
			env->prog->aux->max_ctx_offset = off + size;
		return 0;
	}
	verbose(env, "invalid bpf_context access off=%d size=%d\n", off, size);
	return -EACCES;
}

static int check_generic_ptr_alignment(struct bpf_verifier_env *env, const struct bpf_reg_state *reg,
				       const char *pointer_desc, int off, int size, bool strict)
{
	struct tnum reg_off;

	if (!strict || size == 1)
		return 0;
	// All three parts of the address are summed before the test, since misaligned parts can add up
	// to an aligned whole. An unknown low bit fails: at stack offset -12 with size 8 the sum is
	// not a multiple of 8, while size 4 passes.
	reg_off = tnum_add(reg->var_off, tnum_const((u64)(s64)(reg->off + off)));
	if (!tnum_is_aligned(reg_off, size)) {
		char tn_buf[48];

		tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
		verbose(env, "misaligned %saccess off %s+%d+%d size %d\n", pointer_desc, tn_buf, reg->off, off, size);
		return -EACCES;
	}
	return 0;
}

// Packet pointers, arena pointers and all the rest follow different rules. The environment or the
// caller can demand strictness, and check_atomic does so for each of its accesses. The offset
// passed in must not yet include reg->off, because it is added here.
int check_ptr_alignment(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int off, int size,
			       bool strict_alignment_once)
{
	bool strict = env->strict_alignment || strict_alignment_once;
	const char *pointer_desc = "";

	switch (base_type(reg->type)) {
	case PTR_TO_PACKET:
	case PTR_TO_PACKET_META: {
		struct tnum reg_off;

		if (!strict || size == 1)
			return 0;
		// The constant 2 takes part in the sum, so under strict checking a 4-byte access at packet
		// offset 14 is aligned (16), while one at offset 12 is not (14).
		reg_off = tnum_add(reg->var_off, tnum_const((u64)(s64)(2 + reg->off + off)));
		if (!tnum_is_aligned(reg_off, size)) {
			char tn_buf[48];

			tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
			verbose(env, "misaligned packet access off %d+%s+%d+%d size %d\n", 2, tn_buf, reg->off, off,
				size);
			return -EACCES;
		}
		return 0;
	}
	case PTR_TO_ARENA:
		return 0;
	case PTR_TO_FLOW_KEYS:
		pointer_desc = "flow keys ";
		break;
	case PTR_TO_MAP_KEY:
		pointer_desc = "key ";
		break;
	case PTR_TO_MAP_VALUE:
		pointer_desc = "value ";
		break;
	case PTR_TO_CTX:
		pointer_desc = "context ";
		break;
	case PTR_TO_STACK:
		pointer_desc = "stack ";
		/* The stack is always checked strictly: a misaligned slot
		 * would split a spilled register. */
		strict = true;
		break;
	case PTR_TO_SOCKET:
		pointer_desc = "sock ";
		break;
	case PTR_TO_SOCK_COMMON:
		pointer_desc = "sock_common ";
		break;
	case PTR_TO_TCP_SOCK:
		pointer_desc = "tcp_sock ";
		break;
	case PTR_TO_XDP_SOCK:
		pointer_desc = "xdp_sock ";
		break;
	default:
		break;
	}
	return check_generic_ptr_alignment(env, reg, pointer_desc, off, size, strict);
}

/* ---- typed kernel and program objects ---- */

static bool type_is_alloc(u32 type) { return type & MEM_ALLOC; }

static bool type_is_non_owning_ref(u32 type) { return type_is_alloc(type) && (type & NON_OWN_REF); }

/* RCU protects what the program reads: it is not sleepable, holds a
 * spin lock or is inside bpf_rcu_read_lock's section. */
static bool in_rcu_cs(struct bpf_verifier_env *env)
{
	return env->cur_state->active_rcu_lock || env->cur_state->active_lock.ptr || !env->prog->sleepable;
}

// Gives a register the type of a value loaded from a typed object. A number becomes unknown; a
// pointer starts at offset 0 with the given flags.
void mark_btf_ld_reg(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno, enum bpf_reg_type reg_type,
		     struct btf *btf, u32 btf_id, u32 flag)
{
	if (reg_type == SCALAR_VALUE) {
		mark_reg_unknown(env, regs, regno);
		return;
	}
	mark_reg_known_zero(env, regs, regno);
	regs[regno].type = (u32)PTR_TO_BTF_ID | flag;
	regs[regno].btf = btf;
	regs[regno].btf_id = btf_id;
	// A fresh id ties copies of this pointer together, so a null check on one of them settles the
	// others too.
	if (type_may_be_null(flag))
		regs[regno].id = ++env->id_gen;
}

/* The trust a pointer loaded from a trusted or RCU-protected object
 * keeps: what the field's declaration says, else RCU's protection. */
static u32 loaded_ptr_trust(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, const char *field_name,
			    u32 btf_id, u32 flag)
{
	// The order of these tests matters: a field declared trusted keeps full trust even outside an
	// RCU section, and only then is the section considered.
	if (btf_nested_type_is_trusted(&env->log, reg, field_name, btf_id, "__safe_trusted"))
		return flag | PTR_TRUSTED;
	if (btf_nested_type_is_trusted(&env->log, reg, field_name, btf_id, "__safe_trusted_or_null"))
		return flag | PTR_TRUSTED | PTR_MAYBE_NULL;
	// Without an RCU section, or when the parent itself may be null, nothing keeps the loaded
	// object alive, so the pointer becomes untrusted.
	if (!in_rcu_cs(env) || type_may_be_null(reg->type))
		return (flag & ~(PTR_TRUSTED | MEM_RCU)) | PTR_UNTRUSTED;
	// Tested before the general MEM_RCU case so that a field declared this way does not gain
	// PTR_MAYBE_NULL, which the next case adds.
	if (btf_nested_type_is_trusted(&env->log, reg, field_name, btf_id, "__safe_rcu"))
		return flag | MEM_RCU;
	if ((flag & MEM_RCU) || btf_nested_type_is_trusted(&env->log, reg, field_name, btf_id, "__safe_rcu_or_null"))
		return (flag & ~PTR_UNTRUSTED) | MEM_RCU | PTR_MAYBE_NULL;
	if (flag & (MEM_PERCPU | MEM_USER))
		return flag;
	return flag & ~(PTR_TRUSTED | MEM_RCU);
}

// Checks an access through a typed pointer and types what a load returns. The type information
// resolves the offset to a field, and the parent's trust then decides how far a loaded pointer can
// be relied on.
static int check_ptr_to_btf_access(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno, int off,
				   int size, enum bpf_access_type atype, int value_regno)
{
	struct bpf_reg_state *reg = regs + regno;
	const struct btf_type *t = btf_type_by_id(reg->btf, reg->btf_id);
	const char *tname = btf_name_by_offset(reg->btf, t->name_off);
	const char *field_name = nullptr;
	u32 btf_id = 0, flag = 0;
	int ret;

	if (!env->allow_ptr_leaks) {
		verbose(env, "'struct %s' access is allowed only to CAP_PERFMON and CAP_SYS_ADMIN\n", tname);
		return -EPERM;
	}
	if (off < 0) {
		verbose(env, "R%d is ptr_%s invalid negative access: off=%d\n", regno, tname, off);
		return -EACCES;
	}
	// A field can be identified only at a constant place in the object, so any variable part is
	// refused.
	if (!tnum_is_const(reg->var_off) || reg->var_off.value) {
		char tn_buf[48];

		tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
		verbose(env, "R%d is ptr_%s invalid variable offset: off=%d, var_off=%s\n", regno, tname, off, tn_buf);
		return -EACCES;
	}
	// User and percpu addresses cannot be dereferenced like ordinary kernel memory, so a direct
	// load or store through them is refused.
	if (reg->type & MEM_USER) {
		verbose(env, "R%d is ptr_%s access user memory: off=%d\n", regno, tname, off);
		return -EACCES;
	}
	if (reg->type & MEM_PERCPU) {
		verbose(env, "R%d is ptr_%s access percpu memory: off=%d\n", regno, tname, off);
		return -EACCES;
	}
	// Writes to kernel objects are left to the program type's callback if it has one. That path
	// fills in no field type, which is enough because only reads set a register below.
	if (env->ops && env->ops->btf_struct_access && !type_is_alloc(reg->type) && atype == BPF_WRITE) {
		if (!btf_is_kernel(reg->btf)) {
			verbose(env, "verifier internal error: reg->btf must be kernel btf\n");
			return -EFAULT;
		}
		ret = env->ops->btf_struct_access(&env->log, reg, off, size);
	} else {
		/* Kernel objects are only read; the program's own
		 * allocations may be written. */
		if (atype != BPF_READ && !type_is_alloc(reg->type)) {
			verbose(env, "only read is supported\n");
			return -EACCES;
		}
		// An object the program allocated must be backed by a reference it holds, unless the
		// pointer is explicitly non-owning or protected by RCU. Losing that link would mean the
		// object could already be freed.
		if (type_is_alloc(reg->type) && !type_is_non_owning_ref(reg->type) && !(reg->type & MEM_RCU) &&
		    !reg->ref_obj_id) {
			verbose(env, "verifier internal error: ref_obj_id for allocated object must be non-zero\n");
			return -EFAULT;
		}
		ret = btf_struct_access(&env->log, reg, off, size, atype, &btf_id, &flag, &field_name);
	}
	if (ret < 0)
		return ret;

	// Distrust is inherited: whatever is loaded through an untrusted pointer is untrusted. A
	// trusted or RCU-protected parent goes through loaded_ptr_trust, and any other parent passes
	// on neither kind of trust.
	if (type_flag(reg->type) & PTR_UNTRUSTED)
		flag |= PTR_UNTRUSTED;
	else if (is_trusted_reg(reg) || is_rcu_reg(reg))
		flag = loaded_ptr_trust(env, reg, field_name, btf_id, flag);
	else
		flag &= ~(PTR_TRUSTED | MEM_RCU);

	if (atype == BPF_READ && value_regno >= 0)
		mark_btf_ld_reg(env, regs, (u32)value_regno, (enum bpf_reg_type)ret, reg->btf, btf_id, flag);
	return 0;
}

// The common check for loads, stores and the parts of an atomic operation. It tests alignment,
// picks the rules by the pointer's type, and for a load with value_regno of 0 or more sets that
// register's new state. A value_regno of -1 means there is no register to read from or fill, as
// for an immediate store or a probe.
int check_mem_access(struct bpf_verifier_env *env, int insn_idx, u32 regno, int off, int bpf_size,
		     enum bpf_access_type t, int value_regno, bool strict_alignment_once, bool is_ldsx)
{
	struct bpf_reg_state *regs = cur_regs(env), *reg = &regs[regno];
	const struct btf_field *kptr_field;
	int size, err;

	size = bpf_size_to_bytes(bpf_size);
	if (size < 0)
		return size;
	err = check_ptr_alignment(env, reg, off, size, strict_alignment_once);
	if (err)
		return err;
	// Added only after the alignment check, which adds reg->off on its own and would otherwise
	// count it twice. The region checks below expect the full fixed offset.
	off += reg->off;

	// A map value pointer that may be null does not match this branch and is refused at the end,
	// so the program has to test it first.
	if (base_type(reg->type) == PTR_TO_MAP_VALUE && !type_may_be_null(reg->type)) {
		if (t == BPF_WRITE && value_regno >= 0 && is_pointer_value(env, value_regno)) {
			verbose(env, "R%d leaks addr into map\n", value_regno);
			return -EACCES;
		}
		err = check_map_access_type(env, regno, off, size, t);
		if (err)
			return err;
		err = check_map_access(env, regno, off, size, false, ACCESS_DIRECT);
		if (err)
			return err;
		// check_map_access has already established that an access touching a kptr covers it
		// exactly, so looking up the field by its start offset is enough.
		kptr_field = tnum_is_const(reg->var_off) && !IS_ERR_OR_NULL(reg->map_ptr->record)
				     ? btf_record_find(reg->map_ptr->record, (u32)(off + reg->var_off.value), BPF_KPTR)
				     : nullptr;
		if (kptr_field)
			err = check_map_kptr_access(env, regno, value_regno, insn_idx, kptr_field);
		else if (t == BPF_READ && value_regno >= 0)
			mark_reg_unknown(env, regs, value_regno);
	} else if (base_type(reg->type) == PTR_TO_MAP_KEY) {
		if (t == BPF_WRITE) {
			verbose(env, "write to change key R%d not allowed\n", regno);
			return -EACCES;
		}
		err = check_mem_region_access(env, regno, off, size, reg->map_ptr->key_size, false);
		if (!err && value_regno >= 0)
			mark_reg_unknown(env, regs, value_regno);
	} else if (base_type(reg->type) == PTR_TO_MEM) {
		if (type_may_be_null(reg->type)) {
			verbose(env, "R%d invalid mem access '%s'\n", regno, reg_type_str(env, reg->type));
			return -EACCES;
		}
		if (t == BPF_WRITE && (reg->type & MEM_RDONLY)) {
			verbose(env, "R%d cannot write into %s\n", regno, reg_type_str(env, reg->type));
			return -EACCES;
		}
		if (t == BPF_WRITE && value_regno >= 0 && is_pointer_value(env, value_regno)) {
			verbose(env, "R%d leaks addr into mem\n", value_regno);
			return -EACCES;
		}
		err = check_mem_region_access(env, regno, off, size, reg->mem_size, false);
		if (!err && t == BPF_READ && value_regno >= 0)
			mark_reg_unknown(env, regs, value_regno);
	} else if (reg->type == PTR_TO_CTX) {
		enum bpf_reg_type reg_type = SCALAR_VALUE;
		struct btf *btf = nullptr;
		u32 btf_id = 0;

		// User space or other programs may be able to read what is stored, so a pointer value is
		// refused where addresses must not leak. The map, memory and packet branches apply the
		// same rule.
		if (t == BPF_WRITE && value_regno >= 0 && is_pointer_value(env, value_regno)) {
			verbose(env, "R%d leaks addr into ctx\n", value_regno);
			return -EACCES;
		}
		err = check_ptr_off_reg(env, reg, (int)regno);
		if (err < 0)
			return err;
		err = check_ctx_access(env, off, size, t, &reg_type, &btf, &btf_id);
		if (err)
			verbose_linfo(env, env->insn_idx, "; ");
		if (!err && t == BPF_READ && value_regno >= 0) {
			if (reg_type == SCALAR_VALUE) {
				mark_reg_unknown(env, regs, value_regno);
			} else {
				mark_reg_known_zero(env, regs, value_regno);
				// The id lets a later null check on one copy of the pointer apply to all of its
				// copies.
				if (type_may_be_null(reg_type))
					regs[value_regno].id = ++env->id_gen;
				regs[value_regno].subreg_def = 0;
				if (base_type(reg_type) == PTR_TO_BTF_ID) {
					regs[value_regno].btf = btf;
					regs[value_regno].btf_id = btf_id;
				}
			}
			regs[value_regno].type = reg_type;
		}
	} else if (reg_is_pkt_pointer(reg)) {
		if (t == BPF_WRITE && !may_access_direct_pkt_data(env, nullptr, t)) {
			verbose(env, "cannot write into packet\n");
			return -EACCES;
		}
		if (t == BPF_WRITE && value_regno >= 0 && is_pointer_value(env, value_regno)) {
			verbose(env, "R%d leaks addr into packet\n", value_regno);
			return -EACCES;
		}
		err = check_packet_access(env, regno, off, size, false);
		if (!err && t == BPF_READ && value_regno >= 0)
			mark_reg_unknown(env, regs, value_regno);
	} else if (reg->type == PTR_TO_STACK) {
		// Has to come first: it also grows the modelled stack, which the read and write functions
		// index without a check of their own.
		err = check_stack_access_within_bounds(env, (int)regno, off, size, false, t);
		if (err)
			return err;
		if (t == BPF_READ)
			err = check_stack_read(env, (int)regno, off, size, value_regno);
		else
			err = check_stack_write(env, (int)regno, off, size, value_regno, insn_idx);
	} else if (base_type(reg->type) == PTR_TO_BTF_ID && !type_may_be_null(reg->type)) {
		err = check_ptr_to_btf_access(env, regs, regno, off, size, t, value_regno);
	} else {
		// Everything without a rule above ends here, including plain numbers and pointers that may
		// still be null.
		verbose(env, "R%d invalid mem access '%s'\n", regno, reg_type_str(env, reg->type));
		return -EACCES;
	}

	// A narrow load fills the full register, by zero extension or, for a sign-extending load, by
	// copying the sign. One byte gives 0 to 255 in the first case and -128 to 127 in the second.
	// Pointers are left out, as narrowing has no meaning for them.
	if (!err && size < BPF_REG_SIZE && value_regno >= 0 && t == BPF_READ &&
	    regs[value_regno].type == SCALAR_VALUE) {
		if (!is_ldsx)
			coerce_reg_to_size(&regs[value_regno], size);
		else
			coerce_reg_to_size_sx(&regs[value_regno], size);
	}
	return err;
}

// Treats an atomic operation as reads followed by a write of the same memory, so it needs
// permission for both. The operands are checked first, then the memory, and with BPF_FETCH a
// register receives the old value.
int check_atomic(struct bpf_verifier_env *env, int insn_idx, struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = cur_regs(env);
	int load_reg, err;

	switch (insn->imm) {
	case BPF_ADD:
	case BPF_ADD | BPF_FETCH:
	case BPF_AND:
	case BPF_AND | BPF_FETCH:
	case BPF_OR:
	case BPF_OR | BPF_FETCH:
	case BPF_XOR:
	case BPF_XOR | BPF_FETCH:
	case BPF_XCHG:
	case BPF_CMPXCHG:
		break;
	default:
		verbose(env, "BPF_ATOMIC uses invalid atomic opcode %02x\n", insn->imm);
		return -EINVAL;
	}
	if (BPF_SIZE(insn->code) != BPF_W && BPF_SIZE(insn->code) != BPF_DW) {
		verbose(env, "invalid atomic operand size\n");
		return -EINVAL;
	}
	err = check_reg_arg(env, insn->src_reg, SRC_OP);
	if (err)
		return err;
	err = check_reg_arg(env, insn->dst_reg, SRC_OP);
	if (err)
		return err;
	// Compare-and-exchange takes its expected value from R0, so R0 must be initialised. A pointer
	// there is refused where addresses must not leak, since the comparison's outcome would reveal
	// something about it.
	if (insn->imm == BPF_CMPXCHG) {
		err = check_reg_arg(env, BPF_REG_0, SRC_OP);
		if (err)
			return err;
		if (is_pointer_value(env, BPF_REG_0)) {
			verbose(env, "R%d leaks addr into mem\n", BPF_REG_0);
			return -EACCES;
		}
	}
	if (is_pointer_value(env, insn->src_reg)) {
		verbose(env, "R%d leaks addr into mem\n", insn->src_reg);
		return -EACCES;
	}
	switch (base_type(regs[insn->dst_reg].type)) {
	case PTR_TO_CTX:
	case PTR_TO_PACKET:
	case PTR_TO_PACKET_META:
	case PTR_TO_FLOW_KEYS:
	case PTR_TO_SOCKET:
	case PTR_TO_SOCK_COMMON:
	case PTR_TO_TCP_SOCK:
	case PTR_TO_XDP_SOCK:
	case PTR_TO_ARENA:
		verbose(env, "BPF_ATOMIC stores into R%d %s is not allowed\n", insn->dst_reg,
			reg_type_str(env, regs[insn->dst_reg].type));
		return -EACCES;
	default:
		break;
	}
	if (insn->imm & BPF_FETCH) {
		// Compare-and-exchange returns the old value in R0, the other fetching operations in the
		// source register.
		load_reg = insn->imm == BPF_CMPXCHG ? (int)BPF_REG_0 : (int)insn->src_reg;
		err = check_reg_arg(env, (u32)load_reg, DST_OP);
		if (err)
			return err;
	} else {
		load_reg = -1;
	}
	/* The operand is read first: a scalar question for the memory. */
	err = check_mem_access(env, insn_idx, insn->dst_reg, insn->off, BPF_SIZE(insn->code), BPF_READ, -1, true,
			       false);
	// The first pass ran without a destination and so also refused leaking a spilled pointer. This
	// one repeats the read to give the fetched register its new state.
	if (!err && load_reg >= 0)
		err = check_mem_access(env, insn_idx, insn->dst_reg, insn->off, BPF_SIZE(insn->code), BPF_READ,
				       load_reg, true, false);
	if (err)
		return err;
	// The stored result is not computed, hence no value register. On the stack the bytes therefore
	// become unknown data, and a later load cannot recover a spilled value from them.
	return check_mem_access(env, insn_idx, insn->dst_reg, insn->off, BPF_SIZE(insn->code), BPF_WRITE, -1, true,
				false);
}

/* Memory handed to a helper: a stack range that must be initialised (or
 * that the helper writes), or a region of a memory kind, of access_size
 * bytes at the register. */
int check_helper_mem_access(struct bpf_verifier_env *env, int regno, int access_size, enum bpf_access_type t,
			    bool zero_size_allowed, bool raw_mode)
{
	// The size is checked from the register's fixed offset onward, with the same region checks
	// that direct loads and stores use. zero_size_allowed and raw_mode come from the caller's
	// knowledge of the argument.
	struct bpf_reg_state *reg = &cur_regs(env)[regno];

	switch (base_type(reg->type)) {
	case PTR_TO_PACKET:
	case PTR_TO_PACKET_META:
		return check_packet_access(env, (u32)regno, reg->off, access_size, zero_size_allowed);
	case PTR_TO_MAP_KEY:
		if (t == BPF_WRITE) {
			verbose(env, "R%d cannot write into %s\n", regno, reg_type_str(env, reg->type));
			return -EACCES;
		}
		return check_mem_region_access(env, (u32)regno, reg->off, access_size, reg->map_ptr->key_size, false);
	case PTR_TO_STACK:
		// Helper mode widens the reach to the whole stack limit and treats the bytes as possibly
		// overwritten, so known values in them are forgotten.
		return check_stack_range_initialized(env, regno, reg->off, access_size, zero_size_allowed, true,
						     raw_mode);
	case PTR_TO_MAP_VALUE: {
		/* A helper that writes the value needs a writable map, one
		 * that reads it a readable one. */
		int err = check_map_access_type(env, (u32)regno, reg->off, access_size, t);

		return err ? err : check_map_access(env, (u32)regno, reg->off, access_size, zero_size_allowed,
						    ACCESS_HELPER);
	}
	case PTR_TO_MEM:
		if (t == BPF_WRITE && (reg->type & MEM_RDONLY)) {
			verbose(env, "R%d cannot write into %s\n", regno, reg_type_str(env, reg->type));
			return -EACCES;
		}
		return check_mem_region_access(env, (u32)regno, reg->off, access_size, reg->mem_size,
					       zero_size_allowed);
	case PTR_TO_CTX: {
		enum bpf_reg_type unused;
		struct btf *btf;
		u32 btf_id;
		int err;

		// An empty range touches no field, so the pointer's offset is not examined either.
		if (zero_size_allowed && access_size == 0)
			return 0;
		err = check_ptr_off_reg(env, reg, regno);
		if (err)
			return err;
		/* Each byte of the range must be a readable (or writable)
		 * field of the context. */
		for (int off = 0; off < access_size; off++) {
			err = check_ctx_access(env, off, 1, t, &unused, &btf, &btf_id);
			if (err)
				return err;
		}
		return 0;
	}
	default:
		// A null pointer is acceptable only together with a size of 0, when the helper has nothing
		// to access. Every other type is refused here.
		if (register_is_null(reg) && zero_size_allowed && access_size == 0)
			return 0;
		verbose(env, "R%d type=%s ", regno, reg_type_str(env, reg->type));
		verbose(env, "expected=%s\n", "fp, pkt, pkt_meta, map_key, map_value, mem, ringbuf_mem, buf, trusted_ptr_");
		return -EACCES;
	}
}
