/* Checkpoints of the walk. At a pruning point the current state is
 * compared with the finished checkpoints taken at the same instruction in
 * the same call chain; when one covers it (every value is at least as
 * constrained now as there), the path stops, because the checkpoint's
 * continuation was proven safe. A checkpoint whose exploration still runs
 * lies on the current path: meeting it again in an identical state is an
 * infinite loop.
 *
 * Each register and stack slot links to its place in the checkpoint it
 * descends from; a read walks up those links, marking each checkpoint's
 * copy read until a write since that checkpoint screens it. A finished
 * checkpoint compares only what its continuation read, and a scalar
 * only where its exact range mattered (marked precise in the
 * checkpoints it came through); a privileged loader's imprecise scalar
 * matches anything.
 *
 * A path that ends in a checkpoint still being walked (a loop) leaves
 * the marks of the checkpoints between them incomplete until that loop
 * entry is done: meanwhile they cover only by range, ignoring liveness
 * and precision, and are neither cleaned nor freed. */
#include "verifier_internal.h"

#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>
#include <korvu/string.h>

enum exact_level {
	NOT_EXACT,
	EXACT,
	RANGE_WITHIN,
};

/* ---- loop entries ---- */

/* The end of st's loop-entry chain, or null when it has none; the chain
 * is shortened to point there directly. */
static struct bpf_verifier_state *get_loop_entry(struct bpf_verifier_state *st)
{
	struct bpf_verifier_state *topmost = st->loop_entry, *next;

	while (topmost && topmost->loop_entry && topmost->loop_entry != topmost)
		topmost = topmost->loop_entry;
	while (st != topmost && st->loop_entry != topmost) {
		next = st->loop_entry;
		st->loop_entry = topmost;
		st = next;
	}
	return topmost;
}

void update_loop_entry(struct bpf_verifier_state *cur, struct bpf_verifier_state *hdr)
{
	struct bpf_verifier_state *cur1 = get_loop_entry(cur), *hdr1 = get_loop_entry(hdr);

	cur1 = cur1 ? cur1 : cur;
	hdr1 = hdr1 ? hdr1 : hdr;
	/* Only an entry still being walked, and no deeper than the one cur
	 * already has, is an outer loop of it. */
	if (hdr1->branches && hdr1->dfs_depth <= cur1->dfs_depth) {
		cur->loop_entry = hdr;
		hdr->used_as_loop_entry = true;
	}
}

void update_branch_counts(struct bpf_verifier_env *env, struct bpf_verifier_state *st)
{
	while (st) {
		u32 br = --st->branches;

		/* A finished state's loop entry is its parent's too. */
		if (!br && st->parent && st->loop_entry)
			update_loop_entry(st->parent, st->loop_entry);

		if (WARN_ONCE((int)br < 0, "BUG update_branch_counts:branches_to_explore=%d\n", br))
			break;
		if (br)
			break;
		st = st->parent;
	}
}

static struct bpf_verifier_state_list **explored_state(struct bpf_verifier_env *env, int idx)
{
	struct bpf_verifier_state *cur = env->cur_state;
	struct bpf_func_state *state = cur->frame[cur->curframe];

	return &env->explored_states[((u32)idx ^ (u32)state->callsite) % env->prog->len];
}

static bool same_callsites(const struct bpf_verifier_state *a, const struct bpf_verifier_state *b)
{
	if (a->curframe != b->curframe)
		return false;
	for (int fr = (int)a->curframe; fr >= 0; fr--)
		if (a->frame[fr]->callsite != b->frame[fr]->callsite)
			return false;
	return true;
}

/* ---- ids ---- */

static bool check_ids(u32 old_id, u32 cur_id, struct bpf_idmap *idmap)
{
	auto *map = idmap->map;

	if (!old_id && !cur_id)
		return true;
	if (!old_id || !cur_id)
		return false;
	for (u32 i = 0; i < BPF_ID_MAP_SIZE; i++) {
		if (!map[i].old) {
			map[i].old = old_id;
			map[i].cur = cur_id;
			return true;
		}
		if (map[i].old == old_id)
			return map[i].cur == cur_id;
		if (map[i].cur == cur_id)
			return false;
	}
	WARN_ON_ONCE(1);
	return false;
}

