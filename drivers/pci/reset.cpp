// Resets of PCI functions, slots and buses: the ordered reset methods of
// each function, the methods implemented here (PCI Express and Advanced
// Features FLR, the D3hot round trip, secondary-bus resets), the wait
// until a function answers again, the waits below a bridge whose bus was
// reset, the locking, saving and restoring of everything below a bridge
// around a bus reset, and the "reset_method" file.
//
// Locks go top-down: a bridge before the devices below it, the devices of
// one bus in list order; each device's device mutex before its
// configuration-access block. Bus and slot resets only try-lock, so that a
// reset never waits for a lock held by someone who waits for the reset.
// Everything here sleeps.
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/pci-acpi.h>
#include <korvu/pci.h>
#include <korvu/pci_hotplug.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <korvu/timer.h>

#include "pci.h"

namespace {

// The limit is tested before each doubled sleep, so a wait can run past it: the sleeps add up to
// 65535 ms before pci_dev_wait gives up.
constexpr int PCIE_RESET_READY_POLL_MS = 60000;
/* The CXL port extension DVSEC of a bridge and its control word. */
constexpr u16 PCI_VENDOR_ID_CXL = 0x1e98;
constexpr u16 CXL_DVSEC_PORT_EXTENSIONS = 3;
constexpr int CXL_DVSEC_PORT_CTL = 0x0c;
constexpr u16 CXL_DVSEC_PORT_CTL_UNMASK_SBR = 0x0001;

/* The Request Retry Status answer a root port with RRS visibility gives
 * for a function that is not ready. */
bool pci_bus_rrs_vendor_id(u32 l) { return (l & 0xffff) == 0x0001; }

// Gives the offset of the block in the bridge's configuration space, or 0 if there is none; both
// callers test for 0.
u16 cxl_port_dvsec(struct pci_dev *dev)
{
	return pci_find_dvsec_capability(dev, PCI_VENDOR_ID_CXL, CXL_DVSEC_PORT_EXTENSIONS);
}

/* The bridge keeps secondary bus resets masked. */
bool cxl_sbr_masked(struct pci_dev *dev)
{
	u16 dvsec = cxl_port_dvsec(dev), reg;

	if (!dvsec)
		return false;
	// A failed read, or the all-ones answer of a device that is gone, counts as not masked, so the
	// ordinary bus reset is still tried.
	if (pci_read_config_word(dev, dvsec + CXL_DVSEC_PORT_CTL, &reg) || PCI_POSSIBLE_ERROR(reg))
		return false;
	return !(reg & CXL_DVSEC_PORT_CTL_UNMASK_SBR);
}

// Null when no driver is bound or the driver has no handlers. The result can be used only while
// the device lock keeps the driver bound.
const struct pci_error_handlers *err_handlers_of(struct pci_dev *dev)
{
	return dev->driver ? dev->driver->err_handler : nullptr;
}

// A slot reset stands in for a function reset only if it reaches nothing else, hence the refusal
// of multifunction devices and of bridges with a bus below.
int pci_dev_reset_slot_function(struct pci_dev *dev, bool probe)
{
	if (dev->multifunction || dev->subordinate || !dev->slot || (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
		return -ENOTTY;
	return pci_reset_hotplug_slot(dev->slot->hotplug, probe);
}

// Usable only for a function that is alone on its bus and has no bus below it. On a root bus there
// is no bridge whose reset bit could be used.
int pci_parent_bus_reset(struct pci_dev *dev, bool probe)
{
	struct pci_dev *pdev;

	if (pci_is_root_bus(dev->bus) || dev->subordinate || !dev->bus->self ||
	    (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
		return -ENOTTY;
	/* A bus reset resets everything on the bus. */
	list_for_each_entry(pdev, &dev->bus->devices, bus_list) {
		if (pdev != dev)
			return -ENOTTY;
	}
	if (probe)
		return 0;
	return pci_bridge_secondary_bus_reset(dev->bus->self);
}

bool pcie_downstream_port(const struct pci_dev *dev)
{
	int type = pci_pcie_type(dev);

	return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCI_BRIDGE;
}

/* The longest readiness time below, at least the shortest one or 100. */
int pci_bus_max_d3cold_delay(const struct pci_bus *bus)
{
	// The start values matter for an empty bus, which gives 100. Otherwise the largest delay wins:
	// 50 and 80 give 80. If every delay is 0 the result is 0, which
	// pci_bridge_wait_for_secondary_bus takes to mean that no wait is needed.
	int min_delay = 100, max_delay = 0;
	struct pci_dev *pdev;

	list_for_each_entry(pdev, &bus->devices, bus_list) {
		if ((int)pdev->d3cold_delay < min_delay)
			min_delay = (int)pdev->d3cold_delay;
		if ((int)pdev->d3cold_delay > max_delay)
			max_delay = (int)pdev->d3cold_delay;
	}
	return max(min_delay, max_delay);
}

// One function anywhere below the slot that forbids bus resets blocks the whole slot, since
// pci_bus_resettable descends through the bridges. Functions of other slots on the same bus do not
// count.
bool pci_slot_resettable(struct pci_slot *slot)
{
	struct pci_dev *dev;

	if (slot->bus->self && (slot->bus->self->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
		return false;
	list_for_each_entry(dev, &slot->bus->devices, bus_list) {
		if (!dev->slot || dev->slot != slot)
			continue;
		if ((dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET) ||
		    (dev->subordinate && !pci_bus_resettable(dev->subordinate)))
			return false;
	}
	return true;
}

/* A bus or slot reset reaches every function of a bus, or those of one
 * slot on it (slot set); a function with a bus below it takes that bus
 * along. */
bool in_reset_scope(struct pci_dev *dev, struct pci_slot *slot) { return !slot || dev->slot == slot; }

// Visits one bus level; the callbacks descend into subordinate buses themselves. fn must not take
// a function off the list, because the walk reads the next link from the current entry.
template <typename Fn> void for_each_reset_function(struct pci_bus *bus, struct pci_slot *slot, Fn fn)
{
	struct pci_dev *dev;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (in_reset_scope(dev, slot))
			fn(dev);
	}
}

// Unlocking the subordinate bus also unlocks its bridge, which is dev itself, so a bridge must not
// be unlocked a second time here.
void unlock_function(struct pci_dev *dev)
{
	if (dev->subordinate)
		pci_bus_unlock(dev->subordinate);
	else
		pci_dev_unlock(dev);
}

// Waits for each lock. A bridge is locked through pci_bus_lock, which takes the bridge first and
// then what is below it.
void lock_functions(struct pci_bus *bus, struct pci_slot *slot)
{
	for_each_reset_function(bus, slot, [](struct pci_dev *dev) {
		if (dev->subordinate)
			pci_bus_lock(dev->subordinate);
		else
			pci_dev_lock(dev);
	});
}

void unlock_functions(struct pci_bus *bus, struct pci_slot *slot) { for_each_reset_function(bus, slot, unlock_function); }

/* All or nothing: on a failure what was taken is given back. */
bool trylock_functions(struct pci_bus *bus, struct pci_slot *slot)
{
	struct pci_dev *dev;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (!in_reset_scope(dev, slot))
			continue;
		if (dev->subordinate ? !pci_bus_trylock(dev->subordinate) : !pci_dev_trylock(dev))
			goto unlock;
	}
	return true;

unlock:
	// Starts at the entry before the failed one, since a failed try has already given back its own
	// part. If the third of three functions fails, the second and then the first are unlocked.
	list_for_each_entry_continue_reverse(dev, &bus->devices, bus_list) {
		if (in_reset_scope(dev, slot))
			unlock_function(dev);
	}
	return false;
}

// The bridge is saved and silenced before the functions below it. Their configuration space stays
// reachable, because forwarding configuration cycles does not depend on the command bits cleared
// in the bridge. The callers hold the locks of the whole scope.
void save_and_disable_functions(struct pci_bus *bus, struct pci_slot *slot)
{
	for_each_reset_function(bus, slot, [](struct pci_dev *dev) {
		pci_dev_save_and_disable(dev);
		if (dev->subordinate)
			pci_bus_save_and_disable_locked(dev->subordinate);
	});
}

// The order matters: the restored bridge has its bus numbers again and can route configuration
// cycles, then the wait lets the devices below become ready, and only then is their state written.
// Writes to a device that is not ready yet would be lost.
void restore_functions(struct pci_bus *bus, struct pci_slot *slot, const char *reset_type)
{
	for_each_reset_function(bus, slot, [reset_type](struct pci_dev *dev) {
		pci_dev_restore(dev);
		if (dev->subordinate) {
			pci_bridge_wait_for_secondary_bus(dev, reset_type);
			pci_bus_restore_locked(dev->subordinate);
		}
	});
}

void pci_slot_lock(struct pci_slot *slot)
{
	if (slot->bus->self)
		pci_dev_lock(slot->bus->self);
	lock_functions(slot->bus, slot);
}

// Gives 1 with the bridge and all functions of the slot locked, or 0 with nothing held.
int pci_slot_trylock(struct pci_slot *slot)
{
	struct pci_dev *bridge = slot->bus->self;

	if (bridge && !pci_dev_trylock(bridge))
		return 0;
	if (trylock_functions(slot->bus, slot))
		return 1;
	if (bridge)
		pci_dev_unlock(bridge);
	return 0;
}

void pci_slot_save_and_disable_locked(struct pci_slot *slot) { save_and_disable_functions(slot->bus, slot); }

void pci_slot_restore_locked(struct pci_slot *slot) { restore_functions(slot->bus, slot, "slot reset"); }

// The probe comes first, so a slot that cannot be reset gives -ENOTTY and not the -EAGAIN of a
// busy one. The reset then calls the hotplug hook directly, because pci_slot_reset would take the
// locks already held here.
int __pci_reset_slot(struct pci_slot *slot)
{
	int rc;

	rc = pci_slot_reset(slot, true);
	if (rc)
		return rc;
	if (!pci_slot_trylock(slot))
		return -EAGAIN;
	pci_slot_save_and_disable_locked(slot);
	rc = pci_reset_hotplug_slot(slot->hotplug, false);
	// Runs after a failed reset too, since the functions were disabled before it.
	pci_slot_restore_locked(slot);
	pci_slot_unlock(slot);
	return rc;
}

/* The index of a method's name among indices 1 to 7, or 0. */
int reset_method_lookup(const char *name)
{
	// Index 0 is left out because 0 ends a method list. sysfs_streq ignores a trailing newline, so
	// "flr\n" finds index 3.
	for (int m = 1; m < PCI_NUM_RESET_METHODS; m++) {
		if (sysfs_streq(name, pci_reset_fn_methods[m].name))
			return m;
	}
	return 0;
}

ssize_t reset_method_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	ssize_t len = 0;

	// Prints the names in the order in which they are tried: the list 3, 6, 0 reads "flr bus". An
	// empty list prints nothing, not even a newline.
	for (int i = 0; i < PCI_NUM_RESET_METHODS; i++) {
		int m = pdev->reset_methods[i];

		if (!m)
			break;
		len += sysfs_emit_at(buf, (int)len, "%s%s", len ? " " : "", pci_reset_fn_methods[m].name);
	}
	if (len)
		len += sysfs_emit_at(buf, (int)len, "\n");
	return len;
}

ssize_t reset_method_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	// The new list is collected here and copied only after every name was accepted.
	u8 reset_methods[PCI_NUM_RESET_METHODS] = {};
	char *options, *tmp_options, *name;
	int n = 0;

	if (sysfs_streq(buf, "")) {
		// A 0 in the first place ends the list at once, which pci_reset_supported reads as no
		// reset at all.
		pdev->reset_methods[0] = 0;
		pci_warn(pdev, "All device reset methods disabled by user");
		return (ssize_t)count;
	}
	if (sysfs_streq(buf, "default")) {
		pci_init_reset_methods(pdev);
		return (ssize_t)count;
	}

	options = kstrndup(buf, count, GFP_KERNEL);
	if (!options)
		return -ENOMEM;

	// strsep moves the pointer it is given and leaves it null at the end, so options keeps the
	// start of the buffer for kfree.
	tmp_options = options;
	while ((name = strsep(&tmp_options, " "))) {
		int m;

		// Two spaces in a row yield an empty name, which is skipped and not treated as an error.
		if (sysfs_streq(name, ""))
			continue;
		name = strim(name);
		m = reset_method_lookup(name);
		if (!m) {
			pci_err(pdev, "Invalid reset method '%s'", name);
			goto error;
		}
		// A known name is not enough; the method's probe must also accept this device. A name
		// given twice passes and takes two places.
		if (pci_reset_fn_methods[m].reset_fn(pdev, true)) {
			pci_err(pdev, "Unsupported reset method '%s'", name);
			goto error;
		}
		// Keeps the last place free for the 0 that ends the list.
		if (n == PCI_NUM_RESET_METHODS - 1) {
			pci_err(pdev, "Too many reset methods\n");
			goto error;
		}
		reset_methods[n++] = (u8)m;
	}

	reset_methods[n] = 0;
	/* The device-specific method knows the device best. */
	if (pci_reset_fn_methods[1].reset_fn(pdev, true) == 0 && reset_methods[0] != 1)
		pci_warn(pdev, "Device-specific reset disabled/de-prioritized by user");
	// The whole array is copied, so no entry of a longer old list remains behind the end mark.
	memcpy(pdev->reset_methods, reset_methods, sizeof(pdev->reset_methods));
	kfree(options);
	return (ssize_t)count;

error:
	/* The old list stays. */
	kfree(options);
	return -EINVAL;
}

DEVICE_ATTR_RW(reset_method);

struct attribute *pci_dev_reset_method_attrs[] = {
	&dev_attr_reset_method.attr,
	nullptr,
};

} // namespace

extern "C" {

// The order is the default preference, from the device-specific method to the bus-wide ones, and
// the index is what reset_methods stores. Entry 0 stays empty so that 0 can end a list, and
// reset_method_store counts on index 1 being device-specific. With probe true a method only says
// whether it applies; -ENOTTY means that it does not.
const struct pci_reset_fn_method pci_reset_fn_methods[PCI_NUM_RESET_METHODS] = {
	{},
	{pci_dev_specific_reset, "device_specific"},
	{pci_dev_acpi_reset, "acpi"},
	{pcie_reset_flr, "flr"},
	{pci_af_flr, "af_flr"},
	{pci_pm_reset, "pm"},
	{pci_reset_bus_function, "bus"},
	{cxl_reset_bus_function, "cxl_bus"},
};

// Mode 0 hides the file for a device with no listed method.
umode_t pci_dev_reset_method_attr_is_visible(struct kobject *kobj, struct attribute *a, int n)
{
	struct pci_dev *pdev = to_pci_dev(kobj_to_dev(kobj));

	return pci_reset_supported(pdev) ? a->mode : 0;
}

const struct attribute_group pci_dev_reset_method_attr_group = {
	.is_visible = pci_dev_reset_method_attr_is_visible,
	.attrs = pci_dev_reset_method_attrs,
};

// A probe result of 0 adds the method and -ENOTTY skips it; any other error stops the search but
// keeps what was found. As the indices start at 1, the list is always shorter than the array and
// the end mark fits.
void pci_init_reset_methods(struct pci_dev *dev)
{
	int i = 0;

	might_sleep();
	for (int m = 1; m < PCI_NUM_RESET_METHODS; m++) {
		int rc = pci_reset_fn_methods[m].reset_fn(dev, true);

		if (!rc)
			dev->reset_methods[i++] = (u8)m;
		else if (rc != -ENOTTY)
			break;
	}
	dev->reset_methods[i] = 0;
}

bool pci_reset_supported(struct pci_dev *dev) { return dev->reset_methods[0] != 0; }

// The caller holds the device lock and saves and restores the state around this call. The listed
// methods run in order, and only -ENOTTY moves on to the next one. An empty list gives -ENOTTY as
// well.
int __pci_reset_function_locked(struct pci_dev *dev)
{
	might_sleep();
	for (int i = 0; i < PCI_NUM_RESET_METHODS; i++) {
		int m = dev->reset_methods[i], rc;

		if (!m)
			return -ENOTTY;
		rc = pci_reset_fn_methods[m].reset_fn(dev, false);
		if (!rc)
			return 0;
		/* A method that failed otherwise may have broken the device. */
		if (rc != -ENOTTY)
			return rc;
	}
	return -ENOTTY;
}

// Polls with sleeps of 1, 2, 4 ms and so on. Before each sleep delay - 1 ms have gone by, as 1 + 2
// + 4 is 7 when delay is 8, and that is the number the messages print. Returns 0 once the function
// answers, or -ENOTTY after a timeout or a disconnect.
int pci_dev_wait(struct pci_dev *dev, const char *reset_type, int timeout)
{
	struct pci_dev *root, *bridge = nullptr;
	bool retrain = false;
	int delay = 1;
	u32 id;

	root = pcie_find_root_port(pci_physfn(dev));
	if (pci_is_pcie(dev)) {
		bridge = pci_upstream_bridge(dev);
		if (bridge)
			retrain = true;
	}

	for (;;) {
		if (pci_dev_is_disconnected(dev)) {
			pci_dbg(dev, "disconnected; not waiting\n");
			return -ENOTTY;
		}
		// With RRS visibility the vendor ID shows a reserved value until the function is ready.
		// Otherwise the command register is read, and any answer but all ones counts as ready.
		if (root && root->config_rrs_sv) {
			pci_read_config_dword(dev, PCI_VENDOR_ID, &id);
			if (!pci_bus_rrs_vendor_id(id))
				break;
		} else {
			pci_read_config_dword(dev, PCI_COMMAND, &id);
			if (!PCI_POSSIBLE_ERROR(id))
				break;
		}

		if (delay > timeout) {
			pci_warn(dev, "not ready %dms after %s; giving up\n", delay - 1, reset_type);
			return -ENOTTY;
		}
		if (delay > PCI_RESET_WAIT) {
			if (retrain) {
				// Cleared first, so the link is retrained at most once in a call. If that works
				// the back-off starts again at 1 ms, and the time already spent no longer counts
				// towards the timeout.
				retrain = false;
				if (pcie_failed_link_retrain(bridge)) {
					delay = 1;
					continue;
				}
			}
			pci_info(dev, "not ready %dms after %s; waiting\n", delay - 1, reset_type);
		}
		msleep((unsigned int)delay);
		delay *= 2;
	}

	if (delay > PCI_RESET_WAIT)
		pci_info(dev, "ready %dms after %s\n", delay - 1, reset_type);
	else
		pci_dbg(dev, "ready %dms after %s\n", delay - 1, reset_type);
	return 0;
}

// Returns 1 when the masked bits are clear and 0 on a timeout, the reverse of an error code. The
// sleeps of 100, 200 and 400 ms put the four reads at about 0, 100, 300 and 700 ms.
int pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask)
{
	for (int i = 0; i < 4; i++) {
		u16 status;

		if (i)
			msleep((1u << (i - 1)) * 100);
		pci_read_config_word(dev, pos, &status);
		if (!(status & mask))
			return 1;
	}
	return 0;
}

int pci_wait_for_pending_transaction(struct pci_dev *dev)
{
	// A conventional function has no such status bit and counts as idle.
	if (!pci_is_pcie(dev))
		return 1;
	return pci_wait_for_pending(dev, dev->pcie_cap + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_TRPND);
}

// Does not check that the function supports this reset; pcie_reset_flr does. The register state is
// lost, so callers save it before and restore it after.
int pcie_flr(struct pci_dev *dev)
{
	if (!pci_wait_for_pending_transaction(dev))
		pci_err(dev, "timed out waiting for pending transaction; performing function level reset anyway\n");

	pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_BCR_FLR);
	// Such a function can be accessed right after the reset, so both the sleep and the polling are
	// left out.
	if (dev->imm_ready)
		return 0;
	/* The function needs 100 ms before it may be asked anything. */
	msleep(100);
	return pci_dev_wait(dev, "FLR", PCIE_RESET_READY_POLL_MS);
}

int pcie_reset_flr(struct pci_dev *dev, bool probe)
{
	if (dev->dev_flags & PCI_DEV_FLAGS_NO_FLR_RESET)
		return -ENOTTY;
	// Reads the word that set_pcie_port_type cached, so probing costs no configuration access.
	if (!(dev->devcap & PCI_EXP_DEVCAP_FLR))
		return -ENOTTY;
	if (probe)
		return 0;
	return pcie_flr(dev);
}

int pci_af_flr(struct pci_dev *dev, bool probe)
{
	int pos;
	u8 cap;

	pos = pci_find_capability(dev, PCI_CAP_ID_AF);
	if (!pos)
		return -ENOTTY;
	if (dev->dev_flags & PCI_DEV_FLAGS_NO_FLR_RESET)
		return -ENOTTY;
	pci_read_config_byte(dev, pos + PCI_AF_CAP, &cap);
	// Both bits are needed: one for the reset itself, the other for the pending status that is
	// waited on below.
	if (!(cap & PCI_AF_CAP_TP) || !(cap & PCI_AF_CAP_FLR))
		return -ENOTTY;
	if (probe)
		return 0;

	/* The status byte is the high half of the word at the control. */
	if (!pci_wait_for_pending(dev, pos + PCI_AF_CTRL, PCI_AF_STATUS_TP << 8))
		pci_err(dev, "timed out waiting for pending transaction; performing AF function level reset anyway\n");

	pci_write_config_byte(dev, pos + PCI_AF_CTRL, PCI_AF_CTRL_FLR);
	if (dev->imm_ready)
		return 0;
	msleep(100);
	return pci_dev_wait(dev, "AF_FLR", PCIE_RESET_READY_POLL_MS);
}

int pci_pm_reset(struct pci_dev *dev, bool probe)
{
	u16 csr;

	if (!dev->pm_cap || (dev->dev_flags & PCI_DEV_FLAGS_NO_PM_RESET))
		return -ENOTTY;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
	/* Through D3hot that keeps its state nothing is reset. */
	if (csr & PCI_PM_CTRL_NO_SOFT_RESET)
		return -ENOTTY;
	if (probe)
		return 0;
	// -EINVAL, unlike -ENOTTY, ends the search in __pci_reset_function_locked. Only a function
	// that starts in D0 makes the full trip to D3hot and back.
	if (dev->current_state != PCI_D0)
		return -EINVAL;

	// Only the state field changes; the other bits keep the value read above. The return from
	// D3hot to D0 is what resets the function, and each change is followed by a sleep because the
	// function must not be accessed during the transition.
	csr &= ~PCI_PM_CTRL_STATE_MASK;
	csr |= PCI_D3hot;
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
	pci_dev_d3_sleep(dev);

	csr &= ~PCI_PM_CTRL_STATE_MASK;
	csr |= PCI_D0;
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
	pci_dev_d3_sleep(dev);

	return pci_dev_wait(dev, "PM D3hot->D0", PCIE_RESET_READY_POLL_MS);
}

int pci_reset_bus_function(struct pci_dev *dev, bool probe)
{
	struct pci_dev *bridge = pci_upstream_bridge(pci_physfn(dev));
	int rc;

	/* A CXL port that masks secondary bus resets would not reset. */
	if (bridge && cxl_sbr_masked(bridge)) {
		// The probe still reports the method as present, so it can be listed. A real attempt gives
		// -ENOTTY, and the next method in the default order, cxl_reset_bus_function, lifts the
		// mask first.
		if (probe)
			return 0;
		return -ENOTTY;
	}
	rc = pci_dev_reset_slot_function(dev, probe);
	// Any other result is final: a slot reset that was tried and failed is not followed by a reset
	// of the parent bus.
	if (rc != -ENOTTY)
		return rc;
	return pci_parent_bus_reset(dev, probe);
}

int cxl_reset_bus_function(struct pci_dev *dev, bool probe)
{
	struct pci_dev *bridge = pci_upstream_bridge(dev);
	u16 dvsec, reg, val;
	int rc;

	if (!bridge)
		return -ENOTTY;
	dvsec = cxl_port_dvsec(bridge);
	if (!dvsec)
		return -ENOTTY;
	// The presence of the control block is enough for a probe; the mask is not touched.
	if (probe)
		return 0;

	rc = pci_read_config_word(bridge, dvsec + CXL_DVSEC_PORT_CTL, &reg);
	if (rc)
		return -ENOTTY;
	if (reg & CXL_DVSEC_PORT_CTL_UNMASK_SBR) {
		val = reg;
	} else {
		val = reg | CXL_DVSEC_PORT_CTL_UNMASK_SBR;
		pci_write_config_word(bridge, dvsec + CXL_DVSEC_PORT_CTL, val);
	}
	// With the mask lifted, pci_reset_bus_function gets past its own mask check. The old control
	// word is written back afterwards, whatever the result, if it was changed.
	rc = pci_reset_bus_function(dev, probe);
	if (reg != val)
		pci_write_config_word(bridge, dvsec + CXL_DVSEC_PORT_CTL, reg);
	return rc;
}

// Only raises and lowers the reset bit, keeping the other control bits. Waiting for the devices
// below is left to pci_bridge_wait_for_secondary_bus.
void pci_reset_secondary_bus(struct pci_dev *dev)
{
	u16 ctrl;

	pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &ctrl);
	ctrl |= PCI_BRIDGE_CTL_BUS_RESET;
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl);
	/* At least 1 ms of reset, by the PCI rules. */
	msleep(2);
	ctrl &= ~PCI_BRIDGE_CTL_BUS_RESET;
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl);
}

