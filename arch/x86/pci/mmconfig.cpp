// ECAM: the memory-mapped configuration windows. They come from chipset
// registers or the MCFG table at start (checked against E820 or, later,
// the ACPI motherboard resources), and from host bridges' _CBA as bridges
// come and go. Register reg of bus b, function devfn lives at
// base + (b << 20) + (devfn << 12) + reg; each window is mapped once.
//
// Locking: readers walk pci_mmcfg_list under RCU; every change after boot
// holds pci_mmcfg_lock and uses the RCU list primitives, and removal waits
// for a grace period before unmapping.
#include <arch/e820.h>
#include <arch/msr.h>
#include <arch/pci_x86.h>
#include <korvu/acpi.h>
#include <korvu/dmi.h>
#include <korvu/efi.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/io.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

extern "C" {

// Sorted by segment, then by first bus. pci_mmcfg_check_end_bus_number() and __pci_mmcfg_init()
// rely on this order.
LIST_HEAD(pci_mmcfg_list);
// Set when the windows found at boot could not be mapped. pci_mmconfig_insert() then refuses
// bridge windows with -ENODEV.
bool pci_mmcfg_arch_init_failed;
// Turned on by the late initcall. From then on pci_mmconfig_insert() claims the resource itself;
// before that, claiming is left to pci_mmcfg_late_insert_resources().
bool pci_mmcfg_running_state;

} // extern "C"

static DEFINE_MUTEX(pci_mmcfg_lock); /* serialises changes of pci_mmcfg_list */
// Set once a chipset probe has supplied windows, so that pci_mmcfg_late_init() does not replace
// them with the MCFG table.
static bool known_bridge;
static bool mcp55_checked;

// One bus takes 1 MiB of ECAM, so this is room for 16 buses.
#define ECAM_MIN_RESERVED_SIZE (16ull << 20)

// Does not unmap: the caller must have done that, because the only record of the mapping,
// cfg->virt, is freed here.
static void pci_mmconfig_remove(struct pci_mmcfg_region *cfg)
{
	// A parent is set only while the resource sits in a resource tree; windows that were never
	// claimed have none to leave.
	if (cfg->res.parent)
		release_resource(&cfg->res);
	list_del(&cfg->list);
	kfree(cfg);
}

// The new region goes in front of the first one that is not smaller, so an equal segment and start
// bus puts the newer region first and lookups find it before the older one. The caller holds
// pci_mmcfg_lock.
static void list_add_sorted(struct pci_mmcfg_region *newr)
{
	struct pci_mmcfg_region *cfg;

	list_for_each_entry_rcu(cfg, &pci_mmcfg_list, list) {
		if (cfg->segment > newr->segment ||
		    (cfg->segment == newr->segment && cfg->start_bus >= newr->start_bus)) {
			list_add_tail_rcu(&newr->list, &cfg->list);
			return;
		}
	}
	list_add_tail_rcu(&newr->list, &pci_mmcfg_list);
}

static void region_set_name(struct pci_mmcfg_region *cfg)
{
	snprintf(cfg->name, sizeof(cfg->name), "PCI ECAM %04x [bus %02x-%02x]", cfg->segment, cfg->start_bus,
		 cfg->end_bus);
	cfg->res.name = cfg->name;
}

// Builds a region without mapping, claiming or listing it. The result is null both for a zero
// address and for lack of memory, so callers cannot tell the two apart.
static struct pci_mmcfg_region *pci_mmconfig_alloc(int segment, int start, int end, u64 addr)
{
	struct pci_mmcfg_region *cfg;

	if (addr == 0)
		return nullptr;
	cfg = (struct pci_mmcfg_region *)kzalloc(sizeof(*cfg), GFP_KERNEL);
	if (!cfg)
		return nullptr;
	// The address is that of bus 0 even when the window starts later, whereas the resource covers
	// just the decoded buses. Base 0xe0000000 with buses 40-7f gives the resource
	// 0xe4000000-0xe7ffffff.
	cfg->address = addr;
	cfg->segment = (u16)segment;
	cfg->start_bus = (u8)start;
	cfg->end_bus = (u8)end;
	cfg->res.start = addr + PCI_MMCFG_BUS_OFFSET((u64)start);
	cfg->res.end = addr + PCI_MMCFG_BUS_OFFSET((u64)end + 1) - 1;
	cfg->res.flags = IORES_F_MEM | IORES_F_BUSY;
	region_set_name(cfg);
	return cfg;
}

