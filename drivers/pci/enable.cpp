// Enabling and disabling a function: decoding of its BARs, D0, and the
// bridges above it; enables are counted so that several users can share a
// function and only the last disable turns it off. Also the command
// register's switches and the reservation of BARs under a driver's name.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/printk.h>

#include "pci.h"

extern "C" {

// Turns PCI functions on and off and edits their Command register. An enable raises enable_cnt,
// and the first one enables the bridges above, builds a mask of the BARs with the wanted resource
// types and hands it to do_pci_enable_device. In pci_disable_device just the drop to zero reaches
// the hardware. The Command register helpers read the word, change one bit and write it back if it
// differs. Region requests are separate from enabling: they reserve address ranges in the resource
// trees.
int (*arch_set_vga_state)(struct pci_dev *pdev, bool decode, unsigned int command_bits, unsigned int flags);

void pci_register_set_vga_state(int (*func)(struct pci_dev *pdev, bool decode, unsigned int command_bits,
					    unsigned int flags))
{
	arch_set_vga_state = func;
}

int pci_is_enabled(struct pci_dev *pdev) { return atomic_read(&pdev->enable_cnt) > 0; }

void pci_fixup_cardbus(struct pci_bus *bus) {}

// is_busmaster is updated even when the register already matched; pci_enable_bridge reads it to
// decide whether a bridge still needs the bit.
void __pci_set_master(struct pci_dev *dev, bool enable)
{
	u16 old_cmd, cmd;

	pci_read_config_word(dev, PCI_COMMAND, &old_cmd);
	if (enable)
		cmd = old_cmd | PCI_COMMAND_MASTER;
	else
		cmd = old_cmd & ~PCI_COMMAND_MASTER;
	if (cmd != old_cmd) {
		pci_dbg(dev, "%s bus mastering\n", enable ? "enabling" : "disabling");
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	dev->is_busmaster = enable;
}

void pci_clear_master(struct pci_dev *dev) { __pci_set_master(dev, false); }

void pci_clear_mwi(struct pci_dev *dev)
{
	u16 cmd;

	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_INVALIDATE) {
		cmd &= ~PCI_COMMAND_INVALIDATE;
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
}

// The register holds a disable bit, so enabling the pin clears it and disabling sets it.
void pci_intx(struct pci_dev *pdev, int enable)
{
	u16 pci_command, new_;

	pci_read_config_word(pdev, PCI_COMMAND, &pci_command);
	if (enable)
		new_ = pci_command & ~PCI_COMMAND_INTX_DISABLE;
	else
		new_ = pci_command | PCI_COMMAND_INTX_DISABLE;
	if (new_ != pci_command)
		pci_write_config_word(pdev, PCI_COMMAND, new_);
}

void pci_disable_parity(struct pci_dev *dev)
{
	u16 cmd;

	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_PARITY) {
		cmd &= ~PCI_COMMAND_PARITY;
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
}

// Does the hardware side of an enable and leaves enable_cnt to the callers. bars has one bit per
// index of dev->resource, so 0x5 asks for resources 0 and 2. Power comes first because a function
// in a low-power state does not answer memory or I/O accesses.
int do_pci_enable_device(struct pci_dev *dev, int bars)
{
	struct pci_dev *bridge;
	u16 cmd;
	u8 pin;
	int err;

	err = __pci_set_power_state(dev, PCI_D0, false);
	/* A device not accessible while it powers up may still come up. */
	if (err < 0 && err != -EIO)
		return err;

	bridge = pci_upstream_bridge(dev);
	if (bridge)
		pcie_aspm_powersave_config_link(bridge);

	err = pcibios_enable_device(dev, bars);
	if (err < 0)
		return err;
	pci_fixup_device(pci_fixup_enable, dev);

	// With MSI or MSI-X on, the pin is not in use, so its disable bit is left as it stands.
	if (dev->msi_enabled || dev->msix_enabled)
		return 0;

	// Pin 0 means that the function has no interrupt pin. For the others a disable bit left set
	// earlier must be cleared, or the legacy interrupt would not be delivered.
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (pin) {
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		if (cmd & PCI_COMMAND_INTX_DISABLE)
			pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_INTX_DISABLE);
	}
	return 0;
}

// Repeats the hardware setup without changing the count. The mask covers every resource index,
// since the BARs chosen at the first enable are not stored.
int pci_reenable_device(struct pci_dev *dev)
{
	if (pci_is_enabled(dev))
		return do_pci_enable_device(dev, (1 << PCI_NUM_RESOURCES) - 1);
	return 0;
}

void pci_enable_bridge(struct pci_dev *dev)
{
	struct pci_dev *bridge;
	int retval;

	/* From the root downwards. */
	bridge = pci_upstream_bridge(dev);
	if (bridge)
		pci_enable_bridge(bridge);

	// A bridge takes one count from here however many devices sit below it; if it is already
	// enabled, at most bus mastering is added. Without mastering it would not forward DMA from
	// below.
	if (pci_is_enabled(dev)) {
		if (!dev->is_busmaster)
			pci_set_master(dev);
		return;
	}

	retval = pci_enable_device(dev);
	if (retval)
		pci_err(dev, "Error enabling bridge (%d), continuing\n", retval);
	pci_set_master(dev);
}

// The first enable's flags decide which BARs are asked for; a nested call just raises the count
// and returns 0.
int pci_enable_device_flags(struct pci_dev *dev, unsigned long flags)
{
	struct pci_dev *bridge;
	int err;
	int i, bars = 0;

	/* The recorded state may be unknown after boot or a removal. */
	pci_update_current_state(dev, dev->current_state);

	if (atomic_inc_return(&dev->enable_cnt) > 1)
		return 0;

	bridge = pci_upstream_bridge(dev);
	if (bridge)
		pci_enable_bridge(bridge);

	/* The BARs and the ROM, and the bridge windows; never the VF BARs. */
	for (i = 0; i <= PCI_ROM_RESOURCE; i++)
		if (dev->resource[i].flags & flags)
			bars |= (1 << i);
	for (i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++)
		if (dev->resource[i].flags & flags)
			bars |= (1 << i);

	// A failed first enable gives its count back, so that a later try does the work again. Bridges
	// enabled above stay on.
	err = do_pci_enable_device(dev, bars);
	if (err < 0)
		atomic_dec(&dev->enable_cnt);
	return err;
}

int pci_enable_device_mem(struct pci_dev *dev) { return pci_enable_device_flags(dev, IORES_F_MEM); }

int pci_enable_device(struct pci_dev *dev) { return pci_enable_device_flags(dev, IORES_F_MEM | IORES_F_IO); }

// Stops DMA before the platform side is switched off. enable_cnt and is_busmaster keep their
// values here.
void do_pci_disable_device(struct pci_dev *dev)
{
	u16 pci_command;

	pci_read_config_word(dev, PCI_COMMAND, &pci_command);
	if (pci_command & PCI_COMMAND_MASTER) {
		pci_command &= ~PCI_COMMAND_MASTER;
		pci_write_config_word(dev, PCI_COMMAND, pci_command);
	}
	pcibios_disable_device(dev);
}

// The count stays as it was, so pci_reenable_device still sees the device as enabled and can bring
// it back.
void pci_disable_enabled_device(struct pci_dev *dev)
{
	if (pci_is_enabled(dev))
		do_pci_disable_device(dev);
}

void pci_disable_device(struct pci_dev *dev)
{
	WARN_ONCE(atomic_read(&dev->enable_cnt) <= 0, "%s %s: disabling already-disabled device",
		  dev_driver_string(&dev->dev), pci_name(dev));

	// With two users the count goes from 2 to 1 and returns here; the second call reaches 0 and
	// goes on.
	if (atomic_dec_return(&dev->enable_cnt) != 0)
		return;
	do_pci_disable_device(dev);
	dev->is_busmaster = 0;
}

/* ---- regions ---- */

int __pci_request_region(struct pci_dev *pdev, int bar, const char *res_name, int exclusive)
{
	if (bar < 0 || bar > PCI_BRIDGE_RESOURCE_END)
		return -EINVAL;

	/* Until the managed device interface: no device is enabled through
	 * it, so every request goes to the resource trees directly. */

	if (pci_resource_len(pdev, bar) == 0)
		return 0;

	// The type picks the port or the memory tree. exclusive reaches just the memory request, and a
	// resource with neither flag succeeds with nothing reserved.
	if (pci_resource_flags(pdev, bar) & IORES_F_IO) {
		if (!request_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar), res_name))
			goto err_out;
	} else if (pci_resource_flags(pdev, bar) & IORES_F_MEM) {
		if (!__request_region(&iomem_resource, pci_resource_start(pdev, bar), pci_resource_len(pdev, bar),
				      res_name, exclusive))
			goto err_out;
	}
	return 0;

