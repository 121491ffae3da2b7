// One resource of one device: placing it in the windows of its bus (or of
// the buses above a subtractive-decode bridge), growing it in place,
// falling back to the firmware's address, claiming an existing address,
// releasing it, switching decoding on; and the writing of addresses into
// the hardware: BARs, PCI-to-PCI bridge windows and CardBus windows.
#include <korvu/errno.h>
#include <korvu/printk.h>

#include "pci.h"

extern "C" {

/* ---- writing BARs and windows ---- */

void pci_update_resource(struct pci_dev *dev, int resno)
{
	struct pci_bus_region region;
	bool disable;
	u16 cmd;
	u32 new_, check, mask;
	int reg;
	struct resource *res = dev->resource + resno;
	const char *res_name = pci_resource_name(dev, (unsigned int)resno);

	// VF BARs are registers of the SR-IOV capability and not of the standard header, so they have
	// their own writer.
	if (resno >= PCI_IOV_RESOURCES && resno <= PCI_IOV_RESOURCE_END) {
		pci_iov_update_resource(dev, resno);
		return;
	}
	// Bridge windows are numbered past the ROM and have no BAR; the pci_setup_bridge functions
	// write them.
	if (resno > PCI_ROM_RESOURCE)
		return;

	/* A virtual function's BARs are read-only zero. */
	if (dev->is_virtfn)
		return;
	if (!res->flags)
		return;
	// Without an assigned address, start is no more than a placeholder and must not reach the
	// hardware.
	if (res->flags & IORES_F_UNSET)
		return;
	if (res->flags & IORES_F_PCI_FIXED)
		return;

	// The BAR takes a bus address, which can differ from the CPU address kept in the resource.
	pcibios_resource_to_bus(dev->bus, &region, res);
	new_ = (u32)region.start;

	if (res->flags & IORES_F_IO) {
		mask = (u32)PCI_BASE_ADDRESS_IO_MASK;
		// The low bits of a BAR describe its type, and the resource flags hold the same bits. They
		// are written along, but the mask leaves them out of the comparison with the value read
		// back.
		new_ |= res->flags & ~PCI_BASE_ADDRESS_IO_MASK;
	} else if (resno == PCI_ROM_RESOURCE) {
		mask = PCI_ROM_ADDRESS_MASK;
	} else {
		mask = (u32)PCI_BASE_ADDRESS_MEM_MASK;
		new_ |= res->flags & ~PCI_BASE_ADDRESS_MEM_MASK;
	}

	if (resno < PCI_ROM_RESOURCE) {
		// BARs are 4 bytes apart from offset 0x10, so resource 2 is at 0x18. A 64-bit BAR also
		// uses the register after its own.
		reg = PCI_BASE_ADDRESS_0 + 4 * resno;
	} else if (resno == PCI_ROM_RESOURCE) {
		/* A disabled ROM is left alone unless it decodes anyway. */
		if (!(res->flags & IORES_F_ROM_ENABLE) && !dev->rom_bar_overlap)
			return;
		reg = dev->rom_base_reg;
		if (res->flags & IORES_F_ROM_ENABLE)
			new_ |= PCI_ROM_ADDRESS_ENABLE;
	} else {
		return;
	}

	/* The two halves of a 64-bit BAR cannot be written at once. */
	disable = (res->flags & IORES_F_MEM_64) && !dev->mmio_always_on;
	// With memory decoding off, the device does not answer at an address made of one new and one
	// old half.
	if (disable) {
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MEMORY);
	}

	pci_write_config_dword(dev, reg, new_);
	// The saved copy follows the write, so restoring the saved configuration does not bring back
	// the old address.
	if (reg >= PCI_BASE_ADDRESS_0 && reg <= PCI_ROM_ADDRESS1)
		dev->saved_config_space[reg / 4] = new_;
	pci_read_config_dword(dev, reg, &check);
	if ((new_ ^ check) & mask)
		pci_err(dev, "%s: error updating (%#010x != %#010x)\n", res_name, new_, check);

	if (res->flags & IORES_F_MEM_64) {
		// Two shifts by 16 instead of one by 32, which would be undefined if the address type had
		// only 32 bits.
		new_ = (u32)(region.start >> 16 >> 16);
		pci_write_config_dword(dev, reg + 4, new_);
		dev->saved_config_space[(reg + 4) / 4] = new_;
		pci_read_config_dword(dev, reg + 4, &check);
		if (check != new_)
			pci_err(dev, "%s: error updating (high %#010x != %#010x)\n", res_name, new_, check);
	}

	// Puts back the command word as it was read, after both halves are in place. Decoding
	// therefore comes back on only if it was on before.
	if (disable)
		pci_write_config_word(dev, PCI_COMMAND, cmd);
}

