// Early mappings of device memory.
//
// Until the fixed-map slots and the real page tables exist, device memory is
// reached through the early direct mapping: its 2 MiB page is mapped here
// ahead of use, uncached, instead of by the page-fault handler with the
// cacheable flags it gives to RAM.
#include <arch/early_ioremap.h>
#include <arch/page.h>
#include <arch/pgtable_types.h>
#include <korvu/init.h>

extern "C" {
extern pmdval_t early_pmd_flags;
bool __early_make_pgtable(unsigned long address, pmdval_t pmd);

void *__init early_ioremap(resource_size_t phys_addr, unsigned long size)
{
	unsigned long va = (unsigned long)__va(phys_addr);
	pmdval_t flags = early_pmd_flags | _PAGE_PCD | _PAGE_PWT;

	for (unsigned long a = phys_addr & PMD_MASK; a < phys_addr + size; a += PMD_SIZE) {
		if (!__early_make_pgtable((unsigned long)__va(a), a + flags))
			return nullptr;
	}
	return (void *)va;
}

void __init early_iounmap(void *addr, unsigned long size) {}

/* RAM is reached through the direct mapping, which the early page-fault
 * handler builds on demand with the cacheable flags of RAM. */
void *__init early_memremap(resource_size_t phys_addr, unsigned long size) { return __va(phys_addr); }

void __init early_memunmap(void *addr, unsigned long size) {}

} // extern "C"
