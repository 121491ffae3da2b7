/* Objects that live in the program's stack and that the verifier knows
 * only by how their slots are marked: dynamic pointers (two slots of
 * STACK_DYNPTR whose images carry the pointer's id, kind and, for a
 * ring-buffer record, its reference) and open-coded iterators (n slots of
 * STACK_ITER whose first image holds the iterator's reference). A
 * helper or kfunc creates one in uninitialised slots, later calls must
 * find it whole and of their kind, and a release or an overwrite ends
 * it together with every slice taken from it. */
#include <korvu/bpf.h>
#include <korvu/btf.h>
#include <korvu/errno.h>
#include <korvu/string.h>

#include "verifier_internal.h"

// A dynptr takes 16 bytes of stack, so with 8-byte slots it spans 16 / 8 = 2 slots. The checks
// below write spi and spi - 1 out by hand in several places, so those depend on the count staying
// 2.
#define BPF_DYNPTR_SIZE 16
#define BPF_DYNPTR_NR_SLOTS (BPF_DYNPTR_SIZE / BPF_REG_SIZE)

// A stack pointer may point into the frame of a caller, so the slots are looked up through the
// register's own frameno and not through the current frame.
static struct bpf_func_state *reg_frame(struct bpf_verifier_env *env, const struct bpf_reg_state *reg)
{
	return env->cur_state->frame[reg->frameno];
}

// An object covers slots spi down to spi - nr_slots + 1. Both ends must lie in the frame's
// allocated stack: with 16 bytes allocated there are slots 0 and 1, so spi 1 with two slots fits
// (1 - 2 + 1 = 0, and 1 < 2), while spi 2 does not.
static bool is_spi_bounds_valid(const struct bpf_func_state *state, int spi, int nr_slots)
{
	return spi - nr_slots + 1 >= 0 && spi < state->allocated_stack / BPF_REG_SIZE;
}

// Turns a stack pointer into the index of the object's first slot, the one at its lowest address
// and so with the highest index. Returns -EINVAL for a place no object can have, and -ERANGE for a
// well-formed place that the frame's stack does not cover yet. Callers that create an object
// accept -ERANGE at first, so the two codes must stay distinct.
extern "C" int stack_slot_obj_get_spi(struct bpf_verifier_env *env, struct bpf_reg_state *reg, const char *obj_kind,
				      int nr_slots)
{
	int off, spi;

	// Slot marks are kept per fixed slot, so an offset known only as a range could not be tied to
	// one object.
	if (!tnum_is_const(reg->var_off)) {
		verbose(env, "%s has to be at a constant offset\n", obj_kind);
		return -EINVAL;
	}
	off = reg->off + (int)reg->var_off.value;
	if (off % BPF_REG_SIZE) {
		verbose(env, "cannot pass in %s at an offset=%d\n", obj_kind, off);
		return -EINVAL;
	}
	// Slots count downwards from the frame pointer: offset -8 gives 7 / 8 = 0, -16 gives 15 / 8 =
	// 1, and -24 gives 23 / 8 = 2.
	spi = (-off - 1) / BPF_REG_SIZE;
	// The object grows upwards from its offset and must end at or below the frame pointer. A
	// dynptr at -8 has spi 0, and 0 + 1 < 2 refuses it, since its second half would lie above the
	// frame.
	if (spi + 1 < nr_slots) {
		verbose(env, "cannot pass in %s at an offset=%d\n", obj_kind, off);
		return -EINVAL;
	}
	if (!is_spi_bounds_valid(reg_frame(env, reg), spi, nr_slots))
		return -ERANGE;
	return spi;
}

static int dynptr_get_spi(struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	return stack_slot_obj_get_spi(env, reg, "dynptr", BPF_DYNPTR_NR_SLOTS);
}

