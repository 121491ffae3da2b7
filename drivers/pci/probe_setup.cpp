// Device set-up from the configuration header, before a function is
// added: header type, class, configuration-space size, the PCI Express
// port type and capabilities, trust and removability, the early fixups,
// the decoding checks, and the per-header-type reading of interrupt, BARs,
// bridge windows and subsystem ids. Also the MSI domains of buses and
// devices, link-speed names, and the "pci_bus" device class.
#include <korvu/errno.h>
#include <korvu/pci-acpi.h>
#include <korvu/printk.h>
#include <korvu/slab.h>

#include "pci.h"

namespace {

// Indexed by the port type in the PCI Express flags word, so the order follows the standard's
// encoding: 4 is a root port, 5 and 6 are the two switch ports. Types 2 and 3 keep an entry so
// that the later names stay at their index.
const char *const pcie_port_type_names[] = {
	"PCIe Endpoint",
	"PCIe Legacy Endpoint",
	"PCIe unknown",
	"PCIe unknown",
	"PCIe Root Port",
	"PCIe Switch Upstream Port",
	"PCIe Switch Downstream Port",
	"PCIe to PCI/PCI-X bridge",
	"PCI/PCI-X to PCIe bridge",
	"PCIe Root Complex Integrated Endpoint",
	"PCIe Root Complex Event Collector",
};

// Returns constant strings that nobody frees. PCI Express is tested before the header type, so a
// root port is named as such although its header is that of a bridge.
const char *pci_type_str(struct pci_dev *dev)
{
	if (pci_is_pcie(dev)) {
		unsigned int type = (unsigned int)pci_pcie_type(dev);

		// The type field has four bits and the table ends at 10, so values 11 to 15 take the
		// fallback.
		if (type < sizeof(pcie_port_type_names) / sizeof(pcie_port_type_names[0]))
			return pcie_port_type_names[type];
		return "PCIe unknown";
	}
	switch (dev->hdr_type) {
	case PCI_HEADER_TYPE_NORMAL:
		return "conventional PCI endpoint";
	case PCI_HEADER_TYPE_BRIDGE:
		return "conventional PCI bridge";
	case PCI_HEADER_TYPE_CARDBUS:
		return "CardBus bridge";
	}
	return "conventional PCI";
}

const char *const pci_bus_speed_strings[] = {
	"33 MHz PCI", "66 MHz PCI", "66 MHz PCI-X", "100 MHz PCI-X", "133 MHz PCI-X",
	nullptr, nullptr, nullptr, nullptr, "66 MHz PCI-X 266", "100 MHz PCI-X 266", "133 MHz PCI-X 266",
	"Unknown AGP", "1x AGP", "2x AGP", "4x AGP", "8x AGP", "66 MHz PCI-X 533", "100 MHz PCI-X 533",
	"133 MHz PCI-X 533", "2.5 GT/s PCIe", "5.0 GT/s PCIe", "8.0 GT/s PCIe", "16.0 GT/s PCIe",
	"32.0 GT/s PCIe", "64.0 GT/s PCIe",
};

/* Legacy IDE channels decode fixed ISA ranges. */
const struct {
	// Inclusive bus addresses in BAR order: entries 0 and 1 belong to the first channel, 2 and 3
	// to the second.
	resource_size_t start, end;
} ide_legacy[4] = { { 0x1f0, 0x1f7 }, { 0x3f6, 0x3f6 }, { 0x170, 0x177 }, { 0x376, 0x376 } };

} // namespace

extern "C" {

const unsigned char pcie_link_speed[16] = {
	PCI_SPEED_UNKNOWN, PCIE_SPEED_2_5GT, PCIE_SPEED_5_0GT, PCIE_SPEED_8_0GT,
	PCIE_SPEED_16_0GT, PCIE_SPEED_32_0GT, PCIE_SPEED_64_0GT, PCI_SPEED_UNKNOWN,
	PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
	PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
};
// pcie_update_link_speed indexes the table with a four-bit field and no bound check, which works
// only with all sixteen entries present.
static_assert(sizeof(pcie_link_speed) == 16);

// Values past the table give "Unknown", but a value whose entry is null comes back as null, so a
// caller that prints the result has to allow for that.
const char *pci_speed_string(enum pci_bus_speed speed)
{
	if ((unsigned int)speed < sizeof(pci_bus_speed_strings) / sizeof(pci_bus_speed_strings[0]))
		return pci_bus_speed_strings[speed];
	return "Unknown";
}

void pcie_update_link_speed(struct pci_bus *bus, u16 linksta)
{
	// The low four bits select the speed and the link width above them is dropped: 0x1043 has code
	// 3, which is 8.0 GT/s.
	bus->cur_bus_speed = pcie_link_speed[linksta & PCI_EXP_LNKSTA_CLS];
}

bool pcie_relaxed_ordering_enabled(struct pci_dev *dev)
{
	u16 v;

	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &v);
	return !!(v & PCI_EXP_DEVCTL_RELAX_EN);
}

