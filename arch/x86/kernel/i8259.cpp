// The legacy 8259 interrupt controllers: the master at ports 0x20/0x21,
// the slave at 0xa0/0xa1 on the master's input 2. Legacy interrupts 0-15
// arrive on vectors 0x30-0x3f through the chip "XT-PIC". A machine without
// the pair gets the null variant of legacy_pic, whose operations do
// nothing and which reports no legacy interrupts, so callers never test
// for the controller themselves.
//
// i8259A_lock serialises every port access and every change of
// cached_irq_mask, the in-memory copy of both mask registers (bit n set =
// interrupt n masked; master in the low byte). It is taken with interrupts
// disabled, so select-read-reselect sequences are never interleaved.
//
// Until PIC suspend and resume: suspend, resume and shutdown exist as
// functions but are not registered as system-core operations.
#define pr_fmt(fmt) fmt

#include <arch/apic.h>
#include <arch/hw_irq.h>
#include <arch/i8259.h>
#include <arch/io.h>
#include <arch/hardirq.h>
#include <korvu/bitops.h>
#include <korvu/delay.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/irq.h>
#include <korvu/irqdesc.h>
#include <korvu/printk.h>
#include <korvu/spinlock.h>

extern "C" {

DEFINE_RAW_SPINLOCK(i8259A_lock);

unsigned int cached_irq_mask = 0xffff;
int i8259A_auto_eoi;
unsigned long io_apic_irqs;

/* The firmware says the machine has PC-compatible 8259s: do not probe. */
static bool pcat_compat __initdata;

/* The edge/level registers saved across suspend. */
static unsigned char irq_trigger[2];

} // extern "C"

#define cached_master_mask ((u8)cached_irq_mask)
#define cached_slave_mask ((u8)(cached_irq_mask >> 8))

/* Each programming byte wants a little time to settle. */
static void outb_pic(u8 value, u16 port)
{
	outb(value, port);
	udelay(2);
}

extern "C" {

void mask_8259A_irq(unsigned int irq)
{
	Guard<raw_spinlock_t, IrqSave> guard(&i8259A_lock);

	cached_irq_mask |= 1u << irq;
	if (irq & 8)
		outb(cached_slave_mask, PIC_SLAVE_IMR);
	else
		outb(cached_master_mask, PIC_MASTER_IMR);
}

void unmask_8259A_irq(unsigned int irq)
{
	Guard<raw_spinlock_t, IrqSave> guard(&i8259A_lock);

	cached_irq_mask &= ~(1u << irq);
	if (irq & 8)
		outb(cached_slave_mask, PIC_SLAVE_IMR);
	else
		outb(cached_master_mask, PIC_MASTER_IMR);
}

void disable_8259A_irq(struct irq_data *data) { mask_8259A_irq(data->irq); }

void enable_8259A_irq(struct irq_data *data) { unmask_8259A_irq(data->irq); }

int i8259A_irq_pending(unsigned int irq)
{
	Guard<raw_spinlock_t, IrqSave> guard(&i8259A_lock);

	/* In normal operation a read of the command port gives the request
	 * register. */
	if (irq < 8)
		return inb(PIC_MASTER_CMD) & (1u << irq);
	return inb(PIC_SLAVE_CMD) & (1u << (irq - 8));
}

void make_8259A_irq(unsigned int irq)
{
	disable_irq_nosync(irq);
	io_apic_irqs &= ~(1UL << irq);
	irq_set_chip_and_handler(irq, &i8259A_chip, handle_level_irq);
	irq_set_status_flags(irq, IRQ_LEVEL);
	enable_irq(irq);
	lapic_assign_legacy_vector(irq, true);
}

} // extern "C"

/* Whether irq is in service: a masked interrupt that is not was spurious. */
static bool i8259A_irq_real(unsigned int irq)
{
	unsigned int irqmask = 1u << irq;
	int value;

	if (irq < 8) {
		outb(0x0B, PIC_MASTER_CMD); /* select the in-service register */
		value = inb(PIC_MASTER_CMD) & irqmask;
		outb(0x0A, PIC_MASTER_CMD); /* back to the request register */
		return value;
	}
	outb(0x0B, PIC_SLAVE_CMD);
	value = inb(PIC_SLAVE_CMD) & (irqmask >> 8);
	outb(0x0A, PIC_SLAVE_CMD);
	return value;
}