// Yields the invalid kind when the argument names none of the four. process_dynptr_func takes that
// to mean that a dynptr of any kind will do, while mark_stack_slots_dynptr refuses it, since a new
// dynptr needs a definite kind.
static enum bpf_dynptr_type arg_to_dynptr_type(u32 arg_type)
{
	switch (arg_type & DYNPTR_TYPE_FLAG_MASK) {
	case DYNPTR_TYPE_LOCAL:
		return BPF_DYNPTR_TYPE_LOCAL;
	case DYNPTR_TYPE_RINGBUF:
		return BPF_DYNPTR_TYPE_RINGBUF;
	case DYNPTR_TYPE_SKB:
		return BPF_DYNPTR_TYPE_SKB;
	case DYNPTR_TYPE_XDP:
		return BPF_DYNPTR_TYPE_XDP;
	default:
		return BPF_DYNPTR_TYPE_INVALID;
	}
}

static const char *dynptr_type_str(enum bpf_dynptr_type type)
{
	static const char *const names[] = {"invalid", "local", "ringbuf", "skb", "xdp"};

	// The names are indexed by the enum's value, so their order must follow the enum. The cast to
	// u32 sends a negative value to "unknown" as well.
	return (u32)type < ARRAY_SIZE(names) ? names[type] : "unknown";
}

/* Only a ring-buffer record must be given back. */
static bool dynptr_type_refcounted(enum bpf_dynptr_type type) { return type == BPF_DYNPTR_TYPE_RINGBUF; }

// Adds the written mark without dropping liveness marks already there. Slots get it when their
// content is replaced, so that later reads count against the new content and not against what a
// parent state held.
static void mark_slot_written(struct bpf_reg_state *reg)
{
	reg->live = (enum bpf_reg_liveness)(reg->live | REG_LIVE_WRITTEN);
}

// Gives one slot its half of the dynptr's description. Both halves carry the same id and kind;
// only first_slot tells them apart, which is how a pointer to the middle of a dynptr is
// recognised.
static void set_dynptr_image(struct bpf_reg_state *reg, enum bpf_dynptr_type type, bool first_slot, u32 id)
{
	__mark_reg_known_zero(reg);
	reg->type = CONST_PTR_TO_DYNPTR;
	reg->id = id;
	reg->dynptr.type = type;
	reg->dynptr.first_slot = first_slot;
}

// Wipes both slots of a dynptr; spi must be its first slot. It neither releases a reference nor
// touches slices, so callers deal with those themselves.
extern "C" void invalidate_dynptr(struct bpf_verifier_env *env, struct bpf_func_state *state, int spi)
{
	for (int s = spi; s > spi - BPF_DYNPTR_NR_SLOTS; s--) {
		memset(state->stack[s].slot_type, STACK_INVALID, BPF_REG_SIZE);
		__mark_reg_not_init(env, &state->stack[s].spilled_ptr);
		mark_slot_written(&state->stack[s].spilled_ptr);
	}
}

// Ends the dynptr that owns slot spi, if there is one, before the slot is reused. The slot may be
// either half, and both halves go, because one half alone describes nothing. A slot of another
// type is left as it is and counts as success.
extern "C" int destroy_if_dynptr_stack_slot(struct bpf_verifier_env *env, struct bpf_func_state *state, int spi)
{
	struct bpf_verifier_state *vstate = env->cur_state;
	u32 dynptr_id;

	// One byte is enough to tell, since a dynptr's eight bytes are marked together and wiped or
	// scrubbed together.
	if (state->stack[spi].slot_type[0] != STACK_DYNPTR)
		return 0;
	/* The object starts at its first slot, one above the second. */
	if (!state->stack[spi].spilled_ptr.dynptr.first_slot)
		spi++;
	// Dropping the slots of a ring-buffer dynptr would lose the record's reference with no
	// release, so the overwrite is refused before anything is changed.
	if (dynptr_type_refcounted(state->stack[spi].spilled_ptr.dynptr.type)) {
		verbose(env, "cannot overwrite referenced dynptr\n");
		return -EINVAL;
	}
	mark_stack_slot_scratched(env, (u32)spi);
	mark_stack_slot_scratched(env, (u32)spi - 1);
	dynptr_id = state->stack[spi].spilled_ptr.id;
	/* Its slices point into memory nothing describes any more. */
	for (u32 f = 0; f <= vstate->curframe; f++)
		for (int r = 0; r < MAX_BPF_REG; r++) {
			struct bpf_reg_state *reg = &vstate->frame[f]->regs[r];

			if (base_type(reg->type) == PTR_TO_MEM && reg->dynptr_id == dynptr_id)
				invalidate_reg(env, reg);
		}
	invalidate_dynptr(env, state, spi);
	return 0;
}

