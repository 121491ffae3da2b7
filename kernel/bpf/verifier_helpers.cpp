/* Helper calls: the prototype the program type offers, its arguments
 * checked register by register against the register kinds each argument
 * kind takes, what later rewriting needs of the call recorded with its
 * instruction, the caller-saved registers clobbered and R0 set from the
 * return kind. Argument kinds that need type information (kernel objects,
 * locks, timers, dynamic pointers), which this kernel does not carry, are
 * refused by name. */
#include "verifier_internal.h"

#include <korvu/btf.h>
#include <korvu/cpumask.h>

#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/string.h>

// Registers a call may overwrite. R6 to R9 are not in the list, so what a program keeps there
// survives the call.
static const int caller_saved[] = {BPF_REG_0, BPF_REG_1, BPF_REG_2, BPF_REG_3, BPF_REG_4, BPF_REG_5};

// Compares the base kind, so flags set on the argument do not hide a size.
// ARG_CONST_ALLOC_SIZE_OR_ZERO is left out on purpose: it sizes the memory a helper returns, not a
// buffer in the register before it.
static bool arg_type_is_mem_size(u32 type)
{
	return base_type(type) == ARG_CONST_SIZE || base_type(type) == ARG_CONST_SIZE_OR_ZERO;
}

// A prototype may name at most one uninitialised memory buffer, because bpf_call_arg_meta has room
// for one regno and access_size. With two, note_raw_buffer would overwrite the first, and its
// bytes would not be marked as written after the call.
static bool check_raw_mode_ok(const struct bpf_func_proto *fn)
{
	int count = 0;

	for (int i = 0; i < 5; i++)
		if (base_type(fn->arg_type[i]) == ARG_PTR_TO_MEM && ((u32)fn->arg_type[i] & MEM_UNINIT))
			count++;
	return count <= 1;
}

// A memory argument must get its size from exactly one place. Fixed size: has_size 1, is_next_size
// 0, is_fixed 1, so both comparisons fail and the pair is valid. Size in the next register: 0, 1,
// 0, also valid. With both sources, or with neither, has_size equals is_next_size and the
// prototype is refused.
static bool check_args_pair_invalid(const struct bpf_func_proto *fn, int arg)
{
	bool is_fixed = (u32)fn->arg_type[arg] & MEM_FIXED_SIZE;
	bool has_size = fn->arg_size[arg] != 0;
	bool is_next_size = arg + 1 < 5 && arg_type_is_mem_size(fn->arg_type[arg + 1]);

	// A size after anything but a memory argument is invalid, since check_mem_size_reg takes the
	// register before the size as the buffer.
	if (base_type(fn->arg_type[arg]) != ARG_PTR_TO_MEM)
		return is_next_size;
	return has_size == is_next_size || is_next_size == is_fixed;
}

// A size cannot be the first argument: no register comes before it, and check_func_arg reads
// arg_type[arg - 1] for a size without testing the index.
static bool check_arg_pair_ok(const struct bpf_func_proto *fn)
{
	if (arg_type_is_mem_size(fn->arg1_type))
		return false;
	for (int i = 0; i < 5; i++)
		if (check_args_pair_invalid(fn, i))
			return false;
	return true;
}

// Checks that type ids stand where the argument kinds want them. A typed pointer needs an id, and
// a spin lock must hold the poison marker instead of one, which check_reg_btf_id refuses if it is
// ever about to be read as an id.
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

/* What one call's arguments tell the checks of the later arguments and
 * of the return value. */
struct bpf_call_arg_meta {
	// Set by a map argument or a timer argument, and null until then. Key and value arguments take
	// their sizes from it, so a prototype has to name the map before them.
	struct bpf_map *map_ptr;
	// Compared along with map_ptr: two registers with the same map_ptr but different uids still
	// count as different maps.
	u32 map_uid;
	// Whether the latest memory or map value argument may be uninitialised. It is set when the
	// buffer is checked and read again when the size argument after it is.
	bool raw_mode;
	bool pkt_access;
	// Number of the register that gives up its object. Zero means none, which is free for that use
	// because arguments start at R1.
	u8 release_regno;
	/* The raw-mode stack buffer the helper fills. */
	int regno;
	// Stays zero when no raw buffer was noted, so the loop of writes in check_helper_call then
	// does nothing.
	int access_size;
	// Constant allocation size from the arguments; it becomes the mem_size of R0 when the helper
	// returns plain memory.
	int mem_size;
	// Largest value the size register can hold. It is kept even when the size is not exact, as
	// refine_retval_range uses it as the upper bound of the result.
	u64 msize_max_value;
	// The one referenced object among the arguments. A releasing helper gives this id up, and a
	// casting helper hands it on to R0.
	u32 ref_obj_id;
	int func_id;
	u32 subprogno;
};

/* The register kinds each argument kind takes, in the order a refusal
 * lists them (a zero ends the list). */
struct bpf_reg_types {
	// The longest list below, mem_types, fills nine of the ten places. The loops also stop at the
	// end of the array, so a list of ten would work without its ending zero.
	u32 types[10];
	/* The kernel type an untyped argument's typed pointer must be. */
	const char *btf_name;
};

// Entries are compared whole, flags included, which is why ring buffer memory and trusted typed
// pointers need their own. check_reg_type also recognises this list by its address to apply the
// write rule for typed pointers, so a copy of it would lose that rule.
static const struct bpf_reg_types mem_types = {{
	PTR_TO_STACK,
	PTR_TO_PACKET,
	PTR_TO_PACKET_META,
	PTR_TO_MAP_KEY,
	PTR_TO_MAP_VALUE,
	PTR_TO_MEM,
	(u32)PTR_TO_MEM | MEM_RINGBUF,
	PTR_TO_BUF,
	(u32)PTR_TO_BTF_ID | PTR_TRUSTED,
}};
static const struct bpf_reg_types const_map_ptr_types = {{CONST_PTR_TO_MAP}};
static const struct bpf_reg_types scalar_types = {{SCALAR_VALUE}};
static const struct bpf_reg_types context_types = {{PTR_TO_CTX}};
static const struct bpf_reg_types spin_lock_types = {{PTR_TO_MAP_VALUE, (u32)PTR_TO_BTF_ID | MEM_ALLOC}};
static const struct bpf_reg_types sock_types = {{PTR_TO_SOCK_COMMON, PTR_TO_SOCKET, PTR_TO_TCP_SOCK, PTR_TO_XDP_SOCK}};
static const struct bpf_reg_types fullsock_types = {{PTR_TO_SOCKET}};
static const struct bpf_reg_types btf_ptr_types = {{PTR_TO_BTF_ID, (u32)PTR_TO_BTF_ID | PTR_TRUSTED, (u32)PTR_TO_BTF_ID | MEM_RCU}};
static const struct bpf_reg_types ringbuf_mem_types = {{(u32)PTR_TO_MEM | MEM_RINGBUF}};
// The prototype gives no type id for this kind, so check_reg_btf_id looks the named structure up
// in the kernel's type information.
static const struct bpf_reg_types btf_id_sock_common_types = {{
	PTR_TO_SOCK_COMMON,
	PTR_TO_SOCKET,
	PTR_TO_TCP_SOCK,
	PTR_TO_XDP_SOCK,
	PTR_TO_BTF_ID,
	(u32)PTR_TO_BTF_ID | PTR_TRUSTED,
}, "sock_common"};
static const struct bpf_reg_types percpu_btf_ptr_types = {{
	(u32)PTR_TO_BTF_ID | MEM_PERCPU,
	(u32)PTR_TO_BTF_ID | MEM_PERCPU | MEM_RCU,
	(u32)PTR_TO_BTF_ID | MEM_PERCPU | PTR_TRUSTED,
}};
static const struct bpf_reg_types func_ptr_types = {{PTR_TO_FUNC}};
static const struct bpf_reg_types stack_ptr_types = {{PTR_TO_STACK}};
static const struct bpf_reg_types map_value_types = {{PTR_TO_MAP_VALUE}};
static const struct bpf_reg_types kptr_xchg_dest_types = {{PTR_TO_MAP_VALUE, (u32)PTR_TO_BTF_ID | MEM_ALLOC}};
static const struct bpf_reg_types dynptr_types = {{PTR_TO_STACK, CONST_PTR_TO_DYNPTR}};

