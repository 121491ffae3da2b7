// Alternative instructions: code that depends on a capability is patched at
// boot, once the capability words are final.
//
// Until code patching: only feature-selected replacements exist (no
// retpolines, return thunks, call-depth tracking or NOP optimisation).
#include <arch/alternative.h>
#include <arch/cpu.h>
#include <arch/cpufeature.h>
#include <arch/processor.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/string.h>

extern "C" {


int alternatives_patched;

/* Writes code before other processors run. The image's text is mapped
 * writable until read-only protection is applied. */
void text_poke_early(void *addr, const void *opcode, size_t len)
{
	unsigned long flags;
	unsigned int a, b, c, d;

	local_irq_save(flags);
	memcpy(addr, opcode, len);
	/* A serialising instruction: no stale prefetched bytes run. */
	cpuid(0, &a, &b, &c, &d);
	local_irq_restore(flags);
}

void apply_alternatives(struct alt_instr *start, struct alt_instr *end)
{
	for (struct alt_instr *a = start; a < end; a++) {
		u8 *instr = (u8 *)&a->instr_offset + a->instr_offset;
		const u8 *repl = (const u8 *)&a->repl_offset + a->repl_offset;
		u8 insn_buff[256];

		if (!boot_cpu_has(a->cpuid))
			continue;
		BUG_ON(a->replacementlen > a->instrlen);
		memcpy(insn_buff, repl, a->replacementlen);
		memset(insn_buff + a->replacementlen, 0x90, a->instrlen - a->replacementlen);
		text_poke_early(instr, insn_buff, a->instrlen);
	}
}

void __init alternative_instructions(void)
{
	apply_alternatives(__alt_instructions, __alt_instructions_end);
	alternatives_patched = 1;
}

} // extern "C"
