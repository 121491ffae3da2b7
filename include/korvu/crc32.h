/* CRC-32 (polynomial 0x04C11DB7) in both bit orders and CRC-32C
 * (Castagnoli, 0x1EDC6F41), reflected. Each takes the running value and
 * returns it: no inversion on entry or exit, so a caller wanting the
 * standard check values starts from ~0 and complements the result. */
#pragma once

#include <korvu/types.h>

extern "C" {
u32 crc32_le_base(u32 crc, const u8 *p, size_t len);
u32 crc32_be_base(u32 crc, const u8 *p, size_t len);
u32 __crc32c_le_base(u32 crc, const u8 *p, size_t len);
/* The names callers use: the same functions as the _base ones. */
u32 crc32_le(u32 crc, const u8 *p, size_t len);
u32 crc32_be(u32 crc, const u8 *p, size_t len);
u32 __crc32c_le(u32 crc, const u8 *p, size_t len);
/* The value after len more zero bytes, in logarithmic time. */
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);

/* Slice-by-8 tables: table i holds a byte's contribution followed by i
 * zero bytes. The big-endian ones are stored byte-swapped. */
extern const u32 crc32table_le[8][256];
extern const u32 crc32ctable_le[8][256];
extern const u32 crc32table_be[8][256];
}
