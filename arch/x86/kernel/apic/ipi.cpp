// Sending inter-processor interrupts through the interrupt command
// register: the send operations of the memory-mapped driver, the waits for
// a busy command register, the choice between one broadcast shorthand and
// one message per target, and the platform operations that send the
// reschedule and function-call vectors.
//
// Senders run on any processor in any context, NMIs included. An xAPIC
// message takes two writes (destination, then command), so the
// per-destination operations keep interrupts off between them; the
// shorthand messages write the command alone.
//
// A shorthand reaches every processor the APIC bus has, online or not, so
// it is used only once every present processor has been booted at least
// once: one that never ran its APIC set-up must not take stray interrupts.
#include <arch/apic.h>
#include <arch/smp.h>
#include <arch/hardirq.h>
#include <arch/special_insns.h>
#include <arch/tsc.h>
#include <korvu/bug.h>
#include <korvu/cmdline.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/jump_label.h>
#include <korvu/kstrtox.h>
#include <korvu/nmi.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/smp.h>

extern "C" {

int apic_ipi_shorthand_off;
DEFINE_STATIC_KEY_FALSE(apic_use_ipi_shorthand);

/* The one-processor mask of default_send_IPI_single, used with interrupts
 * off. */
static DEFINE_PER_CPU(struct cpumask, ipi_single_mask);

} // extern "C"

static int __init apic_ipi_shorthand(char *str)
{
	get_option(&str, &apic_ipi_shorthand_off);
	return 1;
}
__setup("no_ipi_broadcast=", apic_ipi_shorthand);

static int __init print_ipi_mode(void)
{
	pr_info("IPI shorthand broadcast: %s\n", apic_ipi_shorthand_off ? "disabled" : "enabled");
	return 0;
}
late_initcall(print_ipi_mode);

