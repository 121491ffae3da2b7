/* ACPI reset and soft-off. */
#pragma once

#include <korvu/types.h>

extern "C" {
/* The sleep types of S5 from the "\_S5_" package in an AML block:
 * 0, or -ENOENT without a usable one. */
int acpi_find_s5_sleep_type(const u8 *aml, size_t len, u8 *typ_a, u8 *typ_b);
/* Writes the FADT's reset value to its reset register, when it has one. */
void acpi_reboot(void);
/* Enters a sleep state of the given types through the PM1 control
 * blocks (S5's types power the machine off). */
void acpi_enter_sleep_type(u8 typ_a, u8 typ_b);
}
