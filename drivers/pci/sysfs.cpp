// The files of a PCI device's sysfs directory (identity, interrupt, DMA
// and NUMA facts, power state, enable and MSI switches, configuration
// space, ROM, the per-BAR files, PCI Express link facts, removal and
// rescan) and of a bus's directory in the "pci_bus" class.
//
// Stores that change binding run under the device lock; rescans and
// removals under the global rescan-and-remove lock. Reads of
// configuration space hold the device resumed only for the access.
#include <korvu/bitops.h>
#include <korvu/capability.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/io.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/mm.h>
#include <korvu/nodemask.h>
#include <korvu/panic.h>
#include <korvu/pm_runtime.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/sysfs.h>
#include <korvu/topology.h>
#include <uapi/korvu/fs.h>

#include "pci.h"

extern "C" {
// Doubles as the gate for the per-BAR files: while it is 0, pci_create_sysfs_dev_files() refuses
// with -EACCES and pci_remove_sysfs_dev_files() does nothing. pci_sysfs_init() sets it to 1 and
// nothing here clears it again.
int sysfs_initialized;
}

namespace {

struct pci_dev *kobj_to_pci_dev(struct kobject *kobj) { return to_pci_dev(kobj_to_dev(kobj)); }

/* The number of the highest set bit, from 1; 0 for an empty mask. */
int mask_bits(u64 mask) { return fls64(mask); }

} // namespace

/* ---- identity ---- */

#define pci_config_attr(field, format_string)                                                        \
	static ssize_t field##_show(struct device *dev, struct device_attribute *attr, char *buf)      \
	{                                                                                             \
		struct pci_dev *pdev = to_pci_dev(dev);                                               \
		return sysfs_emit(buf, format_string, pdev->field);                                   \
	}                                                                                             \
	static DEVICE_ATTR_RO(field)

// These values come from the fields kept in struct pci_dev, not from configuration space, so
// reading the files needs no runtime resume and works on a suspended device.
pci_config_attr(vendor, "0x%04x\n");
pci_config_attr(device, "0x%04x\n");
pci_config_attr(subsystem_vendor, "0x%04x\n");
pci_config_attr(subsystem_device, "0x%04x\n");
pci_config_attr(revision, "0x%02x\n");

#undef pci_config_attr

// Prints 24 bits: base class, subclass and programming interface, a byte each from the top. A VGA
// controller with interface 0 reads 0x030000. The file needs its own function because the field is
// spelled class_, which the macro above could not turn into a file called "class".
static ssize_t class_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "0x%06x\n", to_pci_dev(dev)->class_);
}
static struct device_attribute dev_attr_class = __ATTR(class, 0444, class_show, nullptr);

static ssize_t irq_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);

	/* With MSI on, the legacy line is not what the device signals. */
	if (pdev->msi_enabled)
		return sysfs_emit(buf, "%u\n", (unsigned int)pci_irq_vector(pdev, 0));
	return sysfs_emit(buf, "%u\n", pdev->irq);
}
static DEVICE_ATTR_RO(irq);

// Builds the string that module aliases are matched against, so the field widths and upper-case
// hex are part of the interface. Vendor 0x1234 becomes v00001234, and class_ 0x030000 is cut by
// the two shifts and the u8 casts into bc03sc00i00.
static ssize_t modalias_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);

	return sysfs_emit(buf, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X\n", pci_dev->vendor, pci_dev->device,
			  pci_dev->subsystem_vendor, pci_dev->subsystem_device, (u8)(pci_dev->class_ >> 16),
			  (u8)(pci_dev->class_ >> 8), (u8)(pci_dev->class_));
}
static DEVICE_ATTR_RO(modalias);

static ssize_t power_state_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%s\n", pci_power_name(to_pci_dev(dev)->current_state));
}
static DEVICE_ATTR_RO(power_state);

static ssize_t resource_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	// A device with a bus below it also lists its bridge windows; any other device stops at the
	// index where those windows begin. Readers identify a resource by its line number, so unused
	// entries are printed as well instead of being skipped.
	int max = pci_dev->subordinate ? PCI_NUM_RESOURCES : PCI_BRIDGE_RESOURCES;
	size_t len = 0;

	for (int i = 0; i < max; i++) {
		struct resource *res = &pci_dev->resource[i];
		resource_size_t start, end;

		// The addresses shown are the user's view of the resource, which an architecture may
		// define differently from the kernel's own start and end.
		pci_resource_to_user(pci_dev, i, res, &start, &end);
		len += (size_t)sysfs_emit_at(buf, (int)len, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)start,
					     (unsigned long long)end, (unsigned long long)res->flags);
	}
	return (ssize_t)len;
}
static DEVICE_ATTR_RO(resource);

/* ---- NUMA and DMA ---- */

static const struct cpumask *pci_dev_local_cpus(struct device *dev)
{
	int node = dev_to_node(dev);

	// Without a node there is no node mask to look up, so all online CPUs count as local. The same
	// fallback is used for buses in pci_bus_local_cpus().
	return node == NUMA_NO_NODE ? cpu_online_mask : cpumask_of_node(node);
}

static ssize_t local_cpus_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return cpumap_print_to_pagebuf(false, buf, pci_dev_local_cpus(dev));
}
static DEVICE_ATTR_RO(local_cpus);

static ssize_t local_cpulist_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// The true argument selects the list form: CPUs 0 to 3 print as 0-3 here, while local_cpus
	// gives the same set as a hex bitmap.
	return cpumap_print_to_pagebuf(true, buf, pci_dev_local_cpus(dev));
}
static DEVICE_ATTR_RO(local_cpulist);

static ssize_t numa_node_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", dev_to_node(dev));
}

// Lets an administrator override the node that firmware reported. The new node is visible at once
// in numa_node, local_cpus and local_cpulist, since all three ask dev_to_node() on each read.
static ssize_t numa_node_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	int node;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	if (kstrtoint(buf, 0, &node) < 0)
		return -EINVAL;

	// NUMA_NO_NODE is the one negative value accepted, and it takes the override back to "no
	// node". This range check has to stay ahead of node_online(), which uses the number as an
	// index into a node bitmap.
	if ((node < 0 && node != NUMA_NO_NODE) || node >= MAX_NUMNODES)
		return -EINVAL;

	if (node != NUMA_NO_NODE && !node_online(node))
		return -EINVAL;

	// The taint is set after all checks have passed, so a rejected write leaves no mark on the
	// kernel.
	add_taint(TAINT_FIRMWARE_WORKAROUND, LOCKDEP_STILL_OK);
	dev_alert(dev, "[Firmware Bug]: Overriding NUMA node to %d.  Contact your vendor for updates.", node);

	set_dev_node(dev, node);
	return (ssize_t)count;
}
static DEVICE_ATTR_RW(numa_node);