// Turns a slot that held a spill, dynptr or iterator into plain data after an ordinary write. Only
// the type in spilled_ptr is reset; other fields, such as first_slot, keep their old values, so
// readers must check the slot's bytes too.
extern "C" void scrub_special_slot(struct bpf_func_state *state, int spi)
{
	struct bpf_stack_state *slot = &state->stack[spi];
	// The last byte decides for the whole slot whether it held something special.
	u8 last = slot->slot_type[BPF_REG_SIZE - 1];

	slot->spilled_ptr.type = NOT_INIT;
	switch (last) {
	case STACK_SPILL:
	case STACK_DYNPTR:
	case STACK_ITER:
		break;
	// Plain slots already say what each byte holds, and turning STACK_ZERO into STACK_MISC would
	// lose knowledge.
	case STACK_INVALID:
	case STACK_MISC:
	case STACK_ZERO:
		return;
	// An unknown type is warned about and then scrubbed like a special one, which keeps the slot
	// from passing as an object.
	default:
		WARN_ONCE(1, "unknown stack slot type %d\n", last);
		break;
	}
	// Bytes never written stay STACK_INVALID, so that scrubbing does not make them look
	// initialised.
	for (int i = 0; i < BPF_REG_SIZE; i++)
		if (slot->slot_type[i] != STACK_INVALID)
			slot->slot_type[i] = STACK_MISC;
}

/* Slots a new dynptr may take: a stack pointer at a good offset; slots
 * past the frame's stack so far are fine (the writes grow it). */
static bool is_dynptr_reg_valid_uninit(struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	int spi;

	// A constant dynptr pointer refers to a dynptr that already exists, so nothing can be created
	// through it.
	if (reg->type == CONST_PTR_TO_DYNPTR)
		return false;
	spi = dynptr_get_spi(env, reg);
	return spi >= 0 || spi == -ERANGE;
}

// Accepts a constant dynptr as it is, because its register is the image. On the stack the pointer
// must name the first slot, and all 16 bytes must still be marked: a scrubbed slot can keep an old
// first_slot flag, so the flag alone proves nothing.
static bool is_dynptr_reg_valid_init(struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	struct bpf_func_state *state = reg_frame(env, reg);
	int spi;

	if (reg->type == CONST_PTR_TO_DYNPTR)
		return true;
	spi = dynptr_get_spi(env, reg);
	if (spi < 0 || !state->stack[spi].spilled_ptr.dynptr.first_slot)
		return false;
	for (int i = 0; i < BPF_REG_SIZE; i++)
		if (state->stack[spi].slot_type[i] != STACK_DYNPTR || state->stack[spi - 1].slot_type[i] != STACK_DYNPTR)
			return false;
	return true;
}

/* The dynptr a valid register names: its first slot's image, or the
 * register itself. */
static const struct bpf_reg_state *dynptr_image(struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	int spi;

	if (reg->type == CONST_PTR_TO_DYNPTR)
		return reg;
	spi = dynptr_get_spi(env, reg);
	if (spi < 0) {
		verbose(env, "verifier internal error: invalid spi when querying dynptr type\n");
		return nullptr;
	}
	return &reg_frame(env, reg)->stack[spi].spilled_ptr;
}

// Returns the id that ties slices to their dynptr, or -EFAULT if the register names no valid slot.
// The register should have passed the validity check first, as the slot's marks are not tested
// again here.
extern "C" int dynptr_id(struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	const struct bpf_reg_state *img = dynptr_image(env, reg);

	return img ? (int)img->id : -EFAULT;
}

extern "C" int dynptr_ref_obj_id(struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	const struct bpf_reg_state *img = dynptr_image(env, reg);

	return img ? (int)img->ref_obj_id : -EFAULT;
}

