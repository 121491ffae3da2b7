// Mappings of device memory into the kernel's address space: a virtual area
// marked for I/O, mapped with the cache mode the caller asks for (with huge
// entries where the range allows), and its removal.
//
// RAM the page allocator owns is never remapped this way (its direct
// mapping would disagree about the cache mode); RAM the kernel reserved,
// such as firmware tables, may be.
//
// Until memory-type tracking: every request is granted the mode it asks
// for and the direct-mapping alias of the range is left as it is (no
// reservation, release or alias update).
#define pr_fmt(fmt) fmt

#include <arch/memtype.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <arch/set_memory.h>
#include <korvu/bug.h>
#include <korvu/cc_platform.h>
#include <korvu/io.h>
#include <korvu/ioport.h>
#include <korvu/mm.h>
#include <korvu/mmiotrace.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/vmalloc.h>


/* What the resource tree says about a range about to be remapped. */
struct ioremap_desc {
	unsigned int flags;
};

#define IORES_MAP_SYSTEM_RAM 1u
#define IORES_MAP_ENCRYPTED 2u

static bool phys_addr_valid(resource_size_t addr) { return !(addr >> boot_cpu_data.x86_phys_bits); }

/* RAM in use by the allocator: some page of the resource has a record and
 * is not reserved. */
static bool resource_has_used_ram(struct resource *res)
{
	unsigned long start_pfn = PFN_UP(res->start), stop_pfn = PFN_DOWN(res->end + 1);

	for (unsigned long pfn = start_pfn; pfn < stop_pfn; pfn++)
		if (pfn_valid(pfn) && !PageReserved(pfn_to_page(pfn)))
			return true;
	return false;
}

static int __ioremap_collect_map_flags(struct resource *res, void *arg)
{
	struct ioremap_desc *desc = (struct ioremap_desc *)arg;

	if (!(desc->flags & IORES_MAP_SYSTEM_RAM) && (res->flags & IORES_F_SYSTEM_RAM) == IORES_F_SYSTEM_RAM &&
	    resource_has_used_ram(res))
		desc->flags |= IORES_MAP_SYSTEM_RAM;

	if (!(desc->flags & IORES_MAP_ENCRYPTED) && cc_platform_has(CC_ATTR_GUEST_MEM_ENCRYPT) &&
	    res->desc != IORES_DESC_NONE && res->desc != IORES_DESC_RESERVED)
		desc->flags |= IORES_MAP_ENCRYPTED;

	return (desc->flags & (IORES_MAP_SYSTEM_RAM | IORES_MAP_ENCRYPTED)) ==
	       (IORES_MAP_SYSTEM_RAM | IORES_MAP_ENCRYPTED);
}

static void __ioremap_check_mem(resource_size_t addr, unsigned long size, struct ioremap_desc *desc)
{
	u64 start = addr, end = start + size - 1;

	desc->flags = 0;
	walk_mem_res(start, end, desc, __ioremap_collect_map_flags);
	/* Private device memory of an encrypted guest is encrypted. Until
	 * SEV guests: there is none. */
}

