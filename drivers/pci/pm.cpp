// Power states of PCI functions: D0, D1, D2 and D3hot through the
// function's Power Management capability, D3cold through the platform;
// the delays the power-management rules require, the core's record of
// each function's state, the target state for sleep, and whether a PCI
// Express port may itself go to D3.
//
// current_state is the core's belief, rewritten after every transition
// from what the function reports. Transitions of one function are
// serialised by their callers (driver, power core, device lock); the
// bridge D3 policy changes under pci_rescan_remove_lock.
#include <korvu/bug.h>
#include <korvu/delay.h>
#include <korvu/dmi.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/pci-acpi.h>
#include <korvu/pci.h>
#include <korvu/pm_runtime.h>
#include <korvu/pm_wakeup.h>
#include <korvu/printk.h>
#include <korvu/string.h>
#include <korvu/time64.h>
#include <korvu/timer.h>

#include "pci.h"

extern "C" {

// Moves functions between power states and keeps current_state in step with the result. A request
// enters __pci_set_power_state, which goes up through pci_set_full_power_state and pci_power_up,
// or down through pci_set_low_power_state and then the platform. pci_target_state picks the state
// for sleep, and pci_bridge_d3_update carries a child's objection to D3cold up the chain of ports
// through bridge_d3. pci_pm_init has to run first, since the rest is steered by the pm_cap,
// pme_support and delays it fills in.
unsigned int pci_pm_d3hot_delay;
bool pci_bridge_d3_disable;
bool pci_bridge_d3_force;

// Indexed by state plus one, so that a state of -1 lands on "error"; the order must follow the
// numbering of the states.
const char *const pci_power_names[] = {"error", "D0", "D1", "D2", "D3hot", "D3cold", "unknown"};

} // extern "C"

namespace {

/* The firmware dates of boards whose ports must stay out of D3. */
const struct dmi_system_id bridge_d3_blacklist[] = {
	{.callback = nullptr,
	 .ident = "X299 DESIGNARE EX-CF",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "Gigabyte Technology Co., Ltd."),
		     DMI_MATCH(DMI_BOARD_NAME, "X299 DESIGNARE EX-CF")},
	 .driver_data = nullptr},
	{.callback = nullptr,
	 .ident = "Elo Continental Z2",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "Elo Touch Solutions"), DMI_MATCH(DMI_BOARD_NAME, "Geminilake"),
		     DMI_MATCH(DMI_BOARD_VERSION, "Continental Z2")},
	 .driver_data = nullptr},
	{.callback = nullptr,
	 .ident = "Hewlett-Packard HP Pavilion 17 Notebook PC/1972",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_BOARD_NAME, "1972"),
		     DMI_MATCH(DMI_BOARD_VERSION, "95.33")},
	 .driver_data = nullptr},
	{},
};

// Only the bridge directly above is asked; where bus->self is null the function's own flag
// decides.
bool pci_no_d1d2(struct pci_dev *dev)
{
	unsigned int parent_dstates = 0;

	if (dev->bus->self)
		parent_dstates = dev->bus->self->no_d1d2;
	return dev->no_d1d2 || parent_dstates;
}

int __pci_dev_set_current_state_cb(struct pci_dev *dev, void *data) { return __pci_dev_set_current_state(dev, data); }

// A function that refuses to reach D0 is only logged and the result is still 0, so a caller that
// must be certain checks current_state afterwards.
int pci_set_full_power_state(struct pci_dev *dev, bool locked)
{
	u16 pmcsr;
	int ret;

	ret = pci_power_up(dev);
	if (ret < 0) {
		// Without a PM capability pci_power_up returns -EIO even if the platform did the job; the
		// D0 it then recorded counts as success here.
		if (dev->current_state == PCI_D0)
			return 0;
		return ret;
	}

	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
	if (dev->current_state != PCI_D0) {
		pci_info_ratelimited(dev, "Refused to change power state from %s to D0\n",
				     pci_power_name(dev->current_state));
	} else if (ret > 0) {
		/* The function lost its configuration: the BARs come back. */
		for (int i = PCI_STD_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++)
			pci_update_resource(dev, i);
	}

	// The link belongs to the bridge above, so ASPM is told about that bridge; locked says that
	// the caller already holds pci_bus_sem.
	if (dev->bus->self)
		pcie_aspm_pm_state_change(dev->bus->self, locked);
	return 0;
}

