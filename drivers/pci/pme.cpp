// PME: a sleeping function asks to be woken by signalling PME, which the
// platform or the PCI Express PME service turns into a wake-up. This file
// switches PME generation on and off, finds and clears PME status,
// arranges wake-up before a device sleeps (the function's own PME with the
// platform's wake enable), and polls once a second every function whose
// PME may never be delivered, since boards often leave PME# unconnected.
//
// pci_pme_list_mutex guards the poll list; the poll holds it for a whole
// scan. The poll runs on the freezable system work queue, so it stops
// during sleep transitions.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/pci-acpi.h>
#include <korvu/pci.h>
#include <korvu/pm_runtime.h>
#include <korvu/pm_wakeup.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/workqueue.h>

#include "pci.h"

constexpr unsigned int PME_TIMEOUT = 1000; /* ms between polls */

/* One polled function; not counted: switching PME off removes it, as
 * device removal does. */
struct pci_pme_device {
	struct list_head list;
	struct pci_dev *dev;
};

extern "C" {

LIST_HEAD(pci_pme_list);
DEFINE_MUTEX(pci_pme_list_mutex);
DECLARE_DELAYED_WORK(pci_pme_work, pci_pme_list_scan);

bool pci_pme_capable(struct pci_dev *dev, pci_power_t state)
{
	if (!dev->pm_cap)
		return false;
	return !!(dev->pme_support & (1 << state));
}

void __pci_pme_active(struct pci_dev *dev, bool enable)
{
	u16 pmcsr;

	if (!dev->pme_support)
		return;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	/* Writing the status bit clears it. */
	pmcsr |= PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE;
	if (!enable)
		pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
}

void pci_pme_active(struct pci_dev *dev, bool enable)
{
	__pci_pme_active(dev, enable);

	if (dev->pme_poll) {
		struct pci_pme_device *pme_dev;

		if (enable) {
			pme_dev = (struct pci_pme_device *)kmalloc(sizeof(struct pci_pme_device), GFP_KERNEL);
			if (!pme_dev) {
				pci_warn(dev, "can't enable PME#\n");
				return;
			}
			pme_dev->dev = dev;
			Guard<struct mutex> guard(&pci_pme_list_mutex);
			list_add(&pme_dev->list, &pci_pme_list);
			if (list_is_singular(&pci_pme_list))
				queue_delayed_work(system_freezable_wq, &pci_pme_work, msecs_to_jiffies(PME_TIMEOUT));
		} else {
			Guard<struct mutex> guard(&pci_pme_list_mutex);
			list_for_each_entry(pme_dev, &pci_pme_list, list) {
				if (pme_dev->dev == dev) {
					list_del(&pme_dev->list);
					kfree(pme_dev);
					break;
				}
			}
		}
	}
	pci_dbg(dev, "PME# %s\n", enable ? "enabled" : "disabled");
}

void pci_pme_restore(struct pci_dev *dev)
{
	u16 pmcsr;

	if (!dev->pme_support)
		return;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	if (dev->wakeup_prepared) {
		pmcsr |= PCI_PM_CTRL_PME_ENABLE;
		pmcsr &= ~PCI_PM_CTRL_PME_STATUS;
	} else {
		pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
		pmcsr |= PCI_PM_CTRL_PME_STATUS;
	}
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
}

bool pci_check_pme_status(struct pci_dev *dev)
{
	bool ret = false;
	u16 pmcsr;
	int pmcsr_pos;

	if (!dev->pm_cap)
		return false;
	pmcsr_pos = dev->pm_cap + PCI_PM_CTRL;
	pci_read_config_word(dev, pmcsr_pos, &pmcsr);
	if (!(pmcsr & PCI_PM_CTRL_PME_STATUS))
		return false;

	/* Clear the status; a PME that was armed is disarmed against a flood. */
	pmcsr |= PCI_PM_CTRL_PME_STATUS;
	if (pmcsr & PCI_PM_CTRL_PME_ENABLE) {
		pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
		ret = true;
	}
	pci_write_config_word(dev, pmcsr_pos, pmcsr);
	return ret;
}

int pci_pme_wakeup(struct pci_dev *dev, void *pme_poll_reset)
{
	/* PME of this function arrives by interrupt: no more polling. */
	if (pme_poll_reset && dev->pme_poll)
		dev->pme_poll = false;

	if (pci_check_pme_status(dev)) {
		pm_wakeup_dev_event(&dev->dev, 100, false);
		pm_request_resume(&dev->dev);
	}
	return 0;
}

void pci_pme_wakeup_bus(struct pci_bus *bus)
{
	if (bus)
		{
		static bool pme_poll_reset = true;

		pci_walk_bus(bus, pci_pme_wakeup, &pme_poll_reset);
	}
}

void pci_pme_list_scan(struct work_struct *work)
{
	struct pci_pme_device *pme_dev, *n;

	Guard<struct mutex> guard(&pci_pme_list_mutex);
	list_for_each_entry_safe(pme_dev, n, &pci_pme_list, list) {
		struct pci_dev *pdev = pme_dev->dev;

		if (pdev->pme_poll) {
			struct pci_dev *bridge = pdev->bus->self;
			struct device *bdev = bridge ? &bridge->dev : nullptr;
			int bref = 0;

			/* Behind a suspended bridge configuration space may be
			 * unreachable. Runtime PM off for the bridge (negative)
			 * lets the scan go on without a reference. */
			if (bdev) {
				bref = pm_runtime_get_if_active(bdev);
				if (!bref)
					continue;
				if (bridge->current_state != PCI_D0)
					goto put_bridge;
			}
			if (pm_runtime_suspended(&pdev->dev) && pdev->current_state != PCI_D3cold)
				pci_pme_wakeup(pdev, nullptr);
put_bridge:
			if (bref > 0)
				pm_runtime_put(bdev);
		} else {
			list_del(&pme_dev->list);
			kfree(pme_dev);
		}
	}
	if (!list_empty(&pci_pme_list))
		queue_delayed_work(system_freezable_wq, &pci_pme_work, msecs_to_jiffies(PME_TIMEOUT));
}

int __pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool enable)
{
	int ret = 0;

	/* Such a bridge signals only for the devices below it. */
	if (pci_is_bridge(dev) && !dev->bridge_d3)
		return 0;
	if (!!enable == !!dev->wakeup_prepared)
		return 0;

	if (enable) {
		/* PME from D3cold as well: the hierarchy above may lose its
		 * power. */
		if (pci_pme_capable(dev, state) || pci_pme_capable(dev, PCI_D3cold)) {
			pci_pme_active(dev, true);
			acpi_pci_wakeup(dev, true);
		} else {
			ret = acpi_pci_wakeup(dev, true);
			if (ret)
				return ret;
		}
		dev->wakeup_prepared = true;
	} else {
		acpi_pci_wakeup(dev, false);
		pci_pme_active(dev, false);
		dev->wakeup_prepared = false;
	}
	return ret;
}