// Expects the base kind with its flags already stripped. Keys, values and plain memory share a
// list because each is just bytes to the helper; how many bytes is settled later in
// check_func_arg. A null result makes check_reg_type report an internal error.
static const struct bpf_reg_types *compatible_reg_types(u32 base)
{
	switch (base) {
	case ARG_CONST_MAP_PTR:
		return &const_map_ptr_types;
	case ARG_PTR_TO_MAP_KEY:
	case ARG_PTR_TO_MAP_VALUE:
	case ARG_PTR_TO_MEM:
		return &mem_types;
	case ARG_CONST_SIZE:
	case ARG_CONST_SIZE_OR_ZERO:
	case ARG_SCALAR:
	case ARG_CONST_ALLOC_SIZE_OR_ZERO:
		return &scalar_types;
	case ARG_PTR_TO_CTX:
		return &context_types;
	case ARG_PTR_TO_SPIN_LOCK:
		return &spin_lock_types;
	case ARG_PTR_TO_SOCK_COMMON:
		return &sock_types;
	case ARG_PTR_TO_SOCKET:
		return &fullsock_types;
	case ARG_PTR_TO_BTF_ID:
		return &btf_ptr_types;
	case ARG_PTR_TO_RINGBUF_MEM:
		return &ringbuf_mem_types;
	case ARG_PTR_TO_BTF_ID_SOCK_COMMON:
		return &btf_id_sock_common_types;
	case ARG_PTR_TO_PERCPU_BTF_ID:
		return &percpu_btf_ptr_types;
	case ARG_PTR_TO_FUNC:
		return &func_ptr_types;
	case ARG_PTR_TO_STACK:
		return &stack_ptr_types;
	case ARG_PTR_TO_CONST_STR:
	case ARG_PTR_TO_TIMER:
		return &map_value_types;
	case ARG_KPTR_XCHG_DEST:
		return &kptr_xchg_dest_types;
	case ARG_PTR_TO_DYNPTR:
		return &dynptr_types;
	default:
		return nullptr;
	}
}

/* A typed pointer passed where the prototype names a kernel type: the
 * pointer's type, at its offset, must be that type or begin with it. */
static int check_reg_btf_id(struct bpf_verifier_env *env, u32 regno, u32 arg_type, const u32 *arg_btf_id,
			    const struct bpf_reg_types *compat, struct bpf_call_arg_meta *meta)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	struct btf *btf_vmkorvu = bpf_get_btf_vmkorvu();
	// Releasing an object asks for a strict type match, except for sk_release.
	bool strict = (arg_type & OBJ_RELEASE) && meta->func_id != BPF_FUNC_sk_release;
	u32 need_id;

	// A release argument refuses a pointer that may be NULL even when the prototype allows NULL,
	// so the program has to test it first. A register known to be zero does not come this way,
	// since check_func_arg skips the type check for a nullable argument.
	if (type_may_be_null(reg->type) && (!type_may_be_null(arg_type) || (arg_type & OBJ_RELEASE))) {
		verbose(env, "Possibly NULL pointer passed to helper arg%d\n", regno);
		return -EACCES;
	}
	if (!arg_btf_id) {
		// With no id from the prototype, the list's own type name is looked up. A list without a
		// name, or a kernel without type information, yields -ENOENT and ends as an internal
		// error.
		s32 id = compat->btf_name && !IS_ERR_OR_NULL(btf_vmkorvu)
				 ? btf_find_by_name_kind(btf_vmkorvu, compat->btf_name, BTF_KIND_STRUCT)
				 : -ENOENT;

		if (id < 0) {
			verbose(env, "verifier internal error: missing arg compatible BTF ID\n");
			return -EFAULT;
		}
		need_id = (u32)id;
	} else if (arg_btf_id == (const u32 *)BPF_PTR_POISON) {
		verbose(env, "verifier internal error:");
		verbose(env, "R%d has non-overwritten BPF_PTR_POISON type\n", regno);
		return -EACCES;
	} else {
		need_id = *arg_btf_id;
	}
	// Without kernel type information nothing can be matched, so the pointer is refused and the
	// expected type is printed as a question mark.
	if (IS_ERR_OR_NULL(btf_vmkorvu) ||
	    !btf_struct_ids_match(&env->log, reg->btf, reg->btf_id, reg->off, btf_vmkorvu, need_id, strict)) {
		const char *have = btf_name_by_offset(reg->btf, btf_type_by_id(reg->btf, reg->btf_id)->name_off);
		const struct btf_type *need = IS_ERR_OR_NULL(btf_vmkorvu) ? nullptr : btf_type_by_id(btf_vmkorvu, need_id);

		verbose(env, "R%d is of type %s but %s is expected\n", regno, have,
			need ? btf_name_by_offset(btf_vmkorvu, need->name_off) : "?");
		return -EACCES;
	}
	return 0;
}

// Works in two stages. First the register's type, less the flags this argument tolerates, must
// equal one entry of the argument's list. Then typed kernel pointers, for which the kind alone
// says too little, are sorted by their full type, and some of them go on to check_reg_btf_id to
// have the structure compared.
static int check_reg_type(struct bpf_verifier_env *env, u32 regno, u32 arg_type, const u32 *arg_btf_id,
			  struct bpf_call_arg_meta *meta)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	const struct bpf_reg_types *compat = compatible_reg_types(base_type(arg_type));
	// A working copy: flags are masked off here only, while the messages and the switch below
	// still see the register's real type.
	u32 type = reg->type;
	int i, n;

	if (!compat) {
		verbose(env, "verifier internal error: unsupported arg type %d\n", arg_type);
		return -EFAULT;
	}
	/* A read-only or nullable argument takes the stricter register
	 * as well; plain memory takes any dynamic pointer's data. */
	if (arg_type & MEM_RDONLY)
		type &= ~MEM_RDONLY;
	// For example, a map value that may be NULL passed to a nullable memory argument is reduced to
	// PTR_TO_MAP_VALUE and matches. If the argument is not nullable the flag stays, no entry is
	// equal to it, and the call is refused.
	if (arg_type & PTR_MAYBE_NULL)
		type &= ~PTR_MAYBE_NULL;
	if (base_type(arg_type) == ARG_PTR_TO_MEM)
		type &= ~DYNPTR_TYPE_FLAG_MASK;
	for (i = 0; i < (int)ARRAY_SIZE(compat->types) && compat->types[i] != NOT_INIT; i++)
		if (type == compat->types[i])
			break;
	n = i;
	// The search ended either at the end of the array or at the closing zero, and both mean no
	// match. The bound is tested first so that types[n] is not read past the array.
	if (n == (int)ARRAY_SIZE(compat->types) || compat->types[n] == NOT_INIT) {
		// Counts the entries again, so that the last one can be printed with a newline instead of
		// a comma.
		for (n = 0; n < (int)ARRAY_SIZE(compat->types) && compat->types[n] != NOT_INIT; n++)
			;
		verbose(env, "R%d type=%s expected=", regno, reg_type_str(env, reg->type));
		for (i = 0; i < n - 1; i++)
			verbose(env, "%s, ", reg_type_str(env, compat->types[i]));
		verbose(env, "%s\n", reg_type_str(env, compat->types[n - 1]));
		return -EACCES;
	}
	if (base_type(reg->type) != PTR_TO_BTF_ID)
		return 0;
	// Typed kernel memory may be read as plain bytes but not written, so only an argument marked
	// read-only may take it.
	if (compat == &mem_types) {
		if (!(arg_type & MEM_RDONLY)) {
			verbose(env, "%s() may write into memory pointed by R%d type=%s\n", func_id_name(meta->func_id),
				regno, reg_type_str(env, reg->type));
			return -EACCES;
		}
		return 0;
	}
	// Switches on the unmasked type, so pointers that may be NULL have cases of their own; whether
	// NULL is acceptable is then decided in check_reg_btf_id.
	switch (reg->type) {
	case PTR_TO_BTF_ID:
	case (u32)PTR_TO_BTF_ID | PTR_TRUSTED:
	case (u32)PTR_TO_BTF_ID | PTR_TRUSTED | PTR_MAYBE_NULL:
	case (u32)PTR_TO_BTF_ID | MEM_RCU:
	case (u32)PTR_TO_BTF_ID | PTR_MAYBE_NULL:
	case (u32)PTR_TO_BTF_ID | PTR_MAYBE_NULL | MEM_RCU:
		if (meta->func_id == BPF_FUNC_kptr_xchg) {
			/* The pointer slots of map values are not followed by
			 * these checks, so no slot type is matched. */
			verbose(env, "verifier internal error: invalid PTR_TO_BTF_ID register for type match\n");
			return -EFAULT;
		}
		return check_reg_btf_id(env, regno, arg_type, arg_btf_id, compat, meta);
	// Objects the program allocated are accepted only by the lock helpers and by kptr_xchg.
	case (u32)PTR_TO_BTF_ID | MEM_ALLOC:
	case (u32)PTR_TO_BTF_ID | MEM_PERCPU | MEM_ALLOC:
		if (meta->func_id != BPF_FUNC_spin_lock && meta->func_id != BPF_FUNC_spin_unlock &&
		    meta->func_id != BPF_FUNC_kptr_xchg) {
			verbose(env, "verifier internal error: unimplemented handling of MEM_ALLOC\n");
			return -EFAULT;
		}
		return 0;
	case (u32)PTR_TO_BTF_ID | MEM_PERCPU:
	case (u32)PTR_TO_BTF_ID | MEM_PERCPU | MEM_RCU:
	case (u32)PTR_TO_BTF_ID | MEM_PERCPU | PTR_TRUSTED:
		return 0;
	default:
		verbose(env, "verifier internal error: invalid PTR_TO_BTF_ID register for type match\n");
		return -EFAULT;
	}
}

/* R0-R5 after a call: unset, and written by it. */
void clear_caller_saved_regs(struct bpf_verifier_env *env, struct bpf_reg_state *regs)
{
	for (int r : caller_saved) {
		mark_reg_not_init(env, regs, (u32)r);
		__check_reg_arg(env, regs, (u32)r, DST_OP_NO_MARK);
	}
}

/* A subprogram's typed-pointer argument: matched as a helper's is, with
 * no call of its own. */