int pci_resume_one(struct pci_dev *pci_dev, void *ign)
{
	__pm_runtime_resume(&pci_dev->dev, 0);
	return 0;
}

// An unrecognised value changes nothing, yet 1 is returned so that the option counts as handled.
// If both values are given, "off" wins, because pci_bridge_d3_possible tests it first.
int pcie_port_pm_setup(char *str)
{
	if (!strcmp(str, "off"))
		pci_bridge_d3_disable = true;
	else if (!strcmp(str, "force"))
		pci_bridge_d3_force = true;
	return 1;
}

} // namespace

__setup("pcie_port_pm=", pcie_port_pm_setup);

extern "C" {

const char *pci_power_name(pci_power_t state) { return pci_power_names[1 + state]; }

// Waits out a change into or out of D3hot, using the longer of the function's delay and the global
// one. For 10 ms the slack is (10 + 2) / 5 = 2, so the sleep lasts 10000 to 12000 us; for 1 ms the
// division gives 0 and the slack is raised to 1 ms. The caller must be able to sleep.
void pci_dev_d3_sleep(struct pci_dev *dev)
{
	unsigned int delay_ms = max(dev->d3hot_delay, pci_pm_d3hot_delay);
	unsigned int upper;

	if (delay_ms) {
		/* 20% slack, at least 1 ms. */
		upper = (delay_ms + 2) / 5;
		if (upper < 1)
			upper = 1;
		usleep_range(delay_ms * USEC_PER_MSEC, (delay_ms + upper) * USEC_PER_MSEC);
	}
}

// Asks the platform first, since a function without power cannot answer a configuration read. A
// result of 1 tells the caller that the configuration was lost and must be restored; the error
// paths update current_state too.
int pci_power_up(struct pci_dev *dev)
{
	bool need_restore;
	pci_power_t state;
	u16 pmcsr;

	acpi_pci_set_power_state(dev, PCI_D0);

	if (!dev->pm_cap) {
		state = acpi_pci_get_power_state(dev);
		dev->current_state = state == PCI_UNKNOWN ? PCI_D0 : state;
		return -EIO;
	}
	if (pci_dev_is_disconnected(dev)) {
		dev->current_state = PCI_D3cold;
		return -EIO;
	}

	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	// All ones is what a function that does not respond reads as. Decoding the state field from it
	// would give D3hot, so D3cold is recorded instead.
	if (PCI_POSSIBLE_ERROR(pmcsr)) {
		pci_err(dev, "Unable to change power state from %s to D0, device inaccessible\n",
			pci_power_name(dev->current_state));
		dev->current_state = PCI_D3cold;
		return -EIO;
	}

	state = pmcsr & PCI_PM_CTRL_STATE_MASK;
	// Leaving D3 resets the function unless No_Soft_Reset is set. The recorded state counts too:
	// after D3cold the platform may already have restored power, so the register reads D0 although
	// the configuration is gone.
	need_restore = (state == PCI_D3hot || dev->current_state >= PCI_D3hot) && !(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET);
	if (state == PCI_D0)
		goto end;

	/* D0, PME off; PME status stays as it is (0 does not clear it). */
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, 0);

	// D3hot needs the long sleep, D2 a short busy wait and D1 none. After an internal reset the
	// function may not answer at once, so it is polled for up to 60000 ms before it is given up as
	// D3cold.
	if (state == PCI_D3hot) {
		pci_dev_d3_sleep(dev);
		if (!(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET) && pci_dev_wait(dev, "power up D3hot->D0uninitialized", 60000)) {
			dev->current_state = PCI_D3cold;
			return -EIO;
		}
	} else if (state == PCI_D2) {
		udelay(PCI_PM_D2_DELAY);
	}
end:
	dev->current_state = PCI_D0;
	return need_restore ? 1 : 0;
}

