// Resetting and powering off the machine through ACPI: the reset
// register of the FADT, and the soft-off state S5 entered through the PM1
// control registers.
//
// With a namespace, power-off is prepared while the system still runs
// (\_S5_ evaluated, \_PTS(5) told) and entered through the interpreter's
// sleep sequence. Without one, or should that fail, the sleep types of S5
// are written directly: type 0 when there is no "\_S5_", the value QEMU's
// chipsets (PIIX4 and ICH9) take for soft-off.
#include <korvu/acpi.h>
#include <korvu/acpi/interpreter.h>
#include <korvu/acpi/tables.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/printk.h>
#include <korvu/reboot.h>
#include <arch/io.h>

#undef pr_fmt
#define pr_fmt(fmt) "ACPI: " fmt

/* PM1 control: the sleep type field and the bit that enters it. */
#define ACPI_PM1_SLP_TYP_SHIFT 10
#define ACPI_PM1_SLP_TYP_MASK (7U << ACPI_PM1_SLP_TYP_SHIFT)
#define ACPI_PM1_SLP_EN (1U << 13)

extern "C" {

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

/* Whether \_S5_ was evaluated and \_PTS(5) run while the system still
 * runs: then the interpreter's sleep sequence enters S5. */
static bool s5_prepared;

static int acpi_power_off_prepare(struct sys_off_data *data)
{
	s5_prepared = ACPI_SUCCESS(acpi_enter_sleep_state_prep(ACPI_STATE_S5));
	return NOTIFY_DONE;
}

static int acpi_power_off(struct sys_off_data *data)
{
	local_irq_disable();
	if (s5_prepared) {
		acpi_status status = acpi_enter_sleep_state(ACPI_STATE_S5);

		pr_err("entering S5 failed: %s\n", acpi_format_exception(status));
	}
	acpi_enter_sleep_type(s5_typ_a, s5_typ_b);
	/* The chipset may take its time to cut the power: still running
	 * after ten seconds, try once more before the chain goes on. */
	mdelay(10 * 1000);
	acpi_enter_sleep_type(s5_typ_a, s5_typ_b);
	return NOTIFY_DONE;
}

static int __init acpi_sleep_init(void)
{
	if (acpi_disabled || !acpi_gbl_FADT.xpm1a_control_block.address)
		return 0;
	if (!acpi_gbl_namespace_initialized ||
	    ACPI_FAILURE(acpi_get_sleep_type_data(ACPI_STATE_S5, &s5_typ_a, &s5_typ_b))) {
		pr_info("no \\_S5_ package: soft-off with sleep type 0\n");
		s5_typ_a = s5_typ_b = 0;
	}
	if (acpi_gbl_namespace_initialized)
		register_sys_off_handler(SYS_OFF_MODE_POWER_OFF_PREPARE, SYS_OFF_PRIO_FIRMWARE, acpi_power_off_prepare,
					 nullptr);
	register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_FIRMWARE, acpi_power_off, nullptr);
	return 0;
}
late_initcall(acpi_sleep_init);

} // extern "C"