// Caches what later steps ask for without reading the hardware again: the capability offset, the
// flags word with the port type, the device capabilities and the link abilities. A function
// without the capability leaves these fields untouched. It has to run early in pci_setup_device,
// because the steps after it depend on pci_is_pcie.
void set_pcie_port_type(struct pci_dev *pdev)
{
	int pos;
	u16 reg16;
	u32 reg32;
	int type;
	struct pci_dev *parent;

	pos = pci_find_capability(pdev, PCI_CAP_ID_EXP);
	if (!pos)
		return;

	pdev->pcie_cap = (u8)pos;
	pci_read_config_word(pdev, pos + PCI_EXP_FLAGS, &reg16);
	// pci_pcie_type takes the type from this cached word, so the word is stored before the call
	// below. The corrections at the end change the cached word too, not the device.
	pdev->pcie_flags_reg = reg16;
	type = pci_pcie_type(pdev);

	if (type == PCI_EXP_TYPE_ROOT_PORT) {
		pcie_capability_read_word(pdev, PCI_EXP_RTCAP, &reg16);
		// With this visibility on, a vendor-ID read of a function that is not ready returns a
		// reserved value instead of being retried. config_rrs_sv tells pci_dev_wait that it can
		// poll that way.
		if (reg16 & PCI_EXP_RTCAP_RRS_SV) {
			pcie_capability_clear_and_set_word_locked(pdev, PCI_EXP_RTCTL, 0, PCI_EXP_RTCTL_RRS_SVE);
			pdev->config_rrs_sv = 1;
		}
	}

	pci_read_config_dword(pdev, pos + PCI_EXP_DEVCAP, &pdev->devcap);
	// The field is a code, not a size: code n stands for 128 << n bytes, so 2 means 512.
	pdev->pcie_mpss = (u8)(pdev->devcap & PCI_EXP_DEVCAP_PAYLOAD);

	pcie_capability_read_dword(pdev, PCI_EXP_LNKCAP, &reg32);
	if (reg32 & PCI_EXP_LNKCAP_DLLLARC)
		pdev->link_active_reporting = 1;
	if (reg32 & PCI_EXP_LNKCAP_ASPM_L0S)
		pdev->aspm_l0s_support = 1;
	if (reg32 & PCI_EXP_LNKCAP_ASPM_L1)
		pdev->aspm_l1_support = 1;

	/* Some ports report the wrong direction of their link. */
	parent = pci_upstream_bridge(pdev);
	if (!parent)
		return;
	// A port directly below one of these parent types is at the lower end of a link, so it must
	// face upstream whatever it claims.
	if (type == PCI_EXP_TYPE_DOWNSTREAM && pci_is_pcie(parent)) {
		int ptype = pci_pcie_type(parent);

		if (ptype == PCI_EXP_TYPE_ROOT_PORT || ptype == PCI_EXP_TYPE_DOWNSTREAM ||
		    ptype == PCI_EXP_TYPE_PCIE_BRIDGE) {
			pci_info(pdev, "claims to be downstream port but is acting as upstream port, correcting type\n");
			// The old type is cleared first because the codes share bits: 0x60 or'ed with 0x50
			// would give 0x70, a different port type.
			pdev->pcie_flags_reg &= ~PCI_EXP_FLAGS_TYPE;
			pdev->pcie_flags_reg |= PCI_EXP_TYPE_UPSTREAM << 4;
		}
	} else if (type == PCI_EXP_TYPE_UPSTREAM && pci_is_pcie(parent) &&
		   pci_pcie_type(parent) == PCI_EXP_TYPE_UPSTREAM) {
		pci_info(pdev, "claims to be upstream port but is acting as downstream port, correcting type\n");
		pdev->pcie_flags_reg &= ~PCI_EXP_FLAGS_TYPE;
		pdev->pcie_flags_reg |= PCI_EXP_TYPE_DOWNSTREAM << 4;
	}
}