int pci_platform_power_transition(struct pci_dev *dev, pci_power_t state)
{
	int error = acpi_pci_set_power_state(dev, state);

	if (!error)
		pci_update_current_state(dev, state);
	else if (!dev->pm_cap) /* the platform alone cannot tell */
		dev->current_state = PCI_D0;
	return error;
}

// The platform is asked first because a function in D3cold cannot be read. The state argument
// matters only for a function without a PM capability that the platform does not report as D3cold.
void pci_update_current_state(struct pci_dev *dev, pci_power_t state)
{
	if (acpi_pci_get_power_state(dev) == PCI_D3cold) {
		dev->current_state = PCI_D3cold;
	} else if (dev->pm_cap) {
		u16 pmcsr;

		pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
		if (PCI_POSSIBLE_ERROR(pmcsr))
			dev->current_state = PCI_D3cold;
		else
			dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
	} else {
		dev->current_state = state;
	}
}

void pci_refresh_power_state(struct pci_dev *dev)
{
	acpi_pci_refresh_power_state(dev);
	pci_update_current_state(dev, dev->current_state);
}

int __pci_dev_set_current_state(struct pci_dev *dev, void *data)
{
	dev->current_state = *(pci_power_t *)data;
	return 0;
}

void pci_bus_set_current_state(struct pci_bus *bus, pci_power_t state)
{
	if (bus)
		pci_walk_bus(bus, __pci_dev_set_current_state_cb, &state);
}

// The state must fit the two-bit register field, which is why a D3cold request arrives here as
// D3hot. D1 to D3hot is accepted, D3hot to D1 gives -EINVAL. A function that does not follow is
// logged and 0 returned.
int pci_set_low_power_state(struct pci_dev *dev, pci_power_t state)
{
	u16 pmcsr;

	if (!dev->pm_cap)
		return -EIO;

	/* From a low-power state only deeper; the way back is through D0. */
	if (dev->current_state >= PCI_D0 && dev->current_state <= PCI_D3cold && dev->current_state > state) {
		pci_dbg(dev, "Invalid power transition (from %s to %s)\n", pci_power_name(dev->current_state),
			pci_power_name(state));
		return -EINVAL;
	}
	if ((state == PCI_D1 && !dev->d1_support) || (state == PCI_D2 && !dev->d2_support))
		return -EIO;
	if (state == dev->current_state)
		return 0;

	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	if (PCI_POSSIBLE_ERROR(pmcsr)) {
		pci_err(dev, "Unable to change power state from %s to %s, device inaccessible\n",
			pci_power_name(dev->current_state), pci_power_name(state));
		dev->current_state = PCI_D3cold;
		return -EIO;
	}

	// Only the state field is replaced; PME enable is written back as read, so wake-up armed
	// before the transition stays armed.
	pmcsr &= ~PCI_PM_CTRL_STATE_MASK;
	pmcsr |= (u16)state;
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);

	if (state == PCI_D3hot)
		pci_dev_d3_sleep(dev);
	else if (state == PCI_D2)
		udelay(PCI_PM_D2_DELAY);

	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
	if (dev->current_state != state)
		pci_info_ratelimited(dev, "Refused to change power state from %s to %s\n",
				     pci_power_name(dev->current_state), pci_power_name(state));
	return 0;
}

