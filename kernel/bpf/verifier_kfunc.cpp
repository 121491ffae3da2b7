/* The kernel functions a program calls. Each distinct function, named by
 * its BTF id and the index of the BTF that describes it (0: the image's
 * own), gets one descriptor with its address, the call immediate the JIT
 * will use and its argument model; BTF objects of modules named through
 * the load's descriptor array are held in a second table. Both tables
 * hang off the program and are kept sorted so lookups can bisect. */
#include "verifier_internal.h"

#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>
#include <korvu/bpf_trampoline.h>
#include <korvu/bsearch.h>
#include <korvu/capability.h>
#include <korvu/btf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kallsyms.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>
#include <korvu/sort.h>
#include <korvu/string.h>

// Both tables are fixed arrays inside one allocation, so these limits are checked before an entry
// is added: the 257th distinct function or BTF is refused. The argument limit matches the
// registers R1 to R5.
#define MAX_KFUNC_DESCS 256
#define MAX_KFUNC_BTFS 256
#define MAX_KFUNC_ARGS 5

// One callee. The pair of func_id and offset identifies it while the program is checked; imm is
// what the call instruction carries once it is fixed up, and the JIT looks the model up by imm and
// offset. In far-call mode imm equals func_id, otherwise it is the distance from __bpf_call_base.
struct bpf_kfunc_desc {
	struct btf_func_model func_model;
	u32 func_id;
	s32 imm;
	u16 offset;
	unsigned long addr;
};

// Only the first nr_descs entries are valid, and they must be in the order the lookup in use
// expects: by id and offset while calls are added and fixed up, by imm and offset after
// sort_kfunc_descs_by_imm_off. A bisect with the other comparison can miss entries that are
// present.
struct bpf_kfunc_desc_tab {
	struct bpf_kfunc_desc descs[MAX_KFUNC_DESCS];
	u32 nr_descs;
};

// A BTF named by a nonzero call offset. The entry owns the reference that btf_get_by_fd took, and
// bpf_free_kfunc_btf_tab gives it back.
struct bpf_kfunc_btf {
	struct btf *btf;
	struct module *module;
	u16 offset;
};

struct bpf_kfunc_btf_tab {
	struct bpf_kfunc_btf descs[MAX_KFUNC_BTFS];
	u32 nr_descs;
};

// Orders by id first and by BTF index second, so the same id in two BTFs stays two entries: (5,
// 0), (5, 2), (9, 0).
static int kfunc_desc_cmp_by_id_off(const void *a, const void *b)
{
	const struct bpf_kfunc_desc *d0 = (const struct bpf_kfunc_desc *)a;
	const struct bpf_kfunc_desc *d1 = (const struct bpf_kfunc_desc *)b;

	/* Unsigned differences taken as int: both fields are below 2^31
	 * apart for any real BTF, and equal keys give 0 either way. */
	if (d0->func_id != d1->func_id)
		return (int)(d0->func_id - d1->func_id);
	// Both offsets are u16 and are widened to int first, so the difference cannot overflow.
	return (int)d0->offset - (int)d1->offset;
}

// Compares instead of subtracting because imm can be a signed distance: 2000000000 and -2000000000
// are 4000000000 apart, which does not fit an int and would flip the order.
static int kfunc_desc_cmp_by_imm_off(const void *a, const void *b)
{
	const struct bpf_kfunc_desc *d0 = (const struct bpf_kfunc_desc *)a;
	const struct bpf_kfunc_desc *d1 = (const struct bpf_kfunc_desc *)b;

	if (d0->imm != d1->imm)
		return d0->imm < d1->imm ? -1 : 1;
	if (d0->offset != d1->offset)
		return d0->offset < d1->offset ? -1 : 1;
	return 0;
}

static int kfunc_btf_cmp_by_off(const void *a, const void *b)
{
	return (int)((const struct bpf_kfunc_btf *)a)->offset - (int)((const struct bpf_kfunc_btf *)b)->offset;
}

// Bisects with a key that has only the two compared fields filled in. It depends on the id order,
// so when imm values are distances it has to be used before sort_kfunc_descs_by_imm_off. A program
// with no table gives nullptr, the same as a function that was not added.
static struct bpf_kfunc_desc *find_kfunc_desc(const struct bpf_prog *prog, u32 func_id, u16 offset)
{
	struct bpf_kfunc_desc desc = {};
	struct bpf_kfunc_desc_tab *tab = (struct bpf_kfunc_desc_tab *)prog->aux->kfunc_tab;

	if (!tab)
		return nullptr;
	desc.func_id = func_id;
	desc.offset = offset;
	return (struct bpf_kfunc_desc *)bsearch(&desc, tab->descs, tab->nr_descs, sizeof(tab->descs[0]),
						kfunc_desc_cmp_by_id_off);
}

// Searches in id order, the order that sort_kfunc_descs_by_imm_off leaves alone when the JIT
// supports far calls. When the function is not found, func_addr is left unwritten.
extern "C" int bpf_get_kfunc_addr(const struct bpf_prog *prog, u32 func_id, u16 btf_fd_idx, u8 **func_addr)
{
	const struct bpf_kfunc_desc *desc = find_kfunc_desc(prog, func_id, btf_fd_idx);

	if (!desc)
		return -EFAULT;
	*func_addr = (u8 *)desc->addr;
	return 0;
}

// Takes the instruction after fixup_kfunc_call, when its immediate is already in final form. In
// far-call mode the table is still sorted by id, but each imm is a copy of its func_id, so the
// bisect by imm walks the same order.
extern "C" const struct btf_func_model *bpf_jit_find_kfunc_model(const struct bpf_prog *prog,
								 const struct bpf_insn *insn)
{
	struct bpf_kfunc_desc desc = {};
	struct bpf_kfunc_desc_tab *tab = (struct bpf_kfunc_desc_tab *)prog->aux->kfunc_tab;
	const struct bpf_kfunc_desc *res;

	if (!tab)
		return nullptr;
	desc.imm = insn->imm;
	desc.offset = (u16)insn->off;
	res = (const struct bpf_kfunc_desc *)bsearch(&desc, tab->descs, tab->nr_descs, sizeof(tab->descs[0]),
						     kfunc_desc_cmp_by_imm_off);
	return res ? &res->func_model : nullptr;
}

// Drops the one reference each entry holds and then the table itself. A null table is accepted,
// since a program that calls no function with a nonzero offset never gets one.
extern "C" void bpf_free_kfunc_btf_tab(struct bpf_kfunc_btf_tab *tab)
{
	if (!tab)
		return;
	for (u32 i = tab->nr_descs; i-- > 0;) {
		/* No module is ever held yet: module BTF is not loaded. */
		btf_put(tab->descs[i].btf);
	}
	kfree(tab);
}