extern "C" {

void free_all_mmcfg(void)
{
	struct pci_mmcfg_region *cfg, *tmp;

	// Unmapping comes first, while the regions still hold their virt pointers.
	pci_mmcfg_arch_free();
	list_for_each_entry_safe(cfg, tmp, &pci_mmcfg_list, list)
		pci_mmconfig_remove(cfg);
}

struct pci_mmcfg_region *pci_mmconfig_add(int segment, int start, int end, u64 addr)
{
	struct pci_mmcfg_region *cfg = pci_mmconfig_alloc(segment, start, end, addr);

	if (!cfg)
		return nullptr;
	{
		// The guard covers the list insertion alone; allocation and the message stay outside the
		// lock.
		Guard<struct mutex> guard(&pci_mmcfg_lock);

		list_add_sorted(cfg);
	}
	pr_info("PCI: ECAM %pR (base %#lx) for domain %04x [bus %02x-%02x]\n", &cfg->res,
		(unsigned long)cfg->address, segment, start, end);
	return cfg;
}

// The region is returned without a reference, so the caller must be inside an RCU read section or
// hold pci_mmcfg_lock for as long as it uses the pointer.
struct pci_mmcfg_region *pci_mmconfig_lookup(int segment, int bus)
{
	struct pci_mmcfg_region *cfg;

	list_for_each_entry_rcu(cfg, &pci_mmcfg_list, list)
		if (cfg->segment == segment && cfg->start_bus <= bus && bus <= cfg->end_bus)
			return cfg;
	return nullptr;
}

} // extern "C"

/* ---- the raw method ---- */

static char __iomem *pci_dev_base(unsigned int seg, unsigned int bus, unsigned int devfn)
{
	struct pci_mmcfg_region *cfg = pci_mmconfig_lookup((int)seg, (int)bus);

	// devfn is at most 255 here, so devfn << 12 stays below 1 MiB and cannot overlap the bus bits;
	// OR equals addition. Bus 2, devfn 0x08 gives 0x208000, and register 0x10 is then at 0x208010.
	if (cfg && cfg->virt)
		return cfg->virt + (PCI_MMCFG_BUS_OFFSET(bus) | (devfn << 12));
	return nullptr;
}

extern "C" {

int pci_mmcfg_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
	char __iomem *addr;

	// ORing the two tests both at once: if either has a bit above bit 7, the result exceeds 255.
	// Registers run to 4095, the 4 KiB each function has in ECAM.
	if (((bus | devfn) > 255) || reg > 4095 || reg < 0) {
// Shared failure exit, also reached by the goto below. All ones is what a read from an absent PCI
// device gives, so callers that ignore the return code still see "no device".
err:
		*value = ~0u;
		return -EINVAL;
	}

	// The read section must span the access itself, not just the lookup: pci_mmconfig_delete()
	// unmaps the window as soon as the grace period ends.
	rcu_read_lock();
	addr = pci_dev_base(seg, bus, devfn);
	if (!addr) {
		rcu_read_unlock();
		goto err;
	}
	switch (len) {
	case 1:
		*value = readb(addr + reg);
		break;
	case 2:
		*value = readw(addr + reg);
		break;
	case 4:
		*value = readl(addr + reg);
		break;
	}
	rcu_read_unlock();
	return 0;
}

int pci_mmcfg_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
	char __iomem *addr;

	if (((bus | devfn) > 255) || reg > 4095 || reg < 0)
		return -EINVAL;

	// As in pci_mmcfg_read(), the mapping has to stay alive until the store has been issued.
	rcu_read_lock();
	addr = pci_dev_base(seg, bus, devfn);
	if (!addr) {
		rcu_read_unlock();
		return -EINVAL;
	}
	switch (len) {
	case 1:
		writeb((u8)value, addr + reg);
		break;
	case 2:
		writew((u16)value, addr + reg);
		break;
	case 4:
		writel(value, addr + reg);
		break;
	}
	rcu_read_unlock();
	return 0;
}

const struct pci_raw_ops pci_mmcfg = {
	.read = pci_mmcfg_read,
	.write = pci_mmcfg_write,
};

/* ---- mapping (one mapping per window) ---- */

int pci_mmcfg_arch_map(struct pci_mmcfg_region *cfg)
{
	// Only the decoded buses are mapped. Buses 40-7f make the size 0x40 << 20, or 64 MiB, starting
	// 64 MiB above the base address.
	u64 start = cfg->address + PCI_MMCFG_BUS_OFFSET((u64)cfg->start_bus);
	u64 size = PCI_MMCFG_BUS_OFFSET((u64)cfg->end_bus - cfg->start_bus + 1);
	char __iomem *addr = (char __iomem *)ioremap(start, size);

	if (!addr) {
		pr_err("PCI: can't map ECAM at %pR\n", &cfg->res);
		return -ENOMEM;
	}
	// The pointer is moved back to where bus 0 would be, so pci_dev_base() can add the plain bus
	// offset. It may therefore point outside the mapping and must not be used for buses below
	// start_bus.
	cfg->virt = addr - PCI_MMCFG_BUS_OFFSET((u64)cfg->start_bus);
	return 0;
}

