// Namespace walks, evaluation of named integers and resource walks.
//
// Until the ACPI interpreter: no DSDT is loaded and the namespace is
// empty, so a walk finds no device, no object can be evaluated and no
// device has a _CRS.
#include <korvu/acpi/interpreter.h>

extern "C" {

acpi_status acpi_get_devices(const char *hid, acpi_walk_callback user_function, void *context,
			     void **return_value)
{
	return AE_OK;
}

acpi_status acpi_evaluate_integer(acpi_handle handle, const char *pathname, void *arguments,
				  unsigned long long *data)
{
	return AE_NOT_FOUND;
}

acpi_status acpi_walk_resources(acpi_handle device_handle, const char *name,
				acpi_walk_resource_callback user_function, void *context)
{
	return AE_NOT_FOUND;
}

acpi_status acpi_resource_to_address64(struct acpi_resource *resource, struct acpi_resource_address64 *out)
{
	return AE_BAD_PARAMETER;
}

} // extern "C"
