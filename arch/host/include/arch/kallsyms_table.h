/* Host programs have no symbol table of their own: tests point these at a
 * table the generator built in memory, and set the bounds of the image it
 * describes (arch/host/kallsyms_host.cpp). */
#pragma once

#include <korvu/types.h>

struct kallsyms_host_image {
	unsigned long stext, etext, sinittext, einittext, end;
};
extern "C" {
extern const int *kallsyms_offsets;
extern const u8 *kallsyms_names;
extern const unsigned int *kallsyms_markers;
extern const char *kallsyms_token_table;
extern const u16 *kallsyms_token_index;
extern const u8 *kallsyms_seqs_of_names;
extern unsigned int kallsyms_num_syms;
extern unsigned long kallsyms_relative_base;
extern struct kallsyms_host_image kallsyms_host_image;
}
static inline unsigned long ksym_stext(void) { return kallsyms_host_image.stext; }
static inline unsigned long ksym_etext(void) { return kallsyms_host_image.etext; }
static inline unsigned long ksym_sinittext(void) { return kallsyms_host_image.sinittext; }
static inline unsigned long ksym_einittext(void) { return kallsyms_host_image.einittext; }
static inline unsigned long ksym_end(void) { return kallsyms_host_image.end; }