void pci_mmcfg_arch_unmap(struct pci_mmcfg_region *cfg)
{
	if (cfg && cfg->virt) {
		// iounmap() needs the address ioremap() returned, so the shift made in
		// pci_mmcfg_arch_map() is undone first.
		iounmap(cfg->virt + PCI_MMCFG_BUS_OFFSET((u64)cfg->start_bus));
		// Clearing the pointer makes a second call harmless and makes pci_dev_base() report the
		// window as absent.
		cfg->virt = nullptr;
	}
}

// Returns 1 on success and 0 on failure, the reverse of pci_mmcfg_arch_map(). It is all or
// nothing: one window that fails to map undoes the others.
int __init pci_mmcfg_arch_init(void)
{
	struct pci_mmcfg_region *cfg;

	list_for_each_entry(cfg, &pci_mmcfg_list, list) {
		if (pci_mmcfg_arch_map(cfg)) {
			// Regions not yet reached have a null virt, which the unmap skips, so this works part
			// way through the list.
			pci_mmcfg_arch_free();
			return 0;
		}
	}
	// Installed last, so the extended accessors are not switched to ECAM until every window is
	// mapped.
	raw_pci_ext_ops = &pci_mmcfg;
	return 1;
}

void pci_mmcfg_arch_free(void)
{
	struct pci_mmcfg_region *cfg;

	list_for_each_entry(cfg, &pci_mmcfg_list, list)
		pci_mmcfg_arch_unmap(cfg);
}

// Passes the physical range of each window to func and stops at the first nonzero result, which is
// returned. An empty list gives 0. pci_mmcfg_early_init() installs it as the APEI address filter.
int pci_mmcfg_for_each_region(int (*func)(u64 start, u64 size, void *data), void *data)
{
	struct pci_mmcfg_region *cfg;
	int rc;

	if (list_empty(&pci_mmcfg_list))
		return 0;
	list_for_each_entry(cfg, &pci_mmcfg_list, list) {
		rc = func(cfg->res.start, resource_size(&cfg->res), data);
		if (rc)
			return rc;
	}
	return 0;
}

} // extern "C"

/* ---- chipset probes ---- */

static u32 raw_read32(unsigned int bus, unsigned int devfn, int reg)
{
	// Starts at 0 so that a read which fails without storing anything does not return stack
	// contents.
	u32 v = 0;

	raw_pci_ops->read(0, bus, devfn, reg, 4, &v);
	return v;
}

static const char *__init pci_mmcfg_e7520(void)
{
	u32 win = 0;

	raw_pci_ops->read(0, 0, PCI_DEVFN(0, 0), 0xce, 2, &win);
	// The top four bits of the 16-bit register are address bits 28-31, so the window is 256 MiB
	// aligned: 0x8000 becomes 0x80000000. The values 0x0000 and 0xf000 are taken as no usable
	// window.
	win = win & 0xf000;
	if (win == 0x0000 || win == 0xf000)
		return nullptr;
	if (!pci_mmconfig_add(0, 0, 255, (u64)win << 16))
		return nullptr;
	return "Intel Corporation E7520 Memory Controller Hub";
}

static const char *__init pci_mmcfg_intel_945(void)
{
	u32 pciexbar, mask = 0, len = 0;

	pciexbar = raw_read32(0, PCI_DEVFN(0, 0), 0x48);
	if (!(pciexbar & 1))
		return nullptr;
	// Bits 1-2 select 256, 128 or 64 MiB; the fourth code is rejected. The smaller the window, the
	// more address bits the mask keeps.
	switch ((pciexbar >> 1) & 3) {
	case 0:
		mask = 0xf0000000u;
		len = 0x10000000u;
		break;
	case 1:
		mask = 0xf8000000u;
		len = 0x08000000u;
		break;
	case 2:
		mask = 0xfc000000u;
		len = 0x04000000u;
		break;
	default:
		return nullptr;
	}
	/* The window must be 256 MiB aligned and below the BIOS area. */
	if ((pciexbar & mask) & 0x0fffffffu)
		return nullptr;
	if ((pciexbar & mask) >= 0xf0000000u)
		return nullptr;
	// At 1 MiB per bus, a length of 0x08000000 gives 128 buses, so the last one is 127.
	if (!pci_mmconfig_add(0, 0, (int)(len >> 20) - 1, pciexbar & mask))
		return nullptr;
	return "Intel Corporation 945G/GZ/P/PL Express Memory Controller Hub";
}