// Returns 0 when there is nothing to wait for: the bridge is disconnected, is no bridge, has
// nothing below it, or the delay is 0. The first child is polled on behalf of the whole bus.
int pci_bridge_wait_for_secondary_bus(struct pci_dev *dev, const char *reset_type)
{
	struct pci_dev *child;
	int delay, ret = 0;

	if (pci_dev_is_disconnected(dev) || !pci_is_bridge(dev))
		return 0;

	{
		Guard<struct rw_semaphore, Read> guard(&pci_bus_sem);

		if (!dev->subordinate || list_empty(&dev->subordinate->devices))
			return 0;
		delay = pci_bus_max_d3cold_delay(dev->subordinate);
		if (!delay)
			return 0;
		/* A reference keeps the child while the semaphore is free. */
		child = pci_dev_get(list_first_entry(&dev->subordinate->devices, struct pci_dev, bus_list));
	}

	if (!pci_is_pcie(dev)) {
		// Conventional PCI gives devices 2^25 clocks after a reset, about one second at 33 MHz, so
		// the wait is fixed and nothing is polled.
		pci_dbg(dev, "waiting %d ms for secondary bus\n", 1000 + delay);
		msleep((unsigned int)(1000 + delay));
		goto out;
	}
	if (!pcie_downstream_port(dev))
		goto out;

	// Up to 5 GT/s the delay counts from the end of the reset. Faster ports count it from the end
	// of link training, so they wait for the link first.
	if (pcie_get_speed_cap(dev) <= PCIE_SPEED_5_0GT) {
		u16 status;

		pci_dbg(dev, "waiting %d ms for downstream link\n", delay);
		msleep((unsigned int)delay);
		// The first poll uses what is left of PCI_RESET_WAIT. Only if the link is reported active
		// does the long poll follow, since then a slow device is likely and an empty link is ruled
		// out.
		if (!pci_dev_wait(child, reset_type, PCI_RESET_WAIT - delay))
			goto out;
		/* With the link down the device is gone. */
		pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &status);
		if (!dev->link_active_reporting || !(status & PCI_EXP_LNKSTA_DLLLA)) {
			ret = -ENOTTY;
			goto out;
		}
		ret = pci_dev_wait(child, reset_type, PCIE_RESET_READY_POLL_MS - PCI_RESET_WAIT);
		goto out;
	}

	pci_dbg(dev, "waiting %d ms for downstream link, after activation\n", delay);
	// Without link reporting the end of training cannot be seen, so a further second is allowed
	// for it.
	if (!dev->link_active_reporting) {
		msleep((unsigned int)(1000 + delay));
	} else {
		msleep(20);
		// A link that stays down gets one retrain; the wait fails only if that does not bring it
		// up either.
		if (pcie_wait_for_link_status(dev, false, true) && !pcie_failed_link_retrain(dev)) {
			pci_info(dev, "Data Link Layer Link Active not set in %d msec\n", delay);
			ret = -ENOTTY;
			goto out;
		}
		msleep((unsigned int)delay);
	}
	ret = pci_dev_wait(child, reset_type, PCIE_RESET_READY_POLL_MS - delay);
