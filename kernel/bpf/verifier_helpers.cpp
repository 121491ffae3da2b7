/* Helper calls: the prototype the program type offers, its arguments
 * checked register by register, the caller-saved registers clobbered and
 * R0 set from the return kind. Argument kinds without a helper in the
 * tree that takes them are refused by name. */
#include "verifier_internal.h"

#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/string.h>

static const int caller_saved[] = {BPF_REG_0, BPF_REG_1, BPF_REG_2, BPF_REG_3, BPF_REG_4, BPF_REG_5};

static bool arg_type_is_mem_size(u32 type)
{
	return base_type(type) == ARG_CONST_SIZE || base_type(type) == ARG_CONST_SIZE_OR_ZERO;
}

static bool check_raw_mode_ok(const struct bpf_func_proto *fn)
{
	int count = 0;

	for (int i = 0; i < 5; i++)
		if (base_type(fn->arg_type[i]) == ARG_PTR_TO_MEM && ((u32)fn->arg_type[i] & MEM_UNINIT))
			count++;
	return count <= 1;
}

static bool check_args_pair_invalid(const struct bpf_func_proto *fn, int arg)
{
	bool is_fixed = (u32)fn->arg_type[arg] & MEM_FIXED_SIZE;
	bool has_size = fn->arg_size[arg] != 0;
	bool is_next_size = arg + 1 < 5 && arg_type_is_mem_size(fn->arg_type[arg + 1]);

	if (base_type(fn->arg_type[arg]) != ARG_PTR_TO_MEM)
		return is_next_size;
	return has_size == is_next_size || is_next_size == is_fixed;
}

static bool check_arg_pair_ok(const struct bpf_func_proto *fn)
{
	if (arg_type_is_mem_size(fn->arg1_type))
		return false;
	for (int i = 0; i < 5; i++)
		if (check_args_pair_invalid(fn, i))
			return false;
	return true;
}

static bool check_btf_id_ok(const struct bpf_func_proto *fn)
{
	for (int i = 0; i < 5; i++) {
		u32 base = base_type(fn->arg_type[i]);

		if (base == ARG_PTR_TO_BTF_ID)
			return fn->arg_btf_id[i] != nullptr;
		if (base == ARG_PTR_TO_SPIN_LOCK)
			return fn->arg_btf_id[i] == (u32 *)BPF_PTR_POISON;
		if (base != ARG_PTR_TO_MEM && fn->arg_btf_id[i])
			return false;
		if (base == ARG_PTR_TO_MEM && !((u32)fn->arg_type[i] & MEM_FIXED_SIZE) && fn->arg_btf_id[i])
			return false;
	}
	return true;
}

struct call_meta {
	int mem_regno; /* the memory argument a size argument refers to */
	bool raw_mode;
	s64 msize_max_value;
	int access_size;
};

static int check_func_arg(struct bpf_verifier_env *env, u32 arg, const struct bpf_func_proto *fn,
			  struct call_meta *meta)
{
	u32 regno = BPF_REG_1 + arg, arg_type = fn->arg_type[arg], base = base_type(arg_type);
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	int err;