static void __iomem *__ioremap_caller(resource_size_t phys_addr, unsigned long size, enum page_cache_mode pcm,
				      const void *caller, bool encrypted)
{
	static bool ram_warned;
	resource_size_t last_addr;
	unsigned long offset, vaddr;
	struct ioremap_desc io_desc;
	struct vm_struct *area;
	pteval_t prot_val;

	const resource_size_t asked_phys = phys_addr;
	const unsigned long asked_size = size;

	last_addr = phys_addr + size - 1;
	if (!size || last_addr < phys_addr)
		return nullptr;

	if (!phys_addr_valid(phys_addr)) {
		pr_warn("ioremap: invalid physical address %llx\n", (unsigned long long)phys_addr);
		WARN_ON_ONCE(1);
		return nullptr;
	}

	__ioremap_check_mem(phys_addr, size, &io_desc);
	if (io_desc.flags & IORES_MAP_SYSTEM_RAM) {
		if (!ram_warned) {
			ram_warned = true;
			WARN(1, KERN_WARNING "ioremap on RAM at %pa - %pa\n", &phys_addr, &last_addr);
		}
		return nullptr;
	}

	offset = phys_addr & ~PAGE_MASK;
	phys_addr &= PAGE_MASK;
	size = PAGE_ALIGN(last_addr + 1) - phys_addr;
	phys_addr &= physical_mask;

	prot_val = __PAGE_KERNEL; /* present, writable, global, no-execute */
	if ((io_desc.flags & IORES_MAP_ENCRYPTED) || encrypted)
		prot_val = cc_mkenc(prot_val);
	else
		prot_val = cc_mkdec(prot_val);
	switch (pcm) {
	case _PAGE_CACHE_MODE_WB:
		break;
	case _PAGE_CACHE_MODE_WC:
	case _PAGE_CACHE_MODE_UC_MINUS:
	case _PAGE_CACHE_MODE_WT:
		prot_val |= cachemode2protval(pcm);
		break;
	default:
		prot_val |= cachemode2protval(_PAGE_CACHE_MODE_UC);
		break;
	}

	area = get_vm_area_caller(size, VM_IOREMAP, caller);
	if (!area)
		return nullptr;
	area->phys_addr = phys_addr;
	vaddr = (unsigned long)area->addr;

	if (ioremap_page_range(vaddr, vaddr + size, phys_addr, __pgprot(prot_val & __default_kernel_pte_mask))) {
		free_vm_area(area);
		return nullptr;
	}

	if (iomem_map_sanity_check(phys_addr + offset, size - offset))
		pr_warn("caller %pS mapping multiple BARs\n", caller);
	mmiotrace_ioremap(asked_phys, asked_size, (void __iomem *)(vaddr + offset));
	return (void __iomem *)(vaddr + offset);
}

extern "C" {

void __iomem *ioremap(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_UC_MINUS, __builtin_return_address(0), false);
}

void __iomem *ioremap_uc(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_UC, __builtin_return_address(0), false);
}

void __iomem *ioremap_wc(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WC, __builtin_return_address(0), false);
}

void __iomem *ioremap_wt(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WT, __builtin_return_address(0), false);
}

void __iomem *ioremap_cache(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WB, __builtin_return_address(0), false);
}

void __iomem *ioremap_encrypted(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WB, __builtin_return_address(0), true);
}

void __iomem *ioremap_prot(resource_size_t phys_addr, unsigned long size, unsigned long prot_val)
{
	return __ioremap_caller(phys_addr, size, pgprot2cachemode(__pgprot(prot_val)), __builtin_return_address(0),
				false);
}

static inline bool is_ioremap_addr(const volatile void *x) { return is_vmalloc_addr((const void *)x); }

void iounmap(volatile void __iomem *addr)
{
	struct vm_struct *p, *o;

	if (WARN_ON_ONCE(!is_ioremap_addr(addr)))
		return;

	/* The legacy ISA window is reached through the direct mapping and
	 * was never obtained here. */
	if ((unsigned long)addr >= (unsigned long)__va(0xa0000) && (unsigned long)addr < (unsigned long)__va(0x100000)) {
		WARN(1, "iounmap() called for ISA range not obtained using ioremap()\n");
		return;
	}

	mmiotrace_iounmap(addr);

	addr = (volatile void __iomem *)((unsigned long)addr & PAGE_MASK);
	p = find_vm_area((const void *)addr);
	if (!p) {
		pr_err("iounmap: bad address %p\n", (const void *)addr);
		dump_stack();
		return;
	}

	/* The memory-type reservation of [p->phys_addr, + size) is released
	 * here once reservations exist. */
	o = remove_vm_area((const void *)addr);
	BUG_ON(p != o || !o);
	kfree(p);
}

int ioremap_change_attr(unsigned long vaddr, unsigned long size, enum page_cache_mode pcm)
{
	int nrpages = (int)(size >> PAGE_SHIFT);

	switch (pcm) {
	case _PAGE_CACHE_MODE_WC:
		return _set_memory_wc(vaddr, nrpages);
	case _PAGE_CACHE_MODE_WT:
		return _set_memory_wt(vaddr, nrpages);
	case _PAGE_CACHE_MODE_WB:
		return _set_memory_wb(vaddr, nrpages);
	default:
		return _set_memory_uc(vaddr, nrpages);
	}
}

void *xlate_dev_mem_ptr(phys_addr_t phys)
{
	unsigned long start = phys & PAGE_MASK;
	void *vaddr = memremap(start, PAGE_SIZE, MEMREMAP_WB);

	if (!vaddr)
		return nullptr;
	return (char *)vaddr + (phys & ~PAGE_MASK);
}

void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr)
{
	memunmap((void *)((unsigned long)addr & PAGE_MASK));
}

} // extern "C"
