// Enumeration: every device number of a bus is probed, each function found
// becomes a pci_dev (its presence read waits out Request Retry Status),
// is set up from its header and added; behind every bridge a secondary bus
// is numbered (keeping the firmware's numbers or assigning new ones) and
// scanned. Also the root-bus entry points of host-bridge drivers, the
// breadth-first order of the device list, and the stopping of a subtree.
//
// Locking: scans, rescans and removals run under pci_rescan_remove_lock
// (start-up scanning is single-threaded); bus and device lists change
// under pci_bus_sem held for writing.
#include <korvu/bug.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/hex.h>
#include <korvu/kernel.h>
#include <korvu/pm_runtime.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/timer.h>

#include "pci.h"

// Walks the bus tree depth first, creating devices and child buses on the way.
// pci_scan_child_bus_extend probes the 32 device numbers with pci_scan_slot, then visits each
// bridge twice through pci_scan_bridge_extend, which recurses into the bus behind it. The thread
// through the recursion is max, the highest bus number used so far, taken and returned by each
// step. A single function goes through the presence read, pci_setup_device and pci_device_add, in
// that order. A bridge is set up before the devices behind it, which the configuration helpers
// need when they read the upstream bridge.
#define CARDBUS_LATENCY_TIMER 176
#define CARDBUS_RESERVE_BUSNR 3

static struct resource busn_resource = {
	.start = 0,
	.end = 255,
	.name = "PCI busn",
	.flags = IORES_F_BUS,
	.desc = 0,
	.parent = nullptr,
	.sibling = nullptr,
	.child = nullptr,
};

extern "C" {

/* ---- the upstream view of a device ---- */

struct pci_dev *pci_upstream_bridge(struct pci_dev *dev)
{
	// A virtual function may sit on a bus number that has no bridge of its own, so the search
	// starts from its physical function.
	dev = pci_physfn(dev);
	if (pci_is_root_bus(dev->bus))
		return nullptr;
	return dev->bus->self;
}

struct pci_dev *pcie_find_root_port(struct pci_dev *dev)
{
	// The search includes dev, so a root port finds itself; a hierarchy without a root port ends
	// in null.
	while (dev) {
		if (pci_is_pcie(dev) && pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT)
			return dev;
		dev = pci_upstream_bridge(dev);
	}
	return nullptr;
}

/* ---- presence ---- */

bool pci_bus_generic_read_dev_vendor_id(struct pci_bus *bus, int devfn, u32 *l, int timeout)
{
	// The wait doubles each round, so the time slept is delay - 1: after 1 + 2 + 4 ms delay is 8
	// and 7 ms have passed. With a timeout of 60000 the loop gives up when delay reaches 65536,
	// after 65535 ms, so the limit can be overrun.
	int delay = 1;

	if (pci_bus_read_config_dword(bus, (unsigned int)devfn, PCI_VENDOR_ID, l))
		return false;

	/* Empty slots of some boards answer with these. */
	if (*l == 0xffffffff || *l == 0x00000000 || *l == 0x0000ffff || *l == 0xffff0000)
		return false;

	/* Vendor 0x0001 is what a device answers while it is not ready
	 * (Request Retry Status). */
	if ((*l & 0xffff) != 0x0001)
		return true;
	// A zero timeout makes this a test without waiting: a device that is not ready counts as
	// absent.
	if (!timeout)
		return false;

	while ((*l & 0xffff) == 0x0001) {
		if (delay > timeout) {
			pr_warn("pci %04x:%02x:%02x.%d: not ready after %dms; giving up\n", pci_domain_nr(bus),
				bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn), delay - 1);
			return false;
		}
		if (delay >= 1000)
			pr_info("pci %04x:%02x:%02x.%d: not ready after %dms; waiting\n", pci_domain_nr(bus),
				bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn), delay - 1);
		msleep(delay);
		delay *= 2;
		if (pci_bus_read_config_dword(bus, (unsigned int)devfn, PCI_VENDOR_ID, l))
			return false;
	}

	if (delay >= 1000)
		pr_info("pci %04x:%02x:%02x.%d: ready after %dms\n", pci_domain_nr(bus), bus->number,
			PCI_SLOT(devfn), PCI_FUNC(devfn), delay - 1);
	return true;
}

bool pci_bus_read_dev_vendor_id(struct pci_bus *bus, int devfn, u32 *l, int timeout)
{
	struct pci_dev *bridge = bus->self;

	/* Below this switch a plain read would log false ACS errors. */
	if (bridge && bridge->vendor == PCI_VENDOR_ID_IDT && bridge->device == PCI_DEVICE_ID_IDT_89HPES32H8)
		return pci_idt_bus_quirk(bus, devfn, l, timeout);
	return pci_bus_generic_read_dev_vendor_id(bus, devfn, l, timeout);
}

/* ---- the record ---- */

struct pci_dev *pci_alloc_dev(struct pci_bus *bus)
{
	struct pci_dev *dev = (struct pci_dev *)kzalloc(sizeof(*dev), GFP_KERNEL);

