// The x86 interrupt counters and their text: the summary lines at the end
// of /proc/interrupts and the sums /proc/stat and RCU stall reports use.
//
// Counters are per processor and incremented only by their own processor;
// readers take each counter once per column without locking, so one line
// can mix values read at slightly different moments.
//
// Until machine-check handling: no exception or poll counters are kept, so
// its two lines show 0 for every processor.
#include <arch/desc.h>
#include <arch/hardirq.h>
#include <arch/hw_irq.h>
#include <arch/irq_vectors.h>
#include <korvu/bitops.h>
#include <korvu/cpumask.h>
#include <korvu/percpu.h>
#include <korvu/seq_file.h>

extern "C" {

DEFINE_PER_CPU_ALIGNED(irq_cpustat_t, irq_stat);
atomic_t irq_err_count;
atomic_t irq_mis_count;

} // extern "C"

/* The machine-check code's per-processor counters. */
static unsigned int mce_exception_count_of(unsigned int cpu) { return 0; }
static unsigned int mce_poll_count_of(unsigned int cpu) { return 0; }

static void show_line(struct seq_file *p, int prec, const char *label, unsigned int (*value)(unsigned int cpu),
		      const char *desc)
{
	unsigned int j;

	seq_printf(p, "%*s: ", prec, label);
	for_each_online_cpu(j)
		seq_printf(p, "%10u ", value(j));
	seq_puts(p, desc);
}

#define STAT(member) [](unsigned int cpu) -> unsigned int { return per_cpu(irq_stat, cpu).member; }

extern "C" {

int arch_show_interrupts(struct seq_file *p, int prec)
{
	show_line(p, prec, "NMI", STAT(__nmi_count), "  Non-maskable interrupts\n");
	show_line(p, prec, "LOC", STAT(apic_timer_irqs), "  Local timer interrupts\n");
	show_line(p, prec, "SPU", STAT(irq_spurious_count), "  Spurious interrupts\n");
	show_line(p, prec, "PMI", STAT(apic_perf_irqs), "  Performance monitoring interrupts\n");
	show_line(p, prec, "IWI", STAT(apic_irq_work_irqs), "  IRQ work interrupts\n");
	show_line(p, prec, "RTR", STAT(icr_read_retry_count), "  APIC ICR read retries\n");
	if (x86_platform_ipi_callback)
		show_line(p, prec, "PLT", STAT(x86_platform_ipis), "  Platform interrupts\n");
	show_line(p, prec, "RES", STAT(irq_resched_count), "  Rescheduling interrupts\n");
	show_line(p, prec, "CAL", STAT(irq_call_count), "  Function call interrupts\n");
	show_line(p, prec, "TLB", STAT(irq_tlb_count), "  TLB shootdowns\n");
	show_line(p, prec, "TRM", STAT(irq_thermal_count), "  Thermal event interrupts\n");
	show_line(p, prec, "THR", STAT(irq_threshold_count), "  Threshold APIC interrupts\n");
	show_line(p, prec, "DFR", STAT(irq_deferred_error_count), "  Deferred Error APIC interrupts\n");
	show_line(p, prec, "MCE", mce_exception_count_of, "  Machine check exceptions\n");
	show_line(p, prec, "MCP", mce_poll_count_of, "  Machine check polls\n");
	if (test_bit(HYPERVISOR_CALLBACK_VECTOR, system_vectors))
		show_line(p, prec, "HYP", STAT(irq_hv_callback_count), "  Hypervisor callback interrupts\n");
	if (test_bit(HYPERV_REENLIGHTENMENT_VECTOR, system_vectors))
		show_line(p, prec, "HRE", STAT(irq_hv_reenlightenment_count), "  Hyper-V reenlightenment interrupts\n");
	if (test_bit(HYPERV_STIMER0_VECTOR, system_vectors))
		show_line(p, prec, "HVS", STAT(hyperv_stimer0_count), "  Hyper-V stimer0 interrupts\n");
	seq_printf(p, "%*s: %10u\n", prec, "ERR", (unsigned int)atomic_read(&irq_err_count));
	seq_printf(p, "%*s: %10u\n", prec, "MIS", (unsigned int)atomic_read(&irq_mis_count));
	show_line(p, prec, "PIN", STAT(kvm_posted_intr_ipis), "  Posted-interrupt notification event\n");
	show_line(p, prec, "NPI", STAT(kvm_posted_intr_nested_ipis), "  Nested posted-interrupt event\n");
	show_line(p, prec, "PIW", STAT(kvm_posted_intr_wakeup_ipis), "  Posted-interrupt wakeup event\n");
	return 0;
}

u64 arch_irq_stat_cpu(unsigned int cpu)
{
	const irq_cpustat_t *s = &per_cpu(irq_stat, cpu);
	u64 sum = s->__nmi_count;

	sum += s->apic_timer_irqs;
	sum += s->irq_spurious_count;
	sum += s->apic_perf_irqs;
	sum += s->apic_irq_work_irqs;
	sum += s->icr_read_retry_count;
	if (x86_platform_ipi_callback)
		sum += s->x86_platform_ipis;
	sum += s->irq_resched_count;
	sum += s->irq_call_count;
	sum += s->irq_thermal_count;
	sum += s->irq_threshold_count;
	sum += s->irq_hv_callback_count;
	sum += s->irq_hv_reenlightenment_count;
	sum += s->hyperv_stimer0_count;
	sum += mce_exception_count_of(cpu);
	sum += mce_poll_count_of(cpu);
	return sum;
}

u64 arch_irq_stat(void) { return (u64)(s64)atomic_read(&irq_err_count); }

} // extern "C"
