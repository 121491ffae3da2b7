// The ACPI side of PCI devices: each function's ACPI companion, ACPI power
// states and wake-up, whether a hot-plug bridge may use D3, reset by _RST,
// the firmware's _DSM functions for the boot configuration and readiness
// durations, wake notifiers, and the FADT's MSI and ASPM restrictions.
//
// Without a companion, or with a firmware object missing or malformed,
// every operation degrades to no ACPI help. The companion lookup hook is
// read under its semaphore's shared side and replaced under its exclusive
// side.
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irqdomain.h>
#include <korvu/pci-acpi.h>
#include <korvu/pci.h>
#include <korvu/pm.h>
#include <korvu/pm_runtime.h>
#include <korvu/pm_wakeup.h>
#include <korvu/printk.h>
#include <korvu/property.h>
#include <korvu/rwsem.h>
#include <korvu/slab.h>

#include <korvu/acpi/interpreter.h>

#include "pci.h"

extern "C" {

/* The PCI firmware interface's _DSM. */
const guid_t pci_acpi_dsm_guid = GUID_INIT(0xe5c937d0, 0x3553, 0x4d7a, 0x91, 0x17, 0xea, 0x4d, 0x19, 0xc3, 0x43, 0x4d);

} // extern "C"

namespace {

// Function numbers within the _DSM above. The revision passed with them differs: 1 for this one, 3
// for the other two.
constexpr u64 DSM_PCI_PRESERVE_BOOT_CONFIG = 0x05;
constexpr u64 DSM_PCI_POWER_ON_RESET_DELAY = 0x08;
constexpr u64 DSM_PCI_DEVICE_READINESS_DURATIONS = 0x09;

// Guards pci_acpi_find_companion_hook. Callers of the hook keep the shared side for the whole
// call, not just while they read the pointer.
DECLARE_RWSEM(pci_acpi_companion_lookup_sem);
struct acpi_device *(*pci_acpi_find_companion_hook)(struct pci_dev *);
struct fwnode_handle *(*pci_msi_get_fwnode_cb)(struct device *dev);

/* Readiness durations: element 0 for D3cold, 3 for D3hot, in
 * microseconds. */
void pci_acpi_optimize_delay(struct pci_dev *pdev, acpi_handle handle)
{
	// The host bridge's flag is applied first, so a valid duration for this function, read below,
	// replaces the zero.
	struct pci_host_bridge *bridge = pci_find_host_bridge(pdev->bus);
	union acpi_object *obj, *elements;

	if (bridge->ignore_reset_delay)
		pdev->d3cold_delay = 0;

	obj = acpi_evaluate_dsm(handle, &pci_acpi_dsm_guid, 3, DSM_PCI_DEVICE_READINESS_DURATIONS, nullptr);
	if (!obj)
		return;
	// Anything but a package of five elements is ignored, and the delays stay as they were.
	if (obj->type == ACPI_TYPE_PACKAGE && obj->package.count == 5) {
		elements = obj->package.elements;
		// The limit keeps the result below the default wait of 100 ms, so firmware can shorten it
		// but not lengthen it. 50000 microseconds become 50 ms, while 100000 are ignored.
		if (elements[0].type == ACPI_TYPE_INTEGER && elements[0].integer.value <= 99999)
			pdev->d3cold_delay = (unsigned int)(elements[0].integer.value / 1000);
		// Same rule against the 10 ms default: 9999 microseconds become 9 ms by integer division,
		// and 10000 are ignored.
		if (elements[3].type == ACPI_TYPE_INTEGER && elements[3].integer.value <= 9999)
			pdev->d3hot_delay = (unsigned int)(elements[3].integer.value / 1000);
	}
	ACPI_FREE(obj);
}

void pci_acpi_set_external_facing(struct pci_dev *dev)
{
	u8 val;

	if (pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
		return;
	// A non-zero return means the property could not be read, and the port is then not marked.
	if (device_property_read_u8_array(&dev->dev, "ExternalFacingPort", &val, 1))
		return;
	if (val)
		dev->external_facing = 1;
}

/* _S0W allows D3 (D2 or shallower does not). */
bool acpi_s0w_allows_d3(struct acpi_device *adev)
{
	int state = acpi_dev_power_state_for_wake(adev);

	// Unknown counts as allowed, so firmware that says nothing does not rule out D3.
	return state == ACPI_STATE_UNKNOWN || state >= PCI_D3hot;
}

} // namespace

extern "C" {

// Asks the registered hook first and otherwise looks below the parent's companion for a child with
// this function's address. Returns null if neither finds one.
struct acpi_device *acpi_pci_find_companion(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct acpi_device *adev, *parent;
	bool check_children;
	u64 addr;

	if (!dev->parent)
		return nullptr;

	{
		// The block ends the shared hold right after the call, so the namespace search below runs
		// without the semaphore.
		Guard<struct rw_semaphore, Read> guard(&pci_acpi_companion_lookup_sem);

		adev = pci_acpi_find_companion_hook ? pci_acpi_find_companion_hook(pci_dev) : nullptr;
	}
	if (adev)
		return adev;

	parent = acpi_dev_companion(dev->parent);
	if (!parent)
		return nullptr;
	check_children = pci_is_bridge(pci_dev);
	// This is the _ADR layout, with the device number in the high word and the function in the low
	// one: 1c.2 becomes 0x1c0002.
	addr = ((u64)PCI_SLOT(pci_dev->devfn) << 16) | PCI_FUNC(pci_dev->devfn);
	adev = acpi_find_child_device(parent, addr, check_children);
	/* A host-bridge child with an identity and address 0 is no PCI
	 * function. */
	if (adev && !addr && pci_is_root_bus(pci_dev->bus) && acpi_device_has_hid(adev))
		return nullptr;
	return adev;
}

int pci_acpi_set_companion_lookup_hook(struct acpi_device *(*func)(struct pci_dev *))
{
	if (!func)
		return -EINVAL;
	Guard<struct rw_semaphore, Write> guard(&pci_acpi_companion_lookup_sem);

	// Only one hook can be installed at a time; it has to be cleared before another is accepted.
	if (pci_acpi_find_companion_hook)
		return -EBUSY;
	pci_acpi_find_companion_hook = func;
	return 0;
}

void pci_acpi_clear_companion_lookup_hook(void)
{
	// The exclusive side waits for lookups in progress, so after the return no caller is still
	// inside the old hook and its owner may go away.
	Guard<struct rw_semaphore, Write> guard(&pci_acpi_companion_lookup_sem);

	pci_acpi_find_companion_hook = nullptr;
}

// Applies the firmware's data to a function that has just received its companion. The delays, the
// port marking and the wake notifier apply to every such function; the rest is only for companions
// that can signal wake-up. pci_acpi_cleanup undoes the notifier and wake-up parts.
void pci_acpi_setup(struct device *dev, struct acpi_device *adev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);

	pci_acpi_optimize_delay(pci_dev, adev->handle);
	pci_acpi_set_external_facing(pci_dev);
	pci_acpi_add_pm_notifier(adev, pci_dev);
	if (!acpi_device_can_wakeup(adev))
		return;

	device_set_wakeup_capable(dev, true);
	/* A bridge that may use D3 signals wake-up for the devices below. */
	if (pci_dev->bridge_d3)
		device_wakeup_enable(dev);
	// Starts with the wake-up signal disarmed; being capable of wake-up does not mean that it is
	// wanted yet.
	acpi_pci_wakeup(pci_dev, false);
	acpi_device_power_add_dependent(adev, dev);
	if (pci_is_bridge(pci_dev))
		acpi_device_fix_up_power_children(adev);
}

void pci_acpi_cleanup(struct device *dev, struct acpi_device *adev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);