static bool check_scalar_ids(u32 old_id, u32 cur_id, struct bpf_idmap *idmap)
{
	old_id = old_id ? old_id : ++idmap->tmp_id_gen;
	cur_id = cur_id ? cur_id : ++idmap->tmp_id_gen;
	return check_ids(old_id, cur_id, idmap);
}

/* ---- registers ---- */

static bool range_within(const struct bpf_reg_state *old, const struct bpf_reg_state *cur)
{
	return old->umin_value <= cur->umin_value && old->umax_value >= cur->umax_value &&
	       old->smin_value <= cur->smin_value && old->smax_value >= cur->smax_value &&
	       old->u32_min_value <= cur->u32_min_value && old->u32_max_value >= cur->u32_max_value &&
	       old->s32_min_value <= cur->s32_min_value && old->s32_max_value >= cur->s32_max_value;
}

/* Everything but the ids and the liveness links. */
static bool same_value(const struct bpf_reg_state *a, const struct bpf_reg_state *b)
{
	return a->type == b->type && a->off == b->off && !memcmp(&a->raw, &b->raw, sizeof(a->raw)) &&
	       a->var_off.value == b->var_off.value && a->var_off.mask == b->var_off.mask &&
	       a->smin_value == b->smin_value && a->smax_value == b->smax_value && a->umin_value == b->umin_value &&
	       a->umax_value == b->umax_value && a->s32_min_value == b->s32_min_value &&
	       a->s32_max_value == b->s32_max_value && a->u32_min_value == b->u32_min_value &&
	       a->u32_max_value == b->u32_max_value && a->frameno == b->frameno;
}

static bool regs_exact(const struct bpf_reg_state *rold, const struct bpf_reg_state *rcur, struct bpf_idmap *idmap)
{
	return same_value(rold, rcur) && check_ids(rold->id, rcur->id, idmap) &&
	       check_ids(rold->ref_obj_id, rcur->ref_obj_id, idmap);
}

static bool regsafe(struct bpf_verifier_env *env, const struct bpf_reg_state *rold, const struct bpf_reg_state *rcur,
		    struct bpf_idmap *idmap, enum exact_level exact)
{
	if (exact == EXACT)
		return regs_exact(rold, rcur, idmap);
	if (exact == NOT_EXACT && !(rold->live & REG_LIVE_READ))
		return true;
	if (rold->type == NOT_INIT)
		return exact == NOT_EXACT || rcur->type == NOT_INIT;
	if (rold->type != rcur->type)
		return false;
	switch (base_type(rold->type)) {
	case SCALAR_VALUE:
		if (env->explore_alu_limits)
			return same_value(rold, rcur) && check_scalar_ids(rold->id, rcur->id, idmap);
		/* An unprivileged loader's scalars all count as precise. */
		if (exact == NOT_EXACT && env->bpf_capable && !env->precise_all && !rold->precise)
			return true;
		if ((rold->id & BPF_ADD_CONST) != (rcur->id & BPF_ADD_CONST))
			return false;
		if ((rold->id & BPF_ADD_CONST) && rold->off != rcur->off)
			return false;
		return range_within(rold, rcur) && tnum_in(rold->var_off, rcur->var_off) &&
		       check_scalar_ids(rold->id, rcur->id, idmap);
	case PTR_TO_MAP_KEY:
	case PTR_TO_MAP_VALUE:
	case PTR_TO_MEM:
	case PTR_TO_BUF:
	case PTR_TO_TP_BUFFER:
		return rold->off == rcur->off && !memcmp(&rold->raw, &rcur->raw, sizeof(rold->raw)) &&
		       range_within(rold, rcur) && tnum_in(rold->var_off, rcur->var_off) &&
		       check_ids(rold->id, rcur->id, idmap) && check_ids(rold->ref_obj_id, rcur->ref_obj_id, idmap);
	case PTR_TO_PACKET_META:
	case PTR_TO_PACKET:
		/* A marker of the end decided comparisons with it: only the
		 * same marker covers it, and a marked pointer covers no
		 * proven range. */
		if ((rold->range < 0 || rcur->range < 0) && rold->range != rcur->range)
			return false;
		return rold->range <= rcur->range && rold->off == rcur->off && check_ids(rold->id, rcur->id, idmap) &&
		       range_within(rold, rcur) && tnum_in(rold->var_off, rcur->var_off);
	case PTR_TO_STACK:
		return regs_exact(rold, rcur, idmap) && rold->frameno == rcur->frameno;
	case PTR_TO_ARENA:
		return true;
	default:
		return regs_exact(rold, rcur, idmap);
	}
}