extern "C" enum bpf_dynptr_type dynptr_get_type(struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	const struct bpf_reg_state *img = dynptr_image(env, reg);

	return img ? img->dynptr.type : BPF_DYNPTR_TYPE_INVALID;
}

// Makes the two slots a new dynptr: ends what they held, marks all 16 bytes, gives both halves a
// fresh id and, for a ring-buffer record, a reference. The stack must already be deep enough, for
// here -ERANGE is an error.
static int mark_stack_slots_dynptr(struct bpf_verifier_env *env, struct bpf_reg_state *reg, u32 arg_type,
				   int insn_idx, int clone_ref_obj_id)
{
	struct bpf_func_state *state = reg_frame(env, reg);
	enum bpf_dynptr_type type;
	int spi, err;
	u32 id;

	spi = dynptr_get_spi(env, reg);
	if (spi < 0)
		return spi;
	/* The two slots may each belong to another dynptr. */
	err = destroy_if_dynptr_stack_slot(env, state, spi);
	// If an old dynptr sits in slots 3 and 2 and another in 1 and 0, a new one at spi 2 takes half
	// of each, and both must end.
	if (!err)
		err = destroy_if_dynptr_stack_slot(env, state, spi - 1);
	if (err)
		return err;
	type = arg_to_dynptr_type(arg_type);
	if (type == BPF_DYNPTR_TYPE_INVALID)
		return -EINVAL;
	for (int i = 0; i < BPF_REG_SIZE; i++) {
		state->stack[spi].slot_type[i] = STACK_DYNPTR;
		state->stack[spi - 1].slot_type[i] = STACK_DYNPTR;
	}
	// A clone gets an id of its own too, so slices are tied to the dynptr they were taken from,
	// even where the reference is shared.
	id = ++env->id_gen;
	set_dynptr_image(&state->stack[spi].spilled_ptr, type, true, id);
	set_dynptr_image(&state->stack[spi - 1].spilled_ptr, type, false, id);
	if (dynptr_type_refcounted(type)) {
		int ref = clone_ref_obj_id;

		// A clone passes in the original's reference and acquires none, so a single release
		// settles the record for all of them. Zero means that this dynptr is the first holder.
		if (!ref) {
			ref = acquire_reference_state(env, insn_idx);
			if (ref < 0)
				return ref;
		}
		state->stack[spi].spilled_ptr.ref_obj_id = (u32)ref;
		state->stack[spi - 1].spilled_ptr.ref_obj_id = (u32)ref;
	}
	mark_slot_written(&state->stack[spi].spilled_ptr);
	mark_slot_written(&state->stack[spi - 1].spilled_ptr);
	return 0;
}

// Ends a dynptr that a call releases. Without a reference only its own two slots are wiped; with
// one, the reference is released and each dynptr in this frame that carries it is wiped.
extern "C" int unmark_stack_slots_dynptr(struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	struct bpf_func_state *state = reg_frame(env, reg);
	int spi = dynptr_get_spi(env, reg), ref_obj_id, err;

	if (spi < 0)
		return spi;
	if (!dynptr_type_refcounted(state->stack[spi].spilled_ptr.dynptr.type)) {
		invalidate_dynptr(env, state, spi);
		return 0;
	}
	ref_obj_id = (int)state->stack[spi].spilled_ptr.ref_obj_id;
	// The release comes first, so that if it fails the slots still describe the dynptr.
	err = release_reference(env, (u32)ref_obj_id);
	if (err)
		return err;
	/* Its clones share the record, which is gone. */
	for (int i = 0; i < state->allocated_stack / BPF_REG_SIZE; i++) {
		if (state->stack[i].spilled_ptr.ref_obj_id != (u32)ref_obj_id)
			continue;
		// References are numbered per acquisition, so a match in a slot of another type means the
		// verifier's own state is inconsistent.
		if (state->stack[i].slot_type[0] != STACK_DYNPTR) {
			verbose(env, "verifier internal error: misconfigured ref_obj_id\n");
			return -EFAULT;
		}
		// Wiping from the first slot clears the second one as well, so second halves are skipped.
		if (state->stack[i].spilled_ptr.dynptr.first_slot)
			invalidate_dynptr(env, state, i);
	}
	return 0;
}