	acpi_remove_pm_notifier(adev);
	// Must test the same conditions as pci_acpi_setup, so that only what was set up there is taken
	// back.
	if (acpi_device_can_wakeup(adev)) {
		acpi_device_power_remove_dependent(adev, dev);
		if (pci_dev->bridge_d3)
			device_wakeup_disable(dev);
		device_set_wakeup_capable(dev, false);
	}
}

void acpi_pci_add_bus(struct pci_bus *bus)
{
	union acpi_object *obj;
	struct pci_host_bridge *bridge;
	acpi_handle handle;

	// Nothing to ask without ACPI or without a companion for the bus's bridge; this check also
	// makes the handle below valid.
	if (acpi_pci_disabled || !bus->bridge || !acpi_dev_companion(bus->bridge))
		return;
	handle = acpi_dev_companion(bus->bridge)->handle;
	/* Until ACPI slots and ACPI hot-plug: no slot of a bus is
	 * enumerated. */
	if (!pci_is_root_bus(bus))
		return;

	// A result of 1 lets the devices below this host bridge skip the delay after power-on reset.
	// pci_acpi_optimize_delay reads the flag for each device, so it has to be set before those
	// devices are set up.
	obj = acpi_evaluate_dsm(handle, &pci_acpi_dsm_guid, 3, DSM_PCI_POWER_ON_RESET_DELAY, nullptr);
	if (!obj)
		return;
	if (obj->type == ACPI_TYPE_INTEGER && obj->integer.value == 1) {
		bridge = pci_find_host_bridge(bus);
		bridge->ignore_reset_delay = 1;
	}
	ACPI_FREE(obj);
}