err_out:
	pci_warn(pdev, "BAR %d: can't reserve %pR\n", bar, &pdev->resource[bar]);
	return -EBUSY;
}

int pci_request_region(struct pci_dev *pdev, int bar, const char *res_name)
{
	return __pci_request_region(pdev, bar, res_name, 0);
}

// Skips the same indexes and empty BARs as the request does, so the two stay paired.
void pci_release_region(struct pci_dev *pdev, int bar)
{
	if (bar < 0 || bar > PCI_BRIDGE_RESOURCE_END)
		return;
	if (pci_resource_len(pdev, bar) == 0)
		return;
	if (pci_resource_flags(pdev, bar) & IORES_F_IO)
		release_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
	else if (pci_resource_flags(pdev, bar) & IORES_F_MEM)
		release_mem_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
}

static int __pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name, int excl)
{
	int i;

	for (i = 0; i < PCI_STD_NUM_BARS; i++)
		if (bars & (1 << i))
			if (__pci_request_region(pdev, i, res_name, excl))
				goto err_out;
	return 0;

err_out:
	// i stands at the BAR that failed, and the decrement starts below it. With bars 0x15 and a
	// conflict on BAR 4, BARs 2 and 0 are released; BAR 4 was never ours.
	while (--i >= 0)
		if (bars & (1 << i))
			pci_release_region(pdev, i);
	return -EBUSY;
}

int pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name)
{
	return __pci_request_selected_regions(pdev, bars, res_name, 0);
}

int pci_request_selected_regions_exclusive(struct pci_dev *pdev, int bars, const char *res_name)
{
	return __pci_request_selected_regions(pdev, bars, res_name, IORES_F_EXCLUSIVE);
}

void pci_release_selected_regions(struct pci_dev *pdev, int bars)
{
	for (int i = 0; i < PCI_STD_NUM_BARS; i++)
		if (bars & (1 << i))
			pci_release_region(pdev, i);
}

// The mask is 0x3f, BARs 0 to 5; the ROM is not included.
int pci_request_regions(struct pci_dev *pdev, const char *res_name)
{
	return pci_request_selected_regions(pdev, ((1 << 6) - 1), res_name);
}

int pci_request_regions_exclusive(struct pci_dev *pdev, const char *res_name)
{
	return pci_request_selected_regions_exclusive(pdev, ((1 << 6) - 1), res_name);
}

void pci_release_regions(struct pci_dev *pdev) { pci_release_selected_regions(pdev, (1 << PCI_STD_NUM_BARS) - 1); }

// The first window of the device's bus that contains res decides: a prefetch mismatch there ends
// the search with null, and later windows are not tried.
struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res)
{
	const struct pci_bus *bus = dev->bus;
	struct resource *r;
	int i;

	pci_bus_for_each_resource(bus, r, i) {
		if (!r)
			continue;
		if (resource_contains(r, res)) {
			/* A non-prefetchable BAR in a prefetchable window: the
			 * window allocation went wrong. */
			if (r->flags & IORES_F_PREFETCH && !(res->flags & IORES_F_PREFETCH))
				return nullptr;
			return r;
		}
	}
	return nullptr;
}

struct resource *pci_find_resource(struct pci_dev *dev, struct resource *res)
{
	for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
		struct resource *r = &dev->resource[i];

		// A start of 0 is taken as an unassigned BAR, which must not match.
		if (r->start && resource_contains(r, res))
			return r;
	}
	return nullptr;
}

} // extern "C"
