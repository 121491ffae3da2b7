/* The kernel functions a program calls. Each distinct function, named by
 * its BTF id and the index of the BTF that describes it (0: the image's
 * own), gets one descriptor with its address, the call immediate the JIT
 * will use and its argument model; BTF objects of modules named through
 * the load's descriptor array are held in a second table. Both tables
 * hang off the program and are kept sorted so lookups can bisect. */
#include "verifier_internal.h"

#include <korvu/bpf.h>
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

#define MAX_KFUNC_DESCS 256
#define MAX_KFUNC_BTFS 256
#define MAX_KFUNC_ARGS 5

struct bpf_kfunc_desc {
	struct btf_func_model func_model;
	u32 func_id;
	s32 imm;
	u16 offset;
	unsigned long addr;
};

struct bpf_kfunc_desc_tab {
	struct bpf_kfunc_desc descs[MAX_KFUNC_DESCS];
	u32 nr_descs;
};

struct bpf_kfunc_btf {
	struct btf *btf;
	struct module *module;
	u16 offset;
};

struct bpf_kfunc_btf_tab {
	struct bpf_kfunc_btf descs[MAX_KFUNC_BTFS];
	u32 nr_descs;
};

static int kfunc_desc_cmp_by_id_off(const void *a, const void *b)
{
	const struct bpf_kfunc_desc *d0 = (const struct bpf_kfunc_desc *)a;
	const struct bpf_kfunc_desc *d1 = (const struct bpf_kfunc_desc *)b;

	/* Unsigned differences taken as int: both fields are below 2^31
	 * apart for any real BTF, and equal keys give 0 either way. */
	if (d0->func_id != d1->func_id)
		return (int)(d0->func_id - d1->func_id);
	return (int)d0->offset - (int)d1->offset;
}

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

extern "C" int bpf_get_kfunc_addr(const struct bpf_prog *prog, u32 func_id, u16 btf_fd_idx, u8 **func_addr)
{
	const struct bpf_kfunc_desc *desc = find_kfunc_desc(prog, func_id, btf_fd_idx);

	if (!desc)
		return -EFAULT;
	*func_addr = (u8 *)desc->addr;
	return 0;
}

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
	if (tab->nr_descs == MAX_KFUNC_BTFS) {
		verbose(env, "too many different module BTFs\n");
		return (struct btf *)ERR_PTR(-E2BIG);
	}
	if (bpfptr_is_null(env->fd_array)) {
		verbose(env, "kfunc offset > 0 without fd_array is invalid\n");
		return (struct btf *)ERR_PTR(-EPROTO);
	}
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
	b = &tab->descs[tab->nr_descs++];
	b->btf = btf;
	b->module = nullptr;
	b->offset = (u16)offset;
	sort(tab->descs, tab->nr_descs, sizeof(tab->descs[0]), kfunc_btf_cmp_by_off, nullptr);
	return btf;
}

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
		aux->kfunc_tab = tab;
	}
	/* Kept for the dead-code pass: rejected later if it survives. */
	if (!func_id && !offset)
		return 0;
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
	if (bpf_jit_supports_far_kfunc_call()) {
		call_imm = func_id;
	} else {
		call_imm = (s64)(addr - (unsigned long)(void *)__bpf_call_base);
		if (call_imm != (s32)call_imm) {
			verbose(env, "address of kernel function %s is out of range\n", func_name);
			return -EINVAL;
		}
	}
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
	sort(tab->descs, tab->nr_descs, sizeof(tab->descs[0]), kfunc_desc_cmp_by_id_off, nullptr);
	return 0;
}

/* The call as it runs: the immediate becomes the function's distance
 * from the call base, the form every call the JIT emits takes, unless
 * the JIT reaches functions by their BTF id. */
extern "C" int fixup_kfunc_call(struct bpf_verifier_env *env, struct bpf_insn *insn)
{
	const struct bpf_kfunc_desc *desc;

	if (!insn->imm) {
		verbose(env, "invalid kernel function call not eliminated in verifier pass\n");
		return -EINVAL;
	}
	desc = find_kfunc_desc(env->prog, (u32)insn->imm, (u16)insn->off);
	if (!desc) {
		verbose(env, "verifier internal error: kernel function descriptor not found for func_id %u\n",
			(u32)insn->imm);
		return -EFAULT;
	}
	if (!bpf_jit_supports_far_kfunc_call())
		insn->imm = desc->imm;
	return 0;
}