int check_subprog_btf_arg(struct bpf_verifier_env *env, u32 regno, u32 arg_type, const u32 *btf_id)
{
	// Only func_id is read from this by the type checks, and zero selects none of the helpers they
	// treat specially.
	struct bpf_call_arg_meta meta = {};

	return check_reg_type(env, regno, arg_type, btf_id, &meta);
}

// Decides by register kind which offsets an argument may carry. Release arguments are strictest,
// plain memory is left to the later size checks, typed pointers are treated apart because their
// offset takes part in the type match, and the remaining kinds go through the default check.
int check_func_arg_reg_off(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int regno, u32 arg_type)
{
	u32 type = reg->type;

	if (arg_type & OBJ_RELEASE) {
		// A dynamic pointer on the stack is found through its stack offset, so a nonzero offset is
		// normal here.
		if (base_type(arg_type) == ARG_PTR_TO_DYNPTR && base_type(type) == PTR_TO_STACK)
			return 0;
		// An object must be given back through the pointer to its start: a register moved on by 8
		// bytes is refused, even though it still carries the reference.
		if (reg->off) {
			verbose(env, "R%d must have zero offset when passed to release func or trusted arg to kfunc\n",
				regno);
			return -EINVAL;
		}
		return __check_ptr_off_reg(env, reg, regno, false);
	}
	// The offsets of these kinds are judged later, together with the size of the access, so
	// nothing is refused at this point.
	switch (type) {
	case PTR_TO_STACK:
	case PTR_TO_PACKET:
	case PTR_TO_PACKET_META:
	case PTR_TO_MAP_KEY:
	case PTR_TO_MAP_VALUE:
	case PTR_TO_MEM:
	case (u32)PTR_TO_MEM | MEM_RDONLY:
	case (u32)PTR_TO_MEM | MEM_RINGBUF:
	case PTR_TO_BUF:
	case (u32)PTR_TO_BUF | MEM_RDONLY:
	case PTR_TO_ARENA:
	case SCALAR_VALUE:
		return 0;
	case PTR_TO_BTF_ID:
	case (u32)PTR_TO_BTF_ID | MEM_ALLOC:
	case (u32)PTR_TO_BTF_ID | PTR_TRUSTED:
	case (u32)PTR_TO_BTF_ID | MEM_RCU:
	case (u32)PTR_TO_BTF_ID | MEM_ALLOC | NON_OWN_REF:
	case (u32)PTR_TO_BTF_ID | MEM_ALLOC | NON_OWN_REF | MEM_RCU:
		return __check_ptr_off_reg(env, reg, regno, true);
	default:
		return __check_ptr_off_reg(env, reg, regno, false);
	}
}

/* The raw-mode stack buffer a helper fills, for the writes after the
 * argument checks. */
static void note_raw_buffer(const struct bpf_reg_state *reg, int regno, int size, struct bpf_call_arg_meta *meta)
{
	// meta is null when the size is not exact, and then nothing is noted. Other memory than the
	// stack is skipped, since initialisation is tracked byte by byte for stack slots only.
	if (meta && meta->raw_mode && base_type(reg->type) == PTR_TO_STACK) {
		meta->regno = regno;
		meta->access_size = size;
	}
}

// Checks a buffer and its size as a pair, starting from the size register. The bounds of the size
// are tested first, then the buffer in the register before it is checked for the largest size
// possible.
static int check_mem_size_reg(struct bpf_verifier_env *env, struct bpf_reg_state *reg, u32 regno,
			      enum bpf_access_type t, bool zero_size_allowed, struct bpf_call_arg_meta *meta)
{
	struct bpf_reg_state *mem = &cur_regs(env)[regno - 1];
	int err;

	// Stored before meta may be dropped below, because the result's upper bound is wanted for
	// inexact sizes too.
	if (meta)
		meta->msize_max_value = reg->umax_value;
	/* A size not known exactly cannot say which bytes the helper
	 * fills: all it may touch must already be initialised. */
	if (!tnum_is_const(reg->var_off))
		meta = nullptr;
	// A size that may be negative would turn into a huge unsigned one: -1 read as u64 is the
	// largest value there is. Testing the signed bound first gives the program's author the more
	// useful message.
	if (reg->smin_value < 0) {
		verbose(env, "R%d min value is negative, either use unsigned or 'var &= const'\n", regno);
		return -EACCES;
	}
	// It is enough that the size might be zero: a range of 0 to 64 is refused here unless the
	// argument kind allows zero.
	if (reg->umin_value == 0 && !zero_size_allowed) {
		verbose(env, "R%d invalid zero-sized read: u64=[%lld,%lld]\n", regno, reg->umin_value, reg->umax_value);
		return -EACCES;
	}
	if (reg->umax_value >= BPF_MAX_VAR_SIZ) {
		verbose(env, "R%d unbounded memory access, use 'var &= const' or 'if (var < const)'\n", regno);
		return -EACCES;
	}
	// Checking the largest size covers the smaller ones, which touch only the front of the same
	// buffer. For a size between 1 and 64, all 64 bytes must be accessible, and since meta is null
	// by now they must also be initialised.
	err = check_helper_mem_access(env, (int)regno - 1, (int)reg->umax_value, t, zero_size_allowed,
				      meta && meta->raw_mode);
	if (err)
		return err;
	note_raw_buffer(mem, (int)regno - 1, (int)reg->umax_value, meta);
	/* The size's bounds decided what the helper may touch. */
	return mark_chain_precision(env, (int)regno);
}

/* A kernel function's buffer and its size in the next register: read
 * and written, checked as if the buffer could not be NULL. */
int check_kfunc_mem_size_reg(struct bpf_verifier_env *env, struct bpf_reg_state *reg, u32 regno)
{
	struct bpf_reg_state *mem = &cur_regs(env)[regno - 1];
	bool may_be_null = type_may_be_null(mem->type);
	// The buffer's state is kept so that the NULL flag can be taken off for the checks alone. It
	// is put back on failure as well as on success; otherwise the program could go on to use the
	// pointer without testing it.
	struct bpf_reg_state saved = *mem;
	struct bpf_call_arg_meta meta;
	int err;

	// The size sits in R2 to R5, which puts the buffer in R1 to R4.
	if (regno < BPF_REG_2 || regno > BPF_REG_5)
		return -EINVAL;
	if (may_be_null)
		mem->type &= ~PTR_MAYBE_NULL;
	memset(&meta, 0, sizeof(meta));
	// Two passes, one for reading and one for writing, each with a cleared meta. raw_mode is
	// therefore false in both, so the buffer must be initialised even for the write pass.
	err = check_mem_size_reg(env, reg, regno, BPF_READ, true, &meta);
	if (!err) {
		memset(&meta, 0, sizeof(meta));
		err = check_mem_size_reg(env, reg, regno, BPF_WRITE, true, &meta);
	}
	if (may_be_null)
		*mem = saved;
	return err;
}

// All three conditions are needed before the contents seen now can be relied on at run time. The
// flag keeps programs from writing, freezing keeps user space from writing, and the last test
// covers writers that had started before the freeze.
static bool bpf_map_is_rdonly(const struct bpf_map *map)
{
	return (map->map_flags & BPF_F_RDONLY_PROG) && READ_ONCE(map->frozen) && !bpf_map_write_active(map);
}

/* A string the helper reads from a frozen read-only map: terminated
 * inside the value. */
static int check_reg_const_str(struct bpf_verifier_env *env, struct bpf_reg_state *reg, u32 regno)
{
	// The string is looked at while the program is being checked, not when it runs. That is why
	// the map must no longer change and the address must be one constant.
	struct bpf_map *map = reg->map_ptr;
	u64 map_addr;
	int err, map_off;

	if (reg->type != PTR_TO_MAP_VALUE)
		return -EINVAL;
	if (!bpf_map_is_rdonly(map)) {
		verbose(env, "R%d does not point to a readonly map'\n", regno);
		return -EACCES;
	}
	if (!tnum_is_const(reg->var_off)) {
		verbose(env, "R%d is not a constant address'\n", regno);
		return -EACCES;
	}
	if (!map->ops->map_direct_value_addr) {
		verbose(env, "no direct value access support for this map type\n");
		return -EACCES;
	}
	err = check_map_access(env, regno, reg->off, (int)map->value_size - reg->off, false, ACCESS_HELPER);
	if (err)
		return err;
	// The start of the string within the value. With a value of 64 bytes and an offset of 16, the
	// search below covers the remaining 48 bytes, so a zero byte lying beyond the value does not
	// count.
	map_off = reg->off + (int)reg->var_off.value;
	err = map->ops->map_direct_value_addr(map, &map_addr, (u32)map_off);
	if (err) {
		verbose(env, "direct value access on string failed\n");
		return err;
	}
	if (!memchr((const char *)(unsigned long)map_addr + map_off, 0, map->value_size - (u32)map_off)) {
		verbose(env, "string is not zero-terminated\n");
		return -EINVAL;
	}
	return 0;
}

