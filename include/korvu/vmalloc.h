/* Virtually contiguous kernel memory: the allocator of kernel virtual
 * ranges (vmap areas), vmalloc and vfree, vmap and vm_map_ram, and the
 * kernel page-table mapping behind them. */
#pragma once

#include <arch/page.h>
#include <arch/pgtable.h>
#include <korvu/gfp_types.h>
#include <korvu/list.h>
#include <korvu/mm_types.h>
#include <korvu/numa.h>
#include <korvu/rbtree.h>
#include <korvu/types.h>

/* Area flags of a vm_struct. */
#define VM_IOREMAP 0x00000001UL
#define VM_VMALLOC 0x00000002UL
#define VM_VMAP 0x00000004UL
#define VM_USER 0x00000008UL
#define VM_COHERENT 0x00000010UL
#define VM_NOT_READY 0x00000020UL
// Without this flag an area's size counts one extra page at its end, which get_vm_area_size()
// takes off again.
#define VM_NO_GUARD_PAGE 0x00000040UL
#define VM_RESET_PERMS 0x00000100UL
#define VM_OWNS_PAGES 0x00000200UL
#define VM_HUGE_OK 0x00000400UL
#define VM_SPARSE_AREA 0x00001000UL

/* Type bits of a vmap_area (bits 0-7 of flags). */
#define VMAP_AREA_RAM 0x1UL
#define VMAP_AREA_BLOCK 0x2UL
// Cuts the type bits out of a vmap_area's flags. A new type bit has to fit in the low eight bits
// or this mask will drop it.
#define VMAP_FLAGS_MASK 0xffUL

/* The vmalloc window: 32 TiB with 4-level paging, 12800 TiB with 5. */
#define VMALLOC_START vmalloc_base
// 0x200000000000 is 2^45 bytes, which is 32 TiB.
#define VMALLOC_SIZE_L4 0x200000000000UL
// 0x32 is 50 and the twelve zeros after it stand for 2^48, so this is 50 times 256 TiB, or 12800
// TiB.
#define VMALLOC_SIZE_L5 0x32000000000000UL
// The address of the window's last byte, not one past it. The base is a variable and the paging
// depth is asked for at each use, so neither this nor VMALLOC_START can serve as a compile-time
// constant.
#define VMALLOC_END (VMALLOC_START + (pgtable_l5_enabled() ? VMALLOC_SIZE_L5 : VMALLOC_SIZE_L4) - 1)

/* The module window also counts as vmalloc memory for page lookups. */
#define MODULES_VADDR 0xffffffffc0000000UL
// One past the window's last byte, unlike VMALLOC_END. The window spans 0x3f000000 bytes, or 1008
// MiB.
#define MODULES_END 0xffffffffff000000UL

struct iov_iter;
struct seq_file;
struct notifier_block;

// Describes what an area is used for: its pages, flags and caller. The address range itself is
// tracked by a vmap_area, which points here while it is busy.
struct vm_struct {
	struct vm_struct *next;
	void *addr;
	// Includes the trailing guard page unless VM_NO_GUARD_PAGE is set, so use get_vm_area_size()
	// for the bytes that may be touched.
	unsigned long size;
	unsigned long flags;
	struct page **pages;
	unsigned int page_order;
	unsigned int nr_pages;
	phys_addr_t phys_addr;
	const void *caller;
	unsigned long requested_size;
};

// One range of kernel virtual addresses. It carries both a tree node and a list link, so it can be
// found by address and also be walked to its neighbours.
struct vmap_area {
	unsigned long va_start;
	unsigned long va_end;
	struct rb_node rb_node;
	struct list_head list;
	// Which member is valid depends on where the area is. Reading vm from a free area would take a
	// size for a pointer, so the member has to be set anew whenever an area changes between free
	// and busy.
	union {
		unsigned long subtree_max_size; /* in the free tree */
		struct vm_struct *vm;		/* busy */
	};
	unsigned long flags;
};

extern "C" {

/* ---- the area allocator ---- */
void vmalloc_init(void);
struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
				  unsigned long vend, int node, gfp_t gfp_mask, unsigned long va_flags,
				  struct vm_struct *vm);
void free_vmap_area(struct vmap_area *va);
struct vmap_area *find_vmap_area(unsigned long addr);
struct vmap_area *find_unlink_vmap_area(unsigned long addr);
void free_vmap_area_noflush(struct vmap_area *va);
unsigned long vmalloc_nr_pages(void);
int register_vmap_purge_notifier(struct notifier_block *nb);
int unregister_vmap_purge_notifier(struct notifier_block *nb);

/* ---- reservations and vmalloc ---- */
struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long shift,
				     unsigned long flags, unsigned long start, unsigned long end, int node,
				     gfp_t gfp_mask, const void *caller);
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				       unsigned long end, const void *caller);
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
struct vm_struct *find_vm_area(const void *addr);
struct vm_struct *remove_vm_area(const void *addr);
void free_vm_area(struct vm_struct *area);

void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start,
				  unsigned long end, gfp_t gfp_mask, pgprot_t prot, unsigned long vm_flags,
				  int node, const void *caller);
void *__vmalloc_node_noprof(unsigned long size, unsigned long align, gfp_t gfp_mask, int node,
			    const void *caller);
