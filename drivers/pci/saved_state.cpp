// The part of a function's configuration space that software programmed,
// saved before a reset, a low-power transition or sleep and written back
// afterwards in the order devices depend on: capabilities first, the
// header after them (the Command register last, after the BARs), MSI and
// SR-IOV at the end. Also the blob drivers keep, and the Resizable BAR
// registers with the resize built on them.
//
// Callers serialise per device (the device lock during resets, the power
// core during suspend and resume).
#include <korvu/bug.h>
#include <korvu/delay.h>
#include <korvu/timer.h>
#include <korvu/errno.h>
#include <korvu/bitops.h>
#include <korvu/kernel.h>
#include <korvu/pci.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "pci.h"

namespace {

/* Bytes of one VC's registers after the port's. */
constexpr int PCI_CAP_VC_PER_VC_SIZEOF = 12;

/* The standard header, the PCI Express and the PCI-X records. */

int pci_save_pcie_state(struct pci_dev *dev)
{
	struct pci_cap_saved_state *save_state;
	u16 *cap;
	int i = 0;

	if (!pci_is_pcie(dev))
		return 0;

	save_state = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);
	if (!save_state) {
		pci_err(dev, "buffer not found in %s\n", "pci_save_pcie_state");
		return -ENOMEM;
	}

	cap = (u16 *)&save_state->cap.data[0];
	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &cap[i++]);
	pcie_capability_read_word(dev, PCI_EXP_LNKCTL, &cap[i++]);
	pcie_capability_read_word(dev, PCI_EXP_SLTCTL, &cap[i++]);
	pcie_capability_read_word(dev, PCI_EXP_RTCTL, &cap[i++]);
	pcie_capability_read_word(dev, PCI_EXP_DEVCTL2, &cap[i++]);
	pcie_capability_read_word(dev, PCI_EXP_LNKCTL2, &cap[i++]);
	pcie_capability_read_word(dev, PCI_EXP_SLTCTL2, &cap[i++]);

	pci_save_aspm_l1ss_state(dev);
	pci_save_ltr_state(dev);
	return 0;
}

void pci_restore_pcie_state(struct pci_dev *dev)
{
	int i = 0;
	struct pci_cap_saved_state *save_state;
	u16 *cap;

	save_state = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);
	if (!save_state)
		return;

	/* The link may have gone down and taken the bridge's LTR enable. */
	pci_bridge_reconfigure_ltr(dev);

	cap = (u16 *)&save_state->cap.data[0];
	pcie_capability_write_word(dev, PCI_EXP_DEVCTL, cap[i++]);
	pcie_capability_write_word(dev, PCI_EXP_LNKCTL, cap[i++]);
	pcie_capability_write_word(dev, PCI_EXP_SLTCTL, cap[i++]);
	pcie_capability_write_word(dev, PCI_EXP_RTCTL, cap[i++]);
	pcie_capability_write_word(dev, PCI_EXP_DEVCTL2, cap[i++]);
	pcie_capability_write_word(dev, PCI_EXP_LNKCTL2, cap[i++]);
	pcie_capability_write_word(dev, PCI_EXP_SLTCTL2, cap[i++]);
}

int pci_save_pcix_state(struct pci_dev *dev)
{
	int pos;
	struct pci_cap_saved_state *save_state;

	pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!pos)
		return 0;

	save_state = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX);
	if (!save_state) {
		pci_err(dev, "buffer not found in %s\n", "pci_save_pcix_state");
		return -ENOMEM;
	}

	pci_read_config_word(dev, pos + PCI_X_CMD, (u16 *)save_state->cap.data);
	return 0;
}

void pci_restore_pcix_state(struct pci_dev *dev)
{
	struct pci_cap_saved_state *save_state;
	int pos;

	save_state = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX);
	pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!save_state || !pos)
		return;

	pci_write_config_word(dev, pos + PCI_X_CMD, *(u16 *)save_state->cap.data);
}