static ssize_t dma_mask_bits_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);

	// A mask of 0xffffffff prints 32. The number is the position of the top bit, so a mask with
	// holes below that bit prints the same as a full one.
	return sysfs_emit(buf, "%d\n", mask_bits(pdev->dma_mask));
}
static DEVICE_ATTR_RO(dma_mask_bits);

static ssize_t consistent_dma_mask_bits_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", mask_bits(dev->coherent_dma_mask));
}
static DEVICE_ATTR_RO(consistent_dma_mask_bits);

/* ---- switches ---- */

static ssize_t enable_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// This is a counter, not a flag: it can read above 1 when the device has been enabled more
	// than once.
	return sysfs_emit(buf, "%u\n", (unsigned int)atomic_read(&to_pci_dev(dev)->enable_cnt));
}

// Enables or disables a device that has no driver. A nonzero value enables; 0 disables if the
// device is enabled now and gives -EIO if it is not.
static ssize_t enable_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	unsigned long val;
	ssize_t result = 0;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;

	// The device lock keeps a driver from binding between the test of dev->driver and the enable
	// or disable call. A bound driver owns the enable state, hence -EBUSY.
	device_lock(dev);
	if (dev->driver)
		result = -EBUSY;
	else if (val)
		result = pci_enable_device(pdev);
	else if (pci_is_enabled(pdev))
		pci_disable_device(pdev);
	else
		result = -EIO;
	device_unlock(dev);

	// Success has to return the full count: a smaller value would make the caller write the rest
	// of the buffer as a second request.
	return result < 0 ? result : (ssize_t)count;
}
static DEVICE_ATTR_RW(enable);

static ssize_t broken_parity_status_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%u\n", to_pci_dev(dev)->broken_parity_status);
}

static ssize_t broken_parity_status_store(struct device *dev, struct device_attribute *attr, const char *buf,
					  size_t count)
{
	unsigned long val;

	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;

	to_pci_dev(dev)->broken_parity_status = !!val;
	return (ssize_t)count;
}
static DEVICE_ATTR_RW(broken_parity_status);

// The stored flags say "no MSI" and the file says "MSI allowed", so both cases are negated. For a
// bridge the answer is about the bus below it, for any other device about the device itself.
static ssize_t msi_bus_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	struct pci_bus *subordinate = pdev->subordinate;

	return sysfs_emit(buf, "%u\n",
			  subordinate ? !(subordinate->bus_flags & PCI_BUS_FLAGS_NO_MSI) : !pdev->no_msi);
}

static ssize_t msi_bus_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	// This choice must match the one in msi_bus_show(). A write to a bridge changes the flag of
	// its secondary bus and leaves the bridge's own no_msi alone, so it concerns the devices
	// below.
	struct pci_bus *subordinate = pdev->subordinate;
	unsigned long val;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;

	/* Drivers that already use MSI keep it; this is for later probes. */
	if (!subordinate) {
		pdev->no_msi = !val;
		pci_info(pdev, "MSI/MSI-X %s for future drivers\n", val ? "allowed" : "disallowed");
		return (ssize_t)count;
	}

	if (val)
		subordinate->bus_flags &= ~PCI_BUS_FLAGS_NO_MSI;
	else
		subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MSI;

	dev_info(&subordinate->dev, "MSI/MSI-X %s for future drivers of devices on this bus\n",
		 val ? "allowed" : "disallowed");
	return (ssize_t)count;
}
static DEVICE_ATTR_RW(msi_bus);

static ssize_t d3cold_allowed_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%u\n", to_pci_dev(dev)->d3cold_allowed);
}

static ssize_t d3cold_allowed_store(struct device *dev, struct device_attribute *attr, const char *buf,
				    size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	unsigned long val;

	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;

	pdev->d3cold_allowed = !!val;
	// Has to follow the assignment above, so that the bridge update works from the new value.
	pci_bridge_d3_update(pdev);

	/* The new policy applies from the next suspend on. */
	pm_runtime_resume(dev);
	return (ssize_t)count;
}
static DEVICE_ATTR_RW(d3cold_allowed);

static ssize_t ari_enabled_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);

	return sysfs_emit(buf, "%u\n", pci_ari_enabled(pci_dev->bus));
}
static DEVICE_ATTR_RO(ari_enabled);

static struct attribute *pci_dev_attrs[] = {
	&dev_attr_power_state.attr,
	&dev_attr_resource.attr,
	&dev_attr_vendor.attr,
	&dev_attr_device.attr,
	&dev_attr_subsystem_vendor.attr,
	&dev_attr_subsystem_device.attr,
	&dev_attr_revision.attr,
	&dev_attr_class.attr,
	&dev_attr_irq.attr,
	&dev_attr_local_cpus.attr,
	&dev_attr_local_cpulist.attr,
	&dev_attr_modalias.attr,
	&dev_attr_numa_node.attr,
	&dev_attr_dma_mask_bits.attr,
	&dev_attr_consistent_dma_mask_bits.attr,
	&dev_attr_enable.attr,
	&dev_attr_broken_parity_status.attr,
	&dev_attr_msi_bus.attr,
	&dev_attr_d3cold_allowed.attr,
	&dev_attr_ari_enabled.attr,
	nullptr,
};

/* ---- bridges ---- */

static ssize_t bus_number_show(struct device *dev, char *buf, int where)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	int ret;
	u8 v;

	// A suspended device may not answer configuration reads, so it is held resumed for this one
	// access. The put comes before the test of ret so that a failed read drops the reference too.
	pci_config_pm_runtime_get(pdev);
	ret = pci_read_config_byte(pdev, where, &v);
	pci_config_pm_runtime_put(pdev);
	if (ret)
		return -EINVAL;
	return sysfs_emit(buf, "%u\n", v);
}

