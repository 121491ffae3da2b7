/* Character classes over ISO-8859-1, independent of any locale. */
#pragma once

#include <korvu/compiler.h>

#define _U 0x01	 /* upper */
#define _L 0x02	 /* lower */
#define _D 0x04	 /* digit */
#define _C 0x08	 /* cntrl */
#define _P 0x10	 /* punct */
#define _S 0x20	 /* white space (space/lf/tab) */
#define _X 0x40	 /* hex digit */
#define _SP 0x80 /* hard space (0x20) */

extern "C" {
extern const unsigned char _ctype[];
}

#define __ismask(x) (_ctype[(int)(unsigned char)(x)])

/* The classes keep the C library's names (see __host_symbol): functions
 * with C linkage, one definition in every unit that uses them. */
#define __ctype_fn(name, expr)                                          \
	extern "C" inline int name(int c) noexcept __host_symbol(name); \
	extern "C" inline int name(int c) noexcept { return expr; }

__ctype_fn(isalnum, (__ismask(c) & (_U | _L | _D)) != 0)
__ctype_fn(isalpha, (__ismask(c) & (_U | _L)) != 0)
__ctype_fn(iscntrl, (__ismask(c) & (_C)) != 0)
__ctype_fn(isgraph, (__ismask(c) & (_P | _U | _L | _D)) != 0)
__ctype_fn(islower, (__ismask(c) & (_L)) != 0)
__ctype_fn(isprint, (__ismask(c) & (_P | _U | _L | _D | _SP)) != 0)
__ctype_fn(ispunct, (__ismask(c) & (_P)) != 0)
__ctype_fn(isspace, (__ismask(c) & (_S)) != 0)
__ctype_fn(isupper, (__ismask(c) & (_U)) != 0)
__ctype_fn(isxdigit, (__ismask(c) & (_D | _X)) != 0)
__ctype_fn(isdigit, '0' <= c && c <= '9')
__ctype_fn(isascii, ((unsigned char)(c)) <= 0x7f)
__ctype_fn(toascii, ((unsigned char)(c)) & 0x7f)

static inline unsigned char __tolower(unsigned char c)
{
	if (isupper(c))
		c -= 'A' - 'a';
	return c;
}

static inline unsigned char __toupper(unsigned char c)
{
	if (islower(c))
		c -= 'a' - 'A';
	return c;
}

__ctype_fn(tolower, __tolower((unsigned char)c))
__ctype_fn(toupper, __toupper((unsigned char)c))

#undef __ctype_fn

/* Fast case folding for ASCII letters only; other bytes keep bit 5 set. */
static inline char _tolower(const char c) { return c | 0x20; }

static inline int isodigit(const char c) { return c >= '0' && c <= '7'; }
