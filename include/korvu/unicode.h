/* Unicode names: UTF-8 normalisation, case folding and comparison under a
 * super block's character encoding. */
#pragma once

#include <korvu/types.h>

struct qstr;
struct utf8data;
struct utf8data_table;

/* Encoding flag: names that are not valid UTF-8 are refused. */
#define SB_ENC_STRICT_MODE_FL (1 << 0)

#define UNICODE_MAJ_SHIFT (16)
#define UNICODE_MIN_SHIFT (8)
#define UNICODE_AGE(MAJ, MIN, REV) \
	(((unsigned int)(MAJ) << UNICODE_MAJ_SHIFT) | ((unsigned int)(MIN) << UNICODE_MIN_SHIFT) | ((unsigned int)(REV)))

enum utf8_normalization {
	UTF8_NFDI = 0,
	UTF8_NFDICF,
	UTF8_NMAX,
};

struct unicode_map {
	unsigned int version;
	const struct utf8data *ntab[UTF8_NMAX];
	const struct utf8data_table *tables;
};

extern "C" {
/* A map for the given version, or an error pointer (-EINVAL, -ENOMEM). */
struct unicode_map *utf8_load(unsigned int version);
void utf8_unload(struct unicode_map *um);
int utf8version_is_supported(const struct unicode_map *um, unsigned int version);
/* 0 if valid UTF-8 with an entry for every character, else -1. */
int utf8_validate(const struct unicode_map *um, const struct qstr *str);
/* 0 equal, 1 different, -EINVAL for invalid input. */
int utf8_strncmp(const struct unicode_map *um, const struct qstr *s1, const struct qstr *s2);
int utf8_strncasecmp(const struct unicode_map *um, const struct qstr *s1, const struct qstr *s2);
/* The same with cf already case-folded and NUL-terminated. */
int utf8_strncasecmp_folded(const struct unicode_map *um, const struct qstr *cf, const struct qstr *s1);
/* Length written without the NUL, or -EINVAL (invalid or no room). */
int utf8_normalize(const struct unicode_map *um, const struct qstr *str, unsigned char *dest, size_t dlen);
int utf8_casefold(const struct unicode_map *um, const struct qstr *str, unsigned char *dest, size_t dlen);
/* Sets str's hash to that of its folded form salted with salt; 0 or -EINVAL. */
int utf8_casefold_hash(const struct unicode_map *um, const void *salt, struct qstr *str);
}