	if (!dev)
		return nullptr;
	INIT_LIST_HEAD(&dev->bus_list);
	dev->dev.type = &pci_dev_type;
	// This bus reference is given back by pci_release_dev, or by pci_scan_single_device when the
	// set-up fails.
	dev->bus = pci_bus_get(bus);
	dev->driver_exclusive_resource.name = "PCI Exclusive";
	dev->driver_exclusive_resource.start = 0;
	dev->driver_exclusive_resource.end = (resource_size_t)-1;
	spin_lock_init(&dev->pcie_cap_lock);
	spin_lock_init(&dev->msi_lock);
	return dev;
}

// Runs when the last reference is dropped. The helpers come first because they still work on the
// record; the bus reference and the record itself go after them.
void pci_release_dev(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);

	pci_aer_exit(pci_dev);
	pci_rcec_exit(pci_dev);
	pci_iov_release(pci_dev);
	pci_free_cap_save_buffers(pci_dev);
	pcibios_release_device(pci_dev);
	pci_bus_put(pci_dev->bus);
	kfree(pci_dev->dma_alias_mask);
	dev_dbg(dev, "device released\n");
	kfree(pci_dev);
}

} // extern "C"

/* Whether the extended space is an alias of the conventional one. */
static bool pci_ext_cfg_is_aliased(struct pci_dev *dev)
{
	// If the vendor and device dword comes back at each multiple of 256 from 256 to 3840, the
	// upper address bits are being ignored. A single failed or different read disproves the alias.
	u32 header, tmp;

	pci_read_config_dword(dev, PCI_VENDOR_ID, &header);
	for (int pos = PCI_CFG_SPACE_SIZE; pos < PCI_CFG_SPACE_EXP_SIZE; pos += PCI_CFG_SPACE_SIZE) {
		if (pci_read_config_dword(dev, pos, &tmp) != PCI_CFG_OK || header != tmp)
			return false;
	}
	return true;
}

// The dword at offset 256 decides. A failed read, all ones or an alias gives the conventional
// size, and only otherwise is the full extended size reported.
static int pci_cfg_space_size_ext(struct pci_dev *dev)
{
	u32 status;
	int pos = PCI_CFG_SPACE_SIZE;

	if (pci_read_config_dword(dev, pos, &status) != PCI_CFG_OK)
		return PCI_CFG_SPACE_SIZE;
	if (PCI_POSSIBLE_ERROR(status) || pci_ext_cfg_is_aliased(dev))
		return PCI_CFG_SPACE_SIZE;
	return PCI_CFG_SPACE_EXP_SIZE;
}

extern "C" {

int pci_cfg_space_size(struct pci_dev *dev)
{
	int pos;
	u32 status;
	u16 class_;

	if (dev->is_virtfn)
		return PCI_CFG_SPACE_EXP_SIZE;
	if (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_EXTCFG)
		return PCI_CFG_SPACE_SIZE;

	// The shift drops the programming interface byte, leaving base class and subclass to compare.
	class_ = (u16)(dev->class_ >> 8);
	if (class_ == PCI_CLASS_BRIDGE_HOST)
		return pci_cfg_space_size_ext(dev);
	if (pci_is_pcie(dev))
		return pci_cfg_space_size_ext(dev);

	// A conventional function has extended space only as a PCI-X device capable of 266 or 533 MHz,
	// and even then it is probed rather than assumed.
	pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!pos)
		return PCI_CFG_SPACE_SIZE;
	pci_read_config_dword(dev, pos + PCI_X_STATUS, &status);
	if (status & (PCI_X_STATUS_266MHZ | PCI_X_STATUS_533MHZ))
		return pci_cfg_space_size_ext(dev);
	return PCI_CFG_SPACE_SIZE;
}

// Has the shape of a walk callback and returns 0 on each path, so one device without the feature
// does not end a walk.
int pci_configure_extended_tags(struct pci_dev *dev, void *ign)
{
	struct pci_host_bridge *host;
	u32 cap;
	u16 ctl;
	int ret;

	if (!pci_is_pcie(dev) || dev->is_virtfn)
		return 0;
	ret = pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &cap);
	if (ret)
		return 0;
	if (!(cap & PCI_EXP_DEVCAP_EXT_TAG))
		return 0;
	ret = pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
	if (ret)
		return 0;

	host = pci_find_host_bridge(dev->bus);
	if (!host)
		return 0;

	/* Some device in the hierarchy mishandles them. */
	if (host->no_ext_tags) {
		if (ctl & PCI_EXP_DEVCTL_EXT_TAG) {
			pci_info(dev, "disabling Extended Tags\n");
			pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_EXT_TAG, 0);
		}
		return 0;
	}
	if (!(ctl & PCI_EXP_DEVCTL_EXT_TAG)) {
		pci_info(dev, "enabling Extended Tags\n");
		pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_EXT_TAG);
	}
	return 0;
}

