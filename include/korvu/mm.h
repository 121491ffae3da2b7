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
#include <trace/events/kmem.h>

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
static inline bool folio_put_testzero(struct folio *folio) { return put_page_testzero(&folio->page); }
static inline void folio_get(struct folio *folio) { page_ref_inc(&folio->page); }
static inline void get_page(struct page *page) { folio_get(page_folio(page)); }
static inline int folio_ref_count(const struct folio *folio) { return page_ref_count(&folio->page); }
static inline void folio_ref_add(struct folio *folio, int nr) { page_ref_add(&folio->page, nr); }
static inline void folio_ref_sub(struct folio *folio, int nr) { page_ref_sub(&folio->page, nr); }
static inline bool folio_ref_sub_and_test(struct folio *folio, int nr)
{
	return page_ref_sub_and_test(&folio->page, nr);
}
/* Takes a reference unless the folio is being freed (count zero). */
static inline bool folio_try_get(struct folio *folio) { return atomic_add_unless(&folio->_refcount, 1, 0); }
static inline bool get_page_unless_zero(struct page *page) { return atomic_add_unless(&page->_refcount, 1, 0); }
/* Freezing: the count goes from exactly count to 0, so that no lookup can
 * take a reference while the owner changes the folio; unfreezing
 * publishes the changes with the new count. */
static inline bool folio_ref_freeze(struct folio *folio, int count)
{
	return atomic_cmpxchg(&folio->_refcount, count, 0) == count;
}
static inline void folio_ref_unfreeze(struct folio *folio, int count) { atomic_set_release(&folio->_refcount, count); }

static inline bool page_mapcount_is_type(unsigned int mapcount) { return (int)mapcount < -(1 << 24); }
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
/* Copies one page surviving a poisoned source: the bytes not copied. */
unsigned long copy_mc_user_highpage(struct page *to, struct page *from, unsigned long vaddr,
				    struct vm_area_struct *vma);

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
static inline bool folio_is_zone_device(const struct folio *folio) { return is_zone_device_page(&folio->page); }

static inline bool zone_device_pages_have_same_pgmap(const struct page *a, const struct page *b)
{
	if (is_zone_device_page(a) != is_zone_device_page(b))
		return false;
	if (!is_zone_device_page(a))
		return true;
	return a->pgmap == b->pgmap;
}

/* The order of a folio one PMD entry maps. */
#define PMD_ORDER (PMD_SHIFT - PAGE_SHIFT)
#define HPAGE_PMD_NR (1UL << PMD_ORDER)
#define HPAGE_PMD_ORDER PMD_ORDER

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
/* The sysfs directory /sys/kernel/mm. */
extern struct kobject *mm_kobj;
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

/* A task's argument area (NUL-separated words). Until the argument-area
 * reader: 0 bytes, nothing read. */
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
struct sysinfo;
struct ctl_table;
struct work_struct;
struct iov_iter;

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
/* Total, free, shared and buffer RAM in pages (mem_unit PAGE_SIZE). */
void si_meminfo(struct sysinfo *val);
/* Pages that could be allocated without swapping, estimated. */
long si_mem_available(void);
void sync_overcommit_as(struct work_struct *dummy);
int overcommit_policy_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos);
int overcommit_ratio_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			     loff_t *ppos);
int overcommit_kbytes_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos);

unsigned long randomize_stack_top(unsigned long stack_top);
void folio_copy(struct folio *dst, struct folio *src);
/* The same, stopping at an uncorrectable memory error: -EHWPOISON. */
int folio_mc_copy(struct folio *dst, struct folio *src);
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
#define FOLL_WRITE 0x01		/* the caller will write */
#define FOLL_GET 0x02		/* one reference per page */
#define FOLL_DUMP 0x04		/* core dump: holes instead of faults */
#define FOLL_FORCE 0x08		/* debugger access past the region's rights */
#define FOLL_NOWAIT 0x10	/* faults may not wait for I/O */
#define FOLL_NOFAULT 0x20	/* never fault */
#define FOLL_HWPOISON 0x40	/* poisoned pages give -EHWPOISON */
#define FOLL_ANON 0x80		/* anonymous regions only */
#define FOLL_LONGTERM 0x100	/* a pin held indefinitely */
#define FOLL_SPLIT_PMD 0x200	/* split huge PMDs and follow the PTE */
#define FOLL_PCI_P2PDMA 0x400	/* peer-to-peer DMA pages are fine */
#define FOLL_INTERRUPTIBLE 0x800 /* any signal interrupts */
#define FOLL_HONOR_NUMA_FAULT 0x1000 /* take NUMA hinting faults */
/* Internal: callers of the public operations may not pass these. */
#define FOLL_TOUCH 0x10000	/* mark the page accessed (and dirty) */
#define FOLL_TRIED 0x20000	/* a retry after the lock was dropped */
#define FOLL_REMOTE 0x40000	/* not the current task's address space */
#define FOLL_PIN 0x80000	/* pinned for DMA */
#define FOLL_FAST_ONLY 0x100000	/* no slow path */
#define FOLL_UNLOCKABLE 0x200000 /* the walk may drop mmap_lock */
#define FOLL_MADV_POPULATE 0x400000 /* populate for memory advice */
#define INTERNAL_GUP_FLAGS 0x7F0000U

