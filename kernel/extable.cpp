// The image's exception table, and which addresses are kernel code.
//
// No build step sorts the exception table, so it is sorted at start-up
// (main_extable_sort_needed); an exception taken before that searches it
// entry by entry. Modules' tables are searched after it; until BPF: no
// BPF tables.
#include <arch/sections.h>
#include <korvu/bpf.h>
#include <korvu/extable.h>
#include <korvu/module.h>
#include <korvu/init.h>
#include <korvu/ftrace.h>
#include <korvu/kprobes.h>
#include <korvu/printk.h>

extern "C" {

int main_extable_sort_needed = 1;
static bool main_extable_sorted;

void __init sort_main_extable(void)
{
	auto *start = const_cast<struct exception_table_entry *>(__start___ex_table);
	auto *stop = const_cast<struct exception_table_entry *>(__stop___ex_table);

	if (main_extable_sort_needed && start < stop) {
		pr_notice("Sorting __ex_table...\n");
		sort_extable(start, stop);
	}
	main_extable_sorted = true;
}

const struct exception_table_entry *search_kernel_exception_table(unsigned long addr)
{
	if (main_extable_sorted)
		return search_extable(__start___ex_table, __stop___ex_table - __start___ex_table, addr);
	for (const struct exception_table_entry *e = __start___ex_table; e < __stop___ex_table; e++)
		if (ex_to_insn(e) == addr)
			return e;
	return nullptr;
}

const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	const struct exception_table_entry *e = search_kernel_exception_table(addr);

	/* Then the modules', then JIT-compiled BPF programs'. */
	if (!e)
		e = search_module_extables(addr);
	return e ? e : search_bpf_extables(addr);
}

static bool is_kernel_text(unsigned long addr) { return addr >= (unsigned long)_stext && addr < (unsigned long)_etext; }

static bool is_kernel_inittext(unsigned long addr)
{
	return addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext;
}

int core_kernel_text(unsigned long addr)
{
	if (is_kernel_text(addr))
		return 1;
	/* Start-up text is code until it is being freed. */
	if (system_state < SYSTEM_FREEING_INITMEM && is_kernel_inittext(addr))
		return 1;
	/* Until vsyscall emulation: no gate page. */
	return 0;
}

int kernel_text_address(unsigned long addr)
{
	if (core_kernel_text(addr))
		return 1;
	/* BPF programs are looked up here too once they exist. */
	return is_module_text_address(addr) || is_kprobe_insn_slot(addr) || is_ftrace_trampoline(addr);
}

/* Saved stack traces may hold start-up addresses after start-up: they
 * cannot be mistaken for module addresses, so they still count. */
int __kernel_text_address(unsigned long addr)
{
	if (kernel_text_address(addr))
		return 1;
	return is_kernel_inittext(addr);
}

int func_ptr_is_kernel_text(void *ptr)
{
	/* A function pointer is its address on this architecture. */
	return core_kernel_text((unsigned long)ptr) || is_module_text_address((unsigned long)ptr);
}

} // extern "C"
