/* Large hash tables sized from memory at boot. */
#pragma once

#define HASH_EARLY 0x00000001 /* from boot memory */
#define HASH_ZERO 0x00000002  /* zero-filled */

extern "C" {
/* A table of a power-of-two number of buckets; with numentries 0 one bucket
 * per 2^scale bytes of kernel memory. Stores log2 of the bucket count and
 * the count minus 1. Never returns NULL: failure stops the system. */
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
			      unsigned long numentries, int scale, int flags,
			      unsigned int *_hash_shift, unsigned int *_hash_mask,
			      unsigned long low_limit, unsigned long high_limit);
}