void acpi_pci_remove_bus(struct pci_bus *bus)
{
	/* Until ACPI slots and ACPI hot-plug: no slot was enumerated. */
}

bool acpi_pci_power_manageable(struct pci_dev *dev)
{
	struct acpi_device *adev = acpi_dev_companion(&dev->dev);

	return adev && acpi_device_power_manageable(adev);
}

void acpi_pci_config_space_access(struct pci_dev *dev, bool enable)
{
	struct acpi_device *adev = acpi_dev_companion(&dev->dev);
	acpi_status status;

	if (!adev)
		return;
	// Tells the firmware's methods through _REG whether they may access this device's
	// configuration space. A failure is only logged, so callers carry on regardless.
	status = acpi_evaluate_reg(adev->handle, ACPI_ADR_SPACE_PCI_CONFIG, enable ? 1 : 0);
	if (ACPI_FAILURE(status))
		pci_dbg(dev, "ACPI _REG %s evaluation failed (%d)\n", enable ? "connect" : "disconnect", (int)status);
}

int acpi_pci_set_power_state(struct pci_dev *dev, pci_power_t state)
{
	static const char *const state_names[] = {"D0", "D1", "D2", "D3hot", "D3cold"};
	struct acpi_device *adev = acpi_dev_companion(&dev->dev);
	int error;

	/* Ejectable devices are not power-managed here. */
	if (!adev || acpi_has_method(adev->handle, "_EJ0"))
		return -ENODEV;
	// Also keeps state within the bounds of state_names, which is indexed with it below.
	if (state > PCI_D3cold || state < PCI_D0)
		return -EINVAL;

	if (state == PCI_D3cold) {
		// A quality-of-service request against power-off blocks D3cold only; the other states are
		// unaffected.
		if (dev_pm_qos_flags(&dev->dev, PM_QOS_FLAG_NO_POWER_OFF) == PM_QOS_FLAGS_ALL)
			return -EBUSY;
		// Must come before the power goes, since the firmware may no longer use the configuration
		// space afterwards. The matching connect follows once D0 has been reached.
		acpi_pci_config_space_access(dev, false);
	}

	error = acpi_device_set_power(adev, state);
	if (!error) {
		pci_dbg(dev, "power state changed by ACPI to %s\n", state_names[state]);
		if (state == PCI_D0)
			acpi_pci_config_space_access(dev, true);
	}
	return error;
}

// PCI_UNKNOWN covers both a device that ACPI does not manage and a state that ACPI cannot tell.
pci_power_t acpi_pci_get_power_state(struct pci_dev *dev)
{
	struct acpi_device *adev = acpi_dev_companion(&dev->dev);
	int state;

	if (!adev || !acpi_device_power_manageable(adev))
		return PCI_UNKNOWN;
	state = acpi_device_power_state(adev);
	if (state == ACPI_STATE_UNKNOWN)
		return PCI_UNKNOWN;
	return state;
}

void acpi_pci_refresh_power_state(struct pci_dev *dev)
{
	struct acpi_device *adev = acpi_dev_companion(&dev->dev);

	if (adev && acpi_device_power_manageable(adev)) {
		int state;

		acpi_bus_update_power(adev->handle, &state);
	}
}