void early_dump_pci_device(struct pci_dev *pdev)
{
	u32 value[PCI_CFG_SPACE_SIZE / sizeof(u32)];

	pci_info(pdev, "config space:\n");
	for (unsigned int i = 0; i < PCI_CFG_SPACE_SIZE; i += sizeof(u32))
		pci_read_config_dword(pdev, (int)i, &value[i / sizeof(u32)]);
	print_hex_dump(KERN_INFO, "", DUMP_PREFIX_OFFSET, 16, 1, value, PCI_CFG_SPACE_SIZE, false);
}

bool no_pci_devices(void)
{
	struct device *dev = bus_find_device(&pci_bus_type, nullptr, nullptr, device_match_any);
	bool no_devices = (dev == nullptr);

	// bus_find_device returns its result with a reference; it is dropped here because only the
	// existence of a device was asked for.
	put_device(dev);
	return no_devices;
}

} // extern "C"

/* ---- device addition ---- */

static void pci_configure_mps(struct pci_dev *dev)
{
	struct pci_dev *bridge = pci_upstream_bridge(dev);
	int mps, mpss, p_mps, rc;

	if (!pci_is_pcie(dev) || dev->is_virtfn)
		return;

	/* An integrated endpoint has no link to size for. */
	if (pci_pcie_type(dev) == PCI_EXP_TYPE_RC_END) {
		// pcie_mpss is an exponent: 0 stands for 128 bytes and 2 for 512. The peer-to-peer policy
		// takes 128, the size common to all devices.
		if (pcie_bus_config == PCIE_BUS_PEER2PEER)
			mps = 128;
		else
			mps = 128 << dev->pcie_mpss;
		rc = pcie_set_mps(dev, mps);
		if (rc)
			pci_warn(dev, "can't set Max Payload Size to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
				 mps);
		return;
	}

	if (!bridge || !pci_is_pcie(bridge))
		return;

	mps = pcie_get_mps(dev);
	p_mps = pcie_get_mps(bridge);
	if (mps == p_mps)
		return;

	if (pcie_bus_config == PCIE_BUS_TUNE_OFF) {
		pci_warn(dev, "Max Payload Size %d, but upstream %s set to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
			 mps, pci_name(bridge), p_mps);
		return;
	}
	/* The other policies are applied per bus later. */
	if (pcie_bus_config != PCIE_BUS_DEFAULT)
		return;

	mpss = 128 << dev->pcie_mpss;
	// A function that cannot take the payload of its root port pulls the port down: with the port
	// at 256 and the function limited to 128, both end at 128. If the function can take more, say
	// 512, the port stays at 256 and the function is set to 256. Other bridge types are not
	// lowered, as more devices may depend on their setting.
	if (mpss < p_mps && pci_pcie_type(bridge) == PCI_EXP_TYPE_ROOT_PORT) {
		pcie_set_mps(bridge, mpss);
		pci_info(dev, "Upstream bridge's Max Payload Size set to %d (was %d, max %d)\n", mpss, p_mps,
			 128 << bridge->pcie_mpss);
		p_mps = pcie_get_mps(bridge);
	}

	rc = pcie_set_mps(dev, p_mps);
	if (rc) {
		pci_warn(dev, "can't set Max Payload Size to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
			 p_mps);
		return;
	}
	pci_info(dev, "Max Payload Size set to %d (was %d, max %d)\n", p_mps, mps, mpss);
}

static void pci_configure_relaxed_ordering(struct pci_dev *dev)
{
	struct pci_dev *root;

	if (dev->is_virtfn)
		return;
	if (!pcie_relaxed_ordering_enabled(dev))
		return;
	root = pcie_find_root_port(dev);
	if (!root)
		return;
	// The flag sits on the root port, so Relaxed Ordering is switched off at the device for the
	// sake of the far end of its path.
	if (root->dev_flags & PCI_DEV_FLAGS_NO_RELAXED_ORDERING) {
		pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_RELAX_EN, 0);
		pci_info(dev, "Relaxed Ordering disabled because the Root Port didn't support it\n");
	}
}

static void pci_configure_eetlp_prefix(struct pci_dev *dev)
{
	struct pci_dev *bridge;
	int pcie_type;
	u32 cap;

	if (!pci_is_pcie(dev))
		return;
	pcie_capability_read_dword(dev, PCI_EXP_DEVCAP2, &cap);
	if (!(cap & PCI_EXP_DEVCAP2_EE_PREFIX))
		return;
	// End-to-end prefixes need support at each hop. Root ports and integrated endpoints start the
	// chain, and the others inherit it from the bridge above, so one hop without support ends it
	// for whatever lies below. The bridge must therefore be configured before its children.
	pcie_type = pci_pcie_type(dev);
	if (pcie_type == PCI_EXP_TYPE_ROOT_PORT || pcie_type == PCI_EXP_TYPE_RC_END) {
		dev->eetlp_prefix_path = 1;
	} else {
		bridge = pci_upstream_bridge(dev);
		if (bridge && bridge->eetlp_prefix_path)
			dev->eetlp_prefix_path = 1;
	}
}