// Checks a dynptr argument of a helper or kfunc. With MEM_UNINIT the call creates the dynptr, so
// the slots are written and marked; otherwise the dynptr must exist, be whole and match the kind
// asked for, and its slots count as read. clone_ref_obj_id matters only on creation.
extern "C" int process_dynptr_func(struct bpf_verifier_env *env, int regno, int insn_idx, u32 arg_type,
				   int clone_ref_obj_id)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	int err;

	if (reg->type != PTR_TO_STACK && reg->type != CONST_PTR_TO_DYNPTR) {
		verbose(env, "arg#%d expected pointer to stack or const struct bpf_dynptr\n", regno - 1);
		return -EINVAL;
	}
	// MEM_UNINIT says the call fills the dynptr and MEM_RDONLY that it leaves it alone, so both
	// together can only come from a wrong prototype.
	if ((arg_type & (MEM_UNINIT | MEM_RDONLY)) == (MEM_UNINIT | MEM_RDONLY)) {
		verbose(env, "verifier internal error: misconfigured dynptr helper type flags\n");
		return -EFAULT;
	}
	if (arg_type & MEM_UNINIT) {
		if (!is_dynptr_reg_valid_uninit(env, reg)) {
			verbose(env, "Dynptr has to be an uninitialized dynptr\n");
			return -EINVAL;
		}
		// Two 8-byte writes, at 0 and 8, put the slots through the usual store checks and grow the
		// stack. They must precede the marking, which needs the slots to exist and would otherwise
		// be undone by the writes.
		for (int i = 0; i < BPF_DYNPTR_SIZE; i += BPF_REG_SIZE) {
			err = check_mem_access(env, insn_idx, (u32)regno, i, BPF_DW, BPF_WRITE, -1, false, false);
			if (err)
				return err;
		}
		return mark_stack_slots_dynptr(env, reg, arg_type, insn_idx, clone_ref_obj_id);
	}
	if (reg->type == CONST_PTR_TO_DYNPTR && !(arg_type & MEM_RDONLY)) {
		verbose(env, "cannot pass pointer to const bpf_dynptr, the helper mutates it\n");
		return -EINVAL;
	}
	if (!is_dynptr_reg_valid_init(env, reg)) {
		verbose(env, "Expected an initialized dynptr as arg #%d\n", regno - 1);
		return -EINVAL;
	}
	// An argument that names no kind skips this comparison and takes any dynptr.
	if (arg_to_dynptr_type(arg_type) != BPF_DYNPTR_TYPE_INVALID &&
	    dynptr_get_type(env, reg) != arg_to_dynptr_type(arg_type)) {
		verbose(env, "Expected a dynptr of type %s as arg #%d\n", dynptr_type_str(arg_to_dynptr_type(arg_type)),
			regno - 1);
		return -EINVAL;
	}
	if (reg->type == PTR_TO_STACK) {
		struct bpf_func_state *state = reg_frame(env, reg);
		int spi = dynptr_get_spi(env, reg);

		// Both halves are read, so that state pruning does not treat either slot as dead.
		for (int s = spi; s > spi - BPF_DYNPTR_NR_SLOTS; s--) {
			err = mark_reg_read(env, &state->stack[s].spilled_ptr, state->stack[s].spilled_ptr.parent,
					    REG_LIVE_READ64);
			if (err)
				return err;
		}
	}
	return 0;
}

// Finds the one register that carries a dynptr, going by the prototype: argument i is in register
// R1 + i. Two such arguments would be ambiguous, so that yields null just as none does, and
// callers must handle null.
extern "C" struct bpf_reg_state *get_dynptr_arg_reg(struct bpf_verifier_env *env, const struct bpf_func_proto *fn,
						    struct bpf_reg_state *regs)
{
	struct bpf_reg_state *found = nullptr;

