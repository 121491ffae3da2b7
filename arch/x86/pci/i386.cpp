// The firmware resource survey: the windows and BARs the firmware
// programmed are claimed where they fit, enabled devices first; a BAR
// that loses keeps its firmware address on a list so that assignment can
// try it again, and what is still unassigned is assigned at the fs level.
// Also the platform's alignment rule for new ranges.
//
// Locking: pcibios_fwaddrmap_lock guards the firmware-address list, which
// the allocator reads while the survey may still add to it.
#include <arch/e820.h>
#include <arch/io_apic.h>
#include <arch/pci_x86.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>

namespace {

/* The firmware addresses of a device's BARs that could not be claimed. */
struct pcibios_fwaddrmap {
	struct list_head list;
	struct pci_dev *dev;
	resource_size_t fw_addr[PCI_NUM_RESOURCES];
};

LIST_HEAD(pcibios_fwaddrmappings);
DEFINE_SPINLOCK(pcibios_fwaddrmap_lock);
bool pcibios_fw_addr_done;

/* Caller holds pcibios_fwaddrmap_lock. */
struct pcibios_fwaddrmap *pcibios_fwaddrmap_lookup(struct pci_dev *dev)
{
	struct pcibios_fwaddrmap *map;

	list_for_each_entry(map, &pcibios_fwaddrmappings, list)
		if (map->dev == dev)
			return map;
	return nullptr;
}

void pcibios_save_fw_addr(struct pci_dev *dev, int idx, resource_size_t fw_addr)
{
	unsigned long flags;
	struct pcibios_fwaddrmap *map;

	if (pcibios_fw_addr_done)
		return;

	spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
	map = pcibios_fwaddrmap_lookup(dev);
	if (!map) {
		spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
		map = (struct pcibios_fwaddrmap *)kzalloc(sizeof(*map), GFP_KERNEL);
		if (!map)
			return;
		map->dev = pci_dev_get(dev);
		map->fw_addr[idx] = fw_addr;
		INIT_LIST_HEAD(&map->list);
		spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
		list_add_tail(&map->list, &pcibios_fwaddrmappings);
	} else {
		map->fw_addr[idx] = fw_addr;
	}
	spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
}

void pcibios_fw_addr_list_del(void)
{
	unsigned long flags;
	struct pcibios_fwaddrmap *entry, *next;

	spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
	list_for_each_entry_safe(entry, next, &pcibios_fwaddrmappings, list) {
		list_del(&entry->list);
		pci_dev_put(entry->dev);
		kfree(entry);
	}
	spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
	pcibios_fw_addr_done = true;
}

/* Resource indexes the survey visits on every device: BARs, then VF BARs. */
constexpr bool survey_index(int idx)
{
	return (idx >= PCI_STD_RESOURCES && idx <= PCI_STD_RESOURCE_END) ||
	       (idx >= PCI_IOV_RESOURCES && idx <= PCI_IOV_RESOURCE_END);
}

} // namespace