static void pci_configure_serr(struct pci_dev *dev)
{
	u16 control;

	if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE) {
		/* A bridge forwards system errors from below. */
		pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &control);
		if (!(control & PCI_BRIDGE_CTL_SERR)) {
			control |= PCI_BRIDGE_CTL_SERR;
			pci_write_config_word(dev, PCI_BRIDGE_CONTROL, control);
		}
	}
}

static void pci_configure_rcb(struct pci_dev *dev)
{
	struct pci_dev *rp;
	u16 rp_lnkctl;
	int type;

	if (!pci_is_pcie(dev))
		return;
	type = pci_pcie_type(dev);
	if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM || type == PCI_EXP_TYPE_DOWNSTREAM ||
	    type == PCI_EXP_TYPE_RC_EC)
		return;
	if (dev->is_virtfn)
		return;
	// The Read Completion Boundary follows the root port's, whose completions the device receives.
	// Link Control has other writers, such as ASPM, hence the locked accessor.
	rp = pcie_find_root_port(dev);
	if (!rp)
		return;
	pcie_capability_read_word(rp, PCI_EXP_LNKCTL, &rp_lnkctl);
	pcie_capability_clear_and_set_word_locked(dev, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_RCB,
						  (rp_lnkctl & PCI_EXP_LNKCTL_RCB) ? PCI_EXP_LNKCTL_RCB : 0);
}

extern "C" {

// pci_device_add calls this before the device is registered, so payload size and the other
// link-related settings are in place before a driver can bind and start DMA.
void pci_configure_device(struct pci_dev *dev)
{
	pci_configure_mps(dev);
	pci_configure_extended_tags(dev, nullptr);
	pci_configure_relaxed_ordering(dev);
	pci_configure_ltr(dev);
	pci_configure_aspm_l1ss(dev);
	pci_configure_eetlp_prefix(dev);
	pci_configure_serr(dev);
	pci_configure_rcb(dev);
	pci_acpi_program_hp_params(dev);
}

} // extern "C"

// The order carries dependencies. ARI is settled before SR-IOV, because the numbering of virtual
// functions depends on it, and reset methods come last because they are chosen from capabilities
// found earlier.
static void pci_init_capabilities(struct pci_dev *dev)
{
	pci_ea_init(dev);
	pci_msi_init(dev);
	pci_msix_init(dev);
	pci_allocate_cap_save_buffers(dev);
	pci_pm_init(dev);
	pci_vpd_init(dev);
	pci_configure_ari(dev);
	pci_iov_init(dev);
	pci_ats_init(dev);
	pci_pri_init(dev);
	pci_pasid_init(dev);
	pci_acs_init(dev);
	pci_ptm_init(dev);
	pci_aer_init(dev);
	pci_dpc_init(dev);
	pci_rcec_init(dev);
	pci_doe_init(dev);
	pcie_report_downtraining(dev);
	pci_init_reset_methods(dev);
}

// The most specific source wins: a domain already set on the device, then one looked up for it,
// then that of its bus. It runs after pcibios_device_add, so a domain set there is respected.
static struct irq_domain *pci_dev_msi_domain(struct pci_dev *dev)
{
	struct irq_domain *d = dev_get_msi_domain(&dev->dev);

	if (d)
		return d;
	d = pci_msi_get_device_domain(dev);
	if (d)
		return d;
	return dev_get_msi_domain(&dev->bus->dev);
}

extern "C" {

// From device_initialize on the record is reference counted and freed through pci_release_dev; it
// must no longer be released with kfree.
void pci_device_add(struct pci_dev *dev, struct pci_bus *bus)
{
	int ret;

	pci_configure_device(dev);

	device_initialize(&dev->dev);
	dev->dev.release = pci_release_dev;
	set_dev_node(&dev->dev, pcibus_to_node(bus));
	dev->dev.dma_mask = &dev->dma_mask;
	dev->dev.coherent_dma_mask = 0xffffffffull;
	/* Until the device core's DMA parameters: the limits stay with the
	 * PCI device, where no mapping reads them. */
	dev->dma_parms.max_segment_size = 65536;
	dev->dma_parms.segment_boundary_mask = 0xffffffffull;

	pcie_failed_link_retrain(dev);
	// Header fixups run before the capabilities are set up, so what they correct is what the
	// capability code sees.
	pci_fixup_device(pci_fixup_header, dev);
	pci_reassigndev_resource_alignment(dev);
	dev->state_saved = false;
	pci_init_capabilities(dev);

	down_write(&pci_bus_sem);
	list_add_tail(&dev->bus_list, &bus->devices);
	up_write(&pci_bus_sem);

	ret = pcibios_device_add(dev);
	WARN_ON(ret < 0);

	dev_set_msi_domain(&dev->dev, pci_dev_msi_domain(dev));

	/* Drivers bind once the device is added to the bus. */
	dev->match_driver = false;
	ret = device_add(&dev->dev);
	WARN_ON(ret < 0);
}

// The returned pointer carries no reference of its own. For a known device the one from
// pci_get_slot is dropped at once, so the result stays valid only while removal is kept out.
struct pci_dev *pci_scan_single_device(struct pci_bus *bus, int devfn)
{
	struct pci_dev *dev;
	u32 l;

	dev = pci_get_slot(bus, (unsigned int)devfn);
	if (dev) {
		pci_dev_put(dev);
		return dev;
	}

	if (!pci_bus_read_dev_vendor_id(bus, devfn, &l, 60 * 1000))
		return nullptr;

	dev = pci_alloc_dev(bus);
	if (!dev)
		return nullptr;
	dev->devfn = (unsigned int)devfn;
	dev->vendor = (unsigned short)(l & 0xffff);
	dev->device = (unsigned short)((l >> 16) & 0xffff);

	// The embedded device is not initialised yet, so the record is undone by hand: first the bus
	// reference from pci_alloc_dev, then the memory.
	if (pci_setup_device(dev)) {
		pci_bus_put(dev->bus);
		kfree(dev);
		return nullptr;
	}
	pci_device_add(dev, bus);
	return dev;
}

} // extern "C"