/* ---- the stack ---- */

static bool is_spill(const struct bpf_stack_state *slot) { return slot->slot_type[BPF_REG_SIZE - 1] == STACK_SPILL; }

/* A slot that holds a scalar in the wide sense: a spilled scalar, or eight
 * bytes of unknown data, which stand for an unbounded scalar. */
static const struct bpf_reg_state *scalar_reg_for_stack(struct bpf_verifier_env *env, const struct bpf_stack_state *slot,
							 struct bpf_reg_state *unbound)
{
	if (is_spill(slot) && slot->spilled_ptr.type == SCALAR_VALUE)
		return &slot->spilled_ptr;
	for (int i = 0; i < BPF_REG_SIZE; i++) {
		u8 t = slot->slot_type[i];

		if (t != STACK_MISC && !(t == STACK_INVALID && env->allow_uninit_stack))
			return nullptr;
	}
	memset(unbound, 0, sizeof(*unbound));
	__mark_reg_unknown_imprecise(unbound);
	return unbound;
}

static bool stacksafe(struct bpf_verifier_env *env, const struct bpf_func_state *old, const struct bpf_func_state *cur,
		      struct bpf_idmap *idmap, enum exact_level exact)
{
	struct bpf_reg_state unbound_old, unbound_cur;

	for (int i = 0; i < old->allocated_stack; i++) {
		int spi = i / BPF_REG_SIZE, b = i % BPF_REG_SIZE;
		const struct bpf_stack_state *os = &old->stack[spi];
		const struct bpf_stack_state *cs = i < cur->allocated_stack ? &cur->stack[spi] : nullptr;
		u8 ot = os->slot_type[b];

		if (exact != NOT_EXACT && (!cs || cs->slot_type[b] != ot))
			return false;
		if (exact == NOT_EXACT && !(os->spilled_ptr.live & REG_LIVE_READ)) {
			i += BPF_REG_SIZE - 1 - b;
			continue;
		}
		if (ot == STACK_INVALID)
			continue;
		if (ot == STACK_MISC && env->allow_uninit_stack)
			continue;
		if (!cs)
			return false;
		if (b == 0) {
			const struct bpf_reg_state *o = scalar_reg_for_stack(env, os, &unbound_old);
			const struct bpf_reg_state *c = scalar_reg_for_stack(env, cs, &unbound_cur);

			if (o && c) {
				if (!regsafe(env, o, c, idmap, exact))
					return false;
				i += BPF_REG_SIZE - 1;
				continue;
			}
		}
		if (!(ot == STACK_MISC && cs->slot_type[b] == STACK_ZERO) && ot != cs->slot_type[b])
			return false;
		if (b != BPF_REG_SIZE - 1)
			continue;
		switch (ot) {
		case STACK_SPILL:
			if (!regsafe(env, &os->spilled_ptr, &cs->spilled_ptr, idmap, exact))
				return false;
			break;
		case STACK_DYNPTR: {
			const struct bpf_reg_state *o = &os->spilled_ptr, *c = &cs->spilled_ptr;

			if (o->dynptr.type != c->dynptr.type || o->dynptr.first_slot != c->dynptr.first_slot ||
			    !check_ids(o->ref_obj_id, c->ref_obj_id, idmap))
				return false;
			break;
		}
		case STACK_ITER: {
			const struct bpf_reg_state *o = &os->spilled_ptr, *c = &cs->spilled_ptr;

			/* How far each path iterated does not matter. */
			if (o->iter.btf != c->iter.btf || o->iter.btf_id != c->iter.btf_id ||
			    o->iter.state != c->iter.state || !check_ids(o->ref_obj_id, c->ref_obj_id, idmap))
				return false;
			break;
		}
		case STACK_MISC:
		case STACK_ZERO:
		case STACK_INVALID:
			break;
		default:
			return false;
		}
	}
	return true;
}

