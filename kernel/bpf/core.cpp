/* The BPF program record: allocation, growth, the code fingerprint and the
 * deferred release; the accepted opcode set; runtime selection with the
 * map-owner test for tail calls; constant blinding; the JIT's memory and
 * call-target services; and instruction patching with the adjustment of
 * every relative reference.
 *
 * A record is written only by the thread that loads it until
 * bpf_prog_select_runtime makes an interpreted record read-only; it is
 * then read by any number of processors and freed from a work item after
 * its last reference is gone. */
#include <crypto/sha1.h>
#include <crypto/utils.h>
#include <korvu/bpf-cgroup.h>
#include <korvu/bpf.h>
#include <korvu/bpf_trampoline.h>
#include <korvu/bpf_insn.h>
#include <korvu/bpf_mem_alloc.h>
#include <korvu/btf.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/filter.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/module.h>
#include <korvu/percpu.h>
#include <korvu/random.h>
#include <korvu/sched/clock.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/vmalloc.h>
#include <korvu/workqueue.h>

#include "core_internal.h"

extern "C" {

int bpf_jit_enable = 1;
int bpf_jit_harden;
int bpf_jit_kallsyms = 1;
long bpf_jit_limit;
long bpf_jit_limit_max;
static atomic_long_t bpf_jit_current;

struct bpf_mem_alloc bpf_global_ma;
bool bpf_global_ma_set;

} // extern "C"

/* ---- the accepted opcode set ---- */

static constexpr bool public_code(unsigned int code)
{
	switch (code) {
	/* ld: the 64-bit immediate and the packet loads. */
	case 0x18:
	case 0x20:
	case 0x28:
	case 0x30:
	case 0x40:
	case 0x48:
	case 0x50:
	/* ldx, plain and sign-extending. */
	case 0x61:
	case 0x69:
	case 0x71:
	case 0x79:
	case 0x81:
	case 0x89:
	case 0x91:
	/* st and stx, with the two atomic sizes. */
	case 0x62:
	case 0x6a:
	case 0x72:
	case 0x7a:
	case 0x63:
	case 0x6b:
	case 0x73:
	case 0x7b:
	case 0xc3:
	case 0xdb:
	/* jmp: always, the conditions, call, exit and the pseudo-jump. */
	case 0x05:
	case 0x85:
	case 0x95:
	case 0xe5:
	/* jmp32: always by the immediate. */
	case 0x06:
		return true;
	}
	unsigned int cls = code & 7, op = code & 0xf0, src = code & 0x08;

	if (cls == BPF_ALU || cls == BPF_ALU64) {
		if (op == BPF_NEG)
			return src == 0;
		if (op == BPF_END)
			return cls == BPF_ALU || src == 0;
		return op <= BPF_END;
	}
	if (cls == BPF_JMP || cls == BPF_JMP32) {
		switch (op) {
		case BPF_JEQ:
		case BPF_JGT:
		case BPF_JGE:
		case BPF_JSET:
		case BPF_JNE:
		case BPF_JSGT:
		case BPF_JSGE:
		case BPF_JLT:
		case BPF_JLE:
		case BPF_JSLT:
		case BPF_JSLE:
			return true;
		}
	}
	return false;
}

struct insn_table {
	bool ok[256];
};

static constexpr insn_table make_public_insntable()
{
	insn_table t = {};

	for (unsigned int c = 0; c < 256; c++)
		t.ok[c] = public_code(c);
	return t;
}

static constexpr insn_table public_insntable = make_public_insntable();

static constexpr unsigned int count_public(void)
{
	unsigned int n = 0;

	for (unsigned int c = 0; c < 256; c++)
		n += public_insntable.ok[c];
	return n;
}
static_assert(count_public() == 126, "a loaded program may use exactly 126 opcodes");

extern "C" bool bpf_opcode_in_insntable(u8 code) { return public_insntable.ok[code]; }

/* ---- the record ---- */

static gfp_t bpf_memcg_flags(gfp_t flags)
{
	/* No memory cgroup accounts BPF memory in this build. */
	return flags;
}

extern "C" struct bpf_prog *bpf_prog_alloc_no_stats(unsigned int size, gfp_t gfp_extra_flags)
{
	gfp_t gfp_flags = bpf_memcg_flags(GFP_KERNEL | __GFP_ZERO | gfp_extra_flags);
	struct bpf_prog_aux *aux;
	struct bpf_prog *fp;

	size = round_up(size, PAGE_SIZE);
	fp = (struct bpf_prog *)bpf_vm_alloc(size, gfp_flags, NUMA_NO_NODE, false);
	if (!fp)
		return nullptr;
	aux = (struct bpf_prog_aux *)kzalloc(sizeof(*aux), gfp_flags);
	if (!aux) {
		bpf_vm_free(fp);
		return nullptr;
	}
	fp->active = (int __percpu *)__alloc_percpu_gfp(4, 4, gfp_flags);
	if (!fp->active) {
		kfree(aux);
		bpf_vm_free(fp);
		return nullptr;
	}

	fp->pages = (u16)(size / PAGE_SIZE);
	fp->aux = aux;
	aux->prog = fp;
	fp->jit_requested = bpf_jit_enable != 0;
	/* The token is not set yet, so the creating task's own privileges
	 * decide at hardening level 1. */
	if (fp->jit_requested && bpf_jit_harden)
		fp->blinding_requested = bpf_jit_harden != 1 || !bpf_token_capable(nullptr, CAP_BPF);

	aux->cgroup_atype = -1;
	INIT_LIST_HEAD(&aux->ksym.lnode);
	mutex_init(&aux->used_maps_mutex);
	mutex_init(&aux->ext_mutex);
	mutex_init(&aux->dst_mutex);
	return fp;
}

