// Printing code addresses as symbols.
//
// Provisional: the symbol table of the image is not built yet, so every
// address is one without a symbol and prints in that form, "0x%lx". The
// lookup through the compressed name table replaces these bodies.
#include <korvu/kallsyms.h>
#include <korvu/sprintf.h>

static int sprint_address(char *buffer, unsigned long address)
{
	return sprintf(buffer, "0x%lx", address);
}

extern "C" {

int sprint_symbol(char *buffer, unsigned long address) { return sprint_address(buffer, address); }

int sprint_symbol_build_id(char *buffer, unsigned long address) { return sprint_address(buffer, address); }

int sprint_symbol_no_offset(char *buffer, unsigned long address) { return sprint_address(buffer, address); }

int sprint_backtrace(char *buffer, unsigned long address) { return sprint_address(buffer, address); }

int sprint_backtrace_build_id(char *buffer, unsigned long address) { return sprint_address(buffer, address); }

} // extern "C"
