// Memory types of kernel mappings and the RAM-mapping decisions.
//
// The two tables translate between the kernel's cache modes and the PWT,
// PCD and PAT bits of an entry. They start with values that are right for
// the processor's default attribute table with only its first four entries
// trusted; the attribute-table set-up rewrites them once at boot through
// update_cache_mode_entry, and they are read without locks afterwards.
//
// With memory encryption some RAM must be mapped decrypted (boot data,
// firmware data, persistent memory): such RAM may not be reached through
// the direct mapping, which is encrypted.
#include <arch/bootparam.h>
#include <arch/e820.h>
#include <arch/memtype.h>
#include <arch/setup.h>
#include <korvu/bug.h>
#include <korvu/cc_platform.h>
#include <korvu/io.h>
#include <korvu/ioport.h>
#include <korvu/mm.h>
#include <korvu/printk.h>

extern "C" {

/* Mode → entry bits. WC, WT and WP fall back to uncached-minus until the
 * attribute table offers them. */
u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM] = {
	[_PAGE_CACHE_MODE_WB] = 0,
	[_PAGE_CACHE_MODE_WC] = _PAGE_PCD,
	[_PAGE_CACHE_MODE_UC_MINUS] = _PAGE_PCD,
	[_PAGE_CACHE_MODE_UC] = _PAGE_PCD | _PAGE_PWT,
	[_PAGE_CACHE_MODE_WT] = _PAGE_PCD,
	[_PAGE_CACHE_MODE_WP] = _PAGE_PCD,
};

/* Entry bits (PWT 1, PCD 2, PAT 4) → mode. */
u8 __pte2cachemode_tbl[8] = {
	[0] = _PAGE_CACHE_MODE_WB,
	[1] = _PAGE_CACHE_MODE_UC_MINUS,
	[2] = _PAGE_CACHE_MODE_UC_MINUS,
	[3] = _PAGE_CACHE_MODE_UC,
	[4] = _PAGE_CACHE_MODE_WB,
	[5] = _PAGE_CACHE_MODE_UC_MINUS,
	[6] = _PAGE_CACHE_MODE_UC_MINUS,
	[7] = _PAGE_CACHE_MODE_UC,
};

static inline unsigned int cachemode_bits_to_index(unsigned long bits)
{
	return ((bits & _PAGE_PWT) ? 1 : 0) | ((bits & _PAGE_PCD) ? 2 : 0) | ((bits & _PAGE_PAT) ? 4 : 0);
}

unsigned long cachemode2protval(enum page_cache_mode pcm)
{
	if (pcm == _PAGE_CACHE_MODE_WB)
		return 0;
	return __cachemode2pte_tbl[pcm];
}

enum page_cache_mode pgprot2cachemode(pgprot_t pgprot)
{
	unsigned long masked = pgprot_val(pgprot) & _PAGE_CACHE_MASK;

	if (!masked)
		return _PAGE_CACHE_MODE_WB;
	return (enum page_cache_mode)__pte2cachemode_tbl[cachemode_bits_to_index(masked)];
}

void update_cache_mode_entry(unsigned int entry, enum page_cache_mode cache)
{
	u16 bits = (u16)(((entry & 1) ? _PAGE_PWT : 0) | ((entry & 2) ? _PAGE_PCD : 0) | ((entry & 4) ? _PAGE_PAT : 0));

	/* Entry 0 is what an entry without memory-type bits gets. */
	BUG_ON(!entry && cache != _PAGE_CACHE_MODE_WB);
	__cachemode2pte_tbl[cache] = bits;
	__pte2cachemode_tbl[entry] = (u8)cache;
}

bool x86_has_pat_wp(void)
{
	u16 bits = __cachemode2pte_tbl[_PAGE_CACHE_MODE_WP];

	return __pte2cachemode_tbl[cachemode_bits_to_index(bits)] == _PAGE_CACHE_MODE_WP;
}

/* ---- RAM reached through the direct mapping ---- */

/* Until EFI start-up: nothing says the system came up through UEFI, so no
 * firmware data needs special mapping. */
static bool booted_through_uefi(void) { return false; }

bool memremap_is_efi_data(resource_size_t phys_addr, unsigned long size)
{
	u64 paddr;

	if (!booted_through_uefi())
		return false;

	paddr = boot_params.efi_info.efi_memmap_hi;
	paddr <<= 32;
	paddr |= boot_params.efi_info.efi_memmap;
	if (phys_addr == paddr)
		return true;

	paddr = boot_params.efi_info.efi_systab_hi;
	paddr <<= 32;
	paddr |= boot_params.efi_info.efi_systab;
	return phys_addr == paddr;
}

} // extern "C"