	for (int i = 0; i < 5; i++) {
		if (base_type(fn->arg_type[i]) != ARG_PTR_TO_DYNPTR)
			continue;
		if (found) {
			verbose(env, "verifier internal error: multiple dynptr args\n");
			return nullptr;
		}
		found = &regs[BPF_REG_1 + i];
	}
	if (!found)
		verbose(env, "verifier internal error: no dynptr arg found\n");
	return found;
}

/* ---- iterators ---- */

static const char *iter_type_str(const struct btf *btf, u32 btf_id)
{
	const struct btf_type *t = btf_type_by_id(btf, btf_id);
	const char *name = t ? btf_name_by_offset(btf, t->name_off) : nullptr;

	if (!name)
		return "<invalid>";
	// Drops the common prefix, so that messages can put their own iter_ before the name; a name
	// without the prefix is given whole.
	return strncmp(name, ITER_PREFIX, sizeof(ITER_PREFIX) - 1) ? name : name + sizeof(ITER_PREFIX) - 1;
}

static bool is_iter_reg_valid_uninit(struct bpf_verifier_env *env, struct bpf_reg_state *reg, int nr_slots)
{
	struct bpf_func_state *state = reg_frame(env, reg);
	int spi = stack_slot_obj_get_spi(env, reg, "iter", nr_slots);

	// Slots beyond the current stack cannot hold an iterator yet, and the writes that follow in
	// process_iter_arg will grow the stack.
	if (spi == -ERANGE)
		return true;
	if (spi < 0)
		return false;
	// A single byte of a live iterator is enough to refuse: overwriting it would lose the
	// reference that its destroy call must release.
	for (int s = spi; s > spi - nr_slots; s--)
		for (int j = 0; j < BPF_REG_SIZE; j++)
			if (state->stack[s].slot_type[j] == STACK_ITER)
				return false;
	return true;
}

/* 0 when the slots hold an iterator of that type, -EPROTO when its
 * RCU section ended, -EINVAL otherwise. */
static int is_iter_reg_valid_init(struct bpf_verifier_env *env, struct bpf_reg_state *reg, const struct btf *btf,
				  u32 btf_id, int nr_slots)
{
	struct bpf_func_state *state = reg_frame(env, reg);
	int spi = stack_slot_obj_get_spi(env, reg, "iter", nr_slots);

	if (spi < 0)
		return -EINVAL;
	for (int i = 0; i < nr_slots; i++) {
		const struct bpf_stack_state *slot = &state->stack[spi - i];
		const struct bpf_reg_state *st = &slot->spilled_ptr;

		if (st->type & PTR_UNTRUSTED)
			return -EPROTO;
		// Only the first slot carries the reference. For an iterator in slots 4, 3 and 2, a
		// pointer to slot 3 finds no reference there and is refused, so an iterator cannot be used
		// from its middle.
		if (i == 0 ? !st->ref_obj_id : st->ref_obj_id)
			return -EINVAL;
		if (st->iter.btf != btf || st->iter.btf_id != btf_id)
			return -EINVAL;
		for (int j = 0; j < BPF_REG_SIZE; j++)
			if (slot->slot_type[j] != STACK_ITER)
				return -EINVAL;
	}
	return 0;
}

// Marks nr_slots slots as one active iterator at depth 0, under a new reference that
// unmark_stack_slots_iter gives back. As with dynptrs, the stack must have been grown before.
static int mark_stack_slots_iter(struct bpf_verifier_env *env, struct bpf_kfunc_call_arg_meta *meta,
				 struct bpf_reg_state *reg, int insn_idx, struct btf *btf, u32 btf_id, int nr_slots)
{
	struct bpf_func_state *state = reg_frame(env, reg);
	int spi = stack_slot_obj_get_spi(env, reg, "iter", nr_slots), id;

