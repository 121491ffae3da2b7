/* The image's own symbol table, linked in by the build, and the bounds of
 * the image from the linker script. */
#pragma once

#include <arch/sections.h>
#include <korvu/types.h>

#include <arch/sections.h>

extern "C" {
extern const int kallsyms_offsets[];
extern const u8 kallsyms_names[];
extern const unsigned int kallsyms_markers[];
extern const char kallsyms_token_table[];
extern const u16 kallsyms_token_index[];
extern const u8 kallsyms_seqs_of_names[];
extern const unsigned int kallsyms_num_syms;
extern const unsigned long kallsyms_relative_base;
}
static inline unsigned long ksym_stext(void) { return (unsigned long)_stext; }
static inline unsigned long ksym_etext(void) { return (unsigned long)_etext; }
static inline unsigned long ksym_sinittext(void) { return (unsigned long)_sinittext; }
static inline unsigned long ksym_einittext(void) { return (unsigned long)_einittext; }
static inline unsigned long ksym_end(void) { return (unsigned long)_end; }