void set_pcie_hotplug_bridge(struct pci_dev *pdev)
{
	u32 reg32;

	pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &reg32);
	if (reg32 & PCI_EXP_SLTCAP_HPC) {
		pdev->is_hotplug_bridge = 1;
		pdev->is_pciehp = 1;
	}
}

} // extern "C"

// The mark flows down the tree: a parent's flag is copied without asking the platform again. This
// relies on a bridge being set up before the devices behind it. A device without an upstream
// bridge stays unmarked.
static void set_pcie_untrusted(struct pci_dev *dev)
{
	struct pci_dev *parent = pci_upstream_bridge(dev);

	if (!parent)
		return;
	if (parent->untrusted) {
		dev->untrusted = 1;
		return;
	}
	if (arch_pci_dev_is_removable(dev)) {
		pci_dbg(dev, "marking as untrusted\n");
		dev->untrusted = 1;
	}
}

// Inherits downwards in the same way as set_pcie_untrusted, but runs after the early fixups, where
// that one runs before them.
static void pci_set_removable(struct pci_dev *dev)
{
	struct pci_dev *parent = pci_upstream_bridge(dev);

	if (!parent)
		return;
	if (parent->dev.removable == DEVICE_REMOVABLE) {
		dev->dev.removable = DEVICE_REMOVABLE;
		return;
	}
	if (arch_pci_dev_is_removable(dev)) {
		pci_dbg(dev, "marking as removable\n");
		dev->dev.removable = DEVICE_REMOVABLE;
	}
}

/* INTx masking works when the disable bit can be toggled. */
static bool pci_intx_mask_broken(struct pci_dev *dev)
{
	u16 orig, toggle, new_;

	pci_read_config_word(dev, PCI_COMMAND, &orig);
	// Only this one bit changes, so comparing whole words is enough. From 0x0007 the test writes
	// 0x0407; reading 0x0007 back means that the bit cannot be set and masking is reported as
	// broken.
	toggle = orig ^ PCI_COMMAND_INTX_DISABLE;
	pci_write_config_word(dev, PCI_COMMAND, toggle);
	pci_read_config_word(dev, PCI_COMMAND, &new_);
	pci_write_config_word(dev, PCI_COMMAND, orig);
	return new_ != toggle;
}

/* The bridge windows a PCI-to-PCI bridge implements, read once with the
 * messages. */
static void pci_read_bridge_windows(struct pci_dev *bridge)
{
	u32 buses;
	u16 io;
	u32 pmem, tmp;
	struct resource res;

	pci_read_config_dword(bridge, PCI_PRIMARY_BUS, &buses);
	// A scratch resource for the messages and the window readers. What lasts from this function is
	// the set of window flags on the bridge.
	res.flags = IORES_F_BUS;
	// One byte per bus number, the primary lowest: 0x00050201 gives secondary bus 2 and
	// subordinate bus 5.
	res.start = (buses >> 8) & 0xff;
	res.end = (buses >> 16) & 0xff;
	res.name = nullptr;
	pci_info(bridge, "PCI bridge to %pR%s\n", &res, bridge->transparent ? " (subtractive decode)" : "");

	pci_read_config_word(bridge, PCI_IO_BASE, &io);
	// Zero can mean an unset window or a missing one. An implemented register keeps some of the
	// address bits written here, a missing one still reads zero; the register is then put back to
	// zero.
	if (!io) {
		pci_write_config_word(bridge, PCI_IO_BASE, 0xe0f0);
		pci_read_config_word(bridge, PCI_IO_BASE, &io);
		pci_write_config_word(bridge, PCI_IO_BASE, 0x0);
	}
	if (io) {
		bridge->io_window = 1;
		pci_read_bridge_io(bridge, &res, true);
	}

	pci_read_bridge_mmio(bridge, &res, true);

	/* A DECchip 21050 has no prefetchable window. */
	if (bridge->vendor == PCI_VENDOR_ID_DEC && bridge->device == PCI_DEVICE_ID_DEC_TULIP)
		return;

	pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
	if (!pmem) {
		pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0xffe0fff0);
		pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
		pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0x0);
	}
	if (!pmem)
		return;

	bridge->pref_window = 1;
	if ((pmem & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64) {
		/* A 64-bit window must keep something in its upper half. */
		pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &pmem);
		// pmem now holds the original upper base instead of the type bits, and is written back
		// after the test so that the window does not move.
		pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0xffffffff);
		pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &tmp);
		pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, pmem);
		if (tmp)
			bridge->pref_64_window = 1;
	}
	pci_read_bridge_mmio_pref(bridge, &res, true);
}