extern "C" struct bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags)
{
	gfp_t gfp_flags = bpf_memcg_flags(GFP_KERNEL | __GFP_ZERO | gfp_extra_flags);
	struct bpf_prog *prog;

	prog = bpf_prog_alloc_no_stats(size, gfp_extra_flags);
	if (!prog)
		return nullptr;
	prog->stats = (struct bpf_prog_stats __percpu *)__alloc_percpu_gfp(sizeof(struct bpf_prog_stats), 16,
									    gfp_flags);
	if (!prog->stats) {
		free_percpu(prog->active);
		kfree(prog->aux);
		bpf_vm_free(prog);
		return nullptr;
	}
	return prog;
}

extern "C" struct bpf_prog *bpf_prog_realloc(struct bpf_prog *fp_old, unsigned int size, gfp_t gfp_extra_flags)
{
	gfp_t gfp_flags = bpf_memcg_flags(GFP_KERNEL | __GFP_ZERO | gfp_extra_flags);
	struct bpf_prog *fp;
	u32 pages;

	size = round_up(size, PAGE_SIZE);
	pages = size / PAGE_SIZE;
	/* Records never shrink. */
	if (pages <= fp_old->pages)
		return fp_old;

	fp = (struct bpf_prog *)bpf_vm_alloc(size, gfp_flags, NUMA_NO_NODE, false);
	if (!fp)
		return nullptr;
	memcpy(fp, fp_old, fp_old->pages * PAGE_SIZE);
	fp->pages = (u16)pages;
	fp->aux->prog = fp;

	/* The old block goes alone: the new record owns what it shared. */
	fp_old->aux = nullptr;
	fp_old->stats = nullptr;
	fp_old->active = nullptr;
	__bpf_prog_free(fp_old);
	return fp;
}

extern "C" void __bpf_prog_free(struct bpf_prog *fp)
{
	if (fp->aux) {
		kfree(fp->aux->poke_tab);
		kfree(fp->aux);
	}
	free_percpu(fp->stats);
	free_percpu(fp->active);
	/* An interpreted record was made read-only; the allocator gets the
	 * pages back writable. */
	bpf_vm_set_rw(fp, fp->pages);
	bpf_vm_free(fp);
}

extern "C" void __bpf_free_used_maps(struct bpf_prog_aux *aux, struct bpf_map **used_maps, u32 len)
{
	for (u32 i = 0; i < len; i++) {
		struct bpf_map *map = used_maps[i];

		if (map->ops->map_poke_untrack)
			map->ops->map_poke_untrack(map, aux);
		if (aux->prog->sleepable)
			atomic64_dec(&map->sleepable_refcnt);
		bpf_map_put(map);
	}
}

extern "C" void __bpf_free_used_btfs(struct btf_mod_pair *used_btfs, u32 len)
{
	for (u32 i = 0; i < len; i++) {
		if (used_btfs[i].module)
			module_put(used_btfs[i].module);
		btf_put(used_btfs[i].btf);
	}
}

static void bpf_prog_free_deferred(struct work_struct *work)
{
	struct bpf_prog_aux *aux = container_of(work, struct bpf_prog_aux, work);

	bpf_free_kfunc_btf_tab((struct bpf_kfunc_btf_tab *)aux->kfunc_btf_tab);
	aux->kfunc_btf_tab = nullptr;
	/* A group's security-hook shim gives its slot back. */
	if (aux->cgroup_atype != CGROUP_BPF_ATTACH_TYPE_INVALID)
		bpf_cgroup_atype_put(aux->cgroup_atype);
	__bpf_free_used_maps(aux, aux->used_maps, aux->used_map_cnt);
	kfree(aux->used_maps);
	__bpf_free_used_btfs(aux->used_btfs, aux->used_btf_cnt);
	kfree(aux->used_btfs);
	if (aux->dst_trampoline)
		bpf_trampoline_put((struct bpf_trampoline *)aux->dst_trampoline);

	if (aux->real_func_cnt) {
		/* The main record's code belonged to its first subprogram. */
		for (u32 i = 0; i < aux->real_func_cnt; i++) {
			aux->func[i]->aux->poke_tab = nullptr;
			bpf_jit_free(aux->func[i]);
		}
		kfree(aux->func);
		__bpf_prog_free(aux->prog);
	} else {
		bpf_jit_free(aux->prog);
	}
}

extern "C" void bpf_prog_free(struct bpf_prog *fp)
{
	struct bpf_prog_aux *aux = fp->aux;

	if (aux->dst_prog)
		bpf_prog_put(aux->dst_prog);
	bpf_token_put(aux->token);
	INIT_WORK(&aux->work, bpf_prog_free_deferred);
	schedule_work(&aux->work);
}