// Returns the BTF for a nonzero offset, loading it into the table on first use. The table must
// already exist, which add_kfunc_call sees to before its first lookup of this kind. The table
// keeps the reference, so the caller must not put the returned BTF.
extern "C" struct btf *__find_kfunc_desc_btf(struct bpf_verifier_env *env, s16 offset)
{
	struct bpf_kfunc_btf key = {}, *b;
	struct bpf_kfunc_btf_tab *tab = (struct bpf_kfunc_btf_tab *)env->prog->aux->kfunc_btf_tab;
	struct btf *btf;
	s32 fd;

	key.offset = (u16)offset;
	b = (struct bpf_kfunc_btf *)bsearch(&key, tab->descs, tab->nr_descs, sizeof(tab->descs[0]),
					    kfunc_btf_cmp_by_off);
	if (b)
		return b->btf;
	// Tested before the descriptor is turned into a BTF, so this refusal has no reference to give
	// back.
	if (tab->nr_descs == MAX_KFUNC_BTFS) {
		verbose(env, "too many different module BTFs\n");
		return (struct btf *)ERR_PTR(-E2BIG);
	}
	if (bpfptr_is_null(env->fd_array)) {
		verbose(env, "kfunc offset > 0 without fd_array is invalid\n");
		return (struct btf *)ERR_PTR(-EPROTO);
	}
	// The offset indexes the caller's array of file descriptors: offset 3 reads the four bytes
	// starting at byte 12. It cannot be negative here when the call comes through
	// find_kfunc_desc_btf.
	if (copy_from_bpfptr_offset(&fd, env->fd_array, (size_t)offset * sizeof(fd), sizeof(fd)))
		return (struct btf *)ERR_PTR(-EFAULT);
	btf = btf_get_by_fd(fd);
	if (IS_ERR(btf)) {
		verbose(env, "invalid module BTF fd specified\n");
		return btf;
	}
	/* Only a module's BTF names module functions; none is loadable yet,
	 * so every BTF a descriptor can name is refused here. */
	if (!btf->kernel_btf || btf == bpf_get_btf_vmkorvu()) {
		verbose(env, "BTF fd for kfunc is not a module BTF\n");
		btf_put(btf);
		return (struct btf *)ERR_PTR(-EINVAL);
	}
	// From here the table owns the reference. The sort below may move the entry, so b must not be
	// used after it; the function returns btf itself.
	b = &tab->descs[tab->nr_descs++];
	b->btf = btf;
	b->module = nullptr;
	b->offset = (u16)offset;
	sort(tab->descs, tab->nr_descs, sizeof(tab->descs[0]), kfunc_btf_cmp_by_off, nullptr);
	return btf;
}

// Offset 0 means the kernel's own BTF, for which no reference is taken. A missing kernel BTF
// becomes -ENOENT, so callers need only test IS_ERR and never see a null.
extern "C" struct btf *find_kfunc_desc_btf(struct bpf_verifier_env *env, s16 offset)
{
	if (offset) {
		if (offset < 0) {
			verbose(env, "negative offset disallowed for kernel module function call\n");
			return (struct btf *)ERR_PTR(-EINVAL);
		}
		return __find_kfunc_desc_btf(env, offset);
	}
	struct btf *btf = bpf_get_btf_vmkorvu();

	return btf ? btf : (struct btf *)ERR_PTR(-ENOENT);
}

// Adds the descriptor for one call, resolving id to BTF type, type to name, name to address, and
// prototype to argument model. Calling it again for the same function is harmless and returns 0.
// The checks and the fix-ups later rely on the BTF and descriptor entries made here.
extern "C" int add_kfunc_call(struct bpf_verifier_env *env, u32 func_id, s16 offset)
{
	struct bpf_prog_aux *aux = env->prog->aux;
	struct bpf_kfunc_desc_tab *tab = (struct bpf_kfunc_desc_tab *)aux->kfunc_tab;
	const struct btf_type *func, *func_proto;
	struct bpf_kfunc_desc *desc;
	const char *func_name;
	unsigned long addr;
	struct btf *desc_btf;
	s64 call_imm;
	int err;

	// The missing table marks the first kernel function call, so these three conditions are tested
	// once per program. The table's presence also has a meaning later: fixup_call_args refuses to
	// fall back to the interpreter when it is set.
	if (!tab) {
		if (!bpf_get_btf_vmkorvu()) {
			verbose(env, "calling kernel function is not supported without CONFIG_DEBUG_INFO_BTF\n");
			return -ENOTSUPP;
		}
		if (!env->prog->jit_requested) {
			verbose(env, "JIT is required for calling kernel function\n");
			return -ENOTSUPP;
		}
		if (!bpf_jit_supports_kfunc_call()) {
			verbose(env, "JIT does not support calling kernel function\n");
			return -ENOTSUPP;
		}
		tab = (struct bpf_kfunc_desc_tab *)kzalloc(sizeof(*tab), GFP_KERNEL);
		if (!tab)
			return -ENOMEM;
		// Attached to the program at once, even if the steps below fail or the call has id 0. No
		// error path in this function frees it.
		aux->kfunc_tab = tab;
	}
	/* Kept for the dead-code pass: rejected later if it survives. */
	if (!func_id && !offset)
		return 0;
	// Allocated only when a call names a BTF other than the kernel's own, and before the lookup
	// below, which uses the table without testing it.
	if (offset && !aux->kfunc_btf_tab) {
		aux->kfunc_btf_tab = kzalloc(sizeof(struct bpf_kfunc_btf_tab), GFP_KERNEL);
		if (!aux->kfunc_btf_tab)
			return -ENOMEM;
	}
	desc_btf = find_kfunc_desc_btf(env, offset);
	if (IS_ERR(desc_btf)) {
		verbose(env, "failed to find BTF for kernel function\n");
		return (int)PTR_ERR(desc_btf);
	}
	// Looked up before the limit is tested, so a program with 256 distinct functions can still
	// call any of them again.
	if (find_kfunc_desc(env->prog, func_id, (u16)offset))
		return 0;
	if (tab->nr_descs == MAX_KFUNC_DESCS) {
		verbose(env, "too many different kernel function calls\n");
		return -E2BIG;
	}
	func = btf_type_by_id(desc_btf, func_id);
	if (!func || !btf_type_is_func(func)) {
		verbose(env, "kernel btf_id %u is not a function\n", func_id);
		return -EINVAL;
	}
	func_proto = btf_type_by_id(desc_btf, func->type);
	if (!func_proto || !btf_type_is_func_proto(func_proto)) {
		verbose(env, "kernel function btf_id %u does not have a valid func_proto\n", func_id);
		return -EINVAL;
	}
	func_name = btf_name_by_offset(desc_btf, func->name_off);
	addr = kallsyms_lookup_name(func_name);
	if (!addr) {
		verbose(env, "cannot find address for kernel function %s\n", func_name);
		return -EINVAL;
	}
	// A near call has to reach its target with a signed 32-bit distance. A distance of 0x1000
	// survives the cast to s32 unchanged, while 0x80000000 would turn negative, so the comparison
	// catches it and the program is refused. A far-capable JIT gets the BTF id instead and has no
	// such limit.
	if (bpf_jit_supports_far_kfunc_call()) {
		call_imm = func_id;
	} else {
		call_imm = (s64)(addr - (unsigned long)(void *)__bpf_call_base);
		if (call_imm != (s32)call_imm) {
			verbose(env, "address of kernel function %s is out of range\n", func_name);
			return -EINVAL;
		}
	}
	// The entry is filled in just past the valid range, and the count moves only after the
	// argument model is built. If that step fails, the half-filled entry stays invisible to
	// lookups and the next addition overwrites it.
	desc = &tab->descs[tab->nr_descs];
	*desc = {};
	desc->func_id = func_id;
	desc->imm = (s32)call_imm;
	desc->offset = (u16)offset;
	desc->addr = addr;
	err = btf_distill_func_proto(&env->log, desc_btf, func_proto, func_name, &desc->func_model);
	if (err)
		return err;
	tab->nr_descs++;
	// Sorted after each addition because the next call's duplicate check already bisects the
	// table.
	sort(tab->descs, tab->nr_descs, sizeof(tab->descs[0]), kfunc_desc_cmp_by_id_off, nullptr);
	return 0;
}

