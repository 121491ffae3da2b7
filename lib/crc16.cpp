// CRC-16 with the reflected polynomial 0xA001, one table lookup per byte.
#include <korvu/crc16.h>

#include "crc_table.h"

#define CRC16_ENTRY(k, i) crc_table::reflected<u16>(0xa001, i)

extern "C" {

const u16 crc16_table[256] = {CRC_TABLE_256(CRC16_ENTRY, 0)};

u16 crc16(u16 crc, const u8 *p, size_t len)
{
	while (len--)
		crc = crc16_byte(crc, *p++);
	return crc;
}

} // extern "C"
