/* Kernel symbol lookup: addresses to names and back, over the compressed
 * symbol table that the build puts into the image. */
#pragma once

#include <korvu/types.h>

struct cred;

#define KSYM_NAME_LEN 512
/* Longest symbol text: name, "+%#lx/%#lx", module name and build id. */
#define KSYM_SYMBOL_LEN (sizeof("%s+%#lx/%#lx [%s %s]") + KSYM_NAME_LEN + 2 * (64 * 3 / 10) + \
			 (56 - 1) + 1 + 2 * 20 + 1)

/* The module name field of an iterator (a module name and its terminator). */
#define KSYM_MODULE_NAME_LEN 56

/* The state of one walk over every symbol (/proc/kallsyms, the "ksym" BPF
 * iterator). */
struct kallsym_iter {
	loff_t pos;
	loff_t pos_mod_end;
	loff_t pos_ftrace_mod_end;
	loff_t pos_bpf_end;
	unsigned long value;
	unsigned int nameoff; /* the next core entry in kallsyms_names */
	char type;
	char name[KSYM_NAME_LEN];
	char module_name[KSYM_MODULE_NAME_LEN];
	int exported;
	int show_value;
};

extern "C" {
/* Each writes into a buffer of KSYM_SYMBOL_LEN bytes and returns the
 * length: name+offset/size [module], or "0x%lx" for an address without a
 * symbol. */
int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_build_id(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
/* For return addresses: looks up address - 1 and prints the offset of
 * address itself. */
int sprint_backtrace(char *buffer, unsigned long address);
int sprint_backtrace_build_id(char *buffer, unsigned long address);

unsigned long kallsyms_sym_address(int idx);
unsigned int get_symbol_offset(unsigned long pos);
unsigned int kallsyms_expand_symbol(unsigned int off, char *result, size_t maxlen);
unsigned long get_symbol_pos(unsigned long addr, unsigned long *symbolsize, unsigned long *offset);

int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset);
int kallsyms_lookup_buildid(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    const char **modname, const unsigned char **modbuildid, char *namebuf);
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    const char **modname, char *namebuf);
int lookup_symbol_name(unsigned long addr, char *symname);

unsigned long kallsyms_lookup_name(const char *name);
int kallsyms_lookup_names(const char *name, unsigned int *start, unsigned int *end);
int kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, unsigned long addr), void *data);
int kallsyms_on_each_match_symbol(int (*fn)(void *data, unsigned long addr), const char *name, void *data);

/* Whether symbol addresses may be shown to the holder of cred
 * ("kptr_restrict"); /proc/kallsyms decides at open. */
bool kallsyms_show_value(const struct cred *cred);

/* The /proc/kallsyms walk: positions the iterator at pos (1 when a symbol
 * is there), and lays out its line (0 for a symbol not shown). */
int update_iter(struct kallsym_iter *iter, loff_t pos);
int kallsyms_format_line(const struct kallsym_iter *iter, char *buf, size_t size);
}
