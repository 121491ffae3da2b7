/* SipHash-2-4: a keyed 64-bit hash of short inputs. */
#pragma once

#include <korvu/types.h>

typedef struct {
	u64 key[2];
} siphash_key_t;

extern "C" {
u64 siphash_1u64(u64 first, const siphash_key_t *key);
u64 siphash(const void *data, size_t len, const siphash_key_t *key);
}
