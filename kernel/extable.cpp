// Finding the exception-table entry of a kernel instruction.
//
// Provisional: no build step sorts the image's table yet, so it is sorted
// at start-up; an exception taken before that searches it entry by entry.
// Module and BPF tables join with their code.
#include <korvu/extable.h>
#include <korvu/init.h>
#include <korvu/printk.h>

static bool main_extable_sorted;

extern "C" {

void __init sort_main_extable(void)
{
	auto *start = const_cast<struct exception_table_entry *>(__start___ex_table);
	auto *stop = const_cast<struct exception_table_entry *>(__stop___ex_table);

	if (start < stop) {
		pr_notice("Sorting __ex_table...\n");
		sort_extable(start, stop);
	}
	main_extable_sorted = true;
}

const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	if (main_extable_sorted)
		return search_extable(__start___ex_table, __stop___ex_table - __start___ex_table,
				      addr);
	for (const struct exception_table_entry *e = __start___ex_table; e < __stop___ex_table; e++)
		if (ex_to_insn(e) == addr)
			return e;
	return nullptr;
}

} // extern "C"