	if (spi < 0)
		return spi;
	id = acquire_reference_state(env, insn_idx);
	if (id < 0)
		return id;
	for (int i = 0; i < nr_slots; i++) {
		struct bpf_stack_state *slot = &state->stack[spi - i];
		struct bpf_reg_state *st = &slot->spilled_ptr;

		__mark_reg_known_zero(st);
		st->type = PTR_TO_STACK;
		// An iterator that depends on RCU but is created outside a read section is marked
		// untrusted. Creation still succeeds; the next call that uses it gets -EPROTO from
		// is_iter_reg_valid_init.
		if (meta->kfunc_flags & KF_RCU_PROTECTED)
			st->type |= env->cur_state->active_rcu_lock ? MEM_RCU : PTR_UNTRUSTED;
		st->live = (enum bpf_reg_liveness)(st->live | REG_LIVE_WRITTEN);
		st->ref_obj_id = i == 0 ? (u32)id : 0;
		st->iter.btf = btf;
		st->iter.btf_id = btf_id;
		st->iter.state = BPF_ITER_STATE_ACTIVE;
		st->iter.depth = 0;
		memset(slot->slot_type, STACK_ITER, BPF_REG_SIZE);
		mark_stack_slot_scratched(env, (u32)(spi - i));
	}
	return 0;
}

static int unmark_stack_slots_iter(struct bpf_verifier_env *env, struct bpf_reg_state *reg, int nr_slots)
{
	struct bpf_func_state *state = reg_frame(env, reg);
	int spi = stack_slot_obj_get_spi(env, reg, "iter", nr_slots);

	if (spi < 0)
		return spi;
	for (int i = 0; i < nr_slots; i++) {
		struct bpf_stack_state *slot = &state->stack[spi - i];

		// The reference sits in the first slot alone and is released once, before any slot is
		// wiped, so a failure leaves the iterator's marks whole.
		if (i == 0) {
			int err = release_reference(env, slot->spilled_ptr.ref_obj_id);

			if (err)
				return err;
		}
		__mark_reg_not_init(env, &slot->spilled_ptr);
		mark_slot_written(&slot->spilled_ptr);
		memset(slot->slot_type, STACK_INVALID, BPF_REG_SIZE);
		mark_stack_slot_scratched(env, (u32)(spi - i));
	}
	return 0;
}

// Checks the iterator argument of a new, next or destroy kfunc. New needs slots free of iterators
// and marks them; the others need a live iterator of exactly the type in the prototype. For those,
// meta records where the iterator is, which process_iter_next_call relies on later.
extern "C" int process_iter_arg(struct bpf_verifier_env *env, int regno, int insn_idx,
				struct bpf_kfunc_call_arg_meta *meta)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	const struct btf_type *t;
	int btf_id, nr_slots, spi, err;

	if (reg->type != PTR_TO_STACK) {
		verbose(env, "arg#%d expected pointer to an iterator on stack\n", regno - 1);
		return -EINVAL;
	}
	btf_id = btf_check_iter_arg(meta->btf, meta->func, regno - 1);
	if (btf_id < 0) {
		verbose(env, "expected valid iter pointer as arg #%d\n", regno - 1);
		return -EINVAL;
	}
	t = btf_type_by_id(meta->btf, (u32)btf_id);
	// The type's size gives the slot count, so a 24-byte iterator takes 24 / 8 = 3 slots.
	nr_slots = (int)(t->size / BPF_REG_SIZE);
	if (meta->kfunc_flags & KF_ITER_NEW) {
		if (!is_iter_reg_valid_uninit(env, reg, nr_slots)) {
			verbose(env, "expected uninitialized iter_%s as arg #%d\n", iter_type_str(meta->btf, (u32)btf_id),
				regno - 1);
			return -EINVAL;
		}
		for (int i = 0; i < nr_slots * BPF_REG_SIZE; i += BPF_REG_SIZE) {
			err = check_mem_access(env, insn_idx, (u32)regno, i, BPF_DW, BPF_WRITE, -1, false, false);
			if (err)
				return err;
		}
		return mark_stack_slots_iter(env, meta, reg, insn_idx, meta->btf, (u32)btf_id, nr_slots);
	}
	err = is_iter_reg_valid_init(env, reg, meta->btf, (u32)btf_id, nr_slots);
	if (err == -EPROTO) {
		verbose(env, "expected an RCU CS when using %s\n", meta->func_name);
		return err;
	}
	if (err) {
		verbose(env, "expected an initialized iter_%s as arg #%d\n", iter_type_str(meta->btf, (u32)btf_id),
			regno - 1);
		return err;
	}
	// This cannot fail now, as is_iter_reg_valid_init has just resolved the same register.
	spi = stack_slot_obj_get_spi(env, reg, "iter", nr_slots);
	for (int i = 0; i < nr_slots; i++) {
		struct bpf_reg_state *st = &reg_frame(env, reg)->stack[spi - i].spilled_ptr;

		err = mark_reg_read(env, st, st->parent, REG_LIVE_READ64);
		if (err)
			return err;
	}
	meta->iter.spi = spi;
	meta->iter.frameno = (int)reg->frameno;
	// Taken before a destroy call wipes the slot that holds it.
	meta->ref_obj_id = reg_frame(env, reg)->stack[spi].spilled_ptr.ref_obj_id;
	if (meta->kfunc_flags & KF_ITER_DESTROY)
		return unmark_stack_slots_iter(env, reg, nr_slots);
	return 0;
}

