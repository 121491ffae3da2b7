/* Matching one option word against a table of patterns such as
 * "uid=%u" and extracting up to three arguments. */
#pragma once

#include <korvu/types.h>

struct match_token {
	int token;
	const char *pattern;
};

typedef struct match_token match_table_t[];

#define MAX_OPT_ARGS 3

/* A piece of the matched string; "to" is exclusive, no NUL. */
typedef struct {
	char *from;
	char *to;
} substring_t;

extern "C" {
/* The token of the first pattern matching all of s, or that of the
 * terminating entry (NULL pattern). */
int match_token(char *s, const struct match_token table[], substring_t args[]);
int match_int(substring_t *s, int *result);
int match_uint(substring_t *s, unsigned int *result);
int match_u64(substring_t *s, u64 *result);
int match_octal(substring_t *s, int *result);
int match_hex(substring_t *s, int *result);
bool match_wildcard(const char *pattern, const char *str);
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
char *match_strdup(const substring_t *s);
}
