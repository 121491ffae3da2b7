// The late dump of the interrupt controllers for diagnosis: the legacy
// 8259 pair, the local APIC of the first "show_lapic=" online processors
// and the I/O APICs, printed once at the end of start-up unless the APIC
// verbosity is quiet.
//
// Most lines are debug messages, printed where their site is switched on
// ("dyndbg"); the local APIC's identity and version are always shown.
//
// Each local APIC is read on its own processor through a synchronous
// cross-processor call, since its registers are private to it. The PIC is
// read under the 8259 lock: its in-service register is reached by a
// command that changes what the next read returns.
#define pr_fmt(fmt) fmt

#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/i8259.h>
#include <arch/io.h>
#include <arch/io_apic.h>
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/printk.h>
#include <korvu/smp.h>
#include <korvu/sprintf.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

/* The remote read register of the older local APICs, and the extended
 * APIC feature and control registers. */
#define APIC_RRR 0xC0
#define APIC_EFEAT 0x400
#define APIC_ECTRL 0x410
#define GET_APIC_EILVT_COUNT(x) (((x) >> 16) & 0xFFu)

/* "all" dumps up to this many processors. */
#define SHOW_LAPIC_ALL 8192

/* Operation command word 3 of the 8259: the next read of the command port
 * returns the in-service register (0x0B) or the request register (0x0A). */
#define PIC_OCW3_READ_ISR 0x0B
#define PIC_OCW3_READ_IRR 0x0A

extern "C" {

int show_lapic = 1;

int __init setup_show_lapic(char *arg)
{
	int num;

	if (!arg)
		return 1;
	if (!strcmp(arg, "all"))
		show_lapic = SHOW_LAPIC_ALL;
	else if (!kstrtoint(arg, 10, &num) && num >= 0)
		show_lapic = num;
	return 1;
}
__setup("show_lapic=", setup_show_lapic);

/* One 256-bit register (ISR, TMR or IRR): eight words, lowest first. */
void print_APIC_field(int base)
{
	char line[8 * 8 + 1];

	for (int i = 0; i < 8; i++)
		snprintf(line + 8 * i, 9, "%08x", apic_read((u32)(base + 0x10 * i)));
	pr_debug("%s\n", line);
}

} // extern "C"

/* One plain register line, "... APIC <name>: <value>". */
static void print_reg(const char *name, u32 reg)
{
	pr_debug("... APIC %s: %08x\n", name, apic_read(reg));
}