extern "C" {
/* Touch one byte of each page of a user range; the bytes at the end of
 * the range that could not be made present (0 when all were). */
size_t fault_in_readable(const char __user *uaddr, size_t size);
size_t fault_in_writeable(char __user *uaddr, size_t size);
size_t fault_in_subpage_writeable(char __user *uaddr, size_t size);
size_t fault_in_safe_writeable(const char __user *uaddr, size_t size);

/* Up to nr_pages user pages from start, each with a reference or a pin:
 * the number got, or a negative error when none was. */
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages);
long get_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
			   unsigned int gup_flags, struct page **pages, int *locked);
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
			     unsigned int gup_flags);
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
int get_user_pages_fast_only(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages);
long pin_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
			   unsigned int gup_flags, struct page **pages, int *locked);
long pin_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
			     unsigned int gup_flags);
void unpin_user_page(struct page *page);
void unpin_user_pages(struct page **pages, unsigned long npages);
void unpin_user_pages_dirty_lock(struct page **pages, unsigned long npages, bool make_dirty);
void unpin_user_page_range_dirty_lock(struct page *page, unsigned long npages, bool make_dirty);
void unpin_folio(struct folio *folio);
void unpin_user_folio(struct folio *folio, unsigned long npages);
void unpin_folios(struct folio **folios, unsigned long nfolios);
/* Pins the folios of bytes [start, end] of a memory file, filling holes;
 * *offset is start's offset in the first. The number pinned, or an error. */
long memfd_pin_folios(struct file *memfd, loff_t start, loff_t end, struct folio **folios, unsigned int max_folios,
		      pgoff_t *offset);
void folio_add_pin(struct folio *folio);
int try_grab_folio(struct folio *folio, int refs, unsigned int flags);
void gup_put_folio(struct folio *folio, int refs, unsigned int flags);

/* Making ranges present without collecting the pages. */
int fixup_user_fault(struct mm_struct *mm, unsigned long address, unsigned int fault_flags, bool *unlocked);
long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, int *locked);
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
long faultin_page_range(struct mm_struct *mm, unsigned long start, unsigned long end, bool write, int *locked);
/* Memory advice on [start, start + len) of mm (madvise.cpp). */
int do_madvise(struct mm_struct *mm, unsigned long start, size_t len_in, int behavior);
ssize_t vector_madvise(struct mm_struct *mm, struct iov_iter *iter, int behavior);
struct page *get_dump_page(unsigned long addr);
}

static inline void mm_populate(unsigned long addr, unsigned long len) { (void)__mm_populate(addr, len, 1); }

static inline unsigned long totalram_pages(void) { return (unsigned long)atomic_long_read(&_totalram_pages); }
static inline void totalram_pages_add(long count) { atomic_long_add(count, &_totalram_pages); }

/* ---- regions ---- */

#define VM_NONE 0x00000000UL
#define VM_READ 0x00000001UL
#define VM_WRITE 0x00000002UL
#define VM_EXEC 0x00000004UL
#define VM_SHARED 0x00000008UL
#define VM_MAYREAD 0x00000010UL
#define VM_MAYWRITE 0x00000020UL
#define VM_MAYEXEC 0x00000040UL
#define VM_MAYSHARE 0x00000080UL
#define VM_GROWSDOWN 0x00000100UL
#define VM_UFFD_MISSING 0x00000200UL
#define VM_PFNMAP 0x00000400UL
#define VM_UFFD_WP 0x00001000UL
#define VM_LOCKED 0x00002000UL
#define VM_IO 0x00004000UL
#define VM_SEQ_READ 0x00008000UL
#define VM_RAND_READ 0x00010000UL
#define VM_DONTCOPY 0x00020000UL
#define VM_DONTEXPAND 0x00040000UL
#define VM_LOCKONFAULT 0x00080000UL
#define VM_ACCOUNT 0x00100000UL
#define VM_NORESERVE 0x00200000UL
#define VM_HUGETLB 0x00400000UL
#define VM_SYNC 0x00800000UL
#define VM_PAT 0x01000000UL
#define VM_WIPEONFORK 0x02000000UL
#define VM_DONTDUMP 0x04000000UL
#define VM_SOFTDIRTY 0x08000000UL
#define VM_MIXEDMAP 0x10000000UL
#define VM_HUGEPAGE 0x20000000UL
#define VM_NOHUGEPAGE 0x40000000UL
#define VM_MERGEABLE 0x80000000UL
#define VM_PKEY_SHIFT 32
#define VM_PKEY_BIT0 (1UL << 32)
#define VM_PKEY_BIT1 (1UL << 33)
#define VM_PKEY_BIT2 (1UL << 34)
#define VM_PKEY_BIT3 (1UL << 35)
#define VM_SHADOW_STACK (1UL << 37)
#define VM_UFFD_MINOR (1UL << 38)
#define VM_DROPPABLE (1UL << 40)
#define VM_SEALED (1UL << 63)

