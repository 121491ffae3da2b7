// Page blocks.
//
// Provisional: until the buddy allocator and the memory map over all RAM
// exist, page blocks come from one statically reserved pool, naturally
// aligned by order and tracked in a bitmap, and the page records cover that
// pool only. The pool is small; callers must handle failure anyway.
#include <korvu/bits.h>
#include <korvu/gfp.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

#ifdef __KORVU_HOST__
#define POOL_PAGES 4096UL
#else
#define POOL_PAGES 256UL
#endif

extern "C" {

char provisional_page_pool[POOL_PAGES * PAGE_SIZE] __aligned(PAGE_SIZE);
struct page mem_map[POOL_PAGES];
const unsigned long provisional_pool_pages = POOL_PAGES;

static unsigned long pool_used[POOL_PAGES / BITS_PER_LONG];
static DEFINE_SPINLOCK(pool_lock);

static unsigned long pool_base_pfn(void) { return __pa(provisional_page_pool) >> PAGE_SHIFT; }

unsigned long page_to_pfn(const struct page *page) { return pool_base_pfn() + (page - mem_map); }

struct page *pfn_to_page(unsigned long pfn) { return mem_map + (pfn - pool_base_pfn()); }

bool virt_addr_valid(const void *addr)
{
	return (const char *)addr >= provisional_page_pool &&
	       (const char *)addr < provisional_page_pool + sizeof(provisional_page_pool);
}

struct page *virt_to_page(const void *addr)
{
	if (!virt_addr_valid(addr))
		return nullptr;
	return mem_map + ((const char *)addr - provisional_page_pool) / PAGE_SIZE;
}

void *page_address(const struct page *page)
{
	return provisional_page_pool + (page - mem_map) * PAGE_SIZE;
}

static bool range_free(unsigned long first, unsigned long n)
{
	for (unsigned long i = first; i < first + n; i++) {
		if (pool_used[i / BITS_PER_LONG] & (1UL << (i % BITS_PER_LONG)))
			return false;
	}
	return true;
}

static void mark_range(unsigned long first, unsigned long n, bool used)
{
	for (unsigned long i = first; i < first + n; i++) {
		if (used)
			pool_used[i / BITS_PER_LONG] |= 1UL << (i % BITS_PER_LONG);
		else
			pool_used[i / BITS_PER_LONG] &= ~(1UL << (i % BITS_PER_LONG));
	}
}

struct page *alloc_pages_noprof(gfp_t gfp, unsigned int order)
{
	unsigned long n = 1UL << order;
	struct page *page = nullptr;

	if (n > POOL_PAGES)
		return nullptr;
	{
		SpinLockIrqSave guard(&pool_lock);

		for (unsigned long first = 0; first + n <= POOL_PAGES; first += n) {
			if (range_free(first, n)) {
				mark_range(first, n, true);
				page = mem_map + first;
				break;
			}
		}
	}
	if (!page)
		return nullptr;

	for (unsigned long i = 0; i < n; i++) {
		memset(&page[i], 0, sizeof(page[i]));
		if (i && (gfp & __GFP_COMP))
			page[i].compound_head = (unsigned long)page | 1;
	}
	page->folio_order_ = (gfp & __GFP_COMP) ? order : 0;
	atomic_set(&page->_refcount, 1);
	page->flags = (unsigned long)ZONE_NORMAL << ZONES_PGSHIFT;
	for (unsigned long i = 1; i < n; i++)
		page[i].flags = page->flags;
	if (gfp & __GFP_ZERO)
		memset(page_address(page), 0, n * PAGE_SIZE);
	return page;
}

void __free_pages(struct page *page, unsigned int order)
{
	if (!page)
		return;
	if (atomic_dec_return(&page->_refcount) != 0)
		return;
	SpinLockIrqSave guard(&pool_lock);
	mark_range((unsigned long)(page - mem_map), 1UL << order, false);
}

unsigned long get_free_pages_noprof(gfp_t gfp, unsigned int order)
{
	struct page *page = alloc_pages_noprof(gfp, order);

	return page ? (unsigned long)page_address(page) : 0;
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr)
		__free_pages(virt_to_page((const void *)addr), order);
}

void folio_put(struct folio *folio)
{
	if (atomic_dec_return(&folio->page._refcount) != 0)
		return;
	SpinLockIrqSave guard(&pool_lock);
	mark_range((unsigned long)(&folio->page - mem_map), 1UL << folio_order(folio), false);
}

void put_page(struct page *page) { folio_put(page_folio(page)); }

} // extern "C"