/* ---- slots ---- */

static int next_ari_fn(struct pci_bus *bus, struct pci_dev *dev, int fn)
{
	int pos;
	u16 cap = 0;
	unsigned int next_fn;

	// The link to the next function is stored in the function itself, so a missing one ends the
	// chain. A next number of 0 marks the end and fails the comparison below; function 0 naming 8
	// continues at 8.
	if (!dev)
		return -ENODEV;
	pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI);
	if (!pos)
		return -ENODEV;
	pci_read_config_word(dev, pos + PCI_ARI_CAP, &cap);
	next_fn = PCI_ARI_CAP_NFN(cap);
	/* A next function at or below this one is a malformed list. */
	if (next_fn <= (unsigned int)fn)
		return -ENODEV;
	return (int)next_fn;
}

static int next_fn(struct pci_bus *bus, struct pci_dev *dev, int fn)
{
	if (pci_ari_enabled(bus))
		return next_ari_fn(bus, dev, fn);
	// Without ARI a device has functions 0 to 7. A gap does not end the search: if function 1 of a
	// multi-function device is missing, function 2 is still tried.
	if (fn >= 7)
		return -ENODEV;
	/* Only function 0 tells whether more follow. */
	if (dev && !dev->multifunction)
		return -ENODEV;
	return fn + 1;
}

/* Behind a root or downstream port only device 0 exists. */
static bool only_one_child(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;

	if (pci_has_flag(PCI_SCAN_ALL_PCIE_DEVS))
		return false;
	if (bridge && pci_is_pcie(bridge)) {
		int type = pci_pcie_type(bridge);

		// The last type leads from a conventional bus to PCI Express, so the bus behind it is a
		// link as well.
		if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM ||
		    type == PCI_EXP_TYPE_PCIE_BRIDGE)
			return true;
	}
	return false;
}

