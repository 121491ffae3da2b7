// Mappings of device memory into the kernel's address space: an area of
// the vmalloc window marked for I/O, mapped with huge entries where the
// range allows.
#include <arch/pgtable.h>
#include <korvu/io.h>
#include <korvu/vmalloc.h>

extern "C" {

/* Caching kinds in the default attribute table: write-back (no bits),
 * write-through (PWT) and uncached-minus (PCD). Write combining needs a
 * reprogrammed table; until then it falls back to uncached-minus. */
static void __iomem *__ioremap_caller(resource_size_t phys_addr, unsigned long size, pteval_t cache_bits,
				      const void *caller)
{
	resource_size_t last_addr = phys_addr + size - 1;
	unsigned long offset, vaddr;
	struct vm_struct *area;

	if (!size || last_addr < phys_addr)
		return nullptr;

	offset = phys_addr & ~PAGE_MASK;
	phys_addr &= PAGE_MASK;
	size = PAGE_ALIGN(last_addr + 1) - phys_addr;

	area = get_vm_area_caller(size, VM_IOREMAP, caller);
	if (!area)
		return nullptr;
	area->phys_addr = phys_addr;
	vaddr = (unsigned long)area->addr;

	if (ioremap_page_range(vaddr, vaddr + size, phys_addr,
			       __pgprot((__PAGE_KERNEL | cache_bits) & __default_kernel_pte_mask))) {
		free_vm_area(area);
		return nullptr;
	}
	return (void __iomem *)(vaddr + offset);
}

void __iomem *ioremap_cache(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, 0, __builtin_return_address(0));
}

void __iomem *ioremap_wt(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_PWT, __builtin_return_address(0));
}

void __iomem *ioremap_wc(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_PCD, __builtin_return_address(0));
}

} // extern "C"