/* ---- records of a newer caller ---- */

/* A caller's record may be longer than the kernel's when its extra bytes
 * are zero. */
extern "C" int bpf_check_uarg_tail_zero(bpfptr_t uaddr, size_t expected_size, size_t actual_size)
{
	int res;

	if (unlikely(actual_size > PAGE_SIZE))
		return -E2BIG;
	if (actual_size <= expected_size)
		return 0;
	if (uaddr.is_kernel)
		return memchr_inv((const char *)uaddr.kernel + expected_size, 0, actual_size - expected_size) ? -E2BIG : 0;
	res = check_zeroed_user((const char __user *)uaddr.user + expected_size, actual_size - expected_size);
	if (res < 0)
		return res;
	return res ? 0 : -E2BIG;
}

/* ---- the fingerprint ---- */

extern "C" int bpf_prog_calc_tag(struct bpf_prog *fp)
{
	u32 raw_size = round_up(fp->len * 8 + 9, SHA1_BLOCK_SIZE);
	u32 digest[SHA1_DIGEST_WORDS], ws[SHA1_WORKSPACE_WORDS];
	struct bpf_insn *dst;
	bool was_ld_map = false;
	u8 *raw;

	raw = (u8 *)bpf_vm_alloc(raw_size, GFP_KERNEL, NUMA_NO_NODE, false);
	if (!raw)
		return -ENOMEM;

	/* Map descriptors are the loader's, not the code's: they are left
	 * out of the fingerprint. */
	dst = (struct bpf_insn *)raw;
	for (u32 i = 0; i < fp->len; i++) {
		dst[i] = fp->insnsi[i];
		if (!was_ld_map && dst[i].code == (BPF_LD | BPF_IMM | BPF_DW) &&
		    (dst[i].src_reg == BPF_PSEUDO_MAP_FD || dst[i].src_reg == BPF_PSEUDO_MAP_VALUE)) {
			was_ld_map = true;
			dst[i].imm = 0;
		} else if (was_ld_map && dst[i].code == 0 && dst[i].dst_reg == 0 && dst[i].src_reg == 0 &&
			   dst[i].off == 0) {
			was_ld_map = false;
			dst[i].imm = 0;
		} else {
			was_ld_map = false;
		}
	}

	u32 psize = fp->len * 8;
	u64 bits = (u64)psize * 8;

	raw[psize] = 0x80;
	for (int b = 0; b < 8; b++)
		raw[raw_size - 1 - b] = (u8)(bits >> (8 * b));

	sha1_init(digest);
	for (u32 off = 0; off < raw_size; off += SHA1_BLOCK_SIZE)
		sha1_transform(digest, (const char *)raw + off, ws);
	memzero_explicit(ws, sizeof(ws));

	for (int w = 0; w < 2; w++)
		for (int b = 0; b < 4; b++)
			fp->tag[w * 4 + b] = (u8)(digest[w] >> (24 - 8 * b));
	bpf_vm_free(raw);
	return 0;
}

/* ---- the global memory allocator ---- */

static int __init bpf_global_ma_init(void)
{
	int ret = bpf_mem_alloc_init(&bpf_global_ma, 0, false);

	bpf_global_ma_set = !ret;
	return ret;
}
late_initcall(bpf_global_ma_init);

/* ---- the JIT's memory ---- */

static int __init bpf_jit_charge_init(void)
{
	bpf_jit_limit_max = (long)bpf_jit_alloc_exec_limit();
	u64 half = round_up((u64)bpf_jit_limit_max >> 1, PAGE_SIZE);

	bpf_jit_limit = half > (u64)LONG_MAX ? LONG_MAX : (long)half;
	return 0;
}
pure_initcall(bpf_jit_charge_init);

extern "C" {

u64 bpf_jit_alloc_exec_limit(void) { return 0x3f000000ULL; }

int bpf_jit_charge_modmem(u32 size)
{
	/* Loaders with CAP_BPF or CAP_SYS_ADMIN may go over the limit. */
	if (atomic_long_add_return(size, &bpf_jit_current) > READ_ONCE(bpf_jit_limit)) {
		if (!capable(CAP_BPF) && !capable(CAP_SYS_ADMIN)) {
			atomic_long_sub(size, &bpf_jit_current);
			return -EPERM;
		}
	}
	return 0;
}

void bpf_jit_uncharge_modmem(u32 size) { atomic_long_sub(size, &bpf_jit_current); }

/* Capability answers that stand for every JIT of this system. */
bool bpf_jit_needs_zext(void) { return false; }
bool bpf_jit_bypass_spec_v1(void) { return false; }
bool bpf_jit_bypass_spec_v4(void) { return false; }
bool bpf_jit_inlines_helper_call(s32 imm) { return false; }
bool bpf_jit_supports_far_kfunc_call(void) { return false; }
bool bpf_jit_supports_private_stack(void) { return false; }
/* Classic filters are always converted to BPF. */
void bpf_jit_compile(struct bpf_prog *prog) {}

} // extern "C"

/* ---- line information of generated code ---- */