/* The same objects held, up to the renaming of ids. */
static bool refsafe(const struct bpf_func_state *old, const struct bpf_func_state *cur, struct bpf_idmap *idmap)
{
	if (old->acquired_refs != cur->acquired_refs)
		return false;
	for (int i = 0; i < old->acquired_refs; i++)
		if (!check_ids(old->refs[i].id, cur->refs[i].id, idmap))
			return false;
	return true;
}

static bool func_states_equal(struct bpf_verifier_env *env, const struct bpf_func_state *old,
			      const struct bpf_func_state *cur, enum exact_level exact)
{
	if (old->callsite != cur->callsite)
		return false;
	/* Fewer callback iterations walked from the old state do not cover
	 * more. */
	if (old->callback_depth > cur->callback_depth)
		return false;
	if (!refsafe(old, cur, &env->idmap_scratch))
		return false;
	for (int i = 0; i < MAX_BPF_REG; i++)
		if (!regsafe(env, &old->regs[i], &cur->regs[i], &env->idmap_scratch, exact))
			return false;
	return stacksafe(env, old, cur, &env->idmap_scratch, exact);
}

static bool states_equal(struct bpf_verifier_env *env, const struct bpf_verifier_state *old,
			 const struct bpf_verifier_state *cur, enum exact_level exact)
{
	if (old->curframe != cur->curframe)
		return false;
	env->idmap_scratch.tmp_id_gen = env->id_gen;
	memset(env->idmap_scratch.map, 0, sizeof(env->idmap_scratch.map));
	if (old->speculative && !cur->speculative)
		return false;
	if (old->active_rcu_lock != cur->active_rcu_lock || old->active_preempt_lock != cur->active_preempt_lock ||
	    old->in_sleepable != cur->in_sleepable)
		return false;
	if (old->active_lock.ptr != cur->active_lock.ptr ||
	    (old->active_lock.ptr && !check_ids(old->active_lock.id, cur->active_lock.id, &env->idmap_scratch)))
		return false;
	for (int i = 0; i <= (int)old->curframe; i++)
		if (!func_states_equal(env, old->frame[i], cur->frame[i], exact))
			return false;
	return true;
}

/* The innermost frames' registers alike, byte for byte but for their
 * liveness links: the cheap first test of an infinite loop. */
static bool states_maybe_looping(const struct bpf_verifier_state *old, const struct bpf_verifier_state *cur)
{
	const struct bpf_func_state *fold = old->frame[old->curframe], *fcur = cur->frame[cur->curframe];

	if (old->curframe != cur->curframe)
		return false;
	for (int i = 0; i < MAX_BPF_REG; i++)
		if (!same_value(&fold->regs[i], &fcur->regs[i]) || fold->regs[i].id != fcur->regs[i].id)
			return false;
	return true;
}

/* ---- read liveness ---- */

int mark_reg_read(struct bpf_verifier_env *env, const struct bpf_reg_state *state, struct bpf_reg_state *parent,
		  u8 flag)
{
	/* A write since the checkpoint screens the read from it; the first
	 * step is screened only when it is the register's own link. */
	bool writes = parent == state->parent;
	u32 cnt = 0;

	while (parent) {
		if (writes && (state->live & REG_LIVE_WRITTEN))
			break;
		if (parent->live & REG_LIVE_DONE) {
			verbose(env, "verifier BUG type %s var_off %lld off %d\n", reg_type_str(env, parent->type),
				(long long)parent->var_off.value, parent->off);
			return -EFAULT;
		}
		/* Marked before: so is everything above. */
		if ((parent->live & flag) == flag || (parent->live & REG_LIVE_READ64))
			break;
		parent->live = (enum bpf_reg_liveness)(parent->live | flag);
		if (flag == REG_LIVE_READ64)
			parent->live = (enum bpf_reg_liveness)(parent->live & ~REG_LIVE_READ32);
		state = parent;
		parent = state->parent;
		writes = true;
		cnt++;
	}
	if (env->longest_mark_read_walk < cnt)
		env->longest_mark_read_walk = cnt;
	return 0;
}