void pci_setup_bridge_io(struct pci_dev *bridge)
{
	struct resource *res;
	const char *res_name;
	struct pci_bus_region region;
	unsigned long io_mask;
	u8 io_base_lo, io_limit_lo;
	u16 l;
	u32 io_upper16;

	// The mask sets the granularity: 4 KiB normally, 1 KiB if the bridge supports it. Bits that
	// the mask drops are not stored in the base and limit registers.
	io_mask = PCI_IO_RANGE_MASK;
	if (bridge->io_window_1k)
		io_mask = PCI_IO_1K_RANGE_MASK;

	res = &bridge->resource[PCI_BRIDGE_IO_WINDOW];
	res_name = pci_resource_name(bridge, PCI_BRIDGE_IO_WINDOW);
	pcibios_resource_to_bus(bridge->bus, &region, res);
	if (res->flags & IORES_F_IO) {
		// For 0x2000-0x3fff the base byte is 0x20 and the limit byte 0x30, so 0x3020 is written.
		// The bridge takes the low 12 bits of the limit as ones, which gives back 0x3fff.
		io_base_lo = (u8)((region.start >> 8) & io_mask);
		io_limit_lo = (u8)((region.end >> 8) & io_mask);
		l = (u16)(((u16)io_limit_lo << 8) | io_base_lo);
		// One register holds both upper halves: the limit in the top 16 bits, the base in the low
		// 16.
		io_upper16 = (u32)((region.end & 0xffff0000) | (region.start >> 16));
		pci_info(bridge, "  %s %pR\n", res_name, res);
	} else {
		io_upper16 = 0;
		// A base of 0xf000 lies above the limit of 0x0fff, and a bridge forwards nothing when the
		// base is above the limit.
		l = 0x00f0;
	}
	/* Closed while the low half changes. */
	pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, 0x0000ffff);
	// The order matters: the upper halves were just set to a base far above the limit, and the
	// real ones follow only when the low half is complete, so no half-updated range is ever
	// forwarded.
	pci_write_config_word(bridge, PCI_IO_BASE, l);
	pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, io_upper16);
}

void pci_setup_bridge_mmio(struct pci_dev *bridge)
{
	struct resource *res;
	const char *res_name;
	struct pci_bus_region region;
	u32 l;

	res = &bridge->resource[PCI_BRIDGE_MEM_WINDOW];
	res_name = pci_resource_name(bridge, PCI_BRIDGE_MEM_WINDOW);
	pcibios_resource_to_bus(bridge->bus, &region, res);
	if (res->flags & IORES_F_MEM) {
		// Base and limit share one register, each storing address bits 31 to 20. For
		// 0xe0000000-0xe01fffff the result is 0xe010e000: limit 0xe010 on top, base 0xe000 below.
		l = (u32)((region.start >> 16) & 0xfff0) | (u32)(region.end & 0xfff00000);
		pci_info(bridge, "  %s %pR\n", res_name, res);
	} else {
		// Base above limit again, which closes the window.
		l = 0x0000fff0;
	}
	pci_write_config_dword(bridge, PCI_MEMORY_BASE, l);
}

void pci_setup_bridge_mmio_pref(struct pci_dev *bridge)
{
	struct resource *res;
	const char *res_name;
	struct pci_bus_region region;
	u32 l, bu, lu;

	/* The upper limit goes first: a non-zero upper base then keeps the
	 * range closed while it changes. */
	pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);

	res = &bridge->resource[PCI_BRIDGE_PREF_MEM_WINDOW];
	res_name = pci_resource_name(bridge, PCI_BRIDGE_PREF_MEM_WINDOW);
	pcibios_resource_to_bus(bridge->bus, &region, res);
	if (res->flags & IORES_F_PREFETCH) {
		l = (u32)((region.start >> 16) & 0xfff0) | (u32)(region.end & 0xfff00000);
		// The upper registers matter only to a 64-bit window; otherwise both are zeroed so that no
		// old value moves the range above 4 GiB.
		if (res->flags & IORES_F_MEM_64) {
			bu = (u32)(region.start >> 32);
			lu = (u32)(region.end >> 32);
		} else {
			bu = lu = 0;
		}
		pci_info(bridge, "  %s %pR\n", res_name, res);
	} else {
		l = 0x0000fff0;
		bu = lu = 0;
	}
	// The upper limit has to be the last write. For a window above 4 GiB the base stays above the
	// limit until then, so the range opens in one step.
	pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, l);
	pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, bu);
	pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, lu);
}