static const char *__init pci_mmcfg_amd_fam10h(void)
{
	u64 low, base, msr;
	int segnbits, busnbits, end_bus;
	constexpr unsigned int msr_fam10h_mmio_conf_base = 0xc0010058;

	if (!(pci_probe & PCI_CHECK_ENABLE_AMD_MMCONF))
		return nullptr;
	// The checked MSR read returns an error instead of faulting where the register does not exist.
	if (rdmsrl_safe(msr_fam10h_mmio_conf_base, &msr))
		return nullptr;
	if (!(msr & 1))
		return nullptr;
	base = msr & (0xfffffffull << 20);
	busnbits = (int)((msr >> 2) & 0xf);
	if (!busnbits)
		return nullptr;
	// The field is the log2 of the bus count. Above 8, the excess counts segments of 256 buses
	// each: 9 gives two segments with buses 0-255, the second 0x10000000 above the first. A value
	// of 5 gives one segment with buses 0-31.
	if (busnbits > 8) {
		segnbits = busnbits - 8;
		busnbits = 8;
	} else {
		segnbits = 0;
	}
	end_bus = (1 << busnbits) - 1;
	for (int i = 0; i < (1 << segnbits); i++) {
		low = base + ((u64)i << 28);
		if (!pci_mmconfig_add(i, 0, end_bus, low)) {
			// A partial set of segments is not kept, so those already added go too.
			free_all_mmcfg();
			return nullptr;
		}
	}
	return "AMD Family 10h NB";
}

static const char *__init pci_mmcfg_nvidia_mcp55(void)
{
	// Both tables are indexed by the two size bits: the fewer buses a window has, the finer its
	// base can be placed.
	static const u32 extcfg_base_mask[] = { 0x7ff8, 0x7ffc, 0x7ffe, 0x7fff };
	static const int extcfg_sizebus[] = { 0x100, 0x80, 0x40, 0x20 };
	int count = 0;

	/* Only without ACPI, once, and only if nothing else gave windows. */
	if (!acpi_disabled || !list_empty(&pci_mmcfg_list) || mcp55_checked)
		return nullptr;
	// Set before the scan, so a scan that finds nothing is not repeated either.
	mcp55_checked = true;
	for (unsigned int bus = 0; bus < 256; bus++) {
		u32 l, extcfg;
		u16 vendor, device;
		int start, size_index, end;
		u64 base;

		l = raw_read32(bus, PCI_DEVFN(0, 0), 0);
		vendor = (u16)(l & 0xffff);
		device = (u16)((l >> 16) & 0xffff);
		if (vendor != PCI_VENDOR_ID_NVIDIA || device != PCI_DEVICE_ID_NVIDIA_MCP55_BRIDGE_V4)
			continue;
		extcfg = raw_read32(bus, PCI_DEVFN(0, 0), 0x90);
		if (!(extcfg & 0x80000000u))
			continue;
		size_index = (int)((extcfg >> 28) & 3);
		// Widened before the shift, since the result can exceed 32 bits. For extcfg 0x90200040 the
		// size index is 1, the base is 0x40 << 25 = 0x80000000, the start bus is 0x20 and the end
		// bus is 0x20 + 0x80 - 1 = 0x9f.
		base = (u64)(extcfg & extcfg_base_mask[size_index]) << 25;
		start = (int)((extcfg >> 16) & 0xff);
		end = start + extcfg_sizebus[size_index] - 1;
		if (pci_mmconfig_add(0, start, end, base))
			count++;
	}
	if (!count)
		return nullptr;
	return "nVidia MCP55";
}

static const struct pci_mmcfg_hostbridge_probe pci_mmcfg_probes[] __initconst = {
	{ 0, PCI_DEVFN(0, 0), PCI_VENDOR_ID_INTEL, PCI_DEVICE_ID_INTEL_E7520_MCH, pci_mmcfg_e7520 },
	{ 0, PCI_DEVFN(0, 0), PCI_VENDOR_ID_INTEL, PCI_DEVICE_ID_INTEL_82945G_HB, pci_mmcfg_intel_945 },
	{ 0, PCI_DEVFN(0x18, 0), PCI_VENDOR_ID_AMD, PCI_DEVICE_ID_AMD_FAM10H_NB, pci_mmcfg_amd_fam10h },
	{ 0xff, PCI_DEVFN(0, 0), PCI_VENDOR_ID_AMD, PCI_DEVICE_ID_AMD_FAM10H_NB, pci_mmcfg_amd_fam10h },
	{ 0, PCI_DEVFN(0, 0), PCI_VENDOR_ID_NVIDIA, PCI_DEVICE_ID_NVIDIA_MCP55_BRIDGE_V4, pci_mmcfg_nvidia_mcp55 },
};

/* A window whose end precedes its start covers the rest of the buses; one
 * that reaches into the next window is cut before it. */
