/* Objects a program must give back: a helper that hands one out makes a
 * reference with its own id, every register derived from the object
 * carries that id, and the helper that takes it back drops the
 * reference and every copy. A path that ends, or tail-calls, while it
 * still holds one is refused. References belong to the frame that holds
 * them and travel with it through calls and returns. */
#include "verifier_internal.h"

#include <korvu/errno.h>
#include <korvu/tnum.h>
#include <korvu/slab.h>
#include <korvu/string.h>

/* The number of the innermost callback frame the current frame runs in,
 * or 0 outside callbacks. */
static int innermost_callback_frame(struct bpf_verifier_env *env)
{
	const struct bpf_verifier_state *st = env->cur_state;

	for (int f = (int)st->curframe; f > 0; f--)
		if (st->frame[f]->in_callback_fn)
			return f;
	return 0;
}

int acquire_reference_state(struct bpf_verifier_env *env, int insn_idx)
{
	struct bpf_func_state *state = cur_func(env);
	auto *refs = (struct bpf_reference_state *)krealloc(state->refs, sizeof(struct bpf_reference_state) * (state->acquired_refs + 1),
							     GFP_KERNEL);

	if (!refs)
		return -ENOMEM;
	state->refs = refs;
	refs[state->acquired_refs].id = ++env->id_gen;
	refs[state->acquired_refs].insn_idx = insn_idx;
	/* What a callback takes, it gives back before it returns: also
	 * what a function it calls takes and hands back to it. */
	refs[state->acquired_refs].callback_ref = innermost_callback_frame(env);
	state->acquired_refs++;
	return (int)env->id_gen;
}

int release_reference_state(struct bpf_func_state *state, u32 id)
{
	int last = state->acquired_refs - 1;

	for (int i = 0; i <= last; i++) {
		if (state->refs[i].id != id)
			continue;
		/* A callback may give back only what it took itself: its
		 * caller's references stay with the caller. */
		if (state->in_callback_fn && state->refs[i].callback_ref != (int)state->frameno)
			return -EINVAL;
		if (i != last)
			state->refs[i] = state->refs[last];
		memset(&state->refs[last], 0, sizeof(state->refs[last]));
		state->acquired_refs--;
		return 0;
	}
	return -EINVAL;
}

int release_reference(struct bpf_verifier_env *env, u32 id)
{
	struct bpf_verifier_state *vstate = env->cur_state;
	int err = release_reference_state(cur_func(env), id);

	if (err)
		return err;
	/* The object is gone: no copy of it may be used. */
	for (u32 f = 0; f <= vstate->curframe; f++) {
		struct bpf_func_state *state = vstate->frame[f];

		for (int r = 0; r < MAX_BPF_REG; r++)
			if (state->regs[r].ref_obj_id == id)
				invalidate_reg(env, &state->regs[r]);
		for (int spi = 0; spi < state->allocated_stack / BPF_REG_SIZE; spi++)
			if (state->stack[spi].slot_type[BPF_REG_SIZE - 1] == STACK_SPILL &&
			    state->stack[spi].spilled_ptr.ref_obj_id == id)
				invalidate_reg(env, &state->stack[spi].spilled_ptr);
	}
	return 0;
}

void invalidate_reg(struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	if (env->allow_ptr_leaks)
		__mark_reg_unknown(env, reg);
	else
		__mark_reg_not_init(env, reg);
}

int check_reference_leak(struct bpf_verifier_env *env, bool exception_exit)
{
	struct bpf_func_state *state = cur_func(env);
	bool refs_lingering = false;

	/* A subprogram's references go back to its caller. */
	if (!exception_exit && state->frameno && !state->in_callback_fn)
		return 0;
	for (int i = 0; i < state->acquired_refs; i++) {
		if (!exception_exit && state->in_callback_fn && state->refs[i].callback_ref != (int)state->frameno)
			continue;
		verbose(env, "Unreleased reference id=%d alloc_insn=%d\n", state->refs[i].id, state->refs[i].insn_idx);
		refs_lingering = true;
	}
	return refs_lingering ? -EINVAL : 0;
}