/* A timer argument: a value's bpf_timer at its record's offset. */
static int process_timer_func(struct bpf_verifier_env *env, int regno, struct bpf_call_arg_meta *meta)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	struct bpf_map *map = reg->map_ptr;
	u64 val = reg->var_off.value;

	if (!tnum_is_const(reg->var_off)) {
		verbose(env, "R%d doesn't have constant offset. bpf_timer has to be at the constant offset\n", regno);
		return -EINVAL;
	}
	if (!map->btf) {
		verbose(env, "map '%s' has to have BTF in order to use bpf_timer\n", map->name);
		return -EINVAL;
	}
	if (!btf_record_has_field(map->record, BPF_TIMER)) {
		verbose(env, "map '%s' has no valid bpf_timer\n", map->name);
		return -EINVAL;
	}
	// The constant variable part and the fixed part are added before comparing. For a timer at 16,
	// a fixed offset of 16 matches, and so does 8 plus a constant 8.
	if (map->record->timer_off != (int)(val + (u64)(s64)reg->off)) {
		verbose(env, "off %lld doesn't point to 'struct bpf_timer' that is at %d\n", val + (u64)(s64)reg->off,
			map->record->timer_off);
		return -EINVAL;
	}
	// The timer has to come before any map argument in a prototype. The map noted here is what a
	// later ARG_CONST_MAP_PTR argument is compared with, so a timer cannot be paired with a map it
	// does not live in.
	if (meta->map_ptr) {
		verbose(env, "verifier bug. Two map pointers in a timer helper\n");
		return -EFAULT;
	}
	meta->map_uid = reg->map_uid;
	meta->map_ptr = map;
	return 0;
}

// Checks one argument and adds what it learns to meta. The order matters: the kind is first
// adjusted to the map, then the register's type and offset are checked, then releases and
// references are noted, and only then does the switch check memory whose size may depend on
// earlier arguments.
static int check_func_arg(struct bpf_verifier_env *env, u32 arg, struct bpf_call_arg_meta *meta,
			  const struct bpf_func_proto *fn)
{
	u32 regno = BPF_REG_1 + arg, arg_type = fn->arg_type[arg];
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	u32 base = base_type(arg_type);
	int err = 0;

	if (arg_type == ARG_DONTCARE)
		return 0;
	err = check_reg_arg(env, regno, SRC_OP);
	if (err)
		return err;
	if (arg_type == ARG_ANYTHING) {
		// Any initialised number will do here, but a pointer could show a kernel address to the
		// helper's consumers.
		if (is_pointer_value(env, (int)regno)) {
			verbose(env, "R%d leaks addr into helper function\n", regno);
			return -EACCES;
		}
		return 0;
	}
	if (reg_is_pkt_pointer(reg) && !may_access_direct_pkt_data(env, meta, BPF_READ)) {
		verbose(env, "helper access to the packet is not allowed\n");
		return -EACCES;
	}
	// What a map value argument really is depends on the map, so the kind may be replaced before
	// the type check.
	if (base == ARG_PTR_TO_MAP_VALUE) {
		if (!meta->map_ptr) {
			verbose(env, "invalid map_ptr to access map->type\n");
			return -EACCES;
		}
		switch (meta->map_ptr->map_type) {
		case BPF_MAP_TYPE_SOCKMAP:
		case BPF_MAP_TYPE_SOCKHASH:
			if (type_flag(arg_type)) {
				verbose(env, "invalid arg_type for sockmap/sockhash\n");
				return -EINVAL;
			}
			// Socket maps take a socket instead of bytes. base changes along with arg_type, so the
			// switch below treats the argument as a socket and does not check value_size bytes
			// behind it.
			arg_type = base = ARG_PTR_TO_BTF_ID_SOCK_COMMON;
			break;
		case BPF_MAP_TYPE_BLOOM_FILTER:
			// Dropping the flags turns the value from a buffer the helper fills into one it reads,
			// so the program must have initialised it.
			if (meta->func_id == BPF_FUNC_map_peek_elem)
				arg_type = ARG_PTR_TO_MAP_VALUE;
			break;
		default:
			break;
		}
	}
	// A constant zero is a scalar and would fail the type check of a pointer argument, so a
	// nullable argument skips both the type and the offset check for it.
	if (!(register_is_null(reg) && (arg_type & PTR_MAYBE_NULL))) {
		const u32 *arg_btf_id = base == ARG_PTR_TO_BTF_ID || base == ARG_PTR_TO_SPIN_LOCK ? fn->arg_btf_id[arg]
												 : nullptr;

		err = check_reg_type(env, regno, arg_type, arg_btf_id, meta);
		if (err)
			return err;
		err = check_func_arg_reg_off(env, reg, (int)regno, arg_type);
		if (err)
			return err;
	}
	if (arg_type & OBJ_RELEASE) {
		// A dynamic pointer's ownership is recorded in its stack slot and not in the register, so
		// the slot has to be found before the reference can be tested.
		if (base == ARG_PTR_TO_DYNPTR) {
			struct bpf_func_state *state = env->cur_state->frame[reg->frameno];
			int spi;

			if (reg->type == CONST_PTR_TO_DYNPTR) {
				verbose(env, "cannot release unowned const bpf_dynptr\n");
				return -EINVAL;
			}
			spi = stack_slot_obj_get_spi(env, reg, "dynptr", 2);
			if (spi < 0 || !state->stack[spi].spilled_ptr.ref_obj_id) {
				verbose(env, "arg %d is an unacquired reference\n", regno);
				return -EINVAL;
			}
		} else if (!reg->ref_obj_id && !register_is_null(reg)) {
			verbose(env, "R%d must be referenced when passed to release function\n", regno);
			return -EINVAL;
		}
		// check_helper_call releases a single register, so a second release argument would go
		// unnoticed if it were accepted here.
		if (meta->release_regno) {
			verbose(env, "verifier internal error: more than one release argument\n");
			return -EFAULT;
		}
		meta->release_regno = (u8)regno;
	}
	// At most one argument may carry a reference, since meta keeps one id. The destination of
	// kptr_xchg is left out because the object handed over is the other argument.
	if (reg->ref_obj_id && base != ARG_KPTR_XCHG_DEST) {
		if (meta->ref_obj_id) {
			verbose(env, "verifier internal error: more than one arg with ref_obj_id R%d %u %u\n", regno,
				reg->ref_obj_id, meta->ref_obj_id);
			return -EFAULT;
		}
		meta->ref_obj_id = reg->ref_obj_id;
	}

	switch (base) {
	case ARG_CONST_MAP_PTR:
		/* A helper that names the map twice names one map. */
		if (meta->map_ptr && (meta->map_ptr != reg->map_ptr || meta->map_uid != reg->map_uid)) {
			verbose(env, "timer pointer in R1 map_uid=%d doesn't match map pointer in R2 map_uid=%d\n",
				meta->map_uid, reg->map_uid);
			return -EINVAL;
		}
		meta->map_ptr = reg->map_ptr;
		meta->map_uid = reg->map_uid;
		return 0;
	case ARG_PTR_TO_MAP_KEY:
		if (!meta->map_ptr) {
			verbose(env, "invalid map_ptr to access map->key\n");
			return -EACCES;
		}
		// The map says how many bytes the key has, so the program passes no size.
		return check_helper_mem_access(env, (int)regno, (int)meta->map_ptr->key_size, BPF_READ, false);
	case ARG_PTR_TO_MAP_VALUE:
		if ((arg_type & PTR_MAYBE_NULL) && register_is_null(reg))
			return 0;
		if (!meta->map_ptr) {
			verbose(env, "invalid map_ptr to access map->value\n");
			return -EACCES;
		}
		meta->raw_mode = arg_type & MEM_UNINIT;
		// As with the key, the length comes from the map. MEM_WRITE in the prototype decides
		// whether the buffer is checked as written or as read.
		err = check_helper_mem_access(env, (int)regno, (int)meta->map_ptr->value_size,
					      (arg_type & MEM_WRITE) ? BPF_WRITE : BPF_READ, false, meta->raw_mode);
		if (!err)
			note_raw_buffer(reg, (int)regno, (int)meta->map_ptr->value_size, meta);
		return err;
	case ARG_PTR_TO_FUNC:
		meta->subprogno = reg->subprogno;
		return 0;
	case ARG_PTR_TO_DYNPTR:
		return process_dynptr_func(env, (int)regno, (int)env->insn_idx, arg_type, 0);
	case ARG_PTR_TO_SPIN_LOCK:
		if (in_rbtree_lock_required_cb(env)) {
			verbose(env, "can't spin_{lock,unlock} in rbtree cb\n");
			return -EACCES;
		}
		if (meta->func_id == BPF_FUNC_spin_lock)
			return process_spin_lock(env, (int)regno, true);
		if (meta->func_id == BPF_FUNC_spin_unlock)
			return process_spin_lock(env, (int)regno, false);
		verbose(env, "verifier internal error\n");
		return -EFAULT;
	case ARG_PTR_TO_TIMER:
		return process_timer_func(env, (int)regno, meta);
	case ARG_PTR_TO_MEM:
		if ((arg_type & PTR_MAYBE_NULL) && register_is_null(reg))
			return 0;
		// For a buffer of variable size this is all that happens now. The next argument is its
		// size, and check_mem_size_reg then checks the buffer using the raw_mode left here.
		meta->raw_mode = arg_type & MEM_UNINIT;
		if (arg_type & MEM_FIXED_SIZE) {
			err = check_helper_mem_access(env, (int)regno, (int)fn->arg_size[arg],
						      (arg_type & MEM_WRITE) ? BPF_WRITE : BPF_READ, false, meta->raw_mode);
			if (err)
				return err;
			note_raw_buffer(reg, (int)regno, (int)fn->arg_size[arg], meta);
			if (arg_type & MEM_ALIGNED)
				err = check_ptr_alignment(env, reg, 0, (int)fn->arg_size[arg], true);
		}
		return err;
	case ARG_CONST_SIZE:
	case ARG_CONST_SIZE_OR_ZERO: {
		// The direction of the access is a property of the buffer, one argument back.
		// check_arg_pair_ok has already refused a size as first argument, so the index is not
		// negative.
		u32 mem_type = fn->arg_type[arg - 1];

		return check_mem_size_reg(env, reg, regno, (mem_type & MEM_WRITE) ? BPF_WRITE : BPF_READ,
					  base == ARG_CONST_SIZE_OR_ZERO, meta);
	}
	case ARG_CONST_ALLOC_SIZE_OR_ZERO:
		// The value becomes the size of the memory R0 points to, which has to be a single number
		// for later accesses to be checked against it. Marking it precise keeps paths with another
		// size from being taken as equal.
		if (!tnum_is_const(reg->var_off)) {
			verbose(env, "R%d is not a known constant'\n", regno);
			return -EACCES;
		}
		meta->mem_size = (int)reg->var_off.value;
		return mark_chain_precision(env, (int)regno);
	case ARG_PTR_TO_CONST_STR:
		return check_reg_const_str(env, reg, regno);
	// For these kinds the type and offset checks above are sufficient.
	case ARG_PTR_TO_CTX:
	case ARG_PTR_TO_STACK:
	case ARG_PTR_TO_SOCK_COMMON:
	case ARG_PTR_TO_SOCKET:
	case ARG_PTR_TO_RINGBUF_MEM:
	case ARG_PTR_TO_BTF_ID:
	case ARG_PTR_TO_BTF_ID_SOCK_COMMON:
	case ARG_SCALAR:
		return 0;
	default:
		/* Kernel objects of other kinds need type information. */
		verbose(env, "helper argument type %u of R%d is not supported\n", arg_type, regno);
		return -EINVAL;
	}
}