void __pci_setup_bridge(struct pci_bus *bus, unsigned long type)
{
	struct pci_dev *bridge = bus->self;

	pci_info(bridge, "PCI bridge to %pR\n", &bus->busn_res);
	// The type only selects which windows are written. The bridge control word is written in any
	// case, and after the windows.
	if (type & IORES_F_IO)
		pci_setup_bridge_io(bridge);
	if (type & IORES_F_MEM)
		pci_setup_bridge_mmio(bridge);
	if (type & IORES_F_PREFETCH)
		pci_setup_bridge_mmio_pref(bridge);
	pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, bus->bridge_ctl);
}

void pci_setup_bridge(struct pci_bus *bus)
{
	unsigned long type = IORES_F_IO | IORES_F_MEM | IORES_F_PREFETCH;

	// The platform hook runs before the registers of the bridge are written.
	pcibios_setup_bridge(bus, type);
	__pci_setup_bridge(bus, type);
}

void pci_setup_cardbus(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;
	struct resource *res;
	struct pci_bus_region region;
	static const int base[4] = { PCI_CB_IO_BASE_0, PCI_CB_IO_BASE_1, PCI_CB_MEMORY_BASE_0, PCI_CB_MEMORY_BASE_1 };
	static const int limit[4] = { PCI_CB_IO_LIMIT_0, PCI_CB_IO_LIMIT_1, PCI_CB_MEMORY_LIMIT_0,
				      PCI_CB_MEMORY_LIMIT_1 };

	pci_info(bridge, "CardBus bridge to %pR\n", &bus->busn_res);
	for (int i = 0; i < 4; i++) {
		// The first two entries are I/O windows and the last two memory. A missing entry or one of
		// the wrong type is skipped, and its registers keep their contents.
		res = bus->resource[i];
		if (!res || !(res->flags & (i < 2 ? IORES_F_IO : IORES_F_MEM)))
			continue;
		pcibios_resource_to_bus(bridge->bus, &region, res);
		pci_info(bridge, "  bridge window %pR\n", res);
		pci_write_config_dword(bridge, base[i], (u32)region.start);
		// The limit register takes the inclusive end of the range, as the resource stores it.
		pci_write_config_dword(bridge, limit[i], (u32)region.end);
	}
}

void pci_disable_bridge_window(struct pci_dev *dev)
{
	// Closes the two memory windows by putting base above limit and leaves the I/O window as it
	// is. The all-ones upper base against a zero upper limit keeps the prefetchable window closed
	// for 64-bit addresses too.
	pci_write_config_dword(dev, PCI_MEMORY_BASE, 0x0000fff0);
	pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, 0);
	pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0x0000fff0);
	pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0xffffffff);
}

/* ---- placing one resource ---- */

int pci_claim_resource(struct pci_dev *dev, int resource)
{
	// Enters the address the resource already has into the resource tree and writes nothing to the
	// device. On a failed claim the resource is marked unset, so pci_update_resource will not
	// write it and pci_enable_resources refuses to enable it.
	struct resource *res = &dev->resource[resource];
	const char *res_name = pci_resource_name(dev, (unsigned int)resource);
	struct resource *root, *conflict;

	if (res->flags & IORES_F_UNSET) {
		pci_info(dev, "%s %pR: can't claim; no address assigned\n", res_name, res);
		return -EINVAL;
	}

	/* A shadow copy in RAM is not decoded by the device. */
	if (res->flags & IORES_F_ROM_SHADOW)
		return 0;

	root = pci_find_parent_resource(dev, res);
	if (!root) {
		pci_info(dev, "%s %pR: can't claim; no compatible bridge window\n", res_name, res);
		res->flags |= IORES_F_UNSET;
		return -EINVAL;
	}

	// Returns the resource in the way, or null once the range has been entered under root.
	conflict = request_resource_conflict(root, res);
	if (conflict) {
		pci_info(dev, "%s %pR: can't claim; address conflict with %s %pR\n", res_name, res, conflict->name,
			 conflict);
		res->flags |= IORES_F_UNSET;
		return -EBUSY;
	}
	return 0;
}

void pci_release_resource(struct pci_dev *dev, int resno)
{
	struct resource *res = dev->resource + resno;
	const char *res_name = pci_resource_name(dev, (unsigned int)resno);

	pci_info(dev, "%s %pR: releasing\n", res_name, res);
	if (!res->parent)
		return;
	release_resource(res);
	// The size is kept as a range from 0, so the resource can be assigned again:
	// 0xe0000000-0xe00fffff becomes 0-0xfffff. The end has to be computed while start still holds
	// the old address.
	res->end = resource_size(res) - 1;
	res->start = 0;
	res->flags |= IORES_F_UNSET;
}

} // extern "C"