static ssize_t secondary_bus_number_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return bus_number_show(dev, buf, PCI_SECONDARY_BUS);
}
static DEVICE_ATTR_RO(secondary_bus_number);

static ssize_t subordinate_bus_number_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return bus_number_show(dev, buf, PCI_SUBORDINATE_BUS);
}
static DEVICE_ATTR_RO(subordinate_bus_number);

// Resets what lies below the bridge, not the bridge's own function. A write of 0, or a write to a
// bridge that has no subordinate bus, is accepted and does nothing; an error from the reset goes
// back to the writer.
static ssize_t reset_subordinate_store(struct device *dev, struct device_attribute *attr, const char *buf,
				       size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	struct pci_bus *bus = pdev->subordinate;
	unsigned long val;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;

	if (val && bus) {
		int ret = __pci_reset_bus(bus);

		if (ret)
			return ret;
	}
	return (ssize_t)count;
}
static DEVICE_ATTR_WO(reset_subordinate);

static struct attribute *pci_bridge_attrs[] = {
	&dev_attr_subordinate_bus_number.attr,
	&dev_attr_secondary_bus_number.attr,
	&dev_attr_reset_subordinate.attr,
	nullptr,
};

// Returning mode 0 keeps the file from being created, so non-bridges have none of these three
// files. The other visibility callbacks use the same convention.
static umode_t pci_bridge_attrs_are_visible(struct kobject *kobj, struct attribute *a, int n)
{
	return pci_is_bridge(kobj_to_pci_dev(kobj)) ? a->mode : 0;
}

/* ---- PCI Express links ---- */


static ssize_t current_link_speed_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	u16 linkstat;
	int err;

	pci_config_pm_runtime_get(pci_dev);
	err = pcie_capability_read_word(pci_dev, PCI_EXP_LNKSTA, &linkstat);
	pci_config_pm_runtime_put(pci_dev);
	if (err)
		return -EINVAL;

	// The low four bits of Link Status are a speed code, not a speed. The code indexes
	// pcie_link_speed, whose entry is then turned into text; the mask also keeps the index within
	// 0 to 15. For example, a register value of 0x1043 gives code 3.
	return sysfs_emit(buf, "%s\n",
			  pci_speed_string((enum pci_bus_speed)pcie_link_speed[linkstat & PCI_EXP_LNKSTA_CLS]));
}
static DEVICE_ATTR_RO(current_link_speed);

static ssize_t current_link_width_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	u16 linkstat;
	int err;

	pci_config_pm_runtime_get(pci_dev);
	err = pcie_capability_read_word(pci_dev, PCI_EXP_LNKSTA, &linkstat);
	pci_config_pm_runtime_put(pci_dev);
	if (err)
		return -EINVAL;

	// The negotiated width is the lane count itself, held from bit 4 up. With 0x1043 the mask
	// leaves 0x0040 and the shift gives 4, a x4 link.
	return sysfs_emit(buf, "%u\n", (unsigned int)((linkstat & PCI_EXP_LNKSTA_NLW) >> 4));
}
static DEVICE_ATTR_RO(current_link_width);

static ssize_t max_link_width_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	ssize_t ret;

	// The hold covers the whole call because the width is taken from the device's capability
	// registers. The result waits in ret so that the put can run before returning.
	pci_config_pm_runtime_get(pdev);
	ret = sysfs_emit(buf, "%u\n", (unsigned int)pcie_get_width_cap(pdev));
	pci_config_pm_runtime_put(pdev);
	return ret;
}
static DEVICE_ATTR_RO(max_link_width);

static ssize_t max_link_speed_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%s\n", pci_speed_string(pcie_get_speed_cap(to_pci_dev(dev))));
}
static DEVICE_ATTR_RO(max_link_speed);

static struct attribute *pcie_dev_attrs[] = {
	&dev_attr_current_link_speed.attr,
	&dev_attr_current_link_width.attr,
	&dev_attr_max_link_width.attr,
	&dev_attr_max_link_speed.attr,
	nullptr,
};

// Conventional PCI devices have no link registers, so the link files exist for PCI Express devices
// alone.
static umode_t pcie_dev_attrs_are_visible(struct kobject *kobj, struct attribute *a, int n)
{
	return pci_is_pcie(kobj_to_pci_dev(kobj)) ? a->mode : 0;
}

/* ---- removal and rescan ---- */

static ssize_t dev_rescan_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	unsigned long val;

	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;

	if (val) {
		pci_lock_rescan_remove();
		// Scans the whole bus the device sits on, so devices next to it can appear as well. The
		// lock keeps other scans and removals from changing the device lists meanwhile.
		pci_rescan_bus(pdev->bus);
		pci_unlock_rescan_remove();
	}
	return (ssize_t)count;
}
// Three different files are called "rescan": this one per device, one for the bus type and one per
// bus in the class. Their variables need distinct names, so __ATTR is used here instead of
// DEVICE_ATTR_WO.
static struct device_attribute dev_attr_dev_rescan = __ATTR(rescan, 0200, nullptr, dev_rescan_store);

static ssize_t remove_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	unsigned long val;

	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;

	/* Only the writer that took the file away goes on. */
	if (val && device_remove_file_self(dev, attr))
		pci_stop_and_remove_bus_device_locked(to_pci_dev(dev));
	return (ssize_t)count;
}
static struct device_attribute dev_attr_remove = __ATTR(remove, 0220, nullptr, remove_store);

static struct attribute *pci_dev_hp_attrs[] = {
	&dev_attr_remove.attr,
	&dev_attr_dev_rescan.attr,
	nullptr,
};

// Virtual functions come and go with the SR-IOV setting of their physical function, so they get
// neither "remove" nor "rescan" of their own.
static umode_t pci_dev_hp_attrs_are_visible(struct kobject *kobj, struct attribute *a, int n)
{
	return kobj_to_pci_dev(kobj)->is_virtfn ? 0 : a->mode;
}