/* The call as it runs: the immediate becomes the function's distance
 * from the call base, the form every call the JIT emits takes, unless
 * the JIT reaches functions by their BTF id. */
extern "C" int fixup_kfunc_call(struct bpf_verifier_env *env, struct bpf_insn *insn)
{
	const struct bpf_kfunc_desc *desc;

	// Both add_kfunc_call and check_kfunc_call let an immediate of 0 pass, expecting dead-code
	// removal to drop the call. One that is still here is reachable, so the program is refused.
	if (!insn->imm) {
		verbose(env, "invalid kernel function call not eliminated in verifier pass\n");
		return -EINVAL;
	}
	// The immediate still holds the BTF id at this point. Without far calls it is overwritten
	// below, so each instruction can be fixed up only once, and only while the table is in id
	// order.
	desc = find_kfunc_desc(env->prog, (u32)insn->imm, (u16)insn->off);
	if (!desc) {
		verbose(env, "verifier internal error: kernel function descriptor not found for func_id %u\n",
			(u32)insn->imm);
		return -EFAULT;
	}
	if (!bpf_jit_supports_far_kfunc_call())
		insn->imm = desc->imm;
	// The name is found through desc->func_id and not through the instruction, whose immediate may
	// already be a distance.
	if (!insn->off) {
		struct btf *btf = bpf_get_btf_vmkorvu();
		const struct btf_type *func = btf_type_by_id(btf, desc->func_id);

		/* The cast only retypes its argument: no call is left. */
		if (!strcmp(btf_name_by_offset(btf, func->name_off), "bpf_rdonly_cast"))
			*insn = bpf_mov64_reg(BPF_REG_0, BPF_REG_1);
	}
	return 0;
}

/* Once the immediates are final the JIT finds a call's model by them. */
extern "C" void sort_kfunc_descs_by_imm_off(struct bpf_prog *prog)
{
	struct bpf_kfunc_desc_tab *tab = (struct bpf_kfunc_desc_tab *)prog->aux->kfunc_tab;

	// With far calls the immediates are the ids, and the id order must stay because
	// bpf_get_kfunc_addr still bisects by it.
	if (tab && !bpf_jit_supports_far_kfunc_call())
		sort(tab->descs, tab->nr_descs, sizeof(tab->descs[0]), kfunc_desc_cmp_by_imm_off, nullptr);
}

/* For the instruction printer: looks the BTF up without the scan's
 * side effects, so printing neither logs nor takes references. */
extern "C" const char *disasm_kfunc_name(void *data, const struct bpf_insn *insn)
{
	struct bpf_verifier_env *env = (struct bpf_verifier_env *)data;
	struct bpf_kfunc_btf_tab *tab = (struct bpf_kfunc_btf_tab *)env->prog->aux->kfunc_btf_tab;
	const struct btf_type *func;
	struct btf *desc_btf = nullptr;

	if (insn->src_reg != BPF_PSEUDO_KFUNC_CALL)
		return nullptr;
	// Offset 0 uses the kernel's BTF and a positive offset is looked up in the table. A negative
	// offset, a missing table or an unlisted BTF leaves desc_btf null and prints as an error
	// marker, so an instruction that has not been checked can still be printed.
	if (!insn->off) {
		desc_btf = bpf_get_btf_vmkorvu();
	} else if (insn->off > 0 && tab) {
		struct bpf_kfunc_btf key = {}, *b;

		key.offset = (u16)insn->off;
		b = (struct bpf_kfunc_btf *)bsearch(&key, tab->descs, tab->nr_descs, sizeof(tab->descs[0]),
						    kfunc_btf_cmp_by_off);
		desc_btf = b ? b->btf : nullptr;
	}
	func = desc_btf ? btf_type_by_id(desc_btf, (u32)insn->imm) : nullptr;
	return func ? btf_name_by_offset(desc_btf, func->name_off) : "<error>";
}

/* ---- the call ---- */

/* Kinds of call the checks below do not know yet: iterators that need
 * an RCU section, and the kernel's own object, list, tree and
 * dynamic-pointer functions, which each need state of their own. */
#define KF_UNCHECKED_FLAGS KF_RCU_PROTECTED
#define KF_ITER_FLAGS (KF_ITER_NEW | KF_ITER_NEXT | KF_ITER_DESTROY)

// check_kfunc_call refuses these names when they come from the kernel's own BTF. A function of the
// same name in another BTF is not matched.
static const char *const special_kfunc_names[] = {
	"bpf_obj_new_impl",	     "bpf_obj_drop_impl",	 "bpf_refcount_acquire_impl",
	"bpf_list_push_front_impl",  "bpf_list_push_back_impl",	 "bpf_list_pop_front",
	"bpf_list_pop_back",	     "bpf_cast_to_kern_ctx",
	"bpf_rbtree_remove",
	"bpf_rbtree_add_impl",	     "bpf_rbtree_first",	 "bpf_dynptr_from_skb",
	"bpf_dynptr_from_xdp",	     "bpf_percpu_obj_new_impl",	 "bpf_percpu_obj_drop_impl",
	"bpf_throw",		     "bpf_wq_set_callback_impl", "bpf_iter_css_task_new",
};

/* Types an argument is recognised by, by name in the kernel's BTF. */
static const char *const kf_arg_struct_names[] = {
	"bpf_dynptr", "bpf_list_head", "bpf_list_node", "bpf_rb_root", "bpf_rb_node", "bpf_wq",
};

// Resolves the call and fills meta from nothing, so whatever the argument checks gather starts at
// zero for each call. kfunc_name is written before the permission test, which lets
// check_kfunc_call name the function when it gets -EACCES; on the earlier failures it is left as
// the caller set it.
static int fetch_kfunc_meta(struct bpf_verifier_env *env, const struct bpf_insn *insn,
			    struct bpf_kfunc_call_arg_meta *meta, const char **kfunc_name)
{
	const struct btf_type *func;
	struct btf *desc_btf;
	u32 *flags;

	if (!insn->imm)
		return -EINVAL;
	desc_btf = find_kfunc_desc_btf(env, insn->off);
	if (IS_ERR(desc_btf))
		return (int)PTR_ERR(desc_btf);
	func = btf_type_by_id(desc_btf, (u32)insn->imm);
	*kfunc_name = btf_name_by_offset(desc_btf, func->name_off);
	// A null result means this program may not call the function. A pointer to a flags word of 0
	// is a permitted function without special properties, so the pointer is tested and not the
	// value.
	flags = btf_kfunc_id_set_contains(desc_btf, (u32)insn->imm, env->prog);
	if (!flags)
		return -EACCES;
	memset(meta, 0, sizeof(*meta));
	meta->btf = desc_btf;
	meta->func_id = (u32)insn->imm;
	meta->kfunc_flags = *flags;
	meta->func = func;
	meta->func_proto = btf_type_by_id(desc_btf, func->type);
	meta->func_name = *kfunc_name;
	return 0;
}

