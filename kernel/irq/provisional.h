/* Provisional: the services the resend, probing and suspend code calls
 * that other pieces bring: the power-management core's wake-up report. Each stands here under its own
 * name, reduced to what these callers use; the owners' headers and files
 * replace this one and provisional.cpp. */
#pragma once

#include <korvu/list.h>
#include <korvu/types.h>

extern "C" {
void pm_system_irq_wakeup(unsigned int irq_number);
/* The first line that reported a wake-up; 0 for none. */
extern unsigned int pm_wakeup_irq;
}
