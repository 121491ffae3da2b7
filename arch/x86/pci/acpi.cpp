// x86 host bridges described by ACPI: the platform PCI init hook that hands
// interrupt routing to ACPI, the boot-time choice of trusting _CRS windows
// and clipping them by E820, and the creation of a root bus for each ACPI
// root bridge with its ECAM window from _CBA.
#include <arch/pci_x86.h>
#include <arch/x86_init.h>
#include <korvu/dmi.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/numa.h>
#include <korvu/nodemask.h>
#include <korvu/pci-acpi.h>
#include <korvu/printk.h>
#include <korvu/property.h>
#include <korvu/err.h>
#include <korvu/slab.h>

extern "C" {

bool pci_use_crs = true;
bool pci_use_e820 = true;
bool pci_ignore_seg;

} // extern "C"

/* The x86 variant of a root bridge's information. */
struct pci_root_info_acpi {
	struct acpi_pci_root_info common;
	struct pci_sysdata sd;
	bool mcfg_added;
	u8 start_bus;
	u8 end_bus;
};

extern "C" {

int set_use_crs(const struct dmi_system_id *id)
{
	pci_use_crs = true;
	return 0;
}

int set_nouse_crs(const struct dmi_system_id *id)
{
	pci_use_crs = false;
	return 0;
}

int set_ignore_seg(const struct dmi_system_id *id)
{
	pr_info("PCI: %s detected: ignoring ACPI _SEG\n", id->ident);
	pci_ignore_seg = true;
	return 0;
}

int set_no_e820(const struct dmi_system_id *id)
{
	pr_info("PCI: %s detected: not clipping E820 regions from _CRS\n", id->ident);
	pci_use_e820 = false;
	return 0;
}

} // extern "C"

static const struct dmi_system_id pci_crs_quirks[] __initconst = {
	{ .callback = set_use_crs, .ident = "IBM System x3800",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "IBM"), DMI_MATCH(DMI_PRODUCT_NAME, "x3800") }, .driver_data = nullptr },
	{ .callback = set_use_crs, .ident = "ASRock ALiveSATA2-GLAN",
	  .matches = { DMI_MATCH(DMI_PRODUCT_NAME, "ALiveSATA2-GLAN") }, .driver_data = nullptr },
	{ .callback = set_use_crs, .ident = "ASUS M2V-MX SE",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."), DMI_MATCH(DMI_BOARD_NAME, "M2V-MX SE"),
		       DMI_MATCH(DMI_BIOS_VENDOR, "American Megatrends Inc.") },
	  .driver_data = nullptr },
	{ .callback = set_use_crs, .ident = "MSI MS-7253",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "MICRO-STAR INTERNATIONAL CO., LTD"),
		       DMI_MATCH(DMI_BOARD_NAME, "MS-7253"), DMI_MATCH(DMI_BIOS_VENDOR, "Phoenix Technologies, LTD") },
	  .driver_data = nullptr },
	{ .callback = set_use_crs, .ident = "Foxconn K8M890-8237A",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "Foxconn"), DMI_MATCH(DMI_BOARD_NAME, "K8M890-8237A"),
		       DMI_MATCH(DMI_BIOS_VENDOR, "Phoenix Technologies, LTD") },
	  .driver_data = nullptr },
	{ .callback = set_nouse_crs, .ident = "Dell Studio 1557",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Studio 1557"),
		       DMI_MATCH(DMI_BIOS_VERSION, "A09") },
	  .driver_data = nullptr },
	{ .callback = set_nouse_crs, .ident = "Thinkpad SL510",
	  .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "LENOVO"), DMI_MATCH(DMI_BOARD_NAME, "2847DFG"),
		       DMI_MATCH(DMI_BIOS_VERSION, "6JET85WW (1.43 )") },
	  .driver_data = nullptr },
	{ .callback = set_nouse_crs, .ident = "Supermicro X8DTH",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Supermicro"), DMI_MATCH(DMI_PRODUCT_NAME, "X8DTH-i/6/iF/6F"),
		       DMI_MATCH(DMI_BIOS_VERSION, "2.0a") },
	  .driver_data = nullptr },
	{ .callback = set_ignore_seg, .ident = "HP xw9300",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP xw9300 Workstation") },
	  .driver_data = nullptr },
	{ .callback = set_no_e820, .ident = "Lenovo *IIL* product version",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "LENOVO"), DMI_MATCH(DMI_PRODUCT_VERSION, "IIL") },
	  .driver_data = nullptr },
	{ .callback = set_no_e820, .ident = "Acer Spin 5 (SP513-54N)",
	  .matches = { DMI_MATCH(DMI_SYS_VENDOR, "Acer"), DMI_MATCH(DMI_PRODUCT_NAME, "Spin SP513-54N") },
	  .driver_data = nullptr },
	{ .callback = set_no_e820, .ident = "Clevo X170KM-G Barebone",
	  .matches = { DMI_MATCH(DMI_BOARD_NAME, "X170KM-G") }, .driver_data = nullptr },
	{},
};

