// The 64-bit CRCs: ECMA-182, most significant bit first, and the Rocksoft
// model, reflected and inverted on entry and exit, one table lookup per
// byte each.
#include <korvu/crc64.h>

#include "crc_table.h"

#define CRC64_ECMA182_ENTRY(k, i) crc_table::msb<u64>(0x42f0e1eba9ea3693ull, i, 64)
#define CRC64_ROCKSOFT_ENTRY(k, i) crc_table::reflected<u64>(0x9a6c9329ac4bc9b5ull, i)

static const u64 crc64table[256] = {CRC_TABLE_256(CRC64_ECMA182_ENTRY, 0)};
static const u64 crc64rocksofttable[256] = {CRC_TABLE_256(CRC64_ROCKSOFT_ENTRY, 0)};

extern "C" {

u64 crc64_be(u64 crc, const void *p, size_t len)
{
	const u8 *b = (const u8 *)p;

	while (len--)
		crc = (crc << 8) ^ crc64table[(crc >> 56) ^ *b++];
	return crc;
}

u64 crc64_rocksoft_generic(u64 crc, const void *p, size_t len)
{
	const u8 *b = (const u8 *)p;

	crc = ~crc;
	while (len--)
		crc = (crc >> 8) ^ crc64rocksofttable[(crc ^ *b++) & 0xff];
	return ~crc;
}

} // extern "C"
