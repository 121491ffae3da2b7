// The last rewriting pass: a program of several subprograms is compiled by
// the JIT one subprogram at a time, each into its own record and image,
// and its calls are then bound to their callees' images; where that
// fails, the calls are rewritten for the interpreter instead.
#include <korvu/bpf.h>
#include <korvu/bpf_verifier.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/filter.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "verifier_internal.h"

/* The lowest address program images live at: a function address load is
 * sized for the JIT as it will finally be. */
#define BPF_IMAGE_FLOOR 0xffffffffc0000000ULL

static bool is_subprog_ref(const struct bpf_insn *insn) { return bpf_pseudo_call(insn) || bpf_pseudo_func(insn); }

/* The exception entries a subprogram's loads and stores need. */
static u32 count_exentries(const struct bpf_prog *fp)
{
	u32 n = 0;

	for (u32 i = 0; i < fp->len; i++) {
		u8 code = fp->insnsi[i].code, mode = BPF_MODE(code);

		if ((BPF_CLASS(code) == BPF_LDX && (mode == BPF_PROBE_MEM || mode == BPF_PROBE_MEMSX ||
						    mode == BPF_PROBE_MEM32)) ||
		    ((BPF_CLASS(code) == BPF_STX || BPF_CLASS(code) == BPF_ST) && mode == BPF_PROBE_MEM32) ||
		    (BPF_CLASS(code) == BPF_STX && mode == BPF_PROBE_ATOMIC))
			n++;
	}
	return n;
}

/* The record of subprogram i, with the main program's shared tables. */
static struct bpf_prog *subprog_record(struct bpf_verifier_env *env, u32 i)
{
	struct bpf_subprog_info *sp = &env->subprog_info[i];
	struct bpf_prog *prog = env->prog, *fp;
	u32 len = env->subprog_info[i + 1].start - sp->start;

	fp = bpf_prog_alloc_no_stats(bpf_prog_size(len), GFP_USER);
	if (!fp)
		return nullptr;
	memcpy(fp->insnsi, &prog->insnsi[sp->start], len * sizeof(struct bpf_insn));
	fp->type = prog->type;
	fp->len = len;
	if (bpf_prog_calc_tag(fp)) {
		__bpf_prog_free(fp);
		return nullptr;
	}
	fp->is_func = 1;
	fp->sleepable = prog->sleepable;
	fp->aux->func_idx = i;
	fp->aux->btf = prog->aux->btf;
	fp->aux->func_info = prog->aux->func_info;
	fp->aux->func_info_cnt = prog->aux->func_info_cnt;
	fp->aux->func_info_aux = prog->aux->func_info_aux;
	fp->aux->poke_tab = prog->aux->poke_tab;
	fp->aux->size_poke_tab = prog->aux->size_poke_tab;
	fp->aux->kfunc_tab = prog->aux->kfunc_tab;
	fp->aux->kfunc_btf_tab = prog->aux->kfunc_btf_tab;
	fp->aux->linfo = prog->aux->linfo;
	fp->aux->nr_linfo = prog->aux->nr_linfo;
	fp->aux->linfo_idx = sp->linfo_idx;
	fp->aux->jited_linfo = prog->aux->jited_linfo;
	fp->aux->arena = prog->aux->arena;
	for (u32 k = 0; k < prog->aux->size_poke_tab; k++) {
		struct bpf_jit_poke_descriptor *poke = &prog->aux->poke_tab[k];

		if (poke->insn_idx >= sp->start && poke->insn_idx < sp->start + len)
			poke->aux = fp->aux;
	}
	fp->aux->name[0] = 'F';
	fp->aux->stack_depth = sp->stack_depth;
	fp->jit_requested = 1;
	fp->blinding_requested = prog->blinding_requested;
	fp->aux->num_exentries = count_exentries(fp);
	fp->aux->tail_call_reachable = sp->tail_call_reachable;
	fp->aux->exception_boundary = i == 0 && env->seen_exception;
	return fp;
}

/* The instructions as verified, for dumps and for the interpreter: calls
 * carry their relative target again. */
static void restore_subprog_refs(struct bpf_verifier_env *env, bool for_dump)
{
	struct bpf_insn *insn = env->prog->insnsi;

	for (u32 i = 0; i < env->prog->len; i++) {
		s32 call_imm = env->insn_aux_data[i].call_imm;

		if (bpf_pseudo_func(&insn[i])) {
			insn[i].imm = call_imm;
			insn[i + 1].imm = for_dump ? insn[i].off : 0;
			insn[i].off = 0;
			i++;
		} else if (bpf_pseudo_call(&insn[i])) {
			if (for_dump) {
				insn[i].off = (s16)call_imm;
				insn[i].imm = find_subprog(env, (int)i + call_imm + 1);
			} else {
				insn[i].off = 0;
				insn[i].imm = call_imm;
			}
		}
	}
}

