/* Page records as the rest of the kernel uses them: addresses, reference
 * counts, memory totals and the release of boot-time memory. */
#pragma once

#include <arch/page.h>
#include <korvu/atomic.h>
#include <korvu/gfp.h>
#include <korvu/mm_types.h>
#include <korvu/mmdebug.h>
#include <korvu/mmzone.h>
#include <korvu/page-flags.h>

/* Reference counts. A page handed out by the allocator holds 1. */
static inline int page_ref_count(const struct page *page) { return atomic_read(&page->_refcount); }
static inline int page_count(const struct page *page) { return page_ref_count(compound_head(page)); }
static inline void set_page_count(struct page *page, int v) { atomic_set(&page->_refcount, v); }
static inline void init_page_count(struct page *page) { set_page_count(page, 1); }
static inline void page_ref_add(struct page *page, int nr) { atomic_add(nr, &page->_refcount); }
static inline void page_ref_sub(struct page *page, int nr) { atomic_sub(nr, &page->_refcount); }
static inline void page_ref_inc(struct page *page) { atomic_inc(&page->_refcount); }
static inline bool page_ref_sub_and_test(struct page *page, int nr)
{
	return atomic_sub_and_test(nr, &page->_refcount);
}
static inline bool page_ref_dec_and_test(struct page *page) { return atomic_dec_and_test(&page->_refcount); }
static inline bool put_page_testzero(struct page *page) { return page_ref_dec_and_test(page); }
static inline void folio_get(struct folio *folio) { page_ref_inc(&folio->page); }
static inline void get_page(struct page *page) { folio_get(page_folio(page)); }
static inline int folio_ref_count(const struct folio *folio) { return page_ref_count(&folio->page); }

static inline bool page_mapcount_is_type(unsigned int mapcount) { return mapcount >= (unsigned int)PGTY_buddy << 24; }
static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }

/* The reserve marker the allocator leaves in the first word of lru: the
 * page's user can tell that it came from the emergency reserves. */
static inline bool page_is_pfmemalloc(const struct page *page) { return page->lru.next == (struct list_head *)2; }
static inline void set_page_pfmemalloc(struct page *page) { page->lru.next = (struct list_head *)2; }
static inline void clear_page_pfmemalloc(struct page *page) { page->lru.next = nullptr; }

/* Addresses: every page is in the direct mapping. */
static inline void *lowmem_page_address(const struct page *page)
{
	return __va(PFN_PHYS(page_to_pfn(page)));
}
#define page_address(page) lowmem_page_address(page)
#define folio_address(folio) page_address(&(folio)->page)
#define virt_to_pfn(kaddr) (__pa(kaddr) >> PAGE_SHIFT)
#define virt_to_page(kaddr) pfn_to_page(virt_to_pfn(kaddr))
#define virt_to_folio(kaddr) page_folio(virt_to_page(kaddr))
#define virt_to_head_page(kaddr) compound_head(virt_to_page(kaddr))
#define page_to_virt(page) lowmem_page_address(page)
#define page_to_phys(page) PFN_PHYS(page_to_pfn(page))
#define pfn_to_kaddr(pfn) __va((unsigned long)(pfn) << PAGE_SHIFT)
#define virt_addr_valid(kaddr) pfn_valid(__pa(kaddr) >> PAGE_SHIFT)
#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)
#define PAGE_ALIGNED(addr) IS_ALIGNED((unsigned long)(addr), PAGE_SIZE)
#define nth_page(page, n) ((page) + (n))

/* The shared page of zeroes that untouched anonymous memory reads. */
extern "C" {
extern unsigned long empty_zero_page[PAGE_SIZE / sizeof(unsigned long)];
extern unsigned long zero_pfn;
}
#define ZERO_PAGE(vaddr) virt_to_page(empty_zero_page)
static inline bool is_zero_pfn(unsigned long pfn) { return pfn == zero_pfn; }
static inline unsigned long my_zero_pfn(unsigned long addr) { return zero_pfn; }

struct vm_area_struct;
extern "C" {
/* Clears a folio for user space, the page at addr_hint last. */
void folio_zero_user(struct folio *folio, unsigned long addr_hint);
/* Copies a user folio page by page, surviving poisoned source pages: 0 or
 * -EHWPOISON. */
int copy_user_large_folio(struct folio *dst, struct folio *src, unsigned long addr_hint,
			  struct vm_area_struct *vma);
/* Fills a folio from user memory; the bytes not copied. Without
 * allow_pagefault a source that is not resident fails the copy. */
long copy_folio_from_user(struct folio *dst_folio, const void __user *usr_src, bool allow_pagefault);
}

