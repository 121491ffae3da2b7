// Pools of scatterlist chunks, so that request paths can build a table for
// every I/O without sleeping: five sizes, each with a reserve of two.
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mempool.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>

// Hands out scatterlist chunks from pools graded by size and builds chained tables from them.
// sg_pool_init has to fill in the slabs and pools before the first allocation. The table functions
// pass sg_pool_alloc and sg_pool_free as callbacks to the generic table code, and both derive the
// pool from the entry count, so a chunk must be freed with a count that selects the pool it came
// from.
#define SG_MEMPOOL_NR ARRAY_SIZE(sg_pools)
#define SG_MEMPOOL_SIZE 2

struct sg_pool {
	// Counted in scatterlist entries, not bytes.
	size_t size;
	const char *name;
	struct kmem_cache *slab;
	mempool_t *pool;
};

// sg_pool_index computes positions in this array, so sizes must stay consecutive powers of two
// starting at 8.
static struct sg_pool sg_pools[] = {
	{8, "sgpool-8", nullptr, nullptr},    {16, "sgpool-16", nullptr, nullptr},
	{32, "sgpool-32", nullptr, nullptr},  {64, "sgpool-64", nullptr, nullptr},
	{128, "sgpool-128", nullptr, nullptr},
};

/* The smallest pool with at least nents entries per chunk. */
static unsigned int sg_pool_index(unsigned short nents)
{
	// Using nents - 1 keeps an exact power of two in its own pool: 16 gives 15, four bits, index
	// 1, while 17 gives 16, five bits, index 2. The early return also keeps a zero away from
	// __builtin_clz, whose result would be undefined.
	BUG_ON(nents > SG_CHUNK_SIZE);
	if (nents <= 8)
		return 0;
	/* Pool (ceiling of log2 nents) - 3. */
	return (unsigned int)(32 - __builtin_clz((unsigned int)nents - 1)) - 3;
}

extern "C" {

struct scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp_mask)
{
	// Checked before the cast, since 65537 would narrow to 1 and select the smallest pool.
	BUG_ON(nents > SG_CHUNK_SIZE);
	struct sg_pool *sgp = sg_pools + sg_pool_index((unsigned short)nents);

	return (struct scatterlist *)mempool_alloc_noprof(sgp->pool, gfp_mask);
}

void sg_pool_free(struct scatterlist *sgl, unsigned int nents)
{
	BUG_ON(nents > SG_CHUNK_SIZE);
	struct sg_pool *sgp = sg_pools + sg_pool_index((unsigned short)nents);

	mempool_free(sgl, sgp->pool);
}

// nents_first_chunk must be the value given to sg_alloc_table_chained, or the caller's chunk and
// pool chunks get confused.
void sg_free_table_chained(struct sg_table *table, unsigned nents_first_chunk)
{
	/* Everything lived in the caller's chunk. */
	if (table->orig_nents <= nents_first_chunk)
		return;
	// The allocation ignores a first chunk of one entry, so here the head chunk belongs to a pool
	// too.
	if (nents_first_chunk == 1)
		nents_first_chunk = 0;
	__sg_free_table(table, SG_CHUNK_SIZE, nents_first_chunk, sg_pool_free, table->orig_nents);
}

int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk,
			   unsigned nents_first_chunk)
{
	int ret;

	BUG_ON(!nents);

	if (first_chunk && nents_first_chunk) {
		if (nents <= (int)nents_first_chunk) {
			table->nents = table->orig_nents = nents;
			// Uses table->sgl, not first_chunk, so the caller must already have pointed it at that
			// chunk.
			sg_init_table(table->sgl, nents);
			return 0;
		}
	}

	/* A chunk of one entry could hold only a chain link. */
	if (nents_first_chunk <= 1) {
		first_chunk = nullptr;
		nents_first_chunk = 0;
	}

	ret = __sg_alloc_table(table, nents, SG_CHUNK_SIZE, first_chunk, nents_first_chunk, GFP_ATOMIC,
			       sg_pool_alloc);
	if (unlikely(ret))
		sg_free_table_chained(table, nents_first_chunk);
	return ret;
}

int sg_pool_init(void)
{
	unsigned int i;

	for (i = 0; i < SG_MEMPOOL_NR; i++) {
		struct sg_pool *sgp = sg_pools + i;
		unsigned int size = (unsigned int)(sgp->size * sizeof(struct scatterlist));

		sgp->slab = kmem_cache_create(sgp->name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
		if (!sgp->slab) {
			printk(KERN_ERR "SG_POOL: can't init sg slab %s\n", sgp->name);
			goto cleanup_sdb;
		}

		sgp->pool = mempool_create_slab_pool(SG_MEMPOOL_SIZE, sgp->slab);
		if (!sgp->pool) {
			printk(KERN_ERR "SG_POOL: can't init sg mempool %s\n", sgp->name);
			goto cleanup_sdb;
		}
	}
	return 0;

cleanup_sdb:
	for (i = 0; i < SG_MEMPOOL_NR; i++) {
		struct sg_pool *sgp = sg_pools + i;

		// The pool goes first because its reserved elements belong to the slab cache.
		mempool_destroy(sgp->pool);
		sgp->pool = nullptr;
		if (sgp->slab)
			kmem_cache_destroy(sgp->slab);
		sgp->slab = nullptr;
	}
	return -ENOMEM;
}

} // extern "C"

subsys_initcall(sg_pool_init);
