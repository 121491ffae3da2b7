/* CRC-16 with the reflected polynomial 0xA001 (x^16 + x^15 + x^2 + 1),
 * running value in and out, no inversion. */
#pragma once

#include <korvu/types.h>

extern "C" {
extern const u16 crc16_table[256];
u16 crc16(u16 crc, const u8 *p, size_t len);
}

static inline u16 crc16_byte(u16 crc, const u8 data)
{
	return (crc >> 8) ^ crc16_table[(crc ^ data) & 0xff];
}
