// How well functions are isolated from each other and which requester ids
// their DMA carries: Access Control Services (switched on for an IOMMU,
// tuned per device from the command line), ARI forwarding at the port
// above a device that can use it, AtomicOp requests when the whole path
// to the root routes them, and the DMA aliases of quirky devices.
#include <korvu/bitmap.h>
#include <korvu/errno.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "pci.h"

#define PCI_ACS_CONFIGURABLE 0x7f

struct pci_acs {
	u16 cap;
	u16 ctrl;
	u16 fw_ctrl;
};

extern "C" {

int pci_acs_enable;

void pci_request_acs(void) { pci_acs_enable = 1; }

bool pci_ats_disabled(void) { return pcie_ats_disabled; }

} // extern "C"

static void __pci_config_acs(struct pci_dev *dev, struct pci_acs *caps, const char *p, u16 acs_mask,
			     u16 acs_flags)
{
	static bool parse_error_reported;
	u16 mask = acs_mask, flags = acs_flags;
	int ret;

	if (!p || !*p)
		return;

	while (*p) {
		if (!acs_mask) {
			/* The flags part, read from the right: bit 0 last. */
			const char *delimit = strchr(p, '@');
			int end;
			u32 shift = 0;

			if (!delimit) {
				pci_err(dev, "ACS Flags missing\n");
				return;
			}
			mask = 0;
			flags = 0;
			for (end = (int)(delimit - p) - 1; end > -1; end--, shift++) {
				char c = p[end];

				if (c == '0') {
					mask |= (u16)(1u << shift);
				} else if (c == '1') {
					mask |= (u16)(1u << shift);
					flags |= (u16)(1u << shift);
				} else if (c != 'x' && c != 'X') {
					pci_err(dev, "Invalid ACS flags... Ignoring\n");
					return;
				}
			}
			p = delimit + 1;
		}

		if (mask & ~PCI_ACS_CONFIGURABLE) {
			pci_err(dev, "Invalid ACS flags specified\n");
			return;
		}

		ret = pci_dev_str_match(dev, p, &p);
		if (ret < 0) {
			if (!parse_error_reported) {
				pr_info("PCI: Can't parse ACS command line parameter\n");
				parse_error_reported = true;
			}
			return;
		}
		if (ret == 1)
			break;
		if ((*p != ';' && *p != ',') || !p[1])
			return;
		p++;
	}

	if (!pci_dev_specific_disable_acs_redir(dev))
		return;

	pci_dbg(dev, "ACS mask  = %#06x\n", mask);
	pci_dbg(dev, "ACS flags = %#06x\n", flags);
	pci_dbg(dev, "ACS control = %#06x\n", caps->ctrl);
	pci_dbg(dev, "ACS fw_ctrl = %#06x\n", caps->fw_ctrl);

	/* Always from the firmware's value: a matching entry replaces what
	 * standard enabling did. */
	caps->ctrl = (u16)((caps->fw_ctrl & ~mask) | (flags & mask));
	pci_info(dev, "Configured ACS to %#06x\n", caps->ctrl);
}

static void pci_std_enable_acs(struct pci_dev *dev, struct pci_acs *caps)
{
	caps->ctrl |= (caps->cap & PCI_ACS_SV);
	caps->ctrl |= (caps->cap & PCI_ACS_RR);
	caps->ctrl |= (caps->cap & PCI_ACS_CR);
	caps->ctrl |= (caps->cap & PCI_ACS_UF);
	/* Translated requests are blocked where nothing trusts them. */
	if (pci_ats_disabled() || dev->external_facing || dev->untrusted)
		caps->ctrl |= (caps->cap & PCI_ACS_TB);
}

