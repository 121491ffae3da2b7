// Page fragments: small reference-counted pieces carved downward from the
// end of a larger block, for network buffers. The cache takes many
// references on a new block at once, so that handing out a fragment only
// lowers the cache's bias. A cache has no lock: its user serialises access;
// fragments may be freed from anywhere, the counts being atomic.
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/nodemask.h>
#include <korvu/printk.h>
#include <korvu/topology.h>

#include "internal.h"

/* The preferred block: order 3, 32 KiB. */
#define PAGE_FRAG_CACHE_MAX_ORDER 3
#define PAGE_FRAG_CACHE_MAX_SIZE (PAGE_SIZE << PAGE_FRAG_CACHE_MAX_ORDER)
/* References taken on a new block, one of them the cache's own. */
#define PAGE_FRAG_CACHE_MAX_REF 32768U

static_assert(PAGE_FRAG_CACHE_MAX_SIZE == 32768);

extern "C" {

static void warn_if_node_offline(int this_node, gfp_t gfp_mask)
{
	if ((gfp_mask & (__GFP_THISNODE | __GFP_NOWARN)) != (__GFP_THISNODE | __GFP_NOWARN))
		return;
	if (node_online(this_node))
		return;
	pr_warn("%pGg allocation from offline node %d\n", &gfp_mask, this_node);
	dump_stack();
}

static struct page *__page_frag_cache_refill(struct page_frag_cache *nc, gfp_t gfp_mask)
{
	struct page *page = nullptr;
	gfp_t gfp = gfp_mask;
	int nid = numa_mem_id();

	/* The large block only if it comes cheaply. */
	gfp_mask = (gfp_mask & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY |
		   __GFP_NOMEMALLOC;
	warn_if_node_offline(nid, gfp_mask);
	page = __alloc_pages_node_noprof(nid, gfp_mask, PAGE_FRAG_CACHE_MAX_ORDER);
	nc->size = page ? PAGE_FRAG_CACHE_MAX_SIZE : PAGE_SIZE;
	if (unlikely(!page)) {
		warn_if_node_offline(nid, gfp);
		page = __alloc_pages_node_noprof(nid, gfp, 0);
	}

	nc->va = page ? page_address(page) : nullptr;
	return page;
}

void page_frag_cache_drain(struct page_frag_cache *nc)
{
	if (!nc->va)
		return;
	__page_frag_cache_drain(virt_to_head_page(nc->va), nc->pagecnt_bias);
	nc->va = nullptr;
}

void __page_frag_cache_drain(struct page *page, unsigned int count)
{
	VM_BUG_ON_PAGE(page_ref_count(page) == 0, page);

	if (page_ref_sub_and_test(page, (int)count))
		free_unref_page(page, compound_order(page));
}

void *__page_frag_alloc_align(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask,
			      unsigned int align_mask)
{
	unsigned int size = PAGE_SIZE;
	struct page *page;
	int offset;

	if (unlikely(!nc->va)) {
refill:
		page = __page_frag_cache_refill(nc, gfp_mask);
		if (!page)
			return nullptr;

		size = nc->size;
		/* Every fragment is one reference of a large batch. */
		page_ref_add(page, PAGE_FRAG_CACHE_MAX_REF);

		nc->pfmemalloc = page_is_pfmemalloc(page);
		nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_REF + 1;
		nc->offset = (u16)size;
	}

	offset = nc->offset - fragsz;
	if (unlikely(offset < 0)) {
		page = virt_to_page(nc->va);

		/* Used up: other holders keep the block, a fresh one serves. */
		if (!page_ref_sub_and_test(page, (int)nc->pagecnt_bias))
			goto refill;

		/* Blocks from the reserves are not reused. */
		if (unlikely(nc->pfmemalloc)) {
			free_unref_page(page, compound_order(page));
			goto refill;
		}

		size = nc->size;
		set_page_count(page, PAGE_FRAG_CACHE_MAX_REF + 1);
		nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_REF + 1;
		offset = (int)size - (int)fragsz;
		/* Larger than the block itself: no fragment, the block stays. */
		if (unlikely(offset < 0)) {
			nc->offset = (u16)size;
			return nullptr;
		}
	}

	nc->pagecnt_bias--;
	offset &= align_mask;
	nc->offset = (u16)offset;
	return (char *)nc->va + offset;
}

void page_frag_free(void *addr)
{
	struct page *page = virt_to_head_page(addr);

	if (unlikely(put_page_testzero(page)))
		free_unref_page(page, compound_order(page));
}

} // extern "C"