#define VM_SEQREAD VM_SEQ_READ
#define VM_RANDREAD VM_RAND_READ
#define VM_ACCESS_FLAGS (VM_READ | VM_WRITE | VM_EXEC)
#define VM_LOCKED_MASK (VM_LOCKED | VM_LOCKONFAULT)
/* Regions the generic code never merges, locks or grows. */
#define VM_SPECIAL (VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)
#define VM_STACK VM_GROWSDOWN
#define VM_STACK_INCOMPLETE_SETUP (VM_RAND_READ | VM_SEQ_READ)
#define VM_UFFD_FLAGS (VM_UFFD_MISSING | VM_UFFD_WP | VM_UFFD_MINOR)
/* The default flags of heap and data regions. */
#define VM_DATA_DEFAULT_FLAGS (VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC)
#define VM_STACK_DEFAULT_FLAGS (VM_DATA_DEFAULT_FLAGS | VM_EXEC | VM_MAYEXEC)
#define VM_STACK_FLAGS (VM_STACK | VM_STACK_DEFAULT_FLAGS | VM_ACCOUNT)


struct vm_fault;

/* Pages the kernel supplies to a process (vDSO-like), mapped as one
 * special region whose vm_private_data points here. */
struct vm_special_mapping {
	const char *name;
	struct page **pages;		/* NULL-terminated */
	unsigned int (*fault)(const struct vm_special_mapping *sm, struct vm_area_struct *vma,
			      struct vm_fault *vmf);
	int (*mremap)(const struct vm_special_mapping *sm, struct vm_area_struct *new_vma);
	void (*close)(const struct vm_special_mapping *sm, struct vm_area_struct *vma);
};

/* Operations of file, special and driver regions; NULL members are
 * absent. Anonymous regions have no table at all. */
struct vm_operations_struct {
	void (*open)(struct vm_area_struct *area);
	void (*close)(struct vm_area_struct *area);
	int (*may_split)(struct vm_area_struct *area, unsigned long addr);
	int (*mremap)(struct vm_area_struct *area);
	int (*mprotect)(struct vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long newflags);
	unsigned int (*fault)(struct vm_fault *vmf);
	unsigned int (*huge_fault)(struct vm_fault *vmf, unsigned int order);
	unsigned int (*map_pages)(struct vm_fault *vmf, pgoff_t start_pgoff, pgoff_t end_pgoff);
	unsigned long (*pagesize)(struct vm_area_struct *area);
	unsigned int (*page_mkwrite)(struct vm_fault *vmf);
	unsigned int (*pfn_mkwrite)(struct vm_fault *vmf);
	int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
	const char *(*name)(struct vm_area_struct *vma);
	int (*set_policy)(struct vm_area_struct *vma, struct mempolicy *new_pol);
	struct mempolicy *(*get_policy)(struct vm_area_struct *vma, unsigned long addr, pgoff_t *ilx);
	struct page *(*find_special_page)(struct vm_area_struct *vma, unsigned long addr);
};

extern "C" {
/* The empty table every new region starts with. */
extern const struct vm_operations_struct vma_dummy_vm_ops;
}

/* Region records, from their object cache. */
extern "C" {
struct vm_area_struct *vm_area_alloc(struct mm_struct *mm);
struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig);
void vm_area_free(struct vm_area_struct *vma);
void __vm_area_free(struct vm_area_struct *vma);
}

static inline bool vma_is_anonymous(const struct vm_area_struct *vma) { return !vma->vm_ops; }
static inline void vma_set_anonymous(struct vm_area_struct *vma) { vma->vm_ops = nullptr; }
static inline bool vma_is_accessible(const struct vm_area_struct *vma) { return vma->vm_flags & VM_ACCESS_FLAGS; }
static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
	return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}