extern "C" int bpf_prog_alloc_jited_linfo(struct bpf_prog *prog)
{
	if (!prog->aux->nr_linfo || !prog->jit_requested)
		return 0;
	prog->aux->jited_linfo =
		(void **)kvcalloc(prog->aux->nr_linfo, sizeof(*prog->aux->jited_linfo),
				  bpf_memcg_flags(GFP_KERNEL | __GFP_NOWARN));
	return prog->aux->jited_linfo ? 0 : -ENOMEM;
}

extern "C" void bpf_prog_jit_attempt_done(struct bpf_prog *prog)
{
	if (prog->aux->jited_linfo && (!prog->jited || !prog->aux->jited_linfo[0])) {
		kvfree(prog->aux->jited_linfo);
		prog->aux->jited_linfo = nullptr;
	}
	kfree(prog->aux->kfunc_tab);
	prog->aux->kfunc_tab = nullptr;
}

extern "C" void bpf_prog_fill_jited_linfo(struct bpf_prog *prog, const u32 *insn_to_jit_off)
{
	struct bpf_prog_aux *aux = prog->aux;

	if (!aux->jited_linfo || aux->func_idx > aux->func_cnt)
		return;
	const struct bpf_line_info *linfo = aux->linfo + aux->linfo_idx;
	void **jited_linfo = aux->jited_linfo + aux->linfo_idx;
	u32 nr = aux->nr_linfo - aux->linfo_idx;
	u32 insn_start = linfo[0].insn_off;
	u32 insn_end = insn_start + prog->len;

	jited_linfo[0] = (void *)prog->bpf_func;
	for (u32 i = 1; i < nr && linfo[i].insn_off < insn_end; i++)
		jited_linfo[i] = (char *)(void *)prog->bpf_func + insn_to_jit_off[linfo[i].insn_off - insn_start - 1];
}

/* ---- runtime selection ---- */

static bool bpf_prog_has_kfunc_call(const struct bpf_prog *prog) { return prog->aux->kfunc_tab != nullptr; }

static bool __bpf_prog_map_compatible(struct bpf_map *map, const struct bpf_prog *fp)
{
	enum bpf_prog_type prog_type = fp->type;
	struct bpf_prog_aux *aux = fp->aux;
	struct bpf_map_owner *owner;
	bool ret = false;

	if (fp->kprobe_override)
		return false;
	if (prog_type == BPF_PROG_TYPE_EXT && aux->saved_dst_prog_type)
		prog_type = aux->saved_dst_prog_type;

	spin_lock(&map->owner_lock);
	owner = map->owner;
	if (!owner) {
		owner = (struct bpf_map_owner *)kzalloc(sizeof(*owner), GFP_ATOMIC);
		if (owner) {
			owner->type = prog_type;
			owner->jited = fp->jited;
			owner->xdp_has_frags = aux->xdp_has_frags;
			owner->expected_attach_type = fp->expected_attach_type;
			owner->attach_func_proto = aux->attach_func_proto;
			for (int i = 0; i < 2; i++)
				owner->storage_cookie[i] = aux->cgroup_storage[i] ? aux->cgroup_storage[i]->cookie : 0;
			map->owner = owner;
			ret = true;
		}
		goto out;
	}
	ret = owner->type == prog_type && owner->jited == fp->jited && owner->xdp_has_frags == aux->xdp_has_frags;
	if (ret && map->map_type == BPF_MAP_TYPE_PROG_ARRAY)
		ret = owner->expected_attach_type == fp->expected_attach_type;
	for (int i = 0; ret && i < 2; i++) {
		u64 cookie = aux->cgroup_storage[i] ? aux->cgroup_storage[i]->cookie : 0;

		if (cookie == owner->storage_cookie[i])
			continue;
		/* A program without storage may join one with storage only
		 * when no tail call can reach it. */
		ret = !cookie && owner->storage_cookie[i] && !aux->tail_call_reachable;
	}
	if (ret && owner->attach_func_proto != aux->attach_func_proto) {
		switch (prog_type) {
		case BPF_PROG_TYPE_TRACING:
		case BPF_PROG_TYPE_STRUCT_OPS:
		case BPF_PROG_TYPE_EXT:
		case BPF_PROG_TYPE_HVK:
			ret = false;
			break;
		default:
			break;
		}
	}
out:
	spin_unlock(&map->owner_lock);
	return ret;
}

extern "C" bool bpf_prog_map_compatible(struct bpf_map *map, const struct bpf_prog *fp)
{
	/* A program bound to a device cannot share a map with anybody. */
	if (fp->aux->dev_bound)
		return false;
	return __bpf_prog_map_compatible(map, fp);
}

/* A tail call runs no kernel function: the verifier turns the call into
 * the tail-call instruction, which the interpreter and the JIT carry out
 * on the program array in R2 at the index in R3. The function only gives
 * the prototype the kernel function every offered helper must have. */
static u64 bpf_tail_call(u64, u64, u64, u64, u64)
{
	WARN_ON_ONCE(1);
	return 0;
}

extern "C" const struct bpf_func_proto bpf_tail_call_proto = {
	.func = bpf_tail_call,
	.ret_type = RET_VOID,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_CONST_MAP_PTR,
	.arg3_type = ARG_ANYTHING,
};