extern "C" {

void print_local_APIC(void *dummy)
{
	u32 v, ver, maxlvt;
	bool integrated;
	u64 icr;

	(void)dummy;
	pr_debug("printing local APIC contents on CPU#%d/%d:\n", smp_processor_id(), (int)read_apic_id());
	v = apic_read(APIC_ID);
	pr_info("... APIC ID:      %08x (%01x)\n", v, read_apic_id());
	v = apic_read(APIC_LVR);
	pr_info("... APIC VERSION: %08x\n", v);
	ver = GET_APIC_VERSION(v);
	maxlvt = (u32)lapic_get_maxlvt();
	/* An external 82489DX has a version below 0x10. */
	integrated = (ver & 0xF0u) != 0;

	v = apic_read(APIC_TASKPRI);
	pr_debug("... APIC TASKPRI: %08x (%02x)\n", v, v & APIC_VECTOR_MASK);

	if (integrated) {
		if (ver <= 0x13) {
			v = apic_read(APIC_ARBPRI);
			pr_debug("... APIC ARBPRI: %08x (%02x)\n", v, v & APIC_VECTOR_MASK);
		}
		print_reg("PROCPRI", APIC_PROCPRI);
	}

	/* The remote read register only exists on the older models. */
	if (!integrated || maxlvt == 3)
		print_reg("RRR", APIC_RRR);

	print_reg("LDR", APIC_LDR);
	/* The x2APIC has no destination format register. */
	if (!x2apic_enabled())
		print_reg("DFR", APIC_DFR);
	print_reg("SPIV", APIC_SPIV);

	pr_debug("... APIC ISR field:\n");
	print_APIC_field(APIC_ISR);
	pr_debug("... APIC TMR field:\n");
	print_APIC_field(APIC_TMR);
	pr_debug("... APIC IRR field:\n");
	print_APIC_field(APIC_IRR);

	if (integrated) {
		/* Where the error register latches, a write loads it with the
		 * errors seen since the last write. */
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		print_reg("ESR", APIC_ESR);
	}

	icr = apic_icr_read();
	pr_debug("... APIC ICR: %08x\n", (u32)icr);
	pr_debug("... APIC ICR2: %08x\n", (u32)(icr >> 32));

	print_reg("LVTT", APIC_LVTT);
	if (maxlvt > 3)
		print_reg("LVTPC", APIC_LVTPC);
	print_reg("LVT0", APIC_LVT0);
	print_reg("LVT1", APIC_LVT1);
	if (maxlvt > 2)
		print_reg("LVTERR", APIC_LVTERR);

	print_reg("TMICT", APIC_TMICT);
	print_reg("TMCCT", APIC_TMCCT);
	print_reg("TDCR", APIC_TDCR);

	if (boot_cpu_has(X86_FEATURE_EXTAPIC)) {
		u32 efeat = apic_read(APIC_EFEAT);

		pr_debug("... APIC EFEAT: %08x\n", efeat);
		print_reg("ECTRL", APIC_ECTRL);
		for (u32 i = 0; i < GET_APIC_EILVT_COUNT(efeat); i++) {
			v = apic_read(APIC_EILVTn(i));
			pr_debug("... APIC EILVT%u: %08x\n", i, v);
		}
	}
	pr_cont("\n");
}

} // extern "C"

static void print_local_APICs(int maxcpu)
{
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		if (cpu >= (unsigned int)maxcpu)
			break;
		smp_call_function_single((int)cpu, print_local_APIC, nullptr, 1);
	}
}

static void print_PIC(void)
{
	unsigned int imr, irr, isr, elcr;
	unsigned long flags;

	if (!nr_legacy_irqs())
		return;

	pr_debug("\nprinting PIC contents\n");

	raw_spin_lock_irqsave(&i8259A_lock, flags);
	imr = (unsigned int)inb(PIC_SLAVE_IMR) << 8 | inb(PIC_MASTER_IMR);
	irr = (unsigned int)inb(PIC_SLAVE_CMD) << 8 | inb(PIC_MASTER_CMD);
	outb(PIC_OCW3_READ_ISR, PIC_SLAVE_CMD);
	outb(PIC_OCW3_READ_ISR, PIC_MASTER_CMD);
	isr = (unsigned int)inb(PIC_SLAVE_CMD) << 8 | inb(PIC_MASTER_CMD);
	outb(PIC_OCW3_READ_IRR, PIC_SLAVE_CMD);
	outb(PIC_OCW3_READ_IRR, PIC_MASTER_CMD);
	elcr = (unsigned int)inb(PIC_ELCR2) << 8 | inb(PIC_ELCR1);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);

	pr_debug("... PIC  IMR: %04x\n", imr);
	pr_debug("... PIC  IRR: %04x\n", irr);
	pr_debug("... PIC  ISR: %04x\n", isr);
	pr_debug("... PIC ELCR: %04x\n", elcr);
}

extern "C" int __init print_ICs(void)
{
	if (apic_verbosity == APIC_QUIET)
		return 0;

	print_PIC();

	/* Without a local APIC there is neither one to read nor an I/O APIC
	 * routed through it. */
	if (!boot_cpu_has(X86_FEATURE_APIC) && !apic_from_smp_config())
		return 0;

	print_local_APICs(show_lapic);
	print_IO_APICs();
	return 0;
}
late_initcall(print_ICs);
