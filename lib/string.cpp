// String and memory functions.
//
// The kernel has no C library, so it carries its own versions of the
// standard ones; the compiler also emits calls to the mem* functions itself.
// The host build uses the C library's standard functions and compiles only
// the kernel's own additions from here.
#include <korvu/errno.h>
#include <korvu/string.h>
#ifndef __KORVU_HOST__
/* The architecture may bring faster mem* routines of its own. */
#include <arch/string.h>
#endif

extern "C" {

#ifndef __KORVU_HOST__
#ifndef __HAVE_ARCH_MEMCPY
void *memcpy(void *dst, const void *src, size_t n)
{
	unsigned long d0, d1, d2;

	asm volatile("rep movsb" : "=&c"(d0), "=&D"(d1), "=&S"(d2) : "0"(n), "1"(dst), "2"(src)
		     : "memory");
	return dst;
}
#endif

#ifndef __HAVE_ARCH_MEMSET
void *memset(void *s, int c, size_t n)
{
	unsigned long d0, d1;

	asm volatile("rep stosb" : "=&c"(d0), "=&D"(d1) : "a"(c), "0"(n), "1"(s) : "memory");
	return s;
}
#endif

#ifndef __HAVE_ARCH_MEMMOVE
void *memmove(void *dst, const void *src, size_t n)
{
	unsigned char *d = (unsigned char *)dst;
	const unsigned char *s = (const unsigned char *)src;

	if (d <= s || d >= s + n)
		return memcpy(dst, src, n);
	while (n--)
		d[n] = s[n];
	return dst;
}
#endif

int memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;

	for (; n; n--, p++, q++) {
		if (*p != *q)
			return *p < *q ? -1 : 1;
	}
	return 0;
}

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

size_t strnlen(const char *s, size_t maxlen)
{
	size_t n = 0;

	while (n < maxlen && s[n])
		n++;
	return n;
}

int strcmp(const char *a, const char *b)
{
	for (;; a++, b++) {
		unsigned char c1 = *a, c2 = *b;

		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			return 0;
	}
}

int strncmp(const char *a, const char *b, size_t n)
{
	for (; n; n--, a++, b++) {
		unsigned char c1 = *a, c2 = *b;

		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			break;
	}
	return 0;
}

char *strchr(const char *s, int c)
{
	for (; *s != (char)c; s++) {
		if (!*s)
			return nullptr;
	}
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

char *strstr(const char *haystack, const char *needle)
{
	size_t n = strlen(needle);

	if (!n)
		return (char *)haystack;
	for (; *haystack; haystack++) {
		if (*haystack == *needle && !memcmp(haystack, needle, n))
			return (char *)haystack;
	}
	return nullptr;
}

char *strcpy(char *dst, const char *src)
{
	char *d = dst;

	while ((*d++ = *src++))
		;
	return dst;
}

char *strncpy(char *dst, const char *src, size_t n)
{
	size_t i = 0;

	for (; i < n && src[i]; i++)
		dst[i] = src[i];
	for (; i < n; i++)
		dst[i] = '\0';
	return dst;
}

size_t strspn(const char *s, const char *accept)
{
	size_t n = 0;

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

/* Cuts the next token, ended by any of ct, off *s; *s moves past it (NULL
 * after the last token). */
char *strsep(char **s, const char *ct)
{
	char *sbegin = *s;
	char *end;

	if (!sbegin)
		return nullptr;
	end = sbegin + strcspn(sbegin, ct);
	if (*end)
		*end++ = '\0';
	else
		end = nullptr;
	*s = end;
	return sbegin;
}
#endif

/* Copies at most count - 1 characters and always terminates; returns the
 * length copied, or -E2BIG when src did not fit. */
ssize_t strscpy(char *dst, const char *src, size_t count)
{
	size_t i;

	if (count == 0)
		return -E2BIG;
	for (i = 0; i < count; i++) {
		dst[i] = src[i];
		if (!src[i])
			return (ssize_t)i;
	}
	dst[count - 1] = '\0';
	return -E2BIG;
}

} // extern "C"
