/* Exception tables: the instructions allowed to fault, with where execution
 * continues. Entries are position-independent (each field holds a target
 * minus its own address) and sorted by instruction address. */
#pragma once

#include <korvu/types.h>

struct module;

struct exception_table_entry {
	int insn, fixup, data;
};
static_assert(sizeof(struct exception_table_entry) == 12);

/* Absolute addresses of an entry's instruction and continuation. */
static inline unsigned long ex_to_insn(const struct exception_table_entry *x)
{
	return (unsigned long)&x->insn + x->insn;
}

static inline unsigned long ex_fixup_addr(const struct exception_table_entry *x)
{
	return (unsigned long)&x->fixup + x->fixup;
}

extern "C" {
void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
const struct exception_table_entry *search_extable(const struct exception_table_entry *base,
						   const size_t num, unsigned long value);
void trim_init_extable(struct module *m);

/* The image's own table. */
extern const struct exception_table_entry __start___ex_table[], __stop___ex_table[];
void sort_main_extable(void);
const struct exception_table_entry *search_exception_tables(unsigned long addr);
}
