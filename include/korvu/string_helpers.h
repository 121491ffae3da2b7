/* Presenting and interpreting text: sizes, escapes, string arrays. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/types.h>

struct device;
struct file;
struct task_struct;

enum string_size_units {
	STRING_UNITS_10 = 0, /* powers of 1,000 */
	STRING_UNITS_2 = 1,  /* powers of 1,024 */
	STRING_UNITS_MASK = 1,
	STRING_UNITS_NO_SPACE = 1 << 30,
	STRING_UNITS_NO_BYTES = 1U << 31,
};

#define ESCAPE_SPACE 0x01
#define ESCAPE_SPECIAL 0x02
#define ESCAPE_NULL 0x04
#define ESCAPE_OCTAL 0x08
#define ESCAPE_ANY (ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_SPECIAL | ESCAPE_NULL)
/* Printable characters pass unchanged. */
#define ESCAPE_NP 0x10
#define ESCAPE_ANY_NP (ESCAPE_ANY | ESCAPE_NP)
#define ESCAPE_HEX 0x20
/* 7-bit characters pass unchanged. */
#define ESCAPE_NA 0x40
/* Printable 7-bit characters pass unchanged. */
#define ESCAPE_NAP 0x80
/* The characters of the only list are escaped even when kept otherwise. */
#define ESCAPE_APPEND 0x100

#define UNESCAPE_SPACE 0x01
#define UNESCAPE_OCTAL 0x02
#define UNESCAPE_HEX 0x04
#define UNESCAPE_SPECIAL 0x08
#define UNESCAPE_ANY (UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL)

extern "C" {
int string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len);
/* Escapes isz bytes into dst of osz bytes (no NUL); returns the full
 * escaped length, also when it did not fit. */
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
		      const char *only);
/* Decodes escapes; size 0 means unlimited, src and dst may be the same.
 * Always terminates; returns the bytes before the NUL. */
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);

char *kstrdup_quotable(const char *src, gfp_t gfp);
char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp);
char *kstrdup_quotable_file(struct file *file, gfp_t gfp);
char *kstrdup_and_replace(const char *src, char old, char new_, gfp_t gfp);

int parse_int_array_user(const char __user *from, size_t count, int **array);

char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n);
void kfree_strarray(char **array, size_t n);
char **devm_kasprintf_strarray(struct device *dev, const char *prefix, size_t n);
void devm_kfree_strarray(struct device *dev, void *res);
}

static inline int string_unescape_any_inplace(char *buf)
{
	return string_unescape(buf, buf, 0, UNESCAPE_ANY);
}
