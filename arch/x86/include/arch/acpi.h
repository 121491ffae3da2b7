/* The x86 side of ACPI: what the boot code learns from the tables (the
 * processors, the interrupt controllers and their routing, the timers),
 * and the architecture services the ACPI core asks for. */
#pragma once

#include <arch/x86_init.h>
#include <korvu/acpi.h>
#include <korvu/types.h>

struct device;
struct resource;

/* How interrupts reach the processors, as the firmware is told. */
enum acpi_irq_model_id {
	ACPI_IRQ_MODEL_PIC = 0,
	ACPI_IRQ_MODEL_IOAPIC = 1,
};

/* Entries of isa_irq_to_gsi with no route. */
#define ACPI_INVALID_GSI 0xffffffffU

extern "C" {

extern int acpi_lapic;
extern int acpi_ioapic;
extern u64 acpi_lapic_addr;
extern bool has_lapic_cpus;
extern bool acpi_support_online_capable;
extern u32 isa_irq_to_gsi[16];
extern bool acpi_int_src_ovr[16];
extern u16 acpi_sci_flags;
extern u32 acpi_sci_override_gsi;
extern int acpi_skip_timer_override;
extern int acpi_use_timer_override;
extern int acpi_fix_pin2_polarity;
extern int acpi_force;
extern int acpi_disable_cmcff;
extern enum acpi_irq_model_id acpi_irq_model;

extern u64 hpet_address;
extern u8 hpet_blockid;
extern struct resource *hpet_res;
/* The CMOS index of the simple boot flag, -1 without one. */
extern int sbf_port;
/* The ACPI PM timer's port and the "hpet=force" choice, for the clock
 * code. */
extern u32 pmtmr_ioport;
extern bool hpet_force_user;

/* Start-up, in the order architecture set-up calls them. */
int acpi_mps_check(void);
void acpi_boot_table_init(void);
int early_acpi_boot_init(void);
int acpi_boot_init(void);

int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi);
void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi);
void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger);
int __acpi_acquire_global_lock(unsigned int *lock);
int __acpi_release_global_lock(unsigned int *lock);
void arch_reserve_mem_area(u64 addr, size_t size);
u64 x86_default_get_root_pointer(void);
void x86_default_set_root_pointer(u64 addr);
void acpi_generic_reduced_hw_init(void);
void __iomem *x86_acpi_os_ioremap(acpi_physical_address phys, acpi_size size);

/* Interrupts of global system interrupt numbers, and I/O APICs and
 * processors that come and go at run time. */
int acpi_gsi_to_irq(u32 gsi, unsigned int *irq);
int acpi_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity);
void acpi_unregister_gsi(u32 gsi);
int acpi_register_ioapic(acpi_handle handle, u64 phys_addr, u32 gsi_base);
int acpi_unregister_ioapic(acpi_handle handle, u32 gsi_base);
int acpi_ioapic_registered(acpi_handle handle, u32 gsi_base);
int acpi_map_cpu(acpi_handle handle, u32 physid, u32 acpi_id, int *pcpu);
int acpi_unmap_cpu(int cpu);

/* Starting processors through the firmware's wake-up mailbox. */
union acpi_subtable_headers;
extern u64 acpi_mp_wake_mailbox_paddr;
extern struct acpi_madt_multiproc_wakeup_mailbox *acpi_mp_wake_mailbox;
extern u64 acpi_mp_reset_vector_paddr;
extern u64 acpi_mp_pgd;
int acpi_parse_mp_wake(union acpi_subtable_headers *header, const unsigned long end);
int acpi_wakeup_cpu(u32 apicid, unsigned long start_ip);
void acpi_mp_cpu_die(unsigned int cpu);
[[noreturn]] void acpi_mp_play_dead(void);
[[noreturn]] void acpi_mp_stop_this_cpu(void);
/* Clears CR4.PGE, loads CR3 with pgd and jumps to reset_vector. */
[[noreturn]] void asm_acpi_mp_play_dead(u64 reset_vector, u64 pgd);

static inline u64 acpi_arch_get_root_pointer(void) { return x86_init.acpi.get_root_pointer(); }

} // extern "C"