int __pci_set_power_state(struct pci_dev *dev, pci_power_t state, bool locked)
{
	int error;

	if (state > PCI_D3cold)
		state = PCI_D3cold;
	else if (state < PCI_D0)
		state = PCI_D0;
	else if ((state == PCI_D1 || state == PCI_D2) && pci_no_d1d2(dev))
		return 0;

	if (dev->current_state == state)
		return 0;
	if (state == PCI_D0)
		return pci_set_full_power_state(dev, locked);
	if (dev->dev_flags & PCI_DEV_FLAGS_NO_D3)
		return 0;

	if (state == PCI_D3cold) {
		/* D3cold is D3hot with the power taken away. */
		error = pci_set_low_power_state(dev, PCI_D3hot);
		// The function has been asked into D3hot by now. If the platform refuses D3cold, the
		// result of that first step is returned, so reaching D3hot counts as success.
		if (acpi_pci_set_power_state(dev, PCI_D3cold)) {
			if (!dev->pm_cap)
				dev->current_state = PCI_D0;
			return error;
		}
		pci_update_current_state(dev, PCI_D3cold);
		/* The whole hierarchy below a bridge loses its power too. */
		if (dev->current_state == PCI_D3cold && dev->subordinate) {
			// The plain walk takes pci_bus_sem itself, so a caller already holding it needs the
			// locked one.
			if (locked)
				pci_walk_bus_locked(dev->subordinate, __pci_dev_set_current_state_cb, &state);
			else
				pci_bus_set_current_state(dev->subordinate, PCI_D3cold);
		}
		return 0;
	}

	// Either route is enough: the register's error is returned only if the platform fails as well.
	error = pci_set_low_power_state(dev, state);
	if (pci_platform_power_transition(dev, state))
		return error;
	return 0;
}

int pci_set_power_state(struct pci_dev *dev, pci_power_t state) { return __pci_set_power_state(dev, state, false); }

int pci_set_power_state_locked(struct pci_dev *dev, pci_power_t state)
{
	lockdep_assert_held(&pci_bus_sem);
	return __pci_set_power_state(dev, state, true);
}

// A platform that manages the function decides; otherwise D3hot, or shallower if PME must work.
// With only the D0 and D1 bits in pme_support the loop tries D3hot, D2 and D1 and returns D1; with
// only the D3cold bit it finds none and D3hot is returned.
pci_power_t pci_target_state(struct pci_dev *dev, bool wakeup)
{
	if (acpi_pci_power_manageable(dev)) {
		pci_power_t state = acpi_pci_choose_state(dev);

		switch (state) {
		case PCI_POWER_ERROR:
		case PCI_UNKNOWN:
			return PCI_D3hot;
		case PCI_D1:
		case PCI_D2:
			if (pci_no_d1d2(dev))
				return PCI_D3hot;
			break;
		}
		return state;
	}

	if (dev->current_state == PCI_D3cold)
		return PCI_D3cold;
	if (!dev->pm_cap)
		return PCI_D0;

	if (wakeup && dev->pme_support) {
		pci_power_t state = PCI_D3hot;

		/* The deepest state PME still works from. */
		while (state && !(dev->pme_support & (1 << state)))
			state--;
		if (state)
			return state;
		if (dev->pme_support & 1)
			return PCI_D0;
	}
	return PCI_D3hot;
}

pci_power_t pci_choose_state(struct pci_dev *dev, pm_message_t state)
{
	if (state.event == PM_MSG_ON)
		return PCI_D0;
	return pci_target_state(dev, false);
}

int pci_wake_from_d3(struct pci_dev *dev, bool enable)
{
	return pci_pme_capable(dev, PCI_D3cold) ? pci_enable_wake(dev, PCI_D3cold, enable)
						: pci_enable_wake(dev, PCI_D3hot, enable);
}

void pci_resume_bus(struct pci_bus *bus)
{
	if (bus)
		pci_walk_bus(bus, pci_resume_one, nullptr);
}