static ssize_t rescan_store(const struct bus_type *bus, const char *buf, size_t count)
{
	unsigned long val;
	struct pci_bus *b = nullptr;

	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;

	if (val) {
		pci_lock_rescan_remove();
		// Starting from nullptr yields the first root bus, and each result is the cursor for the
		// next call; scanning a root bus covers the buses below it. The lock is held over the
		// whole walk so that the list of buses cannot change under the cursor.
		while ((b = pci_find_next_bus(b)) != nullptr)
			pci_rescan_bus(b);
		pci_unlock_rescan_remove();
	}
	return (ssize_t)count;
}
static BUS_ATTR_WO(rescan);

static struct attribute *pci_bus_attrs[] = {
	&bus_attr_rescan.attr,
	nullptr,
};

/* ---- the "pci_bus" class ---- */

static ssize_t bus_rescan_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	// Here dev is the device embedded in a struct pci_bus, not a PCI device, so to_pci_dev() must
	// not be used in the files of this class.
	struct pci_bus *bus = to_pci_bus(dev);
	unsigned long val;

	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;

	if (val) {
		pci_lock_rescan_remove();
		/* An empty secondary bus may need bigger windows above it. */
		if (!pci_is_root_bus(bus) && list_empty(&bus->devices))
			pci_rescan_bus_bridge_resize(bus->self);
		else
			pci_rescan_bus(bus);
		pci_unlock_rescan_remove();
	}
	return (ssize_t)count;
}
static struct device_attribute dev_attr_bus_rescan = __ATTR(rescan, 0200, nullptr, bus_rescan_store);

static const struct cpumask *pci_bus_local_cpus(struct pci_bus *bus)
{
	int node = pcibus_to_node(bus);

	return node == NUMA_NO_NODE ? cpu_online_mask : cpumask_of_node(node);
}

static ssize_t cpuaffinity_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return cpumap_print_to_pagebuf(false, buf, pci_bus_local_cpus(to_pci_bus(dev)));
}
static DEVICE_ATTR_RO(cpuaffinity);

static ssize_t cpulistaffinity_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return cpumap_print_to_pagebuf(true, buf, pci_bus_local_cpus(to_pci_bus(dev)));
}
static DEVICE_ATTR_RO(cpulistaffinity);

static struct attribute *pcibus_attrs[] = {
	&dev_attr_bus_rescan.attr,
	&dev_attr_cpuaffinity.attr,
	&dev_attr_cpulistaffinity.attr,
	nullptr,
};

/* ---- boot_vga ---- */

static ssize_t boot_vga_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	// When a default VGA device is known, the file is 1 for that device and 0 for the others. When
	// none is known, a device counts as the boot display if its ROM resource is marked as the
	// shadow copy.
	struct pci_dev *vga_dev = vga_default_device();

	if (vga_dev)
		return sysfs_emit(buf, "%u\n", (pdev == vga_dev));

	return sysfs_emit(buf, "%u\n", !!(pdev->resource[PCI_ROM_RESOURCE].flags & IORES_F_ROM_SHADOW));
}
static DEVICE_ATTR_RO(boot_vga);

static struct attribute *pci_dev_dev_attrs[] = {
	&dev_attr_boot_vga.attr,
	nullptr,
};

static umode_t pci_dev_attrs_are_visible(struct kobject *kobj, struct attribute *a, int n)
{
	struct pci_dev *pdev = kobj_to_pci_dev(kobj);

	// The shift drops the programming interface, so 0x030000 and 0x030001 both compare as 0x0300.
	// The test on the attribute comes first so that other files added to this group would not be
	// limited to VGA devices.
	if (a == &dev_attr_boot_vga.attr && (pdev->class_ >> 8) != PCI_CLASS_DISPLAY_VGA &&
	    (pdev->class_ >> 8) != 0x0001 /* VGA before class codes */)
		return 0;
	return a->mode;
}

/* ---- "config" ---- */

/* The file holds the registers in their own (little-endian) byte order. */
static void put_le(u8 *p, u32 v, int n)
{
	for (int i = 0; i < n; i++)
		p[i] = (u8)(v >> (8 * i));
}

// The inverse of put_le(): the bytes 0x34, 0x12 give 0x1234. The cast to u32 comes before the
// shift so that a byte of 0x80 or more moved up by 24 does not overflow a signed int.
static u32 get_le(const u8 *p, int n)
{
	u32 v = 0;

	for (int i = 0; i < n; i++)
		v |= (u32)p[i] << (8 * i);
	return v;
}