// Picks the state for system sleep, with D3cold as the deepest choice only if it is allowed and
// not ruled out for the device. Errors and results outside D0 to D3cold become PCI_POWER_ERROR.
pci_power_t acpi_pci_choose_state(struct pci_dev *pdev)
{
	int d_max;

	if (pdev->d3cold_allowed && !pdev->no_d3cold)
		d_max = PCI_D3cold;
	else
		d_max = PCI_D3hot;
	int state = acpi_pm_device_sleep_state(&pdev->dev, nullptr, d_max);
	if (state < PCI_D0 || state > PCI_D3cold)
		return PCI_POWER_ERROR;
	return state;
}

int acpi_pci_wakeup(struct pci_dev *dev, bool enable)
{
	struct pci_bus *bus;

	if (acpi_pci_disabled)
		return 0;
	// The device's own wake-up signal is preferred; only without one is the request passed up the
	// tree.
	if (acpi_dev_companion(&dev->dev) && acpi_device_can_wakeup(acpi_dev_companion(&dev->dev)))
		return acpi_pm_set_device_wakeup(&dev->dev, enable);

	/* The first bridge above that can, then the host bridge. */
	for (bus = dev->bus; bus->self; bus = bus->parent) {
		struct acpi_device *adev = acpi_dev_companion(&bus->self->dev);

		if (adev && acpi_device_can_wakeup(adev))
			return acpi_pm_set_device_wakeup(&bus->self->dev, enable);
	}
	if (bus->bridge) {
		struct acpi_device *adev = acpi_dev_companion(bus->bridge);

		if (adev && acpi_device_can_wakeup(adev))
			return acpi_pm_set_device_wakeup(bus->bridge, enable);
	}
	// Finding nothing to arm is not an error.
	return 0;
}

// Tells whether a suspended device must be resumed before the system changes state, because its
// ACPI set-up would no longer fit.
bool acpi_pci_need_resume(struct pci_dev *dev)
{
	struct acpi_device *adev;

	if (acpi_pci_disabled)
		return false;
	/* A bridge's wake-up set-up for the devices below may change. */
	if (pci_is_bridge(dev) && acpi_target_system_state() != ACPI_STATE_S0)
		return true;

	adev = acpi_dev_companion(&dev->dev);
	if (!adev || !acpi_device_power_manageable(adev))
		return false;
	// The wake-up that was prepared differs from what is wanted now, in either direction, and has
	// to be set up again.
	if (acpi_device_can_wakeup(adev) && device_may_wakeup(&dev->dev) != acpi_device_wakeup_prepared(adev))
		return true;
	if (acpi_target_system_state() == ACPI_STATE_S0)
		return false;
	// When the system is going to sleep, _DSW may have to be evaluated with the new target state,
	// so the device must not stay suspended.
	return acpi_has_method(adev->handle, "_DSW");
}

// Decides for hot-plug bridges only. A bridge that ACPI manages may use D3 unless _S0W forbids it;
// any other depends on its root port, which must be able to signal wake-up and declare
// "HotPlugSupportInD3" as 1.
bool acpi_pci_bridge_d3(struct pci_dev *dev)
{
	struct pci_dev *rpdev;
	struct acpi_device *adev, *rpadev;
	u8 val;

	if (acpi_pci_disabled || !dev->is_hotplug_bridge)
		return false;

	adev = acpi_dev_companion(&dev->dev);
	if (adev) {
		if (!acpi_s0w_allows_d3(adev))
			return false;
		if (acpi_device_power_manageable(adev))
			return true;
	}

	rpdev = pcie_find_root_port(dev);
	if (!rpdev)
		return false;
	// The bridge may be its own root port, in which case the companion found above is used and its
	// _S0W has already been checked.
	rpadev = rpdev == dev ? adev : acpi_dev_companion(&rpdev->dev);
	// Without a wake-up signal the root port could not report hot-plug events from a low-power
	// state.
	if (!rpadev || !acpi_device_can_wakeup(rpadev))
		return false;
	if (rpdev != dev && !acpi_s0w_allows_d3(rpadev))
		return false;

	if (fwnode_property_read_u8_array(acpi_device_fwnode(rpadev), "HotPlugSupportInD3", &val, 1))
		return false;
	return val == 1;
}

int pci_dev_acpi_reset(struct pci_dev *dev, bool probe)
{
	struct acpi_device *adev = acpi_dev_companion(&dev->dev);

	if (!adev || !acpi_has_method(adev->handle, "_RST"))
		return -ENOTTY;
	// A probe only reports that the method exists and must not reset the device.
	if (probe)
		return 0;
	if (ACPI_FAILURE(acpi_evaluate_object(adev->handle, "_RST", nullptr, nullptr))) {
		pci_warn(dev, "ACPI _RST failed\n");
		return -ENOTTY;
	}
	return 0;
}

