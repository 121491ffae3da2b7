/* Loads and stores of multi-byte values at any address, in a stated byte
 * order. The copies through memcpy compile to single moves on x86. */
#pragma once

#include <korvu/types.h>

/* Copying into a local avoids dereferencing a misaligned u16 pointer, which C++ leaves undefined.
   No bytes are swapped, so the result is little-endian only because the host is. */
static inline u16 get_unaligned_le16(const void *p)
{
	u16 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

static inline u32 get_unaligned_le32(const void *p)
{
	u32 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

static inline u64 get_unaligned_le64(const void *p)
{
	u64 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

/* Loads as little-endian, then reverses: bytes 12 34 load as 0x3412 and return as 0x1234. */
static inline u16 get_unaligned_be16(const void *p) { return __builtin_bswap16(get_unaligned_le16(p)); }
static inline u32 get_unaligned_be32(const void *p) { return __builtin_bswap32(get_unaligned_le32(p)); }
static inline u64 get_unaligned_be64(const void *p) { return __builtin_bswap64(get_unaligned_le64(p)); }

static inline void put_unaligned_le16(u16 v, void *p) { __builtin_memcpy(p, &v, sizeof(v)); }
static inline void put_unaligned_le32(u32 v, void *p) { __builtin_memcpy(p, &v, sizeof(v)); }
static inline void put_unaligned_le64(u64 v, void *p) { __builtin_memcpy(p, &v, sizeof(v)); }
/* Swaps before storing, the mirror of the big-endian load: 0x1234 becomes 0x3412 and lands in
   memory as 12 34. */
static inline void put_unaligned_be16(u16 v, void *p) { put_unaligned_le16(__builtin_bswap16(v), p); }
static inline void put_unaligned_be32(u32 v, void *p) { put_unaligned_le32(__builtin_bswap32(v), p); }
static inline void put_unaligned_be64(u64 v, void *p) { put_unaligned_le64(__builtin_bswap64(v), p); }
