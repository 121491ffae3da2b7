/* Exported symbols: what loadable modules may link against.
 *
 * EXPORT_SYMBOL(name) puts a kernel_symbol (three offsets: value, name,
 * namespace) into a section of its own, "___ksymtab+name", which the
 * image's and the modules' link scripts sort by name into __ksymtab, so
 * that a lookup is a bisection; its CRC goes the same way into
 * __kcrctab. The CRC is of the symbol's type as the compiler writes it:
 * a module built against another declaration carries another CRC. Only
 * names with C linkage are exported. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

/* The CRC-32 of a type's spelling, at compile time. */
template <typename T> constexpr u32 korvu_symbol_crc()
{
	const char *s = __PRETTY_FUNCTION__;
	u32 crc = ~0u;

	for (; *s; s++) {
		crc ^= (unsigned char)*s;
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
	}
	return ~crc;
}

#define __EXPORT_SYMBOL(sym, sec)                                                                   \
	static const s32 __kcrctab_##sym __used __attribute__((__section__("___kcrctab" sec "+" #sym))) = \
		(s32)korvu_symbol_crc<decltype(&sym)>();                                               \
	asm(".section \"___ksymtab" sec "+" #sym "\", \"a\"\n"                                       \
	    "\t.balign 4\n"                                                                          \
	    "__ksymtab_" #sym ":\n"                                                                  \
	    "\t.long " #sym " - .\n"                                                                 \
	    "\t.long __kstrtab_" #sym " - .\n"                                                       \
	    "\t.long 0\n"                                                                            \
	    "\t.previous\n"                                                                          \
	    "\t.section __ksymtab_strings, \"aMS\", @progbits, 1\n"                                  \
	    "__kstrtab_" #sym ":\n"                                                                  \
	    "\t.asciz \"" #sym "\"\n"                                                                \
	    "\t.previous\n")

#define EXPORT_SYMBOL(sym) __EXPORT_SYMBOL(sym, "")
#define EXPORT_SYMBOL_GPL(sym) __EXPORT_SYMBOL(sym, "_gpl")