void pci_restore_config_dword(struct pci_dev *pdev, int offset, u32 saved_val, int retry, bool force)
{
	u32 val;

	pci_read_config_dword(pdev, offset, &val);
	if (!force && val == saved_val)
		return;

	for (;;) {
		pci_dbg(pdev, "restore config %#04x: %#010x -> %#010x\n", offset, val, saved_val);
		pci_write_config_dword(pdev, offset, saved_val);
		if (retry-- <= 0)
			return;

		pci_read_config_dword(pdev, offset, &val);
		if (val == saved_val)
			return;

		mdelay(1);
	}
}

void pci_restore_config_space(struct pci_dev *pdev)
{
	if (pdev->hdr_type == PCI_HEADER_TYPE_NORMAL) {
		pci_restore_config_space_range(pdev, 10, 15, 0, false);
		/* BARs may need several writes to take their value. */
		pci_restore_config_space_range(pdev, 4, 9, 10, false);
		pci_restore_config_space_range(pdev, 0, 3, 0, false);
	} else if (pdev->hdr_type == PCI_HEADER_TYPE_BRIDGE) {
		pci_restore_config_space_range(pdev, 12, 15, 0, false);
		/* The prefetchable window is written even when it reads equal:
		 * its halves must land as one pair. */
		pci_restore_config_space_range(pdev, 9, 11, 0, true);
		pci_restore_config_space_range(pdev, 0, 8, 0, false);
	} else {
		pci_restore_config_space_range(pdev, 0, 15, 0, false);
	}
}

/* Virtual Channel. */

struct vc_cap {
	u16 id;
	const char *name;
};

constexpr vc_cap vc_caps[] = {
	{PCI_EXT_CAP_ID_MFVC, "MFVC"},
	{PCI_EXT_CAP_ID_VC, "VC"},
	{PCI_EXT_CAP_ID_VC9, "VC9"},
};

/* Load the VC arbitration table written before. */
void pci_vc_load_arb_table(struct pci_dev *dev, int pos)
{
	u16 ctrl;

	pci_read_config_word(dev, pos + PCI_VC_PORT_CTRL, &ctrl);
	pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, (u16)(ctrl | PCI_VC_PORT_CTRL_LOAD_TABLE));
	if (pci_wait_for_pending(dev, pos + PCI_VC_PORT_STATUS, PCI_VC_PORT_STATUS_TABLE))
		return;
	pci_err(dev, "VC arbitration table failed to load\n");
}

/* Load the port arbitration table of VC res. */
void pci_vc_load_port_arb_table(struct pci_dev *dev, int pos, int res)
{
	int ctrl_pos, status_pos;
	u32 ctrl;

	ctrl_pos = pos + PCI_VC_RES_CTRL + (res * PCI_CAP_VC_PER_VC_SIZEOF);
	status_pos = pos + PCI_VC_RES_STATUS + (res * PCI_CAP_VC_PER_VC_SIZEOF);

	pci_read_config_dword(dev, ctrl_pos, &ctrl);
	pci_write_config_dword(dev, ctrl_pos, ctrl | PCI_VC_RES_CTRL_LOAD_TABLE);
	if (pci_wait_for_pending(dev, status_pos, PCI_VC_RES_STATUS_TABLE))
		return;
	pci_err(dev, "VC%d port arbitration table failed to load\n", res);
}

