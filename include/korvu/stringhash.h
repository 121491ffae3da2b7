/* The hash of a path-name component. The dentry cache, the path walk and
 * file systems must all compute it the same way: eight bytes per step,
 * salted with the parent directory's dentry so that equal names in
 * different directories spread over different buckets. */
#pragma once

#include <korvu/types.h>

/* A hash and a length in one word: hash low, length high. */
#define hashlen_hash(hashlen) ((u32)(hashlen))
#define hashlen_len(hashlen) ((u32)((hashlen) >> 32))
#define hashlen_create(hash, len) ((u64)(len) << 32 | (u32)(hash))

extern "C" {
/* The hash of exactly len bytes of name. */
unsigned int full_name_hash(const void *salt, const char *name, unsigned int len);
/* The hash and length of a NUL-terminated string. */
u64 hashlen_string(const void *salt, const char *name);
}
