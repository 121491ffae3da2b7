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

struct alt_instr;
/* The image's table of replacements, bounded by the linker. */
extern "C" {
extern struct alt_instr __alt_instructions[], __alt_instructions_end[];
}

struct mm_struct;
/* The text-poking address space and the user address the image's pages
 * are mapped at there while they are written. */
extern "C" {
extern struct mm_struct *poking_mm;
extern unsigned long poking_addr;
}