// Reads a range of any alignment by splitting it into naturally aligned accesses. With off 5 and
// count 10 it reads a byte at 5, a word at 6, a dword at 8, a word at 12 and a byte at 14.
static ssize_t pci_read_config(struct file *filp, struct kobject *kobj, const struct bin_attribute *bin_attr,
			       char *buf, loff_t off, size_t count)
{
	struct pci_dev *dev = kobj_to_pci_dev(kobj);
	// Without CAP_SYS_ADMIN a reader gets the standard 64-byte header, or 128 bytes for the longer
	// CardBus header. From here on size is first the limit and then, after the clamp, the number
	// of bytes still to read.
	unsigned int size = 64;
	loff_t init_off = off;
	u8 *data = (u8 *)buf;

	/* Privileged readers see the whole space. */
	if (capable(CAP_SYS_ADMIN))
		size = (unsigned int)dev->cfg_size;
	else if (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
		size = 128;

	if (off >= size)
		return 0;
	// A read across the limit is shortened: with a limit of 64, off 60 and count 16 leave size and
	// count at 4. count stays fixed afterwards as the return value while size runs down.
	if (off + count > size) {
		size -= (unsigned int)off;
		count = size;
	} else {
		size = (unsigned int)count;
	}

	pci_config_pm_runtime_get(dev);

	// One byte brings an odd offset to an even one, as the word step below needs.
	if ((off & 1) && size) {
		u8 val;

		pci_user_read_config_byte(dev, (int)off, &val);
		put_le(data + (off - init_off), val, 1);
		off++;
		size--;
	}
	// An even offset that is not a multiple of 4 takes one word. With two bytes or fewer left this
	// step is skipped, and the tail steps handle them at the same offset.
	if ((off & 3) && size > 2) {
		u16 val;

		pci_user_read_config_word(dev, (int)off, &val);
		put_le(data + (off - init_off), val, 2);
		off += 2;
		size -= 2;
	}
	while (size > 3) {
		u32 val;

		pci_user_read_config_dword(dev, (int)off, &val);
		put_le(data + (off - init_off), val, 4);
		off += 4;
		size -= 4;
		// A full 4096-byte extended space is 1024 separate accesses, so the loop gives other tasks
		// a chance to run.
		cond_resched();
	}
	// At most three bytes are left here, so one word and one byte at most finish the read.
	if (size >= 2) {
		u16 val;

		pci_user_read_config_word(dev, (int)off, &val);
		put_le(data + (off - init_off), val, 2);
		off += 2;
		size -= 2;
	}
	if (size > 0) {
		u8 val;

		pci_user_read_config_byte(dev, (int)off, &val);
		put_le(data + (off - init_off), val, 1);
	}

	pci_config_pm_runtime_put(dev);
	return (ssize_t)count;
}

// Mirrors pci_read_config() in clamping and splitting, but the limit is the full cfg_size for
// anyone who could open the file for writing. The split decides which access widths the registers
// see, so it is part of the behaviour.
static ssize_t pci_write_config(struct file *filp, struct kobject *kobj, const struct bin_attribute *bin_attr,
				char *buf, loff_t off, size_t count)
{
	struct pci_dev *dev = kobj_to_pci_dev(kobj);
	unsigned int size = (unsigned int)count;
	loff_t init_off = off;
	u8 *data = (u8 *)buf;

	// Kernel lockdown is tested before anything touches the device, and its error code goes to the
	// caller unchanged.
	int locked = security_locked_down(LOCKDOWN_PCI_ACCESS);

	if (locked)
		return locked;
	/* Until the exclusive regions of drivers: no range is the kernel's
	 * alone. */
	if (off >= dev->cfg_size)
		return 0;
	// With cfg_size 256, off 252 and count 8, just the first 4 bytes are written and 4 is
	// returned. The caller sees a short write, and a retry at 256 then gets 0.
	if (off + count > (size_t)dev->cfg_size) {
		size = (unsigned int)(dev->cfg_size - off);
		count = size;
	}

	pci_config_pm_runtime_get(dev);

	if ((off & 1) && size) {
		pci_user_write_config_byte(dev, (int)off, data[off - init_off]);
		off++;
		size--;
	}
	if ((off & 3) && size > 2) {
		// off moves with each step, so off - init_off is the position in the buffer, which starts
		// at 0 wherever the write starts in configuration space.
		pci_user_write_config_word(dev, (int)off, (u16)get_le(data + (off - init_off), 2));
		off += 2;
		size -= 2;
	}
	while (size > 3) {
		pci_user_write_config_dword(dev, (int)off, get_le(data + (off - init_off), 4));
		off += 4;
		size -= 4;
	}
	if (size >= 2) {
		pci_user_write_config_word(dev, (int)off, (u16)get_le(data + (off - init_off), 2));
		off += 2;
		size -= 2;
	}
	if (size)
		pci_user_write_config_byte(dev, (int)off, data[off - init_off]);

	pci_config_pm_runtime_put(dev);
	return (ssize_t)count;
}

// The file is readable by everyone, which is why pci_read_config() decides by capability how much
// a reader gets.
static struct bin_attribute bin_attr_config = {
	.attr = { .name = "config", .mode = 0644 },
	.size = 0,
	.private_ = nullptr,
	.f_mapping = nullptr,
	.read = pci_read_config,
	.write = pci_write_config,
	.llseek = nullptr,
	.mmap = nullptr,
};

static const struct bin_attribute *const pci_dev_config_attrs[] = {
	&bin_attr_config,
	nullptr,
};

/* ---- "rom" ---- */

static ssize_t pci_write_rom(struct file *filp, struct kobject *kobj, const struct bin_attribute *bin_attr,
			     char *buf, loff_t off, size_t count)
{
	// Writing does not change the ROM. It sets a software switch that pci_read_rom() tests, so a
	// reader first writes 1, then reads, then may write 0.
	struct pci_dev *pdev = kobj_to_pci_dev(kobj);
	bool allow;

	if (kstrtobool(buf, &allow) < 0)
		return -EINVAL;
	pdev->rom_attr_enabled = allow;
	return (ssize_t)count;
}

static ssize_t pci_read_rom(struct file *filp, struct kobject *kobj, const struct bin_attribute *bin_attr,
			    char *buf, loff_t off, size_t count)
{
	struct pci_dev *pdev = kobj_to_pci_dev(kobj);
	void __iomem *rom;
	size_t size;

	if (!pdev->rom_attr_enabled)
		return -EINVAL;

	rom = pci_map_rom(pdev, &size);
	if (!rom || !size)
		return -EIO;

	if (off >= (loff_t)size) {
		count = 0;
	} else {
		// A read over the end is shortened: a ROM of 65536 bytes read at 65530 for 16 bytes
		// returns 6.
		if (off + count > size)
			count = size - (size_t)off;
		/* Byte by byte: a ROM BAR may not decode wider reads. */
		for (size_t i = 0; i < count; i++)
			buf[i] = (char)ioread8((const u8 __iomem *)rom + off + i);
	}
	// Both branches meet here because a read that starts past the end, which returns 0, has mapped
	// the ROM as well.
	pci_unmap_rom(pdev, rom);
	return (ssize_t)count;
}

static struct bin_attribute bin_attr_rom = {
	.attr = { .name = "rom", .mode = 0600 },
	.size = 0,
	.private_ = nullptr,
	.f_mapping = nullptr,
	.read = pci_read_rom,
	.write = pci_write_rom,
	.llseek = nullptr,
	.mmap = nullptr,
};

static const struct bin_attribute *const pci_dev_rom_attrs[] = {
	&bin_attr_rom,
	nullptr,
};

static umode_t pci_dev_rom_attr_is_visible(struct kobject *kobj, const struct bin_attribute *a, int n)
{
	struct pci_dev *pdev = kobj_to_pci_dev(kobj);

	// A length of 0 means that the device has no expansion ROM resource, so there is nothing to
	// read and no file.
	return pci_resource_len(pdev, PCI_ROM_RESOURCE) ? a->attr.mode : 0;
}

/* ---- "reset" ---- */

static ssize_t reset_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	unsigned long val;
	int result;

	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;

	// Stricter than the other switches: any value but 1 is an error, where those accept 0 or take
	// any nonzero value as yes.
	if (val != 1)
		return -EINVAL;

	// The device is kept resumed across the reset. The reference is dropped before the result is
	// looked at, so a failed reset does not leave the device pinned awake.
	pm_runtime_get_sync(dev);
	result = pci_reset_function(pdev);
	pm_runtime_put(dev);
	if (result < 0)
		return result;

	return (ssize_t)count;
}
static DEVICE_ATTR_WO(reset);

