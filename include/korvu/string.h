/* String and memory functions. */
#pragma once

#include <korvu/types.h>

#ifdef __KORVU_HOST__
/* The host build uses the C library's versions of the standard names. */
#include <string.h>
#else
extern "C" {
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t maxlen);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *haystack, const char *needle);
char *strcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t n);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strsep(char **s, const char *ct);
}
#endif

extern "C" {
ssize_t strscpy(char *dst, const char *src, size_t count);
/* A NUL-terminated kernel copy of len bytes of user memory, or an error
 * pointer (-EFAULT, -ENOMEM); freed with kfree. */
void *memdup_user_nul(const void __user *src, size_t len);
}

extern "C" {
/* The number of set bits in bytes bytes from ptr. */
size_t memweight(const void *ptr, size_t bytes);
/* A new NULL-terminated array of a's entries then b's, or NULL. */
void **__memcat_p(void **a, void **b);
}
