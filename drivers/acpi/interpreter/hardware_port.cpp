// Port I/O that AML asks for, through its SystemIO regions: requests that
// touch the legacy ports the system drives itself (interrupt controllers
// always; timers, DMA, CMOS and PCI configuration when the firmware
// asked for the Windows version that refused them too) are not carried
// out as a whole; each byte that is allowed still is, the others read as
// 0 and are not written.
#include "internal.h"

#include <korvu/acpi.h>
#include <arch/io.h>

extern "C" {

static const char hwvalid[] = "hwvalid";

struct acpi_port_info {
	const char *name;
	u16 start;
	u16 end; /* inclusive */
	u8 osi_dependency; /* 0: always refused, else the _OSI level that refuses */
};

/* Sorted by address; the last end bounds the check. */
static const struct acpi_port_info acpi_protected_ports[] = {
	{"DMA", 0x0000, 0x000f, 2},   {"PIC0", 0x0020, 0x0021, 0},  {"PIT1", 0x0040, 0x0043, 2},
	{"PIT2", 0x0048, 0x004b, 2},  {"RTC", 0x0070, 0x0071, 2},   {"CMOS", 0x0074, 0x0076, 2},
	{"DMA1", 0x0081, 0x0083, 2},  {"DMA1L", 0x0087, 0x0087, 2}, {"DMA2", 0x0089, 0x008b, 2},
	{"DMA2L", 0x008f, 0x008f, 2}, {"ARBC", 0x0090, 0x0091, 2},  {"SETUP", 0x0093, 0x0094, 2},
	{"POS", 0x0096, 0x0097, 2},   {"PIC1", 0x00a0, 0x00a1, 0},  {"IDMA", 0x00c0, 0x00df, 2},
	{"ELCR", 0x04d0, 0x04d1, 0},  {"PCI", 0x0cf8, 0x0cff, 2},
};
#define ACPI_PORT_INFO_ENTRIES (sizeof(acpi_protected_ports) / sizeof(acpi_protected_ports[0]))

acpi_status acpi_hw_validate_io_request(acpi_io_address address, u32 bit_width)
{
	if (bit_width != 8 && bit_width != 16 && bit_width != 32) {
		acpi_error(hwvalid, __LINE__, "Bad BitWidth parameter: %8.8X", bit_width);
		return AE_BAD_PARAMETER;
	}
	u32 byte_width = bit_width / 8;
	u64 last = (u64)address + byte_width - 1;

	if (last > 0xffff) {
		acpi_error(hwvalid, __LINE__, "Illegal I/O port address/length above 64K: %8.8X%8.8X/0x%X",
			   (u32)((u64)address >> 32), (u32)address, byte_width);
		return AE_LIMIT;
	}
	if (address > acpi_protected_ports[ACPI_PORT_INFO_ENTRIES - 1].end)
		return AE_OK;
	for (const struct acpi_port_info &port : acpi_protected_ports) {
		if (address <= port.end && last >= port.start &&
		    (!port.osi_dependency || port.osi_dependency == acpi_gbl_osi_data))
			return AE_AML_ILLEGAL_ADDRESS;
		if (last <= port.end)
			break;
	}
	return AE_OK;
}

acpi_status acpi_hw_validate_io_block(acpi_io_address address, u32 bit_width, u32 count)
{
	for (u32 i = 0; i < count; i++) {
		acpi_status status = acpi_hw_validate_io_request(address + (acpi_io_address)i * (bit_width / 8), bit_width);

		if (ACPI_FAILURE(status))
			return status;
	}
	return AE_OK;
}

static acpi_io_address acpi_hw_port_address(acpi_io_address address)
{
	return acpi_gbl_truncate_io_addresses ? (u16)address : address;
}

acpi_status acpi_hw_read_port(acpi_io_address address, u32 *value, u32 width)
{
	address = acpi_hw_port_address(address);
	acpi_status status = acpi_hw_validate_io_request(address, width);

	if (ACPI_SUCCESS(status)) {
		*value = acpi_port_read_width((u16)address, width);
		return AE_OK;
	}
	if (status != AE_AML_ILLEGAL_ADDRESS)
		return status;
	/* A wide access that overlaps a protected port is split into bytes,
	 * low address first: each byte the guard allows is read, the others
	 * stay zero in the result. */
	*value = 0;
	for (u32 i = 0; i < width / 8; i++)
		if (ACPI_SUCCESS(acpi_hw_validate_io_request(address + i, 8)))
			*value |= (u32)acpi_port_read_width((u16)(address + i), 8) << (8 * i);
	return AE_OK;
}

acpi_status acpi_hw_write_port(acpi_io_address address, u32 value, u32 width)
{
	address = acpi_hw_port_address(address);
	acpi_status status = acpi_hw_validate_io_request(address, width);

	if (ACPI_SUCCESS(status)) {
		acpi_port_write_width((u16)address, width, value);
		return AE_OK;
	}
	if (status != AE_AML_ILLEGAL_ADDRESS)
		return status;
	/* Split as for reads; bytes aimed at a protected port are dropped. */
	for (u32 i = 0; i < width / 8; i++)
		if (ACPI_SUCCESS(acpi_hw_validate_io_request(address + i, 8)))
			acpi_port_write_width((u16)(address + i), 8, (u8)(value >> (8 * i)));
	return AE_OK;
}

} // extern "C"