// The order of the tests is the policy: "force" overrides the board list and the firmware year,
// but neither "off" nor a port whose hot-plug the firmware handles.
bool pci_bridge_d3_possible(struct pci_dev *bridge)
{
	if (!pci_is_pcie(bridge))
		return false;

	switch (pci_pcie_type(bridge)) {
	case PCI_EXP_TYPE_ROOT_PORT:
	case PCI_EXP_TYPE_UPSTREAM:
	case PCI_EXP_TYPE_DOWNSTREAM:
		if (pci_bridge_d3_disable)
			return false;
		/* Firmware in system-management mode handles its hot-plug. */
		if (bridge->is_hotplug_bridge && !pciehp_is_native(bridge))
			return false;
		if (pci_bridge_d3_force)
			return true;
		if (bridge->is_thunderbolt)
			return true;
		if (acpi_pci_bridge_d3(bridge))
			return true;
		// A native hot-plug port gets past here only by force, Thunderbolt or ACPI; recent
		// firmware is not enough for it.
		if (bridge->is_hotplug_bridge)
			return false;
		if (dmi_check_system(bridge_d3_blacklist))
			return false;
		/* Newer firmware is trusted with ports in D3. */
		if (dmi_get_bios_year() >= 2015)
			return true;
		break;
	}
	return false;
}

// Walk callback that only ever clears the flag, and returns nonzero once it is clear so that the
// walk ends at the first objection.
int pci_dev_check_d3cold(struct pci_dev *dev, void *data)
{
	bool *d3cold_ok = (bool *)data;

	if (dev->no_d3cold || !dev->d3cold_allowed)
		*d3cold_ok = false;
	else if (device_may_wakeup(&dev->dev) && !pci_pme_capable(dev, PCI_D3cold))
		*d3cold_ok = false;
	else if (pci_is_bridge(dev) && !dev->bridge_d3)
		*d3cold_ok = false;
	return !*d3cold_ok;
}

// Recomputes bridge_d3 of the port above and climbs as long as the answer changes. One objection
// from dev settles the matter without a walk; permission needs the agreement of the whole bus
// below the port, so the siblings are asked when the port is forbidden and dev does not object.
void pci_bridge_d3_update(struct pci_dev *dev)
{
	bool remove = !device_is_registered(&dev->dev);
	struct pci_dev *bridge;
	bool d3cold_ok = true;

	bridge = pci_upstream_bridge(dev);
	if (!bridge || !pci_bridge_d3_possible(bridge))
		return;

	/* Removing a child cannot forbid D3. */
	if (remove && bridge->bridge_d3)
		return;

	if (!remove)
		pci_dev_check_d3cold(dev, &d3cold_ok);
	if (d3cold_ok && !bridge->bridge_d3)
		pci_walk_bus(bridge->subordinate, pci_dev_check_d3cold, &d3cold_ok);

	if (bridge->bridge_d3 != d3cold_ok) {
		bridge->bridge_d3 = d3cold_ok;
		/* The ports above follow. */
		pci_bridge_d3_update(bridge);
	}
}

void pci_d3cold_enable(struct pci_dev *dev)
{
	if (dev->no_d3cold) {
		dev->no_d3cold = false;
		pci_bridge_d3_update(dev);
	}
}

void pci_d3cold_disable(struct pci_dev *dev)
{
	if (!dev->no_d3cold) {
		dev->no_d3cold = true;
		pci_bridge_d3_update(dev);
	}
}

