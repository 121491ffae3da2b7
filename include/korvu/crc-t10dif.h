/* The T10 DIF guard CRC: 16 bits, polynomial 0x8BB7, most significant bit
 * first, running value in and out. crc_t10dif_update runs through the
 * best registered "crct10dif" hash once one is installed, the table code
 * before that. */
#pragma once

#include <korvu/types.h>

#define CRC_T10DIF_DIGEST_SIZE 2
#define CRC_T10DIF_BLOCK_SIZE 1
#define CRC_T10DIF_STRING "crct10dif"

extern "C" {
u16 crc_t10dif_generic(u16 crc, const u8 *p, size_t len);
u16 crc_t10dif_update(u16 crc, const u8 *p, size_t len);
u16 crc_t10dif(const u8 *p, size_t len);
}
