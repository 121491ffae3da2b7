// The x86 platform layer of the PCI core: the probe flags and the x86 part
// of "pci=", the choice of raw method per access, the operations of every
// root bus, the end of PCI start-up, the per-bus and per-device platform
// hooks, and the machine tables that force breadth-first ordering or full
// scanning.
#include <arch/bootparam.h>
#include <arch/hw_irq.h>
#include <arch/pci_x86.h>
#include <arch/processor.h>
#include <arch/setup.h>
#include <korvu/dmi.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/io.h>
#include <korvu/kstrtox.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/pci-acpi.h>
#include <korvu/topology.h>

extern "C" {

// All four probe methods are allowed by default; pcibios_setup narrows or extends this word, and
// other start-up code tests it.
unsigned int pci_probe = PCI_PROBE_BIOS | PCI_PROBE_CONF1 | PCI_PROBE_CONF2 | PCI_PROBE_MMCONF;
enum pci_bf_sort_state pci_bf_sort;
int pci_routeirq;
int pcibios_last_bus = -1;
// Bits 3 to 15 are set and bits 0 to 2 are clear until "irqmask=" replaces the value.
unsigned int pcibios_irq_mask = 0xfff8;

const struct pci_raw_ops *raw_pci_ops;
const struct pci_raw_ops *raw_pci_ext_ops;

int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val)
{
	// The basic method serves only domain 0 and registers 0 to 255. Register 0x100, or any access
	// in domain 1, goes to the extended method, which also takes the low registers when no basic
	// method is installed.
	if (domain == 0 && reg < 256 && raw_pci_ops)
		return raw_pci_ops->read(domain, bus, devfn, reg, len, val);
	if (raw_pci_ext_ops)
		return raw_pci_ext_ops->read(domain, bus, devfn, reg, len, val);
	return -EINVAL;
}

int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val)
{
	// The selection must stay identical to raw_pci_read, or a read-modify-write could go through
	// two different methods.
	if (domain == 0 && reg < 256 && raw_pci_ops)
		return raw_pci_ops->write(domain, bus, devfn, reg, len, val);
	if (raw_pci_ext_ops)
		return raw_pci_ext_ops->write(domain, bus, devfn, reg, len, val);
	return -EINVAL;
}