static void __init pci_mmcfg_check_end_bus_number(void)
{
	struct pci_mmcfg_region *cfg, *cfgx;

	list_for_each_entry(cfg, &pci_mmcfg_list, list) {
		if (cfg->end_bus < cfg->start_bus)
			cfg->end_bus = 255;
		// The last region's next pointer is the list head, which is not embedded in a region and
		// must not go through list_entry().
		if (cfg->list.next == &pci_mmcfg_list)
			break;
		cfgx = list_entry(cfg->list.next, typeof(*cfg), list);
		// With windows 00-ff and 80-ff, the first is cut to 00-7f. A next window starting at bus 0
		// leaves nothing to cut before it, so the end becomes 255.
		if (cfg->end_bus >= cfgx->start_bus)
			cfg->end_bus = cfgx->start_bus ? cfgx->start_bus - 1 : 255;
	}
}

static int __init pci_mmcfg_check_hostbridge(void)
{
	const char *name;

	if (!raw_pci_ops)
		return 0;
	// Probes start from an empty list, so the result below reflects only what they added.
	free_all_mmcfg();
	// The loop does not stop at a match: every table entry whose IDs fit gets its probe called.
	for (const struct pci_mmcfg_hostbridge_probe &p : pci_mmcfg_probes) {
		u32 l = raw_read32(p.bus, p.devfn, 0);
		u16 vendor = (u16)(l & 0xffff), device = (u16)((l >> 16) & 0xffff);

		name = nullptr;
		if (p.vendor == vendor && p.device == device)
			name = p.probe();
		if (name)
			pr_info("PCI: %s with ECAM support\n", name);
	}
	pci_mmcfg_check_end_bus_number();
	return !list_empty(&pci_mmcfg_list);
}

/* ---- reservation checks ---- */

typedef bool (*check_reserved_t)(u64 start, u64 end, enum e820_type type);

static bool is_e820_reserved(u64 start, u64 end, enum e820_type type) { return e820__mapped_all(start, end, type); }

struct acpi_reserve_walk {
	u64 start;
	u64 end;
	bool found;
};

static acpi_status check_mcfg_resource(struct acpi_resource *res, void *data)
{
	// Called for each resource of a motherboard device. Only a descriptor that contains the whole
	// range counts; two adjoining ones that cover it together do not.
	struct acpi_reserve_walk *mcfg_res = (struct acpi_reserve_walk *)data;
	struct acpi_resource_address64 address;
	acpi_status status;

	if (res->type == ACPI_RESOURCE_TYPE_FIXED_MEMORY32) {
		struct acpi_resource_fixed_memory32 *fixmem32 = &res->data.fixed_memory32;

		if (!fixmem32)
			return AE_OK;
		if (mcfg_res->start >= fixmem32->address &&
		    (u32)(mcfg_res->end - 1) < (u32)(fixmem32->address + fixmem32->address_length)) {
			mcfg_res->found = true;
			return AE_CTRL_TERMINATE;
		}
	}
	if (res->type != ACPI_RESOURCE_TYPE_ADDRESS32 && res->type != ACPI_RESOURCE_TYPE_ADDRESS64)
		return AE_OK;
	status = acpi_resource_to_address64(res, &address);
	if (ACPI_FAILURE(status) || !address.address.address_length ||
	    address.resource_type != ACPI_MEMORY_RANGE)
		return AE_OK;
	// The end of the range is exclusive, so its last byte, end - 1, is what must lie inside the
	// descriptor.
	if (mcfg_res->start >= address.address.minimum &&
	    mcfg_res->end - 1 < address.address.minimum + address.address.address_length) {
		mcfg_res->found = true;
		return AE_CTRL_TERMINATE;
	}
	return AE_OK;
}

static acpi_status find_mboard_resource(acpi_handle handle, u32 lvl, void *context, void **rv)
{
	struct acpi_reserve_walk *mcfg_res = (struct acpi_reserve_walk *)context;

	acpi_walk_resources(handle, "_CRS", check_mcfg_resource, context);
	// The terminate code from the resource callback ends only that device's walk. The found flag
	// carries the result out here, where the device walk is ended as well.
	if (mcfg_res->found)
		return AE_CTRL_TERMINATE;
	return AE_OK;
}

static bool is_acpi_reserved(u64 start, u64 end, enum e820_type not_used)
{
	struct acpi_reserve_walk mcfg_res = { start, end, false };

	// PNP0C01 and PNP0C02 are the ACPI IDs for system board resources; the second is searched only
	// if the first gave nothing.
	acpi_get_devices("PNP0C01", find_mboard_resource, &mcfg_res, nullptr);
	if (!mcfg_res.found)
		acpi_get_devices("PNP0C02", find_mboard_resource, &mcfg_res, nullptr);
	return mcfg_res.found;
}

