/* Calls into the program's own code: a subprogram called directly, and
 * one passed to a helper or kernel function as a callback. Each call
 * pushes a frame on the current path's state and its exit pops it. A
 * synchronous callback (bpf_loop, bpf_for_each_map_elem, ...) is walked
 * as a loop: the path that enters it comes back to the call itself, so
 * that every further iteration is checked until the state at the call
 * repeats or the helper's bound is reached, while the path that skips it
 * goes on after the call. An asynchronous callback (a timer's) runs later
 * on a stack of its own, so it becomes a separate path with its own
 * frame 0. */
#include <korvu/bpf.h>
#include <korvu/btf.h>
#include <korvu/errno.h>
#include <korvu/slab.h>

#include "verifier_internal.h"

static void set_callback_frame(struct bpf_func_state *callee, bool async)
{
	callee->in_callback_fn = !async;
	callee->in_async_callback_fn = async;
	callee->callback_ret_range.minval = 0;
	callee->callback_ret_range.maxval = 1;
}

static void clear_args(struct bpf_verifier_env *env, struct bpf_func_state *callee, int from)
{
	for (int i = from; i <= BPF_REG_5; i++)
		__mark_reg_not_init(env, &callee->regs[i]);
}

extern "C" {

int set_callee_state(struct bpf_verifier_env *env, struct bpf_func_state *caller, struct bpf_func_state *callee,
		     int insn_idx)
{
	/* The arguments keep the caller's places in the liveness chain, so
	 * that the callee's reads count where the values were set. */
	for (int i = BPF_REG_1; i <= BPF_REG_5; i++)
		callee->regs[i] = caller->regs[i];
	return 0;
}

int map_set_for_each_callback_args(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				   struct bpf_func_state *callee)
{
	struct bpf_map *map = caller->regs[BPF_REG_1].map_ptr;

	/* The callback sees the map, an element's key and value, and the
	 * context the program passed. */
	callee->regs[BPF_REG_1] = caller->regs[BPF_REG_1];
	for (int r = BPF_REG_2; r <= BPF_REG_3; r++) {
		__mark_reg_known_zero(&callee->regs[r]);
		callee->regs[r].type = r == BPF_REG_2 ? PTR_TO_MAP_KEY : PTR_TO_MAP_VALUE;
		callee->regs[r].map_ptr = map;
	}
	callee->regs[BPF_REG_4] = caller->regs[BPF_REG_3];
	__mark_reg_not_init(env, &callee->regs[BPF_REG_5]);
	return 0;
}

int set_map_elem_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				struct bpf_func_state *callee, int insn_idx)
{
	struct bpf_map *map = env->insn_aux_data[insn_idx].map_ptr_state.map_ptr;
	int err;

	if (!map || !map->ops->map_set_for_each_callback_args || !map->ops->map_for_each_callback) {
		verbose(env, "callback function not allowed for map\n");
		return -ENOTSUPP;
	}
	err = map->ops->map_set_for_each_callback_args(env, caller, callee);
	if (err)
		return err;
	set_callback_frame(callee, false);
	return 0;
}

int set_loop_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller, struct bpf_func_state *callee,
			    int insn_idx)
{
	/* The iteration's index, and the context. */
	__mark_reg_unknown(env, &callee->regs[BPF_REG_1]);
	callee->regs[BPF_REG_2] = caller->regs[BPF_REG_3];
	clear_args(env, callee, BPF_REG_3);
	set_callback_frame(callee, false);
	return 0;
}

int set_timer_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
			     struct bpf_func_state *callee, int insn_idx)
{
	/* The timer lives in a map value: the callback gets the map and the
	 * value's key and value. */
	struct bpf_map *map = caller->regs[BPF_REG_1].map_ptr;
	static const u32 kinds[] = {CONST_PTR_TO_MAP, PTR_TO_MAP_KEY, PTR_TO_MAP_VALUE};

	for (int i = 0; i < 3; i++) {
		struct bpf_reg_state *reg = &callee->regs[BPF_REG_1 + i];

		__mark_reg_known_zero(reg);
		reg->type = kinds[i];
		reg->map_ptr = map;
	}
	clear_args(env, callee, BPF_REG_4);
	set_callback_frame(callee, true);
	return 0;
}

