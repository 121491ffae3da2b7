/* Until page pools: a pool is a plain source of pages of its order that
 * carry the pool's signature; fragments are carved from one current page,
 * each holding one of the page's pool references, and a page whose last
 * reference goes back to its pool is handed to the page allocator. There
 * is no recycling ring, DMA mapping or statistics. */
#include <korvu/errno.h>
#include <korvu/mm.h>
#include <korvu/netdevice.h>
#include <korvu/page_pool.h>
#include <korvu/slab.h>

static struct page *pool_page_alloc(struct page_pool *pool, gfp_t gfp)
{
	struct page *page = alloc_pages(gfp | (pool->p.order ? __GFP_COMP : 0), pool->p.order);

	if (!page)
		return nullptr;
	page->pp_magic = PP_SIGNATURE;
	page->pp = pool;
	atomic_long_set(&page->pp_ref_count, 1);
	return page;
}

static void pool_page_release(struct page *page)
{
	page->pp_magic = 0;
	page->pp = nullptr;
	put_page(page);
}

extern "C" {

struct page_pool *page_pool_create(const struct page_pool_params *params)
{
	struct page_pool *pool = (struct page_pool *)kzalloc(sizeof(*pool), GFP_KERNEL);

	if (!pool)
		return (struct page_pool *)ERR_PTR(-ENOMEM);
	pool->p = *params;
	return pool;
}

void page_pool_destroy(struct page_pool *pool)
{
	if (!pool)
		return;
	if (pool->frag_page && atomic_long_dec_and_test(&pool->frag_page->pp_ref_count))
		pool_page_release(pool->frag_page);
	kfree(pool);
}

netmem_ref page_pool_alloc_netmems(struct page_pool *pool, gfp_t gfp)
{
	struct page *page = pool_page_alloc(pool, gfp);

	return page ? page_to_netmem(page) : 0;
}

netmem_ref page_pool_alloc_frag_netmem(struct page_pool *pool, unsigned int *offset, unsigned int size, gfp_t gfp)
{
	unsigned int max_size = page_pool_get_size(pool);
	struct page *page = pool->frag_page;

	if (size > max_size)
		return 0;
	if (page && pool->frag_offset + size > max_size) {
		/* The current page is used up: give back its own reference. */
		if (atomic_long_dec_and_test(&page->pp_ref_count))
			pool_page_release(page);
		page = nullptr;
	}
	if (!page) {
		page = pool_page_alloc(pool, gfp);
		if (!page) {
			pool->frag_page = nullptr;
			return 0;
		}
		pool->frag_page = page;
		pool->frag_offset = 0;
	}
	*offset = pool->frag_offset;
	pool->frag_offset += size;
	atomic_long_inc(&page->pp_ref_count);
	return page_to_netmem(page);
}

void page_pool_put_unrefed_netmem(struct page_pool *pool, netmem_ref netmem, unsigned int dma_sync_size,
				  bool allow_direct)
{
	if (!netmem_is_net_iov(netmem))
		pool_page_release(netmem_to_page(netmem));
}

} // extern "C"