int copy_reference_state(struct bpf_func_state *dst, const struct bpf_func_state *src)
{
	if (dst->acquired_refs != src->acquired_refs) {
		struct bpf_reference_state *refs = nullptr;

		if (src->acquired_refs) {
			refs = (struct bpf_reference_state *)krealloc(dst->refs, sizeof(*refs) * src->acquired_refs,
								      GFP_KERNEL);
			if (!refs)
				return -ENOMEM;
		} else {
			kfree(dst->refs);
		}
		dst->refs = refs;
		dst->acquired_refs = src->acquired_refs;
	}
	if (src->acquired_refs)
		memcpy(dst->refs, src->refs, sizeof(*src->refs) * src->acquired_refs);
	return 0;
}

int process_spin_lock(struct bpf_verifier_env *env, int regno, bool is_lock)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	struct bpf_verifier_state *cur = env->cur_state;
	struct bpf_map *map = reg->map_ptr;
	u64 val = reg->var_off.value;

	if (!tnum_is_const(reg->var_off)) {
		verbose(env, "R%d doesn't have constant offset. bpf_spin_lock has to be at the constant offset\n", regno);
		return -EINVAL;
	}
	/* Objects of the program's own types need type information. */
	if (base_type(reg->type) != PTR_TO_MAP_VALUE || !map->btf) {
		verbose(env, "map '%s' has to have BTF in order to use bpf_spin_lock\n", map ? map->name : "");
		return -EINVAL;
	}
	if (!btf_record_has_field(map->record, BPF_SPIN_LOCK)) {
		verbose(env, "%s '%s' has no valid bpf_spin_lock\n", "map", map->name);
		return -EINVAL;
	}
	if (map->record->spin_lock_off != (int)(val + (u64)(s64)reg->off)) {
		verbose(env, "off %lld doesn't point to 'struct bpf_spin_lock' that is at %d\n", val + (u64)(s64)reg->off,
			map->record->spin_lock_off);
		return -EINVAL;
	}
	if (is_lock) {
		if (cur->active_lock.ptr) {
			verbose(env, "Locking two bpf_spin_locks are not allowed\n");
			return -EINVAL;
		}
		cur->active_lock.ptr = map;
		cur->active_lock.id = reg->id;
		return 0;
	}
	if (!cur->active_lock.ptr) {
		verbose(env, "bpf_spin_unlock without taking a lock\n");
		return -EINVAL;
	}
	if (cur->active_lock.ptr != map || cur->active_lock.id != reg->id) {
		verbose(env, "bpf_spin_unlock of different lock\n");
		return -EINVAL;
	}
	cur->active_lock.ptr = nullptr;
	cur->active_lock.id = 0;
	invalidate_non_owning_refs(env);
	return 0;
}

/* Objects a collection owns are reached only while its lock is held:
 * the lock going takes every such pointer with it. */
void invalidate_non_owning_refs(struct bpf_verifier_env *env)
{
	struct bpf_verifier_state *vstate = env->cur_state;
	auto non_owning = [](const struct bpf_reg_state *reg) {
		return base_type(reg->type) == PTR_TO_BTF_ID && (reg->type & MEM_ALLOC) && (reg->type & NON_OWN_REF);
	};

	for (u32 f = 0; f <= vstate->curframe; f++) {
		struct bpf_func_state *state = vstate->frame[f];

		for (int r = 0; r < MAX_BPF_REG; r++)
			if (non_owning(&state->regs[r]))
				invalidate_reg(env, &state->regs[r]);
		for (int spi = 0; spi < state->allocated_stack / BPF_REG_SIZE; spi++)
			if (state->stack[spi].slot_type[BPF_REG_SIZE - 1] == STACK_SPILL &&
			    non_owning(&state->stack[spi].spilled_ptr))
				invalidate_reg(env, &state->stack[spi].spilled_ptr);
	}
}

/* Whether an allocated object's type counts its references. Local
 * object types get no field records until their struct metadata is
 * parsed from the program's BTF, so none does yet. */
static bool alloc_obj_refcounted(const struct bpf_reg_state *reg)
{
	(void)reg;
	return false;
}

extern "C" int ref_set_non_owning(struct bpf_verifier_env *env, struct bpf_reg_state *reg)
{
	if (!env->cur_state->active_lock.ptr) {
		verbose(env, "verifier internal error: ref_set_non_owning w/o active lock\n");
		return -EFAULT;
	}
	if (reg->type & NON_OWN_REF) {
		verbose(env, "verifier internal error: NON_OWN_REF already set\n");
		return -EFAULT;
	}
	reg->type |= NON_OWN_REF;
	/* A counted object may outlive the lock, under RCU. */
	if (alloc_obj_refcounted(reg))
		reg->type |= MEM_RCU;
	return 0;
}
