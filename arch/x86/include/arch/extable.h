/* Exception-table entries: a faulting kernel instruction and where to go
 * instead. */
#pragma once

#include <arch/extable_fixup_types.h>
#include <korvu/types.h>

struct exception_table_entry {
	int insn;  /* offset from this field to the marked instruction */
	int fixup; /* offset from this field to the continuation */
	int data;  /* kind, register, flags, immediate */
};
static_assert(sizeof(struct exception_table_entry) == 12);

static inline unsigned long ex_insn_addr(const struct exception_table_entry *x)
{
	return (unsigned long)&x->insn + x->insn;
}

static inline unsigned long ex_fixup_addr(const struct exception_table_entry *x)
{
	return (unsigned long)&x->fixup + x->fixup;
}

extern "C" {
extern const struct exception_table_entry __start___ex_table[], __stop___ex_table[];
const struct exception_table_entry *search_exception_tables(unsigned long addr);
}