static bool is_efi_mmio(struct resource *res)
{
	efi_memory_desc_t md;
	// Resource ends are inclusive, while the comparison below uses an exclusive end.
	u64 start = res->start, end = res->end + 1;

	if (efi_mem_desc_lookup(start, &md))
		return false;
	return md.type == EFI_MEMORY_MAPPED_IO && md.phys_addr <= start &&
	       end <= md.phys_addr + (md.num_pages << EFI_PAGE_SHIFT);
}

/* Halves the window until the reserved part holds it, down to 16 MiB: a
 * smaller window is accepted only when reserved whole. */
static bool is_mmconf_reserved(check_reserved_t is_reserved, struct pci_mmcfg_region *cfg, struct device *dev,
			       const char *method)
{
	u64 addr = cfg->res.start;
	u64 size = resource_size(&cfg->res);
	u64 old_size = size;
	int num_buses;

	// The start stays fixed, so it is the upper buses that are given up. If 256 MiB at bus 0 fails
	// and 128 MiB passes, buses 00-7f remain. A 32 MiB window that also fails at 16 MiB drops to 8
	// MiB and is refused.
	while (!is_reserved(addr, addr + size, E820_TYPE_RESERVED)) {
		size >>= 1;
		if (size < ECAM_MIN_RESERVED_SIZE)
			break;
	}
	if (size < ECAM_MIN_RESERVED_SIZE && size != old_size)
		return false;

	if (dev)
		dev_info(dev, "ECAM %pR reserved as %s\n", &cfg->res, method);
	else
		pr_info("PCI: ECAM %pR reserved as %s\n", &cfg->res, method);

	if (old_size != size) {
		num_buses = (int)(size >> 20);
		// The end bus, the resource and the name must change together: the mapping size comes from
		// end_bus, while claiming and the messages use the resource.
		cfg->end_bus = (u8)(cfg->start_bus + num_buses - 1);
		cfg->res.end = cfg->res.start + PCI_MMCFG_BUS_OFFSET((u64)num_buses) - 1;
		region_set_name(cfg);
		if (dev)
			dev_info(dev, "ECAM %pR (base %#lx) (size reduced!)\n", &cfg->res,
				 (unsigned long)cfg->address);
		else
			pr_info("PCI: ECAM %pR (base %#lx) for %04x [bus%02x-%02x] (size reduced!)\n", &cfg->res,
				(unsigned long)cfg->address, cfg->segment, cfg->start_bus, cfg->end_bus);
	}
	return true;
}

extern "C" {

// Decides whether a window may be used, and can change it: is_mmconf_reserved() may shorten cfg,
// and the EFI path may insert its resource into iomem_resource. A caller that drops cfg must
// therefore check res.parent first.
bool pci_mmcfg_reserved(struct device *dev, struct pci_mmcfg_region *cfg, int early)
{
	struct resource *conflict;

	if (early) {
		/* Before the interpreter only E820 can tell, and newer
		 * firmware is trusted without it. */
		if (dmi_get_bios_year() >= 2016 || !raw_pci_ops)
			return true;
		return is_mmconf_reserved(is_e820_reserved, cfg, dev, "E820 entry");
	}

	if (!acpi_disabled) {
		if (is_mmconf_reserved(is_acpi_reserved, cfg, dev, "ACPI motherboard resource"))
			return true;
		if (dev)
			dev_info(dev, "[Firmware Info]: ECAM %pR not reserved in ACPI motherboard resources\n",
				 &cfg->res);
		else
			pr_info("PCI: [Firmware Info]: ECAM %pR not reserved in ACPI motherboard resources\n",
				&cfg->res);

		if (is_efi_mmio(&cfg->res)) {
			pr_info("PCI: ECAM %pR is EfiMemoryMappedIO; assuming valid\n", &cfg->res);
			// A conflict is only logged; the window is still accepted on the strength of the EFI
			// memory map.
			conflict = insert_resource_conflict(&iomem_resource, &cfg->res);
			if (conflict)
				pr_warn("PCI: ECAM %pR conflicts with %s %pR\n", &cfg->res, conflict->name, conflict);
			else
				pr_info("PCI: ECAM %pR reserved to work around lack of ACPI motherboard _CRS\n",
					&cfg->res);
			return true;
		}
	}

	/* Windows of bridges added after boot are trusted. */
	return pci_mmcfg_running_state;
}

} // extern "C"

static void __init pci_mmcfg_reject_broken(int early)
{
	struct pci_mmcfg_region *cfg;

	list_for_each_entry(cfg, &pci_mmcfg_list, list) {
		if (!pci_mmcfg_reserved(nullptr, cfg, early)) {
			pr_info("PCI: not using ECAM (%pR not reserved)\n", &cfg->res);
			// One rejected window discards them all. The list is gone after this, so the walk must
			// end here.
			free_all_mmcfg();
			return;
		}
	}
}