// Records how wide a call's use of a register is. For R0 the call is a write, for an argument
// register it is a read, and the width decides whether the upper half of the value matters.
extern "C" void mark_btf_func_reg_size(struct bpf_verifier_env *env, u32 regno, size_t reg_size)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];

	if (regno == BPF_REG_0) {
		reg->live = (enum bpf_reg_liveness)(reg->live | REG_LIVE_WRITTEN);
		// For a result narrower than 8 bytes this keeps the defining instruction plus one, so that
		// 0 can mean no 32-bit definition: a call at instruction 12 stores 13, and one at
		// instruction 0 stores 1.
		reg->subreg_def = reg_size == sizeof(u64) ? 0 : (s32)env->insn_idx + 1;
		return;
	}
	// An 8-byte read needs the upper half too, so an earlier 32-bit definition of this register
	// has to be zero-extended. A narrower read leaves that definition alone.
	if (reg_size == sizeof(u64)) {
		mark_insn_zext(env, reg);
		mark_reg_read(env, reg, reg->parent, REG_LIVE_READ64);
	} else {
		mark_reg_read(env, reg, reg->parent, REG_LIVE_READ32);
	}
}

// Parameter names carry the annotations, and only the end of the name counts: \"buf__szk\" matches
// \"__szk\" but neither \"__sz\" nor \"__k\". A name that is nothing but the suffix does not
// match, and neither does a parameter without a name.
static bool arg_has_suffix(const struct btf *btf, const struct btf_param *arg, const char *suffix)
{
	const char *name = btf_name_by_offset(btf, arg->name_off);
	size_t len = name ? strlen(name) : 0, slen = strlen(suffix);

	return len > slen && !strcmp(name + len - slen, suffix);
}

extern "C" bool is_kfunc_arg_scalar_with_name(const struct btf *btf, const struct btf_param *arg, const char *name)
{
	const char *param_name = btf_name_by_offset(btf, arg->name_off);

	return param_name && *param_name && !strcmp(param_name, name);
}

static bool btf_type_is_scalar(const struct btf_type *t) { return btf_type_is_int(t) || btf_type_is_enum(t); }

#define MAX_SCALAR_STRUCT_DEPTH 3

// Tells whether a struct holds only numbers, so that plain program memory may be passed for it.
// Arrays are judged by their element type and must not be empty, and an array of structs is
// refused because only direct struct members are descended into.
extern "C" bool __btf_type_is_scalar_struct(struct bpf_verifier_env *env, const struct btf *btf,
					    const struct btf_type *t, int rec)
{
	const struct btf_member *member = btf_type_member(t);

	if (!btf_type_is_struct(t))
		return false;
	for (u32 i = 0; i < btf_type_vlen(t); i++, member++) {
		const struct btf_type *member_type = btf_type_skip_modifiers(btf, member->type, nullptr);

		if (btf_type_is_struct(member_type)) {
			// The outer struct is checked with rec 0 and each nested one with rec one higher, so
			// three levels below the outermost are accepted and a fourth is refused. This bounds
			// the recursion on the kernel stack.
			if (rec >= MAX_SCALAR_STRUCT_DEPTH) {
				verbose(env, "max struct nesting depth exceeded\n");
				return false;
			}
			if (!__btf_type_is_scalar_struct(env, btf, member_type, rec + 1))
				return false;
			continue;
		}
		if (btf_type_is_array(member_type)) {
			const struct btf_array *array = btf_type_array(member_type);

			if (!array->nelems)
				return false;
			member_type = btf_type_skip_modifiers(btf, array->type, nullptr);
		}
		if (!btf_type_is_scalar(member_type))
			return false;
	}
	return true;
}

/* One of the kernel's own kfuncs the checks know by name. */
static bool is_kfunc_named(const struct bpf_kfunc_call_arg_meta *meta, const char *name)
{
	// The BTF is compared as well as the name, so a function in another BTF cannot get special
	// handling by sharing a name.
	return meta->btf == bpf_get_btf_vmkorvu() && !strcmp(meta->func_name, name);
}

static bool is_special_kfunc(const char *name)
{
	for (const char *special : special_kfunc_names)
		if (!strcmp(name, special))
			return true;
	return false;
}

/* The argument kinds that need state these checks do not keep. */
static const char *unchecked_arg_kind(const struct btf *btf, const struct btf_param *arg,
				      const struct btf_type *ref_t)
{
	// The suffixes are tried first, then the struct names, then function pointers. The string
	// returned goes straight into the refusal message; nullptr means the argument can go on to the
	// ordinary pointer and memory checks.
	static const char *const suffixes[] = {"__alloc", "__refcounted_kptr", "__iter", "__str", "__map",
					       "__uninit"};
	const char *ref_tname = btf_name_by_offset(btf, ref_t->name_off);

	for (const char *suffix : suffixes)
		if (arg_has_suffix(btf, arg, suffix))
			return suffix;
	if (btf_type_is_struct(ref_t) && ref_tname)
		for (const char *name : kf_arg_struct_names)
			if (!strcmp(ref_tname, name))
				return name;
	if (btf_type_is_func_proto(ref_t))
		return "callback";
	return nullptr;
}

// A releasing function counts as one with trusted arguments even if its flags do not say so, since
// it gives up the object it is handed.
static bool kfunc_trusted_args(const struct bpf_kfunc_call_arg_meta *meta)
{
	return meta->kfunc_flags & (KF_TRUSTED_ARGS | KF_RELEASE);
}

// Checks a number passed by value. Two kinds are also remembered in meta: a constant marked
// \"__k\", used for results such as the type of bpf_rdonly_cast, and a buffer size that becomes
// the size of the memory R0 points to. Both must be known exactly, because the result's type is
// built from them.
static int check_kfunc_scalar_arg(struct bpf_verifier_env *env, struct bpf_kfunc_call_arg_meta *meta,
				  const struct btf_param *arg, u32 regno)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	bool rdonly = is_kfunc_arg_scalar_with_name(meta->btf, arg, "rdonly_buf_size");
	int err;

	if (reg->type != SCALAR_VALUE) {
		verbose(env, "R%d is not a scalar\n", regno);
		return -EINVAL;
	}
	if (arg_has_suffix(meta->btf, arg, "__k")) {
		if (meta->arg_constant.found) {
			verbose(env, "verifier internal error: only one constant argument permitted\n");
			return -EFAULT;
		}
		if (!tnum_is_const(reg->var_off)) {
			verbose(env, "R%d must be a known constant\n", regno);
			return -EINVAL;
		}
		// The result depends on this exact value, so the register is marked precise back through
		// the instructions that made it. Otherwise a later path with a different constant could be
		// pruned as equal to this one.
		err = mark_chain_precision(env, (int)regno);
		if (err)
			return err;
		meta->arg_constant.found = true;
		meta->arg_constant.value = reg->var_off.value;
	} else if (rdonly || is_kfunc_arg_scalar_with_name(meta->btf, arg, "rdwr_buf_size")) {
		if (meta->r0_size) {
			verbose(env, "2 or more rdonly/rdwr_buf_size parameters for kfunc");
			return -EINVAL;
		}
		if (!tnum_is_const(reg->var_off)) {
			verbose(env, "R%d is not a const\n", regno);
			return -EINVAL;
		}
		meta->r0_rdonly = rdonly;
		meta->r0_size = reg->var_off.value;
		err = mark_chain_precision(env, (int)regno);
		if (err)
			return err;
	}
	return 0;
}

/* A typed kernel pointer: trusted enough for the function, and of the
 * struct it takes. */