/* The iterator a next call advanced. */
static struct bpf_reg_state *get_iter_from_state(struct bpf_verifier_state *st,
						 const struct bpf_kfunc_call_arg_meta *meta)
{
	return &st->frame[meta->iter.frameno]->stack[meta->iter.spi].spilled_ptr;
}

/* Each next call forks the walk: a path that got one more element,
 * pushed to be walked later, and this one, on which the iteration has
 * ended. The loop ends when a checkpoint at the call covers a path. */
extern "C" int process_iter_next_call(struct bpf_verifier_env *env, int insn_idx,
				      const struct bpf_kfunc_call_arg_meta *meta)
{
	struct bpf_verifier_state *cur_st = env->cur_state, *queued_st, *prev_st;
	struct bpf_reg_state *cur_iter = get_iter_from_state(cur_st, meta), *queued_iter;
	struct bpf_func_state *queued_fr;

	// A drained iterator is accepted: a further next call gives null again and forks no path.
	if (cur_iter->iter.state != BPF_ITER_STATE_ACTIVE && cur_iter->iter.state != BPF_ITER_STATE_DRAINED) {
		verbose(env, "verifier internal error: unexpected iterator state %d (%s)\n", cur_iter->iter.state,
			cur_iter->iter.state == BPF_ITER_STATE_INVALID ? "invalid" : "unknown");
		return -EFAULT;
	}
	if (cur_iter->iter.state == BPF_ITER_STATE_ACTIVE) {
		// The fork relies on a checkpoint at this very call being the parent state; without one,
		// the loop's paths would have nothing to converge on.
		if (!cur_st->parent || cur_st->parent->insn_idx != (u32)insn_idx ||
		    cur_st->parent->curframe != cur_st->curframe) {
			verbose(env, "bug: bad parent state for iter next call");
			return -EFAULT;
		}
		// The search starts from the parent, which is the checkpoint of this visit, to find an
		// earlier one. On the first pass there may be none, and then nothing is widened.
		prev_st = find_prev_entry(env, cur_st->parent, insn_idx);
		queued_st = push_stack(env, insn_idx + 1, insn_idx, false);
		if (IS_ERR(queued_st))
			return -ENOMEM;
		queued_iter = get_iter_from_state(queued_st, meta);
		queued_iter->iter.state = BPF_ITER_STATE_ACTIVE;
		// Depth counts the elements obtained on this path: 0 after creation, 1 on the path queued
		// by the first next call, 2 by the second. The drained path keeps its count.
		queued_iter->iter.depth++;
		if (prev_st)
			widen_imprecise_scalars(env, prev_st, queued_st);
		queued_fr = queued_st->frame[queued_st->curframe];
		// R0 must already hold the call's nullable result when this function runs; the queued path
		// got an element, so there it is known not to be null.
		mark_ptr_not_null_reg(&queued_fr->regs[BPF_REG_0]);
	}
	// This comes after the push, so the queued path keeps R0 as a pointer while this one sees the
	// null that ends the loop.
	cur_iter->iter.state = BPF_ITER_STATE_DRAINED;
	__mark_reg_const_zero(env, &cur_st->frame[cur_st->curframe]->regs[BPF_REG_0]);
	return 0;
}
