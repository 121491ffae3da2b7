/* Temporary mappings of physical memory during boot, through the slots of
 * the boot-time fixmap window. */
#pragma once

#include <arch/fixmap.h>
#include <arch/pgtable.h>
#include <korvu/types.h>

extern "C" {
void early_ioremap_init(void);
void early_ioremap_setup(void);
void *early_ioremap(resource_size_t phys_addr, unsigned long size);
void early_iounmap(void *addr, unsigned long size);
/* RAM (setup data, tables the loader left): mapped cacheable. */
void *early_memremap(resource_size_t phys_addr, unsigned long size);
void *early_memremap_ro(resource_size_t phys_addr, unsigned long size);
void *early_memremap_prot(resource_size_t phys_addr, unsigned long size, unsigned long prot_val);
void *early_memremap_encrypted(resource_size_t phys_addr, unsigned long size);
void *early_memremap_decrypted(resource_size_t phys_addr, unsigned long size);
void *early_memremap_encrypted_wp(resource_size_t phys_addr, unsigned long size);
void *early_memremap_decrypted_wp(resource_size_t phys_addr, unsigned long size);
void early_memunmap(void *addr, unsigned long size);
void copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size);

/* The architecture's side: the encryption choice and the entry writer. */
pgprot_t early_memremap_pgprot_adjust(resource_size_t phys_addr, unsigned long size, pgprot_t prot);
void __early_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags);
pmd_t *early_ioremap_pmd(unsigned long addr);
bool is_early_ioremap_ptep(pte_t *ptep);
}