static int bpf_check_tail_call(const struct bpf_prog *fp)
{
	struct bpf_prog_aux *aux = fp->aux;
	int ret = 0;

	mutex_lock(&aux->used_maps_mutex);
	for (u32 i = 0; i < aux->used_map_cnt; i++) {
		struct bpf_map *map = aux->used_maps[i];

		if (map->map_type != BPF_MAP_TYPE_PROG_ARRAY && map->map_type != BPF_MAP_TYPE_DEVMAP &&
		    map->map_type != BPF_MAP_TYPE_CPUMAP)
			continue;
		if (!__bpf_prog_map_compatible(map, fp)) {
			ret = -EINVAL;
			break;
		}
	}
	mutex_unlock(&aux->used_maps_mutex);
	return ret;
}

extern "C" struct bpf_prog *bpf_prog_select_runtime(struct bpf_prog *fp, int *err)
{
	bool jit_needed = false;

	if (fp->bpf_func)
		goto finalize;

	if (bpf_prog_has_kfunc_call(fp))
		jit_needed = true;

	{
		u32 idx = bpf_interp_index(fp->aux->stack_depth);

		if (idx < 16) {
			fp->bpf_func = interpreters[idx];
		} else {
			fp->bpf_func = __bpf_prog_ret0_warn;
			jit_needed = true;
		}
	}

	*err = bpf_prog_alloc_jited_linfo(fp);
	if (*err)
		return fp;
	fp = bpf_int_jit_compile(fp);
	bpf_prog_jit_attempt_done(fp);
	if (!fp->jited && jit_needed) {
		*err = -ENOTSUPP;
		return fp;
	}

finalize:
	if (!fp->jited) {
		*err = bpf_vm_set_ro(fp, fp->pages);
		if (*err)
			return fp;
	}
	*err = bpf_check_tail_call(fp);
	return fp;
}

/* ---- constant blinding ---- */

static struct bpf_prog *bpf_prog_clone_create(struct bpf_prog *fp_other, gfp_t gfp_extra_flags)
{
	gfp_t gfp_flags = GFP_KERNEL | __GFP_ZERO | gfp_extra_flags;
	struct bpf_prog *fp = (struct bpf_prog *)bpf_vm_alloc(fp_other->pages * PAGE_SIZE, gfp_flags, NUMA_NO_NODE, false);

	if (fp) {
		/* The clone shares the auxiliary record and the per-CPU
		 * counters with the original. */
		memcpy(fp, fp_other, fp_other->pages * PAGE_SIZE);
	}
	return fp;
}

static void bpf_prog_clone_free(struct bpf_prog *fp)
{
	fp->aux = nullptr;
	fp->stats = nullptr;
	fp->active = nullptr;
	__bpf_prog_free(fp);
}

extern "C" void bpf_jit_prog_release_other(struct bpf_prog *fp, struct bpf_prog *fp_other)
{
	fp->aux->prog = fp;
	bpf_prog_clone_free(fp_other);
}

/* Writes the blinded form of one instruction into to; returns how many
 * instructions it is, or 0 to keep it. aux holds the 64-bit immediate
 * load the instruction belongs to, if any. */