extern "C" {

void pci_enable_acs(struct pci_dev *dev)
{
	struct pci_acs caps;
	bool enable_acs = false;
	int pos;

	if (pci_acs_enable && pci_dev_specific_enable_acs(dev))
		enable_acs = true;

	pos = dev->acs_cap;
	if (!pos)
		return;

	pci_read_config_word(dev, pos + PCI_ACS_CAP, &caps.cap);
	pci_read_config_word(dev, pos + PCI_ACS_CTRL, &caps.ctrl);
	caps.fw_ctrl = caps.ctrl;

	if (enable_acs)
		pci_std_enable_acs(dev, &caps);

	/* The command line applies even without an IOMMU; its second
	 * parameter wins over the first. */
	__pci_config_acs(dev, &caps, disable_acs_redir_param, PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_EC,
			 (u16)~(PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_EC));
	__pci_config_acs(dev, &caps, config_acs_param, 0, 0);

	pci_write_config_word(dev, pos + PCI_ACS_CTRL, caps.ctrl);
}

void pci_acs_init(struct pci_dev *dev)
{
	dev->acs_cap = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
	pci_enable_acs(dev);
}

bool pci_acs_flags_enabled(struct pci_dev *pdev, u16 acs_flags)
{
	int pos;
	u16 cap, ctrl;

	pos = pdev->acs_cap;
	if (!pos)
		return false;

	/* What the capability does not list is hard-wired on, except egress
	 * control. */
	pci_read_config_word(pdev, pos + PCI_ACS_CAP, &cap);
	acs_flags &= (cap | PCI_ACS_EC);
	pci_read_config_word(pdev, pos + PCI_ACS_CTRL, &ctrl);
	return (ctrl & acs_flags) == acs_flags;
}

bool pci_acs_enabled(struct pci_dev *pdev, u16 acs_flags)
{
	int ret;

	ret = pci_dev_specific_acs_enabled(pdev, acs_flags);
	if (ret >= 0)
		return ret > 0;

	/* On a shared bus every device sees every transaction. */
	if (!pci_is_pcie(pdev))
		return false;

	switch (pci_pcie_type(pdev)) {
	case PCI_EXP_TYPE_PCIE_BRIDGE:
	case PCI_EXP_TYPE_PCI_BRIDGE:
	case PCI_EXP_TYPE_RC_EC:
		return false;
	case PCI_EXP_TYPE_DOWNSTREAM:
	case PCI_EXP_TYPE_ROOT_PORT:
		return pci_acs_flags_enabled(pdev, acs_flags);
	}

	/* ACS applies to multi-function devices only. */
	if (pci_pcie_type(pdev) == PCI_EXP_TYPE_ENDPOINT || pci_pcie_type(pdev) == PCI_EXP_TYPE_UPSTREAM ||
	    pci_pcie_type(pdev) == PCI_EXP_TYPE_LEG_END || pci_pcie_type(pdev) == PCI_EXP_TYPE_RC_END) {
		if (pdev->multifunction)
			return pci_acs_flags_enabled(pdev, acs_flags);
	}
	return true;
}

bool pci_acs_path_enabled(struct pci_dev *start, struct pci_dev *end, u16 acs_flags)
{
	struct pci_dev *pdev, *parent = start;

	do {
		pdev = parent;
		if (!pci_acs_enabled(pdev, acs_flags))
			return false;
		if (pci_is_root_bus(pdev->bus))
			return (end == nullptr);
		parent = pdev->bus->self;
	} while (pdev != end);
	return true;
}

void pci_configure_ari(struct pci_dev *dev)
{
	u32 cap;
	struct pci_dev *bridge;

	if (pcie_ari_disabled || !pci_is_pcie(dev) || dev->devfn)
		return;
	bridge = dev->bus->self;
	if (!bridge)
		return;

	pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap);
	if (!(cap & PCI_EXP_DEVCAP2_ARI))
		return;

	if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI)) {
		pcie_capability_clear_and_set_word_unlocked(bridge, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_ARI);
		bridge->ari_enabled = 1;
	} else {
		pcie_capability_clear_and_set_word_unlocked(bridge, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI, 0);
		bridge->ari_enabled = 0;
	}
}

int pci_enable_atomic_ops_to_root(struct pci_dev *dev, u32 cap_mask)
{
	struct pci_bus *bus = dev->bus;
	struct pci_dev *bridge;
	u32 cap, ctl2;

	/* A VF's requester bit is reserved; its PF's applies. */
	if (dev->is_virtfn)
		return -EINVAL;
	if (!pci_is_pcie(dev))
		return -EINVAL;

	switch (pci_pcie_type(dev)) {
	case PCI_EXP_TYPE_ENDPOINT:
	case PCI_EXP_TYPE_LEG_END:
	case PCI_EXP_TYPE_RC_END:
		break;
	default:
		return -EINVAL;
	}

	/* The root port must complete the sizes the caller needs. */
	bridge = pcie_find_root_port(dev);
	if (!bridge)
		return -EINVAL;
	pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap);
	if ((cap & cap_mask) != cap_mask)
		return -EINVAL;

	/* Every switch port on the way must route them. */
	while (bus->parent) {
		bridge = bus->self;
		if (bridge == pcie_find_root_port(dev))
			break;
		pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap);
		switch (pci_pcie_type(bridge)) {
		case PCI_EXP_TYPE_UPSTREAM:
			pcie_capability_read_dword(bridge, PCI_EXP_DEVCTL2, &ctl2);
			if (ctl2 & PCI_EXP_DEVCTL2_ATOMIC_EGRESS_BLOCK)
				return -EINVAL;
			[[fallthrough]];
		case PCI_EXP_TYPE_DOWNSTREAM:
			if (!(cap & PCI_EXP_DEVCAP2_ATOMIC_ROUTE))
				return -EINVAL;
			break;
		}
		bus = bus->parent;
	}

	pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_ATOMIC_REQ);
	return 0;
}

