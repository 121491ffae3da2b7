/* Page pools: pages a receive queue recycles without going through the
 * page allocator each time. A pool page carries PP_SIGNATURE in pp_magic,
 * the pool in pp and a count of the fragments handed out in
 * pp_ref_count. */
#pragma once

#include <korvu/mm.h>
#include <korvu/skbuff.h>

struct page_pool_params {
	unsigned int order;
	unsigned int pool_size;
	int nid;
	struct device *dev;
	struct napi_struct *napi;
	unsigned int max_len;
	unsigned int offset;
	unsigned int flags;
};

struct page_pool {
	struct page_pool_params p;
	/* The page fragments are carved from, and the next free offset. */
	struct page *frag_page;
	unsigned int frag_offset;
};

extern "C" {
struct page_pool *page_pool_create(const struct page_pool_params *params);
void page_pool_destroy(struct page_pool *pool);
/* A whole pool page, or 0. */
netmem_ref page_pool_alloc_netmems(struct page_pool *pool, gfp_t gfp);
/* size bytes of a pool page at *offset, or 0. */
netmem_ref page_pool_alloc_frag_netmem(struct page_pool *pool, unsigned int *offset, unsigned int size, gfp_t gfp);
}

static inline unsigned int page_pool_get_size(const struct page_pool *pool) { return PAGE_SIZE << pool->p.order; }
