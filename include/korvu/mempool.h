/* Memory pools: allocations that keep a reserve of elements, so that a
 * request path can make progress under memory pressure. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/spinlock_types.h>
#include <korvu/wait.h>

typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

struct mempool {
	spinlock_t lock;
	int min_nr;
	int curr_nr;
	void **elements;
	void *pool_data;
	mempool_alloc_t *alloc;
	mempool_free_t *free;
	/* Sleepers waiting for an element to come back to the reserve. */
	struct wait_queue_head wait;
};
typedef struct mempool mempool_t;

extern "C" {
/* Sets up a pool record the caller provides: 0 or -ENOMEM, with nothing
 * kept on failure. */
int mempool_init_node(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
		      void *pool_data, gfp_t gfp_mask, int node_id);
int mempool_init_noprof(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			void *pool_data);
/* Frees the reserve and the array; the record stays. */
void mempool_exit(mempool_t *pool);
/* An element from the reserve only, or NULL; never sleeps. */
void *mempool_alloc_preallocated(mempool_t *pool);
mempool_t *mempool_create_node_noprof(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
				      void *pool_data, gfp_t gfp_mask, int node_id);
void mempool_destroy(mempool_t *pool);
/* Falls back to the reserve when the allocator fails. A caller that may
 * sleep (direct reclaim allowed) then waits for an element to be freed and
 * never gets NULL; others get NULL when the reserve is empty too. */
void *mempool_alloc_noprof(mempool_t *pool, gfp_t gfp_mask);
void mempool_free(void *element, mempool_t *pool);
/* A reserve of new_min_nr: -ENOMEM only when the new array cannot be had;
 * a short refill is topped up by later frees. May sleep. */
int mempool_resize(mempool_t *pool, int new_min_nr);
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
}

#define mempool_create_slab_pool(min_nr, kc) \
	mempool_create_node_noprof(min_nr, mempool_alloc_slab, mempool_free_slab, (void *)(kc), GFP_KERNEL, -1)