/* What a covering checkpoint's continuation read, the current path's
 * checkpoints read too: the covered path goes on as that continuation. */
static int propagate_reg_read(struct bpf_verifier_env *env, const struct bpf_reg_state *old,
			      struct bpf_reg_state *cur)
{
	u8 flag = old->live & REG_LIVE_READ, have = cur->live & REG_LIVE_READ;

	if (!flag || have == REG_LIVE_READ64 || have == flag)
		return 0;
	return mark_reg_read(env, cur, cur, flag);
}

/* A register also needs the upper half its continuation reads as 64 bits
 * cleared where the current path wrote only the low half. */
static int propagate_reg_liveness(struct bpf_verifier_env *env, const struct bpf_reg_state *old,
				  struct bpf_reg_state *cur)
{
	if (old->live & REG_LIVE_READ64)
		mark_insn_zext(env, cur);
	return propagate_reg_read(env, old, cur);
}

static int propagate_liveness(struct bpf_verifier_env *env, const struct bpf_verifier_state *old,
			      struct bpf_verifier_state *cur)
{
	int err;

	if (old->curframe != cur->curframe) {
		WARN_ONCE(1, "propagate_live: parent frame %d current frame %d\n", old->curframe, cur->curframe);
		return -EFAULT;
	}
	for (u32 fr = 0; fr <= old->curframe; fr++) {
		const struct bpf_func_state *fold = old->frame[fr];
		struct bpf_func_state *fcur = cur->frame[fr];
		int slots = min(fold->allocated_stack, fcur->allocated_stack) / BPF_REG_SIZE;

		/* R1-R5 of an outer frame were handed to its callee. */
		for (int i = fr < old->curframe ? BPF_REG_6 : BPF_REG_0; i < BPF_REG_FP; i++) {
			err = propagate_reg_liveness(env, &fold->regs[i], &fcur->regs[i]);
			if (err)
				return err;
		}
		for (int i = 0; i < slots; i++) {
			err = propagate_reg_read(env, &fold->stack[i].spilled_ptr, &fcur->stack[i].spilled_ptr);
			if (err)
				return err;
		}
	}
	return 0;
}

/* A finished checkpoint keeps only what its continuation read: the rest
 * becomes uninitialised, which covers anything. */
static void clean_func_state(struct bpf_verifier_env *env, struct bpf_func_state *st)
{
	for (int i = 0; i < BPF_REG_FP; i++) {
		struct bpf_reg_state *reg = &st->regs[i];
		bool read = reg->live & REG_LIVE_READ;

		reg->live = (enum bpf_reg_liveness)(reg->live | REG_LIVE_DONE);
		if (!read)
			__mark_reg_not_init(env, reg);
	}
	for (int i = 0; i < st->allocated_stack / BPF_REG_SIZE; i++) {
		struct bpf_stack_state *slot = &st->stack[i];
		bool read = slot->spilled_ptr.live & REG_LIVE_READ;

		slot->spilled_ptr.live = (enum bpf_reg_liveness)(slot->spilled_ptr.live | REG_LIVE_DONE);
		if (!read) {
			__mark_reg_not_init(env, &slot->spilled_ptr);
			memset(slot->slot_type, STACK_INVALID, sizeof(slot->slot_type));
		}
	}
}

static bool is_cleaned(const struct bpf_verifier_state *st)
{
	return st->frame[0]->regs[BPF_REG_0].live & REG_LIVE_DONE;
}