static struct attribute *pci_dev_reset_attrs[] = {
	&dev_attr_reset.attr,
	nullptr,
};

static umode_t pci_dev_reset_attr_is_visible(struct kobject *kobj, struct attribute *a, int n)
{
	return pci_reset_supported(kobj_to_pci_dev(kobj)) ? a->mode : 0;
}

/* ---- "resourceN_resize" ---- */

static ssize_t __resource_resize_show(struct device *dev, int n, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	ssize_t ret;

	pci_config_pm_runtime_get(pdev);
	// Prints a bitmap in which bit n stands for a BAR size of 2^n MB. If bit 8 is set, the value
	// contains 0x100 and the BAR can be 256 MB; the store function takes the bit number, so 8
	// selects that size.
	ret = sysfs_emit(buf, "%016llx\n", (unsigned long long)pci_rebar_get_possible_sizes(pdev, n));
	pci_config_pm_runtime_put(pdev);
	return ret;
}

// Changes the size of one BAR. The order matters: exclude drivers, resume, evict a firmware frame
// buffer, stop memory decoding, drop the BAR files, resize, assign addresses, recreate the files
// and restore the command register. The labels at the end undo the resume and the lock in reverse
// order.
ssize_t __resource_resize_store(struct device *dev, int n, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	struct pci_bus *bus = pdev->bus;
	unsigned long size;
	int ret;
	u16 cmd;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	if (kstrtoul(buf, 0, &size) < 0)
		return -EINVAL;

	device_lock(dev);
	// A bound driver may have the BARs mapped, and active virtual functions depend on this device,
	// so either one blocks the resize. The device lock is held to the end so that no driver can
	// bind halfway.
	if (dev->driver || pci_num_vf(pdev)) {
		ret = -EBUSY;
		goto unlock;
	}

	pci_config_pm_runtime_get(pdev);

	/* A firmware frame buffer in the old aperture must go first. */
	if ((pdev->class_ >> 8) == PCI_CLASS_DISPLAY_VGA) {
		char name[24];

		snprintf(name, sizeof(name), "resource%d_resize", n);
		ret = aperture_remove_conflicting_pci_devices(pdev, name);
		if (ret)
			goto pm_put;
	}

	pci_read_config_word(pdev, PCI_COMMAND, &cmd);
	// Memory decoding is off while BARs are moved, so that the device does not answer at an
	// address that is half updated or already given to something else.
	pci_write_config_word(pdev, PCI_COMMAND, (u16)(cmd & ~PCI_COMMAND_MEMORY));

	// The per-BAR files carry the BAR length from when they were created, so they must go before
	// the size changes. All BARs are covered because assigning resources can move more than the
	// one being resized.
	pci_remove_resource_files(pdev);

	ret = pci_resize_resource(pdev, n, (int)size, 0);

	// Runs even when the resize failed, as do the steps after it, so the device gets addresses,
	// files and command register back. ret keeps the result of the resize; failing to recreate the
	// files is just logged.
	pci_assign_unassigned_bus_resources(bus);

	if (pci_create_resource_files(pdev))
		pci_warn(pdev, "Failed to recreate resource files after BAR resizing\n");

	// Writes back the saved value, so memory decoding comes on again just if it was on before.
	pci_write_config_word(pdev, PCI_COMMAND, cmd);
pm_put:
	pci_config_pm_runtime_put(pdev);
unlock:
	device_unlock(dev);

	return ret ? ret : (ssize_t)count;
}

