// The power-management operations of the PCI bus type: each wraps the
// bound driver's own operation with the core's generic work (saving and
// restoring configuration space, choosing and entering the low-power
// state, re-enabling, the suspend and resume fixups, bridges after
// D3cold). Drivers with the old suspend/resume hooks take a shorter path.
//
// The power core calls these with the device lock held, children before
// parents on the way down; noirq callbacks run with device interrupts off.
#include <korvu/bug.h>
#include <korvu/device.h>
#include <korvu/pci.h>
#include <korvu/pm.h>
#include <korvu/pm_runtime.h>
#include <korvu/pm_wakeup.h>
#include <korvu/printk.h>

#include "pci.h"

namespace {

/* The class code of a USB EHCI controller. */
constexpr unsigned int PCI_CLASS_SERIAL_USB_EHCI = 0x0c0320;

const struct dev_pm_ops *driver_pm(struct device *dev) { return dev->driver ? dev->driver->pm : nullptr; }

bool pci_has_legacy_pm_support(struct pci_dev *pci_dev)
{
	struct pci_driver *drv = pci_dev->driver;
	bool ret;

	if (!drv)
		return false;
	ret = drv->suspend || drv->resume;

	/* The old hooks win, but a driver should not have both. */
	if (ret && drv->driver.pm)
		pr_warn("%s %s: device %04x:%04x\n", drv->name, pci_name(pci_dev), pci_dev->vendor, pci_dev->device);
	return ret;
}

void pci_pm_default_suspend(struct pci_dev *pci_dev)
{
	/* A bridge keeps decoding for the devices below it. */
	if (!pci_has_subordinate(pci_dev))
		pci_disable_enabled_device(pci_dev);
}

/* Resume must bring the device back to D0 explicitly. */
void pci_pm_set_unknown_state(struct pci_dev *pci_dev)
{
	if (pci_dev->current_state == PCI_D0)
		pci_dev->current_state = PCI_UNKNOWN;
}

void pci_pm_power_up_and_verify_state(struct pci_dev *pci_dev)
{
	pci_power_up(pci_dev);
	pci_update_current_state(pci_dev, PCI_D0);
}

void pci_pm_default_resume_early(struct pci_dev *pci_dev)
{
	pci_pm_power_up_and_verify_state(pci_dev);
	pci_restore_state(pci_dev);
	pci_pme_restore(pci_dev);
}

void pci_pm_default_resume(struct pci_dev *pci_dev)
{
	pci_fixup_device(pci_fixup_resume, pci_dev);
	pci_enable_wake(pci_dev, PCI_D0, false);
}

int pci_pm_reenable_device(struct pci_dev *pci_dev)
{
	int retval;

	retval = pci_reenable_device(pci_dev);
	/* The bus-master bit is not part of what re-enabling restores. */
	if (pci_dev->is_busmaster)
		pci_set_master(pci_dev);
	return retval;
}

int pci_restore_standard_config(struct pci_dev *pci_dev)
{
	pci_update_current_state(pci_dev, PCI_UNKNOWN);

	if (pci_dev->current_state != PCI_D0) {
		int error = pci_set_power_state(pci_dev, PCI_D0);

		if (error)
			return error;
	}

	pci_restore_state(pci_dev);
	pci_pme_restore(pci_dev);
	return 0;
}

void pci_pm_bridge_power_up_actions(struct pci_dev *pci_dev)
{
	int ret;

	ret = pci_bridge_wait_for_secondary_bus(pci_dev, "resume");
	if (ret) {
		/* The link did not come back: everything below is gone. */
		pci_walk_bus(pci_dev->subordinate, pci_dev_set_disconnected, nullptr);
		return;
	}

	pci_resume_bus(pci_dev->subordinate);
}

/* A driver that changed the power state must have saved the state first. */
#define pci_pm_warn_unsaved(pci_dev, prev, fn, fmt)                                                          \
	do {                                                                                                 \
		if (!(pci_dev)->state_saved && (pci_dev)->current_state != PCI_D0 &&                       \
		    (pci_dev)->current_state != PCI_UNKNOWN)                                               \
			WARN_ONCE((pci_dev)->current_state != (prev), fmt, dev_driver_string(&(pci_dev)->dev), \
				  pci_name(pci_dev), (void *)(fn));                                          \
	} while (0)

int pci_legacy_suspend(struct device *dev, pm_message_t state)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;