static int check_kfunc_btf_id_arg(struct bpf_verifier_env *env, struct bpf_kfunc_call_arg_meta *meta,
				  struct bpf_reg_state *reg, u32 regno, u32 argno, const struct btf_type *ref_t,
				  u32 ref_id)
{
	const char *ref_tname = btf_name_by_offset(meta->btf, ref_t->name_off);
	// A release of a referenced object asks for a strict type match, as the function will treat
	// the object as exactly that type.
	bool strict = (meta->kfunc_flags & KF_RELEASE) && reg->ref_obj_id;
	const struct btf_type *reg_ref_t;

	// A function that wants trusted arguments takes only trusted registers. One flagged KF_RCU
	// also takes an RCU pointer, and that holds even if it is flagged for trusted arguments too.
	if ((kfunc_trusted_args(meta) || (meta->kfunc_flags & KF_RCU)) && !is_trusted_reg(reg)) {
		if (!(meta->kfunc_flags & KF_RCU)) {
			verbose(env, "R%d must be referenced or trusted\n", regno);
			return -EINVAL;
		}
		if (!is_rcu_reg(reg)) {
			verbose(env, "R%d must be a rcu pointer\n", regno);
			return -EINVAL;
		}
	}
	if (base_type(reg->type) != PTR_TO_BTF_ID || (reg->type & BPF_UNSAFE_PTR_FLAGS)) {
		verbose(env, "arg#%d is %s ", argno, reg_type_str(env, reg->type));
		verbose(env, "expected %s or socket\n", reg_type_str(env, PTR_TO_BTF_ID));
		return -EINVAL;
	}
	if (!btf_struct_ids_match(&env->log, reg->btf, reg->btf_id, reg->off, meta->btf, ref_id, strict)) {
		reg_ref_t = btf_type_by_id(reg->btf, reg->btf_id);
		verbose(env, "kernel function %s args#%d expected pointer to %s %s but R%d has a pointer to %s %s\n",
			meta->func_name, argno, btf_type_str(ref_t), ref_tname, regno, btf_type_str(reg_ref_t),
			btf_name_by_offset(reg->btf, reg_ref_t->name_off));
		return -EINVAL;
	}
	return 0;
}

// Turns the kind of a clone's source into the argument flag, so the new dynamic pointer is
// recorded with the same kind. An unlisted kind adds no flag.
static u32 dynptr_type_flag(enum bpf_dynptr_type type)
{
	switch (type) {
	case BPF_DYNPTR_TYPE_LOCAL:
		return DYNPTR_TYPE_LOCAL;
	case BPF_DYNPTR_TYPE_RINGBUF:
		return DYNPTR_TYPE_RINGBUF;
	case BPF_DYNPTR_TYPE_SKB:
		return DYNPTR_TYPE_SKB;
	case BPF_DYNPTR_TYPE_XDP:
		return DYNPTR_TYPE_XDP;
	default:
		return 0;
	}
}

/* A dynamic pointer, on the stack or given to a callback: an __uninit one
 * is made by the call (a clone takes its source's kind and reference),
 * any other must be whole and is remembered for the clone and for the
 * slices the call returns. */
static int check_kfunc_dynptr_arg(struct bpf_verifier_env *env, struct bpf_kfunc_call_arg_meta *meta,
				  const struct btf_param *arg, u32 regno)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	u32 arg_type = ARG_PTR_TO_DYNPTR;
	int clone_ref_obj_id = 0, err;

	if (reg->type == CONST_PTR_TO_DYNPTR)
		arg_type |= MEM_RDONLY;
	if (arg_has_suffix(meta->btf, arg, "__uninit"))
		arg_type |= MEM_UNINIT;
	// The source has to come earlier in the argument list than the __uninit destination, because
	// its kind and reference were stored in meta while it was checked. A ring-buffer clone must
	// also carry the source's reference id, so that it ends together with the record.
	if (arg_type & MEM_UNINIT) {
		enum bpf_dynptr_type parent = meta->initialized_dynptr.type;

		if (!is_kfunc_named(meta, "bpf_dynptr_clone") || parent == BPF_DYNPTR_TYPE_INVALID) {
			verbose(env, "verifier internal error: no dynptr type for parent of clone\n");
			return -EFAULT;
		}
		arg_type |= dynptr_type_flag(parent);
		clone_ref_obj_id = (int)meta->initialized_dynptr.ref_obj_id;
		if (parent == BPF_DYNPTR_TYPE_RINGBUF && !clone_ref_obj_id) {
			verbose(env, "verifier internal error: missing ref obj id for parent of clone\n");
			return -EFAULT;
		}
	}
	err = process_dynptr_func(env, (int)regno, (int)env->insn_idx, arg_type, clone_ref_obj_id);
	if (err < 0)
		return err;
	// Read only after process_dynptr_func has accepted the argument. For bpf_dynptr_slice, the id
	// stored here ties the returned bytes to this dynamic pointer.
	if (!(arg_type & MEM_UNINIT)) {
		int id = dynptr_id(env, reg), ref_obj_id = dynptr_ref_obj_id(env, reg);

		if (id < 0 || ref_obj_id < 0) {
			verbose(env, "verifier internal error: failed to obtain dynptr id\n");
			return -EFAULT;
		}
		meta->initialized_dynptr.id = (u32)id;
		meta->initialized_dynptr.type = dynptr_get_type(env, reg);
		meta->initialized_dynptr.ref_obj_id = (u32)ref_obj_id;
	}
	return 0;
}