extern "C" int jit_subprogs(struct bpf_verifier_env *env)
{
	struct bpf_prog *prog = env->prog, **func;
	struct bpf_insn *insn = prog->insnsi;
	u32 cnt = env->subprog_cnt;
	int err;

	if (cnt <= 1)
		return 0;

	for (u32 i = 0; i < prog->len; i++) {
		int subprog;

		if (!is_subprog_ref(&insn[i]))
			continue;
		subprog = find_subprog(env, (int)i + insn[i].imm + 1);
		if (subprog < 0) {
			WARN_ONCE(1, "verifier bug. No program starts at insn %d\n", (int)i + insn[i].imm + 1);
			return -EFAULT;
		}
		env->insn_aux_data[i].call_imm = insn[i].imm;
		insn[i].off = (s16)subprog;
		if (bpf_pseudo_func(&insn[i])) {
			insn[i].imm = (s32)(u32)BPF_IMAGE_FLOOR;
			insn[i + 1].imm = (s32)(u32)(BPF_IMAGE_FLOOR >> 32);
			i++;
		} else {
			insn[i].imm = 1;
		}
	}

	err = bpf_prog_alloc_jited_linfo(prog);
	if (err)
		goto out_undo;
	err = -ENOMEM;
	func = (struct bpf_prog **)kcalloc(cnt, sizeof(*func), GFP_KERNEL);
	if (!func)
		goto out_undo;

	for (u32 i = 0; i < cnt; i++) {
		func[i] = subprog_record(env, i);
		if (!func[i]) {
			err = -ENOMEM;
			goto out_free;
		}
		func[i]->aux->exception_cb = false;
		func[i] = bpf_int_jit_compile(func[i]);
		if (!func[i]->jited) {
			err = -ENOTSUPP;
			goto out_free;
		}
		cond_resched();
	}

	/* Every image exists: bind each reference to its callee's. */
	for (u32 i = 0; i < cnt; i++) {
		insn = func[i]->insnsi;
		for (u32 j = 0; j < func[i]->len; j++) {
			unsigned long addr;

			if (bpf_pseudo_func(&insn[j])) {
				addr = (unsigned long)func[insn[j].off]->bpf_func;
				insn[j].imm = (s32)(u32)addr;
				insn[j + 1].imm = (s32)(u32)((u64)addr >> 32);
				j++;
			} else if (bpf_pseudo_call(&insn[j])) {
				insn[j].imm = (s32)((u8 *)(void *)func[insn[j].off]->bpf_func - (u8 *)(void *)__bpf_call_base);
			}
		}
		func[i]->aux->func = func;
		func[i]->aux->func_cnt = cnt - env->hidden_subprog_cnt;
		func[i]->aux->real_func_cnt = cnt;
	}

	/* The second compilation only re-emits the calls: the record and its
	 * image must stay where they are. */
	for (u32 i = 0; i < cnt; i++) {
		void *old_bpf_func = (void *)func[i]->bpf_func;
		struct bpf_prog *tmp = bpf_int_jit_compile(func[i]);

		if (tmp != func[i] || (void *)func[i]->bpf_func != old_bpf_func) {
			verbose(env, "JIT doesn't support bpf-to-bpf calls\n");
			err = -ENOTSUPP;
			goto out_free;
		}
		cond_resched();
	}
	/* The main program's own symbol is added by the loader. */
	for (u32 i = 1; i < cnt; i++)
		bpf_prog_kallsyms_add(func[i]);

	restore_subprog_refs(env, true);
	prog->jited = 1;
	prog->bpf_func = func[0]->bpf_func;
	prog->jited_len = func[0]->jited_len;
	prog->aux->extable = func[0]->aux->extable;
	prog->aux->num_exentries = func[0]->aux->num_exentries;
	prog->aux->func = func;
	prog->aux->func_cnt = cnt - env->hidden_subprog_cnt;
	prog->aux->real_func_cnt = cnt;
	if (env->seen_exception && env->exception_callback_subprog)
		prog->aux->bpf_exception_cb =
			(u64 (*)(u64, u64, u64, u64, u64))(void *)func[env->exception_callback_subprog]->bpf_func;
	prog->aux->exception_boundary = func[0]->aux->exception_boundary;
	bpf_prog_jit_attempt_done(prog);
	return 0;

out_free:
	for (u32 i = 0; i < prog->aux->size_poke_tab; i++) {
		struct bpf_map *map = prog->aux->poke_tab[i].tail_call.map;

		if (map->ops->map_poke_untrack)
			map->ops->map_poke_untrack(map, prog->aux);
	}
	for (u32 i = 0; i < cnt; i++) {
		if (!func[i])
			continue;
		func[i]->aux->poke_tab = nullptr;
		bpf_jit_free(func[i]);
	}
	kfree(func);
out_undo:
	/* Left to the interpreter, with the calls as verified. */
	prog->jit_requested = 0;
	prog->blinding_requested = 0;
	restore_subprog_refs(env, false);
	bpf_prog_jit_attempt_done(prog);
	return err;
}

extern "C" int fixup_call_args(struct bpf_verifier_env *env)
{
	struct bpf_prog *prog = env->prog;
	struct bpf_insn *insn = prog->insnsi;
	int err = 0;

	if (prog->jit_requested) {
		err = jit_subprogs(env);
		if (err == 0)
			return 0;
		if (err == -EFAULT)
			return err;
	}
	if (prog->aux->kfunc_tab) {
		verbose(env, "calling kernel functions are not allowed in non-JITed programs\n");
		return -EINVAL;
	}
	if (env->subprog_cnt > 1 && prog->aux->tail_call_reachable) {
		verbose(env, "tail_calls are not allowed in non-JITed programs with bpf-to-bpf calls\n");
		return -EINVAL;
	}
	for (u32 i = 0; i < prog->len; i++) {
		int depth;

		if (bpf_pseudo_func(&insn[i])) {
			verbose(env, "callbacks are not allowed in non-JITed programs\n");
			return -EINVAL;
		}
		if (!bpf_pseudo_call(&insn[i]))
			continue;
		depth = get_callee_stack_depth(env, &insn[i], (int)i);
		if (depth < 0)
			return depth;
		/* The interpreter carries the distance in the offset field. */
		if (insn[i].imm > S16_MAX || insn[i].imm < S16_MIN) {
			verbose(env, "call to insn %lld is too far for the interpreter\n", (s64)i + insn[i].imm + 1);
			return -EINVAL;
		}
		bpf_patch_call_args(&insn[i], (u32)depth);
	}
	return 0;
}