int pci_enable_wake(struct pci_dev *pci_dev, pci_power_t state, bool enable)
{
	if (enable && !device_may_wakeup(&pci_dev->dev))
		return -EINVAL;
	return __pci_enable_wake(pci_dev, state, enable);
}

int pci_prepare_to_sleep(struct pci_dev *dev)
{
	bool wakeup = device_may_wakeup(&dev->dev);
	pci_power_t target_state = pci_target_state(dev, wakeup);
	int error;

	pci_enable_wake(dev, target_state, wakeup);
	error = __pci_set_power_state(dev, target_state, false);
	if (error)
		pci_enable_wake(dev, target_state, false);
	return error;
}

int pci_back_from_sleep(struct pci_dev *dev)
{
	int ret = pci_set_power_state(dev, PCI_D0);

	if (ret)
		return ret;
	pci_enable_wake(dev, PCI_D0, false);
	return 0;
}

bool pci_dev_run_wake(struct pci_dev *dev)
{
	struct pci_bus *bus = dev->bus;

	if (!dev->pme_support)
		return false;
	if (!pci_pme_capable(dev, pci_target_state(dev, true)))
		return false;
	if (device_can_wakeup(&dev->dev))
		return true;

	/* A bridge above may wake on the device's behalf. */
	while (bus->parent) {
		struct pci_dev *bridge = bus->self;

		if (device_can_wakeup(&bridge->dev))
			return true;
		bus = bus->parent;
	}
	if (bus->bridge)
		return device_can_wakeup(bus->bridge);
	return false;
}

int pci_finish_runtime_suspend(struct pci_dev *dev)
{
	pci_power_t target_state;
	int error;

	target_state = pci_target_state(dev, device_can_wakeup(&dev->dev));
	__pci_enable_wake(dev, target_state, pci_dev_run_wake(dev));
	error = __pci_set_power_state(dev, target_state, false);
	if (error)
		pci_enable_wake(dev, target_state, false);
	return error;
}

bool pci_dev_need_resume(struct pci_dev *pci_dev)
{
	struct device *dev = &pci_dev->dev;
	pci_power_t target_state;

	if (!pm_runtime_suspended(dev) || acpi_pci_need_resume(pci_dev))
		return true;

	target_state = pci_target_state(pci_dev, device_may_wakeup(dev));
	/* D3cold is D3hot with the power off: no resume is needed for it. */
	return target_state != pci_dev->current_state && target_state != PCI_D3cold &&
	       pci_dev->current_state != PCI_D3hot;
}

void pci_dev_adjust_pme(struct pci_dev *pci_dev)
{
	struct device *dev = &pci_dev->dev;

	Guard<spinlock_t, IrqSave> guard(&dev->power.lock);
	if (pm_runtime_suspended(dev) && !device_may_wakeup(dev) && pci_dev->current_state < PCI_D3cold)
		__pci_pme_active(pci_dev, false);
}

void pci_dev_complete_resume(struct pci_dev *pci_dev)
{
	struct device *dev = &pci_dev->dev;

	if (!pci_dev_run_wake(pci_dev))
		return;
	Guard<spinlock_t, IrqSave> guard(&dev->power.lock);
	if (pm_runtime_suspended(dev) && pci_dev->current_state < PCI_D3cold)
		__pci_pme_active(pci_dev, true);
}

} // extern "C"
