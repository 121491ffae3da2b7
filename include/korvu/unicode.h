/* Unicode names: case folding and comparison under a super block's
 * character encoding. */
#pragma once

#include <korvu/types.h>

struct qstr;
struct unicode_map;

/* Encoding flag: names that are not valid UTF-8 are refused. */
#define SB_ENC_STRICT_MODE_FL (1 << 0)

extern "C" {
/* 0 equal, 1 different, negative for invalid input. */
int utf8_strncasecmp(const struct unicode_map *um, const struct qstr *s1, const struct qstr *s2);
/* The same with cf already case-folded. */
int utf8_strncasecmp_folded(const struct unicode_map *um, const struct qstr *cf, const struct qstr *s1);
/* Sets str's hash to that of its folded form salted with salt; 0 or negative. */
int utf8_casefold_hash(const struct unicode_map *um, const void *salt, struct qstr *str);
}
