// Resetting and powering off the machine through ACPI: the reset
// register of the FADT, and the soft-off state S5 entered through the PM1
// control registers.
//
// Without an AML interpreter the sleep type of S5 is read from the DSDT's
// "\_S5_" package directly: a name whose value is a package of constant
// integers, which is how firmware declares it. A DSDT without one gives
// type 0, the value QEMU's chipsets (PIIX4 and ICH9) take for soft-off.
#include <korvu/acpi.h>
#include <korvu/acpi/interpreter.h>
#include <korvu/acpi/tables.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/printk.h>
#include <korvu/reboot.h>
#include <korvu/string.h>
#include <arch/io.h>

#undef pr_fmt
#define pr_fmt(fmt) "ACPI: " fmt

/* PM1 control: the sleep type field and the bit that enters it. */
#define ACPI_PM1_SLP_TYP_SHIFT 10
#define ACPI_PM1_SLP_TYP_MASK (7U << ACPI_PM1_SLP_TYP_SHIFT)
#define ACPI_PM1_SLP_EN (1U << 13)

/* AML opcodes of a constant package. */
#define AML_NAME_OP 0x08
#define AML_ROOT_PREFIX 0x5c
#define AML_PACKAGE_OP 0x12
#define AML_ZERO_OP 0x00
#define AML_ONE_OP 0x01
#define AML_BYTE_PREFIX 0x0a
#define AML_WORD_PREFIX 0x0b
#define AML_DWORD_PREFIX 0x0c

/* One integer element of a package at *p; false for anything else. */
static bool aml_const_int(const u8 **p, const u8 *end, u32 *val)
{
	const u8 *q = *p;

	if (q >= end)
		return false;
	switch (*q) {
	case AML_ZERO_OP:
		*val = 0;
		*p = q + 1;
		return true;
	case AML_ONE_OP:
		*val = 1;
		*p = q + 1;
		return true;
	case AML_BYTE_PREFIX:
		if (q + 2 > end)
			return false;
		*val = q[1];
		*p = q + 2;
		return true;
	case AML_WORD_PREFIX:
		if (q + 3 > end)
			return false;
		*val = (u32)q[1] | (u32)q[2] << 8;
		*p = q + 3;
		return true;
	case AML_DWORD_PREFIX:
		if (q + 5 > end)
			return false;
		*val = (u32)q[1] | (u32)q[2] << 8 | (u32)q[3] << 16 | (u32)q[4] << 24;
		*p = q + 5;
		return true;
	}
	return false;
}