extern "C" {

// devfn is that of function 0. The result counts functions not yet added, so scanning a known slot
// again gives 0.
int pci_scan_slot(struct pci_bus *bus, int devfn)
{
	struct pci_dev *dev;
	int fn = 0, nr = 0;

	if (only_one_child(bus) && (devfn > 0))
		return 0;

	do {
		dev = pci_scan_single_device(bus, devfn + fn);
		if (dev) {
			if (!pci_dev_is_added(dev))
				nr++;
			// A function above 0 proves the device is multi-function even if its own header does
			// not say so; next_fn then keeps looking.
			if (fn > 0)
				dev->multifunction = 1;
		} else if (fn == 0) {
			/* Function 0 missing: the device is absent. */
			break;
		}
		fn = next_fn(bus, dev, fn);
	} while (fn >= 0);

	// A link has two ends, so its ASPM state is set up only once something new was found below the
	// bridge.
	if (bus->self && nr)
		pcie_aspm_init_link_state(bus->self);
	return nr;
}

/* ---- behind a bridge ---- */

int pci_scan_bridge_extend(struct pci_bus *bus, struct pci_dev *dev, int max, unsigned int available_buses,
			   int pass)
{
	struct pci_bus *child;
	int is_cardbus = (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS);
	u32 buses, i, j = 0;
	u16 bctl;
	u8 primary, secondary, subordinate;
	int broken = 0;
	bool fixed_buses;
	u8 fixed_sec, fixed_sub;
	int next_busnr;

	// The bus behind a suspended bridge cannot be reached; the reference is held until the common
	// exit.
	pm_runtime_get_sync(&dev->dev);

	// From the low byte up the dword holds the primary, secondary and subordinate bus and the
	// latency timer: 0x00050201 means primary 1, secondary 2 and subordinate 5.
	pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
	primary = (u8)(buses & 0xff);
	secondary = (u8)((buses >> 8) & 0xff);
	subordinate = (u8)((buses >> 16) & 0xff);

	pci_dbg(dev, "scanning [bus %02x-%02x] behind bridge, pass %d\n", secondary, subordinate, pass);

	// A primary number stuck at 0 would fail the check below and discard good firmware numbers, so
	// the actual bus number stands in for it.
	if (!primary && (primary != bus->number) && secondary && subordinate) {
		pci_warn(dev, "Primary bus is hard wired to 0\n");
		primary = bus->number;
	}

	/* Numbers that cannot be right are replaced. */
	if (!pass && (primary != bus->number || secondary <= bus->number || secondary > subordinate)) {
		pci_info(dev, "bridge configuration invalid ([bus %02x-%02x]), reconfiguring\n", secondary,
			 subordinate);
		broken = 1;
	}

	/* No master aborts escalate while the bus is probed. */
	pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT);

	if ((secondary || subordinate) && !pcibios_assign_all_busses() && !is_cardbus && !broken) {
		unsigned int cmax, buses_avail;

		/* The firmware numbered this bridge: keep its numbers. */
		if (pass)
			goto out;

		// On a rescan the bus exists already and is only scanned again.
		child = pci_find_bus(pci_domain_nr(bus), secondary);
		if (!child) {
			child = pci_add_new_bus(bus, dev, secondary);
			if (!child)
				goto out;
			child->primary = primary;
			pci_bus_insert_busn_res(child, secondary, subordinate);
			child->bridge_ctl = bctl;
		}

		// The child's own number is not counted: a firmware range of 2 to 5 leaves 3 for the buses
		// below it.
		buses_avail = subordinate - secondary;
		cmax = pci_scan_child_bus_extend(child, buses_avail);
		if (cmax > subordinate)
			pci_warn(dev, "bridge has subordinate %02x but max busn %02x\n", subordinate, cmax);
		if (subordinate > max)
			max = subordinate;
	} else {
		/* Numbers are assigned in the second pass; until then the
		 * bridge forwards no configuration cycles. */
		if (!pass) {
			// broken is worked out in pass 0 only. Zeroing the three numbers here is what leads
			// pass 1 into this branch again, since secondary and subordinate then read 0. It also
			// keeps overlapping ranges of two bridges from clashing meanwhile.
			if (pcibios_assign_all_busses() || broken || is_cardbus)
				pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses & 0xff000000);
			goto out;
		}

		// Error bits in the status register are cleared by writing ones.
		pci_write_config_word(dev, PCI_STATUS, 0xffff);

		/* Numbers an Enhanced Allocation capability fixes. */
		fixed_buses = false;
		fixed_sec = fixed_sub = 0;
		if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE) {
			int ea = pci_find_capability(dev, PCI_CAP_ID_EA);

			if (ea) {
				u32 dw;

				pci_read_config_dword(dev, ea + PCI_EA_FIRST_ENT_BRIDGE, &dw);
				fixed_sec = (u8)(dw & PCI_EA_SEC_BUS_MASK);
				fixed_sub = (u8)((dw & PCI_EA_SUB_BUS_MASK) >> PCI_EA_SUB_BUS_SHIFT);
				// Fixed numbers count only if the secondary is nonzero and the range is not
				// reversed.
				fixed_buses = fixed_sec && fixed_sub >= fixed_sec;
			}
		}
		next_busnr = fixed_buses ? fixed_sec : max + 1;

		child = pci_find_bus(pci_domain_nr(bus), next_busnr);
		if (!child) {
			child = pci_add_new_bus(bus, dev, next_busnr);
			if (!child)
				goto out;
			pci_bus_insert_busn_res(child, next_busnr, (int)bus->busn_res.end);
		}
		max++;
		if (available_buses)
			available_buses--;

		// How many numbers the child needs is not known yet, so a new child runs to the end of its
		// parent's range. The bridge gets the same wide range, or configuration cycles would not
		// reach buses numbered during the scan; the end is pulled in afterwards.
		buses = (buses & 0xff000000) | ((unsigned int)(child->primary) << 0) |
			((unsigned int)(child->busn_res.start) << 8) | ((unsigned int)(child->busn_res.end) << 16);
		if (is_cardbus)
			buses = (buses & 0x00ffffff) | ((u32)CARDBUS_LATENCY_TIMER << 24);
		pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);

		if (!is_cardbus) {
			child->bridge_ctl = bctl;
			max = (int)pci_scan_child_bus_extend(child, available_buses);
		} else {
			/* A few numbers are kept for the cards behind, as far as
			 * the buses above allow. */
			for (i = 0; i < CARDBUS_RESERVE_BUSNR; i++) {
				struct pci_bus *parent = bus;

				// With max 4 and a parent ending at 6, i = 2 is the first to hit the limit; it is
				// halved to 1, and max becomes 5, leaving a number for a neighbour. Without a
				// limit or an existing bus in the way all three numbers are kept.
				if (pci_find_bus(pci_domain_nr(bus), max + (int)i + 1))
					break;
				while (parent->parent) {
					if (!pcibios_assign_all_busses() && (parent->busn_res.end > (resource_size_t)max) &&
					    (parent->busn_res.end <= (resource_size_t)max + i)) {
						j = 1;
					}
					parent = parent->parent;
				}
				if (j) {
					i /= 2;
					break;
				}
			}
			max += (int)i;
		}

		if (fixed_buses)
			max = fixed_sub;
		// Now the highest number in use is known, both the resource and the bridge register shrink
		// to it.
		pci_bus_update_busn_res_end(child, max);
		pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, (u8)max);
	}

	sprintf(child->name, (is_cardbus ? "PCI CardBus %04x:%02x" : "PCI Bus %04x:%02x"), pci_domain_nr(bus),
		child->number);

	/* The child's numbers must fit every bus above it. */
	while (bus->parent) {
		if ((child->busn_res.end > bus->busn_res.end) || (child->number > bus->busn_res.end) ||
		    (child->number < bus->number) || (child->busn_res.end < bus->number)) {
			// Only reported: the child bus stays as it is, and the climb stops at the first bus it
			// does not fit.
			dev_info(&dev->dev, "devices behind bridge are unusable because %pR cannot be assigned for them\n",
				 &child->busn_res);
			break;
		}
		bus = bus->parent;
	}