// Each BAR needs its own pair of functions, since the attribute callbacks are not told a BAR
// number. The macro fixes n in the function and passes it to the two shared helpers.
#define pci_dev_resource_resize_attr(n)                                                                 \
	static ssize_t resource##n##_resize_show(struct device *dev, struct device_attribute *attr,     \
						  char *buf)                                             \
	{                                                                                               \
		return __resource_resize_show(dev, n, buf);                                             \
	}                                                                                               \
	static ssize_t resource##n##_resize_store(struct device *dev, struct device_attribute *attr,    \
						   const char *buf, size_t count)                         \
	{                                                                                               \
		return __resource_resize_store(dev, n, buf, count);                                     \
	}                                                                                               \
	static DEVICE_ATTR_RW(resource##n##_resize)

pci_dev_resource_resize_attr(0);
pci_dev_resource_resize_attr(1);
pci_dev_resource_resize_attr(2);
pci_dev_resource_resize_attr(3);
pci_dev_resource_resize_attr(4);
pci_dev_resource_resize_attr(5);

#undef pci_dev_resource_resize_attr

// The position in this array must equal the BAR number, because resource_resize_is_visible() uses
// the index it is given as the BAR.
static struct attribute *resource_resize_attrs[] = {
	&dev_attr_resource0_resize.attr,
	&dev_attr_resource1_resize.attr,
	&dev_attr_resource2_resize.attr,
	&dev_attr_resource3_resize.attr,
	&dev_attr_resource4_resize.attr,
	&dev_attr_resource5_resize.attr,
	nullptr,
};

static umode_t resource_resize_is_visible(struct kobject *kobj, struct attribute *a, int n)
{
	struct pci_dev *pdev = kobj_to_pci_dev(kobj);

	// A negative size means that the BAR cannot be resized, so its file is left out. A current
	// size of 0 is a valid code and keeps the file.
	return pci_rebar_get_current_size(pdev, n) < 0 ? 0 : a->mode;
}

/* ---- the per-BAR files ---- */

static int pci_bar_of(const struct bin_attribute *attr) { return (int)(unsigned long)attr->private_; }

// Shared by the plain and the write-combining files, which differ in the last argument alone. The
// checks run from policy to range: lockdown, regions claimed exclusively, then whether the
// requested window fits in the BAR.
static int pci_mmap_resource(struct kobject *kobj, const struct bin_attribute *attr, struct vm_area_struct *vma,
			     int write_combine)
{
	struct pci_dev *pdev = kobj_to_pci_dev(kobj);
	int bar = pci_bar_of(attr);
	enum pci_mmap_state mmap_type;
	struct resource *res = &pdev->resource[bar];
	int locked = security_locked_down(LOCKDOWN_PCI_ACCESS);

	if (locked)
		return locked;
	// The exclusive test looks addresses up among memory resources, so it is made for memory BARs
	// alone; a port number would mean nothing there.
	if ((res->flags & IORES_F_MEM) && iomem_is_exclusive(res->start))
		return -EINVAL;

	if (!pci_mmap_fits(pdev, bar, vma, PCI_MMAP_SYSFS))
		return -EINVAL;

	mmap_type = (res->flags & IORES_F_MEM) ? pci_mmap_mem : pci_mmap_io;
	return pci_mmap_resource_range(pdev, bar, vma, mmap_type, write_combine);
}

static int pci_mmap_resource_uc(struct file *filp, struct kobject *kobj, const struct bin_attribute *attr,
				struct vm_area_struct *vma)
{
	return pci_mmap_resource(kobj, attr, vma, 0);
}

static int pci_mmap_resource_wc(struct file *filp, struct kobject *kobj, const struct bin_attribute *attr,
				struct vm_area_struct *vma)
{
	return pci_mmap_resource(kobj, attr, vma, 1);
}

// Does one port access per call, with the file offset as the offset in the BAR. For ports 0xe000
// to 0xe01f, two bytes at 0x1e end at 0xe01f and pass; four bytes would end at 0xe021 and give
// -EINVAL, since one access cannot be shortened.
static ssize_t pci_resource_io(struct kobject *kobj, const struct bin_attribute *attr, char *buf, loff_t off,
			       size_t count, bool write)
{
	struct pci_dev *pdev = kobj_to_pci_dev(kobj);
	int bar = pci_bar_of(attr);
	unsigned long port = (unsigned long)off;

	port += (unsigned long)pci_resource_start(pdev, bar);

	// Starting past the last port is end of file, not an error.
	if (port > pci_resource_end(pdev, bar))
		return 0;

	if (port + count - 1 > pci_resource_end(pdev, bar))
		return -EINVAL;

	// The count selects the access width, so 1, 2 and 4 are the sizes that exist; a larger request
	// is refused instead of being split, because registers may react to the width.
	switch (count) {
	case 1:
		if (write)
			outb((u8)get_le((const u8 *)buf, 1), (u16)port);
		else
			put_le((u8 *)buf, inb((u16)port), 1);
		return 1;
	case 2:
		if (write)
			outw((u16)get_le((const u8 *)buf, 2), (u16)port);
		else
			put_le((u8 *)buf, inw((u16)port), 2);
		return 2;
	case 4:
		if (write)
			outl(get_le((const u8 *)buf, 4), (u16)port);
		else
			put_le((u8 *)buf, inl((u16)port), 4);
		return 4;
	}
	return -EINVAL;
}

static ssize_t pci_read_resource_io(struct file *filp, struct kobject *kobj, const struct bin_attribute *attr,
				    char *buf, loff_t off, size_t count)
{
	return pci_resource_io(kobj, attr, buf, off, count, false);
}

static ssize_t pci_write_resource_io(struct file *filp, struct kobject *kobj, const struct bin_attribute *attr,
				     char *buf, loff_t off, size_t count)
{
	int locked = security_locked_down(LOCKDOWN_PCI_ACCESS);

	if (locked)
		return locked;
	return pci_resource_io(kobj, attr, buf, off, count, true);
}

// Seeks from the start or the end of the BAR; other modes, SEEK_CUR among them, give -EINVAL. The
// end position itself is allowed: for 4096 bytes, SEEK_END with -16 gives 4080 and with 0 gives
// 4096.
static loff_t pci_llseek_resource(struct file *filep, struct kobject *kobj, const struct bin_attribute *attr,
				  loff_t offset, int whence)
{
	struct pci_dev *pdev = kobj_to_pci_dev(kobj);
	loff_t size = (loff_t)pci_resource_len(pdev, pci_bar_of(attr));
	loff_t base;

	switch (whence) {
	case SEEK_SET:
		base = 0;
		break;
	case SEEK_END:
		base = size;
		break;
	default:
		return -EINVAL;
	}
	if (base + offset < 0 || base + offset > size)
		return -EINVAL;
	return base + offset;
}

// Works on a partly filled set, since empty slots are skipped, and clearing each slot makes a
// second call harmless. Each file is removed before its memory is freed because sysfs uses the
// attribute and the name stored behind it.
static void pci_remove_resource_files_impl(struct pci_dev *pdev)
{
	for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
		struct bin_attribute *res_attr;

		res_attr = pdev->res_attr[i];
		if (res_attr) {
			sysfs_remove_bin_file(&pdev->dev.kobj, res_attr);
			kfree(res_attr);
			pdev->res_attr[i] = nullptr;
		}

		res_attr = pdev->res_attr_wc[i];
		if (res_attr) {
			sysfs_remove_bin_file(&pdev->dev.kobj, res_attr);
			kfree(res_attr);
			pdev->res_attr_wc[i] = nullptr;
		}
	}
}