	if (drv && drv->suspend) {
		pci_power_t prev = pci_dev->current_state;
		int error;

		error = drv->suspend(pci_dev, state);
		__suspend_report_result("pci_legacy_suspend", dev, (void *)drv->suspend, error);
		if (error)
			return error;

		pci_pm_warn_unsaved(pci_dev, prev, drv->suspend, "%s %s: PCI PM: Device state not saved by %pS\n");
	}

	pci_fixup_device(pci_fixup_suspend, pci_dev);
	return 0;
}

int pci_legacy_suspend_late(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);

	if (!pci_dev->state_saved)
		pci_save_state(pci_dev);

	pci_pm_set_unknown_state(pci_dev);
	pci_fixup_device(pci_fixup_suspend_late, pci_dev);
	return 0;
}

int pci_legacy_resume(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;

	pci_fixup_device(pci_fixup_resume, pci_dev);
	return drv && drv->resume ? drv->resume(pci_dev) : pci_pm_reenable_device(pci_dev);
}

/* Some firmware hangs turning off an EHCI controller already in D3 whose
 * Command register is not zero. */
void pci_pm_quiet_ehci(struct pci_dev *pci_dev)
{
	if (pci_dev->class_ == PCI_CLASS_SERIAL_USB_EHCI)
		pci_write_config_word(pci_dev, PCI_COMMAND, 0);
}

bool pci_power_manageable(struct pci_dev *pci_dev)
{
	return !pci_has_subordinate(pci_dev) || pci_dev->bridge_d3;
}

/* ---- system sleep ---- */

int pci_pm_prepare(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);

	if (pm && pm->prepare) {
		int error = pm->prepare(dev);

		if (error < 0)
			return error;
		if (!error && dev_pm_test_driver_flags(dev, DPM_FLAG_SMART_PREPARE))
			return 0;
	}
	if (pci_dev_need_resume(pci_dev))
		return 0;

	/* The device may stay suspended: only its PME setting may change. */
	pci_dev_adjust_pme(pci_dev);
	return 1;
}

void pci_pm_complete(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);

	pci_dev_complete_resume(pci_dev);
	pm_generic_complete(dev);

	/* Firmware may have powered a runtime-suspended device up. */
	if (pm_runtime_suspended(dev) && pm_resume_via_firmware()) {
		pci_power_t pre_sleep_state = pci_dev->current_state;

		pci_refresh_power_state(pci_dev);
		if (pci_dev->current_state < pre_sleep_state)
			pm_request_resume(dev);
	}
}

/* A member of the driver's operations. */
using PmCallback = int (*dev_pm_ops::*)(struct device *dev);

/* Runs the driver's callback, if it has one, and reports its failure in
 * the name of the phase that called. */
int pci_pm_run(const char *phase, struct device *dev, const struct dev_pm_ops *pm, PmCallback cb)
{
	int (*fn)(struct device *) = pm->*cb;
	int error;

	if (!fn)
		return 0;
	error = fn(dev);
	__suspend_report_result(phase, dev, (void *)fn, error);
	return error;
}

/* System suspend and hibernation's power-off take the same steps around
 * the driver's callback; a legacy driver is told which of them it is. */
int pci_pm_suspend_common(const char *phase, struct device *dev, pm_message_t msg, PmCallback cb)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);

	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend(dev, msg);

	if (!pm) {
		pci_pm_default_suspend(pci_dev);
		return 0;
	}

	/* A runtime-suspended device is resumed unless its driver copes with
	 * it staying suspended and nothing requires the resume. */
	if (!dev_pm_smart_suspend(dev) || pci_dev_need_resume(pci_dev)) {
		pm_runtime_resume(dev);
		pci_dev->state_saved = false;
	} else {
		pci_dev_adjust_pme(pci_dev);
	}

	if (pm->*cb) {
		pci_power_t prev = pci_dev->current_state;
		int error = pci_pm_run(phase, dev, pm, cb);

		if (error)
			return error;
		pci_pm_warn_unsaved(pci_dev, prev, pm->*cb, "%s %s: PCI PM: State of device not saved by %pS\n");
	}
	return 0;
}