// Addresses below 4 GiB pass at once. Higher ones need an SGI table, or table revision 1 or later
// together with firmware dated 2010 or later.
static bool __init acpi_mcfg_valid_entry(struct acpi_table_mcfg *mcfg, struct acpi_mcfg_allocation *cfg)
{
	if (cfg->address < 0xffffffffull)
		return true;
	if (!strncmp(mcfg->header.oem_id, "SGI", 3))
		return true;
	if (mcfg->header.revision >= 1 && dmi_get_bios_year() >= 2010)
		return true;
	pr_err("PCI: ECAM at %#llx for %04x [bus %02x-%02x] is above 4GB, ignored\n",
	       (unsigned long long)cfg->address, cfg->pci_segment, cfg->start_bus_number, cfg->end_bus_number);
	return false;
}

extern "C" {

int __init pci_parse_mcfg(struct acpi_table_header *header)
{
	struct acpi_table_mcfg *mcfg;
	struct acpi_mcfg_allocation *cfg_table, *cfg;
	unsigned long i;
	int entries;

	if (!header)
		return -EINVAL;
	mcfg = (struct acpi_table_mcfg *)header;

	// The table can be parsed twice, early and late; without this the second pass would add the
	// same windows again.
	free_all_mmcfg();
	entries = 0;
	i = header->length - sizeof(struct acpi_table_mcfg);
	while (i >= sizeof(struct acpi_mcfg_allocation)) {
		entries++;
		i -= sizeof(struct acpi_mcfg_allocation);
	}
	if (entries == 0) {
		pr_err("PCI: MCFG has no entries\n");
		return -ENODEV;
	}

	cfg_table = mcfg->allocations;
	for (i = 0; i < (unsigned long)entries; i++) {
		cfg = &cfg_table[i];
		if (!acpi_mcfg_valid_entry(mcfg, cfg)) {
			// A bad entry invalidates the whole table, including the entries already added.
			free_all_mmcfg();
			return -ENODEV;
		}
		if (!pci_mmconfig_add(cfg->pci_segment, cfg->start_bus_number, cfg->end_bus_number, cfg->address)) {
			pr_warn("PCI: no memory for MCFG entries\n");
			free_all_mmcfg();
			return -ENOMEM;
		}
	}
	return 0;
}

} // extern "C"

// Shared tail of early and late start-up: check the windows, map them, then record the outcome in
// pci_probe. The early argument selects E820 or ACPI as the source of the reservation check.
static void __init __pci_mmcfg_init(int early)
{
	pci_mmcfg_reject_broken(early);
	if (list_empty(&pci_mmcfg_list))
		return;

	// A negative value means the last bus is still unknown. Segment 0 sorts first, so the walk
	// ends at the first other segment and the highest-starting window of segment 0 decides: 00-3f
	// and 40-7f give 0x7f. pci_subsys_init() later scans for peer buses up to this number.
	if (pcibios_last_bus < 0) {
		const struct pci_mmcfg_region *cfg;

		list_for_each_entry(cfg, &pci_mmcfg_list, list) {
			if (cfg->segment)
				break;
			pcibios_last_bus = cfg->end_bus;
		}
	}

	if (pci_mmcfg_arch_init()) {
		// Leaving ECAM as the only access method in the mask also tells pci_mmcfg_late_init() that
		// nothing is left to do.
		pci_probe = (pci_probe & ~PCI_PROBE_MASK) | PCI_PROBE_MMCONF;
	} else {
		free_all_mmcfg();
		pci_mmcfg_arch_init_failed = true;
	}
}

