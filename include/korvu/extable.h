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
const struct exception_table_entry *search_kernel_exception_table(unsigned long addr);

/* Whether an address is kernel code: the image's text (and its start-up
 * text while that exists), then the code of modules and generated code. */
int core_kernel_text(unsigned long addr);
int kernel_text_address(unsigned long addr);
int __kernel_text_address(unsigned long addr);
int func_ptr_is_kernel_text(void *ptr);
}
