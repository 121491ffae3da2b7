// What the JIT has only in the image: the parts of generated code that
// follow the speculation mitigations boot selected (indirect jumps
// through thunks, returns through the return thunk, return-stack
// accounting, the branch-history barrier), the per-CPU segment, and the
// stack walk that program exceptions use.
#include <arch/alternative.h>
#include <arch/cpufeature.h>
#include <arch/entry.h>
#include <arch/nospec-branch.h>
#include <arch/percpu.h>
#include <arch/unwind.h>
#include <korvu/bpf.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/string.h>

#include "bpf_jit_internal.h"

static void emit_rel32(u8 **pprog, u8 opcode, const void *target, u8 *ip)
{
	s64 rel = ip ? (s64)((const u8 *)target - (ip + 5)) : 0;
	u8 *prog = *pprog;
	s32 v = (s32)rel;

	if (rel != (s64)v) {
		pr_err("Target call %p is out of range\n", target);
		return;
	}
	*prog++ = opcode;
	memcpy(prog, &v, sizeof(v));
	*pprog = prog + sizeof(v);
}

extern "C" {

void emit_indirect_jump(u8 **pprog, int reg, u8 *ip)
{
	u8 *prog = *pprog;

	if (cpu_feature_enabled(X86_FEATURE_INDIRECT_THUNK_ITS)) {
		emit_rel32(pprog, 0xe9, its_static_thunk(reg), ip);
		return;
	}
	if (cpu_feature_enabled(X86_FEATURE_RETPOLINE_LFENCE)) {
		*prog++ = 0x0f;
		*prog++ = 0xae;
		*prog++ = 0xe8; /* lfence */
	} else if (cpu_feature_enabled(X86_FEATURE_RETPOLINE)) {
		u8 *thunks = cpu_feature_enabled(X86_FEATURE_CALL_DEPTH) ? __x86_indirect_jump_thunk_array
									  : __x86_indirect_thunk_array;

		emit_rel32(pprog, 0xe9, thunks + 32 * reg, ip);
		return;
	}
	if (reg >= 8)
		*prog++ = 0x41;
	*prog++ = 0xff;
	*prog++ = (u8)(0xe0 + (reg & 7)); /* jmp *reg */
	*prog++ = 0xcc;
	*pprog = prog;
}

void emit_return(u8 **pprog, u8 *ip)
{
	if (cpu_feature_enabled(X86_FEATURE_RETHUNK)) {
		emit_rel32(pprog, 0xe9, (const void *)x86_return_thunk, ip);
		return;
	}
	*(*pprog)++ = 0xc3; /* ret */
	*(*pprog)++ = 0xcc;
}

void emit_call_depth_accounting(u8 **pprog, void *func, u8 *ip)
{
	if (cpu_feature_enabled(X86_FEATURE_CALL_DEPTH))
		x86_call_depth_emit_accounting(pprog, func, ip);
}

void emit_spectre_bhb_barrier(u8 **pprog, u8 *ip)
{
	u8 *prog = *pprog;

	if (cpu_feature_enabled(X86_FEATURE_CLEAR_BHB_LOOP)) {
		*prog++ = 0x50; /* push rax */
		*prog++ = 0x51; /* push rcx */
		emit_call_depth_accounting(&prog, (void *)clear_bhb_loop, ip ? ip + (prog - *pprog) : nullptr);
		emit_rel32(&prog, 0xe8, (const void *)clear_bhb_loop, ip ? ip + (prog - *pprog) : nullptr);
		*prog++ = 0x59; /* pop rcx */
		*prog++ = 0x58; /* pop rax */
	}
	/* The history control's fence, also after the loop under a
	 * hypervisor. */
	if ((cpu_feature_enabled(X86_FEATURE_CLEAR_BHB_LOOP) && cpu_feature_enabled(X86_FEATURE_HYPERVISOR)) ||
	    cpu_feature_enabled(X86_FEATURE_CLEAR_BHB_HW)) {
		static const u8 fence[] = {0xf3, 0x48, 0x0f, 0x1e, 0xf8};

		memcpy(prog, fence, sizeof(fence));
		prog += sizeof(fence);
	}
	*pprog = prog;
}

void emit_percpu_offset_add(u8 **pprog, int reg)
{
	/* add r64, gs:[disp32] with the variable's address as the
	 * displacement */
	u8 *prog = *pprog;
	s32 disp = (s32)(unsigned long)&this_cpu_off;

	*prog++ = 0x65;
	*prog++ = reg >= 8 ? 0x4c : 0x48;
	*prog++ = 0x03;
	*prog++ = (u8)(0x04 | ((reg & 7) << 3));
	*prog++ = 0x25;
	memcpy(prog, &disp, sizeof(disp));
	*pprog = prog + sizeof(disp);
}

bool bpf_jit_supports_percpu_insn(void) { return true; }

void arch_bpf_stack_walk(bool (*consume_fn)(void *cookie, u64 ip, u64 sp, u64 bp), void *cookie)
{
	struct unwind_state state;

	for (unwind_start(&state, current, nullptr, nullptr); !unwind_done(&state); unwind_next_frame(&state)) {
		unsigned long addr = unwind_get_return_address(&state);

		if (!addr || !consume_fn(cookie, (u64)addr, (u64)state.sp, (u64)state.bp))
			break;
	}
}

} // extern "C"