extern "C" {

void __init pci_acpi_crs_quirks(void)
{
	int year = dmi_get_bios_year();

	if (year >= 0 && year <= 2007 && iomem_resource.end <= 0xffffffff)
		pci_use_crs = false;
	if (year > 2022)
		pci_use_e820 = false;

	dmi_check_system(pci_crs_quirks);

	if (pci_probe & PCI_ROOT_NO_CRS)
		pci_use_crs = false;
	else if (pci_probe & PCI_USE__CRS)
		pci_use_crs = true;
	pr_info("PCI: %s host bridge windows from ACPI; if necessary, use \"pci=%s\" and report a bug\n",
		pci_use_crs ? "Using" : "Ignoring", pci_use_crs ? "nocrs" : "use_crs");

	if (pci_probe & PCI_NO_E820)
		pci_use_e820 = false;
	else if (pci_probe & PCI_USE_E820)
		pci_use_e820 = true;
	pr_info("PCI: %s E820 reservations for host bridge windows\n", pci_use_e820 ? "Using" : "Ignoring");
	if (pci_probe & (PCI_NO_E820 | PCI_USE_E820))
		pr_info("PCI: Please notify the Korvu developers of this machine's DMI identification so that future releases choose this setting by themselves\n");
}

static void __init pcibios_irq_init_noop(void) {}

int __init pci_acpi_init(void)
{
	struct pci_dev *dev = nullptr;

	if (acpi_noirq)
		return -ENODEV;

	pr_info("PCI: Using ACPI for IRQ routing\n");
	acpi_irq_penalty_init();
	pcibios_enable_irq = acpi_pci_irq_enable;
	pcibios_disable_irq = acpi_pci_irq_disable;
	x86_init.pci.init_irq = pcibios_irq_init_noop;

	if (pci_routeirq) {
		pr_info("PCI: Routing PCI interrupts for all devices because \"pci=routeirq\" specified\n");
		for_each_pci_dev(dev)
			acpi_pci_irq_enable(dev);
	}
	return 0;
}

} // extern "C"

/* The segment check after ECAM could not be set up for a bridge. */
static int check_segment(u16 seg, struct device *dev, const char *estr)
{
	if (seg) {
		dev_err(dev, "%s can't access configuration space under this host bridge\n", estr);
		return -EIO;
	}
	/* Segment 0 is still reachable through the port method. */
	dev_warn(dev, "%s can't access extended configuration space under this bridge\n", estr);
	return 0;
}

static int pci_acpi_root_init_info(struct acpi_pci_root_info *ci)
{
	struct pci_root_info_acpi *info = container_of(ci, struct pci_root_info_acpi, common);
	struct acpi_pci_root *root = ci->root;
	struct device *dev = &ci->bridge->dev;
	int result;

	info->start_bus = (u8)root->secondary.start;
	info->end_bus = (u8)root->secondary.end;
	info->mcfg_added = false;
	dev_dbg(dev, "%s(%04x %pR ECAM %pa)\n", __func__, root->segment, &root->secondary, &root->mcfg_addr);

	/* Another method already serves extended registers. */
	if (raw_pci_ext_ops && raw_pci_ext_ops != &pci_mmcfg)
		return 0;

	if (!(pci_probe & PCI_PROBE_MMCONF))
		return check_segment(root->segment, dev, "MMCONFIG is disabled,");

	result = pci_mmconfig_insert(dev, root->segment, info->start_bus, info->end_bus, root->mcfg_addr);
	if (result == 0) {
		if (raw_pci_ext_ops == nullptr)
			raw_pci_ext_ops = &pci_mmcfg;
		info->mcfg_added = true;
	} else if (result != -EEXIST) {
		return check_segment(root->segment, dev, "fail to add MMCONFIG information,");
	}
	return 0;
}

static void pci_acpi_root_release_info(struct acpi_pci_root_info *ci)
{
	struct pci_root_info_acpi *info = container_of(ci, struct pci_root_info_acpi, common);

	if (info->mcfg_added) {
		pci_mmconfig_delete(ci->root->segment, info->start_bus, info->end_bus);
		info->mcfg_added = false;
	}
	kfree(info);
}

static int pci_acpi_root_prepare_resources(struct acpi_pci_root_info *ci)
{
	struct resource_entry *entry, *tmp;
	int status = acpi_pci_probe_root_resources(ci);

	if (pci_use_crs) {
		/* The configuration ports are never a bridge window. */
		list_for_each_entry_safe(entry, tmp, &ci->resources, node) {
			struct resource *res = entry->res;

			if ((res->flags & IORES_F_IO) && res->start == 0xcf8 && res->end == 0xcff) {
				list_del(&entry->node);
				kfree(entry);
			}
		}
		return status;
	}

	list_for_each_entry_safe(entry, tmp, &ci->resources, node) {
		dev_printk(KERN_DEBUG, &ci->bridge->dev, "host bridge window %pR (ignored)\n", entry->res);
		list_del(&entry->node);
		kfree(entry);
	}
	x86_pci_root_bus_resources((int)ci->root->secondary.start, &ci->resources);
	return 0;
}

