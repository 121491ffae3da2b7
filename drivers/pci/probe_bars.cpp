// BAR sizing and the reading of bridge windows: the BARs, the expansion ROM
// and a bridge's three windows become resources of the pci_dev, converted
// from bus to CPU addresses through the host bridge; the window pointers of
// a secondary bus are set up, with the inherited windows of a
// subtractive-decode bridge. Also the legacy interrupt pin and line.
#include <korvu/printk.h>
#include <korvu/stop_machine.h>

#include "pci.h"

#define PCI_ROM_MASK 0xfffff800u

static u64 pci_size(u64 base, u64 maxbase, u64 mask)
{
	u64 size = mask & maxbase; /* the bits that can be set */

	if (!size)
		return 0;
	/* The lowest settable bit is the size. */
	size = size & ~(size - 1);

	/* A BAR that was already all ones (base equal to the size bits) is
	 * accepted only when its base and size cover the whole mask. */
	if (base == maxbase && ((base | (size - 1)) & mask) != mask)
		return 0;
	return size;
}

static unsigned long decode_bar(struct pci_dev *dev, u32 bar)
{
	u32 mem_type;
	unsigned long flags;

	if ((bar & PCI_BASE_ADDRESS_SPACE) == PCI_BASE_ADDRESS_SPACE_IO) {
		flags = bar & ~PCI_BASE_ADDRESS_IO_MASK;
		flags |= IORES_F_IO;
		return flags;
	}

	flags = bar & ~PCI_BASE_ADDRESS_MEM_MASK;
	flags |= IORES_F_MEM;
	if (flags & PCI_BASE_ADDRESS_MEM_PREFETCH)
		flags |= IORES_F_PREFETCH;

	mem_type = bar & PCI_BASE_ADDRESS_MEM_TYPE_MASK;
	switch (mem_type) {
	case PCI_BASE_ADDRESS_MEM_TYPE_32:
		break;
	case PCI_BASE_ADDRESS_MEM_TYPE_1M:
		/* Treated as an ordinary 32-bit BAR. */
		break;
	case PCI_BASE_ADDRESS_MEM_TYPE_64:
		flags |= IORES_F_MEM_64;
		break;
	default:
		/* Reserved: treated as 32-bit. */
		break;
	}
	return flags;
}