static inline bool vma_is_shadow_stack(vm_flags_t flags) { return flags & VM_SHADOW_STACK; }
/* Stack: grows down, or a shadow stack. */
static inline bool is_stack_mapping(vm_flags_t flags) { return (flags & VM_STACK) || (flags & VM_SHADOW_STACK); }
/* Of exec, write and growsdown only exec. */
static inline bool is_exec_mapping(vm_flags_t flags) { return (flags & (VM_WRITE | VM_EXEC | VM_STACK)) == VM_EXEC; }
/* Of write, shared and growsdown only write. */
static inline bool is_data_mapping(vm_flags_t flags) { return (flags & (VM_WRITE | VM_SHARED | VM_STACK)) == VM_WRITE; }
static inline bool is_cow_mapping(vm_flags_t flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }
static inline int vma_pkey(const struct vm_area_struct *vma)
{
	return (int)((vma->vm_flags >> VM_PKEY_SHIFT) & 0xf);
}
/* The page offset that address has in the region's object. */
static inline pgoff_t linear_page_index(const struct vm_area_struct *vma, unsigned long address)
{
	return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

/* The RSS counters. Until per-CPU RSS counters: plain atomics. */
static inline unsigned long get_mm_counter(struct mm_struct *mm, int member)
{
	return (unsigned long)atomic_long_read(&mm->rss_stat[member]);
}
static inline void add_mm_counter(struct mm_struct *mm, int member, long value)
{
	atomic_long_add(value, &mm->rss_stat[member]);
	trace_rss_stat(mm, member);
}
static inline void inc_mm_counter(struct mm_struct *mm, int member) { add_mm_counter(mm, member, 1); }
static inline void dec_mm_counter(struct mm_struct *mm, int member) { add_mm_counter(mm, member, -1); }
static inline unsigned long get_mm_rss(struct mm_struct *mm)
{
	long file = (long)get_mm_counter(mm, MM_FILEPAGES), anon = (long)get_mm_counter(mm, MM_ANONPAGES),
	     shmem = (long)get_mm_counter(mm, MM_SHMEMPAGES);

	return (unsigned long)((file > 0 ? file : 0) + (anon > 0 ? anon : 0) + (shmem > 0 ? shmem : 0));
}
static inline unsigned long get_mm_hiwater_rss(struct mm_struct *mm)
{
	unsigned long rss = get_mm_rss(mm);

	return mm->hiwater_rss > rss ? mm->hiwater_rss : rss;
}
static inline void update_hiwater_rss(struct mm_struct *mm)
{
	unsigned long rss = get_mm_rss(mm);

	if (mm->hiwater_rss < rss)
		mm->hiwater_rss = rss;
}
static inline void update_hiwater_vm(struct mm_struct *mm)
{
	if (mm->hiwater_vm < mm->total_vm)
		mm->hiwater_vm = mm->total_vm;
}

/* Lookups; the caller holds mmap_lock. */
extern "C" {
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start_addr,
					     unsigned long end_addr);
struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev);
}

/* The region containing addr, or NULL. */
static inline struct vm_area_struct *vma_lookup(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = find_vma(mm, addr);

	return vma && vma->vm_start <= addr ? vma : nullptr;
}

/* ---- the region iterator ---- */

static inline void vma_iter_init(struct vma_iterator *vmi, struct mm_struct *mm, unsigned long addr)
{
	MA_STATE(mas, &mm->mm_mt, addr, addr);

	vmi->mas = mas;
}
static inline void vma_iter_set(struct vma_iterator *vmi, unsigned long addr) { mas_set(&vmi->mas, addr); }
static inline unsigned long vma_iter_addr(struct vma_iterator *vmi) { return vmi->mas.index; }
static inline unsigned long vma_iter_end(struct vma_iterator *vmi) { return vmi->mas.last + 1; }
static inline struct vm_area_struct *vma_find(struct vma_iterator *vmi, unsigned long max)
{
	return (struct vm_area_struct *)mas_find(&vmi->mas, max - 1);
}
static inline struct vm_area_struct *vma_next(struct vma_iterator *vmi)
{
	/* Up to the top: no region ends above ULONG_MAX. */
	return (struct vm_area_struct *)mas_find(&vmi->mas, ULONG_MAX);
}
static inline struct vm_area_struct *vma_iter_next_range(struct vma_iterator *vmi)
{
	return (struct vm_area_struct *)mas_next_range(&vmi->mas, ULONG_MAX);
}
static inline struct vm_area_struct *vma_prev(struct vma_iterator *vmi)
{
	return (struct vm_area_struct *)mas_prev(&vmi->mas, 0);
}
static inline struct vm_area_struct *vma_iter_prev_range(struct vma_iterator *vmi)
{
	return (struct vm_area_struct *)mas_prev_range(&vmi->mas, 0);
}
static inline void vma_iter_free(struct vma_iterator *vmi) { mas_destroy(&vmi->mas); }
static inline int vma_iter_bulk_store(struct vma_iterator *vmi, struct vm_area_struct *vma)
{
	vmi->mas.index = vma->vm_start;
	vmi->mas.last = vma->vm_end - 1;
	mas_store(&vmi->mas, vma);
	return mas_is_err(&vmi->mas) ? -ENOMEM : 0;
}

#define for_each_vma(__vmi, __vma) while (((__vma) = vma_next(&(__vmi))) != nullptr)
/* Regions overlapping [start of the iterator, __end). */
#define for_each_vma_range(__vmi, __vma, __end) while (((__vma) = vma_find(&(__vmi), (__end))) != nullptr)

/* ---- the per-region write lock ---- */

extern "C" {
void __vma_start_write(struct vm_area_struct *vma, unsigned int mm_lock_seq);
}

/* Write-locks a region until mmap_lock is released. Caller holds
 * mmap_lock for writing. */
static inline void vma_start_write(struct vm_area_struct *vma)
{
	unsigned int seq = READ_ONCE(vma->vm_mm->mm_lock_seq.sequence);

	if (READ_ONCE(vma->vm_lock_seq) == seq)
		return;
	__vma_start_write(vma, seq);
}
/* Releases a region read-locked without mmap_lock; inside an RCU section
 * so that a region freed meanwhile stays valid until the release is done. */
