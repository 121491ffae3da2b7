/* Exception-table entries: a faulting kernel instruction and where to go
 * instead. */
#pragma once

#include <arch/extable_fixup_types.h>
#include <korvu/extable.h>

static inline unsigned long ex_insn_addr(const struct exception_table_entry *x)
{
	return ex_to_insn(x);
}