out:
	// Probing absent devices leaves error bits behind. They are cleared before the original Bridge
	// Control value comes back, and the early exits pass here too, so the register and the power
	// reference are restored for them as well.
	pci_write_config_word(dev, PCI_SEC_STATUS, 0xffff);
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl);
	pm_runtime_put(&dev->dev);
	return max;
}

int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass)
{
	return pci_scan_bridge_extend(bus, dev, max, 0, pass);
}

unsigned int pci_scan_child_bus_extend(struct pci_bus *bus, unsigned int available_buses)
{
	// available_buses is the budget of numbers beyond the bus's own that hot-plug bridges may
	// share; it is 0 for a plain scan. used_buses keeps account of what has been taken from it.
	unsigned int used_buses, normal_bridges = 0, hotplug_bridges = 0;
	unsigned int start = (unsigned int)bus->busn_res.start;
	unsigned int devfn, cmax, max = start;
	struct pci_dev *dev;

	dev_dbg(&bus->dev, "scanning bus\n");

	// The function number fills the low three bits of devfn, so steps of 8 visit function 0 of
	// each of the 32 devices.
	for (devfn = 0; devfn < 256; devfn += 8)
		pci_scan_slot(bus, (int)devfn);

	// Virtual functions can spill onto further bus numbers; these are set aside before any bridge
	// gets one.
	used_buses = (unsigned int)pci_iov_bus_range(bus);
	max += used_buses;

	if (!bus->is_added) {
		dev_dbg(&bus->dev, "fixups for bus\n");
		pcibios_fixup_bus(bus);
		bus->is_added = 1;
	}

	for_each_pci_bridge(dev, bus) {
		if (dev->is_hotplug_bridge)
			hotplug_bridges++;
		else
			normal_bridges++;
	}

	/* Bridges the firmware configured first, then the others. */
	for_each_pci_bridge(dev, bus) {
		cmax = max;
		max = (unsigned int)pci_scan_bridge_extend(bus, dev, (int)max, 0, 0);
		// Each bridge is charged one number in advance, even if it gets it only in the second
		// pass, and just the excess is added. A configured bridge that moves max from 1 to 4 costs
		// 1 + 2 = 3.
		used_buses++;
		if (max - cmax > 1)
			used_buses += max - cmax - 1;
	}

	for_each_pci_bridge(dev, bus) {
		unsigned int buses = 0;

		if (!hotplug_bridges && normal_bridges == 1) {
			/* An upstream port takes the whole budget. */
			buses = available_buses;
		} else if (dev->is_hotplug_bridge) {
			buses = available_buses / hotplug_bridges;
			// The + 1 gives back the number this bridge was already charged. With a budget of 10,
			// two hot-plug bridges and 2 used, the share is 5 and the limit 9, so 5 are passed on.
			buses = min(buses, available_buses - used_buses + 1);
		}
		cmax = max;
		max = (unsigned int)pci_scan_bridge_extend(bus, dev, (int)cmax, buses, 1);
		if (max - cmax > 1)
			used_buses += max - cmax - 1;
	}

	/* A hot-plug bridge keeps room for what may come. */
	if (bus->self && bus->self->is_hotplug_bridge) {
		// The larger of budget and minimum size is kept, less the bus itself. With
		// pci_hotplug_bus_size 8, no budget and start 3, max is raised to 10, giving buses 3 to
		// 10, unless the range of this bus ends earlier.
		used_buses = max_t(unsigned int, available_buses, pci_hotplug_bus_size - 1);
		if (max - start < used_buses) {
			max = start + used_buses;
			if (max > bus->busn_res.end)
				max = (unsigned int)bus->busn_res.end;
			dev_dbg(&bus->dev, "%pR extended by %#02x\n", &bus->busn_res, max - start);
		}
	}

	dev_dbg(&bus->dev, "bus scan returning with max=%02x\n", max);
	return max;
}

unsigned int pci_scan_child_bus(struct pci_bus *bus) { return pci_scan_child_bus_extend(bus, 0); }

/* ---- root buses ---- */

