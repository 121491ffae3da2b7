/* The kernel's sscanf and vsscanf in units that include the C library's
 * <stdio.h>.
 *
 * The C library gives its own sscanf and vsscanf an assembler name of their
 * own (__isoc99_sscanf) in every unit that includes <stdio.h>, and a later
 * declaration cannot give them the kernel's symbol; an earlier one can, and
 * the C library's naming is then set aside. So this header comes first in
 * every host unit: the host library and the benchmarks have it included
 * before their sources, the test programs' precompiled header includes it
 * first; in a test unit, as in the kernel's own, the names mean the
 * kernel's functions. These declarations are those of <korvu/sprintf.h> (a
 * difference is a compile error). */
#pragma once

#include <stdarg.h>

extern "C" {
__attribute__((__format__(scanf, 2, 3))) int sscanf(const char *buf, const char *fmt, ...) noexcept
	__asm__("korvu_sscanf");
__attribute__((__format__(scanf, 2, 0))) int vsscanf(const char *buf, const char *fmt, va_list args) noexcept
	__asm__("korvu_vsscanf");
}