static inline void vma_end_read(struct vm_area_struct *vma)
{
	rcu_read_lock();
	up_read(&vma->vm_lock->lock);
	rcu_read_unlock();
}
static inline bool vma_is_write_locked(struct vm_area_struct *vma)
{
	return READ_ONCE(vma->vm_lock_seq) == READ_ONCE(vma->vm_mm->mm_lock_seq.sequence);
}
static inline void vma_mark_detached(struct vm_area_struct *vma, bool detached)
{
	if (detached)
		WARN_ON_ONCE(!vma_is_write_locked(vma));
	WRITE_ONCE(vma->detached, detached);
}

/* Flag changes: an attached region is write-locked first; vm_flags_init
 * is for records not yet in the tree. */
static inline void vm_flags_init(struct vm_area_struct *vma, vm_flags_t flags) { vma->__vm_flags = flags; }
static inline void vm_flags_reset(struct vm_area_struct *vma, vm_flags_t flags)
{
	vma_start_write(vma);
	WRITE_ONCE(vma->__vm_flags, flags);
}
static inline void vm_flags_reset_once(struct vm_area_struct *vma, vm_flags_t flags) { vm_flags_reset(vma, flags); }
static inline void vm_flags_set(struct vm_area_struct *vma, vm_flags_t flags)
{
	vma_start_write(vma);
	WRITE_ONCE(vma->__vm_flags, vma->vm_flags | flags);
}
static inline void vm_flags_clear(struct vm_area_struct *vma, vm_flags_t flags)
{
	vma_start_write(vma);
	WRITE_ONCE(vma->__vm_flags, vma->vm_flags & ~flags);
}
static inline void vm_flags_mod(struct vm_area_struct *vma, vm_flags_t set, vm_flags_t clear)
{
	vma_start_write(vma);
	WRITE_ONCE(vma->__vm_flags, (vma->vm_flags | set) & ~clear);
}

/* ---- address spaces ---- */

extern "C" {
/* A new, empty address space with its own root table, or NULL. */
struct mm_struct *mm_alloc(void);
/* Drops a user; the last one tears the mappings down. */
void mmput(struct mm_struct *mm);
/* Frees the record once its last count reference is gone. */
void __mmdrop(struct mm_struct *mm);
void mmdrop(struct mm_struct *mm);
void exit_mmap(struct mm_struct *mm);
void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk);
/* The object caches of address spaces and regions; once at start-up. */
void proc_caches_init(void);
void mmap_init(void);
/* A copy of oldmm for the forked task tsk, or NULL. */
struct mm_struct *dup_mm(struct task_struct *tsk, struct mm_struct *oldmm);
void mmput_async(struct mm_struct *mm);
struct mm_struct *get_task_mm(struct task_struct *task);
/* The task's address space with a user reference after a ptrace-style
 * check of mode (the caller's own always passes): -ESRCH without one,
 * -EACCES when refused, -EINTR when interrupted waiting for an exec. */
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
/* The executable file of the address space or task, counted, or NULL. */
struct file *get_mm_exe_file(struct mm_struct *mm);
struct file *get_task_exe_file(struct task_struct *task);
int replace_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file);
/* Sets the executable file of an address space nobody else can reach yet
 * (or any more): writers are kept off it while it is set. 0 or -EACCES. */
int set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file);
/* Bytes moved to or from another address space (FOLL_WRITE writes). */
int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags);
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);
void mm_trace_rss_stat(struct mm_struct *mm, int member);
void mm_release(struct task_struct *tsk, struct mm_struct *mm);
void exit_mm_release(struct task_struct *tsk, struct mm_struct *mm);
void exec_mm_release(struct task_struct *tsk, struct mm_struct *mm);
/* Gives a child region the parent's page-table entries where faults
 * could not re-create them. Both address spaces write-locked. */
int copy_page_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma);
/* folio_pte_batch flags: bits a batch may differ in besides write and
 * accessed. */
#define FPB_IGNORE_DIRTY 0x1
#define FPB_IGNORE_SOFT_DIRTY 0x2
int folio_pte_batch(struct folio *folio, unsigned long addr, pte_t *start_ptep, pte_t pte, int max_nr,
		    unsigned int flags, bool *any_writable);
/* folio_pte_batch flags: bits a batch may differ in besides write and
 * accessed. */
#define FPB_IGNORE_DIRTY 0x1
#define FPB_IGNORE_SOFT_DIRTY 0x2
extern unsigned long default_dump_filter;
}

static inline void mmgrab(struct mm_struct *mm) { atomic_inc(&mm->mm_count); }
static inline void mmget(struct mm_struct *mm) { atomic_inc(&mm->mm_users); }
static inline bool mmget_not_zero(struct mm_struct *mm) { return atomic_inc_not_zero(&mm->mm_users); }

/* Lazy-TLB references are count references. init_mm is never freed, so
 * borrowing it is not counted: the idle tasks of later CPUs start on it
 * without ever having taken a reference. */
static inline void mmgrab_lazy_tlb(struct mm_struct *mm)
{
	if (mm != &init_mm)
		mmgrab(mm);
}
static inline void mmdrop_lazy_tlb(struct mm_struct *mm)
{
	if (mm != &init_mm)
		mmdrop(mm);
}