// Only these helpers have their map recorded with the instruction; for other helpers
// record_func_map does nothing.
static bool helper_uses_map(int func_id)
{
	switch (func_id) {
	case BPF_FUNC_tail_call:
	case BPF_FUNC_map_lookup_elem:
	case BPF_FUNC_map_update_elem:
	case BPF_FUNC_map_delete_elem:
	case BPF_FUNC_map_push_elem:
	case BPF_FUNC_map_pop_elem:
	case BPF_FUNC_map_peek_elem:
	case BPF_FUNC_for_each_map_elem:
	case BPF_FUNC_redirect_map:
	case BPF_FUNC_map_lookup_percpu_elem:
		return true;
	default:
		return false;
	}
}

/* The map a call works on, for the fix-ups: poisoned when paths bring
 * different maps. */
static int record_func_map(struct bpf_verifier_env *env, const struct bpf_call_arg_meta *meta, int func_id,
			   int insn_idx)
{
	struct bpf_insn_aux_data *aux = &env->insn_aux_data[insn_idx];
	struct bpf_map *map = meta->map_ptr;

	if (!helper_uses_map(func_id))
		return 0;
	if (!map) {
		verbose(env, "kernel subsystem misconfigured verifier\n");
		return -EINVAL;
	}
	// The flag forbids writes by programs, and a helper that changes the map on the program's
	// behalf counts as one.
	if ((map->map_flags & BPF_F_RDONLY_PROG) &&
	    (func_id == BPF_FUNC_map_update_elem || func_id == BPF_FUNC_map_delete_elem ||
	     func_id == BPF_FUNC_map_push_elem || func_id == BPF_FUNC_map_pop_elem)) {
		verbose(env, "write into map forbidden\n");
		return -EACCES;
	}
	// The first path to arrive stores its map with poison false. If a second path brings another
	// map, poison becomes true, and it stays true when the first map comes back, because that
	// again differs from the one stored. A path that brings the stored map changes nothing.
	if (!aux->map_ptr_state.map_ptr || aux->map_ptr_state.map_ptr != map) {
		aux->map_ptr_state.poison = aux->map_ptr_state.map_ptr != nullptr;
		aux->map_ptr_state.map_ptr = map;
		aux->map_ptr_state.unpriv = !map->bypass_spec_v1;
	}
	return 0;
}

/* A tail call's index, for a direct jump: one constant inside the
 * array on every path, or poisoned. */
static int record_func_key(struct bpf_verifier_env *env, const struct bpf_call_arg_meta *meta, int func_id,
			   int insn_idx)
{
	struct bpf_insn_aux_data *aux = &env->insn_aux_data[insn_idx];
	// A tail call takes the context in R1, the program array in R2 and the index in R3.
	struct bpf_reg_state *reg = &cur_regs(env)[BPF_REG_3];
	struct bpf_map *map = meta->map_ptr;
	u64 val;
	int err;

	if (func_id != BPF_FUNC_tail_call)
		return 0;
	if (!map || map->map_type != BPF_MAP_TYPE_PROG_ARRAY) {
		verbose(env, "kernel subsystem misconfigured verifier\n");
		return -EINVAL;
	}
	val = reg->var_off.value;
	// The index must be a known number below max_entries: with 8 entries, 7 qualifies and 8 does
	// not.
	if (!(reg->type == SCALAR_VALUE && tnum_is_const(reg->var_off) && val < map->max_entries)) {
		aux->map_key_state = BPF_MAP_KEY_POISON;
		return 0;
	}
	// The exact index is about to be recorded for the rewrite. Without precision, a path with a
	// different index could be pruned as equal to this one and its index would not be seen here.
	err = mark_chain_precision(env, BPF_REG_3);
	if (err)
		return err;
	if (!(aux->map_key_state & BPF_MAP_KEY_SEEN))
		aux->map_key_state = BPF_MAP_KEY_SEEN | val;
	else if (!(aux->map_key_state & BPF_MAP_KEY_POISON) && (aux->map_key_state & ~BPF_MAP_KEY_SEEN) != val)
		aux->map_key_state = BPF_MAP_KEY_POISON;
	return 0;
}

/* Helpers whose result is another view of an object passed in, and
 * helpers that hand out an object the program must give back. */
static bool is_ptr_cast_function(int func_id)
{
	switch (func_id) {
	case BPF_FUNC_tcp_sock:
	case BPF_FUNC_sk_fullsock:
	case BPF_FUNC_skc_to_tcp_sock:
	case BPF_FUNC_skc_to_tcp6_sock:
	case BPF_FUNC_skc_to_udp6_sock:
	case BPF_FUNC_skc_to_mptcp_sock:
	case BPF_FUNC_skc_to_tcp_timewait_sock:
	case BPF_FUNC_skc_to_tcp_request_sock:
		return true;
	default:
		return false;
	}
}

static bool is_acquire_function(int func_id, const struct bpf_map *map)
{
	switch (func_id) {
	case BPF_FUNC_sk_lookup_tcp:
	case BPF_FUNC_sk_lookup_udp:
	case BPF_FUNC_skc_lookup_tcp:
	case BPF_FUNC_ringbuf_reserve:
	case BPF_FUNC_kptr_xchg:
		return true;
	case BPF_FUNC_map_lookup_elem:
		// Looking up a socket map hands out a referenced socket, while a lookup in other maps
		// returns a plain value. map is tested because not every call names one.
		return map && (map->map_type == BPF_MAP_TYPE_SOCKMAP || map->map_type == BPF_MAP_TYPE_SOCKHASH);
	default:
		return false;
	}
}

