/* Shell-style pattern matching: "*", "?", "[...]" classes with "!" and
 * ranges, and backslash escapes. */
#pragma once

#include <korvu/types.h>

extern "C" {
bool glob_match(const char *pat, const char *str);
/* The same over the first len bytes of str. */
bool glob_match_len(const char *pat, const char *str, size_t len);
}