static int pci_revert_fw_address(struct resource *res, struct pci_dev *dev, int resno, resource_size_t size)
{
	struct resource *root, *conflict;
	resource_size_t fw_addr, start, end;
	const char *res_name = pci_resource_name(dev, (unsigned int)resno);

	// An address of 0 means that the firmware gave none, and the error leaves the resource
	// unchanged.
	fw_addr = pcibios_retrieve_fw_addr(dev, resno);
	if (!fw_addr)
		return -ENOMEM;

	// Kept so that a conflict can put the old range back.
	start = res->start;
	end = res->end;
	res->start = fw_addr;
	res->end = res->start + size - 1;
	res->flags &= ~IORES_F_UNSET;

	root = pci_find_parent_resource(dev, res);
	if (!root) {
		/* The bridge above would not forward the range. */
		if (pci_upstream_bridge(dev))
			return -ENXIO;
		// A device directly on the root bus has no bridge that could hold the range back, so it is
		// requested from the whole I/O or memory space.
		if (res->flags & IORES_F_IO)
			root = &ioport_resource;
		else
			root = &iomem_resource;
	}

	pci_info(dev, "%s: trying firmware assignment %pR\n", res_name, res);
	conflict = request_resource_conflict(root, res);
	if (conflict) {
		pci_info(dev, "%s %pR: conflicts with %s %pR\n", res_name, res, conflict->name, conflict);
		res->start = start;
		res->end = end;
		res->flags |= IORES_F_UNSET;
		return -EBUSY;
	}
	return 0;
}

/* The lowest address PCI memory may take on this platform. */
static resource_size_t pcibios_iomem_start(void) { return pci_mem_start; }

static int __pci_assign_resource(struct pci_bus *bus, struct pci_dev *dev, int resno, resource_size_t size,
				 resource_size_t align)
{
	struct resource *res = dev->resource + resno;
	resource_size_t min;
	int ret;

	// The lowest address the allocator may hand out, with separate limits for I/O and memory.
	min = (res->flags & IORES_F_IO) ? 0x1000 : pcibios_iomem_start();

	/* Windows whose prefetch and 64-bit bits both match first. */
	ret = pci_bus_alloc_resource(bus, res, size, align, min, IORES_F_PREFETCH | IORES_F_MEM_64,
				     pcibios_align_resource, dev);
	if (ret == 0)
		return 0;

	/* A 64-bit prefetchable resource may take a 32-bit prefetchable
	 * window. */
	if ((res->flags & (IORES_F_PREFETCH | IORES_F_MEM_64)) == (IORES_F_PREFETCH | IORES_F_MEM_64)) {
		ret = pci_bus_alloc_resource(bus, res, size, align, min, IORES_F_PREFETCH, pcibios_align_resource,
					     dev);
		if (ret == 0)
			return 0;
	}

	/* Prefetchable or 64-bit resources may also take a plain window. */
	if (res->flags & (IORES_F_PREFETCH | IORES_F_MEM_64))
		ret = pci_bus_alloc_resource(bus, res, size, align, min, 0, pcibios_align_resource, dev);
	// A resource with neither the prefetch nor the 64-bit bit gets here with the result of the
	// first attempt, since none of the fallbacks applies to it.
	return ret;
}

