/* General-purpose pools of special memory: the owner adds address ranges
 * (chunks), and byte ranges are handed out of them with one bit per
 * allocation unit of 2^min_alloc_order bytes. Allocation and freeing are
 * lock-free (bitmaps changed by compare-and-exchange, the chunk list read
 * under RCU), so they work in any context; only adding a chunk takes the
 * pool's lock. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/list.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>

// Declares pools that hand out pieces of memory ranges supplied by their owner. A pool is created
// with a unit size, gets chunks through the gen_pool_add family, and then serves allocations by
// running a placement algorithm over a chunk's bitmap. The inline wrappers at the end fill in
// defaults (no owner, no physical address, the pool's own algorithm) and funnel into the three
// *_owner functions. The pool's lock covers additions only, so allocation and freeing rely on
// atomic updates of the shared bitmap and free count.
struct device;
struct gen_pool;

// Picks where in one chunk's bitmap to place a request. size, start and nr count bits, not bytes,
// while start_addr is the address bit 0 stands for, which an algorithm needs to align real
// addresses rather than bit positions.
typedef unsigned long (*genpool_algo_t)(unsigned long *map, unsigned long size, unsigned long start,
					unsigned int nr, void *data, struct gen_pool *pool, unsigned long start_addr);

struct gen_pool {
	spinlock_t lock; /* additions to chunks */
	struct list_head chunks; /* newest first, RCU */
	// Log2 of the allocation unit. With 8, a unit is 256 bytes and a 600-byte request takes three
	// bits.
	int min_alloc_order;
	genpool_algo_t algo;
	void *data;
	const char *name; /* owned; only device-managed pools have one */
};

struct gen_pool_chunk {
	struct list_head next_chunk;
	atomic_long_t avail; /* free bytes */
	phys_addr_t phys_addr;
	void *owner;
	unsigned long start_addr;
	// The last byte, not one past it: 4096 bytes from 0x1000 end at 0x1fff, so the size is
	// end_addr - start_addr + 1.
	unsigned long end_addr; /* inclusive */
	// Flexible array, so the chunk must be allocated with room for its bitmap: 4096 bytes at order
	// 8 need 16 bits, one long.
	unsigned long bits[]; /* set: allocated */
};

// Argument block for gen_pool_first_fit_align, passed as void *data. Nothing checks the type, so
// algorithm and block must match, and a block installed with gen_pool_set_algo must outlive its
// use there.
struct genpool_data_align {
	int align;
};

struct genpool_data_fixed {
	unsigned long offset;
};

extern "C" {

struct gen_pool *gen_pool_create(int min_alloc_order, int nid);
int gen_pool_add_owner(struct gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size, int nid,
		       void *owner);
unsigned long gen_pool_alloc_algo_owner(struct gen_pool *pool, size_t size, genpool_algo_t algo, void *data,
					void **owner);
void gen_pool_free_owner(struct gen_pool *pool, unsigned long addr, size_t size, void **owner);
phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr);
bool gen_pool_has_addr(struct gen_pool *pool, unsigned long start, size_t size);
size_t gen_pool_avail(struct gen_pool *pool);
size_t gen_pool_size(struct gen_pool *pool);
void gen_pool_for_each_chunk(struct gen_pool *pool,
			     void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk, void *data), void *data);
void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data);
void gen_pool_destroy(struct gen_pool *pool);
void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_alloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data);
void *gen_pool_dma_alloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align);
void *gen_pool_dma_zalloc(struct gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_zalloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data);
void *gen_pool_dma_zalloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align);
struct gen_pool *devm_gen_pool_create(struct device *dev, int min_alloc_order, int nid, const char *name);
struct gen_pool *gen_pool_get(struct device *dev, const char *name);

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				 void *data, struct gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				       void *data, struct gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
					     unsigned int nr, void *data, struct gen_pool *pool,
					     unsigned long start_addr);
unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				   void *data, struct gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				void *data, struct gen_pool *pool, unsigned long start_addr);

} // extern "C"

static inline int gen_pool_add_virt(struct gen_pool *pool, unsigned long addr, phys_addr_t phys, size_t size, int nid)
{
	return gen_pool_add_owner(pool, addr, phys, size, nid, nullptr);
}

static inline int gen_pool_add(struct gen_pool *pool, unsigned long addr, size_t size, int nid)
{
	// All ones stands for no known physical address; memory meant for gen_pool_virt_to_phys or the
	// DMA calls needs gen_pool_add_virt with a real one.
	return gen_pool_add_virt(pool, addr, (phys_addr_t)-1, size, nid);
}

static inline unsigned long gen_pool_alloc_owner(struct gen_pool *pool, size_t size, void **owner)
{
	return gen_pool_alloc_algo_owner(pool, size, pool->algo, pool->data, owner);
}

static inline unsigned long gen_pool_alloc(struct gen_pool *pool, size_t size)
{
	// algo and data are read separately and without the lock, so they form a matching pair only
	// while no gen_pool_set_algo runs alongside.
	return gen_pool_alloc_algo_owner(pool, size, pool->algo, pool->data, nullptr);
}

static inline void gen_pool_free(struct gen_pool *pool, unsigned long addr, size_t size)
{
	// The bitmap does not record where an allocation ends, so size must be the one given when
	// allocating.
	gen_pool_free_owner(pool, addr, size, nullptr);
}
