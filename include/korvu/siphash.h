/* Keyed hashes of short inputs.
 *
 * siphash is SipHash-2-4 with a 128-bit key and a 64-bit result. hsiphash,
 * the cheaper form for hash tables, is SipHash-1-3 over 64-bit words with
 * a two-word key, returning the low 32 bits. The fixed-width forms equal
 * the general ones over the little-endian bytes of their arguments. */
#pragma once

#include <korvu/types.h>

typedef struct {
	u64 key[2];
} siphash_key_t;

typedef struct {
	unsigned long key[2];
} hsiphash_key_t;

#define SIPHASH_ALIGNMENT __alignof__(u64)
#define HSIPHASH_ALIGNMENT __alignof__(unsigned long)

extern "C" {
u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key);
u64 siphash_1u32(u32 first, const siphash_key_t *key);
u64 siphash_3u32(u32 first, u32 second, u32 third, const siphash_key_t *key);
u64 siphash_1u64(u64 first, const siphash_key_t *key);
u64 siphash_2u64(u64 first, u64 second, const siphash_key_t *key);
u64 siphash_3u64(u64 first, u64 second, u64 third, const siphash_key_t *key);
u64 siphash_4u64(u64 first, u64 second, u64 third, u64 forth, const siphash_key_t *key);

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key);
u32 hsiphash_1u32(u32 first, const hsiphash_key_t *key);
u32 hsiphash_2u32(u32 first, u32 second, const hsiphash_key_t *key);
u32 hsiphash_3u32(u32 first, u32 second, u32 third, const hsiphash_key_t *key);
u32 hsiphash_4u32(u32 first, u32 second, u32 third, u32 forth, const hsiphash_key_t *key);
}

static inline u64 siphash(const void *data, size_t len, const siphash_key_t *key)
{
	return __siphash_unaligned(data, len, key);
}
static inline u32 hsiphash(const void *data, size_t len, const hsiphash_key_t *key)
{
	return __hsiphash_unaligned(data, len, key);
}
static inline u64 siphash_2u32(u32 first, u32 second, const siphash_key_t *key)
{
	return siphash_1u64((u64)second << 32 | first, key);
}
static inline u64 siphash_4u32(u32 first, u32 second, u32 third, u32 forth, const siphash_key_t *key)
{
	return siphash_2u64((u64)second << 32 | first, (u64)forth << 32 | third, key);
}
static inline bool siphash_key_is_zero(const siphash_key_t *key) { return !(key->key[0] | key->key[1]); }
