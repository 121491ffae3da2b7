// ACPI devices' power management, wake-up and firmware methods.
//
// Until the ACPI device layer: the namespace is loaded, but no ACPI device
// is made of its nodes, so no device has a companion whose methods could
// be evaluated. Every question about an ACPI device answers as for a
// device without ACPI support: not power-manageable, no wake-up, no
// method, nothing evaluated.
#include <korvu/errno.h>
#include <korvu/pci-acpi.h>

extern "C" {

struct acpi_device *acpi_find_child_device(struct acpi_device *parent, u64 address, bool check_children)
{
	return nullptr;
}

bool acpi_device_power_manageable(struct acpi_device *adev) { return false; }

int acpi_device_set_power(struct acpi_device *adev, int state) { return -ENODEV; }

int acpi_device_power_state(struct acpi_device *adev) { return ACPI_STATE_UNKNOWN; }

int acpi_bus_update_power(acpi_handle handle, int *state_p) { return -ENODEV; }

int acpi_pm_device_sleep_state(struct device *dev, int *d_min_p, int d_max_in) { return -ENODEV; }

int acpi_pm_set_device_wakeup(struct device *dev, bool enable) { return -ENODEV; }

bool acpi_device_can_wakeup(struct acpi_device *adev) { return false; }

bool acpi_device_wakeup_prepared(struct acpi_device *adev) { return false; }

int acpi_dev_power_state_for_wake(struct acpi_device *adev) { return ACPI_STATE_UNKNOWN; }

u32 acpi_target_system_state(void) { return ACPI_STATE_S0; }

acpi_status acpi_add_pm_notifier(struct acpi_device *adev, struct device *dev,
				 void (*func)(struct acpi_device_wakeup_context *context))
{
	return AE_NOT_FOUND;
}

acpi_status acpi_remove_pm_notifier(struct acpi_device *adev) { return AE_NOT_FOUND; }

int acpi_device_power_add_dependent(struct acpi_device *adev, struct device *dev) { return -ENODEV; }

void acpi_device_power_remove_dependent(struct acpi_device *adev, struct device *dev) {}

void acpi_device_fix_up_power_children(struct acpi_device *adev) {}

bool acpi_device_has_hid(struct acpi_device *adev) { return false; }

bool acpi_has_method(acpi_handle handle, const char *name) { return false; }

acpi_status acpi_evaluate_reg(acpi_handle handle, u8 space_id, u32 function) { return AE_NOT_FOUND; }

union acpi_object *acpi_evaluate_dsm(acpi_handle handle, const guid_t *guid, u64 rev, u64 func,
				     union acpi_object *argv4)
{
	return nullptr;
}

} // extern "C"