extern "C" {

int acpi_find_s5_sleep_type(const u8 *aml, size_t len, u8 *typ_a, u8 *typ_b)
{
	const u8 *end = aml + len;

	for (const u8 *p = aml + 1; p + 4 <= end; p++) {
		if (memcmp(p, "_S5_", 4))
			continue;
		/* Declared by Name(), maybe from the root. */
		if (!(p[-1] == AML_NAME_OP || (p[-1] == AML_ROOT_PREFIX && p > aml + 1 && p[-2] == AML_NAME_OP)))
			continue;
		const u8 *q = p + 4;
		if (q >= end || *q++ != AML_PACKAGE_OP || q >= end)
			continue;
		/* The package length takes one to four bytes. */
		q += (*q >> 6) + 1;
		if (q >= end)
			continue;
		q++; /* the element count */
		u32 a, b;
		if (!aml_const_int(&q, end, &a) || !aml_const_int(&q, end, &b))
			continue;
		*typ_a = (u8)(a & 7);
		*typ_b = (u8)(b & 7);
		return 0;
	}
	return -ENOENT;
}

/* Writes value to a generic address register of the I/O or memory
 * space; others are not reachable from here. */
static void acpi_write_gas(const struct acpi_generic_address *reg, u64 value, unsigned int bytes)
{
	if (!reg->address)
		return;
	if (reg->space_id == ACPI_ADR_SPACE_SYSTEM_IO) {
		if (bytes == 1)
			outb((u8)value, (u16)reg->address);
		else
			outw((u16)value, (u16)reg->address);
	} else if (reg->space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY) {
		void *va = acpi_os_map_memory(reg->address, bytes);

		if (!va)
			return;
		if (bytes == 1)
			*(volatile u8 *)va = (u8)value;
		else
			*(volatile u16 *)va = (u16)value;
		acpi_os_unmap_memory(va, bytes);
	}
}

static u16 acpi_read_pm1(const struct acpi_generic_address *reg)
{
	if (!reg->address || reg->space_id != ACPI_ADR_SPACE_SYSTEM_IO)
		return 0;
	return inw((u16)reg->address);
}

/* The PCI configuration space of bus 0 through the legacy ports: the
 * register's address holds device, function and offset. */
static void acpi_pci_write_reset(u64 address, u8 value)
{
	u32 dev = (u32)(address >> 32) & 0xffff, fn = (u32)(address >> 16) & 0xffff, off = (u32)address & 0xffff;

	outl(0x80000000U | dev << 11 | fn << 8 | (off & 0xfc), 0xcf8);
	outb(value, (u16)(0xcfc + (off & 3)));
}

void acpi_reboot(void)
{
	const struct acpi_generic_address *rr = &acpi_gbl_FADT.reset_register;

	if (acpi_disabled)
		return;
	/* The register exists from FADT revision 2 on, when the flag says so. */
	if (acpi_gbl_FADT.header.revision < 2 || !(acpi_gbl_FADT.flags & ACPI_FADT_RESET_REGISTER))
		return;
	if (rr->bit_width != 8 || rr->bit_offset != 0)
		return;
	if (rr->space_id == ACPI_ADR_SPACE_PCI_CONFIG)
		acpi_pci_write_reset(rr->address, acpi_gbl_FADT.reset_value);
	else
		acpi_write_gas(rr, acpi_gbl_FADT.reset_value, 1);
}

static u8 s5_typ_a, s5_typ_b;

/* The sleep type first, then the enable bit, on both blocks. */
void acpi_enter_sleep_type(u8 typ_a, u8 typ_b)
{
	const struct acpi_generic_address *a = &acpi_gbl_FADT.xpm1a_control_block;
	const struct acpi_generic_address *b = &acpi_gbl_FADT.xpm1b_control_block;
	u16 va = (u16)((acpi_read_pm1(a) & ~(ACPI_PM1_SLP_TYP_MASK | ACPI_PM1_SLP_EN)) |
		       (u32)typ_a << ACPI_PM1_SLP_TYP_SHIFT);
	u16 vb = (u16)((acpi_read_pm1(b) & ~(ACPI_PM1_SLP_TYP_MASK | ACPI_PM1_SLP_EN)) |
		       (u32)typ_b << ACPI_PM1_SLP_TYP_SHIFT);

	acpi_write_gas(a, va, 2);
	acpi_write_gas(b, vb, 2);
	acpi_write_gas(a, va | ACPI_PM1_SLP_EN, 2);
	acpi_write_gas(b, vb | ACPI_PM1_SLP_EN, 2);
}

static int acpi_power_off(struct sys_off_data *data)
{
	local_irq_disable();
	acpi_enter_sleep_type(s5_typ_a, s5_typ_b);
	/* The chipset may take its time to cut the power: still running
	 * after ten seconds, try once more before the chain goes on. */
	mdelay(10 * 1000);
	acpi_enter_sleep_type(s5_typ_a, s5_typ_b);
	return NOTIFY_DONE;
}

static int __init acpi_sleep_init(void)
{
	struct acpi_table_header *dsdt;
	int found = -ENOENT;

	if (acpi_disabled || !acpi_gbl_FADT.xpm1a_control_block.address)
		return 0;
	if (!ACPI_FAILURE(acpi_get_table("DSDT", 0, &dsdt))) {
		found = acpi_find_s5_sleep_type((const u8 *)(dsdt + 1), dsdt->length - sizeof(*dsdt), &s5_typ_a,
						&s5_typ_b);
		/* The table's mapping is a scarce boot-time slot. */
		acpi_put_table(dsdt);
	}
	if (found) {
		pr_info("no \\_S5_ package: soft-off with sleep type 0\n");
		s5_typ_a = s5_typ_b = 0;
	}
	register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_FIRMWARE, acpi_power_off, nullptr);
	return 0;
}
late_initcall(acpi_sleep_init);

} // extern "C"
