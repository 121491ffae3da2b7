/* Fast calls: a helper or kernel function that writes only R0 and the
 * argument registers it takes leaves the other caller-saved registers
 * alone. A compiler that relies on it still spills those registers to
 * the bottom of the stack before the call and fills them after it, so
 * that a kernel without the contract runs the program too. The scan
 * before the walk marks such spill/call/fill patterns; the walk undoes
 * the marks of a subprogram whose pattern slots anything else touches;
 * after the walk the pairs around a call the rewrite turns into plain
 * instructions become no-ops, and the stack below them goes. */
#include <korvu/bpf.h>
#include <korvu/btf.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>

#include "verifier_internal.h"

/* R0 to R5. */
#define ALL_CALLER_SAVED_REGS 0x3fu
#define MAX_FASTCALL_PAIRS 6

/* The registers a call writes, and whether the rewrite turns it into
 * instructions that honour the contract. false when the call is not
 * known here: the walk reports it. */
static bool call_clobbers(struct bpf_verifier_env *env, const struct bpf_insn *call, u32 *mask, bool *can_inline)
{
	if (call->src_reg == 0) {
		const struct bpf_func_proto *fn;

		if (call->imm < 0 || call->imm >= __BPF_FUNC_MAX_ID || !env->ops || !env->ops->get_func_proto)
			return false;
		fn = env->ops->get_func_proto((enum bpf_func_id)call->imm, env->prog);
		if (!fn)
			return false;
		*mask = fn->ret_type == RET_VOID ? 0 : 1u << BPF_REG_0;
		for (int i = 0; i < 5; i++)
			if (fn->arg_type[i] != ARG_DONTCARE)
				*mask |= 1u << (BPF_REG_1 + i);
		/* Only a helper the JIT itself inlines keeps the contract:
		 * the rewrite turns none into plain instructions. */
		*can_inline = fn->allow_fastcall && bpf_jit_inlines_helper_call(call->imm);
		return true;
	}
	if (bpf_pseudo_kfunc_call(call))
		return !kfunc_fastcall_clobbers(env, call, mask, can_inline);
	*mask = ALL_CALLER_SAVED_REGS;
	*can_inline = false;
	return true;
}

extern "C" void mark_fastcall_pattern_for_call(struct bpf_verifier_env *env, struct bpf_subprog_info *subprog,
					       int insn_idx, s16 lowest_off)
{
	struct bpf_insn *insns = env->prog->insnsi;
	struct bpf_insn_aux_data *aux = env->insn_aux_data;
	int len = (int)env->prog->len, i;
	u32 clobbered = 0, expected;
	bool can_inline = false;
	s16 off = lowest_off;

	if (!call_clobbers(env, &insns[insn_idx], &clobbered, &can_inline))
		return;
	if ((clobbered & ALL_CALLER_SAVED_REGS) == ALL_CALLER_SAVED_REGS)
		return;
	expected = ALL_CALLER_SAVED_REGS & ~clobbered;
	/* Pairs nest outwards from the call, the innermost at the lowest
	 * offset. */
	for (i = 1; i <= MAX_FASTCALL_PAIRS; i++, off = (s16)(off + BPF_REG_SIZE)) {
		const struct bpf_insn *stx, *ldx;

		if (insn_idx - i < 0 || insn_idx + i >= len)
			break;
		stx = &insns[insn_idx - i];
		ldx = &insns[insn_idx + i];
		if (stx->code != (BPF_STX | BPF_MEM | BPF_DW) || stx->dst_reg != BPF_REG_10 ||
		    ldx->code != (BPF_LDX | BPF_MEM | BPF_DW) || ldx->src_reg != BPF_REG_10)
			break;
		if (stx->src_reg != ldx->dst_reg || !(expected & (1u << stx->src_reg)))
			break;
		if (stx->off != off || ldx->off != off)
			break;
		expected &= ~(1u << stx->src_reg);
		aux[insn_idx - i].fastcall_pattern = true;
		aux[insn_idx + i].fastcall_pattern = true;
	}
	if (i == 1)
		return;
	aux[insn_idx].fastcall_pattern = true;
	if (can_inline)
		aux[insn_idx].fastcall_spills_num = (u8)(i - 1);
	else
		subprog->keep_fastcall_stack = true;
	subprog->fastcall_stack_off = min_t(s16, subprog->fastcall_stack_off, off);
}

extern "C" void check_fastcall_stack_contract(struct bpf_verifier_env *env, struct bpf_func_state *state,
					      int insn_idx, int off)
{
	struct bpf_subprog_info *subprog = &env->subprog_info[state->subprogno];
	struct bpf_insn_aux_data *aux = env->insn_aux_data;

	if (subprog->fastcall_stack_off <= off || aux[insn_idx].fastcall_pattern)
		return;
	/* Something else uses the pattern area: no pair of this
	 * subprogram may go. */
	subprog->fastcall_stack_off = S16_MIN;
	for (u32 i = subprog->start; i < (subprog + 1)->start; i++) {
		aux[i].fastcall_pattern = false;
		aux[i].fastcall_spills_num = 0;
	}
}

int mark_fastcall_patterns(struct bpf_verifier_env *env)
{
	struct bpf_insn *insns = env->prog->insnsi;

	for (u32 s = 0; s < env->subprog_cnt; s++) {
		struct bpf_subprog_info *subprog = &env->subprog_info[s];
		u32 end = (subprog + 1)->start;
		s16 lowest_off = 0;

		for (u32 i = subprog->start; i < end; i++)
			if (insns[i].code == (BPF_STX | BPF_MEM | BPF_DW) && insns[i].dst_reg == BPF_REG_10)
				lowest_off = min_t(s16, lowest_off, insns[i].off);
		for (u32 i = subprog->start; i < end; i++)
			if (insns[i].code == (BPF_JMP | BPF_CALL))
				mark_fastcall_pattern_for_call(env, subprog, (int)i, lowest_off);
	}
	return 0;
}

int remove_fastcall_spills_fills(struct bpf_verifier_env *env)
{
	const struct bpf_insn nop = bpf_insn_make(BPF_JMP | BPF_JA, 0, 0, 0, 0);
	struct bpf_insn *insns = env->prog->insnsi;

	for (u32 s = 0; s < env->subprog_cnt; s++) {
		struct bpf_subprog_info *subprog = &env->subprog_info[s];
		bool modified = false;

		for (u32 i = subprog->start; i < (subprog + 1)->start; i++) {
			u32 n = env->insn_aux_data[i].fastcall_spills_num;

			for (u32 j = 1; j <= n; j++) {
				insns[i - j] = nop;
				insns[i + j] = nop;
			}
			modified |= n > 0;
		}
		/* Only the spill area was at the bottom of the stack. */
		if (modified && !subprog->keep_fastcall_stack)
			subprog->stack_depth = (u16)-subprog->fastcall_stack_off;
	}
	return 0;
}
