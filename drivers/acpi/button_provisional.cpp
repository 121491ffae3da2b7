// The ACPI power button.
//
// Until the ACPI button driver and the input layer: no button device is
// made and no key event reported; a press of the fixed-hardware power
// button asks user space for an orderly power-off (poweroff_cmd), forced
// if that cannot start, as the button driver's default action would.
#include <korvu/acpi.h>
#include <korvu/acpi/interpreter.h>
#include <korvu/init.h>
#include <korvu/reboot.h>

extern "C" {

/* At interrupt level; the power-off runs from a work queue. */
static u32 acpi_button_power_event(void *context)
{
	orderly_poweroff(true);
	return ACPI_INTERRUPT_HANDLED;
}

/* The button is a fixed event unless the FADT says it is a device. */
static int __init acpi_button_init(void)
{
	if (acpi_disabled || !acpi_gbl_events_initialized || (acpi_gbl_FADT.flags & ACPI_FADT_POWER_BUTTON))
		return 0;
	acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, acpi_button_power_event, nullptr);
	return 0;
}
late_initcall(acpi_button_init);

} // extern "C"