static void clean_live_states(struct bpf_verifier_env *env, int insn_idx, const struct bpf_verifier_state *cur)
{
	for (struct bpf_verifier_state_list *sl = *explored_state(env, insn_idx); sl; sl = sl->next) {
		struct bpf_verifier_state *loop_entry;

		if (sl->state.branches || sl->state.insn_idx != (u32)insn_idx || !same_callsites(&sl->state, cur))
			continue;
		loop_entry = get_loop_entry(&sl->state);
		if ((loop_entry && loop_entry->branches) || is_cleaned(&sl->state))
			continue;
		for (u32 fr = 0; fr <= sl->state.curframe; fr++)
			clean_func_state(env, sl->state.frame[fr]);
	}
}

/* From here on the current state's reads count for copy, its checkpoint. */
static void link_to_checkpoint(struct bpf_verifier_state *cur, struct bpf_verifier_state *copy)
{
	for (u32 fr = 0; fr <= cur->curframe; fr++) {
		struct bpf_func_state *frame = cur->frame[fr], *cframe = copy->frame[fr];

		for (int i = fr < cur->curframe ? BPF_REG_6 : BPF_REG_0; i < BPF_REG_FP; i++)
			frame->regs[i].parent = &cframe->regs[i];
		for (int i = 0; i < BPF_REG_FP; i++)
			frame->regs[i].live = REG_LIVE_NONE;
		for (int i = 0; i < frame->allocated_stack / BPF_REG_SIZE; i++) {
			frame->stack[i].spilled_ptr.parent = &cframe->stack[i].spilled_ptr;
			frame->stack[i].spilled_ptr.live = REG_LIVE_NONE;
		}
	}
}

struct bpf_verifier_state *find_prev_entry(struct bpf_verifier_env *env, struct bpf_verifier_state *cur, int insn_idx)
{
	for (struct bpf_verifier_state_list *sl = *explored_state(env, insn_idx); sl; sl = sl->next)
		if (sl->state.insn_idx == (u32)insn_idx && sl->state.branches && same_callsites(&sl->state, cur) &&
		    sl->state.dfs_depth < cur->dfs_depth)
			return &sl->state;
	return nullptr;
}

/* ---- widening ---- */

static void maybe_widen_reg(struct bpf_verifier_env *env, const struct bpf_reg_state *rold, struct bpf_reg_state *rcur,
			    struct bpf_idmap *idmap)
{
	if (rold->type != SCALAR_VALUE || rcur->type != SCALAR_VALUE)
		return;
	if (rold->precise || rcur->precise || regs_exact(rold, rcur, idmap))
		return;
	__mark_reg_unknown(env, rcur);
}

int widen_imprecise_scalars(struct bpf_verifier_env *env, struct bpf_verifier_state *old,
			    struct bpf_verifier_state *cur)
{
	struct bpf_idmap *idmap = &env->idmap_scratch;

	idmap->tmp_id_gen = env->id_gen;
	memset(idmap->map, 0, sizeof(idmap->map));
	for (u32 fr = 0; fr <= min(old->curframe, cur->curframe); fr++) {
		const struct bpf_func_state *fold = old->frame[fr];
		struct bpf_func_state *fcur = cur->frame[fr];

		for (int i = 0; i < MAX_BPF_REG; i++)
			maybe_widen_reg(env, &fold->regs[i], &fcur->regs[i], idmap);
		for (int i = 0; i < min(fold->allocated_stack, fcur->allocated_stack) / BPF_REG_SIZE; i++) {
			if (!is_spill(&fold->stack[i]) || !is_spill(&fcur->stack[i]))
				continue;
			maybe_widen_reg(env, &fold->stack[i].spilled_ptr, &fcur->stack[i].spilled_ptr, idmap);
		}
	}
	return 0;
}

static void free_node(struct bpf_verifier_env *env, struct bpf_verifier_state_list *sl)
{
	env->checkpoint_bytes -= state_bytes(&sl->state);
	free_verifier_state(&sl->state, false);
	kfree(sl);
}

