// String and memory functions.
//
// The kernel's own additions to the standard functions, and the routines
// whose results differ from the C library's (the host build compiles them
// under symbols of their own, see __host_symbol in <korvu/compiler.h>).
// The standard ones whose meaning is the C one are in string_libc.cpp,
// which the host build replaces with the C library.
#include <korvu/bug.h>
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/string.h>

#include "string_internal.h"

extern "C" {

/* Unlike the C library, the comparisons answer -1, 0 or 1. */
int strcmp(const char *cs, const char *ct) noexcept
{
	for (;; cs++, ct++) {
		unsigned char c1 = *cs, c2 = *ct;

		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			return 0;
	}
}

int strncmp(const char *cs, const char *ct, size_t count) noexcept
{
	for (; count; count--, cs++, ct++) {
		unsigned char c1 = *cs, c2 = *ct;

		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			break;
	}
	return 0;
}

/* Folding goes through the shared class table, so Latin-1 capitals fold
 * as well; the result is the difference of the folded bytes. */
int strcasecmp(const char *s1, const char *s2) noexcept
{
	int c1, c2;

	do {
		c1 = tolower(*s1++);
		c2 = tolower(*s2++);
	} while (c1 == c2 && c1 != 0);
	return c1 - c2;
}

int strncasecmp(const char *s1, const char *s2, size_t len) noexcept
{
	unsigned char c1, c2;

	if (!len)
		return 0;
	do {
		c1 = *s1++;
		c2 = *s2++;
		if (!c1 || !c2)
			break;
		if (c1 == c2)
			continue;
		c1 = tolower(c1);
		c2 = tolower(c2);
		if (c1 != c2)
			break;
	} while (--len);
	return (int)c1 - (int)c2;
}

size_t strlcat(char *dest, const char *src, size_t count) noexcept
{
	size_t dsize = strlen(dest);
	size_t len = strlen(src);
	size_t res = dsize + len;

	/* A destination string that already fills the buffer is a caller bug
	 * that would otherwise write out of bounds. */
	BUG_ON(dsize >= count);

	dest += dsize;
	count -= dsize;
	if (len >= count)
		len = count - 1;
	memcpy(dest, src, len);
	dest[len] = '\0';
	return res;
}

ssize_t __no_sanitize_address sized_strscpy(char *dest, const char *src, size_t count)
{
	size_t max = count;
	size_t res = 0;

	if (count == 0 || WARN_ON_ONCE(count > INT_MAX))
		return -E2BIG;

	/* Whole words while the limit leaves room for one; the loads stay
	 * inside the first count bytes of the source. */
	while (max >= sizeof(unsigned long)) {
		unsigned long c = read_word(src + res);
		unsigned long zero = has_zero(c);

		if (zero) {
			unsigned int idx = __builtin_ctzl(zero) / 8;

			/* Keep the terminator, clear what followed it. */
			c &= idx ? ~0UL >> (64 - 8 * idx) : 0;
			__builtin_memcpy(dest + res, &c, sizeof(c));
			return (ssize_t)(res + idx);
		}
		__builtin_memcpy(dest + res, &c, sizeof(c));
		res += sizeof(unsigned long);
		max -= sizeof(unsigned long);
	}

	while (max) {
		char c = src[res];

		dest[res] = c;
		if (!c)
			return (ssize_t)res;
		res++;
		max--;
	}

	/* Out of room: terminate what was copied. */
	if (res)
		dest[res - 1] = '\0';
	return -E2BIG;
}

char *strnchrnul(const char *s, size_t count, int c)
{
	while (count-- && *s && *s != (char)c)
		s++;
	return (char *)s;
}

char *strnchr(const char *s, size_t count, int c)
{
	while (count--) {
		if (*s == (char)c)
			return (char *)s;
		if (*s++ == '\0')
			break;
	}
	return nullptr;
}

char *strnstr(const char *s1, const char *s2, size_t len)
{
	size_t l2 = strlen(s2);

	if (!l2)
		return (char *)s1;
	while (len >= l2) {
		len--;
		if (!memcmp(s1, s2, l2))
			return (char *)s1;
		s1++;
	}
	return nullptr;
}

void *memscan(void *addr, int c, size_t size)
{
	unsigned char *p = (unsigned char *)addr;

	while (size) {
		if (*p == (unsigned char)c)
			return (void *)p;
		p++;
		size--;
	}
	return (void *)p;
}

static void *check_bytes8(const u8 *start, u8 value, unsigned int bytes)
{
	while (bytes) {
		if (*start != value)
			return (void *)start;
		start++;
		bytes--;
	}
	return nullptr;
}

void *memchr_inv(const void *start, int c, size_t bytes)
{
	u8 value = (u8)c;
	u64 value64;
	unsigned int words, prefix;

	if (bytes <= 16)
		return check_bytes8((const u8 *)start, value, (unsigned int)bytes);

	value64 = value * 0x0101010101010101ULL;
	prefix = (unsigned long)start % 8;
	if (prefix) {
		void *r;

		prefix = 8 - prefix;
		r = check_bytes8((const u8 *)start, value, prefix);
		if (r)
			return r;
		start = (const u8 *)start + prefix;
		bytes -= prefix;
	}

	words = (unsigned int)(bytes / 8);
	while (words) {
		if (*(const u64 *)start != value64)
			return check_bytes8((const u8 *)start, value, 8);
		start = (const u8 *)start + 8;
		words--;
	}

	return check_bytes8((const u8 *)start, value, bytes % 8);
}

/* Indexed by the checked routine's number, as the build's checked
 * wrappers encode it in the reason byte. */
const char *const fortify_func_name[] = {
	"strncpy", "strnlen", "strlen", "strscpy", "strlcat", "strcat", "strncat", "memset",
	"memcpy", "memmove", "memscan", "memcmp", "memchr", "memchr_inv", "kmemdup", "strcpy",
	"UNKNOWN",
};

static const char *fortify_name(u8 reason)
{
	unsigned int func = reason >> 1;

	if (func >= ARRAY_SIZE(fortify_func_name) - 1)
		func = ARRAY_SIZE(fortify_func_name) - 1;
	return fortify_func_name[func];
}

void __fortify_report(u8 reason, size_t avail, size_t size)
{
	const bool write = reason & 1;

	WARN(1, "%s: detected buffer overflow: %zu byte %s of buffer size %zu\n",
	     fortify_name(reason), size, write ? "write" : "read", avail);
}

void __fortify_panic(u8 reason, size_t avail, size_t size)
{
	__fortify_report(reason, avail, size);
	BUG();
}

/* Markers for build-time diagnostics only. */
void __read_overflow2_field(size_t avail, size_t wanted) {}
void __write_overflow_field(size_t avail, size_t wanted) {}

} // extern "C"
