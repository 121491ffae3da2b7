// The x86 side of early remapping: the last-level table of the boot-time
// fixmap window, the entry writer, and the choice between encrypted and
// decrypted mappings.
//
// bm_pte is linked into the kernel's fixmap table (level2_fixmap_pgt), which
// the early and the final root tables share: a mapping made before the
// switch to the final tables stays valid after it.
//
// Until fixed-map slots: early_ioremap maps device memory through the
// direct mapping (its callers keep the mapping for good; see mm/early_ioremap.cpp). In the
// early page tables the 2 MiB block is mapped ahead of use, uncached; once
// the boot page tables are live the block is added to them.
#include <arch/bootparam.h>
#include <arch/e820.h>
#include <arch/early_ioremap.h>
#include <arch/fixmap.h>
#include <arch/memtype.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/setup.h>
#include <arch/special_insns.h>
#include <korvu/bug.h>
#include <korvu/cc_platform.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/string.h>

#include "mm_internal.h"

extern "C" {

/* The one table of the 2 MiB window; it stays linked for good. */
static pte_t bm_pte[PTRS_PER_PTE] __section(".bss..page_aligned") __aligned(PAGE_SIZE);

static inline void flush_one_kernel_page(unsigned long addr)
{
	asm volatile("invlpg (%0)" ::"r"(addr) : "memory");
}

bool is_early_ioremap_ptep(pte_t *ptep) { return ptep >= &bm_pte[0] && ptep < &bm_pte[PTRS_PER_PTE]; }

/* The second-level entry covering addr, walked from the loaded root; the
 * tables on the way exist from the start. */
pmd_t *__init early_ioremap_pmd(unsigned long addr)
{
	pgd_t *base = (pgd_t *)__va(__read_cr3() & PTE_PFN_MASK & ~sme_me_mask);
	pgd_t *pgd = &base[pgd_index(addr)];
	p4d_t *p4d = p4d_offset(pgd, addr);
	pud_t *pud = pud_offset(p4d, addr);

	return pmd_offset(pud, addr);
}

void __init early_ioremap_init(void)
{
	pmd_t *pmd;

	early_ioremap_setup();

	pmd = early_ioremap_pmd(fix_to_virt(FIX_BTMAP_BEGIN));
	memset(bm_pte, 0, sizeof(bm_pte));
	set_pmd(pmd, __pmd(__pa_symbol(bm_pte) | _KERNPG_TABLE | sme_me_mask));

	/* The window must lie within one second-level entry. */
	if (pmd != early_ioremap_pmd(fix_to_virt(FIX_BTMAP_END))) {
		WARN_ON(1);
		pr_warn("pmd %p != %p\n", pmd, early_ioremap_pmd(fix_to_virt(FIX_BTMAP_END)));
		pr_warn("fix_to_virt(FIX_BTMAP_BEGIN): %08lx\n", fix_to_virt(FIX_BTMAP_BEGIN));
		pr_warn("fix_to_virt(FIX_BTMAP_END):   %08lx\n", fix_to_virt(FIX_BTMAP_END));
		pr_warn("FIX_BTMAP_END:       %d\n", FIX_BTMAP_END);
		pr_warn("FIX_BTMAP_BEGIN:     %d\n", FIX_BTMAP_BEGIN);
	}
}

void __init __early_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
	unsigned long addr = __fix_to_virt(idx);
	pte_t *pte;

	BUG_ON(idx >= __end_of_fixed_addresses);
	pte = &bm_pte[pte_index(addr)];
	pgprot_val(flags) &= __supported_pte_mask;
	if (pgprot_val(flags))
		set_pte(pte, pfn_pte(phys >> PAGE_SHIFT, flags));
	else
		set_pte(pte, __pte(0));
	flush_one_kernel_page(addr);
}

/* ---- encrypted or decrypted ---- */

static const struct setup_data_mapper early_mapper = {
	early_memremap_decrypted,
	early_memunmap,
	"failed to early memremap setup_data entry\n",
	"failed to early memremap indirect setup_data\n",
};

static bool __init early_memremap_is_setup_data(resource_size_t phys_addr, unsigned long size)
{
	return setup_data_chain_holds(phys_addr, &early_mapper);
}

pgprot_t __init early_memremap_pgprot_adjust(resource_size_t phys_addr, unsigned long size, pgprot_t prot)
{
	bool encrypted_prot;

	if (!cc_platform_has(CC_ATTR_MEM_ENCRYPT))
		return prot;

	encrypted_prot = true;
	if (cc_platform_has(CC_ATTR_HOST_MEM_ENCRYPT)) {
		if (early_memremap_is_setup_data(phys_addr, size) || memremap_is_efi_data(phys_addr, size))
			encrypted_prot = false;
	}
	if (encrypted_prot && memremap_should_map_decrypted(phys_addr, size))
		encrypted_prot = false;

	return encrypted_prot ? __pgprot(cc_mkenc(pgprot_val(prot))) : __pgprot(cc_mkdec(pgprot_val(prot)));
}

void *__init early_memremap_encrypted(resource_size_t phys_addr, unsigned long size)
{
	return early_memremap_prot(phys_addr, size, __PAGE_KERNEL | sme_me_mask);
}

void *__init early_memremap_decrypted(resource_size_t phys_addr, unsigned long size)
{
	return early_memremap_prot(phys_addr, size, __PAGE_KERNEL);
}

/* Write-protected forms exist only when the attribute table has a
 * write-protected type. */
void *__init early_memremap_encrypted_wp(resource_size_t phys_addr, unsigned long size)
{
	if (!x86_has_pat_wp())
		return nullptr;
	return early_memremap_prot(phys_addr, size,
				   __PAGE_KERNEL | sme_me_mask | cachemode2protval(_PAGE_CACHE_MODE_WP));
}

void *__init early_memremap_decrypted_wp(resource_size_t phys_addr, unsigned long size)
{
	if (!x86_has_pat_wp())
		return nullptr;
	return early_memremap_prot(phys_addr, size, __PAGE_KERNEL | cachemode2protval(_PAGE_CACHE_MODE_WP));
}

/* ---- device memory (provisional) ---- */

/* The boot page tables have replaced the early ones. */
static bool __init boot_page_tables_live(void)
{
	return (__read_cr3() & PTE_PFN_MASK) != __pa_symbol(early_top_pgt);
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

/* A slot is given back; the direct-mapping form of early_ioremap has
 * nothing to undo. */
void __init early_iounmap(void *addr, unsigned long size)
{
	unsigned long a = (unsigned long)addr;

	if (a >= fix_to_virt(FIX_BTMAP_BEGIN) && a < fix_to_virt(FIX_BTMAP_END) + PAGE_SIZE)
		early_memunmap(addr, size);
}

} // extern "C"