// Walks the prototype and matches each parameter with its register, parameter i with R(i+1). The
// order of the tests matters: scalars go first, then null handling, iterators and dynamic
// pointers, then the refused kinds, then typed kernel pointers, and whatever is left is treated as
// memory. What is learned on the way is collected in meta for check_kfunc_call.
static int check_kfunc_args(struct bpf_verifier_env *env, struct bpf_kfunc_call_arg_meta *meta)
{
	const struct btf_param *args = btf_type_params(meta->func_proto);
	u32 nargs = btf_type_vlen(meta->func_proto);
	struct bpf_reg_state *regs = cur_regs(env);

	if (nargs > MAX_KFUNC_ARGS) {
		verbose(env, "Function %s has %d > %d args\n", meta->func_name, nargs, MAX_KFUNC_ARGS);
		return -EINVAL;
	}
	for (u32 i = 0; i < nargs; i++) {
		u32 regno = i + 1, ref_id;
		struct bpf_reg_state *reg = &regs[regno];
		const struct btf_type *t = btf_type_skip_modifiers(meta->btf, args[i].type, nullptr), *ref_t;
		bool nullable = arg_has_suffix(meta->btf, &args[i], "__nullable"), sized;
		const char *ref_tname, *unchecked;
		int err;

		// Skipped before the register is read, so the program may leave an ignored argument unset.
		if (arg_has_suffix(meta->btf, &args[i], "__ign"))
			continue;
		err = check_reg_arg(env, regno, SRC_OP);
		if (err)
			return err;
		if (btf_type_is_scalar(t)) {
			err = check_kfunc_scalar_arg(env, meta, &args[i], regno);
			if (err)
				return err;
			mark_btf_func_reg_size(env, regno, t->size);
			continue;
		}
		if (!btf_type_is_ptr(t)) {
			verbose(env, "Unrecognized arg#%d type %s\n", i, btf_type_str(t));
			return -EINVAL;
		}
		mark_btf_func_reg_size(env, regno, sizeof(u64));
		if ((kfunc_trusted_args(meta) || (meta->kfunc_flags & KF_RCU)) &&
		    (register_is_null(reg) || type_may_be_null(reg->type)) && !nullable) {
			verbose(env, "Possibly NULL pointer passed to trusted arg%d\n", i);
			return -EACCES;
		}
		// The reference is remembered for the result and, for a releasing function, so is the
		// register. A release gives up one object, so a second referenced argument is an error
		// there.
		if (reg->ref_obj_id) {
			if ((meta->kfunc_flags & KF_RELEASE) && meta->ref_obj_id) {
				verbose(env, "verifier internal error: more than one arg with ref_obj_id R%d %u %u\n", regno,
					reg->ref_obj_id, meta->ref_obj_id);
				return -EFAULT;
			}
			meta->ref_obj_id = reg->ref_obj_id;
			if (meta->kfunc_flags & KF_RELEASE)
				meta->release_regno = (u8)regno;
		}
		ref_t = btf_type_skip_modifiers(meta->btf, t->type, &ref_id);
		ref_tname = btf_name_by_offset(meta->btf, ref_t->name_off);
		// A constant null for a __nullable parameter has no type to check. This stands after the
		// read was recorded, so the register still counts as used.
		if (nullable && register_is_null(reg))
			continue;
		/* An iterator's own functions take it first, on the stack. */
		if (i == 0 && (meta->kfunc_flags & KF_ITER_FLAGS) && btf_type_is_struct(ref_t) && ref_tname &&
		    !strncmp(ref_tname, ITER_PREFIX, sizeof(ITER_PREFIX) - 1)) {
			err = process_iter_arg(env, (int)regno, (int)env->insn_idx, meta);
			if (err)
				return err;
			continue;
		}
		if (btf_type_is_struct(ref_t) && ref_tname && !strcmp(ref_tname, "bpf_dynptr")) {
			err = check_kfunc_dynptr_arg(env, meta, &args[i], regno);
			if (err)
				return err;
			continue;
		}
		unchecked = unchecked_arg_kind(meta->btf, &args[i], ref_t);
		if (unchecked) {
			verbose(env, "kernel function %s arg#%d: %s arguments are not supported yet\n", meta->func_name, i,
				unchecked);
			return -EINVAL;
		}
		if (base_type(reg->type) == PTR_TO_BTF_ID) {
			if (!btf_type_is_struct(ref_t)) {
				verbose(env, "kernel function %s args#%d pointer type %s %s is not supported\n",
					meta->func_name, i, btf_type_str(ref_t), ref_tname);
				return -EINVAL;
			}
			// A referenced pointer given to a releasing function is checked under the release
			// rules for its offset; all others get the ordinary check.
			err = check_func_arg_reg_off(env, reg, (int)regno,
						     (meta->kfunc_flags & KF_RELEASE) && reg->ref_obj_id ? (u32)OBJ_RELEASE
												 : (u32)ARG_DONTCARE);
			if (err < 0)
				return err;
			err = check_kfunc_btf_id_arg(env, meta, reg, regno, i, ref_t, ref_id);
			if (err)
				return err;
			continue;
		}
		/* Memory: of its pointee's size, or of the size after it. */
		sized = i + 1 < nargs && (arg_has_suffix(meta->btf, &args[i + 1], "__sz") ||
					  arg_has_suffix(meta->btf, &args[i + 1], "__szk"));
		// A void pointer is accepted only when a size follows it, since nothing else would tell
		// how many bytes are used. Other pointees must be numbers or structs made of numbers,
		// because program memory could otherwise pass for kernel pointers.
		if (!(sized && btf_type_is_void(ref_t)) && !btf_type_is_scalar(ref_t) &&
		    !__btf_type_is_scalar_struct(env, meta->btf, ref_t, 0)) {
			verbose(env, "arg#%d pointer type %s %s must point to %sscalar, or struct with scalar\n", i,
				btf_type_str(ref_t), ref_tname, sized ? "void, " : "");
			return -EINVAL;
		}
		err = check_func_arg_reg_off(env, reg, (int)regno, ARG_DONTCARE);
		if (err < 0)
			return err;
		if (!sized) {
			const struct btf_type *resolved;
			u32 size = 0;

			resolved = btf_resolve_size(meta->btf, ref_t, &size);
			if (IS_ERR(resolved)) {
				verbose(env, "arg#%d reference type('%s %s') size cannot be determined: %ld\n", i,
					btf_type_str(ref_t), ref_tname, PTR_ERR(resolved));
				return -EINVAL;
			}
			err = check_mem_reg(env, reg, regno, size);
			if (err)
				return err;
			continue;
		}
		struct bpf_reg_state *size_reg = &regs[regno + 1];
		const struct btf_param *size_arg = &args[i + 1];

		err = check_reg_arg(env, regno + 1, SRC_OP);
		if (err)
			return err;
		if (size_reg->type != SCALAR_VALUE) {
			verbose(env, "R%d is not a scalar\n", regno + 1);
			return -EINVAL;
		}
		// A null buffer marked \"__opt\" skips the memory check, because there are no bytes to
		// verify. Its size register must still be a readable scalar, and a constant if marked
		// \"__szk\".
		if (!(register_is_null(reg) && arg_has_suffix(meta->btf, &args[i], "__opt"))) {
			err = check_kfunc_mem_size_reg(env, size_reg, regno + 1);
			if (err < 0) {
				verbose(env, "arg#%d arg#%d memory, len pair leads to invalid memory access\n", i, i + 1);
				return err;
			}
		}
		if (arg_has_suffix(meta->btf, size_arg, "__szk")) {
			if (meta->arg_constant.found) {
				verbose(env, "verifier internal error: only one constant argument permitted\n");
				return -EFAULT;
			}
			if (!tnum_is_const(size_reg->var_off)) {
				verbose(env, "R%d must be a known constant\n", regno + 1);
				return -EINVAL;
			}
			meta->arg_constant.found = true;
			meta->arg_constant.value = size_reg->var_off.value;
		}
		// The width comes from the size parameter's own type: a u32 size records a 32-bit read and
		// a u64 size a 64-bit one.
		mark_btf_func_reg_size(env, regno + 1,
				       btf_type_skip_modifiers(meta->btf, size_arg->type, nullptr)->size);
		// The size parameter was checked along with its buffer, so the loop steps over it: a
		// buffer in R2 with its size in R3 continues at R4.
		i++;
	}
	// Register numbers of arguments start at 1, so 0 means that no referenced pointer was passed
	// and there is nothing to release.
	if ((meta->kfunc_flags & KF_RELEASE) && !meta->release_regno) {
		verbose(env, "release kernel function %s expects refcounted PTR_TO_BTF_ID\n", meta->func_name);
		return -EINVAL;
	}
	return 0;
}

/* After bpf_rcu_read_unlock, what RCU protected may be gone. */
static void untrust_rcu_ptr(struct bpf_reg_state *reg)
{
	// The register keeps its type and BTF but loses the RCU protection. The null mark goes too,
	// since an untrusted pointer promises nothing about its address.
	if (reg->type & MEM_RCU) {
		reg->type &= ~(MEM_RCU | PTR_MAYBE_NULL);
		reg->type |= PTR_UNTRUSTED;
	}
}

/* RCU read sections and preemption-disabled regions opened and closed by
 * kfuncs: balanced on every path, and nothing sleeps inside them. */