static int bpf_jit_blind_insn(const struct bpf_insn *from, const struct bpf_insn *aux, struct bpf_insn *to_buff,
			      bool emit_zext)
{
	struct bpf_insn *to = to_buff;
	u32 imm_rnd = get_random_u32();
	s16 off;

	if (from->dst_reg == BPF_REG_AX || from->src_reg == BPF_REG_AX)
		return 0;
	if (from->imm == 0 && (from->code == (BPF_ALU | BPF_MOV | BPF_K) || from->code == (BPF_ALU64 | BPF_MOV | BPF_K))) {
		*to++ = bpf_alu64_reg(BPF_XOR, from->dst_reg, from->dst_reg);
		return (int)(to - to_buff);
	}

	switch (from->code) {
	case BPF_ALU | BPF_ADD | BPF_K:
	case BPF_ALU | BPF_SUB | BPF_K:
	case BPF_ALU | BPF_AND | BPF_K:
	case BPF_ALU | BPF_OR | BPF_K:
	case BPF_ALU | BPF_XOR | BPF_K:
	case BPF_ALU | BPF_MUL | BPF_K:
	case BPF_ALU | BPF_MOV | BPF_K:
	case BPF_ALU | BPF_DIV | BPF_K:
	case BPF_ALU | BPF_MOD | BPF_K:
		*to++ = bpf_mov32_imm(BPF_REG_AX, (s32)(imm_rnd ^ (u32)from->imm));
		*to++ = bpf_alu32_imm(BPF_XOR, BPF_REG_AX, (s32)imm_rnd);
		*to++ = bpf_alu32_reg(BPF_OP(from->code), from->dst_reg, BPF_REG_AX, from->off);
		break;
	case BPF_ALU64 | BPF_ADD | BPF_K:
	case BPF_ALU64 | BPF_SUB | BPF_K:
	case BPF_ALU64 | BPF_AND | BPF_K:
	case BPF_ALU64 | BPF_OR | BPF_K:
	case BPF_ALU64 | BPF_XOR | BPF_K:
	case BPF_ALU64 | BPF_MUL | BPF_K:
	case BPF_ALU64 | BPF_MOV | BPF_K:
	case BPF_ALU64 | BPF_DIV | BPF_K:
	case BPF_ALU64 | BPF_MOD | BPF_K:
		*to++ = bpf_mov64_imm(BPF_REG_AX, (s32)(imm_rnd ^ (u32)from->imm));
		*to++ = bpf_alu64_imm(BPF_XOR, BPF_REG_AX, (s32)imm_rnd);
		*to++ = bpf_alu64_reg(BPF_OP(from->code), from->dst_reg, BPF_REG_AX, from->off);
		break;
	case BPF_JMP | BPF_JEQ | BPF_K:
	case BPF_JMP | BPF_JNE | BPF_K:
	case BPF_JMP | BPF_JGT | BPF_K:
	case BPF_JMP | BPF_JLT | BPF_K:
	case BPF_JMP | BPF_JGE | BPF_K:
	case BPF_JMP | BPF_JLE | BPF_K:
	case BPF_JMP | BPF_JSGT | BPF_K:
	case BPF_JMP | BPF_JSLT | BPF_K:
	case BPF_JMP | BPF_JSGE | BPF_K:
	case BPF_JMP | BPF_JSLE | BPF_K:
	case BPF_JMP | BPF_JSET | BPF_K:
		/* The two instructions put in front move a backward target
		 * two further away. */
		off = from->off;
		if (off < 0)
			off -= 2;
		*to++ = bpf_mov64_imm(BPF_REG_AX, (s32)(imm_rnd ^ (u32)from->imm));
		*to++ = bpf_alu64_imm(BPF_XOR, BPF_REG_AX, (s32)imm_rnd);
		*to++ = bpf_jmp_reg(BPF_OP(from->code), from->dst_reg, BPF_REG_AX, off);
		break;
	case BPF_JMP32 | BPF_JEQ | BPF_K:
	case BPF_JMP32 | BPF_JNE | BPF_K:
	case BPF_JMP32 | BPF_JGT | BPF_K:
	case BPF_JMP32 | BPF_JLT | BPF_K:
	case BPF_JMP32 | BPF_JGE | BPF_K:
	case BPF_JMP32 | BPF_JLE | BPF_K:
	case BPF_JMP32 | BPF_JSGT | BPF_K:
	case BPF_JMP32 | BPF_JSLT | BPF_K:
	case BPF_JMP32 | BPF_JSGE | BPF_K:
	case BPF_JMP32 | BPF_JSLE | BPF_K:
	case BPF_JMP32 | BPF_JSET | BPF_K:
		off = from->off;
		if (off < 0)
			off -= 2;
		*to++ = bpf_mov32_imm(BPF_REG_AX, (s32)(imm_rnd ^ (u32)from->imm));
		*to++ = bpf_alu32_imm(BPF_XOR, BPF_REG_AX, (s32)imm_rnd);
		*to++ = bpf_jmp32_reg(BPF_OP(from->code), from->dst_reg, BPF_REG_AX, off);
		break;
	case BPF_LD | BPF_IMM | BPF_DW:
		*to++ = bpf_mov64_imm(BPF_REG_AX, (s32)(imm_rnd ^ (u32)aux[1].imm));
		*to++ = bpf_alu64_imm(BPF_XOR, BPF_REG_AX, (s32)imm_rnd);
		*to++ = bpf_alu64_imm(BPF_LSH, BPF_REG_AX, 32);
		*to++ = bpf_mov64_reg(aux[0].dst_reg, BPF_REG_AX);
		break;
	case 0: /* the second slot of a 64-bit immediate load */
		*to++ = bpf_mov32_imm(BPF_REG_AX, (s32)(imm_rnd ^ (u32)aux[0].imm));
		*to++ = bpf_alu32_imm(BPF_XOR, BPF_REG_AX, (s32)imm_rnd);
		if (emit_zext)
			*to++ = bpf_zext_reg(BPF_REG_AX);
		*to++ = bpf_alu64_reg(BPF_OR, aux[0].dst_reg, BPF_REG_AX);
		break;
	case BPF_ST | BPF_MEM | BPF_DW:
	case BPF_ST | BPF_MEM | BPF_W:
	case BPF_ST | BPF_MEM | BPF_H:
	case BPF_ST | BPF_MEM | BPF_B:
		*to++ = bpf_mov64_imm(BPF_REG_AX, (s32)(imm_rnd ^ (u32)from->imm));
		*to++ = bpf_alu64_imm(BPF_XOR, BPF_REG_AX, (s32)imm_rnd);
		*to++ = bpf_stx_mem(BPF_SIZE(from->code), from->dst_reg, BPF_REG_AX, from->off);
		break;
	case BPF_ST | BPF_PROBE_MEM32 | BPF_DW:
	case BPF_ST | BPF_PROBE_MEM32 | BPF_W:
	case BPF_ST | BPF_PROBE_MEM32 | BPF_H:
	case BPF_ST | BPF_PROBE_MEM32 | BPF_B:
		*to++ = bpf_mov64_imm(BPF_REG_AX, (s32)(imm_rnd ^ (u32)from->imm));
		*to++ = bpf_alu64_imm(BPF_XOR, BPF_REG_AX, (s32)imm_rnd);
		*to++ = bpf_insn_make(BPF_STX | BPF_SIZE(from->code) | BPF_PROBE_MEM32, from->dst_reg, BPF_REG_AX,
				      from->off, 0);
		break;
	}
	return (int)(to - to_buff);
}

