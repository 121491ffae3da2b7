/* Virtually contiguous kernel memory.
 *
 * Provisional: there is no vmalloc allocator yet. Only the per-CPU
 * allocator's chunks live in the vmalloc area, through the stand-ins
 * declared below (see mm/percpu-vmstub.cpp). */
#pragma once

#include <korvu/mm_types.h>

#define VM_ALLOC 0x00000002

struct vm_struct {
	struct vm_struct *next;
	void *addr;
	unsigned long size;
	unsigned long flags;
	struct page **pages;
	unsigned int nr_pages;
	phys_addr_t phys_addr;
	const void *caller;
};

static inline bool is_vmalloc_or_module_addr(const void *x) { return false; }

extern "C" {
struct page *vmalloc_to_page(const void *addr);
bool is_vmalloc_addr(const void *x);
void vm_area_register_early(struct vm_struct *vm, size_t align);
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms,
				     size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);
}