static int check_kfunc_sections(struct bpf_verifier_env *env, const struct bpf_kfunc_call_arg_meta *meta)
{
	struct bpf_verifier_state *st = env->cur_state;
	bool sleepable = meta->kfunc_flags & KF_SLEEPABLE;
	bool rcu_lock = is_kfunc_named(meta, "bpf_rcu_read_lock"), rcu_unlock = is_kfunc_named(meta, "bpf_rcu_read_unlock");
	bool preempt_disable = is_kfunc_named(meta, "bpf_preempt_disable");
	bool preempt_enable = is_kfunc_named(meta, "bpf_preempt_enable");

	// RCU sections are a flag and do not nest, so a second lock is an error. Outside a section
	// only an unlock is an error. The sleepable test comes after the lock and unlock cases, so it
	// applies to the other calls made inside.
	if (st->active_rcu_lock) {
		if ((rcu_lock || rcu_unlock) && in_rbtree_lock_required_cb(env)) {
			verbose(env, "Calling bpf_rcu_read_{lock,unlock} in unnecessary rbtree callback\n");
			return -EACCES;
		}
		if (rcu_lock) {
			verbose(env, "nested rcu read lock (kernel function %s)\n", meta->func_name);
			return -EINVAL;
		}
		if (rcu_unlock) {
			// Callers' frames are visited as well as the current one, because a protected pointer
			// may sit in a register or stack slot of any function on the call chain. The last byte
			// of a slot is enough to tell a spilled pointer or an iterator.
			for (u32 f = 0; f <= st->curframe; f++) {
				struct bpf_func_state *state = st->frame[f];

				for (int r = 0; r < MAX_BPF_REG; r++)
					untrust_rcu_ptr(&state->regs[r]);
				for (int i = 0; i < state->allocated_stack / BPF_REG_SIZE; i++) {
					u8 kind = state->stack[i].slot_type[BPF_REG_SIZE - 1];

					if (kind == STACK_SPILL || kind == STACK_ITER)
						untrust_rcu_ptr(&state->stack[i].spilled_ptr);
				}
			}
			st->active_rcu_lock = false;
		} else if (sleepable) {
			verbose(env, "kernel func %s is sleepable within rcu_read_lock region\n", meta->func_name);
			return -EACCES;
		}
	} else if (rcu_lock) {
		st->active_rcu_lock = true;
	} else if (rcu_unlock) {
		verbose(env, "unmatched rcu read unlock (kernel function %s)\n", meta->func_name);
		return -EINVAL;
	}
	// Preemption is counted, so these regions nest: disable, disable, enable gives 1, 2, 1, and a
	// sleepable call is still refused until the second enable brings the count to 0.
	if (st->active_preempt_lock) {
		if (preempt_disable) {
			st->active_preempt_lock++;
		} else if (preempt_enable) {
			st->active_preempt_lock--;
		} else if (sleepable) {
			verbose(env, "kernel func %s is sleepable within non-preemptible region\n", meta->func_name);
			return -EACCES;
		}
	} else if (preempt_disable) {
		st->active_preempt_lock++;
	} else if (preempt_enable) {
		verbose(env, "unmatched attempt to enable preemption (kernel function %s)\n", meta->func_name);
		return -EINVAL;
	}
	return 0;
}

/* R0 after a call that returns a pointer. */
static int set_kfunc_ptr_ret(struct bpf_verifier_env *env, struct bpf_kfunc_call_arg_meta *meta,
			     const struct btf_type *t, int insn_idx)
{
	struct bpf_reg_state *regs = cur_regs(env);
	const struct btf_type *ptr_type;
	u32 ptr_type_id;

	ptr_type = btf_type_skip_modifiers(meta->btf, t->type, &ptr_type_id);
	if (btf_type_is_void(ptr_type)) {
		/* An address the program may only hold as a number. */
		mark_reg_unknown(env, regs, BPF_REG_0);
		mark_btf_func_reg_size(env, BPF_REG_0, sizeof(u64));
		return 0;
	}
	// Clears what R0 was known to hold and sets its offset to zero before the pointer type is put
	// on; a stale range or id would otherwise stick to the new pointer.
	mark_reg_known_zero(env, regs, BPF_REG_0);
	if (btf_type_is_struct(ptr_type)) {
		regs[BPF_REG_0].type = PTR_TO_BTF_ID;
		regs[BPF_REG_0].btf = meta->btf;
		regs[BPF_REG_0].btf_id = ptr_type_id;
	} else {
		const char *ptr_type_name = btf_name_by_offset(meta->btf, ptr_type->name_off);

		// A size taken from a buffer-size argument wins. Without one the pointee's own size is
		// used and the memory is read-only; if that size cannot be found either, the call is
		// refused.
		if (!meta->r0_size) {
			u32 sz = 0;

			if (!IS_ERR(btf_resolve_size(meta->btf, ptr_type, &sz))) {
				meta->r0_size = sz;
				meta->r0_rdonly = true;
			}
		}
		if (!meta->r0_size) {
			verbose(env, "kernel function %s returns pointer type %s %s is not supported\n",
				meta->func_name, btf_type_str(ptr_type), ptr_type_name);
			return -EINVAL;
		}
		regs[BPF_REG_0].type = PTR_TO_MEM | (meta->r0_rdonly ? MEM_RDONLY : 0);
		regs[BPF_REG_0].mem_size = (u32)meta->r0_size;
		// Ties the memory to the referenced argument, if there was one, so that releasing the
		// object also ends the use of this pointer.
		regs[BPF_REG_0].ref_obj_id = meta->ref_obj_id;
	}
	// The id links copies of the result, so that a null test on one of them settles the others.
	if (meta->kfunc_flags & KF_RET_NULL) {
		regs[BPF_REG_0].type |= PTR_MAYBE_NULL;
		regs[BPF_REG_0].id = ++env->id_gen;
	}
	mark_btf_func_reg_size(env, BPF_REG_0, sizeof(u64));
	if (meta->kfunc_flags & KF_ACQUIRE) {
		int id = acquire_reference_state(env, insn_idx);

		if (id < 0)
			return id;
		// For a result that may be null, the id is replaced by the reference's own number. The
		// null test then identifies the reference as well, which lets the null branch drop a
		// reference it never received.
		if (meta->kfunc_flags & KF_RET_NULL)
			regs[BPF_REG_0].id = (u32)id;
		regs[BPF_REG_0].ref_obj_id = (u32)id;
	}
	return 0;
}

