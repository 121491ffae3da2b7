// Turning the PVH start-info block into the boot parameters block.
//
// xen_prepare_pvh runs from the PVH entry in 64-bit mode, through the
// kernel's linked address but before the common start-up clears BSS: so it
// and everything it calls keep their state in .data, and reach physical
// addresses through the entry code's one-to-one mapping of the low 4 GiB.
#include <arch/bootparam.h>
#include <arch/cpuid.h>
#include <arch/e820_types.h>
#include <arch/io.h>
#include <arch/x86_init.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/string.h>
#include <korvu/xen/hvm_start_info.h>
#include <korvu/xen/xen.h>

#define __pvh_data __section(".data")

#define ISA_START_ADDRESS 0xa0000
#define ISA_END_ADDRESS 0x100000

/* Boot protocol 2.12. */
#define PVH_BOOT_PROTOCOL_VERSION 0x020c
#define LOADER_TYPE_XEN 0x90
#define LOADER_TYPE_OTHER 0xb0

/* The hypervisor's debug console: Xen's HVM debug port, which QEMU offers
 * through its debugcon device. */
#define XEN_HVM_DEBUGCONS_IOPORT 0xe9

extern "C" {

struct hvm_start_info pvh_start_info __pvh_data;
struct boot_params pvh_bootparams __pvh_data;

enum xen_domain_type xen_domain_type __pvh_data = XEN_NATIVE;
bool xen_pvh __pvh_data;
u32 xen_start_flags __pvh_data;

/* Physical addresses from the start-info block: mapped one to one now. */
static void *pvh_phys(u64 paddr) { return (void *)(uintptr_t)paddr; }

void xen_raw_printk(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	for (int i = 0; i < n; i++)
		outb((u8)buf[i], XEN_HVM_DEBUGCONS_IOPORT);
}

u32 xen_cpuid_base(void)
{
	for (u32 base = 0x40000000; base < 0x40010000; base += 0x100) {
		unsigned int eax, ebx, ecx, edx;

		cpuid(base, &eax, &ebx, &ecx, &edx);
		/* "XenVMMXenVMM" */
		if (ebx == 0x566e6558 && ecx == 0x65584d4d && edx == 0x4d4d566e &&
		    eax >= base + 2)
			return base;
	}
	return 0;
}

static u64 pvh_get_root_pointer(void) { return pvh_start_info.rsdp_paddr; }

void __init xen_pvh_init(struct boot_params *boot_params)
{
	xen_pvh = true;
	xen_domain_type = XEN_HVM_DOMAIN;
	xen_start_flags = pvh_start_info.flags;
	/* The Xen arch-setup, banner and EFI hooks attach here once Xen guest
	 * support exists. */
}

void __init mem_map_via_hcall(struct boot_params *boot_params)
{
	/* Until Xen hypercalls: the hypervisor cannot be asked, so report it
	 * as the failed call it is. */
	xen_raw_printk("XENMEM_memory_map failed (%d)\n", -ENOSYS);
	BUG();
}

static void __init init_pvh_bootparams(bool xen_guest)
{
	struct boot_params *bp = &pvh_bootparams;

	if (pvh_start_info.version > 0 && pvh_start_info.memmap_entries) {
		const auto *ep = (const struct hvm_memmap_table_entry *)pvh_phys(pvh_start_info.memmap_paddr);
		u32 n = pvh_start_info.memmap_entries;

		/* The block's table and its 8-bit count hold 128 entries. */
		if (n > E820_MAX_ENTRIES_ZEROPAGE) {
			xen_raw_printk("Warning: memory map has %u entries, using the first %u\n", n,
				       E820_MAX_ENTRIES_ZEROPAGE);
			n = E820_MAX_ENTRIES_ZEROPAGE;
		}
		bp->e820_entries = (u8)n;
		for (u32 i = 0; i < n; i++) {
			bp->e820_table[i].addr = ep[i].addr;
			bp->e820_table[i].size = ep[i].size;
			bp->e820_table[i].type = ep[i].type;
		}
	} else if (xen_guest) {
		mem_map_via_hcall(bp);
	} else {
		/* Without Xen, only the start-info block can give a memory map. */
		BUG();
	}

	if (bp->e820_entries < E820_MAX_ENTRIES_ZEROPAGE - 1) {
		struct boot_e820_entry *isa = &bp->e820_table[bp->e820_entries];

		isa->addr = ISA_START_ADDRESS;
		isa->size = ISA_END_ADDRESS - ISA_START_ADDRESS;
		isa->type = E820_TYPE_RESERVED;
		bp->e820_entries++;
	} else {
		xen_raw_printk("Warning: Can fit ISA range into e820\n");
	}

	bp->hdr.cmd_line_ptr = (u32)pvh_start_info.cmdline_paddr;
	/* The first module is the initial RAM disk. */
	if (pvh_start_info.nr_modules) {
		const auto *mod = (const struct hvm_modlist_entry *)pvh_phys(pvh_start_info.modlist_paddr);

		bp->hdr.ramdisk_image = (u32)mod->paddr;
		bp->hdr.ramdisk_size = (u32)mod->size;
	}

	bp->hdr.version = PVH_BOOT_PROTOCOL_VERSION;
	bp->hdr.type_of_loader = xen_guest ? LOADER_TYPE_XEN : LOADER_TYPE_OTHER;
	x86_init.acpi.get_root_pointer = pvh_get_root_pointer;
}

void __init xen_prepare_pvh(void)
{
	bool xen_guest = xen_cpuid_base() != 0;

	if (pvh_start_info.magic != XEN_HVM_START_MAGIC_VALUE) {
		xen_raw_printk("Error: Unexpected magic value (0x%08x)\n", pvh_start_info.magic);
		BUG();
	}

	memset(&pvh_bootparams, 0, sizeof(pvh_bootparams));
	if (xen_guest)
		xen_pvh_init(&pvh_bootparams);
	init_pvh_bootparams(xen_guest);
}

} // extern "C"