/* Enable VC res, and its partner in the upstream bridge first. */
void pci_vc_enable(struct pci_dev *dev, int pos, int res)
{
	int ctrl_pos, status_pos, id, pos2, evcc, i, ctrl_pos2 = 0, status_pos2 = 0;
	u32 ctrl, header, cap1, ctrl2 = 0;
	struct pci_dev *link = nullptr;

	/* Only the ports that drive a VC link. */
	if (!pci_is_pcie(dev))
		return;
	switch (pci_pcie_type(dev)) {
	case PCI_EXP_TYPE_ROOT_PORT:
	case PCI_EXP_TYPE_DOWNSTREAM:
	case PCI_EXP_TYPE_PCI_BRIDGE:
		break;
	default:
		return;
	}

	ctrl_pos = pos + PCI_VC_RES_CTRL + (res * PCI_CAP_VC_PER_VC_SIZEOF);
	status_pos = pos + PCI_VC_RES_STATUS + (res * PCI_CAP_VC_PER_VC_SIZEOF);

	pci_read_config_dword(dev, ctrl_pos, &ctrl);
	id = (int)((ctrl & PCI_VC_RES_CTRL_ID) >> 24);

	pci_read_config_dword(dev, pos, &header);

	/* A VC9 capability and a port on a root bus have no partner to match. */
	if (PCI_EXT_CAP_ID(header) == PCI_EXT_CAP_ID_VC9 || pci_is_root_bus(dev->bus))
		goto enable;

	pos2 = pci_find_ext_capability(dev->bus->self, PCI_EXT_CAP_ID_VC);
	if (!pos2)
		goto enable;

	pci_read_config_dword(dev->bus->self, pos2 + PCI_VC_PORT_CAP1, &cap1);
	evcc = (int)(cap1 & PCI_VC_CAP1_EVCC);

	/* VC 0 is always on; look for the partner among the others. */
	for (i = 1; i < evcc + 1; i++) {
		ctrl_pos2 = pos2 + PCI_VC_RES_CTRL + (i * PCI_CAP_VC_PER_VC_SIZEOF);
		status_pos2 = pos2 + PCI_VC_RES_STATUS + (i * PCI_CAP_VC_PER_VC_SIZEOF);
		pci_read_config_dword(dev->bus->self, ctrl_pos2, &ctrl2);
		if ((int)((ctrl2 & PCI_VC_RES_CTRL_ID) >> 24) == id) {
			link = dev->bus->self;
			break;
		}
	}

	if (!link)
		goto enable;

	/* Re-enable the partner so that both ends negotiate afresh. */
	if (ctrl2 & PCI_VC_RES_CTRL_ENABLE) {
		ctrl2 &= ~PCI_VC_RES_CTRL_ENABLE;
		pci_write_config_dword(link, ctrl_pos2, ctrl2);
	}
	ctrl2 |= PCI_VC_RES_CTRL_ENABLE;
	pci_write_config_dword(link, ctrl_pos2, ctrl2);
enable:
	ctrl |= PCI_VC_RES_CTRL_ENABLE;
	pci_write_config_dword(dev, ctrl_pos, ctrl);

	if (!pci_wait_for_pending(dev, status_pos, PCI_VC_RES_STATUS_NEGO))
		pci_err(dev, "VC%d negotiation stuck pending\n", id);

	if (link && !pci_wait_for_pending(link, status_pos2, PCI_VC_RES_STATUS_NEGO))
		pci_err(link, "VC%d negotiation stuck pending\n", id);
}

/* Copy len bytes of tables between configuration space and buf. */
void pci_vc_copy_table(struct pci_dev *dev, int pos, u8 *buf, int len, bool save)
{
	for (int i = 0; i < len; i += 4, buf += 4) {
		if (save)
			pci_read_config_dword(dev, pos + i, (u32 *)buf);
		else
			pci_write_config_dword(dev, pos + i, *(u32 *)buf);
	}
}

/* Whether a function's PRI or PASID needs restoring: a VF shares its
 * PF's, and one that is off or absent has nothing to restore. */
bool pf_feature_on(struct pci_dev *pdev, bool enabled, int cap) { return !pdev->is_virtfn && enabled && cap; }

} // namespace