/* ---- mapping and unmapping ---- */

extern "C" {
extern int sysctl_max_map_count;
extern unsigned long stack_guard_gap;
extern unsigned long mmap_min_addr;

unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, vm_flags_t vm_flags, unsigned long pgoff, unsigned long *populate,
		      struct list_head *uf);
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, vm_flags_t vm_flags,
			  unsigned long pgoff, struct list_head *uf);
unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
			      unsigned long fd, unsigned long pgoff);
unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flag, unsigned long pgoff);
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flag, unsigned long offset);
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf);
int do_vmi_munmap(struct vma_iterator *vmi, struct mm_struct *mm, unsigned long start, size_t len,
		  struct list_head *uf, bool unlock);
int __vm_munmap(unsigned long start, size_t len, bool unlock);
int vm_munmap(unsigned long start, size_t len);
int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags);
unsigned long sys_brk(unsigned long brk);
long sys_munmap(unsigned long addr, size_t len);
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
			  unsigned long flags);
int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);
struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
						 unsigned long vm_flags, const struct vm_special_mapping *spec);
bool vma_is_special_mapping(const struct vm_area_struct *vma, const struct vm_special_mapping *sm);
extern const struct vm_operations_struct special_mapping_vmops;
struct notifier_block;
int reserve_mem_notifier(struct notifier_block *nb, unsigned long action, void *data);
int init_user_reserve(void);
int init_admin_reserve(void);
int vma_link(struct mm_struct *mm, struct vm_area_struct *vma);
void vma_link_file(struct vm_area_struct *vma);
bool may_expand_vm(struct mm_struct *mm, vm_flags_t flags, unsigned long npages);
void vm_stat_account(struct mm_struct *mm, vm_flags_t flags, long npages);
bool mlock_future_ok(struct mm_struct *mm, unsigned long flags, unsigned long bytes);
void vma_set_page_prot(struct vm_area_struct *vma);
bool vma_wants_writenotify(struct vm_area_struct *vma, pgprot_t vm_page_prot);
bool vma_needs_dirty_tracking(struct vm_area_struct *vma);
const char *arch_vma_name(struct vm_area_struct *vma);

int expand_downwards(struct vm_area_struct *vma, unsigned long address);
int expand_stack_locked(struct vm_area_struct *vma, unsigned long address);
struct vm_area_struct *expand_stack(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *find_extend_vma_locked(struct mm_struct *mm, unsigned long addr);
int relocate_vma_down(struct vm_area_struct *vma, unsigned long shift);

/* 0: no address randomisation; 1: stack and mappings; 2: also the break. */
extern int randomize_va_space;

/* Placement of new mappings. */
unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags);
unsigned long __get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				  unsigned long flags, vm_flags_t vm_flags);
unsigned long mm_get_unmapped_area(struct mm_struct *mm, struct file *filp, unsigned long addr, unsigned long len,
				   unsigned long pgoff, unsigned long flags);
unsigned long mm_get_unmapped_area_vmflags(struct mm_struct *mm, struct file *filp, unsigned long addr,
					   unsigned long len, unsigned long pgoff, unsigned long flags,
					   vm_flags_t vm_flags);
unsigned long generic_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
					unsigned long pgoff, unsigned long flags, vm_flags_t vm_flags);
unsigned long generic_get_unmapped_area_topdown(struct file *filp, unsigned long addr, unsigned long len,
						unsigned long pgoff, unsigned long flags, vm_flags_t vm_flags);
}

/* A request for a free range of a user address space. */
#define VM_UNMAPPED_AREA_TOPDOWN 1
struct vm_unmapped_area_info {
	unsigned long flags;
	unsigned long length;
	unsigned long low_limit;
	unsigned long high_limit;
	unsigned long align_mask;
	unsigned long align_offset;
	unsigned long start_gap;
};

extern "C" {
/* A start address in the current address space, or -ENOMEM. */
unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info);
int cmdline_parse_stack_guard_gap(char *p);
}

struct rlimit;
extern "C" {
/* The layout of a new program: top-down or legacy, and the bases. */
void arch_pick_mmap_layout(struct mm_struct *mm, const struct rlimit *rlim_stack);
unsigned long get_mmap_base(int is_legacy);
int valid_phys_addr_range(phys_addr_t addr, size_t count);
int valid_mmap_phys_addr_range(unsigned long pfn, size_t count);
unsigned long arch_mmap_rnd(void);
bool mmap_address_hint_valid(unsigned long addr, unsigned long len);
unsigned long task_size_32bit(void);
unsigned long task_size_64bit(int full_addr_space);
extern unsigned long mmap_rnd_bits, mmap_rnd_compat_bits;
extern int sysctl_legacy_va_layout;
}

/* Regions that claim a guard gap below their start. */
#define VM_STARTGAP_FLAGS (VM_GROWSDOWN | VM_SHADOW_STACK)

