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

/* The local APIC's physical address and mapping. */
extern unsigned long mp_lapic_addr;
extern unsigned long apic_mmio_base;
/* The boot processor's APIC ID, 0xffff until read. */
extern u32 boot_cpu_physical_apicid;

u32 read_apic_id(void);
void init_apic_mappings(void);
void register_lapic_address(unsigned long address);
void apic_set_fixmap(bool read_apic);
void apic_read_boot_cpu_id(bool x2apic);
/* Ends the interrupt in service at this CPU's local APIC. Provisional:
 * the APIC driver's operation replaces it. */
void apic_eoi(void);
}