/* Whether phys_addr lies in a record of the boot-parameter chain, or in
 * the data an indirect record names; the records are read through m's
 * decrypted mappings. */
bool setup_data_chain_holds(resource_size_t phys_addr, const struct setup_data_mapper *m)
{
	u64 paddr = boot_params.hdr.setup_data;

	while (paddr) {
		struct setup_data *data;
		u64 paddr_next;
		u32 len;

		if (phys_addr == paddr)
			return true;

		data = (struct setup_data *)m->map(paddr, sizeof(*data));
		if (!data) {
			pr_warn("%s", m->entry_failed);
			return false;
		}
		paddr_next = data->next;
		len = data->len;
		if (phys_addr > paddr && phys_addr < paddr + sizeof(struct setup_data) + len) {
			m->unmap(data, sizeof(*data));
			return true;
		}

		if (data->type == SETUP_INDIRECT) {
			unsigned long total = sizeof(*data) + len;

			m->unmap(data, sizeof(*data));
			data = (struct setup_data *)m->map(paddr, total);
			if (!data) {
				pr_warn("%s", m->indirect_failed);
				return false;
			}
			const struct setup_indirect *indirect = (const struct setup_indirect *)data->data;

			if (indirect->type != SETUP_INDIRECT) {
				paddr = indirect->addr;
				len = (u32)indirect->len;
			}
			m->unmap(data, total);
		} else {
			m->unmap(data, sizeof(*data));
		}

		if (phys_addr > paddr && phys_addr < paddr + len)
			return true;
		paddr = paddr_next;
	}
	return false;
}

static const struct setup_data_mapper late_mapper = {
	[](resource_size_t phys, unsigned long size) { return memremap(phys, size, MEMREMAP_WB | MEMREMAP_DEC); },
	[](void *addr, unsigned long size) { memunmap(addr); },
	"failed to memremap setup_data entry\n",
	"failed to memremap indirect setup_data\n",
};

static bool memremap_is_setup_data(resource_size_t phys_addr, unsigned long size)
{
	return setup_data_chain_holds(phys_addr, &late_mapper);
}

extern "C" {

bool memremap_should_map_decrypted(resource_size_t phys_addr, unsigned long size)
{
	if (region_intersects(phys_addr, size, IORES_F_MEM, IORES_DESC_PERSISTENT_MEMORY) != REGION_DISJOINT)
		return true;

	switch (e820__get_entry_type(phys_addr, phys_addr + size - 1)) {
	case E820_TYPE_RESERVED:
	case E820_TYPE_ACPI:
	case E820_TYPE_NVS:
	case E820_TYPE_UNUSABLE:
		/* An encrypted guest's firmware memory is encrypted. */
		return !cc_platform_has(CC_ATTR_GUEST_MEM_ENCRYPT);
	case E820_TYPE_PRAM:
		return true;
	default:
		return false;
	}
}

bool arch_memremap_can_ram_remap(resource_size_t phys_addr, unsigned long size, unsigned long flags)
{
	if (!cc_platform_has(CC_ATTR_MEM_ENCRYPT))
		return true;
	if (flags & MEMREMAP_ENC)
		return true;
	if (flags & MEMREMAP_DEC)
		return false;
	if (cc_platform_has(CC_ATTR_HOST_MEM_ENCRYPT)) {
		if (memremap_is_setup_data(phys_addr, size) || memremap_is_efi_data(phys_addr, size))
			return false;
	}
	return !memremap_should_map_decrypted(phys_addr, size);
}

bool phys_mem_access_encrypted(unsigned long phys_addr, unsigned long size)
{
	return arch_memremap_can_ram_remap(phys_addr, size, 0);
}

/* /dev/mem: RAM below 1 MiB reads as zeroes, RAM above is refused; an
 * exclusive device range only below 1 MiB; anything else is allowed. */
int devmem_is_allowed(unsigned long pagenr)
{
	if (region_intersects(PFN_PHYS(pagenr), PAGE_SIZE, IORES_F_SYSTEM_RAM, IORES_DESC_NONE) !=
	    REGION_DISJOINT)
		return pagenr < 256 ? 2 : 0;
	if (iomem_is_exclusive(PFN_PHYS(pagenr)))
		return pagenr < 256 ? 1 : 0;
	return 1;
}

} // extern "C"