extern "C" {

// Expects bus, devfn, vendor and device to be filled in. A failed header read or an unknown header
// type gives -EIO. A class that contradicts the header still gives 0, but the class becomes "not
// defined" and neither the interrupt nor the BARs are read.
int pci_setup_device(struct pci_dev *dev)
{
	u32 class_;
	u16 cmd;
	u8 hdr_type;
	int err, pos = 0;
	struct pci_bus_region region;
	struct resource *res;

	hdr_type = 0;
	err = pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type);
	if (err)
		return -EIO;

	dev->sysdata = dev->bus->sysdata;
	dev->dev.parent = dev->bus->bridge;
	dev->dev.bus = &pci_bus_type;
	// The top bit of the byte marks a multifunction device and the rest is the layout: 0x81 is a
	// bridge header on a multifunction device.
	dev->hdr_type = hdr_type & PCI_HEADER_TYPE_MASK;
	dev->multifunction = !!(hdr_type & PCI_HEADER_TYPE_MFD);
	dev->error_state = pci_channel_io_normal;
	set_pcie_port_type(dev);

	pci_set_acpi_fwnode(dev);
	pci_dev_assign_slot(dev);

	/* 32-bit DMA until a driver asks for more. */
	dev->dma_mask = 0xffffffff;

	dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number,
		     PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));

	// One read yields both values: 0x01018a02 is revision 0x02 and class 0x01018a. The class is
	// shifted once more after the fixups, to 0x0101, for the comparisons below.
	pci_read_config_dword(dev, PCI_CLASS_REVISION, &class_);
	dev->revision = (u8)(class_ & 0xff);
	dev->class_ = class_ >> 8;

	if (pci_early_dump)
		early_dump_pci_device(dev);

	dev->cfg_size = pci_cfg_space_size(dev);

	dev->is_thunderbolt = pci_find_vsec_capability(dev, PCI_VENDOR_ID_INTEL, 0x1234) != 0;

	set_pcie_untrusted(dev);

	if (pci_is_pcie(dev))
		dev->supported_speeds = pcie_get_supported_speeds(dev);

	dev->current_state = PCI_UNKNOWN;

	/* Early fixups, before any BAR is sized. */
	pci_fixup_device(pci_fixup_early, dev);

	pci_set_removable(dev);

	pci_info(dev, "[%04x:%04x] type %02x class %#08x %s\n", dev->vendor, dev->device, dev->hdr_type,
		 dev->class_, pci_type_str(dev));

	/* The fixups may have changed the class. */
	class_ = dev->class_ >> 8;

	// Decoding goes off before the BARs are looked at, so that the device does not claim whatever
	// addresses they hold. mmio_always_on exempts a device from this.
	if (dev->non_compliant_bars && !dev->mmio_always_on) {
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
			pci_info(dev, "device has non-compliant BARs; disabling IO/MEM decoding\n");
			cmd &= ~PCI_COMMAND_IO;
			cmd &= ~PCI_COMMAND_MEMORY;
			pci_write_config_word(dev, PCI_COMMAND, cmd);
		}
	}

	dev->broken_intx_masking = pci_intx_mask_broken(dev);

	switch (dev->hdr_type) {
	case PCI_HEADER_TYPE_NORMAL:
		if (class_ == PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_irq(dev);
		// A normal header has six BARs, a bridge two and a CardBus bridge one. The last argument
		// is the offset of the ROM register, 0 where there is none.
		pci_read_bases(dev, 6, PCI_ROM_ADDRESS);
		pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
		pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);

		/* IDE channels in legacy mode decode the ISA ranges, whatever
		 * their BARs say. */
		if (class_ == PCI_CLASS_STORAGE_IDE) {
			u8 progif;

			pci_read_config_byte(dev, PCI_CLASS_PROG, &progif);
			for (int channel = 0; channel < 2; channel++) {
				// Bit 0 or bit 2 set means that the channel is in native mode and its BARs count.
				// With 0x8a both are clear, so BARs 0 to 3 get the fixed ranges.
				if (progif & (channel ? 4 : 1))
					continue;
				for (int k = 0; k < 2; k++) {
					int bar = channel * 2 + k;

					region.start = ide_legacy[bar].start;
					region.end = ide_legacy[bar].end;
					res = &dev->resource[bar];
					// This overwrites what pci_read_bases stored, so it has to come after that
					// call.
					res->flags = IORES_F_IO | IORES_F_PCI_FIXED;
					pcibios_bus_to_resource(dev->bus, res, &region);
					pci_info(dev, "BAR %d %pR: legacy IDE quirk\n", bar, res);
				}
			}
		}
		break;

	case PCI_HEADER_TYPE_BRIDGE:
		pci_read_irq(dev);
		// Set before pci_read_bridge_windows, which prints it.
		dev->transparent = ((dev->class_ & 0xff) == 1);
		pci_read_bases(dev, 2, PCI_ROM_ADDRESS1);
		pci_read_bridge_windows(dev);
		set_pcie_hotplug_bridge(dev);
		// A bridge header has no fixed place for subsystem ids; they come from this optional
		// capability.
		pos = pci_find_capability(dev, PCI_CAP_ID_SSVID);
		if (pos) {
			pci_read_config_word(dev, pos + PCI_SSVID_VENDOR_ID, &dev->subsystem_vendor);
			pci_read_config_word(dev, pos + PCI_SSVID_DEVICE_ID, &dev->subsystem_device);
		}
		break;

	case PCI_HEADER_TYPE_CARDBUS:
		if (class_ != PCI_CLASS_BRIDGE_CARDBUS)
			goto bad;
		pci_read_irq(dev);
		pci_read_bases(dev, 1, 0);
		pci_read_config_word(dev, PCI_CB_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
		pci_read_config_word(dev, PCI_CB_SUBSYSTEM_ID, &dev->subsystem_device);
		break;

	default:
		pci_err(dev, "unknown header type %02x, ignoring device\n", dev->hdr_type);
		return -EIO;

	bad:
		pci_err(dev, "ignoring class %#08x (doesn't match header type %02x)\n", dev->class_, dev->hdr_type);
		dev->class_ = PCI_CLASS_NOT_DEFINED << 8;
	}
	return 0;
}