void pci_pm_init(struct pci_dev *dev)
{
	u16 status, pmc;
	int pm;

	pm_runtime_forbid(&dev->dev);
	pm_runtime_set_active(&dev->dev);
	pm_runtime_enable(&dev->dev);
	dev->dev.power.async_suspend = !dev->dev.power.is_prepared;

	dev->wakeup_prepared = false;
	dev->pm_cap = 0;
	dev->pme_support = 0;

	pm = pci_find_capability(dev, PCI_CAP_ID_PM);
	if (!pm)
		return;
	pci_read_config_word(dev, pm + PCI_PM_PMC, &pmc);
	// Returning here leaves pm_cap at 0, so the function is handled as one without the capability.
	if ((pmc & PCI_PM_CAP_VER_MASK) > 3) {
		pci_err(dev, "unsupported PM cap regs version (%u)\n", pmc & PCI_PM_CAP_VER_MASK);
		return;
	}

	dev->pm_cap = (u8)pm;
	dev->d3hot_delay = PCI_PM_D3HOT_WAIT;
	dev->d3cold_delay = PCI_PM_D3COLD_WAIT;
	dev->bridge_d3 = pci_bridge_d3_possible(dev);
	dev->d3cold_allowed = true;
	dev->d1_support = false;
	dev->d2_support = false;
	if (!pci_no_d1d2(dev)) {
		if (pmc & PCI_PM_CAP_D1)
			dev->d1_support = true;
		if (pmc & PCI_PM_CAP_D2)
			dev->d2_support = true;
		if (dev->d1_support || dev->d2_support)
			pci_info(dev, "supports%s%s\n", dev->d1_support ? " D1" : "", dev->d2_support ? " D2" : "");
	}

	pmc &= PCI_PM_CAP_PME_MASK;
	if (pmc) {
		pci_info(dev, "PME# supported from%s%s%s%s%s\n", (pmc & PCI_PM_CAP_PME_D0) ? " D0" : "",
			 (pmc & PCI_PM_CAP_PME_D1) ? " D1" : "", (pmc & PCI_PM_CAP_PME_D2) ? " D2" : "",
			 (pmc & PCI_PM_CAP_PME_D3hot) ? " D3hot" : "", (pmc & PCI_PM_CAP_PME_D3cold) ? " D3cold" : "");
		// The shift leaves one bit per state, bit 0 for D0 up to bit 4 for D3cold, which is what
		// pci_pme_capable tests with 1 << state.
		dev->pme_support = (unsigned int)(pmc >> PCI_PM_CAP_PME_SHIFT);
		dev->pme_poll = true;
		/* Capable only: user space enables wake-up. */
		device_set_wakeup_capable(&dev->dev, true);
		// Switches PME off and clears a status left from before; it works only because pme_support
		// is already set.
		pci_pme_active(dev, false);
	}

	pci_read_config_word(dev, PCI_STATUS, &status);
	if (status & PCI_STATUS_IMM_READY)
		dev->imm_ready = 1;
}

bool pci_pr3_present(struct pci_dev *pdev)
{
	struct acpi_device *adev;

	if (acpi_disabled)
		return false;
	adev = acpi_dev_companion(&pdev->dev);
	if (!adev)
		return false;
	return acpi_device_power_manageable(adev) && acpi_has_method(adev->handle, "_PR3");
}

// Makes configuration space reachable, parent first. A function suspended in a state other than
// D3cold is not resumed, since it still answers configuration reads. Each call must be balanced by
// pci_config_pm_runtime_put.
void pci_config_pm_runtime_get(struct pci_dev *pdev)
{
	struct device *dev = &pdev->dev;
	struct device *parent = dev->parent;

	if (parent)
		pm_runtime_get_sync(parent);
	pm_runtime_get_noresume(dev);
	/* A device on its way to D3cold records that state while
	 * suspending: wait first, then look. */
	pm_runtime_barrier(dev);
	if (pdev->current_state == PCI_D3cold)
		pm_runtime_resume(dev);
}

void pci_config_pm_runtime_put(struct pci_dev *pdev)
{
	struct device *dev = &pdev->dev;
	struct device *parent = dev->parent;

	// The child's reference goes first, so that the parent is not released while the child still
	// counts on it.
	pm_runtime_put(dev);
	if (parent)
		pm_runtime_put_sync(parent);
}

bool pci_device_is_present(struct pci_dev *pdev)
{
	u32 v;

	/* A virtual function reads all ones as its vendor. */
	pdev = pci_physfn(pdev);
	if (pci_dev_is_disconnected(pdev))
		return false;
	// With a timeout of 0 a device still answering Request Retry Status counts as absent.
	return pci_bus_read_dev_vendor_id(pdev->bus, (int)pdev->devfn, &v, 0);
}

void pci_ignore_hotplug(struct pci_dev *dev)
{
	struct pci_dev *bridge = dev->bus->self;

	dev->ignore_hotplug = 1;
	/* The link changes that powering down causes are not hot-plug. */
	if (bridge)
		bridge->ignore_hotplug = 1;
}

} // extern "C"
