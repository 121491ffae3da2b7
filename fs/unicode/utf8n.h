/* UTF-8 normalisation tries and the streaming cursor over them. */
#pragma once

#include <korvu/types.h>
#include <korvu/unicode.h>

struct utf8data {
	unsigned int maxage;
	unsigned int offset;
};

struct utf8data_table {
	const unsigned int *utf8agetab;
	int utf8agetab_size;
	const struct utf8data *utf8nfdicfdata;
	int utf8nfdicfdata_size;
	const struct utf8data *utf8nfdidata;
	int utf8nfdidata_size;
	const unsigned char *utf8data;
};

/* A synthesised Hangul leaf: age, class, three 3-byte jamo, NUL. */
#define UTF8HANGULLEAF (12)

struct utf8cursor {
	const struct unicode_map *um;
	enum utf8_normalization n;
	const char *s;
	const char *p;
	const char *ss;
	const char *sp;
	unsigned int len;
	unsigned int slen;
	short int ccc;
	short int nccc;
	unsigned char hangul[UTF8HANGULLEAF];
};

extern "C" {
extern const struct utf8data_table utf8_data_table;
/* The Unicode version whose characters the committed tables hold. */
extern const char utf8_generator_unicode_version[];

typedef const unsigned char utf8leaf_t;

int utf8ncursor(struct utf8cursor *u8c, const struct unicode_map *um, enum utf8_normalization n, const char *s,
		size_t len);
int utf8byte(struct utf8cursor *u8c);
ssize_t utf8nlen(const struct unicode_map *um, enum utf8_normalization n, const char *s, size_t len);
utf8leaf_t *utf8nlookup(const struct unicode_map *um, enum utf8_normalization n, unsigned char *hangul, const char *s,
			size_t len);
}