extern "C" {

int pci_vc_do_save_buffer(struct pci_dev *dev, int pos, struct pci_cap_saved_state *save_state, bool save)
{
	u32 cap1;
	char evcc, lpevcc, parb_size;
	int i, len = 0;
	u8 *buf = save_state ? (u8 *)save_state->cap.data : nullptr;

	/* Check the size first, so that a mismatch writes nothing. */
	if (save_state) {
		int size = pci_vc_do_save_buffer(dev, pos, nullptr, save);

		if (size < 0 || save_state->cap.size != (unsigned int)size) {
			pci_err(dev, "VC save buffer size does not match @0x%x\n", pos);
			return -ENOMEM;
		}
	}

	pci_read_config_dword(dev, pos + PCI_VC_PORT_CAP1, &cap1);
	evcc = (char)(cap1 & PCI_VC_CAP1_EVCC);
	lpevcc = (char)((cap1 & PCI_VC_CAP1_LPEVCC) >> 4);
	parb_size = (char)(1 << ((cap1 & PCI_VC_CAP1_ARB_SIZE) >> 10));

	/* Port VC Control first: the arbitration selection the tables need. */
	if (buf) {
		if (save)
			pci_read_config_word(dev, pos + PCI_VC_PORT_CTRL, (u16 *)buf);
		else
			pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, *(u16 *)buf);
		buf += 4;
	}
	len += 4;

	/* The VC arbitration table, only with low-priority VCs. */
	if (lpevcc) {
		u32 cap2;
		int vcarb_offset;

		pci_read_config_dword(dev, pos + PCI_VC_PORT_CAP2, &cap2);
		vcarb_offset = (int)((cap2 & PCI_VC_CAP2_ARB_OFF) >> 24) * 16;

		if (vcarb_offset) {
			int size, vcarb_phases = 0;

			if (cap2 & PCI_VC_CAP2_128_PHASE)
				vcarb_phases = 128;
			else if (cap2 & PCI_VC_CAP2_64_PHASE)
				vcarb_phases = 64;
			else if (cap2 & PCI_VC_CAP2_32_PHASE)
				vcarb_phases = 32;

			/* Four bits per phase per low-priority VC. */
			size = ((lpevcc + 1) * vcarb_phases * 4) / 8;

			if (size && buf) {
				pci_vc_copy_table(dev, pos + vcarb_offset, buf, size, save);
				if (!save)
					pci_vc_load_arb_table(dev, pos);
				buf += size;
			}
			len += size;
		}
	}

	/* Each VC's port arbitration table and resource control. */
	for (i = 0; i < evcc + 1; i++) {
		u32 cap;
		int parb_offset;

		pci_read_config_dword(dev, pos + PCI_VC_RES_CAP + (i * PCI_CAP_VC_PER_VC_SIZEOF), &cap);
		parb_offset = (int)((cap & PCI_VC_RES_CAP_ARB_OFF) >> 24) * 16;
		if (parb_offset) {
			int size, parb_phases = 0;

			if (cap & PCI_VC_RES_CAP_256_PHASE)
				parb_phases = 256;
			else if (cap & (PCI_VC_RES_CAP_128_PHASE | PCI_VC_RES_CAP_128_PHASE_TB))
				parb_phases = 128;
			else if (cap & PCI_VC_RES_CAP_64_PHASE)
				parb_phases = 64;
			else if (cap & PCI_VC_RES_CAP_32_PHASE)
				parb_phases = 32;

			size = (parb_size * parb_phases) / 8;

			if (size && buf) {
				pci_vc_copy_table(dev, pos + parb_offset, buf, size, save);
				buf += size;
			}
			len += size;
		}

		if (buf) {
			int ctrl_pos = pos + PCI_VC_RES_CTRL + (i * PCI_CAP_VC_PER_VC_SIZEOF);

			if (save) {
				pci_read_config_dword(dev, ctrl_pos, (u32 *)buf);
			} else {
				u32 tmp, ctrl = *(u32 *)buf;

				/* The enable bit changes only through the negotiation
				 * below; everything else comes from the saved value. */
				pci_read_config_dword(dev, ctrl_pos, &tmp);
				tmp &= PCI_VC_RES_CTRL_ENABLE;
				tmp |= ctrl & ~PCI_VC_RES_CTRL_ENABLE;
				pci_write_config_dword(dev, ctrl_pos, tmp);
				if (ctrl & PCI_VC_RES_CTRL_ARB_SELECT)
					pci_vc_load_port_arb_table(dev, pos, i);
				if ((ctrl ^ tmp) & PCI_VC_RES_CTRL_ENABLE)
					pci_vc_enable(dev, pos, i);
			}
			buf += 4;
		}
		len += 4;
	}

	return buf ? 0 : len;
}

int pci_save_vc_state(struct pci_dev *dev)
{
	for (const vc_cap &c : vc_caps) {
		int pos, ret;
		struct pci_cap_saved_state *save_state;

		pos = pci_find_ext_capability(dev, c.id);
		if (!pos)
			continue;

		save_state = pci_find_saved_ext_cap(dev, c.id);
		if (!save_state) {
			pci_err(dev, "%s buffer not found in %s\n", c.name, "pci_save_vc_state");
			return -ENOMEM;
		}

		ret = pci_vc_do_save_buffer(dev, pos, save_state, true);
		if (ret) {
			pci_err(dev, "%s save unsuccessful %s\n", c.name, "pci_save_vc_state");
			return ret;
		}
	}
	return 0;
}

