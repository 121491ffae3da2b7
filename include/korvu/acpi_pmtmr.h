/* The ACPI power-management timer: a 24-bit counter at 3.579545 MHz read
 * through an I/O port. */
#pragma once

#include <korvu/types.h>

#define PMTMR_TICKS_PER_SEC 3579545
#define ACPI_PM_MASK 0xffffff

extern "C" {
/* A read that tolerates chipsets that do not latch the counter. */
u32 acpi_pm_read_verified(void);
void acpi_pmtmr_register_suspend_resume_callback(void (*cb)(void *data, bool suspend), void *data);
void acpi_pmtmr_unregister_suspend_resume_callback(void);
int init_acpi_pm_clocksource(void);
}