int set_find_vma_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				struct bpf_func_state *callee, int insn_idx)
{
	struct btf *btf = bpf_get_btf_vmkorvu();
	s32 vma_id = IS_ERR_OR_NULL(btf) ? -ENOENT : btf_find_by_name_kind(btf, "vm_area_struct", BTF_KIND_STRUCT);

	if (vma_id < 0) {
		verbose(env, "verifier bug: no struct vm_area_struct in the kernel's BTF\n");
		return -EFAULT;
	}
	/* The task, the area found in it, and the context. */
	callee->regs[BPF_REG_1] = caller->regs[BPF_REG_1];
	__mark_reg_known_zero(&callee->regs[BPF_REG_2]);
	callee->regs[BPF_REG_2].type = PTR_TO_BTF_ID;
	callee->regs[BPF_REG_2].btf = btf;
	callee->regs[BPF_REG_2].btf_id = (u32)vma_id;
	callee->regs[BPF_REG_3] = caller->regs[BPF_REG_4];
	clear_args(env, callee, BPF_REG_4);
	set_callback_frame(callee, false);
	return 0;
}

int set_user_ringbuf_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				    struct bpf_func_state *callee, int insn_idx)
{
	/* A sample, as a read-only dynamic pointer over local memory, and
	 * the context. */
	__mark_reg_not_init(env, &callee->regs[BPF_REG_0]);
	__mark_reg_known_zero(&callee->regs[BPF_REG_1]);
	callee->regs[BPF_REG_1].type = CONST_PTR_TO_DYNPTR;
	callee->regs[BPF_REG_1].dynptr.type = BPF_DYNPTR_TYPE_LOCAL;
	callee->regs[BPF_REG_2] = caller->regs[BPF_REG_3];
	clear_args(env, callee, BPF_REG_3);
	set_callback_frame(callee, false);
	return 0;
}

int set_rbtree_add_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				  struct bpf_func_state *callee, int insn_idx)
{
	/* The tree kfuncs are refused before any call of theirs is
	 * walked, so no comparison callback can be entered. */
	verbose(env, "verifier bug: rbtree_add comparison callback without tree kfuncs\n");
	return -EFAULT;
}

bool is_sync_callback_calling_insn(const struct bpf_insn *insn)
{
	if (insn->code != (BPF_JMP | BPF_CALL))
		return false;
	if (insn->src_reg == BPF_REG_0)
		return insn->imm == BPF_FUNC_for_each_map_elem || insn->imm == BPF_FUNC_find_vma ||
		       insn->imm == BPF_FUNC_loop || insn->imm == BPF_FUNC_user_ringbuf_drain;
	/* bpf_rbtree_add_impl's comparison callback: no tree kfunc is
	 * offered, so no kfunc call takes a synchronous callback. */
	return false;
}

} // extern "C"

/* A helper (or, with no kfunc offering one, nothing else) that keeps the
 * callback for later. */
bool is_async_callback_calling_insn(const struct bpf_insn *insn)
{
	return insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg == BPF_REG_0 &&
	       insn->imm == BPF_FUNC_timer_set_callback;
}

static bool is_callback_calling_helper(int func_id)
{
	return func_id == BPF_FUNC_for_each_map_elem || func_id == BPF_FUNC_timer_set_callback ||
	       func_id == BPF_FUNC_find_vma || func_id == BPF_FUNC_loop || func_id == BPF_FUNC_user_ringbuf_drain;
}