void pci_restore_vc_state(struct pci_dev *dev)
{
	for (const vc_cap &c : vc_caps) {
		int pos;
		struct pci_cap_saved_state *save_state;

		pos = pci_find_ext_capability(dev, c.id);
		save_state = pci_find_saved_ext_cap(dev, c.id);
		if (!save_state || !pos)
			continue;

		pci_vc_do_save_buffer(dev, pos, save_state, false);
	}
}

void pci_allocate_vc_save_buffers(struct pci_dev *dev)
{
	for (const vc_cap &c : vc_caps) {
		int len, pos = pci_find_ext_capability(dev, c.id);

		if (!pos)
			continue;

		len = pci_vc_do_save_buffer(dev, pos, nullptr, false);
		if (pci_add_ext_cap_save_buffer(dev, c.id, (unsigned int)len))
			pci_err(dev, "unable to preallocate %s save buffer\n", c.name);
	}
}

void pci_restore_config_space_range(struct pci_dev *pdev, int start, int end, int retry, bool force)
{
	for (int index = end; index >= start; index--)
		pci_restore_config_dword(pdev, 4 * index, pdev->saved_config_space[index], retry, force);
}

int pci_save_state(struct pci_dev *dev)
{
	int i;

	for (i = 0; i < 16; i++) {
		pci_read_config_dword(dev, i * 4, &dev->saved_config_space[i]);
		pci_dbg(dev, "save config %#04x: %#010x\n", i * 4, dev->saved_config_space[i]);
	}
	dev->state_saved = true;

	i = pci_save_pcie_state(dev);
	if (i != 0)
		return i;

	i = pci_save_pcix_state(dev);
	if (i != 0)
		return i;

	pci_save_dpc_state(dev);
	pci_save_aer_state(dev);
	pci_save_ptm_state(dev);
	return pci_save_vc_state(dev);
}

void pci_restore_state(struct pci_dev *dev)
{
	pci_restore_ltr_state(dev);
	pci_restore_aspm_l1ss_state(dev);

	pci_restore_pcie_state(dev);
	pci_restore_pasid_state(dev);
	pci_restore_pri_state(dev);
	pci_restore_ats_state(dev);
	pci_restore_vc_state(dev);
	pci_restore_rebar_state(dev);
	pci_restore_dpc_state(dev);
	pci_restore_ptm_state(dev);

	pci_aer_clear_status(dev);
	pci_restore_aer_state(dev);

	pci_restore_config_space(dev);

	pci_restore_pcix_state(dev);
	pci_restore_msi_state(dev);

	/* ACS must be back before the VFs appear. */
	pci_enable_acs(dev);
	pci_restore_iov_state(dev);

	dev->state_saved = false;
}

struct pci_saved_state *pci_store_saved_state(struct pci_dev *dev)
{
	struct pci_saved_state *state;
	struct pci_cap_saved_state *tmp;
	struct pci_cap_saved_data *cap;
	size_t size;

	if (!dev->state_saved)
		return nullptr;

	size = sizeof(*state) + sizeof(struct pci_cap_saved_data);

	hlist_for_each_entry(tmp, &dev->saved_cap_space, next)
		size += sizeof(struct pci_cap_saved_data) + tmp->cap.size;

	state = (struct pci_saved_state *)kzalloc(size, GFP_KERNEL);
	if (!state)
		return nullptr;

	memcpy(state->config_space, dev->saved_config_space, sizeof(state->config_space));

	cap = state->cap;
	hlist_for_each_entry(tmp, &dev->saved_cap_space, next) {
		size_t len = sizeof(struct pci_cap_saved_data) + tmp->cap.size;

		memcpy(cap, &tmp->cap, len);
		cap = (struct pci_cap_saved_data *)((u8 *)cap + len);
	}
	/* The zeroed record after the last one ends the list. */

	return state;
}

/* Resizable BARs. */