/* ---- DMA aliases ---- */

void pci_add_dma_alias(struct pci_dev *dev, u8 devfn_from, unsigned int nr_devfns)
{
	unsigned int devfn_to;

	nr_devfns = min(nr_devfns, (unsigned int)256 - devfn_from);
	devfn_to = devfn_from + nr_devfns - 1;

	if (!dev->dma_alias_mask)
		dev->dma_alias_mask = bitmap_zalloc(256, GFP_KERNEL);
	if (!dev->dma_alias_mask) {
		pci_warn(dev, "Unable to allocate DMA alias mask\n");
		return;
	}

	bitmap_set(dev->dma_alias_mask, devfn_from, nr_devfns);

	if (nr_devfns == 1)
		pci_info(dev, "Enabling fixed DMA alias to %02x.%d\n", PCI_SLOT(devfn_from), PCI_FUNC(devfn_from));
	else if (nr_devfns > 1)
		pci_info(dev, "Enabling fixed DMA alias for devfn range from %02x.%d to %02x.%d\n",
			 PCI_SLOT(devfn_from), PCI_FUNC(devfn_from), PCI_SLOT(devfn_to), PCI_FUNC(devfn_to));
}

struct pci_dev *pci_real_dma_dev(struct pci_dev *dev) { return dev; }

bool pci_devs_are_dma_aliases(struct pci_dev *dev1, struct pci_dev *dev2)
{
	return (dev1->dma_alias_mask && test_bit(dev2->devfn, dev1->dma_alias_mask)) ||
	       (dev2->dma_alias_mask && test_bit(dev1->devfn, dev2->dma_alias_mask)) ||
	       pci_real_dma_dev(dev1) == dev2 || pci_real_dma_dev(dev2) == dev1;
}

int pci_for_each_dma_alias(struct pci_dev *pdev, int (*fn)(struct pci_dev *pdev, u16 alias, void *data),
			   void *data)
{
	struct pci_bus *bus;
	int ret;

	pdev = pci_real_dma_dev(pdev);

	ret = fn(pdev, PCI_DEVID(pdev->bus->number, pdev->devfn), data);
	if (ret)
		return ret;

	if (pdev->dma_alias_mask) {
		unsigned int devfn;

		for_each_set_bit(devfn, pdev->dma_alias_mask, 256) {
			ret = fn(pdev, PCI_DEVID(pdev->bus->number, devfn), data);
			if (ret)
				return ret;
		}
	}

	for (bus = pdev->bus; !pci_is_root_bus(bus); bus = bus->parent) {
		struct pci_dev *tmp;

		if (!bus->self)
			continue;
		tmp = bus->self;

		/* The translation unit sits here: nothing above sees more. */
		if (tmp->dev_flags & PCI_DEV_FLAGS_BRIDGE_XLATE_ROOT)
			return ret;

		if (pci_is_pcie(tmp)) {
			switch (pci_pcie_type(tmp)) {
			case PCI_EXP_TYPE_ROOT_PORT:
			case PCI_EXP_TYPE_UPSTREAM:
			case PCI_EXP_TYPE_DOWNSTREAM:
				continue;
			case PCI_EXP_TYPE_PCI_BRIDGE:
				ret = fn(tmp, PCI_DEVID(tmp->subordinate->number, PCI_DEVFN(0, 0)), data);
				if (ret)
					return ret;
				continue;
			case PCI_EXP_TYPE_PCIE_BRIDGE:
				ret = fn(tmp, PCI_DEVID(tmp->bus->number, tmp->devfn), data);
				if (ret)
					return ret;
				continue;
			}
		} else {
			if (tmp->dev_flags & PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS)
				ret = fn(tmp, PCI_DEVID(tmp->subordinate->number, PCI_DEVFN(0, 0)), data);
			else
				ret = fn(tmp, PCI_DEVID(tmp->bus->number, tmp->devfn), data);
			if (ret)
				return ret;
		}
	}
	return ret;
}

} // extern "C"
