// Temporary mappings of physical memory during boot: eight slots of 64
// pages in the boot-time fixmap window, for code that reads firmware tables
// and boot data before the virtual-area allocator exists.
//
// Boot runs on one processor: the slot arrays need no lock. A mapping is
// expected to be undone before boot ends; a late check reports those that
// were not.
//
// Until fixed-map slots: early_ioremap keeps mapping device memory through
// the direct mapping (arch/x86/mm/early_ioremap.cpp), because its callers today (the
// local APIC, the I/O APICs, the PCI early serial console) keep their
// mappings for good. Those move to permanent fixed-map slots of their own
// (FIX_APIC_BASE, FIX_IO_APIC_BASE_0 + n, the early console's slot); then
// early_ioremap takes its pages from the slots below like the rest.
#define pr_fmt(fmt) fmt

#include <arch/early_ioremap.h>
#include <arch/fixmap.h>
#include <arch/pgtable.h>
#include <korvu/bug.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/string.h>

extern "C" {

static int early_ioremap_debug;

static int __init early_ioremap_debug_setup(char *str)
{
	early_ioremap_debug = 1;
	return 0;
}
early_param("early_ioremap_debug", early_ioremap_debug_setup);

/* Entries are always written through the early writer: no para-virtual
 * layer asks for the late one. */

static void *prev_map[FIX_BTMAPS_SLOTS];
static unsigned long prev_size[FIX_BTMAPS_SLOTS];
static unsigned long slot_virt[FIX_BTMAPS_SLOTS];

void __init early_ioremap_setup(void)
{
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		WARN_ON_ONCE(prev_map[i]);
		slot_virt[i] = __fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * i);
	}
}

static int __init check_early_ioremap_leak(void)
{
	int count = 0;

	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
		if (prev_map[i])
			count++;
	if (WARN(count, KERN_WARNING "Debug warning: early ioremap leak of %d areas detected.\n"
			"please boot with early_ioremap_debug and report the dmesg.\n", count))
		return 1;
	return 0;
}
late_initcall(check_early_ioremap_leak);

static void *__init __early_ioremap(resource_size_t phys_addr, unsigned long size, pgprot_t prot)
{
	unsigned long offset;
	resource_size_t last_addr;
	unsigned int nrpages;
	int slot = -1;

	WARN_ON(system_state >= SYSTEM_RUNNING);

	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (!prev_map[i]) {
			slot = i;
			break;
		}
	}
	if (WARN(slot < 0, "%s(%pa, %08lx) not found slot\n", __func__, &phys_addr, size))
		return nullptr;

	last_addr = phys_addr + size - 1;
	if (WARN_ON(!size || last_addr < phys_addr))
		return nullptr;

	prev_size[slot] = size;
	offset = offset_in_page(phys_addr);
	phys_addr &= PAGE_MASK;
	size = PAGE_ALIGN(last_addr + 1) - phys_addr;

	nrpages = (unsigned int)(size >> PAGE_SHIFT);
	if (WARN_ON(nrpages > NR_FIX_BTMAPS))
		return nullptr;

	/* The slot's pages ascend in virtual address as the index falls. */
	for (unsigned int idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot, i = 0; i < nrpages;
	     i++, idx--, phys_addr += PAGE_SIZE)
		__early_set_fixmap((enum fixed_addresses)idx, phys_addr, prot);

	WARN(early_ioremap_debug, "%s(%pa, %08lx) [%d] => %08lx + %08lx\n", __func__, &phys_addr, size, slot,
	     offset, slot_virt[slot]);

	prev_map[slot] = (void *)(offset + slot_virt[slot]);
	return prev_map[slot];
}

void __init early_memunmap(void *addr, unsigned long size)
{
	unsigned long virt_addr, offset;
	unsigned int nrpages, idx;
	int slot = -1;

	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (prev_map[i] == addr) {
			slot = i;
			break;
		}
	}
	if (WARN(slot < 0, "%s(%p, %08lx) not found slot\n", __func__, addr, size))
		return;
	if (WARN(prev_size[slot] != size, "%s(%p, %08lx) [%d] size not consistent %08lx\n", __func__, addr, size,
		 slot, prev_size[slot]))
		return;

	WARN(early_ioremap_debug, "%s(%p, %08lx) [%d]\n", __func__, addr, size, slot);

	virt_addr = (unsigned long)addr;
	if (WARN_ON(virt_addr < fix_to_virt(FIX_BTMAP_BEGIN)))
		return;

	offset = offset_in_page(virt_addr);
	nrpages = (unsigned int)(PAGE_ALIGN(offset + size) >> PAGE_SHIFT);
	idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
	while (nrpages > 0) {
		__early_set_fixmap((enum fixed_addresses)idx, 0, __pgprot(0));
		--idx;
		--nrpages;
	}
	prev_map[slot] = nullptr;
}

void *__init early_memremap(resource_size_t phys_addr, unsigned long size)
{
	pgprot_t prot = early_memremap_pgprot_adjust(phys_addr, size, FIXMAP_PAGE_NORMAL);

	return __early_ioremap(phys_addr, size, prot);
}

void *__init early_memremap_ro(resource_size_t phys_addr, unsigned long size)
{
	pgprot_t prot = early_memremap_pgprot_adjust(phys_addr, size, FIXMAP_PAGE_RO);

	return __early_ioremap(phys_addr, size, prot);
}

void *__init early_memremap_prot(resource_size_t phys_addr, unsigned long size, unsigned long prot_val)
{
	return __early_ioremap(phys_addr, size, __pgprot(prot_val));
}

/* Copies from physical memory through mappings of at most one slot. */
#define MAX_MAP_CHUNK (NR_FIX_BTMAPS << PAGE_SHIFT)

void __init copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size)
{
	unsigned long slop, clen;
	char *p;

	while (size) {
		slop = offset_in_page(src);
		clen = size;
		if (clen > MAX_MAP_CHUNK - slop)
			clen = MAX_MAP_CHUNK - slop;
		p = (char *)early_memremap(src & PAGE_MASK, clen + slop);
		if (!p)
			return;
		memcpy(dest, p + slop, clen);
		early_memunmap(p, clen + slop);
		dest = (char *)dest + clen;
		src += clen;
		size -= clen;
	}
}

} // extern "C"
