// The fixed ACPI hardware: registers described by generic addresses, the
// PM1 blocks with their A and B halves combined, single bits of the PM1
// and PM2 registers by name, and the switch into ACPI mode through the
// SMI command port.
//
// Every write that touches the PM1 registers goes through
// acpi_gbl_hardware_lock, as the SCI handler reads and clears them at
// interrupt level.
#include "internal.h"

#include <korvu/acpi.h>
#include <korvu/io.h>
#include <korvu/spinlock.h>
#include <arch/io.h>

extern "C" {

DEFINE_RAW_SPINLOCK(acpi_gbl_hardware_lock);

struct acpi_bit_register_info {
	u8 parent_register;
	u8 bit_position;
	u16 access_bit_mask;
};

static const struct acpi_bit_register_info acpi_gbl_bit_register_info[ACPI_BITREG_MAX + 1] = {
	{ACPI_REGISTER_PM1_STATUS, 0, 0x0001},	  {ACPI_REGISTER_PM1_STATUS, 4, 0x0010},
	{ACPI_REGISTER_PM1_STATUS, 5, 0x0020},	  {ACPI_REGISTER_PM1_STATUS, 8, 0x0100},
	{ACPI_REGISTER_PM1_STATUS, 9, 0x0200},	  {ACPI_REGISTER_PM1_STATUS, 10, 0x0400},
	{ACPI_REGISTER_PM1_STATUS, 15, 0x8000},	  {ACPI_REGISTER_PM1_STATUS, 14, 0x4000},
	{ACPI_REGISTER_PM1_ENABLE, 0, 0x0001},	  {ACPI_REGISTER_PM1_ENABLE, 5, 0x0020},
	{ACPI_REGISTER_PM1_ENABLE, 8, 0x0100},	  {ACPI_REGISTER_PM1_ENABLE, 9, 0x0200},
	{ACPI_REGISTER_PM1_ENABLE, 10, 0x0400},	  {ACPI_REGISTER_PM1_ENABLE, 14, 0x4000},
	{ACPI_REGISTER_PM1_CONTROL, 0, 0x0001},	  {ACPI_REGISTER_PM1_CONTROL, 1, 0x0002},
	{ACPI_REGISTER_PM1_CONTROL, 2, 0x0004},	  {ACPI_REGISTER_PM1_CONTROL, 10, 0x1c00},
	{ACPI_REGISTER_PM1_CONTROL, 13, 0x2000},  {ACPI_REGISTER_PM2_CONTROL, 0, 0x0001},
};

/* Bits of the registers with rules of their own. */
#define ACPI_PM1_STATUS_RESERVED 0x0800
#define ACPI_PM1_CONTROL_WRITEONLY_BITS 0x2004
#define ACPI_PM1_CONTROL_PRESERVED_BITS 0xc3f8
#define ACPI_PM2_CONTROL_PRESERVED_BITS 0xfffffffe

static const char hwregs[] = "hwregs";

/* The width, in bits, of each access to reg: the register's own width
 * when it is a whole power-of-two number of bytes at offset 0, else the
 * declared access size, else the smallest power of two that covers the
 * bits and suits the address's alignment; I/O never wider than 32. */
u8 acpi_hw_get_access_bit_width(u64 address, const struct acpi_generic_address *reg, u8 max_bit_width)
{
	u8 width;

	if (!reg->bit_offset && reg->bit_width && !(reg->bit_width & (reg->bit_width - 1)) && !(reg->bit_width % 8)) {
		width = reg->bit_width;
	} else if (reg->access_width) {
		width = (u8)(1U << (reg->access_width + 2));
	} else {
		/* Rounded in 8 bits: sums above 128 come out as 0. */
		u32 bits = (u32)reg->bit_offset + reg->bit_width;
		u8 pow = 0;

		if (bits && bits <= 128) {
			pow = 1;
			while (pow < bits)
				pow = (u8)(pow << 1);
		}
		width = pow;
		if (width <= 8) {
			width = 8;
		} else {
			while (width > 8 && (address & ((width / 8) - 1)))
				width = (u8)(width >> 1);
		}
	}
	if (reg->space_id == ACPI_ADR_SPACE_SYSTEM_IO)
		max_bit_width = 32;
	return width < max_bit_width ? width : max_bit_width;
}

acpi_status acpi_hw_validate_register(const struct acpi_generic_address *reg, u8 max_bit_width, u64 *address)
{
	if (!reg)
		return AE_BAD_PARAMETER;
	*address = reg->address;
	if (!*address)
		return AE_BAD_ADDRESS; /* an optional register left out */
	if (reg->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY && reg->space_id != ACPI_ADR_SPACE_SYSTEM_IO) {
		acpi_error(hwregs, __LINE__, "Unsupported address space: 0x%X", reg->space_id);
		return AE_SUPPORT;
	}
	if (reg->access_width > 4) {
		acpi_error(hwregs, __LINE__, "Unsupported register access width: 0x%X", reg->access_width);
		return AE_SUPPORT;
	}
	u32 access = acpi_hw_get_access_bit_width(*address, reg, max_bit_width);
	u32 bits = (u32)reg->bit_offset + reg->bit_width;

	bits = (bits + access - 1) / access * access;
	if (bits > max_bit_width) {
		acpi_warning(hwregs, __LINE__, "Requested bit width 0x%X is smaller than register bit width 0x%X",
			     max_bit_width, bits);
		return AE_SUPPORT;
	}
	return AE_OK;
}

/* One access of width bits at address in reg's space. */
static acpi_status acpi_hw_access(const struct acpi_generic_address *reg, u64 address, u32 width, u64 *value,
				  bool write)
{
	if (reg->space_id == ACPI_ADR_SPACE_SYSTEM_IO) {
		u32 v = (u32)*value;
		acpi_status status =
			write ? acpi_hw_write_port(address, v, width) : acpi_hw_read_port(address, &v, width);

		*value = v;
		return status;
	}
	void *va = (void *)ioremap(address, width / 8);

	if (!va)
		return AE_NO_MEMORY;
	if (write)
		acpi_mem_write_width(va, width, *value);
	else
		*value = acpi_mem_read_width(va, width);
	iounmap(va);
	return AE_OK;
}

/* The register's bits, piece by piece of its access width; pieces that
 * lie wholly in bit_offset are not touched (and read as 0). The offset is
 * not shifted out: callers see the raw bits. */
static acpi_status acpi_hw_walk(u64 *value, const struct acpi_generic_address *reg, bool write)
{
	u64 address;
	acpi_status status = acpi_hw_validate_register(reg, 64, &address);

	if (ACPI_FAILURE(status))
		return status;
	u32 width = acpi_hw_get_access_bit_width(address, reg, 64);
	u64 mask = width == 64 ? ~0ULL : (1ULL << width) - 1;
	u32 total = (u32)reg->bit_offset + reg->bit_width, offset = reg->bit_offset;
	u64 in = *value;

	if (!write)
		*value = 0;
	for (u32 index = 0; total; index++) {
		u32 shift = index * width;

		if (offset >= width) {
			offset -= width;
		} else {
			u64 piece = shift < 64 ? (in >> shift) & mask : 0;

			status = acpi_hw_access(reg, address + (u64)index * (width / 8), width, &piece, write);
			if (!write && shift < 64)
				*value |= (piece & mask) << shift;
		}
		total -= total < width ? total : width;
	}
	return status;
}

acpi_status acpi_hw_read(u64 *value, const struct acpi_generic_address *reg)
{
	*value = 0;
	return acpi_hw_walk(value, reg, false);
}

acpi_status acpi_hw_write(u64 value, const struct acpi_generic_address *reg) { return acpi_hw_walk(&value, reg, true); }

acpi_status acpi_read(u64 *value, struct acpi_generic_address *reg)
{
	return value && reg ? acpi_hw_read(value, reg) : AE_BAD_PARAMETER;
}

acpi_status acpi_write(u64 value, struct acpi_generic_address *reg)
{
	return reg ? acpi_hw_write(value, reg) : AE_BAD_PARAMETER;
}

/* The FADT's reset register; a port one takes one byte whatever its
 * declared width, and no port is guarded for it. */
acpi_status acpi_reset(void)
{
	struct acpi_generic_address *reg = &acpi_gbl_FADT.reset_register;

	if (!(acpi_gbl_FADT.flags & ACPI_FADT_RESET_REGISTER) || !reg->address)
		return AE_NOT_EXIST;
	if (reg->space_id == ACPI_ADR_SPACE_SYSTEM_IO) {
		acpi_port_write_width((u16)reg->address, 8, acpi_gbl_FADT.reset_value);
		return AE_OK;
	}
	return acpi_hw_write(acpi_gbl_FADT.reset_value, reg);
}

/* A PM1 register of both blocks: A OR B on reads, both written alike. */
static acpi_status acpi_hw_read_multiple(u32 *value, const struct acpi_generic_address *a,
					 const struct acpi_generic_address *b)
{
	u64 va = 0, vb = 0;
	acpi_status status = acpi_hw_read(&va, a);

	if (ACPI_FAILURE(status))
		return status;
	if (b->address) {
		status = acpi_hw_read(&vb, b);
		if (ACPI_FAILURE(status))
			return status;
	}
	*value = (u32)(va | vb);
	return AE_OK;
}

static acpi_status acpi_hw_write_multiple(u32 value, const struct acpi_generic_address *a,
					  const struct acpi_generic_address *b)
{
	acpi_status status = acpi_hw_write(value, a);

	if (ACPI_SUCCESS(status) && b->address)
		status = acpi_hw_write(value, b);
	return status;
}

/* The PM1 control blocks as 16-bit registers. */
static struct acpi_generic_address acpi_hw_pm1_control(const struct acpi_generic_address *reg)
{
	struct acpi_generic_address g = *reg;

	g.bit_width = 16;
	return g;
}

/* Each PM1 control block with its own value: the sleep types of the two
 * blocks may differ. */
acpi_status acpi_hw_write_pm1_control(u32 pm1a_control, u32 pm1b_control)
{
	struct acpi_generic_address a = acpi_hw_pm1_control(&acpi_gbl_FADT.xpm1a_control_block);
	struct acpi_generic_address b = acpi_hw_pm1_control(&acpi_gbl_FADT.xpm1b_control_block);
	acpi_status status = acpi_hw_write(pm1a_control, &a);

	if (ACPI_SUCCESS(status) && b.address)
		status = acpi_hw_write(pm1b_control, &b);
	return status;
}

acpi_status acpi_hw_register_read(u32 register_id, u32 *return_value)
{
	u64 v;
	acpi_status status;

	switch (register_id) {
	case ACPI_REGISTER_PM1_STATUS:
		return acpi_hw_read_multiple(return_value, &acpi_gbl_xpm1a_status, &acpi_gbl_xpm1b_status);
	case ACPI_REGISTER_PM1_ENABLE:
		return acpi_hw_read_multiple(return_value, &acpi_gbl_xpm1a_enable, &acpi_gbl_xpm1b_enable);
	case ACPI_REGISTER_PM1_CONTROL: {
		struct acpi_generic_address a = acpi_hw_pm1_control(&acpi_gbl_FADT.xpm1a_control_block);
		struct acpi_generic_address b = acpi_hw_pm1_control(&acpi_gbl_FADT.xpm1b_control_block);

		status = acpi_hw_read_multiple(return_value, &a, &b);
		*return_value &= ~ACPI_PM1_CONTROL_WRITEONLY_BITS;
		return status;
	}
	case ACPI_REGISTER_PM2_CONTROL:
		status = acpi_hw_read(&v, &acpi_gbl_FADT.xpm2_control_block);
		*return_value = (u32)v;
		return status;
	case ACPI_REGISTER_PM_TIMER:
		status = acpi_hw_read(&v, &acpi_gbl_FADT.xpm_timer_block);
		*return_value = (u32)v;
		return status;
	case ACPI_REGISTER_SMI_COMMAND_BLOCK:
		*return_value = inb((u16)acpi_gbl_FADT.smi_command);
		return AE_OK;
	}
	acpi_error("hwregs", __LINE__, "Unknown Register ID: 0x%X", register_id);
	return AE_BAD_PARAMETER;
}

acpi_status acpi_hw_register_write(u32 register_id, u32 value)
{
	u32 old;
	acpi_status status;

	switch (register_id) {
	case ACPI_REGISTER_PM1_STATUS:
		/* Status bits clear when written with 1; bit 11 is never written. */
		return acpi_hw_write_multiple(value & ~ACPI_PM1_STATUS_RESERVED, &acpi_gbl_xpm1a_status,
					      &acpi_gbl_xpm1b_status);
	case ACPI_REGISTER_PM1_ENABLE:
		return acpi_hw_write_multiple(value, &acpi_gbl_xpm1a_enable, &acpi_gbl_xpm1b_enable);
	case ACPI_REGISTER_PM1_CONTROL: {
		struct acpi_generic_address a = acpi_hw_pm1_control(&acpi_gbl_FADT.xpm1a_control_block);
		struct acpi_generic_address b = acpi_hw_pm1_control(&acpi_gbl_FADT.xpm1b_control_block);

		status = acpi_hw_read_multiple(&old, &a, &b);
		if (ACPI_FAILURE(status))
			return status;
		value = (value & ~ACPI_PM1_CONTROL_PRESERVED_BITS) | (old & ACPI_PM1_CONTROL_PRESERVED_BITS);
		return acpi_hw_write_multiple(value, &a, &b);
	}
	case ACPI_REGISTER_PM2_CONTROL: {
		u64 v;

		status = acpi_hw_read(&v, &acpi_gbl_FADT.xpm2_control_block);
		if (ACPI_FAILURE(status))
			return status;
		value = (value & ~ACPI_PM2_CONTROL_PRESERVED_BITS) | ((u32)v & ACPI_PM2_CONTROL_PRESERVED_BITS);
		return acpi_hw_write(value, &acpi_gbl_FADT.xpm2_control_block);
	}
	case ACPI_REGISTER_PM_TIMER:
		return acpi_hw_write(value, &acpi_gbl_FADT.xpm_timer_block);
	case ACPI_REGISTER_SMI_COMMAND_BLOCK:
		outb((u8)value, (u16)acpi_gbl_FADT.smi_command);
		return AE_OK;
	}
	acpi_error("hwregs", __LINE__, "Unknown Register ID: 0x%X", register_id);
	return AE_BAD_PARAMETER;
}

const struct acpi_bit_register_info *acpi_hw_get_bit_register_info(u32 register_id)
{
	if (register_id > ACPI_BITREG_MAX) {
		acpi_error("hwregs", __LINE__, "Invalid BitRegister ID: 0x%X", register_id);
		return nullptr;
	}
	return &acpi_gbl_bit_register_info[register_id];
}

acpi_status acpi_read_bit_register(u32 register_id, u32 *return_value)
{
	const struct acpi_bit_register_info *info = acpi_hw_get_bit_register_info(register_id);

	if (!info || !return_value)
		return AE_BAD_PARAMETER;
	u32 v;
	acpi_status status = acpi_hw_register_read(info->parent_register, &v);

	if (ACPI_SUCCESS(status))
		*return_value = (v & info->access_bit_mask) >> info->bit_position;
	return status;
}

acpi_status acpi_write_bit_register(u32 register_id, u32 value)
{
	const struct acpi_bit_register_info *info = acpi_hw_get_bit_register_info(register_id);

	if (!info)
		return AE_BAD_PARAMETER;
	u32 bits = (value << info->bit_position) & info->access_bit_mask;
	unsigned long flags;
	acpi_status status = AE_OK;
	u32 v;

	raw_spin_lock_irqsave(&acpi_gbl_hardware_lock, flags);
	if (info->parent_register == ACPI_REGISTER_PM1_STATUS) {
		/* Only the one bit, and only to clear it: a 1 written to any
		 * other status bit would clear that too. */
		if (bits)
			status = acpi_hw_register_write(ACPI_REGISTER_PM1_STATUS, bits);
	} else {
		status = acpi_hw_register_read(info->parent_register, &v);
		if (ACPI_SUCCESS(status))
			status = acpi_hw_register_write(info->parent_register, (v & ~info->access_bit_mask) | bits);
	}
	raw_spin_unlock_irqrestore(&acpi_gbl_hardware_lock, flags);
	return status;
}

/* Every fixed status bit cleared. */
acpi_status acpi_hw_clear_acpi_status(void)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&acpi_gbl_hardware_lock, flags);
	acpi_status status = acpi_hw_register_write(ACPI_REGISTER_PM1_STATUS, ACPI_BITMASK_ALL_FIXED_STATUS);

	raw_spin_unlock_irqrestore(&acpi_gbl_hardware_lock, flags);
	return status;
}