/* The gap below a region that other mappings may not take. */
static inline unsigned long stack_guard_start_gap(const struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_GROWSDOWN)
		return stack_guard_gap;
	if (vma->vm_flags & VM_SHADOW_STACK)
		return PAGE_SIZE;
	return 0;
}
static inline unsigned long vm_start_gap(const struct vm_area_struct *vma)
{
	unsigned long gap = stack_guard_start_gap(vma);
	unsigned long vm_start = vma->vm_start;

	vm_start -= gap;
	if (vm_start > vma->vm_start)
		vm_start = 0;
	return vm_start;
}
static inline unsigned long vm_end_gap(const struct vm_area_struct *vma) { return vma->vm_end; }

/* ---- page-table operations used across the memory code ---- */

struct mmu_gather;
struct zap_details;

extern "C" {
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
		    unsigned long ceiling);
void free_pgtables(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma,
		   unsigned long floor, unsigned long ceiling, bool mm_wr_locked);
void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
		      unsigned long end, struct zap_details *details);
void unmap_vmas(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma,
		unsigned long start_addr, unsigned long end_addr, unsigned long tree_end, bool mm_wr_locked);
void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size,
			   struct zap_details *details);
void zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size);
void unmap_mapping_range(struct address_space *mapping, loff_t const holebegin, loff_t const holelen,
			 int even_cows);
void unmap_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t nr, bool even_cows);
void unmap_mapping_folio(struct folio *folio);

/* Decides whether a page record stands behind a present entry. */
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte);
struct folio *vm_normal_folio(struct vm_area_struct *vma, unsigned long addr, pte_t pte);
struct page *vm_normal_page_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t pmd);
struct folio *vm_normal_folio_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t pmd);
void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page);

/* Frees pages and their swap-cache state; the gather calls these. */
struct encoded_page;
void free_pages_and_swap_cache(struct encoded_page **pages, int nr);
void free_page_and_swap_cache(struct page *page);
void lru_add_drain(void);
/* Non-zero while the per-CPU LRU caches are switched off. */
extern atomic_t lru_disable_count;
}

/* The tag in the low bits of a folio's mapping word: 1 anonymous (the
 * rest points at its anon_vma), 2 movable, 3 same-page merged. */
#define PAGE_MAPPING_ANON 0x1UL
#define PAGE_MAPPING_MOVABLE 0x2UL
#define PAGE_MAPPING_KSM (PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE)
#define PAGE_MAPPING_FLAGS (PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE)

static inline unsigned long folio_mapping_flags(const struct folio *folio)
{
	return (unsigned long)folio->mapping & PAGE_MAPPING_FLAGS;
}