extern "C" int setup_func_entry(struct bpf_verifier_env *env, int subprog, int callsite,
				set_callee_state_fn set_callee_state_cb, struct bpf_verifier_state *state)
{
	struct bpf_func_state *caller, *callee;
	int err;

	if (state->curframe + 1 >= MAX_CALL_FRAMES) {
		verbose(env, "the call stack of %d frames is too deep\n", state->curframe + 2);
		return -E2BIG;
	}
	if (state->frame[state->curframe + 1]) {
		verbose(env, "verifier bug. Frame %d already allocated\n", state->curframe + 1);
		return -EFAULT;
	}
	caller = state->frame[state->curframe];
	callee = (struct bpf_func_state *)kzalloc(sizeof(*callee), GFP_KERNEL);
	if (!callee)
		return -ENOMEM;
	state->frame[state->curframe + 1] = callee;
	callee->callsite = callsite;
	callee->frameno = state->curframe + 1;
	callee->subprogno = (u32)subprog;
	init_reg_state(env, callee);
	mark_verifier_state_scratched(env);
	/* The callee holds what its caller holds. */
	err = copy_reference_state(callee, caller);
	if (!err)
		err = set_callee_state_cb(env, caller, callee, callsite);
	if (err) {
		free_func_state(callee);
		state->frame[state->curframe + 1] = nullptr;
		return err;
	}
	state->curframe++;
	return 0;
}

extern "C" int push_callback_call(struct bpf_verifier_env *env, struct bpf_insn *insn, int insn_idx, int subprog,
				  set_callee_state_fn set_callee_state_cb)
{
	struct bpf_verifier_state *state = env->cur_state, *callback_state;
	struct bpf_func_state *caller = state->frame[state->curframe], *callee;
	int err;

	/* The setter defines what the callback gets: only a fault of the
	 * check itself stops the load here. */
	err = btf_check_subprog_call(env, subprog, caller->regs);
	if (err == -EFAULT)
		return err;
	env->subprog_info[subprog].is_cb = true;
	if (bpf_pseudo_kfunc_call(insn)) {
		verbose(env, "verifier bug: kfunc %s#%d not marked as callback-calling\n",
			disasm_kfunc_name(env, insn) ?: "", insn->imm);
		return -EFAULT;
	}
	if (insn->src_reg != BPF_REG_0 || !is_callback_calling_helper(insn->imm)) {
		verbose(env, "verifier bug: helper %s#%d not marked as callback-calling\n", func_id_name(insn->imm),
			insn->imm);
		return -EFAULT;
	}

	if (is_async_callback_calling_insn(insn)) {
		struct bpf_verifier_state *async_cb;

		env->subprog_info[subprog].is_async_cb = true;
		async_cb = push_async_cb(env, (int)env->subprog_info[subprog].start, insn_idx, subprog, false);
		if (IS_ERR(async_cb))
			return (int)PTR_ERR(async_cb);
		callee = async_cb->frame[0];
		callee->async_entry_cnt = caller->async_entry_cnt + 1;
		/* The path that registered the callback goes on after the
		 * call. */
		return set_callee_state_cb(env, caller, callee, insn_idx);
	}

	/* One more iteration on a path of its own, which comes back to the
	 * call; this path goes on as if the helper were done with it. */
	callback_state = push_stack(env, (int)env->subprog_info[subprog].start, insn_idx, false);
	if (IS_ERR(callback_state))
		return (int)PTR_ERR(callback_state);
	/* The pending path grows by the callback's frame. */
	env->pending_bytes -= state_bytes(callback_state);
	err = setup_func_entry(env, subprog, insn_idx, set_callee_state_cb, callback_state);
	env->pending_bytes += state_bytes(callback_state);
	if (err)
		return err;
	callback_state->callback_unroll_depth++;
	callback_state->frame[callback_state->curframe - 1]->callback_depth++;
	caller->callback_depth = 0;
	return 0;
}