extern "C" {

int __pci_read_base(struct pci_dev *dev, enum pci_bar_type type, struct resource *res, unsigned int pos)
{
	u32 l = 0, sz = 0, mask;
	u64 l64, sz64, mask64;
	u16 orig_cmd;
	struct pci_bus_region region, inverted_region;
	const char *res_name = pci_resource_name(dev, (unsigned int)(res - dev->resource));

	mask = type ? PCI_ROM_MASK : ~0u;

	/* No decoding while the register answers with its size. */
	if (!dev->mmio_always_on) {
		pci_read_config_word(dev, PCI_COMMAND, &orig_cmd);
		if (orig_cmd & (PCI_COMMAND_MEMORY | PCI_COMMAND_IO))
			pci_write_config_word(dev, PCI_COMMAND, orig_cmd & ~(PCI_COMMAND_MEMORY | PCI_COMMAND_IO));
	}

	res->name = pci_name(dev);

	pci_read_config_dword(dev, (int)pos, &l);
	pci_write_config_dword(dev, (int)pos, l | mask);
	pci_read_config_dword(dev, (int)pos, &sz);
	pci_write_config_dword(dev, (int)pos, l);

	/* All ones: the device is not working or the BAR is absent. */
	if (PCI_POSSIBLE_ERROR(sz))
		sz = 0;
	if (PCI_POSSIBLE_ERROR(l))
		l = 0;

	if (type == pci_bar_unknown) {
		res->flags = decode_bar(dev, l);
		res->flags |= IORES_F_SIZEALIGN;
		if (res->flags & IORES_F_IO) {
			l64 = l & PCI_BASE_ADDRESS_IO_MASK;
			sz64 = sz & PCI_BASE_ADDRESS_IO_MASK;
			/* The platform's I/O space has 16 bits. */
			mask64 = 0xfffcu;
		} else {
			l64 = l & PCI_BASE_ADDRESS_MEM_MASK;
			sz64 = sz & PCI_BASE_ADDRESS_MEM_MASK;
			mask64 = (u32)PCI_BASE_ADDRESS_MEM_MASK;
		}
	} else {
		if (l & PCI_ROM_ADDRESS_ENABLE)
			res->flags |= IORES_F_ROM_ENABLE;
		l64 = l & PCI_ROM_ADDRESS_MASK;
		sz64 = sz & PCI_ROM_ADDRESS_MASK;
		mask64 = PCI_ROM_ADDRESS_MASK;
	}

	if (res->flags & IORES_F_MEM_64) {
		pci_read_config_dword(dev, (int)pos + 4, &l);
		pci_write_config_dword(dev, (int)pos + 4, ~0u);
		pci_read_config_dword(dev, (int)pos + 4, &sz);
		pci_write_config_dword(dev, (int)pos + 4, l);

		l64 |= ((u64)l << 32);
		sz64 |= ((u64)sz << 32);
		mask64 |= ((u64)~0u << 32);
	}

	if (!dev->mmio_always_on && (orig_cmd & (PCI_COMMAND_MEMORY | PCI_COMMAND_IO)))
		pci_write_config_word(dev, PCI_COMMAND, orig_cmd);

	if (!sz64)
		goto fail;

	sz64 = pci_size(l64, sz64, mask64);
	if (!sz64) {
		pci_info(dev, "[Firmware Bug]: %s: invalid; can't size\n", res_name);
		goto fail;
	}

	region.start = l64;
	region.end = l64 + sz64 - 1;

	pcibios_bus_to_resource(dev->bus, res, &region);
	pcibios_resource_to_bus(dev->bus, &inverted_region, res);

	/* Converted back, the address differs: the CPU cannot reach the BAR
	 * where the firmware put it, so it gets a new address. */
	if (inverted_region.start != region.start) {
		res->flags |= IORES_F_UNSET;
		res->start = 0;
		res->end = region.end - region.start;
		pci_info(dev, "%s: initial BAR value %#010llx invalid\n", res_name,
			 (unsigned long long)region.start);
	}
	goto out;

fail:
	res->flags = 0;
out:
	if (res->flags)
		pci_info(dev, "%s %pR\n", res_name, res);
	return (res->flags & IORES_F_MEM_64) ? 1 : 0;
}

struct pci_decode_change {
	struct pci_dev *dev;
	u16 cmd;
};

static int pci_decode_write_stopped(void *data)
{
	auto *c = static_cast<struct pci_decode_change *>(data);

	pci_write_config_word(c->dev, PCI_COMMAND, c->cmd);
	return 0;
}

/* Turning a function's decoding off or on changes the machine's memory
 * map. QEMU 7.2's emulator rebuilds its map then while the other
 * processors keep running, and a processor that writes to its local APIC
 * meanwhile may reach a stale or freed region: the end of an interrupt is
 * lost (its timer never ticks again) or the emulator crashes. The other
 * processors wait in the stopper, interrupts off, while it changes. */
static void pci_decode_write(struct pci_dev *dev, u16 cmd)
{
	struct pci_decode_change c = {dev, cmd};

	stop_machine(pci_decode_write_stopped, &c, nullptr);
}

void pci_read_bases(struct pci_dev *dev, unsigned int howmany, int rom)
{
	unsigned int pos, reg;
	u16 cmd = 0;
	bool decoding;

	if (dev->non_compliant_bars)
		return;
	/* A virtual function's BARs read as zero. */
	if (dev->is_virtfn)
		return;

	/* No decoding while the registers answer with their sizes: turned
	 * off once for all of them rather than around each (every change
	 * of decoding is a change of the memory map). */
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	decoding = !dev->mmio_always_on && (cmd & (PCI_COMMAND_MEMORY | PCI_COMMAND_IO));
	if (decoding)
		pci_decode_write(dev, cmd & ~(PCI_COMMAND_MEMORY | PCI_COMMAND_IO));

	for (pos = 0; pos < howmany; pos++) {
		struct resource *res = &dev->resource[pos];

		reg = PCI_BASE_ADDRESS_0 + (pos << 2);
		pos += (unsigned int)__pci_read_base(dev, pci_bar_unknown, res, reg);
	}

	if (rom) {
		struct resource *res = &dev->resource[PCI_ROM_RESOURCE];

		dev->rom_base_reg = (u8)rom;
		res->flags = IORES_F_MEM | IORES_F_PREFETCH | IORES_F_READONLY | IORES_F_SIZEALIGN;
		__pci_read_base(dev, pci_bar_mem32, res, (unsigned int)rom);
	}
	if (decoding)
		pci_decode_write(dev, cmd);
}

void pci_read_irq(struct pci_dev *dev)
{
	u8 irq;

	/* A virtual function has no INTx. */
	if (dev->is_virtfn) {
		dev->pin = 0;
		dev->irq = 0;
		return;
	}
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &irq);
	dev->pin = irq;
	if (irq)
		pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
	dev->irq = irq;
}

