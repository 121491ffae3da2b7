/* Patching code for the processor at boot. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

/* One patch site: both offsets count from the field that holds them. */
struct alt_instr {
	s32 instr_offset;
	s32 repl_offset;
	u16 cpuid;
	u8 instrlen;
	u8 replacementlen;
} __packed;
static_assert(sizeof(struct alt_instr) == 12);

extern "C" {
extern int alternatives_patched;
/* Rewrites each listed instruction whose feature this processor has. */
void apply_alternatives(struct alt_instr *start, struct alt_instr *end);
void alternative_instructions(void);
void alternatives_enable_smp(void);
}