void *__vmalloc_noprof(unsigned long size, gfp_t gfp_mask);
void *vmalloc_noprof(unsigned long size);
void *vzalloc_noprof(unsigned long size);
void *vmalloc_node_noprof(unsigned long size, int node);
void *vzalloc_node_noprof(unsigned long size, int node);
void *vmalloc_huge_noprof(unsigned long size, gfp_t gfp_mask);
void *vmalloc_user_noprof(unsigned long size);
void *vmalloc_32_noprof(unsigned long size);
void *vmalloc_32_user_noprof(unsigned long size);
void vfree(const void *addr);
void vfree_atomic(const void *addr);
void *vrealloc_noprof(const void *p, size_t size, gfp_t flags);
/* Arrays of n elements; none when n * size overflows. */
void *vmalloc_array_noprof(size_t n, size_t size);
void *__vmalloc_array_noprof(size_t n, size_t size, gfp_t flags);
void *vcalloc_noprof(size_t n, size_t size);
void *__vcalloc_noprof(size_t n, size_t size, gfp_t flags);

/* ---- page tables ---- */
extern unsigned int ioremap_max_page_shift;
extern bool vmap_allow_huge;
// A single physical address stands for the whole range, so this maps physically contiguous memory.
// The functions that take an array of pages can map pages scattered anywhere.
int vmap_range_noflush(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot,
		       unsigned int max_page_shift);
int vmap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot);
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot);
int vmap_small_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot,
				   struct page **pages);
int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot, struct page **pages,
			       unsigned int page_shift);
int vmap_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot, struct page **pages,
			     unsigned int page_shift);
void __vunmap_range_noflush(unsigned long start, unsigned long end);
void vunmap_range_noflush(unsigned long start, unsigned long end);
void vunmap_range(unsigned long addr, unsigned long end);
// The count is in pages, not bytes: 3 covers 12288 bytes with 4096-byte pages.
void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
void vunmap(const void *addr);
int vm_area_map_pages(struct vm_struct *area, unsigned long start, unsigned long end, struct page **pages);
void vm_area_unmap_pages(struct vm_struct *area, unsigned long start, unsigned long end);
struct page *vmalloc_to_page(const void *addr);
/* Maps a user-mappable area (VM_USER or VM_COHERENT) into a user region;
 * the caller holds its mmap_lock for writing. 0 or a negative error. */
int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long pgoff,
				unsigned long size);
// With no user address or size among its arguments, this form has only the region itself to take
// them from; the partial form above lets the caller choose both.
int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);
unsigned long vmalloc_to_pfn(const void *addr);

/* ---- vmap blocks ---- */
void *vm_map_ram(struct page **pages, unsigned int count, int node);
// The caller must remember how many pages it mapped and pass that count back, whereas vunmap()
// needs nothing but the address.
void vm_unmap_ram(const void *mem, unsigned int count);
void vm_unmap_aliases(void);

/* ---- readers, reports, per-CPU areas, early areas ---- */
long vread_iter(struct iov_iter *iter, const char *addr, size_t count);
bool vmalloc_dump_obj(void *object);
int vmalloc_info_show(struct seq_file *m, void *p);
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms,
				     size_t align);
// The array returned by pcpu_get_vm_areas() carries no length, so the caller has to keep nr_vms
// and hand it back here with the array.
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);
// The caller provides the vm_struct for this and the next call, instead of getting one back as
// from get_vm_area(), so its storage must last as long as the area is in use.
void vm_area_add_early(struct vm_struct *vm);
void vm_area_register_early(struct vm_struct *vm, size_t align);

} // extern "C"

// These names exist just as function-like macros. Code that needs a function pointer, for a
// callback say, has to name the _noprof function.
#define vmalloc(size) vmalloc_noprof(size)
#define vzalloc(size) vzalloc_noprof(size)
#define vmalloc_node(size, node) vmalloc_node_noprof(size, node)
#define vzalloc_node(size, node) vzalloc_node_noprof(size, node)
#define vmalloc_huge(size, gfp) vmalloc_huge_noprof(size, gfp)
#define vmalloc_user(size) vmalloc_user_noprof(size)
#define vmalloc_32(size) vmalloc_32_noprof(size)
#define vmalloc_32_user(size) vmalloc_32_user_noprof(size)
#define __vmalloc(size, gfp) __vmalloc_noprof(size, gfp)
#define __vmalloc_node(size, align, gfp, node, caller) __vmalloc_node_noprof(size, align, gfp, node, caller)
// The arguments pass through untouched, so the function's own nine parameters decide what is
// accepted.
#define __vmalloc_node_range(...) __vmalloc_node_range_noprof(__VA_ARGS__)
#define vrealloc(p, size, flags) vrealloc_noprof(p, size, flags)
#define vmalloc_array(n, size) vmalloc_array_noprof(n, size)
#define __vmalloc_array(n, size, flags) __vmalloc_array_noprof(n, size, flags)
#define vcalloc(n, size) vcalloc_noprof(n, size)
#define __vcalloc(n, size, flags) __vcalloc_noprof(n, size, flags)

// Tests the address range alone: a true result does not say that the address is mapped or belongs
// to a live area.
static inline bool is_vmalloc_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;

	return addr >= VMALLOC_START && addr < VMALLOC_END;
}

static inline bool is_vmalloc_or_module_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;

	// The module window has fixed bounds and is tested first, so 0xffffffffc0001000 is accepted
	// here without looking at the vmalloc window.
	if (addr >= MODULES_VADDR && addr < MODULES_END)
		return true;
	return is_vmalloc_addr(x);
}

/* Usable bytes of an area: its size less the trailing guard page. */
static inline size_t get_vm_area_size(const struct vm_struct *area)
{
	// An area of 0x5000 bytes gives 0x4000 usable ones with 4096-byte pages, or all 0x5000 when
	// the flag is set. Without the flag the size must be at least one page, as the unsigned
	// subtraction would wrap below that.
	if (!(area->flags & VM_NO_GUARD_PAGE))
		return area->size - PAGE_SIZE;
	return area->size;
}
