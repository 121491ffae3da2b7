// The "pci" bus type: drivers register with id tables, a device matches by
// its driver override, then the dynamic ids added through "new_id", then
// the static table; probe runs on a processor of the device's node, and
// remove and shutdown undo the binding. Also device references and the
// lookup of a device's driver.
//
// Locking: a device's override name is read under its override lock, a
// driver's dynamic ids under its dynids lock; neither is held across a
// probe. The device model serialises probe, remove and shutdown of one
// device by the device lock.
#include <korvu/bug.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/iommu.h>
#include <korvu/kexec.h>
#include <korvu/nodemask.h>
#include <korvu/pm_runtime.h>
#include <korvu/printk.h>
#include <korvu/sched/isolation.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/topology.h>
#include <korvu/workqueue.h>

#include "pci.h"

extern "C" {

// Binds PCI devices to drivers. __pci_register_driver fills in the generic driver and hands it to
// the driver core, which calls back through pci_bus_type to match, probe, remove and shut down.
// pci_match_device is the common lookup: the bus match uses it as a yes or no, the probe to get
// the id entry for the driver, and new_id to detect an id already covered. pci_dev->driver records
// the binding: local_pci_probe sets it, pci_device_remove clears it, and the power-management
// callbacks read it to tell bound devices from unbound ones.
const struct pci_device_id pci_device_id_any = {
	.vendor = PCI_ANY_ID,
	.device = PCI_ANY_ID,
	.subvendor = PCI_ANY_ID,
	.subdevice = PCI_ANY_ID,
	.class_ = 0,
	.class_mask = 0,
	.driver_data = 0,
	.override_only = 0,
};

/* The owner reported for a device with a busy BAR and no driver. */
static struct pci_driver pci_compat_driver = {
	.name = "compat",
};

static bool pci_match_one_device(const struct pci_device_id *id, const struct pci_dev *dev)
{
	// The class test compares just the bits set in class_mask, so a zero mask accepts any class.
	// With class_ 0x020000 and mask 0xffff00, a device of class 0x020010 matches: the XOR is 0x10,
	// which the mask removes.
	if ((id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
	    (id->device == PCI_ANY_ID || id->device == dev->device) &&
	    (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
	    (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
	    !((id->class_ ^ dev->class_) & id->class_mask))
		return true;
	return false;
}

const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev)
{
	if (ids) {
		// An entry with vendor, subvendor and class_mask all zero ends the table, so an entry that
		// sets nothing but device would end it too. override_only is not looked at here;
		// pci_match_device filters on it.
		while (ids->vendor || ids->subvendor || ids->class_mask) {
			if (pci_match_one_device(ids, dev))
				return ids;
			ids++;
		}
	}
	return nullptr;
}

} // extern "C"

// Returns an entry of the dynamic list, an entry of the static table, or pci_device_id_any; null
// means no match. A driver named by the override still goes through both id lists first, so that
// its probe gets a real entry with driver_data when there is one.
static const struct pci_device_id *pci_match_device(struct pci_driver *drv, struct pci_dev *dev)
{
	struct pci_dynid *dynid;
	const struct pci_device_id *found_id = nullptr, *ids;
	// Outcome of the override check: -1 when no override is set, 0 when it names another driver, 1
	// when it names this one.
	int ret;

	/* An override for another driver excludes this one. */
	spin_lock(&dev->dev.driver_override.lock);
	if (dev->dev.driver_override.name)
		ret = strcmp(dev->dev.driver_override.name, drv->name) == 0 ? 1 : 0;
	else
		ret = -1;
	spin_unlock(&dev->dev.driver_override.lock);
	if (ret == 0)
		return nullptr;

	spin_lock(&drv->dynids.lock);
	list_for_each_entry(dynid, &drv->dynids.list, node) {
		if (pci_match_one_device(&dynid->id, dev)) {
			found_id = &dynid->id;
			break;
		}
	}
	spin_unlock(&drv->dynids.lock);
	if (found_id)
		return found_id;

	// A match that is override_only does not end the search without an override: it resumes at the
	// entry after it, so a later ordinary entry can still match. A null id_table ends the loop at
	// once, as pci_match_id returns null for it.
	for (ids = drv->id_table; (found_id = pci_match_id(ids, dev)); ids = found_id + 1) {
		/* Entries meant for overrides only. */
		if (found_id->override_only) {
			if (ret == 1)
				return found_id;
		} else {
			return found_id;
		}
	}

	/* Bound by override alone. */
	if (ret == 1)
		return &pci_device_id_any;
	return nullptr;
}

extern "C" {

int pci_add_dynid(struct pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
		  unsigned int subdevice, unsigned int class_, unsigned int class_mask, unsigned long driver_data)
{
	// Allocated before the lock is taken, since a GFP_KERNEL allocation may sleep and a spinlock
	// must not be held across that.
	struct pci_dynid *dynid = (struct pci_dynid *)kzalloc(sizeof(*dynid), GFP_KERNEL);

	if (!dynid)
		return -ENOMEM;
	dynid->id.vendor = vendor;
	dynid->id.device = device;
	dynid->id.subvendor = subvendor;
	dynid->id.subdevice = subdevice;
	dynid->id.class_ = class_;
	dynid->id.class_mask = class_mask;
	dynid->id.driver_data = driver_data;

	spin_lock(&drv->dynids.lock);
	list_add_tail(&dynid->node, &drv->dynids.list);
	spin_unlock(&drv->dynids.lock);
	// Attaching comes after the id is on the list and the lock is released: it tries unbound
	// devices through pci_bus_match, which takes the same lock and has to find the new id. The id
	// stays on the list whatever this returns.
	return driver_attach(&drv->driver);
}

static void pci_free_dynids(struct pci_driver *drv)
{
	struct pci_dynid *dynid, *n;

	spin_lock(&drv->dynids.lock);
	// The safe form of the walk keeps the next node in n, because dynid is freed inside the loop.
	list_for_each_entry_safe(dynid, n, &drv->dynids.list, node) {
		list_del(&dynid->node);
		kfree(dynid);
	}
	spin_unlock(&drv->dynids.lock);
}

static void _pci_free_device(struct device *dev) { kfree(to_pci_dev(dev)); }

} // extern "C"

static ssize_t new_id_store(struct device_driver *driver, const char *buf, size_t count)
{
	struct pci_driver *pdrv = to_pci_driver(driver);
	const struct pci_device_id *ids = pdrv->id_table;
	// Fields the user leaves out keep these defaults: any subsystem ids, and a zero class mask
	// that accepts any class.
	u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0, class_mask = 0;
	unsigned long driver_data = 0;
	int fields;
	int retval = 0;

	fields = sscanf(buf, "%x %x %x %x %x %x %lx", &vendor, &device, &subvendor, &subdevice, &class_, &class_mask,
			&driver_data);
	// Vendor and device are mandatory, the rest optional from left to right: "1234 5678" gives 2
	// fields and passes, "1234" gives 1 and is refused.
	if (fields < 2)
		return -EINVAL;

	// A temporary device built from the ids is run through the normal lookup. Giving all seven
	// fields skips this test, so an id that is already covered can be added again with explicit
	// driver data.
	if (fields != 7) {
		/* Refused when the driver already matches such a device. */
		struct pci_dev *pdev = (struct pci_dev *)kzalloc(sizeof(*pdev), GFP_KERNEL);

		if (!pdev)
			return -ENOMEM;
		// From here the reference count owns the structure: put_device ends in _pci_free_device,
		// which frees it, so there is no direct kfree.
		device_initialize(&pdev->dev);
		pdev->dev.release = _pci_free_device;
		pdev->vendor = (unsigned short)vendor;
		pdev->device = (unsigned short)device;
		pdev->subsystem_vendor = (unsigned short)subvendor;
		pdev->subsystem_device = (unsigned short)subdevice;
		pdev->class_ = class_;
		if (pci_match_device(pdrv, pdev))
			retval = -EEXIST;
		put_device(&pdev->dev);
		if (retval)
			return retval;
	}

	/* The driver data must be one the static table knows. */
	if (ids) {
		// Stays an error until an entry with equal driver_data turns up. The default of 0 is
		// checked as well, so leaving the field out fails if no static entry carries 0. A driver
		// without a static table skips the check.
		retval = -EINVAL;
		while (ids->vendor || ids->subvendor || ids->class_mask) {
			if (driver_data == ids->driver_data) {
				retval = 0;
				break;
			}
			ids++;
		}
		if (retval)
			return retval;
	}

	retval = pci_add_dynid(pdrv, vendor, device, subvendor, subdevice, class_, class_mask, driver_data);
	if (retval)
		return retval;
	return (ssize_t)count;
}
static DRIVER_ATTR_WO(new_id);

static ssize_t remove_id_store(struct device_driver *driver, const char *buf, size_t count)
{
	struct pci_dynid *dynid, *n;
	struct pci_driver *pdrv = to_pci_driver(driver);
	u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0, class_mask = 0;
	int fields;
	// Reported when no dynamic id fits; entries of the static table cannot be removed this way.
	ssize_t retval = -ENODEV;

	fields = sscanf(buf, "%x %x %x %x %x %x", &vendor, &device, &subvendor, &subdevice, &class_, &class_mask);
	if (fields < 2)
		return -EINVAL;

	spin_lock(&pdrv->dynids.lock);
	list_for_each_entry_safe(dynid, n, &pdrv->dynids.list, node) {
		struct pci_device_id *id = &dynid->id;

		// Vendor and device must equal the stored values exactly, with no wildcard meaning here.
		// Omitted subsystem ids fit any stored value, and an omitted class mask of 0 ignores the
		// class. The first fitting entry is removed and the walk stops; devices already bound stay
		// bound.
		if ((id->vendor == vendor) && (id->device == device) && (subvendor == PCI_ANY_ID || id->subvendor == subvendor) &&
		    (subdevice == PCI_ANY_ID || id->subdevice == subdevice) && !((id->class_ ^ class_) & class_mask)) {
			list_del(&dynid->node);
			kfree(dynid);
			retval = (ssize_t)count;
			break;
		}
	}
	spin_unlock(&pdrv->dynids.lock);
	return retval;
}
static DRIVER_ATTR_WO(remove_id);

// Both this array and the group array below end with a null pointer, which is how their readers
// find the end.
static struct attribute *pci_drv_attrs[] = {
	&driver_attr_new_id.attr,
	&driver_attr_remove_id.attr,
	nullptr,
};

static const struct attribute_group pci_drv_group = {
	.attrs = pci_drv_attrs,
};

static const struct attribute_group *pci_drv_groups[] = {
	&pci_drv_group,
	nullptr,
};

/* ---- probe and remove ---- */

struct drv_dev_and_id {
	// Bundles the probe arguments, because work_on_cpu passes its function a single pointer.
	struct pci_driver *drv;
	struct pci_dev *dev;
	const struct pci_device_id *id;
};

static long local_pci_probe(void *_ddi)
{
	struct drv_dev_and_id *ddi = (struct drv_dev_and_id *)_ddi;
	struct pci_dev *pci_dev = ddi->dev;
	struct pci_driver *pci_drv = ddi->drv;
	struct device *dev = &pci_dev->dev;
	int rc;

	/* Unbound devices stay resumed while the probe runs; a driver that
	 * supports runtime power management drops this reference itself. */
	pm_runtime_get_sync(dev);
	// Set before the probe so that the power-management callbacks see the device as bound while
	// the driver initialises it; a negative result undoes it.
	pci_dev->driver = pci_drv;
	rc = pci_drv->probe(pci_dev, ddi->id);
	// On success the runtime PM reference is kept; pci_device_remove drops it.
	if (!rc)
		return rc;
	if (rc < 0) {
		pci_dev->driver = nullptr;
		pm_runtime_put_sync(dev);
		return rc;
	}
	// A positive result counts as success: the binding and the reference stay, and the caller sees
	// 0.
	pci_warn(pci_dev, "Driver probe function unexpectedly returned %d\n", rc);
	return 0;
}

static bool pci_physfn_is_probed(struct pci_dev *dev) { return dev->is_virtfn && dev->physfn->is_probed; }

static int pci_call_probe(struct pci_driver *drv, struct pci_dev *dev, const struct pci_device_id *id)
{
	int error, node, cpu;
	struct drv_dev_and_id ddi = { drv, dev, id };

	node = dev_to_node(&dev->dev);
	dev->is_probed = 1;

	// Keeps the chosen processor from going offline between its selection and the end of the
	// probe.
	cpu_hotplug_disable();

	/* A VF probed from its PF's probe does not nest a second
	 * cross-processor call. */
	if (node < 0 || node >= MAX_NUMNODES || !node_online(node) || pci_physfn_is_probed(dev)) {
		// nr_cpu_ids is no valid processor and means "probe on the current one".
		cpu = (int)nr_cpu_ids;
	} else {
		cpumask_var_t wq_domain_mask;

		if (!zalloc_cpumask_var(&wq_domain_mask, GFP_KERNEL)) {
			error = -ENOMEM;
			goto out;
		}
		cpumask_and(wq_domain_mask, housekeeping_cpumask(HK_TYPE_WQ), housekeeping_cpumask(HK_TYPE_DOMAIN));
		// Yields a value of at least nr_cpu_ids when no processor of the node is in both
		// housekeeping masks, which also leads to the local call below.
		cpu = (int)cpumask_any_and(cpumask_of_node(node), wq_domain_mask);
		free_cpumask_var(wq_domain_mask);
	}

	if (cpu < (int)nr_cpu_ids)
		error = (int)work_on_cpu(cpu, local_pci_probe, &ddi);
	else
		error = (int)local_pci_probe(&ddi);
out:
	dev->is_probed = 0;
	cpu_hotplug_enable();
	return error;
}

static int pci_device_probe(struct device *dev)
{
	int error;
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = to_pci_driver(dev->driver);
	const struct pci_device_id *id;

	if (pci_dev->is_virtfn) {
		/* Until SR-IOV: no virtual function exists to be probed. */
		return -ENODEV;
	}

	pci_assign_irq(pci_dev);
	error = pcibios_alloc_irq(pci_dev);
	if (error < 0)
		return error;

	// Held for as long as the driver is bound; a failure below gives it back together with the
	// interrupt.
	pci_dev_get(pci_dev);
	if (!drv->probe)
		return 0;

	// Looked up again because the bus match reported just yes or no, while the driver's probe
	// needs the entry. The id may have been removed in between, hence the -ENODEV case.
	id = pci_match_device(drv, pci_dev);
	if (id)
		error = pci_call_probe(drv, pci_dev, id);
	else
		error = -ENODEV;
	if (error) {
		pcibios_free_irq(pci_dev);
		pci_dev_put(pci_dev);
	}
	return error;
}

static void pci_device_remove(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;

	if (drv->remove) {
		// Resumes the device for the driver's remove. The matching put_noidle lowers the count
		// without starting an idle check, as the final put below does that.
		pm_runtime_get_sync(dev);
		/* A running idle callback may still be executing. */
		pm_runtime_barrier(dev);
		drv->remove(pci_dev);
		pm_runtime_put_noidle(dev);
	}
	pcibios_free_irq(pci_dev);
	// Cleared before the last runtime PM put, so that an idle or suspend callback it triggers
	// treats the device as unbound and does not call into the departed driver.
	pci_dev->driver = nullptr;
	pci_iov_remove(pci_dev);

	/* The references the probe took. */
	pm_runtime_put_sync(dev);
	pci_dev_put(pci_dev);
}

static void pci_device_shutdown(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;

	// The device must be powered for the driver's shutdown and for clearing bus mastering. The
	// latter is limited to states up to D3hot, as configuration space cannot be reached in D3cold.
	pm_runtime_resume(dev);
	if (drv && drv->shutdown)
		drv->shutdown(pci_dev);

	/* The next kernel's memory must not see DMA from devices. */
	if (kexec_in_progress && (pci_dev->current_state <= PCI_D3hot))
		pci_clear_master(pci_dev);
}

static int pci_bus_match(struct device *dev, const struct device_driver *drv)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *pci_drv;
	const struct pci_device_id *found_id;

	// Until match_driver is set, no driver can match the device.
	if (!pci_dev->match_driver)
		return 0;
	pci_drv = (struct pci_driver *)to_pci_driver(drv);
	found_id = pci_match_device(pci_drv, pci_dev);
	return found_id ? 1 : 0;
}

static int pci_dma_configure(struct device *dev)
{
	struct pci_driver *driver = to_pci_driver(dev->driver);
	struct device *bridge;
	int ret = 0;

	bridge = pci_get_host_bridge_device(to_pci_dev(dev));
	/* Until the ACPI device layer: no host bridge has a companion whose
	 * DMA attributes would apply. */
	pci_put_host_bridge_device(bridge);

	// Drivers that manage DMA themselves do not claim the default domain; pci_dma_cleanup tests
	// the same flag so that claim and release stay paired.
	if (!ret && !driver->driver_managed_dma)
		ret = iommu_device_use_default_domain(dev);
	return ret;
}

static void pci_dma_cleanup(struct device *dev)
{
	struct pci_driver *driver = to_pci_driver(dev->driver);

	if (!driver->driver_managed_dma)
		iommu_device_unuse_default_domain(dev);
}

static int pci_bus_num_vf(struct device *dev) { return pci_num_vf(to_pci_dev(dev)); }

static int pci_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	const struct pci_dev *pdev;

	if (!dev)
		return -ENODEV;
	pdev = to_pci_dev(dev);

	if (add_uevent_var(env, "PCI_CLASS=%04X", pdev->class_))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_ID=%04X:%04X", pdev->vendor, pdev->device))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", pdev->subsystem_vendor, pdev->subsystem_device))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(pdev)))
		return -ENOMEM;
	// The class is split into base class, subclass and interface: 0x0c0320 becomes bc0Csc03i20.
	// The ids are padded to eight digits.
	if (add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X", pdev->vendor, pdev->device,
			   pdev->subsystem_vendor, pdev->subsystem_device, (u8)(pdev->class_ >> 16),
			   (u8)(pdev->class_ >> 8), (u8)(pdev->class_)))
		return -ENOMEM;
	return 0;
}