static struct acpi_pci_root_ops acpi_pci_root_ops = {
	.pci_ops = &pci_root_ops,
	.init_info = pci_acpi_root_init_info,
	.release_info = pci_acpi_root_release_info,
	.prepare_resources = pci_acpi_root_prepare_resources,
};

extern "C" {

struct pci_bus *pci_acpi_scan_root(struct acpi_pci_root *root)
{
	struct acpi_device *device = root->device;
	struct pci_root_info_acpi *info;
	int domain = root->segment;
	int busnum = (int)root->secondary.start;
	int node = acpi_get_node(device->handle);
	struct pci_bus *bus;

	if (node == NUMA_NO_NODE) {
		node = x86_pci_root_bus_node(busnum);
		if (node != 0 && node != NUMA_NO_NODE)
			dev_info(&device->dev, "[Firmware Bug]: no _PXM; falling back to node %d from hardware (may be inconsistent with ACPI node numbers)\n",
				 node);
	}
	if (node != NUMA_NO_NODE && !node_online(node))
		node = NUMA_NO_NODE;

	if (pci_ignore_seg)
		root->segment = domain = 0;
	if (domain && !pci_domains_supported) {
		pr_warn("PCI: pci_bus %04x:%02x: ignored (multiple domains not supported)\n", domain, busnum);
		return nullptr;
	}

	bus = pci_find_bus(domain, busnum);
	if (bus) {
		/* The bus exists already (a peer scan found it): refresh its
		 * platform data. */
		struct pci_sysdata sd = { .domain = domain, .node = node, .companion = device, .iommu = nullptr,
					  .fwnode = nullptr };

		memcpy(bus->sysdata, &sd, sizeof(sd));
	} else {
		info = (struct pci_root_info_acpi *)kzalloc(sizeof(*info), GFP_KERNEL);
		if (!info) {
			dev_err(&device->dev, "pci_bus %04x:%02x: ignored (out of memory)\n", domain, busnum);
			return nullptr;
		}
		info->sd.domain = domain;
		info->sd.node = node;
		info->sd.companion = device;
		bus = acpi_pci_root_create(root, &acpi_pci_root_ops, &info->common, &info->sd);
	}

	if (bus) {
		struct pci_bus *child;

		list_for_each_entry(child, &bus->children, node)
			pcie_bus_configure_settings(child);
	}
	return bus;
}

} // extern "C"

/* ---- devices behind tunnelled links ---- */

static bool pcie_has_usb4_host_interface(struct pci_dev *pdev)
{
	static const unsigned short tunnel_root_ports[] = {
		0x8a1d, 0x8a1f, 0x8a21, 0x8a23, 0x9a23, 0x9a25, 0x9a27, 0x9a29, 0x9a2b, 0x9a2d, 0x9a2f, 0x9a31,
	};
	struct fwnode_handle *fwnode;

	fwnode = fwnode_find_reference(dev_fwnode(&pdev->dev), "usb4-host-interface", 0);
	if (!IS_ERR_OR_NULL(fwnode)) {
		fwnode_handle_put(fwnode);
		return true;
	}
	/* Root ports of integrated Thunderbolt controllers without the
	 * property. */
	if (pdev->vendor == PCI_VENDOR_ID_INTEL) {
		for (unsigned short id : tunnel_root_ports)
			if (pdev->device == id)
				return true;
	}
	return false;
}

/* Part of a discrete switch directly below the root port. */
static bool pcie_switch_directly_under(struct pci_dev *root, struct pci_dev *pdev)
{
	struct pci_dev *parent = pci_upstream_bridge(pdev);

	if (!pci_is_pcie(pdev))
		return false;
	switch (pci_pcie_type(pdev)) {
	case PCI_EXP_TYPE_UPSTREAM:
		return parent == root;
	case PCI_EXP_TYPE_DOWNSTREAM:
		if (parent && pci_is_pcie(parent) && pci_pcie_type(parent) == PCI_EXP_TYPE_UPSTREAM)
			return pci_upstream_bridge(parent) == root;
		return false;
	case PCI_EXP_TYPE_ENDPOINT:
		if (parent && pci_is_pcie(parent) && pci_pcie_type(parent) == PCI_EXP_TYPE_DOWNSTREAM) {
			struct pci_dev *up = pci_upstream_bridge(parent);

			return up && pci_is_pcie(up) && pci_pcie_type(up) == PCI_EXP_TYPE_UPSTREAM &&
			       pci_upstream_bridge(up) == root;
		}
		return false;
	}
	return false;
}

extern "C" bool arch_pci_dev_is_removable(struct pci_dev *pdev)
{
	struct pci_dev *parent, *root;

	pdev = pci_physfn(pdev);
	parent = pci_upstream_bridge(pdev);
	if (!parent)
		return false;
	root = pcie_find_root_port(pdev);
	if (!root)
		return false;
	/* Internal ports lead to fixed devices. */
	if (!root->external_facing)
		return false;
	if (pcie_has_usb4_host_interface(parent))
		return true;
	/* A discrete switch in the device, not a tunnel. */
	if (pcie_switch_directly_under(root, pdev))
		return false;
	return true;
}
