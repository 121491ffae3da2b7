// CRC-CCITT with the reflected polynomial 0x8408, one table lookup per
// byte.
#include <korvu/crc-ccitt.h>

#include "crc_table.h"

#define CRC_CCITT_ENTRY(k, i) crc_table::reflected<u16>(0x8408, i)

extern "C" {

const u16 crc_ccitt_table[256] = {CRC_TABLE_256(CRC_CCITT_ENTRY, 0)};

u16 crc_ccitt(u16 crc, const u8 *p, size_t len)
{
	while (len--)
		crc = crc_ccitt_byte(crc, *p++);
	return crc;
}

} // extern "C"
