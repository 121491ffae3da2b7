/* Until the ACPI processor core: an I/O APIC object's ID is never read
 * from its _MAT or found in the MADT (its callers fall back to the
 * object's _UID), and no _PDC is evaluated for a processor, so the
 * firmware keeps its default view of what the operating system supports. */
#include <korvu/acpi.h>

extern "C" {

int acpi_get_ioapic_id(acpi_handle handle, u32 gsi_base, u64 *phys_addr)
{
	(void)handle;
	(void)gsi_base;
	(void)phys_addr;
	return -1;
}

void acpi_processor_set_pdc(acpi_handle handle) { (void)handle; }

} // extern "C"