int pci_rebar_find_pos(struct pci_dev *pdev, int bar)
{
	unsigned int pos, nbars, i;
	u32 ctrl;

	pos = (unsigned int)pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_REBAR);
	if (!pos)
		return -ENOTSUPP;

	pci_read_config_dword(pdev, (int)pos + PCI_REBAR_CTRL, &ctrl);
	nbars = (ctrl & PCI_REBAR_CTRL_NBAR_MASK) >> PCI_REBAR_CTRL_NBAR_SHIFT;

	for (i = 0; i < nbars; i++, pos += 8) {
		int bar_idx;

		pci_read_config_dword(pdev, (int)pos + PCI_REBAR_CTRL, &ctrl);
		bar_idx = (int)(ctrl & PCI_REBAR_CTRL_BAR_IDX);
		if (bar_idx == bar)
			return (int)pos;
	}
	return -ENOENT;
}

u32 pci_rebar_get_possible_sizes(struct pci_dev *pdev, int bar)
{
	int pos;
	u32 cap;

	pos = pci_rebar_find_pos(pdev, bar);
	if (pos < 0)
		return 0;

	pci_read_config_dword(pdev, pos + PCI_REBAR_CAP, &cap);
	cap = (cap & PCI_REBAR_CAP_SIZES) >> 4;
	cap &= 0xfffff;

	/* This one reports 256 MB to 1 GB for BAR 0 but decodes up to 8 GB. */
	if (pdev->vendor == 0x1002 && pdev->device == 0x731f && bar == 0 && cap == 0x700)
		return 0x3f00;

	return cap;
}

int pci_rebar_get_current_size(struct pci_dev *pdev, int bar)
{
	int pos;
	u32 ctrl;

	pos = pci_rebar_find_pos(pdev, bar);
	if (pos < 0)
		return pos;

	pci_read_config_dword(pdev, pos + PCI_REBAR_CTRL, &ctrl);
	return (int)((ctrl & 0x1f00) >> PCI_REBAR_CTRL_BAR_SHIFT);
}

int pci_rebar_set_size(struct pci_dev *pdev, int bar, int size)
{
	int pos;
	u32 ctrl;

	pos = pci_rebar_find_pos(pdev, bar);
	if (pos < 0)
		return pos;

	pci_read_config_dword(pdev, pos + PCI_REBAR_CTRL, &ctrl);
	ctrl &= ~0x1f00u;
	ctrl |= ((u32)size & 0x1f) << PCI_REBAR_CTRL_BAR_SHIFT;
	pci_write_config_dword(pdev, pos + PCI_REBAR_CTRL, ctrl);
	return 0;
}

void pci_restore_rebar_state(struct pci_dev *pdev)
{
	unsigned int pos, nbars, i;
	u32 ctrl;

	pos = (unsigned int)pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_REBAR);
	if (!pos)
		return;

	pci_read_config_dword(pdev, (int)pos + PCI_REBAR_CTRL, &ctrl);
	if (PCI_POSSIBLE_ERROR(ctrl))
		return;
	nbars = (ctrl & PCI_REBAR_CTRL_NBAR_MASK) >> PCI_REBAR_CTRL_NBAR_SHIFT;

	for (i = 0; i < nbars; i++, pos += 8) {
		struct resource *res;
		int bar_idx, size;

		pci_read_config_dword(pdev, (int)pos + PCI_REBAR_CTRL, &ctrl);
		if (PCI_POSSIBLE_ERROR(ctrl))
			return;
		bar_idx = (int)(ctrl & PCI_REBAR_CTRL_BAR_IDX);
		res = pci_resource_n(pdev, bar_idx);
		size = 0;
		if (resource_size(res) > 1)
			size = ilog2(__roundup_pow_of_two(resource_size(res))) - 20;
		if (size < 0)
			size = 0;
		ctrl &= ~PCI_REBAR_CTRL_BAR_SIZE;
		ctrl |= (u32)size << PCI_REBAR_CTRL_BAR_SHIFT;
		pci_write_config_dword(pdev, (int)pos + PCI_REBAR_CTRL, ctrl);
	}
}