extern "C" {

/* The acknowledge path of every legacy interrupt: mask it and send a
 * specific end of interrupt, from the cached masks (the read of the mask
 * port is a dummy one). */
void mask_and_ack_8259A(struct irq_data *data)
{
	unsigned int irq = data->irq;
	unsigned int irqmask = 1u << irq;
	static unsigned int spurious_irq_mask;
	unsigned long flags;

	raw_spin_lock_irqsave(&i8259A_lock, flags);
	if (cached_irq_mask & irqmask) {
		/* It arrived while masked: real only if it is in service. */
		if (!i8259A_irq_real(irq)) {
			if (!(spurious_irq_mask & irqmask)) {
				printk_deferred(KERN_DEBUG "spurious 8259A interrupt: IRQ%d.\n", irq);
				spurious_irq_mask |= irqmask;
			}
			atomic_inc(&irq_err_count);
		}
	} else {
		cached_irq_mask |= irqmask;
	}

	if (irq & 8) {
		inb(PIC_SLAVE_IMR);
		outb(cached_slave_mask, PIC_SLAVE_IMR);
		outb(0x60 + (irq & 7), PIC_SLAVE_CMD);
		outb(0x60 + PIC_CASCADE_IR, PIC_MASTER_CMD);
	} else {
		inb(PIC_MASTER_IMR);
		outb(cached_master_mask, PIC_MASTER_IMR);
		outb(0x60 + irq, PIC_MASTER_CMD);
	}
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
}

struct irq_chip i8259A_chip = {
	.name = "XT-PIC",
	.irq_disable = disable_8259A_irq,
	.irq_mask = disable_8259A_irq,
	.irq_mask_ack = mask_and_ack_8259A,
	.irq_unmask = enable_8259A_irq,
};

void mask_8259A(void)
{
	Guard<raw_spinlock_t, IrqSave> guard(&i8259A_lock);

	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
}

void unmask_8259A(void)
{
	Guard<raw_spinlock_t, IrqSave> guard(&i8259A_lock);

	outb(cached_master_mask, PIC_MASTER_IMR);
	outb(cached_slave_mask, PIC_SLAVE_IMR);
}

void init_8259A(int auto_eoi)
{
	Guard<raw_spinlock_t, IrqSave> guard(&i8259A_lock);

	i8259A_auto_eoi = auto_eoi;

	outb(0xff, PIC_MASTER_IMR);

	/* ICW1: initialise, edge, cascade, ICW4 follows; ICW2: the vector
	 * base; ICW3: the slave on input 2; ICW4: 8086 mode. */
	outb_pic(0x11, PIC_MASTER_CMD);
	outb_pic(ISA_IRQ_VECTOR(0), PIC_MASTER_IMR);
	outb_pic(1u << PIC_CASCADE_IR, PIC_MASTER_IMR);
	outb_pic(auto_eoi ? 0x03 : 0x01, PIC_MASTER_IMR);

	/* The slave never ends its interrupts by itself. */
	outb_pic(0x11, PIC_SLAVE_CMD);
	outb_pic(ISA_IRQ_VECTOR(8), PIC_SLAVE_IMR);
	outb_pic(PIC_CASCADE_IR, PIC_SLAVE_IMR);
	outb_pic(0x01, PIC_SLAVE_IMR);

	/* In automatic-EOI mode there is nothing to acknowledge. */
	i8259A_chip.irq_mask_ack = auto_eoi ? disable_8259A_irq : mask_and_ack_8259A;

	udelay(100);
	outb(cached_master_mask, PIC_MASTER_IMR);
	outb(cached_slave_mask, PIC_SLAVE_IMR);
}

int probe_8259A(void)
{
	unsigned char new_val, probe_val = ~(1 << PIC_CASCADE_IR);
	unsigned long flags;

	if (pcat_compat)
		return legacy_pic->nr_legacy_irqs;

	/* A controller keeps what is written to its mask register. */
	raw_spin_lock_irqsave(&i8259A_lock, flags);
	outb(0xff, PIC_SLAVE_IMR);
	outb(probe_val, PIC_MASTER_IMR);
	new_val = inb(PIC_MASTER_IMR);
	if (new_val != probe_val) {
		pr_info("Using NULL legacy PIC\n");
		legacy_pic = &null_legacy_pic;
	}
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);
	return legacy_pic->nr_legacy_irqs;
}

void legacy_pic_pcat_compat(void) { pcat_compat = true; }

/* Interrupts 0, 1, 2, 8 and 13 are always edge. */
int i8259A_suspend(void)
{
	irq_trigger[0] = inb(PIC_ELCR1) & 0xF8;
	irq_trigger[1] = inb(PIC_ELCR2) & 0xDE;
	return 0;
}

void i8259A_resume(void)
{
	init_8259A(i8259A_auto_eoi);
	outb(irq_trigger[0], PIC_ELCR1);
	outb(irq_trigger[1], PIC_ELCR2);
}

/* Everything masked; the lock may be held by a processor that stopped. */
void i8259A_shutdown(void)
{
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
}

} // extern "C"

static void legacy_pic_noop(void) {}
static void legacy_pic_uint_noop(unsigned int unused) {}
static void legacy_pic_int_noop(int unused) {}
static int legacy_pic_irq_pending_noop(unsigned int irq) { return 0; }
static int legacy_pic_probe(void) { return 0; }

extern "C" {

struct legacy_pic null_legacy_pic = {
	.nr_legacy_irqs = 0,
	.chip = (struct irq_chip *)&dummy_irq_chip,
	.mask = legacy_pic_uint_noop,
	.unmask = legacy_pic_uint_noop,
	.mask_all = legacy_pic_noop,
	.restore_mask = legacy_pic_noop,
	.init = legacy_pic_int_noop,
	.probe = legacy_pic_probe,
	.irq_pending = legacy_pic_irq_pending_noop,
	.make_irq = legacy_pic_uint_noop,
};

struct legacy_pic default_legacy_pic = {
	.nr_legacy_irqs = NR_IRQS_LEGACY,
	.chip = &i8259A_chip,
	.mask = mask_8259A_irq,
	.unmask = unmask_8259A_irq,
	.mask_all = mask_8259A,
	.restore_mask = unmask_8259A,
	.init = init_8259A,
	.probe = probe_8259A,
	.irq_pending = i8259A_irq_pending,
	.make_irq = make_8259A_irq,
};

struct legacy_pic *legacy_pic = &default_legacy_pic;

} // extern "C"