static inline bool folio_test_anon(const struct folio *folio)
{
	return ((unsigned long)folio->mapping & PAGE_MAPPING_ANON) != 0;
}
/* Same-page merged: both tag bits. */
static inline bool folio_test_ksm(const struct folio *folio)
{
	return ((unsigned long)folio->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_KSM;
}

/* The folio flags the fault and reverse-mapping code reads. */
static inline bool folio_test_swapbacked(const struct folio *folio) { return PageSwapBacked(&folio->page); }

/* The resident-set counter a folio's mappings are counted in. */
static inline int mm_counter_file(struct folio *folio)
{
	return folio_test_swapbacked(folio) ? MM_SHMEMPAGES : MM_FILEPAGES;
}
static inline int mm_counter(struct folio *folio) { return folio_test_anon(folio) ? MM_ANONPAGES : mm_counter_file(folio); }
static inline void __folio_set_swapbacked(struct folio *folio) { __SetPageSwapBacked(&folio->page); }
static inline void folio_set_swapbacked(struct folio *folio) { SetPageSwapBacked(&folio->page); }
static inline void folio_clear_swapbacked(struct folio *folio) { ClearPageSwapBacked(&folio->page); }
static inline bool folio_test_uptodate(const struct folio *folio)
{
	bool ret = PageUptodate(&folio->page);

	/* The contents are read only after the flag was seen. */
	if (ret)
		smp_rmb();
	return ret;
}
static inline void folio_mark_uptodate(struct folio *folio)
{
	/* Contents written before the flag that publishes them. */
	smp_wmb();
	SetPageUptodate(&folio->page);
}
static inline void __folio_mark_uptodate(struct folio *folio)
{
	/* Contents written before the flag that publishes them. */
	smp_wmb();
	__SetPageUptodate(&folio->page);
}
static inline bool folio_test_swapcache(const struct folio *folio)
{
	return folio_test_swapbacked(folio) && PageSwapCache(&folio->page);
}
static inline bool folio_test_lru(const struct folio *folio) { return PageLRU(&folio->page); }
static inline bool folio_test_locked(const struct folio *folio) { return PageLocked(&folio->page); }
static inline bool folio_trylock(struct folio *folio) { return !test_and_set_bit_lock(PG_locked, &folio->flags); }
static inline bool folio_test_partially_mapped(const struct folio *folio)
{
	return folio_test_large(folio) && test_bit(PG_partially_mapped, &folio->_flags_1);
}

/* Mapping counts, stored biased by -1. A page record's count shares its
 * word with the page type. */
static inline atomic_t *page_mapcount_atomic(struct page *page) { return (atomic_t *)&page->_mapcount; }
static inline int folio_mapcount(const struct folio *folio)
{
	int mapcount;

	if (!folio_test_large(folio)) {
		mapcount = atomic_read(&folio->_mapcount);
		/* A page type is not a count. */
		if (page_mapcount_is_type((unsigned int)mapcount))
			mapcount = -1;
		return mapcount + 1;
	}
	return atomic_read(&folio->_large_mapcount) + 1;
}
static inline bool folio_mapped(const struct folio *folio) { return folio_mapcount(folio) >= 1; }

extern "C" {
/* Held by their own subsystems; the fault paths call them. */
void mlock_folio(struct folio *folio);
void munlock_folio(struct folio *folio);
void mlock_new_folio(struct folio *folio);
/* The per-CPU mlock batches: this CPU's, a dead CPU's, whether one holds
 * anything. */
void mlock_drain_local(void);
void mlock_drain_remote(int cpu);
bool need_mlock_drain(int cpu);
/* Whether the caller may lock memory at all. */
bool can_do_mlock(void);
/* Whether advice behavior may act on vma: discarding advice is refused on
 * sealed private anonymous memory that the caller cannot write. */
bool can_modify_vma_madv(struct vm_area_struct *vma, int behavior);
int do_mseal(unsigned long start, size_t len_in, unsigned long flags);
/* Residency of up to pages pages from addr within its region, one byte a
 * page into vec; caller holds mmap_lock for reading. */
long do_mincore(unsigned long addr, unsigned long pages, unsigned char *vec);
struct ucounts;
bool user_shm_lock(size_t size, struct ucounts *ucounts);
void user_shm_unlock(size_t size, struct ucounts *ucounts);
void deferred_split_folio(struct folio *folio, bool partially_mapped);
/* Splits a locked large folio into order-0 folios, the tails onto list
 * (NULL: their LRU lists); 0 or a negative error. */
int split_folio_to_list(struct folio *folio, struct list_head *list);
void folio_add_lru_vma(struct folio *folio, struct vm_area_struct *vma);
}

extern "C" {
/* Releases the folio lock and wakes its waiters (the page cache). */
void folio_unlock(struct folio *folio);
}

extern "C" {
/* Marks a file folio dirty for write-back. */
bool folio_mark_dirty(struct folio *folio);
}

/* ---- protection changes, re-mapping and the x86 placement pair ---- */

struct mmu_gather;

/* What change_protection does to the entries besides the new protection. */
#define CP_TRY_CHANGE_WRITABLE 0x1 /* make entries writable where no fault is needed */
#define CP_PROT_NUMA 0x2	   /* NUMA hinting: make entries inaccessible */
#define CP_UFFD_WP 0x4		   /* set userfaultfd write protection */
#define CP_UFFD_WP_RESOLVE 0x8	   /* clear it */

extern "C" {
int do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot, int pkey);
int mprotect_fixup(struct vma_iterator *vmi, struct mmu_gather *tlb, struct vm_area_struct *vma,
		   struct vm_area_struct **pprev, unsigned long start, unsigned long end, unsigned long newflags);
/* Entries of vma may be made writable without a write fault. */
bool vma_wants_manual_pte_write_upgrade(struct vm_area_struct *vma);
long change_protection(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start, unsigned long end,
		       unsigned long cp_flags);
bool can_change_pte_writable(struct vm_area_struct *vma, unsigned long addr, pte_t pte);

unsigned long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
			 unsigned long new_addr);
struct vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
				     unsigned long flags);
unsigned long move_vma(struct vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
		       unsigned long new_len, unsigned long new_addr, bool *locked, unsigned long flags,
		       struct vm_userfaultfd_ctx *uf, struct list_head *uf_unmap);
unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr, struct vm_area_struct *new_vma,
			       unsigned long new_addr, unsigned long len, bool need_rmap_locks, bool for_stack);
pud_t *get_old_pud(struct mm_struct *mm, unsigned long addr);
pud_t *alloc_new_pud(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr);

unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags, vm_flags_t vm_flags);
unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr, unsigned long len,
					     unsigned long pgoff, unsigned long flags, vm_flags_t vm_flags);
unsigned long get_align_mask(void);
unsigned long randomize_page(unsigned long start, unsigned long range);

struct pt_regs;
long __x64_sys_mmap(const struct pt_regs *regs);
long __x64_sys_munmap(const struct pt_regs *regs);
long __x64_sys_brk(const struct pt_regs *regs);
long __x64_sys_mprotect(const struct pt_regs *regs);
long __x64_sys_pkey_mprotect(const struct pt_regs *regs);
long __x64_sys_mremap(const struct pt_regs *regs);
struct address_space *folio_mapping(struct folio *folio);
}

/* The virtual memory map in huge pages: map one, or check one is there. */
extern "C" {
void vmemmap_set_pmd(pmd_t *pmd, void *p, int node, unsigned long addr, unsigned long next);
int vmemmap_check_pmd(pmd_t *pmd, int node, unsigned long addr, unsigned long next);
}