	if (arg_type == ARG_DONTCARE)
		return 0;
	err = check_reg_arg(env, regno, SRC_OP);
	if (err)
		return err;
	switch (base) {
	case ARG_ANYTHING:
		if (is_pointer_value(env, (int)regno)) {
			verbose(env, "R%d leaks addr into helper function\n", regno);
			return -EACCES;
		}
		return 0;
	case ARG_PTR_TO_CTX:
		if (reg->type != PTR_TO_CTX && !((arg_type & PTR_MAYBE_NULL) && register_is_null(reg))) {
			verbose(env, "R%d type=%s expected=ctx\n", regno, reg_type_str(env, reg->type));
			return -EACCES;
		}
		return reg->type == PTR_TO_CTX ? check_ptr_off_reg(env, reg, (int)regno) : 0;
	case ARG_PTR_TO_MEM:
		if ((arg_type & PTR_MAYBE_NULL) && register_is_null(reg)) {
			meta->mem_regno = (int)regno;
			return 0;
		}
		/* The context is the program type's to expose field by
		 * field, never as plain memory. */
		if (base_type(reg->type) != PTR_TO_STACK && base_type(reg->type) != PTR_TO_MEM &&
		    base_type(reg->type) != PTR_TO_MAP_VALUE) {
			verbose(env, "R%d type=%s expected=fp, pkt, pkt_meta, map_key, map_value, mem, ringbuf_mem, buf\n",
				regno, reg_type_str(env, reg->type));
			return -EACCES;
		}
		if (type_may_be_null(reg->type)) {
			verbose(env, "R%d type=%s expected=fp, pkt, pkt_meta, map_key, map_value, mem, ringbuf_mem, buf\n",
				regno, reg_type_str(env, reg->type));
			return -EACCES;
		}
		meta->mem_regno = (int)regno;
		meta->raw_mode = arg_type & MEM_UNINIT;
		if (arg_type & MEM_FIXED_SIZE)
			return check_helper_mem_access(env, (int)regno, (int)fn->arg_size[arg],
						       (arg_type & MEM_WRITE) ? BPF_WRITE : BPF_READ, false);
		return 0;
	case ARG_CONST_SIZE:
	case ARG_CONST_SIZE_OR_ZERO: {
		bool zero_size_allowed = base == ARG_CONST_SIZE_OR_ZERO;

		if (reg->type != SCALAR_VALUE) {
			verbose(env, "R%d type=%s expected=scalar\n", regno, reg_type_str(env, reg->type));
			return -EACCES;
		}
		if (meta->mem_regno < 0) {
			verbose(env, "kernel subsystem misconfigured verifier\n");
			return -EINVAL;
		}
		meta->msize_max_value = (s64)reg->umax_value;
		meta->access_size = (int)reg->umax_value;
		if (reg->smin_value < 0) {
			verbose(env, "R%d min value is negative, either use unsigned or 'var &= const'\n", regno);
			return -EACCES;
		}
		if (reg->umin_value == 0 && !zero_size_allowed) {
			verbose(env, "R%d invalid zero-sized read: u64=[%lld,%lld]\n", regno, reg->umin_value,
				reg->umax_value);
			return -EACCES;
		}
		if (reg->umax_value >= BPF_MAX_VAR_SIZ) {
			verbose(env, "R%d unbounded memory access, use 'var &= const' or 'if (var < const)'\n", regno);
			return -EACCES;
		}
		if (register_is_null(&cur_regs(env)[meta->mem_regno]))
			err = reg->umax_value == 0 ? 0 : -EACCES;
		else
			err = check_helper_mem_access(env, meta->mem_regno, (int)reg->umax_value,
						      meta->raw_mode ? BPF_WRITE : BPF_READ, zero_size_allowed);
		/* The size's bounds decided what the helper may touch. */
		return err ? err : mark_chain_precision(env, (int)regno);
	}
	default:
		verbose(env, "helper argument type %u of R%d is not supported\n", arg_type, regno);
		return -EINVAL;
	}
}

int check_helper_call(struct bpf_verifier_env *env, struct bpf_insn *insn, int *insn_idx_p)
{
	const struct bpf_func_proto *fn = nullptr;
	struct bpf_reg_state *regs;
	struct call_meta meta = {-1, false, 0, 0};
	int func_id = insn->imm, err;

	if (func_id < 0 || func_id >= __BPF_FUNC_MAX_ID) {
		verbose(env, "invalid func %s#%d\n", func_id_name(func_id), func_id);
		return -EINVAL;
	}
	if (env->ops && env->ops->get_func_proto)
		fn = env->ops->get_func_proto((enum bpf_func_id)func_id, env->prog);
	if (!fn || !fn->func) {
		verbose(env, "program of this type cannot use helper %s#%d\n", func_id_name(func_id), func_id);
		return -EINVAL;
	}
	if (fn->allowed && !fn->allowed(env->prog)) {
		verbose(env, "helper call is not allowed in probe\n");
		return -EINVAL;
	}
	if (fn->might_sleep && !env->prog->sleepable) {
		verbose(env, "helper call might sleep in a non-sleepable prog\n");
		return -EINVAL;
	}
	if (!check_raw_mode_ok(fn) || !check_arg_pair_ok(fn) || !check_btf_id_ok(fn)) {
		verbose(env, "kernel subsystem misconfigured func %s#%d\n", func_id_name(func_id), func_id);
		return -EINVAL;
	}
	for (u32 i = 0; i < 5; i++) {
		err = check_func_arg(env, i, fn, &meta);
		if (err)
			return err;
	}

	/* Memory the helper only writes counts as written from here on. */
	if (meta.raw_mode && meta.mem_regno >= 0) {
		for (int i = 0; i < meta.access_size; i++) {
			err = check_mem_access(env, *insn_idx_p, (u32)meta.mem_regno, i, BPF_B, BPF_WRITE, -1, false,
					       false);
			if (err)
				return err;
		}
	}

	/* Packet data the helper may move is unproven again. */
	if (bpf_helper_changes_pkt_data((enum bpf_func_id)func_id))
		clear_all_pkt_pointers(env);

	regs = cur_regs(env);
	for (int r : caller_saved) {
		mark_reg_not_init(env, regs, r);
		__check_reg_arg(env, regs, r, DST_OP_NO_MARK);
	}
	regs[BPF_REG_0].subreg_def = 0;
	switch (base_type(fn->ret_type)) {
	case RET_INTEGER:
		mark_reg_unknown(env, regs, BPF_REG_0);
		break;
	case RET_VOID:
		regs[BPF_REG_0].type = NOT_INIT;
		break;
	default:
		verbose(env, "unknown return type %u of func %s#%d\n", base_type(fn->ret_type), func_id_name(func_id),
			func_id);
		return -EINVAL;
	}
	return reg_bounds_sanity_check(env, &regs[BPF_REG_0], "retval");
}