out:
	// Every path after pci_dev_get ends here, so that the reference is dropped.
	pci_dev_put(child);
	return ret;
}

int pci_bridge_secondary_bus_reset(struct pci_dev *dev)
{
	// The configuration block is the sign that the bridge was locked. Without it the reset still
	// goes ahead, with one warning that names the caller.
	if (!dev->block_cfg_access)
		pci_warn_once(dev, "unlocked secondary bus reset via: %pS\n", __builtin_return_address(0));
	pcibios_reset_secondary_bus(dev);
	return pci_bridge_wait_for_secondary_bus(dev, "bus reset");
}

bool pci_bus_resettable(struct pci_bus *bus)
{
	struct pci_dev *dev;

	if (bus->self && (bus->self->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
		return false;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if ((dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET) ||
		    (dev->subordinate && !pci_bus_resettable(dev->subordinate)))
			return false;
	}
	return true;
}

void pci_dev_lock(struct pci_dev *dev)
{
	device_lock(&dev->dev);
	pci_cfg_access_lock(dev);
}

// Gives 1 with both locks held or 0 with neither.
int pci_dev_trylock(struct pci_dev *dev)
{
	if (device_trylock(&dev->dev)) {
		if (pci_cfg_access_trylock(dev))
			return 1;
		device_unlock(&dev->dev);
	}
	return 0;
}

void pci_dev_unlock(struct pci_dev *dev)
{
	pci_cfg_access_unlock(dev);
	device_unlock(&dev->dev);
}

void pci_bus_lock(struct pci_bus *bus)
{
	// Needs a bus with a bridge device, so it is not for root buses; the reset functions test
	// bus->self before they come here.
	pci_dev_lock(bus->self);
	lock_functions(bus, nullptr);
}

void pci_bus_unlock(struct pci_bus *bus)
{
	unlock_functions(bus, nullptr);
	pci_dev_unlock(bus->self);
}

int pci_bus_trylock(struct pci_bus *bus)
{
	if (!pci_dev_trylock(bus->self))
		return 0;
	if (trylock_functions(bus, nullptr))
		return 1;
	pci_dev_unlock(bus->self);
	return 0;
}

void pci_dev_save_and_disable(struct pci_dev *dev)
{
	const struct pci_error_handlers *err_handler = err_handlers_of(dev);

	/* The device lock the caller holds keeps the driver bound. */
	if (err_handler && err_handler->reset_prepare)
		err_handler->reset_prepare(dev);
	/* After a reset the PM registers are back in D0; a plain restore
	 * would not bring the device to another state reliably. */
	__pci_set_power_state(dev, PCI_D0, false);
	// Saved before the command register is cut down; the other way round, the restore would bring
	// the device back with decoding off.
	pci_save_state(dev);
	/* No decoding, no bus mastering (so no DMA and no MSI), no INTx. */
	pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
}

void pci_dev_restore(struct pci_dev *dev)
{
	const struct pci_error_handlers *err_handler = err_handlers_of(dev);

	// Comes before reset_done, so that the driver finds its registers as they were. This also runs
	// after a failed reset.
	pci_restore_state(dev);
	if (err_handler && err_handler->reset_done)
		err_handler->reset_done(dev);
}

void pci_bus_save_and_disable_locked(struct pci_bus *bus) { save_and_disable_functions(bus, nullptr); }

void pci_bus_restore_locked(struct pci_bus *bus) { restore_functions(bus, nullptr, "bus reset"); }

int __pci_reset_bus(struct pci_bus *bus)
{
	int rc;

	// Checked before the locks, so -EAGAIN is left to mean that some lock was busy and the caller
	// may try again.
	if (!bus->self || !pci_bus_resettable(bus))
		return -ENOTTY;
	if (!pci_bus_trylock(bus))
		return -EAGAIN;
	pci_bus_save_and_disable_locked(bus);
	might_sleep();
	rc = pci_bridge_secondary_bus_reset(bus->self);
	pci_bus_restore_locked(bus);
	pci_bus_unlock(bus);
	return rc;
}

/* Resets every slot of a bus when each of them can be; false when the
 * bus has none, or one cannot, so that the whole bus is reset instead. */
static bool slots_reset(struct pci_bus *bus)
{
	struct pci_slot *slot;
	// Held across both passes, so that the slots checked are the slots reset.
	Guard<struct mutex> guard(&pci_slot_mutex);

	if (list_empty(&bus->slots))
		return false;
	list_for_each_entry(slot, &bus->slots, list) {
		// The first pass changes nothing, so one unsuitable slot is found before any is reset.
		if (pci_probe_reset_slot(slot))
			return false;
	}
	list_for_each_entry(slot, &bus->slots, list) {
		// Slots reset before the failing one stay reset; the bus reset that the caller then tries
		// covers them again.
		if (pci_slot_reset(slot, false))
			return false;
	}
	return true;
}

int pci_bus_error_reset(struct pci_dev *bridge)
{
	struct pci_bus *bus = bridge->subordinate;

	if (!bus)
		return -ENOTTY;

	if (slots_reset(bus))
		return 0;

	/* The caller saves and restores the devices. */
	if (!bus->self || !pci_bus_resettable(bus))
		return -ENOTTY;
	// This path waits for its locks, unlike __pci_reset_bus, which gives up with -EAGAIN.
	pci_bus_lock(bus);
	int rc = pci_bridge_secondary_bus_reset(bus->self);
	pci_bus_unlock(bus);
	return rc;
}

int pci_probe_reset_bus(struct pci_bus *bus) { return bus->self && pci_bus_resettable(bus) ? 0 : -ENOTTY; }

int pci_probe_reset_slot(struct pci_slot *slot) { return pci_slot_reset(slot, true); }

int pci_reset_hotplug_slot(struct hotplug_slot *hotplug, bool probe)
{
	int rc = -ENOTTY;

	// The module reference keeps the hotplug driver's code loaded during the call. No hotplug
	// record, no reference and no reset hook all give -ENOTTY.
	if (!hotplug || !try_module_get(hotplug->owner))
		return rc;
	if (hotplug->ops->reset_slot)
		rc = hotplug->ops->reset_slot(hotplug, probe);
	module_put(hotplug->owner);
	return rc;
}

void pci_slot_unlock(struct pci_slot *slot)
{
	unlock_functions(slot->bus, slot);
	if (slot->bus->self)
		pci_dev_unlock(slot->bus->self);
}

// A null slot is accepted, which pci_reset_bus relies on for devices without one. A probe takes no
// locks; a real reset locks the slot but leaves saving and restoring to the caller.
int pci_slot_reset(struct pci_slot *slot, bool probe)
{
	int rc;

	if (!slot || !pci_slot_resettable(slot))
		return -ENOTTY;
	if (!probe)
		pci_slot_lock(slot);
	might_sleep();
	rc = pci_reset_hotplug_slot(slot->hotplug, probe);
	if (!probe)
		pci_slot_unlock(slot);
	return rc;
}

int pci_reset_bus(struct pci_dev *pdev)
{
	// The probe alone chooses: if the slot can be reset, a later failure there does not fall back
	// to the bus.
	return !pci_probe_reset_slot(pdev->slot) ? __pci_reset_slot(pdev->slot) : __pci_reset_bus(pdev->bus);
}

int pci_reset_function(struct pci_dev *dev)
{
	struct pci_dev *bridge;
	int rc;

	if (!pci_reset_supported(dev))
		return -ENOTTY;

	/* The bridge first: a bus reset through it must not race its own. */
	bridge = pci_upstream_bridge(pci_physfn(dev));
	if (bridge)
		pci_dev_lock(bridge);
	pci_dev_lock(dev);
	pci_dev_save_and_disable(dev);
	rc = __pci_reset_function_locked(dev);
	pci_dev_restore(dev);
	pci_dev_unlock(dev);
	if (bridge)
		pci_dev_unlock(bridge);
	return rc;
}

// For callers that already hold the device lock, which pci_reset_function would wait for forever.
int pci_reset_function_locked(struct pci_dev *dev)
{
	int rc;

	if (!pci_reset_supported(dev))
		return -ENOTTY;
	pci_dev_save_and_disable(dev);
	rc = __pci_reset_function_locked(dev);
	pci_dev_restore(dev);
	return rc;
}

int pci_try_reset_function(struct pci_dev *dev)
{
	int rc;

	if (!pci_reset_supported(dev))
		return -ENOTTY;
	// Gives up at once with -EAGAIN when the function is locked elsewhere, instead of sleeping as
	// pci_reset_function does.
	if (!pci_dev_trylock(dev))
		return -EAGAIN;
	pci_dev_save_and_disable(dev);
	rc = __pci_reset_function_locked(dev);
	pci_dev_restore(dev);
	pci_dev_unlock(dev);
	return rc;
}

int pci_set_pcie_reset_state(struct pci_dev *dev, int state) { return pcibios_set_pcie_reset_state(dev, state); }

} // extern "C"
