/* Kernel symbol lookup. */
#pragma once

#define KSYM_NAME_LEN 512
/* Longest symbol text: name, "+%#lx/%#lx", module name and build id. */
#define KSYM_SYMBOL_LEN (sizeof("%s+%#lx/%#lx [%s %s]") + KSYM_NAME_LEN + 2 * (64 * 3 / 10) + \
			 (56 - 1) + 1 + 2 * 20 + 1)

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
}