/* Once the immediates are final the JIT finds a call's model by them. */
extern "C" void sort_kfunc_descs_by_imm_off(struct bpf_prog *prog)
{
	struct bpf_kfunc_desc_tab *tab = (struct bpf_kfunc_desc_tab *)prog->aux->kfunc_tab;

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

/* Flags that speak of pointers passed or returned: the calls that carry
 * them are refused until pointer arguments are checked. */
#define KF_POINTER_FLAGS                                                                                       \
	(KF_ACQUIRE | KF_RELEASE | KF_RET_NULL | KF_ITER_NEW | KF_ITER_NEXT | KF_ITER_DESTROY | KF_RCU_PROTECTED)

struct kfunc_call {
	struct btf *btf;
	u32 func_id;
	u32 flags;
	const struct btf_type *func_proto;
	const char *func_name;
};

static int fetch_kfunc_meta(struct bpf_verifier_env *env, const struct bpf_insn *insn, struct kfunc_call *meta)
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
	meta->func_name = btf_name_by_offset(desc_btf, func->name_off);
	flags = btf_kfunc_id_set_contains(desc_btf, (u32)insn->imm, env->prog);
	if (!flags)
		return -EACCES;
	meta->btf = desc_btf;
	meta->func_id = (u32)insn->imm;
	meta->flags = *flags;
	meta->func_proto = btf_type_by_id(desc_btf, func->type);
	return 0;
}

static bool arg_has_suffix(const struct btf *btf, const struct btf_param *arg, const char *suffix)
{
	const char *name = btf_name_by_offset(btf, arg->name_off);
	size_t len = name ? strlen(name) : 0, slen = strlen(suffix);

	return len > slen && !strcmp(name + len - slen, suffix);
}

static int check_kfunc_args(struct bpf_verifier_env *env, const struct kfunc_call *meta)
{
	const struct btf_param *args = btf_type_params(meta->func_proto);
	u32 nargs = btf_type_vlen(meta->func_proto);
	struct bpf_reg_state *regs = cur_regs(env);

	if (nargs > MAX_KFUNC_ARGS) {
		verbose(env, "Function %s has %d > %d args\n", meta->func_name, nargs, MAX_KFUNC_ARGS);
		return -EINVAL;
	}
	for (u32 i = 0; i < nargs; i++) {
		u32 regno = i + 1;
		const struct btf_type *t = btf_type_skip_modifiers(meta->btf, args[i].type, nullptr);
		int err;

		if (arg_has_suffix(meta->btf, &args[i], "__ign"))
			continue;
		err = check_reg_arg(env, regno, SRC_OP);
		if (err)
			return err;
		if (btf_type_is_int(t) || btf_type_is_enum(t)) {
			if (regs[regno].type != SCALAR_VALUE) {
				verbose(env, "R%d is not a scalar\n", regno);
				return -EINVAL;
			}
			if (arg_has_suffix(meta->btf, &args[i], "__k")) {
				if (!tnum_is_const(regs[regno].var_off)) {
					verbose(env, "R%d must be a known constant\n", regno);
					return -EINVAL;
				}
				err = mark_chain_precision(env, (int)regno);
				if (err)
					return err;
			}
			continue;
		}
		if (btf_type_is_ptr(t)) {
			verbose(env, "kernel function %s arg#%d: pointer arguments are not supported yet\n",
				meta->func_name, i);
			return -EINVAL;
		}
		verbose(env, "Unrecognized arg#%d type %s\n", i, btf_type_str(t));
		return -EINVAL;
	}
	return 0;
}

extern "C" int check_kfunc_call(struct bpf_verifier_env *env, struct bpf_insn *insn, int *insn_idx_p)
{
	struct bpf_reg_state *regs = cur_regs(env);
	struct kfunc_call meta = {};
	const struct btf_type *t;
	int err;

	/* Rejected by the fix-ups if dead-code removal leaves it. */
	if (!insn->imm)
		return 0;
	err = fetch_kfunc_meta(env, insn, &meta);
	if (err == -EACCES && meta.func_name)
		verbose(env, "calling kernel function %s is not allowed\n", meta.func_name);
	if (err)
		return err;
	if ((meta.flags & KF_DESTRUCTIVE) && !capable(CAP_SYS_BOOT)) {
		verbose(env, "destructive kfunc calls require CAP_SYS_BOOT capability\n");
		return -EACCES;
	}
	if ((meta.flags & KF_SLEEPABLE) && !env->prog->sleepable) {
		verbose(env, "program must be sleepable to call sleepable kfunc %s\n", meta.func_name);
		return -EACCES;
	}
	if (meta.flags & KF_POINTER_FLAGS) {
		verbose(env, "kernel function %s: reference and iterator kfuncs are not supported yet\n",
			meta.func_name);
		return -EINVAL;
	}
	err = check_kfunc_args(env, &meta);
	if (err)
		return err;
	t = btf_type_skip_modifiers(meta.btf, meta.func_proto->type, nullptr);
	if (t && !btf_type_is_void(t) && !btf_type_is_int(t) && !btf_type_is_enum(t)) {
		verbose(env, "kernel function %s: pointer and aggregate returns are not supported yet\n",
			meta.func_name);
		return -EINVAL;
	}
	clear_caller_saved_regs(env, regs);
	if (t && !btf_type_is_void(t)) {
		mark_reg_unknown(env, regs, BPF_REG_0);
		/* A narrower result leaves the upper half for zero extension. */
		regs[BPF_REG_0].subreg_def = t->size == 8 ? 0 : env->insn_idx + 1;
	}
	return 0;
}
