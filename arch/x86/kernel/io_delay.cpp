// The delay slow legacy devices need between port accesses.
//
// A write to the unused diagnostic port 0x80 is the usual delay; a few
// laptops hang on it and take port 0xED instead, a choice made from the
// firmware's board identity unless "io_delay=" chose already. A 2 µs busy
// wait or no delay at all can be asked for as well.
#include <arch/io.h>
#include <arch/paravirt.h>
#include <korvu/delay.h>
#include <korvu/dmi.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/string.h>

#include "io_delay.h"

extern "C" {

int io_delay_type = IO_DELAY_TYPE_0X80;
int io_delay_override;

void native_io_delay(void)
{
	switch (io_delay_type) {
	default:
	case IO_DELAY_TYPE_0X80:
		asm volatile("outb %%al, $0x80" : : : "memory");
		break;
	case IO_DELAY_TYPE_0XED:
		asm volatile("outb %%al, $0xed" : : : "memory");
		break;
	case IO_DELAY_TYPE_UDELAY:
		/* 2 µs: 0x10c7 is 2^32 / 10^6, __const_udelay's unit. */
		__const_udelay(2 * 0x10c7UL);
		break;
	case IO_DELAY_TYPE_NONE:
		break;
	}
}

} // extern "C"

namespace {

int dmi_io_delay_0xed_port(const struct dmi_system_id *id)
{
	if (io_delay_type == IO_DELAY_TYPE_0X80) {
		pr_notice("%s: using 0xed I/O delay port\n", id->ident);
		io_delay_type = IO_DELAY_TYPE_0XED;
	}
	return 0;
}

/* Boards that hang on a write to port 0x80. */
const struct dmi_system_id io_delay_0xed_port_dmi_table[] = {
	{dmi_io_delay_0xed_port, "Compaq Presario V6000",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_BOARD_NAME, "30B7")}, nullptr},
	{dmi_io_delay_0xed_port, "HP Pavilion dv9000z",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_BOARD_NAME, "30B9")}, nullptr},
	{dmi_io_delay_0xed_port, "HP Pavilion dv6000",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_BOARD_NAME, "30B8")}, nullptr},
	{dmi_io_delay_0xed_port, "HP Pavilion tx1000",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_BOARD_NAME, "30BF")}, nullptr},
	{dmi_io_delay_0xed_port, "Presario F700",
	 {DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_BOARD_NAME, "30D3")}, nullptr},
	{},
};

} // namespace

extern "C" {

void __init io_delay_init(void)
{
	if (!io_delay_override)
		dmi_check_system(io_delay_0xed_port_dmi_table);
}

int __init io_delay_param(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "0x80"))
		io_delay_type = IO_DELAY_TYPE_0X80;
	else if (!strcmp(s, "0xed"))
		io_delay_type = IO_DELAY_TYPE_0XED;
	else if (!strcmp(s, "udelay"))
		io_delay_type = IO_DELAY_TYPE_UDELAY;
	else if (!strcmp(s, "none"))
		io_delay_type = IO_DELAY_TYPE_NONE;
	else
		return -EINVAL;
	io_delay_override = 1;
	return 0;
}

} // extern "C"

early_param("io_delay", io_delay_param);
