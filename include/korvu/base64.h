/* Base64 with the standard alphabet and "=" padding. */
#pragma once

#include <korvu/types.h>

#define BASE64_CHARS(nbytes) DIV_ROUND_UP((nbytes), 3) * 4

extern "C" {
/* The encoded length; no NUL is written. */
int base64_encode(const u8 *src, int srclen, char *dst);
/* The decoded length, or -1 for a character outside the alphabet or
 * leftover bits that are not zero. */
int base64_decode(const char *src, int srclen, u8 *dst);
}