/* ---- MSI domains ---- */

void pci_set_bus_msi_domain(struct pci_bus *bus)
{
	struct irq_domain *d = nullptr;
	struct pci_bus *b;

	/* The nearest bridge device above that has one. */
	for (b = bus, d = nullptr; !d && !pci_is_root_bus(b); b = b->parent) {
		// A bus may have no bridge device of its own; the walk then goes on to its parent.
		if (b->self)
			d = dev_get_msi_domain(&b->self->dev);
	}
	// If the walk found nothing, b is now the root bus, so its host bridge is asked and then ACPI.
	// Null is stored when neither has a domain.
	if (!d)
		d = dev_get_msi_domain(b->bridge);
	if (!d)
		d = pci_host_bridge_acpi_msi_domain(b);
	dev_set_msi_domain(&bus->dev, d);
}

void pcie_report_downtraining(struct pci_dev *dev)
{
	int type;

	if (!pci_is_pcie(dev))
		return;
	type = pci_pcie_type(dev);
	// Only the device end of a link reports, so that one link is not reported from both ends.
	if (type != PCI_EXP_TYPE_ENDPOINT && type != PCI_EXP_TYPE_LEG_END && type != PCI_EXP_TYPE_UPSTREAM)
		return;
	// The functions of a device share one link, and function 0 speaks for them.
	if (PCI_FUNC(dev->devfn) != 0 || dev->is_virtfn)
		return;
	__pcie_print_link_status(dev, false);
}

/* ---- the "pci_bus" class ---- */

void release_pcibus_dev(struct device *dev)
{
	struct pci_bus *pci_bus = to_pci_bus(dev);

	// Drops the bus's reference to its bridge device. The bus itself is freed last because both
	// earlier steps still read it.
	put_device(pci_bus->bridge);
	pci_bus_remove_resources(pci_bus);
	kfree(pci_bus);
}

struct class_ pcibus_class = {
	.name = "pci_bus",
	.dev_groups = pcibus_groups,
	.dev_release = release_pcibus_dev,
};

static int __init pcibus_class_init(void) { return class_register(&pcibus_class); }
postcore_initcall(pcibus_class_init);

} // extern "C"
