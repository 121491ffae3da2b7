/* What the APIC code asks of interrupt remapping.
 *
 * Until interrupt remapping: preparation reports that no remapping
 * hardware exists, so the local APICs stay in
 * the mode the firmware chose (or leave x2APIC mode where that needs
 * remapping) and the I/O APICs sit directly on the vector domain; the
 * remapping driver replaces these answers. */
#pragma once

#include <korvu/errno.h>

struct irq_data;
struct msi_msg;

#define IRQ_REMAP_XAPIC_MODE 0
#define IRQ_REMAP_X2APIC_MODE 1

extern "C" {
/* Chipsets known to remap interrupts wrongly mark it early. */
extern int irq_remap_broken;
void set_irq_remapping_broken(void);
}

extern "C++" {
static inline int irq_remapping_prepare(void) { return -ENODEV; }
static inline int irq_remapping_enable(void) { return -ENODEV; }
static inline void irq_remapping_disable(void) {}
static inline int irq_remapping_reenable(int mode) { return 0; }
static inline int enable_drhd_fault_handling(unsigned int cpu) { return 0; }
static inline bool irq_remapping_enabled(void) { return false; }
/* Until the VT-d driver: no remapping unit exists, so no fault interrupt
 * is ever allocated and nothing reaches a unit's fault-event registers. */
static inline void dmar_msi_mask(struct irq_data *data) {}
static inline void dmar_msi_unmask(struct irq_data *data) {}
static inline void dmar_msi_write(int irq, struct msi_msg *msg) {}
}