extern "C" {

resource_size_t pcibios_retrieve_fw_addr(struct pci_dev *dev, int idx)
{
	unsigned long flags;
	struct pcibios_fwaddrmap *map;
	resource_size_t fw_addr = 0;

	if (pcibios_fw_addr_done)
		return 0;
	spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
	map = pcibios_fwaddrmap_lookup(dev);
	if (map)
		fw_addr = map->fw_addr[idx];
	spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
	return fw_addr;
}

/* I/O ranges keep to the first 256 bytes of each 1 KiB block unless ISA
 * aliasing may be ignored on the bus; memory starts at 1 MiB. */
resource_size_t pcibios_align_resource(void *data, const struct resource *res, resource_size_t size,
				       resource_size_t align)
{
	struct pci_dev *dev = (struct pci_dev *)data;
	resource_size_t start = res->start;

	if (res->flags & IORES_F_IO) {
		if ((pci_probe & PCI_CAN_SKIP_ISA_ALIGN_PROBE) && !(dev->bus->bridge_ctl & PCI_BRIDGE_CTL_ISA))
			return start;
		if (start & 0x300)
			start = (start + 0x3ff) & ~(resource_size_t)0x3ff;
	} else if (res->flags & IORES_F_MEM) {
		if (start < 0x100000)
			start = 0x100000;
	}
	return start;
}

void pcibios_allocate_bus_resources(struct pci_bus *bus)
{
	struct pci_bus *child;

	/* Windows the firmware left that do not fit are dropped, so that
	 * nothing below is placed in them. */
	if (bus->self) {
		for (int idx = PCI_BRIDGE_RESOURCES; idx < PCI_NUM_RESOURCES; idx++) {
			struct resource *r = &bus->self->resource[idx];

			if (!r->flags || r->parent)
				continue;
			if (r->start == 0 || pci_claim_bridge_resource(bus->self, idx) < 0) {
				r->start = 0;
				r->end = 0;
				r->flags = 0;
			}
		}
	}
	list_for_each_entry(child, &bus->children, node)
		pcibios_allocate_bus_resources(child);
}

void pcibios_allocate_dev_resources(struct pci_dev *dev, int pass)
{
	u16 command;

	pci_read_config_word(dev, PCI_COMMAND, &command);
	for (int idx = 0; idx < PCI_NUM_RESOURCES; idx++) {
		struct resource *r = &dev->resource[idx];
		int disabled;

		if (!survey_index(idx))
			continue;
		if (r->parent || !r->start)
			continue;
		if (r->flags & IORES_F_IO)
			disabled = !(command & PCI_COMMAND_IO);
		else
			disabled = !(command & PCI_COMMAND_MEMORY);
		if (pass != disabled)
			continue;

		dev_dbg(&dev->dev, "BAR %d: reserving %pr (d=%d, p=%d)\n", idx, r, disabled, pass);
		if (pci_claim_resource(dev, idx) < 0) {
			if (r->flags & IORES_F_PCI_FIXED) {
				pci_info(dev, "BAR %d %pR is immovable\n", idx, r);
			} else {
				/* Keep the size; the address may be retried. */
				pcibios_save_fw_addr(dev, idx, r->start);
				r->end -= r->start;
				r->start = 0;
			}
		}
	}

	/* The ROM is not decoded while the survey runs. */
	if (!pass) {
		struct resource *r = &dev->resource[PCI_ROM_RESOURCE];

		if (r->flags & IORES_F_ROM_ENABLE) {
			u32 reg;

			r->flags &= ~IORES_F_ROM_ENABLE;
			pci_dbg(dev, "disabling ROM %pR\n", r);
			pci_read_config_dword(dev, dev->rom_base_reg, &reg);
			pci_write_config_dword(dev, dev->rom_base_reg, reg & ~PCI_ROM_ADDRESS_ENABLE);
		}
	}
}

void pcibios_allocate_resources(struct pci_bus *bus, int pass)
{
	struct pci_dev *dev;
	struct pci_bus *child;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		pcibios_allocate_dev_resources(dev, pass);
		child = dev->subordinate;
		if (child)
			pcibios_allocate_resources(child, pass);
	}
}

static void pcibios_allocate_dev_rom_resource(struct pci_dev *dev)
{
	struct resource *r = &dev->resource[PCI_ROM_RESOURCE];

	if (!r->flags || !r->start || r->parent)
		return;
	if (pci_claim_resource(dev, PCI_ROM_RESOURCE) < 0) {
		r->end -= r->start;
		r->start = 0;
	}
}

void pcibios_allocate_rom_resources(struct pci_bus *bus)
{
	struct pci_dev *dev;
	struct pci_bus *child;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		pcibios_allocate_dev_rom_resource(dev);
		child = dev->subordinate;
		if (child)
			pcibios_allocate_rom_resources(child);
	}
}

int __init pcibios_assign_resources(void)
{
	struct pci_bus *bus;

	if (!(pci_probe & PCI_ASSIGN_ROMS))
		list_for_each_entry(bus, &pci_root_buses, node)
			pcibios_allocate_rom_resources(bus);

	pci_assign_unassigned_resources();
	pcibios_fw_addr_list_del();
	return 0;
}

fs_initcall(pcibios_assign_resources);

void pcibios_resource_survey_bus(struct pci_bus *bus)
{
	dev_printk(KERN_DEBUG, &bus->dev, "Allocating resources\n");
	pcibios_allocate_bus_resources(bus);
	pcibios_allocate_resources(bus, 0);
	pcibios_allocate_resources(bus, 1);
	if (!(pci_probe & PCI_ASSIGN_ROMS))
		pcibios_allocate_rom_resources(bus);
}

void __init pcibios_resource_survey(void)
{
	struct pci_bus *bus;

	list_for_each_entry(bus, &pci_root_buses, node)
		pcibios_allocate_bus_resources(bus);
	list_for_each_entry(bus, &pci_root_buses, node)
		pcibios_allocate_resources(bus, 0);
	list_for_each_entry(bus, &pci_root_buses, node)
		pcibios_allocate_resources(bus, 1);

	e820__reserve_resources_late();
	/* An I/O APIC that lives in a BAR must be claimed before free space
	 * is handed out. */
	ioapic_insert_resources();
}

} // extern "C"