bool pci_acpi_preserve_config(struct pci_host_bridge *host_bridge)
{
	struct acpi_device *adev = acpi_dev_companion(&host_bridge->dev);
	union acpi_object *obj;
	bool ret = false;

	if (!adev)
		return false;
	obj = acpi_evaluate_dsm(adev->handle, &pci_acpi_dsm_guid, 1, DSM_PCI_PRESERVE_BOOT_CONFIG, nullptr);
	// Zero is the answer that asks to keep the boot configuration. A missing object, another type
	// or another value leaves the kernel free to reassign.
	if (obj && obj->type == ACPI_TYPE_INTEGER && obj->integer.value == 0)
		ret = true;
	ACPI_FREE(obj);
	return ret;
}

void pci_acpi_wake_bus(struct acpi_device_wakeup_context *context)
{
	struct pci_host_bridge *bridge = to_pci_host_bridge(context->dev);

	pci_pme_wakeup_bus(bridge->bus);
}

void pci_acpi_wake_dev(struct acpi_device_wakeup_context *context)
{
	struct pci_dev *pci_dev = to_pci_dev(context->dev);

	/* PME arrives here: this function needs no polling. */
	pci_dev->pme_poll = false;

	// In D3cold the configuration space cannot be reached, so PME status is neither read nor
	// cleared and the device is only asked to resume.
	if (pci_dev->current_state == PCI_D3cold) {
		pm_wakeup_dev_event(&pci_dev->dev, 100, false);
		pm_request_resume(&pci_dev->dev);
		return;
	}
	// Clears a pending PME status before the resume is requested. The result is ignored, because
	// the notification itself is reason enough to wake the device.
	if (pci_dev->pme_support)
		pci_check_pme_status(pci_dev);
	pm_wakeup_dev_event(&pci_dev->dev, 100, false);
	pm_request_resume(&pci_dev->dev);
	// The signal may stand for a device further down, so the bus below is checked as well.
	pci_pme_wakeup_bus(pci_dev->subordinate);
}

acpi_status pci_acpi_add_bus_pm_notifier(struct acpi_device *dev)
{
	return acpi_add_pm_notifier(dev, nullptr, pci_acpi_wake_bus);
}

acpi_status pci_acpi_add_pm_notifier(struct acpi_device *dev, struct pci_dev *pci_dev)
{
	return acpi_add_pm_notifier(dev, &pci_dev->dev, pci_acpi_wake_dev);
}

void pci_msi_register_fwnode_provider(struct fwnode_handle *(*fn)(struct device *)) { pci_msi_get_fwnode_cb = fn; }

// Looks up the MSI domain through the firmware node that the registered provider gives for this
// bus. Returns null if there is no provider or no node.
struct irq_domain *pci_host_bridge_acpi_msi_domain(struct pci_bus *bus)
{
	struct fwnode_handle *fwnode;
	struct irq_fwspec fwspec = {};

	if (!pci_msi_get_fwnode_cb)
		return nullptr;
	fwnode = pci_msi_get_fwnode_cb(&bus->dev);
	if (!fwnode)
		return nullptr;
	fwspec.fwnode = fwnode;
	return irq_find_matching_fwspec(&fwspec, DOMAIN_BUS_PCI_MSI);
}

} // extern "C"

/* The FADT's IA-PC boot architecture flags: bit 3 no MSI, bit 4 no
 * PCI Express ASPM control. */
static int __init acpi_pci_init(void)
{
	// The two flags are independent, and both can be set. They are applied at arch_initcall time.
	if (acpi_gbl_FADT.boot_flags & ACPI_FADT_NO_MSI) {
		pr_info("ACPI FADT declares the system doesn't support MSI, so disable it\n");
		pci_no_msi();
	}
	if (acpi_gbl_FADT.boot_flags & ACPI_FADT_NO_ASPM) {
		pr_info("ACPI FADT declares the system doesn't support PCIe ASPM, so disable it\n");
		pcie_no_aspm();
	}
	/* Until ACPI slots and ACPI hot-plug: there are no drivers to start. */
	return 0;
}
arch_initcall(acpi_pci_init);