struct bus_type pci_bus_type = {
	.name = "pci",
	.dev_name = nullptr,
	.bus_groups = pci_bus_groups,
	.dev_groups = pci_dev_groups,
	.drv_groups = pci_drv_groups,
	.match = pci_bus_match,
	.uevent = pci_uevent,
	.probe = pci_device_probe,
	.sync_state = nullptr,
	.remove = pci_device_remove,
	.shutdown = pci_device_shutdown,
	.irq_get_affinity = nullptr,
	.online = nullptr,
	.offline = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.num_vf = pci_bus_num_vf,
	.dma_configure = pci_dma_configure,
	.dma_cleanup = pci_dma_cleanup,
	.pm = &pci_dev_pm_ops,
	.driver_override = true,
	.need_parent_lock = false,
};

const struct bus_type pcie_port_bus_type = {
	.name = "pci_express",
	.match = pcie_port_bus_match,
};

extern "C" {

int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name)
{
	drv->driver.name = drv->name;
	drv->driver.bus = &pci_bus_type;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;
	drv->driver.groups = drv->groups;
	drv->driver.dev_groups = drv->dev_groups;

	// The list and its lock must be ready before driver_register, which can match existing devices
	// at once and so walk the list in pci_match_device.
	spin_lock_init(&drv->dynids.lock);
	INIT_LIST_HEAD(&drv->dynids.list);
	return driver_register(&drv->driver);
}

