/* The x86 per-CPU interrupt counters and this CPU's pending soft-interrupt
 * mask. */
#pragma once

#include <arch/current.h>
#include <korvu/percpu.h>
#include <korvu/types.h>

/* Counters are incremented on their own CPU only, with a plain per-CPU
 * increment; readers sum the copies without a lock. */
typedef struct {
	u8 kvm_cpu_l1tf_flush_l1d; /* set on every entry through the IDT */
	unsigned int __nmi_count;
	unsigned int apic_timer_irqs;
	unsigned int irq_spurious_count;
	unsigned int icr_read_retry_count;
	unsigned int kvm_posted_intr_ipis;
	unsigned int kvm_posted_intr_wakeup_ipis;
	unsigned int kvm_posted_intr_nested_ipis;
	unsigned int x86_platform_ipis;
	unsigned int apic_perf_irqs;
	unsigned int apic_irq_work_irqs;
	unsigned int irq_resched_count;
	unsigned int irq_call_count;
	unsigned int irq_tlb_count;
	unsigned int irq_thermal_count;
	unsigned int irq_threshold_count;
	unsigned int irq_deferred_error_count;
	unsigned int irq_hv_callback_count;
	unsigned int irq_hv_reenlightenment_count;
	unsigned int hyperv_stimer0_count;
} __aligned(64) irq_cpustat_t;

extern "C" {
DECLARE_PER_CPU_ALIGNED(irq_cpustat_t, irq_stat);
}

#define inc_irq_stat(member) this_cpu_inc(irq_stat.member)

static __always_inline void kvm_set_cpu_l1tf_flush_l1d(void) { this_cpu_write(irq_stat.kvm_cpu_l1tf_flush_l1d, 1); }

/* The soft-interrupt kinds raised on this CPU; changed only on this CPU
 * with interrupts disabled, so plain accesses suffice. */
#define local_softirq_pending() this_cpu_read(pcpu_hot.softirq_pending)
#define set_softirq_pending(x) this_cpu_write(pcpu_hot.softirq_pending, (x))
#define or_softirq_pending(x) set_softirq_pending(local_softirq_pending() | (x))