int pci_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *value)
{
	return raw_pci_read(pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

int pci_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 value)
{
	return raw_pci_write(pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

struct pci_ops pci_root_ops = {
	.add_bus = nullptr,
	.remove_bus = nullptr,
	.map_bus = nullptr,
	.read = pci_read,
	.write = pci_write,
};

// Registers from 256 up are reachable only through the extended method, so its presence is the
// whole answer.
bool pci_ext_cfg_avail(void) { return raw_pci_ext_ops != nullptr; }

bool early_pci_allowed(void)
{
	// Masking both flags and comparing with one requires CONF1 set and NOEARLY clear. "off",
	// "conf2" and "noearly" therefore each make this false, and the AMD probing then reads no
	// configuration registers.
	return (pci_probe & (PCI_PROBE_CONF1 | PCI_PROBE_NOEARLY)) == PCI_PROBE_CONF1;
}

// Relies on the bus's sysdata being a struct pci_sysdata, as pcibios_scan_root supplies.
int pci_domain_nr(struct pci_bus *bus) { return pci_bus_sysdata(bus)->domain; }

int __pcibus_to_node(const struct pci_bus *bus) { return pci_bus_sysdata(bus)->node; }

int pcibios_assign_all_busses(void) { return (pci_probe & PCI_ASSIGN_ALL_BUSSES) ? 1 : 0; }

/* ---- machine tables ---- */

int set_bf_sort(const struct dmi_system_id *d)
{
	// Acts only while the order is undecided, so an explicit "bfsort" or "nobfsort" that was
	// parsed earlier outranks the machine table.
	if (pci_bf_sort == pci_bf_sort_default) {
		pci_bf_sort = pci_dmi_bf;
		pr_info("PCI: %s detected, enabling pci=bfsort.\n", d->ident);
	}
	return 0;
}

void read_dmi_type_b1(const struct dmi_header *dm, void *private_data)
{
	// Skips the 4-byte DMI header. The length test below requires 8 bytes so that the 32-bit word
	// read here lies within the record.
	const u8 *data = (const u8 *)dm + 4;

	if (dm->type != 0xb1 || dm->length < 8)
		return;
	// Bits 9 and 10 must hold exactly 1: 0x200 enables the sort, while 0x400 and 0x600 do not.
	if (((*(const u32 *)data) >> 9 & 0x03) == 0x01)
		set_bf_sort((const struct dmi_system_id *)private_data);
}

int find_sort_method(const struct dmi_system_id *d)
{
	// The table row travels through the untyped argument so that read_dmi_type_b1 can pass it on
	// to set_bf_sort, which prints its ident.
	dmi_walk(read_dmi_type_b1, (void *)d);
	return 0;
}

int set_scan_all(const struct dmi_system_id *d)
{
	pr_info("PCI: %s detected, enabling pci=pcie_scan_all\n", d->ident);
	// This goes into the PCI core's own flags, not into pci_probe.
	pci_add_flags(PCI_SCAN_ALL_PCIE_DEVS);
	return 0;
}

int can_skip_ioresource_align(const struct dmi_system_id *d)
{
	pci_probe |= PCI_CAN_SKIP_ISA_ALIGN_PROBE;
	pr_info("PCI: %s detected, can skip ISA alignment\n", d->ident);
	return 0;
}

} // extern "C"

// Both strings must match, and DMI_MATCH looks for a substring, so "Dell" also accepts a vendor of
// "Dell Inc.".
#define BF_SORT_ROW(name, vendor, product)                                                         \
	{ .callback = set_bf_sort, .ident = name,                                                   \
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product) },   \
	  .driver_data = nullptr }

// The callbacks return 0, so dmi_check_system goes on to later rows. A listed Dell model can thus
// also reach the general Dell row, where set_bf_sort finds the order already decided and changes
// nothing. The empty row ends the table.
static const struct dmi_system_id pciprobe_dmi_table[] __initconst = {
	BF_SORT_ROW("Dell PowerEdge 1950", "Dell", "PowerEdge 1950"),
	BF_SORT_ROW("Dell PowerEdge 1955", "Dell", "PowerEdge 1955"),
	BF_SORT_ROW("Dell PowerEdge 2900", "Dell", "PowerEdge 2900"),
	BF_SORT_ROW("Dell PowerEdge 2950", "Dell", "PowerEdge 2950"),
	BF_SORT_ROW("Dell PowerEdge R900", "Dell", "PowerEdge R900"),
	{ .callback = find_sort_method, .ident = "Dell System",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc") }, .driver_data = nullptr },
	BF_SORT_ROW("HP ProLiant BL20p G3", "HP", "ProLiant BL20p G3"),
	BF_SORT_ROW("HP ProLiant BL20p G4", "HP", "ProLiant BL20p G4"),
	BF_SORT_ROW("HP ProLiant BL30p G1", "HP", "ProLiant BL30p G1"),
	BF_SORT_ROW("HP ProLiant BL25p G1", "HP", "ProLiant BL25p G1"),
	BF_SORT_ROW("HP ProLiant BL35p G1", "HP", "ProLiant BL35p G1"),
	BF_SORT_ROW("HP ProLiant BL45p G1", "HP", "ProLiant BL45p G1"),
	BF_SORT_ROW("HP ProLiant BL45p G2", "HP", "ProLiant BL45p G2"),
	BF_SORT_ROW("HP ProLiant BL460c G1", "HP", "ProLiant BL460c G1"),
	BF_SORT_ROW("HP ProLiant BL465c G1", "HP", "ProLiant BL465c G1"),
	BF_SORT_ROW("HP ProLiant BL480c G1", "HP", "ProLiant BL480c G1"),
	BF_SORT_ROW("HP ProLiant BL685c G1", "HP", "ProLiant BL685c G1"),
	BF_SORT_ROW("HP ProLiant DL360", "HP", "ProLiant DL360"),
	BF_SORT_ROW("HP ProLiant DL380", "HP", "ProLiant DL380"),
	BF_SORT_ROW("HP ProLiant DL385 G2", "HP", "ProLiant DL385 G2"),
	BF_SORT_ROW("HP ProLiant DL585 G2", "HP", "ProLiant DL585 G2"),
	{ .callback = set_scan_all, .ident = "Stratus/NEC ftServer",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Stratus"), DMI_MATCH(DMI_PRODUCT_NAME, "ftServer") },
	  .driver_data = nullptr },
	{ .callback = set_scan_all, .ident = "Stratus/NEC ftServer",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "NEC"), DMI_MATCH(DMI_PRODUCT_NAME, "Express5800/R32") },
	  .driver_data = nullptr },
	{ .callback = set_scan_all, .ident = "Stratus/NEC ftServer",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "NEC"), DMI_MATCH(DMI_PRODUCT_NAME, "Express5800/R31") },
	  .driver_data = nullptr },
	{},
};