static int pci_create_attr(struct pci_dev *pdev, int num, int write_combine)
{
	/* "resource%d_wc" with a two-digit number and its NUL. */
	constexpr size_t name_len = 16;
	struct bin_attribute *res_attr;
	char *res_attr_name;
	int retval;

	// The attribute and its name share one allocation, so a single kfree() releases both. Zeroing
	// matters too: a callback not set below stays null, which tells sysfs that the operation is
	// not offered.
	res_attr = (struct bin_attribute *)kzalloc(sizeof(*res_attr) + name_len, GFP_ATOMIC);
	if (!res_attr)
		return -ENOMEM;

	res_attr_name = (char *)(res_attr + 1);

	if (write_combine) {
		snprintf(res_attr_name, name_len, "resource%d_wc", num);
		res_attr->mmap = pci_mmap_resource_wc;
	} else {
		snprintf(res_attr_name, name_len, "resource%d", num);
		// Port BARs are read and written through the port helpers; memory BARs can just be mapped.
		// The write-combining variant is for mapping alone.
		if (pci_resource_flags(pdev, num) & IORES_F_IO) {
			res_attr->read = pci_read_resource_io;
			res_attr->write = pci_write_resource_io;
		} else {
			res_attr->mmap = pci_mmap_resource_uc;
		}
	}
	res_attr->attr.name = res_attr_name;
	res_attr->attr.mode = 0600;
	res_attr->size = (size_t)pci_resource_len(pdev, num);
	res_attr->llseek = pci_llseek_resource;
	// The pointer field holds the BAR number itself, not an address, and pci_bar_of() turns it
	// back. Nothing may dereference or free it.
	res_attr->private_ = (void *)(unsigned long)num;
	retval = sysfs_create_bin_file(&pdev->dev.kobj, res_attr);
	if (retval) {
		kfree(res_attr);
		return retval;
	}

	// The slot is filled after sysfs has accepted the file, so the removal code never meets an
	// attribute that was not registered.
	if (write_combine)
		pdev->res_attr_wc[num] = res_attr;
	else
		pdev->res_attr[num] = res_attr;
	return 0;
}

extern "C" {

// Creates "resourceN" for each BAR of nonzero length, plus "resourceN_wc" for a prefetchable one
// where the platform supports it. It is all or nothing: if BAR 3 fails, the files already made for
// BARs 0 to 2 are removed before the error is returned.
int pci_create_resource_files(struct pci_dev *pdev)
{
	for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
		int retval;

		if (!pci_resource_len(pdev, i))
			continue;

		retval = pci_create_attr(pdev, i, 0);
		/* Write combining only where the page attributes allow it. */
		if (!retval && arch_can_pci_mmap_wc() && (pdev->resource[i].flags & IORES_F_PREFETCH))
			retval = pci_create_attr(pdev, i, 1);
		if (retval) {
			pci_remove_resource_files_impl(pdev);
			return retval;
		}
	}
	return 0;
}

void pci_remove_resource_files(struct pci_dev *pdev) { pci_remove_resource_files_impl(pdev); }

int pci_create_sysfs_dev_files(struct pci_dev *pdev)
{
	/* Devices found before sysfs is ready get their files at its start. */
	if (!sysfs_initialized)
		return -EACCES;

	return pci_create_resource_files(pdev);
}

void pci_remove_sysfs_dev_files(struct pci_dev *pdev)
{
	if (!sysfs_initialized)
		return;

	pci_remove_resource_files(pdev);
}

} // extern "C"

static int __init pci_sysfs_init(void)
{
	struct pci_dev *pdev = nullptr;
	int retval;

	// Must come before the loop, because pci_create_sysfs_dev_files() tests this flag and would
	// return -EACCES for the first device.
	sysfs_initialized = 1;
	for_each_pci_dev(pdev) {
		retval = pci_create_sysfs_dev_files(pdev);
		if (retval) {
			// The iterator holds a reference on the current device and drops it when it moves on.
			// Leaving the loop early skips that, so the reference is put by hand.
			pci_dev_put(pdev);
			return retval;
		}
	}
	/* No legacy I/O or memory space files on this platform. */
	return 0;
}
// Runs late in boot, so the loop meets the devices found earlier; those found afterwards find the
// flag already set.
late_initcall(pci_sysfs_init);

/* ---- the groups ---- */

static const struct attribute_group pci_dev_group = {
	.attrs = pci_dev_attrs,
};

/* Size 0: reads and writes stop at the device's own configuration size. */
static const struct attribute_group pci_dev_config_attr_group = {
	.bin_attrs = pci_dev_config_attrs,
};

static const struct attribute_group pci_dev_rom_attr_group = {
	.is_bin_visible = pci_dev_rom_attr_is_visible,
	.bin_attrs = pci_dev_rom_attrs,
};

static const struct attribute_group pci_dev_reset_attr_group = {
	.is_visible = pci_dev_reset_attr_is_visible,
	.attrs = pci_dev_reset_attrs,
};

static const struct attribute_group pci_dev_resource_resize_group = {
	.is_visible = resource_resize_is_visible,
	.attrs = resource_resize_attrs,
};

static const struct attribute_group pci_dev_attr_group = {
	.is_visible = pci_dev_attrs_are_visible,
	.attrs = pci_dev_dev_attrs,
};

static const struct attribute_group pci_dev_hp_attr_group = {
	.is_visible = pci_dev_hp_attrs_are_visible,
	.attrs = pci_dev_hp_attrs,
};

static const struct attribute_group pci_bridge_attr_group = {
	.is_visible = pci_bridge_attrs_are_visible,
	.attrs = pci_bridge_attrs,
};

static const struct attribute_group pcie_dev_attr_group = {
	.is_visible = pcie_dev_attrs_are_visible,
	.attrs = pcie_dev_attrs,
};

static const struct attribute_group pci_bus_group = {
	.attrs = pci_bus_attrs,
};

static const struct attribute_group pcibus_group = {
	.attrs = pcibus_attrs,
};

extern "C" {

// The groups for facts and controls of the device itself. Those with a visibility callback leave
// out files that the device cannot support, such as "rom" without a ROM resource.
const struct attribute_group *pci_dev_groups[] = {
	&pci_dev_group,
	&pci_dev_config_attr_group,
	&pci_dev_rom_attr_group,
	&pci_dev_reset_attr_group,
	&pci_dev_reset_method_attr_group,
	&pci_dev_resource_resize_group,
	nullptr,
};

// These groups reach the device through pci_dev_type and depend on what kind of device it is:
// display, virtual function, bridge or PCI Express. One device can match several of them.
static const struct attribute_group *pci_dev_attr_groups[] = {
	&pci_dev_attr_group,
	&pci_dev_hp_attr_group,
	&pci_bridge_attr_group,
	&pcie_dev_attr_group,
	nullptr,
};

const struct device_type pci_dev_type = {
	.name = nullptr,
	.groups = pci_dev_attr_groups,
};

const struct attribute_group *pci_bus_groups[] = {
	&pci_bus_group,
	nullptr,
};

const struct attribute_group *pcibus_groups[] = {
	&pcibus_group,
	nullptr,
};

} // extern "C"
