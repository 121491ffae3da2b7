/* String and memory functions. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/types.h>

#ifdef __KORVU_HOST__
/* The host build uses the C library's versions of the names whose meaning
 * is the C one. */
#include <string.h>
#else
extern "C" {
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
void *__memcpy(void *dst, const void *src, size_t n);
void *__memmove(void *dst, const void *src, size_t n);
void *__memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
int bcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t count);
char *strcpy(char *dest, const char *src);
char *stpcpy(char *dest, const char *src);
char *strncpy(char *dest, const char *src, size_t count);
char *strcat(char *dest, const char *src);
char *strncat(char *dest, const char *src, size_t count);
char *strchr(const char *s, int c);
char *strchrnul(const char *s, int c);
char *strrchr(const char *s, int c);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *cs, const char *ct);
char *strsep(char **s, const char *ct);
char *strstr(const char *s1, const char *s2);
}
#endif

#ifdef __KORVU_HOST__
#define __memcpy memcpy
#define __memmove memmove
#define __memset memset
#endif

extern "C" {
/* Comparisons answer -1, 0 or 1; the case-folding ones the difference of
 * the folded bytes (the C library's have other results under the same
 * names, hence the host symbols). */
int strcmp(const char *cs, const char *ct) noexcept __host_symbol(strcmp);
int strncmp(const char *cs, const char *ct, size_t count) noexcept __host_symbol(strncmp);
int strcasecmp(const char *s1, const char *s2) noexcept __host_symbol(strcasecmp);
int strncasecmp(const char *s1, const char *s2, size_t len) noexcept __host_symbol(strncasecmp);
/* Appends what fits; returns strlen(dest) + strlen(src) as they were. */
size_t strlcat(char *dest, const char *src, size_t count) noexcept __host_symbol(strlcat);

/* Copies at most count - 1 characters and always terminates (count > 0);
 * the length copied, or -E2BIG when src did not fit or count is 0. */
ssize_t sized_strscpy(char *dest, const char *src, size_t count);
char *strnchr(const char *s, size_t count, int c);
char *strnchrnul(const char *s, size_t count, int c);
char *strnstr(const char *s1, const char *s2, size_t len);
/* The first byte equal to c, or addr + size. */
void *memscan(void *addr, int c, size_t size);
/* The first byte that differs from c, or NULL. */
void *memchr_inv(const void *start, int c, size_t bytes);

extern const char *const fortify_func_name[];
void __fortify_report(u8 reason, size_t avail, size_t size);
__noreturn void __fortify_panic(u8 reason, size_t avail, size_t size);
void __read_overflow2_field(size_t avail, size_t wanted);
void __write_overflow_field(size_t avail, size_t wanted);

/* From the string utilities. */
char *skip_spaces(const char *str);
char *strim(char *s);
char *strreplace(char *str, char old, char new_);
bool sysfs_streq(const char *s1, const char *s2);
int match_string(const char *const *array, size_t n, const char *string);
int __sysfs_match_string(const char *const *array, size_t n, const char *s);
void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad);
}

extern "C" {
/* The number of set bits in bytes bytes from ptr. */
size_t memweight(const void *ptr, size_t bytes);
/* A new NULL-terminated array of a's entries then b's, or NULL. */
void **__memcat_p(void **a, void **b);
}

#define strscpy(dest, src, count) sized_strscpy(dest, src, count)
#define sysfs_match_string(_a, _s) __sysfs_match_string(_a, ARRAY_SIZE(_a), _s)

static inline bool strstarts(const char *str, const char *prefix)
{
	return strncmp(str, prefix, strlen(prefix)) == 0;
}

extern "C" {
/* New copies, or NULL when allocation fails. */
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp);
void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp);
/* Hands back s itself when it lies in the image's read-only data; free
 * the result with kfree_const only. */
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *x);
/* Copies of user memory, or an error pointer (-EFAULT, -ENOMEM). */
void *memdup_user(const void __user *src, size_t len);
void *memdup_user_nul(const void __user *src, size_t len);
void *vmemdup_user(const void __user *src, size_t len);
char *strndup_user(const char __user *s, long n);
void *kmemdup_array(const void *src, size_t count, size_t element_size, gfp_t gfp);
void *kvmemdup(const void *src, size_t len, gfp_t gfp);
}

#define kmemdup(src, len, gfp) kmemdup_noprof(src, len, gfp)