int pci_pm_suspend(struct device *dev)
{
	to_pci_dev(dev)->skip_bus_pm = false;
	/* PTM must be off before the link may go down. */
	pci_suspend_ptm(to_pci_dev(dev));
	return pci_pm_suspend_common(__func__, dev, (pm_message_t){ PM_MSG_SUSPEND }, &dev_pm_ops::suspend);
}

/* The late phase of suspend and of power-off: the fix-ups, then the
 * driver's late callback. */
int pci_pm_late(struct device *dev, int (*generic)(struct device *dev))
{
	if (dev_pm_skip_suspend(dev))
		return 0;

	pci_fixup_device(pci_fixup_suspend, to_pci_dev(dev));
	return generic(dev);
}

int pci_pm_suspend_late(struct device *dev) { return pci_pm_late(dev, pm_generic_suspend_late); }

int pci_pm_suspend_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);

	if (dev_pm_skip_suspend(dev))
		return 0;

	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend_late(dev);

	if (!pm) {
		pci_save_state(pci_dev);
		goto Fixup;
	}

	if (pm->suspend_noirq) {
		pci_power_t prev = pci_dev->current_state;
		int error = pci_pm_run(__func__, dev, pm, &dev_pm_ops::suspend_noirq);

		if (error)
			return error;

		if (!pci_dev->state_saved && pci_dev->current_state != PCI_D0 &&
		    pci_dev->current_state != PCI_UNKNOWN) {
			WARN_ONCE(pci_dev->current_state != prev, "%s %s: PCI PM: State of device not saved by %pS\n",
				  dev_driver_string(dev), pci_name(pci_dev), (void *)pm->suspend_noirq);
			goto Fixup;
		}
	}

	if (!pci_dev->state_saved) {
		pci_save_state(pci_dev);

		/* The driver may keep the device as it is. */
		if (!pci_dev->skip_bus_pm && pci_power_manageable(pci_dev))
			pci_prepare_to_sleep(pci_dev);
	}

	pci_dbg(pci_dev, "PCI PM: Suspend power state: %s\n", pci_power_name(pci_dev->current_state));

	if (pci_dev->current_state == PCI_D0) {
		/* A bridge stays in D0 while a device below it does. */
		pci_dev->skip_bus_pm = true;
		if (pci_dev->bus->self)
			pci_dev->bus->self->skip_bus_pm = true;
	}

	if (pci_dev->skip_bus_pm && pm_suspend_no_platform()) {
		pci_dbg(pci_dev, "PCI PM: Skipped\n");
		goto Fixup;
	}

	pci_pm_set_unknown_state(pci_dev);
	pci_pm_quiet_ehci(pci_dev);

Fixup:
	pci_fixup_device(pci_fixup_suspend_late, pci_dev);

	/* A device that could wake the system but may not must come back. */
	if (device_can_wakeup(dev) && !device_may_wakeup(dev))
		dev->power.may_skip_resume = false;
	return 0;
}

int pci_pm_resume_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	pci_power_t prev_state = pci_dev->current_state;
	bool skip_bus_pm = pci_dev->skip_bus_pm;

	if (dev_pm_skip_resume(dev))
		return 0;

	/* What was left in D0 through suspend to idle needs nothing. */
	if (!(skip_bus_pm && pm_suspend_no_platform()))
		pci_pm_default_resume_early(pci_dev);

	pci_fixup_device(pci_fixup_resume_early, pci_dev);
	if (pci_is_pcie(pci_dev) &&
	    (pci_pcie_type(pci_dev) == PCI_EXP_TYPE_ROOT_PORT || pci_pcie_type(pci_dev) == PCI_EXP_TYPE_RC_EC))
		pcie_clear_root_pme_status(pci_dev);

	if (!skip_bus_pm && prev_state == PCI_D3cold)
		pci_pm_bridge_power_up_actions(pci_dev);

	if (pci_has_legacy_pm_support(pci_dev))
		return 0;

	if (pm && pm->resume_noirq)
		return pm->resume_noirq(dev);
	return 0;
}

