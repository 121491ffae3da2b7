/* Patching code for the processor at boot. */
#pragma once

struct alt_instr;

extern "C" {
extern int alternatives_patched;
/* Rewrites each listed instruction whose feature this processor has. */
void apply_alternatives(struct alt_instr *start, struct alt_instr *end);
void alternative_instructions(void);
}
