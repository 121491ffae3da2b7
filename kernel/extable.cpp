// Finding the exception-table entry of a kernel instruction.
//
// Provisional: the main table is searched entry by entry. The table sorting
// and binary search of the library replace this once they exist, together
// with the module and BPF tables.
#include <arch/extable.h>

extern "C" {

const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	for (const struct exception_table_entry *e = __start___ex_table; e < __stop___ex_table; e++)
		if (ex_insn_addr(e) == addr)
			return e;
	return nullptr;
}

} // extern "C"