// Simulates one call: resolve the function, test whether this program may call it, check the
// arguments and the lock sections, release what the call gives up, clear the caller-saved
// registers, and finally describe R0. The argument checks must come before the clearing because
// they read R1 to R5.
extern "C" int check_kfunc_call(struct bpf_verifier_env *env, struct bpf_insn *insn, int *insn_idx_p)
{
	struct bpf_reg_state *regs = cur_regs(env);
	struct bpf_kfunc_call_arg_meta meta = {};
	const char *func_name = nullptr;
	const struct btf_type *t;
	int err, insn_idx = *insn_idx_p;

	/* Rejected by the fix-ups if dead-code removal leaves it. */
	if (!insn->imm)
		return 0;
	err = fetch_kfunc_meta(env, insn, &meta, &func_name);
	// Only this error is reported by name here; by then the name has been filled in.
	if (err == -EACCES && func_name)
		verbose(env, "calling kernel function %s is not allowed\n", func_name);
	if (err)
		return err;
	if ((meta.kfunc_flags & KF_DESTRUCTIVE) && !capable(CAP_SYS_BOOT)) {
		verbose(env, "destructive kfunc calls require CAP_SYS_BOOT capability\n");
		return -EACCES;
	}
	if ((meta.kfunc_flags & KF_SLEEPABLE) && !env->prog->sleepable) {
		verbose(env, "program must be sleepable to call sleepable kfunc %s\n", meta.func_name);
		return -EACCES;
	}
	if ((meta.kfunc_flags & KF_UNCHECKED_FLAGS) ||
	    (meta.btf == bpf_get_btf_vmkorvu() && is_special_kfunc(meta.func_name))) {
		verbose(env, "kernel function %s: iterator and special kfuncs are not supported yet\n", meta.func_name);
		return -EINVAL;
	}
	err = check_kfunc_args(env, &meta);
	if (err)
		return err;
	err = check_kfunc_sections(env, &meta);
	if (err)
		return err;
	// Done before the registers are cleared, since the reference id is read from the argument's
	// register.
	if (meta.release_regno) {
		err = release_reference(env, regs[meta.release_regno].ref_obj_id);
		if (err) {
			verbose(env, "kfunc %s#%d reference has not been acquired before\n", meta.func_name, meta.func_id);
			return err;
		}
	}
	clear_caller_saved_regs(env, regs);
	t = btf_type_skip_modifiers(meta.btf, meta.func_proto->type, nullptr);
	// The caller has to be able to hold and later release what it acquired, so an acquiring
	// function must return a pointer to a struct. Anything else is refused before a reference is
	// created.
	if ((meta.kfunc_flags & KF_ACQUIRE) &&
	    !(btf_type_is_ptr(t) && btf_type_is_struct(btf_type_skip_modifiers(meta.btf, t->type, nullptr)))) {
		verbose(env, "acquire kernel function does not return PTR_TO_BTF_ID\n");
		return -EINVAL;
	}
	if (btf_type_is_scalar(t)) {
		mark_reg_unknown(env, regs, BPF_REG_0);
		mark_btf_func_reg_size(env, BPF_REG_0, t->size);
	} else if (is_kfunc_named(&meta, "bpf_rdonly_cast")) {
		/* Any address, read as the struct the constant names: loads
		 * through it are guarded, stores refused. */
		const struct btf_type *ret_t = meta.arg_constant.value <= U32_MAX
						       ? btf_type_by_id(meta.btf, (u32)meta.arg_constant.value)
						       : nullptr;

		// An id above U32_MAX is treated as no type at all. Cut to 32 bits, 0x100000005 would have
		// named type 5.
		if (!meta.arg_constant.found || !ret_t || !btf_type_is_struct(ret_t)) {
			verbose(env, "kfunc bpf_rdonly_cast type ID argument must be of a struct\n");
			return -EINVAL;
		}
		mark_reg_known_zero(env, regs, BPF_REG_0);
		regs[BPF_REG_0].type = (u32)PTR_TO_BTF_ID | PTR_UNTRUSTED;
		regs[BPF_REG_0].btf = meta.btf;
		regs[BPF_REG_0].btf_id = (u32)meta.arg_constant.value;
		mark_btf_func_reg_size(env, BPF_REG_0, sizeof(u64));
	} else if (is_kfunc_named(&meta, "bpf_dynptr_slice") || is_kfunc_named(&meta, "bpf_dynptr_slice_rdwr")) {
		/* Bytes of the window, or the buffer they were copied into:
		 * gone with the dynamic pointer (and with its ring-buffer
		 * record), read-only unless asked for writing. */
		if (!meta.arg_constant.found || !meta.initialized_dynptr.id) {
			verbose(env, "verifier internal error: bpf_dynptr_slice(_rdwr) no constant size\n");
			return -EFAULT;
		}
		mark_reg_known_zero(env, regs, BPF_REG_0);
		regs[BPF_REG_0].type = (u32)PTR_TO_MEM | PTR_MAYBE_NULL;
		if (is_kfunc_named(&meta, "bpf_dynptr_slice"))
			regs[BPF_REG_0].type |= MEM_RDONLY;
		regs[BPF_REG_0].mem_size = (u32)meta.arg_constant.value;
		// Two ties are recorded: the dynamic pointer's id ends the slice when that pointer goes,
		// and the reference id ends it when the underlying record is released.
		regs[BPF_REG_0].dynptr_id = meta.initialized_dynptr.id;
		regs[BPF_REG_0].ref_obj_id = meta.initialized_dynptr.ref_obj_id;
		regs[BPF_REG_0].id = ++env->id_gen;
		mark_btf_func_reg_size(env, BPF_REG_0, sizeof(u64));
	} else if (btf_type_is_ptr(t)) {
		err = set_kfunc_ptr_ret(env, &meta, t, insn_idx);
		if (err)
			return err;
	} else if (!btf_type_is_void(t)) {
		verbose(env, "kernel function %s: aggregate returns are not supported\n", meta.func_name);
		return -EINVAL;
	}
	// Comes last because the iterator step works on the state after the call, with R0 already
	// described as a pointer that may be null.
	if (meta.kfunc_flags & KF_ITER_NEXT)
		return process_iter_next_call(env, insn_idx, &meta);
	return 0;
}

// Tells whether the current function is a callback started by one of the tree functions. The
// answer comes from the call instruction recorded in the callback's frame. The main program and
// plain calls give false, and so does a call whose function cannot be resolved.
extern "C" bool in_rbtree_lock_required_cb(struct bpf_verifier_env *env)
{
	struct bpf_verifier_state *st = env->cur_state;
	const struct bpf_func_state *callee;
	struct bpf_kfunc_call_arg_meta meta;
	const struct bpf_insn *call;
	const char *name = nullptr;

	if (!st->curframe)
		return false;
	callee = st->frame[st->curframe];
	if (!callee->in_callback_fn)
		return false;
	call = &env->prog->insnsi[callee->callsite];
	if (!bpf_pseudo_kfunc_call(call) || fetch_kfunc_meta(env, call, &meta, &name))
		return false;
	/* The tree's comparison callback runs with the tree's lock held by
	 * the call that runs it. */
	return is_kfunc_named(&meta, "bpf_rbtree_add_impl") || is_kfunc_named(&meta, "bpf_rbtree_remove") ||
	       is_kfunc_named(&meta, "bpf_rbtree_first");
}

// Reports which registers a call uses, one bit per register. A function with two arguments and a
// result gives 7, for R0, R1 and R2; without a result it gives 6. mask and can_inline are written
// only on success.
int kfunc_fastcall_clobbers(struct bpf_verifier_env *env, const struct bpf_insn *insn, u32 *mask, bool *can_inline)
{
	struct bpf_kfunc_call_arg_meta meta;
	const char *name = nullptr;
	int err = fetch_kfunc_meta(env, insn, &meta, &name);

	if (err)
		return err;
	*mask = meta.func_proto->type ? 1u << BPF_REG_0 : 0;
	// The bit number follows the argument's position, so the first argument sets the bit of R1.
	for (u32 i = 0; i < btf_type_vlen(meta.func_proto); i++)
		*mask |= 1u << (BPF_REG_1 + i);
	/* The rewrite makes these two a move of R1 into R0. */
	*can_inline = is_kfunc_named(&meta, "bpf_cast_to_kern_ctx") || is_kfunc_named(&meta, "bpf_rdonly_cast");
	return 0;
}

// Looks at the function's flags and not at its name, so every permitted function flagged
// KF_ITER_NEXT qualifies. A call that cannot be resolved or is not permitted gives false and no
// error.
extern "C" bool is_iter_next_kfunc_insn(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	struct bpf_kfunc_call_arg_meta meta;
	const char *name = nullptr;

	if (!bpf_pseudo_kfunc_call(insn) || fetch_kfunc_meta(env, insn, &meta, &name))
		return false;
	return meta.kfunc_flags & KF_ITER_NEXT;
}
