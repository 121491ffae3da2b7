// CRC-32 and CRC-32C by slice-by-8: eight table lookups fold eight input
// bytes into the register at once, each table giving a byte's effect
// followed by that many zero bytes. The most-significant-bit-first CRC-32
// runs the same loop on the byte-swapped register with byte-swapped
// tables, so one loop serves all three.
#include <korvu/crc32.h>
#include <korvu/unaligned.h>

#include "crc_table.h"

#define CRC32_POLY_LE 0xedb88320u
#define CRC32C_POLY_LE 0x82f63b78u
#define CRC32_POLY_BE 0x04c11db7u

#define CRC32_LE_ENTRY(k, i) crc_table::reflected_slice(CRC32_POLY_LE, k, i)
#define CRC32C_LE_ENTRY(k, i) crc_table::reflected_slice(CRC32C_POLY_LE, k, i)
#define CRC32_BE_ENTRY(k, i) crc_table::msb_slice_swapped(CRC32_POLY_BE, k, i)

extern "C" {

const u32 crc32table_le[8][256] = {CRC_TABLE_SLICE8(CRC32_LE_ENTRY)};
const u32 crc32ctable_le[8][256] = {CRC_TABLE_SLICE8(CRC32C_LE_ENTRY)};
const u32 crc32table_be[8][256] = {CRC_TABLE_SLICE8(CRC32_BE_ENTRY)};

} // extern "C"

static u32 crc32_body(u32 crc, const u8 *buf, size_t len, const u32 (*tab)[256])
{
	while (len && ((uintptr_t)buf & 3)) {
		crc = tab[0][(crc ^ *buf++) & 0xff] ^ (crc >> 8);
		len--;
	}
	for (; len >= 8; buf += 8, len -= 8) {
		u32 q = crc ^ get_unaligned_le32(buf);
		u32 r = get_unaligned_le32(buf + 4);

		crc = tab[7][q & 0xff] ^ tab[6][(q >> 8) & 0xff] ^ tab[5][(q >> 16) & 0xff] ^ tab[4][q >> 24] ^
		      tab[3][r & 0xff] ^ tab[2][(r >> 8) & 0xff] ^ tab[1][(r >> 16) & 0xff] ^ tab[0][r >> 24];
	}
	while (len--)
		crc = tab[0][(crc ^ *buf++) & 0xff] ^ (crc >> 8);
	return crc;
}

/* x * y in GF(2)[x]/G, both in reflected form (bit 31 is x^0): Horner's
 * rule from x's highest term down, 31 shift-and-reduce steps. */
static u32 gf2_multiply(u32 x, u32 y, u32 modulus)
{
	u32 product = (x & 1) ? y : 0;

	for (int i = 0; i < 31; i++) {
		product = (product >> 1) ^ ((product & 1) ? modulus : 0);
		x >>= 1;
		product ^= (x & 1) ? y : 0;
	}
	return product;
}

/* The register after len zero bytes: the odd bytes bit by bit, then
 * multiplication by x^(32 * n) for the whole words, n taken bit by bit
 * with the power squared in between. */
static u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial)
{
	u32 power = polynomial; /* x^32 mod G */

	for (size_t i = 0; i < 8 * (len & 3); i++)
		crc = (crc >> 1) ^ ((crc & 1) ? polynomial : 0);
	len >>= 2;
	if (!len)
		return crc;
	for (;;) {
		if (len & 1)
			crc = gf2_multiply(crc, power, polynomial);
		len >>= 1;
		if (!len)
			break;
		power = gf2_multiply(power, power, polynomial);
	}
	return crc;
}

extern "C" {

u32 crc32_le_base(u32 crc, const u8 *p, size_t len) { return crc32_body(crc, p, len, crc32table_le); }

u32 __crc32c_le_base(u32 crc, const u8 *p, size_t len) { return crc32_body(crc, p, len, crc32ctable_le); }

u32 crc32_be_base(u32 crc, const u8 *p, size_t len)
{
	return __builtin_bswap32(crc32_body(__builtin_bswap32(crc), p, len, crc32table_be));
}

u32 crc32_le(u32 crc, const u8 *p, size_t len) __attribute__((alias("crc32_le_base")));
u32 __crc32c_le(u32 crc, const u8 *p, size_t len) __attribute__((alias("__crc32c_le_base")));
u32 crc32_be(u32 crc, const u8 *p, size_t len) __attribute__((alias("crc32_be_base")));

u32 crc32_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32_POLY_LE); }

u32 __crc32c_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32C_POLY_LE); }

} // extern "C"