void pci_read_bridge_io(struct pci_dev *dev, struct resource *res, bool log)
{
	u8 io_base_lo, io_limit_lo;
	unsigned long io_mask, io_granularity, base, limit;
	struct pci_bus_region region;

	io_mask = PCI_IO_RANGE_MASK;
	io_granularity = 0x1000;
	if (dev->io_window_1k) {
		/* Some bridges decode in 1 KiB steps. */
		io_mask = PCI_IO_1K_RANGE_MASK;
		io_granularity = 0x400;
	}

	pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
	pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit_lo);
	base = (io_base_lo & io_mask) << 8;
	limit = (io_limit_lo & io_mask) << 8;

	if ((io_base_lo & PCI_IO_RANGE_TYPE_MASK) == PCI_IO_RANGE_TYPE_32) {
		u16 io_base_hi, io_limit_hi;

		pci_read_config_word(dev, PCI_IO_BASE_UPPER16, &io_base_hi);
		pci_read_config_word(dev, PCI_IO_LIMIT_UPPER16, &io_limit_hi);
		base |= ((unsigned long)io_base_hi << 16);
		limit |= ((unsigned long)io_limit_hi << 16);
	}

	if (base <= limit) {
		res->flags = (io_base_lo & PCI_IO_RANGE_TYPE_MASK) | IORES_F_IO;
		region.start = base;
		region.end = limit + io_granularity - 1;
		pcibios_bus_to_resource(dev->bus, res, &region);
		if (log)
			pci_info(dev, "  bridge window %pR\n", res);
	}
}

void pci_read_bridge_mmio(struct pci_dev *dev, struct resource *res, bool log)
{
	u16 mem_base_lo, mem_limit_lo;
	unsigned long base, limit;
	struct pci_bus_region region;

	pci_read_config_word(dev, PCI_MEMORY_BASE, &mem_base_lo);
	pci_read_config_word(dev, PCI_MEMORY_LIMIT, &mem_limit_lo);
	base = ((unsigned long)mem_base_lo & PCI_MEMORY_RANGE_MASK) << 16;
	limit = ((unsigned long)mem_limit_lo & PCI_MEMORY_RANGE_MASK) << 16;
	if (base <= limit) {
		res->flags = (mem_base_lo & PCI_MEMORY_RANGE_TYPE_MASK) | IORES_F_MEM;
		region.start = base;
		region.end = limit + 0xfffff;
		pcibios_bus_to_resource(dev->bus, res, &region);
		if (log)
			pci_info(dev, "  bridge window %pR\n", res);
	}
}

void pci_read_bridge_mmio_pref(struct pci_dev *dev, struct resource *res, bool log)
{
	u16 mem_base_lo, mem_limit_lo;
	u64 base64, limit64;
	struct pci_bus_region region;

	pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &mem_base_lo);
	pci_read_config_word(dev, PCI_PREF_MEMORY_LIMIT, &mem_limit_lo);
	base64 = (mem_base_lo & PCI_PREF_RANGE_MASK) << 16;
	limit64 = (mem_limit_lo & PCI_PREF_RANGE_MASK) << 16;

	/* The upper halves count only when they make sense. */
	if ((mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64) {
		u32 mem_base_hi, mem_limit_hi;

		pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &mem_base_hi);
		pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &mem_limit_hi);
		if (mem_base_hi <= mem_limit_hi) {
			base64 |= (u64)mem_base_hi << 32;
			limit64 |= (u64)mem_limit_hi << 32;
		}
	}

	if (base64 <= limit64) {
		res->flags = (mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) | IORES_F_MEM | IORES_F_PREFETCH;
		if (res->flags & PCI_PREF_RANGE_TYPE_64)
			res->flags |= IORES_F_MEM_64;
		region.start = base64;
		region.end = limit64 + 0xfffff;
		pcibios_bus_to_resource(dev->bus, res, &region);
		if (log)
			pci_info(dev, "  bridge window %pR\n", res);
	}
}

void pci_read_bridge_bases(struct pci_bus *child)
{
	struct pci_dev *dev = child->self;
	struct resource *res;
	int i;

	if (pci_is_root_bus(child))
		return;

	pci_info(dev, "PCI bridge to %pR%s\n", &child->busn_res, dev->transparent ? " (subtractive decode)" : "");

	pci_bus_remove_resources(child);
	for (i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
		child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];

	pci_read_bridge_io(child->self, child->resource[0], false);
	pci_read_bridge_mmio(child->self, child->resource[1], false);
	pci_read_bridge_mmio_pref(child->self, child->resource[2], false);

	if (!dev->transparent)
		return;

	/* Subtractive decode: everything the parent forwards. */
	pci_bus_for_each_resource(child->parent, res, i) {
		if (!res || !res->flags)
			continue;
		pci_bus_add_resource(child, res, PCI_SUBTRACTIVE_DECODE);
		pci_info(dev, "  bridge window %pR (subtractive decode)\n", res);
	}
}

} // extern "C"
