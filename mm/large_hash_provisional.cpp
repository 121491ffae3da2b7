// Boot-time large hash tables.
//
// Until the memory core's large-hash allocator: this one sizes the table
// from the kernel's memory, clamps it to the limits, allocates it from boot
// memory (early), the page allocator or vmalloc, halves the size on
// failure, logs the one-line summary and stops the system when nothing
// fits. It does not place tables on particular nodes or use huge pages.
#include <korvu/bitops.h>
#include <korvu/compiler.h>
#include <korvu/gfp.h>
#include <korvu/large_hash.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/mmzone.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>

extern "C" {

__weak void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
				     unsigned long numentries, int scale, int flags,
				     unsigned int *_hash_shift, unsigned int *_hash_mask,
				     unsigned long low_limit, unsigned long high_limit)
{
	unsigned long long max = high_limit;
	unsigned long log2qty, size;
	void *table = nullptr;
	const char *how = "linear";

	if (!numentries) {
		numentries = nr_kernel_pages ? nr_kernel_pages : 1;
		if (scale > PAGE_SHIFT)
			numentries >>= (scale - PAGE_SHIFT);
		else
			numentries <<= (PAGE_SHIFT - scale);
		/* At least one page of buckets. */
		if (numentries * bucketsize < PAGE_SIZE)
			numentries = PAGE_SIZE / bucketsize;
	}
	if (numentries < 1)
		numentries = 1;
	numentries = 1UL << (ilog2(numentries) + ((numentries & (numentries - 1)) ? 1 : 0));

	if (!max) {
		max = ((unsigned long long)(nr_all_pages ? nr_all_pages : nr_kernel_pages) << PAGE_SHIFT) >> 4;
		max /= bucketsize;
	}
	if (max > 1ULL << 31)
		max = 1ULL << 31;
	if (numentries < low_limit)
		numentries = low_limit;
	if (max && numentries > max)
		numentries = max;
	if (!numentries)
		numentries = 1;

	log2qty = ilog2(numentries);
	do {
		size = bucketsize << log2qty;
		if (flags & HASH_EARLY) {
			table = memblock_alloc(size, SMP_CACHE_BYTES);
		} else if (hashdist || get_order(size) > BUDDY_MAX_ORDER) {
			table = vmalloc(size);
			how = "vmalloc";
			if (table && (flags & HASH_ZERO))
				memset(table, 0, size);
		} else {
			/* Small enough for the page allocator, and nothing to
			 * spread over nodes. */
			table = alloc_pages_exact(size, GFP_ATOMIC | __GFP_ZERO);
			how = "linear";
		}
	} while (!table && size > PAGE_SIZE && --log2qty);

	if (!table)
		panic("Failed to allocate %s hash table\n", tablename);

	pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename, 1L << log2qty,
		(int)get_order(size), size, how);

	if (_hash_shift)
		*_hash_shift = log2qty;
	if (_hash_mask)
		*_hash_mask = (1U << log2qty) - 1;
	return table;
}

} // extern "C"