/* R0 from the prototype's return kind. */
static int set_return_reg(struct bpf_verifier_env *env, const struct bpf_func_proto *fn,
			  const struct bpf_call_arg_meta *meta, int func_id)
{
	// Expects R0 to have been cleared already. It sets the type and whatever goes with it;
	// references and tighter integer ranges are added afterwards by check_helper_call.
	struct bpf_reg_state *regs = cur_regs(env);
	u32 ret_flag = type_flag(fn->ret_type);

	switch (base_type(fn->ret_type)) {
	case RET_INTEGER:
		mark_reg_unknown(env, regs, BPF_REG_0);
		break;
	case RET_VOID:
		// R0 stays unset, so a program that reads the result of a void helper is refused.
		regs[BPF_REG_0].type = NOT_INIT;
		break;
	case RET_PTR_TO_MAP_VALUE:
		// Resets the offset and bounds first, so that the pointer starts at offset zero. The type
		// has to be set after this call, which would otherwise overwrite it.
		mark_reg_known_zero(env, regs, BPF_REG_0);
		if (!meta->map_ptr) {
			verbose(env, "kernel subsystem misconfigured verifier\n");
			return -EINVAL;
		}
		regs[BPF_REG_0].type = (u32)PTR_TO_MAP_VALUE | ret_flag;
		regs[BPF_REG_0].map_ptr = meta->map_ptr;
		regs[BPF_REG_0].map_uid = meta->map_uid;
		/* A value that holds a lock is one object to the lock
		 * checks. */
		if (!type_may_be_null(ret_flag) && btf_record_has_field(meta->map_ptr->record, BPF_SPIN_LOCK))
			regs[BPF_REG_0].id = ++env->id_gen;
		break;
	case RET_PTR_TO_SOCKET:
	case RET_PTR_TO_SOCK_COMMON:
	case RET_PTR_TO_TCP_SOCK:
	case RET_PTR_TO_MEM: {
		/* By return kind, from RET_PTR_TO_SOCKET on. */
		static const u32 kinds[] = {PTR_TO_SOCKET, PTR_TO_TCP_SOCK, PTR_TO_SOCK_COMMON, PTR_TO_MEM};
		// The table is indexed by the distance from RET_PTR_TO_SOCKET, so the order of the enum
		// matters. RET_PTR_TO_SOCK_COMMON is two further on and picks kinds[2]; if the enum were
		// reordered, a helper's result would get the wrong pointer type.
		static_assert(RET_PTR_TO_TCP_SOCK == RET_PTR_TO_SOCKET + 1 && RET_PTR_TO_SOCK_COMMON == RET_PTR_TO_SOCKET + 2 &&
			      RET_PTR_TO_MEM == RET_PTR_TO_SOCKET + 3);

		mark_reg_known_zero(env, regs, BPF_REG_0);
		regs[BPF_REG_0].type = kinds[base_type(fn->ret_type) - RET_PTR_TO_SOCKET] | ret_flag;
		if (base_type(fn->ret_type) == RET_PTR_TO_MEM)
			regs[BPF_REG_0].mem_size = (u32)meta->mem_size;
		break;
	}
	default:
		/* Kernel objects need type information. */
		verbose(env, "unknown return type %u of func %s#%d\n", base_type(fn->ret_type), func_id_name(func_id),
			func_id);
		return -EINVAL;
	}
	// Copies of the pointer share this id, so a NULL test on one of them settles all. An acquiring
	// helper replaces it later with the id of its reference.
	if (type_may_be_null(regs[BPF_REG_0].type))
		regs[BPF_REG_0].id = ++env->id_gen;
	return 0;
}

/* A bpf_loop call stays fit for the rewrite while every path passes
 * flags 0 and the same callback. */
static void update_loop_inline_state(struct bpf_verifier_env *env, int insn_idx, u32 subprogno)
{
	struct bpf_insn_aux_data *aux = &env->insn_aux_data[insn_idx];
	struct bpf_reg_state *flags = &cur_regs(env)[BPF_REG_4];
	bool fit = flags->type == SCALAR_VALUE && tnum_is_const(flags->var_off) && flags->var_off.value == 0;

	// The first visit sets the terms that later visits are compared with.
	if (!aux->loop_inline_state.initialized) {
		aux->loop_inline_state.initialized = true;
		aux->loop_inline_state.fit_for_inline = fit;
		aux->loop_inline_state.callback_subprogno = subprogno;
		return;
	}
	// Once unfit, the call stays unfit. If one path passes callback 3 and another passes callback
	// 4, a later return to 3 does not make it fit again.
	if (!aux->loop_inline_state.fit_for_inline)
		return;
	aux->loop_inline_state.fit_for_inline = fit && aux->loop_inline_state.callback_subprogno == subprogno;
}

/* The callback a helper runs, walked from here with the registers the
 * helper gives it. */
static int push_helper_callback(struct bpf_verifier_env *env, struct bpf_insn *insn, int insn_idx,
				const struct bpf_call_arg_meta *meta)
{
	int subprog = (int)meta->subprogno;
	int err;

	switch (meta->func_id) {
	case BPF_FUNC_for_each_map_elem:
		return push_callback_call(env, insn, insn_idx, subprog, set_map_elem_callback_state);
	case BPF_FUNC_timer_set_callback:
		return push_callback_call(env, insn, insn_idx, subprog, set_timer_callback_state);
	case BPF_FUNC_find_vma:
		return push_callback_call(env, insn, insn_idx, subprog, set_find_vma_callback_state);
	case BPF_FUNC_user_ringbuf_drain:
		return push_callback_call(env, insn, insn_idx, subprog, set_user_ringbuf_callback_state);
	case BPF_FUNC_loop: {
		struct bpf_func_state *frame = cur_func(env);

		// Done before the iteration test, so that a visit which pushes no further callback still
		// has its flags and callback compared.
		update_loop_inline_state(env, insn_idx, (u32)subprog);
		// The bound of R1 decides below whether the callback is walked again, so states with
		// different counts must not be treated as equal.
		err = mark_chain_precision(env, BPF_REG_1);
		if (err)
			return err;
		/* One more iteration while the count allows one. */
		if (frame->callback_depth < cur_regs(env)[BPF_REG_1].umax_value)
			return push_callback_call(env, insn, insn_idx, subprog, set_loop_callback_state);
		// With a bound of 3 the callback is pushed at depths 0, 1 and 2, and at 3 the walk goes on
		// after the call. The reset lets a later bpf_loop in the same frame start counting from
		// zero.
		frame->callback_depth = 0;
		if (env->log.level & BPF_LOG_LEVEL2)
			verbose(env, "frame%d bpf_loop iteration limit reached\n", frame->frameno);
		return 0;
	}
	// Most helpers have no callback and end here, so the caller needs no test of its own.
	default:
		return 0;
	}
}

/* Whether this program may change a socket map from the call. */
static bool may_update_sockmap(struct bpf_verifier_env *env, int func_id)
{
	const struct bpf_prog *prog = env->prog;

	// Other helpers get a plain no, without the message below, because they were not trying to
	// update the map through these calls.
	if (func_id != BPF_FUNC_map_update_elem && func_id != BPF_FUNC_map_delete_elem)
		return false;
	switch (prog->type) {
	case BPF_PROG_TYPE_SOCKET_FILTER:
	case BPF_PROG_TYPE_SCHED_CLS:
	case BPF_PROG_TYPE_SCHED_ACT:
	case BPF_PROG_TYPE_XDP:
	case BPF_PROG_TYPE_SK_REUSEPORT:
	case BPF_PROG_TYPE_FLOW_DISSECTOR:
	case BPF_PROG_TYPE_SK_LOOKUP:
		return true;
	case BPF_PROG_TYPE_TRACING:
		// Among tracing programs, only iterators may change a socket map this way.
		if (prog->expected_attach_type == BPF_TRACE_ITER)
			return true;
		break;
	case BPF_PROG_TYPE_SOCK_OPS:
		// Socket operation programs may delete through the generic helper but not update;
		// check_map_func_compatibility accepts the dedicated update helpers without asking here.
		if (func_id == BPF_FUNC_map_delete_elem)
			return true;
		break;
	default:
		break;
	}
	verbose(env, "cannot update sockmap in this context\n");
	return false;
}

/* What some helpers' results are known to lie in: a string copy's
 * length or error, the running processor's number. */
static void refine_retval_range(struct bpf_reg_state *r0, int func_id, const struct bpf_call_arg_meta *meta)
{
	switch (func_id) {
	case BPF_FUNC_get_stack:
	case BPF_FUNC_get_task_stack:
	case BPF_FUNC_probe_read_str:
	case BPF_FUNC_probe_read_kernel_str:
	case BPF_FUNC_probe_read_user_str:
		// A size of at most 64 gives a result between -MAX_ERRNO and 64. The narrowing to 32 bits
		// below loses nothing, as check_mem_size_reg has refused sizes from BPF_MAX_VAR_SIZ up.
		r0->smax_value = (s64)meta->msize_max_value;
		r0->s32_max_value = (s32)meta->msize_max_value;
		r0->smin_value = -MAX_ERRNO;
		r0->s32_min_value = -MAX_ERRNO;
		break;
	case BPF_FUNC_get_smp_processor_id:
		r0->umin_value = r0->u32_min_value = 0;
		r0->smin_value = r0->s32_min_value = 0;
		// With 8 possible processors the result lies between 0 and 7, so a program can index an
		// array of 8 entries with it without testing it first.
		r0->umax_value = r0->u32_max_value = nr_cpu_ids - 1;
		r0->smax_value = r0->s32_max_value = (s32)(nr_cpu_ids - 1);
		break;
	default:
		return;
	}
	// Only some of the bounds were set by hand; this brings the others into line with them.
	reg_bounds_sync(r0);
}

// Folds the comparisons with logical or: one_of(v, a, b) becomes v == a || v == b. The casts let
// helper numbers and map types from different enums share it.
template <typename... Ids> static bool one_of(int v, Ids... ids) { return ((v == (int)ids) || ...); }

/* The local storage gets, whose fifth argument the rewriting fills in. */
static bool is_storage_get_function(int func_id)
{
	return one_of(func_id, BPF_FUNC_sk_storage_get, BPF_FUNC_inode_storage_get, BPF_FUNC_task_storage_get,
		      BPF_FUNC_cgrp_storage_get);
}

/* The helpers a map type may be passed to, and the map types a helper
 * takes, both ways: a map is cast to the helper's idea of it, so a
 * mismatch would run one map type's code on another's memory. */
