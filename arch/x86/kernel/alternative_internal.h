/* What the patching files of arch/x86/kernel share among themselves. */
#pragma once

#include <korvu/types.h>

struct insn;

extern "C" {
/* The "debug-alternative" bits. */
unsigned int debug_alternative_mask(void);
/* Collapses the NOPs of buf, which will run at instr. */
void optimize_site_nops(const u8 *instr, u8 *buf, size_t len);
/* The bytes of one indirect-thunk site for the mitigation in force;
 * returns their length, or -1 when the site stays as it is. */
int patch_retpoline_bytes(u8 *addr, struct insn *insn, int reg, u8 *bytes);
/* Where a thunk of size bytes due at offset goes in an ITS thunk page;
 * *new_page says when it starts a new page. */
unsigned int its_thunk_offset(unsigned int offset, unsigned int size, bool *new_page);
}