extern "C" struct bpf_prog *bpf_jit_blind_constants(struct bpf_prog *prog)
{
	struct bpf_insn insn_buff[16], aux[2] = {};
	struct bpf_prog *clone, *tmp;
	u32 insn_cnt;

	if (!prog->blinding_requested || prog->blinded)
		return prog;

	clone = bpf_prog_clone_create(prog, GFP_USER);
	if (!clone)
		return (struct bpf_prog *)ERR_PTR(-ENOMEM);

	insn_cnt = clone->len;
	for (u32 i = 0; i < insn_cnt; i++) {
		struct bpf_insn *insn = &clone->insnsi[i];
		int rewritten;

		if (bpf_pseudo_func(insn)) {
			/* The subprogram's address is not the user's. */
			i++;
			continue;
		}
		if (insn[0].code == (BPF_LD | BPF_IMM | BPF_DW) && i + 1 < insn_cnt && insn[1].code == 0) {
			aux[0] = insn[0];
			aux[1] = insn[1];
		}

		rewritten = bpf_jit_blind_insn(insn, aux, insn_buff, clone->aux->verifier_zext);
		if (!rewritten)
			continue;

		tmp = bpf_patch_insn_single(clone, i, insn_buff, (u32)rewritten);
		if (IS_ERR(tmp)) {
			/* The original owns the shared parts again. */
			bpf_jit_prog_release_other(prog, clone);
			return tmp;
		}
		clone = tmp;
		insn_cnt += (u32)rewritten - 1;
		i += (u32)rewritten - 1;
	}

	clone->blinded = 1;
	return clone;
}

/* ---- call targets and tail-call descriptors ---- */

extern "C" int bpf_jit_get_func_addr(const struct bpf_prog *prog, const struct bpf_insn *insn, bool extra_pass,
				     u64 *func_addr, bool *func_addr_fixed)
{
	s16 off = insn->off;
	s32 imm = insn->imm;
	u8 *addr;

	*func_addr_fixed = insn->src_reg != BPF_PSEUDO_CALL;
	if (!*func_addr_fixed) {
		/* The subprogram's image is known only in the extra pass. */
		if (!extra_pass)
			addr = nullptr;
		else if (prog->aux->func && off >= 0 && (u32)off < prog->aux->real_func_cnt)
			addr = (u8 *)prog->aux->func[off]->bpf_func;
		else
			return -EINVAL;
	} else {
		addr = (u8 *)__bpf_call_base + imm;
	}
	*func_addr = (unsigned long)addr;
	return 0;
}

extern "C" int bpf_jit_add_poke_descriptor(struct bpf_prog *prog, struct bpf_jit_poke_descriptor *poke)
{
	struct bpf_jit_poke_descriptor *tab = prog->aux->poke_tab;
	static constexpr u32 poke_tab_max = 1024;
	u32 slot = prog->aux->size_poke_tab;
	u32 size = slot + 1;

	if (size > poke_tab_max)
		return -ENOSPC;
	if (poke->tailcall_target || poke->tailcall_target_stable || poke->tailcall_bypass || poke->adj_off ||
	    poke->bypass_addr)
		return -EINVAL;
	if (poke->reason != BPF_POKE_REASON_TAIL_CALL || !poke->tail_call.map)
		return -EINVAL;

	tab = (struct bpf_jit_poke_descriptor *)krealloc(tab, size * sizeof(*poke), GFP_KERNEL);
	if (!tab)
		return -ENOMEM;
	memcpy(&tab[slot], poke, sizeof(*poke));
	prog->aux->size_poke_tab = size;
	prog->aux->poke_tab = tab;
	return (int)slot;
}

/* ---- patching ---- */

/* Adjusts one displacement for a change at pos whose old range ended at
 * end_old and new range ends at end_new; *d is the displacement of the
 * instruction numbered i in the changed program. */
static bool bpf_adj_delta(s64 *d, u32 pos, s32 end_old, s32 end_new, s32 i)
{
	s64 delta = end_new - end_old;
	s64 target = i + *d + 1;

	if (i < (s32)pos && target >= end_old)
		*d += delta;
	else if (i >= end_new && target < end_new)
		*d -= delta;
	else
		return false;
	return true;
}

