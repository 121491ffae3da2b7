/* Byte tables of the table-driven CRCs, computed by the compiler from the
 * polynomial. CRC_TABLE_256(f, k) expands to f(k, 0), ..., f(k, 255): one
 * row of a table, k naming the row of a slice-by-8 set. */
#pragma once

#include <korvu/types.h>

namespace crc_table {

/* One byte through a reflected (least significant bit first) CRC. */
template <typename T> constexpr T reflected(T poly, unsigned int i)
{
	T crc = (T)i;

	for (int bit = 0; bit < 8; bit++)
		crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	return crc;
}

/* One byte through a most-significant-bit-first CRC of `width` bits. */
template <typename T> constexpr T msb(T poly, unsigned int i, int width)
{
	const T top = (T)1 << (width - 1);
	const T mask = width == (int)sizeof(T) * 8 ? (T)~(T)0 : (T)(((T)1 << width) - 1);
	T crc = (T)((T)i << (width - 8));

	for (int bit = 0; bit < 8; bit++)
		crc = (crc & top) ? (T)((crc << 1) ^ poly) : (T)(crc << 1);
	return crc & mask;
}

/* Row k of a reflected slice-by-8 set: byte i followed by k zero bytes. */
constexpr u32 reflected_slice(u32 poly, int k, unsigned int i)
{
	u32 crc = reflected<u32>(poly, i);

	for (int j = 0; j < k; j++)
		crc = (crc >> 8) ^ reflected<u32>(poly, crc & 0xff);
	return crc;
}

/* Row k of a most-significant-bit-first set, byte-swapped so that the
 * reflected loop runs it on the byte-swapped value. */
constexpr u32 msb_slice_swapped(u32 poly, int k, unsigned int i)
{
	u32 crc = msb<u32>(poly, i, 32);

	for (int j = 0; j < k; j++)
		crc = (crc << 8) ^ msb<u32>(poly, crc >> 24, 32);
	return __builtin_bswap32(crc);
}

} // namespace crc_table

#define CRC_TABLE_4(f, k, i) f(k, (i)), f(k, (i) + 1), f(k, (i) + 2), f(k, (i) + 3)
#define CRC_TABLE_16(f, k, i) \
	CRC_TABLE_4(f, k, i), CRC_TABLE_4(f, k, (i) + 4), CRC_TABLE_4(f, k, (i) + 8), CRC_TABLE_4(f, k, (i) + 12)
#define CRC_TABLE_64(f, k, i)                                                                        \
	CRC_TABLE_16(f, k, i), CRC_TABLE_16(f, k, (i) + 16), CRC_TABLE_16(f, k, (i) + 32),           \
		CRC_TABLE_16(f, k, (i) + 48)
#define CRC_TABLE_256(f, k) \
	CRC_TABLE_64(f, k, 0), CRC_TABLE_64(f, k, 64), CRC_TABLE_64(f, k, 128), CRC_TABLE_64(f, k, 192)
#define CRC_TABLE_SLICE8(f)                                                                         \
	{CRC_TABLE_256(f, 0)}, {CRC_TABLE_256(f, 1)}, {CRC_TABLE_256(f, 2)}, {CRC_TABLE_256(f, 3)}, \
		{CRC_TABLE_256(f, 4)}, {CRC_TABLE_256(f, 5)}, {CRC_TABLE_256(f, 6)}, {CRC_TABLE_256(f, 7)}