int pci_pm_resume_early(struct device *dev)
{
	if (dev_pm_skip_resume(dev))
		return 0;
	return pm_generic_resume_early(dev);
}

/* Resume and hibernation's restore; only resume turns PTM back on. */
int pci_pm_resume_common(struct device *dev, PmCallback cb, bool ptm)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);

	/* A suspend or hibernation that was aborted left the state saved,
	 * not restored. */
	if (pci_dev->state_saved)
		pci_restore_standard_config(pci_dev);

	if (ptm)
		pci_resume_ptm(pci_dev);

	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume(dev);

	pci_pm_default_resume(pci_dev);

	if (pm) {
		if (pm->*cb)
			return (pm->*cb)(dev);
	} else {
		pci_pm_reenable_device(pci_dev);
	}
	return 0;
}

int pci_pm_resume(struct device *dev) { return pci_pm_resume_common(dev, &dev_pm_ops::resume, true); }

/* ---- hibernation ---- */

int pci_pm_freeze(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);

	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend(dev, (pm_message_t){ PM_MSG_FREEZE });

	if (!pm) {
		pci_pm_default_suspend(pci_dev);
		if (!pm_runtime_suspended(dev))
			pci_dev->state_saved = false;
		return 0;
	}

	/* The image is made with every device resumed. */
	pm_runtime_resume(dev);
	pci_dev->state_saved = false;

	return pci_pm_run(__func__, dev, pm, &dev_pm_ops::freeze);
}

int pci_pm_freeze_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);

	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend_late(dev);

	if (pm) {
		int error = pci_pm_run(__func__, dev, pm, &dev_pm_ops::freeze_noirq);

		if (error)
			return error;
	}

	if (!pci_dev->state_saved)
		pci_save_state(pci_dev);

	pci_pm_set_unknown_state(pci_dev);
	return 0;
}

int pci_pm_thaw_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);

	/* The driver's thaw assumes D0 and restored configuration; the MSI-X
	 * table can only be written in D0. */
	pci_pm_power_up_and_verify_state(pci_dev);
	pci_restore_state(pci_dev);

	if (pci_has_legacy_pm_support(pci_dev))
		return 0;

	if (pm && pm->thaw_noirq)
		return pm->thaw_noirq(dev);
	return 0;
}

int pci_pm_thaw(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	int error = 0;

	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_resume(dev);

	if (pm) {
		if (pm->thaw)
			error = pm->thaw(dev);
	} else {
		pci_pm_reenable_device(pci_dev);
	}

	pci_dev->state_saved = false;
	return error;
}

int pci_pm_poweroff(struct device *dev)
{
	return pci_pm_suspend_common(__func__, dev, (pm_message_t){ PM_MSG_HIBERNATE }, &dev_pm_ops::poweroff);
}

int pci_pm_poweroff_late(struct device *dev) { return pci_pm_late(dev, pm_generic_poweroff_late); }

int pci_pm_poweroff_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);

	if (dev_pm_skip_suspend(dev))
		return 0;

	if (pci_has_legacy_pm_support(pci_dev))
		return pci_legacy_suspend_late(dev);

	if (!pm) {
		pci_fixup_device(pci_fixup_suspend_late, pci_dev);
		return 0;
	}

	int error = pci_pm_run(__func__, dev, pm, &dev_pm_ops::poweroff_noirq);

	if (error)
		return error;

	if (!pci_dev->state_saved && !pci_has_subordinate(pci_dev))
		pci_prepare_to_sleep(pci_dev);

	pci_pm_quiet_ehci(pci_dev);
	pci_fixup_device(pci_fixup_suspend_late, pci_dev);
	return 0;
}

int pci_pm_restore_noirq(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);

	pci_pm_default_resume_early(pci_dev);
	pci_fixup_device(pci_fixup_resume_early, pci_dev);

	if (pci_has_legacy_pm_support(pci_dev))
		return 0;

	if (pm && pm->restore_noirq)
		return pm->restore_noirq(dev);
	return 0;
}

