/* What the processor set-up needs of the local-APIC code. */
#pragma once

#include <korvu/types.h>

#define APIC_ID 0x20
#define APIC_DEFAULT_PHYS_BASE 0xfee00000UL
#define X2APIC_MSR_ID 0x802

extern "C" {
/* The local APIC was disabled at boot. */
extern bool apic_is_disabled;
/* The firmware provided an SMP configuration (MADT or MP table). */
extern int smp_found_config;
/* The "maxcpus=" limit. */
extern unsigned int setup_max_cpus;

u32 read_apic_id(void);
void init_apic_mappings(void);
}