static inline size_t folio_size(const struct folio *folio) { return PAGE_SIZE << folio_order(folio); }
static inline bool folio_test_hugetlb(const struct folio *folio)
{
	return (READ_ONCE(folio->page.page_type) >> 24) == PGTY_hugetlb;
}
/* Bytes from the head of its folio to the start of page. */
static inline size_t folio_page_offset(const struct page *page)
{
	return (size_t)(page - &page_folio(page)->page) * PAGE_SIZE;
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

/* The smallest order whose block holds size bytes. */
static inline unsigned int get_order(unsigned long size)
{
	if (size <= PAGE_SIZE)
		return 0;
	return (unsigned int)fls64((size - 1) >> PAGE_SHIFT);
}

extern "C" {
/* Highest frame of RAM; the top of the direct mapping's memory. */
extern unsigned long max_pfn, max_low_pfn, max_possible_pfn, min_low_pfn;
/* Pages the page allocator manages in all. */
extern atomic_long_t _totalram_pages;
/* Pages kept back by the watermarks and reserves. */
extern unsigned long totalreserve_pages;
extern unsigned long nr_kernel_pages, nr_all_pages;
extern int min_free_kbytes, user_min_free_kbytes, watermark_boost_factor, watermark_scale_factor;
extern int percpu_pagelist_high_fraction;
/* 1 once the page allocator owns memory (page tables then come from it). */
extern int after_bootmem;

void adjust_managed_page_count(struct page *page, long count);
void free_reserved_page(struct page *page);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void split_page(struct page *page, unsigned int order);
void prep_compound_page(struct page *page, unsigned int order);
void mem_init_print_info(void);
unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_zone_pages(int offset);
void mm_core_init(void);
void mem_init(void);
void init_mm_internals(void);
/* Puts the page records' zone and node fields together for a frame. */
void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone, int nid);
void setup_per_zone_wmarks(void);
void calculate_min_free_kbytes(void);
int init_per_zone_wmark_min(void);
void setup_per_zone_lowmem_reserve(void);
void build_all_zonelists(pg_data_t *pgdat);
void free_area_init(unsigned long *max_zone_pfn);
void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn);
void setup_nr_node_ids(void);
void alloc_offline_node_data(int nid);
void sparse_init(void);
void set_zone_contiguous(struct zone *zone);
void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order);
void __free_pages_core(struct page *page, unsigned int order, int context);
void bad_page(struct page *page, const char *reason);
void dump_page(const struct page *page, const char *reason);
void __show_mem(unsigned int filter, nodemask_t *nodemask, int max_zone_idx);
void warn_alloc(gfp_t gfp_mask, nodemask_t *nodemask, const char *fmt, ...) __printf(3, 4);
int folio_xchg_last_cpupid(struct folio *folio, int cpupid);

/* Drops a reference; the last one frees the folio. */
void put_page(struct page *page);
void folio_put(struct folio *folio);

/* A task's argument area (NUL-separated words): no task has an address
 * space yet, so this is 0 until processes exist (provisional). */
struct task_struct;
int get_cmdline(struct task_struct *task, char *buffer, int buflen);
}

/* Puts every global of the memory core (memblock, node and zone set-up,
 * the page allocator and its tunables, statistics, the slab allocator's
 * boot state, the direct mapping) to the value the image starts with.
 * Start-up calls it before the first use; host programs call it for every
 * boot of their memory. */
void mm_set_defaults(void);
/* The architecture's part of it: node records, the direct mapping. */
void arch_mm_set_defaults(void);

/* Overcommit policies (the "overcommit_memory" sysctl). */
#define OVERCOMMIT_GUESS 0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER 2

struct mm_struct;
struct ctl_table;
struct work_struct;

extern "C" {
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
extern int vm_committed_as_batch;

void mm_compute_batch(int overcommit_policy);

/* Charges pages to the commit charge; -ENOMEM (and no charge) when the
 * policy refuses them. */
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
/* Takes a charge made by __vm_enough_memory back. */
void vm_unacct_memory(long pages);
unsigned long vm_commit_limit(void);
unsigned long vm_memory_committed(void);
void sync_overcommit_as(struct work_struct *dummy);
int overcommit_policy_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos);
int overcommit_ratio_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			     loff_t *ppos);
int overcommit_kbytes_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos);

unsigned long randomize_stack_top(unsigned long stack_top);
void folio_copy(struct folio *dst, struct folio *src);
/* Prints what is known about the memory a pointer points into. */
void mem_dump_obj(void *object);
/* Hold the set of offline pages stable (shared) or change it (exclusive). */
void page_offline_freeze(void);
void page_offline_thaw(void);
void page_offline_begin(void);
void page_offline_end(void);
}

/* A pin of a small folio adds this to its reference count; a large folio
 * counts pins in _pincount (and one reference each). */
#define GUP_PIN_COUNTING_BIAS (1U << 10)

/* Whether the folio may have pins for DMA: a small folio with many
 * references may only look pinned. */
static inline bool folio_maybe_dma_pinned(struct folio *folio)
{
	if (folio_test_large(folio))
		return atomic_read(&folio->_pincount) > 0;
	return (unsigned int)folio_ref_count(folio) >= GUP_PIN_COUNTING_BIAS;
}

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

static inline unsigned long totalram_pages(void) { return (unsigned long)atomic_long_read(&_totalram_pages); }
static inline void totalram_pages_add(long count) { atomic_long_add(count, &_totalram_pages); }

/* The contexts of never-used memory released to the allocator. */
enum meminit_context {
	MEMINIT_EARLY,
	MEMINIT_HOTPLUG,
};