int pci_pm_restore(struct device *dev) { return pci_pm_resume_common(dev, &dev_pm_ops::restore, false); }

/* ---- runtime power management ---- */

int pci_pm_runtime_suspend(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	pci_power_t prev = pci_dev->current_state;
	int error;

	pci_suspend_ptm(pci_dev);

	/* An unbound device stays in D0, but the bridge above may cut its
	 * power, so its state is kept. */
	if (!pci_dev->driver) {
		pci_save_state(pci_dev);
		return 0;
	}

	pci_dev->state_saved = false;
	if (pm && pm->runtime_suspend) {
		error = pm->runtime_suspend(dev);
		/* Busy or try-again: the core asks again later. */
		if (error == -EBUSY || error == -EAGAIN) {
			pci_dbg(pci_dev, "can't suspend now (%ps returned %d)\n", (void *)pm->runtime_suspend, error);
			return error;
		} else if (error) {
			pci_err(pci_dev, "can't suspend (%ps returned %d)\n", (void *)pm->runtime_suspend, error);
			return error;
		}
	}

	pci_fixup_device(pci_fixup_suspend, pci_dev);

	if (pm && pm->runtime_suspend && !pci_dev->state_saved && pci_dev->current_state != PCI_D0 &&
	    pci_dev->current_state != PCI_UNKNOWN) {
		WARN_ONCE(pci_dev->current_state != prev, "%s %s: PCI PM: State of device not saved by %pS\n",
			  dev_driver_string(dev), pci_name(pci_dev), (void *)pm->runtime_suspend);
		return 0;
	}

	if (!pci_dev->state_saved) {
		pci_save_state(pci_dev);
		pci_finish_runtime_suspend(pci_dev);
	}
	return 0;
}

int pci_pm_runtime_resume(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	pci_power_t prev_state = pci_dev->current_state;
	int error = 0;

	/* Unbound devices too: they may have lost power with their bridge. */
	pci_pm_default_resume_early(pci_dev);
	pci_resume_ptm(pci_dev);

	if (!pci_dev->driver)
		return 0;

	pci_fixup_device(pci_fixup_resume_early, pci_dev);
	pci_pm_default_resume(pci_dev);

	if (prev_state == PCI_D3cold)
		pci_pm_bridge_power_up_actions(pci_dev);

	if (pm && pm->runtime_resume)
		error = pm->runtime_resume(dev);
	return error;
}

int pci_pm_runtime_idle(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);

	/* Unbound devices stay in D0 whatever their runtime status. */
	if (!pci_dev->driver)
		return 0;

	if (pm && pm->runtime_idle)
		return pm->runtime_idle(dev);
	return 0;
}

} // namespace

extern "C" {

const struct dev_pm_ops pci_dev_pm_ops = {
	.prepare = pci_pm_prepare,
	.complete = pci_pm_complete,
	.suspend = pci_pm_suspend,
	.resume = pci_pm_resume,
	.freeze = pci_pm_freeze,
	.thaw = pci_pm_thaw,
	.poweroff = pci_pm_poweroff,
	.restore = pci_pm_restore,
	.suspend_late = pci_pm_suspend_late,
	.resume_early = pci_pm_resume_early,
	.freeze_late = nullptr,
	.thaw_early = nullptr,
	.poweroff_late = pci_pm_poweroff_late,
	.restore_early = nullptr,
	.suspend_noirq = pci_pm_suspend_noirq,
	.resume_noirq = pci_pm_resume_noirq,
	.freeze_noirq = pci_pm_freeze_noirq,
	.thaw_noirq = pci_pm_thaw_noirq,
	.poweroff_noirq = pci_pm_poweroff_noirq,
	.restore_noirq = pci_pm_restore_noirq,
	.runtime_suspend = pci_pm_runtime_suspend,
	.runtime_resume = pci_pm_runtime_resume,
	.runtime_idle = pci_pm_runtime_idle,
};

} // extern "C"