static int check_map_func_compatibility(struct bpf_verifier_env *env, const struct bpf_map *map, int func_id)
{
	bool ok = true;

	// First direction, from the map to its helpers. A map type not listed leaves ok true and is
	// judged by the second switch alone.
	switch (map->map_type) {
	case BPF_MAP_TYPE_PROG_ARRAY:
		ok = one_of(func_id, BPF_FUNC_tail_call);
		break;
	case BPF_MAP_TYPE_PERF_EVENT_ARRAY:
		ok = one_of(func_id, BPF_FUNC_perf_event_read, BPF_FUNC_perf_event_output, BPF_FUNC_skb_output,
			 BPF_FUNC_perf_event_read_value, BPF_FUNC_xdp_output);
		break;
	case BPF_MAP_TYPE_RINGBUF:
		ok = one_of(func_id, BPF_FUNC_ringbuf_output, BPF_FUNC_ringbuf_reserve, BPF_FUNC_ringbuf_query,
			 BPF_FUNC_ringbuf_reserve_dynptr, BPF_FUNC_ringbuf_submit_dynptr,
			 BPF_FUNC_ringbuf_discard_dynptr);
		break;
	case BPF_MAP_TYPE_USER_RINGBUF:
		ok = one_of(func_id, BPF_FUNC_user_ringbuf_drain);
		break;
	case BPF_MAP_TYPE_STACK_TRACE:
		ok = one_of(func_id, BPF_FUNC_get_stackid);
		break;
	case BPF_MAP_TYPE_CGROUP_ARRAY:
		ok = one_of(func_id, BPF_FUNC_skb_under_cgroup, BPF_FUNC_current_task_under_cgroup);
		break;
	case BPF_MAP_TYPE_CGROUP_STORAGE:
	case BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE:
		ok = one_of(func_id, BPF_FUNC_get_local_storage);
		break;
	case BPF_MAP_TYPE_DEVMAP:
	case BPF_MAP_TYPE_DEVMAP_HASH:
	case BPF_MAP_TYPE_XSKMAP:
		ok = one_of(func_id, BPF_FUNC_redirect_map, BPF_FUNC_map_lookup_elem);
		break;
	case BPF_MAP_TYPE_CPUMAP:
		ok = one_of(func_id, BPF_FUNC_redirect_map);
		break;
	case BPF_MAP_TYPE_ARRAY_OF_MAPS:
	case BPF_MAP_TYPE_HASH_OF_MAPS:
		ok = one_of(func_id, BPF_FUNC_map_lookup_elem);
		break;
	case BPF_MAP_TYPE_SOCKMAP:
		// may_update_sockmap stands last because it prints a message when it refuses; the helpers
		// listed before it are accepted without calling it.
		ok = one_of(func_id, BPF_FUNC_sk_redirect_map, BPF_FUNC_sock_map_update, BPF_FUNC_msg_redirect_map,
			 BPF_FUNC_sk_select_reuseport, BPF_FUNC_map_lookup_elem) ||
		     may_update_sockmap(env, func_id);
		break;
	case BPF_MAP_TYPE_SOCKHASH:
		ok = one_of(func_id, BPF_FUNC_sk_redirect_hash, BPF_FUNC_sock_hash_update, BPF_FUNC_msg_redirect_hash,
			 BPF_FUNC_sk_select_reuseport, BPF_FUNC_map_lookup_elem) ||
		     may_update_sockmap(env, func_id);
		break;
	case BPF_MAP_TYPE_REUSEPORT_SOCKARRAY:
		ok = one_of(func_id, BPF_FUNC_sk_select_reuseport);
		break;
	case BPF_MAP_TYPE_QUEUE:
	case BPF_MAP_TYPE_STACK:
		ok = one_of(func_id, BPF_FUNC_map_peek_elem, BPF_FUNC_map_pop_elem, BPF_FUNC_map_push_elem);
		break;
	case BPF_MAP_TYPE_SK_STORAGE:
		ok = one_of(func_id, BPF_FUNC_sk_storage_get, BPF_FUNC_sk_storage_delete, BPF_FUNC_kptr_xchg);
		break;
	case BPF_MAP_TYPE_INODE_STORAGE:
		ok = one_of(func_id, BPF_FUNC_inode_storage_get, BPF_FUNC_inode_storage_delete, BPF_FUNC_kptr_xchg);
		break;
	case BPF_MAP_TYPE_TASK_STORAGE:
		ok = one_of(func_id, BPF_FUNC_task_storage_get, BPF_FUNC_task_storage_delete, BPF_FUNC_kptr_xchg);
		break;
	case BPF_MAP_TYPE_CGRP_STORAGE:
		ok = one_of(func_id, BPF_FUNC_cgrp_storage_get, BPF_FUNC_cgrp_storage_delete, BPF_FUNC_kptr_xchg);
		break;
	case BPF_MAP_TYPE_BLOOM_FILTER:
		ok = one_of(func_id, BPF_FUNC_map_peek_elem, BPF_FUNC_map_push_elem);
		break;
	default:
		break;
	}
	if (ok) {
		// Second direction, from the helper to its maps. It catches what the first cannot: a map
		// type missing from the first switch passes there, but is refused here when given to
		// tail_call.
		switch (func_id) {
		case BPF_FUNC_tail_call:
			ok = one_of((int)map->map_type, BPF_MAP_TYPE_PROG_ARRAY);
			// In a program with several subprograms a tail call also needs the JIT and its support
			// for the combination, even when the map is right.
			if (ok && env->subprog_cnt > 1 && !(env->prog->jit_requested && bpf_jit_supports_subprog_tailcalls())) {
				verbose(env, "tail_calls are not allowed in non-JITed programs with bpf-to-bpf calls\n");
				return -EINVAL;
			}
			break;
		case BPF_FUNC_perf_event_read:
		case BPF_FUNC_perf_event_output:
		case BPF_FUNC_perf_event_read_value:
		case BPF_FUNC_skb_output:
		case BPF_FUNC_xdp_output:
			ok = one_of((int)map->map_type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
			break;
		case BPF_FUNC_ringbuf_output:
		case BPF_FUNC_ringbuf_reserve:
		case BPF_FUNC_ringbuf_query:
		case BPF_FUNC_ringbuf_reserve_dynptr:
		case BPF_FUNC_ringbuf_submit_dynptr:
		case BPF_FUNC_ringbuf_discard_dynptr:
			ok = one_of((int)map->map_type, BPF_MAP_TYPE_RINGBUF);
			break;
		case BPF_FUNC_user_ringbuf_drain:
			ok = one_of((int)map->map_type, BPF_MAP_TYPE_USER_RINGBUF);
			break;
		case BPF_FUNC_get_stackid:
			ok = one_of((int)map->map_type, BPF_MAP_TYPE_STACK_TRACE);
			break;
		case BPF_FUNC_current_task_under_cgroup:
		case BPF_FUNC_skb_under_cgroup:
			ok = one_of((int)map->map_type, BPF_MAP_TYPE_CGROUP_ARRAY);
			break;
		case BPF_FUNC_redirect_map:
			ok = one_of((int)map->map_type, BPF_MAP_TYPE_DEVMAP, BPF_MAP_TYPE_DEVMAP_HASH, BPF_MAP_TYPE_CPUMAP, BPF_MAP_TYPE_XSKMAP);
			break;
		case BPF_FUNC_sk_redirect_map:
		case BPF_FUNC_msg_redirect_map:
		case BPF_FUNC_sock_map_update:
			ok = one_of((int)map->map_type, BPF_MAP_TYPE_SOCKMAP);
			break;
		case BPF_FUNC_sk_redirect_hash:
		case BPF_FUNC_msg_redirect_hash:
		case BPF_FUNC_sock_hash_update:
			ok = one_of((int)map->map_type, BPF_MAP_TYPE_SOCKHASH);
			break;
		case BPF_FUNC_get_local_storage:
			ok = one_of((int)map->map_type, BPF_MAP_TYPE_CGROUP_STORAGE, BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE);
			break;
		case BPF_FUNC_sk_select_reuseport:
			ok = one_of((int)map->map_type, BPF_MAP_TYPE_REUSEPORT_SOCKARRAY, BPF_MAP_TYPE_SOCKMAP, BPF_MAP_TYPE_SOCKHASH);
			break;
		case BPF_FUNC_map_pop_elem:
			ok = one_of((int)map->map_type, BPF_MAP_TYPE_QUEUE, BPF_MAP_TYPE_STACK);
			break;
		case BPF_FUNC_map_peek_elem:
		case BPF_FUNC_map_push_elem:
			ok = one_of((int)map->map_type, BPF_MAP_TYPE_QUEUE, BPF_MAP_TYPE_STACK, BPF_MAP_TYPE_BLOOM_FILTER);
			break;
		case BPF_FUNC_map_lookup_percpu_elem:
			ok = one_of((int)map->map_type, BPF_MAP_TYPE_PERCPU_ARRAY, BPF_MAP_TYPE_PERCPU_HASH, BPF_MAP_TYPE_LRU_PERCPU_HASH);
			break;
		case BPF_FUNC_sk_storage_get:
		case BPF_FUNC_sk_storage_delete:
			ok = one_of((int)map->map_type, BPF_MAP_TYPE_SK_STORAGE);
			break;
		case BPF_FUNC_inode_storage_get:
		case BPF_FUNC_inode_storage_delete:
			ok = one_of((int)map->map_type, BPF_MAP_TYPE_INODE_STORAGE);
			break;
		case BPF_FUNC_task_storage_get:
		case BPF_FUNC_task_storage_delete:
			ok = one_of((int)map->map_type, BPF_MAP_TYPE_TASK_STORAGE);
			break;
		case BPF_FUNC_cgrp_storage_get:
		case BPF_FUNC_cgrp_storage_delete:
			ok = one_of((int)map->map_type, BPF_MAP_TYPE_CGRP_STORAGE);
			break;
		default:
			break;
		}
	}
	if (!ok) {
		verbose(env, "cannot pass map_type %d into func %s#%d\n", map->map_type, func_id_name(func_id), func_id);
		return -EINVAL;
	}
	return 0;
}

// Takes one call through a fixed sequence: is the helper allowed here, is its prototype
// consistent, do the arguments fit, what does the call do to memory, references and callbacks, and
// what is in R0 afterwards. Everything that reads an argument register has to come before the
// caller-saved registers are cleared.
int check_helper_call(struct bpf_verifier_env *env, struct bpf_insn *insn, int *insn_idx_p)
{
	const struct bpf_func_proto *fn = nullptr;
	struct bpf_reg_state *regs;
	struct bpf_call_arg_meta meta;
	int func_id = insn->imm, insn_idx = *insn_idx_p, err;
	bool changes_data;

	if (func_id < 0 || func_id >= __BPF_FUNC_MAX_ID) {
		verbose(env, "invalid func %s#%d\n", func_id_name(func_id), func_id);
		return -EINVAL;
	}
	// The program type decides what is on offer, so the same helper number may be refused for one
	// program and accepted for another.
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
	if (fn->might_sleep && env->cur_state->active_rcu_lock) {
		verbose(env, "sleepable helper %s#%d in rcu_read_lock region\n", func_id_name(func_id), func_id);
		return -EINVAL;
	}
	if (fn->might_sleep && env->cur_state->active_preempt_lock) {
		verbose(env, "sleepable helper %s#%d in non-preemptible region\n", func_id_name(func_id), func_id);
		return -EINVAL;
	}
	// Set as soon as one path reaches the call where sleeping is not possible. Nothing here clears
	// it on other paths, so the rewrite sees the strictest case.
	if (is_storage_get_function(func_id) &&
	    (!env->prog->sleepable || env->cur_state->active_rcu_lock || env->cur_state->active_preempt_lock ||
	     env->cur_state->active_lock.ptr))
		env->insn_aux_data[insn_idx].storage_get_func_atomic = true;
	changes_data = bpf_helper_changes_pkt_data((enum bpf_func_id)func_id);
	if (changes_data && fn->arg1_type != ARG_PTR_TO_CTX) {
		verbose(env, "kernel subsystem misconfigured func %s#%d: r1 != ctx\n", func_id_name(func_id), func_id);
		return -EINVAL;
	}
	// Zero means none in the fields the later steps test: no map, no release argument, no
	// reference and no raw buffer.
	memset(&meta, 0, sizeof(meta));
	// Must be set before the argument loop, since the test of packet pointers there is given meta.
	meta.pkt_access = fn->pkt_access;
	if (!check_raw_mode_ok(fn) || !check_arg_pair_ok(fn) || !check_btf_id_ok(fn)) {
		verbose(env, "kernel subsystem misconfigured func %s#%d\n", func_id_name(func_id), func_id);
		return -EINVAL;
	}
	meta.func_id = func_id;
	// Goes from R1 upwards because later arguments lean on earlier ones: a key on its map, a size
	// on the buffer before it.
	for (u32 i = 0; i < 5; i++) {
		err = check_func_arg(env, i, &meta, fn);
		if (err)
			return err;
	}
	err = record_func_map(env, &meta, func_id, insn_idx);
	if (err)
		return err;
	err = record_func_key(env, &meta, func_id, insn_idx);
	if (err)
		return err;

	/* Memory the helper only writes counts as written from here on. */
	for (int i = 0; i < meta.access_size; i++) {
		// Written a byte at a time, so 16 bytes make 16 writes and any alignment works. This waits
		// until every argument is checked; otherwise an argument reading the same buffer would
		// find it already initialised.
		err = check_mem_access(env, insn_idx, (u32)meta.regno, i, BPF_B, BPF_WRITE, -1, false, false);
		if (err)
			return err;
	}

	if (meta.release_regno) {
		// The failure stands unless one of the branches below replaces it. A register known to be
		// NULL succeeds, as there is nothing to give back.
		err = -EINVAL;
		if (base_type(fn->arg_type[meta.release_regno - 1]) == ARG_PTR_TO_DYNPTR)
			err = unmark_stack_slots_dynptr(env, &cur_regs(env)[meta.release_regno]);
		else if (meta.ref_obj_id)
			err = release_reference(env, meta.ref_obj_id);
		else if (register_is_null(&cur_regs(env)[meta.release_regno]))
			err = 0;
		if (err) {
			verbose(env, "func %s#%d reference has not been acquired before\n", func_id_name(func_id),
				func_id);
			return err;
		}
	}

	// A tail call that succeeds does not return, so the program would have no later chance to drop
	// a lock, give back a reference or leave a protected region.
	if (func_id == BPF_FUNC_tail_call) {
		if (env->cur_state->active_lock.ptr) {
			verbose(env, "tail_call cannot be used inside bpf_spin_lock-ed region\n");
			return -EINVAL;
		}
		if (check_reference_leak(env, false)) {
			verbose(env, "tail_call would lead to reference leak\n");
			return -EINVAL;
		}
		if (env->cur_state->active_rcu_lock) {
			verbose(env, "tail_call cannot be used inside bpf_rcu_read_lock-ed region\n");
			return -EINVAL;
		}
		if (env->cur_state->active_preempt_lock) {
			verbose(env, "tail_call cannot be used inside bpf_preempt_disable-ed region\n");
			return -EINVAL;
		}
	}

	// Comes before the registers are cleared, because the iteration count and the callback's own
	// registers are derived from this call's arguments.
	err = push_helper_callback(env, insn, insn_idx, &meta);
	if (err)
		return err;

	if (func_id == BPF_FUNC_get_local_storage && !register_is_null(&cur_regs(env)[BPF_REG_2])) {
		verbose(env, "get_local_storage() doesn't support non-zero flags\n");
		return -EINVAL;
	}

	/* Packet data the helper may move is unproven again. */
	if (changes_data)
		clear_all_pkt_pointers(env);

	/* Direct data of a dynamic pointer lives as long as the pointer: it
	 * carries the pointer's id, and a ring-buffer record's reference. */
	int slice_dynptr_id = 0, slice_ref_obj_id = 0;

	// The ids are fetched now because the dynamic pointer is passed in an argument register, which
	// is cleared below; they are put on R0 once its type is set.
	if (func_id == BPF_FUNC_dynptr_data) {
		struct bpf_reg_state *dreg = get_dynptr_arg_reg(env, fn, cur_regs(env));

		if (!dreg)
			return -EFAULT;
		slice_dynptr_id = dynptr_id(env, dreg);
		slice_ref_obj_id = dynptr_ref_obj_id(env, dreg);
		if (slice_dynptr_id < 0 || slice_ref_obj_id < 0) {
			verbose(env, "verifier internal error: no dynptr id for a slice\n");
			return -EFAULT;
		}
	}

	regs = cur_regs(env);
	// The arguments are gone from here on; what is still needed of them is in meta or in the slice
	// ids.
	clear_caller_saved_regs(env, regs);
	regs[BPF_REG_0].subreg_def = 0;
	err = set_return_reg(env, fn, &meta, func_id);
	if (err)
		return err;
	if (func_id == BPF_FUNC_dynptr_data) {
		regs[BPF_REG_0].dynptr_id = (u32)slice_dynptr_id;
		regs[BPF_REG_0].ref_obj_id = (u32)slice_ref_obj_id;
	}
	// Each of the two would set R0's reference, one to the old object and one to a new one, so a
	// helper may be only one of them.
	if ((int)is_ptr_cast_function(func_id) + (int)is_acquire_function(func_id, meta.map_ptr) > 1) {
		verbose(env, "verifier internal error: func %s#%d sets ref_obj_id more than once\n",
			func_id_name(func_id), func_id);
		return -EFAULT;
	}
	if (is_ptr_cast_function(func_id)) {
		/* A view of the object passed in is the same object. */
		regs[BPF_REG_0].ref_obj_id = meta.ref_obj_id;
	} else if (is_acquire_function(func_id, meta.map_ptr)) {
		int id = acquire_reference_state(env, insn_idx);

		if (id < 0)
			return id;
		// The same number serves as identity and as reference, so copies of the pointer and the
		// later release lead to the same object.
		regs[BPF_REG_0].id = (u32)id;
		regs[BPF_REG_0].ref_obj_id = (u32)id;
	}
	// Compares the whole return kind, so a result with flags on it is not given a tighter range.
	if (fn->ret_type == RET_INTEGER)
		refine_retval_range(&regs[BPF_REG_0], func_id, &meta);
	err = reg_bounds_sanity_check(env, &regs[BPF_REG_0], "retval");
	if (err)
		return err;
	if (meta.map_ptr) {
		// Runs only when an argument named a map, and compares that map with the helper in both
		// directions.
		err = check_map_func_compatibility(env, meta.map_ptr, func_id);
		if (err)
			return err;
	}
	return 0;
}