/* ACPI mode is SCI_EN set; a machine without an SMI command port or
 * without the mode values is always in it. */
u32 acpi_hw_get_mode(void)
{
	u32 sci_en = 0;

	if (!acpi_gbl_FADT.smi_command || (!acpi_gbl_FADT.acpi_enable && !acpi_gbl_FADT.acpi_disable))
		return ACPI_SYS_MODE_ACPI;
	if (ACPI_FAILURE(acpi_read_bit_register(ACPI_BITREG_SCI_ENABLE, &sci_en)))
		return ACPI_SYS_MODE_LEGACY;
	return sci_en ? ACPI_SYS_MODE_ACPI : ACPI_SYS_MODE_LEGACY;
}

acpi_status acpi_hw_set_mode(u32 mode)
{
	if (!acpi_gbl_FADT.smi_command)
		return AE_NO_HARDWARE_RESPONSE;
	u8 value = mode == ACPI_SYS_MODE_ACPI ? acpi_gbl_FADT.acpi_enable : acpi_gbl_FADT.acpi_disable;

	if (!value)
		return AE_NO_HARDWARE_RESPONSE;
	return acpi_hw_register_write(ACPI_REGISTER_SMI_COMMAND_BLOCK, value);
}

acpi_status acpi_enable(void)
{
	if (acpi_gbl_fadt_index == ACPI_INVALID_TABLE_INDEX)
		return AE_NO_ACPI_TABLES;
	if (acpi_gbl_reduced_hardware || acpi_hw_get_mode() == ACPI_SYS_MODE_ACPI)
		return AE_OK;
	acpi_status status = acpi_hw_set_mode(ACPI_SYS_MODE_ACPI);

	if (ACPI_FAILURE(status)) {
		acpi_error("evxfevnt", __LINE__, "Could not transition to ACPI mode");
		return status;
	}
	for (u32 stalls = 0; stalls < 30000; stalls++) {
		if (acpi_hw_get_mode() == ACPI_SYS_MODE_ACPI) {
			if (stalls)
				acpi_warning("evxfevnt", __LINE__, "Platform took > %d00 usec to enter ACPI mode",
					     stalls);
			return AE_OK;
		}
		acpi_os_stall(100);
	}
	acpi_error("evxfevnt", __LINE__, "Hardware did not enter ACPI mode");
	return AE_NO_HARDWARE_RESPONSE;
}

} // extern "C"