extern "C" int check_func_call(struct bpf_verifier_env *env, struct bpf_insn *insn, int *insn_idx)
{
	struct bpf_verifier_state *state = env->cur_state;
	struct bpf_func_state *caller;
	s64 target = (s64)*insn_idx + insn->imm + 1;
	int subprog, err;

	if (state->curframe + 1 >= MAX_CALL_FRAMES) {
		verbose(env, "the call stack of %d frames is too deep\n", state->curframe + 2);
		return -E2BIG;
	}
	subprog = target >= 0 && target < (s64)env->prog->len ? find_subprog(env, (int)target) : -ENOENT;
	if (subprog < 0) {
		verbose(env, "verifier bug. No program starts at insn %lld\n", target);
		return -EFAULT;
	}
	caller = state->frame[state->curframe];
	err = btf_check_subprog_call(env, subprog, caller->regs);
	if (err == -EFAULT)
		return err;
	if (subprog_is_global(env, subprog)) {
		const char *name = subprog_name(env, subprog);

		if (err) {
			verbose(env, "Caller passes invalid args into func#%d ('%s')\n", subprog, name);
			return err;
		}
		verbose(env, "Func#%d ('%s') is global and assumed valid.\n", subprog, name);
		if (env->subprog_info[subprog].changes_pkt_data)
			clear_all_pkt_pointers(env);
		env->prog->aux->func_info_aux[subprog].called = true;
		/* Its body is checked by its own pass, for any arguments
		 * its prototype allows: here it returns a number. */
		clear_caller_saved_regs(env, caller->regs);
		mark_reg_unknown(env, caller->regs, BPF_REG_0);
		caller->regs[BPF_REG_0].subreg_def = 0;
		return 0;
	}
	err = setup_func_entry(env, subprog, *insn_idx, set_callee_state, state);
	if (err)
		return err;
	/* The caller's copies of the arguments are gone. */
	for (int i = BPF_REG_1; i <= BPF_REG_5; i++) {
		mark_reg_not_init(env, caller->regs, i);
		caller->regs[i].live = (enum bpf_reg_liveness)(caller->regs[i].live | REG_LIVE_WRITTEN);
		caller->regs[i].subreg_def = 0;
	}
	if (env->log.level & BPF_LOG_LEVEL) {
		verbose(env, "caller:\n");
		print_verifier_state(env, caller, true);
		verbose(env, "callee:\n");
		print_verifier_state(env, state->frame[state->curframe], true);
	}
	*insn_idx = (int)target - 1;
	return 0;
}

extern "C" int prepare_func_exit(struct bpf_verifier_env *env, int *insn_idx)
{
	struct bpf_verifier_state *state = env->cur_state, *prev_st;
	struct bpf_func_state *caller, *callee = state->frame[state->curframe];
	struct bpf_reg_state *r0 = &callee->regs[BPF_REG_0];
	bool in_callback_fn = callee->in_callback_fn;
	int err;

	err = check_reg_arg(env, BPF_REG_0, SRC_OP);
	if (err)
		return err;
	/* A pointer into the callee's own stack does not outlive it. */
	if (r0->type == PTR_TO_STACK) {
		verbose(env, "cannot return stack pointer to the caller\n");
		return -EINVAL;
	}
	caller = state->frame[state->curframe - 1];
	if (in_callback_fn) {
		if (r0->type != SCALAR_VALUE) {
			verbose(env, "R0 not a scalar value\n");
			return -EACCES;
		}
		err = mark_chain_precision(env, BPF_REG_0);
		if (err)
			return err;
		if (r0->smin_value < callee->callback_ret_range.minval ||
		    r0->smax_value > callee->callback_ret_range.maxval) {
			verbose_invalid_scalar(env, r0, callee->callback_ret_range.minval,
					       callee->callback_ret_range.maxval, "At callback return", "R0");
			return -EINVAL;
		}
		if (!env->insn_aux_data[callee->callsite].calls_callback) {
			verbose(env, "BUG: in callback at %d, callsite %d !calls_callback\n", *insn_idx, callee->callsite);
			return -EFAULT;
		}
		/* Back to the call, which may enter the callback again. */
		*insn_idx = callee->callsite;
	} else {
		caller->regs[BPF_REG_0] = *r0;
		err = copy_reference_state(caller, callee);
		if (err)
			return err;
		*insn_idx = callee->callsite + 1;
	}
	if (env->log.level & BPF_LOG_LEVEL) {
		verbose(env, "returning from callee:\n");
		print_verifier_state(env, callee, true);
		verbose(env, "to caller at %d:\n", *insn_idx);
		print_verifier_state(env, caller, true);
	}
	state->curframe--;
	state->frame[state->curframe + 1] = nullptr;
	free_func_state(callee);
	/* A callback's iterations converge once the numbers nobody needs
	 * exactly stop telling them apart. */
	if (in_callback_fn) {
		prev_st = find_prev_entry(env, state, *insn_idx);
		if (prev_st) {
			err = widen_imprecise_scalars(env, prev_st, state);
			if (err)
				return err;
		}
	}
	return 0;
}