int pci_scan_root_bus_bridge(struct pci_host_bridge *bridge)
{
	struct resource_entry *window;
	bool found = false;
	struct pci_bus *b;
	int max, bus, ret;

	if (!bridge)
		return -EINVAL;

	// The first bus window names the root bus number, and must be read before registration, which
	// creates the bus.
	list_for_each_entry(window, &bridge->windows, node)
		if (window->res->flags & IORES_F_BUS) {
			bridge->busnr = (int)window->res->start;
			found = true;
			break;
		}

	ret = pci_register_host_bridge(bridge);
	if (ret < 0)
		return ret;

	b = bridge->bus;
	bus = bridge->busnr;
	// Without a bus window the scan may use numbers up to 255; afterwards the range is cut to the
	// highest one found.
	if (!found) {
		dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bus);
		pci_bus_insert_busn_res(b, bus, 255);
	}

	max = (int)pci_scan_child_bus(b);
	if (!found)
		pci_bus_update_busn_res_end(b, max);
	return 0;
}

struct pci_bus *pci_scan_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
				  struct list_head *resources)
{
	struct resource_entry *window;
	bool found = false;
	struct pci_bus *b;
	int max;

	list_for_each_entry(window, resources, node)
		if (window->res->flags & IORES_F_BUS) {
			found = true;
			break;
		}

	b = pci_create_root_bus(parent, bus, ops, sysdata, resources);
	if (!b)
		return nullptr;

	if (!found) {
		dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bus);
		pci_bus_insert_busn_res(b, bus, 255);
	}

	max = (int)pci_scan_child_bus(b);
	if (!found)
		pci_bus_update_busn_res_end(b, max);
	return b;
}

struct pci_bus *pci_scan_bus(int bus, struct pci_ops *ops, void *sysdata)
{
	LIST_HEAD(resources);
	struct pci_bus *b;

	pci_add_resource(&resources, &ioport_resource);
	pci_add_resource(&resources, &iomem_resource);
	pci_add_resource(&resources, &busn_resource);
	b = pci_create_root_bus(nullptr, bus, ops, sysdata, &resources);
	if (b) {
		pci_scan_child_bus(b);
	} else {
		// After a failure the entries still belong to this list and would leak; after success the
		// host bridge has taken them over.
		pci_free_resource_list(&resources);
	}
	return b;
}

/* ---- breadth-first order ---- */

int pci_sort_bf_cmp(const struct device *d_a, const struct device *d_b)
{
	const struct pci_dev *a = to_pci_dev(d_a);
	const struct pci_dev *b = to_pci_dev(d_b);

	// Domain comes first, then bus number, then devfn, so 0000:00:1f.0 sorts before 0000:01:00.0.
	if (pci_domain_nr(a->bus) < pci_domain_nr(b->bus))
		return -1;
	if (pci_domain_nr(a->bus) > pci_domain_nr(b->bus))
		return 1;
	if (a->bus->number < b->bus->number)
		return -1;
	if (a->bus->number > b->bus->number)
		return 1;
	if (a->devfn < b->devfn)
		return -1;
	if (a->devfn > b->devfn)
		return 1;
	return 0;
}

void pci_sort_breadthfirst(void) { bus_sort_breadthfirst(&pci_bus_type, &pci_sort_bf_cmp); }

/* ---- stopping ---- */

void pci_stop_bus_device(struct pci_dev *dev)
{
	struct pci_bus *bus = dev->subordinate;
	struct pci_dev *child, *tmp;

	if (bus) {
		// The subtree goes first, so no driver below outlives that of its bridge. Stopping a
		// physical function can take its virtual functions off the list; walking backwards meets
		// those first.
		list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list)
			pci_stop_bus_device(child);
	}

	// Done even for a device never added: the poll list holds an uncounted pointer, so a polled
	// device must leave it before the record goes away.
	pci_pme_active(dev, false);
	if (pci_dev_is_added(dev)) {
		device_release_driver(&dev->dev);
		pci_proc_detach_device(dev);
		pci_remove_sysfs_dev_files(dev);
		// With the bit cleared a repeated stop skips the steps above.
		clear_bit(PCI_DEV_ADDED, &dev->priv_flags);
	}
}

void pci_stop_and_remove_bus_device(struct pci_dev *dev)
{
	pci_stop_bus_device(dev);
	pci_remove_bus_device(dev);
}

// For callers that do not hold the rescan lock; one that does must use the plain variant, or it
// would deadlock on itself.
void pci_stop_and_remove_bus_device_locked(struct pci_dev *dev)
{
	pci_lock_rescan_remove();
	pci_stop_and_remove_bus_device(dev);
	pci_unlock_rescan_remove();
}

void pci_stop_root_bus(struct pci_bus *bus)
{
	struct pci_dev *child, *tmp;
	struct pci_host_bridge *host_bridge;

	if (!pci_is_root_bus(bus))
		return;
	host_bridge = to_pci_host_bridge(bus->bridge);
	list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list)
		pci_stop_bus_device(child);
	// The host bridge's driver goes last, because stopping the devices still needs access to them.
	// The devices stay listed, as nothing is removed here.
	device_release_driver(&host_bridge->dev);
}

} // extern "C"