extern "C" {

int _pci_assign_resource(struct pci_dev *dev, int resno, resource_size_t size, resource_size_t min_align)
{
	struct pci_bus *bus;
	int ret;

	bus = dev->bus;
	// A transparent bridge also forwards addresses outside its windows, so a resource that does
	// not fit on this bus can go into a window of the bus above. The climb ends at the first
	// bridge that is not transparent or at the root bus, with the last error.
	while ((ret = __pci_assign_resource(bus, dev, resno, size, min_align))) {
		if (!bus->parent || !bus->self->transparent)
			break;
		bus = bus->parent;
	}
	return ret;
}

int pci_assign_resource(struct pci_dev *dev, int resno)
{
	struct resource *res = dev->resource + resno;
	const char *res_name = pci_resource_name(dev, (unsigned int)resno);
	resource_size_t align, size;
	int ret;

	if (res->flags & IORES_F_PCI_FIXED)
		return 0;

	// The resource counts as unset until a place is found, so a failed search does not leave the
	// old address looking valid.
	res->flags |= IORES_F_UNSET;
	// For a bridge window that has just been sized the alignment is kept in start, so it has to be
	// read before the allocation replaces start with an address.
	align = pci_resource_alignment(dev, res);
	if (!align) {
		pci_info(dev, "%s %pR: can't assign; bogus alignment\n", res_name, res);
		return -EINVAL;
	}

	size = resource_size(res);
	ret = _pci_assign_resource(dev, resno, size, align);

	/* Failing that, where the firmware had put it. */
	if (ret < 0) {
		pci_info(dev, "%s %pR: can't assign; no space\n", res_name, res);
		// The size is passed on from before the search, and the firmware address replaces only the
		// position.
		ret = pci_revert_fw_address(res, dev, resno, size);
	}

	if (ret < 0) {
		pci_info(dev, "%s %pR: failed to assign\n", res_name, res);
		return ret;
	}

	res->flags &= ~IORES_F_UNSET;
	// From here on start is a real address and no longer an alignment.
	res->flags &= ~IORES_F_STARTALIGN;
	pci_info(dev, "%s %pR: assigned\n", res_name, res);
	// Only BARs are written at once. The registers of a bridge window are left to
	// pci_setup_bridge.
	if (resno < PCI_BRIDGE_RESOURCES)
		pci_update_resource(dev, resno);
	return 0;
}

int pci_reassign_resource(struct pci_dev *dev, int resno, resource_size_t addsize, resource_size_t min_align)
{
	struct resource *res = dev->resource + resno;
	const char *res_name = pci_resource_name(dev, (unsigned int)resno);
	unsigned long flags;
	resource_size_t new_size;
	int ret;

	if (res->flags & IORES_F_PCI_FIXED)
		return 0;

	// The full flags are saved because a failed attempt must leave the resource marked as it was,
	// still claimed at its old place.
	flags = res->flags;
	res->flags |= IORES_F_UNSET;
	if (!res->parent) {
		pci_info(dev, "%s %pR: can't reassign; unassigned resource\n", res_name, res);
		return -EINVAL;
	}

	// The growth is added to the present size, and the whole new range is searched for, so the
	// resource can end up at another address.
	new_size = resource_size(res) + addsize;
	ret = _pci_assign_resource(dev, resno, new_size, min_align);
	if (ret) {
		res->flags = flags;
		pci_info(dev, "%s %pR: failed to expand by %#llx\n", res_name, res, (unsigned long long)addsize);
		return ret;
	}

	res->flags &= ~IORES_F_UNSET;
	res->flags &= ~IORES_F_STARTALIGN;
	pci_info(dev, "%s %pR: reassigned; expanded by %#llx\n", res_name, res, (unsigned long long)addsize);
	if (resno < PCI_BRIDGE_RESOURCES)
		pci_update_resource(dev, resno);
	return 0;
}

int pci_enable_resources(struct pci_dev *dev, int mask)
{
	u16 cmd, old_cmd;
	int i;
	struct resource *r;
	const char *r_name;

	// Each bit of the mask stands for the resource with that index, and resources outside it are
	// not checked. Decoding bits are only added here, never cleared.
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	old_cmd = cmd;

	pci_dev_for_each_resource(dev, r, i) {
		if (!(mask & (1 << i)))
			continue;
		r_name = pci_resource_name(dev, (unsigned int)i);

		if (!(r->flags & (IORES_F_IO | IORES_F_MEM)))
			continue;
		// A ROM that is not enabled need not have an address, so it must not keep the rest of the
		// device from being enabled.
		if ((i == PCI_ROM_RESOURCE) && (!(r->flags & IORES_F_ROM_ENABLE)))
			continue;

		// Both checks return before the command register is written, so one bad resource leaves
		// the device exactly as it was, even if earlier ones had passed.
		if (r->flags & IORES_F_UNSET) {
			pci_err(dev, "%s %pR: not assigned; can't enable device\n", r_name, r);
			return -EINVAL;
		}
		if (!r->parent) {
			pci_err(dev, "%s %pR: not claimed; can't enable device\n", r_name, r);
			return -EINVAL;
		}

		if (r->flags & IORES_F_IO)
			cmd |= PCI_COMMAND_IO;
		if (r->flags & IORES_F_MEM)
			cmd |= PCI_COMMAND_MEMORY;
	}

	// The write is skipped when the needed decoding is already on, which makes repeated calls
	// harmless.
	if (cmd != old_cmd) {
		pci_info(dev, "enabling device (%04x -> %04x)\n", old_cmd, cmd);
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	return 0;
}

} // extern "C"