extern "C" {

void apic_smt_update(void)
{
	if (apic_ipi_shorthand_off || num_online_cpus() == 1 ||
	    !cpumask_equal(cpu_present_mask, &cpus_booted_once_mask))
		static_branch_disable(&apic_use_ipi_shorthand);
	else
		static_branch_enable(&apic_use_ipi_shorthand);
}

void apic_send_IPI_allbutself(unsigned int vector)
{
	if (num_online_cpus() < 2)
		return;
	if (static_branch_likely(&apic_use_ipi_shorthand))
		__apic_send_IPI_allbutself((int)vector);
	else
		__apic_send_IPI_mask_allbutself(cpu_online_mask, (int)vector);
}

void native_smp_send_reschedule(int cpu)
{
	if (unlikely(!cpu_online(cpu))) {
		WARN(1, "sched: Unexpected reschedule of offline CPU#%d!\n", cpu);
		return;
	}
	__apic_send_IPI(cpu, RESCHEDULE_VECTOR);
}

void native_send_call_func_single_ipi(int cpu) { __apic_send_IPI(cpu, CALL_FUNCTION_SINGLE_VECTOR); }

void native_send_call_func_ipi(const struct cpumask *mask)
{
	if (static_branch_likely(&apic_use_ipi_shorthand)) {
		unsigned int cpu = smp_processor_id();
		bool equal;

		/* The mask with this processor added, compared with the online
		 * processors, without a scratch mask: every online processor
		 * other than this one must be in mask, and nothing else. */
		equal = true;
		for (unsigned int c = 0; c < nr_cpu_ids && equal; c++) {
			bool want = cpu_online(c);
			bool have = c == cpu || cpumask_test_cpu(c, mask);

			equal = want == have;
		}
		if (equal) {
			if (cpumask_test_cpu(cpu, mask))
				__apic_send_IPI_all(CALL_FUNCTION_VECTOR);
			else if (num_online_cpus() > 1)
				__apic_send_IPI_allbutself(CALL_FUNCTION_VECTOR);
			return;
		}
	}
	__apic_send_IPI_mask(mask, CALL_FUNCTION_VECTOR);
}

void apic_send_nmi_to_offline_cpu(unsigned int cpu)
{
	if (WARN_ON_ONCE(!apic->nmi_to_offline_cpu))
		return;
	/* Never booted: nothing there to take it. */
	if (WARN_ON_ONCE(!cpu_present(cpu)))
		return;
	apic->send_IPI((int)cpu, NMI_VECTOR);
}

/* ---- the xAPIC command register ---- */

void apic_mem_wait_icr_idle(void)
{
	while (native_apic_mem_read(APIC_ICR) & APIC_ICR_BUSY)
		cpu_relax();
}

/* NMIs go out even when the command register seems stuck: they may be
 * what rescues the machine. */
u32 apic_mem_wait_icr_idle_timeout(void)
{
	for (int cnt = 0; cnt < 1000; cnt++) {
		if (!(apic_read(APIC_ICR) & APIC_ICR_BUSY))
			return 0;
		this_cpu_inc(irq_stat.icr_read_retry_count);
		udelay(100);
	}
	return APIC_ICR_BUSY;
}

static void __xapic_wait_icr_idle(int vector)
{
	if (unlikely(vector == NMI_VECTOR))
		apic_mem_wait_icr_idle_timeout();
	else
		apic_mem_wait_icr_idle();
}

void __default_send_IPI_shortcut(u32 shortcut, int vector)
{
	__xapic_wait_icr_idle(vector);
	native_apic_mem_write(APIC_ICR, __prepare_ICR(shortcut, vector, 0));
}

void __default_send_IPI_dest_field(u32 dest_mask, int vector, u32 dest_mode)
{
	__xapic_wait_icr_idle(vector);
	native_apic_mem_write(APIC_ICR2, dest_mask << 24);
	native_apic_mem_write(APIC_ICR, __prepare_ICR(0, vector, dest_mode));
}

void default_send_IPI_single_phys(int cpu, int vector)
{
	unsigned long flags;

	local_irq_save(flags);
	__default_send_IPI_dest_field(per_cpu(x86_cpu_to_apicid, cpu), vector, APIC_DEST_PHYSICAL);
	local_irq_restore(flags);
}

static void send_IPI_mask_phys(const struct cpumask *mask, int vector, bool allbutself)
{
	unsigned long flags;
	unsigned int this_cpu, query_cpu;

	local_irq_save(flags);
	this_cpu = smp_processor_id();
	for_each_cpu(query_cpu, mask) {
		if (allbutself && query_cpu == this_cpu)
			continue;
		__default_send_IPI_dest_field(per_cpu(x86_cpu_to_apicid, query_cpu), vector, APIC_DEST_PHYSICAL);
	}
	local_irq_restore(flags);
}

void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector)
{
	send_IPI_mask_phys(mask, vector, false);
}

void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector)
{
	send_IPI_mask_phys(mask, vector, true);
}

void default_send_IPI_allbutself(int vector) { __default_send_IPI_shortcut(APIC_DEST_ALLBUT, vector); }

void default_send_IPI_all(int vector) { __default_send_IPI_shortcut(APIC_DEST_ALLINC, vector); }

void default_send_IPI_self(int vector) { __default_send_IPI_shortcut(APIC_DEST_SELF, vector); }

void default_send_IPI_single(int cpu, int vector)
{
	unsigned long flags;
	struct cpumask *mask;

	local_irq_save(flags);
	mask = this_cpu_ptr(&ipi_single_mask);
	cpumask_clear(mask);
	cpumask_set_cpu(cpu, mask);
	__apic_send_IPI_mask(mask, vector);
	local_irq_restore(flags);
}

/* ---- NMI back-traces ---- */

void nmi_raise_cpu_backtrace(struct cpumask *mask) { __apic_send_IPI_mask(mask, NMI_VECTOR); }

void arch_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu)
{
	nmi_trigger_cpumask_backtrace(mask, exclude_cpu, nmi_raise_cpu_backtrace);
}

u64 hw_nmi_get_sample_period(int watchdog_thresh) { return (u64)tsc_khz * 1000 * (u64)watchdog_thresh; }

} // extern "C"