int pci_resize_resource(struct pci_dev *dev, int resno, int size, int exclude_bars)
{
	struct pci_host_bridge *host;
	int old, ret;
	u32 sizes;
	u16 cmd;

	/* The firmware's layout is to be kept. */
	host = pci_find_host_bridge(dev->bus);
	if (host->preserve_config)
		return -ENOTSUPP;

	/* A BAR cannot change while it decodes. */
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_MEMORY)
		return -EBUSY;

	sizes = pci_rebar_get_possible_sizes(dev, resno);
	if (!sizes)
		return -ENOTSUPP;

	if (!(sizes & (1u << size)))
		return -EINVAL;

	old = pci_rebar_get_current_size(dev, resno);
	if (old < 0)
		return old;

	ret = pci_rebar_set_size(dev, resno, size);
	if (ret)
		return ret;

	ret = pci_do_resource_release_and_resize(dev, resno, size, exclude_bars);
	if (ret)
		pci_rebar_set_size(dev, resno, old);
	return ret;
}

/* ATS, PRI and PASID. */

void pci_restore_ats_state(struct pci_dev *dev)
{
	u16 ctrl;

	if (!dev->ats_enabled)
		return;

	ctrl = PCI_ATS_CTRL_ENABLE;
	if (!dev->is_virtfn)
		ctrl |= PCI_ATS_CTRL_STU(dev->ats_stu - PCI_ATS_MIN_STU);
	pci_write_config_word(dev, dev->ats_cap + PCI_ATS_CTRL, ctrl);
}

void pci_restore_pri_state(struct pci_dev *pdev)
{
	u16 control = PCI_PRI_CTRL_ENABLE;
	u32 reqs = pdev->pri_reqs_alloc;
	int pri = pdev->pri_cap;

	if (!pf_feature_on(pdev, pdev->pri_enabled, pri))
		return;

	pci_write_config_dword(pdev, pri + PCI_PRI_ALLOC_REQ, reqs);
	pci_write_config_word(pdev, pri + PCI_PRI_CTRL, control);
}

int pci_reset_pri(struct pci_dev *pdev)
{
	u16 control;
	int pri;

	if (pdev->is_virtfn)
		return 0;

	if (WARN_ON(pdev->pri_enabled))
		return -EBUSY;

	pri = pdev->pri_cap;
	if (!pri)
		return -EINVAL;

	control = PCI_PRI_CTRL_RESET;
	pci_write_config_word(pdev, pri + PCI_PRI_CTRL, control);
	return 0;
}

void pci_restore_pasid_state(struct pci_dev *pdev)
{
	u16 control;
	int pasid = pdev->pasid_cap;

	if (!pf_feature_on(pdev, pdev->pasid_enabled, pasid))
		return;

	control = (u16)(PCI_PASID_CTRL_ENABLE | pdev->pasid_features);
	pci_write_config_word(pdev, pasid + PCI_PASID_CTRL, control);
}

/* SR-IOV. */

void pci_restore_iov_state(struct pci_dev *dev)
{
	struct pci_sriov *iov;
	u16 ctrl;

	if (!dev->is_physfn || !dev->sriov)
		return;
	iov = dev->sriov;

	/* VFs that are still there keep what they have. */
	pci_read_config_word(dev, iov->pos + PCI_SRIOV_CTRL, &ctrl);
	if (ctrl & PCI_SRIOV_CTRL_VFE)
		return;

	/* ARI Capable first: VF Offset and Stride depend on it. */
	ctrl &= ~PCI_SRIOV_CTRL_ARI;
	ctrl |= iov->ctrl & PCI_SRIOV_CTRL_ARI;
	pci_write_config_word(dev, iov->pos + PCI_SRIOV_CTRL, ctrl);

	for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++)
		pci_update_resource(dev, i + PCI_IOV_RESOURCES);

	pci_write_config_dword(dev, iov->pos + PCI_SRIOV_SYS_PGSIZE, iov->pgsz);
	pci_write_config_word(dev, iov->pos + PCI_SRIOV_NUM_VF, iov->num_VFs);
	pci_read_config_word(dev, iov->pos + PCI_SRIOV_VF_OFFSET, &iov->offset);
	pci_read_config_word(dev, iov->pos + PCI_SRIOV_VF_STRIDE, &iov->stride);
	pci_write_config_word(dev, iov->pos + PCI_SRIOV_CTRL, iov->ctrl);
	if (iov->ctrl & PCI_SRIOV_CTRL_VFE)
		msleep(100);
}

} // extern "C"
