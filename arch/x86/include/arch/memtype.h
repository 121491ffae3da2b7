/* Cache modes of kernel mappings and their entry bits, and the decisions
 * whether RAM may be reached through the direct mapping. */
#pragma once

#include <arch/pgtable.h>
#include <korvu/types.h>

enum page_cache_mode {
	_PAGE_CACHE_MODE_WB = 0,
	_PAGE_CACHE_MODE_WC = 1,
	_PAGE_CACHE_MODE_UC_MINUS = 2,
	_PAGE_CACHE_MODE_UC = 3,
	_PAGE_CACHE_MODE_WT = 4,
	_PAGE_CACHE_MODE_WP = 5,
	_PAGE_CACHE_MODE_NUM = 8
};

extern "C" {
extern u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM];
extern u8 __pte2cachemode_tbl[8];

unsigned long cachemode2protval(enum page_cache_mode pcm);
enum page_cache_mode pgprot2cachemode(pgprot_t pgprot);
void update_cache_mode_entry(unsigned int entry, enum page_cache_mode cache);
bool x86_has_pat_wp(void);

bool arch_memremap_can_ram_remap(resource_size_t phys_addr, unsigned long size, unsigned long flags);
bool phys_mem_access_encrypted(unsigned long phys_addr, unsigned long size);
bool memremap_should_map_decrypted(resource_size_t phys_addr, unsigned long size);
bool memremap_is_efi_data(resource_size_t phys_addr, unsigned long size);
/* Whether a frame of /dev/mem may be read: 0 refused, 1 allowed, 2 read
 * as zeros. */
int devmem_is_allowed(unsigned long pagenr);
}

/* How the boot-parameter chain is read: early in boot through the fixmap
 * slots, later through memremap. */
struct setup_data_mapper {
	void *(*map)(resource_size_t phys, unsigned long size);
	void (*unmap)(void *addr, unsigned long size);
	const char *entry_failed, *indirect_failed;
};
bool setup_data_chain_holds(resource_size_t phys_addr, const struct setup_data_mapper *m);

/* Changes the cache mode of the direct mapping of [vaddr, vaddr + size). */
extern "C" {
int ioremap_change_attr(unsigned long vaddr, unsigned long size, enum page_cache_mode pcm);
}