extern "C" {

// Chipset registers take precedence; the MCFG table is read only if no probe produced a window.
void __init pci_mmcfg_early_init(void)
{
	if (pci_probe & PCI_PROBE_MMCONF) {
		if (pci_mmcfg_check_hostbridge())
			known_bridge = true;
		else
			acpi_table_parse("MCFG", pci_parse_mcfg);
		__pci_mmcfg_init(1);
		arch_apei_filter_addr = pci_mmcfg_for_each_region;
	}
}

// Second attempt, with ACPI available to confirm reservations that E820 could not.
void __init pci_mmcfg_late_init(void)
{
	/* ECAM disabled, or a chipset probe already decided. */
	if ((pci_probe & PCI_PROBE_MMCONF) == 0 || known_bridge)
		return;
	/* Enabled early: nothing to retry. */
	if ((pci_probe & PCI_PROBE_MASK & ~PCI_PROBE_MMCONF) == 0)
		return;
	acpi_table_parse("MCFG", pci_parse_mcfg);
	__pci_mmcfg_init(0);
}

int __init pci_mmcfg_late_insert_resources(void)
{
	struct pci_mmcfg_region *cfg;

	// Set even when ECAM is disabled, since the return below comes after it.
	pci_mmcfg_running_state = true;
	if ((pci_probe & PCI_PROBE_MMCONF) == 0)
		return 1;
	/* The windows are claimed now that every other resource is known. */
	list_for_each_entry(cfg, &pci_mmcfg_list, list)
		if (!cfg->res.parent)
			insert_resource(&iomem_resource, &cfg->res);
	return 0;
}
late_initcall(pci_mmcfg_late_insert_resources);

/* ---- windows of host bridges added and removed later ---- */

int pci_mmconfig_insert(struct device *dev, u16 seg, u8 start, u8 end, phys_addr_t addr)
{
	struct resource *tmp = nullptr;
	struct pci_mmcfg_region *cfg;
	int rc;

	dev_dbg(dev, "%s(%04x [bus %02x-%02x])\n", __func__, seg, start, end);
	if (!(pci_probe & PCI_PROBE_MMCONF) || pci_mmcfg_arch_init_failed)
		return -ENODEV;
	if (start > end)
		return -EINVAL;

	// Held to the end of the function, so no other insertion can add the same buses between the
	// lookup and list_add_sorted().
	Guard<struct mutex> guard(&pci_mmcfg_lock);
	cfg = pci_mmconfig_lookup(seg, start);
	// Tested before the address, so a bridge without _CBA whose start bus is already covered gets
	// -EEXIST rather than -EINVAL.
	if (cfg) {
		if (cfg->end_bus < end)
			dev_info(dev, "[Firmware Info]: ECAM %pR for domain %04x [bus %02x-%02x] only partially covers this bridge\n",
				 &cfg->res, cfg->segment, cfg->start_bus, cfg->end_bus);
		return -EEXIST;
	}
	if (!addr)
		return -EINVAL;

	// Shared by the three failures below: not reserved, resource conflict and failed mapping.
	rc = -EBUSY;
	cfg = pci_mmconfig_alloc(seg, start, end, addr);
	if (cfg == nullptr) {
		dev_warn(dev, "fail to add ECAM (out of memory)\n");
		return -ENOMEM;
	}
	if (!pci_mmcfg_reserved(dev, cfg, 0)) {
		dev_warn(dev, "[Firmware Bug]: ECAM %pR isn't reserved\n", &cfg->res);
	} else if (pci_mmcfg_running_state && (tmp = insert_resource_conflict(&iomem_resource, &cfg->res))) {
		dev_warn(dev, "ECAM %pR conflicts with %s %pR\n", &cfg->res, tmp->name, tmp);
	} else if (pci_mmcfg_arch_map(cfg)) {
		dev_warn(dev, "fail to map ECAM %pR\n", &cfg->res);
	} else {
		// Listed only once it is mapped, because RCU readers can find the region immediately.
		list_add_sorted(cfg);
		dev_info(dev, "ECAM %pR (base %#lx)\n", &cfg->res, (unsigned long)addr);
		// The list owns the region now; clearing the pointer keeps the cleanup below from freeing
		// it.
		cfg = nullptr;
		rc = 0;
	}
	if (cfg) {
		if (cfg->res.parent)
			release_resource(&cfg->res);
		kfree(cfg);
	}
	return rc;
}

int pci_mmconfig_delete(u16 seg, u8 start, u8 end)
{
	struct pci_mmcfg_region *cfg;

	mutex_lock(&pci_mmcfg_lock);
	list_for_each_entry(cfg, &pci_mmcfg_list, list) {
		// Only an exact match is removed: asking for 00-3f when the window is 00-7f returns
		// -ENOENT and leaves it in place.
		if (cfg->segment == seg && cfg->start_bus == start && cfg->end_bus == end) {
			list_del_rcu(&cfg->list);
			// The order matters: unlink so that new readers miss the region, wait for those
			// already inside pci_mmcfg_read() or pci_mmcfg_write(), and only then unmap and free.
			// The wait may sleep, which a mutex allows.
			synchronize_rcu();
			pci_mmcfg_arch_unmap(cfg);
			if (cfg->res.parent)
				release_resource(&cfg->res);
			mutex_unlock(&pci_mmcfg_lock);
			kfree(cfg);
			return 0;
		}
	}
	mutex_unlock(&pci_mmcfg_lock);
	return -ENOENT;
}

// Returns 0 for a null handle or when _CBA cannot be evaluated. pci_mmconfig_insert() treats that
// value as "no address".
phys_addr_t acpi_pci_root_get_mcfg_addr(void *handle)
{
	unsigned long long mcfg_addr;
	acpi_status status;

	if (!handle)
		return 0;
	status = acpi_evaluate_integer(handle, "_CBA", nullptr, &mcfg_addr);
	if (ACPI_FAILURE(status))
		return 0;
	return (phys_addr_t)mcfg_addr;
}

} // extern "C"