/* The iterator R1 points to at a next call is still giving elements. */
static bool iter_active(struct bpf_verifier_env *env, const struct bpf_verifier_state *cur)
{
	const struct bpf_reg_state *r1 = &cur->frame[cur->curframe]->regs[BPF_REG_1];
	const struct bpf_func_state *state;
	int spi;

	if (r1->type != PTR_TO_STACK || !tnum_is_const(r1->var_off))
		return false;
	state = cur->frame[r1->frameno];
	spi = (-(r1->off + (int)r1->var_off.value) - 1) / BPF_REG_SIZE;
	if (spi < 0 || spi >= state->allocated_stack / BPF_REG_SIZE ||
	    state->stack[spi].slot_type[BPF_REG_SIZE - 1] != STACK_ITER)
		return false;
	return state->stack[spi].spilled_ptr.iter.state == BPF_ITER_STATE_ACTIVE;
}

int is_state_visited(struct bpf_verifier_env *env, int insn_idx)
{
	struct bpf_verifier_state_list *new_sl, *sl, **pprev;
	struct bpf_verifier_state *cur = env->cur_state, *new_state;
	bool force_new_state, add_new_state;
	int n = 0, err;

	if (env->no_pruning)
		return 0;
	force_new_state = env->test_state_freq || env->insn_aux_data[insn_idx].force_checkpoint ||
			  cur->insn_hist_end - cur->insn_hist_start > BPF_INSN_HIST_CHECKPOINT;
	add_new_state = force_new_state;
	if (env->jmps_processed - env->prev_jmps_processed >= 2 &&
	    env->insn_processed - env->prev_insn_processed >= 8)
		add_new_state = true;

	clean_live_states(env, insn_idx, cur);
	pprev = explored_state(env, insn_idx);
	sl = *pprev;
	while (sl) {
		struct bpf_verifier_state *loop_entry;

		n++;
		if (sl->state.insn_idx != (u32)insn_idx || !same_callsites(&sl->state, cur))
			goto next;
		if (sl->state.branches) {
			const struct bpf_func_state *frame = sl->state.frame[sl->state.curframe];

			/* Another entry of an async callback is no round of a
			 * loop of this one. */
			if (frame->in_async_callback_fn && frame->async_entry_cnt != cur_func(env)->async_entry_cnt)
				goto inf_loop_check;
			/* An iterator's next round within an earlier one's
			 * range adds nothing, while the iterator still runs. */
			if (env->insn_aux_data[insn_idx].is_iter_next) {
				if (states_equal(env, &sl->state, cur, RANGE_WITHIN) && iter_active(env, cur)) {
					update_loop_entry(cur, &sl->state);
					goto hit;
				}
				goto inf_loop_check;
			}
			/* The checkpoint lies on the current path. A bounded
			 * loop's later round within the range of an earlier one
			 * does nothing the earlier round's walk does not. */
			if (is_may_goto_insn(&env->prog->insnsi[insn_idx]) &&
			    sl->state.may_goto_depth != cur->may_goto_depth &&
			    states_equal(env, &sl->state, cur, RANGE_WITHIN)) {
				update_loop_entry(cur, &sl->state);
				goto hit;
			}
			/* A callback's next round that the earlier one
			 * covers has nothing new to show. */
			if (env->insn_aux_data[insn_idx].calls_callback &&
			    states_equal(env, &sl->state, cur, RANGE_WITHIN))
				goto hit;
inf_loop_check:
			if (states_maybe_looping(&sl->state, cur) && states_equal(env, &sl->state, cur, EXACT) &&
			    sl->state.may_goto_depth == cur->may_goto_depth &&
			    sl->state.callback_unroll_depth == cur->callback_unroll_depth) {
				/* A mispredicted path ends with the speculation
				 * window: repeating a state only shows that what
				 * follows is being walked already. */
				if (cur->speculative) {
					update_loop_entry(cur, &sl->state);
					goto hit;
				}
				verbose(env, "infinite loop detected at insn %d\n", insn_idx);
				return -EINVAL;
			}
			if (!force_new_state && env->jmps_processed - env->prev_jmps_processed < 20 &&
			    env->insn_processed - env->prev_insn_processed < 100)
				add_new_state = false;
			goto miss;
		}
		/* Inside a loop still being walked, the marks are not all in:
		 * only a range that holds everything the state holds covers. */
		loop_entry = get_loop_entry(&sl->state);
		if (loop_entry && loop_entry->branches) {
			if (!states_equal(env, &sl->state, cur, RANGE_WITHIN))
				goto miss;
			update_loop_entry(cur, loop_entry);
		} else if (!states_equal(env, &sl->state, cur, NOT_EXACT)) {
			goto miss;
		}
hit:
		sl->hit_cnt++;
		err = propagate_liveness(env, &sl->state, cur);
		if (!err && env->insn_aux_data[insn_idx].jmp_point)
			err = push_insn_history(env, cur, 0, 0);
		if (!err)
			err = propagate_precision(env, &sl->state);
		return err ? err : 1;
miss:
		if (add_new_state)
			sl->miss_cnt++;
		/* Rarely useful: dropped, or parked while other states may
		 * still reach it. A forced checkpoint that its loop still
		 * walks through is kept longer: it is what ends the loop. */
		if (sl->miss_cnt > (sl->hit_cnt + 1) *
					   (env->insn_aux_data[insn_idx].force_checkpoint && sl->state.branches ? 64 : 3)) {
			*pprev = sl->next;
			if (is_cleaned(&sl->state) && !sl->state.used_as_loop_entry) {
				WARN_ONCE(sl->state.branches, "BUG live_done but branches_to_explore %d\n",
					  sl->state.branches);
				free_node(env, sl);
				env->peak_states--;
			} else {
				sl->next = env->free_list;
				env->free_list = sl;
			}
			sl = *pprev;
			continue;
		}
next:
		pprev = &sl->next;
		sl = *pprev;
	}

	if (env->max_states_per_insn < (u32)n)
		env->max_states_per_insn = (u32)n;
	if (!env->bpf_capable && n > 64)
		return 0;
	if (!add_new_state)
		return 0;
	/* Checkpoints on a long path cannot be dropped while it runs; their
	 * memory is bounded instead. */
	if (env->checkpoint_bytes + state_bytes(cur) > BPF_CHECKPOINT_BYTES_MAX) {
		/* The history of a path without checkpoints would make
		 * every precision walk as long as the path. */
		env->precise_all = true;
		return 0;
	}

	new_sl = (struct bpf_verifier_state_list *)kzalloc(sizeof(*new_sl), GFP_KERNEL);
	if (!new_sl)
		return -ENOMEM;
	env->total_states++;
	env->peak_states++;
	env->prev_jmps_processed = env->jmps_processed;
	env->prev_insn_processed = env->insn_processed;
	new_state = &new_sl->state;
	/* Precision is rebuilt on demand from here. */
	if (env->bpf_capable)
		mark_all_scalars_imprecise(env, cur);
	err = copy_verifier_state(new_state, cur);
	if (err) {
		free_verifier_state(new_state, false);
		kfree(new_sl);
		return err;
	}
	env->checkpoint_bytes += state_bytes(new_state);
	new_state->insn_idx = (u32)insn_idx;
	WARN_ONCE(new_state->branches != 1, "BUG is_state_visited:branches_to_explore=%d insn %d\n",
		  new_state->branches, insn_idx);
	cur->parent = new_state;
	cur->first_insn_idx = (u32)insn_idx;
	cur->insn_hist_start = cur->insn_hist_end;
	cur->dfs_depth = new_state->dfs_depth + 1;
	link_to_checkpoint(cur, new_state);
	new_sl->next = *explored_state(env, insn_idx);
	*explored_state(env, insn_idx) = new_sl;
	return 0;
}

void free_states(struct bpf_verifier_env *env)
{
	struct bpf_verifier_state_list *sl;

	while ((sl = env->free_list)) {
		env->free_list = sl->next;
		free_node(env, sl);
	}
	if (!env->explored_states)
		return;
	for (u32 i = 0; i < env->prog->len; i++) {
		while ((sl = env->explored_states[i])) {
			env->explored_states[i] = sl->next;
			free_node(env, sl);
		}
	}
}
