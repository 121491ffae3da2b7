/* The compressed symbol table, as the build tool lays it out (see
 * tools/kallsyms_tables.h), and the bounds of the image it describes. */
#pragma once

#include <korvu/types.h>

#ifdef __KORVU_HOST__
/* Host tests point these at a table the generator built in memory, and set
 * the bounds of the image it describes. */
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
#else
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
#endif
