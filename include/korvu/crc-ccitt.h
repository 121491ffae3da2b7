/* CRC-CCITT with the reflected polynomial 0x8408 (x^16 + x^12 + x^5 + 1),
 * running value in and out, no inversion. */
#pragma once

#include <korvu/types.h>

extern "C" {
extern const u16 crc_ccitt_table[256];
u16 crc_ccitt(u16 crc, const u8 *p, size_t len);
}

static inline u16 crc_ccitt_byte(u16 crc, const u8 c)
{
	return (crc >> 8) ^ crc_ccitt_table[(crc ^ c) & 0xff];
}
