// Early mappings of device memory.
//
// Until the fixed-map slots exist, device memory is reached through the
// direct mapping: its 2 MiB page is mapped here ahead of use, uncached. In
// the early page tables this replaces the page-fault handler, which would
// give it the cacheable flags of RAM; once the boot page tables are live,
// which map RAM only, the block is added to them.
#include <arch/early_ioremap.h>
#include <arch/page.h>
#include <arch/pgtable_types.h>
#include <arch/special_insns.h>
#include <korvu/init.h>

#include "mm_internal.h"

extern "C" {
extern pmdval_t early_pmd_flags;
extern pgd_t early_top_pgt[];
bool __early_make_pgtable(unsigned long address, pmdval_t pmd);

/* The boot page tables have replaced the early ones. */
static bool __init boot_page_tables_live(void)
{
	return (__native_read_cr3() & PTE_PFN_MASK) != __pa_symbol(early_top_pgt);
}

void *__init early_ioremap(resource_size_t phys_addr, unsigned long size)
{
	unsigned long va = (unsigned long)__va(phys_addr);
	pmdval_t flags = early_pmd_flags | _PAGE_PCD | _PAGE_PWT;

	if (boot_page_tables_live())
		return direct_map_device(phys_addr, size);
	for (unsigned long a = phys_addr & PMD_MASK; a < phys_addr + size; a += PMD_SIZE) {
		if (!__early_make_pgtable((unsigned long)__va(a), a + flags))
			return nullptr;
	}
	return (void *)va;
}

void __init early_iounmap(void *addr, unsigned long size) {}

/* RAM is reached through the direct mapping, which the early page-fault
 * handler builds on demand with the cacheable flags of RAM. The boot page
 * tables map RAM only: firmware memory the map calls reserved (where the
 * firmware's tables live) gets its pages added then. */
void *__init early_memremap(resource_size_t phys_addr, unsigned long size)
{
	if (boot_page_tables_live())
		return direct_map_ram(phys_addr, size);
	return __va(phys_addr);
}

void __init early_memunmap(void *addr, unsigned long size) {}

} // extern "C"
