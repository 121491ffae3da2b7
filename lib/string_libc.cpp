// The standard string and memory functions, with the C library's meaning:
// the kernel has no C library, and the compiler emits calls to the mem*
// functions itself. Host programs use the C library's.
#include <korvu/string.h>
/* The architecture may bring faster mem* routines of its own. */
#include <arch/string.h>

#include "string_internal.h"

extern "C" {

#ifndef __HAVE_ARCH_MEMCPY
// Copies upwards from the lowest byte, an order memmove depends on when dst lies below an
// overlapping src.
void *memcpy(void *dst, const void *src, size_t n)
{
	unsigned long d0, d1, d2;

	// The instruction changes its count and address registers. The dummy outputs tell the compiler
	// so, and the memory clobber stops it from keeping buffer contents cached.
	asm volatile("rep movsb" : "=&c"(d0), "=&D"(d1), "=&S"(d2) : "0"(n), "1"(dst), "2"(src)
		     : "memory");
	return dst;
}
#endif

#ifndef __HAVE_ARCH_MEMSET
void *memset(void *s, int c, size_t n)
{
	unsigned long d0, d1;

	// stosb stores just the low byte of c.
	asm volatile("rep stosb" : "=&c"(d0), "=&D"(d1) : "a"(c), "0"(n), "1"(s) : "memory");
	return s;
}
#endif

#ifndef __HAVE_ARCH_MEMMOVE
void *memmove(void *dst, const void *src, size_t n)
{
	unsigned char *d = (unsigned char *)dst;
	const unsigned char *s = (const unsigned char *)src;

	// Only a dst inside the source needs the downward loop: moving four bytes up by one must start
	// with the last, or it would overwrite bytes still to be read. The other cases are correct as
	// long as memcpy copies upwards.
	if (d <= s || d >= s + n)
		return memcpy(dst, src, n);
	while (n--)
		d[n] = s[n];
	return dst;
}
#endif

/* The block primitives also exist under their double-underscore names,
 * which instrumentation never replaces (the architecture's own routines
 * bring theirs). */
#ifndef __HAVE_ARCH_MEMCPY
void *__memcpy(void *dst, const void *src, size_t n) __attribute__((alias("memcpy")));
#endif
#ifndef __HAVE_ARCH_MEMSET
void *__memset(void *s, int c, size_t n) __attribute__((alias("memset")));
#endif
#ifndef __HAVE_ARCH_MEMMOVE
void *__memmove(void *dst, const void *src, size_t n) __attribute__((alias("memmove")));
#endif

// The sign comes from the first differing bytes, taken as unsigned. Words are loaded only while a
// whole one remains, so nothing past n is read.
int memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;

	/* Skip equal words; the bytes of the first unequal one decide. */
	while (n >= sizeof(unsigned long) && read_word(p) == read_word(q)) {
		p += sizeof(unsigned long);
		q += sizeof(unsigned long);
		n -= sizeof(unsigned long);
	}
	for (; n; n--, p++, q++) {
		if (*p != *q)
			return *p - *q;
	}
	return 0;
}

int bcmp(const void *a, const void *b, size_t n) { return memcmp(a, b, n); }

void *memchr(const void *s, int c, size_t n)
{
	const unsigned char *p = (const unsigned char *)s;

	for (; n; n--, p++) {
		if (*p == (unsigned char)c)
			return (void *)p;
	}
	return nullptr;
}

size_t strlen(const char *s)
{
	const char *p = s;

	while (*p)
		p++;
	return p - s;
}

size_t strnlen(const char *s, size_t count)
{
	size_t n = 0;

	// The limit is tested first, so s[count] is never read.
	while (n < count && s[n])
		n++;
	return n;
}

char *strcpy(char *dest, const char *src)
{
	char *d = dest;

	while ((*d++ = *src++))
		;
	return dest;
}

// Returns the address of the terminator, so that a further append can start there.
char *stpcpy(char *dest, const char *src)
{
	while ((*dest = *src++))
		dest++;
	return dest;
}

// Fills exactly count bytes: "ab" with 4 gets two zeros, but "abcd" with 4 gets no terminator.
char *strncpy(char *dest, const char *src, size_t count)
{
	size_t i = 0;

	for (; i < count && src[i]; i++)
		dest[i] = src[i];
	for (; i < count; i++)
		dest[i] = '\0';
	return dest;
}

char *strcat(char *dest, const char *src)
{
	strcpy(dest + strlen(dest), src);
	return dest;
}

// The NUL comes on top of count, so dest needs room for count + 1 bytes after its present text.
char *strncat(char *dest, const char *src, size_t count)
{
	char *d = dest + strlen(dest);

	while (count-- && *src)
		*d++ = *src++;
	*d = '\0';
	return dest;
}

char *strchr(const char *s, int c)
{
	// Matching comes before the end test, so a c of 0 finds the terminator.
	for (; *s != (char)c; s++) {
		if (!*s)
			return nullptr;
	}
	return (char *)s;
}

char *strchrnul(const char *s, int c)
{
	while (*s && *s != (char)c)
		s++;
	return (char *)s;
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;

	do {
		if (*s == (char)c)
			last = s;
	} while (*s++);
	return (char *)last;
}

size_t strspn(const char *s, const char *accept)
{
	size_t n = 0;

	// Without the s[n] test, strchr would match accept's terminator and the scan would run past
	// the end.
	while (s[n] && strchr(accept, s[n]))
		n++;
	return n;
}

size_t strcspn(const char *s, const char *reject)
{
	size_t n = 0;

	while (s[n] && !strchr(reject, s[n]))
		n++;
	return n;
}

char *strpbrk(const char *cs, const char *ct)
{
	for (; *cs; cs++) {
		if (strchr(ct, *cs))
			return (char *)cs;
	}
	return nullptr;
}

// Writes into the string and keeps empty fields: "a,,b" gives "a", "" and "b". The last field sets
// *s to null, which makes the next call return null.
char *strsep(char **s, const char *ct)
{
	char *sbegin = *s;
	char *end;

	if (!sbegin)
		return nullptr;
	end = strpbrk(sbegin, ct);
	if (end)
		*end++ = '\0';
	*s = end;
	return sbegin;
}

char *strstr(const char *s1, const char *s2)
{
	size_t l2 = strlen(s2);

	if (!l2)
		return (char *)s1;
	// l1 is the length left in s1; once it is below l2, memcmp would read past the terminator.
	for (size_t l1 = strlen(s1); l1 >= l2; l1--, s1++) {
		if (!memcmp(s1, s2, l2))
			return (char *)s1;
	}
	return nullptr;
}

} // extern "C"
