/* The kernel's identifiers of hash algorithms, with their names and digest
 * sizes. */
#pragma once

enum hash_algo {
	HASH_ALGO_SHA256 = 0,
	HASH_ALGO_SHA512 = 1,
	HASH_ALGO__LAST = 2,
};

extern "C" {
extern const char *const hash_algo_name[HASH_ALGO__LAST];
extern const int hash_digest_size[HASH_ALGO__LAST];
}
