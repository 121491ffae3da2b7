/* 64-bit CRCs: ECMA-182 most significant bit first (no inversion), and
 * the Rocksoft model of NVMe protection information (reflected, inverted
 * on entry and on exit). crc64_rocksoft_update runs through the best
 * registered "crc64-rocksoft" hash once one is installed. */
#pragma once

#include <korvu/types.h>

#define CRC64_ROCKSOFT_STRING "crc64-rocksoft"

extern "C" {
u64 crc64_be(u64 crc, const void *p, size_t len);
u64 crc64_rocksoft_generic(u64 crc, const void *p, size_t len);
u64 crc64_rocksoft_update(u64 crc, const unsigned char *p, size_t len);
u64 crc64_rocksoft(const unsigned char *p, size_t len);
}