#define SKIP_ISA_ROW(name, product)                                                                \
	{ .callback = can_skip_ioresource_align, .ident = name,                                     \
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "IBM"), DMI_MATCH(DMI_PRODUCT_NAME, product) },    \
	  .driver_data = nullptr }

static const struct dmi_system_id can_skip_pciprobe_dmi_table[] __initconst = {
	SKIP_ISA_ROW("IBM System x3800", "x3800"),
	SKIP_ISA_ROW("IBM System x3850", "x3850"),
	SKIP_ISA_ROW("IBM System x3950", "x3950"),
	{},
};

extern "C" {

// The tables are __initconst and are discarded after start-up, so this and the next function may
// run only during init.
void __init dmi_check_pciprobe(void) { dmi_check_system(pciprobe_dmi_table); }

void __init dmi_check_skip_isa_align(void) { dmi_check_system(can_skip_pciprobe_dmi_table); }

/* ---- root buses without firmware help ---- */

void pcibios_scan_root(int busnum)
{
	struct pci_sysdata *sd;
	struct pci_bus *bus;
	LIST_HEAD(resources);

	// Zeroed memory leaves the domain at 0 and the companion null, so pcibios_root_bridge_prepare
	// attaches no ACPI node for such a bus.
	sd = (struct pci_sysdata *)kzalloc(sizeof(*sd), GFP_KERNEL);
	if (!sd) {
		pr_err("PCI: OOM, skipping PCI bus %02x\n", busnum);
		return;
	}
	// NUMA_NO_NODE when chipset probing found no record starting at this bus.
	sd->node = x86_pci_root_bus_node(busnum);
	x86_pci_root_bus_resources(busnum, &resources);
	printk(KERN_DEBUG "PCI: Probing PCI hardware (bus %02x)\n", busnum);
	bus = pci_scan_root_bus(nullptr, busnum, &pci_root_ops, sd, &resources);
	// On failure the resource list and sd still belong to this function and are released here. On
	// success the bus keeps using sd as its sysdata, so it must not be freed.
	if (!bus) {
		pci_free_resource_list(&resources);
		kfree(sd);
		return;
	}
	pci_bus_add_devices(bus);
}

/* ---- the end of start-up ---- */

void __init pcibios_set_cache_line_size(void)
{
	unsigned int size = boot_cpu_data.x86_clflush_size;

	if (size > 0) {
		// The value is kept in 32-bit words, as the PCI cache line size register expects: a
		// 64-byte line is stored as 16. The message shows the size rounded down to a multiple of
		// 4.
		pci_dfl_cache_line_size = (u8)(size >> 2);
		printk(KERN_DEBUG "PCI: pci_cache_line_size set to %d bytes\n", size & ~3u);
	} else {
		pci_dfl_cache_line_size = 32 >> 2;
		printk(KERN_DEBUG "PCI: Unknown cacheline size. Setting to 32 bytes\n");
	}
}

int __init pcibios_init(void)
{
	// One access method of either kind is enough to go on. Having none is reported but is not an
	// initcall failure.
	if (!raw_pci_ops && !raw_pci_ext_ops) {
		pr_warn("PCI: System does not support PCI\n");
		return 0;
	}
	pcibios_set_cache_line_size();
	pcibios_resource_survey();
	// Relies on the enum placing pci_force_bf and pci_dmi_bf after the values that leave the order
	// alone.
	if (pci_bf_sort >= pci_force_bf)
		pci_sort_breadthfirst();
	return 0;
}

/* The x86 words of "pci=": NULL when consumed, else the word for the core. */
char *__init pcibios_setup(char *str)
{
	if (!strcmp(str, "off")) {
		// Clears every flag, not just the probe methods, so words handled before "off" lose their
		// effect on pci_probe.
		pci_probe = 0;
		return nullptr;
	} else if (!strcmp(str, "bfsort")) {
		pci_bf_sort = pci_force_bf;
		return nullptr;
	} else if (!strcmp(str, "nobfsort")) {
		pci_bf_sort = pci_force_nobf;
		return nullptr;
	} else if (!strcmp(str, "conf1")) {
		// Assigns rather than adds, so word order matters: "nocrs,conf1" loses the nocrs flag,
		// while "conf1,nocrs" keeps it. "conf2" behaves the same way.
		pci_probe = PCI_PROBE_CONF1 | PCI_NO_CHECKS;
		return nullptr;
	} else if (!strcmp(str, "conf2")) {
		pci_probe = PCI_PROBE_CONF2 | PCI_NO_CHECKS;
		return nullptr;
	} else if (!strcmp(str, "nommconf")) {
		pci_probe &= ~PCI_PROBE_MMCONF;
		return nullptr;
	} else if (!strcmp(str, "check_enable_amd_mmconf")) {
		pci_probe |= PCI_CHECK_ENABLE_AMD_MMCONF;
		return nullptr;
	} else if (!strcmp(str, "noacpi")) {
		acpi_noirq = 1;
		return nullptr;
	} else if (!strcmp(str, "noearly")) {
		pci_probe |= PCI_PROBE_NOEARLY;
		return nullptr;
	} else if (!strcmp(str, "usepirqmask")) {
		pci_probe |= PCI_USE_PIRQ_MASK;
		return nullptr;
	} else if (!strncmp(str, "irqmask=", 8)) {
		// Base 0 lets the prefix choose the radix, so 0x20 and 32 mean the same; "lastbus=" parses
		// likewise.
		pcibios_irq_mask = (unsigned int)simple_strtol(str + 8, nullptr, 0);
		return nullptr;
	} else if (!strncmp(str, "lastbus=", 8)) {
		pcibios_last_bus = (int)simple_strtol(str + 8, nullptr, 0);
		return nullptr;
	} else if (!strcmp(str, "rom")) {
		pci_probe |= PCI_ASSIGN_ROMS;
		return nullptr;
	} else if (!strcmp(str, "norom")) {
		pci_probe |= PCI_NOASSIGN_ROMS;
		return nullptr;
	} else if (!strcmp(str, "nobar")) {
		pci_probe |= PCI_NOASSIGN_BARS;
		return nullptr;
	} else if (!strcmp(str, "assign-busses")) {
		pci_probe |= PCI_ASSIGN_ALL_BUSSES;
		return nullptr;
	} else if (!strcmp(str, "use_crs")) {
		pci_probe |= PCI_USE__CRS;
		return nullptr;
	} else if (!strcmp(str, "nocrs")) {
		pci_probe |= PCI_ROOT_NO_CRS;
		return nullptr;
	} else if (!strcmp(str, "use_e820")) {
		pci_probe |= PCI_USE_E820;
		// Overriding the firmware's memory map handling taints the kernel, so later reports show
		// that the option was used.
		add_taint(TAINT_FIRMWARE_WORKAROUND, LOCKDEP_STILL_OK);
		return nullptr;
	} else if (!strcmp(str, "no_e820")) {
		pci_probe |= PCI_NO_E820;
		add_taint(TAINT_FIRMWARE_WORKAROUND, LOCKDEP_STILL_OK);
		return nullptr;
	} else if (!strcmp(str, "big_root_window")) {
		pci_probe |= PCI_BIG_ROOT_WINDOW;
		return nullptr;
	} else if (!strcmp(str, "routeirq")) {
		pci_routeirq = 1;
		return nullptr;
	} else if (!strcmp(str, "skip_isa_align")) {
		pci_probe |= PCI_CAN_SKIP_ISA_ALIGN_PROBE;
		return nullptr;
	} else if (!strcmp(str, "noioapicquirk")) {
		noioapicquirk = 1;
		return nullptr;
	} else if (!strcmp(str, "ioapicreroute")) {
		// A value of -1 is left untouched by both this word and "noioapicreroute"; otherwise the
		// later of the two wins.
		if (noioapicreroute != -1)
			noioapicreroute = 0;
		return nullptr;
	} else if (!strcmp(str, "noioapicreroute")) {
		if (noioapicreroute != -1)
			noioapicreroute = 1;
		return nullptr;
	}
	return str;
}

/* ---- hooks the core calls ---- */

void pcibios_fixup_bus(struct pci_bus *b)
{
	struct pci_dev *dev;

	// Reads the windows of the bridge leading to this bus before its devices' resources are
	// examined.
	pci_read_bridge_bases(b);
	list_for_each_entry(dev, &b->devices, bus_list) {
		/* "nobar": a BAR with a size but no address is never assigned. */
		if (pci_probe & PCI_NOASSIGN_BARS) {
			for (int bar = 0; bar < PCI_STD_NUM_BARS; bar++) {
				struct resource *res = &dev->resource[bar];

				// A 4K BAR without an address reads as 0 to 0xfff and is cleared. One with a
				// nonzero start is kept, and one with both ends 0 has nothing to clear.
				if (!res->start && res->end) {
					res->flags = 0;
					res->end = 0;
				}
			}
		}
		/* "norom": a ROM the firmware gave no address is dropped. */
		if (pci_probe & PCI_NOASSIGN_ROMS) {
			struct resource *rom = &dev->resource[PCI_ROM_RESOURCE];

			// A ROM already placed in the resource tree, or one holding a nonzero address, is left
			// alone.
			if (!rom->parent && !rom->start) {
				rom->start = 0;
				rom->end = 0;
				rom->flags = 0;
			}
		}
	}
}

void pcibios_add_bus(struct pci_bus *bus) { acpi_pci_add_bus(bus); }

void pcibios_remove_bus(struct pci_bus *bus) { acpi_pci_remove_bus(bus); }

/* A ROM image the boot loader handed over for this function (setup data
 * of type 3), then the bus's MSI domain, or the platform's default. */
int pcibios_device_add(struct pci_dev *dev)
{
	// The layout is shared with the boot loader. The fields up to devid take 20 bytes, padding
	// puts pcilen at 24, and the four 8-byte longs end at 64, where the image begins. The
	// assertion stops the build if that shifts.
	struct setup_data_rom {
		u64 next;
		u32 type;
		u32 len;
		u16 vendor;
		u16 devid;
		u64 pcilen;
		unsigned long segment;
		unsigned long bus;
		unsigned long device;
		unsigned long function;
		u8 romdata[];
	};
	static_assert(sizeof(struct setup_data_rom) == 64);
	constexpr unsigned int rom_record_header = sizeof(struct setup_data_rom);
	constexpr u32 setup_pci = 3; /* the setup-data type of a ROM image */
	// A physical address, as are the next links in the chain; 0 ends the list.
	u64 pa_data = boot_params.hdr.setup_data;

	while (pa_data) {
		struct setup_data_rom *rom;

		// Maps only the 64-byte header, which is enough to identify the record; the image itself
		// is not mapped here.
		rom = (struct setup_data_rom *)memremap(pa_data, rom_record_header, MEMREMAP_WB);
		// Failing here returns before the MSI domain is set.
		if (!rom)
			return -ENOMEM;
		// Location and IDs must both agree, so an image is not attached to a different device that
		// now sits at the same address.
		if (rom->type == setup_pci && rom->segment == (unsigned long)pci_domain_nr(dev->bus) &&
		    rom->bus == dev->bus->number && rom->device == PCI_SLOT(dev->devfn) &&
		    rom->function == PCI_FUNC(dev->devfn) && rom->vendor == dev->vendor &&
		    rom->devid == dev->device) {
			// Stores the physical address of the image, just past the header, not a usable
			// mapping. The walk continues, so a later matching record would replace this one.
			dev->rom = (void __iomem *)(uintptr_t)(pa_data + rom_record_header);
			dev->romlen = rom->pcilen;
		}
		// The link must be read before memunmap, since rom is invalid afterwards.
		pa_data = rom->next;
		memunmap(rom);
	}
	dev_set_msi_domain(&dev->dev, dev_get_msi_domain(&dev->bus->dev));
	if (!dev_get_msi_domain(&dev->dev))
		dev_set_msi_domain(&dev->dev, x86_pci_msi_default_domain);
	return 0;
}

int pcibios_enable_device(struct pci_dev *dev, int mask)
{
	// Resources are enabled first, and a failure there skips the interrupt setup.
	int err = pci_enable_resources(dev, mask);

	if (err < 0)
		return err;
	// A device already using MSI needs no legacy interrupt routed.
	if (!pci_dev_msi_enabled(dev))
		return pcibios_enable_irq(dev);
	return 0;
}

void pcibios_disable_device(struct pci_dev *dev)
{
	// pcibios_disable_irq is a hook that may be unset, hence the null test.
	if (!pci_dev_msi_enabled(dev) && pcibios_disable_irq)
		pcibios_disable_irq(dev);
}

void pcibios_release_device(struct pci_dev *dev)
{
	// The count is dropped first: 1 becomes 0 and the device is disabled, while 0 becomes -1 for a
	// device that was not enabled, and nothing is undone.
	if (atomic_dec_return(&dev->enable_cnt) >= 0)
		pcibios_disable_device(dev);
}

/* A host bridge created here without a parent takes the ACPI companion
 * its root bus's platform data recorded. */
int pcibios_root_bridge_prepare(struct pci_host_bridge *bridge)
{
	struct pci_sysdata *sd = (struct pci_sysdata *)bridge->bus->sysdata;

	// A bridge with a parent is left as it is, and sd->companion is null for buses set up by
	// pcibios_scan_root.
	if (!bridge->dev.parent && sd->companion)
		set_primary_fwnode(&bridge->dev, acpi_device_fwnode(sd->companion));
	return 0;
}

void pcibios_bus_add_device(struct pci_dev *dev) {}

void pcibios_setup_bridge(struct pci_bus *bus, unsigned long type) {}

// An alignment of 1 places no extra constraint on bridge windows.
resource_size_t pcibios_window_alignment(struct pci_bus *bus, unsigned long type) { return 1; }

// Zero tells the core that the platform asks for no default BAR alignment.
resource_size_t pcibios_default_alignment(void) { return 0; }

// x86 needs nothing beyond the core's own reset through the bridge.
void pcibios_reset_secondary_bus(struct pci_dev *dev) { pci_reset_secondary_bus(dev); }

/* No x86 platform resets a PCI Express link through firmware. */
int pcibios_set_pcie_reset_state(struct pci_dev *dev, int state) { return -EINVAL; }

} // extern "C"