void pci_unregister_driver(struct pci_driver *drv)
{
	// Unregistering comes first: it unbinds the devices and ends matching, after which nothing
	// should still use the dynamic ids freed next.
	driver_unregister(&drv->driver);
	pci_free_dynids(drv);
}

struct pci_driver *pci_dev_driver(const struct pci_dev *dev)
{
	if (dev->driver)
		return dev->driver;
	// Without a bound driver, a busy flag on any resource from 0 up to and including the ROM means
	// that someone else has claimed the device.
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		if (dev->resource[i].flags & IORES_F_BUSY)
			return &pci_compat_driver;
	return nullptr;
}

struct pci_dev *pci_dev_get(struct pci_dev *dev)
{
	if (dev)
		get_device(&dev->dev);
	// Hands back its argument, null included, so that the call can be used in an expression.
	return dev;
}

void pci_dev_put(struct pci_dev *dev)
{
	if (dev)
		put_device(&dev->dev);
}

// Has the signature of a pci_walk_bus callback; returning 0 lets the walk go on to the remaining
// devices.
int pci_dev_set_disconnected(struct pci_dev *dev, void *unused)
{
	__atomic_exchange_n(&dev->error_state, (pci_channel_state_t)pci_channel_io_perm_failure, __ATOMIC_SEQ_CST);
	pci_doe_disconnected(dev);
	return 0;
}

static int __init pci_driver_init(void)
{
	int ret;

	ret = bus_register(&pci_bus_type);
	if (ret)
		return ret;
	return bus_register(&pcie_port_bus_type);
}
// Runs early in the initcall order, so that the bus types exist before drivers at later levels
// register.
postcore_initcall(pci_driver_init);

} // extern "C"
