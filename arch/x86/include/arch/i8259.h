/* The legacy 8259 interrupt controller pair, behind one operations record
 * that also has a variant for machines without it. */
#pragma once

#include <korvu/spinlock_types.h>
#include <korvu/types.h>

struct irq_chip;
struct irq_data;

#define PIC_MASTER_CMD 0x20
#define PIC_MASTER_IMR 0x21
#define PIC_MASTER_ISR PIC_MASTER_CMD
#define PIC_MASTER_POLL PIC_MASTER_ISR
#define PIC_MASTER_OCW3 PIC_MASTER_ISR
#define PIC_SLAVE_CMD 0xa0
#define PIC_SLAVE_IMR 0xa1
/* The edge/level control registers. */
#define PIC_ELCR1 0x4d0
#define PIC_ELCR2 0x4d1

/* The slave sits on the master's input 2. */
#define PIC_CASCADE_IR 2

struct legacy_pic {
	int nr_legacy_irqs;
	struct irq_chip *chip;
	void (*mask)(unsigned int irq);
	void (*unmask)(unsigned int irq);
	void (*mask_all)(void);
	void (*restore_mask)(void);
	void (*init)(int auto_eoi);
	int (*probe)(void);
	int (*irq_pending)(unsigned int irq);
	void (*make_irq)(unsigned int irq);
};

extern "C" {

/* Serialises every access to the 8259 ports and the cached masks. */
extern raw_spinlock_t i8259A_lock;
extern struct legacy_pic *legacy_pic;
extern struct legacy_pic default_legacy_pic;
extern struct legacy_pic null_legacy_pic;
extern struct irq_chip i8259A_chip;
extern unsigned int cached_irq_mask;
extern int i8259A_auto_eoi;
/* Legacy interrupts routed through an I/O APIC rather than the 8259. */
extern unsigned long io_apic_irqs;

void mask_8259A_irq(unsigned int irq);
void unmask_8259A_irq(unsigned int irq);
void disable_8259A_irq(struct irq_data *data);
void enable_8259A_irq(struct irq_data *data);
void mask_8259A(void);
void unmask_8259A(void);
void mask_and_ack_8259A(struct irq_data *data);
void init_8259A(int auto_eoi);
int probe_8259A(void);
int i8259A_irq_pending(unsigned int irq);
void make_8259A_irq(unsigned int irq);
int i8259A_suspend(void);
void i8259A_resume(void);
void i8259A_shutdown(void);
void legacy_pic_pcat_compat(void);

} // extern "C"

static inline int nr_legacy_irqs(void) { return legacy_pic->nr_legacy_irqs; }