static int bpf_adj_branches(struct bpf_prog *prog, u32 pos, s32 end_old, s32 end_new, bool probe_pass)
{
	u32 i, insn_cnt = prog->len + (probe_pass ? (u32)(end_new - end_old) : 0);
	struct bpf_insn *insn = prog->insnsi;

	for (i = 0; i < insn_cnt; i++, insn++) {
		/* The probe walks the unchanged program, numbered as if the
		 * change were in place; the changed range itself is not
		 * looked at. */
		if (probe_pass && i == pos) {
			i = (u32)end_new;
			insn = prog->insnsi + end_old;
		}
		if (i >= insn_cnt)
			break;

		u8 code = insn->code;
		bool use_imm;

		if (code == (BPF_LD | BPF_IMM | BPF_DW)) {
			if (insn->src_reg != BPF_PSEUDO_FUNC)
				continue;
			use_imm = true;
		} else if (BPF_CLASS(code) == BPF_JMP || BPF_CLASS(code) == BPF_JMP32) {
			if (BPF_OP(code) == BPF_EXIT)
				continue;
			if (BPF_OP(code) == BPF_CALL) {
				if (insn->src_reg != BPF_PSEUDO_CALL)
					continue;
				use_imm = true;
			} else {
				use_imm = code == (BPF_JMP32 | BPF_JA);
			}
		} else {
			continue;
		}

		s64 d = use_imm ? insn->imm : insn->off;

		if (!bpf_adj_delta(&d, pos, end_old, end_new, (s32)i))
			continue;
		if (use_imm) {
			if (d < S32_MIN || d > S32_MAX)
				return -ERANGE;
			if (!probe_pass)
				insn->imm = (s32)d;
		} else {
			if (d < S16_MIN || d > S16_MAX)
				return -ERANGE;
			if (!probe_pass)
				insn->off = (s16)d;
		}
	}
	return 0;
}

static void bpf_adj_linfo(struct bpf_prog *prog, u32 off, u32 delta)
{
	struct bpf_line_info *linfo = prog->aux->linfo;
	u32 nr_linfo = prog->aux->nr_linfo, i;

	if (!nr_linfo || !delta)
		return;
	for (i = 0; i < nr_linfo; i++)
		if (off < linfo[i].insn_off)
			break;
	/* The entry at off itself stays: the patch's first instruction
	 * inherits it. */
	for (; i < nr_linfo; i++)
		linfo[i].insn_off += delta;
}

extern "C" struct bpf_prog *bpf_patch_insn_single(struct bpf_prog *prog, u32 off, const struct bpf_insn *patch,
						  u32 len)
{
	u32 insn_adj_cnt, insn_rest, insn_delta = len - 1;
	struct bpf_prog *prog_adj;
	int err;

	if (len == 1) {
		prog->insnsi[off] = patch[0];
		return prog;
	}

	insn_adj_cnt = prog->len + insn_delta;
	/* Only a long program can push a 16-bit displacement out of range;
	 * then the probe runs first, so that nothing changes on failure. */
	if (insn_adj_cnt > S16_MAX) {
		err = bpf_adj_branches(prog, off, (s32)off + 1, (s32)(off + len), true);
		if (err)
			return (struct bpf_prog *)ERR_PTR(err);
	}

	prog_adj = bpf_prog_realloc(prog, bpf_prog_size(insn_adj_cnt), GFP_USER);
	if (!prog_adj)
		return (struct bpf_prog *)ERR_PTR(-ENOMEM);

	prog_adj->len = insn_adj_cnt;
	insn_rest = insn_adj_cnt - off - len;
	memmove(prog_adj->insnsi + off + len, prog_adj->insnsi + off + 1, sizeof(*patch) * insn_rest);
	memcpy(prog_adj->insnsi + off, patch, sizeof(*patch) * len);

	BUG_ON(bpf_adj_branches(prog_adj, off, (s32)off + 1, (s32)(off + len), false));
	bpf_adj_linfo(prog_adj, off, insn_delta);
	return prog_adj;
}

extern "C" int bpf_remove_insns(struct bpf_prog *prog, u32 off, u32 cnt)
{
	int err;

	memmove(prog->insnsi + off, prog->insnsi + off + cnt, sizeof(struct bpf_insn) * (prog->len - off - cnt));
	prog->len -= cnt;
	err = bpf_adj_branches(prog, off, (s32)(off + cnt), (s32)off, false);
	WARN_ON_ONCE(err);
	return err;
}

extern "C" bool bpf_prog_has_xdp_frags(const struct bpf_prog *prog) { return prog->aux->xdp_has_frags; }

extern "C" void bpf_prog_update_stats(const struct bpf_prog *prog, u64 start)
{
	struct bpf_prog_stats __percpu *pstats = prog->stats;
	struct bpf_prog_stats *stats;
	unsigned long flags;

	if (!pstats)
		return;
	stats = this_cpu_ptr(pstats);
	local_irq_save(flags);
	write_seqcount_begin(&stats->syncp);
	stats->cnt++;
	stats->nsecs += sched_clock() - start;
	write_seqcount_end(&stats->syncp);
	local_irq_restore(flags);
}

/* A run skipped because the program was already running on this
 * processor. */
extern "C" void bpf_prog_inc_misses_counter(struct bpf_prog *prog)
{
	struct bpf_prog_stats *stats;
	unsigned long flags;

	if (!prog->stats)
		return;
	local_irq_save(flags);
	stats = this_cpu_ptr(prog->stats);
	write_seqcount_begin(&stats->syncp);
	stats->misses++;
	write_seqcount_end(&stats->syncp);
	local_irq_restore(flags);
}

extern "C" u32 __bpf_prog_run_stats(const struct bpf_prog *prog, const void *ctx)
{
	u64 start = sched_clock();
	u32 ret = prog->bpf_func(ctx, prog->insnsi);

	bpf_prog_update_stats(prog, start);
	return ret;
}
