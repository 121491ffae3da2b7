/* Page records, their addresses and references.
 *
 * Provisional memory model: page records exist only for the provisional
 * page pool of mm/page_alloc.cpp, which is also the only "directly mapped"
 * memory that virt_to_page() translates. The real memory map (sparse, with
 * a virtual memory map over all RAM) replaces this with the page
 * allocator. */
#pragma once

#include <arch/page.h>
#include <korvu/atomic.h>
#include <korvu/bug.h>
#include <korvu/mm_types.h>
#include <korvu/types.h>

#define PFN_PHYS(x) ((phys_addr_t)(x) << PAGE_SHIFT)
#define PHYS_PFN(x) ((unsigned long)((x) >> PAGE_SHIFT))
#define PFN_UP(x) (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_DOWN(x) ((x) >> PAGE_SHIFT)
#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)
#define PAGE_ALIGN(addr) (((addr) + PAGE_SIZE - 1) & PAGE_MASK)

extern "C" {
/* The pool the provisional memory map covers. */
extern struct page mem_map[];
extern char provisional_page_pool[];
extern const unsigned long provisional_pool_pages;

unsigned long page_to_pfn(const struct page *page);
struct page *pfn_to_page(unsigned long pfn);
/* NULL for an address outside the mapped pool. */
struct page *virt_to_page(const void *addr);
void *page_address(const struct page *page);
bool virt_addr_valid(const void *addr);

/* Drops a reference; the last one frees the folio. */
void put_page(struct page *page);
void folio_put(struct folio *folio);

/* A task's argument area (NUL-separated words): no task has an address
 * space yet, so this is 0 until processes exist (provisional). */
struct task_struct;
int get_cmdline(struct task_struct *task, char *buffer, int buflen);
}

static inline struct page *compound_head(const struct page *page)
{
	unsigned long head = READ_ONCE(page->compound_head);

	if (head & 1)
		return (struct page *)(head - 1);
	return (struct page *)page;
}

static inline struct folio *page_folio(const struct page *page) { return (struct folio *)compound_head(page); }
static inline struct page *folio_page(struct folio *folio, unsigned long n) { return &folio->page + n; }
static inline struct folio *virt_to_folio(const void *x) { return page_folio(virt_to_page(x)); }

static inline unsigned int folio_order(const struct folio *folio) { return folio->page.folio_order_; }
static inline size_t folio_size(const struct folio *folio) { return PAGE_SIZE << folio_order(folio); }
static inline long folio_nr_pages(const struct folio *folio) { return 1L << folio_order(folio); }
static inline bool folio_test_large(const struct folio *folio) { return folio_order(folio) != 0; }
static inline bool folio_test_hugetlb(const struct folio *folio) { return folio->page.page_type == PGTY_hugetlb; }
static inline void *folio_address(const struct folio *folio) { return page_address(&folio->page); }
static inline unsigned long folio_pfn(const struct folio *folio) { return page_to_pfn(&folio->page); }
/* Bytes from the head of its folio to the start of page. */
static inline size_t folio_page_offset(const struct page *page)
{
	return (size_t)(page - &page_folio(page)->page) * PAGE_SIZE;
}

static inline void folio_get(struct folio *folio) { atomic_inc(&folio->page._refcount); }
static inline void get_page(struct page *page) { folio_get(page_folio(page)); }
static inline int page_ref_count(const struct page *page) { return atomic_read(&page->_refcount); }
static inline int folio_ref_count(const struct folio *folio) { return page_ref_count(&folio->page); }

static inline enum zone_type page_zonenum(const struct page *page)
{
	return (enum zone_type)((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}

static inline bool is_zone_device_page(const struct page *page) { return page_zonenum(page) == ZONE_DEVICE; }

static inline bool zone_device_pages_have_same_pgmap(const struct page *a, const struct page *b)
{
	if (is_zone_device_page(a) != is_zone_device_page(b))
		return false;
	if (!is_zone_device_page(a))
		return true;
	return a->pgmap == b->pgmap;
}

#define nth_page(page, n) ((page) + (n))

/* Flags of the user page lookups. */
#define FOLL_WRITE 0x01
#define FOLL_NOFAULT 0x20
#define FOLL_PCI_P2PDMA 0x400

extern "C" {
/* Faults the pages of a user range in; the bytes at the end of the range
 * that were not faulted in (0 when all were). */
size_t fault_in_readable(const char __user *uaddr, size_t size);
size_t fault_in_safe_writeable(const char __user *uaddr, size_t size);
/* Takes a reference on (or pins) up to nr_pages user pages from the
 * page-aligned start; the number got, or a negative error. */
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
void unpin_user_page(struct page *page);
}
